"""Similarity joins: pairs_within, join, knn_graph and search_index against a brute-force oracle."""

import math

import numpy as np
import pytest

import vireo
from conftest import CountingDistance, levenshtein, run_python

SEED = 27


def grid_points(n, dim, seed, high=5):
    """Integer points in a small box: many pairs at equal distances, and duplicates."""
    rng = np.random.default_rng(seed)
    points = rng.integers(0, high, size=(n, dim)).astype(np.float64)
    points[n // 2 : n // 2 + n // 10] = points[: n // 10]
    return points


def all_distances(X, Y, metric):
    return np.array([[metric(x, y) for y in Y] for x in X], dtype=np.float64).reshape(len(X), len(Y))


def oracle_pairs(X, ids_x, Y, ids_y, r, metric, self_join):
    """Every (i, j, d) with d <= r by measuring every pair, sorted by (i, j)."""
    D = all_distances(X, Y, metric)
    rows, columns = np.nonzero(D <= r)
    i, j, d = np.asarray(ids_x)[rows], np.asarray(ids_y)[columns], D[rows, columns]
    if self_join:
        keep = i < j
        i, j, d = i[keep], j[keep], d[keep]
    order = np.lexsort((j, i))
    return i[order], j[order], d[order]


def oracle_graph(X, ids, k, metric):
    """Each point's k nearest others by (distance, id), rows in id order."""
    ids = np.asarray(ids)
    D = all_distances(X, X, metric)
    rows = np.argsort(ids)
    graph_d, graph_i = [], []
    for row in rows:
        others = [(D[row, c], ids[c]) for c in range(len(X)) if c != row]
        others.sort()
        graph_d.append([d for d, _ in others[:k]])
        graph_i.append([i for _, i in others[:k]])
    return np.array(graph_d, dtype=np.float64).reshape(len(X), k), np.array(graph_i, dtype=np.int64).reshape(len(X), k)


def oracle_search(Q, query_ids, X, ids, k, metric):
    """Each query's k nearest points of X by (distance, id), rows in query id order."""
    D = all_distances(Q, X, metric)
    ids = np.asarray(ids)
    graph_d, graph_i = [], []
    for row in np.argsort(query_ids):
        near = sorted(zip(D[row], ids))[:k]
        graph_d.append([d for d, _ in near])
        graph_i.append([i for _, i in near])
    shape = (len(Q), k)
    return np.array(graph_d, dtype=np.float64).reshape(shape), np.array(graph_i, dtype=np.int64).reshape(shape)


def manhattan(a, b):
    return float(np.abs(np.asarray(a) - np.asarray(b)).sum())


def euclidean(a, b):
    return float(np.sqrt(((np.asarray(a) - np.asarray(b)) ** 2).sum()))


def assert_pairs(got, expected):
    for g, e in zip(got, expected):
        assert g.dtype == e.dtype or (g.dtype.kind == e.dtype.kind)
        np.testing.assert_array_equal(g, e)


def live_points(X, ids, removed):
    keep = ~np.isin(ids, removed)
    return X[keep], ids[keep]


# (metric, oracle metric, degree, leaf size): wide and narrow trees, big and tiny leaves.
VECTOR_CASES = [
    ("euclidean", euclidean, None, None),
    ("euclidean", euclidean, 3, 2),
    ("manhattan", manhattan, 4, 5),
    ("chebyshev", lambda a, b: float(np.abs(np.asarray(a) - np.asarray(b)).max()), 8, 1),
]


@pytest.mark.parametrize("metric, oracle, degree, leaf_size", VECTOR_CASES)
@pytest.mark.parametrize("r", [0.0, 1.0, 2.5])
def test_pairs_within_is_brute_force_on_a_grid_with_ties_removed_points_and_own_ids(metric, oracle, degree, leaf_size, r):
    X = grid_points(400, 3, SEED)
    ids = np.arange(400, dtype=np.int64) * 3 + 1000
    index = vireo.Index(metric, degree=degree, leaf_size=leaf_size)
    index.add(X, ids=ids)
    removed = ids[::7]
    index.remove(removed)
    live, live_ids = live_points(X, ids, removed)
    got = index.pairs_within(r)
    assert_pairs(got, oracle_pairs(live, live_ids, live, live_ids, r, oracle, True))
    assert not np.isin(got[0], removed).any() and not np.isin(got[1], removed).any()


# Duplicate points whose distance to their leaf's pivot (sqrt 6, sqrt 14, ...) float32 rounds
# down: a bound made with the stored distance as it is ruled out their pair at r = 0.
ROUNDED_DOWN = np.array(
    [[4, 3, 1], [5, 4, 1], [5, 3, 3], [5, 3, 0], [5, 5, 2], [4, 5, 3], [4, 5, 0], [5, 5, 1], [5, 5, 0], [5, 5, 0],
     [5, 5, 0], [5, 4, 2], [4, 5, 0], [5, 3, 3], [5, 3, 1], [4, 3, 1], [5, 5, 2], [5, 5, 0], [5, 4, 2], [4, 4, 2]],
    dtype=np.float64,
)


@pytest.mark.parametrize("r", [0.0, 1.0, math.sqrt(2)])
def test_pairs_within_allows_for_the_float32_rounding_of_leaf_distances(r):
    index = vireo.Index("euclidean", degree=4, leaf_size=5, num_threads=1)
    index.add(ROUNDED_DOWN)
    ids = np.arange(len(ROUNDED_DOWN))
    assert_pairs(index.pairs_within(r), oracle_pairs(ROUNDED_DOWN, ids, ROUNDED_DOWN, ids, r, euclidean, True))
    other = vireo.Index("euclidean", degree=4, leaf_size=5, num_threads=1)
    other.add(ROUNDED_DOWN[::-1].copy())
    assert_pairs(index.join(other, r), oracle_pairs(ROUNDED_DOWN, ids, ROUNDED_DOWN[::-1], ids, r, euclidean, False))


@pytest.mark.parametrize("metric, oracle, degree, leaf_size", VECTOR_CASES)
def test_join_of_two_indexes_is_brute_force(metric, oracle, degree, leaf_size):
    X, Y = grid_points(300, 2, SEED), grid_points(250, 2, SEED + 1)
    left = vireo.Index(metric, degree=degree, leaf_size=leaf_size)
    right = vireo.Index(metric, degree=degree, leaf_size=leaf_size)
    left.add(X)
    right_ids = np.arange(250, dtype=np.int64)[::-1] * 2
    right.add(Y, ids=right_ids)
    right.remove(right_ids[:20])
    Y_live, right_live = live_points(Y, right_ids, right_ids[:20])
    for r in (0.0, 1.5):
        assert_pairs(left.join(right, r), oracle_pairs(X, np.arange(300), Y_live, right_live, r, oracle, False))
        # The other way round: the same pairs, the sides swapped.
        i, j, d = right.join(left, r)
        expected = oracle_pairs(Y_live, right_live, X, np.arange(300), r, oracle, False)
        assert_pairs((i, j, d), expected)


def test_join_of_an_index_with_itself_gives_every_ordered_pair_and_each_point_with_itself():
    X = grid_points(120, 2, SEED)
    index = vireo.Index("manhattan")
    index.add(X)
    index.remove([3, 4])
    live, ids = live_points(X, np.arange(120), [3, 4])
    D = all_distances(live, live, manhattan)
    rows, columns = np.nonzero(D <= 1)
    i, j, d = index.join(index, 1)
    np.testing.assert_array_equal(i, ids[rows])
    np.testing.assert_array_equal(j, ids[columns])
    np.testing.assert_array_equal(d, D[rows, columns])


@pytest.mark.parametrize("leaf_size", [None, 1])
@pytest.mark.parametrize("r", [0, 1, 2])
def test_pairs_within_words_under_levenshtein(leaf_size, r):
    rng = np.random.default_rng(SEED)
    words = ["".join(rng.choice(list("abc"), size=rng.integers(0, 6))) for _ in range(300)]
    index = vireo.Index("levenshtein", leaf_size=leaf_size)
    index.add(words)
    index.remove([0, 10, 20])
    ids = np.array([i for i in range(300) if i not in (0, 10, 20)])
    live = [words[i] for i in ids]
    D = np.array([[levenshtein([ord(c) for c in a], [ord(c) for c in b]) for b in live] for a in live])
    rows, columns = np.nonzero((D <= r) & (ids[:, None] < ids[None, :]))
    i, j, d = index.pairs_within(r)
    np.testing.assert_array_equal(i, ids[rows])
    np.testing.assert_array_equal(j, ids[columns])
    np.testing.assert_array_equal(d, D[rows, columns])
    other = vireo.Index("levenshtein")
    other.add(words[:50])
    i, j, _ = index.join(other, r)
    D2 = np.array([[levenshtein([ord(c) for c in a], [ord(c) for c in b]) for b in words[:50]] for a in live])
    rows, columns = np.nonzero(D2 <= r)
    np.testing.assert_array_equal(i, ids[rows])
    np.testing.assert_array_equal(j, columns)


def test_a_python_metric_joins_exactly_and_prunes_pairs_of_subtrees():
    rng = np.random.default_rng(SEED)
    X = rng.random((600, 2))
    counting = CountingDistance(metric=lambda a, b: math.dist(a, b), record=False)
    index = vireo.Index(counting, degree=8, leaf_size=8)
    index.add(X)
    counting.reset()
    got = index.pairs_within(0.03)
    assert_pairs(got, oracle_pairs(X, np.arange(600), X, np.arange(600), 0.03, math.dist, True))
    # Measuring every pair would take 179 700 distances: whole pairs of subtrees are ruled out.
    assert counting.count < 600 * 599 / 2 / 4
    other = vireo.Index(counting, degree=8, leaf_size=8)
    other.add(X[:100] + 0.01)
    assert_pairs(index.join(other, 0.03), oracle_pairs(X, np.arange(600), X[:100] + 0.01, np.arange(100), 0.03, math.dist, False))


# --- joins streamed in blocks -----------------------------------------------------------------


def _words(n, seed):
    rng = np.random.default_rng(seed)
    return ["".join(rng.choice(list("abc"), size=rng.integers(0, 6))) for _ in range(n)]


def _edit_distances(A, B):
    return np.array([[levenshtein([ord(c) for c in a], [ord(c) for c in b]) for b in B] for a in A], dtype=np.float64)


def _streamed_case(case):
    """(a function of (block_size, num_threads) giving the blocks, the pairs of brute force)."""
    if case in ("grid", "grid at r=0"):
        X = grid_points(400, 3, SEED)
        ids = np.arange(400, dtype=np.int64)[::-1] * 3 + 7
        metric, oracle, r = ("euclidean", euclidean, 1.5) if case == "grid" else ("chebyshev", manhattan, 0.0)
        index = vireo.Index(metric, degree=3, leaf_size=2)
        index.add(X, ids=ids)
        index.remove(ids[::9])
        live, live_ids = live_points(X, ids, ids[::9])
        expected = oracle_pairs(live, live_ids, live, live_ids, r, oracle, True)
        return lambda size, threads: index.iter_pairs_within(r, block_size=size, num_threads=threads), expected
    if case == "two indexes":
        X, Y = grid_points(300, 2, SEED), grid_points(250, 2, SEED + 1)
        left, right = vireo.Index("manhattan", degree=4, leaf_size=5), vireo.Index("manhattan")
        left.add(X)
        right.add(Y)
        right.remove(np.arange(0, 250, 6))
        Y_live, right_ids = live_points(Y, np.arange(250), np.arange(0, 250, 6))
        expected = oracle_pairs(X, np.arange(300), Y_live, right_ids, 1.0, manhattan, False)
        return lambda size, threads: left.iter_join(right, 1.0, block_size=size, num_threads=threads), expected
    if case == "an index with itself":
        X = grid_points(150, 2, SEED)
        index = vireo.Index("euclidean", leaf_size=3)
        index.add(X)
        index.remove([5, 6])
        live, ids = live_points(X, np.arange(150), [5, 6])
        # Every ordered pair, each point with itself included.
        expected = oracle_pairs(live, ids, live, ids, 1.0, euclidean, False)
        return lambda size, threads: index.iter_join(index, 1.0, block_size=size, num_threads=threads), expected
    if case == "words":
        words = _words(200, SEED)
        index = vireo.Index("levenshtein", leaf_size=4)
        index.add(words)
        index.remove([0, 10, 20])
        ids = np.array([i for i in range(200) if i not in (0, 10, 20)])
        D = _edit_distances([words[i] for i in ids], [words[i] for i in ids])
        rows, columns = np.nonzero((D <= 1) & (ids[:, None] < ids[None, :]))
        expected = ids[rows], ids[columns], D[rows, columns]
        return lambda size, threads: index.iter_pairs_within(1, block_size=size, num_threads=threads), expected
    assert case == "a Python metric"
    X = np.random.default_rng(SEED).random((300, 2))
    index = vireo.Index(lambda a, b: math.dist(a, b), degree=8, leaf_size=8)
    index.add(X)
    expected = oracle_pairs(X, np.arange(300), X, np.arange(300), 0.06, math.dist, True)
    return lambda size, threads: index.iter_pairs_within(0.06, block_size=size, num_threads=threads), expected


STREAMED_CASES = ["grid", "grid at r=0", "two indexes", "an index with itself", "words", "a Python metric"]


@pytest.fixture(scope="module")
def streamed_cases():
    return {case: _streamed_case(case) for case in STREAMED_CASES}


@pytest.mark.parametrize("case", STREAMED_CASES)
@pytest.mark.parametrize("block_size", [1, 7, 10**12])
@pytest.mark.parametrize("threads", [1, 4])
def test_streamed_pairs_are_brute_force_once_each_in_blocks_of_the_size_asked(streamed_cases, case, block_size, threads):
    stream, expected = streamed_cases[case]
    assert len(expected[0]) > 20
    blocks = list(stream(block_size, threads))
    sizes = [len(block[0]) for block in blocks]
    # Every block full but the last, which holds at least one pair.
    assert sizes and all(size == block_size for size in sizes[:-1]) and 1 <= sizes[-1] <= block_size
    for i, j, d in blocks:
        assert (i.dtype, j.dtype, d.dtype) == (np.int64, np.int64, np.float64) and len(i) == len(j) == len(d)
    i, j, d = (np.concatenate(parts) for parts in zip(*blocks))
    if case not in ("two indexes", "an index with itself"):
        assert (i < j).all()
    # No pair lost or repeated: sorted, the blocks are brute force's pairs exactly.
    order = np.lexsort((j, i))
    assert_pairs((i[order], j[order], d[order]), expected)


def test_a_streamed_join_holds_nothing_between_blocks_and_stops_once_an_index_changes():
    from conftest import run_in_thread

    X = grid_points(500, 2, SEED)
    index = vireo.Index("euclidean", num_threads=2)
    index.add(X)
    other = vireo.Index("euclidean")
    other.add(X[:100])
    pairs, joined = index.iter_pairs_within(1.0, block_size=5), index.iter_join(other, 1.0, block_size=5)
    first, first_joined = next(pairs), next(joined)
    assert len(first[0]) == len(first_joined[0]) == 5
    # Between blocks, other threads search and change the index: no stream holds it.
    thread, outcome = run_in_thread(lambda: (index.search(X[:3], 2), other.remove(other.add([[100.0, 100.0]]))))
    thread.join(timeout=60)
    assert not thread.is_alive() and "error" not in outcome, outcome
    assert len(next(pairs)[0]) == 5  # this index is unchanged: its own pairs go on
    with pytest.raises(RuntimeError, match="the index changed while its pairs were streamed: start the join again"):
        next(joined)
    index.add([[0.5, 0.5]])
    with pytest.raises(RuntimeError, match="the index changed while its pairs were streamed"):
        next(pairs)
    # A stream begun after the change sees the new point.
    total = sum(len(i) for i, _, _ in index.iter_pairs_within(1.0))
    assert total == len(index.pairs_within(1.0)[0])


STREAMED_MEMORY = """
import resource
import numpy as np
import vireo
# Every pair of 4000 equal points lies within any radius: 7 998 000 pairs, 192 MB as arrays.
index = vireo.Index("euclidean", num_threads=4)
index.add(np.ones((4000, 3)))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
count = 0
for i, j, d in index.iter_pairs_within(0.0, block_size=20_000):
    assert len(i) <= 20_000 and (d == 0).all()
    count += len(i)
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
print("pairs", count, "grown %.0f MB" % grown)
"""


def test_a_streamed_join_keeps_memory_bounded_by_its_block_size():
    result = run_python(STREAMED_MEMORY, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "pairs 7998000 " in result.stdout, result.stdout
    grown = float(result.stdout.split("grown ")[1].split()[0])
    assert grown < 60, result.stdout  # holding every pair would take about 192 MB


@pytest.mark.parametrize("metric, oracle, degree, leaf_size", VECTOR_CASES[:3])
@pytest.mark.parametrize("k", [1, 5, 30])
def test_knn_graph_is_brute_force_with_ties_by_id_and_removed_points(metric, oracle, degree, leaf_size, k):
    # 30 neighbours of a point with 40 duplicates: all ties at distance 0, taken by id.
    X = grid_points(300, 2, SEED, high=4)
    ids = np.random.default_rng(SEED).permutation(300).astype(np.int64) * 5
    index = vireo.Index(metric, degree=degree, leaf_size=leaf_size)
    index.add(X, ids=ids)
    index.remove(ids[:15])
    live, live_ids = live_points(X, ids, ids[:15])
    D, I = index.knn_graph(k)
    D_expected, I_expected = oracle_graph(live, live_ids, k, oracle)
    np.testing.assert_array_equal(I, I_expected)
    np.testing.assert_array_equal(D, D_expected)


def equal_points(n, dim, seed):
    """Every point the same: one leaf past its size, every distance a tie."""
    return np.zeros((n, dim))


def added_one_by_one(index, X, ids):
    """Grown by single additions (leaves split one point at a time), not by a bulk build."""
    for point, i in zip(X, ids):
        index.add(point[None, :], ids=[i])


# (points, index options, k, how the index is filled): the graph is searched leaf by leaf,
# each leaf's points measured against each other first; these are its edge cases.
GRAPH_CASES = {
    "one-point leaves": (lambda: grid_points(120, 2, SEED), dict(degree=3, leaf_size=1), 5, None),
    "all points equal": (lambda: equal_points(150, 3, SEED), {}, 7, None),
    "all points equal, k = n - 1": (lambda: equal_points(40, 2, SEED), {}, 35, None),
    "k = n - 1": (lambda: grid_points(45, 2, SEED, high=3), dict(degree=4, leaf_size=6), 40, None),
    "ties across leaves": (lambda: grid_points(400, 2, SEED, high=3), dict(degree=4, leaf_size=4), 12, None),
    "grown point by point": (lambda: grid_points(250, 3, SEED), dict(degree=5, leaf_size=8), 6, added_one_by_one),
    "float32": (lambda: grid_points(300, 3, SEED), dict(dtype=np.float32, leaf_size=20), 8, None),
    "a Python metric, no pivot table": (lambda: grid_points(150, 2, SEED), dict(pivots=0, leaf_size=10), 6, None),
}


@pytest.mark.parametrize("case", list(GRAPH_CASES))
def test_knn_graph_edge_cases_of_the_leaf_by_leaf_plan_are_brute_force(case):
    make, options, k, fill = GRAPH_CASES[case]
    X = make()
    n = len(X)
    ids = np.random.default_rng(SEED).permutation(n).astype(np.int64) * 3 + 1
    metric = (lambda a, b: euclidean(a, b)) if case.startswith("a Python") else "euclidean"
    index = vireo.Index(metric, **options)
    if fill is None:
        index.add(X, ids=ids)
    else:
        fill(index, X, ids)
    # A tenth removed (pivots among them: they still route the searches, but are no answer),
    # at most as many as leave k + 1 points.
    removed = ids[::10][: n - k - 1]
    index.remove(removed)
    live, live_ids = live_points(X, ids, removed)
    D, I = index.knn_graph(k)
    stored = live.astype(np.float32).astype(np.float64) if options.get("dtype") == np.float32 else live
    D_expected, I_expected = oracle_graph(stored, live_ids, k, euclidean)
    np.testing.assert_array_equal(I, I_expected)
    np.testing.assert_array_equal(D, D_expected)
    assert not np.isin(I, removed).any()


def test_knn_graph_of_words_and_of_a_python_metric():
    words = ["cat", "cut", "cot", "dog", "dig", "dot", "cat", "a", ""]
    index = vireo.Index("levenshtein")
    index.add(words)
    D, I = index.knn_graph(2)
    code = [[ord(c) for c in w] for w in words]
    D_expected, I_expected = oracle_graph(code, np.arange(len(words)), 2, levenshtein)
    np.testing.assert_array_equal(I, I_expected)
    np.testing.assert_array_equal(D, D_expected)
    X = grid_points(60, 2, SEED)
    python = vireo.Index(lambda a, b: manhattan(a, b))
    python.add(X)
    D, I = python.knn_graph(4)
    D_expected, I_expected = oracle_graph(X, np.arange(60), 4, manhattan)
    np.testing.assert_array_equal(I, I_expected)
    np.testing.assert_array_equal(D, D_expected)


@pytest.mark.parametrize("mode", ["distance", "connectivity"])
def test_sparse_knn_graph_is_scikit_learns(mode):
    neighbors = pytest.importorskip("sklearn.neighbors")
    X = np.random.default_rng(SEED).random((200, 3))
    index = vireo.Index("euclidean")
    index.add(X)
    got = index.knn_graph(6, as_sparse=True, mode=mode)
    expected = neighbors.kneighbors_graph(X, 6, mode=mode, include_self=False)
    assert got.format == "csr" and got.shape == (200, 200)
    np.testing.assert_array_equal(got.indices, expected.indices)
    np.testing.assert_allclose(got.toarray(), expected.toarray(), rtol=1e-12)


def test_sparse_knn_graph_counts_positions_in_id_order():
    index = vireo.Index("manhattan")
    index.add([[0.0], [1.0], [3.0], [7.0]], ids=[40, 10, 30, 20])
    graph = index.knn_graph(1, as_sparse=True)
    # Positions in id order: 10 -> 0, 20 -> 1, 30 -> 2, 40 -> 3.
    np.testing.assert_array_equal(graph.toarray(), [[0, 0, 0, 1], [0, 0, 4, 0], [2, 0, 0, 0], [1, 0, 0, 0]])


@pytest.mark.parametrize("metric, oracle, degree, leaf_size", VECTOR_CASES)
@pytest.mark.parametrize("k", [0, 1, 6, 235])
def test_search_index_is_brute_force_with_ties_removed_points_and_own_ids(metric, oracle, degree, leaf_size, k):
    X, Y = grid_points(260, 2, SEED, high=4), grid_points(90, 2, SEED + 1, high=4)
    ids = np.random.default_rng(SEED).permutation(260).astype(np.int64) * 3 + 7
    query_ids = np.random.default_rng(SEED + 1).permutation(90).astype(np.int64) * 11
    index = vireo.Index(metric, degree=degree, leaf_size=leaf_size)
    index.add(X, ids=ids)
    index.remove(ids[:25])
    queries = vireo.Index(metric, degree=degree, leaf_size=leaf_size)
    queries.add(Y, ids=query_ids)
    queries.remove(query_ids[:9])
    live, live_ids = live_points(X, ids, ids[:25])
    live_queries, live_query_ids = live_points(Y, query_ids, query_ids[:9])
    D, I, rows = index.search_index(queries, k)
    np.testing.assert_array_equal(rows, np.sort(live_query_ids))
    np.testing.assert_array_equal(rows, queries.ids())
    D_expected, I_expected = oracle_search(live_queries, live_query_ids, live, live_ids, k, oracle)
    np.testing.assert_array_equal(I, I_expected)
    np.testing.assert_array_equal(D, D_expected)
    assert D.dtype == np.float64 and I.dtype == rows.dtype == np.int64
    # The same rows as a batch search of the other index's points.
    D_batch, I_batch = index.search([queries[i] for i in rows], k)
    np.testing.assert_array_equal(I, I_batch)
    np.testing.assert_array_equal(D, D_batch)


def test_search_index_of_itself_words_a_python_metric_and_float32_stores():
    X = grid_points(150, 3, SEED)
    index = vireo.Index("euclidean")
    index.add(X)
    index.remove([5, 6])
    D, I, rows = index.search_index(index, 3)
    live, live_ids = live_points(X, np.arange(150), [5, 6])
    D_expected, I_expected = oracle_search(live, live_ids, live, live_ids, 3, euclidean)
    np.testing.assert_array_equal(I, I_expected)
    np.testing.assert_array_equal(D, D_expected)
    assert (D[:, 0] == 0).all()  # each point (or a duplicate before it by id) first
    words = ["cat", "cut", "cot", "dog", "dig", "dot", "cat", "a", ""]
    index = vireo.Index("levenshtein")
    index.add(words)
    typed = vireo.Index("levenshtein")
    typed.add(["cst", "dgo", "", "zzzz"], ids=[9, 3, 1, 0])
    D, I, rows = index.search_index(typed, 2)
    code = lambda ws: [[ord(c) for c in w] for w in ws]  # noqa: E731
    expected = oracle_search(code(["cst", "dgo", "", "zzzz"]), [9, 3, 1, 0], code(words), np.arange(9), 2, levenshtein)
    np.testing.assert_array_equal(rows, [0, 1, 3, 9])
    np.testing.assert_array_equal(I, expected[1])
    np.testing.assert_array_equal(D, expected[0])
    counting = CountingDistance(metric=manhattan, record=False)
    python, queries = vireo.Index(counting), vireo.Index(counting)
    python.add(X)
    queries.add(X[:40] + 0.5)
    D, I, _ = python.search_index(queries, 4)
    np.testing.assert_array_equal(I, oracle_search(X[:40] + 0.5, np.arange(40), X, np.arange(150), 4, manhattan)[1])
    # float32 stores: the rows measured are the stored (rounded) coordinates, widened.
    rng = np.random.default_rng(SEED)
    A, B = rng.random((200, 4)), rng.random((50, 4))
    A32, B32 = A.astype(np.float32).astype(np.float64), B.astype(np.float32).astype(np.float64)
    for index_dtype, query_dtype, points, query_points in [
        (np.float32, np.float32, A32, B32), (np.float64, np.float32, A, B32), (np.float32, np.float64, A32, B),
    ]:
        index = vireo.Index("euclidean", dtype=index_dtype)
        index.add(A)
        queries = vireo.Index("euclidean", dtype=query_dtype)
        queries.add(B)
        D, I, rows = index.search_index(queries, 5)
        plain = vireo.Index("euclidean")
        plain.add(points)
        D_expected, I_expected = plain.search(query_points, 5)
        np.testing.assert_array_equal(I, I_expected)
        np.testing.assert_array_equal(D, D_expected)


def test_empty_and_one_point_indexes():
    empty = vireo.Index("euclidean")
    for answer in (empty.pairs_within(1.0), empty.join(empty, 1.0)):
        assert [a.dtype for a in answer] == [np.int64, np.int64, np.float64] and all(len(a) == 0 for a in answer)
    assert list(empty.iter_pairs_within(1.0)) == [] and list(empty.iter_join(empty, 1.0)) == []
    with pytest.raises(ValueError, match="need at least 1 points, and the index holds 0"):
        empty.knn_graph(0)
    one = vireo.Index("euclidean")
    one.add([[1.0, 2.0]])
    assert all(len(a) == 0 for a in one.pairs_within(10.0))
    i, j, d = one.join(one, 0.0)
    assert (i.tolist(), j.tolist(), d.tolist()) == ([0], [0], [0.0])
    assert list(one.iter_pairs_within(10.0)) == []
    assert [[a.tolist() for a in block] for block in one.iter_join(one, 0.0)] == [[[0], [0], [0.0]]]
    D, I = one.knn_graph(0)
    assert D.shape == I.shape == (1, 0)
    assert one.knn_graph(0, as_sparse=True).shape == (1, 1)
    with pytest.raises(ValueError, match=r"k=1 neighbors \(besides each point itself\) need at least 2 points"):
        one.knn_graph(1)
    for index, queries, k, rows in [(empty, empty, 0, 0), (empty, one, 0, 1), (one, empty, 1, 0), (one, one, 1, 1)]:
        D, I, query_ids = index.search_index(queries, k)
        assert D.shape == I.shape == (rows, k) and query_ids.shape == (rows,)
        assert (D.dtype, I.dtype, query_ids.dtype) == (np.float64, np.int64, np.int64)
    with pytest.raises(ValueError, match=r"k=1 is larger than the number of points in the index \(0\)"):
        empty.search_index(one, 1)


def test_results_do_not_depend_on_the_number_of_threads():
    X = grid_points(3000, 4, SEED, high=6)
    index = vireo.Index("euclidean", degree=6, leaf_size=10)
    index.add(X)
    one = index.pairs_within(1.0, num_threads=1)
    assert len(one[0]) > 10_000
    assert_pairs(index.pairs_within(1.0, num_threads=-1), one)
    D1, I1 = index.knn_graph(8, num_threads=1)
    D2, I2 = index.knn_graph(8, num_threads=-1)
    np.testing.assert_array_equal(I1, I2)
    np.testing.assert_array_equal(D1, D2)


def test_bad_arguments_are_refused_clearly():
    index = vireo.Index("euclidean")
    index.add(grid_points(50, 2, SEED))
    vectors_3d = vireo.Index("euclidean")
    vectors_3d.add([[0.0, 0.0, 0.0]])
    words = vireo.Index("levenshtein")
    words.add(["a"])
    cases = [
        (lambda: index.pairs_within(-1), ValueError, r"r must be a distance \(>= 0\), not -1.0"),
        (lambda: index.pairs_within(float("nan")), ValueError, "r must be a distance"),
        (lambda: index.pairs_within("1"), TypeError, "r must be a real number, not str"),
        (lambda: index.pairs_within(1, max_pairs=-1), ValueError, "max_pairs must be >= 0"),
        (lambda: index.pairs_within(1, max_pairs=1.5), TypeError, "max_pairs must be an int"),
        (lambda: index.pairs_within(10, max_pairs=100), ValueError,
         r"more than max_pairs=100 pairs lie within the radius: raise max_pairs or lower the radius"),
        (lambda: index.join(index, 10, max_pairs=100), ValueError, "more than max_pairs=100 pairs"),
        (lambda: index.join(np.zeros((2, 2)), 1), TypeError, "join takes another vireo.Index, not ndarray"),
        (lambda: index.join(words, 1), ValueError, "join needs both indexes to share one metric"),
        (lambda: index.join(vireo.Index("manhattan"), 1), ValueError, "'euclidean' and the other with 'manhattan'"),
        (lambda: index.join(vectors_3d, 1), ValueError, r"different lengths \(2 and 3 coordinates\)"),
        # A streamed join checks its arguments at the call, not at its first block.
        (lambda: index.iter_pairs_within(-1), ValueError, r"r must be a distance \(>= 0\), not -1.0"),
        (lambda: index.iter_pairs_within(1, block_size=0), ValueError, "block_size must be at least 1, not 0"),
        (lambda: index.iter_pairs_within(1, block_size=True), TypeError, "block_size must be an int, not bool"),
        (lambda: index.iter_join(index, 1, block_size=2.0), TypeError, "block_size must be an int, not float"),
        (lambda: index.iter_join(np.zeros((2, 2)), 1), TypeError, "join takes another vireo.Index, not ndarray"),
        (lambda: index.iter_join(words, 1), ValueError, "join needs both indexes to share one metric"),
        (lambda: index.iter_join(vectors_3d, 1), ValueError, r"different lengths \(2 and 3 coordinates\)"),
        (lambda: index.knn_graph(50), ValueError, "k=50 neighbors"),
        (lambda: index.knn_graph(-1), ValueError, "k must be >= 0"),
        (lambda: index.knn_graph(2, mode="weights"), ValueError, 'mode must be "distance" or "connectivity"'),
        (lambda: index.knn_graph(2, as_sparse=1), TypeError, "as_sparse must be a bool"),
        (lambda: vireo.Index(euclidean).join(vireo.Index(manhattan), 1), ValueError, "share one metric"),
        (lambda: index.search_index(np.zeros((2, 2)), 1), TypeError, "search_index takes another vireo.Index, not ndarray"),
        (lambda: index.search_index(words, 1), ValueError, "search_index needs both indexes to share one metric"),
        (lambda: index.search_index(vireo.Index("manhattan"), 1), ValueError, "the other with 'manhattan'"),
        (lambda: index.search_index(vectors_3d, 1), ValueError, r"different lengths \(2 and 3 coordinates\)"),
        (lambda: index.search_index(index, 51), ValueError, r"k=51 is larger than the number of points in the index \(50\)"),
        (lambda: index.search_index(index, -1), ValueError, "k must be >= 0"),
        (lambda: index.search_index(index, 1.5), TypeError, "k must be an int"),
        (lambda: vireo.Index(euclidean).search_index(vireo.Index(manhattan), 1), ValueError, "share one metric"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    # A refused join keeps nothing: the index answers as before.
    assert len(index.pairs_within(10, max_pairs=10**6)[0]) == 50 * 49 // 2


def test_knn_graph_as_sparse_without_scipy_says_what_it_needs():
    result = run_python(
        """
        import sys
        sys.modules["scipy"] = None
        sys.modules["scipy.sparse"] = None
        import vireo
        index = vireo.Index("euclidean")
        index.add([[0.0], [1.0], [2.0]])
        D, I = index.knn_graph(1)
        try:
            index.knn_graph(1, as_sparse=True)
        except ImportError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "knn_graph(as_sparse=True) needs SciPy (pip install scipy)" in result.stdout


INTERRUPTED_JOIN = """
import os, signal, threading, time
import numpy as np
import vireo
rng = np.random.default_rng(1)
# In 128 dimensions the tree prunes almost nothing: a join measures most of the 8e8 pairs.
index = vireo.Index("euclidean")
index.add(rng.random((40000, 128)))
fired = []
def interrupt():
    fired.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, interrupt).start()
started = time.monotonic()
try:
    index.{call}
except KeyboardInterrupt:
    print("interrupted %.3f after the signal" % (time.monotonic() - fired[0]))
else:
    print("not interrupted after %.1f s" % (time.monotonic() - started))
    raise SystemExit(1)
print("still holds", len(index))
"""


@pytest.mark.parametrize(
    "call",
    ["pairs_within(0.5)", "join(index, 0.5)", "knn_graph(5)", "search_index(index, 5)",
     "iter_pairs_within(0.5).__next__()", "iter_join(index, 0.5, block_size=1).__next__()"],
)
def test_ctrl_c_interrupts_a_join(call):
    result = run_python(INTERRUPTED_JOIN.format(call=call), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    waited = float(result.stdout.split("interrupted ")[1].split()[0])
    assert waited < 2.0, result.stdout  # about 100 ms; seconds would mean it was not heard
    assert result.stdout.strip().endswith("still holds 40000")


def test_joins_from_several_threads_beside_a_change_agree_with_one_thread():
    from conftest import run_in_thread

    X = grid_points(2000, 3, SEED, high=8)
    index = vireo.Index("euclidean", num_threads=2)
    index.add(X)
    other = vireo.Index("euclidean")
    other.add(X[:500] + 0.5)
    expected_pairs = index.pairs_within(1.0)
    expected_join = index.join(other, 1.0)
    expected_graph = index.knn_graph(4)
    expected_search = other.search_index(index, 3)
    calls = [lambda: ("pairs", index.pairs_within(1.0)), lambda: ("join", index.join(other, 1.0)),
             lambda: ("graph", index.knn_graph(4)), lambda: ("join", index.join(other, 1.0)),
             lambda: ("search", other.search_index(index, 3))]
    started = [run_in_thread(call) for call in calls]
    # A change of the other index meanwhile (points far from all others, added and removed)
    # waits for the joins that read it, or they for it: every answer is the same either way
    # (the far points are no query's nearest).
    changer = run_in_thread(lambda: other.remove(other.add(X[:10] + 100)))
    for thread, outcome in started + [changer]:
        thread.join()
        assert "error" not in outcome, outcome
    for thread, outcome in started:
        kind, answer = outcome["result"]
        expected = {"pairs": expected_pairs, "join": expected_join, "graph": expected_graph,
                    "search": expected_search}[kind]
        for got, want in zip(answer, expected):
            np.testing.assert_array_equal(got, want)
