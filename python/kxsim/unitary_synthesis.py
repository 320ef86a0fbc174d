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

from qiskit import QuantumCircuit
from qiskit.circuit import CircuitInstruction
from qiskit.circuit.library import CXGate, PhaseGate, RYGate
from qiskit.synthesis import TwoQubitWeylDecomposition, qs_decomposition

# Angles (radians) below this are treated as zero when a one-qubit product is written out; the
# dropped rotation changes no amplitude by more than about this much.
_TINY = 1e-13
_CX = CXGate()
_HALF_PI = math.pi / 2
_IDENTITY = (1.0 + 0j, 0j, 0j, 1.0 + 0j)


def _mul(a, b):
    """Product a @ b of two 2x2 matrices stored row-major as 4-tuples."""
    return (a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
            a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3])


def _rz(theta):
    e = cmath.exp(-0.5j * theta)
    return (e, 0j, 0j, e.conjugate())


def _tuple(m):
    return (complex(m[0][0]), complex(m[0][1]), complex(m[1][0]), complex(m[1][1]))


class _Expander:
    """Walks a circuit's instructions once, writing the expanded circuit."""

    def __init__(self, circuit: QuantumCircuit):
        self.out = circuit.copy_empty_like()
        self.phase = 0.0
        self.pending: dict = {}   # qubit -> product of the one-qubit factors not yet written out

    def run(self, circuit: QuantumCircuit) -> QuantumCircuit:
        for inst in circuit.data:
            self.add(inst)
        for q in list(self.pending):
            self.flush(q)
        self.out.global_phase = self.out.global_phase + self.phase
        return self.out

    def add(self, inst):
        op = inst.operation
        qubits = inst.qubits
        if op.name == "unitary" or (op.name in _FOREIGN_ONE_QUBIT and len(qubits) == 1):
            if len(qubits) == 1:
                self.absorb(qubits[0], _tuple(op.to_matrix()))
            elif len(qubits) == 2:
                self.two_qubit(op.to_matrix(), qubits[0], qubits[1])
            else:
                parts = qs_decomposition(op.to_matrix())
                self.phase += float(parts.global_phase)
                for sub in parts.data:
                    self.add(sub.replace(qubits=[qubits[parts.find_bit(q).index] for q in sub.qubits]))
            return
        if op.name == "if_else":
            for q in qubits:
                self.flush(q)
            bodies = [None if b is None else expand_unitaries(b) for b in op.params]
            self.out._append(inst.replace(operation=op.replace_blocks(bodies)))
            return
        for q in qubits:
            self.flush(q)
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
        self.out._append(CircuitInstruction(RYGate(theta), (q,)))
        self.write_phase(q, phi)

    def write_phase(self, q, angle):
        angle = math.remainder(angle, 2.0 * math.pi)
        if abs(angle) > _TINY:
            self.out._append(CircuitInstruction(PhaseGate(angle), (q,)))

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
        self.absorb(q1, _rz(-_HALF_PI))
        self.flush(q0)
        self.flush(q1)
        t1, t2, t3 = _HALF_PI - 2.0 * d.c, 2.0 * d.a - _HALF_PI, _HALF_PI - 2.0 * d.b
        self.out._append(CircuitInstruction(_CX, (q1, q0)))
        # Rz(t1) = e^(-i t1/2) P(t1)
        self.phase -= 0.5 * t1
        self.write_phase(q0, t1)
        self.out._append(CircuitInstruction(RYGate(t2), (q1,)))
        self.out._append(CircuitInstruction(_CX, (q0, q1)))
        self.out._append(CircuitInstruction(RYGate(t3), (q1,)))
        self.out._append(CircuitInstruction(_CX, (q1, q0)))
        self.absorb(q0, _mul(_tuple(d.K1r), _rz(_HALF_PI)))
        self.absorb(q1, _tuple(d.K1l))


# One-qubit gates that Qiskit's decompositions produce and that are no record gate of their own:
# they join the qubit's pending product.
_FOREIGN_ONE_QUBIT = {"u", "u2", "u3", "r"}


def has_unitaries(circuit: QuantumCircuit) -> bool:
    for inst in circuit.data:
        if inst.operation.name == "unitary":
            return True
        if inst.operation.name == "if_else" and any(
                b is not None and has_unitaries(b) for b in inst.operation.params):
            return True
    return False


def expand_unitaries(circuit: QuantumCircuit) -> QuantumCircuit:
    """``circuit`` with every ``unitary`` instruction written as record gates (see the module's
    docstring); the circuit itself when it has none."""
    if not has_unitaries(circuit):
        return circuit
    return _Expander(circuit).run(circuit)
