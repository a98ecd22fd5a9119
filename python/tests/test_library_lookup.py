"""Where the package looks for the card library: the table of situations that
adcread's tests read too (tests/data/library_lookup.txt), and the marks of the
simulated card as the public header defines them."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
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


# What the probe imports, and from where: each module that importing the
# package and making its cards brings in, as the sys.path entry it came from
# and the top-level file or folder under that entry that holds it.
IMPORTS = """
import json, os, sys
before = set(sys.modules)
import morvanteportio as m
m.Card(), m.Card(simulate=True)
entries = sorted((os.path.realpath(p) for p in sys.path if p), key=len, reverse=True)
found = set()
for name in set(sys.modules) - before:
    where = getattr(sys.modules[name], "__file__", None)
    if where:
        where = os.path.realpath(where)
        entry = next((e for e in entries if where.startswith(e + os.sep)), None)
        if entry is not None:
            found.add((entry, os.path.relpath(where, entry).split(os.sep)[0]))
print(json.dumps(sorted(found)))
"""


def open_to_others(path):
    """Whether a user who owns nothing here and is in none of its groups
    (nobody) reaches `path`: every folder on the way lets others through,
    and `path` lets them read it (and enter it, a folder)."""
    path = Path(os.path.realpath(path))
    if not path.exists():
        return False
    wanted = 0o005 if path.is_dir() else 0o004
    return (all(os.stat(folder).st_mode & 0o001 for folder in path.parents)
            and os.stat(path).st_mode & wanted == wanted)


def copy_open_to_others(source, target):
    """`source` (a file or a folder) copied to `target`, every folder 0755
    and every file 0644 (0755 where it was executable)."""
    if os.path.isdir(source):
        shutil.copytree(source, target)
    else:
        shutil.copy(source, target)
    for place in [target, *(Path(top) / name for top, folders, files in os.walk(target)
                            for name in folders + files)]:
        mode = os.stat(place).st_mode
        os.chmod(place, 0o755 if os.path.isdir(place) or mode & 0o111 else 0o644)


@pytest.fixture(scope="module")
def capable_python():
    """A copy of this interpreter with cap_sys_rawio+ep, which the kernel runs
    in secure-execution mode, in a folder of its own under /tmp that nobody
    can read, wherever the checkout and the build are (a home, or /root, is
    closed to others): beside it a copy of the package as installed (with its
    lib/), and of whatever else the probe imports from a place closed to
    nobody or one where the copied interpreter does not look by itself.
    Yields the interpreter, the PYTHONPATH that finds the copies, and the
    copied package's own lib/ folder."""
    if os.geteuid() != 0:
        pytest.skip("setcap needs root")
    folder = Path(tempfile.mkdtemp(prefix="capable-python-", dir="/tmp")).resolve()
    try:
        os.chmod(folder, 0o755)
        python = folder / "python"
        shutil.copy(os.path.realpath(sys.executable), python)
        os.chmod(python, 0o755)
        made = subprocess.run(["setcap", "cap_sys_rawio+ep", str(python)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"this file system keeps no file capabilities: {made.stderr.strip()}")
        # Where the copy looks by itself (without a user's site folder: nobody
        # has none), and where this interpreter finds what the probe imports.
        own = subprocess.run([str(python), "-s", "-c", "import json, os, sys; "
                              "print(json.dumps([os.path.realpath(p) for p in sys.path if p]))"],
                             capture_output=True, text=True, timeout=60,
                             env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
        assert own.returncode == 0, own.stderr
        reached = {entry for entry in json.loads(own.stdout) if open_to_others(entry)}
        imports = subprocess.run([sys.executable, "-c", IMPORTS], capture_output=True, text=True, timeout=60)
        assert imports.returncode == 0, imports.stderr
        packages = folder / "packages"
        packages.mkdir(mode=0o755)
        os.chmod(packages, 0o755)
        package = _library.PACKAGE_LIB.parent.name
        for entry, name in json.loads(imports.stdout):
            if name != package and entry in reached and open_to_others(os.path.join(entry, name)):
                continue  # nobody imports it from where it is
            for part in (name, f"{name}.libs"):  # a wheel's extension modules keep their libraries beside them
                if os.path.exists(os.path.join(entry, part)) and not (packages / part).exists():
                    copy_open_to_others(os.path.join(entry, part), packages / part)
        own_lib = packages / package / _library.PACKAGE_LIB.name
        assert (own_lib / "libmorvanteportio.so").is_file(), "the package was not copied"
        yield python, str(packages), own_lib
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("asked, env, said", [
    ({"library": "/tmp/elsewhere.so"}, {}, "refused Card(library=...) is refused"),
    ({"simulate": True}, {}, "refused Card(simulate=True) is refused"),
    ({}, {"MORVANTEPORTIO_LIBRARY": "/tmp/elsewhere.so"}, "refused MORVANTEPORTIO_LIBRARY is refused"),
    ({}, {}, "loaded "),
], ids=["named library", "simulated card", "variable", "nothing named: the package's own copy"])
def test_with_raised_privileges_the_package_loads_only_its_own_copy(capable_python, asked, env, said):
    python, path, own_lib = capable_python
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    r = subprocess.run([*as_nobody, str(python), "-c", PROBE, json.dumps(asked)], capture_output=True, text=True,
                       timeout=60, env={**os.environ, "PYTHONPATH": path, **env})
    assert r.stdout.startswith(said), r.stdout + r.stderr
    if said == "loaded ":
        assert r.stdout.strip().endswith(str(own_lib / "libmorvanteportio.so"))
