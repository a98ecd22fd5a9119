"""Runs of weeks: a run split into parts that each stand alone and join back
whole, files synced to the disk at a steady pace (counted, not timed), a run
killed mid-part, the readings a run keeps in memory, and a live view whose
frames never cost a reading. adcread and the package alike."""
import json
import os
import re
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import numpy as np
import pytest

import morvanteportio as m
from conftest import ADCREAD, environment, run_adcread as adcread, run_python as python
from morvanteportio._kept import Kept
from morvanteportio.writing import SplitRule, part_name

SYNC_LOG_LIBRARY = os.environ.get("SYNC_LOG_LIBRARY")
QUICK = {"MORVANTE_SIM_CONVERSION_US": "0"}
PART = re.compile(r"-\d{8}T\d{6}Z-(\d{6,})\.(csv|jsonl)$")


def parts_in(folder, form="csv"):
    """The parts in `folder`, in their order."""
    found = [p for p in Path(folder).iterdir() if PART.search(p.name) and p.suffix == f".{form}"]
    return sorted(found, key=lambda p: int(PART.search(p.name).group(1)))


def rows_of(path):
    """A part's rows, by numpy.loadtxt alone: elapsed_s and the volts."""
    lines = Path(path).read_text().splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("time_utc,"))
    return np.loadtxt(path, delimiter=",", comments="#", skiprows=header + 1, usecols=(1, 2, 3), ndmin=2)


# ---- Parts -----------------------------------------------------------------------------

SPLIT_FIVE_SECONDS_IN_TWOS = """
import sys, morvanteportio as m
with m.Card(simulate=True) as card:
    card.acquire(duration=5, interval=0.1, output=sys.argv[1], split_every="2s")
"""


@pytest.mark.parametrize("writer", ["adcread", "python"])
def test_two_second_parts_of_a_five_second_run_are_three_whole_recordings(tmp_path, writer):
    asked = tmp_path / "run.csv"
    if writer == "adcread":
        r = adcread("--duration", "5", "--interval", "0.1", "--format", "csv", "-o", str(asked),
                    "--split-every", "2s")
        assert r.returncode == 0, r.stderr
        assert "the run is in 3 parts" in r.stderr
    else:
        r = python(SPLIT_FIVE_SECONDS_IN_TWOS, str(asked))
        assert r.returncode == 0, r.stderr
    parts = parts_in(tmp_path)
    assert [int(PART.search(p.name).group(1)) for p in parts] == [1, 2, 3] and not asked.exists()
    taken = []
    for number, part in enumerate(parts, 1):
        table = rows_of(part)  # each stands on its own
        assert len(table) and np.all((table[:, 0] >= 2 * (number - 1)) & (table[:, 0] < 2 * number)), part
        text = part.read_text()
        assert f"\n# part: {number}\n" in text
        last = text.splitlines()[-1]
        assert last == f"# continued in: {parts[number].name}" if number < 3 else last.startswith("# summary: ")
        taken += table[:, 0].tolist()
    joined = m.read_csv(str(tmp_path / "run-*.csv"))
    assert joined.elapsed.tolist() == taken and np.all(np.diff(joined.elapsed) > 0)  # in order, none doubled
    summary = re.search(r"(\d+) readings taken, (\d+) skipped", parts[-1].read_text())
    assert int(summary.group(1)) == len(joined)  # none lost
    assert int(summary.group(1)) + int(summary.group(2)) == 50  # every reading of the schedule is accounted for
    assert m.read_csv([str(p) for p in reversed(parts)]).elapsed.tolist() == taken  # a list, in any order


def test_parts_by_size_stay_within_it_and_json_lines_split_too(tmp_path):
    for form, read in (("csv", m.read_csv), ("jsonl", m.read_jsonl)):
        r = adcread("--readings", "60", "--interval", "0", "--format", form, "-o", str(tmp_path / f"run.{form}"),
                    "--split-every", "1kB", **QUICK)
        assert r.returncode == 0, r.stderr
        parts = parts_in(tmp_path, form)
        assert len(parts) >= 3 and all(p.stat().st_size <= 1000 for p in parts[:-1])
        assert all(p.stat().st_size > 1000 - 80 for p in parts[:-1])  # full, short of a row
        assert len(read([str(p) for p in parts])) == 60
        assert [read(str(p)).part for p in parts] == list(range(1, len(parts) + 1))


def test_joining_parts_refuses_what_is_not_one_whole_run(tmp_path):
    r = adcread("--readings", "60", "--interval", "0", "--format", "csv", "-o", str(tmp_path / "a.csv"),
                "--split-every", "1kB", **QUICK)
    assert r.returncode == 0, r.stderr
    parts = [str(p) for p in parts_in(tmp_path)]
    time.sleep(1.1)  # another start, to the second
    other = adcread("--readings", "60", "--interval", "0", "--format", "csv", "-o", str(tmp_path / "b.csv"),
                    "--split-every", "1kB", **QUICK)
    assert other.returncode == 0, other.stderr
    another_run = [str(p) for p in parts_in(tmp_path) if "/b-" in str(p)]
    cases = {
        "a part missing between two": (parts[:1] + parts[2:], ValueError, "part 2 is missing"),
        "a part twice": (parts + parts[-1:], ValueError, "are both part"),
        "a part of another run": (parts[:1] + another_run[1:2], ValueError, "not a part of the run"),
        "a pattern nothing matches": (str(tmp_path / "c-*.csv"), FileNotFoundError, "no file matches"),
        "no file at all": ([], ValueError, "empty"),
    }
    for name, (source, error, words) in cases.items():
        with pytest.raises(error, match=words):
            m.read_csv(source)
    assert len(m.read_csv(parts[1:])) < 60  # the parts after the first, without a gap, are a recording
    # A run stopped dead as it made its next part leaves that part empty: left out.
    following = re.sub(r"-(\d{6})\.csv$", lambda n: f"-{int(n.group(1)) + 1:06d}.csv", parts[-1])
    Path(following).touch()
    assert len(m.read_csv(parts + [following])) == 60


# The cases adcread's tests read too: tests/data/split_cases.toml.
PARTS = tomllib.loads((Path(__file__).resolve().parents[2] / "tests" / "data" / "split_cases.toml").read_text())


def rows(kind, *keys):
    return [pytest.param(*(row.get(key) for key in keys), id=row["name"]) for row in PARTS[kind]]


@pytest.mark.parametrize("asked, number, name", rows("name", "asked", "number", "part"))
def test_the_package_names_parts_as_adcread_does(asked, number, name):
    import datetime as dt
    start = dt.datetime.fromtimestamp(PARTS["names"]["start_ms"] / 1000, dt.timezone.utc)
    assert part_name(asked, start, number) == name


@pytest.mark.parametrize("given, valid, seconds, size", rows("split", "given", "valid", "seconds", "bytes"))
def test_split_every_reads_as_adcreads_option(given, valid, seconds, size):
    if not valid:
        with pytest.raises(ValueError, match="split_every"):
            SplitRule.of(given)
    else:
        rule = SplitRule.of(given)
        assert (rule.seconds, rule.bytes) == (seconds, size)


@pytest.mark.parametrize("rule, elapsed, span", rows("span", "rule", "elapsed", "span"))
def test_a_reading_is_in_the_span_of_the_run_adcread_puts_it_in(rule, elapsed, span):
    assert SplitRule.of(rule).span(np.array([elapsed]))[0] == span


def test_the_split_cases_are_there():
    assert len(PARTS["split"]) >= 20 and len(PARTS["name"]) >= 8 and len(PARTS["span"]) >= 4


# ---- A run killed ----------------------------------------------------------------------

KILLED_PYTHON = """
import sys, morvanteportio as m
with m.Card(simulate=True) as card:
    card.acquire(interval=0.01, count=1, output=sys.argv[1], split_every="0.5s")
"""


@pytest.mark.parametrize("writer", ["adcread", "python"])
def test_a_run_killed_mid_part_leaves_every_part_before_whole_and_the_last_readable(tmp_path, writer):
    asked = tmp_path / "run.csv"
    if writer == "adcread":
        if not ADCREAD:
            pytest.skip("ADCREAD names no adcread program")
        command = [ADCREAD, "--simulate", "--continuous", "--interval", "0.01", "--count", "1", "--format", "csv",
                   "-o", str(asked), "--split-every", "0.5s"]
    else:
        command = [sys.executable, "-c", KILLED_PYTHON, str(asked)]
    run = subprocess.Popen(command, env=environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (len(parts_in(tmp_path)) < 3 or
                                          parts_in(tmp_path)[-1].read_text().count("\n") < 12):
        time.sleep(0.02)
    run.kill()
    run.wait(timeout=30)
    parts = parts_in(tmp_path)
    assert len(parts) >= 3
    for before, after in zip(parts, parts[1:]):
        assert before.read_text().splitlines()[-1] == f"# continued in: {after.name}"
        assert len(rows_of(before))
    # The kill may come at any moment, even as the last part was just made,
    # before its header: then it holds nothing, and the join leaves it out.
    whole_rows = sum(len(rows_of(p)) for p in parts[:-1])
    if parts[-1].stat().st_size:
        last = m.read_csv(str(parts[-1]))  # up to its last whole row
        assert last.part == len(parts)
        whole_rows += len(last)
    joined = m.read_csv([str(p) for p in parts])
    assert len(joined) == whole_rows and np.all(np.diff(joined.elapsed) > 0) and not joined.interrupted


# ---- Syncs, counted --------------------------------------------------------------------


def synced(log, path):
    """The data syncs of `path` that the log counts."""
    if not log.exists():
        return 0
    return sum(1 for line in log.read_text().splitlines() if line == f"fdatasync {path}")


ACQUIRE_SYNCED = """
import json, sys, morvanteportio as m
every = json.loads(sys.argv[2])
with m.Card(simulate=True) as card:
    card.acquire(readings=5, interval=0, output=sys.argv[1], **({} if every == "default" else {"sync_every": every}))
"""

SYNCS = {
    # (writer, arguments, syncs): after every row, and once more for the summary
    "adcread, after every row": ("adcread", ["--sync-every", "0"], 6),
    "adcread, by default once a second": ("adcread", [], 1),
    "adcread, never": ("adcread", ["--sync-every", "never"], 0),
    "Python, after every row": ("python", 0, 6),
    "Python, by default once a second": ("python", "default", 1),
    "Python, never": ("python", None, 0),
}


@pytest.mark.parametrize("writer, given, syncs", list(SYNCS.values()), ids=list(SYNCS))
def test_a_file_is_synced_to_the_disk_as_often_as_asked(tmp_path, writer, given, syncs):
    if not SYNC_LOG_LIBRARY:
        pytest.skip("SYNC_LOG_LIBRARY names no sync_log library")
    path, log = tmp_path / "run.csv", tmp_path / "syncs.log"
    counting = {"LD_PRELOAD": SYNC_LOG_LIBRARY, "SYNC_LOG": str(log), **QUICK}
    if writer == "adcread":
        r = adcread("--readings", "5", "--interval", "0", "--format", "csv", "-o", str(path), *given, **counting)
    else:
        r = python(ACQUIRE_SYNCED, str(path), json.dumps(given), **counting)
    assert r.returncode == 0, r.stderr
    assert synced(log, path) == syncs, log.read_text() if log.exists() else "no sync"
    assert len(m.read_csv(path)) == 5


def test_every_part_is_synced_at_its_end_and_standard_output_is_left_alone(tmp_path):
    if not SYNC_LOG_LIBRARY:
        pytest.skip("SYNC_LOG_LIBRARY names no sync_log library")
    log = tmp_path / "syncs.log"
    counting = {"LD_PRELOAD": SYNC_LOG_LIBRARY, "SYNC_LOG": str(log), **QUICK}
    r = adcread("--readings", "60", "--interval", "0", "--format", "csv", "-o", str(tmp_path / "run.csv"),
                "--split-every", "1kB", "--sync-every", "1000", **counting)
    assert r.returncode == 0, r.stderr
    parts = parts_in(tmp_path)
    assert [synced(log, p) for p in parts] == [1] * len(parts)  # its end: the next one's name, or the summary
    text = log.read_text()
    assert text.count(f"fsync {tmp_path}\n") == len(parts)  # the folder, for each new name
    with open(tmp_path / "out.csv", "w") as out:
        r = subprocess.run([ADCREAD, "--simulate", "--readings", "3", "--interval", "0", "--format", "csv"],
                           env=environment(**counting), stdout=out, stderr=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert synced(log, tmp_path / "out.csv") == 0  # a redirection is the shell's: synced where asked to only


BAD_OPTIONS = {
    "a split without a file": (["--split-every", "1h"], "requires --output"),
    "a split into standard output": (["--split-every", "1h", "-o", "-", "--format", "csv"], "give -o FILE"),
    "a split of a table": (["--split-every", "1h", "-o", "x.txt"], "not a table"),
    "a split with append": (["--split-every", "1h", "-o", "x.csv", "--format", "csv", "--append"], "excludes"),
    "a split without a unit": (["--split-every", "100", "-o", "x.csv", "--format", "csv"], "not a span"),
    "a sync that is not a number": (["--sync-every", "soon"], "or never"),
    "a sync below zero": (["--sync-every", "-1"], "or never"),
}


@pytest.mark.parametrize("args, words", list(BAD_OPTIONS.values()), ids=list(BAD_OPTIONS))
def test_adcread_refuses_a_split_or_sync_it_cannot_keep(tmp_path, args, words):
    r = subprocess.run([ADCREAD or pytest.skip("no adcread"), "--simulate", "--readings", "1", *args],
                       env=environment(), capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 64 and words in r.stderr, r.stderr
    assert list(tmp_path.iterdir()) == []


# ---- What a run keeps in memory --------------------------------------------------------


def test_keep_bounds_what_the_recording_holds_and_the_file_holds_all(tmp_path):
    path = tmp_path / "run.csv"
    with m.Card(simulate=True) as card:
        cases = {
            "all, for a run with an end": (dict(readings=50), 50, 0),
            "the last 20": (dict(readings=50, keep=20), 20, 30),
            "a ring turned many times over": (dict(readings=5000, keep=7), 7, 4993),
            "none": (dict(readings=50, keep="none"), 0, 50),
            "none, for a run without an end that writes a file": (
                dict(on_reading=lambda r: r.index < 49), 0, 50),
            "all, for a run without an end that writes nothing": (
                dict(on_reading=lambda r: r.index < 49, output=None), 50, 0),
        }
        for name, (args, held, dropped) in cases.items():
            run = card.acquire(**{"interval": 0, "count": 1, "output": path, "overwrite": True, **args})
            assert (len(run), run.dropped) == (held, dropped), name
            assert len(run.volts[0]) == len(run.volts[1]) == held and run.volts[0].dtype == np.float32, name
            if args.get("output", path) is not None:
                written = m.read_csv(path)
                assert len(written) == held + dropped, name
                assert np.allclose(run.elapsed, written.elapsed[dropped:], atol=1e-6, rtol=0), name
        for bad in ("some", -1, 2.5, True):
            with pytest.raises(ValueError, match="keep"):
                card.acquire(readings=1, keep=bad)


RINGS = {
    # (limit, batch sizes): what is kept is the last `limit` of all put in, oldest first
    "growing by doubling, no limit": (None, [3000, 3000, 5000]),
    "a ring filled in small batches": (10, [3, 3, 3, 3, 3]),
    "a batch bigger than the ring": (10, [4, 25, 2]),
    "a ring that grows to its limit": (6000, [4000, 1000, 3000, 500]),
    "none kept": (0, [5, 5]),
}


@pytest.mark.parametrize("limit, batches", list(RINGS.values()), ids=list(RINGS))
def test_kept_readings_are_the_last_ones_in_order(limit, batches):
    kept = Kept(2, limit)
    counter = 0
    for size in batches:
        elapsed = np.arange(counter, counter + size, dtype=np.float64)
        kept.add(elapsed, np.stack([elapsed, -elapsed], axis=1).astype(np.float32))
        counter += size
    elapsed, volts = kept.arrays()
    expect = np.arange(counter)[-limit:] if limit else (np.arange(counter) if limit is None else np.arange(0))
    assert elapsed.tolist() == expect.tolist()
    assert volts[0].tolist() == expect.tolist() and volts[1].tolist() == (-expect).tolist()
    assert kept.dropped == counter - len(expect)


# ---- The live view ---------------------------------------------------------------------

SLOW_FRAMES = """
import ctypes, sys, morvanteportio as m
from morvanteportio import live

hold_python = ctypes.PyDLL(None).usleep  # a call that keeps Python's lock: nothing else in this process runs
hold_python.argtypes = [ctypes.c_uint]
show = live.LiveView.show

def slow_show(self, times, values):
    hold_python(400000)  # a frame of 0.4 s
    show(self, times, values)

live.LiveView.show = slow_show
card = m.Card(simulate=True)
sys.exit(live.run(card, [0, 1], 0.1, 1, 1.0, 3.0, sys.argv[1], False, sys.argv[2]))
"""


def test_frames_that_hold_python_for_long_cost_no_reading(tmp_path):
    # Drawing in the reading process, each 0.4 s frame would skip some 3 of
    # the readings due every 0.1 s; the reader runs in a process of its own.
    recording, picture = tmp_path / "run.csv", tmp_path / "live.png"
    r = python(SLOW_FRAMES, str(recording), str(picture))
    assert r.returncode == 0, r.stderr
    run = m.read_csv(recording)
    assert run.skipped == 0 and len(run) == 30, r.stdout
    frames = int(re.search(r"(\d+) frames", r.stdout).group(1))
    assert 2 <= frames <= 10, r.stdout  # the frames were drawn, slowly, while the readings went on


def test_the_live_view_at_200_readings_a_second_in_a_real_window(display, tmp_path):
    recording = tmp_path / "run.csv"
    full = {k: v for k, v in environment().items() if k != "MPLBACKEND"}
    r = subprocess.run([sys.executable, "-m", "morvanteportio", "live", "--simulate", "--rate", "200", "--window",
                        "1", "--duration", "4", "-o", str(recording)], env={**full, "DISPLAY": display},
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    said = re.search(r"(\d+) readings, (\d+) skipped, (\d+) frames.*?([0-9.]+) MB resident after the first "
                     r"window and ([0-9.]+) MB at the end", r.stdout)
    assert said, r.stdout
    taken, skipped, frames, first, end = (float(x) for x in said.groups())
    run = m.read_csv(recording)
    # Every reading due is taken or counted as skipped; but for the last: a
    # reading whose wait ends past the run's end is not taken (the schedule's
    # rule 4), and a busy machine can make that happen.
    assert taken == len(run) and 799 <= taken + skipped <= 800, r.stdout
    # No reading is skipped for a frame (the test above holds the frames to
    # that); on a busy machine one may still be, for the machine. The frame
    # rate is a figure, not a test: here only that the window went on drawing.
    assert frames >= 4, r.stdout
    assert end - first < 5, r.stdout  # memory flat after the first window


def test_a_power_cut_that_leaves_zeros_after_the_last_row_loses_only_them(tmp_path):
    # Some file systems, after a power cut, show the end of a file that was
    # being written as zero bytes; readers take the whole rows before them.
    for form, read in (("csv", m.read_csv), ("jsonl", m.read_jsonl)):
        path = tmp_path / f"cut.{form}"
        r = adcread("--readings", "3", "--interval", "0", "--format", form, "-o", str(path))
        assert r.returncode == 0, r.stderr
        whole = path.read_bytes()
        rows = [line for line in whole.splitlines(keepends=True) if b"elapsed_s\":" in line or line[:1].isdigit()]
        path.write_bytes(whole[:whole.index(rows[-1])] + b"\0" * 300)  # two rows, then zeros
        assert len(read(path)) == 2, form
