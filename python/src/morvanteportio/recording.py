"""Readings over time: the Recording that holds them, and adcread's files
(CSV and JSON lines), read and written. The schedule they are taken on is
schedule.py's."""
from __future__ import annotations

import datetime as dt
import errno
import io
import json
import math
import os
import re
import stat
import warnings
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence

import numpy as np

from .schedule import Totals

# What the card line of a CSV recording says, as adcread writes it.
REAL_CARD = "the real card's library"
SIMULATED_CARD = "SIMULATED (the simulated card answered, not a real one)"
# What the '# shared:' line of a run that did not hold the card says.
SHARED_CARD = "the card was not held for this run: another program may have converted at the same time"


@dataclass
class Recording:
    """Readings of one or both channels.

    ``elapsed[k]`` is when reading k was taken, in seconds from ``start`` (a
    UTC datetime); ``volts[channel][k]`` is its value, float32, NaN where the
    card gave no reading. ``skipped`` counts the readings whose time passed
    while the run was more than an interval behind, ``late`` those taken more
    than a millisecond after their time, ``worst_late`` the most any was.
    ``simulated`` says that the simulated card answered, not a real one.
    """

    start: dt.datetime
    elapsed: np.ndarray
    volts: Dict[int, np.ndarray]
    count: Optional[int] = None  # conversions averaged per reading
    interval: Optional[float] = None  # seconds from one reading to the next
    late: int = 0
    library: Optional[str] = None
    comments: List[str] = field(default_factory=list)
    skipped: int = 0
    worst_late: float = 0.0
    interrupted: bool = False  # ended by Ctrl-C (KeyboardInterrupt)
    simulated: bool = False  # the simulated card answered, not a real one
    shared: bool = False  # the real card was not held for the run: another program may have converted too

    def __len__(self) -> int:
        return len(self.elapsed)

    @property
    def channels(self) -> List[int]:
        return sorted(self.volts)

    def times(self) -> np.ndarray:
        """The UTC time of each reading, as numpy datetime64 in microseconds."""
        start = np.datetime64(self.start.astimezone(dt.timezone.utc).replace(tzinfo=None), "us")
        return start + np.round(self.elapsed * 1e6).astype("timedelta64[us]")


# ---- adcread's files -----------------------------------------------------------------


def _parse_utc(text: str) -> dt.datetime:
    """'2026-12-11T16:11:11.123456Z' as an aware datetime."""
    text = text.strip()
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    return dt.datetime.fromisoformat(text).astimezone(dt.timezone.utc)


def utc_text(start: dt.datetime, seconds: float) -> str:
    """`start` plus `seconds`, as adcread writes times: 2026-12-11T16:11:11.123456Z."""
    moment = start.astimezone(dt.timezone.utc) + dt.timedelta(microseconds=round(seconds * 1e6))
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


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


class CsvWriter:
    """Writes a recording as adcread does, a whole reading at a time: its '#'
    lines, the header, one row per reading (volts to nine significant digits,
    'nan' where there is none), and a last '#' line that sums the run up."""

    def __init__(self, out: RecordingFile, start: dt.datetime, channels: Sequence[int], count: int, interval: float,
                 library: str, version: str, simulated: bool, shared: bool = False):
        self.out, self.start = out, start
        card = SIMULATED_CARD if simulated else REAL_CARD
        out.write("".join(line + "\n" for line in [
            f"# morvanteportio {version}", f"# card: {card}", *([f"# shared: {SHARED_CARD}"] if shared else []),
            f"# library: {library}",
            f"# start: {utc_text(start, 0)}", f"# conversions per reading: {count}", f"# interval: {interval:g} s",
            "# unit: V", ",".join(["time_utc", "elapsed_s"] + [f"ch{c}_V" for c in channels])]))

    def reading(self, elapsed: float, values: Sequence[float]) -> None:
        cells = [utc_text(self.start, elapsed), f"{elapsed:.6f}"]
        cells += ["nan" if math.isnan(v) else f"{v:.9g}" for v in values]
        self.out.write(",".join(cells) + "\n")

    def end(self, totals: Totals) -> None:
        self.out.write(f"# summary: {totals.summary()}\n")


def _channels_of(names: Sequence[str], path: os.PathLike | str) -> List[int]:
    channels = []
    for name in names:
        if name not in ("ch0_V", "ch1_V"):
            raise ValueError(f"{path}: {name!r} is not a channel of the card (ch0_V, ch1_V)")
        channels.append(int(name[2]))
    if len(set(channels)) != len(channels) or not channels:
        raise ValueError(f"{path}: the channels {names} are not those of a recording")
    return channels


def _checked(path: os.PathLike | str, elapsed: np.ndarray, volts: Dict[int, np.ndarray]) -> None:
    if not np.all(np.isfinite(elapsed)):
        raise ValueError(f"{path}: an elapsed_s that is not a number of seconds")
    if np.any(np.diff(elapsed) < 0):
        row = int(np.argmax(np.diff(elapsed) < 0)) + 2
        raise ValueError(f"{path}: the time goes backwards at reading {row}")
    for channel, values in volts.items():
        if np.any(np.isinf(values)):
            raise ValueError(f"{path}: an infinite voltage on channel {channel}")


def read_csv(path: os.PathLike | str) -> Recording:
    """Loads a CSV file that adcread (or Card.acquire) wrote: its '#' lines
    (library, start time, conversions per reading, interval, summary), the
    header time_utc,elapsed_s,chN_V, and the rows, 'nan' where there was no
    reading. Raises ValueError for a file that is not such a recording. The
    rows are read by numpy.loadtxt, straight from the file."""
    comments: List[str] = []
    header: Optional[str] = None
    head_lines = 0
    with open(path, newline="", encoding="utf-8-sig") as f:  # a byte order mark, as Notepad writes one, is passed over
        for line in f:
            head_lines += 1
            line = line.rstrip("\r\n")
            if line.startswith("#"):
                comments.append(line[1:].strip())
            elif line.strip():
                header = line
                break
        first_row = f.readline()
    with open(path, "rb") as f:  # the summary, at the end
        f.seek(max(0, os.path.getsize(path) - 4096))
        tail = f.read().decode("utf-8", "replace")
    if header is None:
        raise ValueError(f"{path}: no header line; not a file that adcread wrote")
    names = header.split(",")
    if names[:2] != ["time_utc", "elapsed_s"] or len(names) < 3:
        raise ValueError(f"{path}: the header is {header!r}, not time_utc,elapsed_s,chN_V...")
    channels = _channels_of(names[2:], path)
    source = path
    if tail and not tail.endswith("\n"):
        # A last line without its newline is a row cut off (a full disk, a
        # killed writer), whose last number may look whole: left out.
        with open(path, newline="", encoding="utf-8-sig") as f:
            whole = f.read()
        source = io.StringIO(whole[:whole.rfind("\n") + 1])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # "input contained no data": a recording without readings
            table = np.loadtxt(source, delimiter=",", comments="#", skiprows=head_lines, usecols=range(1, len(names)),
                               dtype=np.float64, ndmin=2)
    except ValueError as e:
        raise ValueError(f"{path}: a row is not a reading: {e}") from None
    if table.size == 0:
        table = np.empty((0, len(names) - 1))
    elapsed = np.ascontiguousarray(table[:, 0])
    volts = {ch: table[:, 1 + i].astype(np.float32) for i, ch in enumerate(channels)}
    _checked(path, elapsed, volts)
    comments += [line[1:].strip() for line in tail.splitlines()[1:] if line.startswith("# summary:")]
    meta = dict(c.split(": ", 1) for c in comments if ": " in c)
    return _recording(meta, comments, elapsed, volts, first_row)


def _recording(meta: Dict[str, str], comments: List[str], elapsed: np.ndarray, volts: Dict[int, np.ndarray],
               first_row: str) -> Recording:
    if "start" in meta:
        start = _parse_utc(meta["start"])
    elif len(elapsed):
        start = _parse_utc(first_row.split(",", 1)[0]) - dt.timedelta(seconds=float(elapsed[0]))
    else:
        start = dt.datetime.fromtimestamp(0, dt.timezone.utc)
    count = int(meta["conversions per reading"]) if "conversions per reading" in meta else None
    interval = float(meta["interval"].split()[0]) if "interval" in meta else None
    recording = Recording(start=start, elapsed=elapsed, volts=volts, count=count, interval=interval,
                          library=meta.get("library"), comments=comments,
                          simulated=meta.get("card", "").startswith("SIMULATED"), shared="shared" in meta)
    summary = meta.get("summary", "")
    for pattern, attribute, kind in ((r"(\d+) skipped", "skipped", int), (r"(\d+) late", "late", int),
                                     (r"worst ([0-9.]+) ms", "worst_late", lambda ms: float(ms) / 1e3)):
        found = re.search(pattern, summary)
        if found:
            setattr(recording, attribute, kind(found.group(1)))
    recording.interrupted = "stopped by " in summary
    return recording


def read_jsonl(path: os.PathLike | str) -> Recording:
    """Loads a JSON-lines file that adcread wrote: its first line of facts,
    one line per reading (null where there was no reading), and its summary."""
    facts: Dict = {}
    summary: Dict = {}
    rows: List[Dict] = []
    with open(path, encoding="utf-8-sig") as f:
        lines = f.readlines()
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            item = json.loads(line)
        except json.JSONDecodeError:
            if number == len(lines) and not line.endswith("\n"):
                break  # a last line cut off (a power cut, a killed writer): left out, as read_csv does
            raise ValueError(f"{path}: line {number} is not JSON") from None
        if not isinstance(item, dict):
            raise ValueError(f"{path}: line {number} is not an object")
        if "adcread" in item:
            facts = item
        elif "summary" in item:
            summary = item["summary"]
        elif "elapsed_s" in item:
            rows.append(item)
        else:
            raise ValueError(f"{path}: line {number} is not a reading")
    names = facts.get("channels")
    names = [f"ch{c}_V" for c in names] if names is not None else (
        [k for k in rows[0] if k.startswith("ch")] if rows else [])
    if not names:
        raise ValueError(f"{path}: no reading and no first line of facts; not a file that adcread wrote")
    channels = _channels_of(names, path)
    try:
        elapsed = np.array([float(r["elapsed_s"]) for r in rows], dtype=np.float64)
        volts = {ch: np.array([np.nan if r[f"ch{ch}_V"] is None else float(r[f"ch{ch}_V"]) for r in rows],
                              dtype=np.float32) for ch in channels}
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{path}: a line lacks a channel or holds no number") from None
    _checked(path, elapsed, volts)
    if "start" in facts:
        start = _parse_utc(facts["start"])
    elif rows:
        start = _parse_utc(rows[0]["time_utc"]) - dt.timedelta(seconds=float(rows[0]["elapsed_s"]))
    else:
        start = dt.datetime.fromtimestamp(0, dt.timezone.utc)
    return Recording(start=start, elapsed=elapsed, volts=volts, count=facts.get("conversions_per_reading"),
                     interval=facts.get("interval_s"), library=facts.get("library"),
                     late=int(summary.get("late", 0)), skipped=int(summary.get("skipped", 0)),
                     worst_late=float(summary.get("worst_late_s", 0.0)),
                     interrupted=bool(summary.get("stopped_by_ctrl_c") or summary.get("stopped_by")),
                     simulated=facts.get("simulated") is True, shared=facts.get("shared") is True)


def read_recording(path: os.PathLike | str) -> Recording:
    """A CSV or JSON-lines file of adcread's, whichever it is."""
    with open(path, encoding="utf-8-sig") as f:
        first = f.read(1)
    return read_jsonl(path) if first == "{" else read_csv(path)
