"""Remote execution: the StreamConnect client through the host module, the executor server
(`python -m kxsim serve`) at the protocol level, and the two together end to end.

Every server runs in its own process on 127.0.0.1 with an ephemeral port and is stopped by the
test that started it.
"""
import random
import re
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import _lib_kx_sim as kx
from conftest import known_types
from kxsim import refusal
from kxsim.executor import ExecutorProcess
from kxsim.flagranges import MODULUS, flag_ranges
from kxsim.records import OP_qc_fetch, OP_qc_fetch_result, OP_qc_flag_nand, RECORD_DTYPE, batch, mask, rec
from kxsim.server import Session

I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1
RECORD = RECORD_DTYPE.itemsize


# ---------------------------------------------------------------------------------------------
# Helpers


class RawClient:
    """A plain socket speaking the record protocol, to see exactly what the server answers."""

    def __init__(self, server):
        self.sock = socket.create_connection((server.host, server.port), timeout=20)
        self.buffer = b""

    def send(self, *records):
        self.sock.sendall(batch(*records).tobytes())

    def answers(self, count):
        """The next `count` records from the server (fails the test if they do not come)."""
        while len(self.buffer) < count * RECORD:
            chunk = self.sock.recv(1 << 16)
            assert chunk, "the server closed the connection"
            self.buffer += chunk
        data, self.buffer = self.buffer[:count * RECORD], self.buffer[count * RECORD:]
        return np.frombuffer(data, dtype=RECORD_DTYPE)

    def nothing_more(self, wait=0.2):
        self.sock.settimeout(wait)
        try:
            extra = self.sock.recv(1 << 16)
        except socket.timeout:
            extra = b""
        finally:
            self.sock.settimeout(20)
        return self.buffer == b"" and extra == b""

    def closed_by_server(self):
        """True when the server ends the stream (after anything still buffered) within 20 s."""
        while self.buffer == b"":
            try:
                chunk = self.sock.recv(1 << 16)
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.buffer += chunk
        return False

    def close(self):
        self.sock.close()


def apply_answers(flags, answers):
    """What a client does with fetch results, on a dict of flag number -> bit."""
    for r in answers:
        assert int(r["opcode"]) == OP_qc_fetch_result
        first = int(r["target_mask"])
        first = first - (1 << 64) if first > I64_MAX else first
        carry = int(r["classical_condition"]) & ((1 << 64) - 1)
        values = int(r["result_flag"]) & ((1 << 64) - 1)
        for j in range(min(int(r["condition_mask"]), 64)):
            if carry >> j & 1:
                ref = first + j
                if ref in (0, 1, -1):
                    continue
                flags[abs(ref) % MODULUS] = (values >> j & 1) ^ (ref < 0)


def local_flags(handle, numbers):
    """Flag numbers of a local filter as a dict, read through fetch_read_result."""
    return {n: kx.fetch_read_result(handle, n if n >= 2 else n + MODULUS, 1) for n in numbers}


def require(type_name):
    if type_name not in known_types():
        pytest.skip(f"{type_name} is not built")


@pytest.fixture
def bit_server():
    require("StreamBitQPU")
    with ExecutorProcess("StreamBitQPU") as server:
        yield server


@pytest.fixture
def connected(make_filter, bit_server, capfd):
    """A StreamConnect filter connected to a StreamBitQPU executor."""
    handle = make_filter("StreamConnect")
    assert kx.connect(handle, bit_server.host, bit_server.port, 20.0) == ""
    assert capfd.readouterr().out == "Connected ok.\n"
    return handle


# ---------------------------------------------------------------------------------------------
# The client through the host module


def test_client_status_and_failed_connection(make_filter, capfd):
    handle = make_filter("StreamConnect")
    assert kx.get_status(handle) == '{"connected":false}'
    with pytest.raises(RuntimeError, match=r"^Error: instructions pushed while there is no connection\.$"):
        kx.put_instructions(handle, *with_len(batch(rec("fetch"))))
    assert kx.connect(handle, "no-such-host.invalid", 4321, 1.0) == \
        "Error: failed to connect to host no-such-host.invalid:4321\n"
    assert capfd.readouterr().err == "ERROR, no such host\n"
    assert kx.get_status(handle) == '{"connected":false}'
    assert kx.disconnect(handle) == ""
    with pytest.raises(RuntimeError, match=r"^Error: no QPU data for qc\.pull_state\(\)$"):
        kx.pull_state(handle, np.zeros(4, dtype=np.complex128))


def test_client_connects_runs_and_disconnects(connected):
    assert kx.get_status(connected) == '{"connected":true}'
    run_batches(connected, [rec("reset", target_mask=3), rec("x", target_mask=mask(0, 2)),
                            rec("read", target_mask=0b111, result_flag=2), rec("fetch")])
    assert kx.fetch_read_result(connected, 2, 3) == 0b101
    assert kx.disconnect(connected) == ""
    assert kx.get_status(connected) == '{"connected":false}'
    assert kx.fetch_read_result(connected, 2, 3) == 0b101   # answers stay in the flags


def test_client_flags_grow_exactly_as_the_executors(connected, make_filter):
    # The conditioned-out read names flag 5000, which nobody writes: the executor's flag words
    # do not reach it, so the client's must not either (an inverse reads 0 beyond the words).
    program = [rec("reset", target_mask=1), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=-2),
               rec("read", target_mask=1, result_flag=5000, classical_condition=-1), rec("fetch")]
    run_batches(connected, program)
    local = make_filter("StreamBitQPU")
    run_batches(local, program)
    for ref in (2, -2, 5000, -5000, -63, -64):
        assert kx.fetch_read_result(connected, ref, 1) == kx.fetch_read_result(local, ref, 1), ref
    assert kx.fetch_read_result(connected, -5000, 1) == 0 and kx.fetch_read_result(connected, -63, 1) == 1


TIMEOUT_TEXT = "Error: Timeout waiting to fetch measurement results. Measurement results are not valid."
LOST_TEXT = " ...connection lost."
OUT_OF_STEP_TEXT = ("Error: a fetch timed out on this connection, so later answers could be taken for the wrong "
                    "requests; connect again.")


def test_client_raises_when_the_answers_do_not_come(make_filter, capfd):
    # A listener that never accepts: the connection opens, nobody answers.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        handle = make_filter("StreamConnect")
        assert kx.connect(handle, "127.0.0.1", silent.getsockname()[1], 0.3) == ""
        kx.put_instructions(handle, *with_len(batch(rec("x", target_mask=1))))   # no fetch: no wait
        with pytest.raises(RuntimeError) as raised:
            kx.put_instructions(handle, *with_len(batch(rec("fetch"))))
        assert str(raised.value) == TIMEOUT_TEXT
        assert capfd.readouterr().out == "Connected ok.\n"
        assert kx.get_status(handle) == '{"connected":true}'
        # An answer that came late would be taken for a later request: every later batch is refused.
        for later in (batch(rec("fetch")), batch(rec("x", target_mask=1))):
            with pytest.raises(RuntimeError) as raised:
                kx.put_instructions(handle, later, len(later))
            assert str(raised.value) == OUT_OF_STEP_TEXT


def test_a_connection_made_again_after_a_time_out_works(make_filter, bit_server, capfd):
    with socket.create_server(("127.0.0.1", 0)) as silent:
        handle = make_filter("StreamConnect")
        assert kx.connect(handle, "127.0.0.1", silent.getsockname()[1], 0.0) == ""
        with pytest.raises(RuntimeError, match=re.escape(TIMEOUT_TEXT)):
            run_batches(handle, [rec("fetch")])
    assert kx.connect(handle, bit_server.host, bit_server.port, 20.0) == ""
    run_batches(handle, [rec("reset", target_mask=2), rec("x", target_mask=0b10),
                         rec("read", target_mask=0b11, result_flag=2), rec("fetch")])
    assert kx.fetch_read_result(handle, 2, 2) == 0b10


NO_REASON_TEXT = ("The connection to the executor ended; if the executor refused this client (a record, a limit "
                  "or the address), its log says why (the standard error of the executor process).")


@pytest.mark.parametrize("asks, last_line", [
    (False, NO_REASON_TEXT),
    (True, "The executor's reason: Error: Unknown opcode: 0x5461726e00000007"),
])
def test_client_raises_when_the_executor_refuses_a_record(connected, bit_server, capfd, asks, last_line):
    # The answer of the first fetch arrives and is stored; the refused record ends the connection.
    if asks:
        refusal.ask(connected)
    with pytest.raises(RuntimeError) as raised:
        run_batches(connected, ERROR_STREAM)
    assert str(raised.value) == LOST_TEXT + "\n" + TIMEOUT_TEXT + "\n" + last_line
    assert capfd.readouterr().out == ""
    assert kx.fetch_read_result(connected, 7, 2) == 0b01
    assert kx.get_status(connected) == '{"connected":false}'
    time.sleep(0.1)
    assert ERROR_TEXT in bit_server.stderr_text()
    with pytest.raises(RuntimeError, match="no connection"):
        run_batches(connected, [rec("fetch")])


@pytest.mark.parametrize("pause", [0.0, 0.5])
def test_a_refused_record_fails_the_client_however_the_batches_arrive(connected, pause):
    # [x] before any reset is refused; the batch after it must not be run as if nothing happened,
    # whether both arrive in one receive or apart.
    run_batches(connected, [rec("x", target_mask=1)])
    time.sleep(pause)
    with pytest.raises(RuntimeError, match=re.escape(LOST_TEXT)):
        run_batches(connected, [rec("reset", target_mask=1), rec("x", target_mask=1),
                                rec("read", target_mask=1, result_flag=2), rec("fetch")])
    assert kx.fetch_read_result(connected, 2, 1) == 0


def test_an_executor_that_closes_after_answering_is_no_failure(make_filter):
    # The answer is there, then the end of the stream: the call succeeds and stores the answer.
    # (The peer answers ahead of the request: put_instructions holds the interpreter lock while it
    # waits, so a peer thread of this process could not answer during the call.)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        handle = make_filter("StreamConnect")
        assert kx.connect(handle, "127.0.0.1", listener.getsockname()[1], 20.0) == ""
        conn, _ = listener.accept()
        conn.sendall(batch(rec("fetch_result", target_mask=2, condition_mask=1, classical_condition=1,
                               result_flag=1)).tobytes())
        conn.close()
        kx.put_instructions(handle, *with_len(batch(rec("fetch"))))
    assert kx.fetch_read_result(handle, 2, 1) == 1


def with_len(ops):
    return ops, len(ops)


def run_batches(handle, *batches):
    for records in batches:
        ops = batch(*records)
        kx.put_instructions(handle, ops, len(ops))


# ---------------------------------------------------------------------------------------------
# Flag references of the server


def model_flag_numbers(first, count):
    """Brute force: the flag number of every non-constant reference first .. first+count-1."""
    out = set()
    for k in range(count):
        ref = (first + k - I64_MIN) % (1 << 64) + I64_MIN
        if ref not in (0, 1, -1):
            out.add(abs(ref) % MODULUS)
    return out


def range_numbers(ranges):
    return {n for lo, hi in ranges for n in range(lo, hi)}


def test_flag_ranges_name_the_same_flags_as_the_references():
    rng = random.Random(61)
    edges = [0, 1, -1, 2, -2, 5, -70, MODULUS - 3, MODULUS, -MODULUS - 2, 3 * MODULUS - 1,
             I64_MAX - 2, I64_MIN, I64_MIN + 1]
    cases = [(first, count) for first in edges for count in (1, 3, 64, 130)]
    cases += [(rng.randint(I64_MIN, I64_MAX), rng.randint(1, 200)) for _ in range(300)]
    cases += [(rng.randint(-300, 300), rng.randint(1, 600)) for _ in range(300)]
    for first, count in cases:
        assert range_numbers(flag_ranges(first, count)) == model_flag_numbers(first, count), (first, count)


# ---------------------------------------------------------------------------------------------
# The server's answers, one session at a time (no sockets)


@pytest.fixture
def session():
    require("StreamBitQPU")
    errors = []
    s = Session("StreamBitQPU", errors.append)
    s.errors = errors
    yield s
    s.close()


def answer_records(data):
    return np.frombuffer(data, dtype=RECORD_DTYPE)


def test_fetch_answers_carry_exactly_the_new_references(session):
    ops = batch(rec("reset", target_mask=8), rec("x", target_mask=mask(1, 3, 4)),
                rec("read", target_mask=0xFF, result_flag=2), rec("fetch"))
    (one,) = answer_records(session.run(ops))
    assert (int(one["target_mask"]), int(one["condition_mask"])) == (2, 8)
    assert int(one["classical_condition"]) == 0xFF
    assert int(one["result_flag"]) == 0b00011010
    # Nothing new: one answer without bits.
    (empty,) = answer_records(session.run(batch(rec("fetch"))))
    assert (int(empty["condition_mask"]), int(empty["classical_condition"])) == (0, 0)
    # Two fetches in one stretch: the second has nothing new.
    first, second = answer_records(session.run(batch(
        rec("read", target_mask=mask(1), result_flag=40), rec("fetch"), rec("fetch"))))
    assert (int(first["target_mask"]), int(first["condition_mask"]), int(first["result_flag"])) == (40, 1, 1)
    assert int(second["condition_mask"]) == 0
    # Each answer holds the values at its own place in the stream.
    before, after = answer_records(session.run(batch(
        rec("read", target_mask=mask(0), result_flag=40), rec("fetch"),
        rec("x", target_mask=mask(0)), rec("read", target_mask=mask(0), result_flag=40), rec("fetch"))))
    assert (int(before["result_flag"]), int(after["result_flag"])) == (0, 1)


def test_the_question_of_the_type_is_answered_in_its_place(session):
    from kxsim import executor_type
    ops = np.concatenate([batch(rec("reset", target_mask=2), rec("x", target_mask=mask(1)),
                                rec("read", target_mask=0b11, result_flag=2)),
                          executor_type.question(500), batch(rec("fetch"))])
    told, written = answer_records(session.run(ops))
    assert (int(told["target_mask"]), int(told["condition_mask"]), int(told["classical_condition"])) == (500, 8, 0xFF)
    assert executor_type.type_of(int(told["result_flag"])) == "StreamBitQPU"
    # the flags written before the question go with the fetch after it
    assert (int(written["target_mask"]), int(written["condition_mask"]), int(written["result_flag"])) == (2, 2, 0b10)


@pytest.mark.parametrize("records, windows", [
    # flags 2 and 65 fit one window, 2 and 66 do not
    ([rec("read", target_mask=1, result_flag=2), rec("read", target_mask=1, result_flag=65)], 1),
    ([rec("read", target_mask=1, result_flag=2), rec("read", target_mask=1, result_flag=66)], 2),
    # a negative reference names the same flag as its positive form
    ([rec("read", target_mask=0b11, result_flag=-9), rec("read", target_mask=1, result_flag=8)], 1),
    # the last flag there is, and the first ones again past it: one window across the end
    ([rec("read", target_mask=0b111, result_flag=MODULUS - 1)], 1),
    ([rec("read", target_mask=1, result_flag=MODULUS - 40), rec("read", target_mask=1, result_flag=30)], 2),
    # 8 qubits from 60: flags 60..67 in one window
    ([rec("read", target_mask=0xFF, result_flag=60)], 1),
    # references 10^8 and 10^8+1 name the real flags 0 and 1
    ([rec("read", target_mask=0b11, result_flag=MODULUS), rec("flag_nand", target_mask=2, condition_mask=3,
                                                                   result_flag=5)], 1),
    ([rec("read", target_mask=1, result_flag=10), rec("read", target_mask=1, result_flag=20000),
      rec("write", target_mask=1, condition_mask=1, result_flag=-500)], 3),
    # reads and writes with result_flag 0 store nothing, so they add no window
    ([rec("read", target_mask=0xFF, result_flag=0), rec("write", target_mask=0xF0, condition_mask=0, result_flag=0),
      rec("read", target_mask=1, result_flag=70)], 1),
])
def test_answers_use_as_few_windows_as_the_flags_allow(session, records, windows):
    ops = batch(rec("reset", target_mask=8), rec("x", target_mask=mask(0, 1)), *records, rec("fetch"))
    answers = answer_records(session.run(ops))
    assert session.errors == []
    assert len(answers) == windows
    assert all(int(a["condition_mask"]) <= 64 for a in answers)
    written = set()
    for r in records:
        if int(r["result_flag"]) == 0:
            continue
        if int(r["opcode"]) == OP_qc_flag_nand:
            written |= model_flag_numbers(int(r["result_flag"]), 1)
        else:
            written |= model_flag_numbers(int(r["result_flag"]), bin(int(r["target_mask"])).count("1"))
    mirror = {}
    apply_answers(mirror, answers)
    assert mirror == local_flags(session.handle, written)


def test_records_that_write_nothing_report_the_current_values(session):
    # The jump skips the first read and the condition of the second never holds: their flags
    # are reported with the values they have, which the earlier answer already gave the client.
    mirror = {}
    apply_answers(mirror, answer_records(session.run(batch(
        rec("reset", target_mask=2), rec("x", target_mask=mask(0)),
        rec("read", target_mask=0b11, result_flag=2), rec("fetch")))))
    answers = answer_records(session.run(batch(
        rec("x", target_mask=mask(0, 1)),
        rec("jump_fwd", target_mask=9, classical_condition=2),
        rec("read", target_mask=0b11, result_flag=2),
        rec("jump_label", target_mask=9),
        rec("read", target_mask=0b11, result_flag=2, classical_condition=-1),
        rec("fetch"))))
    apply_answers(mirror, answers)
    assert mirror == {2: 1, 3: 0}
    assert mirror == local_flags(session.handle, {2, 3})


def test_answers_keep_a_mirror_equal_to_the_local_flags():
    # Random reads, writes and flag NANDs into references of every kind (negative, wrapping round
    # the flag numbers, after mask extensions), spread over arrays that cut the stream anywhere.
    require("StreamBitQPU")
    rng = random.Random(7)
    near = lambda: rng.choice([rng.randint(-300, 300), MODULUS + rng.randint(-70, 70),
                               -MODULUS - rng.randint(0, 70), 2 * MODULUS - rng.randint(1, 70)])
    s = Session("StreamBitQPU", lambda text: None)
    try:
        stream = [rec("reset", target_mask=130), rec("x", target_mask=rng.getrandbits(64)),
                  rec("x", target_mask=rng.getrandbits(64), target_offset=64)]
        for _ in range(400):
            kind = rng.random()
            if kind < 0.35:
                stream.append(rec("read", target_mask=rng.getrandbits(rng.choice([1, 4, 64])), result_flag=near(),
                                  target_offset=rng.choice([0, 64])))
            elif kind < 0.5:
                stream.append(rec("write", target_mask=rng.getrandbits(8), condition_mask=rng.getrandbits(8),
                                  result_flag=rng.choice([0, near()])))
            elif kind < 0.65:
                stream.append(rec("flag_nand", target_mask=near() & (2 ** 64 - 1), condition_mask=near() & (2 ** 64 - 1),
                                  result_flag=near()))
            elif kind < 0.75:
                stream.append(rec("extend", target_mask=rng.getrandbits(3), target_offset=64))
            elif kind < 0.85:
                stream.append(rec("fetch"))
            else:
                stream.append(rec("x", target_mask=rng.getrandbits(64)))
        stream.append(rec("fetch"))
        mirror = {}
        at = 0
        while at < len(stream):
            step = rng.randint(1, 40)
            apply_answers(mirror, answer_records(s.run(batch(*stream[at:at + step]))))
            at += step
        assert mirror == local_flags(s.handle, set(mirror))
        scanned = list(range(0, 448)) + list(range(MODULUS - 128, MODULUS))
        ones = {n for n, v in local_flags(s.handle, scanned).items() if v}
        assert ones <= set(mirror)
        assert len(ones) > 20
    finally:
        s.close()


ERROR_STREAM = [rec("reset", target_mask=2), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=7),
                rec("fetch"), rec(0x5461726E00000007), rec("x", target_mask=1),
                rec("read", target_mask=1, result_flag=8), rec("fetch")]
ERROR_TEXT = "Error: Unknown opcode: 0x5461726e00000007"


def test_a_refused_record_ends_the_session_after_the_answers_it_owes(session):
    (answer,) = answer_records(session.run(batch(*ERROR_STREAM)))
    assert (int(answer["target_mask"]), int(answer["classical_condition"]), int(answer["result_flag"])) == (7, 1, 1)
    assert session.errors == [ERROR_TEXT] and session.error == ERROR_TEXT
    # Nothing after the refused record runs, in this array or a later one.
    assert session.run(batch(rec("x", target_mask=1), rec("read", target_mask=1, result_flag=9), rec("fetch"))) == b""
    assert local_flags(session.handle, [7, 8, 9]) == {7: 1, 8: 0, 9: 0}
    assert session.errors == [ERROR_TEXT]


def test_the_outcome_of_an_error_does_not_depend_on_how_the_stream_is_cut():
    # The stream arrives in receives of any size; wherever they cut it, the same answers go out
    # and the same error ends the session.
    require("StreamBitQPU")
    whole = batch(*ERROR_STREAM, rec("x", target_mask=1), rec("fetch"))
    outcomes = set()
    for cut in range(len(whole) + 1):
        s = Session("StreamBitQPU", lambda text: None)
        try:
            outcomes.add((s.run(whole[:cut]) + s.run(whole[cut:]), s.error))
        finally:
            s.close()
    assert len(outcomes) == 1
    ((answers, error),) = outcomes
    assert len(answer_records(answers)) == 1 and error == ERROR_TEXT


def test_extensions_widen_the_next_read():
    require("StreamBitQPU")
    s = Session("StreamBitQPU", lambda text: None)
    try:
        # One qubit from the read itself and two from the extension before it: three results,
        # the last two from qubits 64 and 65. The extension ends the first array on purpose.
        s.run(batch(rec("reset", target_mask=70), rec("x", target_mask=0b11, target_offset=64),
                    rec("extend", target_mask=0b11, target_offset=64)))
        answers = answer_records(s.run(batch(rec("read", target_mask=1, result_flag=2), rec("fetch"))))
        mirror = {}
        apply_answers(mirror, answers)
        assert mirror == {2: 0, 3: 1, 4: 1}
    finally:
        s.close()


# ---------------------------------------------------------------------------------------------
# The server process


def test_server_listens_on_loopback_and_refuses_unknown_types():
    require("StreamBitQPU")
    with ExecutorProcess("StreamBitQPU") as server:
        assert server.host == "127.0.0.1"
    with pytest.raises(RuntimeError, match="Error: Unknown Filter type: NoSuchQPU"):
        with ExecutorProcess("NoSuchQPU"):
            pass


@pytest.mark.parametrize("args, error", [
    (["--port", "99999"], "error: argument --port: 99999 is not a port (0 .. 65535)"),
    (["--port", "-1"], "error: argument --port: -1 is not a port (0 .. 65535)"),
    (["--seed", "4294967296"], "error: argument --seed: --seed must lie in 0 .. 2^32-1"),
    # TEST-NET-3: an address of no interface of this machine
    (["--host", "203.0.113.7"], "error: cannot listen on 203.0.113.7:0: "),
    (["--host", "no-such-host.invalid"], "error: cannot listen on no-such-host.invalid:0: "),
])
def test_serve_refuses_what_it_cannot_listen_on_with_a_usage_line(args, error):
    done = subprocess.run([sys.executable, "-m", "kxsim", "serve", *args], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert any(line.startswith("usage: python -m kxsim serve") for line in lines)
    assert lines[-1].startswith(f"python -m kxsim serve: {error}")
    assert "Traceback" not in done.stderr


def test_each_connection_gets_its_own_filter(bit_server):
    a, b = RawClient(bit_server), RawClient(bit_server)
    try:
        a.send(rec("reset", target_mask=1), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2),
               rec("fetch"))
        b.send(rec("reset", target_mask=1), rec("read", target_mask=1, result_flag=3), rec("fetch"))
        (ra,) = a.answers(1)
        (rb,) = b.answers(1)
        assert (int(ra["target_mask"]), int(ra["result_flag"])) == (2, 1)
        assert (int(rb["target_mask"]), int(rb["result_flag"])) == (3, 0)
        # Records split at any byte still run whole; the answer is one write.
        data = batch(rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2), rec("fetch")).tobytes()
        for cut in (5, 88, 100, 200):
            a.sock.sendall(data[:cut])
            time.sleep(0.02)
            a.sock.sendall(data[cut:])
            (r,) = a.answers(1)
            assert int(r["condition_mask"]) == 1
        assert a.nothing_more()
    finally:
        a.close()
        b.close()


def test_server_sends_the_answers_owed_logs_the_error_and_closes(bit_server):
    c = RawClient(bit_server)
    try:
        c.send(*ERROR_STREAM)
        (answer,) = c.answers(1)
        assert (int(answer["target_mask"]), int(answer["result_flag"])) == (7, 1)
        assert c.closed_by_server()
    finally:
        c.close()
    assert ERROR_TEXT in bit_server.stderr_text()
    # The server itself carries on.
    c = RawClient(bit_server)
    try:
        c.send(rec("reset", target_mask=1), rec("read", target_mask=1, result_flag=2), rec("fetch"))
        assert len(c.answers(1)) == 1
    finally:
        c.close()


def test_executor_keeps_serving_while_its_filter_writes_to_standard_output():
    # Every refused allocation prints a few lines from the engine (and, being an error, ends its
    # session); together they are far more than a pipe holds, so nobody reading them would stall
    # the executor.
    require("StreamQPU")
    # The executor's own qubit and memory limits would refuse these resets before the engine sees them.
    with ExecutorProcess("StreamQPU", extra_args=["--max-qubits", "63", "--max-memory", "0"]) as server:
        for _ in range(300):
            c = RawClient(server)
            try:
                c.send(rec("reset", target_mask=45), rec("fetch"))
                assert c.closed_by_server()
            finally:
                c.close()
        c = RawClient(server)
        try:
            c.send(rec("reset", target_mask=1), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2),
                   rec("fetch"))
            (answer,) = c.answers(1)
            assert int(answer["result_flag"]) & 1 == 1
        finally:
            c.close()


def random_record(rng):
    """A record of any shape: mostly plausible operations with wild fields, some pure noise."""
    if rng.random() < 0.15:
        return np.frombuffer(rng.randbytes(RECORD), dtype=RECORD_DTYPE)[0]
    name = rng.choice(["x", "had", "read", "read", "write", "flag_nand", "ppm", "swap", "lelbow", "alloc", "free",
                       "extend", "jump_fwd", "jump_label", "jump_back", "scope_begin", "scope_end", "callback",
                       "fetch_result", "reset", "fetch"])
    wide = lambda: rng.choice([0, 1, 2, 3, 255, rng.getrandbits(64)])
    ref = lambda: rng.choice([0, 1, -1, 2, -5, MODULUS + 3, rng.randint(I64_MIN, I64_MAX), rng.randint(-200, 200)])
    r = rec(name, target_mask=wide(), condition_mask=wide(), classical_condition=rng.choice([0, 0, 0, ref()]),
            result_flag=ref(), target_offset=rng.choice([0, 64, rng.getrandbits(64)]))
    if name == "reset":   # runnable or plainly refused, never gigabytes
        r["target_mask"] = rng.choice([rng.randint(0, 200), 1 << 50])
    return r


def answers_owed(type_name, records):
    """How many fetch requests come before the first record a local filter of that type refuses."""
    handle = kx.new_native_filter(type_name)
    try:
        owed = 0
        for r in records:
            if int(r["opcode"]) == OP_qc_fetch:
                owed += 1
            try:
                kx.put_instructions(handle, batch(r), 1)
            except RuntimeError:
                break
        return owed
    finally:
        kx.delete_native_filter(handle)


def test_server_survives_random_streams(bit_server):
    rng = random.Random(20261218)
    for _ in range(25):
        c = RawClient(bit_server)
        try:
            sent = []
            for _ in range(rng.randint(1, 6)):
                records = [random_record(rng) for _ in range(rng.randint(0, 40))]
                sent += records
                if records:
                    c.send(*records)
            ending = rng.random()
            if ending < 0.5:
                # Every request before the first refused record is answered, then the server
                # closes; without a refused record every request is answered.
                c.send(rec("fetch"))
                sent.append(rec("fetch"))
                owed = answers_owed("StreamBitQPU", sent)
                answers = c.answers(owed)
                assert all(int(a["opcode"]) == OP_qc_fetch_result for a in answers)
                assert all(int(a["condition_mask"]) <= 64 for a in answers)
                if owed < sum(int(r["opcode"]) == OP_qc_fetch for r in sent):
                    assert c.closed_by_server()
            elif ending < 0.8:
                c.sock.sendall(rng.randbytes(rng.randint(1, RECORD - 1)))   # close inside a record
        finally:
            c.close()
    assert bit_server.process.poll() is None
    # Still serves a normal client.
    c = RawClient(bit_server)
    try:
        c.send(rec("reset", target_mask=2), rec("x", target_mask=2), rec("read", target_mask=3, result_flag=4),
               rec("fetch"))
        (answer,) = c.answers(1)
        assert (int(answer["target_mask"]), int(answer["classical_condition"]), int(answer["result_flag"])) == \
            (4, 0b11, 0b10)
    finally:
        c.close()


# ---------------------------------------------------------------------------------------------
# End to end: the client against the server, and the same program run locally


def measured_program(rounds):
    """Rounds of Hadamards, controlled gates and reads, with a jump conditioned on a read, in
    several batches; every round reads into its own flags. Returns (batches, flags read)."""
    batches = [[rec("reset", target_mask=4)]]
    flag = 2
    for r in range(rounds):
        label = 100 + r
        body = [
            rec("had", target_mask=mask(0, 2)),
            rec("x", target_mask=mask(1), condition_mask=mask(0)),
            rec("read", target_mask=mask(0, 1), result_flag=flag),
            rec("jump_fwd", target_mask=label, classical_condition=flag),
            rec("x", target_mask=mask(3)),                                   # only when q0 read 0
            rec("jump_label", target_mask=label),
            rec("x", target_mask=mask(2), condition_mask=mask(3), negated_condition_mask=0),
            rec("read", target_mask=mask(2, 3), result_flag=flag + 2),
            rec("write", target_mask=0b1111, condition_mask=0),              # back to 0 for the next round
        ]
        flag += 4
        if r % 3 == 2:
            body.append(rec("fetch"))                                        # a fetch inside the program
        batches.append(body)
    batches.append([rec("fetch")])
    return batches, list(range(2, flag))


def read_all(handle, flags):
    return [kx.fetch_read_result(handle, f, 1) for f in flags]


# The stabilizer back end draws from a generator of its own that random_seed does not reach, so it
# cannot take part in a comparison of seeded runs.
@pytest.mark.parametrize("type_name", ["StreamQPU", "StreamBitQPU"])
def test_remote_run_matches_local_run_bit_for_bit(make_filter, type_name, capfd):
    require(type_name)
    seed = 4242
    batches, flags = measured_program(rounds=12)
    with ExecutorProcess(type_name, seed=seed) as server:
        remote = make_filter("StreamConnect")
        assert kx.connect(remote, server.host, server.port, 30.0) == ""
        run_batches(remote, *batches)
        remote_bits = read_all(remote, flags)
        kx.disconnect(remote)
        errors = server.stderr_text()
    assert "Timeout" not in capfd.readouterr().out
    local = make_filter(type_name)
    kx.random_seed(local, seed)
    failure = None
    for records in batches:
        try:
            run_batches(local, records)
        except RuntimeError as error:   # the server reports the same failure on its side
            failure = str(error)
    if failure is not None:
        assert failure.rstrip("\n") in errors
    assert remote_bits == read_all(local, flags)
    if type_name == "StreamQPU":
        # The program is random there: the comparison means something only if both outcomes occur.
        assert 0 < sum(remote_bits) < len(remote_bits)
