"""Triggers and the captures of a triggered run, on made-up readings: the
cases adcread's tests read too (tests/data/trigger_cases.toml,
tests/data/capture_cases.toml)."""
import tomllib
from pathlib import Path

import numpy as np
import pytest

from morvanteportio.bench import parse_bench
from morvanteportio.triggers import Captures, Trigger, TriggerWatch

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
TRIGGERS = tomllib.loads((DATA / "trigger_cases.toml").read_text())
CAPTURES = tomllib.loads((DATA / "capture_cases.toml").read_text())["capture"]


def rows(table):
    return [pytest.param(row, id=row["name"]) for row in table]


@pytest.mark.parametrize("row", rows(TRIGGERS["parse"]))
def test_a_trigger_reads_as_adcread_reads_it_and_is_worded_alike(row):
    bench = parse_bench(TRIGGERS["bench"])
    if "says" in row:
        with pytest.raises(ValueError) as refused:
            Trigger.parse(row["text"], bench)
        assert row["says"] in str(refused.value)
        return
    trigger = Trigger.parse(row["text"], bench)
    assert (trigger.channel, trigger.kind, trigger.level) == (row["channel"], row["kind"], row["level"])
    assert trigger.words(bench) == row["words"]


@pytest.mark.parametrize("row", rows(TRIGGERS["fires"]))
def test_a_trigger_fires_on_its_level_or_edge_and_arms_again_past_its_hysteresis(row):
    watch = TriggerWatch(Trigger(0, row["kind"], 1.0, row["hysteresis"]))
    held = row.get("held", [False] * len(row["values"]))
    assert "".join("F" if watch.next(v, not h) else "." for v, h in zip(row["values"], held)) == row["fires"]


def captured(captures, values):
    """The rows of a run of channel-0 values, a reading every 0.1 s, in the
    table's words."""
    text = ""
    for k, volts in enumerate(values):
        capture, rows_ = captures.take(0.1 * k, [float(np.float32(volts))])  # the card gives single precision
        if capture is not None:
            text += f"[{capture.number}{' timeout' if capture.timed_out else ''}] "
        for since, row, mark in rows_:
            text += "%g@%+.1f%s " % (row[0], since, "*" if mark else "")
        if captures.done:
            return text + "| "
    return text


@pytest.mark.parametrize("row", rows(CAPTURES))
def test_captures_hold_the_pre_trigger_readings_the_trigger_and_the_rest_from_time_zero(row):
    def given(key):
        return None if row[key] < 0 else row[key]
    captures = Captures(Trigger(0, row.get("kind", "rising"), 1.0, 0.0, "ch0"), None, 0, row["pre_trigger"],
                        given("readings"), given("duration_s"), row["count"], given("timeout_s"))
    assert captured(captures, row["values"]) == row["written"]
    assert captures.summary() == row["summary"]


def test_the_cases_are_there():
    assert len(TRIGGERS["parse"]) >= 12 and len(TRIGGERS["fires"]) >= 9 and len(CAPTURES) >= 8


def test_a_long_wait_holds_its_pre_trigger_readings_in_about_the_bytes_of_their_values():
    # 24 bytes a reading of two channels (a float64 time, a float32 each),
    # as the recording holds its rows; a tuple and a list of Python floats
    # a reading took about 200, and the most pre_trigger allows (ten
    # million) would not have fitted in memory. The capture the trigger
    # then begins hands them on as held, each made a row as it is read.
    import tracemalloc
    held = 100_000
    captures = Captures(Trigger(0, "above", 1.0, 0.0, "ch0>1"), None, 0, held, 10, None, 1, None)
    tracemalloc.start()
    try:
        for k in range(held + 10):
            captures.take(0.001 * k, [0.0, 0.5])  # never above the level: every reading is held
        waited, _ = tracemalloc.get_traced_memory()
        assert not captures.done and len(captures.before) == held
        capture, rows = captures.take(0.001 * (held + 10), [2.0, 0.5])
        begun, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert capture is not None and len(rows) == held + 1
    assert waited / held < 40, f"{waited / held:.0f} bytes a reading, waiting"
    assert begun / held < 40, f"{begun / held:.0f} bytes a reading, the capture begun"
    first, *_, last = rows
    assert first == (pytest.approx(-0.001 * held), [0.0, 0.5], False) and last == (0.0, [2.0, 0.5], True)
