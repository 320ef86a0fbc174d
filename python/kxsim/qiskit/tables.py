"""Gate tables: which Qiskit names are native records on each back end, and the Target that the
transpiler brings other gates to."""
from __future__ import annotations

import numpy as np
from qiskit.circuit import (Barrier, BreakLoopOp, ContinueLoopOp, Delay, ForLoopOp, IfElseOp, Measure, Parameter,
                            Reset, SwitchCaseOp, WhileLoopOp)
from qiskit.circuit.library import (CCXGate, CCZGate, CHGate, CPhaseGate, CRXGate, CRYGate, CRZGate, CSdgGate,
                                    CSGate, CSwapGate, CSXGate, CXGate, CYGate, CZGate, HGate, MCPhaseGate, MCXGate,
                                    PhaseGate, RXGate, RXXGate, RYGate, RYYGate, RZGate, RZXGate, RZZGate, SdgGate,
                                    SGate, SwapGate, SXdgGate, SXGate, TdgGate, TGate, UnitaryGate, XGate, YGate,
                                    ZGate)
from qiskit.transpiler import Target

from kxsim import records as R
from kxsim.qiskit.common import DEGREES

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
# if_else and for_loop become records (a loop unrolled); while_loop and switch_case are decided
# per shot between batches (kxsim.qiskit.dynamic)
_LOOPS_AND_SWITCHES = {"for_loop", "while_loop", "switch_case", "break_loop", "continue_loop"}
_STRUCTURE = {"measure", "reset", "barrier", "delay", "id", "global_phase", "if_else"} | _LOOPS_AND_SWITCHES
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


# Control flow that no route runs
_CONTROL_FLOW = {"box"}
_CONTROL_FLOW_OPS = ((IfElseOp, "if_else"), (ForLoopOp, "for_loop"), (WhileLoopOp, "while_loop"),
                     (SwitchCaseOp, "switch_case"), (BreakLoopOp, "break_loop"), (ContinueLoopOp, "continue_loop"))


def native_target() -> Target:
    """A Target of the gates that the records carry natively (each is one record), and
    ``unitary``, which the conversion writes as record gates itself (kxsim.unitary_synthesis:
    fewer records than the transpiler's choice); the transpiler brings every other gate to these.
    It declares the control flow the route runs (if_else, for_loop, while_loop, switch_case, break
    and continue), so that ``transpile(qc, backend)`` keeps a dynamic circuit's blocks."""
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
    for op, name in _CONTROL_FLOW_OPS:
        target.add_instruction(op, name=name)
    return target
