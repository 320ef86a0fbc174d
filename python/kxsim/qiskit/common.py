"""What every layer of kxsim.qiskit shares: the method names, the flag layout, the error class and
the two record builders that more than one layer needs."""
from __future__ import annotations

import math

import numpy as np

from kxsim import records as R

METHODS = ("auto", "statevector", "sparse", "stabilizer", "bits")
FILTER_TYPES = {"statevector": "StreamQPU", "sparse": "StreamSparseQPU", "stabilizer": "StreamCliffordQPU",
                "bits": "StreamBitQPU"}
FIRST_FLAG = 2                 # flag references 0 and 1 are constants
FLAG_MODULUS = 100_000_000     # flag numbers wrap at this value
RECORDS_PER_CALL = 1 << 20     # repeated shots go out in calls of about this many records (88 MiB)
DEGREES = 180.0 / math.pi


class KxsimError(RuntimeError):
    """A circuit that a back end cannot run (the message names what and why)."""


def _one(op, **fields):
    """One record of operation ``op`` with the given fields."""
    r = np.zeros(1, dtype=R.RECORD_DTYPE)
    r["opcode"] = R.opcode_of(op)
    for k, v in fields.items():
        r[k] = v
    return r


def _flag_nand(a, b, dest, condition=0):
    """A flag-NAND record: flag ``dest`` <- not (a and b), under ``condition``."""
    r = np.zeros(1, dtype=R.RECORD_DTYPE)
    r["opcode"] = R.OP_qc_flag_nand
    r["target_mask"] = np.int64(a).astype(np.uint64)
    r["condition_mask"] = np.int64(b).astype(np.uint64)
    r["classical_condition"] = condition
    r["result_flag"] = dest
    return r
