"""A remote acquire beside a local one: Card(remote=...).acquire() against
adcserve --simulate on loopback, whose acquisition keeps the schedule at the
server, and Card(simulate=True).acquire() in this process, at the same rate
on the same machine, both on the simulated card with conversions that take
no time (MORVANTE_SIM_CONVERSION_US=0). For each: readings taken, skipped
and late, the worst lateness, and readings a second; and whether the
recording holds every reading its count says was taken, in order. A figure,
not a test: a busy machine skips more, at either end.

    python python/benchmarks/remote_acquire.py ADCSERVE [READINGS [INTERVAL]]   # 50000 at 1e-4 s by default
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

import morvanteportio as m

READINGS = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000
INTERVAL = float(sys.argv[3]) if len(sys.argv) > 3 else 1e-4


def serve(program, log):
    """adcserve on the simulated card, on a loopback port of the system's choosing: its process and address."""
    server = subprocess.Popen([program, "--simulate", "--listen", "127.0.0.1:0", "--http", "off"], stdout=subprocess.DEVNULL,
                              stderr=log, env={**os.environ, "MORVANTE_SIM_CONVERSION_US": "0"})
    end = time.monotonic() + 30
    while time.monotonic() < end:
        found = re.search(r"listening on (127\.0\.0\.1:\d+)", open(log.name).read())
        if found and "0x280" in open(log.name).read():
            return server, found.group(1)
        time.sleep(0.05)
    server.kill()
    sys.exit(f"adcserve did not start: {open(log.name).read()}")


def run(card, name):
    """One acquire: its figures, in a line."""
    started = time.monotonic()
    recording = card.acquire(readings=READINGS, interval=INTERVAL, progress=False)
    wall = time.monotonic() - started
    taken = len(recording)
    whole = taken + recording.skipped == READINGS and bool(np.all(np.diff(recording.elapsed) > 0))
    span = float(recording.elapsed[-1] - recording.elapsed[0]) if taken > 1 else 0.0
    rate = (taken - 1) / span if span > 0 else 0.0
    print(f"{name:7} {taken:8,} taken {recording.skipped:7,} skipped {recording.late:7,} late  "
          f"worst {recording.worst_late * 1e3:7.2f} ms  {rate:9,.0f} readings/s  ({wall:.1f} s; "
          f"{'every reading taken recorded, in order' if whole else 'READINGS MISSING OR OUT OF ORDER'})",
          flush=True)
    return recording.skipped, whole


def server_alone(address):
    """The server's acquisition with no client taking its readings until its
    end (*OPC? waits for it): what its schedule skips by itself."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=120) as connection, connection.makefile("rwb") as f:
        def ask(line):
            f.write(line.encode() + b"\n")
            f.flush()
            return f.readline().decode().strip()
        timer = f"TRIG:SOUR TIM;:TRIG:TIM {INTERVAL!r}" if INTERVAL > 0 else "TRIG:SOUR IMM"
        ask(f"*CLS;:CONF:VOLT (@0,1);:{timer};:SAMP:COUN {READINGS};:INIT;*OPC?")
        taken, skipped, late, worst, _, seconds, _ = ask("DATA:SUMM?").split(",")
    print(f"{'server':7} {int(taken):8,} taken {int(skipped):7,} skipped {int(late):7,} late  "
          f"worst {float(worst) * 1e3:7.2f} ms  {int(taken) / float(seconds):9,.0f} readings/s  "
          "(adcserve's acquisition alone, its readings left on the server)", flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["MORVANTE_SIM_CONVERSION_US"] = "0"  # read when the simulated card loads
    print(f"{READINGS:,} readings at {INTERVAL:g} s ({1 / INTERVAL:,.0f} a second), both channels, "
          "10 conversions a reading", flush=True)
    with tempfile.NamedTemporaryFile("w+") as log:
        server, address = serve(sys.argv[1], log)
        try:
            with m.Card(remote=address) as remote, m.Card(simulate=True) as local:
                skipped = {"remote": [], "local": []}
                for _ in range(2):  # in turns: a load that comes and goes falls on both
                    for name, card in (("remote", remote), ("local", local)):
                        missed, whole = run(card, name)
                        skipped[name].append(missed)
                        if not whole:
                            sys.exit(f"{name}: the recording does not hold every reading taken")
                    server_alone(address)
        finally:
            server.terminate()
            server.wait(timeout=30)
    print(f"skipped, fewest of 2: remote {min(skipped['remote']):,}, local {min(skipped['local']):,}")


if __name__ == "__main__":
    main()
