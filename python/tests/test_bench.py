"""The bench file in Python: the scales of the shared table to the last
printed digit, every bad file refused as adcread refuses it, and readings in
the user's units through acquire, read_csv and read_jsonl."""
import math
import os
import re
from pathlib import Path
import shutil
import subprocess
import sys
import tempfile
import tomllib

import numpy as np
import pytest

import morvanteportio as m
from morvanteportio.bench import parse_bench, read_bench

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
ONE_CODE = 10.24 / 4096

BENCH = """\
# the pressure rig
[channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = -0.2 } }   # bar = gain * V + offset

[channel.1]
name = "oven"
unit = "degC"
scale = { table = [[-1.0, -100.0], [0.0, 0.0], [2.5, 250.0]], outside = "extrapolate" }
"""

SCALES = tomllib.loads((DATA / "scale_cases.toml").read_text())["case"]
BAD = tomllib.loads((DATA / "bench_cases.toml").read_text())["bad"]


@pytest.mark.parametrize("case", SCALES, ids=[c["name"] for c in SCALES])
def test_each_scale_gives_the_shared_tables_value_to_the_last_printed_digit(case):
    text = "[channel.0]\nunit = \"u\"\nscale = " + _inline(case["scale"]) + "\n"
    scale = parse_bench(text).channels[0].scale
    volts = np.float32(case["volts"])  # the card gives single precision
    value = float(scale(np.array([volts]))[0])
    assert ("nan" if math.isnan(value) else "%.9g" % value) == case["value"]
    # the scale as a recording carries it reads back as the same scale
    again = parse_bench("[channel.0]\nunit = \"u\"\nscale = " + scale.toml() + "\n").channels[0].scale
    assert again == scale


def _inline(value):
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {_inline(v)}" for k, v in value.items()) + " }"
    if isinstance(value, list):
        return "[" + ", ".join(_inline(v) for v in value) + "]"
    if isinstance(value, str):
        return f'"{value}"'
    return repr(value)


GOOD = tomllib.loads((DATA / "bench_cases.toml").read_text())["good"]


def _case_text(case):
    """A row's text, its {fill} written out `times` times (a name of 900 kB)."""
    return case["text"].replace("{fill}", case["fill"] * case["times"], 1) if "fill" in case else case["text"]


@pytest.mark.parametrize("case", BAD, ids=[c["name"] for c in BAD])
def test_every_bad_bench_file_raises_value_error_naming_its_line(case, tmp_path):
    path = tmp_path / "bench.toml"
    path.write_text(_case_text(case))
    with pytest.raises(ValueError) as refused:
        read_bench(path)
    message = str(refused.value)
    where = f"{path}:{case.get('python_line', case['line'])}: "
    assert message.startswith(where)
    assert case.get("python_says", case["says"]) in message and "\n" not in message
    assert len(message) <= len(where) + 300, message[:400]


@pytest.mark.parametrize("case", GOOD, ids=[c["name"] for c in GOOD])
def test_every_good_bench_file_is_read_with_its_value_columns(case, tmp_path):
    path = tmp_path / "bench.toml"
    path.write_text(_case_text(case), encoding="utf-8")
    assert [ch.column for ch in read_bench(path).channels] == case["columns"]


@pytest.mark.parametrize("make, says", [
    (os.mkfifo, "not a regular file"),
    (os.mkdir, "is a folder"),
    (lambda p: Path(p).write_text("# " + "x" * 10_000_000), ":1: the file goes on past 1 MiB"),
    (lambda p: None, "cannot read the bench file"),
])
def test_what_is_no_bench_file_is_refused_without_waiting(make, says, tmp_path):
    path = tmp_path / "bench.toml"
    make(path)
    with pytest.raises(ValueError, match=says):
        m.Card(simulate=True, config=path)


def test_a_bad_bench_file_is_refused_before_the_card_is_touched(tmp_path):
    path = tmp_path / "bench.toml"
    path.write_text("[channel.0]\nunit = \"bar\"\n")
    with pytest.raises(ValueError, match="bench.toml:2: a unit needs the scale"):
        m.Card(simulate=True, config=path)


def test_acquire_writes_the_columns_adcread_writes_and_read_csv_restores_the_units(adcread, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(BENCH)
    ours, theirs = tmp_path / "acquired.csv", tmp_path / "adcread.csv"
    with m.Card(simulate=True, config=bench) as card:
        held = card.acquire(readings=3, interval=0, output=ours)
    adcread("--config", str(bench), "--readings", "3", "--interval", "0", "--format", "csv", "-o", str(theirs))
    header = [line for line in ours.read_text().splitlines() if not line.startswith("#")][0]
    assert header == [line for line in theirs.read_text().splitlines() if not line.startswith("#")][0]
    assert header == "time_utc,elapsed_s,ch0_V,ch1_V,pressure_bar,oven_degC"
    for path in (ours, theirs):
        back = m.read_csv(path)
        assert back.names == {0: "pressure", 1: "oven"} and back.units == {0: "bar", 1: "degC"}
        assert back.scales[0].kind == "linear" and back.scales[1].extrapolate
        np.testing.assert_array_equal(back.values[0], 2.0 * back.volts[0].astype(np.float64) - 0.2)
        # the value column holds what the scale gives, to the printed digit
        lines = path.read_text().splitlines()
        header_at = next(i for i, line in enumerate(lines) if line.startswith("time_utc"))
        table = np.loadtxt(path, delimiter=",", comments="#", skiprows=header_at + 1, usecols=(2, 3, 4, 5))
        np.testing.assert_array_equal(table[:, 2], [float("%.9g" % v) for v in back.values[0]])
        np.testing.assert_array_equal(table[:, 3], [float("%.9g" % v) for v in back.values[1]])
    assert held.names == {0: "pressure", 1: "oven"} and held.unit(0) == "bar"
    assert held.values[1][0] == pytest.approx(100.0 * held.volts[1][0], abs=1e-4)


def test_a_scale_that_overflows_writes_no_value_as_adcread_does(adcread, tmp_path):
    # 1.25 V x 1e308 + 1e308 passes a double's range: no value, "nan", never inf
    bench = tmp_path / "bench.toml"
    bench.write_text('[channel.0]\nname = "p"\nunit = "u"\nscale = { linear = { gain = 1e308, offset = 1e308 } }\n')
    ours, theirs = tmp_path / "ours.csv", tmp_path / "theirs.csv"
    with m.Card(simulate=True, config=bench) as card:
        card.acquire(readings=2, interval=0, channels=0, output=ours)
    adcread("--config", str(bench), "--channel", "0", "--readings", "2", "--interval", "0", "--format", "csv",
            "-o", str(theirs))
    for path in (ours, theirs):
        rows = [line for line in path.read_text().splitlines() if line[:1].isdigit()]
        assert len(rows) == 2 and all(row.split(",")[-1] == "nan" for row in rows), rows
        assert "inf" not in path.read_text().lower()
        assert np.isnan(m.read_csv(path).values[0]).all()  # read back as the file says


def test_read_jsonl_restores_names_units_and_a_triggered_runs_marks(adcread, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(BENCH)
    out = tmp_path / "run.jsonl"
    adcread("--config", str(bench), "--channel", "0", "--count", "1", "--interval", "0", "--format", "jsonl",
            "--trigger", "pressure:rising:1.8", "--pre-trigger", "3", "--readings", "2", "-o", str(out),
            MORVANTE_SIM_CH0="sine:2:1", MORVANTE_SIM_TIME="per-conversion")
    back = m.read_jsonl(out)
    assert back.names == {0: "pressure"} and back.units == {0: "bar"}
    assert back.trigger.tolist() == [False, False, False, True, False]
    assert back.elapsed[3] == 0.0 and np.all(back.elapsed[:3] < 0)
    assert back.values[0][2] < 1.8 <= back.values[0][3]
    from morvanteportio.plot import plot
    assert plot(back, tmp_path / "run.png").axes[0].get_ylabel() == "bar"


# Readings whose line holds a key twice, as a bench whose value column was named as
# another column made them: JSON keeps the last of two keys, so the reading would be
# given another column's number (1.2589 for 1.2494 volts, 124.9 s into the run).
TWICE = '{"adcread": "x", "channels": [0, 1], "interval_s": 0.1, "start": "2026-12-13T06:09:46.921851Z"}\n'


@pytest.mark.parametrize("reading, key", [
    ('{"time_utc": "2026-12-13T06:09:46.921851Z", "elapsed_s": 0.0, "ch0_V": 1.2494, "ch1_V": 2.0, '
     '"ch0_V": 1.2589}', "ch0_V"),
    ('{"time_utc": "2026-12-13T06:09:46.921851Z", "elapsed_s": 0.0, "ch0_V": 1.2494, "ch1_V": 2.0, '
     '"elapsed_s": 124.9}', "elapsed_s"),
])
def test_read_jsonl_refuses_a_reading_that_holds_a_key_twice(reading, key, tmp_path):
    path = tmp_path / "run.jsonl"
    path.write_text(TWICE + reading + "\n")
    with pytest.raises(ValueError, match=f"line 2 has the key '{key}' twice"):
        m.read_jsonl(path)
    path.write_text(TWICE + reading.rsplit(f', "{key}": ', 1)[0] + "}\n")  # the same without the second key: read
    assert m.read_jsonl(path).volts[0][0] == np.float32(1.2494)


def test_read_csv_reads_a_recording_made_before_its_bench_was_refused(tmp_path):
    # a channel named elapsed in s: the value column came second, and the rows
    # are read by place, so the recording stays readable
    path = tmp_path / "run.csv"
    path.write_text("# start: 2026-12-13T06:09:46.921851Z\n# unit: V\n# bench: bench.toml\n"
                    '# channel.0 = { name = "elapsed", unit = "s", scale = { linear = { gain = 100.0, offset = 0.0 } } }\n'
                    "time_utc,elapsed_s,ch0_V,elapsed_s\n2026-12-13T06:09:46.921851Z,0.000000,1.24936008,124.936008\n"
                    "2026-12-13T06:09:47.021851Z,0.100000,1.25,125\n")
    back = m.read_csv(path)
    assert back.elapsed.tolist() == [0.0, 0.1] and back.names == {0: "elapsed"} and back.units == {0: "s"}
    assert back.values[0][1] == 125.0


# ---- Calibration -------------------------------------------------------------------

EDITS = tomllib.loads((DATA / "scale_edits.toml").read_text())["edit"]


@pytest.mark.parametrize("case", EDITS, ids=[c["name"] for c in EDITS])
def test_a_new_scale_changes_that_scale_and_nothing_else(case):
    from morvanteportio.bench import Scale
    from morvanteportio.calibration import with_scale
    fitted = Scale(kind="linear", gain=2.5, offset=-0.125)
    if case.get("refused"):
        with pytest.raises(ValueError, match="bench.toml"):
            with_scale(case["before"], "bench.toml", case["channel"], fitted, case["unit"])
    else:
        assert with_scale(case["before"], "bench.toml", case["channel"], fitted, case["unit"]) == case["after"]


def test_fit_recovers_the_scale_the_points_lie_on_and_refuses_too_few():
    from morvanteportio.calibration import fit_scale
    v = np.array([-4.0, -1.0, 0.5, 3.0])
    line = fit_scale(v, 2.0 * v - 0.2)
    assert line.scale.kind == "linear"
    assert line.scale.gain == pytest.approx(2.0, abs=1e-12) and line.scale.offset == pytest.approx(-0.2, abs=1e-12)
    cubic = lambda x: 0.1 + 2.0 * (x - 1) - 0.3 * (x - 1) ** 2 + 0.05 * (x - 1) ** 3  # noqa: E731
    w = np.array([-5.0, -3.0, -1.0, 0.0, 2.0, 4.5])
    third = fit_scale(w, cubic(w), degree=3)
    np.testing.assert_allclose(third.scale(np.array([-5.12, 0.0, 1.7, 5.12])), cubic(np.array([-5.12, 0.0, 1.7, 5.12])),
                               atol=1e-9)
    for volts, known, degree, says in [([1.0], [2.0], 1, "needs 2 points"), ([1.0, 1.0], [2.0, 3.0], 1, "different"),
                                       ([0, 1, 2], [0, 1, 4], 3, "needs 4 points"), ([0, 1], [0, 1], 4, "1, 2 or 3"),
                                       # one input, one of its 1000 conversions timed out: another float, not another input
                                       ([1.2490234, 1.2490806], [1.0, 2.0], 1, "different volts"),
                                       ([1.0, 2.0, 2.0009], [1.0, 2.0, 3.0], 2, "there are 2")]:
        with pytest.raises(ValueError, match=says):
            fit_scale(volts, known, degree)
    assert fit_scale([1.0, 1.0013], [2.0, 3.0]).scale.gain == pytest.approx(1 / 0.0013)  # half a code apart: two inputs


# Every reading would have one value: refused at every degree, as adcread refuses it.
FLAT = [
    ("a line through three equal values", [1.2, 1.3, 1.4], [5.0, 5.0, 5.0], 1),
    ("a parabola through three equal values", [1.2, 1.3, 1.4], [5.0, 5.0, 5.0], 2),
    ("a cubic through four zeros", [-1.0, 0.0, 1.0, 2.0], [0.0, 0.0, 0.0, 0.0], 3),
    ("a line that the points leave flat", [-1.0, 0.0, 1.0], [0.0, 1.0, 0.0], 1),
]


@pytest.mark.parametrize("volts, known, degree", [row[1:] for row in FLAT], ids=[row[0] for row in FLAT])
def test_a_fit_that_gives_every_reading_one_value_is_refused(volts, known, degree):
    from morvanteportio.calibration import fit_scale
    with pytest.raises(ValueError, match="the same value"):
        fit_scale(volts, known, degree)


# A bench file to calibrate (its comments, a first guess, another channel), shared with the
# adcread tests: calibration must keep all of it but the one scale.
CALIBRATED_BENCH = (DATA / "calibration_bench.toml").read_text()


def test_card_calibrate_recovers_gain_and_offset_and_keeps_the_rest_of_the_file(child, tmp_path):
    bench, dial = tmp_path / "bench.toml", tmp_path / "dial"
    bench.write_text(CALIBRATED_BENCH)
    dial.write_text("0\n")
    fitted = child(f"""
        import json, os
        import morvanteportio as m
        gain, offset = 2.5, -0.3
        inputs = iter([-4.0, -1.5, 0.5, 3.2, None])
        def ask(prompt):
            volts = next(inputs)
            if volts is None:
                return ""
            with open({str(dial)!r} + ".new", "w") as f:
                f.write(repr(volts))
            os.replace({str(dial)!r} + ".new", {str(dial)!r})
            return repr(gain * volts + offset)
        with m.Card(simulate=True, config={str(bench)!r}) as card:
            fit = card.calibrate(0, ask=ask, count=200, say=lambda text: None)
        print(json.dumps([fit.scale.gain, fit.scale.offset, float(max(abs(fit.codes)))]))
    """, MORVANTE_SIM_CH0=f"dial:{dial}")
    gain, offset, worst_codes = fitted
    for v in (-5.12, 0.0, 5.12):
        assert abs(gain * v + offset - (2.5 * v - 0.3)) <= 2.5 * ONE_CODE
    assert worst_codes < 1.0
    lines, before = bench.read_text().splitlines(), CALIBRATED_BENCH.splitlines()
    assert lines[:4] + lines[5:] == before[:4] + before[5:]
    assert read_bench(bench).channels[0].scale.gain == gain


def test_card_calibrate_refuses_what_cannot_make_a_fit_and_leaves_the_file(tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    with m.Card(simulate=True, config=bench) as card:
        with pytest.raises(ValueError, match="different volts"):  # the input never moved
            card.calibrate(0, [1.0, 2.0], settle=0, say=lambda text: None)
        with pytest.raises(ValueError, match="at least 2"):
            card.calibrate(0, [1.0])
        with pytest.raises(ValueError, match="unit="):
            card.calibrate(1, [1.0, 2.0])
        with pytest.raises(ValueError, match="finite"):
            card.calibrate(0, [1.0, float("nan")], settle=0)
    with m.Card(simulate=True) as card, pytest.raises(ValueError, match="config="):
        card.calibrate(0, [1.0, 2.0])
    assert bench.read_text() == CALIBRATED_BENCH


NOISY = {"MORVANTE_SIM_CH0": "1.25+noise:0.05", "MORVANTE_SIM_CONVERSION_US": "0"}


def test_card_calibrate_fits_the_points_it_has_at_the_end_of_the_input(child, tmp_path):
    """input() raises EOFError where stdin ends; adcread calibrate fits the points it has there."""
    bench = tmp_path / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    points, scale = child(f"""
        import json
        import morvanteportio as m
        answers = iter(["1", "2", "3"])
        def ask(prompt):
            return next(answers)  # StopIteration would be a fault; the end is EOFError
        def ended(prompt):
            try:
                return ask(prompt)
            except StopIteration:
                raise EOFError from None
        with m.Card(simulate=True, config={str(bench)!r}) as card:
            fit = card.calibrate(0, ask=ended, count=5, say=lambda text: None)
        print(json.dumps([fit.known.tolist(), fit.scale.toml()]))
    """, **NOISY)
    assert points == [1.0, 2.0, 3.0]
    assert f"scale = {scale}" in bench.read_text()


def a_link_beside(tmp_path):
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
    path, _ = a_private_file(tmp_path)
    os.chown(path, 65534, 65534)
    return path, path


@pytest.mark.skipif(not hasattr(os, "fchown"), reason="owners and modes are POSIX systems'")
@pytest.mark.parametrize("make", [a_link_beside, a_private_file, another_users_file],
                         ids=["through a relative link", "mode 0640", "another user's, replaced by root"])
def test_replace_file_replaces_the_file_itself_with_its_owner_and_mode(make, tmp_path):
    from morvanteportio.calibration import replace_file
    named, real = make(tmp_path)
    before = os.stat(real)
    replace_file(str(named), "# new\n")
    after = os.stat(real)
    assert real.read_text() == "# new\n"
    assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
    assert named.is_symlink() == (named != real), "a link stays a link"
    assert [p.name for p in real.parent.iterdir() if ".new-" in p.name] == []


def test_replace_file_writes_a_file_shared_through_its_group_where_it_is(tmp_path):
    """Root's file, writable by its group, replaced by nobody as a member of that group: a new file would be
    nobody's, so the file is written where it is, and stays root's."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("only root can make the users of this case")
    reach = subprocess.run([sys.executable, "-c", "import os; os.setgid(65534); os.setuid(65534); import morvanteportio"],
                           capture_output=True, timeout=60)
    if reach.returncode != 0:
        pytest.skip("the user nobody cannot reach this install of the package (it lies in a private folder)")
    folder = Path(tempfile.mkdtemp(prefix="calibration-", dir="/tmp"))
    try:
        folder.chmod(0o755)
        bench = folder / "bench.toml"
        bench.write_text(CALIBRATED_BENCH)
        os.chown(bench, 0, 65534)
        bench.chmod(0o664)
        before = os.stat(bench)
        code = ("import os, sys; os.setgid(65534); os.setuid(65534); "
                "from morvanteportio.calibration import replace_file; replace_file(sys.argv[1], '# new\\n')")
        r = subprocess.run([sys.executable, "-c", code, str(bench)], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        after = os.stat(bench)
        assert bench.read_text() == "# new\n"
        assert (after.st_uid, after.st_gid, after.st_mode, after.st_ino) == \
            (before.st_uid, before.st_gid, before.st_mode, before.st_ino)
    finally:
        shutil.rmtree(folder)


def test_card_calibrate_refuses_a_read_only_file_before_any_point(tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    bench.chmod(0o444)
    said = []
    with m.Card(simulate=True, config=bench) as card, pytest.raises(PermissionError, match=r"read-only \(mode 0444\)"):
        card.calibrate(0, [1.0, 2.0], settle=0, count=5, say=said.append)
    assert said == []
    assert bench.read_text() == CALIBRATED_BENCH


def test_card_calibrate_made_read_only_during_the_points_says_the_fit_and_the_scale(child, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(CALIBRATED_BENCH)
    said, raised = child(f"""
        import json, os
        import morvanteportio as m
        answers = iter(["1", "2", ""])
        def ask(prompt):
            answer = next(answers)
            if not answer:
                os.chmod({str(bench)!r}, 0o444)  # while the points were taken
            return answer
        said = []
        with m.Card(simulate=True, config={str(bench)!r}) as card:
            try:
                card.calibrate(0, ask=ask, count=5, say=said.append)
                raised = None
            except PermissionError as e:
                raised = str(e)
        print(json.dumps([said, raised]))
    """, **NOISY)
    assert raised and "bench.toml is read-only (mode 0444)" in raised
    assert said[-2].startswith("fit: bar = ") and "worst residual" in said[-2]
    assert "is left as it was. The scale of channel 0 was: scale = { linear = " in said[-1]
    assert bench.read_text() == CALIBRATED_BENCH


UNITS_REFUSED = tomllib.loads((DATA / "bench_cases.toml").read_text())["calibrate_unit"]


@pytest.mark.parametrize("case", UNITS_REFUSED, ids=[c["name"] for c in UNITS_REFUSED])
def test_card_calibrate_refuses_a_unit_that_would_name_two_columns_alike_before_any_point(case, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(case["text"])
    said = []
    with m.Card(simulate=True, config=bench) as card, pytest.raises(ValueError, match=re.escape(case["says"])):
        card.calibrate(case["channel"], [1.0, 2.0], unit=case["unit"], settle=0, say=said.append)
    assert said == [] and bench.read_text() == case["text"]


# ---- Triggers ------------------------------------------------------------------------

SINE = {"MORVANTE_SIM_CH0": "sine:2:1", "MORVANTE_SIM_TIME": "per-conversion"}


def test_acquire_with_a_trigger_keeps_its_pre_trigger_readings_and_writes_adcreads_columns(child, adcread, tmp_path):
    ours, theirs = tmp_path / "ours.csv", tmp_path / "theirs.csv"
    result = child(f"""
        import json
        import morvanteportio as m
        with m.Card(simulate=True) as card:
            r = card.acquire(readings=5, interval=0, channels=0, count=1, trigger="ch0:rising:1", pre_trigger=20,
                             trigger_count=3, output={str(ours)!r})
        print(json.dumps([r.elapsed.tolist(), r.volts[0].tolist(), r.trigger.tolist()]))
    """, **SINE)
    elapsed, volts, marks = result
    assert len(elapsed) == 75 and [i for i, mark in enumerate(marks) if mark] == [20, 45, 70]
    for at in (20, 45, 70):
        assert elapsed[at] == 0.0 and volts[at] >= 1.0 > volts[at - 1]
        assert all(t < 0 for t in elapsed[at - 20:at])
    adcread("--channel", "0", "--count", "1", "--interval", "0", "--format", "csv", "--trigger", "ch0:rising:1",
            "--pre-trigger", "20", "--readings", "5", "--trigger-count", "3", "-o", str(theirs), **SINE)
    def shape(path):
        lines = path.read_text().splitlines()
        return ([line for line in lines if line.startswith("# trigger:")],
                [line.split(",")[0] for line in lines if line.startswith("time_utc")],
                [line.split(":")[0] for line in lines if line.startswith("# capture")])
    assert shape(ours) == shape(theirs)
    back = m.read_csv(ours)
    assert back.trigger.tolist() == marks and "3 captures of 3, 75 readings recorded" in back.comments[-1]


def test_acquire_with_a_trigger_that_never_comes_starts_at_the_time_out(tmp_path):
    with m.Card(simulate=True) as card:
        r = card.acquire(readings=2, interval=0.01, channels=0, count=1, trigger="ch0>4", trigger_timeout=0.3,
                         output=tmp_path / "run.csv")
    assert r.trigger.tolist() == [True, False]
    text = (tmp_path / "run.csv").read_text()
    capture = next(line for line in text.splitlines() if line.startswith("# capture 1:"))
    assert "no trigger within 0.3 s" in capture
    assert 0.3 <= float(capture.split(", ")[-1].split(" s into")[0]) < 30
    assert "began at the time-out" in text.splitlines()[-1]


def test_a_trigger_in_the_units_of_the_bench(child, tmp_path):
    bench = tmp_path / "bench.toml"
    bench.write_text(BENCH)
    marks = child(f"""
        import json
        import morvanteportio as m
        with m.Card(simulate=True, config={str(bench)!r}) as card:
            r = card.acquire(readings=1, interval=0, channels=0, count=1, trigger="pressure:rising:1.8",
                             pre_trigger=1)
        print(json.dumps(r.values[0].tolist()))
    """, **SINE)
    assert marks[0] < 1.8 <= marks[1]


@pytest.mark.parametrize("kwargs, says", [
    (dict(trigger="flow>1"), "no channel is called 'flow'"),
    (dict(trigger="ch0:up:1"), "rising or falling"),
    (dict(trigger="ch1>1", channels=0), "does not record"),
    (dict(pre_trigger=5), "goes with trigger="),
    (dict(trigger="ch0>1", pre_trigger=-1), "pre_trigger"),
    (dict(trigger="ch0>1", hysteresis=-0.1), "hysteresis"),
    (dict(trigger="ch0>1", trigger_count=2, readings=None), "trigger_count"),
    (dict(trigger="ch0>1", split_every="1s", output="x.csv"), "split_every"),
])
def test_bad_trigger_arguments_are_refused_before_any_reading(kwargs, says, tmp_path):
    args = dict(readings=2, interval=0)
    args.update(kwargs)
    with m.Card(simulate=True) as card, pytest.raises(ValueError, match=says):
        card.acquire(**args)


# ---- The live view -----------------------------------------------------------------


def test_the_scope_holds_the_last_complete_capture_from_its_trigger():
    from morvanteportio.live import Scope
    from morvanteportio.triggers import Trigger
    from morvanteportio.bench import Bench
    scope = Scope(Trigger.parse("ch0:rising:1"), Bench(), [0], pre_trigger=2, after=3)
    values = [0, 0.5, 0.8, 1.2, 1.5, 1.7, 0.2, 0.4, 0.6, 1.1, 2.0]
    held = []
    for k, v in enumerate(values):
        scope.put(0.1 * k, [v])
        held.append(scope.count)
    assert held == [0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1]  # the second is not complete: the first stays
    times, volts = scope.snapshot()
    np.testing.assert_allclose(times, [-0.2, -0.1, 0.0, 0.1, 0.2])
    np.testing.assert_allclose(volts[:, 0], [0.5, 0.8, 1.2, 1.5, 1.7])


def test_the_live_view_shows_units_and_holds_captures_headless(tmp_path):
    import subprocess
    import sys
    bench = tmp_path / "bench.toml"
    bench.write_text(BENCH)
    png = tmp_path / "live.png"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env.update(MORVANTE_SIM_CH0="sine:2:4", MPLBACKEND="Agg")
    r = subprocess.run([sys.executable, "-m", "morvanteportio", "live", "--simulate", "--config", str(bench),
                        "--trigger", "pressure:rising:1.8", "--pre-trigger", "10", "--rate", "200", "--window", "0.5",
                        "--duration", "3", "--png", str(png), "-o", str(tmp_path / "all.csv")],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    captures = int(r.stdout.split(" capture")[0].rsplit(", ", 1)[1])
    assert captures >= 1 and png.stat().st_size > 0
    everything = m.read_csv(tmp_path / "all.csv")  # the recording keeps every reading, with its units
    assert everything.trigger is None and everything.units == {0: "bar", 1: "degC"}
    bad = subprocess.run([sys.executable, "-m", "morvanteportio", "live", "--simulate", "--trigger", "ch1>1",
                          "--channel", "0", "--png", str(png)], env=env, capture_output=True, text=True, timeout=60)
    assert bad.returncode == 1 and "does not read" in bad.stderr
