"""Full state-vector back end "StreamQPU" side by side with qulacs, qiskit-aer and qsim.

Run with `python -m kxsim bench statevector [options]` or `python bench/bench_statevector.py
[options]`: --quick (small sizes, one round), --min-qubits / --max-qubits (sizes 12 to 28, every
second), --rounds N (best of N), --threads N (every side on at most N threads), --plot DIR (time
per gate against qubits, DIR/statevector.png), --cases (a comma-separated subset of the cases).

Sides, each run in a long-lived child process of its own (the OpenMP runtimes of qulacs,
qiskit-aer and qsim, or one of them beside our thread pool, slow each other down by up to 100x in
one process), timed in turn, round after round, so that all meet the same state of the machine:
- ours: records handed to a "StreamQPU" filter in one put_instructions call (the QuantumVolume
  records are those the Qiskit route writes for the circuit);
- ours-fused: the same records with the engine's gate fusion switched on (as wide as the Qiskit
  route sets it), where the engine has it;
- ours-qiskit: the same circuit through the Qiskit route, KxsimBackend.run(circuit, shots=1,
  method="statevector"), conversion to records, the register's allocation and the draw of the
  shot included (the other "ours" sides make their register outside the timing); with --threads
  its process runs on that many CPUs, the route having no thread option;
- qulacs (double precision only), built gate by gate once, outside the timing;
- qiskit-aer, its statevector method with its default fusion (its truncation of qubits that the
  qubit read does not depend on switched off), double and single precision; its
  circuit is parsed from OpenQASM text (QuantumVolume: the circuit itself). Compared with ours its
  own "time_taken" of the experiment counts (without its conversion of the circuit), compared with
  ours-qiskit the whole run(...).result();
- qsim through qsimcirq (single precision only), two-qubit gate fusion, its circuit translated
  once outside the timing.
Ours in single precision is run where the engine has it; otherwise, like every side that is not
installed or has no such precision, it is reported as absent.

Every side ends its timed run by reading the probability of the last qubit (whose light cone is
the whole circuit, so that no side may leave work undone); every run starts from |0...0>, and
the probabilities are compared between the sides as a check that all ran the same circuit. Figures
are time per gate (a QuantumVolume gate is one random two-qubit unitary), best of --rounds runs
of as many of the case's gates as fit in --budget seconds (fewer are shown beside the figure);
ratios are ours/peer (below 1.0: we are faster). The machine may be shared: quote ratios from one
run.

Cases:
- layered: a Hadamard layer, a CNOT ladder and an RZ layer, repeated;
- qv: QuantumVolume (Qiskit's quantum_volume, seeded), its depth cut at large sizes;
- stream: a random stream of Hadamards and CNOTs on random qubits;
- bandwidth: one Hadamard on an in-block qubit of 24 qubits on one thread, as bytes read plus
  written per second, against NumPy's copy of the same buffer (target: at least 1.0x);
- threads: the layered circuit at 24 qubits for max_num_threads 1, 2, 4, 8 and 0 (automatic);
- memory: peak resident size of a 26-qubit run against 1 GiB + 10% + 100 MiB.
"""
import argparse
import importlib.util
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides  # noqa: E402  (bench/sides.py, beside this script)

PEER_CASES = ("layered", "qv", "stream")
# (side, precision) in the order they run and are shown.
SIDES = (("ours", "double"), ("ours", "single"), ("ours-fused", "double"), ("ours-fused", "single"),
         ("ours-qiskit", "double"), ("ours-qiskit", "single"),
         ("qulacs", "double"), ("qulacs", "single"), ("qiskit-aer", "double"), ("qiskit-aer", "single"),
         ("qsim", "double"), ("qsim", "single"))
PACKAGE_OF_SIDE = {"ours": "_lib_kx_sim", "ours-fused": "_lib_kx_sim", "ours-qiskit": "qiskit", "qulacs": "qulacs", "qiskit-aer": "qiskit_aer",
                   "qsim": "qsimcirq"}
ONLY_PRECISION = {"qulacs": "double", "qsim": "single"}


def installed(package):
    """Whether the package can be imported, without importing it (no peer's runtime in this process)."""
    return importlib.util.find_spec(package) is not None


def best_of(repeats, run):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


# ---- circuits as arrays: kind (0 H, 1 CX, 2 RZ), first qubit, second qubit, angle in degrees ----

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


def records_of(circuit):
    from kxsim.records import OPCODES, RECORD_DTYPE
    kind, a, b, angle = circuit
    ops = np.zeros(len(kind), dtype=RECORD_DTYPE)
    ops["opcode"] = np.choose(kind, [np.uint64(OPCODES[name]) for name in ("had", "x", "rz")])
    one = np.uint64(1)
    ops["target_mask"] = np.where(kind == 1, one << b.astype(np.uint64), one << a.astype(np.uint64))
    ops["condition_mask"] = np.where(kind == 1, one << a.astype(np.uint64), np.uint64(0))
    ops["angle"] = angle
    return ops


def qasm_of(n, circuit):
    kind, a, b, angle = circuit
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{n}];"]
    for k, x, y, t in zip(kind.tolist(), a.tolist(), b.tolist(), np.deg2rad(angle).tolist()):
        lines.append(f"h q[{x}];" if k == 0 else f"cx q[{x}],q[{y}];" if k == 1 else f"rz({t!r}) q[{x}];")
    return "\n".join(lines)


def quantum_volume_circuit(n, depth):
    """Qiskit's QuantumVolume circuit: `depth` layers of random two-qubit unitaries."""
    from qiskit.circuit.library import quantum_volume
    return quantum_volume(n, depth, seed=n)


def unitaries_of(qc):
    """(first qubit, second qubit, 4x4 matrix) of each gate of a QuantumVolume circuit; the
    matrix in Qiskit's order (the first qubit is the low bit of its index)."""
    return [(qc.find_bit(inst.qubits[0]).index, qc.find_bit(inst.qubits[1]).index, np.asarray(inst.operation.to_matrix()))
            for inst in qc.data]


# Sizes of the circuits: enough gates that a run takes a good part of a second at every width.
def case_circuit(case, n, quick):
    """(description, gate count, what the sides build from: arrays or a Qiskit circuit)."""
    shrink = 4 if quick else 1
    if case == "layered":
        layers = max(1 if quick else 2, min(100, round(2 ** 31 / ((1 << n) * (3 * n - 1)))) // shrink)
        arrays = layered(n, layers)
        return f"{layers} layers, ", len(arrays[0]), arrays
    if case == "stream":
        arrays = random_stream(n, max(64, min(20000, 2 ** 31 >> n)) // shrink)
        return "", len(arrays[0]), arrays
    depth = max(1 if quick else 2, min(n, round(2 ** 29 / ((1 << n) * max(1, n // 2)))) // shrink)
    qc = quantum_volume_circuit(n, depth)
    return f"depth {depth}, ", len(qc.data), qc


# ---- one maker per side, in the side's child: (run, before, after, info) of one round ----
# `run` returns the round's figures (the last qubit's probability, from |0...0>, and for
# qiskit-aer its own time as "seconds"); `before` and `after`, untimed, make and free the
# register, so that only the side in its round holds one.

def ours_filter(n, threads, fusion=0, precision="double"):
    import _lib_kx_sim as kx
    from kxsim.records import batch, rec
    handle = kx.new_native_filter("StreamQPU")
    kx.setup_sim_params(handle, 0, 0, threads, 0, 0, 1, 0)
    if precision == "single":
        from kxsim import _engine
        _engine.set_precision(handle, "single")
    if fusion:
        from kxsim import _engine
        _engine.set_gate_fusion(handle, fusion)
    kx.put_instructions(handle, batch(rec("reset", target_mask=n)), 1)
    return handle


def fusion_width():
    """The width of gate fusion as the Qiskit route sets it, 0 when the engine has no fusion."""
    from kxsim import _engine
    if not hasattr(_engine, "set_gate_fusion"):
        return 0
    from kxsim.qiskit import execution
    return getattr(execution, "FUSED_QUBITS", 4)


def make_ours(case, n, built, precision, threads, fused=False):
    if precision == "single":
        from kxsim import _engine
        if not hasattr(_engine, "set_precision"):
            return {"absent": "the engine has no single-precision mode"}
    fusion = fusion_width() if fused else 0
    if fused and not fusion:
        return {"absent": "the engine has no gate fusion"}
    import _lib_kx_sim as kx
    if case == "qv":
        from kxsim.qiskit import build_program
        ops = build_program(built, "statevector").records
    else:
        ops = records_of(built)
    last = 1 << (n - 1)
    handle = []

    def before():
        handle.append(ours_filter(n, threads, fusion, precision))

    def run():
        kx.put_instructions(handle[0], ops, len(ops))
        return {"probability": kx.peek_read_probability(handle[0], last, last, 0.0)}  # waits for the gates

    def after():
        kx.delete_native_filter(handle.pop())

    return run, before, after, {}


def qiskit_circuit(case, n, built):
    from qiskit import QuantumCircuit
    return built.copy() if case == "qv" else QuantumCircuit.from_qasm_str(qasm_of(n, built))


def make_ours_qiskit(case, n, built, precision, threads):
    from qiskit import ClassicalRegister
    from kxsim.qiskit import KxsimBackend
    backend = KxsimBackend()
    options = {}
    if precision == "single":
        if "precision" not in backend.options.__dict__:
            return {"absent": "the Qiskit route has no precision option"}
        options["precision"] = "single"
    qc = qiskit_circuit(case, n, built)
    qc.add_register(ClassicalRegister(1, "last"))
    qc.measure(n - 1, 0)
    if threads and hasattr(os, "sched_setaffinity"):
        # The route has no thread option: the engine and the route's sampling take as many
        # threads as the process may run on, so this side's process gets `threads` CPUs.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])

    def run():
        backend.run(qc, shots=1, seed_simulator=1, method="statevector", **options).result()

    return run, None, None, {}


def make_qulacs(case, n, built, precision, threads):
    import qulacs
    circuit = qulacs.QuantumCircuit(n)
    if case == "qv":
        for a, b, matrix in unitaries_of(built):
            circuit.add_dense_matrix_gate([a, b], matrix)
    else:
        kind, a, b, angle = built
        for k, x, y, t in zip(kind.tolist(), a.tolist(), b.tolist(), np.deg2rad(angle).tolist()):
            if k == 0:
                circuit.add_H_gate(x)
            elif k == 1:
                circuit.add_CNOT_gate(x, y)
            else:
                circuit.add_RZ_gate(x, -t)  # qulacs turns the other way
    state = []

    def run():
        circuit.update_quantum_state(state[0])
        return {"probability": 1.0 - state[0].get_zero_probability(n - 1)}

    return run, lambda: state.append(qulacs.QuantumState(n)), lambda: state.clear(), {}


def make_aer(case, n, built, precision, threads):
    from qiskit_aer import AerSimulator
    qc = qiskit_circuit(case, n, built)
    qc.save_probabilities([n - 1])
    # Its truncation would drop the qubits outside the light cone of the qubit read (a shallow
    # QuantumVolume's last qubit sees only a few), which the other sides all simulate.
    simulator = AerSimulator(method="statevector", precision=precision, max_parallel_threads=threads,
                             enable_truncation=False)

    def run():
        result = simulator.run(qc, shots=1).result()
        # compared with ours its own time of the experiment counts, with ours-qiskit the wall time
        return {"seconds": result.results[0].time_taken, "probability": float(result.data(0)["probabilities"][1])}

    return run, None, None, {}


def make_qsim(case, n, built, precision, threads):
    import cirq
    import qsimcirq
    qubits = cirq.LineQubit.range(n)
    if case == "qv":
        # cirq's first qubit is the high bit of the matrix's index
        ops = [cirq.MatrixGate(matrix).on(qubits[b], qubits[a]) for a, b, matrix in unitaries_of(built)]
    else:
        kind, a, b, angle = built
        ops = [cirq.H(qubits[x]) if k == 0 else cirq.CNOT(qubits[x], qubits[y]) if k == 1 else cirq.rz(t).on(qubits[x])
               for k, x, y, t in zip(kind.tolist(), a.tolist(), b.tolist(), np.deg2rad(angle).tolist())]
    circuit = cirq.Circuit(ops)
    simulator = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads or os.cpu_count(),
                                                            max_fused_gate_size=2))
    observable = cirq.Z(qubits[-1])
    expectation = simulator.simulate_expectation_values(circuit, [observable])[0].real
    # Timed: qsim's own call on the circuit translated once (qsimcirq translates, gate by gate in
    # Python, on every call of its simulator's methods otherwise).
    try:
        from qsimcirq import qsim, qsim_circuit
        order = list(qubits)
        opstring = qsim.OpString()
        opstring.weight = 1.0
        qsim_circuit.add_op_to_opstring(observable, {q: i for i, q in enumerate(reversed(order))}, opstring)
        options = dict(simulator.qsim_options)
        options["c"], _ = qsim_circuit.QSimCircuit(circuit).translate_cirq_to_qsim(cirq.QubitOrder.explicit(order))
        options["s"] = 1
        check = qsim.qsim_simulate_expectation_values(options, [([opstring], 1)], 0)[0].real
        if abs(check - expectation) > 1e-4:
            raise RuntimeError(f"qsim's own call gave {check}, its simulator {expectation}")

        def run():
            value = qsim.qsim_simulate_expectation_values(options, [([opstring], 1)], 0)[0].real
            return {"probability": (1.0 - value) / 2}
        how = "translated once"
    except (ImportError, AttributeError, TypeError) as e:
        def run():
            value = simulator.simulate_expectation_values(circuit, [observable])[0].real
            return {"probability": (1.0 - value) / 2}
        how = f"translated on every call ({type(e).__name__}: {e})"
    return run, None, None, {"how": how}


PROBE_GATES = 64

MAKERS = {"ours": make_ours, "ours-fused": lambda *args: make_ours(*args, fused=True), "ours-qiskit": make_ours_qiskit,
          "qulacs": make_qulacs, "qiskit-aer": make_aer, "qsim": make_qsim}


def prefix(built, count):
    """The first `count` gates of a case's circuit."""
    if isinstance(built, tuple):
        return tuple(part[:count] for part in built)
    cut = built.copy_empty_like()
    for instruction in built.data[:count]:
        cut.append(instruction)
    return cut


def side_of(name):
    """(side, precision) of a side's name: "qsim(single)" -> ("qsim", "single")."""
    return (name[:-len("(single)")], "single") if name.endswith("(single)") else (name, "double")


def prepare(name, task, past):
    """One side, one case at one size, in the side's child. A side runs as many gates of the case
    as fit in the budget per run (at least a probe's worth, at most the whole circuit), chosen
    from a first, untimed run of the probe: a side whose threads wait for CPUs on a busy machine
    would otherwise take many minutes."""
    side, precision = side_of(name)
    if ONLY_PRECISION.get(side, precision) != precision:
        return sides.Prepared.absent(f"{side} has {ONLY_PRECISION[side]} precision only")
    case, n = task["case"], task["n"]
    _, gates, built = case_circuit(case, n, task["quick"])
    probe = min(gates, max(1, n // 2) if case == "qv" else PROBE_GATES)
    made = MAKERS[side](case, n, prefix(built, probe), precision, task["threads"])
    if isinstance(made, dict):
        return sides.Prepared.absent(made["absent"])
    run, before, after, info = made
    if before:
        before()
    try:
        start = time.perf_counter()
        answer = run() or {}
        seconds = answer.get("seconds", time.perf_counter() - start)
    finally:
        if after:
            after()
    count = int(min(gates, max(probe, task["budget"] * probe / max(seconds, 1e-9))))
    run, before, after, info = MAKERS[side](case, n, prefix(built, count), precision, task["threads"])
    return sides.Prepared(run, {**info, "gates": count}, before, after)


def name_of(side, precision):
    return side if precision == "double" else f"{side}({precision})"


# Ratios printed per size: (ours side, peer side, what the peer's figure is).
RATIOS = ((("ours", "double"), ("qulacs", "double")), (("ours", "double"), ("qiskit-aer", "double")),
          (("ours", "double"), ("qsim", "single")), (("ours", "single"), ("qsim", "single")),
          (("ours", "single"), ("qiskit-aer", "single")),
          (("ours-fused", "double"), ("qulacs", "double")), (("ours-fused", "double"), ("qiskit-aer", "double")),
          (("ours-fused", "double"), ("qsim", "single")), (("ours-fused", "single"), ("qsim", "single")),
          (("ours-qiskit", "double"), ("qiskit-aer", "double")))


def peer_cases(cases, n, quick, rounds, threads, budget, absent, results, runner):
    """Every side at one size, each in its own child process, the sides in turn round after
    round; a line per case."""
    for side, precision in SIDES:
        key = (side, precision)
        if key not in absent and not installed(PACKAGE_OF_SIDE[side]):
            absent[key] = f"{PACKAGE_OF_SIDE[side]} is not installed"
    names = [name_of(*key) for key in SIDES if key not in absent]
    for case in cases:
        task = {"case": case, "n": n, "quick": quick, "threads": threads, "budget": budget}
        seen = runner.measure(task, rounds, names)
        what, gates, _ = case_circuit(case, n, quick)
        line = f"{case} {n:2d} qubits, {what}{gates} gates:"
        answers = {}
        for name, answer in seen.items():
            key = side_of(name)
            if "absent" in answer:
                absent[key] = answer["absent"]
                continue
            if "error" in answer:
                line += f"  {name} failed ({answer['error']})"
                continue
            answers[key] = {**answer["info"], **answer["best"]}
            per_gate = answers[key]["seconds"] / answers[key]["gates"]
            results.setdefault(case, {}).setdefault(key, []).append((n, per_gate))
            line += f"  {name} {per_gate * 1e6:.3f}"
            if answers[key]["gates"] < gates:
                line += f" ({answers[key]['gates']} gates)"
        names = [name for name in names if side_of(name) not in absent]
        print(line + "  (us/gate)", flush=True)
        ratios = []
        for mine, peer in RATIOS:
            if mine in answers and peer in answers:
                # per gate: a side over the budget ran fewer of the case's gates than the other
                theirs = answers[peer]["wall_seconds" if mine[0] == "ours-qiskit" else "seconds"] / answers[peer]["gates"]
                ours = answers[mine]["seconds"] / answers[mine]["gates"]
                ratios.append(f"{name_of(*mine)}/{name_of(*peer)} {ours / theirs:.2f}x")
        if ratios:
            print("    " + "  ".join(ratios), flush=True)
        check_probabilities({key: answer for key, answer in answers.items() if answer["gates"] == gates})
        for key, answer in answers.items():
            if "how" in answer and not answer["how"].startswith("translated once"):
                print(f"    {name_of(*key)}: {answer['how']}")


def check_probabilities(seen):
    """The last qubit's probability after the first run, side against side."""
    found = {key: answer["probability"] for key, answer in seen.items() if answer.get("probability") is not None}
    if not found:
        return
    reference_key = next(iter(found))
    reference = found[reference_key]
    off = [f"{name_of(*key)} {p:.6f}" for key, p in found.items()
           if abs(p - reference) > (1e-3 if "single" in (key[1], reference_key[1]) else 1e-8)]
    if off:
        print(f"    DIFFERENT last-qubit probabilities: {name_of(*reference_key)} {reference:.6f}, " + ", ".join(off))


# ---- ours alone, in this process: memory bandwidth, threads, peak memory ----

def ours(n, circuit, threads=0):
    """A run of the circuit on a fresh filter, returning the time of the gates alone."""
    import _lib_kx_sim as kx
    ops = records_of(circuit)
    last = 1 << (n - 1)

    def run():
        handle = ours_filter(n, threads)
        try:
            start = time.perf_counter()
            kx.put_instructions(handle, ops, len(ops))
            kx.peek_read_probability(handle, last, last, 0.0)
            return time.perf_counter() - start
        finally:
            kx.delete_native_filter(handle)
    return run


def bandwidth():
    import _lib_kx_sim as kx
    from kxsim.records import batch, rec
    n = 24
    nbytes = 16 << n
    src = np.ones(1 << n, dtype=np.complex128)
    dst = np.empty_like(src)
    handle = kx.new_native_filter("StreamQPU")
    kx.setup_sim_params(handle, 0, 0, 1, 0, 0, 1, 0)  # one thread
    kx.put_instructions(handle, batch(rec("reset", target_mask=n), rec("had", target_mask=(1 << n) - 1)), 2)
    ops = batch(rec("had", target_mask=1 << 3))
    try:
        # in turn, round after round (NumPy's copy runs on this thread alone)
        def hadamard():
            kx.put_instructions(handle, ops, 1)
            kx.peek_read_probability(handle, 0, 1 << 3, 0.0)   # waits for the gate to finish
        t1, copy = sides.best_of_each([hadamard, lambda: np.copyto(dst, src)], 7)
    finally:
        kx.delete_native_filter(handle)
    copy_rate = 2 * nbytes / copy
    del src, dst
    rate = 2 * nbytes / t1
    print(f"{'bandwidth: H on qubit 3 of 24, one thread':40s}{t1 * 1e3:9.2f} ms  {rate / 1e9:7.2f} GB/s  "
          f"NumPy copy {copy_rate / 1e9:7.2f} GB/s  ratio {rate / copy_rate:5.2f} (target >= 1.0)", flush=True)


def thread_sweep(quick, n=24):
    circuit = layered(n, 1 if quick else 2)
    gates = len(circuit[0])
    counts = (1, 2, 4, 8, 0)
    # the thread counts in turn, round after round
    times = sides.in_turn([ours(n, circuit, threads=threads) for threads in counts], 2)
    single = times[0] / gates
    for threads, t in zip(counts, times):
        t /= gates
        name = "automatic" if threads == 0 else str(threads)
        print(f"{f'threads: layered {n} qubits, max_num_threads ' + name:52s}{t * 1e6:10.2f} us/gate  "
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


TITLES = {"layered": "layered circuit (H, CX ladder, RZ)", "qv": "QuantumVolume", "stream": "random H/CX stream"}


def plot(results, folder):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot: matplotlib is not installed, nothing drawn")
        return
    if not results:
        print("plot: no peer case ran, nothing drawn")
        return
    os.makedirs(folder, exist_ok=True)
    fig, axes = plt.subplots(1, len(results), figsize=(5.5 * len(results), 4.4), squeeze=False)
    colours = {side: f"C{i}" for i, side in enumerate(PACKAGE_OF_SIDE)}
    for ax, (case, curves) in zip(axes[0], results.items()):
        for (side, precision), points in curves.items():
            xs, ys = zip(*points)
            ax.semilogy(xs, [y * 1e6 for y in ys], marker="o" if precision == "double" else "s",
                        linestyle="-" if precision == "double" else "--", color=colours[side],
                        label=name_of(side, precision))
        ax.set_title(TITLES[case])
        ax.set_xticks(sorted({n for points in curves.values() for n, _ in points}))
        ax.set_xlabel("qubits")
        ax.set_ylabel("time per gate (us)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    path = os.path.join(folder, "statevector.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"plot: written to {path}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)   # `kxsim bench` hands its options to main
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes (up to 16 qubits), a quarter of the gates, one round")
    parser.add_argument("--min-qubits", type=int, default=12, help="the smallest size (default 12)")
    parser.add_argument("--max-qubits", type=int, default=None, help="the largest size (default 28; 16 with --quick)")
    parser.add_argument("--rounds", type=int, default=None, help="runs per side and size, best kept (default 3; 1 with --quick)")
    parser.add_argument("--threads", type=int, default=0,
                        help="at most this many threads for every side (0: each one's default, qsim all CPUs)")
    parser.add_argument("--budget", type=float, default=2.0,
                        help="seconds per run: a side runs at most as many gates of a case as fit (default 2)")
    parser.add_argument("--plot", metavar="DIR", help="draw time per gate against qubits into DIR/statevector.png")
    parser.add_argument("--cases", default="layered,qv,stream,bandwidth,threads,memory",
                        help="comma-separated subset of layered, qv, stream, bandwidth, threads, memory")
    args = parser.parse_args(argv)
    cases = args.cases.split(",")
    unknown = set(cases) - set(PEER_CASES) - {"bandwidth", "threads", "memory"}
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    max_qubits = args.max_qubits or (16 if args.quick else 28)
    rounds = args.rounds or (1 if args.quick else 3)
    sizes = list(range(args.min_qubits, max_qubits + 1, 2))
    print(f"StreamQPU on {os.cpu_count()} CPUs, {args.threads or 'default'} threads per side, best of {rounds}, "
          f"each side in a process of its own, in turn round after round; load average {os.getloadavg()[0]:.1f}", flush=True)
    results, absent = {}, {}
    with_peers = [case for case in PEER_CASES if case in cases]
    if "qv" in with_peers and importlib.util.find_spec("qiskit") is None:
        print("qv: qiskit is not installed (it makes the QuantumVolume circuits)")
        with_peers.remove("qv")
    with sides.Sides(__file__, [name_of(*key) for key in SIDES], threads=args.threads) as runner:
        for n in sizes if with_peers else ():
            peer_cases(with_peers, n, args.quick, rounds, args.threads, args.budget, absent, results, runner)
    for key, reason in absent.items():
        print(f"absent: {name_of(*key)}: {reason}")
    if "bandwidth" in cases:
        bandwidth()
    if "threads" in cases:
        thread_sweep(args.quick, n=min(24, max_qubits))
    if "memory" in cases:
        peak_memory()
    if args.plot:
        plot(results, args.plot)


if __name__ == "__main__":
    main()
