"""adcserve's panel in a real browser: Debian's Chromium, headless, driven
through its chromium-driver by Selenium, against adcserve --simulate on
loopback with a bench file that names the channels and scales one.

- A sine and a triangle: both charts draw (a line of the series' colour on
  their canvas); a screenshot is kept in the build folder.
- Constant inputs: the values and volts the page shows are those that MEAS?
  on the SCPI port gives, to the digit the page prints; a recording started
  on the page (with the token of its address), stopped and downloaded there
  holds what an adcread recording of the same bench holds, as read_csv reads
  both; control requests without the token are refused, nothing done.
- A card that stops answering after the start's probe, a SCPI client
  whose reading holds it for 200 s, a recording whose readings queue behind
  it: within 5 s the page says the card does not answer, and shows its
  recordings with Stop; then 64 state requests given up leave the server
  serving at once.
- In each of a few time zones, the charts' times and the recordings' starts
  are in the zone the page names.
- A recording whose readings the server does not know (a part of a split
  run put in the folder by hand) is listed with a dash that says why.
- After every page: its console holds no error, and it asked nothing of any
  server but adcserve.

Environment: ADCSERVE, ADCREAD, OUTPUT (the folder the screenshot goes to).
Skips, saying why, where Chromium, its driver or Selenium is missing.
"""
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zoneinfo
from pathlib import Path

import pytest

from serving import Server, abandoned, still_serves

ADCSERVE = os.environ["ADCSERVE"]
ADCREAD = os.environ["ADCREAD"]
OUTPUT = Path(os.environ.get("OUTPUT", tempfile.gettempdir()))
PANEL = re.compile(r"panel at (http://127\.0\.0\.1:\d+)/#token=([0-9a-f]+)")
TOKEN_HEADER = "X-Adcserve-Token"
WAIT_S = 20  # loose: a page on a busy machine draws in well under a second


def missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "no Selenium for Python (Debian's python3-selenium; scripts/setup.sh installs it)"
    for program, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if not shutil.which(program):
            return f"no {program} on PATH (Debian's {package}; scripts/setup.sh installs it)"
    return None


pytestmark = pytest.mark.skipif(missing() is not None, reason=str(missing()))

# Channel 0 in bar through a linear scale, channel 1 in its volts.
BENCH = ('[channel.0]\nname = "pressure"\nunit = "bar"\nscale = { linear = { gain = 2.0, offset = 1.0 } }\n'
         '[channel.1]\nname = "supply"\n')
WAVES = {"MORVANTE_SIM_CH0": "sine:2:1", "MORVANTE_SIM_CH1": "triangle:1.5:0.5"}
STEADY = {"MORVANTE_SIM_CH0": "2.5", "MORVANTE_SIM_CH1": "-1.75"}


def environment(inputs):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    env.update(inputs)
    return env


class Panel:
    """adcserve with its panel, and what its start-up lines told."""

    def __init__(self, bench, recordings, inputs):
        self.server = Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                              "--config", str(bench), "--recordings", str(recordings)], env=environment(inputs))
        found = PANEL.search(self.server.log())
        assert found, self.server.log()
        self.base, self.token = found.groups()
        self.url = f"{self.base}/#token={self.token}"
        self.scpi = self.server.port

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body) of a request made outside the browser."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method, headers=headers or {})
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def recordings(self):
        status, _, body = self.request("GET", "/api/recordings")
        assert status == 200, body
        return json.loads(body)["recordings"]


@pytest.fixture(scope="module")
def bench(tmp_path_factory):
    path = tmp_path_factory.mktemp("bench") / "bench.toml"
    path.write_text(BENCH)
    return path


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--window-size=1280,1000", "--no-first-run", "--disable-gpu",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-extensions", "--disable-default-apps", "--disable-dev-shm-usage",
                     f"--user-data-dir={tmp_path_factory.mktemp('profile')}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    yield driver
    driver.quit()


def until(what, check, timeout=WAIT_S, every=0.05):
    """check()'s first true value within `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > end:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(every)


def opened(browser, panel):
    """The panel opened at the address adcserve printed, once its stream runs."""
    # An earlier test's page, gone with its server, is left first, and what
    # it logged is let go.
    browser.get("about:blank")
    browser.get_log("browser"), browser.get_log("performance")
    browser.get(panel.url)
    until("the page's first readings", lambda: browser.execute_script(
        "return document.querySelector('#now-0 .value').textContent.match(/[0-9]/) !== null"))
    return browser


def no_error_and_nothing_asked_elsewhere(browser, panel):
    """The page's console holds no error, and each request it made (the
    performance log's, and the page's own resource timings) went to adcserve."""
    errors = [entry for entry in browser.get_log("browser") if entry["level"] in ("SEVERE", "ERROR")]
    assert not errors, errors
    asked = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] in ("Network.requestWillBeSent", "Network.webSocketCreated"):
            asked.append(message["params"].get("request", message["params"]).get("url"))
    asked += browser.execute_script("return performance.getEntries().map(e => e.name)"
                                    ".filter(n => /^[a-z]+:/.test(n))")
    outside = [url for url in asked if not (url.startswith(panel.base + "/") or url.startswith("data:"))]
    assert asked and not outside, outside


def drawn_lines(browser):
    """For each chart, whether its canvas holds pixels of a line's colour
    (a saturated one, which neither the grid nor the axes have)."""
    return browser.execute_script("""
        return [0, 1].map(c => Array.from(document.querySelectorAll('#chart-' + c + ' canvas')).some(canvas => {
            if (!canvas.width || !canvas.height) return false;
            const p = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            for (let i = 0; i < p.length; i += 4)
                if (p[i + 3] > 128 && Math.max(p[i], p[i + 1], p[i + 2]) - Math.min(p[i], p[i + 1], p[i + 2]) > 60)
                    return true;
            return false;
        }));""")


def test_both_charts_draw_a_moving_input_and_the_page_is_kept_as_a_screenshot(browser, bench, tmp_path):
    panel = Panel(bench, tmp_path / "recordings", WAVES)
    with panel.server:
        opened(browser, panel)
        until("a line on both charts", lambda: all(drawn_lines(browser)))
        names = [browser.find_element("css selector", f"#now-{c} .name").text for c in (0, 1)]
        assert names == ["pressure (bar)", "supply (V)"], names
        assert browser.find_element("id", "simulated").is_displayed()
        shot = OUTPUT / "panel-browser" / "panel.png"
        shot.parent.mkdir(parents=True, exist_ok=True)
        browser.save_screenshot(str(shot))
        print(f"screenshot: {shot}")
        no_error_and_nothing_asked_elsewhere(browser, panel)


def scpi(port, *lines):
    """The answers to `lines` on adcserve's SCPI port, one a line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rw", newline="\n")
        answers = []
        for line in lines:
            f.write(line + "\n")
            f.flush()
            if "?" in line:  # a query: one answer line
                answers.append(f.readline().strip())
        return answers


def printed_number(text):
    """The number the page shows in `text` ("2.5000 V", "−1.750 bar"), and
    its digits after the point."""
    found = re.search(r"([-+\u2212]?)(\d+)(?:\.(\d+))?", text)
    assert found, text
    sign, whole, fraction = found.groups()
    return float(("-" if sign in "-\u2212" and sign else "") + whole + "." + (fraction or "0")), len(fraction or "")


def test_the_values_the_page_shows_are_the_instruments_to_the_printed_digit(browser, bench, tmp_path):
    panel = Panel(bench, tmp_path / "recordings", STEADY)
    with panel.server:
        opened(browser, panel)
        volts = [float(v) for v in scpi(panel.scpi, "MEAS:VOLT? (@0,1)")[0].split(",")]
        scaled = float(scpi(panel.scpi, "CALC:SCAL ON,(@0)", "MEAS:VOLT? (@0)")[0])
        shown = {
            "channel 0 in its unit": ("#now-0 .value", scaled, "bar"),
            "channel 0's volts": ("#now-0 .volts", volts[0], "V"),
            "channel 1 in volts": ("#now-1 .value", volts[1], "V"),
        }
        for row, (selector, expected, unit) in shown.items():
            text = browser.find_element("css selector", selector).text
            number, digits = printed_number(text)
            assert unit in text, (row, text)
            assert number == round(expected, digits) and digits >= 2, (row, text, expected)
        no_error_and_nothing_asked_elsewhere(browser, panel)


def adcread_recording(bench, folder, readings):
    path = folder / "adcread.csv"
    subprocess.run([ADCREAD, "--simulate", "--config", str(bench), "--readings", str(readings), "--interval", "0.01",
                    "--format", "csv", "--output", str(path)], env=environment(STEADY), check=True,
                   capture_output=True, timeout=60)
    return path


def clicked_link(browser, name):
    """The address of the list's download link of recording `name`, once
    clicked; None while there is none (the list is drawn again as the
    recordings change, so that a link found may be gone at its click)."""
    from selenium.common.exceptions import StaleElementReferenceException
    try:
        for link in browser.find_elements("css selector", "#recording-list a[download]"):
            if link.get_attribute("download") == name:
                href = link.get_attribute("href")
                link.click()
                return href
    except StaleElementReferenceException:
        pass
    return None


def columns(path):
    """A CSV recording's column names: its first line that is not a comment."""
    with open(path) as f:
        return next(line for line in f if not line.startswith("#")).rstrip("\n").split(",")


def test_a_recording_started_stopped_and_downloaded_on_the_page_reads_as_adcreads(browser, bench, tmp_path):
    import morvanteportio
    from selenium.webdriver.support.select import Select
    panel = Panel(bench, tmp_path / "recordings", STEADY)
    with panel.server:
        opened(browser, panel)
        form = browser.find_element("id", "start-form")
        field = form.find_element("name", "pace_value")
        field.clear()
        field.send_keys("100")
        for name, value in (("pace", "--rate"), ("span", "--continuous"), ("format", "csv")):
            Select(form.find_element("name", name)).select_by_value(value)
        assert browser.find_element("id", "arguments").text.startswith("--rate 100 --continuous ")
        browser.find_element("id", "start").click()
        running = until("a running recording listed", lambda: [r for r in panel.recordings() if r["running"]])
        name = running[0]["name"]
        until("readings in the recording", lambda: [r for r in panel.recordings() if r["readings"] >= 20])
        browser.find_element("id", "stop").click()
        until("the recording stopped", lambda: not any(r["running"] for r in panel.recordings()))
        href = until("the download link, clicked", lambda: clicked_link(browser, name))
        downloaded = browser.downloads / name
        until("the browser's download", lambda: downloaded.is_file() and not list(browser.downloads.glob("*.crdownload")))
        assert href == f"{panel.base}/recordings/{name}"
        status, headers, body = panel.request("GET", href.removeprefix(panel.base))
        assert status == 200 and headers["Content-Disposition"] == f'attachment; filename="{name}"'
        assert downloaded.read_bytes() == body
        no_error_and_nothing_asked_elsewhere(browser, panel)
    theirs_path = adcread_recording(bench, tmp_path, 5)
    assert columns(downloaded) == columns(theirs_path)
    ours, theirs = morvanteportio.read_csv(downloaded), morvanteportio.read_csv(theirs_path)
    assert len(ours) >= 20 and ours.channels == theirs.channels
    for c in theirs.channels:
        assert (ours.name(c), ours.unit(c)) == (theirs.name(c), theirs.unit(c))
        assert set(ours.volts[c].tolist()) == set(theirs.volts[c].tolist()) and len(set(theirs.volts[c].tolist())) == 1
        assert set(ours.values[c].tolist()) == set(theirs.values[c].tolist())


def listed_readings(browser):
    """The recordings list's readings cells, by name: (text, title)."""
    return browser.execute_script("""
        const cells = {};
        for (const tr of document.querySelectorAll('#recording-list tbody tr')) {
            const td = tr.querySelectorAll('td');
            cells[td[0].textContent] = [td[2].textContent, td[2].title];
        }
        return cells;""")


def test_a_recordings_readings_not_known_are_shown_as_such(browser, bench, tmp_path):
    folder = tmp_path / "recordings"
    folder.mkdir()
    head = ("# adcread 1.1.0\n# card: SIMULATED (the simulated card answered, not a real one)\n# library: sim.so\n"
            "# start: 2026-12-11T16:11:11.250000Z\n{part}# conversions per reading: 1\n# interval: 0.5 s\n# unit: V\n"
            "time_utc,elapsed_s,ch0_V\n2026-12-11T16:11:11.250000Z,0.000000,2.5\n")
    summary = "# summary: 1 reading taken, 0 skipped, 0 late (worst 0.0 ms), 0 without a value, in 0.0 s\n"
    # A part of a split run, put in the folder by hand: its summary counts the whole run.
    (folder / "copied-part.csv").write_text(head.format(part="# part: 2\n") + summary)
    (folder / "whole.csv").write_text(head.format(part="") + summary)
    panel = Panel(bench, folder, STEADY)
    with panel.server:
        opened(browser, panel)
        cells = until("the recordings listed", lambda: len(listed_readings(browser)) == 2 and listed_readings(browser))
        text, title = cells["copied-part.csv"]
        assert text == "\u2014" and "whole file" in title, cells
        assert cells["whole.csv"] == ["1", ""], cells
        no_error_and_nothing_asked_elsewhere(browser, panel)


# Requests that write or delete, each without the token or with a wrong
# one: 401, and nothing started, stopped or deleted.
CONTROLS = {
    "start": ("POST", "/api/recordings", {"arguments": ["--rate", "10", "--duration", "60"]}),
    "stop": ("POST", "/api/recordings/stop", {}),
    "delete": ("DELETE", "/api/recordings/{name}", None),
}
CREDENTIALS = {
    "no token": {},
    "a wrong token": {TOKEN_HEADER: "0" * 32},
    "the token as a cookie": {"Cookie": "token={token}; X-Adcserve-Token={token}"},
    "the token in the wrong header": {"Authorization": "Bearer {token}"},
}


@pytest.fixture(scope="module")
def steady_panel(bench, tmp_path_factory):
    panel = Panel(bench, tmp_path_factory.mktemp("recordings"), STEADY)
    with panel.server:
        yield panel


@pytest.mark.parametrize("credential", list(CREDENTIALS))
@pytest.mark.parametrize("control", list(CONTROLS))
def test_a_control_request_without_the_token_is_refused_and_does_nothing(steady_panel, control, credential):
    panel = steady_panel
    if not any(r["running"] for r in panel.recordings()):
        status, _, body = panel.request("POST", "/api/recordings", {"arguments": ["--rate", "10", "--continuous"]},
                                        {TOKEN_HEADER: panel.token})
        assert status == 201, body
    before = panel.recordings()
    name = before[0]["name"]
    method, path, body = CONTROLS[control]
    headers = {k: v.format(token=panel.token) for k, v in CREDENTIALS[credential].items()}
    status, reply_headers, reply = panel.request(method, path.format(name=name), body, headers)
    assert status == 401 and reply_headers["Content-Type"].startswith("application/json"), (status, reply)
    assert json.loads(reply)["error"]
    after = panel.recordings()
    assert [(r["name"], r["running"]) for r in after] == [(r["name"], r["running"]) for r in before]


# ---- A card that does not answer -----------------------------------------------------

DEAD = {"MORVANTE_SIM_CARD": "dies-after:1"}  # the start's probe answers, then nothing
# 2 x 1000 conversions, each timing out after 0.1 s: 200 s of the card's one converter.
LONG_READING = "VOLT:AVER:COUN 1000;:MEAS:VOLT? (@0,1)"
SHOWN_WITHIN_S = 5


def texts(browser, selector):
    """The texts of the elements `selector` finds, read at one moment (the
    page draws its list and its charts' labels anew as they change)."""
    return browser.execute_script("return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent)",
                                  selector)


def shown_with_a_dead_card(browser):
    """What the page must show whatever the card does: the card not
    answering, the recordings with the running one, and Stop to press."""
    card = browser.find_element("id", "card-state").text
    stop = browser.find_element("id", "stop")
    running = [row for row in texts(browser, "#recording-list tbody tr") if "running" in row]
    return (card == "not answering" and browser.find_element("id", "recordings").is_displayed()
            and stop.is_displayed() and stop.is_enabled() and running)


def test_with_the_card_dead_the_page_shows_it_not_answering_with_its_recordings_and_stop_within_5_s(browser, bench,
                                                                                                     tmp_path):
    panel = Panel(bench, tmp_path / "recordings", DEAD)
    with panel.server, socket.create_connection(("127.0.0.1", panel.scpi), timeout=10) as client:
        assert "answers at 0x280" in panel.server.log()
        client.sendall((LONG_READING + "\n").encode())  # never read: it holds the card's converter
        status, _, body = panel.request("POST", "/api/recordings", {"arguments": ["--rate", "10", "--continuous"]},
                                        {TOKEN_HEADER: panel.token})
        assert status == 201, body
        browser.get("about:blank")
        browser.get_log("browser"), browser.get_log("performance")
        start = time.monotonic()
        browser.get(panel.url)
        until("the card not answering, the recordings and Stop", lambda: shown_with_a_dead_card(browser),
              timeout=SHOWN_WITHIN_S)
        assert time.monotonic() - start < SHOWN_WITHIN_S
        assert "has not ended" in browser.find_element("id", "card-why").text
        shot = OUTPUT / "panel-browser" / "panel-dead-card.png"
        shot.parent.mkdir(parents=True, exist_ok=True)
        browser.set_window_size(1280, 1600)  # the recordings too, below the charts
        browser.save_screenshot(str(shot))
        browser.set_window_size(1280, 1000)
        print(f"screenshot: {shot}")
        no_error_and_nothing_asked_elsewhere(browser, panel)
        # Pages whose users gave up, as many as the server has connections.
        abandoned(panel.server.http_port, "/api/state", 64)
        still_serves(panel.server)


# ---- The page's times and their zone ----------------------------------------------------

# Zones whose offsets no other row shares: half an hour east, two hours
# west, and UTC itself.
ZONES = {"Asia/Kolkata": "UTC+05:30", "America/Noronha": "UTC\u221202:00", "UTC": "UTC+00:00"}


def clock_seconds(text):
    """Seconds into the day of a chart's "HH:MM" or "HH:MM:SS" label; None for another label."""
    found = re.fullmatch(r"(\d\d):(\d\d)(?::(\d\d))?", text.strip())
    return None if not found else int(found[1]) * 3600 + int(found[2]) * 60 + int(found[3] or 0)


def apart_s(a, b):
    """Seconds between two times of day, across midnight."""
    d = abs(a - b) % 86400
    return min(d, 86400 - d)


@pytest.fixture(scope="module")
def recorded_panel(bench, tmp_path_factory):
    """A panel with one recording made, for the zones' rows."""
    panel = Panel(bench, tmp_path_factory.mktemp("recordings"), STEADY)
    with panel.server:
        status, _, body = panel.request("POST", "/api/recordings", {"arguments": ["--readings", "3", "--interval", "0.01"]},
                                        {TOKEN_HEADER: panel.token})
        assert status == 201, body
        until("the recording ended", lambda: panel.recordings() and not panel.recordings()[0]["running"])
        yield panel


@pytest.mark.parametrize("zone", list(ZONES))
def test_the_charts_and_the_recordings_list_give_their_times_in_the_zone_the_page_names(browser, recorded_panel, zone):
    panel = recorded_panel
    browser.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": zone})
    try:
        opened(browser, panel)
        # The zone's offset, and its name as the browser gives it (Chromium
        # names Asia/Kolkata by its older name, Asia/Calcutta).
        said = browser.find_element("id", "zone").text
        assert re.fullmatch(re.escape(ZONES[zone]) + r" \([A-Za-z_/+-]+\)", said), said
        recording = panel.recordings()[0]
        started = datetime.datetime.fromisoformat(recording["started"].replace("Z", "+00:00"))
        local = started.astimezone(zoneinfo.ZoneInfo(zone)).strftime("%Y-%m-%d %H:%M:%S")
        row = until("the recording listed", lambda: [r for r in texts(browser, "#recording-list tbody tr")
                                                     if recording["name"] in r])
        assert local in row[0], (row, local)
        assert "Started" == browser.find_element("css selector", "#recording-list th:nth-child(2)").text
        # The chart's time axis: labels of the last ten seconds, in the zone.
        labels = until("the chart's time labels", lambda: [t for t in texts(browser, "#chart-0 .dygraph-axis-label-x")
                                                           if clock_seconds(t) is not None])
        now = datetime.datetime.now(zoneinfo.ZoneInfo(zone))
        now_s = now.hour * 3600 + now.minute * 60 + now.second
        nearest = min(apart_s(clock_seconds(t), now_s) for t in labels)
        assert nearest < 60, (labels, now.isoformat())
        no_error_and_nothing_asked_elsewhere(browser, panel)
    finally:
        browser.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": ""})
