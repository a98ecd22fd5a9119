"""What a run keeps in memory of its readings: all of them, the last N, or
none. NumPy arrays, 8 bytes of time and 4 per channel a reading; they grow
by doubling, so that a run of weeks costs what its readings weigh and no
more (Python lists of floats cost some 230 bytes a reading)."""
from __future__ import annotations

from typing import List, Optional, Tuple

import numpy as np

_FIRST_ROOM = 4096


class Kept:
    """`limit`: None keeps every reading; N the last N (a ring that grows by
    doubling up to N, then turns); 0 none. `planned`, where known, is the
    most the run can take: no room is made beyond it."""

    def __init__(self, channels: int, limit: Optional[int], planned: Optional[int] = None):
        self.limit = limit
        most = min(x for x in (limit, planned) if x is not None) if limit is not None or planned is not None else None
        room = 0 if limit == 0 else min(_FIRST_ROOM, most) if most is not None else _FIRST_ROOM
        self.elapsed = np.empty(room, dtype=np.float64)
        self.volts: List[np.ndarray] = [np.empty(room, dtype=np.float32) for _ in range(channels)]
        self.first = 0  # where the oldest reading kept is, once the ring turns
        self.size = 0
        self.dropped = 0  # readings let go, oldest first

    def add(self, elapsed: np.ndarray, volts: np.ndarray) -> None:
        """A batch of readings: elapsed seconds, and volts (a row a reading, a
        column a channel)."""
        n = len(elapsed)
        if self.limit == 0:
            self.dropped += n
            return
        if self.limit is not None and n > self.limit:
            self.dropped += n - self.limit
            elapsed, volts, n = elapsed[-self.limit:], volts[-self.limit:], self.limit
        room = len(self.elapsed)
        if self.size + n > room and (self.limit is None or room < self.limit):
            self._grow(max(self.size + n, 2 * room) if self.limit is None else min(max(self.size + n, 2 * room),
                                                                                   self.limit))
            room = len(self.elapsed)
        at = (self.first + self.size + np.arange(n)) % room
        self.elapsed[at] = elapsed
        for i, column in enumerate(self.volts):
            column[at] = volts[:, i]
        over = max(0, self.size + n - room)  # only a full ring: the oldest go
        self.first = (self.first + over) % room
        self.size += n - over
        self.dropped += over

    def _grow(self, room: int) -> None:
        elapsed, volts = self.arrays()
        self.elapsed = np.empty(room, dtype=np.float64)
        self.elapsed[:self.size] = elapsed
        self.volts = [np.empty(room, dtype=np.float32) for _ in volts]
        for column, old in zip(self.volts, volts):
            column[:self.size] = old
        self.first = 0

    def arrays(self) -> Tuple[np.ndarray, List[np.ndarray]]:
        """The readings kept, oldest first, in arrays of their own size."""
        if self.first == 0:
            return self.elapsed[:self.size].copy(), [v[:self.size].copy() for v in self.volts]
        order = (self.first + np.arange(self.size)) % len(self.elapsed)
        return self.elapsed[order], [v[order] for v in self.volts]
