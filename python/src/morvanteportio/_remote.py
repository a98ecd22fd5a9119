"""The card served by adcserve, reached over the network: the card library's
calls as SCPI queries on one connection (raw TCP, as a VISA client talks to
it), so that Card(remote=...) reads, streams and acquires through the same
code as a local card. The server owns the card and holds it; only the
readings cross the network, never a port."""
from __future__ import annotations

import math
import socket
import struct

from .errors import CardError

NO_READING = 1e10     # what the library returns where it has no reading
NOT_A_NUMBER = 9.9e37  # SCPI's: the server's reading without a value (9.91E+37)
MOST_CONVERSIONS = 1000  # per reading, as adcserve takes them


def address_of(text: str):
    """("host", port) from "HOST:PORT" or "[v6]:PORT"."""
    host, colon, port = str(text).rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"remote={text!r}: not HOST:PORT (127.0.0.1:5025, [::1]:5025)")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ValueError(f"remote={text!r}: an IPv6 address goes in brackets, as [::1]:5025")
    return host, int(port)


def _float32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


class RemoteLibrary:
    """Init, OKCarte, readad and LitTension of the card behind adcserve."""

    def __init__(self, address: str, timeout: float = 120.0) -> None:
        self.address = address
        host, port = address_of(address)
        try:
            self._socket = socket.create_connection((host, port), timeout=timeout)
        except OSError as e:
            raise CardError(f"no adcserve at {address}: {e}") from None
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buffer = b""
        self._count = None
        self._found = 0
        idn = self.query("*IDN?").split(",")
        if len(idn) != 4 or not idn[1].startswith("MORVANTEPORTIO ADC"):
            raise CardError(f"{address} is not adcserve: *IDN? says {','.join(idn)!r}")
        self.identity = idn
        self.simulated = idn[1].endswith("SIMULATED")

    def close(self) -> None:
        self._socket.close()

    def query(self, text: str) -> str:
        try:
            self._socket.sendall(text.encode("ascii") + b"\n")
            while b"\n" not in self._buffer:
                chunk = self._socket.recv(65536)
                if not chunk:
                    raise CardError(f"adcserve at {self.address} closed the connection")
                self._buffer += chunk
        except OSError as e:
            raise CardError(f"adcserve at {self.address}: {e}") from None
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode("ascii", "replace")

    # ---- The library's calls -------------------------------------------------------

    def Init(self) -> int:
        self._found = 1 if self.query("*CLS;*TST?") == "0" else 0
        return self._found

    def OKCarte(self) -> int:
        return self._found

    def LitTension(self, channel: int, count: int) -> float:
        if count > MOST_CONVERSIONS:
            raise ValueError(f"count={count}: adcserve takes at most {MOST_CONVERSIONS} conversions a reading")
        # The count is a setting of the connection: sent when it changes.
        setting = "" if count == self._count else f"VOLT:AVER:COUN {count};:"
        # *CLS: a reading without a value queues an error, which no one here reads.
        answer = self.query(f"*CLS;:{setting}MEAS:VOLT? (@{channel})")
        self._count = count
        try:
            value = float(answer)
        except ValueError:
            raise CardError(f"adcserve at {self.address} answered {answer!r} to a reading") from None
        return NO_READING if value >= NOT_A_NUMBER or math.isnan(value) else _float32(value)

    def readad(self, channel: int) -> float:
        return self.LitTension(channel, 1)

    def in_port(self, port: int) -> int:
        raise CardError("a remote card has no ports to read: adcserve serves the card's readings, nothing else")

    def out_port(self, port: int, value: int) -> None:
        raise CardError("a remote card has no ports to write: adcserve serves the card's readings, nothing else")
