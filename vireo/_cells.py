"""Segments as metric cells, and the bound that lets a search skip them.

`build` (and `add`) of points held on the client partitions them into cells: centres are
drawn from a sample by k-means++ seeding in the index's own metric (each next centre drawn
with a probability proportional to its squared distance to the nearest centre so far, from
a generator seeded by the index's seed, so a rebuild gives the same cells), for Euclidean
vectors improved by k-means iterations on the sample, and every point joins its nearest
centre (ties: the first centre). A cell larger than `segment_size` is cut
into several segments of that cell.

Each segment records a `pivot` (its cell's centre, or a point of the segment) with the
largest and the smallest distance from it to the segment's points (`radius` and
`inner_radius`, the distances also in quantiles), and the `partition` its cell is of (one
per build or add). For a query q at distance d from the pivot, the triangle inequality
bounds the distance to every point of the segment from below by ``max(d - radius,
inner_radius - d, 0)`` in any metric, and, as every point of a cell is at least as near its
centre as any other centre c of its partition, by ``(d - d(q, c)) / 2``: a segment whose bound exceeds the
current k-th distance (or the radius) holds no answer. The bound is lowered by a relative
margin far above rounding, so that rounding never skips a segment that holds a tie.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._index_metric import native_name
from .index import Index

__all__ = ["partition", "lower_bounds"]

# Sample points per cell from which the centres are drawn.
SAMPLE_PER_CELL = 64
# The most sample points (the seeding costs cells x sample distances).
SAMPLE_LIMIT = 20_000
# k-means iterations on the sample after the seeding (Euclidean vectors only).
LLOYD_ITERATIONS = 10
# Relative margin taken off every bound: rounding of a distance is about 1e-16 relative.
BOUND_MARGIN = 1e-9

Distances = NDArray[np.float64]


def _rows(points: Any, positions: Any) -> Any:
    if isinstance(points, list):
        return [points[int(i)] for i in positions]
    return points[np.asarray(positions, dtype=np.int64)]


def _distances_to_all(index: Index, query: Any, count: int) -> Distances:
    """The distances from `query` to points 0 .. count - 1 of `index`, by point."""
    distances, ids = index.search(query, k=count)
    answer = np.empty(count)
    answer[ids] = distances
    return answer


def choose_centres(points: Any, cells: int, metric: Any, seed: int) -> Any:
    """At most `cells` centres among `points` by k-means++ seeding on a sample (fewer when
    the sample has fewer distinct points)."""
    count = len(points)
    rng = np.random.default_rng(seed)
    size = min(count, max(SAMPLE_PER_CELL * cells, 1), SAMPLE_LIMIT)
    sample_positions = np.sort(rng.choice(count, size=size, replace=False))
    sample = _rows(points, sample_positions)
    sample_index = Index(metric)
    sample_index.add(sample)
    chosen = [int(rng.integers(size))]
    nearest = _distances_to_all(sample_index, sample_index[chosen[0]], size)
    while len(chosen) < cells:
        weights = nearest * nearest
        total = float(weights.sum())
        if not total > 0:  # every sample point is a centre already
            break
        following = int(rng.choice(size, p=weights / total))
        chosen.append(following)
        nearest = np.minimum(nearest, _distances_to_all(sample_index, sample_index[following], size))
    centres = _rows(sample, chosen)
    if is_euclidean(metric) and not isinstance(sample, list):
        centres = _lloyd(np.asarray(sample, dtype=np.float64), np.asarray(centres, dtype=np.float64), metric)
    return centres


def is_euclidean(metric: Any) -> bool:
    """Whether `metric` is vireo.metrics.euclidean (or its name): the metric whose cells
    k-means iterations improve and whose bisecting hyperplanes bound them."""
    return "euclidean" in (metric if isinstance(metric, str) else None, native_name(metric))


def _lloyd(sample: Distances, centres: Distances, metric: Any) -> Distances:
    """k-means (Lloyd) iterations on the sample from the seeded centres: each centre moves to
    the mean of the sample points nearest it (a centre no point is nearest stays), which
    for the Euclidean distance makes cells rounder and more even, so that a query's k
    nearest lie in fewer of them. The centres need not be points: a cell's bounds hold for
    any pivot."""
    for _ in range(LLOYD_ITERATIONS):
        index = Index(metric)
        index.add(centres)
        _, nearest = index.search(sample, k=1)
        members = nearest[:, 0]
        counts = np.bincount(members, minlength=len(centres)).astype(np.float64)
        sums = np.zeros_like(centres)
        np.add.at(sums, members, sample)
        moved = np.where(counts[:, np.newaxis] > 0, sums / np.maximum(counts, 1)[:, np.newaxis], centres)
        if np.array_equal(moved, centres):
            break
        centres = moved
    return centres


def partition(points: Any, segment_size: int, metric: Any, seed: int) -> List[Tuple[NDArray[np.int64], Optional[Any]]]:
    """The segments of `points` as cells: (positions of its points, ascending; its centre),
    each of at most `segment_size` points. One segment's worth of points is one segment
    (centre None: the segment chooses its pivot)."""
    count = len(points)
    if count <= segment_size:
        return [(np.arange(count, dtype=np.int64), None)] if count else []
    cells = -(-count // segment_size)
    centres = choose_centres(points, cells, metric, seed)
    centre_index = Index(metric)
    centre_index.add(centres)
    _, nearest = centre_index.search(points, k=1)
    cell_of = nearest[:, 0]
    segments: List[Tuple[NDArray[np.int64], Optional[Any]]] = []
    for cell in range(len(centre_index)):
        members = np.flatnonzero(cell_of == cell)
        for start in range(0, len(members), segment_size):
            segments.append((members[start : start + segment_size], centres[cell]))
    return segments


def lower_bounds(to_pivots: Distances, entries: List[Dict[str, Any]], euclidean: bool = False) -> Distances:
    """(queries x segments) lower bounds on the distance from each query to any point of
    each segment, from the queries' distances to the segments' pivots (a segment without a
    pivot: 0, visited always). `euclidean`: the metric is the Euclidean distance on vectors,
    where a cell lies on its side of the bisecting hyperplane of its centre and any other
    centre of its partition, a bound far tighter than the one that holds in any metric."""
    radius = np.array([entry.get("radius", np.inf) if "pivot" in entry else np.inf for entry in entries], dtype=np.float64)
    inner = np.array([entry.get("inner_radius", 0.0) if "pivot" in entry else 0.0 for entry in entries], dtype=np.float64)
    with np.errstate(invalid="ignore"):
        bound = np.maximum(np.maximum(to_pivots - radius, inner - to_pivots), 0.0)
        # The cells of one partition: each point is at least as near its own centre c_j as
        # any other centre c_i of the partition, so d(q, p) >= (d(q, c_j) - d(q, c_i)) / 2.
        partitions: Dict[str, List[int]] = {}
        for column, entry in enumerate(entries):
            if entry.get("partition") and "pivot" in entry:
                partitions.setdefault(entry["partition"], []).append(column)
        for columns in partitions.values():
            if len(columns) > 1:
                nearest = to_pivots[:, columns].min(axis=1, keepdims=True)
                bound[:, columns] = np.maximum(bound[:, columns], (to_pivots[:, columns] - nearest) / 2)
                if euclidean:
                    bound[:, columns] = np.maximum(bound[:, columns], _hyperplane_bounds(to_pivots[:, columns], [entries[c]["pivot"] for c in columns]))
    bound = np.nan_to_num(bound, nan=0.0, posinf=np.inf)
    # A bound of a rounded computation is lowered by a margin far above its rounding.
    return np.maximum(bound - BOUND_MARGIN * (to_pivots + np.where(np.isinf(radius), 0.0, radius)), 0.0)


# The nearest centres of a query against which each cell's bisecting hyperplane is measured
# (each is a bound; their largest is kept): the cost is queries x cells x this.
HYPERPLANE_CENTRES = 3
# Centres nearer each other than this fraction of the query's distances to them give no
# hyperplane bound: its rounding error grows as their distance shrinks.
HYPERPLANE_SEPARATION = 1e-3


def _hyperplane_bounds(to_centres: Distances, centres: List[Any]) -> Distances:
    """(queries x cells) Euclidean lower bounds: a point of cell j is no farther from centre
    c_j than from any other centre c_i, so it lies in the half-space on c_j's side of their
    bisecting hyperplane, which is (d(q, c_j)^2 - d(q, c_i)^2) / (2 d(c_i, c_j)) away from
    a query q on the other side; taken for the query's nearest few centres c_i."""
    points = np.asarray(centres, dtype=np.float64)
    between = np.sqrt(np.maximum(((points[:, np.newaxis, :] - points[np.newaxis, :, :]) ** 2).sum(axis=2), 0.0))
    squared = to_centres * to_centres
    bound = np.zeros_like(to_centres)
    nearest = np.argsort(to_centres, axis=1, kind="stable")[:, :HYPERPLANE_CENTRES]
    rows = np.arange(len(to_centres))
    for rank in range(nearest.shape[1]):
        other = nearest[:, rank]
        separation = between[other]  # (queries x cells): d(c_i, c_j) for this c_i
        usable = separation > HYPERPLANE_SEPARATION * (to_centres + to_centres[rows, other][:, np.newaxis])
        with np.errstate(divide="ignore", invalid="ignore"):
            plane = (squared - squared[rows, other][:, np.newaxis]) / (2 * separation)
        bound = np.maximum(bound, np.where(usable, plane, 0.0))
    return bound
