"""Recordings in the spreadsheet form, opened by a real spreadsheet.

adcread and the Python package each record on the simulated card, with a
bench file (a channel in its unit), a reading without a value and markers
whose texts hold the separators, quotes and a formula's '='. Debian's
LibreOffice Calc, headless, converts each file to .xlsx as a person in that
language opens it (the Text Import dialog: UTF-8, the separator the file
was written with, the language, "Detect special numbers"), and openpyxl
reads the workbook back: the times are dates equal to the recording's to
the millisecond, every volts and value cell is a number equal to the file's
text, a reading without a value is an empty cell, no cell is a formula, and
each marker is the text on its row.
"""
import csv
import datetime as dt
import os
import shutil
import subprocess
import sys
import zoneinfo
from pathlib import Path

import pytest

openpyxl = pytest.importorskip("openpyxl", reason="python3-openpyxl (scripts/setup.sh installs it)")
from morvanteportio import Card, read_csv  # noqa: E402

ADCREAD = os.environ["ADCREAD"]
SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
ZONE = "Europe/Paris"

# (locale, field separator the form takes there, LibreOffice's language number)
LOCALES = {
    "en_US": (",", 1033),
    "de_DE": (";", 1031),
    "fr_FR": (";", 1036),
}

BENCH = """\
[channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.5, offset = 0.125 } }

[channel.1]
name = "probe"
"""

# Markers as people type them: separators, quotes, a formula's first character.
MARKERS = ['valve "A", opened; 5 bar', "=1+1 (not a formula)"]
NOTE = "class 3B; Säule 2, run 1"


def soffice_env(locale, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG"))}
    env.update({"LC_ALL": f"{locale}.UTF-8", "LANG": f"{locale}.UTF-8", "HOME": str(home), "TZ": ZONE})
    return env


def run_adcread(folder, locale):
    """A recording by adcread: two good readings, then the card dies (no value)."""
    bench = folder / "bench.toml"
    bench.write_text(BENCH)
    out = folder / "adcread.csv"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MORVANTE_SIM_", "LC_", "LANG"))}
    env.update({"LC_ALL": f"{locale}.UTF-8", "TZ": ZONE, "MORVANTE_SIM_CONVERSION_US": "0",
                # the probe is conversion 1, readings 1 and 2 take conversions 2 to 9
                "MORVANTE_SIM_CARD": "dies-after:9"})
    r = subprocess.run([ADCREAD, "--simulate", "--config", str(bench), "--count", "2", "--readings", "4",
                        "--interval", "0", "--format", "spreadsheet", "--note", NOTE, "--markers",
                        "-o", str(out)], input="".join(m + "\n" for m in MARKERS), env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return out


def run_python(folder, locale):
    """The same by the Python package: a marker from on_reading, the last reading without a value."""
    bench = folder / "bench-py.toml"
    bench.write_text(BENCH)
    out = folder / "python.csv"
    script = f"""
from morvanteportio import Card
marks = iter({MARKERS!r})
with Card(simulate=True, config={str(bench)!r}) as card:
    def on_reading(reading):
        if reading.index in (1, 2):
            card.mark(next(marks))
    card.acquire(4, 0, count=2, output={str(out)!r}, format="spreadsheet", note={NOTE!r}, markers=True,
                 on_reading=on_reading)
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MORVANTE_SIM_", "LC_", "LANG"))}
    env.update({"LC_ALL": f"{locale}.UTF-8", "TZ": ZONE, "MORVANTE_SIM_CONVERSION_US": "0",
                "MORVANTE_SIM_CARD": "dies-after:13"})
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return out


def rows_of(path, separator):
    """The file's header and rows, as the csv module reads them."""
    text = path.read_bytes().decode("utf-8-sig")
    table = list(csv.reader(text.splitlines(), delimiter=separator))
    return table[0], table[1:]


def convert(files, folder, locale, home):
    separator, language = LOCALES[locale]
    profile = (home / "profile").as_uri()
    # Field separator, text delimiter ("), UTF-8 (76), from line 1, no column
    # types, the language, quoted fields not forced to text, special numbers
    # (dates, times) detected.
    infilter = f"CSV:{ord(separator)},34,76,1,,{language},false,true"
    r = subprocess.run([SOFFICE, "--headless", "--norestore", f"-env:UserInstallation={profile}",
                        f"--infilter={infilter}", "--convert-to", "xlsx", "--outdir", str(folder),
                        *map(str, files)], env=soffice_env(locale, home), capture_output=True, text=True,
                       timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    converted = [folder / (Path(f).stem + ".xlsx") for f in files]
    assert all(c.exists() for c in converted), r.stdout + r.stderr
    return converted


def local_times(path):
    """The recording's times (read back through its meta file), in the zone's local time, to the millisecond."""
    recording = read_csv(path)
    zone = zoneinfo.ZoneInfo(ZONE)
    times = []
    for elapsed in recording.elapsed.tolist():
        moment = recording.start + dt.timedelta(microseconds=round(elapsed * 1e6))
        local = moment.astimezone(zone).replace(tzinfo=None)
        times.append(local.replace(microsecond=0) + dt.timedelta(milliseconds=round(local.microsecond / 1000)))
    return times


def check_workbook(book, data, separator):
    header, rows = rows_of(data, separator)
    sheet = openpyxl.load_workbook(book).active
    cells = list(sheet.iter_rows())
    assert [c.value for c in cells[0]] == header, "the header line, its first cell without a BOM"
    assert header[0] == "time_local" and header[-1] == "marker"
    assert len(cells) - 1 == len(rows) == 4
    decimal = "," if separator == ";" else "."
    times = local_times(data)
    markers = []
    for k, (row, texts) in enumerate(zip(cells[1:], rows)):
        time_cell = row[0]
        assert isinstance(time_cell.value, dt.datetime), f"row {k}: {time_cell.value!r} is text, not a date"
        assert abs(time_cell.value - times[k]) < dt.timedelta(microseconds=500), (k, time_cell.value, times[k])
        for column, (cell, text) in enumerate(zip(row[1:-1], texts[1:-1]), start=1):
            name = header[column]
            assert cell.data_type != "f", f"row {k}, {name}: a formula"
            if text == "":
                assert cell.value is None, f"row {k}, {name}: {cell.value!r} where the file has no value"
            else:
                assert isinstance(cell.value, (int, float)), f"row {k}, {name}: {cell.value!r} is not a number"
                assert cell.value == float(text.replace(decimal, ".")), (k, name, cell.value, text)
        marker = row[len(header) - 1]
        assert marker.data_type != "f", f"row {k}: the marker became a formula"
        assert (marker.value or "") == texts[-1], (k, marker.value, texts[-1])
        markers.append(texts[-1])
    no_value = [k for k, texts in enumerate(rows) if texts[2] == ""]
    assert no_value, "a reading without a value"
    written = " | ".join(m for m in markers if m)
    for text in MARKERS:
        assert text in written.replace("'=", "="), f"{text!r} not among the markers {markers!r}"


@pytest.mark.skipif(SOFFICE is None, reason="libreoffice-calc-nogui (scripts/setup.sh installs it)")
@pytest.mark.parametrize("locale", LOCALES)
def test_libreoffice_reads_dates_numbers_empty_cells_and_markers(tmp_path, locale):
    separator = LOCALES[locale][0]
    files = [run_adcread(tmp_path, locale), run_python(tmp_path, locale)]
    for f in files:
        assert Path(str(f) + ".meta.txt").exists(), f"{f.name} without its meta file"
        assert rows_of(f, separator)[0][0] == "time_local", f"{f.name} is not in {locale}'s separators"
    books = convert(files, tmp_path / "xlsx", locale, tmp_path)
    for book, data in zip(books, files):
        check_workbook(book, data, separator)
