"""adcserve under load, on the simulated card converting in no time
(MORVANTE_SIM_CONVERSION_US=0), on loopback. Figures, not a test.

1. CLIENTS clients at once, each sending QUERIES `MEAS:VOLT? (@0)` one after
   the other: errors (a wrong answer, or anything in an error queue),
   queries a second, and the p50 and p99 latency; then the same clients
   against a bare TCP echo server in this run, and the ratio of the two
   (what the instrument costs beyond a round trip on this machine).
2. One client streaming with DATA:REMove? from an acquisition of RATE
   readings a second for SECONDS: readings lost (taken by the server and
   never received), and readings skipped by the schedule (due while the
   acquisition was more than an interval behind: adcread's rule).

    python benchmarks/serve_load.py ADCSERVE [CLIENTS QUERIES RATE SECONDS]   # 32 2000 10000 60
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 32
QUERIES = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
RATE = float(sys.argv[4]) if len(sys.argv) > 4 else 10000.0
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0


def start_server(program):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    env["MORVANTE_SIM_CONVERSION_US"] = "0"
    log = tempfile.NamedTemporaryFile("w+")
    process = subprocess.Popen([program, "--simulate", "--listen", "127.0.0.1:0", "--max-clients",
                                str(CLIENTS + 4)], env=env, stderr=log, stdout=subprocess.DEVNULL)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        text = open(log.name).read()
        found = re.search(r"listening on 127.0.0.1:(\d+)", text)
        if found and "0x280" in text:
            return process, int(found.group(1)), log
        time.sleep(0.05)
    sys.exit(f"adcserve did not start:\n{open(log.name).read()}")


def echo_server():
    """A bare TCP echo server, a thread per client, lines as they come."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=64)

    def serve(connection):
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                data = connection.recv(65536)
                if not data:
                    return
                connection.sendall(data)

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def clients(port, query, check):
    """CLIENTS clients of QUERIES queries each: latencies, errors, seconds."""
    latencies, errors = [], []
    ready = threading.Barrier(CLIENTS + 1)

    def client():
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mine, buffer = [], b""
        ready.wait()
        for _ in range(QUERIES):
            started = time.perf_counter()
            s.sendall(query)
            while b"\n" not in buffer:
                buffer += s.recv(65536)
            line, _, buffer = buffer.partition(b"\n")
            mine.append(time.perf_counter() - started)
            if not check(line):
                errors.append(line)
        errors.extend(check_end(s))
        s.close()
        latencies.extend(mine)

    def check_end(s):
        if query.startswith(b"MEAS"):
            s.sendall(b"SYST:ERR?\n")
            answer = s.recv(1000)
            return [] if answer == b'0,"No error"\n' else [answer]
        return []

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    ready.wait()
    started = time.perf_counter()
    for t in threads:
        t.join()
    return latencies, errors, time.perf_counter() - started


def figures(name, latencies, seconds):
    ordered = sorted(latencies)
    p50, p99 = ordered[len(ordered) // 2], ordered[int(len(ordered) * 0.99)]
    print(f"{name}: {len(ordered):,} queries in {seconds:.2f} s: {len(ordered) / seconds:,.0f} a second, "
          f"latency p50 {p50 * 1e6:.0f} us, p99 {p99 * 1e6:.0f} us")
    return len(ordered) / seconds, p50, p99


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
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"VOLT:AVER:COUN 1;:MEAS:VOLT? (@0)\n")
        expected = s.recv(100).strip()
        s.close()
        query = b"MEAS:VOLT? (@0)\n"
        # Each client's count of conversions is its own setting: one a reading.
        latencies, errors, seconds = clients(port, b"VOLT:AVER:COUN 1;:" + query, lambda line: line == expected)
        print(f"adcserve: {CLIENTS} clients x {QUERIES:,} MEAS:VOLT? (@0): {len(errors)} errors")
        served = figures("adcserve", latencies, seconds)
        echo_port = echo_server()
        latencies, _, seconds = clients(echo_port, query, lambda line: line == query.strip())
        echoed = figures("bare TCP echo", latencies, seconds)
        print(f"adcserve / echo: {echoed[0] / served[0]:.2f}x the time a query, p50 latency {served[1] / echoed[1]:.2f}x")
        stream(port)
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
