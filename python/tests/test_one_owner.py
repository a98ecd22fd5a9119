"""One card, one owner: a Card on the real card holds it for its process, and
a second program, Python or adcread, is refused, naming the first. (This
machine has no card: the hold comes before any port access, so it shows all
the same; the vm preset shows it on a real kernel with the card's ports.)"""
import datetime as dt
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import morvanteportio as m
from morvanteportio import _lock
from morvanteportio.writing import CsvWriter, Header
from morvanteportio.schedule import Totals

ROOT = Path(__file__).resolve().parents[2]
HOLDER = """
import sys, time, morvanteportio as m
card = m.Card()
card.in_port(0x284)  # the first port access: the card is held from before it
print("holding", flush=True)
time.sleep(60)
"""


@pytest.fixture
def holder():
    """Another process that holds the real card; its process ID."""
    p = subprocess.Popen([sys.executable, "-c", HOLDER], stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "holding"
        yield p
    finally:
        p.kill()
        p.wait(timeout=30)


def test_a_second_card_in_another_process_is_refused_naming_the_first(holder):
    with pytest.raises(m.CardBusyError) as e:
        m.Card().init()
    assert f"(process {holder.pid})" in str(e.value) and "share=True" in str(e.value)
    card = m.Card()
    with pytest.raises(m.CardBusyError):
        card.in_port(0x284)  # the refusal comes before the port access, whichever it is


def test_with_share_it_drives_the_card_anyway(holder):
    card = m.Card(share=True)
    assert card.shared and card.in_port(0x284) == 0xFF and card.init() is False  # no card on this machine


def test_adcread_is_refused_too_and_the_simulated_card_never(holder):
    adcread = os.environ.get("ADCREAD")
    if not adcread:
        pytest.skip("ADCREAD names no adcread program")
    r = subprocess.run([adcread, "--check"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "the card at 0x280 is held by python" in r.stderr
    assert f"(process {holder.pid})" in r.stderr and r.stdout == "", "refused before the probe"
    assert subprocess.run([adcread, "--simulate", "--check"], capture_output=True, timeout=60).returncode == 0
    with m.Card(simulate=True) as card:
        assert abs(card.read(0) - 1.25) < 0.01


def test_a_holder_killed_leaves_no_hold_behind(holder):
    holder.send_signal(signal.SIGKILL)
    holder.wait(timeout=30)
    card = m.Card()
    assert card.init() is False  # held, and no card on this machine
    card.close()


def test_cards_of_one_process_share_its_hold_until_the_last_lets_go():
    first, second = m.Card(), m.Card()
    first.in_port(0x284)
    second.in_port(0x284)
    first.close()
    r = subprocess.run([sys.executable, "-c", "import morvanteportio as m; m.Card().init()"], capture_output=True,
                       text=True, timeout=60)
    assert "CardBusyError" in r.stderr, "the second Card still holds it"
    second.close()
    r = subprocess.run([sys.executable, "-c", "import morvanteportio as m; m.Card().init()"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_a_recording_that_did_not_hold_the_card_says_so(tmp_path):
    path = tmp_path / "shared.csv"
    writer = CsvWriter(path, Header(dt.datetime.now(dt.timezone.utc), [0], 10, 1.0, "/lib/libmorvanteportio.so", "9",
                                    shared=True))
    writer.rows(np.array([0.0]), np.array([[1.25]], dtype=np.float32))
    writer.end(Totals(taken=1, shared=True))
    writer.close()
    text = path.read_text()
    assert "# shared: the card was not held for this run" in text and text.rstrip().endswith("; card not held")
    assert m.read_csv(path).shared


def test_the_names_of_the_hold_are_adcreads():
    header = (ROOT / "tools" / "card_library" / "card_lock.h").read_text()
    names = dict(re.findall(r'constexpr const char\* (\w+) = "([^"]+)"', header))
    assert (names["card_hold_name"], names["card_owner_prefix"]) == (_lock.HOLD_NAME, _lock.OWNER_PREFIX)
