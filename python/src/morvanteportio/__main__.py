"""python -m morvanteportio plot FILE [-o FILE.png] [--title TEXT]
python -m morvanteportio live [--simulate] [--channel 0|1|both] [--rate HZ] [--count N] [--window SECONDS]
                              [--duration SECONDS] [-o FILE [--overwrite]] [--png FILE] [--config BENCH.toml]
                              [--trigger WHEN [--hysteresis H] [--pre-trigger N]] [--markers]"""
from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path
from typing import List, Optional

from . import _facts
from .recording import read_recording


def _number(low: float, high: float, what: str):
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and low <= value <= high):
            raise argparse.ArgumentTypeError(f"{text!r} is not {what} from {low:g} to {high:g}")
        return value
    return parse


def _whole_refusal(text: str, low: int, high: int) -> str:
    """Why `text` is not a whole number in digits from `low` to `high`, as
    adcread says it: a text that means one in another notation (1e3, 5.0,
    +5) is told how to write it."""
    bounds = f"a whole number from {low} to {high}"
    if text.isascii() and text.isdigit():
        return f"{text!r} is not {bounds}"
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if math.isfinite(value) and value == int(value) and low <= value <= high:
        return f"{text!r} is not written in digits 0-9: write it as {int(value)} ({bounds})"
    return f"{text!r} is not {bounds}, written in digits 0-9"


def _whole(low: int, high: int):
    def parse(text: str) -> int:
        if not (text.isascii() and text.isdigit()) or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(_whole_refusal(text, low, high))
        return int(text)
    return parse


# The bounds of acquire() (adcread's): a reading every 11 days or fewer, at most 100,000 a second.
_RATE = _number(1 / _facts.LONGEST_INTERVAL_S, round(1 / _facts.SHORTEST_INTERVAL_S), "a rate in readings per second")
_COUNT = _whole(1, _facts.MOST_CONVERSIONS)
_DURATION = _number(_facts.SHORTEST_DURATION_S, _facts.LONGEST_DURATION_S, "a number of seconds")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m morvanteportio",
                                     description="Tools for the converter card and its recordings.")
    commands = parser.add_subparsers(dest="command", required=True)
    draw = commands.add_parser("plot", help="draw a recording of adcread's (CSV or JSON lines): volts against "
                                            "time, one line per channel")
    draw.add_argument("recording", type=Path, help="a CSV or JSON-lines file that adcread wrote")
    draw.add_argument("-o", "--output", type=Path, help="the picture (default: the recording's name, .png)")
    draw.add_argument("--title", help="the title (default: how many readings, from when)")

    live = commands.add_parser("live", help="a window that shows both channels as they are read, and records them")
    live.add_argument("--simulate", action="store_true", help="the simulated card")
    live.add_argument("--remote", metavar="HOST:PORT", help="the card that adcserve serves there")
    live.add_argument("--channel", choices=["0", "1", "both"], default="both", help="which channels (both)")
    live.add_argument("--rate", type=_RATE, default=10.0,
                      help="readings per second (10)")
    live.add_argument("--count", type=_COUNT, default=10, help="conversions per reading (10)")
    live.add_argument("--window", type=_number(0.1, 1e6, "a number of seconds"), default=10.0,
                      help="seconds of readings the chart shows (10)")
    live.add_argument("--duration", type=_DURATION,
                      help="end after this many seconds (default: when the window closes, or Ctrl-C)")
    live.add_argument("-o", "--output", help="record to this CSV file as well")
    live.add_argument("--overwrite", action="store_true", help="replace the output file if it holds anything")
    live.add_argument("--png", help="run without a window, and draw the last frame into this file")
    live.add_argument("--config", help="a bench file: the channels by name, in their units (default: "
                                       f"${_facts.CONFIG_VARIABLE})")
    live.add_argument("--trigger", help="hold each capture as a scope in normal mode: NAME>LEVEL, NAME<LEVEL, "
                                        "NAME:rising:LEVEL, NAME:falling:LEVEL (the recording keeps every reading)")
    live.add_argument("--hysteresis", type=_number(0, 1e300, "a number"), default=0.0,
                      help="how far past the level the signal goes back before the trigger fires again (0)")
    live.add_argument("--pre-trigger", type=_whole(0, 10**6), default=0,
                      help="readings shown from before the trigger, fewer than the window holds (0)")
    live.add_argument("--markers", action="store_true",
                      help="the recording (-o) takes markers: the m key marks the next reading 'mark N'")
    args = parser.parse_args(argv)

    if args.command == "plot":
        output = args.output or args.recording.with_suffix(".png")
        try:
            from .plot import plot
            plot(read_recording(args.recording), output, args.title)
        except (OSError, ValueError, ImportError) as e:
            print(f"python -m morvanteportio plot: {e}", file=sys.stderr)
            return 1
        print(output)
        return 0

    from . import live as view
    from .card import Card
    from .errors import CardError
    try:
        # Loaded here, opened and held by the view's reader.
        card = Card(simulate=args.simulate, config=args.config, remote=args.remote)
        channels = [0, 1] if args.channel == "both" else [int(args.channel)]
        if args.trigger is None and (args.hysteresis or args.pre_trigger):
            raise ValueError("--hysteresis and --pre-trigger go with --trigger")
        return view.run(card, channels, 1.0 / args.rate, args.count, args.window, args.duration, args.output,
                        args.overwrite, args.png, args.trigger, args.hysteresis, args.pre_trigger, args.markers)
    except (CardError, ValueError, ImportError, OSError) as e:
        print(f"python -m morvanteportio live: {e}", file=sys.stderr)
        return 2 if isinstance(e, CardError) else 1


if __name__ == "__main__":
    sys.exit(main())
