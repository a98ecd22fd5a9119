"""The facts adcread, adcserve and this package share are written once, in
tools/common/facts.txt, and reach every side from there: the C++ header the
build writes (FACTS_HEADER), the package's _facts, adcread's refusals and
Python's; and a bound changed there changes the package with it."""
import ast
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import morvanteportio as m
from morvanteportio import _facts

from conftest import run_adcread

ROOT = Path(__file__).resolve().parents[2]
FACTS = ROOT / "tools" / "common" / "facts.txt"


def written(text):
    """name -> value of facts.txt: an int, a float, a text or a tuple of texts."""
    facts = {}
    for line in text.splitlines():
        found = re.fullmatch(r"([a-z][a-z0-9_]*) = (.+)", line)
        if found:
            value = found.group(2).replace("[", "(").replace("]", ",)")
            facts[found.group(1)] = ast.literal_eval(value)
    return facts


def in_header(text):
    """name -> value of the C++ header the build wrote from them."""
    facts = {}
    for name, value in re.findall(r'constexpr (?:int|long long|double|const char\*) (\w+) = ("[^"]*"|[^;"]+);', text):
        facts[name] = ast.literal_eval(value)
    for name, items in re.findall(r"constexpr const char\* (\w+)\[\] = \{([^}]*)\};", text):
        facts[name] = ast.literal_eval(f"({items},)")
    return facts


def facts():
    return written(FACTS.read_text())


def test_the_header_and_the_package_hold_the_facts_of_the_one_source():
    header = os.environ.get("FACTS_HEADER")
    if not header:
        pytest.skip("FACTS_HEADER names no facts.h of a build")
    one_source = facts()
    assert len(one_source) >= 30 and "most_readings" in one_source
    assert in_header(Path(header).read_text()) == one_source
    package = {name.lower(): getattr(_facts, name) for name in dir(_facts) if name.isupper()}
    no_reading = re.search(r"#define MORVANTEPORTIO_NO_READING ([0-9.eE+-]+)f",
                           (ROOT / "include" / "morvanteportio.h.in").read_text())
    assert package.pop("no_reading") == float(no_reading.group(1)) == m.NO_READING
    assert package == one_source


def test_most_readings_bounds_adcreads_help_its_refusal_and_python_alike():
    most = facts()["most_readings"]
    shown = run_adcread("--help")
    assert shown.returncode == 0 and str(most) in shown.stdout, shown.stdout
    refused = run_adcread("--readings", str(most + 1))
    assert refused.returncode == 64 and str(most) in refused.stderr, refused.stderr
    with m.Card(simulate=True) as card:
        with pytest.raises(ValueError, match=rf"readings .*\b{most}\b"):
            card.acquire(readings=most + 1)


def test_a_bound_and_a_sentence_changed_in_the_one_source_change_the_package(tmp_path):
    # The package as installed, with the _facts the build writes from a
    # facts.txt whose bound and summary sentence are other.
    cmake = shutil.which("cmake")
    if not cmake:
        pytest.fail("no cmake to write the facts with")
    changed = FACTS.read_text()
    changed = re.sub(r"(?m)^most_readings = .*$", "most_readings = 12345", changed)
    changed = changed.replace('"{taken} reading{taken_s} taken, ', '"{taken} reading{taken_s} done, ')
    (tmp_path / "facts.txt").write_text(changed)
    package = tmp_path / "site" / "morvanteportio"
    shutil.copytree(Path(m.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
    made = subprocess.run([cmake, f"-DFACTS={tmp_path / 'facts.txt'}",
                           f"-DHEADER_IN={ROOT / 'include' / 'morvanteportio.h.in'}",
                           f"-DPYTHON_OUT={package / '_facts.py'}", "-P", str(ROOT / "cmake" / "facts.cmake")],
                          capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    code = textwrap.dedent("""
        import json, sys
        import morvanteportio as m
        from morvanteportio.schedule import Totals
        assert m.__file__.startswith(sys.argv[1]), m.__file__
        with m.Card(simulate=True) as card:
            try:
                card.acquire(readings=12346)
                refused = None
            except ValueError as e:
                refused = str(e)
            kept = len(card.acquire(readings=3, interval=0, count=1))
        line = Totals(taken=2, skipped=1, late=1, worst_late=0.0125, interrupted=True).summary()
        back = Totals.of_summary(line)
        print(json.dumps([refused, kept, line, [back.taken, back.skipped, back.interrupted]]))
        """)
    result = subprocess.run([sys.executable, "-c", code, str(package)], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PYTHONPATH": str(tmp_path / "site")})
    assert result.returncode == 0, result.stderr
    refused, kept, line, back = json.loads(result.stdout)
    assert refused is not None and "12345" in refused and kept == 3
    assert line.startswith("2 readings done, 1 skipped") and back == [2, 1, True]
