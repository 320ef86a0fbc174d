"""How far a run has come, for a progress bar (``kxsim run`` draws one).

The Qiskit route calls ``report(done, total)`` between its batches of shots; ``listening(callback)``
hands those reports to a callback for the length of a block, on the thread that runs it. Without a
listener a report costs an attribute look-up.

``ProgressBar`` draws one line on a terminal: after ``after`` seconds of a run, redrawn a few times
a second from a thread of its own, with the shots done when the run reports them and the time
taken; the line is wiped when the run ends, so the output that follows starts clean.
"""
from __future__ import annotations

import contextlib
import os
import threading
import time
from typing import Callable, Iterator, TextIO

_local = threading.local()


def report(done: int, total: int) -> None:
    """``done`` of ``total`` shots are finished (called by the run between its batches)."""
    listener = getattr(_local, "listener", None)
    if listener is not None:
        listener(done, total)


@contextlib.contextmanager
def listening(callback: Callable[[int, int], None]) -> Iterator[None]:
    """Hands this thread's reports to ``callback(done, total)`` for the length of the block."""
    outer = getattr(_local, "listener", None)
    _local.listener = callback
    try:
        yield
    finally:
        _local.listener = outer


class ProgressBar:
    """A one-line progress bar on ``stream``, shown once the run has taken ``after`` seconds."""

    WIDTH = 30          # characters of the bar itself
    INTERVAL = 0.2      # seconds between redraws

    def __init__(self, stream: TextIO, label: str, after: float = 2.0) -> None:
        self.stream = stream
        self.label = label
        self.after = after
        self._done = 0
        self._total = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._drawn = 0               # length of the line on the terminal
        self._start = 0.0
        self._thread: threading.Thread | None = None

    def update(self, done: int, total: int) -> None:
        with self._lock:
            self._done, self._total = done, total

    def __enter__(self) -> ProgressBar:
        self._start = time.monotonic()
        self._thread = threading.Thread(target=self._run, name="kxsim progress bar", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with self._lock:
            # A run that took `after` seconds gets its last state drawn, then wiped, even when the
            # drawing thread had not come round to it yet.
            if self._drawn or time.monotonic() - self._start >= self.after:
                self._draw_locked()
                self._write("\r" + " " * self._drawn + "\r")

    def _run(self) -> None:
        if self._stop.wait(self.after):
            return
        while True:
            with self._lock:
                if self._stop.is_set():      # the run ended: __exit__ draws the last state
                    return
                self._draw_locked()
            if self._stop.wait(self.INTERVAL):
                return

    def line(self) -> str:
        """The text of the bar as it stands (the time taken, and the shots when reported)."""
        seconds = time.monotonic() - self._start
        if self._total:
            full = self.WIDTH * self._done // self._total
            bar = "#" * full + "-" * (self.WIDTH - full)
            return f"{self.label}: [{bar}] {self._done}/{self._total} shots, {seconds:.0f} s"
        # before the first report (a single batch, or the gates of a sampled run): a moving block
        at = int(seconds / self.INTERVAL) % (self.WIDTH - 3)
        bar = " " * at + "###" + " " * (self.WIDTH - 3 - at)
        return f"{self.label}: [{bar}] running, {seconds:.0f} s"

    def _draw_locked(self) -> None:
        text = self.line()
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 0
        columns = columns or 80      # a terminal that does not say its width
        text = text[:max(columns - 1, 10)]       # one line: a wrapped line could not be redrawn
        self._write("\r" + text + " " * max(0, self._drawn - len(text)))
        self._drawn = max(self._drawn, len(text))

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):    # a closed terminal must not end the run
            pass
