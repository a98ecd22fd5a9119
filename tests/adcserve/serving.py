"""What the tests of adcserve share: starting a server and learning its
port from its log, and the PyVISA checks that every build of it passes
(natively, under Wine, inside the vm machine)."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

LISTENING = re.compile(r"listening on (\S+):(\d+) \((.*?)\)")
PANEL = re.compile(r"panel at (http://\S+/)(?:#token=([0-9a-f]+))?")
# Each listening line's kind, as the ports are named here.
KINDS = {"SCPI": "SCPI", "HTTP": "http", "OpenMetrics at /metrics": "metrics"}


class Server:
    """adcserve as a process of its own, its log in a file (a pipe that
    nobody reads would fill and hold the server up). A command that does not
    say --http gets --http off: no test takes the default port 8025, which a
    developer's own adcserve or another test may hold. One that serves HTTP
    and does not say --recordings records into a folder of its own, gone at
    the stop, never into the user's ~/.local/state; `default_recordings`
    leaves it to adcserve's default (for a test of that default, whose
    environment names a folder of the test's)."""

    def __init__(self, command, env=None, wait=True, timeout=60, default_recordings=False):
        if "--http" not in command:
            command = [*command, "--http", "off"]
        self.recordings = None
        if not default_recordings and "--recordings" not in command and command[command.index("--http") + 1] != "off":
            self.recordings = tempfile.TemporaryDirectory(prefix="adcserve-recordings-")
            command = [*command, "--recordings", self.recordings.name]
        self.token = None
        self.log_file = tempfile.NamedTemporaryFile("w+", suffix=".log", delete=False)
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.log_file,
                                        env=env, start_new_session=True)
        self.ports = {}
        if wait:
            self.wait_listening(timeout)

    def log(self):
        with open(self.log_file.name, errors="replace") as f:
            return f.read()

    def wait_listening(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            log = self.log()
            for host, port, what in LISTENING.findall(log):
                self.ports[KINDS[what]] = int(port)
            for url, token in PANEL.findall(log):
                self.token = token or None
            # The card's probe is said after every listening socket is open,
            # and the panel's URL after the probe.
            probed = "answers at 0x280" in log or "does NOT answer" in log
            if "SCPI" in self.ports and probed and ("http" not in self.ports or PANEL.search(log)):
                return
            if self.process.poll() is not None:
                raise AssertionError(f"adcserve ended with {self.process.returncode}:\n{self.log()}")
            time.sleep(0.05)
        raise AssertionError(f"adcserve did not listen within {timeout} s:\n{self.log()}")

    @property
    def port(self):
        return self.ports["SCPI"]

    @property
    def http_port(self):
        return self.ports["http"]

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        log = self.log()
        self.log_file.close()
        os.unlink(self.log_file.name)
        if self.recordings:
            self.recordings.cleanup()
        # The sanitizer builds report into the log, and the server's end
        # (which waits for no thread) keeps their exit status from saying so.
        assert "Sanitizer" not in log and "runtime error" not in log, log[-5000:]
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# What "at once" means after a hostile client: every other client is served
# within this, loosely, on a busy 2-core machine running the sanitizer builds.
AT_ONCE_S = 2


def http_get(port, path, host="127.0.0.1", timeout=10):
    """One GET on a connection of its own, read to the server's close:
    (status, body, seconds); status 0 where no answer came."""
    start = time.monotonic()
    data = b""
    with socket.create_connection((host, port), timeout=timeout) as c:
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        try:
            while piece := c.recv(65536):
                data += piece
        except (socket.timeout, ConnectionResetError):
            pass
    found = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    return (int(found.group(1)) if found else 0), data.partition(b"\r\n\r\n")[2], time.monotonic() - start


def answer_line(c):
    """One answer's line from a SCPI connection: b"" where it closed first."""
    data = b""
    while not data.endswith(b"\n"):
        piece = c.recv(4096)
        if not piece:
            return b""
        data += piece
    return data


def scpi_query(port, line, host="127.0.0.1", timeout=10):
    """`line` sent to the SCPI port on a connection of its own: (answer, seconds)."""
    start = time.monotonic()
    with socket.create_connection((host, port), timeout=timeout) as c:
        c.sendall(line.encode() + b"\n")
        data = answer_line(c)
    return data.decode("latin-1").strip(), time.monotonic() - start


def still_serves(server, at_once_s=AT_ONCE_S):
    """What must hold after anything a client does: adcserve still runs, and
    a page load, a /metrics scrape and a SCPI *IDN? are each answered within
    `at_once_s`. The server's HTTP side is its `http_port`, or its metrics
    port where it serves no panel."""
    assert server.process.poll() is None, f"adcserve ended with {server.process.returncode}:\n{server.log()[-3000:]}"
    port = server.ports.get("http") or server.ports["metrics"]
    status, body, seconds = http_get(port, "/metrics")
    assert status == 200 and b"morvante_channel_volts{" in body, (status, body[:300], server.log()[-2000:])
    assert seconds < at_once_s, ("/metrics", seconds)
    if "http" in server.ports:
        for path in ("/", "/api/state"):
            status, body, seconds = http_get(port, path)
            assert status == 200 and seconds < at_once_s, (path, status, seconds, body[:300])
    idn, seconds = scpi_query(server.port, "*IDN?")
    assert idn.startswith("MORVANTE,") and seconds < at_once_s, (idn, seconds)


def abandoned(port, path, count, host="127.0.0.1"):
    """`count` clients each ask for `path` and go without waiting for the
    answer, as pages whose user gave up: each request is sent, given a
    moment to reach the server, then its connection closed."""
    clients = []
    try:
        for _ in range(count):
            c = socket.create_connection((host, port), timeout=10)
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            clients.append(c)
        time.sleep(0.3)
    finally:
        for c in clients:
            c.close()


def peak_memory_kib(server):
    """The server's peak resident memory so far (VmHWM), in KiB."""
    with open(f"/proc/{server.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/PID/status")


def settled(server, timeout=30):
    """Waits until the server has seen every earlier client go (each within
    a tenth of a second, later on a busy machine)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = server.log().splitlines()
        if sum(" connected, " in line for line in lines) == sum(" closed: " in line for line in lines):
            return
        time.sleep(0.05)
    raise AssertionError(server.log()[-3000:])


def visa(port, host="127.0.0.1", timeout_ms=20000):
    """The instrument through PyVISA's pure-Python backend, as any VISA
    client opens a raw-socket instrument."""
    import pyvisa
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP::{host}::{port}::SOCKET", read_termination="\n", write_termination="\n",
                            timeout=timeout_ms)
    return rm, inst


def acceptance(port, expected_volts, host="127.0.0.1", count=10, timeout_ms=20000):
    """The checks every build of adcserve passes, through PyVISA. `expected_volts`:
    the two channels' texts as adcread writes them in CSV."""
    rm, inst = visa(port, host, timeout_ms)
    try:
        idn = inst.query("*IDN?").split(",")
        assert len(idn) == 4 and idn[0] == "MORVANTE" and idn[1].startswith("MORVANTEPORTIO ADC"), idn
        inst.write(f"VOLT:AVER:COUN {count}")
        assert inst.query("MEAS:VOLT? (@0,1)").split(",") == list(expected_volts)
        # 1000 readings a channel, as one IEEE 488.2 block of float32.
        inst.write("SAMP:COUN 1000;:TRIG:SOUR IMM;:FORM REAL,32;:FORM:BORD SWAP")
        inst.write("INIT")
        values = inst.query_binary_values("FETC?", datatype="f")
        assert len(values) == 2000
        import struct
        expected = [struct.unpack("<f", struct.pack("<f", float(v)))[0] for v in expected_volts]
        assert values[0::2] == [expected[0]] * 1000 and values[1::2] == [expected[1]] * 1000
        # An undefined header: -113 queued, and the connection goes on.
        inst.write("NO:SUCH:THING?")
        assert inst.query("SYST:ERR?").startswith("-113,")
        assert inst.query("SYST:ERR?") == '0,"No error"'
        assert inst.query("*IDN?").split(",")[0] == "MORVANTE"
        return idn
    finally:
        inst.close()
        rm.close()


# ---- Readings that wait for the card ---------------------------------------------------

# Channel 0 a slow triangle: 10 V/s on its slopes, so that the card's step
# (2.5 mV) is a quarter of a millisecond of its time, and a reading of one
# conversion says by its volts when the card took it.
TRIANGLE_V, TRIANGLE_HZ = 5.0, 0.5
# How much a reading's time may wander from when the card took it, over a
# run whose readings wait 50 to 100 ms (more on a busy machine) for the card.
STAMP_WITHIN_S = 0.005


def triangle():
    """The simulated bench with channel 0 the triangle above."""
    return {"MORVANTE_SIM_CH0": f"triangle:{TRIANGLE_V}:{TRIANGLE_HZ}"}


def signal_wander(times, volts):
    """How much the readings' times (seconds, any origin) wander from the
    times at which the triangle had their volts: the spread of each
    stamp less its signal time. The card's signal time starts at its first
    conversion (the server's probe), so only the spread says anything. A
    value is had twice a period, on the rising slope and on the falling
    one: each reading is taken at the one that fits the rest. Readings
    within 0.1 s of a peak, where the two lie close, are left out."""
    period, a = 1 / TRIANGLE_HZ, TRIANGLE_V

    def wrapped(x):
        return (x + period / 2) % period - period / 2

    both = [(t - v / (4 * a) * period, t - (2 - v / a) / 4 * period)  # (rising, falling), from the rising zero
            for t, v in zip(times, volts) if abs(v) <= 0.8 * a]
    assert len(both) >= 6, ("too few readings to tell", list(times), list(volts))

    def fitting(x):
        return sum(min(abs(wrapped(c - x)) for c in pair) < 0.02 for pair in both)

    most = max((c for pair in both for c in pair), key=fitting)
    offsets = [min((wrapped(c - most) for c in pair), key=abs) for pair in both]
    return max(offsets) - min(offsets)


class Dial(threading.Thread):
    """The simulated card's channel 1 as a dial (MORVANTE_SIM_CH1=dial:FILE,
    read at every conversion), turned between 1 V and 2 V every `every`
    seconds, `most` times at most, until halted; each turn's UTC kept
    (just before and just after its file was replaced), so that a reading's
    time, where it is not within the 5 ms bound of a turn, tells which value
    the card read then."""

    def __init__(self, path, every=0.37, most=60):
        super().__init__(daemon=True)
        self.path, self.every, self.most = str(path), every, most
        self.turns = []  # (UTC before, UTC after, volts from then on)
        self.halt = threading.Event()
        self.turn(1.0)

    def turn(self, volts):
        with open(self.path + ".new", "w") as f:
            f.write(f"{volts}\n")
        before = time.time()
        os.replace(self.path + ".new", self.path)
        self.turns.append((before, time.time(), volts))

    def run(self):
        for _ in range(self.most):
            if self.halt.wait(self.every):
                break
            self.turn(3.0 - self.turns[-1][2])

    def end(self):
        self.halt.set()
        self.join(10)

    def volts_at(self, t):
        """What the dial held at UTC `t`; None within the bound of a turn."""
        held = None
        for before, after, volts in self.turns:
            if before - STAMP_WITHIN_S <= t <= after + STAMP_WITHIN_S:
                return None
            if t > after:
                held = volts
        return held


def dial_misses(dial, readings):
    """The readings ((UTC, channel 1's volts)) whose volts are not the dial's
    at their time: each one stamped more than the bound away from when the
    card read it. With how many were told."""
    told = [(t, v, dial.volts_at(t)) for t, v in readings]
    told = [(t, v, e) for t, v, e in told if e is not None]
    return [(t, v, e) for t, v, e in told if abs(v - e) > 0.1], len(told)


class LongReadings(threading.Thread):
    """A SCPI client that asks 1,000 conversions of each channel (50 ms of
    the card, more on a busy machine) again and again, so that every other
    client's reading waits for the card: until halted, `most` at most."""

    def __init__(self, port, most=400, host="127.0.0.1"):
        super().__init__(daemon=True)
        self.port, self.most, self.host = port, most, host
        self.halt = threading.Event()
        self.answered = threading.Event()
        self.start()

    def run(self):
        with socket.create_connection((self.host, self.port), timeout=20) as c:
            for _ in range(self.most):
                if self.halt.is_set():
                    break
                c.sendall(b"VOLT:AVER:COUN 1000;:MEAS:VOLT? (@0,1)\n")
                if not answer_line(c):
                    return
                self.answered.set()

    def end(self):
        self.halt.set()
        self.join(30)
