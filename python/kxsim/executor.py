"""Runs the executor server (``python -m kxsim serve``) as a child process on 127.0.0.1 with a free
port, for the demo, the tests and the benchmarks."""
from __future__ import annotations

import os
import select
import subprocess
import sys
import tempfile
import threading
import time
from typing import IO, Sequence


class ExecutorProcess:
    """Starts ``python -m kxsim serve`` on 127.0.0.1 with a free port; stops it on exit.

    with ExecutorProcess(type_name="StreamBitQPU", seed=7) as server:
        kx.connect(handle, server.host, server.port, 10.0)
    """

    def __init__(self, type_name: str = "StreamQPU", seed: int | None = None, extra_args: Sequence[str] = (),
                 start_timeout: float = 30.0, launcher: Sequence[str] = ()) -> None:
        # launcher: a command the server runs under, e.g. ["mpirun", "-n", "2"] with --distributed.
        self.args = [*launcher, sys.executable, "-m", "kxsim", "serve", "--port", "0", "--type", type_name,
                     *extra_args]
        if seed is not None:
            self.args += ["--seed", str(seed)]
        self.start_timeout = start_timeout
        self.process: subprocess.Popen | None = None
        self.host = "127.0.0.1"
        self.port = 0                       # the server's port, once started
        self._stderr: IO[bytes] | None = None
        self._drain: threading.Thread | None = None

    def __enter__(self) -> ExecutorProcess:
        env = dict(os.environ)
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH", "")) if p)
        # Standard error goes to a file: a pipe that nobody drains would stall the server.
        self._stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self._stderr,
                                        stdin=subprocess.DEVNULL, env=env)
        try:
            line = self._first_line()
            self.host, port = line.rsplit(" ", 2)[1].rsplit(":", 1)
            self.port = int(port)
        except Exception:
            self.stop()
            raise RuntimeError(f"the executor did not start: {self.stderr_text()}")
        # The engine may print to standard output later on; a full pipe would stall the server.
        self._drain = threading.Thread(target=self._discard_stdout, daemon=True)
        self._drain.start()
        return self

    def _stdout_fd(self) -> int:
        assert self.process is not None and self.process.stdout is not None
        return self.process.stdout.fileno()

    def _discard_stdout(self) -> None:
        fd = self._stdout_fd()
        try:
            while os.read(fd, 1 << 16):
                pass
        except OSError:
            pass

    def _first_line(self) -> str:
        deadline = time.monotonic() + self.start_timeout
        data = b""
        fd = self._stdout_fd()
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise EOFError
                data += chunk
        return data.split(b"\n", 1)[0].decode()

    def stderr_text(self) -> str:
        """Everything the server wrote to standard error so far (its log)."""
        if self._stderr is None:
            return ""
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def stop(self) -> None:
        """Ends the server process (terminate, then kill after 10 s)."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._drain is not None:
            self._drain.join(timeout=10)
            self._drain = None
        if self.process is not None and self.process.stdout:
            self.process.stdout.close()

    def __exit__(self, *exc: object) -> None:
        self.stop()
