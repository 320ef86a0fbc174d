"""Remote execution over loopback: record throughput and the round trip of a fetch.

Run with `python -m kxsim bench remote` (or `python bench/bench_remote.py`). The executor runs in
its own process (`python -m kxsim serve`) on 127.0.0.1. There is no peer simulator for this; the
reference figure is the same records run by a local filter in this process, so the ratio shows
what the trip through the socket and the server costs.
"""
import statistics
import time

import numpy as np

import _lib_kx_sim as kx
from kxsim.records import OP_qc_read, OP_qc_x, RECORD_DTYPE, batch, rec
from kxsim.executor import ExecutorProcess

BATCH = 10 ** 6
BATCHES = 5
ROUND_TRIPS = 300


def read_records(n, num_qubits):
    """Reads of one qubit each into flags 2 .. 4097 in turn: the server tracks every reference."""
    ops = np.zeros(n, dtype=RECORD_DTYPE)
    ops["opcode"] = OP_qc_read
    ops["target_mask"] = np.uint64(1) << (np.arange(n, dtype=np.uint64) % np.uint64(num_qubits))
    ops["result_flag"] = 2 + np.arange(n, dtype=np.int64) % 4096
    return ops


def x_records(n, num_qubits):
    ops = np.zeros(n, dtype=RECORD_DTYPE)
    ops["opcode"] = OP_qc_x
    ops["target_mask"] = np.uint64(1) << (np.arange(n, dtype=np.uint64) % np.uint64(num_qubits))
    return ops


def push(handle, ops):
    kx.put_instructions(handle, ops, len(ops))


def best_of(repeats, run):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def line(case, ours, unit, local=None, higher_is_better=True):
    text = f"{case:58s} remote {ours:12.4g} {unit:9s}"
    if local is not None:
        ratio = ours / local if higher_is_better else local / ours
        text += f" local {local:12.4g} {unit:9s} remote/local speed {ratio:6.3f}x"
    print(text, flush=True)


def throughput(type_name, num_qubits, make=x_records):
    ops = make(BATCH, num_qubits)
    reset = batch(rec("reset", target_mask=num_qubits))
    fetch = batch(rec("fetch"))
    with ExecutorProcess(type_name) as server:
        client = kx.new_native_filter("StreamConnect")
        try:
            kx.connect(client, server.host, server.port, 600.0)
            push(client, reset)
            push(client, fetch)

            def remote():
                for _ in range(BATCHES):
                    push(client, ops)
                push(client, fetch)           # returns once the server has run everything
            remote_s = best_of(3, remote)
        finally:
            kx.delete_native_filter(client)
    local_filter = kx.new_native_filter(type_name)
    try:
        push(local_filter, reset)

        def local():
            for _ in range(BATCHES):
                push(local_filter, ops)
        local_s = best_of(3, local)
    finally:
        kx.delete_native_filter(local_filter)
    total = BATCH * BATCHES
    kind = "X" if make is x_records else "read"
    line(f"{type_name} {num_qubits}q {kind} records, {BATCHES} x {BATCH} without fetches", total / remote_s,
         "records/s", total / local_s)


def round_trip(type_name, num_qubits, records_before_fetch):
    body = [rec("x", target_mask=1)] * max(records_before_fetch - 1, 0)
    ops = batch(*body, rec("read", target_mask=1, result_flag=2), rec("fetch"))
    with ExecutorProcess(type_name) as server:
        client = kx.new_native_filter("StreamConnect")
        try:
            kx.connect(client, server.host, server.port, 60.0)
            push(client, batch(rec("reset", target_mask=num_qubits)))
            times = []
            for _ in range(ROUND_TRIPS):
                start = time.perf_counter()
                push(client, ops)
                times.append(time.perf_counter() - start)
        finally:
            kx.delete_native_filter(client)
    line(f"{type_name} {num_qubits}q round trip: {len(ops)} records with one fetch (median)",
         statistics.median(times) * 1e6, "us", higher_is_better=False)
    line(f"{type_name} {num_qubits}q round trip: {len(ops)} records with one fetch (95th pct)",
         sorted(times)[int(0.95 * len(times))] * 1e6, "us", higher_is_better=False)


def main():
    throughput("StreamBitQPU", 64)
    throughput("StreamBitQPU", 64, read_records)
    throughput("StreamQPU", 10)
    for n in (1, 1000):
        round_trip("StreamBitQPU", 8, n + 1)
    round_trip("StreamQPU", 10, 2)


if __name__ == "__main__":
    main()
