"""Sequences stored compact: str points and integer sequences kept as unsigned integers of 1, 2
or 4 bytes (the narrowest that holds every value), widened as larger values come, float64 for
any other values; the native sequence metrics read them as stored. What the store holds shows
in the dtype of its values array (the file writes it as it is)."""

import struct

import numpy as np
import pytest

import vireo
import vireo.metrics
from conftest import levenshtein

from vireo._index_file import MAGIC, write_index_file

try:
    import rapidfuzz.distance
except ImportError:  # rapidfuzz's rows are left out without it
    rapidfuzz = None


def hamming(a, b):
    return float(sum(x != y for x, y in zip(a, b)))


def words(n, seed, alphabet, longest=6, length=None):
    """Short words over a small alphabet: duplicates, the empty word and many ties."""
    rng = np.random.default_rng(seed)
    sizes = [length] * n if length is not None else rng.integers(0, longest + 1, size=n)
    return ["".join(rng.choice(list(alphabet), size=int(size))) for size in sizes]


def sequences(n, seed, values, longest=6, length=None, dtype=np.int64):
    """Integer sequences drawn from `values` (a few, so that ties abound)."""
    rng = np.random.default_rng(seed)
    sizes = [length] * n if length is not None else rng.integers(0, longest + 1, size=n)
    return [np.array(rng.choice(values, size=int(size)), dtype=dtype) for size in sizes]


WIDE = "\U0001f600\U00010348"  # above 65535
MIDDLE = "\u0101\u4e00"  # above 255
FLOAT64 = np.dtype(np.float64)
# name: (the points' values, the queries' values, the store's dtype). Few values, many ties;
# a query may hold values that no point does.
CASES = {
    "ASCII words": ("abc", "abcd", np.uint8),
    "words above 255": ("ab" + MIDDLE, "abx" + MIDDLE, np.uint16),
    "words above 65535": ("a" + MIDDLE + WIDE, "ab" + WIDE, np.uint32),
    "integers of 1 byte": ([0, 7, 255], [0, 7, 8], np.uint8),
    "integers of 2 bytes": ([0, 256, 65535], [0, 256, 9], np.uint16),
    "integers of 4 bytes": ([1, 65536, 2**32 - 1], [1, 2**32 - 1, 2**32], np.uint32),
    "integers from 2**32": ([0, 1, 2**32], [0, 2**32], FLOAT64),
    "negative integers": ([0, -1, 5], [0, -1], FLOAT64),
    "fractions": ([0.0, 0.5, 3.0], [0.0, 0.5], FLOAT64),
    "minus zero": ([0.0, -0.0, 1.0], [0.0, 1.0], FLOAT64),
}


def points_of(values, n, seed, length=None):
    """Words over an alphabet (a str), or integer or float sequences of those values."""
    if isinstance(values, str):
        return words(n, seed, values, length=length)
    dtype = np.float64 if any(isinstance(v, float) for v in values) else np.int64
    return sequences(n, seed, values, length=length, dtype=dtype)


def stored_dtype(index):
    return index._core.state()["values"].dtype


def assert_brute_force(index, points, queries, metric):
    """k nearest (ties by id) and radius answers of `index` over points with ids 0, 1, ...
    are those of measuring every pair."""
    matrix = np.array([[metric(q, p) for p in points] for q in queries])
    ids = np.arange(len(points))
    for k in (1, 5, len(points)):
        D, I = index.search(queries, k=k)
        order = [np.lexsort((ids, row))[:k] for row in matrix]
        np.testing.assert_array_equal(D, [row[o] for row, o in zip(matrix, order)])
        np.testing.assert_array_equal(I, order)
    D, I = index.search_radius(queries, 2.0)
    for row, found, distances in zip(matrix, I, D):
        inside = np.flatnonzero(row <= 2.0)
        expected = inside[np.lexsort((inside, row[inside]))]
        np.testing.assert_array_equal(found, expected)
        np.testing.assert_array_equal(distances, row[expected])


def file_version(path):
    with open(path, "rb") as handle:
        return struct.unpack_from("<I", handle.read(len(MAGIC) + 4), len(MAGIC))[0]


def older_file(index, path):
    """The file an older version wrote for `index`: its values as float64."""
    header, arrays = index._file_contents()
    arrays["values"] = arrays["values"].astype(np.float64)
    write_index_file(path, header, arrays)
    return path


# The native sequence metrics that read compact rows as stored: the package's own, and
# rapidfuzz's scorers (which take whole numbers from 0 only).
METRICS = {"levenshtein": ("levenshtein", levenshtein), "hamming": ("hamming", hamming)}
if rapidfuzz is not None:
    METRICS["rapidfuzz Levenshtein"] = (vireo.metrics.rapidfuzz(rapidfuzz.distance.Levenshtein), levenshtein)
WHOLE = {"ASCII words", "words above 255", "words above 65535", "integers of 1 byte", "integers of 2 bytes",
         "integers of 4 bytes", "integers from 2**32"}


@pytest.mark.parametrize(
    "case, metric_name", [(case, name) for name in METRICS for case in CASES if "rapidfuzz" not in name or case in WHOLE]
)
def test_each_width_answers_the_brute_force_and_saves_as_it_is(case, metric_name, tmp_path):
    metric, oracle = METRICS[metric_name]
    values, query_values, dtype = CASES[case]
    length = 4 if metric == "hamming" else None  # hamming measures points of one length
    points, queries = points_of(values, 160, 1, length), points_of(query_values, 12, 2, length)
    index = vireo.Index(metric, degree=4, leaf_size=3)
    index.add(points)
    assert stored_dtype(index) == dtype
    assert_brute_force(index, points, queries, oracle)
    # Points come back as they were given, -0.0 included.
    for i in (0, len(points) // 2, len(points) - 1):
        got = index[i]
        if isinstance(points[i], str):
            assert got == points[i]
        else:
            np.testing.assert_array_equal(got, points[i])
            np.testing.assert_array_equal(np.signbit(got), np.signbit(points[i]))
    # Saved and loaded as it is (mapped too), and as an older version saved it (values as
    # float64, format 2). Compact values make a file of format 3, which older versions refuse
    # as newer.
    index.save(tmp_path / "index.vireo")
    assert file_version(tmp_path / "index.vireo") == (2 if dtype == FLOAT64 else 3)
    given = None if isinstance(metric, str) else metric  # a file names rapidfuzz's, not holds it
    loaded = vireo.Index.load(tmp_path / "index.vireo", given, verify=True)
    mapped = vireo.Index.load(tmp_path / "index.vireo", given, mmap=True)
    older = vireo.Index.load(older_file(index, tmp_path / "older.vireo"), given, verify=True)
    assert file_version(tmp_path / "older.vireo") == 2
    assert stored_dtype(loaded) == stored_dtype(mapped) == dtype and stored_dtype(older) == FLOAT64
    expected = index.search(queries, k=7)
    for other in (loaded, mapped, older):
        for got, want in zip(other.search(queries, k=7), expected):
            np.testing.assert_array_equal(got, want)
    # Loaded alike, the two forms of the values make the same evaluations (on one thread: a
    # batch shared out between threads may take other paths to the same answers).
    one = {"k": 7, "stats": True, "num_threads": 1}
    for got, want in zip(loaded.search(queries, **one), older.search(queries, **one)):
        np.testing.assert_array_equal(got, want)
        for got, want in zip(other.search_radius(queries, 2.0, sort=False), index.search_radius(queries, 2.0, sort=False)):
            for a, b in zip(got, want):
                np.testing.assert_array_equal(a, b)  # the same tree, evaluated in the same order
    # They grow on: the loaded compact stores widen, the older one stays float64.
    more = points_of(query_values, 40, 3, length)
    for other in (loaded, mapped, older):
        other.add(more)
        assert_brute_force(other, points + more, queries, oracle)
    assert stored_dtype(older) == FLOAT64


TREE = ("nodes", "radii", "ranges", "leaf_slots", "leaf_distances", "ids", "pivot_table")


def assert_same_tree(index, other):
    mine, theirs = index._core.state(), other._core.state()
    for key in TREE:
        np.testing.assert_array_equal(mine[key], theirs[key], err_msg=key)


def test_the_same_trees_and_evaluations_as_float64_values(tmp_path):
    """Compact rows read as stored measure what float64 rows measure, in the same order: a
    Python metric (handed the rows widened) builds the same tree and pivot table, and a
    compact store and a float64 one (an older file) grow alike, by the same evaluations."""
    points, queries = words(300, 21, "abc" + MIDDLE), words(20, 22, "abcd" + MIDDLE)
    # With a pivot table: its rows are measured from stored points widened. One thread: the
    # counts of a build shared out between threads vary.
    compact = vireo.Index("levenshtein", degree=4, leaf_size=3, pivots=8, num_threads=1)
    python = vireo.Index(levenshtein, degree=4, leaf_size=3, pivots=8)
    for index in (compact, python):
        index.add(points[:200])
    assert stored_dtype(compact) == stored_dtype(python) == np.uint16
    compact.save(tmp_path / "index.vireo")
    loaded = vireo.Index.load(tmp_path / "index.vireo")
    older = vireo.Index.load(older_file(compact, tmp_path / "older.vireo"))
    before = loaded.build_evaluations
    for index in (compact, python, loaded, older):
        index.add(points[200:])  # one by one into the tree
    assert stored_dtype(loaded) == np.uint16 and stored_dtype(older) == FLOAT64
    assert loaded.build_evaluations == older.build_evaluations != before
    assert_same_tree(compact, python)
    assert_same_tree(loaded, older)
    one = {"k": 4, "stats": True, "num_threads": 1}
    for pair in ((compact, python), (loaded, older)):
        for got, want in zip(pair[0].search(queries, **one), pair[1].search(queries, **one)):
            np.testing.assert_array_equal(got, want)
        radius = [index.search_radius(queries, 1.0, sort=False, num_threads=1) for index in pair]
        for got, want in zip(*radius):
            for a, b in zip(got, want):
                np.testing.assert_array_equal(a, b)


def test_an_add_of_larger_values_widens_the_store():
    """1 byte, then 2, then 4, then float64: the answers stay the brute force's throughout, and a
    refused add changes no answer."""
    text = vireo.Index("levenshtein", degree=3, leaf_size=2)
    points = []
    steps = [
        (words(80, 23, "abc"), np.uint8),
        (words(40, 24, "ab" + MIDDLE), np.uint16),
        (words(40, 25, "a" + WIDE), np.uint32),
    ]
    queries = words(10, 26, "ab" + MIDDLE + WIDE)
    for batch, dtype in steps:
        text.add(batch)
        points += batch
        assert stored_dtype(text) == dtype
        assert_brute_force(text, points, queries, levenshtein)
    numbers = vireo.Index("levenshtein", degree=3, leaf_size=2)
    values = sequences(60, 27, [0, 200]) + sequences(30, 28, [300, 70000]) + sequences(30, 29, [1, 2.5], dtype=float)
    for stop, dtype in ((60, np.uint8), (90, np.uint32), (120, FLOAT64)):
        numbers.add(values[len(numbers) : stop])
        assert stored_dtype(numbers) == dtype
        assert_brute_force(numbers, values[:stop], values[::7], levenshtein)
    # A batch the metric refuses (NaN) leaves the answers as they were, the store widened or not.
    small = vireo.Index("levenshtein", degree=3, leaf_size=2)
    small.add(values[:60])
    before = small.search(values[::7], k=5, stats=True, num_threads=1)
    with pytest.raises(ValueError, match="NaN"):
        small.add([np.array([1.0, np.nan]), np.array([2**40, 1.0])])
    for got, want in zip(small.search(values[::7], k=5, stats=True, num_threads=1), before):
        np.testing.assert_array_equal(got, want)
    small.add(values[60:90])
    assert_brute_force(small, values[:90], values[::7], levenshtein)


def test_a_python_metric_is_handed_what_it_was_handed_before():
    """str for str points, float64 arrays for integer sequences: the compact rows are widened."""
    seen = set()

    def measured(a, b):
        seen.update((type(x).__name__, str(getattr(x, "dtype", ""))) for x in (a, b))
        return levenshtein(a, b)

    for points, dtype, kind in (
        (words(30, 30, "ab" + WIDE), np.uint32, ("str", "")),
        (sequences(30, 31, [1, 300]), np.uint16, ("ndarray", "float64")),
    ):
        seen.clear()
        index = vireo.Index(measured, degree=3, leaf_size=2)
        index.add(points)
        assert stored_dtype(index) == dtype
        assert_brute_force(index, points, points[:5], levenshtein)
        assert seen == {kind}


def test_compact_values_take_their_width_in_memory():
    """Bytes per value follow the width: a widening to 4 bytes costs 3 bytes a value more."""
    points = words(2000, 32, "abcdefgh", longest=12)
    values = sum(len(p) for p in points)
    index = vireo.Index("levenshtein")
    index.add(points)
    # One more narrow word first, so that both counts are of a tree in one form (a laid-out
    # tree is kept as flat arrays, a changed one as linked nodes).
    index.add(["abc"])
    narrow = index._core.nbytes
    index.add([WIDE])
    assert index._core.nbytes - narrow >= 3 * values
