"""A live view of the card: both channels' last seconds as a moving chart,
their present values in large digits, readings without a value marked, and
"simulated" wherever the card is the simulated one. It records while it
shows, and ends on closing the window, on Ctrl-C, or after its duration.
Without a display (or with a PNG file to write) it runs headless and
renders its last frame."""
from __future__ import annotations

import math
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence

from .card import Card, Reading

FULL_SCALE = 5.12  # volts, either way
REDRAW_EVERY = 0.1  # seconds: ten frames a second at the most


def has_display() -> bool:
    return sys.platform == "win32" or bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class LiveView:
    """The figure, and what it shows of the readings so far."""

    def __init__(self, plt: Any, channels: Sequence[int], window: float, simulated: bool, title: str):
        self.plt, self.channels, self.window = plt, list(channels), window
        self.times: List[float] = []
        self.values: Dict[int, List[float]] = {c: [] for c in channels}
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
        self.drawn_at = -math.inf

    def add(self, reading: Reading) -> None:
        self.times.append(reading.elapsed)
        for c in self.channels:
            self.values[c].append(reading.volts[c])

    def draw(self) -> None:
        if not self.times:
            return
        now = self.times[-1]
        first = next((i for i, t in enumerate(self.times) if t >= now - self.window), 0)
        times = self.times[first:]
        for c in self.channels:
            values = self.values[c][first:]
            self.lines[c].set_data(times, values)  # a NaN breaks the line: a gap where there was no value
            missing = [t for t, v in zip(times, values) if math.isnan(v)]
            self.gaps[c].set_data(missing, [0.0] * len(missing))
            last = self.values[c][-1]
            self.digits[c].set_text("no value" if math.isnan(last) else f"{last:+.4f} V")
        self.axes.set_xlim(max(0.0, now - self.window), max(self.window, now))
        self.figure.canvas.draw_idle()

    def open(self) -> bool:
        return self.plt.fignum_exists(self.figure.number)


def run(card: Card, channels: Sequence[int], interval: float, count: int, window: float,
        duration: Optional[float], output: Optional[str], overwrite: bool, png: Optional[str]) -> int:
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
    if interactive:
        plt.show(block=False)

    def pump(seconds: float) -> None:
        """Waits for the next reading's time, keeping the window alive."""
        end = time.monotonic() + seconds
        while True:
            if interactive:
                view.figure.canvas.flush_events()
            left = end - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.02))

    def shown(reading: Reading) -> bool:
        view.add(reading)
        if reading.elapsed - view.drawn_at >= REDRAW_EVERY:
            view.draw()
            view.drawn_at = reading.elapsed
            if interactive:
                view.figure.canvas.flush_events()
        return not interactive or view.open()

    recording = card.acquire(duration=duration, interval=interval, channels=channels, count=count, output=output,
                             overwrite=overwrite, progress=False, on_reading=shown, sleep=pump)
    view.draw()
    if png:
        view.figure.savefig(png)
    if interactive and view.open():
        plt.close(view.figure)
    print(f"{len(recording)} readings, {recording.skipped} skipped"
          + ("; stopped by Ctrl-C" if recording.interrupted else "") + (f"; {png}" if png else ""))
    return 0
