"""qiskit-aer noise models on the Qiskit route: seeded runs against aer's exact density-matrix
distributions and stim's noisy sampler by chi-square, the method and shot path of noisy runs, and
the refusals."""
import sys

import numpy as np
import pytest

pytest.importorskip("qiskit")
pytest.importorskip("qiskit_aer")

from qiskit import QuantumCircuit
from qiskit_aer import AerSimulator
from qiskit_aer.noise import (NoiseModel, QuantumError, ReadoutError, amplitude_damping_error, depolarizing_error,
                              pauli_error, phase_amplitude_damping_error, thermal_relaxation_error)

from helpers import assert_counts_follow, chi2_bound
from noise_helpers import repetition_code_and_stim_text
from kxsim.qiskit import KxsimBackend, KxsimError, SamplerV2
from kxsim.qiskit.noise import INSTALL

SHOTS = 4000
READOUT_ALL = [[0.93, 0.07], [0.12, 0.88]]
READOUT_Q0 = [[0.8, 0.2], [0.05, 0.95]]


def measure_error():
    return pauli_error([("X", 0.1), ("I", 0.9)])


def general_model(measure_and_readout=True):
    """Kraus, Pauli and unitary-mixture errors, per-qubit overrides, reset errors."""
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(0.06, 1), ["h", "x"])
    nm.add_all_qubit_quantum_error(amplitude_damping_error(0.1), ["sx"])
    nm.add_quantum_error(phase_amplitude_damping_error(0.2, 0.15), ["sx"], [1])   # overrides qubit 1
    nm.add_all_qubit_quantum_error(thermal_relaxation_error(40.0, 30.0, 8.0), ["rz"])
    unitary_mixture = QuantumError([(QuantumCircuit(2), 0.6), (_crx_circuit(), 0.4)])
    nm.add_all_qubit_quantum_error(unitary_mixture.compose(depolarizing_error(0.05, 2)), ["cx"])
    nm.add_all_qubit_quantum_error(pauli_error([("X", 0.15), ("I", 0.85)]), ["reset"])
    if measure_and_readout:
        nm.add_all_qubit_quantum_error(measure_error(), ["measure"])
        nm.add_all_qubit_readout_error(ReadoutError(READOUT_ALL))
        nm.add_readout_error(ReadoutError(READOUT_Q0), [0])
    return nm


def _crx_circuit():
    from qiskit.circuit.library import CRXGate, UnitaryGate
    from qiskit.quantum_info import Operator
    qc = QuantumCircuit(2)
    qc.append(UnitaryGate(Operator(CRXGate(2.2))), [1, 0])
    return qc


def general_circuit(measure=True):
    qc = QuantumCircuit(3, 3)
    qc.reset(2)
    qc.h(0)
    qc.sx(1)
    qc.cx(0, 1)
    qc.rz(0.4, 1)
    qc.cx(2, 1)      # control above target: the channel's qubits in the other order
    qc.sx(0)
    qc.x(2)
    if measure:
        qc.measure([0, 1, 2], [0, 1, 2])
    return qc


def clifford_model(measure_and_readout=True):
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(0.08, 1), ["h", "s"])
    nm.add_all_qubit_quantum_error(pauli_error([("XZ", 0.15), ("YI", 0.1), ("II", 0.75)]), ["cx"])
    nm.add_quantum_error(pauli_error([("Z", 0.3), ("I", 0.7)]), ["h"], [2])
    if measure_and_readout:
        nm.add_all_qubit_quantum_error(measure_error(), ["measure"])
        nm.add_all_qubit_readout_error(ReadoutError(READOUT_ALL))
        nm.add_readout_error(ReadoutError(READOUT_Q0), [0])
    return nm


def clifford_circuit(measure=True):
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.cx(0, 1)
    qc.s(1)
    qc.h(1)
    qc.cx(2, 0)      # control above target: the channel's qubits in the other order
    if measure:
        qc.measure([0, 1, 2], [0, 1, 2])
    return qc


def exact_distribution(circuit, model_without_measurement_noise, n):
    """aer's density-matrix probabilities of the circuit followed by the measurement error on each
    qubit, then the readout errors applied to each bit (the definition of a readout error)."""
    qc = circuit.copy()
    for q in range(n):
        qc.append(measure_error().to_instruction(), [q])
    qc.save_probabilities()
    sim = AerSimulator(method="density_matrix", noise_model=model_without_measurement_noise)
    p = np.asarray(sim.run(qc, shots=1).result().data()["probabilities"])
    out = {}
    for actual, pa in enumerate(p):
        for stored in range(1 << n):
            w = pa
            for q in range(n):
                m = READOUT_Q0 if q == 0 else READOUT_ALL
                w *= m[(actual >> q) & 1][(stored >> q) & 1]
            out[stored] = out.get(stored, 0.0) + w
    return out


def int_counts(counts):
    return {int(k.replace(" ", ""), 2): v for k, v in counts.items()}


@pytest.mark.parametrize("method, model, circuit", [
    ("statevector", general_model, general_circuit),
    ("sparse", general_model, general_circuit),
    ("auto", general_model, general_circuit),
    ("stabilizer", clifford_model, clifford_circuit),
    ("auto", clifford_model, clifford_circuit),
    ("statevector", clifford_model, clifford_circuit),
])
def test_noisy_counts_follow_aers_density_matrix(method, model, circuit):
    result = KxsimBackend(noise_model=model()).run(circuit(), shots=SHOTS, seed_simulator=3, method=method).result()
    expected = exact_distribution(circuit(measure=False), model(measure_and_readout=False), 3)
    assert_counts_follow(int_counts(result.get_counts()), expected)
    meta = result.results[0].metadata
    assert meta["shot_path"] == ("frames" if meta["method"] == "stabilizer" else "per-shot")
    if method == "auto":   # the stabilizer for Pauli noise on a Clifford circuit, trajectories otherwise
        assert meta["method"] == ("stabilizer" if model is clifford_model else "statevector")


def test_run_options_take_the_noise_model_and_an_ideal_model_samples_as_before():
    qc = QuantumCircuit(1, 1)
    qc.measure(0, 0)
    flip = NoiseModel()
    flip.add_all_qubit_readout_error(ReadoutError([[0, 1], [1, 0]]))
    backend = KxsimBackend()
    assert backend.run(qc, shots=50, noise_model=flip).result().get_counts() == {"1": 50}
    superposed = QuantumCircuit(1, 1)
    superposed.h(0)
    superposed.measure(0, 0)
    result = backend.run(superposed, shots=50, noise_model=NoiseModel()).result()
    # an ideal model changes nothing: the shots take the noise-free path
    assert result.results[0].metadata["shot_path"] == backend.run(superposed, shots=50).result().results[0].metadata[
        "shot_path"] != "per-shot"
    sampler = SamplerV2(options={"backend_options": {"noise_model": flip}})
    assert sampler.run([qc], shots=20).result()[0].data.c.get_counts() == {"1": 20}
    assert SamplerV2(noise_model=flip).run([qc], shots=20).result()[0].data.c.get_counts() == {"1": 20}


def test_a_seed_repeats_a_noisy_run_and_another_seed_differs():
    backend = KxsimBackend(noise_model=general_model())

    def memory(seed):
        return backend.run(general_circuit(), shots=300, seed_simulator=seed, memory=True).result().get_memory()

    assert memory(5) == memory(5)
    assert memory(5) != memory(6)


def test_a_mid_circuit_measurement_and_condition_take_their_noise():
    # |1> damped with certainty reads 0 in the middle; the conditioned X then never acts, and the
    # measurement error flips the final read of qubit 1 with certainty.
    nm = NoiseModel()
    nm.add_quantum_error(amplitude_damping_error(1.0), ["x"], [0])
    nm.add_quantum_error(pauli_error([("X", 1.0)]), ["measure"], [1])
    qc = QuantumCircuit(2, 2)
    qc.x(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(1)
    qc.measure(1, 1)
    for method in ("statevector", "sparse"):
        counts = KxsimBackend(noise_model=nm).run(qc, shots=40, method=method, seed_simulator=1).result().get_counts()
        assert counts == {"10": 40}, method


def test_a_noisy_repetition_code_follows_stims_sampler():
    stim = pytest.importorskip("stim")
    d, rounds, p2, p_flip = 3, 2, 0.06, 0.05
    qc, text = repetition_code_and_stim_text(d, rounds, p2, p_flip)
    nm = NoiseModel()
    paulis = [a + b for a in "IXYZ" for b in "IXYZ"][1:]
    nm.add_all_qubit_quantum_error(pauli_error([(P, p2 / 15) for P in paulis] + [("II", 1 - p2)]), ["cx"])
    nm.add_all_qubit_quantum_error(pauli_error([("X", p_flip), ("I", 1 - p_flip)]), ["measure"])
    shots = 20000
    ours = KxsimBackend(noise_model=nm).run(qc, shots=shots, method="stabilizer", seed_simulator=2).result()
    assert ours.results[0].metadata["method"] == "stabilizer"
    theirs = stim.Circuit(text).compile_sampler(seed=4).sample(shots)
    weights = 1 << np.arange(theirs.shape[1])
    stim_counts = {}
    for v in (theirs.astype(np.int64) @ weights).tolist():
        stim_counts[v] = stim_counts.get(v, 0) + 1
    mine = int_counts(ours.get_counts())
    # Two samples of one distribution: Pearson's statistic on the outcomes seen often enough.
    keys = [k for k in set(mine) | set(stim_counts) if mine.get(k, 0) + stim_counts.get(k, 0) >= 20]
    stat = sum((mine.get(k, 0) - stim_counts.get(k, 0)) ** 2 / (mine.get(k, 0) + stim_counts.get(k, 0)) for k in keys)
    assert stat < chi2_bound(len(keys) - 1), stat


def test_without_qiskit_aer_a_noise_model_is_refused_and_runs_go_on(monkeypatch):
    qc = QuantumCircuit(1, 1)
    qc.h(0)
    qc.measure(0, 0)
    model = general_model()
    monkeypatch.setitem(sys.modules, "qiskit_aer", None)
    monkeypatch.setitem(sys.modules, "qiskit_aer.noise", None)
    with pytest.raises(KxsimError) as error:
        KxsimBackend(noise_model=model).run(qc, shots=10)
    assert str(error.value) == INSTALL == "a noise model needs qiskit-aer, which is not installed: pip install qiskit-aer"
    assert sum(KxsimBackend().run(qc, shots=10).result().get_counts().values()) == 10


def three_qubit_error_model():
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(0.1, 3), ["ccx"])
    return nm


def damping_model():
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(amplitude_damping_error(0.1), ["h"])
    return nm


@pytest.mark.parametrize("model, method, circuit_gates, message", [
    (damping_model, "stabilizer", "h", "the stabilizer method takes Pauli noise only, and this noise model has "
     "errors that are not Pauli channels; choose 'statevector' or 'sparse'"),
    (damping_model, "bits", "x", "the bits method takes no noise model (it runs one shot for all); choose another method"),
    (three_qubit_error_model, "statevector", "ccx", "the noise model has an error on 'ccx', which acts on 3 qubits; "
     "kxsim's noise channels act on one or two"),
    (lambda: "not a model", "auto", "h", "noise_model must be a qiskit_aer.noise.NoiseModel, not str"),
])
def test_noise_the_route_cannot_run_is_refused(model, method, circuit_gates, message):
    qc = QuantumCircuit(3, 1)
    getattr(qc, circuit_gates)(*range({"h": 1, "x": 1, "ccx": 3}[circuit_gates]))
    qc.measure(0, 0)
    with pytest.raises(KxsimError) as error:
        KxsimBackend(noise_model=model()).run(qc, shots=10, method=method)
    assert str(error.value) == message


def test_a_noisy_remote_run_is_refused():
    qc = QuantumCircuit(1, 1)
    qc.h(0)
    qc.measure(0, 0)
    with pytest.raises(KxsimError, match="a noise model runs on the local back ends only, not through remote"):
        KxsimBackend(noise_model=damping_model(), remote="127.0.0.1:1").run(qc, shots=10)


def test_kxsim_run_takes_a_noise_model_file(tmp_path):
    import json
    import subprocess
    program = tmp_path / "ghz.qasm"
    program.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[3];\ncreg c[3];\nh q[0];\ncx q[0],q[1];\n'
                       'cx q[1],q[2];\nmeasure q -> c;\n')
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(amplitude_damping_error(0.3), ["h"])
    nm.add_readout_error(ReadoutError([[0, 1], [1, 0]]), [2])    # bit 2 always stored inverted
    model = tmp_path / "noise.json"
    model.write_text(json.dumps(nm.to_dict(serializable=True)))
    out = subprocess.run([sys.executable, "-m", "kxsim", "run", str(program), "--noise", str(model), "--shots", "4000",
                          "--seed", "2", "--json"], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["method"] == "statevector"
    # h|0> = |+>, damped: P(1) = (1 - 0.3) / 2; the GHZ copies that bit, bit 2 is stored inverted
    p1 = 0.7 / 2
    expected = {0b100: 1 - p1, 0b011: p1}
    assert_counts_follow({int(k, 2): v for k, v in report["counts"].items()}, expected)
    bad = subprocess.run([sys.executable, "-m", "kxsim", "run", str(program), "--noise", str(tmp_path / "none.json")],
                         capture_output=True, text=True)
    assert bad.returncode == 1 and "kxsim run: cannot read the noise model" in bad.stderr
