"""The row kernels of every instruction-set level this processor has give, bit for bit, the
numbers of each vector metric's own function, on ordinary, huge and tiny coordinates (through
a pivot table's screen too), and refuse what the function refuses. The level is chosen when
vireo._index is imported, so each level runs in an interpreter of its own (VIREO_SIMD)."""

import json

import numpy as np
import pytest

import vireo
from vireo import _index

LEVELS = ["sse2", "avx2", "avx512"]
SUPPORTED = LEVELS[: LEVELS.index(_index._simd_supported()) + 1]
METRICS = ["euclidean", "manhattan", "chebyshev", "angular"]


def point_sets():
    """(name, points, queries, k): dimensions that fill the lanes unevenly, integer grids with
    duplicates (ties), scales whose squares overflow or underflow, and k = every point (which
    makes a batch scan the store)."""
    rng = np.random.default_rng(7)
    grid = rng.integers(-2, 3, size=(150, 3)).astype(float)
    sets = []
    for dim in (1, 3, 5, 9, 17, 40):
        points = rng.normal(size=(130, dim))
        sets.append(("normal-%d" % dim, points, rng.normal(size=(12, dim)), 6))
    sets.append(("grid", grid, grid[:20] + 0.0, 9))
    sets.append(("grid-all", grid, grid[:6] + 0.5, len(grid)))
    for scale in (1e200, 1e-200, 1e-310):
        points = rng.normal(size=(90, 6)) * scale
        sets.append(("scale-%g" % scale, points, rng.normal(size=(8, 6)) * scale, 5))
    # Differences (and for manhattan sums) beyond the largest double: saturated distances.
    extreme = rng.choice([-1.7e308, 1.7e308, 0.0], size=(60, 4))
    sets.append(("extreme", extreme, extreme[:6] * 0.25, 8))
    mixed = rng.normal(size=(90, 4))
    mixed[::7] *= 1e160
    mixed[1::7] *= 1e-170
    sets.append(("mixed", mixed, mixed[:10] * 0.5, 7))
    return sets


def metric_sets(metric):
    """point_sets() as `metric` takes them: angular measures no zero point (it has no
    direction), so those rows are left out for it."""
    for name, points, queries, k in point_sets():
        if metric == "angular":
            points, queries = points[np.any(points != 0, axis=1)], queries[np.any(queries != 0, axis=1)]
            k = min(k, len(points))
        yield name, points, queries, k


CHILD = """
import json, sys
import numpy as np
import vireo
from vireo import _index
import test_simd_dispatch as t
answers = {"level": _index._simd_level()}
for metric in t.METRICS:
    for name, points, queries, k in t.metric_sets(metric):
        index = vireo.Index(getattr(vireo.metrics, metric))
        index.add(points)
        distances, ids = index.search(queries, k=k)
        answers[name + "/" + metric] = [distances.tobytes().hex(), ids.tolist()]
        # The pivot table's screen (13 pivots: a part of a register left over at every level).
        screened = vireo.Index(getattr(vireo.metrics, metric), pivots=13, degree=2, leaf_size=40)
        screened.add(points)
        distances, ids = screened.search(queries, k=k)
        answers[name + "/" + metric + "/pivots"] = [distances.tobytes().hex(), ids.tolist()]
        refusals = []
        for bad in (np.nan, np.inf):
            query = queries[:2].copy()
            query[1, 0] = bad
            # The core itself, past the package's own check of the queries: the kernels' refusal.
            try:
                index._core.search(query.ravel(), None, k, 1)
            except ValueError as error:
                refusals.append(str(error))
        answers[name + "/" + metric + "/refusals"] = refusals
print(json.dumps(answers))
"""


def oracle(metric, points, query, k):
    """The metric's own function on every point; ties by identifier."""
    distances = np.array([metric(query, point) for point in points])
    order = sorted(range(len(points)), key=lambda i: (distances[i], i))[:k]
    return distances[order], order


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    from conftest import run_python

    found = {}
    for level in SUPPORTED:
        done = run_python(CHILD, env={"VIREO_SIMD": level})
        assert done.returncode == 0, done.stderr
        found[level] = json.loads(done.stdout)
    return found


@pytest.mark.parametrize("level", SUPPORTED)
def test_level_is_the_one_asked_for(answers, level):
    assert answers[level]["level"] == level


@pytest.mark.parametrize("level", SUPPORTED)
@pytest.mark.parametrize("metric_name", METRICS)
@pytest.mark.parametrize("table", ["", "/pivots"])
def test_every_level_gives_the_metrics_own_numbers(answers, level, metric_name, table):
    metric = getattr(vireo.metrics, metric_name)
    for name, points, queries, k in metric_sets(metric_name):
        hex_distances, ids = answers[level][name + "/" + metric_name + table]
        got = np.frombuffer(bytes.fromhex(hex_distances), dtype=np.float64).reshape(len(queries), k)
        for q, query in enumerate(queries):
            expected, order = oracle(metric, points, query, k)
            # Bit for bit: the same doubles, not merely close ones.
            assert got[q].tobytes() == expected.tobytes(), (name, q)
            assert ids[q] == order, (name, q)


@pytest.mark.parametrize("level", SUPPORTED)
@pytest.mark.parametrize("metric_name", METRICS)
def test_every_level_refuses_what_the_metric_refuses(answers, level, metric_name):
    for name, *_ in metric_sets(metric_name):
        refusals = answers[level][name + "/" + metric_name + "/refusals"]
        assert len(refusals) == 2, name
        assert refusals == [metric_name + ": a coordinate is NaN", metric_name + ": a coordinate is not a finite number"]


@pytest.mark.parametrize(
    "asked, expected",
    [("sse2", "sse2"), ("avx512", _index._simd_supported()), ("", _index._simd_supported())],
)
def test_a_level_above_the_processors_is_lowered_to_its_own(run_subprocess, asked, expected):
    done = run_subprocess("from vireo import _index; print(_index._simd_level())", env={"VIREO_SIMD": asked})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_a_level_that_does_not_exist_fails_the_import(run_subprocess):
    done = run_subprocess("import vireo", env={"VIREO_SIMD": "sse5"})
    assert done.returncode != 0
    assert "ImportError: VIREO_SIMD must be one of 'sse2', 'avx2', 'avx512', not 'sse5'" in done.stderr
