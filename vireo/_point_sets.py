"""The points of a distributed index that are not rows of one 2-D array: str, and sequences of
numbers of any length (for levenshtein, hamming or a metric of one's own).

An index holds one kind of points, which its manifest records under ``"points"``:
``"vectors"`` (a 2-D array, all rows of one length: the manifest's ``"dimension"``),
``"text"`` (str) or ``"sequences"`` (1-D sequences of numbers, of any length). Points of the
last two kinds travel to the tasks as Python lists (a segment's `vireo.Index` takes such a
list as it is); what each metric accepts of them (hamming wants one length) is checked by the
segments' indexes, with `vireo.Index`'s messages.
"""

from __future__ import annotations

import numbers
from typing import Any, List, Tuple

import numpy as np
from numpy.typing import NDArray

__all__ = ["VECTORS", "TEXT", "SEQUENCES", "kind_of", "read_items", "read_queries"]

VECTORS = "vectors"
TEXT = "text"
SEQUENCES = "sequences"


def kind_of(manifest: Any) -> str:
    """The kind of points of a manifest (those written before str and sequences: vectors)."""
    kind: str = manifest.get("points", VECTORS)
    return kind


def _sequence(item: Any, what: str) -> NDArray[np.float64]:
    """One sequence of numbers as a 1-D float64 array (ValueError or TypeError otherwise)."""
    if isinstance(item, (str, bytes)) or not hasattr(item, "__len__"):
        raise TypeError("%s is a sequence of numbers or a str, not %s" % (what, type(item).__name__))
    values = list(item)
    if not all(isinstance(value, numbers.Real) and not isinstance(value, bool) for value in values):
        raise ValueError("%s is not a sequence of numbers" % what)
    array = np.asarray(values, dtype=np.float64)
    if np.isnan(array).any():
        raise ValueError("%s has a NaN coordinate, which no metric can measure" % what)
    return array


def read_items(points: Any) -> Tuple[str, List[Any]]:
    """The kind and the items of a batch of points given as a sequence of str or of
    sequences of numbers (not all of one length, or in a list): ``(TEXT, [str, ...])`` or
    ``(SEQUENCES, [1-D float64 array, ...])``."""
    if isinstance(points, str):
        raise TypeError("points are a batch: give a list of str, not one str")
    try:
        items = list(points)
    except TypeError:
        raise TypeError("points must be an array or a sequence of points, not %s" % type(points).__name__) from None
    if items and all(isinstance(item, str) for item in items):
        return TEXT, items
    if any(isinstance(item, str) for item in items):
        raise ValueError("points mix str with other items: give str points or number sequences, not both")
    return SEQUENCES, [_sequence(item, "point %d" % number) for number, item in enumerate(items)]


def read_queries(Q: Any, kind: str) -> Tuple[List[Any], bool]:
    """Queries for an index of str or sequences, as a list, and whether Q was one query: a str
    (or a sequence of numbers) is one, a sequence of them a batch."""
    if kind == TEXT:
        if isinstance(Q, str):
            return [Q], True
        items = list(Q) if not isinstance(Q, (bytes, numbers.Number)) and hasattr(Q, "__iter__") else None
        if items is None or not all(isinstance(item, str) for item in items):
            raise ValueError("this index holds str points, so a query must be a str too")
        return items, False
    if isinstance(Q, str):
        raise ValueError("this index holds sequences of numbers, so a query must be one too, not a str")
    if isinstance(Q, np.ndarray) and Q.dtype.kind in "biuf" and Q.ndim in (1, 2):
        rows = [Q] if Q.ndim == 1 else list(Q)
        return [_sequence(row, "a query") for row in rows], Q.ndim == 1
    if not hasattr(Q, "__iter__"):
        raise TypeError("a query is a sequence of numbers, not %s" % type(Q).__name__)
    items = list(Q)
    if all(isinstance(item, numbers.Real) and not isinstance(item, bool) for item in items) and items:
        return [_sequence(items, "the query")], True
    return [_sequence(item, "query %d" % number) for number, item in enumerate(items)], False
