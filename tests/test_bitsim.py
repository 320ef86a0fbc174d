"""End-to-end tests of the classical bit back end "StreamBitQPU"."""
import random

import numpy as np
import pytest

import _lib_kx_sim as kx
from bitsim_helpers import RESET_MESSAGE, BitModel, random_program
from helpers import flags, run
from kxsim.records import FREE_CHECK_BIT, OPCODES, batch, mask, rec

NO_STATE = np.zeros(1, dtype=np.complex128)


@pytest.fixture
def bit(make_filter):
    return make_filter("StreamBitQPU")


def state(handle):
    return kx.pull_state(handle, NO_STATE)


def events(handle):
    out = []
    while (event := kx.get_next_event(handle)) is not None:
        out.append(event)
    return out


def with_qubits(n, *ones):
    """The pull_state text of an n-qubit register whose listed qubits are 1."""
    return "".join("1" if q in ones else "0" for q in range(n))


# ------------------------------------------------------------------------------------------------
# Reset and the reset check

NEEDS_RESET = [
    rec("x", target_mask=1),
    rec("lelbow", target_mask=1),
    rec("relbow", target_mask=1),
    rec("swap", target_mask=0b11),
    rec("read", target_mask=1, result_flag=2),
    rec("x", target_mask=1, classical_condition=-1),
    rec("write", target_mask=1, classical_condition=-1),
    rec("alloc", target_mask=1, classical_condition=-1),
    rec("free", target_mask=1, classical_condition=-1),
]


@pytest.mark.parametrize("first_reset", [None, 0], ids=["fresh", "reset_to_0"])
@pytest.mark.parametrize("record", NEEDS_RESET, ids=lambda r: f"{int(r['opcode']):#x}/{int(r['classical_condition'])}")
def test_operations_need_a_reset(bit, first_reset, record):
    if first_reset is not None:
        run(bit, rec("reset", target_mask=first_reset))
    with pytest.raises(RuntimeError) as error:
        run(bit, record)
    assert str(error.value) == RESET_MESSAGE


@pytest.mark.parametrize("call", [
    lambda h: kx.pull_state(h, NO_STATE),
    lambda h: kx.peek_read_probability(h, 1, 1, 0.0),
    lambda h: kx.postselect(h, 1, 1),
])
def test_host_calls_need_a_reset(bit, call):
    with pytest.raises(RuntimeError) as error:
        call(bit)
    assert str(error.value) == RESET_MESSAGE
    run(bit, rec("reset", target_mask=0))
    with pytest.raises(RuntimeError, match=r"^qc\.reset\(\) has not been called"):
        call(bit)


def test_records_without_register_work_before_reset(bit):
    # Hadamard, extension, flag NAND, scope markers, fetches and reserved opcodes need no register.
    run(bit, rec("had", target_mask=1), rec("extend", target_mask=1), rec("flag_nand", target_mask=0,
        condition_mask=0, result_flag=4), rec("scope_begin", angle=3.0), rec("fetch"),
        rec(0x5461726E10000000))
    assert flags(bit, 4, 1) == [1]


def test_reset_widths_and_what_survives(bit):
    run(bit, rec("reset", target_mask=130), rec("x", target_mask=mask(0, 5)),
        rec("x", target_mask=1, target_offset=128), rec("read", target_mask=1, result_flag=7))
    assert state(bit) == with_qubits(130, 0, 5, 128)
    # A new reset clears every qubit but keeps the read flags.
    for n in (1, 63, 64, 65, 3):
        run(bit, rec("reset", target_mask=n))
        assert state(bit) == "0" * n
    assert flags(bit, 7, 1) == [1]


def test_pull_state_appends_to_the_text_of_the_register(bit):
    run(bit, rec("reset", target_mask=3), rec("x", target_mask=0b011))
    assert state(bit) == "110"


# ------------------------------------------------------------------------------------------------
# Flips and conditions

@pytest.mark.parametrize("gate", ["x", "lelbow", "relbow"])
def test_flip_gates(bit, gate):
    run(bit, rec("reset", target_mask=3), rec(gate, target_mask=0b011))
    assert state(bit) == "110"
    run(bit, rec(gate, target_mask=0b110))
    assert state(bit) == "101"


@pytest.mark.parametrize("controls,negated,expect_flip", [
    # control values are (q1, q2); a flip of q0 happens when every control pair passes
    (0b110, 0b000, {(1, 1)}),
    (0b110, 0b100, {(1, 0)}),
    (0b110, 0b110, {(0, 0)}),
    (0b010, 0b010, {(0, 0), (0, 1)}),
    (0b000, 0b000, {(0, 0), (0, 1), (1, 0), (1, 1)}),
    # negations outside the controls can never pass
    (0b010, 0b100, set()),
])
def test_controlled_flip_truth_table(bit, controls, negated, expect_flip):
    for q1 in (0, 1):
        for q2 in (0, 1):
            run(bit, rec("reset", target_mask=3), rec("x", target_mask=(q1 << 1) | (q2 << 2)),
                rec("x", target_mask=1, condition_mask=controls, negated_condition_mask=negated))
            assert state(bit)[0] == ("1" if (q1, q2) in expect_flip else "0"), (q1, q2)


@pytest.mark.parametrize("reference,flag_value,applies", [
    (0, None, True), (1, None, True), (-1, None, False),
    (5, 1, True), (5, 0, False), (-5, 0, True), (-5, 1, False),
    (-9, None, False),  # a never-written flag word reads 0 either way
])
def test_classical_condition(bit, reference, flag_value, applies):
    run(bit, rec("reset", target_mask=2))
    if flag_value is not None:
        run(bit, rec("x", target_mask=2 * flag_value), rec("read", target_mask=2, result_flag=5))
    run(bit, rec("x", target_mask=1, classical_condition=reference))
    assert state(bit)[0] == ("1" if applies else "0")


def test_offsets_name_words(bit):
    run(bit, rec("reset", target_mask=130), rec("x", target_mask=1, target_offset=64))
    assert state(bit) == with_qubits(130, 64)
    # The low six bits of an offset are ignored.
    run(bit, rec("x", target_mask=0b10, target_offset=70))
    assert state(bit) == with_qubits(130, 64, 65)
    # Controls in another word than the target.
    run(bit, rec("x", target_mask=1, target_offset=128, condition_mask=0b11, condition_offset=64))
    assert state(bit) == with_qubits(130, 64, 65, 128)


# ------------------------------------------------------------------------------------------------
# Mask extension

def test_extension_pairs_serve_the_next_record_only(bit):
    run(bit, rec("reset", target_mask=130), rec("extend", target_mask=1, target_offset=128),
        rec("x", target_mask=1))
    assert state(bit) == with_qubits(130, 0, 128)
    run(bit, rec("x", target_mask=1))
    assert state(bit) == with_qubits(130, 128)


def test_extensions_accumulate_and_persist_across_batches(bit):
    run(bit, rec("reset", target_mask=200), rec("extend", target_mask=1, target_offset=64))
    run(bit, rec("extend", target_mask=1, target_offset=128), rec("extend", target_mask=0b1, target_offset=192,
                                                                  classical_condition=-1))
    run(bit, rec("x", target_mask=0))
    assert state(bit) == with_qubits(200, 64, 128)


def test_extension_conditions(bit):
    run(bit, rec("reset", target_mask=130))
    x_under_ext_control = [rec("extend", condition_mask=0b11, negated_condition_mask=0b10, condition_offset=128),
                           rec("x", target_mask=1, condition_mask=1, condition_offset=64)]
    run(bit, *x_under_ext_control)  # q64 is 0: the record's own pair fails
    run(bit, rec("x", target_mask=1, target_offset=64), *x_under_ext_control)  # q128 is 0: extension fails
    assert state(bit) == with_qubits(130, 64)
    run(bit, rec("x", target_mask=1, target_offset=128), *x_under_ext_control)  # q128=1, q129=0
    assert state(bit) == with_qubits(130, 0, 64, 128)


@pytest.mark.parametrize("consumer", [
    rec("had", target_mask=1),
    rec("fetch"),
    rec("fetch_result"),
    rec("scope_begin", angle=4.0),
    rec(0x5461726E10008003),  # reserved
    rec("x", target_mask=0, classical_condition=-1),  # handled, but its condition does not hold
    rec("flag_nand"),
    rec("read", target_mask=0),
])
def test_records_handled_by_the_table_drop_pending_extensions(bit, consumer):
    run(bit, rec("reset", target_mask=130), rec("extend", target_mask=1, target_offset=128), consumer,
        rec("x", target_mask=1))
    assert state(bit) == with_qubits(130, 0)


@pytest.mark.parametrize("failing", [rec("y", target_mask=1), rec("swap", target_mask=0b11),
                                     rec(0x5461726E00000007), rec("callback"), rec("jump_back")])
def test_a_failing_record_keeps_pending_extensions(bit, failing):
    run(bit, rec("reset", target_mask=130), rec("extend", target_mask=1, target_offset=128))
    with pytest.raises(RuntimeError):
        run(bit, failing)
    run(bit, rec("x", target_mask=1))
    assert state(bit) == with_qubits(130, 0, 128)


def test_skipped_records_keep_pending_extensions(bit):
    run(bit, rec("reset", target_mask=130), rec("extend", target_mask=1, target_offset=128),
        rec("jump_fwd", target_mask=7), rec("had"), rec("jump_label", target_mask=7), rec("x", target_mask=1))
    assert state(bit) == with_qubits(130, 0, 128)


# ------------------------------------------------------------------------------------------------
# Swap

@pytest.mark.parametrize("targets,message", [
    (mask(0), "qc.swap() has less than two target bits, must have exactly two."),
    (0, "qc.swap() has less than two target bits, must have exactly two."),
    (mask(0, 1, 2), "qc.swap() has more than two target bits, must have exactly two."),
])
def test_swap_needs_exactly_two_targets(bit, targets, message):
    run(bit, rec("reset", target_mask=3))
    with pytest.raises(RuntimeError) as error:
        run(bit, rec("swap", target_mask=targets))
    assert str(error.value) == message
    # A swap whose conditions fail does not count its targets.
    run(bit, rec("swap", target_mask=targets, condition_mask=mask(2)))
    run(bit, rec("swap", target_mask=targets, classical_condition=-1))


def test_swap_exchanges_values_within_and_across_words(bit):
    run(bit, rec("reset", target_mask=3), rec("x", target_mask=mask(0)), rec("swap", target_mask=mask(0, 2)))
    assert state(bit) == "001"
    run(bit, rec("swap", target_mask=mask(1, 2), condition_mask=mask(0)))  # condition fails
    assert state(bit) == "001"
    run(bit, rec("reset", target_mask=130), rec("x", target_mask=mask(3)),
        rec("extend", target_mask=mask(1), target_offset=128), rec("swap", target_mask=mask(3)))
    assert state(bit) == with_qubits(130, 129)


# ------------------------------------------------------------------------------------------------
# Reads

@pytest.mark.parametrize("first,expect", [
    (10, {10: 1, 11: 0}),
    (-10, {10: 0, 9: 1}),
])
def test_read_stores_each_target_from_the_lowest(bit, first, expect):
    run(bit, rec("reset", target_mask=3), rec("x", target_mask=mask(1)),
        rec("read", target_mask=0b110, result_flag=first))
    assert {f: flags(bit, f, 1)[0] for f in expect} == expect


def test_read_with_flag_zero_or_failing_condition_stores_nothing(bit):
    run(bit, rec("reset", target_mask=70), rec("x", target_mask=(1 << 64) - 1))
    before = kx.fetch_read_result(bit, 2, 32)
    run(bit, rec("read", target_mask=(1 << 64) - 1, result_flag=0),
        rec("read", target_mask=0b111, result_flag=2, classical_condition=-1))
    assert kx.fetch_read_result(bit, 2, 32) == before == 0
    # Reads span words through extensions, continuing the flag numbering.
    run(bit, rec("x", target_mask=mask(1), target_offset=64), rec("extend", target_mask=0b11, target_offset=64),
        rec("read", target_mask=0b1, result_flag=2))
    assert flags(bit, 2, 3) == [1, 0, 1]


def test_read_leaves_the_state(bit):
    run(bit, rec("reset", target_mask=3), rec("x", target_mask=0b101), rec("read", target_mask=0b111, result_flag=2))
    assert state(bit) == "101"
    assert flags(bit, 2, 3) == [1, 0, 1]


# ------------------------------------------------------------------------------------------------
# Writes, initialise, free and the zero check

def test_write_sets_targets_to_value_bits_and_reports_them(bit):
    run(bit, rec("reset", target_mask=2), rec("x", target_mask=0b01),
        rec("write", target_mask=0b11, condition_mask=0b10, result_flag=5))
    assert state(bit) == "01"
    assert flags(bit, 5, 2) == [0, 1]
    # Value bits outside the target mask are ignored.
    run(bit, rec("write", target_mask=0b01, condition_mask=0b11))
    assert state(bit) == "11"


def test_write_values_in_other_words_and_the_last_value_pair_wins(bit):
    run(bit, rec("reset", target_mask=200), rec("x", target_mask=mask(0), target_offset=64),
        rec("extend", target_mask=0b11, target_offset=128, condition_mask=0b01, condition_offset=128),
        rec("write", target_mask=mask(0), target_offset=64, condition_mask=0b1, condition_offset=0))
    # q64 gets no value pair for its word (0), q128..129 get 0b01
    assert state(bit) == with_qubits(200, 128)
    run(bit, rec("extend", condition_mask=0b11, condition_offset=128),
        rec("extend", condition_mask=0b10, condition_offset=128),
        rec("write", target_mask=0b11, target_offset=128, condition_mask=0b11, condition_offset=128))
    assert state(bit) == with_qubits(200, 129)


def test_alloc_zeroes_targets_and_extension_targets(bit):
    run(bit, rec("reset", target_mask=130), rec("x", target_mask=0b11), rec("x", target_mask=1, target_offset=128))
    run(bit, rec("alloc", target_mask=0))
    assert state(bit) == with_qubits(130, 0, 1, 128)
    run(bit, rec("extend", target_mask=1, target_offset=128), rec("alloc", target_mask=0b10))
    assert state(bit) == with_qubits(130, 0)
    run(bit, rec("alloc", target_mask=1, classical_condition=-1))
    assert state(bit) == with_qubits(130, 0)


FREE_CHECKED = dict(target_mask=1, condition_mask=FREE_CHECK_BIT, result_flag=(1 << 32) + 5)


@pytest.mark.parametrize("debugging,free_fields,history,expect_events", [
    (True, FREE_CHECKED, [rec("x", target_mask=1)], 1),
    # read or write marked the qubit as set on purpose
    (True, FREE_CHECKED, [rec("x", target_mask=1), rec("read", target_mask=1)], 0),
    (True, FREE_CHECKED, [rec("write", target_mask=1, condition_mask=1)], 0),
    # a flip after the read clears the mark again
    (True, FREE_CHECKED, [rec("read", target_mask=1), rec("x", target_mask=1)], 1),
    # so does a swap
    (True, FREE_CHECKED, [rec("x", target_mask=0b11), rec("read", target_mask=0b11),
                          rec("swap", target_mask=0b11)], 1),
    (True, FREE_CHECKED, [], 0),
    (False, FREE_CHECKED, [rec("x", target_mask=1)], 0),
    (True, dict(FREE_CHECKED, condition_mask=0xEF), [rec("x", target_mask=1)], 0),
])
def test_free_zero_check(bit, debugging, free_fields, history, expect_events):
    kx.enable_qubit_debugging(bit, 1 if debugging else 0)
    run(bit, rec("reset", target_mask=2), *history, rec("free", **free_fields))
    assert state(bit)[0] == "0"
    got = events(bit)
    assert len(got) == expect_events
    for name, message, ident, scopes in got:
        assert (name, message, ident) == ("free_nonzero_qubits", "Error: assert zero check failed.", 5)
        assert scopes.dtype == np.uint64 and scopes.tolist() == []


def test_zero_check_events_carry_the_open_scopes_one_per_pair(bit):
    kx.enable_qubit_debugging(bit, 1)
    run(bit, rec("reset", target_mask=130), rec("x", target_mask=1), rec("x", target_mask=1, target_offset=128),
        rec("scope_begin", angle=5.0), rec("scope_begin_2", angle=7.0),
        rec("extend", target_mask=1, target_offset=128),
        rec("free", target_mask=1, condition_mask=FREE_CHECK_BIT, result_flag=9),
        rec("scope_end", angle=5.0),
        rec("x", target_mask=1), rec("free", target_mask=1, condition_mask=FREE_CHECK_BIT, result_flag=10))
    got = [(e[2], e[3].tolist()) for e in events(bit)]
    assert got == [(9, [5, 7]), (9, [5, 7]), (10, [7])]
    assert state(bit) == "0" * 130


# ------------------------------------------------------------------------------------------------
# Refused gates and the shared stream rules

REJECTED = {
    "y": "qc.y", "phase": "qc.phase", "ppr": "qc.ppr", "ppm": "qc.ppm", "pcp": "qc.pcp",
    "rx": "qc.rx", "ry": "qc.ry", "rz": "qc.rz", "t": "qc.t", "s": "qc.s", "z": "qc.z",
    "rootx": "qc.rootx", "rooty": "qc.rooty", "t_inv": "qc.t_inv", "s_inv": "qc.OP_qc_s_inv",
    "rootx_inv": "qc.rootx_inv", "rooty_inv": "qc.rooty_inv",
}


@pytest.mark.parametrize("gate", sorted(REJECTED))
def test_rejected_gates_fail_by_name_whatever_the_conditions(bit, gate):
    message = REJECTED[gate] + " has not been implemented for the Bit sim."
    for fields in (dict(classical_condition=-1), dict(target_mask=1)):
        with pytest.raises(RuntimeError) as error:
            run(bit, rec(gate, **fields))
        assert str(error.value) == message
    run(bit, rec("reset", target_mask=2))
    with pytest.raises(RuntimeError) as error:
        run(bit, rec("x", target_mask=1), rec(gate, target_mask=1, classical_condition=-1), rec("x", target_mask=2))
    assert str(error.value) == message
    assert state(bit) == "10"  # earlier records kept, later ones not run


@pytest.mark.parametrize("record,message", [
    (rec(0x5461726E00000007), "Error: Unknown opcode: 0x5461726e00000007\n"),
    (rec(0x1234), "Error: Unknown opcode: 0x1234\n"),
    (rec("callback", result_flag=-3), "Unhandled callback:[lookup:(-3)]"),
    (rec("jump_back"), "qc.jump_back() is experimental, and currently requires use of the >>jump-control>> filter."),
])
def test_unknown_and_refused_records(bit, record, message):
    with pytest.raises(RuntimeError) as error:
        run(bit, rec("reset", target_mask=1), record)
    assert str(error.value) == message


def test_ignored_opcodes_change_nothing(bit):
    ignored = [0x5461726E00000207, 0x5461726E10000000, 0x5461726E10000002, 0x5461726E10000011,
               0x5461726E10000012, 0x5461726E10000015, 0x5461726E10000017, 0x5461726E10000412,
               0x5461726E10004011, 0x5461726E10004012, 0x5461726E10004015, 0x5461726E10004412,
               0x5461726E10008003, 0x5461726E1000C003, 0x5461726E10000416]
    run(bit, rec("reset", target_mask=3), rec("x", target_mask=0b101), rec("read", target_mask=0b111, result_flag=2))
    run(bit, *[rec(op, target_mask=0b111, condition_mask=3, classical_condition=0, result_flag=2)
               for op in ignored])
    assert state(bit) == "101"
    assert flags(bit, 2, 3) == [1, 0, 1]


def test_forward_jump_skips_to_its_label_across_batches(bit):
    run(bit, rec("reset", target_mask=2), rec("jump_fwd", target_mask=7), rec("x", target_mask=1))
    run(bit, rec("x", target_mask=1), rec("jump_label", target_mask=7), rec("x", target_mask=2))
    assert state(bit) == "01"


def test_flag_nand_record(bit):
    run(bit, rec("reset", target_mask=2), rec("x", target_mask=0b11), rec("read", target_mask=0b11, result_flag=2),
        rec("flag_nand", target_mask=2, condition_mask=3, result_flag=4),
        rec("flag_nand", target_mask=2, condition_mask=3, result_flag=-5),
        rec("flag_nand", target_mask=2, condition_mask=0, result_flag=6, classical_condition=-1))
    assert flags(bit, 4, 3) == [0, 1, 0]


# ------------------------------------------------------------------------------------------------
# Host-facing operations

def test_peek_and_postselect(bit):
    run(bit, rec("reset", target_mask=2), rec("x", target_mask=1))
    assert kx.peek_read_probability(bit, 0b01, 0b11, 0.0) == 1.0
    assert kx.peek_read_probability(bit, 0b00, 0b01, 0.5) == 0.0
    assert kx.peek_read_probability(bit, 0b11, 0b01, 0.5) == 1.0
    kx.postselect(bit, 0b01, 0b01)
    with pytest.raises(RuntimeError) as error:
        kx.postselect(bit, 0b00, 0b01)
    assert str(error.value) == "qc.postselect() no non-zero terms match the desired value."
    for call, name in ((lambda: kx.peek_read_probability(bit, 1, 0, 0.0), "peek_read_probability"),
                       (lambda: kx.postselect(bit, 1, 0), "postselect")):
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == f"qc.{name}() must specify at least one qubit to measure."
    assert state(bit) == "10"


def test_push_state_is_not_available(bit):
    run(bit, rec("reset", target_mask=1))
    with pytest.raises(RuntimeError) as error:
        kx.push_state(bit, np.zeros(2, dtype=np.complex128), 1)
    assert str(error.value) == "qc.push_state() has not been implemented for the Bit sim."


def test_operations_the_bit_sim_leaves_to_the_base(bit):
    run(bit, rec("reset", target_mask=2), rec("x", target_mask=1))
    assert kx.normalize(bit) == 1.0
    assert kx.pps(bit, 1, 0) == 0.0
    assert kx.check_state(bit, np.zeros(4, dtype=np.complex128), 0.1, 0) == 1
    with pytest.raises(RuntimeError, match="no QPU data for qc.pull_state_specific"):
        kx.pull_state_specific(bit, np.zeros(4, dtype=np.complex128), 1)
    with pytest.raises(RuntimeError, match="override_state_buffer is not implemented"):
        kx.override_state_buffer(bit, np.zeros(4, dtype=np.complex128))
    assert state(bit) == "10"


# ------------------------------------------------------------------------------------------------
# Bad input

BEYOND = [
    ("own target", [rec("x", target_mask=1, target_offset=192)]),
    ("own control", [rec("x", target_mask=1, condition_mask=1, condition_offset=1 << 63)]),
    ("extension target", [rec("extend", target_mask=1, target_offset=192), rec("x", target_mask=1)]),
    ("extension control", [rec("extend", condition_mask=1, condition_offset=256), rec("lelbow", target_mask=1)]),
    ("swap target", [rec("extend", target_mask=1, target_offset=2 ** 64 - 1), rec("swap", target_mask=1)]),
    ("read target", [rec("read", target_mask=1, target_offset=192, result_flag=2)]),
    ("write target", [rec("write", target_mask=1, target_offset=192, condition_mask=1)]),
    ("write value", [rec("write", target_mask=1, condition_mask=1, condition_offset=192)]),
    ("free target", [rec("extend", target_mask=1, target_offset=192),
                     rec("free", target_mask=1, condition_mask=FREE_CHECK_BIT)]),
]


@pytest.mark.parametrize("records", [b for _, b in BEYOND], ids=[name for name, _ in BEYOND])
def test_pairs_beyond_the_register_are_refused_before_anything_changes(bit, records):
    kx.enable_qubit_debugging(bit, 1)
    run(bit, rec("reset", target_mask=130), rec("x", target_mask=1),
        rec("x", target_mask=1, target_offset=128), rec("read", target_mask=1, result_flag=2))
    with pytest.raises(RuntimeError) as error:
        run(bit, *records, rec("x", target_mask=2))
    assert "lies beyond the register of 130 qubits" in str(error.value)
    assert state(bit) == with_qubits(130, 0, 128)
    assert flags(bit, 2, 1) == [1]
    assert events(bit) == []
    # A register-wide operation afterwards (after a record that drops stale extensions).
    run(bit, rec("had"), rec("x", target_mask=1, target_offset=128))
    assert state(bit) == with_qubits(130, 0)


def test_pairs_inside_the_last_word_are_accepted(bit):
    run(bit, rec("reset", target_mask=130), rec("x", target_mask=0b10, target_offset=128 + 63))
    assert state(bit) == with_qubits(130, 129)


@pytest.mark.parametrize("width", [1 << 44, 2 ** 64 - 1, 1 << 62])
def test_reset_too_large_fails_and_keeps_the_register(bit, width):
    run(bit, rec("reset", target_mask=70), rec("x", target_mask=1, target_offset=64))
    with pytest.raises(RuntimeError) as error:
        run(bit, rec("reset", target_mask=width))
    assert str(error.value).startswith(f"Error: qc.reset() of {width} qubits needs ")
    assert state(bit) == with_qubits(70, 64)
    run(bit, rec("x", target_mask=1), rec("read", target_mask=1, result_flag=3))
    assert flags(bit, 3, 1) == [1]


# ------------------------------------------------------------------------------------------------
# Differential test against a plain-Python model

@pytest.mark.parametrize("seed", range(12))
def test_random_programs_match_the_model(bit, seed):
    rng = random.Random(seed)
    num_qubits = rng.choice([5, 64, 70, 130, 200])
    kx.enable_qubit_debugging(bit, 1)
    model = BitModel(qubit_debugging=True)
    program = random_program(rng, num_qubits, 300)
    pos = 0
    while pos < len(program):
        size = rng.randint(1, 40)
        chunk = program[pos:pos + size]
        pos += size
        expected_error = model.run(chunk)
        try:
            run(bit, *chunk)
            error = None
        except RuntimeError as e:
            error = str(e)
        assert error == expected_error
        assert state(bit) == model.text()
    assert kx.fetch_read_result(bit, 2, 40) == sum(model.get_flag(2 + i) << i for i in range(40))
    assert [e[:3] for e in events(bit)] == model.events
