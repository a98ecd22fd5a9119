"""The schedule readings are taken on, on a scripted clock: the cases that
adcread's tests read too (tests/data/schedule_cases.txt)."""
from pathlib import Path

import pytest

from morvanteportio.schedule import Schedule

CASES = Path(__file__).resolve().parents[2] / "tests" / "data" / "schedule_cases.txt"


def cases():
    rows = []
    for line in CASES.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        cells = [cell.strip() for cell in line.split("|")]
        name, interval, readings, duration, cost, held_off, taken_at, skipped, late, worst = cells
        rows.append(pytest.param(float(interval), None if readings == "-" else int(readings),
                                 None if duration == "-" else float(duration), [float(c) for c in cost.split()],
                                 float(held_off), [float(t) for t in taken_at.split()], int(skipped), int(late),
                                 float(worst), id=name))
    return rows


class ScriptedClock:
    """Time moves only when the schedule sleeps, when a reading takes its
    time, or once, right after the run starts, when the process is held off."""

    def __init__(self, held_off):
        self.t, self.calls, self.held_off = 100.0, 0, held_off

    def __call__(self):
        self.calls += 1
        if self.calls == 2:
            self.t += self.held_off
        return self.t

    def sleep(self, seconds):
        self.t += seconds


@pytest.mark.parametrize("interval, readings, duration, cost, held_off, taken_at, skipped, late, worst", cases())
def test_schedule_takes_reading_k_at_start_plus_k_intervals_or_skips_it(interval, readings, duration, cost,
                                                                         held_off, taken_at, skipped, late, worst):
    clock = ScriptedClock(held_off)
    plan = Schedule(readings, interval, duration, clock=clock, sleep=clock.sleep)
    taken = []
    for n, (_, elapsed) in enumerate(plan):
        taken.append(elapsed)
        clock.t += cost[min(n, len(cost) - 1)]
    assert taken == pytest.approx(taken_at, abs=1e-9)
    totals = plan.totals
    assert (totals.taken, totals.skipped, totals.late) == (len(taken_at), skipped, late)
    assert totals.worst_late == pytest.approx(worst, abs=1e-9)


def test_the_cases_are_there():
    assert len(cases()) >= 10, CASES


def held_off(seconds, at_look):
    """A scripted clock that is held off `seconds` just before look
    `at_look` at it, and three readings a second apart on it."""
    clock = ScriptedClock(0)
    looks = clock.__call__

    def held_off_at_the_look():
        if clock.calls == at_look - 1:
            clock.t += seconds
        return looks()
    return clock, Schedule(3, 1.0, clock=held_off_at_the_look, sleep=clock.sleep)


def test_the_first_reading_is_never_late_however_long_the_process_is_held_off_before_it():
    # Held off 5 ms between the run's start and its first reading's time (the
    # third look at the clock): that reading is the run's start, never late;
    # the next come on their times from it.
    clock, plan = held_off(0.005, 3)
    taken = [elapsed for _, elapsed in plan]
    assert taken == pytest.approx([0.005, 1, 2], abs=1e-9)
    assert (plan.totals.late, plan.totals.worst_late, plan.totals.skipped) == (0, 0.0, 0)


def test_the_first_reading_is_never_skipped_however_long_the_process_is_held_off_before_it():
    # Held off 2.5 s between reading the start and the next look at the clock
    # (the second of the loop, the third in all), more than an interval: the
    # first reading is still taken, as the run's start, and what fell due
    # after it is skipped.
    clock, plan = held_off(2.5, 3)
    taken = [elapsed for _, elapsed in plan]
    assert taken == pytest.approx([2.5], abs=1e-9)
    assert (plan.totals.skipped, plan.totals.late) == (2, 0)
