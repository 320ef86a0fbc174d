"""End-to-end tests of the stabilizer back end "StreamCliffordQPU".

Random measurement outcomes come from the tableau's own generator; before any random_seed it is
seeded from the clock, so tests that measure random qubits without a seed check relations between
outcomes rather than the outcomes.
"""
import subprocess
import sys

import numpy as np
import pytest

import _lib_kx_sim as kx
from helpers import flags, run
from kxsim.records import batch, mask, rec
from stabilizer_helpers import DenseState, gf2_rank, row_bits, tableau

NO_STATE = "qc.reset() has not been called or did not succeed."
NO_BUFFER = np.zeros(1, dtype=np.complex128)


@pytest.fixture
def cliff(make_filter):
    return make_filter("StreamCliffordQPU")


def text(handle):
    return kx.pull_state(handle, NO_BUFFER)


def fresh(make_filter, n):
    handle = make_filter("StreamCliffordQPU")
    run(handle, rec("reset", target_mask=n))
    return handle


def p1(handle, q):
    """Probability that qubit q reads 1 (the host call takes 32-bit masks: qubits below 32)."""
    return kx.peek_read_probability(handle, 1 << q, 1 << q, 0.0)


def is_random(handle, q):
    """Whether a Z measurement of q is random, from the printout: some generator has X or Y on q."""
    return any(xs[q] for _, xs, _ in tableau(handle)[1])


def bit_of(handle, q, flag=99):
    """The value of a qubit whose value is certain, by reading it (which then changes nothing)."""
    assert not is_random(handle, q)
    run(handle, rec("read", target_mask=1, target_offset=q, result_flag=flag))
    return flags(handle, flag, 1)[0]


def refused(handle, records, message=None):
    """The batch must fail (with this message, when given) and leave the tableau as it was."""
    before = text(handle)
    with pytest.raises(RuntimeError) as error:
        run(handle, *records)
    if message is not None:
        assert str(error.value) == message
    assert text(handle) == before
    return str(error.value)


# ------------------------------------------------------------------------------------------------
# Refusals by name, before anything changes

NON_CLIFFORD = ["t", "t_inv", "rootx", "rootx_inv", "rooty", "rooty_inv", "rx", "ry", "pcp", "lelbow", "relbow"]


@pytest.mark.parametrize("name", NON_CLIFFORD)
def test_non_clifford_gates_are_refused_by_name_with_or_without_a_register(make_filter, name):
    message = f"qc.{name} has not been implemented for the Clifford sim."
    handle = make_filter("StreamCliffordQPU")
    with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        run(handle, rec(name, target_mask=1, angle=45.0))
    run(handle, rec("reset", target_mask=2), rec("had", target_mask=1))
    refused(handle, [rec(name, target_mask=1, angle=45.0)], message)


@pytest.mark.parametrize("name", ["phase", "rz"])
@pytest.mark.parametrize("angle", [45.0, 90.5, -180.0, 270.0, float("nan"), float("inf")])
def test_phase_and_rz_refuse_other_angles_first(make_filter, name, angle):
    message = f"qc.{name}() has not been implemented for the Clifford sim."
    handle = make_filter("StreamCliffordQPU")
    # The angle is judged before the missing register, and even when the condition does not hold.
    with pytest.raises(RuntimeError) as error:
        run(handle, rec(name, target_mask=1, angle=angle, classical_condition=-1))
    assert str(error.value) == message
    run(handle, rec("reset", target_mask=1))
    refused(handle, [rec(name, target_mask=1, angle=angle)], message)


NEEDS_RESET = [
    rec("x", target_mask=1), rec("y", target_mask=1), rec("z", target_mask=1), rec("had", target_mask=1),
    rec("s", target_mask=1), rec("s_inv", target_mask=1), rec("phase", target_mask=1, angle=90.0),
    rec("rz", target_mask=1, angle=-90.0), rec("swap", target_mask=3), rec("read", target_mask=1),
    rec("write", target_mask=1), rec("alloc", target_mask=1), rec("free", target_mask=1),
    rec("ppr", target_mask=1, angle=45.0), rec("ppm", target_mask=1),
    # The missing register is reported even where the condition would not hold.
    rec("had", target_mask=1, classical_condition=-1),
]


@pytest.mark.parametrize("record", NEEDS_RESET, ids=lambda r: f"{int(r['opcode']):#x}/{int(r['classical_condition'])}")
def test_operations_need_a_reset(cliff, record):
    with pytest.raises(RuntimeError) as error:
        run(cliff, record)
    assert str(error.value) == NO_STATE


@pytest.mark.parametrize("call", [
    lambda h: kx.pull_state(h, NO_BUFFER),
    lambda h: kx.peek_read_probability(h, 0, 1, 0.0),
    lambda h: kx.postselect(h, 0, 1),
])
def test_host_calls_need_a_reset(cliff, call):
    with pytest.raises(RuntimeError) as error:
        call(cliff)
    assert str(error.value) == NO_STATE


CONDITION_REFUSALS = [
    (rec("s", target_mask=1, condition_mask=2), "qc.s() can't have conditions in the Clifford sim."),
    (rec("phase", target_mask=1, condition_mask=2, angle=90.0), "qc.s() can't have conditions in the Clifford sim."),
    (rec("s_inv", target_mask=1, condition_mask=2), "qc.s_inv() can't have conditions in the Clifford sim."),
    (rec("rz", target_mask=1, condition_mask=2, angle=-90.0),
     "qc.s_inv() can't have conditions in the Clifford sim."),
    (rec("y", target_mask=1, condition_mask=2), "qc.y() cannot have conditions for Clifford sim."),
    (rec("had", target_mask=1, condition_mask=2), "qc.had() can't have conditions in the Clifford sim."),
    (rec("swap", target_mask=3, condition_mask=4), "qc.swap() can't have conditions in the Clifford sim."),
    (rec("swap", target_mask=1), "qc.swap() must specify exactly two target qubits."),
    (rec("swap", target_mask=0b111), "qc.swap() must specify exactly two target qubits."),
    (rec("x", target_mask=1, condition_mask=0b110), "qc.x() can only have one condition for Clifford sim."),
    (rec("z", target_mask=1, condition_mask=0b1010), "qc.z() can only have one condition for Clifford sim."),
    (rec("z", condition_mask=0b1110), "qc.z() can only have one condition for Clifford sim."),
    (rec("phase", target_mask=1, condition_mask=0b1010, angle=180.0),
     "qc.z() can only have one condition for Clifford sim."),
    (rec("ppr", target_mask=1, result_flag=2, angle=90.0), "qc.ppr() cannot have condition masks in the Clifford sim."),
    (rec("ppr", target_mask=1, angle=30.0), "qc.ppr() angles must be multiples of pi/4 for Clifford sim."),
    (rec("ppr", condition_mask=1, angle=45.5), "qc.ppr() angles must be multiples of pi/4 for Clifford sim."),
    (rec("ppr", target_mask=1, angle=float("nan")), "qc.ppr() angles must be multiples of pi/4 for Clifford sim."),
    (rec("ppr", target_mask=1, angle=2.0 ** 40), "qc.ppr() angles must be multiples of pi/4 for Clifford sim."),
]


@pytest.mark.parametrize("record,message", CONDITION_REFUSALS)
def test_refused_forms_leave_the_tableau_unchanged(make_filter, record, message):
    handle = fresh(make_filter, 4)
    run(handle, rec("had", target_mask=0b1011), rec("x", target_mask=0b100, condition_mask=0b1))
    refused(handle, [record], message)


def test_ppr_control_mask_is_refused_before_the_missing_register(cliff):
    with pytest.raises(RuntimeError) as error:
        run(cliff, rec("ppr", target_mask=1, result_flag=1, angle=90.0))
    assert str(error.value) == "qc.ppr() cannot have condition masks in the Clifford sim."


def test_condition_that_does_not_hold_skips_even_refusable_records(make_filter):
    handle = fresh(make_filter, 3)
    before = text(handle)
    run(handle,
        rec("had", target_mask=1, condition_mask=2, classical_condition=-1),
        rec("swap", target_mask=0b111, classical_condition=5),      # flag 5 was never written
        rec("ppr", target_mask=1, angle=30.0, classical_condition=-7),
        rec("x", target_mask=1, condition_mask=0b110, classical_condition=-1))
    assert text(handle) == before


# ------------------------------------------------------------------------------------------------
# Qubits beyond the register: Pauli products naming them are refused before the tableau changes;
# gates and reads take such a qubit as 0 (a control needing it at 1 is unmet, one needing it at 0
# is met, a gate on it does nothing, a read stores 0)

OUT_OF_RANGE = [
    [rec("ppr", target_mask=1, condition_mask=1 << 5, angle=90.0)],
    [rec("extend", target_mask=1, target_offset=100), rec("ppr", target_mask=1, angle=45.0)],
    [rec("ppm", condition_mask=1, condition_offset=5, result_flag=3)],
]


@pytest.mark.parametrize("records", OUT_OF_RANGE)
def test_pauli_products_beyond_the_register_are_refused(make_filter, records):
    handle = fresh(make_filter, 5)
    run(handle, rec("had", target_mask=0b10101), rec("x", target_mask=0b10, condition_mask=0b1))
    message = refused(handle, records)
    assert "Clifford sim has 5 qubits" in message
    # Nothing was measured or recorded either.
    assert kx.fetch_read_result(handle, 3, 1) == 0


# (records naming qubits beyond a 5-qubit register, the same records without them); flags 3 and 4
# hold 1 beforehand, and a read stores 0 for a qubit beyond the register
ZERO_FLAG = [rec("flag_nand", target_mask=1, condition_mask=1, result_flag=f) for f in (3, 4)]
ONE_FLAG = [rec("flag_nand", target_mask=2**64 - 1, condition_mask=2**64 - 1, result_flag=f) for f in (3, 4)]
BEYOND = [
    ([rec("x", target_mask=1 << 5)], []),
    ([rec("had", target_mask=1, target_offset=5)], []),
    ([rec("s", target_mask=0b11, target_offset=4)], [rec("s", target_mask=1 << 4)]),
    ([rec("x", target_mask=1, condition_mask=1 << 7)], []),
    ([rec("x", target_mask=1, condition_mask=0b10 | 1 << 7, negated_condition_mask=1 << 7)],
     [rec("x", target_mask=1, condition_mask=0b10)]),
    ([rec("z", target_mask=1, condition_mask=1, condition_offset=5)], []),
    ([rec("z", target_mask=1 << 6, condition_mask=0b100)], []),
    ([rec("z", condition_mask=0b10, condition_offset=2**64 - 1)], []),    # offset + bit beyond 64 bits
    ([rec("extend", target_mask=1, target_offset=2**64 - 1), rec("swap", target_mask=0b1)], []),
    ([rec("extend", target_mask=0b10, target_offset=2**64 - 1), rec("swap", target_mask=0b1)], []),
    ([rec("extend", target_mask=1, target_offset=64), rec("y", target_mask=1)], [rec("y", target_mask=1)]),
    ([rec("extend", condition_mask=1, condition_offset=9), rec("z", condition_mask=1)], []),
    ([rec("read", target_mask=0b100001, result_flag=3)], [rec("read", target_mask=1, result_flag=3), ZERO_FLAG[1]]),
    ([rec("read", target_mask=0b10, target_offset=2**64 - 1, result_flag=3)], [ZERO_FLAG[0]]),
    ([rec("write", target_mask=1, target_offset=5)], []),
    ([rec("alloc", target_mask=1 << 63)], []),
]


@pytest.mark.parametrize("records, without", BEYOND)
def test_qubits_beyond_the_register_read_as_zero(make_filter, records, without):
    def outcome(program):
        handle = make_filter("StreamCliffordQPU")
        kx.random_seed(handle, 21)      # the same measurement draws for both programs
        run(handle, rec("reset", target_mask=5), rec("had", target_mask=0b10101),
            rec("x", target_mask=0b10, condition_mask=0b1), *ONE_FLAG, *program)
        return text(handle), flags(handle, 3, 2)
    assert outcome(records) == outcome(without)


@pytest.mark.parametrize("call", [
    lambda h: kx.peek_read_probability(h, 0, 1 << 5, 0.0),
    lambda h: kx.postselect(h, 0, 1 << 20),
])
def test_peek_and_postselect_refuse_qubits_beyond_the_register(make_filter, call):
    handle = fresh(make_filter, 5)
    run(handle, rec("had", target_mask=1))
    before = text(handle)
    with pytest.raises(RuntimeError, match="Clifford sim has 5 qubits"):
        call(handle)
    assert text(handle) == before


@pytest.mark.parametrize("records,message", [
    # A CNOT onto its own control, a CZ of one qubit with itself: not what a controlled gate means.
    ([rec("x", target_mask=0b11, condition_mask=0b1)], "qc.x() cannot target its own condition"),
    ([rec("z", target_mask=0b100, condition_mask=0b100)], "qc.z() cannot use one qubit twice"),
    ([rec("extend", condition_mask=1, condition_offset=2), rec("z", condition_mask=0b100)],
     "qc.z() cannot use one qubit twice"),
    # Two pairs naming one qubit do not make two qubits to swap.
    ([rec("extend", target_mask=1, target_offset=1), rec("swap", target_mask=0b10)],
     "qc.swap() must specify exactly two target qubits."),
])
def test_one_qubit_in_two_roles_is_refused(make_filter, records, message):
    handle = fresh(make_filter, 3)
    run(handle, rec("had", target_mask=0b111))
    assert message in refused(handle, records)


# ------------------------------------------------------------------------------------------------
# Reset and memory

def test_reset_gives_the_zero_state_and_keeps_read_flags(cliff):
    run(cliff, rec("reset", target_mask=2), rec("x", target_mask=0b10), rec("read", target_mask=0b11, result_flag=4))
    run(cliff, rec("reset", target_mask=3))
    assert flags(cliff, 4, 2) == [0, 1]
    assert text(cliff) == "0 001|000\n0 010|000\n0 100|000\n---------\n0 000|001\n0 000|010\n0 000|100\n"


# 400,000 qubits: a table of about 80 GB, more than any machine this runs on.
@pytest.mark.parametrize("n, message", [(1 << 31, "Error: "), (1 << 33, "Error: "), (2**64 - 1, "Error: "),
                                        (400_000, r"Error: the tableau of 400000 qubits needs .*, more than the .* of memory of this machine\.")])
def test_a_reset_that_cannot_be_held_fails_and_leaves_no_register(cliff, n, message):
    run(cliff, rec("reset", target_mask=4), rec("had", target_mask=1))
    with pytest.raises(RuntimeError, match=message):
        run(cliff, rec("reset", target_mask=n))
    with pytest.raises(RuntimeError) as error:
        run(cliff, rec("had", target_mask=1))
    assert str(error.value) == NO_STATE
    run(cliff, rec("reset", target_mask=2), rec("x", target_mask=1), rec("read", target_mask=3, result_flag=2))
    assert flags(cliff, 2, 2) == [1, 0]


def test_zero_qubit_register(cliff):
    run(cliff, rec("reset", target_mask=0))
    assert text(cliff) == "---\n"
    run(cliff, rec("had", target_mask=1), rec("read", target_mask=1, result_flag=2))   # a qubit beyond it
    assert text(cliff) == "---\n" and flags(cliff, 2, 1) == [0]


# ------------------------------------------------------------------------------------------------
# The stream rules and the extension lists

def test_forward_jump_skips_to_its_label(make_filter):
    handle = fresh(make_filter, 2)
    run(handle, rec("jump_fwd", target_mask=7), rec("x", target_mask=1), rec("jump_label", target_mask=7),
        rec("x", target_mask=2))
    assert (p1(handle, 0), p1(handle, 1)) == (0.0, 1.0)


def test_pairs_pending_before_a_jump_reach_the_first_record_after_its_label(make_filter):
    handle = fresh(make_filter, 65)
    run(handle, rec("extend", target_mask=1, target_offset=64), rec("jump_fwd", target_mask=7),
        rec("x", target_mask=2), rec("extend", target_mask=4), rec("jump_label", target_mask=7),
        rec("x", target_mask=1))
    assert [bit_of(handle, q) for q in (0, 1, 2, 64)] == [1, 0, 0, 1]


def test_extension_pairs_belong_to_the_next_record_only(make_filter):
    handle = fresh(make_filter, 65)
    run(handle, rec("extend", target_mask=1, target_offset=64), rec("x", target_mask=1))
    assert (bit_of(handle, 0), bit_of(handle, 64)) == (1, 1)
    run(handle, rec("x", target_mask=1))
    assert (bit_of(handle, 0), bit_of(handle, 64)) == (0, 1)
    # A reserved opcode and a scope marker also consume pending pairs.
    for marker in (rec(0x5461726E10000012), rec("scope_begin", angle=3.0), rec("fetch")):
        run(handle, rec("extend", target_mask=1, target_offset=64), marker, rec("x", target_mask=1))
        assert bit_of(handle, 64) == 1
    # Extension records accumulate; one whose condition does not hold is dropped.
    run(handle, rec("extend", target_mask=1, target_offset=64), rec("extend", target_mask=2, target_offset=62),
        rec("extend", target_mask=1, target_offset=10, classical_condition=-1), rec("x", target_mask=0))
    assert [bit_of(handle, q) for q in (10, 63, 64)] == [0, 1, 0]


def test_a_failing_record_takes_its_extension_pairs_with_it(make_filter):
    handle = fresh(make_filter, 65)
    with pytest.raises(RuntimeError):
        run(handle, rec("extend", target_mask=1, target_offset=64), rec("had", target_mask=1, condition_mask=2))
    run(handle, rec("x", target_mask=1))
    assert (bit_of(handle, 0), bit_of(handle, 64)) == (1, 0)


@pytest.mark.parametrize("record,message", [
    (rec(0x5461726E00000007), "Error: Unknown opcode: 0x5461726e00000007\n"),
    (rec(0x1234), "Error: Unknown opcode: 0x1234\n"),
    (rec("callback", result_flag=-3), "Unhandled callback:[lookup:(-3)]"),
    (rec("jump_back"), "qc.jump_back() is experimental, and currently requires use of the >>jump-control>> filter."),
    (rec("jump_label", target_mask=4, condition_mask=1),
     "qc.jump_fwd() with quantum conditions is experimental, and currently requires use of the >>jump-control>> filter."),
], ids=["unknown", "other-tag", "callback", "jump_back", "conditioned-label"])
def test_stream_refusals_keep_earlier_records_and_drop_pending_pairs(make_filter, record, message):
    handle = fresh(make_filter, 65)
    run(handle, rec("had", target_mask=1), rec("read", target_mask=1, target_offset=3, result_flag=4))
    # The X before the refusal stays; the pair pending for the refused record reaches nothing later.
    with pytest.raises(RuntimeError) as error:
        run(handle, rec("x", target_mask=1, target_offset=2), rec("extend", target_mask=1, target_offset=64), record)
    assert str(error.value) == message
    run(handle, rec("x", target_mask=1, target_offset=1))
    assert [bit_of(handle, q) for q in (1, 2, 64)] == [1, 1, 0]
    assert is_random(handle, 0) and flags(handle, 4, 1) == [0]


def test_an_error_ends_the_batch_keeping_earlier_records(make_filter):
    handle = fresh(make_filter, 3)
    with pytest.raises(RuntimeError):
        run(handle, rec("x", target_mask=1), rec("x", target_mask=2), rec("t", target_mask=4),
            rec("x", target_mask=4), rec("read", target_mask=7, result_flag=2))
    assert [p1(handle, q) for q in range(3)] == [1.0, 1.0, 0.0]
    assert flags(handle, 2, 3) == [0, 0, 0]


def test_flag_nand_acts_on_the_read_flags(make_filter):
    handle = fresh(make_filter, 1)
    run(handle, rec("x", target_mask=1), rec("read", target_mask=1, result_flag=3),
        rec("flag_nand", target_mask=3, condition_mask=3, result_flag=4),
        rec("flag_nand", target_mask=3, condition_mask=4, result_flag=-5))
    assert flags(handle, 3, 3) == [1, 0, 0]


# ------------------------------------------------------------------------------------------------
# Conditioned gate forms

def test_controlled_z_on_a_bell_pair_gives_the_documented_generator(make_filter):
    handle = fresh(make_filter, 2)
    run(handle, rec("had", target_mask=1), rec("x", target_mask=2, condition_mask=1), rec("s", target_mask=2),
        rec("z", target_mask=2, condition_mask=1))
    # Generator 0 was X0 Y1 and is now -Y0 X1; generator 1 stays Z0 Z1.
    assert text(handle).splitlines()[3:] == ["2 11|01", "0 00|11"]


def test_x_with_one_condition_fans_out_cnots(make_filter):
    handle = fresh(make_filter, 3)
    run(handle, rec("had", target_mask=1), rec("x", target_mask=0b110, condition_mask=1),
        rec("read", target_mask=0b111, result_flag=2))
    bits = flags(handle, 2, 3)
    assert bits in ([0, 0, 0], [1, 1, 1])


def test_z_without_targets_is_z_or_cz_on_its_conditions(make_filter):
    a = fresh(make_filter, 6)
    b = fresh(make_filter, 6)
    prep = [rec("had", target_mask=0b111111), rec("s", target_mask=0b000100)]
    run(a, *prep, rec("z", condition_mask=1 << 3), rec("z", condition_mask=(1 << 3) | (1 << 5)))
    run(b, *prep, rec("z", target_mask=1 << 3), rec("z", target_mask=1 << 5, condition_mask=1 << 3))
    assert text(a) == text(b)
    # A phase or rz of 180 degrees is this Z, conditioned forms included.
    c = fresh(make_filter, 6)
    run(c, *prep, rec("phase", condition_mask=1 << 3, angle=180.0),
        rec("rz", target_mask=1 << 5, condition_mask=1 << 3, angle=180.0))
    assert text(c) == text(b)


# ------------------------------------------------------------------------------------------------
# Reads, writes, alloc and free

@pytest.mark.parametrize("first,expected", [
    (10, {10: 0, 11: 1, 12: 1}),
    (1, {2: 1, 3: 1}),       # the first outcome goes to the constant 1, i.e. nowhere
    (-2, {2: 1, 3: 0}),      # inverted into flag 2, then -1 and 0: nothing more is stored
])
def test_read_results_go_to_consecutive_flag_references(make_filter, first, expected):
    handle = fresh(make_filter, 3)
    run(handle, rec("x", target_mask=0b110), rec("read", target_mask=0b111, result_flag=first))
    assert {f: flags(handle, f, 1)[0] for f in expected} == expected


def test_write_sets_values_and_records_what_was_there(make_filter):
    handle = fresh(make_filter, 3)
    run(handle, rec("x", target_mask=0b110), rec("write", target_mask=0b111, condition_mask=0b101, result_flag=5))
    assert flags(handle, 5, 3) == [0, 1, 1]
    assert [p1(handle, q) for q in range(3)] == [1.0, 0.0, 1.0]


def test_write_reaches_qubits_beyond_63_with_value_pairs(make_filter):
    handle = fresh(make_filter, 130)
    run(handle, rec("had", target_mask=1 << 1), rec("x", target_mask=1 << 2, target_offset=126, condition_mask=1 << 1),
        rec("extend", target_mask=0b101, target_offset=127, condition_mask=0b100, condition_offset=127),
        rec("write", target_mask=0b10, target_offset=0, condition_mask=0b10, condition_offset=0, result_flag=20))
    # Qubit 1 is written to 1; qubits 127 and 129 take their values from the extension value pair.
    assert [bit_of(handle, q) for q in (1, 127, 129)] == [1, 0, 1]
    # Qubit 128 was entangled with qubit 1 and followed its measurement.
    outcome = flags(handle, 20, 1)[0]
    assert bit_of(handle, 128) == outcome


@pytest.mark.parametrize("op", ["alloc", "free"])
def test_alloc_and_free_leave_qubits_at_zero_without_events(make_filter, op):
    handle = fresh(make_filter, 2)
    kx.enable_qubit_debugging(handle, 1)
    run(handle, rec("had", target_mask=1), rec("x", target_mask=2, condition_mask=1),
        rec(op, target_mask=0b11, condition_mask=0x10, result_flag=77))
    assert (p1(handle, 0), p1(handle, 1)) == (0.0, 0.0)
    assert kx.get_next_event(handle) is None


# ------------------------------------------------------------------------------------------------
# Peek, postselect, printout

def test_peek_read_probability(make_filter):
    handle = fresh(make_filter, 2)
    assert kx.peek_read_probability(handle, 0, 1, 0.0) == 1.0
    assert kx.peek_read_probability(handle, 1, 1, 0.0) == 0.0
    run(handle, rec("had", target_mask=1))
    assert kx.peek_read_probability(handle, 0, 1, 0.0) == 0.5
    assert kx.peek_read_probability(handle, 1, 1, 0.0) == 0.5
    for mask_, message in [(0, "qc.peek_read_probability() must specify at least one qubit to measure."),
                           (3, "qc.peek_read_probability() in Clifford sim must specify exactly one qubit to measure.")]:
        with pytest.raises(RuntimeError) as error:
            kx.peek_read_probability(handle, 0, mask_, 0.0)
        assert str(error.value) == message


def test_postselect(make_filter):
    handle = fresh(make_filter, 2)
    before = text(handle)
    kx.postselect(handle, 0, 1)
    assert text(handle) == before
    for value, mask_, message in [
            (1, 1, "qc.postselect() no non-zero terms have the desired value."),
            (0, 0, "qc.postselect() must specify at least one qubit to postselect."),
            (0, 3, "qc.peek_read_probability() in Clifford sim must specify exactly one qubit to measure.")]:
        with pytest.raises(RuntimeError) as error:
            kx.postselect(handle, value, mask_)
        assert str(error.value) == message
        assert text(handle) == before
    run(handle, rec("had", target_mask=1), rec("x", target_mask=2, condition_mask=1))
    kx.postselect(handle, 1, 1)
    assert (p1(handle, 0), p1(handle, 1)) == (1.0, 1.0)


def test_pull_state_of_a_wide_register_writes_the_highest_qubit_first(make_filter):
    handle = fresh(make_filter, 70)
    run(handle, rec("x", target_mask=1, target_offset=69), rec("had", target_mask=1, target_offset=69))
    lines = text(handle).splitlines()
    assert len(lines) == 141 and lines[70] == "-" * 143
    # Generator 69 was +Z69; X made it -Z69 and H turned it into -X69.
    assert lines[-1] == "2 1" + "0" * 69 + "|" + "0" * 70


def test_push_state_is_not_available(make_filter):
    handle = fresh(make_filter, 1)
    with pytest.raises(RuntimeError) as error:
        kx.push_state(handle, np.zeros(2, dtype=np.complex128), 1)
    assert str(error.value) == "qc.push_state() has not been implemented for the Clifford sim."


# ------------------------------------------------------------------------------------------------
# Pauli product rotations and measurements

def test_ppr_of_y_by_90_degrees_flips_the_sign_of_z(make_filter):
    handle = fresh(make_filter, 1)
    run(handle, rec("ppr", target_mask=1, condition_mask=1, angle=90.0))
    assert text(handle).splitlines()[-1] == "2 0|1"


@pytest.mark.parametrize("record", [rec("ppr", target_mask=1, angle=0.0), rec("ppr", angle=45.0),
                                    rec("ppm", result_flag=3), rec("ppr", target_mask=3, angle=180.0)])
def test_pauli_operations_that_do_nothing(make_filter, record):
    handle = fresh(make_filter, 2)
    run(handle, rec("had", target_mask=1))
    before = text(handle)
    run(handle, record)
    assert text(handle) == before
    assert flags(handle, 3, 1) == [0]


@pytest.mark.parametrize("angle,expected", [(0.0, 0), (1.0, 0), (-1.0, 1), (-1.9, 1), (-2.0, 0)])
def test_ppm_of_zz_on_the_zero_state_is_deterministic(make_filter, angle, expected):
    handle = fresh(make_filter, 2)
    before = text(handle)
    run(handle, rec("ppm", condition_mask=0b11, angle=angle, result_flag=6))
    assert flags(handle, 6, 1) == [expected]
    assert text(handle) == before


def test_ppm_of_x_leaves_the_measured_sign_as_a_generator(make_filter):
    handle = fresh(make_filter, 1)
    run(handle, rec("ppm", target_mask=1, result_flag=6))
    b = flags(handle, 6, 1)[0]
    assert text(handle).splitlines()[-1] == f"{2 * b} 1|0"


# ------------------------------------------------------------------------------------------------
# Differential test against a dense state vector

class Circuit:
    """Random Clifford records on n <= 8 qubits, run one record group at a time on the filter and
    on the dense state, which follows the filter's measurement outcomes."""

    def __init__(self, handle, n, rng):
        self.handle, self.n, self.rng = handle, n, rng
        self.dense = DenseState(n)
        self.next_flag = 100

    def qubits(self, low=1, high=None):
        high = self.n if high is None else min(high, self.n)
        k = int(self.rng.integers(low, high + 1))
        return [int(q) for q in self.rng.permutation(self.n)[:k]]

    def encode(self, qubits, kind):
        """(mask, offset, extension records, visiting order) for a list of qubits: one mask at
        offset 0, one mask at the lowest qubit, or the first qubit in the record and the others
        in extension records."""
        mode = int(self.rng.integers(3))
        if mode == 0:
            return mask(*qubits), 0, [], sorted(qubits)
        if mode == 1:
            low = min(qubits)
            return mask(*[q - low for q in qubits]), low, [], sorted(qubits)
        ext = [rec("extend", **{f"{kind}_mask": 1, f"{kind}_offset": q}) for q in qubits[1:]]
        return 1, qubits[0], ext, list(qubits)

    def flag(self):
        self.next_flag += 1
        return self.next_flag

    def put(self, *records):
        run(self.handle, *records)

    def step(self):
        d, r = self.dense, self.rng
        choice = int(r.integers(14))
        if choice <= 3:   # plain one-qubit gates on a set of targets
            name, angle = [("x", 0), ("y", 0), ("z", 0), ("had", 0), ("s", 0), ("s_inv", 0), ("phase", 90.0),
                           ("phase", -90.0), ("phase", 180.0), ("rz", 90.0), ("rz", -90.0),
                           ("rz", 180.0)][int(r.integers(12))]
            targets = self.qubits()
            m, off, ext, order = self.encode(targets, "target")
            self.put(*ext, rec(name, target_mask=m, target_offset=off, angle=angle))
            gate = {"x": d.x, "y": d.y, "z": d.z, "had": d.h, "s": d.s, "s_inv": d.s_inv}.get(name)
            if name in ("phase", "rz"):
                gate = {90.0: d.s, -90.0: d.s_inv, 180.0: d.z}[angle]
            for q in order:
                gate(q)
        elif choice <= 6 and self.n >= 2:   # CNOT and CZ fan-outs, maybe on a negated control
            c, *targets = self.qubits(2)
            negated = bool(r.integers(2))
            m, off, ext, order = self.encode(targets, "target")
            name = "x" if choice < 6 else "z"
            self.put(*ext, rec(name, target_mask=m, target_offset=off, condition_mask=1, condition_offset=c,
                               negated_condition_mask=int(negated)))
            for t in order:
                if name == "x":
                    d.cnot(c, t, negated)
                else:
                    d.cz(c, t, negated)
        elif choice == 7 and self.n >= 2:   # Z without targets: Z or CZ on its condition qubits
            cs = self.qubits(1, 2)
            neg = [bool(r.integers(2)) for _ in cs]
            ext = [rec("extend", condition_mask=1, condition_offset=cs[1], negated_condition_mask=int(neg[1]))] \
                if len(cs) == 2 else []
            self.put(*ext, rec("z", condition_mask=1 << cs[0], negated_condition_mask=int(neg[0]) << cs[0]))
            if len(cs) == 1:
                d.z(cs[0])
            else:
                d.cz(cs[0], cs[1], neg[0], neg[1])
        elif choice == 8 and self.n >= 2:
            a, b = self.qubits(2, 2)
            self.put(rec("swap", target_mask=mask(a, b)))
            d.swap(a, b)
        elif choice <= 10:   # Pauli product rotation or measurement
            xs, zs = [], []
            while not xs and not zs:
                for q in range(self.n):
                    kind = int(r.integers(4))
                    if kind in (1, 3):
                        xs.append(q)
                    if kind in (2, 3):
                        zs.append(q)
            records, x_mask, z_mask = self.pauli_records(xs, zs)
            if choice == 9:
                angle = float(r.choice([45, 90, 135, 180, 225, 270, 315, -45, -90, -135, 405, -720]))
                records[-1]["opcode"] = rec("ppr")["opcode"]
                records[-1]["angle"] = angle
                self.put(*records)
                d.ppr(x_mask, z_mask, angle)
            else:
                sign = -1 if r.integers(2) else 1
                f = self.flag()
                records[-1]["angle"] = float(sign)
                records[-1]["result_flag"] = f
                self.put(*records)
                outcome = flags(self.handle, f, 1)[0]
                assert d.project_pauli(x_mask, z_mask, sign, outcome) > 0.49
        elif choice == 11:   # read
            targets = self.qubits()
            m, off, ext, order = self.encode(targets, "target")
            f = self.flag()
            self.next_flag += len(order)
            self.put(*ext, rec("read", target_mask=m, target_offset=off, result_flag=f))
            for k, q in enumerate(order):
                assert d.project(q, flags(self.handle, f + k, 1)[0]) > 0.49
        elif choice == 12:   # write
            targets = self.qubits()
            values = {q: int(r.integers(2)) for q in targets}
            low = min(targets) if r.integers(2) else 0
            f = self.flag()
            self.next_flag += len(targets)
            self.put(rec("write", target_mask=mask(*[q - low for q in targets]), target_offset=low,
                         condition_mask=mask(*[q - low for q in targets if values[q]]), condition_offset=low,
                         result_flag=f))
            for k, q in enumerate(sorted(targets)):
                was = flags(self.handle, f + k, 1)[0]
                assert d.project(q, was) > 0.49
                if was != values[q]:
                    d.x(q)
        else:   # postselect
            q = int(r.integers(self.n))
            value = int(r.integers(2))
            p = d.probability_one(q) if value else 1 - d.probability_one(q)
            if p < 1e-9:
                with pytest.raises(RuntimeError, match="no non-zero terms"):
                    kx.postselect(self.handle, value << q, 1 << q)
            else:
                kx.postselect(self.handle, value << q, 1 << q)
                d.project(q, value)

    def pauli_records(self, xs, zs):
        """Records for the Pauli product X on xs, Z on zs, in one of several encodings."""
        x_mask, z_mask = mask(*xs), mask(*zs)
        mode = int(self.rng.integers(3))
        if mode == 0:
            return [rec("ppm", target_mask=x_mask, condition_mask=z_mask)], x_mask, z_mask
        if mode == 1:
            # Each mask at its own lowest qubit: a Y then arrives as X in one entry and Z in another.
            xo, zo = (min(xs) if xs else 0), (min(zs) if zs else 0)
            return [rec("ppm", target_mask=x_mask >> xo, target_offset=xo, condition_mask=z_mask >> zo,
                        condition_offset=zo)], x_mask, z_mask
        ext = [rec("extend", target_mask=1, target_offset=q) for q in xs[1:]]
        ext += [rec("extend", condition_mask=1, condition_offset=q) for q in zs[1:]]
        return ext + [rec("ppm", target_mask=1 if xs else 0, target_offset=xs[0] if xs else 0,
                          condition_mask=1 if zs else 0, condition_offset=zs[0] if zs else 0)], x_mask, z_mask

    def check(self):
        d = self.dense
        destabilizers, stabilizers = tableau(self.handle)
        assert len(stabilizers) == self.n
        assert gf2_rank(row_bits(xs, zs) for _, xs, zs in stabilizers) == self.n
        for phase, xs, zs in stabilizers:
            assert phase in (0, 2)
            image = d.pauli(row_bits(xs, [0] * self.n), row_bits(zs, [0] * self.n), phase)
            assert np.allclose(image, d.psi, atol=1e-9), (phase, xs, zs)
        for q in range(self.n):
            expected = d.probability_one(q)
            got = p1(self.handle, q)
            assert got in (0.0, 0.5, 1.0)
            assert abs(got - expected) < 1e-9, (q, got, expected)


@pytest.mark.parametrize("seed", range(24))
def test_random_clifford_circuits_agree_with_a_state_vector(make_filter, seed):
    rng = np.random.default_rng(seed)
    n = 1 + seed % 8
    circuit = Circuit(fresh(make_filter, n), n, rng)
    for k in range(60):
        circuit.step()
        if k % 15 == 14:
            circuit.check()


# ------------------------------------------------------------------------------------------------
# Cross-check with stim on registers too wide for a state vector

def test_measurement_determinism_matches_stim_on_wide_random_circuits(make_filter):
    stim = pytest.importorskip("stim")
    rng = np.random.default_rng(2024)
    for n in (40, 150):
        handle = fresh(make_filter, n)
        sim = stim.TableauSimulator()
        sim.set_num_qubits(n)
        ops = []
        for _ in range(6 * n):
            kind = int(rng.integers(5))
            a, b = (int(v) for v in rng.choice(n, 2, replace=False))
            if kind == 0:
                ops.append(rec("had", target_mask=1, target_offset=a)); sim.h(a)
            elif kind == 1:
                ops.append(rec("s", target_mask=1, target_offset=a)); sim.s(a)
            elif kind == 2:
                ops.append(rec("x", target_mask=1, target_offset=b, condition_mask=1, condition_offset=a))
                sim.cnot(a, b)
            elif kind == 3:
                ops.append(rec("z", target_mask=1, target_offset=b, condition_mask=1, condition_offset=a))
                sim.cz(a, b)
            else:
                ops.append(rec("s_inv", target_mask=1, target_offset=a)); sim.s_dag(a)
        run(handle, *ops)
        random_count = 0
        for q in [int(v) for v in rng.permutation(n)]:
            theirs = sim.peek_z(q)   # +1, -1, or 0 when random
            assert is_random(handle, q) == (theirs == 0)
            if q < 32:
                assert p1(handle, q) == {1: 0.0, -1: 1.0, 0: 0.5}[theirs]
            run(handle, rec("read", target_mask=1, target_offset=q, result_flag=2))
            bit = flags(handle, 2, 1)[0]
            if theirs == 0:
                random_count += 1
                sim.postselect_z(q, desired_value=bool(bit))
            else:
                assert bit == (theirs == -1)
        assert random_count > 0


@pytest.mark.parametrize("n, layers", [(130, 30), (300, 10), (700, 3)])
def test_long_circuits_with_mid_circuit_reads_are_accepted_by_stim(make_filter, n, layers):
    """Random layers (a one-qubit gate on most qubits, then CNOT, CZ or SWAP on a random pairing),
    each followed by reads of a random share of the qubits; stim, postselected on every one of
    our outcomes in order, must accept each, and the stabilizers must agree at the end."""
    stim = pytest.importorskip("stim")
    rng = np.random.default_rng(n)
    handle = fresh(make_filter, n)
    sim = stim.TableauSimulator()
    sim.set_num_qubits(n)
    one_qubit = {0: ("had", "H"), 1: ("s", "S"), 2: ("s_inv", "S_DAG"), 3: ("x", "X"), 4: ("y", "Y"), 5: ("z", "Z")}
    random_count = 0
    for layer in range(layers):
        records, lines = [], []
        for q in range(n):
            g = int(rng.integers(7))
            if g in one_qubit:
                records.append(rec(one_qubit[g][0], target_mask=1, target_offset=q))
                lines.append(f"{one_qubit[g][1]} {q}")
        perm = [int(v) for v in rng.permutation(n)]
        for a, b in zip(perm[0::2], perm[1::2]):
            kind = int(rng.integers(3))
            if kind == 2:
                if 0 < b - a < 64:
                    records.append(rec("swap", target_mask=1 | (1 << (b - a)), target_offset=a))
                else:   # the second qubit in an extension record
                    records += [rec("extend", target_mask=1, target_offset=b), rec("swap", target_mask=1, target_offset=a)]
                lines.append(f"SWAP {a} {b}")
            else:
                records.append(rec("x" if kind == 0 else "z", target_mask=1, target_offset=b,
                                   condition_mask=1, condition_offset=a))
                lines.append(f"{'CX' if kind == 0 else 'CZ'} {a} {b}")
        reads = [int(v) for v in rng.choice(n, int(rng.integers(1, n + 1)), replace=False)]
        records += [rec("read", target_mask=1, target_offset=q, result_flag=2 + k) for k, q in enumerate(reads)]
        run(handle, *records)
        sim.do(stim.Circuit("\n".join(lines)))
        bits = [b for k in range(0, len(reads), 32) for b in flags(handle, 2 + k, min(32, len(reads) - k))]
        for q, bit in zip(reads, bits):
            if sim.peek_z(q) == 0:
                random_count += 1
            # Raises when stim finds the outcome impossible.
            sim.postselect_z(q, desired_value=bool(bit))
    assert random_count > 0
    for phase, xs, zs in tableau(handle)[1]:
        text = "".join("Y" if x and z else "X" if x else "Z" if z else "_" for x, z in zip(xs, zs))
        assert sim.peek_observable_expectation(stim.PauliString(("-" if phase == 2 else "+") + text)) == 1


def mask_pairs(rng, qubits):
    """The qubits as (mask, offset) pairs at random, overlapping windows, one pair per offset."""
    pairs, left, used = [], [int(q) for q in rng.permutation(sorted(qubits))], set()
    while left:
        offset = left[0] - int(rng.integers(0, min(left[0], 63) + 1))
        if offset in used:
            offset = left[0]   # free: a pair there would have taken left[0]
        used.add(offset)
        inside = [q for q in left if offset <= q < offset + 64]
        pairs.append((mask(*[q - offset for q in inside]), offset))
        left = [q for q in left if q not in inside]
    return pairs


def pauli_product_records(rng, name, xs, zs, **fields):
    """A ppr or ppm record for X on xs and Z on zs (Y on both), the first X and Z pairs in the
    record and the others in extension records, so that one qubit may arrive as an X bit in one
    entry and a Z bit in another."""
    xp, zp = mask_pairs(rng, xs), mask_pairs(rng, zs)
    ext = [rec("extend", target_mask=m, target_offset=o) for m, o in xp[1:]]
    ext += [rec("extend", condition_mask=m, condition_offset=o) for m, o in zp[1:]]
    (xm, xo), (zm, zo) = (xp or [(0, 0)])[0], (zp or [(0, 0)])[0]
    return ext + [rec(name, target_mask=xm, target_offset=xo, condition_mask=zm, condition_offset=zo, **fields)]


@pytest.mark.parametrize("seed", range(4))
def test_pauli_products_across_words_match_stim(make_filter, seed):
    stim = pytest.importorskip("stim")
    rng = np.random.default_rng(500 + seed)
    n = int(rng.integers(65, 200))
    handle, sim = fresh(make_filter, n), stim.TableauSimulator()
    sim.set_num_qubits(n)
    for step in range(150):
        a, b = (int(v) for v in rng.choice(n, 2, replace=False))
        kind = int(rng.integers(4))
        if kind == 0:
            run(handle, rec("had", target_mask=1, target_offset=a),
                rec("x", target_mask=1, target_offset=b, condition_mask=1, condition_offset=a))
            sim.h(a)
            sim.cnot(a, b)
            continue
        xs, zs = set(), set()
        for q in (int(v) for v in rng.choice(n, int(rng.integers(1, 9)), replace=False)):
            k = int(rng.integers(1, 4))   # X, Z or Y on q
            if k & 1:
                xs.add(q)
            if k & 2:
                zs.add(q)
        text = "".join("Y" if q in xs and q in zs else "X" if q in xs else "Z" if q in zs else "_" for q in range(n))
        product = stim.PauliString("+" + text)
        terms = "*".join(f"{c}{q}" for q, c in enumerate(text) if c != "_")
        if kind == 1:
            angle = float(rng.choice([45, -45, 90, 135, 225, 315]))
            run(handle, *pauli_product_records(rng, "ppr", xs, zs, angle=angle))
            turns = (2 * int(angle)) % 360
            sim.do(stim.Circuit({90: "SPP ", 270: "SPP_DAG "}[turns] + terms) if turns != 180 else
                   stim.Circuit("\n".join(f"{c} {q}" for q, c in enumerate(text) if c != "_")))
        else:
            sign = -1 if kind == 3 else 1
            run(handle, *pauli_product_records(rng, "ppm", xs, zs, angle=float(sign), result_flag=7))
            # Raises when the outcome was impossible for stim.
            sim.postselect_observable(product * sign, desired_value=bool(flags(handle, 7, 1)[0]))
    for phase, xs, zs in tableau(handle)[1]:
        text = "".join("Y" if x and z else "X" if x else "Z" if z else "_" for x, z in zip(xs, zs))
        assert sim.peek_observable_expectation(stim.PauliString(("-" if phase == 2 else "+") + text)) == 1


# ------------------------------------------------------------------------------------------------
# The same records on the state-vector back end

def clifford_records(rng, n, count):
    """Random Clifford records with absolute masks (the state-vector back end takes no offsets)."""
    out = []
    for _ in range(count):
        qs = [int(q) for q in rng.permutation(n)]
        k = int(rng.integers(1, n + 1))
        choice = int(rng.integers(6)) if n >= 2 else 0
        if choice == 0:
            name, angle = [("x", 0), ("y", 0), ("z", 0), ("had", 0), ("s", 0), ("s_inv", 0), ("phase", 90.0),
                           ("phase", -90.0), ("phase", 180.0), ("rz", 90.0), ("rz", -90.0),
                           ("rz", 180.0)][int(rng.integers(12))]
            out.append(rec(name, target_mask=mask(*qs[:k]), angle=angle))
        elif choice in (1, 2):
            c, targets = qs[0], qs[1:max(2, k)]
            negated = mask(c) if rng.integers(2) else 0
            out.append(rec("x" if choice == 1 else "z", target_mask=mask(*targets), condition_mask=mask(c),
                           negated_condition_mask=negated))
        elif choice == 3:
            cs = qs[:int(rng.integers(1, 3))]
            out.append(rec("z", condition_mask=mask(*cs), negated_condition_mask=mask(*cs) & int(rng.integers(4))))
        elif choice == 4:
            out.append(rec("swap", target_mask=mask(qs[0], qs[1])))
        else:
            x_mask, z_mask = 0, 0
            while not (x_mask or z_mask):
                x_mask, z_mask = int(rng.integers(1 << n)), int(rng.integers(1 << n))
            out.append(rec("ppr", target_mask=x_mask, condition_mask=z_mask,
                           angle=float(45 * int(rng.integers(-8, 9)))))
    return out


@pytest.mark.parametrize("seed", range(12))
def test_random_clifford_circuits_agree_with_streamqpu(make_filter, seed):
    rng = np.random.default_rng(100 + seed)
    n = 1 + seed % 8
    ops = [rec("reset", target_mask=n)] + clifford_records(rng, n, 40)
    ours, theirs = make_filter("StreamCliffordQPU"), make_filter("StreamQPU")
    run(ours, *ops)
    run(theirs, *ops)
    psi = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(theirs, psi)
    reference = DenseState(n)
    reference.psi = psi
    _, stabilizers = tableau(ours)
    assert gf2_rank(row_bits(xs, zs) for _, xs, zs in stabilizers) == n
    for phase, xs, zs in stabilizers:
        image = reference.pauli(row_bits(xs, [0] * n), row_bits(zs, [0] * n), phase)
        assert np.allclose(image, psi, atol=1e-9), (phase, xs, zs)
    for q in range(n):
        assert abs(p1(ours, q) - p1(theirs, q)) < 1e-9


# Seeds ------------------------------------------------------------------------------------------

def seeded_reads(make_filter, seed, seed_handle=None, resets=6):
    """16 fair coins per reset, over several resets of one filter, after random_seed(seed)."""
    h = make_filter("StreamCliffordQPU")
    kx.random_seed(h if seed_handle is None else seed_handle, seed)
    words = []
    for _ in range(resets):
        run(h, rec("reset", target_mask=16), rec("had", target_mask=0xFFFF),
            rec("read", target_mask=0xFFFF, result_flag=2))
        words.append(kx.fetch_read_result(h, 2, 16))
    return words


def test_random_seed_repeats_stabilizer_reads_reset_by_reset(make_filter):
    first = seeded_reads(make_filter, 7)
    assert seeded_reads(make_filter, 7) == first
    assert seeded_reads(make_filter, 7, seed_handle=12345) == first     # the seed is the process's
    assert seeded_reads(make_filter, 8) != first
    assert len(set(first)) == len(first)         # each reset since the seeding has a seed of its own


def test_stabilizer_runs_draw_nothing_from_the_shared_generator(make_filter):
    def state_vector_reads(with_stabilizer):
        sv = make_filter("StreamQPU")
        kx.random_seed(sv, 3)
        if with_stabilizer:
            seeded_reads(make_filter, 3)
        run(sv, rec("reset", target_mask=12), rec("had", target_mask=0xFFF),
            rec("read", target_mask=0xFFF, result_flag=2))
        return kx.fetch_read_result(sv, 2, 12)
    assert state_vector_reads(True) == state_vector_reads(False)


def test_without_a_seed_stabilizer_runs_still_differ_between_processes():
    script = ("import _lib_kx_sim as kx\nfrom kxsim.records import batch, rec\n"
              "h = kx.new_native_filter('StreamCliffordQPU')\n"
              "ops = batch(rec('reset', target_mask=32), rec('had', target_mask=0xFFFFFFFF), "
              "rec('read', target_mask=0xFFFFFFFF, result_flag=2))\n"
              "kx.put_instructions(h, ops, len(ops))\nprint(kx.fetch_read_result(h, 2, 32))\n")
    runs = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
            for _ in range(2)]
    assert runs[0] != runs[1]
