"""Host calls from several Python threads: the engine's work runs without the interpreter lock,
a filter runs one call at a time, and a delete waits for the call under way."""
import socket
import threading
import time

import numpy as np
import pytest

import _lib_kx_sim as kx
from helpers import flags, run
from kxsim import _engine
from kxsim.records import batch, rec
from kxsim.server import serve_connection


def long_batch(handle, seconds):
    """A batch of Hadamards on a 16-qubit register that takes about `seconds` to run here. They
    come in pairs on one qubit, so the register ends in |0...0> as it began."""
    kx.setup_sim_params(handle, 0, 0, 1, 0, 0, 0, 0)    # no worker threads: one core's work
    gates = [rec("had", target_mask=1 << (i // 2 % 16)) for i in range(200)]
    start = time.monotonic()
    run(handle, rec("reset", target_mask=16), *gates)
    per_gate = max((time.monotonic() - start) / len(gates), 1e-7)
    n = 2 * int(min(seconds / per_gate, 400_000) // 2)
    return batch(rec("reset", target_mask=16), *[gates[i % len(gates)] for i in range(n)])


def in_thread(target, *args):
    """Runs target(*args) in a thread; the thread's `outcome` is its result or its exception."""
    def body():
        try:
            thread.outcome = target(*args)
        except BaseException as error:     # the test thread looks at it
            thread.outcome = error
    thread = threading.Thread(target=body, daemon=True)
    thread.outcome = None
    thread.start()
    return thread


def test_other_threads_run_while_put_instructions_computes(make_filter):
    h = make_filter("StreamQPU")
    ops = long_batch(h, 0.5)
    window = []

    def work():
        window.append(time.monotonic())
        kx.put_instructions(h, ops, len(ops))
        window.append(time.monotonic())

    ticks = []
    worker = in_thread(work)
    while worker.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.001)
    worker.join()
    assert worker.outcome is None
    start, end = window
    quarter = (end - start) / 4
    # With the lock held for the call, this thread could only run at its two ends.
    assert any(start + quarter < t < end - quarter for t in ticks)


@pytest.fixture
def executor_thread():
    """An executor of "StreamBitQPU" for one connection, as a thread of this process: it can only
    answer while the client's call lets other threads run."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, peer = listener.accept()
        serve_connection(conn, peer=peer, type_name="StreamBitQPU")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    listener.close()
    thread.join(20)


def test_a_remote_call_lets_an_executor_in_this_process_answer(make_filter, executor_thread, capfd):
    h = make_filter("StreamConnect")
    assert kx.connect(h, "127.0.0.1", executor_thread, 10.0) == ""
    run(h, rec("reset", target_mask=3), rec("x", target_mask=0b101), rec("read", target_mask=0b111, result_flag=2),
        rec("fetch"))
    assert flags(h, 2, 3) == [1, 0, 1]
    run(h, rec("x", target_mask=0b011), rec("read", target_mask=0b111, result_flag=5), rec("fetch"))
    assert flags(h, 5, 3) == [0, 1, 1]
    kx.disconnect(h)
    capfd.readouterr()


def test_delete_waits_for_the_call_under_way(make_filter):
    h = make_filter("StreamQPU")
    ops = long_batch(h, 0.3)
    started = threading.Event()

    def work():
        started.set()
        kx.put_instructions(h, ops, len(ops))

    worker = in_thread(work)
    started.wait()
    time.sleep(0.05)
    kx.delete_native_filter(h)
    worker.join()
    assert worker.outcome is None    # the call ran to its end on a filter that was not freed under it
    with pytest.raises(RuntimeError, match=r"^Error: native filter not found\.$"):
        kx.fetch_read_result(h, 2, 1)


def test_calls_on_one_filter_from_many_threads_run_one_at_a_time(make_filter):
    h = make_filter("StreamQPU")
    run(h, rec("reset", target_mask=6), rec("had", target_mask=1))
    angles = [1.0, 2.0, 3.0, 5.0]
    repeats = 150

    def turn(angle):
        out = np.zeros(64, complex)
        for _ in range(repeats):
            run(h, rec("phase", target_mask=1, angle=angle))
            kx.pull_state(h, out)
            assert abs(np.vdot(out, out) - 1) < 1e-9

    workers = [in_thread(turn, a) for a in angles]
    for w in workers:
        w.join()
    assert [w.outcome for w in workers] == [None] * len(angles)
    amplitude = np.zeros(1, complex)
    kx.peek_value(h, 1, amplitude)
    phase = np.deg2rad(repeats * sum(angles))
    assert amplitude[0] == pytest.approx(np.exp(1j * phase) / np.sqrt(2), abs=1e-9)


def test_filters_made_and_deleted_from_many_threads_get_distinct_handles():
    def churn():
        mine = []
        for _ in range(200):
            handle = kx.new_native_filter("StreamBitQPU")
            run(handle, rec("reset", target_mask=1), rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2))
            assert kx.fetch_read_result(handle, 2, 1) == 1
            mine.append(handle)
            kx.delete_native_filter(handle)
        return mine

    workers = [in_thread(churn) for _ in range(4)]
    for w in workers:
        w.join()
    handles = [h for w in workers for h in w.outcome]
    assert len(set(handles)) == len(handles)


def test_the_second_module_waits_for_the_call_under_way(make_filter):
    h = make_filter("StreamQPU")
    ops = np.concatenate([long_batch(h, 0.3), batch(rec("x", target_mask=1), rec("read", target_mask=1, result_flag=2))])
    started = threading.Event()

    def work():
        started.set()
        kx.put_instructions(h, ops, len(ops))

    worker = in_thread(work)
    started.wait()
    time.sleep(0.05)
    words = _engine.read_flags(h)            # the flags once the batch is done, never half-way
    worker.join()
    assert worker.outcome is None
    assert words.tolist() == [1 << 2]
