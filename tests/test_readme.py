"""README.md and the documentation pages (docs/*.md): every ```python block runs as pasted,
each in a fresh interpreter in an empty directory, so that no page can show code that no
longer works; shell commands sit in ```sh or plain blocks, which are not run."""

import glob
import os
import re

import pytest

from conftest import ROOT, run_python

README = os.path.join(ROOT, "README.md")
PAGES = [README] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
# A fence line opens or closes a block; its info string (python, sh or nothing) says what the
# block holds. In the documentation pages, {name} is a directive of the site's builder
# (toctree, include, eval-rst), which may take an argument after it: neither code nor a
# command.
FENCE = re.compile(r"^```(\S*)(?:[ \t]+\S.*?)?\s*$")
DIRECTIVE = re.compile(r"^\{[a-z-]+\}$")


def shown(path):
    return os.path.relpath(path, ROOT)


def fenced_blocks(path=README):
    """(info string, first line number, text) of every fenced block of a page."""
    blocks = []
    with open(path, encoding="utf-8") as page:
        lines = page.read().split("\n")
    opened = None
    for number, line in enumerate(lines, 1):
        fence = FENCE.match(line)
        if fence is None:
            continue
        if opened is None:
            opened = (fence.group(1), number)
        else:
            info, start = opened
            assert fence.group(1) == "", "%s line %d: a fence that closes a block takes no language" % (
                shown(path),
                number,
            )
            blocks.append((info, start + 1, "\n".join(lines[start:number - 1]) + "\n"))
            opened = None
    assert opened is None, "%s line %d: a block that is never closed" % (shown(path), opened[1])
    return blocks


# (page, first line number, text) of every Python block of every page.
PYTHON_BLOCKS = [
    (shown(path), start, text) for path in PAGES for info, start, text in fenced_blocks(path) if info == "python"
]


def first_line(text):
    return next(line for line in text.split("\n") if line.strip())


@pytest.mark.parametrize(
    "page, start, text",
    PYTHON_BLOCKS,
    ids=["%s line %d: %s" % (page, start, first_line(text)) for page, start, text in PYTHON_BLOCKS],
)
def test_python_block_runs_as_pasted(tmp_path, page, start, text):
    result = run_python(text, cwd=str(tmp_path), timeout=120)
    assert result.returncode == 0, "%s block at line %d (%s) fails:\n%s" % (
        page,
        start,
        first_line(text),
        result.stderr[-3000:],
    )


@pytest.mark.parametrize("path", PAGES, ids=shown)
def test_blocks_are_python_or_shell(path):
    """A block with any other language is neither run here nor clearly a command."""
    infos = [info for info, _, _ in fenced_blocks(path)]
    others = [info for info in infos if info not in ("python", "sh", "")]
    if path == README:
        assert others == []
        assert infos.count("python") >= 3
    else:
        assert all(DIRECTIVE.match(info) for info in others), others


def test_every_page_is_in_the_table_of_contents():
    """A page that no toctree lists is built but cannot be found from the site."""
    with open(os.path.join(ROOT, "docs", "index.md"), encoding="utf-8") as index:
        listed = set(re.findall(r"^([a-z][a-z-]*)$", index.read(), flags=re.MULTILINE))
    pages = {os.path.splitext(os.path.basename(path))[0] for path in PAGES if path != README} - {"index"}
    assert pages <= listed, sorted(pages - listed)


def test_a_cluster_starts_only_under_a_main_guard():
    """Dask's worker processes import the main module again: a block that starts a LocalCluster
    at top level would start one in every worker."""
    for page, start, text in PYTHON_BLOCKS:
        if "LocalCluster(" not in text:
            continue
        guard = text.find('if __name__ == "__main__":')
        assert guard != -1, "%s block at line %d (%s) has no main guard" % (page, start, first_line(text))
        started = [match.start() for match in re.finditer(r"LocalCluster\(", text)]
        assert min(started) > guard, "%s block at line %d starts a cluster before its main guard" % (page, start)


def test_set_up_commands_open_the_readme():
    """Install and run the quick-start; install the test extra and run the tests."""
    shell = [text.strip() for info, _, text in fenced_blocks()[:2] if info in ("sh", "")]
    assert shell == [
        "python -m pip install . && python examples/quickstart.py",
        'python -m pip install ".[test]" && python -m pytest -n auto',
    ]
