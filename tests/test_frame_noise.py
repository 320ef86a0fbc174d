"""Pauli noise and readout errors in the Pauli-frame sampler: seeded noisy runs through the frames
against an exact density-matrix reference and against stim's compiled sampler by chi-square, the
frames against the per-shot stabilizer path, the refusal of a Kraus channel that is no Pauli
channel, and seeded repeats."""
import numpy as np
import pytest

pytest.importorskip("qiskit")
pytest.importorskip("qiskit_aer")

from qiskit import QuantumCircuit
from qiskit.quantum_info import DensityMatrix, Kraus, Operator
from qiskit_aer.noise import NoiseModel, ReadoutError, depolarizing_error, kraus_error, pauli_error

from helpers import assert_counts_follow, chi2_bound
from noise_helpers import repetition_code_and_stim_text
from kxsim import _engine
from kxsim import records as R
from kxsim.qiskit import KxsimBackend
from kxsim.qiskit.execution import _repeated_shots, build_program
from kxsim.qiskit.noise import NoiseRecords

SHOTS = 6000
I2, X, Y, Z = (np.array(m, dtype=complex) for m in ([[1, 0], [0, 1]], [[0, 1], [1, 0]], [[0, -1j], [1j, 0]],
                                                   [[1, 0], [0, -1]]))


class Noise:
    """A noise model kept as a table too, so that the reference applies the same errors: quantum
    errors by instruction name (all qubits) or by (name, qubits), readout errors by qubit (None:
    all)."""

    def __init__(self, errors=(), readout=None):
        self.errors = dict(errors)
        self.readout = dict(readout or {})

    def model(self):
        nm = NoiseModel()
        for key, error in self.errors.items():
            if isinstance(key, tuple):
                nm.add_quantum_error(error, [key[0]], list(key[1]))
            else:
                nm.add_all_qubit_quantum_error(error, [key])
        for q, matrix in self.readout.items():
            if q is None:
                nm.add_all_qubit_readout_error(ReadoutError(matrix))
            else:
                nm.add_readout_error(ReadoutError(matrix), [q])
        return nm

    def error(self, name, qubits):
        return self.errors.get((name, tuple(qubits)), self.errors.get(name))


def exact_counts(circuit, noise):
    """Probabilities of the classical register (clbit j at bit j): one unnormalised density matrix
    per classical value, measurements split them, readout errors move weight between them. Errors
    act after their instruction, before it for a measurement (as aer applies them)."""
    n = circuit.num_qubits
    zero = np.zeros((1 << n, 1 << n), dtype=complex)
    zero[0, 0] = 1
    branches = {0: DensityMatrix(zero)}

    def qindex(q):
        return circuit.find_bit(q).index

    def channel(rho, name, qubits):
        error = noise.error(name, qubits)
        return rho if error is None else rho.evolve(Kraus(error), qargs=qubits)

    def step(key, rho, inst):
        name, qubits = inst.operation.name, [qindex(q) for q in inst.qubits]
        if name == "if_else":
            (clbit, value), body = inst.operation.condition, inst.operation.blocks[0]
            if (key >> circuit.find_bit(clbit).index) & 1 != int(value):
                return [(key, rho)]
            out = [(key, rho)]
            for inner in body.data:
                inner = inner.replace(qubits=[inst.qubits[body.find_bit(q).index] for q in inner.qubits])
                out = [b for k, r in out for b in step(k, r, inner)]
            return out
        if name == "measure":
            (q,), c = qubits, circuit.find_bit(inst.clbits[0]).index
            rho = channel(rho, name, qubits)
            out = []
            for outcome in (0, 1):
                projector = np.diag([1.0 - outcome, float(outcome)])
                part = rho.evolve(Operator(projector), qargs=[q])
                stored = (key & ~(1 << c)) | (outcome << c)
                matrix = noise.readout.get(q, noise.readout.get(None))
                if matrix is None:
                    out.append((stored, part))
                    continue
                for s in (0, 1):
                    if matrix[outcome][s] > 0:
                        out.append(((stored & ~(1 << c)) | (s << c), part * matrix[outcome][s]))
            return out
        if name == "reset":
            rho = rho.evolve(Kraus([np.array([[1, 0], [0, 0]]), np.array([[0, 1], [0, 0]])]), qargs=qubits)
        elif name != "barrier":
            rho = rho.evolve(Operator(inst.operation), qargs=qubits)
        return [(key, channel(rho, name, qubits))]

    for inst in circuit.data:
        merged = {}
        for key, rho in branches.items():
            for k, r in step(key, rho, inst):
                merged[k] = merged[k] + r if k in merged else r
        branches = merged
    return {k: float(np.real(np.trace(r.data))) for k, r in branches.items()}


def int_counts(counts):
    return {int(k.replace(" ", ""), 2): v for k, v in counts.items()}


def one_qubit_paulis():
    qc = QuantumCircuit(3, 3)
    qc.h([0, 1])
    qc.s(1)
    qc.x(2)
    qc.h(1)
    qc.cx(0, 2)
    qc.measure([0, 1, 2], [0, 1, 2])
    return qc, Noise({"h": depolarizing_error(0.12, 1),
                      "s": pauli_error([("X", 0.1), ("Y", 0.05), ("Z", 0.2), ("I", 0.65)]),
                      ("x", (2,)): pauli_error([("Y", 0.3), ("I", 0.7)])})


def two_qubit_paulis():
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.cx(0, 1)
    qc.cx(2, 0)      # control above target: the channel's qubits in the other order
    qc.cz(1, 2)
    qc.measure([0, 1, 2], [0, 1, 2])
    return qc, Noise({"cx": pauli_error([("XZ", 0.12), ("YI", 0.08), ("ZY", 0.05), ("II", 0.75)]),
                      "cz": depolarizing_error(0.2, 2)})


def readout_errors():
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.cx(0, 1)
    qc.x(2)
    qc.measure([0, 1, 2], [0, 1, 2])
    return qc, Noise({"measure": pauli_error([("X", 0.05), ("I", 0.95)])},
                     {None: [[0.9, 0.1], [0.25, 0.75]], 1: [[0.7, 0.3], [0.0, 1.0]]})


def kraus_as_paulis():
    # X and Y at 0.1 each, written through the Kraus operators (X + Y)/2 and (X - Y)/2, whose
    # process matrix is diagonal only as a sum.
    p = 0.2
    ops = [np.sqrt(1 - p) * I2, np.sqrt(p / 2) * (X + Y) / np.sqrt(2), np.sqrt(p / 2) * (X - Y) / np.sqrt(2)]
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.h(1)
    qc.measure([0, 1], [0, 1])
    return qc, Noise({"h": kraus_error(ops)})


def mid_circuit():
    # Noise before a mid-circuit measurement and after a reset, and on a gate conditioned on it.
    qc = QuantumCircuit(3, 4)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure(1, 0)
    qc.reset(1)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(2)
    qc.h(1)
    qc.measure([0, 1, 2], [1, 2, 3])
    return qc, Noise({"measure": pauli_error([("X", 0.1), ("I", 0.9)]),
                      "reset": pauli_error([("X", 0.2), ("I", 0.8)]),
                      "x": pauli_error([("Z", 0.1), ("Y", 0.15), ("I", 0.75)]),
                      "cx": depolarizing_error(0.1, 2)},
                     {0: [[0.85, 0.15], [0.1, 0.9]]})


CASES = [one_qubit_paulis, two_qubit_paulis, readout_errors, kraus_as_paulis, mid_circuit]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("method", ["stabilizer", "auto"])
def test_noisy_frames_follow_the_exact_distribution(case, method):
    qc, noise = case()
    result = KxsimBackend(noise_model=noise.model()).run(qc, shots=SHOTS, seed_simulator=7, method=method).result()
    meta = result.results[0].metadata
    assert (meta["method"], meta["shot_path"]) == ("stabilizer", "frames")
    expected = exact_counts(qc, noise)
    assert abs(sum(expected.values()) - 1) < 1e-9
    assert_counts_follow(int_counts(result.get_counts()), expected)


def two_sample_statistic(a, b):
    """Pearson's statistic of two equal-sized samples (dicts of counts) over the outcomes seen
    often enough, and its degrees of freedom."""
    keys = [k for k in set(a) | set(b) if a.get(k, 0) + b.get(k, 0) >= 20]
    stat = sum((a.get(k, 0) - b.get(k, 0)) ** 2 / (a.get(k, 0) + b.get(k, 0)) for k in keys)
    return stat, len(keys) - 1


def histogram(values):
    out = {}
    for v in values:
        out[v] = out.get(v, 0) + 1
    return out


def test_frames_and_the_per_shot_stabilizer_agree():
    qc, noise = mid_circuit()
    records = NoiseRecords(noise.model())
    shots = 4000
    frames = KxsimBackend(noise_model=noise.model()).run(qc, shots=shots, seed_simulator=3,
                                                          method="stabilizer").result()
    assert frames.results[0].metadata["shot_path"] == "frames"
    bits = _repeated_shots(build_program(qc, "stabilizer", records), shots, None, 5)
    per_shot = histogram((bits.astype(np.int64) @ (1 << np.arange(bits.shape[1]))).tolist())
    stat, dof = two_sample_statistic(int_counts(frames.get_counts()), per_shot)
    assert dof >= 8 and stat < chi2_bound(dof), stat


def repetition_code(d, rounds, p2, p_flip, p_reset):
    """A noisy repetition code as a Qiskit circuit with its noise model, and as stim's circuit text:
    depolarizing after every CX, a Pauli channel after each ancilla reset, X flips before the
    ancillas' measurements and readout errors of the same size on the data qubits."""
    qc, text = repetition_code_and_stim_text(d, rounds, p2, p_flip, p_reset)
    n, (px, py, pz) = qc.num_qubits, p_reset
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(p2 * 16 / 15, 2), ["cx"])
    nm.add_all_qubit_quantum_error(pauli_error([("X", px), ("Y", py), ("Z", pz), ("I", 1 - px - py - pz)]),
                                   ["reset"])
    for a in range(1, n, 2):
        nm.add_quantum_error(pauli_error([("X", p_flip), ("I", 1 - p_flip)]), ["measure"], [a])
    for data in range(0, n, 2):
        nm.add_readout_error(ReadoutError([[1 - p_flip, p_flip], [p_flip, 1 - p_flip]]), [data])
    return qc, nm, text


def detectors(bits, d, rounds):
    """Detection events per shot: each ancilla's change from the round before, and at the end the
    data qubits' neighbouring parities against the last round."""
    anc = bits[:, :rounds * (d - 1)].reshape(-1, rounds, d - 1).astype(np.int64)
    data = bits[:, rounds * (d - 1):].astype(np.int64)
    events = [anc[:, 0]] + [anc[:, r] ^ anc[:, r - 1] for r in range(1, rounds)]
    events.append((data[:, :-1] ^ data[:, 1:]) ^ anc[:, -1])
    return np.concatenate(events, axis=1)


def test_a_noisy_repetition_code_follows_stims_compiled_sampler():
    stim = pytest.importorskip("stim")
    d, rounds, shots = 5, 3, 40000
    qc, nm, text = repetition_code(d, rounds, 0.03, 0.04, (0.02, 0.01, 0.03))
    ours = KxsimBackend(noise_model=nm).run(qc, shots=shots, seed_simulator=2, memory=True).result()
    assert (ours.results[0].metadata["method"], ours.results[0].metadata["shot_path"]) == ("stabilizer", "frames")
    mine = np.array([[int(ch) for ch in reversed(m.replace(" ", ""))] for m in ours.get_memory()], dtype=np.uint8)
    theirs = stim.Circuit(text).compile_sampler(seed=4).sample(shots).astype(np.uint8)
    a, b = detectors(mine, d, rounds), detectors(theirs, d, rounds)
    # The number of detection events per shot, and the data qubits' final outcomes.
    for stat_of in (lambda e: e.sum(axis=1), lambda e: e[:, -(d - 1):] @ (1 << np.arange(d - 1))):
        stat, dof = two_sample_statistic(histogram(stat_of(a).tolist()), histogram(stat_of(b).tolist()))
        assert dof >= 4 and stat < chi2_bound(dof), stat
    # Each detector's rate: two proportions of equal samples, every one within 4.5 standard errors.
    fa, fb = a.mean(axis=0), b.mean(axis=0)
    pooled = (fa + fb) / 2
    z = (fa - fb) / np.sqrt(2 * pooled * (1 - pooled) / shots)
    assert np.all(np.abs(z) < 4.5), z
    raw_a, raw_b = mine.mean(axis=0), theirs.mean(axis=0)
    assert np.all(np.abs(raw_a - raw_b) < 4.5 * np.sqrt(2 * 0.25 / shots))


def _noise_record(channel, targets, opcode=R.OP_qc_noise, flag=0):
    r = np.zeros(1, dtype=R.RECORD_DTYPE)
    r["opcode"], r["condition_mask"], r["target_mask"], r["result_flag"] = opcode, channel, targets, flag
    return r


def _stream(*records):
    reset = np.zeros(1, dtype=R.RECORD_DTYPE)
    reset["opcode"], reset["target_mask"] = R.OP_qc_reset, 2
    return np.concatenate([reset, *records])


def test_a_kraus_channel_that_is_no_pauli_channel_is_refused_by_its_id():
    g = np.sqrt(0.3)
    damping = _engine.register_kraus_channel(1, np.array([[[1, 0], [0, np.sqrt(1 - 0.3)]], [[0, g], [0, 0]]],
                                                         dtype=complex))
    out = np.zeros((10, 1), dtype=np.uint8)
    with pytest.raises(RuntimeError) as caught:
        _engine.sample_frames(_stream(_noise_record(damping, 1)), 10, 1, out, 2)
    assert str(caught.value) == (f"Error: the frame sampler takes Pauli noise only; noise channel {damping} is a "
                                 "Kraus channel that is not a Pauli channel.")
    # A Pauli channel and a readout error on the same stream are taken.
    flip = _engine.register_pauli_channel(1, [1.0, 0.0, 0.0])
    stuck = _engine.register_readout_error(1, np.array([[0.0, 1.0], [0.0, 1.0]]))
    read = np.zeros(1, dtype=R.RECORD_DTYPE)
    read["opcode"], read["target_mask"], read["result_flag"] = R.OP_qc_read, 3, 2
    out = np.zeros((10, 2), dtype=np.uint8)
    _engine.sample_frames(_stream(_noise_record(flip, 2), read, _noise_record(stuck, 0, R.OP_qc_readout_error, 2)),
                          10, 1, out, 2)
    assert out.tolist() == [[1, 1]] * 10


def test_seeded_noisy_frames_repeat_and_other_seeds_differ():
    qc, noise = mid_circuit()
    backend = KxsimBackend(noise_model=noise.model())

    def memory(seed):
        result = backend.run(qc, shots=500, seed_simulator=seed, memory=True, method="stabilizer").result()
        assert result.results[0].metadata["shot_path"] == "frames"
        return result.get_memory()

    assert memory(5) == memory(5)
    assert memory(5) != memory(6)
