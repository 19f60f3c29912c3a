"""vireo.Index's pivot table (pivots=p): answers exact against brute force (ties by id,
duplicates, strings), through adds, removals, replacements and rebuilds, files, bytes,
pickles and copies; fewer distance evaluations; the argument checked."""

import copy
import pickle

import numpy as np
import pytest

import vireo
from conftest import CountingDistance, levenshtein

SEED = 20251219


def manhattan(a, b):
    # Exact on integer coordinates: ties are true ties, whatever the order of the sums.
    return float(np.abs(np.asarray(a) - np.asarray(b)).sum())


def grid(n, dimension, seed, side=4):
    """Integer points on a small grid: many duplicates and many equal distances."""
    return np.random.default_rng(seed).integers(0, side, size=(n, dimension)).astype(np.float64)


def words(n, seed):
    rng = np.random.default_rng(seed)
    return ["".join(rng.choice(list("abc"), size=rng.integers(1, 6))) for _ in range(n)]


def oracle_k(points, ids, queries, k, metric):
    """The k nearest by (distance, id) of every query."""
    D = np.array([[metric(q, p) for p in points] for q in queries])
    order = np.lexsort((np.broadcast_to(ids, D.shape), D), axis=1)[:, :k]
    return np.take_along_axis(D, order, 1), ids[order]


def oracle_radius(points, ids, query, radius, metric):
    found = sorted((metric(query, p), i) for p, i in zip(points, ids) if metric(query, p) <= radius)
    return [d for d, _ in found], [i for _, i in found]


def assert_exact(index, points, ids, queries, metric, k=5, radius=2.0):
    D, I = index.search(queries, k=k)
    expected_D, expected_I = oracle_k(points, np.asarray(ids), queries, k, metric)
    np.testing.assert_array_equal(I, expected_I)
    np.testing.assert_array_equal(D, expected_D)
    for q, (d, i) in zip(queries, zip(*index.search_radius(queries, radius))):
        expected_d, expected_i = oracle_radius(points, ids, q, radius, metric)
        assert list(i) == expected_i and list(d) == expected_d


CASES = {
    "grid manhattan": (lambda: grid(600, 3, SEED), lambda: grid(30, 3, SEED + 1), manhattan, {}),
    "grid vectorized": (
        lambda: grid(600, 3, SEED),
        lambda: grid(30, 3, SEED + 1),
        manhattan,
        {"vectorized": True},
    ),
    "levenshtein words": (lambda: words(400, SEED), lambda: words(20, SEED + 1), levenshtein, {}),
    # On a line every triangle is flat: |d(q, p) - d(x, p)| = d(q, x) exactly, so a bound that
    # forgets the float32 rounding of the table (tenths are no float32) rules out answers.
    "collinear tenths": (lambda: tenths(600, SEED), lambda: tenths(40, SEED + 1), manhattan, {}),
}
# The radius of each case's radius searches, where not 2.
RADIUS = {"levenshtein words": 1.0, "collinear tenths": 0.3}


def tenths(n, seed):
    return np.random.default_rng(seed).integers(0, 60, size=(n, 1)) * 0.1


def metric_for(case):
    make_points, make_queries, metric, options = CASES[case]
    if options.get("vectorized"):
        return lambda q, X: np.array([metric(q, x) for x in X])
    return metric


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("pivots", [1, 8, 40])
@pytest.mark.parametrize("degree, leaf_size", [(4, 4), (32, 100)])
def test_answers_are_exact_with_ties_and_duplicates(case, pivots, degree, leaf_size):
    make_points, make_queries, metric, options = CASES[case]
    points, queries = make_points(), make_queries()
    index = vireo.Index(metric_for(case), pivots=pivots, degree=degree, leaf_size=leaf_size, **options)
    ids = index.add(points)
    assert index.pivots == pivots
    assert_exact(index, points, ids, queries, metric, radius=RADIUS.get(case, 2.0))
    # A stored point is its own nearest, among its duplicates too.
    D, I = index.search(points[:20], k=1)
    assert (D[:, 0] == 0).all()


def pivot_ids(index):
    """The ids of the points the index chose as pivots (and still holds)."""
    state = index._core.state()
    slots = state["pivot_slots"]
    return [int(state["ids"][s]) for s in slots if s != 2**32 - 1]


def test_exact_through_adds_removals_replacements_and_rebuilds():
    points = grid(900, 3, SEED)
    queries = grid(25, 3, SEED + 2)
    index = vireo.Index(manhattan, pivots=16, degree=4, leaf_size=8)
    # A first batch with fewer distinct points than pivots: the later ones bring the rest.
    held = {}
    for start, stop in [(0, 3), (3, 10), (10, 400), (400, 900)]:
        new = index.add(points[start:stop])
        held.update(zip(new.tolist(), points[start:stop]))
    assert index._core.state()["pivot_slots"].size == 16

    def check():
        ids = np.array(sorted(held))
        assert_exact(index, [held[i] for i in ids], ids, queries, manhattan)

    check()
    # The pivots themselves leave, then enough others for a rebuild that purges them.
    chosen = pivot_ids(index)
    index.remove(chosen[:8])
    for i in chosen[:8]:
        del held[i]
    check()
    gone = [i for i in sorted(held) if i % 3 != 0]  # past the marks a rebuild purges
    index.remove(gone)
    for i in gone:
        del held[i]
    check()
    assert len(pivot_ids(index)) < 16  # purged pivots keep their distances, not their rows
    # Replacing points (upsert) and adding one by one.
    replaced = sorted(held)[:50]
    fresh = grid(50, 3, SEED + 3)
    index.add(fresh, ids=replaced, upsert=True)
    held.update(zip(replaced, fresh))
    for point in grid(30, 3, SEED + 4):
        held[int(index.add(point)[0])] = point
    check()


def test_a_failed_add_leaves_the_table_as_it_was():
    metric = CountingDistance(manhattan, record=False)
    index = vireo.Index(metric, pivots=8, degree=4, leaf_size=4)
    index.add(grid(5, 3, SEED))  # fewer points than pivots: the next add chooses more
    before = index._core.state()
    for fail_at in (3, 40, 400):
        metric.reset()
        metric.fail_at = fail_at
        with pytest.raises(Exception, match="distance failed"):
            index.add(grid(300, 3, SEED + 1))
        metric.fail_at = None
        after = index._core.state()
        for key in ("pivot_values", "pivot_slots", "pivot_table", "ids"):
            np.testing.assert_array_equal(after[key], before[key])
    ids = index.add(grid(300, 3, SEED + 1))
    points = np.vstack([grid(5, 3, SEED), grid(300, 3, SEED + 1)])
    assert_exact(index, points, np.concatenate([np.arange(5), ids]), grid(10, 3, SEED + 2), manhattan)


def round_trips(index, metric, tmp_path):
    path = tmp_path / "pivots.vireo"
    index.save(path)
    return {
        "file": vireo.Index.load(path, metric),
        "bytes": vireo.Index.from_bytes(index.to_bytes(), metric),
        "verified": vireo.Index.from_bytes(index.to_bytes(), metric, verify=True),
        "pickle": pickle.loads(pickle.dumps(index)),
        "copy": copy.copy(index),
        "deepcopy": copy.deepcopy(index),
    }


def test_round_trips_keep_the_table(tmp_path):
    points = grid(500, 3, SEED)
    index = vireo.Index(manhattan, pivots=12, degree=8, leaf_size=8)
    index.add(points)
    index.remove(np.arange(0, 500, 7))
    queries = grid(20, 3, SEED + 1)
    D, I, E = index.search(queries, k=4, stats=True)
    state = index._core.state()
    for name, other in round_trips(index, manhattan, tmp_path).items():
        assert other.pivots == 12, name
        other_state = other._core.state()
        for key in ("pivots", "pivot_values", "pivot_offsets", "pivot_slots", "pivot_table"):
            np.testing.assert_array_equal(other_state[key], state[key], err_msg=name)
        d, i, e = other.search(queries, k=4, stats=True)
        np.testing.assert_array_equal(i, I)
        np.testing.assert_array_equal(d, D)
        np.testing.assert_array_equal(e, E)


def test_a_state_without_a_table_loads_without_pivots():
    points = grid(300, 3, SEED)
    index = vireo.Index(manhattan, pivots=4)
    index.add(points)
    state = index._core.state()
    # An index without a table writes none: its files are those of before tables.
    plain = vireo.Index(manhattan, pivots=0)
    plain.add(points)
    assert not any(key.startswith("pivot") for key in plain._core.state())
    old = {key: value for key, value in state.items() if not key.startswith("pivot")}
    from vireo._index import GnatIndex

    core = GnatIndex.from_state(manhattan, old)
    assert core.pivots == 0
    D, I = core.search(grid(5, 3, 1).ravel(), None, 3, 1)
    np.testing.assert_array_equal(I, index.search(grid(5, 3, 1), k=3)[1])


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda s: s.update(pivot_table=s["pivot_table"][:-1]), "pivot table of the wrong size"),
        (lambda s: s.update(pivot_slots=s["pivot_slots"] + 10**6), "pivot slot out of range"),
        (lambda s: s.update(pivot_offsets=s["pivot_offsets"][:-1]), "pivot offsets of the wrong size"),
        (lambda s: s.update(pivots=2), "more pivots than the index takes"),
        (lambda s: s.update(pivots=5000), "more pivots than an index takes"),
        (lambda s: s["pivot_table"].__setitem__(7, np.inf), "a pivot distance out of range"),
    ],
)
def test_a_damaged_table_is_refused(damage, message):
    index = vireo.Index(manhattan, pivots=4)
    index.add(grid(100, 3, SEED))
    state = index._core.state()
    damage(state)
    from vireo._index import GnatIndex

    with pytest.raises(ValueError, match=message):
        GnatIndex.from_state(manhattan, state)


def test_verify_measures_the_table_again(tmp_path):
    index = vireo.Index(manhattan, pivots=4)
    index.add(grid(100, 3, SEED))
    state = index._core.state()
    table = state["pivot_table"].copy()
    table[4 * 10 + 1] += 1.0  # point 10's distance to pivot 1
    state["pivot_table"] = table
    from vireo._index import GnatIndex

    GnatIndex.from_state(manhattan, state)  # consistent enough to load unverified
    with pytest.raises(ValueError, match="the pivot table does not hold for its points"):
        GnatIndex.from_state(manhattan, state, verify=True)


def uniform(n, dimension, seed):
    return np.random.default_rng(seed).random((n, dimension))


def euclidean(a, b):
    return float(np.sqrt(((a - b) ** 2).sum()))


def test_pivots_need_fewer_evaluations_to_search_and_few_more_to_build():
    points, queries = uniform(4000, 8, SEED), uniform(40, 8, SEED + 1)
    counts = {}
    # Today's defaults without a table, and a table over one large leaf (the layout that
    # measured fewest evaluations with a table).
    for pivots, layout in ((0, {}), (32, {"degree": 2, "leaf_size": 4000})):
        metric = CountingDistance(euclidean, record=False)
        index = vireo.Index(metric, pivots=pivots, **layout)
        index.add(points)
        built = metric.count
        assert index.build_evaluations["total"] == built
        assert index.build_evaluations["pivots"] <= pivots * len(points)
        assert (index.build_evaluations["pivots"] == 0) == (pivots == 0)
        _, I, E = index.search(queries, k=1, stats=True)
        _, _, R = index.search_radius(queries, 0.3, stats=True)
        counts[pivots] = (built, np.median(E), np.median(R), I)
    np.testing.assert_array_equal(counts[0][3], counts[32][3])
    # The table costs at most p evaluations per point to build...
    assert counts[32][0] - counts[0][0] <= 32 * len(points)
    # ... and saves several times that many per query.
    assert counts[32][1] * 5 < counts[0][1], (counts[32][1], counts[0][1])
    assert counts[32][2] * 3 < counts[0][2], (counts[32][2], counts[0][2])


def test_a_search_measures_the_smallest_bounds_first_across_leaves():
    # Words of an 8-letter alphabet in many leaves, whose points' lower bounds interleave. A
    # search that measured each leaf's points down to its own bound before reading the next
    # leaf would measure more than a search of one leaf does, beyond the tree's own pivots.
    Levenshtein = pytest.importorskip("rapidfuzz.distance").Levenshtein
    rng = np.random.default_rng(3)
    letters = list("abcdefgh")
    points = sorted({"".join(rng.choice(letters, size=rng.integers(3, 9))) for _ in range(2600)})[:2000]
    queries = ["".join(rng.choice(letters, size=rng.integers(3, 9))) for _ in range(40)]
    counts = {}
    for leaf_size in (len(points), 250):
        index = vireo.Index(Levenshtein.distance, pivots=16, degree=2, leaf_size=leaf_size)
        index.add(points)
        nodes = len(index._core.state()["radii"]) // 2
        D, _, E = index.search(queries, k=1, stats=True)
        counts[leaf_size] = (E.sum(), nodes, D)
    (single, _, expected), (many, nodes, D) = counts[len(points)], counts[250]
    np.testing.assert_array_equal(D, expected)
    assert nodes > 8
    assert many <= single + nodes * len(queries) / 4, (many, single, nodes)


def test_defaults_follow_the_metric():
    assert vireo.Index("euclidean").pivots == 0
    assert vireo.Index("levenshtein").pivots == 0
    python = vireo.Index(euclidean)
    assert python.pivots is None  # points of either kind, until the first add
    python.add(uniform(10, 2, SEED))
    assert python.pivots == vireo.index.VECTOR_PIVOTS
    text = vireo.Index(levenshtein)
    text.add(["ab", "abc"])
    assert text.pivots == vireo.index.SEQUENCE_PIVOTS
    assert vireo.Index(euclidean, pivots=0).pivots == 0


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, ValueError, "pivots must be >= 0"),
        (1025, ValueError, "pivots must be <= 1024"),
        (2.5, TypeError, "pivots must be an int"),
        ("8", TypeError, "pivots must be an int"),
        (True, TypeError, "pivots must be an int"),
    ],
)
def test_bad_pivots_are_refused(value, error, message):
    with pytest.raises(error, match=message):
        vireo.Index(euclidean, pivots=value)
