"""README.md: every ```python block runs as pasted, each in a fresh interpreter in an empty
directory; shell commands sit in ```sh or plain blocks, which are not run."""

import os
import re

import pytest

from conftest import ROOT, run_python

README = os.path.join(ROOT, "README.md")
# A fence line opens or closes a block; its info string (python, sh or nothing) says what the
# block holds.
FENCE = re.compile(r"^```(\S*)\s*$")


def fenced_blocks():
    """(info string, first line number, text) of every fenced block of the README."""
    blocks = []
    with open(README, encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    opened = None
    for number, line in enumerate(lines, 1):
        fence = FENCE.match(line)
        if fence is None:
            continue
        if opened is None:
            opened = (fence.group(1), number)
        else:
            info, start = opened
            assert fence.group(1) == "", "README.md line %d: a fence that closes a block takes no language" % number
            blocks.append((info, start + 1, "\n".join(lines[start:number - 1]) + "\n"))
            opened = None
    assert opened is None, "README.md line %d: a block that is never closed" % opened[1]
    return blocks


PYTHON_BLOCKS = [(start, text) for info, start, text in fenced_blocks() if info == "python"]


def first_line(text):
    return next(line for line in text.split("\n") if line.strip())


@pytest.mark.parametrize(
    "start, text", PYTHON_BLOCKS, ids=["line %d: %s" % (start, first_line(text)) for start, text in PYTHON_BLOCKS]
)
def test_python_block_runs_as_pasted(tmp_path, start, text):
    result = run_python(text, cwd=str(tmp_path), timeout=120)
    assert result.returncode == 0, "README.md block at line %d (%s) fails:\n%s" % (
        start,
        first_line(text),
        result.stderr[-3000:],
    )


def test_blocks_are_python_or_shell():
    """A block with any other language is neither run here nor clearly a command."""
    infos = [info for info, _, _ in fenced_blocks()]
    assert set(infos) <= {"python", "sh", ""}, infos
    assert len(PYTHON_BLOCKS) >= 3


def test_a_cluster_starts_only_under_a_main_guard():
    """Dask's worker processes import the main module again: a block that starts a LocalCluster
    at top level would start one in every worker."""
    for start, text in PYTHON_BLOCKS:
        if "LocalCluster(" not in text:
            continue
        guard = text.find('if __name__ == "__main__":')
        assert guard != -1, "README.md block at line %d (%s) has no main guard" % (start, first_line(text))
        started = [match.start() for match in re.finditer(r"LocalCluster\(", text)]
        assert min(started) > guard, "README.md block at line %d starts a cluster before its main guard" % start


def test_set_up_commands_open_the_readme():
    """Install and run the quick-start; install the test extra and run the tests."""
    shell = [text.strip() for info, _, text in fenced_blocks()[:2] if info in ("sh", "")]
    assert shell == [
        "python -m pip install . && python examples/quickstart.py",
        'python -m pip install ".[test]" && python -m pytest',
    ]
