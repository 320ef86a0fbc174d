"""Closing a connection that the listener does not serve, telling the client why if it asks."""
from __future__ import annotations

import socket
import threading
import time

import numpy as np

from kxsim import refusal
from kxsim.records import RECORD_DTYPE

RECORD_BYTES = RECORD_DTYPE.itemsize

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

