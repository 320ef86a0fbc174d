"""Noisy shots as trajectories on worker threads: `_engine.run_trajectories` against exact noisy
distributions, the repeat of seeded runs whatever the thread count, the caller's start state left
as it was, the refusals; and the Qiskit route's noisy dynamic circuits against aer's
density-matrix method."""
import numpy as np
import pytest

import _lib_kx_sim as kx
from kxsim import _engine
from kxsim.records import RECORD_DTYPE, batch, mask, rec
from helpers import assert_counts_follow, chi2_bound

QUANTUM = ["StreamQPU", "StreamSparseQPU"]
N = 5
DAMPING = [np.array([[1, 0], [0, np.sqrt(0.7)]]), np.array([[0, np.sqrt(0.3)], [0, 0]])]
PAULI_2 = [0.02 * (i % 4) + 0.01 for i in range(15)]


def random_kraus(rng, n, count):
    """A random trace-preserving channel: the blocks of a random isometry."""
    d = 1 << n
    z = rng.normal(size=(d * count, d)) + 1j * rng.normal(size=(d * count, d))
    q, _ = np.linalg.qr(z)
    return [q[i * d:(i + 1) * d, :] for i in range(count)]


RANDOM_2 = random_kraus(np.random.default_rng(11), 2, 3)


def prefix_records():
    """Noise-free gates every shot shares: every amplitude non-zero."""
    return [rec("ry", target_mask=mask(q), angle=25.0 + 31.0 * q) for q in range(N)] + \
        [rec("x", target_mask=mask(2), condition_mask=mask(0))]


def noisy_records(ids, two_qubit_kraus=True):
    """Channels on high and low qubits, in both orders of a two-qubit channel's qubits, between
    gates, then a read of every qubit into flags 2 .. 2 + N - 1. Without the two-qubit Kraus
    channel (which shot branching does not split on), every channel is a branch point."""
    damping, random2, pauli2 = ids
    first = [rec("noise", target_mask=mask(1, 4), condition_mask=random2)] if two_qubit_kraus else []
    return first + [
            rec("noise", target_mask=mask(3), condition_mask=damping),
            rec("had", target_mask=mask(3)),
            rec("noise", target_mask=mask(0, 2), condition_mask=pauli2),
            rec("ry", target_mask=mask(4), angle=50.0),
            rec("noise", target_mask=mask(4), condition_mask=damping),
            rec("read", target_mask=(1 << N) - 1, result_flag=2)]


def channel_ids():
    return (_engine.register_kraus_channel(1, np.array(DAMPING)), _engine.register_kraus_channel(2, np.array(RANDOM_2)),
            _engine.register_pauli_channel(2, PAULI_2))


def pauli_kraus(probabilities):
    from qiskit.quantum_info import Pauli
    full = [1 - sum(probabilities)] + list(probabilities)
    # index c0 + 4 c1 with codes I, X, Y, Z: label written highest qubit first
    labels = "IXYZ"
    return [np.sqrt(p) * Pauli(labels[i >> 2] + labels[i & 3]).to_matrix() for i, p in enumerate(full) if p > 0]


def exact_probabilities(two_qubit_kraus=True):
    """The same steps on a density matrix (qiskit.quantum_info: qubit q is bit q, as here)."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import DensityMatrix, Kraus
    qc = QuantumCircuit(N)
    for q in range(N):
        qc.ry(np.radians(25.0 + 31.0 * q), q)
    qc.cx(0, 2)
    rho = DensityMatrix(qc)
    if two_qubit_kraus:
        rho = rho.evolve(Kraus(RANDOM_2), [1, 4])
    rho = rho.evolve(Kraus(DAMPING), [3])
    h = QuantumCircuit(1)
    h.h(0)
    rho = rho.evolve(h, [3])
    rho = rho.evolve(Kraus(pauli_kraus(PAULI_2)), [0, 2])
    r = QuantumCircuit(1)
    r.ry(np.radians(50.0), 0)
    rho = rho.evolve(r, [4])
    rho = rho.evolve(Kraus(DAMPING), [4])
    return dict(enumerate(rho.probabilities()))


def start(make_filter, kind):
    h = make_filter(kind)
    kx.setup_sim_params(h, 0, 0, 1, 0, 0, 1, 0)
    ops = batch(rec("reset", target_mask=N), prefix_records())
    kx.put_instructions(h, ops, len(ops))
    return h


def run(handle, records, shots, seed, threads, first_shot=0, columns=N, branching=False):
    out = np.zeros((shots, columns), dtype=np.uint8)
    _engine.run_trajectories(handle, records, first_shot, shots, seed, out, 2, threads, branching)
    return out


def values(rows):
    return rows.astype(np.int64) @ (1 << np.arange(rows.shape[1]))


@pytest.mark.parametrize("kind", QUANTUM)
def test_trajectories_follow_the_exact_noisy_distribution(make_filter, kind):
    pytest.importorskip("qiskit")
    h = start(make_filter, kind)
    rows = run(h, batch(noisy_records(channel_ids())), 6000, 21, 4)
    counts = dict(zip(*np.unique(values(rows), return_counts=True)))
    assert_counts_follow({int(k): int(v) for k, v in counts.items()}, exact_probabilities())


@pytest.mark.parametrize("two_qubit_kraus", [True, False])
def test_branching_shots_follow_the_exact_noisy_distribution(make_filter, two_qubit_kraus):
    # with the two-qubit Kraus channel first, every shot goes on alone from there; without it the
    # shots split at each channel and are sampled from their branch's final state
    pytest.importorskip("qiskit")
    h = start(make_filter, "StreamQPU")
    records = batch(noisy_records(channel_ids(), two_qubit_kraus))
    rows = run(h, records, 6000, 23, 4, branching=True)
    counts = dict(zip(*np.unique(values(rows), return_counts=True)))
    assert_counts_follow({int(k): int(v) for k, v in counts.items()}, exact_probabilities(two_qubit_kraus))


def branch_cases():
    """Records on which branches split at noise, mid-circuit reads, resets and readout errors,
    against the per-shot path: a condition on a read outcome, a readout error the next condition
    reads, a conditioned channel, a read of several qubits at once, and a two-qubit Kraus channel
    part-way."""
    damping, random2, pauli2 = channel_ids()
    flip = _engine.register_readout_error(1, [[0.8, 0.2], [0.3, 0.7]])
    return {
        "read, condition, readout error": [
            rec("noise", target_mask=mask(1), condition_mask=damping),
            rec("read", target_mask=mask(1), result_flag=2),
            rec("readout_error", condition_mask=flip, result_flag=2),
            rec("x", target_mask=mask(3), classical_condition=2),
            rec("noise", target_mask=mask(3), condition_mask=damping, classical_condition=2),
            rec("alloc", target_mask=mask(0)),          # a reset: split by the value it measures
            rec("noise", target_mask=mask(0), condition_mask=damping),
            rec("noise", target_mask=mask(0, 4), condition_mask=pauli2),
            rec("had", target_mask=mask(4)),
            rec("read", target_mask=mask(0, 2, 3, 4), result_flag=3),
            rec("readout_error", condition_mask=flip, result_flag=5)],
        "two-qubit Kraus part-way": [
            rec("noise", target_mask=mask(2), condition_mask=damping),
            rec("ry", target_mask=mask(2), angle=70.0),
            rec("noise", target_mask=mask(2, 3), condition_mask=random2),
            rec("noise", target_mask=mask(4), condition_mask=damping),
            rec("read", target_mask=(1 << N) - 1, result_flag=2)],
    }


@pytest.mark.parametrize("case", ["read, condition, readout error", "two-qubit Kraus part-way"])
def test_branching_shots_follow_the_per_shot_path(make_filter, case):
    h = start(make_filter, "StreamQPU")
    records = batch(branch_cases()[case])
    branched = dict(zip(*np.unique(values(run(h, records, 8000, 3, 4, branching=True)), return_counts=True)))
    alone = dict(zip(*np.unique(values(run(h, records, 8000, 4, 4)), return_counts=True)))
    stat, dof = two_sample_statistic(branched, alone)
    assert dof >= 8 and stat < chi2_bound(dof), (stat, dof, branched, alone)


@pytest.mark.parametrize("kind, branching", [(k, False) for k in QUANTUM] + [("StreamQPU", True)])
def test_a_seed_repeats_whatever_the_threads_and_the_cut_into_calls(make_filter, kind, branching):
    h = start(make_filter, kind)
    # branching: no two-qubit Kraus channel, so that the shots do split
    records = batch(noisy_records(channel_ids(), two_qubit_kraus=not branching),
                    rec("readout_error", condition_mask=_engine.register_readout_error(1, [[0.7, 0.3], [0.2, 0.8]]),
                        result_flag=3))
    before = kx.fetch_read_result(h, 2, N)
    b = branching
    one = run(h, records, 200, 5, 1, branching=b)
    assert np.array_equal(run(h, records, 200, 5, 3, branching=b), one)
    first = 64 if branching else 48         # a chunk's first shot
    cut = np.concatenate([run(h, records, first, 5, 8, branching=b),
                          run(h, records, 200 - first, 5, 2, first_shot=first, branching=b)])
    assert np.array_equal(cut, one)
    assert not np.array_equal(run(h, records, 200, 6, 3, branching=b), one)
    assert len(np.unique(values(one))) > 8      # the shots do differ from each other
    # the start is read, never changed: its flags, and shots from it, are as before
    assert kx.fetch_read_result(h, 2, N) == before
    assert np.array_equal(run(h, records, 200, 5, 4, branching=b), one)


@pytest.mark.parametrize("block_qubits, max_threads", [(2, 0), (2, 1), (0, 0)])
def test_registers_of_many_blocks_give_the_same_distribution(make_filter, block_qubits, max_threads):
    # blocks of 4 amplitudes, with and without their worker threads: a channel's qubits lie inside
    # a block and across blocks, and a one-qubit channel on a threaded register takes Pauli sums
    pytest.importorskip("qiskit")
    h = make_filter("StreamQPU")
    kx.setup_sim_params(h, block_qubits, 0, max_threads, 0, 0, 1, 0)
    ops = batch(rec("reset", target_mask=N), prefix_records())
    kx.put_instructions(h, ops, len(ops))
    rows = run(h, batch(noisy_records(channel_ids())), 3000, 8, 2)
    counts = dict(zip(*np.unique(values(rows), return_counts=True)))
    assert_counts_follow({int(k): int(v) for k, v in counts.items()}, exact_probabilities())


def test_shots_read_only_their_own_flags_and_conditions(make_filter):
    # A flag set in one shot must not leak into the next: a condition on flag 2 before the shot's
    # read of it never holds, one after it follows the shot's own outcome.
    flip = _engine.register_pauli_channel(1, [0.5, 0.0, 0.0])
    for kind in QUANTUM:
        h = start(make_filter, kind)
        records = batch(rec("reset", target_mask=N), rec("x", target_mask=mask(1), classical_condition=2),
                        rec("noise", target_mask=mask(0), condition_mask=flip),
                        rec("read", target_mask=mask(0), result_flag=2),
                        rec("x", target_mask=mask(2), classical_condition=2),
                        rec("read", target_mask=mask(1, 2), result_flag=3))
        rows = run(h, records, 400, 2, 3, columns=3)
        assert not rows[:, 1].any(), kind
        assert np.array_equal(rows[:, 0], rows[:, 2]), kind
        assert 120 < rows[:, 0].sum() < 280, kind


def bad_calls():
    ok = batch(rec("read", target_mask=1, result_flag=2))
    rows = np.zeros((10, 1), dtype=np.uint8)
    unknown = batch(rec("noise", target_mask=1, condition_mask=10 ** 9), rec("read", target_mask=1, result_flag=2))
    return [
        ((ok, 0, 10, 1, np.zeros(10, np.uint8), 2, 2), "output must be a writeable C-contiguous 2-D uint8"),
        ((ok, 0, 10, 1, np.zeros((10, 1), np.float64), 2, 2), "output must be a writeable C-contiguous 2-D uint8"),
        ((ok, 0, 10, 1, np.zeros((10, 2), np.uint8)[:, :1], 2, 2), "output must be a writeable C-contiguous"),
        ((ok, 0, 10, 1, np.zeros((9, 1), np.uint8), 2, 2), "output has 9 rows for 10 shots"),
        ((ok, 0, 10, 1, np.zeros((11, 1), np.uint8), 2, 2), "output has 11 rows for 10 shots"),
        ((ok, 0, 0, 1, np.zeros((0, 1), np.uint8), 2, 2), "shots must be 1 or more, not 0"),
        ((ok, 0, -3, 1, rows, 2, 2), "shots must be 1 or more, not -3"),
        ((ok, 5, 10, 1, rows, 2, 2), "first_shot must be a multiple of 16"),
        ((ok, 16, 10, 1, rows, 2, 2, True), "first_shot must be a multiple of 64"),
        ((ok, 0, 10, 1, rows, 2, 0), "threads must be from 1 to 1024, not 0"),
        ((ok, 0, 10, 1, rows, 1, 2), "first_flag must name a read flag"),
        ((ok, 0, 10, -1, rows, 2, 2), "seed must be None or an integer"),
        ((np.zeros(3, np.float64), 0, 10, 1, rows, 2, 2), "records must be a C-contiguous array of 88-byte records"),
        ((unknown, 0, 10, 1, rows, 2, 3), "no noise channel has the id 1000000000"),
    ]


@pytest.mark.parametrize("kind", QUANTUM)
def test_bad_arguments_and_refused_records_raise_and_keep_the_start(make_filter, kind):
    h = start(make_filter, kind)
    good = batch(noisy_records(channel_ids()))
    reference = run(h, good, 40, 9, 2)
    for args, message in bad_calls():
        before = args[4].copy()
        with pytest.raises(RuntimeError, match=message):
            _engine.run_trajectories(h, *args)
        if args[4].ndim == 2 and args[4].dtype == np.uint8 and args[4].flags.c_contiguous and \
                args[4].shape[0] != args[2]:
            assert np.array_equal(args[4], before)     # nothing written into a refused output
    with pytest.raises(RuntimeError, match="needs a StreamQPU or StreamSparseQPU filter"):
        _engine.run_trajectories(make_filter("StreamCliffordQPU"), good, 0, 4, 1, np.zeros((4, N), np.uint8), 2, 1)
    assert np.array_equal(run(h, good, 40, 9, 2), reference)


# ---- the Qiskit route ----

def two_sample_statistic(a, b):
    """Pearson's statistic of two count dicts coming from one distribution, and its degrees of freedom."""
    na, nb = sum(a.values()), sum(b.values())
    keys = set(a) | set(b)
    stat = sum((a.get(k, 0) * np.sqrt(nb / na) - b.get(k, 0) * np.sqrt(na / nb)) ** 2 / (a.get(k, 0) + b.get(k, 0))
               for k in keys)
    return stat, len(keys) - 1


def dynamic_case():
    from qiskit import QuantumCircuit
    from qiskit_aer.noise import (NoiseModel, ReadoutError, amplitude_damping_error, depolarizing_error,
                                  pauli_error, thermal_relaxation_error)
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(amplitude_damping_error(0.2).compose(depolarizing_error(0.05, 1)), ["ry", "h"])
    nm.add_all_qubit_quantum_error(thermal_relaxation_error(30.0, 20.0, 6.0), ["x"])
    nm.add_all_qubit_quantum_error(depolarizing_error(0.1, 2), ["cx"])
    nm.add_all_qubit_quantum_error(pauli_error([("X", 0.1), ("I", 0.9)]), ["reset"])
    nm.add_all_qubit_readout_error(ReadoutError([[0.9, 0.1], [0.2, 0.8]]))
    qc = QuantumCircuit(3, 4)
    qc.ry(1.1, 0)
    qc.h(1)
    qc.cx(1, 2)
    qc.measure(0, 0)                  # mid-circuit, its readout error decides the condition
    qc.reset(0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(2)
    qc.ry(0.7, 0)
    qc.cx(0, 1)
    qc.measure(2, 3)
    qc.measure([0, 1], [1, 2])
    return qc, nm


def rotations_case():
    """Layers of rotations with depolarizing and amplitude damping after each, CXs with two-qubit
    depolarizing, readout errors: the noisy random circuit of the benchmarks, on 4 qubits."""
    from qiskit import QuantumCircuit
    from qiskit_aer.noise import NoiseModel, ReadoutError, amplitude_damping_error, depolarizing_error
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(0.05, 1).compose(amplitude_damping_error(0.15)),
                                   ["rx", "ry", "rz"])
    nm.add_all_qubit_quantum_error(depolarizing_error(0.08, 2), ["cx"])
    nm.add_all_qubit_readout_error(ReadoutError([[0.95, 0.05], [0.1, 0.9]]))
    rng = np.random.default_rng(3)
    qc = QuantumCircuit(4, 4)
    for layer in range(3):
        for q in range(4):
            getattr(qc, ("rx", "ry", "rz")[int(rng.integers(3))])(float(rng.uniform(0, 2 * np.pi)), q)
        for a in range(layer % 2, 3, 2):
            qc.cx(a, a + 1)
    qc.measure(range(4), range(4))
    return qc, nm


@pytest.mark.parametrize("method", ["statevector", "sparse"])
@pytest.mark.parametrize("case, seed, min_dof", [(dynamic_case, 4, 8), (rotations_case, 7, 10)],
                         ids=["dynamic", "rotations"])
def test_noisy_circuits_follow_aers_density_matrix(case, seed, min_dof, method):
    pytest.importorskip("qiskit_aer")
    from qiskit_aer import AerSimulator
    from kxsim.qiskit import KxsimBackend
    qc, nm = case()
    ours = KxsimBackend(noise_model=nm).run(qc, shots=20000, seed_simulator=seed, method=method).result()
    assert ours.results[0].metadata["shot_path"] == "per-shot"
    theirs = AerSimulator(method="density_matrix", noise_model=nm).run(qc, shots=100000, seed_simulator=seed).result()
    stat, dof = two_sample_statistic(ours.get_counts(), theirs.get_counts())
    assert dof >= min_dof and stat < chi2_bound(dof), (stat, dof, ours.get_counts(), theirs.get_counts())
