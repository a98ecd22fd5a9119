"""adcserve on the real-port library inside the machine (machine.py: Debian's
kernel under QEMU, the card's registers at 0x280..0x284), read from this host
through QEMU's port forwarding by PyVISA, as any VISA client on the network
would: the same checks as the simulated card's, with volts worked out from
the bytes the card holds. The programs come from VM_LIBRARY, VM_ADCREAD,
VM_PROBE and VM_ADCSERVE."""
import os
import socket
import struct
import sys
import time
from pathlib import Path

import machine

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "adcserve"))
from serving import acceptance, visa  # noqa: E402


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def volts(channel, count):
    """The scale of the card's code, and the mean of `count` equal samples
    as the library sums them (as test_real_kernel.py works them out)."""
    data = 0x280 + 2 * channel
    code = machine.DATA_BYTES[data] << 4 | machine.DATA_BYTES[data + 1] >> 4
    sample = f32((code - 2047.5) * (5.12 / 2047))
    total = 0.0
    for _ in range(count):
        total = f32(total + sample)
    return f32(total / count)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_answering(port, console, timeout=600):
    """The server answers through the forwarded port once the machine has
    booted (slowly, where QEMU emulates the processor)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            rm, inst = visa(port, timeout_ms=3000)
            try:
                if inst.query("*IDN?").startswith("MORVANTE,"):
                    return
            finally:
                inst.close()
                rm.close()
        except Exception:
            time.sleep(1)
    raise AssertionError(f"adcserve in the machine did not answer within {timeout} s; console:\n{console()[-3000:]}")


def test_pyvisa_reads_the_real_card_through_the_machines_network(tmp_path):
    port = free_port()
    served = machine.Serving(str(tmp_path), os.environ["VM_LIBRARY"], os.environ["VM_ADCREAD"],
                             os.environ["VM_PROBE"], os.environ["VM_ADCSERVE"], port)
    try:
        wait_answering(port, served.text)
        expected = ["%.9g" % volts(0, 10), "%.9g" % volts(1, 10)]
        idn = acceptance(port, expected, timeout_ms=300000)
        assert idn[1] == "MORVANTEPORTIO ADC"  # the real card, not the simulated one
        text = served.text()
        assert "SERVE adcserve: library /opt/card/libmorvanteportio.so; real card answers at 0x280" in text, text
    finally:
        served.stop()
