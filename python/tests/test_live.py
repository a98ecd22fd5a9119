"""python -m morvanteportio live: in a real window under Xvfb (TkAgg), and
headless, on the simulated card with a sine on channel 0."""
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import types

import matplotlib
import numpy as np
import pytest

import morvanteportio as m
from morvanteportio import live as view
from morvanteportio.bench import parse_bench
from morvanteportio.triggers import Trigger

matplotlib.use("Agg")  # this process draws headless; the views it starts choose their own
import matplotlib.pyplot as plt  # noqa: E402

SINE = {"MORVANTE_SIM_CH0": "sine:3:0.5"}  # from -3 V to +3 V in a second


def live(*args, **env):
    full = {k: v for k, v in os.environ.items() if k != "MPLBACKEND"}
    full.update(env)
    return subprocess.Popen([sys.executable, "-m", "morvanteportio", "live", "--simulate", *args], env=full,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def rows_of(pixels, colour):
    """The rows of the pixels where `colour` shows."""
    near = np.abs(pixels - np.array(colour)).sum(axis=2) < 40
    return np.nonzero(near.any(axis=1))[0]


def line_rows(picture, colour=(31, 119, 180)):
    """The rows of the picture where channel 0's line (matplotlib's first
    colour) shows, and the number of its colours."""
    pixels = np.asarray(picture.convert("RGB"), dtype=np.int16)
    return rows_of(pixels, colour), len(np.unique(pixels.reshape(-1, 3), axis=0))


def shows_a_moving_line(picture, colour=(31, 119, 180)):
    """A quick look, for waiting: whether the picture has more than 20
    colours (a window, not a blank screen) and channel 0's line over more
    than 50 rows. Counting every colour (line_rows) takes a second or two of
    a processor: the look stops counting at 21."""
    if picture.convert("RGB").getcolors(20) is not None:
        return False
    rows = rows_of(np.asarray(picture.convert("RGB"), dtype=np.int16), colour)
    return bool(len(rows)) and rows.max() - rows.min() > 50


def test_the_live_view_shows_a_moving_chart_in_a_real_window(display, tmp_path):
    from PIL import ImageGrab
    recording = tmp_path / "run.csv"
    view = live("--duration", "10", "--rate", "20", "--count", "2", "-o", str(recording), DISPLAY=display, **SINE)
    # The window appears when the view has started, which on a busy machine
    # takes seconds: the screen is looked at until it shows the window with
    # channel 0's line moving, the view has ended, or 30 s have passed. The
    # run lasts long enough for the window to be still up, its chart moving,
    # after a slow start; the last look is the screenshot judged below.
    deadline = time.monotonic() + 30
    while True:
        shot = ImageGrab.grab(xdisplay=display)
        if shows_a_moving_line(shot) or view.poll() is not None or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    shot.save(tmp_path / "screen.png")
    out, err = view.communicate(timeout=60)
    assert view.returncode == 0, err
    rows, colours = line_rows(shot)
    assert colours > 20, "the screen is blank: no window"
    assert len(rows) and rows.max() - rows.min() > 50, "channel 0's line does not move up and down"
    run = m.read_csv(recording)
    assert len(run) >= 10 and np.nanmax(run.volts[0]) - np.nanmin(run.volts[0]) > 2
    assert "readings" in out


def test_headless_the_live_view_draws_its_last_frame_into_a_png(tmp_path):
    from PIL import Image
    picture = tmp_path / "live.png"
    view = live("--duration", "1.5", "--rate", "20", "--png", str(picture), **SINE)
    out, err = view.communicate(timeout=60)
    assert view.returncode == 0, err
    with Image.open(picture) as frame:
        assert frame.size == (1000, 600)
        rows, colours = line_rows(frame)
    assert len(rows) and rows.max() - rows.min() > 50
    assert str(picture) in out


def test_without_a_display_or_png_the_view_says_it_shows_nothing(tmp_path):
    view = live("--duration", "0.5", "--rate", "20", DISPLAY="", WAYLAND_DISPLAY="", **SINE)
    out, err = view.communicate(timeout=60)
    assert view.returncode == 0, err
    assert "live: no display" in err and "give --png FILE" in err
    assert out.rstrip().endswith("; no display: nothing shown"), out


def test_ctrl_c_ends_the_live_view_cleanly_with_its_recording_whole(tmp_path):
    picture, recording = tmp_path / "live.png", tmp_path / "run.csv"
    view = live("--rate", "20", "--png", str(picture), "-o", str(recording), **SINE)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (not recording.exists() or recording.read_text().count("\n") < 12):
        time.sleep(0.05)
    view.send_signal(signal.SIGINT)
    out, err = view.communicate(timeout=60)
    assert view.returncode == 0, err
    assert "stopped by Ctrl-C" in out and picture.is_file()
    assert m.read_csv(recording).interrupted


def test_a_ctrl_c_that_lands_in_a_finalizer_still_interrupts_the_reader():
    # Python drops an exception raised in a finalizer ("Exception ignored in
    # ..."); matplotlib frees its transforms through weak references as it
    # draws, so a KeyboardInterrupt that lands there was lost, and the run
    # went on as though Ctrl-C had not been pressed.
    class FreedAsItDraws:
        def __del__(self):
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.05)  # the signal is taken here, inside the finalizer

    class Frame:
        window = 10.0

        def show(self, *_):
            FreedAsItDraws()

    done, told = threading.Event(), []

    class ReaderInput:
        def write(self, data):
            told.append(data.decode().strip())
            done.set()

        def flush(self):
            pass

    child = types.SimpleNamespace(stdin=ReaderInput())
    give_up = threading.Timer(10, done.set)  # without the interrupt, the loop would draw for ever
    give_up.start()
    try:
        with view._CtrlC() as ctrl_c:
            view._draw_until_done(child, Frame(), view.Window([0], 10.0, 0.1), False, done, ctrl_c)
            time.sleep(0.1)  # a signal still on its way is taken here, by the flag
    finally:
        give_up.cancel()
    assert told[:1] == ["interrupt"]


# ---- What the view shows of a reading, drawn headless (Agg) ------------------------
OVEN = parse_bench("""\
[channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = -0.2 } }

[channel.1]
name = "oven"
unit = "degC"
scale = { table = [[-1.0, -100.0], [0.0, 0.0], [2.5, 250.0]] }  # outside: no value
""")
NAMED_ONLY = parse_bench('[channel.1]\nname = "oven"\n')


@pytest.fixture
def figures():
    yield
    plt.close("all")


# A reading of a channel, and the large digits and the note under them: a
# value outside the scale's table is the card's volts, said so, not the
# "no value" of a reading the card did not give.
READING_WORDS = {
    "in the table": (OVEN, 1, 1.0, "+100.0 degC", ""),
    "past the table's end": (OVEN, 1, 3.0, "+3.0000 V", "outside the scale's table: its volts"),
    "before the table's start": (OVEN, 1, -2.5, "-2.5000 V", "outside the scale's table: its volts"),
    "no reading, scaled": (OVEN, 1, math.nan, "no value", "no reading from the card"),
    "a linear scale": (OVEN, 0, 1.0, "+1.800 bar", ""),
    "no scale": (NAMED_ONLY, 1, 3.0, "+3.0000 V", ""),
    "no scale, digits kept": (NAMED_ONLY, 1, -3.3, "-3.3000 V", ""),
    "no reading, no scale": (NAMED_ONLY, 1, math.nan, "no value", "no reading from the card"),
}


@pytest.mark.parametrize("bench, channel, volts, digits, note", list(READING_WORDS.values()), ids=list(READING_WORDS))
def test_the_digits_tell_a_value_outside_the_scale_from_a_reading_without_volts(figures, bench, channel, volts,
                                                                                digits, note):
    shown = view.LiveView(plt, [0, 1], 10.0, False, "t", bench)
    reading = [0.0, 0.0]
    reading[channel] = volts
    shown.show(np.array([0.0]), np.array([reading], dtype=np.float32))
    assert (shown.digits[channel].get_text(), shown.notes[channel].get_text()) == (digits, note)


def test_the_chart_marks_a_value_outside_the_scale_apart_from_a_reading_without_volts(figures):
    shown = view.LiveView(plt, [0, 1], 10.0, False, "t", OVEN)
    oven = np.array([1.0, 3.0, np.nan, 3.0, 2.0])  # in, past the table, no reading, past, in
    shown.show(np.arange(5) * 0.1, np.column_stack([np.zeros(5), oven]).astype(np.float32))
    np.testing.assert_allclose(shown.gaps[1].get_xdata(), [0.2])
    np.testing.assert_allclose(shown.outside[1].get_xdata(), [0.1, 0.3])
    np.testing.assert_allclose(shown.outside[1].get_ydata(), [250.0, 250.0])  # at the end of the table
    assert len(shown.gaps[0].get_xdata()) == 0 and len(shown.outside[0].get_xdata()) == 0
    labels = shown.axes.get_legend().get_texts()
    assert [t.get_text() for t in labels].count("outside the scale") == 1


def test_waiting_for_the_first_trigger_the_digits_show_the_latest_reading(figures):
    scope = view.Scope(Trigger.parse("ch0:rising:4"), OVEN, [0, 1], pre_trigger=2, after=3)
    shown = view.LiveView(plt, [0, 1], 1.0, False, "t", OVEN, scope, interval=0.1)
    readings = np.array([[0.5, 1.0], [0.6, 2.0]], dtype=np.float32)
    for k, reading in enumerate(readings):
        scope.put(0.1 * k, reading)
    shown.show(np.array([0.0, 0.1]), readings)
    assert scope.snapshot() is None
    assert (shown.digits[0].get_text(), shown.digits[1].get_text()) == ("+1.000 bar", "+200.0 degC")
    assert shown.waiting.get_text() == "waiting for the trigger"


# The window, the interval and the pre-trigger readings asked for, and the
# readings a capture shows from its trigger's on, or the refusal: pre-trigger
# readings that fill the window would leave the chart empty for as long.
READINGS_AFTER = {
    "no pre-trigger readings": (10.0, 0.1, 0, 100),
    "half the window before": (10.0, 0.1, 50, 50),
    "all but the trigger's": (10.0, 0.1, 99, 1),
    "a window of less than a reading": (0.1, 1.0, 0, 1),
    "as many as the window": (10.0, 0.1, 100, "at most 99, or a longer --window"),
    "ten windows' worth": (1.0, 0.005, 2000, "--pre-trigger 2000 is as many readings as the 1 s window holds or "
                                              "more (200 at 200 a second)"),
}


@pytest.mark.parametrize("window, interval, pre_trigger, after", list(READINGS_AFTER.values()),
                         ids=list(READINGS_AFTER))
def test_pre_trigger_readings_leave_room_in_the_window_for_the_trigger(window, interval, pre_trigger, after):
    if isinstance(after, str):
        with pytest.raises(ValueError, match=re.escape(after)):
            view.readings_after(window, interval, pre_trigger)
    else:
        assert view.readings_after(window, interval, pre_trigger) == after


# Options of the live view given wrongly, and what the refusal says (exit 1
# where the view refuses, 2 where the options are not read).
LIVE_REFUSALS = {
    "pre-trigger past the window": (["--trigger", "ch0>1", "--pre-trigger", "200", "--rate", "10"], 1,
                                    "--pre-trigger 200 is as many readings as the 10 s window holds or more"),
    "a count in an exponent": (["--count", "1e3"], 2, "'1e3' is not written in digits 0-9: write it as 1000"),
    "a fraction": (["--pre-trigger", "2.5"], 2, "'2.5' is not a whole number from 0 to 1000000, written in digits"),
}


@pytest.mark.parametrize("args, status, says", list(LIVE_REFUSALS.values()), ids=list(LIVE_REFUSALS))
def test_the_live_view_refuses_what_it_cannot_show_before_any_reading(tmp_path, capsys, args, status, says):
    from morvanteportio.__main__ import main
    try:
        returned = main(["live", "--simulate", *args, "--png", str(tmp_path / "live.png")])
    except SystemExit as e:  # argparse's refusal
        returned = e.code
    assert returned == status and says in capsys.readouterr().err
    assert not (tmp_path / "live.png").exists()


def test_the_m_key_marks_the_recording_through_the_reader(tmp_path):
    """The view's m key, as the reader process takes it over its pipe: each
    press a marker 'mark N' on the recording's next row."""
    recording = tmp_path / "run.csv"
    spec = {"library": None, "simulate": True, "share": False, "remote": None, "config": None, "channels": [0],
            "interval": 0.01, "count": 1, "duration": None, "output": str(recording), "overwrite": False,
            "markers": True}
    reader = subprocess.Popen([sys.executable, "-m", "morvanteportio._reader", __import__("json").dumps(spec)],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    key = view.MarkerKey(lambda word: (reader.stdin.write(word + "\n"), reader.stdin.flush()))
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not recording.exists() or recording.read_text().count("\n") < 12):
            time.sleep(0.02)
        for name in ("m", "x", "m"):
            key(type("KeyEvent", (), {"key": name})())
            time.sleep(0.1)  # readings come between them: each on a row of its own
        reader.stdin.write("stop\n")
        reader.stdin.flush()
        assert reader.wait(timeout=30) == 0
    finally:
        if reader.poll() is None:
            reader.kill()
    read = m.read_csv(recording)
    assert [text for _, text in read.markers] == ["mark 1", "mark 2"]
    assert read.comments[-1].endswith("; 2 markers; SIMULATED card")


def test_markers_in_the_live_view_need_a_recording(tmp_path):
    view_ = live("--duration", "0.5", "--png", str(tmp_path / "v.png"), "--markers")
    out, err = view_.communicate(timeout=60)
    assert view_.returncode == 1 and "--markers marks the recording: give -o FILE" in err
