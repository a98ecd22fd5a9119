"""adcserve on the simulated card, as clients meet it: through PyVISA, and
through raw sockets that misbehave. Every hostile case ends with the server
still serving a well-behaved client, with exact answers. The program comes
from ADCSERVE, adcread (for the volts it prints) from ADCREAD."""
import csv
import io
import json
import os
import re
import runpy
import shutil
import signal
import socket
import subprocess
import threading
import time
import types
import urllib.error
import urllib.request
from datetime import datetime

import pytest

from serving import (STAMP_WITHIN_S, Dial, LongReadings, Server, acceptance, dial_misses, settled, signal_wander,
                     still_serves, triangle, visa)

ADCSERVE = os.environ["ADCSERVE"]
ADCREAD = os.environ["ADCREAD"]
BENCH = {"MORVANTE_SIM_CH0": "2.5", "MORVANTE_SIM_CH1": "-1.75"}


def env(**more):
    e = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    e.update(BENCH)
    e.update(more)
    return e


def adcread_volts(count=10):
    """Both channels' volts as adcread writes them in CSV."""
    out = subprocess.run([ADCREAD, "--simulate", "--readings", "1", "--count", str(count), "--format", "csv"],
                         env=env(), capture_output=True, text=True, check=True).stdout
    rows = list(csv.reader(line for line in io.StringIO(out) if not line.startswith("#")))
    header, row = rows[0], rows[1]
    return row[header.index("ch0_V")], row[header.index("ch1_V")]


@pytest.fixture(scope="module")
def server():
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--max-clients", "4", "--idle-timeout", "3"],
                env=env()) as s:
        yield s


class Client:
    """A raw connection with a line at a time."""

    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode() + b"\n")

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the server")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def query(self, text):
        self.send(text)
        return self.line()

    def closed_within(self, seconds):
        """Whether the server closes it within `seconds` (what it sent first is read and dropped)."""
        self.sock.settimeout(seconds)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                if not self.sock.recv(1 << 20):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False
        return False

    def close(self):
        self.sock.close()


_one_conversion = []


def one_conversion():
    """Both channels' volts of one conversion, as adcread writes them."""
    if not _one_conversion:
        _one_conversion.extend(adcread_volts(count=1))
    return _one_conversion


def still_serving(server):
    """A well-behaved client gets exact answers."""
    c = Client(server.port)
    try:
        assert c.query("*IDN?").startswith("MORVANTE,MORVANTEPORTIO ADC SIMULATED,0,")
        assert c.query("VOLT:AVER:COUN 1;:MEAS:VOLT? (@0,1)") == ",".join(one_conversion())
        assert c.query("SYST:ERR?") == '0,"No error"'
    finally:
        c.close()


# ---- Through PyVISA ----------------------------------------------------------------


def test_pyvisa_reads_the_simulated_bench_as_adcread_prints_it(server):
    idn = acceptance(server.port, adcread_volts())
    assert idn[1] == "MORVANTEPORTIO ADC SIMULATED" and idn[3] == os.environ["PROJECT_VERSION"]


def test_pyvisa_streams_with_data_remove(server):
    rm, inst = visa(server.port)
    try:
        inst.write("CONF:VOLT (@0);:VOLT:AVER:COUN 1;:SAMP:COUN INF;:TRIG:SOUR TIM;:TRIG:TIM 0.001;:INIT")
        taken = []
        while len(taken) < 300:
            taken += inst.query_ascii_values("DATA:REM? 50,WAIT")
        inst.write("ABOR")
        assert taken[:300] == [float(one_conversion()[0])] * 300
        assert inst.query("SYST:ERR?") == '0,"No error"'
    finally:
        inst.close()
        rm.close()


# ---- Hostile input, each leaving the server serving -------------------------------------


def test_ten_megabytes_without_a_newline(server):
    c = Client(server.port)
    chunk = b"A" * 65536
    try:
        for _ in range(160):
            c.sock.sendall(chunk)
    except (ConnectionResetError, BrokenPipeError):
        pass  # closed while it still sent
    assert c.closed_within(10)
    c.close()
    assert "(-363)" in server.log()
    still_serving(server)


def test_binary_garbage_and_nul_bytes(server):
    c = Client(server.port)
    garbage = bytes(range(256)) * 64 + b"\x00\x00\n\xff\xfe*IDN?\x00\n" + os.urandom(4096).replace(b"\n", b"")
    c.send(garbage + b"\n")
    count = int(c.query("SYST:ERR:COUN?"))
    assert 1 <= count <= 20
    assert c.query("*IDN?").startswith("MORVANTE,")
    c.close()
    still_serving(server)


def test_half_a_command_then_silence_is_closed_when_idle(server):
    c = Client(server.port)
    c.send(b"MEAS:VOL")
    still_serving(server)
    assert c.closed_within(10)
    c.close()


def test_a_client_that_never_reads_its_answers(server):
    c = Client(server.port)
    c.sock.setblocking(False)
    sent = 0
    line = b"*IDN?;" * 99 + b"MEAS:VOLT? (@0,1)\n"
    end = time.monotonic() + 20
    while time.monotonic() < end:
        try:
            sent += c.sock.send(line)
        except BlockingIOError:
            break  # the server has stopped reading it
        except (ConnectionResetError, BrokenPipeError):
            break
    still_serving(server)
    # Not a byte is read until the server has given up on it: reading would
    # take answers, which is the client being alive, and draining the
    # thousands of lines already sent takes as long as a busy machine makes it.
    end = time.monotonic() + 60
    while "idle for 3 s (--idle-timeout)" not in server.log() and time.monotonic() < end:
        time.sleep(0.1)
    assert "idle for 3 s (--idle-timeout)" in server.log()
    c.sock.setblocking(True)
    assert c.closed_within(15)  # what the kernel still held, then the close
    c.close()


def ended(server):
    """Connections the server has closed or refused, by its log."""
    return sum(" closed: " in line or " refused: " in line for line in server.log().splitlines())


def test_a_client_gone_while_its_query_waits_frees_its_place(server):
    """FETCh? waits for an acquisition of a day; the client hangs up: its
    connection ends with it, not with the acquisition."""
    settled(server)
    c = Client(server.port)
    c.send("SAMP:COUN 86400;:TRIG:SOUR TIM;:TRIG:TIM 1;:INIT;:FETC?")
    time.sleep(0.5)
    c.close()
    settled(server, timeout=10)
    still_serving(server)


def test_a_hundred_connects_and_drops(server):
    settled(server)
    before = ended(server)
    for i in range(100):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        if i % 2:
            s.sendall(b"MEAS:VOLT? (@0,1)\n")
        s.close()
    # Each is closed, or refused while four others were still open: the
    # server sees a client gone within a tenth of a second.
    end = time.monotonic() + 30
    while ended(server) < before + 100 and time.monotonic() < end:
        time.sleep(0.1)
    assert ended(server) == before + 100
    still_serving(server)


def test_one_client_more_than_allowed_is_told_why(server):
    settled(server)
    held = [Client(server.port) for _ in range(4)]
    for c in held:
        assert c.query("*IDN?").startswith("MORVANTE,")
    extra = Client(server.port)
    assert "--max-clients" in extra.line()
    assert extra.closed_within(5)
    extra.close()
    held.pop().close()
    time.sleep(0.3)
    for c in held:
        c.close()
    time.sleep(0.3)
    still_serving(server)


@pytest.mark.parametrize("line, error", [
    ("MEAS:VOLT? (@" + ",".join(["0", "1"] * 5000) + ")", "-224,"),
    ("SAMP:COUN 1e400", "-222,"),
    ("SAMP:COUN NaN", "-224,"),
    ("SAMP:COUN -0", "-222,"),
    ("TRIG:TIM 1e-400000", None),  # underflows to 0: a timer of 0 s
    ("TRIG:SOUR " + "T" * 1000000, "-224,"),  # quoted in its error at most 40 bytes long
], ids=["10000_entries", "1e400", "NaN", "minus_0", "underflow", "a_word_of_a_megabyte"])
def test_strange_parameters(server, line, error):
    c = Client(server.port)
    c.send(line)
    answer = c.query("SYST:ERR?")
    assert answer.startswith(error) if error else answer == '0,"No error"'
    assert len(answer) <= 300, answer[:400]
    c.close()
    still_serving(server)


def test_clients_at_once_never_interleave_their_answers(server):
    """Three clients reading at once, each its own channel list and count:
    each gets its own answers, in order."""
    failures = []

    def client(channels, expected):
        expected = expected.replace("2.5", one_conversion()[0]).replace("-1.75", one_conversion()[1])
        c = Client(server.port)
        try:
            c.send(f"VOLT:AVER:COUN 3;:CONF:VOLT {channels}")
            for i in range(200):
                answer = c.query("READ?;*OPC?")
                if answer != expected + ";1":
                    failures.append(answer)
        finally:
            c.close()

    threads = [threading.Thread(target=client, args=a) for a in
               (("(@0)", "2.5"), ("(@1)", "-1.75"), ("(@1,0)", "-1.75,2.5"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures


# name: lines sent before any answer is read, in pieces of this many bytes (None: one send).
# Each line sets the sample count to its own number and asks it back, so an
# answer lost, doubled, cut or out of its place shows.
PIPELINED = {
    "a hundred lines in one send": (100, None),
    # About 300 KB: more than one read of the server's takes, each read
    # straight after the last, answers sent as the lines are carried out.
    "lines past one read's worth in one send": (12000, None),
    "lines cut mid-line across sends": (100, 7),
}


@pytest.mark.parametrize("lines, piece", PIPELINED.values(), ids=PIPELINED.keys())
def test_lines_sent_ahead_get_every_answer_in_order(server, lines, piece):
    data = b"".join(b"SAMP:COUN %d;SAMP:COUN?\n" % n for n in range(1, lines + 1))
    c = Client(server.port)
    try:
        for at in range(0, len(data), piece or len(data)):
            c.send(data[at:at + (piece or len(data))])
        answers = [c.line() for _ in range(lines)]
        assert answers == [str(n) for n in range(1, lines + 1)]
        # Nothing more than the answers: the next is this query's own.
        assert c.query("SYST:ERR?") == '0,"No error"'
    finally:
        c.close()
    still_serving(server)


# ---- Starting and stopping -----------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_ends_it_cleanly_within_a_second(sig):
    s = Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0"], env=env())
    c = Client(s.port)
    c.send("SAMP:COUN INF;:INIT")
    assert c.query("*OPC?") == "1"
    started = time.monotonic()
    s.process.send_signal(sig)
    s.process.wait(timeout=30)
    # Loosely bounded: the server's own bound is a second; a busy machine may add to it.
    assert time.monotonic() - started < 5
    assert s.process.returncode == 0
    assert c.closed_within(5)
    log = s.log()
    assert f"stopped (signal {int(sig)})" in log
    c.close()
    s.stop()


def test_ipv6_loopback_and_a_warning_for_anything_else():
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError:
        pytest.skip("no IPv6 loopback here")
    with Server([ADCSERVE, "--simulate", "--listen", "[::1]:0"], env=env()) as s:
        c = Client(s.port, host="::1")
        assert c.query("*IDN?").startswith("MORVANTE,")
        c.close()
        assert "WARNING" not in s.log()
    with Server([ADCSERVE, "--simulate", "--listen", "0.0.0.0:0"], env=env()) as s:
        assert "WARNING: 0.0.0.0 is not a loopback address: any host that reaches it can read the card" in s.log()


def test_the_http_side_says_its_url_and_warns_off_loopback():
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"], env=env()) as s:
        # The port a port 0 took, and a token of 32 hexadecimal digits.
        assert re.search(rf"panel at http://127\.0\.0\.1:{s.http_port}/#token=[0-9a-f]{{32}}\n", s.log()), s.log()
        assert "WARNING" not in s.log()
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "0.0.0.0:0"], env=env()) as s:
        assert "WARNING: 0.0.0.0 is not a loopback address" in s.log()
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "off"], env=env()) as s:
        assert "(HTTP)" not in s.log() and "panel at" not in s.log()


def test_the_names_the_http_side_answers_to_are_said_each_once():
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--http-host",
                 "localhost", "--http-host", "adcserve.localhost", "--http-host", "DAQ.lab."], env=env()) as s:
        said = "adcserve: the panel answers to addresses, localhost and "
        line = next(l for l in s.log().splitlines() if l.startswith(said))
        names = line[len(said):].split(", ")
        assert names.count("daq.lab") == 1, line
        assert "localhost" not in names and "adcserve.localhost" not in names, line


TOKEN_FILES = {
    "no such file": (None, "cannot be read"),
    "an empty file": ("", "its first line holds 0 characters; a token is 16 to 256"),
    "a folder": ("/", "cannot be read"),
    "a blank first line": ("\nabcdefghijklmnopqrstuvwxyz\n", "its first line holds 0 characters; a token is 16 to 256"),
    "a token too short": ("abc123\n", "its first line holds 6 characters; a token is 16 to 256"),
    "a blank inside": ("abcdefgh ijklmnopqrst\n", "a token is visible ASCII characters, without blanks"),
    "a character past ASCII": ("abcdefghijklmnopqrsté\n", "a token is visible ASCII characters, without blanks"),
}


@pytest.mark.parametrize("name", list(TOKEN_FILES))
def test_a_token_file_that_gives_no_token_is_refused(tmp_path, name):
    text, words = TOKEN_FILES[name]
    path = tmp_path / "token"
    if text == "/":
        path.mkdir()
    elif text is not None:
        path.write_text(text, encoding="utf-8")
    r = subprocess.run([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                        "--http-token-file", str(path)], env=env(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 64 and f"--http-token-file {path}: {words}" in r.stderr, r.stderr


def test_a_token_from_a_file_is_not_said_in_the_log(tmp_path):
    path = tmp_path / "token"
    path.write_text("  s3cret-token-of-the-lab\r\nsecond line\n")
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                 "--http-token-file", str(path)], env=env()) as s:
        assert f"panel at http://127.0.0.1:{s.http_port}/ (the token: the first line of {path})" in s.log()
        assert "s3cret" not in s.log()


@pytest.mark.parametrize("args, words", [
    (["--listen", "5025"], "is not ADDR:PORT"),
    (["--listen", "::1:5025"], "an IPv6 address goes in brackets"),
    (["--listen", "127.0.0.1:70000"], "a port is 0 to 65535"),
    (["--max-clients", "0"], "--max-clients"),
    (["--in-port", "640"], "in-port"),
    # A name as DNS gives one; the refusal says the rule.
    (["--http-host", "b\u00fccher.example"], "labels of 1 to 63 letters, digits and '-'"),
    (["--http-host", "b\u00fccher.example"], "an international name in its xn-- form"),
    (["--http-host", "a" * 64 + ".lab"], "labels of 1 to 63 letters"),
    (["--http-host", "lab_pc.example"], "is not a DNS name"),
])
def test_bad_arguments(args, words):
    r = subprocess.run([ADCSERVE, "--simulate", "--http", "off", *args], env=env(), capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 64 and words in r.stderr, r.stderr


def test_a_refused_name_is_said_without_the_control_characters_it_holds():
    """A terminal takes ESC, BEL and CSI (U+009B) as commands (a title, a
    colour, the cursor moved): a refusal says the name with them as spaces."""
    r = subprocess.run([ADCSERVE, "--simulate", "--http", "off", "--http-host", "a\x1b]0;x\x07.exam\u009bple"],
                       env=env(), capture_output=True, timeout=30)
    said = r.stderr.decode("utf-8")
    assert r.returncode == 64 and "a ]0;x .exam ple is not a DNS name" in said, said
    assert not any(ord(c) < 0x20 and c != "\n" or 0x7f <= ord(c) <= 0x9f for c in said), ascii(said)


def facts_of_the_build():
    """The facts module the build wrote beside the programs (tools/common/facts.txt)."""
    return types.SimpleNamespace(**runpy.run_path(os.path.join(os.path.dirname(ADCREAD), "python", "_facts.py")))


FACTS = facts_of_the_build()

# Each number option: its lowest and highest value as the facts set them,
# and what a refusal calls a good one.
NUMBER_OPTIONS = {
    "max-clients": ("--max-clients", 1, FACTS.MOST_CLIENTS, "a whole number"),
    "idle-timeout": ("--idle-timeout", FACTS.SHORTEST_IDLE_TIMEOUT_S, FACTS.LONGEST_IDLE_TIMEOUT_S,
                     "a number of seconds"),
    "metrics-interval": ("--metrics-interval", FACTS.SHORTEST_METRICS_INTERVAL_S, FACTS.LONGEST_METRICS_INTERVAL_S,
                         "a number of seconds"),
    # The HTTP side's own bound (tools/adcserve/http.h); Python has no use for it.
    "http-request-timeout": ("--http-request-timeout", 0.1, 3600, "a number of seconds"),
}


@pytest.mark.parametrize("args, says", [
    (["--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"], "adcserve: --listen: given 2 times; give it once"),
    (["--max-clients"], "adcserve: --max-clients: needs a value (N)"),
], ids=["an option given twice", "an option without its value"])
def test_the_option_parsers_refusals_are_said_plainly(args, says):
    r = subprocess.run([ADCSERVE, "--simulate", "--http", "off", *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 64 and r.stderr.splitlines()[0] == says, r.stderr


def bound_text(value):
    """A bound as adcserve writes it: a whole number in full, any other as %g."""
    return str(value) if isinstance(value, int) else f"{value:g}"


@pytest.mark.parametrize("option, low, high, what", list(NUMBER_OPTIONS.values()), ids=list(NUMBER_OPTIONS))
def test_a_number_option_states_its_bounds_and_takes_no_other_value(option, low, high, what):
    bounds = f"{bound_text(low)} to {bound_text(high)}"
    help_text = subprocess.run([ADCSERVE, "--help"], capture_output=True, text=True, timeout=30).stdout
    help_line = re.search(rf"^  {option} [^\n]*$", help_text, re.M)
    assert help_line and bounds in help_line.group(0), (option, help_text)
    # A NaN compares false with both bounds: taken, it made the metrics
    # thread read back to back and the idle time-out never end.
    past = str(high + 1) if isinstance(high, int) else f"{high * 2:g}"
    for value in ("nan", "-nan", "NaN", "inf", "-inf", "1e400", "0x10", "1,5", past):
        r = subprocess.run([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "off", option, value], env=env(),
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 64 and f"{option}: {value} is not {what} from {bounds}" in r.stderr, (value, r.stderr)


def test_a_port_taken_is_said():
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        r = subprocess.run([ADCSERVE, "--simulate", "--listen", f"127.0.0.1:{port}", "--http", "off"], env=env(),
                           capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and f"cannot listen on 127.0.0.1:{port}" in r.stderr, r.stderr


def test_no_port_but_the_cards_is_reachable(server):
    """No command reaches an arbitrary I/O port: the words a client might try
    are undefined headers."""
    c = Client(server.port)
    for line in ("IN_PORT? 640", "OUT_PORT 640,255", "SYST:PORT? 128", "DIAG:PEEK? 640", "SYST:ERR:COUN;:in_port? 0x80"):
        c.send(line)
    errors = [c.query("SYST:ERR?") for _ in range(6)]
    assert [e.split(",")[0] for e in errors] == ["-113"] * 5 + ["0"], errors
    c.close()


# ---- Every reading stamped when the card took it ------------------------------------

def http_call(port, path, method="GET", body=None, token=None):
    """(status, body) of one request on loopback."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if token:
        headers["X-Adcserve-Token"] = token
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, headers=headers,
                                     data=json.dumps(body).encode() if body is not None else None)
    try:
        with urllib.request.urlopen(request, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def panel_readings(port, seconds):
    """(UTC seconds, channel 0's volts, channel 1's) of each reading the
    panel's stream gives in `seconds`: its t after the stream's epoch_ms."""
    got, epoch_s = [], None
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        data, end = b"", time.monotonic() + seconds
        while time.monotonic() < end:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    for event in data.partition(b"\r\n\r\n")[2].split(b"\n\n")[:-1]:
        lines = event.split(b"\n")
        payload = next((json.loads(line[6:]) for line in lines if line.startswith(b"data: ")), None)
        if b"event: hello" in lines:
            epoch_s = payload["epoch_ms"] / 1000
        elif b"event: readings" in lines:
            got += [(epoch_s + t, v0, v1) for t, v0, v1 in zip(payload["t"], *payload["volts"])
                    if v0 is not None and v1 is not None]
    return got


def test_every_reading_is_stamped_when_the_card_took_it_however_long_it_waited(tmp_path):
    """Two clients each ask 1,000 conversions a channel over and over, so
    that every other reading waits for the card, the recording's first too:
    a recording's time_utc, an acquisition's TSTamp and the panel's t still
    follow the triangle the card read on channel 0 within 5 ms; and on
    channel 1, a dial turned at known times, a recording's time_utc and the
    panel's time are within 5 ms of when the card read each value."""
    dial = Dial(tmp_path / "dial")
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"],
                env=env(**triangle(), MORVANTE_SIM_CH1=f"dial:{dial.path}")) as s:
        others = [LongReadings(s.port) for _ in range(2)]
        try:
            assert all(other.answered.wait(20) for other in others)
            dial.start()
            status, body = http_call(s.http_port, "/api/recordings", "POST",
                                     {"arguments": ["--count", "1", "--rate", "100", "--duration", "5"]}, s.token)
            assert status == 201, body
            name = json.loads(body)["name"]
            acquisition = Client(s.port)
            acquisition.send("TRIG:SOUR TIM;TIM 0.01;:SAMP:COUN 500;:FORM:ELEM READ,TST;:VOLT:AVER:COUN 1;"
                             ":CONF:VOLT (@0);:INIT")
            panel = panel_readings(s.http_port, 5)
            fetched = acquisition.query("FETC?").split(",")
            acquisition.close()
            end = time.monotonic() + 20
            while b'"running": true' in http_call(s.http_port, "/api/recordings")[1] and time.monotonic() < end:
                time.sleep(0.05)
        finally:
            dial.end()
            for other in others:
                other.end()
        status, recorded = http_call(s.http_port, f"/recordings/{name}")
        assert status == 200
        rows = [line.split(",") for line in recorded.decode().splitlines() if line[:1].isdigit()]
        row_utc = [datetime.fromisoformat(row[0].replace("Z", "+00:00")).timestamp() for row in rows]
        wander = {
            "time_utc": signal_wander(row_utc, [float(row[2]) for row in rows]),
            "TSTamp": signal_wander([float(t) for t in fetched[0::2]], [float(v) for v in fetched[1::2]]),
            "the panel's t": signal_wander([t for t, _, _ in panel], [v for _, v, _ in panel]),
        }
        assert max(wander.values()) <= STAMP_WITHIN_S, wander
        for what, readings in {"time_utc": zip(row_utc, [float(row[3]) for row in rows]),
                               "the panel's t": [(t, v) for t, _, v in panel]}.items():
            misses, told = dial_misses(dial, list(readings))
            # Each of 5 s of readings that wait 50 to 100 ms for the card
            # (400 ms or so on a busy machine): a loose floor.
            assert told >= 10 and not misses, (what, told, misses[:5], dial.turns[:5])
        still_serves(s)


# ---- The recordings' listing --------------------------------------------------------
# It reads no file whole: a file's readings come from the run that writes it,
# the counts the server kept of the files it wrote (kept over a restart in
# the folder's index), or a summary that counts its rows alone; else null.

CSV_HEAD = ("# adcread 1.1.0\n# card: SIMULATED (the simulated card answered, not a real one)\n# library: sim.so\n"
            "# start: 2026-12-11T16:11:11.250000Z\n# conversions per reading: 1\n# interval: 0.5 s\n# unit: V\n"
            "time_utc,elapsed_s,ch0_V\n2026-12-11T16:11:11.250000Z,0.000000,2.5\n")


def recording_server(folder):
    """adcserve recording into `folder`, converting in no time."""
    return Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                   "--recordings", str(folder)], env=env(MORVANTE_SIM_CONVERSION_US="0"))


def http_json(server, path, method="GET", body=None):
    """(status, the answer's JSON) of a request to the server's HTTP side, with its token."""
    status, data = http_call(server.http_port, path, method, body, server.token)
    return status, json.loads(data) if data else None


def listed(server):
    """The listing, by name, and how long it took."""
    started = time.monotonic()
    status, body = http_json(server, "/api/recordings")
    assert status == 200, body
    return {r["name"]: r for r in body["recordings"]}, time.monotonic() - started


def rows_in(path):
    """A recording's rows: its lines that hold a reading."""
    with open(path, errors="replace") as f:
        return sum(1 for line in f if line[:1].isdigit() or line.startswith('{"time_utc"'))


def recorded(server, folder, arguments):
    """The files of a recording made with `arguments`, once it has ended
    (within a loose bound), with their rows."""
    status, body = http_json(server, "/api/recordings", "POST", {"arguments": arguments})
    assert status == 201, body
    end = time.monotonic() + 30
    while any(r["running"] for r in listed(server)[0].values()):
        assert time.monotonic() < end, "the recording did not end"
        time.sleep(0.05)
    return {p.name: rows_in(p) for p in sorted(folder.glob("run-*"))}


def test_a_20_gb_file_lists_in_under_a_second_its_readings_unknown(tmp_path):
    folder = tmp_path / "recordings"
    folder.mkdir()
    huge = folder / "run-20261211-161111.csv"
    huge.write_text(CSV_HEAD)  # a recording's first lines, then a hole: no summary
    os.truncate(huge, 20 * 10**9)
    def at_once(n):
        """`n` listings asked at once, each (listing, seconds)."""
        answers = []
        asking = [threading.Thread(target=lambda: answers.append(listed(server))) for _ in range(n)]
        for t in asking:
            t.start()
        for t in asking:
            t.join(60)
        assert len(answers) == n
        return answers

    with recording_server(folder) as server:
        # Two at once: neither waits for the other.
        for listing, seconds in at_once(2):
            assert seconds < 1.0, seconds
            assert listing[huge.name]["readings"] is None and listing[huge.name]["bytes"] == 20 * 10**9, listing
            assert listing[huge.name]["started"] == "2026-12-11T16:11:11Z", listing
        # As many listings as there are connections, at once: none holds the others up.
        at_once(32)
        still_serves(server)


# What is done to a split run's files between two servers on the same
# folder, and what the second lists: each part's rows as the run wrote
# them, or null. The first part has one row turned into a comment (the
# same size: the count it lists, where not null, is the kept one, not a
# count of the file).
RESTARTS = {
    "untouched": {"change": None, "first": "rows", "others": "rows"},
    "the first part changed since": {"change": "later", "first": None, "others": "rows"},
    "the first part changed, its time of change put back": {"change": "same time", "first": "rows", "others": "rows"},
    # A part's summary counts the whole run, and the other parts have none.
    "the index gone": {"change": "no index", "first": None, "others": None},
}


def zone_cutting_in(seconds):
    """A POSIX time zone whose clock reaches a whole minute `seconds` from now,
    and that minute (HH:MM): a run split there (--split-at) has its second
    part within seconds, where a recording on the server is otherwise split
    a minute at the least. (glibc takes an offset to the second.)"""
    at = time.time() + seconds
    ahead = int(-at) % 60  # local = UTC + ahead: the cut on a whole minute
    return f"CUT-00:00:{ahead:02d}", time.strftime("%H:%M", time.gmtime(at + ahead)), at


@pytest.fixture(scope="module")
def split_run(tmp_path_factory):
    """A split run the server made, in parts of its own (cut at a local
    minute that comes a few seconds after its start), once for the module:
    its folder, and each part's rows."""
    folder = tmp_path_factory.mktemp("split") / "recordings"
    for _ in range(3):  # a start held off past the cut (a busy machine) tries again
        zone, minute, cut_at = zone_cutting_in(6)
        with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                     "--recordings", str(folder)], env=env(MORVANTE_SIM_CONVERSION_US="0", TZ=zone)) as server:
            if time.time() > cut_at - 2:
                continue
            rows = recorded(server, folder, ["--count", "1", "--interval", "0.05", "--split-at", minute,
                                             "--duration", f"{cut_at - time.time() + 1.5:.1f}"])
        if len(rows) >= 2:
            return folder, rows
        shutil.rmtree(folder)
    pytest.fail("no split run in three tries")


@pytest.mark.parametrize("row", RESTARTS.values(), ids=RESTARTS.keys())
def test_a_split_runs_counts_outlive_a_restart_while_its_files_stay_as_they_were(tmp_path, split_run, row):
    made, rows = split_run
    folder = tmp_path / "recordings"
    shutil.copytree(made, folder)  # (each file's time of change kept, to the nanosecond)
    first = min(rows)
    if row["change"] in ("later", "same time"):
        path = folder / first
        was = path.stat()
        text = path.read_bytes()
        at = text.index(b"\n2") + 1
        path.write_bytes(text[:at] + b"#" + text[at + 1:])
        later = was.st_mtime_ns + (10**9 if row["change"] == "later" else 0)
        os.utime(path, ns=(was.st_atime_ns, later))
    elif row["change"] == "no index":
        (folder / ".adcserve-counts").unlink()
    with recording_server(folder) as server:
        listing, _ = listed(server)
        assert ".adcserve-counts" not in listing
        for name, count in rows.items():
            expected = row["first"] if name == first else row["others"]
            assert listing[name]["readings"] == (count if expected == "rows" else None), (name, listing)
        still_serves(server)


def test_the_running_recordings_count_grows(tmp_path):
    folder = tmp_path / "recordings"
    with recording_server(folder) as server:
        status, body = http_json(server, "/api/recordings", "POST", {"arguments": ["--rate", "200", "--continuous"]})
        assert status == 201, body
        name, seen = body["name"], []
        end = time.monotonic() + 20
        while len(set(seen)) < 4 and time.monotonic() < end:
            readings = listed(server)[0][name]["readings"]
            assert readings <= rows_in(folder / name)  # read after the listing: as many rows or more
            seen.append(readings)
            time.sleep(0.05)
        assert len(set(seen)) >= 4 and seen == sorted(seen), seen
        assert http_json(server, "/api/recordings/stop", "POST")[0] == 200
        assert listed(server)[0][name]["readings"] == rows_in(folder / name)
        still_serves(server)
