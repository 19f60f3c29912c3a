"""The examples run as a user would run them, and say what they should."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT

EXAMPLES = os.path.join(ROOT, "examples")


def run_example(name, *args, status=0, env=None):
    """The example's output; with a non-zero status expected, the whole CompletedProcess."""
    result = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, name), *args],
        capture_output=True, text=True, timeout=300, cwd=ROOT, env=env,
    )
    assert result.returncode == status, result.stderr
    return result.stdout if status == 0 else result


def example_source(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as example:
        return example.read()


def test_quickstart_builds_and_queries():
    out = run_example("quickstart.py")
    assert "indexed 2000 points, ids 0 to 1999" in out
    assert "<vireo.Index metric='euclidean' points=2000 " in out
    nearest, distances = [line for line in out.splitlines() if "five nearest:" in line or "distances:" in line]
    # The distances the search returned, ascending, beside their ids.
    values = [float(value) for value in distances.split("[")[1].rstrip("]").split(",")]
    assert len(values) == 5 and values == sorted(values)
    assert "(8, 3) ids, (8, 3) distances" in out
    assert "(1 removed)" in out


def test_custom_metric_shows_what_a_broken_triangle_inequality_costs():
    out = run_example("custom_metric.py")
    lines = dict(line.split(":", 1) for line in out.splitlines())
    assert lines["true metric (angle)"].strip().startswith("0 of 200")
    assert not lines["cosine dissimilarity 1-cos"].strip().startswith("0 of")


def test_custom_metric_runs_on_vireo_index_with_a_clamped_cosine_dissimilarity():
    """The example teaches vireo.Index; its 1 - cos, rounded below 0 for a vector and itself,
    is clamped, so the index takes it (and misses neighbours, as the example shows)."""
    source = example_source("custom_metric.py")
    assert "import vireo\n" in source and "_vireo" not in source and "NearestNeighborsGNAT" not in source
    assert "max(0.0, 1.0 - dot / norms)" in source
    out = run_example("custom_metric.py")
    assert "native vireo.metrics.angular: 0 missed" in out


LOW_LEVEL_ANSWER = """\
indexed 101 points; the last one is [4.5, 4.5]
nearest to (4.4, 4.6): id 100 at [4.5, 4.5]
three nearest to (0.2, 0.1): [0, 1, 10] [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
within 1.0 of (9, 9): [89, 98, 99]
removed the extra point: True, and again: False
nearest to (4.4, 4.6) now: id 54
restored 99 points; nearest to (0.1, 0.3): 10
the same answers: True
"""


def test_the_low_level_example_tours_vireo_and_its_file():
    assert run_example("low_level_vireo.py") == LOW_LEVEL_ANSWER


def test_only_the_low_level_example_uses_the_low_level_module():
    """New code should use vireo.Index: the one example of _vireo says so by its name."""
    using = sorted(
        name
        for name in os.listdir(EXAMPLES)
        if name.endswith(".py")
        and any(word in example_source(name) for word in ("_vireo", "NearestNeighborsGNAT"))
    )
    assert using == ["low_level_vireo.py"]


@pytest.mark.parametrize("flags", [[], ["--python"]])
def test_spelling_suggests_words_one_edit_away(tmp_path, flags):
    words = tmp_path / "words.txt"
    words.write_text("\n".join(["spelling", "spilling", "selling", "smelling", "dwelling", "apple", "Capital"]) + "\n")
    out = run_example("spelling.py", str(words), "speling", *flags)
    assert "indexed 6 words" in out
    nearest, close = [line for line in out.splitlines() if "speling" in line or "one edit away" in line][:2]
    suggestions = [item.strip() for item in nearest.split("nearest:")[1].split(",")]
    # Each suggestion with its distance, nearest first.
    assert suggestions == ["spelling (1)", "selling (2)", "smelling (2)", "spilling (2)", "dwelling (3)"]
    assert "spelling" in close and "apple" not in close


def test_spelling_indexes_the_whole_list(tmp_path):
    """However long the list: a sample could leave out the one word a misspelling is closest to."""
    letters = "bcdfghjklmnpqrstvwxz"
    # 30 000 words: longer than any sample size an example might pick.
    filler = [a + b + c + d + e for a in letters for b in "aeiou" for c in letters for d in "aeiou" for e in ("", "s", "y")]
    words = tmp_path / "words.txt"
    words.write_text("\n".join(filler + ["spelling"]) + "\n")
    out = run_example("spelling.py", str(words), "speling")
    assert "indexed %d words" % (len(filler) + 1) in out
    assert "speling      nearest: spelling (1)," in out


@pytest.mark.parametrize("contents", [None, "", "Capital\n123\n"], ids=["missing", "empty", "no lower-case words"])
def test_spelling_without_a_word_list_says_how_to_get_one(tmp_path, contents):
    words = tmp_path / "words.txt"
    if contents is not None:
        words.write_text(contents)
    result = run_example("spelling.py", str(words), "speling", status=2)
    assert result.stdout == ""
    [line] = result.stderr.splitlines()
    assert str(words) in line and "apt-get install wamerican" in line and "WORDLIST" in line


COMPILED_METRIC_ANSWER = """\
indexed 5000 observations (wind direction, hour of the day)
nearest to 359.0 deg at 23.50 h:
  357.5 deg at 23.56 h  (distance 0.0048)
    2.0 deg at 23.64 h  (distance 0.0102)
  355.4 deg at 23.60 h  (distance 0.0107)
    5.0 deg at 23.40 h  (distance 0.0172)
    2.4 deg at 23.07 h  (distance 0.0204)
same as brute force: True
"""


@pytest.mark.parametrize("how", ["numba", "--python", "without numba"])
def test_compiled_metric_finds_neighbours_across_the_wrap_around(tmp_path, how):
    """The nearest observations lie on both sides of 360 degrees; numba or not, the same ones."""
    env = None
    if how == "numba":
        pytest.importorskip("numba")
    elif how == "without numba":
        (tmp_path / "numba.py").write_text('raise ImportError("no numba here")\n')
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    out = run_example("compiled_metric.py", *(["--python"] if how == "--python" else []), env=env)
    first, rest = out.split("\n", 1)
    if how == "without numba":
        assert first.startswith("note: numba is not installed") and "pip install numba" in first
        first, rest = rest.split("\n", 1)
    assert first == "metric: " + ("compiled by numba" if how == "numba" else "plain Python callable")
    assert rest == COMPILED_METRIC_ANSWER


def test_dedupe_finds_pairs_within_one_edit_and_their_groups():
    out = run_example("dedupe.py")
    first = out.splitlines()[0]
    assert first.startswith("12000 words, ") and first.endswith(" pairs within one edit")
    pairs = [line.strip() for line in out.splitlines() if " ~ " in line]
    assert len(pairs) == 3
    for pair in pairs:
        a, b = (word.strip("'") for word in pair.split(" ~ "))
        assert a != b and abs(len(a) - len(b)) <= 1
    assert "groups; " in out and "with more than one spelling" in out


def test_knn_graph_feeds_dbscan_three_clusters():
    out = run_example("knn_graph.py")
    assert "k-NN graph: (3100, 3100) with 31000 edges" in out
    assert out.splitlines()[1].startswith("3 clusters, sizes ")
