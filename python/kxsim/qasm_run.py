"""``python -m kxsim run FILE``: an OpenQASM 2 or 3 file through ``KxsimBackend``, counts printed.

Qiskit is imported only here (and in kxsim.qiskit), so the rest of ``python -m kxsim`` works
without it.
"""
import argparse
import contextlib
import io
import json
import os
import sys

from kxsim import progress

# Seconds a run takes before its progress bar shows.
PROGRESS_AFTER = 2.0


def _parser():
    p = argparse.ArgumentParser(prog="kxsim run", description="Run an OpenQASM 2 or 3 file and print its counts.")
    p.add_argument("file", help="OpenQASM file (version 2 with qelib1.inc, or version 3)")
    p.add_argument("--shots", type=int, default=1024, help="number of shots (default 1024)")
    p.add_argument("--method", default="auto", choices=["auto", "statevector", "sparse", "stabilizer", "bits"],
                   help="back end (default auto: chosen from the circuit)")
    p.add_argument("--seed", type=int, default=None, help="seed, so that runs repeat")
    p.add_argument("--remote", metavar="HOST:PORT", default=None, help="stream to a remote executor")
    p.add_argument("--noise", metavar="FILE.json", default=None,
                   help="a qiskit-aer noise model in the JSON form NoiseModel.to_dict() writes")
    p.add_argument("--json", action="store_true", help="print one JSON object instead of the table")
    p.add_argument("--plot", metavar="FILE.png", default=None, help="write a histogram (needs matplotlib)")
    p.add_argument("--quiet", action="store_true",
                   help="no progress bar (it shows on standard error, when that is a terminal, on runs "
                        f"longer than {PROGRESS_AFTER:g} s; KXSIM_PROGRESS_AFTER sets those seconds)")
    return p


def load_circuit(path):
    """The circuit of an OpenQASM file; the loader's own error (with its line) on a bad file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if _version(text) >= 3:
        from qiskit import qasm3
        # the OpenQASM 3 parser prints its syntax errors (with their lines) and then raises a
        # bare "parse failed": keep the printed lines for the message
        printed = io.StringIO()
        try:
            with contextlib.redirect_stderr(printed):
                return qasm3.loads(text)
        except Exception as e:
            lines = printed.getvalue().strip()
            raise LoadError(f"{lines} ({_message(e)})" if lines else _message(e)) from None
    from qiskit import qasm2
    # load() (not loads()) so that the parser's messages name the file and line
    return qasm2.load(path, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


class LoadError(Exception):
    pass


def _message(e):
    return str(getattr(e, "message", None) or e).strip().strip("'\"")


def _version(text):
    for line in text.splitlines():
        line = line.split("//", 1)[0].strip()
        if not line:
            continue
        if line.startswith("OPENQASM"):
            try:
                return int(float(line.split()[1].rstrip(";")))
            except (IndexError, ValueError):
                return 2
        return 2
    return 2


def main(argv):
    args = _parser().parse_args(argv)
    if args.shots < 0:
        print("kxsim run: --shots must not be negative", file=sys.stderr)
        return 2
    if args.plot:
        folder = os.path.dirname(os.path.abspath(args.plot))
        if not os.path.isdir(folder):     # said before the run, which may be long
            print(f"kxsim run: --plot {args.plot}: the folder {folder} does not exist", file=sys.stderr)
            return 1
    try:
        circuit = load_circuit(args.file)
    except OSError as e:
        print(f"kxsim run: cannot read {args.file}: {e.strerror}", file=sys.stderr)
        return 1
    except ImportError as e:
        print(f"kxsim run: {e}; install the Qiskit extra: pip install \"kxsim[qiskit]\"", file=sys.stderr)
        return 1
    except Exception as e:   # the loaders raise their own error types, each with file and line
        print(f"kxsim run: {args.file}: {_message(e)}", file=sys.stderr)
        return 1
    from kxsim.qiskit import KxsimBackend, KxsimError, choose_method
    method = args.method
    reason = None
    noise = None
    if args.noise:
        try:
            with open(args.noise) as f:
                noise = json.load(f)
        except (OSError, ValueError) as e:
            print(f"kxsim run: cannot read the noise model {args.noise}: {getattr(e, 'strerror', None) or e}",
                  file=sys.stderr)
            return 1
    if method == "auto" and noise is None:
        method, reason = choose_method(circuit)
    try:
        with _progress_shown(args):
            result = KxsimBackend(noise_model=noise).run(circuit, shots=args.shots, seed_simulator=args.seed,
                                                         method=method, remote=args.remote).result()
    except (KxsimError, RuntimeError, ValueError) as e:
        print(f"kxsim run: {e}", file=sys.stderr)
        return 1
    if method == "auto":   # chosen with the noise model in view
        method, reason = result.results[0].metadata["method"], "the noise model's errors and the gates"
    counts = result.get_counts() if circuit.num_clbits else {}
    ordered = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    if args.json:
        print(json.dumps({"file": args.file, "shots": args.shots, "method": method, "seed": args.seed,
                          "remote": args.remote, "counts": dict(ordered)}))
    else:
        _print_table(args, method, reason, ordered, circuit)
    if args.plot:
        return _plot(args.plot, ordered, f"{os.path.basename(args.file)}: {args.shots} shots, {method}",
                     sys.stderr if args.json else sys.stdout)
    return 0


def _progress_after():
    text = os.environ.get("KXSIM_PROGRESS_AFTER", "")
    try:
        return max(0.0, float(text)) if text else PROGRESS_AFTER
    except ValueError:
        return PROGRESS_AFTER


@contextlib.contextmanager
def _progress_shown(args):
    """A progress bar on standard error for the length of the run, unless --quiet or not a terminal."""
    try:
        terminal = sys.stderr.isatty()
    except (AttributeError, ValueError):
        terminal = False
    if args.quiet or not terminal:
        yield
        return
    with progress.ProgressBar(sys.stderr, "kxsim run", after=_progress_after()) as bar, \
            progress.listening(bar.update):
        yield


def _print_table(args, method, reason, ordered, circuit):
    how = f"{method} (auto: {reason})" if reason else method
    where = f" on {args.remote}" if args.remote else ""
    print(f"{args.file}: {circuit.num_qubits} qubits, {args.shots} shots, method {how}{where}")
    if not ordered:
        print("  (the circuit measures nothing)")
        return
    width = max(len(k) for k, _ in ordered)
    top = ordered[0][1]
    for key, n in ordered:
        bar = "#" * max(1, round(40 * n / top))
        print(f"  {key:>{width}}  {n:>{len(str(top))}}  {100.0 * n / max(args.shots, 1):5.1f}%  {bar}")


def histogram(ordered, title):
    """The counts as a bar chart (a matplotlib figure), most frequent outcome first."""
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(max(5, 0.5 * len(ordered) + 2), 3.5))
    ax.bar([k for k, _ in ordered], [n for _, n in ordered])
    ax.set_xlabel("outcome (Qiskit's bit order)")
    ax.set_ylabel("counts")
    ax.set_title(title)
    ax.tick_params(axis="x", rotation=90 if len(ordered) > 8 else 0)
    fig.tight_layout()
    return fig


def _plot(path, ordered, title, said):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("kxsim run: --plot needs matplotlib (pip install matplotlib); no plot written", file=sys.stderr)
        return 1
    fig = histogram(ordered, title)
    try:
        fig.savefig(path)
    except OSError as e:
        print(f"kxsim run: cannot write {path}: {e.strerror or e}", file=sys.stderr)
        return 1
    finally:
        plt.close(fig)
    print(f"histogram written to {path}", file=said)
    return 0
