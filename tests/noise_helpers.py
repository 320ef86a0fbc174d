"""A noisy repetition code written twice, as a Qiskit circuit and as stim's circuit text, for the
tests that hold our noisy samplers against stim's."""
from qiskit import QuantumCircuit


def repetition_code_and_stim_text(d, rounds, p2, p_flip, p_reset=None):
    """Data qubits 0, 2, ..., ancillas between them; per round each ancilla takes CXs from its two
    neighbours (stim: DEPOLARIZE2(p2) after each), is measured (X_ERROR(p_flip) before) and reset
    (PAULI_CHANNEL_1(*p_reset) after, when given); then every data qubit is measured
    (X_ERROR(p_flip) before). The Qiskit circuit holds no noise: its model is the test's."""
    n = 2 * d - 1
    qc = QuantumCircuit(n, rounds * (d - 1) + d)
    text = []
    c = 0
    after_reset = "" if p_reset is None else "\nPAULI_CHANNEL_1({}, {}, {}) {{a}}".format(*p_reset)
    for _ in range(rounds):
        for a in range(1, n, 2):
            for data in (a - 1, a + 1):
                qc.cx(data, a)
                text.append(f"CX {data} {a}\nDEPOLARIZE2({p2}) {data} {a}")
        for a in range(1, n, 2):
            qc.measure(a, c)
            qc.reset(a)
            text.append(f"X_ERROR({p_flip}) {a}\nM {a}\nR {a}" + after_reset.format(a=a))
            c += 1
    for data in range(0, n, 2):
        qc.measure(data, c)
        text.append(f"X_ERROR({p_flip}) {data}\nM {data}")
        c += 1
    return qc, "\n".join(text)
