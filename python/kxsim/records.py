"""The instruction record as a NumPy structured dtype, opcode constants and small builders.

An array of n records is n x 88 contiguous bytes, exactly what put_instructions reads::

    import _lib_kx_sim as kx
    from kxsim.records import rec, batch
    ops = batch(rec("reset", target_mask=3), rec("had", target_mask=0b1),
                rec("read", target_mask=0b1, result_flag=2))
    kx.put_instructions(handle, ops, len(ops))
"""
import numpy as np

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

OP_qc_x = 0x5461726E00000005
OP_qc_y = 0x5461726E00000006
OP_qc_phase = 0x5461726E00000008
OP_qc_had = 0x5461726E00000009
OP_qc_read = 0x5461726E0000000A
OP_qc_write = 0x5461726E0000000B
OP_qc_swap = 0x5461726E0000000C
OP_qc_ppr = 0x5461726E0000000D
OP_qc_ppm = 0x5461726E0000000E
OP_qc_pcp = 0x5461726E00000013
OP_qc_lelbow = 0x5461726E00000014
OP_qc_relbow = 0x5461726E00004014
OP_qc_rx = 0x5461726E00000105
OP_qc_ry = 0x5461726E00000106
OP_qc_rz = 0x5461726E00000107
OP_qc_t = 0x5461726E00000407
OP_qc_s = 0x5461726E00000807
OP_qc_z = 0x5461726E00001007
OP_qc_t_inv = 0x5461726E00004407
OP_qc_s_inv = 0x5461726E00004807
OP_qc_rootx = 0x5461726E00002005
OP_qc_rootx_inv = 0x5461726E00006005
OP_qc_rooty = 0x5461726E00002006
OP_qc_rooty_inv = 0x5461726E00006006
OP_qc_reset = 0x5461726E10000001
OP_qc_alloc = 0x5461726E10000003
OP_qc_free = 0x5461726E10004003
OP_qc_flag_nand = 0x5461726E1000000F
OP_qc_extend = 0x5461726E10000010
OP_qc_fetch = 0x5461726E10000011
OP_qc_fetch_result = 0x5461726E10004011
OP_qc_callback = 0x5461726E10000018
OP_qc_scope_begin = 0x5461726E10000112
OP_qc_scope_begin_2 = 0x5461726E10000212
OP_qc_scope_end = 0x5461726E10004112
OP_qc_scope_end_2 = 0x5461726E10004212
OP_qc_jump_fwd = 0x5461726E10000216
OP_qc_jump_label = 0x5461726E10000316
OP_qc_jump_back = 0x5461726E10000516

# The free record asks for the zero check with this bit of its condition mask.
FREE_CHECK_BIT = 0x10

OPCODES = {name[len("OP_qc_"):]: value for name, value in globals().items() if name.startswith("OP_qc_")}
NAMES = {}
for _name, _value in OPCODES.items():
    NAMES.setdefault(_value, _name)


def opcode_of(op):
    """An opcode from its short name ("had", "s_inv") or the number itself."""
    if isinstance(op, str):
        try:
            return OPCODES[op]
        except KeyError:
            raise ValueError(f"unknown operation name {op!r}") from None
    return int(op)


def rec(op, **fields):
    """One record (a NumPy void scalar of RECORD_DTYPE); unnamed fields are 0."""
    r = np.zeros((), dtype=RECORD_DTYPE)
    r["opcode"] = opcode_of(op)
    for key, value in fields.items():
        if key not in RECORD_DTYPE.names:
            raise ValueError(f"no record field {key!r}")
        r[key] = value
    return r


def batch(*records):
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


def mask(*qubits):
    """A qubit mask from qubit indices."""
    m = 0
    for q in qubits:
        m |= 1 << q
    return m
