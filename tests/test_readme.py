"""The README's examples run as written: every fenced python block runs in a fresh process and,
where a fenced text block follows it, prints exactly that. The executor that the remote example
talks to is started with the README's own `python -m kxsim serve` command line.

The one change made to the text is the port: the README's fixed port is replaced, in the command
and in the blocks alike, by one that is free at the time, since other test runs may share the
machine.
"""
import os
import re
import select
import shlex
import socket
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def readme_text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def python_blocks(text):
    """(python source, expected standard output or None) of every fenced python block."""
    found = re.finditer(r"^```python\n(.*?)^```\n(?:\n```text\n(.*?)^```\n)?", text, re.S | re.M)
    return [(m.group(1), m.group(2)) for m in found]


def serve_command(text):
    """The README's executor command line and the line it says the executor prints."""
    m = re.search(r"^    (python -m kxsim serve [^\n]*)\n    (kxsim serve: listening on [^\n]*)$", text, re.M)
    assert m, "the README shows no `python -m kxsim serve` command with its output"
    return m.group(1), m.group(2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def readme():
    """The README with its executor port replaced by a free one, and that executor running."""
    text = readme_text()
    command, printed = serve_command(text)
    port = re.search(r"--port (\d+)", command)
    assert port, "the README's serve command must give the port its example connects to"
    text = text.replace(port.group(1), str(free_port()))
    command, printed = serve_command(text)
    args = shlex.split(command)
    assert args[0] == "python"
    server = subprocess.Popen([sys.executable, *args[1:]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
    try:
        ready, _, _ = select.select([server.stdout], [], [], 60)
        first = server.stdout.readline().decode().rstrip("\n") if ready else ""
        assert first == printed, server.stderr.read1().decode() if not first else first
        yield text
    finally:
        server.terminate()
        server.wait(timeout=30)
        server.stdout.close()
        server.stderr.close()


BLOCKS = python_blocks(readme_text())


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 3
    assert any("StreamConnect" in source for source, _ in BLOCKS)


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_block_runs_as_written(readme, index, tmp_path):
    source, expected = python_blocks(readme)[index]
    script = tmp_path / f"readme_block_{index}.py"
    script.write_text(source, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"block {index} failed:\n{source}\n{done.stdout}\n{done.stderr}"
    if expected is not None:
        assert done.stdout == expected
