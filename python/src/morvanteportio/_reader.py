"""The live view's reader: a process of its own that takes the readings
(and writes the recording) while the view draws. Python runs one thread at
a time, and drawing a frame holds it for tens of milliseconds in one go
(Agg, Tk); a reader in the drawing process would wait that long, and miss
its time. In a process of its own it never waits for a frame.

    python -m morvanteportio._reader '{"library": ..., "simulate": ..., ...}'

Readings go to standard output, each a record of RECORD's shape; the pipe is
written without waiting, so that a view that falls behind loses readings from
the chart, never from the recording. Then a record with elapsed time -1, and
the run's outcome as one JSON line. Standard input takes "stop" (the window
was closed: the run ends), "interrupt" (Ctrl-C: it ends as Ctrl-C ends
it) and "mark TEXT" (a marker, for a run that takes them: the m key); its
end (the view is gone) stops the run too."""
from __future__ import annotations

import json
import os
import struct
import sys
import threading

from .card import Card
from .errors import CardError


def record(channels: int) -> struct.Struct:
    """A reading on the pipe: elapsed seconds, then the volts of each channel."""
    return struct.Struct("<d" + "f" * channels)


END = -1.0  # the elapsed time of the record after the last reading


def main() -> int:
    spec = json.loads(sys.argv[1])
    channels = spec["channels"]
    shape = record(len(channels))
    stop, interrupted = threading.Event(), threading.Event()
    cards = []  # the card, once made: a marker is its run's

    def listen() -> None:
        for line in sys.stdin:
            if line.startswith("mark "):
                try:
                    cards[0].mark(line[len("mark "):].rstrip("\n"))
                except (IndexError, RuntimeError):
                    pass  # before the run's first reading or after its last: no row to carry it
                continue
            if line.strip() == "interrupt":
                interrupted.set()
            stop.set()
        stop.set()  # the view is gone

    threading.Thread(target=listen, daemon=True).start()
    out = sys.stdout.buffer.fileno()
    if hasattr(os, "set_blocking"):
        os.set_blocking(out, False)
    missed = 0  # readings the chart did not get: the pipe was full

    def each(reading) -> bool:
        nonlocal missed
        try:
            os.write(out, shape.pack(reading.elapsed, *(reading.volts[c] for c in channels)))
        except BlockingIOError:  # a record is smaller than the pipe's atomic size: all of it, or none
            missed += 1
        if interrupted.is_set():
            raise KeyboardInterrupt  # acquire ends the run as Ctrl-C does, its file summed up
        return not stop.is_set()

    try:
        if spec.get("remote"):
            card = Card(config=spec.get("config"), remote=spec["remote"])
        else:
            card = Card(spec["library"], spec["simulate"], spec["share"], config=spec.get("config"))
        cards.append(card)
        with card:
            run = card.acquire(interval=spec["interval"], duration=spec["duration"], channels=channels,
                               count=spec["count"], output=spec["output"], overwrite=spec["overwrite"],
                               keep="none", progress=False, on_reading=each, sleep=stop.wait,
                               markers=bool(spec.get("markers")))
    except CardError as e:
        print(f"python -m morvanteportio live: {e}", file=sys.stderr)
        return 2
    except (ValueError, OSError) as e:
        print(f"python -m morvanteportio live: {e}", file=sys.stderr)
        return 1
    if hasattr(os, "set_blocking"):
        os.set_blocking(out, True)
    outcome = {"taken": len(run) + run.dropped, "skipped": run.skipped, "interrupted": run.interrupted,
               "missed": missed}
    os.write(out, shape.pack(END, *([0.0] * len(channels))) + json.dumps(outcome).encode() + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
