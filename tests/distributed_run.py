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


def gate_run_circuit(n, seed, length, spread=True, refuse=0):
    """Records made of runs of gates on the highest qubits (the rank-selecting ones on up to 4
    ranks), with controls and anti-controls anywhere, each run followed by a read, a write, a
    Pauli rotation or measurement; spread=False leaves the blocks of the middle qubits at zero.
    refuse > 0 puts a record the filters refuse after every `refuse` records of some runs."""
    rng = np.random.RandomState(seed)
    records = [{"opcode": OPCODES["reset"], "target_mask": n}]
    if spread:
        records += [{"opcode": OPCODES["had"], "target_mask": 1 << q} for q in range(n)]
    else:
        # Only in-block qubits and the highest two: most blocks stay known to be zero.
        records += [{"opcode": OPCODES["had"], "target_mask": 1 << q} for q in (0, 1, 2, n - 1, n - 2)]
    top = [n - 1, n - 2]
    low = list(range(n - 2)) if spread else [0, 1, 2]
    pair_gates = ["had", "x", "y", "rx", "ry", "rz", "rootx", "rooty_inv", "swap", "lelbow"]
    flags = [2, 3, 4, 5, 6, 7]
    while len(records) < length:
        for _ in range(rng.randint(2, 10)):
            name = pair_gates[rng.randint(len(pair_gates))] if rng.rand() < 0.8 else ["z", "phase", "t"][rng.randint(3)]
            target = top[rng.randint(2)] if rng.rand() < 0.8 else low[rng.randint(len(low))]
            others = [q for q in top + low if q != target]
            # Controls mostly on the highest and the lowest qubits, so that most runs leave a
            # middle qubit free.
            near = [q for q in others if q in top or q < 3] if rng.rand() < 0.85 else others
            controls = [near[i] for i in rng.choice(len(near), size=min(len(near), rng.randint(3)), replace=False)]
            r = {"opcode": OPCODES[name], "target_mask": 1 << target, "angle": rng.uniform(-360, 360),
                 "condition_mask": sum(1 << c for c in controls),
                 "negated_condition_mask": sum(1 << c for c in controls if rng.rand() < 0.5)}
            if name == "swap":
                r["target_mask"] |= 1 << near[rng.randint(len(near))]
                r["condition_mask"] &= ~r["target_mask"]
                r["negated_condition_mask"] &= r["condition_mask"]
            if rng.rand() < 0.15:
                r["classical_condition"] = int(rng.choice(flags)) * (1 if rng.rand() < 0.5 else -1)
            records.append(r)
            if refuse and len(records) % refuse == 0:
                # An unknown opcode, a callback, a backward jump: each refused before it runs.
                bad = [0x5461726E000000FE, 0x5461726E10000018, 0x5461726E10000516][rng.randint(3)]
                records.append({"opcode": bad})
        name = ["read", "write", "ppr", "ppm", "read"][rng.randint(5)]
        qs = [int(q) for q in rng.choice(n, size=2, replace=False)]
        r = {"opcode": OPCODES[name], "target_mask": (1 << qs[0]) | (1 << qs[1])}
        if name == "read":
            r["result_flag"] = int(rng.choice(flags))
        elif name == "write":
            r["condition_mask"] = int(rng.randint(1 << n))
        elif name == "ppr":
            r["condition_mask"] = 1 << qs[1]
            r["angle"] = rng.uniform(-180, 180)
        else:
            r["condition_mask"] = 1 << qs[0]
            r["angle"] = 1.0
            r["result_flag"] = int(rng.choice(flags))
        records.append(r)
    ops = np.zeros(len(records), dtype=RECORD_DTYPE)
    for op, r in zip(ops, records):
        for key, value in r.items():
            op[key] = value
    return ops


def add_absent_qubits(ops, n, seed):
    """Names qubits beyond the register in some controls (of gates, and of Pauli rotations, whose
    controls travel in result_flag) and reads, in place."""
    rng = np.random.RandomState(1000 + seed)
    gates = {OPCODES[g] for g in ("had", "x", "y", "z", "phase", "t", "s_inv", "rx", "ry", "rz", "rootx",
                                  "rooty_inv", "swap", "lelbow")}
    for r in ops[1:]:
        if rng.rand() >= 0.3:
            continue
        beyond = 1 << int(rng.randint(n, 64))
        if int(r["opcode"]) in gates or int(r["opcode"]) == OPCODES["ppr"]:
            field = "result_flag" if int(r["opcode"]) == OPCODES["ppr"] else "condition_mask"
            r[field] = int(r[field]) | beyond
            if rng.rand() < 0.5:
                r["negated_condition_mask"] = int(r["negated_condition_mask"]) | beyond
        elif int(r["opcode"]) == OPCODES["read"]:
            r["target_mask"] = int(r["target_mask"]) | beyond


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
    verbose = 1 if type_name == "StreamDistributedQPU" and args.count_trades else 0
    kx.setup_sim_params(handle, block_qubits, 0, 0, 0, 0, args.async_blocks, verbose)
    kx.random_seed(0, args.seed)
    refusals = []
    try:
        # In pieces, so that conditions read flags written by earlier batches too.
        for start in range(0, len(ops), args.batch):
            piece = np.ascontiguousarray(ops[start:start + args.batch])
            try:
                kx.put_instructions(handle, piece, len(piece))
            except RuntimeError as error:
                refusals.append(str(error))
        seen = observe(handle, args.qubits)
        seen["refusals"] = refusals
        return seen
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
    parser.add_argument("--scramble", type=int, default=0,
                        help="1: a Hadamard on every qubit after the reset, so that no block is all zero "
                             "and long gate runs are collected across the register")
    parser.add_argument("--reference-block-qubits", type=int, default=None,
                        help="block qubits of the one-process run (default: --block-qubits)")
    parser.add_argument("--batch", type=int, default=7, help="records per put_instructions call")
    parser.add_argument("--gate-runs", choices=("no", "spread", "zero"), default="no",
                        help="runs of gates on the highest qubits; zero: most blocks stay zero")
    parser.add_argument("--refuse", type=int, default=0, help="a refused record after every N records")
    parser.add_argument("--absent", type=int, default=0,
                        help="1: some gates get a control (positive or negated) and some reads a qubit "
                             "beyond the register")
    parser.add_argument("--count-trades", type=int, default=0,
                        help="1: the distributed run is verbose; rank 0 reports the qubit trades it made")
    args = parser.parse_args()
    comm = MPI.COMM_WORLD
    if args.gate_runs == "no":
        ops = random_circuit(args.qubits, args.circuit, args.length)
    else:
        ops = gate_run_circuit(args.qubits, args.circuit, args.length, args.gate_runs == "spread", args.refuse)
    if args.absent:
        add_absent_qubits(ops, args.qubits, args.circuit)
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
                      "flags": want["flags"], "refusals": want["refusals"], "norm": float(np.sum(np.abs(
                          np.array(want["state"], dtype=np.uint64).view(np.complex128)) ** 2))}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
