"""A run summed up, as adcread sums it up, and read back from a recording:
the cases adcread's tests read too (tests/data/summary_cases.toml)."""
import tomllib
from pathlib import Path

import pytest

import morvanteportio as m
from morvanteportio.schedule import Totals

CASES = tomllib.loads((Path(__file__).resolve().parents[2] / "tests" / "data" / "summary_cases.toml").read_text())


def totals_of(row):
    totals = Totals(taken=row.get("taken", 0), skipped=row.get("skipped", 0), late=row.get("late", 0),
                    worst_late=row.get("worst_late_s", 0.0), without_value=row.get("without_value", 0),
                    seconds=row.get("seconds", 0.0), interrupted="stopped_by" in row,
                    simulated=row.get("simulated", False), shared=row.get("shared", False),
                    captures=row.get("captures", ""))
    if row.get("stopped_by"):
        totals.stopped_by = row["stopped_by"]  # else Ctrl-C, as adcread says of a run that says not how
    return totals


@pytest.mark.parametrize("row", [pytest.param(row, id=row["name"]) for row in CASES["summary"]])
def test_a_run_is_summed_up_as_adcread_sums_it_up_and_read_back(row, tmp_path):
    assert totals_of(row).summary() == row["summary"]
    path = tmp_path / "run.csv"
    path.write_text("# adcread 9.9.9\n# start: 2026-12-11T16:11:11.250000Z\ntime_utc,elapsed_s,ch0_V\n"
                    f"2026-12-11T16:11:11.250000Z,0.000000,1.25\n# summary: {row['summary']}\n")
    back = m.read_csv(path)
    assert (back.skipped, back.late, back.interrupted) == (row.get("skipped", 0), row.get("late", 0),
                                                          "stopped_by" in row)
    assert back.worst_late == pytest.approx(round(row.get("worst_late_s", 0.0) * 1e3, 1) / 1e3, abs=1e-12)
    again = Totals.of_summary(row["summary"])
    assert (again.taken, again.without_value, again.simulated, again.shared) == \
        (row.get("taken", 0), row.get("without_value", 0), row.get("simulated", False), row.get("shared", False))


def test_the_cases_are_there():
    assert len(CASES["summary"]) >= 8
