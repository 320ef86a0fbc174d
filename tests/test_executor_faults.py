"""The executor under faults, hostile peers and its own limits.

Every session runs in a process of its own; a peer that misbehaves, a client that dies, a session
process that is killed or goes past a limit ends that session only. After each case the executor
still serves a new client exactly.
"""
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _lib_kx_sim as kx
from conftest import known_types
from kxsim import refusal
from kxsim.executor import ExecutorProcess
from kxsim.records import OP_qc_fetch, OP_qc_had, RECORD_DTYPE, batch, rec
from kxsim.server import default_max_qubits

RECORD = RECORD_DTYPE.itemsize
LOST_TEXT = " ...connection lost."

pytestmark = pytest.mark.skipif("StreamConnect" not in known_types() or "StreamQPU" not in known_types(),
                                reason="needs the StreamConnect and StreamQPU back ends")


def wait_for(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.02)


def session_pids(server):
    return [int(pid) for pid in re.findall(r": session in process (\d+)$", server.stderr_text(), re.M)]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def connect(server, timeout=30.0):
    handle = kx.new_native_filter("StreamConnect")
    assert kx.connect(handle, server.host, server.port, timeout) == ""
    return handle


def run(handle, *records):
    ops = batch(*records)
    kx.put_instructions(handle, ops, len(ops))


def serves_a_new_client(server):
    """A fresh client runs a small program: X on qubits 0 and 2 of 3, read, fetch."""
    handle = connect(server)
    try:
        run(handle, rec("reset", target_mask=3), rec("x", target_mask=0b101),
            rec("read", target_mask=0b111, result_flag=20), rec("fetch"))
        assert kx.fetch_read_result(handle, 20, 3) == 0b101
    finally:
        kx.delete_native_filter(handle)
    assert server.process.poll() is None


@pytest.fixture
def start_executor():
    """start_executor(*options) -> a StreamQPU executor with those options, stopped after the test."""
    started = []

    def start(*options):
        server = ExecutorProcess("StreamQPU", extra_args=list(options)).__enter__()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def raw(server, **options):
    sock = socket.create_connection((server.host, server.port), timeout=30)
    for name, value in options.items():
        sock.setsockopt(socket.SOL_SOCKET, getattr(socket, name), value)
    return sock


def closed_by_server(sock, timeout=30.0):
    """True once the server has closed (EOF or reset), reading and dropping whatever comes."""
    sock.settimeout(timeout)
    try:
        while sock.recv(1 << 16):
            pass
    except ConnectionResetError:
        pass
    return True


# ---------------------------------------------------------------------------------------------
# Faults: after each, the executor serves a new client exactly


KILLED_CLIENT = """
import sys
import numpy as np
import _lib_kx_sim as kx
from kxsim.records import OP_qc_fetch, OP_qc_reset, OP_qc_x, RECORD_DTYPE
h = kx.new_native_filter("StreamConnect")
assert kx.connect(h, "127.0.0.1", int(sys.argv[1]), 600.0) == ""
# A register of 16 qubits and a million X records with fetches: the executor takes far longer
# than the client lives.
ops = np.zeros(10 ** 6, dtype=RECORD_DTYPE)
ops["opcode"] = OP_qc_x
ops["target_mask"] = 1
ops[0]["opcode"], ops[0]["target_mask"] = OP_qc_reset, 16
ops["opcode"][999::1000] = OP_qc_fetch
print("sending", flush=True)
kx.put_instructions(h, ops, len(ops))
print("done", flush=True)
"""


def client_killed_mid_batch(server):
    client = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, str(server.port)], stdout=subprocess.PIPE,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        assert client.stdout.readline() == b"Connected ok.\n"
        assert client.stdout.readline() == b"sending\n"
        wait_for(lambda: session_pids(server), "the session to start")
        time.sleep(0.3)
    finally:
        client.kill()
        out, _ = client.communicate()
    assert out == b""                                   # killed inside put_instructions
    (pid,) = session_pids(server)
    serves_a_new_client(server)
    wait_for(lambda: not alive(pid), "the orphaned session to end")


def session_process_killed(server):
    other = connect(server)                             # a session that must not notice
    victim = connect(server)
    try:
        run(other, rec("reset", target_mask=2), rec("x", target_mask=0b10))
        wait_for(lambda: len(session_pids(server)) == 2, "both sessions to start")
        victim_pid = session_pids(server)[1]
        os.kill(victim_pid, signal.SIGKILL)
        wait_for(lambda: not alive(victim_pid), "the session process to die")
        with pytest.raises(RuntimeError, match=re.escape(LOST_TEXT)):
            run(victim, rec("reset", target_mask=1), rec("read", target_mask=1, result_flag=2), rec("fetch"))
        run(other, rec("read", target_mask=0b11, result_flag=2), rec("fetch"))
        assert kx.fetch_read_result(other, 2, 2) == 0b10
    finally:
        kx.delete_native_filter(victim)
        kx.delete_native_filter(other)
    wait_for(lambda: f"session process {victim_pid} ended by signal {int(signal.SIGKILL)}" in server.stderr_text(),
             "the listener to log the killed session")
    serves_a_new_client(server)


def one_byte_per_second(server):
    # Bytes keep coming, but no whole record within the idle time: the peer is cut off.
    sock = raw(server)
    try:
        record = batch(rec("reset", target_mask=1)).tobytes()
        sock.settimeout(1.0)
        for byte in record:
            sock.sendall(bytes([byte]))
            try:
                if sock.recv(1 << 16) == b"":
                    break
            except socket.timeout:
                continue
            except ConnectionResetError:
                break
        else:
            pytest.fail("the executor kept a peer that sent one byte per second")
    finally:
        sock.close()
    assert "(--idle-timeout)" in server.stderr_text()
    serves_a_new_client(server)


def half_open_connection(server):
    # A peer that went away without closing: nothing arrives, nothing is read. With one session
    # allowed, the next client is served only once the executor has given up on it.
    sock = raw(server, SO_RCVBUF=4096)
    try:
        sock.sendall(batch(rec("reset", target_mask=1)).tobytes())
        serves_a_new_client(server)
        assert "(--idle-timeout)" in server.stderr_text()
    finally:
        sock.close()


def idle_connection(server):
    # A connection that sends nothing holds the only session for its grace period only.
    sock = raw(server)
    try:
        serves_a_new_client(server)
        assert closed_by_server(sock)
    finally:
        sock.close()
    assert "closed: no record within 0.5 s of connecting (--grace)" in server.stderr_text()


def random_bytes(server):
    rng = random.Random(1812)
    for size in (1, RECORD - 1, RECORD * 50 + 3, 1 << 16):
        sock = raw(server)
        try:
            sock.sendall(rng.randbytes(size))
        finally:
            sock.close()
    serves_a_new_client(server)


FAULTS = [
    pytest.param(client_killed_mid_batch, (), id="client killed mid-batch"),
    pytest.param(session_process_killed, (), id="session process killed"),
    pytest.param(one_byte_per_second, ("--idle-timeout", "1.5"), id="one byte per second"),
    pytest.param(half_open_connection, ("--idle-timeout", "1", "--max-sessions", "1"), id="half-open connection"),
    pytest.param(idle_connection, ("--grace", "0.5", "--max-sessions", "1"), id="idle connection"),
    pytest.param(random_bytes, (), id="random bytes"),
]


@pytest.mark.parametrize("fault, options", FAULTS)
def test_the_executor_survives(fault, options, start_executor):
    fault(start_executor(*options))


# ---------------------------------------------------------------------------------------------
# Limits and isolation


def test_a_reset_past_the_qubit_limit_is_refused_after_the_answers_owed(start_executor):
    executor = start_executor("--max-qubits", "6")
    handle = connect(executor)
    try:
        run(handle, rec("reset", target_mask=6), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2),
            rec("fetch"))
        assert kx.fetch_read_result(handle, 2, 1) == 1
        with pytest.raises(RuntimeError, match=re.escape(LOST_TEXT)):
            run(handle, rec("read", target_mask=1, result_flag=3), rec("fetch"), rec("reset", target_mask=7),
                rec("fetch"))
        assert kx.fetch_read_result(handle, 3, 1) == 1     # the answer owed before the refusal
    finally:
        kx.delete_native_filter(handle)
    assert "refused: qc.reset() to 7 qubits, more than this executor's limit of 6 (--max-qubits)" in \
        executor.stderr_text()
    serves_a_new_client(executor)


@pytest.mark.parametrize("type_name, memory, expected", [
    ("StreamQPU", 16 << 30, 28),             # 4 GiB: 2^28 amplitudes of 16 bytes
    ("StreamQPU", (16 << 30) - 1, 27),
    ("StreamSparseQPU", 64 << 30, 30),
    ("StreamCliffordQPU", 8 << 30, 65536),   # n^2 / 2 bytes of tableau in 2 GiB
    ("StreamBitQPU", 4, 4),
])
def test_the_default_qubit_limit_fits_a_quarter_of_memory(type_name, memory, expected):
    assert default_max_qubits(type_name, memory) == expected


def test_a_peer_that_does_not_read_its_answers_is_cut_off(start_executor):
    executor = start_executor("--max-unread", "100000")
    # 60000 fetches make 5 MB of answers, more than the socket buffers hold and the cap allows.
    sock = raw(executor, SO_RCVBUF=4096)
    try:
        ops = np.zeros(60000, dtype=RECORD_DTYPE)
        ops["opcode"] = OP_qc_fetch
        try:
            sock.sendall(batch(rec("reset", target_mask=1)).tobytes() + ops.tobytes())
        except (BrokenPipeError, ConnectionResetError):
            pass
        wait_for(lambda: "answers unread, more than the limit of 100000" in executor.stderr_text(),
                 "the executor to cut the peer off")
        assert closed_by_server(sock)
    finally:
        sock.close()
    serves_a_new_client(executor)


def test_only_allowed_addresses_are_served(start_executor):
    executor = start_executor("--allow", "10.0.0.0/8")
    sock = raw(executor)
    try:
        sock.sendall(batch(rec("fetch")).tobytes())
        assert closed_by_server(sock)
    finally:
        sock.close()
    log = executor.stderr_text()
    assert re.search(r"^kxsim serve: 127\.0\.0\.1:\d+: refused: the address is not allowed \(--allow\)$", log, re.M)
    assert "warning: clients in 10.0.0.0/8 may connect; the protocol has no authentication" in log
    assert session_pids(executor) == []


def test_an_allowed_network_is_served(start_executor):
    executor = start_executor("--allow", "127.0.0.0/8", "--allow", "10.1.2.3")
    serves_a_new_client(executor)
    assert "warning: clients in 10.1.2.3/32 may connect" in executor.stderr_text()


def test_a_long_session_does_not_hold_up_another(start_executor):
    executor = start_executor()
    # Half a million Hadamards on 22 qubits keep one session busy for half an hour; another client is
    # answered within its time-out all the same.
    busy = raw(executor)
    ops = np.zeros(1 << 19, dtype=RECORD_DTYPE)
    ops["opcode"] = OP_qc_had
    ops["target_mask"] = 1 << (np.arange(len(ops), dtype=np.uint64) % np.uint64(22))

    def feed():                              # as fast as the busy session takes them
        try:
            busy.sendall(batch(rec("reset", target_mask=22)).tobytes() + ops.tobytes())
        except OSError:
            pass

    busy.settimeout(None)
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        wait_for(lambda: session_pids(executor), "the busy session to start")
        handle = connect(executor, timeout=20.0)
        try:
            run(handle, rec("reset", target_mask=2), rec("x", target_mask=0b01),
                rec("read", target_mask=0b11, result_flag=2), rec("fetch"))
            assert kx.fetch_read_result(handle, 2, 2) == 0b01
        finally:
            kx.delete_native_filter(handle)
    finally:
        busy.shutdown(socket.SHUT_RDWR)      # wakes the feeder
        feeder.join()
        busy.close()


def test_a_seeded_executor_gives_every_session_the_local_seeded_run():
    program = [rec("reset", target_mask=4), rec("had", target_mask=0b1111),
               rec("read", target_mask=0b1111, result_flag=2), rec("fetch")]
    local = kx.new_native_filter("StreamQPU")
    try:
        kx.random_seed(local, 99)
        run(local, *program)
        expected = kx.fetch_read_result(local, 2, 4)
    finally:
        kx.delete_native_filter(local)
    with ExecutorProcess("StreamQPU", seed=99) as server:
        for _ in range(3):                           # one after another and each from the seed
            handle = connect(server)
            try:
                run(handle, *program)
                assert kx.fetch_read_result(handle, 2, 4) == expected
            finally:
                kx.delete_native_filter(handle)


# ---------------------------------------------------------------------------------------------
# Availability: clients that have gone, addresses that take every session, memory of all sessions


def hadamards(count, qubits):
    ops = np.zeros(count, dtype=RECORD_DTYPE)
    ops["opcode"] = OP_qc_had
    ops["target_mask"] = 1 << (np.arange(count, dtype=np.uint64) % np.uint64(qubits))
    return ops


@pytest.mark.parametrize("fetch_every", [0, 64])
def test_a_session_whose_client_has_gone_is_cancelled(start_executor, fetch_every):
    executor = start_executor()
    # Half an hour of Hadamards on 22 qubits, with or without fetches among them; the client
    # leaves while the executor is still at the start.
    ops = hadamards(1 << 19, 22)
    if fetch_every:
        ops["opcode"][fetch_every - 1::fetch_every] = OP_qc_fetch
    sock = raw(executor)
    sock.settimeout(None)

    def feed():
        try:
            sock.sendall(batch(rec("reset", target_mask=22)).tobytes() + ops.tobytes())
        except OSError:
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    wait_for(lambda: session_pids(executor), "the session to start")
    (pid,) = session_pids(executor)
    time.sleep(0.3)
    sock.shutdown(socket.SHUT_RDWR)
    feeder.join()
    sock.close()
    wait_for(lambda: not alive(pid), "the session to be cancelled")
    assert re.search(r": cancelled: the client has gone; \d+ records received were not run$", executor.stderr_text(),
                     re.M)
    serves_a_new_client(executor)


def test_a_client_that_stops_sending_still_gets_every_answer_owed(start_executor):
    executor = start_executor()
    sock = raw(executor)
    try:
        sock.sendall(batch(rec("reset", target_mask=2), rec("x", target_mask=0b10), *[rec("had", target_mask=1)] * 200,
                           rec("read", target_mask=0b10, result_flag=2), rec("fetch")).tobytes())
        sock.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    finally:
        sock.close()
    (answer,) = np.frombuffer(data, dtype=RECORD_DTYPE)
    assert (int(answer["target_mask"]), int(answer["result_flag"])) == (2, 1)
    assert "cancelled" not in executor.stderr_text()


def raw_from(server, address):
    sock = socket.socket()
    sock.settimeout(30)
    sock.bind((address, 0))
    sock.connect((server.host, server.port))
    return sock


def answered(sock, records, wait):
    """Sends records ending in a fetch; whether the answer comes within `wait` seconds."""
    sock.sendall(batch(*records).tobytes())
    sock.settimeout(wait)
    try:
        return len(sock.recv(RECORD)) > 0
    except socket.timeout:
        return False
    finally:
        sock.settimeout(30)


def test_one_address_cannot_take_every_session(start_executor):
    executor = start_executor("--max-sessions", "3", "--max-per-peer", "1", "--allow", "127.0.0.0/8")
    program = [rec("reset", target_mask=1), rec("fetch")]
    first = raw_from(executor, "127.0.0.1")
    second = raw_from(executor, "127.0.0.1")
    other = raw_from(executor, "127.0.0.2")
    try:
        assert answered(first, program, 30)
        assert answered(other, program, 30)           # another address is served at once ...
        assert not answered(second, program, 0.5)     # ... the same one waits for its session to end
        first.close()
        second.settimeout(30)
        assert len(second.recv(RECORD)) > 0
    finally:
        for sock in (first, second, other):
            sock.close()


def test_the_registers_of_all_sessions_together_stay_within_the_memory_limit(start_executor):
    # 2^15 amplitudes take 512 KiB: one such register fits in 1,000,000 bytes, two do not.
    executor = start_executor("--max-memory", "1000000")
    holder = connect(executor)
    try:
        run(holder, rec("reset", target_mask=15), rec("fetch"))
        refused = connect(executor)
        try:
            refusal.ask(refused)
            with pytest.raises(RuntimeError) as raised:
                run(refused, rec("reset", target_mask=15), rec("fetch"))
        finally:
            kx.delete_native_filter(refused)
        reason = ("refused: qc.reset() to 15 qubits needs 524288 bytes, more than the 475712 left of this "
                  "executor's limit of 1000000 bytes for all sessions together (--max-memory)")
        assert str(raised.value).endswith("\nThe executor's reason: " + reason)
        assert reason in executor.stderr_text()
        # A smaller register fits beside it.
        small = connect(executor)
        try:
            run(small, rec("reset", target_mask=14), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2),
                rec("fetch"))
            assert kx.fetch_read_result(small, 2, 1) == 1
        finally:
            kx.delete_native_filter(small)
    finally:
        kx.delete_native_filter(holder)
    # Once the first session has ended, its memory is free again.
    wait_for(lambda: not any(alive(pid) for pid in session_pids(executor)[:1]), "the first session to end")
    again = connect(executor)
    try:
        run(again, rec("reset", target_mask=15), rec("fetch"))
    finally:
        kx.delete_native_filter(again)
