"""Calibration, as adcread calibrate does it: known inputs in, a channel's
scale out, written into the bench file at once with every other byte of it
kept (docs/bench-file.md#calibration)."""
from __future__ import annotations

import errno
import os
import re
import stat
import tempfile
from dataclasses import dataclass
import math
import numbers
from typing import Callable, List, Optional, Sequence

import numpy as np

from . import _facts
from .bench import Scale, column_clash, good_unit, parse_bench, read_bench
from .errors import CardNotAnsweringError

VOLTS_PER_CODE = _facts.VOLTS_PER_CODE  # one code of the card


@dataclass
class Fit:
    """A fitted scale, the points it was fitted to, and how far each lies off it."""
    scale: Scale
    volts: np.ndarray  # what the card read at each point (means of many conversions)
    known: np.ndarray  # the known inputs, in the unit
    residuals: np.ndarray  # fitted - known, in the unit
    codes: np.ndarray  # the same, in codes of the card

    @property
    def worst(self) -> int:
        """The point that lies farthest off the fit."""
        return int(np.argmax(np.abs(self.residuals)))


def _different_volts(volts: np.ndarray) -> int:
    """How many of the points read volts half a code (1.25 mV) apart from the
    others, not merely unequal: a mean of 1000 conversions drifts by up to
    about 0.06 mV with the card library's single-precision sum, so one
    conversion that timed out makes the same input read another float."""
    different, last = 0, 0.0
    for x in sorted(volts.tolist()):
        if different == 0 or x - last >= _facts.VOLTS_PER_CODE / 2:
            different, last = different + 1, x
    return different


def fit_scale(volts: Sequence[float], known: Sequence[float], degree: int = 1) -> Fit:
    """Least squares through the points: linear for degree 1, else a
    polynomial expanded about the middle of the volts. ValueError where the
    points do not determine one (fewer than degree + 1 different volts)."""
    if degree not in (1, 2, 3):
        raise ValueError("the degree is 1, 2 or 3")
    v, u = np.asarray(volts, dtype=np.float64), np.asarray(known, dtype=np.float64)
    distinct = _different_volts(v)
    if distinct < degree + 1:
        raise ValueError(f"a fit of degree {degree} needs {degree + 1} points that read different volts "
                         f"(half a code, 1.25 mV, apart); there are {distinct}")
    middle, half = (v.min() + v.max()) / 2, (v.max() - v.min()) / 2
    c = np.polynomial.polynomial.polyfit((v - middle) / half, u, degree)
    # One value whatever the volts: the known values all alike, or the terms
    # in x (about +-1 over the points) nothing beside the values but rounding.
    if np.all(u == u[0]) or np.all(np.abs(c[1:]) <= 1e-12 * np.max(np.abs(u))):
        raise ValueError(_facts.FLAT_FIT_TEXT)
    c = c / half ** np.arange(degree + 1)  # back from the scaled x to volts - middle
    if degree == 1:
        scale = Scale(kind="linear", gain=float(c[1]), offset=float(c[0] - c[1] * middle))
    else:
        scale = Scale(kind="polynomial", coefficients=[float(x) for x in c], at_volts=float(middle))
    residuals = scale(v) - u
    slope = (scale(v + 1e-3) - scale(v - 1e-3)) / 2e-3
    with np.errstate(divide="ignore"):
        codes = residuals / np.abs(slope) / VOLTS_PER_CODE
    return Fit(scale, v, u, residuals, codes)


def _squeezed(line: str) -> str:
    return re.sub(r"[ \t\"'\r\n]", "", line.split("#", 1)[0])


def _value_end(text: str, at: int) -> int:
    """Where the inline table or array starting at `at` ends (one past its last bracket)."""
    depth, quote = 0, None
    for i in range(at, len(text)):
        c = text[i]
        if quote:
            quote = None if c == quote else quote
        elif c in "\"'":
            quote = c
        elif c in "{[":
            depth += 1
        elif c in "}]":
            depth -= 1
            if depth == 0:
                return i + 1
    raise ValueError("the scale's value does not end")


def with_scale(text: str, path: str, channel: int, scale: Scale, unit: str = "") -> str:
    """`text`, a bench file called `path`, with channel `channel`'s scale
    made `scale` (and its unit `unit`, where given): every other byte stays.
    ValueError where the scale is written in another form than
    ``scale = { ... }``, the only one this rewrites in place."""
    eol = "\r\n" if "\r\n" in text else "\n"
    lines = text.splitlines(keepends=True)
    header, end = None, len(lines)
    for i, line in enumerate(lines):
        squeezed = _squeezed(line)
        if squeezed.startswith("["):
            if header is not None:
                end = i
                break
            if squeezed.startswith(f"[channel.{channel}]"):
                header = i
            elif squeezed.startswith(f"[channel.{channel}."):
                raise ValueError(f"{path}:{i + 1}: the scale of channel {channel} is not written as scale = {{ ... }}: "
                                 "write it so (or remove it) for calibration to replace it")
    if header is None:
        if channel in _channels_in(text, path):
            raise ValueError(f"{path}: channel {channel} is not a [channel.{channel}] table of its own: write it so "
                             "for calibration to add its scale")
        added = ("" if not text or text.endswith("\n") else eol) + eol + f"[channel.{channel}]" + eol
        added += (f'unit = "{unit}"' + eol if unit else "") + f"scale = {scale.toml()}" + eol
        result = text + added
    else:
        section = lines[header + 1:end]
        scale_at = next((i for i, line in enumerate(section) if re.match(r"scale\s*[=.]", line.lstrip())), None)
        unit_at = next((i for i, line in enumerate(section) if re.match(r"unit\s*=", line.lstrip())), None)
        starts = np.cumsum([0] + [len(line) for line in lines]).tolist()
        edits = []  # (from, to, text), in the whole text
        if scale_at is not None:
            line = section[scale_at]
            if not re.match(r"scale\s*=\s*\{", line.lstrip()):
                raise ValueError(f"{path}:{header + 2 + scale_at}: the scale of channel {channel} is not written as "
                                 "scale = { ... }: write it so (or remove it) for calibration to replace it")
            begin = starts[header + 1 + scale_at] + line.index("{")
            edits.append((begin, _value_end(text, begin), scale.toml()))
        if unit_at is not None and unit:
            line = section[unit_at]
            found = re.search(r"=\s*(\"[^\"]*\"|'[^']*')", line)
            begin = starts[header + 1 + unit_at]
            edits.append((begin + found.start(1), begin + found.end(1), f'"{unit}"'))
        new = (f'unit = "{unit}"' + eol if unit and unit_at is None else "") + \
              (f"scale = {scale.toml()}" + eol if scale_at is None else "")
        if new:
            after = starts[header + 1]
            if not lines[header].endswith("\n"):
                new = eol + new
            edits.append((after, after, new))
        result = text
        for begin, stop, replacement in sorted(edits, reverse=True):
            result = result[:begin] + replacement + result[stop:]
    again = parse_bench(result, path).channels[channel].scale
    if again.toml() != scale.toml():
        raise ValueError(f"{path}: the new scale of channel {channel} does not read back as written")
    return result


def _channels_in(text: str, path: str) -> List[int]:
    bench = parse_bench(text, path)
    return [n for n in (0, 1) if bench.channels[n].name != f"ch{n}" or bench.channels[n].scaled]


def _the_file_itself(path: str) -> str:
    """`path` with every symbolic link on the way resolved; OSError where it
    is not there or not a regular file, PermissionError where it is read-only
    (no write permission at all: refused even to root) or this user may not
    write it."""
    target = os.path.realpath(path)
    st = os.stat(target)  # FileNotFoundError where it is gone
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EINVAL, f"cannot write {path}: it is not a regular file")
    named = f"{path} (a link to {target})" if os.path.islink(path) else str(path)
    if hasattr(os, "fchown"):
        if st.st_mode & 0o222 == 0:
            raise PermissionError(errno.EACCES, f"{named} is read-only (mode {st.st_mode & 0o7777:04o}): make it "
                                  "writable (chmod u+w) for calibration to write it")
    elif not st.st_mode & stat.S_IWRITE:
        raise PermissionError(errno.EACCES, f"{named} is read-only (its read-only attribute is set): clear it for "
                              "calibration to write it")
    if not os.access(target, os.W_OK):
        raise PermissionError(errno.EACCES, f"this user may not write {named} (mode {st.st_mode & 0o7777:04o}, "
                              f"owner {st.st_uid})")
    return target


def _check_writable(path: str, channel: int, unit: str) -> None:
    """What replace_file and with_scale would refuse, asked before any point
    is taken, so that no measurement is made for a file that cannot take it."""
    target = _the_file_itself(path)
    folder = os.path.dirname(target)
    if not _written_over(os.stat(target)) and not os.access(folder, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, f"cannot write beside {target}: this user may not write its folder, "
                              f"{folder}")
    with open(path, encoding="utf-8", newline="") as f:
        with_scale(f.read(), path, channel, Scale(kind="linear", gain=1.0, offset=0.0), unit)


def _written_over(st: os.stat_result) -> bool:
    """Whether the file is another user's that this one may write (shared
    through its group): a replacement would be this user's, so it is written
    over where it is, which keeps its owner, group and permissions."""
    return hasattr(os, "geteuid") and os.geteuid() not in (0, st.st_uid)


def replace_file(path: str, text: str) -> None:
    """Replaces the file at `path` with `text` at once: written beside it,
    put on the disk, renamed over it. Where `path` is a symbolic link the
    file it leads to is replaced and the link stays; the file keeps its
    owner, group and permissions (POSIX systems); another user's file that
    this one may write (shared through its group) is written over where it
    is instead. A read-only file is refused (PermissionError), as is one
    this user may not write; the file is then left as it was."""
    target = _the_file_itself(path)
    st = os.stat(target)
    if _written_over(st):
        with open(target, "r+", encoding="utf-8", newline="") as f:
            f.truncate(0)
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        return
    folder = os.path.dirname(target)
    fd, temp = tempfile.mkstemp(prefix=os.path.basename(target) + ".new-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            if hasattr(os, "fchown"):  # not on Windows, where a new file takes its folder's rights
                made = os.fstat(f.fileno())
                if (made.st_uid, made.st_gid) != (st.st_uid, st.st_gid):
                    # Root's new file would be root's: its owner could no longer read it.
                    os.fchown(f.fileno(), st.st_uid, st.st_gid)  # before fchmod: it clears set-id bits
                os.fchmod(f.fileno(), st.st_mode & 0o7777)
            os.fsync(f.fileno())
        os.replace(temp, target)
    except BaseException:
        if os.path.exists(temp):
            os.remove(temp)
        raise
    if hasattr(os, "O_DIRECTORY"):
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        except OSError:
            pass
        finally:
            os.close(dir_fd)


def describe(fit: Fit, unit: str) -> str:
    """The fit, its points and the worst residual, as adcread prints them."""
    s = fit.scale
    if s.kind == "linear":
        words = f"{unit} = {s.gain:.9g} x V {s.offset:+.9g}"
    else:
        powers = ["", "", "^2", "^3"]
        words = f"{unit} = {s.coefficients[0]:.9g}" + "".join(
            f" {c:+.9g} x (V - {s.at_volts:.9g}){powers[i]}" for i, c in enumerate(s.coefficients) if i)
    lines = [f"fit: {words}"]
    for i in range(len(fit.volts)):
        lines.append(f"point {i + 1}: {fit.known[i]:.9g} {unit} read {fit.volts[i]:+.6f} V, residual "
                     f"{fit.residuals[i]:+.3g} {unit} ({fit.codes[i]:+.3f} codes)")
    w = fit.worst
    lines.append(f"worst residual: {abs(fit.residuals[w]):.3g} {unit}, {abs(fit.codes[w]):.3f} codes (point {w + 1})")
    return "\n".join(lines)


def _checked_unit(card, channel: int, unit: Optional[str], points, degree: int) -> str:
    """The unit the points are in: the bench's, or `unit` where it gives none
    yet; ValueError where the two disagree or the points cannot make a fit."""
    if card.bench is None:
        raise ValueError("calibrate writes the scale into a bench file: give Card(config=...)")
    ch = card.bench.channels[channel]
    if unit is not None and ch.scaled and unit != ch.unit:
        raise ValueError(f"channel {channel} is in {ch.unit} in {card.bench.path}, not {unit}")
    if unit is None and not ch.scaled:
        raise ValueError(f"channel {channel} has no unit in {card.bench.path} yet: give it with unit=")
    if unit is not None and not good_unit(unit):
        raise ValueError(f"unit {unit!r} must be 1 to 16 ASCII characters with no space, quote, comma, "
                         "or any of ;\\#=[]{}()<>:`")
    if points is not None and len(points) < degree + 1:
        raise ValueError(f"a fit of degree {degree} needs at least {degree + 1} points")
    if unit is not None and not ch.scaled:  # refused before any point is measured, not when the fit is written
        why = column_clash(card.bench, channel, f"{ch.name}_{unit}")
        if why:
            raise ValueError(f"{card.bench.path}: {why}")
    return unit or ch.unit


def _answers(channel: int, unit_words: str, ask: Callable[[str], str], say: Callable[[str], None]):
    """The known values typed in, one a point, until an empty answer or the
    end of the input (EOFError from `ask`), as adcread calibrate reads stdin."""
    number = 1
    while True:
        try:
            answer = ask(f"point {number}: apply a known value to channel {channel}, type it in "
                         f"{unit_words}, press Enter (an empty line ends): ").strip()
        except EOFError:
            return
        if not answer:
            return
        try:
            value = float(answer)
        except ValueError:
            value = math.nan
        if not math.isfinite(value):
            say(f"{answer!r} is not a number (write it with a point: 2.5)")
            continue
        yield value
        number += 1


def calibrate(card, channel: int, points: Optional[Sequence[float]], *, settle: float, degree: int, count: int,
              unit: Optional[str], write: bool, ask: Callable[[str], str], say: Callable[[str], None],
              sleep: Callable[[float], None]) -> Fit:
    """Card.calibrate(), with its arguments checked: the points measured,
    the fit made and said, and the bench file written."""
    unit_words = _checked_unit(card, channel, unit, points, degree)
    card._require_card()
    if write:
        _check_writable(card.bench.path, channel, unit or "")
    volts: List[float] = []
    known: List[float] = []

    def measure(value: float) -> None:
        v = card.read(channel, count)
        if math.isnan(v):
            raise CardNotAnsweringError(f"no conversion of channel {channel} finished at this point: "
                                        "the card does not answer")
        volts.append(v)
        known.append(value)
        say(f"point {len(volts)}: {value:.9g} {unit_words} reads {v:+.6f} V")

    if points is not None:
        for value in points:
            if not (isinstance(value, numbers.Real) and math.isfinite(value)):
                raise ValueError(f"a point must be a finite number, not {value!r}")
            say(f"point {len(volts) + 1}: apply {value:.9g} {unit_words} to channel {channel}; "
                f"it is read in {settle:g} s")
            sleep(settle)
            measure(float(value))
    else:
        for value in _answers(channel, unit_words, ask, say):
            measure(value)
    fit = fit_scale(volts, known, degree)
    say(describe(fit, unit_words))
    if write:
        try:
            with open(card.bench.path, encoding="utf-8", newline="") as f:
                text = f.read()
            replace_file(card.bench.path, with_scale(text, card.bench.path, channel, fit.scale, unit or ""))
        except (OSError, ValueError):
            # The fit is not lost: the scale, for the user to put in by hand.
            say(f"{card.bench.path} is left as it was. The scale of channel {channel} was: "
                f"scale = {fit.scale.toml()}")
            raise
        card.bench = read_bench(card.bench.path)
        say(f"wrote the scale of channel {channel} into {card.bench.path}: scale = {fit.scale.toml()}")
    return fit



__all__ = ["Fit", "calibrate", "fit_scale", "with_scale", "replace_file", "describe", "VOLTS_PER_CODE"]
