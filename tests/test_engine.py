"""The package's second engine module, kxsim._engine: the tableau and the read flags as arrays."""
import numpy as np
import pytest

import _lib_kx_sim as kx
from kxsim import _engine
from kxsim.records import batch, rec

MODULUS = 100_000_000


def run(handle, *records):
    ops = batch(*records)
    kx.put_instructions(handle, ops, len(ops))


def random_clifford_stream(n, seed, steps=300):
    """Gates on qubits of every word (two-qubit gates within one word) and reads between them."""
    rng = np.random.default_rng(seed)
    out = [rec("reset", target_mask=n)]
    for step in range(steps):
        a, b = (int(v) for v in rng.integers(0, n, size=2))
        word, bit = a // 64, a % 64
        kind = rng.integers(0, 5)
        if kind == 0:
            out.append(rec("had", target_mask=1 << bit, target_offset=64 * word))
        elif kind == 1:
            out.append(rec("s", target_mask=1 << bit, target_offset=64 * word))
        elif kind == 2 and b != a and b // 64 == word:
            out.append(rec("x", target_mask=1 << bit, condition_mask=1 << (b % 64), target_offset=64 * word,
                           condition_offset=64 * word))
        elif kind == 3:
            out.append(rec("y", target_mask=1 << bit, target_offset=64 * word))
        else:
            out.append(rec("read", target_mask=1 << bit, target_offset=64 * word, result_flag=2 + step))
    return out


def printout_rows(text):
    """The printed rows (destabilizers, then generators) as (phase, x bits, z bits), qubit q at q."""
    rows = [line for line in text.splitlines() if set(line) != {"-"}]
    phases, bits = zip(*(line.split(" ") for line in rows))
    x = np.array([[int(c) for c in reversed(b.split("|")[0])] for b in bits], dtype=np.uint8)
    z = np.array([[int(c) for c in reversed(b.split("|")[1])] for b in bits], dtype=np.uint8)
    return np.array([int(p) for p in phases], dtype=np.uint8), x, z


@pytest.mark.parametrize("n", [1, 3, 65, 130])
def test_the_tableau_arrays_hold_the_printed_rows(make_filter, n):
    handle = make_filter("StreamCliffordQPU")
    run(handle, *random_clifford_stream(n, seed=n))
    x, z, phase = _engine.tableau(handle)
    assert x.shape == z.shape == (2 * n, n) and phase.shape == (2 * n,)
    assert x.dtype == z.dtype == phase.dtype == np.uint8
    printed_phase, printed_x, printed_z = printout_rows(kx.pull_state(handle, np.zeros(1, np.complex128)))
    assert np.array_equal(phase, printed_phase)
    assert np.array_equal(x, printed_x) and np.array_equal(z, printed_z)
    assert x.any(axis=1).sum() > n // 2   # the stream left rows with X parts, not the initial tableau


@pytest.mark.parametrize("n", [3, 65, 130])
def test_the_tableau_columns_are_the_qubits_in_order(make_filter, n):
    handle = make_filter("StreamCliffordQPU")
    run(handle, rec("reset", target_mask=n), rec("had", target_mask=1 << 1),
        rec("had", target_mask=1 << ((n - 1) % 64), target_offset=64 * ((n - 1) // 64)))
    x, z, phase = _engine.tableau(handle)
    expected = np.zeros((n, n), dtype=np.uint8)
    expected[1, 1] = expected[n - 1, n - 1] = 1
    assert np.array_equal(x[n:], expected)                       # generators: +X on 1 and n-1
    assert np.array_equal(z[:n], expected)                       # their destabilizers: +Z
    untouched = np.eye(n, dtype=np.uint8) - expected                # +X destabilizers, +Z generators
    assert np.array_equal(x[:n], untouched) and np.array_equal(z[n:], untouched)
    assert not phase.any()


def test_a_handle_of_the_first_module_names_the_same_filter_here():
    handle = kx.new_native_filter("StreamCliffordQPU")
    try:
        run(handle, rec("reset", target_mask=2), rec("x", target_mask=1))
        assert _engine.tableau(handle)[2].tolist() == [0, 0, 2, 0]   # X flips generator 0's sign
        run(handle, rec("read", target_mask=1, result_flag=70))
        assert _engine.read_flags(handle).tolist() == [0, 1 << 6]
    finally:
        kx.delete_native_filter(handle)
    with pytest.raises(RuntimeError, match=r"^Error: native filter not found\.$"):
        _engine.tableau(handle)


@pytest.mark.parametrize("type_name", ["StreamQPU", "StreamSparseQPU", "StreamBitQPU", "StreamCliffordQPU",
                                       "StreamConnect"])
def test_the_read_flag_words_are_those_the_flags_read_from(make_filter, type_name):
    handle = make_filter(type_name)
    assert _engine.read_flag_words(handle) == 0 and _engine.read_flags(handle).dtype == np.uint64
    assert len(_engine.read_flags(handle)) == 0
    if type_name == "StreamConnect":
        return   # no machine to run records: its flags come from an executor's answers
    run(handle, rec("reset", target_mask=3), rec("x", target_mask=0b101),
        rec("read", target_mask=0b111, result_flag=130),             # flags 130 .. 132: word 2
        rec("flag_nand", target_mask=130, condition_mask=132, result_flag=-MODULUS - 1))  # flag 1 <- AND
    words = _engine.read_flags(handle)
    assert len(words) == _engine.read_flag_words(handle) == 3
    for n in range(64 * len(words) + 64):
        reference = n if n >= 2 else n + MODULUS
        stored = int(words[n // 64] >> np.uint64(n % 64)) & 1 if n < 64 * len(words) else 0
        assert stored == kx.fetch_read_result(handle, reference, 1), n
    assert words.tolist() == [0b10, 0, 0b101 << 2]


def test_the_read_flags_are_a_copy(make_filter):
    handle = make_filter("StreamBitQPU")
    run(handle, rec("reset", target_mask=1), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2))
    words = _engine.read_flags(handle)
    words[0] = 0
    assert kx.fetch_read_result(handle, 2, 1) == 1 and _engine.read_flags(handle).tolist() == [4]


@pytest.mark.parametrize("call,args,message", [
    ("tableau", (0,), "Error: native filter not found."),
    ("read_flags", (123456789,), "Error: native filter not found."),
    ("read_flag_words", (-1,), "Error: native filter not found."),
    ("tableau", ("StreamQPU",), "Error: tableau() needs a StreamCliffordQPU filter."),
    ("tableau", ("StreamSparseQPU",), "Error: tableau() needs a StreamCliffordQPU filter."),
    ("tableau", ("StreamBitQPU",), "Error: tableau() needs a StreamCliffordQPU filter."),
    ("tableau", ("StreamConnect",), "Error: tableau() needs a StreamCliffordQPU filter."),
    ("tableau", ("StreamCliffordQPU",), "qc.reset() has not been called or did not succeed."),
    ("tableau", (), "Error: argument parsing error."),
    ("read_flags", ("StreamBitQPU", 0), "Error: argument parsing error."),
    ("read_flag_words", (1.5,), "Error: argument parsing error."),
    ("tableau", (None,), "Error: argument parsing error."),
])
def test_bad_calls_raise_runtime_errors(make_filter, call, args, message):
    args = tuple(make_filter(a) if isinstance(a, str) else a for a in args)
    with pytest.raises(RuntimeError) as raised:
        getattr(_engine, call)(*args)
    assert str(raised.value) == message


def test_a_failed_reset_leaves_no_tableau(make_filter):
    handle = make_filter("StreamCliffordQPU")
    run(handle, rec("reset", target_mask=2))
    with pytest.raises(RuntimeError):
        run(handle, rec("reset", target_mask=1 << 40))
    with pytest.raises(RuntimeError, match=r"^qc\.reset\(\) has not been called or did not succeed\.$"):
        _engine.tableau(handle)
