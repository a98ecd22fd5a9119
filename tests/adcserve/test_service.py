"""adcserve's systemd unit, as the build configured it: systemd-analyze
verify accepts it (with its manual page where man looks), and it grants the
service the right to the I/O ports and nothing else; the service's options
(/etc/default/adcserve, as the Debian package ships it) are adcserve's own
and keep it on loopback, and its recordings go to its state directory.
Environment: BUILD (the native build folder), ADCSERVE."""
import json
import os
import re
import shlex
import shutil
import subprocess
import urllib.request
from pathlib import Path

import pytest

from serving import Server

BUILD = Path(os.environ["BUILD"])
UNIT = BUILD / "package" / "adcserve.service"
DEFAULTS = Path(__file__).resolve().parents[2] / "debian" / "morvanteportio-tools.adcserve.default"
ADDRESS_OPTIONS = ("--listen", "--http", "--metrics")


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


def test_the_service_as_systemd_starts_it_serves_the_panel_on_loopback_and_records_into_its_state_directory(tmp_path):
    options = shlex.split(dict(re.findall(r'^(\w+)="(.*)"$', DEFAULTS.read_text(), re.M))["ADCSERVE_OPTIONS"])
    assert "--http" in options
    # As shipped, every address is this PC's alone; here each port is the
    # system's choice (no test takes 8025, which another adcserve may hold).
    given = [options[i + 1] for i, word in enumerate(options[:-1]) if word in ADDRESS_OPTIONS]
    assert given and all(a.startswith(("127.0.0.1:", "[::1]:")) for a in given), options
    options = [re.sub(r":\d+$", ":0", word) if i and options[i - 1] in ADDRESS_OPTIONS else word
               for i, word in enumerate(options)]
    if "--listen" not in options:
        options += ["--listen", "127.0.0.1:0"]
    state = tmp_path / "state"  # systemd makes it, and names it in $STATE_DIRECTORY
    state.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_")}
    env["STATE_DIRECTORY"] = str(state)
    with Server([os.environ["ADCSERVE"], "--simulate", *options], env=env, default_recordings=True) as server:
        log = server.log()
        assert "WARNING" not in log and re.search(r"panel at http://127\.0\.0\.1:\d+/#token=", log), log
        url = f"http://127.0.0.1:{server.ports['http']}/api/recordings"
        with urllib.request.urlopen(url, timeout=10) as r:
            assert Path(json.loads(r.read())["folder"]) == state
