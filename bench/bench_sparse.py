"""Sparse state-vector back end: classical-heavy circuits whose cost should follow the term count.

Run with `python -m kxsim bench sparse` (or `python bench/bench_sparse.py`).

- A ripple-carry adder of two 20-bit registers (42 qubits) with Hadamards on k input bits, so
  that 2^k sums are computed at once (k = 4, 8, 12): nanoseconds per gate and per term, which
  should stay roughly flat as k grows.
- The same circuit on 24 qubits (two 11-bit registers) with k = 12, against the full state
  vector "StreamQPU" in the same run, the two in turn, round after round (reported as missing
  when that back end is not built).
- The pairing kernel (sort and walk) on 2^16 terms that all have their partner.
- Memory per term: the growth of the process's resident memory for a list of 2^20 terms.
"""
import os
import sys
import time

import _lib_kx_sim as kx
from kxsim.records import batch, rec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)


def adder_records(n, superposed):
    """Cuccaro ripple-carry adder: a on qubits 0..n-1, b on n..2n-1, carry out 2n, ancilla 2n+1;
    inputs a = 0b1010..., b = 0b0110..., Hadamards on the k lowest bits of a first."""
    A, B = list(range(n)), list(range(n, 2 * n))
    z, c0 = 2 * n, 2 * n + 1

    def x(t, *controls):
        return rec("x", target_mask=1 << t, condition_mask=sum(1 << c for c in controls))

    a = int("10" * n, 2) & ((1 << n) - 1)
    b = int("0110" * n, 2) & ((1 << n) - 1)
    prologue = [rec("reset", target_mask=2 * n + 2), rec("x", target_mask=a | (b << n))]
    if superposed:
        prologue.append(rec("had", target_mask=(1 << superposed) - 1))
    carry = [c0] + A[:-1]
    gates = []
    for i in range(n):
        gates += [x(B[i], A[i]), x(carry[i], A[i]), x(A[i], carry[i], B[i])]
    gates.append(x(z, A[n - 1]))
    for i in reversed(range(n)):
        gates += [x(A[i], carry[i], B[i]), x(carry[i], A[i]), x(B[i], carry[i])]
    return batch(*prologue), batch(*gates)


def fresh_run(type_name, prologue, gates, setup=None, terms=None):
    """A function that runs the gate batch on a fresh filter after the prologue and returns the
    wall time of the gates alone; the term count it leaves goes into terms["terms"]."""
    def run():
        handle = kx.new_native_filter(type_name)
        try:
            if setup:
                setup(handle)
            kx.put_instructions(handle, prologue, len(prologue))
            start = time.perf_counter()
            kx.put_instructions(handle, gates, len(gates))
            seconds = time.perf_counter() - start
            if terms is not None and type_name == "StreamSparseQPU":
                terms["terms"] = kx.peek_num_nonzero_terms(handle)
            return seconds
        finally:
            kx.delete_native_filter(handle)
    return run


def time_gates(type_name, prologue, gates, repeats=3, setup=None):
    """Best wall time of the gate batch over `repeats` fresh runs (the prologue is not timed)."""
    terms = {"terms": None}
    best = sides.in_turn([fresh_run(type_name, prologue, gates, setup, terms)], repeats)[0]
    return best, terms["terms"]


def known(type_name):
    try:
        kx.delete_native_filter(kx.new_native_filter(type_name))
        return True
    except RuntimeError:
        return False


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main():
    for k in (4, 8, 12):
        prologue, gates = adder_records(20, k)
        seconds, terms = time_gates("StreamSparseQPU", prologue, gates)
        per = seconds / (len(gates) * terms) * 1e9
        print(f"adder 42 qubits, k={k:2d} ({terms:5d} terms, {len(gates)} gates)    "
              f"ours {per:8.2f} ns per gate per term")

    prologue, gates = adder_records(11, 12)
    if known("StreamQPU"):
        # the two back ends in turn, round after round
        terms = {}
        ours, peer = sides.in_turn([fresh_run("StreamSparseQPU", prologue, gates, terms=terms),
                                    fresh_run("StreamQPU", prologue, gates)], 3)
        terms = terms["terms"]
        case = f"adder 24 qubits, k=12 ({terms} terms, {len(gates)} gates)"
        print(f"{case}  ours {ours * 1e3:8.3f} ms  StreamQPU {peer * 1e3:8.3f} ms  "
              f"StreamQPU/ours time {peer / ours:6.2f}x")
    else:
        ours, terms = time_gates("StreamSparseQPU", prologue, gates)
        case = f"adder 24 qubits, k=12 ({terms} terms, {len(gates)} gates)"
        print(f"{case}  ours {ours * 1e3:8.3f} ms  peer: StreamQPU not built")

    # The pairing kernel: every term has its partner, so the cost is the sort and the walk.
    prologue = batch(rec("reset", target_mask=40), rec("x", target_mask=0x5A5A5A5A00),
                     rec("had", target_mask=(1 << 16) - 1))
    gates = batch(*[rec("rx", target_mask=1 << (q % 16), angle=10.0 + q) for q in range(32)])
    seconds, terms = time_gates("StreamSparseQPU", prologue, gates)
    print(f"rx on superposed qubits, 40 qubits ({terms} terms, {len(gates)} gates)    "
          f"ours {seconds / (len(gates) * terms) * 1e9:8.2f} ns per gate per term")

    handle = kx.new_native_filter("StreamSparseQPU")
    try:
        ops = batch(rec("reset", target_mask=40))
        kx.put_instructions(handle, ops, len(ops))
        before = resident_bytes()
        ops = batch(rec("had", target_mask=(1 << 20) - 1))
        kx.put_instructions(handle, ops, len(ops))
        grown = resident_bytes() - before
        terms = kx.peek_num_nonzero_terms(handle)
        print(f"memory for {terms} terms (Hadamards on 20 qubits)    ours {grown / terms:8.2f} bytes per term "
              f"(24 of them the term itself)")
    finally:
        kx.delete_native_filter(handle)


if __name__ == "__main__":
    main()
