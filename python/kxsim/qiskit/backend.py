"""The Qiskit backend (BackendV2) and its job and result."""
from __future__ import annotations

import time
import uuid

import numpy as np
from qiskit import QuantumCircuit, transpile
from qiskit.providers import BackendV2, JobStatus, JobV1, Options
from qiskit.result import Result
from qiskit.result.models import ExperimentResult, ExperimentResultData
from qiskit.transpiler import Target

from kxsim import _engine
from kxsim.qiskit import precision as _precision
from kxsim.qiskit.common import KxsimError
from kxsim.qiskit.execution import _execute
from kxsim.qiskit.method_choice import _needs_transpile
from kxsim.qiskit.noise import NoiseRecords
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

    ``run(circuits, shots=1024, seed_simulator=None, method="auto", remote=None, memory=False,
    parameter_binds=None)`` returns a finished job whose result has counts (and, with
    ``memory=True``, per-shot memory) in Qiskit's bit order.

    method: "statevector" (StreamQPU), "sparse" (StreamSparseQPU), "stabilizer"
    (StreamCliffordQPU), "bits" (StreamBitQPU) or "auto" (``choose_method`` says how it picks).
    Each experiment's metadata names the method that ran and its "shot_path".

    Shots: when every measurement is final (no gate after it on its qubit, no conditions, resets
    only on untouched qubits) the gates run once and all shots are drawn from the final state
    (shot path "sampled"). Clifford circuits on the stabilizer method, mid-circuit measurements,
    resets and Pauli gates conditioned on them included, are sampled by Pauli frames, many shots
    per word ("frames"). Dynamic circuits on the statevector and sparse methods run once up to each
    mid-circuit measurement and split their shots by its outcome ("branches",
    kxsim.qiskit.branching). Otherwise each shot is its own program - reset, gates, reads into its
    own read flags - and the shots go out in as few put_instructions calls as the record count
    allows ("per-shot"). Circuits of the bit route are deterministic and run once
    ("deterministic"). No path limits the shot count.

    seed_simulator: seeds the engine (``random_seed``: its process-wide generator, and the
    stabilizer's generator at each reset) and the sampler of final states, so runs repeat on
    every back end, mid-circuit measurements included. Remote runs
    repeat only when the executor was started with a fixed ``--seed``. The k-th experiment of one
    run is seeded with seed_simulator + k.

    remote: "host:port" of an executor (``python -m kxsim serve``); the records then stream
    through a StreamConnect filter and every shot runs as its own program there, on the
    executor's back end (records are prepared for ``method``; the metadata's method is the one
    the executor ran, when it says which).

    parameter_binds: as qiskit-aer takes it, one ``{parameter: [values]}`` per circuit, every
    list of one circuit of the same length; each value index is one experiment, circuit by
    circuit in the order given.

    Conditions: ``if_test`` on one clbit becomes the flag reference of that clbit; register
    values and Boolean expressions of clbits (==, !=, not, and, or) are combined with flag NANDs
    into scratch flags. ``for_loop`` over a known range is unrolled, ``break_loop`` and
    ``continue_loop`` become flags. ``while_loop`` and ``switch_case`` are decided per shot from
    Python between batches (kxsim.qiskit.dynamic); a while loop that passes
    kxsim.qiskit.dynamic.MAX_WHILE_ITERATIONS times in one shot raises KxsimError.

    Options that would change the result and are not supported raise KxsimError: ``meas_level``
    other than 2 (classified bits) and ``init_qubits=False`` (every shot starts from |0...0>).
    ``meas_return`` ("single" or "avg") concerns level-1 data only and changes nothing here.
    Results carry ``time_taken`` (seconds), for the job and for each experiment.

    noise_model: a ``qiskit_aer.noise.NoiseModel`` (``KxsimBackend(noise_model=...)`` or
    ``run(..., noise_model=...)``; needs qiskit-aer). Its errors act on the circuit's instructions
    as the route runs them (after any transpilation to the native gates), every shot as its own
    program, which is exact in distribution; "auto" then takes the stabilizer for Clifford circuits
    whose errors are all Pauli channels and the state vector otherwise (``kxsim.qiskit.noise``).
    Each result's metadata names the way its shots ran as "shot_path".

    precision: "double" (the default) or "single" (``KxsimBackend(precision=...)`` or
    ``run(..., precision=...)``): the state-vector runs hold complex64 amplitudes, half the memory
    and traffic, within about 1e-6 of double precision; refused for the methods "sparse",
    "stabilizer" and "bits" and through remote. With "auto", the runs that take the state vector
    use it.
    """

    def __init__(self, method: str = "auto", remote: str | None = None, noise_model=None,
                 precision: str = "double") -> None:
        super().__init__(name="kxsim", description="kxsim engine: state vector, sparse, stabilizer and bit back ends",
                         backend_version="0.1.0")
        self._target = native_target()
        _precision.check(precision, method, remote)
        self.set_options(method=method, remote=remote, noise_model=noise_model, precision=precision)

    @property
    def target(self) -> Target:
        return self._target

    @property
    def max_circuits(self) -> None:
        return None

    @classmethod
    def _default_options(cls):
        return Options(shots=1024, seed_simulator=None, method="auto", remote=None, memory=False,
                       parameter_binds=None, meas_level=2, meas_return="single", init_qubits=True,
                       noise_model=None, precision="double")

    def run(self, run_input: QuantumCircuit | list[QuantumCircuit], **options) -> KxsimJob:
        start = time.perf_counter()
        unknown = set(options) - set(self.options.__dict__)
        if unknown:
            raise KxsimError(f"unknown run options: {', '.join(sorted(unknown))}")
        opts = dict(self.options.__dict__)
        opts.update(options)
        _check_options(opts)
        circuits = [run_input] if isinstance(run_input, QuantumCircuit) else list(run_input)
        shots = int(opts["shots"])
        if shots < 0:
            raise KxsimError("shots must not be negative")
        seed = opts["seed_simulator"]
        noise = None
        if opts["noise_model"] is not None:
            noise = NoiseRecords(opts["noise_model"])
            noise = None if noise.is_ideal() else noise
        experiments = _bound_experiments(circuits, opts["parameter_binds"], self._target, noise is not None)
        with _precision.using(opts["precision"]):
            results = self._run_experiments(experiments, opts, shots, seed, noise)
        result = Result(backend_name=self.name, backend_version=self.backend_version, job_id=str(uuid.uuid4()),
                        success=True, results=results, time_taken=time.perf_counter() - start)
        return KxsimJob(self, result.job_id, result)

    @staticmethod
    def _run_experiments(experiments, opts, shots, seed, noise):
        results = []
        for k, circuit in enumerate(experiments):
            began = time.perf_counter()
            circuit_seed = None if seed is None else int(seed) + k
            bits, method, sampled, path = _execute(circuit, opts["method"], shots, circuit_seed, opts["remote"],
                                                   noise)
            results.append(_experiment_result(circuit, bits, shots, method, sampled, path, circuit_seed,
                                              opts["memory"], began))
        return results


def _check_options(opts):
    """Refuses the options that would change the result and that the backend does not support."""
    if opts["meas_level"] != 2:   # MeasLevel.CLASSIFIED compares equal to 2
        raise KxsimError(f"meas_level={opts['meas_level']!r} is not supported: the backend returns classified "
                         "bits only (meas_level=2)")
    if opts["init_qubits"] is not True:
        raise KxsimError(f"init_qubits={opts['init_qubits']!r} is not supported: every shot starts with its qubits "
                         "in |0> (init_qubits=True)")
    _precision.check(opts["precision"], opts["method"], opts["remote"])
    if opts["meas_return"] not in ("single", "avg"):
        raise KxsimError(f"meas_return={opts['meas_return']!r} is not supported: it is 'single' or 'avg' (which "
                         "concern meas_level=1 data only)")


def _bound_experiments(circuits, binds, target, noisy=False):
    """The experiments of a run: each circuit transpiled when it needs to be (for a noisy run
    merging no gates away, since each carries its errors), then bound once per value index of its
    parameter_binds entry."""
    if binds is not None:
        if isinstance(binds, dict):
            binds = [binds]
        binds = list(binds)
        if len(binds) != len(circuits):
            raise KxsimError(f"parameter_binds has {len(binds)} entries for {len(circuits)} circuits; give one "
                             "{parameter: [values]} per circuit")
    out = []
    for k, circuit in enumerate(circuits):
        if _needs_transpile(circuit):
            circuit = transpile(circuit, target=target, optimization_level=0 if noisy else 1)
        if binds is None or not binds[k]:
            out.append(circuit)
            continue
        values = {p: list(v) if np.ndim(v) else [v] for p, v in binds[k].items()}
        lengths = {len(v) for v in values.values()}
        if len(lengths) != 1:
            raise KxsimError(f"parameter_binds entry {k} has value lists of different lengths "
                             f"({', '.join(str(n) for n in sorted(lengths))}); each parameter needs one value per "
                             "experiment")
        missing = [str(p) for p in values if p not in circuit.parameters]
        if missing:
            raise KxsimError(f"parameter_binds entry {k} names {', '.join(missing)}, which circuit "
                             f"'{circuit.name}' does not have")
        for j in range(lengths.pop()):
            bound = circuit.assign_parameters({p: v[j] for p, v in values.items()}, inplace=False)
            bound.name = circuit.name      # the copy has a name of its own; the result names the circuit
            out.append(bound)
    return out


def shot_hex(bits: np.ndarray) -> list[str]:
    """Each shot's clbits (shots x clbits, clbit 0 first) as Qiskit's hexadecimal memory text."""
    if bits.shape[1] <= 63:
        return list(map(hex, _shot_values(bits).tolist()))
    return _engine.shot_hex(_byte_matrix(bits))


def _byte_matrix(bits):
    """The shots x clbits matrix as the engine's shot texts read it: bytes, a byte not 0 a 1."""
    if bits.dtype in (np.uint8, np.bool_) and bits.flags.c_contiguous:
        return bits
    return np.ascontiguousarray(bits != 0)


def _shot_values(bits):
    """Each shot's clbits (at most 63) as one integer, clbit 0 its lowest bit."""
    shots, m = bits.shape
    kind = np.uint16 if m <= 16 else np.uint32 if m <= 32 else np.uint64   # the narrowest that holds a shot
    values = np.zeros(shots, dtype=kind)
    for c in range(m):
        values |= bits[:, c].astype(kind) << kind(c)
    return values


_BINCOUNT_BITS = 20


def _shot_counts(bits):
    """Counts of each shot value as Qiskit's hexadecimal keys, from the distinct values only."""
    shots, m = bits.shape
    if shots == 0:
        return {}
    if m <= 63:
        values = _shot_values(bits)
        if m <= _BINCOUNT_BITS:      # a table of every value costs less than sorting the shots
            table = np.bincount(values.astype(np.intp), minlength=1 << m)
            distinct = np.flatnonzero(table)
            counts = table[distinct]
        else:
            distinct, counts = np.unique(values, return_counts=True)
        return dict(zip(map(hex, distinct.tolist()), counts.tolist()))
    return _engine.shot_counts(_byte_matrix(bits))   # ordered as packed rows compare


def _experiment_result(circuit, bits, shots, method, sampled, path, seed, memory, began):
    counts = _shot_counts(bits)
    data = ExperimentResultData(counts=counts, memory=shot_hex(bits) if memory else None)
    header = {"name": circuit.name, "memory_slots": circuit.num_clbits, "n_qubits": circuit.num_qubits,
              "creg_sizes": [[reg.name, reg.size] for reg in circuit.cregs],
              "clbit_labels": [[reg.name, i] for reg in circuit.cregs for i in range(reg.size)]}
    return ExperimentResult(shots=shots, success=True, data=data, header=header, seed_simulator=seed,
                            metadata={"method": method, "sampled": sampled, "shot_path": path},
                            time_taken=time.perf_counter() - began)
