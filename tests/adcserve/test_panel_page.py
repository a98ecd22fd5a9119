"""The panel's page in a browser, where it meets what the server may answer:
a token of --http-token-file that may hold any visible character (dashes,
underscores, and those a browser writes as %XX in an address, as '"'), which
the page must send whole, or every control request is refused 401; a
stream the server refuses (as many pages stream as it allows), which the
browser does not try again by itself; and a state that never comes, fails
or comes late, behind which the page hides nothing and piles up no
requests; and the script's modules, each served with a tag of its own.
Headless Chromium (Debian's chromium, chromium-driver,
python3-selenium); skipped where they are missing."""
import http.client
import os
import re
import shutil
import tempfile
import time
import urllib.parse

import pytest

from serving import Server

webdriver = pytest.importorskip("selenium.webdriver")

ADCSERVE = os.environ["ADCSERVE"]

TOKENS = {
    "hexadecimal_digits": "0123456789abcdef0123456789abcdef",
    "dashes_underscores_and_dots": "lab-3_panel.token-2026",
    "characters_an_address_escapes": 'lab"token"<of>-the-bench',
}


@pytest.fixture(scope="module")
def browser():
    if not shutil.which("chromedriver") and not os.path.exists("/usr/bin/chromedriver"):
        pytest.skip("no chromium-driver")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1000,800"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options)
    yield driver
    driver.quit()


@pytest.mark.parametrize("token", TOKENS.values(), ids=TOKENS.keys())
def test_the_page_sends_the_whole_token_of_its_address(browser, token):
    with tempfile.TemporaryDirectory(prefix="adcserve-token-") as folder:
        path = os.path.join(folder, "token")
        with open(path, "w") as f:
            f.write(token + "\n")
        server = Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                         "--http-token-file", path], env={**os.environ, "MORVANTE_SIM_CONVERSION_US": "0"})
        try:
            # As a user types it, escaping what an address cannot hold as it is.
            fragment = urllib.parse.quote(token, safe="-_.~")
            browser.get(f"http://127.0.0.1:{server.ports['http']}/#token={fragment}")
            stored = None
            for _ in range(100):  # 10 s at most
                stored = browser.execute_script("return sessionStorage.getItem('adcserve-token')")
                if stored is not None:
                    break
                time.sleep(0.1)
            assert stored == token
            for _ in range(100):  # shown once the page has the server's state
                if browser.find_element("id", "recordings").is_displayed():
                    break
                time.sleep(0.1)
            # A stop with nothing running: 409 with the token, 401 without it.
            browser.find_element("id", "stop").click()
            said = ""
            for _ in range(100):
                said = browser.find_element("id", "recordings-message").text
                if said:
                    break
                time.sleep(0.1)
            assert said == "no recording is running"
        finally:
            server.stop()


def test_a_page_refused_its_stream_says_so_and_streams_once_there_is_room(browser):
    """48 streams held by other pages: the 49th page is answered 503, says
    so, and streams by itself once one of the others has gone."""
    import socket
    server = Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"],
                    env={**os.environ, "MORVANTE_SIM_CONVERSION_US": "0"})
    others = []
    try:
        for _ in range(48):
            s = socket.create_connection(("127.0.0.1", server.ports["http"]), timeout=10)
            s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert s.recv(12) == b"HTTP/1.1 200"
            others.append(s)
        browser.get(f"http://127.0.0.1:{server.ports['http']}/")
        said = ""
        for _ in range(100):  # 10 s at most
            said = browser.find_element("id", "connection").text
            if "did not stream" in said:
                break
            time.sleep(0.1)
        assert "did not stream the readings" in said
        others.pop().close()
        for _ in range(150):  # it tries again within 3 s
            said = browser.find_element("id", "connection").text
            if said == "live":
                break
            time.sleep(0.1)
        assert said == "live"
    finally:
        for s in others:
            s.close()
        server.stop()


# ---- A state that is slow to come, or never does -----------------------------------

# The page's own fetch of /api/state, as a server or a network might answer
# it, put in before the page's script runs; it counts the requests asked,
# those under way at once (the most of them) and those the page gave up.
STATE_ANSWERS = {
    "never_answers": "new Promise(() => {})",
    "refused_by_the_network": "new Promise((_, no) => setTimeout(() => no(new TypeError('Failed to fetch')), 10))",
    "answers_503": "Promise.resolve(new Response('{\"error\": \"busy\"}', "
                   "{status: 503, headers: {'Content-Type': 'application/json'}}))",
    "answers_after_3_s": "new Promise((yes) => setTimeout(() => yes(real(input, init)), 3000))",
}
WRAPPED_FETCH = """
(() => {
  const real = window.fetch.bind(window);
  const asks = window.stateAsks = {asked: 0, underWay: 0, most: 0, givenUp: 0};
  window.fetch = (input, init) => {
    if (!String(input && input.url || input).endsWith('/api/state')) return real(input, init);
    asks.asked++;
    asks.most = Math.max(asks.most, ++asks.underWay);
    const signal = init && init.signal;
    const answer = new Promise((yes, no) => {
      if (signal) signal.addEventListener('abort', () => { asks.givenUp++; no(new DOMException('aborted', 'AbortError')); });
      ANSWER.then(yes, no);
    });
    return answer.finally(() => { asks.underWay--; });
  };
})();
"""
WATCHED_S = 9  # the page's life watched: the bound on a state request (4 s) and two more asks


@pytest.fixture(scope="module")
def token_server():
    with tempfile.TemporaryDirectory(prefix="adcserve-token-") as folder:
        path = os.path.join(folder, "token")
        with open(path, "w") as f:
            f.write(TOKENS["hexadecimal_digits"] + "\n")
        server = Server([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                         "--http-token-file", path], env={**os.environ, "MORVANTE_SIM_CONVERSION_US": "0"})
        try:
            yield server
        finally:
            server.stop()


@pytest.mark.parametrize("answer", list(STATE_ANSWERS))
def test_the_page_shows_its_sections_whatever_the_state_and_asks_for_it_one_at_a_time(browser, token_server, answer):
    script = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                     {"source": WRAPPED_FETCH.replace("ANSWER", STATE_ANSWERS[answer])})
    try:
        browser.get("about:blank")
        browser.get_log("browser")
        start = time.monotonic()
        browser.get(f"http://127.0.0.1:{token_server.ports['http']}/#token={TOKENS['hexadecimal_digits']}")
        # The recordings with Stop, and both charts, whatever the state does.
        shown = False
        while not shown and time.monotonic() - start < 5:
            shown = (browser.find_element("id", "recordings").is_displayed()
                     and browser.find_element("id", "stop").is_enabled()
                     and browser.execute_script("return [0, 1].every((c) => document.querySelector("
                                                "'#chart-' + c + ' canvas') !== null)"))
            time.sleep(0.1)
        assert shown, "the recordings, Stop and the charts within 5 s"
        time.sleep(max(0.0, WATCHED_S - (time.monotonic() - start)))
        asks = browser.execute_script("return window.stateAsks")
        card = browser.find_element("id", "card-state").text
        folder = browser.find_element("id", "folder").text
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    finally:
        browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script["identifier"]})
    assert asks["most"] == 1, asks
    assert asks["asked"] >= 2, asks  # asked again after each answer, or after giving one up
    if answer == "never_answers":
        assert asks["givenUp"] >= 1, asks
    if answer == "answers_after_3_s":
        assert card == "answering", card
    else:
        assert card.startswith("the server does not answer ("), card
    # The list asked for, the state or no state.
    assert folder not in ("", "\u2013") and not errors, (folder, errors)


# ---- The script's modules as the server serves them ---------------------------------

def fetched(port, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def test_each_module_the_page_imports_is_served_with_its_own_tag_and_asked_again_at_each_opening(token_server):
    """The modules as the browser finds them, from /panel.js through each
    one's imports: each a script under the page's policy, each with its own
    ETag, no-cache (the browser asks again at each opening), and 304 with
    no body while it is the same."""
    port = token_server.ports["http"]
    status, headers, _ = fetched(port, "/")
    assert status == 200 and "script-src 'self'" in headers["content-security-policy"], headers
    found, tags, waiting = set(), {}, ["/panel.js"]
    while waiting:
        path = waiting.pop()
        if path in found:
            continue
        found.add(path)
        status, headers, body = fetched(port, path)
        assert status == 200 and headers["content-type"].startswith("text/javascript"), (path, status, headers)
        assert headers["cache-control"] == "no-cache" and headers["etag"], (path, headers)
        tags[path] = headers["etag"]
        status, _, again = fetched(port, path, {"If-None-Match": headers["etag"]})
        assert status == 304 and again == b"", (path, status)
        waiting += ["/" + name for name in re.findall(r" from '\./([\w.]+\.js)'", body.decode())]
    assert {"/panel.js", "/stream.js", "/charts.js", "/recordings.js", "/ring.js", "/decimation.js"} <= found, found
    assert len(set(tags.values())) == len(tags), tags
