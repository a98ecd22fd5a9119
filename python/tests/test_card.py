"""Card on the simulated card: values, no reading, the ports, the schedule of
acquire, and the errors a user meets."""
import datetime as dt
import math
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import morvanteportio as m
from conftest import ONE_CODE


def test_the_package_is_the_installed_wheel_with_its_libraries():
    package = Path(m.__file__).resolve().parent
    assert Path(sys.prefix).resolve() in package.parents, f"{package} is not inside {sys.prefix}"
    assert (package / "lib" / "libmorvanteportio.so").is_file()
    assert (package / "lib" / "libmorvanteportio-sim.so").is_file()


@pytest.fixture(scope="module")
def card():
    with m.Card(simulate=True) as c:
        yield c


def test_reads_both_channels_of_the_default_bench(card):
    assert card.simulated and card.present
    assert card.library_path.endswith("libmorvanteportio-sim.so")
    assert abs(card.read(0, count=10) - 1.25) <= ONE_CODE
    assert abs(card.read(1) + 3.30) <= ONE_CODE
    assert isinstance(card.read(1), float)


def test_reaches_the_ports_themselves(card):
    card.out_port(0x282, 0xFF)  # start channel 1 by hand
    for _ in range(100000):
        if not card.in_port(0x284) & 0x02:
            break
    code = (card.in_port(0x282) << 4) | (card.in_port(0x283) >> 4)
    assert abs((code - 2047.5) * ONE_CODE + 3.30) <= ONE_CODE
    assert card.in_port(0x300) == 0xFF


# Every bound an argument can break: a ValueError, never clamped, never a
# TypeError from deeper down.
BAD_CALLS = {
    "channel 2": lambda c: c.read(2), "channel -1": lambda c: c.read(-1), "channel '0'": lambda c: c.read("0"),
    "channel True": lambda c: c.read(True), "channel 0.0": lambda c: c.read(0.0),
    "count 0": lambda c: c.read(0, 0), "count 2**31": lambda c: c.read(0, 2**31), "count 1.5": lambda c: c.read(0, 1.5),
    "count numpy 2**31": lambda c: c.read(0, np.int64(2**31)),
    "port -1": lambda c: c.in_port(-1), "port 0x10000": lambda c: c.in_port(0x10000),
    "value 256": lambda c: c.out_port(0x280, 256), "value -1": lambda c: c.out_port(0x280, -1),
    "out port 0x10000": lambda c: c.out_port(0x10000, 0),
    "a channel twice": lambda c: c.acquire(3, 0.1, channels=(0, 0)), "no channel": lambda c: c.acquire(3, 0.1, channels=()),
    "acquire channel 2": lambda c: c.acquire(3, 0.1, channels=(2,)), "channels 'both'": lambda c: c.acquire(3, 0.1, channels="both"),
    "negative interval": lambda c: c.acquire(3, -1), "NaN interval": lambda c: c.acquire(3, float("nan")),
    "interval below 10 us": lambda c: c.acquire(3, 1e-6), "interval of 9.2e9 s": lambda c: c.acquire(3, 9.2e9),
    "negative readings": lambda c: c.acquire(-1, 0.1), "readings 2.5": lambda c: c.acquire(2.5, 0.1),
    "readings past 10^12": lambda c: c.acquire(10**12 + 1, 0.1),
    "count -5": lambda c: c.acquire(3, 0.1, count=-5), "duration 0": lambda c: c.acquire(duration=0),
    "duration infinite": lambda c: c.acquire(duration=float("inf")),
    "readings and duration": lambda c: c.acquire(3, 0.1, duration=1),
    "stream with count 0": lambda c: next(c.stream(3, 0, count=0)),
}


@pytest.mark.parametrize("call", list(BAD_CALLS.values()), ids=list(BAD_CALLS))
def test_a_bad_argument_is_a_value_error_that_touches_nothing(card, call):
    with pytest.raises(ValueError):
        call(card)


def test_acquire_gives_numpy_arrays_on_a_schedule_that_does_not_drift(card):
    run = card.acquire(readings=6, interval=0.05, count=5)
    assert len(run) == 6 and run.channels == [0, 1]
    assert run.elapsed.dtype == np.float64 and run.elapsed.shape == (6,)
    for channel, volts in run.volts.items():
        assert volts.dtype == np.float32 and volts.shape == (6,)
    assert np.all(np.abs(run.volts[0] - 1.25) <= ONE_CODE)
    # Exact times are proven on a scripted clock (test_schedule_*); on a busy
    # machine a reading is never early, and late by no more than a process
    # held off for a second would make it.
    for k, t in enumerate(run.elapsed):
        assert k * 0.05 <= t < k * 0.05 + 1.5, f"reading {k} at {t} s"
    assert list(run.elapsed) == sorted(run.elapsed)
    assert run.count == 5 and run.interval == 0.05
    assert run.start.tzinfo is not None
    times = run.times()
    assert times.dtype == np.dtype("datetime64[us]")
    assert (times[-1] - times[0]) / np.timedelta64(1, "ms") == pytest.approx(run.elapsed[-1] * 1e3 - run.elapsed[0] * 1e3, abs=1)


def test_acquire_one_channel_or_none_at_all(card):
    run = card.acquire(readings=2, interval=0, channels=(1,))
    assert run.channels == [1] and run.volts[1].shape == (2,)
    empty = card.acquire(readings=0, interval=1)
    assert len(empty) == 0 and empty.volts[0].shape == (0,)


# ---- Other benches, in a child process -------------------------------------------


def test_no_reading_is_nan_and_a_reading_past_its_time_is_late_or_skipped(child):
    result = child("""
        import json, math, numpy as np, morvanteportio as m
        with m.Card(simulate=True) as card:   # the probe is conversion 1
            good = [card.read(0, count=1), card.read(1, count=1)]   # conversions 2 and 3; then the card dies
            gone = card.read(0, count=2)
            run = card.acquire(readings=2, interval=0.15, count=1)
        print(json.dumps({"good": good, "gone": math.isnan(gone), "present": card.present,
                          "run_nan": np.isnan(run.volts[0]).tolist(), "late": run.late, "skipped": run.skipped}))
        """, MORVANTE_SIM_CARD="dies-after:3")
    assert abs(result["good"][0] - 1.25) <= ONE_CODE and abs(result["good"][1] + 3.30) <= ONE_CODE
    assert result["gone"] and result["present"], "a dead card reads NaN; the flag stays until the next probe"
    assert result["run_nan"] and all(result["run_nan"])
    # Reading 0 of a dead card takes at least 0.2 s, past reading 1's 0.15 s:
    # taken late, or skipped if the machine held the run off a further interval.
    assert result["late"] + result["skipped"] == 1 and len(result["run_nan"]) + result["skipped"] == 2


# A refused bench value leaves the card silent rather than playing the default.
@pytest.mark.parametrize("variable, value", [("MORVANTE_SIM_CARD", "absent"), ("MORVANTE_SIM_CH0", "2.5V")],
                         ids=["an absent card", "a refused bench value"])
def test_a_card_that_does_not_answer_raises_on_entry_and_quotes_the_bench(child, variable, value):
    result = child("""
        import json, morvanteportio as m
        try:
            with m.Card(simulate=True):
                print(json.dumps("entered"))
        except m.CardNotAnsweringError as e:
            print(json.dumps(str(e)))
        """, **{variable: value})
    assert "does not answer" in result and f"{variable}='{value}'" in result


def test_reading_before_the_probe_is_an_error(child):
    result = child("""
        import json, morvanteportio as m
        card = m.Card(simulate=True)
        try:
            card.read(0)
        except m.CardError as e:
            print(json.dumps(str(e)))
        """)
    assert "probe it first" in result


def test_a_sine_set_by_the_environment_in_per_conversion_time(child):
    # Conversion n samples at n ms, whenever the scheduler runs this host; the
    # probe is conversion 0, reading k conversion k + 1.
    values = child("""
        import json, morvanteportio as m
        with m.Card(simulate=True) as card:
            print(json.dumps(card.acquire(readings=20, interval=0, channels=(0,), count=1).volts[0].tolist()))
        """, MORVANTE_SIM_CH0="sine:2:50", MORVANTE_SIM_CONVERSION_US="1000", MORVANTE_SIM_TIME="per-conversion")
    assert len(values) == 20
    for k, v in enumerate(values):
        assert abs(v - 2 * math.sin(2 * math.pi * 50 * (k + 1) * 0.001)) <= ONE_CODE, f"reading {k}: {v}"


@pytest.mark.parametrize("rows", [2000, 200000])
def test_a_replay_starts_at_its_first_row_however_long_the_host_waits(child, tmp_path, rows):
    # One row a second, each its own value. However long the simulator takes
    # to read the file and the host waits before it probes, the probe's
    # conversion is the first row (its code stays latched on the data ports),
    # and so is a reading right after it.
    path = tmp_path / "recording.csv"
    lines = ["# adcread test", "time_utc,elapsed_s,ch0_V,ch1_V"]
    lines += [f"t,{float(k):.6f},{-5 + (k % 1000) * 0.01:.9g},0" for k in range(rows)]
    path.write_text("\n".join(lines) + "\n")
    probe_code, volts = child("""
        import json, time, morvanteportio as m
        lib = m.Card(simulate=True)._lib
        time.sleep(0.5)
        assert lib.Init() == 1
        code = lib.in_port(0x280) << 4 | lib.in_port(0x281) >> 4
        print(json.dumps([code, lib.readad(0)]))
        """, MORVANTE_SIM_CH0=f"replay:{path}")
    assert probe_code == round(-5 / ONE_CODE + 2047.5), "the probe converted another row than the first"
    assert abs(volts - -5.0) <= ONE_CODE, f"{volts} V, not the first row's -5 V"


@pytest.fixture(scope="module")
def decimal_comma_locale(tmp_path_factory):
    """fr_FR.UTF-8, made here with localedef: the folder for LOCPATH."""
    folder = tmp_path_factory.mktemp("locales")
    made = subprocess.run(["localedef", "-i", "fr_FR", "-f", "UTF-8", str(folder / "fr_FR.UTF-8")],
                          capture_output=True, text=True)
    assert made.returncode == 0, f"cannot make fr_FR.UTF-8 (Debian's locales package): {made.stdout}{made.stderr}"
    return folder


def test_a_host_in_a_decimal_comma_locale_gets_the_bench_it_asked_for(child, decimal_comma_locale):
    result = child("""
        import json, locale, morvanteportio as m
        locale.setlocale(locale.LC_ALL, "")
        with m.Card(simulate=True) as card:
            print(json.dumps([locale.localeconv()["decimal_point"], card.read(0), card.read(1)]))
        """, LC_ALL="fr_FR.UTF-8", LOCPATH=str(decimal_comma_locale), MORVANTE_SIM_CH0="2.5",
        MORVANTE_SIM_CH1="sine:1.5:1e-6:-0.25")
    point, ch0, ch1 = result
    assert point == ","
    assert abs(ch0 - 2.5) <= ONE_CODE
    assert abs(ch1 - -0.25) <= ONE_CODE


# ---- Finding the library -----------------------------------------------------------


def test_a_missing_library_says_where_it_looked(tmp_path, monkeypatch):
    with pytest.raises(m.LibraryNotFoundError) as e:
        m.Card(library=tmp_path / "libmorvanteportio.so")
    assert str(tmp_path / "libmorvanteportio.so") in str(e.value) and "no such file" in str(e.value)
    monkeypatch.setattr(m._library, "PACKAGE_LIB", tmp_path)
    with pytest.raises(m.LibraryNotFoundError) as e:
        m.Card()
    text = str(e.value)
    for place in ["(this package)", "libmorvanteportio.so.1 (the system's search)"]:
        assert place in text


def test_a_library_that_is_named_is_never_passed_over(tmp_path, monkeypatch):
    monkeypatch.setenv("MORVANTEPORTIO_LIBRARY", str(tmp_path / "elsewhere.so"))
    with pytest.raises(m.LibraryNotFoundError) as e:
        m.Card()
    assert "elsewhere.so (MORVANTEPORTIO_LIBRARY): no such file" in str(e.value)
    assert "this package" not in str(e.value), "no falling back to another library"


@pytest.mark.parametrize("how", ["argument", "variable"])
def test_a_file_that_is_not_the_card_library_is_refused_by_name(monkeypatch, how):
    other = "/lib/x86_64-linux-gnu/libz.so.1"
    if how == "variable":
        monkeypatch.setenv("MORVANTEPORTIO_LIBRARY", other)
    with pytest.raises(m.LibraryNotFoundError) as e:
        m.Card(library=other if how == "argument" else None)
    assert "is not the card library: it lacks Init" in str(e.value)


def test_the_variable_comes_before_the_package(tmp_path, monkeypatch):
    monkeypatch.setenv("MORVANTEPORTIO_LIBRARY", str(Path(m.__file__).parent / "lib" / "libmorvanteportio-sim.so"))
    card = m.Card()
    assert card.library_path.endswith("libmorvanteportio-sim.so") and card.simulated


@pytest.mark.parametrize("file, simulated", [("libmorvanteportio-sim.so", True), ("libmorvanteportio.so", False)],
                         ids=["simulated card's", "real card's"])
def test_which_card_a_library_drives_goes_with_the_library_not_its_name(tmp_path, file, simulated):
    # Under a neutral name, in a folder of its own: only the library can tell.
    copy = tmp_path / "libcard.so"
    shutil.copyfile(Path(m.__file__).parent / "lib" / file, copy)
    assert m.Card(library=copy).simulated is simulated


def test_simulate_refuses_the_real_cards_library(tmp_path, monkeypatch):
    # The package's own copy of the simulated card is the real card's library.
    shutil.copyfile(Path(m.__file__).parent / "lib" / "libmorvanteportio.so", tmp_path / "libmorvanteportio-sim.so")
    monkeypatch.setattr(m._library, "PACKAGE_LIB", tmp_path)
    with pytest.raises(m.LibraryNotFoundError) as e:
        m.Card(simulate=True)
    assert "is the real card's library" in str(e.value)


def test_without_numpy_the_import_says_which_python_to_use():
    code = "import sys; sys.modules['numpy'] = None; import morvanteportio"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "morvanteportio needs NumPy" in result.stderr and "/usr/bin/python3 -m venv" in result.stderr


def elf_header(bits):
    return b"\x7fELF" + bytes([1 if bits == 32 else 2, 1, 1]) + bytes(57)


def pe_header(machine):
    head = bytearray(0x200)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", head, 0x84, machine)
    return bytes(head)


@pytest.mark.parametrize("name, content, words", [
    ("lib32.so", elf_header(32), ["32-bit library", "this Python is 64-bit"]),
    ("MORVANTEPORTIO.DLL", pe_header(0x014C), ["Windows DLL"]),
    ("MORVANTEPORTIO64.DLL", pe_header(0x8664), ["Windows DLL"]),
])
def test_a_library_of_another_bitness_or_system_is_refused_plainly(tmp_path, name, content, words):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(m.WrongBitnessError) as e:
        m.Card(library=path)
    for word in words:
        assert word in str(e.value)


@pytest.mark.parametrize("content, kind", [
    (elf_header(64), ("ELF", 64)), (elf_header(32), ("ELF", 32)),
    (pe_header(0x014C), ("PE", 32)), (pe_header(0x8664), ("PE", 64)), (b"#!/bin/sh\n", (None, None)),
])
def test_file_bits_reads_the_headers(tmp_path, content, kind):
    path = tmp_path / "f"
    path.write_bytes(content)
    assert m._library.file_bits(path) == kind


# ---- NumPy's numbers, streams, and runs that end early --------------------------------


def test_numpys_own_numbers_are_taken(card):
    assert abs(card.read(np.int64(0), count=np.int64(10)) - 1.25) <= ONE_CODE
    assert abs(card.read(np.int32(1)) + 3.30) <= ONE_CODE
    run = card.acquire(readings=np.int64(2), interval=np.float64(0), channels=np.array([1]), count=np.int16(2))
    assert run.channels == [1] and len(run) == 2
    assert card.in_port(np.uint16(0x300)) == 0xFF


def test_a_channel_given_as_an_int_is_that_channel(card):
    run = card.acquire(readings=2, interval=0, channels=1)
    assert run.channels == [1] and np.all(np.abs(run.volts[1] + 3.30) <= ONE_CODE)


def test_read_takes_ten_conversions_as_acquire_and_adcread_do(card):
    import inspect
    assert inspect.signature(m.Card.read).parameters["count"].default == 10
    assert inspect.signature(m.Card.acquire).parameters["count"].default == 10


def test_stream_gives_readings_one_by_one_on_the_schedule(card):
    readings = list(card.stream(readings=3, interval=0.01, channels=(0,), count=2))
    # Each in its place, none before its time. On a busy machine a reading
    # taken more than an interval late lets the next one's time pass, and the
    # schedule skips it (its rule, on a scripted clock in test_schedule.py):
    # a gap in the indices, never one out of order or twice.
    indices = [r.index for r in readings]
    assert indices[0] == 0 and indices == sorted(set(indices)) and set(indices) <= {0, 1, 2}
    assert all(r.elapsed >= r.index * 0.01 - 1e-9 for r in readings)
    assert all(abs(r.volts[0] - 1.25) <= ONE_CODE and list(r.volts) == [0] for r in readings)
    assert [r.elapsed for r in readings] == sorted(r.elapsed for r in readings)
    assert readings[0].time.tzinfo is not None


def test_acquire_for_a_duration_stops_before_its_end(card):
    run = card.acquire(duration=0.2, interval=0.05, count=1)
    assert 1 <= len(run) + run.skipped <= 4 and np.all(run.elapsed < 0.2)


def test_on_reading_sees_each_reading_and_can_end_the_run(card):
    seen = []
    run = card.acquire(interval=0, count=1, on_reading=lambda r: seen.append(r.index) or len(seen) < 3)
    assert seen == [0, 1, 2] and len(run) == 3


def test_progress_calls_back_after_each_reading(card):
    calls = []
    card.acquire(readings=3, interval=0, count=1, progress=lambda taken, planned, elapsed: calls.append((taken, planned)))
    assert calls == [(1, 3), (2, 3), (3, 3)]


def test_output_refuses_a_file_that_holds_something(card, tmp_path):
    path = tmp_path / "keep.csv"
    path.write_text("precious\n")
    with pytest.raises(ValueError, match="overwrite=True"):
        card.acquire(readings=1, interval=0, output=path)
    assert path.read_text() == "precious\n"
    card.acquire(readings=1, interval=0, output=path, overwrite=True)
    assert len(m.read_csv(path)) == 1


def test_ctrl_c_returns_the_readings_so_far_and_leaves_the_file_whole(child, tmp_path):
    # A run of 2 s at 10 ms, interrupted after 1 s: the Recording holds the
    # readings taken, and the file holds the same, with its summary.
    path = tmp_path / "run.csv"
    result = child(f"""
        import json, os, signal, threading, numpy as np, morvanteportio as m
        threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        with m.Card(simulate=True) as card:
            run = card.acquire(duration=2, interval=0.01, count=1, output={str(path)!r})
        again = m.read_csv({str(path)!r})
        print(json.dumps({{"readings": len(run), "interrupted": run.interrupted, "last": float(run.elapsed[-1]),
                          "same": bool(np.array_equal(again.volts[0], run.volts[0]) and
                                       np.array_equal(again.elapsed, np.round(run.elapsed, 6))),
                          "file_interrupted": again.interrupted}}))
        """)
    assert result["interrupted"] and result["file_interrupted"] and result["same"]
    assert result["readings"] >= 1 and result["last"] < 2


def test_a_streams_times_count_from_its_first_reading_not_from_the_call(card):
    # A host that waits before it takes the first reading: the reading's UTC
    # time is when it was taken, not when stream() was called.
    readings = card.stream(readings=1, interval=0, channels=0, count=1)
    time.sleep(0.3)
    before = dt.datetime.now(dt.timezone.utc)
    reading = next(readings)
    assert reading.time >= before - dt.timedelta(milliseconds=1), (reading.time, before)
