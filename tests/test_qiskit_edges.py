"""The Qiskit route at the edges a whole-circuit comparison can miss: resets on every method, and
every rotation the stabilizer method takes, on qubits in different states."""
import itertools
import math

import pytest

qiskit = pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit  # noqa: E402
from qiskit.circuit.library import U1Gate  # noqa: E402
from qiskit.quantum_info import Pauli, Statevector  # noqa: E402

from helpers import assert_counts_follow  # noqa: E402
from kxsim.qiskit import KxsimBackend  # noqa: E402

METHODS = ["statevector", "sparse", "stabilizer", "bits"]
AMPLITUDE_METHODS = ["statevector", "sparse", "stabilizer"]   # the bits method runs no h
WORD_METHODS = ["stabilizer", "bits"]                          # registers wider than 64 qubits


# Resets ------------------------------------------------------------------------------------------


def after_x(qc):
    qc.x(0)
    qc.reset(0)
    qc.measure(0, 0)


def measured_then_reset(qc):
    qc.x(0)
    qc.measure(0, 0)
    qc.reset(0)
    qc.measure(0, 1)


def reset_then_x(qc):
    qc.x(0)
    qc.reset(0)
    qc.x(0)
    qc.measure(0, 0)


def one_of_two(qc):
    qc.x([0, 1])
    qc.reset(1)
    qc.measure([0, 1], [0, 1])


def in_a_condition(holds):
    def build(qc):
        qc.x(1)
        if holds:
            qc.x(0)
        qc.measure(0, 0)
        with qc.if_test((qc.clbits[0], 1)):
            qc.reset(1)
        qc.measure(1, 1)
    return build


def entangled_partner(qc):
    # After the reset qubit 0 is |0> and qubit 1 a mixture; the cx copies qubit 1 onto qubit 0.
    qc.h(0)
    qc.cx(0, 1)
    qc.reset(0)
    qc.cx(1, 0)
    qc.measure([0, 1], [0, 1])


def superposed(qc):
    qc.h(0)
    qc.reset(0)
    qc.h(0)
    qc.measure(0, 0)


def wide(qc):
    qc.x([100, 129])
    qc.reset(100)
    qc.measure([100, 129], [0, 1])


# (name, methods, qubits, clbits, circuit, outcome probabilities in Qiskit's bit order)
RESETS = [
    ("after x", METHODS, 1, 1, after_x, {"0": 1.0}),
    ("measured then reset", METHODS, 1, 2, measured_then_reset, {"01": 1.0}),
    ("reset then x", METHODS, 1, 1, reset_then_x, {"1": 1.0}),
    ("one of two", METHODS, 2, 2, one_of_two, {"01": 1.0}),
    ("in a condition that holds", METHODS, 2, 2, in_a_condition(True), {"01": 1.0}),
    ("in a condition that fails", METHODS, 2, 2, in_a_condition(False), {"10": 1.0}),
    ("entangled partner", AMPLITUDE_METHODS, 2, 2, entangled_partner, {"00": 0.5, "11": 0.5}),
    ("superposed", AMPLITUDE_METHODS, 1, 1, superposed, {"0": 0.5, "1": 0.5}),
    ("wide register", WORD_METHODS, 130, 2, wide, {"10": 1.0}),
]
RESET_CASES = [(method, case) for case in RESETS for method in METHODS if method in case[1]]


@pytest.mark.parametrize("method,case", RESET_CASES, ids=[f"{m}-{c[0]}" for m, c in RESET_CASES])
def test_reset(method, case):
    _, _, qubits, clbits, build, probabilities = case
    qc = QuantumCircuit(qubits, clbits)
    build(qc)
    shots = 400
    result = KxsimBackend().run(qc, shots=shots, seed_simulator=3, method=method).result()
    assert result.results[0].metadata["method"] == method
    counts = result.get_counts()
    if len(probabilities) == 1:
        assert counts == {next(iter(probabilities)): shots}
    else:
        assert_counts_follow(counts, probabilities)


# Clifford rotations on the stabilizer method -----------------------------------------------------
#
# A stabilizer state is fixed, up to its global phase, by the Pauli products it is an eigenstate
# of. Qiskit's Statevector of the circuit gives those products and their signs; on the stabilizer
# method each of them, measured in every shot, must show its sign every time. A wrong state fails
# at least one: it is not an eigenstate of that product (random outcomes) or has the other sign.

N = 3
ANGLES = [math.pi / 2, math.pi, 3 * math.pi / 2, -math.pi / 2]
SHOTS = 16


def prepared(entangled):
    """Each qubit in a different state: |+>, |+i> and |1>, with qubits 0 and 2 entangled or not."""
    qc = QuantumCircuit(N)
    qc.h(0)
    qc.h(1)
    qc.s(1)
    qc.x(2)
    if entangled:
        qc.cx(0, 2)
    return qc


def stabilizers(state):
    """(Qiskit label, sign bit) of every Pauli product but the identity that fixes the state up to sign."""
    out = []
    for letters in itertools.product("IXYZ", repeat=N):
        label = "".join(letters)
        if label == "I" * N:
            continue
        value = state.expectation_value(Pauli(label)).real
        if abs(abs(value) - 1) < 1e-9:
            out.append((label, int(value < 0)))
    return out


def measuring(circuit, label):
    """The circuit followed by the product's basis change and a measurement of every qubit."""
    qc = circuit.copy()
    for q, letter in enumerate(reversed(label)):   # a label's last letter is qubit 0
        if letter == "Y":
            qc.sdg(q)
        if letter in "XY":
            qc.h(q)
    qc.add_register(ClassicalRegister(N, "m"))
    qc.measure(range(N), range(N))
    return qc


def rotation_cases(name):
    """(description, circuit) for the gate on every qubit (pair, in both orders) and angle."""
    if name in ("rxx", "ryy", "rzz", "rzx"):
        places = list(itertools.permutations(range(N), 2))
    else:
        places = [(q,) for q in range(N)]
    angles = [None] if name in ("sx", "sxdg") else ANGLES
    for entangled, qubits, angle in itertools.product([False, True], places, angles):
        qc = prepared(entangled)
        if angle is None:
            getattr(qc, name)(*qubits)
        elif name == "u1":
            qc.append(U1Gate(angle), list(qubits))
        else:
            getattr(qc, name)(angle, *qubits)
        yield f"{name}({angle}) on {qubits}, {'entangled' if entangled else 'product'} input", qc


@pytest.mark.parametrize("name", ["rxx", "ryy", "rzz", "rzx", "rx", "ry", "rz", "p", "u1", "sx", "sxdg"])
def test_stabilizer_rotations_give_qiskits_state(name):
    checks, circuits = [], []
    for description, qc in rotation_cases(name):
        for label, sign in stabilizers(Statevector(qc)):
            checks.append((description, label, sign))
            circuits.append(measuring(qc, label))
    result = KxsimBackend().run(circuits, shots=SHOTS, method="stabilizer").result()
    wrong = []
    for k, (description, label, sign) in enumerate(checks):
        for outcome, count in result.get_counts(k).items():
            bits = outcome.replace(" ", "")
            parity = sum(int(bits[-1 - q]) for q, letter in enumerate(reversed(label)) if letter != "I") % 2
            if parity != sign:
                wrong.append(f"{description}: {label} measured {'+-'[parity]} in {count} of {SHOTS} shots")
    assert not wrong, "\n".join(wrong[:20])
