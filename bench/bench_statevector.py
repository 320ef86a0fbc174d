"""Full state-vector back end: memory bandwidth, thread speed-up, whole circuits, peak memory.

Run with `python -m kxsim bench statevector` (or `python bench/bench_statevector.py`). Peers, when
installed (the [bench] extra), are qulacs and qiskit-aer's statevector method running the same
circuit in the same process run.

Cases:
- bandwidth: one Hadamard on an in-block qubit of a 24-qubit register on one thread, as bytes read
  plus written per second, divided by a memcpy of the same buffer (target: at least 0.6);
- threads: the same Hadamard with a worker per block, as a speed-up over one thread;
- circuit: 20 and 24 qubits, 20 layers of Hadamards, a CNOT ladder and RZ rotations, time per gate;
- memory: peak resident size of a 26-qubit run against the state vector's 1 GiB + 10% + 100 MiB.
"""
import os
import subprocess
import sys
import time

import numpy as np

import _lib_kx_sim as kx
from kxsim.records import batch, rec

try:
    import qulacs
except ImportError:
    qulacs = None
try:
    from qiskit import QuantumCircuit
    from qiskit_aer import AerSimulator
except ImportError:
    AerSimulator = None

LAYERS = 20


def best_of(repeats, run):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def new_register(n, threads):
    """A StreamQPU handle with n qubits in a dense state; threads=1 turns the workers off."""
    handle = kx.new_native_filter("StreamQPU")
    kx.setup_sim_params(handle, 0, 0, threads, 0, 0, 1, 0)
    ops = batch(rec("reset", target_mask=n), rec("had", target_mask=(1 << n) - 1))
    kx.put_instructions(handle, ops, len(ops))
    return handle


def hadamard_time(handle, qubit, repeats=7):
    ops = batch(rec("had", target_mask=1 << qubit))
    return best_of(repeats, lambda: kx.put_instructions(handle, ops, 1))


def bandwidth():
    n = 24
    nbytes = 16 << n
    src = np.ones(1 << n, dtype=np.complex128)
    dst = np.empty_like(src)
    copy = best_of(7, lambda: np.copyto(dst, src))
    copy_rate = 2 * nbytes / copy
    del src, dst

    single = new_register(n, threads=1)
    t1 = hadamard_time(single, 3)
    kx.delete_native_filter(single)
    rate = 2 * nbytes / t1
    print(f"{'H on qubit 3 of 24, one thread':52s} {t1 * 1e3:9.2f} ms  {rate / 1e9:7.2f} GB/s  "
          f"memcpy {copy_rate / 1e9:7.2f} GB/s  ratio {rate / copy_rate:5.2f} (target >= 0.6)")

    threaded = new_register(n, threads=0)
    tn = hadamard_time(threaded, 3)
    kx.delete_native_filter(threaded)
    print(f"{'H on qubit 3 of 24, a worker per block':52s} {tn * 1e3:9.2f} ms  {2 * nbytes / tn / 1e9:7.2f} GB/s  "
          f"speed-up over one thread {t1 / tn:5.2f}x on {os.cpu_count()} CPUs")


def circuit_gates(n, seed=7):
    """(name, qubits, angle) for LAYERS layers of H on all, a CNOT ladder, RZ on all."""
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(LAYERS):
        gates += [("h", (q,), 0.0) for q in range(n)]
        gates += [("cx", (q, q + 1), 0.0) for q in range(n - 1)]
        gates += [("rz", (q,), float(a)) for q, a in zip(range(n), rng.uniform(0, 360, n))]
    return gates


def ours_circuit(n, gates):
    ops = []
    for name, qs, angle in gates:
        if name == "h":
            ops.append(rec("had", target_mask=1 << qs[0]))
        elif name == "cx":
            ops.append(rec("x", target_mask=1 << qs[1], condition_mask=1 << qs[0]))
        else:
            ops.append(rec("rz", target_mask=1 << qs[0], angle=angle))
    ops = batch(*ops)
    handle = kx.new_native_filter("StreamQPU")
    reset = batch(rec("reset", target_mask=n))

    def run():
        kx.put_instructions(handle, reset, 1)
        kx.put_instructions(handle, ops, len(ops))

    elapsed = best_of(3, run)
    kx.delete_native_filter(handle)
    return elapsed


def qulacs_circuit(n, gates):
    circuit = qulacs.QuantumCircuit(n)
    for name, qs, angle in gates:
        if name == "h":
            circuit.add_H_gate(qs[0])
        elif name == "cx":
            circuit.add_CNOT_gate(qs[0], qs[1])
        else:
            circuit.add_RZ_gate(qs[0], np.deg2rad(angle))
    state = qulacs.QuantumState(n)

    def run():
        state.set_zero_state()
        circuit.update_quantum_state(state)

    return best_of(3, run)


def aer_circuit(n, gates):
    circuit = QuantumCircuit(n)
    for name, qs, angle in gates:
        if name == "h":
            circuit.h(qs[0])
        elif name == "cx":
            circuit.cx(qs[0], qs[1])
        else:
            circuit.rz(np.deg2rad(angle), qs[0])
    circuit.save_statevector()
    simulator = AerSimulator(method="statevector")
    return best_of(3, lambda: simulator.run(circuit, shots=1).result())


def circuits():
    for n in (20, 24):
        gates = circuit_gates(n)
        ours = ours_circuit(n, gates) / len(gates)
        text = f"{f'circuit {n} qubits, {len(gates)} gates, time per gate':52s} ours {ours * 1e6:9.2f} us"
        for peer_name, available, runner in (("qulacs", qulacs is not None, qulacs_circuit),
                                             ("qiskit-aer", AerSimulator is not None, aer_circuit)):
            if not available:
                text += f"  {peer_name}: not installed"
                continue
            peer = runner(n, gates) / len(gates)
            text += f"  {peer_name} {peer * 1e6:9.2f} us (ours/peer speed {peer / ours:5.2f}x)"
        print(text)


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
    state = 16 << n
    limit = state * 1.1 + (100 << 20)
    print(f"{'peak RSS, 26 qubits':52s} {peak / 2 ** 20:9.1f} MiB  (interpreter and module alone "
          f"{interpreter / 2 ** 20:.1f} MiB; limit 1 GiB + 10% + 100 MiB = {limit / 2 ** 20:.1f} MiB: "
          f"{'within' if peak <= limit else 'OVER'})")


def main():
    bandwidth()
    circuits()
    peak_memory()


if __name__ == "__main__":
    main()
