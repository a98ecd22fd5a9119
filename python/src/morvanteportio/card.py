"""The card, through its library, or through adcserve on another PC: the
façade of the package. Its runs are _run.py's, their arguments checked by
_checks.py, the readings taken from _sources.py (this process) or
_remote.py (the network)."""
from __future__ import annotations

import datetime as dt
import os
import threading
import time
from typing import Callable, Iterator, Optional, Sequence, Union

from . import _checks, _facts, _library, _lock
from ._checks import CHANNELS, Plan
from ._kept import Kept
from ._remote import RemoteSource
from ._run import CardFacts, Run, recording_of
from ._sources import NO_READING, LocalSource  # noqa: F401  NO_READING: a public name of the package
from .bench import CONFIG_VARIABLE, Bench, read_bench
from .calibration import Fit, calibrate
from .errors import CardError, CardNotAnsweringError
from .recording import Recording
from .schedule import Reading

DEFAULT_SYNC_EVERY = float(_facts.DEFAULT_SYNC_EVERY_S)  # seconds: what a power cut can take of a file, at most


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
        server's own; a reading takes at most 1000 conversions. acquire() and
        stream() run on the server's acquisition, on its schedule.

    Every Card of one library in one process drives the same card and shares
    its "found" flag and its hold. The library takes no lock: calls from
    several threads interleave on the card.
    """

    def __init__(self, library: Optional[os.PathLike | str] = None, simulate: bool = False,
                 share: bool = False, config: Optional[os.PathLike | str] = None,
                 remote: Optional[str] = None) -> None:
        self._marking = None  # the Run of an acquire() under way, which mark() marks
        self._marking_lock = threading.Lock()
        named = config if config is not None else os.environ.get(CONFIG_VARIABLE) or None
        # Read first: a bad bench file is refused before the card is touched.
        self.bench: Optional[Bench] = read_bench(named) if named is not None else None
        self.remote: Optional[str] = remote
        self._holding = False
        if remote is not None:
            if library is not None or simulate:
                raise ValueError("remote= reads the card that adcserve serves: library= and simulate= are its own")
            self._source = RemoteSource(remote)
            self.library_path = f"adcserve at {remote}"
            self.simulated = self._source.simulated
            self.shared = False  # the server holds the card
            return
        lib, path, simulated = _library.load(library, simulate)
        self._source = LocalSource(lib)
        self._lib = lib
        self.library_path: str = path
        self.simulated: bool = simulated
        self.shared: bool = share and not simulated  # the real card, not held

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
        holds nothing to release). A later port access holds it again. A
        remote card's connection is closed, its place on the server freed;
        a later reading connects again."""
        if self.remote is not None and hasattr(self, "_source"):
            self._source.close()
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
                bench = "; ".join(f"{name}={os.environ[name]!r}" for name in _facts.SIMULATOR_VARIABLES
                                  if name in os.environ)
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
        return self._source.probe()

    @property
    def present(self) -> bool:
        """Whether the last probe found the card (OKCarte)."""
        return self._source.found()

    # ---- Measuring ------------------------------------------------------------

    def read(self, channel: int, count: int = 10) -> float:
        """Volts on `channel` (0 or 1): the mean of `count` conversions
        (LitTension), NaN if none gave a reading: the card did not finish a
        conversion within 0.1 s, because it did not answer or because the
        system held this thread off that long. Needs a card that the last
        probe found: enter ``with Card() as card:`` or call ``open()`` first."""
        channel, count = _checks.channel(channel), _checks.count(count)
        self._source.check_count(count)
        self._require_card()
        return self._source.read(channel, count)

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
        return self._stream(plan, sleep)

    def acquire(self, readings: Optional[int] = None, interval: float = 1.0, *, duration: Optional[float] = None,
                channels: Union[int, Sequence[int]] = CHANNELS, count: int = 10,
                output: Optional[os.PathLike | str] = None, overwrite: bool = False,
                keep: Union[None, str, int] = None, split_every: Union[None, str, float] = None,
                sync_every: Optional[float] = DEFAULT_SYNC_EVERY,
                progress: Union[None, bool, Callable[[int, Optional[int], float], None]] = None,
                on_reading: Optional[Callable[[Reading], Optional[bool]]] = None,
                sleep: Callable[[float], None] = time.sleep, trigger: Optional[str] = None,
                hysteresis: float = 0.0, pre_trigger: int = 0, trigger_timeout: Optional[float] = None,
                trigger_count: int = 1, format: str = "csv", locale: Optional[str] = None,
                split_at: Optional[str] = None, note: Optional[str] = None, markers: bool = False) -> Recording:
        """Takes readings of `channels`, each the mean of `count` conversions,
        on adcread's schedule: `readings` of them, or for `duration` seconds,
        or, with neither, until stopped (Ctrl-C, SIGTERM, SIGHUP). Returns a
        Recording: the time of each reading kept and a float32 array of volts
        per channel, NaN where there was no reading. Ctrl-C (main thread)
        ends the run after the reading under way, a second one at once; the
        readings so far are returned, as after a KeyboardInterrupt.

        output: a CSV file as adcread writes it, a line whole or not at all,
            this run's alone (OSError where another writes it; `overwrite`
            for one that holds something), in batches within 0.1 s of their
            reading. It is summed up however the run ends: a full disk cuts
            it to its last whole line (OSError); an error of on_reading is
            raised again; SIGTERM, SIGHUP end the run, then the process.
        keep: "all", N (the last N readings), or "none" (the default for an
            endless run to `output`); Recording.dropped counts those let go.
        split_every: `output` in parts, as adcread --split-every: seconds,
            "2s", "1h", "1d" (every 24 h of the run from its start), or a
            size, "100MB"; named by the run's start and a number; read_csv
            joins them.
        split_at: `output` in parts, one a day of the local clock, as
            adcread --split-at: "midnight" or "HH:MM" (the day's start);
            named by the day's date (run-2026-12-11.csv); a day the clock
            changes in (23 or 25 hours) is one part. Not with split_every.
        format: "csv" (adcread's CSV) or "spreadsheet": a file a spreadsheet
            opens as it is (the header line first, local time, the locale's
            decimal mark and separator, CRLF), its '#' lines in a meta file
            beside it (`output` + ".meta.txt"); docs/recording-format.md.
        locale: the spreadsheet form's locale ("de_DE", "fr", "en_US"):
            decimal comma and ';', or point and ','; default: LC_ALL,
            LC_NUMERIC, LANG.
        note: a text the recording carries in its header ('# note:').
        markers: a marker column: Card.mark(text) during the run puts a
            text on the next row written (the summary lists them).
        sync_every: seconds between syncs of the file to the disk (0: every
            row; None: as the system likes); a power cut loses at most that.
        progress: None (a bar on a terminal, with tqdm), True, False, or a
            function of (readings taken, readings planned or None, elapsed).
        on_reading: called with each Reading; False from it ends the run.
        sleep: waits for a reading's time, as in stream().
        trigger: captures, as adcread --trigger: "pressure>1.5", "ch1<-2",
            "oven:rising:200" (a level in the channel's unit), `hysteresis`,
            `pre_trigger` readings kept before it, `trigger_timeout` (start
            anyway, and say so), `trigger_count` captures of `readings` or
            `duration` each, their times from their trigger's reading (which
            Recording.trigger marks); on_reading sees every reading.
        A remote card runs on the server's acquisition and schedule; the
        times are the server's, from this side's UTC at its start.
        """
        plan = self._plan(readings, interval, duration, channels, count)
        if trigger is not None and split_at is not None:
            raise ValueError("a triggered run is its captures, in one file: split_at does not go with trigger=")
        captures = _checks.captures(plan, self.bench, trigger, hysteresis, pre_trigger, trigger_timeout,
                                    trigger_count, split_every)
        limit = _checks.keep(keep, plan, output)
        split, sync_every = _checks.output(output, overwrite, split_every, sync_every, split_at)
        sheet = _checks.sheet(format, locale, output, overwrite, split)
        text = _checks.note(note)
        if not isinstance(markers, bool):
            raise ValueError(f"markers must be True or False, not {markers!r}")
        card = CardFacts(self._source, self.library_path, _version(), self.simulated, self.shared, self.bench)
        if plan.readings == 0:
            return recording_of(card, plan, Kept(len(plan.channels), None))
        run = Run(card, plan, limit, progress, on_reading, captures, markers)
        writer = None if output is None else run.output(output, overwrite, split, sync_every, sheet, text, markers)
        if markers:
            with self._marking_lock:
                if self._marking is not None:
                    raise RuntimeError("an acquire(markers=True) of this Card is under way: Card.mark() would not "
                                       "know which run it marks; one at a time")
                self._marking = run
        try:
            totals = run.record(sleep, writer)
        finally:
            if markers:
                with self._marking_lock:
                    self._marking = None
        recording = run.recording(totals)
        recording.note = text
        return recording

    def mark(self, text: str) -> None:
        """Marks the run under way (acquire(markers=True)): `text` goes on
        the next row written after it (several before one row share it,
        joined by " | "), and the summary lists it. From any thread, or from
        on_reading. Its control characters become spaces, and it is cut to
        facts' longest_marker_bytes of UTF-8. RuntimeError where no
        acquire(markers=True) is under way."""
        text = _checks.marker(text)
        with self._marking_lock:
            if self._marking is None:
                raise RuntimeError("Card.mark() marks the run of an acquire(markers=True) under way, and none is: "
                                   "give acquire markers=True, and mark while it runs")
            self._marking.mark(text)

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
        count = _checks.count(count)
        self._source.check_count(count)
        return calibrate(self, _checks.channel(channel), points,
                         settle=_checks.seconds(settle, "settle", 0, _facts.LONGEST_SETTLE_S, zero=True),
                         degree=degree, count=count, unit=unit, write=write, ask=ask, say=say, sleep=sleep)

    # ---- The ports themselves ------------------------------------------------------

    def in_port(self, port: int) -> int:
        """One byte read from I/O port `port` (0 to 0xFFFF)."""
        port = _checks.whole(port, "port", 0, 0xFFFF)
        self._hold()
        return self._source.in_port(port)

    def out_port(self, port: int, value: int) -> None:
        """Writes the byte `value` (0 to 255) to I/O port `port` (0 to 0xFFFF)."""
        port, value = _checks.whole(port, "port", 0, 0xFFFF), _checks.whole(value, "value", 0, 0xFF)
        self._hold()
        self._source.out_port(port, value)

    # ---- Inside ----------------------------------------------------------------------

    def _require_card(self) -> None:
        self._hold()
        if not self.present:
            raise CardError("the card has not been found: probe it first with `with Card() as card:` "
                            "or card.open()")

    def _plan(self, readings, interval, duration, channels, count) -> Plan:
        """The run asked for, checked; the card it needs, found."""
        plan = _checks.plan(readings, interval, duration, channels, count)
        self._source.check_count(plan.count)
        if plan.readings != 0:
            self._require_card()
        return plan

    def _stream(self, plan: Plan, sleep: Callable[[float], None]) -> Iterator[Reading]:
        if plan.readings == 0:
            return
        feed = self._source.run(plan, sleep, lambda: False)
        try:
            for index, elapsed, values in feed:
                yield Reading(index, elapsed, feed.start + dt.timedelta(seconds=elapsed),
                              dict(zip(plan.channels, values)))
        finally:
            feed.stop(keep=False)  # the loop took what it wanted
        if feed.error is not None:  # the server ended the run before its end
            raise feed.error


def _version() -> str:
    from . import __version__
    return __version__
