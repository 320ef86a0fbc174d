"""What one session of the remote executor may take, and the defaults of those limits."""
from __future__ import annotations

import math
import os
from dataclasses import dataclass


@dataclass(frozen=True)
class Limits:
    """What one session may take. A session that goes past one is logged and closed."""
    max_qubits: int | None = None        # widest reset; None: no limit
    idle_timeout: float = 0.0            # seconds without a whole record in or an answer byte out; 0: none
    max_unread: int = 64 << 20           # bytes of answers the peer may leave unread
    grace: float = 0.0                   # seconds a new connection has for its first whole record; 0: none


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

