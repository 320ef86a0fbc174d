"""One connection's local filter and the flags its records have written since the last fetch.

Which flags a record writes is read off the record itself: a read or write with a non-zero
``result_flag`` writes ``result_flag + k`` for each measured qubit k, a Pauli-product
measurement and a flag NAND their ``result_flag``. A record may in fact write nothing (its
classical condition does not hold, a forward jump skips it, its mask reaches past the register, it
fails): its references are reported all the same, with the local filter's current values. That is
always exact - the client receives the value the flag has here - and needs no second copy of the
local filter's skip and condition rules. Flags that no record here has ever written are left out,
so the client's flag words grow exactly as the local ones do.
"""
from __future__ import annotations

from typing import Callable, Optional

import numpy as np

import _lib_kx_sim as kx
from kxsim import _engine, executor_type, refusal
from kxsim.flagranges import (MODULUS, WINDOW, flag_ranges, merge_interval_arrays, merge_ranges,
                              popcounts, reference_of)
from kxsim.limits import register_bytes
from kxsim.records import (OP_qc_extend, OP_qc_fetch, OP_qc_fetch_result, OP_qc_flag_nand, OP_qc_ppm,
                           OP_qc_read, OP_qc_reset, OP_qc_write, RECORD_DTYPE)
from kxsim.sessionpool import SessionMemory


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
                # the question of the executor's type is answered in its place; what was
                # written goes with the next fetch
                answers.append(executor_type.answer(ops[i], self.type_name) if executor_type.is_question(ops[i])
                               else self.answer())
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
