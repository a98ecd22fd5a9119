"""A live view of the card: both channels' last seconds as a moving chart,
their present values in large digits, readings without a value marked, and
"simulated" wherever the card is the simulated one. It records while it
shows, and ends on closing the window, on Ctrl-C, or after its duration.
Without a display (or with a PNG file to write) it runs headless and
renders its last frame."""
from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import threading
import time
from typing import Any, List, Optional, Sequence

import numpy as np

from . import _reader
from .card import Card

FULL_SCALE = 5.12  # volts, either way
REDRAW_EVERY = 0.1  # seconds: ten frames a second at the most
MOST_POINTS = 200_000  # readings a chart holds at the most: 3.2 MB for both channels


def has_display() -> bool:
    return sys.platform == "win32" or bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class Window:
    """The readings the chart shows: a ring of the last ones, as many as
    the window's seconds hold (MOST_POINTS at the most). The thread that
    receives them puts each in; the drawing one copies them out. Its size is
    fixed at the start, so neither its memory nor a frame's cost grows with
    the run."""

    def __init__(self, channels: Sequence[int], window: float, interval: float):
        room = MOST_POINTS if interval <= 0 else min(MOST_POINTS, int(math.ceil(window / interval)) + 2)
        self.channels = list(channels)
        self.times = np.zeros(room)
        self.values = np.zeros((room, len(channels)), dtype=np.float32)
        self.size = 0
        self.next = 0
        self.last = 0.0  # the elapsed time of the last reading put in
        self._lock = threading.Lock()

    def put(self, elapsed: float, volts: Sequence[float]) -> None:
        with self._lock:
            self.times[self.next] = elapsed
            self.values[self.next] = volts
            self.next = (self.next + 1) % len(self.times)
            self.size = min(self.size + 1, len(self.times))
            self.last = elapsed

    def snapshot(self):
        """The readings held, oldest first: times, and values a column a channel."""
        with self._lock:
            order = (self.next - self.size + np.arange(self.size)) % len(self.times)
            return self.times[order], self.values[order]


class LiveView:
    """The figure, and what it shows of the readings in its window."""

    def __init__(self, plt: Any, channels: Sequence[int], window: float, simulated: bool, title: str):
        self.plt, self.channels, self.window = plt, list(channels), window
        self.figure = plt.figure(figsize=(10, 6), dpi=100)
        self.axes = self.figure.add_axes([0.08, 0.1, 0.6, 0.78])
        self.lines = {c: self.axes.plot([], [], linewidth=1.5, label=f"channel {c}")[0] for c in channels}
        self.gaps = {c: self.axes.plot([], [], "x", color="red", markersize=8,
                                       label="no value" if i == 0 else None)[0] for i, c in enumerate(channels)}
        self.axes.set_ylim(-FULL_SCALE * 1.02, FULL_SCALE * 1.02)
        self.axes.set_xlim(0, window)
        self.axes.set_xlabel("time since start (s)")
        self.axes.set_ylabel("voltage (V)")
        self.axes.grid(True, alpha=0.3)
        self.axes.legend(loc="upper left")
        self.digits = {}
        for i, c in enumerate(channels):
            self.figure.text(0.72, 0.78 - 0.3 * i, f"channel {c}", fontsize=14)
            self.digits[c] = self.figure.text(0.72, 0.66 - 0.3 * i, "…", fontsize=34, family="monospace",
                                              color=self.lines[c].get_color())
        self.figure.suptitle(title + (" — SIMULATED card" if simulated else ""), fontsize=14,
                             color="darkred" if simulated else "black")
        self.frames = 0  # frames the canvas has drawn
        self.figure.canvas.mpl_connect("draw_event", self._drawn)

    def _drawn(self, event) -> None:
        self.frames += 1

    def show(self, times: np.ndarray, values: np.ndarray) -> None:
        """The readings of the window, for the next frame."""
        if not len(times):
            return
        now = times[-1]
        start = np.searchsorted(times, now - self.window)
        times = times[start:]
        for i, c in enumerate(self.channels):
            column = values[start:, i]
            self.lines[c].set_data(times, column)  # a NaN breaks the line: a gap where there was no value
            missing = times[np.isnan(column)]
            self.gaps[c].set_data(missing, np.zeros(len(missing)))
            last = column[-1]
            self.digits[c].set_text("no value" if math.isnan(last) else f"{last:+.4f} V")
        self.axes.set_xlim(max(0.0, now - self.window), max(self.window, now))
        self.figure.canvas.draw_idle()

    def open(self) -> bool:
        return self.plt.fignum_exists(self.figure.number)


def run(card: Card, channels: Sequence[int], interval: float, count: int, window: float,
        duration: Optional[float], output: Optional[str], overwrite: bool, png: Optional[str]) -> int:
    """The live view of `card` (loaded, not opened: the reader opens it, and
    holds it): the status to end with."""
    import matplotlib
    interactive = png is None and has_display()
    if interactive:
        if not os.environ.get("MPLBACKEND"):
            matplotlib.use("TkAgg")
    else:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = " and ".join(str(c) for c in channels)
    view = LiveView(plt, channels, window, card.simulated,
                    f"Channel{'s' if len(channels) > 1 else ''} {names}, a reading every {interval:g} s")
    shown = Window(channels, window, interval)
    if interactive:
        plt.show(block=False)
    spec = {"library": card.library_path, "simulate": card.simulated, "share": card.shared,
            "channels": list(channels), "interval": interval, "count": count, "duration": duration,
            "output": output, "overwrite": overwrite}
    status, outcome, memory = read_beside(spec, view, shown, interactive)
    view.show(*shown.snapshot())
    if png:
        view.figure.savefig(png)
    if interactive and view.open():
        plt.close(view.figure)
    if outcome is None:
        return status  # the reader said why
    print(f"{outcome['taken']} readings, {outcome['skipped']} skipped, {view.frames} frames"
          + (f", {outcome['missed']} not shown" if outcome["missed"] else "") + memory
          + ("; stopped by Ctrl-C" if outcome["interrupted"] else "") + (f"; {png}" if png else ""))
    return 0


def resident_mb() -> Optional[float]:
    """This process's resident memory, where the system says (Linux)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6
    except (OSError, ValueError, AttributeError, IndexError):
        return None


def read_beside(spec: dict, view: LiveView, shown: Window, interactive: bool):
    """Takes the readings in a process of their own (_reader.py) while this
    one draws: a frame, however long it takes, never holds a reading up.
    Ends when the run does, when the window is closed, or on Ctrl-C (the
    recording then says so). Returns the reader's status, its outcome (None
    where it failed, having said why), and what the view's memory did."""
    shape = _reader.record(len(spec["channels"]))
    child = subprocess.Popen([sys.executable, "-m", "morvanteportio._reader", json.dumps(spec)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if hasattr(os, "nice"):
        os.nice(5)  # where the two want the processor at once, the readings go first
    outcome: List[Any] = []
    done = threading.Event()

    def receive() -> None:
        """Readings into the window as they come; then the outcome."""
        try:
            while len(data := child.stdout.read(shape.size)) == shape.size:
                elapsed, *volts = shape.unpack(data)
                if elapsed == _reader.END:
                    outcome.append(json.loads(child.stdout.readline()))
                    break
                shown.put(elapsed, volts)
        finally:
            done.set()

    def tell(word: str) -> None:
        try:
            child.stdin.write(f"{word}\n".encode())
            child.stdin.flush()
        except OSError:
            pass  # it has ended already

    threading.Thread(target=receive, name="morvanteportio readings", daemon=True).start()
    first_window = None
    try:
        drawn = -math.inf
        # Not Thread.join() with a time-out: Ctrl-C in it can leave the thread
        # taken for ended while it runs on (Python before 3.12).
        while not done.is_set():
            try:
                if time.monotonic() - drawn >= REDRAW_EVERY:
                    drawn = time.monotonic()
                    view.show(*shown.snapshot())
                    if first_window is None and shown.last >= view.window:
                        first_window = resident_mb()
                if interactive:
                    view.figure.canvas.flush_events()
                    if not view.open():
                        tell("stop")
                done.wait(0.02)
            except KeyboardInterrupt:
                tell("interrupt")
    finally:
        if not done.is_set():  # drawing failed: the run ends too, its file whole
            tell("stop")
        done.wait()
        child.stdin.close()
        status = child.wait()
    end = resident_mb()
    memory = (f", {first_window:.0f} MB resident after the first window and {end:.0f} MB at the end"
              if first_window is not None and end is not None else "")
    return status, (outcome[0] if outcome else None), memory
