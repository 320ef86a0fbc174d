"""The remote executor: ``python -m kxsim serve``.

A "StreamConnect" filter streams its instruction records here over TCP. Every connection gets a
fresh local filter (by default "StreamQPU") that runs the records in order as they arrive. Each
fetch request is answered with fetch-result records that carry every read flag written since the
previous fetch, so the client's read flags mirror the local filter's.

The protocol has no authentication: whoever reaches the port can run programs here. The server
therefore listens on 127.0.0.1 unless another address is asked for explicitly.

The client counts answer records, not requests, so an answer uses as few records as the 64-flag
window allows (one whenever the new flags fit in one window) and goes out in one write; a fetch
with nothing new still gets one record, without bits. The stream carries no batch boundaries:
records are run in stretches as they arrive. The protocol has no error record either, so when the
local filter refuses a record, the error is logged, the answers owed for the fetches before that
record are sent, and the connection is closed: the client then fails its wait instead of reading
stale flags, however the stream was cut into receives.

Every session runs in a process of its own (kxsim/sessionpool.py), at most --max-sessions at once,
and at most --max-per-peer for one client address; further connections wait in the listen queue
(or, past an address's share, accepted, in a queue of that address). A seeded server starts every
session from its seed, so each session repeats a local run seeded alike. A session is logged and
closed when it asks for a reset wider than --max-qubits or one that would take the registers of all
sessions together past --max-memory (like a refused record: the answers owed go out first), when
it sends no whole record within --grace seconds of connecting, when it neither sends a whole
record nor takes an answer for --idle-timeout seconds (a peer that trickles bytes or stops
reading), or when its peer leaves more than --max-unread bytes of answers unread. Records run in
stretches; between two, a session whose client has gone (the connection was reset, or the client
sends no more and no fetch is left among the records not yet run) is cancelled.
Only peers in the --allow networks (default 127.0.0.1) are served.

A client that asked for it at the start of its stream (kxsim/refusal.py) is told, in refusal
records, why its session or connection ends; every other client sees only the end of the stream.
"""
from __future__ import annotations

import argparse
import functools
import logging
import os
import select
import signal
import socket
import sys
from collections import deque
from typing import Any, Sequence

import _lib_kx_sim as kx
from kxsim import session as session_module
from kxsim.connection import serve_connection
from kxsim.limits import Limits, default_max_memory, default_max_qubits, physical_memory, register_bytes
from kxsim.refusing import refuse
from kxsim.session import Session
from kxsim.sessionpool import (LOOPBACK_ONLY, MemoryBudget, SessionPool, SessionThreads, allowed_networks,
                               non_loopback, peer_address, peer_allowed)

__all__ = ["Limits", "Session", "default_max_memory", "default_max_qubits", "main", "physical_memory",
           "refuse", "register_bytes", "serve_connection"]

# Connections accepted but waiting for a session of their address: per address, and in all.
MAX_WAITING_PER_PEER = 128
MAX_WAITING = 1024
_LOOPBACK = {"127.0.0.1", "localhost", "::1"}

log = logging.getLogger("kxsim.server")


def _port(text: str) -> int:
    port = int(text)
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{port} is not a port (0 .. 65535)")
    return port


def _seed(text: str) -> int:
    seed = int(text)
    if not 0 <= seed < 1 << 32:
        raise argparse.ArgumentTypeError("--seed must lie in 0 .. 2^32-1")
    return seed


_port.__name__, _seed.__name__ = "port", "seed"   # argparse names them in "invalid port value: 'x'"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m kxsim serve",
        description="Run instruction streams sent by StreamConnect filters on a local filter, one "
                    "process per connection.")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1; the protocol has no "
                             "authentication, so any other address exposes this machine)")
    parser.add_argument("--port", type=_port, default=0, help="port (default 0: any free port, printed)")
    parser.add_argument("--type", dest="type_name", default="StreamQPU",
                        help="filter type run for each connection (default StreamQPU)")
    parser.add_argument("--seed", type=_seed, default=None,
                        help="seed of the random generator; every session starts from it (0 .. 2^32-1)")
    parser.add_argument("--allow", action="append", metavar="CIDR", default=None,
                        help="client addresses that may connect, as an address or network (repeatable; "
                             "default 127.0.0.1 only)")
    parser.add_argument("--max-sessions", type=int, default=max(os.cpu_count() or 1, 2), metavar="N",
                        help="sessions (processes) at once; more connections wait (default: CPU count)")
    parser.add_argument("--max-per-peer", type=int, default=None, metavar="N",
                        help="sessions at once for one client address, so that one address cannot take every "
                             "session; its further connections wait, up to 128, and are refused beyond that "
                             "(default: one less than --max-sessions, at least 2)")
    parser.add_argument("--max-qubits", type=int, default=None, metavar="N",
                        help="widest reset a session may ask for (default: what fits in a quarter of memory)")
    parser.add_argument("--max-memory", type=int, default=None, metavar="BYTES",
                        help="memory the registers of all sessions may take together; a reset that would go "
                             "past it is refused like one past --max-qubits (default: half of memory; 0: no "
                             "limit). A sparse register counts as a full one")
    parser.add_argument("--grace", type=float, default=10.0, metavar="SECONDS",
                        help="close a connection that sends no whole record within this long of connecting, "
                             "so that idle connections do not hold sessions (default 10; 0: never)")
    parser.add_argument("--idle-timeout", type=float, default=600.0, metavar="SECONDS",
                        help="close a session that neither sends a whole record nor takes an answer for "
                             "this long (default 600; 0: never)")
    parser.add_argument("--max-unread", type=int, default=64 << 20, metavar="BYTES",
                        help="close a session whose peer leaves more answer bytes unread (default 64 MiB)")
    parser.add_argument("--distributed", action="store_true",
                        help="run under mpirun: the state vector (StreamDistributedQPU) is split across "
                             "the MPI ranks; rank 0 listens")
    return parser


def _serve_distributed(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """Rank 0 serves with every filter call broadcast to the other ranks, which follow it."""
    global kx
    if args.type_name not in ("StreamQPU", "StreamDistributedQPU"):
        log.error("--distributed runs the state vector only (not %s)", args.type_name)
        return 2
    from kxsim import _build, distributed
    if not _build.WITH_MPI:
        log.error("--distributed needs an engine built with MPI; this one (a wheel, or a build without "
                  "MPI) has no %s: install from source with MPI (README: On a cluster)",
                  distributed.DISTRIBUTED_TYPE)
        return 2
    engine = distributed.start()
    if engine is None:
        return 0
    module, kx = kx, engine
    session_module.kx = engine                  # the sessions' local filters are made through it too
    args.type_name = distributed.DISTRIBUTED_TYPE
    try:
        return _serve(parser, args)
    finally:
        engine.stop()
        kx = session_module.kx = module


def main(argv: Sequence[str] | None = None) -> int:
    """``python -m kxsim serve``: listens until interrupted; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.networks = allowed_networks(args.allow or LOOPBACK_ONLY)
    except ValueError as error:
        parser.error(f"--allow: {error}")
    if args.max_sessions < 1:
        parser.error("--max-sessions must be at least 1")
    if args.max_per_peer is not None and args.max_per_peer < 1:
        parser.error("--max-per-peer must be at least 1")
    if args.max_qubits is not None and args.max_qubits < 0:
        parser.error("--max-qubits must not be negative")
    if args.max_memory is not None and args.max_memory < 0:
        parser.error("--max-memory must not be negative")
    if args.idle_timeout < 0 or args.max_unread < 0 or args.grace < 0:
        parser.error("--idle-timeout, --grace and --max-unread must not be negative")
    logging.basicConfig(format="kxsim serve: %(message)s", level=logging.INFO)
    if args.distributed:
        return _serve_distributed(parser, args)
    return _serve(parser, args)


def _serve(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """Checks the filter type, then listens until interrupted."""
    try:
        kx.delete_native_filter(kx.new_native_filter(args.type_name))
    except RuntimeError as error:
        log.error("%s", error)
        return 2
    if args.seed is not None:
        kx.random_seed(0, args.seed)
    if args.host not in _LOOPBACK:
        log.warning("warning: listening on %s; the protocol has no authentication, so anyone who reaches "
                    "this port can run programs here", args.host)
    for net in non_loopback(args.networks):
        log.warning("warning: clients in %s may connect; the protocol has no authentication, so they can "
                    "run programs here", net)
    limits = Limits(max_qubits=args.max_qubits if args.max_qubits is not None
                    else default_max_qubits(args.type_name, physical_memory()),
                    idle_timeout=args.idle_timeout, max_unread=args.max_unread, grace=args.grace)
    max_memory = args.max_memory if args.max_memory is not None else default_max_memory(physical_memory())
    budget = MemoryBudget(max_memory, args.max_sessions) if max_memory > 0 else None
    per_peer = args.max_per_peer if args.max_per_peer is not None else max(min(2, args.max_sessions),
                                                                           args.max_sessions - 1)
    try:
        listener = socket.create_server((args.host, args.port), reuse_port=False, backlog=128)
    except OSError as error:   # an address of no interface here, an unknown name, a port in use
        parser.error(f"cannot listen on {args.host}:{args.port}: {error}")
    host, port = listener.getsockname()[:2]
    print(f"kxsim serve: listening on {host}:{port} ({args.type_name})", flush=True)
    # The ranks of a distributed executor share one communicator, which a forked process cannot
    # use: its sessions run as threads of rank 0, one filter call at a time.
    pool: SessionPool | SessionThreads = (SessionThreads(args.max_sessions, budget) if args.distributed
                                          else SessionPool(args.max_sessions, seeded=args.seed is not None,
                                                           budget=budget))
    # Connections of an address that has its share of sessions, oldest first.
    waiting: dict[str, deque[tuple[socket.socket, str, tuple[Any, ...]]]] = {}

    def start(conn: socket.socket, name: str, peer: tuple[Any, ...]) -> None:
        pool.start(conn, name, listener, functools.partial(serve_connection, peer=peer, type_name=args.type_name,
                                                           limits=limits), refuse)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            pool.reap()
            for address in list(waiting):
                queue = waiting[address]
                while queue and not pool.full() and pool.count(address) < per_peer:
                    start(*queue.popleft())
                if not queue:
                    del waiting[address]
            if pool.full() or sum(map(len, waiting.values())) >= MAX_WAITING:
                # More connections wait in the listen queue, in the order they came.
                pool.reap(block=True)
                continue
            ready, _, _ = select.select([listener], [], [], 0.05 if waiting else 1.0)
            if not ready:
                continue
            try:
                conn, peer = listener.accept()
            except OSError as error:           # the peer gave up in the queue, or no descriptors left
                log.error("accept failed: %s", error)
                continue
            name = f"{peer[0]}:{peer[1]}"
            if not peer_allowed(peer[0], args.networks):
                reason = "refused: the address is not allowed (--allow)"
                log.error("%s: %s", name, reason)
                refuse(conn, reason)
                continue
            address = peer_address(name)
            if address in waiting or pool.count(address) >= per_peer:
                queue = waiting.setdefault(address, deque())
                if len(queue) >= MAX_WAITING_PER_PEER:
                    reason = (f"refused: {pool.count(address)} sessions and {len(queue)} waiting connections "
                              f"from this address already (--max-per-peer {per_peer})")
                    log.error("%s: %s", name, reason)
                    refuse(conn, reason)
                    continue
                queue.append((conn, name, peer))
                continue
            start(conn, name, peer)
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
        for queue in waiting.values():
            for conn, _, _ in queue:
                conn.close()
        pool.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
