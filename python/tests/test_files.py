"""read_csv on files that adcread wrote, and the plot."""
import csv
import datetime as dt
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import morvanteportio as m
from morvanteportio.plot import plot


def csv_columns(path):
    rows = list(csv.reader(line for line in path.read_text().splitlines() if not line.startswith("#")))
    return rows[0], rows[1:]


def test_read_csv_gives_back_what_adcread_wrote(adcread, tmp_path):
    path = tmp_path / "run.csv"
    adcread("--readings", "8", "--interval", "0", "--count", "3", "--format", "csv", "-o", str(path),
            MORVANTE_SIM_CH0="sine:2:10", MORVANTE_SIM_CARD="dies-after:28")
    run = m.read_csv(path)
    header, rows = csv_columns(path)
    assert run.channels == [0, 1] and len(run) == 8
    assert run.count == 3 and run.interval == 0 and run.library.endswith("libmorvanteportio-sim.so")
    assert run.skipped == 0 and not run.interrupted
    for i, row in enumerate(rows):
        assert run.elapsed[i] == float(row[1])
        for channel, cell in zip((0, 1), row[2:]):
            expected = np.float32(float(cell))
            if math.isnan(expected):
                assert math.isnan(run.volts[channel][i])
            else:
                assert run.volts[channel][i] == expected, "nine digits give back the very float32"
    assert any(math.isnan(v) for v in run.volts[1]) and not math.isnan(run.volts[0][0])
    start = next(line for line in path.read_text().splitlines() if line.startswith("# start: "))
    assert run.start == dt.datetime.fromisoformat(start[9:-1]).replace(tzinfo=dt.timezone.utc)
    assert str(run.times()[0]) == rows[0][0][:-1]


def test_read_csv_of_one_channel(adcread, tmp_path):
    path = tmp_path / "one.csv"
    adcread("--channel", "1", "--readings", "2", "--interval", "0", "--format", "csv", "-o", str(path))
    run = m.read_csv(path)
    assert run.channels == [1] and run.volts[1].dtype == np.float32


BAD_CSV = {
    "empty": "",
    "not adcread's header": "a,b,c\n1,2,3\n",
    "short row": "time_utc,elapsed_s,ch0_V\nx,0.1\n",
    "not a number": "time_utc,elapsed_s,ch0_V\nx,zero,1.0\n",
    "channel 7": "time_utc,elapsed_s,ch7_V\nx,0.1,1.0\n",
    "channel -1": "time_utc,elapsed_s,ch-1_V\nx,0.1,1.0\n",
    "a channel twice": "time_utc,elapsed_s,ch0_V,ch0_V\nx,0.1,1.0,1.0\n",
    "an infinite voltage": "time_utc,elapsed_s,ch0_V\nx,0.1,inf\n",
    "an elapsed time that is no number": "time_utc,elapsed_s,ch0_V\nx,nan,1.0\n",
    "time going backwards": "time_utc,elapsed_s,ch0_V\nx,0.2,1.0\nx,0.1,1.0\n",
}


@pytest.mark.parametrize("text", list(BAD_CSV.values()), ids=list(BAD_CSV))
def test_read_csv_refuses_what_adcread_did_not_write(tmp_path, text):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError):
        m.read_csv(path)


def test_read_jsonl_gives_back_what_adcread_wrote_as_read_csv_does(adcread, tmp_path):
    common = ["--readings", "5", "--interval", "0", "--count", "2"]
    env = dict(MORVANTE_SIM_CH0="sine:2:10", MORVANTE_SIM_CARD="dies-after:15", MORVANTE_SIM_TIME="per-conversion",
               MORVANTE_SIM_CONVERSION_US="1000")  # the same values in both runs
    adcread(*common, "--format", "csv", "-o", str(tmp_path / "run.csv"), **env)
    adcread(*common, "--format", "jsonl", "-o", str(tmp_path / "run.jsonl"), **env)
    from_csv, from_jsonl = m.read_csv(tmp_path / "run.csv"), m.read_jsonl(tmp_path / "run.jsonl")
    assert from_jsonl.channels == [0, 1] and len(from_jsonl) == 5 and from_jsonl.count == 2
    for channel in (0, 1):
        assert np.array_equal(from_csv.volts[channel], from_jsonl.volts[channel], equal_nan=True)
    assert np.isnan(from_jsonl.volts[1][-1]), "null where there was no value"
    assert m.read_recording(tmp_path / "run.jsonl").channels == [0, 1]


def test_a_recording_that_acquire_wrote_reads_as_adcreads_do(tmp_path):
    with m.Card(simulate=True) as card:
        run = card.acquire(readings=4, interval=0, count=2, output=tmp_path / "run.csv")
    again = m.read_csv(tmp_path / "run.csv")
    assert np.array_equal(again.elapsed, np.round(run.elapsed, 6))
    assert np.array_equal(again.volts[0], run.volts[0]) and again.count == 2
    text = (tmp_path / "run.csv").read_text().splitlines()
    assert text[0] == f"# morvanteportio {os.environ['PROJECT_VERSION']}"
    assert text[-1].startswith("# summary: 4 readings taken")
    assert m.__version__ == os.environ["PROJECT_VERSION"]


# ---- The simulated card is always named ---------------------------------------------------


@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_a_recording_of_the_simulated_card_says_so_and_reads_back_so(adcread, tmp_path, form):
    path = tmp_path / f"run.{form}"
    adcread("--readings", "2", "--interval", "0", "--count", "1", "--format", form, "-o", str(path))
    first = path.read_text().splitlines()
    if form == "csv":
        assert "# card: SIMULATED (the simulated card answered, not a real one)" in first
        assert first[-1].endswith("; SIMULATED card")
    else:
        assert json.loads(first[0])["simulated"] is True
    assert m.read_recording(path).simulated


def test_acquire_says_simulated_in_the_file_the_recording_and_the_plot(tmp_path):
    with m.Card(simulate=True) as card:
        run = card.acquire(readings=2, interval=0, count=1, output=tmp_path / "run.csv")
    assert run.simulated and m.read_csv(tmp_path / "run.csv").simulated
    lines = (tmp_path / "run.csv").read_text().splitlines()
    assert lines[1] == "# card: SIMULATED (the simulated card answered, not a real one)"
    assert lines[-1].endswith("; SIMULATED card")
    assert "SIMULATED" in plot(run).axes[0].get_title()


@pytest.mark.parametrize("read, name", [(m.read_csv, "two_channels.csv"), (m.read_jsonl, "two_channels.jsonl")],
                         ids=["csv", "jsonl"])
def test_a_recording_of_the_real_card_is_not_simulated_nor_is_its_plot(read, name):
    run = read(RECORDINGS / name)
    assert not run.simulated
    assert "SIMULATED" not in plot(run).axes[0].get_title()


@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_plot_writes_a_png_from_an_adcread_file(adcread, tmp_path, form):
    path = tmp_path / f"run.{form}"
    adcread("--readings", "20", "--interval", "0.005", "--count", "1", "--format", form, "-o", str(path),
            MORVANTE_SIM_CH1="triangle:3:20")
    picture = tmp_path / "run.png"
    result = subprocess.run([sys.executable, "-m", "morvanteportio", "plot", str(path), "-o", str(picture)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    import matplotlib.image
    height, width = matplotlib.image.imread(picture).shape[:2]
    assert (width, height) == (1000, 500)
    default = subprocess.run([sys.executable, "-m", "morvanteportio", "plot", str(path)],
                             capture_output=True, text=True, timeout=120)
    assert default.returncode == 0 and (tmp_path / "run.png").is_file()


def test_plot_draws_a_line_per_channel_with_gaps_and_units():
    run = m.Recording(start=dt.datetime(2026, 12, 11, tzinfo=dt.timezone.utc), elapsed=np.arange(4.0),
                      volts={0: np.array([1, np.nan, 1, 1], np.float32), 1: np.array([2, 2, 2, 2], np.float32)})
    figure = plot(run)
    axes = figure.axes[0]
    assert [line.get_label() for line in axes.lines] == ["channel 0", "channel 1"]
    assert np.isnan(axes.lines[0].get_ydata()[1]), "no reading leaves a gap"
    assert "(s)" in axes.get_xlabel() and "(V)" in axes.get_ylabel()


def test_plot_of_a_missing_file_says_so(tmp_path):
    result = subprocess.run([sys.executable, "-m", "morvanteportio", "plot", str(tmp_path / "none.csv")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "none.csv" in result.stderr


# ---- The sample recordings every reader reads (docs/recording-format.md) -------------------

RECORDINGS = Path(__file__).resolve().parents[2] / "tests" / "data" / "recordings"
TWO_CHANNELS = {0: [1.24936008, np.nan, -5.12125063, 0.00125061069, 2.49977803],
                1: [-3.30036116, -3.30036116, 5.12125063, -0.00125061069, np.nan]}


@pytest.mark.parametrize("read, name", [(m.read_csv, "two_channels.csv"), (m.read_jsonl, "two_channels.jsonl"),
                                        (m.read_recording, "two_channels.csv"),
                                        (m.read_recording, "two_channels.jsonl"),
                                        (m.read_csv, "two_channels_sheet.csv"),
                                        (m.read_recording, "two_channels_sheet.csv"),
                                        (m.read_csv, "markers.csv"), (m.read_recording, "markers.csv")])
def test_the_sample_recording_reads_the_same_in_either_form(read, name):
    run = read(RECORDINGS / name)
    assert run.channels == [0, 1] and run.count == 10 and run.interval == 0.5
    assert run.start == dt.datetime(2026, 12, 11, 16, 11, 11, 250000, tzinfo=dt.timezone.utc)
    assert run.elapsed.tolist() == [0, 0.500125, 1.0, 1.500002, 2.001003]
    for channel, volts in TWO_CHANNELS.items():
        assert np.array_equal(run.volts[channel], np.array(volts, dtype=np.float32), equal_nan=True)
    assert (run.late, run.skipped, run.interrupted) == (1, 0, False)
    assert run.library == "/usr/lib/x86_64-linux-gnu/libmorvanteportio.so.1"


SAMPLE_MARKERS = {  # a sample: its note and markers, as read_csv gives them
    "two_channels.csv": (None, None),
    "two_channels_sheet.csv": (None, None),
    "markers.csv": ("leak test", [(0.0, "valve opened"), (1.0, "tank 2, valve A"), (1.500002, 'say "hi" | =1+1')]),
}


@pytest.mark.parametrize("name, note, markers", [(k, *v) for k, v in SAMPLE_MARKERS.items()], ids=list(SAMPLE_MARKERS))
def test_a_samples_note_and_markers_read_back_as_written(name, note, markers):
    run = m.read_csv(RECORDINGS / name)
    assert run.note == note and run.markers == markers
    assert run.comments[-1].startswith("summary: 5 readings taken")


def test_the_spreadsheet_sample_is_the_plain_one_in_another_form():
    plain, sheet = m.read_csv(RECORDINGS / "two_channels.csv"), m.read_csv(RECORDINGS / "two_channels_sheet.csv")
    assert sheet.start == plain.start and sheet.elapsed.tolist() == plain.elapsed.tolist()
    assert sheet.comments == plain.comments  # the meta file's lines less the zone, the data and the columns


def test_a_sample_cut_off_mid_line_reads_its_complete_rows():
    run = m.read_csv(RECORDINGS / "cut_off_windows.csv")
    assert run.elapsed.tolist() == [0, 0.5]
    assert run.volts[0].tolist() == [np.float32(1.24936008), np.float32(2.49977803)]


def test_a_sample_appended_to_reads_as_one_recording():
    run = m.read_csv(RECORDINGS / "appended.csv")
    assert run.channels == [0] and run.elapsed.tolist() == [0, 0.00051, 10, 10.00051]


# ---- The interval as it was given ----------------------------------------------------------

# Each interval, and the text every writer gives it: as %g where six digits
# hold it (what recordings have always said), else in as few more as read
# back to the same number, never with digits it was not given with.
INTERVAL_TEXTS = {
    "a tenth (once 0.10000000000000001 in JSON)": ("0.1", "0.1"),
    "seven digits (once 0.123457 in CSV)": ("0.1234567", "0.1234567"),
    "the shortest": ("1e-05", "1e-05"),
    "back to back": ("0", "0"),
    "a thousand seconds": ("1000", "1000"),
}


@pytest.mark.parametrize("given, written", list(INTERVAL_TEXTS.values()), ids=list(INTERVAL_TEXTS))
def test_every_writer_gives_the_interval_in_the_fewest_digits_that_read_back_the_same(adcread, tmp_path, given,
                                                                                      written):
    csv_path, jsonl_path, python_path = tmp_path / "run.csv", tmp_path / "run.jsonl", tmp_path / "python.csv"
    for form, path in (("csv", csv_path), ("jsonl", jsonl_path)):
        adcread("--readings", "1", "--interval", given, "--count", "1", "--format", form, "-o", str(path))
    with m.Card(simulate=True) as card:
        card.acquire(readings=1, interval=float(given), count=1, output=python_path)
    for path in (csv_path, python_path):
        assert f"# interval: {written} s" in path.read_text().splitlines(), path.name
    assert f'"interval_s": {written},' in jsonl_path.read_text().splitlines()[0]
    for path in (csv_path, jsonl_path, python_path):
        assert m.read_recording(path).interval == float(given), path.name


# A triggered run's times and trigger marks, and the spans of time plot draws
# as unbroken lines: each capture on its own, never a line from one's end
# back to the next one's start.
CAPTURE_SPANS = {
    "two captures with pre-trigger readings": (
        [-0.2, -0.1, 0.0, 0.1, -0.2, -0.1, 0.0, 0.1], [2, 6], [[-0.2, -0.1, 0.0, 0.1], [-0.2, -0.1, 0.0, 0.1]]),
    "captures without pre-trigger readings": (
        [0.0, 0.1, 0.2, 0.0, 0.1, 0.2], [0, 3], [[0.0, 0.1, 0.2], [0.0, 0.1, 0.2]]),
    "captures of the trigger's reading alone": ([0.0, 0.0, 0.0], [0, 1, 2], [[0.0], [0.0], [0.0]]),
    "a run without a trigger": ([0.0, 1.0, 2.0], None, [[0.0, 1.0, 2.0]]),
}


@pytest.mark.parametrize("elapsed, marks, spans", list(CAPTURE_SPANS.values()), ids=list(CAPTURE_SPANS))
def test_plot_draws_each_capture_as_a_line_of_its_own(elapsed, marks, spans):
    n = len(elapsed)
    trigger = None if marks is None else np.isin(np.arange(n), marks)
    run = m.Recording(start=dt.datetime(2026, 12, 11, tzinfo=dt.timezone.utc), elapsed=np.array(elapsed),
                      volts={0: np.arange(n, dtype=np.float32)}, trigger=trigger)
    line = plot(run).axes[0].lines[0]
    x, y = np.asarray(line.get_xdata(), float), np.asarray(line.get_ydata(), float)
    drawn = [list(part) for part in np.split(x, np.flatnonzero(np.isnan(x))) if len(part[~np.isnan(part)])]
    assert [[v for v in part if not math.isnan(v)] for part in drawn] == spans
    assert list(y[~np.isnan(y)]) == list(range(n)), "every reading drawn, once"
