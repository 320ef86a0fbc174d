"""Randomized robustness test: random record streams and random host calls on every back end.

Whatever arrives, only RuntimeError may come out, and the filter must still run a small program
correctly afterwards. A back end joins by adding one line to BACKENDS.

Indices and masks are drawn as often relative to the register the stream has reset last (its
top qubit, the first qubit past it, 2^n and 2^n+1 for n qubits, 2^32-1) as at random, and a quarter
of the steps reset a register and call a host call at one of its bounds, so that every bound is
met. On the remote back end the executor's log must stay free of internal errors: a fault
inside the executor would otherwise reach the client as just another refused connection.

KX_FUZZ_EXAMPLES=n runs n examples per back end instead of each back end's own count;
KX_FUZZ_SEED=s draws them at random from seed s instead of the fixed derandomized sequence
(tools/fuzz.sh runs many of them under the address sanitizer). An example that runs longer than
KX_FUZZ_HANG seconds (default 120) ends the process with every thread's stack: a hang fails.
"""
import faulthandler
import os
import re
import struct
import sys
import time
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import _lib_kx_sim as kx
from conftest import known_types, stderr_fileno
from kxsim import records as R
from kxsim.records import RECORD_DTYPE, batch, rec
from kxsim.executor import ExecutorProcess

U64 = 2 ** 64 - 1


@dataclass(frozen=True)
class Backend:
    type_name: str
    max_qubits: int                 # resets drawn for this back end stay at or below this ...
    refused_qubits: int = 1 << 40   # ... or at or above this, where they must be refused
    examples: int = 300
    skip_calls: tuple = ()          # host calls this back end cannot take part in
    remote: bool = False            # a client of a local executor (a StreamQPU one)


BACKENDS = [
    # Small registers keep every reset cheap; 64 qubits and more must be refused.
    Backend("StreamQPU", max_qubits=9, refused_qubits=64),
    Backend("StreamBitQPU", max_qubits=300),
    Backend("StreamCliffordQPU", max_qubits=300),
    # Few qubits: a Hadamard on a random mask may double the term list once per qubit.
    Backend("StreamSparseQPU", max_qubits=12, refused_qubits=64),
    # The executor refuses resets the way its StreamQPU filter does.
    Backend("StreamConnect", max_qubits=9, refused_qubits=64, remote=True),
]
# Connection time-out of the remote back end: a fetch that is never answered fails the check of
# still_works after this long instead of hanging the test.
FETCH_TIMEOUT = 60.0
# Lines of the executor's log that only a fault of the executor itself writes (an exception that
# escaped a session, a session process killed by a signal such as a sanitizer's abort).
INTERNAL_ERROR = re.compile(r"internal error|session ended by|ended by signal|Traceback")


class ExecutorLog:
    """The executor's standard error (a file) opened a second time, so that each look reads only
    what was written since the one before."""

    def __init__(self, server):
        self.file = open(f"/proc/{server.process.pid}/fd/2", "rb")
        self.rest = b""   # a line still being written

    def internal_errors(self):
        """Whole lines written since the last look that tell of an internal error."""
        whole, _, self.rest = (self.rest + self.file.read()).rpartition(b"\n")
        return [line for line in whole.decode(errors="replace").splitlines() if INTERNAL_ERROR.search(line)]

    def close(self):
        self.file.close()


def hang_seconds():
    return float(os.environ.get("KX_FUZZ_HANG", "") or 2 * FETCH_TIMEOUT)


def example_count(backend):
    return int(os.environ.get("KX_FUZZ_EXAMPLES", backend.examples))


def fuzz_seed():
    """The seed of a randomized run, or None for the fixed sequence."""
    text = os.environ.get("KX_FUZZ_SEED", "")
    return int(text) if text else None

# Every opcode the record format names, plus reserved ones and unnamed members of the jump family.
KNOWN_OPCODES = sorted(set(R.OPCODES.values()) | {
    0x5461726E00000207, 0x5461726E10000000, 0x5461726E10000002, 0x5461726E10000012,
    0x5461726E10000015, 0x5461726E10000017, 0x5461726E10000412, 0x5461726E10004412,
    0x5461726E10004012, 0x5461726E10004015, 0x5461726E10008003, 0x5461726E1000C003,
    0x5461726E10000416, 0x5461726E00000007})


@dataclass(frozen=True)
class Near:
    """A value that depends on the width n of the register at the time it is used."""
    name: str


# For n qubits (n = 0 before any reset). Masks and offsets of records address 64 qubits from an
# offset, so the record forms name the top and the first absent qubit within their 64-qubit word.
NEAR = {
    "n-1": lambda n: max(n - 1, 0),
    "n": lambda n: n,
    "2^n-1": lambda n: (1 << n) - 1,
    "2^n": lambda n: 1 << n,
    "2^n+1": lambda n: (1 << n) + 1,
    "2^32-1": lambda n: 2 ** 32 - 1,
    "top qubit": lambda n: 1 << max(n - 1, 0),
    "first absent qubit": lambda n: 1 << n,
    "top qubit in its word": lambda n: 1 << (max(n - 1, 0) % 64),
    "first absent qubit in its word": lambda n: 1 << (n % 64),
    "word of the top qubit": lambda n: 64 * (max(n - 1, 0) // 64),
    "word of the first absent qubit": lambda n: 64 * (n // 64),
}
HOST_NEAR = ["n-1", "n", "2^n-1", "2^n", "2^n+1", "2^32-1", "top qubit", "first absent qubit"]
MASK_NEAR = ["2^n-1", "top qubit", "first absent qubit", "top qubit in its word", "first absent qubit in its word"]
OFFSET_NEAR = ["word of the top qubit", "word of the first absent qubit"]


def near(names):
    return st.sampled_from([Near(name) for name in names])


def record_value(value, n):
    return NEAR[value.name](n) & U64 if isinstance(value, Near) else value


def host_value(value, n):
    """Host calls take these as unsigned 32-bit numbers: wider ones are cut to the largest."""
    return min(NEAR[value.name](n), 2 ** 32 - 1) if isinstance(value, Near) else value


words = st.integers(0, U64)
masks = st.one_of(words, st.integers(0, 255), st.sampled_from([0, 1, 3, R.FREE_CHECK_BIT, 1 << 63]), near(MASK_NEAR))
offsets = st.one_of(st.sampled_from([0, 0, 64, 128, 192, 256, 70]), words, near(OFFSET_NEAR))
flag_refs = st.one_of(st.sampled_from([0, 0, 1, -1, 2, 3, -2, -5, 10, 100000002, -(2 ** 63)]),
                      st.integers(-(2 ** 63), 2 ** 63 - 1)).map(lambda v: v & U64)
angles = st.floats(allow_nan=True, allow_infinity=True).map(lambda a: struct.unpack("<Q", struct.pack("<d", a))[0])
# The operations programs are mostly made of come up more often than the rest.
COMMON_OPCODES = [R.OP_qc_x, R.OP_qc_x, R.OP_qc_lelbow, R.OP_qc_swap, R.OP_qc_read, R.OP_qc_write,
                  R.OP_qc_alloc, R.OP_qc_free, R.OP_qc_extend, R.OP_qc_extend, R.OP_qc_had,
                  R.OP_qc_flag_nand, R.OP_qc_jump_fwd, R.OP_qc_jump_label, R.OP_qc_scope_begin,
                  R.OP_qc_scope_end]
opcodes = st.one_of(st.sampled_from(KNOWN_OPCODES), st.sampled_from(COMMON_OPCODES))
# A random condition almost never holds, so most records carry none.
conditions = st.integers(0, 3).flatmap(lambda k: flag_refs if k == 0 else st.just(0))
valid_record = st.tuples(opcodes, masks, masks, angles, conditions, flag_refs, masks, offsets, offsets,
                         words, words)
random_record = st.tuples(*[words] * 11)


def record_batches(backend):
    """Batches that usually start with a reset, so that later records meet a register."""
    # Mostly runnable widths; one in five must be refused.
    widths = st.integers(0, 4).flatmap(lambda k: st.integers(0, backend.max_qubits) if k
                                       else st.integers(backend.refused_qubits, U64))
    reset = st.builds(lambda n: (R.OP_qc_reset, n) + (0,) * 9, widths)
    body = st.lists(st.one_of(valid_record, valid_record, valid_record, random_record), max_size=30)
    return st.builds(lambda head, rows: head + rows, st.one_of(st.just([]), reset.map(lambda row: [row])), body)


def records_array(rows):
    if not rows:
        return np.zeros(0, dtype=RECORD_DTYPE)
    return np.array(rows, dtype=np.uint64).view(RECORD_DTYPE).reshape(len(rows))


def bound_reset(row, backend):
    """Keeps reset widths either runnable or plainly refusable, so a test never allocates gigabytes."""
    if row[0] != R.OP_qc_reset or row[1] <= backend.max_qubits or row[1] >= backend.refused_qubits:
        return row
    return (row[0], row[1] % (backend.max_qubits + 1)) + tuple(row[2:])


# Arrays of many shapes and types for the calls that take one.
ARRAYS = [
    lambda: np.zeros(0, dtype=np.complex128),
    lambda: np.zeros(1, dtype=np.complex128),
    lambda: np.zeros(2, dtype=np.complex128),
    lambda: np.zeros(8, dtype=np.complex128),
    lambda: np.zeros(64, dtype=np.complex128),
    lambda: np.zeros(16, dtype=np.complex128)[::2],
    lambda: np.zeros((4, 2), dtype=np.complex128),
    lambda: np.zeros((), dtype=np.complex128),
    lambda: np.zeros(8, dtype=np.complex64),
    lambda: np.zeros(8, dtype=np.float64),
    lambda: np.zeros(8, dtype=np.uint64),
    lambda: np.zeros(8, dtype=np.int32),
    lambda: np.zeros(8, dtype=object),
]
arrays = st.sampled_from(ARRAYS).map(lambda make: make())
u32 = st.one_of(st.integers(0, 2 ** 32 - 1), st.sampled_from([0, 1, 3, 255]))
# Indices, values and masks of host calls: half of them at the register's bounds.
bounds = st.one_of(u32, near(HOST_NEAR))
i32 = st.integers(-(2 ** 31), 2 ** 31 - 1)
doubles = st.floats(allow_nan=True, allow_infinity=True)

HOST_CALLS = {
    "pull_state": st.tuples(arrays),
    "pull_state_specific": st.tuples(arrays, bounds),
    "push_state": st.tuples(arrays, bounds),
    "check_state": st.tuples(arrays, doubles, i32),
    "override_state_buffer": st.tuples(arrays),
    "set_random": st.tuples(),
    "normalize": st.tuples(),
    "pps": st.tuples(bounds, bounds),
    "postselect": st.tuples(bounds, bounds),
    "peek_num_nonzero_terms": st.tuples(),
    "peek_n_biggest_terms": st.tuples(st.one_of(st.integers(0, 70), near(HOST_NEAR)), arrays, arrays),
    "peek_value": st.tuples(bounds, arrays),
    "random_seed": st.tuples(u32),
    "peek_read_probability": st.tuples(bounds, bounds, doubles),
    "fetch_read_result": st.tuples(i32, st.one_of(st.integers(0, 64), bounds)),
    "setup_sim_params": st.tuples(*[st.one_of(st.integers(0, 4), u32)] * 7),
    "enable_qubit_debugging": st.tuples(u32),
    "finish": st.tuples(),
    "get_status": st.tuples(),
    "get_next_event": st.tuples(),
    "disconnect": st.tuples(),
    # put_instructions with arrays it must refuse before running anything
    "put_instructions": st.sampled_from([
        (np.zeros(2, dtype=RECORD_DTYPE), 3),
        (np.zeros(3, dtype=np.uint64), 3),
        (np.zeros((4, 11), dtype=np.uint64)[:, ::2], 4),
        (np.zeros(0, dtype=RECORD_DTYPE), 0),
    ]),
}


def complex_array(size):
    return st.builds(lambda: np.zeros(size, dtype=np.complex128))


# The host calls that take an index, a value or a mask of the register, with arguments that get
# them as far as that check, at one of the register's bounds.
BOUND_CALLS = {
    "peek_value": lambda bound: st.tuples(bound, complex_array(1)),
    "pull_state_specific": lambda bound: st.tuples(complex_array(1 << 9), bound),
    "push_state": lambda bound: st.tuples(st.one_of(complex_array(1), arrays), bound),
    "pps": lambda bound: st.tuples(bound, bound),
    "postselect": lambda bound: st.tuples(bound, bound),
    "peek_read_probability": lambda bound: st.tuples(bound, bound, doubles),
    "peek_n_biggest_terms": lambda bound: st.tuples(bound, st.builds(lambda: np.zeros(8, dtype=np.uint64)),
                                                    complex_array(8)),
    "fetch_read_result": lambda bound: st.tuples(i32, bound),
}


def bound_probes(backend):
    """A reset to a register of some width, then one host call at one of its bounds (random
    streams seldom make both in the order that reaches the check)."""
    calls = [st.tuples(st.just(name), args(near(HOST_NEAR))) for name, args in BOUND_CALLS.items()
             if name not in backend.skip_calls]
    return st.tuples(st.just("probe"), st.tuples(st.integers(1, backend.max_qubits), st.one_of(*calls)))


def steps_for(backend):
    calls = [st.tuples(st.just(name), args) for name, args in HOST_CALLS.items() if name not in backend.skip_calls]
    records = st.tuples(st.just("records"), record_batches(backend))
    # Half the steps are record batches, a quarter probes of the bounds and a quarter other host
    # calls (a plain one_of would weight each host call like a batch).
    kinds = [records, records, bound_probes(backend), st.one_of(*calls)]
    step = st.integers(0, 3).flatmap(lambda k: kinds[k])
    return st.lists(step, min_size=1, max_size=25)


def still_works(handle, labels, reconnect=None):
    """Ends any pending jump, restores default parameters and runs reset, X, read. A client
    instead starts a new session first (the executor may have dropped records of the old one
    after an error) and fetches the result."""
    if reconnect:
        kx.disconnect(handle)
        reconnect()
    kx.put_instructions(handle, *with_len(batch(*[rec("jump_label", target_mask=label) for label in labels])))
    kx.setup_sim_params(handle, 0, 0, 0, 0, 0, 1, 0)
    ops = [rec("reset", target_mask=2), rec("x", target_mask=0b01), rec("read", target_mask=0b11, result_flag=10)]
    ops = batch(*ops, *([rec("fetch")] if reconnect else []))
    kx.put_instructions(handle, ops, len(ops))
    assert kx.fetch_read_result(handle, 10, 2) == 0b01


def with_len(ops):
    return ops, len(ops)


# Runs the executor with a parent-death signal: when a hang or a sanitizer's abort ends this
# process at once, the executor ends with it instead of living on.
ENDS_WITH_PARENT = [sys.executable, "-c", "import ctypes, os, signal, sys; "
                    "ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0); "  # PR_SET_PDEATHSIG
                    "os.execv(sys.argv[1], sys.argv[1:])"]


@pytest.fixture(scope="module")
def executor():
    with ExecutorProcess("StreamQPU", launcher=ENDS_WITH_PARENT) as server:
        yield server


@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.type_name)
def test_random_streams_and_host_calls_raise_only_runtime_errors(backend, request):
    if backend.type_name not in known_types():
        pytest.skip(f"{backend.type_name} is not built")
    server = request.getfixturevalue("executor") if backend.remote else None
    chosen_seed = fuzz_seed()
    hang = hang_seconds()
    log = ExecutorLog(server) if server is not None else None
    if log is not None:
        request.addfinalizer(log.close)

    @settings(max_examples=example_count(backend), deadline=None, derandomize=chosen_seed is None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(steps=steps_for(backend))
    def run(steps):
        handle = kx.new_native_filter(backend.type_name)

        def connect():
            assert kx.connect(handle, server.host, server.port, FETCH_TIMEOUT) == ""

        reconnect = connect if server is not None else None
        labels = set()
        width = 0   # of the register the stream has reset last
        faulthandler.dump_traceback_later(hang, exit=True, file=stderr_fileno())
        try:
            if reconnect:
                reconnect()
            for kind, args in steps:
                try:
                    if kind == "records":
                        rows = []
                        for row in args:
                            row = bound_reset(tuple(record_value(v, width) for v in row), backend)
                            if row[0] == R.OP_qc_reset and row[1] <= backend.max_qubits:
                                width = row[1]
                            rows.append(row)
                        labels.update(row[1] for row in rows if row[0] == R.OP_qc_jump_fwd and row[1] != 0)
                        ops = records_array(rows)
                        kx.put_instructions(handle, ops, len(ops))
                    elif kind == "probe":
                        width, (name, call_args) = args
                        ops = records_array([(R.OP_qc_reset, width) + (0,) * 9])
                        kx.put_instructions(handle, ops, len(ops))
                        getattr(kx, name)(handle, *(host_value(v, width) for v in call_args))
                    else:
                        getattr(kx, kind)(handle, *(host_value(v, width) for v in args))
                except RuntimeError:
                    pass
            still_works(handle, sorted(labels), reconnect)
        finally:
            kx.delete_native_filter(handle)
            faulthandler.cancel_dump_traceback_later()
        if log is not None:
            found = log.internal_errors()
            assert not found, "the executor logged an internal error:\n" + "\n".join(found)

    if chosen_seed is not None:
        run = seed(chosen_seed)(run)
    run()
    if server is not None:
        assert server.process.poll() is None, server.stderr_text()
        time.sleep(0.5)   # the last session's process may still be writing its report
        assert not log.internal_errors(), server.stderr_text()
