"""adcserve.exe under Wine (an NT-type Windows), on the stand-in DlPortIO.dll:
PyVISA reads it as it reads the Linux build, its volts exactly those that
adcread.exe prints; its HTTP side serves the panel (the page, its scripts
and the chart library built into the program), its state, its stream of
readings and /metrics to a client on loopback. The programs and the Wine
loader of their bitness come from ADCSERVE_EXE, ADCREAD_EXE and WINE."""
import csv
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "adcserve"))
from serving import Server, acceptance  # noqa: E402

ADCSERVE = os.environ["ADCSERVE_EXE"]
ADCREAD = os.environ["ADCREAD_EXE"]
WINE = os.environ["WINE"]
BENCH = {"MORVANTE_SIM_CH0": "2.5", "MORVANTE_SIM_CH1": "-1.75"}


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_") and k != "WINEPATH"}
    e.update(BENCH)
    return e


def adcread_volts(count=10):
    with tempfile.TemporaryFile("w+") as out:
        subprocess.run([WINE, ADCREAD, "--simulate", "--readings", "1", "--count", str(count), "--format", "csv"],
                       env=env(), stdout=out, stderr=subprocess.DEVNULL, timeout=120, check=True,
                       cwd=os.path.dirname(ADCREAD))
        out.seek(0)
        rows = list(csv.reader(line for line in io.StringIO(out.read()) if not line.startswith("#")))
    header, row = rows[0], rows[1]
    return row[header.index("ch0_V")], row[header.index("ch1_V")]


def test_pyvisa_reads_adcserve_exe_as_adcread_exe_prints():
    expected = adcread_volts()
    with Server([WINE, ADCSERVE, "--simulate", "--listen", "127.0.0.1:0"], env=env(), timeout=120) as s:
        idn = acceptance(s.port, expected)
        assert idn[1] == "MORVANTEPORTIO ADC SIMULATED" and idn[3] == os.environ["PROJECT_VERSION"]
        log = s.log()
    assert "SIMULATED card answers at 0x280" in log


PANEL = re.compile(r"panel at (http://127\.0\.0\.1:\d+)/#token=([0-9a-f]+)")
DYGRAPHS = Path("/usr/share/javascript/dygraphs/dygraph.min.js")  # what the build embeds on Windows


def fetch(url, timeout=30, method="GET", body=None, token=None):
    request = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode())
    if body is not None:
        request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("X-Adcserve-Token", token)
    with urllib.request.urlopen(request, timeout=timeout) as r:
        return r.status, r.headers, r.read()


def first_events(url, wanted, timeout=30):
    """The kinds and data of the stream's first `wanted` events."""
    events = []
    with urllib.request.urlopen(url, timeout=timeout) as r:
        assert r.headers["Content-Type"].startswith("text/event-stream")
        kind = None
        while len(events) < wanted:
            line = r.readline().decode()
            assert line, f"the stream ended after {events}"
            if line.startswith("event: "):
                kind = line[7:].strip()
            elif line.startswith("data: "):
                events.append((kind, json.loads(line[6:])))
    return events


# Each path the panel needs, what it must be, and a piece it must hold.
PAGES = {
    "the page": ("/", "text/html", b'src="/panel.js"'),
    "its script": ("/panel.js", "text/javascript", b"from './stream.js'"),
    "its stream's module": ("/stream.js", "text/javascript", b"EventSource"),
    "its style": ("/panel.css", "text/css", b"{"),
    "the chart library": ("/dygraph.min.js", "text/javascript", b"Dygraph"),
    "the metrics": ("/metrics", "text/plain", b"morvante_readings_total"),
}


def test_adcserve_exe_serves_the_panel_its_state_its_stream_and_metrics_over_http():
    expected = [float(v) for v in adcread_volts()]
    with Server([WINE, ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"], env=env(),
                timeout=120) as s:
        found = PANEL.search(s.log())
        assert found, s.log()
        base = found.group(1)
        for row, (path, kind, piece) in PAGES.items():
            status, headers, body = fetch(base + path)
            assert status == 200 and headers["Content-Type"].startswith(kind), (row, headers["Content-Type"])
            assert piece in body, (row, body[:300])
            assert headers["X-Content-Type-Options"] == "nosniff", row
        # Windows has no Debian folder to read it from at run time: the
        # build embeds Debian's own file, byte for byte.
        assert fetch(base + "/dygraph.min.js")[2] == DYGRAPHS.read_bytes()
        state = json.loads(fetch(base + "/api/state")[2])
        assert state["simulated"] is True and state["card"] == "answering", state
        assert [c["channel"] for c in state["channels"]] == [0, 1]
        (hello, _), (readings, data) = first_events(base + "/api/stream", 2)
        assert (hello, readings) == ("hello", "readings")
        # The stream's volts are those adcread.exe prints (both nine digits).
        assert [data["volts"][c][0] for c in (0, 1)] == expected, (data, expected)


def test_adcserve_exe_records_on_the_server_what_adcread_exe_records():
    # Into its default folder on Windows (%LOCALAPPDATA%, in the Wine prefix);
    # the recording is deleted at the end.
    expected = adcread_volts()
    with Server([WINE, ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"], env=env(),
                timeout=120) as s:
        base, token = PANEL.search(s.log()).groups()
        status, _, body = fetch(base + "/api/recordings", method="POST", token=token,
                                body={"arguments": ["--readings", "3", "--interval", "0", "--format", "csv"]})
        name = json.loads(body)["name"]
        assert status == 201 and name.endswith(".csv"), body
        end = time.monotonic() + 60
        while True:
            listed = {r["name"]: r for r in json.loads(fetch(base + "/api/recordings")[2])["recordings"]}
            if not listed[name]["running"] or time.monotonic() > end:
                break
            time.sleep(0.1)
        assert listed[name]["running"] is False and listed[name]["readings"] == 3, listed[name]
        status, headers, data = fetch(base + "/recordings/" + name)
        assert headers["Content-Disposition"] == f'attachment; filename="{name}"'
        rows = list(csv.reader(line for line in io.StringIO(data.decode()) if not line.startswith("#")))
        assert rows[0] == ["time_utc", "elapsed_s", "ch0_V", "ch1_V"] and len(rows) == 4, rows
        assert all([row[2], row[3]] == list(expected) for row in rows[1:]), (rows, expected)
        assert fetch(base + "/api/recordings/" + name, method="DELETE", token=token)[0] == 204
