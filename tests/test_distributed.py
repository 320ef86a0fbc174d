"""The state vector split across MPI ranks ("StreamDistributedQPU"), against one process.

Every case starts mpirun itself (with --oversubscribe, so 4 ranks run on any machine). Seeded
random circuits with controls, reads, writes, conditions on the flags read and Pauli products give
the same flags and, gathered on rank 0, the same state, probabilities and largest terms bit for bit
as the one-process "StreamQPU" (tests/distributed_run.py runs both and compares); a StreamConnect
client sees the same answers from a 2-rank executor as from a one-process one. Skipped when the
engine was built without MPI, or mpirun or mpi4py are missing.
"""
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import _lib_kx_sim as kx
from kxsim.executor import ExecutorProcess
from kxsim.records import OPCODES, RECORD_DTYPE

HERE = os.path.dirname(os.path.abspath(__file__))
MPIRUN = shutil.which("mpirun")


def _built_with_mpi():
    probe = "import _lib_kx_sim as kx; kx.delete_native_filter(kx.new_native_filter('StreamDistributedQPU'))"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def _have_mpi4py():
    return subprocess.run([sys.executable, "-c", "import mpi4py"], capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not (MPIRUN and _have_mpi4py() and _built_with_mpi()),
                                reason="needs an engine built with MPI, mpirun and mpi4py")


def launcher(ranks):
    # Unbound, every rank sees all CPUs, as a rank alone on a node does: its pair gates then move
    # one piece while computing the one before on a thread of its own.
    args = [MPIRUN, "-n", str(ranks), "--oversubscribe", "--bind-to", "none"]
    if os.geteuid() == 0:
        args.append("--allow-run-as-root")
    return args


def compare(ranks, *options):
    """Runs tests/distributed_run.py on `ranks` ranks; rank 0's verdict."""
    done = subprocess.run([*launcher(ranks), sys.executable, os.path.join(HERE, "distributed_run.py"),
                           *map(str, options)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    verdict = json.loads(done.stdout.strip().splitlines()[-1])
    # With --count-trades 1, rank 0 prints a line for every move of a traded qubit.
    verdict["trades"] = done.stdout.count("trade places")
    return verdict


@pytest.mark.parametrize("ranks, qubits, block_qubits, circuit", [
    (2, 10, 4, 1),
    (4, 10, 4, 2),
    (2, 12, 6, 3),
    (4, 12, 8, 4),
    (4, 13, 9, 5),
    (2, 14, 0, 6),   # the automatic geometry: 4 blocks of 2^12, two per rank
    (4, 14, 0, 7),   # ... one per rank
])
def test_random_circuit_equals_one_process(ranks, qubits, block_qubits, circuit):
    verdict = compare(ranks, "--qubits", qubits, "--block-qubits", block_qubits, "--circuit", circuit,
                      "--seed", 100 + circuit, "--length", 200)
    assert verdict["ranks"] == ranks
    assert verdict["differ"] == [], verdict["detail"]
    assert any(verdict["flags"]), "the circuit measured nothing"


@pytest.mark.parametrize("ranks, qubits, block_qubits, asynchronous, circuit", [
    # Blocks of 2^18: each rank-selecting pair of blocks travels in four pieces of the largest size.
    (2, 19, 18, 1, 11),
    (4, 20, 17, 1, 12),
    # Blocks of 2^20: sixteen pieces wait in the exchange buffer and are computed four at a time.
    (2, 21, 20, 1, 15),
    (4, 22, 20, 1, 16),
    # Without workers every rank moves a piece, then computes it, on its calling thread.
    (2, 12, 6, 0, 13),
    (4, 13, 9, 0, 14),
])
def test_pieces_of_a_block_and_unthreaded_blocks_equal_one_process(ranks, qubits, block_qubits, asynchronous,
                                                                    circuit):
    verdict = compare(ranks, "--qubits", qubits, "--block-qubits", block_qubits, "--async", asynchronous,
                      "--circuit", circuit, "--seed", 100 + circuit, "--length", 120)
    assert verdict["differ"] == [], verdict["detail"]
    assert any(verdict["flags"]), "the circuit measured nothing"


@pytest.mark.parametrize("ranks, qubits, block_qubits, circuit", [(2, 18, 12, 21), (4, 18, 11, 22)])
def test_long_gate_runs_on_a_spread_state_equal_one_process(ranks, qubits, block_qubits, circuit):
    # No block is zero and the batches are long, so each rank's register collects its gate runs;
    # the gates that walk the blocks themselves (phases, Pauli products, rank-selecting pairs)
    # must come after the collected ones.
    verdict = compare(ranks, "--qubits", qubits, "--block-qubits", block_qubits, "--circuit", circuit,
                      "--seed", 100 + circuit, "--length", 300, "--batch", 100, "--scramble", 1)
    assert verdict["differ"] == [], verdict["detail"]


@pytest.mark.parametrize("ranks, qubits, block_qubits, asynchronous, circuit", [
    (2, 12, 6, 1, 21),
    (4, 12, 6, 1, 22),
    (4, 13, 8, 1, 23),
    (2, 19, 16, 1, 24),   # blocks of 2^16: a traded block moves in four pieces
    (4, 12, 6, 0, 25),    # blocks without workers
])
def test_gate_runs_on_rank_selecting_qubits_trade_places_and_equal_one_process(ranks, qubits, block_qubits,
                                                                               asynchronous, circuit):
    verdict = compare(ranks, "--qubits", qubits, "--block-qubits", block_qubits, "--async", asynchronous,
                      "--gate-runs", "spread", "--batch", 40, "--count-trades", 1, "--circuit", circuit,
                      "--seed", 100 + circuit, "--length", 300)
    assert verdict["differ"] == [], verdict["detail"]
    assert verdict["trades"] > 0, "no run traded a rank-selecting qubit"
    assert verdict["trades"] % 2 == 0, "a traded qubit was not moved back"
    assert any(verdict["flags"]), "the circuit measured nothing"


@pytest.mark.parametrize("ranks", [2, 4])
def test_blocks_known_to_be_zero_keep_the_qubits_in_place(ranks):
    # Runs on the highest qubits while the middle qubits stay |0>: their blocks are skipped, as in
    # one process, and no qubit trades places.
    verdict = compare(ranks, "--qubits", 12, "--block-qubits", 5, "--gate-runs", "zero", "--batch", 40,
                      "--count-trades", 1, "--circuit", 26, "--length", 200)
    assert verdict["differ"] == [], verdict["detail"]
    assert verdict["trades"] == 0


@pytest.mark.parametrize("ranks", [2, 4])
def test_a_record_refused_inside_a_run_leaves_the_users_qubit_order(ranks):
    # Refused records between the gates of traded runs: the same refusals and the same state as in
    # one process, so the qubits were back in place after each refusal.
    verdict = compare(ranks, "--qubits", 12, "--block-qubits", 6, "--gate-runs", "spread", "--batch", 40,
                      "--refuse", 7, "--count-trades", 1, "--circuit", 27, "--length", 300)
    assert verdict["differ"] == [], verdict["detail"]
    assert verdict["trades"] > 0 and verdict["trades"] % 2 == 0
    assert verdict["refusals"], "nothing was refused"


@pytest.mark.parametrize("ranks, circuit", [(2, 21), (4, 22)])
def test_qubits_beyond_the_register_read_as_zero_as_in_one_process(ranks, circuit):
    verdict = compare(ranks, "--qubits", 10, "--block-qubits", 4, "--circuit", circuit, "--seed", circuit,
                      "--length", 200, "--absent", 1)
    assert verdict["differ"] == [], verdict["detail"]
    assert any(verdict["flags"]), "the circuit measured nothing"


def test_fewer_blocks_than_ranks_take_the_blocks_of_one_rank_each():
    # One process makes 12 qubits a single block; on 2 ranks each holds one block of 2^11, which
    # is the geometry of one process asked for 11 block qubits.
    verdict = compare(2, "--qubits", 12, "--block-qubits", 0, "--reference-block-qubits", 11, "--circuit", 8,
                      "--length", 150)
    assert verdict["differ"] == [], verdict["detail"]


ERRORS = r"""
from mpi4py import MPI
import _lib_kx_sim as kx
from kxsim.records import batch, rec
seen = []
def attempt(what, f):
    try:
        seen.append(what + ": " + str(f()))
    except RuntimeError as error:
        seen.append(what + ": " + str(error).splitlines()[0])
h = kx.new_native_filter("StreamDistributedQPU")
kx.setup_sim_params(h, 0, 0, 0, 1, 0, 1, 0)
attempt("randomized", lambda: kx.put_instructions(h, batch(rec("reset", target_mask=8)), 1))
kx.setup_sim_params(h, 0, 0, 0, 0, 0, 1, 0)
attempt("one qubit", lambda: kx.put_instructions(h, batch(rec("reset", target_mask=1)), 1))
attempt("gate before reset", lambda: kx.put_instructions(h, batch(rec("had", target_mask=1)), 1))
kx.put_instructions(h, batch(rec("reset", target_mask=4)), 1)
attempt("after reset", lambda: kx.peek_read_probability(h, 0, 15, 0.0))
import numpy as np
attempt("check_state", lambda: kx.check_state(h, np.zeros(16, dtype=np.complex128), 0.0, 0))
every = MPI.COMM_WORLD.gather(seen, root=0)
if MPI.COMM_WORLD.rank == 0:
    for lines in every:
        print("|".join(lines))
"""


def test_refusals_are_errors_on_every_rank():
    done = subprocess.run([*launcher(4), sys.executable, "-c", ERRORS], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    expected = "|".join([
        "randomized: Error: qc.reset() with randomized: the distributed state vector starts from |0...0> only.",
        "one qubit: Error: qc.reset() of 1 qubits on 4 ranks: the distributed state vector needs at least 2 qubits, "
        "one per rank-selecting qubit.",
        "gate before reset: Error: Simulated state vector data is requested, but not present. To fix this:",
        "after reset: 1.0",
        "check_state: Error: qc.check_state() is not available on the distributed state vector.",
    ])
    assert done.stdout.splitlines() == [expected] * 4


WIDE = r"""
import json
from mpi4py import MPI
import _lib_kx_sim as kx
from kxsim.records import batch, rec
h = kx.new_native_filter("StreamDistributedQPU")
seen = []
for n in (52, 3):
    try:
        kx.put_instructions(h, batch(rec("reset", target_mask=n), rec("x", target_mask=1)), 2)
        seen.append(str(kx.peek_read_probability(h, 1, 1, 0.0)))
    except RuntimeError as error:
        seen.append(str(error))
every = MPI.COMM_WORLD.gather(seen, root=0)
if MPI.COMM_WORLD.rank == 0:
    print("SEEN " + json.dumps(every))
"""


def test_a_share_no_rank_can_allocate_is_an_error_on_every_rank_and_a_smaller_reset_works():
    done = subprocess.run([*launcher(2), sys.executable, "-c", WIDE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    line = next(x for x in done.stdout.splitlines() if x.startswith("SEEN "))
    every = json.loads(line[len("SEEN "):])
    assert len(every) == 2 and every[0] == every[1]
    wide, small = every[0]
    # Each rank holds 51 of the 52 qubits; the text is the one of a share that cannot be allocated.
    assert wide.startswith("Error: failed to allocate the state vector (qubits: 51, terms: 2251799813685248, ")
    assert wide.endswith("(Default serverless backend: max 26 qubits)")
    assert small == "1.0"


PROBE = r"""
from mpi4py import MPI
import _lib_kx_sim as kx
try:
    kx.new_native_filter("StreamDistributedQPU")
    text = "made"
except RuntimeError as error:
    text = str(error)
every = MPI.COMM_WORLD.gather(text, root=0)
if MPI.COMM_WORLD.rank == 0:
    print("\n".join(every))
"""


def test_ranks_must_be_a_power_of_two():
    done = subprocess.run([*launcher(3), sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines() == ["Error: the distributed state vector needs a power of two of MPI ranks, "
                                        "not 3."] * 3


def remote_circuit(qubits, seed):
    """Records for a client: the random circuit of distributed_run.py with fetches in between."""
    sys.path.insert(0, HERE)
    from distributed_run import random_circuit
    ops = random_circuit(qubits, seed, 160)
    fetch = np.zeros(1, dtype=RECORD_DTYPE)
    fetch["opcode"] = OPCODES["fetch"]
    pieces = [np.concatenate([ops[i:i + 20], fetch]) for i in range(0, len(ops), 20)]
    return pieces


def client_answers(server, pieces):
    handle = kx.new_native_filter("StreamConnect")
    try:
        assert kx.connect(handle, server.host, server.port, 60.0) == ""
        seen = []
        for piece in pieces:
            kx.put_instructions(handle, piece, len(piece))
            seen.append([kx.fetch_read_result(handle, first, 32) for first in range(2, 130, 32)])
        kx.disconnect(handle)
        return seen
    finally:
        kx.delete_native_filter(handle)


def test_stream_connect_gets_the_answers_of_one_process():
    pieces = remote_circuit(14, 9)
    with ExecutorProcess(type_name="StreamQPU", seed=7) as server:
        want = client_answers(server, pieces)
    with ExecutorProcess(type_name="StreamQPU", seed=7, extra_args=["--distributed"], launcher=launcher(2),
                         start_timeout=120) as server:
        got = client_answers(server, pieces)
    assert got == want
    assert any(any(window) for window in want), "the circuit measured nothing"


def test_a_record_refused_on_the_ranks_ends_the_connection_as_in_one_process():
    # Reads answered before the refused record arrive; the anticommuting group is refused on every
    # rank, rank 0 logs it and closes the connection, and the client's wait fails.
    from kxsim.records import batch, rec
    stream = batch(rec("reset", target_mask=6), rec("x", target_mask=0b100000),
                   rec("read", target_mask=0b100001, result_flag=7), rec("fetch"),
                   rec("pcp", angle=2000.0, target_mask=0b100000),
                   rec("pcp", angle=2001.0, condition_mask=0b100000), rec("fetch"))
    with ExecutorProcess(type_name="StreamQPU", seed=3, extra_args=["--distributed"], launcher=launcher(2),
                         start_timeout=120) as server:
        handle = kx.new_native_filter("StreamConnect")
        try:
            assert kx.connect(handle, server.host, server.port, 20.0) == ""
            with pytest.raises(RuntimeError):
                kx.put_instructions(handle, stream, len(stream))
            assert kx.fetch_read_result(handle, 7, 2) == 0b10
            assert kx.get_status(handle) == '{"connected":false}'
        finally:
            kx.delete_native_filter(handle)
        # mpirun forwards rank 0's log a little later.
        deadline = time.monotonic() + 20
        while "masks do not commute" not in server.stderr_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "Error: qc.pcp() masks do not commute." in server.stderr_text()
