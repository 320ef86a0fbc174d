"""Serving one connection: records in, answers out, and the checks that end a session."""
from __future__ import annotations

import logging
import select
import socket
import time
from typing import Any, Optional

import numpy as np

from kxsim import refusal
from kxsim.limits import Limits
from kxsim.records import OP_qc_fetch, RECORD_DTYPE
from kxsim.session import Session
from kxsim.sessionpool import SessionMemory

RECORD_BYTES = RECORD_DTYPE.itemsize
RECEIVE_BYTES = 1 << 22
CLOSE_DRAIN_SECONDS = 10.0

log = logging.getLogger("kxsim.server")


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
                    # A client that has closed answers this with a reset, which the next check sees;
                    # a reset that came in since this check shows as a failed send instead.
                    try:
                        outbox.send_some(conn)
                    except (BrokenPipeError, ConnectionResetError):
                        gone = True
                        break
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
            try:
                outbox.send_some(conn)
            except (BrokenPipeError, ConnectionResetError):
                if not (reading or spill):
                    raise
                # gone while the records it sent were still coming in or waiting to run
                report(f"cancelled: the client has gone; {len(spill) // RECORD_BYTES} records received were not run")
                spill.clear()
                reading = False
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

