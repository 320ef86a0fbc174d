"""The Qiskit backend (BackendV2) and its job and result."""
from __future__ import annotations

import uuid

import numpy as np
from qiskit import QuantumCircuit, transpile
from qiskit.providers import BackendV2, JobStatus, JobV1, Options
from qiskit.result import Result
from qiskit.result.models import ExperimentResult, ExperimentResultData
from qiskit.transpiler import Target

from kxsim.qiskit.common import KxsimError
from kxsim.qiskit.execution import _execute
from kxsim.qiskit.method_choice import _needs_transpile
from kxsim.qiskit.tables import native_target


class KxsimJob(JobV1):
    """A finished run (the backend runs synchronously; ``result()`` returns at once)."""

    def __init__(self, backend, job_id, result):
        super().__init__(backend, job_id)
        self._result = result

    def submit(self):
        return None

    def result(self, timeout: float | None = None) -> Result:
        return self._result

    def status(self) -> JobStatus:
        return JobStatus.DONE


class KxsimBackend(BackendV2):
    """Qiskit backend on the kxsim engine.

    ``run(circuits, shots=1024, seed_simulator=None, method="auto", remote=None, memory=True)``
    returns a finished job whose result has counts and per-shot memory in Qiskit's bit order.

    method: "statevector" (StreamQPU), "sparse" (StreamSparseQPU), "stabilizer"
    (StreamCliffordQPU), "bits" (StreamBitQPU) or "auto" (``choose_method`` says how it picks).

    Shots: when every measurement is final (no gate after it on its qubit, no conditions, resets
    only on untouched qubits) the gates run once and all shots are drawn from the final state;
    otherwise each shot is its own program - reset, gates, reads into its own read flags - and
    the shots go out in as few put_instructions calls as the record count allows. Circuits of
    the bit route are deterministic and run once.

    seed_simulator: seeds the engine (``random_seed``: its process-wide generator, and the
    stabilizer's generator at each reset) and the sampler of final states, so runs repeat on
    every back end, mid-circuit measurements included. Remote runs
    repeat only when the executor was started with a fixed ``--seed``. The k-th circuit of one
    run is seeded with seed_simulator + k.

    remote: "host:port" of an executor (``python -m kxsim serve``); the records then stream
    through a StreamConnect filter and every shot runs as its own program there, on the
    executor's back end (records are prepared for ``method``).

    Conditions: ``if_test`` on one clbit becomes the flag reference of that clbit; register
    values and Boolean expressions of clbits (==, !=, not, and, or) are combined with flag NANDs
    into scratch flags. Loops and switches raise KxsimError naming them.
    """

    def __init__(self, method: str = "auto", remote: str | None = None) -> None:
        super().__init__(name="kxsim", description="kxsim engine: state vector, sparse, stabilizer and bit back ends",
                         backend_version="0.1.0")
        self._target = native_target()
        self.set_options(method=method, remote=remote)

    @property
    def target(self) -> Target:
        return self._target

    @property
    def max_circuits(self) -> None:
        return None

    @classmethod
    def _default_options(cls):
        return Options(shots=1024, seed_simulator=None, method="auto", remote=None, memory=True)

    def run(self, run_input: QuantumCircuit | list[QuantumCircuit], **options) -> KxsimJob:
        unknown = set(options) - set(self.options.__dict__) - {"meas_level", "meas_return", "init_qubits",
                                                               "parameter_binds"}
        if unknown:
            raise KxsimError(f"unknown run options: {', '.join(sorted(unknown))}")
        opts = dict(self.options.__dict__)
        opts.update({k: v for k, v in options.items() if k in opts})
        circuits = [run_input] if isinstance(run_input, QuantumCircuit) else list(run_input)
        shots = int(opts["shots"])
        if shots < 0:
            raise KxsimError("shots must not be negative")
        seed = opts["seed_simulator"]
        results = []
        for k, circuit in enumerate(circuits):
            if _needs_transpile(circuit):
                circuit = transpile(circuit, target=self._target, optimization_level=1)
            circuit_seed = None if seed is None else int(seed) + k
            bits, method, sampled = _execute(circuit, opts["method"], shots, circuit_seed, opts["remote"])
            results.append(_experiment_result(circuit, bits, shots, method, sampled, circuit_seed,
                                              opts["memory"]))
        result = Result(backend_name=self.name, backend_version=self.backend_version, job_id=str(uuid.uuid4()),
                        success=True, results=results)
        return KxsimJob(self, result.job_id, result)


def shot_hex(bits: np.ndarray) -> list[str]:
    """Each shot's clbits (shots x clbits, clbit 0 first) as Qiskit's hexadecimal memory text."""
    shots, m = bits.shape
    if m <= 63:
        weights = np.left_shift(np.uint64(1), np.arange(m, dtype=np.uint64))
        return [hex(v) for v in (bits.astype(np.uint64) * weights).sum(axis=1, dtype=np.uint64).tolist()]
    width = -(-m // 8) * 8
    padded = np.zeros((shots, width), dtype=np.uint8)
    padded[:, width - m:] = bits[:, ::-1]          # most significant clbit first
    rows = np.packbits(padded, axis=1)
    return ["0x" + (row.tobytes().hex().lstrip("0") or "0") for row in rows]


def _experiment_result(circuit, bits, shots, method, sampled, seed, memory):
    hexes = shot_hex(bits)
    counts = {}
    for h in hexes:
        counts[h] = counts.get(h, 0) + 1
    data = ExperimentResultData(counts=counts, memory=hexes if memory else None)
    header = {"name": circuit.name, "memory_slots": circuit.num_clbits, "n_qubits": circuit.num_qubits,
              "creg_sizes": [[reg.name, reg.size] for reg in circuit.cregs],
              "clbit_labels": [[reg.name, i] for reg in circuit.cregs for i in range(reg.size)]}
    return ExperimentResult(shots=shots, success=True, data=data, header=header, seed_simulator=seed,
                            metadata={"method": method, "sampled": sampled})
