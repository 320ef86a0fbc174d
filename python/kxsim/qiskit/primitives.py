"""Qiskit's V2 primitives on the engine: a sampler and an exact estimator."""
from __future__ import annotations

import math
import time

import numpy as np
from qiskit import transpile
from qiskit.primitives import BaseEstimatorV2, BaseSamplerV2, BitArray, DataBin, PrimitiveJob
from qiskit.primitives.containers import PrimitiveResult, PubResult, SamplerPubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub
from qiskit.primitives.containers.sampler_pub import SamplerPub

import _lib_kx_sim as kx
from kxsim import _engine
from kxsim import records as R
from kxsim.qiskit.backend import KxsimBackend
from kxsim.qiskit.common import FILTER_TYPES, FIRST_FLAG, METHODS, KxsimError, _one
from kxsim.qiskit.conversion import build_program
from kxsim.qiskit.execution import _execute, _Filter
from kxsim.qiskit.method_choice import _needs_transpile, choose_method
from kxsim.qiskit.noise import NoiseRecords
from kxsim.qiskit.tables import native_target


class SamplerV2(BaseSamplerV2):
    """Qiskit's V2 sampler on ``KxsimBackend``: one BitArray per classical register per pub.
    ``seed`` makes runs repeat (see ``KxsimBackend`` for which back ends do); ``method`` and
    ``noise_model`` as there (``options`` also takes aer's form, {"backend_options":
    {"noise_model": ...}})."""

    def __init__(self, *, default_shots: int = 1024, seed: int | None = None, method: str = "auto",
                 remote: str | None = None, noise_model=None, options: dict | None = None) -> None:
        backend_options = dict((options or {}).get("backend_options") or {})
        unknown = sorted(set(options or {}) - {"backend_options"}) + \
            [f"backend_options[{k!r}]" for k in sorted(backend_options) if k not in ("noise_model", "method")]
        if unknown:
            raise KxsimError(f"unsupported sampler options: {', '.join(unknown)}; the sampler takes "
                             "backend_options (noise_model, method)")
        noise_model = backend_options.get("noise_model", noise_model)
        method = backend_options.get("method", method)
        self._noise = None
        if noise_model is not None:
            noise = NoiseRecords(noise_model)
            self._noise = None if noise.is_ideal() else noise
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
            circuit = transpile(circuit, target=self._backend.target, optimization_level=0 if self._noise else 1)
        bound = pub.parameter_values.bind_all(circuit)
        arrays = {reg.name: np.zeros(pub.shape + (pub.shots, reg.size), dtype=bool) for reg in circuit.cregs}
        for j, index in enumerate(np.ndindex(*pub.shape)):
            seed = None if self._seed is None else int(self._seed) + 7919 * k + j
            bits = _execute(bound[index], self._method, pub.shots, seed, self._remote, self._noise)[0]
            for reg in circuit.cregs:
                positions = [circuit.find_bit(b).index for b in reg]
                arrays[reg.name][index] = bits[:, positions].astype(bool)
        data = {name: BitArray.from_bool_array(a, order="little") for name, a in arrays.items()}
        return SamplerPubResult(DataBin(**data, shape=pub.shape), metadata={"shots": pub.shots})


_ESTIMATOR_OPTIONS = {"default_precision": None, "backend_options": {"method", "noise_model"},
                      "run_options": {"seed_simulator"}}
DENSE_ESTIMATOR_LIMIT = 32   # widest register the estimator puts on a full state vector
SPARSE_QUBIT_LIMIT = 63      # widest register of the sparse back end
OBSERVABLE_BLOCK = 4096      # Pauli terms per block of the tableau's matrix products
MAX_TRAJECTORIES = 1_000_000  # trajectories a noisy estimate may ask for (precision 0.001)


class EstimatorV2(BaseEstimatorV2):
    """Qiskit's V2 estimator: exact expectation values of Pauli observables, the back end chosen
    per parameter binding as ``method="auto"`` chooses (``choose_method``):

    - "stabilizer" (Clifford circuits, any width): <P> is 1 or -1 when +P or -P is in the
      stabilizer group and 0 otherwise, decided from the tableau by GF(2) matrix products over
      all the Pauli terms of a binding at once;
    - "sparse" (up to 63 qubits while few amplitudes are non-zero): <psi|P|psi> over the
      non-zero terms of the list;
    - "bits" (basis states): 0 for any X or Y, else the Z parity of the state;
    - "statevector" (up to 32 qubits): from the engine's Pauli-product probability,
      <P> = 2 p(+1) - 1, so the state is never copied out.

    Precision as in qiskit-aer's estimator: 0 (the default) gives the exact values with stds 0;
    a positive precision adds normal noise of that standard deviation to every value (stds then
    equal the precision), drawn from ``numpy.random.default_rng(seed)`` afresh for each pub, so
    that a seeded run repeats. ``options`` takes aer's form, {"default_precision": ...,
    "backend_options": {"method": ..., "noise_model": ...}, "run_options": {"seed_simulator":
    ...}}; its entries win over the keywords. Circuits with measurements, resets or conditions are
    refused.

    With a noise model (``noise_model``, a qiskit_aer.noise.NoiseModel or its dict form):

    - a Clifford circuit whose errors are all Pauli channels gives exact values at any width:
      each Pauli term is carried back through the circuit, and every error it meets scales it by
      sum_Q p_Q (+1 or -1 as Q commutes with the term there or not), times the noise-free value;
    - any other noisy circuit averages the exact values of ceil(1 / precision^2) trajectories
      (each a noisy run drawn as the sampler draws it), so it needs a positive precision; the
      stds are then the trajectories' standard errors, and no further noise is added."""

    def __init__(self, *, default_precision: float = 0.0, seed: int | None = None, method: str = "auto",
                 noise_model=None, options: dict | None = None) -> None:
        options = dict(options or {})
        unknown = sorted(set(options) - set(_ESTIMATOR_OPTIONS))
        for key in ("backend_options", "run_options"):
            unknown += [f"{key}[{k!r}]" for k in sorted(options.get(key) or {}) if k not in _ESTIMATOR_OPTIONS[key]]
        if unknown:
            raise KxsimError(f"unsupported estimator options: {', '.join(unknown)}; the estimator takes "
                             "default_precision, backend_options (method, noise_model) and run_options "
                             "(seed_simulator)")
        default_precision = options.get("default_precision", default_precision)
        method = (options.get("backend_options") or {}).get("method", method)
        noise_model = (options.get("backend_options") or {}).get("noise_model", noise_model)
        self._noise = None
        if noise_model is not None:
            noise = NoiseRecords(noise_model)
            self._noise = None if noise.is_ideal() else noise
        seed = (options.get("run_options") or {}).get("seed_simulator", seed)
        if method not in METHODS:
            raise KxsimError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
        self._default_precision = default_precision
        self._seed = seed
        self._method = method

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
        return PrimitiveResult([self._run_pub(pub) for pub in pubs], metadata={"version": 2})

    def _run_pub(self, pub):
        start = time.perf_counter()
        circuit = pub.circuit
        if _needs_transpile(circuit):
            # noise attaches to the instructions as written: no optimisation may drop or merge them
            circuit = transpile(circuit, target=native_target(), optimization_level=0 if self._noise else 1)
        precision = float(pub.precision or 0.0)
        bound = pub.parameter_values.bind_all(circuit).ravel()
        observables = pub.observables.sparse_observables_array().ravel()
        x, z, ys, coeffs, owner = _pauli_table(observables, circuit.num_qubits)
        # one row of bytes per Pauli, so that each distinct Pauli is computed once per binding
        # whichever observables share it (the constant bit keeps rows non-empty at 0 qubits)
        keys = np.packbits(np.concatenate([x, z, np.ones((len(x), 1), dtype=np.uint8)], axis=1), axis=1)
        where, which = np.broadcast_arrays(np.arange(len(bound)).reshape(pub.parameter_values.shape),
                                           np.arange(len(observables)).reshape(pub.observables.shape))
        where, which = where.ravel(), which.ravel()
        evs = np.zeros(len(where), dtype=np.float64)
        errors = np.zeros(len(where), dtype=np.float64) if self._noise else None
        averaged = False
        methods = []
        for b, qc in enumerate(bound):
            positions = np.flatnonzero(where == b)
            needed = np.zeros(len(observables), dtype=bool)
            needed[which[positions]] = True
            rows = np.flatnonzero(needed[owner])
            _, first, inverse = np.unique(keys[rows], axis=0, return_index=True, return_inverse=True)
            picked = rows[first]

            def combine(values, rows=rows, inverse=inverse.ravel()):
                """The observables' values from their distinct Pauli terms' values."""
                return np.bincount(owner[rows], weights=coeffs[rows] * values[inverse], minlength=len(observables))

            if self._noise is None:
                method, values = _expectations(qc, self._method, x[picked], z[picked], ys[picked])
                evs[positions] = combine(values)[which[positions]]
            else:
                method, mean, error = _noisy_expectations(qc, self._method, self._noise, x[picked], z[picked],
                                                          ys[picked], combine, precision, self._seed, b)
                averaged = averaged or error is not None
                evs[positions] = mean[which[positions]]
                if error is not None:
                    errors[positions] = error[which[positions]]
            methods.append(method)
        evs = evs.reshape(pub.shape)
        if averaged:                 # trajectory means: their own spread, nothing added
            stds = errors.reshape(pub.shape)
        else:
            if precision > 0:
                evs = np.random.default_rng(self._seed).normal(evs, precision, evs.shape)
            stds = np.full(evs.shape, precision)
        simulator = {"method": methods[0] if len(set(methods)) == 1 else methods,
                     "time_taken_execute": time.perf_counter() - start}
        return PubResult(DataBin(evs=evs, stds=stds, shape=evs.shape),
                         metadata={"target_precision": precision, "circuit_metadata": pub.circuit.metadata,
                                   "simulator_metadata": simulator})


def _pauli_table(observables, n):
    """Every term of every SparseObservable as rows of X bits and Z bits (terms x n, column q =
    qubit q), with its number of Y letters, its real coefficient and the observable it belongs
    to. Projectors become Paulis first."""
    if not len(observables):
        empty = np.zeros((0, n), dtype=np.uint8)
        return empty, empty, np.zeros(0, dtype=np.int64), np.zeros(0), np.zeros(0, dtype=np.int64)
    bit_terms, qubits, lengths, coeffs = [], [], [], []
    for observable in observables:
        bits = np.asarray(observable.bit_terms, dtype=np.uint8)
        if np.any(bits & 0b1100):
            observable = observable.as_paulis()
            bits = np.asarray(observable.bit_terms, dtype=np.uint8)
        bit_terms.append(bits)
        qubits.append(np.asarray(observable.indices, dtype=np.int64))
        lengths.append(np.diff(np.asarray(observable.boundaries, dtype=np.int64)))
        coeffs.append(np.real(np.asarray(observable.coeffs)))
    lengths = np.concatenate(lengths)
    owner = np.repeat(np.arange(len(observables)), [len(c) for c in coeffs])
    row = np.repeat(np.arange(len(lengths)), lengths)
    bits = np.concatenate(bit_terms)
    x = np.zeros((len(lengths), n), dtype=np.uint8)
    z = np.zeros_like(x)
    x[row, np.concatenate(qubits)] = (bits >> 1) & 1          # X is 0b10, Z 0b01, Y 0b11
    z[row, np.concatenate(qubits)] = bits & 1
    ys = np.bincount(row, weights=bits == 3, minlength=len(lengths)).astype(np.int64)
    return x, z, ys, np.concatenate(coeffs).astype(np.float64), owner


def _masks(bits):
    """Rows of bits (at most 63 columns) as integer qubit masks."""
    weights = np.left_shift(np.uint64(1), np.arange(bits.shape[1], dtype=np.uint64))
    return (bits.astype(np.uint64) * weights).sum(axis=1, dtype=np.uint64)


def _expectations(circuit, method, px, pz, ny):
    """(the back end used, <P> of every Pauli term: rows of X bits px, Z bits pz, ny Y letters)
    for one bound circuit."""
    n = circuit.num_qubits
    if method == "auto":
        method, reason = choose_method(circuit)
    else:
        reason = f"method {method!r} was asked for"
    if method == "statevector" and n > DENSE_ESTIMATOR_LIMIT:
        raise KxsimError(f"the estimator cannot take this {n}-qubit circuit on the state vector ({reason}): a full "
                         f"state vector takes at most {DENSE_ESTIMATOR_LIMIT} qubits; wider circuits run when "
                         f"they are Clifford (method 'stabilizer', any width) or keep a sparse state "
                         f"(method 'sparse', at most {SPARSE_QUBIT_LIMIT} qubits)")
    if method == "sparse" and n > SPARSE_QUBIT_LIMIT:
        raise KxsimError(f"the sparse back end takes at most {SPARSE_QUBIT_LIMIT} qubits, not {n}; wider circuits "
                         "run when they are Clifford (method 'stabilizer') or keep a basis state (method 'bits')")
    if method not in FILTER_TYPES:
        raise KxsimError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
    prog = _estimator_program(circuit, method)
    if n == 0 or not len(px):
        return method, np.ones(len(px))
    f = _Filter(method)
    try:
        f.put(np.concatenate([_one("reset", target_mask=n), prog.records]))
        return method, _state_expectations(f, method, n, px, pz, ny)
    finally:
        f.close()


def _estimator_program(circuit, method, noise=None):
    prog = build_program(circuit, method, noise)
    if prog.measures or prog.has_control_flow or np.any(prog.records["opcode"] == R.OP_qc_alloc):
        raise KxsimError("the estimator takes circuits without measurements, resets or conditions")
    return prog


def _state_expectations(f, method, n, px, pz, ny):
    """<P> of every Pauli term in the state filter ``f`` holds."""
    if method == "stabilizer":
        return _tableau_expectations(_engine.tableau(f.handle), px, pz, ny)
    if method == "bits":
        return _basis_expectations(_read_all(f, n), px, pz)
    if method == "sparse":
        count = kx.peek_num_nonzero_terms(f.handle)
        idx = np.zeros(count, dtype=np.uint64)
        amp = np.zeros(count, dtype=np.complex128)
        kx.peek_n_biggest_terms(f.handle, count, idx, amp)
        return _term_expectations(idx, amp, _masks(px), _masks(pz), ny)
    xs, zs = _masks(px).tolist(), _masks(pz).tolist()
    return np.array([1.0 if x == 0 and z == 0 else 2.0 * kx.pps(f.handle, x, z) - 1.0 for x, z in zip(xs, zs)])


def _noisy_expectations(circuit, method, noise, px, pz, ny, combine, precision, seed, binding):
    """(the back end used, the observables' values, their standard errors or None when exact)
    under ``noise``; ``combine`` makes the observables' values of the Pauli terms' values."""
    from kxsim.qiskit.noise import noisy_method

    method = noisy_method(circuit, method, noise)
    n = circuit.num_qubits
    if method == "stabilizer":
        values = _expectations(circuit, "stabilizer", px, pz, ny)[1]
        return method, combine(values * _pauli_noise_factors(circuit, noise, px, pz)), None
    if precision <= 0:
        raise KxsimError("an exact expectation value under this noise model needs a Clifford circuit with Pauli "
                         "errors only; for other circuits and errors give a positive precision, and the estimator "
                         "averages that many noisy trajectories (1 / precision^2)")
    count = math.ceil(1.0 / precision ** 2)
    if count > MAX_TRAJECTORIES:
        raise KxsimError(f"precision {precision} needs {count} noisy trajectories; the estimator runs at most "
                         f"{MAX_TRAJECTORIES} (precision {1 / math.sqrt(MAX_TRAJECTORIES)})")
    if method == "sparse" and n > SPARSE_QUBIT_LIMIT or method == "statevector" and n > DENSE_ESTIMATOR_LIMIT:
        _expectations(circuit, method, px[:0], pz[:0], ny[:0])   # the width refusal, with its message
    prog = _estimator_program(circuit, method, noise)
    program = np.concatenate([_one("reset", target_mask=n), prog.records])
    total = squares = 0.0
    f = _Filter(method)
    try:
        if seed is not None:
            kx.random_seed(f.handle, (int(seed) + 7919 * binding) & 0xFFFFFFFF)
        for _ in range(count):
            f.put(program)
            values = combine(_state_expectations(f, method, n, px, pz, ny))
            total = total + values
            squares = squares + values * values
    finally:
        f.close()
    mean = total / count
    spread = np.maximum(squares / count - mean * mean, 0.0)
    return method, mean, np.sqrt(spread / count)


def _pauli_noise_factors(circuit, noise, px, pz):
    """The factor by which the Pauli errors of a Clifford circuit scale each Pauli term's
    noise-free value. Carried back from the end (P -> G^dagger P G, signs dropped: only where P
    commutes with an error matters), the term meets each error right after its instruction; a
    Pauli channel multiplies it by sum_Q p_Q (-1)^(Q anticommutes with it there)."""
    from qiskit.quantum_info import Clifford

    x, z = px.astype(np.uint8).copy(), pz.astype(np.uint8).copy()
    factors = np.ones(len(x))
    maps, channels = {}, {}
    for inst in reversed(circuit.data):
        if inst.name == "barrier" or not inst.qubits:
            continue
        qubits = [circuit.find_bit(q).index for q in inst.qubits]
        found = noise._channel(inst.name, tuple(qubits))
        if found is not None:
            key = found[0].tobytes()
            if key not in channels:
                channels[key] = _pauli_probabilities(found[0])
            factors *= _channel_factor(channels[key], x[:, qubits], z[:, qubits])
        if inst.name in ("id", "delay"):
            continue
        key = (inst.name, tuple(float(p) for p in inst.operation.params))
        if key not in maps:
            # the images of X_j and Z_j under G^dagger . G, as rows over (x bits | z bits)
            table = Clifford(inst.operation).adjoint().tableau[:, :-1].astype(np.uint8)
            maps[key] = table
        table = maps[key]
        k = len(qubits)
        bits = np.concatenate([x[:, qubits], z[:, qubits]], axis=1)
        image = (bits.astype(np.int64) @ table) & 1
        x[:, qubits], z[:, qubits] = image[:, :k], image[:, k:]
    return factors


def _pauli_probabilities(ops):
    """(X bits, Z bits, probability) of every Pauli a Pauli channel with Kraus operators ``ops``
    on k qubits applies with a non-zero probability (bit j of an index = the channel's qubit j,
    as in qiskit's matrices): p_Q = sum_K |Tr(Q^dagger K)|^2 / 4^k."""
    from qiskit.quantum_info import Pauli

    k = int(round(np.log2(ops.shape[-1])))
    found = []
    for code in range(1 << (2 * k)):
        qx = np.array([(code >> j) & 1 for j in range(k)], dtype=np.int64)
        qz = np.array([(code >> (k + j)) & 1 for j in range(k)], dtype=np.int64)
        matrix = Pauli((qz.astype(bool), qx.astype(bool))).to_matrix()
        p = sum(abs(np.trace(matrix.conj().T @ m)) ** 2 for m in ops) / (1 << (2 * k))
        if p > 0:
            found.append((qx, qz, p))
    return found


def _channel_factor(paulis, x, z):
    """sum_Q p_Q (-1)^(Q anticommutes with the Paulis of rows x, z) over ``paulis``, the
    channel's (X bits, Z bits, p_Q)."""
    factor = np.zeros(len(x))
    x, z = x.astype(np.int64), z.astype(np.int64)
    for qx, qz, p in paulis:
        factor += p * (1.0 - 2.0 * ((x @ qz + z @ qx) & 1))
    return factor


def _tableau_expectations(tableau, px, pz, ny):
    """<P> of a stabilizer state for every Pauli term (rows of px, pz with ny Y letters).

    P anticommutes with some generator: 0. Otherwise +P or -P is in the group, as the product of
    the generators g_i whose destabilizer anticommutes with P. Written as i^q X^x Z^z (a Y letter
    is i X Z), the product of those generators in increasing order is i^(sum q_i) (-1)^s X^x Z^z
    with s = sum over selected a < b of z_a . x_b (each Z moved past the later X's), and P itself
    is i^ny X^x Z^z; the difference of the two powers of i gives the sign. Every step is a
    matrix product over GF(2), done in float32 (exact: no sum exceeds a few times n)."""
    x, z, phase = tableau
    n = x.shape[1]
    dx, dz = x[:n].astype(np.float32), z[:n].astype(np.float32)
    gx, gz = x[n:].astype(np.float32), z[n:].astype(np.float32)
    powers = (phase[n:].astype(np.int64) + (x[n:] & z[n:]).sum(axis=1)) % 4
    later = np.triu((gz @ gx.T).astype(np.int64) & 1, 1).astype(np.float32)
    out = np.zeros(len(px))
    for lo in range(0, len(px), OBSERVABLE_BLOCK):
        bx = px[lo:lo + OBSERVABLE_BLOCK].astype(np.float32)
        bz = pz[lo:lo + OBSERVABLE_BLOCK].astype(np.float32)
        commutes = ~((bx @ gz.T + bz @ gx.T).astype(np.int64) & 1).any(axis=1)
        chosen = (bx @ dz.T + bz @ dx.T).astype(np.int64) & 1
        c = chosen.astype(np.float32)
        s = (((c @ later).astype(np.int64) & 1) * chosen).sum(axis=1) & 1
        power = (chosen @ powers + 2 * s - ny[lo:lo + OBSERVABLE_BLOCK]) % 4
        out[lo:lo + len(bx)] = np.where(commutes, np.where(power == 0, 1.0, -1.0), 0.0)
    return out


def _read_all(f, n):
    """The basis state of a "bits" filter, one read per qubit into flags FIRST_FLAG + q."""
    qubits = np.arange(n, dtype=np.uint64)
    reads = np.zeros(n, dtype=R.RECORD_DTYPE)
    reads["opcode"] = R.OP_qc_read
    reads["target_mask"] = np.left_shift(np.uint64(1), qubits & np.uint64(63))
    reads["target_offset"] = (qubits >> np.uint64(6)) * np.uint64(64)
    reads["result_flag"] = FIRST_FLAG + np.arange(n)
    f.put(reads)
    return f.flags(FIRST_FLAG, n)[0]


def _basis_expectations(bits, px, pz):
    """<P> of a basis state (up to a phase): 0 when P flips a qubit, else its Z parity."""
    parity = (pz.astype(np.int64) @ bits.astype(np.int64)) & 1
    return np.where(px.any(axis=1), 0.0, 1.0 - 2.0 * parity)


def _term_expectations(indices, amplitudes, xs, zs, ny):
    """<psi|P|psi> over the terms of a sparse state, P|k> = i^ny (-1)^|k & z| |k ^ x>: each
    term meets its partner k ^ x by a binary search in the sorted indices."""
    order = np.argsort(indices)
    idx, amp = indices[order], amplitudes[order]
    out = np.zeros(len(xs))
    for t, (x, z, k) in enumerate(zip(xs.tolist(), zs.tolist(), ny.tolist())):
        sign = 1.0 - 2.0 * (np.bitwise_count(idx & np.uint64(z)) & 1)
        if x == 0:
            partner = amp
        else:
            target = idx ^ np.uint64(x)
            pos = np.minimum(np.searchsorted(idx, target), len(idx) - 1)
            partner = np.where(idx[pos] == target, amp[pos], 0.0)
        total = np.sum(np.conj(partner) * amp * sign) * (1j ** k)
        out[t] = total.real
    return out
