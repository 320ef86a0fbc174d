"""Finds and runs the whole-program benchmarks of the source tree's bench/ folder."""
from __future__ import annotations

import importlib.util
import os
import sys
from typing import Sequence


def _bench_dir() -> str | None:
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(here, "..", "..", "bench"), os.path.join(os.getcwd(), "bench")):
        if os.path.isdir(candidate):
            return os.path.abspath(candidate)
    return None


def run_benchmarks(names: Sequence[str]) -> int:
    folder = _bench_dir()
    if folder is None:
        print("no bench/ folder found: run from a clone of the repository", file=sys.stderr)
        return 1
    files = sorted(f for f in os.listdir(folder) if f.startswith("bench_") and f.endswith(".py"))
    wanted = [f for f in files if not names or f[len("bench_"):-3] in names]
    if not wanted:
        print(f"no benchmark matches {names}; have {[f[6:-3] for f in files]}", file=sys.stderr)
        return 1
    for f in wanted:
        found = importlib.util.spec_from_file_location(f[:-3], os.path.join(folder, f))
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        print(f"== {f[6:-3]}")
        module.main()
    return 0
