"""adcserve.exe under Wine (an NT-type Windows), on the stand-in DlPortIO.dll:
PyVISA reads it as it reads the Linux build, its volts exactly those that
adcread.exe prints. The programs and the Wine loader of their bitness come
from ADCSERVE_EXE, ADCREAD_EXE and WINE."""
import csv
import io
import os
import subprocess
import sys
import tempfile
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "adcserve"))
from serving import Server, acceptance  # noqa: E402

ADCSERVE = os.environ["ADCSERVE_EXE"]
ADCREAD = os.environ["ADCREAD_EXE"]
WINE = os.environ["WINE"]
BENCH = {"MORVANTE_SIM_CH0": "2.5", "MORVANTE_SIM_CH1": "-1.75"}


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_") and k != "WINEPATH"}
    e.update(BENCH)
    return e


def adcread_volts(count=10):
    with tempfile.TemporaryFile("w+") as out:
        subprocess.run([WINE, ADCREAD, "--simulate", "--readings", "1", "--count", str(count), "--format", "csv"],
                       env=env(), stdout=out, stderr=subprocess.DEVNULL, timeout=120, check=True,
                       cwd=os.path.dirname(ADCREAD))
        out.seek(0)
        rows = list(csv.reader(line for line in io.StringIO(out.read()) if not line.startswith("#")))
    header, row = rows[0], rows[1]
    return row[header.index("ch0_V")], row[header.index("ch1_V")]


def test_pyvisa_reads_adcserve_exe_as_adcread_exe_prints():
    expected = adcread_volts()
    with Server([WINE, ADCSERVE, "--simulate", "--listen", "127.0.0.1:0"], env=env(), timeout=120) as s:
        idn = acceptance(s.port, expected)
        assert idn[1] == "MORVANTEPORTIO ADC SIMULATED" and idn[3] == os.environ["PROJECT_VERSION"]
        log = s.log()
    assert "SIMULATED card answers at 0x280" in log
