"""Recordings that survive the machine: a disk that fills, a service stop
(SIGTERM) or a terminal gone (SIGHUP), two writers on one file, and the
files that other programs (Notepad) leave. adcread and the package alike."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import morvanteportio as m
from conftest import ADCREAD, environment, run_adcread as adcread, run_python as python
from morvanteportio.writing import RecordingFile

DISK_FILLS = os.environ.get("DISK_FILLS")
QUICK = {"MORVANTE_SIM_CONVERSION_US": "0"}
BOM = "\ufeff"


def whole_lines(path, form):
    """The file's lines, each checked to be whole."""
    text = path.read_text()
    assert text == "" or text.endswith("\n"), f"{path} ends in part of a line: {text[-60:]!r}"
    lines = text.split("\n")[:-1]
    for line in lines:
        if form == "jsonl":
            json.loads(line)
        elif form == "csv" and not line.startswith("#"):
            assert len(line.split(",")) == 4, line
        elif form == "table" and not line.startswith("time (UTC)"):
            assert len(line.split()) == 4, line
    return lines


def readings_of(lines, form):
    """The lines that are readings."""
    if form == "jsonl":
        return [line for line in lines if "elapsed_s" in json.loads(line)]
    return [line for line in lines if not line.startswith(("#", "time_utc"))]


# ---- A disk that fills -----------------------------------------------------------------

ACQUIRE_TO_A_FULL_DISK = """
import json, sys, morvanteportio as m
with m.Card(simulate=True) as card:
    try:
        card.acquire(readings=100000, interval=0, output=sys.argv[1])
        print(json.dumps({"raised": None}))
    except OSError as e:
        print(json.dumps({"raised": str(e), "errno": e.errno}))
"""

FULL_DISK = {
    "adcread, CSV, cut in the header": ("adcread", "csv", 120),
    "adcread, CSV, cut in a row": ("adcread", "csv", 1000),
    "adcread, JSON lines, cut in a row": ("adcread", "jsonl", 1000),
    "adcread, table, cut in a row": ("adcread", "table", 1000),
    "Python's acquire, CSV, cut in a row": ("python", "csv", 1000),
}


@pytest.mark.parametrize("writer, form, room", list(FULL_DISK.values()), ids=list(FULL_DISK))
def test_a_disk_that_fills_leaves_whole_lines_the_readers_read_and_append_goes_on(tmp_path, writer, form, room):
    if not DISK_FILLS:
        pytest.skip("DISK_FILLS names no disk_fills library")
    path = tmp_path / f"full.{form}"
    fills = {"LD_PRELOAD": DISK_FILLS, "DISK_FILLS_PATH": str(path), "DISK_FILLS_AFTER": str(room), **QUICK}
    if writer == "adcread":
        r = adcread("--interval", "0", "--readings", "100000", "--format", form, "-o", str(path), **fills)
        assert r.returncode == 1, r.stderr
        assert f"cannot write {path}: No space left on device" in r.stderr
        said = r.stderr
    else:
        r = python(ACQUIRE_TO_A_FULL_DISK, str(path), **fills)
        assert r.returncode == 0, r.stderr
        outcome = json.loads(r.stdout)
        assert outcome["errno"] == 28 and str(path) in outcome["raised"] and "its last whole line" in outcome["raised"]
        said = outcome["raised"]
    lines = whole_lines(path, form)
    if form == "table":
        return  # a table is for people: whole lines are all it owes them
    rows = readings_of(lines, form)
    counted = re.search(r"(\d+) readings? taken", said)
    assert (int(counted.group(1)) if counted else 0) == len(rows), said
    read = m.read_csv if form == "csv" else m.read_jsonl
    if lines:
        assert len(read(path)) == len(rows)
    # The next run goes on with it; a file the header did not fit in is empty, and taken as new.
    more = adcread("--interval", "0", "--readings", "3", "--format", form, "-o", str(path), "--append")
    assert more.returncode == 0, more.stderr
    after = read(path)
    assert len(after) == len(rows) + 3 and list(after.elapsed) == sorted(after.elapsed)


# ---- The package's cases, one a row ---------------------------------------------------------

def an_exception_in_on_reading_leaves_the_summary_and_is_raised(tmp_path):
    path = tmp_path / "run.csv"

    def third(reading):
        if reading.index == 2:
            raise RuntimeError("the host's own error")
    with m.Card(simulate=True) as card, pytest.raises(RuntimeError, match="the host's own error"):
        card.acquire(readings=10, interval=0, output=path, on_reading=third)
    assert path.read_text().splitlines()[-1].startswith("# summary: 3 readings taken")
    assert len(m.read_csv(path)) == 3


def channels_given_in_any_order_are_written_in_the_cards(tmp_path):
    path = tmp_path / "run.csv"
    with m.Card(simulate=True) as card:
        run = card.acquire(readings=2, interval=0, channels=[1, 0], output=path)
    assert run.channels == [0, 1]
    assert "time_utc,elapsed_s,ch0_V,ch1_V" in path.read_text().splitlines()
    assert adcread("--readings", "1", "--interval", "0", "--format", "csv", "-o", str(path),
                   "--append").returncode == 0
    assert len(m.read_csv(path)) == 3


def a_byte_order_mark_is_passed_over_by_the_readers_and_by_append(tmp_path):
    for form, read in (("csv", m.read_csv), ("jsonl", m.read_jsonl)):
        path = tmp_path / f"notepad.{form}"
        assert adcread("--readings", "2", "--interval", "0", "--format", form, "-o", str(path)).returncode == 0
        path.write_text(BOM + path.read_text(), encoding="utf-8")  # as Notepad saves it
        assert len(read(path)) == 2 and m.read_recording(path).simulated
        r = adcread("--readings", "1", "--interval", "0", "--format", form, "-o", str(path), "--append")
        assert r.returncode == 0, r.stderr
        assert len(read(path)) == 3


def a_file_that_another_run_writes_is_refused(tmp_path):
    path = tmp_path / "run.csv"
    held = RecordingFile(path)
    try:
        with m.Card(simulate=True) as card:
            for overwrite in (False, True):
                with pytest.raises(OSError, match="another run is writing it") as e:
                    card.acquire(readings=1, interval=0, output=path, overwrite=overwrite)
                assert e.value.errno == 16 and str(path) in str(e.value)
    finally:
        held.close()
    with m.Card(simulate=True) as card:
        card.acquire(readings=1, interval=0, output=path, overwrite=True)


STOPPED_BY_A_SIGNAL = """
import sys, morvanteportio as m
with m.Card(simulate=True) as card:
    card.acquire(interval=0.02, output=sys.argv[1])
print("the process went on after the signal")
"""


def a_stop_signal_ends_acquire_with_its_summary_then_the_process(tmp_path):
    for sig in (signal.SIGTERM, signal.SIGHUP):
        path = tmp_path / f"{sig.name}.csv"
        p = subprocess.Popen([sys.executable, "-c", STOPPED_BY_A_SIGNAL, str(path)], env=environment(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not path.exists() or path.read_text().count("\n") < 12):
            time.sleep(0.02)
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
        assert p.returncode == -sig, err  # ended by the signal, as it asked, once the file was whole
        assert "went on" not in out and f"{sig.name}: stopping after this reading" in err
        run = m.read_csv(path)
        assert run.interrupted and len(run) >= 4
        assert path.read_text().splitlines()[-1].endswith(f"stopped by {sig.name}; SIMULATED card")


def adcread_stopped_by_a_signal_reads_back_as_interrupted(tmp_path):
    if not ADCREAD:
        pytest.skip("ADCREAD names no adcread program")
    for sig, form, read in ((signal.SIGTERM, "csv", m.read_csv), (signal.SIGHUP, "jsonl", m.read_jsonl)):
        path = tmp_path / f"{sig.name}.{form}"
        p = subprocess.Popen([ADCREAD, "--simulate", "--continuous", "--interval", "0.02", "--format", form,
                              "-o", str(path)], env=environment(), stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not path.exists() or path.read_text().count("\n") < 12):
            time.sleep(0.02)
        p.send_signal(sig)
        assert p.wait(timeout=30) == 128 + sig
        run = read(path)
        assert run.interrupted and len(run) >= 4 and run.simulated


PYTHON_CASES = {f.__name__.replace("_", " "): f for f in (
    adcread_stopped_by_a_signal_reads_back_as_interrupted,
    an_exception_in_on_reading_leaves_the_summary_and_is_raised,
    channels_given_in_any_order_are_written_in_the_cards,
    a_byte_order_mark_is_passed_over_by_the_readers_and_by_append,
    a_file_that_another_run_writes_is_refused,
    a_stop_signal_ends_acquire_with_its_summary_then_the_process,
)}


@pytest.mark.parametrize("case", list(PYTHON_CASES.values()), ids=list(PYTHON_CASES))
def test_the_package_keeps_its_recordings_whole(tmp_path, case):
    case(tmp_path)


def test_the_readers_take_a_last_line_cut_off_by_a_power_cut(tmp_path):
    path = tmp_path / "cut.jsonl"
    assert adcread("--readings", "3", "--interval", "0", "--format", "jsonl", "-o", str(path)).returncode == 0
    text = path.read_text()
    lines = text.splitlines(keepends=True)
    path.write_text("".join(lines[:3]) + lines[3][:20])  # the facts, two readings, and part of the third
    assert len(m.read_jsonl(path)) == 2
    path.write_text("".join(lines[:2]) + "not json\n" + lines[3])
    with pytest.raises(ValueError, match="line 3 is not JSON"):
        m.read_jsonl(path)
    # Python's JSON parser recurses into each nested value: a line nested
    # 100,000 deep is a file's fault, not the reader's.
    path.write_text("".join(lines[:2]) + '{"x": ' + "[" * 100_000 + "]" * 100_000 + "}\n" + lines[3])
    with pytest.raises(ValueError, match="line 3 nests its values too deep"):
        m.read_jsonl(path)
