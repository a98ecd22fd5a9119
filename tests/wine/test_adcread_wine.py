"""adcread.exe under Wine, on the stand-in DlPortIO.dll in simulator/: what
it writes, --check, a card that dies, and its exit statuses; and the Windows
archive, unpacked into an empty folder, where adcread.exe says that
DlPortIO.dll is missing and names the simulated card wherever it answers.
The program, the Wine loader of its bitness and cpack come from ADCREAD_EXE,
WINE and CPACK."""
import csv
import math
import os
import re
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

ADCREAD = os.environ["ADCREAD_EXE"]
BUILD = Path(ADCREAD).parent
WINE = os.environ["WINE"]
VERSION = os.environ["PROJECT_VERSION"]
ONE_CODE = 5.12 / 2047


def run(*args, exe=ADCREAD, **env):
    """adcread.exe's exit status and output. The output goes through files, not
    pipes: Wine's own service processes, started by the first program of a
    session, inherit them and outlive it."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_") and k != "WINEPATH"}
    full_env.update(env)
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        status = subprocess.run([WINE, str(exe), *args], env=full_env, stdout=out, stderr=err, timeout=120,
                                cwd=os.path.dirname(exe)).returncode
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


def test_a_run_in_parts_each_synced_joins_back_whole(tmp_path):
    # Windows names and flushes the parts its own way (FlushFileBuffers; a
    # path with a drive and backslashes): every part whole, the rows in order.
    r = run("--simulate", "--readings", "40", "--interval", "0", "--format", "csv", "--split-every", "1kB",
            "--sync-every", "0", "-o", f"Z:{tmp_path}\\run.csv".replace("/", "\\"))
    assert r.returncode == 0, r.stderr
    parts = sorted(tmp_path.glob("run-*-*.csv"))
    assert len(parts) >= 2 and "the run is in" in r.stderr
    rows = []
    for number, part in enumerate(parts, 1):
        text = part.read_text()
        assert f"# part: {number}" in text
        assert text.splitlines()[-1] == (f"# continued in: {parts[number].name}" if number < len(parts)
                                         else text.splitlines()[-1]) and text.endswith("\n")
        rows += [float(row[1]) for row in rows_of(text)[1]]
    assert len(rows) == 40 and rows == sorted(rows)
    assert parts[-1].read_text().splitlines()[-1].startswith("# summary: 40 readings taken")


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


# ---- The Windows archive, and the build folder laid out as it is -------------------------

RELEASE_FILES = {"MORVANTEPORTIO.DLL", "libMORVANTEPORTIO.dll.a", "MORVANTEPORTIO.lib", "morvanteportio.h",
                 "MORVANTEPORTIO.def", "adcread.exe", "adcserve.exe", "README.txt", "LICENSE.txt", "CHANGELOG.txt",
                 "simulator/DlPortIO.dll", "simulator/README.txt"}
TEXTS = ["README.txt", "LICENSE.txt", "CHANGELOG.txt", "simulator/README.txt"]


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """The ZIP that cpack makes of this build, and the empty folder it is unpacked into."""
    out = tmp_path_factory.mktemp("zip")
    made = subprocess.run([os.environ["CPACK"], "-G", "ZIP", "--config", str(BUILD / "CPackConfig.cmake"),
                           "-B", str(out)], capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    zips = list(out.glob("*.zip"))
    assert len(zips) == 1, zips
    folder = out / "unpacked"
    with zipfile.ZipFile(zips[0]) as z:
        z.extractall(folder)
    return zips[0], folder / zips[0].stem  # the one folder it holds


def test_the_archive_holds_the_release_with_the_stand_in_only_in_simulator(archive):
    path, _ = archive
    bits = "win32" if "wine64" not in os.path.basename(WINE) else "win64"
    assert path.name == f"morvanteportio-{VERSION}-{bits}.zip"
    listing = subprocess.run(["unzip", "-l", str(path)], capture_output=True, text=True, check=True).stdout
    paths = [line.split()[-1] for line in listing.splitlines()[3:-2]]
    top = f"morvanteportio-{VERSION}-{bits}/"
    assert all(p.startswith(top) for p in paths), listing  # one folder, named after the release and bitness
    names = {p[len(top):] for p in paths} - {"", "simulator/"}
    assert names == RELEASE_FILES, listing
    assert not any(n.endswith("DlPortIO.dll") and "/" not in n for n in names)


def test_the_archives_texts_open_in_notepad_and_its_readme_lists_its_files(archive):
    _, folder = archive
    for name in TEXTS:
        data = (folder / name).read_bytes()
        assert data.count(b"\n") == data.count(b"\r\n") > 5, f"{name} has lines that do not end in CRLF"
        data.decode("ascii")  # plain text, whatever code page Notepad reads it in
    readme = (folder / "README.txt").read_text()
    listed = re.findall(r"^    (\S+) {2,}", readme[readme.index("Files in this folder"):readme.index("Installing")],
                        re.M)
    assert {name.replace("\\", "/") for name in listed} == RELEASE_FILES, listed
    bits = "32-bit" if "wine64" not in os.path.basename(WINE) else "64-bit"
    assert f"MORVANTEPORTIO {VERSION} for Windows ({bits})" in readme


@pytest.fixture(params=["build folder", "unpacked archive"])
def place(request):
    """adcread.exe as it is in the build folder, or in the unpacked archive."""
    if request.param == "build folder":
        assert not (BUILD / "DlPortIO.dll").exists(), "no stand-in beside the programs of the real card"
        return BUILD / "adcread.exe"
    return request.getfixturevalue("archive")[1] / "adcread.exe"


def test_without_dlportio_adcread_exits_2_and_says_it_is_missing(place):
    r = run("--readings", "1", exe=place)
    assert r.returncode == 2, r.stderr
    assert "DlPortIO.dll is missing" in r.stderr and "--simulate" in r.stderr


def test_simulate_reads_the_bench_from_simulator_and_says_so(place):
    r = run("--simulate", "--readings", "1", "--interval", "0", "--format", "csv", exe=place)
    assert r.returncode == 0, r.stderr
    assert "# card: SIMULATED (the simulated card answered, not a real one)" in r.stdout.splitlines()
    row = rows_of(r.stdout)[1][0]
    assert abs(float(row[2]) - 1.25) <= ONE_CODE and abs(float(row[3]) + 3.30) <= ONE_CODE
    table = run("--simulate", "--readings", "1", "--interval", "0", exe=place)
    assert "SIMULATED card" in table.stdout.splitlines()[0]
    # adcread's closing line; Wine may add lines of its own after it (a
    # "wine client error" when its server is slow to answer, under load).
    closing = [line for line in table.stderr.splitlines() if line.startswith("adcread: ")]
    assert closing and closing[-1].endswith("; SIMULATED card"), table.stderr


def test_a_stand_in_found_on_the_path_is_named_even_without_simulate(place):
    # The stand-in where Windows looks for the driver: adcread was not asked
    # for the simulated card, and still says that it is the one that answers.
    path = f"Z:{place.parent / 'simulator'}"
    check = run("--check", exe=place, WINEPATH=path)
    assert check.returncode == 0 and "simulated: YES" in check.stdout, check.stdout + check.stderr
    r = run("--readings", "1", "--interval", "0", "--format", "jsonl", exe=place, WINEPATH=path)
    assert r.returncode == 0 and '"simulated": true' in r.stdout.splitlines()[0]


def utf16(text):
    return text.encode("utf-16-le")


@pytest.mark.parametrize("name", ["MORVANTEPORTIO.DLL", "adcread.exe", "adcserve.exe", "simulator/DlPortIO.dll"])
def test_each_file_carries_the_version_and_the_licence(archive, name):
    data = (archive[1] / name).read_bytes()
    for field, value in (("FileVersion", VERSION), ("ProductVersion", VERSION), ("OriginalFilename", name.split("/")[-1]),
                         ("LegalCopyright", "MIT License")):
        at = data.find(utf16(field))
        assert at >= 0 and utf16(value) in data[at:at + 200], f"{name}: {field} is not {value}"


def test_version():
    r = run("--version")
    assert r.returncode == 0 and r.stdout.strip() == f"adcread {VERSION}"


# ---- One card, one owner ------------------------------------------------------------------


def test_a_second_adcread_exe_on_the_real_cards_driver_is_refused(tmp_path):
    # A DlPortIO.dll that is not the stand-in: the card counts as the real one.
    idle = f"Z:{BUILD / 'idle-card'}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env["WINEPATH"] = idle
    out = tmp_path / "owner.csv"
    with open(tmp_path / "first.err", "w") as err:
        first = subprocess.Popen([WINE, ADCREAD, "--continuous", "--interval", "0.05", "--count", "1",
                                  "--format", "csv", "-o", "owner.csv"], env=env, cwd=tmp_path,
                                 stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (not out.exists() or out.read_text().count("\n2") < 2):
            time.sleep(0.1)
        assert out.exists() and "# card: the real card's library" in out.read_text()
        second = run("--readings", "1", "--interval", "0", WINEPATH=idle)
        assert second.returncode == 2, second.stderr
        assert "the card at 0x280 is held by adcread.exe (process " in second.stderr
    finally:
        first.kill()
        first.wait(timeout=60)
    # Its process gone, its hold is gone with it.
    third = run("--readings", "1", "--interval", "0", "--format", "csv", WINEPATH=idle)
    assert third.returncode == 0, third.stderr


def test_calibrate_replaces_the_bench_file_the_windows_way(tmp_path):
    # A bench file as Notepad writes it (CRLF), replaced at once by
    # MoveFileEx: the new scale in it, every other byte as it was.
    bench, dial = tmp_path / "bench.toml", tmp_path / "dial"
    before = '# rig 4\r\n[channel.0]\r\nname = "pressure"   # left\r\nunit = "bar"\r\nscale = { linear = { gain = 1.0 } }\r\n'
    bench.write_bytes(before.encode())
    dial.write_text("0")
    windows = lambda path: f"Z:{path}".replace("/", "\\")  # noqa: E731
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_") and k != "WINEPATH"}
    full_env["MORVANTE_SIM_CH0"] = f"dial:{windows(dial)}"
    inputs = [(-2.0, -5.3), (1.0, 2.2), (3.0, 7.2)]  # bar = 2.5 V - 0.3
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen([WINE, ADCREAD, "calibrate", "--channel", "0", "--config", windows(bench),
                                  "--simulate", "--count", "100", "--settle", "5",
                                  *[word for _, known in inputs for word in ("--point", str(known))]],
                                 env=full_env, stdout=out, stderr=err, cwd=os.path.dirname(ADCREAD))
        try:
            for number, (volts, _) in enumerate(inputs, 1):
                deadline = time.monotonic() + 60
                while f"point {number}: apply" not in (err.seek(0) or err.read()):
                    assert time.monotonic() < deadline and child.poll() is None, err.read()
                    time.sleep(0.05)
                (tmp_path / "dial.new").write_text(str(volts))
                os.replace(tmp_path / "dial.new", dial)
            assert child.wait(timeout=120) == 0
        finally:
            child.kill()
        out.seek(0)
        assert "worst residual" in out.read()
    after = bench.read_bytes().decode()
    lines, old = after.split("\r\n"), before.split("\r\n")
    assert lines[:4] + lines[5:] == old[:4] + old[5:]
    gain = float(re.search(r"gain = ([-0-9.e]+)", lines[4]).group(1))
    assert abs(gain - 2.5) < 0.01 and not list(tmp_path.glob("bench.toml.new-*"))
