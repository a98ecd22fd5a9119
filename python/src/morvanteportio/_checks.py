"""The arguments of Card's methods, checked before the card is touched, to
the bounds adcread keeps on its options (tools/common/facts.txt holds them
for both): a bad one raises ValueError that says what is wanted."""
from __future__ import annotations

import datetime as dt
import math
import numbers
import os
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _facts
from ._cells import LONGEST_MARKER, LONGEST_NOTE, cleaned
from ._files import meta_name
from ._splits import DayRule, SplitRule
from ._zones import LOCALE_FORM, SheetForm, environment_comma, locale_comma, windows_form
from .bench import Bench
from .triggers import Captures, Trigger

CHANNELS = (0, 1)


@dataclass
class Plan:
    """A run asked for: `readings` of the schedule (None: no limit) or a
    `duration` in seconds (None: none), one every `interval` seconds (0: back
    to back), of `channels` in the card's order, each the mean of `count`
    conversions; `start` is the UTC time of its elapsed time 0, once it runs."""
    readings: Optional[int]
    interval: float
    duration: Optional[float]
    channels: List[int]
    count: int
    start: Optional[dt.datetime] = None

    @property
    def endless(self) -> bool:
        return self.readings is None and self.duration is None

    def watching(self) -> "Plan":
        """The plan a triggered run reads on: until it has its captures,
        whose length is theirs to count."""
        return Plan(None, self.interval, None, self.channels, self.count)


def whole(value, what: str, low: int, high: int) -> int:
    """A whole number from `low` to `high`: Python's or NumPy's, never a
    bool, a float or a string."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, np.integer)):
        raise ValueError(f"{what} must be a whole number from {low} to {high}, not {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{what} must be a whole number from {low} to {high}, not {value!r}")
    return value


def seconds(value, what: str, low: float, high: float, zero: bool = False) -> float:
    """A number of seconds from `low` to `high` (or 0 where `zero`)."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise ValueError(f"{what} must be a number of seconds, not {value!r}")
    value = float(value)
    if not (math.isfinite(value) and ((zero and value == 0) or low <= value <= high)):
        span = f"{'0 or ' if zero else ''}from {low:g} to {high:g}"
        raise ValueError(f"{what} must be a number of seconds {span}, not {value!r}")
    return value


def channel(value) -> int:
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, np.integer)) or int(value) not in CHANNELS:
        raise ValueError(f"channel must be 0 or 1, not {value!r}")
    return int(value)


def count(value) -> int:
    """Conversions a reading: LitTension's count, a 32-bit int."""
    return whole(value, "count", 1, _facts.MOST_CONVERSIONS)


def channels(value: Union[int, Sequence[int]]) -> List[int]:
    """One channel or several, each once, in the card's order (as adcread
    writes them), whatever order they were given in."""
    if isinstance(value, (numbers.Integral, np.integer)) and not isinstance(value, bool):
        value = [value]
    try:
        chosen = [channel(c) for c in value]
    except TypeError:
        raise ValueError(f"channels must be 0, 1 or a sequence of them, not {value!r}") from None
    if not chosen:
        raise ValueError("channels must name channel 0, 1 or both")
    if len(set(chosen)) != len(chosen):
        raise ValueError(f"channels names a channel twice: {chosen}")
    return sorted(chosen)


def plan(readings, interval, duration, chosen, conversions) -> Plan:
    """The run asked for, each argument to adcread's bounds."""
    interval = seconds(interval, "interval", _facts.SHORTEST_INTERVAL_S, _facts.LONGEST_INTERVAL_S, zero=True)
    if readings is not None and duration is not None:
        raise ValueError("give readings or duration, not both")
    readings = None if readings is None else whole(readings, "readings", 0, _facts.MOST_READINGS)
    if duration is not None:
        duration = seconds(duration, "duration", _facts.SHORTEST_DURATION_S, _facts.LONGEST_DURATION_S)
    return Plan(readings, interval, duration, channels(chosen), count(conversions))


def keep(value, run: Plan, output) -> Optional[int]:
    """keep= as a limit: None for all, N for the last N, 0 for none."""
    if value is None:
        return 0 if run.endless and output is not None else None
    if value == "all":
        return None
    if value == "none":
        return 0
    if isinstance(value, str):
        raise ValueError(f"keep must be 'all', 'none' or a number of readings, not {value!r}")
    return whole(value, "keep", 0, _facts.MOST_READINGS)


def output(path, overwrite: bool, split_every, sync_every,
           split_at=None) -> Tuple[Union[None, SplitRule, DayRule], Optional[float]]:
    """output=, split_every=, split_at= and sync_every= together: the split
    rule and the seconds between syncs."""
    if split_every is not None and split_at is not None:
        raise ValueError("split_every (every span of the run from its start) and split_at (at a local time of "
                         "each day) split a run two ways: give one")
    split = SplitRule.of(split_every) if split_every is not None else None
    if split is not None and path is None:
        raise ValueError("split_every writes parts of a file: give output= too")
    if split_at is not None:
        split = DayRule.of(split_at)
        if path is None:
            raise ValueError("split_at writes parts of a file, named by their dates: give output= too")
    if sync_every is not None:
        sync_every = seconds(sync_every, "sync_every", 0, _facts.LONGEST_SYNC_EVERY_S, zero=True)
    if path is not None and split is None and not overwrite and os.path.isfile(path) and os.path.getsize(path) > 0:
        raise ValueError(f"{path} holds something already: give overwrite=True to replace it")
    return split, sync_every


def captures(run: Plan, bench: Optional[Bench], trigger, hysteresis, pre_trigger, timeout, count_of,
             split_every) -> Optional[Captures]:
    """The captures a triggered acquire() makes, or None without a trigger."""
    if trigger is None:
        for name, value, default in (("hysteresis", hysteresis, 0.0), ("pre_trigger", pre_trigger, 0),
                                     ("trigger_timeout", timeout, None), ("trigger_count", count_of, 1)):
            if value != default:
                raise ValueError(f"{name} goes with trigger=")
        return None
    parsed = Trigger.parse(trigger, bench, hysteresis)
    if parsed.channel not in run.channels:
        raise ValueError(f"trigger {trigger!r} watches channel {parsed.channel}, which this run does not record "
                         "(channels=)")
    pre_trigger = whole(pre_trigger, "pre_trigger", 0, _facts.MOST_PRE_TRIGGER)
    count_of = whole(count_of, "trigger_count", 1, _facts.MOST_READINGS)
    if timeout is not None:
        timeout = seconds(timeout, "trigger_timeout", _facts.SHORTEST_DURATION_S, _facts.LONGEST_INTERVAL_S)
    if run.endless and count_of > 1:
        raise ValueError("a capture without readings= or duration= lasts until stopped: trigger_count needs one")
    if split_every is not None:
        raise ValueError("a triggered run is its captures, in one file: split_every does not go with trigger=")
    ch = bench.channels[parsed.channel] if bench is not None else None
    return Captures(parsed, ch.scale if ch is not None and ch.scaled else None, run.channels.index(parsed.channel),
                    pre_trigger, run.readings, run.duration, count_of, timeout)


def sheet(form, locale, path, overwrite: bool = False, split=None) -> Optional[SheetForm]:
    """format= and locale=: the spreadsheet form's separators, or None for
    plain CSV."""
    if form not in ("csv", "spreadsheet"):
        raise ValueError(f"format must be 'csv' or 'spreadsheet', not {form!r}")
    if locale is not None:
        comma = locale_comma(locale) if isinstance(locale, str) else None
        if comma is None:
            raise ValueError(f"locale must be {LOCALE_FORM}, not {locale!r}")
    if form == "csv":
        if locale is not None:
            raise ValueError("locale chooses the spreadsheet form's separators: it goes with format='spreadsheet'")
        return None
    if path is None:
        raise ValueError("format='spreadsheet' writes a file and its meta file beside it: give output= too")
    meta = meta_name(os.fspath(path))
    if not overwrite and split is None and os.path.isfile(meta) and os.path.getsize(meta) > 0:
        raise ValueError(f"{meta} holds something already: give overwrite=True to replace it")
    if locale is not None:
        return SheetForm(comma)
    return windows_form() or SheetForm(environment_comma())


def note(value) -> Optional[str]:
    """note=: the text, as a recording carries it; None for none."""
    if value is None:
        return None
    if not isinstance(value, (str, bytes)) or not value:
        raise ValueError(f"note must be a text that is not empty, not {value!r}")
    text = cleaned(value, LONGEST_NOTE)
    if not text.strip(" "):
        # Says nothing; and read_csv, which takes the spaces around a '#'
        # line's text away, would find no note at all.
        raise ValueError(f"note must hold more than spaces or control characters, not {value!r}")
    return text


def marker(value) -> str:
    """Card.mark()'s text, as a recording carries it."""
    if not isinstance(value, (str, bytes)) or not value:
        raise ValueError(f"a marker is a text that is not empty, not {value!r}")
    return cleaned(value, LONGEST_MARKER)
