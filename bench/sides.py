"""The sides of a benchmark, each in a long-lived child process of its own, timed in turn.

Peers that bring their own threads (qulacs, qiskit-aer, qsim: each has an OpenMP runtime) slow
each other, and our pool, by up to 100x when they share a process, so every side runs in a child
of its own. The child lives for the whole benchmark, so a peer's imports (cirq's take seconds) are
paid once. The parent drives the children over a pipe: "prepare" a case on every side, then "one
round" of it on each side in turn, round after round, keeping each side's best, so that all sides
meet the same state of the machine (whose speed drifts during a run).

A benchmark script that uses this defines ``prepare(side, case, past)``, called in the child:
``case`` is what the parent sent (JSON), ``past`` the (case, best seconds) pairs the side ran before
in this child (for a time budget). It returns a ``Prepared``: ``run`` is what one round times (it
must finish its work: hold the counts, read the probability), ``before``/``after`` run untimed
around each round (to allocate and free a large register, so that only one side holds one at a
time; a dict ``after`` returns, such as figures read from the round's result, joins the round's
answer), ``info`` goes back to the parent once. ``Prepared.absent(reason)`` says the side does not
run the case, ``Prepared.skip(reason)`` that it skips this one case. A dict returned by ``run``
joins the round's answer; its "seconds", when given, replaces the wall time measured here (which is
kept as "wall_seconds").
"""
from __future__ import annotations

import importlib.util
import json
import os
import select
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable, Iterable, Sequence


class Prepared:
    def __init__(self, run: Callable[[], Any] | None, info: dict | None = None,
                 before: Callable[[], Any] | None = None, after: Callable[[], Any] | None = None):
        self.run, self.info, self.before, self.after = run, dict(info or {}), before, after

    @classmethod
    def absent(cls, reason: str) -> "Prepared":
        return cls(None, {"absent": reason})

    @classmethod
    def skip(cls, reason: str, info: dict | None = None) -> "Prepared":
        return cls(None, {**(info or {}), "skip": reason})


def installed(package: str) -> bool:
    """Whether the package can be imported, without importing it (no peer's runtime in this process)."""
    return importlib.util.find_spec(package) is not None


def in_turn(runs: Sequence[Callable[[], float]], rounds: int | Sequence[int]) -> list[float]:
    """The lowest of the times each run returns (it times itself, leaving out its own setup), the
    runs in turn: one round of each, then the next round (``rounds`` may give each run its own
    count). For sides that may share this process (no threads of their own)."""
    counts = [rounds] * len(runs) if isinstance(rounds, int) else list(rounds)
    best = [float("inf")] * len(runs)
    for round_ in range(max(counts, default=0)):
        for i, run in enumerate(runs):
            if round_ < counts[i]:
                best[i] = min(best[i], run())
    return best


def timed(run: Callable[[], Any]) -> Callable[[], float]:
    """A run that returns its own time."""
    def timing() -> float:
        start = time.perf_counter()
        run()
        return time.perf_counter() - start
    return timing


def best_of_each(runs: Sequence[Callable[[], Any]], rounds: int | Sequence[int]) -> list[float]:
    """Best times of sides that may share this process (no threads of their own), in turn: one
    round of each, then the next round."""
    return in_turn([timed(run) for run in runs], rounds)


def _plain(value: Any) -> Any:
    return value.item() if hasattr(value, "item") else str(value)


def _load(script: str):
    found = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(script))[0], script)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def serve(script: str, side: str) -> None:
    """The child's loop: one answer line per message line."""
    answers = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)   # what the libraries print goes to stderr, away from the answers
    module = _load(script)
    prepared: Prepared | None = None
    case, best, past = None, float("inf"), []
    for line in sys.stdin:
        message = json.loads(line)
        try:
            if message["do"] == "prepare":
                if case is not None and best < float("inf"):
                    past.append((case, best))
                prepared, case, best = None, message["case"], float("inf")
                prepared = module.prepare(side, case, list(past))
                answer = {"info": prepared.info}
            elif message["do"] == "round":
                if prepared is None or prepared.run is None:
                    raise RuntimeError("no case prepared")
                if prepared.before:
                    prepared.before()
                post = None
                try:
                    start = time.perf_counter()
                    extra = prepared.run()
                    wall = time.perf_counter() - start
                finally:
                    if prepared.after:
                        post = prepared.after()
                answer = {"seconds": wall, "wall_seconds": wall, **(extra if isinstance(extra, dict) else {}),
                          **(post if isinstance(post, dict) else {})}
                best = min(best, answer["seconds"])
            elif message["do"] == "release":
                prepared = None
                answer = {}
            else:
                raise RuntimeError(f"unknown message {message['do']!r}")
        except Exception as e:  # the parent reports it on the side's line; the child goes on
            answer = {"error": f"{type(e).__name__}: {e}"}
        answers.write(json.dumps(answer, default=_plain) + "\n")


class Side:
    """One side's child process, started on first use and again after it died."""

    def __init__(self, script: str, name: str, env: dict):
        self.script, self.name, self.env = script, name, env
        self.proc: subprocess.Popen | None = None
        self.errors = None

    def _start(self) -> None:
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", self.script, self.name],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                     text=True, env=self.env, bufsize=1)

    def _last_error_line(self) -> str:
        self.errors.seek(0)
        lines = [line for line in self.errors.read().strip().splitlines() if line.strip()]
        return lines[-1] if lines else "(no output)"

    def ask(self, message: dict, timeout: float) -> dict:
        """The child's answer, or {"error": ...} when it died or gave none in time (it is then
        stopped, and the next message starts a new one)."""
        if self.proc is None:
            self._start()
        try:
            self.proc.stdin.write(json.dumps(message) + "\n")
            self.proc.stdin.flush()
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            line = self.proc.stdout.readline() if ready else None
        except (BrokenPipeError, OSError):
            line = ""
        if line is None:
            self.close()
            return {"error": f"no answer within {timeout:.0f} s"}
        if not line:
            status = self.proc.wait()
            error = {"error": f"exit status {status}: {self._last_error_line()}"}
            self.close()
            return error
        return json.loads(line)

    def close(self) -> None:
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    self.proc.stdin.close()
                    self.proc.wait(timeout=10)
                except (OSError, subprocess.TimeoutExpired):
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
        if self.errors is not None:
            self.errors.close()
            self.errors = None


class Sides:
    """The sides of one benchmark script, by name, in the order they run and are shown.

    ``packages`` maps a side to the package it needs: a side whose package is not installed is
    absent (and never started). ``threads`` caps the OpenMP and qulacs threads of every child."""

    def __init__(self, script: str, names: Iterable[str], packages: dict | None = None, threads: int = 0,
                 timeout: float = 1800.0):
        self.names = list(names)
        self.timeout = timeout
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        # NumPy's BLAS threads wait spinning after every product and take CPUs from the side
        # being timed; no side times a BLAS product
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        if threads:
            env["OMP_NUM_THREADS"] = env["QULACS_NUM_THREADS"] = str(threads)
        self.absent: dict[str, str] = {}
        for name in self.names:
            package = (packages or {}).get(name)
            if package and not installed(package):
                self.absent[name] = f"{package} is not installed"
        self.sides = {name: Side(os.path.abspath(script), name, env) for name in self.names}

    def __enter__(self) -> "Sides":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        for side in self.sides.values():
            side.close()

    def measure(self, case: Any, rounds: int | dict, names: Iterable[str] | None = None,
                timeout: float | None = None) -> dict[str, dict]:
        """Prepares the case on every side asked for (all, by default) that is not absent, then
        times it round after round, the sides in turn (``rounds`` may give each side its own
        count: a side with fewer drops out of the later rounds). Per side: {"info", "best"} where
        "best" holds the lowest of each figure ending in "seconds" and the rest of the best round's
        answer; or {"absent"}, {"skip"} (with "info"), {"error"}."""
        timeout = self.timeout if timeout is None else timeout
        out: dict[str, dict] = {}
        running = []
        for name in (self.names if names is None else list(names)):
            if name in self.absent:
                out[name] = {"absent": self.absent[name]}
                continue
            answer = self.sides[name].ask({"do": "prepare", "case": case}, timeout)
            if "error" in answer:
                out[name] = {"error": answer["error"]}
                continue
            info = answer["info"]
            if "absent" in info:
                self.absent[name] = info["absent"]
                out[name] = {"absent": info["absent"]}
            elif "skip" in info:
                out[name] = {"skip": info["skip"], "info": info}
            else:
                out[name] = {"info": info, "best": {}}
                running.append(name)
        counts = rounds if isinstance(rounds, dict) else {name: rounds for name in running}
        for round_ in range(max(counts.values(), default=0)):
            for name in [n for n in running if round_ < counts.get(n, 1)]:
                answer = self.sides[name].ask({"do": "round"}, timeout)
                if "error" in answer:
                    out[name] = {"error": answer["error"], "info": out[name]["info"]}
                    running.remove(name)
                    continue
                best = out[name]["best"]
                if not best or answer["seconds"] < best["seconds"]:
                    kept = {k: v for k, v in best.items() if k.endswith("seconds")}
                    best.clear()
                    best.update(answer)
                    for k, v in kept.items():
                        best[k] = min(v, answer.get(k, v))
                else:
                    for k, v in answer.items():
                        if k.endswith("seconds"):
                            best[k] = min(best.get(k, v), v)
        for name in running:
            self.sides[name].ask({"do": "release"}, timeout)
        return out


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"] and len(sys.argv) == 4:
        serve(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: sides.py --serve SCRIPT SIDE (started by a benchmark, not by hand)")
