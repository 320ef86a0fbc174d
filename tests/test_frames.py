"""The Pauli-frame sampler: kxsim._engine.sample_frames and the Qiskit route's frame path. Shot
distributions are compared by chi-square with the per-shot path (every shot its own program on the
stabilizer filter) and with stim."""
import math

import numpy as np
import pytest

from helpers import chi2_bound
from kxsim import _engine
from kxsim import records as R

qiskit = pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister  # noqa: E402

from kxsim.qiskit import KxsimBackend  # noqa: E402
from kxsim.qiskit import execution  # noqa: E402
from kxsim.qiskit.conversion import build_program  # noqa: E402

SHOTS = 4000


def counts_of(bits):
    rows, counts = np.unique(np.asarray(bits, dtype=np.uint8), axis=0, return_counts=True)
    return {r.tobytes(): int(c) for r, c in zip(rows, counts)}


def assert_same_distribution(a, b):
    """Two-sample chi-square test of two bit matrices (shots x clbits)."""
    a, b = counts_of(a), counts_of(b)
    na, nb = sum(a.values()), sum(b.values())
    stat = sum((a.get(k, 0) * math.sqrt(nb / na) - b.get(k, 0) * math.sqrt(na / nb)) ** 2 /
               (a.get(k, 0) + b.get(k, 0)) for k in set(a) | set(b))
    assert stat < chi2_bound(len(set(a) | set(b)) - 1), (stat, len(a), len(b))


def ghz(n):
    qc = QuantumCircuit(n, n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.measure(range(n), range(n))
    return qc, "H 0\n" + "".join(f"CX {q} {q + 1}\n" for q in range(n - 1)) + "M " + " ".join(map(str, range(n)))


def repetition_code(d=3, rounds=3):
    """Data in |+>^d, ZZ checks measured and reset each round, an X on data 0 when the first
    check of round 0 fired; clbits in measurement order, so that stim's record is the same."""
    data, anc = QuantumRegister(d, "d"), QuantumRegister(d - 1, "a")
    cr = ClassicalRegister(rounds * (d - 1) + d, "c")
    qc = QuantumCircuit(data, anc, cr)
    qc.h(data)
    lines = ["H " + " ".join(map(str, range(d)))]
    k = 0
    for r in range(rounds):
        for i in range(d - 1):
            qc.cx(data[i], anc[i])
            qc.cx(data[i + 1], anc[i])
            lines.append(f"CX {i} {d + i} {i + 1} {d + i}")
        for i in range(d - 1):
            qc.measure(anc[i], cr[k])
            qc.reset(anc[i])
            lines.append(f"MR {d + i}")
            k += 1
        if r == 0:
            with qc.if_test((cr[0], 1)):
                qc.x(data[0])
            lines.append(f"CX rec[-{d - 1}] 0")
    qc.measure(data, cr[k:])
    lines.append("M " + " ".join(map(str, range(d))))
    return qc, "\n".join(lines)


def other_bases():
    """Random mid-circuit outcomes in the X and Y bases, a conditioned Z and Y on them, quarter
    turns about X and about ZZ."""
    qc = QuantumCircuit(4, 6)
    qc.h(0)
    qc.cx(0, 1)
    qc.sx(2)
    qc.h(0)
    qc.measure(0, 0)                       # X basis of a Bell half: random
    qc.sdg(1)
    qc.h(1)
    qc.measure(1, 1)                       # Y basis: random
    with qc.if_test((qc.clbits[0], 1)):
        qc.z(2)
    with qc.if_test((qc.clbits[1], 0)):
        qc.y(3)
    qc.rzz(math.pi / 2, 2, 3)
    qc.h(2)
    qc.cz(0, 3)
    qc.measure([2, 3], [2, 3])
    qc.reset(0)
    qc.h(0)
    qc.s(0)
    qc.sdg(0)
    qc.h(0)
    qc.measure(0, 4)                       # back to |0>: always 0
    qc.measure(1, 5)                       # repeats clbit 1's outcome
    text = """H 0
CX 0 1
SQRT_X 2
H 0
M 0
S_DAG 1
H 1
M 1
CZ rec[-2] 2
X 3
CY rec[-1] 3
SQRT_ZZ 2 3
H 2
CZ 0 3
M 2 3
R 0
M 0 1"""
    return qc, text


CASES = {"ghz": ghz(6), "repetition": repetition_code(), "bases": other_bases()}


def run(qc, seed, shots=SHOTS):
    result = KxsimBackend().run(qc, shots=shots, seed_simulator=seed, method="stabilizer", memory=True).result()
    memory = result.get_memory()
    bits = np.array([[int(ch) for ch in m.replace(" ", "")[::-1]] for m in memory], dtype=np.uint8)
    return result.results[0].metadata, bits


@pytest.mark.parametrize("name", sorted(CASES))
def test_frame_shots_follow_the_per_shot_path_and_stim(name):
    stim = pytest.importorskip("stim")
    qc, text = CASES[name]
    meta, ours = run(qc, seed=5)
    assert meta["shot_path"] == "frames"
    per_shot = execution._repeated_shots(build_program(qc, "stabilizer"), SHOTS, None, 6)
    theirs = stim.Circuit(text).compile_sampler(seed=7).sample(SHOTS).astype(np.uint8)
    assert ours.shape == per_shot.shape == theirs.shape
    assert len(counts_of(ours)) > 1      # the outcomes are random, so the comparison means something
    assert_same_distribution(ours, per_shot)
    assert_same_distribution(ours, theirs)


def test_fixed_outcomes_of_the_bases_circuit():
    _, bits = run(CASES["bases"][0], seed=2, shots=2000)
    assert not bits[:, 4].any()                          # a reset qubit through H S S-dagger H
    assert np.array_equal(bits[:, 5], bits[:, 1])        # a Z reading after the Y-basis reading
    assert 0.4 < bits[:, 0].mean() < 0.6 and 0.4 < bits[:, 1].mean() < 0.6


def test_seeded_runs_repeat_and_seeds_differ():
    qc = CASES["repetition"][0]
    _, a = run(qc, seed=11, shots=500)
    _, b = run(qc, seed=11, shots=500)
    _, c = run(qc, seed=12, shots=500)
    assert np.array_equal(a, b)
    assert not np.array_equal(a, c)


def test_a_conditioned_non_pauli_runs_shot_by_shot():
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.h(1)
    qc.measure(1, 1)
    meta, bits = run(qc, seed=3, shots=3000)
    assert meta["shot_path"] == "per-shot" and meta["method"] == "stabilizer"
    # clbit 1 is 0 when clbit 0 is 0, a fair coin when it is 1
    assert not bits[bits[:, 0] == 0, 1].any()
    assert 0.4 < bits[bits[:, 0] == 1, 1].mean() < 0.6


def test_auto_and_the_sampler_take_the_frame_path(monkeypatch):
    from kxsim.qiskit.primitives import SamplerV2
    taken = []
    real = execution.frame_shots

    def spy(prog, shots, seed):
        bits = real(prog, shots, seed)
        taken.append(bits is not None)
        return bits

    monkeypatch.setattr(execution, "frame_shots", spy)
    qc = CASES["repetition"][0]
    result = KxsimBackend().run(qc, shots=100, seed_simulator=1).result()   # method "auto"
    assert result.results[0].metadata == {"method": "stabilizer", "sampled": False, "shot_path": "frames"}
    sampled = SamplerV2(seed=4).run([qc], shots=300).result()[0].data.c
    assert sampled.num_shots == 300
    assert taken == [True, True]


def test_kxsim_run_takes_the_frame_path(monkeypatch, tmp_path, capsys):
    from qiskit import qasm2

    from kxsim import qasm_run
    taken = []
    real = execution.frame_shots
    monkeypatch.setattr(execution, "frame_shots", lambda *a: taken.append(1) or real(*a))
    path = tmp_path / "ghz.qasm"
    path.write_text(qasm2.dumps(CASES["ghz"][0]))
    assert qasm_run.main([str(path), "--shots", "400", "--seed", "2"]) == 0
    rows = capsys.readouterr().out.splitlines()[1:]
    assert {line.split()[0] for line in rows} == {"000000", "111111"}
    assert taken == [1]


def records_of(*ops):
    return R.batch(*ops)


GOOD = records_of(R.rec("reset", target_mask=1), R.rec("had", target_mask=1), R.rec("read", target_mask=1,
                                                                                      result_flag=2))


@pytest.mark.parametrize("args, text", [
    ((GOOD.view(np.uint64).astype(np.float64), 10, None, np.zeros((10, 1), np.uint8), 2), "records must be"),
    ((GOOD.view(np.uint8)[:-8], 10, None, np.zeros((10, 1), np.uint8), 2), "records must be"),
    ((GOOD, 10, None, np.zeros((10, 1), np.int32), 2), "output must be a writeable C-contiguous 2-D uint8"),
    ((GOOD, 10, None, np.zeros(10, np.uint8), 2), "output must be a writeable C-contiguous 2-D uint8"),
    ((GOOD, 10, None, np.zeros((2, 10), np.uint8).T, 2), "output must be a writeable C-contiguous 2-D uint8"),
    ((GOOD, 10, None, np.zeros((9, 1), np.uint8), 2), "output has 9 rows for 10 shots"),
    ((GOOD, 10, None, np.zeros((10, 1), np.uint8), 1), "first_flag must name a read flag"),
    ((GOOD, -1, None, np.zeros((10, 1), np.uint8), 2), "shots must be an integer"),
    ((GOOD, 10, -3, np.zeros((10, 1), np.uint8), 2), "seed must be None or an integer"),
    ((GOOD, 10, None, [[0]] * 10, 2), "output must be a NumPy array"),
    ((records_of(R.rec("reset", target_mask=2), R.rec("had", target_mask=1), R.rec("read", target_mask=1,
                                                                                   result_flag=2),
                 R.rec("had", target_mask=2, classical_condition=2)), 10, None, np.zeros((10, 1), np.uint8), 2),
     "Error: the frame sampler takes only Pauli gates and flag operations under a condition on a measured flag; "
     "qc.had() is conditioned on flag 2."),
    ((records_of(R.rec("reset", target_mask=1), R.rec("t", target_mask=1)), 10, None, np.zeros((10, 1), np.uint8),
      2), "qc.t has not been implemented for the Clifford sim."),
    ((records_of(R.rec("had", target_mask=1)), 10, None, np.zeros((10, 1), np.uint8), 2),
     "qc.reset() has not been called or did not succeed."),
])
def test_bad_input_is_refused_with_a_clear_text(args, text):
    out = args[3]
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(RuntimeError) as refused:
        _engine.sample_frames(*args)
    assert text in str(refused.value)
    if before is not None:
        assert np.array_equal(out, before)   # a refused call writes nothing


def test_the_engine_call_fills_the_rows_it_is_given():
    out = np.full((300, 3), 7, np.uint8)     # more rows than shots: the rest stay as they were
    ops = records_of(R.rec("reset", target_mask=2), R.rec("had", target_mask=1), R.rec("x", target_mask=2,
                                                                                    condition_mask=1),
                     R.rec("read", target_mask=3, result_flag=2))
    _engine.sample_frames(ops, 200, 9, out, 2)
    assert np.array_equal(out[:200, 0], out[:200, 1]) and set(out[:200, 0].tolist()) == {0, 1}
    assert not out[:200, 2].any()            # flag 4 is never written
    assert (out[200:] == 7).all()
    again = np.zeros((200, 3), np.uint8)
    _engine.sample_frames(ops, 200, 9, again, 2)
    assert np.array_equal(again, out[:200])
