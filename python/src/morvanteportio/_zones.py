"""The spreadsheet form's locale and the local time zone: whether a locale
writes a decimal comma, the separators of the form, the zone's name and
offsets, and the local times of readings as a spreadsheet reads them."""
from __future__ import annotations

import datetime as dt
import math
import os
import re
import time
from dataclasses import dataclass
from typing import List, Optional

import numpy as np

from ._facts import COMMA_DECIMAL_LANGUAGES, POINT_DECIMAL_REGIONS

EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
MICROSECOND = dt.timedelta(microseconds=1)

_LOCALE_NAME = re.compile(r"([a-zA-Z]{2,3})(_[A-Za-z]{2})?(\.[^@]*)?(@.*)?")
LOCALE_FORM = "a locale's name such as 'de_DE', 'de_DE.UTF-8', 'fr' or 'en_US@euro', or 'C'"


def locale_comma(name: str) -> Optional[bool]:
    """Whether the locale `name` writes a decimal comma (the language one of
    facts' comma_decimal_languages, its region not one of
    point_decimal_regions); None where `name` is no locale's name. "C" and
    "POSIX" write a point."""
    if name in ("C", "POSIX"):
        return False
    found = _LOCALE_NAME.fullmatch(name)
    if not found:
        return None
    language = found.group(1).lower()
    region = f"{language}_{found.group(2)[1:].upper()}" if found.group(2) else ""
    return language in COMMA_DECIMAL_LANGUAGES and region not in POINT_DECIMAL_REGIONS


def environment_comma(environ=os.environ) -> bool:
    """The decimal comma or point of the environment's locale: LC_ALL, then
    LC_NUMERIC, then LANG, the first set and not empty (none, or a name that
    is no locale's: a point)."""
    for variable in ("LC_ALL", "LC_NUMERIC", "LANG"):
        if environ.get(variable):
            return bool(locale_comma(environ[variable]))
    return False


@dataclass(frozen=True)
class SheetForm:
    """The spreadsheet form's separators: with a decimal comma, fields
    separated by ';' and numbers written with ','; else ',' and '.'; or, on
    Windows, those of the user's own settings (windows_form())."""
    comma: bool
    separator: str = ""
    mark: str = ""

    def __post_init__(self):
        if not self.separator:
            object.__setattr__(self, "separator", ";" if self.comma else ",")
        if not self.mark:
            object.__setattr__(self, "mark", "," if self.comma else ".")

    def words(self) -> str:
        mark = {",": "decimal comma", ".": "decimal point"}.get(self.mark, f"decimal mark '{self.mark}'")
        return f"fields separated by '{self.separator}', {mark}"


def windows_form() -> Optional[SheetForm]:
    """On Windows, the decimal mark and list separator of the user's own
    settings, as Excel itself reads CSV by them (GetLocaleInfoA, which
    Windows 95 has too), where they are one character each and differ;
    None elsewhere, or where they are not."""
    if os.name != "nt":
        return None
    import ctypes
    texts = []
    for what in (0x0E, 0x0C):  # LOCALE_SDECIMAL, LOCALE_SLIST
        buffer = ctypes.create_string_buffer(8)
        if not ctypes.windll.kernel32.GetLocaleInfoA(0x0400, what, buffer, len(buffer)):  # LOCALE_USER_DEFAULT
            return None
        texts.append(buffer.value.decode("ascii", "replace"))
    mark, separator = texts
    if len(mark) != 1 or len(separator) != 1 or mark == separator or '"' in (mark, separator):
        return None
    return SheetForm(mark == ",", separator, mark)


def zone_name(environ=os.environ) -> str:
    """The local time zone's name: TZ (without a leading ':'), else
    /etc/timezone's first line, else where /etc/localtime points under
    zoneinfo/, else what the system calls it (%Z); on Windows, without TZ,
    its standard name ("W. Europe Standard Time")."""
    if "TZ" in environ:
        return environ["TZ"].removeprefix(":") or "UTC"  # TZ set and empty: the C library takes UTC
    if os.name == "nt":
        return time.tzname[0]
    try:
        with open("/etc/timezone", encoding="utf-8") as f:
            first = f.readline().strip()
        if first:
            return first
    except OSError:
        pass
    try:
        target = os.readlink("/etc/localtime")
        if "zoneinfo/" in target:
            return target.split("zoneinfo/", 1)[1]
    except OSError:
        pass
    return time.strftime("%Z") or "unknown"


def zone_line(start: dt.datetime) -> str:
    """The spreadsheet form's time zone line: the zone, and its offset from
    UTC at the run's start."""
    offset = time.localtime(math.floor(start.timestamp())).tm_gmtoff
    sign = "-" if offset < 0 else "+"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return f"# time zone: {zone_name()}, UTC{sign}{hours:02d}:{minutes:02d} at the start"


def moments_us(start: dt.datetime, seconds: np.ndarray) -> np.ndarray:
    """The microseconds since 1970 (UTC) of readings `seconds` after `start`,
    rounded as the rows' times are (halves up)."""
    start_us = (start.astimezone(dt.timezone.utc) - EPOCH) // MICROSECOND
    return start_us + np.floor(np.asarray(seconds, dtype=np.float64) * 1e6 + 0.5).astype(np.int64)


_QUARTER = 900  # seconds: the zones' offsets change at a whole quarter hour at the finest


def _utc_offsets(seconds: np.ndarray) -> np.ndarray:
    """The local zone's offset from UTC (seconds) at each of `seconds` since
    1970: asked of the system once for each quarter hour the readings fall
    in, or for each reading in a quarter hour the clock changes in."""
    quarters, where = np.unique(seconds // _QUARTER, return_inverse=True)
    offsets = np.empty(len(seconds), dtype=np.int64)
    for k, quarter in enumerate(quarters.tolist()):
        first = time.localtime(quarter * _QUARTER).tm_gmtoff
        if time.localtime(quarter * _QUARTER + _QUARTER - 1).tm_gmtoff == first:
            offsets[where == k] = first
        else:
            for i in np.flatnonzero(where == k).tolist():
                offsets[i] = time.localtime(int(seconds[i])).tm_gmtoff
    return offsets


def local_texts(start: dt.datetime, seconds: np.ndarray, mark: str = ".") -> List[str]:
    """The local times of readings `seconds` after `start` as a spreadsheet
    reads them: 2026-12-11 17:28:32.058, `mark` before the milliseconds; the
    milliseconds rounded (halves up) from the microsecond time the rows of
    plain CSV give, then taken to the local zone (TZ honoured)."""
    if not len(seconds):
        return []
    ms = (moments_us(start, seconds) + 500) // 1000
    local = ms + _utc_offsets(ms // 1000) * 1000
    texts = "\n".join(np.datetime_as_string(local.astype("datetime64[ms]"), unit="ms").tolist())
    return texts.translate({ord("T"): " ", ord("."): mark}).split("\n")
