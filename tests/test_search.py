"""Nearest, k-nearest and radius search: exactness, distance calls, rotation and Python results."""

import math
from collections import Counter

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _vireo import NearestNeighborsGNAT
from conftest import (
    Boom,
    CountingDistance,
    assert_same_neighbors,
    brute_force_k,
    brute_force_r,
    euclidean,
    levenshtein,
    manhattan,
    random_points,
)
from index_file import parse_index_file

INF = math.inf
NAN = math.nan
NO_NEAREST = r"^No nearest neighbor found\.$"

DEEP = dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4)
SHAPES = {
    "default": {},
    "deep": DEEP,
    "binary": dict(degree=2, min_degree=2, max_degree=3, max_num_pts_per_leaf=1),
    "rebalancing": dict(DEEP, rebalancing=True),
}


def sizes(shape):
    """Index sizes; a default index needs 52 points for its first split, so it gets larger ones."""
    if shape == "default":
        return st.one_of(st.sampled_from([51, 52, 53]), st.integers(40, 75))
    return st.one_of(st.sampled_from([0, 1, 2, 5, 13]), st.integers(0, 60))


PROPERTY = settings(
    max_examples=12,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.large_base_example],
)


# ---------------------------------------------------------------------------------------------
# Helpers


def floats(point):
    return tuple(float(x) for x in point)


def insert(index, points, plan):
    """Insert points following plan, a list of (method, count); ids follow the order of points."""
    position = 0
    for method, count in plan:
        batch = points[position : position + count]
        if method == "add":
            for p in batch:
                index.add(p)
        elif method == "add_list":
            index.add_list(batch)
        else:  # "add_array": one 2-D array for the whole batch
            dim = len(batch[0]) if batch else 2
            index.add_list(np.array(batch, dtype=float).reshape((len(batch), dim)))
        position += count
    assert position == len(points)
    assert index.size() == len(points)


def build(points, params=None, metric=euclidean, plan=None):
    """An index over points (ids 0, 1, ... in order) and its counting distance, reset after the build."""
    dist = CountingDistance(metric)
    index = NearestNeighborsGNAT(**(params or {}))
    index.set_distance_function(dist)
    insert(index, points, plan if plan is not None else [("add_list", len(points))])
    dist.reset()
    return index, dist


def assert_array_of(array, point):
    assert type(array) is np.ndarray
    assert array.dtype == np.float64
    assert array.shape == (len(point),)
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    assert array.tolist() == list(floats(point))


def assert_well_formed(result, live):
    """A (ids, arrays) result: equal-length lists, distinct live ids, arrays[i] the point of ids[i]."""
    assert type(result) is tuple and len(result) == 2
    ids, arrays = result
    assert type(ids) is list and type(arrays) is list
    assert len(ids) == len(arrays)
    assert len(set(ids)) == len(ids)
    for point_id, array in zip(ids, arrays):
        assert type(point_id) is int
        assert point_id in live
        assert_array_of(array, live[point_id])
    return ids, arrays


def assert_search_calls(dist, query, live):
    """Every call put the query first and a live stored point second, each slot at most once."""
    q = floats(query)
    stored = Counter(floats(p) for p in live.values())
    measured = Counter()
    for a, b in dist.calls:
        assert a == q
        measured[b] += 1
    assert not measured - stored, "a point was measured that is not stored, or a slot twice"


def compare_with_brute_force(ids, arrays, expected_positions, order, live, metric, query):
    points = [live[i] for i in order]
    position = {point_id: p for p, point_id in enumerate(order)}
    assert_same_neighbors([position[i] for i in ids], arrays, expected_positions, points, metric, query)


def check_nearest(index, dist, live, query, metric):
    dist.reset()
    if not live:
        with pytest.raises(RuntimeError, match=NO_NEAREST):
            index.nearest(query)
        assert dist.count == 0
        return
    result = index.nearest(query)
    assert type(result) is tuple and len(result) == 2
    point_id, array = result
    assert type(point_id) is int and point_id in live
    assert_array_of(array, live[point_id])
    assert 1 <= dist.count <= len(live)
    assert_search_calls(dist, query, live)
    order = sorted(live)
    expected = brute_force_k([live[i] for i in order], query, 1, metric)
    compare_with_brute_force([point_id], [array], expected, order, live, metric, query)


def check_nearest_k(index, dist, live, query, k, metric):
    dist.reset()
    ids, arrays = assert_well_formed(index.nearest_k(query, k), live)
    assert_search_calls(dist, query, live)
    order = sorted(live)
    expected = brute_force_k([live[i] for i in order], query, k, metric)
    compare_with_brute_force(ids, arrays, expected, order, live, metric, query)
    if k == 0 or not live:
        assert dist.count == 0
    elif k >= len(live):
        # The queue never fills before the last point is measured, so nothing is pruned.
        assert dist.count == len(live)
    return ids, arrays


def check_nearest_r(index, dist, live, query, radius, metric):
    dist.reset()
    ids, arrays = assert_well_formed(index.nearest_r(query, radius), live)
    assert_search_calls(dist, query, live)
    order = sorted(live)
    expected = brute_force_r([live[i] for i in order], query, radius, metric)
    compare_with_brute_force(ids, arrays, expected, order, live, metric, query)
    if not live:
        assert dist.count == 0
    elif radius == INF:
        assert dist.count == len(live)
    return ids, arrays


def check_all_searches(index, dist, live, query, metric):
    check_nearest(index, dist, live, query, metric)
    n = len(live)
    for k in sorted({0, 1, 2, 5, n, n + 3}):
        check_nearest_k(index, dist, live, query, k, metric)
    distances = sorted(metric(query, p) for p in live.values())
    radii = {-1.0, 0.0, 0.5, INF}
    if distances:
        # Radii equal to the distance of a stored point: the inclusive test decides.
        radii.update({distances[0], distances[len(distances) // 2], distances[-1]})
    for radius in sorted(radii):
        check_nearest_r(index, dist, live, query, radius, metric)


def plain(result):
    """A search result with its arrays turned into lists, for comparing two results."""
    first, second = result
    if isinstance(first, list):
        return first, [a.tolist() for a in second]
    return first, second.tolist()


# ---------------------------------------------------------------------------------------------
# Exactness against brute force


@st.composite
def insertion_plans(draw, n, fixed_dim):
    """Up to four batches, each inserted by add, add_list (a list) or add_list (a 2-D array)."""
    methods = ["add", "add_list"] + (["add_array"] if fixed_dim else [])
    plan, left = [], n
    for _ in range(3):
        count = draw(st.integers(0, left))
        plan.append((draw(st.sampled_from(methods)), count))
        left -= count
    plan.append((draw(st.sampled_from(methods)), left))
    return plan


@st.composite
def float_scenarios(draw, shape):
    """Random real points in general position (plus a few exact copies) under Euclidean distance."""
    dim = draw(st.integers(2, 4))
    n = draw(sizes(shape))
    rng = np.random.RandomState(draw(st.integers(0, 2**32 - 1)))
    points = rng.uniform(-1.0, 1.0, (n, dim)).tolist()
    for _ in range(draw(st.integers(0, min(n, 4)))):
        points.insert(rng.randint(len(points) + 1), list(points[rng.randint(n)]))
    queries = rng.uniform(-1.2, 1.2, (2, dim)).tolist()
    if points:
        queries.append(list(points[rng.randint(len(points))]))
    return points, draw(insertion_plans(len(points), True)), queries


@st.composite
def integer_scenarios(draw, shape, point, fixed_dim):
    """Points with small integer coordinates (many ties and exact copies); one query is stored."""
    n = draw(sizes(shape))
    points = draw(st.lists(point, min_size=n, max_size=n))
    queries = [draw(point)]
    if points:
        queries.append(list(draw(st.sampled_from(points))))
    return points, draw(insertion_plans(n, fixed_dim)), queries


def run_scenario(shape, scenario, metric):
    points, plan, queries = scenario
    index, dist = build(points, SHAPES[shape], metric, plan)
    live = dict(enumerate(points))
    for query in queries:
        check_all_searches(index, dist, live, query, metric)


def integer_vectors(shape):
    return st.integers(1, 3).flatmap(
        lambda dim: integer_scenarios(shape, st.lists(st.integers(-4, 4), min_size=dim, max_size=dim), True)
    )


def integer_sequences(shape):
    return integer_scenarios(shape, st.lists(st.integers(0, 3), max_size=6), False)


@pytest.mark.parametrize("shape", sorted(SHAPES))
@PROPERTY
@given(data=st.data())
def test_euclidean_searches_match_brute_force(shape, data):
    run_scenario(shape, data.draw(float_scenarios(shape)), euclidean)


@pytest.mark.parametrize("shape", sorted(SHAPES))
@PROPERTY
@given(data=st.data())
def test_manhattan_searches_match_brute_force(shape, data):
    run_scenario(shape, data.draw(integer_vectors(shape)), manhattan)


@pytest.mark.parametrize("shape", sorted(SHAPES))
@PROPERTY
@given(data=st.data())
def test_edit_distance_searches_over_variable_length_points_match_brute_force(shape, data):
    run_scenario(shape, data.draw(integer_sequences(shape)), levenshtein)


GRID = [[x, y] for x in range(5) for y in range(5)]


@pytest.mark.parametrize("shape", ["default", "deep", "binary"])
@pytest.mark.parametrize("query", [[2, 2], [0, 0], [1.5, 2.5]])
def test_equal_distances_come_back_together(shape, query):
    index, dist = build(GRID, SHAPES[shape], manhattan)
    live = dict(enumerate(GRID))
    for k in range(1, len(GRID) + 1):
        # Distinct ids with the brute-force distances, sorted: a tie cut by k is filled from the tie.
        check_nearest_k(index, dist, live, query, k, manhattan)
    for radius in (0, 1, 2, 3, 4, 1.5):
        ids, _ = check_nearest_r(index, dist, live, query, radius, manhattan)
        assert sorted(ids) == [i for i, p in enumerate(GRID) if manhattan(query, p) <= radius]


@pytest.mark.parametrize("shape", ["default", "deep", "binary"])
def test_every_copy_of_a_point_is_found(shape):
    others = random_points(30, seed=5, low=0.0, high=1.0)
    copy = [0.5, 0.5]
    points = []
    for i, p in enumerate(others):
        points.append(p)
        if i % 3 == 0:
            points.append(list(copy))
    copies = [i for i, p in enumerate(points) if p == copy]
    index, dist = build(points, SHAPES[shape])
    live = dict(enumerate(points))

    point_id, array = index.nearest(copy)
    assert point_id in copies and array.tolist() == copy
    ids, _ = check_nearest_k(index, dist, live, copy, len(copies), euclidean)
    assert sorted(ids) == copies
    ids, _ = check_nearest_r(index, dist, live, copy, 0.0, euclidean)
    assert sorted(ids) == copies


@pytest.mark.parametrize("shape", ["deep", "binary"])
def test_searches_in_a_tree_of_identical_points(shape):
    # Every split of such a leaf finds one center and peels off a single point per level.
    points = [[1.0, 1.0]] * 30
    index, dist = build(points, SHAPES[shape])
    live = dict(enumerate(points))
    ids, _ = check_nearest_k(index, dist, live, [1.0, 1.0], 30, euclidean)
    assert sorted(ids) == list(range(30))
    ids, _ = check_nearest_r(index, dist, live, [1.0, 1.0], 0.0, euclidean)
    assert sorted(ids) == list(range(30))
    assert index.nearest_r([1.0, 1.5], 0.49) == ([], [])
    ids, _ = check_nearest_r(index, dist, live, [1.0, 1.5], 0.5, euclidean)
    assert sorted(ids) == list(range(30))


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_a_query_equal_to_a_stored_point_finds_it_at_distance_zero(shape):
    points = random_points(60, dim=3, seed=9, low=0.0, high=1.0)
    index, _ = build(points, SHAPES[shape])
    for i in range(0, 60, 7):
        for query in (list(points[i]), np.array(points[i])):
            point_id, array = index.nearest(query)
            assert point_id == i
            assert_array_of(array, points[i])
            ids, arrays = index.nearest_r(query, 0.0)
            assert ids == [i] and arrays[0].tolist() == points[i]
            ids, _ = index.nearest_k(query, 1)
            assert ids == [i]


# ---------------------------------------------------------------------------------------------
# Distance calls: count, order and the rotation of children


def test_empty_index_and_k_zero_need_no_distance_function():
    index = NearestNeighborsGNAT()
    with pytest.raises(RuntimeError, match=NO_NEAREST):
        index.nearest([0.0])
    assert index.nearest_k([0.0], 3) == ([], [])
    assert index.nearest_r([0.0], INF) == ([], [])

    # Two points fit the root leaf without any distance; searching them needs the missing function.
    index.add([1.0])
    index.add([2.0])
    assert index.nearest_k([0.0], 0) == ([], [])
    for search in (lambda: index.nearest([0.0]), lambda: index.nearest_k([0.0], 1), lambda: index.nearest_r([0.0], 5.0)):
        with pytest.raises(RuntimeError) as info:
            search()
        assert "No nearest neighbor found." not in str(info.value)
    assert index.size() == 2


@pytest.mark.parametrize("history", ["new", "cleared"])
def test_searching_an_empty_index_calls_nothing(history):
    points = random_points(60, seed=1, low=0.0, high=1.0) if history == "cleared" else []
    index, dist = build(points)
    if history == "cleared":
        index.clear()
        dist.reset()
    with pytest.raises(RuntimeError, match=NO_NEAREST):
        index.nearest([0.5, 0.5])
    assert index.nearest_k([0.5, 0.5], 10) == ([], [])
    assert index.nearest_r([0.5, 0.5], INF) == ([], [])
    assert index.nearest_r([0.5, 0.5], NAN) == ([], [])
    assert dist.count == 0


def test_k_zero_calls_nothing_on_a_filled_index():
    index, dist = build(random_points(60, seed=2, low=0.0, high=1.0))
    assert index.nearest_k([0.5, 0.5], 0) == ([], [])
    assert index.nearest_k(data=[0.5, 0.5], k=0) == ([], [])
    assert dist.count == 0


def split_root(seed=11):
    """A default index over 60 spread points: the bulk build splits the root into 8 leaves."""
    points = random_points(60, seed=seed, low=0.0, high=1.0)
    index, dist = build(points)
    return index, dist, points


def nan_radius_order(index, dist, query):
    """The child pivots measured by a NaN-radius search (which enters no subtree), in order."""
    dist.reset()
    assert index.nearest_r(query, NAN) == ([], [])
    assert all(a == floats(query) for a, _ in dist.calls)
    return [b for _, b in dist.calls[1:]]


def test_queries_on_a_root_without_children_leave_the_rotation_alone():
    points = random_points(60, seed=3, low=0.0, high=1.0)
    query = [0.25, 0.75]
    searched, dist = build([])
    twin, twin_dist = build([])

    searched.add(points[0])
    twin.add(points[0])
    for search in (searched.nearest, lambda q: searched.nearest_k(q, 5), lambda q: searched.nearest_r(q, INF)):
        dist.reset()
        search(query)
        assert dist.calls == [(floats(query), floats(points[0]))]

    for p in points[1:20]:
        searched.add(p)
        twin.add(p)
    # A root leaf is measured pivot first, then its points in arrival order.
    in_arrival_order = [(floats(query), floats(p)) for p in points[:20]]
    for search in (searched.nearest, lambda q: searched.nearest_k(q, 3), lambda q: searched.nearest_r(q, 0.3)):
        dist.reset()
        search(query)
        assert dist.calls == in_arrival_order
    dist.reset()
    assert searched.nearest_r(query, NAN) == ([], [])
    assert dist.calls == in_arrival_order

    for p in points[20:]:  # the 52nd point splits the root
        searched.add(p)
        twin.add(p)
    # The twin holds the same tree and was never searched; none of the searches above advanced
    # the rotation, so both measure the children of the root in the same order.
    order = nan_radius_order(searched, dist, query)
    assert len(order) == 8
    assert nan_radius_order(twin, twin_dist, query) == order


def test_searches_on_a_tree_with_children_rotate_the_order_of_children():
    index, dist, points = split_root()
    query = [0.31, 0.62]
    first = nan_radius_order(index, dist, query)
    assert dist.calls[0][1] == floats(points[0])  # the first point of a bulk build is the root pivot
    assert len(first) == 8 and len(set(first)) == 8
    for shift in range(1, 10):
        # Each search visits only the root among the nodes with children: one step per search.
        assert nan_radius_order(index, dist, query) == first[shift % 8 :] + first[: shift % 8]


SEARCHES = {
    "nearest": lambda index, q: index.nearest(q),
    "nearest_k": lambda index, q: index.nearest_k(q, 3),
    "nearest_r": lambda index, q: index.nearest_r(q, 0.2),
}


@pytest.mark.parametrize("name", sorted(SEARCHES))
def test_identical_queries_measure_children_in_different_orders_with_the_same_result(name):
    index, dist, points = split_root()
    live = dict(enumerate(points))
    query = [0.31, 0.62]
    first = nan_radius_order(index, dist, query)  # rotation 0 -> 1

    dist.reset()
    result = SEARCHES[name](index, query)
    calls = list(dist.calls)
    assert calls[0][1] == floats(points[0])
    assert calls[1][1] == first[1]  # rotation 1: child 1 is measured first
    assert_search_calls(dist, query, live)

    # The search visited the root, the only node with children it could reach: 2 -> 3 after this.
    assert nan_radius_order(index, dist, query) == first[2:] + first[:2]

    dist.reset()
    again = SEARCHES[name](index, query)
    assert dist.calls[1][1] == first[3]
    assert dist.calls != calls
    assert plain(again) == plain(result)

    expected = brute_force_k(points, query, 3, euclidean)
    if name == "nearest":
        assert result[0] == expected[0][1]
    elif name == "nearest_k":
        assert result[0] == [i for _, i in expected]
    else:
        assert result[0] == [i for _, i in brute_force_r(points, query, 0.2, euclidean)]


@pytest.mark.parametrize("offset", [2**32 - 3, 2**32 - 2, 2**32 - 1])
def test_the_rotation_of_children_never_wraps_at_the_largest_offset(offset, tmp_path):
    # With three children (no power of two), a rotation that wrapped at 2^32 would measure one
    # child twice and never visit another. A loaded file sets the offset; every query visits
    # the root first, at exactly that offset, and the nodes below it at the following ones.
    points = random_points(40, seed=33, low=0.0, high=1.0)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(euclidean)
    index.add_list(points)
    saved = tmp_path / "saved.txt"
    index.save(str(saved))
    parsed = parse_index_file(saved.read_text())
    assert len(parsed.root.children) == 3
    lines = [("offset: %d" % offset if line.startswith("offset: ") else line) for line in parsed.lines]
    edited = tmp_path / "edited.txt"
    edited.write_text("".join(line + "\n" for line in lines))

    queries = points[::3] + random_points(8, seed=34, low=0.0, high=1.0)
    for q in queries:
        expected = brute_force_k(points, q, 4, euclidean)
        radius = expected[-1][0]
        for name in ("nearest_k", "nearest_r"):
            loaded = NearestNeighborsGNAT()
            loaded.set_distance_function(euclidean)
            loaded.load(str(edited))
            if name == "nearest_k":
                ids, arrays = loaded.nearest_k(q, 4)
                assert_same_neighbors(ids, arrays, expected, points, euclidean, q)
            else:
                ids, arrays = loaded.nearest_r(q, radius)
                inside = brute_force_r(points, q, radius, euclidean)
                assert_same_neighbors(ids, arrays, inside, points, euclidean, q)


# ---------------------------------------------------------------------------------------------
# Edge values of radius and distance


@pytest.mark.parametrize("shape", ["default", "deep"])
def test_radius_edge_values(shape):
    params = SHAPES[shape]
    points = random_points(60, seed=4, low=0.0, high=1.0)
    index, dist = build(points, params)
    live = dict(enumerate(points))
    query = [0.4, 0.7]

    # NaN radius: nothing is returned and no subtree is entered, but the root pivot and every
    # child pivot (never pruned: each comparison with NaN is false) are measured.
    order = nan_radius_order(index, dist, query)
    assert dist.calls[0][1] == floats(points[0])
    assert len(order) == params.get("degree", 8) and len(set(order)) == len(order)

    dist.reset()
    assert index.nearest_r(query, -0.5) == ([], [])
    assert dist.count >= 2  # the root pivot and at least the first child pivot
    assert_search_calls(dist, query, live)

    ids, _ = check_nearest_r(index, dist, live, query, INF, euclidean)
    assert sorted(ids) == list(range(60))

    ids, _ = check_nearest_k(index, dist, live, query, 1000, euclidean)
    assert sorted(ids) == list(range(60))


def test_nan_distances_on_a_root_leaf():
    # The root is a leaf, so every point is measured in arrival order and nothing is pruned.
    points = random_points(20, seed=6, low=0.0, high=1.0)
    nan_ids = {5, 11, 17}
    nan_points = {floats(points[i]) for i in nan_ids}

    def metric(a, b):
        return NAN if floats(b) in nan_points else euclidean(a, b)

    index, dist = build(points, metric=metric)
    numeric = {i: p for i, p in enumerate(points) if i not in nan_ids}
    order = sorted(numeric)
    query = [0.45, 0.55]

    # A NaN distance never passes the radius test.
    for radius in (0.2, 0.5, INF):
        ids, arrays = assert_well_formed(index.nearest_r(query, radius), numeric)
        expected = brute_force_r([numeric[i] for i in order], query, radius, euclidean)
        compare_with_brute_force(ids, arrays, expected, order, numeric, euclidean, query)

    # The NaN points arrive when the queue is already full and are never admitted.
    point_id, _ = index.nearest(query)
    assert point_id == order[brute_force_k([numeric[i] for i in order], query, 1)[0][1]]
    ids, arrays = assert_well_formed(index.nearest_k(query, 3), numeric)
    expected = brute_force_k([numeric[i] for i in order], query, 3)
    compare_with_brute_force(ids, arrays, expected, order, numeric, euclidean, query)

    # While the queue has room every candidate enters, NaN or not.
    ids, _ = assert_well_formed(index.nearest_k(query, 20), dict(enumerate(points)))
    assert sorted(ids) == list(range(20))


@pytest.mark.parametrize("shape", ["default", "deep"])
def test_nan_distances_in_a_split_tree_give_well_formed_results(run_subprocess, shape):
    # Only query distances are NaN (the tree is built under a true metric); the results are then
    # not exact, but they stay well formed. Run apart in case NaN comparisons upset the queues.
    code = """
        import math
        import numpy as np
        from _vireo import NearestNeighborsGNAT
        from conftest import euclidean

        points = np.random.RandomState(8).uniform(0.0, 1.0, (60, 2)).tolist()
        query = [0.5, 0.5]
        nan_points = {tuple(p) for p in points[::3]}

        def metric(a, b):
            if a == query and tuple(b) in nan_points:
                return math.nan
            return euclidean(a, b)

        index = NearestNeighborsGNAT(**%r)
        index.set_distance_function(metric)
        index.add_list(points)

        def check(ids, arrays):
            assert len(ids) == len(arrays) and len(set(ids)) == len(ids)
            for i, a in zip(ids, arrays):
                assert 0 <= i < 60 and a.tolist() == points[i]

        for k in (1, 3, 10, 60, 70):
            ids, arrays = index.nearest_k(query, k)
            check(ids, arrays)
            assert len(ids) == min(k, 60)
        for radius in (0.1, 0.3, math.inf):
            ids, arrays = index.nearest_r(query, radius)
            check(ids, arrays)
            distances = [euclidean(query, points[i]) for i in ids]
            assert all(tuple(points[i]) not in nan_points for i in ids)
            assert all(d <= radius for d in distances) and distances == sorted(distances)
        point_id, array = index.nearest(query)
        assert array.tolist() == points[point_id]
        print("ok")
    """ % (SHAPES[shape],)
    proc = run_subprocess(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# ---------------------------------------------------------------------------------------------
# Failing distance callable


FAILING_SEARCHES = {
    "nearest": lambda index, q: index.nearest(q),
    "nearest_k": lambda index, q: index.nearest_k(q, 4),
    "nearest_k_all": lambda index, q: index.nearest_k(q, 40),
    "nearest_r": lambda index, q: index.nearest_r(q, 0.3),
    "nearest_r_all": lambda index, q: index.nearest_r(q, INF),
}


@pytest.mark.parametrize(
    "name, fail_at",
    [
        ("nearest", 1),  # the root pivot
        ("nearest", 2),  # the first child pivot
        ("nearest_k", 1),
        ("nearest_k", 2),
        ("nearest_k_all", 40),  # k covering the index measures all 40 points: the last call
        ("nearest_r", 1),
        ("nearest_r", 2),
        ("nearest_r_all", 40),
    ],
)
def test_a_failing_distance_reaches_the_caller_and_leaves_the_index_intact(name, fail_at):
    points = random_points(40, seed=12, low=0.0, high=1.0)
    index, dist = build(points, DEEP)
    live = dict(enumerate(points))
    query = [0.52, 0.48]

    dist.fail_at = fail_at
    with pytest.raises(Boom) as info:
        FAILING_SEARCHES[name](index, query)
    assert type(info.value) is Boom
    assert str(info.value) == "distance failed at call %d" % fail_at
    assert dist.count == fail_at  # the search stopped at the failing call

    dist.fail_at = None
    assert index.size() == 40
    check_all_searches(index, dist, live, query, euclidean)
    check_all_searches(index, dist, live, [0.1, 0.9], euclidean)


@pytest.mark.parametrize("name", sorted(SEARCHES))
def test_the_exception_object_of_the_callable_is_the_one_raised(name):
    error = LookupError("raised by the metric")
    armed = []

    def metric(a, b):
        if armed:
            raise error
        return euclidean(a, b)

    points = random_points(30, seed=13, low=0.0, high=1.0)
    index, _ = build(points, DEEP, metric)
    armed.append(True)
    with pytest.raises(LookupError) as info:
        SEARCHES[name](index, [0.5, 0.5])
    assert info.value is error
    armed.clear()
    assert index.nearest([0.5, 0.5])[0] == brute_force_k(points, [0.5, 0.5], 1)[0][1]


# ---------------------------------------------------------------------------------------------
# Python results and arguments


def test_results_are_fresh_float64_arrays_paired_with_their_ids():
    points = random_points(30, dim=3, seed=14, low=0.0, high=1.0)
    index, _ = build(points, DEEP)
    live = dict(enumerate(points))
    query = [0.5, 0.5, 0.5]

    result = index.nearest(query)
    assert type(result) is tuple and len(result) == 2
    point_id, array = result
    assert type(point_id) is int
    assert_array_of(array, points[point_id])

    ids_k, arrays_k = assert_well_formed(index.nearest_k(query, 5), live)
    ids_r, arrays_r = assert_well_formed(index.nearest_r(query, 0.4), live)
    assert len(ids_k) == 5 and ids_k[0] == point_id
    assert len(ids_r) == len(brute_force_r(points, query, 0.4))

    everything = [array] + arrays_k + arrays_r
    for i, a in enumerate(everything):
        for b in everything[i + 1 :]:
            assert not np.shares_memory(a, b)


def test_changing_a_returned_array_does_not_change_the_index():
    points = random_points(40, seed=15, low=0.0, high=1.0)
    index, _ = build(points, DEEP)
    query = [0.3, 0.3]

    point_id, array = index.nearest(query)
    before_k = plain(index.nearest_k(query, 6))
    before_r = plain(index.nearest_r(query, 0.35))

    array[0] = 99.0
    array[:] = -7.0
    for a in index.nearest_k(query, 6)[1] + index.nearest_r(query, 0.35)[1]:
        a[:] = 99.0

    again_id, again = index.nearest(query)
    assert again_id == point_id and again.tolist() == points[point_id]
    assert not np.shares_memory(array, again)
    assert plain(index.nearest_k(query, 6)) == before_k
    assert plain(index.nearest_r(query, 0.35)) == before_r


@pytest.mark.parametrize("empty", [[], np.empty(0)], ids=["list", "array"])
@pytest.mark.parametrize("shape", ["default", "deep"])
def test_points_without_coordinates_come_back_as_empty_arrays(empty, shape):
    index, dist = build([[]] * 10, SHAPES[shape])
    live = {i: [] for i in range(10)}

    point_id, array = index.nearest(empty)
    assert point_id in live
    assert_array_of(array, [])
    for ids, arrays in (index.nearest_k(empty, 20), index.nearest_r(empty, 0.0)):
        assert_well_formed((ids, arrays), live)
        assert sorted(ids) == list(range(10))
    assert all(call == ((), ()) for call in dist.calls)


# ---------------------------------------------------------------------------------------------
# Removed points


@pytest.mark.skipif(not hasattr(NearestNeighborsGNAT, "remove"), reason="removal is not bound")
@pytest.mark.parametrize("cache", [1, 3, 500])
def test_removed_points_never_appear_in_results(cache):
    points = random_points(40, seed=16, low=0.0, high=1.0)
    index = NearestNeighborsGNAT(removed_cache_size=cache, **DEEP)
    dist = CountingDistance(euclidean)
    index.set_distance_function(dist)
    handles = index.add_list(points[:25]) + [index.add(p) for p in points[25:]]
    live = dict(enumerate(points))
    rng = np.random.RandomState(17)
    queries = [[0.5, 0.5], [0.1, 0.8]]

    for victim in rng.permutation(40).tolist():
        assert index.remove(handles[victim]) is True
        del live[victim]
        assert index.size() == len(live)
        # The removed point may still sit in its leaf, exactly where a search for it would look.
        check_nearest(index, dist, live, points[victim], euclidean)
        for query in queries:
            if not live:
                check_nearest(index, dist, live, query, euclidean)
                continue
            check_nearest_k(index, dist, live, query, 40, euclidean)
            check_nearest_k(index, dist, live, query, 3, euclidean)
            check_nearest_r(index, dist, live, query, INF, euclidean)
            check_nearest_r(index, dist, live, query, 0.3, euclidean)

    with pytest.raises(RuntimeError, match=NO_NEAREST):
        index.nearest([0.5, 0.5])
    assert index.nearest_k([0.5, 0.5], 5) == ([], [])
    assert index.nearest_r([0.5, 0.5], INF) == ([], [])
