"""The schedule readings are taken on, as adcread keeps it. Its rules are
written once, in the project's docs/schedule.md; the cases that hold this code
and adcread's to them are tests/data/schedule_cases.txt. The run's summary is
written (and read back) in the sentences of tools/common/facts.txt, as
adcread writes it."""
from __future__ import annotations

import datetime as dt
import math
import re
import string
import time
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, Optional, Tuple

from . import _facts

LATE_AFTER = _facts.LATE_AFTER_S  # a reading taken more than this after its due time is late


@dataclass
class Reading:
    """One reading of a stream: its place in the schedule, when it was taken
    (seconds from the start, and in UTC), and the volts of each channel (NaN
    where the card gave none)."""

    index: int
    elapsed: float
    time: dt.datetime
    volts: Dict[int, float]


def plural(n: int) -> str:
    """A sentence's NAME_s field: "s" where NAME is not 1."""
    return "" if n == 1 else "s"


def sentence_pattern(sentence: str, words: Tuple[str, ...] = ()) -> str:
    """A regular expression that reads back what `sentence` (with its
    {fields}, as str.format fills them) wrote: a named group for each field,
    a number, or for the fields in `words` any text up to the next ';'. A
    plural's NAME_s field matches its "s" or nothing."""
    pattern = ""
    for literal, field, shape, _ in string.Formatter().parse(sentence):
        pattern += re.escape(literal)
        if field is None:
            continue
        if field.endswith("_s") and "{" + field[:-2] in sentence:
            pattern += "s?"
        elif field in words:
            pattern += f"(?P<{field}>[^;]+)"
        elif shape:  # a number written to a precision: {seconds:.1f}
            pattern += f"(?P<{field}>[-+]?(?:[0-9.]+(?:e[-+]?[0-9]+)?|nan|inf))"
        else:
            pattern += f"(?P<{field}>[0-9]+)"
    return pattern


_SUMMARY = re.compile(sentence_pattern(_facts.SUMMARY_TEXT))
_STOPPED = re.compile(sentence_pattern(_facts.SUMMARY_STOPPED, ("stopped_by",)))


@dataclass
class Totals:
    taken: int = 0
    skipped: int = 0
    late: int = 0
    worst_late: float = 0.0
    without_value: int = 0
    seconds: float = 0.0
    interrupted: bool = False
    stopped_by: str = "Ctrl-C"  # what interrupted it: Ctrl-C, SIGTERM, SIGHUP
    simulated: bool = False
    shared: bool = False  # the real card was not held for the run
    captures: str = ""  # a triggered run's captures, in the summary's words
    markers: Optional[int] = None  # a run that took markers: how many

    def summary(self) -> str:
        """As adcread sums a run up."""
        text = _facts.SUMMARY_TEXT.format(
            taken=self.taken, taken_s=plural(self.taken), skipped=self.skipped, late=self.late,
            worst_late_ms=self.worst_late * 1e3, without_value=self.without_value, seconds=self.seconds)
        if self.interrupted:
            text += _facts.SUMMARY_STOPPED.format(stopped_by=self.stopped_by)
        text += self.captures
        if self.markers is not None:  # the rows that carry a marker (several given before one row: one)
            text += _facts.SUMMARY_MARKERS.format(markers=self.markers, markers_s=plural(self.markers))
        if self.simulated:
            text += _facts.SUMMARY_SIMULATED
        if self.shared:
            text += _facts.SUMMARY_NOT_HELD
        return text

    @classmethod
    def of_summary(cls, text: str) -> Optional["Totals"]:
        """What a summary line that summary() (or adcread) wrote says of the
        run's counts and its end; None where `text` holds none."""
        found = _SUMMARY.search(text)
        if not found:
            return None
        stopped = _STOPPED.search(text, found.end())
        return cls(taken=int(found["taken"]), skipped=int(found["skipped"]), late=int(found["late"]),
                   worst_late=float(found["worst_late_ms"]) / 1e3, without_value=int(found["without_value"]),
                   seconds=float(found["seconds"]), interrupted=stopped is not None,
                   stopped_by=stopped["stopped_by"] if stopped else "Ctrl-C",
                   simulated=_facts.SUMMARY_SIMULATED in text[found.end():],
                   shared=_facts.SUMMARY_NOT_HELD in text[found.end():])


class Schedule:
    """The times readings are taken at (docs/schedule.md): `readings` (None:
    no limit) readings of the schedule, taken or skipped, or a `duration`
    (None: none), at `interval` seconds. Iterating waits for each reading's
    time and gives (index, elapsed seconds); ``totals`` keeps count."""

    def __init__(self, readings: Optional[int], interval: float, duration: Optional[float] = None,
                 clock: Callable[[], float] = time.monotonic, sleep: Callable[[float], None] = time.sleep,
                 stopped: Callable[[], bool] = lambda: False):
        self.readings, self.interval, self.duration = readings, interval, duration
        self.clock, self.sleep, self.stopped = clock, sleep, stopped  # stopped(): end before the next reading
        self.totals = Totals()
        self.start = 0.0

    def _end(self) -> int:
        """The first reading due at or after the duration."""
        end = math.ceil(self.duration / self.interval)
        while end > 0 and (end - 1) * self.interval >= self.duration:
            end -= 1
        while end * self.interval < self.duration:
            end += 1
        return end

    def __iter__(self) -> Iterator[Tuple[int, float]]:
        timed = self.interval > 0
        totals = self.totals
        self.start = self.clock()
        k = 0
        while (self.readings is None or k < self.readings) and not self.stopped():
            if k == 0:
                self.start = self.clock()  # the run starts with its first reading, which is never late
            now = self.clock() - self.start
            due = k * self.interval if timed else now  # not a running sum: no drift
            if self.duration is not None and k > 0 and due >= self.duration:
                break
            # Never the first: the run starts with it, however long the
            # process was held off since the start was read.
            if timed and k > 0 and now - due > self.interval:
                # More than one interval behind: skip what fell due; the next comes on time.
                following = max(math.floor(now / self.interval) + 1, k + 1)
                if self.readings is not None:
                    following = min(following, self.readings)
                if self.duration is not None:
                    following = min(following, self._end())
                totals.skipped += following - k
                k = following
                continue
            if timed and now < due:
                self.sleep(due - now)
                if self.stopped():
                    break
            elapsed = self.clock() - self.start
            if self.duration is not None and k > 0 and elapsed >= self.duration:
                # Its time was before the end, but the run has reached it (the
                # process was held off): it and any others due before the end
                # are skipped, so that every reading of the schedule is counted.
                if timed:
                    last = self._end() if self.readings is None else min(self._end(), self.readings)
                    totals.skipped += last - k
                break
            # The run starts with its first reading: a process held off between
            # the start and that reading's time has not made it late.
            lateness = elapsed - due if timed and k > 0 else 0.0
            totals.taken += 1
            totals.late += lateness > LATE_AFTER
            totals.worst_late = max(totals.worst_late, lateness)
            yield k, elapsed
            totals.seconds = self.clock() - self.start
            k += 1
        totals.seconds = self.clock() - self.start
