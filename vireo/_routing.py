"""Routed exact search: which segments each query visits, and the merge of their answers.

The plan runs on the workers, so that the client's work per query is a merge. Every task of
a search gets the live segments' pivots and radii and the queries (`Route`), and measures the
bounds of its rows to every segment itself (`vireo._cells.lower_bounds`; a small
`vireo.Index` over the pivots), where its segments are searched. k nearest take at most two
rounds. In the first (`nearest_first`), each worker visits, of its own segments, those of
each query's first round: in order of bound over every segment, until they hold k live points
(so some are on other workers); where they gave it k candidates, their k-th distance bounds
the query's final one from above, and it also visits its next segments whose bound does not
exceed that. It returns its top k per query and the bound of the first of its segments it
skipped. The client merges the top k of every worker; a worker takes part in the second round
(`nearest_second`) only with the queries whose k-th distance so far is not below a segment
it skipped, and visits those segments whose bound does not exceed that k-th distance. The
k-th distance only shrinks, so every segment whose bound does not exceed the final k-th
distance has been visited (a segment at a bound equal to it may hold a tie with a smaller id,
and is visited too). A radius search takes one round (`within_route`): the segments whose
bound does not exceed the radius. Every skipped segment is one that cannot hold a point of
the answer, so the answers are those of visiting every segment, ties by id included.
"""

from __future__ import annotations

import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from ._cells import is_euclidean, lower_bounds
from .index import Index

__all__ = ["Route", "Router", "merge_rows", "merge_rows_within", "merged_by_row", "nearest_first", "nearest_second", "within_route"]

Distances = NDArray[np.float64]
Ids = NDArray[np.int64]
Visits = NDArray[np.bool_]


class Router:
    """The pivots of the live segments of one manifest version, in an index of their own (of
    one thread: it runs in a task, and a task uses one)."""

    def __init__(self, entries: List[Dict[str, Any]], metric: Any, vectors: bool) -> None:
        self.entries = entries
        # The Euclidean metric on vectors has a tighter bound (see vireo._cells.lower_bounds).
        self._euclidean = vectors and is_euclidean(metric)
        self._with_pivot = [number for number, entry in enumerate(entries) if "pivot" in entry]
        self._pivots = None
        if self._with_pivot:
            pivots = [entries[number]["pivot"] for number in self._with_pivot]
            self._pivots = Index(metric, num_threads=1)
            if vectors:
                self._pivots.add(np.asarray(pivots, dtype=np.float64))
            else:
                self._pivots.add([pivot if isinstance(pivot, str) else np.asarray(pivot, dtype=np.float64) for pivot in pivots])

    def bounds(self, queries: Any) -> Distances:
        """(queries x live segments) lower bounds on the distance to any point of a segment."""
        to_pivots = np.zeros((len(queries), len(self.entries)))
        if self._pivots is not None and len(queries):
            distances, pivot_numbers = self._pivots.search(queries, k=len(self._with_pivot))
            columns = np.asarray(self._with_pivot, dtype=np.int64)[pivot_numbers]
            np.put_along_axis(to_pivots, columns, distances, axis=1)
        return lower_bounds(to_pivots, self.entries, self._euclidean)


def merge_rows(parts: List[Tuple[NDArray[np.int64], Distances, Ids]], queries: int, k: int) -> Tuple[Distances, Ids]:
    """The k nearest of each query over answers of subsets of the queries: each part is (the
    query rows it answers, its (rows x k_i) distances and ids); every query has at least k.

    The candidates of each query are laid out in one row of a matrix (padded with infinite
    distances past its own), sorted by id and then, stably, by distance: (distance, id)
    order, by two sorts of short rows instead of one sort of every candidate by three keys.
    """
    counts = np.zeros(queries, dtype=np.int64)
    for part_rows, part_d, _ in parts:
        counts[part_rows] += part_d.shape[1]
    width = int(counts.max()) if queries else 0
    distances = np.full((queries, width), np.inf)
    ids = np.full((queries, width), np.iinfo(np.int64).max, dtype=np.int64)
    filled = np.zeros(queries, dtype=np.int64)
    for part_rows, part_d, part_i in parts:
        columns = filled[part_rows][:, np.newaxis] + np.arange(part_d.shape[1])[np.newaxis, :]
        distances[part_rows[:, np.newaxis], columns] = part_d
        ids[part_rows[:, np.newaxis], columns] = part_i
        filled[part_rows] += part_d.shape[1]
    order = np.argsort(ids, axis=1, kind="stable")
    distances, ids = np.take_along_axis(distances, order, axis=1), np.take_along_axis(ids, order, axis=1)
    order = np.argsort(distances, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(distances, order, axis=1), np.take_along_axis(ids, order, axis=1)


def merge_rows_within(parts: List[Tuple[NDArray[np.int64], List[Tuple[Distances, Ids]]]], queries: int) -> List[Tuple[Distances, Ids]]:
    """Each query's points within the radius over answers of subsets of the queries (each
    part: the rows it answers and an answer per row), ordered by (distance, id)."""
    rows_parts, distance_parts, id_parts = [np.zeros(0, dtype=np.int64)], [np.zeros(0)], [np.zeros(0, dtype=np.int64)]
    for part_rows, answers in parts:
        for row, (distances, ids) in zip(part_rows, answers):
            rows_parts.append(np.full(len(distances), row, dtype=np.int64))
            distance_parts.append(distances)
            id_parts.append(ids)
    rows, distances, ids = np.concatenate(rows_parts), np.concatenate(distance_parts), np.concatenate(id_parts)
    order = np.lexsort((ids, distances, rows))
    rows, distances, ids = rows[order], distances[order], ids[order]
    bounds = np.searchsorted(rows, np.arange(queries + 1), side="left")
    return [(distances[bounds[q] : bounds[q + 1]], ids[bounds[q] : bounds[q + 1]]) for q in range(queries)]


# --- the plan of a search on the workers ------------------------------------------------------


class Route:
    """What every task of one search shares: the live segments (their pivots and radii), the
    metric and the queries. Each task measures the bounds of its own rows to every segment
    (`bounds`): on a cluster, where the segments are searched, so that the client only
    submits and merges; in threads of one process the tasks share the object, and the bounds
    of a block of rows are measured once. An object (not a tuple), which Dask passes as it
    is instead of looking for futures inside."""

    def __init__(self, entries: List[Dict[str, Any]], metric: Any, vectors: bool, queries: Any) -> None:
        self.entries = entries
        self.metric = metric
        self.vectors = vectors
        self.queries = queries
        self.live = np.asarray([entry["count"] - len(entry["removed"]) for entry in entries], dtype=np.int64)
        self._router: Optional[Router] = None
        self._lock = threading.Lock()
        self._bounds: Dict[bytes, Distances] = {}

    def __getstate__(self) -> Tuple[Any, ...]:
        return (self.entries, self.metric, self.vectors, self.queries)

    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        self.__init__(*state)  # type: ignore[misc]

    def rows(self, rows: Ids) -> Any:
        """The queries at `rows`."""
        if isinstance(self.queries, list):
            return [self.queries[int(row)] for row in rows]
        return self.queries[rows]

    def bounds(self, rows: Ids) -> Distances:
        """(rows x segments) lower bounds (see vireo._cells.lower_bounds); zeros for one
        segment, which every query visits. Each row's bounds depend on that query alone, so
        every task measures the same numbers for it."""
        if len(self.entries) == 1:
            return np.zeros((len(rows), 1))
        key = np.asarray(rows, dtype=np.int64).tobytes()
        with self._lock:
            known = self._bounds.get(key)
            if known is None:
                if self._router is None:
                    self._router = Router(self.entries, self.metric, self.vectors)
                known = self._router.bounds(self.rows(rows))
                self._bounds = {key: known}  # the last block only
        return known

    def first(self, bounds: Distances, k: int) -> Visits:
        """The segments of each row's first round: in order of bound (ties by segment
        number), until they hold k live points."""
        order = np.argsort(bounds, axis=1, kind="stable")
        counts = self.live[order]
        before = np.cumsum(counts, axis=1) - counts
        first = np.zeros(bounds.shape, dtype=bool)
        np.put_along_axis(first, order, before < k, axis=1)
        return first


def _own_order(bounds: Distances, columns: Sequence[int]) -> Tuple[Distances, NDArray[np.int64]]:
    """The bounds of a task's own segments (its `columns` of the live ones, ascending) sorted
    per row, and the order that sorts them (own segment numbers; ties by column, as in the
    order over every segment)."""
    own = bounds[:, np.asarray(columns, dtype=np.int64)]
    order = np.argsort(own, axis=1, kind="stable")
    return np.take_along_axis(own, order, axis=1), order


def _between(order: NDArray[np.int64], start: NDArray[np.int64], stop: NDArray[np.int64]) -> Visits:
    """(rows x own) visits of the own segments at positions start .. stop - 1 of each row's
    order."""
    positions = np.arange(order.shape[1])[np.newaxis, :]
    taken = (positions >= start[:, np.newaxis]) & (positions < stop[:, np.newaxis])
    chosen = np.zeros(order.shape, dtype=bool)
    np.put_along_axis(chosen, order, taken, axis=1)
    return chosen


def _searched(route: Route, visits: Sequence[Any], rows: Ids, chosen: Visits, k: int) -> Tuple[Ids, Distances, Ids]:
    """The k nearest of the queries at `rows` over the own segments `chosen` for each ((rows x
    own) visits): (the positions in `rows` that visited any, ascending; their (r x k)
    distances and ids, padded with inf and the largest id where the segments held fewer)."""
    parts = []
    for number, visit in enumerate(visits):
        local = np.flatnonzero(chosen[:, number])
        if len(local):
            distances, ids = visit.task(visit.location, visit.entry, visit.metric, route.rows(rows[local]), k, visit.cache)
            parts.append((local, distances, ids))
    return merged_by_row(parts, k)


def _padded(distances: Distances, ids: Ids, k: int) -> Tuple[Distances, Ids]:
    """(r x k) answers from (r x fewer) ones, padded with inf and the largest id."""
    if distances.shape[1] >= k:
        return distances[:, :k], ids[:, :k]
    missing = ((0, 0), (0, k - distances.shape[1]))
    return np.pad(distances, missing, constant_values=np.inf), np.pad(ids, missing, constant_values=np.iinfo(np.int64).max)


def merged_by_row(parts: List[Tuple[Ids, Distances, Ids]], k: int) -> Tuple[Ids, Distances, Ids]:
    """The k nearest over parts keyed by row numbers ((rows, distances, ids) each, the rows
    any), for the rows of any part: (those rows, ascending; their (r x k) distances and
    ids, padded with inf and the largest id where the parts held fewer than k)."""
    parts = [part for part in parts if len(part[0])]
    if not parts:
        return np.zeros(0, dtype=np.int64), np.zeros((0, k)), np.full((0, k), np.iinfo(np.int64).max, dtype=np.int64)
    if len(parts) == 1 and parts[0][1].shape[1] >= k:
        return parts[0][0], parts[0][1][:, :k], parts[0][2][:, :k]
    touched = np.unique(np.concatenate([part[0] for part in parts]))
    distances, ids = merge_rows([(np.searchsorted(touched, rows), d, i) for rows, d, i in parts], len(touched), k)
    return (touched,) + _padded(distances, ids, k)


def nearest_first(route: Route, visits: Sequence[Any], columns: Sequence[int], rows: Ids, k: int) -> Tuple[Any, ...]:
    """The first round of k nearest on a worker, over its own segments (`visits`, at `columns`
    of the live segments, ascending) for the queries at `rows`: it visits its segments of
    each query's first round (those, in order of bound, until k live points: some may be on
    other workers); where they gave it k candidates, whose k-th distance bounds the final one
    from above, also its segments whose bound does not exceed that. What it visited is a
    prefix of its own segments in order of bound. Returns (the rows answered, their (r x k)
    distances and ids, padded past the candidates; per row of `rows` the length of that
    prefix, and the bound of the own segment after it (inf: none left); and per row its own
    segments in order of bound with those bounds, which a second round takes)."""
    bounds = route.bounds(rows)
    sorted_own, order = _own_order(bounds, columns)
    first = route.first(bounds, k)[:, np.asarray(columns, dtype=np.int64)]
    touched, distances, ids = _searched(route, visits, rows, first, k)
    prefix = first.sum(axis=1)
    kth = np.full(len(rows), -1.0)  # no own segment allowed where the first visits found fewer than k
    kth[touched] = np.where(np.isinf(distances[:, -1]), -1.0, distances[:, -1])
    reach = np.maximum((sorted_own <= kth[:, np.newaxis]).sum(axis=1), prefix)
    if (reach > prefix).any():
        more = _searched(route, visits, rows, _between(order, prefix, reach), k)
        touched, distances, ids = merged_by_row([(touched, distances, ids), more], k)
    skipped = np.full(len(rows), np.inf)
    left = np.flatnonzero(reach < sorted_own.shape[1])
    skipped[left] = sorted_own[left, reach[left]]
    return rows[touched], distances, ids, reach, skipped, order, sorted_own


def nearest_second(
    route: Route,
    visits: Sequence[Any],
    kth: Distances,
    prefix: NDArray[np.int64],
    order: NDArray[np.int64],
    sorted_own: Distances,
    k: int,
) -> Tuple[Ids, Distances, Ids, NDArray[np.int64]]:
    """The second round of k nearest on a worker, for the queries of `route` (those its first
    round skipped a segment of that may hold an answer, numbered from 0): its own segments
    past the `prefix` the first round visited, in the `order` and with the `sorted_own` bounds
    it found, whose bound does not exceed `kth`, the k-th distance over the first rounds of
    every worker. Returns (the rows answered, their distances and ids, and per row the
    number of segments visited)."""
    reach = np.maximum((sorted_own <= np.asarray(kth, dtype=np.float64)[:, np.newaxis]).sum(axis=1), prefix)
    rows = np.arange(len(kth))
    touched, distances, ids = _searched(route, visits, rows, _between(order, prefix, reach), k)
    return touched, distances, ids, reach - prefix


def within_route(route: Route, visits: Sequence[Any], columns: Sequence[int], rows: Ids, radius: float) -> Tuple[Any, ...]:
    """A radius search on a worker: each of its own segments answers the queries at `rows`
    whose bound to it does not exceed `radius`. Returns ([(the rows, an answer per row) per
    segment visited], and per row of `rows` the number of segments visited)."""
    chosen = route.bounds(rows)[:, np.asarray(columns, dtype=np.int64)] <= radius
    parts = []
    for number, visit in enumerate(visits):
        local = np.flatnonzero(chosen[:, number])
        if len(local):
            answers = visit.task(visit.location, visit.entry, visit.metric, route.rows(rows[local]), radius, visit.cache)
            parts.append((rows[local], answers))
    return parts, chosen.sum(axis=1)
