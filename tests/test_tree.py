"""The GNAT tree from Python: insertion, splitting, rebalancing, identifiers, listing, clearing,
rebuilding, seeding and the bridge to the Python distance function.

Most tests drive the index with a CountingDistance, because the order and number of distance
calls is part of the tree's contract. `GnatModel` below replays insertion, splitting and
rebuilding in plain Python (with its own MT19937 and the same uniform draw), so a test can
demand the exact call sequence and the exact `list()` order from the index.
"""

import collections
import fractions
import functools
import math

import numpy as np
import pytest

from _vireo import NearestNeighborsGNAT
from conftest import (
    Boom,
    CountingDistance,
    assert_same_neighbors,
    brute_force_k,
    euclidean,
    make_index,
    random_points,
    run_python,
)
from index_checker import check_saved_index
from index_file import normal_form, parse_index_file

EPS = 2.0 ** -52
NO_DISTANCE = r"^No distance function is set: call set_distance_function first\.$"
U32 = 0xFFFFFFFF
INF = math.inf

needs_queries = pytest.mark.skipif(
    not hasattr(NearestNeighborsGNAT, "nearest_k"), reason="queries are not bound yet"
)


# --------------------------------------------------------------------------------------------
# Oracle: the generator, the uniform draw and a replay of the tree
# --------------------------------------------------------------------------------------------


class MT19937:
    """The 32-bit Mersenne Twister, as std::mt19937 (default seed 5489)."""

    def __init__(self, seed=5489):
        self.seed(seed)

    def seed(self, seed):
        mt = [seed & U32]
        for i in range(1, 624):
            mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & U32)
        self.mt = mt
        self.index = 624

    def _twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0

    def next(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & U32


def uniform_position(rng, n):
    """A position in 0 .. n-1: multiply-and-shift with rejection (Lemire) on 32-bit outputs."""
    product = rng.next() * n
    low = product & U32
    if low < n:
        threshold = ((1 << 32) - n) % n
        while low < threshold:
            product = rng.next() * n
            low = product & U32
    return product >> 32


class ModelNode:
    __slots__ = ("degree", "pivot", "data", "children")

    def __init__(self, degree, pivot):
        self.degree = degree
        self.pivot = pivot
        self.data = []
        self.children = []


class GnatModel:
    """Insertion, splitting, rebalancing and rebuilding of the tree, step for step.

    Points are tuples with distinct coordinates; `dist` is called exactly as the index calls
    its distance function, so a CountingDistance installed here records the calls the index
    must make. Child degrees are kept at 1 or more. `events` logs ("split", depth, n) and
    ("rebuild", size).
    """

    def __init__(self, degree=8, min_degree=4, max_degree=12, max_num_pts_per_leaf=50,
                 removed_cache_size=500, rebalancing=False):
        self.degree = degree
        self.min_degree = max(1, min(degree, min_degree))
        self.max_degree = max(max_degree, degree)
        self.leaf = max_num_pts_per_leaf
        self.start_threshold = (max_num_pts_per_leaf * degree) & U32 if rebalancing else U32
        self.rebuild_size = self.start_threshold
        self.rng = MT19937()
        self.dist = None
        self.root = None
        self.size = 0
        self.next_id = 0
        self.ids = {}
        self.events = []

    # -- public operations, as the Python methods --
    def set_seed(self, seed):
        self.rng.seed(seed)

    def set_distance_function(self, dist):
        self.dist = dist
        if self.root is not None:
            self.rebuild()

    def add(self, p):
        if self.root is None:
            self.root = ModelNode(self.degree, p)
            self.size = 1
        else:
            self._node_add(p)
        self.ids[p] = self.next_id
        self.next_id += 1

    def add_list(self, points):
        if self.root is not None:
            for p in points:
                self.add(p)
        elif points:
            self._build_tree(list(points))
            for p in points:
                self.ids[p] = self.next_id
                self.next_id += 1

    def clear(self):
        self.root = None
        self.size = 0
        if self.start_threshold != U32:
            self.rebuild_size = self.start_threshold

    def list(self):
        out = []
        stack = [self.root] if self.root is not None else []
        while stack:
            node = stack.pop()
            out.append(node.pivot)
            out.extend(node.data)
            stack.extend(reversed(node.children))
        return out

    def rebuild(self):
        points = self.list()
        self.clear()
        if points:
            self._build_tree(points)

    def depth_of(self, p):
        """Number of levels with children above the node that holds p (0: root's own slot)."""
        node, depth = self.root, 0
        while True:
            if node.pivot == p or p in node.data:
                return depth
            node = next(c for c in node.children if p in self._subtree(c))
            depth += 1

    # -- internals --
    def _subtree(self, node):
        out, stack = [], [node]
        while stack:
            n = stack.pop()
            out.append(n.pivot)
            out.extend(n.data)
            stack.extend(n.children)
        return out

    def _needs_split(self, node):
        return len(node.data) > self.leaf and len(node.data) > node.degree

    def _node_add(self, p):
        node, depth = self.root, 0
        while node.children:
            d = [self.dist(p, child.pivot) for child in node.children]
            q = 0
            for i in range(1, len(d)):
                if d[i] < d[q]:
                    q = i
            node = node.children[q]
            depth += 1
        node.data.append(p)
        self.size += 1
        if not self._needs_split(node):
            return
        if self.size >= self.rebuild_size:
            old = self.rebuild_size
            self.events.append(("rebuild", self.size))
            self.rebuild()
            self.rebuild_size = (2 * old) & U32
        else:
            self._split(node, depth)

    def _build_tree(self, points):
        self.root = ModelNode(self.degree, points[0])
        self.root.data = list(points[1:])
        self.size += len(points)
        if self._needs_split(self.root):
            self._split(self.root, 0)

    def _select_centers(self, data, k):
        n = len(data)
        min_dist = [INF] * n
        table = [[None] * k for _ in range(n)]
        centers = [uniform_position(self.rng, n)]
        for i in range(1, k):
            c = centers[i - 1]
            ind, max_dist = 0, -INF
            for j in range(n):
                d = float(self.dist(data[j], data[c]))
                table[j][i - 1] = d
                if d < min_dist[j]:
                    min_dist[j] = d
                if min_dist[j] > max_dist:
                    ind, max_dist = j, min_dist[j]
            if max_dist < EPS:
                break
            centers.append(ind)
        m = len(centers)
        c = centers[-1]
        for j in range(n):
            table[j][m - 1] = float(self.dist(data[j], data[c]))
        return centers, table

    def _split(self, node, depth):
        data, k = node.data, node.degree
        n = len(data)
        self.events.append(("split", depth, n))
        centers, table = self._select_centers(data, k)
        m = len(centers)
        node.children = [ModelNode(k, data[p]) for p in centers]
        node.degree = m
        for j in range(n):
            q = 0
            for c in range(1, m):
                if table[j][c] < table[j][q]:
                    q = c
            if j != centers[q]:
                node.children[q].data.append(data[j])
        for child in node.children:
            degree = (m * len(child.data)) // n
            degree = max(degree, self.min_degree)
            child.degree = min(degree, self.max_degree)
        node.data = []
        for child in node.children:
            if self._needs_split(child):
                self._split(child, depth + 1)


# --------------------------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------------------------

# The points of these tests: tuples in [-100, 100).
points = functools.partial(random_points, low=-100.0, high=100.0, as_tuples=True)


def stored(index):
    """The index's list() as tuples, in list() order."""
    return [tuple(a.tolist()) for a in index.list()]


def ids_by_point(index):
    """{point: id} for every live point, read through nearest_k over the whole index."""
    n = index.size()
    if n == 0:
        return {}
    query = list(index.list()[0])
    try:
        ids, arrays = index.nearest_k(query, n + 1)
    except IndexError as error:
        pytest.fail("a point stored in the tree has no identifier (%s)" % error)
    got = [tuple(a.tolist()) for a in arrays]
    assert len(ids) == n, "nearest_k over the whole index returned %d of %d points" % (len(ids), n)
    assert len(set(ids)) == n, "identifiers repeat: %r" % sorted(ids)
    assert collections.Counter(got) == collections.Counter(stored(index))
    return dict(zip(got, ids))


def assert_same_calls(got, expected):
    if got == expected:
        return
    i = next((i for i, (g, e) in enumerate(zip(got, expected)) if g != e), min(len(got), len(expected)))
    pytest.fail(
        "distance calls differ at call %d of %d (expected %d): got %r, expected %r"
        % (i + 1, len(got), len(expected), got[i] if i < len(got) else None,
           expected[i] if i < len(expected) else None)
    )


def assert_blocks(calls, data, blocks):
    """calls is `blocks` passes over data, each measuring data[j] (first) against one centre;
    returns the centre of each pass."""
    n = len(data)
    assert len(calls) == blocks * n
    centres = []
    for b in range(blocks):
        block = calls[b * n:(b + 1) * n]
        centre = block[0][1]
        assert block == [(p, centre) for p in data], "pass %d is not data[j] against one centre" % b
        centres.append(centre)
    return centres


def zero_metric(a, b):
    return 0.0


class Twin:
    """An index and its model driven by the same operations; every operation checks that both
    made the same distance calls."""

    def __init__(self, metric=euclidean, **params):
        self.index = NearestNeighborsGNAT(**params)
        self.model = GnatModel(**params)
        self.dist, self.model_dist = CountingDistance(metric), CountingDistance(metric)
        self.index.set_distance_function(self.dist)
        self.model.set_distance_function(self.model_dist)

    def check_calls(self):
        assert_same_calls(self.dist.calls, self.model_dist.calls)
        calls = len(self.dist.calls)
        self.dist.reset()
        self.model_dist.reset()
        return calls

    def add(self, p):
        self.index.add(list(p))
        self.model.add(p)
        return self.check_calls()

    def add_list(self, pts):
        self.index.add_list([list(p) for p in pts])
        self.model.add_list(list(pts))
        return self.check_calls()

    def clear(self):
        self.index.clear()
        self.model.clear()
        return self.check_calls()

    def set_seed(self, seed):
        self.index.set_seed(seed)
        self.model.set_seed(seed)
        return self.check_calls()

    def set_distance_function(self, metric):
        old, old_count = self.dist, self.dist.count
        self.dist, self.model_dist = CountingDistance(metric), CountingDistance(metric)
        self.index.set_distance_function(self.dist)
        self.model.set_distance_function(self.model_dist)
        assert old.count == old_count, "the old function was called while installing a new one"
        return self.check_calls()

    def check_list(self):
        assert stored(self.index) == self.model.list()
        assert self.index.size() == self.model.size

    def check_ids(self):
        got = ids_by_point(self.index)
        assert got == {p: self.model.ids[p] for p in self.model.list()}
        self.dist.reset()


# --------------------------------------------------------------------------------------------
# Insertion and splitting
# --------------------------------------------------------------------------------------------


def test_first_add_computes_no_distance(counting):
    index = NearestNeighborsGNAT()
    index.set_distance_function(counting)
    handle = index.add([1.0, 2.0])
    assert counting.count == 0
    assert index.size() == 1
    assert stored(index) == [(1.0, 2.0)]
    assert list(handle) == [1.0, 2.0]


@pytest.mark.parametrize(
    "params, split_at, centres",
    [
        ({}, 52, 8),  # default index: degree 8, leaf capacity 50
        ({"degree": 10, "max_num_pts_per_leaf": 3}, 12, 10),  # degree above the leaf capacity
        ({"degree": 3, "max_num_pts_per_leaf": 5}, 7, 3),
        ({"degree": 1, "max_num_pts_per_leaf": 4}, 6, 1),  # k = 1: one centre, one pass
        ({"degree": 2, "max_num_pts_per_leaf": 0}, 4, 2),
    ],
    ids=["default", "degree-above-capacity", "degree-3", "degree-1", "capacity-0"],
)
def test_first_split_point_and_calls(params, split_at, centres, counting):
    pts = points(split_at + 1, seed=11)
    index = make_index(pts[:split_at - 1], counting, one_by_one=True, **params)[0]
    assert counting.count == 0, "no distance is needed before the root splits"
    index.add(list(pts[split_at - 1]))
    data = pts[1:split_at]
    n = len(data)
    assert counting.count == centres * n
    found = assert_blocks(counting.calls, data, centres)
    assert found[0] == data[uniform_position(MT19937(5489), n)]
    assert len(set(found)) == centres
    # each further centre is the point farthest from the centres so far (lowest position on ties)
    for b in range(1, centres):
        nearest_centre = [min(euclidean(p, c) for c in found[:b]) for p in data]
        farthest = max(range(n), key=lambda j: (nearest_centre[j], -j))
        assert found[b] == data[farthest]
    assert index.size() == split_at


def test_default_split_lists_depth_first_and_routes_the_next_point(counting):
    pts = points(53, seed=12)
    index = make_index(pts[:52], counting, one_by_one=True)[0]
    data = pts[1:52]
    centres = assert_blocks(counting.calls, data, 8)
    nearest_centre = [min(range(8), key=lambda q: (euclidean(p, centres[q]), q)) for p in data]
    expected = [pts[0]]  # the root pivot, then each child's pivot followed by its points
    for q, centre in enumerate(centres):
        expected.append(centre)
        expected.extend(p for j, p in enumerate(data) if nearest_centre[j] == q and p != centre)
    assert stored(index) == expected

    # the 53rd point costs one call per child, the new point first, children in centre order,
    # and joins the end of its child's points
    counting.reset()
    new = pts[52]
    index.add(list(new))
    assert counting.calls == [(new, c) for c in centres]
    groups = [[c] + [p for j, p in enumerate(data) if nearest_centre[j] == q and p != c]
              for q, c in enumerate(centres)]
    groups[min(range(8), key=lambda q: (euclidean(new, centres[q]), q))].append(new)
    assert stored(index) == [pts[0]] + [p for group in groups for p in group]


def test_equal_points_stop_after_one_pass():
    # every distance is 0: the first pass finds nothing farther than epsilon
    dist = CountingDistance(zero_metric)
    pts = points(53, seed=13)
    index = make_index(pts[:52], dist, one_by_one=True)[0]
    data = pts[1:52]
    rng = MT19937(5489)
    first = uniform_position(rng, 51)
    assert assert_blocks(dist.calls, data, 2) == [data[first]] * 2  # 2 * n calls, one centre
    child_points = [p for j, p in enumerate(data) if j != first]
    assert stored(index) == [pts[0], data[first]] + child_points

    # the only child (degree raised to 4) holds 50 points; the next point descends with one call
    # and makes it split the same way, peeling one more point off
    dist.reset()
    index.add(list(pts[52]))
    assert dist.calls[0] == (pts[52], data[first])
    child_points.append(pts[52])
    second = uniform_position(rng, 51)
    assert assert_blocks(dist.calls[1:], child_points, 2) == [child_points[second]] * 2
    rest = [p for j, p in enumerate(child_points) if j != second]
    assert stored(index) == [pts[0], data[first], child_points[second]] + rest
    assert index.size() == 53


TREE_SCENARIOS = {
    "default": ({}, 520),
    "small-leaves": ({"degree": 3, "min_degree": 2, "max_degree": 5, "max_num_pts_per_leaf": 4}, 220),
    "degree-1-chain": ({"degree": 1, "max_num_pts_per_leaf": 3}, 45),
    "degree-above-capacity": ({"degree": 10, "max_num_pts_per_leaf": 3}, 120),
    "clamped-degrees": ({"degree": 5, "min_degree": 20, "max_degree": 1, "max_num_pts_per_leaf": 6}, 150),
    "wide-degree-range": ({"degree": 6, "min_degree": 1, "max_degree": 30, "max_num_pts_per_leaf": 5}, 200),
}


@pytest.mark.parametrize("name", sorted(TREE_SCENARIOS))
def test_single_additions_follow_the_model(name):
    params, n = TREE_SCENARIOS[name]
    twin = Twin(**params)
    for i, p in enumerate(points(n, seed=21)):
        twin.add(p)
        if i % 37 == 0:
            twin.check_list()
    twin.check_list()
    assert any(event[0] == "split" and event[1] > 0 for event in twin.model.events), \
        "scenario too small: no split below the root"


@pytest.mark.parametrize("name", sorted(TREE_SCENARIOS))
def test_bulk_clear_reseed_and_new_metric_follow_the_model(name):
    params, n = TREE_SCENARIOS[name]
    pts = points(3 * n, seed=22)
    twin = Twin(**params)
    twin.add_list(pts[:n])  # into an empty index: one build
    twin.check_list()
    for p in pts[n:n + 20]:
        twin.add(p)
    twin.add_list(pts[n + 20:n + 40])  # into a filled index: single additions
    twin.check_list()
    twin.clear()  # the generator keeps its state
    assert stored(twin.index) == [] and twin.index.size() == 0
    twin.add_list(pts[n + 40:n + 41])
    twin.add_list(pts[n + 41:2 * n])
    twin.set_seed(77)
    twin.set_distance_function(lambda a, b: sum(abs(x - y) for x, y in zip(a, b)))
    twin.check_list()
    for p in pts[2 * n:2 * n + 30]:
        twin.add(p)
    twin.check_list()


def test_min_degree_zero_never_makes_a_child_of_degree_zero():
    # children that receive few points would get degree 0; they must still split like degree 1
    code = """
        import test_tree
        test_tree.replay_min_degree_zero()
        print("ok")
    """
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ok" in result.stdout


def replay_min_degree_zero():
    for params in ({"degree": 2, "min_degree": 0, "max_degree": 3, "max_num_pts_per_leaf": 2},
                   {"degree": 4, "min_degree": 0, "max_degree": 4, "max_num_pts_per_leaf": 1}):
        twin = Twin(**params)
        pts = points(150, seed=23)
        for p in pts[:100]:
            twin.add(p)
        twin.check_list()
        twin.clear()
        twin.add_list(pts)
        twin.check_list()
        assert any(e[0] == "split" and e[1] >= 2 for e in twin.model.events)


@pytest.mark.parametrize("args, kwargs", [
    ((0,), {}),
    ((), {"degree": 0}),
    ((), {"degree": 0, "min_degree": 0}),
    ((0, 0, 0, 50, 500, True), {}),
])
def test_degree_zero_is_refused(args, kwargs):
    with pytest.raises(ValueError):
        NearestNeighborsGNAT(*args, **kwargs)


# --------------------------------------------------------------------------------------------
# Rebalancing
# --------------------------------------------------------------------------------------------


def per_insertion_calls(index, dist, pts):
    counts = []
    for p in pts:
        before = dist.count
        index.add(list(p))
        counts.append(dist.count - before)
    return counts


def test_rebalancing_rebuilds_at_400_then_800_points():
    pts = points(880, seed=31)
    on_dist, off_dist = CountingDistance(record=False), CountingDistance(record=False)
    on = NearestNeighborsGNAT(rebalancing=True)
    off = NearestNeighborsGNAT()
    on.set_distance_function(on_dist)
    off.set_distance_function(off_dist)
    on_counts = per_insertion_calls(on, on_dist, pts[:600])
    off_counts = per_insertion_calls(off, off_dist, pts[:600])
    # a rebuild splits the new root over all other points: 8 passes over size-1 points
    rebuilds = [i + 1 for i, c in enumerate(on_counts) if i >= 100 and c >= 8 * i]
    assert len(rebuilds) == 1 and rebuilds[0] >= 400
    first = rebuilds[0]
    assert on_counts[:first - 1] == off_counts[:first - 1]
    assert off_counts[first - 1] < 8 * (first - 1)
    on_list, off_list = stored(on), stored(off)
    assert on_list[0] == off_list[0] == pts[0]  # the old root pivot stays the root pivot
    assert on_list != off_list
    assert sorted(on_list) == sorted(off_list)

    on_counts += per_insertion_calls(on, on_dist, pts[600:])
    rebuilds = [i + 1 for i, c in enumerate(on_counts) if i >= 100 and c >= 8 * i]
    assert len(rebuilds) == 2 and rebuilds[1] >= 800
    assert on.size() == 880

    # the same run against the model, call for call
    model = GnatModel(rebalancing=True)
    model.set_distance_function(euclidean)
    for p in pts:
        model.add(p)
    assert [e[1] for e in model.events if e[0] == "rebuild"] == rebuilds
    assert stored(on) == model.list()


def test_rebalancing_calls_follow_the_model_through_reset_thresholds():
    # threshold 6, doubled after each rebalancing rebuild, back to 6 after any other rebuild
    # and after clear
    twin = Twin(degree=2, min_degree=2, max_degree=2, max_num_pts_per_leaf=3, rebalancing=True)
    pts = points(200, seed=32)
    for p in pts[:70]:
        twin.add(p)
    twin.check_list()
    twin.set_distance_function(lambda a, b: sum(abs(x - y) for x, y in zip(a, b)))
    for p in pts[70:110]:
        twin.add(p)
    twin.check_list()
    twin.clear()
    for p in pts[110:200]:
        twin.add(p)
    twin.check_list()
    twin.check_ids()
    assert len([e for e in twin.model.events if e[0] == "rebuild"]) >= 6


def test_rebalancing_rebuilds_when_the_size_just_reaches_the_threshold():
    # threshold 9, then 18: the last of these 1-D points makes a leaf need a split just as the
    # size becomes 18, while the tree has children (a plain split would make other calls)
    params = dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=3, rebalancing=True)
    pts = [(float(x),) for x in (232, 379, 985, 384, 129, 197, 721, 44, 87, 140, 253, 830, 518,
                                 214, 410, 657, 31, 470)]
    model = model_after(params, pts[:-1])
    assert model.rebuild_size == 18 and model.root.children
    before = len(model.events)
    model.add(pts[-1])
    assert model.events[before] == ("rebuild", 18)
    twin = Twin(**params)
    for p in pts:
        twin.add(p)
        twin.check_list()


def test_bulk_addition_into_an_empty_index_never_rebuilds():
    pts = points(1200, seed=33)
    on = Twin(rebalancing=True)
    off_dist = CountingDistance()
    off = NearestNeighborsGNAT()
    off.set_distance_function(off_dist)
    on.add_list(pts[:880])
    off.add_list([list(p) for p in pts[:880]])
    assert not [e for e in on.model.events if e[0] == "rebuild"]
    assert stored(on.index) == stored(off)
    # the threshold is still 400: the next insertion that needs a split rebuilds
    for p in pts[880:]:
        on.add(p)
        if any(e[0] == "rebuild" for e in on.model.events):
            break
    rebuilds = [e for e in on.model.events if e[0] == "rebuild"]
    assert rebuilds and rebuilds[0][1] > 880
    on.check_list()


# --------------------------------------------------------------------------------------------
# Listing, clearing, identifiers
# --------------------------------------------------------------------------------------------


def test_list_returns_fresh_float64_arrays(counting):
    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=2)
    index.set_distance_function(lambda a, b: abs(len(a) - len(b)) + euclidean(a, b))
    assert index.list() == []
    index.add([])
    index.add([1.0])
    index.add(np.array([1, 2, 3]))
    index.add_list([[4.0, 5.0], []])
    result = index.list()
    assert isinstance(result, list) and len(result) == index.size() == 5
    for a in result:
        assert isinstance(a, np.ndarray) and a.dtype == np.float64 and a.ndim == 1
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    assert sorted(a.shape[0] for a in result) == [0, 0, 1, 2, 3]
    before = stored(index)
    for a in result:
        a[...] = 99.0
    assert stored(index) == before


@pytest.mark.skipif(not hasattr(NearestNeighborsGNAT, "remove"), reason="remove is not bound yet")
def test_list_leaves_out_a_removed_point_before_any_rebuild():
    twin = Twin()
    pts = points(130, seed=43)
    handles = {}
    for p in pts:
        handles[p] = twin.index.add(list(p))
        twin.model.add(p)
    pivots = {twin.model.root.pivot} | {c.pivot for c in twin.model.root.children}
    leaf_points = [p for p in pts if p not in pivots][:3]
    expected = twin.model.list()
    for p in leaf_points:
        assert twin.index.remove(handles[p])
        expected.remove(p)
        assert stored(twin.index) == expected, "a leaf removal must not reorder the tree"
        assert twin.index.size() == len(expected)


def test_clear_keeps_identifiers_counting_and_the_index_usable(counting):
    index = NearestNeighborsGNAT(degree=3, max_num_pts_per_leaf=4)
    index.set_distance_function(counting)
    pts = points(40, seed=41)
    for p in pts[:20]:
        index.add(list(p))
    index.clear()
    assert index.size() == 0 and stored(index) == []
    index.clear()  # clearing an empty index is fine
    assert index.size() == 0
    counting.reset()
    index.add(list(pts[20]))
    assert counting.count == 0, "after clear the next point is a new root"
    if hasattr(index, "nearest_k"):
        assert ids_by_point(index) == {pts[20]: 20}
        index.add_list([list(p) for p in pts[21:40]])
        assert ids_by_point(index) == {p: 20 + i for i, p in enumerate(pts[20:40])}
        index.clear()
        index.add_list([list(pts[0])])
        assert ids_by_point(index) == {pts[0]: 40}


@needs_queries
def test_identifiers_follow_insertion_order_through_rebuilds():
    twin = Twin(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=4, rebalancing=True)
    pts = points(200, seed=42)
    for p in pts[:60]:
        twin.add(p)
    twin.check_ids()
    twin.add_list(pts[60:120])
    twin.check_ids()
    twin.set_distance_function(lambda a, b: max(abs(x - y) for x, y in zip(a, b)))
    twin.check_ids()
    assert ids_by_point(twin.index) == {p: i for i, p in enumerate(pts[:120])}


@needs_queries
def test_equal_coordinates_are_two_points_with_two_identifiers(counting):
    index = NearestNeighborsGNAT()
    index.set_distance_function(counting)
    index.add([1.0, 1.0])
    index.add([1.0, 1.0])
    index.add_list([[1.0, 1.0]])
    assert index.size() == 3
    ids, arrays = index.nearest_k([1.0, 1.0], 5)
    assert sorted(ids) == [0, 1, 2]


# --------------------------------------------------------------------------------------------
# Installing a distance function, seeding
# --------------------------------------------------------------------------------------------


def test_set_distance_function_on_an_empty_index_calls_nothing():
    index = NearestNeighborsGNAT()
    first, second = CountingDistance(), CountingDistance()
    index.set_distance_function(first)
    index.set_distance_function(second)
    index.clear()
    index.set_distance_function(first)
    assert first.count == second.count == 0


def test_set_distance_function_on_one_leaf_keeps_its_order():
    pts = points(30, seed=51)
    index = make_index(pts, CountingDistance(), one_by_one=True)[0]
    new = CountingDistance()
    index.set_distance_function(new)
    assert new.count == 0
    assert stored(index) == pts


def test_set_distance_function_rebuilds_a_filled_index_during_the_call():
    twin = Twin(metric=euclidean)
    pts = points(130, seed=52)
    for p in pts:
        twin.add(p)
    old = twin.dist
    rebuilt = twin.set_distance_function(lambda a, b: sum(abs(x - y) for x, y in zip(a, b)))
    assert rebuilt >= 8 * 129
    twin.check_list()
    calls_before = old.count
    if hasattr(twin.index, "nearest"):
        twin.index.nearest([0.0, 0.0])
        assert old.count == calls_before, "queries after the change must use the new function"
        assert twin.dist.count > 0


def test_rebuilds_draw_new_centres_unless_reseeded():
    pts = points(120, seed=53)
    twin = Twin()
    for p in pts:
        twin.add(p)
    other = make_index(pts, CountingDistance(), one_by_one=True)[0]
    twin.set_seed(99)
    twin.set_distance_function(euclidean)
    other.set_seed(99)
    other.set_distance_function(CountingDistance())
    assert stored(other) == stored(twin.index), "equal trees rebuilt after the same seed are equal"
    before = stored(twin.index)
    twin.set_distance_function(euclidean)  # no reseed: the generator goes on
    twin.check_list()
    assert stored(twin.index) != before


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 5489, 123456789, 4294967295])
def test_seed_decides_the_first_centre(seed):
    pts = points(52, seed=54)
    dist = CountingDistance()
    index = NearestNeighborsGNAT()
    index.set_seed(seed)
    index.set_distance_function(dist)
    for p in pts:
        index.add(list(p))
    first = uniform_position(MT19937(seed), 51)
    assert dist.calls[0] == (pts[1], pts[1 + first])
    assert [b for a, b in dist.calls[:51]] == [pts[1 + first]] * 51


def test_seeds_change_the_tree_and_equal_seeds_give_equal_trees():
    pts = points(300, seed=55)
    seeds = [3, 3, 4]
    assert uniform_position(MT19937(3), 51) != uniform_position(MT19937(4), 51)
    runs = []
    for seed in seeds:
        twin = Twin(degree=8, max_num_pts_per_leaf=50)
        twin.set_seed(seed)
        for p in pts[:200]:
            twin.add(p)
        twin.add_list(pts[200:])
        twin.check_list()
        runs.append(stored(twin.index))
    assert runs[0] == runs[1]
    assert runs[0] != runs[2]


def test_seed_5489_reproduces_a_fresh_index():
    pts = points(200, seed=56)
    used = make_index(pts[:120], CountingDistance(), one_by_one=True)[0]  # its splits have advanced the generator
    used.set_seed(5489)
    used.clear()
    dist = CountingDistance()
    used.set_distance_function(dist)
    fresh_dist = CountingDistance()
    fresh = make_index(pts, fresh_dist, one_by_one=True)[0]
    for p in pts:
        used.add(list(p))
    assert dist.calls == fresh_dist.calls
    assert stored(used) == stored(fresh)


def test_set_seed_does_not_rebuild(counting):
    pts = points(100, seed=57)
    index = make_index(pts, counting, one_by_one=True)[0]
    before = stored(index)
    counting.reset()
    index.set_seed(12)
    assert counting.count == 0
    assert stored(index) == before


# --------------------------------------------------------------------------------------------
# The Python distance bridge
# --------------------------------------------------------------------------------------------


def test_callable_receives_two_lists_of_floats():
    seen = []

    def metric(a, b):
        seen.append((type(a), type(b), [type(x) for x in a + b], list(a), list(b)))
        return euclidean(a, b)

    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=2)
    index.set_distance_function(metric)
    index.add_list([[1, 2], np.array([3, 4], dtype=np.int64), [True, 0]])
    index.add([5, 6])
    assert seen, "the split must call the function"
    for type_a, type_b, element_types, a, b in seen:
        assert type_a is list and type_b is list
        assert set(element_types) == {float}
    assert ([5.0, 6.0] in [s[3] for s in seen])
    if hasattr(index, "nearest"):
        seen.clear()
        index.nearest([7, 8])
        assert seen[0][3] == [7.0, 8.0], "the query point comes first"
        assert seen[0][4] == [1.0, 2.0], "the root pivot is measured first"


def test_points_without_coordinates_reach_the_callable_as_empty_lists():
    seen = []
    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=2)
    index.set_distance_function(lambda a, b: seen.append((a, b)) or 0.0)
    index.add_list([[], [], [], []])
    assert seen and all(a == [] and b == [] for a, b in seen)
    assert stored(index) == [()] * 4


class Halt(BaseException):
    pass


def division_error():
    try:
        1 / 0
    except ZeroDivisionError as error:
        return error


EXCEPTIONS = [
    ("own-class", lambda: Boom("the metric broke")),
    ("value-error", lambda: ValueError("bad coordinates")),
    ("key-error", lambda: KeyError("missing")),
    ("zero-division", division_error),
    ("base-exception", lambda: Halt("stop now")),
]


class Switchable:
    """euclidean until `error` is set, then raises it on every call."""

    def __init__(self):
        self.error = None

    def __call__(self, a, b):
        if self.error is not None:
            raise self.error
        return euclidean(a, b)


BRIDGE_OPERATIONS = {
    "split": (6, lambda index, extra: index.add(list(extra[0]))),
    "descent": (30, lambda index, extra: index.add(list(extra[0]))),
    "add-list-into-empty": (0, lambda index, extra: index.add_list([list(p) for p in extra])),
    "set-distance-function": (30, None),
    "nearest": (30, lambda index, extra: index.nearest(list(extra[0]))),
}


@pytest.mark.parametrize("make_error", [e[1] for e in EXCEPTIONS], ids=[e[0] for e in EXCEPTIONS])
@pytest.mark.parametrize("operation", sorted(BRIDGE_OPERATIONS))
def test_exceptions_of_the_callable_reach_the_caller_unchanged(operation, make_error):
    count, run = BRIDGE_OPERATIONS[operation]
    if operation == "nearest" and not hasattr(NearestNeighborsGNAT, "nearest"):
        pytest.skip("queries are not bound yet")
    pts = points(40, seed=61)
    metric = Switchable()
    index = make_index(pts[:count - 1] if operation == "split" else pts[:count], metric, one_by_one=True, degree=3, max_num_pts_per_leaf=4)[0]
    error = make_error()
    if operation == "set-distance-function":
        def raising(a, b):
            raise error
        run = lambda index, extra: index.set_distance_function(raising)  # noqa: E731
    else:
        metric.error = error
    with pytest.raises(type(error)) as info:
        run(index, pts[count:])
    assert type(info.value) is type(error)
    assert str(info.value) == str(error)
    assert info.value.args == error.args


class FailingFloat:
    """A number whose conversion to float raises the exception it was given."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


NON_NUMBERS = [("string", "x"), ("none", None), ("object", object()), ("list", [1.0]),
               ("complex", 1 + 1j)]


@pytest.mark.parametrize("result", [n[1] for n in NON_NUMBERS], ids=[n[0] for n in NON_NUMBERS])
def test_non_number_results_raise_type_error_naming_the_type(result):
    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=2)
    index.set_distance_function(lambda a, b: result)
    index.add_list([[0.0], [1.0]])
    message = "The distance function must return a number, not '%s'." % type(result).__name__
    with pytest.raises(TypeError) as info:
        index.add_list([[2.0], [3.0]])
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        index.nearest([0.5])
    assert str(info.value) == message


@pytest.mark.parametrize("error", [Boom("no float today"), KeyboardInterrupt()], ids=["Boom", "KeyboardInterrupt"])
def test_an_exception_converting_a_result_or_a_coordinate_arrives_unchanged(error):
    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=2)
    index.set_distance_function(lambda a, b: FailingFloat(error))
    index.add_list([[0.0], [1.0]])
    calls = [lambda: index.nearest([0.5]), lambda: index.add([1.0, FailingFloat(error)]),
             lambda: index.add_list([[1.0], [FailingFloat(error)]]), lambda: index.nearest_k([FailingFloat(error)], 1)]
    for call in calls:
        with pytest.raises(type(error)) as info:
            call()
        assert info.value is error
    assert index.size() == 2


NUMERIC_RESULTS = [
    ("int", lambda d: int(round(d * 1000))),
    ("bool", lambda d: d > 50),
    ("numpy-float32", lambda d: np.float32(d)),
    ("numpy-int64", lambda d: np.int64(round(d))),
    ("fraction", lambda d: fractions.Fraction(round(d * 8), 8)),
]


@pytest.mark.parametrize("convert", [r[1] for r in NUMERIC_RESULTS], ids=[r[0] for r in NUMERIC_RESULTS])
def test_numeric_results_are_accepted(convert):
    def metric(a, b):
        return convert(euclidean(a, b))

    def as_float(a, b):
        return float(metric(a, b))

    pts = points(80, seed=62)
    twin = Twin(metric=metric, degree=3, max_num_pts_per_leaf=4)
    for p in pts:
        twin.add(p)
    twin.check_list()
    if hasattr(twin.index, "nearest_k"):
        query = [3.0, -4.0]
        ids, arrays = twin.index.nearest_k(query, 5)
        expected = brute_force_k(pts, query, 5, metric=as_float)
        assert_same_neighbors(ids, arrays, expected, pts, as_float, query)


def test_without_a_distance_function_points_are_added_until_the_root_needs_a_split():
    index = NearestNeighborsGNAT()
    pts = points(60, seed=63)
    for p in pts[:51]:
        index.add(list(p))
    assert index.size() == 51
    assert stored(index) == pts[:51]
    index.set_seed(4)
    with pytest.raises(RuntimeError, match=NO_DISTANCE):
        index.add(list(pts[51]))
    assert len(index.list()) == index.size() == 51
    assert stored(index) == pts[:51]
    if hasattr(index, "nearest"):
        with pytest.raises(RuntimeError, match=NO_DISTANCE):
            index.nearest([0.0, 0.0])
    dist = CountingDistance()
    index.set_distance_function(dist)
    index.add(list(pts[52]))
    if hasattr(index, "nearest_k"):
        ids = ids_by_point(index)
        assert {p: ids[p] for p in pts[:51]} == {p: i for i, p in enumerate(pts[:51])}
        assert ids[pts[52]] not in range(51)
        assert ids.get(pts[51], 51) == 51


def test_without_a_distance_function_a_bulk_build_is_rolled_back():
    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=2)
    with pytest.raises(RuntimeError, match=NO_DISTANCE):
        index.add_list([[0.0], [1.0], [2.0], [3.0]])
    assert index.size() == 0 and index.list() == []
    index.add_list([[4.0], [5.0]])  # fits in one leaf: still no distance needed
    assert stored(index) == [(4.0,), (5.0,)]


# --------------------------------------------------------------------------------------------
# Failing callables keep every stored point identified
# --------------------------------------------------------------------------------------------

FAIL_PARAMS = dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=4)
REBALANCE_PARAMS = dict(degree=2, min_degree=2, max_degree=2, max_num_pts_per_leaf=3, rebalancing=True)


def model_after(params, pts):
    model = GnatModel(**params)
    model.set_distance_function(euclidean)
    for p in pts:
        model.add(p)
    return model


def pick_insertion(params, setup, candidates, wanted):
    """The first candidate whose insertion after `setup` does what `wanted` says."""
    for p in candidates:
        model = model_after(params, setup)
        depth_before = len(model.events)
        model.add(p)
        events = model.events[depth_before:]
        if wanted == "descent" and not events and model.depth_of(p) >= 2:
            return p
        if wanted == "split" and [e for e in events if e[0] == "split" and e[1] >= 1]:
            return p
    raise AssertionError("no candidate does %s" % wanted)


def first_rebuild(params, pts, which):
    model = GnatModel(**params)
    model.set_distance_function(euclidean)
    seen = 0
    for i, p in enumerate(pts):
        before = len(model.events)
        model.add(p)
        if any(e[0] == "rebuild" for e in model.events[before:]):
            seen += 1
            if seen == which:
                return i
    raise AssertionError("no rebuild")


class FailureCase:
    """An index in a known state, and one operation on it that needs distances.

    `setup(dist)` returns (index, the points of the operation, the identifier the next point
    gets); `run(index, new)` is the operation. `dist` is the callable that is made to fail.
    """

    def __init__(self, setup, run, kind):
        self.setup, self.run, self.kind = setup, run, kind


def case_single(params, setup_pts, new):
    def setup(dist):
        return make_index(setup_pts, dist, one_by_one=True, **params)[0], [new], len(setup_pts)
    return FailureCase(setup, lambda index, new: index.add(list(new[0])), "single")


def failure_cases():
    pts = points(120, seed=71)
    cases = {}
    setup40 = pts[:40]
    cases["descent"] = case_single(FAIL_PARAMS, setup40, pick_insertion(FAIL_PARAMS, setup40, pts[40:], "descent"))
    cases["root-split"] = case_single(FAIL_PARAMS, pts[:5], pts[5])
    cases["leaf-split"] = case_single(FAIL_PARAMS, setup40, pick_insertion(FAIL_PARAMS, setup40, pts[40:], "split"))
    second = first_rebuild(REBALANCE_PARAMS, pts, 2)
    cases["rebalancing-rebuild"] = case_single(REBALANCE_PARAMS, pts[:second], pts[second])

    def setup_new_function(dist):
        index = make_index(pts[:30], CountingDistance(), one_by_one=True, **FAIL_PARAMS)[0]
        return index, [], 30
    cases["set-distance-function"] = FailureCase(
        setup_new_function, None, "new-function")

    def setup_empty(dist):
        index = NearestNeighborsGNAT(**FAIL_PARAMS)
        index.set_distance_function(dist)
        return index, pts[40:70], 0
    cases["add-list-into-empty"] = FailureCase(
        setup_empty, lambda index, new: index.add_list([list(p) for p in new]), "bulk-empty")
    cases["add-list-array-into-empty"] = FailureCase(
        setup_empty, lambda index, new: index.add_list(np.array(new)), "bulk-empty")

    def setup_cleared(dist):
        index = make_index(pts[:7], dist, one_by_one=True, **FAIL_PARAMS)[0]
        index.clear()
        return index, pts[40:70], 7
    cases["add-list-into-cleared"] = FailureCase(
        setup_cleared, lambda index, new: index.add_list([list(p) for p in new]), "bulk-empty")

    def setup_nonempty(dist):
        return make_index(pts[:12], dist, one_by_one=True, **FAIL_PARAMS)[0], pts[70:95], 12
    cases["add-list-into-filled"] = FailureCase(
        setup_nonempty, lambda index, new: index.add_list([list(p) for p in new]), "bulk-filled")
    return cases


FAILURE_CASES = failure_cases() if hasattr(NearestNeighborsGNAT, "nearest_k") else {}


def spread(total, budget=90):
    if total <= budget:
        return list(range(1, total + 1))
    step = total / budget
    return sorted({1, 2, total - 1, total} | {max(1, int(k * step)) for k in range(budget)})


@needs_queries
@pytest.mark.parametrize("name", sorted(FAILURE_CASES) or ["none"])
def test_a_failing_callable_loses_no_point_and_repeats_no_identifier(name):
    case = FAILURE_CASES[name]

    def prepare(dist):
        index, new, next_id = case.setup(dist)
        return index, new, ids_by_point(index), next_id

    # a dry run counts the calls of the operation, and per element of a bulk addition
    dry = CountingDistance(record=False)
    index, new, before, _ = prepare(dry)
    start = dry.count
    boundaries = []
    if case.kind == "new-function":
        index.set_distance_function(dry)
    elif case.kind == "bulk-filled":
        for p in new:
            index.add(list(p))
            boundaries.append(dry.count - start)
    else:
        case.run(index, new)
    total = dry.count - start
    assert total > 0

    for fail_at in spread(total):
        dist = CountingDistance(record=False)
        index, new, before, next_id = prepare(dist)
        dist.fail_at = dist.count + fail_at
        with pytest.raises(Boom) as info:
            if case.kind == "new-function":
                index.set_distance_function(dist)
            else:
                case.run(index, new)
        assert str(info.value) == "distance failed at call %d" % dist.fail_at
        context = "%s, failing at call %d of %d" % (name, fail_at, total)

        listed = stored(index)
        assert len(listed) == len(set(listed)) == index.size(), context
        assert set(before) <= set(listed), context + ": a point present before the call is lost"
        assert set(listed) <= set(before) | set(new), context
        if case.kind == "single":
            assert set(listed) == set(before), context + ": a failed addition is undone"
        ids = ids_by_point(index)
        assert {p: ids[p] for p in before} == before, context
        if case.kind == "bulk-empty":
            assert index.size() == 0 and listed == [], context + ": a failed build is rolled back"
        if case.kind == "bulk-filled":
            failing = next(k for k, b in enumerate(boundaries) if b >= fail_at)
            for k, p in enumerate(new[:failing]):
                assert ids.get(p) == next_id + k, context + ": element %d lost its point or id" % k
            assert not set(new[failing:]) & set(listed), context + ": the failing element is undone"
        used = set(ids.values())
        if case.kind == "new-function":
            calls = dist.count
            index.nearest([0.0, 0.0])
            assert dist.count > calls, context + ": the new function is not installed"

        # the index stays usable: more points (with the same, now healthy callable) and queries
        more = points(5, seed=1000 + fail_at)
        for p in more:
            index.add(list(p))
        ids = ids_by_point(index)
        assert not {ids[p] for p in more} & used, context + ": an identifier was handed out twice"
        if case.kind in ("bulk-empty", "single"):
            assert ids[more[0]] == next_id, context + ": a failed addition used an identifier"
        if case.kind == "bulk-filled":
            assert ids[more[0]] == next_id + failing, context + ": a failed addition used an identifier"
        live = stored(index)
        query = [1.5, -2.5]
        expected = [(d, ids[live[i]]) for d, i in brute_force_k(live, query, 4)]
        for reinstall in (False, True):
            if reinstall:
                index.set_distance_function(CountingDistance())
            got_ids, got_arrays = index.nearest_k(query, 4)
            assert_same_neighbors(got_ids, got_arrays, expected, live, euclidean, query)
            assert [ids[tuple(a.tolist())] for a in got_arrays] == got_ids, context


@needs_queries
@pytest.mark.parametrize("name", ["descent", "root-split", "leaf-split"])
def test_a_failed_add_leaves_no_trace_so_adding_the_point_again_builds_the_same_tree(name, tmp_path):
    # The split is staged beside its leaf and the generator is put back, so the only trace a
    # failure may leave is a bound the descent widened, which the same descent widens again.
    case = FAILURE_CASES[name]
    clean, new, _ = case.setup(CountingDistance(record=False))
    clean.add(list(new[0]))
    expected = saved_form(clean, tmp_path / "clean.txt")
    dry = CountingDistance(record=False)
    index, _, _ = case.setup(dry)
    start = dry.count
    index.add(list(new[0]))
    for fail_at in range(1, dry.count - start + 1):
        dist = CountingDistance(record=False)
        index, new, _ = case.setup(dist)
        before = saved_form(index, tmp_path / "before.txt")
        dist.fail_at = dist.count + fail_at
        with pytest.raises(Boom):
            index.add(list(new[0]))
        after = saved_form(index, tmp_path / "after.txt")
        assert tree_shape(after) == tree_shape(before), "%s failing at call %d" % (name, fail_at)
        index.add(list(new[0]))
        assert saved_form(index, tmp_path / "again.txt") == expected, "%s failing at call %d" % (name, fail_at)


def saved_form(index, path):
    index.save(str(path))
    return normal_form(path.read_text())


def tree_shape(text):
    """The node records of a saved file without their bounds: degree, pivot, points, children."""
    return [(r.degree, r.pivot, r.data, len(r.child_tokens)) for r in parse_index_file(text).records]


# --------------------------------------------------------------------------------------------
# Distances that are not numbers
# --------------------------------------------------------------------------------------------

NAN_CHECK = """
    import collections, math, random, sys
    from _vireo import NearestNeighborsGNAT

    def nan_if_negative(a, b):
        if min(a + b) < 0:
            return float("nan")
        return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))

    def nan_across_sign(a, b):
        # finite between points on the same side, so every point is at distance 0 from itself
        if (min(a) < 0) != (min(b) < 0):
            return float("nan")
        return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))

    def always_nan(a, b):
        return float("nan")

    def check(index, live, where):
        got = [tuple(a.tolist()) for a in index.list()]
        counts = collections.Counter(got)
        doubled = [p for p, c in counts.items() if c > 1]
        assert not doubled, "%s: stored twice: %r" % (where, doubled[:3])
        assert set(got) == set(live), "%s: list() %d points, live %d" % (where, len(got), len(live))
        assert len(got) == index.size(), "%s: list() %d, size() %d" % (where, len(got), index.size())
        if hasattr(index, "nearest_k") and got:
            ids, arrays = index.nearest_k([0.5, 0.5], index.size() + 1)
            assert len(ids) == len(set(ids)) == index.size(), where

    PARAMS = [
        dict(rebalancing=True),
        dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=4, removed_cache_size=6, rebalancing=True),
        dict(degree=2, min_degree=1, max_degree=5, max_num_pts_per_leaf=2, removed_cache_size=3, rebalancing=True),
    ]
    for params in PARAMS:
        for metric in (nan_if_negative, nan_across_sign, always_nan):
            rng = random.Random(7)
            index = NearestNeighborsGNAT(**params)
            index.set_distance_function(metric)
            live = {}
            for step in range(N):
                where = "%r %s step %d" % (params, metric.__name__, step)
                p = (rng.uniform(-1, 3), rng.uniform(-1, 3))
                while p in live:
                    p = (rng.uniform(-1, 3), rng.uniform(-1, 3))
                live[p] = index.add(list(p))
                if step % 40 == 39:
                    batch = [(rng.uniform(-1, 3), rng.uniform(-1, 3)) for _ in range(15)]
                    for q, h in zip(batch, index.add_list([list(q) for q in batch])):
                        live[q] = h
                if hasattr(index, "remove") and step % 5 == 2:
                    q = rng.choice(sorted(live))
                    if index.remove(live[q]):
                        del live[q]
                if step % 25 == 0:
                    check(index, live, where)
            check(index, live, where)
            index.set_distance_function(metric)
            check(index, live, where + " after a rebuild")
            index.clear()
            assert index.size() == 0 and index.list() == []
    print("ok")
"""


@needs_queries
@pytest.mark.parametrize("name", ["descent", "root-split", "leaf-split", "rebalancing-rebuild"])
def test_one_nan_distance_during_an_add_never_hides_a_point(name, tmp_path):
    # A NaN fails every comparison: a radius or range it should have moved would stay where it
    # was, and exact queries afterwards would prune the point away. It must widen the bound.
    case = FAILURE_CASES[name]
    dry = CountingDistance(record=False)
    index, new, _ = case.setup(dry)
    start = dry.count
    index.add(list(new[0]))
    queries = [list(p) for p in points(3, seed=77)]
    for nan_at in range(1, dry.count - start + 1):
        where = "%s, NaN at call %d" % (name, nan_at)
        dist = CountingDistance(record=False)
        index, new, _ = case.setup(dist)
        dist.nan_at = dist.count + nan_at
        index.add(list(new[0]))
        path = tmp_path / "index.txt"
        index.save(str(path))
        check_saved_index(str(path), euclidean)  # every bound holds under the true distances
        ids = ids_by_point(index)
        live = list(ids)
        for q in live:
            got_ids, _ = index.nearest_k(list(q), 1)
            assert got_ids == [ids[q]], where + ": a stored point does not find itself"
        for q in queries:
            expected = [(d, ids[live[i]]) for d, i in brute_force_k(live, q, 5)]
            got_ids, got_arrays = index.nearest_k(q, 5)
            assert_same_neighbors(got_ids, got_arrays, expected, live, euclidean, q)
            radius = expected[-1][0]
            got_ids, _ = index.nearest_r(q, radius)
            assert sorted(got_ids) == sorted(ids[p] for p in live if radius >= euclidean(q, p)), where


@pytest.mark.slow
def test_nan_distances_never_store_a_point_twice():
    result = run_python(NAN_CHECK.replace("range(N)", "range(260)"), timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ok" in result.stdout
