"""Shot branching of dynamic circuits (statevector and sparse), the filter copy it uses, and the
per-shot path's reuse of read flags."""
import numpy as np
import pytest

pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister  # noqa: E402
from scipy.stats import chi2  # noqa: E402

import _lib_kx_sim as kx  # noqa: E402
from kxsim import _engine  # noqa: E402
from kxsim.qiskit import KxsimBackend  # noqa: E402
import kxsim.qiskit.branching as branching  # noqa: E402
import kxsim.qiskit.execution as execution  # noqa: E402
from kxsim.qiskit.conversion import build_program  # noqa: E402
from kxsim.records import batch, mask, rec  # noqa: E402

SV_METHODS = ["statevector", "sparse"]


def dynamic12(n=12, steps=4, seed=7):
    """Rotations on every qubit and entanglers, then at each step a mid-circuit measurement, a
    reset of the measured qubit and gates under the outcome; all qubits measured at the end."""
    rng = np.random.default_rng(seed)
    q, mid, out = QuantumRegister(n), ClassicalRegister(steps, "mid"), ClassicalRegister(n, "out")
    qc = QuantumCircuit(q, mid, out)
    for s in range(steps):
        for i in range(n):
            qc.ry(float(rng.uniform(0, np.pi)), i)
            qc.rz(float(rng.uniform(0, np.pi)), i)
        for i in range(0, n - 1, 2 - s % 2):
            qc.cx(i, i + 1)
        m = 3 * s % n
        qc.measure(m, mid[s])
        qc.reset(m)
        with qc.if_test((mid[s], 1)):
            qc.x((m + 5) % n)
            qc.ry(0.3, (m + 1) % n)
    for i in range(n):
        qc.rx(float(rng.uniform(0, np.pi)), i)
    qc.measure(range(n), out)
    return qc


def pooled_chi_square(a, b):
    """Two-sample chi-square of two count dictionaries, cells expected below 5 pooled into one;
    asserts at a false-alarm probability of 1e-6."""
    keys = sorted(set(a) | set(b))
    table = np.array([[a.get(k, 0) for k in keys], [b.get(k, 0) for k in keys]], dtype=float)
    small = table.sum(axis=0) < 10
    if small.any():
        table = np.concatenate([table[:, ~small], table[:, small].sum(axis=1, keepdims=True)], axis=1)
    scale = table.sum(axis=1, keepdims=True) / table.sum()
    expected = scale * table.sum(axis=0, keepdims=True)
    stat = ((table - expected) ** 2 / expected).sum()
    dof = table.shape[1] - 1
    assert stat < chi2.isf(1e-6, max(dof, 1)), (stat, dof)


def marginal(counts, pick):
    out = {}
    for key, value in counts.items():
        out[pick(key)] = out.get(pick(key), 0) + value
    return out


def as_counts(bits):
    keys = (bits.astype(np.int64) << np.arange(bits.shape[1], dtype=np.int64)).sum(axis=1)
    values, counts = np.unique(keys, return_counts=True)
    return dict(zip(values.tolist(), counts.tolist()))


@pytest.fixture(scope="module")
def aer():
    return pytest.importorskip("qiskit_aer").AerSimulator()


@pytest.mark.parametrize("method", SV_METHODS)
def test_branches_follow_the_per_shot_path_and_aer(method, aer):
    qc = dynamic12()
    shots = 8000
    ours = KxsimBackend().run(qc, shots=shots, seed_simulator=5, method=method).result()
    assert ours.results[0].metadata["shot_path"] == "branches"
    # the per-shot path on the state vector (on the sparse list it is slower by far)
    per_shot = as_counts(execution._repeated_shots(build_program(qc, "statevector"), 2000, None, 6))
    theirs = aer.run(qc, shots=4000, seed_simulator=5).result().get_counts()
    counts = {int(k.replace(" ", ""), 2): v for k, v in ours.get_counts().items()}
    theirs = {int(k.replace(" ", ""), 2): v for k, v in theirs.items()}
    # the mid-circuit register with two final bits, and two groups of final bits
    for pick in (lambda k: k & 0b111111, lambda k: (k >> 6) & 0x3F, lambda k: k >> 10):
        pooled_chi_square(marginal(counts, pick), marginal(per_shot, pick))
        pooled_chi_square(marginal(counts, pick), marginal(theirs, pick))


def counting_clones(monkeypatch):
    """Counts the copies the branches make and the most filters they hold at once."""
    seen = {"clones": 0, "live": 0, "peak": 0}

    class Engine:
        def __getattr__(self, name):
            return getattr(_engine, name)

        @staticmethod
        def clone(handle):
            seen["clones"] += 1
            seen["live"] += 1
            seen["peak"] = max(seen["peak"], seen["live"])
            return _engine.clone(handle)

    class Lib:
        def __getattr__(self, name):
            return getattr(kx, name)

        @staticmethod
        def new_native_filter(name):
            seen["live"] += 1
            seen["peak"] = max(seen["peak"], seen["live"])
            return kx.new_native_filter(name)

        @staticmethod
        def delete_native_filter(handle):
            seen["live"] -= 1
            return kx.delete_native_filter(handle)

    monkeypatch.setattr(branching, "_engine", Engine())
    monkeypatch.setattr(branching, "kx", Lib())
    return seen


@pytest.mark.parametrize("method", SV_METHODS)
def test_a_certain_measurement_splits_nothing(method, monkeypatch):
    qc = QuantumCircuit(3, 3)
    qc.x(0)
    qc.measure(0, 0)
    qc.reset(0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(1)
    with qc.if_test((qc.clbits[0], 0)):
        qc.x(2)
    qc.h(2)
    qc.measure([1, 2], [1, 2])
    seen = counting_clones(monkeypatch)
    shots = 4000
    result = KxsimBackend().run(qc, shots=shots, seed_simulator=3, method=method).result()
    assert result.results[0].metadata["shot_path"] == "branches"
    assert seen["clones"] == 0 and seen["live"] == 0
    counts = result.get_counts()
    assert set(counts) <= {"011", "111"}
    pooled_chi_square(counts, {"011": shots // 2, "111": shots // 2})


def test_a_wide_sparse_circuit_branches_on_its_measurements():
    n = 40
    theta = 1.1
    qc = QuantumCircuit(n, n + 1)
    qc.ry(theta, 0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.measure(0, n)
    qc.reset(0)
    with qc.if_test((qc.clbits[n], 1)):
        for q in range(1, n):
            qc.x(q)
    qc.h(0)
    qc.measure(range(n), range(n))
    shots = 6000
    result = KxsimBackend().run(qc, shots=shots, seed_simulator=4, method="sparse", memory=True).result()
    assert result.results[0].metadata["shot_path"] == "branches"
    bits = np.array([[int(c) for c in key[::-1]] for key in result.get_memory()])
    assert not bits[:, 1:n].any()          # the condition undid the chain in every branch
    p1 = np.sin(theta / 2) ** 2
    outcomes = as_counts(bits[:, [0, n]])
    pooled_chi_square(outcomes, {0: shots * (1 - p1) / 2, 1: shots * (1 - p1) / 2, 2: shots * p1 / 2,
                                 3: shots * p1 / 2})


@pytest.mark.parametrize("method", SV_METHODS)
def test_a_seed_repeats_the_branches(method):
    qc = dynamic12()
    run = lambda seed: KxsimBackend().run(qc, shots=500, seed_simulator=seed, method=method,
                                           memory=True).result().get_memory()
    first = run(21)
    assert run(21) == first
    assert run(22) != first


@pytest.mark.parametrize("limit", [1, 3])
def test_the_live_branch_bound_holds_and_keeps_the_results(limit, monkeypatch):
    qc = dynamic12()
    free = KxsimBackend().run(qc, shots=3000, seed_simulator=8, method="statevector",
                              memory=True).result().get_memory()
    seen = counting_clones(monkeypatch)
    monkeypatch.setattr(branching, "MAX_LIVE_BRANCHES", limit)
    bounded = KxsimBackend().run(qc, shots=3000, seed_simulator=8, method="statevector",
                                 memory=True).result().get_memory()
    assert seen["peak"] <= limit and seen["live"] == 0
    if limit == 1:
        assert seen["clones"] == 0      # every waiting branch is replayed from the start
    # the split draws do not depend on where a branch's state comes from
    assert bounded == free


# 14 qubits make a register of several blocks, and the X on the top qubit exchanges their slots
@pytest.mark.parametrize("type_name, n", [("StreamQPU", 5), ("StreamQPU", 14), ("StreamSparseQPU", 5)])
def test_a_clone_is_an_independent_copy(type_name, n, make_filter):
    h = make_filter(type_name)
    ops = batch(rec("reset", target_mask=n), rec("had", target_mask=mask(0, 1, 4)),
                rec("ry", target_mask=mask(2), angle=40.0), rec("x", target_mask=mask(3), condition_mask=mask(4)),
                rec("x", target_mask=mask(n - 1)), rec("read", target_mask=mask(1), result_flag=7))
    kx.put_instructions(h, ops, len(ops))
    c = _engine.clone(h)
    try:
        before, copy = np.zeros(1 << n, complex), np.zeros(1 << n, complex)
        kx.pull_state(h, before)
        kx.pull_state(c, copy)
        assert np.array_equal(before, copy)
        assert kx.fetch_read_result(c, 7, 1) == kx.fetch_read_result(h, 7, 1)
        gate = batch(rec("had", target_mask=mask(2)))
        kx.put_instructions(c, gate, 1)
        after = np.zeros(1 << n, complex)
        kx.pull_state(h, after)
        assert np.array_equal(after, before)
        kx.pull_state(c, copy)
        assert not np.allclose(copy, before)
    finally:
        kx.delete_native_filter(c)


def test_a_clone_of_a_filter_in_a_callers_buffer_has_memory_of_its_own(make_filter):
    h = make_filter("StreamQPU")
    buffer = np.zeros(8, complex)
    buffer[0] = 1.0
    kx.override_state_buffer(h, buffer)
    ops = batch(rec("had", target_mask=mask(0, 2)))
    kx.put_instructions(h, ops, len(ops))
    c = _engine.clone(h)
    try:
        kx.put_instructions(c, batch(rec("x", target_mask=mask(1))), 1)
        copy = np.zeros(8, complex)
        kx.pull_state(c, copy)
        assert np.allclose(np.abs(buffer[[0, 1, 4, 5]]), 0.5) and np.allclose(np.abs(copy[[2, 3, 6, 7]]), 0.5)
    finally:
        kx.delete_native_filter(c)


@pytest.mark.parametrize("type_name", ["StreamBitQPU", "StreamCliffordQPU"])
def test_clone_refuses_other_filter_types(type_name, make_filter):
    with pytest.raises(RuntimeError, match=r"^Error: clone\(\) needs a StreamQPU or StreamSparseQPU filter\.$"):
        _engine.clone(make_filter(type_name))
    with pytest.raises(RuntimeError, match="native filter not found"):
        _engine.clone(987654)


def conditions_on_unset_clbits():
    qc = QuantumCircuit(2, 3)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.h(1)
        qc.measure(1, 1)        # clbit 1 is set only in the shots where clbit 0 reads 1
    with qc.if_test((qc.clbits[1], 0)):
        qc.x(1)
    qc.measure(1, 2)
    return qc


@pytest.mark.parametrize("method", SV_METHODS)
def test_a_branch_reads_a_clbit_it_never_set_as_0(method):
    result = KxsimBackend().run(conditions_on_unset_clbits(), shots=2000, seed_simulator=2, method=method).result()
    assert result.results[0].metadata["shot_path"] == "branches"
    counts = result.get_counts()
    # where clbit 0 reads 0, clbit 1 was never set and reads 0, so the X ran and clbit 2 reads 1
    assert set(counts) == {"100", "101", "111"}
    pooled_chi_square(counts, {"100": 1000, "101": 500, "111": 500})


@pytest.mark.parametrize("method", ["statevector", "sparse", "stabilizer"])
def test_the_per_shot_path_reuses_flags_beyond_their_numbers(method, monkeypatch):
    prog = build_program(conditions_on_unset_clbits(), method)
    shots = 3000
    fresh = execution._repeated_shots(prog, shots, None, 9)
    # 200 flag numbers hold 39 shots of this stride: the flags are reused 77 times over
    monkeypatch.setattr(execution, "FLAG_MODULUS", 200)
    reused = execution._repeated_shots(prog, shots, None, 9)
    assert np.array_equal(reused, fresh)
    # where clbit 0 reads 0, clbit 1 was never set and reads 0, so the X ran and clbit 2 reads 1
    assert (reused[reused[:, 0] == 0][:, 1:] == [0, 1]).all()


def test_a_remote_run_reuses_flags_beyond_their_numbers(monkeypatch):
    from kxsim.executor import ExecutorProcess
    qc = conditions_on_unset_clbits()
    runs = []
    for modulus in (execution.FLAG_MODULUS, 200):
        monkeypatch.setattr(execution, "FLAG_MODULUS", modulus)
        with ExecutorProcess("StreamQPU", seed=3) as server:
            runs.append(KxsimBackend().run(qc, shots=600, method="statevector", memory=True,
                                           remote=f"{server.host}:{server.port}").result())
    assert runs[1].results[0].metadata["shot_path"] == "per-shot"
    assert runs[1].get_memory() == runs[0].get_memory()
