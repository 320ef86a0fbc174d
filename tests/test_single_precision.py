"""The single-precision state vector (kxsim._engine.set_precision) and precision="single" on the
Qiskit route: every record and read agrees with double precision within 1e-5, sampled counts
follow the exact distribution, and the default keeps the double register's bits."""
import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.quantum_info import Statevector

import _lib_kx_sim as kx
from kxsim import _engine
from kxsim.qiskit import KxsimBackend, KxsimError
from kxsim.qiskit.execution import statevector
from kxsim.records import batch, rec
from helpers import assert_counts_follow, flags
from test_fusion import random_program


def filter_with(make_filter, precision=None, fusion=None, seed=None):
    handle = make_filter("StreamQPU")
    if precision is not None:
        _engine.set_precision(handle, precision)
    if fusion is not None:
        _engine.set_gate_fusion(handle, fusion)
    if seed is not None:
        kx.random_seed(handle, seed)
    return handle


def state_of(handle, n):
    out = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, out)
    return out


def final_state(make_filter, n, ops, precision=None, fusion=None, seed=None):
    handle = filter_with(make_filter, precision, fusion, seed)
    kx.put_instructions(handle, ops, len(ops))
    return state_of(handle, n)


@pytest.mark.parametrize("n", [1, 2, 3, 9, 13, 17])
@pytest.mark.parametrize("fusion", [None, 2, 4, 5])
def test_single_states_agree_with_double(make_filter, n, fusion):
    """Every gate kind on low and high qubits, with controls and anti-controls, gate by gate and
    fused."""
    ops = random_program(n, seed=31 * n + (fusion or 0))
    double = final_state(make_filter, n, ops)
    single = final_state(make_filter, n, ops, "single", fusion)
    assert np.max(np.abs(single - double)) < 1e-5
    assert abs(np.vdot(single, single).real - 1.0) < 1e-5


def wide_program(n, seed):
    """Gates on more qubits than a tile of a threaded register holds (a Hadamard and a phase with
    n - 2 controls, two of them anti-controls), from a state where their controls hold, then
    random gates. Returns the records and the same without the wide gates."""
    controls = ((1 << (n - 1)) - 1) & ~0b100
    start = [rec("reset", target_mask=n), rec("x", target_mask=controls & ~0b11),
             rec("had", target_mask=(1 << (n - 1)) | 0b100)]
    wide = [rec("had", target_mask=1 << (n - 1), condition_mask=controls, negated_condition_mask=0b11),
            rec("phase", target_mask=1 << 2, condition_mask=controls, negated_condition_mask=0b11, angle=70.0)]
    rest = list(random_program(n, seed=seed, count=150))[1:]
    return batch(*start, *wide, *rest), batch(*start, *rest)


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("fusion", [None, 4])
def test_single_gates_wider_than_a_tile_agree_with_double(make_filter, threads, fusion):
    """18 qubits, on one thread and on the pool: tiles of at most 15 qubits, so the wide gates go
    over the whole register between the tiles' passes."""
    n = 18
    ops, without = wide_program(n, seed=3)
    double = final_state(make_filter, n, ops)
    assert np.max(np.abs(final_state(make_filter, n, without) - double)) > 1e-2  # the wide gates matter
    handle = filter_with(make_filter)
    kx.setup_sim_params(handle, 0, 0, threads, 0, 0, 1, 0)
    _engine.set_precision(handle, "single")
    if fusion is not None:
        _engine.set_gate_fusion(handle, fusion)
    kx.put_instructions(handle, ops, len(ops))
    assert np.max(np.abs(state_of(handle, n) - double)) < 1e-5


def pauli_program(n, seed):
    """Pauli rotations (with controls), a commuting pcp group, Pauli and Z measurements, a write,
    released qubits and the reads of their flags, on a state with every amplitude nonzero."""
    rng = np.random.default_rng(seed)
    out = list(random_program(n, seed, count=60))
    for _ in range(12):
        x, z = int(rng.integers(1 << n)), int(rng.integers(1 << n))
        controls = int(rng.integers(1 << n)) & ~(x | z) if rng.integers(2) else 0
        out.append(rec("ppr", target_mask=x, condition_mask=z, result_flag=controls,
                       angle=float(rng.uniform(-180, 180))))
    out += [rec("pcp", target_mask=0b0011, condition_mask=0, angle=2000.0),
            rec("pcp", target_mask=0, condition_mask=0b1100 & ((1 << n) - 1), angle=2001.0)]
    out += [rec("ppm", target_mask=0b101 & ((1 << n) - 1), condition_mask=0b110 & ((1 << n) - 1), angle=1.0,
                result_flag=2),
            rec("read", target_mask=1 << (n - 1), result_flag=3),
            rec("ry", target_mask=1, angle=40.0),
            rec("write", target_mask=0b10 & ((1 << n) - 1), condition_mask=0b10, result_flag=4),
            rec("ppm", target_mask=0, condition_mask=1, angle=-1.0, result_flag=6)]
    return batch(*out)


@pytest.mark.parametrize("n", [3, 6, 11, 17])  # 17: the collapse of a measurement shared out to threads
def test_pauli_records_measurements_and_reads_agree_with_double(make_filter, n):
    """The same seed gives the same draws: the same outcomes, then states and reads within 1e-5."""
    ops = pauli_program(n, seed=n)
    handles = {}
    for precision in ("double", "single"):
        h = filter_with(make_filter, precision, seed=99)
        kx.put_instructions(h, ops, len(ops))
        handles[precision] = h
    d, s = handles["double"], handles["single"]
    assert flags(s, 2, 6) == flags(d, 2, 6)
    assert np.max(np.abs(state_of(s, n) - state_of(d, n))) < 1e-5
    for x, z in [(1, 0), (0, 1), (3, 5), (6, 6), ((1 << n) - 1, 1)]:
        assert abs(kx.pps(s, x, z) - kx.pps(d, x, z)) < 1e-5
    for value, mask in [(0, 1), (1, 1), (2, 3), (5, 7)]:
        assert abs(kx.peek_read_probability(s, value, mask, 0.0) - kx.peek_read_probability(d, value, mask, 0.0)) < 1e-5
    picks = {}
    for name, h in handles.items():
        idx, amp = np.zeros(4, dtype=np.uint64), np.zeros(4, dtype=np.complex128)
        kx.peek_n_biggest_terms(h, 4, idx, amp)
        one = np.zeros(1, dtype=np.complex128)
        kx.peek_value(h, int(idx[0]), one)
        sub = np.zeros(4, dtype=np.complex128)
        text = kx.pull_state_specific(h, sub, 0b11)
        picks[name] = (idx, amp, one, sub, text)
    assert np.max(np.abs(picks["single"][1] - picks["double"][1])) < 1e-5
    assert np.max(np.abs(picks["single"][2] - picks["double"][2])) < 1e-5
    assert np.max(np.abs(picks["single"][3] - picks["double"][3])) < 1e-5
    assert picks["single"][4] == picks["double"][4]


def test_state_calls_agree_with_double(make_filter):
    """push_state (whole and on a qubit range), postselect, normalize and check_state."""
    n = 5
    rng = np.random.default_rng(3)
    whole = rng.normal(size=1 << n) + 1j * rng.normal(size=1 << n)
    whole /= np.linalg.norm(whole)
    part = np.array([0.6, 0.8j])
    results = {}
    for precision in ("double", "single"):
        h = filter_with(make_filter, precision)
        kx.put_instructions(h, batch(rec("reset", target_mask=n)), 1)
        kx.push_state(h, whole, 0)
        kx.push_state(h, part, 0b100)
        kx.postselect(h, 1, 0b1)
        total = kx.normalize(h)
        results[precision] = (state_of(h, n), total)
        assert kx.check_state(h, results[precision][0], 1e-6, 0)
        assert not kx.check_state(h, np.zeros(1 << n, dtype=np.complex128), 1e-3, 0)
    assert np.max(np.abs(results["single"][0] - results["double"][0])) < 1e-5
    assert abs(results["single"][1] - results["double"][1]) < 1e-6


def test_noise_channels_agree_with_double(make_filter):
    """A Pauli channel, a one-qubit and a two-qubit Kraus channel and a readout error: the same
    draws give the same branches."""
    g = 0.3
    damping = np.array([[[1, 0], [0, np.sqrt(1 - g)]], [[0, np.sqrt(g)], [0, 0]]], dtype=np.complex128)
    pauli = _engine.register_pauli_channel(1, [0.1, 0.2, 0.3])
    kraus1 = _engine.register_kraus_channel(1, damping)
    kraus2 = _engine.register_kraus_channel(2, np.stack([np.kron(a, b) for a in damping for b in damping]))
    readout = _engine.register_readout_error(1, np.array([[0.8, 0.2], [0.3, 0.7]]))
    n = 4
    ops = batch(random_program(n, 5, count=40),
                *[rec("noise", target_mask=1 << q, condition_mask=c) for q in range(n) for c in (pauli, kraus1)],
                rec("noise", target_mask=0b1010, condition_mask=kraus2),
                rec("read", target_mask=1, result_flag=2),
                rec("readout_error", target_mask=1, condition_mask=readout, result_flag=2))
    for seed in range(5):
        states = {p: final_state(make_filter, n, ops, p, seed=seed) for p in ("double", "single")}
        assert np.max(np.abs(states["single"] - states["double"])) < 1e-5


def test_default_and_double_keep_the_bits(make_filter):
    """The default, an explicit "double", and "double" again after a single-precision reset give
    the double register's very bits; single precision does round differently."""
    n = 9
    ops = random_program(n, seed=11)
    default = final_state(make_filter, n, ops)
    assert final_state(make_filter, n, ops, "double").tobytes() == default.tobytes()
    h = filter_with(make_filter, "single")
    kx.put_instructions(h, ops, len(ops))
    single = state_of(h, n)
    _engine.set_precision(h, "double")
    kx.put_instructions(h, ops, len(ops))
    assert state_of(h, n).tobytes() == default.tobytes()
    assert single.tobytes() != default.tobytes()


def test_memory_limit_counts_eight_bytes_an_amplitude(make_filter):
    """With a 1 GB limit double precision refuses 27 qubits (2 GB), single precision 28 (2 GB) but
    not the 1 GB of 27 (not allocated here: the refusal comes first)."""
    for precision, n in (("double", 27), ("single", 28)):
        h = filter_with(make_filter, precision)
        kx.setup_sim_params(h, 0, 1, 0, 0, 0, 1, 0)
        with pytest.raises(RuntimeError, match=f"RAM size for {n} qubits requires 2 GB"):
            kx.put_instructions(h, batch(rec("reset", target_mask=n)), 1)


def test_clone_copies_a_single_register(make_filter):
    n = 6
    ops = random_program(n, seed=2)
    h = filter_with(make_filter, "single")
    kx.put_instructions(h, ops, len(ops))
    twin = _engine.clone(h)
    try:
        assert state_of(twin, n).tobytes() == state_of(h, n).tobytes()
        more = batch(rec("had", target_mask=1), rec("x", target_mask=2, condition_mask=1))
        kx.put_instructions(twin, more, len(more))
        kx.put_instructions(h, more, len(more))
        assert state_of(twin, n).tobytes() == state_of(h, n).tobytes()
    finally:
        kx.delete_native_filter(twin)


@pytest.mark.parametrize("args,message", [
    ((0, "single"), "Error: native filter not found."),
    (("StreamQPU", "half"), 'Error: set_precision() takes "single" or "double", not "half".'),
    (("StreamQPU", ""), 'Error: set_precision() takes "single" or "double", not "".'),
    (("StreamQPU", 1), 'Error: set_precision() takes "single" or "double", not a value of type int.'),
    (("StreamQPU", None), 'Error: set_precision() takes "single" or "double", not a value of type NoneType.'),
    (("StreamQPU",), "Error: argument parsing error."),
])
def test_bad_precision_values_raise_runtime_errors(make_filter, args, message):
    args = tuple(make_filter(a) if a == "StreamQPU" else a for a in args)
    with pytest.raises(RuntimeError) as raised:
        _engine.set_precision(*args)
    assert str(raised.value) == message


def test_no_caller_array_as_single_state_and_the_state_stays(make_filter):
    n = 3
    ops = random_program(n, seed=4)
    h = filter_with(make_filter, "single")
    kx.put_instructions(h, ops, len(ops))
    before = state_of(h, n)
    with pytest.raises(RuntimeError, match="single-precision register cannot take the caller's complex128 array"):
        kx.override_state_buffer(h, np.zeros(1 << n, dtype=np.complex128))
    assert state_of(h, n).tobytes() == before.tobytes()


def test_other_filters_keep_the_setting_and_ignore_it(make_filter):
    ops = batch(rec("reset", target_mask=2), rec("had", target_mask=1), rec("x", target_mask=2, condition_mask=1))
    for type_name in ("StreamSparseQPU", "StreamCliffordQPU", "StreamBitQPU"):
        handle = make_filter(type_name)
        _engine.set_precision(handle, "single")
        kx.put_instructions(handle, ops, len(ops))


def layered_circuit(n, seed, measure=True):
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n)
    for _ in range(4):
        for q in range(n):
            qc.h(q)
            qc.rz(float(rng.uniform(0, 6.3)), q)
        for q in range(n - 1):
            qc.cx(q, q + 1)
        qc.cry(float(rng.uniform(0, 6.3)), n - 1, 0)
    if measure:
        qc.measure_all()
    return qc


def test_route_statevector_in_single_precision():
    qc = layered_circuit(7, 1, measure=False)
    assert np.max(np.abs(statevector(qc, precision="single") - Statevector(qc).data)) < 1e-5


@pytest.mark.parametrize("where", ["backend", "run"])
def test_route_samples_follow_the_distribution(where):
    n = 4
    qc = layered_circuit(n, 2)
    probabilities = Statevector(layered_circuit(n, 2, measure=False)).probabilities_dict()
    backend = KxsimBackend(precision="single") if where == "backend" else KxsimBackend()
    options = {} if where == "backend" else {"precision": "single"}
    result = backend.run(qc, shots=4000, seed_simulator=5, method="statevector", **options).result()
    assert_counts_follow(result.get_counts(), probabilities)


def test_route_per_shot_runs_in_single_precision():
    """A gate after a measurement: every shot (or branch) runs its own program on the register."""
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    qc.cx(0, 1)
    qc.ry(1.1, 1)
    qc.measure(1, 1)
    counts = KxsimBackend(precision="single").run(qc, shots=4000, seed_simulator=3).result().get_counts()
    c, s = np.cos(0.55) ** 2, np.sin(0.55) ** 2
    assert_counts_follow(counts, {"00": 0.5 * c, "10": 0.5 * s, "01": 0.5 * s, "11": 0.5 * c})


@pytest.mark.parametrize("make,message", [
    (lambda: KxsimBackend(precision="half"), "precision must be 'double' or 'single', not 'half'"),
    (lambda: KxsimBackend(method="sparse", precision="single"),
     "precision='single' is a form of the statevector method only, not of 'sparse'"),
    (lambda: KxsimBackend().run(QuantumCircuit(1), method="stabilizer", precision="single"),
     "precision='single' is a form of the statevector method only, not of 'stabilizer'"),
    (lambda: KxsimBackend().run(QuantumCircuit(1), method="bits", precision="single"),
     "precision='single' is a form of the statevector method only, not of 'bits'"),
    (lambda: KxsimBackend().run(QuantumCircuit(1), precision=None), "precision must be 'double' or 'single', not None"),
    (lambda: KxsimBackend(remote="localhost:1", precision="single"),
     "precision='single' runs on the local state vector only, not through remote"),
    (lambda: statevector(QuantumCircuit(1), method="sparse", precision="single"),
     "precision='single' is a form of the statevector method only, not of 'sparse'"),
])
def test_route_refuses_precisions_it_has_not(make, message):
    with pytest.raises(KxsimError) as raised:
        make()
    assert str(raised.value) == message


def test_noisy_trajectories_start_every_shot_afresh_in_single_precision():
    """Noisy shots run as trajectories from a common start, each shot back on a copy of it: the X
    after the first noisy gate flips qubit 0 once in every shot, never back."""
    noise = pytest.importorskip("qiskit_aer.noise")
    nm = noise.NoiseModel()
    nm.add_all_qubit_quantum_error(noise.amplitude_damping_error(0.3), ["h"])
    qc = QuantumCircuit(3, 3)
    qc.h(1)
    qc.x(0)
    qc.h(2)
    qc.measure(range(3), range(3))
    single = KxsimBackend(noise_model=nm, precision="single").run(qc, shots=2000, seed_simulator=4).result()
    counts = single.get_counts()
    assert all(key[-1] == "1" for key in counts), counts
    double = KxsimBackend(noise_model=nm).run(qc, shots=2000, seed_simulator=4).result().get_counts()
    for key in set(counts) | set(double):     # the same distribution as in double precision
        assert abs(counts.get(key, 0) - double.get(key, 0)) < 5 * np.sqrt(2000 * 0.25 * 2) + 1, (counts, double)
