"""Drawing a recording with matplotlib (the `plot` extra)."""
from __future__ import annotations

import os
from typing import Any, Optional

import numpy as np

from .recording import Recording


def capture_starts(elapsed: np.ndarray, trigger: Optional[np.ndarray]) -> np.ndarray:
    """Where each capture of a triggered run begins, but the first: at the
    first of its pre-trigger readings (negative times) after the last
    trigger, else at its own trigger's reading. Empty for a run without a
    trigger, which is one span of time."""
    if trigger is None:
        return np.zeros(0, dtype=int)
    marks = np.flatnonzero(trigger)
    starts = []
    for before, mark in zip(marks[:-1], marks[1:]):
        negative = np.flatnonzero(elapsed[before + 1:mark] < 0)
        starts.append(before + 1 + negative[0] if len(negative) else mark)
    return np.array(starts, dtype=int)


def plot(recording: Recording, path: Optional[os.PathLike | str] = None, title: Optional[str] = None) -> Any:
    """Each channel against time, one line per channel, with a gap wherever a
    reading had no value and between a triggered run's captures: in its unit, named, where the recording carries a
    bench file's scale (a second axis where the units differ), else in volts. Saves the figure to `path` (PNG, SVG, PDF: by its suffix)
    when given; returns the matplotlib Figure. The title says so when the
    simulated card made the recording."""
    try:
        import matplotlib
        if path is not None:
            matplotlib.use("Agg")  # a file, no window: works without a display
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plotting needs matplotlib: pip install morvanteportio[plot]") from None

    figure, axes = plt.subplots(figsize=(10, 5), dpi=100)
    values = recording.values
    # A NaN between captures: each capture's times start again from before
    # its trigger, and a line from one's end back to the next one's start
    # would draw readings that were never taken.
    starts = capture_starts(recording.elapsed, recording.trigger)
    elapsed = np.insert(recording.elapsed.astype(float), starts, np.nan)
    units = list(dict.fromkeys(recording.unit(c) for c in recording.channels))
    axis_of = {units[0]: axes}
    if len(units) > 1:
        axis_of[units[1]] = axes.twinx()
    handles = []
    for i, channel in enumerate(recording.channels):
        unit = recording.unit(channel)
        label = (f"{recording.name(channel)} ({unit})" if channel in recording.names or channel in recording.units
                 else f"channel {channel}")
        # NaN values break the line: a gap where the card gave no reading.
        column = np.insert(np.asarray(values[channel], dtype=float), starts, np.nan)
        handles += axis_of[unit].plot(elapsed, column, marker=".", markersize=3, linewidth=1,
                                      color=f"C{i}", label=label)
    for unit, axis in axis_of.items():
        axis.set_ylabel("voltage (V)" if unit == "V" else unit)
    if recording.trigger is not None:
        for t in recording.elapsed[recording.trigger]:
            axes.axvline(t, color="grey", linestyle="--", linewidth=0.8)
    axes.set_xlabel("time since start (s)" if recording.trigger is None else "time from the trigger (s)")
    start = recording.start.strftime("%Y-%m-%d %H:%M:%S UTC")
    axes.set_title((title or f"{len(recording)} readings from {start}")
                   + (" — SIMULATED card" if recording.simulated else ""),
                   color="darkred" if recording.simulated else "black")
    axes.grid(True, alpha=0.3)
    axes.legend(handles=handles, loc="upper right")
    figure.tight_layout()
    if path is not None:
        figure.savefig(path)
        plt.close(figure)
    return figure
