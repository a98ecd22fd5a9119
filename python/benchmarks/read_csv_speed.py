"""How fast read_csv loads a long recording, beside numpy.loadtxt on the
same file: a figure, not a test.

    python python/benchmarks/read_csv_speed.py [ROWS]      # 300000 by default
"""
import os
import sys
import tempfile
import time

import numpy as np

import morvanteportio as m


def best_of(runs, work):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "run.csv")
        with open(path, "w") as f:
            f.write("# adcread 1.1.0\n# start: 2026-12-12T00:00:00.000000Z\n# conversions per reading: 10\n"
                    "# interval: 0.01 s\n# unit: V\ntime_utc,elapsed_s,ch0_V,ch1_V\n")
            for k in range(rows):
                f.write(f"2026-12-12T00:00:00.000000Z,{k * 0.01:.6f},{np.sin(k / 50):.9g},-3.30036116\n")
            f.write(f"# summary: {rows} readings taken, 0 skipped, 0 late (worst 0.1 ms), 0 without a value\n")
        ours = best_of(3, lambda: m.read_csv(path))
        theirs = best_of(3, lambda: np.loadtxt(path, delimiter=",", comments="#", skiprows=6, usecols=(1, 2, 3)))
    print(f"read_csv: {rows} rows in {ours:.3f} s; numpy.loadtxt: {theirs:.3f} s; ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
