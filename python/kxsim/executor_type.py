"""Which filter type an executor runs, for the clients that ask.

A client asks with a fetch record whose spare1 is QUESTION_MARK and whose target_mask is a flag
reference F of its own choosing. This package's executor answers that fetch with one fetch_result
record that sets the TYPE_BITS flags F, F+1, ... to the type's number in TYPES (0 for a type not
listed), instead of the flags written since the last fetch (those go with the next fetch). An
executor that knows nothing of this answers the fetch as any other: the flags at F keep the 0 that
the client left there, which reads as "not said".
"""
from __future__ import annotations

from typing import Optional

import numpy as np

from kxsim.records import OP_qc_fetch, OP_qc_fetch_result, RECORD_DTYPE

QUESTION_MARK = int.from_bytes(b"kx:type?", "little")
TYPES = ("StreamQPU", "StreamSparseQPU", "StreamCliffordQPU", "StreamBitQPU", "StreamDistributedQPU")
TYPE_BITS = 8


def question(first_flag: int) -> np.ndarray:
    """The fetch record that asks, answered in flags first_flag .. first_flag + TYPE_BITS - 1."""
    ops = np.zeros(1, dtype=RECORD_DTYPE)
    ops["opcode"] = OP_qc_fetch
    ops["target_mask"] = first_flag
    ops["spare1"] = QUESTION_MARK
    return ops


def is_question(op: np.void) -> bool:
    return int(op["opcode"]) == OP_qc_fetch and int(op["spare1"]) == QUESTION_MARK


def answer(op: np.void, type_name: str) -> bytes:
    """The fetch_result record that answers the question ``op`` for an executor of ``type_name``."""
    out = np.zeros(1, dtype=RECORD_DTYPE)
    out["opcode"] = OP_qc_fetch_result
    out["target_mask"] = op["target_mask"]
    out["condition_mask"] = TYPE_BITS
    out["classical_condition"] = (1 << TYPE_BITS) - 1
    out["result_flag"] = TYPES.index(type_name) + 1 if type_name in TYPES else 0
    return out.tobytes()


def type_of(number: int) -> Optional[str]:
    """The type name behind an answer's number (None when the executor did not say)."""
    return TYPES[number - 1] if 1 <= number <= len(TYPES) else None
