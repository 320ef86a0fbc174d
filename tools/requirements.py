"""Prints, one a line, what installing this package with the given extras would install besides
the package itself: its dependencies and those of the extras, with the extras that name this
package again (kxsim[qiskit]) resolved here rather than looked up on an index.

    python tools/requirements.py test,mpi
"""
import os
import re
import sys

PYPROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyproject.toml")


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        import tomllib
    except ImportError:   # Python before 3.11: the two tables this needs, each list on one line
        text = data.decode()
        name = re.search(r'(?m)^name = "([^"]+)"', text).group(1)
        deps = re.findall(r'"([^"]+)"', re.search(r"(?m)^dependencies = \[(.*)\]$", text).group(1))
        section = re.search(r"(?ms)^\[project\.optional-dependencies\]\n(.*?)(?=^\[|\Z)", text).group(1)
        extras = {m.group(1): re.findall(r'"([^"]+)"', m.group(2))
                  for m in re.finditer(r"(?m)^([\w-]+) = \[(.*)\]$", section)}
        return name, deps, extras
    project = tomllib.loads(data.decode())["project"]
    return project["name"], project.get("dependencies", []), project.get("optional-dependencies", {})


def requirements(extras, path=PYPROJECT):
    name, deps, table = load(path)
    own = re.compile(rf"^{re.escape(name)}\[([^\]]+)\]$")
    out, seen = list(deps), set()
    todo = list(extras)
    while todo:
        extra = todo.pop(0)
        if extra in seen:
            continue
        seen.add(extra)
        if extra not in table:
            raise SystemExit(f"error: pyproject.toml has no extra [{extra}]")
        for requirement in table[extra]:
            m = own.match(requirement.replace(" ", ""))
            if m:
                todo += m.group(1).split(",")
            elif requirement not in out:
                out.append(requirement)
    return out


if __name__ == "__main__":
    wanted = [e for arg in sys.argv[1:] for e in arg.split(",") if e]
    print("\n".join(requirements(wanted)))
