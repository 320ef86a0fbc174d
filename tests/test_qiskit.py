"""The Qiskit route: circuits against Qiskit's Statevector, qiskit-aer and stim."""
import collections
import json
import math
import subprocess
import sys

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, transpile  # noqa: E402
from qiskit.circuit import Parameter, Qubit  # noqa: E402
from qiskit.circuit.classical import expr  # noqa: E402
from qiskit.circuit.library import (CXGate, MCPhaseGate, MCXGate, QFTGate, StatePreparation,  # noqa: E402
                                    SwapGate, UnitaryGate, quantum_volume)
from qiskit.circuit.random import random_circuit  # noqa: E402
from qiskit.quantum_info import (Operator, SparsePauliOp, Statevector, random_statevector,  # noqa: E402
                                 random_unitary)

import kxsim.qiskit as kq  # noqa: E402
from kxsim.qiskit import KxsimBackend, KxsimError, choose_method  # noqa: E402

SV_METHODS = ["statevector", "sparse"]


def chi2_bound(dof):
    """Critical chi-square value for a false-alarm probability of about 1e-6 (Wilson-Hilferty)."""
    dof = max(dof, 1)
    z = 4.75
    return dof * (1 - 2 / (9 * dof) + z * math.sqrt(2 / (9 * dof))) ** 3


def assert_matches_probabilities(counts, probabilities, shots):
    """Pearson's test of counts (bitstring keys) against exact outcome probabilities."""
    keys = {k for k, p in probabilities.items() if p > 1e-12}
    assert set(counts) <= keys, f"outcomes of probability 0: {set(counts) - keys}"
    stat = sum((counts.get(k, 0) - shots * p) ** 2 / (shots * p) for k, p in probabilities.items() if p > 1e-12)
    assert stat < chi2_bound(len(keys) - 1), (stat, counts, probabilities)


def assert_same_distribution(a, b):
    """Two-sample chi-square test of two count dictionaries."""
    na, nb = sum(a.values()), sum(b.values())
    stat, cells = 0.0, 0
    for k in set(a) | set(b):
        x, y = a.get(k, 0), b.get(k, 0)
        stat += (x * math.sqrt(nb / na) - y * math.sqrt(na / nb)) ** 2 / (x + y)
        cells += 1
    assert stat < chi2_bound(cells - 1), (stat, a, b)


def ghz(n):
    qc = QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    return qc


def library_circuits():
    return {
        "qft": transpile(QuantumCircuit(5).compose(QFTGate(5)), basis_gates=["h", "cp", "swap", "p"]),
        "ghz": ghz(6),
        "qv": quantum_volume(5, seed=11),
        "random": random_circuit(6, 10, max_operands=3, seed=5),
    }


@pytest.mark.parametrize("method", SV_METHODS)
@pytest.mark.parametrize("name", ["qft", "ghz", "qv", "random"])
def test_final_state_equals_qiskits(name, method):
    circuit = library_circuits()[name]
    # start from a random state so that every gate acts on all amplitudes
    prep = QuantumCircuit(circuit.num_qubits)
    prep.compose(transpile(QuantumCircuit(circuit.num_qubits).compose(
        random_circuit(circuit.num_qubits, 3, seed=2)), basis_gates=["rx", "ry", "rz", "cx"]), inplace=True)
    full = prep.compose(circuit)
    expected = Statevector(full).data
    got = kq.statevector(full, method=method)
    assert np.max(np.abs(got - expected)) < 1e-10


# Every gate the records carry, with open controls and on qubits in a scrambled order.
GATES = [("x", 1, 0), ("y", 1, 0), ("z", 1, 0), ("h", 1, 0), ("s", 1, 0), ("sdg", 1, 0), ("t", 1, 0),
         ("tdg", 1, 0), ("sx", 1, 0), ("sxdg", 1, 0), ("rx", 1, 1), ("ry", 1, 1), ("rz", 1, 1), ("p", 1, 1),
         ("swap", 2, 0), ("cx", 2, 0), ("cy", 2, 0), ("cz", 2, 0), ("ch", 2, 0), ("cs", 2, 0), ("csdg", 2, 0),
         ("csx", 2, 0), ("cp", 2, 1), ("crx", 2, 1), ("cry", 2, 1), ("crz", 2, 1), ("cswap", 3, 0),
         ("ccx", 3, 0), ("ccz", 3, 0), ("rzz", 2, 1), ("rxx", 2, 1), ("ryy", 2, 1), ("rzx", 2, 1)]


@pytest.mark.parametrize("method", SV_METHODS)
@pytest.mark.parametrize("name,width,nparams", GATES)
def test_each_native_gate_matches_its_matrix(name, width, nparams, method):
    qc = QuantumCircuit(4)
    qubits = [2, 0, 3][:width]
    getattr(qc, name)(*([0.7] * nparams), *qubits)
    state = random_statevector(16, seed=3)
    expected = state.evolve(qc).data
    prep_state = _state_circuit(state)
    got = kq.statevector(prep_state.compose(qc), method=method)
    assert np.max(np.abs(got - expected)) < 1e-10


@pytest.mark.parametrize("method", SV_METHODS)
@pytest.mark.parametrize("gate", [CXGate(ctrl_state=0), MCXGate(3, ctrl_state=0b101), MCPhaseGate(0.4, 2),
                                  MCXGate(4)])
def test_open_and_multiple_controls(gate, method):
    qc = QuantumCircuit(5)
    qc.append(gate, [4, 1, 3, 0, 2][:gate.num_qubits])
    state = random_statevector(32, seed=4)
    got = kq.statevector(_state_circuit(state).compose(qc), method=method)
    assert np.max(np.abs(got - state.evolve(qc).data)) < 1e-10


def _state_circuit(state):
    n = state.num_qubits
    qc = QuantumCircuit(n)
    qc.append(StatePreparation(state.data), range(n))
    return transpile(qc, basis_gates=["rx", "ry", "rz", "cx"], optimization_level=0)


def _unitary(kind):
    if kind == "random 2q":
        return random_unitary(4, seed=7).data, 2
    if kind == "product 2q":
        return np.kron(random_unitary(2, seed=1).data, random_unitary(2, seed=2).data), 2
    if kind in ("swap", "cx"):
        return Operator(SwapGate() if kind == "swap" else CXGate()).data, 2
    if kind == "diagonal 1q":
        return np.diag([np.exp(0.3j), np.exp(-1.1j)]), 1
    if kind == "antidiagonal 1q":
        return np.array([[0, np.exp(0.4j)], [np.exp(2.0j), 0]]), 1
    if kind == "random 1q":
        return random_unitary(2, seed=4).data, 1
    return random_unitary(8, seed=5).data, 3


UNITARIES = ["random 2q", "product 2q", "swap", "cx", "diagonal 1q", "antidiagonal 1q", "random 1q", "random 3q"]


@pytest.mark.parametrize("method", SV_METHODS)
@pytest.mark.parametrize("kind", UNITARIES)
def test_unitary_gates_are_written_as_record_gates(kind, method):
    """Unitaries pass the transpiler untouched and are decomposed by the conversion, global phase
    included; the pending one-qubit products meet native gates and a condition on the way."""
    matrix, width = _unitary(kind)
    qc = QuantumCircuit(4)
    qc.append(UnitaryGate(matrix), [3, 1, 0][:width])
    qc.h(1)
    qc.append(UnitaryGate(matrix), [1, 2, 0][:width])
    qc.append(UnitaryGate(random_unitary(4, seed=9).data), [0, 3])
    compiled = transpile(qc, target=KxsimBackend().target, optimization_level=1)
    assert "unitary" in compiled.count_ops()
    state = random_statevector(16, seed=3)
    got = kq.statevector(_state_circuit(state).compose(compiled), method=method)
    assert np.max(np.abs(got - state.evolve(qc).data)) < 1e-10


def test_two_qubit_unitaries_cost_three_cx_and_share_their_one_qubit_runs():
    qc = QuantumCircuit(2)
    for seed in range(4):
        qc.append(UnitaryGate(random_unitary(4, seed=seed).data), [seed % 2, 1 - seed % 2])
    recs = kq.build_program(qc, "statevector").records
    names = {int(v): k for k, v in kq.R.OPCODES.items()}
    ops = collections.Counter(names[int(c)] for c in recs["opcode"])
    assert set(ops) <= {"x", "ry", "phase"}
    assert ops["x"] == 12 and all(recs["condition_mask"][recs["opcode"] == kq.R.opcode_of("x")])
    # per unitary 3 rotations between its CX, and one run of at most 3 records per qubit between
    # unitaries (5 runs per qubit in all)
    assert ops["ry"] + ops["phase"] <= 4 * 3 + 2 * 5 * 3
    assert np.max(np.abs(kq.statevector(qc) - Statevector(qc).data)) < 1e-10


def test_unitaries_inside_a_condition_match_aer(aer):
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.append(UnitaryGate(random_unitary(4, seed=11).data), [1, 2])
    qc.append(UnitaryGate(random_unitary(4, seed=12).data), [0, 1])
    qc.measure([0, 1, 2], [0, 1, 2])
    ours = KxsimBackend().run(qc, shots=4000, seed_simulator=3, method="statevector").result().get_counts()
    theirs = aer.run(qc, shots=4000, seed_simulator=3).result().get_counts()
    assert_same_distribution(ours, theirs)


def test_the_stabilizer_refuses_unitaries_by_name():
    qc = QuantumCircuit(2)
    qc.append(UnitaryGate(Operator(SwapGate()).data), [0, 1])
    with pytest.raises(KxsimError, match="'unitary' is not a Clifford gate"):
        KxsimBackend().run(qc.measure_all(inplace=False), shots=1, method="stabilizer")


def test_sampling_a_large_state_follows_its_probabilities():
    """18 qubits: the shots are drawn in two levels (chunk, then amplitude)."""
    n = 18
    qc = QuantumCircuit(n)
    qc.ry(1.0, 17)
    qc.ry(2.0, 3)
    qc.h(10)
    qc.measure_all()
    counts = KxsimBackend().run(qc, shots=20000, seed_simulator=5, method="statevector").result().get_counts()
    probabilities = {}
    for b17, b10, b3 in np.ndindex(2, 2, 2):
        p = (math.sin(0.5) ** 2 if b17 else math.cos(0.5) ** 2) * 0.5 * (math.sin(1.0) ** 2 if b3 else math.cos(1.0) ** 2)
        key = ["0"] * n
        key[n - 1 - 17], key[n - 1 - 10], key[n - 1 - 3] = str(b17), str(b10), str(b3)
        probabilities["".join(key)] = p
    assert_matches_probabilities(counts, probabilities, 20000)


def test_shots_drawn_in_place_equal_those_drawn_from_a_copy(monkeypatch):
    """The state vector lives in the sampler's own array when memory allows; with no memory to
    spare it is copied out, and the same seed must give the same shots either way."""
    qc = quantum_volume(6, seed=4)
    qc.measure_all()
    qc = transpile(qc, target=KxsimBackend().target, optimization_level=0)

    def memory(**options):
        return KxsimBackend().run(qc, shots=300, seed_simulator=8, method="statevector", memory=True,
                                  **options).result().get_memory()

    in_place = memory()
    monkeypatch.setattr(kq.execution, "_available_memory", lambda: 0)
    copied = memory()
    assert in_place == copied and len(set(in_place)) > 10


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 16, 40])
def test_chunk_sums_are_the_same_to_the_bit_on_every_thread_count(threads, monkeypatch):
    """16 rows split over threads, evenly or not, and more threads than rows."""
    monkeypatch.setattr(kq.execution, "THREAD_CHUNKS", 1)
    rng = np.random.default_rng(2)
    pairs = rng.standard_normal((16, 2 * kq.execution.SAMPLE_CHUNK)) * rng.uniform(1e-9, 1.0, (16, 1))
    assert np.array_equal(kq.execution._chunk_sums(pairs, threads), np.einsum("ij,ij->i", pairs, pairs))


def test_shots_drawn_with_threaded_sums_equal_those_of_one_thread(monkeypatch):
    """18 qubits, the two-level draw: the chunk sums on many threads give the very same shots."""
    qc = QuantumCircuit(18)
    qc.h(range(18))
    qc.ry(0.7, 17)
    qc.cx(17, 2)
    qc.measure_all()

    def memory():
        return KxsimBackend().run(qc, shots=200, seed_simulator=3, method="statevector",
                                  memory=True).result().get_memory()

    monkeypatch.setattr(kq.execution, "_cpu_count", lambda: 1)
    alone = memory()
    monkeypatch.setattr(kq.execution, "THREAD_CHUNKS", 1)
    monkeypatch.setattr(kq.execution, "_cpu_count", lambda: 7)
    assert memory() == alone and len(set(alone)) > 150


@pytest.mark.parametrize("n", [1, 6, 18])
def test_the_sampled_state_buffer_starts_on_a_cache_line(n):
    state = kq.execution._state_buffer(n)
    assert state.dtype == np.complex128 and state.shape == (1 << n,) and state.flags.c_contiguous
    assert state.flags.writeable and state.ctypes.data % 64 == 0


@pytest.mark.parametrize("n", [3, 12])
def test_what_the_state_buffer_held_before_does_not_reach_the_shots(n, monkeypatch):
    """The buffer is not zeroed by the route: the engine's reset must write every amplitude."""
    qc = QuantumCircuit(n)
    qc.h(range(n))
    qc.ry(0.4, n - 1)
    qc.measure_all()

    def memory():
        return KxsimBackend().run(qc, shots=300, seed_simulator=6, method="statevector",
                                  memory=True).result().get_memory()

    clean = memory()
    make = kq.execution._state_buffer

    def dirty(width):
        state = make(width)
        state[:] = np.nan
        return state

    monkeypatch.setattr(kq.execution, "_state_buffer", dirty)
    assert memory() == clean


def test_global_phase_is_part_of_the_state():
    qc = QuantumCircuit(2, global_phase=0.3)
    qc.h(0)
    qc.u(0.1, 0.2, 0.3, 1)     # not a record: transpiled first, with a phase of its own
    assert np.max(np.abs(kq.statevector(qc) - Statevector(qc).data)) < 1e-10


def test_statevector_refuses_what_has_no_amplitudes():
    qc = QuantumCircuit(1, 1)
    qc.measure(0, 0)
    with pytest.raises(KxsimError, match="without measurements"):
        kq.statevector(qc)
    with pytest.raises(KxsimError, match="'statevector' or 'sparse'"):
        kq.statevector(QuantumCircuit(1), method="stabilizer")


# Counts -----------------------------------------------------------------------------------------


def exact_probabilities(circuit):
    """Outcome probabilities of a circuit whose measurements are all final (measure_all)."""
    bare = circuit.remove_final_measurements(inplace=False)
    probs = Statevector(bare).probabilities_dict()
    return {k: v for k, v in probs.items()}


@pytest.mark.parametrize("method", SV_METHODS)
@pytest.mark.parametrize("name", ["qft", "qv", "random", "ghz"])
def test_sampled_counts_follow_the_final_state(name, method):
    circuit = library_circuits()[name].copy()
    if name == "qft":   # a QFT of |0> is flat; start from a basis state with structure instead
        pre = QuantumCircuit(circuit.num_qubits)
        pre.x([0, 2])
        pre.h(1)
        circuit = pre.compose(circuit)
    circuit.measure_all()
    shots = 4000
    result = KxsimBackend().run(circuit, shots=shots, seed_simulator=9, method=method).result()
    assert result.results[0].metadata == {"method": method, "sampled": True, "shot_path": "sampled"}
    assert_matches_probabilities(result.get_counts(), exact_probabilities(circuit), shots)


def random_dynamic_circuit(seed, n=4, depth=14):
    """Seeded random circuit with mid-circuit measurements, resets and conditions."""
    rng = np.random.default_rng(seed)
    qr = QuantumRegister(n, "q")
    cr = ClassicalRegister(n, "c")
    qc = QuantumCircuit(qr, cr)
    for _ in range(depth):
        kind = rng.integers(0, 8)
        a, b, c = (int(x) for x in rng.choice(n, 3, replace=False))
        if kind == 0:
            qc.h(a)
        elif kind == 1:
            qc.cx(a, b)
        elif kind == 2:
            qc.ry(float(rng.uniform(0, 3)), a)
        elif kind == 3:
            qc.measure(a, c)
        elif kind == 4:
            with qc.if_test((cr[c], int(rng.integers(0, 2)))):
                qc.x(a)
                qc.rz(0.4, b)
        elif kind == 5:
            with qc.if_test((cr, int(rng.integers(0, 1 << n)))) as else_:
                qc.h(a)
            with else_:
                qc.sx(b)
        elif kind == 6:
            qc.reset(a)
        else:
            qc.crx(float(rng.uniform(0, 3)), a, b)
    qc.measure(qr, cr)
    return qc


@pytest.fixture(scope="module")
def aer():
    aer_module = pytest.importorskip("qiskit_aer")
    return aer_module.AerSimulator()


@pytest.mark.parametrize("method", SV_METHODS)
@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_dynamic_circuits_match_aer(seed, method, aer):
    qc = random_dynamic_circuit(seed)
    shots = 3000
    ours = KxsimBackend().run(qc, shots=shots, seed_simulator=seed, method=method).result()
    assert ours.results[0].metadata["sampled"] is False
    theirs = aer.run(qc, shots=shots, seed_simulator=seed).result().get_counts()
    assert_same_distribution(ours.get_counts(), theirs)


def random_clifford(n, depth, seed, measure_mid=False):
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n, n)
    for layer in range(depth):
        for q in range(n):
            getattr(qc, ["h", "s", "sdg", "x", "y", "z", "sx", "sxdg"][rng.integers(0, 8)])(q)
        perm = rng.permutation(n)
        for a, b in zip(perm[::2], perm[1::2]):
            (qc.cx if rng.integers(0, 2) else qc.cz)(int(a), int(b))
        if measure_mid and layer == depth // 2:
            qc.measure(0, 0)
            with qc.if_test((qc.clbits[0], 1)):
                qc.x(1)
                qc.rz(math.pi / 2, 2)
    qc.measure(range(n), range(n))
    return qc


@pytest.mark.parametrize("measure_mid", [False, True])
def test_small_clifford_circuits_match_aer_stabilizer(measure_mid):
    aer_module = pytest.importorskip("qiskit_aer")
    qc = random_clifford(5, 4, seed=21, measure_mid=measure_mid)
    shots = 3000
    ours = KxsimBackend().run(qc, shots=shots, seed_simulator=1, method="stabilizer").result()
    # Clifford circuits go through the frame sampler; the conditioned rz(pi/2) of the mid-circuit
    # case is no Pauli, so that one runs shot by shot
    assert ours.results[0].metadata["shot_path"] == ("per-shot" if measure_mid else "frames")
    theirs = aer_module.AerSimulator(method="stabilizer").run(qc, shots=shots, seed_simulator=3).result()
    assert_same_distribution(ours.get_counts(), theirs.get_counts())


def to_stim(qc):
    """The same Clifford circuit as stim text (terminal measurements in clbit order)."""
    stim_names = {"h": "H", "s": "S", "sdg": "S_DAG", "x": "X", "y": "Y", "z": "Z", "sx": "SQRT_X",
                  "sxdg": "SQRT_X_DAG", "cx": "CX", "cz": "CZ"}
    lines = []
    for inst in qc.data:
        qs = " ".join(str(qc.find_bit(q).index) for q in inst.qubits)
        lines.append(("M " if inst.name == "measure" else stim_names[inst.name] + " ") + qs)
    return "\n".join(lines)


@pytest.mark.parametrize("m, p, dtype", [(1, 0.5, np.uint8), (63, 0.01, np.uint8), (64, 0.02, np.bool_),
                                         (97, 0.013, np.uint8), (147, 0.5, np.uint8), (70, 0.3, np.int32)])
def test_counts_and_memory_texts_of_wide_and_narrow_registers(m, p, dtype):
    from kxsim.qiskit.backend import _shot_counts
    rng = np.random.default_rng(m)
    bits = (rng.random((3000, m)) < p).astype(dtype) * (3 if dtype == np.int32 else 1)   # any non-zero is a 1
    ones = bits != 0
    texts = [hex(sum(1 << int(c) for c in np.flatnonzero(row))) for row in ones]
    assert kq.shot_hex(bits) == texts
    # keys as Qiskit's hex texts; wide registers in the order of their packed rows, narrow ones by value
    rows = [np.packbits(row).tobytes() if m > 63 else int(text, 16) for row, text in zip(ones, texts)]
    expected = {text: 0 for _, text in sorted(zip(rows, texts))}
    for text in texts:
        expected[text] += 1
    assert list(_shot_counts(bits).items()) == list(expected.items())


@pytest.mark.parametrize("bits", [np.zeros(5, np.uint8), np.zeros((2, 3)), np.zeros((4, 6), np.uint8)[:, ::2]])
def test_shot_texts_refuse_what_is_not_a_contiguous_byte_matrix(bits):
    from kxsim import _engine
    for call in (_engine.shot_counts, _engine.shot_hex):
        with pytest.raises(RuntimeError, match=r"bits must be a C-contiguous 2-D uint8 array"):
            call(bits)


@pytest.mark.parametrize("n", [70, 130])
def test_wide_clifford_sampling_agrees_with_stim_on_every_parity(n):
    stim = pytest.importorskip("stim")
    qc = random_clifford(n, 3, seed=n)
    shots = 400
    ours = KxsimBackend().run(qc, shots=shots, seed_simulator=2, method="stabilizer", memory=True).result()
    assert ours.results[0].metadata == {"method": "stabilizer", "sampled": False, "shot_path": "frames"}
    mine = np.array([[int(ch) for ch in m[::-1]] for m in ours.get_memory()], dtype=np.uint8)
    theirs = stim.Circuit(to_stim(qc)).compile_sampler(seed=5).sample(shots).astype(np.uint8)
    rng = np.random.default_rng(0)
    # a parity of a stabilizer state's outcomes is either fixed or a fair coin
    masks = np.concatenate([np.eye(n, dtype=np.uint8), rng.integers(0, 2, size=(300, n), dtype=np.uint8)])
    fixed_seen = 0
    for m in masks:
        a, b = (mine @ m) & 1, (theirs @ m) & 1
        if b.min() == b.max():
            fixed_seen += 1
            assert a.min() == a.max() == b[0]
        else:
            assert 0.3 < a.mean() < 0.7
    assert fixed_seen > 0


# Bit order, registers, seeds ---------------------------------------------------------------------


@pytest.mark.parametrize("method", ["statevector", "sparse", "stabilizer", "bits"])
def test_counts_and_memory_in_qiskits_bit_order(method, aer):
    a, b = QuantumRegister(3, "a"), QuantumRegister(2, "b")
    ca, cb = ClassicalRegister(3, "ca"), ClassicalRegister(2, "cb")
    qc = QuantumCircuit(a, b, ca, cb)
    qc.x(a[0])
    qc.x(b[1])
    qc.measure(a, ca)
    qc.measure(b[1], cb[0])
    ours = KxsimBackend().run(qc, shots=5, method=method, memory=True).result()
    theirs = aer.run(qc, shots=5, memory=True).result()
    assert ours.get_counts() == theirs.get_counts() == {"01 001": 5}
    assert ours.get_memory() == theirs.get_memory()


def chunk_fixture(method):
    """Gates of every kind the conversion takes apart (angles, phases, measurements, conditions,
    gates across 64-qubit words) in a seeded order."""
    rng = np.random.default_rng(4)
    n = 70 if method in ("stabilizer", "bits") else 6
    qc = QuantumCircuit(n, 4)
    for i in range(400):
        a, b = (int(x) for x in rng.choice(n, 2, replace=False))
        k = int(rng.integers(6))
        if method == "bits":
            [qc.x, qc.cx, qc.ccx][k % 3](*([a], [a, b], [a, b, (b + 1) % n if (b + 1) % n != a else (b + 2) % n])[k % 3])
        elif method == "stabilizer":
            [qc.h, qc.s, qc.cx, qc.cz, qc.sx, qc.swap][k](*([a], [a], [a, b], [a, b], [a], [a, b])[k])
        else:
            [qc.h, qc.rz, qc.cx, qc.ry, qc.p, qc.t][k](*([a], [0.1 * i, a], [a, b], [0.2, a], [0.3, a], [a])[k])
        if i % 97 == 5:
            qc.measure(a, i % 4)
            with qc.if_test((qc.clbits[i % 4], 1)):
                qc.x(b)
    return qc


@pytest.mark.parametrize("method", ["statevector", "stabilizer", "bits"])
def test_records_do_not_depend_on_the_conversion_chunks(method, monkeypatch):
    qc = chunk_fixture(method)
    whole = kq.build_program(qc, method)
    monkeypatch.setattr(kq.conversion, "_CHUNK", 7)
    chunked = kq.build_program(qc, method)
    assert len(whole.records) > 400
    assert chunked.records.tobytes() == whole.records.tobytes()
    assert chunked.global_phase == whole.global_phase and chunked.measures == whole.measures


@pytest.mark.parametrize("layout", ["register", "two registers", "register bits reversed", "loose bits"])
def test_qubits_are_placed_by_their_position_in_the_circuit(layout):
    qr = QuantumRegister(4, "q")
    bits = {"register": [qr], "two registers": [QuantumRegister(2, "a"), QuantumRegister(2, "b")],
            "register bits reversed": [list(qr)[::-1]], "loose bits": [[Qubit() for _ in range(4)]]}[layout]
    qc = QuantumCircuit(*bits)
    qc.h(0)
    qc.ry(0.4, 1)
    qc.cx(0, 3)
    qc.x(2)
    qc.cp(0.7, 3, 1)
    assert np.max(np.abs(kq.statevector(qc) - Statevector(qc).data)) < 1e-10


@pytest.mark.parametrize("method,circuit", [("statevector", "qv"), ("sparse", "random"),
                                            ("stabilizer", "clifford"), ("statevector", "dynamic")])
def test_a_seed_repeats_a_run(method, circuit):
    qc = {"qv": quantum_volume(4, seed=1).measure_all(inplace=False),
          "random": random_circuit(5, 6, measure=True, seed=3),
          "clifford": random_clifford(8, 3, seed=4),
          "dynamic": random_dynamic_circuit(7)}[circuit]
    backend = KxsimBackend()
    first = backend.run(qc, shots=200, seed_simulator=42, method=method, memory=True).result().get_memory()
    again = backend.run(qc, shots=200, seed_simulator=42, method=method, memory=True).result().get_memory()
    other = backend.run(qc, shots=200, seed_simulator=43, method=method, memory=True).result().get_memory()
    assert first == again
    assert first != other


def clifford_with_mid_circuit_measurements(n=8):
    """Each qubit measured in superposition twice over, with a condition between: 2n fair coins."""
    qc = QuantumCircuit(n, 2 * n)
    qc.h(range(n))
    qc.measure(range(n), range(n))
    for q in range(n - 1):
        with qc.if_test((qc.clbits[q], 1)):
            qc.x(q + 1)
    qc.h(range(n))
    qc.s(0)
    qc.cx(0, n - 1)
    qc.measure(range(n), range(n, 2 * n))
    return qc


def _seeded_shots(route, seed, tmp_path):
    qc = clifford_with_mid_circuit_measurements()
    if route == "seed_simulator":
        return KxsimBackend().run(qc, shots=64, seed_simulator=seed, method="stabilizer",
                                  memory=True).result().get_memory()
    if route == "kxsim run --seed":
        from qiskit import qasm3
        path = tmp_path / "clifford.qasm"
        path.write_text(qasm3.dumps(qc))
        out = subprocess.run([sys.executable, "-m", "kxsim", "run", str(path), "--shots", "64", "--seed", str(seed),
                              "--method", "stabilizer", "--json"], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)["counts"]
    from kxsim.executor import ExecutorProcess
    with ExecutorProcess("StreamCliffordQPU", seed=seed) as server:
        return KxsimBackend().run(qc, shots=64, method="stabilizer", memory=True,
                                  remote=f"{server.host}:{server.port}").result().get_memory()


@pytest.mark.parametrize("route", ["seed_simulator", "kxsim run --seed", "serve --seed"])
def test_a_seed_repeats_a_stabilizer_run_with_mid_circuit_measurements(route, tmp_path):
    first = _seeded_shots(route, 11, tmp_path)
    assert _seeded_shots(route, 11, tmp_path) == first
    assert _seeded_shots(route, 12, tmp_path) != first


def test_an_allocation_the_engine_cannot_make_is_a_kxsim_error():
    qc = QuantumCircuit(50, 1)       # 16 PiB of amplitudes
    qc.h(0)
    qc.measure(0, 0)
    with pytest.raises(KxsimError) as error:
        KxsimBackend().run(qc, shots=4, method="statevector")
    assert str(error.value).startswith("Error: failed to allocate the state vector (qubits: 50, ")
    assert str(error.value).endswith("(Default serverless backend: max 26 qubits)")


def test_shots_split_over_several_calls_give_the_same_results(monkeypatch):
    qc = random_dynamic_circuit(3)
    one = KxsimBackend().run(qc, shots=50, seed_simulator=5, memory=True).result().get_memory()
    monkeypatch.setattr(kq.execution, "RECORDS_PER_CALL", 100)
    many = KxsimBackend().run(qc, shots=50, seed_simulator=5, memory=True).result().get_memory()
    assert one == many


# Conditions --------------------------------------------------------------------------------------


def prepared(bits):
    """A circuit whose register c holds ``bits`` (clbit 0 first) after its first measurements,
    with a target qubit t (qubit n) that the conditions under test flip."""
    n = len(bits)
    qc = QuantumCircuit(QuantumRegister(n + 1, "q"), ClassicalRegister(n, "c"), ClassicalRegister(1, "t"))
    for i, v in enumerate(bits):
        if v:
            qc.x(i)
    qc.measure(range(n), range(n))
    return qc


def flipped(qc, method):
    n = qc.num_qubits - 1
    qc.measure(n, qc.cregs[1][0])
    counts = KxsimBackend().run(qc, shots=3, method=method).result().get_counts()
    assert len(counts) == 1
    return next(iter(counts)).split()[0] == "1"


CONDITIONS = [
    ("clbit set", [1, 0, 1], lambda qc: (qc.clbits[0], 1), True),
    ("clbit clear", [1, 0, 1], lambda qc: (qc.clbits[1], 0), True),
    ("clbit fails", [1, 0, 1], lambda qc: (qc.clbits[1], 1), False),
    ("register equal", [1, 0, 1], lambda qc: (qc.cregs[0], 5), True),
    ("register differs", [1, 0, 1], lambda qc: (qc.cregs[0], 4), False),
    ("register out of range", [1, 0, 1], lambda qc: (qc.cregs[0], 9), False),
    ("expr and", [1, 1, 0], lambda qc: expr.logic_and(qc.clbits[0], qc.clbits[1]), True),
    ("expr or", [0, 0, 1], lambda qc: expr.logic_or(qc.clbits[0], qc.clbits[1]), False),
    ("expr not", [0, 0, 1], lambda qc: expr.logic_not(qc.clbits[0]), True),
    ("expr register ==", [0, 1, 1], lambda qc: expr.equal(qc.cregs[0], 6), True),
    ("expr register !=", [0, 1, 1], lambda qc: expr.not_equal(qc.cregs[0], 6), False),
]


@pytest.mark.parametrize("method", ["statevector", "sparse", "stabilizer", "bits"])
@pytest.mark.parametrize("label,bits,condition,expected", CONDITIONS, ids=[c[0] for c in CONDITIONS])
def test_conditions(label, bits, condition, expected, method):
    qc = prepared(bits)
    with qc.if_test(condition(qc)):
        qc.x(len(bits))
    assert flipped(qc, method) is expected


@pytest.mark.parametrize("method", ["statevector", "stabilizer", "bits"])
def test_else_branch_and_nested_conditions(method):
    qc = prepared([1, 0])
    with qc.if_test((qc.clbits[1], 1)) as else_:
        qc.x(0)
    with else_:
        with qc.if_test((qc.clbits[0], 1)):
            qc.x(2)
    assert flipped(qc, method) is True


@pytest.mark.parametrize("method", ["statevector", "bits"])
def test_a_condition_is_evaluated_once(method):
    """A measurement inside the body that changes the tested clbit does not stop the body."""
    qc = prepared([1, 0])
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(0)
        qc.measure(0, 0)     # clbit 0 becomes 0 here
        qc.x(2)
    assert flipped(qc, method) is True


@pytest.mark.parametrize("build,words", [
    (lambda qc: qc.while_loop(expr.less(qc.cregs[0], 2), QuantumCircuit(1, 1), [0], [0]), "not supported"),
    (lambda qc: qc.switch(expr.bit_and(qc.cregs[0], 1), [(0, QuantumCircuit(1, 1))], [0], [0]),
     "switch_case on .* is not supported: the target must be a clbit or a classical register"),
    (lambda qc: qc.if_test(expr.less(qc.cregs[0], 2), QuantumCircuit(1, 1), [0], [0]), "not supported"),
])
def test_unsupported_conditions_are_refused_clearly(build, words):
    qc = QuantumCircuit(QuantumRegister(1), ClassicalRegister(2))
    qc.measure(0, 0)
    build(qc)
    with pytest.raises(KxsimError, match=words):
        KxsimBackend().run(qc, shots=1, method="statevector")


# The bit and stabilizer routes -------------------------------------------------------------------


def test_bit_route_runs_wide_reversible_logic():
    n = 150
    qc = QuantumCircuit(n, 4)
    qc.x([0, 70, 140])
    qc.mcx([0, 70, 140], 149)          # controls in three 64-qubit words
    qc.mcx([0, 71], 148)               # qubit 71 is 0: no flip
    qc.append(MCXGate(2, ctrl_state=0b01), [0, 71, 147])   # open control on 71: flips
    qc.swap(140, 146)
    qc.cz(0, 70)                        # diagonal: no effect on the bits
    qc.measure([149, 148, 147, 146], [0, 1, 2, 3])
    assert choose_method(qc)[0] == "bits"
    counts = KxsimBackend().run(qc, shots=10).result().get_counts()
    assert counts == {"1101": 10}


def test_bit_route_refuses_gates_that_leave_a_basis_state():
    qc = QuantumCircuit(1, 1)
    qc.h(0)
    with pytest.raises(KxsimError, match="'h'"):
        KxsimBackend().run(qc, shots=1, method="bits")


@pytest.mark.parametrize("gate,words", [("t", "'t' is not a Clifford gate"),
                                        ("rz", "multiples of pi/2")])
def test_stabilizer_route_refuses_non_clifford_gates(gate, words):
    qc = QuantumCircuit(1, 1)
    if gate == "rz":
        qc.rz(0.3, 0)
    else:
        qc.t(0)
    with pytest.raises(KxsimError, match=words):
        KxsimBackend().run(qc, shots=1, method="stabilizer")


def test_stabilizer_rotations_by_quarter_turns():
    qc = QuantumCircuit(3, 3)
    qc.rx(math.pi / 2, 0)
    qc.ry(-math.pi / 2, 1)
    qc.rzz(math.pi / 2, 1, 2)
    qc.rz(math.pi, 0)
    qc.p(3 * math.pi / 2, 1)
    qc.h(2)
    qc.measure(range(3), range(3))
    shots = 4000
    counts = KxsimBackend().run(qc, shots=shots, seed_simulator=1, method="stabilizer").result().get_counts()
    assert_matches_probabilities(counts, exact_probabilities(qc), shots)


# auto --------------------------------------------------------------------------------------------


def _auto_cases():
    reversible = QuantumCircuit(4, 1)
    reversible.x(0)
    reversible.ccx(0, 1, 2)
    reversible.t(2)
    reversible.measure(2, 0)
    clifford = random_clifford(6, 2, seed=1)
    sparse = QuantumCircuit(24)
    sparse.h(0)
    sparse.rx(0.2, 5)
    for q in range(23):
        sparse.cx(q, q + 1)
    wide_sparse = QuantumCircuit(40)
    wide_sparse.h(range(20))
    wide_sparse.t(3)
    dense = quantum_volume(6, seed=3)
    tight = QuantumCircuit(10)
    tight.h(range(3))
    tight.t(0)
    return [("bits", reversible), ("stabilizer", clifford), ("sparse", sparse), ("sparse", wide_sparse),
            ("statevector", dense), ("statevector", tight)]


@pytest.mark.parametrize("expected,circuit", _auto_cases(),
                         ids=["reversible", "clifford", "few-branches", "wide", "dense", "tight"])
def test_auto_decisions(expected, circuit):
    method, reason = choose_method(circuit)
    assert method == expected, reason
    run = circuit.copy()
    if not run.num_clbits:
        run.measure_all()
    if run.num_qubits <= 24:
        result = KxsimBackend().run(run, shots=4, seed_simulator=1).result()
        assert result.results[0].metadata["method"] == expected


def test_a_rotation_off_the_quarter_turns_is_not_clifford():
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.rz(0.25, 1)
    assert choose_method(qc)[0] != "stabilizer"
    qc2 = QuantumCircuit(2)
    qc2.h(0)
    qc2.rz(math.pi / 2, 1)
    assert choose_method(qc2)[0] == "stabilizer"


# Remote ------------------------------------------------------------------------------------------


def test_remote_run_streams_to_an_executor():
    from kxsim.executor import ExecutorProcess
    qc = random_dynamic_circuit(5)
    with ExecutorProcess("StreamQPU", seed=3) as server:
        address = f"{server.host}:{server.port}"
        first = KxsimBackend().run(qc, shots=300, method="statevector", remote=address, memory=True).result()
    with ExecutorProcess("StreamQPU", seed=3) as server:
        again = KxsimBackend().run(qc, shots=300, method="statevector", memory=True,
                                   remote=f"{server.host}:{server.port}").result()
    assert first.get_memory() == again.get_memory()
    local = KxsimBackend().run(qc, shots=3000, seed_simulator=1, method="statevector").result()
    assert_same_distribution(first.get_counts(), local.get_counts())


def test_remote_address_errors_are_clear():
    qc = QuantumCircuit(1, 1)
    qc.measure(0, 0)
    with pytest.raises(KxsimError, match="host:port"):
        KxsimBackend().run(qc, remote="nowhere")


# Primitives --------------------------------------------------------------------------------------


def test_estimator_gives_exact_expectation_values():
    from qiskit.primitives import StatevectorEstimator
    theta = Parameter("t")
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.ry(theta, 1)
    qc.cx(0, 2)
    qc.rz(0.3, 2)
    qc.sx(1)
    qc.cry(0.8, 1, 0)
    obs = SparsePauliOp(["ZII", "IZZ", "XIX", "YYI", "XYZ", "III"], [1.0, 0.5, -2.0, 0.7, 0.3, 0.1])
    values = [[0.1], [0.9], [2.5]]
    ours = kq.EstimatorV2().run([(qc, obs, values)]).result()[0]
    exact = StatevectorEstimator().run([(qc, obs, values)]).result()[0]
    assert np.max(np.abs(ours.data.evs - exact.data.evs)) < 1e-10
    assert np.all(ours.data.stds == 0)
    noisy = kq.EstimatorV2(seed=1).run([(qc, obs, values)], precision=0.05).result()[0]
    assert 0 < np.max(np.abs(noisy.data.evs - exact.data.evs)) < 0.5


def test_sampler_returns_a_bit_array_per_register():
    theta = Parameter("t")
    qc = QuantumCircuit(QuantumRegister(2), ClassicalRegister(1, "a"), ClassicalRegister(1, "b"))
    qc.rx(theta, 0)
    qc.x(1)
    qc.measure(0, 0)
    qc.measure(1, 1)
    result = kq.SamplerV2(seed=1).run([(qc, [[0.0], [math.pi]])], shots=20).result()[0]
    assert result.data.a.shape == (2,) and result.data.a.num_shots == 20
    assert result.data.a.get_counts(0) == {"0": 20} and result.data.a.get_counts(1) == {"1": 20}
    assert result.data.b.get_counts() == {"1": 40}


# Import isolation --------------------------------------------------------------------------------


def test_import_kxsim_does_not_import_qiskit():
    code = ("import sys, kxsim, kxsim.records, kxsim.__main__; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('qiskit', 'qiskit_aer')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_wide_sparse_states_are_sampled_from_their_terms():
    qc = ghz(40)
    qc.ry(0.5, 39)
    qc.measure_all()
    result = KxsimBackend().run(qc, shots=2000, seed_simulator=4, method="sparse").result()
    assert result.results[0].metadata == {"method": "sparse", "sampled": True, "shot_path": "sampled"}
    zeros, ones = "0" * 40, "1" * 40
    c = math.cos(0.25) ** 2      # ry(0.5) on the last qubit keeps it with probability cos^2(1/4)
    probabilities = {zeros: c / 2, "0" + "1" * 39: (1 - c) / 2, "1" + "0" * 39: (1 - c) / 2, ones: c / 2}
    assert_matches_probabilities(result.get_counts(), probabilities, 2000)
