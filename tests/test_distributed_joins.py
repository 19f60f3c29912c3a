"""DistributedIndex.pairs_within: every pair within r over pairs of segments, equal to brute force
(ties, duplicates across segments, removed points, own ids, str), with the pairs of segments
its cells' bounds rule out never measured, and each pair's task on a home of one of its
segments."""

import math
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import distributed_metrics  # noqa: E402
import vireo  # noqa: E402
from conftest import euclidean, manhattan, run_python  # noqa: E402
from test_distributed import SEED, clustered_points, client, integer_points, sequences, thread_cluster, words  # noqa: E402, F401
from vireo._distributed_joins import PairWork, _assigned, measure_pairs, pair_lower_bounds, pivot_distances  # noqa: E402
from vireo._segments import SegmentCache  # noqa: E402
from vireo._storage import Location  # noqa: E402
from vireo.distributed import DistributedIndex, SegmentPairStats, build  # noqa: E402

SMALL = dict(degree=4, leaf_size=5, segment_size=40)
RADII = [0.0, 1.0, 2.5]
VECTOR_METRICS = {
    "manhattan": ("manhattan", manhattan),
    "euclidean": ("euclidean", euclidean),
    "python": (distributed_metrics.manhattan, manhattan),
}


def brute_force_pairs(live, radii, metric):
    """For each radius, every pair of the points `live` (by id) within it: (i, j, d), i < j,
    sorted by (i, j); every distance measured once."""
    ids = sorted(live)
    found = [(a, b, metric(live[a], live[b])) for n, a in enumerate(ids) for b in ids[n + 1 :]]
    i, j, d = (np.array(column, dtype=dtype).reshape(-1) for column, dtype in zip(zip(*found) if found else ((), (), ()), (np.int64, np.int64, np.float64)))
    return [(i[d <= r], j[d <= r], d[d <= r]) for r in radii]


def assert_pairs_exact(index, live, metric, radii=RADII):
    for r, expected in zip(radii, brute_force_pairs(live, radii, metric)):
        got = index.pairs_within(r)
        for g, e in zip(got, expected):
            assert g.dtype == e.dtype
            np.testing.assert_array_equal(g, e)


def points_with_duplicates(seed, n, dim=3):
    """An integer grid whose last fifth repeats its first: with slices, each duplicate lies in
    another segment than its twin."""
    points = integer_points(seed, n, dim)
    points[-n // 5 :] = points[: n // 5]
    return points


@pytest.mark.parametrize("cells", [True, False], ids=["cells", "slices"])
@pytest.mark.parametrize("metric_name", sorted(VECTOR_METRICS))
def test_pairs_are_brute_force_with_ties_duplicates_own_ids_removals_and_compaction(client, tmp_path, metric_name, cells):
    metric, oracle = VECTOR_METRICS[metric_name]
    points = points_with_duplicates(SEED + 40, 200)
    ids = np.random.default_rng(SEED + 41).permutation(10_000)[:200] * 3 + 7  # own ids, not in row order
    index = build(client, points, tmp_path, metric, ids=ids, cells=cells, **SMALL)
    assert len(index.segments) >= 5
    live = dict(zip(ids.tolist(), points))
    assert_pairs_exact(index, live, oracle)
    added = integer_points(SEED + 42, 30)
    for i, point in zip(index.add(added).tolist(), added):
        live[i] = point
    gone = ids[::4].tolist() + [max(live)]
    index.remove(gone)
    for i in gone:
        del live[i]
    assert_pairs_exact(index, live, oracle)
    single = vireo.Index(metric)  # the in-process join of the same live points agrees
    single.add(np.array([live[i] for i in sorted(live)]), ids=sorted(live))
    assert all(np.array_equal(a, b) for a, b in zip(index.pairs_within(1.0), single.pairs_within(1.0)))
    assert index.compact() > 0
    assert_pairs_exact(index, live, oracle, radii=[1.0])
    reopened = DistributedIndex.open(client, tmp_path, None if isinstance(metric, str) else metric)
    assert_pairs_exact(reopened, live, oracle, radii=[0.0])
    reopened.close()
    index.close()


@pytest.mark.parametrize(
    "make, metric, oracle",
    [
        (words, "levenshtein", distributed_metrics.levenshtein),
        (words, distributed_metrics.levenshtein, distributed_metrics.levenshtein),
        (sequences, "levenshtein", distributed_metrics.levenshtein),
    ],
    ids=["str, levenshtein", "str, own metric", "sequences, levenshtein"],
)
def test_str_and_sequences_pair_exactly(client, tmp_path, make, metric, oracle):
    points = make(SEED + 43, 150)  # short words over three letters: duplicates, the empty word
    with build(client, points, tmp_path, metric, **SMALL) as index:
        live = dict(enumerate(points))
        assert_pairs_exact(index, live, oracle, radii=[0.0, 1.0, 2.0])
        index.remove(list(range(0, 150, 7)))
        for i in range(0, 150, 7):
            del live[i]
        assert_pairs_exact(index, live, oracle, radii=[1.0])


def test_cells_bounds_rule_out_pairs_of_segments_and_every_pair_is_measured_when_none_applies(client, tmp_path):
    points = clustered_points(SEED + 44, 240)  # four clumps 100 apart
    with build(client, points, tmp_path, "manhattan", segment_size=30) as index:
        segments = len(index.segments)
        live = dict(enumerate(points))
        i, j, d, stats = index.pairs_within(2.0, stats=True)
        assert isinstance(stats, SegmentPairStats) and stats.total == segments * (segments + 1) // 2
        # Pairs of cells of different clumps are never measured.
        assert segments <= stats.measured <= stats.total // 2
        expected = brute_force_pairs(live, [2.0], manhattan)[0]
        assert all(np.array_equal(a, b) for a, b in zip((i, j, d), expected))
        assert index.pairs_within(1000.0, stats=True, max_pairs=10**6)[3] == (stats.total, stats.total)
        # A segment of one live point has no pair of its own, and none is measured.
        held = [live for _, live in index._live_ids()]
        index.remove(np.concatenate(held[2:] + [held[0][1:]]))
        assert index.pairs_within(1000.0, stats=True)[3] == (2, 3)  # not segment 0 with itself
        index.remove(index.ids()[:-1])
        assert len(index) == 1 and [len(a) for a in index.pairs_within(1000.0)] == [0, 0, 0]
        index.remove(index.ids())
        got = index.pairs_within(1.0, stats=True)
        assert [(len(a), a.dtype) for a in got[:3]] == [(0, np.int64), (0, np.int64), (0, np.float64)]
        assert got[3] == (0, 0)


@pytest.mark.parametrize(
    "metric, oracle, make",
    [
        ("manhattan", manhattan, lambda seed: clustered_points(seed, 240)),
        ("euclidean", euclidean, lambda seed: points_with_duplicates(seed, 240, dim=2) * [1.0, 3.0]),
        ("chebyshev", lambda a, b: float(np.abs(np.asarray(a) - np.asarray(b)).max()), lambda seed: integer_points(seed, 240)),
        ("levenshtein", distributed_metrics.levenshtein, lambda seed: words(seed, 240, lengths=(1, 3, 5, 7))),
    ],
    ids=["manhattan clumps", "euclidean grid", "chebyshev grid", "levenshtein words"],
)
def test_the_bound_of_a_pair_of_segments_never_exceeds_the_distance_between_their_points(tmp_path, metric, oracle, make):
    """Cells of one partition, two builds (two partitions) and slices without cells: the bound
    is a lower bound of every cross distance, and tight enough to rule some pairs out."""
    points = make(SEED + 45)
    half = len(points) // 2
    with build(None, points[:half], tmp_path, metric, segment_size=20) as index:
        index.add(points[half:])
        entries = [entry for entry, _ in index._live_ids()]
        members = [[points[int(i)] for i in live] for _, live in index._live_ids()]
        bounds = pair_lower_bounds(pivot_distances(entries, metric, not isinstance(points, list)), entries)
        assert np.allclose(bounds, bounds.T) and (np.diag(bounds) == 0).all()
        nearest = np.array([[min(oracle(p, q) for p in a for q in b) for b in members] for a in members])
        assert (bounds <= nearest).all()
        assert (bounds > 0).any()


def test_copies_of_a_python_metric_in_the_opened_segments_still_join(tmp_path):
    """A worker opens each segment with the copy of a lambda its task received: a join of two
    segments opened by different tasks reads one again with the other's metric."""
    points = integer_points(SEED + 46, 60)
    with build(None, points, tmp_path, lambda a, b: manhattan(a, b), segment_size=30, cells=False) as index:
        index.remove([3, 40])
        first, second = index.segments
        cache = SegmentCache()
        location = Location(str(tmp_path), None)
        copies = [lambda a, b: manhattan(a, b), lambda a, b: manhattan(a, b)]
        for entry, copy in zip((first, second), copies):
            measure_pairs(PairWork(location, copy, 0.0, 10, cache, [(entry, None)]))  # opened with its own copy
        i, j, d = measure_pairs(PairWork(location, copies[1], 2.0, 10**6, cache, [(first, second)]))
        live = {k: p for k, p in enumerate(points) if k not in (3, 40)}
        expected = [(a, b) for a in live for b in live if a < 30 <= b and manhattan(live[a], live[b]) <= 2.0]
        assert sorted(zip(i.tolist(), j.tolist())) == sorted(expected)


def test_each_pair_goes_to_a_home_of_one_of_its_segments_and_loads_stay_even(thread_cluster, tmp_path):
    cores = {"tcp://a": 2, "tcp://b": 1, "tcp://c": 1}
    names = ["s%d" % n for n in range(8)]
    homes = {name: [sorted(cores)[n % 3]] for n, name in enumerate(names)}
    pairs = [(a, None) for a in range(8)] + [(a, b) for a in range(8) for b in range(a + 1, 8) if (a + b) % 3]
    costs = [float(1 + (a * 7 + (b or 0)) % 5) for a, b in pairs]
    groups = _assigned(pairs, costs, names, homes, cores)
    assert sorted(n for _, group in groups for n in group) == list(range(len(pairs)))
    for worker, group in groups:
        for n in group:
            a, b = pairs[n]
            assert worker in homes[names[a]] + ([] if b is None else homes[names[b]])
    tasks = {worker: sum(1 for w, _ in groups if w == worker) for worker in cores}
    assert all(1 <= tasks[worker] <= cores[worker] for worker in cores)
    per_thread = [sum(costs[n] for w, g in groups if w == worker for n in g) / cores[worker] for worker in cores]
    assert max(per_thread) <= 2 * min(per_thread)
    # On a cluster: each worker opens the segments placed on it (each measured with itself
    # there) and only those paired with one of them.
    points = clustered_points(SEED + 47, 240)
    with build(thread_cluster, points, tmp_path, "manhattan", segment_size=30) as index:
        index.pairs_within(2.0)
        entries = index.segments
        bounds = pair_lower_bounds(pivot_distances(entries, "manhattan", True), entries)
        placed = index.placement()
        opened = thread_cluster.run(vireo.distributed.cached_segments)
        for worker, held in opened.items():
            own = {n for n, entry in enumerate(entries) if worker in placed[entry["name"]]}
            partners = {m for n in own for m in range(len(entries)) if bounds[n, m] <= 2.0}
            mine = {n for n, entry in enumerate(entries) if index._location.url_of(entry["index"]) in held}
            assert own <= mine <= own | partners


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda index: index.pairs_within(-1.0), ValueError, r"^r must be a distance \(>= 0\), not -1.0$"),
        (lambda index: index.pairs_within(math.nan), ValueError, r"^r must be a distance \(>= 0\), not nan$"),
        (lambda index: index.pairs_within("1"), TypeError, r"^r must be a real number, not str$"),
        (lambda index: index.pairs_within(1.0, max_pairs=-1), ValueError, r"^max_pairs must be >= 0"),
        (lambda index: index.pairs_within(1.0, max_pairs=2.5), TypeError, r"^max_pairs must be an int"),
        (lambda index: index.pairs_within(1.0, stats=1), TypeError, r"^stats must be a bool, not int$"),
        # Past the limit within one segment's task, and only in the total of all of them.
        (lambda index: index.pairs_within(1000.0, max_pairs=100), ValueError,
         r"^more than max_pairs=100 pairs lie within the radius: raise max_pairs or lower the radius$"),
        (lambda index: index.pairs_within(0.0, max_pairs=len(index.pairs_within(0.0)[0]) - 1), ValueError,
         r"^more than max_pairs=\d+ pairs lie within the radius"),
    ],
)
def test_bad_arguments_and_too_many_pairs_are_refused_clearly(client, tmp_path, call, error, message):
    points = clustered_points(SEED + 48, 200)
    with build(client, points, tmp_path, "manhattan", segment_size=25) as index:
        within = len(index.pairs_within(0.0)[0])  # 18, at most 5 in one pair of segments
        with pytest.raises(error, match=message):
            call(index)
        assert index.version == 1
        assert len(index.pairs_within(0.0, max_pairs=within)[0]) == within  # the limit is inclusive


def test_a_join_past_its_timeout_raises_in_time(thread_cluster, tmp_path):
    gate = distributed_metrics.GATE  # the metric answers only while it is set
    gate.set()
    try:
        index = build(thread_cluster, integer_points(SEED + 49, 60), tmp_path, distributed_metrics.manhattan_gated, segment_size=30)
        expected = index.pairs_within(1.0)
        gate.clear()
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=r"^the tasks did not finish within 0\.3 s$"):
            index.pairs_within(1.0, timeout=0.3)
        assert time.monotonic() - started < 3
    finally:
        gate.set()
    assert all(np.array_equal(a, b) for a, b in zip(index.pairs_within(1.0, timeout=30), expected))
    index.close()


INTERRUPTED = """
import os, signal, tempfile, threading, time
import numpy as np
import vireo, vireo.distributed
slow = []
def manhattan(a, b):
    if slow:
        time.sleep(0.002)
    return float(np.abs(np.asarray(a) - np.asarray(b)).sum())
points = np.random.default_rng(1).integers(0, 6, size=(600, 3)).astype(float)
with tempfile.TemporaryDirectory() as folder:
    index = vireo.distributed.build(None, points, folder + "/index", manhattan, segment_size=20, cells=False)
    slow.append(True)  # now each of the 465 joins of pairs of segments takes about a second
    fired = []
    def interrupt():
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, interrupt).start()
    started = time.monotonic()
    try:
        index.pairs_within(100.0)
    except KeyboardInterrupt:
        print("interrupted %.3f after the signal" % (time.monotonic() - fired[0]))
    else:
        print("not interrupted after %.1f s" % (time.monotonic() - started))
        raise SystemExit(1)
    slow.clear()
    single = vireo.Index(manhattan)
    single.add(points)
    assert all((a == b).all() for a, b in zip(index.pairs_within(0.0), single.pairs_within(0.0)))
    index.close()  # waits for the joins that were running, not for those cancelled
print("closed %.1f after the signal" % (time.monotonic() - fired[0]))
"""


def test_ctrl_c_stops_a_join_and_cancels_the_joins_not_started():
    result = run_python(INTERRUPTED, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert float(result.stdout.split("interrupted ")[1].split()[0]) < 1.0, result.stdout
    assert float(result.stdout.split("closed ")[1].split()[0]) < 8.0, result.stdout  # all of them: 30 s
