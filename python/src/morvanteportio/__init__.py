"""The two-channel 12-bit A/D converter card at I/O ports 0x280..0x284.

    import morvanteportio as m
    with m.Card() as card:
        volts = card.read(0, count=10)
        run = card.acquire(readings=100, interval=0.1, output="run.csv")
        for reading in card.stream(duration=60, interval=0.5):
            print(reading.elapsed, reading.volts)

See Card, Recording, read_csv, read_jsonl; ``python -m morvanteportio plot FILE``
and ``python -m morvanteportio live``.
"""
try:
    import numpy  # noqa: F401
except ImportError as e:
    raise ImportError(
        "morvanteportio needs NumPy, which this Python does not have. On Debian, make the virtual environment "
        "with Debian's own interpreter, which sees its python3-numpy: /usr/bin/python3 -m venv "
        "--system-site-packages venv (a python3 that comes first on PATH may be another one); elsewhere, "
        "pip install numpy") from e

try:
    # Written by the build from the project's tools/common/facts.txt: the bounds,
    # texts and values the package shares with adcread and adcserve.
    from . import _facts  # noqa: F401
except ImportError:
    raise ImportError(
        "morvanteportio/_facts.py is missing: this is the package's source tree, not a built package. The build "
        "writes it from tools/common/facts.txt (cmake --build, which makes the wheel; or cmake "
        "-DFACTS=tools/common/facts.txt -DHEADER_IN=include/morvanteportio.h.in "
        "-DPYTHON_OUT=python/src/morvanteportio/_facts.py -P cmake/facts.cmake); install the wheel, or write "
        "it so") from None

from .bench import Bench, Scale, parse_bench, read_bench
from .card import CHANNELS, NO_READING, Card, Reading
from .errors import (CardBusyError, CardError, CardNotAnsweringError, DriverMissingError, LibraryNotFoundError,
                     WrongBitnessError)
from .recording import Recording, read_csv, read_jsonl, read_recording

try:
    # Written by the build from the project's one version number.
    from ._version import __version__
except ImportError:  # the source tree, not a built package
    __version__ = "0+unbuilt"

__all__ = [
    "Bench", "Scale", "parse_bench", "read_bench",
    "Card", "Reading", "Recording", "read_csv", "read_jsonl", "read_recording", "NO_READING", "CHANNELS",
    "CardBusyError", "CardError", "CardNotAnsweringError", "DriverMissingError", "LibraryNotFoundError", "WrongBitnessError",
]
