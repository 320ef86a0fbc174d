#!/usr/bin/env python3
"""Checks that the includes of src/ follow the folder layers, and that no folders include each other.

A file in src/<folder>/ may include its own folder and the folders of lower layers only. Back ends
share one layer, so none of them includes another. A folder missing from LAYERS fails the check
until it is given its place. Exit status 0 when every include keeps the order, 1 otherwise.

Usage: python tools/check_layers.py [src-folder]
"""
import os
import re
import sys

# Lowest first. A folder may include the folders of earlier layers.
LAYERS = [
    ["util"],
    ["stream"],
    ["machine"],
    ["filters"],
    ["statevector", "sparse", "stabilizer", "bitsim", "remote", "export"],  # the back ends
    ["distributed", "frames"],  # built on one back end each: the state vector across MPI ranks, and
                                # Pauli frames on the stabilizer's tableau and word kernels
    ["composition", "trajectories"],  # trajectories: noisy shots of the state vector or the sparse list
    ["binding"],
]
# The folders above the back ends are each built on one of them and may include no other.
BACK_ENDS = set(LAYERS[4])
BUILT_ON = {"distributed": "statevector", "frames": "stabilizer"}
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def includes_of(src):
    """Yields (file, line number, including folder, included folder) for every quoted include."""
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            file = os.path.join(path, name)
            with open(file, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    # "x.h" names a file beside the includer; "folder/x.h" a folder of src/.
                    included = target.split("/", 1)[0] if "/" in target else folder
                    if os.path.isdir(os.path.join(src, included)):
                        yield file, number, folder, included


def find_cycle(edges):
    """A list of folders that include each other in a ring, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(src):
    problems = []
    edges = {}
    for file, number, folder, included in includes_of(src):
        where = f"{os.path.relpath(file, os.path.dirname(src))}:{number}"
        if included == folder:
            continue
        edges.setdefault(folder, set()).add(included)
        for name in (folder, included):
            if name not in RANK:
                problems.append(f"{where}: folder {name}/ has no layer; add it to LAYERS in tools/check_layers.py")
        if folder in RANK and included in RANK:
            if RANK[included] == RANK[folder]:
                problems.append(f"{where}: {folder}/ includes {included}/, a folder of its own layer")
            elif RANK[included] > RANK[folder]:
                problems.append(f"{where}: {folder}/ includes {included}/, a higher layer")
            elif folder in BUILT_ON and included in BACK_ENDS and included != BUILT_ON[folder]:
                problems.append(f"{where}: {folder}/ includes {included}/, a back end it is not built on")
    cycle = find_cycle(edges)
    if cycle:
        problems.append("folders include each other: " + " -> ".join(cycle))
    return sorted(set(problems), key=problems.index)


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    problems = check(src)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"include layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
