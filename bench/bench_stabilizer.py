"""Stabilizer back end against stim: whole random Clifford circuits, CNOTs on random pairs,
random-outcome reads, reads after every layer, and the memory of a 10,000-qubit tableau.

Run with `python -m kxsim bench stabilizer` (or `python bench/bench_stabilizer.py`). The peer,
when it is installed, is stim's TableauSimulator running the same circuit, built from text, in the
same process run (stim brings no threads of its own), the two timed in turn, round after round.
Our records carry one gate each, as a front end sends them. Each line gives both times (best of a
few runs) and ours/stim: below 1 means faster than stim. The machine may be
shared, so quote ratios from one run.
"""
import os
import time

# NumPy's BLAS threads are not used here; keep them from spinning on a shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import sys  # noqa: E402

import numpy as np  # noqa: E402

import _lib_kx_sim as kx  # noqa: E402
from kxsim.records import OP_qc_had, OP_qc_read, OP_qc_s, OP_qc_s_inv, OP_qc_x, OP_qc_y, OP_qc_z, RECORD_DTYPE, batch, rec  # noqa: E402

try:
    import stim
except ImportError:
    stim = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)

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


def stim_text(ops):
    """The same operations as stim circuit text, one line per run of one gate name."""
    lines, name, targets = [], None, []
    for op_name, *qs in ops:
        if op_name != name and targets:
            lines.append(f"{name} {' '.join(targets)}")
            targets = []
        name = op_name
        targets += [str(q) for q in qs]
    if targets:
        lines.append(f"{name} {' '.join(targets)}")
    return "\n".join(lines)


def random_pairs(n, rng):
    perm = [int(v) for v in rng.permutation(n)]
    return list(zip(perm[0::2], perm[1::2]))


def hsx_layer(n, rng):
    """H, S or X on every qubit, then CNOTs on a random pairing of all qubits."""
    names = ("H", "S", "X")
    ops = [(names[int(k)], q) for q, k in enumerate(rng.integers(0, 3, n))]
    return ops + [("CX", a, b) for a, b in random_pairs(n, rng)]


def graph_state(n, rng):
    ops = [("H", q) for q in range(n)]
    for _ in range(2):
        ops += [("CZ", a, b) for a, b in random_pairs(n, rng)]
    return ops


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def line(case, ours, peer):
    """Times in seconds: lower is better."""
    if peer is None:
        print(f"{case:52s} ours {ours * 1e3:10.3f} ms   stim not installed")
        return
    print(f"{case:52s} ours {ours * 1e3:10.3f} ms   stim {peer * 1e3:10.3f} ms   ours/stim {ours / peer:7.3f}")


def whole_run(n, ops, repeats):
    """One reset plus the records against a fresh stim simulator doing the same circuit."""
    recs = np.concatenate([batch(rec("reset", target_mask=n)), records(ops)])
    handle = kx.new_native_filter("StreamCliffordQPU")
    runs = [lambda: kx.put_instructions(handle, recs, len(recs))]
    if stim is not None:
        circuit = stim.Circuit(stim_text(ops))

        def peer_run():
            sim = stim.TableauSimulator()
            sim.set_num_qubits(n)
            sim.do_circuit(circuit)

        runs.append(peer_run)
    try:
        times = sides.best_of_each(runs, repeats)
    finally:
        kx.delete_native_filter(handle)
    return times[0], (times[1] if stim is not None else None)


def layers_and_reads():
    for n, layers, repeats in ((200, 40, 5), (1000, 20, 3), (10_000, 2, 1)):
        rng = np.random.default_rng(11 + n)
        ops = [op for _ in range(layers) for op in hsx_layer(n, rng)]
        gates = len(ops)
        ops += [("M", q) for q in range(n)]
        ours, peer = whole_run(n, ops, repeats)
        line(f"{layers} H/S/X + CX layers ({gates} gates) + read all, {n} q", ours, peer)


def random_cnots():
    for n, count, repeats in ((1000, 20_000, 3), (10_000, 20_000, 1)):
        rng = np.random.default_rng(5 + n)
        ops = []
        while len(ops) < count:
            ops += [("CX", a, b) for a, b in random_pairs(n, rng)]
        ops = ops[:count]
        ours, peer = whole_run(n, ops, repeats)
        line(f"{count} CX on random pairs, {n} q", ours, peer)


def random_reads(n=1000, repeats=3):
    rng = np.random.default_rng(7)
    prep = graph_state(n, rng)
    measure = [("M", q) for q in range(n)]
    prep_recs, measure_recs = records(prep), records(measure)

    def ours_once():
        f = kx.new_native_filter("StreamCliffordQPU")
        try:
            kx.put_instructions(f, batch(rec("reset", target_mask=n)), 1)
            kx.put_instructions(f, prep_recs, len(prep_recs))
            return timed(lambda: kx.put_instructions(f, measure_recs, len(measure_recs)))
        finally:
            kx.delete_native_filter(f)

    runs = [ours_once]
    if stim is not None:
        prep_c, measure_c = stim.Circuit(stim_text(prep)), stim.Circuit(stim_text(measure))

        def peer_once():
            sim = stim.TableauSimulator()
            sim.set_num_qubits(n)
            sim.do_circuit(prep_c)
            return timed(lambda: sim.do_circuit(measure_c))

        runs.append(peer_once)
    times = sides.in_turn(runs, repeats)
    ours, peer = times[0], (times[1] if stim is not None else None)
    # Every Z measurement of a graph state's vertex is random, before and after the others.
    line(f"{n} random-outcome reads (graph state), {n} q", ours, peer)


def mid_circuit_reads(n=1000, layers=10, repeats=3):
    rng = np.random.default_rng(13)
    ops = []
    for _ in range(layers):
        ops += hsx_layer(n, rng) + [("M", q) for q in range(n)]
    ours, peer = whole_run(n, ops, repeats)
    line(f"{layers} layers, each followed by a read of all, {n} q", ours, peer)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def tableau_memory(n=10_000):
    table_bytes = 4 * n * n // 8
    before = resident_bytes()
    handle = kx.new_native_filter("StreamCliffordQPU")
    try:
        # Touch every column, so that the lazily mapped pages all count.
        ops = records([("H", q) for q in range(n)] + [("S", q) for q in range(n)])
        recs = np.concatenate([batch(rec("reset", target_mask=n)), ops])
        kx.put_instructions(handle, recs, len(recs))
        grown = resident_bytes() - before
    finally:
        kx.delete_native_filter(handle)
    print(f"{'tableau memory, ' + str(n) + ' qubits':52s} resident +{grown / 2**20:.2f} MiB for "
          f"{table_bytes / 2**20:.2f} MiB of tableau bits ({grown / table_bytes:.3f}x)")


def main():
    if stim is None:
        print("stim is not installed: figures are shown without a peer")
    else:
        print(f"peer: stim {stim.__version__}")
    layers_and_reads()
    random_cnots()
    random_reads()
    mid_circuit_reads()
    tableau_memory()


if __name__ == "__main__":
    main()
