"""adcserve's recordings end to end: the process on the simulated card, on
loopback, on ports of the system's choosing, the recordings read back with
the Python package's readers.

- The server's stop (SIGTERM) ends a recording with its summary whatever the
  card does: one merely queued behind a SCPI client's long reading on a dead
  card ends whole; one whose own reading the dead card holds up ends at once,
  its file's last line the summary of the readings before it, and the log
  says it could not end whole. Either way the process is gone within 10 s.
- Starts: what the log and the answers say (no C1 control, no character cut
  in two, no path of the server's quoted back, the name of the file opened),
  each followed by a page load, a /metrics scrape and a SCPI *IDN? answered.
- A start on a full disk (tests/tools/disk_fills.c) answers 500 with why and
  leaves nothing of it in the folder, and only what it made is removed.
- A restart reads the counts it kept in about their bytes of memory.

- A download says its length first: whole, its head alone, and cut by the
  server's stop, which http.client then sees short (IncompleteRead).

Environment: ADCSERVE, DISK_FILLS (the library of the full disk).
"""
import http.client
import json
import os
import signal
import socket
import time
import urllib.error
import urllib.request

import pytest

import morvanteportio as m
from serving import Server, peak_memory_kib, still_serves

ADCSERVE = os.environ.get("ADCSERVE")
DISK_FILLS = os.environ.get("DISK_FILLS")
pytestmark = pytest.mark.skipif(not ADCSERVE, reason="ADCSERVE names no program")

STOP_BOUND_S = 10  # the stop's 5 s for a recording, the sides' half seconds, loosely on a busy machine


def environment(**more):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE")}
    env.update(MORVANTE_SIM_CONVERSION_US="0", MORVANTE_SIM_CH0="1.25", MORVANTE_SIM_CH1="-2.5", **more)
    return env


def serve(folder, env):
    return Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                   "--recordings", str(folder)], env=env)


def call(server, method, path, body=None):
    """(status, the JSON answered or None); control requests with the token."""
    headers = {"X-Adcserve-Token": server.token}
    data = None
    if body is not None:
        headers["Content-Type"] = "application/json"
        data = json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{server.http_port}{path}", method=method, headers=headers,
                                     data=data)
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def listed(server):
    return call(server, "GET", "/api/recordings")[1]["recordings"]


def until(what, check, timeout=30):
    end = time.monotonic() + timeout
    while not (got := check()):
        assert time.monotonic() < end, what
        time.sleep(0.05)
    return got


def readings_of(server, name):
    return next((r["readings"] for r in listed(server) if r["name"] == name), 0)


# ---- The server's stop --------------------------------------------------------------

STOPS = {
    # The card dies in the second reading of 2 x 1000 conversions: its
    # channel's next 1000 take 0.1 s each, 100 s, and the recording's own
    # reading is the one under way.
    "its own reading held by a dead card": dict(card="dies-after:3000", form="csv", scpi=False, whole=False,
                                                arguments=["--count", "1000", "--interval", "0", "--continuous"]),
    "its own reading held, in JSON lines": dict(card="dies-after:3000", form="jsonl", scpi=False, whole=False,
                                                arguments=["--count", "1000", "--interval", "0", "--continuous",
                                                           "--format", "jsonl"]),
    # A SCPI client's 2 x 1000 conversions on the dead card take 200 s, and
    # the recording's next reading waits behind them in the converter's queue.
    "queued behind a SCPI client's long reading": dict(card="dies-after:60", form="csv", scpi=True, whole=True,
                                                       arguments=["--count", "1", "--rate", "10", "--continuous"]),
}


@pytest.mark.parametrize("case", list(STOPS.values()), ids=list(STOPS))
def test_the_servers_stop_ends_a_recording_with_its_summary_whatever_the_card_does(tmp_path, case):
    folder = tmp_path / "recordings"
    server = serve(folder, environment(MORVANTE_SIM_CARD=case["card"]))
    scpi = None
    try:
        status, body = call(server, "POST", "/api/recordings", {"arguments": case["arguments"]})
        assert status == 201, body
        name = body["name"]
        until("a reading recorded", lambda: readings_of(server, name) >= 1)
        if case["scpi"]:
            # The card dead: the recording's readings come without a value.
            until("the card dead", lambda: b"nan" in (folder / name).read_bytes() or b"null" in (folder / name).read_bytes())
            scpi = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            scpi.sendall(b"VOLT:AVER:COUN 1000\nMEAS:VOLT? (@0,1)\n")
            time.sleep(1)  # its reading under way, the recording's behind it
        else:
            # The card dead in the recording's reading: its count stays.
            def held():
                before = readings_of(server, name)
                time.sleep(1)
                return readings_of(server, name) == before
            until("the recording held in its reading", held)
        asked = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(timeout=STOP_BOUND_S + 20)
        took = time.monotonic() - asked
        log = server.log()
    finally:
        if scpi:
            scpi.close()
        server.stop()
    assert status == 0, log[-3000:]
    assert took < STOP_BOUND_S, (took, log[-3000:])

    data = (folder / name).read_bytes()
    assert data.endswith(b"\n"), data[-300:]  # every line whole
    last = data.decode().splitlines()[-1]
    if case["form"] == "csv":
        assert last.startswith("# summary: "), last
        stopped_by = last[last.index("; stopped by ") + len("; stopped by "):]
    else:
        stopped_by = json.loads(last)["summary"]["stopped_by"]
    assert stopped_by.startswith("adcserve's stop (SIGTERM)"), last
    recording = m.read_recording(folder / name)
    assert len(recording) >= 1 and recording.interrupted and recording.simulated
    if case["whole"]:
        assert "left undone" not in stopped_by, last
        assert "could not end whole" not in log, log[-3000:]
        assert f"recording {name} ended: " in log, log[-3000:]
    else:
        assert "its reading under way left undone after" in stopped_by, last
        assert "the card did not answer" in stopped_by, last
        assert f"recording {name} could not end whole: its reading under way did not return" in log, log[-3000:]


# ---- Starts -------------------------------------------------------------------------

LONG_NOTE = "a" + "b" * 20 + "\u00e9" * 200  # the log's 200 bytes of arguments end inside an "é"

STARTS = {
    # U+009B is the 8-bit CSI: "\x9b2J" clears a terminal that shows the log.
    "a C1 control in the note": (["--note", "tank\u009b2J", "--readings", "1"], 400, "control character"),
    "a C1 control escaped": (["--note", "tank\u0085"], 400, "control character"),
    "parts of a millisecond": (["--continuous", "--split-every", "0.001s"], 400, "at least every 60 s"),
    "parts of a kilobyte": (["--continuous", "--split-every", "1kB"], 400, "at least 100000000 bytes"),
    "a double dash": (["--readings", "1", "--"], 400, "-- is not taken here"),
    "a note without its text": (["--readings", "1", "--note"], 400, "--note: needs a value"),
    "a run in parts": (["--readings", "3", "--interval", "0", "--split-every", "1m"], 201, "-000001.csv"),
    "a long note": (["--readings", "1", "--interval", "0", "--note", LONG_NOTE], 201, "run-"),
}


@pytest.fixture(scope="module")
def starting(tmp_path_factory):
    folder = tmp_path_factory.mktemp("starts") / "recordings"
    with serve(folder, environment()) as server:
        yield server, folder


@pytest.mark.parametrize("arguments, status, said", list(STARTS.values()), ids=list(STARTS))
def test_a_start_is_answered_and_logged_plainly(starting, arguments, status, said):
    server, folder = starting
    before = set(os.listdir(folder))
    got, body = call(server, "POST", "/api/recordings", {"arguments": arguments})
    assert got == status, body
    text = json.dumps(body)
    assert said in text, text
    assert str(folder) not in text and "--output" not in text, text  # nothing the server adds is quoted back
    if status == 201:
        name = body["name"]
        assert (folder / name).is_file(), (name, os.listdir(folder))  # the file opened, as named
        until("the run ended", lambda: not any(r["running"] for r in listed(server)))
        assert call(server, "GET", f"/recordings/{name}")[0] == 200
        assert f"recording {name} started:" in server.log()
    else:
        assert set(os.listdir(folder)) == before
    with open(server.log_file.name, "rb") as f:
        log = f.read()
    log.decode("utf-8")  # whole characters only
    assert b"\xc2\x9b" not in log and b"\xc2\x85" not in log
    still_serves(server)


# ---- A full disk --------------------------------------------------------------------

FULL = {
    "nothing written": dict(after="0", arguments=["--readings", "5", "--interval", "0"]),
    "its first lines cut short": dict(after="100", arguments=["--readings", "5", "--interval", "0"]),
    "the first part of a run in parts": dict(after="0", arguments=["--continuous", "--split-every", "1m"]),
    "in JSON lines": dict(after="40", arguments=["--readings", "5", "--interval", "0", "--format", "jsonl"]),
}


@pytest.mark.skipif(not DISK_FILLS, reason="DISK_FILLS names no disk_fills library")
@pytest.mark.parametrize("case", list(FULL.values()), ids=list(FULL))
def test_a_start_on_a_full_disk_is_refused_and_leaves_nothing_of_it(tmp_path, case):
    folder = tmp_path / "recordings"
    folder.mkdir(mode=0o750)
    # Files that were there before: not the run's, so never removed, even empty.
    (folder / "run-20200101-000000.csv").write_text("# adcread 1.1.0\n")
    (folder / "empty.csv").write_bytes(b"")
    before = sorted(os.listdir(folder))
    env = environment(LD_PRELOAD=DISK_FILLS, DISK_FILLS_FOLDER=str(folder), DISK_FILLS_AFTER=case["after"])
    with serve(folder, env) as server:
        status, body = call(server, "POST", "/api/recordings", {"arguments": case["arguments"]})
        assert status == 500, body
        assert "No space left on device" in body["error"], body
        assert sorted(os.listdir(folder)) == before
        assert sorted(r["name"] for r in listed(server)) == before
        log = server.log()
        assert "could not begin" in log and "removed: it could not begin" in log, log[-3000:]
        assert not any(r["running"] for r in listed(server))
        still_serves(server)


# ---- The counts kept beside the recordings ------------------------------------------

def test_a_restart_reads_the_counts_it_kept_in_about_their_bytes(tmp_path):
    """The counts file is read at the start: what it holds, not its bound
    (16 MB, which the start once took whatever the file held)."""
    folder = tmp_path / "recordings"
    with serve(folder, environment()) as server:
        status, body = call(server, "POST", "/api/recordings", {"arguments": ["--readings", "3", "--interval", "0"]})
        assert status == 201, body
        until("the run ends", lambda: not any(r["running"] for r in listed(server)))
    kept = folder / ".adcserve-counts"
    assert 0 < kept.stat().st_size < 4096
    empty = tmp_path / "empty"
    with serve(folder, environment()) as with_counts, serve(empty, environment()) as without:
        assert listed(with_counts)[0]["readings"] == 3
        assert listed(without) == []
        # The two starts alike but for the counts' few hundred bytes; a
        # loose 4 MiB for what differs between two runs of a process.
        grown = peak_memory_kib(with_counts) - peak_memory_kib(without)
        assert grown < 4096, f"a start with {kept.stat().st_size} bytes of counts took {grown} KiB more"


# ---- Downloads ----------------------------------------------------------------------
# A download says its length before its body, so that a client sees one cut
# short (a reader dropped for the floor rate, the server's stop) as a
# failure, never as the whole file.

# Past what loopback's buffers hold between the server and a client that
# does not read (a few MB), so that the stop finds the download under way.
DOWNLOAD_BYTES = 16 * 1024 * 1024


def download(server, name, method, after_head):
    """`method` /recordings/`name` through http.client, on a socket of a small
    receive buffer; `after_head`, where given, runs once the head and a
    first piece have come. (status, its Content-Length, the body read, the
    IncompleteRead that ended it or None)."""
    connection = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=30)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", server.http_port))
    connection.sock = s
    try:
        connection.request(method, f"/recordings/{name}")
        answer = connection.getresponse()
        body, cut = b"", None
        try:
            if after_head:
                body = answer.read(65536)
                after_head()
            body += answer.read()
        except http.client.IncompleteRead as e:
            body, cut = body + e.partial, e
        return answer.status, answer.getheader("Content-Length"), body, cut
    finally:
        connection.close()


DOWNLOADS = {
    "whole": dict(method="GET", stop=False),
    "its head alone": dict(method="HEAD", stop=False),
    "cut by the server's stop": dict(method="GET", stop=True),
}


@pytest.mark.parametrize("case", list(DOWNLOADS.values()), ids=list(DOWNLOADS))
def test_a_download_says_its_length_so_that_one_cut_short_is_seen_short(tmp_path, case):
    folder = tmp_path / "recordings"
    folder.mkdir(mode=0o750)
    name = "run-20260101-000000.csv"
    row = b"2026-01-01T00:00:00.000000Z,0.000000,1.25,-2.5\n"
    data = b"# start: 2026-01-01T00:00:00Z\ntime_utc,elapsed_s,ch0_V,ch1_V\n" + row * (DOWNLOAD_BYTES // len(row))
    (folder / name).write_bytes(data)
    server = serve(folder, environment())
    try:
        def stop():
            server.process.send_signal(signal.SIGTERM)
            server.process.wait(timeout=STOP_BOUND_S)  # the client reads nothing meanwhile
        status, length, body, cut = download(server, name, case["method"], stop if case["stop"] else None)
    finally:
        server.stop()
    assert status == 200 and length == str(len(data)), (status, length)
    if case["method"] == "HEAD":
        assert body == b"" and cut is None
    elif case["stop"]:
        assert isinstance(cut, http.client.IncompleteRead) and len(body) < len(data), (len(body), cut)
        assert data.startswith(body)
    else:
        assert cut is None and body == data, len(body)
