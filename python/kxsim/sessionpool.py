"""The executor's admission and its session processes: which peers may connect, and one process
per session, at most a given number at once.

Each session runs in a child forked from the listener, so a session that runs long, fails, runs
out of memory or is killed ends only itself: the listener and the other sessions carry on. The
listener never runs records itself and holds no filter, so a fork copies nothing a session could
share with another; the child starts from the listener's generator state (a seeded executor gives
every session the results of a local run seeded alike) or, unseeded, seeds itself afresh.
"""
from __future__ import annotations

import ctypes
import ipaddress
import logging
import os
import signal
import socket
import threading
from typing import Callable, Iterable

log = logging.getLogger("kxsim.server")

LOOPBACK_ONLY = ("127.0.0.1/32",)
_PR_SET_PDEATHSIG = 1


def allowed_networks(cidrs: Iterable[str]) -> list[ipaddress.IPv4Network | ipaddress.IPv6Network]:
    """The networks of --allow options (ValueError for text that is no address or network)."""
    return [ipaddress.ip_network(text.strip(), strict=False) for text in cidrs]


def peer_allowed(address: str, networks) -> bool:
    try:
        ip = ipaddress.ip_address(address.split("%", 1)[0])
    except ValueError:
        return False
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped             # a dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d
    return any(ip.version == net.version and ip in net for net in networks)


def non_loopback(networks) -> list:
    return [net for net in networks if not (net.network_address.is_loopback and net.broadcast_address.is_loopback)]


def _libc():
    try:
        return ctypes.CDLL(None, use_errno=True)
    except OSError:
        return None


class SessionPool:
    """The live session processes of one listener."""

    def __init__(self, max_sessions: int, seeded: bool) -> None:
        self.max_sessions = max_sessions
        self.seeded = seeded
        self.children: dict[int, str] = {}   # pid -> peer name
        self._libc = _libc()

    def full(self) -> bool:
        return len(self.children) >= self.max_sessions

    def reap(self, block: bool = False) -> None:
        """Collects ended session processes; with block, waits for one when there are any."""
        flags = 0 if block else os.WNOHANG
        while self.children:
            try:
                pid, status = os.waitpid(-1, flags)
            except ChildProcessError:
                self.children.clear()
                return
            if pid == 0:
                return
            name = self.children.pop(pid, None)
            if name is not None and os.WIFSIGNALED(status):
                log.error("%s: session process %d ended by signal %d", name, pid, os.WTERMSIG(status))
            flags = os.WNOHANG

    def start(self, conn: socket.socket, name: str, listener: socket.socket,
              run: Callable[[socket.socket], None]) -> None:
        """Runs run(conn) in a new process; the listener's copy of the connection is closed."""
        parent = os.getpid()
        try:
            pid = os.fork()
        except OSError as error:                       # out of processes or memory: this peer only
            log.error("%s: refused: no session process could be started: %s", name, error)
            conn.close()
            return
        if pid == 0:                                    # the session process
            status = 1
            try:
                listener.close()
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                if self._libc is not None:              # ends with the listener, however it ends
                    self._libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
                if os.getppid() != parent:
                    os._exit(1)
                if not self.seeded:
                    import _lib_kx_sim as kx
                    kx.random_seed(0, int.from_bytes(os.urandom(4), "little"))
                run(conn)
                status = 0
            except BaseException as error:  # noqa: BLE001 - a session process reports and ends
                log.error("%s: session ended by %r", name, error)
            finally:
                if self._libc is not None:
                    self._libc.fflush(None)             # the engine's console output, before _exit
                os._exit(status)
        conn.close()
        self.children[pid] = name
        log.info("%s: session in process %d", name, pid)

    def stop(self) -> None:
        """Ends every session process."""
        for pid in list(self.children):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        while self.children:
            self.reap(block=True)


class SessionThreads:
    """Sessions as threads of the listener, for an engine that only this process can drive."""

    def __init__(self, max_sessions: int) -> None:
        self.max_sessions = max_sessions
        self.threads: list[threading.Thread] = []

    def full(self) -> bool:
        return len(self.threads) >= self.max_sessions

    def reap(self, block: bool = False) -> None:
        if block and self.threads:
            self.threads[0].join(0.1)
        self.threads = [t for t in self.threads if t.is_alive()]

    def start(self, conn: socket.socket, name: str, listener: socket.socket,
              run: Callable[[socket.socket], None]) -> None:
        thread = threading.Thread(target=run, args=(conn,), daemon=True)
        thread.start()
        self.threads.append(thread)

    def stop(self) -> None:
        """Threads end with the process."""
