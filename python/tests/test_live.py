"""python -m morvanteportio live: in a real window under Xvfb (TkAgg), and
headless, on the simulated card with a sine on channel 0."""
import os
import signal
import subprocess
import sys
import time

import numpy as np

import morvanteportio as m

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
