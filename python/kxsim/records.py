"""The instruction record as a NumPy structured dtype, opcode constants and small builders.

An array of n records is n x 88 contiguous bytes, exactly what put_instructions reads::

    import _lib_kx_sim as kx
    from kxsim.records import rec, batch
    ops = batch(rec("reset", target_mask=3), rec("had", target_mask=0b1),
                rec("read", target_mask=0b1, result_flag=2))
    kx.put_instructions(handle, ops, len(ops))
"""
from __future__ import annotations

from typing import Any, Union

import numpy as np

# The opcode constants (OP_qc_x, OP_qc_had, ...), FREE_CHECK_BIT (the bit of a free record's
# condition mask that asks for the zero check) and RESERVED_OPCODES come from the engine's own
# table, copied into kxsim/_opcodes.py when the package is built.
from kxsim import _opcodes
from kxsim._opcodes import *  # noqa: F401,F403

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

OPCODES: dict[str, int] = {name[len("OP_qc_"):]: value for name, value in vars(_opcodes).items()
                           if name.startswith("OP_qc_")}
NAMES: dict[int, str] = {}
for _name, _value in OPCODES.items():
    NAMES.setdefault(_value, _name)


def opcode_of(op: Union[str, int]) -> int:
    """An opcode from its short name ("had", "s_inv") or the number itself."""
    if isinstance(op, str):
        try:
            return OPCODES[op]
        except KeyError:
            raise ValueError(f"unknown operation name {op!r}") from None
    return int(op)


def rec(op: Union[str, int], **fields: Any) -> np.ndarray:
    """One record (a NumPy void scalar of RECORD_DTYPE); unnamed fields are 0."""
    r = np.zeros((), dtype=RECORD_DTYPE)
    r["opcode"] = opcode_of(op)
    for key, value in fields.items():
        if key not in RECORD_DTYPE.names:
            raise ValueError(f"no record field {key!r}")
        r[key] = value
    return r


def batch(*records: Any) -> np.ndarray:
    """A contiguous record array from records or lists of records."""
    flat = []
    for r in records:
        if isinstance(r, np.ndarray) and r.ndim == 1:
            flat.extend(r)
        else:
            flat.append(r)
    out = np.zeros(len(flat), dtype=RECORD_DTYPE)
    for i, r in enumerate(flat):
        out[i] = r
    return out


def mask(*qubits: int) -> int:
    """A qubit mask from qubit indices."""
    m = 0
    for q in qubits:
        m |= 1 << q
    return m
