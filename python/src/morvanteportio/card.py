"""The card, through its library."""
from __future__ import annotations

import ctypes
import datetime as dt
import math
import numbers
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Union

import numpy as np

from . import _library, _lock, _remote
from .errors import CardError, CardNotAnsweringError
from ._kept import Kept
from .bench import Bench, read_bench
from .calibration import Fit, calibrate
from .recording import Recording
from .schedule import Schedule
from .triggers import Captures, Trigger
from .writing import CsvWriter, SplitRule, utc_text

NO_READING = 1e10  # what the library returns where it has no reading
CHANNELS = (0, 1)
# What the simulated card reads when it is loaded.
_BENCH_VARIABLES = ("MORVANTE_SIM_CH0", "MORVANTE_SIM_CH1", "MORVANTE_SIM_CARD", "MORVANTE_SIM_CONVERSION_US",
                    "MORVANTE_SIM_TIME")
_INT_MAX = 2**31 - 1
# The bounds adcread keeps too: faster than two conversions, or a reading
# every 11 days or more, make no sense.
_SHORTEST_INTERVAL = 1e-5
_LONGEST_INTERVAL = 1e6
_LONGEST_DURATION = 1e9
_MOST_READINGS = 10**12
_MOST_PRE_TRIGGER = 10**7  # readings held while a trigger is awaited, as adcread
DEFAULT_SYNC_EVERY = 1.0  # seconds: what a power cut can take of a file, at most
_BATCH = 4096  # readings formatted and written at once
_FLUSH_EVERY = 0.1  # seconds of readings a batch holds at most, where they go to a file
_NO_VALUE_ABOVE = 1e9  # the library says "no reading" with 1e10; volts are within +-5.12


@dataclass
class Reading:
    """One reading of a stream: its place in the schedule, when it was taken
    (seconds from the start, and in UTC), and the volts of each channel (NaN
    where the card gave none)."""

    index: int
    elapsed: float
    time: dt.datetime
    volts: Dict[int, float]


class Card:
    """The two-channel 12-bit A/D card at I/O ports 0x280..0x284.

    ``Card()`` loads the card library (see ``library`` below) but does not
    touch the card; ``with Card() as card:`` also probes it (``Init``) and
    raises CardNotAnsweringError if it does not answer.

    library: the library file to load. Otherwise, in this order: the
        variable MORVANTEPORTIO_LIBRARY, the copy inside this package, the
        system's search. A library that is named and cannot be loaded is an
        error. On Windows the DLL must have this Python's bitness.
    simulate: the simulated card instead of the real one (Linux: the
        simulated-card library; Windows: MORVANTEPORTIO.DLL with the stand-in
        DlPortIO.dll). MORVANTEPORTIO_LIBRARY does not apply. The simulated
        card reads the MORVANTE_SIM_* variables when it is loaded.

    share: drive the real card without holding it. Otherwise a Card on the
        real card holds it for this process, machine-wide, from its first
        port access until close() (or the end of its with block, or of the
        process), and raises CardBusyError where another program (adcread,
        another Python) holds it: two converting at once spoil each other's
        readings. A recording made with share=True says the card was not
        held. The simulated card is each process's own, and never held.

    config: a bench file (TOML, as adcread --config; default: the variable
        MORVANTE_CONFIG) that names the channels and scales them into their
        units: acquire()'s Recording then has them (``values``, ``names``,
        ``units``) and its CSV output carries them as adcread's does. A bad
        file raises ValueError naming its line, before the card is touched.

    remote: "HOST:PORT" of an adcserve: the card of another PC, read over
        the network (read, stream, acquire, calibrate as here; its ports are
        not reachable). The server owns and holds the card; `simulated` says
        whether it serves the simulated one. library and simulate are the
        server's own; a reading takes at most 1000 conversions.

    Every Card of one library in one process drives the same card and shares
    its "found" flag and its hold. The library takes no lock: calls from
    several threads interleave on the card.
    """

    def __init__(self, library: Optional[os.PathLike | str] = None, simulate: bool = False,
                 share: bool = False, config: Optional[os.PathLike | str] = None,
                 remote: Optional[str] = None) -> None:
        named = config if config is not None else os.environ.get("MORVANTE_CONFIG") or None
        # Read first: a bad bench file is refused before the card is touched.
        self.bench: Optional[Bench] = read_bench(named) if named is not None else None
        self.remote: Optional[str] = remote
        self._holding = False
        if remote is not None:
            if library is not None or simulate:
                raise ValueError("remote= reads the card that adcserve serves: library= and simulate= are its own")
            self._lib = _remote.RemoteLibrary(remote)
            self.library_path = f"adcserve at {remote}"
            self.simulated = self._lib.simulated
            self.shared = False  # the server holds the card
            return
        lib, path, simulated = _library.load(library, simulate)
        self._lib = lib
        self.library_path: str = path
        self.simulated: bool = simulated
        self.shared: bool = share and not simulated  # the real card, not held
        lib.Init.argtypes = []
        lib.Init.restype = ctypes.c_int
        lib.OKCarte.argtypes = []
        lib.OKCarte.restype = ctypes.c_int
        lib.readad.argtypes = [ctypes.c_int]
        lib.readad.restype = ctypes.c_float
        lib.LitTension.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.LitTension.restype = ctypes.c_float
        lib.in_port.argtypes = [ctypes.c_int]
        lib.in_port.restype = ctypes.c_ubyte
        lib.out_port.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.out_port.restype = None

    def __repr__(self) -> str:
        return f"Card(library={self.library_path!r}, simulated={self.simulated})"

    # ---- The probe ------------------------------------------------------------

    def __enter__(self) -> "Card":
        self.open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Lets the card go, for another program to hold (the library itself
        holds nothing to release). A later port access holds it again."""
        if self._holding:
            self._holding = False
            _lock.release()

    def __del__(self) -> None:
        try:
            if getattr(self, "_holding", False):
                self.close()
        except Exception:  # the interpreter is shutting down: the process's end lets the card go
            pass

    def _hold(self) -> None:
        """Before any port access: the real card, for this process alone."""
        if not self._holding and not self.simulated and not self.shared and self.remote is None:
            _lock.hold()
            self._holding = True

    def open(self) -> None:
        """Probes the card (Init); raises CardNotAnsweringError if it does not
        answer within 0.1 s."""
        if not self.init():
            if self.simulated:
                bench = "; ".join(f"{name}={os.environ[name]!r}" for name in _BENCH_VARIABLES if name in os.environ)
                where = "the simulated card"
                hint = (f" Its bench: {bench or 'the default'}. It is silent when MORVANTE_SIM_CARD makes it so, "
                        "or when it refuses a MORVANTE_SIM_* value (it said which and why on stderr).")
            else:
                where = "the card"
                hint = ("" if os.name == "nt" else
                        " On Linux, port access needs root or CAP_SYS_RAWIO; `adcread --check` says what "
                        "the library can reach and why.")
            raise CardNotAnsweringError(
                f"{where} does not answer at 0x280 (Init() = 0, library {self.library_path}).{hint}")

    def init(self) -> bool:
        """Probes the card (Init) and says whether it answered."""
        self._hold()
        return self._lib.Init() == 1

    @property
    def present(self) -> bool:
        """Whether the last probe found the card (OKCarte)."""
        return self._lib.OKCarte() == 1

    # ---- Measuring ------------------------------------------------------------

    def read(self, channel: int, count: int = 10) -> float:
        """Volts on `channel` (0 or 1): the mean of `count` conversions
        (LitTension), NaN if none gave a reading: the card did not finish a
        conversion within 0.1 s, because it did not answer or because the
        system held this thread off that long. Needs a card that the last
        probe found: enter ``with Card() as card:`` or call ``open()`` first."""
        channel = _channel(channel)
        count = _whole(count, "count", 1, _INT_MAX)
        self._require_card()
        volts = self._lib.LitTension(channel, count)
        return math.nan if volts == NO_READING or math.isnan(volts) else float(volts)

    def stream(self, readings: Optional[int] = None, interval: float = 1.0, *, duration: Optional[float] = None,
               channels: Union[int, Sequence[int]] = CHANNELS, count: int = 10,
               sleep: Callable[[float], None] = time.sleep) -> Iterator[Reading]:
        """Readings one by one, as they are taken, for a host's own loop: on
        adcread's schedule (docs/schedule.md: reading k due at start + k x
        interval, what fell due skipped once the run is an interval behind), for
        `readings` readings or `duration` seconds, or, with neither, until
        the loop stops taking them. `sleep` waits for a reading's time (a
        program with a window passes one that keeps the window alive)."""
        plan = self._plan(readings, interval, duration, channels, count)
        return self._stream(plan, self._schedule(plan, sleep))

    def acquire(self, readings: Optional[int] = None, interval: float = 1.0, *, duration: Optional[float] = None,
                channels: Union[int, Sequence[int]] = CHANNELS, count: int = 10,
                output: Optional[os.PathLike | str] = None, overwrite: bool = False,
                keep: Union[None, str, int] = None, split_every: Union[None, str, float] = None,
                sync_every: Optional[float] = DEFAULT_SYNC_EVERY,
                progress: Union[None, bool, Callable[[int, Optional[int], float], None]] = None,
                on_reading: Optional[Callable[[Reading], Optional[bool]]] = None,
                sleep: Callable[[float], None] = time.sleep, trigger: Optional[str] = None,
                hysteresis: float = 0.0, pre_trigger: int = 0, trigger_timeout: Optional[float] = None,
                trigger_count: int = 1) -> Recording:
        """Takes readings of `channels`, each the mean of `count` conversions,
        on adcread's schedule: `readings` of them, or for `duration` seconds,
        or, with neither, until stopped (Ctrl-C, SIGTERM, SIGHUP). Returns a
        Recording: the time of each reading kept and one float32 array of
        volts per channel, NaN where there was no reading. Ctrl-C in the main
        thread ends the run after the reading under way (a second one at
        once), and returns the readings taken so far instead of losing them;
        so does a KeyboardInterrupt from the host's own code.

        output: a CSV file to write as adcread would, a whole line at a
            time, held for this run alone (OSError where another run writes
            it; a file that holds something already is refused unless
            `overwrite`). It is whole and summed up however the run ends: a
            disk that fills cuts it back to its last whole line and raises
            OSError naming it; an exception from on_reading is raised again
            after the summary; SIGTERM or SIGHUP (in the main thread) ends
            the run after the reading under way, then the process. Rows are
            written in batches, within 0.1 s of their reading, and before
            every wait for the next.
        keep: what the Recording holds: "all" (the default, except below),
            an int N for the last N readings, or "none" (the default for a
            run without an end that writes `output`: the file is the record).
            Either way 8 bytes of time and 4 per channel a reading; the
            Recording's `dropped` counts the readings let go.
        split_every: write `output` as parts, as adcread --split-every: a
            number of seconds or "2s", "1h", "1d", or a size, "100MB"; each
            part a whole recording named after `output`, the start and its
            number (run-20261213T035521Z-000001.csv); read_csv joins them.
        sync_every: seconds between the syncs that put the file on the disk
            itself (default 1; 0 after every row; None leaves it to the
            system); a power cut loses at most the rows of the last interval.
        progress: None, a bar on a terminal (with tqdm, where it is there);
            True, a bar in any case; False, none; or a function called after
            each reading with (readings taken, readings planned or None,
            elapsed seconds).
        on_reading: a function called with each Reading as it is taken; where
            it returns False, the run ends there.
        sleep: waits for a reading's time, as in stream().
        trigger: record captures around a trigger instead of every reading,
            as adcread --trigger: "pressure>1.5", "ch1<-2",
            "oven:rising:200" (a level in the channel's unit, with the
            bench of `config`), with `hysteresis`, `pre_trigger` readings
            kept from before it, a `trigger_timeout` in seconds (start
            anyway, and say so) and `trigger_count` captures in a row;
            `readings` or `duration` is each capture's length from the
            trigger's reading on. Each capture's times count from its
            trigger's reading (those before it are negative);
            Recording.trigger marks those readings, and the file has
            adcread's capture lines and trigger column. on_reading sees every
            reading, captured or not.
        """
        plan = self._plan(readings, interval, duration, channels, count)
        captures = self._captures(plan, trigger, hysteresis, pre_trigger, trigger_timeout, trigger_count,
                                  split_every)
        limit = _keep(keep, plan, output)
        split = SplitRule.of(split_every) if split_every is not None else None
        if split is not None and output is None:
            raise ValueError("split_every writes parts of a file: give output= too")
        if sync_every is not None:
            sync_every = _seconds(sync_every, "sync_every", 0, 86400.0, zero=True)
        if output is not None and split is None and not overwrite and os.path.isfile(output) \
                and os.path.getsize(output) > 0:
            raise ValueError(f"{output} holds something already: give overwrite=True to replace it")
        if plan.readings == 0:
            return self._recording(plan, Kept(len(plan.channels), None))
        run = _Run(self, plan, limit, progress, on_reading, captures)
        signals = _StopSignals()
        # A triggered run reads until it has its captures: their length is theirs to count.
        watching = plan if captures is None else _Plan(None, plan.interval, None, plan.channels, plan.count)
        schedule = self._schedule(watching, run.flushing(signals.sleeping(sleep)),
                                  stopped=lambda: signals.heard is not None)
        plan.start = watching.start
        totals = schedule.totals
        totals.simulated, totals.shared = self.simulated, self.shared
        try:
            with signals:
                try:
                    if output is not None:
                        run.writer = CsvWriter(output, overwrite, plan.start, plan.channels, plan.count,
                                               plan.interval, self.library_path, _version(), self.simulated,
                                               self.shared, split, sync_every, bench=self.bench,
                                               trigger=captures.setting() if captures else None)
                        run.flush_every = 0.0 if sync_every == 0 else _FLUSH_EVERY
                    run.take(schedule)
                except KeyboardInterrupt:
                    totals.interrupted = True
                finally:
                    # However the run ends (an exception from on_reading, a
                    # full disk, a signal), the file says how far it got.
                    propagating = sys.exc_info()[1]
                    error = None
                    try:
                        run.flush()  # the readings not yet written
                    except OSError as e:
                        error = e
                    if signals.heard is not None:
                        totals.interrupted, totals.stopped_by = True, signals.heard_name
                    if captures is not None:
                        totals.captures = captures.summary()
                    if run.writer and not run.writer.failed:
                        try:
                            run.writer.end(totals)
                        except OSError as e:
                            error = error or e
                    if error is not None and propagating is None:
                        raise error
        finally:
            if run.writer:
                run.writer.close()
            run.close_bar()
        signals.send_again()
        recording = self._recording(plan, run.kept, totals, run.writer)
        if captures is not None:
            marks = np.zeros(len(recording), dtype=bool)
            kept_marks = [m - run.kept.dropped for m in run.marks if m >= run.kept.dropped]
            marks[kept_marks] = True
            recording.trigger = marks
        return recording

    def calibrate(self, channel: int, points: Optional[Sequence[float]] = None, *, settle: float = 2.0,
                  degree: int = 1, count: int = 1000, unit: Optional[str] = None, write: bool = True,
                  ask: Callable[[str], str] = input, say: Callable[[str], None] = print,
                  sleep: Callable[[float], None] = time.sleep) -> "Fit":
        """Fits `channel`'s scale to known inputs, as adcread calibrate does,
        and (with `write`) writes it into the bench file of `config` at once,
        every other byte of the file kept. Returns the Fit: its scale, the
        points, and each point's residual in the unit and in codes.

        points: the known inputs, in the channel's unit, applied in turn:
            each is announced with `say`, then read `settle` seconds later.
            None: each is asked for with `ask` (default input()) after it has
            been applied; an empty answer ends.
        degree: 1 for a linear scale, 2 or 3 for a polynomial (about the
            middle of the points' volts); a fit needs degree + 1 points at
            different volts.
        count: conversions averaged at each point.
        unit: the channel's unit, where the bench file gives none yet.
        """
        return calibrate(self, _channel(channel), points, settle=_seconds(settle, "settle", 0, 3600.0, zero=True),
                         degree=degree, count=_whole(count, "count", 1, _INT_MAX), unit=unit, write=write, ask=ask,
                         say=say, sleep=sleep)

    def _captures(self, plan: "_Plan", trigger, hysteresis, pre_trigger, timeout, count, split_every):
        """The captures a triggered acquire() makes, or None without a trigger."""
        if trigger is None:
            for name, value, default in (("hysteresis", hysteresis, 0.0), ("pre_trigger", pre_trigger, 0),
                                         ("trigger_timeout", timeout, None), ("trigger_count", count, 1)):
                if value != default:
                    raise ValueError(f"{name} goes with trigger=")
            return None
        parsed = Trigger.parse(trigger, self.bench, hysteresis)
        if parsed.channel not in plan.channels:
            raise ValueError(f"trigger {trigger!r} watches channel {parsed.channel}, which this run does not record "
                             "(channels=)")
        pre_trigger = _whole(pre_trigger, "pre_trigger", 0, _MOST_PRE_TRIGGER)
        count = _whole(count, "trigger_count", 1, _MOST_READINGS)
        if timeout is not None:
            timeout = _seconds(timeout, "trigger_timeout", 1e-6, _LONGEST_INTERVAL)
        if plan.readings is None and plan.duration is None and count > 1:
            raise ValueError("a capture without readings= or duration= lasts until stopped: trigger_count needs one")
        if split_every is not None:
            raise ValueError("a triggered run is its captures, in one file: split_every does not go with trigger=")
        ch = self.bench.channels[parsed.channel] if self.bench is not None else None
        return Captures(parsed, ch.scale if ch is not None and ch.scaled else None,
                        plan.channels.index(parsed.channel), pre_trigger, plan.readings, plan.duration, count,
                        timeout)

    # ---- The ports themselves ------------------------------------------------------

    def in_port(self, port: int) -> int:
        """One byte read from I/O port `port` (0 to 0xFFFF)."""
        port = _whole(port, "port", 0, 0xFFFF)
        self._hold()
        return int(self._lib.in_port(port))

    def out_port(self, port: int, value: int) -> None:
        """Writes the byte `value` (0 to 255) to I/O port `port` (0 to 0xFFFF)."""
        port, value = _whole(port, "port", 0, 0xFFFF), _whole(value, "value", 0, 0xFF)
        self._hold()
        self._lib.out_port(port, value)

    # ---- Inside ----------------------------------------------------------------------

    def _require_card(self) -> None:
        self._hold()
        if not self.present:
            raise CardError("the card has not been found: probe it first with `with Card() as card:` "
                            "or card.open()")

    def _plan(self, readings, interval, duration, channels, count) -> "_Plan":
        """The run asked for; its channels in the card's order, as adcread
        writes them, whatever order they were given in."""
        if isinstance(channels, (numbers.Integral, np.integer)) and not isinstance(channels, bool):
            channels = [channels]
        try:
            chosen = [_channel(c) for c in channels]
        except TypeError:
            raise ValueError(f"channels must be 0, 1 or a sequence of them, not {channels!r}") from None
        if not chosen:
            raise ValueError("channels must name channel 0, 1 or both")
        if len(set(chosen)) != len(chosen):
            raise ValueError(f"channels names a channel twice: {chosen}")
        chosen.sort()
        interval = _seconds(interval, "interval", _SHORTEST_INTERVAL, _LONGEST_INTERVAL, zero=True)
        if readings is not None and duration is not None:
            raise ValueError("give readings or duration, not both")
        readings = None if readings is None else _whole(readings, "readings", 0, _MOST_READINGS)
        duration = None if duration is None else _seconds(duration, "duration", 1e-6, _LONGEST_DURATION)
        count = _whole(count, "count", 1, _INT_MAX)
        if readings != 0:
            self._require_card()
        return _Plan(readings, interval, duration, chosen, count)

    def _schedule(self, plan: "_Plan", sleep: Callable[[float], None] = time.sleep,
                  stopped: Callable[[], bool] = lambda: False) -> Schedule:
        plan.start = dt.datetime.now(dt.timezone.utc)
        return Schedule(plan.readings, plan.interval, plan.duration, sleep=sleep, stopped=stopped)

    def _stream(self, plan: "_Plan", schedule: Schedule) -> Iterator[Reading]:
        for index, elapsed in schedule:
            volts = {}
            for channel in plan.channels:
                value = self._lib.LitTension(channel, plan.count)
                volts[channel] = math.nan if value == NO_READING or math.isnan(value) else float(value)
            schedule.totals.without_value += any(math.isnan(v) for v in volts.values())
            yield Reading(index, elapsed, plan.start + dt.timedelta(seconds=elapsed), volts)

    def _recording(self, plan: "_Plan", kept: Kept, totals=None, writer=None) -> Recording:
        elapsed, volts = kept.arrays()
        recording = Recording(start=plan.start or dt.datetime.now(dt.timezone.utc), elapsed=elapsed,
                              volts=dict(zip(plan.channels, volts)), count=plan.count, interval=plan.interval,
                              library=self.library_path, simulated=self.simulated, shared=self.shared,
                              dropped=kept.dropped)
        if totals is not None:
            recording.late, recording.skipped = totals.late, totals.skipped
            recording.worst_late, recording.interrupted = totals.worst_late, totals.interrupted
        if writer is not None and writer.part:
            recording.comments.append(f"parts: {', '.join(writer.parts)}")
        if self.bench is not None:
            for channel in plan.channels:
                ch = self.bench.channels[channel]
                recording.names[channel] = ch.name
                if ch.scaled:
                    recording.units[channel], recording.scales[channel] = ch.unit, ch.scale
        return recording


class _Run:
    """A run of acquire() under way: it takes the readings, keeps them (keep=)
    and writes them (output=) in batches, so that a reading costs little more
    than its conversions."""

    def __init__(self, card: "Card", plan: "_Plan", limit: Optional[int], progress, on_reading, captures=None):
        self.card, self.plan, self.on_reading, self.captures = card, plan, on_reading, captures
        self.kept = Kept(len(plan.channels), limit, plan.readings if captures is None else None)
        self.marks: List[int] = []  # a triggered run: the rows (from 0) that are a trigger's reading
        self._rows = 0
        self._marked: List[bool] = []
        self._capture_flushed_at = 0.0
        self.writer: Optional[CsvWriter] = None
        self.flush_every = math.inf  # seconds of readings a batch holds at most: only the file needs them soon
        self.bar = _progress_bar(progress, plan.readings if captures is None else None)
        self._elapsed: List[float] = []
        self._volts: List[float] = []  # a batch's volts, a reading's channels one after another
        self._flushed_at = 0.0

    def take(self, schedule: Schedule) -> None:
        lib, plan, bar, on_reading = self.card._lib, self.plan, self.bar, self.on_reading
        convert, channels, count, totals = lib.LitTension, plan.channels, plan.count, schedule.totals
        batch_elapsed, batch_volts = self._elapsed, self._volts
        for index, elapsed in schedule:
            values = [convert(channel, count) for channel in channels]
            if not all(-_NO_VALUE_ABOVE < value < _NO_VALUE_ABOVE for value in values):  # the library's 1e10, or NaN
                values = [v if -_NO_VALUE_ABOVE < v < _NO_VALUE_ABOVE else math.nan for v in values]
                totals.without_value += 1
            if self.captures is not None:
                if self._captured(elapsed, values):
                    break
            else:
                batch_elapsed.append(elapsed)
                batch_volts.extend(values)
                if len(batch_elapsed) >= _BATCH or elapsed - self._flushed_at >= self.flush_every:
                    self.flush()
            if bar:
                bar(totals.taken, plan.readings, elapsed)
            if on_reading and on_reading(Reading(index, elapsed, plan.start + dt.timedelta(seconds=elapsed),
                                                 dict(zip(channels, values)))) is False:
                break

    def _captured(self, elapsed: float, values: List[float]) -> bool:
        """A reading of a triggered run, to its capture (or not yet): true
        once the run has all its captures."""
        capture, rows = self.captures.take(elapsed, values)
        if capture is not None:
            self.flush()  # the rows before, in the file, then the capture's line
            if self.writer and not self.writer.failed:
                zero = self.plan.start + dt.timedelta(seconds=capture.zero)
                self.writer.capture(f"# capture {capture.number}: {self.captures.words(capture, self.card.bench)}; "
                                    f"time zero {utc_text(zero, 0)}, {capture.zero:.6f} s into the run", zero)
        for since, volts, mark in rows:
            if mark:
                self.marks.append(self._rows)
            self._rows += 1
            self._elapsed.append(since)
            self._volts.extend(volts)
            self._marked.append(mark)
        if len(self._elapsed) >= _BATCH or (rows and elapsed - self._capture_flushed_at >= self.flush_every):
            self.flush()
            self._capture_flushed_at = elapsed  # in the run's time: the rows' own count from their capture
        return self.captures.done

    def flush(self) -> None:
        """The batch, into memory and the file. It is taken out first, so
        that no row is ever written twice, however the run is stopped."""
        if not self._elapsed:
            return
        elapsed = np.array(self._elapsed, dtype=np.float64)
        volts = np.array(self._volts, dtype=np.float32).reshape(len(elapsed), len(self.plan.channels))
        marks = np.array(self._marked, dtype=bool) if self.captures is not None else None
        self._elapsed.clear()  # in place: the loop in take() holds these very lists
        self._volts.clear()
        self._marked.clear()
        self._flushed_at = float(elapsed[-1])
        self.kept.add(elapsed, volts)
        if self.writer and not self.writer.failed:
            try:
                self.writer.rows(elapsed, volts, marks)
            except OSError as e:
                raise OSError(e.errno, f"{e.strerror}, the {self.writer.written} readings taken before it",
                              e.filename) from None

    def flushing(self, sleep: Callable[[float], None]) -> Callable[[float], None]:
        """`sleep`, once the readings so far are written: a run that waits
        between readings has each in its file before the next."""
        def wait(seconds: float) -> None:
            self.flush()
            sleep(seconds)
        return wait

    def close_bar(self) -> None:
        if self.bar:
            self.bar(None, None, None)


class _StopSignals:
    """Ctrl-C (SIGINT), SIGTERM (systemctl stop, docker stop, a shutdown) and
    SIGHUP (the terminal went away), while a run goes on in the main thread:
    the first ends the run after the reading under way, its file whole and
    summed up, as adcread's does. Then, the handlers put back, send_again()
    sends SIGTERM or SIGHUP again, so that the process ends as it was asked
    to (143, 129), or the program's own handler runs; after Ctrl-C the run
    returns its readings. A second one during the run ends it at once (Ctrl-C
    as a KeyboardInterrupt). Ctrl-C is taken only where Python's own handler
    has it: a host that handles it itself keeps it."""

    SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")

    def __init__(self):
        self.heard: Optional[int] = None
        self.heard_name = ""
        self._before = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():  # only it may set handlers
            for name in self.SIGNALS:
                number = getattr(signal, name, None)
                if number is None or (name == "SIGINT" and signal.getsignal(number) is not signal.default_int_handler):
                    continue
                self._before[number] = signal.signal(number, self._heard)
        return self

    def __exit__(self, *exc):
        for number, handler in self._before.items():
            signal.signal(number, handler)
        self._before = {}
        return False

    def _heard(self, number, frame):
        ctrl_c = number == signal.SIGINT
        if self.heard is None:
            self.heard, self.heard_name = number, "Ctrl-C" if ctrl_c else signal.Signals(number).name
            again = "Ctrl-C again" if ctrl_c else "a second signal"
            print(f"\nmorvanteportio: {self.heard_name}: stopping after this reading ({again} stops at once)",
                  file=sys.stderr, flush=True)
        else:
            self.__exit__()
            if ctrl_c:
                raise KeyboardInterrupt
            os.kill(os.getpid(), number)

    def sleeping(self, sleep: Callable[[float], None]) -> Callable[[float], None]:
        """`sleep`, in steps short enough to hear a signal within 50 ms."""
        def steps(seconds: float) -> None:
            end = time.monotonic() + seconds
            while self.heard is None and (left := end - time.monotonic()) > 0:
                sleep(min(left, 0.05))
        return steps

    def send_again(self) -> None:
        if self.heard is not None and self.heard != signal.SIGINT:
            os.kill(os.getpid(), self.heard)


@dataclass
class _Plan:
    readings: Optional[int]
    interval: float
    duration: Optional[float]
    channels: List[int]
    count: int
    start: Optional[dt.datetime] = None


def _version() -> str:
    from . import __version__
    return __version__


def _keep(keep, plan: "_Plan", output) -> Optional[int]:
    """keep= as a limit: None for all, N for the last N, 0 for none."""
    if keep is None:
        endless = plan.readings is None and plan.duration is None
        return 0 if endless and output is not None else None
    if keep == "all":
        return None
    if keep == "none":
        return 0
    if isinstance(keep, str):
        raise ValueError(f"keep must be 'all', 'none' or a number of readings, not {keep!r}")
    return _whole(keep, "keep", 0, _MOST_READINGS)


def _whole(value, what: str, low: int, high: int) -> int:
    """A whole number from `low` to `high`: Python's or NumPy's, never a
    bool, a float or a string."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, np.integer)):
        raise ValueError(f"{what} must be a whole number from {low} to {high}, not {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{what} must be a whole number from {low} to {high}, not {value!r}")
    return value


def _channel(channel) -> int:
    if isinstance(channel, bool) or not isinstance(channel, (numbers.Integral, np.integer)) or int(channel) not in CHANNELS:
        raise ValueError(f"channel must be 0 or 1, not {channel!r}")
    return int(channel)


def _seconds(value, what: str, low: float, high: float, zero: bool = False) -> float:
    """A number of seconds from `low` to `high` (or 0 where `zero`)."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise ValueError(f"{what} must be a number of seconds, not {value!r}")
    value = float(value)
    if not (math.isfinite(value) and ((zero and value == 0) or low <= value <= high)):
        span = f"{'0 or ' if zero else ''}from {low:g} to {high:g}"
        raise ValueError(f"{what} must be a number of seconds {span}, not {value!r}")
    return value


def _progress_bar(progress, total: Optional[int]):
    """A function (taken, total, elapsed) that shows progress, called with
    (None, None, None) at the end; None where nothing is to be shown."""
    if callable(progress) and not isinstance(progress, bool):
        return lambda taken, planned, elapsed: taken is not None and progress(taken, planned, elapsed)
    if progress is False or (progress is None and not sys.stderr.isatty()):
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        if progress is True:
            raise ImportError("a progress bar needs tqdm (Debian: python3-tqdm)") from None
        return None
    bar = tqdm(total=total, unit="reading", file=sys.stderr)

    def show(taken, planned, elapsed):
        if taken is None:
            bar.close()
        else:
            bar.update(taken - bar.n)
    return show
