"""adcserve's systemd unit, as the build configured it: systemd-analyze
verify accepts it (with its manual page where man looks), and it grants the
service the right to the I/O ports and nothing else. Environment: BUILD
(the native build folder), ADCSERVE."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ["BUILD"])
UNIT = BUILD / "package" / "adcserve.service"


def settings():
    found = {}
    for line in UNIT.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            found[key.strip()] = value.strip()
    return found


def test_systemd_analyze_verifies_the_unit(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.fail("no systemd-analyze: scripts/setup.sh installs systemd")
    # The unit names the installed program; here, the build's stands for it.
    unit = tmp_path / "adcserve.service"
    unit.write_text(UNIT.read_text().replace(settings()["ExecStart"].split()[0], os.environ["ADCSERVE"]))
    (tmp_path / "man" / "man1").mkdir(parents=True)
    shutil.copy(BUILD / "man" / "adcserve.1", tmp_path / "man" / "man1")
    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True,
                            env={**os.environ, "MANPATH": str(tmp_path / "man")}, timeout=120)
    assert result.returncode == 0 and "adcserve.service" not in result.stdout + result.stderr, \
        result.stdout + result.stderr


def test_the_service_runs_the_installed_adcserve_with_its_options():
    program, options = settings()["ExecStart"].split(" ", 1)
    assert program.startswith("/") and program.endswith("/bin/adcserve") and options == "$ADCSERVE_OPTIONS"


@pytest.mark.parametrize("key, value", [
    ("AmbientCapabilities", "CAP_SYS_RAWIO"),
    ("CapabilityBoundingSet", "CAP_SYS_RAWIO"),
    ("DynamicUser", "yes"),
    ("NoNewPrivileges", "yes"),
    ("ProtectSystem", "strict"),
    ("ProtectHome", "yes"),
])
def test_the_service_has_the_ports_and_no_other_privilege(key, value):
    assert settings()[key] == value


def test_the_one_folder_the_service_writes_is_its_state_directory():
    # systemd makes /var/lib/adcserve for the service's dynamic user and
    # names it in $STATE_DIRECTORY, where adcserve keeps its recordings; the
    # rest of the system stays read-only to it (ProtectSystem=strict).
    found = settings()
    assert found["StateDirectory"] == "adcserve"
    assert not any(key in found for key in ("ReadWritePaths", "ReadWriteDirectories", "LogsDirectory"))
