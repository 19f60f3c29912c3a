"""Under euclidean, a batch that scans the store screens every point by inner products and
measures only those the screen cannot rule out: its answers must be the metric's own to the
last bit (ties by identifier), where the screen's arithmetic loses every digit too."""

import numpy as np
import pytest

import vireo


def oracle(points, ids, queries, k):
    """Every point measured by the metric's own function; ties by identifier."""
    metric = vireo.metrics.euclidean
    distances, found = [], []
    for query in queries:
        measured = [(metric(query, point), ident) for point, ident in zip(points, ids)]
        measured.sort()
        distances.append([d for d, _ in measured[:k]])
        found.append([i for _, i in measured[:k]])
    return np.array(distances), np.array(found)


def cases():
    rng = np.random.default_rng(3)
    # High dimension, so that the tree prunes nothing and the batch scans.
    normal = rng.normal(size=(600, 24))
    # Ties: an integer grid with every point twice.
    grid = rng.integers(0, 3, size=(300, 24)).astype(float)
    grid = np.concatenate([grid, grid[:150]])
    # Cancellation: |q|^2 + |x|^2 - 2 q.x of points far from the origin and close together
    # has no correct digit at all.
    offset = 1e8 + rng.normal(size=(500, 24)) * 1e-3
    # Points equal but for the last bit of one coordinate.
    base = rng.normal(size=24)
    nearly = np.tile(base, (400, 1))
    nearly[np.arange(400), rng.integers(0, 24, 400)] = np.nextafter(base[rng.integers(0, 24, 400)], np.inf)
    nearly[::3] = rng.normal(size=(134, 24))
    # Coordinates too large for the screen (their squares overflow): the plain scan.
    huge = rng.normal(size=(300, 24)) * 1e200
    # Tiny coordinates whose products underflow.
    tiny = rng.normal(size=(300, 24)) * 1e-160
    return {
        "normal": (normal, rng.normal(size=(70, 24)), 10),
        "grid": (grid, grid[::7] + 0.0, 12),
        "grid-half": (grid, grid[::11] + 0.5, 30),
        "offset": (offset, offset[::9] + 1e-4, 10),
        "nearly": (nearly, nearly[::13], 8),
        "huge": (huge, huge[::10] * 0.5, 5),
        "tiny": (tiny, tiny[::10] * 0.5, 5),
    }


CASES = cases()


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", sorted(CASES))
def test_scan_answers_are_the_metrics_own(name, threads):
    points, queries, k = CASES[name]
    index = vireo.Index(vireo.metrics.euclidean)
    index.add(points)
    distances, ids = index.search(queries, k=k, num_threads=threads)
    expected_distances, expected_ids = oracle(points, range(len(points)), queries, k)
    assert distances.tobytes() == expected_distances.tobytes()
    np.testing.assert_array_equal(ids, expected_ids)


def radius_oracle(points, ids, query, radius):
    metric = vireo.metrics.euclidean
    measured = sorted((metric(query, point), ident) for point, ident in zip(points, ids))
    within = [(d, i) for d, i in measured if d <= radius]
    return np.array([d for d, _ in within]), np.array([i for _, i in within], dtype=np.int64)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", sorted(CASES))
def test_screened_radius_answers_are_the_metrics_own(name, threads):
    points, queries, k = CASES[name]
    index = vireo.Index(vireo.metrics.euclidean)
    index.add(points)
    # A radius that holds about k points of the first query: most points lie outside it.
    # Grids put many points exactly on it, which must be found (d <= r).
    radius = float(index.search(queries[0], k=k)[0][-1])
    distances, ids = index.search_radius(queries, radius, num_threads=threads)
    for q, query in enumerate(queries):
        expected_distances, expected_ids = radius_oracle(points, range(len(points)), query, radius)
        assert distances[q].tobytes() == expected_distances.tobytes(), q
        np.testing.assert_array_equal(ids[q], expected_ids)


def test_removed_points_are_never_answers():
    points, queries, k = CASES["grid"]
    index = vireo.Index(vireo.metrics.euclidean)
    index.add(points)
    gone = np.arange(0, len(points), 3)
    index.remove(gone)
    kept = np.setdiff1d(np.arange(len(points)), gone)
    distances, ids = index.search(queries, k=k)
    expected_distances, expected_ids = oracle(points[kept], kept, queries, k)
    assert distances.tobytes() == expected_distances.tobytes()
    np.testing.assert_array_equal(ids, expected_ids)


def test_a_query_the_screen_cannot_take_is_refused_as_the_metric_refuses():
    points, queries, k = CASES["normal"]
    index = vireo.Index(vireo.metrics.euclidean)
    index.add(points)
    query = queries.copy()
    query[40, 3] = np.inf
    with pytest.raises(ValueError, match="^euclidean: a coordinate is not a finite number$"):
        index._core.search(query.ravel(), None, k, 2)
