"""Shot branching for dynamic circuits on the state vector and the sparse list.

The circuit runs once up to its first mid-circuit measurement (or reset of a qubit that may not
be 0). There the shots are split by outcome, multinomially from the outcome probabilities of the
state, and each outcome with a share of the shots continues as a branch of its own: the state is
projected onto the outcome and the measurement record itself runs on it (now certain), so that its
read flags and every later condition follow the branch's own classical bits. The last outcome of a
split takes the parent's state; the others get a copy (``_engine.clone``). Measurements that
nothing depends on any more (no later record touches the qubit or reads the flag) are not split
on: they are drawn with the other final measurements from each branch's final state, as the
sampled path draws them.

Memory: at most MAX_LIVE_BRANCHES states are held at once (fewer when the states are large: at
most half the available memory). The branches run depth first; a branch that finds no room for a
copy waits as its list of outcomes and is replayed from the start when its turn comes.

The split draws come from NumPy's generator seeded by ``seed``, so seeded runs repeat.
"""
from __future__ import annotations

import numpy as np

import _lib_kx_sim as kx
from kxsim import _engine, progress
from kxsim import records as R
from kxsim.qiskit import precision as _precision
from kxsim.qiskit.common import FILTER_TYPES, FIRST_FLAG, FLAG_MODULUS, KxsimError, _flag_nand, _one

MAX_LIVE_BRANCHES = 16   # states held at once; further branches wait as outcome lists
SPLIT_QUBITS = 6         # the most qubits one measurement record is split on (2^6 outcomes)

_GATES = frozenset(R.opcode_of(name) for name in (
    "x", "y", "z", "had", "phase", "t", "s", "t_inv", "s_inv", "rx", "ry", "rz", "rootx", "rootx_inv",
    "rooty", "rooty_inv", "swap", "lelbow", "relbow", "ppr"))
_PUT, _SPLIT = 0, 1


class _Plan:
    """The program as steps (record runs to put, and measurement records to split on), and the
    final measurements drawn from each branch's final state."""

    def __init__(self, steps, qubits, clbits):
        self.steps = steps
        self.qubits = qubits     # of the final measurements, one entry per clbit they set
        self.clbits = clbits


def _record_qubits(r):
    q = int(r["target_mask"]) | int(r["condition_mask"]) | int(r["negated_condition_mask"])
    if int(r["opcode"]) == R.OP_qc_ppr:
        q |= int(r["result_flag"]) & ((1 << 64) - 1)   # a Pauli rotation's controls
    return q


def _record_flags(r):
    """The flag numbers a record reads or writes (constants left out)."""
    op = int(r["opcode"])
    refs = [int(r["classical_condition"])]
    if op == R.OP_qc_flag_nand:
        refs += [int(r["target_mask"].view(np.int64)), int(r["condition_mask"].view(np.int64)), int(r["result_flag"])]
    elif op == R.OP_qc_read:
        first = int(r["result_flag"])
        refs += [first + k for k in range(bin(int(r["target_mask"])).count("1"))] if first else []
    return {abs(x) for x in refs if abs(x) >= FIRST_FLAG}


def _plan(prog):
    """The branch plan of a program, or None when it holds a record the branches do not take."""
    recs = prog.records
    n = prog.num_qubits
    everything = (1 << n) - 1
    ops = recs["opcode"].astype(np.int64)
    known = np.isin(ops, list(_GATES | {R.OP_qc_read, R.OP_qc_alloc, R.OP_qc_flag_nand}))
    if not known.all():
        return None
    # Backwards: a read is final when no later record touches its qubits or its flags.
    touched, used = 0, set()
    final = np.zeros(len(recs), dtype=bool)
    for i in range(len(recs) - 1, -1, -1):
        r = recs[i]
        op = int(ops[i])
        qubits = _record_qubits(r)
        flags = _record_flags(r)
        if op == R.OP_qc_read:
            first = int(r["result_flag"])
            width = bin(qubits).count("1")
            if first < 0 or qubits & ~everything:
                return None
            if (int(r["classical_condition"]) == 0 and not qubits & touched and not flags & used
                    and first >= FIRST_FLAG and first - FIRST_FLAG + width <= prog.num_clbits):
                final[i] = True
                used |= flags
                continue
            if width > SPLIT_QUBITS:
                return None
        elif op == R.OP_qc_alloc:
            if qubits & ~everything or bin(qubits & everything).count("1") > SPLIT_QUBITS:
                return None
        touched |= qubits
        used |= flags
    steps, run = [], []
    for i in range(len(recs)):
        op = int(ops[i])
        if final[i]:
            continue
        targets = int(recs[i]["target_mask"]) & everything
        # a reset of the whole register is certain, a read or reset of no register qubit too
        random = op in (R.OP_qc_read, R.OP_qc_alloc) and targets != 0 and not (
            op == R.OP_qc_alloc and targets == everything)
        if not random:
            run.append(i)
            continue
        if run:
            steps.append((_PUT, np.ascontiguousarray(recs[run])))
            run = []
        steps.append((_SPLIT, recs[i:i + 1].copy()))
    if run:
        steps.append((_PUT, np.ascontiguousarray(recs[run])))
    qubits, clbits = [], []
    for i in np.flatnonzero(final).tolist():
        mask, first = int(recs[i]["target_mask"]), int(recs[i]["result_flag"])
        for k, qubit in enumerate(q for q in range(n) if mask >> q & 1):
            qubits.append(qubit)
            clbits.append(first - FIRST_FLAG + k)
    return _Plan(steps, np.array(qubits, dtype=np.int64), np.array(clbits, dtype=np.int64))


def _put(handle, records):
    try:
        kx.put_instructions(handle, records, len(records))
    except RuntimeError as error:   # the engine's refusal, in the route's own error type
        raise KxsimError(str(error)) from error


def _outcomes(mask):
    """Every value of the qubits of ``mask`` (bits in place)."""
    qubits = [q for q in range(64) if mask >> q & 1]
    return [sum(((v >> k) & 1) << q for k, q in enumerate(qubits)) for v in range(1 << len(qubits))]


class _Run:
    """One branching run: the live filters, the stack of branches waiting, the output rows."""

    def __init__(self, prog, plan, shots, seed, sampler, memory):
        self.prog, self.plan = prog, plan
        self.engine_seed = seed     # seeds the engine once, as the other paths do
        self.rng = np.random.default_rng(seed)
        self.type = FILTER_TYPES[prog.method]
        self.live = set()
        self.sampler = sampler
        limit = MAX_LIVE_BRANCHES
        if prog.method == "statevector" and memory:
            limit = min(limit, memory // 2 // (16 << prog.num_qubits))
        self.limit = max(1, limit)
        self.bits = np.zeros((shots, prog.num_clbits), dtype=np.uint8)
        self.row = 0
        top = FIRST_FLAG + max(prog.stride, 1)
        # writing one flag past the last allocates every flag word a branch uses, so that a
        # condition on a clbit's inverse reads 1 for a clbit no measurement has set
        self.start = np.concatenate([_one("reset", target_mask=prog.num_qubits), _flag_nand(1, 1, top)])

    def fresh(self):
        handle = kx.new_native_filter(self.type)
        self.live.add(handle)
        _precision.apply(handle, self.prog.method)
        if self.engine_seed is not None:   # (the outcomes here come from self.rng, not the engine)
            kx.random_seed(handle, int(self.engine_seed) & 0xFFFFFFFF)
            self.engine_seed = None
        _put(handle, self.start)
        return handle

    def drop(self, handle):
        self.live.discard(handle)
        kx.delete_native_filter(handle)

    def copy(self, handle):
        """A copy of the branch's state, or None when no more may be held (or it does not fit)."""
        if len(self.live) >= self.limit:
            return None
        try:
            twin = _engine.clone(handle)
        except RuntimeError:   # no memory for a second state: the branch waits as its outcomes
            return None
        self.live.add(twin)
        return twin

    @staticmethod
    def holds(handle, condition):
        return condition == 0 or kx.fetch_read_result(handle, int(condition), 1) == 1

    def probabilities(self, handle, mask):
        values = _outcomes(mask)
        p = np.array([kx.peek_read_probability(handle, v, mask, 0.0) for v in values])
        return values, p

    def settle(self, handle, record, value, certain):
        """The measurement record with its outcome ``value``: the state is projected onto it (unless
        it was certain) and the record runs on it, setting its flags."""
        if not certain:
            kx.postselect(handle, value, int(record["target_mask"][0]))
        _put(handle, record)

    def replay(self, outcomes, upto):
        """A fresh filter brought to step ``upto`` along the given outcomes."""
        handle = self.fresh()
        pending = iter(outcomes)
        for kind, records in self.plan.steps[:upto]:
            if kind == _PUT:
                _put(handle, records)
            elif self.holds(handle, records["classical_condition"][0]):
                value, certain = next(pending)
                self.settle(handle, records, value, certain)
        return handle

    def run(self):
        shots = len(self.bits)
        # a branch: (step, shots, filter or None, outcomes so far, the outcome it starts with)
        stack = [(0, shots, None, (), None)]
        steps = self.plan.steps
        while stack:
            pos, count, handle, outcomes, start = stack.pop()
            if handle is None:
                handle = self.replay(outcomes, pos) if pos else self.fresh()
            if start is not None:
                self.settle(handle, steps[pos][1], *start)
                outcomes += (start,)
                pos += 1
            while pos < len(steps):
                kind, records = steps[pos]
                if kind == _PUT:
                    _put(handle, records)
                    pos += 1
                    continue
                if not self.holds(handle, records["classical_condition"][0]):
                    pos += 1
                    continue
                mask = int(records["target_mask"][0]) & ((1 << self.prog.num_qubits) - 1)
                values, p = self.probabilities(handle, mask)
                total = p.sum()
                shares = self.rng.multinomial(count, p / total)
                taken = np.flatnonzero(shares).tolist()
                for k in taken[:-1]:   # the others wait with a copy of the state (or replay)
                    certain = bool(p[k] == total)
                    stack.append((pos, int(shares[k]), self.copy(handle), outcomes, (values[k], certain)))
                last = taken[-1]
                count = int(shares[last])
                choice = (values[last], bool(p[last] == total))
                self.settle(handle, records, *choice)
                outcomes += (choice,)
                pos += 1
            if not self.finish(handle, count):
                return None
            self.drop(handle)
        # shots in a random order, as independent shots come
        return self.bits[self.rng.permutation(shots)]

    def finish(self, handle, count):
        """The branch's shots: its flags, then the final measurements drawn from its state."""
        rows = self.bits[self.row:self.row + count]
        m = self.prog.num_clbits
        if m:
            flags = kx.fetch_read_result(handle, FIRST_FLAG, m).to_bytes((m + 7) // 8, "little")
            rows[:] = np.unpackbits(np.frombuffer(flags, dtype=np.uint8), bitorder="little")[:m]
        if len(self.plan.clbits):
            picks = self.sampler(handle, self.prog.method, self.prog.num_qubits, count, self.rng)
            if picks is None:
                return False
            rows[:, self.plan.clbits] = (picks[:, None] >> self.plan.qubits[None, :]) & 1
        self.row += count
        progress.report(self.row, len(self.bits))
        return True

    def close(self):
        for handle in list(self.live):
            self.drop(handle)


def branch_shots(prog, shots, seed):
    """The shots x clbits bit matrix of a dynamic circuit on the state vector or the sparse list,
    by shot branching; None when the program holds records the branches do not take (or a wide
    sparse list cannot be sampled), so that the shots run one by one instead."""
    if prog.method not in ("statevector", "sparse") or shots == 0 or prog.num_qubits == 0:
        return None
    if FIRST_FLAG + prog.stride + 1 >= FLAG_MODULUS:
        return None
    plan = _plan(prog)
    if plan is None:
        return None
    from kxsim.qiskit.execution import _available_memory, _state_picks   # (execution imports this module)
    run = _Run(prog, plan, shots, seed, _state_picks, _available_memory())
    try:
        return run.run()
    finally:
        run.close()
