"""Running a converted circuit on an engine filter: repeated shots, shots sampled from one final
state, and the final state itself."""
from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from qiskit import QuantumCircuit, transpile

import _lib_kx_sim as kx
from kxsim import _engine
from kxsim import progress
from kxsim import records as R
from kxsim import executor_type, refusal
from kxsim.engine_messages import routed
from kxsim.qiskit.branching import branch_shots
from kxsim.qiskit.common import (FILTER_TYPES, FIRST_FLAG, FLAG_MODULUS, METHODS, RECORDS_PER_CALL, KxsimError,
                                 _flag_nand, _one)
from kxsim.qiskit.conversion import build_program
from kxsim.qiskit.frames import frame_shots
from kxsim.qiskit.method_choice import _needs_transpile, choose_method
from kxsim.qiskit.noise import noisy_method
from kxsim.qiskit import precision as _precision
from kxsim.qiskit.tables import native_target
from kxsim.qiskit.trajectories import trajectory_shots

FLAG_BLOCK = 1 << 20   # read flags looked up per block of a flag matrix
FUSED_QUBITS = 4       # gate fusion of the final-state paths: dense matrices on up to 4 qubits


def _signed_shift(refs, offset):
    """Flag references moved by ``offset`` flags, constants (0, 1, -1) left alone."""
    refs = refs.astype(np.int64)
    mag = np.abs(refs)
    return np.where(mag >= 2, np.sign(refs) * (mag + offset), refs)


def _shot_copies(template, stride, first_shot, count):
    """``count`` copies of the shot template, shot s with its flags moved by s * stride."""
    reps = np.tile(template, count)
    offsets = np.repeat((first_shot + np.arange(count, dtype=np.int64)) * stride, len(template))
    reps["classical_condition"] = _signed_shift(reps["classical_condition"], offsets)
    has_flag = (reps["opcode"] == R.OP_qc_read) | (reps["opcode"] == R.OP_qc_flag_nand) | \
        (reps["opcode"] == R.OP_qc_write) | (reps["opcode"] == R.OP_qc_ppm) | (reps["opcode"] == R.OP_qc_readout_error)
    reps["result_flag"] = np.where(has_flag, _signed_shift(reps["result_flag"], offsets), reps["result_flag"])
    nand = reps["opcode"] == R.OP_qc_flag_nand
    if nand.any():
        for field in ("target_mask", "condition_mask"):
            moved = _signed_shift(reps[field].view(np.int64), offsets).view(np.uint64)
            reps[field] = np.where(nand, moved, reps[field])
    return reps


class _Filter:
    """One engine filter for one circuit: local by type name, or a StreamConnect to a remote
    executor (then the executor's own type does the work)."""

    def __init__(self, method, remote=None, timeout=600.0):
        self.remote = remote is not None
        if self.remote:
            host, _, port = remote.rpartition(":")
            if not host or not port.isdigit():
                raise KxsimError(f"remote address {remote!r} is not of the form host:port")
            self.handle = kx.new_native_filter("StreamConnect")
            # "Connected ok." and the connection errors go to logging, not into the caller's output
            with routed():
                status = kx.connect(self.handle, host, int(port), float(timeout))
            if status:
                kx.delete_native_filter(self.handle)
                raise KxsimError(status.strip())
            refusal.ask(self.handle)
        else:
            self.handle = kx.new_native_filter(FILTER_TYPES[method])
            _precision.apply(self.handle, method)

    def put(self, records):
        if self.remote:
            records = np.concatenate([records, _one("fetch")])
        records = np.ascontiguousarray(records)
        try:
            with routed():      # a connection the executor closed after answering says so
                kx.put_instructions(self.handle, records, len(records))
        except RuntimeError as error:      # the engine's refusal, in the route's own error type
            if self.remote:
                reasoned = _remote_error(error)
                if reasoned is not error:
                    raise reasoned from error
            raise KxsimError(str(error)) from error

    def flags(self, first, count, rows=1, stride=0):
        """Read flags first + r * stride + c (r < rows, c < count) as a rows x count uint8 matrix,
        from one copy of the filter's flag words; the flag numbers must lie below FLAG_MODULUS."""
        words = _engine.read_flags(self.handle)
        out = np.zeros((rows, count), dtype=np.uint8)
        columns = np.arange(count, dtype=np.int64)
        step = max(1, FLAG_BLOCK // max(count, 1))
        for lo in range(0, rows, step):   # in blocks, so that the index arrays stay small
            numbers = first + np.arange(lo, min(rows, lo + step), dtype=np.int64)[:, None] * stride + columns
            word = numbers >> 6
            held = word < len(words)
            out[lo:lo + len(numbers)][held] = (words[word[held]] >> (numbers[held] & 63).astype(np.uint64)) & 1
        return out

    def close(self):
        if self.remote:
            kx.disconnect(self.handle)
        kx.delete_native_filter(self.handle)


# The executor's filter types as the route's methods (the distributed one holds a state vector)
_TYPE_METHODS = {t: m for m, t in FILTER_TYPES.items()} | {"StreamDistributedQPU": "statevector"}


def executor_method(f, first_flag):
    """The method of the executor behind a remote filter, None when it does not say; its answer
    lands in flags ``first_flag`` onwards, which the run must not use."""
    if first_flag + executor_type.TYPE_BITS >= FLAG_MODULUS:
        return None
    f.put(executor_type.question(first_flag))
    number = int(f.flags(first_flag, executor_type.TYPE_BITS)[0] @ (1 << np.arange(executor_type.TYPE_BITS)))
    return _TYPE_METHODS.get(executor_type.type_of(number))


def _remote_error(error):
    """A remote run's failure; led by the executor's reason when it gave one."""
    reason = refusal.reason_of(error)
    if reason is None:
        return error
    return KxsimError(f"the executor ended the connection: {reason}")


def _repeated_shots(prog, shots, remote, seed, info=None):
    """Every shot as its own program (reset, gates, reads), as many shots per put_instructions
    call as fit in about RECORDS_PER_CALL records; returns the shots x clbits bit matrix.
    ``info`` (a dict), when given, receives the "method" of a remote executor (None when it does
    not say).

    Shot s reads into its own flags from FIRST_FLAG + s * stride on. When the shots need more
    flags than the flag numbers hold, the numbering starts again at FIRST_FLAG for the next chunk;
    from then on every shot first clears its flags, so that a clbit no measurement has set in
    this shot still reads 0."""
    stride = max(prog.stride, 1)
    window = (FLAG_MODULUS - 1 - FIRST_FLAG) // stride     # shots whose flags fit below the modulus
    if window < 1:
        raise KxsimError(f"{shots} shots of {prog.stride} classical bits need more than {FLAG_MODULUS} read "
                         "flags; run fewer shots per job")
    template = np.concatenate([_one("reset", target_mask=prog.num_qubits), prog.records])
    reuse = FIRST_FLAG + shots * stride >= FLAG_MODULUS
    cleared = template
    if reuse:
        clear = np.concatenate([_flag_nand(1, 1, FIRST_FLAG + j) for j in range(stride)])
        cleared = np.concatenate([clear, template])
    per_call = max(1, min(shots, RECORDS_PER_CALL // len(cleared), window))
    bits = np.zeros((shots, prog.num_clbits), dtype=np.uint8)
    f = _Filter(prog.method, remote)
    try:
        if seed is not None and not remote:
            kx.random_seed(f.handle, int(seed) & 0xFFFFFFFF)
        base, dirty = 0, False     # the shot whose flags start at FIRST_FLAG; whether flags were used
        top = FIRST_FLAG           # the highest flag a chunk has written
        for first in range(0, shots, per_call):
            count = min(per_call, shots - first)
            if first - base + count > window:
                base, dirty = first, True
            # writing the chunk's highest flag first allocates every flag word the chunk uses, so
            # that a condition on a clbit's inverse reads 1 for a clbit no measurement has set
            top = max(top, FIRST_FLAG + (first - base + count) * stride)
            head = _flag_nand(1, 1, FIRST_FLAG + (first - base + count) * stride)
            f.put(np.concatenate([head, _shot_copies(cleared if dirty else template, stride, first - base, count)]))
            if prog.num_clbits:
                bits[first:first + count] = f.flags(FIRST_FLAG + (first - base) * stride, prog.num_clbits, count,
                                                    stride)
            progress.report(first + count, shots)
        if remote and info is not None:
            info["method"] = executor_method(f, top + 1)
    finally:
        f.close()
    return bits


def _final_clbits(prog):
    """(qubits, clbits) of the measurements that decide each clbit's value (the last one)."""
    last = {}
    for q, c in prog.measures:
        last[c] = q
    clbits = np.array(sorted(last), dtype=np.int64)
    qubits = np.array([last[c] for c in clbits.tolist()], dtype=np.int64)
    return qubits, clbits


def _sample_amplitudes(probabilities, indices, shots, rng):
    cdf = np.cumsum(probabilities)
    picks = np.searchsorted(cdf, rng.random(shots) * cdf[-1], side="right")
    return indices[np.minimum(picks, len(indices) - 1)] if indices is not None else np.minimum(picks, len(cdf) - 1)


SAMPLE_CHUNK = 1 << 12   # amplitudes per chunk of the two-level draw from a full state
THREAD_CHUNKS = 1 << 8   # chunks (16 MiB of amplitudes) a summing thread gets at least


def _cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _chunk_sums(pairs, threads=None):
    """The sum of squares of each row of ``pairs``. A large state is split by rows over threads
    (NumPy's einsum runs without the interpreter lock), since one thread reads it at a fraction
    of the memory's speed; each row is summed as a single call would sum it, so the sums are the
    same to the bit on every thread count."""
    rows = len(pairs)
    threads = max(1, min(threads or _cpu_count(), rows // THREAD_CHUNKS))
    if threads == 1:
        return np.einsum("ij,ij->i", pairs, pairs)
    sums = np.empty(rows)
    step = -(-rows // threads)

    def part(first):
        rows_here = slice(first, first + step)
        np.einsum("ij,ij->i", pairs[rows_here], pairs[rows_here], out=sums[rows_here])

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(part, range(0, rows, step)))
    return sums


def _state_buffer(n):
    """A complex128 array of 2^n amplitudes for the engine to work in, starting on a cache line:
    the kernels run slower on the 16-byte offset at which a large allocation starts. Left
    unwritten: the reset that follows writes every amplitude (on the engine's threads), and a
    few MB from the heap would otherwise be zeroed twice, once here on one thread."""
    raw = np.empty((1 << n) + 4, dtype=np.complex128)
    skip = (-raw.ctypes.data % 64) // 16
    return raw[skip:skip + (1 << n)]


def _sample_state(state, shots, rng):
    """Basis indices drawn from |amplitude|^2 of a full state vector. Large states go in two
    levels: the probability of each chunk of SAMPLE_CHUNK amplitudes (one pass over the state,
    without an array of 2^n probabilities), then a draw inside the chunks that were hit."""
    n = len(state)
    if n < 64 * SAMPLE_CHUNK:
        return _sample_amplitudes(state.real ** 2 + state.imag ** 2, None, shots, rng)
    pairs = state.view(np.float64).reshape(-1, 2 * SAMPLE_CHUNK)
    sums = _chunk_sums(pairs)
    cum = np.cumsum(sums)
    u = rng.random(shots) * cum[-1]
    chunk = np.minimum(np.searchsorted(cum, u, side="right"), len(cum) - 1)
    inside = u - (cum[chunk] - sums[chunk])
    picks = np.empty(shots, dtype=np.int64)
    for c in np.unique(chunk).tolist():
        hit = chunk == c
        row = pairs[c]
        cdf = np.cumsum(row[0::2] ** 2 + row[1::2] ** 2)
        picks[hit] = c * SAMPLE_CHUNK + np.minimum(np.searchsorted(cdf, inside[hit], side="right"), SAMPLE_CHUNK - 1)
    return picks


def _available_memory():
    """Bytes of memory the system can still hand out (0 where it does not say)."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


SPARSE_PEEK_TERMS = 4096   # the largest-terms query sorts by insertion: fine for a few thousand terms


def _sampled_shots(prog, shots, seed):
    """Terminal measurements: one simulation of the gates, then every shot drawn from the final
    state (a state vector, the sparse list or the stabilizer tableau) with NumPy's generator
    seeded by ``seed``. None when a wide sparse list is too long to copy out; the shots then
    run as repeated programs."""
    rng = np.random.default_rng(seed)
    qubits, clbits = _final_clbits(prog)
    bits = np.zeros((shots, prog.num_clbits), dtype=np.uint8)
    if not len(clbits) or shots == 0:
        return bits
    gates = prog.records[prog.records["opcode"] != R.OP_qc_read]
    f = _Filter(prog.method)
    try:
        if prog.method == "statevector":
            _engine.set_gate_fusion(f.handle, FUSED_QUBITS)   # results within rounding; shots are drawn anyway
        if seed is not None:
            kx.random_seed(f.handle, int(seed) & 0xFFFFFFFF)
        n = prog.num_qubits
        # The state vector works in a NumPy array of ours, so that sampling needs no copy of it
        # (a second full state); only when the array surely fits, so that the engine's own memory
        # check still refuses a register that does not.
        state = None
        # (A single-precision register keeps amplitudes of its own: no complex128 array to share.)
        if prog.method == "statevector" and _precision.current() == "double" and n >= 1 and \
                (16 << n) <= _available_memory() // 2:
            state = _state_buffer(n)
            kx.override_state_buffer(f.handle, state)
        f.put(np.concatenate([_one("reset", target_mask=n), gates]))
        if prog.method == "stabilizer":
            values = _sample_tableau(f, prog.num_qubits, qubits, shots, rng)
            bits[:, clbits] = values
            return bits
        if state is not None:
            picks = _sample_state(state, shots, rng)
        else:
            picks = _state_picks(f.handle, prog.method, n, shots, rng)
            if picks is None:
                return None
        bits[:, clbits] = (picks[:, None] >> qubits[None, :]) & 1
        return bits
    finally:
        f.close()


def _state_picks(handle, method, n, shots, rng):
    """Basis indices of ``shots`` draws from a filter's current state (a state vector or the
    sparse list); None when a wide sparse list is too long to copy out."""
    count = kx.peek_num_nonzero_terms(handle) if method == "sparse" else 0
    if method == "statevector" or n <= 22 or (count > SPARSE_PEEK_TERMS and n <= 27):
        state = np.zeros(1 << n, dtype=np.complex128)
        kx.pull_state(handle, state)
        return _sample_state(state, shots, rng)
    if count > SPARSE_PEEK_TERMS:
        return None
    idx = np.zeros(count, dtype=np.uint64)
    amp = np.zeros(count, dtype=np.complex128)
    kx.peek_n_biggest_terms(handle, count, idx, amp)
    return _sample_amplitudes(amp.real ** 2 + amp.imag ** 2, idx.astype(np.int64), shots, rng)


def _sample_tableau(f, n, qubits, shots, rng):
    """Z-basis outcomes of a stabilizer state are uniform over an affine space: one outcome s0
    plus the span of the generators' X parts. One read gives s0; reducing it against an echelon
    basis of the span makes it the same for every run, so seeded runs repeat whatever the
    stabilizer's own generator draws. Each shot then adds a uniformly random
    combination of the generators' X parts (restricted to the measured qubits)."""
    xs = _engine.tableau(f.handle)[0][n:, qubits]   # the generators' X bits
    uq, inverse = np.unique(qubits, return_inverse=True)
    reads = np.zeros(len(uq), dtype=R.RECORD_DTYPE)
    reads["opcode"] = R.OP_qc_read
    reads["target_mask"] = np.left_shift(np.uint64(1), (uq & 63).astype(np.uint64))
    reads["target_offset"] = (uq >> 6).astype(np.uint64) * np.uint64(64)
    reads["result_flag"] = FIRST_FLAG + np.arange(len(uq))
    f.put(reads)
    s0 = f.flags(FIRST_FLAG, len(uq))[0][inverse]
    basis = _echelon(xs)
    for row, col in basis:
        if s0[col]:
            s0 ^= row
    choice = rng.integers(0, 2, size=(shots, n), dtype=np.uint8).astype(np.float32)
    combos = (choice @ xs.astype(np.float32)).astype(np.int64) & 1
    return (combos ^ s0[None, :]).astype(np.uint8)


def _echelon(rows):
    """A reduced echelon basis of the GF(2) row space, as (row, pivot column) pairs; rows are
    packed into bytes so that each elimination step is one XOR over the rows that need it."""
    n, m = rows.shape
    packed = np.packbits(rows, axis=1)
    r = 0
    pivots = []
    for col in range(m):
        byte, bit = col >> 3, np.uint8(0x80 >> (col & 7))
        column = (packed[r:, byte] & bit) != 0
        hits = np.flatnonzero(column)
        if not len(hits):
            continue
        p = hits[0] + r
        if p != r:
            packed[[r, p]] = packed[[p, r]]
        others = np.flatnonzero(packed[:, byte] & bit)
        others = others[others != r]
        packed[others] ^= packed[r]
        pivots.append(col)
        r += 1
        if r == n:
            break
    basis = np.unpackbits(packed[:r], axis=1, count=m)
    return list(zip(basis, pivots))


def _execute(circuit, method, shots, seed, remote, noise=None):
    """Runs one circuit; returns (bits matrix shots x clbits, method, sampled, shot path). The
    method is the one that ran: for a remote run the executor's, when it says which. The path
    is "sampled", "frames", "branches", "per-shot" or "deterministic". ``noise``
    (noise.NoiseRecords) adds the noise records: the stabilizer's Pauli noise goes into the frames,
    and otherwise every shot is its own program with them, which is exact in distribution."""
    if noise is not None:
        if remote:
            raise KxsimError("a noise model runs on the local back ends only, not through remote")
        from kxsim.qiskit import dynamic
        if dynamic.needs_driver(circuit):
            raise KxsimError("a noise model does not yet take while loops or switches (decided per shot from "
                             "Python); for loops and conditions it does")
        method = noisy_method(circuit, method, noise)
        if method not in FILTER_TYPES:
            raise KxsimError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
        prog = build_program(circuit, method, noise)
        bits = frame_shots(prog, shots, seed)   # Pauli noise on the stabilizer: drawn into the frames
        if bits is not None:
            return bits, method, False, "frames"
        if method in ("statevector", "sparse") and prog.num_qubits:
            return trajectory_shots(prog, shots, seed), method, False, "per-shot"
        return _repeated_shots(prog, shots, None, seed), method, False, "per-shot"
    if method == "auto":
        method = choose_method(circuit)[0]
    if method not in FILTER_TYPES:
        raise KxsimError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
    info = {"method": method}
    from kxsim.qiskit import dynamic   # the driver builds on this module
    if dynamic.needs_driver(circuit):
        if circuit.num_qubits == 0:
            return np.zeros((shots, circuit.num_clbits), dtype=np.uint8), method, False, "deterministic"
        if method == "bits" and not remote:
            bits = dynamic.run_driven(circuit, method, 1, seed, None)
            return np.repeat(bits, shots, axis=0), method, False, "deterministic"
        bits = dynamic.run_driven(circuit, method, shots, seed, remote, info)
        return bits, info["method"] or method, False, "per-shot"
    prog = build_program(circuit, method)
    if prog.num_qubits == 0:
        return np.zeros((shots, prog.num_clbits), dtype=np.uint8), method, False, "deterministic"
    if method == "bits" and not remote:
        # a basis-state program is deterministic: one run gives every shot
        bits = _repeated_shots(prog, 1, None, seed)
        return np.repeat(bits, shots, axis=0), method, False, "deterministic"
    if method == "stabilizer" and not remote:
        bits = frame_shots(prog, shots, seed)
        if bits is not None:
            return bits, method, False, "frames"
    if prog.terminal and not prog.has_control_flow and not remote:
        bits = _sampled_shots(prog, shots, seed)
        if bits is not None:
            return bits, method, True, "sampled"
    if method in ("statevector", "sparse") and not remote:
        bits = branch_shots(prog, shots, seed)
        if bits is not None:
            return bits, method, False, "branches"
    bits = _repeated_shots(prog, shots, remote, seed, info)
    return bits, info["method"] or method, False, "per-shot"


def statevector(circuit: QuantumCircuit, method: str = "statevector", precision: str = "double") -> np.ndarray:
    """The final state of a circuit without measurements, as a complex128 NumPy array of 2^n
    amplitudes in Qiskit's order (bit q of the index is qubit q), global phase included.
    method: "statevector" or "sparse" (the back ends that hold amplitudes). precision: "double"
    or "single" (statevector only: complex64 amplitudes inside, within about 1e-6 of double)."""
    if method not in ("statevector", "sparse"):
        raise KxsimError(f"statevector() needs amplitudes: method must be 'statevector' or 'sparse', not {method!r}")
    with _precision.using(_precision.check(precision, method)):
        return _final_state(circuit, method)


def _final_state(circuit, method):
    if _needs_transpile(circuit):
        circuit = transpile(circuit, target=native_target(), optimization_level=0)
    prog = build_program(circuit, method)
    if prog.measures or prog.has_control_flow or np.any(prog.records["opcode"] == R.OP_qc_alloc):
        raise KxsimError("statevector() takes circuits without measurements, resets or conditions")
    f = _Filter(method)
    try:
        if method == "statevector":
            _engine.set_gate_fusion(f.handle, FUSED_QUBITS)
        f.put(np.concatenate([_one("reset", target_mask=prog.num_qubits), prog.records]))
        state = np.zeros(1 << prog.num_qubits, dtype=np.complex128)
        kx.pull_state(f.handle, state)
    finally:
        f.close()
    if prog.global_phase:
        state *= np.exp(1j * prog.global_phase)
    return state
