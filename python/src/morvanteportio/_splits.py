"""How a long run is cut into parts: every so many seconds, at most so
many bytes, or a day of the local calendar each (the rules, as adcread
takes them), the parts' names, and where a batch of rows is cut."""
from __future__ import annotations

import datetime as dt
import math
import os
import re
import time
from typing import Union

import numpy as np

from ._facts import LONGEST_PART_S, SHORTEST_PART_S, SMALLEST_PART_BYTES
from ._zones import moments_us

_SPANS = {"ms": 1e-3, "s": 1.0, "min": 60.0, "m": 60.0, "h": 3600.0, "d": 86400.0}
_SIZES = {"b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "kib": 2**10, "mib": 2**20, "gib": 2**30}
_SHORTEST_PART, _LONGEST_PART = SHORTEST_PART_S, LONGEST_PART_S  # seconds, as adcread
_SMALLEST_PART = SMALLEST_PART_BYTES  # bytes: room for the header lines and a row


class SplitRule:
    """A new part every `seconds` of the run from its start, or parts of at
    most `bytes` (a part takes no row that would take it, with the line that
    names the next, past them, unless it has none yet; the last part's
    summary may); as adcread --split-every."""

    def __init__(self, seconds: float = 0.0, size: int = 0):
        self.seconds, self.bytes = seconds, size

    @classmethod
    def of(cls, value: Union[str, float, int]) -> "SplitRule":
        """A number of seconds, or adcread's words: "2s", "90m", "1h", "1d",
        "100MB", "1GiB"."""
        if isinstance(value, bool):
            raise ValueError(f"split_every must be seconds or a span such as '1h' or '100MB', not {value!r}")
        if isinstance(value, (int, float, np.integer, np.floating)):
            seconds = float(value)
            if math.isfinite(seconds) and _SHORTEST_PART <= seconds <= _LONGEST_PART:
                return cls(seconds=seconds)
        elif isinstance(value, str):
            found = re.fullmatch(r"([0-9]+(?:\.[0-9]*)?|\.[0-9]+)([A-Za-z]+)", value)
            if found:
                number, unit = float(found.group(1)), found.group(2).lower()
                if unit in _SPANS and _SHORTEST_PART <= number * _SPANS[unit] <= _LONGEST_PART:
                    return cls(seconds=number * _SPANS[unit])
                if unit in _SIZES and number * _SIZES[unit] >= _SMALLEST_PART:
                    return cls(size=int(number * _SIZES[unit]))
        raise ValueError(f"split_every must be seconds from {_SHORTEST_PART:g} to {_LONGEST_PART:g} or a span such "
                         f"as '2s', '1h', '1d' or a size of at least 1kB such as '100MB', not {value!r}")

    def span(self, elapsed: np.ndarray) -> np.ndarray:
        """Which span of a split by time each reading taken `elapsed` seconds
        into the run is in, counted from its start (a split by size has one)."""
        if not self.seconds:
            return np.zeros(np.shape(elapsed), dtype=np.int64)
        return np.floor(np.asarray(elapsed, dtype=np.float64) / self.seconds).astype(np.int64)


class DayRule:
    """A new part at each local `hour`:`minute` (midnight: 0:00), as adcread
    --split-at: a part holds the readings of one day [D HH:MM, D+1 HH:MM)
    of the local clock, and is named by its date D. The day's ends are
    taken from the system's zone rules (mktime, its summer time found by
    itself), so a day the clock changes in, of 23 or 25 hours, is one part;
    an HH:MM the clock skips that day begins the day at the first moment
    after it."""

    def __init__(self, hour: int = 0, minute: int = 0):
        self.hour, self.minute = hour, minute

    @classmethod
    def of(cls, value) -> "DayRule":
        """"midnight" or "HH:MM" (00:00 to 23:59)."""
        if value == "midnight":
            return cls()
        found = re.fullmatch(r"([01][0-9]|2[0-3]):([0-5][0-9])", value) if isinstance(value, str) else None
        if not found:
            raise ValueError(f"split_at must be 'midnight' or a local time of day 'HH:MM' (00:00 to 23:59), "
                             f"not {value!r}")
        return cls(int(found.group(1)), int(found.group(2)))

    def begins(self, day: dt.date) -> int:
        """The moment (seconds since 1970) day `day` begins at."""
        wanted = (day.year, day.month, day.day, self.hour, self.minute)
        moment = int(time.mktime((*wanted, 0, 0, 0, -1)))
        if tuple(time.localtime(moment)[:5]) == wanted:
            return moment
        # The clock skips HH:MM that day: the first moment whose local time is past it.
        low, high = moment - 4 * 3600, moment + 4 * 3600
        while high - low > 1:
            middle = (low + high) // 2
            if tuple(time.localtime(middle)[:5]) >= wanted:
                high = middle
            else:
                low = middle
        return high

    def day(self, moment: float) -> dt.date:
        """The day a moment (seconds since 1970) is in."""
        local = time.localtime(math.floor(moment))
        date = dt.date(local.tm_year, local.tm_mon, local.tm_mday)
        return date if moment >= self.begins(date) else date - dt.timedelta(days=1)


def day_part_name(path: Union[os.PathLike, str], day: dt.date) -> str:
    """The name of the part of day `day` of the recording asked for as
    `path`: run.csv -> run-2026-12-11.csv."""
    folder, name = os.path.split(os.fspath(path))
    stem, dot, suffix = name.rpartition(".")
    if not stem:
        stem, dot, suffix = name, "", ""
    return os.path.join(folder, f"{stem}-{day.isoformat()}{dot}{suffix}")


def part_name(path: Union[os.PathLike, str], start: dt.datetime, number: int) -> str:
    """The name of part `number` (from 1) of the recording asked for as
    `path`, as adcread names it: run.csv -> run-20261213T035521Z-000001.csv."""
    path = os.fspath(path)
    folder, name = os.path.split(path)
    stem, dot, suffix = name.rpartition(".")
    if not stem:  # no extension, or a hidden file's leading dot
        stem, dot, suffix = name, "", ""
    stamp = start.astimezone(dt.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    return os.path.join(folder, f"{stem}-{stamp}-{number:06d}{dot}{suffix}")


PART_PATTERN = re.compile(r"-(\d{8}T\d{6}Z)-(\d{6,})(\.[^.]*)?$")  # the mark part_name puts in a name
DAY_PATTERN = re.compile(r"-(\d{4}-\d{2}-\d{2})(\.[^.]*)?$")  # the mark day_part_name puts in a name


# ---- Where a batch of rows is cut ------------------------------------------------------------
#
# A writer hands each batch of rows to the cutting its rule asks for, which
# writes them through the writer's `parts`:
#   parts.write_rows(lines)  the rows, whole, into the part being written
#   parts.next_part()        ends that part, naming the next, and goes on in it
#   parts.part_rows          rows the part being written holds
#   parts.held()             bytes it holds, with the line that would name the next


class WholeRun:
    """A run in one file, `asked`: no cut."""

    def __init__(self, asked: str):
        self.asked = asked

    def name(self, number: int) -> str:
        return self.asked

    def rows(self, parts, start: dt.datetime, elapsed: np.ndarray, lines) -> None:
        parts.write_rows(lines)


class _NumberedParts:
    """Parts named by the run's start and their number (part_name)."""

    def __init__(self, rule: SplitRule, asked: str, start: dt.datetime):
        self.rule, self.asked, self.start = rule, asked, start

    def name(self, number: int) -> str:
        return part_name(self.asked, self.start, number)


class CutByTime(_NumberedParts):
    """A new part at each new span of `rule.seconds` from the run's start."""

    def __init__(self, rule: SplitRule, asked: str, start: dt.datetime):
        super().__init__(rule, asked, start)
        self.span = 0  # the span of the run's time the part being written holds

    def rows(self, parts, start: dt.datetime, elapsed: np.ndarray, lines) -> None:
        spans = self.rule.span(elapsed)
        cuts = np.flatnonzero(np.diff(spans)) + 1
        for first, end in zip([0, *cuts.tolist()], [*cuts.tolist(), len(lines)]):
            if parts.part_rows and spans[first] > self.span:
                parts.next_part()
            if not parts.part_rows:
                self.span = int(spans[first])
            parts.write_rows(lines[first:end])


class CutBySize(_NumberedParts):
    """A new part before the row that would take this one, with the line
    that names the next, past `rule.bytes` (a part takes its first row
    whatever its size)."""

    def rows(self, parts, start: dt.datetime, elapsed: np.ndarray, lines) -> None:
        first = 0
        size = parts.held()
        for k, line in enumerate(lines):
            # Bytes, as the file holds them: a marker's or a note's accented
            # text takes more of them than it has characters.
            length = len(line) if line.isascii() else len(line.encode("utf-8"))
            if (parts.part_rows or k > first) and size + length > self.rule.bytes:
                parts.write_rows(lines[first:k])
                parts.next_part()
                first, size = k, parts.held()
            size += length
        parts.write_rows(lines[first:])


class CutByDay:
    """A new part at the first reading of each new day of `rule`'s (the
    local calendar's), named by its date."""

    def __init__(self, rule: DayRule, asked: str, start: dt.datetime):
        self.rule, self.asked = rule, asked
        self.day = rule.day(start.timestamp())  # the day the part being written holds
        self.next_day_us = 0  # the moment (microseconds since 1970) the next part begins

    def name(self, number: int) -> str:
        """The part of the day being written (and where the next begins)."""
        self.next_day_us = self.rule.begins(self.day + dt.timedelta(days=1)) * 1_000_000
        return day_part_name(self.asked, self.day)

    def rows(self, parts, start: dt.datetime, elapsed: np.ndarray, lines) -> None:
        moments = moments_us(start, elapsed)
        first = 0
        while first < len(lines):
            end = first + int(np.searchsorted(moments[first:], self.next_day_us, side="left"))
            parts.write_rows(lines[first:end])
            if end < len(lines):
                self.day = self.rule.day(int(moments[end]) / 1e6)
                parts.next_part()
            first = end


def cutting(rule: Union[None, SplitRule, DayRule], asked: str, start: dt.datetime):
    """How a run of `rule` asked for as `asked` and begun at `start` is cut
    into parts, and what they are named."""
    if not rule:
        return WholeRun(asked)
    if isinstance(rule, DayRule):
        return CutByDay(rule, asked, start)
    return CutByTime(rule, asked, start) if rule.seconds else CutBySize(rule, asked, start)
