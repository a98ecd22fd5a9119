"""Where the package looks for the card library: the table of situations that
adcread's tests read too (tests/data/library_lookup.txt), and the marks of the
simulated card as the public header defines them."""
import json
import os
import re
import shutil
import site
import subprocess
import sys
from pathlib import Path

import pytest

from morvanteportio import _library

ROOT = Path(__file__).resolve().parents[2]
CASES = ROOT / "tests" / "data" / "library_lookup.txt"


def cases():
    places, rows = {}, []
    for line in CASES.read_text().splitlines():
        if line.startswith("@ "):
            system, name, value = line[2:].split(None, 2)
            places.setdefault(system, {})[name] = value
            continue
        if not line.strip() or line.startswith("#"):
            continue
        name, system, simulate, library, variable, installed, privileged, choice = \
            [cell.strip() for cell in line.split("|")]
        at = places.get(system, {})
        situation = _library.Situation(
            windows=system == "windows", simulate=simulate == "yes", library=None if library == "-" else library,
            variable={"-": None, "empty": ""}.get(variable, variable), own_folder=at.get("own_folder", ""),
            installed_folder=at.get("installed_folder") if installed == "yes" else None,
            privileged=privileged == "yes", privileged_library=at.get("privileged_library"),
            standin_folder=at.get("standin_folder"))
        rows.append(pytest.param(situation, choice, id=name))
    return rows


def written(choice):
    """The choice as the table writes it."""
    if choice.refused:
        return f"refused:{choice.refused}"
    words = [f"standin:{choice.standin}"] if choice.standin else []
    return " ".join(words + [f"{source}:{place}" for source, place in choice.candidates])


@pytest.mark.parametrize("situation, expected", cases())
def test_the_package_chooses_what_the_table_says(situation, expected):
    assert written(_library.choose(situation)) == expected


def test_the_table_has_every_situation():
    everything = " ".join(expected for _, expected in (case.values for case in cases()))
    for word in ("named:", "variable:", "own:", "installed:", "system:", "refused:", "standin:"):
        assert word in everything


@pytest.mark.parametrize("macro, constant", [("MORVANTEPORTIO_SIMULATED_CARD_MARK", "SIMULATED_CARD_MARK"),
                                             ("MORVANTEPORTIO_STANDIN_MARK", "STANDIN_MARK")])
def test_the_marks_of_the_simulated_card_are_the_headers(macro, constant):
    header = (ROOT / "include" / "morvanteportio.h.in").read_text()
    defined = re.search(rf'^#define {macro} "([^"]+)"$', header, re.M)
    assert defined, f"the header defines no {macro}"
    assert getattr(_library, constant) == defined.group(1)


def test_this_process_is_the_packages_own_situation(monkeypatch):
    monkeypatch.setenv("MORVANTEPORTIO_LIBRARY", "/y/v.so")
    here = _library.this_process("/x/libcard.so", simulate=False)
    assert (here.library, here.variable, here.own_folder) == ("/x/libcard.so", "/y/v.so", str(_library.PACKAGE_LIB))
    assert here.privileged is False, "this test's Python runs without raised privileges"


# ---- A Python with raised privileges ---------------------------------------------------

PROBE = """
import json, sys, morvanteportio as m
try:
    card = m.Card(**json.loads(sys.argv[1]))
    print("loaded", card.library_path)
except m.LibraryNotFoundError as e:
    print("refused", e)
"""


@pytest.fixture(scope="module")
def capable_python(tmp_path_factory):
    """A copy of this interpreter with cap_sys_rawio+ep, which the kernel runs
    in secure-execution mode, and the path to this package for it."""
    if os.geteuid() != 0:
        pytest.skip("setcap needs root")
    folder = tmp_path_factory.mktemp("capable")
    os.chmod(folder, 0o755)
    for parent in folder.parents:  # nobody must reach it
        if parent == Path("/tmp") or parent == Path("/"):
            break
        os.chmod(parent, os.stat(parent).st_mode | 0o005)
    python = folder / "python"
    shutil.copy(os.path.realpath(sys.executable), python)
    made = subprocess.run(["setcap", "cap_sys_rawio+ep", str(python)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"this file system keeps no file capabilities: {made.stderr.strip()}")
    path = os.pathsep.join([str(Path(_library.__file__).parents[1]), *site.getsitepackages()])
    return python, path


@pytest.mark.parametrize("asked, env, said", [
    ({"library": "/tmp/elsewhere.so"}, {}, "refused Card(library=...) is refused"),
    ({"simulate": True}, {}, "refused Card(simulate=True) is refused"),
    ({}, {"MORVANTEPORTIO_LIBRARY": "/tmp/elsewhere.so"}, "refused MORVANTEPORTIO_LIBRARY is refused"),
    ({}, {}, "loaded "),
], ids=["named library", "simulated card", "variable", "nothing named: the package's own copy"])
def test_with_raised_privileges_the_package_loads_only_its_own_copy(capable_python, asked, env, said):
    python, path = capable_python
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    r = subprocess.run([*as_nobody, str(python), "-c", PROBE, json.dumps(asked)], capture_output=True, text=True,
                       timeout=60, env={**os.environ, "PYTHONPATH": path, **env})
    assert r.stdout.startswith(said), r.stdout + r.stderr
    if said == "loaded ":
        assert r.stdout.strip().endswith(str(_library.PACKAGE_LIB / "libmorvanteportio.so"))
