"""What the Wine tests share: one wineserver for each test module, so that
each program under Wine starts in a moment. WINESERVER names it."""
import os
import subprocess

import pytest


@pytest.fixture(scope="module", autouse=True)
def wineserver():
    server = subprocess.Popen([os.environ["WINESERVER"], "-f", "-p"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    yield
    subprocess.run([os.environ["WINESERVER"], "-k"])
    server.wait(timeout=60)
