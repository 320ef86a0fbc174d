"""End-to-end tests of the sparse state-vector back end "StreamSparseQPU"."""
import math

import numpy as np
import pytest

import _lib_kx_sim as kx
from conftest import known_types
from helpers import flags, run
from kxsim import records as R
from kxsim.records import batch, mask, rec
from reference import Reference
from sparse_helpers import H, MT19937, adder_records, as_vector, model_run, prob, random_circuit, seeded

NO_MATCH = "qc.postselect() no non-zero terms match the desired value."


@pytest.fixture
def sparse(make_filter):
    """sparse(n) -> a StreamSparseQPU handle reset to n qubits (None: never reset)."""

    def make(n=None):
        handle = make_filter("StreamSparseQPU")
        if n is not None:
            run(handle, rec("reset", target_mask=n))
        return handle

    return make


def state(handle, n):
    out = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, out)
    return out


def count(handle):
    return kx.peek_num_nonzero_terms(handle)


def value(handle, index):
    out = np.zeros(1, dtype=np.complex128)
    kx.peek_value(handle, index, out)
    return out[0]


def biggest(handle, n):
    indices = np.zeros(n, dtype=np.uint64)
    amps = np.zeros(n, dtype=np.complex128)
    kx.peek_n_biggest_terms(handle, n, indices, amps)
    return [int(i) for i in indices], amps


def list_order(handle, n):
    """Basis indices of the terms in list order, for a state whose terms all have one probability
    (ties are reported in list order)."""
    indices, _ = biggest(handle, count(handle))
    assert len(set(indices)) == count(handle)
    return indices


def same_bits(a, b):
    a, b = (np.asarray(v, dtype=np.complex128) for v in (a, b))
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def push(handle, vector, start=0):
    kx.push_state(handle, np.asarray(vector, dtype=np.complex128), start)


# ------------------------------------------------------------------------------------------------
# Register and reset

def test_reset_gives_one_term_at_zero(sparse):
    h = sparse(3)
    assert count(h) == 1
    assert value(h, 0) == 1
    assert same_bits(state(h, 3), np.eye(8, dtype=complex)[0])


def test_reset_to_63_qubits_works_and_64_is_refused_keeping_the_state(sparse):
    h = sparse(63)
    run(h, rec("x", target_mask=1 << 62), rec("had", target_mask=1))
    with pytest.raises(RuntimeError, match="^This quick sparse_sv prototype just handles 64 qubits.$"):
        run(h, rec("reset", target_mask=64))
    idx, amps = biggest(h, 2)
    assert idx == [1 << 62, (1 << 62) | 1]  # the host's peek_value index is 32 bits wide
    np.testing.assert_array_equal(amps, [H, H])


def test_reset_keeps_read_flags_and_rebuilds_the_list(sparse):
    h = sparse(2)
    run(h, rec("x", target_mask=1), rec("read", target_mask=1, result_flag=5), rec("had", target_mask=3))
    run(h, rec("reset", target_mask=2))
    assert flags(h, 5, 1) == [1]
    assert count(h) == 1 and value(h, 0) == 1


# ------------------------------------------------------------------------------------------------
# Gate kernels

def test_hadamard_twice_keeps_the_zero_term(sparse):
    h = sparse(1)
    run(h, rec("had", target_mask=1))
    assert count(h) == 2
    assert same_bits(state(h, 1), [H, H])
    run(h, rec("had", target_mask=1))
    assert count(h) == 2
    assert same_bits(state(h, 1), [(H + H) * H, 0.0])


@pytest.mark.parametrize("op, expected", [
    (rec("rz", target_mask=1, angle=60.0), [complex(math.cos(math.pi / 6), -math.sin(math.pi / 6)), 0]),
    (rec("y", target_mask=1), [0, 1j]),
    (rec("rx", target_mask=1, angle=180.0), [math.cos(math.pi / 2), -1j]),
    (rec("ry", target_mask=1, angle=90.0), [H, H]),
    (rec("rootx", target_mask=1), [0.5 + 0.5j, 0.5 - 0.5j]),
    (rec("rooty_inv", target_mask=1), [0.5 - 0.5j, -0.5 + 0.5j]),
], ids=["rz", "y", "rx", "ry", "rootx", "rooty_inv"])
def test_pairing_gates_on_zero_append_the_partner_even_when_it_is_zero(sparse, op, expected):
    h = sparse(1)
    run(h, op)
    assert count(h) == 2
    np.testing.assert_allclose(state(h, 1), expected, atol=1e-15)


def test_bit_flips_rewrite_keys_in_place_without_sorting(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=0b11))
    assert list_order(h, 2) == [0, 1, 2, 3]
    run(h, rec("x", target_mask=0b01))
    assert list_order(h, 2) == [1, 0, 3, 2]
    run(h, rec("x", target_mask=0b11))  # both targets flip together
    assert list_order(h, 2) == [2, 3, 0, 1]


def test_pairing_kernel_sorts_then_appends_in_walk_order(sparse):
    h = sparse(3)
    run(h, rec("had", target_mask=0b001), rec("x", target_mask=0b100))  # list |4>, |5>
    run(h, rec("x", target_mask=0b010, condition_mask=0b001))        # list |4>, |7>
    run(h, rec("had", target_mask=0b010))
    # sorted: |4>, |5> (mark of |7>); walk: |4> gains |6>, |7> returns and gains |5>
    assert list_order(h, 3) == [4, 7, 6, 5]


@pytest.mark.parametrize("op, start, expected", [
    (rec("x", target_mask=0b11), 0b00, 0b11),
    (rec("x", target_mask=0b01, condition_mask=0b10, negated_condition_mask=0b10), 0b00, 0b01),
    (rec("x", target_mask=0b01, condition_mask=0b10, negated_condition_mask=0b10), 0b10, 0b10),
    (rec("lelbow", target_mask=0b100, condition_mask=0b011), 0b011, 0b111),
    (rec("relbow", target_mask=0b100, condition_mask=0b011), 0b111, 0b011),
    (rec("swap", target_mask=0b101), 0b001, 0b100),
    (rec("swap", target_mask=0b101, condition_mask=0b010), 0b001, 0b001),
    (rec("swap", target_mask=0b101, condition_mask=0b010), 0b011, 0b110),
    (rec("swap", target_mask=0b100), 0b100, 0b100),
    (rec("x", target_mask=1 << 40), 0b000, 0b000),
], ids=["x-two", "anti-hit", "anti-miss", "lelbow", "relbow", "swap", "cswap-off", "cswap-on",
        "swap-one-target", "beyond-register"])
def test_basis_state_rewrites(sparse, op, start, expected):
    h = sparse(3)
    run(h, rec("x", target_mask=start))
    run(h, op)
    assert count(h) == 1 and value(h, expected) == 1


@pytest.mark.parametrize("op, expect", [
    (rec("x", target_mask=0b01, condition_mask=0b01), "unchanged"),             # never holds
    (rec("x", target_mask=0b01, condition_mask=0b01, negated_condition_mask=0b01), "reference"),  # always
    (rec("lelbow", target_mask=0b11, condition_mask=0b10), "unchanged"),
    (rec("swap", target_mask=0b11, condition_mask=0b10), "unchanged"),
    (rec("swap", target_mask=0b11, condition_mask=0b01), None),  # the lowest target is a control anyway
    (rec("swap", target_mask=0b011, condition_mask=0b110, negated_condition_mask=0b010), None),
], ids=["x-on-own-control", "x-on-own-anti-control", "flip-two-one-controls", "swap-on-own-control",
        "swap-on-lowest-target", "swap-anti-on-target"])
def test_controls_on_a_target_keep_one_term_per_basis_state(sparse, op, expect):
    """A control on a target is tested with the target at 0, like the pairing kernel does, so no
    two terms ever share a key."""
    records = batch(rec("reset", target_mask=3), rec("had", target_mask=0b111), rec("z", target_mask=0b001),
                    rec("s", target_mask=0b010))
    h = sparse(None)
    run(h, records)
    before = state(h, 3)
    run(h, op)
    psi = state(h, 3)
    assert count(h) == 8 and np.vdot(psi, psi).real == pytest.approx(1.0)
    assert sorted(biggest(h, 8)[0]) == list(range(8))
    if expect == "unchanged":
        assert same_bits(psi, before)
    elif expect == "reference":
        np.testing.assert_allclose(psi, reference_state(list(records) + [op], 3), atol=1e-12)


def test_controlled_z_with_no_target_negates_only_all_ones(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=0b11), rec("z", target_mask=0, condition_mask=0b11))
    q = H * H
    assert same_bits(state(h, 2), [q, q, q, complex(-q, -0.0)])


@pytest.mark.parametrize("op", ["z", "s"])
def test_diagonal_gate_with_no_target_keeps_the_anti_control_of_the_lowest_qubit(sparse, op):
    h = sparse(2)
    run(h, rec("had", target_mask=0b11))
    before = state(h, 2)
    run(h, rec(op, target_mask=0, condition_mask=0b11, negated_condition_mask=0b01))
    factor = -1 if op == "z" else complex(math.cos(math.pi / 2), math.sin(math.pi / 2))
    np.testing.assert_allclose(state(h, 2), before * [1, 1, factor, 1], atol=1e-15)


def test_phase_multiplies_once_per_target_qubit_that_is_one(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=0b11))
    before = state(h, 2)
    run(h, rec("phase", target_mask=0b11, angle=0.0))
    assert same_bits(state(h, 2), before)
    run(h, rec("phase", target_mask=0b11, angle=90.0))
    after = state(h, 2)
    f = complex(math.cos(math.pi / 2), math.sin(math.pi / 2))
    q = H * H
    np.testing.assert_allclose(after, [q, q * f, q * f, -q], atol=1e-15)
    assert after[0] == q


@pytest.mark.parametrize("condition", [-1, 9, -(64 * 20 + 3)], ids=["never", "unwritten", "beyond-array"])
def test_classical_condition_that_does_not_hold_does_nothing(sparse, condition):
    h = sparse(2)
    # -n names the inverse of flag n, but a flag word nobody wrote never applies either way
    run(h, *[rec(op, target_mask=1, classical_condition=condition) for op in ("x", "had", "read", "ppr", "write")])
    assert count(h) == 1 and value(h, 0) == 1


def test_classical_condition_on_a_written_flag(sparse):
    h = sparse(2)
    run(h, rec("x", target_mask=1), rec("read", target_mask=1, result_flag=4),
        rec("x", target_mask=2, classical_condition=4), rec("x", target_mask=1, classical_condition=-4))
    assert value(h, 0b11) == 1


def test_forward_jump_skips_to_its_label_across_batches(sparse):
    h = sparse(2)
    run(h, rec("jump_fwd", target_mask=7), rec("x", target_mask=1))
    with pytest.raises(RuntimeError, match="quantum conditions"):
        run(h, rec("jump_label", target_mask=7, condition_mask=1))
    run(h, rec("jump_label", target_mask=7), rec("x", target_mask=2))
    assert value(h, 0b10) == 1


@pytest.mark.parametrize("op, message", [
    (rec(0x5461726E00000007), "Error: Unknown opcode: 0x5461726e00000007\n"),
    (rec("extend", target_mask=1), "qc.extend has not been implemented for the State-vector QPU sim."),
    (rec("callback", result_flag=-3), "Unhandled callback:[lookup:(-3)]"),
    (rec("jump_back"), "qc.jump_back() is experimental, and currently requires use of the >>jump-control>> filter."),
], ids=["unknown", "extend", "callback", "jump_back"])
def test_refused_records_end_the_batch_keeping_earlier_records(sparse, op, message):
    h = sparse(2)
    with pytest.raises(RuntimeError) as error:
        run(h, rec("x", target_mask=1), op, rec("x", target_mask=2))
    assert str(error.value) == message
    assert count(h) == 1 and value(h, 0b01) == 1


def test_ignored_records_change_nothing(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=1))
    before = state(h, 2)
    ignored = [rec(op) for op in (0x5461726E00000207, 0x5461726E10000000, 0x5461726E10000416,
                                  0x5461726E1000C003, R.OP_qc_fetch, R.OP_qc_fetch_result)]
    run(h, rec("pcp", target_mask=1, angle=1000.0), rec("scope_begin", angle=3.0), *ignored,
        rec("scope_end", angle=3.0))
    assert same_bits(state(h, 2), before) and count(h) == 2


# ------------------------------------------------------------------------------------------------
# Measurement, writes, Pauli products

def seed_with_first_draw(predicate):
    """A seed whose first random_zero_to_one draw satisfies the predicate, and that draw."""
    for seed in range(1000):
        r = MT19937(seed).zero_to_one()
        if predicate(r):
            return seed, r
    raise AssertionError("no seed found")


@pytest.mark.parametrize("low", [True, False], ids=["draw-low", "draw-high"])
def test_read_takes_the_term_where_the_running_sum_reaches_the_draw(sparse, low):
    h = sparse(1)
    run(h, rec("ry", target_mask=1, angle=60.0))  # list |0> (p = 0.75), |1> (p = 0.25)
    p0 = math.cos(math.pi / 6) ** 2
    seed, r = seed_with_first_draw(lambda r: (r <= p0) == low)
    kx.random_seed(h, seed)
    run(h, rec("read", target_mask=1, result_flag=7))
    outcome = 0 if low else 1
    assert flags(h, 7, 1) == [outcome]
    assert count(h) == 2
    assert value(h, outcome) == pytest.approx(1.0, abs=1e-15)
    assert value(h, 1 - outcome) == 0


def test_a_draw_equal_to_the_running_sum_takes_that_term(sparse):
    seed, r = 3, MT19937(3).zero_to_one()
    # a first amplitude whose squared magnitude is exactly the draw
    re = math.sqrt(r / 2)
    im = next(v for v in (math.sqrt(r - re * re), *(math.nextafter(math.sqrt(r - re * re), d) for d in (0, 1)))
              if re * re + v * v == r)
    h = sparse(1)
    push(h, [complex(re, im), math.sqrt(1 - r)])
    kx.random_seed(h, seed)
    run(h, rec("read", target_mask=1, result_flag=2))
    assert flags(h, 2, 1) == [0]


def test_draws_follow_list_order_not_index_order(sparse):
    # list |1>, |0>, |3>, |2> with weights 0.1, 0.2, 0.3, 0.4: the draw picks by list position
    weights = np.sqrt([0.2, 0.1, 0.4, 0.3])
    for seed in range(12):
        h = sparse(2)
        push(h, weights)
        run(h, rec("x", target_mask=0b01))
        kx.random_seed(h, seed)
        run(h, rec("read", target_mask=0b11, result_flag=20))
        r = MT19937(seed).zero_to_one()
        running = np.cumsum([w.real ** 2 for w in weights[[0, 1, 2, 3]]])  # list order: pushed 0,1,2,3
        position = int(np.argmax(running >= r)) if running[-1] >= r else 3
        expected = position ^ 1  # the X turned pushed index i into i ^ 1
        assert flags(h, 20, 2) == [expected & 1, expected >> 1]


def test_read_outcome_references(sparse):
    h = sparse(3)
    run(h, rec("x", target_mask=0b011), rec("read", target_mask=0b011, result_flag=20),
        rec("read", target_mask=0b001, result_flag=-7))
    assert flags(h, 20, 2) == [1, 1]
    assert flags(h, 7, 1) == [0]


@pytest.mark.parametrize("seed", range(11, 19))
def test_measurements_with_nothing_to_measure_draw_nothing(sparse, seed):
    """The next read sees the seed's first draw, as if the records before it were not there."""
    expected = model_run(seed, batch(rec("reset", target_mask=2), rec("had", target_mask=3),
                                     rec("read", target_mask=3, result_flag=2)))
    h = sparse(2)
    kx.random_seed(h, seed)
    run(h, rec("write", target_mask=3, condition_mask=0, result_flag=32), rec("alloc", target_mask=3),
        rec("had", target_mask=3), rec("read", target_mask=0, result_flag=30),
        rec("ppm", target_mask=0, condition_mask=0, result_flag=31), rec("write", target_mask=0),
        rec("read", target_mask=3, result_flag=2))
    assert flags(h, 2, 2) == [expected.get_flag(2), expected.get_flag(3)]
    assert flags(h, 31, 1) == [0]


def test_write_of_all_qubits_replaces_the_list_without_a_draw(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=0b11), rec("write", target_mask=0b11, condition_mask=0b01, result_flag=5))
    assert count(h) == 1 and value(h, 0b01) == 1
    assert flags(h, 5, 2) == [0, 0]


def test_write_of_some_qubits_measures_stores_and_flips(sparse):
    h = sparse(3)
    run(h, rec("x", target_mask=0b110), rec("write", target_mask=0b001, condition_mask=0b1, result_flag=5))
    assert count(h) == 1 and value(h, 0b111) == 1
    assert flags(h, 5, 1) == [0]
    run(h, rec("write", target_mask=0b011, condition_mask=0b00, result_flag=5))
    assert value(h, 0b100) == 1
    assert flags(h, 5, 2) == [1, 1]


@pytest.mark.parametrize("op", ["alloc", "free"])
def test_initialise_and_free_set_qubits_to_zero(sparse, op):
    h = sparse(3)
    run(h, rec("x", target_mask=0b010), rec(op, target_mask=0b010, condition_mask=R.FREE_CHECK_BIT))
    assert count(h) == 1 and value(h, 0) == 1
    run(h, rec("had", target_mask=0b111), rec(op, target_mask=0b111))
    assert count(h) == 1 and value(h, 0) == 1


def test_pauli_rotation_about_x_by_90_is_rx_180(sparse):
    h = sparse(1)
    run(h, rec("ppr", target_mask=1, condition_mask=0, angle=90.0))
    psi = state(h, 1)
    assert count(h) == 2
    assert abs(psi[0]) < 1e-15 and psi[0].imag == 0
    assert psi[1] == pytest.approx(-1j, abs=1e-15)


def test_pauli_rotation_on_the_identity_product_does_nothing(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=1))
    before = state(h, 2)
    run(h, rec("ppr", target_mask=0, condition_mask=0, angle=30.0), rec("ppr", target_mask=4, angle=30.0))
    assert same_bits(state(h, 2), before) and count(h) == 2


@pytest.mark.parametrize("sign, outcome", [(1.0, 0), (-1.0, 1), (-0.5, 0), (float("nan"), 0), (1e300, 0)])
def test_pauli_measurement_of_even_parity(sparse, sign, outcome):
    h = sparse(2)
    run(h, rec("x", target_mask=0b11), rec("ppm", target_mask=0, condition_mask=0b11, angle=sign, result_flag=9))
    assert flags(h, 9, 1) == [outcome]
    assert value(h, 0b11) == pytest.approx(1.0)


def test_pauli_measurement_projects_onto_the_eigenspace(sparse):
    for seed in range(6):
        h = sparse(2)
        kx.random_seed(h, seed)
        run(h, rec("had", target_mask=0b01), rec("ppm", target_mask=0b11, condition_mask=0b10, result_flag=4))
        ref = Reference(2)
        ref.gate(np.array([[H, H], [H, -H]]), 0b01)
        o = flags(h, 4, 1)[0]
        assert ref.project_pauli(0b11, 0b10, o) == pytest.approx(0.5)
        np.testing.assert_allclose(state(h, 2), ref.psi, atol=1e-12)


# ------------------------------------------------------------------------------------------------
# Host calls

def test_postselect_zeroes_other_terms_and_keeps_them(sparse):
    h = sparse(1)
    run(h, rec("had", target_mask=1))
    kx.postselect(h, 1, 1)
    assert count(h) == 2
    assert value(h, 0) == 0 and value(h, 1) == pytest.approx(1.0)


def test_postselect_failures(sparse):
    h = sparse(1)
    with pytest.raises(RuntimeError, match=r"^qc.postselect\(\) must specify at least one qubit to measure.$"):
        kx.postselect(h, 0, 0)
    with pytest.raises(RuntimeError) as error:
        kx.postselect(h, 1, 1)
    assert str(error.value) == NO_MATCH
    assert count(h) == 1 and value(h, 0) == 0
    with pytest.raises(RuntimeError) as error:  # the collapse of a read meets the same
        run(h, rec("read", target_mask=1, result_flag=3))
    assert str(error.value) == NO_MATCH


def test_peek_read_probability_with_and_without_a_stop(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=0b01), rec("ry", target_mask=0b10, angle=60.0))
    assert kx.peek_read_probability(h, 0, 1, 0.0) == pytest.approx(0.5)
    assert kx.peek_read_probability(h, 0b10, 0b10, 0.0) == pytest.approx(0.25)
    # terms |0>, |1> (0.375 each), |2>, |3> (0.125 each): the scan stops at the first sum >= 0.1
    assert kx.peek_read_probability(h, 0, 0b10, 0.1) == pytest.approx(0.375)
    assert kx.peek_read_probability(h, 0, 0b10, float("nan")) == pytest.approx(0.75)
    with pytest.raises(RuntimeError, match="must specify at least one qubit"):
        kx.peek_read_probability(h, 0, 0, 0.0)


def test_normalize_returns_the_old_squared_norm(sparse):
    h = sparse(2)
    push(h, [0.6, 0, 0, 0.6])
    assert kx.normalize(h) == pytest.approx(0.72)
    np.testing.assert_allclose(state(h, 2), [H, 0, 0, H], atol=1e-15)


def test_push_state_keeps_what_is_not_negligible_in_index_order(sparse):
    h = sparse(3)
    at_limit = complex(1.4863052612758227e-13, 2.7912177755065634e-13)  # squared magnitude 1e-25
    assert at_limit.real ** 2 + at_limit.imag ** 2 == 1e-25
    src = [0.5, 0, complex(0, 3.1e-13), 1e-12, -0.5, at_limit, 0, 0.5j]
    push(h, src)
    keep = [0, 3, 4, 5, 7]
    assert count(h) == len(keep)
    for i in range(8):
        assert value(h, i) == (src[i] if i in keep else 0)
    with pytest.raises(RuntimeError, match="^Partial push_state is not yet implemented for sparse_sv.$"):
        push(h, [1, 0], start=4)
    assert count(h) == len(keep)


def test_pull_state_specific_reads_the_slice_through_the_most_probable_term(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=0b01), rec("x", target_mask=0b10, condition_mask=0b01))  # Bell pair
    out = np.full(2, 9.0, dtype=np.complex128)
    kx.pull_state_specific(h, out, 0b10)
    np.testing.assert_array_equal(out, [H, 0])  # |00> is first of the equals
    h = sparse(3)
    run(h, rec("x", target_mask=0b100), rec("had", target_mask=0b011), rec("ry", target_mask=0b100, angle=30.0))
    out = np.zeros(4, dtype=np.complex128)
    kx.pull_state_specific(h, out, 0b011)
    assert same_bits(out, state(h, 3)[4:])  # qubit 2 is more likely 1


def test_peek_n_biggest_terms(sparse):
    h = sparse(3)
    push(h, [0, 0, 0.8, 0, 0, 0.6, 0, 0])
    assert biggest(h, 2)[0] == [2, 5]
    idx, amps = biggest(h, 3)
    assert idx == [2, 5, 0] and amps[2] == 0
    run(h, rec("had", target_mask=1), rec("had", target_mask=1))  # zero-amplitude terms appear
    assert biggest(h, 3)[0] == [2, 5, 0]


def test_check_state_compares_only_the_terms(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=1))
    assert kx.check_state(h, np.array([H, H, 0.3, 0], dtype=complex), 1e-12, 0) == 1
    assert kx.check_state(h, np.array([H, H + 1e-6, 0, 0], dtype=complex), 1e-9, 0) == 0
    assert kx.check_state(h, np.array([H, H * 1j, 0, 0], dtype=complex), 0.5, 0) == 0


def test_pps_is_zero(sparse):
    h = sparse(1)
    assert kx.pps(h, 0, 1) == 0.0


@pytest.mark.parametrize("op, measured, index", [
    (rec("read", target_mask=1, result_flag=6), 0, 0b00),
    (rec("write", target_mask=1, condition_mask=1, result_flag=6), 0, 0b01),
    (rec("ppm", condition_mask=1, angle=1.0, result_flag=6), 0, 0b00),
], ids=["read", "write", "ppm"])
def test_a_draw_past_an_unnormalised_total_never_lands_on_an_impossible_outcome(sparse, op, measured, index):
    """List |0> (probability 1/2), |1> (amplitude 0): a draw above 1/2 runs off the end of the
    list, and the last term's outcome has no weight, so the draw goes to the last term that has."""
    h = sparse(2)
    push(h, [0.5, 0.5, 0, 0])
    run(h, rec("had", target_mask=1))
    assert count(h) == 2 and value(h, 1) == 0
    seed, _ = seed_with_first_draw(lambda r: r > 0.5)
    kx.random_seed(h, seed)
    run(h, op)
    assert flags(h, 6, 1) == [measured]
    assert count(h) == 2
    assert value(h, index) == pytest.approx(1.0, abs=1e-15)

def test_a_draw_past_the_total_keeps_the_last_term_when_its_outcome_is_possible(sparse):
    # list |0> (0.36), |2> (0.16), |1> (amplitude 0): qubit 1 of the last term reads 0, which |0>
    # makes possible, so the read gives 0 although the last term with weight is |2>
    h = sparse(2)
    push(h, [0.6, 0, 0.4, 0])
    run(h, rec("rz", target_mask=0b01, condition_mask=0b10, negated_condition_mask=0b10, angle=30.0))
    assert count(h) == 3 and value(h, 1) == 0
    seed, _ = seed_with_first_draw(lambda r: r > 0.52)
    kx.random_seed(h, seed)
    run(h, rec("read", target_mask=0b10, result_flag=6))
    assert flags(h, 6, 1) == [0]
    assert abs(value(h, 0)) == pytest.approx(1.0, abs=1e-15) and value(h, 2) == 0



def test_an_empty_list_reads_as_zero_and_refuses_collapses(sparse):
    for h in (sparse(None), sparse(2)):
        push(h, [0, 0, 0, 0])
        assert count(h) == 0
        assert not state(h, 2).any()
        assert value(h, 0) == 0
        assert kx.peek_read_probability(h, 0, 1, 0.0) == 0
        assert kx.normalize(h) == 0
        assert kx.check_state(h, np.zeros(1, dtype=complex), 0.0, 0) == 1
        run(h, rec("had", target_mask=3), rec("x", target_mask=1), rec("ppr", target_mask=1, angle=3.0))
        assert count(h) == 0
    # never reset: the register has no qubits, so reads and Pauli measurements measure nothing
    h = sparse(None)
    run(h, rec("read", target_mask=1), rec("ppm", condition_mask=1))
    assert count(h) == 0
    h = sparse(2)
    push(h, [0, 0, 0, 0])
    for op in (rec("read", target_mask=1), rec("ppm", condition_mask=1), rec("write", target_mask=1)):
        with pytest.raises(RuntimeError) as error:
            run(h, op)
        assert str(error.value) == NO_MATCH


# ------------------------------------------------------------------------------------------------
# Arrays shorter than the state

def test_short_arrays_are_refused_and_left_untouched(sparse):
    h = sparse(3)
    run(h, rec("x", target_mask=0b100), rec("had", target_mask=0b001))  # terms at 4 and 5
    for n in (0, 1, 5):
        out = np.full(n, 7.0, dtype=np.complex128)
        with pytest.raises(RuntimeError, match="pull_state"):
            kx.pull_state(h, out)
        assert (out == 7.0).all()
        with pytest.raises(RuntimeError, match="check_state"):
            kx.check_state(h, np.zeros(n, dtype=complex), 1.0, 0)
    out = np.zeros(6, dtype=np.complex128)
    kx.pull_state(h, out)  # long enough for every term, though shorter than 2^3
    np.testing.assert_array_equal(out, [0, 0, 0, 0, H, H])
    # the slice of qubits 0 and 2 needs compact index 3
    for n, ok in ((3, False), (4, True)):
        out = np.full(n, 7.0, dtype=np.complex128)
        if ok:
            kx.pull_state_specific(h, out, 0b101)
            np.testing.assert_array_equal(out, [0, 0, H, H])
        else:
            with pytest.raises(RuntimeError, match="pull_state_specific"):
                kx.pull_state_specific(h, out, 0b101)
            assert (out == 7.0).all()


def test_push_state_beyond_the_register_is_refused_keeping_the_state(sparse):
    h = sparse(2)
    run(h, rec("had", target_mask=1))
    with pytest.raises(RuntimeError, match="beyond the register"):
        push(h, [0.6, 0, 0, 0, 0.8, 0, 0, 0])
    assert count(h) == 2 and value(h, 1) == pytest.approx(H)
    push(h, [0.6, 0, 0, 0.8, 0, 0, 0, 0])  # zeros past the register are fine
    assert count(h) == 2 and value(h, 3) == 0.8


# ------------------------------------------------------------------------------------------------
# Differential tests

def reference_state(records, n):
    ref = Reference(n)
    for r in records[1:]:
        ref.apply(r)
    return ref.psi


@pytest.mark.parametrize("seed", range(40))
def test_random_gate_circuits_match_the_dense_reference(sparse, seed):
    rng = seeded(seed)
    n = rng.randint(1, 6)
    records = batch(*random_circuit(rng, n, 40))
    h = sparse(None)
    run(h, records)
    np.testing.assert_allclose(state(h, n), reference_state(records, n), atol=1e-10)


@pytest.mark.parametrize("seed", range(10))
def test_random_gate_circuits_match_the_state_vector_filter(make_filter, seed):
    if "StreamQPU" not in known_types():
        pytest.skip("StreamQPU is not built")
    rng = seeded(1000 + seed)
    n = rng.randint(2, 7)
    records = batch(*random_circuit(rng, n, 60))
    dense, sparse_h = make_filter("StreamQPU"), make_filter("StreamSparseQPU")
    for h in (dense, sparse_h):
        run(h, records)
    np.testing.assert_allclose(state(sparse_h, n), state(dense, n), atol=1e-10)


def ranking_by_insertion(terms, n):
    """The n most probable terms by insertion into a sorted table, as the host call describes it."""
    best, idx, amps = [0.0] * n, [0] * n, [0j] * n
    for key, a in terms:
        p = prob(a)
        if not p > best[n - 1]:
            continue
        d = next(d for d in range(n) if p > best[d])
        best[d + 1:], idx[d + 1:], amps[d + 1:] = best[d:n - 1], idx[d:n - 1], amps[d:n - 1]
        best[d], idx[d], amps[d] = p, key >> 1, a
    return idx, amps


@pytest.mark.parametrize("seed", range(40))
def test_random_circuits_with_measurements_follow_the_generator_draw_by_draw(sparse, seed):
    """Against the plain-Python model of the term list: same draws, same terms in the same order,
    same amplitudes to the bit, same flags."""
    rng = seeded(5000 + seed)
    n = rng.randint(1, 6)
    records = batch(*random_circuit(rng, n, 40, measure=True))
    h = sparse(None)
    kx.random_seed(h, seed)
    run(h, records)
    model = model_run(seed, records)
    assert count(h) == len(model.terms)
    assert same_bits(state(h, n), as_vector(model.terms, n))
    # the ranking breaks ties by list position, so the list order shows through it
    for n_best in {1, 2, 5, len(model.terms), len(model.terms) + 3}:
        indices, amps = biggest(h, n_best)
        want_idx, want_amps = ranking_by_insertion(model.terms, n_best)
        assert indices == want_idx and same_bits(amps, want_amps)
    for f in range(2, 41):
        assert kx.fetch_read_result(h, f, 1) == model.get_flag(f)


@pytest.mark.parametrize("seed", range(25))
def test_measured_outcomes_are_possible_and_collapse_like_the_reference(sparse, seed):
    rng = seeded(9000 + seed)
    n = rng.randint(1, 5)
    records = batch(*[r for r in random_circuit(rng, n, 30, measure=True)
                      if int(r["opcode"]) not in (R.OP_qc_alloc, R.OP_qc_free)])
    h = sparse(None)
    kx.random_seed(h, seed)
    ref = Reference(n)
    for r in records:
        r = r.copy()
        c = int(r["classical_condition"])
        if c not in (0, 1, -1):
            r["classical_condition"] = 0 if kx.fetch_read_result(h, abs(c), 1) == (c > 0) else -1
        run(h, r)
        op, f = int(r["opcode"]), int(r["result_flag"])
        if op == R.OP_qc_reset or int(r["classical_condition"]) == -1:
            continue
        if op == R.OP_qc_read:
            bits_read = flags(h, f, bin(int(r["target_mask"])).count("1"))
            outcome = sum(b << q for b, q in zip(bits_read, [q for q in range(n) if r["target_mask"] >> q & 1]))
            assert ref.apply(r, outcome) > 1e-12
        elif op == R.OP_qc_write:
            targets = int(r["target_mask"]) & ((1 << n) - 1)
            if targets == (1 << n) - 1:
                ref.psi[:] = 0
                ref.psi[int(r["condition_mask"]) & targets] = 1
                continue
            bits_read = flags(h, f, bin(targets).count("1"))
            observed = sum(b << q for b, q in zip(bits_read, [q for q in range(n) if targets >> q & 1]))
            assert ref.probability(observed, targets) > 1e-12
            ref.write(int(r["condition_mask"]), targets, observed)
        elif op == R.OP_qc_ppm:
            assert ref.apply(r, flags(h, f, 1)[0]) > 1e-12
        else:
            ref.apply(r)
    np.testing.assert_allclose(state(h, n), ref.psi, atol=1e-9)


def test_the_generator_model_matches_the_published_stream():
    g = MT19937(5489)
    out = [g.next_u32() for _ in range(10000)]
    assert out[0] == 3499211612 and out[-1] == 4123659995


def test_a_classical_adder_on_a_wide_register_stays_one_term(sparse):
    """Ripple-carry addition of two 20-bit numbers in 42 qubits: never more terms than inputs."""
    a, b = 0x9_1234, 0x7_ABCD
    h = sparse(None)
    run(h, adder_records(20, a, b, superposed=0))
    assert count(h) == 1
    out = np.zeros(1, dtype=np.uint64)
    amps = np.zeros(1, dtype=np.complex128)
    kx.peek_n_biggest_terms(h, 1, out, amps)
    index = int(out[0])
    assert (index >> 20) & ((1 << 21) - 1) == a + b and index & ((1 << 20) - 1) == a


def test_superposed_adder_inputs_give_one_sum_per_term(sparse):
    h = sparse(None)
    k = 4
    run(h, adder_records(6, 5, 9, superposed=k))
    assert count(h) == 1 << k
    idx, amps = biggest(h, 1 << k)
    np.testing.assert_allclose(np.abs(amps) ** 2, 1 / (1 << k))
    for index in idx:
        a = index & 63
        assert (index >> 6) & 127 == a + 9
