"""Classical bit back end: record throughput and the cost of one host call.

Run with `python -m kxsim bench bitsim` (or `python bench/bench_bitsim.py`). The peer, when it is
installed, is stim's TableauSimulator running the same X / CX circuit, which is built from text,
in the same process (stim brings no threads of its own), the two timed in turn, round after round.
"""
import os
import sys

import numpy as np

import _lib_kx_sim as kx
from kxsim.records import OP_qc_x, RECORD_DTYPE, batch, rec

NUM_QUBITS = 1000
NUM_RECORDS = 10 ** 6
NUM_CALLS = 200_000

try:
    import stim
except ImportError:
    stim = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)


def x_cx_circuit(seed=2024):
    """Half X, half CX on random qubits of the register (qubit indices, control -1 for X)."""
    rng = np.random.default_rng(seed)
    targets = rng.integers(0, NUM_QUBITS, NUM_RECORDS, dtype=np.uint64)
    controls = rng.integers(0, NUM_QUBITS, NUM_RECORDS, dtype=np.uint64)
    controls = (controls + (controls == targets)) % NUM_QUBITS  # a control is never its own target
    is_cx = rng.random(NUM_RECORDS) < 0.5
    return targets, controls, is_cx


def records_of(targets, controls, is_cx):
    ops = np.zeros(NUM_RECORDS, dtype=RECORD_DTYPE)
    ops["opcode"] = OP_qc_x
    ops["target_mask"] = np.uint64(1) << (targets % np.uint64(64))
    ops["target_offset"] = targets & ~np.uint64(63)
    ops["condition_mask"] = np.where(is_cx, np.uint64(1) << (controls % np.uint64(64)), np.uint64(0))
    ops["condition_offset"] = np.where(is_cx, controls & ~np.uint64(63), np.uint64(0))
    return ops


def stim_text(targets, controls, is_cx):
    """The same circuit in stim's text form, one instruction per line, built with array operations."""
    t = targets.astype(str)
    x_lines = np.char.add("X ", t)
    cx_lines = np.char.add(np.char.add("CX ", controls.astype(str)), np.char.add(" ", t))
    return "\n".join(np.where(is_cx, cx_lines, x_lines).tolist())


def line(case, ours, peer, unit, higher_is_better):
    if peer is None:
        print(f"{case:52s} ours {ours:12.4g} {unit:10s} peer: stim not installed")
        return
    ratio = ours / peer if higher_is_better else peer / ours
    print(f"{case:52s} ours {ours:12.4g} {unit:10s} stim {peer:12.4g} {unit:10s} ours/stim speed {ratio:6.2f}x")


def throughput():
    targets, controls, is_cx = x_cx_circuit()
    ops = records_of(targets, controls, is_cx)
    handle = kx.new_native_filter("StreamBitQPU")
    try:
        reset = batch(rec("reset", target_mask=NUM_QUBITS))

        def run():
            kx.put_instructions(handle, reset, 1)
            kx.put_instructions(handle, ops, NUM_RECORDS)

        runs, counts = [run], [5]
        if stim is not None:
            circuit = stim.Circuit(stim_text(targets, controls, is_cx))
            holder = {}

            def run_peer():
                sim = stim.TableauSimulator()
                sim.set_num_qubits(NUM_QUBITS)
                sim.do_circuit(circuit)
                holder["sim"] = sim

            runs.append(run_peer)
            counts.append(3)
        times = sides.best_of_each(runs, counts)
        ours = NUM_RECORDS / times[0]
        ours_bits = kx.pull_state(handle, np.zeros(1, dtype=np.complex128))
    finally:
        kx.delete_native_filter(handle)

    peer = None
    if stim is not None:
        peer = NUM_RECORDS / times[1]
        peer_bits = "".join("1" if holder["sim"].peek_z(q) == -1 else "0" for q in range(NUM_QUBITS))
        if peer_bits != ours_bits:
            print("WARNING: final bits differ from stim's")
    line(f"{NUM_RECORDS} X/CX records, {NUM_QUBITS} qubits, one call", ours, peer, "records/s", True)


def per_call():
    handle = kx.new_native_filter("StreamBitQPU")
    try:
        kx.put_instructions(handle, batch(rec("reset", target_mask=NUM_QUBITS)), 1)
        one = batch(rec("x", target_mask=1))
        put = kx.put_instructions

        def run():
            for _ in range(NUM_CALLS):
                put(handle, one, 1)

        runs = [run]
        if stim is not None:
            sim = stim.TableauSimulator()
            sim.set_num_qubits(NUM_QUBITS)
            x = sim.x

            def run_peer():
                for _ in range(NUM_CALLS):
                    x(0)

            runs.append(run_peer)
        times = sides.best_of_each(runs, 3)
    finally:
        kx.delete_native_filter(handle)
    ours = times[0] / NUM_CALLS * 1e6
    peer = times[1] / NUM_CALLS * 1e6 if stim is not None else None
    line("put_instructions of one record from Python", ours, peer, "us/call", False)


def main():
    throughput()
    per_call()


if __name__ == "__main__":
    main()
