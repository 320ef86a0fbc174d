"""The state vector split across MPI ranks ("StreamDistributedQPU") on this machine: time per gate
on local qubits (in-block and block-selecting) and on a rank-selecting qubit, bytes each rank sends
per gate, a run of 8 gates on the highest qubit in one batch, peak memory per rank, at 26 and 28
qubits on 1, 2 and 4 ranks.

Run with `python bench/bench_distributed.py [--qubits 26 28] [--ranks 1 2 4]`; it starts mpirun
itself (with --oversubscribe --bind-to none) and prints one line per case. The references, measured in the same
run: for local gates the one-process "StreamQPU" with the whole register on the same machine (held
by rank 0 beside its share, run while the other ranks sleep; the ratio compares R ranks on their
shares with one process on all of it, both using every core), and for a rank-selecting gate the
time MPI itself takes to exchange the same bytes (mpi4py Sendrecv in messages of 128 MiB and of
the engine's 1 MiB pieces; the faster is the reference). Each case and its reference are timed in
turn, best of 5 each (3 for the run of gates). Rank 0 needs memory for its share, the whole
register and one more share.
Ranks are started unbound (--bind-to none) and share this machine's cores and memory bandwidth,
so the figures are those of R processes on one host, not of R nodes.
"""
import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import time

REPEATS = 3
REPEATS_INTERLEAVED = 5
RUN_GATES = 8


def launcher(ranks):
    # Unbound: every rank may use every core (Open MPI would otherwise bind each of two ranks to
    # one core, and the engine's threads would share it).
    args = [shutil.which("mpirun") or "mpirun", "-n", str(ranks), "--oversubscribe", "--bind-to", "none"]
    if os.geteuid() == 0:
        args.append("--allow-run-as-root")
    return args


# ---------------------------------------------------------------------------------------------
# One rank of a case


def worker(n):
    import numpy as np
    from mpi4py import MPI

    import _lib_kx_sim as kx
    from kxsim.records import batch, rec

    comm = MPI.COMM_WORLD
    ranks, rank = comm.size, comm.rank
    r = ranks.bit_length() - 1
    local = n - r

    def push(handle, *records):
        ops = batch(*records)
        kx.put_instructions(handle, ops, len(ops))

    def timed_records(handle, records, alone=False, repeats=REPEATS):
        """Best time per record of one batch of `records`."""
        best = float("inf")
        for _ in range(repeats):
            if not alone:
                comm.Barrier()
            start = time.perf_counter()
            push(handle, *records)
            if not alone:
                comm.Barrier()
            best = min(best, time.perf_counter() - start)
        return best / len(records)

    def timed(handle, *qubits, alone=False, repeats=REPEATS):
        """Best time per gate of one batch with a Hadamard on each of `qubits`."""
        return timed_records(handle, [rec("had", target_mask=1 << q) for q in qubits], alone, repeats)

    top = 1 << (n - 1)
    # A run of RUN_GATES gates on the highest qubit in one batch (on several ranks it selects the
    # rank: the run trades it for a local qubit and back).
    run_records = [rec(name, target_mask=top, angle=angle) for name, angle in
                   (("had", 0.0), ("ry", 30.0), ("rx", 45.0), ("had", 0.0), ("ry", -60.0), ("rootx", 0.0),
                    ("rz", 20.0), ("had", 0.0))][:RUN_GATES]

    # Case markers come from rank 0 alone, the rank whose exchange reports they delimit: another
    # rank's marker can reach the merged output before rank 0 has reported its last exchange.
    def mark(case):
        if rank == 0:
            print("> case " + case, flush=True)

    def quiet_barrier():
        # The ranks that wait while rank 0 times the one-process reference sleep instead of
        # spinning in MPI, which would take cores from the reference.
        request = comm.Ibarrier()
        while not request.Test():
            time.sleep(0.002)

    def exchange_alone(share, message, partner):
        """MPI alone: one pass of `share` to and from `partner` in messages of `message`
        amplitudes, into four rotating receive pieces."""
        receive = np.empty(4 * message, dtype=np.complex128)
        comm.Barrier()
        start = time.perf_counter()
        for p in range(len(share) // message):
            slot = (p % 4) * message
            comm.Sendrecv(share[p * message:(p + 1) * message], dest=partner,
                          recvbuf=receive[slot:slot + message], source=partner)
        comm.Barrier()
        return time.perf_counter() - start

    rss_start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    h = kx.new_native_filter("StreamDistributedQPU")
    kx.setup_sim_params(h, 0, 0, 0, 0, 0, 1, 1)  # verbose: rank 0 prints the geometry and bytes sent
    push(h, rec("reset", target_mask=n), rec("had", target_mask=(1 << n) - 1))
    sys.stdout.flush()
    result = {"ranks": ranks, "qubits": n}
    gate_times = []
    if ranks > 1:
        mark("rank-selecting")
        # A first lone gate on the highest qubit touches the exchange buffer: the peak memory of
        # the register is read after it, before the references exist.
        gate_times.append(timed_records(h, [rec("had", target_mask=top)], repeats=1))
    register_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    # The reference for local gates: one process with the whole register on the same machine,
    # held by rank 0 beside its share. The register and the reference are timed in turn, a case
    # at a time, so that both meet the same state of the machine (its speed changes from minute
    # to minute). The cases are the lowest qubit, eight in-block qubits in one batch and the
    # highest local qubit (the highest qubit in one process).
    q = None
    if rank == 0:
        q = kx.new_native_filter("StreamQPU")
        push(q, rec("reset", target_mask=n), rec("had", target_mask=(1 << n) - 1))
    quiet_barrier()
    cases = (("in_block", [0], [0]), ("in_block_batch", range(8), range(8)), ("local_top", [local - 1], [n - 1]))
    best = {}
    for _ in range(REPEATS_INTERLEAVED):
        for key, ours, theirs in cases:
            t = timed(h, *ours, repeats=1)
            best[key] = min(best.get(key, t), t)
            if rank == 0:
                t = timed(q, *theirs, alone=True, repeats=1)
                best["one_process_" + key] = min(best.get("one_process_" + key, t), t)
            quiet_barrier()
    result.update(best)

    if ranks > 1:
        # The reference for a rank-selecting gate: MPI alone moving its bytes (the whole share),
        # in messages of 2^23 amplitudes and of the engine's pieces (2^16), the faster being the
        # reference; timed in turn with the gate.
        partner = rank ^ (1 << (r - 1))
        share = np.ones(1 << local, dtype=np.complex128)
        big, small = [], []
        for i in range(REPEATS_INTERLEAVED):
            if i > 0:
                gate_times.append(timed_records(h, [rec("had", target_mask=top)], repeats=1))
            big.append(exchange_alone(share, 1 << min(23, local), partner))
            small.append(exchange_alone(share, 1 << min(16, local), partner))
        del share
        result["rank_selecting"] = min(gate_times)
        result["mpi_exchange"], result["mpi_exchange_pieces"] = min(big), min(small)
        mark("run on the rank-selecting qubit")
    # A run of gates on the highest qubit, in turn with one process running it.
    run, one_run = float("inf"), float("inf")
    for _ in range(REPEATS):
        run = min(run, timed_records(h, run_records, repeats=1))
        if rank == 0:
            one_run = min(one_run, timed_records(q, run_records, alone=True, repeats=1))
        quiet_barrier()
    if ranks > 1:
        result["rank_selecting_run"] = run
    if rank == 0:
        result["one_process_run"] = one_run
        kx.delete_native_filter(q)
    kx.delete_native_filter(h)
    peaks = comm.gather(register_peak, root=0)
    starts = comm.gather(rss_start, root=0)
    comm.Barrier()
    if rank == 0:
        result["peak_rss"] = peaks
        result["start_rss"] = starts
        print("RESULT " + json.dumps(result), flush=True)


# ---------------------------------------------------------------------------------------------
# The cases, one mpirun each


def human(nbytes):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if nbytes < 1024 or unit == "GiB":
            return f"{nbytes:.2f} {unit}" if unit != "B" else f"{nbytes} B"
        nbytes /= 1024


def line(case, value, rest=""):
    print(f"{case:52s} {value:>14s}  {rest}", flush=True)


def run_case(n, ranks):
    done = subprocess.run([*launcher(ranks), sys.executable, os.path.abspath(__file__), "--worker", str(n)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{n} qubits on {ranks} ranks: failed\n{done.stdout[-1500:]}{done.stderr[-1500:]}", flush=True)
        return
    out = done.stdout
    result = json.loads(next(l for l in out.splitlines() if l.startswith("RESULT "))[7:])
    geometry = re.search(r"Distributing quantum register \(qubits: \d+, ranks: \d+, blocks per rank: (\d+), "
                         r"share: ([^)]*)\)", out)
    label = f"{n} qubits, {ranks} rank{'s' if ranks > 1 else ''}"
    share = 16 << (n - (ranks.bit_length() - 1))
    line(f"{label}: blocks per rank, share", geometry.group(1) + " blocks", geometry.group(2))
    amps_per_rank = (1 << n) / ranks
    for key, what in (("in_block", "H on qubit 0 (in-block)"), ("in_block_batch", "H on qubits 0-7, one batch, per gate"),
                      ("local_top", "H on the highest local qubit")):
        t = result[key]
        rest = f"{t * 1e9 / amps_per_rank:.3f} ns per amplitude of a share"
        reference = result.get("one_process_" + key)
        if reference is not None:
            # Both use the whole machine: R ranks on their shares against one process on all of it.
            rest += f"; one process (whole register) {reference * 1e3:.1f} ms, ratio {t / reference:.3f}x"
        line(f"{label}: {what}", f"{t * 1e3:.1f} ms", rest)
    if "rank_selecting" in result:
        t = result["rank_selecting"]
        after = out.split("> case rank-selecting", 1)[1].split("> case run on the rank-selecting qubit", 1)[0]
        sent = [int(m) for m in re.findall(r"> distributed: rank 0 sent (\d+) bytes", after)]
        per_gate = sent[0] if sent else 0
        big, small = result["mpi_exchange"], result["mpi_exchange_pieces"]
        mpi = min(big, small)
        line(f"{label}: H on qubit {n - 1} (rank-selecting)", f"{t * 1e3:.1f} ms",
             f"sent {human(per_gate)} per gate per rank ({per_gate / share:.2f} of the share); "
             f"MPI alone {big * 1e3:.1f} ms in 128 MiB messages, {small * 1e3:.1f} ms in 1 MiB "
             f"({share / mpi / 1e9:.2f} GB/s each way), ratio {t / mpi:.2f}x")
    if "rank_selecting_run" in result:
        t = result["rank_selecting_run"]
        after = out.split("> case run on the rank-selecting qubit", 1)[1]
        # The sends of the first repeat: the trade there and the trade back.
        trades = after.count("trade places") // REPEATS
        sent = [int(m) for m in re.findall(r"> distributed: rank 0 sent (\d+) bytes", after)]
        per_run = sum(sent) // REPEATS
        mpi = min(result["mpi_exchange"], result["mpi_exchange_pieces"])
        line(f"{label}: run of {RUN_GATES} gates on qubit {n - 1}, one batch, per gate", f"{t * 1e3:.1f} ms",
             f"{trades} trades, sent {human(per_run)} per run per rank ({per_run / share:.2f} of the share); "
             f"ratio {t / mpi:.2f}x MPI alone moving the share, whole run {t * RUN_GATES / mpi:.2f}x; "
             f"one process (whole register) {result['one_process_run'] * 1e3:.1f} ms per gate")
    peaks, starts = result["peak_rss"], result["start_rss"]
    line(f"{label}: peak memory per rank", human(max(peaks)),
         f"{max(p - s for p, s in zip(peaks, starts)) / share:.3f} of the share above the start "
         f"({human(max(starts))} before the register)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--qubits", type=int, nargs="+", default=[26, 28])
    parser.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker is not None:
        worker(args.worker)
        return 0
    if shutil.which("mpirun") is None:
        print("bench_distributed: mpirun not found (Debian: apt-get install openmpi-bin libopenmpi-dev)")
        return 0
    for n in args.qubits:
        for ranks in args.ranks:
            run_case(n, ranks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
