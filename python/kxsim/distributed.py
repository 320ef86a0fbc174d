"""The executor on MPI ranks: ``mpirun -n R python -m kxsim serve --distributed``.

Rank 0 listens and speaks the protocol exactly as a one-process executor; its sessions run on
"StreamDistributedQPU", whose state vector is split across all R ranks. Every call that changes a
filter (creating and deleting it, parameters, seeds, records) is broadcast by rank 0 and made on
every rank in the same order, and each rank's error, if any, is gathered back: the lowest rank's
text is raised on rank 0 as the local error would be. Read flags are the same on every rank, so
rank 0 answers fetches alone.

Needs mpi4py (the [mpi] extra) and an engine built with MPI.
"""
from __future__ import annotations

import threading
from typing import Any, Optional

import _lib_kx_sim as kx

DISTRIBUTED_TYPE = "StreamDistributedQPU"
# The calls that every rank makes; everything else (fetch_read_result, ...) rank 0 makes alone.
BROADCAST_CALLS = ("new_native_filter", "delete_native_filter", "put_instructions", "setup_sim_params",
                   "random_seed", "enable_qubit_debugging")


def _call(name: str, args: tuple) -> tuple[Any, Optional[str]]:
    try:
        return getattr(kx, name)(*args), None
    except RuntimeError as error:
        return None, str(error)


class Engine:
    """Rank 0's stand-in for the engine module: the broadcast calls run on every rank, the others
    on rank 0 only. Calls from several threads are made one at a time, in one order on all ranks."""

    def __init__(self, comm: Any) -> None:
        self.comm = comm
        self.lock = threading.Lock()

    def __getattr__(self, name: str) -> Any:
        if name not in BROADCAST_CALLS:
            return getattr(kx, name)

        def everywhere(*args: Any) -> Any:
            with self.lock:
                self.comm.bcast((name, args), root=0)
                result, error = _call(name, args)
                errors = self.comm.gather(error, root=0)
            first = next((e for e in errors if e is not None), None)
            if first is not None:
                raise RuntimeError(first)
            return result

        return everywhere

    def stop(self) -> None:
        """Lets the other ranks' `follow` return."""
        with self.lock:
            self.comm.bcast(None, root=0)


def follow(comm: Any) -> None:
    """A rank other than 0: makes every call rank 0 broadcasts, until it stops."""
    while True:
        message = comm.bcast(None, root=0)
        if message is None:
            return
        _, error = _call(*message)
        comm.gather(error, root=0)


def start() -> Optional[Engine]:
    """On rank 0: the engine to use in place of the module. On the other ranks: follows rank 0
    until it stops, then returns None."""
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    if comm.rank == 0:
        return Engine(comm)
    follow(comm)
    return None
