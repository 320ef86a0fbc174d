"""Noisy shots on the state vector and the sparse list as quantum trajectories, many at once.

The records before the first channel, measurement or condition are the same in every shot: they
run once on one filter, and every shot starts from a copy of that state instead of a reset. The
rest runs per shot in the engine (``_engine.run_trajectories``), on worker threads with a random
stream per chunk of shots, so a seeded run gives the same bits whatever the thread count.

Small registers run one shot per thread with the register's own threads off; a wide register
(where a shot is long and two copies per thread would be large) runs on one worker, the register
threaded as usual. On the state vector up to BRANCH_QUBITS qubits, the shots of a chunk branch on
their draws and share the work up to the draw that sets them apart (up to 8 states per thread).
"""
from __future__ import annotations

import os

import numpy as np

import _lib_kx_sim as kx
from kxsim import _engine, progress
from kxsim import records as R
from kxsim.qiskit.branching import _GATES
from kxsim.qiskit import precision as _precision
from kxsim.qiskit.common import FILTER_TYPES, FIRST_FLAG, KxsimError, _flag_nand, _one

SHOTS_PER_CHUNK = 16      # the engine's chunk of shots with a stream of its own
PARALLEL_QUBITS = 20      # up to here one shot per thread; wider registers use their own threads
BRANCH_QUBITS = 18        # up to here shots branch on their draws (each thread then holds up to 8 states)
CHUNKS_PER_CALL = 16      # per thread and call; the progress bar advances between calls


def _threads(num_qubits, shots):
    if num_qubits > PARALLEL_QUBITS:
        return 1
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, -(-shots // SHOTS_PER_CHUNK)))


def shared_prefix_length(records):
    """How many leading records are unconditioned gates: the part every shot shares."""
    plain = np.isin(records["opcode"], np.fromiter(_GATES, dtype=np.uint64)) & (records["classical_condition"] == 0)
    rest = np.flatnonzero(~plain)
    return int(rest[0]) if len(rest) else len(records)


def trajectory_shots(prog, shots, seed, threads=None, branching=True):
    """The shots x clbits bit matrix of a noisy program on "statevector" or "sparse". With
    ``branching`` (the state vector), shots share the work up to the draw that sets them apart."""
    if prog.method not in ("statevector", "sparse"):
        raise KxsimError(f"trajectories run on the statevector and sparse methods, not {prog.method!r}")
    bits = np.zeros((shots, prog.num_clbits), dtype=np.uint8)
    if shots == 0:
        return bits
    threads = threads or _threads(prog.num_qubits, shots)
    branching = branching and prog.num_qubits <= BRANCH_QUBITS
    split = shared_prefix_length(prog.records)
    stride = max(prog.stride, 1)
    # Writing the shot's highest flag allocates every flag word it uses, so that a condition on a
    # clbit's inverse reads 1 for a clbit no measurement has set; the copies carry it.
    prefix = np.concatenate([_flag_nand(1, 1, FIRST_FLAG + stride), _one("reset", target_mask=prog.num_qubits),
                             prog.records[:split]])
    rest = np.ascontiguousarray(prog.records[split:])
    handle = kx.new_native_filter(FILTER_TYPES[prog.method])
    try:
        _precision.apply(handle, prog.method)
        if prog.num_qubits <= PARALLEL_QUBITS:
            # one block without worker threads: they would only contend with the shot threads, and
            # the channels' steps take a one-block register in two passes
            kx.setup_sim_params(handle, 0, 0, 1, 0, 0, 1, 0)
        try:
            kx.put_instructions(handle, np.ascontiguousarray(prefix), len(prefix))
        except RuntimeError as error:
            raise KxsimError(str(error)) from error
        step = SHOTS_PER_CHUNK * CHUNKS_PER_CALL * threads
        seed = None if seed is None else int(seed) % (1 << 64)
        for first in range(0, shots, step):
            count = min(step, shots - first)
            try:
                _engine.run_trajectories(handle, rest, first, count, seed, bits[first:first + count], FIRST_FLAG,
                                         threads, branching)
            except RuntimeError as error:
                raise KxsimError(str(error)) from error
            progress.report(first + count, shots)
    finally:
        kx.delete_native_filter(handle)
    return bits
