"""Ctrl-C during a long put_instructions: the call ends between records with KeyboardInterrupt,
what ran before keeps its effect and the filter works on; a connection whose wait was cut is
refused until it is made again. Each case runs in a process of its own, which gets the SIGINT."""
import json
import os
import socket
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ANTI_HANG_SECONDS = 120   # the uninterrupted calls take minutes


def run_interrupted(*args):
    done = subprocess.run([sys.executable, os.path.join(HERE, "interrupt_run.py"), *map(str, args)],
                          capture_output=True, text=True, timeout=ANTI_HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["StreamQPU", "StreamCliffordQPU"])
def test_ctrl_c_ends_a_local_batch_between_records(kind):
    outcome = run_interrupted(kind)
    assert outcome["raised"] == "KeyboardInterrupt"
    # The read at the start was carried out, the one at the end never was (its flag stays 0
    # although qubit 0 reads 1), and a later batch runs as on a new filter.
    assert outcome["early"] == 1
    assert outcome["late"] == 0
    assert outcome["after"] == 0b10


def test_ctrl_c_ends_a_fetch_wait_and_the_connection_must_be_made_again():
    # The listener's queue accepts the connection; nobody ever reads or answers.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        outcome = run_interrupted("StreamConnect", silent.getsockname()[1])
    assert outcome["raised"] == "KeyboardInterrupt"
    assert outcome["next"] == ("Error: a wait on this connection was interrupted, so later answers could be taken "
                               "for the wrong requests; connect again.")


def test_ctrl_c_ends_noisy_trajectories_on_worker_threads():
    outcome = run_interrupted("trajectories")
    assert outcome["raised"] == "KeyboardInterrupt"
    # the shots before the interrupt were written (qubit 0 reads 1 in every shot), not all of
    # them, and a later run from the same start reads 1 in every shot
    assert outcome["done_some"] and not outcome["done_all"]
    assert outcome["after"] == 32
