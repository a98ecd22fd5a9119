"""The bench file in Python: the scales of the shared table to the last
printed digit, every bad file refused as adcread refuses it, and readings in
the user's units through acquire, read_csv and read_jsonl."""
import math
import os
from pathlib import Path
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


@pytest.mark.parametrize("case", BAD, ids=[c["name"] for c in BAD])
def test_every_bad_bench_file_raises_value_error_naming_its_line(case, tmp_path):
    path = tmp_path / "bench.toml"
    path.write_text(case["text"])
    with pytest.raises(ValueError) as refused:
        read_bench(path)
    message = str(refused.value)
    assert message.startswith(f"{path}:{case.get('python_line', case['line'])}: ")
    assert case["says"] in message and "\n" not in message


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
