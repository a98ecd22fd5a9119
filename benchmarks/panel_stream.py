"""adcserve's panel under load, on loopback. Figures, not a test.

One adcserve on the simulated card converting in no time
(MORVANTE_SIM_CONVERSION_US=0), its panel reading both channels at RATE
readings a second (--panel-rate), streamed to PAGES pages for SECONDS:
PAGES - 1 plain clients of /api/stream (server-sent events, read by this
script) and one real page in headless Chromium, which draws.

    python3 benchmarks/panel_stream.py ADCSERVE [--pages 16] [--rate 10000] [--seconds 60]

It reports:
- readings lost in the streams: from the events' indexes (each "readings"
  event's first is the previous event's first plus its length), for every
  plain client and for the page (whose EventSource is watched), and streams
  the server dropped for falling behind;
- adcserve's processor time (all its threads, /proc/PID/stat) per streamed
  reading, and as a share of one core;
- the frames a second the page keeps while it draws (requestAnimationFrame
  callbacks counted in the page);
- the time from opening the page to its first drawn point, once on an idle
  server (the panel's reading starts with the page) and once with the plain
  clients streaming.

Without Chromium and its driver (Debian's chromium, chromium-driver and
python3-selenium) every page is a plain client and the page's figures are
left out, saying why.
"""
import argparse
import json
import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

FIRST = re.compile(rb'^\{"first": (\d+), "t": \[')
PANEL = re.compile(r"panel at (http://[^/\s]+)/(#token=[0-9a-fA-F]+)?")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("adcserve")
    parser.add_argument("--pages", type=int, default=16, help="pages streaming at once, the real one included")
    parser.add_argument("--rate", type=float, default=10000.0, help="the panel's readings a second")
    parser.add_argument("--seconds", type=float, default=60.0, help="how long they stream")
    parser.add_argument("--no-browser", action="store_true", help="plain clients only")
    parser.add_argument("--screenshot", help="a PNG of the page at the end, where given")
    parser.add_argument("--config", help="a bench file for adcserve (the channels' names and units)")
    a = parser.parse_args()
    if not 1 <= a.pages <= 64 or not 0 < a.seconds <= 3600:
        parser.error("--pages: 1 to 64; --seconds: up to 3600")
    return a


def start_server(program, rate, config, recordings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    env.update(MORVANTE_SIM_CONVERSION_US="0", MORVANTE_SIM_CH0="sine:2:1", MORVANTE_SIM_CH1="triangle:1.5:0.5")
    log = tempfile.NamedTemporaryFile("w+")
    command = [program, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--panel-rate", repr(rate),
               "--recordings", recordings]  # a folder of its own, not the user's
    if config:
        command += ["--config", config]
    process = subprocess.Popen(command, env=env, stderr=log, stdout=subprocess.DEVNULL)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        text = open(log.name).read()
        found = PANEL.search(text)
        if found and "0x280" in text:
            return process, found.group(1), found.group(1) + "/" + (found.group(2) or ""), log
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    sys.exit(f"adcserve did not start:\n{open(log.name).read()}")


def cpu_seconds(pid):
    """User and system time of all the process's threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Stream:
    """One plain client of /api/stream, its events parsed as they come:
    only each event's first index and length (the length of its "t")."""

    def __init__(self, base):
        host, port = base.removeprefix("http://").rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.sock.sendall(f"GET /api/stream HTTP/1.1\r\nHost: {host}:{port}\r\nAccept: text/event-stream\r\n\r\n"
                          .encode())
        self.sock.setblocking(False)
        self.buffer = b""
        self.head = None
        self.next = None     # the index the next event must start at
        self.received = 0    # readings
        self.lost = 0        # readings an event skipped
        self.dropped = None  # the server's reason, where it dropped this stream
        self.closed = False

    def feed(self, data):
        if not data:
            self.closed = True
            return
        self.buffer += data
        if self.head is None:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            self.head, self.buffer = self.buffer[:end].decode("latin-1"), self.buffer[end + 4:]
            if " 200 " not in self.head.split("\r\n")[0]:
                sys.exit(f"/api/stream answered: {self.head}")
        while True:
            end = self.buffer.find(b"\n\n")
            if end < 0:
                return
            event, self.buffer = self.buffer[:end], self.buffer[end + 2:]
            self.event(event)

    def event(self, text):
        kind, data = b"message", b""
        for line in text.split(b"\n"):
            if line.startswith(b"event: "):
                kind = line[7:]
            elif line.startswith(b"data: "):
                data = line[6:]
        if kind == b"hello":
            self.next = json.loads(data)["first"]
        elif kind == b"readings":
            found = FIRST.match(data)
            first, start = int(found.group(1)), found.end()
            length = data.count(b",", start, data.index(b"]", start)) + 1
            if self.next is not None and first > self.next:
                self.lost += first - self.next
            self.next = first + length
            self.received += length
        elif kind == b"dropped":
            self.dropped = json.loads(data)["why"]


class Pump(threading.Thread):
    """Reads every plain stream as its data comes, on a thread of its own,
    until stopped (or `longest_s` has passed): the streams are taken at
    their pace whatever the browser's driving holds up."""

    def __init__(self, streams, longest_s):
        super().__init__(daemon=True)
        self.streams, self.end = streams, time.monotonic() + longest_s
        self.halt = threading.Event()
        self.start()

    def run(self):
        selector = selectors.DefaultSelector()
        for s in self.streams:
            selector.register(s.sock, selectors.EVENT_READ, s)
        while not self.halt.is_set() and time.monotonic() < self.end and selector.get_map():
            for key, _ in selector.select(timeout=0.1):
                stream = key.data
                try:
                    stream.feed(stream.sock.recv(1 << 20))
                except BlockingIOError:
                    continue
                if stream.closed:
                    selector.unregister(stream.sock)
        selector.close()

    def stop(self):
        self.halt.set()
        self.join(timeout=30)

    def received(self):
        return [s.received for s in self.streams]

    def newest(self, page=None):
        """The index after the newest reading any stream (or the page) has had."""
        return max([s.next or 0 for s in self.streams] + [page["next"] or 0 if page else 0])


# Injected before the page's own scripts: counts the animation frames, and
# watches the page's EventSource as a plain client's events are watched.
WATCH = """
(() => {
  const b = window.__bench = {frames: 0, next: null, received: 0, lost: 0, dropped: null, drawnAt: null};
  const frame = () => { b.frames++; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const Native = window.EventSource;
  function Watched(url, options) {
    const source = new Native(url, options);
    source.addEventListener('hello', e => { b.next = JSON.parse(e.data).first; });
    source.addEventListener('readings', e => {
      const d = JSON.parse(e.data);
      if (b.next !== null && d.first > b.next) b.lost += d.first - b.next;
      b.next = d.first + d.t.length;
      b.received += d.t.length;
    });
    source.addEventListener('dropped', e => { b.dropped = JSON.parse(e.data).why; });
    return source;
  }
  Watched.prototype = Native.prototype;
  window.EventSource = Watched;
})();
"""

# Resolves with performance.now() (ms since the page's navigation began) at
# the first animation frame where a chart's canvas holds a drawn line: a
# pixel of the line's own colour, which neither the grid nor the axes have.
FIRST_DRAWN = """
const done = arguments[arguments.length - 1];
const limit = performance.now() + 20000;
function drawn() {
  for (const canvas of document.querySelectorAll('.chart canvas')) {
    if (!canvas.width || !canvas.height) continue;
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, g, b, a] = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]];
      if (a > 128 && Math.max(r, g, b) - Math.min(r, g, b) > 60) return true;
    }
  }
  return false;
}
function look() {
  if (drawn()) return done(performance.now());
  if (performance.now() > limit) return done(null);
  requestAnimationFrame(look);
}
look();
"""


def browser(window=(1280, 1000)):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", f"--window-size={window[0]},{window[1]}", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-extensions", "--disable-default-apps", "--disable-dev-shm-usage",
                     f"--user-data-dir={tempfile.mkdtemp(prefix='panel-bench-')}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_script_timeout(30)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    return driver


def open_page(driver, url):
    """Opens the panel; the milliseconds from the navigation's start to the
    first drawn point (None: none within 20 s)."""
    driver.get(url)
    return driver.execute_async_script(FIRST_DRAWN)


def save_whole_page(driver, path):
    """A PNG of the whole page, below the window's fold too."""
    import base64
    width, height = driver.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def watched(driver):
    """What the page's watcher has counted so far (None without a page)."""
    return driver.execute_script("return Object.assign({}, window.__bench)") if driver else None


def no_browser_reason():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "no python3-selenium"
    for program, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
        if not shutil.which(program):
            return f"no {program} ({package})"
    return None


def figures(a):
    why = "--no-browser" if a.no_browser else no_browser_reason()
    recordings = tempfile.TemporaryDirectory(prefix="panel-bench-")
    process, base, panel_url, log = start_server(a.adcserve, a.rate, a.config, recordings.name)
    driver = None
    try:
        if why is None:
            driver = browser()
            idle_ms = open_page(driver, panel_url)
            driver.get("about:blank")  # leaves the stream: the panel's reading stops
        plain = [Stream(base) for _ in range(a.pages - (0 if driver is None else 1))]
        pump = Pump(plain, a.seconds + 120)
        time.sleep(1.0)  # every stream joined and running
        loaded_ms = open_page(driver, panel_url) if driver else None
        page_before = watched(driver)
        counted, cpu_before, started = pump.received(), cpu_seconds(process.pid), time.monotonic()
        newest_before = pump.newest(page_before)
        time.sleep(a.seconds)
        after, cpu, elapsed = pump.received(), cpu_seconds(process.pid) - cpu_before, time.monotonic() - started
        page = watched(driver)
        newest = pump.newest(page)
        taken = newest - newest_before
        behind = [newest - (s.next or 0) for s in plain] or [0]
        if driver and a.screenshot:
            save_whole_page(driver, a.screenshot)
        pump.stop()
    finally:
        if driver:
            driver.quit()
        process.terminate()
        process.wait(timeout=30)
        recordings.cleanup()
    streamed = sum(after) - sum(counted)
    if page:
        streamed += page["received"] - page_before["received"]
    report(a, plain, page, page_before, streamed, cpu, elapsed, why,
           (idle_ms, loaded_ms) if driver else None, log, taken, behind)


def report(a, plain, page, page_before, streamed, cpu, elapsed, why, first_drawn, log, taken, behind):
    lost = sum(s.lost for s in plain) + (page["lost"] if page else 0)
    dropped = [s.dropped for s in plain if s.dropped] + ([page["dropped"]] if page and page["dropped"] else [])
    closed = sum(s.closed and not s.dropped for s in plain)
    print(f"{a.pages} pages ({len(plain)} plain clients{' + 1 in headless Chromium' if page else ''}) "
          f"at {a.rate:,.0f} readings a second, both channels, for {elapsed:.1f} s")
    print(f"readings taken by the panel: {taken / elapsed:,.0f} a second (of {a.rate:,.0f} asked)")
    print(f"readings streamed: {streamed:,} ({streamed / elapsed / a.pages:,.0f} a second a page); "
          f"at the end the plain streams were {min(behind):,} to {max(behind):,} readings behind the newest")
    print(f"readings lost in the streams: {lost:,}; streams dropped: {len(dropped)}; closed otherwise: {closed}")
    for why_dropped in sorted(set(dropped)):
        print(f"  dropped: {why_dropped}")
    print(f"adcserve's processor time: {cpu:.2f} s ({100 * cpu / elapsed:.0f} % of a core), "
          f"{1e6 * cpu / max(1, streamed):.2f} us per streamed reading")
    if page:
        fps = (page["frames"] - page_before["frames"]) / elapsed
        print(f"the page's frames a second while drawing: {fps:.1f}")
        idle_ms, loaded_ms = first_drawn
        def shown(ms):
            return "none within 20 s" if ms is None else f"{ms:.0f} ms"
        print(f"from opening the page to its first drawn point: {shown(idle_ms)} on an idle server, "
              f"{shown(loaded_ms)} beside {len(plain)} streams")
    else:
        print(f"no page in a browser: {why}")
    if a.screenshot and page:
        print(f"screenshot: {a.screenshot}")
    said = [line for line in open(log.name).read().splitlines() if "WARNING" in line or "dropped" in line]
    for line in said[:10]:
        print(f"  adcserve said: {line}")


if __name__ == "__main__":
    figures(arguments())
