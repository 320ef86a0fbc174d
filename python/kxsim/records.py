"""The instruction record as a NumPy structured dtype, opcode constants and small builders.

RECORD_DTYPE has eleven 8-byte fields in record order: opcode, target_mask, condition_mask,
angle (float64, degrees), classical_condition and result_flag (int64 flag references),
negated_condition_mask, target_offset, condition_offset, spare1, spare2. An array of n records
is n x 88 contiguous bytes, exactly what put_instructions reads::

    import _lib_kx_sim as kx
    from kxsim.records import rec, batch, mask
    ops = batch(rec("reset", target_mask=3), rec("had", target_mask=mask(0)),
                rec("read", target_mask=mask(0), result_flag=2))
    kx.put_instructions(handle, ops, len(ops))

rec(name, **fields) builds one record, batch(...) an array, mask(*qubits) a qubit mask.
OPCODES maps the operation names to opcodes (NAMES the other way); the README lists what each
field means for each operation.
"""
from __future__ import annotations

from typing import Any, Union

import numpy as np

# The opcode constants (OP_qc_x, OP_qc_had, ...), FREE_CHECK_BIT (the bit of a free record's
# condition mask that asks for the zero check) and RESERVED_OPCODES come from the engine's own
# table, copied into kxsim/_opcodes.py when the package is built.
try:
    import kxsim._opcodes as _opcodes
except ModuleNotFoundError as missing:
    if missing.name != "kxsim._opcodes":
        raise
    raise ImportError("kxsim._opcodes is missing: the opcode table is written when the package is built "
                      "(from src/stream/qpu_op.h), so import kxsim from an installed package "
                      "(pip install .), not from the source tree's python/ folder") from None
from kxsim._opcodes import *  # noqa: F401,F403,E402

RECORD_DTYPE = np.dtype([
    ("opcode", "<u8"),
    ("target_mask", "<u8"),
    ("condition_mask", "<u8"),
    ("angle", "<f8"),
    ("classical_condition", "<i8"),
    ("result_flag", "<i8"),
    ("negated_condition_mask", "<u8"),
    ("target_offset", "<u8"),
    ("condition_offset", "<u8"),
    ("spare1", "<u8"),
    ("spare2", "<u8"),
])
assert RECORD_DTYPE.itemsize == 88
FIELD_NAMES: tuple[str, ...] = tuple(RECORD_DTYPE.names or ())

OPCODES: dict[str, int] = {name[len("OP_qc_"):]: value for name, value in vars(_opcodes).items()
                           if name.startswith("OP_qc_")}
NAMES: dict[int, str] = {}
for _name, _value in OPCODES.items():
    NAMES.setdefault(_value, _name)


def opcode_of(op: Union[str, int]) -> int:
    """An opcode from its short name ("had", "s_inv"; see OPCODES) or the number itself.

    An unknown name raises ValueError listing the valid ones.
    """
    if isinstance(op, str):
        try:
            return OPCODES[op]
        except KeyError:
            raise ValueError(f"unknown operation name {op!r}; the operation names are: "
                             f"{', '.join(sorted(OPCODES))}") from None
    return int(op)


def rec(op: Union[str, int], **fields: Any) -> np.ndarray:
    """One record: a 0-dimensional array of RECORD_DTYPE with the opcode of `op` (a name such as
    "had" or a number) and the named fields set; the fields not named are 0.

    rec("x", target_mask=mask(1), condition_mask=mask(0))    # CNOT 0 -> 1
    rec("read", target_mask=0b11, result_flag=2)              # qubits 0, 1 into flags 2, 3
    """
    r = np.zeros((), dtype=RECORD_DTYPE)
    r["opcode"] = opcode_of(op)
    for key, value in fields.items():
        if key not in FIELD_NAMES:
            raise ValueError(f"no record field {key!r}; the fields are: {', '.join(FIELD_NAMES)}")
        r[key] = value
    return r


def batch(*records: Any) -> np.ndarray:
    """A contiguous record array (what put_instructions takes) from records, record arrays, and
    lists or tuples of them, in order: batch(rec(...), rec(...)), batch([rec(...), rec(...)]) and
    batch(ops, rec("fetch")) all work.
    """
    parts: list[np.ndarray] = []

    def add(item: Any) -> None:
        if isinstance(item, (list, tuple)):
            for inner in item:
                add(inner)
        elif isinstance(item, (np.ndarray, np.void)) and item.dtype == RECORD_DTYPE and np.ndim(item) <= 1:
            parts.append(np.asarray(item).reshape(-1))
        else:
            kind = getattr(item, "dtype", type(item).__name__)
            raise TypeError(f"batch() takes records (rec(...)), record arrays of RECORD_DTYPE and lists "
                            f"of them, not {kind}")

    add(records)
    return join(parts)


def join(parts: list) -> np.ndarray:
    """One C-contiguous record array of record arrays in order. As np.concatenate, whose dtype
    promotion of every part costs many times the copy when the parts are many and small."""
    if not parts:
        return np.zeros(0, dtype=RECORD_DTYPE)
    if any(p.dtype != RECORD_DTYPE for p in parts):
        raise TypeError("join() takes record arrays of RECORD_DTYPE only")
    return np.concatenate([np.ascontiguousarray(p).reshape(-1).view(np.uint8) for p in parts]).view(RECORD_DTYPE)


def mask(*qubits: int) -> int:
    """A qubit mask from qubit indices: mask(0, 2) == 0b101."""
    m = 0
    for q in qubits:
        m |= 1 << q
    return m
