"""What the tests of the installed tree and of the Debian packages share: a
host project outside the tree, and how they run and look into programs."""
import os
import re
import subprocess
from pathlib import Path

HOST = Path(__file__).resolve().parent / "host"

# What a host reads from the simulated card's default bench, as host.c prints it.
SIMULATED_READS = ["Init() = 1", "LitTension(0, 10) = +1.2494", "LitTension(1, 10) = -3.3004"]


def run(*command, env=None, cwd=None, timeout=300):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout,
                            env={**os.environ, **(env or {})}, cwd=cwd)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def library_folder(root):
    """Where the tree under `root` keeps libmorvanteportio.so.1 (lib/ or lib/<multiarch>/)."""
    found = sorted(Path(root).rglob("libmorvanteportio.so.1"))
    assert len(found) == 1, f"libmorvanteportio.so.1 under {root}: {found}"
    return found[0].parent


def needed(program):
    return re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", program))
