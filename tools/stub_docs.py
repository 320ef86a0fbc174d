#!/usr/bin/env python3
"""Writes a C++ header of docstrings from an extension module's type stub (.pyi).

The stub is the one home of the module's texts: editors read it, and the build turns it into the
docstrings that help(), Jupyter and inspect.signature() see at run time. Each function's text
starts with its signature in the form CPython reads into __text_signature__
("name(handle, /)\\n--\\n\\n"), without annotations, which that form does not take.

A stub function without a docstring, or a parameter form the signature text cannot carry, fails
the build with its name.

Usage: python tools/stub_docs.py STUB.pyi OUT.h NAMESPACE
"""
from __future__ import annotations

import ast
import os
import sys


INDENT = "    "


class StubError(Exception):
    pass


def signature_text(node: ast.FunctionDef) -> str:
    """The parameter list of a stub function as CPython's text signature: names, defaults, / and *."""
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    parts = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        parts.append(arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}")
        if a.posonlyargs and i == len(a.posonlyargs) - 1:
            parts.append("/")
    if a.vararg:
        parts.append(f"*{a.vararg.arg}")
    elif a.kwonlyargs:
        parts.append("*")
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        parts.append(arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}")
    if a.kwarg:
        parts.append(f"**{a.kwarg.arg}")
    return f"{node.name}({', '.join(parts)})"


def stub_texts(source: str, path: str = "<stub>") -> tuple[str, list[tuple[str, str]]]:
    """(module docstring, [(function name, signature and docstring)]) of a stub, in its order."""
    tree = ast.parse(source, path)
    module_doc = ast.get_docstring(tree)
    if not module_doc:
        raise StubError(f"{path}: the module has no docstring")
    functions = []
    for node in tree.body:
        if isinstance(node, ast.AsyncFunctionDef):
            raise StubError(f"{path}:{node.lineno}: {node.name}: an extension function cannot be async")
        if not isinstance(node, ast.FunctionDef):
            continue
        doc = ast.get_docstring(node)
        if not doc:
            raise StubError(f"{path}:{node.lineno}: {node.name} has no docstring")
        functions.append((node.name, f"{signature_text(node)}\n--\n\n{doc}"))
    names = [name for name, _ in functions]
    doubled = sorted({n for n in names if names.count(n) > 1})
    if doubled:
        raise StubError(f"{path}: functions defined twice: {', '.join(doubled)}")
    return module_doc, functions


def c_literal(text: str, indent: str) -> str:
    """A C++ string literal of the UTF-8 bytes of `text`, one source line per text line."""
    pieces = []
    for line in text.encode("utf-8").split(b"\n"):
        out = []
        for byte in line:
            ch = chr(byte)
            if ch in '"\\':
                out.append("\\" + ch)
            elif 0x20 <= byte < 0x7F and ch != "?":   # "?" could start a trigraph
                out.append(ch)
            else:
                out.append(f"\\{byte:03o}")         # three octal digits: never runs into the next
        pieces.append("".join(out))
    lines = [f'"{p}\\n"' for p in pieces[:-1]] + [f'"{pieces[-1]}"']
    return ("\n" + indent).join(lines)


def header(stub_path: str, namespace: str) -> str:
    with open(stub_path, encoding="utf-8") as f:
        module_doc, functions = stub_texts(f.read(), stub_path)
    name = os.path.basename(stub_path)
    out = [f"// Written at build time by tools/stub_docs.py from {name}, the one home of these texts:",
           "// edit the stub.",
           "#pragma once",
           '#include "binding/docs.h"',
           "",
           f"namespace binding::{namespace} {{",
           "",
           f"inline constexpr const char* module_doc =\n    {c_literal(module_doc, INDENT)};",
           "",
           "inline constexpr FunctionDoc functions[] = {"]
    for fn, text in functions:
        out.append(f'    {{"{fn}",\n     {c_literal(text, INDENT + " ")}}},')
    out += ["};", "", f"}}  // namespace binding::{namespace}", ""]
    return "\n".join(out)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    stub, out, namespace = argv
    try:
        text = header(stub, namespace)
    except (StubError, SyntaxError) as error:
        print(f"stub_docs: {error}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
