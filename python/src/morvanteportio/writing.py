"""Recordings written as adcread writes them: whole lines or nothing, in
parts where a long run asks for them, put on the disk at a steady pace. The
forms themselves are described once, in the project's
docs/recording-format.md."""
from __future__ import annotations

import datetime as dt
import errno
import math
import os
import re
import queue
import stat
import threading
import time
from dataclasses import dataclass, replace
from typing import List, Optional, Sequence, Union

import numpy as np

from . import _facts
from .bench import Bench, channel_line, recorded
from .schedule import Totals

# What the card line of a CSV recording says, as adcread writes it.
REAL_CARD = _facts.REAL_CARD_TEXT
SIMULATED_CARD = _facts.SIMULATED_CARD_TEXT
# What the '# shared:' line of a run that did not hold the card says.
SHARED_CARD = _facts.SHARED_CARD_TEXT

_EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
_MICROSECOND = dt.timedelta(microseconds=1)


def exact_text(value: float) -> str:
    """`value` as %g writes it where six digits read back to the same float
    (0.1, 1e-05: what recordings have always said), else in as few more
    digits as do (0.1234567, where %g says 0.123457): nothing lost, and no
    digit the value was not given with. adcread writes the interval alike."""
    for digits in range(6, 17):
        text = f"{value:.{digits}g}"
        if float(text) == value:
            return text
    return f"{value:.17g}"


def utc_text(start: dt.datetime, seconds: float) -> str:
    """`start` plus `seconds`, as adcread writes times: 2026-12-11T16:11:11.123456Z."""
    return str(_utc_texts(start, np.array([seconds]))[0]) + "Z"


def _utc_texts(start: dt.datetime, seconds: np.ndarray) -> np.ndarray:
    """The times of many readings at once, without their Z: adcread's
    rounding (to the nearest microsecond, halves up) and no time zone."""
    start_us = (start.astimezone(dt.timezone.utc) - _EPOCH) // _MICROSECOND
    moments = start_us + np.floor(seconds * 1e6 + 0.5).astype(np.int64)
    return np.datetime_as_string(moments.astype("datetime64[us]"), unit="us")


def csv_rows(start: dt.datetime, elapsed: np.ndarray, volts: np.ndarray, scales: Sequence = (),
             marks: Optional[np.ndarray] = None) -> List[str]:
    """The rows of readings (elapsed seconds, and a float32 column of volts
    per channel) as adcread writes them, each with its newline: the elapsed
    time to the microsecond, volts to nine significant digits, which give
    back the very single-precision value, 'nan' where there is none; then,
    for each (column, scale) of `scales`, that column's value in its unit
    ('nan' where a scale's sum overflows a double: a recording holds no inf);
    and a triggered run's `marks`, 1 on a trigger's reading, else 0.
    Formatted a batch at a time: a row costs a fraction of a microsecond."""
    row = "%sZ,%.6f" + ",%.9g" * (volts.shape[1] + len(scales)) + (",%d" if marks is not None else "") + "\n"
    columns = [_utc_texts(start, elapsed).tolist(), elapsed.tolist()]
    columns += [volts[:, i].tolist() for i in range(volts.shape[1])]
    columns += [recorded(scale(volts[:, i])).tolist() for i, scale in scales]
    if marks is not None:
        columns.append(marks.astype(int).tolist())
    return list(map(row.__mod__, zip(*columns)))


# ---- Parts and syncs --------------------------------------------------------------

_SPANS = {"ms": 1e-3, "s": 1.0, "min": 60.0, "m": 60.0, "h": 3600.0, "d": 86400.0}
_SIZES = {"b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "kib": 2**10, "mib": 2**20, "gib": 2**30}
_SHORTEST_PART, _LONGEST_PART = _facts.SHORTEST_PART_S, _facts.LONGEST_PART_S  # seconds, as adcread
_SMALLEST_PART = _facts.SMALLEST_PART_BYTES  # bytes: room for the header lines and a row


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


def _sync_folder(path: str) -> None:
    """Puts a new file's name on the disk (POSIX systems; Windows journals
    names itself)."""
    if os.name == "nt":
        return
    try:
        fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # a file system that refuses it on a folder keeps names its own way
    finally:
        os.close(fd)


# ---- The file --------------------------------------------------------------------


class RecordingFile:
    """A recording file that a run writes a whole line at a time, and holds
    for itself while it does (adcread holds its files the same way): a new
    file is made for the run alone, one that is there is taken only where it
    is empty or `overwrite` says so, and one that another run writes is
    refused. Where the disk takes only part of a line, the file is cut back
    to its last whole line and the error names the file, so that it stays a
    recording the readers read."""

    def __init__(self, path: os.PathLike | str, overwrite: bool = False):
        self.path = os.fspath(path)
        flags = os.O_WRONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
        try:
            try:
                self.fd = os.open(self.path, flags | os.O_CREAT | os.O_EXCL, 0o666)
                made = True
            except FileExistsError:
                self.fd = os.open(self.path, flags | os.O_CREAT, 0o666)
                made = False
        except OSError as e:
            raise OSError(e.errno, f"cannot write {self.path}: {e.strerror}", self.path) from None
        self.regular = stat.S_ISREG(os.fstat(self.fd).st_mode)
        if self.regular and not _hold(self.fd):
            os.close(self.fd)
            raise OSError(errno.EBUSY, f"cannot write {self.path}: another run is writing it (a recording has one "
                          "writer); wait for it to end, or record into another file", self.path)
        size = os.fstat(self.fd).st_size if self.regular else 0
        if size and not made and not overwrite:
            os.close(self.fd)
            raise ValueError(f"{self.path} holds something already: give overwrite=True to replace it")
        if size:
            os.ftruncate(self.fd, 0)
        self.whole = 0  # bytes that hold whole lines
        self.failed: Optional[OSError] = None

    def write(self, text: str) -> None:
        """All of `text`, or, where the disk refuses part of it, nothing of it:
        raises OSError naming the file."""
        if self.failed:
            raise self.failed
        data = text.encode("utf-8")
        done = 0
        try:
            while done < len(data):
                done += os.write(self.fd, data[done:])
        except OSError as e:
            if self.regular:
                os.ftruncate(self.fd, self.whole)
                os.lseek(self.fd, self.whole, os.SEEK_SET)
            self.failed = OSError(e.errno, f"cannot write {self.path}: {e.strerror}; it ends with its last whole "
                                  "line", self.path)
            raise self.failed from None
        self.whole += len(data)

    def write_lines(self, lines: Sequence[str]) -> int:
        """As many of `lines` as the disk takes, each whole: all of them at
        once, or, where that fails, one at a time up to the one that does not
        fit. Says how many; the error, where there was one, is kept in
        `failed`."""
        if not lines or self.failed:
            return 0
        try:
            self.write("".join(lines))
            return len(lines)
        except OSError:
            self.failed = None  # the file is as it was before them: one at a time, then
        for done, line in enumerate(lines):
            try:
                self.write(line)
            except OSError:
                return done
        return len(lines)

    def sync(self) -> None:
        """Puts what was written on the disk itself, so that a power cut
        cannot take it."""
        if self.regular and not self.failed:
            try:
                (os.fdatasync if hasattr(os, "fdatasync") else os.fsync)(self.fd)
            except OSError as e:
                self.failed = OSError(e.errno, f"cannot write {self.path}: {e.strerror}", self.path)
                raise self.failed from None

    def close(self) -> None:
        os.close(self.fd)


def _hold(fd: int) -> bool:
    """Takes the file for this run alone; False where another holds it. The
    hold ends with the file's closing, or the process's end."""
    try:
        import fcntl
    except ImportError:  # Windows: a lock on the first byte, which another writer meets
        import msvcrt
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
            return True
        except OSError:
            return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


class _Syncer:
    """Syncs files on a thread of its own. A sync waits for the disk: tens
    of milliseconds on a busy or a spinning one, more than the time between
    two readings of a fast run. Beside the readings it never holds one up.
    A file is queued once however often it is asked for; a part that has
    ended is synced, then closed. The first error is kept for the writer."""

    def __init__(self):
        self._jobs: "queue.Queue" = queue.Queue()
        self._queued = set()
        self._thread: Optional[threading.Thread] = None
        self.error: Optional[OSError] = None

    def sync(self, file: "RecordingFile", then_close: bool = False) -> None:
        if id(file) in self._queued and not then_close:
            return
        self._queued.add(id(file))
        self._jobs.put((file, then_close))
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="morvanteportio syncs", daemon=True)
            self._thread.start()

    def _run(self) -> None:
        while (job := self._jobs.get()) is not None:
            file, then_close = job
            self._queued.discard(id(file))
            try:
                file.sync()
            except OSError as e:
                self.error = self.error or e
            if then_close:
                file.close()

    def finish(self) -> None:
        """Returns once every sync asked for is done."""
        if self._thread is not None:
            self._jobs.put(None)
            self._thread.join()
            self._thread = None


# ---- The writer ------------------------------------------------------------------


@dataclass
class Header:
    """What a recording's '#' lines and its header line say, as adcread's
    Header holds it: the program's `version`, the card (`simulated`, and
    `shared` where the real card was not held), the `library` loaded, the
    `start` (UTC of elapsed time 0), the `channels` recorded, the `count`
    of conversions a reading, the `interval`, the `bench` that names and
    scales the channels, a triggered run's `trigger` line, and the `part`
    of a run split into parts (0: not split)."""
    start: dt.datetime
    channels: Sequence[int]
    count: int
    interval: float
    library: str
    version: str
    simulated: bool = False
    shared: bool = False
    bench: Optional[Bench] = None
    trigger: Optional[str] = None  # the '# trigger:' line's words
    part: int = 0

    def lines(self) -> List[str]:
        """The lines before the first row, without their newlines."""
        bench, channels = self.bench, self.channels
        card = SIMULATED_CARD if self.simulated else REAL_CARD
        bench_lines = ([f"# bench: {bench.path}"] + [f"# {channel_line(c, bench.channels[c])}" for c in channels]
                       if bench is not None else [])
        return [f"# morvanteportio {self.version}", f"# card: {card}",
                *([f"# shared: {SHARED_CARD}"] if self.shared else []), f"# library: {self.library}",
                f"# start: {utc_text(self.start, 0)}", *([f"# part: {self.part}"] if self.part else []),
                f"# conversions per reading: {self.count}", f"# interval: {exact_text(self.interval)} s", "# unit: V",
                *bench_lines, *([f"# trigger: {self.trigger}"] if self.trigger is not None else []),
                ",".join(["time_utc", "elapsed_s"] + [f"ch{c}_V" for c in channels]
                         + [bench.channels[c].column for _, c in self.scaled()]
                         + (["trigger"] if self.trigger is not None else []))]

    def scaled(self) -> List[tuple]:
        """(place among the channels, channel) of each channel the bench
        scales: each has a value column in its unit, after the volts (as
        adcread)."""
        if self.bench is None:
            return []
        return [(i, c) for i, c in enumerate(self.channels) if self.bench.channels[c].scaled]


class CsvWriter:
    """Writes a recording as adcread does: its '#' lines (`header`), the
    header line, a row per reading, and a last '#' line that sums the run
    up; in parts where `split` says so, each whole on its own and ending
    with the next one's name; synced to the disk every `sync_every` seconds
    (None: left to the system) and at each part's end, on a thread of its
    own (with `sync_every` 0, after every batch, before the next). Rows come
    in batches (rows()); each is written whole or not at all. A file that
    holds something is refused unless `overwrite`."""

    def __init__(self, path: os.PathLike | str, header: Header, overwrite: bool = False,
                 split: Optional[SplitRule] = None, sync_every: Optional[float] = None, clock=time.monotonic):
        self.asked, self.overwrite = os.fspath(path), overwrite
        self.split, self.sync_every, self.clock = split, sync_every, clock
        self.header = replace(header, part=1 if split else 0)
        self.start = header.start  # the rows' times count from here: a triggered run's capture moves it
        self._scales = [(i, self.header.bench.channels[c].scale) for i, c in self.header.scaled()]
        self.parts: List[str] = []
        self.written = 0  # rows in the recording
        self._span = 0  # the span of the run's time the current part holds
        self._part_rows = 0
        self._syncer = _Syncer()
        self.file = self._open(part_name(self.asked, header.start, 1) if split else self.asked)
        self._synced = self.clock()

    @property
    def part(self) -> int:
        """The number of the part being written; 0 where the run is not split."""
        return self.header.part

    @property
    def path(self) -> str:
        """The file being written: the recording, or its current part."""
        return self.file.path

    def _open(self, path: str) -> RecordingFile:
        file = RecordingFile(path, self.overwrite)
        self.parts.append(path)
        try:
            file.write("".join(line + "\n" for line in self.header.lines()))
        except OSError:
            file.close()
            raise
        if self.sync_every is not None:
            _sync_folder(path)
        return file

    def capture(self, line: str, zero: dt.datetime) -> None:
        """A triggered run's capture begins: its line, and its rows' times
        counted from `zero` from here on."""
        self.file.write(line + "\n")
        self.start = zero

    def rows(self, elapsed: np.ndarray, volts: np.ndarray, marks: Optional[np.ndarray] = None) -> None:
        """Writes readings: `elapsed` seconds and a float32 column of volts
        per channel (and a triggered run's marks). Raises OSError, naming the
        file, where the disk takes only some: those are whole in it, and
        `written` counts them."""
        lines = csv_rows(self.start, elapsed, volts, self._scales, marks)
        if not self.split:
            self._write(lines)
        elif self.split.seconds:
            spans = self.split.span(elapsed)
            cuts = np.flatnonzero(np.diff(spans)) + 1
            for first, end in zip([0, *cuts.tolist()], [*cuts.tolist(), len(lines)]):
                if self._part_rows and spans[first] > self._span:
                    self._next_part()
                if not self._part_rows:
                    self._span = int(spans[first])
                self._write(lines[first:end])
        else:
            first = 0
            size = self.file.whole + len(self._continued(self.part + 1))  # room for the line naming the next
            for k, line in enumerate(lines):
                if (self._part_rows or k > first) and size + len(line) > self.split.bytes:
                    self._write(lines[first:k])
                    self._next_part()
                    first, size = k, self.file.whole + len(self._continued(self.part + 1))
                size += len(line)
            self._write(lines[first:])
        if self._syncer.error:
            raise self._syncer.error
        if self.sync_every is not None and self.clock() - self._synced >= self.sync_every:
            if self.sync_every == 0:
                self.file.sync()  # asked for after every row: before the next reading, whatever it costs
            else:
                self._syncer.sync(self.file)
            self._synced = self.clock()

    def _write(self, lines: List[str]) -> None:
        done = self.file.write_lines(lines)
        self.written += done
        self._part_rows += done
        if done < len(lines):
            raise self.file.failed

    def _next_part(self) -> None:
        """Ends this part, naming the next and on the disk; goes on in the
        next. The next is made first: where it cannot be, the run ends in this
        one, which then holds the summary."""
        self.header.part += 1
        try:
            following = self._open(part_name(self.asked, self.header.start, self.part))
        except (OSError, ValueError) as e:
            self.header.part -= 1
            self.parts.pop()
            raise OSError(getattr(e, "errno", errno.EEXIST) or errno.EEXIST,
                          f"{e}; the run ends in {self.file.path}", self.file.path) from None
        try:
            self.file.write(self._continued(self.part))
        except OSError:
            following.close()
            os.remove(following.path)
            self.header.part -= 1
            self.parts.pop()
            raise
        if self.sync_every is None:
            self.file.close()
        else:  # on the disk, then closed, beside the readings
            self._syncer.sync(self.file, then_close=True)
        self.file, self._part_rows = following, 0

    def _continued(self, number: int) -> str:
        """The line that ends a part, naming part `number`."""
        return f"# continued in: {os.path.basename(part_name(self.asked, self.header.start, number))}\n"

    def end(self, totals: Totals) -> None:
        """The summary, as the last line of the recording (of its last part),
        and everything on the disk."""
        self.file.write(f"# summary: {totals.summary()}\n")
        self._syncer.finish()
        if self.sync_every is not None:
            self.file.sync()
        if self._syncer.error:
            raise self._syncer.error

    @property
    def failed(self) -> Optional[OSError]:
        return self.file.failed

    def close(self) -> None:
        self._syncer.finish()
        self.file.close()

