"""The Qiskit route end to end: KxsimBackend.run against AerSimulator.run on the same circuits.

Run with `python -m kxsim bench qiskit` (or `python bench/bench_qiskit.py`). Each circuit is
transpiled once to the backend's target (the time is printed, not counted); both simulators then
run that same circuit with 1,000 shots, and the time of ours includes the conversion to records.
The 1,000-qubit random Clifford circuit runs on Aer's stabilizer method and, as a second peer, on
stim (its circuit built from text). Peers that are not installed are reported, not an error.
Also measured: converting a 10,000-gate circuit to records.
"""
import sys
import time
import timeit

import numpy as np

try:
    from qiskit import QuantumCircuit, transpile
    from qiskit.circuit.library import QFTGate, quantum_volume
except ImportError:
    QuantumCircuit = None

try:
    from qiskit_aer import AerSimulator
except ImportError:
    AerSimulator = None

try:
    import stim
except ImportError:
    stim = None

SHOTS = 1000
CLIFFORD_ONE_QUBIT = ["h", "s", "sdg", "x", "y", "z", "sx", "sxdg"]
STIM_NAMES = {"h": "H", "s": "S", "sdg": "S_DAG", "x": "X", "y": "Y", "z": "Z", "sx": "SQRT_X", "sxdg": "SQRT_X_DAG",
              "cx": "CX", "measure": "M"}


def best_of_each(runs):
    """The best time of each (fn, repeat) of ``runs``, their repeats taken in turn (one of each, then
    the next round), so that every simulator meets the same state of the machine, whose speed
    drifts during a run."""
    best = [float("inf")] * len(runs)
    for round_ in range(max(repeat for _, repeat in runs)):
        for i, (fn, repeat) in enumerate(runs):
            if round_ < repeat:
                t0 = time.perf_counter()
                fn()
                best[i] = min(best[i], time.perf_counter() - t0)
    return best


def random_clifford_layers(n, layers, seed):
    """Per layer a random one-qubit Clifford on every qubit and CXs on a random pairing; the
    gate list comes back as arrays too, so that stim's text is built without a call per gate."""
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n, n)
    lines = []
    for _ in range(layers):
        kinds = rng.integers(0, len(CLIFFORD_ONE_QUBIT), size=n)
        for q, k in enumerate(kinds.tolist()):
            getattr(qc, CLIFFORD_ONE_QUBIT[k])(q)
        for k, name in enumerate(CLIFFORD_ONE_QUBIT):
            targets = np.flatnonzero(kinds == k)
            if len(targets):
                lines.append(STIM_NAMES[name] + " " + " ".join(map(str, targets.tolist())))
        perm = rng.permutation(n)
        pairs = list(zip(perm[::2].tolist(), perm[1::2].tolist()))
        for a, b in pairs:
            qc.cx(a, b)
        lines.append("CX " + " ".join(f"{a} {b}" for a, b in pairs))
    qc.measure(range(n), range(n))
    lines.append("M " + " ".join(map(str, range(n))))
    return qc, "\n".join(lines)


def ten_thousand_gates(n=20, seed=1):
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n)
    pick = rng.integers(0, n, size=(10000, 2))
    for i, (a, b) in enumerate(pick.tolist()):
        b = b if b != a else (a + 1) % n
        k = i % 4
        if k == 0:
            qc.h(a)
        elif k == 1:
            qc.cx(a, b)
        elif k == 2:
            qc.rz(0.3 + 1e-4 * i, a)
        else:
            qc.t(a)
    return qc


def conversion():
    from kxsim.qiskit import build_program
    qc = ten_thousand_gates()
    seconds = min(timeit.repeat(lambda: build_program(qc, "statevector"), number=1, repeat=15))
    records = len(build_program(qc, "statevector").records)
    # What Qiskit itself takes to hand out its instructions as Python objects, which any
    # conversion from Python does first: a gauge of this machine's speed at the time of the run.
    listing = min(timeit.repeat(lambda: list(qc.data), number=1, repeat=15))
    print(f"convert 10,000 gates ({records} records): {seconds * 1e3:.2f} ms (target < 10 ms); "
          f"Qiskit's list(circuit.data) alone {listing * 1e3:.2f} ms")


def case(label, circuit, backend, repeat, aer_method="automatic", stim_text=None, aer_repeat=None):
    t0 = time.perf_counter()
    compiled = transpile(circuit, target=backend.target, optimization_level=1)
    t_transpile = time.perf_counter() - t0
    runs = [(lambda: backend.run(compiled, shots=SHOTS, seed_simulator=1).result(), repeat)]
    if AerSimulator is not None:
        aer = AerSimulator(method=aer_method)
        runs.append((lambda: aer.run(compiled, shots=SHOTS, seed_simulator=1).result(),
                     repeat if aer_repeat is None else aer_repeat))
    if stim_text is not None and stim is not None:
        runs.append((lambda: stim.Circuit(stim_text).compile_sampler(seed=1).sample(SHOTS), repeat))
    times = best_of_each(runs)
    ours = times.pop(0)
    line = f"{label:<34} ours {ours:8.3f} s"
    meta = backend.run(compiled, shots=1, seed_simulator=1).result().results[0].metadata
    if AerSimulator is not None:
        theirs = times.pop(0)
        line += f"  aer({aer_method}) {theirs:8.3f} s  ours/aer {ours / theirs:6.2f}"
    else:
        line += "  aer: not installed"
    if stim_text is not None:
        if stim is not None:
            s = times.pop(0)
            line += f"  stim {s:8.3f} s  ours/stim {ours / s:6.2f}"
        else:
            line += "  stim: not installed"
    print(line + f"  [{meta['method']}, {len(compiled.data)} instructions, transpile {t_transpile:.2f} s]",
          flush=True)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if QuantumCircuit is None:
        print("qiskit is not installed: pip install \".[qiskit]\"")
        return
    from kxsim.qiskit import KxsimBackend
    backend = KxsimBackend()
    quick = "--quick" in argv
    conversion()
    print(f"per circuit, {SHOTS} shots, best of the repeats; ratios below 1 mean ours is faster")
    for n in ((16,) if quick else (16, 20, 24)):
        qc = quantum_volume(n, seed=n)
        qc.measure_all()
        case(f"QuantumVolume {n}", qc, backend, repeat=3 if n < 24 else 1)
    n = 16 if quick else 24
    qc = QuantumCircuit(n)
    qc.x(range(0, n, 3))
    qc.append(QFTGate(n), range(n))
    qc.measure_all()
    case(f"QFT {n}", qc, backend, repeat=3 if quick else 1)
    n = 200 if quick else 1000
    qc, text = random_clifford_layers(n, 10, seed=3)
    # Aer's stabilizer takes minutes for 1,000 shots of 1,000 qubits: one run of it
    case(f"random Clifford {n} qubits, 10 layers", qc, backend, repeat=3, aer_method="stabilizer", stim_text=text,
         aer_repeat=1)


if __name__ == "__main__":
    main()
