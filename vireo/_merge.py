"""Exact merging of the answers of several segments: by distance, then by global id.

Each segment answers with its own k nearest in (distance, global id) order; the k nearest of
the union is among them, so sorting the union by the same key and keeping k is exact, ties at
the k-th place included. The merges are tasks of a tree reduction: `merge_nearest` of any
number of parts is the same as merging them two by two.
"""

from __future__ import annotations

from typing import List, Tuple

import numpy as np
from numpy.typing import NDArray

__all__ = ["merge_nearest", "merge_within"]

Distances = NDArray[np.float64]
Ids = NDArray[np.int64]
Nearest = Tuple[Distances, Ids]
Within = List[Tuple[Distances, Ids]]


def merge_nearest(k: int, *parts: Nearest) -> Nearest:
    """The k nearest of each row over `parts` ((m, k_i) distances and ids each)."""
    distances = np.concatenate([part[0] for part in parts], axis=1)
    ids = np.concatenate([part[1] for part in parts], axis=1)
    order = np.lexsort((ids, distances), axis=1)[:, :k]
    return np.take_along_axis(distances, order, axis=1), np.take_along_axis(ids, order, axis=1)


def merge_within(*parts: Within) -> Within:
    """Each query's points within the radius over `parts`, ordered by (distance, id)."""
    merged: Within = []
    for answers in zip(*parts):
        distances = np.concatenate([answer[0] for answer in answers])
        ids = np.concatenate([answer[1] for answer in answers])
        order = np.lexsort((ids, distances))
        merged.append((distances[order], ids[order]))
    return merged
