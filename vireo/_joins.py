"""Similarity joins of `vireo.Index`: every pair within a radius, of one index or between two
(at once, or streamed in blocks), the k-nearest-neighbour graph, and the k nearest points of
every point of another index. The arguments are read and checked here; the plans (a
dual-tree traversal, the graph's searches) run in the core."""

from __future__ import annotations

import math
import numbers
from typing import TYPE_CHECKING, Any, Iterator, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._index_arguments import non_negative_int

if TYPE_CHECKING:  # pragma: no cover
    from .index import Index

__all__ = [
    "DEFAULT_MAX_PAIRS",
    "DEFAULT_BLOCK_SIZE",
    "pairs_within",
    "join",
    "iter_pairs_within",
    "iter_join",
    "knn_graph",
    "search_index",
]

# About 2.4 GB of answers: far more than any useful join of one machine's points, and a
# clear refusal where a radius was set too wide by mistake.
DEFAULT_MAX_PAIRS = 100_000_000

# A streamed join's blocks: 24 MB of answers each, few enough calls into the core that
# handing them out costs nothing beside finding them.
DEFAULT_BLOCK_SIZE = 1_000_000

Pairs = Tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64]]


def _radius(r: Any) -> float:
    if isinstance(r, (bool, np.bool_)) or not isinstance(r, numbers.Real):
        raise TypeError("r must be a real number, not %s" % type(r).__name__)
    radius = float(r)
    if math.isnan(radius) or radius < 0:
        raise ValueError("r must be a distance (>= 0), not %r" % radius)
    return radius


def _max_pairs(max_pairs: Any) -> int:
    count = non_negative_int(max_pairs, "max_pairs")
    return min(count, 2**64 - 1)


def _no_pairs() -> Pairs:
    return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.float64)


def pairs_within(index: "Index", r: Any, max_pairs: Any, num_threads: Optional[int]) -> Pairs:
    radius = _radius(r)
    limit = _max_pairs(max_pairs)
    threads = index._threads(num_threads)
    core = index._core
    if core is None:
        return _no_pairs()
    i, j, d = core.pairs_within(radius, threads, limit)
    return i, j, d


def _check_same_metric(index: "Index", other: Any, operation: str = "join") -> None:
    from .index import Index

    if not isinstance(other, Index):
        raise TypeError("%s takes another vireo.Index, not %s" % (operation, type(other).__name__))
    same = index._metric_identity() == other._metric_identity()
    if same and index._native_name is None:
        # A callable, a compiled or a rapidfuzz metric: the very same one (or an equal one).
        same = index._metric is other._metric or bool(index._metric == other._metric)
    if not same or index._vectorized != other._vectorized:
        raise ValueError(
            "%s needs both indexes to share one metric, but this one measures with %r and the other with %r"
            % (operation, index._metric_label(), other._metric_label())
        )
    if index._core is not None and other._core is not None:
        if index._text is not None and other._text is not None and index._text != other._text:
            raise ValueError(
                "one index holds str points and the other points of numbers: they cannot be %s"
                % ("joined" if operation == "join" else "searched together")
            )
        if int(index._core.dimension) != int(other._core.dimension):
            raise ValueError(
                "the indexes hold points of different lengths (%d and %d coordinates)"
                % (int(index._core.dimension), int(other._core.dimension))
            )


def join(index: "Index", other: Any, r: Any, max_pairs: Any, num_threads: Optional[int]) -> Pairs:
    _check_same_metric(index, other)
    radius = _radius(r)
    limit = _max_pairs(max_pairs)
    threads = index._threads(num_threads)
    core, other_core = index._core, other._core
    if core is None or other_core is None:
        return _no_pairs()
    i, j, d = core.join(other_core, radius, threads, limit)
    return i, j, d


def _block_size(block_size: Any) -> int:
    count = non_negative_int(block_size, "block_size")
    if count < 1:
        raise ValueError("block_size must be at least 1, not %d" % count)
    return min(count, 2**63 - 1)


def _blocks(stream: Any) -> Iterator[Pairs]:
    while True:
        block = stream.next_block()
        if block is None:
            return
        yield block


def iter_pairs_within(index: "Index", r: Any, block_size: Any, num_threads: Optional[int]) -> Iterator[Pairs]:
    # Checked (and the stream begun) now, not at the first block.
    radius = _radius(r)
    size = _block_size(block_size)
    threads = index._threads(num_threads)
    core = index._core
    if core is None:
        return iter(())
    return _blocks(core.stream_pairs(radius, threads, size))


def iter_join(index: "Index", other: Any, r: Any, block_size: Any, num_threads: Optional[int]) -> Iterator[Pairs]:
    _check_same_metric(index, other)
    radius = _radius(r)
    size = _block_size(block_size)
    threads = index._threads(num_threads)
    core, other_core = index._core, other._core
    if core is None or other_core is None:
        return iter(())
    return _blocks(core.stream_join(other_core, radius, threads, size))


def knn_graph(index: "Index", k: Any, as_sparse: Any, mode: Any, num_threads: Optional[int]) -> Any:
    k = non_negative_int(k, "k")
    if mode not in ("distance", "connectivity"):
        raise ValueError('mode must be "distance" or "connectivity", not %r' % (mode,))
    if not isinstance(as_sparse, (bool, np.bool_)):
        raise TypeError("as_sparse must be a bool, not %s" % type(as_sparse).__name__)
    n = len(index)
    if k >= n:
        raise ValueError(
            "k=%d neighbors (besides each point itself) need at least %d points, and the index holds %d" % (k, k + 1, n)
        )
    if as_sparse:
        try:
            from scipy.sparse import csr_matrix  # type: ignore[import-untyped]
        except ImportError:
            raise ImportError(
                "knn_graph(as_sparse=True) needs SciPy (pip install scipy); as_sparse=False needs nothing more"
            ) from None
    threads = index._threads(num_threads)
    core = index._core
    assert core is not None  # n > k >= 0
    distances, ids = core.knn_graph(k, threads)
    if not as_sparse:
        return distances, ids
    # Rows and columns are positions in id order, so the matrix is square even when the ids
    # are not 0 .. n - 1.
    columns = np.searchsorted(index.ids(), ids.ravel())
    data = distances.ravel() if mode == "distance" else np.ones(n * k, dtype=np.float64)
    indptr = np.arange(n + 1, dtype=np.int64) * k
    return csr_matrix((data, columns, indptr), shape=(n, n))


def search_index(
    index: "Index", other: Any, k: Any, num_threads: Optional[int]
) -> Tuple[NDArray[np.float64], NDArray[np.int64], NDArray[np.int64]]:
    _check_same_metric(index, other, "search_index")
    k = non_negative_int(k, "k")
    if k > len(index):
        raise ValueError("k=%d is larger than the number of points in the index (%d)" % (k, len(index)))
    threads = index._threads(num_threads)
    core, other_core = index._core, other._core
    if core is None or other_core is None:
        # Nothing to search (then k is 0), or no queries: every row is there, of k columns.
        query_ids = other.ids()
        m = len(query_ids)
        return np.zeros((m, k), dtype=np.float64), np.zeros((m, k), dtype=np.int64), query_ids
    distances, ids, query_ids = core.search_index(other_core, k, threads)
    return distances, ids, query_ids
