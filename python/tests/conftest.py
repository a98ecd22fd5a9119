"""The package's tests run against the installed wheel, on the simulated card
that it carries. The simulated card reads MORVANTE_SIM_* once, when it is
loaded: tests that need another bench run a child Python."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

for name in [n for n in os.environ if n.startswith("MORVANTE_SIM_") or n == "MORVANTEPORTIO_LIBRARY"]:
    del os.environ[name]

ONE_CODE = 5.12 / 2047
ADCREAD = os.environ.get("ADCREAD")


def environment(**extra):
    """This environment without a simulated bench, and with `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env.update(extra)
    return env


def run_adcread(*args, timeout=60, **env):
    """adcread on the simulated card, as it ended: any status."""
    if not ADCREAD:
        pytest.skip("ADCREAD names no adcread program")
    return subprocess.run([ADCREAD, "--simulate", *args], env=environment(**env), capture_output=True, text=True,
                          timeout=timeout)


def run_python(code, *args, timeout=60, **env):
    """Python code in a child process, as it ended: any status."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=environment(**env),
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def child():
    """Runs Python code in a child process with extra environment variables;
    the code prints one JSON value, which is returned."""
    def run(code, **env):
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env={**os.environ, **env},
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)
    return run


@pytest.fixture
def adcread():
    """Runs adcread (its path in ADCREAD) on the simulated card."""
    program = os.environ.get("ADCREAD")
    if not program:
        pytest.skip("ADCREAD names no adcread program")

    def run(*args, **env):
        result = subprocess.run([program, "--simulate", *args], env={**os.environ, **env},
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return result
    return run


@pytest.fixture
def display():
    """A display of its own: Xvfb, on the first free number."""
    if not shutil.which("Xvfb"):
        pytest.fail("no Xvfb: scripts/setup.sh installs xvfb")
    read, write = os.pipe()
    # -noreset: an X server resets itself whenever its last client leaves,
    # and refuses whoever connects meanwhile; a test that takes screenshots
    # (each a client of its own, come and gone) while a view starts would
    # then see either fail to connect now and then.
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                               "-noreset"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    yield f":{number}"
    server.terminate()
    server.wait(timeout=30)
