"""Triggers, as adcread --trigger has them (docs/bench-file.md#triggers):
"pressure>1.5", "ch1<-2", "oven:rising:200", "oven:falling:200", a level in
the channel's unit, with a hysteresis; and the captures of a triggered run:
the pre-trigger readings, the trigger's reading at time zero, the readings
after it, then the wait for the next."""
from __future__ import annotations

import math
import re
from array import array
from dataclasses import dataclass, field
from typing import Iterator, List, Optional, Sequence, Tuple

from . import _facts
from .bench import Bench
from .schedule import plural

_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")


@dataclass
class Trigger:
    channel: int
    kind: str  # above, below, rising, falling
    level: float
    hysteresis: float = 0.0
    text: str = ""

    @classmethod
    def parse(cls, text: str, bench: Optional[Bench] = None, hysteresis: float = 0.0) -> "Trigger":
        """Reads a trigger; ValueError where it is not one."""
        bench = bench or Bench()
        forms = "NAME>LEVEL, NAME<LEVEL, NAME:rising:LEVEL or NAME:falling:LEVEL"
        found = re.search(r"[<>:]", text)
        if not found:
            raise ValueError(f"trigger '{text}' is none of {forms}")
        name, op = text[:found.start()], found.group()
        if op == ":":
            parts = text[found.end():].split(":", 1)
            if len(parts) != 2 or parts[0] not in ("rising", "falling"):
                raise ValueError(f"trigger '{text}': the edge is rising or falling ({forms})")
            kind, level = parts
        else:
            kind, level = ("above" if op == ">" else "below"), text[found.end():]
        channel = bench.channel_named(name)
        if channel < 0:
            raise ValueError(f"trigger '{text}': no channel is called '{name}' ({bench.channels[0].name}, "
                             f"{bench.channels[1].name}, ch0 or ch1)")
        if not _NUMBER.match(level) or not math.isfinite(float(level)):
            raise ValueError(f"trigger '{text}': the level '{level}' is not a number")
        if not (isinstance(hysteresis, (int, float)) and math.isfinite(hysteresis) and hysteresis >= 0):
            raise ValueError(f"hysteresis must be a number, 0 or more, not {hysteresis!r}")
        return cls(channel, kind, float(level), float(hysteresis), text)

    def words(self, bench: Optional[Bench] = None) -> str:
        """"pressure rose through 1.5 bar", as the capture's line says it."""
        ch = (bench or Bench()).channels[self.channel]
        how = {"above": "went above", "below": "went below", "rising": "rose through", "falling": "fell through"}
        return f"{ch.name} {how[self.kind]} {self.level:g} {ch.unit if ch.scaled else 'V'}"


class TriggerWatch:
    """Says, value after value, where the trigger fires; a value of NaN
    neither arms nor fires it, and one held back (`may_fire` False) arms it,
    but an edge that passes then is spent."""

    def __init__(self, trigger: Trigger):
        self.trigger = trigger
        self.armed = trigger.kind in ("above", "below")

    def next(self, v: float, may_fire: bool = True) -> bool:
        if math.isnan(v):
            return False
        t = self.trigger
        level, h = t.level, t.hysteresis
        if t.kind in ("above", "rising"):
            beyond = v > level if t.kind == "above" else v >= level
            fired = self.armed and may_fire and beyond
            if v < level - h or (h == 0 and t.kind == "above" and v <= level):
                self.armed = True
        else:
            beyond = v < level if t.kind == "below" else v <= level
            fired = self.armed and may_fire and beyond
            if v > level + h or (h == 0 and t.kind == "below" and v >= level):
                self.armed = True
        if fired or (t.kind in ("rising", "falling") and not may_fire and beyond):
            self.armed = False
        return fired


class HeldReadings:
    """The pre-trigger readings, the oldest first, held as a recording holds
    its rows: a float64 time and a float32 a channel, 16 bytes a reading of
    two channels (a tuple and a list of Python floats take about 200), so the
    most pre_trigger allows fits in memory. A ring that grows with the wait
    up to `most` readings, then overwrites its oldest."""

    def __init__(self, most: int):
        self.most = most
        self.clear()

    def clear(self) -> None:
        self.times, self.volts = array("d"), array("f")
        self.oldest = 0  # the ring's first reading, once it is full
        self.width = 0  # channels a reading

    def __len__(self) -> int:
        return len(self.times)

    def append(self, elapsed: float, values: Sequence[float]) -> None:
        if self.most == 0:
            return
        if not self.width:
            self.width = len(values)
        if len(self.times) < self.most:
            self.times.append(elapsed)
            self.volts.extend(values)
            return
        k = self.oldest
        self.times[k] = elapsed
        self.volts[k * self.width:(k + 1) * self.width] = array("f", values)
        self.oldest = (k + 1) % self.most

    def __iter__(self) -> Iterator[Tuple[float, List[float]]]:
        n, w = len(self.times), self.width
        for i in range(n):
            k = (self.oldest + i) % n
            yield self.times[k], self.volts[k * w:(k + 1) * w].tolist()


class CaptureRows:
    """A capture's first rows: its pre-trigger readings as they were held,
    each made a row only as it is read (ten million made at once would take
    gigabytes), then the trigger's reading. Rows as take() gives them: (time
    from the capture's zero, volts, whether it is the trigger's)."""

    def __init__(self, before: HeldReadings, zero: float, values: Sequence[float]):
        self.before, self.zero, self.values = before, zero, values

    def __len__(self) -> int:
        return len(self.before) + 1

    def __iter__(self) -> Iterator[Tuple[float, Sequence[float], bool]]:
        for t, v in self.before:
            yield t - self.zero, v, False
        yield 0.0, self.values, True


@dataclass
class Capture:
    number: int
    timed_out: bool
    zero: float  # its time zero, in seconds from the run's start


@dataclass
class Captures:
    """A triggered run's captures, as adcread makes them: the trigger fires
    only once `pre_trigger` readings have been taken since the wait began;
    `readings` (or `duration` seconds) per capture from the trigger's
    reading on; `count` captures; a wait of `timeout` seconds ends at the
    reading taken then, which becomes time zero, marked as the time-out's,
    with the pre-trigger readings of that wait (fewer than asked where the
    time-out came first)."""
    trigger: Trigger
    scale: object  # the trigger channel's scale (volts -> unit), or None
    index: int  # the trigger channel's place among a reading's values
    pre_trigger: int = 0
    readings: Optional[int] = 10
    duration: Optional[float] = None
    count: int = 1
    timeout: Optional[float] = None
    captured: int = 0
    rows: int = 0
    timed_out: List[int] = field(default_factory=list)

    def __post_init__(self):
        self.watch = TriggerWatch(self.trigger)
        self.before = HeldReadings(self.pre_trigger)
        self.capturing = False
        self.wait_began = 0.0
        self.zero = 0.0
        self.in_capture = 0

    @property
    def done(self) -> bool:
        return self.captured == self.count

    def _ended(self, elapsed: float) -> None:
        self.captured += 1
        self.capturing = False
        self.wait_began = elapsed

    def take(self, elapsed: float, values: Sequence[float]):
        """A reading (its time from the run's start, its volts): the capture
        it begins, or None, and the rows it adds, each (time from the
        capture's zero, volts, whether it is the trigger's)."""
        rows: List[Tuple[float, Sequence[float], bool]] = []
        if self.done:
            return None, rows
        if self.capturing:
            since = elapsed - self.zero
            if self.duration is not None and since >= self.duration:
                self._ended(elapsed)  # its span is over: this reading is the next wait's
                if self.done:
                    return None, rows
            else:
                rows.append((since, values, False))
                self.rows += 1
                self.in_capture += 1
                if self.in_capture == self.readings:
                    self._ended(elapsed)
                return None, rows
        volts = values[self.index]
        value = float(self.scale(volts)) if self.scale is not None else volts
        fired = self.watch.next(value, len(self.before) >= self.pre_trigger)
        timed_out = not fired and self.timeout is not None and elapsed - self.wait_began >= self.timeout
        if not fired and not timed_out:
            self.before.append(elapsed, values)
            return None, rows
        self.zero = elapsed
        capture = Capture(self.captured + 1, timed_out, elapsed)
        if timed_out:
            self.timed_out.append(capture.number)
        rows = CaptureRows(self.before, elapsed, values)
        self.before = HeldReadings(self.pre_trigger)
        self.rows += len(rows)
        self.in_capture, self.capturing = 1, True
        if self.in_capture == self.readings:
            self._ended(elapsed)
        return capture, rows

    def summary(self) -> str:
        """"; 2 captures of 2, 62 readings recorded", as adcread's summary says it."""
        begun = self.captured + (1 if self.capturing else 0)
        words = _facts.SUMMARY_CAPTURES.format(begun=begun, begun_s=plural(begun), count=self.count, rows=self.rows,
                                               rows_s=plural(self.rows))
        if begun == 0:
            words += _facts.SUMMARY_NO_TRIGGER
        for n in self.timed_out:
            words += _facts.SUMMARY_TIMED_OUT.format(number=n, timeout_s=self.timeout)
        return words

    def setting(self) -> str:
        """The '# trigger:' line's words."""
        return (f"{self.trigger.text}, hysteresis {self.trigger.hysteresis:g}, {self.pre_trigger} "
                f"reading{'' if self.pre_trigger == 1 else 's'} before it, "
                + (f"time-out {self.timeout:g} s" if self.timeout is not None else "no time-out"))

    def words(self, capture: Capture, bench: Optional[Bench]) -> str:
        if capture.timed_out:
            return f"no trigger within {self.timeout:g} s: time zero is the time-out's reading"
        return self.trigger.words(bench)
