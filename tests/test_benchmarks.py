"""The benchmark tools: the check that every answer is exact, the vireo adapters' answers, the
README tables made from the kept summary, and a quick run that writes only where it is told."""

import hashlib
import os
import pathlib
import random
import subprocess
import sys

import numpy as np
import pytest

from conftest import ROOT

BENCHMARKS = os.path.join(ROOT, "benchmarks")
sys.path.insert(0, BENCHMARKS)

import peers  # noqa: E402
import report  # noqa: E402
import workloads  # noqa: E402

# Distances from the query (0, 0): point 0 at 1, points 1 and 2 tied at 2, point 3 at 3,
# point 4 a hair beyond point 3 (a near tie that only a float32 peer may swap).
POINTS = np.array([[1.0, 0.0], [0.0, 2.0], [-2.0, 0.0], [3.0, 0.0], [0.0, 3.0 + 1e-7]])
KINDS = [("k=1", "knn", 1), ("k=3", "knn", 3), ("k=4", "knn", 4), ("r=2", "radius", 2.0), ("r=3", "radius", 3.0)]


@pytest.fixture
def tiny():
    return workloads.Workload("tiny", POINTS, np.zeros((1, 2)), KINDS)


def kept_table(name):
    """The table lines of a kept benchmark result, benchmarks/results/<name>."""
    with open(os.path.join(BENCHMARKS, "results", name), encoding="utf-8") as handle:
        return "\n".join(line for line in handle.read().split("\n") if line.startswith("|"))


def quick_table(tmp_path, script, out_name, *options):
    """Runs benchmarks/<script> --quick writing its table to tmp_path/<out_name>, checks that it
    succeeded (every answer it checks held) and wrote nothing else there; the table."""
    out = tmp_path / out_name
    command = [sys.executable, os.path.join(BENCHMARKS, script), "--quick", *options, "--out", str(out)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(os.listdir(tmp_path)) == [out_name]
    return out.read_text()


@pytest.mark.parametrize(
    "kind, value, ids, rtol, wrong",
    [
        ("knn", 1, [0], 0.0, 0),
        ("knn", 3, [2, 0, 1], 0.0, 0),  # any order
        ("knn", 3, [0, 1, 3], 0.0, 1),  # a farther point instead of the second of a tie
        ("knn", 3, [0, 1, 1], 0.0, 1),  # an id twice
        ("knn", 3, [0, 1], 0.0, 1),  # too few
        ("knn", 1, [7], 0.0, 1),  # no such point
        ("knn", 4, [0, 1, 2, 4], 0.0, 1),  # the near tie swapped: wrong at float64...
        ("knn", 4, [0, 1, 2, 4], 1e-4, 0),  # ...and a tie within a float32 peer's rounding
        ("radius", 2.0, [1, 0, 2], 0.0, 0),  # points at exactly r belong
        ("radius", 2.0, [0, 1], 0.0, 1),  # one of them missing
        ("radius", 2.0, [0, 1, 2, 3], 0.0, 1),  # one beyond r
        ("radius", 3.0, [0, 1, 2, 3], 0.0, 0),  # 4, beyond r by 1e-7, is out...
        ("radius", 3.0, [0, 1, 2, 3, 4], 0.0, 1),
        ("radius", 3.0, [0, 1, 2, 3, 4], 1e-4, 0),  # ...though a float32 peer may count it in
        ("radius", 3.0, [1, 2, 3], 1e-4, 1),  # but not leave out a point well within r
    ],
)
def test_wrong_answers_are_counted_and_ties_are_not(tiny, kind, value, ids, rtol, wrong):
    assert tiny.wrong_answers(kind, value, [ids], rtol) == wrong


def test_word_answers_are_checked_by_edit_distance():
    pytest.importorskip("rapidfuzz")
    words = workloads.Workload("words", ["cat", "cart", "care", "dog"], ["car"], [("k=2", "knn", 2), ("r=1", "radius", 1)])
    for tie in ([1, 2], [0, 2], [2, 0]):  # cat, cart and care are all at 1
        assert words.wrong_answers("knn", 2, [tie], 0) == 0
    assert words.wrong_answers("knn", 2, [[0, 3]], 0) == 1
    assert words.wrong_answers("radius", 1, [[0, 1, 2]], 0) == 0
    assert words.wrong_answers("radius", 1, [[0, 1]], 0) == 1


def small_workloads():
    """A uniform grid (many exact ties) and a few hundred words, with every query kind."""
    grid = np.random.default_rng(3).integers(0, 4, size=(400, 3)).astype(np.float64)
    yield workloads.Workload("grid", grid, grid[:20] + 0.5, [("k=1", "knn", 1), ("k=7", "knn", 7), ("r=1", "radius", 1.0)])
    vocabulary = sorted({"".join(np.random.default_rng(i).choice(list("abcd"), size=1 + i % 5)) for i in range(600)})
    queries = [workloads.misspell(word, random.Random(5)) for word in vocabulary[:20]]
    yield workloads.Workload("words", vocabulary, queries, [("k=1", "knn", 1), ("k=5", "knn", 5), ("r=2", "radius", 2)])


@pytest.mark.parametrize("workload", list(small_workloads()), ids=lambda workload: workload.name)
@pytest.mark.parametrize("peer_class", [peers.VireoIndex, peers.Vireo], ids=lambda cls: cls.name)
def test_vireo_peers_answer_every_phase_exactly(workload, peer_class):
    """The adapters hand the runner ids in the form it checks, one query per call and in batches."""
    pytest.importorskip("threadpoolctl")  # the runner's
    if workload.words:
        pytest.importorskip("rapidfuzz")  # the words' reference
    import run
    peer = peer_class(workload.words)
    peer.build(peer.prepare(workload.points), peer.distance)
    asked = 0
    for mode, _, kind, value in run.phases(peer, workload):
        answers = run.ask(peer, mode, kind, value, workload.queries)
        assert len(answers) == len(workload.queries)
        assert workload.wrong_answers(kind, value, answers, peer.rtol) == 0, (mode, kind, value)
        asked += 1
    assert asked == len(workload.kinds) * (1 + peer.batch + peer.threaded)


def test_readme_tables_come_from_the_summary_and_nothing_else_changes(tmp_path):
    summary = tmp_path / "summary.md"
    summary.write_text("# title\n\nmachine line\n\n| a | b |\n|---|---|\n| 1 | 2 |\n")
    readme = tmp_path / "README.md"
    before, after = "# vireo\n\n## Benchmarks\n\nHand-written words.\n\n", "\n\nMore words.\n\n## Development\n"
    readme.write_text(f"{before}{report.README_START}\nold table\n{report.README_END}{after}")
    assert report.rewrite_readme(str(readme), str(summary)) == 0
    expected = f"{before}{report.README_START}\nmachine line\n\n| a | b |\n|---|---|\n| 1 | 2 |\n{report.README_END}{after}"
    assert readme.read_text() == expected
    assert report.rewrite_readme(str(readme), str(summary)) == 0  # again: the same text
    assert readme.read_text() == expected


def test_the_readme_holds_the_kept_summary():
    with open(os.path.join(BENCHMARKS, "results", "summary.md"), encoding="utf-8") as handle:
        body = handle.read().split("\n", 2)[2].strip()
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
        readme = handle.read()
    assert f"{report.README_START}\n{body}\n{report.README_END}" in readme


@pytest.mark.slow
def test_quick_run_writes_only_to_its_scratch_folder(tmp_path):
    for module in ("threadpoolctl", "matplotlib", "sklearn", "rapidfuzz"):
        pytest.importorskip(module)
    kept = pathlib.Path(BENCHMARKS, "results")

    def digests():
        return {path.name: hashlib.sha256(path.read_bytes()).hexdigest() for path in kept.iterdir() if path.is_file()}

    before = digests()
    command = [sys.executable, os.path.join(BENCHMARKS, "run.py"), "--quick", "--rounds", "1", "--out", str(tmp_path)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path)) == ["plot.png", "results.json", "summary.md"]
    summary = (tmp_path / "summary.md").read_text()
    assert "Every answer was exact" in summary
    assert "| vireo.Index |" in summary and "| _vireo |" in summary
    assert digests() == before


@pytest.mark.slow
def test_own_metrics_quick_run_checks_every_form_and_writes_only_to_its_scratch_folder(tmp_path):
    for module in ("numba", "sklearn"):
        pytest.importorskip(module)
    kept = pathlib.Path(BENCHMARKS, "results")

    def digests():
        return {path.name: hashlib.sha256(path.read_bytes()).hexdigest() for path in kept.iterdir() if path.is_file()}

    before = digests()
    command = [sys.executable, os.path.join(BENCHMARKS, "own_metrics.py"), "--quick", "--out", str(tmp_path)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(os.listdir(tmp_path)) == ["own_metrics.json", "own_metrics.md"]
    summary = (tmp_path / "own_metrics.md").read_text()
    assert "Every answer was exact" in summary
    for form in ("plain callable", "vectorized callable", "from_numba", "BallTree, plain callable", "brute force (vectorized)",
                 "vireo.metrics.euclidean"):
        assert "| %s |" % form in summary, form
    assert digests() == before


@pytest.mark.slow
def test_build_quick_run_checks_every_tree_and_writes_only_where_told(tmp_path):
    table = quick_table(tmp_path, "build.py", "build.md", "--points", "20000", "--rounds", "1")
    for row in ("| vireo, 1 thread |", "| cKDTree |", "| progress=True |", "| 12500 |"):
        assert row in table, row
    assert "same tree" in table


def test_the_own_metric_forms_agree_to_the_last_bit():
    """The benchmark compares answers exactly: the plain, vectorised and compiled forms of each
    metric must give the same doubles, and the edit distance must stay a metric."""
    import own_metric_forms as forms

    table = forms.COSTS[: forms.VOCABULARY, : forms.VOCABULARY]
    off_diagonal = table[~np.eye(forms.VOCABULARY, dtype=bool)]
    assert np.array_equal(table, table.T) and not table.diagonal().any()
    assert off_diagonal.min() >= 0.5 and off_diagonal.max() <= 1.0
    for metric in forms.METRICS:
        points, queries = metric.make_points(60, 1), metric.make_points(3, 2)
        plain, vectorized = metric.plain(forms.Counter()), metric.vectorized(forms.Counter())
        block = points if metric.fixed_length else list(points)
        for q in queries:
            expected = np.array([plain(q, p) for p in points])
            np.testing.assert_array_equal(vectorized(q, block), expected)
            np.testing.assert_array_equal([metric.kernel(q, p) for p in points], expected)  # the kernel run as Python
        for a, b, c in zip(points[:20], points[20:40], points[40:60]):
            assert plain(a, b) == plain(b, a) and plain(a, a) == 0
            assert plain(a, c) <= plain(a, b) + plain(b, c) + 1e-12


def test_the_own_metrics_page_holds_the_kept_own_metrics_table():
    """The page that reads the table (docs/own-metrics.md) shows the numbers it reads."""
    with open(os.path.join(ROOT, "docs", "own-metrics.md"), encoding="utf-8") as handle:
        assert kept_table("own_metrics.md") in handle.read()


@pytest.mark.parametrize(
    "path, workloads, rows",
    [
        pytest.param("callable", "vectors", ["| uniform 8-D | defaults | k=1 |", "| Gaussian 16-D | 32 pivots, 2 / 5000 | k=10 |",
                                           "| Gaussian 16-D | plain LAESA, 64 pivots | r=",
                                           "| uniform 8-D | defaults, per-pair callable | k=10 |",
                                           "| uniform 8-D | no pivots, per-pair callable | k=10 |",
                                           "| uniform 8-D | BallTree (scikit-learn) | r=", "| Gaussian 16-D | vptree | k=1 |"],
                     id="vectors, callable", marks=pytest.mark.slow),
        pytest.param("callable", "words", ["| words, Levenshtein | defaults, per-pair callable | r=2 |",
                                         "| words, Levenshtein | vptree | k=10 |", "| words, Levenshtein | BK-tree (pybktree) | r=2 |"],
                     id="words, callable", marks=pytest.mark.slow),
        pytest.param("native", "words", ["| words, Levenshtein | defaults | r=2 |"], id="words, native"),
    ],
)
def test_evaluations_quick_run_checks_every_answer_and_writes_only_where_told(tmp_path, path, workloads, rows):
    table = quick_table(tmp_path, "evaluations.py", "evaluations.md", "--path", path, "--workloads", workloads)
    for row in rows:
        assert row in table, row


@pytest.mark.parametrize("name", ["kernels.md", "files.md", "files-10m.md", "s3-requests.md"])
def test_the_readme_holds_the_kept_tables(name):
    """The README shows, after the summary, the tables the benchmarks last wrote."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
        readme = handle.read()
    assert kept_table(name) in readme.split(report.README_END, 1)[1]


@pytest.mark.slow
def test_kernels_quick_run_checks_every_answer_and_writes_only_where_told(tmp_path):
    table = quick_table(tmp_path, "kernels.py", "kernels.md")
    for row in ("| Gaussian 64-D, all cores |", "| Gaussian 64-D, one thread |", "| uniform 8-D, k=10, one thread |"):
        assert row in table, row


@pytest.mark.slow
def test_s3_requests_quick_run_checks_every_answer_and_writes_only_where_told(tmp_path):
    for module in ("distributed", "s3fs", "moto.server"):
        pytest.importorskip(module)
    table = quick_table(tmp_path, "s3_requests.py", "s3-requests.md")
    lines = [line for line in table.split("\n") if line.startswith("|")]
    names = [cell.strip() for cell in lines[0].strip("|").split("|")]
    rows = [dict(zip(names, (cell.strip() for cell in line.strip("|").split("|")))) for line in lines[2:]]
    calls = ["open", "search, cold", "search, warm"]
    assert [(row["queries"], row["call"]) for row in rows] == [(n, call) for n in ("1", "100") for call in calls]
    for row in rows:
        assert row["HEAD"] == row["DELETE"] == "0", row
        if row["call"] == "open":
            assert (row["GET"], row["LIST"], row["PUT"]) == ("1", "1", "1"), row
        elif row["call"] == "search, cold":
            assert int(row["GET"]) >= 2 and row["LIST"] == row["PUT"] == "0", row
        else:
            assert row["what"] == "-", row


def test_files_quick_run_checks_every_load_and_writes_only_where_told(tmp_path):
    table = quick_table(tmp_path, "files.py", "files.md")
    for row in ("| vireo float64 |", "| vireo float32, mmap=True |", "| cKDTree (pickle) |", "| read floor of the vireo float64 file |",
                "| vireo float64, the file read and checked |",
                "| vireo float64, mmap=True, cold page cache |"):
        assert row in table, row
    assert "| NO |" not in table


@pytest.mark.slow
def test_routing_revisions_quick_run_compares_two_revisions_with_exact_answers(tmp_path):
    """benchmarks/routing_revisions.py: HEAD's package against this tree's, each in processes
    of its own on LocalClusters, every answer checked (a wrong one fails the run)."""
    pytest.importorskip("distributed")
    command = [sys.executable, os.path.join(BENCHMARKS, "routing_revisions.py"), "--quick", "--before", "HEAD", "--rounds", "1", "--workers", "1,2"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    rows = [line for line in done.stdout.splitlines() if line.startswith("| HEAD |") or line.startswith("| this tree |")]
    assert len(rows) == 2 and "8-D, 20000 points" in done.stdout
    assert os.listdir(tmp_path) == []


def test_compact_sequences_quick_run_checks_every_answer(tmp_path):
    """benchmarks/compact_sequences.py with this build on both sides: every answer of both
    checked against the brute force and the two builds' answers equal (the words made 4 bytes a
    character, by a bijection that keeps every distance)."""
    pytest.importorskip("rapidfuzz")
    rng = random.Random(5)
    listed = tmp_path / "words"
    listed.write_text("\n".join("".join(rng.choice("abcdefghijke") for _ in range(rng.randint(4, 9))) for _ in range(6000)))
    out = tmp_path / "table.md"
    command = [sys.executable, os.path.join(BENCHMARKS, "compact_sequences.py"), "--quick", "--against", "same"]
    command += ["--words", str(listed), "--widths", "4", "--out", str(out)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    table = out.read_text()
    assert "4 bytes a code point" in table
    for label in ("k=1", "k=5", "r=1", "r=2"):
        assert table.count("| %s |" % label) == 1
    assert sorted(os.listdir(tmp_path)) == ["table.md", "words"]
