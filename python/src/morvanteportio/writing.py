"""Recordings written as adcread writes them: whole lines or nothing, in
parts where a long run asks for them, put on the disk at a steady pace. The
forms themselves are described once, in the project's
docs/recording-format.md."""
from __future__ import annotations

import codecs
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
from typing import Dict, List, Optional, Sequence, Tuple, Union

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
             marks: Optional[np.ndarray] = None, markers: Optional[Dict[int, List[str]]] = None,
             with_markers: bool = False) -> List[str]:
    """The rows of readings (elapsed seconds, and a float32 column of volts
    per channel) as adcread writes them, each with its newline: the elapsed
    time to the microsecond, volts to nine significant digits, which give
    back the very single-precision value, 'nan' where there is none; then,
    for each (column, scale) of `scales`, that column's value in its unit
    ('nan' where a scale's sum overflows a double: a recording holds no inf);
    and a triggered run's `marks`, 1 on a trigger's reading, else 0; and,
    `with_markers`, the marker cell: the texts `markers` gives for the row
    (by its place in the batch), joined, or empty.
    Formatted a batch at a time: a row costs a fraction of a microsecond."""
    row = "%sZ,%.6f" + ",%.9g" * (volts.shape[1] + len(scales)) + (",%d" if marks is not None else "")
    row += "," if with_markers else "\n"
    columns = [_utc_texts(start, elapsed).tolist(), elapsed.tolist()]
    columns += [volts[:, i].tolist() for i in range(volts.shape[1])]
    columns += [recorded(scale(volts[:, i])).tolist() for i, scale in scales]
    if marks is not None:
        columns.append(marks.astype(int).tolist())
    lines = list(map(row.__mod__, zip(*columns)))
    if not with_markers:
        return lines
    return [f"{line}{marker_cell(cell) if cell else ''}\n"
            for line, cell in zip(lines, _marker_cells(markers, len(lines)))]


# ---- Notes and markers ---------------------------------------------------------------

LONGEST_NOTE, LONGEST_MARKER = _facts.LONGEST_NOTE_BYTES, _facts.LONGEST_MARKER_BYTES
MOST_MARKERS_LISTED = _facts.MOST_MARKERS_LISTED
MARKERS_JOINED = " | "  # several markers before one row share its cell


def _question_marks(error: UnicodeDecodeError):
    return "?" * (error.end - error.start), error.end  # each byte that is no UTF-8 a '?'


codecs.register_error("morvanteportio.question_marks", _question_marks)
# Control characters (a tab, a newline, ESC; C1's U+009B, the 8-bit CSI a
# terminal takes as the start of an escape) would break a row or a '#' line,
# or act on the terminal that shows it: C0, DEL and C1 (Unicode's Cc).
_CONTROLS = {c: " " for c in (*range(0x20), *range(0x7F, 0xA0))}
_SURROGATES = re.compile("[\ud800-\udfff]")  # bytes a file name or a terminal gave that were no UTF-8


def cleaned(text: Union[str, bytes], longest: int) -> str:
    """A note's or a marker's text as a recording carries it: control
    characters a space, bytes that are no UTF-8 a '?', cut to `longest`
    bytes of UTF-8 at a character's end."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "morvanteportio.question_marks")
    else:
        text = _SURROGATES.sub("?", text)
    data = text.translate(_CONTROLS).encode("utf-8")
    return data[:longest].decode("utf-8", "ignore")  # a character cut in two at the end goes


def marker_cell(text: str, separator: str = ",", sheet: bool = False) -> str:
    """A marker as its cell: quoted as RFC 4180 quotes (inner '"' doubled)
    where it holds the field separator or a '"'; in the spreadsheet form a
    text that starts as a formula does (=, +, -, @) gets a leading "'", so
    that no formula is ever run from a recording (and so does one that
    starts so after "'"s of its own: a reader takes exactly one "'" away)."""
    if sheet and text.lstrip("'")[:1] in ("=", "+", "-", "@") and text:
        text = "'" + text
    if separator in text or '"' in text:
        text = '"' + text.replace('"', '""') + '"'
    return text


def _marker_cells(markers: Optional[Dict[int, List[str]]], rows: int) -> List[str]:
    """The text of each row's marker cell ('' where it has none)."""
    cells = [""] * rows
    for row, texts in (markers or {}).items():
        cells[row] = MARKERS_JOINED.join(texts)
    return cells


# ---- The spreadsheet form -------------------------------------------------------------

_LOCALE_NAME = re.compile(r"([a-zA-Z]{2,3})(_[A-Za-z]{2})?(\.[^@]*)?(@.*)?")
LOCALE_FORM = "a locale's name such as 'de_DE', 'de_DE.UTF-8', 'fr' or 'en_US@euro', or 'C'"


def locale_comma(name: str) -> Optional[bool]:
    """Whether the locale `name` writes a decimal comma (the language one of
    facts' comma_decimal_languages, its region not one of
    point_decimal_regions); None where `name` is no locale's name. "C" and
    "POSIX" write a point."""
    if name in ("C", "POSIX"):
        return False
    found = _LOCALE_NAME.fullmatch(name)
    if not found:
        return None
    language = found.group(1).lower()
    region = f"{language}_{found.group(2)[1:].upper()}" if found.group(2) else ""
    return language in _facts.COMMA_DECIMAL_LANGUAGES and region not in _facts.POINT_DECIMAL_REGIONS


def environment_comma(environ=os.environ) -> bool:
    """The decimal comma or point of the environment's locale: LC_ALL, then
    LC_NUMERIC, then LANG, the first set and not empty (none, or a name that
    is no locale's: a point)."""
    for variable in ("LC_ALL", "LC_NUMERIC", "LANG"):
        if environ.get(variable):
            return bool(locale_comma(environ[variable]))
    return False


@dataclass(frozen=True)
class SheetForm:
    """The spreadsheet form's separators: with a decimal comma, fields
    separated by ';' and numbers written with ','; else ',' and '.'; or, on
    Windows, those of the user's own settings (windows_form())."""
    comma: bool
    separator: str = ""
    mark: str = ""

    def __post_init__(self):
        if not self.separator:
            object.__setattr__(self, "separator", ";" if self.comma else ",")
        if not self.mark:
            object.__setattr__(self, "mark", "," if self.comma else ".")

    def words(self) -> str:
        mark = {",": "decimal comma", ".": "decimal point"}.get(self.mark, f"decimal mark '{self.mark}'")
        return f"fields separated by '{self.separator}', {mark}"


def windows_form() -> Optional[SheetForm]:
    """On Windows, the decimal mark and list separator of the user's own
    settings, as Excel itself reads CSV by them (GetLocaleInfoA, which
    Windows 95 has too), where they are one character each and differ;
    None elsewhere, or where they are not."""
    if os.name != "nt":
        return None
    import ctypes
    texts = []
    for what in (0x0E, 0x0C):  # LOCALE_SDECIMAL, LOCALE_SLIST
        buffer = ctypes.create_string_buffer(8)
        if not ctypes.windll.kernel32.GetLocaleInfoA(0x0400, what, buffer, len(buffer)):  # LOCALE_USER_DEFAULT
            return None
        texts.append(buffer.value.decode("ascii", "replace"))
    mark, separator = texts
    if len(mark) != 1 or len(separator) != 1 or mark == separator or '"' in (mark, separator):
        return None
    return SheetForm(mark == ",", separator, mark)


def zone_name(environ=os.environ) -> str:
    """The local time zone's name: TZ (without a leading ':'), else
    /etc/timezone's first line, else where /etc/localtime points under
    zoneinfo/, else what the system calls it (%Z); on Windows, without TZ,
    its standard name ("W. Europe Standard Time")."""
    if "TZ" in environ:
        return environ["TZ"].removeprefix(":") or "UTC"  # TZ set and empty: the C library takes UTC
    if os.name == "nt":
        return time.tzname[0]
    try:
        with open("/etc/timezone", encoding="utf-8") as f:
            first = f.readline().strip()
        if first:
            return first
    except OSError:
        pass
    try:
        target = os.readlink("/etc/localtime")
        if "zoneinfo/" in target:
            return target.split("zoneinfo/", 1)[1]
    except OSError:
        pass
    return time.strftime("%Z") or "unknown"


def zone_line(start: dt.datetime) -> str:
    """The spreadsheet form's time zone line: the zone, and its offset from
    UTC at the run's start."""
    offset = time.localtime(math.floor(start.timestamp())).tm_gmtoff
    sign = "-" if offset < 0 else "+"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return f"# time zone: {zone_name()}, UTC{sign}{hours:02d}:{minutes:02d} at the start"


def _moments_us(start: dt.datetime, seconds: np.ndarray) -> np.ndarray:
    """The microseconds since 1970 (UTC) of readings `seconds` after `start`,
    rounded as the rows' times are (halves up)."""
    start_us = (start.astimezone(dt.timezone.utc) - _EPOCH) // _MICROSECOND
    return start_us + np.floor(np.asarray(seconds, dtype=np.float64) * 1e6 + 0.5).astype(np.int64)


_QUARTER = 900  # seconds: the zones' offsets change at a whole quarter hour at the finest


def _utc_offsets(seconds: np.ndarray) -> np.ndarray:
    """The local zone's offset from UTC (seconds) at each of `seconds` since
    1970: asked of the system once for each quarter hour the readings fall
    in, or for each reading in a quarter hour the clock changes in."""
    quarters, where = np.unique(seconds // _QUARTER, return_inverse=True)
    offsets = np.empty(len(seconds), dtype=np.int64)
    for k, quarter in enumerate(quarters.tolist()):
        first = time.localtime(quarter * _QUARTER).tm_gmtoff
        if time.localtime(quarter * _QUARTER + _QUARTER - 1).tm_gmtoff == first:
            offsets[where == k] = first
        else:
            for i in np.flatnonzero(where == k).tolist():
                offsets[i] = time.localtime(int(seconds[i])).tm_gmtoff
    return offsets


def local_texts(start: dt.datetime, seconds: np.ndarray, mark: str = ".") -> List[str]:
    """The local times of readings `seconds` after `start` as a spreadsheet
    reads them: 2026-12-11 17:28:32.058, `mark` before the milliseconds; the
    milliseconds rounded (halves up) from the microsecond time the rows of
    plain CSV give, then taken to the local zone (TZ honoured)."""
    if not len(seconds):
        return []
    ms = (_moments_us(start, seconds) + 500) // 1000
    local = ms + _utc_offsets(ms // 1000) * 1000
    texts = "\n".join(np.datetime_as_string(local.astype("datetime64[ms]"), unit="ms").tolist())
    return texts.translate({ord("T"): " ", ord("."): mark}).split("\n")


def sheet_rows(start: dt.datetime, elapsed: np.ndarray, volts: np.ndarray, form: SheetForm, scales: Sequence = (),
               marks: Optional[np.ndarray] = None, markers: Optional[Dict[int, List[str]]] = None,
               with_markers: bool = False) -> List[str]:
    """The rows of the spreadsheet form, each with its CRLF: the local time,
    the elapsed time, the volts and values as plain CSV writes them but with
    the locale's decimal mark, an empty cell where there is no value, the
    trigger's 0/1, the marker. Formatted a batch at a time, as csv_rows."""
    if not len(elapsed):
        return []
    sep = form.separator
    row = "%.6f" + (sep + "%.9g") * (volts.shape[1] + len(scales)) + (sep + "%d" if marks is not None else "")
    columns = [elapsed.tolist()] + [volts[:, i].tolist() for i in range(volts.shape[1])]
    columns += [recorded(scale(volts[:, i])).tolist() for i, scale in scales]
    if marks is not None:
        columns.append(marks.astype(int).tolist())
    # 'nan' only ever stands a whole field, after a separator: an empty cell.
    numbers = "\n".join(map(row.__mod__, zip(*columns))).replace(sep + "nan", sep)
    if form.mark != ".":
        numbers = numbers.replace(".", form.mark)
    times = local_texts(start, elapsed, form.mark)
    if not with_markers:
        return [f"{t}{sep}{n}\r\n" for t, n in zip(times, numbers.split("\n"))]
    cells = _marker_cells(markers, len(elapsed))
    return [f"{t}{sep}{n}{sep}{marker_cell(c, sep, True) if c else ''}\r\n"
            for t, n, c in zip(times, numbers.split("\n"), cells)]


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

    def __init__(self, path: os.PathLike | str, overwrite: bool = False, keep: bool = False):
        """`keep`: what an overwritten file holds stays until replace() (a
        file replaced only once the file that goes with it is held too)."""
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
        self.held = size  # bytes of an earlier recording that overwrite replaces
        if not keep:
            self.replace()
        self.whole = 0  # bytes that hold whole lines
        self.failed: Optional[OSError] = None

    def replace(self) -> None:
        """Cuts away what the file held when it was opened (overwrite)."""
        if self.held:
            os.ftruncate(self.fd, 0)
            self.held = 0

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
    scales the channels, a triggered run's `trigger` line, the `part`
    of a run split into parts (0: not split), the run's `note` (cleaned),
    and whether it takes `markers` (a marker column, last)."""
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
    note: Optional[str] = None
    markers: bool = False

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
                *([f"# note: {self.note}"] if self.note is not None else []),
                *bench_lines, *([f"# trigger: {self.trigger}"] if self.trigger is not None else []),
                ",".join(self.columns())]

    def columns(self) -> List[str]:
        """The plain CSV's header line's columns."""
        bench = self.bench
        return (["time_utc", "elapsed_s"] + [f"ch{c}_V" for c in self.channels]
                + [bench.channels[c].column for _, c in self.scaled()]
                + (["trigger"] if self.trigger is not None else []) + (["marker"] if self.markers else []))

    def sheet_lines(self, data_name: str, form: SheetForm) -> List[str]:
        """The spreadsheet form's meta file's lines before its rows: the
        plain CSV's '#' lines, the time zone after the start, then what the
        data file is and the plain CSV's header line."""
        lines = self.lines()
        head = lines[:-1]
        at = next(i for i, line in enumerate(head) if line.startswith("# start: ")) + 1
        return [*head[:at], zone_line(self.start), *head[at:],
                f"# data: {data_name}; {form.words()}; time_local in local time, milliseconds; UTF-8, CRLF",
                f"# columns: {lines[-1]}"]

    def sheet_header(self, form: SheetForm) -> str:
        """The spreadsheet form's data file's first line, with its CRLF (and
        the byte order mark a spreadsheet needs to read any non-ASCII text:
        where the line holds some, or where markers may)."""
        line = form.separator.join(marker_cell(name, form.separator)
                                   for name in ["time_local"] + self.columns()[1:]) + "\r\n"
        return ("\ufeff" if self.markers or not line.isascii() else "") + line

    def scaled(self) -> List[tuple]:
        """(place among the channels, channel) of each channel the bench
        scales: each has a value column in its unit, after the volts (as
        adcread)."""
        if self.bench is None:
            return []
        return [(i, c) for i, c in enumerate(self.channels) if self.bench.channels[c].scaled]


def meta_name(path: str) -> str:
    """The spreadsheet form's meta file beside its data file `path`."""
    return path + ".meta.txt"


class CsvWriter:
    """Writes a recording as adcread does: its '#' lines (`header`), the
    header line, a row per reading, and a last '#' line that sums the run
    up; in parts where `split` says so (a SplitRule, or a DayRule for the
    local calendar's days), each whole on its own and ending with the next
    one's name; synced to the disk every `sync_every` seconds (None: left to
    the system) and at each part's end, on a thread of its own (with
    `sync_every` 0, after every batch, before the next). Rows come in
    batches (rows()); each is written whole or not at all. A file that
    holds something is refused unless `overwrite`.

    With `sheet` (a SheetForm), the spreadsheet form: the data file holds the
    header line and the rows alone, and every '#' line goes, CRLF-ended, to
    its meta file beside it (meta_name), written alongside."""

    def __init__(self, path: os.PathLike | str, header: Header, overwrite: bool = False,
                 split: Union[None, SplitRule, DayRule] = None, sync_every: Optional[float] = None,
                 clock=time.monotonic, sheet: Optional[SheetForm] = None):
        self.asked, self.overwrite = os.fspath(path), overwrite
        self.split, self.sync_every, self.clock, self.sheet = split, sync_every, clock, sheet
        self.header = replace(header, part=1 if split else 0)
        self.start = header.start  # the rows' times count from here: a triggered run's capture moves it
        self._scales = [(i, self.header.bench.channels[c].scale) for i, c in self.header.scaled()]
        self.parts: List[str] = []
        self.written = 0  # rows in the recording
        self.listed: List[Tuple[float, str]] = []  # the markers the summary lists: (elapsed of its row, text)
        self.markers = 0  # rows written with a marker
        self._span = 0  # the span of the run's time the current part holds
        self._part_rows = 0
        self._day: Optional[dt.date] = None
        self._next_day_us = 0  # a split by days: the moment (microseconds since 1970) the next part begins
        if isinstance(split, DayRule):
            self._day = split.day(self.start.timestamp())
        self._syncer = _Syncer()
        self.meta: Optional[RecordingFile] = None
        self.file, self.meta = self._open(self._part_path(1))
        self._synced = self.clock()

    @property
    def part(self) -> int:
        """The number of the part being written; 0 where the run is not split."""
        return self.header.part

    @property
    def path(self) -> str:
        """The file being written: the recording, or its current part."""
        return self.file.path

    def _part_path(self, number: int) -> str:
        if isinstance(self.split, DayRule):
            self._next_day_us = self.split.begins(self._day + dt.timedelta(days=1)) * 1_000_000
            return day_part_name(self.asked, self._day)
        return part_name(self.asked, self.header.start, number) if self.split else self.asked

    def _open(self, path: str) -> Tuple[RecordingFile, Optional[RecordingFile]]:
        # The spreadsheet form's data file is replaced only once its meta
        # file is held too: a meta file that cannot be written leaves the
        # recording that overwrite would have replaced as it was.
        file = RecordingFile(path, self.overwrite, keep=self.sheet is not None)
        meta = None
        try:
            if self.sheet is None:
                file.write("".join(line + "\n" for line in self.header.lines()))
            else:
                meta = RecordingFile(meta_name(path), self.overwrite)
                file.replace()
                meta.write("".join(line + "\r\n" for line in
                                   self.header.sheet_lines(os.path.basename(path), self.sheet)))
                file.write(self.header.sheet_header(self.sheet))
        except (OSError, ValueError):
            file.close()
            if meta is not None:
                meta.close()
            raise
        self.parts.append(path)
        if self.sync_every is not None:
            _sync_folder(path)
        return file, meta

    def _comment(self, line: str) -> None:
        """A '#' line: in the file, or in the spreadsheet form's meta file."""
        if self.meta is None:
            self.file.write(line + "\n")
        else:
            self.meta.write(line + "\r\n")

    def capture(self, line: str, zero: dt.datetime) -> None:
        """A triggered run's capture begins: its line, and its rows' times
        counted from `zero` from here on."""
        self._comment(line if self.sheet is None else f"{line}; from row {self._part_rows + 1}")
        self.start = zero

    def _lines(self, elapsed: np.ndarray, volts: np.ndarray, marks, markers) -> List[str]:
        """The rows, in the form written; the markers counted, and listed
        for the summary."""
        with_markers = self.header.markers
        if markers:
            for row, texts in sorted(markers.items()):
                self.markers += 1  # a row's markers, joined, are one
                if len(self.listed) < MOST_MARKERS_LISTED:
                    self.listed.append((float(elapsed[row]), MARKERS_JOINED.join(texts)))
        if self.sheet is None:
            return csv_rows(self.start, elapsed, volts, self._scales, marks, markers, with_markers)
        return sheet_rows(self.start, elapsed, volts, self.sheet, self._scales, marks, markers, with_markers)

    def rows(self, elapsed: np.ndarray, volts: np.ndarray, marks: Optional[np.ndarray] = None,
             markers: Optional[Dict[int, List[str]]] = None) -> None:
        """Writes readings: `elapsed` seconds and a float32 column of volts
        per channel (and a triggered run's marks; a run's markers, their
        texts by the row's place in the batch). Raises OSError, naming the
        file, where the disk takes only some: those are whole in it, and
        `written` counts them."""
        lines = self._lines(elapsed, volts, marks, markers)
        if not self.split:
            self._write(lines)
        elif isinstance(self.split, DayRule):
            moments = _moments_us(self.start, elapsed)
            first = 0
            while first < len(lines):
                end = first + int(np.searchsorted(moments[first:], self._next_day_us, side="left"))
                self._write(lines[first:end])
                if end < len(lines):
                    self._day = self.split.day(int(moments[end]) / 1e6)
                    self._next_part(self._part_path(self.part + 1))
                first = end
        elif self.split.seconds:
            spans = self.split.span(elapsed)
            cuts = np.flatnonzero(np.diff(spans)) + 1
            for first, end in zip([0, *cuts.tolist()], [*cuts.tolist(), len(lines)]):
                if self._part_rows and spans[first] > self._span:
                    self._next_part(self._part_path(self.part + 1))
                if not self._part_rows:
                    self._span = int(spans[first])
                self._write(lines[first:end])
        else:
            first = 0
            # Room for the line naming the next part.
            size = self.file.whole + len(self._continued(self._part_path(self.part + 1)))
            for k, line in enumerate(lines):
                if (self._part_rows or k > first) and size + len(line) > self.split.bytes:
                    self._write(lines[first:k])
                    self._next_part(self._part_path(self.part + 1))
                    first, size = k, self.file.whole + len(self._continued(self._part_path(self.part + 1)))
                size += len(line)
            self._write(lines[first:])
        if self._syncer.error:
            raise self._syncer.error
        if self.sync_every is not None and self.clock() - self._synced >= self.sync_every:
            if self.sync_every == 0:
                self.file.sync()  # asked for after every row: before the next reading, whatever it costs
                if self.meta is not None:
                    self.meta.sync()
            else:
                self._syncer.sync(self.file)
                if self.meta is not None:
                    self._syncer.sync(self.meta)
            self._synced = self.clock()

    def _write(self, lines: List[str]) -> None:
        done = self.file.write_lines(lines)
        self.written += done
        self._part_rows += done
        if done < len(lines):
            raise self.file.failed

    def _next_part(self, path: str) -> None:
        """Ends this part, naming the next (`path`) and on the disk; goes on
        in the next. The next is made first: where it cannot be, the run ends
        in this one, which then holds the summary."""
        self.header.part += 1
        try:
            following, following_meta = self._open(path)
        except (OSError, ValueError) as e:
            self.header.part -= 1
            raise OSError(getattr(e, "errno", errno.EEXIST) or errno.EEXIST,
                          f"{e}; the run ends in {self.file.path}", self.file.path) from None
        try:
            self._comment(self._continued(path).rstrip("\n"))
        except OSError:
            for made in (following, following_meta):
                if made is not None:
                    made.close()
                    os.remove(made.path)
            self.header.part -= 1
            self.parts.pop()
            raise
        for ended in (self.file, self.meta):
            if ended is None:
                continue
            if self.sync_every is None:
                ended.close()
            else:  # on the disk, then closed, beside the readings
                self._syncer.sync(ended, then_close=True)
        self.file, self.meta, self._part_rows = following, following_meta, 0

    @staticmethod
    def _continued(path: str) -> str:
        """The line that ends a part, naming the next, `path`."""
        return f"# continued in: {os.path.basename(path)}\n"

    def end(self, totals: Totals) -> None:
        """The markers and the summary, as the last lines of the recording
        (of its last part), and everything on the disk."""
        lines = [f"# marker at {elapsed:.6f} s: {text}" for elapsed, text in self.listed]
        if self.markers > len(self.listed):
            lines.append(f"# markers not listed: {self.markers - len(self.listed)}")
        for line in lines + [f"# summary: {totals.summary()}"]:
            self._comment(line)
        self._syncer.finish()
        if self.sync_every is not None:
            self.file.sync()
            if self.meta is not None:
                self.meta.sync()
        if self._syncer.error:
            raise self._syncer.error

    @property
    def failed(self) -> Optional[OSError]:
        return self.file.failed or (self.meta.failed if self.meta is not None else None)

    def close(self) -> None:
        self._syncer.finish()
        self.file.close()
        if self.meta is not None:
            self.meta.close()
