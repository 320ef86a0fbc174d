"""Noisy circuits through the Qiskit route (KxsimBackend.run with a qiskit-aer NoiseModel) against
stim's compiled sampler and qiskit-aer.

Run with `python -m kxsim bench noise [options]` or `python bench/bench_noise.py [options]`:
--quick (small circuits, few shots, one round), --rounds N (best of N), --budget S, --cases.

Cases:
- repetition: the repetition code of distance 25 (data qubits in |0>, ancilla i checks data i and
  i+1), 3 rounds of parity checks whose ancillas are measured and reset mid-circuit, then the data
  measured; a two-qubit depolarizing error (p=0.001) after every CX and an X flip (p=0.01) before
  every measurement; 50,000 shots. Ours against stim's compiled sampler with the same noise in its
  circuit text (DEPOLARIZE2 after each CX layer, whose pairs are disjoint, X_ERROR before M).
  Target: at most 1.0x stim.
- random: 14 qubits, 10 layers of a random rotation (RX, RY or RZ) on every qubit and CXs on a
  brickwork of pairs, every qubit measured; depolarizing on every gate (p=0.001 after one-qubit
  gates, then amplitude damping, gamma=0.01; p=0.01 after CX); 10,000 shots. Ours against
  AerSimulator's default method with the same NoiseModel. Target: at most 0.5x qiskit-aer.

Each side runs in a long-lived child process of its own (qiskit-aer's OpenMP runtime beside our
pool in one process slows both), the sides timed in turn, round after round, best of --rounds.
Ours is the whole `backend.run(circuit, shots=..., noise_model=...).result()` (the result holds
the counts); stim's is parsing its text, compiling the sampler and sampling the shot array;
qiskit-aer's its `run(...).result()`. A side that would take longer than --budget seconds for the
case's shots (estimated from untimed runs of a few: a fixed part and a part per shot) runs as many
as fit, and its time is scaled to the case's shots (said on its line). For ours the result's
metadata "shot_path" names the path the route took. A check line compares the sides' mean number
of ones per shot (over all measured bits), which must agree within a few standard errors, so that
a side that ran something else shows. A side that is not installed is reported as absent. Ratios are ours/peer: below 1.0
we are faster. The machine may be shared: quote ratios from one run.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)

SIDES = ("ours", "stim", "qiskit-aer")
PACKAGE_OF_SIDE = {"ours": "qiskit_aer", "stim": "stim", "qiskit-aer": "qiskit_aer"}  # ours reads aer's NoiseModel
PEER_OF_CASE = {"repetition": "stim", "random": "qiskit-aer"}
TARGET = {"repetition": 1.0, "random": 0.5}
# Standard errors by which the two sides' means may differ before the check line says so.
AGREE_WITHIN = 4.0


# ---- the circuits: Qiskit's from OpenQASM text, stim's text, the qiskit-aer noise model ----

def repetition_sizes(quick):
    return (5, 2, 2000) if quick else (25, 3, 50_000)


def random_sizes(quick):
    return (6, 4, 1000) if quick else (14, 10, 10_000)


def repetition(d, rounds, p_cx=0.001, p_flip=0.01):
    """(OpenQASM text, stim's text, NoiseModel maker). Data qubits 0..d-1, ancilla i (qubit d+i)
    checks data i and i+1; the CXs go in two layers of disjoint pairs."""
    anc = list(range(d, 2 * d - 1))
    layers = [[(i, d + i) for i in range(d - 1)], [(i + 1, d + i) for i in range(d - 1)]]
    qasm = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{2 * d - 1}];", f"creg c[{rounds * (d - 1) + d}];"]
    # qiskit-aer's depolarizing_error(p, 2) draws each of the 16 two-qubit Paulis (identity too) with
    # probability p/16; stim's DEPOLARIZE2(p) each of the 15 others with p/15.
    depolarize2 = f"DEPOLARIZE2({p_cx * 15 / 16!r})"
    text = []
    for r in range(rounds):
        for pairs in layers:
            qasm += [f"cx q[{a}],q[{b}];" for a, b in pairs]
            flat = " ".join(f"{a} {b}" for a, b in pairs)
            text += [f"CX {flat}", f"{depolarize2} {flat}"]
        qasm += [f"measure q[{q}] -> c[{r * (d - 1) + i}];" for i, q in enumerate(anc)]
        qasm += [f"reset q[{q}];" for q in anc]
        names = " ".join(map(str, anc))
        text += [f"X_ERROR({p_flip!r}) {names}", f"M {names}", f"R {names}"]
    qasm += [f"measure q[{q}] -> c[{rounds * (d - 1) + q}];" for q in range(d)]
    names = " ".join(map(str, range(d)))
    text += [f"X_ERROR({p_flip!r}) {names}", f"M {names}"]

    def noise_model():
        from qiskit_aer.noise import NoiseModel, depolarizing_error, pauli_error
        model = NoiseModel()
        model.add_all_qubit_quantum_error(depolarizing_error(p_cx, 2), ["cx"])
        model.add_all_qubit_quantum_error(pauli_error([("X", p_flip), ("I", 1 - p_flip)]), ["measure"])
        return model

    return "\n".join(qasm), "\n".join(text), noise_model


def random_circuit(n, layers, p1=0.001, p2=0.01, gamma=0.01, seed=5):
    """(OpenQASM text, None: stim runs no rotations, NoiseModel maker)."""
    rng = np.random.default_rng(seed)
    qasm = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{n}];", f"creg c[{n}];"]
    for layer in range(layers):
        kinds = rng.integers(0, 3, n)
        angles = rng.uniform(0, 2 * np.pi, n)
        qasm += [f"{('rx', 'ry', 'rz')[k]}({t!r}) q[{q}];" for q, (k, t) in enumerate(zip(kinds.tolist(), angles.tolist()))]
        qasm += [f"cx q[{a}],q[{a + 1}];" for a in range(layer % 2, n - 1, 2)]
    qasm += [f"measure q[{q}] -> c[{q}];" for q in range(n)]

    def noise_model():
        from qiskit_aer.noise import NoiseModel, amplitude_damping_error, depolarizing_error
        model = NoiseModel()
        model.add_all_qubit_quantum_error(depolarizing_error(p1, 1).compose(amplitude_damping_error(gamma)),
                                          ["rx", "ry", "rz"])
        model.add_all_qubit_quantum_error(depolarizing_error(p2, 2), ["cx"])
        return model

    return "\n".join(qasm), None, noise_model


def case_of(name, quick):
    """(label, OpenQASM text, stim's text, NoiseModel maker, shots)."""
    if name == "repetition":
        d, rounds, shots = repetition_sizes(quick)
        return (f"repetition d={d}, {rounds} rounds, {shots:,} shots", *repetition(d, rounds), shots)
    n, layers, shots = random_sizes(quick)
    return (f"random {n} qubits, {layers} layers, {shots:,} shots", *random_circuit(n, layers), shots)


# ---- in each side's child ----

def ones_per_shot(weights, counts):
    """Mean and standard error of the number of ones per shot, from each distinct weight's count."""
    weights, counts = np.asarray(weights, dtype=float), np.asarray(counts, dtype=float)
    shots = counts.sum()
    mean = float((weights * counts).sum() / shots)
    variance = float((counts * (weights - mean) ** 2).sum() / max(shots - 1, 1))
    return {"mean": mean, "se": (variance / shots) ** 0.5, "shots_seen": int(shots)}


def from_counts(counts):
    return ones_per_shot([key.count("1") for key in counts], list(counts.values()))


def shot_path(result):
    experiment = result.results[0]
    return dict(experiment.metadata or {}).get("shot_path")


def side_runner(side, qasm, text, noise_model):
    """A function of the shot count that runs the side once and returns what it holds, a function
    of that giving the check's figures, and a note on what ran; or an absent reason."""
    if side == "stim":
        if text is None:
            return "stim runs no rotations"
        import stim

        def sample(shots):
            return stim.Circuit(text).compile_sampler(seed=1).sample(shots)
        return sample, lambda held: from_array(held), {}
    from qiskit import QuantumCircuit
    circuit = QuantumCircuit.from_qasm_str(qasm)
    model = noise_model()
    if side == "ours":
        from kxsim.qiskit import KxsimBackend
        from kxsim.qiskit.method_choice import _needs_transpile
        backend = KxsimBackend()
        note = {}
        if _needs_transpile(circuit):
            from qiskit import transpile
            circuit = transpile(circuit, target=backend.target, optimization_level=0)
            note["transpiled outside the timing"] = True

        def run(shots):
            return backend.run(circuit, shots=shots, seed_simulator=1, noise_model=model).result()
        return run, lambda held: {**from_counts(held.get_counts()), "shot_path": shot_path(held),
                                  "method": dict(held.results[0].metadata or {}).get("method")}, note
    from qiskit_aer import AerSimulator
    simulator = AerSimulator(noise_model=model)

    def run_aer(shots):
        return simulator.run(circuit, shots=shots, seed_simulator=1).result()
    return run_aer, lambda held: {**from_counts(held.get_counts()),
                                  "method": dict(held.results[0].metadata or {}).get("method")}, {}


def from_array(bits):
    weights, counts = np.unique(np.asarray(bits).sum(axis=1), return_counts=True)
    return ones_per_shot(weights, counts)


WARM_SHOTS = 100


def _seconds(run, shots):
    start = time.perf_counter()
    run(shots)
    return time.perf_counter() - start


def _estimate(run, warm, shots):
    """Seconds for ``shots`` shots from runs of warm and 4 x warm shots: a fixed part (reading the
    circuit and the model, compiling) plus a part per shot, so that the fixed part is not scaled
    with the shots."""
    few = _seconds(run, warm)
    if 4 * warm >= shots:
        return few * shots / warm
    more = _seconds(run, 4 * warm)
    per_shot = max(more - few, 0.0) / (3 * warm)
    return max(few - per_shot * warm, 0.0) + per_shot * shots


def prepare(side, task, past):
    """One side, one case: the shots it runs within the budget (the case's, or fewer, its time
    then scaled), chosen from untimed runs of a few shots."""
    label, qasm, text, noise_model, shots = case_of(task["case"], task["quick"])
    made = side_runner(side, qasm, text, noise_model)
    if isinstance(made, str):
        return sides.Prepared.absent(made)
    run, figures, note = made
    warm = min(WARM_SHOTS, shots)
    run(warm)   # pays for loading and first calls
    estimate = _estimate(run, warm, shots)
    ran = shots if estimate <= task["budget"] else max(warm, int(shots * task["budget"] / estimate))
    held = []

    def timed():
        held.append(run(ran))

    def after():
        answer = figures(held.pop())
        answer["ran"] = ran
        return answer

    return sides.Prepared(timed, {**note, "estimate": estimate}, after=after)


# ---- the parent ----

def check_line(answers):
    found = {side: a for side, a in answers.items() if "mean" in a}
    if len(found) < 2:
        return None
    (a, x), (b, y) = found.items()
    sigma = (x["se"] ** 2 + y["se"] ** 2) ** 0.5
    apart = abs(x["mean"] - y["mean"]) / sigma if sigma > 0 else (0.0 if x["mean"] == y["mean"] else float("inf"))
    verdict = "agree" if apart <= AGREE_WITHIN else "DIFFERENT"
    return (f"    check, ones per shot: {a} {x['mean']:.5f} +- {x['se']:.5f}, {b} {y['mean']:.5f} +- {y['se']:.5f}: "
            f"{verdict} ({apart:.1f} standard errors)")


def run_case(name, quick, rounds, budget, runner):
    label, *_, shots = case_of(name, quick)
    peer = PEER_OF_CASE[name]
    seen = runner.measure({"case": name, "quick": quick, "budget": budget}, rounds, ["ours", peer],
                          timeout=300 + 4 * budget)
    line = f"{label}:"
    answers, times = {}, {}
    for side in ("ours", peer):
        answer = seen[side]
        if "absent" in answer or "error" in answer:
            line += f"  {side} {'absent' if 'absent' in answer else 'failed'}: {answer.get('absent') or answer['error']}"
            continue
        best = answer["best"]
        answers[side] = best
        times[side] = best["seconds"] * shots / best["ran"]
        line += f"  {side} {times[side]:.4f} s"
        notes = []
        if best["ran"] < shots:
            notes.append(f"ran {best['ran']:,} shots, time scaled")
        if side != "stim":
            notes.append(f"method {best.get('method')}")
        if side == "ours":
            notes.append(f"shot_path {best.get('shot_path') or '(not said)'}")
        if notes:
            line += f" ({'; '.join(notes)})"
    if len(times) == 2:
        line += f"  ours/{peer} {times['ours'] / times[peer]:.2f}x (target at most {TARGET[name]:.1f}x)"
    print(line, flush=True)
    check = check_line(answers)
    if check:
        print(check, flush=True)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)   # `kxsim bench` hands its options to main
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small circuits, few shots, one round")
    parser.add_argument("--rounds", type=int, default=None, help="runs per side and case, best kept (default 3; 1 with --quick)")
    parser.add_argument("--budget", type=float, default=None,
                        help="seconds a side's run may take; a slower side runs fewer shots, its time scaled "
                             "(default 20; 5 with --quick)")
    parser.add_argument("--cases", default="repetition,random", help="comma-separated subset of repetition, random")
    args = parser.parse_args(argv)
    cases = args.cases.split(",")
    unknown = set(cases) - set(PEER_OF_CASE)
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    rounds = args.rounds or (1 if args.quick else 3)
    budget = args.budget or (5.0 if args.quick else 20.0)
    if not sides.installed("qiskit"):
        print("qiskit is not installed: pip install \".[bench]\"")
        return
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; each side in a process of its own, "
          f"in turn round after round, best of {rounds}; ratios ours/peer (below 1.0: ours faster)", flush=True)
    with sides.Sides(__file__, SIDES, PACKAGE_OF_SIDE) as runner:
        for name in cases:
            run_case(name, args.quick, rounds, budget, runner)


if __name__ == "__main__":
    main()
