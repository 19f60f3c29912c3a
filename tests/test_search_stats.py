"""vireo.Index's search statistics: with stats=True each query's distance evaluations come back
beside its answer, and they add up to the calls the metric saw, exactly, whether the queries
went through the tree or were scanned, on one thread or several."""

import ctypes
import threading

import numpy as np
import pytest

import vireo
from conftest import CountingDistance, euclidean
from vireo import metrics

SEED = 20251219
POINTER = ctypes.POINTER(ctypes.c_double)
PLAIN = ctypes.CFUNCTYPE(ctypes.c_double, POINTER, ctypes.c_size_t, POINTER, ctypes.c_size_t)


class CountingCompiledEuclidean:
    """A compiled metric (a ctypes function) that counts its calls from any thread."""

    def __init__(self):
        self.count = 0
        self._lock = threading.Lock()
        self.function = PLAIN(self._distance)
        address = ctypes.cast(self.function, ctypes.c_void_p).value
        self.metric = metrics.from_address(address, "counting euclidean", keepalive=self.function)

    def _distance(self, a, a_size, b, b_size):
        with self._lock:
            self.count += 1
        return float(np.sqrt(sum((a[i] - b[i]) ** 2 for i in range(a_size))))

    def reset(self):
        self.count = 0


def clustered(n, dimension, seed):
    """Points in a few tight clusters: the tree prunes most of them."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-100, 100, size=(8, dimension))
    return np.round(centres[rng.integers(0, 8, n)] + rng.normal(0, 1, size=(n, dimension)))


def spread(n, dimension, seed):
    """Points spread evenly in many dimensions: the tree prunes almost nothing, so a batch of
    queries with a large k is scanned."""
    return np.random.default_rng(seed).integers(0, 3, size=(n, dimension)).astype(np.float64)


def counted(kind):
    """(metric for vireo.Index, counter with .count and .reset()) for a counting metric."""
    if kind == "python":
        counter = CountingDistance(euclidean, record=False)
        return counter, counter
    counter = CountingCompiledEuclidean()
    return counter.metric, counter


def brute_knn(points, queries, k):
    """Distances of the k nearest, from a full distance matrix (the ids are checked by
    distance, so ties may come in any order of equal distances)."""
    matrix = np.sqrt(((queries[:, None, :] - points[None, :, :]) ** 2).sum(axis=2))
    return np.sort(matrix, axis=1)[:, :k]


# (metric kind, threads, data, k): the tree on one thread and several, and the scan.
KNN_CASES = [
    pytest.param("python", 1, clustered, 5, id="python tree"),
    pytest.param("compiled", 1, clustered, 5, id="compiled tree, 1 thread"),
    pytest.param("compiled", 4, clustered, 5, id="compiled tree, 4 threads"),
    pytest.param("compiled", 1, spread, 60, id="compiled scan, 1 thread"),
    pytest.param("compiled", 4, spread, 60, id="compiled scan, 4 threads"),
]


@pytest.mark.parametrize("kind, threads, data, k", KNN_CASES)
def test_search_counts_every_evaluation_of_each_query(kind, threads, data, k):
    metric, counter = counted(kind)
    dimension = 3 if data is clustered else 12
    points = data(400, dimension, SEED)
    queries = data(60, dimension, SEED + 1)
    # The native layout, without a pivot table: a batch the tree prunes too little of is
    # scanned.
    index = vireo.Index(metric, num_threads=threads, pivots=0, degree=32, leaf_size=100)
    index.add(points)
    counter.reset()
    D, I, evaluations = index.search(queries, k=k, stats=True)
    assert evaluations.dtype == np.int64 and evaluations.shape == (len(queries),)
    assert int(evaluations.sum()) == counter.count
    assert (evaluations > 0).all() and (evaluations <= 2 * len(points)).all()
    np.testing.assert_allclose(D, brute_knn(points, queries, k))
    # The same answers as without statistics.
    D_plain, I_plain = index.search(queries, k=k)
    np.testing.assert_array_equal(D, D_plain)
    np.testing.assert_array_equal(I, I_plain)
    if data is spread:
        # Scanned queries measure every point once; the query whose probe in the tree was
        # given up for the scan counts that probe's evaluations too.
        assert (evaluations == len(points)).sum() > len(queries) // 2
        assert (evaluations > len(points)).sum() == 1
    else:
        assert np.median(evaluations) < len(points) / 2


@pytest.mark.parametrize(
    "kind, threads",
    [
        pytest.param("python", 1, id="python"),
        pytest.param("compiled", 1, id="compiled, 1 thread"),
        pytest.param("compiled", 4, id="compiled, 4 threads"),
    ],
)
def test_search_radius_counts_every_evaluation_of_each_query(kind, threads):
    metric, counter = counted(kind)
    points = clustered(400, 3, SEED + 2)
    queries = clustered(40, 3, SEED + 3)
    index = vireo.Index(metric, num_threads=threads)
    index.add(points)
    counter.reset()
    D, I, evaluations = index.search_radius(queries, 2.0, stats=True)
    assert evaluations.dtype == np.int64 and evaluations.shape == (len(queries),)
    assert int(evaluations.sum()) == counter.count
    assert (evaluations > 0).all()
    plain_D, plain_I = index.search_radius(queries, 2.0)
    for got, expected in zip(I, plain_I):
        np.testing.assert_array_equal(got, expected)


def test_one_query_gets_its_count_as_an_int():
    counter = CountingDistance(euclidean, record=False)
    index = vireo.Index(counter)
    index.add(clustered(300, 3, SEED + 4))
    query = clustered(1, 3, SEED + 5)[0]
    for search in [lambda: index.search(query, k=3, stats=True), lambda: index.search_radius(query, 1.5, stats=True)]:
        counter.reset()
        D, I, evaluations = search()
        assert D.ndim == I.ndim == 1
        assert type(evaluations) is int and evaluations == counter.count > 0


@pytest.mark.parametrize(
    "words, query",
    [pytest.param(["spelling", "spilling", "smelling", "selling"], "speling", id="levenshtein")],
)
def test_points_of_any_length_are_counted(words, query):
    index = vireo.Index("levenshtein", leaf_size=1, degree=2)
    index.add(words * 20)
    D, I, evaluations = index.search(query, k=2, stats=True)
    assert isinstance(evaluations, int) and 0 < evaluations <= len(index) + 20
    _, _, within = index.search_radius([query, "selling"], 1.0, stats=True)
    assert within.shape == (2,) and (within > 0).all()


@pytest.mark.parametrize("filled", [False, True], ids=["empty index", "no queries"])
def test_searches_without_work_count_nothing(filled):
    index = vireo.Index("euclidean")
    if filled:
        index.add(np.zeros((5, 2)))
        queries = np.zeros((0, 2))
    else:
        queries = np.zeros((3, 2))
    D, I, evaluations = index.search(queries, k=0, stats=True)
    assert evaluations.tolist() == [0] * len(queries) and evaluations.dtype == np.int64
    _, _, within = index.search_radius(queries, 1.0, stats=True)
    assert within.tolist() == [0] * len(queries) and within.dtype == np.int64
