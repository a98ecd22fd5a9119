"""What the package's writer writes, byte for byte, against the files kept in
tests/data/written/python: every form (plain CSV, the spreadsheet form with its
meta file), parts by time, by size and by the local calendar's days,
captures, markers, a note and a bench's values, for fixed readings. A change
to the writer that moves a byte of any of them fails here, naming the file.

Where a change to the recording format is meant, write the files anew and
read the difference before it is committed:
    MORVANTE_WRITE_GOLDEN=1 ctest --preset native -R python.tests.written_bytes
"""
import datetime as dt
import os
import re
import time
from pathlib import Path

import numpy as np
import pytest

import morvanteportio as m
from morvanteportio.schedule import Totals
from morvanteportio.writing import CsvWriter, DayRule, Header, SheetForm, SplitRule

GOLDEN = Path(__file__).resolve().parents[2] / "tests" / "data" / "written" / "python"
UTC = dt.timezone.utc
START = dt.datetime(2026, 12, 11, 22, 58, 32, 57500, tzinfo=UTC)  # .0575: a half millisecond; 23:58 in Paris
BENCH = """
[channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = -0.2 } }
"""
TRIGGER = "ch0:rising:1, hysteresis 0, 0 readings before it, no time-out"
NAN = float("nan")


def readings(n, step, markers_every=0):
    """`n` readings `step` seconds apart, in batches of 7: volts that need
    nine digits, a missing value, full scale; a marker every
    `markers_every` rows (with a separator, a quote, a formula in turn)."""
    elapsed = np.arange(n) * step
    volts = np.stack([np.linspace(-5.12, 5.12, n), np.linspace(1.5e-5, 3.3, n)], axis=1).astype(np.float32)
    volts[n // 3, 1] = NAN
    texts = ["valve a, b", 'say "hi"', "=1+1", "-3 dB; low", "plain"]
    batches = []
    for k in range(0, n, 7):
        marks = {row - k: [texts[row % len(texts)]] for row in range(k, min(k + 7, n))
                 if markers_every and row % markers_every == 0}
        if markers_every and k == 0:
            marks[1] = ["two", "at once"]
        batches.append((elapsed[k:k + 7], volts[k:k + 7], marks or None))
    return batches


CASES = {  # the header's extras, the form, the split, the readings, whether a capture moves time zero
    "plain CSV": (dict(), None, None, readings(10, 0.5), False),
    "plain CSV, markers and a note": (dict(markers=True, note="valve test, \"second\"; é"), None, None,
                                      readings(10, 0.5, 3), False),
    "plain CSV, a bench's values": (dict(bench=True), None, None, readings(9, 0.25), False),
    "plain CSV, triggered, two captures": (dict(trigger=TRIGGER, markers=True), None, None,
                                           readings(14, 0.125, 4), True),
    "the spreadsheet form, decimal comma": (dict(markers=True, note="température", bench=True), SheetForm(True),
                                            None, readings(10, 0.5, 2), False),
    "the spreadsheet form, decimal point": (dict(), SheetForm(False), None, readings(8, 0.001), False),
    "the spreadsheet form, Windows's own separators": (dict(markers=True), SheetForm(False, ";", "."), None,
                                                       readings(6, 1.0, 1), False),
    "the spreadsheet form, triggered": (dict(trigger=TRIGGER, markers=True), SheetForm(True), None,
                                        readings(14, 0.125, 5), True),
    "parts by time": (dict(markers=True), None, SplitRule.of("2s"), readings(20, 0.5, 6), False),
    "parts by time, the spreadsheet form": (dict(), SheetForm(True), SplitRule.of(1.5), readings(12, 0.5), False),
    "parts by size": (dict(note="n"), None, SplitRule.of("1kB"), readings(40, 0.25), False),
    "parts by size, the spreadsheet form": (dict(markers=True), SheetForm(False), SplitRule.of("1kB"),
                                            readings(40, 0.25, 9), False),
    "parts by size, a row that ends at the size to the byte": (dict(note="n"), None, SplitRule(size=1049),
                                                               readings(40, 0.25), False),
    "parts by size, the spreadsheet form, a row that ends at the size to the byte": (
        dict(markers=True), SheetForm(False), SplitRule(size=1053), readings(40, 0.25, 9), False),
    "parts by day": (dict(markers=True), None, DayRule.of("midnight"), readings(30, 1800.0, 5), False),
    "parts by day at 06:00, the spreadsheet form": (dict(), SheetForm(True), DayRule.of("06:00"),
                                                    readings(30, 1800.0), False),
}


@pytest.fixture
def paris(monkeypatch):
    """The local zone Europe/Paris for the test (the one before it after)."""
    monkeypatch.setenv("TZ", "Europe/Paris")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def write(folder, extras, form, split, batches, captured):
    """The recording run.csv in `folder`, written by the writer alone, with
    its files synced as a run that asks for it has them (sync_every 0)."""
    extras = dict(extras)
    if extras.pop("bench", False):
        extras["bench"] = m.read_bench("bench.toml")  # its name as given: the '# bench:' line says it
    head = Header(START, channels=[0, 1], count=10, interval=0.5, library="/lib/libmorvanteportio.so",
                  version="9.9", simulated=True, **extras)
    writer = CsvWriter(folder / "run.csv", head, split=split, sheet=form, sync_every=0 if split else None)
    zero_at = 0.0  # the elapsed time of the last capture's first reading
    try:
        for k, (elapsed, volts, markers) in enumerate(batches):
            if captured and k in (0, 1):
                zero_at = float(elapsed[0])
                writer.capture(f"# capture {k + 1}: ch0 rose through 1 V; time zero at its reading",
                               START + dt.timedelta(seconds=zero_at))
            elapsed = elapsed - zero_at
            marks = None if head.trigger is None else np.arange(len(elapsed)) == 0
            writer.rows(np.asarray(elapsed, dtype=np.float64), volts, marks, markers)
        totals = Totals(taken=sum(len(b[0]) for b in batches), skipped=1, late=2, worst_late=0.0125, seconds=4.5,
                        simulated=True, markers=writer.markers if head.markers else None)
        writer.end(totals)
    finally:
        writer.close()


def folder_name(case):
    """The case's folder under tests/data/written/python: letters, digits and '_'
    alone, a name every system's checkout can hold."""
    return re.sub(r"[^A-Za-z0-9]+", "_", case).strip("_")


@pytest.mark.parametrize("extras, form, split, batches, captured", list(CASES.values()), ids=list(CASES))
def test_the_writer_writes_each_form_as_it_always_has(tmp_path, monkeypatch, paris, request, extras, form, split,
                                                      batches, captured):
    case = request.node.callspec.id
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bench.toml").write_text(BENCH)
    out = tmp_path / "out"
    out.mkdir()
    write(out, extras, form, split, batches, captured)
    written = {p.name: p.read_bytes() for p in sorted(out.iterdir())}
    golden = GOLDEN / folder_name(case)
    if os.environ.get("MORVANTE_WRITE_GOLDEN"):
        golden.mkdir(parents=True, exist_ok=True)
        for old in golden.iterdir():
            old.unlink()
        for name, data in written.items():
            (golden / name).write_bytes(data)
    kept = {p.name: p.read_bytes() for p in sorted(golden.iterdir()) if p.name != ".gitattributes"}
    assert sorted(written) == sorted(kept), "the files written are not those kept"
    for name, data in written.items():
        assert data == kept[name], f"{name} differs from tests/data/written/python/{golden.name}/{name}"
    if split:
        assert len(written) > (2 if form else 1), "a split case that made one part tests no cut"
