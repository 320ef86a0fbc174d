"""The executor's admission and its session processes: which peers may connect, and one process
per session, at most a given number at once.

Each session runs in a child forked from the listener, so a session that runs long, fails, runs
out of memory or is killed ends only itself: the listener and the other sessions carry on. The
listener never runs records itself and holds no filter, so a fork copies nothing a session could
share with another; the child starts from the listener's generator state (a seeded executor gives
every session the results of a local run seeded alike) or, unseeded, seeds itself afresh.
"""
from __future__ import annotations

import contextlib
import ctypes
import fcntl
import ipaddress
import logging
import mmap
import os
import signal
import socket
import struct
import tempfile
import threading
from typing import Callable, Iterable, Iterator, Optional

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


def peer_address(name: str) -> str:
    """The address part of a peer name "address:port"."""
    return name.rsplit(":", 1)[0]


class MemoryBudget:
    """The bytes that the registers of all sessions may take together.

    Each session owns one slot of a table shared with the session processes, holding what its
    register takes; a session may grow its slot only while the sum stays within the total. The
    listener empties a slot when its session has ended, however it ended, so a killed session
    leaves nothing behind. A record lock on a scratch file orders the changes between processes
    (the system drops it with a process that dies holding it), a thread lock between threads.
    """

    def __init__(self, total: int, slots: int) -> None:
        self.total = total
        self.slots = slots
        self._table = mmap.mmap(-1, 8 * slots)     # anonymous and shared: forked sessions see it
        self._file = tempfile.TemporaryFile()
        self._threads = threading.Lock()

    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]:
        with self._threads:
            fcntl.lockf(self._file.fileno(), fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.lockf(self._file.fileno(), fcntl.LOCK_UN)

    def _get(self, slot: int) -> int:
        return struct.unpack_from("<q", self._table, 8 * slot)[0]

    def _set(self, slot: int, size: int) -> None:
        struct.pack_into("<q", self._table, 8 * slot, size)

    def reserve(self, slot: int, size: int) -> Optional[int]:
        """Makes `size` bytes the slot's share; None when that fits, else the bytes left for it."""
        with self._locked():
            others = sum(self._get(i) for i in range(self.slots) if i != slot)
            if others + size > self.total:
                return max(self.total - others, 0)
            self._set(slot, size)
            return None

    def release(self, slot: int) -> None:
        with self._locked():
            self._set(slot, 0)


class SessionMemory:
    """One session's view of the budget: its slot."""

    def __init__(self, budget: MemoryBudget, slot: int) -> None:
        self.budget, self.slot = budget, slot
        self.total = budget.total

    def reserve(self, size: int) -> Optional[int]:
        return self.budget.reserve(self.slot, size)


class SessionPool:
    """The live session processes of one listener."""

    def __init__(self, max_sessions: int, seeded: bool, budget: Optional[MemoryBudget] = None) -> None:
        self.max_sessions = max_sessions
        self.seeded = seeded
        self.budget = budget
        self.children: dict[int, str] = {}   # pid -> peer name
        self.slots: dict[int, int] = {}      # pid -> memory slot
        self._libc = _libc()

    def full(self) -> bool:
        return len(self.children) >= self.max_sessions

    def count(self, address: str) -> int:
        """Live sessions of peers at `address`."""
        return sum(peer_address(name) == address for name in self.children.values())

    def _free_slot(self) -> int:
        used = set(self.slots.values())
        return next(i for i in range(self.max_sessions) if i not in used)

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
            slot = self.slots.pop(pid, None)
            if slot is not None and self.budget is not None:
                self.budget.release(slot)
            if name is not None and os.WIFSIGNALED(status):
                log.error("%s: session process %d ended by signal %d", name, pid, os.WTERMSIG(status))
            flags = os.WNOHANG

    def start(self, conn: socket.socket, name: str, listener: socket.socket,
              run: Callable[[socket.socket, Optional[SessionMemory]], None],
              refuse: Callable[[socket.socket, str], None]) -> None:
        """Runs run(conn, memory) in a new process; the listener's copy of the connection is closed."""
        parent = os.getpid()
        slot = self._free_slot()
        memory = SessionMemory(self.budget, slot) if self.budget is not None else None
        try:
            pid = os.fork()
        except OSError as error:                       # out of processes or memory: this peer only
            reason = f"refused: no session process could be started: {error}"
            log.error("%s: %s", name, reason)
            refuse(conn, reason)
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
                run(conn, memory)
                status = 0
            except BaseException as error:  # noqa: BLE001 - a session process reports and ends
                log.error("%s: session ended by %r", name, error)
            finally:
                if self._libc is not None:
                    self._libc.fflush(None)             # the engine's console output, before _exit
                os._exit(status)
        conn.close()
        self.children[pid] = name
        self.slots[pid] = slot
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

    def __init__(self, max_sessions: int, budget: Optional[MemoryBudget] = None) -> None:
        self.max_sessions = max_sessions
        self.budget = budget
        self.threads: list[tuple[threading.Thread, str, int]] = []   # (thread, peer name, memory slot)

    def full(self) -> bool:
        return len(self.threads) >= self.max_sessions

    def count(self, address: str) -> int:
        return sum(peer_address(name) == address for _, name, _ in self.threads)

    def reap(self, block: bool = False) -> None:
        if block and self.threads:
            self.threads[0][0].join(0.1)
        ended = [entry for entry in self.threads if not entry[0].is_alive()]
        self.threads = [entry for entry in self.threads if entry[0].is_alive()]
        if self.budget is not None:
            for _, _, slot in ended:
                self.budget.release(slot)

    def start(self, conn: socket.socket, name: str, listener: socket.socket,
              run: Callable[[socket.socket, Optional[SessionMemory]], None],
              refuse: Callable[[socket.socket, str], None]) -> None:
        used = {slot for _, _, slot in self.threads}
        slot = next(i for i in range(self.max_sessions) if i not in used)
        memory = SessionMemory(self.budget, slot) if self.budget is not None else None
        thread = threading.Thread(target=run, args=(conn, memory), daemon=True)
        thread.start()
        self.threads.append((thread, name, slot))

    def stop(self) -> None:
        """Threads end with the process."""
