"""Stabilizer back end: gate and measurement rates, a whole random Clifford circuit, and the
memory of a 10,000-qubit tableau.

Run with `python -m kxsim bench stabilizer` (or `python bench/bench_stabilizer.py`). The peer,
when it is installed, is stim's TableauSimulator running the same circuit in the same process.
Records carry one gate each, as a front end sends them.
"""
import os
import time

import numpy as np

import _lib_kx_sim as kx
from kxsim.records import OP_qc_had, OP_qc_read, OP_qc_s, OP_qc_s_inv, OP_qc_x, OP_qc_y, OP_qc_z, RECORD_DTYPE, batch, rec

try:
    import stim
except ImportError:
    stim = None

NO_BUFFER = np.zeros(1, dtype=np.complex128)
ONE_QUBIT = {"H": OP_qc_had, "S": OP_qc_s, "S_DAG": OP_qc_s_inv, "X": OP_qc_x, "Y": OP_qc_y, "Z": OP_qc_z}


def records(ops):
    """Records from (gate name, qubits...) tuples: one-qubit gates, CX, CZ and M."""
    out = np.zeros(len(ops), dtype=RECORD_DTYPE)
    for i, (name, *qs) in enumerate(ops):
        t = qs[-1]
        out["target_mask"][i] = 1 << (t % 64)
        out["target_offset"][i] = t - t % 64
        if name in ONE_QUBIT:
            out["opcode"][i] = ONE_QUBIT[name]
        elif name in ("CX", "CZ"):
            c = qs[0]
            out["opcode"][i] = OP_qc_x if name == "CX" else OP_qc_z
            out["condition_mask"][i] = 1 << (c % 64)
            out["condition_offset"][i] = c - c % 64
        elif name == "M":
            out["opcode"][i] = OP_qc_read
            out["result_flag"][i] = 2 + t
        else:
            raise ValueError(name)
    return out


def stim_circuit(ops):
    circuit = stim.Circuit()
    for name, *qs in ops:
        circuit.append(name, qs)
    return circuit


def layer_hs_cx(n, shift):
    ops = [("H", q) for q in range(n)] + [("S", q) for q in range(n)]
    ops += [("CX", q, q + 1) for q in range(shift, n - 1, 2)]
    return ops


def random_layers(n, layers, rng):
    names = list(ONE_QUBIT)
    ops = []
    for _ in range(layers):
        ops += [(names[int(k)], q) for q, k in enumerate(rng.integers(0, len(names), n))]
        perm = [int(v) for v in rng.permutation(n)]
        ops += [("CX", perm[2 * i], perm[2 * i + 1]) for i in range(n // 2)]
    return ops


def graph_state(n, rng):
    ops = [("H", q) for q in range(n)]
    for _ in range(2):
        perm = [int(v) for v in rng.permutation(n)]
        ops += [("CZ", perm[2 * i], perm[2 * i + 1]) for i in range(n // 2)]
    return ops


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def best_of(repeats, run):
    return min(timed(run) for _ in range(repeats))


def line(case, ours, peer, unit):
    """Rates: higher is better."""
    if peer is None:
        print(f"{case:46s} ours {ours:11.4g} {unit:8s} peer: stim not installed")
        return
    print(f"{case:46s} ours {ours:11.4g} {unit:8s} stim {peer:11.4g} {unit:8s} ours/stim {ours / peer:8.4f}")


class Filter:
    def __init__(self, n):
        self.handle = kx.new_native_filter("StreamCliffordQPU")
        self.put(batch(rec("reset", target_mask=n)))

    def put(self, ops):
        kx.put_instructions(self.handle, ops, len(ops))

    def close(self):
        kx.delete_native_filter(self.handle)


def gate_rates():
    for n, repeats in ((1000, 3), (10_000, 1)):
        ops = layer_hs_cx(n, 0) + layer_hs_cx(n, 1)
        recs = records(ops)
        f = Filter(n)
        try:
            ours = len(ops) / best_of(repeats, lambda: f.put(recs))
        finally:
            f.close()
        peer = None
        if stim is not None:
            sim = stim.TableauSimulator()
            sim.set_num_qubits(n)
            circuit = stim_circuit(ops)
            peer = len(ops) / best_of(repeats, lambda: sim.do(circuit))
        line(f"H/S/CX layers, {n} qubits", ours, peer, "gates/s")
    # CNOTs between random qubits do not share a word distance, so each one is a pass of its own.
    n = 1000
    rng = np.random.default_rng(5)
    ops = []
    for _ in range(4):
        perm = [int(v) for v in rng.permutation(n)]
        ops += [("CX", perm[2 * i], perm[2 * i + 1]) for i in range(n // 2)]
    recs = records(ops)
    f = Filter(n)
    try:
        ours = len(ops) / best_of(3, lambda: f.put(recs))
    finally:
        f.close()
    peer = None
    if stim is not None:
        sim = stim.TableauSimulator()
        sim.set_num_qubits(n)
        circuit = stim_circuit(ops)
        peer = len(ops) / best_of(3, lambda: sim.do(circuit))
    line(f"CX on random pairs, {n} qubits", ours, peer, "gates/s")


def measurement_rates(n=1000):
    rng = np.random.default_rng(7)
    prep = graph_state(n, rng)
    measure = [("M", q) for q in range(n)]
    prep_recs, measure_recs = records(prep), records(measure)

    def ours_once():
        f = Filter(n)
        try:
            f.put(prep_recs)
            return timed(lambda: f.put(measure_recs))
        finally:
            f.close()

    ours = n / min(ours_once() for _ in range(3))
    peer = None
    if stim is not None:
        prep_c, measure_c = stim_circuit(prep), stim_circuit(measure)

        def peer_once():
            sim = stim.TableauSimulator()
            sim.do(prep_c)
            return timed(lambda: sim.do(measure_c))

        peer = n / min(peer_once() for _ in range(3))
    # Every Z measurement of a graph state's vertex is random, before and after the others.
    line(f"random-outcome reads, {n} qubits", ours, peer, "meas/s")


def whole_circuit(n=1000, layers=50):
    rng = np.random.default_rng(11)
    ops = random_layers(n, layers, rng) + [("M", q) for q in range(n)]
    recs = np.concatenate([batch(rec("reset", target_mask=n)), records(ops)])
    handle = kx.new_native_filter("StreamCliffordQPU")
    try:
        seconds = best_of(3, lambda: kx.put_instructions(handle, recs, len(recs)))
    finally:
        kx.delete_native_filter(handle)
    peer = None
    if stim is not None:
        circuit = stim_circuit(ops)

        def peer_run():
            sim = stim.TableauSimulator()
            sim.set_num_qubits(n)
            sim.do(circuit)

        peer = 1 / best_of(3, peer_run)
    line(f"{layers} random Clifford layers + read all, {n} q", 1 / seconds, peer, "runs/s")
    print(f"{'':46s} ours {seconds * 1e3:9.1f} ms per run" +
          (f", stim {1e3 / peer:9.1f} ms" if peer else ""))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def tableau_memory(n=10_000):
    rows = 4 * n * ((n + 63) // 64) * 8
    before = resident_bytes()
    f = Filter(n)
    try:
        # Touch every word of every row, so that the lazily mapped pages all count.
        f.put(records([("H", q) for q in range(n)] + [("S", q) for q in range(n)]))
        grown = resident_bytes() - before
    finally:
        f.close()
    print(f"{'tableau memory, ' + str(n) + ' qubits':46s} resident +{grown / 2**20:.2f} MiB for "
          f"{rows / 2**20:.2f} MiB of rows ({100 * (grown - rows) / rows:+.2f}%)")


def main():
    if stim is None:
        print("stim is not installed: figures are shown without a peer")
    gate_rates()
    measurement_rates()
    whole_circuit()
    tableau_memory()


if __name__ == "__main__":
    main()
