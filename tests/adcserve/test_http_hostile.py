"""adcserve's HTTP side against clients no browser is: one table of hostile
requests (bad request lines, a huge head, a slow trickle, a crowd of idle
connections, a crowd of slow readers of a download, names that climb out of
the tree, wrong methods, control requests without the token, another site's
name in the Host, chunked bodies whose framing is unbounded or unclear,
expectations, a dead card's state asked by clients that give up), each
followed by a page load, a /metrics scrape and a SCPI *IDN? that must answer
at once; and a page asked again with its tag in each form a browser or a
proxy sends. The program comes from ADCSERVE."""
import concurrent.futures
import json
import os
import re
import select
import socket
import time
from dataclasses import dataclass, field

import pytest

from serving import AT_ONCE_S, Server, abandoned, peak_memory_kib, still_serves

ADCSERVE = os.environ["ADCSERVE"]
# A request's time bound, for the slow trickle: 1 s, not the default 10.
REQUEST_TIMEOUT_S = 1
SECURITY = {
    "content-security-policy": "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                               "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "referrer-policy": "no-referrer",
}


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    e["MORVANTE_SIM_CONVERSION_US"] = "0"
    return e


@pytest.fixture(scope="module")
def server():
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                 "--metrics", "127.0.0.1:0", "--http-request-timeout", str(REQUEST_TIMEOUT_S)], env=env()) as s:
        yield s


@dataclass
class Answer:
    status: int = 0  # 0: the server closed without a word
    headers: dict = field(default_factory=dict)
    body: bytes = b""
    seconds: float = 0.0


def parse(data, seconds=0.0):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    found = re.match(r"HTTP/1\.1 (\d{3}) ", lines[0]) if lines else None
    if not found:
        return Answer(seconds=seconds)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Answer(int(found.group(1)), headers, body, seconds)


def read_to_close(c, timeout=10):
    """All the server sends until it closes the connection (10 s at most)."""
    data, end = b"", time.monotonic() + timeout
    c.settimeout(0.2)
    while time.monotonic() < end:
        try:
            piece = c.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            break
        if not piece:
            break
        data += piece
    return data


def answers(data):
    """How many answers' status lines `data` holds (a 100 Continue apart)."""
    return len(re.findall(rb"HTTP/1\.1 [2-5]\d\d ", data))


def exchange(port, data, timeout=10):
    """`data` sent on a new connection; the answer, read until the close."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        try:
            c.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return parse(read_to_close(c, timeout), time.monotonic() - start)


def get(port, path, method="GET", headers=""):
    return exchange(port, f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}Connection: close\r\n\r\n"
                    .encode("latin-1"))


def answers_at_once(server):
    """The server still runs, and answers a page load, a /metrics scrape and a
    SCPI *IDN? at once (serving.still_serves)."""
    still_serves(server)


# ---- Rows that need more than one request ---------------------------------------

def trickle(server):
    """A head sent a byte every twentieth of a second, never ended: the
    others are served meanwhile, and it is answered 408 once its time is up."""
    port = server.http_port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        start = time.monotonic()
        answers_at_once(server)
        c.setblocking(False)
        data = b""
        while time.monotonic() - start < REQUEST_TIMEOUT_S + 8:
            try:
                c.send(b"X")
            except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                pass
            time.sleep(0.05)
            try:
                piece = c.recv(65536)
                if not piece:
                    break
                data += piece
            except BlockingIOError:
                pass
            except ConnectionResetError:
                break
    return parse(data)


CROWD = 200
MOST_CONNECTIONS = 72  # tools/adcserve/http.h
MOST_DOWNLOADS = 8


def closed_by_server(sockets):
    closed = 0
    for c in sockets:
        c.setblocking(False)
        try:
            closed += c.recv(1) == b""
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
    return closed


def idle_crowd(_):
    """Two hundred connections that send nothing or begin a head, all open
    at once: past the bound, each new one takes the place of the longest
    idle; the scrape among them answers at once, and the log says a few
    lines, not a line each, and each closed connection once (the eviction's
    line, never a second for its head cut short). On a server of its own,
    whose connections have 10 s for their first request: within that, only
    the bound closes them."""
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"], env=env()) as server:
        port = server.http_port
        crowd = []
        try:
            for i in range(CROWD):
                crowd.append(socket.create_connection(("127.0.0.1", port), timeout=10))
                if i % 2:
                    crowd[-1].sendall(b"GET /api/sta")
            answers_at_once(server)
            answer = get(port, "/metrics")
            # No more than the bound stay open: the server has closed the rest.
            end = time.monotonic() + 5
            while time.monotonic() < end and closed_by_server(crowd) < CROWD - MOST_CONNECTIONS:
                time.sleep(0.1)
            assert closed_by_server(crowd) >= CROWD - MOST_CONNECTIONS
            assert f"without a request: {MOST_CONNECTIONS} connections already" in server.log()
            time.sleep(0.5)  # time for an evicted connection's thread to say what it would
            said = re.findall(r"adcserve: http: connection (\d+) ", server.log())
            assert said and len(said) == len(set(said)), server.log()[-3000:]
            assert "ended unfinished" not in server.log(), server.log()[-3000:]
            return answer
        finally:
            for c in crowd:
                c.close()
            said = server.log().count("adcserve: http:")
            assert said <= 30, server.log()[-3000:]


# A reading that holds a card which does not answer for 200 s: 2 x 1000
# conversions, each timing out after 0.1 s, in the card's one converter.
LONG_READING = b"VOLT:AVER:COUN 1000;:MEAS:VOLT? (@0,1)\n"


def dead_card(_):
    """A card that stops answering after the start's probe, a SCPI client
    whose reading holds it for 200 s, and then 64 pages that asked for the
    state and went: no state request waits for the card, so none holds a
    connection, and the page, /metrics and *IDN? are served at once; the
    state says that the card does not answer, once the reading has been
    under way longer than any of a working card. On a server of its own."""
    e = env()
    e["MORVANTE_SIM_CARD"] = "dies-after:1"
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"], env=e) as server, \
            socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
        assert "answers at 0x280" in server.log()
        client.sendall(LONG_READING)
        abandoned(server.http_port, "/api/state", MOST_CONNECTIONS)
        answers_at_once(server)
        end = time.monotonic() + 10
        while True:
            answer = get(server.http_port, "/api/state")
            state = json.loads(answer.body)
            if state["card"] == "not answering" or time.monotonic() > end:
                break
            time.sleep(0.2)
        assert state["card"] == "not answering" and "has not ended" in state["card_why"], state
        assert answer.seconds < 2, answer
        return answer


def pipelined(server):
    """Two requests in one write, and then the end of the client's sending
    (as `printf ... | nc -q1` sends): both answered, in order, then closed."""
    with socket.create_connection(("127.0.0.1", server.http_port), timeout=10) as c:
        c.sendall(b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        c.shutdown(socket.SHUT_WR)
        data = read_to_close(c)
    first, _, rest = data.partition(b"\r\n\r\n")
    assert first.startswith(b"HTTP/1.1 404 ") and b"HTTP/1.1 200 OK" in rest, data[:500]
    return parse(rest[rest.index(b"HTTP/1.1 200"):])


SLOW_READERS = 64
RECORDING_BYTES = 10 * 1024 * 1024
# How far adcserve's peak memory (VmHWM) may grow above what it held before
# (VmRSS) while 64 clients ask for a recording: a download reads its file
# in pieces of 64 KiB whatever its size, and a refusal is a few hundred
# bytes. It grew by about 3 MB on the simulated card, 33.5 MB under
# ThreadSanitizer (its shadow of the threads' stacks); a download read whole
# would take 64 x 10 MB.
SLOW_READERS_GROWTH_KIB = 64 * 1024
# A slow reader is dropped after 10 s of bytes waiting for it below the
# floor (tools/adcserve/http.h); loosely, on a busy machine.
SLOW_READERS_DROPPED_WITHIN_S = 40


def resident_kib(server):
    with open(f"/proc/{server.process.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def slow_readers(_):
    """64 clients download one recording of 10 MB at once, each reading
    8 KiB every 4 s (2 KiB a second), as one client can hold 64 connections
    with next to no bandwidth: 8 of them are served (the downloads' share),
    the others are told 503 at once; pages, /metrics and *IDN? are answered
    all along; each slow one is dropped, with the floor rate named in the
    log, within a bounded time. On a server of its own, whose recordings
    folder holds the file."""
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"], env=env()) as server:
        name = "run-20260101-000000.csv"
        row = b"2026-01-01T00:00:00.000000Z,1.24936008,-3.30036116\n"
        with open(os.path.join(server.recordings.name, name), "wb") as f:
            f.write(b"# start: 2026-01-01T00:00:00Z\ntime_utc,ch0_V,ch1_V\n" + row * (RECORDING_BYTES // len(row)))
        readers = []
        before_kib = resident_kib(server)
        try:
            for _ in range(SLOW_READERS):
                c = socket.socket()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
                c.settimeout(10)
                c.connect(("127.0.0.1", server.http_port))
                c.sendall(f"GET /recordings/{name} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                readers.append(c)
            firsts = [c.recv(8192) for c in readers]
            start = time.monotonic()
            served = [c for c, first in zip(readers, firsts) if first.startswith(b"HTTP/1.1 200 ")]
            refused = [first for first in firsts if first.startswith(b"HTTP/1.1 503 ")]
            assert 0 < len(served) <= MOST_DOWNLOADS and len(served) + len(refused) == SLOW_READERS, \
                (len(served), len(refused), firsts[0][:200])
            still_serves(server)
            reason = "less than the 8192 every client is held to"
            said = 0
            while time.monotonic() - start < SLOW_READERS_DROPPED_WITHIN_S:
                for c in served:
                    c.setblocking(False)
                    try:
                        c.recv(8192)
                    except (BlockingIOError, ConnectionResetError):
                        pass
                said = server.log().count(reason)
                if said >= len(served):
                    break
                still_serves(server)
                time.sleep(4 - (time.monotonic() - start) % 4)
            dropped_s = time.monotonic() - start
            assert said >= len(served), (said, len(served), server.log()[-3000:])
            # Closed: what the system still held for each comes, then the end,
            # short of the length its head gave, so that its client sees the
            # download cut short, not whole.
            size = os.path.getsize(os.path.join(server.recordings.name, name))
            for c, first in zip(readers, firsts):
                if c not in served:
                    continue
                assert parse(first).headers.get("content-length") == str(size), first[:1000]
                c.settimeout(10)
                got = len(first) - len(first.partition(b"\r\n\r\n")[0]) - 4
                try:
                    while piece := c.recv(65536):
                        got += len(piece)
                except ConnectionResetError:
                    pass
                assert got < size, "a slow reader was sent the whole recording"
            grown = peak_memory_kib(server) - before_kib
            assert grown < SLOW_READERS_GROWTH_KIB, grown
            print(f"slow readers: {len(served)} served, {len(refused)} told 503, dropped after {dropped_s:.1f} s, "
                  f"peak memory {grown} KiB above the start's")
            still_serves(server)
            return parse(refused[0])
        finally:
            for c in readers:
                c.close()


QUIET_STREAM_S = 14


def quiet_stream(_):
    """A page streaming one reading a second (about 120 bytes a second,
    well under the floor rate), read a little faster than that through a
    small buffer: its bytes never wait, so it is never dropped for being
    slow, however long it streams past the floor's window. On a server of
    its own, at --panel-rate 1."""
    with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--panel-rate", "1"],
                env=env()) as server, socket.socket() as c:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.settimeout(10)
        c.connect(("127.0.0.1", server.http_port))
        c.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = c.recv(512)
        start = time.monotonic()
        while time.monotonic() - start < QUIET_STREAM_S:
            time.sleep(1)
            piece = c.recv(512)
            assert piece, f"the stream was closed after {time.monotonic() - start:.1f} s: {server.log()[-1000:]}"
            data += piece
        assert b"event: readings" in data, data[:1000]
        assert "held to" not in server.log(), server.log()[-1000:]
        still_serves(server)
        return parse(data)


def recordings_route(server):
    if get(server.http_port, "/api/recordings").status != 200:
        pytest.skip("this build serves no recordings: no route needs the token")


def control(token):
    def row(server):
        recordings_route(server)
        given = "" if token is None else f"X-Adcserve-Token: {token(server)}\r\n"
        body = '{"arguments": ["--duration", "1"]}'
        return get(server.http_port, "/api/recordings", "POST",
                   f"{given}Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}")
    return row


def raw(data, port="http"):
    return lambda server: exchange(server.ports[port], data)


def one_answer(data):
    """`data` sent, and one answer: the bytes after a body whose framing is
    refused are never read as a request of their own (a smuggled request)."""
    def row(server):
        with socket.create_connection(("127.0.0.1", server.http_port), timeout=10) as c:
            c.sendall(data)
            got = read_to_close(c)
        assert answers(got) == 1, got[:2000]
        return parse(got)
    return row


def smuggling(fields, version="HTTP/1.1"):
    """A POST to the recordings whose chunked body is a GET of the list."""
    inner = b"GET /api/recordings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    return one_answer(f"POST /api/recordings {version}\r\nHost: 127.0.0.1\r\n{fields}\r\n".encode() +
                      b"%x\r\n" % len(inner) + inner + b"\r\n0\r\n\r\n")


def continued(server):
    """Expect: 100-continue, as curl sends it for a body past 1 KiB: 100
    Continue after the head, before the body is sent; then the answer."""
    body = b'{"arguments": []}'
    with socket.create_connection(("127.0.0.1", server.http_port), timeout=10) as c:
        c.sendall(b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        first, start = b"", time.monotonic()
        c.settimeout(0.2)
        while not first.endswith(b"\r\n\r\n") and time.monotonic() - start < 5:
            try:
                piece = c.recv(1)
            except socket.timeout:
                continue
            if not piece:
                break
            first += piece
        assert first == b"HTTP/1.1 100 Continue\r\n\r\n", first
        assert time.monotonic() - start < AT_ONCE_S, time.monotonic() - start
        c.sendall(body)
        rest = read_to_close(c)
    assert b"100 Continue" not in rest and answers(rest) == 1, rest[:2000]
    return parse(rest)


# ---- Rows that send hundreds of megabytes ---------------------------------------
# The server must refuse a chunk-size line or trailers past their bound as
# soon as it is passed, holding no more than the bound: its peak memory
# (VmHWM) may grow by this much at most over the idle server's. Before the
# bound, each megabyte sent cost more than a megabyte of memory.
MOST_GROWTH_KIB = 64 * 1024
FLOOD_S = 20    # the longest any flood sends for
MIB = 1 << 20


def flood(port, start, total, ending=b""):
    """`start`, then bytes of 'e' up to `total` bytes in all, then `ending`,
    on a new connection, as fast as the server takes them. The sending stops
    once the server has answered or closed, after `total` bytes, or after
    FLOOD_S seconds; then the answer, read until the close."""
    piece = b"e" * MIB
    begun = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(start)
        sent, closed = len(start), False
        c.settimeout(0.2)
        while sent < total and time.monotonic() - begun < FLOOD_S:
            if select.select([c], [], [], 0)[0]:
                break  # the server has answered, or closed
            try:
                sent += c.send(piece[:total - sent])
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
        if not closed and sent >= total:
            try:
                c.sendall(ending)
            except (BrokenPipeError, ConnectionResetError):
                pass
        return parse(read_to_close(c), time.monotonic() - begun)


def extension(total):
    head = b"POST /api/recordings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x="
    return lambda port: flood(port, head, total, b"\r\nabc\r\n0\r\n\r\n")


def trailer(total):
    head = (b"POST /api/recordings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3\r\nabc\r\n0\r\nX-Trailer: ")
    return lambda port: flood(port, head, total, b"\r\n\r\n")


def in_memory_bound(*clients):
    """`clients` at once, each a flood, on a server of their own (VmHWM
    only grows, so another row's peak would hide theirs): each is refused
    with one status, the server still serves, and its peak memory grew by
    MOST_GROWTH_KIB at most over the idle server's."""
    def row(_):
        with Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                     "--http-request-timeout", str(REQUEST_TIMEOUT_S)], env=env()) as server:
            still_serves(server)
            idle = peak_memory_kib(server)
            with concurrent.futures.ThreadPoolExecutor(len(clients)) as pool:
                got = list(pool.map(lambda client: client(server.http_port), clients))
            still_serves(server)
            grown = peak_memory_kib(server) - idle
            assert grown <= MOST_GROWTH_KIB, (grown, server.log()[-2000:])
            assert len({a.status for a in got}) == 1, got
            assert all(a.seconds < FLOOD_S for a in got), got
            return got[0]
    return row


# This machine's name, as adcserve reads it too.
MACHINE = socket.gethostname().lower()


def by_host(path, host):
    """GET `path` with `host` for its Host; `{machine}` is this machine's
    name, `{port}` the HTTP port."""
    def row(server):
        named = host.format(machine=MACHINE, port=server.http_port)
        return exchange(server.http_port, f"GET {path} HTTP/1.1\r\nHost: {named}\r\nConnection: close\r\n\r\n"
                        .encode("latin-1"))
    return row


def two_hosts(path):
    return raw(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n"
               .encode())


def no_host(path, version="HTTP/1.1"):
    return raw(f"GET {path} {version}\r\nConnection: close\r\n\r\n".encode())


def request(path, method="GET", headers=""):
    return lambda server: get(server.http_port, path, method, headers)


CHUNKED_HEAD = b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
TRAILER_VALUE = CHUNKED_HEAD + b"X-Trailer: " + b"v" * 65534 + b"\r\n\r\n"
TRAILER_NAME = CHUNKED_HEAD + b"n" * 70000 + b": 1\r\n\r\n"

# ---- The table ------------------------------------------------------------------------
# Each row: what the client does, and the status it must be answered (0: the
# server closes without one).
ROWS = {
    "a request line of one word": (raw(b"HELLO\r\n\r\n"), 400),
    "a request line without its version": (raw(b"GET /metrics\r\n\r\n"), 400),
    "a TLS client hello": (raw(bytes.fromhex("160301020001000100fc0303") + os.urandom(64)), 400),
    "the HTTP/2 preface": (raw(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), 400),
    "an absolute target": (raw(b"GET http://127.0.0.1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 400),
    "a head of 64 KiB": (raw(b"GET /metrics HTTP/1.1\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n"), 431),
    "ten thousand header fields": (raw(b"GET /metrics HTTP/1.1\r\n" + b"X: y\r\n" * 10000 + b"\r\n"), 431),
    "a body of a gigabyte announced": (raw(b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n"),
                                       413),
    "a slow header trickle": (trickle, 408),
    "200 idle connections at once": (idle_crowd, 200),
    "64 state requests given up while a dead card holds a long reading": (dead_card, 200),
    "64 slow readers of one download": (slow_readers, 503),
    "a stream at a low rate, read slowly": (quiet_stream, 200),
    "two requests pipelined": (pipelined, 200),
    "a climb out of the tree": (request("/../../etc/passwd"), 404),
    "an encoded climb": (request("/%2e%2e%2f%2e%2e%2fetc%2fpasswd"), 404),
    "an encoded climb, its slashes plain": (request("/%2e%2e/%2e%2e/etc/passwd"), 404),
    "an encoded slash making a page of one segment": (request("/api%2Fstate"), 404),
    "an encoded backslash": (request("/recordings/..%5Cx.csv"), 404),
    "a climb back into a page": (request("/nowhere/../metrics"), 404),
    "an absolute file name": (request("/etc/passwd"), 404),
    "backslashes": (request("/..\\..\\windows\\win.ini"), 404),
    "an encoded NUL": (request("/metrics%00.txt"), 400),
    "an escape of no hexadecimal": (request("/%zz"), 400),
    "DELETE on a page": (request("/metrics", "DELETE"), 405),
    "POST on a page": (request("/metrics", "POST", "Content-Length: 0\r\n"), 405),
    "a made-up method": (request("/metrics", "BREW"), 405),
    "HEAD: the head alone": (request("/metrics", "HEAD"), 200),
    "the page by another site's name (a rebinding)": (
        raw(b"GET / HTTP/1.1\r\nHost: attacker.example:8025\r\nConnection: close\r\n\r\n"), 421),
    "the recordings by another site's name": (
        raw(b"GET /api/recordings HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n"), 421),
    # /metrics says the machine's name and its readings: on --http it
    # answers to the panel's names alone; --metrics, a port of its own for
    # Prometheus, answers to any name the lab gives the PC.
    "/metrics on --http by another name": (
        raw(b"GET /metrics HTTP/1.1\r\nHost: prometheus-alias.lab\r\nConnection: close\r\n\r\n"), 421),
    "/metrics on --http by the machine's name inside another's": (
        by_host("/metrics", "{machine}.rebind.attacker.example"), 421),
    "/metrics on --http by the machine's name": (by_host("/metrics", "{machine}:{port}"), 200),
    "/metrics on --metrics by any name the lab gives the PC": (
        raw(b"GET /metrics HTTP/1.1\r\nHost: prometheus-alias.lab\r\nConnection: close\r\n\r\n", "metrics"), 200),
    # DNS rebinding by a name that begins with the machine's: a page at
    # vm.rebind.attacker.example, its name made to resolve to 127.0.0.1.
    "the recordings by the machine's name inside another's": (
        by_host("/api/recordings", "{machine}.rebind.attacker.example"), 421),
    "the stream by the machine's name inside another's": (by_host("/api/stream", "{machine}.evil.example"), 421),
    "a download by the machine's name inside another's": (
        by_host("/recordings/run-20260101-000000.csv", "{machine}.evil.example:{port}"), 421),
    "the state by localhost inside another's": (by_host("/api/state", "localhost.evil.example"), 421),
    "the machine's name": (by_host("/api/state", "{machine}:{port}"), 200),
    "the machine's name in capitals, its trailing dot": (by_host("/api/state", MACHINE.upper() + "."), 200),
    "the machine's name, two trailing dots": (by_host("/api/state", "{machine}.."), 421),
    "localhost with its trailing dot": (by_host("/api/state", "localhost.:{port}"), 200),
    "ipv6 loopback with a port": (by_host("/api/state", "[::1]:{port}"), 200),
    "ipv6 with an ipv4 tail": (by_host("/api/state", "[::ffff:127.0.0.1]"), 200),
    "ipv6 that is no address": (by_host("/api/state", "[zz]"), 400),
    "ipv6 unclosed": (by_host("/api/state", "[::1"), 400),
    "an empty port": (by_host("/api/state", "127.0.0.1:"), 400),
    "a port of eleven digits": (by_host("/metrics", "127.0.0.1:99999999999"), 400),
    "a port of letters": (by_host("/api/state", "localhost:abc"), 400),
    "two Hosts": (two_hosts("/api/recordings"), 400),
    "two Hosts, /metrics": (two_hosts("/metrics"), 400),
    "HTTP/1.1 without a Host": (no_host("/api/recordings"), 400),
    "HTTP/1.1 without a Host, /metrics": (no_host("/metrics"), 400),
    "HTTP/1.0 without a Host": (no_host("/metrics", "HTTP/1.0"), 200),
    "a control request without the token": (control(None), 401),
    "a control request with a wrong token": (control(lambda s: "0" * 32), 401),
    "a control request with the token cut short": (control(lambda s: s.token[:-1]), 401),
    # Trailer fields past what Beast can hold (a field of 64 KiB) once ended
    # the process: any method, any path, no token, on either port.
    "a trailer's value of 65,534 bytes": (raw(TRAILER_VALUE), 431),
    "a trailer's name of 70,000 bytes": (raw(TRAILER_NAME), 431),
    "a trailer's value of 65,534 bytes, on the metrics port": (raw(TRAILER_VALUE, "metrics"), 431),
    "a trailer's name of 70,000 bytes, on the metrics port": (raw(TRAILER_NAME, "metrics"), 431),
    # Every byte counts against a bound: a chunk-size line's extensions and
    # the trailers are refused once they pass it, in memory bounded.
    "a chunk extension of 100 MB": (in_memory_bound(extension(100 * MIB)), 413),
    "trailers of 60 MB": (in_memory_bound(trailer(60 * MIB)), 431),
    "three chunk extensions of 100 MB at once": (in_memory_bound(*[extension(100 * MIB)] * 3), 413),
    # Framing: chunked alone and last, or the body's end is not certain and
    # what follows must never be read as a request.
    "Transfer-Encoding chunked, gzip": (smuggling("Transfer-Encoding: chunked, gzip\r\n"), 400),
    "Transfer-Encoding xchunked": (smuggling("Transfer-Encoding: xchunked\r\n"), 400),
    "Transfer-Encoding gzip, chunked": (smuggling("Transfer-Encoding: gzip, chunked\r\n"), 501),
    "Transfer-Encoding and Content-Length": (smuggling("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), 400),
    "Transfer-Encoding in HTTP/1.0": (smuggling("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), 400),
    "two Content-Lengths that differ": (
        one_answer(b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n"
                   b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 400),
    # Expect: 100-continue is met, and nothing else.
    "Expect: 100-continue": (continued, 405),
    "an expectation other than 100-continue": (
        raw(b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n"), 417),
    "Expect: 100-continue for a body past the bound": (
        one_answer(b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"),
        413),
}


@pytest.mark.parametrize("name", list(ROWS))
def test_a_hostile_request_is_refused_and_the_others_are_served_at_once(server, name):
    action, status = ROWS[name]
    answer = action(server)
    assert answer.status == status, (name, answer, server.log()[-2000:])
    if status:
        # Every answer, a refusal too, carries the security headers.
        for header, value in SECURITY.items():
            assert answer.headers.get(header) == value, (header, answer.headers)
        assert answer.headers.get("cache-control") == "no-store"
    if status >= 400:
        assert answer.headers.get("content-type") == "application/json" and answer.body.startswith(b'{"error": "'), \
            answer
    if status == 405:
        assert "GET" in answer.headers.get("allow", "").split(", "), answer.headers
    if name.startswith("HEAD"):
        assert int(answer.headers["content-length"]) > 0 and answer.body == b"", answer
    answers_at_once(server)


# If-None-Match as browsers and proxies send it ({tag}: the page's ETag):
# whether the page comes again (200) or not (304).
TAG_FORMS = {
    "its tag": ("{tag}", 304),
    "its tag, weak": ("W/{tag}", 304),
    "a list holding it": ('"x", {tag}', 304),
    "a list holding it weak": ('W/"x",W/{tag}', 304),
    "a star": ("*", 304),
    "another tag": ('"x"', 200),
    "a list without it": ('W/"x", "y"', 200),
    "its tag unquoted": ("{bare}", 200),
}


@pytest.mark.parametrize("name", list(TAG_FORMS))
def test_a_page_asked_again_with_its_tag_is_not_sent_again(server, name):
    first = get(server.http_port, "/")
    tag = first.headers["etag"]
    value, status = TAG_FORMS[name]
    answer = get(server.http_port, "/", headers=f"If-None-Match: {value.format(tag=tag, bare=tag.strip(chr(34)))}\r\n")
    assert answer.status == status, (name, answer)
    assert answer.headers.get("etag") == tag
    assert answer.body == (b"" if status == 304 else first.body)
