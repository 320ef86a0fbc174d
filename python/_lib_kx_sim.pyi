# The one home of the module's texts: the build writes its run-time docstrings and signature texts
# from this stub (tools/stub_docs.py), so that help() shows what editors show.
"""The kxsim engine's extension module (module definition "libkxsim").

Every function takes positional arguments only. A filter is addressed by the handle that
`new_native_filter` returns (an unsigned 32-bit integer; larger integers are taken modulo 2**32).
Masks, values, basis indices and counts are taken whole: any integer from 0 to 2**64-1, and a
negative or wider one raises "Error: <function>() <argument> must be an integer from 0 to
2**64-1.". Every failure raises RuntimeError with the engine's text; an unknown handle raises
"Error: native filter not found." and arguments of the wrong kind raise
"Error: argument parsing error.". Arrays are NumPy arrays in the machine's byte order
(little-endian; a byte-swapped array raises "... must be in native byte order (little-endian)");
complex buffers must be complex128 with a 16-byte stride.

Threads: the calls that do the engine's work run without the interpreter lock, so other Python
threads run meanwhile. A filter runs one call at a time (a call on a filter in use by another
thread waits), and `delete_native_filter` waits for the call under way.
"""
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

def pull_state(handle: int, dest: npt.NDArray[np.complex128], /) -> str:
    """Copies the whole state (2**N amplitudes, index bit q = qubit q) into `dest` where the filter
    has amplitudes, and returns a text: empty for the state-vector and sparse filters, the tableau
    for the stabilizer filter, one "0" or "1" per qubit for the classical-bit filter.

    Raises when `dest` is not complex128 or the filter has no state (for example before a reset,
    or on "StreamConnect").
    """

def pull_state_specific(handle: int, dest: npt.NDArray[np.complex128], qubit_mask: int, /) -> str:
    """Copies the sub-state of the qubits in `qubit_mask` (2**m amplitudes) into `dest`.

    Returns a text that warns when those qubits are entangled with the rest (one branch is then
    returned). Raises like `pull_state`.
    """

def push_state(handle: int, src: npt.NDArray[np.complex128], qubit_mask: int, /) -> None:
    """Replaces the whole state (mask 0) or the state of the qubits in `qubit_mask` by `src`.

    Raises when `src` is not complex128, holds a NaN or infinite amplitude, or the filter cannot
    take a state. "StreamQPU" raises when `src` holds more or fewer amplitudes than the register
    (or the qubits of the mask); "StreamSparseQPU" takes zeros past the register.
    """

def check_state(handle: int, expected: npt.NDArray[np.complex128], tolerance: float, flag: int, /) -> int:
    """1 when every amplitude of the state lies within `tolerance` of `expected` (2**N amplitudes),
    else 0. `flag` is passed on and ignored by the simulators; filters without a state return 1.

    Raises when `expected` is not complex128.
    """

def override_state_buffer(handle: int, buffer: npt.NDArray[np.complex128], /) -> None:
    """Makes `buffer` (2**q complex128 amplitudes) the state vector of a "StreamQPU" filter, in place:
    a reset to q qubits whose state is the buffer's contents. The buffer must outlive that use.

    Raises when the length is not a power of two, the array is not complex128, or the filter type
    has no state buffer.
    """

def put_instructions(handle: int, records: npt.NDArray[np.void], num_ops: int, /) -> None:
    """Runs `num_ops` instruction records (88 bytes each; see kxsim.records.RECORD_DTYPE) in order.

    Raises when the array's length differs from `num_ops`, when it is not C-contiguous rows of
    exactly 88 bytes (float, complex and object arrays and byte-swapped ones are refused), and
    with the filter's text when a record
    fails: the records before it keep their effect, the rest are not run. A "StreamConnect" filter
    raises when it is not connected, when fetch answers do not come within its time-out, or when
    the connection is lost.

    Ctrl-C interrupts the batch between records (in the main thread): the call raises
    KeyboardInterrupt (whatever Python's SIGINT handler raises), the records before keep their
    effect as for a failing record, and the filter works on. A "StreamConnect" filter whose wait
    was interrupted refuses every batch until it is connected again.
    """

def new_native_filter(type_name: str, /) -> int:
    """Creates a filter and returns its handle. Type names: "StreamQPU", "StreamSparseQPU",
    "StreamCliffordQPU", "StreamBitQPU", "StreamConnect".

    Raises "Error: Unknown Filter type: <name>" for any other name.
    """

def delete_native_filter(handle: int, /) -> None:
    """Destroys the filter and closes what it holds (a connection, its state); the handle is never
    handed out again. Waits for a call on the filter that another thread is making. Raises for an
    unknown handle, also when it was deleted already."""

def set_random(handle: int, /) -> None:
    """Fills a "StreamQPU" state with random amplitudes and normalises it; other filters ignore it.
    Raises when the state-vector filter has no register yet (no reset)."""

def normalize(handle: int, /) -> float:
    """Scales the state to total probability 1 and returns the total before scaling (1.0 for
    filters without amplitudes)."""

def pps(handle: int, x_mask: int, z_mask: int, /) -> float:
    """The probability of the +1 outcome of measuring the Pauli product with these X and Z masks
    (a qubit in both is Y), without measuring; 0.0 for filters without amplitudes."""

def postselect(handle: int, value: int, qubit_mask: int, /) -> None:
    """Keeps only the part of the state in which the qubits of `qubit_mask` read `value`, then
    normalises. Raises when the mask is 0 or that part has probability 0."""

def peek_num_nonzero_terms(handle: int, /) -> int:
    """The number of terms of a "StreamSparseQPU" state (the low 32 bits of the count).
    Raises "Error: peek_num_nonzero_terms() is not supported by this filter type." on other filters."""

def peek_n_biggest_terms(
    handle: int, n: int, dest_indices: npt.NDArray[np.uint64], dest_amplitudes: npt.NDArray[np.complex128], /
) -> None:
    """Writes the basis indices and amplitudes of the `n` largest-probability terms into the two
    arrays (n entries each). Raises when the index array is not of a 64-bit integer type (uint64
    or int64) or the amplitudes not complex128."""

def peek_value(handle: int, basis_index: int, dest_amplitude: npt.NDArray[np.complex128], /) -> None:
    """Writes the amplitude of one basis state into `dest_amplitude[0]`. Raises when the array is not
    complex128."""

def random_seed(handle: int, seed: int, /) -> None:
    """Seeds the process-wide random generator (used by every filter but the stabilizer one, which
    has its own), and makes every later stabilizer reset seed that one's generator from `seed` and
    the number of such resets since (before any call they are seeded from the clock). `handle` is
    ignored: any value is accepted."""

def peek_read_probability(handle: int, value: int, qubit_mask: int, threshold: float, /) -> float:
    """The probability that the qubits of `qubit_mask` read `value`, without measuring. With a
    `threshold` > 0 the sum may stop early: exact below the threshold, at least the threshold
    otherwise. Raises when the mask is 0 or the filter has no state."""

def fetch_read_result(handle: int, first_flag: int, count: int, /) -> int:
    """Read flags `first_flag` .. `first_flag + count - 1` as one integer (bit k = flag first+k).

    A flag reference: 0 and 1 are constants, n >= 2 names read flag n mod 10**8, -n its inverse.
    Flags never written read 0. The result has all `count` bits (a Python int of any size);
    a count above 100000000, the number of read flags, raises.
    """

def setup_sim_params(
    handle: int,
    num_block_qubits: int,
    max_ram_size_gb: int,
    max_num_threads: int,
    randomized: int,
    use_opencl: int,
    use_async: int,
    verbose: int,
    /,
) -> None:
    """Sets the simulation parameters of the filter's machine; they take effect at the next reset.

    num_block_qubits: 0 chooses the block size; otherwise qubits per block. max_ram_size_gb: 0 no
    limit; otherwise the largest state in GiB. max_num_threads: 0 no limit; 1 turns worker threads
    off. randomized: nonzero starts each reset from a random state. use_opencl: recorded only.
    use_async (the "async" parameter): nonzero gives blocks worker threads. verbose: nonzero prints
    diagnostics. The last four are stored as 0 or 1.
    """

def enable_qubit_debugging(handle: int, flag: int, /) -> None:
    """Switches the qubit-release checks on (flag != 0) or off: a free record that asks for the
    check then records a "free_nonzero_qubits" event when its qubits are not certainly 0."""

def finish(handle: int, /) -> None:
    """Waits until the filter's worker threads are idle (the simulators are idle between calls
    anyway)."""

def connect(handle: int, host: str, port: int, timeout: float, /) -> str:
    """Connects a "StreamConnect" filter to a remote executor (`python -m kxsim serve`); `timeout`
    is how long a later fetch waits for answers, in seconds.

    Returns "" on success and an error text ("Error: failed to connect to host <host>:<port>\\n")
    otherwise; it does not raise for a failed connection. Other filters return "".
    """

def disconnect(handle: int, /) -> str:
    """Closes the connection of a "StreamConnect" filter; the answers already in its read flags stay.
    Returns "" (also on other filters and when not connected)."""

def get_status(handle: int, /) -> str:
    """The connection state of a "StreamConnect" filter: '{"connected":true}' or
    '{"connected":false}'. Other filters return ""."""

def get_next_event(handle: int, /) -> Optional[Tuple[str, str, int, npt.NDArray[np.uint64]]]:
    """Removes and returns the oldest operation event as (name, message, identifier, scope
    identifiers outermost first), or None when there is none."""
