"""Flag references as flag-number intervals: the arithmetic behind the executor's fetch answers.

A flag reference is a signed 64-bit integer: 0 and 1 are constants, n >= 2 names flag n mod 10^8
and -n its inverse. The executor tracks which flags a record writes as half-open intervals of
flag numbers in [0, MODULUS) and answers a fetch with 64-flag windows over them.
"""
from __future__ import annotations

from typing import Iterable, Sequence

import numpy as np

MODULUS = 100_000_000           # flag numbers are taken modulo this
WINDOW = 64                     # flags one fetch-result record can carry
FLAG_WORDS = -(-MODULUS // WINDOW)  # flag words a machine can have


def _magnitudes_to_flags(out: list[tuple[int, int]], lo: int, hi: int) -> None:
    """Appends the flag numbers of the reference magnitudes lo..hi-1 (all >= 2) as half-open
    intervals of [0, MODULUS)."""
    if hi - lo >= MODULUS:
        out.append((0, MODULUS))
        return
    a, b = lo % MODULUS, hi % MODULUS
    if a < b:
        out.append((a, b))
    else:
        out.append((a, MODULUS))
        if b:
            out.append((0, b))


def flag_ranges(first: int, count: int) -> list[tuple[int, int]]:
    """Flag numbers named by the references first, first+1, ..., first+count-1 (64-bit signed,
    wrapping like the engine's arithmetic), as half-open intervals. Constants are left out."""
    out: list[tuple[int, int]] = []
    if count <= 0:
        return out
    count = min(count, 1 << 64)
    end = first + count
    pieces = [(first, end)] if end <= 1 << 63 else [(first, 1 << 63), (-(1 << 63), end - (1 << 64))]
    for lo, hi in pieces:
        if max(lo, 2) < hi:                       # references >= 2 name flags directly
            _magnitudes_to_flags(out, max(lo, 2), hi)
        if lo < min(hi, -1):                      # references <= -2 name the inverse of flag -r
            _magnitudes_to_flags(out, -(min(hi, -1) - 1), -lo + 1)
    return out


def merge_ranges(ranges: Iterable[tuple[int, int]]) -> list[tuple[int, int]]:
    """Half-open intervals merged into sorted disjoint ones."""
    merged: list[list[int]] = []
    for lo, hi in sorted(ranges):
        if merged and lo <= merged[-1][1]:
            if hi > merged[-1][1]:
                merged[-1][1] = hi
        else:
            merged.append([lo, hi])
    return [(lo, hi) for lo, hi in merged]


def merge_interval_arrays(pairs: Sequence[tuple[np.ndarray, np.ndarray]]) -> tuple[np.ndarray, np.ndarray]:
    """Merges half-open intervals given as pairs of (lo, hi) arrays into sorted disjoint ones."""
    if not pairs:
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
    lo = np.concatenate([p[0] for p in pairs]).astype(np.int64, copy=False)
    hi = np.concatenate([p[1] for p in pairs]).astype(np.int64, copy=False)
    keep = hi > lo
    lo, hi = lo[keep], hi[keep]
    if len(lo) == 0:
        return lo, hi
    order = np.argsort(lo, kind="stable")
    lo, hi = lo[order], np.maximum.accumulate(hi[order])
    starts = np.ones(len(lo), dtype=bool)
    starts[1:] = lo[1:] > hi[:-1]
    ends = np.append(np.flatnonzero(starts)[1:] - 1, len(lo) - 1)
    return lo[starts], hi[ends]


# popcounts(masks): the number of set bits of each 64-bit mask, as int64.
if hasattr(np, "bitwise_count"):
    def popcounts(masks: np.ndarray) -> np.ndarray:
        return np.bitwise_count(masks).astype(np.int64)
else:                                       # NumPy before 2.0
    _BYTE_BITS = np.array([bin(b).count("1") for b in range(256)], dtype=np.int64)

    def popcounts(masks: np.ndarray) -> np.ndarray:
        return _BYTE_BITS[np.ascontiguousarray(masks, dtype=np.uint64).view(np.uint8)].reshape(-1, 8).sum(axis=1)


def reference_of(n: int) -> int:
    """The reference that names flag number n (0 and 1 are the constants; 10^8 + n names flag n)."""
    return n if n >= 2 else n + MODULUS
