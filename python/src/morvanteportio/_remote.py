"""The card served by adcserve, reached over the network (raw TCP, as a VISA
client talks to it; docs/adcserve.md has its commands). The server owns the
card and holds it; only readings cross the network, never a port.

A reading on its own (read(), a probe) is one query on the card's
connection. A run (acquire(), stream()) is the server's acquisition, on a
connection of its own: its channels, count, interval (or back to back),
readings or duration (or neither) set and INITiate sent, the server takes
the readings on adcread's schedule, beside the card, and this side takes
them as they come, twenty times a second: DATA:REMove? of those held at
the last look, with the schedule's count (DATA:SUMMary?) and what is held
now (DATA:POINts?), in one line; a reading reaches this side within two
looks, a tenth of a second. Each look wakes the server's connection beside
its acquisition, which, at 10,000 readings a second on a busy machine,
skips readings for it: twenty looks a second skip about half what fifty
do. Each reading crosses as its time from the INITiate (when the card
began it, the first reading's too, however long it waited) and its volts, float64 in a REAL block (FORMat:ELEMents READing,TSTamp). ABORt ends it after the reading under way;
what it took before is taken still. The schedule's count (taken, skipped,
late, the worst lateness, without a value, seconds) is the server's."""
from __future__ import annotations

import datetime as dt
import math
import socket
import time
from typing import Callable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _facts
from ._checks import Plan
from ._sources import Row
from .errors import CardBusyError, CardError
from .schedule import Totals

NOT_A_NUMBER = _facts.SCPI_NOT_A_NUMBER  # SCPI's: the server's reading without a value
MOST_CONVERSIONS = _facts.MOST_CONVERSIONS_SERVED  # per reading, as adcserve takes them
_LOOK_EVERY = 0.05  # seconds between looks at the server's acquisition
_MOST_AT_ONCE = 65536  # readings taken off the server's buffer in one answer: 1.5 MB of two channels
# Readings as float64, least significant byte first, each after its time.
_FORMAT = "FORM REAL,64;:FORM:BORD SWAP;:FORM:ELEM READ,TST"


def address_of(text: str):
    """("host", port) from "HOST:PORT" or "[v6]:PORT"."""
    host, colon, port = str(text).rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"remote={text!r}: not HOST:PORT (127.0.0.1:5025, [::1]:5025)")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ValueError(f"remote={text!r}: an IPv6 address goes in brackets, as [::1]:5025")
    return host, int(port)


class _Connection:
    """One connection to adcserve: a line out, its answers back, each text
    or an IEEE 488.2 definite-length block (#, the digits of the length, the
    length, the bytes). A connection cut short inside an answer (Ctrl-C as
    it waits) is closed: it would no longer know where an answer begins."""

    def __init__(self, address: str, timeout: float) -> None:
        self.address = address
        try:
            self._socket = socket.create_connection(address_of(address), timeout=timeout)
        except OSError as e:
            raise CardError(f"no adcserve at {address}: {e}") from None
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buffer = bytearray()
        self.closed = False

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self._socket.close()

    def send(self, text: str) -> None:
        try:
            self._socket.sendall(text.encode("ascii") + b"\n")
        except OSError as e:
            self.close()
            raise CardError(f"adcserve at {self.address}: {e}") from None

    def ask(self, text: str) -> List[Union[str, bytes]]:
        """The answers to the queries of the line `text`, in order."""
        if self.closed:
            raise CardError(f"the connection to adcserve at {self.address} was closed")
        self.send(text)
        try:
            return self._answers()
        except BaseException:
            self.close()
            raise

    def _more(self, at: int) -> None:
        """Reads until the buffer holds byte `at`."""
        while len(self._buffer) <= at:
            try:
                chunk = self._socket.recv(1 << 16)
            except OSError as e:
                raise CardError(f"adcserve at {self.address}: {e}") from None
            if not chunk:
                raise CardError(f"adcserve at {self.address} closed the connection")
            self._buffer += chunk

    def _answers(self) -> List[Union[str, bytes]]:
        answers: List[Union[str, bytes]] = []
        at, buffer = 0, self._buffer
        while True:
            self._more(at)
            if buffer[at] == ord("#"):
                self._more(at + 1)
                digits = buffer[at + 1] - ord("0")
                self._more(at + 1 + digits)
                length = int(buffer[at + 2:at + 2 + digits] or b"0")
                begin = at + 2 + digits
                self._more(begin + length)
                answers.append(bytes(buffer[begin:begin + length]))
                at = begin + length
            else:
                at = self._text(at, answers)
            ended = buffer[at] == ord("\n")
            at += 1
            if ended:
                del buffer[:at]
                return answers

    def _text(self, at: int, answers: List[Union[str, bytes]]) -> int:
        """A text answer from `at` up to the ';' or newline after it (not
        one inside quotes, as an error's text may hold): where that is."""
        begin, quoted, buffer = at, False, self._buffer
        while True:
            self._more(at)
            c = buffer[at]
            if c == ord('"'):
                quoted = not quoted
            elif not quoted and c in (ord(";"), ord("\n")):
                answers.append(buffer[begin:at].decode("ascii", "replace"))
                return at
            at += 1


def _clients_when_full(line: str) -> Optional[str]:
    """The clients the server holds where `line` is its refusal of one more
    (sent at once, before it closes), else None."""
    head, _, tail = _facts.SERVER_FULL.partition("{clients}")
    clients = line[len(head):len(line) - len(tail)]
    return clients if line.startswith(head) and line.endswith(tail) and clients.isdigit() else None


def _readings(block: bytes, channels: int):
    """A REAL,64 block of readings after their times: (elapsed, volts), the
    volts float32 a row a reading, NaN where the server had no reading."""
    table = np.frombuffer(block, dtype="<f8").reshape(-1, 1 + channels)
    volts = table[:, 1:].astype(np.float32)
    volts[table[:, 1:] == NOT_A_NUMBER] = np.nan
    return table[:, 0].copy(), volts


def _opened(address: str, timeout: float) -> Tuple[_Connection, List[str]]:
    """A connection to adcserve and its identity; CardBusyError where the
    server is full (it says so in the line a client reads first)."""
    connection = _Connection(address, timeout)
    try:
        answer = connection.ask("*IDN?")[0]
        clients = _clients_when_full(answer)
        if clients is not None:
            raise CardBusyError(f"adcserve at {address} is full: {clients} clients are connected, as many "
                                "as its --max-clients allows; try again once one has gone")
        identity = answer.split(",")
        model = _facts.IDENTITY_MODEL
        if len(identity) != 4 or identity[0] != _facts.IDENTITY_MAKER or \
                identity[1] not in (model, model + _facts.IDENTITY_SIMULATED):
            raise CardError(f"{address} is not adcserve: *IDN? says {','.join(identity)!r}")
    except BaseException:
        connection.close()
        raise
    return connection, identity


class RemoteSource:
    """The card behind adcserve at `address`: its probe and readings on one
    connection, its runs each on one of their own."""

    most_conversions = MOST_CONVERSIONS

    def __init__(self, address: str, timeout: float = 120.0) -> None:
        self.address, self.timeout = address, timeout
        self._connection = self._connect()
        self._count: Optional[int] = None  # the connection's conversions a reading, once set
        self._found = False

    def _connect(self) -> _Connection:
        """A connection to the server, its identity checked, its readings as blocks."""
        connection, identity = _opened(self.address, self.timeout)
        model = _facts.IDENTITY_MODEL
        self.identity = identity
        self.simulated = identity[1] == model + _facts.IDENTITY_SIMULATED
        connection.send(_FORMAT)
        return connection

    def ask(self, text: str) -> List[Union[str, bytes]]:
        """A line on the card's connection. The server closes a connection
        idle for its --idle-timeout: then once more, on a new one."""
        try:
            return self._connection.ask(text)
        except CardError:
            if not self._connection.closed:
                raise
        self._connection, self._count = self._connect(), None
        return self._connection.ask(text)

    def close(self) -> None:
        self._connection.close()

    def probe(self) -> bool:
        self._found = self.ask("*CLS;*TST?")[0] == "0"
        return self._found

    def found(self) -> bool:
        return self._found

    def check_count(self, count: int) -> None:
        if count > MOST_CONVERSIONS:
            raise ValueError(f"count={count}: adcserve takes at most {MOST_CONVERSIONS} conversions a reading")

    def read(self, channel: int, count: int) -> float:
        self.check_count(count)
        # The count is a setting of the connection: sent when it changes.
        setting = "" if count == self._count else f"VOLT:AVER:COUN {count};:"
        # *CLS: a reading without a value queues an error, which no one here reads.
        answers = self.ask(f"*CLS;:{setting}MEAS:VOLT? (@{channel})")
        self._count = count
        if len(answers) != 1 or not isinstance(answers[0], bytes) or len(answers[0]) != 16:
            raise CardError(f"adcserve at {self.address} answered {answers!r} to a reading")
        _, volts = _readings(answers[0], 1)
        return float(volts[0, 0])

    def run(self, plan: Plan, sleep: Callable[[float], None], stopped: Callable[[], bool]) -> "RemoteRun":
        """The readings of `plan`, taken by the server on its schedule."""
        self.check_count(plan.count)
        return RemoteRun(self, plan, sleep, stopped)

    def in_port(self, port: int) -> int:
        raise CardError("a remote card has no ports to read: adcserve serves the card's readings, nothing else")

    def out_port(self, port: int, value: int) -> None:
        raise CardError("a remote card has no ports to write: adcserve serves the card's readings, nothing else")


def _settings(plan: Plan) -> str:
    """The server's acquisition of `plan`, as SCPI settings."""
    return ";:".join([
        f"CONF:VOLT (@{','.join(str(c) for c in plan.channels)})", f"VOLT:AVER:COUN {plan.count}",
        f"TRIG:SOUR TIM;:TRIG:TIM {plan.interval!r}" if plan.interval > 0 else "TRIG:SOUR IMM",
        f"SAMP:COUN {plan.readings}" if plan.readings is not None else "SAMP:COUN INF",
        f"SAMP:DUR {plan.duration!r}" if plan.duration is not None else "SAMP:DUR INF"])


class RemoteRun:
    """A run on the server's acquisition, as an iterable of its readings;
    `start` is the UTC time here when INITiate went, the times the
    server's from its first reading; `totals` the server's count so far.
    `stopped()` asks for the end: ABORt, then what the acquisition took
    before it is still taken. A server that ends the acquisition before its
    end (its buffer full) leaves `error` to say so."""

    def __init__(self, source: RemoteSource, plan: Plan, sleep: Callable[[float], None],
                 stopped: Callable[[], bool]) -> None:
        self.source, self.plan, self.sleep, self.stopped = source, plan, sleep, stopped
        self.totals = Totals()
        self.error: Optional[Exception] = None
        self._held = 0  # readings the server held at the last look
        self._running = True
        self._aborted = False
        self._rows: List[Row] = []  # the readings of the last answer, and how many are given out
        self._given = 0
        self._index = -1  # the last reading's place in the schedule
        self._taken = 0  # readings given out
        self._without = 0  # of them, those with a channel without a value
        self._counted = None  # (n, place): the server's n-th reading is at most at this place of the schedule
        # A connection of the run's own, which a full server refuses as it
        # refuses the card's.
        self._connection, _ = _opened(source.address, source.timeout)
        try:
            self._begin()
        except BaseException:
            self._connection.close()
            raise

    def _begin(self) -> None:
        """The acquisition set (refused settings raise ValueError in the
        server's words), then started."""
        connection = self._connection
        connection.send(_FORMAT)
        # Each on a line of its own, then the error queue asked on the next:
        # a setting the server refuses ends its line there.
        for line in (f"*CLS;:{_settings(self.plan)}", "INIT"):
            if line == "INIT":
                self.start = dt.datetime.now(dt.timezone.utc)
            connection.send(line)
            error = connection.ask("SYST:ERR?")[-1]
            number = int(error.split(",", 1)[0])
            if number == -222 or number == -224:  # data out of range, illegal value: beyond the server's bounds
                raise ValueError(f"adcserve at {self.source.address} refuses the run: {error}")
            if number != 0:
                raise CardError(f"adcserve at {self.source.address} cannot start the run: {error}")

    def __iter__(self) -> Iterator[Row]:
        while self._running or self._held:
            looked = time.monotonic()
            self._rows, self._given = self._look(), 0
            for row in self._rows:
                self._given += 1
                yield row
            if self._running and not self._aborted:
                self.sleep(max(0.0, _LOOK_EVERY - (time.monotonic() - looked)))
        self._rows, self._given = [], 0
        self._check_end()
        self._connection.close()

    def _look(self, abort: bool = False) -> List[Row]:
        """One line to the server: ABORt where the run is to stop, the readings
        held at the last look, the count so far, and what is held now."""
        line = ""
        if self._running and not self._aborted and (abort or self.stopped()):
            line, self._aborted = "ABOR;:", True
        taking = min(self._held, _MOST_AT_ONCE)
        if taking:
            line += f"DATA:REM? {taking};:"
        answers = self._connection.ask(line + "DATA:SUMM?;:DATA:POIN?")
        rows = self._rows_of(answers[0]) if taking else []
        self._count_of(answers[-2])  # after the rows: what it says is of those held now
        self._held = int(answers[-1])
        return rows

    def _count_of(self, summary: str) -> None:
        """DATA:SUMMary?: taken, skipped, late, worst_s, without_value, seconds, running."""
        taken, skipped, late, worst, without, seconds, running = summary.split(",")
        t = self.totals
        t.taken, t.skipped, t.late, t.without_value = int(taken), int(skipped), int(late), int(without)
        t.worst_late, t.seconds, self._running = float(worst), float(seconds), running == "1"
        # The count is the server's as of its latest reading, which is then
        # at place taken + skipped - 1; at the end, skips after it may count.
        self._counted = (t.taken, t.taken + t.skipped - 1) if t.taken else None

    def _rows_of(self, block: bytes) -> List[Row]:
        """The readings of a block, each with its place in the schedule."""
        elapsed, volts = _readings(block, len(self.plan.channels))
        index = self._places(elapsed)
        self._taken += len(elapsed)
        self._without += int(np.isnan(volts).any(axis=1).sum()) if len(elapsed) else 0
        if len(index):
            self._index = int(index[-1])
        return list(zip(index.tolist(), elapsed.tolist(), volts.tolist()))

    def _places(self, elapsed: np.ndarray) -> np.ndarray:
        """Where readings taken `elapsed` seconds into the run are in its
        schedule. Back to back, nothing is skipped: the n-th is n - 1. On a
        timer, each is at most its time's place (a reading is never early),
        at most the place the server's count gives the latest reading it
        had taken at the last look (taken + skipped - 1), and after the one
        before: the latest such places, which are exact up to that reading
        where nothing was skipped, and put a skip where the times show it."""
        n = len(elapsed)
        order = self._taken + 1 + np.arange(n)  # each reading's number, from 1
        if self.plan.interval <= 0:
            return order - 1
        most = np.floor(elapsed / self.plan.interval + 1e-6).astype(np.int64)
        if self._counted is not None:
            number, place = self._counted
            before = order <= number
            most[before] = np.minimum(most[before], place - (number - order[before]))
        # Each before the next: the latest places that keep them in order,
        # then none before the last place given out.
        room = np.minimum.accumulate((most - np.arange(n))[::-1])[::-1]
        return np.maximum(room, self._index + 1) + np.arange(n)

    def _check_end(self) -> None:
        """Whether the server ended the acquisition before its end: only a
        buffer that filled does (this side took the readings more slowly
        than they came)."""
        t, plan = self.totals, self.plan
        scheduled = t.taken + t.skipped
        if self._aborted:
            return
        if plan.readings is not None:
            short = scheduled < plan.readings
        elif plan.duration is not None:
            short = scheduled * plan.interval < plan.duration and t.seconds < plan.duration
        else:
            short = True
        if short:
            self.error = CardError(f"adcserve at {self.source.address} ended the run after {t.taken} readings, "
                                   "before its end: its buffer filled, as this side took them more slowly than they "
                                   "came")

    def stop(self, keep: bool = True) -> Sequence[Row]:
        """Ends the acquisition (ABORt) where it runs: the readings it took
        that were not given out yet (none where not `keep`). The count is
        the server's at its end, or the last one had where the connection
        failed."""
        rest = self._rows[self._given:] if keep else []
        dropped = [] if keep else self._rows[self._given:]
        self._rows, self._given = [], 0
        if self._connection.closed:  # at its end, or cut short inside an answer: nothing more to take
            if self._running or self._held:
                self._count_what_came(dropped)
            return rest
        try:
            if keep:
                while self._running or self._held:
                    rest += self._look(abort=True)
            elif self._running:
                self._connection.ask("ABOR;:DATA:SUMM?")
        except CardError as e:
            self.error = self.error or e
            self._count_what_came(dropped)
        finally:
            self._connection.close()
        return rest

    def _count_what_came(self, dropped: Sequence[Row]) -> None:
        """Where the readings stopped coming before the server's end (it
        went, or stopped answering), the count is of those that came, not
        the server's: the recording holds every reading its summary counts."""
        t = self.totals
        t.taken = self._taken - len(dropped)
        t.without_value = self._without - sum(1 for _, _, volts in dropped if any(v != v for v in volts))
        t.late = min(t.late, t.taken)
