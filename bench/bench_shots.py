"""Many shots through the Qiskit route (KxsimBackend.run) against stim's compiled sampler and qiskit-aer.

Run with `python -m kxsim bench shots [options]` or `python bench/bench_shots.py [options]`.

Cases, each at several shot counts (time against shots):
- clifford 300 / clifford 1000: random Clifford layers (a random one-qubit Clifford on every
  qubit, CNOTs on a random pairing) on 300 and 1,000 qubits, every qubit measured at the end;
- repetition: the repetition code of distance 50 (50 data qubits in |+>, 49 ancillas), 5 rounds
  of parity checks whose ancillas are measured and reset in the middle of the circuit, then the
  data qubits measured;
- dynamic: 12 qubits, 4 steps of RY and RZ rotations on every qubit, a CNOT ladder, a mid-circuit
  measurement of one qubit, its reset, and an X on the next qubit if the bit was 1; every qubit
  measured at the end (stim cannot run rotations: ours against qiskit-aer only).

Each side runs in a long-lived child process of its own (OpenMP runtimes of several libraries in
one process slow each other down); at each shot count the sides are timed in turn, round after
round, best of --rounds runs. Our
time is the whole of `backend.run(circuit, shots=...).result()`, conversion to records included;
stim's is parsing its text, compiling the sampler and sampling; qiskit-aer's is its `run(...)
.result()` with its default method. A side whose next shot count would take more than --budget
seconds (estimated from its last count, or from a first untimed run of at most 100 shots) skips
it and says so. A side that is not installed is reported as absent. For ours the result's
metadata "shot_path" names the path the route took. Ratios are ours/peer: below 1.0 we are
faster. The machine may be shared: quote ratios from one run.
"""
import argparse
import importlib.util
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)
from circuits import random_clifford_layers  # noqa: E402

SIDES = ("ours", "stim", "qiskit-aer")
PACKAGE_OF_SIDE = {"ours": "qiskit", "stim": "stim", "qiskit-aer": "qiskit_aer"}


# ---- the circuits: each builder gives a Qiskit circuit and, where stim can run it, stim's text ----

def clifford_circuit(n, layers=10, seed=3):
    return random_clifford_layers(n, layers, seed)


def repetition_circuit(d, rounds=5):
    """Data qubits 0..d-1, ancilla i (qubit d+i) checks data i and i+1."""
    from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister
    data, anc = list(range(d)), list(range(d, 2 * d - 1))
    qc = QuantumCircuit(QuantumRegister(2 * d - 1, "q"), ClassicalRegister(rounds * (d - 1) + d, "c"))
    qc.h(data)
    lines = ["H " + " ".join(map(str, data))]
    for r in range(rounds):
        pairs = [(i, d + i) for i in range(d - 1)] + [(i + 1, d + i) for i in range(d - 1)]
        for a, b in pairs:
            qc.cx(a, b)
        lines.append("CX " + " ".join(f"{a} {b}" for a, b in pairs))
        qc.measure(anc, range(r * (d - 1), (r + 1) * (d - 1)))
        qc.reset(anc)
        lines += ["M " + " ".join(map(str, anc)), "R " + " ".join(map(str, anc))]
    qc.measure(data, range(rounds * (d - 1), rounds * (d - 1) + d))
    lines.append("M " + " ".join(map(str, data)))
    return qc, "\n".join(lines)


def dynamic_circuit(n=12, steps=4, seed=9):
    from qiskit import QuantumCircuit
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n, steps + n)
    for step in range(steps):
        for q in range(n):
            qc.ry(float(rng.uniform(0, np.pi)), q)
            qc.rz(float(rng.uniform(0, 2 * np.pi)), q)
        for q in range(n - 1):
            qc.cx(q, q + 1)
        k = step % n
        qc.measure(k, step)
        qc.reset(k)
        with qc.if_test((qc.clbits[step], 1)):
            qc.x((k + 1) % n)
    qc.measure(range(n), range(steps, steps + n))
    return qc, None


def cases(quick, max_qubits):
    """(label, builder, its arguments, shot counts)."""
    scale = 100 if quick else 1
    w300, w1000 = min(300, max_qubits), min(1000, max_qubits)
    d = max(2, min(50, (max_qubits + 1) // 2))
    n_dyn = max(2, min(12, max_qubits))
    clifford = [(f"clifford {w} qubits", "clifford", [w], [1000 // scale, 10000 // scale, 100000 // scale])
                for w in sorted({w300, w1000})]
    return clifford + [
        (f"repetition d={d}, 5 rounds", "repetition", [d], [1000 // scale, 20000 // scale, 100000 // scale]),
        (f"dynamic {n_dyn} qubits, 4 steps", "dynamic", [n_dyn], [1000 // scale, 5000 // scale, 20000 // scale]),
    ]


BUILDERS = {"clifford": clifford_circuit, "repetition": repetition_circuit, "dynamic": dynamic_circuit}


# ---- in each side's child: one side, one case at one shot count ----

def shot_path(result):
    """The path our route took, from the first experiment's metadata or header (None: not said)."""
    experiment = result.results[0]
    header = experiment.header if isinstance(experiment.header, dict) else experiment.header.to_dict()
    return dict(experiment.metadata or {}).get("shot_path", header.get("shot_path"))


def side_runner(side, circuit, text):
    """A function of the shot count that runs the side once, and a note on what it ran."""
    if side == "ours":
        from kxsim.qiskit import KxsimBackend
        from kxsim.qiskit.method_choice import _needs_transpile
        backend = KxsimBackend()
        note = {}
        if _needs_transpile(circuit):
            from qiskit import transpile
            start = time.perf_counter()
            circuit = transpile(circuit, target=backend.target, optimization_level=0)
            note["transpiled outside the timing"] = round(time.perf_counter() - start, 3)
        note["method"] = dict(backend.run(circuit, shots=1, seed_simulator=1).result().results[0].metadata or {}).get("method")
        return (lambda shots: {"path": shot_path(backend.run(circuit, shots=shots, seed_simulator=1).result())}), note
    if side == "stim":
        import stim
        if text is None:
            return None, {"absent": "stim does not run this circuit (rotations)"}
        return (lambda shots: stim.Circuit(text).compile_sampler(seed=1).sample(shots)), {}
    from qiskit_aer import AerSimulator
    simulator = AerSimulator()
    return (lambda shots: simulator.run(circuit, shots=shots, seed_simulator=1).result()), {}


_made = {}   # (side, builder, arguments) -> (run, note, (shots, seconds) of the first run)


def prepare(side, task, past):
    key = (side, task["builder"], tuple(task["args"]))
    if key not in _made:
        circuit, text = BUILDERS[task["builder"]](*task["args"])
        run, note = side_runner(side, circuit, text)
        first = None
        if run is not None:
            # A first run at a few shots pays for loading, and tells what the first shot count would take.
            warm = min(100, task["shots"])
            start = time.perf_counter()
            run(warm)
            first = (warm, time.perf_counter() - start)
        _made[key] = run, note, first
    run, note, first = _made[key]
    if run is None:
        return sides.Prepared(None, {"note": note, "skip": note["absent"]})
    earlier = [(case["shots"], seconds) for case, seconds in past
               if case["builder"] == task["builder"] and case["args"] == task["args"]]
    last = earlier[-1] if earlier else first
    estimate = last[1] * task["shots"] / last[0]
    if estimate > task["budget"]:
        return sides.Prepared.skip(f"estimated {estimate:.0f} s > budget {task['budget']:.0f} s", {"note": note})
    return sides.Prepared(lambda: run(task["shots"]), {"note": note})


def run_case(label, builder, args, shots, rounds, budget, results, runner):
    """Each shot count in turn; at each, the sides in turn, round after round."""
    seen = {side: {"note": {}, "times": {}, "skipped": {}} for side in SIDES}
    for side in SIDES:
        if side in runner.absent:
            seen[side] = {"absent": runner.absent[side]}
    for count in shots:
        task = {"builder": builder, "args": args, "shots": count, "budget": budget}
        live = [side for side in SIDES if "absent" not in seen[side] and "error" not in seen[side]]
        for side, answer in runner.measure(task, rounds, live, timeout=120 + 4 * budget).items():
            if "error" in answer:
                seen[side] = {"error": answer["error"]}
                continue
            if "absent" in answer:
                seen[side] = {"absent": answer["absent"]}
                continue
            seen[side]["note"] = answer["info"]["note"]
            if "skip" in answer:
                if "absent" not in answer["info"]["note"]:
                    seen[side]["skipped"][count] = answer["skip"]
                continue
            seen[side]["times"][count] = answer["best"]["seconds"]
            if side == "ours":   # the path can depend on the shot count
                seen[side].setdefault("paths", {})[count] = answer["best"].get("path")
    results[label] = seen
    print(f"{label}:", flush=True)
    for side in SIDES:
        answer = seen[side]
        reason = answer.get("absent") or answer.get("note", {}).get("absent") or answer.get("error")
        if reason:
            print(f"  {side:<11} absent: {reason}" if "error" not in answer else f"  {side:<11} failed: {reason}")
            continue
        extra = ""
        if side == "ours":
            note = answer["note"]
            paths = answer.get("paths", {})
            if any(paths.values()):
                shown = ", ".join(f"{int(s):,} shots {p or '(not said)'}" for s, p in paths.items())
            else:
                shown = "not in the result"
            extra = f"  [method {note.get('method')}; shot_path: {shown}]"
            if "transpiled outside the timing" in note:
                extra += f"  (transpiled first, {note['transpiled outside the timing']} s)"
        for s, why in answer.get("skipped", {}).items():
            extra += f"  {int(s):,} shots skipped ({why})"
        print(f"  {side:<11}" + "".join(f"  {int(s):>7,} shots {t:9.4f} s" for s, t in answer["times"].items()) + extra,
              flush=True)
    ours = seen["ours"].get("times", {})
    for peer in SIDES[1:]:
        theirs = seen[peer].get("times", {})
        common = [s for s in ours if s in theirs]
        if common:
            print(f"  ours/{peer:<10}" + "".join(f"  {int(s):>7,} shots {ours[s] / theirs[s]:8.2f}x" for s in common),
                  flush=True)


def plot(results, folder):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot: matplotlib is not installed, nothing drawn")
        return
    os.makedirs(folder, exist_ok=True)
    fig, axes = plt.subplots(1, len(results), figsize=(4.2 * len(results), 3.8), squeeze=False)
    for ax, (label, seen) in zip(axes[0], results.items()):
        for side in SIDES:
            times = seen[side].get("times") or {}
            if times:
                xs = [int(s) for s in times]
                ax.loglog(xs, list(times.values()), marker="o", label=side)
        ax.set_title(label, fontsize=10)
        ax.set_xlabel("shots")
        ax.set_ylabel("time (s)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    path = os.path.join(folder, "shots.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"plot: written to {path}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)   # `kxsim bench` hands its options to main
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a hundredth of the shots, one round")
    parser.add_argument("--max-qubits", type=int, default=1000, help="no circuit wider than this (default 1000)")
    parser.add_argument("--rounds", type=int, default=None, help="runs per shot count, best kept (default 3; 1 with --quick)")
    parser.add_argument("--budget", type=float, default=60.0,
                        help="a side skips shot counts estimated to take longer than this many seconds (default 60)")
    parser.add_argument("--plot", metavar="DIR", help="draw time against shots into DIR/shots.png")
    args = parser.parse_args(argv)
    rounds = args.rounds or (1 if args.quick else 3)
    if importlib.util.find_spec("qiskit") is None:
        print("qiskit is not installed: pip install \".[bench]\"")
        return
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; each side in a process of its own, "
          f"in turn round after round, best of {rounds}; ratios ours/peer (below 1.0: ours faster)", flush=True)
    results = {}
    with sides.Sides(__file__, SIDES, PACKAGE_OF_SIDE) as runner:
        for label, builder, builder_args, shots in cases(args.quick, args.max_qubits):
            run_case(label, builder, builder_args, [s for s in shots if s > 0], rounds, args.budget, results, runner)
    if args.plot:
        plot(results, args.plot)


if __name__ == "__main__":
    main()
