# The one home of the module's texts: the build writes its run-time docstrings and signature texts
# from this stub (tools/stub_docs.py); a function of the module without its entry here shows none.
"""The package's second engine module, kxsim._engine: engine state as NumPy arrays for kxsim's
own layers (kxsim.qiskit, the executor).

It reaches the filters of `_lib_kx_sim` by the same handles. Every function takes positional
arguments only; every failure raises RuntimeError with the engine's text: an unknown handle
"Error: native filter not found.", arguments of the wrong kind "Error: argument parsing error.".
"""
from typing import Callable, Optional, Tuple

import numpy as np
import numpy.typing as npt

# Where the engine's texts for its user ("Connected ok.", connection errors) go: called as
# handler(stream, text), stream "stdout" or "stderr" (where the engine prints the text without a
# handler), it returns True when it took the text and False to have it printed. None: printed.
# kxsim.engine_messages sets it.
_message_handler: Optional[Callable[[str, str], bool]]

def tableau(handle: int, /) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8], npt.NDArray[np.uint8]]:
    """The tableau of a "StreamCliffordQPU" filter as (x, z, phase): x and z are 2n x n arrays of
    bits (x[r, q] is the X bit of qubit q in row r), phase holds each row's phase (0 to 3). Rows
    0 .. n-1 are the destabilizers, rows n .. 2n-1 the generators, as the printout lists them.

    Raises "Error: tableau() needs a StreamCliffordQPU filter." for another filter type and
    "qc.reset() has not been called or did not succeed." before a reset.
    """

def read_flags(handle: int, /) -> npt.NDArray[np.uint64]:
    """A copy of the filter's read-flag words: flag n is bit n % 64 of word n // 64. The array has
    as many words as the filter has storage for; flags beyond it read 0."""

def read_flag_words(handle: int, /) -> int:
    """How many read-flag words the filter has storage for (the length `read_flags` returns),
    without copying them."""

def sample_frames(records: npt.NDArray, shots: int, seed: int | None, out: npt.NDArray[np.uint8],
                  first_flag: int, /) -> None:
    """Samples ``shots`` shots of a Clifford record stream (the records put_instructions takes,
    beginning with a reset) by Pauli frames, without a filter: one reference run on a stabilizer
    tableau, then the frames of blocks of a few thousand shots, one bit per shot, pushed through
    the gates together. Row s of ``out`` (a writeable C-contiguous shots x k uint8 or bool array,
    at least ``shots`` rows) receives shot s's read flags first_flag .. first_flag + k - 1, 0 or 1.
    Every flag starts at 0 in every shot. Memory: the tableau and one block of a few MB, whatever
    the shot count.

    seed: an integer from 0 to 2**32-1 seeds the engine's random source first (as random_seed
    does), so the run repeats; None draws from the source as it stands.

    Takes what the "StreamCliffordQPU" filter takes and refuses the rest with its texts. Besides,
    a record conditioned on a flag that a measurement set must be a Pauli gate or a flag NAND (a
    conditioned H, measurement or reset is refused), a forward jump may not test such a flag, and
    every qubit must lie in the register; a noise record's channel must be a Pauli channel (a
    Kraus channel that is none is refused, naming its id). Pauli noise is drawn into the frames of
    the shots it reaches and readout errors flip the stored flags, shot by shot from the seeded
    source. Bad arrays, a first_flag below 2 or an output with fewer rows than shots raise
    RuntimeError naming the argument. Ctrl-C ends the call between blocks.
    """

def set_gate_fusion(handle: int, qubits: int, /) -> None:
    """Gate fusion for the next reset of a "StreamQPU" filter: 0 (the default) applies every gate
    record on its own, so that the results are those of the record stream to the last bit; 1 to 5
    lets consecutive gates merge into dense matrices on up to that many qubits, each applied in
    one pass (chosen where one pass costs less than the gates' own), which rounds differently
    (differences of the order of 1e-15 per gate). Other filter types keep the value and ignore it.

    Raises "Error: set_gate_fusion() takes 0 (off) to 5 qubits, not <n>." for another value.
    """

def clone(handle: int, /) -> int:
    """A new filter of the same type as a "StreamQPU" or "StreamSparseQPU" filter, holding a copy
    of its state (amplitudes or terms), read flags, qints, simulation parameters and qubit
    debugging switch, in memory of its own; returns its handle. The copy's event list starts
    empty. Delete it with `delete_native_filter` like any other filter.

    Raises "Error: clone() needs a StreamQPU or StreamSparseQPU filter." for another filter type,
    and an error naming the bytes needed when the memory cannot hold the second state.
    """

def register_pauli_channel(num_qubits: int, probabilities: npt.ArrayLike, /) -> int:
    """Registers a Pauli channel on 1 or 2 qubits and returns its id, which `noise` records name in
    their `condition_mask`. `probabilities` are those of the 4^n - 1 Paulis other than the
    identity, by index: X, Y, Z for one qubit; for two, index c0 + 4 c1 with the codes
    0 I, 1 X, 2 Y, 3 Z of channel qubits 0 and 1 (index 1 is X on qubit 0, index 4 X on qubit 1).
    The identity takes the rest; more than 1 in total is refused."""

def register_kraus_channel(num_qubits: int, operators: npt.ArrayLike, /) -> int:
    """Registers the channel of Kraus operators (an array of k matrices of 2^n x 2^n, n = 1 or 2;
    bit j of a row or column index is channel qubit j) and returns its id. Operators whose
    sum of K^dagger K is not the identity are refused. On the state vector and the sparse back end
    each noise record is one trajectory step; a channel that is a Pauli channel (its process matrix
    in the Pauli basis is diagonal) is applied as its Paulis everywhere, the stabilizer back end
    included, which refuses the others."""

def register_readout_error(num_bits: int, probabilities: npt.ArrayLike, /) -> int:
    """Registers a readout error on 1 or 2 bits and returns its id, which `readout_error` records
    name in their `condition_mask`: `probabilities[a][s]` is the probability of storing s when the
    outcome read is a (bit j of a and s is the record's j-th flag); each row sums to 1."""

def run_trajectories(handle: int, records: npt.NDArray, first_shot: int, shots: int, seed: int | None,
                     out: npt.NDArray[np.uint8], first_flag: int, threads: int, branching: bool = False,
                     /) -> None:
    """Runs ``shots`` shots of a record stream (noise records, measurements, conditions: what the
    filter takes) on worker threads, each shot on a copy of the current state of a "StreamQPU" or
    "StreamSparseQPU" filter, which stays as it was: put the records every shot shares (a reset and
    the gates before the first channel or measurement) on the filter first. Row s of ``out`` (a
    writeable C-contiguous shots x k uint8 array, exactly ``shots`` rows) receives the read flags
    first_flag .. first_flag + k - 1 of shot first_shot + s, 0 or 1.

    The shots go in chunks of 16; chunk c draws from a stream of its own seeded from (seed, c), so
    a seeded run gives the same rows whatever ``threads`` (1 to 1024) is, and a run cut into calls
    at multiples of 16 (``first_shot``) gives the rows of one call. seed: an integer from 0 to
    2**64-1, or None to take the streams from the engine's random source as it stands.

    branching (a "StreamQPU" filter, records without jumps or scopes): the shots go in chunks of
    64 (first_shot a multiple of 64), whose shots share the work up to each draw that sets them
    apart: at a noise record (a Pauli channel or a one-qubit Kraus channel), a measurement or reset
    of one qubit or a readout error, each shot draws its branch and every branch with shots runs once,
    on a copy of the state except the largest; once only measurements, readout errors and flag
    operations are left, the shots are sampled from the branch's final state. Each thread then
    holds at most 8 states. The rows have the same distribution as without branching, and a
    seeded run the same rows whatever ``threads`` is, but not the rows of a run without it.

    Without branching, each thread holds two copies of the state; a register's own worker threads are best turned off
    (max_num_threads 1 before the reset) when several threads run.

    The interpreter lock is released while the shots run; Ctrl-C ends the call after each
    thread's current shot with KeyboardInterrupt. A record the filter refuses stops every thread
    and raises its RuntimeError. Bad arrays, shots below 1, a first_shot that is not a multiple of
    16 (64 with branching), threads outside 1 to 1024, a first_flag below 2 or an output whose rows are not ``shots``
    raise RuntimeError naming the argument.
    """

def set_precision(handle: int, precision: str, /) -> None:
    """The amplitudes of a "StreamQPU" filter's register from its next reset on: "double" (the
    default) holds complex128 amplitudes, so that the results are those of the record stream to
    the last bit; "single" holds complex64 amplitudes, half the memory and traffic (one more
    qubit in the same memory limit), with their own kernels, rounding to about 1e-7 per gate.
    Every record and read works in both; state read-outs still give complex128 arrays. A
    single-precision register cannot take a caller's array as its state (override). Other filter
    types keep the value and ignore it.

    Raises "Error: set_precision() takes "single" or "double", not "<value>"." for another text,
    and "... not a value of type <type>." for a value that is not a text.
    """

def shot_counts(bits: npt.NDArray[np.uint8], /) -> dict[str, int]:
    """The counts of a shots x columns bit matrix (a C-contiguous uint8 or bool array; a byte
    not 0 is a 1) as Qiskit's results hold them: each distinct row's hexadecimal
    text (column columns-1 the most significant bit, no leading zeros, "0x0" for none set) and
    how many rows it has. The keys come in the order of the rows compared column 0 first (as
    their np.packbits bytes compare).
    """

def shot_hex(bits: npt.NDArray[np.uint8], /) -> list[str]:
    """Each row of a shots x columns bit matrix (as shot_counts reads it) as its hexadecimal
    text, in order: Qiskit's memory list."""
