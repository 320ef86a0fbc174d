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
