"""The implementations under comparison, behind one small interface.

Each one gets the workload's own distance callable. Where a library hands the callable
something other than a list of floats (NumPy rows, or the objects it stores), an adapter turns
that into the lists the callable takes; `adapter` says which. The counting wrapper, when calls
are counted, goes around the adapted callable, so it counts exactly the calls that the library
makes.

The native rows are the exception: their adapt() puts a native metric of vireo.metrics in
the place of the workload's callable, so the index computes every distance in C++. Wrapped in
the counting wrapper, the same metric is called from Python instead, on the same coordinates
and with the same result, so the counted index is the native index and makes the same calls.

Interface: prepare(workload) -> inputs (not timed); build(inputs, distance) -> index (timed);
knn(index, workload, query_ids, k) and radius(index, workload, query_ids, r) -> one list of
point ids per query; supports(workload); batch (queries go to the library in chunks).
"""

import heapq
import importlib
import importlib.util
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _put_source_package_on_path():
    """Make `import vireo` find this source tree's package, ahead of an installed one, but
    after the PYTHONPATH entries: a run's child processes get a snapshot of the package there
    (peers.py), and a build tree put there provides the extension modules."""
    if ROOT in sys.path:
        return
    pythonpath = {os.path.abspath(entry) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry}
    position = 1
    for place, entry in enumerate(sys.path):
        if entry and os.path.abspath(entry) in pythonpath:
            position = place + 1
    sys.path.insert(position, ROOT)


_put_source_package_on_path()

import _vireo  # noqa: E402
import vireo.metrics  # noqa: E402


def _installed(module_name):
    """Whether a peer's module can be imported; it is imported only when used, so that a child
    process measuring one implementation loads nothing else."""
    try:
        return importlib.util.find_spec(module_name) is not None
    except ModuleNotFoundError:  # the parent package is missing
        return False


def _module(module_name):
    return importlib.import_module(module_name)


class Item:
    """A stored point for libraries that keep the objects they are given: the point's list of
    floats and its id. Ordered by id, so that sorting (distance, item) pairs never fails on a
    tie of distances."""

    __slots__ = ("point", "id")

    def __init__(self, point, id_):
        self.point = point
        self.id = id_

    def __lt__(self, other):
        return self.id < other.id


def item_adapter(distance):
    return lambda a, b: distance(a.point, b.point)


def rows_adapter(workload, distance):
    """NumPy rows to lists; word rows are [length, code points..., padding]."""
    if workload.kind == "vector":
        return lambda a, b: distance(a.tolist(), b.tolist())
    return lambda a, b: distance(a[1 : 1 + int(a[0])].tolist(), b[1 : 1 + int(b[0])].tolist())


class Implementation:
    name = ""
    native = False  # True: the distances are a native metric's, computed inside the index
    adapter = "none: the callable gets lists of floats"
    batch = False
    knn_supported = True
    params = None
    modules = ()  # imported by load(), before anything is measured

    def available(self):
        return all(_installed(module_name) for module_name in self.modules)

    def load(self):
        for module_name in self.modules:
            _module(module_name)

    def supports(self, workload):
        return self.available()

    def adapt(self, workload, distance):
        return distance

    def prepare(self, workload):
        return workload

    def build(self, inputs, distance):
        raise NotImplementedError

    def knn(self, index, workload, query_ids, k):
        raise NotImplementedError

    def radius(self, index, workload, query_ids, radius):
        raise NotImplementedError

    def describe(self):
        return {"name": self.name, "adapter": self.adapter, "params": self.params, "batch": self.batch}


class Vireo(Implementation):
    """_vireo's GNAT index, built with add_list (one bulk build) on the NumPy array (vectors) or
    the lists of code points (words); queries one at a time, as a NumPy row or a list."""

    DEFAULTS = {"degree": 8, "min_degree": 4, "max_degree": 12, "max_num_pts_per_leaf": 50}

    def __init__(self, name="_vireo (default)", params=None):
        self.name = name
        self.params = dict(params) if params else dict(self.DEFAULTS)

    @staticmethod
    def params_for(degree, leaf_capacity):
        """Sweep parameters: min and max degree keep the default proportions (4 and 12 to 8)."""
        return {
            "degree": degree,
            "min_degree": max(1, degree // 2),
            "max_degree": degree + degree // 2,
            "max_num_pts_per_leaf": leaf_capacity,
        }

    def prepare(self, workload):
        points = workload.points_array if workload.kind == "vector" else workload.points_lists
        queries = list(workload.queries_array) if workload.kind == "vector" else workload.queries_lists
        return points, queries

    def build(self, inputs, distance):
        index = _vireo.NearestNeighborsGNAT(**self.params)
        index.set_distance_function(distance)
        index.add_list(inputs[0])  # the returned Vector handles are dropped at once
        return index, inputs[1]

    def knn(self, index, workload, query_ids, k):
        tree, queries = index
        return [tree.nearest_k(queries[i], k)[0] for i in query_ids]

    def radius(self, index, workload, query_ids, radius):
        tree, queries = index
        return [tree.nearest_r(queries[i], radius)[0] for i in query_ids]


class VireoNative(Vireo):
    """The same index with a native metric of vireo.metrics installed instead of the
    workload's Python callable: euclidean for vectors (the workload's math.dist), levenshtein
    for words (the points are lists of code points already). Distances are computed in C++,
    with no Python call."""

    native = True

    def __init__(self, name="_vireo native (default)", params=None):
        super().__init__(name, params)

    @staticmethod
    def metric_for(workload):
        return vireo.metrics.euclidean if workload.kind == "vector" else vireo.metrics.levenshtein

    def adapt(self, workload, distance):
        return self.metric_for(workload)

    def describe(self):
        row = super().describe()
        row["adapter"] = "native metric (vireo.metrics.euclidean or .levenshtein), computed in C++: no Python call"
        row["native"] = True
        return row


class SklearnPeer(Implementation):
    """scikit-learn takes the NumPy rows and hands them to the callable; queries go in chunks."""

    adapter = "NumPy rows -> lists (.tolist(); word rows unpadded)"
    batch = True
    modules = ("sklearn.neighbors",)

    def adapt(self, workload, distance):
        return rows_adapter(workload, distance)


class BallTree(SklearnPeer):
    name = "sklearn BallTree"

    def build(self, workload, distance):
        return _module("sklearn.neighbors").BallTree(workload.points_array, metric=distance)

    def knn(self, index, workload, query_ids, k):
        return [list(row) for row in index.query(workload.queries_array[query_ids], k=k, return_distance=False)]

    def radius(self, index, workload, query_ids, radius):
        found = index.query_radius(workload.queries_array[query_ids], r=radius, return_distance=False)
        return [list(row) for row in found]


class SklearnBrute(SklearnPeer):
    name = "sklearn brute"

    def build(self, workload, distance):
        return _module("sklearn.neighbors").NearestNeighbors(algorithm="brute", metric=distance).fit(workload.points_array)

    def knn(self, index, workload, query_ids, k):
        found = index.kneighbors(workload.queries_array[query_ids], n_neighbors=k, return_distance=False)
        return [list(row) for row in found]

    def radius(self, index, workload, query_ids, radius):
        found = index.radius_neighbors(workload.queries_array[query_ids], radius=radius, return_distance=False)
        return [list(row) for row in found]


class ItemPeer(Implementation):
    """A library that stores the objects it is given: each point goes in as an Item."""

    adapter = "stored objects -> their lists (.point)"

    def adapt(self, workload, distance):
        return item_adapter(distance)

    def prepare(self, workload):
        points = [Item(point, i) for i, point in enumerate(workload.points_lists)]
        queries = [Item(query, -1) for query in workload.queries_lists]
        return points, queries


class VPTree(ItemPeer):
    """vptree.VPTree over Item objects (it converts what it stores with NumPy, so plain lists
    would reach the callable as NumPy rows, and ragged words would not convert at all). Its
    range search is strict (d < r); it is asked for nextafter(r, inf), which is d <= r."""

    name = "vptree"
    modules = ("vptree",)

    def build(self, inputs, distance):
        return _module("vptree").VPTree(inputs[0], distance), inputs[1]

    def knn(self, index, workload, query_ids, k):
        tree, queries = index
        return [[item.id for _, item in tree.get_n_nearest_neighbors(queries[i], k)] for i in query_ids]

    def radius(self, index, workload, query_ids, radius):
        tree, queries = index
        bound = math.nextafter(radius, math.inf)
        return [[item.id for _, item in tree.get_all_in_range(queries[i], bound)] for i in query_ids]


class BKTree(ItemPeer):
    """pybktree.BKTree: integer distances only (edit distance), radius queries only."""

    name = "pybktree"
    knn_supported = False
    modules = ("pybktree",)

    def supports(self, workload):
        return workload.kind == "words" and self.available()

    def build(self, inputs, distance):
        return _module("pybktree").BKTree(distance, inputs[0]), inputs[1]

    def radius(self, index, workload, query_ids, radius):
        tree, queries = index
        return [[item.id for _, item in tree.find(queries[i], int(radius))] for i in query_ids]


class PythonBrute(Implementation):
    """A plain Python loop over the stored lists: every distance, then the k smallest (heapq)
    or those within the radius, nearest first."""

    name = "Python brute force"

    def build(self, workload, distance):
        return workload.points_lists, distance

    def _distances(self, index, query):
        points, distance = index
        return [distance(query, point) for point in points]

    def knn(self, index, workload, query_ids, k):
        results = []
        for i in query_ids:
            distances = self._distances(index, workload.queries_lists[i])
            results.append(heapq.nsmallest(k, range(len(distances)), key=distances.__getitem__))
        return results

    def radius(self, index, workload, query_ids, radius):
        results = []
        for i in query_ids:
            distances = self._distances(index, workload.queries_lists[i])
            found = [j for j, value in enumerate(distances) if value <= radius]
            results.append(sorted(found, key=distances.__getitem__))
        return results


def peers():
    """Every peer implementation (the _vireo rows are made by the driver)."""
    return [BallTree(), SklearnBrute(), VPTree(), BKTree(), PythonBrute()]
