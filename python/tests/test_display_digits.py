"""How the live view writes a reading in large figures, by the table that
adcserve's panel follows too (tests/data/display_digits.json)."""
import json
from pathlib import Path

import pytest

from morvanteportio.live import value_text, volts_text

CASES = json.loads((Path(__file__).resolve().parents[2] / "tests" / "data" / "display_digits.json").read_text())


@pytest.mark.parametrize("row", CASES["volts"], ids=[f"{r['why']} ({r['x']!r})" for r in CASES["volts"]])
def test_volts_are_written_as_the_panel_writes_them(row):
    assert volts_text(row["x"]) == row["text"]


@pytest.mark.parametrize("row", CASES["values"], ids=[f"{r['why']} ({r['x']!r})" for r in CASES["values"]])
def test_values_are_written_as_the_panel_writes_them(row):
    assert value_text(row["x"]) == row["text"]
