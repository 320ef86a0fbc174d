"""Finds and runs the whole-program benchmarks (``python -m kxsim bench``).

The benchmarks are the files bench/bench_<name>.py of the source tree; the package build installs
a copy of them into kxsim/bench, so they run from an installed package as from a clone. Each one
has a ``main()`` that prints a line per case when the case is done; the runner prints a line as
each step of ``main`` starts, and again every half minute while it runs, so that a long case shows
progress.
"""
from __future__ import annotations

import functools
import importlib.util
import inspect
import os
import sys
import threading
import time
from types import ModuleType
from typing import Any, Callable, Sequence


def bench_dir() -> str | None:
    """The folder of the benchmarks: the installed copy beside this file, else a clone's bench/."""
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(here, "bench"), os.path.join(here, "..", "..", "bench")):
        if os.path.isdir(candidate):
            return os.path.abspath(candidate)
    return None


def benchmark_names() -> list[str]:
    """The names `python -m kxsim bench` takes ("bitsim" for bench_bitsim.py), sorted."""
    folder = bench_dir()
    if folder is None:
        return []
    return sorted(f[len("bench_"):-len(".py")] for f in os.listdir(folder)
                  if f.startswith("bench_") and f.endswith(".py"))


def _short(value: Any) -> str:
    if type(value).__module__ == "numpy" and hasattr(value, "item") and getattr(value, "ndim", None) == 0:
        value = value.item()    # a plain number, not "np.float64(...)"
    text = repr(value) if isinstance(value, (int, float, str, bool, type(None))) else "..."
    return text if len(text) <= 40 else text[:37] + "..."


# A step that runs longer than this says so again, every this many seconds.
HEARTBEAT_SECONDS = 30.0


def _announce_steps(module: ModuleType, main: Callable[[], Any]) -> None:
    """Makes each function of the module that `main` calls directly print a line when main calls
    it, before it runs, and one every HEARTBEAT_SECONDS while it still runs. Calls from anywhere
    else are not announced, and nothing else is wrapped, so the cases are timed as they would be
    without the runner (the heartbeat thread sleeps in between)."""
    main_code = main.__code__

    def announcing(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(function)
        def step(*args: Any, **kwargs: Any) -> Any:
            if sys._getframe(1).f_code is not main_code:
                return function(*args, **kwargs)
            shown = [_short(a) for a in args] + [f"{k}={_short(v)}" for k, v in kwargs.items()]
            call = f"{name}({', '.join(shown)})"
            print(f"-- {call} ...", flush=True)
            done = threading.Event()

            def heartbeat() -> None:
                start = time.monotonic()
                while not done.wait(HEARTBEAT_SECONDS):
                    print(f"-- {call} still running ({time.monotonic() - start:.0f} s)", flush=True)

            beating = threading.Thread(target=heartbeat, daemon=True)
            beating.start()
            try:
                return function(*args, **kwargs)
            finally:
                done.set()
                beating.join()
        return step

    for name in main_code.co_names:
        function = getattr(module, name, None)
        if inspect.isfunction(function) and function.__module__ == module.__name__ and function is not main:
            setattr(module, name, announcing(name, function))


def _takes_arguments(main: Callable[..., Any]) -> bool:
    return bool(inspect.signature(main).parameters)


def load_benchmark(name: str) -> ModuleType:
    """The benchmark script bench/bench_NAME.py, loaded as a module of its own."""
    folder = bench_dir()
    if folder is None:
        raise FileNotFoundError("no benchmarks found: the package was installed without kxsim/bench")
    path = os.path.join(folder, f"bench_{name}.py")
    found = importlib.util.spec_from_file_location(f"bench_{name}", path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def run_benchmarks(names: Sequence[str], options: Sequence[str] = ()) -> int:
    """Runs the benchmarks of those names (all when empty); returns the exit status.

    ``options`` go to the one benchmark named: its ``main(argv)`` gets them, and its ``sys.argv``
    is the script's own command line while it runs (some read options when they load)."""
    folder = bench_dir()
    have = benchmark_names()
    if folder is None or not have:
        print("no benchmarks found: the package was installed without kxsim/bench and this is not a clone",
              file=sys.stderr)
        return 1
    unknown = [n for n in names if n not in have]
    if unknown:
        print(f"no benchmark named {', '.join(unknown)}; the benchmarks are: {', '.join(have)}", file=sys.stderr)
        return 1
    options = list(options)
    if options and len(names) != 1:
        print(f"kxsim bench: options ({' '.join(options)}) go to one benchmark: name it first, as in "
              f"kxsim bench {names[0] if names else 'NAME'} {' '.join(options)}", file=sys.stderr)
        return 2
    status = 0
    for name in names or have:
        path = os.path.join(folder, f"bench_{name}.py")
        saved_argv = sys.argv
        sys.argv = [path, *options]
        try:
            start = time.perf_counter()
            module = load_benchmark(name)
            main = module.main
            if options and not _takes_arguments(main):
                print(f"kxsim bench: {name} takes no options (given: {' '.join(options)})", file=sys.stderr)
                return 2
            print(f"== {name}", flush=True)
            _announce_steps(module, main)
            try:
                returned = main(options) if _takes_arguments(main) else main()
            except SystemExit as exit:     # the benchmark's own option parser: --help, a bad option
                return exit.code if isinstance(exit.code, int) else (0 if exit.code is None else 1)
            if isinstance(returned, int) and not isinstance(returned, bool) and returned:
                status = returned
            print(f"== {name} done in {time.perf_counter() - start:.1f} s", flush=True)
        finally:
            sys.argv = saved_argv
    return status
