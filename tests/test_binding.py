"""The host module's surface: argument formats, array checks, handles and error texts."""
import numpy as np
import pytest

import _lib_kx_sim as kx
from helpers import flags, run
from kxsim.records import RECORD_DTYPE, batch, mask, rec

METHODS = [
    "pull_state", "pull_state_specific", "push_state", "check_state", "override_state_buffer",
    "put_instructions", "new_native_filter", "delete_native_filter", "set_random", "normalize", "pps",
    "postselect", "peek_num_nonzero_terms", "peek_n_biggest_terms", "peek_value", "random_seed",
    "peek_read_probability", "fetch_read_result", "setup_sim_params", "enable_qubit_debugging",
    "finish", "connect", "disconnect", "get_status", "get_next_event",
]


@pytest.fixture
def bit(make_filter):
    return make_filter("StreamBitQPU")


def test_module_surface():
    assert kx.__name__ == "libkxsim"
    public = sorted(name for name in dir(kx) if not name.startswith("_"))
    assert public == sorted(METHODS)
    assert not hasattr(kx, "Error")


def test_handles_count_up_and_are_not_reused():
    a = kx.new_native_filter("StreamBitQPU")
    b = kx.new_native_filter("StreamBitQPU")
    assert b == a + 1
    kx.delete_native_filter(a)
    with pytest.raises(RuntimeError, match="^Error: Unknown Filter type: streambitqpu$"):
        kx.new_native_filter("streambitqpu")
    c = kx.new_native_filter("StreamBitQPU")
    assert c == b + 1
    kx.delete_native_filter(b)
    kx.delete_native_filter(c)


DELETED_CALLS = [
    ("pull_state", lambda h: kx.pull_state(h, np.zeros(4, complex))),
    ("put_instructions", lambda h: kx.put_instructions(h, batch(), 0)),
    ("delete_native_filter", lambda h: kx.delete_native_filter(h)),
    ("normalize", lambda h: kx.normalize(h)),
    ("fetch_read_result", lambda h: kx.fetch_read_result(h, 2, 1)),
    ("setup_sim_params", lambda h: kx.setup_sim_params(h, 0, 0, 0, 0, 0, 0, 0)),
    ("enable_qubit_debugging", lambda h: kx.enable_qubit_debugging(h, 1)),
    ("get_status", lambda h: kx.get_status(h)),
    ("get_next_event", lambda h: kx.get_next_event(h)),
    ("connect", lambda h: kx.connect(h, "127.0.0.1", 1, 0.1)),
]


@pytest.mark.parametrize("name,call", DELETED_CALLS, ids=[c[0] for c in DELETED_CALLS])
def test_deleted_handle_is_not_found(name, call):
    handle = kx.new_native_filter("StreamBitQPU")
    kx.delete_native_filter(handle)
    with pytest.raises(RuntimeError, match=r"^Error: native filter not found\.$"):
        call(handle)


def test_random_seed_needs_no_filter():
    kx.random_seed(12345, 7)
    kx.random_seed(0, 2**32 - 1)


@pytest.mark.parametrize("args", [("x",), (1.5,), (1, 2, 3), ()])
def test_argument_parsing_error(args):
    with pytest.raises(RuntimeError, match=r"^Error: argument parsing error\.$"):
        kx.normalize(*args)


def test_array_arguments_must_be_numpy_arrays(bit):
    with pytest.raises(RuntimeError, match=r"^Error: argument parsing error\.$"):
        kx.pull_state(bit, [0j] * 4)


def test_handle_is_taken_modulo_2_32(bit):
    run(bit, rec("reset", target_mask=2), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2))
    assert kx.fetch_read_result(bit + 2**32, 2, 1) == 1


def test_put_instructions_length_must_match(bit):
    ops = batch(rec("reset", target_mask=2), rec("x", target_mask=1))
    with pytest.raises(RuntimeError, match=r"^Error: put_instructions array length differs from num_ops argument\.$"):
        kx.put_instructions(bit, ops, 3)
    # Nothing ran: the filter has not been reset.
    with pytest.raises(RuntimeError):
        kx.pull_state(bit, np.zeros(4, complex))
    assert kx.put_instructions(bit, batch(), 0) is None


@pytest.mark.parametrize("make_array", [
    lambda ops: ops.view(np.uint64)[: len(ops)],            # n words, not n records
    lambda ops: np.repeat(ops, 2)[::2],                     # strided view
    lambda ops: ops.view(np.uint8).reshape(len(ops), 88).T.copy().T[:, 0],  # one byte per record
], ids=["short-uint64", "strided", "byte-column"])
def test_put_instructions_refuses_arrays_that_do_not_hold_the_records(bit, make_array):
    ops = batch(rec("reset", target_mask=2), rec("x", target_mask=1), rec("read", target_mask=3, result_flag=2))
    bad = make_array(ops)
    assert len(bad) == len(ops)
    with pytest.raises(RuntimeError, match="put_instructions"):
        kx.put_instructions(bit, bad, len(bad))
    assert flags(bit, 2, 2) == [0, 0]


@pytest.mark.parametrize("make_array, type_name", [
    (lambda ops: ops.view(np.uint64).reshape(len(ops), 11).astype(np.float64), "float64"),
    (lambda ops: np.zeros((len(ops), 6), np.complex128), "complex128"),
    (lambda ops: np.array([[int(w) for w in row] for row in ops.view(np.uint64).reshape(len(ops), 11)], dtype=object),
     "object"),
    (lambda ops: np.zeros(len(ops), dtype=[("opcode", "<u8"), ("payload", "O"), ("rest", "<u8", 9)]),
     "[('opcode', '<u8'), ('payload', 'O'), ('rest', '<u8', (9,))]"),
], ids=["float64", "complex128", "object", "record-with-object-field"])
def test_put_instructions_refuses_arrays_of_floats_complex_numbers_and_objects(bit, make_array, type_name):
    ops = batch(rec("reset", target_mask=2), rec("x", target_mask=1))
    bad = make_array(ops)
    message = ("Error: put_instructions() array must hold 88-byte records (kxsim.records.RECORD_DTYPE or 64-bit "
               f"integers), not {type_name}.")
    with pytest.raises(RuntimeError) as raised:
        kx.put_instructions(bit, bad, len(bad))
    assert str(raised.value) == message
    with pytest.raises(RuntimeError):   # nothing ran: the filter has not been reset
        kx.pull_state(bit, np.zeros(4, complex))


def test_put_instructions_accepts_unaligned_and_raw_uint64_records(bit):
    ops = batch(rec("reset", target_mask=2), rec("x", target_mask=2), rec("read", target_mask=3, result_flag=2))
    raw = np.zeros(len(ops) * 88 + 1, np.uint8)
    unaligned = raw[1:].view(RECORD_DTYPE)
    unaligned[:] = ops
    kx.put_instructions(bit, unaligned, len(ops))
    assert flags(bit, 2, 2) == [0, 1]
    words = ops.view(np.uint64).reshape(len(ops), 11)
    words[1, 1] = 1  # the X now flips qubit 0
    kx.put_instructions(bit, words, len(ops))
    assert flags(bit, 2, 2) == [1, 0]


COMPLEX_CHECKS = [
    ("pull_state", lambda h, a: kx.pull_state(h, a), "Error: pull_state() dest buffer must be an array of type complex128"),
    ("pull_state_specific", lambda h, a: kx.pull_state_specific(h, a, 1), "Error: pull_state() dest buffer must be an array of type complex128"),
    ("push_state", lambda h, a: kx.push_state(h, a, 1), "Error: push_state() dest buffer must be an array of type complex128"),
    ("override_state_buffer", lambda h, a: kx.override_state_buffer(h, a), "Error: override_state_buffer() buffer must be an array of type complex128"),
    ("peek_value", lambda h, a: kx.peek_value(h, 0, a), "Error: peek_value() dest_amplitude must be an array of type complex128"),
    ("peek_n_biggest_terms", lambda h, a: kx.peek_n_biggest_terms(h, 1, np.zeros(4, np.uint64), a), "Error: peek_n_biggest_terms() dest_amplitudes must be an array of type complex128"),
    ("check_state", lambda h, a: kx.check_state(h, a, 0.1, 0), "check_state"),
]
BAD_COMPLEX = [
    ("complex64", lambda: np.zeros(4, np.complex64)),
    ("complex64-stride16", lambda: np.zeros(8, np.complex64)[::2]),
    ("complex128-stride32", lambda: np.zeros(8, complex)[::2]),
    ("float64", lambda: np.zeros(4)),
    ("reversed", lambda: np.zeros(4, complex)[::-1]),
    ("zero-dim", lambda: np.zeros((), complex)),
]


@pytest.mark.parametrize("name,call,message", COMPLEX_CHECKS, ids=[c[0] for c in COMPLEX_CHECKS])
@pytest.mark.parametrize("array", [b[1] for b in BAD_COMPLEX], ids=[b[0] for b in BAD_COMPLEX])
def test_complex_array_checks(bit, name, call, message, array):
    a = array()
    with pytest.raises(RuntimeError) as caught:
        call(bit, a)
    assert message in str(caught.value)


def test_override_state_buffer_checks_length_first(bit):
    with pytest.raises(RuntimeError, match=r"^Error: override_state_buffer\(\) buffer must be an power of 2 in length$"):
        kx.override_state_buffer(bit, np.zeros(12, np.float32))
    # A power of two reaches the filter, which refuses it by its own text.
    with pytest.raises(RuntimeError, match="^Error: override_state_buffer is not implemented for this filter type.$"):
        kx.override_state_buffer(bit, np.zeros(8, complex))
    with pytest.raises(RuntimeError, match="at least 2"):
        kx.override_state_buffer(bit, np.zeros(1, complex))
    with pytest.raises(RuntimeError):  # NumPy gives an empty array a stride of 0
        kx.override_state_buffer(bit, np.zeros(0, complex))


def test_read_only_arrays_are_not_written(bit):
    run(bit, rec("reset", target_mask=2))
    out = np.zeros(4, complex)
    out.flags.writeable = False
    with pytest.raises(RuntimeError, match="writeable"):
        kx.pull_state(bit, out)
    frozen = np.frombuffer(bytes(64), dtype=complex)
    with pytest.raises(RuntimeError, match="writeable"):
        kx.peek_value(bit, 0, frozen)


@pytest.mark.parametrize("dtype,ok", [(np.uint64, True), (np.int64, True),
                                      # the indices would be written as integers into its floats
                                      (np.float64, False),
                                      (np.int32, False), (np.complex64, False),
                                      # 8-byte object references: raw index words would corrupt them
                                      (object, False), (np.dtype([("a", object)]), False)])
def test_peek_n_biggest_terms_index_array(bit, dtype, ok):
    amps = np.full(4, 7 + 7j)
    indices = np.full(4, 3, dtype)
    if ok:
        kx.peek_n_biggest_terms(bit, 4, indices, amps)
        assert (amps == 7 + 7j).all() and (indices == 3).all()  # base behaviour touches nothing
    else:
        with pytest.raises(RuntimeError, match=r"^Error: peek_n_biggest_terms\(\) dest_indoces must be an array of type int$"):
            kx.peek_n_biggest_terms(bit, 4, indices, amps)


def test_peek_arrays_must_hold_what_is_written(bit):
    with pytest.raises(RuntimeError, match="fewer than n"):
        kx.peek_n_biggest_terms(bit, 5, np.zeros(4, np.uint64), np.zeros(8, complex))
    with pytest.raises(RuntimeError, match="fewer than n"):
        kx.peek_n_biggest_terms(bit, 5, np.zeros(8, np.uint64), np.zeros(4, complex))
    with pytest.raises(RuntimeError):
        kx.peek_value(bit, 0, np.zeros(0, complex))


def test_base_behaviours_through_the_module(bit):
    assert kx.normalize(bit) == 1.0
    assert kx.pps(bit, 1, 1) == 0.0
    assert kx.check_state(bit, np.zeros(4, complex), 0.1, 1) == 1
    assert kx.get_status(bit) == ""
    assert kx.connect(bit, "127.0.0.1", 1, 0.5) == ""
    assert kx.disconnect(bit) == ""
    with pytest.raises(RuntimeError):
        kx.peek_num_nonzero_terms(bit)
    out = np.full(1, 5 + 5j)
    kx.peek_value(bit, 0, out)
    assert out[0] == 5 + 5j
    kx.finish(bit)
    kx.set_random(bit)
    kx.setup_sim_params(bit, 0, 4, 0, 7, 0, 2, 0)


def test_fetch_read_result_sign_extends_the_first_reference(bit):
    run(bit, rec("reset", target_mask=3), rec("x", target_mask=0b101),
        rec("read", target_mask=0b111, result_flag=5))
    assert kx.fetch_read_result(bit, 5, 3) == 0b101
    assert kx.fetch_read_result(bit, -5, 1) == 0
    assert kx.fetch_read_result(bit, -6, 1) == 1
    assert kx.fetch_read_result(bit, 100000005, 3) == 0b101
    assert kx.fetch_read_result(bit, 0, 2) == 0b10


def test_events_come_oldest_first_with_their_scopes(bit):
    kx.enable_qubit_debugging(bit, 1)
    free_checked = dict(target_mask=1, condition_mask=0x10)
    run(bit, rec("reset", target_mask=2),
        rec("scope_begin", angle=5.0), rec("scope_begin", angle=7.0),
        rec("x", target_mask=1), rec("free", result_flag=2**32 + 5, **free_checked),
        rec("scope_end", angle=5.0),
        rec("x", target_mask=1), rec("free", result_flag=9, **free_checked))
    first = kx.get_next_event(bit)
    second = kx.get_next_event(bit)
    assert kx.get_next_event(bit) is None
    assert first[0] == "free_nonzero_qubits" and first[2] == 5
    assert first[3].dtype == np.uint64 and first[3].tolist() == [5, 7]
    assert second[2] == 9 and second[3].tolist() == [7]
    assert isinstance(first[1], str) and first[1]


# ------------------------------------------------------------------------------------------------
# Masks, values and indices are 64-bit; counts are taken whole


def wide_register(make_filter, type_name):
    """A 40-qubit register in state |1> on qubit 35, |0> elsewhere."""
    h = make_filter(type_name)
    run(h, rec("reset", target_mask=40), rec("x", target_mask=1 << 35))
    return h


def amplitude_at(h, index):
    out = np.zeros(1, complex)
    kx.peek_value(h, index, out)
    return out[0]


def sub_state(h, qubit_mask):
    out = np.zeros(2, complex)
    kx.pull_state_specific(h, out, qubit_mask)
    return tuple(out)


Q35 = 1 << 35
WIDE_CALLS = [
    ("sparse-peek_value", "StreamSparseQPU", lambda h: amplitude_at(h, Q35), 1.0),
    ("sparse-peek_read_probability", "StreamSparseQPU", lambda h: kx.peek_read_probability(h, Q35, Q35, 0.0), 1.0),
    ("sparse-peek_read_probability-0", "StreamSparseQPU", lambda h: kx.peek_read_probability(h, 0, Q35, 0.0), 0.0),
    ("sparse-pull_state_specific", "StreamSparseQPU", lambda h: sub_state(h, Q35), (0.0, 1.0)),
    ("clifford-peek_read_probability", "StreamCliffordQPU", lambda h: kx.peek_read_probability(h, Q35, Q35, 0.0), 1.0),
    ("bits-peek_read_probability", "StreamBitQPU", lambda h: kx.peek_read_probability(h, Q35, Q35, 0.0), 1.0),
]


@pytest.mark.parametrize("type_name,call,expected", [c[1:] for c in WIDE_CALLS], ids=[c[0] for c in WIDE_CALLS])
def test_masks_and_indices_above_bit_31_reach_their_qubits(make_filter, type_name, call, expected):
    assert call(wide_register(make_filter, type_name)) == expected


@pytest.mark.parametrize("type_name", ["StreamSparseQPU", "StreamCliffordQPU", "StreamBitQPU"])
def test_postselect_above_bit_31(make_filter, type_name):
    h = wide_register(make_filter, type_name)
    kx.postselect(h, Q35, Q35)
    assert kx.peek_read_probability(h, Q35, Q35, 0.0) == 1.0
    with pytest.raises(RuntimeError, match="postselect"):
        kx.postselect(h, 0, Q35)             # qubit 35 is certainly 1


OUT_OF_RANGE = [
    ("peek_value-negative", lambda h: kx.peek_value(h, -1, np.zeros(1, complex)), "peek_value() basis index"),
    ("peek_value-2**64", lambda h: kx.peek_value(h, 2**64, np.zeros(1, complex)), "peek_value() basis index"),
    ("postselect-value", lambda h: kx.postselect(h, 2**64 + 1, 1), "postselect() value"),
    ("postselect-mask", lambda h: kx.postselect(h, 1, -1), "postselect() qubit mask"),
    ("peek_read_probability", lambda h: kx.peek_read_probability(h, 0, 2**64 + 1, 0.0),
     "peek_read_probability() qubit mask"),
    ("pps", lambda h: kx.pps(h, 0, -2), "pps() z_mask"),
    ("pull_state_specific", lambda h: kx.pull_state_specific(h, np.zeros(2, complex), 2**70),
     "pull_state_specific() qubit mask"),
    ("push_state", lambda h: kx.push_state(h, np.zeros(2, complex), -1), "push_state() qubit mask"),
    ("fetch_read_result", lambda h: kx.fetch_read_result(h, 2, -1), "fetch_read_result() count"),
    ("put_instructions", lambda h: kx.put_instructions(h, batch(), -1), "put_instructions() num_ops"),
    ("peek_n_biggest_terms", lambda h: kx.peek_n_biggest_terms(h, -1, np.zeros(1, np.uint64), np.zeros(1, complex)),
     "peek_n_biggest_terms() n"),
]


@pytest.mark.parametrize("call,name", [c[1:] for c in OUT_OF_RANGE], ids=[c[0] for c in OUT_OF_RANGE])
def test_integers_beyond_64_bits_or_negative_are_refused(make_filter, call, name):
    h = wide_register(make_filter, "StreamSparseQPU")
    with pytest.raises(RuntimeError) as raised:
        call(h)
    assert str(raised.value) == f"Error: {name} must be an integer from 0 to 2**64-1."
    assert amplitude_at(h, Q35) == 1.0


def test_counts_are_not_reduced_modulo_2_32(bit):
    ops = batch(rec("reset", target_mask=2), rec("x", target_mask=1))
    with pytest.raises(RuntimeError, match="array length differs from num_ops"):
        kx.put_instructions(bit, ops, 2**32 + len(ops))
    with pytest.raises(RuntimeError):       # nothing ran: the filter has not been reset
        kx.pull_state(bit, np.zeros(4, complex))
    with pytest.raises(RuntimeError, match="fewer than n"):
        kx.peek_n_biggest_terms(bit, 2**32 + 1, np.zeros(1, np.uint64), np.zeros(1, complex))


@pytest.mark.parametrize("first,count,pattern", [
    (2, 40, (1 << 40) - 1),                  # forty flags set
    (2, 33, (1 << 33) - 1),
    (2, 64, (1 << 40) - 1),                  # the flags above them read 0
    (0, 130, ((1 << 40) - 1) << 2 | 0b10),   # constants 0 and 1 first
    (-45, 50, None),                         # inverted flags 45 .. 2, constants, then flags 2 .. 5
    (100000000 - 3, 70, None),               # references past the modulus name flags 0, 1, 2, ...
], ids=["40", "33", "64", "130", "negative-first", "around-the-modulus"])
def test_fetch_read_result_returns_every_bit_asked_for(bit, first, count, pattern):
    run(bit, rec("reset", target_mask=40), rec("x", target_mask=(1 << 40) - 1),
        rec("read", target_mask=(1 << 40) - 1, result_flag=2))
    value = kx.fetch_read_result(bit, first, count)
    one_by_one = sum(kx.fetch_read_result(bit, first + k, 1) << k for k in range(count))
    assert value == one_by_one
    assert value >> count == 0
    if pattern is not None:
        assert value == pattern


def test_fetch_read_result_refuses_more_flags_than_there_are(bit):
    run(bit, rec("reset", target_mask=2))
    with pytest.raises(RuntimeError) as raised:
        kx.fetch_read_result(bit, 2, 100000001)
    assert str(raised.value) == "Error: fetch_read_result() count must be at most 100000000, the number of read flags."
    assert kx.fetch_read_result(bit, 2, 0) == 0


# ------------------------------------------------------------------------------------------------
# Byte order and sizes of arrays


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


SWAPPED_ARRAYS = [
    ("pull_state", lambda h, a: kx.pull_state(h, a), "pull_state() dest buffer"),
    ("pull_state_specific", lambda h, a: kx.pull_state_specific(h, a, 1), "pull_state() dest buffer"),
    ("push_state", lambda h, a: kx.push_state(h, a, 0), "push_state() source buffer"),
    ("check_state", lambda h, a: kx.check_state(h, a, 0.1, 0), "check_state() buffer"),
    ("override_state_buffer", lambda h, a: kx.override_state_buffer(h, a), "override_state_buffer() buffer"),
    ("peek_value", lambda h, a: kx.peek_value(h, 0, a), "peek_value() dest_amplitude"),
    ("peek_n_biggest_terms-amplitudes", lambda h, a: kx.peek_n_biggest_terms(h, 2, np.zeros(4, np.uint64), a),
     "peek_n_biggest_terms() dest_amplitudes"),
    ("peek_n_biggest_terms-indices",
     lambda h, a: kx.peek_n_biggest_terms(h, 2, big_endian(np.zeros(4, np.uint64)), np.zeros(4, complex)),
     "peek_n_biggest_terms() dest_indices"),
]


@pytest.mark.parametrize("call,subject", [c[1:] for c in SWAPPED_ARRAYS], ids=[c[0] for c in SWAPPED_ARRAYS])
def test_byte_swapped_arrays_are_refused(make_filter, call, subject):
    h = make_filter("StreamQPU")
    run(h, rec("reset", target_mask=2), rec("had", target_mask=1))
    state = np.zeros(4, complex)
    kx.pull_state(h, state)
    with pytest.raises(RuntimeError) as raised:
        call(h, big_endian(np.array([0.5, 0.5, 0.5, 0.5], complex)))
    assert str(raised.value) == f"Error: {subject} must be in native byte order (little-endian)"
    after = np.zeros(4, complex)
    kx.pull_state(h, after)
    assert (after == state).all()


BAD_RECORD_ARRAYS = [
    ("big-endian-records", lambda ops: ops.astype(ops.dtype.newbyteorder(">")),
     "Error: put_instructions() array must be in native byte order (little-endian)"),
    ("big-endian-words", lambda ops: ops.view(np.uint64).reshape(len(ops), 11).astype(">u8"),
     "Error: put_instructions() array must be in native byte order (little-endian)"),
    ("96-byte-rows", lambda ops: np.hstack([ops.view(np.uint64).reshape(len(ops), 11),
                                            np.zeros((len(ops), 1), np.uint64)]),
     "Error: put_instructions() array must be C-contiguous and hold num_ops 88-byte records."),
    ("96-byte-records", lambda ops: np.zeros(len(ops), dtype=[("record", RECORD_DTYPE), ("pad", "<u8")]),
     "Error: put_instructions() array must be C-contiguous and hold num_ops 88-byte records."),
]


@pytest.mark.parametrize("make_array,message", [c[1:] for c in BAD_RECORD_ARRAYS], ids=[c[0] for c in BAD_RECORD_ARRAYS])
def test_record_arrays_of_another_byte_order_or_item_size_are_refused(bit, make_array, message):
    ops = batch(rec("reset", target_mask=2), rec("x", target_mask=1), rec("read", target_mask=3, result_flag=2))
    bad = make_array(ops)
    assert len(bad) == len(ops) and bad.nbytes >= ops.nbytes
    with pytest.raises(RuntimeError) as raised:
        kx.put_instructions(bit, bad, len(bad))
    assert str(raised.value) == message
    with pytest.raises(RuntimeError):       # nothing ran: the filter has not been reset
        kx.pull_state(bit, np.zeros(4, complex))


NOT_A_STATE = [
    ("nan", lambda a: a.__setitem__(2, complex(np.nan, 0)), 2),
    ("nan-imaginary", lambda a: a.__setitem__(5, complex(0.5, np.nan)), 5),
    ("infinite", lambda a: a.__setitem__(0, complex(np.inf, 0)), 0),
]


@pytest.mark.parametrize("type_name", ["StreamQPU", "StreamSparseQPU"])
@pytest.mark.parametrize("spoil,index", [c[1:] for c in NOT_A_STATE], ids=[c[0] for c in NOT_A_STATE])
def test_push_state_refuses_nan_and_infinite_amplitudes(make_filter, type_name, spoil, index):
    h = make_filter(type_name)
    run(h, rec("reset", target_mask=3), rec("had", target_mask=1))
    source = np.full(8, np.sqrt(1 / 8), complex)
    spoil(source)
    with pytest.raises(RuntimeError) as raised:
        kx.push_state(h, source, 0)
    assert str(raised.value) == f"Error: push_state() source buffer holds a NaN or infinite amplitude at index {index}."
    assert amplitude_at(h, 1) == pytest.approx(np.sqrt(0.5))


@pytest.mark.parametrize("length,mask,message", [
    (32, 0, "Error: push_state() source buffer holds 32 amplitudes, but the state vector has 16."),
    (17, 0, "Error: push_state() source buffer holds 17 amplitudes, but the state vector has 16."),
    (8, 0b0110, "Error: push_state() source buffer holds 8 amplitudes, but the qubits selected need 4."),
])
def test_push_state_refuses_a_buffer_longer_than_the_register(make_filter, length, mask, message):
    h = make_filter("StreamQPU")
    run(h, rec("reset", target_mask=4), rec("had", target_mask=1))
    source = np.zeros(length, complex)
    source[length - 1] = 1
    with pytest.raises(RuntimeError) as raised:
        kx.push_state(h, source, mask)
    assert str(raised.value) == message
    assert amplitude_at(h, 1) == pytest.approx(np.sqrt(0.5))
