"""The README and the manual say what the package does: their Python
examples run as written and print what their comments say, and every
relative link of the README and every page the manual's table of contents
names exists."""

from __future__ import annotations

import contextlib
import io
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"

# Manual pages whose Python examples run as they are (the server's needs a
# running server).
EXAMPLE_PAGES = ["README.md", "docs/python.rst", "docs/normalization.rst", "docs/processes.rst"]

_MARKDOWN_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
_RST_BLOCK = re.compile(r"^\.\. code-block:: python\n\n((?:(?:   .*)?\n)+)", re.M)
# A print call on one line, with the output it gives at the start of its
# comment ("# True", "# 'text': why").
_PRINT = re.compile(r"^\s*print\(.*#\s?(.*)$")


def python_blocks(page: str) -> list[str]:
    text = (ROOT / page).read_text(encoding="utf-8")
    if page.endswith(".md"):
        return _MARKDOWN_BLOCK.findall(text)
    return [re.sub(r"^   ", "", block, flags=re.M) for block in _RST_BLOCK.findall(text)]


@pytest.mark.parametrize("page", EXAMPLE_PAGES)
def test_python_examples_print_what_their_comments_say(page, tmp_path, monkeypatch):
    blocks = python_blocks(page)
    assert blocks, f"{page} has no Python example"
    monkeypatch.chdir(tmp_path)
    for number, block in enumerate(blocks):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, f"{page} example {number + 1}", "exec"), {})
        said = [m.group(1) for m in map(_PRINT.match, block.splitlines()) if m]
        printed = out.getvalue().splitlines()
        assert len(printed) == len(said), (page, number + 1, printed)
        for line, comment in zip(printed, said):
            assert comment.startswith(line), (page, number + 1, line, comment)


def test_every_relative_link_of_the_readme_exists():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    targets = [t for t in re.findall(r"\]\(([^)\s]+)\)", text) if "://" not in t]
    assert targets
    missing = [t for t in targets if not (ROOT / t.split("#")[0]).exists()]
    assert not missing


def test_every_page_in_the_table_of_contents_exists():
    text = (DOCS / "index.rst").read_text(encoding="utf-8")
    pages = []
    for tree in re.findall(r"^\.\. toctree::\n((?:(?:   .*)?\n)+)", text, re.M):
        pages += [line.strip() for line in tree.splitlines()
                  if line.strip() and not line.strip().startswith(":")]
    assert pages
    assert not [p for p in pages if not (DOCS / f"{p}.rst").exists()]
