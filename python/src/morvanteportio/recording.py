"""Readings over time: the Recording that holds them, and adcread's files
(CSV and JSON lines) read back, one file or the parts of a long run. They
are written by writing.py (and the modules it stands on); the schedule they are taken on is schedule.py's."""
from __future__ import annotations

import csv
import datetime as dt
import errno
import glob
import io
import json
import os
import re
import warnings
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._files import meta_name
from ._splits import DAY_PATTERN, PART_PATTERN
from .bench import Channel, Scale, channel_from_json, channels_from_lines, recorded
from .schedule import Totals

Source = Union[os.PathLike, str, Sequence[Union[os.PathLike, str]]]  # a file, a list of parts, or a glob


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
    dropped: int = 0  # readings taken before the ones held here, and let go (acquire's keep=): the file has them
    part: Optional[int] = None  # where the recording is one part of a run split into parts: its number
    names: Dict[int, str] = field(default_factory=dict)  # a bench file's channel names ("pressure"); else chN
    units: Dict[int, str] = field(default_factory=dict)  # the unit of each scaled channel ("bar")
    scales: Dict[int, Scale] = field(default_factory=dict)  # each scaled channel's scale, as the file carries it
    trigger: Optional[np.ndarray] = None  # a triggered run: True at each capture's trigger reading (time zero)
    # A run that took markers: (elapsed, text) of each row that has one, in order, the text as its cell
    # holds it (several given before one row joined by " | "); None where the run took none.
    markers: Optional[List[Tuple[float, str]]] = None
    note: Optional[str] = None  # the note the recording carries

    def __len__(self) -> int:
        return len(self.elapsed)

    @property
    def channels(self) -> List[int]:
        return sorted(self.volts)

    @property
    def values(self) -> Dict[int, np.ndarray]:
        """Each channel's readings in its unit (float64, NaN where there is
        no value, as the file writes it): its scale applied to its volts; a
        channel without a scale in volts."""
        return {ch: (recorded(self.scales[ch](v)) if ch in self.scales else v.astype(np.float64))
                for ch, v in self.volts.items()}

    def name(self, channel: int) -> str:
        return self.names.get(channel, f"ch{channel}")

    def unit(self, channel: int) -> str:
        return self.units.get(channel, "V")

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


def _channels_of(names: Sequence[str], path: os.PathLike | str) -> List[int]:
    channels = []
    for name in names:
        if name not in ("ch0_V", "ch1_V"):
            raise ValueError(f"{path}: {name!r} is not a channel of the card (ch0_V, ch1_V)")
        channels.append(int(name[2]))
    if len(set(channels)) != len(channels) or not channels:
        raise ValueError(f"{path}: the channels {names} are not those of a recording")
    return channels


def _checked(path: os.PathLike | str, elapsed: np.ndarray, volts: Dict[int, np.ndarray], ordered: bool = True) -> None:
    if not np.all(np.isfinite(elapsed)):
        raise ValueError(f"{path}: an elapsed_s that is not a number of seconds")
    if ordered and np.any(np.diff(elapsed) < 0):  # a triggered run's captures each start before their zero
        row = int(np.argmax(np.diff(elapsed) < 0)) + 2
        raise ValueError(f"{path}: the time goes backwards at reading {row}")
    for channel, values in volts.items():
        if np.any(np.isinf(values)):
            raise ValueError(f"{path}: an infinite voltage on channel {channel}")


def read_csv(path: Source) -> Recording:
    """Loads a CSV file that adcread (or Card.acquire) wrote: its '#' lines
    (library, start time, conversions per reading, interval, summary), the
    header time_utc,elapsed_s,chN_V, and the rows, 'nan' where there was no
    reading. Raises ValueError for a file that is not such a recording. The
    rows are read by numpy.loadtxt, straight from the file.

    The parts of a run that was split (--split-every, split_every=, or by
    days, --split-at, split_at=) are read as one recording, given as a list
    of files or a glob pattern ("run-*.csv"): in the order of their part
    numbers, which must follow one another (a part missing between two is an
    error), of one run.

    The spreadsheet form (--format spreadsheet, format="spreadsheet") is
    read from its data file and the meta file beside it (FILE.meta.txt,
    FileNotFoundError naming it where it is missing): the same Recording as
    the plain CSV of the same run. A run's note is Recording.note, its
    markers Recording.markers (the quotes and the leading "'" of their cells
    undone)."""
    return _read(path, _read_csv)


def _read_csv(path: os.PathLike | str) -> Recording:
    with open(path, "rb") as f:
        first = f.read(64)
    if first.removeprefix(b"\xef\xbb\xbf").startswith(b"time_local"):
        return _read_sheet(path)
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
    names, channels = _columns(header, path, "the header is")
    if names[-1] == "marker":
        return _read_marked(path, comments, names, channels, head_lines, first_row)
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
    comments += [line[1:].strip() for line in tail.split("\n")[1:] if line.startswith("# summary:")]
    return _table_recording(path, comments, names, channels, table, first_row)


def _columns(line: str, where, what: str) -> Tuple[List[str], List[int]]:
    """The column names of a header line (plain CSV's, or the one the
    spreadsheet form's meta file gives), and the channels whose volts they
    hold; ValueError naming `where`, saying `what` the line is, where it is
    no recording's."""
    names = line.split(",")
    if names[:2] != ["time_utc", "elapsed_s"] or len(names) < 3:
        raise ValueError(f"{where}: {what} {line!r}, not time_utc,elapsed_s,chN_V...")
    volt_names = [n for n in names[2:] if re.fullmatch(r"ch\d_V", n)]
    return names, _channels_of(volt_names or names[2:], where)


def _rows(lines: List[str], separator: str, names: List[str], path, sheet: bool = False, mark: str = "."):
    """The rows of a recording whose last column is its markers' (text, and
    quoted where it holds the separator or a '"'): the numbers of the columns
    between the time and the marker (an empty cell of the spreadsheet form:
    NaN), and the markers as their cells give them."""
    try:
        return _parsed_rows(csv.reader(lines, delimiter=separator, quotechar='"', strict=True), separator, names,
                            path, sheet, mark)
    except csv.Error as e:  # a quote left open, a cell past csv's bound: no file adcread or acquire wrote
        raise ValueError(f"{path}: a row is not a reading: {e}") from None


def _parsed_rows(reader, separator: str, names: List[str], path, sheet: bool, mark: str):
    numbers: List[List[float]] = []
    markers: List[Tuple[int, str]] = []
    width = len(names)
    for row, fields in enumerate(reader):
        if len(fields) != width:
            raise ValueError(f"{path}: a row of {len(fields)} fields under a header of {width}")
        cells = fields[1:-1]
        if sheet:
            cells = [cell.replace(mark, ".") if cell else "nan" for cell in cells]
        try:
            numbers.append([float(cell) for cell in cells])
        except ValueError:
            raise ValueError(f"{path}: a row is not a reading: {separator.join(fields)!r}") from None
        if fields[-1]:
            text = fields[-1]
            if sheet and text[:1] == "'" and text.lstrip("'")[:1] in ("=", "+", "-", "@"):
                text = text[1:]  # the quote that kept a spreadsheet from taking it for a formula
            markers.append((row, text))
    table = np.array(numbers, dtype=np.float64).reshape(len(numbers), width - 2)
    return table, markers


def _marked_recording(path, comments: List[str], names: List[str], channels: List[int], table: np.ndarray,
                      markers: List[Tuple[int, str]], first_row: str) -> Recording:
    """The Recording of a file's rows (`table`: the columns from elapsed_s
    on, the marker's left out) and its markers."""
    recording = _table_recording(path, comments, names, channels, table, first_row)
    recording.markers = [(float(table[row, 0]), text) for row, text in markers]
    return recording


def _table_recording(path, comments: List[str], names: List[str], channels: List[int], table: np.ndarray,
                     first_row: str) -> Recording:
    """The Recording of a file's '#' lines and rows (`table`: the columns
    from elapsed_s on, a marker's left out), its times checked."""
    elapsed = np.ascontiguousarray(table[:, 0])
    volts = {ch: table[:, 1 + i].astype(np.float32) for i, ch in enumerate(channels)}
    trigger = table[:, names.index("trigger") - 1] == 1 if "trigger" in names else None
    _checked(path, elapsed, volts, ordered=trigger is None)
    meta = dict(c.split(": ", 1) for c in comments if ": " in c)
    recording = _recording(meta, comments, elapsed, volts, first_row)
    _set_channels(recording, channels_from_lines(comments))
    recording.trigger = trigger
    return recording


def _whole_lines(path) -> List[str]:
    """A file's lines (a byte order mark passed over), the last left out
    where it is cut off (no newline: a full disk, a killed writer). A line
    ends at '\n' alone: a note or a marker may hold U+2028 or U+0085, which
    str.splitlines would take for line ends too."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            lines = f.read().split("\n")
    except UnicodeDecodeError as e:
        raise ValueError(f"{path}: not UTF-8 text (byte {e.start}); not a recording that adcread wrote") from None
    lines.pop()  # after the last '\n': nothing, or a line cut off
    return [line.removesuffix("\r") for line in lines]


def _read_marked(path, comments: List[str], names: List[str], channels: List[int], head_lines: int,
                 first_row: str) -> Recording:
    """A CSV recording with a marker column, whose text numpy cannot read."""
    lines = _whole_lines(path)[head_lines:]
    comments += [line[1:].strip() for line in lines if line.startswith("# summary:")]
    table, markers = _rows([line for line in lines if line and not line.startswith("#")], ",", names, path)
    return _marked_recording(path, comments, names, channels, table, markers, first_row)


# The meta file's lines of the spreadsheet form alone: what plain CSV of the same run does not have.
_SHEET_ONLY = ("time zone: ", "data: ", "columns: ")
_SEPARATORS = re.compile(r"fields separated by '(.)', decimal (?:(comma|point)|mark '(.)')")


def _read_sheet(path) -> Recording:
    """The spreadsheet form: the data file `path`, and its meta file
    beside it, which holds what plain CSV's '#' lines say."""
    meta_path = meta_name(os.fspath(path))
    if not os.path.exists(meta_path):
        raise FileNotFoundError(errno.ENOENT, f"{path} is a recording's spreadsheet form, whose '#' lines are in "
                                f"its meta file beside it, and {meta_path} is missing", meta_path)
    comments: List[str] = []
    columns = separator = None
    mark = "."
    for line in _whole_lines(meta_path):
        if not line.startswith("#"):
            continue
        text = line[1:].strip()
        if text.startswith("columns: "):
            columns = text[len("columns: "):]
        elif text.startswith("data: "):
            found = _SEPARATORS.search(text)
            if found:
                separator = found.group(1)
                mark = {"comma": ",", "point": "."}.get(found.group(2)) or found.group(3)
        elif columns is None and not text.startswith(_SHEET_ONLY):
            comments.append(text)
        elif text.startswith("summary:"):
            comments.append(text)
    if columns is None or separator is None:
        raise ValueError(f"{meta_path}: no '# data:' and '# columns:' lines; not the meta file of a recording")
    if not any(text.startswith("start: ") for text in comments):  # the rows' times count from it
        raise ValueError(f"{meta_path}: no '# start:' line, from which the rows' times count")
    names, channels = _columns(columns, meta_path, "the columns are")
    lines = _whole_lines(path)
    heads = next(csv.reader(lines[:1], delimiter=separator), [])
    if heads != ["time_local"] + names[1:]:
        # The meta file of another run, or one edited: its columns would
        # put the data file's numbers under the wrong names.
        raise ValueError(f"{path}: its header line is {lines[0] if lines else ''!r}, where its meta file "
                         f"{meta_path} gives the columns {columns!r}: not the meta file of this data file")
    rows = lines[1:]  # after the header line
    marked = names[-1] == "marker"
    if not marked:  # the rows' shape is the same: a last column to leave out
        names, rows = names + ["marker"], [row + separator for row in rows]
    table, markers = _rows([row for row in rows if row], separator, names, path, sheet=True, mark=mark)
    recording = _marked_recording(path, comments, names, channels, table, markers, "")
    if not marked:
        recording.markers = None
    return recording


def _set_channels(recording: Recording, channels: Dict[int, Channel]) -> None:
    """The names, units and scales a recording carries, for its channels."""
    for n, ch in channels.items():
        if n in recording.volts:
            recording.names[n] = ch.name
            if ch.scaled:
                recording.units[n], recording.scales[n] = ch.unit, ch.scale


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
    totals = Totals.of_summary(meta.get("summary", ""))
    if totals is not None:
        recording.skipped, recording.late, recording.worst_late = totals.skipped, totals.late, totals.worst_late
        recording.interrupted = totals.interrupted
    recording.part = int(meta["part"]) if "part" in meta else None
    recording.note = meta.get("note")
    return recording


def read_jsonl(path: Source) -> Recording:
    """Loads a JSON-lines file that adcread wrote: its first line of facts,
    one line per reading (null where there was no reading), and its summary;
    or the parts of a split run, as read_csv does."""
    return _read(path, _read_jsonl)


class _KeyTwice(Exception):
    def __init__(self, key: str):
        super().__init__(key)
        self.key = key


def _once_each(pairs: List[Tuple[str, object]]) -> Dict:
    """A JSON object whose keys differ, or _KeyTwice."""
    item = dict(pairs)
    if len(item) != len(pairs):
        seen = set()
        raise _KeyTwice(next(k for k, _ in pairs if k in seen or seen.add(k)))
    return item


def _jsonl_lines(path: os.PathLike | str):
    """A JSON-lines recording's first line of facts, its summary, and its
    readings' lines."""
    facts: Dict = {}
    summary: Dict = {}
    rows: List[Dict] = []
    with open(path, encoding="utf-8-sig") as f:
        lines = f.readlines()
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            item = json.loads(line, object_pairs_hook=_once_each)
        except _KeyTwice as twice:
            raise ValueError(f"{path}: line {number} has the key {twice.key!r} twice; of two, JSON keeps the "
                             "last, which may be another column's number") from None
        except json.JSONDecodeError:
            if number == len(lines) and not line.endswith("\n"):
                break  # a last line cut off (a power cut, a killed writer): left out, as read_csv does
            raise ValueError(f"{path}: line {number} is not JSON") from None
        except RecursionError:
            # Arrays or objects nested thousands deep: no line adcread
            # writes, and Python's parser gives up on them by recursing.
            raise ValueError(f"{path}: line {number} nests its values too deep to be a reading") from None
        if not isinstance(item, dict):
            raise ValueError(f"{path}: line {number} is not an object")
        if "adcread" in item:
            facts = item
        elif "summary" in item:
            summary = item["summary"]
        elif "continued_in" in item or "capture" in item:
            pass  # a part's last line: the next part's name; a capture's first line
        elif "elapsed_s" in item:
            rows.append(item)
        else:
            raise ValueError(f"{path}: line {number} is not a reading")
    return facts, summary, rows


def _read_jsonl(path: os.PathLike | str) -> Recording:
    facts, summary, rows = _jsonl_lines(path)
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
    triggered = "trigger" in facts
    _checked(path, elapsed, volts, ordered=not triggered)
    if "start" in facts:
        start = _parse_utc(facts["start"])
    elif rows:
        start = _parse_utc(rows[0]["time_utc"]) - dt.timedelta(seconds=float(rows[0]["elapsed_s"]))
    else:
        start = dt.datetime.fromtimestamp(0, dt.timezone.utc)
    recording = Recording(start=start, elapsed=elapsed, volts=volts, count=facts.get("conversions_per_reading"),
                          interval=facts.get("interval_s"), library=facts.get("library"),
                          late=int(summary.get("late", 0)), skipped=int(summary.get("skipped", 0)),
                          worst_late=float(summary.get("worst_late_s", 0.0)),
                          interrupted=bool(summary.get("stopped_by_ctrl_c") or summary.get("stopped_by")),
                          simulated=facts.get("simulated") is True, shared=facts.get("shared") is True,
                          part=facts.get("part"))
    bench = facts.get("bench")
    if isinstance(bench, dict):
        _set_channels(recording, {int(k): channel_from_json(int(k), v) for k, v in bench.items()
                                  if k in ("0", "1") and isinstance(v, dict)})
    if triggered:
        recording.trigger = np.array([r.get("trigger") is True for r in rows], dtype=bool)
    recording.note = facts.get("note")
    if "markers" in summary or any("marker" in r for r in rows):
        recording.markers = [(float(r["elapsed_s"]), str(r["marker"])) for r in rows if "marker" in r]
    return recording


def read_recording(path: Source) -> Recording:
    """A CSV or JSON-lines file of adcread's, whichever it is (or the parts of
    a split run, as read_csv takes them)."""
    paths = _paths(path)
    with open(paths[0], encoding="utf-8-sig") as f:
        first = f.read(1)
    return read_jsonl(path) if first == "{" else read_csv(path)


# ---- The parts of a long run --------------------------------------------------------


def _paths(source: Source) -> List[str]:
    """The files that `source` names: itself, a list, or what a glob pattern
    matches (in the order of their names; the part numbers inside order
    them after)."""
    if isinstance(source, (list, tuple)):
        paths = [os.fspath(p) for p in source]
        if not paths:
            raise ValueError("no recording to read: the list of files is empty")
        return paths
    text = os.fspath(source)
    if os.path.exists(text) or not any(c in text for c in "*?["):
        return [text]
    paths = glob.glob(text)
    if not paths:
        raise FileNotFoundError(f"{text}: no file matches")
    return sorted(paths, key=_part_order)


def _part_order(path: str):
    """Where a part's name puts it: after its run's name and start, by its number."""
    found = PART_PATTERN.search(path)
    if found:
        return path[:found.start()], found.group(1), int(found.group(2))
    dated = DAY_PATTERN.search(path)
    return (path[:dated.start()], dated.group(1), 0) if dated else (path, "", 0)


def _read(source: Source, read_one: Callable[[str], Recording]) -> Recording:
    paths = _paths(source)
    last = max(paths, key=_part_order)
    if len(paths) > 1 and (PART_PATTERN.search(last) or DAY_PATTERN.search(last)) and os.path.getsize(last) == 0:
        # A run stopped dead (a power cut, a kill) as it began its last part,
        # before that part's header: the part holds nothing to join.
        paths = [path for path in paths if path != last]
    if len(paths) == 1:
        return read_one(paths[0])
    parts = [(read_one(path), path) for path in paths]
    if all(r.part is not None for r, _ in parts):
        parts.sort(key=lambda p: p[0].part)
        for (before, path_before), (after, path_after) in zip(parts, parts[1:]):
            if after.part != before.part + 1:
                raise ValueError(f"{path_after} is part {after.part}, and {path_before} part {before.part}: "
                                 f"part {before.part + 1} is missing" if after.part > before.part + 1 else
                                 f"{path_after} and {path_before} are both part {after.part}")
    return _joined(parts)


def _joined(parts) -> Recording:
    """The parts of one run as one recording: their rows in order, the facts
    of the first and the summary of the last."""
    first, first_path = parts[0]
    for recording, path in parts[1:]:
        if recording.channels != first.channels:
            raise ValueError(f"{path} records channels {recording.channels}, and {first_path} {first.channels}: "
                             "not parts of one run")
        if recording.start != first.start or recording.count != first.count:
            raise ValueError(f"{path} is not a part of the run of {first_path}: another start or count")
    elapsed = np.concatenate([r.elapsed for r, _ in parts])
    if np.any(np.diff(elapsed) < 0):
        row = int(np.argmax(np.diff(elapsed) < 0)) + 1
        raise ValueError(f"the time goes backwards at reading {row} of the parts joined: they overlap")
    last = parts[-1][0]
    return Recording(start=first.start, elapsed=elapsed,
                     volts={ch: np.concatenate([r.volts[ch] for r, _ in parts]) for ch in first.channels},
                     count=first.count, interval=first.interval, library=first.library,
                     comments=[c for r, _ in parts for c in r.comments], late=last.late, skipped=last.skipped,
                     worst_late=last.worst_late, interrupted=last.interrupted, simulated=first.simulated,
                     shared=first.shared, names=first.names, units=first.units, scales=first.scales,
                     markers=None if first.markers is None else [m for r, _ in parts for m in r.markers or []],
                     note=first.note)
