"""The Qiskit route end to end: KxsimBackend.run against AerSimulator.run on the same circuits.

Run with `python -m kxsim bench qiskit` (or `python bench/bench_qiskit.py`). Each circuit is
transpiled once to the backend's target (the time is printed, not counted) and handed to every
side as QPY bytes; both simulators then run that same circuit with 1,000 shots, and the time of
ours includes the conversion to records. The 1,000-qubit random Clifford circuit runs on Aer's
stabilizer method and, as a second peer, on stim (its circuit built from text). Each side runs in
a long-lived child process of its own (Aer's OpenMP runtime beside our pool in one process slows
both), the sides timed in turn, round after round. Peers that are not installed are reported, not
an error. Also measured: converting a 10,000-gate circuit to records.
"""
import argparse
import base64
import io
import os
import sys
import time
import timeit

import numpy as np

try:
    from qiskit import QuantumCircuit, qpy, transpile
    from qiskit.circuit.library import QFTGate, quantum_volume
except ImportError:
    QuantumCircuit = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)
from circuits import random_clifford_layers  # noqa: E402

SHOTS = 1000
SIDES = ("ours", "aer", "stim")
PACKAGE_OF_SIDE = {"ours": "qiskit", "aer": "qiskit_aer", "stim": "stim"}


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


def to_text(circuit):
    buffer = io.BytesIO()
    qpy.dump(circuit, buffer)
    return base64.b64encode(buffer.getvalue()).decode()


def from_text(text):
    return qpy.load(io.BytesIO(base64.b64decode(text)))[0]


def prepare(side, task, past):
    """In the side's child: one run of the case with SHOTS shots."""
    if side == "stim":
        if task["stim"] is None:
            return sides.Prepared.skip("no stim text")
        import stim
        text = task["stim"]
        return sides.Prepared(lambda: stim.Circuit(text).compile_sampler(seed=1).sample(SHOTS))
    compiled = from_text(task["circuit"])
    if side == "ours":
        from kxsim.qiskit import KxsimBackend
        backend = KxsimBackend()
        meta = backend.run(compiled, shots=1, seed_simulator=1).result().results[0].metadata
        return sides.Prepared(lambda: backend.run(compiled, shots=SHOTS, seed_simulator=1).result(),
                              {"method": meta["method"]})
    from qiskit_aer import AerSimulator
    aer = AerSimulator(method=task["aer_method"])
    return sides.Prepared(lambda: aer.run(compiled, shots=SHOTS, seed_simulator=1).result())


def case(label, circuit, backend, runner, repeat, aer_method="automatic", stim_text=None, aer_repeat=None):
    t0 = time.perf_counter()
    compiled = transpile(circuit, target=backend.target, optimization_level=1)
    t_transpile = time.perf_counter() - t0
    task = {"circuit": to_text(compiled), "aer_method": aer_method, "stim": stim_text}
    names = ["ours", "aer"] + (["stim"] if stim_text is not None else [])
    rounds = {"ours": repeat, "aer": repeat if aer_repeat is None else aer_repeat, "stim": repeat}
    seen = runner.measure(task, rounds, names)
    if "error" in seen["ours"]:
        print(f"{label:<34} ours failed: {seen['ours']['error']}", flush=True)
        return
    ours = seen["ours"]["best"]["seconds"]
    line = f"{label:<34} ours {ours:8.3f} s"
    aer = seen["aer"]
    if "best" in aer:
        theirs = aer["best"]["seconds"]
        line += f"  aer({aer_method}) {theirs:8.3f} s  ours/aer {ours / theirs:6.2f}"
    else:
        line += "  aer: not installed" if "absent" in aer else f"  aer failed: {aer.get('error')}"
    if stim_text is not None:
        peer = seen["stim"]
        if "best" in peer:
            s = peer["best"]["seconds"]
            line += f"  stim {s:8.3f} s  ours/stim {ours / s:6.2f}"
        else:
            line += "  stim: not installed" if "absent" in peer else f"  stim failed: {peer.get('error')}"
    print(line + f"  [{seen['ours']['info']['method']}, {len(compiled.data)} instructions, transpile {t_transpile:.2f} s]",
          flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="QuantumVolume 16, QFT 16 and a 200-qubit Clifford circuit only")
    quick = parser.parse_args(sys.argv[1:] if argv is None else list(argv)).quick
    if QuantumCircuit is None:
        print("qiskit is not installed: pip install \".[qiskit]\"")
        return
    from kxsim.qiskit import KxsimBackend
    backend = KxsimBackend()
    conversion()
    print(f"per circuit, {SHOTS} shots, best of the repeats, each side in a process of its own, in turn round after "
          f"round; ratios below 1 mean ours is faster", flush=True)
    with sides.Sides(__file__, SIDES, PACKAGE_OF_SIDE) as runner:
        for n in ((16,) if quick else (16, 20, 24)):
            qc = quantum_volume(n, seed=n)
            qc.measure_all()
            case(f"QuantumVolume {n}", qc, backend, runner, repeat=3 if n < 24 else 1)
        n = 16 if quick else 24
        qc = QuantumCircuit(n)
        qc.x(range(0, n, 3))
        qc.append(QFTGate(n), range(n))
        qc.measure_all()
        case(f"QFT {n}", qc, backend, runner, repeat=3 if quick else 1)
        n = 200 if quick else 1000
        qc, text = random_clifford_layers(n, 10, seed=3)
        # Aer's stabilizer takes minutes for 1,000 shots of 1,000 qubits: one run of it
        case(f"random Clifford {n} qubits, 10 layers", qc, backend, runner, repeat=3, aer_method="stabilizer", stim_text=text,
             aer_repeat=1)


if __name__ == "__main__":
    main()
