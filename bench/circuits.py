"""Circuits more than one benchmark runs (beside the scripts, as sides.py is)."""
import numpy as np

CLIFFORD_ONE_QUBIT = ("h", "s", "sdg", "x", "y", "z", "sx", "sxdg")
STIM_NAMES = {"h": "H", "s": "S", "sdg": "S_DAG", "x": "X", "y": "Y", "z": "Z", "sx": "SQRT_X", "sxdg": "SQRT_X_DAG",
              "cx": "CX", "measure": "M"}


def random_clifford_layers(n, layers, seed):
    """(Qiskit circuit, stim's text) of n qubits: per layer a random one-qubit Clifford on every
    qubit and CXs on a random pairing, then every qubit measured. Stim's text is built from the
    arrays of the draws, without a call per gate."""
    from qiskit import QuantumCircuit
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n, n)
    lines = []
    for _ in range(layers):
        kinds = rng.integers(0, len(CLIFFORD_ONE_QUBIT), size=n)
        for q, k in enumerate(kinds.tolist()):
            getattr(qc, CLIFFORD_ONE_QUBIT[k])(q)
        for k, name in enumerate(CLIFFORD_ONE_QUBIT):
            targets = np.flatnonzero(kinds == k)
            if len(targets):
                lines.append(STIM_NAMES[name] + " " + " ".join(map(str, targets.tolist())))
        perm = rng.permutation(n)
        pairs = list(zip(perm[::2].tolist(), perm[1::2].tolist()))
        for a, b in pairs:
            qc.cx(a, b)
        if pairs:
            lines.append("CX " + " ".join(f"{a} {b}" for a, b in pairs))
    qc.measure(range(n), range(n))
    lines.append("M " + " ".join(map(str, range(n))))
    return qc, "\n".join(lines)
