"""Routed exact search: which segments each query visits, and the merge of their answers.

A search measures each query's distance to every segment's pivot once (one small
`vireo.Index` over the pivots: on the client for a metric of `vireo.metrics`, in tasks on the
workers for one in Python) and turns them into lower bounds (`_cells.lower_bounds`). Each
worker's task then gets only the queries that need its segments, with their bounds to those
segments, and searches them on its own, so that the client's work per query is a few
vectorised steps and a merge. Which task visits which (query, segment) pair of a round the
client decides (`vireo._balance`): each pair goes to exactly one task among those of the
workers the segment is placed on, so that the tasks' loads are about even. k nearest take at
most two rounds. In the first (`nearest_first`), a task answers the queries whose first round
(`first_round`: the segments in order of bound over every segment until they hold k live
points) holds a pair it was given: it visits those, and where they gave it k candidates, whose
k-th distance bounds the query's final one from above, also its next segments whose bound
does not exceed that, among those no other task may visit (a segment of one worker of one
thread); it returns its top k per query and how many of its segments it visited, in order of
bound, from which the client knows every pair visited (`first_visited`). The client merges
the first round's answers; the second round (`nearest_chosen`) is every pair not visited yet
whose bound does not exceed the query's k-th distance so far, divided among the tasks as the
first round's were. The k-th distance only shrinks, so every segment whose bound does not
exceed the final k-th distance has been visited, and none twice (a segment at a bound equal
to it may hold a tie with a smaller id, and is visited too). A radius search takes one round
(`within_route`): the pairs whose bound does not exceed the radius, divided the same way.
Every skipped segment is one that cannot hold a point of the answer, so the answers are those
of visiting every segment, ties by id included.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from ._cells import is_euclidean, lower_bounds
from .index import Index

__all__ = [
    "Router", "bounds_task", "first_round", "first_visited", "merge_rows", "merge_rows_within", "merged_by_row", "nearest_chosen", "nearest_first",
    "within_route",
]

Distances = NDArray[np.float64]
Ids = NDArray[np.int64]
Visits = NDArray[np.bool_]


class Router:
    """The pivots of the live segments of one manifest version, in an index of their own."""

    def __init__(self, entries: List[Dict[str, Any]], metric: Any, vectors: bool) -> None:
        self.entries = entries
        # The Euclidean metric on vectors has a tighter bound (see vireo._cells.lower_bounds).
        self._euclidean = vectors and is_euclidean(metric)
        self._with_pivot = [number for number, entry in enumerate(entries) if "pivot" in entry]
        self._pivots = None
        if self._with_pivot:
            pivots = [entries[number]["pivot"] for number in self._with_pivot]
            self._pivots = Index(metric)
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


# --- the rounds of a search ------------------------------------------------------------------


def bounds_task(entries: List[Dict[str, Any]], metric: Any, vectors: bool, queries: Any) -> Distances:
    """`Router.bounds` as a task, for a metric in Python, which runs on the workers: what the
    user's code does (or fails to do) happens where the segments are searched, not in the
    client's process."""
    return Router(entries, metric, vectors).bounds(queries)


def first_round(bounds: Distances, live: Sequence[int], k: int) -> Visits:
    """(queries x segments) the segments of each query's first round: in order of bound (ties
    by segment number), until they hold k live points."""
    order = np.argsort(bounds, axis=1, kind="stable")
    counts = np.asarray(live, dtype=np.int64)[order]
    before = np.cumsum(counts, axis=1) - counts
    first = np.zeros(bounds.shape, dtype=bool)
    np.put_along_axis(first, order, before < k, axis=1)
    return first


def _between(own_bounds: Distances, start: NDArray[np.int64], stop: NDArray[np.int64]) -> Visits:
    """(rows x own) visits of the own segments at positions start .. stop - 1 of each row's
    order of bound (ties by segment number: the order over every segment, restricted)."""
    order = np.argsort(own_bounds, axis=1, kind="stable")
    positions = np.arange(order.shape[1])[np.newaxis, :]
    taken = (positions >= start[:, np.newaxis]) & (positions < stop[:, np.newaxis])
    chosen = np.zeros(order.shape, dtype=bool)
    np.put_along_axis(chosen, order, taken, axis=1)
    return chosen


def _reach(own_bounds: Distances, kth: Distances) -> NDArray[np.int64]:
    """How many own segments of each row have a bound that does not exceed its `kth`."""
    return np.asarray((own_bounds <= np.asarray(kth, dtype=np.float64)[:, np.newaxis]).sum(axis=1), dtype=np.int64)


def _rows_of(queries: Any, rows: Ids) -> Any:
    return [queries[int(row)] for row in rows] if isinstance(queries, list) else queries[rows]


def _searched(queries: Any, visits: Sequence[Any], chosen: Visits, k: int) -> Tuple[Ids, Distances, Ids]:
    """The k nearest of `queries` over the own segments `chosen` for each ((queries x own)
    visits): (the query rows that visited any, ascending; their (r x k) distances and ids,
    padded with inf and the largest id where the segments held fewer)."""
    parts = []
    for number, visit in enumerate(visits):
        local = np.flatnonzero(chosen[:, number])
        if len(local):
            distances, ids = visit.task(visit.location, visit.entry, visit.metric, _rows_of(queries, local), k, visit.cache)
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


def nearest_first(queries: Any, visits: Sequence[Any], own_bounds: Distances, first: Visits, k: int) -> Tuple[Any, ...]:
    """The first round of k nearest on a task, over its own segments (`visits`; their
    bounds from each of `queries`, `own_bounds`, infinite for the pairs another task takes):
    it visits the pairs of each query's first round it was given (`first`: in order of bound
    over every segment, until k live points; some may be on other tasks); where they gave it k
    candidates, whose k-th distance bounds the final one from above, also its next segments
    whose bound does not exceed that. What it visited is a prefix of its own segments in order
    of bound (`first_visited`). Returns (the query rows answered, their (r x k) distances and
    ids, padded past the candidates; per query the length of that prefix)."""
    touched, distances, ids = _searched(queries, visits, first, k)
    prefix = first.sum(axis=1)
    kth = np.full(len(first), -1.0)  # no segment more where the first visits found fewer than k
    kth[touched] = np.where(np.isinf(distances[:, -1]), -1.0, distances[:, -1])
    reach = np.maximum(_reach(own_bounds, kth), prefix)
    if (reach > prefix).any():
        more = _searched(queries, visits, _between(own_bounds, prefix, reach), k)
        touched, distances, ids = merged_by_row([(touched, distances, ids), more], k)
    return touched, distances, ids, reach


def first_visited(own_bounds: Distances, reach: NDArray[np.int64]) -> Visits:
    """(rows x own) the segments a task's first round visited (`nearest_first`): per row, the
    `reach` first of its own segments in order of bound (ties by segment number)."""
    return _between(own_bounds, np.zeros(len(reach), dtype=np.int64), np.asarray(reach, dtype=np.int64))


def nearest_chosen(queries: Any, visits: Sequence[Any], chosen: Visits, k: int) -> Tuple[Ids, Distances, Ids]:
    """The second round of k nearest on a worker: each of `queries` visits the own segments
    `chosen` for it (those not visited yet whose bound does not exceed its k-th distance over
    the first rounds of every worker, which the client gave this task). Returns (the query
    rows answered, their (r x k) distances and ids)."""
    return _searched(queries, visits, chosen, k)


def within_route(queries: Any, visits: Sequence[Any], chosen: Visits, radius: float) -> List[Tuple[Ids, List[Tuple[Distances, Ids]]]]:
    """A radius search on a worker: each of its own segments answers the `queries` `chosen`
    for it. Returns [(the query rows, an answer per row) per segment visited]."""
    parts = []
    for number, visit in enumerate(visits):
        local = np.flatnonzero(chosen[:, number])
        if len(local):
            parts.append((local, visit.task(visit.location, visit.entry, visit.metric, _rows_of(queries, local), radius, visit.cache)))
    return parts
