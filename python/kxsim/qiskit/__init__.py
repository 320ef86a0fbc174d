"""Qiskit circuits on the kxsim engine: a ``BackendV2``, the two V2 primitives and ``statevector``.

A circuit becomes one record array (``kxsim.records.RECORD_DTYPE``) and runs through
``put_instructions`` like any front end's program::

    from qiskit import QuantumCircuit
    from kxsim.qiskit import KxsimBackend
    qc = QuantumCircuit(2); qc.h(0); qc.cx(0, 1); qc.measure_all()
    counts = KxsimBackend().run(qc, shots=1000, seed_simulator=7).result().get_counts()

Qubit q of a circuit is engine qubit q and bit q of every basis index, which is also Qiskit's
order, so states need no reordering; counts and memory come back as Qiskit writes them (clbit 0
rightmost, registers separated by spaces). Gates are converted column-wise with NumPy (one pass
over the instruction list, then array arithmetic), so a circuit of 10,000 gates takes a few
milliseconds; Qiskit itself is imported only by this package, never by ``import kxsim``.

Layers, each importing only those below it: ``common`` (method names, flag layout, KxsimError),
``tables`` (the gates each back end takes natively), ``conversion`` (circuit to records),
``method_choice`` (what "auto" picks), ``execution`` (shots on an engine filter, ``statevector``),
``dynamic`` (circuits with while loops and switches, each shot driven between batches),
``backend`` (``KxsimBackend``) and ``primitives`` (``SamplerV2``, ``EstimatorV2``).
"""
from __future__ import annotations

from kxsim import records as R
from kxsim.qiskit.common import (DEGREES, FILTER_TYPES, FIRST_FLAG, FLAG_MODULUS, METHODS, RECORDS_PER_CALL,
                                 KxsimError)
from kxsim.qiskit.tables import native_target
from kxsim.qiskit.conversion import build_program
from kxsim.qiskit.method_choice import SPARSE_HEADROOM, STATEVECTOR_LIMIT, choose_method
from kxsim.qiskit.execution import SAMPLE_CHUNK, SPARSE_PEEK_TERMS, statevector
from kxsim.qiskit.backend import KxsimBackend, KxsimJob, shot_hex
from kxsim.qiskit.primitives import EstimatorV2, SamplerV2

__all__ = ["DEGREES", "FILTER_TYPES", "FIRST_FLAG", "FLAG_MODULUS", "METHODS", "RECORDS_PER_CALL", "SAMPLE_CHUNK",
           "SPARSE_HEADROOM", "SPARSE_PEEK_TERMS", "STATEVECTOR_LIMIT", "EstimatorV2", "KxsimBackend", "KxsimError",
           "KxsimJob", "R", "SamplerV2", "build_program", "choose_method", "native_target", "shot_hex",
           "statevector"]
