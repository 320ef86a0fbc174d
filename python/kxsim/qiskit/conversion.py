"""Conversion of one circuit into a record template."""
from __future__ import annotations

import itertools
import operator

import numpy as np
from qiskit import QuantumCircuit
from qiskit.circuit import Clbit, ControlledGate
from qiskit.circuit.classical import expr, types

from kxsim import records as R
from kxsim.qiskit.common import DEGREES, FIRST_FLAG, KxsimError, _flag_nand
from kxsim.qiskit.tables import (_BASE, _CONTROL_FLOW, _DIAGONAL, _K_FIXED_PPR, _K_MEASURE, _K_RESET,
                                 _K_RZ_AS_PHASE, _K_SKIP, _table)
from kxsim.unitary_synthesis import expand_unitaries

_NO_WORD = np.int64(1 << 40)   # larger than any qubit word, for the min-reductions below

# The template is the program of one shot. Clbit c is read flag FIRST_FLAG + c, and the scratch
# flags that conditions need follow the clbits; a shot is then the template with every flag
# reference moved by a multiple of the shot's flag stride.


class _Program:
    def __init__(self, circuit, method):
        self.circuit = circuit
        self.method = method
        self.table = _table(method)
        self.num_qubits = circuit.num_qubits
        self.num_clbits = circuit.num_clbits
        self.num_scratch = 0
        self.global_phase = 0.0
        self.has_control_flow = False
        self.word_based = method in ("stabilizer", "bits")
        self.measures = []          # (qubit, clbit) of every measurement, in order
        self.terminal = None        # every measurement final, every reset on a fresh qubit
        self.records = None
        self.qindex = None          # the circuit's qubits -> register positions
        self.loops = []             # the for loops being unrolled, innermost last
        self.noise = None           # the noise model's records (noise.NoiseRecords), if any

    def scratch(self):
        self.num_scratch += 1
        return FIRST_FLAG + self.num_clbits + self.num_scratch - 1

    @property
    def stride(self):
        return self.num_clbits + self.num_scratch


def _param_value(p, name):
    try:
        return float(p)
    except TypeError:
        raise KxsimError(f"gate '{name}' has an unbound parameter {p}; bind the circuit's parameters first") \
            from None


def _convert(prog, circuit, qindex, cindex, condition):
    """The records of ``circuit``; qindex/cindex map the circuit's
    bits to register positions, and every record is carried out only under ``condition``."""
    table = prog.table
    insts = list(circuit.data)
    if not insts:
        return np.zeros(0, dtype=R.RECORD_DTYPE)
    names = [i.name for i in insts]
    code = table.code
    ops = circuit.count_ops()
    if not code.keys() >= ops.keys():
        code = dict.fromkeys(ops, -1) | code
    codes = np.fromiter(map(code.__getitem__, names), dtype=np.int64, count=len(names))
    special = np.flatnonzero(codes < 0)
    qtuples = [i.qubits for i in insts]
    nq = np.fromiter(map(len, qtuples), dtype=np.int64, count=len(qtuples))
    # Hashing a qubit costs twice reading its index, which is its position when the circuit's
    # qubits are one register's in order.
    position = _bit_index if qindex is prog.qindex and _in_register_order(circuit.qubits) else qindex.__getitem__
    flat = np.fromiter(map(position, itertools.chain.from_iterable(qtuples)), dtype=np.int64,
                       count=int(nq.sum()))
    starts = np.zeros(len(insts), dtype=np.int64)
    np.cumsum(nq[:-1], out=starts[1:])

    kind = np.where(codes >= 0, table.kind[codes], -1)
    if prog.terminal is None:
        prog.terminal = _measurements_terminal(prog, names, kind, nq, flat)
    fast = np.flatnonzero((codes >= 0) & (kind != _K_SKIP) & (nq > 0))
    out = []   # (instruction position, records)
    if len(fast):
        out.append((fast, _fast_records(prog, insts, names, codes[fast], fast, nq, starts, flat, cindex,
                                        condition)))
    for g in special:
        recs = _special_records(prog, insts[g], names[g], flat[starts[g]:starts[g] + nq[g]], qindex, cindex,
                                condition)
        if recs is not None and len(recs):
            out.append((np.full(len(recs), g), recs))
    if prog.noise is not None:
        out += prog.noise.records(prog, insts, names, flat, starts, nq, cindex, condition)
    if not out:
        return np.zeros(0, dtype=R.RECORD_DTYPE)
    if len(out) == 1:
        return out[0][1]
    keys = np.concatenate([k for k, _ in out])
    recs = R.join([r for _, r in out])
    return recs[np.argsort(keys, kind="stable")]


def _in_register_order(qubits):
    """True when ``qubits`` are the bits of one register in its order."""
    try:
        register = qubits[0]._register
        return register is not None and all(
            q._index == i and q._register == register for i, q in enumerate(qubits))
    except (AttributeError, IndexError):   # no qubits, or bits that no longer carry these
        return False


_bit_index = operator.attrgetter("_index")


def _measurements_terminal(prog, names, kind, nq, flat):
    """True when no gate or reset follows a measurement on its qubit and every reset acts on a
    qubit no gate has touched yet: the shots can then be sampled from one final state."""
    n = max(prog.num_qubits, 1)
    inst = np.repeat(np.arange(len(nq)), nq)
    k = kind[inst]
    is_measure = k == _K_MEASURE
    is_reset = k == _K_RESET
    if not is_measure.any() and not is_reset.any():
        return True
    is_gate = ~is_measure & ~is_reset & (k != _K_SKIP)
    big = len(nq) + 1
    first_measure = np.full(n, big)
    np.minimum.at(first_measure, flat[is_measure], inst[is_measure])
    first_gate = np.full(n, big)
    np.minimum.at(first_gate, flat[is_gate], inst[is_gate])
    last_gate = np.full(n, -1)
    np.maximum.at(last_gate, flat[is_gate], inst[is_gate])
    if np.any(last_gate > first_measure):
        return False
    rq, ri = flat[is_reset], inst[is_reset]
    return not np.any((ri > first_gate[rq]) | (ri > first_measure[rq]))


# Gates converted together: the temporaries of a chunk stay in the cache, and the memory of the
# conversion stays that of its records, so that none of it goes back to the system and is faulted
# in again on the next conversion.
_CHUNK = 2048


def _fast_records(prog, insts, names, codes, fast, nq, starts, flat, cindex, condition):
    """One record per gate of the vectorised set (fast = instruction positions, codes = rows)."""
    recs = np.zeros(len(fast), dtype=R.RECORD_DTYPE)
    phases = []
    parts = [_fast_chunk(prog, insts, names, codes[a:a + _CHUNK], fast[a:a + _CHUNK], nq, starts, flat, cindex,
                         condition, recs[a:a + _CHUNK], phases) for a in range(0, len(fast), _CHUNK)]
    if phases:
        prog.global_phase -= 0.5 * float(np.concatenate(phases).sum())
    if any(part.base is not recs for part in parts):   # gates that span several words were widened
        return R.join(parts)
    return recs


def _fast_chunk(prog, insts, names, codes, fast, nq, starts, flat, cindex, condition, recs, phases):
    """Fills ``recs`` with the records of the gates at ``fast``; returns them (as a new array
    when some were widened). The angles of rz gates taken as phases go to ``phases``."""
    table = prog.table
    g_nq = nq[fast]
    # the flat qubit entries of the selected gates, with their gate and position in the gate
    total = int(g_nq.sum())
    owner = np.repeat(np.arange(len(fast)), g_nq)
    first = np.zeros(len(fast), dtype=np.int64)
    np.cumsum(g_nq[:-1], out=first[1:])
    pos = np.arange(total)
    pos -= first[owner]
    start = starts[fast[0]]
    if fast[-1] - fast[0] + 1 == len(fast):   # consecutive instructions: their qubits are consecutive too
        q = flat[start:start + total]
    else:
        q = flat[np.repeat(starts[fast], g_nq) + pos]
    if not prog.word_based and len(q) and q.max() >= 64:
        raise KxsimError(f"the {prog.method} method addresses qubits 0 to 63 only")
    c = codes[owner]
    ppr = table.is_ppr[c]
    p2 = np.minimum(pos, 1)
    is_target = np.where(ppr, table.xrole[c, p2], pos >= g_nq[owner] - table.targets[c])
    is_cond = np.where(ppr, table.zrole[c, p2], ~is_target)
    del owner, pos, c, ppr, p2
    bit = np.left_shift(np.uint64(1), (q & 63).astype(np.uint64))
    zero = np.uint64(0)
    recs["target_mask"] = np.bitwise_or.reduceat(np.where(is_target, bit, zero), first)
    recs["condition_mask"] = np.bitwise_or.reduceat(np.where(is_cond, bit, zero), first)
    del bit

    recs["opcode"] = table.opcode[codes]
    if prog.word_based:
        # Wide registers: each mask covers one 64-qubit word at an offset (qubits below 64 only
        # on the other back ends, checked above).
        word = q >> 6
        tw_hi = np.maximum.reduceat(np.where(is_target, word, -1), first)
        tw_lo = np.minimum.reduceat(np.where(is_target, word, _NO_WORD), first)
        cw_hi = np.maximum.reduceat(np.where(is_cond, word, -1), first)
        cw_lo = np.minimum.reduceat(np.where(is_cond, word, _NO_WORD), first)
        recs["target_offset"] = np.maximum(tw_lo, 0).astype(np.uint64) * np.uint64(64) * (tw_hi >= 0)
        recs["condition_offset"] = np.maximum(cw_lo, 0).astype(np.uint64) * np.uint64(64) * (cw_hi >= 0)
    recs["classical_condition"] = condition

    gkind = table.kind[codes]
    factor = table.factor[codes]
    angled = np.flatnonzero(factor != 0.0)
    if len(angled):
        where = fast[angled].tolist()
        firsts = [insts[i].params[0] for i in where]
        try:
            values = np.array(firsts, dtype=np.float64)
        except TypeError:
            values = np.array([_param_value(v, names[i]) for v, i in zip(firsts, where)], dtype=np.float64)
        angles = values * factor[angled]
        if prog.method == "stabilizer":
            angles = _clifford_angles(angles, [names[fast[i]] for i in angled])
        recs["angle"][angled] = angles
        as_phase = gkind[angled] == _K_RZ_AS_PHASE
        if as_phase.any():
            phases.append(values[as_phase])
    fixed = np.flatnonzero(gkind == _K_FIXED_PPR)
    if len(fixed):
        recs["angle"][fixed] = np.where(np.array([names[fast[i]] == "sx" for i in fixed]), 45.0, -45.0)

    measured = np.flatnonzero(gkind == _K_MEASURE)
    if len(measured):
        clbits = np.array([cindex[insts[i].clbits[0]] for i in fast[measured].tolist()], dtype=np.int64)
        recs["result_flag"][measured] = FIRST_FLAG + clbits
        prog.measures.extend(zip(q[first[measured]].tolist(), clbits.tolist()))

    if prog.word_based:
        wide = np.flatnonzero((tw_hi != np.where(tw_hi >= 0, tw_lo, -1)) | (cw_hi != np.where(cw_hi >= 0, cw_lo, -1)))
        if len(wide):
            recs = _widen(recs, wide, q, first, g_nq, is_target, is_cond)
    return recs


def _widen(recs, wide, q, first, g_nq, is_target, is_cond):
    """Gates whose targets or controls span several 64-qubit words (stabilizer and bit back ends
    only): the first word of each kind stays in the record, the others go into mask-extension
    records placed right before it. Returns one array in which each widened gate is a run."""
    pieces = []
    last = 0
    for g in wide.tolist():
        pieces.append(recs[last:g])
        qs = q[first[g]:first[g] + g_nq[g]]
        tq = qs[is_target[first[g]:first[g] + g_nq[g]]]
        cq = qs[is_cond[first[g]:first[g] + g_nq[g]]]
        tw, cw = _word_masks(tq), _word_masks(cq)
        main = recs[g:g + 1].copy()
        for (w, m), key, off in ((tw[0] if tw else (0, 0), "target_mask", "target_offset"),
                                 (cw[0] if cw else (0, 0), "condition_mask", "condition_offset")):
            main[key] = m
            main[off] = 64 * w
        ext = np.zeros(max(len(tw), len(cw)) - 1, dtype=R.RECORD_DTYPE)
        ext["opcode"] = R.OP_qc_extend
        ext["classical_condition"] = main["classical_condition"][0]
        for i, (w, m) in enumerate(tw[1:]):
            ext[i]["target_mask"], ext[i]["target_offset"] = m, 64 * w
        for i, (w, m) in enumerate(cw[1:]):
            ext[i]["condition_mask"], ext[i]["condition_offset"] = m, 64 * w
        pieces += [ext, main]
        last = g + 1
    pieces.append(recs[last:])
    out = R.join(pieces)
    return out


def _word_masks(qubits):
    words = {}
    for x in np.asarray(qubits).tolist():
        words[x >> 6] = words.get(x >> 6, 0) | (1 << (x & 63))
    return sorted(words.items())


def _clifford_angles(angles, names):
    """Pauli-product rotation angles in whole multiples of 45 degrees, as the stabilizer needs."""
    steps = np.round(angles / 45.0)
    bad = np.flatnonzero(np.abs(angles - 45.0 * steps) > 1e-7)
    if len(bad):
        i = int(bad[0])
        angle = float(2 * angles[i] / DEGREES)     # a plain number in the text, not np.float64(...)
        raise KxsimError(f"gate '{names[i]}' with angle {angle!r} is not a Clifford gate; "
                         "the stabilizer method takes rotations by multiples of pi/2 only")
    return 45.0 * steps


def _special_records(prog, inst, name, qubits, qindex, cindex, condition):
    """Records of an instruction outside the vectorised set, or None when it has none."""
    op = inst.operation
    if name == "kxsim_records":
        try:
            recs = op.records(qubits)
        except ValueError as e:
            raise KxsimError(f"the {prog.method} method addresses qubits 0 to 63 only") from e
        recs["classical_condition"] = condition
        return recs
    if name == "global_phase":
        prog.global_phase += float(op.params[0])
        return None
    if name == "if_else":
        return _if_else(prog, inst, qindex, cindex, condition)
    if name == "for_loop":
        return _for_loop(prog, inst, qindex, cindex, condition)
    if name in ("break_loop", "continue_loop") and prog.loops:
        return _loop_exit(prog, name, condition)
    if name in ("while_loop", "switch_case"):
        raise KxsimError(f"control flow '{name}' is decided per shot between batches, which only "
                         "KxsimBackend.run and SamplerV2 do")
    if name in _CONTROL_FLOW or name in ("break_loop", "continue_loop"):
        raise KxsimError(f"control flow '{name}' is not supported: the record stream runs forward only; "
                         "if_else, for_loop, while_loop and switch_case are supported")
    if isinstance(op, ControlledGate) and not getattr(op, "_kxsim_refuse", False):
        recs = _controlled_record(prog, op, name, qubits, condition)
        if recs is not None:
            return recs
    reason = prog.table.refusal(name)
    if reason is None:   # an accepted name with no qubits, e.g. a barrier over nothing
        return None
    raise KxsimError(reason)


def _controlled_record(prog, op, name, qubits, condition):
    """A controlled gate outside the standard names (open controls, or a controlled form of a
    base gate): one record with the closed controls in the condition mask and the open ones also
    in the negated-condition mask."""
    base = op.base_gate.name
    nctrl = op.num_ctrl_qubits
    if base not in _BASE or op.num_qubits != nctrl + _BASE[base][1]:
        return None
    if prog.method == "bits":
        if base in _DIAGONAL:
            return np.zeros(0, dtype=R.RECORD_DTYPE)
        if base not in ("x", "y", "swap"):
            return None
    elif prog.method == "stabilizer":
        if not (nctrl == 1 and op.ctrl_state == 1 and base in ("x", "z")):
            raise KxsimError(f"gate '{name}' is not a Clifford gate the stabilizer method runs "
                             "(it takes cx and cz with a closed control only)")
    opcode, targets, factor = _BASE[base]
    qs = [int(x) for x in qubits]
    controls, tq = qs[:nctrl], qs[nctrl:]
    if not prog.word_based and max(qs) >= 64:
        raise KxsimError(f"the {prog.method} method addresses qubits 0 to 63 only")
    negated = [c for k, c in enumerate(controls) if not (op.ctrl_state >> k) & 1]
    rec = np.zeros(1, dtype=R.RECORD_DTYPE)
    rec["opcode"] = R.opcode_of("x" if prog.method == "bits" and base == "y" else opcode)
    if factor:
        rec["angle"] = _param_value(op.params[0], name) * factor
    rec["classical_condition"] = condition
    tw, cw, nw = _word_masks(tq), _word_masks(controls), dict(_word_masks(negated))
    if not prog.word_based:
        rec["target_mask"] = tw[0][1]
        rec["condition_mask"] = cw[0][1] if cw else 0
        rec["negated_condition_mask"] = sum(1 << c for c in negated)
        return rec
    words = max(len(tw), len(cw))
    recs = np.zeros(words, dtype=R.RECORD_DTYPE)
    recs[:-1]["opcode"] = R.OP_qc_extend
    recs[:-1]["classical_condition"] = condition
    recs[-1] = rec[0]
    # the first word of each kind goes into the gate record itself, the rest into extensions
    for slot, (w, m) in zip([words - 1] + list(range(words - 1)), tw):
        recs[slot]["target_mask"], recs[slot]["target_offset"] = m, 64 * w
    for slot, (w, m) in zip([words - 1] + list(range(words - 1)), cw):
        recs[slot]["condition_mask"], recs[slot]["condition_offset"] = m, 64 * w
        recs[slot]["negated_condition_mask"] = nw.get(w, 0)
    return recs


# Conditions -------------------------------------------------------------------------------------


def _block_maps(inst, body, qindex, cindex):
    """The register indices of a control-flow block's qubits and clbits, from the outer maps."""
    return ({b: qindex[outer] for b, outer in zip(body.qubits, inst.qubits)},
            {b: cindex[outer] for b, outer in zip(body.clbits, inst.clbits)})


def _convert_segment(prog, circuit, segment, qindex, cindex, condition):
    """The records of a run of ``circuit``'s instructions, converted as a circuit of their own."""
    part = circuit.copy_empty_like()
    for inst in segment:
        part._append(inst)
    return _convert(prog, part, qindex, cindex, condition)


def _if_else(prog, inst, qindex, cindex, condition):
    """An if_test / if_else block: the condition is evaluated once into a scratch flag (so that
    measurements inside the body cannot change it), then both bodies run their records under the
    scratch flag or its inverse."""
    prog.has_control_flow = True
    op = inst.operation
    literal, recs = _condition_flag(prog, op.condition, cindex)
    # snapshot under the enclosing condition: scratch = literal AND enclosing (AND with 1 at top level)
    snap = prog.scratch()
    pieces = [recs, _flag_nand(literal, condition if condition else 1, -snap)]
    for body, flag in ((op.params[0], snap), (op.params[1] if len(op.params) > 1 else None, -snap)):
        if body is None:
            continue
        qmap, cmap = _block_maps(inst, body, qindex, cindex)
        pieces.append(_convert_body(prog, body, qmap, cmap, flag))
    return R.join([p for p in pieces if len(p)])


# Loops -----------------------------------------------------------------------------------------
#
# A for loop over a known range is unrolled: the body once per value, its loop parameter bound.
# break and continue become flags: ``run`` holds while no break has been taken, ``iteration``
# while neither a break nor a continue has been taken in the current pass. Each exit clears them
# under the condition it runs under, and what follows an instruction that may exit runs under
# ``iteration`` from then on.


class _Loop:
    def __init__(self, run):
        self.run = run
        self.iteration = run


def _as_ref(condition):
    """A classical condition as a flag reference (condition 0 means always: the constant 1)."""
    return condition if condition else 1


def _and(prog, a, b):
    """A flag reference that reads a AND b, and the records that compute it."""
    if a == 1 or b == -1:
        return b, np.zeros(0, dtype=R.RECORD_DTYPE)
    if b == 1 or a == -1:
        return a, np.zeros(0, dtype=R.RECORD_DTYPE)
    s = prog.scratch()
    return s, _flag_nand(a, b, -s)


def _exits(circuit):
    """True when a break or continue of the enclosing loop lies in ``circuit`` (not in a loop of
    its own)."""
    for inst in circuit.data:
        name = inst.name
        if name in ("break_loop", "continue_loop"):
            return True
        if name in ("if_else", "switch_case") and any(_exits(b) for b in inst.operation.blocks):
            return True
    return False


def _changes_bits(circuit):
    """True when ``circuit`` measures, resets or tests a bit anywhere inside."""
    for inst in circuit.data:
        if inst.name in ("measure", "reset", "if_else", "while_loop", "switch_case", "break_loop",
                         "continue_loop"):
            return True
        if inst.name == "for_loop" and _changes_bits(inst.operation.blocks[0]):
            return True
    return False


def _convert_body(prog, body, qindex, cindex, condition):
    """The records of a block, split where it may leave the loop it is in."""
    if not prog.loops or not _exits(body):
        return _convert(prog, body, qindex, cindex, condition)
    pieces = []
    segment = []

    def flush():
        if segment:
            pieces.append(_convert_segment(prog, body, segment, qindex, cindex, condition))
            segment.clear()

    for inst in body.data:
        name = inst.name
        if name in ("break_loop", "continue_loop"):
            flush()
            pieces.append(_loop_exit(prog, name, condition))
            break                  # nothing after an exit runs
        if name == "if_else" and _exits(inst.operation.params[0]) or \
                name == "if_else" and inst.operation.params[1] is not None and _exits(inst.operation.params[1]):
            flush()
            pieces.append(_if_else(prog, inst, qindex, cindex, condition))
            ref, recs = _and(prog, _as_ref(condition), prog.loops[-1].iteration)
            pieces.append(recs)
            if ref == -1:
                break
            condition = 0 if ref == 1 else ref
            continue
        segment.append(inst)
    flush()
    pieces = [p for p in pieces if len(p)]
    return R.join(pieces)


def _loop_exit(prog, name, condition):
    """A break (or continue) taken when ``condition`` holds."""
    loop = prog.loops[-1]
    taken = -_as_ref(condition)
    pieces = []
    if name == "break_loop":
        loop.run, recs = _and(prog, loop.run, taken)
        pieces.append(recs)
    loop.iteration, recs = _and(prog, loop.iteration, taken)
    pieces.append(recs)
    return R.join(pieces)


def _for_loop(prog, inst, qindex, cindex, condition):
    """A for loop over a known range, unrolled."""
    op = inst.operation
    values, parameter, body = op.params
    if _changes_bits(body):
        prog.has_control_flow = True
    qmap, cmap = _block_maps(inst, body, qindex, cindex)
    bound = parameter is not None and parameter in body.parameters
    loop = _Loop(_as_ref(condition))
    prog.loops.append(loop)
    pieces = []
    try:
        for value in values:
            if loop.run == -1:      # a break that always happens has been taken
                break
            loop.iteration = loop.run
            block = body.assign_parameters({parameter: value}, inplace=False) if bound else body
            pieces.append(_convert_body(prog, block, qmap, cmap, 0 if loop.run == 1 else loop.run))
    finally:
        prog.loops.pop()
    pieces = [p for p in pieces if len(p)]
    return R.join(pieces)


def _condition_flag(prog, cond, cindex):
    """A flag reference that reads 1 exactly when ``cond`` holds, and the flag-NAND records that
    compute it. Single clbits need no record; several clbits (register values, Boolean
    expressions of bits) are combined with flag NANDs into scratch flags."""
    recs = []

    def bit(clbit):
        return FIRST_FLAG + cindex[clbit]

    def conj(literals):
        acc = literals[0]
        for lit in literals[1:]:
            s = prog.scratch()
            recs.append(_flag_nand(acc, lit, -s))   # a negative destination stores the AND
            acc = s
        return acc

    def register_equals(bits, value):
        value = int(value)
        if value < 0 or value >> len(bits):
            return -1 if bits else 1           # constant false (a value the register cannot hold)
        return conj([bit(b) if (value >> k) & 1 else -bit(b) for k, b in enumerate(bits)]) if bits else 1

    def evaluate(e):
        if isinstance(e, expr.Var):
            if isinstance(e.var, Clbit):
                return bit(e.var)
            raise KxsimError(f"condition on {e.var!r} is not supported: only clbits and classical "
                             "registers can be tested")
        if isinstance(e, expr.Value) and e.type.kind is types.Bool:
            return 1 if e.value else -1
        if isinstance(e, expr.Unary) and e.op in (expr.Unary.Op.LOGIC_NOT, expr.Unary.Op.BIT_NOT) \
                and e.type.kind is types.Bool:
            return -evaluate(e.operand)
        if isinstance(e, expr.Cast) and e.type.kind is types.Bool and e.operand.type.kind is types.Bool:
            return evaluate(e.operand)
        if isinstance(e, expr.Binary):
            if e.op in (expr.Binary.Op.LOGIC_AND, expr.Binary.Op.BIT_AND) and e.type.kind is types.Bool:
                return conj([evaluate(e.left), evaluate(e.right)])
            if e.op in (expr.Binary.Op.LOGIC_OR, expr.Binary.Op.BIT_OR) and e.type.kind is types.Bool:
                return -conj([-evaluate(e.left), -evaluate(e.right)])
            if e.op in (expr.Binary.Op.EQUAL, expr.Binary.Op.NOT_EQUAL):
                left, right = e.left, e.right
                if isinstance(left, expr.Value):
                    left, right = right, left
                if isinstance(right, expr.Value):
                    bits = _expr_bits(left)
                    if bits is not None:
                        ref = register_equals(bits, right.value) if not isinstance(right.value, bool) \
                            else register_equals(bits, int(right.value))
                        return ref if e.op is expr.Binary.Op.EQUAL else -ref
        raise KxsimError(f"condition {e} is not supported: conditions may test clbits and register values "
                         "(==, !=) combined with not, and, or")

    if isinstance(cond, tuple):
        target, value = cond
        if hasattr(target, "__len__"):          # a classical register
            ref = register_equals(list(target), value)
        else:
            ref = bit(target) if value else -bit(target)
    else:
        ref = evaluate(cond)
    out = R.join(recs)
    return ref, out


def _expr_bits(e):
    """The clbits behind a register or clbit operand of a comparison (None otherwise)."""
    while isinstance(e, expr.Cast):
        e = e.operand
    if isinstance(e, expr.Var):
        v = e.var
        if hasattr(v, "__len__"):
            return list(v)
        if isinstance(v, Clbit):
            return [v]
    return None


def build_program(circuit: QuantumCircuit, method: str, noise=None) -> _Program:
    """The record template of one shot of ``circuit`` for ``method`` (a resolved method, not
    "auto"), with its measurements and flag layout; ``noise`` (noise.NoiseRecords) adds the noise
    records. Raises KxsimError for what the back end cannot run."""
    if method in ("statevector", "sparse"):
        circuit = expand_unitaries(circuit)
    prog = _Program(circuit, method)
    try:
        prog.global_phase = float(circuit.global_phase)
    except TypeError:
        raise KxsimError("the circuit's global phase has an unbound parameter") from None
    prog.noise = noise
    prog.qindex = {b: i for i, b in enumerate(circuit.qubits)}
    cindex = {b: i for i, b in enumerate(circuit.clbits)}
    prog.records = _convert(prog, circuit, prog.qindex, cindex, 0)
    return prog
