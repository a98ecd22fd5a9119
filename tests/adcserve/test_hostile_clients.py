"""adcserve against clients that would take its memory or its places: one
line that asks for unbounded answers, a client that ends its sending and
waits for its answers, a client that trickles a line, a browser on the SCPI
port, a line over the bound however TCP splits it. Each row ends with a
well-behaved client's exact answers. Conversions are instant
(MORVANTE_SIM_CONVERSION_US=0) and --idle-timeout small, so that the whole
file takes a few seconds. The program comes from ADCSERVE, adcread (for the
volts it prints) from ADCREAD."""
import csv
import io
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from serving import Server, settled

ADCSERVE = os.environ["ADCSERVE"]
ADCREAD = os.environ["ADCREAD"]
BENCH = {"MORVANTE_SIM_CH0": "2.5", "MORVANTE_SIM_CH1": "-1.75", "MORVANTE_SIM_CONVERSION_US": "0"}
IDLE_S = 2
LONGEST_LINE = 1 << 20  # bytes of a line, its terminator left out
MOST_UNSENT = 1 << 20   # bytes of one line's answers before the rest of it is not carried out


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    e.update(BENCH)
    return e


def start(*more, idle_s=IDLE_S):
    return Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--idle-timeout", str(idle_s), *more],
                  env=env())


@pytest.fixture(scope="module")
def server():
    with start("--max-clients", "4") as s:
        yield s


_volts = []


def volts():
    """Both channels' volts of one conversion, as adcread writes them in CSV."""
    if not _volts:
        out = subprocess.run([ADCREAD, "--simulate", "--readings", "1", "--count", "1", "--format", "csv"],
                             env=env(), capture_output=True, text=True, check=True).stdout
        rows = list(csv.reader(line for line in io.StringIO(out) if not line.startswith("#")))
        _volts.extend(rows[1][rows[0].index(name)] for name in ("ch0_V", "ch1_V"))
    return _volts


def readings(n):
    """The ASCII answer of `n` readings of both channels, one conversion each."""
    return ",".join(volts() * n)


def connect(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def line_of(s, buffer=b""):
    """One answer line (without its newline) and what came after it."""
    while b"\n" not in buffer:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise ConnectionError(f"closed by the server after {len(buffer)} bytes")
        buffer += chunk
    line, _, rest = buffer.partition(b"\n")
    return line.decode(), rest


def query(s, text):
    s.sendall(text.encode() + b"\n")
    return line_of(s)[0]


def until_closed(s, seconds=10):
    """All the server sends until it closes, within `seconds`; None if it
    has not closed by then."""
    s.settimeout(seconds)
    end = time.monotonic() + seconds
    taken = b""
    try:
        while time.monotonic() < end:
            chunk = s.recv(1 << 20)
            if not chunk:
                return taken
            taken += chunk
    except ConnectionResetError:
        return taken
    except socket.timeout:
        return None
    return None


def well_behaved(server):
    """A client after the hostile one gets exact answers."""
    with connect(server) as s:
        assert query(s, "*IDN?").startswith("MORVANTE,MORVANTEPORTIO ADC SIMULATED,0,")
        assert query(s, "VOLT:AVER:COUN 1;:MEAS:VOLT? (@0,1)") == readings(1)
        assert query(s, "SYST:ERR?") == '0,"No error"'


def status(pid):
    """VmHWM and VmRSS of a process, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return {k: int(fields[k].split()[0]) * 1024 for k in ("VmHWM", "VmRSS")}


# ---- One line's answers are bounded -----------------------------------------------------

def identities_past_the_bound(identity):
    """The answer to a line of *IDN?: identities until they pass the bound."""
    # n identities and n - 1 semicolons, n the fewest that pass the bound
    n = MOST_UNSENT // (len(identity) + 1) + 1
    while len(identity) * (n - 1) + n - 2 > MOST_UNSENT:
        n -= 1
    return ";".join([identity] * n)


# name: (setup lines, then the line; what the line answers; peak growth in bytes).
# A hundred FETCh? of 50,000 readings ask for 115 MB; unbounded, the
# server held them and copies of them (over 230 MB); bounded, one answer
# (about 6 MB at the peak). A line of 170,000 commands is held as that many
# checked commands while it is carried out, about 55 MB (twice that under
# AddressSanitizer).
FLOODS = {
    "a hundred FETC? of 50,000 readings": (
        ["VOLT:AVER:COUN 1;:SAMP:COUN 50000;:INIT;*OPC?"], ";".join(["FETC?"] * 100),
        lambda identity: readings(50000), 40 << 20),
    "170,000 *IDN? in one line": (
        [], ";".join(["*IDN?"] * 170000), identities_past_the_bound, 192 << 20),
}


@pytest.mark.parametrize("setup, line, answer, most_growth", FLOODS.values(), ids=FLOODS.keys())
def test_one_line_asking_for_unbounded_answers_ends_at_the_bound(setup, line, answer, most_growth):
    # Its own server, whose peak memory is this line's; its idle time long
    # enough for a busy machine.
    with start(idle_s=60) as server, connect(server) as s:
        identity = query(s, "*IDN?")
        expected = answer(identity)
        for text in setup:
            assert query(s, text) == "1"
        before = status(server.process.pid)
        s.sendall(line.encode() + b"\n")
        got, rest = line_of(s)
        assert got == expected and rest == b""
        grown = status(server.process.pid)["VmHWM"] - before["VmRSS"]
        assert grown < most_growth, f"peak memory grew by {grown >> 20} MiB"
        error = query(s, "SYST:ERR?")
        assert error.startswith('-225,"Out of memory;the answers to this line passed 1048576 bytes'), error
        assert query(s, "SYST:ERR?") == '0,"No error"'
        well_behaved(server)


# ---- A client that ends its sending gets every answer ------------------------------------

# name: (lines asked first, each answered "1"; what is sent before the end of
# the client's sending; all the server answers to it before it closes).
HALF_CLOSES = {
    "READ? on the timer": (
        [], b"VOLT:AVER:COUN 1;:TRIG:SOUR TIM;:TRIG:TIM 0.1;:SAMP:COUN 5;:READ?\n", lambda: readings(5)),
    "INIT;*OPC?": ([], b"VOLT:AVER:COUN 1;:TRIG:SOUR TIM;:TRIG:TIM 0.1;:SAMP:COUN 5;:INIT;*OPC?\n", lambda: "1"),
    "DATA:REM? N,WAIT of an endless run": (
        [], b"VOLT:AVER:COUN 1;:TRIG:SOUR TIM;:TRIG:TIM 0.05;:SAMP:COUN INF;:INIT;:DATA:REM? 4,WAIT\n",
        lambda: readings(4)),
    # FETCh? of 0.9 MB each: the first of a line stays under the bound of a
    # line's answers, so the second is carried out too; 3.7 MB in all.
    "FETC?;FETC? twice, 3.7 MB": (
        ["VOLT:AVER:COUN 1;:SAMP:COUN 40000;:INIT;*OPC?"], b"FETC?;FETC?\nFETC?;FETC?\n",
        lambda: "\n".join([readings(40000) + ";" + readings(40000)] * 2)),
    "a line after a line that waits": (
        [], b"VOLT:AVER:COUN 1;:TRIG:SOUR TIM;:TRIG:TIM 0.1;:SAMP:COUN 4;:READ?\nSYST:ERR?\n",
        lambda: readings(4) + '\n0,"No error"'),
    # The end of its sending ends its last line, as END ends a message.
    "the last line without its newline": ([], b"*OPC?;*ESR?", lambda: "1;0"),
}


@pytest.mark.parametrize("setup, sent, answers", HALF_CLOSES.values(), ids=HALF_CLOSES.keys())
def test_a_client_that_ends_its_sending_gets_every_answer_then_the_close(server, setup, sent, answers):
    with connect(server) as s:
        for text in setup:
            assert query(s, text) == "1"
        s.sendall(sent)
        s.shutdown(socket.SHUT_WR)
        taken = until_closed(s)
        assert taken is not None, "not closed"
        assert taken.decode() == answers() + "\n"
    well_behaved(server)


# ---- Places held, lines over the bound -----------------------------------------------------


def test_a_client_that_trickles_a_line_is_closed_within_its_bound(server):
    """A byte of an unfinished line every few tenths of a second: bytes of a
    line do not renew the idle time, the line must end within it."""
    with connect(server) as s:
        s.settimeout(0.3)
        began = time.monotonic()
        closed = False
        while not closed and time.monotonic() - began < 10 * IDLE_S:
            try:
                s.sendall(b"M")
                closed = s.recv(4096) == b""
            except socket.timeout:
                pass
            except (ConnectionResetError, BrokenPipeError):
                closed = True
        assert closed
        assert time.monotonic() - began < 5 * IDLE_S
    assert f"idle for {IDLE_S} s (--idle-timeout), a line unfinished" in server.log()
    well_behaved(server)


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_client_that_sends_and_never_reads_costs_the_server_no_spin():
    """Its unread answers past the bound stop the server reading it: the
    server then waits for room to write, not for its input, which is
    always ready."""
    with start(idle_s=60) as server, connect(server) as s:
        s.setblocking(False)
        line = b"*IDN?;" * 99 + b"*OPC?\n"
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                s.send(line)
            except BlockingIOError:
                break  # the server has stopped reading it
        # The last lines it read are carried out first: a second or more
        # under a sanitizer on a busy machine. A spin takes what the machine
        # gives it in every second (half of one on a busy one), a wait a
        # wake-up a tenth of a second: the quietest of up to 8 seconds.
        spent = []
        for _ in range(8):
            before = cpu_seconds(server.process.pid)
            time.sleep(1)
            spent.append(cpu_seconds(server.process.pid) - before)
            if spent[-1] < 0.1:
                break
        assert min(spent) < 0.1, f"the server spent {spent} s of CPU in each second on a client that reads nothing"
        well_behaved(server)


HTTP_REQUESTS = {
    "GET of a browser": b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n",
    "POST with a body": b"POST /api HTTP/1.1\r\nContent-Length: 4\r\n\r\n*RST",
    "HEAD": b"HEAD /metrics HTTP/1.0\r\n\r\n",
}


@pytest.mark.parametrize("request_bytes", HTTP_REQUESTS.values(), ids=HTTP_REQUESTS.keys())
def test_an_http_request_is_answered_as_such_and_closed_at_once(server, request_bytes):
    closed_before = server.log().count("closed: an HTTP request on the SCPI port")
    with connect(server) as s:
        s.sendall(request_bytes)
        taken = until_closed(s)
        assert taken is not None, "not closed"
        assert taken.startswith(b"HTTP/1.0 400 Bad Request\r\n"), taken
        assert b"SCPI port" in taken
    # Closed for it, not by the idle time-out.
    assert server.log().count("closed: an HTTP request on the SCPI port") == closed_before + 1
    well_behaved(server)


# name: what goes to the server, in pieces of this many bytes.
OVERLONG_LINES = {
    "a query, then blanks past the bound, in one send": (b"*IDN?;" + b" " * LONGEST_LINE + b"\n", None),
    "the same in pieces of 1000 bytes": (b"*IDN?;" + b" " * LONGEST_LINE + b"\n", 1000),
    "a bound's worth of blanks, then a query, in one send": (b" " * LONGEST_LINE + b"*IDN?\n", None),
}


@pytest.mark.parametrize("data, piece", OVERLONG_LINES.values(), ids=OVERLONG_LINES.keys())
def test_a_line_over_the_bound_is_refused_however_it_arrives(server, data, piece):
    with connect(server) as s:
        try:
            for at in range(0, len(data), piece or len(data)):
                s.sendall(data[at:at + (piece or len(data))])
        except (ConnectionResetError, BrokenPipeError):
            pass  # closed while it still sent
        taken = until_closed(s)
        assert taken is not None, "not closed"
        assert taken.startswith(b'-363,"Input buffer overrun;a line longer than 1048576 bytes'), taken[:200]
        assert b"MORVANTE" not in taken
    well_behaved(server)


def test_a_line_at_the_bound_is_carried_out(server):
    with connect(server) as s:
        s.sendall(b"*IDN?;" + b" " * (LONGEST_LINE - len(b"*IDN?;*OPC?")) + b"*OPC?\n")
        answer, _ = line_of(s)
        assert answer.startswith("MORVANTE,") and answer.endswith(";1")
    well_behaved(server)


def test_a_client_beyond_max_clients_reads_why_before_the_close(server):
    """Its first line already sent, as a VISA client sends *IDN? at once: the
    refusal still reaches it, in full, before the server's close."""
    settled(server)
    held = [connect(server) for _ in range(4)]
    try:
        for s in held:
            assert query(s, "*IDN?").startswith("MORVANTE,")
        for _ in range(3):
            with connect(server) as extra:
                extra.sendall(b"*IDN?\n")
                taken = until_closed(extra)
                assert taken == b"adcserve: 4 clients are connected, as many as --max-clients allows: closing\n"
    finally:
        for s in held:
            s.close()
    settled(server)
    well_behaved(server)


def test_a_query_that_waits_past_the_idle_time_after_the_end_is_logged_as_the_servers_close(server):
    """After the end of its sending, a query that waits is given up once
    the connection has been idle for --idle-timeout: the server closed it,
    not the client."""
    with connect(server) as s:
        s.sendall(b"TRIG:SOUR TIM;TIM 60;:SAMP:COUN 3;:READ?\n")
        s.shutdown(socket.SHUT_WR)
        assert until_closed(s, 10 * IDLE_S) is not None
    end = time.monotonic() + 10
    while "after the end of its sending" not in server.log() and time.monotonic() < end:
        time.sleep(0.05)
    assert f"idle for {IDLE_S} s after the end of its sending (--idle-timeout)" in server.log()
    well_behaved(server)


def test_each_client_is_logged_connected_before_closed(server):
    """Its thread may end it at once (an HTTP request): the log still says
    it came before it says it went."""
    for _ in range(20):
        with connect(server) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            until_closed(s)
    settled(server)
    seen = set()
    for line in server.log().splitlines():
        number = re.search(r"client (\d+) \(", line)
        if number and " connected, " in line:
            seen.add(number.group(1))
        elif number and " closed: " in line:
            assert number.group(1) in seen, line


def test_at_a_stop_an_idle_client_is_logged_as_closed_by_the_server():
    server = start()
    with connect(server) as s:
        assert query(s, "*IDN?").startswith("MORVANTE,")
        server.process.send_signal(signal.SIGTERM)
        assert until_closed(s) == b""
        assert server.process.wait(timeout=30) == 0
        log = server.log()
        server.stop()
    assert "closed: the server stops" in log and "the client closed it" not in log, log
