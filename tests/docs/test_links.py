"""Every link of the README and of docs/ leads somewhere: a file or folder in
the tree (not one the build makes), and a '#part' to a heading of the page it
names."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def headings(page: Path):
    """The anchors of a page's headings, as GitHub makes them."""
    anchors = set()
    for line in page.read_text().splitlines():
        if line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def links():
    for page in PAGES:
        text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)  # not the code blocks
        for target in LINK.findall(text):
            if not re.match(r"[a-z]+:", target):
                yield pytest.param(page, target, id=f"{page.relative_to(ROOT)} -> {target}")


@pytest.mark.parametrize("page, target", list(links()))
def test_a_link_leads_to_a_file_of_the_tree(page, target):
    path, _, anchor = target.partition("#")
    named = (page.parent / path).resolve() if path else page
    assert named.exists(), f"{page.name} links to {target}, which is not in the tree"
    assert ROOT in named.parents or named == ROOT, f"{target} leads out of the tree"
    assert "build" not in named.relative_to(ROOT).parts, f"{target} is made by the build, not in the tree"
    if anchor:
        assert named.suffix == ".md" and anchor in headings(named), f"{named.name} has no heading #{anchor}"


def test_the_pages_have_links():
    assert len(list(links())) >= 20
