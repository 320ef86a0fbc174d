"""``python -m kxsim <command>``: demo, serve, bench, run."""
from __future__ import annotations

import argparse
import sys
from typing import Sequence

import kxsim


def main(argv: Sequence[str] | None = None) -> int:
    """The ``kxsim`` command line; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        # The server parses its own options (argparse would not hand "--port" on to it).
        from kxsim import server
        return server.main(argv[1:])
    if argv[:1] == ["run"]:
        from kxsim import qasm_run
        return qasm_run.main(argv[1:])
    if argv[:1] == ["bench"] and argv[1:2] not in (["-h"], ["--help"]):
        # The options after the names go to the benchmark (argparse would take them for its own).
        rest = argv[1:]
        first_option = next((i for i, arg in enumerate(rest) if arg.startswith("-")), len(rest))
        from kxsim.benchrunner import run_benchmarks
        return run_benchmarks(rest[:first_option], rest[first_option:])
    parser = argparse.ArgumentParser(prog="kxsim", description="Tools around the kxsim engine.")
    parser.add_argument("--version", action="version", version=f"kxsim {kxsim.__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("demo", help="run a short program on every back end and print what it measured")
    serve = sub.add_parser("serve", help="run the remote executor")
    serve.add_argument("rest", nargs=argparse.REMAINDER)
    from kxsim.benchrunner import benchmark_names
    names = benchmark_names()
    bench = sub.add_parser("bench", usage="kxsim bench [-h] [name ...] [option ...]", help="run the whole-program benchmarks, side by side with peer simulators",
                           description="Runs the benchmarks: one line per case with our figure and, where the "
                                       "peer is installed (pip install \"kxsim[bench]\"), the peer's and the ratio.",
                           epilog=f"benchmarks: {', '.join(names) if names else '(none installed)'}")
    bench.add_argument("names", nargs="*", metavar="name", help="benchmarks to run (default: all of them)")
    bench.add_argument("options", nargs="*", metavar="option",
                       help="options for the one benchmark named, after its name, e.g. "
                            "`kxsim bench statevector --quick` (`kxsim bench NAME --help` lists them)")
    sub.add_parser("run", help="run an OpenQASM 2 or 3 file and print its counts (kxsim run --help)")
    args = parser.parse_args(argv)
    if args.command == "demo":
        from kxsim.demo import run_demo
        return run_demo()
    if args.command == "serve":
        from kxsim import server
        return server.main(args.rest)
    return 2


if __name__ == "__main__":
    sys.exit(main())
