"""EstimatorV2 against qiskit-aer's EstimatorV2: Clifford circuits of any width on the tableau,
wide sparse states, basis states and small dense states, parameter broadcasting, precision and
refusals."""
import math

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")
aer_primitives = pytest.importorskip("qiskit_aer.primitives")
from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.quantum_info import Pauli, SparseObservable, SparsePauliOp, StabilizerState, Statevector  # noqa: E402

import kxsim.qiskit as kq  # noqa: E402
from kxsim.qiskit import KxsimError  # noqa: E402


def aer_estimator(method="automatic", seed=None):
    options = {"backend_options": {"method": method}}
    if seed is not None:
        options["run_options"] = {"seed_simulator": seed}
    return aer_primitives.EstimatorV2(options=options)


def for_aer(qc, method):
    """Aer's matrix-product-state method takes only its own basis gates."""
    return transpile(qc, basis_gates=["cx", "u"], optimization_level=0) if method == "matrix_product_state" else qc


def random_clifford_circuit(n, depth, rng):
    qc = QuantumCircuit(n)
    for _ in range(depth):
        for q in range(n):
            [qc.h, qc.s, qc.sdg, qc.sx, qc.y][rng.integers(5)](q)
        order = rng.permutation(n)
        for a, b in zip(order[::2].tolist(), order[1::2].tolist()):
            (qc.cx if rng.random() < 0.5 else qc.cz)(a, b)
    return qc


def clifford_observables(qc, rng, count=40):
    """Products of random sets of the state's generators (expectation +1 or -1, depending on
    the sign the product picks up), random Paulis (mostly 0) and a weighted sum of them."""
    n = qc.num_qubits
    generators = [Pauli(s) for s in StabilizerState(qc).clifford.to_labels(mode="S")]
    labels = []
    for _ in range(count):
        p = Pauli("I" * n)
        for g in rng.permutation(n)[: rng.integers(1, n + 1)].tolist():
            p = p.compose(generators[g])
        labels.append(Pauli((p.z, p.x)).to_label())       # sign and phase dropped
    labels += ["".join(rng.choice(list("IXYZ"), n)) for _ in range(count)]
    weighted = SparsePauliOp(labels[::7], rng.normal(size=len(labels[::7])))
    return [SparsePauliOp(label) for label in labels] + [weighted]


def sparse_circuit(n):
    """A GHZ state with a few non-Clifford rotations: a handful of non-zero amplitudes."""
    qc = QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.ry(0.7, 5)
    qc.t(3)
    qc.rx(0.3, n - 1)
    qc.cry(0.4, 5, 6)
    qc.h(n // 2)
    return qc


def sparse_observables(n):
    labels = ["Z" * n, "X" * n, "Y" * n, "Y" * (n - 1) + "X", "X" * (n // 2) + "Y" * (n - n // 2),
              "I" * (n - 6) + "X" + "I" * 5, "I" * (n - 7) + "ZX" + "I" * 5, "I" * (n - 1) + "Y"]
    return [SparsePauliOp(label) for label in labels] + [SparsePauliOp(labels, np.linspace(-1, 1, len(labels)))]


def dense_circuit():
    qc = QuantumCircuit(6)
    for q in range(6):
        qc.ry(0.3 + q, q)
    for q in range(5):
        qc.cx(q, q + 1)
    qc.t(2)
    qc.rx(0.2, 4)
    return qc


def basis_circuit(n):
    """X-type and diagonal gates only: a basis state (with a phase) at any width."""
    qc = QuantumCircuit(n)
    qc.x(range(0, n, 3))
    qc.ccx(0, 3, 1)
    qc.t(5)
    qc.rz(0.3, 7)
    qc.swap(1, n - 2)
    return qc


def basis_observables(n):
    one = lambda q, ch="Z": "I" * (n - 1 - q) + ch + "I" * q  # noqa: E731
    return ["Z" * n, "I" * n, one(1), one(2), one(n - 2), one(0, "X"), one(4, "Y"),
            SparsePauliOp([one(0), one(1), one(2)], [0.5, -1.5, 2.0])]


def case(name):
    rng = np.random.default_rng(sum(map(ord, name)))
    if name.startswith("clifford"):
        qc = random_clifford_circuit(int(name[8:]), 8, rng)
        return qc, clifford_observables(qc, rng), "stabilizer", "stabilizer"
    if name == "sparse40":
        return sparse_circuit(40), sparse_observables(40), "sparse", "matrix_product_state"
    if name == "dense6":
        obs = ["ZZZZZZ", "XIXIYI", "YYYYYY", "IIIIII", "XZYIIX", "IIIIIZ", "IIIIXX",
               SparsePauliOp(["ZZIIII", "IIXXII"], [0.5, 2.0])]
        return dense_circuit(), obs, "statevector", "statevector"
    return basis_circuit(70), basis_observables(70), "bits", "matrix_product_state"


@pytest.mark.parametrize("name", ["clifford5", "clifford100", "sparse40", "dense6", "basis70"])
def test_expectation_values_match_aer(name):
    qc, observables, method, aer_method = case(name)
    ours = kq.EstimatorV2().run([(qc, observables)]).result()[0]
    theirs = aer_estimator(aer_method).run([(for_aer(qc, aer_method), observables)]).result()[0]
    assert ours.metadata["simulator_metadata"]["method"] == method
    assert ours.data.evs.shape == theirs.data.evs.shape == (len(observables),)
    assert np.max(np.abs(ours.data.evs - theirs.data.evs)) < 1e-10
    assert np.all(ours.data.stds == 0) and ours.metadata["target_precision"] == 0
    single = theirs.data.evs[:-1]
    assert np.count_nonzero(np.abs(single) > 0.1) >= 3        # the case tests non-zero values too
    if method == "stabilizer":
        assert set(np.round(single, 12).tolist()) == {-1.0, 0.0, 1.0}
        assert np.array_equal(ours.data.evs[:-1], single)


@pytest.mark.parametrize("method", ["statevector", "sparse", "stabilizer"])
def test_projector_observables_expand_into_paulis(method):
    """Aer takes Pauli observables only; projectors (0, 1, +, -, r, l) are checked against the
    exact state, on a Clifford circuit so that every back end runs it."""
    qc = random_clifford_circuit(5, 4, np.random.default_rng(8))
    observables = [SparseObservable(label) for label in ("0+rIl", "1-IIZ", "IIIII", "l0XY+")]
    observables.append(SparseObservable.from_list([("0IIIX", 0.5), ("r1III", -2.0)]))
    ours = kq.EstimatorV2(method=method).run([(qc, observables)]).result()[0].data.evs
    state = Statevector(qc)
    exact = [state.expectation_value(SparsePauliOp.from_sparse_observable(o)).real for o in observables]
    assert np.max(np.abs(ours - exact)) < 1e-12
    assert np.count_nonzero(np.abs(exact) > 0.1) >= 2


def test_parameter_values_broadcast_against_observables():
    """Bindings of shape (5, 1) against observables of shape (3,): a (5, 3) result, each binding on
    the back end auto picks for it (the stabilizer at multiples of pi/2, the sparse list otherwise)."""
    n = 40
    t, u = Parameter("t"), Parameter("u")
    qc = QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.ry(t, 3)
    qc.rz(u, 3)
    qc.ry(t, 20)
    values = np.array([[0.0, math.pi / 2], [math.pi / 2, math.pi], [0.4, 0.0], [1.1, 2.0], [math.pi, 0.5]])
    observables = ["Z" * n, "X" * n, "I" * 19 + "Z" + "I" * 16 + "X" + "III"]
    pub = (qc, observables, values[:, None, :])
    ours = kq.EstimatorV2().run([pub]).result()[0]
    theirs = aer_estimator("matrix_product_state").run([(for_aer(qc, "matrix_product_state"), observables,
                                                          values[:, None, :])]).result()[0]
    assert ours.data.evs.shape == theirs.data.evs.shape == (5, 3)
    assert np.max(np.abs(ours.data.evs - theirs.data.evs)) < 1e-10
    assert np.std(theirs.data.evs[:, 1]) > 0.1     # the bindings give different values
    assert ours.metadata["simulator_metadata"]["method"] == ["stabilizer"] * 2 + ["sparse"] * 3


@pytest.mark.parametrize("values_shape, observables_shape", [((), (3,)), ((4,), (1,)), ((2, 3), (3,)),
                                                            ((2, 1), (1, 4))])
def test_broadcast_shapes_follow_aer(values_shape, observables_shape):
    a, b = Parameter("a"), Parameter("b")
    qc = QuantumCircuit(3)
    qc.rx(a, 0)
    qc.cx(0, 1)
    qc.ry(b, 2)
    qc.cz(1, 2)
    rng = np.random.default_rng(6)
    values = rng.uniform(0, 2 * math.pi, size=values_shape + (2,))
    labels = np.array(["IIZ", "IXY", "XII", "YYY", "ZII", "ZXY"])     # generally non-zero here
    observables = rng.choice(labels, size=observables_shape)
    ours = kq.EstimatorV2().run([(qc, observables, values)]).result()[0]
    theirs = aer_estimator().run([(qc, observables, values)]).result()[0]
    assert ours.data.evs.shape == theirs.data.evs.shape == np.broadcast_shapes(values_shape, observables_shape)
    assert np.max(np.abs(ours.data.evs - theirs.data.evs)) < 1e-10


def test_seeded_precision_adds_the_noise_aer_adds():
    t = Parameter("t")
    qc = QuantumCircuit(3)
    qc.ry(t, 0)
    qc.cx(0, 1)
    qc.h(2)
    pub = (qc, [["ZZI"], ["XXI"], ["ZIX"]], np.linspace(0, 3, 7))
    ours = kq.EstimatorV2(options={"run_options": {"seed_simulator": 9}}).run([pub, pub], precision=0.03).result()
    theirs = aer_estimator(seed=9).run([pub, pub], precision=0.03).result()
    exact = kq.EstimatorV2().run([pub]).result()[0].data.evs
    for o, a in zip(ours, theirs):
        assert np.max(np.abs(o.data.evs - a.data.evs)) < 1e-12
        assert np.all(o.data.stds == 0.03) and o.metadata["target_precision"] == 0.03
        assert 0 < np.max(np.abs(o.data.evs - exact))
    again = kq.EstimatorV2(seed=9, default_precision=0.03).run([pub]).result()[0]
    assert np.array_equal(again.data.evs, ours[0].data.evs)


def test_precision_noise_has_the_asked_spread_on_a_wide_clifford_circuit():
    """100 qubits, 1,200 values at precision 0.05: the deviations from the exact values have mean
    0 and standard deviation 0.05 within bounds that a correct draw breaks about once in 10^6."""
    rng = np.random.default_rng(4)
    qc = random_clifford_circuit(100, 6, rng)
    observables = clifford_observables(qc, rng, count=20)[:40] * 30
    exact = aer_estimator("stabilizer").run([(qc, observables)]).result()[0].data.evs
    noisy = kq.EstimatorV2(seed=2).run([(qc, observables)], precision=0.05).result()[0]
    deviation = noisy.data.evs - exact
    k = len(deviation)
    assert abs(deviation.mean()) < 5 * 0.05 / math.sqrt(k)
    assert abs(deviation.std() / 0.05 - 1) < 5 / math.sqrt(2 * k)


def measured():
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.measure_all()
    return qc


def dense_wide():
    qc = QuantumCircuit(40)
    qc.h(range(40))
    qc.t(range(40))
    qc.h(range(40))
    return qc


def wide_sparse():
    qc = QuantumCircuit(70)
    qc.h(0)
    qc.t(0)
    qc.cx(0, 69)
    return qc


def t_gate():
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.t(0)
    return qc


@pytest.mark.parametrize("circuit, options, text", [
    (dense_wide, {}, r"40-qubit circuit on the state vector .* at most 32 qubits; .*Clifford .*'stabilizer'"),
    (wide_sparse, {}, r"70-qubit circuit on the state vector .* 'sparse', at most 63 qubits"),
    (wide_sparse, {"method": "sparse"}, r"sparse back end takes at most 63 qubits, not 70"),
    (t_gate, {"options": {"backend_options": {"method": "stabilizer"}}}, r"'t' is not a Clifford gate"),
    (measured, {}, r"without measurements, resets or conditions"),
])
def test_refusals_name_what_is_unsupported(circuit, options, text):
    qc = circuit()
    with pytest.raises(KxsimError, match=text):
        kq.EstimatorV2(**options).run([(qc, "Z" * qc.num_qubits)]).result()
    ok = kq.EstimatorV2().run([(QuantumCircuit(qc.num_qubits), "Z" * qc.num_qubits)]).result()[0]
    assert ok.data.evs == 1.0      # the refusal left nothing behind


@pytest.mark.parametrize("options, text", [
    ({"method": "density_matrix"}, r"unknown method 'density_matrix'; choose one of auto, "),
    ({"options": {"run_options": {"shots": 100}}}, r"unsupported estimator options: run_options\['shots'\]; "
                                                   r"the estimator takes default_precision"),
    ({"options": {"backend_options": {"device": "GPU"}, "abelian_grouping": True}},
     r"abelian_grouping, backend_options\['device'\]"),
])
def test_unsupported_options_are_refused(options, text):
    with pytest.raises(KxsimError, match=text):
        kq.EstimatorV2(**options)


# ---- noise models ----------------------------------------------------------------------------

noise = pytest.importorskip("qiskit_aer.noise")


def pauli_noise_model():
    nm = noise.NoiseModel()
    nm.add_all_qubit_quantum_error(noise.depolarizing_error(0.1, 1), ["h", "sx"])
    nm.add_all_qubit_quantum_error(noise.pauli_error([("XZ", 0.05), ("YY", 0.02), ("II", 0.93)]), ["cx"])
    nm.add_quantum_error(noise.pauli_error([("X", 0.2), ("I", 0.8)]), ["s"], [1])   # one qubit only
    nm.add_all_qubit_quantum_error(noise.depolarizing_error(0.04, 2), ["cz"])
    return nm


def damping_noise_model():
    nm = noise.NoiseModel()
    nm.add_all_qubit_quantum_error(noise.amplitude_damping_error(0.2), ["h", "sx", "s"])
    nm.add_all_qubit_quantum_error(noise.depolarizing_error(0.05, 2), ["cx"])
    return nm


def aer_noisy(qc, observables, nm):
    """Aer's values under the noise model (exact: it evolves a density matrix at these sizes)."""
    return aer_primitives.EstimatorV2(options={"backend_options": {"noise_model": nm}}).run(
        [(qc, observables)]).result()[0].data.evs


@pytest.mark.parametrize("n, depth, seed", [(3, 3, 1), (4, 4, 2), (5, 2, 3)])
def test_pauli_noise_on_clifford_circuits_gives_aer_exact_values(n, depth, seed):
    rng = np.random.default_rng(seed)
    qc = random_clifford_circuit(n, depth, rng)
    qc.s(1)
    observables = clifford_observables(qc, rng, count=15)
    nm = pauli_noise_model()
    ours = kq.EstimatorV2(options={"backend_options": {"noise_model": nm}}).run([(qc, observables)]).result()[0]
    expected = aer_noisy(qc, observables, nm)
    assert ours.metadata["simulator_metadata"]["method"] == "stabilizer"
    np.testing.assert_allclose(ours.data.evs, expected, atol=1e-9)
    assert np.all(ours.data.stds == 0.0)
    ideal = kq.EstimatorV2().run([(qc, observables)]).result()[0].data.evs
    assert np.any(np.abs(ideal - expected) > 0.05)      # the noise changed the values it should


def test_pauli_noise_is_exact_on_a_wide_clifford_circuit():
    """A 200-qubit GHZ chain: <Z_0 Z_k> loses a factor (1 - 2 p) per noisy CX the parity crosses."""
    n, p = 200, 0.01
    qc = QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    nm = noise.NoiseModel()
    nm.add_all_qubit_quantum_error(noise.pauli_error([("XI", p), ("II", 1 - p)]), ["cx"])  # X on the target
    ks = [1, 10, 100, 199]
    observables = [SparsePauliOp.from_sparse_list([("ZZ", [0, k], 1.0)], n) for k in ks]
    ours = kq.EstimatorV2(noise_model=nm).run([(qc, observables)]).result()[0].data.evs
    # an X on target q + 1 after CX(q, q+1) flips qubits q+1 .. n-1: Z_0 Z_k sees the flips of CX 0..k-1
    np.testing.assert_allclose(ours, [(1 - 2 * p) ** k for k in ks], rtol=1e-12)


@pytest.mark.parametrize("method", ["statevector", "sparse"])
def test_other_noise_averages_trajectories_within_their_errors(method):
    rng = np.random.default_rng(5)
    qc = random_clifford_circuit(3, 3, rng)
    qc.t(0)
    qc.rx(0.4, 2)
    observables = [SparsePauliOp(label) for label in ("ZII", "IZI", "IIZ", "XXI", "ZZZ", "YIX")]
    nm = damping_noise_model()
    estimator = kq.EstimatorV2(method=method, noise_model=nm, seed=11)
    ours = estimator.run([(qc, observables)], precision=0.02).result()[0]
    expected = aer_noisy(qc, observables, nm)
    assert ours.metadata["simulator_metadata"]["method"] == method
    assert np.all(ours.data.stds <= 0.02 + 1e-12)
    assert np.all(np.abs(ours.data.evs - expected) <= 5 * ours.data.stds + 1e-9)
    again = estimator.run([(qc, observables)], precision=0.02).result()[0]
    np.testing.assert_array_equal(again.data.evs, ours.data.evs)     # seeded: the same trajectories


@pytest.mark.parametrize("precision, text", [
    (0.0, r"an exact expectation value under this noise model needs a Clifford circuit with Pauli errors only"),
    (1e-4, r"precision 0.0001 needs 100000000 noisy trajectories; the estimator runs at most 1000000"),
])
def test_noise_without_an_exact_value_needs_a_feasible_precision(precision, text):
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    with pytest.raises(KxsimError, match=text):
        kq.EstimatorV2(noise_model=damping_noise_model()).run([(qc, "ZZ")], precision=precision).result()
