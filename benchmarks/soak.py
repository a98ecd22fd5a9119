"""A soak: adcread and the Python package's acquire each record the
simulated card to a file, as fast as it converts, for 10,000,000 readings;
the resident memory of each is printed at every million. The figure is the
growth from the first million to the last: a logger that runs for weeks
must not grow. A figure, not a test.

    build/native/python/test-venv/bin/python benchmarks/soak.py build/native/adcread [READINGS [EVERY]]

The runs write parts of 100 MB (--split-every, split_every=), which this
script counts and removes as they are finished, so that the disk holds one
or two at a time; acquire keeps no reading in memory (keep="none"), as a
logger that writes a file does by default when it runs without an end.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

READINGS = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
EVERY = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
PART = "100MB"

ACQUIRE = """
import sys, morvanteportio as m
with m.Card(simulate=True) as card:
    card.acquire(readings=int(sys.argv[2]), interval=0, output=sys.argv[1], split_every=sys.argv[3], keep="none",
                 progress=False)
"""


def resident_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


class Rows:
    """Counts the rows of the parts as they grow (every row holds 'Z,' once:
    its time ends there), and removes each part once the next has begun."""

    def __init__(self, folder):
        self.folder, self.counted, self.offsets, self.tails = Path(folder), 0, {}, {}

    def count(self):
        parts = sorted(p for p in self.folder.iterdir() if p.suffix == ".csv")
        for part in parts:
            with open(part, "rb") as f:
                f.seek(self.offsets.get(part, 0))
                data = self.tails.get(part, b"") + f.read()
            self.counted += data.count(b"Z,")
            self.offsets[part] = self.offsets.get(part, 0) + len(data) - len(self.tails.get(part, b""))
            self.tails[part] = data[-1:]  # a 'Z' whose ',' is still to come
            if part != parts[-1]:
                part.unlink()
                del self.offsets[part], self.tails[part]
        return self.counted


def soak(name, command, folder):
    started = time.monotonic()
    process = subprocess.Popen(command, env={**os.environ, "MORVANTE_SIM_CONVERSION_US": "0"},
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    rows, figures, next_mark = Rows(folder), [], EVERY
    while process.poll() is None:
        counted = rows.count()
        if counted >= next_mark:
            memory = resident_mb(process.pid)
            if memory is not None:
                figures.append((counted, memory))
                print(f"  {name}: {counted:>11,} readings, {memory:6.1f} MB resident", flush=True)
            next_mark += EVERY
        time.sleep(0.02)
    counted = rows.count()
    if process.returncode != 0:
        sys.exit(f"{name} failed ({process.returncode}): {process.stderr.read()}")
    seconds = time.monotonic() - started
    growth = figures[-1][1] - figures[0][1] if len(figures) > 1 else float("nan")
    print(f"{name}: {counted:,} readings in {seconds:.0f} s; resident memory grew by {growth:.1f} MB from "
          f"{figures[0][0]:,} readings to {figures[-1][0]:,}" if figures else f"{name}: too short to sample")
    return growth


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    adcread = sys.argv[1]
    print(f"soak: {READINGS:,} readings each, resident memory every {EVERY:,}")
    with tempfile.TemporaryDirectory() as folder:
        soak("adcread", [adcread, "--simulate", "--interval", "0", "--readings", str(READINGS), "--format", "csv",
                         "-o", os.path.join(folder, "run.csv"), "--split-every", PART],
             folder)
    with tempfile.TemporaryDirectory() as folder:
        soak("python acquire", [sys.executable, "-c", ACQUIRE, os.path.join(folder, "run.csv"), str(READINGS),
                                PART], folder)


if __name__ == "__main__":
    main()
