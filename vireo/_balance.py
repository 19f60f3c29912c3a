"""Balanced rounds: which task visits each (query, segment) pair of a round of a search.

A round's time is that of its slowest task, so the client divides a round's visits among the
tasks that may take them (the threads of the workers a segment is placed on: see
vireo._placement) so that each task gets about the same work. The client knows the pairs of
a round before it sends it (the first segments of each query, or the segments its k-th
distance so far reaches), and a visit costs about the points of its segment (measured: a
k-nearest search of a segment of 20 000 8-D points from a query outside its cell costs 18
times one of 1 000), so the work of a task is the sum of the points of the pairs it visits.

The segments that only one task may visit are given to it first; then the others, the
heaviest first, each split over the tasks that may visit it by water-filling (the least
loaded take rows until their loads meet), the segment's queries in their order. The result is
deterministic: the same pairs and tasks give the same shares.
"""

from __future__ import annotations

from typing import List, Sequence

import numpy as np
from numpy.typing import NDArray

__all__ = ["owners"]

Pairs = NDArray[np.bool_]
Owners = NDArray[np.int64]


def owners(pairs: Pairs, candidates: Sequence[Sequence[int]], costs: Sequence[float], tasks: int) -> Owners:
    """(queries x segments) the task of each pair of `pairs` (-1 where there is none): one of
    the segment's `candidates` (task numbers below `tasks`), so that the tasks' loads (the
    `costs` of a visit of each segment, summed over their pairs) are about even."""
    chosen = np.full(pairs.shape, -1, dtype=np.int64)
    load = np.zeros(tasks)
    counts = pairs.sum(axis=0)
    weights = counts * np.asarray(costs, dtype=np.float64)
    shared: List[int] = []
    for column, choices in enumerate(candidates):
        if not counts[column]:
            continue
        if len(choices) == 1:
            chosen[pairs[:, column], column] = choices[0]
            load[choices[0]] += weights[column]
        else:
            shared.append(column)
    for column in sorted(shared, key=lambda number: (-weights[number], number)):
        tasks_of = np.asarray(candidates[column], dtype=np.int64)
        share = _water_filled(load[tasks_of], weights[column])
        rows = np.flatnonzero(pairs[:, column])
        # Whole rows in proportion to the shares, cut by their running sums.
        cuts = np.rint(np.cumsum(share) / weights[column] * len(rows)).astype(np.int64)
        starts = np.concatenate([[0], cuts[:-1]])
        for task, start, stop in zip(tasks_of, starts, cuts):
            chosen[rows[start:stop], column] = task
            load[task] += (stop - start) * float(costs[column])
    return chosen


def _water_filled(loads: NDArray[np.float64], amount: float) -> NDArray[np.float64]:
    """How much of `amount` each of the tasks with `loads` takes so that the least loaded
    rise to one level (those above it take none)."""
    order = np.sort(loads)
    level = order[0] + amount
    for taken in range(1, len(order) + 1):
        # Spread over the `taken` least loaded: their common level.
        level = (order[:taken].sum() + amount) / taken
        if taken == len(order) or level <= order[taken]:
            break
    share: NDArray[np.float64] = np.maximum(level - loads, 0.0)
    return share
