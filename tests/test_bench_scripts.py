"""The side-by-side benchmarks run end to end at toy sizes (no figure is checked: speed is for the
benchmarks themselves to show)."""
import importlib.util
import os
import re

from kxsim import benchrunner


def load(name):
    return benchrunner.load_benchmark(name)


def test_statevector_runs_every_side_in_its_own_process_and_reports_a_missing_one(tmp_path, capsys, monkeypatch):
    bench = load("statevector")
    # qulacs stands for any peer that is not installed
    monkeypatch.setattr(bench, "installed", lambda package: package != "qulacs" and importlib.util.find_spec(package) is not None)
    bench.main(["--quick", "--min-qubits", "4", "--max-qubits", "4", "--cases", "layered,qv", "--plot", str(tmp_path)])
    out = capsys.readouterr().out
    assert "failed" not in out and "DIFFERENT" not in out, out
    shown = {}
    for case in ("layered", "qv"):
        line = next(l for l in out.splitlines() if re.match(rf"{case} +4 qubits, .*\d+ gates:", l))
        shown[case] = set(re.findall(r"  ([\w-]+(?:\(single\))?) \d+\.\d+", line))
        assert "ours" in shown[case], line
    absent = set(re.findall(r"^absent: ([\w-]+(?:\(single\))?): ", out, re.M))
    assert "qulacs: qulacs is not installed" in out
    for side, precision in bench.SIDES:       # every side either ran or is said to be absent
        name = bench.name_of(side, precision)
        assert all(name in sides for sides in shown.values()) != (name in absent), name
    assert os.path.getsize(tmp_path / "statevector.png") > 0


def test_shots_runs_each_case_with_ours_and_the_peers(tmp_path, capsys):
    bench = load("shots")
    bench.main(["--quick", "--max-qubits", "6", "--plot", str(tmp_path)])
    out = capsys.readouterr().out
    assert "failed" not in out, out
    for label, *_ in bench.cases(True, 6):
        block = out.split(f"{label}:\n", 1)[1].split("\n")
        ours = next(l for l in block if l.lstrip().startswith("ours "))
        assert len(re.findall(r"shots +\d+\.\d+ s", ours)) == 3 and "shot_path: " in ours, ours
    assert "stim        absent: stim does not run this circuit (rotations)" in out
    assert os.path.getsize(tmp_path / "shots.png") > 0


def test_noise_runs_both_cases_with_a_check_that_the_sides_agree(capsys):
    bench = load("noise")
    bench.main(["--quick"])
    out = capsys.readouterr().out
    assert "failed" not in out and "DIFFERENT" not in out, out
    for name, peer in bench.PEER_OF_CASE.items():
        label = bench.case_of(name, True)[0]
        line = next(l for l in out.splitlines() if l.startswith(f"{label}:"))
        assert re.search(r"  ours \d+\.\d+ s \(.*shot_path (sampled|frames|branches|per-shot|deterministic)", line), line
        assert re.search(rf"  {peer} \d+\.\d+ s.*  ours/{peer} \d+\.\d+x \(target at most", line), line
        check = out.split(line + "\n", 1)[1].splitlines()[0]
        assert re.match(rf"    check, ones per shot: ours \d+\.\d+ \+- \d+\.\d+, {peer} .*: agree", check), check


def test_the_noise_model_and_stims_text_describe_the_same_repetition_code():
    bench = load("noise")
    qasm, text, noise_model = bench.repetition(3, 2)
    lines = text.splitlines()
    assert [l.split()[0] for l in lines if not l.startswith(("DEPOLARIZE2", "X_ERROR"))] == ["CX", "CX", "M", "R"] * 2 + ["M"]
    # every CX line is followed by the depolarizing error on its own pairs, every M preceded by flips on its qubits
    for i, l in enumerate(lines):
        if l.startswith("CX"):
            assert lines[i + 1] == f"DEPOLARIZE2({0.001 * 15 / 16!r}) {l[3:]}"
        if l.startswith("M"):
            assert lines[i - 1] == f"X_ERROR(0.01) {l[2:]}"
    from qiskit import QuantumCircuit
    qc = QuantumCircuit.from_qasm_str(qasm)
    assert qc.count_ops() == {"cx": 2 * 2 * 2, "measure": 2 * 2 + 3, "reset": 2 * 2}
    errors = noise_model().to_dict()["errors"]
    assert sorted(e["operations"][0] for e in errors) == ["cx", "measure"]


# A toy benchmark for the shared runner: each side writes its name to a log as it runs a round.
TOY = '''
import os, sys, time
sys.path.insert(0, {bench!r})
import sides

def prepare(side, case, past):
    if side == "absent":
        return sides.Prepared.absent("not here")
    if side == "raises" and case["n"] == 1:
        raise ValueError("no such case")

    def run():
        with open({log!r}, "a") as log:
            log.write(side + " " + str(case["n"]) + "\\n")
        if side == "dies":
            os._exit(3)
        if side == "hangs":
            time.sleep(60)
        return {{"past": len(past)}}
    return sides.Prepared(run)
'''


def test_the_runner_steps_the_sides_in_turn_and_reports_a_failing_one_on_its_line(tmp_path):
    import sys
    sys.path.insert(0, benchrunner.bench_dir())
    import sides
    script, log = tmp_path / "toy.py", tmp_path / "rounds.log"
    script.write_text(TOY.format(bench=benchrunner.bench_dir(), log=str(log)))
    with sides.Sides(str(script), ["a", "b", "dies", "hangs", "raises", "absent", "nopackage"],
                     packages={"nopackage": "no_such_package_here"}, timeout=5) as runner:
        first = runner.measure({"n": 1}, 3)
        second = runner.measure({"n": 2}, 2, ["a", "b", "dies"])
    assert log.read_text().split("\n")[:-1] == (
        ["a 1", "b 1", "dies 1", "hangs 1", "a 1", "b 1", "a 1", "b 1", "a 2", "b 2", "dies 2", "a 2", "b 2"])
    assert first["a"]["best"]["past"] == 0 and second["a"]["best"]["past"] == 1   # the same child, both cases
    assert first["dies"]["error"].startswith("exit status 3")
    assert first["hangs"]["error"] == "no answer within 5 s"
    assert first["raises"] == {"error": "ValueError: no such case"}
    assert first["absent"] == {"absent": "not here"} and first["nopackage"] == {"absent": "no_such_package_here is not installed"}
    assert second["dies"]["error"].startswith("exit status 3")   # started again for the next case, and failed again


def test_qiskit_runs_ours_and_aer_in_children_on_the_same_transpiled_circuit(capsys):
    load("qiskit").main(["--quick"])
    out = capsys.readouterr().out
    assert "failed" not in out, out
    cases = [l for l in out.splitlines() if re.match(r"(QuantumVolume|QFT|random Clifford) ", l)]
    assert len(cases) == 3, out
    for line in cases:
        assert re.search(r" ours +\d+\.\d+ s  aer\(\w+\) +\d+\.\d+ s  ours/aer +\d+\.\d+", line), line
    assert re.search(r"stim +\d+\.\d+ s  ours/stim", cases[-1]), cases[-1]
