"""``python -m kxsim run``: OpenQASM 2 and 3 files through the Qiskit backend."""
import json
import math
import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("qiskit")

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qasm")


def kxsim_run(*args):
    return subprocess.run([sys.executable, "-m", "kxsim", "run", *args], capture_output=True, text=True)


def kxsim_run_on_a_terminal(*args):
    """(standard output, what the terminal on standard error received) of a run; the progress bar
    shows from the start (KXSIM_PROGRESS_AFTER=0)."""
    master, slave = os.openpty()
    try:
        run = subprocess.Popen([sys.executable, "-m", "kxsim", "run", *args], stdout=subprocess.PIPE,
                               stderr=slave, stdin=subprocess.DEVNULL,
                               env=dict(os.environ, KXSIM_PROGRESS_AFTER="0"))
    finally:
        os.close(slave)
    terminal = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:          # EIO: the run closed its end
            break
        if not chunk:
            break
        terminal += chunk
    os.close(master)
    out = run.communicate(timeout=120)[0]
    assert run.returncode == 0, terminal
    return out.decode(), terminal.decode()


def test_qasm2_file_counts_follow_the_teleported_state():
    shots = 4000
    out = kxsim_run(os.path.join(HERE, "teleport2.qasm"), "--shots", str(shots), "--seed", "3", "--json")
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["shots"] == shots and report["method"] == "statevector"
    counts = report["counts"]
    assert sum(counts.values()) == shots
    # registers out, m1, m0: m0 and m1 are fair coins, out reads 1 with probability sin(0.6)^2
    ones = sum(n for key, n in counts.items() if key.split()[0] == "1")
    p = math.sin(0.6) ** 2
    assert abs(ones - shots * p) < 5 * math.sqrt(shots * p * (1 - p))
    assert list(counts.values()) == sorted(counts.values(), reverse=True)


def test_qasm3_file_with_a_register_condition():
    out = kxsim_run(os.path.join(HERE, "ghz3.qasm"), "--shots", "500", "--seed", "1")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "method stabilizer" in lines[0]
    rows = {line.split()[0] + " " + line.split()[1]: int(line.split()[2]) for line in lines[1:]}
    assert set(rows) == {"0 0000", "1 1111"} and sum(rows.values()) == 500
    assert all("#" in line for line in lines[1:])


@pytest.mark.parametrize("name,words", [("broken2.qasm", "broken2.qasm:5,0"), ("broken3.qasm", "5,0: gate 'notagate'"),
                                        ("missing.qasm", "cannot read")])
def test_a_bad_file_gives_the_loaders_message_and_line(name, words):
    out = kxsim_run(os.path.join(HERE, name))
    assert out.returncode == 1
    assert words in out.stderr
    assert "Traceback" not in out.stderr and out.stdout == ""


def test_a_method_that_cannot_run_the_circuit_is_reported():
    out = kxsim_run(os.path.join(HERE, "teleport2.qasm"), "--method", "bits")
    assert out.returncode == 1 and "kxsim run:" in out.stderr and "Traceback" not in out.stderr


def test_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "h.png"
    out = kxsim_run(os.path.join(HERE, "ghz3.qasm"), "--shots", "50", "--plot", str(png))
    assert out.returncode == 0, out.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert out.stdout.splitlines()[-1] == f"histogram written to {png}"


def test_plot_into_a_missing_folder_says_so_before_the_run(tmp_path):
    png = tmp_path / "no" / "such" / "h.png"
    out = kxsim_run(os.path.join(HERE, "ghz3.qasm"), "--plot", str(png))
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr == f"kxsim run: --plot {png}: the folder {png.parent} does not exist\n"


def test_the_histogram_labels_its_axes_and_draws_the_counts():
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    from kxsim import qasm_run
    fig = qasm_run.histogram([("1 11", 7), ("0 00", 5)], "g.qasm: 12 shots, stabilizer")
    (ax,) = fig.axes
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == \
        ("outcome (Qiskit's bit order)", "counts", "g.qasm: 12 shots, stabilizer")
    assert [t.get_text() for t in ax.get_xticklabels()] == ["1 11", "0 00"]
    assert [bar.get_height() for bar in ax.patches] == [7, 5]


def test_plot_without_matplotlib_says_so(tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None; from kxsim.__main__ import main; "
            f"sys.exit(main(['run', {os.path.join(HERE, 'ghz3.qasm')!r}, '--plot', {str(tmp_path / 'h.png')!r}]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 1
    assert "--plot needs matplotlib" in out.stderr and "1 1111" in out.stdout
    assert not (tmp_path / "h.png").exists()


@pytest.mark.parametrize("options, reason", [
    (["--max-qubits", "4"], "refused: qc.reset() to 5 qubits, more than this executor's limit of 4 (--max-qubits)"),
    (["--allow", "10.0.0.0/8"], "refused: the address is not allowed (--allow)"),
])
def test_a_remote_run_reports_why_the_executor_refused_it(options, reason):
    from kxsim.executor import ExecutorProcess
    with ExecutorProcess("StreamQPU", extra_args=options) as server:
        out = kxsim_run(os.path.join(HERE, "ghz3.qasm"), "--shots", "10", "--method", "statevector",
                        "--remote", f"{server.host}:{server.port}")
        log = server.stderr_text()
    assert out.returncode == 1
    assert out.stderr == f"kxsim run: the executor ended the connection: {reason}\n"
    assert reason in log


# The engine's own texts ---------------------------------------------------------------------------


def closed_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_measured_qubit():
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(1, 1)
    qc.x(0)
    qc.measure(0, 0)
    return qc


@pytest.mark.parametrize("executor_up", [True, False])
def test_the_engines_connection_texts_go_to_logging_not_into_the_output(executor_up, capfd, caplog):
    from kxsim.executor import ExecutorProcess
    from kxsim.qiskit import KxsimBackend, KxsimError
    caplog.set_level("INFO", logger="kxsim.engine")
    if executor_up:
        with ExecutorProcess("StreamQPU") as server:
            counts = KxsimBackend().run(one_measured_qubit(), shots=5, method="statevector",
                                        remote=f"{server.host}:{server.port}").result().get_counts()
        assert counts == {"1": 5}
        expected = "Connected ok."
    else:
        port = closed_port()
        with pytest.raises(KxsimError, match=rf"^Error: failed to connect to host 127\.0\.0\.1:{port}$"):
            KxsimBackend().run(one_measured_qubit(), shots=5, remote=f"127.0.0.1:{port}")
        expected = "ERROR connecting"
    assert capfd.readouterr() == ("", "")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [("kxsim.engine", "INFO", expected)]


def test_a_direct_call_on_another_thread_still_prints_while_kxsim_routes_its_own(capfd):
    import threading
    import _lib_kx_sim as kx
    from kxsim.engine_messages import routed
    handle = kx.new_native_filter("StreamConnect")
    statuses = []
    try:
        with routed():
            other = threading.Thread(target=lambda: statuses.append(kx.connect(handle, "127.0.0.1", closed_port(), 1.0)))
            other.start()
            other.join()
    finally:
        kx.delete_native_filter(handle)
    assert statuses and statuses[0].startswith("Error: failed to connect")
    assert capfd.readouterr().err == "ERROR connecting\n"


def test_a_remote_json_run_prints_the_json_alone():
    from kxsim.executor import ExecutorProcess
    with ExecutorProcess("StreamQPU") as server:
        out = kxsim_run(os.path.join(HERE, "ghz3.qasm"), "--shots", "20", "--method", "statevector",
                        "--remote", f"{server.host}:{server.port}", "--json")
    assert out.returncode == 0 and out.stderr == ""
    assert sum(json.loads(out.stdout)["counts"].values()) == 20


# The progress bar -------------------------------------------------------------------------------


@pytest.mark.parametrize("on_terminal, quiet, shown", [(True, False, True), (True, True, False), (False, False, False)])
def test_a_run_shows_its_progress_on_a_terminal_unless_quiet(on_terminal, quiet, shown):
    # teleport2 measures mid-circuit: every shot is its own program, and the shots done are reported
    args = [os.path.join(HERE, "teleport2.qasm"), "--shots", "3000", "--seed", "2"] + (["--quiet"] if quiet else [])
    if on_terminal:
        out, terminal = kxsim_run_on_a_terminal(*args)
    else:
        done = subprocess.run([sys.executable, "-m", "kxsim", "run", *args], capture_output=True, text=True,
                              env=dict(os.environ, KXSIM_PROGRESS_AFTER="0"))
        assert done.returncode == 0
        out, terminal = done.stdout, done.stderr
    assert out.startswith(f"{os.path.join(HERE, 'teleport2.qasm')}: 3 qubits, 3000 shots")
    if not shown:
        assert terminal == ""
        return
    frames = terminal.split("\r")
    assert f"kxsim run: [{'#' * 30}] 3000/3000 shots" in " ".join(frames)
    assert all(re.fullmatch(r"(kxsim run: \[[#\- ]{30}\] (\d+/3000 shots|running), \d+ s)? *", f) for f in frames)
    assert terminal.endswith("\r") and frames[-2].strip() == ""       # the line is wiped at the end


# Messages ---------------------------------------------------------------------------------------


def test_a_refused_angle_is_shown_as_a_plain_number(tmp_path):
    qasm = tmp_path / "rz.qasm"
    qasm.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[1];\ncreg c[1];\nrz(0.3) q[0];\nmeasure q[0] -> c[0];\n')
    out = kxsim_run(str(qasm), "--method", "stabilizer")
    assert out.returncode == 1
    assert out.stderr == ("kxsim run: gate 'rz' with angle 0.3 is not a Clifford gate; the stabilizer method takes "
                          "rotations by multiples of pi/2 only\n")
