"""Remote execution over loopback: record throughput and the round trip of a fetch.

Run with `python -m kxsim bench remote` (or `python bench/bench_remote.py`). The executor runs in
its own process (`python -m kxsim serve`) on 127.0.0.1. There is no peer simulator for this; the
reference figure is the same records run by a local filter in this process, so the ratio shows
what the trip through the socket and the server costs.

`python bench/bench_remote.py --load [--clients 64] [--seconds 60]` is the load case instead: that
many client processes run seeded programs with reads and fetches against one seeded executor for
that long, each session anew, and check every flag against the same program run locally from the
same seed. It reports sessions per second, the round trip of a batch with a fetch (p50, p99), how
evenly the clients were served and the executor's resident memory; it exits with 1 when any
result differs or a client completed no session.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _lib_kx_sim as kx
from kxsim.records import OP_qc_read, OP_qc_x, RECORD_DTYPE, batch, rec
from kxsim.executor import ExecutorProcess

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)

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
        local_filter = kx.new_native_filter(type_name)
        try:
            kx.connect(client, server.host, server.port, 600.0)
            push(client, reset)
            push(client, fetch)
            push(local_filter, reset)

            def remote():
                for _ in range(BATCHES):
                    push(client, ops)
                push(client, fetch)           # returns once the server has run everything

            def local():
                for _ in range(BATCHES):
                    push(local_filter, ops)
            remote_s, local_s = sides.best_of_each([remote, local], 3)   # in turn, round after round
        finally:
            kx.delete_native_filter(client)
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


# ---------------------------------------------------------------------------------------------
# Load: many clients at once against one executor

LOAD_SEED = 777


def seeded_program(seed):
    """Batches of Hadamards, CNOTs, rotations and reads on 4..10 qubits, each ending with a fetch,
    with jumps that hang on earlier reads. Returns (batches, flags read)."""
    rng = random.Random(seed)
    n = rng.randint(4, 10)
    flag = 2
    batches = []
    for b in range(rng.randint(2, 5)):
        body = [] if b else [rec("reset", target_mask=n)]
        for _ in range(rng.randint(5, 40)):
            kind = rng.random()
            q = rng.randrange(n)
            if kind < 0.35:
                body.append(rec("had", target_mask=1 << q))
            elif kind < 0.6:
                c = rng.randrange(n)
                if c != q:
                    body.append(rec("x", target_mask=1 << q, condition_mask=1 << c))
            elif kind < 0.7:
                body.append(rec("rz", target_mask=1 << q, angle=rng.choice([45.0, 90.0, 30.0])))
            elif kind < 0.9:
                body.append(rec("read", target_mask=1 << q, result_flag=flag))
                flag += 1
            elif flag > 2:
                label = 1000 + len(body) + 100 * b
                body += [rec("jump_fwd", target_mask=label, classical_condition=rng.randrange(2, flag)),
                         rec("x", target_mask=1 << q), rec("jump_label", target_mask=label)]
        body.append(rec("read", target_mask=(1 << n) - 1, result_flag=flag))
        flag += n
        body.append(rec("fetch"))
        batches.append(body)
    return batches, list(range(2, flag))


def run_program(handle, batches):
    """Runs the batches; returns the seconds each batch took (every batch ends with a fetch)."""
    times = []
    for records in batches:
        ops = batch(*records)
        start = time.perf_counter()
        kx.put_instructions(handle, ops, len(ops))
        times.append(time.perf_counter() - start)
    return times


def load_client(index, port, start_at, stop_at, report_path):
    """One client process: sessions until stop_at; writes a JSON summary to report_path."""
    sessions, mismatches, failures, times, longest_wait = 0, 0, 0, [], 0.0
    time.sleep(max(0.0, start_at - time.time()))
    last_done = time.perf_counter()
    while time.time() < stop_at:
        batches, flags = seeded_program(index * 1_000_003 + sessions)
        local = kx.new_native_filter("StreamQPU")
        try:
            kx.random_seed(local, LOAD_SEED)
            run_program(local, batches)
            expected = [kx.fetch_read_result(local, f, 1) for f in flags]
        finally:
            kx.delete_native_filter(local)
        remote = kx.new_native_filter("StreamConnect")
        try:
            if kx.connect(remote, "127.0.0.1", port, 300.0) != "":
                raise RuntimeError("connect failed")
            times += run_program(remote, batches)
            mismatches += [kx.fetch_read_result(remote, f, 1) for f in flags] != expected
        except RuntimeError:                       # a refused connection or a lost session
            failures += 1
        finally:
            kx.delete_native_filter(remote)
        sessions += 1
        now = time.perf_counter()
        longest_wait, last_done = max(longest_wait, now - last_done), now
    with open(report_path, "w") as report:
        json.dump({"sessions": sessions, "mismatches": mismatches, "failures": failures, "times": times,
                   "longest_gap": longest_wait}, report)


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for text in status:
                if text.startswith("VmRSS:"):
                    return int(text.split()[1]) * 1024
    except OSError:                                # ended meanwhile
        pass
    return 0


def session_rss_bytes(pid):
    """Resident memory of the executor's session processes."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            return sum(rss_bytes(int(child)) for child in children.read().split())
    except OSError:
        return 0


def load(clients, seconds):
    mib = 1 << 20
    with ExecutorProcess("StreamQPU", seed=LOAD_SEED, extra_args=["--max-sessions", str(clients)]) as server:
        pid = server.process.pid
        rss_start = rss_bytes(pid)
        start_at = time.time() + 5.0               # every client has started its interpreter by then
        stop_at = start_at + seconds
        reports = tempfile.TemporaryDirectory()
        paths = [os.path.join(reports.name, f"{i}.json") for i in range(clients)]
        # The engine prints "Connected ok." per session: the clients' output is not wanted.
        procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client", str(i), str(server.port),
                                   repr(start_at), repr(stop_at), paths[i]], stdout=subprocess.DEVNULL)
                 for i in range(clients)]
        sessions_peak = 0
        while any(p.poll() is None for p in procs):
            sessions_peak = max(sessions_peak, session_rss_bytes(pid))
            time.sleep(0.5)
        results = []
        for path in paths:
            try:
                with open(path) as report:
                    results.append(json.load(report))
            except (OSError, ValueError):
                results.append({})
        reports.cleanup()
        time.sleep(1.0)                            # the last sessions end and are collected
        rss_end = rss_bytes(pid)
        server_ended = server.process.poll()
        log = server.stderr_text()
    log_lines = log.count("\n")
    unusual = [text for text in log.splitlines() if ": session in process " not in text]
    if unusual or server_ended is not None:
        print(f"load: executor exit status {server_ended}; its log apart from session starts:\n  "
              + "\n  ".join(unusual[-20:]), flush=True)
    done = [r for r in results if r]
    times = sorted(t for r in done for t in r["times"])
    sessions = [r["sessions"] for r in done]
    mismatches = sum(r["mismatches"] for r in done)
    failures = sum(r["failures"] for r in done)
    total = sum(sessions) - failures                # sessions that ran to the end
    print(f"load: {clients} clients x {seconds:g} s against one StreamQPU executor (--max-sessions {clients})")
    line("sessions completed per second", total / seconds, "sess/s")
    line("round trip of a batch with a fetch, p50", times[len(times) // 2] * 1e3 if times else 0.0, "ms")
    line("round trip of a batch with a fetch, p99", times[int(0.99 * len(times))] * 1e3 if times else 0.0, "ms")
    line("sessions per client: min", min(sessions, default=0), "sessions")
    line("sessions per client: max", max(sessions, default=0), "sessions")
    line("longest time a client waited for one session", max((r["longest_gap"] for r in done), default=0.0),
         "s")
    line("executor listener resident memory at start", rss_start / mib, "MiB")
    line("executor listener resident memory at end", rss_end / mib, "MiB")
    line("session processes' resident memory, peak of the sum", sessions_peak / mib, "MiB")
    print(f"load: {total} sessions, {len(times)} batches, {mismatches} sessions whose flags differ from the local "
          f"seeded run, {failures} that failed, {clients - len(done)} clients without a report, {log_lines} "
          "executor log lines", flush=True)
    ok = mismatches == 0 and failures == 0 and len(done) == clients and min(sessions, default=0) > 0
    return 0 if ok else 1


def main(argv=()):
    parser = argparse.ArgumentParser(prog="bench_remote.py")
    parser.add_argument("--load", action="store_true", help="the load case instead of the single-client cases")
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--client", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.client:
        index, port, start_at, stop_at, report_path = args.client
        load_client(int(index), int(port), float(start_at), float(stop_at), report_path)
        return 0
    if args.load:
        return load(args.clients, args.seconds)
    throughput("StreamBitQPU", 64)
    throughput("StreamBitQPU", 64, read_records)
    throughput("StreamQPU", 10)
    for n in (1, 1000):
        round_trip("StreamBitQPU", 8, n + 1)
    round_trip("StreamQPU", 10, 2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
