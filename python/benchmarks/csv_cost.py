"""What writing CSV costs the Python package, beside adcread: the processor
time per reading of each, recording the simulated card as fast as it
converts (10 conversions a reading, both channels) into a CSV file. A
figure, not a test; the package's is to stay within 1.5 times adcread's.

    python python/benchmarks/csv_cost.py ADCREAD [READINGS]      # 200000 by default
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

import morvanteportio as m

READINGS = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000


def adcread_cpu(program, path):
    """adcread's processor time, user and system, as the system counted it."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([program, "--simulate", "--interval", "0", "--readings", str(READINGS), "--format", "csv",
                    "-o", path], check=True, stderr=subprocess.DEVNULL,
                   env={**os.environ, "MORVANTE_SIM_CONVERSION_US": "0"})
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def acquire_cpu(card, output):
    started = time.process_time()
    card.acquire(readings=READINGS, interval=0, output=output, overwrite=True, progress=False)
    return time.process_time() - started


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["MORVANTE_SIM_CONVERSION_US"] = "0"  # read when the simulated card loads
    with tempfile.TemporaryDirectory() as folder, m.Card(simulate=True) as card:
        best = {"adcread": float("inf"), "acquire, to CSV": float("inf"), "acquire, no file": float("inf")}
        for round_ in range(3):
            best["adcread"] = min(best["adcread"], adcread_cpu(sys.argv[1], os.path.join(folder, f"a{round_}.csv")))
            best["acquire, to CSV"] = min(best["acquire, to CSV"], acquire_cpu(card, os.path.join(folder, "p.csv")))
            best["acquire, no file"] = min(best["acquire, no file"], acquire_cpu(card, None))
    for name, seconds in best.items():
        print(f"{name:18} {seconds / READINGS * 1e6:6.2f} us of processor time a reading")
    print(f"acquire to CSV / adcread: {best['acquire, to CSV'] / best['adcread']:.2f} "
          f"(best of 3, {READINGS:,} readings)")


if __name__ == "__main__":
    main()
