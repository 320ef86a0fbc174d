"""Runs one long call in the main thread and sends this process SIGINT from a timer thread once
the call has begun; prints one JSON line of what the caller saw. Used by test_interrupt.py.

Usage: python interrupt_run.py FILTER_TYPE    (a local back end)
       python interrupt_run.py trajectories    (noisy shots on worker threads)
       python interrupt_run.py StreamConnect PORT    (a listener that never answers)
"""
import json
import os
import signal
import sys
import threading

import numpy as np

import _lib_kx_sim as kx
from kxsim.records import batch, rec

EARLY_FLAG, LATE_FLAG = 5, 6


def long_tail(kind):
    """Records that take minutes here, and leave the register's size as it is."""
    if kind == "StreamQPU":
        # Each read goes through the whole state (and carries out the gate before it).
        return np.tile(batch(rec("had", target_mask=1 << 19), rec("read", target_mask=1 << 19, result_flag=7)),
                       100_000)
    # A reset of a large tableau writes all its rows.
    return np.tile(batch(rec("reset", target_mask=6000)), 100_000)


def interrupt_soon():
    main = threading.main_thread().ident
    timer = threading.Timer(0.5, signal.pthread_kill, (main, signal.SIGINT))
    timer.daemon = True
    timer.start()


def flags_of(handle, first, count):
    return kx.fetch_read_result(handle, first, count)


def trajectories():
    """Millions of noisy shots on two threads, cut short; then a short run from the same start."""
    from kxsim import _engine
    handle = kx.new_native_filter("StreamQPU")
    kx.setup_sim_params(handle, 0, 0, 1, 0, 0, 1, 0)
    start = batch(rec("reset", target_mask=12), rec("x", target_mask=1))
    kx.put_instructions(handle, start, len(start))
    damping = _engine.register_kraus_channel(1, np.array([[[1, 0], [0, 0.9]], [[0, np.sqrt(0.19)], [0, 0]]]))
    shot = batch(np.tile(batch(rec("had", target_mask=2), rec("noise", target_mask=2, condition_mask=damping)), 50),
                 rec("read", target_mask=1, result_flag=2))
    shots = 5_000_000
    out = np.zeros((shots, 1), dtype=np.uint8)
    interrupt_soon()
    outcome = {}
    try:
        _engine.run_trajectories(handle, shot, 0, shots, 1, out, 2, 2)
        outcome["raised"] = None
    except BaseException as error:
        outcome["raised"] = type(error).__name__
    outcome["done_some"] = bool(out[:, 0].any())
    outcome["done_all"] = bool(out[:, 0].all())
    after = np.zeros((32, 1), dtype=np.uint8)
    _engine.run_trajectories(handle, shot, 0, 32, 1, after, 2, 2)
    outcome["after"] = int(after.sum())
    kx.delete_native_filter(handle)
    return outcome


def main():
    kind = sys.argv[1]
    if kind == "trajectories":
        print(json.dumps(trajectories()))
        sys.stdout.flush()
        os._exit(0)
    handle = kx.new_native_filter(kind)
    outcome = {}
    if kind == "StreamConnect":
        kx.connect(handle, "127.0.0.1", int(sys.argv[2]), 600.0)
        ops = batch(rec("fetch"))
    else:
        kx.setup_sim_params(handle, 0, 0, 1, 0, 0, 0, 0)   # one core's work
        size = 20 if kind == "StreamQPU" else 6000
        ops = batch(rec("reset", target_mask=size), rec("x", target_mask=1),
                    rec("read", target_mask=1, result_flag=EARLY_FLAG), long_tail(kind),
                    rec("read", target_mask=1, result_flag=LATE_FLAG))
    interrupt_soon()
    try:
        kx.put_instructions(handle, ops, len(ops))
        outcome["raised"] = None
    except BaseException as error:
        outcome["raised"] = type(error).__name__
    if kind == "StreamConnect":
        try:
            kx.put_instructions(handle, ops, len(ops))
            outcome["next"] = None
        except RuntimeError as error:
            outcome["next"] = str(error)
    else:
        outcome["early"] = flags_of(handle, EARLY_FLAG, 1)
        outcome["late"] = flags_of(handle, LATE_FLAG, 1)
        after = batch(rec("reset", target_mask=2), rec("x", target_mask=0b10),
                      rec("read", target_mask=0b11, result_flag=8))
        kx.put_instructions(handle, after, len(after))
        outcome["after"] = flags_of(handle, 8, 2)
    kx.delete_native_filter(handle)
    print(json.dumps(outcome))
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
