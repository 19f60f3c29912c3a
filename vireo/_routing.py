"""Routed exact search: which segments each query visits, and the merge of their answers.

A search first measures each query's distance to every segment's pivot on the client (one
small `vireo.Index` over the pivots) and turns them into lower bounds (`_cells.lower_bounds`).
k nearest then take rounds (`Rounds`): each query visits its segments in order of bound until
they hold k live points, which gives an upper bound on its k-th distance; then, in one more
round, every segment whose lower bound does not exceed that k-th distance (a segment at a
bound equal to it may hold a tie with a smaller id). The k-th distance of the second round is
no larger, so it allows no segment the second round left out: two rounds, each one wait for
the cluster, where taking the next segments a few at a time saved few visits and cost a
round trip each. A radius search visits the segments whose bound does not exceed the radius. Every skipped segment is one that cannot hold a point of the answer,
so the answers are those of visiting every segment, ties by id included.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from ._cells import is_euclidean, lower_bounds
from .index import Index

__all__ = ["Router", "Rounds", "bounds_task", "merge_rows", "merge_rows_within"]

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


def bounds_task(entries: List[Dict[str, Any]], metric: Any, vectors: bool, queries: Any) -> Distances:
    """`Router.bounds` as a task, for a metric in Python, which runs on the workers: what the
    user's code does (or fails to do) happens where the segments are searched, not in the
    client's process."""
    return Router(entries, metric, vectors).bounds(queries)


class Rounds:
    """The visits of k-nearest rounds: each query visits its segments in order of bound, a
    prefix of that order at a time. The first round takes the segments until they hold k live
    points; each later round takes every segment left whose bound does not exceed the query's
    k-th distance so far, until no query has any left (after the second round, as the k-th
    distance only shrinks): then every segment whose bound does not exceed the final k-th
    distance has been visited."""

    def __init__(self, bounds: Distances, live: Sequence[int], k: int) -> None:
        self._order = np.argsort(bounds, axis=1, kind="stable")
        self._sorted = np.take_along_axis(bounds, self._order, axis=1)
        counts = np.asarray(live, dtype=np.int64)[self._order]
        before = np.cumsum(counts, axis=1) - counts  # live points of the segments ahead of each
        self.visited = np.zeros(len(bounds), dtype=np.int64)  # the length of each prefix visited
        self._first = (before < k).sum(axis=1)

    def first(self) -> Visits:
        """The visits of the first round."""
        return self._advance(self._first)

    def next(self, kth: Distances) -> Optional[Visits]:
        """The visits of the next round given the k-th distances so far (None: done)."""
        allowed = (self._sorted <= kth[:, np.newaxis]).sum(axis=1)
        reach = allowed
        if not (reach > self.visited).any():
            return None
        return self._advance(np.maximum(reach, self.visited))

    def _advance(self, reach: NDArray[np.int64]) -> Visits:
        positions = np.arange(self._sorted.shape[1])[np.newaxis, :]
        taken = (positions >= self.visited[:, np.newaxis]) & (positions < reach[:, np.newaxis])
        visits = np.zeros(self._sorted.shape, dtype=bool)
        np.put_along_axis(visits, self._order, taken, axis=1)
        self.visited = reach
        return visits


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
