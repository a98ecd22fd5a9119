"""libmorvanteportio.so on a real Linux kernel, under QEMU, with the card's
registers standing at 0x280..0x284 (machine.py): the direct path and the
/dev/port path executed for real, and what refuses them. Each value is
checked against one worked out here from the bytes the card holds; each byte
the card received is counted against the conversions that were started.

Four boots: the card idle, the card busy, a kernel in lockdown, and adcread
runs that would share the card. The programs come from VM_LIBRARY, VM_ADCREAD
and VM_PROBE."""
import csv
import json
import os
import struct

import pytest

import machine

LIBRARY = os.environ["VM_LIBRARY"]
ADCREAD = os.environ["VM_ADCREAD"]
PROBE = os.environ["VM_PROBE"]
LIB = f"{machine.CARD_DIR}/libmorvanteportio.so"
CHECK = [f"{machine.CARD_DIR}/adcread", "--check"]
NO_READING = "501502f9"  # 1e10f


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return "%08x" % struct.unpack("<I", struct.pack("<f", x))[0]


def code(channel):
    data = 0x280 + 2 * channel
    return machine.DATA_BYTES[data] << 4 | machine.DATA_BYTES[data + 1] >> 4


def volts(channel):
    """The scale: (code - 2047.5) x (5.12 / 2047) in double, rounded to single."""
    return f32((code(channel) - 2047.5) * (5.12 / 2047))


def mean_of(sample, count):
    """The mean of `count` equal samples: a single sum rounded after each addition."""
    total = 0.0
    for _ in range(count):
        total = f32(total + sample)
    return f32(total / count)


def probe(run, *how):
    """The probe under `run`'s name, with the library, doing `how`."""
    return run, ["/probe", run, LIB, *how]


def refused(run, situation, *command):
    """`command` run with ioperm refused (seccomp) or as nobody."""
    return run, ["/probe", run, situation, *command]


IDLE_RUNS = [
    probe("direct-card", "card"),
    probe("direct-threads", "threads"),
    probe("direct-cmos", "cmos"),
    refused("seccomp-card", "seccomp", "/probe", "seccomp-card", LIB, "card"),
    refused("seccomp-cmos", "seccomp", "/probe", "seccomp-cmos", LIB, "cmos"),
    refused("nobody-card", "nobody", "/probe", "nobody-card", LIB, "card"),
    ("check-direct", CHECK),
    refused("check-seccomp", "seccomp", *CHECK),
    refused("check-nobody", "nobody", *CHECK),
    ("adcread-run", [f"{machine.CARD_DIR}/adcread", "--readings", "3", "--interval", "0", "--count", "2",
                     "--format", "csv"]),
    ("adcread-jsonl", [f"{machine.CARD_DIR}/adcread", "--readings", "1", "--interval", "0", "--count", "1",
                       "--format", "jsonl"]),
]


# One card, one owner: adcread holds the card. A first run records channel 0
# in the background; a second is refused before it touches a port; once the
# first has ended, the card is the next one's; one killed with SIGKILL leaves
# no hold behind; --share drives it anyway, and its recording says so.
# (A shell script of /bin/sh, so no single quote in it.)
OWNERS = """
A={adcread}
rows() {{ n=$(grep -c "^2" "$1" 2>/dev/null); echo ${{n:-0}}; }}
waitrows() {{ i=0; while [ "$(rows $1)" -lt $2 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; }}
$A --channel 0 --count 1 --interval 0.05 --continuous --format csv -o /tmp/first.csv 2>/dev/null &
first=$!
waitrows /tmp/first.csv 3
$A --readings 1 --count 1 --format csv >/dev/null 2>/tmp/second.err
echo "RESULT owners second_exit $?"
echo "RESULT owners second_said $(tr "\n" " " < /tmp/second.err)"
echo "RESULT owners first_pid $first"
kill -INT $first
wait $first
echo "RESULT owners first_exit $?"
echo "RESULT owners first_rows $(rows /tmp/first.csv)"
$A --channel 1 --readings 1 --count 1 --format csv >/dev/null 2>&1
echo "RESULT owners after_exit $?"
$A --channel 1 --count 1 --interval 0.05 --continuous --format csv -o /tmp/killed.csv 2>/dev/null &
killed=$!
waitrows /tmp/killed.csv 3
kill -9 $killed
wait $killed
echo "RESULT owners killed_exit $?"
$A --channel 1 --readings 1 --count 1 --format csv >/dev/null 2>&1
echo "RESULT owners after_kill_exit $?"
$A --share --channel 1 --readings 1 --count 1 --format csv > /tmp/shared.csv 2>/tmp/shared.err
echo "RESULT owners shared_exit $?"
echo "RESULT owners shared_said $(grep -E "^# (shared|summary)" /tmp/shared.csv | tr "\n" "|")"
""".format(adcread=f"{machine.CARD_DIR}/adcread")


def booted(tmp_path_factory, name, runs, **how):
    try:
        return machine.boot(str(tmp_path_factory.mktemp(name)), LIBRARY, ADCREAD, PROBE, runs, **how)
    except machine.MachineError as e:
        pytest.fail(f"no machine: {e}", pytrace=False)


@pytest.fixture(scope="module")
def idle(tmp_path_factory):
    return booted(tmp_path_factory, "idle", IDLE_RUNS)


@pytest.fixture(scope="module")
def busy(tmp_path_factory):
    return booted(tmp_path_factory, "busy", [probe("silent", "silent"), ("check-busy", CHECK)],
                  status=machine.STATUS_BUSY)


@pytest.fixture(scope="module")
def owners(tmp_path_factory):
    return booted(tmp_path_factory, "owners", [("owners-script", ["sh", "-c", f"'{OWNERS}'"])])


@pytest.fixture(scope="module")
def locked_down(tmp_path_factory):
    return booted(tmp_path_factory, "lockdown", [probe("lockdown-card", "card"), ("check-lockdown", CHECK)],
                  append="lockdown=integrity")


def expect_card_values(run):
    assert run["exit"] == "0"
    assert (run["init"], run["okcarte"]) == ("1", "1")
    for channel in (0, 1):
        assert run[f"readad{channel}"] == bits(volts(channel)), f"readad({channel})"
        assert run[f"littension{channel}"] == bits(mean_of(volts(channel), 10)), f"LitTension({channel}, 10)"
    assert run["bad_channels"].split() == [f"{NO_READING},{NO_READING}"] * 3
    assert run["status"] == "%02x" % machine.STATUS_IDLE


def expect_no_card(run):
    """Neither path: the bus floats, and Init waits its 100 ms for nothing."""
    assert run["exit"] == "0"
    assert (run["init"], run["okcarte"]) == ("0", "0")
    assert 99 <= float(run["init_ms"]) < 1000
    assert run["readad0"] == NO_READING and run["littension0"] == NO_READING
    assert run["status"] == "ff"


def check_line(boot, run):
    lines = boot.output.get(run, [])
    return next((line for line in lines if line.startswith("port path:")), "\n".join(lines))


# ---- The cases ---------------------------------------------------------------------------


def test_root_on_an_idle_card_takes_the_direct_path_with_exact_volts(idle):
    expect_card_values(idle.run("direct-card"))
    assert "direct: ioperm granted ports 0x280-0x284" in check_line(idle, "check-direct")
    assert idle.run("check-direct")["exit"] == "0"


def test_a_busy_card_is_not_found_after_about_100ms_and_only_start_bytes_are_written(busy):
    run = busy.run("silent")
    assert run["exit"] == "0"
    assert run["init"] == "0" and 99 <= float(run["init_ms"]) < 1000
    assert run["readad0"] == NO_READING and 99 <= float(run["readad_ms"]) < 1000
    # After a failed probe LitTension returns at once: trying its 50
    # conversions would take 5 s.
    assert run["littension0"] == NO_READING and float(run["littension_ms"]) < 1000
    assert busy.run("check-busy")["exit"] == "2"
    assert any("does not answer at 0x280" in line for line in busy.output["check-busy"])
    assert busy.written == {0x280: b"\xff" * 3, 0x281: b"", 0x282: b"", 0x283: b"", 0x284: b""}


def test_threads_from_before_and_after_the_load_and_a_forked_child_read_exact_volts(idle):
    run = idle.run("direct-threads")
    assert run["exit"] == "0", "a thread died: it ran IN/OUT without its own grant"
    assert run["thread_readad"].split() == [bits(volts(0)), bits(volts(1))]
    assert run["thread_wrong_values"] == "0"
    assert run["child"] == "same"


def test_with_ioperm_refused_by_seccomp_root_takes_dev_port_to_the_same_volts(idle):
    expect_card_values(idle.run("seccomp-card"))
    line = check_line(idle, "check-seccomp")
    assert "/dev/port: ioperm was refused with EPERM although the process holds CAP_SYS_RAWIO" in line
    assert "seccomp" in line and "/dev/port is open" in line


def test_a_kernel_in_lockdown_closes_both_paths_even_to_root(locked_down):
    assert "[integrity]" in locked_down.run("machine")["lockdown"]
    expect_no_card(locked_down.run("lockdown-card"))
    line = check_line(locked_down, "check-lockdown")
    assert "kernel lockdown is 'integrity'" in line and "/dev/port is closed by kernel lockdown" in line
    assert locked_down.run("check-lockdown")["exit"] == "2"
    assert locked_down.written == {port: b"" for port in machine.CARD_PORTS}, "nothing written"


def test_an_unprivileged_user_reaches_no_port(idle):
    expect_no_card(idle.run("nobody-card"))
    line = check_line(idle, "check-nobody")
    assert "EPERM: not root and no CAP_SYS_RAWIO" in line
    assert "/dev/port is not readable and writable by this user" in line


@pytest.mark.parametrize("run", ["direct-cmos", "seccomp-cmos"], ids=["direct path", "/dev/port path"])
def test_the_cmos_clock_through_out_port_and_in_port_gives_the_time_of_day(idle, run):
    result = idle.run(run)
    assert result["exit"] == "0"
    apart = (int(result["cmos_seconds_of_day"]) - int(result["clock_seconds_of_day"])) % 86400
    assert min(apart, 86400 - apart) <= 3, f"the RTC says {result['cmos_seconds_of_day']} s into the day"


def test_adcread_records_the_exact_volts(idle):
    run = idle.run("adcread-run")
    assert run["exit"] == "0"
    rows = list(csv.reader(line for line in idle.output["adcread-run"] if line[:1].isdigit()))
    assert len(rows) == 3
    for row in rows:
        assert [bits(float(cell)) for cell in row[2:4]] == [bits(mean_of(volts(0), 2)), bits(mean_of(volts(1), 2))]
    # The real card's recording says so, and never that it is simulated.
    comments = [line for line in idle.output["adcread-run"] if line.startswith("#")]
    assert "# card: the real card's library" in comments
    assert not any("SIMULATED" in line for line in comments)


def test_adcread_json_lines_on_the_real_card_say_it_is_not_simulated(idle):
    assert idle.run("adcread-jsonl")["exit"] == "0"
    facts = json.loads(next(line for line in idle.output["adcread-jsonl"] if line.startswith('{"adcread"')))
    assert facts["simulated"] is False
    reading = json.loads(next(line for line in idle.output["adcread-jsonl"] if line.startswith('{"time_utc"')))
    assert [bits(reading["ch0_V"]), bits(reading["ch1_V"])] == [bits(volts(0)), bits(volts(1))]


def test_every_byte_the_card_received_started_a_conversion_at_its_channel(idle):
    # Where the library reached the card (directly, or through /dev/port),
    # each conversion it was asked for is one 0xFF at its channel's data port.
    started = [0, 0]
    for name in ("direct-card", "direct-threads", "seccomp-card"):
        for channel, count in enumerate(idle.run(name)["conversions"].split()):
            started[channel] += int(count)
    started[0] += 2  # the probes of adcread --check, directly and through /dev/port
    started[0] += 1 + 3 * 2  # adcread's probe, then 3 readings of 2 conversions
    started[1] += 3 * 2
    started[0] += 1 + 1  # adcread's JSON lines: its probe, then 1 reading of 1 conversion
    started[1] += 1
    assert idle.written == {0x280: b"\xff" * started[0], 0x281: b"", 0x282: b"\xff" * started[1], 0x283: b"",
                            0x284: b""}


def test_one_card_one_owner_a_second_adcread_is_refused_touching_no_port(owners):
    run = owners.run("owners")
    assert run["second_exit"] == "2"
    assert f"the card at 0x280 is held by adcread (process {run['first_pid']})" in run["second_said"]
    assert run["first_exit"] == "130" and int(run["first_rows"]) >= 3
    assert run["after_exit"] == "0", "once the first has ended, the card is the next one's"
    assert run["killed_exit"] == "137" and run["after_kill_exit"] == "0", "a run killed leaves no hold behind"
    assert run["shared_exit"] == "0"
    assert "# shared: the card was not held for this run" in run["shared_said"]
    assert "; card not held|" in run["shared_said"]
    # Channel 0's data port got the first run's probe and one start byte a
    # reading, and the probes of the four runs after it: nothing of the
    # refused one, whose probe would have been one more.
    assert owners.written[0x280] == b"\xff" * (1 + int(run["first_rows"]) + 4)
    assert set(owners.written[0x282]) == {0xFF} and owners.written[0x281] == owners.written[0x283] == b""
