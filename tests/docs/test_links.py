"""Every link of the README and of docs/ leads somewhere: a file or folder in
the tree (not one the build makes), and a '#part' to a heading of the page it
names. A page for users links only to the docs: whoever installed the
packages has the pages, not the source tree's code, tests or data."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"(!?)\[[^\]]*\]\(([^)\s]+)\)")

# What a user's page may lead to: the pages, and the texts installed beside
# the README (CHANGELOG.md, LICENSE).
THE_DOCS = {*PAGES, ROOT / "CHANGELOG.md", ROOT / "LICENSE"}
# The page for those who work on the library itself, in the source tree: it
# may point into it.
FOR_DEVELOPERS = {ROOT / "docs" / "developing.md"}
PICTURES = {".png", ".svg", ".jpg"}


def headings(page: Path):
    """The anchors of a page's headings, as GitHub makes them."""
    anchors = set()
    for line in page.read_text().splitlines():
        if line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def page_links():
    """(page, target, whether it is a picture) of every link to a file."""
    for page in PAGES:
        text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)  # not the code blocks
        for picture, target in LINK.findall(text):
            if not re.match(r"[a-z]+:", target):
                yield page, target, bool(picture)


def links():
    for page, target, _ in page_links():
        yield pytest.param(page, target, id=f"{page.relative_to(ROOT)} -> {target}")


def named_file(page, target):
    path = target.partition("#")[0]
    return (page.parent / path).resolve() if path else page


@pytest.mark.parametrize("page, target", list(links()))
def test_a_link_leads_to_a_file_of_the_tree(page, target):
    anchor = target.partition("#")[2]
    named = named_file(page, target)
    assert named.exists(), f"{page.name} links to {target}, which is not in the tree"
    assert ROOT in named.parents or named == ROOT, f"{target} leads out of the tree"
    assert "build" not in named.relative_to(ROOT).parts, f"{target} is made by the build, not in the tree"
    if anchor:
        assert named.suffix == ".md" and anchor in headings(named), f"{named.name} has no heading #{anchor}"


def user_links():
    for page, target, picture in page_links():
        if page not in FOR_DEVELOPERS:
            yield pytest.param(page, target, picture, id=f"{page.relative_to(ROOT)} -> {target}")


@pytest.mark.parametrize("page, target, picture", list(user_links()))
def test_a_users_page_links_to_the_docs_not_into_the_source(page, target, picture):
    """A picture may come from a docs folder (it shows, and its caption says,
    what the page says); any other link leads to a page or an installed
    text. The facts of a source file belong in the page itself."""
    named = named_file(page, target)
    if picture:
        assert named.suffix in PICTURES and "docs" in named.relative_to(ROOT).parts[:-1], \
            f"{page.name} shows {target}, which is not a picture of the docs"
    else:
        assert named in THE_DOCS, \
            f"{page.name} links to {target}, a file of the source tree that an installed package does not have"


def test_the_pages_have_links():
    assert len(list(links())) >= 20
