"""Qiskit's V2 primitives on the engine: a sampler and an exact estimator."""
from __future__ import annotations

import numpy as np
from qiskit import transpile
from qiskit.primitives import BaseEstimatorV2, BaseSamplerV2, BitArray, DataBin, PrimitiveJob
from qiskit.primitives.containers import PrimitiveResult, PubResult, SamplerPubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub
from qiskit.primitives.containers.sampler_pub import SamplerPub

import _lib_kx_sim as kx
from kxsim import records as R
from kxsim.qiskit.backend import KxsimBackend
from kxsim.qiskit.common import KxsimError, _one
from kxsim.qiskit.conversion import build_program
from kxsim.qiskit.execution import _execute, _Filter
from kxsim.qiskit.method_choice import _needs_transpile
from kxsim.qiskit.tables import native_target


class SamplerV2(BaseSamplerV2):
    """Qiskit's V2 sampler on ``KxsimBackend``: one BitArray per classical register per pub.
    ``seed`` makes runs repeat (see ``KxsimBackend`` for which back ends do); ``method`` as there."""

    def __init__(self, *, default_shots: int = 1024, seed: int | None = None, method: str = "auto",
                 remote: str | None = None) -> None:
        self._default_shots = default_shots
        self._seed = seed
        self._method = method
        self._remote = remote
        self._backend = KxsimBackend()

    @property
    def default_shots(self) -> int:
        return self._default_shots

    def run(self, pubs, *, shots: int | None = None) -> PrimitiveJob:
        shots = self._default_shots if shots is None else shots
        coerced = [SamplerPub.coerce(pub, shots) for pub in pubs]
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs):
        return PrimitiveResult([self._run_pub(k, pub) for k, pub in enumerate(pubs)], metadata={"version": 2})

    def _run_pub(self, k, pub):
        circuit = pub.circuit
        if _needs_transpile(circuit):
            circuit = transpile(circuit, target=self._backend.target, optimization_level=1)
        bound = pub.parameter_values.bind_all(circuit)
        arrays = {reg.name: np.zeros(pub.shape + (pub.shots, reg.size), dtype=bool) for reg in circuit.cregs}
        for j, index in enumerate(np.ndindex(*pub.shape)):
            seed = None if self._seed is None else int(self._seed) + 7919 * k + j
            bits, _, _ = _execute(bound[index], self._method, pub.shots, seed, self._remote)
            for reg in circuit.cregs:
                positions = [circuit.find_bit(b).index for b in reg]
                arrays[reg.name][index] = bits[:, positions].astype(bool)
        data = {name: BitArray.from_bool_array(a, order="little") for name, a in arrays.items()}
        return SamplerPubResult(DataBin(**data, shape=pub.shape), metadata={"shots": pub.shots})


def _pauli_masks(label):
    """X and Z masks of a Pauli label (rightmost character = qubit 0)."""
    x = z = 0
    for q, ch in enumerate(reversed(label)):
        if ch in "XY":
            x |= 1 << q
        if ch in "ZY":
            z |= 1 << q
    return x, z


class EstimatorV2(BaseEstimatorV2):
    """Qiskit's V2 estimator: exact expectation values of Pauli observables on the state-vector
    back end (StreamQPU), from the engine's Pauli-product probability (<P> = 2 p(+1) - 1), so
    the state is never copied out. A pub's precision (or ``default_precision``) above 0 adds
    normal noise of that standard deviation, seeded by ``seed``; precision 0 is exact."""

    def __init__(self, *, default_precision: float = 0.0, seed: int | None = None) -> None:
        self._default_precision = default_precision
        self._seed = seed

    @property
    def default_precision(self) -> float:
        return self._default_precision

    def run(self, pubs, *, precision: float | None = None) -> PrimitiveJob:
        precision = self._default_precision if precision is None else precision
        coerced = [EstimatorPub.coerce(pub, precision) for pub in pubs]
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs):
        rng = np.random.default_rng(self._seed)
        return PrimitiveResult([self._run_pub(pub, rng) for pub in pubs], metadata={"version": 2})

    def _run_pub(self, pub, rng):
        circuit = pub.circuit
        if _needs_transpile(circuit):
            circuit = transpile(circuit, target=native_target(), optimization_level=1)
        if circuit.num_qubits > 32:
            raise KxsimError("the estimator takes circuits of at most 32 qubits")
        bound = pub.parameter_values.bind_all(circuit)
        bc_circuits, bc_obs = np.broadcast_arrays(bound, pub.observables)
        evs = np.zeros(bc_circuits.shape, dtype=np.float64)
        for index in np.ndindex(*bc_circuits.shape):
            evs[index] = _expectation(bc_circuits[index], bc_obs[index])
        precision = pub.precision or 0.0
        if precision > 0:
            evs = evs + rng.normal(0.0, precision, size=evs.shape)
        stds = np.full(evs.shape, float(precision))
        return PubResult(DataBin(evs=evs, stds=stds, shape=evs.shape),
                         metadata={"target_precision": precision, "circuit_metadata": pub.circuit.metadata})


def _expectation(circuit, observable):
    prog = build_program(circuit, "statevector")
    if prog.measures or prog.has_control_flow or np.any(prog.records["opcode"] == R.OP_qc_alloc):
        raise KxsimError("the estimator takes circuits without measurements, resets or conditions")
    f = _Filter("statevector")
    try:
        f.put(np.concatenate([_one("reset", target_mask=max(prog.num_qubits, 1)), prog.records]))
        total = 0.0
        for label, coeff in observable.items():
            x, z = _pauli_masks(label)
            value = 1.0 if x == 0 and z == 0 else 2.0 * kx.pps(f.handle, x, z) - 1.0
            total += float(np.real(coeff)) * value
        return total
    finally:
        f.close()
