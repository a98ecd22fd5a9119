"""A live view of the card: both channels' last seconds as a moving chart,
their present values in large digits, readings without a value marked (and
told apart from readings whose volts lie outside their scale, shown in
volts), and
"simulated" wherever the card is the simulated one; with a bench file, each
channel by its name and in its unit. With a trigger it holds each capture
as a scope in normal mode does (the trigger's reading at time zero, the
level drawn) until the next one is complete, the digits showing the latest
reading meanwhile. It records while it shows
(every reading, trigger or not), and ends on closing the window, on Ctrl-C,
or after its duration.
Without a display (or with a PNG file to write) it runs headless and
renders its last frame."""
from __future__ import annotations

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any, List, Optional, Sequence

import numpy as np

from . import _reader
from .bench import Bench
from .card import Card
from .triggers import Captures, Trigger

FULL_SCALE = 5.12  # volts, either way
REDRAW_EVERY = 0.1  # seconds: ten frames a second at the most
MOST_POINTS = 200_000  # readings a chart holds at the most: 3.2 MB for both channels


# Digits that keep their places from one reading to the next: volts to a
# tenth of a millivolt (the card resolves 2.5 mV), as adcread's table writes
# them; a value to four significant digits, zeros kept. adcserve's panel
# writes them by the same rule: tests/data/display_digits.json.
def volts_text(volts: float) -> str:
    return f"{volts:+.4f} V"


def value_text(value: float) -> str:
    return f"{value:+#.4g}"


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


class Scope:
    """A scope's normal mode: the readings go through the trigger's
    captures, and the last complete capture is held, its times from its
    trigger's reading, until the next is complete."""

    def __init__(self, trigger: Trigger, bench: Bench, channels: Sequence[int], pre_trigger: int, after: int):
        ch = bench.channels[trigger.channel]
        self.trigger, self.pre_trigger, self.after = trigger, pre_trigger, after
        self.captures = Captures(trigger, ch.scale if ch.scaled else None, list(channels).index(trigger.channel),
                                 pre_trigger, after, None, count=2**62)
        self.rows: List[Any] = []
        self.held = None  # (times, values) of the last capture complete
        self.count = 0
        self._lock = threading.Lock()

    def put(self, elapsed: float, volts: Sequence[float]) -> None:
        capture, rows = self.captures.take(elapsed, list(volts))
        if capture is not None:
            self.rows = []
        self.rows += rows
        if rows and not self.captures.capturing:
            times = np.array([r[0] for r in self.rows])
            values = np.array([r[1] for r in self.rows], dtype=np.float32)
            with self._lock:
                self.held, self.count = (times, values), self.count + 1

    def snapshot(self):
        with self._lock:
            return self.held


class LiveView:
    """The figure, and what it shows of the readings in its window: each
    channel in its unit (volts without a bench file's scale), on an axis of
    its unit's."""

    def __init__(self, plt: Any, channels: Sequence[int], window: float, simulated: bool, title: str,
                 bench: Optional[Bench] = None, scope: Optional[Scope] = None, interval: float = 1.0):
        self.plt, self.channels, self.window, self.scope = plt, list(channels), window, scope
        self.bench = bench or Bench()
        self.figure = plt.figure(figsize=(10, 6), dpi=100)
        self.axes = self.figure.add_axes([0.08, 0.1, 0.56, 0.78])
        units = list(dict.fromkeys(self._unit(c) for c in channels))
        self.axis = {units[0]: self.axes}
        if len(units) > 1:
            self.axis[units[1]] = self.axes.twinx()
        self.lines, self.gaps, self.outside = {}, {}, {}
        scaled = [c for c in channels if self.bench.channels[c].scaled]
        for i, c in enumerate(channels):
            axis = self.axis[self._unit(c)]
            self.lines[c] = axis.plot([], [], linewidth=1.5, color=f"C{i}", label=self._label(c))[0]
            self.gaps[c] = axis.plot([], [], "x", color="red", markersize=8, label="no value" if i == 0 else None)[0]
            # A reading the card gave whose volts the scale has no value for:
            # not a fault of the card's, so not its red x; drawn at the end
            # of the scale it is past.
            self.outside[c] = axis.plot([], [], "D", color="darkviolet", markersize=6,
                                        label="outside the scale" if scaled[:1] == [c] else None)[0]
        for unit, axis in self.axis.items():
            low, high = self._span(unit)
            axis.set_ylim(low, high)
            axis.set_ylabel("voltage (V)" if unit == "V" else unit)
        if scope is not None:
            trigger = scope.trigger
            self.axis[self._unit(trigger.channel)].axhline(trigger.level, color="grey", linestyle="--", linewidth=1,
                                                           label=f"trigger: {trigger.text}")
            self.axes.axvline(0.0, color="grey", linestyle=":", linewidth=1)
            self.axes.set_xlim(-scope.pre_trigger * interval, max(scope.after - 1, 1) * interval)
            self.axes.set_xlabel("time from the trigger (s)")
            self.waiting = self.figure.text(0.63, 0.12, "waiting for the trigger", ha="right", fontsize=13,
                                            color="grey")
        else:
            self.axes.set_xlim(0, window)
            self.axes.set_xlabel("time since start (s)")
        self.axes.grid(True, alpha=0.3)
        handles = [h for axis in self.axis.values() for h in axis.get_legend_handles_labels()[0]]
        self.axes.legend(handles=handles, loc="upper left")
        self.digits, self.notes = {}, {}
        for i, c in enumerate(channels):
            self.figure.text(0.72, 0.78 - 0.3 * i, self._label(c), fontsize=14)
            self.digits[c] = self.figure.text(0.72, 0.66 - 0.3 * i, "…", fontsize=30, family="monospace",
                                              color=self.lines[c].get_color())
            self.notes[c] = self.figure.text(0.72, 0.61 - 0.3 * i, "", fontsize=11, color="dimgrey")
        self.figure.suptitle(title + (" — SIMULATED card" if simulated else ""), fontsize=14,
                             color="darkred" if simulated else "black")
        self.frames = 0  # frames the canvas has drawn
        self.figure.canvas.mpl_connect("draw_event", self._drawn)

    def _unit(self, channel: int) -> str:
        ch = self.bench.channels[channel]
        return ch.unit if ch.scaled else "V"

    def _label(self, channel: int) -> str:
        ch = self.bench.channels[channel]
        return f"{ch.name} ({ch.unit})" if ch.scaled else (ch.name if ch.name != f"ch{channel}" else
                                                           f"channel {channel}")

    def _values(self, channel: int, volts: np.ndarray) -> np.ndarray:
        ch = self.bench.channels[channel]
        return ch.scale(volts) if ch.scaled else volts

    def _span(self, unit: str):
        """The axis of `unit`: what the card's full range gives on its channels' scales."""
        if unit == "V":
            return -FULL_SCALE * 1.02, FULL_SCALE * 1.02
        volts = np.linspace(-FULL_SCALE, FULL_SCALE, 513)
        ends = [self._values(c, volts) for c in self.channels if self._unit(c) == unit]
        values = np.concatenate(ends)
        values = values[np.isfinite(values)]
        if not len(values):
            return -1.0, 1.0
        low, high = float(values.min()), float(values.max())
        margin = (high - low) * 0.02 or 1.0
        return low - margin, high + margin

    def _drawn(self, event) -> None:
        self.frames += 1

    def reading_words(self, channel: int, volts: float):
        """The large digits for a reading of `channel`, and the note under
        them: its value in its unit; its volts where the card gave them but
        the scale has no value for them; "no value" where the card gave none."""
        if math.isnan(volts):
            return "no value", "no reading from the card"
        ch = self.bench.channels[channel]
        if not ch.scaled:
            return volts_text(volts), ""
        value = float(self._values(channel, np.array([volts]))[0])
        if not math.isfinite(value):
            why = "outside the scale's table" if ch.scale.kind == "table" else f"the scale gives no {ch.unit} here"
            return volts_text(volts), f"{why}: its volts"
        return f"{value_text(value)} {ch.unit}", ""

    def _draw(self, times: np.ndarray, values: np.ndarray) -> None:
        """The lines of `times` and `values` (a column a channel), with their marks."""
        for i, c in enumerate(self.channels):
            column = self._values(c, values[:, i])
            self.lines[c].set_data(times, column)  # a NaN breaks the line: a gap where there was no value
            low, high = self._span(self._unit(c))
            missing = times[np.isnan(values[:, i])]
            self.gaps[c].set_data(missing, np.full(len(missing), (low + high) / 2))
            past = ~np.isnan(values[:, i]) & ~np.isfinite(column)
            self.outside[c].set_data(times[past], self._edge(c, values[past, i], high - (high - low) * 0.04))

    def _edge(self, channel: int, volts: np.ndarray, top: float) -> np.ndarray:
        """Where readings of `volts` past `channel`'s scale are marked: the
        value at the end of its table they are past; `top` for a scale that
        has no ends (a polynomial past what a float holds)."""
        scale = self.bench.channels[channel].scale
        if scale.kind != "table" or not scale.points:
            return np.full(len(volts), top)
        (v0, u0), (_, u1) = scale.points[0], scale.points[-1]
        return np.where(volts < v0, u0, u1)

    def show(self, times: np.ndarray, values: np.ndarray) -> None:
        """The readings of the window, for the next frame: the chart shows
        them (or, with a trigger, the capture held), the digits the latest."""
        if not len(times):
            return
        if self.scope is not None:
            held = self.scope.snapshot()
            if held is not None:
                self.waiting.set_text(f"capture {self.scope.count}")
                self._draw(*held)
        else:
            now = times[-1]
            start = np.searchsorted(times, now - self.window)
            self._draw(times[start:], values[start:])
            self.axes.set_xlim(max(0.0, now - self.window), max(self.window, now))
        for i, c in enumerate(self.channels):
            digits, note = self.reading_words(c, float(values[-1, i]))
            self.digits[c].set_text(digits)
            self.notes[c].set_text(note)
        self.figure.canvas.draw_idle()

    def open(self) -> bool:
        return self.plt.fignum_exists(self.figure.number)


def readings_after(window: float, interval: float, pre_trigger: int) -> int:
    """The readings a capture shows from its trigger's on: the rest of the
    window. ValueError where the pre-trigger readings fill the window: the
    trigger's reading would not show, and the first capture would wait those
    readings out before it could fire, the chart empty all the while."""
    if interval <= 0:
        return 1000
    readings = int(round(window / interval))
    if pre_trigger and pre_trigger >= readings:
        raise ValueError(f"--pre-trigger {pre_trigger} is as many readings as the {window:g} s window holds or "
                         f"more ({readings} at {1 / interval:g} a second): at most {readings - 1}, or a longer "
                         f"--window")
    return max(1, readings - pre_trigger)


class MarkerKey:
    """The m key of a view whose recording takes markers: each press marks
    the recording "mark N" (N from 1), told to the reader with `tell`."""

    def __init__(self, tell):
        self.tell, self.count = tell, 0

    def __call__(self, event) -> None:
        if getattr(event, "key", None) == "m":
            self.count += 1
            self.tell(f"mark mark {self.count}")


def run(card: Card, channels: Sequence[int], interval: float, count: int, window: float,
        duration: Optional[float], output: Optional[str], overwrite: bool, png: Optional[str],
        trigger: Optional[str] = None, hysteresis: float = 0.0, pre_trigger: int = 0, markers: bool = False) -> int:
    """The live view of `card` (loaded, not opened: the reader opens it, and
    holds it): the status to end with. With `trigger`, a scope in normal
    mode: each capture of `pre_trigger` readings before the trigger and the
    window's worth after it, held until the next. With `markers` (and an
    `output`), the recording takes markers: the m key adds one."""
    if markers and output is None:
        raise ValueError("--markers marks the recording: give -o FILE too")
    import matplotlib
    interactive = png is None and has_display()
    # Without a display and without --png the view draws into nothing: said
    # at once, so that nobody waits for a window that never opens.
    blind = png is None and not interactive
    if blind:
        print("live: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): nothing is shown; "
              "give --png FILE for a picture of the last frame", file=sys.stderr)
    if interactive:
        if not os.environ.get("MPLBACKEND"):
            matplotlib.use("TkAgg")
    else:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = " and ".join(str(c) for c in channels)
    bench = card.bench or Bench()
    scope = None
    if trigger is not None:
        parsed = Trigger.parse(trigger, bench, hysteresis)
        if parsed.channel not in channels:
            raise ValueError(f"--trigger watches channel {parsed.channel}, which the view does not read (--channel)")
        scope = Scope(parsed, bench, channels, pre_trigger, readings_after(window, interval, pre_trigger))
    view = LiveView(plt, channels, window, card.simulated,
                    f"Channel{'s' if len(channels) > 1 else ''} {names}, a reading every {interval:g} s",
                    bench, scope, interval)
    shown = Window(channels, window, interval)
    if interactive:
        plt.show(block=False)
    spec = {"library": card.library_path, "simulate": card.simulated, "share": card.shared,
            "remote": card.remote,
            "config": card.bench.path if card.bench is not None else None, "channels": list(channels), "interval": interval, "count": count, "duration": duration,
            "output": output, "overwrite": overwrite, "markers": markers}
    status, outcome, memory = read_beside(spec, view, shown, interactive, scope)
    view.show(*shown.snapshot())
    if png:
        view.figure.savefig(png)
    if interactive and view.open():
        plt.close(view.figure)
    if outcome is None:
        return status  # the reader said why
    print(f"{outcome['taken']} readings, {outcome['skipped']} skipped, {view.frames} frames"
          + (f", {outcome['missed']} not shown" if outcome["missed"] else "")
          + (f", {scope.count} capture{'' if scope.count == 1 else 's'}" if scope is not None else "") + memory
          + ("; stopped by Ctrl-C" if outcome["interrupted"] else "") + (f"; {png}" if png else "")
          + ("; no display: nothing shown" if blind else ""))
    return 0


def resident_mb() -> Optional[float]:
    """This process's resident memory, where the system says (Linux)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6
    except (OSError, ValueError, AttributeError, IndexError):
        return None


def _receive(child, shape, shown: Window, scope: Optional[Scope], outcome: List[Any], done: threading.Event) -> None:
    """On a thread of its own: the reader's readings into the window as they
    come; then its outcome."""
    try:
        while len(data := child.stdout.read(shape.size)) == shape.size:
            elapsed, *volts = shape.unpack(data)
            if elapsed == _reader.END:
                outcome.append(json.loads(child.stdout.readline()))
                break
            shown.put(elapsed, volts)
            if scope is not None:
                scope.put(elapsed, volts)
    finally:
        done.set()


def _tell(child, word: str) -> None:
    """A word to the reader ("stop", "interrupt")."""
    try:
        child.stdin.write(f"{word}\n".encode())
        child.stdin.flush()
    except OSError:
        pass  # it has ended already


def _draw_until_done(child, view: LiveView, shown: Window, interactive: bool, done: threading.Event,
                     ctrl_c: threading.Event):
    """Draws, ten frames a second at the most, until the reader is done; a
    window closed stops it, each Ctrl-C (`ctrl_c`) interrupts it. Returns
    the resident memory once the first window was full (None where it never
    was)."""
    first_window = None
    drawn = -math.inf
    # Not Thread.join() with a time-out: Ctrl-C in it can leave the thread
    # taken for ended while it runs on (Python before 3.12).
    while not done.is_set():
        if ctrl_c.is_set():
            ctrl_c.clear()
            _tell(child, "interrupt")
        if time.monotonic() - drawn >= REDRAW_EVERY:
            drawn = time.monotonic()
            view.show(*shown.snapshot())
            if first_window is None and shown.last >= view.window:
                first_window = resident_mb()
        if interactive:
            view.figure.canvas.flush_events()
            if not view.open():
                _tell(child, "stop")
        done.wait(0.02)
    return first_window


class _CtrlC:
    """Ctrl-C (SIGINT) as a flag that the drawing loop reads, for as long
    as the view reads beside its reader. Not KeyboardInterrupt: raised
    inside a finalizer (matplotlib frees its transforms through weak
    references while it draws), Python prints it as "Exception ignored" and
    drops it, and the run went on as though Ctrl-C had not been pressed. A
    handler that only sets the flag loses none. Only the main thread may
    take a signal; elsewhere Ctrl-C is left as it was."""

    def __init__(self):
        self.pressed = threading.Event()
        self._before = None

    def __enter__(self) -> threading.Event:
        if threading.current_thread() is threading.main_thread():
            self._before = signal.signal(signal.SIGINT, lambda number, frame: self.pressed.set())
        return self.pressed

    def __exit__(self, *exc) -> None:
        if self._before is not None:
            signal.signal(signal.SIGINT, self._before)


def read_beside(spec: dict, view: LiveView, shown: Window, interactive: bool, scope: Optional[Scope] = None):
    """Takes the readings in a process of their own (_reader.py) while this
    one draws: a frame, however long it takes, never holds a reading up.
    Ends when the run does, when the window is closed, or on Ctrl-C (the
    recording then says so). Returns the reader's status, its outcome (None
    where it failed, having said why), and what the view's memory did."""
    with _CtrlC() as ctrl_c:  # from before the reader starts: a Ctrl-C as it starts interrupts it too
        return _read_beside(spec, view, shown, interactive, scope, ctrl_c)


def _read_beside(spec: dict, view: LiveView, shown: Window, interactive: bool, scope: Optional[Scope],
                 ctrl_c: threading.Event):
    shape = _reader.record(len(spec["channels"]))
    child = subprocess.Popen([sys.executable, "-m", "morvanteportio._reader", json.dumps(spec)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if spec.get("markers"):
        view.figure.canvas.mpl_connect("key_press_event", MarkerKey(lambda word: _tell(child, word)))
    if hasattr(os, "nice"):
        os.nice(5)  # where the two want the processor at once, the readings go first
    outcome: List[Any] = []
    done = threading.Event()
    threading.Thread(target=_receive, args=(child, shape, shown, scope, outcome, done),
                     name="morvanteportio readings", daemon=True).start()
    first_window = None
    try:
        first_window = _draw_until_done(child, view, shown, interactive, done, ctrl_c)
    finally:
        if not done.is_set():  # drawing failed: the run ends too, its file whole
            _tell(child, "stop")
        done.wait()
        child.stdin.close()
        status = child.wait()
    end = resident_mb()
    memory = (f", {first_window:.0f} MB resident after the first window and {end:.0f} MB at the end"
              if first_window is not None and end is not None else "")
    return status, (outcome[0] if outcome else None), memory
