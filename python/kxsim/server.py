"""The remote executor: ``python -m kxsim serve``.

A "StreamConnect" filter streams its instruction records here over TCP. Every connection gets a
fresh local filter (by default "StreamQPU") that runs the records in order as they arrive. Each
fetch request is answered with fetch-result records that carry every read flag written since the
previous fetch, so the client's read flags mirror the local filter's.

The protocol has no authentication: whoever reaches the port can run programs here. The server
therefore listens on 127.0.0.1 unless another address is asked for explicitly.

Which flags a record writes is read off the record itself: a read or write with a non-zero
``result_flag`` writes ``result_flag + k`` for each measured qubit k, a Pauli-product
measurement and a flag NAND their ``result_flag``. A record may in fact write nothing (its
classical condition does not hold, a forward jump skips it, its mask reaches past the register, it
fails): its references are reported all the same, with the local filter's current values. That is
always exact - the client receives the value the flag has here - and needs no second copy of the
local filter's skip and condition rules. Flags that no record here has ever written are left out,
so the client's flag words grow exactly as the local ones do.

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
import math
import os
import select
import signal
import socket
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence

import numpy as np

import _lib_kx_sim as kx
from kxsim import _engine, refusal
from kxsim.records import (OP_qc_extend, OP_qc_fetch, OP_qc_fetch_result, OP_qc_flag_nand, OP_qc_ppm,
                           OP_qc_read, OP_qc_reset, OP_qc_write, RECORD_DTYPE)
from kxsim.sessionpool import (LOOPBACK_ONLY, MemoryBudget, SessionMemory, SessionPool, SessionThreads,
                               allowed_networks, non_loopback, peer_address, peer_allowed)
from kxsim.flagranges import (MODULUS, WINDOW, flag_ranges, merge_interval_arrays, merge_ranges,
                              popcounts, reference_of)

RECORD_BYTES = RECORD_DTYPE.itemsize
RECEIVE_BYTES = 1 << 22
CLOSE_DRAIN_SECONDS = 10.0
# Connections accepted but waiting for a session of their address: per address, and in all.
MAX_WAITING_PER_PEER = 128
MAX_WAITING = 1024
_LOOPBACK = {"127.0.0.1", "localhost", "::1"}

log = logging.getLogger("kxsim.server")


# ---------------------------------------------------------------------------------------------
# One connection


class Session:
    """The local filter of one connection and the flags written since the last fetch."""

    def __init__(self, type_name: str, report: Callable[[str], None], max_qubits: int | None = None,
                 memory: Optional[SessionMemory] = None) -> None:
        self.handle = kx.new_native_filter(type_name)
        self.type_name = type_name
        self.report = report               # report(text): an error of the local filter
        self.max_qubits = max_qubits       # resets to more qubits are refused like a failing record
        self.memory = memory               # the share of the executor's memory limit, if there is one
        self.wants_reasons = False         # the client asked to be told why the session ends
        self.written: list[tuple[int, int]] = []                # flag-number intervals since the last fetch ...
        self.plain: list[tuple[np.ndarray, np.ndarray]] = []   # ... and more of them as pairs of arrays (lo, hi)
        self.plain_size = 0
        self.ext_targets = 0               # qubits added to the next record by mask extensions
        self.ext_index = -2                # index of the last extension record seen
        self.error: str | None = None      # the local filter's error that ended this session

    def close(self) -> None:
        kx.delete_native_filter(self.handle)

    # Records ---------------------------------------------------------------------------------

    def run(self, ops: np.ndarray) -> bytes:
        """Runs a record array; returns the fetch answers, in order, as bytes. When the local
        filter refuses a record, `error` is set, the answers returned are those of the fetches
        before it, and nothing more is run, in this call or later ones."""
        if self.error is not None:
            return b""
        if not self.wants_reasons and refusal.asks(ops):
            self.wants_reasons = True
        codes = ops["opcode"]
        first = ops["result_flag"]
        is_ext = codes == OP_qc_extend
        is_fetch = codes == OP_qc_fetch
        single = (codes == OP_qc_ppm) | (codes == OP_qc_flag_nand)
        # A read or write with result_flag 0 stores nothing; reporting references 0.. would only
        # add windows, and the client counts every answer record against its requests.
        writers = single | (((codes == OP_qc_read) | (codes == OP_qc_write)) & (first != 0))
        counts = np.where(single, 1, popcounts(ops["target_mask"]))
        after_ext = np.empty(len(ops), dtype=bool)
        after_ext[1:] = is_ext[:-1]
        after_ext[:1] = self.ext_index == -1
        # The common case is done with arrays: no extension before the record, and a positive
        # reference whose flags do not wrap round the flag numbers.
        plain = writers & ~after_ext & (first >= 2) & (first <= MODULUS - counts)
        plain_at = np.flatnonzero(plain)
        plain_lo = first[plain_at]
        plain_hi = plain_lo + counts[plain_at]
        taken = 0
        answers: list[bytes] = []
        start = 0
        for i in np.flatnonzero((writers & ~plain) | is_ext | is_fetch):
            code = int(codes[i])
            if code == OP_qc_fetch:
                upto = int(np.searchsorted(plain_at, i))
                self._add_plain(plain_lo[taken:upto], plain_hi[taken:upto])
                taken = upto
                if not self._execute(ops[start:i + 1]):
                    return b"".join(answers)
                start = int(i) + 1
                answers.append(self.answer())
                continue
            if code == OP_qc_extend:
                # Extensions accumulate for the record right after them.
                self.ext_targets = (self.ext_targets if self.ext_index == i - 1 else 0) + int(counts[i])
                self.ext_index = int(i)
                continue
            extra = self.ext_targets if self.ext_index == i - 1 and not single[i] else 0
            self.written += flag_ranges(int(first[i]), int(counts[i]) + extra)
            if len(self.written) > 4096:
                self.written = merge_ranges(self.written)
        self._add_plain(plain_lo[taken:], plain_hi[taken:])
        self._execute(ops[start:])
        # Indices restart with the next array; an extension right at the end still counts.
        self.ext_index -= len(ops)
        return b"".join(answers)

    def _add_plain(self, lo: np.ndarray, hi: np.ndarray) -> None:
        if len(lo):
            self.plain.append((lo, hi))
            self.plain_size += len(lo)
            if self.plain_size > 1 << 20:
                self.plain = [merge_interval_arrays(self.plain)]
                self.plain_size = len(self.plain[0][0])

    def _execute(self, ops: np.ndarray) -> bool:
        """Runs records on the local filter; False (and `error` set) when it refused one."""
        if len(ops) == 0:
            return True
        refused = None
        if self.max_qubits is not None:
            too_wide = np.flatnonzero((ops["opcode"] == OP_qc_reset) & (ops["target_mask"] > self.max_qubits))
            if len(too_wide):
                # The records before it run, as before a record the local filter refuses.
                at = int(too_wide[0])
                refused = (f"refused: qc.reset() to {int(ops['target_mask'][at])} qubits, more than this "
                           f"executor's limit of {self.max_qubits} (--max-qubits)")
                ops = ops[:at]
        last_reset = None
        if self.memory is not None:
            resets = np.flatnonzero(ops["opcode"] == OP_qc_reset)
            widest = 0
            for at in resets.tolist():
                # Several resets in one stretch: the widest of them is what the stretch may take.
                qubits = int(ops["target_mask"][at])
                need = register_bytes(self.type_name, qubits)
                widest = max(widest, need)
                left = self.memory.reserve(widest)
                if left is not None:
                    refused = (f"refused: qc.reset() to {qubits} qubits needs {need} bytes, more than the {left} "
                               f"left of this executor's limit of {self.memory.total} bytes for all sessions "
                               f"together (--max-memory)")
                    ops = ops[:at]
                    break
                last_reset = need
        try:
            if len(ops):
                kx.put_instructions(self.handle, ops, len(ops))
        except RuntimeError as error:
            refused = str(error).rstrip("\n")
        if last_reset is not None and refused is None:
            self.memory.reserve(last_reset)   # what the register now takes: never more than reserved
        if refused is not None:
            self.error = refused
            self.report(self.error)
            return False
        return True

    # Answers ---------------------------------------------------------------------------------

    def _bits(self, n: int, count: int) -> int:
        """Flags n .. n+count-1 of the local filter (count <= 64) as one integer."""
        value = 0
        for offset in range(0, count, 32):
            width = min(32, count - offset)
            value |= kx.fetch_read_result(self.handle, reference_of(n + offset), width) << offset
        return value

    def _allocated_flags(self) -> int:
        """How many flags the local filter has storage for (a whole number of 64-flag words)."""
        return _engine.read_flag_words(self.handle) * WINDOW

    def answer(self) -> bytes:
        """The fetch-result records for the flags written since the last fetch, as bytes: as few
        records as the 64-flag window allows, and one empty record when nothing is new."""
        if self.plain_size < 64:                   # few intervals: plain Python is quicker
            ranges = merge_ranges(self.written + [r for lo, hi in self.plain for r in zip(lo.tolist(), hi.tolist())])
        else:
            los, his = merge_interval_arrays(self.plain + [(np.array([r[0] for r in self.written], dtype=np.int64),
                                                    np.array([r[1] for r in self.written], dtype=np.int64))])
            ranges = list(zip(los.tolist(), his.tolist()))
        self.written, self.plain, self.plain_size = [], [], 0
        windows: list[tuple[int, int]] = []        # (first flag, carry mask)
        if ranges:
            limit = self._allocated_flags()
            for lo, hi in ranges:
                hi = min(hi, limit)
                while lo < hi:
                    if windows and lo < windows[-1][0] + WINDOW:
                        start, carry = windows[-1]
                    else:
                        start, carry = lo, 0
                        windows.append((start, 0))
                    top = min(hi, start + WINDOW)
                    carry |= ((1 << (top - lo)) - 1) << (lo - start)
                    windows[-1] = (start, carry)
                    lo = top
            if len(windows) > 1:
                # References run on past the last flag number to the first ones: the lowest
                # window may fit at the end of the highest.
                (low, low_carry), (high, high_carry) = windows[0], windows[-1]
                shift = low + MODULUS - high
                if shift + low_carry.bit_length() <= WINDOW:
                    windows[-1] = (high, high_carry | low_carry << shift)
                    del windows[0]
        out = np.zeros(max(len(windows), 1), dtype=RECORD_DTYPE)
        out["opcode"] = OP_qc_fetch_result
        if windows:
            carries = np.array([c for _, c in windows], dtype=np.uint64)
            values = np.array([self._bits(s, c.bit_length()) & c for s, c in windows], dtype=np.uint64)
            out["target_mask"] = [reference_of(s) for s, _ in windows]
            out["condition_mask"] = [c.bit_length() for _, c in windows]
            out["classical_condition"] = carries.view(np.int64)
            out["result_flag"] = values.view(np.int64)
        return out.tobytes()


def _close_after_error(conn: socket.socket) -> None:
    """Ends a connection whose records can no longer run. The answers already written go out
    before the end of the stream; the records the client still sends are read and dropped until it
    closes too (for at most CLOSE_DRAIN_SECONDS), because closing with unread bytes would reset
    the connection and could discard answers not yet delivered."""
    conn.shutdown(socket.SHUT_WR)
    deadline = time.monotonic() + CLOSE_DRAIN_SECONDS
    scratch = bytearray(1 << 16)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        conn.settimeout(left)
        try:
            if conn.recv_into(scratch) == 0:
                return
        except OSError:   # time-out or reset: nothing more to wait for
            return


@dataclass(frozen=True)
class Limits:
    """What one session may take. A session that goes past one is logged and closed."""
    max_qubits: int | None = None        # widest reset; None: no limit
    idle_timeout: float = 0.0            # seconds without a whole record in or an answer byte out; 0: none
    max_unread: int = 64 << 20           # bytes of answers the peer may leave unread
    grace: float = 0.0                   # seconds a new connection has for its first whole record; 0: none


class _Outbox:
    """Answers not yet taken by the peer."""

    def __init__(self) -> None:
        self.data = bytearray()
        self.start = 0

    def __len__(self) -> int:
        return len(self.data) - self.start

    def add(self, reply: bytes) -> None:
        if self.start > (1 << 20) and self.start > len(self.data) // 2:
            del self.data[:self.start]
            self.start = 0
        self.data += reply

    def send_some(self, conn: socket.socket) -> int:
        try:
            n = conn.send(memoryview(self.data)[self.start:])
        except (BlockingIOError, InterruptedError):
            return 0
        self.start += n
        return n

    def send_rest(self, conn: socket.socket, timeout: float) -> None:
        conn.settimeout(timeout)
        conn.sendall(memoryview(self.data)[self.start:])
        self.start = len(self.data)


# Records run in stretches whose size follows their cost: long enough that the checks between them
# cost nothing, short enough that a client that has gone is noticed soon.
STRETCH_SECONDS = 0.25
MAX_STRETCH = RECEIVE_BYTES // RECORD_BYTES
PEEK_BYTES = 1 << 24
# While records run, up to this much more is read ahead, so that a client's end of stream is seen
# behind the records it sent before (they are in the system's buffers on both sides).
AHEAD_BYTES = 1 << 25


class _Stretch:
    def __init__(self) -> None:
        self.size = 16

    def took(self, records: int, seconds: float) -> None:
        if seconds > STRETCH_SECONDS:            # as many as would have taken STRETCH_SECONDS
            self.size = max(int(records * STRETCH_SECONDS / seconds), 1)
        elif seconds < STRETCH_SECONDS / 4 and records == self.size:
            self.size = min(self.size * 2, MAX_STRETCH)


GONE, STOPPED = "gone", "stopped"


def _client_state(conn: socket.socket, rest: memoryview, ahead: bytearray) -> str | None:
    """GONE when the records not run yet (`rest`, from a record boundary, then those read `ahead`,
    then those still in the socket) are of no use to anyone: the connection was reset or shut down both
    ways, or the client sends no more and none of the records left is a fetch, whose answer it
    could still take. STOPPED when the client sends no more but a fetch is left: it may be waiting
    for the answer or gone, which only an answer sent to it can tell. None otherwise."""
    poller = select.poll()
    poller.register(conn, select.POLLIN | select.POLLRDHUP)
    events = poller.poll(0)
    if not events:
        return None
    happened = events[0][1]
    if happened & (select.POLLERR | select.POLLHUP):
        return GONE
    if not happened & select.POLLRDHUP:
        return None
    whole = len(rest) // RECORD_BYTES
    if whole and np.any(np.frombuffer(rest, dtype=RECORD_DTYPE, count=whole)["opcode"] == OP_qc_fetch):
        return STOPPED
    try:
        queued = conn.recv(PEEK_BYTES, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except (BlockingIOError, InterruptedError):
        queued = b""
    if len(queued) >= PEEK_BYTES:
        return STOPPED                            # more than can be looked at: it may hold a fetch
    tail = bytes(rest[whole * RECORD_BYTES:]) + ahead + queued
    count = len(tail) // RECORD_BYTES
    if whole == 0 and count == 0:
        return None                               # nothing left to skip: the stream just ends
    if np.any(np.frombuffer(tail, dtype=RECORD_DTYPE, count=count)["opcode"] == OP_qc_fetch):
        return STOPPED
    return GONE


def serve_connection(conn: socket.socket, memory: Optional[SessionMemory] = None, *, peer: tuple[Any, ...],
                     type_name: str, limits: Limits = Limits()) -> None:
    """Runs one client until it closes the connection, the local filter refuses a record, the
    session goes past one of its limits or the client is gone with records still to run."""
    name = f"{peer[0]}:{peer[1]}"

    def report(text: str) -> None:
        log.error("%s: %s", name, text)

    try:
        session = Session(type_name, report, limits.max_qubits, memory)
    except RuntimeError as error:
        report(str(error))
        conn.close()
        return
    # Records are received straight into this buffer and run from it in place; the bytes of an
    # incomplete record move to the front for the next receive.
    buffer = bytearray(RECEIVE_BYTES + RECORD_BYTES)
    view = memoryview(buffer)
    have = 0
    outbox = _Outbox()
    reading = True
    stretch = _Stretch()
    spill = bytearray()                       # records read ahead while the buffer is still running
    started = False                           # a whole record has come
    accepted = time.monotonic()
    # Progress is a whole record received, a run finished or answer bytes taken: a peer that
    # trickles single bytes, or stops reading its answers, idles all the same.
    progress = accepted
    ending: str | None = None                 # why the session is closed, for a client that asked
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.setblocking(False)
        while reading or len(outbox) or spill:
            deadline = None
            if limits.idle_timeout > 0:
                deadline = progress + limits.idle_timeout
            if not started and limits.grace > 0:
                deadline = min(deadline, accepted + limits.grace) if deadline is not None else accepted + limits.grace
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if spill:
                wait = 0.0                        # records read ahead are there already
            readable, writable, _ = select.select([conn] if reading else [], [conn] if len(outbox) else [], [], wait)
            if not readable and not writable and not spill:
                if not started and limits.grace > 0 and time.monotonic() >= accepted + limits.grace:
                    report(f"closed: no record within {limits.grace:g} s of connecting (--grace)")
                else:
                    ending = f"closed: nothing received or taken for {limits.idle_timeout:g} s (--idle-timeout)"
                    report(ending)
                break
            if writable and outbox.send_some(conn):
                progress = time.monotonic()
            if spill:
                n = min(len(spill), len(buffer) - have)
                view[have:have + n] = spill[:n]
                del spill[:n]
            else:
                if not readable:
                    continue
                try:
                    n = conn.recv_into(view[have:])
                except (BlockingIOError, InterruptedError):
                    continue
                if n == 0:
                    reading = False               # the peer sends no more; what it is owed goes out
                    continue
            have += n
            count = have // RECORD_BYTES
            if count == 0:
                continue
            started = True
            records = np.frombuffer(buffer, dtype=RECORD_DTYPE, count=count)
            done = 0
            gone = False
            while done < count and session.error is None:
                step = min(stretch.size, count - done)
                began = time.monotonic()
                outbox.add(session.run(records[done:done + step]))   # every answer of a stretch in one write
                stretch.took(step, time.monotonic() - began)
                done += step
                if session.error is not None:
                    break
                state = _client_state(conn, view[done * RECORD_BYTES:have], spill)
                if state == GONE:
                    gone = True
                    break
                if state == STOPPED and len(outbox):
                    # A client that has closed answers this with a reset, which the next check sees.
                    outbox.send_some(conn)
                if reading and state is None and len(spill) < AHEAD_BYTES:
                    # Take in what has arrived meanwhile: the end of a client's stream shows only
                    # once every record it sent before has been read.
                    try:
                        more = conn.recv(min(AHEAD_BYTES - len(spill), 1 << 20), socket.MSG_DONTWAIT)
                    except (BlockingIOError, InterruptedError):
                        more = None
                    if more == b"":
                        reading = False
                    elif more:
                        spill += more
            whole = count * RECORD_BYTES
            view[:have - whole] = view[whole:have]
            have -= whole
            progress = time.monotonic()
            if gone:
                left = count - done + len(spill) // RECORD_BYTES
                report(f"cancelled: the client has gone; {left} records received were not run")
                spill.clear()
                reading = False
                continue
            if session.error is not None:
                ending = session.error
                if session.wants_reasons:
                    outbox.add(refusal.records(ending))
                outbox.send_rest(conn, limits.idle_timeout or CLOSE_DRAIN_SECONDS)
                ending = None
                break
            if len(outbox) > limits.max_unread:
                report(f"closed: the peer left {len(outbox)} bytes of answers unread, more than "
                       f"the limit of {limits.max_unread}")
                break
            outbox.send_some(conn)
        if ending is not None and session.wants_reasons:
            outbox.add(refusal.records(ending))
            try:
                outbox.send_rest(conn, 1.0)
            except OSError:
                pass                              # a client that takes nothing is not waited for
    except OSError as error:
        report(f"connection ended: {error}")
    except Exception as error:   # a fault here must end this connection only, never the server
        report(f"connection dropped after an internal error: {error!r}")
    finally:
        failed = session.error is not None
        session.close()                           # the local filter goes before the client is waited for
        try:
            if failed:
                _close_after_error(conn)
        except OSError:
            pass                                  # the client is gone already
        finally:
            conn.close()


# At most this many refused connections are told why at once; more are just closed.
MAX_REFUSING = 32
REFUSAL_WAIT_SECONDS = 2.0
_refusing = threading.BoundedSemaphore(MAX_REFUSING)


def _tell_and_close(conn: socket.socket, reason: str) -> None:
    try:
        conn.settimeout(REFUSAL_WAIT_SECONDS)
        first = b""
        while len(first) < RECORD_BYTES:
            chunk = conn.recv(RECORD_BYTES - len(first))
            if not chunk:
                break
            first += chunk
        if len(first) == RECORD_BYTES and refusal.asks(np.frombuffer(first, dtype=RECORD_DTYPE)):
            conn.sendall(refusal.records(reason))
        conn.shutdown(socket.SHUT_WR)
        # Records the client sends meanwhile are dropped, so that closing does not reset the
        # connection before the reason is read.
        deadline = time.monotonic() + REFUSAL_WAIT_SECONDS
        while time.monotonic() < deadline:
            conn.settimeout(max(deadline - time.monotonic(), 0.01))
            if not conn.recv(1 << 16):
                break
    except OSError:
        pass
    finally:
        conn.close()
        _refusing.release()


def refuse(conn: socket.socket, reason: str) -> None:
    """Closes a connection that the listener does not serve; a client that asks for the reason
    (within REFUSAL_WAIT_SECONDS) is told it first, on a thread of its own."""
    if not _refusing.acquire(blocking=False):
        conn.close()
        return
    try:
        threading.Thread(target=_tell_and_close, args=(conn, reason), daemon=True).start()
    except RuntimeError:          # no thread can be started: close without a word
        _refusing.release()
        conn.close()


# ---------------------------------------------------------------------------------------------
# The server process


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


def physical_memory() -> int:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return 1 << 34


def register_bytes(type_name: str, qubits: int) -> int:
    """What a register of that many qubits takes on this back end, as the qubit limit counts it."""
    if type_name == "StreamCliffordQPU":         # 2n rows of 2n bits
        return qubits * qubits // 2
    if type_name == "StreamBitQPU":              # value and measured bit per qubit
        return qubits // 4 + 1
    # A full state vector (and a sparse one that reached every basis state): 16 bytes per
    # amplitude. Past 64 qubits no back end allocates; the number only has to be too large.
    return 16 << min(qubits, 64)


def default_max_memory(memory: int) -> int:
    """The default limit of all sessions' registers together: half of `memory` bytes."""
    return max(memory // 2, 1)


def default_max_qubits(type_name: str, memory: int) -> int:
    """The widest register of this back end that fits in a quarter of `memory` bytes."""
    budget = max(memory // 4, 1)
    if type_name == "StreamCliffordQPU":         # 2n rows of 2n bits
        return max(int(math.isqrt(2 * budget)), 1)
    if type_name == "StreamBitQPU":              # value and measured bit per qubit
        return max(4 * budget, 1)
    # A full state vector (and a sparse one that reached every basis state): 16 bytes per amplitude.
    return max(min((budget // 16).bit_length() - 1, 63), 1)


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
    from kxsim import distributed
    engine = distributed.start()
    if engine is None:
        return 0
    module, kx = kx, engine
    args.type_name = distributed.DISTRIBUTED_TYPE
    try:
        return _serve(parser, args)
    finally:
        engine.stop()
        kx = module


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
