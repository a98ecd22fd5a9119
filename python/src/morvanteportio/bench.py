"""The bench file: what is wired to each of the card's two channels, in
TOML, read as adcread reads it (docs/bench-file.md)::

    [channel.0]
    name = "pressure"
    unit = "bar"
    scale = { linear = { gain = 2.0, offset = -0.2 } }   # bar = gain * V + offset

A scale turns volts into the channel's unit: ``linear`` (gain, offset),
``map`` (volts = [v0, v1] onto values = [u0, u1]), ``polynomial``
(coefficients c0..c3 of x = volts - at_volts) or ``table`` (points [volts,
value], volts increasing, joined by straight lines; past its ends NaN, or
``outside = "extrapolate"``). A reading without volts has no value. The sums
are made in float64 in the same order as adcread's, so both print the same
digits. A bad file raises ValueError naming the file and the line."""
from __future__ import annotations

import math
import os
import re
import stat
import tomllib
from dataclasses import dataclass, field
from typing import Dict, List, Sequence, Tuple

import numpy as np

from . import _facts

LARGEST_BENCH_FILE = _facts.LARGEST_BENCH_FILE  # a bench file is read whole: one larger is not one
# The variable that names the bench file where config= (adcread's --config) does not.
CONFIG_VARIABLE = _facts.CONFIG_VARIABLE
_DEEPEST = _facts.DEEPEST_BENCH_NESTING  # arrays and tables within one another
_LONGEST_QUOTED = _facts.LONGEST_QUOTED_BENCH_WORD  # characters of a word a message quotes
_RECORDING_OWN = _facts.RECORDING_OWN_NAMES  # what a value column NAME_UNIT must not be
_NAME = re.compile(r"[A-Za-z0-9_-]{1,32}\Z")
_UNIT_REFUSED = set(",;\"'\\#=[]{}()<>:`")


@dataclass
class Scale:
    kind: str = "none"  # none, linear, map, polynomial, table
    gain: float = 1.0
    offset: float = 0.0
    volts: Tuple[float, float] = (0.0, 1.0)     # map
    values: Tuple[float, float] = (0.0, 1.0)
    coefficients: List[float] = field(default_factory=list)  # polynomial, c0 first
    at_volts: float = 0.0
    points: List[Tuple[float, float]] = field(default_factory=list)  # table
    extrapolate: bool = False

    def __call__(self, volts) -> np.ndarray:
        """The values of `volts` (a number or an array) in the unit, float64."""
        v = np.asarray(volts, dtype=np.float64)
        with np.errstate(all="ignore"):
            if self.kind == "linear":
                return self.gain * v + self.offset
            if self.kind == "map":
                (v0, v1), (u0, u1) = self.volts, self.values
                return u0 + (v - v0) * (u1 - u0) / (v1 - v0)
            if self.kind == "polynomial":
                x = v - self.at_volts
                total = np.zeros_like(x)
                for c in reversed(self.coefficients):
                    total = total * x + c
                return total
            if self.kind == "table":
                return self._table(v)
        return v.copy()

    def _table(self, v: np.ndarray) -> np.ndarray:
        pv = np.array([p[0] for p in self.points])
        pu = np.array([p[1] for p in self.points])
        i = np.clip(np.searchsorted(pv, v, side="left"), 1, len(pv) - 1)
        v0, v1, u0, u1 = pv[i - 1], pv[i], pu[i - 1], pu[i]
        out = u0 + (v - v0) * (u1 - u0) / (v1 - v0)
        if not self.extrapolate:
            out = np.where((v < pv[0]) | (v > pv[-1]), np.nan, out)
        return np.where(np.isnan(v), np.nan, out)

    def toml(self) -> str:
        """The scale as a TOML inline table, as adcread writes it in a recording."""
        if self.kind == "linear":
            return f"{{ linear = {{ gain = {_exact(self.gain)}, offset = {_exact(self.offset)} }} }}"
        if self.kind == "map":
            return f"{{ map = {{ volts = {_list(self.volts)}, values = {_list(self.values)} }} }}"
        if self.kind == "polynomial":
            return (f"{{ polynomial = {{ coefficients = {_list(self.coefficients)}, "
                    f"at_volts = {_exact(self.at_volts)} }} }}")
        if self.kind == "table":
            points = ", ".join(_list(p) for p in self.points)
            return f'{{ table = [{points}], outside = "{"extrapolate" if self.extrapolate else "nan"}" }}'
        return "{}"


def recorded(values: np.ndarray) -> np.ndarray:
    """Values in a unit as a recording holds them: NaN, no value, where a
    scale's sum passed a double's range (gain 1e308 at 5 V); never inf."""
    return np.where(np.isfinite(values), values, np.nan)


def _exact(x: float) -> str:
    return repr(float(x))  # the shortest text that reads back as the same double


def _list(xs: Sequence[float]) -> str:
    return "[" + ", ".join(_exact(x) for x in xs) + "]"


@dataclass
class Channel:
    name: str
    unit: str = ""  # "" where the channel is read in volts only
    scale: Scale = field(default_factory=Scale)

    @property
    def scaled(self) -> bool:
        return self.scale.kind != "none"

    @property
    def column(self) -> str:
        """Its value column in a CSV recording, "pressure_bar"; "" without a scale."""
        return f"{self.name}_{self.unit}" if self.scaled else ""


@dataclass
class Bench:
    path: str = ""
    channels: List[Channel] = field(default_factory=lambda: [Channel("ch0"), Channel("ch1")])

    def channel_named(self, word: str) -> int:
        """The channel `word` names (its name, or chN), or -1."""
        for n, ch in enumerate(self.channels):
            if word in (ch.name, f"ch{n}"):
                return n
        return -1


class _Wrong(Exception):
    def __init__(self, what: str, where: Tuple[str, ...]):
        super().__init__(what)
        self.what, self.where = what, where


def read_bench(path: os.PathLike | str) -> Bench:
    """Reads the bench file at `path`; ValueError, naming the file and the
    line, where it is not a good one (or not a file: a FIFO, a folder)."""
    path = os.fspath(path)
    try:
        st = os.stat(path)
    except OSError as e:
        raise ValueError(f"{path}: cannot read the bench file: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise ValueError(f"{path}: is a folder, not a bench file")
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{path}: is not a regular file (a FIFO or a device): a bench file is read whole, from a file")
    with open(path, "rb") as f:
        data = f.read(LARGEST_BENCH_FILE + 1)
    if len(data) > LARGEST_BENCH_FILE:
        line = data[:LARGEST_BENCH_FILE].count(b"\n") + 1
        raise ValueError(f"{path}:{line}: the file goes on past 1 MiB: a bench file is smaller")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise ValueError(f"{path}:{line}: not UTF-8 text") from None
    return parse_bench(text, path)


def parse_bench(text: str, path: str = "bench.toml") -> Bench:
    """The same, from the text of a file called `path`."""
    return _parsed(text, path, columns=True)


def _parsed(text: str, path: str, columns: bool) -> Bench:
    """The bench of `text`; with `columns`, refused where two columns would
    share a name. A recording already made is read without that rule: its
    own columns are read by their place, and it stays readable as before."""
    text = text.removeprefix("\ufeff")  # a byte order mark, as Notepad writes one
    deep = _nested_deeper_than(text, _DEEPEST)
    if deep:  # tomllib follows nesting by recursion: RecursionError past a few hundred
        raise ValueError(f"{path}:{deep}: arrays and tables nested more than {_DEEPEST} deep (a bench file nests a few)")
    try:
        root = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        found = re.search(r"\(at line (\d+)", str(e))
        line = int(found.group(1)) if found else 1
        raise ValueError(f"{path}:{line}: {_parse_error_text(str(e).split(' (at')[0], text, line)}") from None
    except ValueError:  # an integer of more than 4300 digits, which Python will not convert
        line = next((n for n, t in enumerate(text.splitlines(), 1) if re.search(r"\d[\d_]{126}", t)), 1)
        raise ValueError(f"{path}:{line}: {_TOO_LONG}") from None
    try:
        return _bench_of(root, path, columns)
    except _Wrong as w:
        raise ValueError(f"{path}:{_line_of(text, w.where)}: {w.what}") from None


def _cut(word: str) -> str:
    """`word` cut after LONGEST_QUOTED_BENCH_WORD characters, "..." marking
    the cut: a file may hold a name of 900 kB, and its message stays a line."""
    return word if len(word) <= _LONGEST_QUOTED else word[:_LONGEST_QUOTED] + "..."


def _quoted(word: str) -> str:
    return f"'{_cut(word)}'"


def _outside_strings(text: str):
    """Each (character, line) of `text` outside strings and comments, as
    adcread walks a bench file."""
    line, i, n = 1, 0, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
        elif c == "#":
            while i + 1 < n and text[i + 1] != "\n":
                i += 1
        elif c in "\"'":
            close = c * 3 if text.startswith(c * 3, i) else c
            i += len(close)
            while i < n and not text.startswith(close, i):
                if text[i] == "\n":
                    if len(close) == 1:
                        break  # a string cut by its line's end: the parser says so
                    line += 1
                elif text[i] == "\\" and c == '"' and i + 1 < n:
                    i += 1
                    line += text[i] == "\n"
                i += 1
            if i < n and text[i] != "\n":
                i += len(close) - 1
            elif i < n:
                i -= 1  # the newline is counted by the loop
        else:
            yield c, line
        i += 1


def _nested_deeper_than(text: str, most: int) -> int:
    """The line on which arrays and inline tables (and table headers'
    brackets) first nest more than `most` deep; 0 where they never do."""
    depth = 0
    for c, line in _outside_strings(text):
        if c in "[{":
            depth += 1
            if depth > most:
                return line
        elif c in "]}" and depth > 0:
            depth -= 1
    return 0


def _header_as_written(line: str) -> str:
    """A table header as `line` writes it, '[channel."0"]' or '[[x]]'; ""
    where the line is none."""
    text = line.lstrip(" \t")
    if not text.startswith("["):
        return ""
    array = text.startswith("[[")
    i = 2 if array else 1
    while i < len(text):
        if text[i] in "\"'":
            q = text[i]
            i += 1
            while i < len(text) and text[i] != q:
                i += 2 if q == '"' and text[i] == "\\" else 1
        elif text[i] == "]":
            return text[:i + (2 if array else 1)]
        i += 1
    return ""


def _parse_error_text(message: str, text: str, line: int) -> str:
    """tomllib's message, in adcread's words where it is about a table
    defined twice (named as the file writes it)."""
    lines = text.splitlines()
    header = _header_as_written(lines[line - 1]) if 0 < line <= len(lines) else ""
    if header and (message.startswith("Cannot declare") or message.startswith("Cannot overwrite")):
        return f"the table {_cut(header)} is defined twice"
    return message


def _line_of(text: str, where: Tuple[str, ...]) -> int:
    """The line on which the key at `where` (("channel", "0", "scale")) is
    written: tomllib keeps no positions, so the text is searched for the
    table or key that holds it. An error inside a value spread over several
    lines is put at the line of its key."""
    target = ".".join(where)
    section = None
    for number, line in enumerate(text.splitlines(), 1):
        squeezed = line.split("#", 1)[0].replace(" ", "").replace("\t", "").replace('"', "").replace("'", "")
        header = re.match(r"\[+([^\]]*)\]", squeezed)
        if header:
            section, full = header.group(1), header.group(1)
        elif "=" in squeezed:
            key = squeezed.split("=", 1)[0]
            full = f"{section}.{key}" if section else key
        else:
            continue
        if full == target or full.startswith(target + ".") or (not header and target.startswith(full + ".")):
            return number
    return 1


_TOO_LONG = "a number written in more than 126 characters"  # as adcread's TOML reader bounds one


def _number(x, what: str, where) -> float:
    if isinstance(x, bool) or not isinstance(x, (int, float)):
        raise _Wrong(f"{what} must be a number", where)
    if isinstance(x, int) and not -2**63 <= x < 2**63:  # as adcread's TOML reader takes integers
        raise _Wrong(f"{what} {_quoted(str(x))} is not representable in 64 bits (write it as a float)", where)
    if not math.isfinite(x):
        raise _Wrong(f"{what} must be a finite number", where)
    return float(x)


def _table(x, what: str, where) -> dict:
    if not isinstance(x, dict):
        raise _Wrong(f"{what} must be a table", where)
    return x


def _only(table: dict, known: Sequence[str], what: str, where) -> None:
    for key in table:
        if key not in known:
            raise _Wrong(f"unknown key {_quoted(key)} in {what} (it takes {', '.join(known)})", where + (key,))


def _pair(x, what: str, where) -> Tuple[float, float]:
    if not isinstance(x, list):
        raise _Wrong(f"{what} must be an array", where)
    if len(x) != 2:
        raise _Wrong(f"{what} must hold two numbers", where)
    return _number(x[0], what, where), _number(x[1], what, where)


def _scale_of(x, where) -> Scale:
    t = _table(x, "scale", where)
    _only(t, ("linear", "map", "polynomial", "table", "outside"), "scale", where)
    kinds = [k for k in ("linear", "map", "polynomial", "table") if k in t]
    if len(kinds) > 1:
        raise _Wrong(f"a scale is one of linear, map, polynomial or table, not both {kinds[0]} and {kinds[1]}", where)
    if not kinds:
        raise _Wrong("a scale is one of linear, map, polynomial or table", where)
    kind = kinds[0]
    if "outside" in t and kind != "table":
        raise _Wrong("outside belongs to a table scale only", where)
    body, s = t[kind], Scale(kind=kind)
    if kind == "linear":
        b = _table(body, "a linear scale", where)
        _only(b, ("gain", "offset"), "a linear scale", where)
        if "gain" not in b:
            raise _Wrong("a linear scale needs its gain", where)
        s.gain = _number(b["gain"], "gain", where)
        if s.gain == 0:
            raise _Wrong("gain must not be 0 (every reading would have the same value)", where)
        s.offset = _number(b.get("offset", 0.0), "offset", where)
    elif kind == "map":
        b = _table(body, "a map scale", where)
        _only(b, ("volts", "values"), "a map scale", where)
        if "volts" not in b or "values" not in b:
            raise _Wrong("a map scale needs volts = [FROM, TO] and values = [FROM, TO]", where)
        s.volts, s.values = _pair(b["volts"], "volts", where), _pair(b["values"], "values", where)
        if s.volts[0] == s.volts[1]:
            raise _Wrong("volts must be two different numbers", where)
    elif kind == "polynomial":
        b = _table(body, "a polynomial scale", where)
        _only(b, ("coefficients", "at_volts"), "a polynomial scale", where)
        if "coefficients" not in b:
            raise _Wrong("a polynomial scale needs its coefficients, c0 first", where)
        c = b["coefficients"]
        if not isinstance(c, list):
            raise _Wrong("coefficients must be an array", where)
        if not 1 <= len(c) <= 4:
            raise _Wrong("coefficients must be 1 to 4 numbers (degree 0 to 3), c0 first", where)
        s.coefficients = [_number(x, "a coefficient", where) for x in c]
        s.at_volts = _number(b.get("at_volts", 0.0), "at_volts", where)
    else:
        if not isinstance(body, list):
            raise _Wrong("a table scale must be an array", where)
        if not 2 <= len(body) <= 10000:
            raise _Wrong("a table scale needs 2 to 10000 points [VOLTS, VALUE]", where)
        for point in body:
            s.points.append(_pair(point, "a table point [VOLTS, VALUE]", where))
            if len(s.points) > 1 and not s.points[-1][0] > s.points[-2][0]:
                raise _Wrong("a table's volts must increase from point to point", where)
        outside = t.get("outside", "nan")
        if outside not in ("nan", "extrapolate"):
            raise _Wrong('outside must be "nan" or "extrapolate"', where)
        s.extrapolate = outside == "extrapolate"
    return s


def good_unit(unit: str) -> bool:
    return 0 < len(unit) <= 16 and not any(c <= " " or c >= "\x7f" or c in _UNIT_REFUSED for c in unit)


def _channel_of(x, n: int) -> Channel:
    where = ("channel", str(n))
    name_of = f"[channel.{n}]"
    t = _table(x, name_of, where)
    _only(t, ("name", "unit", "scale"), name_of, where)
    ch = Channel(f"ch{n}")
    if "name" in t:
        if not isinstance(t["name"], str):
            raise _Wrong("name must be a string", where + ("name",))
        ch.name = t["name"]
        if not _NAME.match(ch.name):
            raise _Wrong(f"name {_quoted(ch.name)} must be 1 to 32 letters, digits, '_' or '-'", where + ("name",))
        if ch.name == f"ch{1 - n}":
            raise _Wrong(f"name '{ch.name}' is what channel {1 - n} is called by its number", where + ("name",))
    if "unit" in t:
        if not isinstance(t["unit"], str):
            raise _Wrong("unit must be a string", where + ("unit",))
        ch.unit = t["unit"]
        if not good_unit(ch.unit):
            raise _Wrong(f"unit {_quoted(ch.unit)} must be 1 to 16 ASCII characters with no space, quote, comma, "
                         "or any of ;\\#=[]{}()<>:`", where + ("unit",))
    if "scale" in t:
        ch.scale = _scale_of(t["scale"], where + ("scale",))
        if "unit" not in t:
            raise _Wrong(f'a scale needs the unit it gives: unit = "..." in {name_of}', where + ("scale",))
    elif "unit" in t:
        raise _Wrong(f"a unit needs the scale that gives it: scale = {{ ... }} in {name_of}", where + ("unit",))
    return ch


def _bench_of(root: dict, path: str, columns: bool = True) -> Bench:
    _only(root, ("channel",), "the bench file", ())
    bench = Bench(path=path)
    if "channel" not in root:
        return bench
    channels = _table(root["channel"], "channel", ("channel",))
    for key, value in channels.items():
        if key not in ("0", "1"):
            raise _Wrong(f"there is no channel {_quoted(key)}: the card has channels 0 and 1", ("channel", key))
        bench.channels[int(key)] = _channel_of(value, int(key))
    if bench.channels[0].name == bench.channels[1].name:
        raise _Wrong(f"channels 0 and 1 are both named '{bench.channels[0].name}'", ("channel", "1", "name"))
    if columns:
        _columns_apart(bench)
    return bench


def _columns_apart(bench: Bench) -> None:
    """Refuses a bench of two columns of one name (column_clash); the line is
    the channel's unit's, channel 1's where the two channels' columns are one."""
    for n in (1, 0):
        why = column_clash(bench, n, bench.channels[n].column)
        if why:
            raise _Wrong(why, ("channel", str(n), "unit"))


def column_clash(bench: Bench, channel: int, column: str) -> str:
    """Why `column` cannot be channel `channel`'s value column (NAME_UNIT): a
    recording names a column or key of its own so (time_utc, elapsed_s,
    ch0_V, ...), or the other channel's value column is named so, and a
    reader would take one for the other. "" where it can."""
    if not column:
        return ""
    if column in _RECORDING_OWN:
        return (f"channel {channel}'s value column (NAME_UNIT) would be {_quoted(column)}, which a recording names "
                f"a column of its own ({', '.join(_RECORDING_OWN)}): give the channel another name or unit")
    if column == bench.channels[1 - channel].column:
        return (f"channels 0 and 1 would both have the value column (NAME_UNIT) {_quoted(column)}: give one of them "
                "another name or unit")
    return ""


def channel_line(channel: int, ch: Channel) -> str:
    """A channel's setting as a recording's '#' line carries it (after the '# ')."""
    text = f'channel.{channel} = {{ name = "{ch.name}"'
    if ch.scaled:
        text += f', unit = "{ch.unit}", scale = {ch.scale.toml()}'
    return text + " }"


def channels_from_lines(lines: Sequence[str]) -> Dict[int, Channel]:
    """The channels a recording's '# channel.N = { ... }' lines set."""
    found: Dict[int, Channel] = {}
    for line in lines:
        if not line.startswith("channel."):
            continue
        n = int(line[8]) if line[8:9] in ("0", "1") else -1
        if n < 0:
            continue
        bench = _parsed(f"[channel.{n}]\n" + "\n".join(
            f"{k} = {v}" for k, v in _inline_items(line.split("=", 1)[1])), "recording", columns=False)
        found[n] = bench.channels[n]
    return found


def _inline_items(text: str):
    """The key = value pairs of a one-line TOML inline table, as text."""
    table = tomllib.loads("x = " + text.strip())["x"]
    for key, value in table.items():
        yield key, _toml_value(value)


def _toml_value(value) -> str:
    if isinstance(value, str):
        return '"' + value + '"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    return "{ " + ", ".join(f"{k} = {_toml_value(v)}" for k, v in value.items()) + " }"


def channel_from_json(n: int, item: dict) -> Channel:
    """A channel as a JSON-lines recording's first line carries it."""
    text = f'name = "{item.get("name", f"ch{n}")}"\n'
    if "scale" in item:
        text += f'unit = "{item.get("unit", "")}"\nscale = {_toml_value(item["scale"])}\n'
    return _parsed(f"[channel.{n}]\n" + text, "recording", columns=False).channels[n]
