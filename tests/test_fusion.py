"""Gate fusion of the state-vector filter (kxsim._engine.set_gate_fusion) and its use on the Qiskit
route: fused results stay within 1e-12 of gate-by-gate application; without the setting the
record stream's results are the gate-by-gate bits."""
import numpy as np
import pytest
from qiskit import QuantumCircuit

import _lib_kx_sim as kx
from kxsim import _engine
from kxsim.records import batch, rec
import kxsim.qiskit.execution as execution

# Gate records with what they take: (name, has an angle).
GATES = [("x", False), ("y", False), ("z", False), ("had", False), ("phase", True), ("t", False), ("s", False),
         ("t_inv", False), ("s_inv", False), ("rx", True), ("ry", True), ("rz", True), ("rootx", False),
         ("rootx_inv", False), ("rooty", False), ("rooty_inv", False), ("swap", False)]


def random_program(n, seed, count=400):
    """Every gate kind on low and high qubits, with controls and anti-controls (a few of them more
    than a fused matrix holds), from a state with every amplitude nonzero."""
    rng = np.random.default_rng(seed)
    out = [rec("reset", target_mask=n)]
    for q in range(n):
        out.append(rec("ry", target_mask=1 << q, angle=float(rng.uniform(20, 160))))
        out.append(rec("rz", target_mask=1 << q, angle=float(rng.uniform(20, 160))))
    for _ in range(count):
        name, angled = GATES[rng.integers(len(GATES))]
        qubits = [int(q) for q in rng.permutation(n)]
        target = 1 << qubits[0]
        if name == "swap":
            if n < 2:
                continue
            target |= 1 << qubits[1]
        rest = qubits[2:] if name == "swap" else qubits[1:]
        controls = 0
        for q in rest[:int(rng.choice([0, 0, 1, 2, 6]))]:
            controls |= 1 << q
        anti = controls & -controls if controls and rng.integers(2) else 0
        out.append(rec(name, target_mask=target, condition_mask=controls, negated_condition_mask=anti,
                       angle=float(rng.uniform(-360, 360)) if angled else 0.0))
    return batch(*out)


def final_state(make_filter, n, ops, fusion=None, threads=None):
    handle = make_filter("StreamQPU")
    if threads is not None:
        kx.setup_sim_params(handle, 0, 0, threads, 0, 0, 1, 0)
    if fusion is not None:
        _engine.set_gate_fusion(handle, fusion)
    kx.put_instructions(handle, ops, len(ops))
    state = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, state)
    return state


@pytest.mark.parametrize("n", [1, 3, 9, 13, 16, 17])
@pytest.mark.parametrize("width", [1, 2, 3, 4, 5])
def test_fused_states_stay_close_to_gate_by_gate_ones(make_filter, n, width):
    ops = random_program(n, seed=100 * n + width)
    plain = final_state(make_filter, n, ops)
    fused = final_state(make_filter, n, ops, fusion=width)
    assert np.max(np.abs(fused - plain)) < 1e-12
    assert abs(np.vdot(plain, plain).real - 1.0) < 1e-12


def layered_program(n, layers, seed):
    """Hadamards, a CNOT ladder and RZ on every qubit, layer after layer: matrices on low qubits
    side by side with matrices on the top ones."""
    rng = np.random.default_rng(seed)
    out = [rec("reset", target_mask=n)]
    for _ in range(layers):
        out += [rec("had", target_mask=1 << q) for q in range(n)]
        out += [rec("x", target_mask=1 << (q + 1), condition_mask=1 << q) for q in range(n - 1)]
        out += [rec("rz", target_mask=1 << q, angle=float(rng.uniform(0, 360))) for q in range(n)]
    return batch(*out)


@pytest.mark.parametrize("n", [12, 15, 18])
@pytest.mark.parametrize("threads", [0, 2, 3, 1])
@pytest.mark.parametrize("program", ["random", "layered"])
def test_long_fused_runs_on_every_thread_count_stay_close(make_filter, n, threads, program):
    """Runs longer than the gates fused at once, on as many threads as the register may use (one:
    the tiles of the calling thread), against gate-by-gate application on one thread."""
    ops = random_program(n, seed=n + threads, count=1300) if program == "random" else layered_program(n, 12, seed=n)
    plain = final_state(make_filter, n, ops, fusion=0, threads=1)
    fused = final_state(make_filter, n, ops, fusion=4, threads=threads)
    assert np.max(np.abs(fused - plain)) < 1e-12
    assert fused.tobytes() != plain.tobytes()


@pytest.mark.parametrize("n, width, threads", [(19, 3, 0), (19, 5, 0), (14, 5, 0), (19, 4, 1)])
def test_real_gates_between_phases_stay_close(make_filter, n, width, threads):
    """Layers of H, CNOT, X and SWAP between RZ and S layers fuse into real matrices between two
    diagonals of phases, which the vector builds apply as such: within 1e-12 of gate-by-gate
    application, at the widths and sizes of the tiles (19 qubits) and of whole-register passes."""
    rng = np.random.default_rng(n + width)
    out = [rec("reset", target_mask=n)]
    for layer in range(6):
        out += [rec("rz", target_mask=1 << q, angle=float(rng.uniform(0, 360))) for q in range(n)]
        out += [rec("had", target_mask=1 << q) for q in range(n)]
        out += [rec("x", target_mask=1 << (q + 1), condition_mask=1 << q) for q in range(layer % 2, n - 1, 2)]
        out += [rec("x", target_mask=1 << q) for q in range(0, n, 3)]
        out += [rec("swap", target_mask=(1 << q) | (1 << (q + 2))) for q in range(1, n - 2, 5)]
        out += [rec("s", target_mask=1 << q) for q in range(layer % 3, n, 3)]
    ops = batch(*out)
    plain = final_state(make_filter, n, ops, fusion=0, threads=1)
    fused = final_state(make_filter, n, ops, fusion=width, threads=threads)
    assert np.max(np.abs(fused - plain)) < 1e-12
    assert fused.tobytes() != plain.tobytes()


@pytest.mark.parametrize("n", [9, 16])
def test_without_fusion_the_bits_are_the_gate_by_gate_ones(make_filter, n):
    """The default and an explicit 0 (also after a reset with fusion on) give the same bits; the
    fused run does round differently, so the comparison can tell."""
    ops = random_program(n, seed=7)
    default = final_state(make_filter, n, ops)
    explicit = final_state(make_filter, n, ops, fusion=0)
    assert explicit.tobytes() == default.tobytes()
    handle = make_filter("StreamQPU")
    _engine.set_gate_fusion(handle, 4)
    kx.put_instructions(handle, ops, len(ops))
    fused = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, fused)
    _engine.set_gate_fusion(handle, 0)
    kx.put_instructions(handle, ops, len(ops))
    again = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, again)
    assert again.tobytes() == default.tobytes()
    assert fused.tobytes() != default.tobytes()


@pytest.mark.parametrize("args,message", [
    ((0, 4), "Error: native filter not found."),
    (("StreamQPU", 6), "Error: set_gate_fusion() takes 0 (off) to 5 qubits, not 6."),
    (("StreamQPU", -1), "Error: set_gate_fusion() takes 0 (off) to 5 qubits, not -1."),
    (("StreamQPU", 2.5), "Error: argument parsing error."),
    (("StreamQPU",), "Error: argument parsing error."),
])
def test_bad_fusion_settings_raise_runtime_errors(make_filter, args, message):
    args = tuple(make_filter(a) if isinstance(a, str) else a for a in args)
    with pytest.raises(RuntimeError) as raised:
        _engine.set_gate_fusion(*args)
    assert str(raised.value) == message


def test_other_filters_keep_the_setting_and_ignore_it(make_filter):
    ops = batch(rec("reset", target_mask=2), rec("had", target_mask=1), rec("x", target_mask=2, condition_mask=1))
    for type_name in ("StreamSparseQPU", "StreamCliffordQPU", "StreamBitQPU"):
        handle = make_filter(type_name)
        _engine.set_gate_fusion(handle, 3)
        kx.put_instructions(handle, ops, len(ops))


def circuit(n, seed):
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n)
    for _ in range(6):
        for q in range(n):
            qc.h(q)
            qc.rz(float(rng.uniform(0, 6.3)), q)
        for q in range(n - 1):
            qc.cx(q, q + 1)
        qc.cp(float(rng.uniform(0, 6.3)), 0, n - 1)
    return qc


@pytest.fixture
def fusion_calls(monkeypatch):
    """The fusion widths the route sets."""
    calls = []
    real = _engine.set_gate_fusion

    def spy(handle, width):
        calls.append(width)
        real(handle, width)
    monkeypatch.setattr(execution._engine, "set_gate_fusion", spy)
    return calls


def test_the_route_fuses_for_the_final_state(fusion_calls):
    from qiskit.quantum_info import Statevector
    qc = circuit(6, 1)
    state = execution.statevector(qc)
    assert fusion_calls and all(w > 0 for w in fusion_calls)
    assert np.max(np.abs(state - Statevector(qc).data)) < 1e-10


def test_the_route_fuses_on_the_sampled_path_only(fusion_calls):
    qc = circuit(5, 2)
    qc.measure_all()
    bits, method, sampled, *_ = execution._execute(qc, "statevector", 100, 5, None)
    assert sampled and fusion_calls and all(w > 0 for w in fusion_calls)
    assert bits.shape == (100, 5)
    fusion_calls.clear()
    # A gate after a measurement: every shot runs its own program, gate by gate.
    mid = QuantumCircuit(1, 2)
    mid.h(0)
    mid.measure(0, 0)
    mid.x(0)
    mid.measure(0, 1)
    bits, method, sampled, *_ = execution._execute(mid, "statevector", 20, 5, None)
    assert not sampled and fusion_calls == []
    assert (bits[:, 0] != bits[:, 1]).all()
