"""vireo.Index(dtype=np.float32): coordinates stored as float32, measured in float64.

The oracle of a float32 index is the brute force over its points rounded to float32 and
widened back to float64; a float64 index over those very points (same seed) must give the
same tree, and so the same answers and the same distance evaluations.
"""

import copy
import os
import pickle

import numpy as np
import pytest

import vireo
from vireo.sklearn import NearestNeighbors


def _minkowski(p):
    return lambda q, X: np.sum(np.abs(X - q) ** p, axis=1) ** (1 / p)


# Each metric as a (name or callable, vectorized) and a NumPy brute force from one query to X.
METRICS = {
    "euclidean": ("euclidean", False, lambda q, X: np.sqrt(np.sum((X - q) ** 2, axis=1))),
    "manhattan": ("manhattan", False, lambda q, X: np.sum(np.abs(X - q), axis=1)),
    "chebyshev": ("chebyshev", False, lambda q, X: np.max(np.abs(X - q), axis=1)),
    "python": (lambda a, b: float(np.abs(a - b).sum()), False, lambda q, X: np.sum(np.abs(X - q), axis=1)),
    "vectorized": (lambda q, X: np.abs(X - q).sum(axis=1), True, lambda q, X: np.sum(np.abs(X - q), axis=1)),
}


def grid_with_duplicates():
    """A 6 x 5 x 4 integer grid (exact in float32, full of ties) with every tenth point twice."""
    grid = np.array(np.meshgrid(np.arange(6), np.arange(5), np.arange(4), indexing="ij")).reshape(3, -1).T
    return np.concatenate([grid, grid[::10]]).astype(np.float32)


def brute_k(points, ids, query, k, distance):
    d = distance(np.asarray(query, dtype=np.float64), points.astype(np.float64))
    order = np.lexsort((ids, d))[:k]
    return d[order], ids[order]


@pytest.mark.parametrize("name", sorted(METRICS))
def test_float32_answers_match_a_float32_brute_force_with_ties(name):
    metric, vectorized, distance = METRICS[name]
    points = grid_with_duplicates()
    ids = np.arange(len(points))[::-1] * 3  # ids out of slot order: ties go by id
    index = vireo.Index(metric, dtype=np.float32, degree=3, leaf_size=4, vectorized=vectorized)
    index.add(points[:70], ids=ids[:70])
    for i in range(70, len(points)):  # the rest one by one: insertions as well as the build
        index.add(points[i], ids=ids[i])
    queries = np.array([[2.0, 2.0, 1.0], [2.5, 1.5, 1.5], [0.0, 0.0, 0.0], [5.0, 4.0, 3.5]])
    D, I = index.search(queries, k=7)
    for q, d, i in zip(queries, D, I):
        want_d, want_i = brute_k(points, ids, q, 7, distance)
        assert d.tolist() == want_d.tolist() and i.tolist() == want_i.tolist()
    DR, IR = index.search_radius(queries, 1.5)
    for q, d, i in zip(queries, DR, IR):
        all_d, all_i = brute_k(points, ids, q, len(points), distance)
        assert d.tolist() == all_d[all_d <= 1.5].tolist() and i.tolist() == all_i[all_d <= 1.5].tolist()


@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "chebyshev", "angular"])
def test_a_float32_index_is_the_float64_index_of_its_rounded_points(metric):
    rng = np.random.default_rng(7)
    # Enough points that a float32 store measures its first columns in several blocks.
    X = rng.normal(size=(20000, 8))
    Q = rng.normal(size=(40, 8))
    single = vireo.Index(metric, dtype="float32", leaf_size=20, degree=8)
    single.add(X, num_threads=1)  # float64 in, rounded; columns of 20000 rows in blocks
    double = vireo.Index(metric, leaf_size=20, degree=8)
    double.add(X.astype(np.float32).astype(np.float64))
    # Queries as given (float64, not rounded): the same numbers from the same tree (on one
    # thread, where each query's evaluations do not depend on how the batch was shared out).
    for k in (1, 10):
        got, want = single.search(Q, k=k, stats=True, num_threads=1), double.search(Q, k=k, stats=True, num_threads=1)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
    got_r = single.search_radius(Q, 0.8, stats=True, num_threads=1)
    want_r = double.search_radius(Q, 0.8, stats=True, num_threads=1)
    for g, w in zip(got_r[:2], want_r[:2]):
        assert all(np.array_equal(a, b) for a, b in zip(g, w))
    np.testing.assert_array_equal(got_r[2], want_r[2])
    # The same tree: every array of the state but the coordinates' dtype.
    a, b = single._core.state(), double._core.state()
    assert a["values"].dtype == np.float32 and b["values"].dtype == np.float64
    for key in a:
        if isinstance(a[key], np.ndarray):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def test_float64_coordinates_are_rounded_as_numpy_rounds_them():
    largest = float(np.finfo(np.float32).max)
    edges = [
        largest,
        largest * (1 + 2.0**-26),  # within half an ulp of the largest float32: rounds down to it
        -largest * (1 + 2.0**-26),
        1 + 2.0**-24,  # a tie, to even: 1
        1 + 3 * 2.0**-24,  # a tie, to even: up
        1e-45,  # below the smallest subnormal float32
        3e-45,
        -0.0,
        1 / 3,
    ]
    index = vireo.Index(dtype=np.float32)
    index.add(np.array(edges).reshape(-1, 1))
    stored = np.array([index[i][0] for i in range(len(edges))], dtype=np.float32)
    np.testing.assert_array_equal(stored, np.array(edges).astype(np.float32))
    assert np.signbit(stored[7])


def test_queries_are_measured_as_given_not_rounded():
    index = vireo.Index(dtype=np.float32)
    index.add([[0.1, 0.2]])
    stored = np.array([0.1, 0.2], dtype=np.float32).astype(np.float64)
    query = np.array([0.1, 0.2])
    D, _ = index.search(query, k=1)
    assert D[0] == np.sqrt(np.sum((query - stored) ** 2)) > 0
    D, _ = index.search(query.astype(np.float32), k=1)  # a float32 query is exact as it is
    assert D[0] == 0.0


def test_a_python_metric_gets_the_stored_values_as_float64():
    seen = []

    def metric(a, b):
        seen.append((a.dtype, b.dtype, b.tolist()))
        return float(np.abs(a - b).sum())

    index = vireo.Index(metric, dtype=np.float32)
    index.add([[0.1, 1.0], [0.3, 2.0]])
    index.search([0.0, 0.0], k=2)
    assert {(a, b) for a, b, _ in seen} == {(np.dtype(np.float64), np.dtype(np.float64))}
    rounded = np.float32(0.1).item(), np.float32(0.3).item()
    assert {row[0] for _, _, row in seen} <= set(rounded)


def test_every_operation_keeps_the_float32_store():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(500, 4)).astype(np.float32)
    index = vireo.Index(dtype=np.float32, leaf_size=8)
    assert index.dtype == np.float32 and "dtype=float32" in repr(index)
    assert index.add(X).tolist() == list(range(500))
    point = index[7]
    assert point.dtype == np.float32 and point.tolist() == X[7].tolist()
    index.add(rng.normal(size=(3, 4)), ids=[7, 600, 601], upsert=True)  # float64 in, rounded
    assert index[600].dtype == np.float32
    assert index.remove([0, 1, 600]) == 3 and 0 not in index and 601 in index
    kept = np.array([i for i in range(2, 500) if i != 7])
    Dk, Ik = index.search(X[kept[:5]], k=1)
    assert Ik[:, 0].tolist() == kept[:5].tolist() and Dk.max() == 0.0


def test_float32_files_bytes_pickles_and_copies_round_trip(tmp_path):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 3))
    index = vireo.Index("manhattan", dtype=np.float32, leaf_size=10)
    index.add(X, ids=np.arange(400) * 2)
    index.remove([4, 6])
    path = os.path.join(str(tmp_path), "single.vireo")
    index.save(path)
    copies = [
        vireo.Index.load(path, verify=True),
        vireo.Index.from_bytes(index.to_bytes()),
        pickle.loads(pickle.dumps(index)),
        copy.copy(index),
        copy.deepcopy(index),
    ]
    want = index.search(X[:20], k=5)
    for other in copies:
        assert other.dtype == np.float32 and other.to_bytes() == index.to_bytes()
        for g, w in zip(other.search(X[:20], k=5), want):
            np.testing.assert_array_equal(g, w)
        other.add(X[:2])  # goes on as a float32 index
        assert other[int(other.ids()[-1])].dtype == np.float32


def test_a_float64_file_loads_as_float64_and_writes_no_dtype():
    old = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "euclidean-grid-removed.vireo")
    index = vireo.Index.load(old)
    assert index.dtype == np.float64 and index[1].dtype == np.float64
    header = vireo._index_file.read_index_bytes(index.to_bytes(), "x")[0]
    assert "dtype" not in header["parameters"]


def test_a_file_whose_points_and_dtype_disagree_is_refused():
    index = vireo.Index(dtype=np.float32)
    index.add([[0.0, 1.0], [2.0, 3.0]])
    header, arrays = vireo._index_file.read_index_bytes(index.to_bytes(), "x")
    del header["parameters"]["dtype"]  # float32 points under a float64 header
    forged = vireo._index_file.index_file_bytes(header, arrays)
    with pytest.raises(ValueError, match="float32 in an index of dtype float64"):
        vireo.Index.from_bytes(forged)


@pytest.mark.parametrize("dtype", ["f4", "float", "float16", np.float16, np.int64, None, float, np.dtype(">f4"), 32])
def test_a_dtype_other_than_float32_or_float64_is_refused(dtype):
    with pytest.raises(ValueError, match="dtype must be numpy.float64 or numpy.float32"):
        vireo.Index(dtype=dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, "float32", "float64", np.dtype("float32")])
def test_each_spelling_of_the_two_dtypes_is_taken(dtype):
    assert vireo.Index(dtype=dtype).dtype == np.dtype(dtype)


def test_float32_is_refused_for_sequences_and_for_coordinates_beyond_its_range():
    with pytest.raises(ValueError, match="dtype=float32 is for points of one length"):
        vireo.Index("levenshtein", dtype=np.float32)
    words = vireo.Index(lambda a, b: float(a != b), dtype=np.float32)
    with pytest.raises(ValueError, match="dtype=float32 is for points of one length"):
        words.add(["spam", "eggs"])
    assert len(words) == 0 and words.dimension is None
    index = vireo.Index(dtype=np.float32)
    index.add([[1.0, 2.0]])
    with pytest.raises(ValueError, match=r"point 1 has the coordinate 1e\+39, beyond the range of float32"):
        index.add([[0.0, 0.0], [1e39, 0.0]])
    # A large batch is checked a block at a time: the point is named wherever it lies.
    far = np.zeros((40_000, 2))
    far[-1, 1] = -1e39
    with pytest.raises(ValueError, match=r"point 39999 has the coordinate -1e\+39, beyond the range of float32"):
        index.add(far)
    assert len(index) == 1 and index.add([[3.0, 4.0]]).tolist() == [1]


def test_the_scikit_learn_estimator_stores_float32():
    X = grid_with_duplicates()
    model = NearestNeighbors(n_neighbors=3, dtype=np.float32).fit(X)
    assert model.index_.dtype == np.float32 and model.get_params()["dtype"] is np.float32
    dist, ind = model.kneighbors([[2.0, 2.0, 1.0]])
    want_d, want_i = brute_k(X, np.arange(len(X)), [2.0, 2.0, 1.0], 3, METRICS["euclidean"][2])
    assert dist[0].tolist() == want_d.tolist() and ind[0].tolist() == want_i.tolist()
