"""Where a Card's readings come from: the card library loaded in this
process (here), or adcserve on the network (_remote.py). Both give volts
with NaN where a channel has no reading, and both take a run's readings as
an iterable of (index in the schedule, elapsed seconds, volts of each
channel) with the schedule's Totals, so that Card reads, streams and
acquires the one way whichever answers.

The card library says "no reading" with NO_READING (1e10, its public
header's MORVANTEPORTIO_NO_READING): this module alone sees that value."""
from __future__ import annotations

import ctypes
import datetime as dt
import math
from typing import Callable, Iterator, List, Sequence, Tuple

from . import _facts
from ._checks import Plan
from .schedule import Schedule, Totals

NO_READING = _facts.NO_READING  # what the library returns where it has no reading

Row = Tuple[int, float, List[float]]  # a reading: its index in the schedule, elapsed seconds, volts


class LocalSource:
    """The card library of this process, its six functions typed for ctypes."""

    most_conversions = _facts.MOST_CONVERSIONS  # LitTension's count is a 32-bit int

    def __init__(self, lib) -> None:
        self.lib = lib
        for name, arguments, result in (("Init", [], ctypes.c_int), ("OKCarte", [], ctypes.c_int),
                                        ("readad", [ctypes.c_int], ctypes.c_float),
                                        ("LitTension", [ctypes.c_int, ctypes.c_int], ctypes.c_float),
                                        ("in_port", [ctypes.c_int], ctypes.c_ubyte),
                                        ("out_port", [ctypes.c_int, ctypes.c_int], None)):
            function = getattr(lib, name)
            function.argtypes, function.restype = arguments, result

    def probe(self) -> bool:
        """Init: whether the card answered."""
        return self.lib.Init() == 1

    def found(self) -> bool:
        """OKCarte: whether the last probe found the card."""
        return self.lib.OKCarte() == 1

    def check_count(self, count: int) -> None:
        """Any count LitTension takes is a reading's."""

    def read(self, channel: int, count: int) -> float:
        """The mean of `count` conversions of `channel`; NaN where none finished."""
        volts = self.lib.LitTension(channel, count)
        return math.nan if volts == NO_READING else float(volts)

    def run(self, plan: Plan, sleep: Callable[[float], None], stopped: Callable[[], bool]) -> "LocalRun":
        """The readings of `plan`, taken here on the schedule."""
        return LocalRun(self, plan, sleep, stopped)

    def in_port(self, port: int) -> int:
        return int(self.lib.in_port(port))

    def out_port(self, port: int, value: int) -> None:
        self.lib.out_port(port, value)


class LocalRun:
    """A run's readings taken in this process, on the schedule (schedule.py):
    each channel in turn, `count` conversions each. Its `start` is the UTC
    time of its elapsed time 0; `totals` counts as it goes."""

    def __init__(self, source: LocalSource, plan: Plan, sleep: Callable[[float], None],
                 stopped: Callable[[], bool]) -> None:
        self.source, self.plan = source, plan
        self.start = dt.datetime.now(dt.timezone.utc)
        self.schedule = Schedule(plan.readings, plan.interval, plan.duration, sleep=sleep, stopped=stopped)
        self.totals: Totals = self.schedule.totals
        self.error = None  # nothing goes wrong here that is not raised at once

    def __iter__(self) -> Iterator[Row]:
        convert, channels, count, totals = self.source.lib.LitTension, self.plan.channels, self.plan.count, self.totals
        for index, elapsed in self.schedule:
            values = [convert(channel, count) for channel in channels]
            if NO_READING in values:
                values = [math.nan if v == NO_READING else v for v in values]
                totals.without_value += 1
            yield index, elapsed, values

    def stop(self, keep: bool = True) -> Sequence[Row]:
        """Nothing is taken but in the loop above: nothing remains."""
        return ()
