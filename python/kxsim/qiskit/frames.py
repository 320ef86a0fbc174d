"""The frame path: every shot of a Clifford circuit from one run of the engine's Pauli-frame
sampler (``kxsim._engine.sample_frames``) - mid-circuit measurements, resets and classically
conditioned Paulis included - instead of one program per shot."""
from __future__ import annotations

import numpy as np

from kxsim import _engine, progress
from kxsim.qiskit.common import FIRST_FLAG, KxsimError, _one

# The sampler's refusals of what frames cannot carry (a conditioned H, say) begin with this; the
# circuit then runs shot by shot. Its other refusals are the stabilizer filter's own.
_CANNOT_CARRY = "Error: the frame sampler "


def frame_shots(prog, shots, seed):
    """The shots x clbits bit matrix of a stabilizer program, or None when frames cannot carry it.
    ``seed`` (None or an integer) makes the run repeat."""
    if prog.method != "stabilizer":
        return None
    records = np.concatenate([_one("reset", target_mask=prog.num_qubits), prog.records])
    bits = np.zeros((shots, prog.num_clbits), dtype=np.uint8)
    try:
        _engine.sample_frames(records, shots, None if seed is None else int(seed) & 0xFFFFFFFF, bits, FIRST_FLAG)
    except RuntimeError as error:
        if str(error).startswith(_CANNOT_CARRY):
            return None
        raise KxsimError(str(error)) from error
    progress.report(shots, shots)   # one call does every shot
    return bits
