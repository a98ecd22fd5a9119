"""adcserve's /metrics, on --metrics's port and on the HTTP side (--http):
the page promtool accepts, what it says, and a real Prometheus on loopback
scraping two simulated servers with different bench files. The program comes from ADCSERVE; promtool and prometheus from
Debian's prometheus package."""
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest

from serving import Server

ADCSERVE = os.environ["ADCSERVE"]
OPENMETRICS = "application/openmetrics-text;version=1.0.0"

BENCHES = {
    "rig_a": '[channel.0]\nname = "pressure"\nunit = "bar"\nscale = { linear = { gain = 2.0, offset = 1.0 } }\n',
    "rig_b": '[channel.1]\nname = "oven"\nunit = "degC"\nscale = { linear = { gain = 100.0 } }\n',
}


def env(**more):
    e = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    e.update(more)
    return e


def fetch(url, accept=None, timeout=10):
    request = urllib.request.Request(url, headers={"Accept": accept} if accept else {})
    with urllib.request.urlopen(request, timeout=timeout) as r:
        return r.headers.get("Content-Type"), r.read().decode()


@pytest.fixture
def benches(tmp_path):
    paths = {}
    for name, text in BENCHES.items():
        paths[name] = tmp_path / f"{name}.toml"
        paths[name].write_text(text)
    return paths


def metrics_server(bench, **sim):
    return Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0",
                   "--http", "127.0.0.1:0", "--metrics-interval", "0.2", "--config", str(bench)], env=env(**sim))


# The two ports that serve /metrics: --metrics's, alone, and the HTTP side's.
PORTS = ["metrics", "http"]


def samples(page, name):
    """The values of metric `name`'s samples on the page."""
    return [float(line.rsplit(" ", 1)[1]) for line in page.splitlines() if line.startswith(name + "{")]


def wait_readings(url):
    """The page once both channels have a reading."""
    end = time.monotonic() + 30
    while time.monotonic() < end:
        _, page = fetch(url)
        counts = samples(page, "morvante_readings_total")
        if len(counts) == 2 and min(counts) >= 1:
            return page
        time.sleep(0.1)
    raise AssertionError(f"no readings in {page}")


@pytest.mark.parametrize("through", PORTS)
def test_the_page_in_both_formats_and_promtool_accepts_it(benches, through):
    with metrics_server(benches["rig_a"], MORVANTE_SIM_CH0="2.5", MORVANTE_SIM_CARD="working") as s:
        url = f"http://127.0.0.1:{s.ports[through]}/metrics"
        page = wait_readings(url)
        kind, om = fetch(url, accept=OPENMETRICS)
        assert kind.startswith("application/openmetrics-text; version=1.0.0")
        assert om.endswith("# EOF\n") and "# TYPE morvante_readings_without_value counter\n" in om
        assert "# UNIT morvante_channel_volts volts\n" in om
        assert not page.endswith("# EOF\n") and "# TYPE morvante_readings_without_value_total counter" in page
        host = socket.gethostname()
        labels = f'host="{host}",card="simulated",channel="0",name="pressure"'
        volts = float(page.split(f"morvante_channel_volts{{{labels}}} ")[1].split()[0])
        assert abs(volts - 2.5) < 0.003
        value = float(page.split(f'morvante_channel_value{{{labels},unit="bar"}} ')[1].split()[0])
        assert value == pytest.approx(2 * volts + 1, rel=1e-6)
        assert f'morvante_readings_without_value_total{{{labels}}} 0\n' in page
        checked = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True, text=True)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        if through == "metrics":  # the HTTP side's / is the panel
            kind, text = fetch(url.replace("/metrics", "/"))
            assert "/metrics" in text
        with pytest.raises(urllib.error.HTTPError) as refused:
            fetch(url.replace("/metrics", "/other"))
        assert refused.value.code == 404


@pytest.mark.parametrize("through", PORTS)
def test_a_silent_card_counts_readings_without_a_value(benches, through):
    with metrics_server(benches["rig_b"], MORVANTE_SIM_CARD="absent") as s:
        url = f"http://127.0.0.1:{s.ports[through]}/metrics"
        page = wait_readings(url)
        line = next(l for l in page.splitlines() if l.startswith("morvante_readings_without_value_total{")
                    and 'channel="1"' in l)
        assert int(line.split()[-1]) >= 1
        assert 'name="oven"' in line
        assert "NaN" in page


@pytest.mark.parametrize("through", PORTS)
def test_connections_that_send_nothing_do_not_hold_up_a_scrape(benches, through):
    """Eight connections open and silent (a browser's pre-connections, a
    port scanner): each is given two seconds for its request, so served one
    at a time they held a scrape up for sixteen."""
    with metrics_server(benches["rig_a"]) as s:
        port = s.ports[through]
        silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(8)]
        try:
            time.sleep(0.2)  # all taken by the server before the scrape comes
            start = time.monotonic()
            _, page = fetch(f"http://127.0.0.1:{port}/metrics", timeout=10)
            assert "morvante_channel_volts{" in page
            assert time.monotonic() - start < 6  # 16 s served one at a time
        finally:
            for c in silent:
                c.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_prometheus_scrapes_two_servers(benches, tmp_path):
    prometheus = shutil.which("prometheus")
    assert prometheus, "no prometheus: scripts/setup.sh installs Debian's prometheus package"
    with metrics_server(benches["rig_a"]) as a, metrics_server(benches["rig_b"]) as b:
        targets = [f"127.0.0.1:{a.ports['metrics']}", f"127.0.0.1:{b.ports['metrics']}"]
        config = tmp_path / "prometheus.yml"
        config.write_text("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          "scrape_configs:\n  - job_name: adcserve\n    static_configs:\n"
                          f"      - targets: {json.dumps(targets)}\n")
        port = free_port()
        log = open(tmp_path / "prometheus.log", "w")
        p = subprocess.Popen([prometheus, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                              f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log)
        try:
            base = f"http://127.0.0.1:{port}"
            end = time.monotonic() + 60
            while time.monotonic() < end:  # its start: slow on a busy machine
                try:
                    fetch(base + "/-/ready", timeout=2)
                    break
                except OSError:
                    time.sleep(0.2)
            ready = time.monotonic()
            series = []
            while time.monotonic() < ready + 10:
                _, text = fetch(base + "/api/v1/query?query=morvante_channel_volts")
                series = json.loads(text)["data"]["result"]
                if len(series) == 4:
                    break
                time.sleep(0.25)
            seen = sorted((s["metric"]["instance"], s["metric"]["channel"], s["metric"]["name"]) for s in series)
            assert seen == sorted([(targets[0], "0", "pressure"), (targets[0], "1", "ch1"),
                                   (targets[1], "0", "ch0"), (targets[1], "1", "oven")]), open(log.name).read()[-2000:]
        finally:
            p.terminate()
            p.wait(timeout=30)
            log.close()
