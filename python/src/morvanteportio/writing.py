"""Recordings written as adcread writes them: whole lines or nothing, in
parts where a long run asks for them, put on the disk at a steady pace. The
forms themselves are described once, in the project's
docs/recording-format.md.

The writer (Header, CsvWriter) stands on modules of one concern each: the
rows' cells (_cells), the locale and the time zone (_zones), the cutting
into parts (_splits) and the files held and synced (_files). Their public
names are importable from here as they always were."""
from __future__ import annotations

import datetime as dt
import errno
import os
import time
from dataclasses import dataclass, replace
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._cells import (LONGEST_MARKER, LONGEST_NOTE, MARKERS_JOINED, MOST_MARKERS_LISTED, cleaned, csv_rows,
                     exact_text, marker_cell, sheet_rows, utc_text)
from ._facts import REAL_CARD_TEXT, SHARED_CARD_TEXT, SIMULATED_CARD_TEXT
from ._files import RecordingFile, Syncer, meta_name, sync_folder
from ._splits import DAY_PATTERN, PART_PATTERN, DayRule, SplitRule, cutting, day_part_name, part_name
from ._zones import (LOCALE_FORM, SheetForm, environment_comma, local_texts, locale_comma, windows_form, zone_line,
                     zone_name)
from .bench import Bench, channel_line
from .schedule import Totals

__all__ = [
    "REAL_CARD", "SIMULATED_CARD", "SHARED_CARD", "Header", "CsvWriter", "opening",
    "LONGEST_MARKER", "LONGEST_NOTE", "MARKERS_JOINED", "MOST_MARKERS_LISTED", "cleaned", "csv_rows", "exact_text",
    "marker_cell", "sheet_rows", "utc_text",
    "RecordingFile", "meta_name",
    "DAY_PATTERN", "PART_PATTERN", "DayRule", "SplitRule", "day_part_name", "part_name",
    "LOCALE_FORM", "SheetForm", "environment_comma", "local_texts", "locale_comma", "windows_form", "zone_line",
    "zone_name",
]

# What the card line of a CSV recording says, as adcread writes it.
REAL_CARD = REAL_CARD_TEXT
SIMULATED_CARD = SIMULATED_CARD_TEXT
# What the '# shared:' line of a run that did not hold the card says.
SHARED_CARD = SHARED_CARD_TEXT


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
    start: Optional[dt.datetime]  # None until the run begins: opening() gives it then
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
        self.part_rows = 0  # rows in the part being written
        self._cutting = cutting(split, self.asked, self.header.start)
        self._syncer = Syncer()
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
        return self._cutting.name(number)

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
            sync_folder(path)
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
        self._comment(line if self.sheet is None else f"{line}; from row {self.part_rows + 1}")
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
        self._cutting.rows(self, self.start, elapsed, self._lines(elapsed, volts, marks, markers))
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

    def write_rows(self, lines: List[str]) -> None:
        """Rows, whole, into the part being written (the cutting's way in)."""
        done = self.file.write_lines(lines)
        self.written += done
        self.part_rows += done
        if done < len(lines):
            raise self.file.failed

    def next_part(self) -> None:
        """Ends the part being written and goes on in the next (the
        cutting's way in): _next_part of the next part's name."""
        self._next_part(self._part_path(self.part + 1))

    def held(self) -> int:
        """The bytes the part being written holds, with the line that would
        name the next."""
        return self.file.whole + len(self._continued(self._part_path(self.part + 1)).encode("utf-8"))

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
        self.file, self.meta, self.part_rows = following, following_meta, 0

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


def opening(path: os.PathLike | str, header: Header, overwrite: bool = False,
            split: Union[None, SplitRule, DayRule] = None, sync_every: Optional[float] = None,
            sheet: Optional[SheetForm] = None) -> Callable[[dt.datetime], CsvWriter]:
    """What opens a run's file once the run's start is known (its first
    reading gives it): the CsvWriter of `header`, from that start."""
    def open_at(start: dt.datetime) -> CsvWriter:
        return CsvWriter(path, replace(header, start=start), overwrite, split, sync_every, sheet=sheet)
    return open_at
