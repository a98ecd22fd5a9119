"""The manual pages follow their sources: adcread(1) and adcserve(1), which
help2man makes from their --help, name every option the help names (a page
left behind by the build would not); morvanteportio(3)'s synopsis is the header's six
prototypes, word for word; both carry this release.

Environment: BUILD (the native build folder), ADCREAD, ADCSERVE, PROJECT_VERSION."""
import os
import re
import subprocess
from pathlib import Path

BUILD = Path(os.environ["BUILD"])
ROOT = Path(__file__).resolve().parents[2]
VERSION = os.environ["PROJECT_VERSION"]


def roff_text(path):
    """The page's words, with roff's escapes for '-' and fonts taken out."""
    text = path.read_text()
    return re.sub(r"\\f[BIRP]|\\f\(..|\\/|\\,", "", text).replace("\\-", "-")


def test_adcreads_page_names_every_option_of_its_help():
    help_text = subprocess.run([os.environ["ADCREAD"], "--help"], capture_output=True, text=True,
                               timeout=60).stdout
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+)", help_text))
    assert {"--split-every", "--sync-every", "--simulate", "--check"} <= options
    page = roff_text(BUILD / "man" / "adcread.1")
    missing = sorted(option for option in options if option not in page)
    assert not missing, f"adcread.1 lacks {missing}: the build did not make it again from --help"
    assert f'"adcread {VERSION}"' in page


def test_adcserves_page_names_every_option_of_its_help():
    help_text = subprocess.run([os.environ["ADCSERVE"], "--help"], capture_output=True, text=True,
                               timeout=60).stdout
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+)", help_text))
    assert {"--listen", "--max-clients", "--idle-timeout", "--metrics", "--simulate"} <= options
    page = roff_text(BUILD / "man" / "adcserve.1")
    missing = sorted(option for option in options if option not in page)
    assert not missing, f"adcserve.1 lacks {missing}"
    assert f'"adcserve {VERSION}"' in page and "docs/adcserve.md" in page


def prototypes(text):
    """C prototypes of the six functions, their spacing and export macros taken out."""
    text = re.sub(r"MORVANTEPORTIO_(API|CALL)\s*", "", text)
    found = re.findall(r"^((?:int|float|void|unsigned char)\s+\w+\([^)]*\));", text, re.M)
    return sorted(re.sub(r"\s+", " ", p) for p in found)


def test_the_library_page_shows_the_headers_prototypes():
    header = prototypes((ROOT / "include" / "morvanteportio.h.in").read_text())
    assert len(header) == 6
    source = (ROOT / "docs" / "morvanteportio.3.md").read_text()
    synopsis = source[source.index("# SYNOPSIS"):source.index("# DESCRIPTION")]
    assert prototypes(synopsis) == header
    page = roff_text(BUILD / "man" / "morvanteportio.3")
    assert re.search(r'^\.TH "MORVANTEPORTIO" "3"', page, re.M) and f"morvanteportio {VERSION}" in page
    for prototype in header:
        assert prototype in page, prototype
