"""Choosing a back end for a circuit, and whether it needs the transpiler first."""
from __future__ import annotations

import math

from qiskit import QuantumCircuit
from qiskit.circuit import ControlledGate

from kxsim.qiskit.tables import (_BASE, _BIT_FLIPS, _CLIFFORD_FIXED, _CLIFFORD_ROTATIONS, _CONTROL_FLOW, _DIAGONAL,
                                 _STRUCTURE, _native_name)

_BLOCKS = {"if_else", "for_loop", "while_loop", "switch_case"}   # instructions with circuits inside
_BRANCHING = {"h", "sx", "sxdg", "rx", "ry", "ch", "csx", "c3sx", "crx", "cry", "rxx", "ryy", "rzx", "reset"}
SPARSE_HEADROOM = 8       # sparse when at most 2^-8 of the basis states can carry amplitude
STATEVECTOR_LIMIT = 30    # above this a full state vector needs 16 GiB or more


# A while loop's body counts this many times: how often it runs is known only when it has run
_WHILE_WEIGHT = 1 << 10


def _op_names(circuit, out, times=1):
    """Counts of every operation name, control-flow bodies included (a for loop's body as often as
    it runs); controlled gates outside the standard names are counted under a name that says what
    they are to the back ends."""
    names = circuit.count_ops()
    for name, count in names.items():
        out[name] = out.get(name, 0) + count * times
    if all(_native_name(name) and name not in _BLOCKS for name in names):
        return out
    for inst in circuit.data:
        name = inst.name
        if name in _BLOCKS:
            op = inst.operation
            repeat = len(op.params[0]) if name == "for_loop" else _WHILE_WEIGHT if name == "while_loop" else 1
            for body in op.blocks:
                _op_names(body, out, times * repeat)
        elif not _native_name(name):
            op = inst.operation
            if isinstance(op, ControlledGate):
                out[name] -= times
                label = ("open:" if op.ctrl_state != (1 << op.num_ctrl_qubits) - 1 else "closed:") + op.base_gate.name
                out[label] = out.get(label, 0) + times
    return out


def _clifford_angles_ok(circuit):
    names = circuit.count_ops()
    if not any(name in _CLIFFORD_ROTATIONS or name in _BLOCKS for name in names):
        return True
    for inst in circuit.data:
        if inst.name in _CLIFFORD_ROTATIONS:
            try:
                steps = float(inst.operation.params[0]) / (math.pi / 2)
            except TypeError:
                return False
            if abs(steps - round(steps)) > 1e-9:
                return False
        elif inst.name in _BLOCKS:
            if not all(_clifford_angles_ok(b) for b in inst.operation.blocks):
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


def _needs_transpile(circuit):
    for name in _op_names(circuit, {}):
        if name in _CONTROL_FLOW:
            continue       # the conversion names it in its refusal
        if not (_native_name(name) or name.startswith(("open:", "closed:")) and name.split(":")[1] in _BASE):
            return True
    return False
