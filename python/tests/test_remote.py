"""Card(remote=...): the card that adcserve serves, read as a local one. The
server is ADCSERVE on the simulated card, with the bench each test gives
it; the local card for comparison is the wheel's simulated card."""
import csv
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import morvanteportio as m
from morvanteportio.errors import CardError

ADCSERVE = os.environ.get("ADCSERVE")


class Served:
    def __init__(self, **bench):
        if not ADCSERVE:
            pytest.skip("ADCSERVE names no adcserve program")
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
        env.update(bench)
        self.log = tempfile.NamedTemporaryFile("w+")
        self.process = subprocess.Popen([ADCSERVE, "--simulate", "--listen", "127.0.0.1:0"], env=env,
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

    def start(**bench):
        servers.append(Served(**bench))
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
