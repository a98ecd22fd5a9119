"""A recording made by adcserve over HTTP (started, listed, stopped and
downloaded, on the simulated card at steady inputs) reads back with
read_csv as an adcread recording of the same bench does: the same channels,
names, units, scales and volts. Both programs come from ADCSERVE and
ADCREAD; the server listens on loopback, on a port of the system's choosing."""
import json
import os
import re
import signal
import subprocess
import time
import urllib.error
import urllib.request

import numpy as np
import pytest

import morvanteportio as m

ADCSERVE = os.environ.get("ADCSERVE")
ADCREAD = os.environ.get("ADCREAD")
BENCH = '[channel.0]\nname = "pressure"\nunit = "bar"\nscale = { linear = { gain = 2.0, offset = 1.0 } }\n'


def steady_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE")}
    env.update(MORVANTE_SIM_CONVERSION_US="0", MORVANTE_SIM_CH0="1.25", MORVANTE_SIM_CH1="-2.5")
    return env


@pytest.fixture
def server(tmp_path):
    if not ADCSERVE or not ADCREAD:
        pytest.skip("ADCSERVE or ADCREAD names no program")
    (tmp_path / "bench.toml").write_text(BENCH)
    log = tmp_path / "adcserve.log"
    with open(log, "w") as out:
        process = subprocess.Popen([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                    "--recordings", str(tmp_path / "recordings"), "--config",
                                    str(tmp_path / "bench.toml")], stdout=subprocess.DEVNULL, stderr=out,
                                   env=steady_env())
    try:
        end = time.monotonic() + 30
        while not (panel := re.search(r"panel at http://(\S+)/#token=([0-9a-f]+)", log.read_text())):
            assert process.poll() is None and time.monotonic() < end, log.read_text()
            time.sleep(0.05)
        yield "http://" + panel[1], panel[2], tmp_path, process
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=30)


def call(url, method="GET", body=None, token=None):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if token:
        headers["X-Adcserve-Token"] = token
    request = urllib.request.Request(url, method=method, headers=headers,
                                     data=json.dumps(body).encode() if body is not None else None)
    try:
        with urllib.request.urlopen(request, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_a_recording_made_over_http_reads_back_as_adcreads_own(server):
    url, token, folder, _ = server
    # Without the token: refused, nothing started.
    status, _ = call(url + "/api/recordings", "POST", {"arguments": ["--rate", "200", "--continuous"]})
    assert status == 401
    assert json.loads(call(url + "/api/recordings")[1])["recordings"] == []

    status, body = call(url + "/api/recordings", "POST", {"arguments": ["--rate", "200", "--continuous"]}, token)
    assert status == 201, body
    name = json.loads(body)["name"]
    end = time.monotonic() + 20
    while True:
        listed = json.loads(call(url + "/api/recordings")[1])["recordings"]
        if listed[0]["readings"] >= 5 or time.monotonic() > end:
            break
        time.sleep(0.05)
    assert listed[0]["name"] == name and listed[0]["running"] and listed[0]["readings"] >= 5, listed
    status, body = call(url + "/api/recordings/stop", "POST", token=token)
    assert status == 200 and json.loads(body)["name"] == name
    status, data = call(url + "/recordings/" + name)
    assert status == 200
    served = folder / "served.csv"
    served.write_bytes(data)

    local = folder / "local.csv"
    subprocess.run([ADCREAD, "--simulate", "--readings", "5", "--interval", "0", "--config",
                    str(folder / "bench.toml"), "-o", str(local)], env=steady_env(), check=True,
                   capture_output=True)
    theirs, ours = m.read_csv(served), m.read_csv(local)
    assert len(theirs) >= 5 and theirs.interrupted and theirs.simulated
    assert theirs.channels == ours.channels == [0, 1]
    assert theirs.names == ours.names and theirs.units == ours.units and theirs.scales == ours.scales
    for channel in ours.channels:
        assert np.all(theirs.volts[channel] == ours.volts[channel][0])
        np.testing.assert_array_equal(theirs.values[channel][:5], ours.values[channel])
    header = [line for line in data.decode().splitlines() if line.startswith("time_utc")]
    assert header == [line for line in local.read_text().splitlines() if line.startswith("time_utc")]


def test_the_servers_own_stop_ends_a_running_recording_with_its_summary(server):
    url, token, folder, process = server
    status, body = call(url + "/api/recordings", "POST", {"arguments": ["--rate", "100", "--continuous"]}, token)
    assert status == 201, body
    name = json.loads(body)["name"]
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=30) == 0
    last = (folder / "recordings" / name).read_text().splitlines()[-1]
    assert last.startswith("# summary: ") and "stopped by adcserve's stop (SIGTERM)" in last, last
