"""ShardedIndex on a Dask cluster of two worker processes: answers equal to brute force and to one
index after adds, removals and a reload; global ids and partitioning; refused input; the metric's
way to the workers; saving and loading; and the loss of a worker in the middle of a query."""

import contextlib
import importlib
import json
import os
import threading
import time
import uuid

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import distributed_metrics  # noqa: E402
import vireo  # noqa: E402
from conftest import ROOT  # noqa: E402
from vireo.distributed import ShardedIndex  # noqa: E402

TESTS = os.path.join(ROOT, "tests")
SEED = 20261218
# Small leaves and a low degree make trees of several levels out of a few hundred points.
DEEP = dict(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=6, removed_cache_size=7)
METRICS = {"native": vireo.metrics.manhattan, "python": distributed_metrics.manhattan}
NO_NEAREST = r"^No nearest neighbor found\.$"


@contextlib.contextmanager
def local_cluster():
    """A client of a LocalCluster of two worker processes with one thread each.

    Workers are new processes (restarted ones too): they find vireo, the extension modules and
    distributed_metrics on the PYTHONPATH they inherit.
    """
    path = [TESTS, ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PYTHONPATH", os.pathsep.join(path))
        with distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0"
        ) as cluster, distributed.Client(cluster) as client:
            yield client


@pytest.fixture(scope="module")
def client():
    with local_cluster() as client:
        yield client


def integer_points(seed, n, dim=3):
    """Small integer coordinates: many equal distances, so ties are tested everywhere."""
    return np.random.default_rng(seed).integers(0, 6, size=(n, dim)).astype(float)


QUERIES = np.vstack([integer_points(SEED + 1, 6), integer_points(SEED + 2, 3) + 0.5])
KS = [1, 4, 11, 1000]
RADII = [0, 1, 2.5]


class Oracle:
    """The live points by global id, and the answers brute force gives: ordered by
    (distance, global id), the distance computed as a shard computes it (query first)."""

    def __init__(self, metric):
        self.metric = metric
        self.points = {}

    def ranked(self, query):
        return sorted((self.metric(list(query), list(p)), g) for g, p in self.points.items())

    def nearest_k(self, query, k):
        return [g for _, g in self.ranked(query)[:k]]

    def nearest_r(self, query, radius):
        return [g for d, g in self.ranked(query) if d <= radius]


def assert_like_single_index(answer, single_answer, query, metric, complete):
    """The same distances, one by one, as the single index, and the same points, except among
    points tied at the last distance of an answer that stops at k (the single index breaks ties
    by memory address, the sharded one by global id)."""
    (ids, arrays), (single_ids, single_arrays) = answer, single_answer
    distances = [metric(list(query), list(a)) for a in arrays]
    assert distances == [metric(list(query), list(a)) for a in single_arrays]
    if complete:
        assert sorted(ids) == sorted(single_ids)
    elif distances:
        closer = sorted(g for g, d in zip(ids, distances) if d < distances[-1])
        assert closer == sorted(g for g, d in zip(single_ids, distances) if d < distances[-1])


def assert_exact(sharded, oracle, single):
    """Every query against brute force (ids in order, coordinates) and against the single index,
    whose ids are the global ids because it received the same points in the same order."""
    assert sharded.size() == len(oracle.points) == single.size()
    assert sum(sharded.shard_sizes()) == sharded.size()
    for query in QUERIES:
        for k in KS:
            answer = sharded.nearest_k(query, k)
            assert answer[0] == oracle.nearest_k(query, k), (list(query), k)
            assert all(np.array_equal(a, oracle.points[g]) for g, a in zip(*answer))
            complete = k >= len(oracle.points)
            assert_like_single_index(answer, single.nearest_k(query, k), query, oracle.metric, complete)
        for radius in RADII:
            answer = sharded.nearest_r(query, radius)
            assert answer[0] == oracle.nearest_r(query, radius), (list(query), radius)
            assert all(np.array_equal(a, oracle.points[g]) for g, a in zip(*answer))
            assert_like_single_index(answer, single.nearest_r(query, radius), query, oracle.metric, True)
        nearest_id, nearest_point = sharded.nearest(query)
        assert nearest_id == oracle.nearest_k(query, 1)[0]
        assert np.array_equal(nearest_point, oracle.points[nearest_id])
    listed = sorted(tuple(p) for p in sharded.list())
    assert listed == sorted(tuple(p) for p in oracle.points.values())


class Mirror:
    """A sharded index, a single index and the oracle, changed together."""

    def __init__(self, sharded, metric):
        self.sharded = sharded
        self.single = vireo.NearestNeighborsGNAT(**DEEP)
        self.single.set_seed(SEED)
        self.single.set_distance_function(metric)
        self.oracle = Oracle(metric)
        self.handles = {}
        self.next_id = 0

    def add(self, points, one_by_one=False):
        if one_by_one:
            ids = [self.sharded.add(list(p)) for p in points]
        else:
            ids = self.sharded.add_list(points)
        assert ids == list(range(self.next_id, self.next_id + len(points)))
        self.next_id += len(points)
        for global_id, handle, point in zip(ids, self.single.add_list(points), points):
            self.handles[global_id] = handle
            self.oracle.points[global_id] = point

    def remove(self, global_ids):
        for global_id in global_ids:
            live = global_id in self.oracle.points
            assert self.sharded.remove(global_id) is live
            if live:
                assert self.single.remove(self.handles[global_id])
                del self.oracle.points[global_id]

    def check(self):
        assert_exact(self.sharded, self.oracle, self.single)


@pytest.mark.parametrize("metric_name", sorted(METRICS))
def test_answers_equal_brute_force_and_one_index_after_adds_removals_and_a_reload(client, metric_name, tmp_path):
    metric = METRICS[metric_name]
    rng = np.random.default_rng(SEED)
    points = integer_points(SEED, 300)
    mirror = Mirror(ShardedIndex(client, 3, metric, seed=SEED, **DEEP), metric)
    mirror.add(points[:200])
    mirror.add(points[200:240], one_by_one=True)
    mirror.check()

    removed = [int(g) for g in rng.choice(240, size=70, replace=False)]
    # Removed twice, never handed out, negative: all answered False.
    mirror.remove(removed + removed[:5] + [240, 10**6, -1])
    assert mirror.sharded.size() == 170
    mirror.check()

    mirror.sharded.save(tmp_path / "saved")
    mirror.sharded.close()
    mirror.sharded = ShardedIndex.load(client, tmp_path / "saved", metric)
    mirror.check()

    # The first removal of a loaded point recovers the shard's handles; ids go on from 240.
    live = sorted(mirror.oracle.points)
    mirror.remove([int(g) for g in rng.choice(live, size=30, replace=False)] + removed[:3])
    mirror.add(points[240:], one_by_one=metric_name == "native")
    mirror.remove([250, 251, 252])
    mirror.check()

    # Saved again after the recovery, which dropped the removed points from the shard files.
    mirror.sharded.save(tmp_path / "saved")
    mirror.sharded = ShardedIndex.load(client, tmp_path / "saved", metric)
    mirror.remove(removed[:3] + [250] + [int(g) for g in rng.choice(sorted(mirror.oracle.points), size=5, replace=False)])
    mirror.add(points[:4])
    mirror.check()


def test_round_robin_by_global_id_unless_a_shard_is_named(client):
    sharded = ShardedIndex(client, 3, vireo.metrics.euclidean)
    assert sharded.add_list(np.arange(14.0).reshape(7, 2)) == list(range(7))
    assert sharded.shard_sizes() == [3, 2, 2]
    assert sharded.add([1.0, 1.0], shard=2) == 7
    assert sharded.add_list([[2.0, 2.0], [3.0, 3.0], [4.0, 4.0]], shard=[0, 0, 1]) == [8, 9, 10]
    assert sharded.shard_sizes() == [5, 3, 3]
    # Ids are never reused: a removed one stays removed and the next point gets a new one.
    assert sharded.remove(10) and not sharded.remove(10)
    assert sharded.add([5.0, 5.0]) == 11
    assert sharded.shard_sizes() == [5, 2, 4]
    assert sharded.nearest([5.0, 5.2])[0] == 11
    assert sharded.nearest_k([1.0, 1.0], 3)[0] == [7, 0, 8]


def test_an_empty_index_answers_nothing_and_nearest_raises(client):
    sharded = ShardedIndex(client, 2, vireo.metrics.euclidean)
    assert (sharded.size(), sharded.list()) == (0, [])
    assert sharded.nearest_k([1.0], 3) == ([], [])
    assert sharded.nearest_r([1.0], 10.0) == ([], [])
    with pytest.raises(RuntimeError, match=NO_NEAREST):
        sharded.nearest([1.0])
    ids = sharded.add_list([[1.0], [2.0], [3.0]])
    assert sharded.nearest_k([2.2], 0) == ([], [])
    assert all(sharded.remove(g) for g in ids)
    assert sharded.size() == 0
    with pytest.raises(RuntimeError, match=NO_NEAREST):
        sharded.nearest([1.0])


REFUSED = {
    "tuple point": ("add", ((1.0, 2.0),), ValueError, r"^Data point must be a 1D NumPy array or a list of floats\.$"),
    "2-D point": ("add", (np.zeros((1, 2)),), ValueError, r"^Data point NumPy array must be 1D\.$"),
    "string coordinate": ("add", (["1.0", 2.0],), RuntimeError, r"^Unable to cast Python instance of type"),
    "bad last element": ("add_list", ([[1.0, 2.0], (2.0, 3.0)],), ValueError, r"^Data point must be"),
    "1-D list of points": ("add_list", (np.zeros(3),), ValueError, r"^add_list expects a 2D NumPy array"),
    "no such shard": ("add_list", ([[1.0, 2.0]], 2), ValueError, r"^shard must be in 0 \.\. 1, not 2$"),
    "one shard too many": ("add_list", ([[1.0, 2.0]], [0, 1]), ValueError, r"^2 shards given for 1 points$"),
    "negative k": ("nearest_k", ([1.0, 2.0], -1), TypeError, r"non-negative"),
    "fractional k": ("nearest_k", ([1.0, 2.0], 2.5), TypeError, r"integer"),
    "string radius": ("nearest_r", ([1.0, 2.0], "1"), TypeError, r"^radius must be a number"),
    # From the metric inside a shard, unchanged.
    "query of another length": ("nearest_k", ([1.0], 1), ValueError, r"^euclidean: the two points must have"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused_calls_raise_and_change_nothing(client, case):
    method, arguments, error, message = REFUSED[case]
    sharded = ShardedIndex(client, 2, vireo.metrics.euclidean)
    sharded.add_list([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
    with pytest.raises(error, match=message):
        getattr(sharded, method)(*arguments)
    assert sharded.size() == 3 and sharded.shard_sizes() == [2, 1]
    assert sharded.add([3.0, 3.0]) == 3


def test_a_metric_error_while_adding_keeps_what_the_other_shards_stored(client):
    sharded = ShardedIndex(client, 2, distributed_metrics.manhattan_refusing_99, **DEEP)
    points = [[1.0, 1.0]] + [[float(i), 2.0] for i in range(7)] + [[99.0, 0.0]]
    # Shard 1 builds its index from eight points in one go and fails: it keeps none of them.
    with pytest.raises(ValueError, match="^a point starting with 99 is refused$"):
        sharded.add_list(points, shard=[0] + [1] * 8)
    assert sharded.size() == 1 and sharded.shard_sizes() == [1, 0]
    assert not sharded.remove(5) and sharded.nearest([0.0, 0.0])[0] == 0
    assert sharded.add([2.0, 2.0]) == 9


class LockedMetric:
    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self, a, b):
        with self.lock:
            return distributed_metrics.manhattan(a, b)


def client_only_metric(tmp_path, monkeypatch):
    """A module-level function of a module that only the client can import."""
    name = "client_only_%s" % uuid.uuid4().hex
    (tmp_path / (name + ".py")).write_text("def metric(a, b):\n    return abs(a[0] - b[0])\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    return importlib.import_module(name).metric


UNSHIPPABLE = {
    "holds a lock": (lambda tmp_path, monkeypatch: LockedMetric(), r"cannot be sent to the Dask workers: TypeError"),
    "not on the workers": (client_only_metric, r"cannot be loaded on worker tcp://.*ModuleNotFoundError"),
    "not callable": (lambda tmp_path, monkeypatch: 42, r"^metric must be callable, not int$"),
}


def shard_keys(client):
    return set(client.run_on_scheduler(lambda dask_scheduler: [k for k in dask_scheduler.tasks if "vireo-shard" in str(k)]))


@pytest.mark.parametrize("case", sorted(UNSHIPPABLE))
def test_a_metric_that_cannot_reach_the_workers_is_refused_before_any_shard_is_made(client, case, tmp_path, monkeypatch):
    make_metric, message = UNSHIPPABLE[case]
    metric = make_metric(tmp_path, monkeypatch)
    before = shard_keys(client)
    with pytest.raises(TypeError, match=message):
        ShardedIndex(client, 2, metric)
    assert not shard_keys(client) - before


def test_lambdas_and_closures_travel_by_value(client):
    weight = 2.0
    metric = lambda a, b: weight * sum(abs(x - y) for x, y in zip(a, b))  # noqa: E731
    points = integer_points(SEED + 3, 60)
    sharded = ShardedIndex(client, 2, metric, **DEEP)
    sharded.add_list(points)
    oracle = Oracle(metric)
    oracle.points = dict(enumerate(points))
    for query in QUERIES:
        assert sharded.nearest_k(query, 5)[0] == oracle.nearest_k(query, 5)
        assert sharded.nearest_r(query, 4.0)[0] == oracle.nearest_r(query, 4.0)


def test_the_manifest_names_the_shard_files_and_maps_their_ids(client, tmp_path):
    sharded = ShardedIndex(client, 2, vireo.metrics.euclidean, seed=7, **DEEP)
    sharded.add_list(integer_points(SEED, 9, dim=2))
    sharded.remove(4)
    sharded.save(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert manifest["version"] == 1 and manifest["shards"] == 2 and manifest["next_global_id"] == 9
    assert manifest["parameters"] == dict(DEEP, rebalancing=False) and manifest["seed"] == 7
    assert manifest["global_ids"] == [[0, 2, 4, 6, 8], [1, 3, 5, 7]]
    assert sorted(os.listdir(tmp_path)) == sorted(manifest["files"] + ["manifest.json"])


def test_an_interrupted_save_leaves_the_previous_save_whole(client, tmp_path):
    points = integer_points(SEED + 4, 80)
    sharded = ShardedIndex(client, 2, vireo.metrics.manhattan, **DEEP)
    sharded.add_list(points[:50])
    sharded.save(tmp_path)
    first_save = sorted(os.listdir(tmp_path))
    sharded.add_list(points[50:])

    def crash(source, target):
        raise OSError("the machine went down")

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(os, "replace", crash)
        with pytest.raises(OSError, match="the machine went down"):
            sharded.save(tmp_path)
    # The new shard files are written, but the manifest still names the old ones.
    assert set(first_save) < set(os.listdir(tmp_path))
    oracle = Oracle(vireo.metrics.manhattan)
    oracle.points = dict(enumerate(points[:50]))
    loaded = ShardedIndex.load(client, tmp_path, vireo.metrics.manhattan)
    assert [loaded.nearest_k(q, 7)[0] for q in QUERIES] == [oracle.nearest_k(q, 7) for q in QUERIES]

    # The next save replaces the old files and removes the left-over ones.
    sharded.save(tmp_path)
    assert len(os.listdir(tmp_path)) == 3 and not set(first_save) - {"manifest.json"} & set(os.listdir(tmp_path))
    oracle.points = dict(enumerate(points))
    loaded = ShardedIndex.load(client, tmp_path, vireo.metrics.manhattan)
    assert [loaded.nearest_k(q, 7)[0] for q in QUERIES] == [oracle.nearest_k(q, 7) for q in QUERIES]


def damage_manifest(change):
    def damage(folder):
        path = folder / "manifest.json"
        manifest = json.loads(path.read_text())
        change(manifest)
        path.write_text(json.dumps(manifest))

    return damage


DAMAGED = {
    "no manifest": (lambda folder: (folder / "manifest.json").unlink(), FileNotFoundError, r"manifest\.json is missing"),
    "shard file missing": (lambda folder: [p.unlink() for p in folder.glob("shard-1-*")], FileNotFoundError, r"shard file .* is missing"),
    "newer version": (damage_manifest(lambda m: m.update(version=2)), ValueError, r"manifest version 2"),
    "shard files swapped": (damage_manifest(lambda m: m["files"].reverse()), ValueError, r"holds 3 identifiers, its manifest entry 4"),
    "id out of range": (damage_manifest(lambda m: m["global_ids"][0].append(99)), ValueError, r"global ids out of range"),
}


@pytest.mark.parametrize("case", sorted(DAMAGED))
def test_loading_a_damaged_save_raises(client, tmp_path, case):
    damage, error, message = DAMAGED[case]
    sharded = ShardedIndex(client, 2, vireo.metrics.euclidean)
    sharded.add_list([[float(i)] for i in range(7)])
    sharded.save(tmp_path)
    damage(tmp_path)
    with pytest.raises(error, match=message):
        ShardedIndex.load(client, tmp_path, vireo.metrics.euclidean)


def wait_for_replacement(client, lost_address, timeout=60):
    """Wait until the nanny has replaced the dead worker (a deadline, not a timed check)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        workers = client.nthreads()
        if len(workers) == 2 and lost_address not in workers:
            return
        time.sleep(0.1)
    raise AssertionError("the cluster did not replace worker %s" % lost_address)


@pytest.mark.slow
def test_a_worker_killed_in_a_query_loses_its_shard_but_not_the_saved_index(tmp_path):
    metric = distributed_metrics.manhattan_or_exit
    points = integer_points(SEED + 5, 120)
    with local_cluster() as client:
        sharded = ShardedIndex(client, 2, metric, **DEEP)
        sharded.add_list(points)
        sharded.save(tmp_path)
        before = [sharded.nearest_k(q, 9) for q in QUERIES]
        # Shard 1 lives on the second worker; a query starting with minus its process id ends it.
        address = sorted(client.nthreads())[1]
        pid = client.run(os.getpid)[address]
        with pytest.raises(RuntimeError, match=r"^shard 1 is lost: its worker %s did not answer" % address):
            sharded.nearest_k([-float(pid), 0.0, 0.0], 3)
        for call in (lambda: sharded.nearest_k(QUERIES[0], 3), lambda: sharded.save(tmp_path)):
            with pytest.raises(RuntimeError, match=r"^shard 1 is lost"):
                call()

        wait_for_replacement(client, address)
        loaded = ShardedIndex.load(client, tmp_path, metric)
        after = [loaded.nearest_k(q, 9) for q in QUERIES]
        assert [ids for ids, _ in after] == [ids for ids, _ in before]
        assert all(np.array_equal(a, b) for (_, x), (_, y) in zip(after, before) for a, b in zip(x, y))
