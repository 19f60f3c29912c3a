"""The examples run as a user would run them, and say what they should."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT

EXAMPLES = os.path.join(ROOT, "examples")


def run_example(name, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.environ.get("PYTHONPATH", ""), ROOT] if p)
    result = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, name), *args],
        capture_output=True, text=True, timeout=300, env=env, cwd=ROOT,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_quickstart_builds_and_queries():
    out = run_example("quickstart.py")
    assert "indexed 2000 points" in out
    assert "five nearest:" in out
    assert "a Vector: 1 2.5 " in out


def test_custom_metric_shows_what_a_broken_triangle_inequality_costs():
    out = run_example("custom_metric.py")
    lines = dict(line.split(":", 1) for line in out.splitlines())
    assert lines["true metric (angle)"].strip().startswith("0 of 200")
    assert not lines["cosine dissimilarity 1-cos"].strip().startswith("0 of")


@pytest.mark.parametrize("flags", [[], ["--python"]])
def test_spelling_suggests_words_one_edit_away(tmp_path, flags):
    words = tmp_path / "words.txt"
    words.write_text("\n".join(["spelling", "spilling", "selling", "smelling", "dwelling", "apple", "Capital"]) + "\n")
    out = run_example("spelling.py", str(words), "speling", *flags)
    assert "indexed 6 words" in out
    nearest, close = [line for line in out.splitlines() if "speling" in line or "one edit away" in line][:2]
    assert nearest.split("nearest:")[1].split(",")[0].strip() == "spelling"
    assert "spelling" in close and "apple" not in close
