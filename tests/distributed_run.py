"""Run by the distributed tests under mpirun on every rank: a seeded random circuit on
"StreamDistributedQPU", and on rank 0 the same circuit on a one-process "StreamQPU"; rank 0 prints
one JSON line saying whether flags, gathered state and probabilities are equal bit for bit.

    mpirun -n 4 python tests/distributed_run.py --qubits 12 --seed 5 --circuit 3
"""
import argparse
import json
import sys

import numpy as np
from mpi4py import MPI

import _lib_kx_sim as kx
from kxsim.records import RECORD_DTYPE, OPCODES

FLAGS = range(2, 130)


def random_circuit(n, seed, length):
    """Records of a random circuit over n qubits: gates with controls and anti-controls, reads
    and writes into flags, gates conditioned on those flags, Pauli rotations and measurements."""
    rng = np.random.RandomState(seed)
    ops = np.zeros(length + 1, dtype=RECORD_DTYPE)
    ops[0]["opcode"] = OPCODES["reset"]
    ops[0]["target_mask"] = n
    written = []
    gates = ["had", "x", "y", "z", "phase", "t", "s_inv", "rx", "ry", "rz", "rootx", "rooty_inv", "swap",
             "had", "x", "rx", "ppr", "ppr", "read", "write", "ppm", "flag_nand", "pcp"]
    open_group = False  # a two-member Pauli-controlled phase waits for its second member

    def qubits(k):
        return [int(q) for q in rng.choice(n, size=k, replace=False)]

    def mask(qs):
        m = 0
        for q in qs:
            m |= 1 << q
        return m

    # Rank-selecting qubits are the highest ones: weight them so every kind of pairing occurs.
    for r in ops[1:]:
        if open_group:
            r["opcode"] = OPCODES["pcp"]
            r["condition_mask"] = mask(qubits(min(n, 2)))
            r["angle"] = 2001.0
            open_group = False
            continue
        name = gates[rng.randint(len(gates))]
        r["opcode"] = OPCODES[name]
        picked = qubits(min(n, 4))
        if rng.rand() < 0.5:
            picked[0] = n - 1 - rng.randint(min(2, n))
        if name in ("had", "x", "y", "rx", "ry", "rz", "rootx", "rooty_inv"):
            r["target_mask"] = mask(picked[:1 + (rng.rand() < 0.2)])
            k = rng.randint(3)
            controls = picked[2:2 + k]
            r["condition_mask"] = mask(controls)
            r["negated_condition_mask"] = mask(c for c in controls if rng.rand() < 0.5)
            r["angle"] = rng.uniform(-360, 360)
        elif name in ("z", "phase", "t", "s_inv"):
            r["target_mask"] = mask(picked[:1])
            r["condition_mask"] = mask(picked[1:1 + rng.randint(3)])
            r["negated_condition_mask"] = mask(q for q in picked[1:3] if rng.rand() < 0.3)
            r["angle"] = rng.uniform(-360, 360)
        elif name == "swap":
            r["target_mask"] = mask(picked[:2])
            r["condition_mask"] = mask(picked[2:2 + rng.randint(2)])
        elif name == "ppr":
            x = mask(q for q in picked if rng.rand() < 0.6)
            z = mask(q for q in picked if rng.rand() < 0.6)
            r["target_mask"], r["condition_mask"] = x, z or (1 << picked[0])
            r["angle"] = rng.uniform(-180, 180)
            if rng.rand() < 0.3:
                r["result_flag"] = mask(q for q in qubits(n)[:1] if not (x | z) >> q & 1)
        elif name == "ppm":
            x = mask(q for q in picked[:3] if rng.rand() < 0.6)
            z = mask(q for q in picked[:3] if rng.rand() < 0.6)
            r["target_mask"], r["condition_mask"] = x, z or (1 << picked[0])
            r["angle"] = -1.0 if rng.rand() < 0.3 else 1.0
            r["result_flag"] = int(rng.choice(FLAGS))
            written.append(int(r["result_flag"]))
        elif name == "pcp":
            # A group of one (any product), or the first member of a group of two whose second
            # member follows at once; products of Z only always commute.
            if rng.rand() < 0.5:
                r["target_mask"] = mask(q for q in picked if rng.rand() < 0.5)
                r["condition_mask"] = mask(q for q in picked if rng.rand() < 0.5) or (1 << picked[0])
                r["angle"] = 1000.0
            else:
                r["condition_mask"] = mask(picked[:1 + rng.randint(2)])
                r["angle"] = 2000.0
                open_group = True
                continue
        elif name == "read":
            r["target_mask"] = mask(picked[:1 + rng.randint(2)])
            r["result_flag"] = int(rng.choice(FLAGS[:-2]))
            written.append(int(r["result_flag"]))
        elif name == "write":
            r["target_mask"] = mask(picked[:1 + rng.randint(2)])
            r["condition_mask"] = int(rng.randint(1 << n))
        elif name == "flag_nand":
            r["target_mask"] = int(rng.choice(FLAGS))
            r["condition_mask"] = int(rng.choice(FLAGS))
            r["result_flag"] = int(rng.choice(FLAGS))
        if written and name != "flag_nand" and rng.rand() < 0.25:
            flag = written[rng.randint(len(written))]
            r["classical_condition"] = flag if rng.rand() < 0.5 else -flag
    return ops


def observe(handle, n):
    """Everything that must match: flags, the state's bits, probabilities, the largest terms."""
    flags = [kx.fetch_read_result(handle, first, 32) for first in range(FLAGS.start, FLAGS.stop, 32)]
    state = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, state)
    probabilities = [kx.peek_read_probability(handle, v, m, 0.0) for v, m in ((0, 1), (1, 1 << (n - 1)), (5, 7))]
    paulis = [kx.pps(handle, x, z) for x, z in ((0, 1 << (n - 1)), (1 << (n - 1) | 1, 0), (3 << (n - 2), 1 << (n - 1)))]
    indices = np.zeros(5, dtype=np.uint64)
    values = np.zeros(5, dtype=np.complex128)
    kx.peek_n_biggest_terms(handle, 5, indices, values)
    # Single amplitudes on every rank's share, then a postselection on a rank-selecting qubit and a
    # renormalisation, and the state once more.
    one = np.zeros(1, dtype=np.complex128)
    values_at = []
    for index in (0, 1, (1 << n) - 1, 3 << (n - 2), 5 << (n - 3)):
        kx.peek_value(handle, index, one)
        values_at.append(one.copy())
    high = 1 << (n - 1)
    try:
        kx.postselect(handle, high if kx.peek_read_probability(handle, high, high, 0.0) > 0 else 0, high)
        selected = "ok"
    except RuntimeError as error:
        selected = str(error)
    total = kx.normalize(handle)
    after = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, after)
    return {
        "values": np.concatenate(values_at).view(np.uint64).tolist(),
        "postselect": selected,
        "normalize": np.array([total]).view(np.uint64).tolist(),
        "after_postselect": after.view(np.uint64).tolist(),
        "flags": flags,
        "state": state.view(np.uint64).tolist(),
        "probabilities": np.array(probabilities).view(np.uint64).tolist(),
        "paulis": np.array(paulis).view(np.uint64).tolist(),
        "top_indices": indices.tolist(),
        "top_values": values.view(np.uint64).tolist(),
    }


def run(type_name, args, ops, block_qubits):
    handle = kx.new_native_filter(type_name)
    # block qubits, RAM limit, threads, randomized, OpenCL, async, verbose
    kx.setup_sim_params(handle, block_qubits, 0, 0, 0, 0, args.async_blocks, 0)
    kx.random_seed(0, args.seed)
    try:
        # In pieces, so that conditions read flags written by earlier batches too.
        for start in range(0, len(ops), args.batch):
            piece = np.ascontiguousarray(ops[start:start + args.batch])
            kx.put_instructions(handle, piece, len(piece))
        return observe(handle, args.qubits)
    finally:
        kx.delete_native_filter(handle)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=12)
    parser.add_argument("--block-qubits", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--circuit", type=int, default=1)
    parser.add_argument("--length", type=int, default=120)
    parser.add_argument("--async", dest="async_blocks", type=int, default=1,
                        help="0: blocks without workers (each rank computes on its calling thread)")
    parser.add_argument("--batch", type=int, default=7, help="records per put_instructions call")
    parser.add_argument("--scramble", type=int, default=0,
                        help="1: a Hadamard on every qubit after the reset, so that no block is all zero "
                             "and long gate runs are collected across the register")
    parser.add_argument("--reference-block-qubits", type=int, default=None,
                        help="block qubits of the one-process run (default: --block-qubits)")
    args = parser.parse_args()
    comm = MPI.COMM_WORLD
    ops = random_circuit(args.qubits, args.circuit, args.length)
    if args.scramble:
        spread = np.zeros(1, dtype=RECORD_DTYPE)
        spread["opcode"] = OPCODES["had"]
        spread["target_mask"] = (1 << args.qubits) - 1
        ops = np.concatenate([ops[:1], spread, ops[1:]])
    got = run("StreamDistributedQPU", args, ops, args.block_qubits)
    if comm.rank != 0:
        return 0
    reference = args.block_qubits if args.reference_block_qubits is None else args.reference_block_qubits
    want = run("StreamQPU", args, ops, reference)
    differ = sorted(key for key in want if want[key] != got[key])
    detail = {}
    if "state" in differ:
        a = np.array(got["state"], dtype=np.uint64).view(np.complex128)
        b = np.array(want["state"], dtype=np.uint64).view(np.complex128)
        at = np.flatnonzero(a.view(np.uint64).reshape(-1, 2).tolist() != b.view(np.uint64).reshape(-1, 2))
        detail["first_state_difference"] = int(at[0]) if len(at) else -1
        detail["max_abs_difference"] = float(np.max(np.abs(a - b)))
    print(json.dumps({"ranks": comm.size, "differ": differ, "detail": detail,
                      "flags": want["flags"], "norm": float(np.sum(np.abs(
                          np.array(want["state"], dtype=np.uint64).view(np.complex128)) ** 2))}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
