"""Why an executor ends a connection, for the clients that ask.

The record stream has no room for a reason: an executor that refuses a record or a limit can only
log it and close, and the client sees a lost connection. A client that wants the reason asks for
it once, at the start of its stream, with REQUEST: a fetch_result record (which every back end
runs as a no-op, so an executor that knows nothing of this is not disturbed) whose spare1 is
REQUEST_MARK. To such a client, and only to such a client, this package's executor sends the
reason as OP_executor_refusal records just before it ends the connection: each carries up to 72
bytes of the text in words 2 to 10 and their number in target_mask; the text ends with the first
record that carries fewer than 72. The StreamConnect filter adds the reason to the error of the
call that finds the connection lost ("The executor's reason: ...").
"""
from __future__ import annotations

from typing import Optional

import numpy as np

import _lib_kx_sim as kx
from kxsim.records import OP_executor_refusal, OP_qc_fetch_result, RECORD_DTYPE

REQUEST_MARK = int.from_bytes(b"kx:why?\0", "little")
PIECE = 72
REASON_PREFIX = "The executor's reason: "


def request() -> np.ndarray:
    """The record that asks the executor for its reasons."""
    ops = np.zeros(1, dtype=RECORD_DTYPE)
    ops["opcode"] = OP_qc_fetch_result
    ops["spare1"] = REQUEST_MARK
    return ops


def asks(ops: np.ndarray) -> bool:
    """Whether a record array holds the request."""
    return bool(np.any((ops["opcode"] == OP_qc_fetch_result) & (ops["spare1"] == REQUEST_MARK)))


def records(reason: str) -> bytes:
    """The refusal records that carry `reason`, as bytes."""
    text = reason.encode("utf-8", errors="replace")
    # The last piece is shorter than PIECE, empty when the text fills the one before.
    pieces = [text[at:at + PIECE] for at in range(0, len(text) + 1, PIECE)]
    out = bytearray()
    for piece in pieces:
        words = np.zeros(2, dtype="<u8")
        words[0], words[1] = OP_executor_refusal, len(piece)
        out += words.tobytes() + piece.ljust(PIECE, b"\0")
    return bytes(out)


def ask(handle: int) -> None:
    """Asks the executor behind a connected StreamConnect filter for its reasons."""
    ops = request()
    kx.put_instructions(handle, ops, len(ops))


def reason_of(error: BaseException) -> Optional[str]:
    """The executor's reason carried by a StreamConnect error, if it gave one."""
    for line in reversed(str(error).splitlines()):
        if line.startswith(REASON_PREFIX):
            return line[len(REASON_PREFIX):].rstrip()
    return None
