"""Dynamic circuits (if_else, for, while, switch) transpiled to the backend and run on every
method, against qiskit-aer; the run options as aer takes them."""
import collections
import math
import os
import re
import sys

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, transpile  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit.classical import expr  # noqa: E402
from qiskit.exceptions import QiskitError  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402

import kxsim.qiskit as kq  # noqa: E402
from kxsim.qiskit import dynamic  # noqa: E402
from kxsim.executor import ExecutorProcess  # noqa: E402
from kxsim.qiskit import KxsimBackend, KxsimError, SamplerV2  # noqa: E402

from test_qiskit import assert_same_distribution  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def aer():
    return pytest.importorskip("qiskit_aer").AerSimulator()


# Circuits ----------------------------------------------------------------------------------------


def repeat_until_one(clifford):
    """A while loop that measures a fresh superposition until it gives 1, counting the passes
    in two qubits, then a switch over the register."""
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.measure(0, 0)
    with qc.while_loop((qc.clbits[0], 0)):
        qc.h(0)
        qc.measure(0, 0)
        qc.cx(1, 2)
        qc.x(1)
    qc.measure(1, 1)
    qc.measure(2, 2)
    with qc.switch(qc.cregs[0]) as case:
        with case(1):
            if clifford:
                qc.s(0)
                qc.h(0)
            else:
                qc.rx(0.7, 0)
        with case(3, 5):
            if clifford:
                qc.sx(0)
            else:
                qc.ry(1.1, 0)
        with case(case.DEFAULT):
            qc.h(0)
    qc.measure(0, 0)
    return qc


def for_with_exits(clifford):
    """A for loop whose parameter sets a rotation, left by break and continue under conditions."""
    qc = QuantumCircuit(3, 3)
    with qc.for_loop(range(4)) as i:
        if clifford:
            qc.h(0)
            qc.rz(math.pi / 2 * i, 0)
            qc.h(0)
        else:
            qc.rx(0.3 * i + 0.2, 0)
        qc.measure(0, 0)
        with qc.if_test((qc.clbits[0], 1)):
            qc.x(1)
            qc.break_loop()
        qc.h(2)
        qc.measure(2, 2)
        with qc.if_test((qc.clbits[2], 1)):
            qc.continue_loop()
        qc.x(0)
    qc.measure(1, 1)
    return qc


def loops_inside_loops(clifford):
    """A while loop inside a for loop, and a switch on one clbit that breaks the for loop."""
    qc = QuantumCircuit(QuantumRegister(3), ClassicalRegister(2, "c"), ClassicalRegister(2, "passes"))
    with qc.for_loop(range(3)):
        qc.reset(1)
        qc.h(1)
        qc.measure(1, 1)
        with qc.while_loop((qc.clbits[1], 0)):
            qc.h(1)
            qc.measure(1, 1)
            qc.x(2)
        qc.h(0)
        qc.measure(0, 0)
        with qc.switch(qc.clbits[0]) as case:
            with case(1):
                qc.break_loop()
            with case(case.DEFAULT):
                qc.cx(2, 0)
    qc.measure(2, 2)
    qc.measure(0, 3)
    return qc


def counter(clifford):
    """Counts a two-qubit register up until both bits are 1 (three passes, each flipping qubit 2),
    then a switch on the register that flips qubit 1 back: deterministic, and on every method."""
    qc = QuantumCircuit(3, 3)
    qc.measure([0, 1], [0, 1])
    with qc.while_loop(expr.logic_not(expr.logic_and(qc.clbits[0], qc.clbits[1]))):
        qc.cx(0, 1)
        qc.x(0)
        qc.x(2)
        qc.measure([0, 1], [0, 1])
    with qc.switch(qc.cregs[0]) as case:
        with case(3):
            qc.x(1)
        with case(case.DEFAULT):
            qc.x(0)
    qc.measure(range(3), range(3))
    return qc


def unitaries_in_loops(clifford):
    """unitary gates, which the conversion writes out itself, inside a while and a for loop."""
    from qiskit.quantum_info import random_unitary
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    with qc.while_loop((qc.clbits[0], 0)):
        qc.unitary(random_unitary(2, seed=3), [0])
        qc.measure(0, 0)
    with qc.for_loop(range(2)):
        qc.unitary(random_unitary(4, seed=4), [0, 1])
    qc.measure([0, 1], [0, 1])
    return qc


CIRCUITS = {"repeat_until_one": repeat_until_one, "for_with_exits": for_with_exits,
            "loops_inside_loops": loops_inside_loops, "counter": counter, "unitaries_in_loops": unitaries_in_loops}
CASES = [(name, method) for name in ("repeat_until_one", "for_with_exits", "loops_inside_loops")
         for method in ("statevector", "sparse", "stabilizer", "auto")] + \
        [("counter", method) for method in ("statevector", "sparse", "stabilizer", "bits", "auto")] + \
        [("unitaries_in_loops", method) for method in ("statevector", "sparse")]


@pytest.mark.parametrize("name,method", CASES)
def test_transpiled_dynamic_circuits_follow_aer(name, method, aer):
    qc = CIRCUITS[name](clifford=method in ("stabilizer", "bits"))
    backend = KxsimBackend()
    transpiled = transpile(qc, backend)
    assert {"while_loop", "for_loop", "switch_case"} & set(transpiled.count_ops())
    result = backend.run(transpiled, shots=2000, seed_simulator=4, method=method).result()
    meta = result.results[0].metadata
    # loops the records carry (a for loop written out) branch on the state vector and the sparse list
    from kxsim.qiskit.dynamic import needs_driver
    branches = meta["method"] in ("statevector", "sparse") and not needs_driver(transpiled)
    assert meta["shot_path"] == ("deterministic" if meta["method"] == "bits" else
                                 "branches" if branches else "per-shot")
    theirs = aer.run(qc, shots=2000, seed_simulator=4).result().get_counts()
    assert_same_distribution(result.get_counts(), theirs)
    if name == "counter":
        assert result.get_counts() == {"101": 2000}


@pytest.mark.parametrize("type_name,method", [("StreamQPU", "statevector"), ("StreamCliffordQPU", "stabilizer")])
def test_dynamic_circuits_run_through_an_executor(type_name, method, aer):
    qc = loops_inside_loops(clifford=True)
    with ExecutorProcess(type_name, seed=5) as server:
        result = KxsimBackend().run(qc, shots=400, method=method, remote=f"{server.host}:{server.port}").result()
    assert result.results[0].metadata["shot_path"] == "per-shot"
    assert_same_distribution(result.get_counts(), aer.run(qc, shots=2000, seed_simulator=1).result().get_counts())


def test_the_sampler_runs_dynamic_circuits(aer):
    qc = repeat_until_one(clifford=False)
    data = SamplerV2(seed=3).run([qc], shots=2000).result()[0].data
    assert_same_distribution(data.c.get_counts(), aer.run(qc, shots=2000, seed_simulator=3).result().get_counts())


def test_a_for_loop_of_gates_is_unrolled_and_sampled():
    theta = Parameter("theta")
    looped = QuantumCircuit(2)
    with looped.for_loop((1, 5, 13), theta):
        looped.ry(0.1 * theta, 0)
        looped.cx(0, 1)
        looped.rz(0.2 * theta, 1)
    unrolled = QuantumCircuit(2)
    for value in (1, 5, 13):
        unrolled.ry(0.1 * value, 0)
        unrolled.cx(0, 1)
        unrolled.rz(0.2 * value, 1)
    assert np.max(np.abs(kq.statevector(looped) - Statevector(unrolled).data)) < 1e-12
    result = KxsimBackend().run(looped.measure_all(inplace=False), shots=10, method="statevector").result()
    assert result.results[0].metadata["shot_path"] == "sampled"


def _boxed():
    qc = QuantumCircuit(1, 1)
    with qc.box():
        qc.x(0)
    qc.measure(0, 0)
    return qc


@pytest.mark.parametrize("call,message", [
    (lambda: kq.statevector(counter(clifford=True).remove_final_measurements(inplace=False)),
     "control flow 'while_loop' is decided per shot between batches, which only KxsimBackend.run and SamplerV2 do"),
    (lambda: KxsimBackend().run(_boxed(), shots=2),
     "control flow 'box' is not supported: the record stream runs forward only; if_else, for_loop, while_loop "
     "and switch_case are supported"),
])
def test_control_flow_that_cannot_run_is_refused_by_name(call, message):
    with pytest.raises(KxsimError, match="^" + re.escape(message) + "$"):
        call()


# The limit of a while loop -----------------------------------------------------------------------


@pytest.mark.parametrize("route", ["statevector", "sparse", "stabilizer", "bits", "remote"])
def test_a_while_loop_stops_at_its_limit(route, monkeypatch):
    qc = counter(clifford=True)          # its loop makes three passes
    monkeypatch.setattr(dynamic, "MAX_WHILE_ITERATIONS", 3)

    def run():
        if route != "remote":
            return KxsimBackend().run(qc, shots=5, method=route).result().get_counts()
        with ExecutorProcess("StreamBitQPU") as server:
            return KxsimBackend().run(qc, shots=5, method="bits", remote=f"{server.host}:{server.port}"
                                      ).result().get_counts()
    assert run() == {"101": 5}
    monkeypatch.setattr(dynamic, "MAX_WHILE_ITERATIONS", 2)
    with pytest.raises(KxsimError, match=r"while_loop ran 2 passes in one shot and its condition still holds; "
                                         r"the limit is 2 passes"):
        run()


@pytest.mark.parametrize("method", ["statevector", "stabilizer"])
def test_the_loop_driver_takes_more_shots_than_the_flag_numbers_hold(method, monkeypatch):
    qc = repeat_until_one(clifford=True)
    fresh = KxsimBackend().run(qc, shots=400, method=method, seed_simulator=5, memory=True).result()
    # 40 flag numbers hold 10 shots of its 3 clbits above the template's: 40 windows of shots
    monkeypatch.setattr(dynamic, "FLAG_MODULUS", 40)
    windowed = KxsimBackend().run(qc, shots=400, method=method, seed_simulator=5, memory=True).result()
    assert windowed.results[0].metadata["shot_path"] == "per-shot"
    assert windowed.get_memory() == fresh.get_memory()


# Run options -------------------------------------------------------------------------------------


def test_parameter_binds_give_aers_experiments_in_aers_order(aer):
    a, b = Parameter("a"), Parameter("b")
    first = QuantumCircuit(1, 1, name="first")
    first.rx(a, 0)
    first.measure(0, 0)
    second = QuantumCircuit(2, 2, name="second")
    second.ry(b, 0)
    second.rzz(a, 0, 1)
    second.h(1)
    second.measure([0, 1], [0, 1])
    binds = [{a: [0.0, math.pi, 1.2]}, {a: [0.4, 2.0], b: [1.5, 0.3]}]
    ours = KxsimBackend().run([first, second], parameter_binds=binds, shots=3000, seed_simulator=2).result()
    theirs = aer.run([first, second], parameter_binds=binds, shots=3000, seed_simulator=2).result()
    assert len(ours.results) == len(theirs.results) == 5
    assert [r.header["name"] for r in ours.results] == [r.header["name"] for r in theirs.results]
    for k in range(5):
        assert_same_distribution(ours.get_counts(k), theirs.get_counts(k))
    assert ours.get_counts(0) == {"0": 3000} and ours.get_counts(1) == {"1": 3000}


def _mismatched(options):
    a = Parameter("a")
    qc = QuantumCircuit(1, 1, name="turn")
    qc.rx(a, 0)
    qc.measure(0, 0)
    binds = {"entries": [{a: [1.0]}, {a: [2.0]}], "lengths": [{a: [1.0, 2.0], Parameter("b"): [1.0]}],
             "unknown": [{a: [1.0], Parameter("c"): [1.0]}]}.get(options.pop("binds", None))
    if binds is not None:
        options["parameter_binds"] = binds
    return qc


@pytest.mark.parametrize("options,message", [
    ({"meas_level": 1}, "meas_level=1 is not supported: the backend returns classified bits only (meas_level=2)"),
    ({"meas_level": 0}, "meas_level=0 is not supported"),
    ({"init_qubits": False}, "init_qubits=False is not supported: every shot starts with its qubits in |0> "
                             "(init_qubits=True)"),
    ({"meas_return": "all"}, "meas_return='all' is not supported: it is 'single' or 'avg'"),
    ({"binds": "entries"}, "parameter_binds has 2 entries for 1 circuits; give one {parameter: [values]} per circuit"),
    ({"binds": "lengths"}, "parameter_binds entry 0 has value lists of different lengths (1, 2)"),
    ({"binds": "unknown"}, "parameter_binds entry 0 names c, which circuit 'turn' does not have"),
])
def test_options_that_cannot_be_honoured_are_refused(options, message):
    qc = _mismatched(options)
    with pytest.raises(KxsimError, match="^" + re.escape(message)):
        KxsimBackend().run(qc, shots=4, **options)


def test_options_aer_accepts_with_classified_bits_run(aer):
    qc = QuantumCircuit(1, 1)
    qc.x(0)
    qc.measure(0, 0)
    options = {"meas_level": 2, "meas_return": "avg", "init_qubits": True}
    assert KxsimBackend().run(qc, shots=7, **options).result().get_counts() == \
        aer.run(qc, shots=7, **options).result().get_counts() == {"1": 7}


@pytest.mark.parametrize("width", [3, 70])
def test_memory_is_off_by_default_as_in_aer(width, aer):
    qc = QuantumCircuit(width, width)
    qc.h(range(width))
    qc.measure(range(width), range(width))
    default = KxsimBackend().run(qc, shots=50, method="stabilizer").result()
    with pytest.raises(QiskitError):
        default.get_memory()
    if width < 30:
        with pytest.raises(QiskitError):
            aer.run(qc, shots=50).result().get_memory()
    kept = KxsimBackend().run(qc, shots=50, method="stabilizer", memory=True, seed_simulator=1).result()
    memory = kept.get_memory()
    assert len(memory) == 50 and all(len(m) == width for m in memory)
    assert kept.get_counts() == dict(collections.Counter(memory))


def test_results_carry_time_taken():
    qc = repeat_until_one(clifford=False)
    result = KxsimBackend().run([qc, qc], shots=100).result()
    assert result.time_taken > 0
    parts = [r.time_taken for r in result.results]
    assert all(t > 0 for t in parts) and sum(parts) <= result.time_taken


# The method a remote run reports -------------------------------------------------------------------


def dynamic_and_plain():
    plain = QuantumCircuit(2, 2)
    plain.h(0)
    plain.measure(0, 0)
    plain.cx(0, 1)
    plain.measure(1, 1)
    return [plain, counter(clifford=True)]


@pytest.mark.parametrize("type_name,method,reported", [("StreamSparseQPU", "statevector", "sparse"),
                                                       ("StreamQPU", "stabilizer", "statevector"),
                                                       ("StreamCliffordQPU", "sparse", "stabilizer")])
def test_a_remote_run_reports_the_executors_method(type_name, method, reported):
    with ExecutorProcess(type_name) as server:
        result = KxsimBackend().run(dynamic_and_plain(), shots=20, method=method,
                                    remote=f"{server.host}:{server.port}").result()
    assert [r.metadata["method"] for r in result.results] == [reported, reported]
    assert set(result.get_counts(0)) <= {"00", "11"} and result.get_counts(1) == {"101": 20}


def test_an_executor_that_does_not_say_leaves_the_method_asked_for():
    launcher = [sys.executable, os.path.join(HERE, "older_executor_run.py")]
    with ExecutorProcess("StreamSparseQPU", launcher=launcher) as server:
        result = KxsimBackend().run(dynamic_and_plain(), shots=20, method="statevector",
                                    remote=f"{server.host}:{server.port}").result()
    assert [r.metadata["method"] for r in result.results] == ["statevector", "statevector"]
    assert set(result.get_counts(0)) <= {"00", "11"} and result.get_counts(1) == {"101": 20}
