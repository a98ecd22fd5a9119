"""adcread with a bench file, end to end on the simulated card: values in
the user's units beside the volts, triggers with pre-trigger readings and a
time-out, calibration through stdin, and every bad bench file refused."""
import functools
import json
import os
import re
from pathlib import Path
import subprocess
import tomllib

import numpy as np
import pytest

ADCREAD = os.environ["ADCREAD"]
DATA = Path(__file__).resolve().parent.parent / "data"
ONE_CODE = 10.24 / 4096  # volts

BENCH = """\
# the pressure rig, bench 4
[channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = -0.2 } }   # bar = gain * V + offset

[channel.1]   # K-type amplifier
name = "oven"
unit = "degC"
scale = { table = [[-1.0, -100.0], [0.0, 0.0], [2.5, 250.0]] }  # outside: nan
"""


def run(*args, env=None, timeout=120, **kwargs):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("MORVANTE_SIM_", "MORVANTE_CONFIG"))}
    full_env.update(env or {})
    return subprocess.run([ADCREAD, *args], env=full_env, capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.fixture
def bench(tmp_path):
    path = tmp_path / "bench.toml"
    path.write_text(BENCH)
    return path


def csv_parts(text):
    lines = text.splitlines()
    comments = [line for line in lines if line.startswith("#")]
    rows = [line.split(",") for line in lines if not line.startswith("#")]
    return comments, rows[0], rows[1:]


# ---- Values in the unit, in every form -------------------------------------------------


def test_csv_keeps_the_volts_and_adds_each_value_with_its_scale_in_the_header(bench, tmp_path):
    out = tmp_path / "run.csv"
    r = run("--simulate", "--config", str(bench), "--readings", "3", "--interval", "0", "--format", "csv",
            "-o", str(out), env={"MORVANTE_SIM_CH0": "1.25", "MORVANTE_SIM_CH1": "2.0"})
    assert r.returncode == 0, r.stderr
    comments, header, rows = csv_parts(out.read_text())
    assert header == ["time_utc", "elapsed_s", "ch0_V", "ch1_V", "pressure_bar", "oven_degC"]
    assert f"# bench: {bench}" in comments
    lines = [c for c in comments if c.startswith("# channel.")]
    assert tomllib.loads(lines[0][2:])["channel"]["0"] == {
        "name": "pressure", "unit": "bar", "scale": {"linear": {"gain": 2.0, "offset": -0.2}}}
    assert tomllib.loads(lines[1][2:])["channel"]["1"]["scale"]["outside"] == "nan"
    for row in rows:
        v0, v1 = float(row[2]), float(row[3])
        assert abs(v0 - 1.25) <= ONE_CODE and abs(v1 - 2.0) <= ONE_CODE
        assert float(row[4]) == pytest.approx(2.0 * v0 - 0.2, abs=1e-7)
        assert float(row[5]) == pytest.approx(100.0 * v1, abs=1e-5)
    # numpy reads it with its comment lines skipped, the volts first as without a bench.
    table = np.loadtxt(out, delimiter=",", comments="#", skiprows=1 + len(comments) - 1, usecols=range(1, 6))
    assert table.shape == (3, 5)


def test_json_lines_and_the_table_carry_names_units_and_values(bench):
    r = run("--simulate", "--config", str(bench), "--readings", "1", "--format", "jsonl",
            env={"MORVANTE_SIM_CH1": "3.0"})
    assert r.returncode == 0, r.stderr
    first, reading = [json.loads(line) for line in r.stdout.splitlines()[:2]]
    assert first["bench"]["0"] == {"name": "pressure", "unit": "bar",
                                   "scale": {"linear": {"gain": 2.0, "offset": -0.2}}}
    assert reading["oven_degC"] is None and reading["ch1_V"] == pytest.approx(3.0, abs=ONE_CODE)  # past the table
    assert reading["pressure_bar"] == pytest.approx(2.0 * reading["ch0_V"] - 0.2, abs=1e-7)
    table = run("--simulate", "--config", str(bench), "--readings", "1")
    assert "pressure (bar)" in table.stdout.splitlines()[0] and "oven (degC)" in table.stdout.splitlines()[0]


# A bench file, and the headings of a table's value columns: a channel's
# name where the bench names it without a unit (as CSV's bench line and
# plot name it), chN beside a scaled channel's value in its unit; a long
# name widens its column, its values under it.
TABLE_HEADINGS = {
    "a name only": ('[channel.0]\nname = "pressure"\n', ["pressure (V)", "ch1 (V)"]),
    "names and units": (BENCH, ["ch0 (V)", "ch1 (V)", "pressure (bar)", "oven (degC)"]),
    "a long name": ('[channel.1]\nname = "the_inlet_pressure_at_the_pump"\n',
                    ["ch0 (V)", "the_inlet_pressure_at_the_pump (V)"]),
}


@pytest.mark.parametrize("text, headings", list(TABLE_HEADINGS.values()), ids=list(TABLE_HEADINGS))
def test_the_table_heads_each_column_by_its_channel_name_and_keeps_its_values_under_it(text, headings, tmp_path):
    path = tmp_path / "bench.toml"
    path.write_text(text)
    r = run("--simulate", "--config", str(path), "--readings", "2", "--interval", "0",
            env={"MORVANTE_SIM_CH0": "1.25", "MORVANTE_SIM_CH1": "2.0"})
    assert r.returncode == 0, r.stderr
    header, *rows = r.stdout.splitlines()
    ends = [header.index(h) + len(h) for h in headings]
    assert ends == sorted(ends), header  # each heading once, in order
    for row in rows:
        cells = [m.end() for m in re.finditer(r"\S+", row)][2:2 + len(headings)]
        assert cells == ends, (header, row)


# A scale whose sum passes a double's range (1.25 V x 1e308 + 1e308) gives no
# value: a recording holds no inf, only the no-value mark of its form.
OVERFLOWING = '[channel.0]\nname = "p"\nunit = "u"\nscale = { linear = { gain = 1e308, offset = 1e308 } }\n'


@pytest.mark.parametrize("form, says_no_value", [
    ("csv", lambda out: out.splitlines()[-2].split(",")[-1] == "nan"),
    ("jsonl", lambda out: json.loads(out.splitlines()[1])["p_u"] is None),
    ("table", lambda out: out.splitlines()[-1].split()[-1] == "-"),
])
def test_a_scale_that_overflows_writes_no_value_and_never_inf(form, says_no_value, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(OVERFLOWING)
    r = run("--simulate", "--config", str(bench), "--channel", "0", "--readings", "1", "--format", form,
            env={"MORVANTE_SIM_CH0": "1.25"})
    assert r.returncode == 0, r.stderr
    assert "inf" not in r.stdout.lower() and says_no_value(r.stdout), r.stdout


def test_the_variable_names_the_bench_where_the_option_does_not(bench):
    r = run("--simulate", "--readings", "1", "--format", "csv", env={"MORVANTE_CONFIG": str(bench)})
    assert r.returncode == 0, r.stderr
    assert "pressure_bar" in r.stdout


def test_append_goes_on_only_with_the_same_bench(bench, tmp_path):
    out = tmp_path / "run.csv"
    args = ["--simulate", "--readings", "1", "--interval", "0", "--format", "csv", "-o", str(out)]
    assert run(*args, "--config", str(bench)).returncode == 0
    assert run(*args, "--config", str(bench), "--append").returncode == 0
    other = tmp_path / "other.toml"
    other.write_text(BENCH.replace("gain = 2.0", "gain = 2.5"))
    refused = run(*args, "--config", str(other), "--append")
    assert refused.returncode == 64 and "scales" in refused.stderr


@pytest.mark.parametrize("form", ["csv", "jsonl"])
@pytest.mark.parametrize("recorded, appended, says", [
    (True, False, "it was recorded with a bench file ({bench}), and this run has none: give it with --config"),
    (False, True, "it was recorded without a bench file, and this run has one ({bench})"),
], ids=["a bench recording without the bench", "a recording without a bench, with one"])
def test_append_says_which_side_lacks_a_bench_file(bench, tmp_path, form, recorded, appended, says):
    out = tmp_path / f"run.{form}"
    args = ["--simulate", "--readings", "1", "--interval", "0", "--format", form, "-o", str(out)]
    with_bench = ["--config", str(bench)]
    assert run(*args, *(with_bench if recorded else [])).returncode == 0
    before = out.read_text()
    refused = run(*args, *(with_bench if appended else []), "--append")
    assert refused.returncode == 64 and says.format(bench=bench) in refused.stderr, refused.stderr
    assert out.read_text() == before


# ---- Triggers ------------------------------------------------------------------------

SINE = {"MORVANTE_SIM_CH0": "sine:2:1", "MORVANTE_SIM_TIME": "per-conversion"}


def captures_of(text):
    """The captures of a triggered CSV run: each a list of (elapsed, volts, trigger) rows."""
    captures = []
    for line in text.splitlines():
        if line.startswith("# capture "):
            captures.append([])
        elif line and not line.startswith(("#", "time_utc")):
            cells = line.split(",")
            captures[-1].append((float(cells[1]), float(cells[2]), cells[-1] == "1"))
    return captures


@pytest.mark.parametrize("trigger, before, at", [
    ("ch0:rising:1", lambda v: v < 1.0, lambda v: v >= 1.0),
    ("ch0:falling:-0.5", lambda v: v > -0.5, lambda v: v <= -0.5),
    ("ch0>1.5", lambda v: True, lambda v: v > 1.5),
    ("ch0<-1.8", lambda v: True, lambda v: v < -1.8),
])
def test_every_capture_has_its_pre_trigger_readings_and_its_trigger_at_time_zero(trigger, before, at):
    r = run("--simulate", "--channel", "0", "--count", "1", "--interval", "0", "--format", "csv",
            "--trigger", trigger, "--pre-trigger", "20", "--readings", "5", "--trigger-count", "3", env=SINE)
    assert r.returncode == 0, r.stderr
    captures = captures_of(r.stdout)
    assert len(captures) == 3, r.stdout
    for rows in captures:
        assert len(rows) == 25
        marked = [i for i, row in enumerate(rows) if row[2]]
        assert marked == [20], "the trigger's reading, 20 rows in"
        elapsed, volts, _ = rows[20]
        assert elapsed == 0.0 and at(volts)
        assert before(rows[19][1])
        assert all(row[0] < 0 for row in rows[:20]) and all(row[0] > 0 for row in rows[21:])
    assert "3 captures of 3, 75 readings recorded" in r.stderr


def test_a_trigger_in_the_unit_of_the_bench(bench):
    # pressure = 2 V - 0.2: 1.8 bar is 1 V of the sine.
    r = run("--simulate", "--config", str(bench), "--channel", "0", "--count", "1", "--interval", "0",
            "--format", "jsonl", "--trigger", "pressure:rising:1.8", "--pre-trigger", "2", "--readings", "2", env=SINE)
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    capture = next(line for line in lines if "capture" in line)
    assert capture["timed_out"] is False and "pressure rose through 1.8 bar" in capture["why"]
    rows = [line for line in lines if "elapsed_s" in line]
    assert [row.get("trigger", False) for row in rows] == [False, False, True, False]
    assert rows[1]["pressure_bar"] < 1.8 <= rows[2]["pressure_bar"]


def test_a_trigger_that_never_comes_starts_the_run_at_the_time_out_and_says_so():
    r = run("--simulate", "--count", "1", "--interval", "0.01", "--format", "csv", "--trigger", "ch0>5",
            "--pre-trigger", "3", "--trigger-timeout", "0.5", "--readings", "4", env=SINE)
    assert r.returncode == 0, r.stderr
    capture = next(line for line in r.stdout.splitlines() if line.startswith("# capture 1:"))
    assert "no trigger within 0.5 s" in capture
    started = float(capture.split(", ")[-1].split(" s into")[0])
    assert 0.5 <= started < 30, capture  # loosely: a busy machine may be late, never early
    assert "began at the time-out" in r.stderr and "began at the time-out" in r.stdout.splitlines()[-1]
    assert [row[2] for row in captures_of(r.stdout)[0]] == [False] * 3 + [True] + [False] * 3


@pytest.mark.parametrize("args, says", [
    (["--trigger", "flow>1"], "no channel is called 'flow'"),
    (["--trigger", "ch0:up:1"], "rising or falling"),
    (["--trigger", "ch1>1", "--channel", "0"], "does not record"),
    (["--pre-trigger", "5"], "--trigger"),
    (["--trigger", "ch0>1", "--pre-trigger", "-1"], "pre-trigger"),
    (["--trigger", "ch0>1", "--trigger-timeout", "0"], "trigger-timeout"),
    (["--trigger", "ch0>1", "--hysteresis", "-0.1"], "hysteresis"),
    (["--trigger", "ch0>1", "--continuous", "--trigger-count", "2"], "--trigger-count"),
])
def test_bad_trigger_options_are_refused_before_any_reading(args, says, tmp_path):
    r = run("--simulate", "--format", "csv", "-o", str(tmp_path / "out.csv"), *args)
    assert r.returncode == 64 and says in r.stderr, r.stderr
    assert not (tmp_path / "out.csv").exists()


# ---- Calibration ----------------------------------------------------------------------


def turn(dial, volts):
    """Sets the simulated input, as a knob: a new file renamed over the old."""
    fresh = dial.with_suffix(".turning")
    fresh.write_text(f"{volts}\n")
    os.replace(fresh, dial)


# A bench file to calibrate (its comments, a first guess, another channel), shared with the
# Python package tests: calibration must keep all of it but the one scale.
CALIBRATED_BENCH = (DATA / "calibration_bench.toml").read_text()


def test_calibrate_through_stdin_recovers_gain_and_offset_and_keeps_the_rest_of_the_file(tmp_path):
    bench, dial = tmp_path / "bench.toml", tmp_path / "dial"
    bench.write_text(CALIBRATED_BENCH)
    turn(dial, 0.0)
    gain, offset = 2.5, -0.3  # the transducer: bar = 2.5 V - 0.3
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    env["MORVANTE_SIM_CH0"] = f"dial:{dial}"
    child = subprocess.Popen([ADCREAD, "calibrate", "--channel", "0", "--config", str(bench), "--simulate",
                              "--count", "200"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert "calibrating channel 0 (pressure, in bar)" in child.stderr.readline()
        for volts in (-4.0, -1.5, 0.5, 3.2):
            assert child.stderr.readline().startswith("point "), "the prompt"
            turn(dial, volts)
            child.stdin.write(f"{gain * volts + offset!r}\n")
            child.stdin.flush()
            assert " reads " in child.stderr.readline()
        assert child.stderr.readline().startswith("point 5:")
        child.stdin.write("\n")
        child.stdin.close()
        out = child.stdout.read()
        child.wait(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, child.stderr.read()
    assert "worst residual" in out and "codes" in out
    text = bench.read_text()
    lines, before = text.splitlines(), CALIBRATED_BENCH.splitlines()
    assert lines[:4] + lines[5:] == before[:4] + before[5:], "every other line byte for byte"
    assert lines[4].endswith("   # a first guess")
    fitted = tomllib.loads(text)["channel"]["0"]["scale"]["linear"]
    for v in (-5.12, 0.0, 5.12):  # within one code over the whole range
        assert abs(fitted["gain"] * v + fitted["offset"] - (gain * v + offset)) <= gain * ONE_CODE, fitted
    # and adcread reads with it
    r = run("--simulate", "--config", str(bench), "--readings", "1", "--format", "csv",
            env={"MORVANTE_SIM_CH0": f"dial:{dial}"})
    assert r.returncode == 0 and "pressure_bar" in r.stdout


@pytest.mark.parametrize("args, says", [
    (["--point", "1", "--point", "2", "--settle", "0"], "different volts"),  # the input never moved
    (["--point", "1"], "at least 2 --point"),
    (["--point", "1", "--point", "2", "--point", "3", "--degree", "3"], "at least 4"),
    (["--channel", "1", "--point", "1", "--point", "2"], "--unit"),
])
def test_a_calibration_that_cannot_fit_leaves_the_file_as_it_was(args, says, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    channel = [] if "--channel" in args else ["--channel", "0"]
    r = run("calibrate", *channel, "--config", str(bench), "--simulate", *args)
    assert r.returncode == 64 and says in r.stderr, r.stderr
    assert bench.read_text() == CALIBRATED_BENCH


# Two --point values read at different volts: the simulated input is noisy and a point is
# the mean of only five conversions, so the fit has something to go on.
NOISY = {"MORVANTE_SIM_CH0": "1.25+noise:0.05", "MORVANTE_SIM_CONVERSION_US": "0"}
TWO_POINTS = ["calibrate", "--channel", "0", "--simulate", "--count", "5", "--settle", "0",
              "--point", "1", "--point", "2"]


@pytest.mark.parametrize("degree", [1, 2, 3])
def test_a_fit_that_gives_every_reading_one_value_is_refused_at_every_degree(degree, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    r = run("calibrate", "--channel", "0", "--simulate", "--count", "5", "--settle", "0", "--config", str(bench),
            "--degree", str(degree), *["--point", "3"] * (degree + 1), env=NOISY)
    assert r.returncode == 64 and "the same value" in r.stderr, r.stderr
    assert bench.read_text() == CALIBRATED_BENCH


@functools.cache
def nobody_reaches_the_build():
    """Whether the user nobody can run this build's adcread: not where the
    checkout lies in a folder only its owner may enter (a private home)."""
    try:
        r = subprocess.run([ADCREAD, "--version"], preexec_fn=as_nobody, capture_output=True, timeout=60)
    except PermissionError:
        return False
    return r.returncode == 0


def skip_unless_nobody_reaches_the_build():
    if not nobody_reaches_the_build():
        pytest.skip("the user nobody cannot reach this build (it lies in a private folder)")


def as_nobody():
    """For a child that runs as the user nobody (65534), where the tests run as root."""
    os.setgid(65534)
    os.setuid(65534)


def a_link_beside(tmp_path):
    """The bench file in a folder of its own, named by a relative symbolic link."""
    (tmp_path / "rig").mkdir()
    real = tmp_path / "rig" / "bench.toml"
    real.write_text(CALIBRATED_BENCH)
    (tmp_path / "bench.toml").symlink_to(Path("rig") / "bench.toml")
    return tmp_path / "bench.toml", real


def a_private_file(tmp_path):
    path = tmp_path / "bench.toml"
    path.write_text(CALIBRATED_BENCH)
    path.chmod(0o640)
    return path, path


def another_users_file(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only root can give a file to another user")
    path = tmp_path / "bench.toml"
    path.write_text(CALIBRATED_BENCH)
    os.chown(path, 65534, 65534)
    path.chmod(0o604)
    return path, path


@pytest.mark.parametrize("make", [a_link_beside, a_private_file, another_users_file],
                         ids=["through a relative link", "mode 0640", "another user's, calibrated by root"])
def test_calibration_replaces_the_file_itself_with_its_owner_and_mode(make, tmp_path):
    named, real = make(tmp_path)
    before = os.stat(real)
    r = run(*TWO_POINTS, "--config", str(named), env=NOISY)
    assert r.returncode == 0, r.stderr
    after = os.stat(real)
    assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
    assert after.st_ino != before.st_ino, "replaced whole, by a rename"
    assert named.is_symlink() == (named != real), "a link stays a link"
    assert tomllib.loads(real.read_text())["channel"]["0"]["scale"]["linear"]["gain"] != 1.0
    assert sorted(p.name for p in real.parent.iterdir() if ".new-" in p.name) == []


def a_read_only_file(folder):
    path = folder / "bench.toml"
    path.write_text(CALIBRATED_BENCH)
    path.chmod(0o444)
    return path, {}


def a_link_to_a_read_only_file(folder):
    real, _ = a_read_only_file(folder)
    (folder / "link.toml").symlink_to("bench.toml")
    return folder / "link.toml", {}


def a_file_in_a_read_only_folder(folder):
    """A file its user may write in a folder they may not: root writes any folder, so as root the
    file is nobody's and adcread runs as nobody."""
    path = folder / "bench.toml"
    path.write_text(CALIBRATED_BENCH)
    if os.geteuid() == 0:
        skip_unless_nobody_reaches_the_build()
        os.chown(path, 65534, 65534)
        folder.chmod(0o755)
        return path, {"preexec_fn": as_nobody}
    folder.chmod(0o555)
    return path, {}


@pytest.fixture
def open_folder(tmp_path):
    """A folder that another user can reach (pytest's own are root's alone); given back writable."""
    import tempfile
    folder = Path(tempfile.mkdtemp(prefix="calibration-", dir="/tmp"))
    yield folder
    folder.chmod(0o700)
    for path in folder.iterdir():
        path.unlink()
    folder.rmdir()


def a_scale_written_as_a_table(folder):
    path = folder / "bench.toml"
    path.write_text(CALIBRATED_BENCH.replace("scale = { linear = { gain = 1.0 } }   # a first guess",
                                             "[channel.0.scale.linear]\ngain = 1.0"))
    return path, {}


@pytest.mark.parametrize("make, status, says", [
    (a_read_only_file, 1, "bench.toml is read-only (mode 0444): make it writable"),
    (a_link_to_a_read_only_file, 1, "link.toml (a link to "),
    (a_file_in_a_read_only_folder, 1, "cannot write beside"),
    (a_scale_written_as_a_table, 64, "is not written as scale = { ... }"),
], ids=["read-only file", "link to a read-only file", "read-only folder", "a scale calibration cannot edit"])
def test_a_file_calibration_cannot_write_is_refused_before_any_point(make, status, says, open_folder):
    bench, how = make(open_folder)
    before = bench.read_bytes()
    r = run(*TWO_POINTS, "--config", str(bench), env=NOISY, **how)
    assert r.returncode == status and says in r.stderr, r.stderr
    assert r.stderr.endswith("; no point is taken\n") and r.stderr.count("\n") == 1, r.stderr
    assert r.stdout == ""
    assert bench.read_bytes() == before
    assert [p.name for p in open_folder.iterdir() if ".new-" in p.name] == []


def test_a_file_shared_through_its_group_is_written_over_and_stays_its_owners(open_folder):
    """Root's file, writable by its group: nobody, calibrating it as a member of that group, cannot give a
    replacement root's name, so the file is written where it is."""
    if os.geteuid() != 0:
        pytest.skip("only root can make the users of this case")
    skip_unless_nobody_reaches_the_build()
    bench = open_folder / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    os.chown(bench, 0, 65534)
    bench.chmod(0o664)
    open_folder.chmod(0o755)  # nobody may not write beside it
    before = os.stat(bench)
    r = run(*TWO_POINTS, "--config", str(bench), env=NOISY, preexec_fn=as_nobody)
    assert r.returncode == 0, r.stderr
    after = os.stat(bench)
    assert (after.st_uid, after.st_gid, after.st_mode, after.st_ino) == \
        (before.st_uid, before.st_gid, before.st_mode, before.st_ino)
    assert tomllib.loads(bench.read_text())["channel"]["0"]["scale"]["linear"]["gain"] != 1.0


def gone(bench):
    bench.unlink()


def made_read_only(bench):
    bench.chmod(0o444)


@pytest.mark.parametrize("change, says", [
    (gone, "cannot read {bench} again: No such file or directory"),
    (made_read_only, "{bench} is read-only (mode 0444)"),
], ids=["moved away", "made read-only"])
def test_a_bench_file_that_cannot_be_written_after_the_points_loses_none(change, says, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    env.update(NOISY)
    child = subprocess.Popen([ADCREAD, "calibrate", "--channel", "0", "--config", str(bench), "--simulate",
                              "--count", "5"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        child.stderr.readline()
        for value in ("1", "2"):
            assert child.stderr.readline().startswith("point "), "the prompt"
            child.stdin.write(value + "\n")
            child.stdin.flush()
            assert " reads " in child.stderr.readline()
        change(bench)  # while the points were taken
        out, err = child.communicate("\n", timeout=60)
    finally:
        child.kill()
    assert child.returncode == 1, err
    assert out.startswith("fit: bar = ") and out.count("\n") == 5, out  # the fit, a heading, 2 points, the worst
    assert says.format(bench=bench) in err, err
    assert "is left as it was. The scale of channel 0 was: scale = { linear = { gain = " in err


UNITS_REFUSED = tomllib.loads((DATA / "bench_cases.toml").read_text())["calibrate_unit"]


@pytest.mark.parametrize("case", UNITS_REFUSED, ids=[c["name"] for c in UNITS_REFUSED])
def test_a_unit_that_would_name_two_columns_alike_is_refused_before_any_point(case, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(case["text"])
    r = run("calibrate", "--channel", str(case["channel"]), "--unit", case["unit"], "--config", str(bench),
            "--simulate", "--point", "1", "--point", "2", "--settle", "0")
    assert r.returncode == 64 and case["says"] in r.stderr, r.stderr
    assert "point 1" not in r.stderr  # nothing measured
    assert bench.read_text() == case["text"]


# ---- Bad bench files ---------------------------------------------------------------------

CASES = tomllib.loads((DATA / "bench_cases.toml").read_text())
BAD, GOOD = CASES["bad"], CASES["good"]


def case_text(case):
    """A row's text, its {fill} written out `times` times (a name of 900 kB)."""
    return case["text"].replace("{fill}", case["fill"] * case["times"], 1) if "fill" in case else case["text"]


@pytest.mark.parametrize("case", BAD, ids=[c["name"] for c in BAD])
def test_every_bad_bench_file_is_one_clear_message_and_no_recording(case, tmp_path):
    bench, out = tmp_path / "bench.toml", tmp_path / "out.csv"
    bench.write_text(case_text(case))
    r = run("--simulate", "--config", str(bench), "--format", "csv", "-o", str(out))
    assert r.returncode == 64
    where = f"adcread: {bench}:{case['line']}: "
    assert r.stderr.startswith(where) and case["says"] in r.stderr, r.stderr[:400]
    assert r.stderr.count("\n") == 1 and len(r.stderr) <= len(where) + 301
    assert not out.exists()


@pytest.mark.parametrize("case", GOOD, ids=[c["name"] for c in GOOD])
def test_every_good_bench_file_records_its_value_columns(case, tmp_path):
    bench, out = tmp_path / "bench.toml", tmp_path / "out.csv"
    bench.write_text(case_text(case), encoding="utf-8")
    r = run("--simulate", "--config", str(bench), "--readings", "1", "--interval", "0", "--format", "csv",
            "-o", str(out))
    assert r.returncode == 0, r.stderr
    header = next(line for line in out.read_text().splitlines() if line.startswith("time_utc"))
    assert header.split(",")[4:] == [column for column in case["columns"] if column]


def make_fifo(path):
    os.mkfifo(path)


def make_folder(path):
    path.mkdir()


def make_huge_line(path):
    path.write_text("# " + "x" * 10_000_000)


@pytest.mark.parametrize("make, says", [
    (make_fifo, "not a regular file"),
    (make_folder, "is a folder"),
    (make_huge_line, ":1: the file goes on past 1 MiB"),
    (lambda path: None, "cannot read the bench file"),
])
def test_what_is_no_bench_file_at_all_is_refused_without_waiting(make, says, tmp_path):
    bench, out = tmp_path / "bench.toml", tmp_path / "out.csv"
    make(bench)
    r = run("--simulate", "--config", str(bench), "-o", str(out), timeout=30)  # a FIFO opened would hang
    assert r.returncode == 64 and says in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1
    assert not out.exists()
