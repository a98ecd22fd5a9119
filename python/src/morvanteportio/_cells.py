"""The text of a recording's rows: times, volts and values, trigger marks
and marker cells, in plain CSV and in the spreadsheet form, formatted a
batch at a time; and the notes' and markers' texts as a recording carries
them."""
from __future__ import annotations

import codecs
import datetime as dt
import re
from typing import Dict, List, Optional, Sequence, Union

import numpy as np

from ._facts import LONGEST_MARKER_BYTES, LONGEST_NOTE_BYTES
from ._facts import MOST_MARKERS_LISTED  # noqa: F401  a bound the writer's summary keeps
from ._zones import EPOCH, MICROSECOND, SheetForm, local_texts
from .bench import recorded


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
    start_us = (start.astimezone(dt.timezone.utc) - EPOCH) // MICROSECOND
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

LONGEST_NOTE, LONGEST_MARKER = LONGEST_NOTE_BYTES, LONGEST_MARKER_BYTES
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
