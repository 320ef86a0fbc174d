"""Noise records on every back end: seeded shots against exact noisy distributions from a small
density-matrix reference, the repeat of seeded runs, and every refusal."""
import numpy as np
import pytest

import _lib_kx_sim as kx
from kxsim import _engine
from kxsim.records import batch, mask, rec
from helpers import assert_counts_follow
from reference import HADAMARD, PAULI_X, PAULI_Y, ry_matrix

SHOTS = 3000
PAULI = [np.eye(2, dtype=complex), PAULI_X, PAULI_Y, np.diag([1, -1]).astype(complex)]
QUANTUM = ["StreamQPU", "StreamSparseQPU"]


def embed(matrix, qubits, n):
    """The operator of `matrix` (basis bit k = qubits[k]) on an n-qubit register (bit q = qubit q)."""
    k = len(qubits)
    full = np.zeros((1 << n, 1 << n), dtype=complex)
    for col in range(1 << n):
        sub_col = sum(((col >> q) & 1) << j for j, q in enumerate(qubits))
        rest = col & ~sum(1 << q for q in qubits)
        for sub_row in range(1 << k):
            row = rest | sum(((sub_row >> j) & 1) << q for j, q in enumerate(qubits))
            full[row, col] += matrix[sub_row, sub_col]
    return full


def one(matrix, q, n):
    return embed(matrix, [q], n)


def cnot(c, t, n):
    u = np.zeros((1 << n, 1 << n))
    for i in range(1 << n):
        u[i ^ (((i >> c) & 1) << t), i] = 1
    return u


def pauli_operator(index, n):
    out = np.eye(1, dtype=complex)
    for k in reversed(range(n)):
        out = np.kron(out, PAULI[(index >> (2 * k)) & 3])
    return out


def pauli_kraus(probabilities, n):
    """Kraus operators of the Pauli channel whose non-identity probabilities are given by index."""
    full = [1 - sum(probabilities)] + list(probabilities)
    return [np.sqrt(p) * pauli_operator(i, n) for i, p in enumerate(full) if p > 0]


def random_kraus(rng, n, count):
    """A random trace-preserving channel: the blocks of a random isometry."""
    d = 1 << n
    z = rng.normal(size=(d * count, d)) + 1j * rng.normal(size=(d * count, d))
    q, _ = np.linalg.qr(z)
    return [q[i * d:(i + 1) * d, :] for i in range(count)]


def amplitude_damping(gamma):
    return [np.array([[1, 0], [0, np.sqrt(1 - gamma)]]), np.array([[0, np.sqrt(gamma)], [0, 0]])]


def exact_distribution(steps, n):
    """Outcome probabilities of `steps` (unitaries, and lists of Kraus operators) on |0...0>."""
    rho = np.zeros((1 << n, 1 << n), dtype=complex)
    rho[0, 0] = 1
    for step in steps:
        ops = step if isinstance(step, list) else [step]
        rho = sum(k @ rho @ k.conj().T for k in ops)
    return {i: float(rho[i, i].real) for i in range(1 << n)}


def shot_counts(handle, program, n, shots=SHOTS, first_flag=2):
    counts = {}
    for _ in range(shots):
        kx.put_instructions(handle, program, len(program))
        value = kx.fetch_read_result(handle, first_flag, n)
        counts[value] = counts.get(value, 0) + 1
    return counts


def noise(channel, *qubits, offset=0):
    return rec("noise", target_mask=mask(*qubits), condition_mask=channel, target_offset=offset)


# A two-qubit state with every amplitude non-zero, then Hadamards so that phase errors show.
def prep_records():
    return [rec("reset", target_mask=2), rec("ry", target_mask=mask(0), angle=70.0),
            rec("ry", target_mask=mask(1), angle=130.0), rec("x", target_mask=mask(1), condition_mask=mask(0))]


def prep_unitary():
    return cnot(0, 1, 2) @ one(ry_matrix(130.0), 1, 2) @ one(ry_matrix(70.0), 0, 2)


def finish_records():
    return [rec("had", target_mask=mask(0, 1)), rec("read", target_mask=mask(0, 1), result_flag=2)]


FINISH = one(HADAMARD, 1, 2) @ one(HADAMARD, 0, 2)

# Clifford preparation for the stabilizer back end: a Bell pair with an S on qubit 1.
CLIFFORD_PREP = [rec("reset", target_mask=2), rec("had", target_mask=mask(0)),
                 rec("x", target_mask=mask(1), condition_mask=mask(0)), rec("s", target_mask=mask(1))]
CLIFFORD_UNITARY = one(np.diag([1, 1j]), 1, 2) @ cnot(0, 1, 2) @ one(HADAMARD, 0, 2)

PAULI_1 = [0.1, 0.15, 0.2]
PAULI_2 = list(np.random.default_rng(7).dirichlet(np.ones(16))[1:] * 0.8)


@pytest.mark.parametrize("kind", QUANTUM + ["StreamCliffordQPU"])
@pytest.mark.parametrize("case", ["pauli1", "pauli2", "pauli_as_kraus"])
def test_pauli_channels_follow_the_exact_distribution(make_filter, kind, case):
    if case == "pauli1":
        channel, qubits, kraus = _engine.register_pauli_channel(1, PAULI_1), [1], pauli_kraus(PAULI_1, 1)
    elif case == "pauli2":
        channel, qubits, kraus = _engine.register_pauli_channel(2, PAULI_2), [0, 1], pauli_kraus(PAULI_2, 2)
    else:  # depolarizing on qubit 0 given as Kraus operators: still a Pauli channel
        kraus = pauli_kraus([0.1, 0.1, 0.1], 1)
        channel, qubits = _engine.register_kraus_channel(1, np.array(kraus)), [0]
    h = make_filter(kind)
    kx.random_seed(h, 11)
    clifford = kind == "StreamCliffordQPU"
    prep, u = (CLIFFORD_PREP, CLIFFORD_UNITARY) if clifford else (prep_records(), prep_unitary())
    program = batch(prep, noise(channel, *qubits), finish_records())
    expected = exact_distribution([u, [embed(k, qubits, 2) for k in kraus], FINISH], 2)
    assert_counts_follow(shot_counts(h, program, 2), expected)


@pytest.mark.parametrize("kind", QUANTUM)
@pytest.mark.parametrize("case", ["damping", "random1", "random2", "random2_reversed"])
def test_kraus_channels_follow_the_exact_distribution(make_filter, kind, case):
    rng = np.random.default_rng(3)
    if case == "damping":
        kraus, qubits = amplitude_damping(0.35), [1]
    elif case == "random1":
        kraus, qubits = random_kraus(rng, 1, 3), [0]
    else:
        kraus, qubits = random_kraus(rng, 2, 3), [0, 1]
    # Channel qubit k is the k-th lowest qubit of the record: a channel meant for (1, 0) is the
    # same channel with its qubits exchanged.
    operators = kraus
    if case == "random2_reversed":
        swap = cnot(0, 1, 2) @ cnot(1, 0, 2) @ cnot(0, 1, 2)
        operators = [swap @ k @ swap for k in kraus]
        kraus_on_register = [embed(k, [1, 0], 2) for k in kraus]
    else:
        kraus_on_register = [embed(k, qubits, 2) for k in kraus]
    channel = _engine.register_kraus_channel(len(qubits), np.array(operators))
    h = make_filter(kind)
    kx.random_seed(h, 5)
    program = batch(prep_records(), noise(channel, *qubits), finish_records())
    expected = exact_distribution([prep_unitary(), kraus_on_register, FINISH], 2)
    assert_counts_follow(shot_counts(h, program, 2), expected)


def test_kraus_trajectory_leaves_a_normalised_state(make_filter):
    channel = _engine.register_kraus_channel(1, np.array(amplitude_damping(0.5)))
    h = make_filter("StreamQPU")
    kx.random_seed(h, 2)
    ops = batch(rec("reset", target_mask=3), rec("had", target_mask=mask(0, 2)), noise(channel, 2),
                noise(channel, 0))
    kx.put_instructions(h, ops, len(ops))
    state = np.zeros(8, dtype=complex)
    kx.pull_state(h, state)
    assert abs(np.vdot(state, state) - 1) < 1e-12
    # Each damped qubit is now |0> (the jump) or the damped superposition (1, sqrt(1/2)) / norm.
    for q in (0, 2):
        p1 = kx.peek_read_probability(h, 1 << q, 1 << q, 0.0)
        assert min(abs(p1), abs(p1 - 1 / 3)) < 1e-12


@pytest.mark.parametrize("kind", QUANTUM + ["StreamCliffordQPU"])
def test_readout_errors_follow_the_exact_distribution(make_filter, kind):
    one_bit = np.array([[0.9, 0.1], [0.25, 0.75]])
    two_bits = np.random.default_rng(1).dirichlet(np.ones(4), size=4)
    h = make_filter(kind)
    kx.random_seed(h, 9)
    e1 = _engine.register_readout_error(1, one_bit)
    e2 = _engine.register_readout_error(2, two_bits)
    # Qubit 0 is 1 with probability 1/2, qubits 1 and 2 a Bell pair; flags 2 (qubit 0), 3 and 4.
    program = batch(rec("reset", target_mask=3), rec("had", target_mask=mask(0, 1)),
                    rec("x", target_mask=mask(2), condition_mask=mask(1)),
                    rec("read", target_mask=mask(0, 1, 2), result_flag=2),
                    rec("readout_error", condition_mask=e1, result_flag=2),
                    rec("readout_error", condition_mask=e2, result_flag=3))
    actual0 = np.array([0.5, 0.5]) @ one_bit
    actual12 = np.array([0.5, 0, 0, 0.5]) @ two_bits
    expected = {b0 | (b12 << 1): actual0[b0] * actual12[b12] for b0 in range(2) for b12 in range(4)}
    assert_counts_follow(shot_counts(h, program, 3), expected)


@pytest.mark.parametrize("kind", QUANTUM + ["StreamCliffordQPU"])
def test_a_seed_repeats_a_noisy_run(make_filter, kind):
    pauli = _engine.register_pauli_channel(1, [0.2, 0.2, 0.2])
    readout = _engine.register_readout_error(1, [[0.8, 0.2], [0.3, 0.7]])
    ops = [rec("reset", target_mask=4), rec("had", target_mask=mask(0))]
    for q in range(4):
        ops.append(noise(pauli, q))
    if kind != "StreamCliffordQPU":
        ops.append(noise(_engine.register_kraus_channel(1, np.array(amplitude_damping(0.4))), 0))
    ops.append(rec("read", target_mask=0b1111, result_flag=2))
    ops += [rec("readout_error", condition_mask=readout, result_flag=2 + q) for q in range(4)]
    program = batch(ops)

    def run(seed):
        h = make_filter(kind)
        kx.random_seed(h, seed)
        return [kx.put_instructions(h, program, len(program)) or kx.fetch_read_result(h, 2, 4) for _ in range(200)]

    first = run(4)
    assert run(4) == first
    assert run(5) != first


def test_the_condition_and_the_offset_of_a_noise_record(make_filter):
    flip = _engine.register_pauli_channel(1, [1.0, 0.0, 0.0])  # always X
    h = make_filter("StreamCliffordQPU")
    # The stabilizer back end adds the offset: qubit 70 of a 100-qubit register.
    ops = batch(rec("reset", target_mask=100), rec("noise", target_mask=1, condition_mask=flip, target_offset=70,
                                                   classical_condition=-1),
                rec("read", target_mask=1, target_offset=70, result_flag=2),
                rec("noise", target_mask=1, condition_mask=flip, target_offset=70, classical_condition=1),
                rec("read", target_mask=1, target_offset=70, result_flag=3))
    kx.put_instructions(h, ops, len(ops))
    assert kx.fetch_read_result(h, 2, 2) == 0b10
    for kind in QUANTUM:
        h = make_filter(kind)
        ops = batch(rec("reset", target_mask=3), rec("noise", target_mask=mask(2), condition_mask=flip,
                                                     classical_condition=-1),
                    rec("read", target_mask=mask(2), result_flag=2),
                    rec("noise", target_mask=mask(2), condition_mask=flip),
                    rec("read", target_mask=mask(2), result_flag=3))
        kx.put_instructions(h, ops, len(ops))
        assert kx.fetch_read_result(h, 2, 2) == 0b10, kind


@pytest.mark.parametrize("args, message", [
    ((1, [0.5, 0.4, 0.3]), "add up to more than 1"),
    ((1, [0.1, 0.1]), "takes 3 probabilities, not 2"),
    ((3, [0.0] * 63), "acts on 1 or 2 qubits, not 3"),
    ((1, [-0.5, 0.1, 0.1]), "probability outside [0, 1]"),
])
def test_bad_pauli_channels_are_refused(args, message):
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[").replace("]", r"\]")):
        _engine.register_pauli_channel(*args)


@pytest.mark.parametrize("operators, message", [
    (np.array([[[1, 0], [0, 0.5]]]), "do not preserve the trace"),
    (np.zeros((1, 4, 4)), "must be 2 x 2 matrices"),
    (np.array([[[np.nan, 0], [0, 1]]]), "not a finite number"),
    (np.zeros((0, 2, 2)), "at least one operator"),
])
def test_bad_kraus_channels_are_refused(operators, message):
    with pytest.raises(RuntimeError, match=message):
        _engine.register_kraus_channel(1, operators)


def test_bad_readout_errors_are_refused():
    with pytest.raises(RuntimeError, match="for outcome 1 add up to 0.9"):
        _engine.register_readout_error(1, [[1.0, 0.0], [0.2, 0.7]])
    with pytest.raises(RuntimeError, match="square matrix"):
        _engine.register_readout_error(1, [[1.0, 0.0, 0.0, 1.0]])


def test_records_with_wrong_channels_are_refused_and_keep_the_state(make_filter):
    readout = _engine.register_readout_error(1, [[1.0, 0.0], [0.0, 1.0]])
    pauli = _engine.register_pauli_channel(1, [0.1, 0.0, 0.0])
    pair = _engine.register_pauli_channel(2, [0.01] * 15)
    damping = _engine.register_kraus_channel(1, np.array(amplitude_damping(0.1)))
    cases = [
        (noise(10 ** 9, 0), "Error: no noise channel has the id 1000000000."),
        (noise(readout, 0), f"Error: noise channel {readout} is a readout error; a noise record needs a quantum channel."),
        (rec("readout_error", condition_mask=pauli, result_flag=2),
         f"Error: noise channel {pauli} is not a readout error; a readout-error record needs one."),
        (noise(pair, 0), f"Error: noise channel {pair} acts on 2 qubit(s), but the record names 1."),
    ]
    for kind in QUANTUM + ["StreamCliffordQPU"]:
        h = make_filter(kind)
        kx.put_instructions(h, batch(rec("reset", target_mask=2), rec("x", target_mask=1)), 2)
        for record, message in cases:
            with pytest.raises(RuntimeError) as error:
                kx.put_instructions(h, batch(record, rec("x", target_mask=1)), 2)
            assert str(error.value) == message, kind
        assert kx.peek_read_probability(h, 1, 1, 0.0) == 1.0  # nothing after the failing record ran
    for kind in QUANTUM:
        h = make_filter(kind)
        kx.put_instructions(h, batch(rec("reset", target_mask=2)), 1)
        with pytest.raises(RuntimeError, match="Error: a noise record names qubit 5, beyond the register of 2 qubits."):
            kx.put_instructions(h, batch(noise(pauli, 5)), 1)
    h = make_filter("StreamCliffordQPU")
    kx.put_instructions(h, batch(rec("reset", target_mask=2)), 1)
    with pytest.raises(RuntimeError) as error:
        kx.put_instructions(h, batch(noise(damping, 0)), 1)
    assert str(error.value) == (f"Error: the Clifford sim takes Pauli noise only; noise channel {damping} is a "
                                "Kraus channel that is not a Pauli channel.")
    h = make_filter("StreamBitQPU")
    kx.put_instructions(h, batch(rec("reset", target_mask=2)), 1)
    for record, message in [(noise(pauli, 0), "Error: noise channels have not been implemented for the Bit sim."),
                            (rec("readout_error", condition_mask=readout, result_flag=2),
                             "Error: readout errors have not been implemented for the Bit sim.")]:
        with pytest.raises(RuntimeError) as error:
            kx.put_instructions(h, batch(record), 1)
        assert str(error.value) == message
