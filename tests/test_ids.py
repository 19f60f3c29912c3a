"""vireo.Index under ids of the caller's own: given and generated ids, clashes, upsert, bad
ids, failed adds, and the ids through searches, files, pickles and copies."""

import copy
import os
import itertools
import pickle

import numpy as np
import pytest

import vireo
from conftest import Boom, CountingDistance, assert_same_state, euclidean


def grid_points():
    """Integer points with many equal distances and a duplicate point: ties go by id."""
    points = [[x, y] for x, y in itertools.product(range(5), range(4))]
    return np.array(points + [[2, 2], [2, 2]], dtype=float)


def scrambled_ids(count, seed=3):
    """Distinct ids out of order and far apart, up to the largest an id can be."""
    rng = np.random.default_rng(seed)
    ids = rng.choice(10**6, size=count - 1, replace=False) * 7919
    return np.concatenate([ids, [2**63 - 2]]).astype(np.int64)


def brute_force(points, ids, query, k):
    """The k nearest (distance, id) pairs, ties by id."""
    return sorted((euclidean(query, p), int(i)) for p, i in zip(points.tolist(), ids))[:k]


@pytest.mark.parametrize("rebalancing", [False, True])
@pytest.mark.parametrize("degree, leaf_size", [(2, 1), (3, 2), (8, 4)])
def test_search_answers_under_given_ids_match_brute_force_with_ties(degree, leaf_size, rebalancing):
    points = grid_points()
    ids = scrambled_ids(len(points))
    index = vireo.Index("euclidean", degree=degree, leaf_size=leaf_size, rebalancing=rebalancing)
    # Half in one bulk add, half one by one: the build and the insertions both see the ids.
    half = len(points) // 2
    index.add(points[:half], ids=ids[:half])
    for point, id in zip(points[half:], ids[half:]):
        assert index.add(point, ids=int(id)).tolist() == [id]
    assert index.ids().tolist() == sorted(ids.tolist())
    assert list(index) == sorted(ids.tolist())
    for point, id in zip(points, ids):
        assert id in index and index[int(id)].tolist() == point.tolist()
    queries = np.array([[2, 2], [0.5, 0.5], [4, 3], [-1, 1.5]], dtype=float)
    D, I = index.search(queries, k=len(points))
    for query, distances, found in zip(queries, D, I):
        expected = brute_force(points, ids, query.tolist(), len(points))
        assert list(zip(distances.tolist(), found.tolist())) == expected
    d, i = index.search_radius(queries[0], 1.0)
    assert list(zip(d.tolist(), i.tolist())) == [pair for pair in expected_radius(points, ids, queries[0], 1.0)]


def expected_radius(points, ids, query, radius):
    return [pair for pair in brute_force(points, ids, query.tolist(), len(points)) if pair[0] <= radius]


@pytest.mark.parametrize(
    "adds, generated_next",
    [
        ([None], 3),  # 0, 1, 2
        ([[10, 4, 7]], 11),
        ([None, [100, 3, 50]], 101),  # given ids below the generated ones
        ([[5, 6, 7], None], 11),  # generated ids go on after the largest given
        ([[2**63 - 3, 0, 1]], None),  # the generated ids would run out: none is left for 3
    ],
)
def test_generated_ids_follow_the_largest_id_ever_added(adds, generated_next):
    index = vireo.Index("euclidean")
    for given in adds:
        index.add(np.arange(6.0).reshape(3, 2), ids=given)
    if generated_next is None:
        with pytest.raises(OverflowError):
            index.add(np.zeros((3, 2)))
        assert index.add(np.zeros((1, 2))).tolist() == [2**63 - 2]
        return
    largest = max(index.ids().tolist())
    index.remove(largest)  # a removed id is never handed out again
    assert index.add(np.zeros((2, 2))).tolist() == [generated_next, generated_next + 1]


@pytest.mark.parametrize(
    "ids, error, message",
    [
        ([0, -1, 2], ValueError, "id -1 is negative"),
        ([0, 2**63 - 1, 2], ValueError, "id 9223372036854775807 is too large"),
        ([0, 2**64, 2], ValueError, "id 18446744073709551616 is too large"),
        (np.array([1, 2**63, 3], dtype=np.uint64), ValueError, "id 9223372036854775808 is too large"),
        ([4, 9, 4], ValueError, "id 4 is given more than once"),
        ([1, 2], ValueError, "2 ids given for 3 points"),
        ([[1, 2, 3]], ValueError, "1-D"),
        ([1, 2.5, 3], TypeError, "ids are ints"),
        ([1, True, 3], TypeError, "ids are ints"),
        ("abc", TypeError, "ids must be an int or a sequence of ints"),
    ],
)
def test_bad_ids_are_refused_and_change_nothing(ids, error, message):
    index = vireo.Index("euclidean")
    index.add(np.ones((2, 2)), ids=[1, 50])
    before = index._core.state()
    with pytest.raises(error, match=message):
        index.add(np.zeros((3, 2)), ids=ids)
    assert_same_state_dict(before, index._core.state())
    assert index.add(np.zeros((1, 2))).tolist() == [51]


def assert_same_state_dict(mine, theirs):
    assert sorted(mine) == sorted(theirs)
    for key in mine:
        if isinstance(mine[key], np.ndarray):
            assert np.array_equal(mine[key], theirs[key], equal_nan=mine[key].dtype.kind == "f"), key
        else:
            assert mine[key] == theirs[key], key


def test_bad_ids_on_a_new_index_leave_it_empty():
    index = vireo.Index("euclidean")
    with pytest.raises(ValueError, match="id 3 is given more than once"):
        index.add(np.zeros((2, 2)), ids=[3, 3])
    assert len(index) == 0 and index.add(np.zeros((1, 2))).tolist() == [0]


@pytest.mark.parametrize("one_point", [False, True])
def test_an_id_in_the_index_is_a_key_error_naming_it_and_nothing_changes(one_point):
    index = vireo.Index("euclidean", degree=3, leaf_size=2)
    index.add(np.arange(20.0).reshape(10, 2), ids=np.arange(0, 100, 10))
    before = index._core.state()
    with pytest.raises(KeyError, match="id 70 is already in the index"):
        if one_point:
            index.add([1.0, 1.0], ids=70)
        else:
            index.add(np.zeros((3, 2)), ids=[5, 70, 6])
    assert_same_state_dict(before, index._core.state())
    assert index.add(np.zeros((1, 2))).tolist() == [91]


@pytest.mark.parametrize("rebalancing", [False, True])
def test_upsert_replaces_the_points_of_ids_in_the_index(rebalancing):
    points = grid_points()
    ids = np.arange(len(points), dtype=np.int64) * 3
    index = vireo.Index("euclidean", degree=3, leaf_size=2, rebalancing=rebalancing)
    index.add(points, ids=ids)
    # Ids old and new together, and every point moved: replaced points are gone from searches.
    new_ids = np.array([3, 999, 0, 30], dtype=np.int64)
    new_points = np.array([[50, 50], [51, 50], [52, 50], [53, 50]], dtype=float)
    assert index.add(new_points, ids=new_ids, upsert=True).tolist() == new_ids.tolist()
    expected_ids = sorted(set(ids.tolist()) | {999})
    assert index.ids().tolist() == expected_ids and len(index) == len(expected_ids)
    held = {int(i): p for i, p in zip(ids, points.tolist())}
    held.update({int(i): p for i, p in zip(new_ids, new_points.tolist())})
    for id, point in held.items():
        assert index[id].tolist() == point
    everything = np.array([held[i] for i in expected_ids])
    for query in ([0.0, 0.0], [51.0, 50.0], [2.0, 2.0]):
        D, I = index.search(query, k=len(held))
        assert list(zip(D.tolist(), I.tolist())) == brute_force(everything, expected_ids, query, len(held))
    # Upserting every id again purges the replaced rows on the way; the index stays whole.
    for _ in range(3):
        index.add(everything + 0.5, ids=expected_ids, upsert=True)
    assert index.ids().tolist() == expected_ids
    assert index[999].tolist() == [51.5, 50.5]
    assert index.add(np.zeros((1, 2))).tolist() == [1000]


def test_a_failed_upsert_changes_nothing():
    counting = CountingDistance()
    index = vireo.Index(counting, degree=3, leaf_size=2)
    points = grid_points()
    index.add(points, ids=np.arange(len(points)) + 100)
    before = answers(index, points)
    counting.fail_at = counting.count + 5
    with pytest.raises(Boom):
        index.add(np.array([[9.0, 9.0], [8.0, 8.0]]), ids=[100, 7], upsert=True)
    counting.fail_at = None
    # Bounds widened on the way may stay widened; what the index answers is as before.
    assert answers(index, points) == before
    assert index[100].tolist() == points[0].tolist() and 7 not in index


def answers(index, queries):
    D, I = index.search(queries, k=len(index))
    points = [index[int(i)].tolist() for i in index.ids()]
    return index.ids().tolist(), points, index._core.next_id, D.tolist(), I.tolist()


@pytest.mark.parametrize("given", [None, [40, 41, 42]])
@pytest.mark.parametrize("fail_at", ["first", "middle", "last"])
@pytest.mark.parametrize("rebalancing", [False, True])
def test_a_failed_add_uses_no_id(given, fail_at, rebalancing):
    def made():
        counting = CountingDistance(record=False)
        index = vireo.Index(counting, degree=2, leaf_size=1, rebalancing=rebalancing)
        index.add(np.arange(16.0).reshape(8, 2))
        return counting, index

    batch = np.arange(6.0).reshape(3, 2) + 0.25
    # The calls the add makes when it succeeds, then the same add failing at one of them.
    counting, index = made()
    before = counting.count
    index.add(batch, ids=given)
    calls = counting.count - before
    counting, index = made()
    counting.fail_at = counting.count + {"first": 1, "middle": max(1, calls // 2), "last": calls}[fail_at]
    with pytest.raises(Boom):
        index.add(batch, ids=given)
    counting.fail_at = None
    assert index.ids().tolist() == list(range(8))
    # The ids of the failed batch are free: given ones can be given again, and the
    # generated ones are those the failed add would have had.
    assert index.add(np.zeros((3, 2)), ids=given).tolist() == (given or [8, 9, 10])
    assert index.add(np.zeros((1, 2))).tolist() == [43 if given else 11]
    assert len(index) == 12


def roundtrip_file(index, tmp_path):
    path = tmp_path / "index.vireo"
    index.save(path)
    return vireo.Index.load(path, verify=True)


ROUNDTRIPS = [
    pytest.param(lambda index, tmp_path: pickle.loads(pickle.dumps(index)), id="pickle"),
    pytest.param(lambda index, tmp_path: copy.deepcopy(index), id="deepcopy"),
    pytest.param(lambda index, tmp_path: copy.copy(index), id="copy"),
    pytest.param(roundtrip_file, id="file"),
]


@pytest.mark.parametrize("roundtrip", ROUNDTRIPS)
def test_given_ids_survive_files_pickles_and_copies(roundtrip, tmp_path):
    index = vireo.Index("euclidean", degree=3, leaf_size=2)
    points = grid_points()
    ids = scrambled_ids(len(points))
    index.add(points, ids=ids)
    # A removed id given again: a row that left the index shares its id with a live one.
    index.remove(int(ids[0]))
    index.add([7.0, 7.0], ids=int(ids[0]))
    index.add(np.array([[8.0, 8.0], [9.0, 9.0]]), ids=[int(ids[1]), 12], upsert=True)
    other = roundtrip(index, tmp_path)
    assert_same_state(index, other)
    assert other.ids().tolist() == index.ids().tolist()
    assert other[int(ids[0])].tolist() == [7.0, 7.0]
    D, I = index.search(points, k=5)
    D2, I2 = other.search(points, k=5)
    assert np.array_equal(D, D2) and np.array_equal(I, I2)
    with pytest.raises(KeyError, match="id 12 is already in the index"):
        other.add([0.0, 0.0], ids=12)
    # The largest id an index can hold was given: no id is left to generate, in either.
    for copy_ in (index, other):
        with pytest.raises(OverflowError):
            copy_.add([0.0, 0.0])


def test_remove_and_lookups_of_given_ids():
    index = vireo.Index("euclidean")
    index.add(np.eye(3), ids=[30, 10, 20])
    assert 10 in index and 11 not in index and -1 not in index
    with pytest.raises(KeyError):
        index[11]
    with pytest.raises(KeyError):
        index.remove([10, 11])
    assert len(index) == 3
    assert index.remove([10, 30, 10]) == 2
    assert index.ids().tolist() == [20] and index[20].tolist() == [0.0, 0.0, 1.0]


OLD_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "euclidean-grid-removed.vireo")


def test_a_file_written_before_ids_of_ones_own_loads_and_goes_on():
    # Saved by the previous release: a 8 x 6 grid, ids 0, 5, 17 removed, then two more points.
    points = {i: [float(i // 6), float(i % 6)] for i in range(48)}
    for removed in (0, 5, 17):
        del points[removed]
    points.update({48: [2.5, 2.5], 49: [2.5, 2.5]})
    with open(OLD_FILE, "rb") as stream:
        data = stream.read()
    for index in (vireo.Index.load(OLD_FILE, verify=True), vireo.Index.from_bytes(data)):
        assert index.ids().tolist() == sorted(points)
        assert all(index[i].tolist() == p for i, p in points.items())
        ids = sorted(points)
        everything = np.array([points[i] for i in ids])
        D, I = index.search([2.4, 2.6], k=len(ids))
        assert list(zip(D.tolist(), I.tolist())) == brute_force(everything, ids, [2.4, 2.6], len(ids))
        # The same file again, but for the bounds an index keeps as float32: the leaf distances
        # rounded to nearest, the ranges outward (which a verified load checks still hold).
        _, written = vireo._index_file.read_index_bytes(index.to_bytes(), "written")
        _, saved = vireo._index_file.read_index_bytes(data, "saved")
        # (Files now keep the identifier order too.)
        assert written.keys() - {"by_id"} == saved.keys()
        for name in saved:
            if name == "ranges":
                assert np.array_equal(written[name].astype(np.float32), written[name])
                np.testing.assert_allclose(written[name], saved[name], rtol=2.0**-23)
                continue
            want = saved[name].astype(np.float32).astype(np.float64) if name == "leaf_distances" else saved[name]
            np.testing.assert_array_equal(written[name], want, err_msg=name)
        vireo.Index.from_bytes(index.to_bytes(), verify=True)
        assert index.add([1.0, 1.0]).tolist() == [50]
        assert index.add([3.0, 1.0], ids=5).tolist() == [5]
        assert index.add([1.0, 3.0], ids=9, upsert=True).tolist() == [9]
        assert index[9].tolist() == [1.0, 3.0] and len(index) == len(points) + 2
