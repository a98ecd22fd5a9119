"""adcserve streaming, on the simulated card converting in no time
(MORVANTE_SIM_CONVERSION_US=0), on loopback. Figures, not a test.

One client streaming with DATA:REMove? from an acquisition of RATE readings
a second for SECONDS: readings lost (taken by the server and never
received), and readings skipped by the schedule (due while the acquisition
was more than an interval behind: adcread's rule). The cost of a query
under many clients is serve_load's (serve_load.cpp), whose clients and echo
server are native.

    python3 benchmarks/serve_stream.py ADCSERVE [RATE SECONDS]   # 10000 60
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

RATE = float(sys.argv[2]) if len(sys.argv) > 2 else 10000.0
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0


def start_server(program):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    env["MORVANTE_SIM_CONVERSION_US"] = "0"
    log = tempfile.NamedTemporaryFile("w+")
    process = subprocess.Popen([program, "--simulate", "--listen", "127.0.0.1:0", "--http", "off"], env=env, stderr=log,
                               stdout=subprocess.DEVNULL)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        text = open(log.name).read()
        found = re.search(r"listening on 127.0.0.1:(\d+)", text)
        if found and "0x280" in text:
            return process, int(found.group(1)), log
        time.sleep(0.05)
    sys.exit(f"adcserve did not start:\n{open(log.name).read()}")


def stream(port):
    """One acquisition of RATE readings a second for SECONDS, taken off the
    server's buffer as it goes; what came against what was due."""
    due = int(RATE * SECONDS)
    s = socket.create_connection(("127.0.0.1", port))
    f = s.makefile("rwb")

    def send(text):
        f.write(text.encode() + b"\n")
        f.flush()

    send(f"CONF:VOLT (@0);:VOLT:AVER:COUN 1;:TRIG:SOUR TIM;:TRIG:TIM {1 / RATE!r};:SAMP:COUN {due};"
         ":FORM REAL,32;:FORM:BORD SWAP;:INIT")
    taken, block = 0, max(1, int(RATE / 20))
    started = time.monotonic()
    while taken < due:
        send(f"DATA:REM? {min(block, due - taken)},WAIT")
        head = f.read(2)
        length = int(f.read(int(head[1:2])))
        data = f.read(length)
        f.read(1)
        if not data:  # the acquisition has ended: the rest were skipped
            break
        taken += len(data) // 4
        values = struct.unpack(f"<{len(data) // 4}f", data)
        assert all(v == values[0] for v in values)
    seconds = time.monotonic() - started
    # Taken by the server and not received would be left in its buffer, or
    # dropped from a full one (-225): lost. Due and never taken: skipped, by
    # adcread's schedule rule for a run more than an interval behind.
    send("DATA:POIN?;:SYST:ERR?")
    left, error = f.readline().decode().strip().split(";", 1)
    lost = int(left) + (1 if error.startswith("-225") else 0)
    print(f"DATA:REMove? streaming at {RATE:,.0f} readings a second for {SECONDS:g} s: {taken:,} readings received "
          f"of {due:,} due in {seconds:.1f} s; {lost} lost, {due - taken:,} skipped by the schedule "
          f"({(due - taken) / due:.2%}; error queue: {error})")
    send("ABOR")
    s.close()
    return lost


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    server, port, log = start_server(sys.argv[1])
    try:
        stream(port)
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
