"""Removal: identity, lazy marks, the removed-point cache and the rebuilds it triggers."""

import itertools
import math
import random

import pytest

import _vireo
from conftest import Boom, CountingDistance, assert_same_neighbors, euclidean
from conftest import make_index, random_points
from index_file import parse_index_file

GNAT = _vireo.NearestNeighborsGNAT

# Small trees that split often, so pivots and leaf points both occur.
DEEP = dict(degree=3, max_num_pts_per_leaf=4, removed_cache_size=100)
BINARY = dict(degree=2, min_degree=2, max_degree=2, max_num_pts_per_leaf=3, removed_cache_size=100)
# A degree above the leaf capacity: a leaf keeps growing past the room reserved for it.
WIDE = dict(degree=8, max_num_pts_per_leaf=2, removed_cache_size=100)


def saved(index, tmp_path, name="index.txt"):
    path = tmp_path / name
    index.save(str(path))
    return parse_index_file(path.read_text())


def as_tuples(arrays):
    return sorted(tuple(a) for a in arrays)


def check_live(index, points, live, queries):
    """Every query of `index` agrees with brute force over the live identifiers."""
    live = sorted(live)
    live_points = [points[i] for i in live]
    assert index.size() == len(live)
    assert as_tuples(index.list()) == sorted(tuple(p) for p in live_points)
    for q in queries:
        expected = sorted((euclidean(q, points[i]), i) for i in live)
        if not live:
            with pytest.raises(RuntimeError, match="^No nearest neighbor found.$"):
                index.nearest(q)
            assert index.nearest_k(q, 3) == ([], [])
            assert index.nearest_r(q, math.inf) == ([], [])
            continue
        got_id, got_array = index.nearest(q)
        assert got_id in live
        assert list(got_array) == points[got_id]
        assert euclidean(q, points[got_id]) == pytest.approx(expected[0][0])
        for k in (1, 3, len(live) + 2):
            ids, arrays = index.nearest_k(q, k)
            assert_same_neighbors(ids, arrays, expected[:k], live_points, euclidean, q)
            assert [list(a) for a in arrays] == [points[i] for i in ids]
        radius = expected[len(expected) // 2][0]
        ids, arrays = index.nearest_r(q, radius)
        inside = [e for e in expected if radius >= e[0]]
        assert_same_neighbors(ids, arrays, inside, live_points, euclidean, q)
        ids, _ = index.nearest_r(q, math.inf)
        assert sorted(ids) == live


def leaf_point(index, tmp_path, exclude=()):
    """An identifier that currently sits in a leaf's point list (not a pivot), and not removed."""
    parsed = saved(index, tmp_path, "probe.txt")
    removed = set(parsed.removed_ids())
    candidates = [i for i in parsed.leaf_ids() if i not in removed and i not in exclude]
    assert candidates, "the tree has no live leaf point"
    return candidates[0]


def searched_only(distance, query):
    """True when every recorded call measured from `query`: a search, with no rebuild."""
    return all(a == tuple(query) for a, _ in distance.calls)


# --- identity -----------------------------------------------------------------------------


@pytest.mark.parametrize("params", [{}, BINARY], ids=["one-leaf", "split"])
def test_removal_is_by_identity_not_by_coordinates(params):
    twins = [[1.0, 1.0]] * 8
    others = [[0.0, 0.0], [2.0, 2.0], [1.0, 3.0], [-1.0, 0.5]]
    index, handles = make_index(twins + others, **params)

    copy = _vireo.Vector()
    copy.push_back(1.0)
    copy.push_back(1.0)
    assert index.remove(copy) is False
    stranger = GNAT()
    stranger.set_distance_function(euclidean)
    assert index.remove(stranger.add([1.0, 1.0])) is False
    assert index.size() == 12

    live = set(range(12))
    order = list(range(8))
    random.Random(4).shuffle(order)  # the root pivot (0) is among the twins
    for i in order:
        assert index.remove(handles[i]) is True
        live.discard(i)
        assert list(handles[i]) == [1.0, 1.0]  # the handle keeps its point
        assert index.size() == len(live)
        ids, _ = index.nearest_k([1.0, 1.0], 20)
        assert sorted(ids) == sorted(live)
        if live & set(range(8)):
            got, array = index.nearest([1.0, 1.0])
            assert got in live and got < 8 and list(array) == [1.0, 1.0]
        assert index.remove(handles[i]) is False
        assert index.size() == len(live)
    assert index.remove(copy) is False


# --- removed points disappear at once -------------------------------------------------------


@pytest.mark.parametrize("params", [DEEP, BINARY, WIDE, {}], ids=["deep", "binary", "wide", "default"])
def test_removed_points_vanish_from_every_query_at_once(params):
    points = random_points(40, dim=3, seed=11)
    index, handles = make_index(points, **params)
    rng = random.Random(5)
    live = set(range(len(points)))
    queries = random_points(2, dim=3, seed=12)
    for i in rng.sample(sorted(live), 12):
        assert index.remove(handles[i]) is True
        live.discard(i)
        check_live(index, points, live, queries + [points[i]])
        assert index.nearest(points[i])[0] != i
        assert index.remove(handles[i]) is False


def test_identifiers_are_not_reused_after_removal():
    points = random_points(10, seed=3)
    index, handles = make_index(points, **DEEP)
    for i in (7, 0, 9):
        assert index.remove(handles[i])
    index.add([50.0, 50.0])
    assert index.nearest([50.0, 50.0])[0] == 10
    h = index.add([60.0, 60.0])
    assert index.nearest([60.0, 60.0])[0] == 11
    assert index.remove(h) is True
    assert index.nearest([60.0, 60.0])[0] == 10


def test_churn_frees_the_removed_points_and_identifiers_keep_counting(tmp_path):
    # A rebuild that purges removed points forgets them with their identifiers, so an index
    # with churn keeps (and saves) only what its tree holds, while no identifier repeats.
    points, live, held = [], set(), []
    index = GNAT(**dict(DEEP, removed_cache_size=4))
    index.set_distance_function(euclidean)
    rng = random.Random(5)
    for cycle in range(8):
        batch = random_points(15, seed=300 + cycle)
        handles = index.add_list(batch) if cycle % 2 else [index.add(p) for p in batch]
        for h, p in zip(handles, batch):
            assert index.nearest(p)[0] == len(points), "identifiers keep counting"
            points.append(p)
            live.add(len(points) - 1)
            held.append(h)
        for i in rng.sample(sorted(live), 15 if cycle else 5):
            assert index.remove(held[i]) is True
            live.discard(i)
        parsed = saved(index, tmp_path)
        listed = sorted(i for i, _, _ in parsed.dataset)
        assert listed == sorted(parsed.tree_ids()), "the dataset lists exactly the points of the tree"
        assert set(parsed.removed_ids()) == set(listed) - live
        assert all(parsed.coordinates(i) == points[i] for i in listed)
        assert parsed.params["nextDataIndex"] == len(points)
    assert len(listed) < len(live) + 4 < len(points)
    check_live(index, points, live, [[0.0, 0.0], points[0], points[-1]])

    # The Vectors of forgotten points are still whole Python objects of their own.
    gone = [i for i in range(len(points)) if i not in listed]
    for i in gone[:5]:
        assert list(held[i]) == points[i] and len(held[i]) == 2 and held[i][1] == points[i][1]
        assert index.remove(held[i]) is False
        held[i].push_back(7.0)
        assert list(held[i]) == points[i] + [7.0]
    index.clear()
    assert saved(index, tmp_path).dataset == []
    assert list(held[gone[-1]]) == points[gone[-1]]
    index.add([50.0, 50.0])
    assert index.nearest([0.0, 0.0])[0] == len(points)


# --- the removed-point cache ----------------------------------------------------------------


@pytest.mark.parametrize("cache", [0, 1, 2, 3, 5])
def test_the_cache_rebuilds_at_its_nth_pending_leaf_removal(cache, tmp_path):
    points = random_points(18, seed=21)
    distance = CountingDistance()
    params = dict(BINARY, removed_cache_size=cache)
    index, handles = make_index(points, distance=distance, **params)
    live = set(range(len(points)))
    pending = 0
    for step in range(6):
        i = leaf_point(index, tmp_path)
        distance.reset()
        assert index.remove(handles[i]) is True
        live.discard(i)
        pending += 1
        rebuilt = pending >= max(cache, 1)
        # Without a rebuild the removal only searched; a rebuild splits the live points again.
        assert searched_only(distance, points[i]) is not rebuilt, "removal %d" % (step + 1)
        if rebuilt:
            pending = 0
        parsed = saved(index, tmp_path)
        assert len(parsed.removed_ids()) == pending
        assert parsed.params["size"] == index.size() == len(live)
        check_live(index, points, live, [points[i]])


def test_clear_empties_the_cache(tmp_path):
    points = random_points(18, seed=22)
    distance = CountingDistance()
    index, handles = make_index(points, distance=distance, **dict(BINARY, removed_cache_size=3))
    for _ in range(2):
        assert index.remove(handles[leaf_point(index, tmp_path)])
    index.clear()
    assert saved(index, tmp_path).removed_ids() == []
    fresh = random_points(18, seed=23)
    more = index.add_list(fresh)  # identifiers 18 ... 35
    i = leaf_point(index, tmp_path)
    distance.reset()
    assert index.remove(more[i - 18])
    # The cache counts from the clear: one pending removal, no rebuild.
    assert searched_only(distance, fresh[i - 18])
    assert saved(index, tmp_path).removed_ids() == [i]


# --- pivots ---------------------------------------------------------------------------------


@pytest.mark.parametrize("which", ["root", "inner"])
def test_removing_a_pivot_rebuilds_at_once(which, tmp_path):
    points = random_points(24, seed=31)
    distance = CountingDistance()
    index, handles = make_index(points, distance=distance, **BINARY)
    live = set(range(len(points)))
    parsed = saved(index, tmp_path)
    assert parsed.root.pivot == 0  # the first point added is the root's pivot
    pivot = 0 if which == "root" else parsed.root.children[0].pivot
    for _ in range(2):
        i = leaf_point(index, tmp_path)
        assert index.remove(handles[i])
        live.discard(i)
    assert len(saved(index, tmp_path).removed_ids()) == 2

    by_coordinates = {tuple(p): i for i, p in enumerate(points)}
    listed = [by_coordinates[tuple(a)] for a in index.list()]
    distance.reset()
    assert index.remove(handles[pivot]) is True
    live.discard(pivot)
    assert not searched_only(distance, points[pivot])
    parsed = saved(index, tmp_path)
    assert parsed.removed_ids() == []  # the pending removals were purged with it
    assert sorted(parsed.tree_ids()) == sorted(live)
    # The rebuilt root's pivot is the first live point in listing order.
    assert parsed.root.pivot == [i for i in listed if i != pivot][0]
    # Pivots are never checked against the marks, so only a rebuild can hide this one.
    assert index.nearest(points[pivot])[0] != pivot
    check_live(index, points, live, [points[pivot], [0.0, 0.0]])


def test_a_failing_rebuild_keeps_the_removal(tmp_path):
    points = random_points(20, seed=41)
    query = tuple(points[0])
    armed = [False]

    def distance(a, b):
        if armed[0] and tuple(a) != query:  # the first call that is not part of the search
            raise Boom("rebuild")
        return euclidean(a, b)

    index, handles = make_index(points, distance=distance, **BINARY)
    armed[0] = True
    with pytest.raises(Boom):
        index.remove(handles[0])  # the root pivot: removal rebuilds
    armed[0] = False
    live = set(range(1, 20))
    assert index.size() == 19
    assert saved(index, tmp_path).removed_ids() == []
    check_live(index, points, live, [points[0], [1.0, -1.0]])
    assert index.remove(handles[0]) is False
    index.add([30.0, 30.0])
    assert index.nearest([30.0, 30.0])[0] == 20


# --- emptying and empty indexes -------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 5, 30])
def test_removing_every_point_empties_the_index(n, tmp_path):
    points = random_points(n, seed=51)
    distance = CountingDistance()
    index, handles = make_index(points, distance=distance, **DEEP)
    order = list(range(n))
    random.Random(n).shuffle(order)
    for i in order:
        assert index.remove(handles[i]) is True
    assert index.size() == 0
    assert index.list() == []
    with pytest.raises(RuntimeError, match="^No nearest neighbor found.$"):
        index.nearest([0.0, 0.0])
    assert index.nearest_k([0.0, 0.0], 2) == ([], [])
    assert index.nearest_r([0.0, 0.0], math.inf) == ([], [])
    parsed = saved(index, tmp_path)
    assert parsed.records == [] and parsed.removed_ids() == []
    assert parsed.params["nextDataIndex"] == n
    distance.reset()
    assert index.remove(handles[order[-1]]) is False
    assert distance.count == 0
    index.add([1.0, 2.0])
    assert index.size() == 1
    got, array = index.nearest([0.0, 0.0])
    assert got == n and list(array) == [1.0, 2.0]


def test_an_empty_index_answers_false_without_a_call():
    distance = CountingDistance()
    index = GNAT()
    assert index.remove(_vireo.Vector()) is False  # no distance function needed either
    index.set_distance_function(distance)
    assert index.remove(_vireo.Vector()) is False
    handles = index.add_list([[0.0], [1.0], [2.0]])
    index.clear()
    distance.reset()
    for h in handles:
        assert index.remove(h) is False
    assert distance.count == 0
    assert index.size() == 0


def test_remove_none_answers_false_without_a_call():
    index = GNAT()
    assert index.remove(None) is False
    index.add([0.0])
    index.add([1.0])
    assert index.remove(None) is False  # no distance function installed: still no call
    distance = CountingDistance()
    index.set_distance_function(distance)
    distance.reset()
    assert index.remove(None) is False
    assert distance.count == 0
    assert index.size() == 2
    assert as_tuples(index.list()) == [(0.0,), (1.0,)]


# --- failures -------------------------------------------------------------------------------


def test_remove_without_a_distance_function_raises_and_changes_nothing():
    index = GNAT()
    handles = [index.add([float(i)]) for i in range(3)]
    with pytest.raises(RuntimeError, match=r"^No distance function is set: call set_distance_function first\.$"):
        index.remove(handles[1])
    assert index.size() == 3
    assert as_tuples(index.list()) == [(0.0,), (1.0,), (2.0,)]
    index.set_distance_function(euclidean)
    assert index.remove(handles[1]) is True
    assert as_tuples(index.list()) == [(0.0,), (2.0,)]


@pytest.mark.parametrize("fail_at", [1, 2, 4])
def test_a_failing_search_leaves_the_point_in_place(fail_at, tmp_path):
    points = random_points(20, seed=61)
    distance = CountingDistance()
    index, handles = make_index(points, distance=distance, **DEEP)
    target = leaf_point(index, tmp_path)
    before = saved(index, tmp_path)
    distance.fail_at = distance.count + fail_at
    with pytest.raises(Boom):
        index.remove(handles[target])
    distance.fail_at = None
    after = saved(index, tmp_path)
    assert after.removed_ids() == [] and after.tree_ids() == before.tree_ids()
    check_live(index, points, set(range(20)), [points[target]])
    assert index.remove(handles[target]) is True
    check_live(index, points, set(range(20)) - {target}, [points[target]])


# --- marks stay valid while leaves grow -----------------------------------------------------


def assert_hidden(index, tmp_path, points, live, hidden):
    check_live(index, points, live, [points[i] for i in hidden])
    parsed = saved(index, tmp_path)
    assert sorted(parsed.removed_ids()) == sorted(hidden)
    assert set(hidden) <= set(parsed.leaf_ids())  # still stored in their leaf
    for i in hidden:
        assert parsed.coordinates(i) == points[i]


def test_marks_survive_a_leaf_growing_past_its_reserved_room(tmp_path):
    points = random_points(12, seed=71)
    index, handles = make_index([], **WIDE)
    handles = [index.add(p) for p in points[:3]]  # the root pivot and two leaf points
    live = {0, 1, 2}
    assert index.remove(handles[1]) is True
    live.discard(1)
    for i in range(3, 9):  # the leaf takes up to eight points before it needs a split
        handles.append(index.add(points[i]))
        live.add(i)
        assert_hidden(index, tmp_path, points, live, [1])
    assert index.remove(handles[1]) is False
    assert index.remove(handles[5]) is True
    live.discard(5)
    assert_hidden(index, tmp_path, points, live, [1, 5])
    handles.append(index.add(points[9]))  # a split is due with removals pending: rebuild
    live.add(9)
    check_live(index, points, live, [points[1], points[5]])
    parsed = saved(index, tmp_path)
    assert parsed.removed_ids() == []
    assert sorted(parsed.tree_ids()) == sorted(live)


def test_marks_survive_growth_of_a_loaded_leaf(tmp_path):
    points = random_points(12, seed=72)
    source, source_handles = make_index([], **WIDE)
    for p in points[:4]:
        source_handles.append(source.add(p))
    assert source.remove(source_handles[1]) is True
    path = tmp_path / "source.txt"
    source.save(str(path))

    index, _ = make_index([], **WIDE)
    index.load(str(path))  # the removal of 1 is replayed on a freshly read leaf
    live = {0, 2, 3}
    assert_hidden(index, tmp_path, points, live, [1])
    handles = {i: index.add(points[i]) for i in range(4, 6)}
    live |= {4, 5}
    assert index.remove(handles[4]) is True
    live.discard(4)
    for i in range(6, 9):
        handles[i] = index.add(points[i])
        live.add(i)
        assert_hidden(index, tmp_path, points, live, [1, 4])
    assert index.remove(handles[4]) is False


@pytest.mark.parametrize("params", [WIDE, dict(WIDE, removed_cache_size=3), DEEP], ids=["wide", "wide-cache3", "deep"])
def test_random_adds_and_removals_agree_with_brute_force(params):
    rng = random.Random(81)
    points = random_points(60, seed=82)
    index, _ = make_index([], **params)
    handles, live = {}, set()
    for step in range(70):
        if live and rng.random() < 0.35:
            i = rng.choice(sorted(live))
            assert index.remove(handles[i]) is True
            live.discard(i)
        elif len(handles) < len(points):
            i = len(handles)
            handles[i] = index.add(points[i])
            live.add(i)
        check_live(index, points, live, [[0.0, 0.0]])
    for i in itertools.islice(sorted(set(handles) - live), 5):
        assert index.remove(handles[i]) is False
