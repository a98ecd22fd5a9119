"""Card(remote=...): the card that adcserve serves, read as a local one. The
server is ADCSERVE on the simulated card, with the bench each test gives
it; the local card for comparison is the wheel's simulated card."""
import csv
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import morvanteportio as m
from morvanteportio.errors import CardError

# What adcserve's own tests share: clients that keep the card busy, and how
# far a reading's time wanders from when the card took it.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "adcserve"))
from serving import STAMP_WITHIN_S, Dial, LongReadings, dial_misses, signal_wander, triangle  # noqa: E402

ADCSERVE = os.environ.get("ADCSERVE")


class Served:
    def __init__(self, options=(), **bench):
        if not ADCSERVE:
            pytest.skip("ADCSERVE names no adcserve program")
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
        env.update(bench)
        self.log = tempfile.NamedTemporaryFile("w+")
        self.process = subprocess.Popen([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0", "--http", "off", *options], env=env,
                                        stderr=self.log, stdout=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            text = open(self.log.name).read()
            found = re.search(r"listening on 127.0.0.1:(\d+)", text)
            if found and "0x280" in text:
                self.address = f"127.0.0.1:{found.group(1)}"
                return
            time.sleep(0.05)
        raise AssertionError(open(self.log.name).read())

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


@pytest.fixture
def served():
    servers = []

    def start(options=(), **bench):
        servers.append(Served(options, **bench))
        return servers[-1].address
    yield start
    for s in servers:
        s.stop()


def test_a_remote_card_reads_as_the_local_one(served):
    address = served()
    local = m.Card(simulate=True)
    with m.Card(remote=address) as remote, local:
        assert remote.simulated and remote.library_path == f"adcserve at {address}"
        for channel in (0, 1):
            for count in (1, 10):
                assert remote.read(channel, count) == local.read(channel, count)
        with pytest.raises(CardError, match="no ports"):
            remote.in_port(0x280)
        with pytest.raises(ValueError, match="at most 1000"):
            remote.read(0, 1001)


def test_a_full_server_says_so(served):
    """Beyond --max-clients the server answers one line and closes: the card
    is busy with others, not something other than adcserve."""
    address = served(["--max-clients", "1"])
    with m.Card(remote=address) as first:
        assert first.read(0, 1) is not None
        with pytest.raises(m.CardBusyError, match=f"adcserve at {re.escape(address)} is full: 1 clients are "
                                                  "connected, as many as its --max-clients allows"):
            m.Card(remote=address)
    # Its place is free again once the first is closed (the server sees it
    # go within a tenth of a second, later on a busy machine).
    end = time.monotonic() + 10
    while True:
        try:
            with m.Card(remote=address) as again:
                assert again.read(0, 1) is not None
            break
        except m.CardBusyError:
            assert time.monotonic() < end
            time.sleep(0.05)


def test_a_run_on_a_full_server_says_it_is_full(served, tmp_path):
    """A remote run takes a connection of its own beside the card's: where
    that one is refused, the server is full, whichever way the run is asked."""
    address = served(["--max-clients", "1"])
    runs = {
        "acquire": lambda card: card.acquire(readings=3, interval=0.01, output=str(tmp_path / "run.csv")),
        "stream": lambda card: next(iter(card.stream(readings=3, interval=0.01))),
    }
    for name, run in runs.items():
        end = time.monotonic() + 10  # the server sees the last card's connection go
        while True:
            try:
                card = m.Card(remote=address)
                break
            except m.CardBusyError:
                assert time.monotonic() < end
                time.sleep(0.05)
        with card:
            with pytest.raises(m.CardBusyError, match=f"adcserve at {re.escape(address)} is full"):
                run(card)
        assert not (tmp_path / "run.csv").exists(), name


def test_acquire_to_csv_writes_the_columns_of_a_local_run(served, tmp_path):
    address = served()
    runs = {}
    for name, card in (("remote", m.Card(remote=address)), ("local", m.Card(simulate=True))):
        with card:
            # Back to back: a busy machine skips nothing, and both runs have their five.
            run = card.acquire(readings=5, interval=0, count=2, output=tmp_path / f"{name}.csv")
        assert len(run) == 5
        lines = (tmp_path / f"{name}.csv").read_text().splitlines()
        rows = list(csv.reader(line for line in lines if not line.startswith("#")))
        runs[name] = (rows[0], [r[2:] for r in rows[1:]], run)
    assert runs["remote"][0] == runs["local"][0] == ["time_utc", "elapsed_s", "ch0_V", "ch1_V"]
    assert runs["remote"][1] == runs["local"][1]  # the same volts, written the same way
    assert np.array_equal(runs["remote"][2].volts[0], runs["local"][2].volts[0])


def test_a_card_without_a_value_stays_without_one(served):
    with m.Card(remote=served(MORVANTE_SIM_CARD="dies-after:3")) as card:
        values = [card.read(0, 1) for _ in range(4)]
    assert not np.isnan(values[0]) and np.isnan(values[-1])


@pytest.mark.parametrize("address, error", [
    ("nonsense", ValueError), ("::1:5025", ValueError), ("127.0.0.1:0", ValueError), ("127.0.0.1:1", CardError)])
def test_bad_addresses(address, error):
    with pytest.raises(error):
        m.Card(remote=address)


def test_the_live_view_draws_a_remote_card(served, tmp_path):
    from PIL import Image
    address = served(MORVANTE_SIM_CH0="sine:3:0.5")
    picture = tmp_path / "live.png"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    view = subprocess.run([sys.executable, "-m", "morvanteportio", "live", "--remote", address, "--duration", "1.5",
                           "--rate", "20", "--png", str(picture)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert view.returncode == 0, view.stderr
    with Image.open(picture) as frame:
        pixels = np.asarray(frame.convert("RGB"), dtype=np.int16)
    near = np.abs(pixels - np.array((31, 119, 180))).sum(axis=2) < 40
    rows = np.nonzero(near.any(axis=1))[0]
    assert len(rows) and rows.max() - rows.min() > 50, "channel 0's sine does not show"


# ---- A remote run is the server's acquisition -----------------------------------------

def summary_of(path):
    """The counts of a file's summary line: taken, skipped, late."""
    last = path.read_text().splitlines()[-1]
    found = re.match(r"# summary: (\d+) readings? taken, (\d+) skipped, (\d+) late", last)
    assert found, last
    return tuple(int(n) for n in found.groups())


@pytest.fixture
def fast(served):
    """A server whose conversions take no time: its schedule is the run's."""
    return served(MORVANTE_SIM_CONVERSION_US="0", MORVANTE_SIM_CH0="triangle:4:0.2")


def test_a_remote_acquire_records_every_reading_the_servers_schedule_took(fast, tmp_path):
    path = tmp_path / "remote.csv"
    places = []
    with m.Card(remote=fast) as card:
        run = card.acquire(readings=2000, interval=1e-3, output=path, on_reading=lambda r: places.append(r.index))
    taken, skipped, late = summary_of(path)
    assert len(places) == taken and all(b > a for a, b in zip(places, places[1:]))
    assert places[-1] - (len(places) - 1) <= skipped and places[-1] <= 1999, "each in its place in the schedule"
    assert taken + skipped == 2000, "a count of readings counts the schedule's, taken or skipped"
    assert (len(run), run.skipped, run.late) == (taken, skipped, late)
    assert np.all(np.diff(run.elapsed) > 0) and run.elapsed[0] >= 0, "the readings in the order they were taken"
    assert np.all(run.elapsed >= 0.001 * np.arange(len(run)) - 1e-9), "reading k of the file no earlier than k x 1 ms"
    back = m.read_csv(path)
    assert np.array_equal(back.elapsed, np.round(run.elapsed, 6)) and np.array_equal(back.volts[0], run.volts[0])
    assert not np.any(np.isnan(run.volts[0])) and not run.interrupted


@pytest.mark.parametrize("interval, duration", [(1e-3, 0.5), (0, 0.3)], ids=["timed", "back to back"])
def test_a_remote_duration_run_takes_nothing_at_or_after_its_end(fast, interval, duration):
    with m.Card(remote=fast) as card:
        run = card.acquire(duration=duration, interval=interval, channels=1)
    assert len(run) >= 1 and np.all(np.diff(run.elapsed) > 0)
    assert run.elapsed[-1] < duration
    if interval:
        assert len(run) + run.skipped <= round(duration / interval)


def test_a_remote_run_stopped_by_on_reading_keeps_what_the_server_took_before_its_abort(fast, tmp_path):
    path = tmp_path / "stopped.csv"
    seen = []
    with m.Card(remote=fast) as card:
        run = card.acquire(interval=1e-3, count=1, output=path, keep="all",
                           on_reading=lambda r: seen.append((r.index, r.elapsed, r.volts[0])) or len(seen) < 10)
        assert not np.isnan(card.read(0, 1)), "the card's connection still reads"
    taken, _, _ = summary_of(path)
    assert len(seen) == 10 and [i for i, _, _ in seen] == sorted({i for i, _, _ in seen})
    assert len(run) == taken >= 10, "every reading the server took is in the recording and its file"
    assert [(e, v) for _, e, v in seen] == list(zip(run.elapsed[:10].tolist(), run.volts[0][:10].tolist()))


def test_a_remote_stream_gives_the_servers_readings_in_order(fast):
    with m.Card(remote=fast) as card:
        readings = list(card.stream(readings=50, interval=1e-3, channels=0))
        assert not np.isnan(card.read(0, 1)), "a stream left behind holds nothing up"
    assert 1 <= len(readings) <= 50
    assert all(b.elapsed > a.elapsed and b.index > a.index for a, b in zip(readings, readings[1:]))
    assert readings[-1].index <= 49 and all(set(r.volts) == {0} for r in readings)


def test_a_remote_acquire_keeps_the_time_the_card_took_each_reading_however_long_it_waited(served, tmp_path):
    """Two other clients ask 1,000 conversions a channel over and over: the
    server's readings wait 50 to 100 ms for the card, its first too, and
    each one's time is still when the card took it: the triangle on
    channel 0 followed within 5 ms, and on channel 1 a dial turned at known
    times read at each reading's UTC (the Recording's start, when INITiate
    went, and its elapsed), within 5 ms."""
    dial = Dial(tmp_path / "dial")
    address = served(**triangle(), MORVANTE_SIM_CH1=f"dial:{dial.path}")
    others = [LongReadings(int(address.rsplit(":", 1)[1])) for _ in range(2)]
    try:
        assert all(other.answered.wait(20) for other in others)
        dial.start()
        with m.Card(remote=address) as card:
            # 40 to 80 readings on a quiet machine; 15 or so where the
            # other clients' readings take 400 ms of a busy one.
            run = card.acquire(duration=6, interval=0.01, count=1, channels=(0, 1))
    finally:
        dial.end()
        for other in others:
            other.end()
    assert run.late > 0, "the readings waited for the card"
    assert signal_wander(run.elapsed, run.volts[0]) <= STAMP_WITHIN_S
    start = run.start.timestamp()
    misses, told = dial_misses(dial, [(start + t, v) for t, v in zip(run.elapsed, run.volts[1])])
    assert told >= 10 and not misses, (told, misses[:5], dial.turns[:5])


def test_a_remote_triggered_run_makes_its_captures_here(served, tmp_path):
    path = tmp_path / "captures.csv"
    with m.Card(remote=served(MORVANTE_SIM_CH0="sine:2:20", MORVANTE_SIM_CONVERSION_US="0")) as card:
        run = card.acquire(readings=3, interval=1e-3, channels=0, count=1, trigger="ch0:rising:1", pre_trigger=2,
                           trigger_count=2, output=path)
    assert len(run) == 10 and run.trigger.tolist() == [False, False, True, False, False] * 2
    assert "; 2 captures of 2, 10 readings recorded" in path.read_text().splitlines()[-1]


@pytest.mark.parametrize("kwargs, error, says", [
    (dict(readings=1, count=1001), ValueError, "at most 1000"),
    (dict(readings=1, interval=1e5), ValueError, "refuses the run"),
    (dict(readings=10**10, interval=0), ValueError, "refuses the run"),
], ids=["a count above the server's", "an interval above the server's", "readings above the server's"])
def test_a_remote_run_beyond_the_servers_bounds_is_refused_before_any_reading(served, kwargs, error, says):
    with m.Card(remote=served()) as card:
        with pytest.raises(error, match=says):
            card.acquire(**kwargs)
        assert card.acquire(readings=2, interval=0).volts[0].size == 2, "the card goes on"


def test_ctrl_c_ends_a_remote_run_with_what_the_server_took_written(fast, tmp_path):
    path = tmp_path / "run.csv"
    code = f"""
        import json, os, signal, threading, numpy as np, morvanteportio as m
        threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        with m.Card(remote={fast!r}) as card:
            run = card.acquire(interval=1e-3, count=1, output={str(path)!r}, keep="all")
        again = m.read_csv({str(path)!r})
        print(json.dumps({{"readings": len(run), "interrupted": run.interrupted, "file_interrupted": again.interrupted,
                          "same": bool(np.array_equal(again.elapsed, np.round(run.elapsed, 6)))}}))
        """
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["interrupted"] and outcome["file_interrupted"] and outcome["same"]
    taken, _, _ = summary_of(path)
    assert outcome["readings"] == taken >= 1


def test_a_server_gone_mid_run_leaves_a_file_whose_summary_counts_its_rows(tmp_path):
    # The server is killed while readings it took are still held there: the
    # run ends with CardError, and its file counts what it holds, not what the
    # server had counted.
    server = Served(MORVANTE_SIM_CONVERSION_US="0")
    path = tmp_path / "cut.csv"
    try:
        killer = threading.Timer(1.0, server.process.kill)
        killer.start()
        with m.Card(remote=server.address) as card:
            with pytest.raises(CardError):
                card.acquire(readings=100_000, interval=5e-4, output=path)
        killer.join()
    finally:
        server.process.kill()
        server.process.wait(timeout=30)
        server.log.close()
    taken, _, _ = summary_of(path)
    rows = [line for line in path.read_text().splitlines() if line and not line.startswith("#")][1:]
    assert taken == len(rows) >= 1
    assert len(m.read_csv(path)) == taken


def test_a_remote_run_takes_markers_on_this_side(fast, tmp_path):
    """adcserve has no marker of its own: a remote run's markers are put on
    the rows here, as they come, and the spreadsheet form is written here."""
    path = tmp_path / "remote.csv"
    seen = []
    with m.Card(remote=fast) as card:
        def on_reading(reading):
            seen.append(reading)
            if len(seen) in (3, 4):
                card.mark(f"at {len(seen)}")
        # Back to back: a busy machine skips nothing, and the run has its ten.
        run = card.acquire(readings=10, interval=0, count=1, output=path, format="spreadsheet", locale="de",
                           markers=True, on_reading=on_reading)
    back = m.read_csv(path)
    assert [text for _, text in back.markers] == [text for _, text in run.markers] == ["at 3", "at 4"]
    assert "; 2 markers" in back.comments[-1]
