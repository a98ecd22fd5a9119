"""The schedule readings are taken on, as adcread keeps it. Its rules are
written once, in the project's docs/schedule.md; the cases that hold this code
and adcread's to them are tests/data/schedule_cases.txt."""
from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Callable, Iterator, Optional, Tuple

LATE_AFTER = 0.001  # a reading taken more than this after its due time is late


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

    def summary(self) -> str:
        """As adcread sums a run up."""
        return (f"{self.taken} reading{'' if self.taken == 1 else 's'} taken, {self.skipped} skipped, "
                f"{self.late} late (worst {self.worst_late * 1e3:.1f} ms), {self.without_value} without a value, "
                f"in {self.seconds:.1f} s" + (f"; stopped by {self.stopped_by}" if self.interrupted else "")
                + self.captures + ("; SIMULATED card" if self.simulated else "") + ("; card not held" if self.shared else ""))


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
            if timed and now - due > self.interval:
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
                break  # its time was before the end, but the run has reached it
            lateness = elapsed - due if timed else 0.0
            totals.taken += 1
            totals.late += lateness > LATE_AFTER
            totals.worst_late = max(totals.worst_late, lateness)
            yield k, elapsed
            totals.seconds = self.clock() - self.start
            k += 1
        totals.seconds = self.clock() - self.start
