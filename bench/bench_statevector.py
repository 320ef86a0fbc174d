"""Full state-vector back end "StreamQPU" side by side with qulacs and qiskit-aer.

Run with `python -m kxsim bench statevector` or `python bench/bench_statevector.py [--plot FILE]
[--quick]`. Peers (the [bench] extra) run the same circuits in the same process run; a missing
peer is reported, not an error. Every figure is a best of a few repeats of a case's gates, as many
as fit in about 1.5 s per repeat (the count is printed); the ratios are ours/peer time (below 1.0:
we are faster). Machines here are shared: quote ratios from one run.

Cases:
- stream: a random stream of Hadamards and CNOTs (half each, random qubits) at 10, 14, 18 and 22
  qubits, time per gate, default parameters (target: at most 1.0x qulacs);
- layered: a Hadamard layer, a CNOT ladder and an RZ layer, repeated, at 16, 20, 24 and 26
  qubits, time per gate (target: at most 0.5x the faster peer at 20, 24 and 26 qubits, at most
  1.0x at 16);
- qv: QuantumVolume-shaped streams, as the Qiskit route writes unitaries (per layer, on a random
  pairing of the qubits, each pair gets RY and phase records around three CNOTs), at 16, 20 and 24
  qubits, time per gate;
- bandwidth: one Hadamard on an in-block qubit of 24 qubits on one thread, as bytes read plus
  written per second, against NumPy's copy of the same buffer (target: at least 1.0x);
- threads: the layered circuit at 24 qubits for max_num_threads 1, 2, 4, 8 and 0 (automatic);
- memory: peak resident size of a 26-qubit run against 1 GiB + 10% + 100 MiB.

Our circuits are record arrays built with NumPy, handed over in one put_instructions call; the
qiskit-aer circuits are parsed from OpenQASM text. qulacs has no bulk builder, so its circuits are
built with one Python call per gate, once, outside the timed region.
"""
import argparse
import os
import subprocess
import sys
import time

# `--threads N` runs every simulator on at most N threads (ours through max_num_threads, the
# peers' OpenMP through the environment, which they read when they load): on a busy machine a
# one-thread comparison is the one that other processes do not distort.
THREADS = 0
if "--threads" in sys.argv[1:-1]:
    THREADS = int(sys.argv[sys.argv.index("--threads") + 1])
elif os.environ.get("KX_BENCH_THREADS"):
    THREADS = int(os.environ["KX_BENCH_THREADS"])
if THREADS:
    os.environ["OMP_NUM_THREADS"] = str(THREADS)
    os.environ["QULACS_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402

import _lib_kx_sim as kx
from kxsim.records import OPCODES, RECORD_DTYPE, batch, rec

try:
    import qulacs
except ImportError:
    qulacs = None
try:
    from qiskit import QuantumCircuit
    from qiskit_aer import AerSimulator
except ImportError:
    AerSimulator = None

STREAM_QUBITS = (10, 14, 18, 22)
LAYERED_QUBITS = (16, 20, 24, 26)
QV_QUBITS = (16, 20, 24)


def best_of(repeats, run):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


# ---- circuits as arrays: kind (0 H, 1 CX, 2 RZ, 3 RY, 4 phase), first qubit, second qubit, angle
# in degrees ----

def random_stream(n, count, seed=11):
    rng = np.random.default_rng(seed)
    kind = rng.integers(0, 2, count)
    a = rng.integers(0, n, count)
    b = (a + rng.integers(1, n, count)) % n  # a CNOT's target differs from its control
    return kind, a, b, np.zeros(count)


def layered(n, layers, seed=7):
    rng = np.random.default_rng(seed)
    kind, a, b, angle = [], [], [], []
    q = np.arange(n)
    for _ in range(layers):
        kind += [np.zeros(n, int), np.ones(n - 1, int), np.full(n, 2)]
        a += [q, q[:-1], q]
        b += [q, q[1:], q]
        angle += [np.zeros(n), np.zeros(n - 1), rng.uniform(0, 360, n)]
    return np.concatenate(kind), np.concatenate(a), np.concatenate(b), np.concatenate(angle)


def quantum_volume_like(n, layers, seed=5):
    """Per layer, on a random pairing of the qubits, each pair (x, y) gets the records that a
    two-qubit unitary becomes: RY and phase on both, three CNOTs alternating in direction, each
    followed by RYs on both, and a last phase on both."""
    rng = np.random.default_rng(seed)
    rows = []  # (kind, first qubit, second qubit)
    for _ in range(layers):
        perm = rng.permutation(n)
        for x, y in zip(perm[::2].tolist(), perm[1::2].tolist()):
            rows += [(3, x, x), (3, y, y), (4, x, x), (4, y, y)]
            for c, t in ((x, y), (y, x), (x, y)):
                rows += [(1, c, t), (3, x, x), (3, y, y)]
            rows += [(4, x, x), (4, y, y)]
    kind, a, b = (np.array(column) for column in zip(*rows))
    angle = np.where(kind >= 3, rng.uniform(-180, 180, len(kind)), 0.0)
    return kind, a, b, angle


def records_of(circuit):
    kind, a, b, angle = circuit
    ops = np.zeros(len(kind), dtype=RECORD_DTYPE)
    ops["opcode"] = np.choose(kind, [np.uint64(OPCODES[name]) for name in ("had", "x", "rz", "ry", "phase")])
    one = np.uint64(1)
    ops["target_mask"] = np.where(kind == 1, one << b.astype(np.uint64), one << a.astype(np.uint64))
    ops["condition_mask"] = np.where(kind == 1, one << a.astype(np.uint64), np.uint64(0))
    ops["angle"] = angle
    return ops


def qasm_of(n, circuit):
    kind, a, b, angle = circuit
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{n}];"]
    for k, x, y, t in zip(kind.tolist(), a.tolist(), b.tolist(), np.deg2rad(angle).tolist()):
        lines.append(f"h q[{x}];" if k == 0 else f"cx q[{x}],q[{y}];" if k == 1 else
                     f"{('rz', 'ry', 'u1')[k - 2]}({t!r}) q[{x}];")
    return "\n".join(lines)


# ---- one runner per simulator: returns the best time of the whole circuit ----

def ours(n, circuit, threads=None, repeats=3):
    threads = THREADS if threads is None else threads
    ops = records_of(circuit)
    handle = kx.new_native_filter("StreamQPU")
    kx.setup_sim_params(handle, 0, 0, threads, 0, 0, 1, 0)
    reset = batch(rec("reset", target_mask=n))

    def run():
        kx.put_instructions(handle, ops, len(ops))

    kx.put_instructions(handle, reset, 1)
    elapsed = best_of(repeats, run)
    kx.delete_native_filter(handle)
    return elapsed


def with_qulacs(n, circuit, repeats=3):
    kind, a, b, angle = circuit
    built = qulacs.QuantumCircuit(n)
    for k, x, y, t in zip(kind.tolist(), a.tolist(), b.tolist(), np.deg2rad(angle).tolist()):
        if k == 0:
            built.add_H_gate(x)
        elif k == 1:
            built.add_CNOT_gate(x, y)
        elif k == 2:
            built.add_RZ_gate(x, t)
        elif k == 3:
            built.add_RY_gate(x, t)
        else:
            built.add_U1_gate(x, t)
    state = qulacs.QuantumState(n)
    return best_of(repeats, lambda: built.update_quantum_state(state))


def with_aer(n, circuit, repeats=3):
    built = QuantumCircuit.from_qasm_str(qasm_of(n, circuit))
    built.save_statevector()
    simulator = AerSimulator(method="statevector", max_parallel_threads=THREADS)
    simulator.run(built, shots=1).result()  # first run pays for set-up
    return best_of(repeats, lambda: simulator.run(built, shots=1).result())


PEERS = (("qulacs", lambda: qulacs is not None, with_qulacs),
         ("qiskit-aer", lambda: AerSimulator is not None, with_aer))


def prefix(circuit, count):
    return tuple(part[:count] for part in circuit)


# Each simulator runs as many gates of a case as fit in about this many seconds per repeat (at
# least PROBE_GATES, at most the whole case), chosen from a first run of PROBE_GATES gates: a peer
# whose threads wait for CPUs on a busy machine would otherwise take many minutes.
BUDGET_SECONDS = 1.5
PROBE_GATES = 64


def time_per_gate(runner, n, circuit, repeats):
    gates = len(circuit[0])
    probe = min(PROBE_GATES, gates)
    estimate = runner(n, prefix(circuit, probe), repeats=1) / probe
    count = int(min(gates, max(probe, BUDGET_SECONDS / max(estimate, 1e-9))))
    return runner(n, prefix(circuit, count), repeats=repeats) / count, count


def compare(label, n, circuit, repeats, results, target_text):
    mine, count = time_per_gate(ours, n, circuit, repeats)
    results.setdefault(("ours", label), []).append((n, mine))
    text = f"{label} {n:2d} qubits".ljust(20) + f"ours {mine * 1e6:10.2f} us/gate ({count} gates)"
    peer_times = {}
    for name, available, runner in PEERS:
        if not available():
            text += f"  {name}: not installed"
            continue
        t, count = time_per_gate(runner, n, circuit, repeats)
        peer_times[name] = t
        results.setdefault((name, label), []).append((n, t))
        text += f"  {name} {t * 1e6:10.2f} us ({count} gates; ours/{name} {mine / t:5.2f}x)"
    if peer_times:
        best = min(peer_times.values())
        text += f"  ours/faster peer {mine / best:5.2f}x{target_text(n)}"
    print(text, flush=True)


def streams(results, quick):
    for n in STREAM_QUBITS:
        count = {10: 20000, 14: 8000, 18: 2000, 22: 300}[n] // (4 if quick else 1)
        compare("stream", n, random_stream(n, count), 3, results, lambda n: "  (target vs qulacs <= 1.0)")


def layered_circuits(results, quick):
    for n in LAYERED_QUBITS:
        layers = {16: 20, 20: 10, 24: 3, 26: 2}[n] // (2 if quick else 1) or 1
        target = "  (target <= 1.0)" if n == 16 else "  (target <= 0.5)"
        compare("layered", n, layered(n, layers), 2 if n >= 24 else 3, results, lambda n: target)


def quantum_volume_streams(results, quick):
    for n in QV_QUBITS:
        layers = {16: 16, 20: 20, 24: 4}[n] // (2 if quick else 1) or 1
        compare("qv", n, quantum_volume_like(n, layers), 2 if n >= 24 else 3, results, lambda n: "")


def bandwidth():
    n = 24
    nbytes = 16 << n
    src = np.ones(1 << n, dtype=np.complex128)
    dst = np.empty_like(src)
    copy = best_of(7, lambda: np.copyto(dst, src))
    copy_rate = 2 * nbytes / copy
    del src, dst
    handle = kx.new_native_filter("StreamQPU")
    kx.setup_sim_params(handle, 0, 0, 1, 0, 0, 1, 0)  # one thread
    kx.put_instructions(handle, batch(rec("reset", target_mask=n), rec("had", target_mask=(1 << n) - 1)), 2)
    ops = batch(rec("had", target_mask=1 << 3))
    t1 = best_of(7, lambda: kx.put_instructions(handle, ops, 1))
    kx.delete_native_filter(handle)
    rate = 2 * nbytes / t1
    print(f"{'bandwidth: H on qubit 3 of 24, one thread':40s}{t1 * 1e3:9.2f} ms  {rate / 1e9:7.2f} GB/s  "
          f"NumPy copy {copy_rate / 1e9:7.2f} GB/s  ratio {rate / copy_rate:5.2f} (target >= 1.0)", flush=True)


def thread_sweep(quick):
    n = 24
    circuit = layered(n, 1 if quick else 2)
    gates = len(circuit[0])
    single = None
    for threads in (1, 2, 4, 8, 0):
        t = ours(n, circuit, threads=threads, repeats=2) / gates
        single = single or t
        name = "automatic" if threads == 0 else str(threads)
        print(f"{'threads: layered 24 qubits, max_num_threads ' + name:52s}{t * 1e6:10.2f} us/gate  "
              f"speed-up over one thread {single / t:5.2f}x on {os.cpu_count()} CPUs", flush=True)


# The high-water mark of the process's own memory map (VmHWM). ru_maxrss is no use here: Linux
# carries the parent's peak across fork and exec.
PEAK_SCRIPT = """
import sys
import _lib_kx_sim as kx
from kxsim.records import batch, rec
n = int(sys.argv[1])
if n:
    h = kx.new_native_filter("StreamQPU")
    ops = batch(rec("reset", target_mask=n), rec("had", target_mask=(1 << n) - 1),
                rec("x", target_mask=1 << (n - 1), condition_mask=1), rec("rz", target_mask=1 << (n - 2), angle=30.0))
    kx.put_instructions(h, ops, len(ops))
print(next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:")))
"""


def peak_of(n):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    run = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(n)], capture_output=True, text=True, env=env,
                         check=True)
    return int(run.stdout.split()[-1])


def peak_memory():
    n = 26
    interpreter, peak = peak_of(0), peak_of(n)
    limit = (16 << n) * 1.1 + (100 << 20)
    print(f"{'memory: peak RSS, 26 qubits':40s}{peak / 2 ** 20:9.1f} MiB  (interpreter and module alone "
          f"{interpreter / 2 ** 20:.1f} MiB; limit 1 GiB + 10% + 100 MiB = {limit / 2 ** 20:.1f} MiB: "
          f"{'within' if peak <= limit else 'OVER'})", flush=True)


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"plot: matplotlib is not installed, {path} not written")
        return
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    for ax, label in zip(axes, ("stream", "layered")):
        for (name, case), points in sorted(results.items()):
            if case != label:
                continue
            xs, ys = zip(*points)
            ax.semilogy(xs, [y * 1e6 for y in ys], marker="o", label=name)
        ax.set_title("random H/CX stream" if label == "stream" else "layered circuit (H, CX ladder, RZ)")
        ax.set_xlabel("qubits")
        ax.set_ylabel("time per gate (us)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot: written to {path}")


def main(argv=()):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", metavar="FILE", help="write time per gate against qubits as a PNG")
    parser.add_argument("--quick", action="store_true", help="fewer gates and layers")
    parser.add_argument("--threads", type=int, default=0,
                        help="at most this many threads for every simulator (0: each one's default)")
    parser.add_argument("--cases", default="stream,layered,qv,bandwidth,threads,memory",
                        help="comma-separated subset of stream, layered, qv, bandwidth, threads, memory")
    args = parser.parse_args(argv)
    cases = set(args.cases.split(","))
    if args.threads != THREADS:
        print("--threads must be given on the command line of the script, or as KX_BENCH_THREADS, "
              "before the peers load")
        return
    print(f"StreamQPU on {os.cpu_count()} CPUs, {THREADS or 'default'} threads per simulator; qulacs "
          f"{'present' if qulacs else 'missing'}, qiskit-aer {'present' if AerSimulator else 'missing'}; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    results = {}
    if "stream" in cases:
        streams(results, args.quick)
    if "layered" in cases:
        layered_circuits(results, args.quick)
    if "qv" in cases:
        quantum_volume_streams(results, args.quick)
    if "bandwidth" in cases:
        bandwidth()
    if "threads" in cases:
        thread_sweep(args.quick)
    if "memory" in cases:
        peak_memory()
    if args.plot:
        plot(results, args.plot)


if __name__ == "__main__":
    main(sys.argv[1:])
