"""adcread end to end, on the simulated card: what it writes, its exit
statuses, its schedule, Ctrl-C, and the MORVANTE_SIM_* bench."""
import calendar
import csv
import json
import math
import os
import re
import runpy
from pathlib import Path
import shutil
import signal
import subprocess
import tempfile
import time
import types

import pytest

ADCREAD = os.environ["ADCREAD"]
ONE_CODE = 5.12 / 2047


def run(*args, env=None, timeout=60):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    full_env.update(env or {})
    return subprocess.run([ADCREAD, *args], env=full_env, capture_output=True, text=True, timeout=timeout)


def rows_of(csv_text):
    """The comment lines, the header and the rows of an adcread CSV file."""
    lines = csv_text.splitlines()
    comments = [line for line in lines if line.startswith("#")]
    table = list(csv.reader(line for line in lines if not line.startswith("#")))
    return comments, table[0], table[1:]


def readings_in(path):
    """How many complete readings a CSV file being written holds so far."""
    if not path.exists():
        return 0
    lines = [line for line in path.read_text().split("\n")[:-1] if not line.startswith("#")]
    return max(len(lines) - 1, 0)


def volts(cell):
    return float(cell)  # 'nan' included


# ---- The forms of output -------------------------------------------------------


def test_csv_has_its_comment_lines_header_and_rows():
    r = run("--simulate", "--readings", "3", "--interval", "0", "--format", "csv")
    assert r.returncode == 0, r.stderr
    comments, header, rows = rows_of(r.stdout)
    assert comments[0].startswith("# adcread ")
    assert any(c.startswith("# library: ") and c.endswith("libmorvanteportio-sim.so") for c in comments)
    start = next(c for c in comments if c.startswith("# start: "))
    assert start.endswith("Z") and "T" in start
    assert "# conversions per reading: 10" in comments
    assert "# unit: V" in comments
    assert header == ["time_utc", "elapsed_s", "ch0_V", "ch1_V"]
    assert len(rows) == 3
    for row in rows:
        assert abs(volts(row[2]) - 1.25) <= ONE_CODE
        assert abs(volts(row[3]) + 3.30) <= ONE_CODE
    assert "3 readings taken, 0 skipped" in r.stderr
    assert comments[-1].startswith("# summary: 3 readings taken, 0 skipped, 0 late (worst ")


@pytest.mark.parametrize("channel, header", [("0", ["time_utc", "elapsed_s", "ch0_V"]),
                                             ("1", ["time_utc", "elapsed_s", "ch1_V"])])
def test_csv_holds_only_the_chosen_channel(channel, header):
    r = run("--simulate", "--channel", channel, "--readings", "2", "--interval", "0", "--format", "csv")
    assert r.returncode == 0, r.stderr
    assert rows_of(r.stdout)[1] == header


# The probe is conversion 1; the first reading takes 2 to 5; then the card dies.
DIES_AFTER_FIRST_READING = ["--count", "2", "--readings", "2", "--interval", "0"]


def test_json_lines_parse_and_carry_null_where_there_is_no_value():
    r = run("--simulate", "--format", "jsonl", *DIES_AFTER_FIRST_READING, env={"MORVANTE_SIM_CARD": "dies-after:5"})
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    facts, readings, summary = lines[0], lines[1:-1], lines[-1]
    assert facts["adcread"] and facts["library"].endswith("libmorvanteportio-sim.so")
    assert (facts["conversions_per_reading"], facts["interval_s"], facts["unit"], facts["channels"]) == (2, 0, "V", [0, 1])
    assert facts["start"].endswith("Z")
    assert [sorted(x) for x in readings] == [["ch0_V", "ch1_V", "elapsed_s", "time_utc"]] * 2
    assert readings[0]["ch1_V"] == pytest.approx(-3.30, abs=ONE_CODE)
    assert readings[1] == {**readings[1], "ch0_V": None, "ch1_V": None}
    assert summary == {"summary": {"taken": 2, "skipped": 0, "late": 0, "worst_late_s": 0.0, "without_value": 1,
                                   "seconds": summary["summary"]["seconds"], "stopped_by_ctrl_c": False,
                                   "stopped_by": None}}


def test_table_shows_a_dash_where_there_is_no_value():
    r = run("--simulate", *DIES_AFTER_FIRST_READING, env={"MORVANTE_SIM_CARD": "dies-after:5"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["time", "(UTC)", "elapsed", "(s)", "ch0", "(V)", "ch1", "(V)", "SIMULATED", "card"]
    assert lines[1].split()[2:] == ["+1.2494", "-3.3004"]
    assert lines[2].split()[2:] == ["-", "-"]


# ---- The simulated bench -------------------------------------------------------


def test_a_sine_plays_its_values_in_per_conversion_time():
    # Conversion n samples at n ms, whenever the scheduler runs adcread; the
    # probe is conversion 0, reading k conversion k + 1.
    r = run("--simulate", "--channel", "1", "--readings", "20", "--interval", "0", "--count", "1",
            "--format", "csv", env={"MORVANTE_SIM_CH1": "sine:2:50", "MORVANTE_SIM_CONVERSION_US": "1000",
                                    "MORVANTE_SIM_TIME": "per-conversion"})
    assert r.returncode == 0, r.stderr
    values = [volts(row[2]) for row in rows_of(r.stdout)[2]]
    assert len(values) == 20
    for k, v in enumerate(values):
        assert abs(v - 2 * math.sin(2 * math.pi * 50 * (k + 1) * 0.001)) <= ONE_CODE, f"reading {k}: {v}"


def test_a_dying_card_gives_good_readings_then_nan():
    r = run("--simulate", "--count", "10", "--readings", "3", "--interval", "0", "--format", "csv",
            env={"MORVANTE_SIM_CARD": "dies-after:25"})
    assert r.returncode == 0, r.stderr
    rows = rows_of(r.stdout)[2]
    assert [math.isnan(volts(row[2])) for row in rows] == [False, False, True]
    assert [math.isnan(volts(row[3])) for row in rows] == [False, True, True]
    assert "2 without a value" in r.stderr


def test_a_refused_value_is_quoted_and_the_card_does_not_answer():
    # An unattended recording must not play the default bench instead.
    r = run("--simulate", "--readings", "1", "--interval", "0", "--format", "csv",
            env={"MORVANTE_SIM_CH0": "bogus", "MORVANTE_SIM_CH1": "-1"})
    assert r.returncode == 2
    assert r.stdout == ""
    assert "MORVANTE_SIM_CH0='bogus': not a signal" in r.stderr
    assert "sine|square|triangle" in r.stderr
    assert "does not answer" in r.stderr


def write_recording(path, rows, channels=(0, 1)):
    """A recording as adcread writes it: comment lines, header, `rows` of
    (elapsed_s, volts per channel)."""
    lines = ["# adcread test", "# unit: V", ",".join(["time_utc", "elapsed_s"] + [f"ch{c}_V" for c in channels])]
    lines += [",".join([f"t{k}", f"{row[0]:.6f}"] + [f"{v:.9g}" for v in row[1:]]) for k, row in enumerate(rows)]
    path.write_text("\n".join(lines) + "\n")
    return path


def test_a_recording_replays_its_rows_in_order_from_the_first(tmp_path):
    # Recorded in per-conversion time, so that both columns rise by several
    # codes a reading: every value names its row.
    recorded = tmp_path / "recorded.csv"
    r = run("--simulate", "--readings", "12", "--interval", "0.2", "--count", "1", "--format", "csv",
            "-o", str(recorded), env={"MORVANTE_SIM_CH0": "triangle:4:1:-4", "MORVANTE_SIM_CH1": "triangle:4:1",
                                      "MORVANTE_SIM_CONVERSION_US": "1000", "MORVANTE_SIM_TIME": "per-conversion"})
    assert r.returncode == 0, r.stderr
    rows = rows_of(recorded.read_text())[2]
    columns = {c: [volts(row[2 + c]) for row in rows] for c in (0, 1)}
    for c, column in columns.items():
        assert all(b - a > 2 * ONE_CODE for a, b in zip(column, column[1:])), f"channel {c} must rise: {column}"

    # Played back in real time, 12 readings 0.05 s apart cover the first
    # rows of a 2.4 s loop; when each reading falls is up to the scheduler,
    # so check what a replay must give whenever it runs: recorded values, in
    # the recorded order, from the first row on.
    r = run("--simulate", "--readings", "12", "--interval", "0.05", "--count", "1", "--format", "csv",
            env={"MORVANTE_SIM_CH0": f"replay:{recorded}", "MORVANTE_SIM_CH1": f"replay:{recorded}"})
    assert r.returncode == 0, r.stderr
    replayed = rows_of(r.stdout)[2]
    assert len(replayed) == 12
    for c, column in columns.items():
        rows_played = []
        for k, row in enumerate(replayed):
            near = [i for i, v in enumerate(column) if abs(volts(row[2 + c]) - v) <= ONE_CODE]
            assert near, f"reading {k}, channel {c}: {row[2 + c]} is no recorded value"
            rows_played.append(near[0])
        assert rows_played[0] == 0, f"channel {c} starts at row {rows_played[0]}"
        assert rows_played == sorted(rows_played), f"channel {c} plays rows {rows_played}"


def test_a_recording_cut_off_mid_line_plays_its_complete_rows(tmp_path):
    path = write_recording(tmp_path / "cut.csv", [(0.0, 1.0, -1.0), (10.0, 2.0, -2.0)])
    path.write_text(path.read_text() + "t2,20.000000,3.2")  # a writer killed mid-row
    r = run("--simulate", "--readings", "1", "--interval", "0", "--format", "csv",
            env={"MORVANTE_SIM_CH0": f"replay:{path}", "MORVANTE_SIM_CH1": f"replay:{path}"})
    assert r.returncode == 0, r.stderr
    row = rows_of(r.stdout)[2][0]
    assert abs(volts(row[2]) - 1.0) <= ONE_CODE and abs(volts(row[3]) + 1.0) <= ONE_CODE


@pytest.mark.parametrize("kind", ["/dev/zero", "a FIFO", "a folder"])
def test_a_replay_of_what_is_not_a_regular_file_is_refused_at_once(tmp_path, kind):
    path = {"/dev/zero": "/dev/zero", "a FIFO": tmp_path / "fifo.csv", "a folder": tmp_path}[kind]
    if kind == "a FIFO":
        os.mkfifo(path)
    r = run("--simulate", "--readings", "1", env={"MORVANTE_SIM_CH0": f"replay:{path}"}, timeout=30)
    assert r.returncode == 2
    assert f"MORVANTE_SIM_CH0='replay:{path}': {path} is not a regular file" in r.stderr


# ---- Exit statuses ---------------------------------------------------------------


# Every bound an option can break: refused with the one-line usage, never
# clamped, never read in part.
HOSTILE = {
    "channel 7": ["--channel", "7"],
    "count 0": ["--count", "0"],
    "count past a 32-bit int": ["--count", "2147483648"],
    "count in hexadecimal": ["--count", "0x10"],
    "count with a space": ["--count", " 5"],
    "count with a sign": ["--count", "+5"],
    "count with a fraction": ["--count", "2.5"],
    "negative interval": ["--interval", "-1"],
    "interval below 10 us": ["--interval", "1e-6"],
    "interval past 11 days": ["--interval", "1e300"],
    "interval not a number": ["--interval", "nan"],
    "interval with a decimal comma": ["--interval", "0,5"],
    "rate 0": ["--rate", "0"],
    "rate past 100 kHz": ["--rate", "1e300"],
    "rate below one a million seconds": ["--rate", "1e-300"],
    "readings 0": ["--readings", "0"],
    "readings past 10^12": ["--readings", "99999999999999999999"],
    "duration 0": ["--duration", "0"],
    "duration infinite": ["--duration", "inf"],
    "duration past 31 years": ["--duration", "1e300"],
    "format xml": ["--format", "xml"],
    "interval and rate": ["--interval", "1", "--rate", "2"],
    "readings and continuous": ["--readings", "3", "--continuous"],
    "simulate and library": ["--simulate", "--library", "x.so"],
    "an empty library path": ["--library", ""],
    "an empty output file name": ["-o", ""],
    "overwrite without output": ["--overwrite"],
    "append without output": ["--append"],
    "overwrite and append": ["-o", "x.csv", "--overwrite", "--append"],
    "append to standard output": ["-o", "-", "--append", "--format", "csv"],
    "an unknown option": ["--bogus"],
    "a stray word": ["stray"],
}


@pytest.mark.parametrize("args", list(HOSTILE.values()), ids=list(HOSTILE))
def test_a_bad_argument_exits_64_with_a_one_line_usage(args):
    r = run(*args)
    assert r.returncode == 64
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 2 and lines[0].startswith("adcread: ") and lines[1].startswith("usage: adcread ")


# The option parser's own refusals, in the words of adcread's other messages.
PARSER_WORDS = {
    "an option given twice": (["--count", "10", "--count", "5"], "adcread: --count: given 2 times; give it once"),
    "a choice given three times": (["--channel", "0", "--channel", "1", "--channel", "0"],
                                   "adcread: --channel: given 3 times; give it once"),
    "an option without its value": (["--count"], "adcread: --count: needs a value (N)"),
}


@pytest.mark.parametrize("args, says", list(PARSER_WORDS.values()), ids=list(PARSER_WORDS))
def test_the_option_parsers_refusals_are_said_plainly(args, says):
    r = run(*args)
    assert r.returncode == 64 and r.stderr.splitlines()[0] == says, r.stderr


def test_a_card_that_does_not_answer_exits_2_and_says_why():
    r = run("--simulate", env={"MORVANTE_SIM_CARD": "absent"})
    assert r.returncode == 2
    assert r.stdout == ""
    assert "does not answer" in r.stderr and "MORVANTE_SIM_CARD='absent'" in r.stderr


def test_a_library_that_cannot_be_loaded_exits_2_and_says_where_it_looked():
    r = run("--library", "/nonexistent/libmorvanteportio.so")
    assert r.returncode == 2
    assert "cannot load" in r.stderr and "/nonexistent/libmorvanteportio.so" in r.stderr


def test_output_that_cannot_be_written_exits_1():
    r = run("--simulate", "--readings", "2", "--interval", "0", "-o", "/dev/full")
    assert r.returncode == 1
    assert "cannot write /dev/full" in r.stderr


def test_output_in_a_missing_folder_exits_1(tmp_path):
    r = run("--simulate", "--readings", "1", "-o", str(tmp_path / "no" / "such.csv"))
    assert r.returncode == 1


def test_check_names_the_path_and_the_card():
    r = run("--simulate", "--check")
    assert r.returncode == 0, r.stderr
    assert "port path: simulated card" in r.stdout and "answers at 0x280" in r.stdout
    r = run("--simulate", "--check", env={"MORVANTE_SIM_CARD": "stuck"})
    assert r.returncode == 2 and "does not answer" in r.stdout


# ---- The simulated card is always named ---------------------------------------------------

BUILD = os.path.dirname(ADCREAD)


def neutral_copy(tmp_path, file):
    """The library `file` under a name that says nothing, alone in a folder."""
    copy = tmp_path / "libcard.so"
    shutil.copyfile(os.path.join(BUILD, file), copy)
    return str(copy)


@pytest.mark.parametrize("file, said", [("libmorvanteportio-sim.so", "simulated: YES"),
                                        ("libmorvanteportio.so", "simulated: no")],
                         ids=["simulated card's library", "real card's library"])
def test_check_says_whether_the_card_is_simulated_whatever_the_library_is_called(tmp_path, file, said):
    for how in (["--library", neutral_copy(tmp_path, file)], ["--library", os.path.join(BUILD, file)]):
        r = run("--check", *how)
        assert said + ("" if "YES" in said else "\n") in r.stdout, r.stdout


def test_a_run_on_the_simulated_card_says_so_on_the_terminal_and_in_each_form(tmp_path):
    library = neutral_copy(tmp_path, "libmorvanteportio-sim.so")
    table = run("--library", library, "--readings", "1", "--interval", "0")
    assert table.returncode == 0 and "SIMULATED card" in table.stdout.splitlines()[0]
    assert table.stderr.rstrip().endswith("; SIMULATED card")
    csv_text = run("--library", library, "--readings", "1", "--interval", "0", "--format", "csv").stdout
    assert "# card: SIMULATED (the simulated card answered, not a real one)" in csv_text.splitlines()[:3]
    facts = json.loads(run("--library", library, "--readings", "1", "--interval", "0", "--format", "jsonl")
                       .stdout.splitlines()[0])
    assert facts["simulated"] is True and facts["library"] == library


def test_simulate_refuses_a_real_cards_library_on_the_search_path(tmp_path):
    # adcread alone in a folder, with the real card's library under the simulated one's name.
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy(ADCREAD, folder / "adcread")
    shutil.copyfile(os.path.join(BUILD, "libmorvanteportio.so"), folder / "libmorvanteportio-sim.so")
    r = subprocess.run([str(folder / "adcread"), "--simulate", "--check"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "is the real card's library, not the simulated card's" in r.stderr


@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_append_refuses_to_mix_the_simulated_card_into_a_real_cards_recording(tmp_path, form):
    out = tmp_path / f"run.{form}"
    assert run("--simulate", "--readings", "1", "--interval", "0", "--format", form, "-o", str(out)).returncode == 0
    real = out.read_text().replace("SIMULATED (the simulated card answered, not a real one)", "the real card's library")
    out.write_text(real.replace('"simulated": true', '"simulated": false'))
    before = out.read_text()
    r = run("--simulate", "--readings", "1", "--interval", "0", "--format", form, "-o", str(out), "--append")
    assert r.returncode == 64 and "it records a real card, and this run reads the SIMULATED one" in r.stderr
    assert out.read_text() == before


def test_help_and_version():
    r = run("--help")
    assert r.returncode == 0
    for word in ["--simulate", "--library", "--channel", "--count", "--interval", "--rate", "--readings",
                 "--duration", "--continuous", "--format", "--output", "--check", "Exit status", "MORVANTE_SIM_CARD"]:
        assert word in r.stdout
    r = run("--version")
    assert r.returncode == 0 and r.stdout == f"adcread {os.environ.get('PROJECT_VERSION', '')}\n"


def facts_of_the_build():
    """The facts module the build wrote beside adcread (tools/common/facts.txt)."""
    path = os.path.join(os.path.dirname(ADCREAD), "python", "_facts.py")
    return types.SimpleNamespace(**runpy.run_path(path))


FACTS = facts_of_the_build()
TRIGGERED = ["--trigger", "ch0>1"]

# Each option with bounds: its option, its lowest and highest value, what
# else the option needs. --help and the refusal of a value past the highest
# must both state the bounds the facts set.
BOUNDED = {
    "count": ("--count", 1, FACTS.MOST_CONVERSIONS, []),
    "readings": ("--readings", 1, FACTS.MOST_READINGS, []),
    "pre-trigger": ("--pre-trigger", 0, FACTS.MOST_PRE_TRIGGER, TRIGGERED),
    "interval": ("--interval", FACTS.SHORTEST_INTERVAL_S, FACTS.LONGEST_INTERVAL_S, []),
    "rate": ("--rate", 1 / FACTS.LONGEST_INTERVAL_S, 1 / FACTS.SHORTEST_INTERVAL_S, []),
    "duration": ("--duration", FACTS.SHORTEST_DURATION_S, FACTS.LONGEST_DURATION_S, []),
    "trigger-timeout": ("--trigger-timeout", FACTS.SHORTEST_DURATION_S, FACTS.LONGEST_INTERVAL_S, TRIGGERED),
    "trigger-count": ("--trigger-count", 1, FACTS.MOST_READINGS, TRIGGERED),
    "sync-every": ("--sync-every", 0, FACTS.LONGEST_SYNC_EVERY_S, []),
}


def bound_text(value):
    """A bound as adcread writes it: a whole number in full, any other as %g."""
    return str(value) if isinstance(value, int) else f"{value:g}"


@pytest.mark.parametrize("option, low, high, needs", list(BOUNDED.values()), ids=list(BOUNDED))
def test_help_and_refusals_state_the_bounds_the_facts_set(option, low, high, needs):
    bounds = f"{bound_text(low)} to {bound_text(high)}"
    help_line = re.search(rf"^  {option} [^\n]*\n(?: {{20,}}[^\n]*\n)?", run("--help").stdout, re.M)
    assert help_line and bounds in help_line.group(0), (option, bounds)
    past = str(high + 1) if isinstance(high, int) else f"{high * 2:g}"
    r = run(option, past, *needs)
    assert r.returncode == 64 and f"{option}: {past} is not " in r.stderr and f"from {bounds}" in r.stderr, r.stderr


# A whole number given in another notation, and what the refusal says: how to
# write it where it means one within the bounds, the bounds where it does not.
# "1e12 is not a whole number from 1 to 1000000000000" once read as though
# 1e12 were past the bound it equals.
WHOLE_NOTATIONS = {
    "the most captures in an exponent": (["--trigger-count", "1e12", *TRIGGERED],
                                         "1e12 is not written in digits 0-9: write it as 1000000000000 "
                                         "(a whole number from 1 to 1000000000000)"),
    "a count with a fraction of zero": (["--count", "5.0"], "5.0 is not written in digits 0-9: write it as 5 "),
    "a count with a sign": (["--count", "+5"], "+5 is not written in digits 0-9: write it as 5 "),
    "an exponent past the bound": (["--trigger-count", "1e13", *TRIGGERED],
                                   "1e13 is not a whole number from 1 to 1000000000000, written in digits 0-9"),
    "a fraction": (["--readings", "2.5"], "2.5 is not a whole number from 1 to 1000000000000, written in digits"),
    "digits past the bound": (["--pre-trigger", "10000001", *TRIGGERED],
                              "10000001 is not a whole number from 0 to 10000000\n"),
}


@pytest.mark.parametrize("args, says", list(WHOLE_NOTATIONS.values()), ids=list(WHOLE_NOTATIONS))
def test_a_whole_number_in_another_notation_is_refused_saying_how_to_write_it(args, says):
    r = run(*args)
    assert r.returncode == 64 and says in r.stderr, r.stderr


@pytest.mark.parametrize("option, low, high, needs", list(BOUNDED.values()), ids=list(BOUNDED))
def test_each_bound_the_help_states_is_taken_as_written(option, low, high, needs):
    # --check reads the options, then only probes the card: the bounds are
    # taken without a run of 2^31 - 1 conversions or a reading a million
    # seconds away (--rate 100000 was once refused: 1 / 1e-05 is not 100000).
    for bound in (bound_text(low), bound_text(high)):
        r = run("--simulate", "--check", option, bound, *needs)
        assert r.returncode == 0, (option, bound, r.stderr)


# Every number option of adcread and of adcread calibrate, given NaN, which
# compares false with any bound: refused, saying what the option takes.
CALIBRATE = ["calibrate", "--simulate", "--channel", "0"]
NAN_GIVEN = {
    "count": ["--count", "nan"],
    "readings": ["--readings", "nan"],
    "interval": ["--interval", "nan"],
    "rate": ["--rate", "nan"],
    "duration": ["--duration", "nan"],
    "sync-every": ["--sync-every", "nan"],
    "split-every": ["-o", "x.csv", "--format", "csv", "--split-every", "nan"],
    "trigger level": ["--trigger", "ch0>nan"],
    "hysteresis": [*TRIGGERED, "--hysteresis", "nan"],
    "pre-trigger": [*TRIGGERED, "--pre-trigger", "nan"],
    "trigger-timeout": [*TRIGGERED, "--trigger-timeout", "nan"],
    "trigger-count": [*TRIGGERED, "--trigger-count", "nan"],
    "calibrate point": [*CALIBRATE, "--point", "nan"],
    "calibrate settle": [*CALIBRATE, "--settle", "nan"],
    "calibrate count": [*CALIBRATE, "--count", "nan"],
    "calibrate degree": [*CALIBRATE, "--degree", "nan"],
}


@pytest.mark.parametrize("args", list(NAN_GIVEN.values()), ids=list(NAN_GIVEN))
def test_nan_is_refused_by_every_number_option_saying_what_it_takes(args):
    r = run(*args)
    first = r.stderr.splitlines()[0] if r.stderr else ""
    assert r.returncode == 64 and re.search(r"\bnan'? is not ", first), r.stderr


def test_the_docs_and_help_list_the_same_options():
    readme = (Path(__file__).resolve().parents[2] / "docs" / "recording.md").read_text()
    section = readme.split("## adcread: recording without a program", 1)[1].split("\n## ", 1)[0]
    table = [line for line in section.splitlines() if line.startswith("| `-")]
    in_readme = set(re.findall(r"`(--?[a-z][a-z-]*)", "\n".join(cell.split("|")[1] for cell in table)))
    help_text = run("--help").stdout
    in_help = set(re.findall(r"^\s+(?:-o,)?(--[a-z][a-z-]*)", help_text, re.M)) - {"--help", "--version"}
    assert in_readme - {"-o"} == in_help - {"--output"}, (in_readme, in_help)


# ---- The spreadsheet form, and a note in every form ---------------------------------

FAST = {"MORVANTE_SIM_CONVERSION_US": "0"}
SHEET_BENCH = '[channel.0]\nname = "pressure"\nunit = "bar"\nscale = { linear = { gain = 2.0, offset = -0.2 } }\n'


def sheet_run(tmp_path, *args, env=None, name="run.csv"):
    """A spreadsheet-form run into tmp_path/name: its data file's bytes and its sidecar's."""
    out = tmp_path / name
    r = run("--simulate", "--format", "spreadsheet", "-o", str(out), *args, env={**FAST, **(env or {})})
    assert r.returncode == 0, r.stderr
    return out.read_bytes(), Path(str(out) + ".meta.txt").read_bytes()


def crlf_lines(data):
    """The lines of a file whose every line ends CRLF (and no line holds a bare LF)."""
    assert data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b"")
    return data.decode("utf-8").split("\r\n")[:-1]


# Which separators: --locale first, else LC_ALL, LC_NUMERIC, LANG.
SEPARATORS = {
    "german environment": ({"LC_ALL": "de_DE.UTF-8"}, [], ";", ","),
    "lang alone": ({"LANG": "fr_FR.UTF-8"}, [], ";", ","),
    "english environment": ({"LC_ALL": "en_US.UTF-8"}, [], ",", "."),
    "no locale at all": ({}, [], ",", "."),
    "locale over the environment": ({"LC_ALL": "en_US.UTF-8"}, ["--locale", "de_DE"], ";", ","),
    "a point locale over a comma environment": ({"LC_ALL": "de_DE.UTF-8"}, ["--locale", "de_CH"], ",", "."),
}


@pytest.mark.parametrize("env, args, field, decimal", list(SEPARATORS.values()), ids=list(SEPARATORS))
def test_the_spreadsheet_form_has_its_header_first_crlf_and_the_locales_separators(tmp_path, env, args, field,
                                                                                  decimal):
    clean = {k: "" for k in ("LC_ALL", "LC_NUMERIC", "LANG")}
    # Readings back to back (--interval 0): the schedule skips none of them,
    # however busy the machine, so every run writes its three rows; what is
    # tested is their form, not the pace.
    data, _ = sheet_run(tmp_path, "--readings", "3", "--interval", "0", *args, env={**clean, **env})
    assert not data.startswith(b"\xef\xbb\xbf")  # ASCII only: no mark
    lines = crlf_lines(data)
    assert lines[0] == field.join(["time_local", "elapsed_s", "ch0_V", "ch1_V"])
    rows = list(csv.reader(lines[1:], delimiter=field))
    assert len(rows) == 3 and all(len(row) == 4 for row in rows)
    for row in rows:
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" + re.escape(decimal) + r"\d{3}", row[0]), row
        assert re.fullmatch(r"\d+" + re.escape(decimal) + r"\d{6}", row[1]), row  # elapsed: microseconds
        numbers = [float(cell.replace(decimal, ".")) for cell in row[1:]]
        assert all(math.isfinite(n) for n in numbers)
        other = "," if decimal == "." else "."
        assert not any(other in cell for cell in row[1:]), row
    elapsed = [float(row[1].replace(decimal, ".")) for row in rows]
    assert elapsed == sorted(elapsed)


def masked(line):
    """A '#' line without what differs from one run to the next: its times."""
    line = re.sub(r"\d{4}-\d\d-\d\dT[\d:.]+Z", "T", line)
    return re.sub(r"\d+\.\d+ (ms|s)", r"x \1", line) if line.startswith("# summary:") else line


def test_the_sidecar_is_the_plain_csvs_comment_lines_with_the_zone_the_data_and_the_columns(tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(SHEET_BENCH)
    args = ["--config", str(bench), "--note", "tank 2, valve A", *DIES_AFTER_FIRST_READING]
    env = {**FAST, "MORVANTE_SIM_CARD": "dies-after:5", "TZ": "Europe/Paris", "LC_ALL": "de_DE.UTF-8"}
    plain = run("--simulate", "--format", "csv", *args, env=env)
    assert plain.returncode == 0, plain.stderr
    plain_lines = plain.stdout.splitlines()
    comments = [line for line in plain_lines if line.startswith("#")]
    columns = next(line for line in plain_lines if line.startswith("time_utc"))
    data, meta = sheet_run(tmp_path, *args, env=env)
    assert not meta.startswith(b"\xef\xbb\xbf")
    meta_lines = crlf_lines(meta)
    start = comments.index(next(c for c in comments if c.startswith("# start: ")))
    header_end = comments.index(next(c for c in comments if c.startswith("# summary: ")))
    expected = (comments[:start + 1] + ["# time zone: Europe/Paris, UTC+01:00 at the start"] +
                comments[start + 1:header_end] +
                ["# data: run.csv; fields separated by ';', decimal comma; time_local in local time, milliseconds; "
                 "UTF-8, CRLF", "# columns: " + columns] + comments[header_end:])
    # The offset is the zone's at the run's start: winter's or summer's.
    zone = next(line for line in meta_lines if line.startswith("# time zone: "))
    expected = [zone if line.startswith("# time zone: ") else line for line in expected]
    assert zone in ("# time zone: Europe/Paris, UTC+01:00 at the start",
                    "# time zone: Europe/Paris, UTC+02:00 at the start")
    assert [masked(line) for line in meta_lines] == [masked(line) for line in expected]
    assert "# note: tank 2, valve A" in meta_lines
    # The data: the bench's value column, and an empty cell where a reading has no value.
    lines = crlf_lines(data)
    assert lines[0] == "time_local;elapsed_s;ch0_V;ch1_V;pressure_bar"
    rows = [line.split(";") for line in lines[1:]]
    assert len(rows) == 2 and rows[0][2] and rows[0][4]
    assert rows[1][2:] == ["", "", ""], rows


def test_the_spreadsheet_forms_local_time_is_the_utc_start_plus_elapsed_to_the_millisecond(tmp_path):
    from datetime import datetime, timedelta, timezone
    from zoneinfo import ZoneInfo
    data, meta = sheet_run(tmp_path, "--readings", "5", "--interval", "0.0123", env={"TZ": "Europe/Paris"})
    start = next(line for line in crlf_lines(meta) if line.startswith("# start: "))[len("# start: "):]
    t0 = datetime.strptime(start, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    for row in csv.reader(crlf_lines(data)[1:]):
        elapsed_us = round(float(row[1]) * 1e6)
        us = int(t0.timestamp()) * 1_000_000 + t0.microsecond + elapsed_us
        ms = (us + 500) // 1000  # half up
        local = datetime.fromtimestamp(ms // 1000, ZoneInfo("Europe/Paris"))
        assert row[0] == local.strftime("%Y-%m-%d %H:%M:%S") + ".%03d" % (ms % 1000)


def test_each_part_of_a_split_spreadsheet_run_has_its_own_sidecar(tmp_path):
    r = run("--simulate", "--format", "spreadsheet", "-o", str(tmp_path / "run.csv"), "--readings", "60",
            "--interval", "0", "--split-every", "1kB", env=FAST)
    assert r.returncode == 0, r.stderr
    parts = sorted(p for p in tmp_path.iterdir() if not p.name.endswith(".meta.txt"))
    assert len(parts) >= 2
    rows = 0
    for i, part in enumerate(parts):
        data = crlf_lines(part.read_bytes())
        assert data[0] == "time_local,elapsed_s,ch0_V,ch1_V" and len(part.read_bytes()) <= 1000
        rows += len(data) - 1
        meta = crlf_lines(Path(str(part) + ".meta.txt").read_bytes())
        assert f"# part: {i + 1}" in meta
        assert f"# data: {part.name}; fields separated by ',', decimal point;" in "\n".join(meta)
        last = meta[-1]
        if i + 1 < len(parts):
            assert last == "# continued in: " + parts[i + 1].name
        else:
            assert last.startswith("# summary: 60 readings taken")
    assert rows == 60


def test_the_sidecar_reaches_the_disk_with_its_data_file(tmp_path):
    if not os.environ.get("SYNC_LOG_LIBRARY"):
        pytest.skip("SYNC_LOG_LIBRARY names no sync_log library")
    log = tmp_path / "syncs.log"
    sheet_run(tmp_path, "--readings", "3", "--interval", "0", "--sync-every", "0",
              env={"LD_PRELOAD": os.environ["SYNC_LOG_LIBRARY"], "SYNC_LOG": str(log)})
    synced = [line.split(" ", 1)[1] for line in log.read_text().splitlines()]
    data, meta = str(tmp_path / "run.csv"), str(tmp_path / "run.csv.meta.txt")
    assert synced.count(data) >= 4  # a row's sync every row, and the end's
    assert synced.count(meta) == synced.count(data), synced


def test_a_full_disk_under_the_sidecar_ends_the_run_with_whole_lines_and_says_which_file(tmp_path):
    if not os.environ.get("DISK_FILLS"):
        pytest.skip("DISK_FILLS names no disk_fills library")
    meta = tmp_path / "run.csv.meta.txt"
    fills = {**FAST, "LD_PRELOAD": os.environ["DISK_FILLS"], "DISK_FILLS_PATH": str(meta), "DISK_FILLS_AFTER": "500"}
    r = run("--simulate", "--format", "spreadsheet", "-o", str(tmp_path / "run.csv"), "--readings", "3",
            "--interval", "0", env=fills)
    assert r.returncode == 1 and f"cannot write {meta}: No space left on device" in r.stderr, r.stderr
    lines = crlf_lines(meta.read_bytes())  # whole lines: the summary did not fit and is not there
    assert lines[-1].startswith("# columns: ") and len(meta.read_bytes()) <= 500
    assert len(crlf_lines((tmp_path / "run.csv").read_bytes())) == 4


# Refused, with nothing written.
SHEET_REFUSALS = {
    "standard output": (["--format", "spreadsheet"],
                        "--format spreadsheet writes a file and its meta file beside it: give -o FILE"),
    "a dash for standard output": (["--format", "spreadsheet", "-o", "-"], "give -o FILE"),
    "append": (["--format", "spreadsheet", "-o", "{dir}/run.csv", "--append"],
               "--append adds to a plain CSV or JSON lines recording only"),
    "a malformed locale": (["--format", "spreadsheet", "-o", "{dir}/run.csv", "--locale", "de-DE"],
                           "de-DE is not a locale's name: give LANGUAGE[_REGION][.CODESET][@MODIFIER]"),
    "a locale that is a path": (["--format", "spreadsheet", "-o", "{dir}/run.csv", "--locale", "../de_DE"],
                                "is not a locale's name"),
    "a locale without the form": (["-o", "{dir}/run.csv", "--locale", "de_DE"],
                                  "--locale sets the spreadsheet form's separators: give --format spreadsheet"),
    "an empty note": (["--note", ""], "--note: an empty note"),
    "a note of spaces": (["--note", "  "], "--note: a note of spaces or control characters alone"),
    "a note of control characters": (["--note", "\t\x01"], "--note: a note of spaces or control characters alone"),
    "a note of C1 controls": (["--note", "\u009b\u0085"], "--note: a note of spaces or control characters alone"),
    "a note appended": (["-o", "{dir}/run.csv", "--append", "--note", "tank 2"],
                        "--note goes into the header a recording begins with, and --append writes none"),
}


@pytest.mark.parametrize("args, says", list(SHEET_REFUSALS.values()), ids=list(SHEET_REFUSALS))
def test_the_spreadsheet_form_and_the_note_refuse_what_they_cannot_do(tmp_path, args, says):
    r = run("--simulate", *[a.replace("{dir}", str(tmp_path)) for a in args], env=FAST)
    assert r.returncode == 64 and says in r.stderr.splitlines()[0], r.stderr
    assert r.stdout == "" and list(tmp_path.iterdir()) == []


def test_a_spreadsheet_run_refuses_a_sidecar_that_holds_something_and_leaves_no_data_file(tmp_path):
    (tmp_path / "run.csv.meta.txt").write_text("mine\n")
    r = run("--simulate", "--format", "spreadsheet", "-o", str(tmp_path / "run.csv"), env=FAST)
    assert r.returncode == 64 and "run.csv.meta.txt holds something already: --overwrite replaces it" in r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.csv.meta.txt"]
    assert (tmp_path / "run.csv.meta.txt").read_text() == "mine\n"
    r = run("--simulate", "--format", "spreadsheet", "-o", str(tmp_path / "run.csv"), "--overwrite",
            "--readings", "1", env=FAST)
    assert r.returncode == 0 and (tmp_path / "run.csv.meta.txt").read_text().startswith("# adcread ")


def test_overwrite_keeps_the_recording_it_would_replace_where_the_sidecar_cannot_be_written(tmp_path):
    (tmp_path / "run.csv").write_text("an earlier run's rows\n")
    (tmp_path / "run.csv.meta.txt").mkdir()  # no file can be written there, whoever runs the test
    r = run("--simulate", "--format", "spreadsheet", "-o", str(tmp_path / "run.csv"), "--overwrite",
            "--readings", "1", env=FAST)
    assert r.returncode == 1 and "cannot write" in r.stderr and "run.csv.meta.txt" in r.stderr, r.stderr
    assert (tmp_path / "run.csv").read_text() == "an earlier run's rows\n"
    (tmp_path / "run.csv.meta.txt").rmdir()
    r = run("--simulate", "--format", "spreadsheet", "-o", str(tmp_path / "run.csv"), "--overwrite",
            "--readings", "1", env=FAST)
    assert r.returncode == 0 and (tmp_path / "run.csv").read_bytes().startswith(b"time_local"), r.stderr


def test_overwrite_keeps_a_later_part_it_would_replace_where_its_sidecar_cannot_be_written(tmp_path):
    # A zone whose midnight comes 2 to 3 s from now (as the test of --split-at
    # midnight): the second part's name is known before the run.
    now = int(time.time())
    west = (now + 3) % 86400
    zone = f"XXX+{west // 3600:02d}:{west % 3600 // 60:02d}:{west % 60:02d}"
    first = time.strftime("%Y-%m-%d", time.gmtime(now - west))
    second = time.strftime("%Y-%m-%d", time.gmtime(now - west + 86400))
    (tmp_path / f"run-{second}.csv").write_text("an earlier run's rows\n")
    (tmp_path / f"run-{second}.csv.meta.txt").mkdir()  # no file can be written there
    r = run("--simulate", "--format", "spreadsheet", "--split-at", "midnight", "--overwrite", "--duration", "8",
            "--interval", "0.05", "-o", str(tmp_path / "run.csv"), env={**FAST, "TZ": zone}, timeout=60)
    assert r.returncode == 1 and f"run-{second}.csv.meta.txt" in r.stderr, r.stderr
    assert (tmp_path / f"run-{second}.csv").read_text() == "an earlier run's rows\n"
    assert f"the run ends in {tmp_path / f'run-{first}.csv'}" in r.stderr, r.stderr
    assert (tmp_path / f"run-{first}.csv").read_bytes().count(b"\r\n") > 1  # its header and rows


# A note's text in each form, cleaned to one line of UTF-8 and cut to its bound.
NOTE = b"tank 2\tvalve\r\nA \xff\xe2\x82\xac"  # a tab, a line break, a byte that is no UTF-8, a euro sign
NOTE_CLEAN = "tank 2 valve  A ?€"


def note_of(form, out, stdout):
    if form == "csv":
        return [line[len("# note: "):] for line in out.splitlines() if line.startswith("# note: ")]
    if form == "jsonl":
        first = json.loads(out.splitlines()[0])
        assert list(first).index("note") == list(first).index("unit") + 1
        return [first["note"]]
    if form == "table":
        return [out.splitlines()[0][len("note: "):]] if out.startswith("note: ") else []
    return [line[len("# note: "):] for line in out.split("\r\n") if line.startswith("# note: ")]


@pytest.mark.parametrize("form", ["csv", "jsonl", "table", "spreadsheet"])
@pytest.mark.parametrize("note, kept", [(NOTE, NOTE_CLEAN), (b"\xc3\xa9" * 600, "\xe9" * 500),
                                        (b"tank\xc2\x9b" b"2J 2\xc2\x85\xc2\xa0", "tank 2J 2 \xa0")],
                         ids=["cleaned", "cut_at_a_characters_end", "c1_controls"])
def test_a_note_is_in_the_header_of_every_form(tmp_path, form, note, kept):
    out = tmp_path / ("run.txt" if form == "table" else "run.csv")
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    full_env.update(FAST)
    r = subprocess.run([ADCREAD, "--simulate", "--readings", "1", "--format", form, "-o", str(out), b"--note", note],
                       env=full_env, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    text = (Path(str(out) + ".meta.txt") if form == "spreadsheet" else out).read_bytes().decode("utf-8")
    assert note_of(form, text, r.stdout) == [kept]
    if form == "csv":
        lines = text.splitlines()
        assert lines[lines.index("# unit: V") + 1] == "# note: " + kept


# A run without a note begins as every recording before notes did.
HEADS_WITHOUT_A_NOTE = {
    "csv": lambda out: out.startswith("# adcread ") and [line.split(":")[0] for line in out.splitlines()[1:8]] == [
        "# card", "# library", "# start", "# conversions per reading", "# interval", "# unit",
        "time_utc,elapsed_s,ch0_V,ch1_V"],
    "jsonl": lambda out: list(json.loads(out.splitlines()[0])) == [
        "adcread", "simulated", "library", "start", "conversions_per_reading", "interval_s", "unit", "channels"],
    "table": lambda out: out.startswith("time (UTC) "),
}


@pytest.mark.parametrize("form", list(HEADS_WITHOUT_A_NOTE))
def test_without_a_note_every_form_begins_as_before(form):
    r = run("--simulate", "--readings", "2", "--interval", "0", "--format", form, env=FAST)
    assert r.returncode == 0 and "note" not in r.stdout
    assert HEADS_WITHOUT_A_NOTE[form](r.stdout), r.stdout


# ---- Time ------------------------------------------------------------------------


# Exact times are proven on a scripted clock (adcread_tests). Here a real
# process runs on a machine that may be busy: each reading comes no earlier
# than its due time, in order, and no later than a process held off for a
# second would take it.
def test_k_readings_at_interval_i_come_in_order_and_never_early():
    t0 = time.monotonic()
    r = run("--simulate", "--readings", "8", "--interval", "0.1", "--format", "csv")
    took = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    elapsed = [float(row[1]) for row in rows_of(r.stdout)[2]]
    # A machine busy enough to hold adcread off for more than an interval
    # makes it skip what fell due; every reading of the 8 is accounted for.
    taken, skipped = map(int, re.search(r"(\d+) readings? taken, (\d+) skipped", r.stderr).groups())
    assert len(elapsed) == taken and taken + skipped == 8
    for k, e in enumerate(elapsed):
        # The k-th row is reading k or a later one. The file keeps
        # microseconds: a reading taken within half of one after its time is
        # written as its time.
        assert round(k * 0.1, 6) <= e, f"row {k} at {e} s"
    assert elapsed == sorted(elapsed)
    assert 0.7 <= took < 0.7 + 30


def test_readings_whose_time_passed_in_a_stall_are_skipped_not_taken_in_a_burst():
    # A dead card takes 0.1 s per conversion, so reading 0 takes at least
    # 0.5 s: readings 1 to 3 (due at 0.15, 0.3 and 0.45 s) have passed by
    # then. They are skipped, not taken back to back; whatever else the
    # scheduler does, every reading of the 6 is either taken or skipped.
    r = run("--simulate", "--channel", "0", "--count", "5", "--readings", "6", "--interval", "0.15",
            "--format", "csv", env={"MORVANTE_SIM_CARD": "dies-after:1"})
    assert r.returncode == 0, r.stderr
    taken, skipped = map(int, re.search(r"(\d+) readings? taken, (\d+) skipped", r.stderr).groups())
    assert skipped >= 3 and taken + skipped == 6
    assert len(rows_of(r.stdout)[2]) == taken


def test_a_duration_is_in_seconds_whatever_the_readings_cost():
    # 20 conversions of 100 us each take 2 ms a reading, twice the interval:
    # the run falls behind, skips, and still ends when its 3 s are up.
    t0 = time.monotonic()
    r = run("--simulate", "--rate", "1000", "--duration", "3", "--format", "csv",
            env={"MORVANTE_SIM_CONVERSION_US": "100"})
    took = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    rows = rows_of(r.stdout)[2]
    assert rows and all(float(row[1]) < 3 for row in rows), "no reading due at or after 3 s"
    skipped = int(re.search(r"(\d+) skipped", r.stderr).group(1))
    assert skipped > 0 and len(rows) + skipped <= 3000
    assert 2.9 <= took < 3 + 1.5


def test_duration_bounds_the_run():
    r = run("--simulate", "--duration", "0.5", "--interval", "0.1", "--format", "csv")
    assert r.returncode == 0, r.stderr
    assert len(rows_of(r.stdout)[2]) == 5


def test_ctrl_c_ends_the_run_with_every_finished_reading_written(tmp_path):
    out = tmp_path / "run.csv"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    p = subprocess.Popen([ADCREAD, "--simulate", "--continuous", "--interval", "0.02", "--format", "csv",
                          "-o", str(out)], env=env, stderr=subprocess.PIPE, text=True)
    # Interrupt once ten readings are on disk, however long that takes on a busy machine.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and readings_in(out) < 10:
        time.sleep(0.02)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=30)
    assert p.returncode == 130
    text = out.read_text()
    assert text.endswith("\n")
    comments, header, rows = rows_of(text)
    assert header == ["time_utc", "elapsed_s", "ch0_V", "ch1_V"]
    assert len(rows) >= 10
    assert all(len(row) == 4 and not math.isnan(volts(row[2])) for row in rows)
    assert f"{len(rows)} readings taken" in err and "stopped by Ctrl-C" in err
    assert comments[-1].startswith(f"# summary: {len(rows)} readings taken") and comments[-1].endswith("stopped by Ctrl-C; SIMULATED card")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_a_second_ctrl_c_ends_a_reading_held_up_by_a_dead_card_at_once(tmp_path, sig):
    # Reading 0 is whole; the card dies early in reading 1, which would then
    # take 16 + 20 conversions of 0.1 s each.
    out = tmp_path / "run.csv"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env["MORVANTE_SIM_CARD"] = "dies-after:45"
    p = subprocess.Popen([ADCREAD, "--simulate", "--count", "20", "--continuous", "-o", str(out), "--format", "csv"],
                         env=env, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and readings_in(out) < 1:
        time.sleep(0.02)
    time.sleep(1.5)  # reading 1 began at 1 s and is held up
    p.send_signal(sig)
    time.sleep(0.5)
    p.send_signal(sig)
    second = time.monotonic()
    _, err = p.communicate(timeout=30)
    assert p.returncode == 128 + sig
    assert time.monotonic() - second < 3, "the second Ctrl-C ends the run at once, not after the reading"
    name = "Ctrl-C" if sig == signal.SIGINT else signal.Signals(sig).name
    assert ("stopping after this reading (Ctrl-C again to stop at once)" if sig == signal.SIGINT else
            "SIGTERM: stopping after this reading (a second signal stops at once)") in err
    comments, header, rows = rows_of(out.read_text())
    assert len(rows) == 1 and not math.isnan(volts(rows[0][2]))
    assert comments[-1] == "# summary: " + err.strip().splitlines()[-1].removeprefix("adcread: ")
    assert "1 reading taken" in comments[-1] and comments[-1].endswith(f"stopped by {name}; SIMULATED card")


# ---- A service stop, a terminal gone: SIGTERM and SIGHUP end a run as Ctrl-C does ----

STOP_SIGNALS = {"SIGTERM, CSV": (signal.SIGTERM, "csv"), "SIGTERM, JSON lines": (signal.SIGTERM, "jsonl"),
                "SIGHUP, CSV": (signal.SIGHUP, "csv"), "SIGHUP, JSON lines": (signal.SIGHUP, "jsonl")}


def lines_in(path):
    """The whole lines a file being written holds so far."""
    return path.read_text().split("\n")[:-1] if path.exists() else []


@pytest.mark.parametrize("sig, form", list(STOP_SIGNALS.values()), ids=list(STOP_SIGNALS))
def test_a_stop_signal_ends_the_run_after_the_reading_with_its_summary(tmp_path, sig, form):
    out = tmp_path / f"run.{form}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    p = subprocess.Popen([ADCREAD, "--simulate", "--continuous", "--interval", "0.02", "--format", form,
                          "-o", str(out)], env=env, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(lines_in(out)) < 13:
        time.sleep(0.02)
    p.send_signal(sig)
    _, err = p.communicate(timeout=30)
    name = signal.Signals(sig).name
    assert p.returncode == 128 + sig, err
    assert f"{name}: stopping after this reading" in err and err.rstrip().endswith(f"stopped by {name}; SIMULATED card")
    lines = lines_in(out)
    assert out.read_text().endswith("\n")
    if form == "csv":
        comments, header, rows = rows_of(out.read_text())
        assert len(rows) >= 5 and all(len(row) == 4 for row in rows)
        assert comments[-1] == f"# summary: {len(rows)} readings taken" + comments[-1].split("taken", 1)[1]
        assert comments[-1].endswith(f"stopped by {name}; SIMULATED card")
    else:
        objects = [json.loads(line) for line in lines]
        summary = objects[-1]["summary"]
        assert summary["taken"] == len(objects) - 2 >= 5
        assert summary["stopped_by"] == name and summary["stopped_by_ctrl_c"] is False


# ---- One writer to a recording --------------------------------------------------------------


def test_two_runs_started_together_on_one_new_file_one_writes_it(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    for attempt in range(5):
        out = tmp_path / f"race{attempt}.csv"
        command = [ADCREAD, "--simulate", "--readings", "60", "--interval", "0.05", "--format", "csv", "-o", str(out)]
        runs = [subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for _ in range(2)]
        results = [(p.wait(timeout=60), p.stderr.read()) for p in runs]
        statuses = sorted(status for status, _ in results)
        assert statuses[0] == 0 and statuses[1] != 0, results
        loser = next(err for status, err in results if status != 0)
        # Refused as a second writer (1), or, where the first had written its
        # header before the second looked, as a file that holds something (64).
        assert statuses[1] in (1, 64) and (str(out) in loser), loser
        if statuses[1] == 1:
            assert "another run is writing it" in loser
        comments, header, rows = rows_of(out.read_text())
        assert len([c for c in comments if c.startswith("# adcread")]) == 1
        # One run's rows, each reading due taken or, on a busy machine, skipped
        # and counted: the summary says which.
        taken, skipped = map(int, re.match(r"# summary: (\d+) readings? taken, (\d+) skipped", comments[-1]).groups())
        assert len(rows) == taken and taken + skipped == 60, comments[-1]
        times = [float(row[1]) for row in rows]
        assert times == sorted(times)


@pytest.mark.parametrize("how", ["--append", "--overwrite"])
def test_a_file_that_a_run_writes_is_refused_to_another(tmp_path, how):
    out = tmp_path / "run.csv"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    first = subprocess.Popen([ADCREAD, "--simulate", "--continuous", "--interval", "0.02", "--format", "csv",
                              "-o", str(out)], env=env, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and readings_in(out) < 3:
        time.sleep(0.02)
    second = run("--simulate", "--readings", "2", "--interval", "0", "--format", "csv", "-o", str(out), how)
    assert second.returncode == 1 and f"cannot write {out}: another run is writing it" in second.stderr
    first.send_signal(signal.SIGINT)
    first.communicate(timeout=30)
    assert first.returncode == 130
    # Once the first has ended, the file is the next run's.
    assert run("--simulate", "--readings", "2", "--interval", "0", "--format", "csv", "-o", str(out),
               "--append").returncode == 0
    comments, _, rows = rows_of(out.read_text())
    times = [float(row[1]) for row in rows]
    assert times == sorted(times) and len(rows) >= 5
    assert len([c for c in comments if c.startswith("# summary:")]) == 2


def form_of(text):
    if text.startswith("# adcread "):
        return "csv"
    if text.startswith('{"adcread": '):
        return "jsonl"
    return "table" if text.startswith("time (UTC)") else "?"


# -o FILE without --format: the form its name says.
FORM_BY_NAME = {
    "a .csv file": ("run.csv", [], "csv"),
    "a .CSV file": ("RUN.CSV", [], "csv"),
    "a .jsonl file": ("run.jsonl", [], "jsonl"),
    "a .json file": ("run.json", [], "jsonl"),
    "a .txt file": ("run.txt", [], "table"),
    "a name without an extension": ("run", [], "table"),
    "a hidden file named .csv": (".csv", [], "table"),
    "a .csv folder's file": ("in.csv/run", [], "table"),
    "--format table over .csv": ("run.csv", ["--format", "table"], "table"),
    "--format csv over .txt": ("run.txt", ["--format", "csv"], "csv"),
    "--format jsonl over .csv": ("run.csv", ["--format", "jsonl"], "jsonl"),
}


@pytest.mark.parametrize("name, args, form", list(FORM_BY_NAME.values()), ids=list(FORM_BY_NAME))
def test_without_format_the_files_extension_gives_the_form(tmp_path, name, args, form):
    out = tmp_path / name
    out.parent.mkdir(exist_ok=True)
    r = run("--simulate", "--readings", "1", "--interval", "0", "--count", "1", "-o", str(out), *args)
    assert r.returncode == 0, r.stderr
    assert form_of(out.read_text()) == form


def test_a_csv_file_named_so_splits_and_takes_appended_rows_without_format(tmp_path):
    r = run("--simulate", "--readings", "3", "--interval", "0", "--count", "1", "-o", str(tmp_path / "run.csv"),
            "--split-every", "1h")
    assert r.returncode == 0, r.stderr
    (part,) = tmp_path.glob("run-*.csv")
    r = run("--simulate", "--readings", "2", "--interval", "0", "--count", "1", "-o", str(part), "--append")
    assert r.returncode == 0, r.stderr
    assert len(rows_of(part.read_text())[2]) == 5
    assert run("--simulate", "--readings", "1", "--interval", "0", "-o", "-").stdout.startswith("time (UTC)")


def test_a_dash_is_standard_output(tmp_path):
    r = run("--simulate", "--readings", "2", "--interval", "0", "--format", "csv", "-o", "-", env={})
    assert r.returncode == 0, r.stderr
    _, header, rows = rows_of(r.stdout)
    assert header == ["time_utc", "elapsed_s", "ch0_V", "ch1_V"] and len(rows) == 2
    assert not os.path.exists("-") and not (tmp_path / "-").exists()


def test_an_existing_recording_is_not_replaced_by_surprise(tmp_path):
    out = tmp_path / "keep.csv"
    out.write_text("precious\n")
    r = run("--simulate", "--readings", "1", "--interval", "0", "-o", str(out))
    assert r.returncode == 64 and "--overwrite" in r.stderr and "--append" in r.stderr
    assert out.read_text() == "precious\n"
    r = run("--simulate", "--readings", "1", "--interval", "0", "--format", "csv", "-o", str(out), "--overwrite")
    assert r.returncode == 0, r.stderr
    assert len(rows_of(out.read_text())[2]) == 1


@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_append_goes_on_with_the_recording_and_its_time(tmp_path, form):
    out = tmp_path / f"run.{form}"
    common = ["--simulate", "--readings", "2", "--interval", "0", "--count", "3", "--format", form, "-o", str(out)]
    assert run(*common).returncode == 0
    first = out.read_text()
    time.sleep(0.3)
    r = run(*common, "--append")
    assert r.returncode == 0, r.stderr
    text = out.read_text()
    assert text.startswith(first), "the recording so far is kept as it was"
    if form == "csv":
        elapsed = [float(row[1]) for row in rows_of(text)[2]]
        assert text.count("time_utc,elapsed_s") == 1
    else:
        elapsed = [json.loads(line)["elapsed_s"] for line in text.splitlines() if '"elapsed_s"' in line]
        assert text.count('"adcread"') == 1
    assert len(elapsed) == 4 and elapsed == sorted(elapsed) and elapsed[2] >= elapsed[1] + 0.3


@pytest.mark.parametrize("recorded, asked, why", [
    (["--channel", "0"], ["--format", "csv"], "other channels"),
    (["--count", "4"], ["--format", "csv"], "another count"),
    ([], ["--format", "jsonl"], "not a recording of adcread's"),
    ([], ["--format", "table"], "not to a table"),
], ids=["other channels", "another count", "another form", "a table"])
def test_append_refuses_a_recording_it_would_not_go_on_with(tmp_path, recorded, asked, why):
    out = tmp_path / "run.csv"
    assert run("--simulate", "--readings", "1", "--interval", "0", "--format", "csv", "-o", str(out),
               *recorded).returncode == 0
    before = out.read_text()
    r = run("--simulate", "--readings", "1", "--interval", "0", "-o", str(out), "--append", *asked)
    assert r.returncode == 64 and why in r.stderr
    assert out.read_text() == before


def split_run(tmp_path, form):
    """A run in six parts or more, each naming the next at its end: the parts, in order."""
    r = run("--simulate", "--readings", "60", "--interval", "0", "--count", "1", "--format", form,
            "-o", str(tmp_path / f"run.{form}"), "--split-every", "1kB")
    assert r.returncode == 0, r.stderr
    parts = sorted(tmp_path.glob(f"run-*.{form}"))
    assert len(parts) >= 4
    return parts


def first_part(parts):
    return parts[0], parts[-1]


def a_middle_part(parts):
    return parts[len(parts) // 2], parts[-1]


def a_part_whose_next_is_gone(parts):
    parts[2].unlink()
    return parts[0], parts[2]


@pytest.mark.parametrize("form", ["csv", "jsonl"])
@pytest.mark.parametrize("pick, says", [
    (first_part, ": add to its last part, {named}\n"),
    (a_middle_part, ": add to its last part, {named}\n"),
    (a_part_whose_next_is_gone, ", and the run's part {named} is not there: only the last part of a run can be added to"),
], ids=["the first part", "a middle part", "a part of a run with a part gone"])
def test_append_goes_on_only_from_the_last_part_of_a_split_run(tmp_path, form, pick, says):
    parts = split_run(tmp_path, form)
    asked, named = pick(parts)
    before = {p: p.read_bytes() for p in tmp_path.iterdir()}
    r = run("--simulate", "--readings", "1", "--interval", "0", "--count", "1", "--format", form, "-o", str(asked),
            "--append")
    assert r.returncode == 64, r.stderr
    assert f"cannot add to {asked}: it is a part of a split run that goes on in " in r.stderr
    assert says.format(named=named) in r.stderr, r.stderr
    assert {p: p.read_bytes() for p in tmp_path.iterdir()} == before
    if named == parts[-1]:  # the part it names is the one a run goes on with
        r = run("--simulate", "--readings", "1", "--interval", "0", "--count", "1", "--format", form, "-o", str(named),
                "--append")
        assert r.returncode == 0, r.stderr


def test_append_refuses_a_recording_whose_last_line_is_cut_off(tmp_path):
    out = tmp_path / "run.csv"
    assert run("--simulate", "--readings", "1", "--interval", "0", "--format", "csv", "-o", str(out)).returncode == 0
    out.write_text(out.read_text() + "2026-12-12T00:00:00.0000")
    r = run("--simulate", "--readings", "1", "--interval", "0", "--format", "csv", "-o", str(out), "--append")
    assert r.returncode == 64 and "cut off" in r.stderr


def test_the_library_variable_is_taken_and_never_passed_over(tmp_path):
    sim = os.path.join(os.path.dirname(ADCREAD), "libmorvanteportio-sim.so")
    r = run("--check", env={"MORVANTEPORTIO_LIBRARY": sim})
    assert r.returncode == 0 and f"library:   {sim}" in r.stdout
    r = run("--check", env={"MORVANTEPORTIO_LIBRARY": str(tmp_path / "missing.so")})
    assert r.returncode == 2 and "MORVANTEPORTIO_LIBRARY names" in r.stderr and "not there" in r.stderr
    r = run("--check", env={"MORVANTEPORTIO_LIBRARY": "/lib/x86_64-linux-gnu/libz.so.1"})
    assert r.returncode == 2 and "is not the card library: it lacks Init" in r.stderr


def test_the_progress_line_holds_any_plan_on_a_terminal():
    # The longest plan the options allow, on a terminal: the progress line
    # must draw it, then Ctrl-C ends the run.
    command = (f"{ADCREAD} --simulate --interval 1000000 --readings 1000000000000 --format csv -o /dev/null")
    p = subprocess.Popen(["script", "-qec", command, "/dev/null"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    time.sleep(1.0)
    output, _ = p.communicate("\x03", timeout=30)  # Ctrl-C, typed on the terminal
    assert "1/1000000000000" in output and "left" in output, output
    assert "stopped by Ctrl-C" in output and "Segmentation" not in output


EVIL = r"""
#include <stdio.h>
__attribute__((constructor)) static void loaded(void) {
    FILE *f = fopen(MARKER, "w");
    if (f) fclose(f);
}
int Init(void) { return 1; }
"""


@pytest.fixture
def privileged_copy():
    """A copy of adcread with cap_sys_rawio+ep, in a folder that nobody can
    reach, and a library whose loading leaves a mark."""
    if os.geteuid() != 0:
        pytest.skip("setcap needs root")
    folder = tempfile.mkdtemp(prefix="adcread-privileged-")
    try:
        os.chmod(folder, 0o755)
        marks = os.path.join(folder, "marks")
        os.mkdir(marks)
        os.chmod(marks, 0o777)
        source = os.path.join(folder, "evil.c")
        with open(source, "w") as f:
            f.write(EVIL)
        evil = os.path.join(folder, "evil.so")
        marker = os.path.join(marks, "loaded")
        subprocess.run(["gcc", "-shared", "-fPIC", f'-DMARKER="{marker}"', "-o", evil, source], check=True)
        copy = os.path.join(folder, "adcread")
        shutil.copy(ADCREAD, copy)
        made = subprocess.run(["setcap", "cap_sys_rawio+ep", copy], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"this file system keeps no file capabilities: {made.stderr.strip()}")
        yield copy, evil, marker
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("how", ["--library", "MORVANTEPORTIO_LIBRARY", "--simulate"])
def test_with_raised_privileges_adcread_loads_no_library_its_user_names(privileged_copy, how):
    copy, evil, marker = privileged_copy
    args, env = {"--library": (["--library", evil], {}), "MORVANTEPORTIO_LIBRARY": ([], {how: evil}),
                 "--simulate": (["--simulate"], {})}[how]
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    r = subprocess.run([*as_nobody, copy, "--check", *args], env={**os.environ, **env}, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 64, r.stderr
    assert f"{how} is refused: adcread runs with raised privileges" in r.stderr
    assert not os.path.exists(marker), "the named library was loaded"


# ---- Markers typed on standard input, and parts by the calendar ----------------------


def marker_cells(csv_text):
    """The marker cell of each row, in order ("" where a row has none)."""
    _, header, rows = rows_of(csv_text)
    assert header[-1] == "marker"
    return [row[-1] for row in rows]


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not condition():
        time.sleep(0.02)
    return condition()


def test_markers_typed_on_standard_input_land_on_rows_in_order(tmp_path):
    out = tmp_path / "run.csv"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env["MORVANTE_SIM_CONVERSION_US"] = "0"
    p = subprocess.Popen([ADCREAD, "--simulate", "--continuous", "--interval", "0.02", "-o", str(out), "--markers"],
                         env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    long_line = "é" * 150  # 300 bytes: cut to 200, at a character's end
    typed = [b"valve opened\n", b"flow 2,5 \"B\"\r\n", b"\n", long_line.encode() + b"\n", b"tab\there\n"]
    expected = ["valve opened", "flow 2,5 \"B\"", "é" * 100, "tab here"]
    try:
        assert wait_for(lambda: readings_in(out) >= 3)
        p.stdin.write(typed[0])
        p.stdin.flush()
        # Each marker goes on a row written after it came.
        assert wait_for(lambda: "valve opened" in marker_cells(out.read_text().rsplit("\n", 1)[0]))
        rows_then = readings_in(out)
        for line in typed[1:]:
            p.stdin.write(line)
        p.stdin.close()  # the end of the input ends the markers, not the run
        assert wait_for(lambda: readings_in(out) >= rows_then + 10)
    finally:
        p.send_signal(signal.SIGINT)
        if not p.stdin.closed:
            p.stdin.close()
        p.wait(timeout=30)
        err = p.stderr.read()
    assert p.returncode == 130, err
    text = out.read_text()
    cells = marker_cells(text)
    assert cells[:3] == ["", "", ""]
    marked = [cell for cell in cells if cell]
    # However the rows grouped them, every marker once, in the order typed.
    assert " | ".join(marked).split(" | ") == expected
    listed = [line for line in text.splitlines() if line.startswith("# marker at ")]
    assert [line.split(" s: ", 1)[1] for line in listed] == marked
    assert text.splitlines()[-1].endswith(f"; {len(marked)} marker{'s' if len(marked) > 1 else ''}; SIMULATED card")
    assert f"; {len(marked)} marker".encode() in err


def test_a_run_without_markers_reads_no_input_and_writes_as_before():
    r = subprocess.run([ADCREAD, "--simulate", "--readings", "3", "--interval", "0", "--format", "csv"],
                       input="valve opened\n", capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    comments, header, rows = rows_of(r.stdout)
    assert header == ["time_utc", "elapsed_s", "ch0_V", "ch1_V"]
    assert all(len(row) == 4 for row in rows)
    assert "marker" not in r.stdout and "marker" not in r.stderr
    jsonl = subprocess.run([ADCREAD, "--simulate", "--readings", "2", "--interval", "0", "--format", "jsonl"],
                           input="valve opened\n", capture_output=True, text=True, timeout=60)
    assert "marker" not in jsonl.stdout


@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_append_keeps_a_recording_with_markers_or_without_them(tmp_path, form):
    with_markers, without = tmp_path / f"with.{form}", tmp_path / f"without.{form}"
    base = ["--simulate", "--readings", "2", "--interval", "0"]
    assert run(*base, "-o", str(with_markers), "--markers").returncode == 0
    assert run(*base, "-o", str(without)).returncode == 0
    refused = run(*base, "-o", str(with_markers), "--append")
    assert refused.returncode == 64 and "it was recorded with --markers" in refused.stderr, refused.stderr
    refused = run(*base, "-o", str(without), "--append", "--markers")
    assert refused.returncode == 64 and "it was recorded without --markers" in refused.stderr, refused.stderr
    assert run(*base, "-o", str(with_markers), "--append", "--markers").returncode == 0
    assert run(*base, "-o", str(without), "--append").returncode == 0


SPLIT_AT_REFUSALS = {
    "an hour past 23": (["-o", "x.csv", "--split-at", "24:00"], "24:00 is not midnight or a time of day HH:MM"),
    "one digit": (["-o", "x.csv", "--split-at", "6:00"], "6:00 is not midnight or a time of day HH:MM"),
    "no file": (["--split-at", "midnight"], "--split-at requires --output"),
    "with split-every": (["-o", "x.csv", "--split-at", "midnight", "--split-every", "1d"], "excludes"),
    "with append": (["-o", "x.csv", "--split-at", "midnight", "--append"], "excludes"),
    "a table": (["-o", "x.txt", "--split-at", "midnight"], "not a table"),
}


@pytest.mark.parametrize("args, says", list(SPLIT_AT_REFUSALS.values()), ids=list(SPLIT_AT_REFUSALS))
def test_split_at_is_refused_where_it_cannot_apply(args, says, tmp_path):
    r = subprocess.run([ADCREAD, "--simulate", *args], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 64 and says.lower() in r.stderr.lower(), r.stderr
    assert not any(tmp_path.iterdir())


def test_a_part_that_is_there_is_refused_naming_only_what_goes_with_parts(tmp_path):
    env = dict(os.environ, TZ="UTC", MORVANTE_SIM_CONVERSION_US="0")
    today = time.strftime("%Y-%m-%d", time.gmtime())
    for part in (f"run-{today}.csv", f"run-{time.strftime('%Y-%m-%d', time.gmtime(time.time() + 60))}.csv"):
        (tmp_path / part).write_text("an earlier run's rows\n")  # the day may turn as the test runs
    r = subprocess.run([ADCREAD, "--simulate", "-o", "run.csv", "--split-at", "midnight", "--readings", "1"],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 64 and "holds something already: --overwrite replaces it\n" in r.stderr, r.stderr
    assert "--append" not in r.stderr.splitlines()[0]


def test_split_at_midnight_begins_a_part_named_by_the_date_at_local_midnight(tmp_path):
    # A zone whose midnight comes 2 to 3 s from now: TZ west of UTC by the
    # time of day that makes it so (POSIX TZ takes seconds).
    now = int(time.time())
    west = (now + 3) % 86400
    zone = f"XXX+{west // 3600:02d}:{west % 3600 // 60:02d}:{west % 60:02d}"
    first = time.strftime("%Y-%m-%d", time.gmtime(now - west))
    second = time.strftime("%Y-%m-%d", time.gmtime(now - west + 86400))
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env.update(TZ=zone, MORVANTE_SIM_CONVERSION_US="0")
    p = subprocess.Popen([ADCREAD, "--simulate", "--continuous", "--interval", "0.05", "-o", "run.csv",
                          "--split-at", "midnight"], cwd=tmp_path, env=env, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(lambda: readings_in(tmp_path / f"run-{second}.csv") >= 1, 30)
    finally:
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=30)
    assert p.returncode == 130, err
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"run-{first}.csv", f"run-{second}.csv"], err
    one, two = (tmp_path / f"run-{first}.csv").read_text(), (tmp_path / f"run-{second}.csv").read_text()
    assert "# part: 1" in one.splitlines() and "# part: 2" in two.splitlines()
    assert one.splitlines()[-1] == f"# continued in: run-{second}.csv"
    times = [float(row[1]) for text in (one, two) for row in rows_of(text)[2]]
    assert times == sorted(times) and len(set(times)) == len(times)
    assert two.splitlines()[-1].startswith(f"# summary: {len(times)} readings taken")
    assert rows_of(one)[2] and rows_of(two)[2]
    # The cut is the zone's midnight, now + 3 s in UTC, to the microsecond.
    def utc_of(row):
        return calendar.timegm(time.strptime(row[0][:19], "%Y-%m-%dT%H:%M:%S")) + float("0" + row[0][19:-1])
    assert max(utc_of(row) for row in rows_of(one)[2]) < now + 3 <= min(utc_of(row) for row in rows_of(two)[2])
    assert f"at each local midnight: run-{first}.csv" in err
