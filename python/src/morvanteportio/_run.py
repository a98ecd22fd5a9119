"""A run of Card.acquire() under way: it takes the readings from the card's
source (the library here, or adcserve's acquisition), keeps them (keep=),
writes them (output=) in batches, so that a reading costs little more than
its conversions, and sums the run up however it ends."""
from __future__ import annotations

import datetime as dt
import math
import sys
import threading
import warnings
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, List, Optional, Tuple

import numpy as np

from ._cells import MARKERS_JOINED, utc_text
from ._checks import Plan
from ._kept import Kept
from ._signals import StopSignals
from .bench import Bench
from .recording import Recording
from .schedule import Reading, Totals
from .writing import CsvWriter, Header, opening

_BATCH = 4096  # readings formatted and written at once
_FLUSH_EVERY = 0.1  # seconds of readings a batch holds at most, where they go to a file


@dataclass(frozen=True)
class CardFacts:
    """What a run knows of its card, given once by the Card that drives it
    (which the run never calls back): where the readings come from (the
    library here, or adcserve's acquisition), and what the file, the
    summary and the Recording say of the card."""
    source: object
    library: str
    version: str  # the package's, in the file's first line
    simulated: bool
    shared: bool  # the real card, not held for the run
    bench: Optional[Bench]


class Run:
    """The readings of `plan` on `card` (CardFacts): all kept, or the last
    `limit` (0: none); `progress` and `on_reading` as acquire() takes them;
    a triggered run's `captures`."""

    def __init__(self, card: CardFacts, plan: Plan, limit: Optional[int], progress, on_reading, captures=None,
                 markers: bool = False):
        self.card, self.plan, self.on_reading, self.captures = card, plan, on_reading, captures
        self.taking_markers = markers
        self._pending: List[str] = []  # markers given (mark()) and not yet on a row
        self._pending_lock = threading.Lock()
        self._batch_markers: Dict[int, List[str]] = {}  # the batch's markers, by the row's place in it
        self._marked_rows: List[Tuple[int, float, str]] = []  # (row from 0, its elapsed, its marker cell's text)
        self._flushed_rows = 0
        self.marker_count = 0
        self.kept = Kept(len(plan.channels), limit, plan.readings if captures is None else None)
        self.marks: List[int] = []  # a triggered run: the rows (from 0) that are a trigger's reading
        self._rows = 0
        self._marked: List[bool] = []
        self._capture_flushed_at = 0.0
        self.writer: Optional[CsvWriter] = None
        self.flush_every = math.inf  # seconds of readings a batch holds at most: only the file needs them soon
        self.bar = progress_bar(progress, plan.readings if captures is None else None)
        self._elapsed: List[float] = []
        self._volts: List[float] = []  # a batch's volts, a reading's channels one after another
        self._flushed_at = 0.0

    def record(self, sleep: Callable[[float], None],
               open_writer: Optional[Callable[[dt.datetime], CsvWriter]] = None) -> Totals:
        """The run, from its first reading to its summary, in the main
        thread under the stop signals; `open_writer` makes the file once the
        run's start is known. Returns the schedule's count."""
        signals = StopSignals()
        # A triggered run reads until it has its captures: their length is theirs to count.
        watching = self.plan if self.captures is None else self.plan.watching()
        try:
            with signals:
                feed = self.card.source.run(watching, self.flushing(signals.sleeping(sleep)),
                                             lambda: signals.heard is not None)
                self.plan.start = feed.start
                try:
                    if open_writer is not None:
                        self.writer = open_writer(feed.start)
                        self.flush_every = 0.0 if self.writer.sync_every == 0 else _FLUSH_EVERY
                    self.take(feed)
                except KeyboardInterrupt:
                    feed.totals.interrupted = True
                finally:
                    self._end(feed, signals, sys.exc_info()[1])
        finally:
            if self.writer:
                self.writer.close()
            self.close_bar()
        signals.send_again()
        return feed.totals

    def take(self, feed: Iterable) -> None:
        """The readings as they come, until the run's end, its captures, or
        on_reading's False."""
        plan, bar, on_reading, captures = self.plan, self.bar, self.on_reading, self.captures
        channels, start = plan.channels, plan.start
        batch_elapsed, batch_volts, pending = self._elapsed, self._volts, self._pending
        taken = 0
        for index, elapsed, values in feed:
            taken += 1
            if captures is not None:
                if self._captured(elapsed, values):
                    break
            else:
                batch_elapsed.append(elapsed)
                batch_volts.extend(values)
                if pending:  # a marker came since the last reading: on this one's row
                    self._attach(len(batch_elapsed) - 1)
                if len(batch_elapsed) >= _BATCH or elapsed - self._flushed_at >= self.flush_every:
                    self.flush()
            if bar:
                bar(taken, plan.readings, elapsed)
            if on_reading and on_reading(Reading(index, elapsed, start + dt.timedelta(seconds=elapsed),
                                                 dict(zip(channels, values)))) is False:
                break

    def _end(self, feed, signals: StopSignals, propagating: Optional[BaseException]) -> None:
        """However the run ends (an exception from on_reading, a full disk, a
        signal, the server gone), what it took is kept and written, and the
        file says how far it got."""
        totals = feed.totals
        error = None
        try:
            # What the source took past the loop's end (the server's readings
            # up to its ABORt) is the run's too, as its count says.
            for _, elapsed, values in feed.stop():
                if self.captures is None:
                    self._elapsed.append(elapsed)
                    self._volts.extend(values)
                    if self._pending:
                        self._attach(len(self._elapsed) - 1)
                elif not self.captures.done:
                    self._captured(elapsed, values)
            self.flush()  # the readings not yet written
        except OSError as e:
            error = e
        if signals.heard is not None:
            totals.interrupted, totals.stopped_by = True, signals.heard_name
        totals.simulated, totals.shared = self.card.simulated, self.card.shared
        if self.captures is not None:
            totals.captures = self.captures.summary()
        if self.taking_markers:
            totals.markers = self.marker_count
            if self._pending:
                warnings.warn("markers given after the last row are not in the recording: "
                              + MARKERS_JOINED.join(self._pending), RuntimeWarning, stacklevel=4)
        if self.writer and not self.writer.failed:
            try:
                self.writer.end(totals)
            except OSError as e:
                error = error or e
        error = error or feed.error
        if error is not None and propagating is None:
            raise error

    def _captured(self, elapsed: float, values: List[float]) -> bool:
        """A reading of a triggered run, to its capture (or not yet): true
        once the run has all its captures."""
        capture, rows = self.captures.take(elapsed, values)
        if capture is not None:
            self.flush()  # the rows before, in the file, then the capture's line
            if self.writer and not self.writer.failed:
                zero = self.plan.start + dt.timedelta(seconds=capture.zero)
                self.writer.capture(f"# capture {capture.number}: {self.captures.words(capture, self.card.bench)}; "
                                    f"time zero {utc_text(zero, 0)}, {capture.zero:.6f} s into the run", zero)
        for since, volts, mark in rows:
            if mark:
                self.marks.append(self._rows)
            self._rows += 1
            self._elapsed.append(since)
            self._volts.extend(volts)
            self._marked.append(mark)
            if self._pending:
                self._attach(len(self._elapsed) - 1)
            if len(self._elapsed) >= _BATCH:
                self.flush()  # a long capture's pre-trigger rows a batch at a time, never all as Python lists
        if len(self._elapsed) >= _BATCH or (rows and elapsed - self._capture_flushed_at >= self.flush_every):
            self.flush()
            self._capture_flushed_at = elapsed  # in the run's time: the rows' own count from their capture
        return self.captures.done

    def flush(self) -> None:
        """The batch, into memory and the file. It is taken out first, so
        that no row is ever written twice, however the run is stopped."""
        if not self._elapsed:
            return
        elapsed = np.array(self._elapsed, dtype=np.float64)
        volts = np.array(self._volts, dtype=np.float32).reshape(len(elapsed), len(self.plan.channels))
        marks = np.array(self._marked, dtype=bool) if self.captures is not None else None
        markers, self._batch_markers = self._batch_markers, {}
        self._elapsed.clear()  # in place: the loop in take() holds these very lists
        self._volts.clear()
        self._marked.clear()
        self._flushed_at = float(elapsed[-1])
        self.kept.add(elapsed, volts)
        for row, texts in sorted(markers.items()):
            self._marked_rows.append((self._flushed_rows + row, float(elapsed[row]), MARKERS_JOINED.join(texts)))
        self._flushed_rows += len(elapsed)
        if self.writer and not self.writer.failed:
            try:
                self.writer.rows(elapsed, volts, marks, markers)
            except OSError as e:
                raise OSError(e.errno, f"{e.strerror}, the {self.writer.written} readings taken before it",
                              e.filename) from None

    def mark(self, text: str) -> None:
        """A marker (cleaned), for the next row: from any thread."""
        with self._pending_lock:
            self._pending.append(text)

    def _attach(self, row: int) -> None:
        """The markers given so far, on the batch's row `row`."""
        with self._pending_lock:
            texts = self._pending[:]
            self._pending.clear()  # in place: the loop in take() holds this very list
        if row not in self._batch_markers:
            self.marker_count += 1  # rows that carry markers: the summary's count
        self._batch_markers.setdefault(row, []).extend(texts)

    def kept_markers(self) -> List[Tuple[float, str]]:
        """(elapsed, marker cell's text) of each marked row kept."""
        return [(elapsed, text) for row, elapsed, text in self._marked_rows if row >= self.kept.dropped]

    def flushing(self, sleep: Callable[[float], None]) -> Callable[[float], None]:
        """`sleep`, once the readings so far are written: a run that waits
        between readings has each in its file before the next."""
        def wait(seconds: float) -> None:
            self.flush()
            sleep(seconds)
        return wait

    def trigger_marks(self) -> np.ndarray:
        """A triggered run: True at each kept row that is a capture's time zero."""
        marks = np.zeros(self.kept.size, dtype=bool)
        marks[[m - self.kept.dropped for m in self.marks if m >= self.kept.dropped]] = True
        return marks

    def output(self, path, overwrite: bool, split, sync_every, sheet=None, note: Optional[str] = None,
               markers: bool = False) -> Callable[[dt.datetime], CsvWriter]:
        """What makes the run's file, `path`, once the run's start is known."""
        plan, card, captures = self.plan, self.card, self.captures
        header = Header(None, plan.channels, plan.count, plan.interval, card.library, card.version, card.simulated,
                        card.shared, card.bench, captures.setting() if captures else None, note=note, markers=markers)
        return opening(path, header, overwrite, split, sync_every, sheet)

    def recording(self, totals: Totals) -> Recording:
        """The Recording of the run that ended with `totals`."""
        recording = recording_of(self.card, self.plan, self.kept, totals)
        if self.writer is not None and self.writer.part:
            recording.comments.append(f"parts: {', '.join(self.writer.parts)}")
        if self.captures is not None:
            recording.trigger = self.trigger_marks()
        if self.taking_markers:
            recording.markers = self.kept_markers()
        return recording

    def close_bar(self) -> None:
        if self.bar:
            self.bar(None, None, None)


def progress_bar(progress, total: Optional[int]):
    """A function (taken, total, elapsed) that shows progress, called with
    (None, None, None) at the end; None where nothing is to be shown."""
    if callable(progress) and not isinstance(progress, bool):
        return lambda taken, planned, elapsed: taken is not None and progress(taken, planned, elapsed)
    if progress is False or (progress is None and not sys.stderr.isatty()):
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        if progress is True:
            raise ImportError("a progress bar needs tqdm (Debian: python3-tqdm)") from None
        return None
    bar = tqdm(total=total, unit="reading", file=sys.stderr)

    def show(taken, planned, elapsed):
        if taken is None:
            bar.close()
        else:
            bar.update(taken - bar.n)
    return show


def recording_of(card: CardFacts, plan: Plan, kept: Kept, totals: Optional[Totals] = None) -> Recording:
    """The Recording of what `kept` holds of a run of `plan` on `card`, its
    schedule's counts from `totals`, its channels named and scaled by the
    card's bench."""
    elapsed, volts = kept.arrays()
    recording = Recording(start=plan.start or dt.datetime.now(dt.timezone.utc), elapsed=elapsed,
                          volts=dict(zip(plan.channels, volts)), count=plan.count, interval=plan.interval,
                          library=card.library, simulated=card.simulated, shared=card.shared, dropped=kept.dropped)
    if totals is not None:
        recording.late, recording.skipped = totals.late, totals.skipped
        recording.worst_late, recording.interrupted = totals.worst_late, totals.interrupted
    if card.bench is not None:
        for channel in plan.channels:
            ch = card.bench.channels[channel]
            recording.names[channel] = ch.name
            if ch.scaled:
                recording.units[channel], recording.scales[channel] = ch.unit, ch.scale
    return recording
