"""qiskit-aer noise models on the engine's noise records.

A ``qiskit_aer.noise.NoiseModel`` is read through its public form, ``NoiseModel.to_dict()`` (the
same form its JSON files hold): quantum errors attached to instruction names, on all qubits or on
given qubits (those override the all-qubit error for their qubits, as in aer), and readout errors.
Each quantum error - a mixture of circuits of Paulis, unitaries, Kraus maps and resets - becomes one
Kraus channel registered with the engine (``kxsim._engine``); the engine applies a channel that is
a Pauli channel as Pauli draws (so the stabilizer back end takes it) and any other as one
quantum-trajectory step. As in aer, an error on a measurement acts before it, an error on any other
instruction after it; a readout error rewrites the measured bit.

The conversion asks ``NoiseRecords.records`` for the records that follow (or precede) each
instruction; the errors are registered once per process and content.
"""
from __future__ import annotations

import numpy as np

from kxsim import records as R
from kxsim.qiskit.common import FIRST_FLAG, KxsimError

INSTALL = "a noise model needs qiskit-aer, which is not installed: pip install qiskit-aer"

_REGISTERED: dict = {}    # (kind, qubit count, bytes of the data) -> engine channel id


def _registered(kind, n, data):
    key = (kind, n, data.shape, data.tobytes())
    if key not in _REGISTERED:
        from kxsim import _engine
        register = _engine.register_kraus_channel if kind == "kraus" else _engine.register_readout_error
        try:
            _REGISTERED[key] = register(n, data)
        except RuntimeError as error:
            raise KxsimError(f"the noise model has an error the engine refuses: {error}") from None
    return _REGISTERED[key]


def _complex_array(value):
    """Matrices as aer writes them: complex arrays, or (in JSON) nested lists whose innermost
    entries are [real, imaginary] pairs."""
    a = np.asarray(value)
    if a.dtype == object or (a.dtype.kind in "iuf" and a.ndim >= 1 and a.shape[-1] == 2 and a.ndim >= 3):
        a = np.asarray(value, dtype=np.float64)
        return a[..., 0] + 1j * a[..., 1]
    return a.astype(np.complex128)


_RESET = [np.array([[1, 0], [0, 0]], dtype=complex), np.array([[0, 1], [0, 0]], dtype=complex)]


def _instruction_kraus(inst):
    """Kraus operators of one instruction of an error (over its own qubits), or None for the identity."""
    from qiskit.circuit.library import get_standard_gate_name_mapping
    from qiskit.quantum_info import Operator, Pauli

    name, params = inst["name"], inst.get("params") or []
    if name in ("id", "delay", "barrier"):
        return None
    if name == "kraus":
        return [_complex_array(m) for m in params]
    if name == "unitary":
        return [_complex_array(params[0])]
    if name == "pauli":
        return [Operator(Pauli(params[0])).data]
    if name == "reset":
        return _RESET
    gates = get_standard_gate_name_mapping()
    if name not in gates:
        raise KxsimError(f"the noise model has an error with the instruction {name!r}, which kxsim cannot read")
    gate = gates[name]
    try:
        gate = type(gate)(*[float(p) for p in params]) if params else gate
    except TypeError:
        raise KxsimError(f"the noise model has an error with the instruction {name!r} that kxsim cannot read") \
            from None
    return [Operator(gate).data]


def _error_kraus(entry, k):
    """Kraus operators of the mixture of an error dict on k qubits (bit j of an index = qubit j)."""
    from qiskit.quantum_info import Kraus, SuperOp

    total = None
    for circuit, p in zip(entry["instructions"], entry["probabilities"]):
        p = float(p)
        if p <= 0:
            continue
        op = SuperOp(np.eye(1 << (2 * k)))
        for inst in circuit:
            kraus = _instruction_kraus(inst)
            if kraus is not None:
                op = op.compose(SuperOp(Kraus(kraus)), qargs=list(inst["qubits"]))
        total = op * p if total is None else total + op * p
    if total is None:
        return None
    ops = np.array(Kraus(total).data)
    return ops


_CHANNELS: dict = {}      # content of an error entry and its qubit count -> (ops, is a Pauli channel) or None
_CHANNELS_KEPT = 1024


def _error_channel(entry, k):
    """(Kraus operators, is a Pauli channel) of an error entry on k qubits, or None for the identity;
    worked out once per process and content, since every run reads its noise model afresh."""
    key = (k, _content(entry.get("instructions")), _content(entry.get("probabilities")))
    if key not in _CHANNELS:
        ops = _error_kraus(entry, k)
        if len(_CHANNELS) >= _CHANNELS_KEPT:
            del _CHANNELS[next(iter(_CHANNELS))]
        _CHANNELS[key] = None if ops is None else _Channel((ops, _is_pauli_channel(ops)))
    return _CHANNELS[key]


class _Channel(tuple):
    """(Kraus operators, is a Pauli channel), with the records it has been written as, which the
    next run on the same qubits takes as they are."""

    KEPT = 4096   # records kept per channel

    def __init__(self, _):
        super().__init__()
        self.records = {}    # (qubits, condition, word based) -> read-only record array


def _content(value):
    """A hashable form of an error entry's part (dicts, lists, arrays, numbers, texts)."""
    if isinstance(value, dict):
        return tuple(sorted((str(k), _content(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(_content(v) for v in value)
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (int, float, complex, str, bool)) or value is None:
        return value
    return ("repr", type(value).__name__, repr(value))


def _is_pauli_channel(ops):
    """Whether the channel's process matrix in the Pauli basis is diagonal (a Pauli channel)."""
    from qiskit.quantum_info import Chi, Kraus

    chi = Chi(Kraus(list(ops))).data
    off = chi - np.diag(np.diag(chi))
    return bool(np.max(np.abs(off), initial=0.0) <= 1e-9 * max(1.0, np.max(np.abs(chi))))


def _swapped(ops):
    """The same operators with the two qubits exchanged."""
    perm = [0, 2, 1, 3]
    return np.ascontiguousarray(ops[:, perm][:, :, perm])


def to_dict(noise_model):
    """The public dict form of ``noise_model``: a NoiseModel, or the dict its to_dict() writes (as
    a JSON file holds it, which needs no qiskit-aer to read)."""
    if isinstance(noise_model, dict):
        return noise_model
    try:
        from qiskit_aer.noise import NoiseModel
    except ImportError:
        raise KxsimError(INSTALL) from None
    if not isinstance(noise_model, NoiseModel):
        raise KxsimError(f"noise_model must be a qiskit_aer.noise.NoiseModel, not {type(noise_model).__name__}")
    return noise_model.to_dict()


class NoiseRecords:
    """A noise model, read once for the conversion of circuits."""

    def __init__(self, noise_model):
        model = to_dict(noise_model)
        self.quantum = {}    # instruction name -> {None or qubits tuple: error dict}
        self.readout = {}    # None or qubit -> probability matrix
        for entry in model.get("errors", []):
            qubit_sets = entry.get("gate_qubits")
            keys = [None] if not qubit_sets else [tuple(int(q) for q in qs) for qs in qubit_sets]
            if entry.get("type") == "qerror":
                for name in entry.get("operations", []):
                    for key in keys:
                        self.quantum.setdefault(name, {})[key] = entry
            elif entry.get("type") == "roerror":
                matrix = np.asarray(entry["probabilities"], dtype=np.float64)
                if matrix.shape != (2, 2):
                    continue    # errors on several bits at once never meet a one-qubit measurement
                for key in keys:
                    self.readout[key if key is None else key[0]] = matrix
            else:
                raise KxsimError(f"the noise model has an error of type {entry.get('type')!r}, which kxsim "
                                 "cannot read")
        self._channels = {}  # (name, qubits) -> (ops, pauli) or None
        self._entries = {}   # (id of an error entry of self.quantum, qubit count) -> (ops, pauli) or None
        self._ids = {}       # (ops key, swapped) -> id

    def is_ideal(self):
        return not self.quantum and not self.readout

    def _channel(self, name, qubits):
        """(Kraus operators, is a Pauli channel) of the error on ``name`` at these qubits, or None."""
        key = (name, qubits)
        if key not in self._channels:
            errors = self.quantum.get(name)
            entry = None
            if errors:
                entry = errors.get(qubits, errors.get(None))
            found = None
            if entry is not None:
                if len(qubits) > 2:
                    raise KxsimError(f"the noise model has an error on '{name}', which acts on {len(qubits)} "
                                     "qubits; kxsim's noise channels act on one or two")
                width = 1 + max((q for circuit in entry["instructions"] for inst in circuit for q in inst["qubits"]),
                                default=0)
                if width > len(qubits):
                    raise KxsimError(f"the noise model's error on '{name}' acts on {width} qubits, more than the "
                                     f"instruction's {len(qubits)}")
                # an all-qubit error is one entry for every qubit: its operators are worked out once
                shared = (id(entry), len(qubits))
                if shared not in self._entries:
                    self._entries[shared] = _error_channel(entry, len(qubits))
                found = self._entries[shared]
            self._channels[key] = found
        return self._channels[key]

    def all_pauli(self, circuit):
        """Whether every error that ``circuit``'s instructions meet is a Pauli channel."""
        index = {q: i for i, q in enumerate(circuit.qubits)}
        for inst in _instructions(circuit):
            qubits = tuple(index[q] for q in inst.qubits)
            found = self._channel(inst.name, qubits)
            if found is not None and not found[1]:
                return False
        return True

    def records(self, prog, insts, names, flat, starts, nq, cindex, condition):
        """(keys, records) of the noise of these instructions: key g - 0.5 sorts before
        instruction g's records, g + 0.5 after them."""
        keys, out = [], []
        for g, name in enumerate(names):
            qubits = tuple(int(q) for q in flat[starts[g]:starts[g] + nq[g]])
            if not qubits:
                continue
            found = self._channel(name, qubits)
            if found is not None:
                written = (qubits, condition, prog.word_based)
                recs = found.records.get(written)
                if recs is None:
                    recs = self._noise_records(prog, found[0], qubits, condition)
                    recs.flags.writeable = False
                    if len(found.records) >= found.KEPT:
                        found.records.clear()
                    found.records[written] = recs
                keys += [g - 0.5 if name == "measure" else g + 0.5] * len(recs)
                out.append(recs)
            if name == "measure":
                matrix = self.readout.get(qubits[0], self.readout.get(None))
                if matrix is not None:
                    r = np.zeros(1, dtype=R.RECORD_DTYPE)
                    r["opcode"] = R.OP_qc_readout_error
                    r["condition_mask"] = _registered("readout", 1, np.ascontiguousarray(matrix))
                    r["result_flag"] = FIRST_FLAG + cindex[insts[g].clbits[0]]
                    r["classical_condition"] = condition
                    keys.append(g + 0.5)
                    out.append(r)
        if not out:
            return []
        return [(np.array(keys, dtype=np.float64), R.join(out))]

    def _noise_records(self, prog, ops, qubits, condition):
        if len(qubits) == 2 and qubits[0] > qubits[1]:
            ops = _swapped(ops)     # channel qubit 0 is the lower register qubit
        channel = _registered("kraus", len(qubits), np.ascontiguousarray(ops, dtype=np.complex128))
        low = sorted(qubits)
        recs = np.zeros(1, dtype=R.RECORD_DTYPE)
        recs["opcode"] = R.OP_qc_noise
        recs["condition_mask"] = channel
        recs["classical_condition"] = condition
        if not prog.word_based:
            recs["target_mask"] = sum(1 << q for q in low)
            return recs
        words = {}
        for q in low:
            words[q >> 6] = words.get(q >> 6, 0) | (1 << (q & 63))
        pairs = sorted(words.items())
        recs["target_mask"], recs["target_offset"] = pairs[0][1], 64 * pairs[0][0]
        if len(pairs) == 1:
            return recs
        ext = np.zeros(1, dtype=R.RECORD_DTYPE)    # the second qubit's word, for the next record
        ext["opcode"] = R.OP_qc_extend
        ext["classical_condition"] = condition
        ext["target_mask"], ext["target_offset"] = pairs[1][1], 64 * pairs[1][0]
        return R.join([ext, recs])


def _instructions(circuit):
    for inst in circuit.data:
        yield inst
        for block in getattr(inst.operation, "blocks", ()):
            yield from _instructions_in(block, circuit, inst)


def _instructions_in(block, outer, inst):
    """The instructions of a control-flow body, with their qubits as the outer circuit's."""
    mapping = dict(zip(block.qubits, inst.qubits))
    for inner in block.data:
        yield inner.replace(qubits=tuple(mapping[q] for q in inner.qubits))
        for sub in getattr(inner.operation, "blocks", ()):
            yield from _instructions_in(sub, outer, inner.replace(qubits=tuple(mapping[q] for q in inner.qubits)))


def noisy_method(circuit, method, noise):
    """The back end for a noisy run: "auto" picks the stabilizer for Clifford circuits (basis-state
    circuits included) whose every error is a Pauli channel, and otherwise the state vector (the
    sparse list above its width, or for a basis-state circuit);
    the bit back end, which draws nothing, takes no noise."""
    from kxsim.qiskit.method_choice import STATEVECTOR_LIMIT, choose_method

    if method == "auto":
        method = choose_method(circuit)[0]
        pauli = noise.all_pauli(circuit)
        if method == "bits":   # a basis state: Pauli noise goes into the frames, other noise keeps it sparse
            method = "sparse" if circuit.num_qubits <= 63 and not pauli else "stabilizer"
        if method == "stabilizer" and not pauli:
            method = "statevector" if circuit.num_qubits <= STATEVECTOR_LIMIT else "sparse"
        return method
    if method == "bits":
        raise KxsimError("the bits method takes no noise model (it runs one shot for all); choose another method")
    if method == "stabilizer" and not noise.all_pauli(circuit):
        raise KxsimError("the stabilizer method takes Pauli noise only, and this noise model has errors that are "
                         "not Pauli channels; choose 'statevector' or 'sparse'")
    return method

