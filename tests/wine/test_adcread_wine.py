"""adcread.exe under Wine, on the stand-in DlPortIO.dll beside it: what it
writes, --check, a card that dies, and its exit statuses. The program and
the Wine loader of its bitness come from ADCREAD_EXE and WINE."""
import csv
import math
import os
import subprocess
import tempfile

import pytest

ADCREAD = os.environ["ADCREAD_EXE"]
WINE = os.environ["WINE"]
ONE_CODE = 5.12 / 2047


@pytest.fixture(scope="module", autouse=True)
def wineserver():
    """One wineserver for the whole module: each run then starts in a moment."""
    server = subprocess.Popen([os.environ["WINESERVER"], "-f", "-p"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    yield
    subprocess.run([os.environ["WINESERVER"], "-k"])
    server.wait(timeout=60)


def run(*args, **env):
    """adcread.exe's exit status and output. The output goes through files, not
    pipes: Wine's own service processes, started by the first program of a
    session, inherit them and outlive it."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    full_env.update(env)
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        status = subprocess.run([WINE, ADCREAD, *args], env=full_env, stdout=out, stderr=err, timeout=120,
                                cwd=os.path.dirname(ADCREAD)).returncode
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, status, out.read(), err.read())


def rows_of(text):
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    table = list(csv.reader(lines))
    return table[0], table[1:]


def test_csv_of_the_bench_set_by_the_environment():
    r = run("--simulate", "--readings", "3", "--interval", "0", "--format", "csv", MORVANTE_SIM_CH0="2.5")
    assert r.returncode == 0, r.stderr
    header, rows = rows_of(r.stdout)
    assert header == ["time_utc", "elapsed_s", "ch0_V", "ch1_V"]
    assert len(rows) == 3
    for row in rows:
        assert abs(float(row[2]) - 2.5) <= ONE_CODE and abs(float(row[3]) + 3.30) <= ONE_CODE


def test_check_names_the_stand_in_and_the_card():
    r = run("--simulate", "--check")
    assert r.returncode == 0, r.stderr
    assert "stand-in" in r.stdout and "answers at 0x280" in r.stdout


def test_a_card_that_dies_gives_good_readings_then_none():
    r = run("--simulate", "--count", "10", "--readings", "3", "--interval", "0", "--format", "csv",
            MORVANTE_SIM_CARD="dies-after:25")
    assert r.returncode == 0, r.stderr
    rows = rows_of(r.stdout)[1]
    assert [math.isnan(float(row[2])) for row in rows] == [False, False, True]
    assert [math.isnan(float(row[3])) for row in rows] == [False, True, True]


@pytest.mark.parametrize("args, env, status, words", [
    (["--simulate"], {"MORVANTE_SIM_CARD": "absent"}, 2,
     ["does not answer at 0x280", "stand-in", "MORVANTE_SIM_CARD='absent'"]),
    (["--simulate"], {"MORVANTE_SIM_CH0": "bogus"}, 2, ["MORVANTE_SIM_CH0='bogus'", "does not answer"]),
    (["--count", "0"], {}, 64, ["usage: adcread"]),
    (["--simulate", "--format", "xml"], {}, 64, ["usage: adcread"]),
], ids=["an absent card", "a refused bench value", "a bad count", "a bad format"])
def test_exit_statuses(args, env, status, words):
    r = run(*args, **env)
    assert r.returncode == status, r.stderr
    for word in words:
        assert word in r.stderr
