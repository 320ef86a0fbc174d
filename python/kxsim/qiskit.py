"""Qiskit circuits on the kxsim engine: a ``BackendV2``, the two V2 primitives and ``statevector``.

A circuit becomes one record array (``kxsim.records.RECORD_DTYPE``) and runs through
``put_instructions`` like any front end's program::

    from qiskit import QuantumCircuit
    from kxsim.qiskit import KxsimBackend
    qc = QuantumCircuit(2); qc.h(0); qc.cx(0, 1); qc.measure_all()
    counts = KxsimBackend().run(qc, shots=1000, seed_simulator=7).result().get_counts()

Qubit q of a circuit is engine qubit q and bit q of every basis index, which is also Qiskit's
order, so states need no reordering; counts and memory come back as Qiskit writes them (clbit 0
rightmost, registers separated by spaces). Gates are converted column-wise with NumPy (one pass
over the instruction list, then array arithmetic), so a circuit of 10,000 gates takes a few
milliseconds; Qiskit itself is imported only by this module, never by ``import kxsim``.
"""
from __future__ import annotations

import contextlib
import itertools
import math
import operator
import os
import sys
import uuid

import numpy as np

import _lib_kx_sim as kx
from qiskit import QuantumCircuit, transpile
from qiskit.circuit import Clbit, ControlledGate, Parameter
from qiskit.circuit.classical import expr, types
from qiskit.circuit.library import (CCXGate, CCZGate, CHGate, CPhaseGate, CRXGate, CRYGate, CRZGate, CSdgGate,
                                    CSGate, CSwapGate, CSXGate, CXGate, CYGate, CZGate, HGate, MCPhaseGate, MCXGate,
                                    PhaseGate, RXGate, RXXGate, RYGate, RYYGate, RZGate, RZXGate, RZZGate, SdgGate,
                                    SGate, SwapGate, SXdgGate, SXGate, TdgGate, TGate, XGate, YGate, ZGate)
from qiskit.circuit import Barrier, Delay, Measure, Reset
from qiskit.circuit.library import UnitaryGate
from qiskit.primitives import BaseEstimatorV2, BaseSamplerV2, BitArray, DataBin, PrimitiveJob
from qiskit.primitives.containers import PrimitiveResult, PubResult, SamplerPubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub
from qiskit.primitives.containers.sampler_pub import SamplerPub
from qiskit.providers import BackendV2, JobStatus, JobV1, Options
from qiskit.result import Result
from qiskit.result.models import ExperimentResult, ExperimentResultData
from qiskit.transpiler import Target

from kxsim import records as R
from kxsim.unitary_synthesis import expand_unitaries

METHODS = ("auto", "statevector", "sparse", "stabilizer", "bits")
FILTER_TYPES = {"statevector": "StreamQPU", "sparse": "StreamSparseQPU", "stabilizer": "StreamCliffordQPU",
                "bits": "StreamBitQPU"}
FIRST_FLAG = 2                 # flag references 0 and 1 are constants
FLAG_MODULUS = 100_000_000     # flag numbers wrap at this value
RECORDS_PER_CALL = 1 << 20     # repeated shots go out in calls of about this many records (88 MiB)
DEGREES = 180.0 / math.pi
_NO_WORD = np.int64(1 << 40)   # larger than any qubit word, for the min-reductions below


class KxsimError(RuntimeError):
    """A circuit that a back end cannot run (the message names what and why)."""


# ---------------------------------------------------------------------------------------------
# Gate tables
#
# Every native gate is one record: an opcode applied to its target qubits under the condition
# (control) mask, with open controls in the negated-condition mask. For the Pauli-product
# rotations (rzz, ...) the target mask carries the X part and the condition mask the Z part.

# name -> (opcode name, number of target qubits, angle factor from radians to the record's degrees)
_BASE = {
    "x": ("x", 1, 0.0), "y": ("y", 1, 0.0), "z": ("z", 1, 0.0), "h": ("had", 1, 0.0),
    "s": ("s", 1, 0.0), "sdg": ("s_inv", 1, 0.0), "t": ("t", 1, 0.0), "tdg": ("t_inv", 1, 0.0),
    "sx": ("rootx", 1, 0.0), "sxdg": ("rootx_inv", 1, 0.0),
    "rx": ("rx", 1, DEGREES), "ry": ("ry", 1, DEGREES), "rz": ("rz", 1, DEGREES),
    "p": ("phase", 1, DEGREES), "u1": ("phase", 1, DEGREES), "swap": ("swap", 2, 0.0),
}
# controlled names of Qiskit's standard library -> base name (their controls are all closed)
_CONTROLLED = {
    "cx": "x", "ccx": "x", "c3x": "x", "c4x": "x", "mcx": "x", "cy": "y", "cz": "z", "ccz": "z",
    "ch": "h", "cs": "s", "csdg": "sdg", "csx": "sx", "c3sx": "sx", "crx": "rx", "cry": "ry", "crz": "rz",
    "cp": "p", "cu1": "u1", "mcphase": "p", "cswap": "swap",
}
# Pauli-product rotations exp(-i theta/2 P): the record angle is theta/2 in degrees
_PPR = {"rzz": "ZZ", "rxx": "XX", "ryy": "YY", "rzx": "ZX"}
_SKIP = {"barrier", "delay", "id"}

# What stays a basis state (the bit simulator): X-type and swap gates; Y is X up to a phase;
# diagonal gates only change phases, which no measurement sees, so the bit route drops them.
_BIT_FLIPS = {"x", "cx", "ccx", "c3x", "c4x", "mcx", "swap", "cswap", "y"}
_DIAGONAL = {"z", "s", "sdg", "t", "tdg", "p", "u1", "rz", "cz", "ccz", "cs", "csdg", "cp", "cu1", "crz",
             "mcphase", "rzz", "global_phase"}
# Clifford gates the stabilizer accepts; rotations only at multiples of pi/2 (checked per gate)
_CLIFFORD_FIXED = {"x", "y", "z", "h", "s", "sdg", "sx", "sxdg", "cx", "cz", "swap"}
_CLIFFORD_ROTATIONS = {"rx": "X", "ry": "Y", "rz": "Z", "p": "Z", "u1": "Z", "rzz": "ZZ", "rxx": "XX",
                       "ryy": "YY", "rzx": "ZX"}
_STRUCTURE = {"measure", "reset", "barrier", "delay", "id", "global_phase", "if_else"}
# Written out as record gates before the conversion (kxsim.unitary_synthesis)
_SYNTHESIZED = {"unitary"}


def _native_name(name):
    return name in _BASE or name in _CONTROLLED or name in _PPR or name in _STRUCTURE or name in _SYNTHESIZED


class _Table:
    """Per back end: for each accepted gate name a row of the column arrays used by the
    vectorised conversion (opcode, targets, angle factor, Pauli roles), and a reason for every
    name it refuses."""

    def __init__(self, method):
        self.method = method
        self.code = {}
        rows = []   # (opcode, targets, angle factor, X roles, Z roles, kind)

        def add(name, opcode, targets, factor, xroles=(), zroles=(), kind=0):
            self.code[name] = len(rows)
            rows.append((R.opcode_of(opcode), targets, factor, xroles, zroles, kind))

        if method == "bits":
            for name in _BIT_FLIPS:
                base = _CONTROLLED.get(name, name)
                add(name, "x" if base in ("x", "y") else "swap", 2 if base == "swap" else 1, 0.0)
            for name in _DIAGONAL | _SKIP:
                add(name, 0, 0, 0.0, kind=_K_SKIP)
        elif method == "stabilizer":
            for name in _CLIFFORD_FIXED:
                if name in ("sx", "sxdg"):   # sqrt(X) is the rotation by 90 degrees about X
                    add(name, "ppr", 1, 0.0, (0,), (), kind=_K_FIXED_PPR)
                    continue
                base = _CONTROLLED.get(name, name)
                opcode, targets, _ = _BASE[base]
                add(name, opcode, targets, 0.0)
            for name, paulis in _CLIFFORD_ROTATIONS.items():
                add(name, "ppr", len(paulis), DEGREES / 2,
                    tuple(i for i, p in enumerate(paulis) if p in "XY"),
                    tuple(i for i, p in enumerate(paulis) if p in "ZY"), kind=_K_CLIFFORD_PPR)
            for name in _SKIP:
                add(name, 0, 0, 0.0, kind=_K_SKIP)
        else:
            for name, (opcode, targets, factor) in _BASE.items():
                if name == "rz":
                    # rz(theta) is the phase gate p(theta) times the global phase e^(-i theta/2); the
                    # phase kernel is a diagonal pass (and adds no terms to a sparse list), the
                    # rotation kernel a pair pass, so the record is a phase
                    add(name, "phase", 1, DEGREES, kind=_K_RZ_AS_PHASE)
                    continue
                add(name, opcode, targets, factor)
            for name, base in _CONTROLLED.items():
                opcode, targets, factor = _BASE[base]
                add(name, opcode, targets, factor)
            for name, paulis in _PPR.items():
                add(name, "ppr", 2, DEGREES / 2, tuple(i for i, p in enumerate(paulis) if p in "XY"),
                    tuple(i for i, p in enumerate(paulis) if p in "ZY"))
            for name in _SKIP:
                add(name, 0, 0, 0.0, kind=_K_SKIP)
        add("measure", "read", 1, 0.0, kind=_K_MEASURE)
        add("reset", "alloc", 1, 0.0, kind=_K_RESET)
        n = len(rows)
        self.opcode = np.array([r[0] for r in rows], dtype=np.uint64)
        self.targets = np.array([r[1] for r in rows], dtype=np.int64)
        self.factor = np.array([r[2] for r in rows], dtype=np.float64)
        self.kind = np.array([r[5] for r in rows], dtype=np.int64)
        self.is_ppr = np.array([r[0] == R.OP_qc_ppr for r in rows])
        self.xrole = np.zeros((n, 2), dtype=bool)
        self.zrole = np.zeros((n, 2), dtype=bool)
        for i, r in enumerate(rows):
            self.xrole[i, list(r[3])] = True
            self.zrole[i, list(r[4])] = True

    def refusal(self, name):
        """Why this back end cannot run a gate (None when it can)."""
        if name in self.code:
            return None
        if self.method == "bits":
            return (f"gate '{name}' can leave the computational basis; the bits method runs only X-type, "
                    "swap and diagonal gates, measurements and resets")
        if self.method == "stabilizer":
            return f"gate '{name}' is not a Clifford gate the stabilizer method runs"
        return f"gate '{name}' has no record form; transpile the circuit to the backend's target first"


_K_GATE, _K_SKIP, _K_MEASURE, _K_FIXED_PPR, _K_CLIFFORD_PPR, _K_RESET, _K_RZ_AS_PHASE = range(7)
_TABLES = {}


def _table(method):
    if method not in _TABLES:
        _TABLES[method] = _Table(method)
    return _TABLES[method]


# ---------------------------------------------------------------------------------------------
# Conversion of one circuit into a record template
#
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

    def scratch(self):
        self.num_scratch += 1
        return FIRST_FLAG + self.num_clbits + self.num_scratch - 1

    @property
    def stride(self):
        return self.num_clbits + self.num_scratch


def _flag_nand(a, b, dest, condition=0):
    r = np.zeros(1, dtype=R.RECORD_DTYPE)
    r["opcode"] = R.OP_qc_flag_nand
    r["target_mask"] = np.int64(a).astype(np.uint64)
    r["condition_mask"] = np.int64(b).astype(np.uint64)
    r["classical_condition"] = condition
    r["result_flag"] = dest
    return r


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
    if not out:
        return np.zeros(0, dtype=R.RECORD_DTYPE)
    if len(out) == 1:
        return out[0][1]
    keys = np.concatenate([k for k, _ in out])
    recs = np.concatenate([r for _, r in out])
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
        return np.concatenate(parts)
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
    out = np.concatenate(pieces)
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
        raise KxsimError(f"gate '{names[i]}' with angle {2 * angles[i] / DEGREES!r} is not a Clifford gate; "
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
    if name in _CONTROL_FLOW:
        raise KxsimError(f"control flow '{name}' is not supported: the record stream runs forward only; "
                         "if_test/if_else conditions are supported")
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
        qmap = {b: qindex[outer] for b, outer in zip(body.qubits, inst.qubits)}
        cmap = {b: cindex[outer] for b, outer in zip(body.clbits, inst.clbits)}
        pieces.append(_convert(prog, body, qmap, cmap, flag))
    return np.concatenate([p for p in pieces if len(p)])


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
    out = np.concatenate(recs) if recs else np.zeros(0, dtype=R.RECORD_DTYPE)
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


def build_program(circuit: QuantumCircuit, method: str) -> _Program:
    """The record template of one shot of ``circuit`` for ``method`` (a resolved method, not
    "auto"), with its measurements and flag layout. Raises KxsimError for what the back end
    cannot run."""
    if method in ("statevector", "sparse"):
        circuit = expand_unitaries(circuit)
    prog = _Program(circuit, method)
    try:
        prog.global_phase = float(circuit.global_phase)
    except TypeError:
        raise KxsimError("the circuit's global phase has an unbound parameter") from None
    prog.qindex = {b: i for i, b in enumerate(circuit.qubits)}
    cindex = {b: i for i, b in enumerate(circuit.clbits)}
    prog.records = _convert(prog, circuit, prog.qindex, cindex, 0)
    return prog


# ---------------------------------------------------------------------------------------------
# Choosing a back end

_BRANCHING = {"h", "sx", "sxdg", "rx", "ry", "ch", "csx", "c3sx", "crx", "cry", "rxx", "ryy", "rzx", "reset"}
SPARSE_HEADROOM = 8       # sparse when at most 2^-8 of the basis states can carry amplitude
STATEVECTOR_LIMIT = 30    # above this a full state vector needs 16 GiB or more


def _op_names(circuit, out):
    """Counts of every operation name, control-flow bodies included; controlled gates outside
    the standard names are counted under a name that says what they are to the back ends."""
    names = circuit.count_ops()
    for name, count in names.items():
        out[name] = out.get(name, 0) + count
    if all(_native_name(name) and name != "if_else" for name in names):
        return out
    for inst in circuit.data:
        name = inst.name
        if name == "if_else":
            for body in inst.operation.params:
                if body is not None:
                    _op_names(body, out)
        elif not _native_name(name):
            op = inst.operation
            if isinstance(op, ControlledGate):
                out[name] -= 1
                label = ("open:" if op.ctrl_state != (1 << op.num_ctrl_qubits) - 1 else "closed:") + op.base_gate.name
                out[label] = out.get(label, 0) + 1
    return out


def _clifford_angles_ok(circuit):
    names = circuit.count_ops()
    if not any(name in _CLIFFORD_ROTATIONS or name == "if_else" for name in names):
        return True
    for inst in circuit.data:
        if inst.name in _CLIFFORD_ROTATIONS:
            try:
                steps = float(inst.operation.params[0]) / (math.pi / 2)
            except TypeError:
                return False
            if abs(steps - round(steps)) > 1e-9:
                return False
        elif inst.name == "if_else":
            if not all(_clifford_angles_ok(b) for b in inst.operation.params if b is not None):
                return False
    return True


def choose_method(circuit: QuantumCircuit) -> tuple[str, str]:
    """The back end that "auto" picks for ``circuit``, and why, as (method, reason).

    - "bits" (StreamBitQPU) when the circuit never leaves a basis state: only X-type gates with
      any controls, swaps, Y (an X up to a phase) and diagonal gates (which change phases only),
      measurements, resets and conditions. One bit per qubit, any width, and exact.
    - "stabilizer" (StreamCliffordQPU) for Clifford circuits: H, S, S-dagger, the Paulis, sqrt(X),
      CX, CZ, swap and rotations by multiples of pi/2. Polynomial cost at thousands of qubits.
    - "sparse" (StreamSparseQPU) when the state stays small: every gate that can split a basis
      state in two (H, sqrt(X), X/Y rotations, their controlled forms, resets) at most doubles the
      number of amplitudes, and the sparse list never drops a term, so 2^(number of such gates)
      bounds its length. When that bound is at most 2^-8 of the 2^n amplitudes a full vector
      would hold (or the register is too wide for a full vector and the bound stays below 2^24),
      the list is the cheaper state: its gates cost per term, not per amplitude.
    - "statevector" (StreamQPU) otherwise.
    """
    names = _op_names(circuit, {})
    names = {k: v for k, v in names.items() if v > 0}
    n = circuit.num_qubits
    bitwise = {k for k in names if k not in _BIT_FLIPS and k not in _DIAGONAL and k not in _STRUCTURE
               and k not in ("closed:x", "open:x", "closed:y", "open:y", "closed:swap", "open:swap")
               and not (k.startswith(("open:", "closed:")) and k.split(":")[1] in _DIAGONAL)}
    if not bitwise:
        return "bits", "every gate keeps a basis state (X-type, swap or diagonal)"
    clifford = {k for k in names if k not in _CLIFFORD_FIXED and k not in _CLIFFORD_ROTATIONS
                and k not in _STRUCTURE}
    if not clifford and _clifford_angles_ok(circuit):
        return "stabilizer", "every gate is a Clifford gate"
    if n <= 63:
        branching = sum(v for k, v in names.items() if k in _BRANCHING or k.split(":")[-1] in _BRANCHING
                        or k not in _BIT_FLIPS | _DIAGONAL | _STRUCTURE | _CLIFFORD_FIXED)
        if branching + SPARSE_HEADROOM <= n or (n > STATEVECTOR_LIMIT and branching <= 24):
            return "sparse", f"at most 2^{branching} of the 2^{n} amplitudes can be non-zero"
    return "statevector", "the state can fill a large part of the 2^n amplitudes"


# ---------------------------------------------------------------------------------------------
# Running


def _signed_shift(refs, offset):
    """Flag references moved by ``offset`` flags, constants (0, 1, -1) left alone."""
    refs = refs.astype(np.int64)
    mag = np.abs(refs)
    return np.where(mag >= 2, np.sign(refs) * (mag + offset), refs)


def _shot_copies(template, stride, first_shot, count):
    """``count`` copies of the shot template, shot s with its flags moved by s * stride."""
    reps = np.tile(template, count)
    offsets = np.repeat((first_shot + np.arange(count, dtype=np.int64)) * stride, len(template))
    reps["classical_condition"] = _signed_shift(reps["classical_condition"], offsets)
    has_flag = (reps["opcode"] == R.OP_qc_read) | (reps["opcode"] == R.OP_qc_flag_nand) | \
        (reps["opcode"] == R.OP_qc_write) | (reps["opcode"] == R.OP_qc_ppm)
    reps["result_flag"] = np.where(has_flag, _signed_shift(reps["result_flag"], offsets), reps["result_flag"])
    nand = reps["opcode"] == R.OP_qc_flag_nand
    if nand.any():
        for field in ("target_mask", "condition_mask"):
            moved = _signed_shift(reps[field].view(np.int64), offsets).view(np.uint64)
            reps[field] = np.where(nand, moved, reps[field])
    return reps


def _one(op, **fields):
    r = np.zeros(1, dtype=R.RECORD_DTYPE)
    r["opcode"] = R.opcode_of(op)
    for k, v in fields.items():
        r[k] = v
    return r


@contextlib.contextmanager
def _engine_stdout_silenced():
    """The connection filter prints "Connected ok." on the process's standard output; a library
    call (and `kxsim run --json`) must not mix that into the caller's output."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


class _Filter:
    """One engine filter for one circuit: local by type name, or a StreamConnect to a remote
    executor (then the executor's own type does the work)."""

    def __init__(self, method, remote=None, timeout=600.0):
        self.remote = remote is not None
        if self.remote:
            host, _, port = remote.rpartition(":")
            if not host or not port.isdigit():
                raise KxsimError(f"remote address {remote!r} is not of the form host:port")
            self.handle = kx.new_native_filter("StreamConnect")
            with _engine_stdout_silenced():
                status = kx.connect(self.handle, host, int(port), float(timeout))
            if status:
                kx.delete_native_filter(self.handle)
                raise KxsimError(status.strip())
        else:
            self.handle = kx.new_native_filter(FILTER_TYPES[method])

    def put(self, records):
        if self.remote:
            records = np.concatenate([records, _one("fetch")])
        records = np.ascontiguousarray(records)
        kx.put_instructions(self.handle, records, len(records))

    def flags(self, first, count):
        """Read flags first .. first+count-1 as a uint8 array."""
        out = np.zeros(count, dtype=np.uint8)
        for lo in range(0, count, 32):
            m = min(32, count - lo)
            word = kx.fetch_read_result(self.handle, first + lo, m)
            out[lo:lo + m] = (word >> np.arange(m)) & 1
        return out

    def close(self):
        if self.remote:
            kx.disconnect(self.handle)
        kx.delete_native_filter(self.handle)


def _repeated_shots(prog, shots, remote, seed):
    """Every shot as its own program (reset, gates, reads), as many shots per put_instructions
    call as fit in about RECORDS_PER_CALL records; returns the shots x clbits bit matrix."""
    stride = max(prog.stride, 1)
    top = FIRST_FLAG + shots * stride
    if top >= FLAG_MODULUS:
        raise KxsimError(f"{shots} shots of {prog.stride} classical bits need more than {FLAG_MODULUS} read "
                         "flags; run fewer shots per job")
    template = np.concatenate([_one("reset", target_mask=prog.num_qubits), prog.records])
    per_call = max(1, min(shots, RECORDS_PER_CALL // len(template)))
    bits = np.zeros((shots, prog.num_clbits), dtype=np.uint8)
    f = _Filter(prog.method, remote)
    try:
        if seed is not None and not remote:
            kx.random_seed(f.handle, int(seed) & 0xFFFFFFFF)
        for first in range(0, shots, per_call):
            count = min(per_call, shots - first)
            # writing the chunk's highest flag first allocates every flag word the chunk uses, so
            # that a condition on a clbit's inverse reads 1 for a clbit no measurement has set
            head = _flag_nand(1, 1, FIRST_FLAG + (first + count) * stride)
            f.put(np.concatenate([head, _shot_copies(template, stride, first, count)]))
            if prog.num_clbits:
                for s in range(first, first + count):
                    bits[s] = f.flags(FIRST_FLAG + s * stride, prog.num_clbits)
    finally:
        f.close()
    return bits


def _final_clbits(prog):
    """(qubits, clbits) of the measurements that decide each clbit's value (the last one)."""
    last = {}
    for q, c in prog.measures:
        last[c] = q
    clbits = np.array(sorted(last), dtype=np.int64)
    qubits = np.array([last[c] for c in clbits.tolist()], dtype=np.int64)
    return qubits, clbits


def _sample_amplitudes(probabilities, indices, shots, rng):
    cdf = np.cumsum(probabilities)
    picks = np.searchsorted(cdf, rng.random(shots) * cdf[-1], side="right")
    return indices[np.minimum(picks, len(indices) - 1)] if indices is not None else np.minimum(picks, len(cdf) - 1)


SAMPLE_CHUNK = 1 << 12   # amplitudes per chunk of the two-level draw from a full state


def _sample_state(state, shots, rng):
    """Basis indices drawn from |amplitude|^2 of a full state vector. Large states go in two
    levels: the probability of each chunk of SAMPLE_CHUNK amplitudes (one pass over the state,
    without an array of 2^n probabilities), then a draw inside the chunks that were hit."""
    n = len(state)
    if n < 64 * SAMPLE_CHUNK:
        return _sample_amplitudes(state.real ** 2 + state.imag ** 2, None, shots, rng)
    pairs = state.view(np.float64).reshape(-1, 2 * SAMPLE_CHUNK)
    sums = np.einsum("ij,ij->i", pairs, pairs)
    cum = np.cumsum(sums)
    u = rng.random(shots) * cum[-1]
    chunk = np.minimum(np.searchsorted(cum, u, side="right"), len(cum) - 1)
    inside = u - (cum[chunk] - sums[chunk])
    picks = np.empty(shots, dtype=np.int64)
    for c in np.unique(chunk).tolist():
        hit = chunk == c
        row = pairs[c]
        cdf = np.cumsum(row[0::2] ** 2 + row[1::2] ** 2)
        picks[hit] = c * SAMPLE_CHUNK + np.minimum(np.searchsorted(cdf, inside[hit], side="right"), SAMPLE_CHUNK - 1)
    return picks


def _available_memory():
    """Bytes of memory the system can still hand out (0 where it does not say)."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


SPARSE_PEEK_TERMS = 4096   # the largest-terms query sorts by insertion: fine for a few thousand terms


def _sampled_shots(prog, shots, seed):
    """Terminal measurements: one simulation of the gates, then every shot drawn from the final
    state (a state vector, the sparse list or the stabilizer tableau) with NumPy's generator
    seeded by ``seed``. None when a wide sparse list is too long to copy out; the shots then
    run as repeated programs."""
    rng = np.random.default_rng(seed)
    qubits, clbits = _final_clbits(prog)
    bits = np.zeros((shots, prog.num_clbits), dtype=np.uint8)
    if not len(clbits) or shots == 0:
        return bits
    gates = prog.records[prog.records["opcode"] != R.OP_qc_read]
    f = _Filter(prog.method)
    try:
        if seed is not None:
            kx.random_seed(f.handle, int(seed) & 0xFFFFFFFF)
        n = prog.num_qubits
        # The state vector works in a NumPy array of ours, so that sampling needs no copy of it
        # (a second full state); only when the array surely fits, so that the engine's own memory
        # check still refuses a register that does not.
        state = None
        if prog.method == "statevector" and n >= 1 and (16 << n) <= _available_memory() // 2:
            state = np.zeros(1 << n, dtype=np.complex128)
            kx.override_state_buffer(f.handle, state)
        f.put(np.concatenate([_one("reset", target_mask=n), gates]))
        if prog.method == "stabilizer":
            values = _sample_tableau(f, prog.num_qubits, qubits, shots, rng)
            bits[:, clbits] = values
            return bits
        count = kx.peek_num_nonzero_terms(f.handle) if prog.method == "sparse" else 0
        if state is not None:
            picks = _sample_state(state, shots, rng)
        elif prog.method == "statevector" or n <= 22 or (count > SPARSE_PEEK_TERMS and n <= 27):
            state = np.zeros(1 << n, dtype=np.complex128)
            kx.pull_state(f.handle, state)
            picks = _sample_state(state, shots, rng)
        elif count > SPARSE_PEEK_TERMS:
            return None
        else:
            idx = np.zeros(count, dtype=np.uint64)
            amp = np.zeros(count, dtype=np.complex128)
            kx.peek_n_biggest_terms(f.handle, count, idx, amp)
            picks = _sample_amplitudes(amp.real ** 2 + amp.imag ** 2, idx.astype(np.int64), shots, rng)
        bits[:, clbits] = (picks[:, None] >> qubits[None, :]) & 1
        return bits
    finally:
        f.close()


def tableau_x_bits(text: str, n: int) -> np.ndarray:
    """The X bits of the n stabilizer generators of a StreamCliffordQPU printout, as an n x n
    uint8 matrix (row i = generator i, column q = qubit q)."""
    lines = text.split("\n")
    rows = lines[n + 1:2 * n + 1]
    raw = np.frombuffer("".join(r.split(" ", 1)[1][:n] for r in rows).encode(), dtype=np.uint8)
    # each row prints qubit n-1 first
    return (raw.reshape(n, n)[:, ::-1] - ord("0")).astype(np.uint8)


def _sample_tableau(f, n, qubits, shots, rng):
    """Z-basis outcomes of a stabilizer state are uniform over an affine space: one outcome s0
    plus the span of the generators' X parts. One read gives s0; reducing it against an echelon
    basis of the span makes it the same for every run, so seeded runs repeat although the
    stabilizer's own generator is seeded from the clock. Each shot then adds a uniformly random
    combination of the generators' X parts (restricted to the measured qubits)."""
    text = kx.pull_state(f.handle, np.zeros(1, dtype=np.complex128))
    xs = tableau_x_bits(text, n)[:, qubits]
    uq, inverse = np.unique(qubits, return_inverse=True)
    reads = np.zeros(len(uq), dtype=R.RECORD_DTYPE)
    reads["opcode"] = R.OP_qc_read
    reads["target_mask"] = np.left_shift(np.uint64(1), (uq & 63).astype(np.uint64))
    reads["target_offset"] = (uq >> 6).astype(np.uint64) * np.uint64(64)
    reads["result_flag"] = FIRST_FLAG + np.arange(len(uq))
    f.put(reads)
    s0 = f.flags(FIRST_FLAG, len(uq))[inverse]
    basis = _echelon(xs)
    for row, col in basis:
        if s0[col]:
            s0 ^= row
    choice = rng.integers(0, 2, size=(shots, n), dtype=np.uint8).astype(np.float32)
    combos = (choice @ xs.astype(np.float32)).astype(np.int64) & 1
    return (combos ^ s0[None, :]).astype(np.uint8)


def _echelon(rows):
    """A reduced echelon basis of the GF(2) row space, as (row, pivot column) pairs; rows are
    packed into bytes so that each elimination step is one XOR over the rows that need it."""
    n, m = rows.shape
    packed = np.packbits(rows, axis=1)
    r = 0
    pivots = []
    for col in range(m):
        byte, bit = col >> 3, np.uint8(0x80 >> (col & 7))
        column = (packed[r:, byte] & bit) != 0
        hits = np.flatnonzero(column)
        if not len(hits):
            continue
        p = hits[0] + r
        if p != r:
            packed[[r, p]] = packed[[p, r]]
        others = np.flatnonzero(packed[:, byte] & bit)
        others = others[others != r]
        packed[others] ^= packed[r]
        pivots.append(col)
        r += 1
        if r == n:
            break
    basis = np.unpackbits(packed[:r], axis=1, count=m)
    return list(zip(basis, pivots))


def _execute(circuit, method, shots, seed, remote):
    """Runs one circuit; returns (bits matrix shots x clbits, resolved method, sampled)."""
    if method == "auto":
        method = choose_method(circuit)[0]
    if method not in FILTER_TYPES:
        raise KxsimError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
    prog = build_program(circuit, method)
    if prog.num_qubits == 0:
        return np.zeros((shots, prog.num_clbits), dtype=np.uint8), method, False
    if method == "bits" and not remote:
        # a basis-state program is deterministic: one run gives every shot
        bits = _repeated_shots(prog, 1, None, seed)
        return np.repeat(bits, shots, axis=0), method, False
    if prog.terminal and not prog.has_control_flow and not remote:
        bits = _sampled_shots(prog, shots, seed)
        if bits is not None:
            return bits, method, True
    return _repeated_shots(prog, shots, remote, seed), method, False


_CONTROL_FLOW = {"while_loop", "for_loop", "switch_case", "break_loop", "continue_loop", "box"}


def _needs_transpile(circuit):
    for name in _op_names(circuit, {}):
        if name in _CONTROL_FLOW:
            continue       # the conversion names it in its refusal
        if not (_native_name(name) or name.startswith(("open:", "closed:")) and name.split(":")[1] in _BASE):
            return True
    return False


def native_target() -> Target:
    """A Target of the gates that the records carry natively (each is one record), and
    ``unitary``, which the conversion writes as record gates itself (kxsim.unitary_synthesis:
    fewer records than the transpiler's choice); the transpiler brings every other gate to these."""
    theta = Parameter("theta")
    target = Target(num_qubits=None, description="kxsim records")
    for gate in (XGate(), YGate(), ZGate(), HGate(), SGate(), SdgGate(), TGate(), TdgGate(), SXGate(), SXdgGate(),
                 RXGate(theta), RYGate(theta), RZGate(theta), PhaseGate(theta), SwapGate(), CXGate(), CYGate(),
                 CZGate(), CHGate(), CSGate(), CSdgGate(), CSXGate(), CPhaseGate(theta), CRXGate(theta),
                 CRYGate(theta), CRZGate(theta), CSwapGate(), CCXGate(), CCZGate(), RZZGate(theta), RXXGate(theta),
                 RYYGate(theta), RZXGate(theta), Measure(), Reset(), Delay(theta)):
        target.add_instruction(gate)
    target.add_instruction(MCXGate, name="mcx")
    target.add_instruction(MCPhaseGate, name="mcphase")
    target.add_instruction(Barrier, name="barrier")
    target.add_instruction(UnitaryGate, name="unitary")
    return target


class KxsimJob(JobV1):
    """A finished run (the backend runs synchronously; ``result()`` returns at once)."""

    def __init__(self, backend, job_id, result):
        super().__init__(backend, job_id)
        self._result = result

    def submit(self):
        return None

    def result(self, timeout: float | None = None) -> Result:
        return self._result

    def status(self) -> JobStatus:
        return JobStatus.DONE


class KxsimBackend(BackendV2):
    """Qiskit backend on the kxsim engine.

    ``run(circuits, shots=1024, seed_simulator=None, method="auto", remote=None, memory=True)``
    returns a finished job whose result has counts and per-shot memory in Qiskit's bit order.

    method: "statevector" (StreamQPU), "sparse" (StreamSparseQPU), "stabilizer"
    (StreamCliffordQPU), "bits" (StreamBitQPU) or "auto" (``choose_method`` says how it picks).

    Shots: when every measurement is final (no gate after it on its qubit, no conditions, resets
    only on untouched qubits) the gates run once and all shots are drawn from the final state;
    otherwise each shot is its own program - reset, gates, reads into its own read flags - and
    the shots go out in as few put_instructions calls as the record count allows. Circuits of
    the bit route are deterministic and run once.

    seed_simulator: seeds the engine's process-wide generator (``random_seed``) and the sampler
    of final states, so runs repeat on the state-vector, sparse and bit back ends and, for final
    measurements, on the stabilizer too. Mid-circuit measurements on the stabilizer do not
    repeat: its tableau draws from a generator of its own, seeded from the clock. Remote runs
    repeat only when the executor was started with a fixed ``--seed``. The k-th circuit of one
    run is seeded with seed_simulator + k.

    remote: "host:port" of an executor (``python -m kxsim serve``); the records then stream
    through a StreamConnect filter and every shot runs as its own program there, on the
    executor's back end (records are prepared for ``method``).

    Conditions: ``if_test`` on one clbit becomes the flag reference of that clbit; register
    values and Boolean expressions of clbits (==, !=, not, and, or) are combined with flag NANDs
    into scratch flags. Loops and switches raise KxsimError naming them.
    """

    def __init__(self, method: str = "auto", remote: str | None = None) -> None:
        super().__init__(name="kxsim", description="kxsim engine: state vector, sparse, stabilizer and bit back ends",
                         backend_version="0.1.0")
        self._target = native_target()
        self.set_options(method=method, remote=remote)

    @property
    def target(self) -> Target:
        return self._target

    @property
    def max_circuits(self) -> None:
        return None

    @classmethod
    def _default_options(cls):
        return Options(shots=1024, seed_simulator=None, method="auto", remote=None, memory=True)

    def run(self, run_input: QuantumCircuit | list[QuantumCircuit], **options) -> KxsimJob:
        unknown = set(options) - set(self.options.__dict__) - {"meas_level", "meas_return", "init_qubits",
                                                               "parameter_binds"}
        if unknown:
            raise KxsimError(f"unknown run options: {', '.join(sorted(unknown))}")
        opts = dict(self.options.__dict__)
        opts.update({k: v for k, v in options.items() if k in opts})
        circuits = [run_input] if isinstance(run_input, QuantumCircuit) else list(run_input)
        shots = int(opts["shots"])
        if shots < 0:
            raise KxsimError("shots must not be negative")
        seed = opts["seed_simulator"]
        results = []
        for k, circuit in enumerate(circuits):
            if _needs_transpile(circuit):
                circuit = transpile(circuit, target=self._target, optimization_level=1)
            circuit_seed = None if seed is None else int(seed) + k
            bits, method, sampled = _execute(circuit, opts["method"], shots, circuit_seed, opts["remote"])
            results.append(_experiment_result(circuit, bits, shots, method, sampled, circuit_seed,
                                              opts["memory"]))
        result = Result(backend_name=self.name, backend_version=self.backend_version, job_id=str(uuid.uuid4()),
                        success=True, results=results)
        return KxsimJob(self, result.job_id, result)


def shot_hex(bits: np.ndarray) -> list[str]:
    """Each shot's clbits (shots x clbits, clbit 0 first) as Qiskit's hexadecimal memory text."""
    shots, m = bits.shape
    if m <= 63:
        weights = np.left_shift(np.uint64(1), np.arange(m, dtype=np.uint64))
        return [hex(v) for v in (bits.astype(np.uint64) * weights).sum(axis=1, dtype=np.uint64).tolist()]
    width = -(-m // 8) * 8
    padded = np.zeros((shots, width), dtype=np.uint8)
    padded[:, width - m:] = bits[:, ::-1]          # most significant clbit first
    rows = np.packbits(padded, axis=1)
    return ["0x" + (row.tobytes().hex().lstrip("0") or "0") for row in rows]


def _experiment_result(circuit, bits, shots, method, sampled, seed, memory):
    hexes = shot_hex(bits)
    counts = {}
    for h in hexes:
        counts[h] = counts.get(h, 0) + 1
    data = ExperimentResultData(counts=counts, memory=hexes if memory else None)
    header = {"name": circuit.name, "memory_slots": circuit.num_clbits, "n_qubits": circuit.num_qubits,
              "creg_sizes": [[reg.name, reg.size] for reg in circuit.cregs],
              "clbit_labels": [[reg.name, i] for reg in circuit.cregs for i in range(reg.size)]}
    return ExperimentResult(shots=shots, success=True, data=data, header=header, seed_simulator=seed,
                            metadata={"method": method, "sampled": sampled})


def statevector(circuit: QuantumCircuit, method: str = "statevector") -> np.ndarray:
    """The final state of a circuit without measurements, as a complex128 NumPy array of 2^n
    amplitudes in Qiskit's order (bit q of the index is qubit q), global phase included.
    method: "statevector" or "sparse" (the back ends that hold amplitudes)."""
    if method not in ("statevector", "sparse"):
        raise KxsimError(f"statevector() needs amplitudes: method must be 'statevector' or 'sparse', not {method!r}")
    if _needs_transpile(circuit):
        circuit = transpile(circuit, target=native_target(), optimization_level=0)
    prog = build_program(circuit, method)
    if prog.measures or prog.has_control_flow or np.any(prog.records["opcode"] == R.OP_qc_alloc):
        raise KxsimError("statevector() takes circuits without measurements, resets or conditions")
    f = _Filter(method)
    try:
        f.put(np.concatenate([_one("reset", target_mask=prog.num_qubits), prog.records]))
        state = np.zeros(1 << prog.num_qubits, dtype=np.complex128)
        kx.pull_state(f.handle, state)
    finally:
        f.close()
    if prog.global_phase:
        state *= np.exp(1j * prog.global_phase)
    return state


# ---------------------------------------------------------------------------------------------
# Primitives

class SamplerV2(BaseSamplerV2):
    """Qiskit's V2 sampler on ``KxsimBackend``: one BitArray per classical register per pub.
    ``seed`` makes runs repeat (see ``KxsimBackend`` for which back ends do); ``method`` as there."""

    def __init__(self, *, default_shots: int = 1024, seed: int | None = None, method: str = "auto",
                 remote: str | None = None) -> None:
        self._default_shots = default_shots
        self._seed = seed
        self._method = method
        self._remote = remote
        self._backend = KxsimBackend()

    @property
    def default_shots(self) -> int:
        return self._default_shots

    def run(self, pubs, *, shots: int | None = None) -> PrimitiveJob:
        shots = self._default_shots if shots is None else shots
        coerced = [SamplerPub.coerce(pub, shots) for pub in pubs]
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs):
        return PrimitiveResult([self._run_pub(k, pub) for k, pub in enumerate(pubs)], metadata={"version": 2})

    def _run_pub(self, k, pub):
        circuit = pub.circuit
        if _needs_transpile(circuit):
            circuit = transpile(circuit, target=self._backend.target, optimization_level=1)
        bound = pub.parameter_values.bind_all(circuit)
        arrays = {reg.name: np.zeros(pub.shape + (pub.shots, reg.size), dtype=bool) for reg in circuit.cregs}
        for j, index in enumerate(np.ndindex(*pub.shape)):
            seed = None if self._seed is None else int(self._seed) + 7919 * k + j
            bits, _, _ = _execute(bound[index], self._method, pub.shots, seed, self._remote)
            for reg in circuit.cregs:
                positions = [circuit.find_bit(b).index for b in reg]
                arrays[reg.name][index] = bits[:, positions].astype(bool)
        data = {name: BitArray.from_bool_array(a, order="little") for name, a in arrays.items()}
        return SamplerPubResult(DataBin(**data, shape=pub.shape), metadata={"shots": pub.shots})


def _pauli_masks(label):
    """X and Z masks of a Pauli label (rightmost character = qubit 0)."""
    x = z = 0
    for q, ch in enumerate(reversed(label)):
        if ch in "XY":
            x |= 1 << q
        if ch in "ZY":
            z |= 1 << q
    return x, z


class EstimatorV2(BaseEstimatorV2):
    """Qiskit's V2 estimator: exact expectation values of Pauli observables on the state-vector
    back end (StreamQPU), from the engine's Pauli-product probability (<P> = 2 p(+1) - 1), so
    the state is never copied out. A pub's precision (or ``default_precision``) above 0 adds
    normal noise of that standard deviation, seeded by ``seed``; precision 0 is exact."""

    def __init__(self, *, default_precision: float = 0.0, seed: int | None = None) -> None:
        self._default_precision = default_precision
        self._seed = seed

    @property
    def default_precision(self) -> float:
        return self._default_precision

    def run(self, pubs, *, precision: float | None = None) -> PrimitiveJob:
        precision = self._default_precision if precision is None else precision
        coerced = [EstimatorPub.coerce(pub, precision) for pub in pubs]
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs):
        rng = np.random.default_rng(self._seed)
        return PrimitiveResult([self._run_pub(pub, rng) for pub in pubs], metadata={"version": 2})

    def _run_pub(self, pub, rng):
        circuit = pub.circuit
        if _needs_transpile(circuit):
            circuit = transpile(circuit, target=native_target(), optimization_level=1)
        if circuit.num_qubits > 32:
            raise KxsimError("the estimator takes circuits of at most 32 qubits")
        bound = pub.parameter_values.bind_all(circuit)
        bc_circuits, bc_obs = np.broadcast_arrays(bound, pub.observables)
        evs = np.zeros(bc_circuits.shape, dtype=np.float64)
        for index in np.ndindex(*bc_circuits.shape):
            evs[index] = _expectation(bc_circuits[index], bc_obs[index])
        precision = pub.precision or 0.0
        if precision > 0:
            evs = evs + rng.normal(0.0, precision, size=evs.shape)
        stds = np.full(evs.shape, float(precision))
        return PubResult(DataBin(evs=evs, stds=stds, shape=evs.shape),
                         metadata={"target_precision": precision, "circuit_metadata": pub.circuit.metadata})


def _expectation(circuit, observable):
    prog = build_program(circuit, "statevector")
    if prog.measures or prog.has_control_flow or np.any(prog.records["opcode"] == R.OP_qc_alloc):
        raise KxsimError("the estimator takes circuits without measurements, resets or conditions")
    f = _Filter("statevector")
    try:
        f.put(np.concatenate([_one("reset", target_mask=max(prog.num_qubits, 1)), prog.records]))
        total = 0.0
        for label, coeff in observable.items():
            x, z = _pauli_masks(label)
            value = 1.0 if x == 0 and z == 0 else 2.0 * kx.pps(f.handle, x, z) - 1.0
            total += float(np.real(coeff)) * value
        return total
    finally:
        f.close()
