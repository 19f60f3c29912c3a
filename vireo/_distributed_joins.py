"""Every pair of points within a radius of a distributed index, as tasks over pairs of segments.

Each pair of points lies in exactly one pair of segments (a segment with itself, or two of
them), so the answer is the union of one join per pair of segments: a segment with itself is
`vireo.Index.pairs_within` of its tree, two segments are `vireo.Index.join` of their two
trees (a dual-tree traversal in both cases). Pairs of segments far apart against their
radii need no measuring at all (clumped points, low intrinsic dimension, many cells; in
8-D uniform points each cell reaches most of the space and none is ruled out): from the
distance D between their pivots and their covering and inner radii (R, r_in), the
triangle inequality puts every point of one at least

    max(D - R_a - R_b, r_in_a - D - R_b, r_in_b - D - R_a)

from every point of the other, in any metric; and two cells of one partition (every point at
least as near its own centre as the other's) lie at least ``D / 2 - min(R_a, R_b)`` apart
(in Euclidean space that is what the bisecting hyperplane between their two centres gives:
the cells' own balls cut it no tighter). A pair whose bound, lowered by a margin far above
rounding, exceeds the radius holds no answer and is never measured.

The pairs left go to the workers as searches do (see vireo._placement): each to a home of one
of its two segments (the one with less work so far), each worker's pairs in as many tasks
as it has threads. Removed points are marked in each segment's tree (see
vireo._segments.OpenedSegment), so they never appear.
"""

from __future__ import annotations

import contextlib
import time
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from ._cells import BOUND_MARGIN
from ._joins import DEFAULT_MAX_PAIRS, _max_pairs, _radius
from ._point_sets import VECTORS
from ._segments import TASK_THREADS, OpenedSegment, SegmentCache, _checked, open_segment
from ._storage import Location
from ._tasks import DaskTasks, Tasks
from .index import Index

if TYPE_CHECKING:  # pragma: no cover
    from .distributed import DistributedIndex

__all__ = ["DEFAULT_MAX_PAIRS", "SegmentPairStats", "pairs_within", "pair_lower_bounds", "pivot_distances", "measure_pairs"]

Ids = NDArray[np.int64]
Distances = NDArray[np.float64]
Pairs = Tuple[Ids, Ids, Distances]
Entry = Dict[str, Any]


class SegmentPairStats(NamedTuple):
    """How many pairs of segments a `DistributedIndex.pairs_within` measured, of all of them.

    Parameters
    ----------
    measured : int
        The pairs of segments joined (a segment with itself counted when it holds two live
        points); the others were ruled out by their cells' bounds.
    total : int
        The pairs of live segments, each segment with itself included: s (s + 1) / 2 of s.

    Raises
    ------
    Nothing of its own: `pairs_within` makes it.
    """

    measured: int
    total: int


def pivot_distances(entries: List[Entry], metric: Any, vectors: bool) -> Distances:
    """(segments x segments) distances between the segments' pivots (0 where a segment has no
    pivot: its bounds are then never used)."""
    count = len(entries)
    between = np.zeros((count, count))
    with_pivot = [number for number, entry in enumerate(entries) if "pivot" in entry]
    if len(with_pivot) < 2:
        return between
    pivots = [entries[number]["pivot"] for number in with_pivot]
    index = Index(metric)
    if vectors:
        rows: Any = np.asarray(pivots, dtype=np.float64)
    else:
        rows = [pivot if isinstance(pivot, str) else np.asarray(pivot, dtype=np.float64) for pivot in pivots]
    index.add(rows)
    distances, found = index.search(rows, k=len(with_pivot))
    columns = np.asarray(with_pivot, dtype=np.int64)
    block = np.zeros((len(with_pivot), len(with_pivot)))
    np.put_along_axis(block, found, distances, axis=1)
    between[np.ix_(columns, columns)] = block
    return between


def pair_lower_bounds(between: Distances, entries: List[Entry]) -> Distances:
    """(segments x segments) lower bounds on the distance between any point of one segment and
    any point of the other, from the distances between their pivots (`between`); 0 on the
    diagonal and for a segment without a pivot (always measured)."""
    has_pivot = np.array(["pivot" in entry for entry in entries], dtype=bool)
    radius = np.array([float(entry.get("radius", np.inf)) if "pivot" in entry else np.inf for entry in entries])
    inner = np.array([float(entry.get("inner_radius", 0.0)) if "pivot" in entry else 0.0 for entry in entries])
    ra, rb = radius[:, np.newaxis], radius[np.newaxis, :]
    with np.errstate(invalid="ignore"):
        bound = np.maximum.reduce([between - ra - rb, inner[:, np.newaxis] - between - rb, inner[np.newaxis, :] - between - ra])
        # Cells of one partition: a point of cell a is no farther from its centre c_a than from
        # c_b, so for q of cell b, 2 d(p, q) >= d(q, c_a) - d(q, c_b) >= D - 2 d(q, c_b).
        partitions = np.array([str(entry.get("partition") or "") for entry in entries], dtype=object)
        same = (partitions[:, np.newaxis] == partitions[np.newaxis, :]) & (partitions[:, np.newaxis] != "")
        bound = np.where(same, np.maximum(bound, between / 2 - np.minimum(ra, rb)), bound)
    bound = np.nan_to_num(bound, nan=0.0, posinf=np.inf, neginf=0.0)
    known = has_pivot[:, np.newaxis] & has_pivot[np.newaxis, :]
    # A bound of rounded distances is lowered by a margin far above their rounding.
    scale = between + np.where(np.isinf(ra), 0.0, ra) + np.where(np.isinf(rb), 0.0, rb)
    bound = np.where(known, np.maximum(bound - BOUND_MARGIN * scale, 0.0), 0.0)
    np.fill_diagonal(bound, 0.0)
    return bound


class PairWork:
    """The pairs of segments of one task and what measuring them needs, in one object (Dask
    looks for futures through every list and dict of a task's arguments, and the entries are
    many of them; see vireo._segments.Visit)."""

    __slots__ = ("location", "metric", "radius", "limit", "cache", "pairs")

    def __init__(
        self,
        location: Location,
        metric: Any,
        radius: float,
        limit: int,
        cache: Optional[SegmentCache],
        pairs: List[Tuple[Entry, Optional[Entry]]],
    ) -> None:
        self.location = location
        self.metric = metric
        self.radius = radius
        self.limit = limit
        self.cache = cache
        self.pairs = pairs

    def __getstate__(self) -> Tuple[Any, ...]:
        return (self.location, self.metric, self.radius, self.limit, self.cache, self.pairs)

    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        self.location, self.metric, self.radius, self.limit, self.cache, self.pairs = state


def _too_many(limit: int) -> ValueError:
    return ValueError("more than max_pairs=%d pairs lie within the radius: raise max_pairs or lower the radius" % limit)


def _joinable(location: Location, entry: Entry, segment: OpenedSegment, index: Index, like: Index) -> Index:
    """`index` (segment `entry` opened), or, when it holds another copy of a Python metric than
    `like` (a worker opens each segment with the copy its task received, and a lambda arrives
    as a new function each time), the segment read again with `like`'s metric."""
    if like._native_name is not None or like._metric is index._metric or bool(like._metric == index._metric):
        return index
    own = Index.from_bytes(_checked(location, entry["index"], entry["index_sha256"], entry.get("index_bytes")), metric=like._metric)
    own.remove(segment._slots(np.unique(np.asarray(entry["removed"], dtype=np.int64))))
    return own


def measure_pairs(work: PairWork) -> Pairs:
    """The task: every pair within the radius of the task's pairs of segments, as global ids
    (i < j), distances; unsorted. ValueError past `limit` pairs."""
    parts_i, parts_j, parts_d = [np.zeros(0, dtype=np.int64)], [np.zeros(0, dtype=np.int64)], [np.zeros(0)]
    found = 0
    for first, second in work.pairs:
        a = open_segment(work.location, first, work.metric, work.cache)
        if second is None:
            with a.searchable(first["removed"]) as index:
                i, j, d = index.pairs_within(work.radius, max_pairs=work.limit, num_threads=TASK_THREADS)
            # Local ids follow global ids (a segment's points are stored in id order): i < j holds.
            gi, gj = a.ids[i], a.ids[j]
        else:
            b = open_segment(work.location, second, work.metric, work.cache)
            with contextlib.ExitStack() as held:
                left = held.enter_context(a.searchable(first["removed"]))
                right = _joinable(work.location, second, b, held.enter_context(b.searchable(second["removed"])), left)
                i, j, d = left.join(right, work.radius, max_pairs=work.limit, num_threads=TASK_THREADS)
            ai, bj = a.ids[i], b.ids[j]
            gi, gj = np.minimum(ai, bj), np.maximum(ai, bj)
        found += len(d)
        if found > work.limit:
            raise _too_many(work.limit)
        parts_i.append(gi)
        parts_j.append(gj)
        parts_d.append(d)
    return np.concatenate(parts_i), np.concatenate(parts_j), np.concatenate(parts_d)


def _assigned(
    pairs: List[Tuple[int, Optional[int]]], costs: List[float], names: List[str], homes: Dict[str, List[str]], cores: Dict[str, int]
) -> List[Tuple[Optional[str], List[int]]]:
    """The worker and the pairs (by position) of each task: each pair to the home of one of its
    segments with the least work per thread so far (the costliest pairs first), then each
    worker's pairs in as many tasks as it has threads, costliest first into the lightest.
    Without workers, a task per pair."""
    if not cores:
        return [(None, [number]) for number in range(len(pairs))]
    load = dict.fromkeys(cores, 0.0)
    of_worker: Dict[str, List[int]] = {worker: [] for worker in cores}
    order = sorted(range(len(pairs)), key=lambda number: (-costs[number], number))
    for number in order:
        first, second = pairs[number]
        candidates = list(homes.get(names[first], []))
        if second is not None:
            candidates += [worker for worker in homes.get(names[second], []) if worker not in candidates]
        candidates = [worker for worker in candidates if worker in cores] or sorted(cores)
        chosen = min(candidates, key=lambda worker: load[worker] / max(cores[worker], 1))
        load[chosen] += costs[number]
        of_worker[chosen].append(number)
    groups: List[Tuple[Optional[str], List[int]]] = []
    for worker in sorted(of_worker):
        members = of_worker[worker]  # costliest first already
        if not members:
            continue
        shares: List[List[int]] = [[] for _ in range(max(1, min(len(members), cores[worker])))]
        weights = [0.0] * len(shares)
        for number in members:
            lightest = int(np.argmin(weights))
            shares[lightest].append(number)
            weights[lightest] += costs[number]
        groups += [(worker, share) for share in shares if share]
    return groups


def _cancel(tasks: Tasks, futures: Sequence[Any]) -> None:
    """Cancel the tasks of `futures` (those running in threads of this process finish)."""
    if isinstance(tasks, DaskTasks):
        tasks.client.cancel(list(futures))
    else:
        for future in futures:
            future.cancel()


def pairs_within(index: "DistributedIndex", r: Any, max_pairs: Any, timeout: Optional[float], stats: bool) -> Tuple[Any, ...]:
    """`DistributedIndex.pairs_within`: the arguments checked, the pairs of segments bounded,
    the tasks run and their pairs merged in (i, j) order."""
    radius = _radius(r)
    limit = _max_pairs(max_pairs)
    if not isinstance(stats, (bool, np.bool_)):
        raise TypeError("stats must be a bool, not %s" % type(stats).__name__)
    index._pin.renew_if_due()
    live = [entry for entry in index._manifest["segments"] if entry["count"] > len(entry["removed"])]
    count = len(live)
    pairs: List[Tuple[int, Optional[int]]] = []
    deadline = None if timeout is None else time.monotonic() + float(timeout)
    if count:
        between = _pivot_distances_of(index, live, timeout)
        bounds = pair_lower_bounds(between, live)
        sizes = [entry["count"] - len(entry["removed"]) for entry in live]
        for first in range(count):
            if sizes[first] > 1:
                pairs.append((first, None))
            pairs += [(first, second) for second in range(first + 1, count) if bounds[first, second] <= radius]
    answer = _measured(index, live, pairs, radius, limit, timeout, deadline) if pairs else (
        np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.float64))
    if stats:
        return answer + (SegmentPairStats(len(pairs), count * (count + 1) // 2),)
    return answer


def _pivot_distances_of(index: "DistributedIndex", live: List[Entry], timeout: Optional[float]) -> Distances:
    """The distances between the live segments' pivots: on the client for a metric of
    vireo.metrics, in a task on the workers for one in Python (whose code runs where the
    segments are searched, as the searches' bounds do)."""
    vectors = index.points == VECTORS
    tasks = index._tasks
    if len(live) < 2:
        return np.zeros((len(live), len(live)))
    if not tasks.ships or isinstance(index._metric, str):
        return pivot_distances(live, index._metric, vectors)
    future = tasks.submit(pivot_distances, live, index._metric, vectors)
    try:
        distances: Distances = tasks.results([future], timeout)[0]
    except BaseException:
        _cancel(tasks, [future])
        raise
    return distances


def _measured(
    index: "DistributedIndex",
    live: List[Entry],
    pairs: List[Tuple[int, Optional[int]]],
    radius: float,
    limit: int,
    timeout: Optional[float],
    deadline: Optional[float],
) -> Pairs:
    """The pairs of `pairs` (of segments of `live`) measured by tasks, within the time left
    until `deadline` (`timeout` seconds after the call began), in (i, j) order."""
    tasks = index._tasks
    cores = tasks.cores()
    homes = index.placement(sorted(cores)) if cores else {}
    sizes = [float(entry["count"] - len(entry["removed"])) for entry in live]
    costs = [sizes[a] * sizes[a] / 2 if b is None else sizes[a] * sizes[b] for a, b in pairs]
    names = [entry["name"] for entry in live]
    futures, leaves = [], []
    for worker, group in _assigned(pairs, costs, names, homes, cores):
        work = PairWork(
            index._location,
            index._metric,
            radius,
            limit,
            tasks.cache,
            [(live[first], None if second is None else live[second]) for first, second in (pairs[n] for n in group)],
        )
        segments = sorted({s for n in group for s in pairs[n] if s is not None})
        future = tasks.submit_to([] if worker is None else [worker], measure_pairs, work)
        futures.append(future)
        leaves.append((future, [live[s] for s in segments]))
    left = None if deadline is None else max(deadline - time.monotonic(), 0.0)
    try:
        parts = index._results(futures, leaves, left)
    except TimeoutError:
        raise TimeoutError("the tasks did not finish within %s s" % timeout) from None
    except BaseException:  # Ctrl-C or a failure: nothing left running for this call
        _cancel(tasks, futures)
        raise
    total = sum(len(part[2]) for part in parts)
    if total > limit:
        raise _too_many(limit)
    i = np.concatenate([part[0] for part in parts]).astype(np.int64, copy=False)
    j = np.concatenate([part[1] for part in parts]).astype(np.int64, copy=False)
    d = np.concatenate([part[2] for part in parts]).astype(np.float64, copy=False)
    order = np.lexsort((j, i))
    return i[order], j[order], d[order]
