"""vireo.Index: exact answers against a NumPy brute force (ties by id), threads and processes,
removal, pickling and copies, bad input, all-or-nothing adds, Ctrl-C and concurrent changes.

The file of an index (save/load) is tested in test_index_file.py.
"""

import copy
import ctypes
import decimal
import fractions
import math
import pickle
import sys
import threading
import time
import types

import numpy as np
import pytest

import vireo
from conftest import Boom, CountingDistance, assert_same_state, levenshtein, run_in_thread, run_python
from vireo import metrics

SEED = 20240614


# --- metrics and data -------------------------------------------------------------------------


def python_manhattan(a, b):
    """A Python metric over numbers: the core hands it two 1-D float64 arrays."""
    assert isinstance(a, np.ndarray) and a.dtype == np.float64 and a.ndim == 1, a
    assert isinstance(b, np.ndarray) and b.dtype == np.float64 and b.ndim == 1, b
    return float(np.abs(a - b).sum())


def python_edit_distance(a, b):
    """A Python metric over str points: it is handed str, not code points."""
    assert isinstance(a, str) and isinstance(b, str), (a, b)
    return levenshtein(a, b)


def hamming_count(a, b):
    return float(sum(x != y for x, y in zip(a, b)))


POINTER = ctypes.POINTER(ctypes.c_double)
PLAIN = ctypes.CFUNCTYPE(ctypes.c_double, POINTER, ctypes.c_size_t, POINTER, ctypes.c_size_t)
CTYPES_CHEBYSHEV = PLAIN(lambda a, n, b, m: float(max(abs(a[i] - b[i]) for i in range(n))))


def compiled_chebyshev():
    address = ctypes.cast(CTYPES_CHEBYSHEV, ctypes.c_void_p).value
    return metrics.from_address(address, "ctypes chebyshev", keepalive=CTYPES_CHEBYSHEV)


def grid(n, dimension, seed, low=0, high=4):
    """Integer points: many duplicates and many exactly equal distances."""
    return np.random.default_rng(seed).integers(low, high, size=(n, dimension)).astype(np.float64)


def words(n, seed, alphabet="abc", longest=5, length=None):
    """Short words over a small alphabet: duplicates, the empty word and many ties."""
    rng = np.random.default_rng(seed)
    sizes = [length] * n if length is not None else rng.integers(0, longest + 1, size=n)
    return ["".join(rng.choice(list(alphabet), size=int(size))) for size in sizes]


def distance_matrix(metric, queries, points):
    """Every query against every point (the brute force the index must match exactly)."""
    if metric == "euclidean":
        return np.sqrt(((queries[:, None, :] - points[None, :, :]) ** 2).sum(axis=-1))
    if metric == "manhattan":
        return np.abs(queries[:, None, :] - points[None, :, :]).sum(axis=-1)
    return np.array([[metric(q, p) for p in points] for q in queries], dtype=np.float64)


def brute_knn(matrix, ids, k):
    """The k nearest by (distance, id) of each row of the distance matrix."""
    order = [np.lexsort((ids, row))[:k] for row in matrix]
    return np.array([row[o] for row, o in zip(matrix, order)]).reshape(len(matrix), k), np.array(
        [ids[o] for o in order], dtype=np.int64
    ).reshape(len(matrix), k)


def brute_radius(matrix, ids, radius):
    found = []
    for row in matrix:
        inside = np.flatnonzero(row <= radius)
        order = np.lexsort((ids[inside], row[inside]))
        found.append((row[inside][order], ids[inside][order]))
    return found


# Each case: the metric given to Index, the metric of the brute force, points, queries.
CASES = {
    "euclidean grid": lambda: ("euclidean", "euclidean", grid(400, 3, SEED), grid(40, 3, SEED + 1, -1, 5)),
    # Binary points in 24 dimensions: the tree prunes almost nothing, so batches are scanned.
    "euclidean cube corners": lambda: (
        "euclidean", "euclidean", grid(400, 24, SEED + 14, 0, 2), grid(40, 24, SEED + 15, 0, 2)
    ),
    # Queries between the grid points: equal distances that are rounded square roots, where a
    # bound computed from rounded distances can land an ulp beyond a point at the k-th distance.
    "euclidean between grid points": lambda: (
        "euclidean",
        "euclidean",
        grid(1500, 3, SEED + 16, 0, 6),
        grid(40, 3, SEED + 17, 0, 6) + grid(40, 3, SEED + 18, 0, 2) / 2,
    ),
    "manhattan grid": lambda: ("manhattan", "manhattan", grid(400, 4, SEED + 2), grid(40, 4, SEED + 3, -1, 5)),
    "levenshtein words": lambda: ("levenshtein", levenshtein, words(300, SEED + 4), words(30, SEED + 5)),
    "hamming words": lambda: (
        metrics.hamming, hamming_count, words(300, SEED + 6, length=5), words(30, SEED + 7, length=5)
    ),
    "python metric on vectors": lambda: (
        python_manhattan, python_manhattan, grid(150, 3, SEED + 8), grid(20, 3, SEED + 9, -1, 5)
    ),
    "python metric on words": lambda: (
        python_edit_distance, python_edit_distance, words(120, SEED + 10), words(15, SEED + 11)
    ),
    "compiled metric": lambda: (
        compiled_chebyshev(), lambda a, b: float(np.abs(a - b).max()), grid(150, 2, SEED + 12), grid(20, 2, SEED + 13)
    ),
}


def oracle_points(points):
    return np.asarray(points, dtype=object) if isinstance(points[0], str) else points


def small_tree(metric):
    """Small nodes and leaves, so that even these few points make a deep tree to prune."""
    return vireo.Index(metric, degree=4, leaf_size=3)


@pytest.mark.parametrize("case", sorted(CASES))
def test_search_is_the_brute_force_with_ties_by_id(case):
    metric, oracle, points, queries = CASES[case]()
    index = small_tree(metric)
    ids = index.add(points)
    assert ids.dtype == np.int64 and ids.tolist() == list(range(len(points)))
    # Stored points are queries too: each finds itself at 0 among its duplicates.
    queries = list(queries) + list(points[:10]) if isinstance(points, list) else np.vstack([queries, points[:10]])
    matrix = distance_matrix(oracle, oracle_points(queries), oracle_points(points))
    for k in (1, 4, 17, len(points)):
        D, I = index.search(queries, k=k)
        expected_D, expected_I = brute_knn(matrix, ids, k)
        assert D.dtype == np.float64 and I.dtype == np.int64 and D.shape == I.shape == (len(queries), k)
        np.testing.assert_array_equal(D, expected_D)
        np.testing.assert_array_equal(I, expected_I)
    one_D, one_I = index.search(queries[3], k=5)
    assert one_D.shape == one_I.shape == (5,)
    np.testing.assert_array_equal(one_I, brute_knn(matrix[3:4], ids, 5)[1][0])
    assert index.nearest(queries[3]) == (matrix[3].min(), int(ids[np.lexsort((ids, matrix[3]))[0]]))


@pytest.mark.parametrize("case", sorted(CASES))
def test_search_radius_is_the_brute_force(case):
    metric, oracle, points, queries = CASES[case]()
    index = small_tree(metric)
    ids = index.add(points)
    matrix = distance_matrix(oracle, oracle_points(queries), oracle_points(points))
    for radius in (0.0, 1.0, 2.5):
        D, I = index.search_radius(queries, radius)
        assert isinstance(D, list) and isinstance(I, list) and len(D) == len(I) == len(queries)
        unsorted_D, unsorted_I = index.search_radius(queries, radius, sort=False)
        for j, (expected_d, expected_i) in enumerate(brute_radius(matrix, ids, radius)):
            np.testing.assert_array_equal(D[j], expected_d)
            np.testing.assert_array_equal(I[j], expected_i)
            assert sorted(zip(unsorted_D[j].tolist(), unsorted_I[j].tolist())) == list(
                zip(expected_d.tolist(), expected_i.tolist())
            )
    d, i = index.search_radius(queries[0], 1.0)
    assert isinstance(d, np.ndarray) and d.dtype == np.float64 and i.dtype == np.int64
    np.testing.assert_array_equal(i, brute_radius(matrix[:1], ids, 1.0)[0][1])


@pytest.mark.parametrize("metric", ["euclidean", "levenshtein"])
def test_one_thread_and_four_give_the_same_answers(metric):
    if metric == "euclidean":
        points, queries = grid(3000, 6, SEED, 0, 3), grid(600, 6, SEED + 1, 0, 3)
    else:
        points, queries = words(3000, SEED, longest=6), words(600, SEED + 1, longest=6)
    answers = []
    for threads in (1, 4):
        index = vireo.Index(metric, num_threads=threads)
        index.add(points)
        D, I = index.search(queries, k=9)
        radius_D, radius_I = index.search_radius(queries, 1.0, num_threads=threads)
        answers.append((D, I, np.concatenate(radius_D), np.concatenate(radius_I), index.ids()))
    for one, four in zip(*answers):
        np.testing.assert_array_equal(one, four)
    again = vireo.Index(metric, num_threads=1)
    again.add(points, num_threads=4)
    np.testing.assert_array_equal(again.search(queries, k=9, num_threads=4)[1], answers[0][1])


TWO_PROCESSES = """
import hashlib
import numpy as np
import vireo
from test_index import grid, words
index = vireo.Index("euclidean")
index.add(grid(5000, 4, 7, 0, 3))
D, I = index.search(grid(300, 4, 8, 0, 3), k=12)
texts = vireo.Index("levenshtein")
texts.add(words(2000, 9))
d, i = texts.search(words(100, 10), k=7)
print(hashlib.sha256(D.tobytes() + I.tobytes() + d.tobytes() + i.tobytes()).hexdigest())
"""


def test_two_processes_give_the_same_answers():
    """Ties come out by id, whatever the hash seed, the addresses or the threads of a process."""
    outputs = []
    for hash_seed in ("1", "2"):
        result = run_python(TWO_PROCESSES, env={"PYTHONHASHSEED": hash_seed}, timeout=120)
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout)
    assert outputs[0] == outputs[1] and len(outputs[0].strip()) == 64


# --- what an index holds ----------------------------------------------------------------------


def test_repr_len_contains_getitem_ids_and_properties():
    index = vireo.Index("levenshtein")
    assert repr(index) == "<vireo.Index metric='levenshtein' points=0 degree=64 leaf_size=4>"
    assert index.dimension == 0 and index.metric is metrics.levenshtein
    index.add(words(20, SEED) + ["", "naïve", "\U0001f600\ud800"])
    assert repr(index) == "<vireo.Index metric='levenshtein' points=23 degree=64 leaf_size=4>"
    assert len(index) == 23 and index[21] == "naïve" and index[22] == "\U0001f600\ud800" and index[20] == ""
    assert 22 in index and 23 not in index and -1 not in index
    assert "a" not in index and 1.5 not in index and None not in index and 1.0 in index
    assert np.int64(3) in index
    np.testing.assert_array_equal(index.ids(), np.arange(23))

    vectors = vireo.Index(metrics.euclidean, degree=8, leaf_size=16)
    assert repr(vectors) == "<vireo.Index metric='euclidean' points=0 degree=8 leaf_size=16>"
    assert vectors.dimension is None
    vectors.add([[1.5, 2.0], [3.0, 4.0]])
    assert vectors.dimension == 2 and vectors.metric is metrics.euclidean
    point = vectors[1]
    assert point.dtype == np.float64 and point.tolist() == [3.0, 4.0]
    point[0] = 99.0  # a copy: the index keeps its point
    assert vectors[1].tolist() == [3.0, 4.0]
    assert repr(vireo.Index()) == "<vireo.Index metric='euclidean' points=0 degree=32 leaf_size=100>"


MEMBERS = [
    # (value, whether a point of an id equal to it is in an index of ids 0 to 5 but 4)
    (3, True),
    (3.0, True),
    (-0.0, True),
    (np.float32(3.0), True),
    (np.int8(3), True),
    (np.uint64(5), True),
    (True, True),
    (np.False_, True),
    (3 + 0j, True),
    (np.complex128(3), True),
    (fractions.Fraction(6, 2), True),
    (decimal.Decimal("3.000"), True),
    (4, False),
    (4.0, False),
    (6, False),
    (-1, False),
    (3.5, False),
    (np.float64(2.9999999999999996), False),
    (3 + 1j, False),
    (fractions.Fraction(7, 2), False),
    (decimal.Decimal("3.5"), False),
    (decimal.Decimal("NaN"), False),
    (decimal.Decimal("-Infinity"), False),
    (math.nan, False),
    (math.inf, False),
    (2**63, False),
    (float(2**63), False),
    (10**100, False),
    ("3", False),
    (b"3", False),
    (None, False),
    ([3], False),
    ((3,), False),
    ({3: 3}, False),
]


@pytest.mark.parametrize("value, member", MEMBERS, ids=[repr(value) for value, _ in MEMBERS])
def test_in_finds_an_id_by_its_value_as_a_dict_key_would(value, member):
    """`in` answers as for `in list(index)`: by equality with an id, never raising."""
    index = vireo.Index("euclidean")
    index.add(grid(6, 2, SEED))
    index.remove(4)
    assert (value in index) is member
    assert (value in list(index)) == member
    assert (value in vireo.Index("euclidean")) is False


def test_iterating_an_index_yields_its_ids_ascending():
    empty = vireo.Index("levenshtein")
    assert list(empty) == []
    index = vireo.Index("levenshtein")
    index.add(words(30, SEED))
    index.remove([0, 7, 29])
    ids = list(index)
    assert ids == index.ids().tolist() == sorted(set(range(30)) - {0, 7, 29})
    assert all(type(point_id) is int for point_id in ids)
    assert [index[point_id] for point_id in index] == [index[int(i)] for i in index.ids()]
    assert all(point_id in index for point_id in index) and len(list(index)) == len(index)
    # The ids of the moment of the call: a change meanwhile changes nothing of the iteration.
    running = iter(index)
    first = next(running)
    index.add(["late"])
    index.remove(ids[-1])
    assert [first] + list(running) == ids
    assert list(index) == ids[:-1] + [30]


def test_a_python_metric_decides_its_kind_at_the_first_add():
    """A 2-D array, equal-length rows or one point fix the length; rows of different lengths or
    str make sequences. The defaults follow the decision."""
    fixed = vireo.Index(python_manhattan)
    # (A Python metric's layout is the same for either kind; its pivots are not.)
    assert repr(fixed) == "<vireo.Index metric='python_manhattan' points=0 degree=2 leaf_size=5000>"
    assert fixed.pivots is None
    assert fixed.dimension is None
    fixed.add([1.0, 2.0, 3.0])
    assert fixed.dimension == 3 and repr(fixed).endswith("points=1 degree=2 leaf_size=5000>")
    assert fixed.pivots == vireo.index.VECTOR_PIVOTS
    with pytest.raises(ValueError, match="has 2 coordinates, but the points of this index have 3"):
        fixed.add([1.0, 2.0])

    # (No pivot table: it would measure every new point against the pivots, and
    # python_manhattan only compares points of one length.)
    sequences = vireo.Index(python_manhattan, leaf_size=7, pivots=0)
    sequences.add([[1.0], [1.0, 2.0]])
    assert sequences.dimension == 0 and repr(sequences).endswith("points=2 degree=2 leaf_size=7>")
    sequences.add([5.0, 6.0, 7.0, 8.0])
    assert sequences[2].tolist() == [5.0, 6.0, 7.0, 8.0]
    with pytest.raises(ValueError, match="holds points of numbers"):
        sequences.add("abc")

    texts = vireo.Index(python_edit_distance)
    texts.add(["ab", "cd"])  # of one length, yet str: sequences
    assert texts.dimension == 0 and texts.nearest("abc") == (1.0, 0)
    with pytest.raises(ValueError, match="holds str points"):
        texts.add([1.0, 2.0])


def test_hamming_keeps_the_length_of_its_first_points_across_copies():
    """Points of another length would make every later search fail inside the metric."""
    index = vireo.Index("hamming")
    with pytest.raises(ValueError, match="point 2 has 2 coordinates, but hamming compares points of one length \\(3\\)"):
        index.add([[1, 2, 3], [1, 2, 4], [1, 2]])
    assert index.dimension == 0 and len(index) == 0
    index.add([[1, 2], [3, 4]])  # the refused first add fixed nothing
    for copied in (pickle.loads(pickle.dumps(index)), copy.deepcopy(index)):
        with pytest.raises(ValueError, match="has 3 coordinates, but hamming compares points of one length \\(2\\)"):
            copied.add([1, 2, 3])
        assert copied.nearest([3, 3]) == (1.0, 1)


def test_an_array_of_another_library_is_read_as_an_array():
    class Table:
        """Like a data frame: an array, whose iteration gives column names."""

        def __array__(self, dtype=None, copy=None):
            return grid(5, 2, SEED)

        def __iter__(self):
            return iter(["x", "y"])

    index = vireo.Index("euclidean")
    assert index.add(Table()).tolist() == [0, 1, 2, 3, 4] and index.dimension == 2
    assert index.search(Table(), k=1)[1].ravel().tolist() == index.search(grid(5, 2, SEED), k=1)[1].ravel().tolist()


def test_a_python_metric_is_called_in_the_calling_thread_with_arrays():
    seen = []

    def recording(a, b):
        seen.append((threading.get_ident(), type(a), str(a.dtype), a.shape, b.shape))
        return float(np.abs(a - b).sum())

    index = vireo.Index(recording, leaf_size=2, num_threads=4)
    index.add(grid(50, 3, SEED))
    index.search(grid(10, 3, SEED + 1), k=3)
    assert seen and set(seen) == {(threading.get_ident(), np.ndarray, "float64", (3,), (3,))}


# --- removal ----------------------------------------------------------------------------------


def test_removed_points_are_gone_from_every_answer_and_ids_are_never_reused():
    points, queries = grid(600, 3, SEED), grid(50, 3, SEED + 1, -1, 5)
    index = small_tree("euclidean")
    ids = index.add(points)
    removed = np.random.default_rng(SEED).choice(ids, size=250, replace=False)
    assert index.remove(removed[:200]) == 200
    assert index.remove(list(removed[200:240]) + [int(removed[200])]) == 40  # listed twice, removed once
    assert index.remove(int(removed[240])) == 1 and index.remove(np.uint32(removed[241])) == 1
    assert index.remove([]) == 0
    index.remove(removed[242:])
    kept = np.setdiff1d(ids, removed)
    np.testing.assert_array_equal(index.ids(), kept)
    assert len(index) == len(kept) and int(removed[0]) not in index
    with pytest.raises(KeyError):
        index[int(removed[0])]
    matrix = distance_matrix("euclidean", queries, points[kept])
    D, I = index.search(queries, k=10)
    expected_D, expected_I = brute_knn(matrix, kept, 10)
    np.testing.assert_array_equal(D, expected_D)
    np.testing.assert_array_equal(I, expected_I)
    for (d, i), (expected_d, expected_i) in zip(zip(*index.search_radius(queries, 1.5)), brute_radius(matrix, kept, 1.5)):
        np.testing.assert_array_equal(d, expected_d)
        np.testing.assert_array_equal(i, expected_i)
    assert index.add(points[:3]).tolist() == [600, 601, 602]
    index.remove(index.ids())
    assert len(index) == 0 and index.search(queries, k=0)[0].shape == (50, 0)
    assert index.add(points[0]).tolist() == [603]


@pytest.mark.parametrize("progress", [False, True])
def test_an_add_past_the_largest_id_is_refused_and_changes_nothing(progress, capsys):
    """Ids are int64 and never reused: an index restored with ids handed out up to near 2**63
    takes points up to the last id and refuses, with a message, the add that needs one more."""
    largest = 2**63 - 1
    index = vireo.Index("euclidean")
    index.add(grid(5, 2, SEED))
    restore, arguments = index.__reduce__()
    arguments[4]["next_id"] = largest - 3
    near_the_end = restore(*arguments)
    assert near_the_end.add(grid(2, 2, SEED + 1), progress=progress).tolist() == [largest - 3, largest - 2]
    before = near_the_end.ids()
    message = r"^cannot add 2 points: ids are int64 and never reused, and this index has handed out ids up to %d, which leaves room for 1 more$" % (largest - 2)
    with pytest.raises(OverflowError, match=message):
        near_the_end.add(grid(2, 2, SEED + 2), progress=progress)
    np.testing.assert_array_equal(near_the_end.ids(), before)
    assert near_the_end.add([9.0, 9.0], progress=progress).tolist() == [largest - 1]
    with pytest.raises(OverflowError, match="which leaves room for 0 more"):
        near_the_end.add([9.0, 9.5], progress=progress)
    assert near_the_end.search([9.0, 9.0], k=1)[1].tolist() == [largest - 1]
    assert pickle.loads(pickle.dumps(near_the_end)).ids()[-1] == largest - 1


@pytest.mark.parametrize(
    "ids, error",
    [
        ([0, 5, 1000], KeyError),  # 1000 was never added
        ([0, 3, 3, 7], KeyError),  # 3 was removed before
        (-1, KeyError),
        (2**64, KeyError),
        ([0, 2**70], KeyError),
        ([0, 1.0], TypeError),
        (np.array([0.0, 1.0]), TypeError),
        ("0", TypeError),
        (True, TypeError),
        (np.zeros((2, 2), dtype=np.int64), ValueError),
    ],
)
def test_a_refused_removal_removes_nothing(ids, error):
    index = vireo.Index("euclidean")
    index.add(grid(20, 2, SEED))
    index.remove(3)
    before = index.ids()
    with pytest.raises(error) as raised:
        index.remove(ids)
    if error is KeyError and isinstance(ids, list):
        assert raised.value.args[0] in (1000, 3, 2**70)
    np.testing.assert_array_equal(index.ids(), before)


# --- copies -----------------------------------------------------------------------------------


def save_and_load(index, tmp_path):
    path = tmp_path / "index.vireo"
    index.save(path)
    metric = None if isinstance(index.metric, metrics.Metric) else index.metric
    return vireo.Index.load(path, metric=metric)


ROUND_TRIPS = {
    "pickle": lambda index, tmp_path: pickle.loads(pickle.dumps(index, protocol=pickle.HIGHEST_PROTOCOL)),
    "pickle protocol 2": lambda index, tmp_path: pickle.loads(pickle.dumps(index, protocol=2)),
    "deepcopy": lambda index, tmp_path: copy.deepcopy(index),
    "copy": lambda index, tmp_path: copy.copy(index),
    "save and load": save_and_load,
}


@pytest.mark.parametrize("trip", sorted(ROUND_TRIPS))
@pytest.mark.parametrize("case", ["euclidean grid", "levenshtein words", "python metric on vectors", "python metric on words"])
def test_a_copy_answers_and_grows_as_the_original(trip, case, tmp_path):
    metric, _, points, queries = CASES[case]()
    original = vireo.Index(metric, degree=3, leaf_size=2, seed=99, rebalancing=True)
    original.add(points[: len(points) // 2])
    original.remove([1, 4, 9])
    restored = ROUND_TRIPS[trip](original, tmp_path)
    assert repr(restored) == repr(original) and restored.dimension == original.dimension
    if isinstance(metric, metrics.Metric) or isinstance(metric, str):
        assert restored.metric is original.metric
    for index in (original, restored):
        index.add(points[len(points) // 2 :])  # the same pivot draws on both sides
        index.remove([2, len(points) - 1])
    np.testing.assert_array_equal(restored.ids(), original.ids())
    for one, other in zip(original.search(queries, k=6), restored.search(queries, k=6)):
        np.testing.assert_array_equal(one, other)
    for one, other in zip(original.search_radius(queries, 2.0, sort=False), restored.search_radius(queries, 2.0, sort=False)):
        for a, b in zip(one, other):
            np.testing.assert_array_equal(a, b)  # the same tree: even the unsorted order agrees
    assert restored[0] == original[0] if isinstance(points, list) else restored[0].tolist() == original[0].tolist()
    assert restored.add(points[:2]).tolist() == original.add(points[:2]).tolist()


def test_an_empty_index_travels_with_its_parameters(tmp_path):
    for trip in ROUND_TRIPS.values():
        index = vireo.Index(python_manhattan, degree=5, leaf_size=9, seed=3, num_threads=2)
        copied = trip(index, tmp_path)
        assert repr(copied) == repr(index) and copied.dimension is None and len(copied) == 0
        copied.add([[1.0, 2.0]])
        assert repr(copied) == "<vireo.Index metric='python_manhattan' points=1 degree=5 leaf_size=9>"


def test_metrics_that_cannot_travel_are_refused_by_pickle_with_their_name():
    index = vireo.Index(lambda a, b: 0.0)
    index.add([[1.0]])
    with pytest.raises(pickle.PicklingError, match="the metric of this index, <function .*<lambda>.*cannot be pickled"):
        pickle.dumps(index)
    assert len(copy.deepcopy(index)) == 1  # a copy in this process needs no pickle
    compiled = vireo.Index(compiled_chebyshev())
    compiled.add([[1.0, 2.0]])
    with pytest.raises(TypeError, match="CompiledMetric 'ctypes chebyshev' cannot be pickled"):
        pickle.dumps(compiled)
    assert copy.deepcopy(compiled).search([[1.0, 2.0]], k=1)[1].tolist() == [[0]]


def test_a_copy_of_an_index_with_a_stateful_python_metric_has_its_own_metric():
    counting = CountingDistance(metric=python_manhattan, record=False)
    index = vireo.Index(counting, leaf_size=2)
    index.add(grid(30, 2, SEED))
    copied = copy.deepcopy(index)
    assert copied.metric is not counting and isinstance(copied.metric, CountingDistance)
    before = counting.count
    copied.search(grid(5, 2, SEED + 1), k=2)
    assert counting.count == before and copied.metric.count > before


# --- bad input --------------------------------------------------------------------------------


def filled(metric="euclidean"):
    index = vireo.Index(metric, leaf_size=4)
    if metric in ("levenshtein", python_edit_distance):
        index.add(words(40, SEED))
    elif metric == "hamming":
        index.add(words(40, SEED, length=4))
    else:
        index.add(grid(40, 3, SEED))
    return index


BAD_CALLS = [
    # (index, call, exception, message)
    ("euclidean", lambda ix: ix.add([[1, 2, 3], [1, 2]]), ValueError, "different lengths"),
    ("euclidean", lambda ix: ix.add([1.0, 2.0]), ValueError, "has 2 coordinates, but the points of this index have 3"),
    ("euclidean", lambda ix: ix.add(np.zeros((0, 2))), ValueError, "has 2 coordinates"),
    ("euclidean", lambda ix: ix.add("abc"), ValueError, "a str is not a point for the metric 'euclidean'"),
    ("euclidean", lambda ix: ix.add(["ab", "cd"]), ValueError, "a str is not a point"),
    ("euclidean", lambda ix: ix.add([[1, 2, 3], [1, math.nan, 3]]), ValueError, "point 1 has a NaN coordinate"),
    ("euclidean", lambda ix: ix.add([[1, 2, math.inf]]), ValueError, "point 0 has an infinite coordinate"),
    ("euclidean", lambda ix: ix.add([[1, 2, "3"]]), ValueError, "real numbers, not strings"),
    ("euclidean", lambda ix: ix.add([[1, 2, None]]), ValueError, "real numbers, not other objects"),
    ("euclidean", lambda ix: ix.add(np.array([[1 + 2j, 0, 0]])), ValueError, "real numbers, not values of type complex"),
    ("euclidean", lambda ix: ix.add([1, [2, 3]]), ValueError, "mix numbers with sequences"),
    ("euclidean", lambda ix: ix.add(np.zeros((2, 3, 1))), ValueError, "not a 3-D array"),
    ("euclidean", lambda ix: ix.add(None), TypeError, "not NoneType"),
    ("euclidean", lambda ix: ix.add(5.0), TypeError, "not float"),
    ("euclidean", lambda ix: ix.add([[1, 2, 3]], num_threads=0), ValueError, "num_threads must be >= 1"),
    ("euclidean", lambda ix: ix.add([[1, 2, 3]], num_threads=1.5), TypeError, "num_threads must be an int"),
    ("euclidean", lambda ix: ix.add([[1, 2, 3]], num_threads=10**12), ValueError, "num_threads must be <= 4096, or -1"),
    ("euclidean", lambda ix: ix.search([1, 2], k=1), ValueError, "the query has 2 coordinates"),
    ("euclidean", lambda ix: ix.search([[1, 2, math.nan]], k=1), ValueError, "query 0 has a NaN coordinate"),
    ("euclidean", lambda ix: ix.search([1, 2, 3], k=41), ValueError, r"k=41 is larger than the number of points in the index \(40\)"),
    ("euclidean", lambda ix: ix.search([1, 2, 3], k=-1), ValueError, "k must be >= 0"),
    ("euclidean", lambda ix: ix.search([1, 2, 3], k=2.0), TypeError, "k must be an int"),
    ("euclidean", lambda ix: ix.search([1, 2, 3], k=True), TypeError, "k must be an int"),
    ("euclidean", lambda ix: ix.search([1, 2, 3], k=1, num_threads=-2), ValueError, "num_threads"),
    ("euclidean", lambda ix: ix.search("abc", k=1), ValueError, "a str is not a point"),
    ("euclidean", lambda ix: ix.search_radius([1, 2, 3], math.nan), ValueError, "r must be a distance"),
    ("euclidean", lambda ix: ix.search_radius([1, 2, 3], -0.5), ValueError, "r must be a distance"),
    ("euclidean", lambda ix: ix.search_radius([1, 2, 3], "1"), TypeError, "r must be a real number"),
    ("euclidean", lambda ix: ix.search_radius([[1, 2]], 1.0), ValueError, "has 2 coordinates"),
    ("euclidean", lambda ix: ix.nearest([[1, 2, 3], [1, 2, 3]]), ValueError, "nearest takes one point"),
    ("euclidean", lambda ix: ix.nearest([1, 2]), ValueError, "has 2 coordinates"),
    ("euclidean", lambda ix: ix["1"], TypeError, "ids are ints, not str"),
    ("euclidean", lambda ix: ix[40], KeyError, "40"),
    ("euclidean", lambda ix: ix[-1], KeyError, "-1"),
    ("levenshtein", lambda ix: ix.add([[1.0, 2.0]]), ValueError, "holds str points, so a point must be a str"),
    ("levenshtein", lambda ix: ix.add(["ok", 3]), ValueError, "mix str with other items"),
    ("levenshtein", lambda ix: ix.search([1.0, 2.0], k=1), ValueError, "a query must be a str"),
    ("hamming", lambda ix: ix.add(["abcd", "abc"]), ValueError, r"point 1 has 3 characters, but hamming compares points of one length \(4\)"),
    ("hamming", lambda ix: ix.add("abcde"), ValueError, "point 0 has 5 characters"),
    ("hamming", lambda ix: ix.search(["abcd", "ab"], k=1), ValueError, "query 1 has 2 characters"),
    ("hamming", lambda ix: ix.search_radius("abc", 1.0), ValueError, "query 0 has 3 characters"),
    (python_edit_distance, lambda ix: ix.add([[1.0, 2.0]]), ValueError, "holds str points"),
    (python_manhattan, lambda ix: ix.add([[1, 2]]), ValueError, "has 2 coordinates, but the points of this index have 3"),
    (python_manhattan, lambda ix: ix.add([[1, math.nan, 2]]), ValueError, "NaN coordinate"),
]


@pytest.mark.parametrize("metric, call, error, message", BAD_CALLS)
def test_bad_input_is_refused_and_changes_nothing(metric, call, error, message):
    index = filled(metric)
    before = (index.ids(), index.search(index[5], k=len(index)), repr(index))
    with pytest.raises(error, match=message):
        call(index)
    after = (index.ids(), index.search(index[5], k=len(index)), repr(index))
    np.testing.assert_array_equal(after[0], before[0])
    np.testing.assert_array_equal(after[1][1], before[1][1])
    assert after[2] == before[2]


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(metric="cosine"), ValueError, "unknown metric 'cosine'"),
        (dict(metric=3), TypeError, "metric must be a name"),
        (dict(degree=1), ValueError, "degree must be >= 2"),
        (dict(degree=4.0), TypeError, "degree must be an int"),
        (dict(leaf_size=0), ValueError, "leaf_size must be >= 1"),
        (dict(seed=-1), ValueError, r"seed must be in \[0, 2\*\*32\)"),
        (dict(seed=2**32), ValueError, "seed must be in"),
        (dict(seed="1"), TypeError, "seed must be an int"),
        (dict(rebalancing=1), TypeError, "rebalancing must be a bool"),
        (dict(num_threads=0), ValueError, "num_threads must be >= 1, or -1 for every core, not 0"),
        (dict(num_threads="4"), TypeError, "num_threads must be an int"),
        (dict(degree=10**12), ValueError, "^degree must be <= 1048576, not 1000000000000$"),
        (dict(degree=np.uint64(2**21)), ValueError, "^degree must be <= 1048576, not 2097152$"),
        (dict(leaf_size=2**32), ValueError, "^leaf_size must be <= 4294967295, not 4294967296$"),
        (dict(num_threads=10**12), ValueError, "^num_threads must be <= 4096, or -1 for every core, not 1000000000000$"),
        (dict(num_threads=-2), ValueError, "num_threads must be >= 1, or -1 for every core, not -2"),
        (dict(vectorized="yes"), TypeError, "vectorized must be a bool, not str"),
    ],
)
def test_bad_parameters_are_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        vireo.Index(**arguments)


@pytest.mark.parametrize(
    "arguments",
    [dict(degree=2**20, leaf_size=1), dict(degree=2, leaf_size=2**32 - 1), dict(num_threads=4096, leaf_size=1)],
    ids=["widest nodes", "largest leaves", "most threads"],
)
def test_the_largest_parameters_accepted_make_an_index_that_works(arguments):
    """What the constructor takes, the first add takes too: no parameter fails later."""
    points = grid(300, 2, SEED)
    index = vireo.Index("euclidean", **arguments)
    index.add(points)
    D, I = index.search(points[:20], k=3)
    expected_D, expected_I = brute_knn(distance_matrix("euclidean", points[:20], points), np.arange(300), 3)
    np.testing.assert_array_equal(D, expected_D)
    np.testing.assert_array_equal(I, expected_I)


def test_an_index_without_points_answers_with_nothing():
    for index in (vireo.Index("euclidean"), vireo.Index(python_manhattan), vireo.Index("levenshtein")):
        D, I = index.search([[1.0, 2.0], [3.0, 4.0]] if index.dimension != 0 else ["ab", "c"], k=0)
        assert D.shape == I.shape == (2, 0) and D.dtype == np.float64 and I.dtype == np.int64
        with pytest.raises(ValueError, match=r"k=1 is larger than the number of points in the index \(0\)"):
            index.search([] if index.dimension != 0 else "ab", k=1)
        with pytest.raises(ValueError, match="the index is empty"):
            index.nearest([1.0, 2.0] if index.dimension != 0 else "ab")
        d, i = index.search_radius([1.0, 2.0] if index.dimension != 0 else "ab", 5.0)
        assert d.shape == i.shape == (0,)
        assert index.add([]).shape == (0,) and len(index) == 0 and index.ids().shape == (0,)
        with pytest.raises(KeyError):
            index.remove([0])
        assert 0 not in index
    assert vireo.Index("euclidean").search([], k=0)[0].shape == (0, 0)


def test_k_zero_and_a_radius_of_infinity():
    index = filled()
    D, I = index.search(grid(4, 3, SEED), k=0)
    assert D.shape == I.shape == (4, 0)
    d, i = index.search([1, 2, 3], k=0)
    assert d.shape == i.shape == (0,)
    d, i = index.search_radius([1, 2, 3], math.inf)
    assert sorted(i.tolist()) == list(range(40)) and np.all(np.diff(d) >= 0)


# --- all or nothing ---------------------------------------------------------------------------


def snapshot(index, queries):
    if len(index) == 0:
        return (index.ids().tolist(), None, index.dimension)
    return (index.ids().tolist(), index.search(queries, k=min(5, len(index)))[1].tolist(), index.dimension)


def test_an_add_the_metric_refuses_changes_nothing():
    angles = np.random.default_rng(SEED).normal(size=(200, 2))
    angles[150] = 0.0  # angular cannot measure a zero vector
    queries = angles[:10]
    for filled_before in (False, True):
        index = vireo.Index("angular", leaf_size=4)
        if filled_before:
            index.add(angles[:100])
        before = snapshot(index, queries)
        with pytest.raises(ValueError, match="angular"):
            index.add(angles[100:])
        assert snapshot(index, queries) == before
    counting = CountingDistance(metric=python_manhattan, record=False)
    index = vireo.Index(counting, leaf_size=4)
    index.add(grid(30, 2, SEED))
    before = snapshot(index, grid(5, 2, SEED))
    # In the check of the new points against themselves (60 calls), then while they go in one
    # by one (splitting leaves on the way).
    for fail_at in (20, 75, 140, 400):
        counting.reset()
        counting.fail_at = fail_at
        with pytest.raises(Boom):
            index.add(grid(60, 2, SEED + 1))
        counting.fail_at = None
        assert snapshot(index, grid(5, 2, SEED)) == before
    assert index.add(grid(1, 2, SEED + 2))[0] == 30  # no id was used up


@pytest.mark.parametrize("filled_before", [False, True])
def test_an_add_with_progress_fails_whole_and_builds_the_same_tree(filled_before, capsys):
    rng = np.random.default_rng(SEED)
    points = rng.normal(size=(3 * 4096 + 100, 2))
    points[2 * 4096 + 7] = 0.0  # refused by angular, late in the batch
    queries = points[:20]
    index = vireo.Index("angular")
    if filled_before:
        index.add(points[:50])
    before = snapshot(index, queries)
    with pytest.raises(ValueError, match="angular"):
        index.add(points, progress=True)
    assert snapshot(index, queries) == before
    capsys.readouterr()
    points[2 * 4096 + 7] = 1.0
    ids = index.add(points, progress=True)
    assert len(ids) == len(points) and np.all(np.diff(ids) == 1)
    err = capsys.readouterr().err
    assert err.startswith("\rvireo.Index.add: 0/12388 points (0%)"), err
    assert err.endswith("vireo.Index.add: 12388/12388 points (100%)\n"), err
    quiet = vireo.Index("angular")
    if filled_before:
        quiet.add(points[:50])
    quiet.add(points)
    assert_same_state(index, quiet)


def test_progress_uses_tqdm_when_it_is_there(monkeypatch):
    updates = []

    class Bar:
        def __init__(self, total, desc, unit):
            updates.append(("open", total, desc, unit))

        def update(self, count):
            updates.append(("update", count))

        def close(self):
            updates.append(("close",))

    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=Bar))
    index = vireo.Index("euclidean")
    index.add(grid(9000, 2, SEED), progress=True)
    assert updates[0] == ("open", 9000, "vireo.Index.add", "points") and updates[-1] == ("close",)
    steps = [update[1] for update in updates[1:-1]]
    assert all(update[0] == "update" for update in updates[1:-1]) and all(step > 0 for step in steps)
    assert sum(steps) == 9000
    assert len(index) == 9000


# --- Ctrl-C and other threads -----------------------------------------------------------------

INTERRUPTED = """
import os, signal, threading, time
import numpy as np
import vireo
OPERATION = {operation!r}
# Two threads: adding 200 000 64-D points takes seconds, searching 200 000 queries minutes.
points = np.random.default_rng(5).normal(size=(200_000, 64))
index = vireo.Index("euclidean", num_threads=2)
more = points
if OPERATION == "add into a filled index":
    index.add(points[:1000])
    more = points[1000:]
elif OPERATION == "search":
    index.add(points[:20_000])
probe = points[:3] + 0.5
before = (index.ids().tolist(), index.search(probe, k=3)[1].tolist() if len(index) else None)
fired = []
def interrupt():
    fired.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, interrupt).start()
started = time.monotonic()
try:
    if OPERATION == "search":
        index.search(points + 0.25, k=5)
    else:
        index.add(more)
except KeyboardInterrupt:
    print("interrupted %.3f after the signal" % (time.monotonic() - fired[0]))
else:
    print("not interrupted after %.1f s" % (time.monotonic() - started))
    raise SystemExit(1)
after = (index.ids().tolist(), index.search(probe, k=3)[1].tolist() if len(index) else None)
assert after == before
print("unchanged")
"""


@pytest.mark.parametrize("operation", ["add into an empty index", "add into a filled index", "search"])
def test_ctrl_c_interrupts_a_long_native_call_and_changes_nothing(operation):
    result = run_python(INTERRUPTED.format(operation=operation), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "unchanged" in result.stdout, result.stdout + result.stderr
    waited = float(result.stdout.split("interrupted ")[1].split()[0])
    assert waited < 2.0, result.stdout  # about 100 ms; seconds would mean it was not heard


def test_searches_from_several_threads_run_together_and_agree():
    points, queries = grid(4000, 5, SEED, 0, 3), grid(300, 5, SEED + 1, 0, 3)
    index = vireo.Index("manhattan", num_threads=2)
    index.add(points)
    expected = index.search(queries, k=7)
    started = [run_in_thread(lambda: index.search(queries, k=7)) for _ in range(4)]
    for thread, outcome in started:
        thread.join()
        assert "error" not in outcome, outcome
        for got, want in zip(outcome["result"], expected):
            np.testing.assert_array_equal(got, want)


# --- vectorised Python metrics ------------------------------------------------------------------


def vectorized_manhattan(q, X):
    """python_manhattan over a block: one point against a 2-D array of points."""
    assert isinstance(X, np.ndarray) and X.ndim == 2 and not X.flags.writeable, X
    return np.abs(X - q).sum(axis=1)


def vectorized_edit_distance(q, words):
    assert isinstance(q, str) and isinstance(words, list), (q, words)
    return np.array([levenshtein(q, w) for w in words], dtype=np.float64)


class CountingCalls:
    def __init__(self, metric):
        self.metric = metric
        self.calls = 0

    def __call__(self, *arguments):
        self.calls += 1
        return self.metric(*arguments)


@pytest.mark.parametrize(
    "vectorized, plain, points, queries",
    [
        (vectorized_manhattan, python_manhattan, grid(300, 3, SEED + 30), grid(25, 3, SEED + 31, -1, 5)),
        (vectorized_edit_distance, python_edit_distance, words(200, SEED + 32), words(20, SEED + 33)),
    ],
    ids=["vectors", "str"],
)
def test_a_vectorized_metric_gives_the_plain_callables_answers_in_fewer_calls(vectorized, plain, points, queries):
    blocks, pairs = CountingCalls(vectorized), CountingCalls(plain)
    fast = vireo.Index(blocks, vectorized=True, degree=8, leaf_size=30)
    slow = vireo.Index(pairs, degree=8, leaf_size=30)
    fast.add(points)
    slow.add(points)
    blocks.calls = pairs.calls = 0
    for k in (1, 7):
        D, I = fast.search(queries, k=k)
        expected_D, expected_I = slow.search(queries, k=k)
        np.testing.assert_array_equal(D, expected_D)
        np.testing.assert_array_equal(I, expected_I)
    found, expected = fast.search_radius(queries, 2.0), slow.search_radius(queries, 2.0)
    for got, want in zip(found[1], expected[1]):
        np.testing.assert_array_equal(got, want)
    assert blocks.calls * 4 < pairs.calls, (blocks.calls, pairs.calls)
    copied = pickle.loads(pickle.dumps(fast))
    assert copied.vectorized
    np.testing.assert_array_equal(copied.search(queries, k=3)[1], fast.search(queries, k=3)[1])


NEGATIVE_HINT = (
    r"returned a negative distance \(-2e-16\): distances are never negative; where rounding makes one slightly so "
    r"\(1 - cos, say\), return max\(0.0, d\), or use a metric of vireo.metrics \(\"angular\" for the angle between vectors\)$"
)


@pytest.mark.parametrize(
    "returned, error, message",
    [
        (lambda q, X: np.zeros(len(X) + 1), ValueError, "one distance per point"),
        (lambda q, X: np.full(len(X), np.nan), ValueError, "NaN"),
        (lambda q, X: -np.ones(len(X)), ValueError, "negative"),
        (lambda q, X: np.full(len(X), -2e-16), ValueError, "^the vectorized metric " + NEGATIVE_HINT),
        (lambda q, X: "far", TypeError, "array of numbers"),
        (lambda q, X: 1 / 0, ZeroDivisionError, "division"),
        (
            lambda q, X: None,
            TypeError,
            r"^the vectorized metric must return \d+ distances, one per point, as a 1-D array of real numbers; it returned None$",
        ),
        (lambda q, X: np.abs(X - q).sum(axis=1) + 0j, TypeError, r"returned complex numbers \(an array of complex128\)"),
        (lambda q, X: [complex(d) for d in np.abs(X - q).sum(axis=1)], TypeError, r"complex numbers \(a list of complex128\)"),
        (lambda q, X: [None] * len(X), TypeError, "array of numbers, not list holding NoneType"),
        (lambda q, X: [1j, None] + [1.0] * (len(X) - 2), TypeError, r"complex numbers \(a list holding complex\)"),
        (lambda q, X: [[0.0], [1.0, 2.0]], TypeError, "it returned a list that NumPy cannot read as an array"),
        (lambda q, X: 1.0, ValueError, r"it returned a float of shape \(\) for (\d+) points \(expected shape \(\1,\)\)$"),
        (lambda q, X: np.abs(X - q).sum(axis=1, keepdims=True), ValueError, r"it returned an array of shape \((\d+), 1\) for \1 points"),
    ],
    ids=["length", "nan", "negative", "rounded below zero", "no numbers", "raises", "none", "complex", "complex list", "nones", "mixed", "ragged", "scalar", "column"],
)
def test_a_vectorized_metric_that_fails_changes_nothing(returned, error, message):
    points = grid(200, 2, SEED + 34)
    failing = {"now": False}

    def metric(q, X):
        return returned(q, X) if failing["now"] else vectorized_manhattan(q, X)

    index = vireo.Index(metric, vectorized=True, degree=4, leaf_size=8)
    index.add(points)
    before = index.search(points[:5], k=3)
    failing["now"] = True
    for call in (lambda: index.add(points[:50] + 0.5), lambda: index.search(points[:5], k=3)):
        with pytest.raises(error, match=message):
            call()
    failing["now"] = False
    assert len(index) == len(points)
    for got, want in zip(index.search(points[:5], k=3), before):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "returned, error, message",
    [
        (None, TypeError, "^the metric must return a number, not NoneType$"),
        ("far", TypeError, "^the metric must return a number, not str$"),
        (1 + 0j, TypeError, "^the metric must return a real number, not complex: a distance has no imaginary part$"),
        (np.complex128(1), TypeError, "^the metric must return a real number, not numpy.complex128"),
        (np.complex64(1), TypeError, "^the metric must return a real number, not numpy.complex64"),
        (math.nan, ValueError, "^the metric returned NaN$"),
        (-2e-16, ValueError, "^the metric " + NEGATIVE_HINT),
    ],
    ids=["none", "str", "complex", "complex128", "complex64", "nan", "rounded below zero"],
)
def test_a_python_metric_whose_answer_is_no_distance_changes_nothing(returned, error, message):
    points = grid(200, 2, SEED + 36)
    failing = {"now": False}

    def metric(a, b):
        return returned if failing["now"] and a.tolist() != b.tolist() else python_manhattan(a, b)

    index = vireo.Index(metric, degree=4, leaf_size=8)
    index.add(points)
    before = index.search(points[:5], k=3)
    failing["now"] = True
    for call in (lambda: index.add(points[:50] + 0.5), lambda: index.search(points[:5], k=3)):
        with pytest.raises(error, match=message):
            call()
    failing["now"] = False
    for got, want in zip(index.search(points[:5], k=3), before):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "answer",
    [
        lambda d: d.tolist(),
        lambda d: tuple(d),
        lambda d: d.astype(np.float32),
        lambda d: d.astype(np.int64),
        lambda d: np.asfortranarray(np.stack([d, d]))[0],
        lambda d: np.array(d.tolist(), dtype=object),
    ],
    ids=["list", "tuple", "float32", "int64", "strided view", "object array"],
)
def test_a_vectorized_metric_may_answer_with_any_sequence_of_real_numbers(answer):
    points = grid(300, 2, SEED + 35)
    index = vireo.Index(lambda q, X: answer(vectorized_manhattan(q, X)), vectorized=True, degree=4, leaf_size=8)
    index.add(points)
    plain = vireo.Index(python_manhattan, degree=4, leaf_size=8)
    plain.add(points)
    for got, want in zip(index.search(points[:20], k=5), plain.search(points[:20], k=5)):
        np.testing.assert_array_equal(got, want)


def test_vectorized_is_refused_for_a_native_metric():
    with pytest.raises(ValueError, match="vectorized=True is for a Python callable"):
        vireo.Index("euclidean", vectorized=True)


def test_arrays_at_unaligned_addresses_are_read_as_any_other():
    """An array may start at any byte (unpickled from a buffer, a view at an odd offset)."""
    points = grid(300, 3, SEED + 40)

    def unaligned(array):
        raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
        view = raw[1:].view(array.dtype).reshape(array.shape)
        view[...] = array
        assert not view.flags.aligned
        return view

    index = vireo.Index("euclidean", degree=4, leaf_size=8)
    index.add(unaligned(points))
    expected = vireo.Index("euclidean", degree=4, leaf_size=8)
    expected.add(points)
    for got, want in zip(index.search(unaligned(points[:20]), k=5), expected.search(points[:20], k=5)):
        np.testing.assert_array_equal(got, want)
    assert index.remove(unaligned(np.array([3, 4], dtype=np.int64))) == 2


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_leaf_distances_kept_as_float32_prune_no_point_at_exactly_the_radius(dtype):
    # Distances with every bit of a float64 in use: a leaf keeps them rounded to float32, and
    # a point at exactly the radius (or the k-th distance) must still come in.
    def gap(a, b):
        return abs(float(a[0]) - float(b[0]))

    rng = np.random.default_rng(11)
    x = np.sort(rng.uniform(0, 1, size=400)) * (1 + 2.0**-20)
    points = x.astype(dtype).astype(np.float64)
    index = vireo.Index(gap, degree=2, leaf_size=60, dtype=dtype)
    index.add(points[:, None])
    for q in rng.uniform(0, 1, size=25):
        d = np.abs(points - q)
        for r in np.sort(d)[[0, 3, 17, 40]]:
            _, I = index.search_radius([[q]], float(r))
            assert sorted(I[0].tolist()) == np.flatnonzero(d <= r).tolist()
        D, I = index.search([[q]], k=9)
        order = np.lexsort((np.arange(len(d)), d))[:9]
        assert I[0].tolist() == order.tolist() and D[0].tolist() == d[order].tolist()
