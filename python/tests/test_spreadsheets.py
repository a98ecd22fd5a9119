"""Recordings a spreadsheet opens as they are (the spreadsheet form, with its
meta file), parts a day of the local calendar each, notes and markers: what
acquire() and the writer write, byte for byte where it matters, and read_csv
giving back of each what it gives of plain CSV."""
import datetime as dt
import os
import threading
import time
import tomllib
from pathlib import Path

import numpy as np
import pytest

import morvanteportio as m
from morvanteportio.bench import Bench
from morvanteportio.schedule import Totals
from morvanteportio.writing import (CsvWriter, DayRule, Header, SheetForm, SplitRule, cleaned, environment_comma,
                                    local_texts, locale_comma, marker_cell)

UTC = dt.timezone.utc


@pytest.fixture
def zone(monkeypatch):
    """Sets the local time zone (TZ) for this process; the one before it
    is back after the test."""
    def use(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()
    yield use
    monkeypatch.undo()
    time.tzset()


def header(start, **extra):
    fields = dict(channels=[0, 1], count=10, interval=0.5, library="/lib/libmorvanteportio.so", version="9.9",
                  simulated=True)
    fields.update(extra)
    return Header(start, **fields)


def write(path, head, batches, sheet=None, split=None, captures=()):
    """A recording written by the writer alone: `batches` of (elapsed,
    volts, markers); `captures`: (before batch k, line, zero)."""
    writer = CsvWriter(path, head, split=split, sheet=sheet)
    try:
        for k, (elapsed, volts, markers) in enumerate(batches):
            for at, line, zero in captures:
                if at == k:
                    writer.capture(line, zero)
            marks = None if head.trigger is None else np.arange(len(elapsed)) == 0
            writer.rows(np.array(elapsed, dtype=np.float64), np.array(volts, dtype=np.float32), marks, markers)
        totals = Totals(taken=sum(len(b[0]) for b in batches), simulated=True,
                        markers=writer.markers if head.markers else None)
        writer.end(totals)
    finally:
        writer.close()
    return writer


def same_recording(a, b):
    """Two Recordings that say the same of every field."""
    assert a.start == b.start
    np.testing.assert_array_equal(a.elapsed, b.elapsed)
    assert a.channels == b.channels
    for ch in a.channels:
        np.testing.assert_array_equal(a.volts[ch], b.volts[ch])
    for name in ("count", "interval", "library", "comments", "skipped", "late", "worst_late", "interrupted",
                 "simulated", "shared", "part", "names", "units", "markers", "note"):
        assert getattr(a, name) == getattr(b, name), name
    assert set(a.scales) == set(b.scales)
    assert (a.trigger is None) == (b.trigger is None)
    if a.trigger is not None:
        np.testing.assert_array_equal(a.trigger, b.trigger)


# ---- The spreadsheet form, byte for byte ----------------------------------------------------

START = dt.datetime(2026, 12, 11, 16, 28, 32, 57500, tzinfo=UTC)  # .0575: a half millisecond, rounded up


def test_the_spreadsheet_form_of_a_german_machine_byte_for_byte(tmp_path, zone):
    zone("Europe/Paris")
    path = tmp_path / "run.csv"
    head = header(START, note="valve test", markers=True)
    write(path, head, [([0.0, 0.5, 12.0], [[1.25, float("nan")], [1.5e-5, -3.3], [0.0, 1.0]],
                        {1: ["=1+1", "a;b"], 2: ['say "hi"']})], sheet=SheetForm(comma=True))
    assert path.read_bytes().decode("utf-8") == (
        "\ufefftime_local;elapsed_s;ch0_V;ch1_V;marker\r\n"
        "2026-12-11 17:28:32,058;0,000000;1,25;;\r\n"
        "2026-12-11 17:28:32,558;0,500000;1,49999996e-05;-3,29999995;\"'=1+1 | a;b\"\r\n"
        "2026-12-11 17:28:44,058;12,000000;0;1;\"say \"\"hi\"\"\"\r\n")
    assert Path(f"{path}.meta.txt").read_bytes().decode("utf-8") == (
        "# morvanteportio 9.9\r\n"
        "# card: SIMULATED (the simulated card answered, not a real one)\r\n"
        "# library: /lib/libmorvanteportio.so\r\n"
        "# start: 2026-12-11T16:28:32.057500Z\r\n"
        "# time zone: Europe/Paris, UTC+01:00 at the start\r\n"
        "# conversions per reading: 10\r\n"
        "# interval: 0.5 s\r\n"
        "# unit: V\r\n"
        "# note: valve test\r\n"
        "# data: run.csv; fields separated by ';', decimal comma; time_local in local time, milliseconds; "
        "UTF-8, CRLF\r\n"
        "# columns: time_utc,elapsed_s,ch0_V,ch1_V,marker\r\n"
        "# marker at 0.500000 s: =1+1 | a;b\r\n"
        "# marker at 12.000000 s: say \"hi\"\r\n"
        "# summary: 3 readings taken, 0 skipped, 0 late (worst 0.0 ms), 0 without a value, in 0.0 s; "
        "2 markers; SIMULATED card\r\n")


BOMS = {  # (note, markers, locale's comma): whether the data file begins with a byte order mark
    "ascii, no markers": (None, False, False, False),
    "a note is in the meta file, not the header line": ("température", False, True, False),
    "markers may be any text": (None, True, False, True),
}


@pytest.mark.parametrize("note, markers, comma, bom", list(BOMS.values()), ids=list(BOMS))
def test_a_byte_order_mark_only_where_a_spreadsheet_needs_one(tmp_path, zone, note, markers, comma, bom):
    zone("UTC")
    path = tmp_path / "run.csv"
    write(path, header(START, note=note, markers=markers), [([0.0], [[1.0, 2.0]], None)],
          sheet=SheetForm(comma=comma))
    data = path.read_bytes()
    assert data.startswith(b"\xef\xbb\xbf") == bom
    assert b"\r\n" in data and b"\n" not in data.replace(b"\r\n", b"")
    assert (b"2026-12-11 16:28:32,058;" if comma else b"2026-12-11 16:28:32.058,") in data


def test_the_local_time_follows_the_clock_change_where_elapsed_does_not(zone):
    zone("Europe/Paris")
    start = dt.datetime(2026, 10, 25, 0, 30, tzinfo=UTC)  # 02:30 summer time; at 01:00 UTC back to 02:00
    assert local_texts(start, np.array([0.0, 1800.0, 3600.0, 5400.0])) == [
        "2026-10-25 02:30:00.000", "2026-10-25 02:00:00.000", "2026-10-25 02:30:00.000", "2026-10-25 03:00:00.000"]


# ---- Locales, texts, cells -------------------------------------------------------------------

LOCALES = {  # name: decimal comma (True), point (False), or no locale's name (None)
    "German": ("de_DE", True), "German, UTF-8": ("de_DE.UTF-8", True), "French alone": ("fr", True),
    "Swiss German": ("de_CH", False), "Swiss German, lower case": ("de_ch.utf8", False),
    "Mexican Spanish": ("es_MX.UTF-8", False), "Spanish": ("es_ES@euro", True), "English": ("en_US", False),
    "C": ("C", False), "POSIX": ("POSIX", False), "C.UTF-8 is no language": ("C.UTF-8", None),
    "a hyphen": ("de-DE", None), "a word": ("german", None), "one letter": ("d", None), "empty": ("", None),
}


@pytest.mark.parametrize("name, comma", list(LOCALES.values()), ids=list(LOCALES))
def test_a_locale_writes_a_decimal_comma_or_point(name, comma):
    assert locale_comma(name) is comma


ENVIRONMENTS = {  # the environment's locale variables: decimal comma?
    "none": ({}, False),
    "LANG": ({"LANG": "fr_FR.UTF-8"}, True),
    "LC_NUMERIC before LANG": ({"LC_NUMERIC": "en_GB.UTF-8", "LANG": "de_DE.UTF-8"}, False),
    "LC_ALL before both": ({"LC_ALL": "de_AT", "LC_NUMERIC": "en_GB"}, True),
    "an empty one passed over": ({"LC_ALL": "", "LANG": "nl_NL"}, True),
    "C.UTF-8": ({"LANG": "C.UTF-8"}, False),
}


@pytest.mark.parametrize("environ, comma", list(ENVIRONMENTS.values()), ids=list(ENVIRONMENTS))
def test_without_a_locale_the_environment_chooses(environ, comma):
    assert environment_comma(environ) is comma


TEXTS = {  # (text, longest bytes): as a recording carries it
    "plain": ("valve opened", 200, "valve opened"),
    "controls become spaces": ("a\tb\nc\x1bd\x7fe", 200, "a b c d e"),
    # C1 too: U+009B is the 8-bit CSI, an escape to a terminal; U+00A0 is text.
    "C1 controls become spaces": ("a\u009b2J\u0080b\u009fc\u00a0d", 200, "a 2J b c\u00a0d"),
    "C1 controls as bytes": (b"a\xc2\x9b" b"2Jb", 200, "a 2Jb"),
    "bytes that are no UTF-8": (b"caf\xe9 \xff ok", 200, "caf? ? ok"),
    "bytes a terminal gave": ("caf\udce9", 200, "caf?"),
    "cut at a character's end": ("a" + "é" * 10, 6, "aéé"),
    "UTF-8 kept whole": ("é" * 3, 6, "ééé"),
}


@pytest.mark.parametrize("text, longest, kept", list(TEXTS.values()), ids=list(TEXTS))
def test_a_note_or_a_marker_is_cleaned_and_cut(text, longest, kept):
    assert cleaned(text, longest) == kept


# The cases adcread's tests read too: tests/data/sheet_cells.toml.
CELLS = {row["name"]: row for row in tomllib.loads((Path(__file__).resolve().parents[2] / "tests" / "data"
                                                   / "sheet_cells.toml").read_text(encoding="utf-8"))["cell"]}


@pytest.mark.parametrize("row", list(CELLS.values()), ids=list(CELLS))
def test_a_marker_cell_is_quoted_where_it_must_be(row):
    assert marker_cell(row["text"], row["separator"], row["sheet"]) == row["cell"]


# ---- read_csv: the spreadsheet form reads as plain CSV does ---------------------------------------

BENCH = """
[channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = -0.2 } }
"""
SAME_RUNS = {  # (the form's separators, header's extras, captures)
    "German, markers and a note": (SheetForm(True), dict(markers=True, note="a \"run\"; of tests"), False),
    "English, plain": (SheetForm(False), dict(), False),
    "English, a bench's values": (SheetForm(False), dict(bench="bench"), False),
    "German, captures and markers": (SheetForm(True), dict(trigger="ch0:rising:1, hysteresis 0, 0 readings "
                                                                   "before it, no time-out", markers=True), True),
    "Windows's own settings: ';' and a point": (SheetForm(False, ";", "."), dict(markers=True), False),
}


@pytest.mark.parametrize("form, extras, captured", list(SAME_RUNS.values()), ids=list(SAME_RUNS))
def test_read_csv_of_the_spreadsheet_form_is_that_of_plain_csv(tmp_path, zone, form, extras, captured):
    zone("Europe/Paris")
    if extras.get("bench"):
        (tmp_path / "bench.toml").write_text(BENCH)
        extras = dict(extras, bench=m.read_bench(tmp_path / "bench.toml"))
    head = header(START, **extras)
    markers = {0: ["=start", "x,y;z"], 2: ['"quoted"']} if extras.get("markers") else None
    batches = [([0.0, 0.25, 0.5], [[1.0, float("nan")], [1.5e-5, -2.5], [-5.12, 5.12]], markers),
               ([0.75, 1.0], [[0.1, 0.2], [float("nan"), float("nan")]], None)]
    zero = START + dt.timedelta(seconds=0.75)
    captures = [(0, "# capture 1: ch0 rose through 1 V; time zero ...", START),
                (1, "# capture 2: ch0 rose through 1 V; time zero ...", zero)] if captured else []
    if captured:
        batches[1] = ([0.0, 0.25], batches[1][1], {1: ["@two"]})
    write(tmp_path / "plain.csv", head, batches, captures=captures)
    write(tmp_path / "sheet.csv", head, batches, sheet=form, captures=captures)
    plain, sheet = m.read_csv(tmp_path / "plain.csv"), m.read_csv(tmp_path / "sheet.csv")
    same_recording(sheet, plain)
    assert len(plain) == 5 and np.isnan(plain.volts[1][0])
    if extras.get("markers"):
        assert plain.markers[0] == (0.0, "=start | x,y;z")
    if captured:
        meta = Path(f"{tmp_path / 'sheet.csv'}.meta.txt").read_text()
        assert "time zero ...; from row 1\n" in meta and "time zero ...; from row 4\n" in meta


QUOTED = {  # markers that begin with "'": what a reader takes back from a spreadsheet's cell
    "before a formula": "'=1+1",
    "two before a sign": "''-3 dB",
    "before text": "'tis",
    "alone": "'",
}


@pytest.mark.parametrize("text", list(QUOTED.values()), ids=list(QUOTED))
def test_a_marker_that_begins_with_a_quote_reads_back_as_it_was_typed(tmp_path, zone, text):
    zone("UTC")
    head = header(START, markers=True)
    batches = [([0.0, 0.25], [[1.0, 2.0], [1.5, 2.5]], {0: [text]})]
    write(tmp_path / "plain.csv", head, batches)
    write(tmp_path / "sheet.csv", head, batches, sheet=SheetForm(True))
    plain, sheet = m.read_csv(tmp_path / "plain.csv"), m.read_csv(tmp_path / "sheet.csv")
    assert plain.markers == sheet.markers == [(0.0, text)]


LINE_LIKE = {  # characters that are no control character to the writers, but end a line to str.splitlines
    "line separator U+2028": "a\u2028b",
    "paragraph separator U+2029": "a\u2029b",
    "next line U+0085": "a\x85b",
}


@pytest.mark.parametrize("text", list(LINE_LIKE.values()), ids=list(LINE_LIKE))
def test_a_note_and_a_marker_that_hold_a_line_separator_read_back_whole(tmp_path, zone, text):
    zone("Europe/Paris")
    head = header(START, markers=True, note=f"note {text}")
    batches = [([0.0, 0.25], [[1.0, 2.0], [1.5, 2.5]], {1: [f"mark {text}"]})]
    write(tmp_path / "plain.csv", head, batches)
    write(tmp_path / "sheet.csv", head, batches, sheet=SheetForm(True))
    plain, sheet = m.read_csv(tmp_path / "plain.csv"), m.read_csv(tmp_path / "sheet.csv")
    same_recording(sheet, plain)
    assert plain.markers == [(0.25, f"mark {text}")] and plain.note == f"note {text}"


def edit_meta(path, old, new):
    meta = Path(f"{path}.meta.txt")
    meta.write_bytes(meta.read_bytes().replace(old, new))


META_EDITS = {  # what is done to the meta file: the error read_csv raises
    "columns of another run, in another order": (lambda path: edit_meta(path, b"ch0_V,ch1_V", b"ch1_V,ch0_V"),
                                                 "its meta file .* gives the columns 'time_utc,elapsed_s,ch1_V"),
    "a column fewer": (lambda path: edit_meta(path, b"ch0_V,ch1_V\r", b"ch0_V\r"), "gives the columns"),
    "bytes that are no UTF-8": (lambda path: edit_meta(path, b"# unit: V", b"# unit: \xff"),
                                r"meta.txt: not UTF-8 text \(byte \d+\)"),
    "no data line": (lambda path: edit_meta(path, b"# data:", b"# gone:"), "no '# data:' and '# columns:' lines"),
    "no start line": (lambda path: edit_meta(path, b"# start:", b"# begun:"), "no '# start:' line"),
}


CRAFTED_ROWS = {  # a marked recording's second row, in either form: a row no writer writes
    "a quote left open": '"open',
    "a cell past csv's bound": "x" * 200_000,
}


@pytest.mark.parametrize("sheet", [False, True], ids=["plain CSV", "spreadsheet form"])
@pytest.mark.parametrize("cell", list(CRAFTED_ROWS.values()), ids=list(CRAFTED_ROWS))
def test_a_marker_cell_no_writer_writes_is_a_value_error_naming_the_file(tmp_path, zone, sheet, cell):
    zone("UTC")
    path = tmp_path / "run.csv"
    write(path, header(START, markers=True), [([0.0], [[1.0, 2.0]], None)], sheet=SheetForm(True) if sheet else None)
    with open(path, "a", newline="") as f:
        f.write("2026-12-11 16:28:33,000;1,000000;1,0;2,0;" if sheet else "2026-12-11T16:28:33.000000Z,1.000000,1,2,")
        f.write(cell + ("\r\n" if sheet else "\n"))
    with pytest.raises(ValueError, match="run.csv: a row is not a reading"):
        m.read_csv(path)


@pytest.mark.parametrize("edit, error", list(META_EDITS.values()), ids=list(META_EDITS))
def test_a_meta_file_that_does_not_tell_its_data_file_is_a_clear_error(tmp_path, zone, edit, error):
    zone("UTC")
    path = tmp_path / "run.csv"
    write(path, header(START), [([0.0, 0.5], [[1.0, 2.0], [3.0, 4.0]], None)], sheet=SheetForm(True))
    edit(path)
    with pytest.raises(ValueError, match=error):
        m.read_csv(path)


def test_the_spreadsheet_form_without_its_meta_file_is_an_error_naming_it(tmp_path, zone):
    zone("UTC")
    path = tmp_path / "run.csv"
    write(path, header(START), [([0.0], [[1.0, 2.0]], None)], sheet=SheetForm(False))
    os.remove(f"{path}.meta.txt")
    with pytest.raises(FileNotFoundError, match="run.csv.meta.txt is missing"):
        m.read_csv(path)


def test_acquire_writes_the_spreadsheet_form_that_reads_back_as_it_took_it(tmp_path):
    path = tmp_path / "run.csv"
    with m.Card(simulate=True) as card:
        taken = card.acquire(20, 0, count=1, output=path, format="spreadsheet", locale="fr_FR", note="n",
                             progress=False, keep="all")
    read = m.read_csv(path)
    np.testing.assert_array_equal(read.elapsed, [float(f"{e:.6f}") for e in taken.elapsed])
    np.testing.assert_array_equal(read.volts[0], taken.volts[0])
    assert read.note == "n" == taken.note and read.start == taken.start
    assert path.read_text(encoding="utf-8").startswith("time_local;elapsed_s;ch0_V;ch1_V\n")


# ---- Markers in a run -------------------------------------------------------------------------


def test_markers_from_another_thread_each_land_once_in_order(tmp_path):
    """A thread marks while the run goes on: every marker is on a row, once,
    in the order given, and the summary counts and lists them."""
    given = [f"mark {n}" for n in range(1, 201)]
    path = tmp_path / "run.csv"
    done, seen = threading.Event(), []
    with m.Card(simulate=True) as card:
        def marker_thread():
            for text in given:
                card.mark(text)
                time.sleep(0.0002)  # beside the readings, not all before one
            done.set()

        def on_reading(reading):
            if len(seen) == 1:
                threading.Thread(target=marker_thread).start()
            seen.append(done.is_set())
            return not (len(seen) > 2 and seen[-2])  # one reading after the last marker came, to carry it

        recording = card.acquire(None, 0.0005, count=1, output=path, markers=True, progress=False, keep="all",
                                 on_reading=on_reading)
    read = m.read_csv(path)
    assert [t for _, cell in read.markers for t in cell.split(" | ")] == given
    assert [text for _, text in read.markers] == [text for _, text in recording.markers]
    assert len(read.markers) > 1
    np.testing.assert_allclose([e for e, _ in read.markers], [e for e, _ in recording.markers], atol=1e-6)
    assert read.comments[-1].endswith(f"; {len(read.markers)} markers; SIMULATED card")
    lines = path.read_text().splitlines()
    assert [line.split(": ", 1)[1] for line in lines if line.startswith("# marker at")] == [
        text for _, text in read.markers]


def test_a_marker_before_a_reading_is_on_that_reading_s_row(tmp_path):
    path = tmp_path / "run.csv"
    with m.Card(simulate=True) as card:
        def on_reading(reading):
            if reading.index == 3:
                card.mark("after reading 3")
        card.acquire(6, 0, count=1, output=path, markers=True, progress=False, on_reading=on_reading)
    rows = [line for line in path.read_text().splitlines() if not line.startswith(("#", "time_utc"))]
    assert [row.rsplit(",", 1)[1] for row in rows] == ["", "", "", "", "after reading 3", ""]


def test_a_marker_after_the_last_row_is_said_to_be_left_out(tmp_path):
    with m.Card(simulate=True) as card:
        def on_reading(reading):
            if reading.index == 2:
                card.mark("too late")
        with pytest.warns(RuntimeWarning, match="after the last row are not in the recording: too late"):
            run = card.acquire(3, 0, count=1, output=tmp_path / "run.csv", markers=True, progress=False,
                               on_reading=on_reading)
    assert run.markers == [] and m.read_csv(tmp_path / "run.csv").markers == []


def test_a_run_without_markers_or_note_writes_todays_lines(tmp_path):
    path = tmp_path / "run.csv"
    with m.Card(simulate=True) as card:
        card.acquire(2, 0, count=1, output=path, progress=False)
    text = path.read_text()
    assert "note" not in text and "marker" not in text
    assert "\ntime_utc,elapsed_s,ch0_V,ch1_V\n" in text


@pytest.mark.parametrize("form", [None, SheetForm(True)], ids=["plain CSV", "spreadsheet form"])
def test_parts_by_size_count_a_markers_bytes_not_its_characters(tmp_path, zone, form):
    """Markers of text beyond ASCII, two or three bytes a character: every
    part but the last within the size asked for, as the disk counts it."""
    zone("UTC")
    marker = "température élevée " + "✓" * 20  # 39 characters, 81 bytes
    batches = [(np.arange(60) * 0.5, np.zeros((60, 2)), {row: [marker] for row in range(60)})]  # one batch: cut inside
    writer = write(tmp_path / "run.csv", header(START, markers=True), batches, sheet=form, split=SplitRule.of("1kB"))
    continued = len(f"# continued in: {os.path.basename(writer.parts[-1])}\n")  # counted, wherever it goes
    assert len(writer.parts) >= 4
    for part in writer.parts[:-1]:
        assert os.path.getsize(part) + (0 if form is None else continued) <= 1000, part
    whole = m.read_csv([str(p) for p in writer.parts])
    assert len(whole) == 60 and [text for _, text in whole.markers] == [marker] * 60


MISUSES = {  # acquire's arguments: what the error says
    "an unknown form": (dict(format="xlsx", output="x.csv"), ValueError, "format must be 'csv' or 'spreadsheet'"),
    "the form needs a file": (dict(format="spreadsheet"), ValueError, "give output="),
    "a bad locale": (dict(format="spreadsheet", output="x.csv", locale="german"), ValueError, "such as 'de_DE'"),
    "a locale for plain CSV": (dict(output="x.csv", locale="de_DE"), ValueError, "goes with format='spreadsheet'"),
    "both splits": (dict(output="x.csv", split_at="midnight", split_every="1h"), ValueError, "give one"),
    "a time of day not HH:MM": (dict(output="x.csv", split_at="7:00"), ValueError, "'HH:MM'"),
    "past the day": (dict(output="x.csv", split_at="24:00"), ValueError, "'HH:MM'"),
    "split_at needs a file": (dict(split_at="midnight"), ValueError, "give output="),
    "split_at and a trigger": (dict(output="x.csv", split_at="midnight", trigger="ch0>1"), ValueError, "split_at"),
    "an empty note": (dict(note=""), ValueError, "not empty"),
    "a note of spaces and control characters": (dict(note=" \t\x00"), ValueError, "more than spaces"),
    "a note of C1 controls": (dict(note="\u009b\u0085"), ValueError, "more than spaces"),
    "a note not a text": (dict(note=5), ValueError, "note must be a text"),
    "markers not a bool": (dict(markers="yes"), ValueError, "markers must be True or False"),
}


@pytest.mark.parametrize("arguments, error, words", list(MISUSES.values()), ids=list(MISUSES))
def test_acquire_refuses_what_it_cannot_write(tmp_path, monkeypatch, arguments, error, words):
    monkeypatch.chdir(tmp_path)
    with m.Card(simulate=True) as card, pytest.raises(error, match=words):
        card.acquire(2, 0, progress=False, **arguments)
    assert not os.listdir(tmp_path)


def test_a_meta_file_that_holds_something_is_refused_before_the_data_file_is_made(tmp_path):
    (tmp_path / "run.csv.meta.txt").write_text("# another run's\n")
    with m.Card(simulate=True) as card, pytest.raises(ValueError, match="run.csv.meta.txt holds something"):
        card.acquire(2, 0, output=tmp_path / "run.csv", format="spreadsheet", progress=False)
    assert os.listdir(tmp_path) == ["run.csv.meta.txt"]


def test_overwrite_keeps_the_recording_it_would_replace_where_the_meta_file_cannot_be_written(tmp_path):
    (tmp_path / "run.csv").write_text("an earlier run's rows\n")
    (tmp_path / "run.csv.meta.txt").mkdir()  # no file can be written there, whoever runs the test
    with m.Card(simulate=True) as card, pytest.raises(OSError, match="cannot write .*run.csv.meta.txt"):
        card.acquire(1, 0, output=tmp_path / "run.csv", format="spreadsheet", overwrite=True, progress=False)
    assert (tmp_path / "run.csv").read_text() == "an earlier run's rows\n"
    (tmp_path / "run.csv.meta.txt").rmdir()
    with m.Card(simulate=True) as card:
        card.acquire(1, 0, output=tmp_path / "run.csv", format="spreadsheet", overwrite=True, progress=False)
    assert (tmp_path / "run.csv").read_bytes().lstrip(b"\xef\xbb\xbf").startswith(b"time_local")


def test_mark_outside_a_run_that_takes_markers_says_why():
    with m.Card(simulate=True) as card:
        with pytest.raises(RuntimeError, match=r"acquire\(markers=True\)"):
            card.mark("too early")
        with pytest.raises(RuntimeError, match="none is"):
            card.acquire(2, 0, progress=False, on_reading=lambda r: card.mark("no markers asked for"))
        with pytest.raises(ValueError, match="not empty"):
            card.acquire(2, 0, progress=False, markers=True, on_reading=lambda r: card.mark(""))


# ---- Calendar parts ---------------------------------------------------------------------------


def paris(*when):
    """A local time of Paris's, as UTC (the zone set)."""
    return dt.datetime.fromtimestamp(time.mktime((*when, 0, 0, 0, -1)), UTC)


DAYS = {  # (start local, hours of readings, split_at, spreadsheet form): the parts' names and readings
    "spring forward: a day of 23 hours": ((2026, 3, 28, 20, 0), 60, "midnight", False,
                                          [("2026-03-28", 8), ("2026-03-29", 46), ("2026-03-30", 48),
                                           ("2026-03-31", 18)]),
    "fall back: a day of 25 hours": ((2026, 10, 24, 20, 0), 60, "midnight", True,
                                     [("2026-10-24", 8), ("2026-10-25", 50), ("2026-10-26", 48),
                                      ("2026-10-27", 14)]),
    "a time of day the clock skips": ((2026, 3, 28, 20, 0), 30, "02:30", False,
                                      [("2026-03-28", 12), ("2026-03-29", 47), ("2026-03-30", 1)]),
    "a run before the day's start begins in the day before": ((2026, 12, 11, 3, 0), 6, "06:00", False,
                                                               [("2026-12-10", 6), ("2026-12-11", 6)]),
}


@pytest.mark.parametrize("begun, hours, split_at, sheet, parts", list(DAYS.values()), ids=list(DAYS))
def test_calendar_parts_are_a_local_day_each_named_by_its_date(tmp_path, zone, begun, hours, split_at, sheet,
                                                               parts):
    """A reading every half hour, written by the writer: each part holds the
    readings of its day of the Paris clock, whatever its length, none lost
    or twice, and read_csv joins them back."""
    zone("Europe/Paris")
    start = paris(*begun)
    elapsed = np.arange(hours * 2) * 1800.0
    volts = np.stack([np.arange(hours * 2) / 100, -np.arange(hours * 2) / 100], axis=1)
    form = SheetForm(comma=True) if sheet else None
    batches = [(elapsed[k:k + 7], volts[k:k + 7], {0: [f"at {k}"]}) for k in range(0, len(elapsed), 7)]
    writer = write(tmp_path / "run.csv", header(start, markers=True), batches, sheet=form,
                   split=DayRule.of(split_at))
    assert [os.path.basename(p) for p in writer.parts] == [f"run-{day}.csv" for day, _ in parts]
    read = [m.read_csv(p) for p in writer.parts]
    assert [(r.part, len(r)) for r in read] == [(n, count) for n, (_, count) in enumerate(parts, 1)]
    for day, recording in zip([day for day, _ in parts], read):
        ends = DayRule.of(split_at)
        assert {ends.day(t.astype("datetime64[us]").astype(np.int64) / 1e6).isoformat()
                for t in recording.times()} == {day}
    whole = m.read_csv(str(tmp_path / "run-*.csv"))
    np.testing.assert_array_equal(whole.elapsed, elapsed)
    np.testing.assert_array_equal(whole.volts[1], volts[:, 1].astype(np.float32))
    assert [text for _, text in whole.markers] == [f"at {k}" for k in range(0, len(elapsed), 7)]
    last = writer.parts[-1] + (".meta.txt" if sheet else "")
    assert Path(last).read_text().count("# marker at") == len(whole.markers)
    continued = Path(writer.parts[0] + (".meta.txt" if sheet else "")).read_text()
    assert f"# continued in: run-{parts[1][0]}.csv" in continued


def test_calendar_parts_of_acquire_refuse_a_part_that_is_there(tmp_path):
    today = dt.date.today()
    for day in (today - dt.timedelta(days=1), today):
        (tmp_path / f"run-{day.isoformat()}.csv").write_text("# something\n")
    with m.Card(simulate=True) as card, pytest.raises(ValueError, match="holds something already"):
        card.acquire(2, 0, output=tmp_path / "run.csv", split_at="00:00", progress=False)
