"""Unitary gates of a Qiskit circuit as record gates (CX, Y rotations and phases).

Records carry no general matrix, so a ``unitary`` instruction has to become native gates. Doing
it here rather than in Qiskit's transpiler gives fewer and cheaper records:

- a two-qubit unitary is split by its Weyl (KAK) decomposition into one-qubit factors around
  exp(i(a XX + b YY + c ZZ)), and that core becomes three CX with three rotations between them;
- one-qubit factors are not written out at once: each qubit keeps the product of the factors
  that reach it, and only the next gate of another kind on that qubit (or the end of the circuit)
  writes the product out, as phase, Y rotation, phase. Between two unitaries on a qubit there is
  then one such run of at most three records instead of two.

A general two-qubit unitary costs 3 CX, 3 rotations and at most 6 one-qubit records, against 16 to
18 records from the transpiler's choice among the target's gates. Wider unitaries go through
Qiskit's quantum Shannon decomposition first. The global phase is kept, so final states stay
exact (to rounding) and not only up to a phase.
"""
from __future__ import annotations

import cmath
import math

import numpy as np
from qiskit import QuantumCircuit
from qiskit.circuit import CircuitInstruction, Instruction
from qiskit.synthesis import TwoQubitWeylDecomposition, qs_decomposition

from kxsim import records as R

# Angles (radians) below this are treated as zero when a one-qubit product is written out; the
# dropped rotation changes no amplitude by more than about this much.
_TINY = 1e-13
_HALF_PI = math.pi / 2
_DEGREES = 180.0 / math.pi
_X, _RY, _PHASE = R.opcode_of("x"), R.opcode_of("ry"), R.opcode_of("phase")
_IDENTITY = (1.0 + 0j, 0j, 0j, 1.0 + 0j)


def _mul(a, b):
    """Product a @ b of two 2x2 matrices stored row-major as 4-tuples."""
    return (a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
            a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3])


def _rz(theta):
    e = cmath.exp(-0.5j * theta)
    return (e, 0j, 0j, e.conjugate())


_RZ_HALF_PI, _RZ_MINUS_HALF_PI = _rz(_HALF_PI), _rz(-_HALF_PI)


def _stored_matrix(inst):
    """A unitary instruction's matrix, read off the instruction where it keeps one: building its
    gate object to ask costs several times more."""
    matrix = getattr(inst, "matrix", None)
    return matrix if matrix is not None else inst.operation.to_matrix()


def _tuple(m):
    # one conversion of the whole array: indexing it element by element costs four times as much
    return tuple(np.asarray(m, dtype=complex).ravel().tolist())


class RecordGates(Instruction):
    """A run of gates already laid out as state-vector records (built here in one go instead of
    one Qiskit gate object per record). Targets and controls are positions in the instruction's
    own qubits (control -1: none), so the run maps onto the register like any instruction."""

    def __init__(self, opcode, target, control, angle):
        super().__init__("kxsim_records", int(max(target.max(), control.max())) + 1, 0, [])
        self.opcode, self.target, self.control, self.angle = opcode, target, control, angle

    def records(self, qubits):
        """The records, with ``qubits`` the register positions of the instruction's qubits."""
        qubits = np.asarray(qubits, dtype=np.int64)
        if len(qubits) and qubits.max() >= 64:
            raise ValueError("the state-vector records address qubits 0 to 63 only")
        bit = np.left_shift(np.uint64(1), qubits.astype(np.uint64))
        recs = np.zeros(len(self.opcode), dtype=R.RECORD_DTYPE)
        recs["opcode"] = self.opcode
        recs["target_mask"] = bit[self.target]
        recs["condition_mask"] = np.where(self.control >= 0, bit[self.control], np.uint64(0))
        recs["angle"] = self.angle
        return recs


class _Expander:
    """Walks a circuit's instructions once, writing the expanded circuit: instructions other than
    unitaries stay, and the records written for unitaries go in as RecordGates between them."""

    def __init__(self, circuit: QuantumCircuit):
        self.out = circuit.copy_empty_like()
        self.phase = 0.0
        self.pending: dict = {}   # qubit -> product of the one-qubit factors not yet written out
        self.gates: list = []     # (opcode, target mask, condition mask, angle) of the open run
        self.touched: dict = {}   # the qubits of the open run -> their position in its qubits

    def run(self, circuit: QuantumCircuit) -> QuantumCircuit:
        for inst in circuit.data:
            self.add(inst)
        for q in list(self.pending):
            self.flush(q)
        self.close_run()
        self.out.global_phase = self.out.global_phase + self.phase
        return self.out

    def emit(self, opcode, target, control=None, angle=0.0):
        """One record gate on Qiskit qubits (a control only for X)."""
        t = self.touched.setdefault(target, len(self.touched))
        c = -1 if control is None else self.touched.setdefault(control, len(self.touched))
        self.gates.append((opcode, t, c, angle))

    def close_run(self):
        if not self.gates:
            return
        opcode, target, control, angle = zip(*self.gates)
        gates = RecordGates(np.array(opcode, dtype=np.uint64), np.array(target, dtype=np.int64),
                            np.array(control, dtype=np.int64), np.array(angle, dtype=np.float64))
        self.out._append(CircuitInstruction(gates, list(self.touched)))
        self.gates, self.touched = [], {}

    def add(self, inst):
        name = inst.name
        qubits = inst.qubits
        if name == "unitary" or (name in _FOREIGN_ONE_QUBIT and len(qubits) == 1):
            matrix = _stored_matrix(inst) if name == "unitary" else inst.operation.to_matrix()
            if len(qubits) == 1:
                self.absorb(qubits[0], _tuple(matrix))
            elif len(qubits) == 2:
                self.two_qubit(matrix, qubits[0], qubits[1])
            else:
                parts = qs_decomposition(matrix)
                self.phase += float(parts.global_phase)
                for sub in parts.data:
                    self.add(sub.replace(qubits=[qubits[parts.find_bit(q).index] for q in sub.qubits]))
            return
        for q in qubits:
            self.flush(q)
        self.close_run()
        op = inst.operation
        if op.name == "if_else":
            bodies = [None if b is None else expand_unitaries(b) for b in op.params]
            inst = inst.replace(operation=op.replace_blocks(bodies))
        elif op.name in _BLOCKS:
            inst = inst.replace(operation=op.replace_blocks([expand_unitaries(b) for b in op.blocks]))
        self.out._append(inst)

    def absorb(self, q, m):
        self.pending[q] = _mul(m, self.pending.get(q, _IDENTITY))

    def flush(self, q):
        m = self.pending.pop(q, None)
        if m is None:
            return
        # m = e^(i g) Rz(phi) Ry(theta) Rz(lam), and Rz(x) = e^(-i x/2) P(x)
        g = 0.5 * cmath.phase(m[0] * m[3] - m[1] * m[2])
        u = cmath.exp(-1j * g)
        v00, v10, v11 = m[0] * u, m[2] * u, m[3] * u
        theta = 2.0 * math.atan2(abs(v10), abs(v00))
        total = 2.0 * cmath.phase(v11)             # phi + lam
        diff = 2.0 * cmath.phase(v10) if abs(v10) > _TINY else 0.0  # phi - lam
        if abs(v00) <= _TINY:
            total = 0.0
            diff = 2.0 * cmath.phase(v10)
        phi, lam = 0.5 * (total + diff), 0.5 * (total - diff)
        self.phase += g - 0.5 * (phi + lam)
        if abs(theta) <= _TINY:
            self.write_phase(q, phi + lam)
            return
        self.write_phase(q, lam)
        self.emit(_RY, q, angle=theta * _DEGREES)
        self.write_phase(q, phi)

    def write_phase(self, q, angle):
        angle = math.remainder(angle, 2.0 * math.pi)
        if abs(angle) > _TINY:
            self.emit(_PHASE, q, angle=angle * _DEGREES)

    def two_qubit(self, matrix, q0, q1):
        """The unitary on (q0, q1), q0 being the low bit of Qiskit's matrix index."""
        d = TwoQubitWeylDecomposition(matrix)
        self.phase += d.global_phase
        self.absorb(q0, _tuple(d.K2r))
        self.absorb(q1, _tuple(d.K2l))
        if max(abs(d.a), abs(d.b), abs(d.c)) <= _TINY:
            # a product of one-qubit gates
            self.absorb(q0, _tuple(d.K1r))
            self.absorb(q1, _tuple(d.K1l))
            return
        # exp(i(a XX + b YY + c ZZ)) = e^(i pi/4) (I x Rz(pi/2)) CX10 (Ry(t3) x I) CX01
        #                                (Ry(t2) x Rz(t1)) CX10 (Rz(-pi/2) x I), read right to left,
        # with CX10 controlled by q1 and CX01 by q0
        self.phase += math.pi / 4
        self.absorb(q1, _RZ_MINUS_HALF_PI)
        self.flush(q0)
        self.flush(q1)
        t1, t2, t3 = _HALF_PI - 2.0 * d.c, 2.0 * d.a - _HALF_PI, _HALF_PI - 2.0 * d.b
        self.emit(_X, q0, control=q1)
        # Rz(t1) = e^(-i t1/2) P(t1)
        self.phase -= 0.5 * t1
        self.write_phase(q0, t1)
        self.emit(_RY, q1, angle=t2 * _DEGREES)
        self.emit(_X, q1, control=q0)
        self.emit(_RY, q1, angle=t3 * _DEGREES)
        self.emit(_X, q0, control=q1)
        self.absorb(q0, _mul(_tuple(d.K1r), _RZ_HALF_PI))
        self.absorb(q1, _tuple(d.K1l))


# One-qubit gates that Qiskit's decompositions produce and that are no record gate of their own:
# they join the qubit's pending product.
_FOREIGN_ONE_QUBIT = {"u", "u2", "u3", "r"}


_BLOCKS = {"if_else", "for_loop", "while_loop", "switch_case"}   # instructions with circuits inside


def has_unitaries(circuit: QuantumCircuit) -> bool:
    # The names alone first: taking an instruction's operation builds a gate object.
    names = circuit.count_ops()
    if "unitary" in names:
        return True
    if not _BLOCKS.intersection(names):
        return False
    return any(inst.name in _BLOCKS and any(has_unitaries(b) for b in inst.operation.blocks) for inst in circuit.data)


def expand_unitaries(circuit: QuantumCircuit) -> QuantumCircuit:
    """``circuit`` with every ``unitary`` instruction written as record gates (see the module's
    docstring); the circuit itself when it has none."""
    if not has_unitaries(circuit):
        return circuit
    return _Expander(circuit).run(circuit)
