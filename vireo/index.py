"""`vireo.Index`: exact nearest-neighbor search under any metric, NumPy in, NumPy out.

The class is the public front door of the compiled GNAT core `vireo._index.GnatIndex`: it
reads and checks every user input (so that bad input is refused before anything changes),
picks the parameters that suit the metric, keeps the metric's identity for pickling and files,
and shapes the core's flat results into the arrays users expect.
"""

from __future__ import annotations

import copy
import math
import numbers
import os
import pickle
import threading
from typing import Any, Dict, Iterator, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
from numpy.typing import NDArray

from . import metrics as native_metrics
from ._index import GnatIndex
from ._index_arguments import (
    MAX_DEGREE,
    MAX_LEAF_SIZE,
    MAX_PIVOTS,
    all_cores,
    as_id,
    id_array,
    id_of_value,
    new_id_array,
    non_negative_int,
    optional_count,
    thread_count,
)
from ._index_file import Path, index_file_bytes, index_header, read_index_bytes, read_index_file, write_index_file
from ._index_metric import (
    SEQUENCE_METRICS,
    VECTOR_METRICS,
    Metric,
    is_native,
    metric_for_file,
    native_name,
    processed,
    resolve_metric,
)
from ._index_points import Batch, read_points, text_of
from ._mapped_arrays import id_copy, id_range
from ._storage_dtype import storage_dtype, stored_values
from ._joins import DEFAULT_BLOCK_SIZE, DEFAULT_MAX_PAIRS
from ._joins import iter_join as _iter_join
from ._joins import iter_pairs_within as _iter_pairs_within
from ._joins import join as _join
from ._joins import knn_graph as _knn_graph
from ._joins import pairs_within as _pairs_within
from ._joins import search_index as _search_index
from ._progress import Progress

__all__ = ["Index"]

# Defaults per kind of metric, from a sweep over uniform and Gaussian vectors and over words
# (1.3 to 3.3 times faster than degree 8 with leaves of 50): cheap vector distances pay for
# wide nodes and big leaves scanned in order; words under an edit distance prune best with
# many pivots and tiny leaves.
VECTOR_DEGREE = 32
VECTOR_LEAF_SIZE = 100
SEQUENCE_DEGREE = 64
SEQUENCE_LEAF_SIZE = 4
# The pivots of the pivot table of an index whose metric's cost is unknown (a Python callable,
# a vectorised one, a CompiledMetric): there the distance evaluations are the whole cost, and
# these need the fewest (benchmarks/evaluations.py). The metrics of vireo.metrics and
# rapidfuzz's are cheap enough that the table's bookkeeping costs more time than it saves.
# (Words: 64 pivots measure fewest at k = 1, but more than a plain vptree at k = 10 over
# 20 000 words; 128 measure fewer than any other tree on every query kind.)
VECTOR_PIVOTS = 32
SEQUENCE_PIVOTS = 128
# Their layout: with a table, large leaves searched in the order of the pivots' lower bounds
# need fewer evaluations than a deep tree (and its build far fewer), whatever the points.
EXPENSIVE_DEGREE = 2
EXPENSIVE_LEAF_SIZE = 5000

DEFAULT_SEED = 5489

VECTOR = "vector"
SEQUENCE = "sequence"

_SEED_LIMIT = 2**32
_FLOAT32_SEQUENCES = (
    "dtype=float32 is for points of one length (vectors); the sequences and str points of the metric %r "
    "are stored as float64"
)
_LARGEST_ID = 2**63 - 1

Ids = NDArray[np.int64]
Distances = NDArray[np.float64]
# One query's distance evaluations, or a batch's (one per query).
Evaluations = NDArray[np.int64]


class Index:
    """An exact nearest-neighbor index over points under any metric.

    Parameters
    ----------
    metric : str, vireo.metrics.Metric or callable, default "euclidean"
        The distance. The name of a metric of `vireo.metrics` ("euclidean", "manhattan",
        "chebyshev", "angular", "hamming", "levenshtein"), one of those objects or a
        `vireo.metrics.CompiledMetric`, or one of rapidfuzz's edit distances (the scorer, its
        module, or `vireo.metrics.rapidfuzz` with a processor or weights), all evaluated in C++
        without the interpreter lock and over several threads; or any Python callable ``f(a, b) -> float``, called in the
        calling thread with two 1-D float64 arrays (two ``str`` when the index holds ``str``
        points). It must be a true metric (zero only between equal points, symmetric, the
        triangle inequality) for the answers to be exact.
    degree : int, optional
        How many children a node of the tree gets when it splits (2 to 1048576). Default:
        `VECTOR_DEGREE` (32) for fixed-length points, `SEQUENCE_DEGREE` (64) for sequences,
        under the metrics of `vireo.metrics` and rapidfuzz's; `EXPENSIVE_DEGREE` (2) under a
        Python callable or a `vireo.metrics.CompiledMetric` (see `pivots`).
    leaf_size : int, optional
        How many points a leaf holds before it splits (1 to 2**32 - 1); a leaf also holds
        at least `degree` points before it splits, since a split needs that many centres.
        Default: `VECTOR_LEAF_SIZE` (100) for fixed-length points, `SEQUENCE_LEAF_SIZE` (4) for
        sequences, under the metrics of `vireo.metrics` and rapidfuzz's;
        `EXPENSIVE_LEAF_SIZE` (5000) under a Python callable or a CompiledMetric.
    pivots : int, optional
        The pivots of the index's pivot table (0 to 1024; 0: no table). Each point's
        distances to that many pivots, points of the index chosen far apart (each the point
        farthest from those chosen before), are stored (float32); a search measures the
        query's distances to the pivots once, and every point and subtree that the triangle
        inequality then places beyond the current k-th distance (or the radius) is passed
        over without a distance evaluation. The answers are the same. Default: 0 for the
        metrics of `vireo.metrics` and rapidfuzz's, `VECTOR_PIVOTS` (32) for fixed-length and
        `SEQUENCE_PIVOTS` (128) for sequence points under a Python callable or a
        `vireo.metrics.CompiledMetric`, whose cost is unknown and where fewer evaluations
        pay. A table costs 4 bytes per point and pivot, and at most that many evaluations
        per point to build; see the tuning notes of the README.
    seed : int, default 5489
        The seed of the pivot draws (0 <= seed < 2**32): the same seed and the same adds give
        the same tree.
    rebalancing : bool, default False
        Rebuild the tree as it doubles in size, which pays when points arrive one by one in a
        skewed order.
    num_threads : int, optional
        The default number of worker threads of `add`, `search` and `search_radius` with a
        native metric: 1 to 4096, or -1 or None for every core (``os.cpu_count()``).
    dtype : {numpy.float64, numpy.float32, "float64", "float32"}, default numpy.float64
        How the coordinates are stored. float32 halves the memory of the points: each
        coordinate is rounded to float32 once, when it is added, and the distances are then
        measured in float64 from the stored values, so the answers are exact for the points
        as stored. Queries are measured as given, in float64 (a float32 query is exact as it
        is; a float64 one is not rounded). Only for points of one length (vectors).
    vectorized : bool, default False
        For a Python callable metric: call it as ``f(q, X)``, one point ``q`` against a block
        of points ``X``, returning their distances to ``q`` as a 1-D array of ``len(X)``
        numbers. ``X`` is a 2-D float64 array for fixed-length points, a list of 1-D arrays
        for sequences (for ``str`` points: ``q`` a str and ``X`` a list of str); both are
        read-only copies. The index then calls it once per leaf it scans and once per node
        whose pivots it measures, instead of once per pair: far fewer Python calls, for a few
        more distances. The answers are those of the plain callable. An answer that is not
        real numbers (None, a str, complex numbers) raises TypeError, one of another shape
        ValueError, each saying what the callable returned and what was expected.

    Raises
    ------
    ValueError
        When `metric` is a str that names no metric of `vireo.metrics`, a parameter is out of
        its range, `vectorized` is asked of a native metric, or `dtype` is neither float64
        nor float32 (or float32 for a sequence metric). Every parameter is checked
        here, so an index that is made takes its first add.
    TypeError
        When `metric` is not callable, or a parameter is not of its type.

    Notes
    -----
    Points. The vector metrics (euclidean, manhattan, chebyshev, angular) take points of one
    length, fixed by the first add: a 2-D array, a sequence of equal-length sequences of
    numbers, or one point (a 1-D array or a sequence of numbers). The sequence metrics
    (levenshtein, hamming) take sequences of any length, and ``str`` points, stored as their
    code points and handed back as ``str``. For a Python callable or a CompiledMetric the
    first add that holds points decides: a 2-D array, a batch whose points all have one
    length, or one numeric point make an index of fixed-length points of that length; a batch
    of points of different lengths, or ``str`` points, make an index of sequences.

    Identifiers are int64: the caller's own (``add(X, ids=...)``), or handed out in order after
    the largest id the index has ever held (0, 1, 2, ... in a new index), so a generated id is
    never one used before; a failed add uses none. Answers are exact and ordered by (distance,
    id): the same in every process, on every machine and with any number of threads.

    Threads. With a native metric, `add`, `search` and `search_radius` release the
    interpreter lock and split a batch over worker threads (a pool started once per process);
    Ctrl-C interrupts them within about 100 ms (an add then changes nothing). Any mix of
    Python threads may use one index, and no call is refused for another's sake: the calls
    that read it (`search`, `search_radius`, `nearest`, ``index[id]``, ``id in index``,
    `ids`, ``len``, `save`, pickling, copying) run together; a change (`add`, `remove`)
    waits for the reads under way, then runs alone, and reads that come while a change waits
    wait behind it. A call that waits does so without the interpreter lock, and Ctrl-C
    interrupts the wait (the call then has done nothing). With a Python callable everything
    runs in the calling thread, under the same rules. From inside the metric, a read of the
    index during one of its reads goes ahead; any other call on the index from inside its
    own metric raises RuntimeError.

    Examples
    --------
    >>> import numpy as np, vireo
    >>> index = vireo.Index("euclidean")
    >>> index.add(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0]]))
    array([0, 1, 2])
    >>> D, I = index.search(np.array([[0.1, 0.0]]), k=2)
    >>> I
    array([[0, 1]])
    >>> words = vireo.Index("levenshtein")
    >>> words.add(["spelling", "spilling", "speaking"])
    array([0, 1, 2])
    >>> words.nearest("speling")
    (1.0, 0)
    """

    def __init__(
        self,
        metric: Union[str, Metric] = "euclidean",
        *,
        degree: Optional[int] = None,
        leaf_size: Optional[int] = None,
        seed: int = DEFAULT_SEED,
        rebalancing: bool = False,
        num_threads: Optional[int] = None,
        vectorized: bool = False,
        pivots: Optional[int] = None,
        dtype: Any = np.float64,
    ) -> None:
        self._metric: Metric = resolve_metric(metric)
        self._dtype: np.dtype[Any] = storage_dtype(dtype)
        self._native_name: Optional[str] = native_name(self._metric)
        if not isinstance(vectorized, (bool, np.bool_)):
            raise TypeError("vectorized must be a bool, not %s" % type(vectorized).__name__)
        if vectorized and is_native(self._metric):
            raise ValueError(
                "vectorized=True is for a Python callable metric; %r is evaluated natively already"
                % getattr(self._metric, "name", self._metric)
            )
        self._vectorized: bool = bool(vectorized)
        if self._native_name in VECTOR_METRICS:
            self._metric_kind: Optional[str] = VECTOR
        elif self._native_name in SEQUENCE_METRICS or isinstance(self._metric, native_metrics.RapidfuzzMetric):
            self._metric_kind = SEQUENCE
        else:
            self._metric_kind = None  # decided by the first add
        if self._metric_kind == SEQUENCE and self._dtype == np.float32:
            raise ValueError(_FLOAT32_SEQUENCES % self._metric_label())
        self._degree: Optional[int] = optional_count(degree, "degree", 2, MAX_DEGREE)
        self._leaf_size: Optional[int] = optional_count(leaf_size, "leaf_size", 1, MAX_LEAF_SIZE)
        self._pivots: Optional[int] = optional_count(pivots, "pivots", 0, MAX_PIVOTS)
        if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
            raise TypeError("seed must be an int, not %s" % type(seed).__name__)
        if not 0 <= int(seed) < _SEED_LIMIT:
            raise ValueError("seed must be in [0, 2**32), not %d" % seed)
        self._seed: int = int(seed)
        if not isinstance(rebalancing, (bool, np.bool_)):
            raise TypeError("rebalancing must be a bool, not %s" % type(rebalancing).__name__)
        self._rebalancing: bool = bool(rebalancing)
        self._requested_threads: Optional[int] = num_threads
        self._num_threads: int = thread_count(num_threads, all_cores())
        # The core exists from the first add that holds points: before it, the length of
        # vectors (and, for a Python metric, whether points are vectors at all) is unknown.
        self._core: Optional[GnatIndex] = None
        # Whether the index was loaded with mmap=True (see `mapped`).
        self._mapped: bool = False
        # Whether the points are str; None until the first add.
        self._text: Optional[bool] = None
        # hamming compares points of one length: the length of the points of a hamming index,
        # set by its first add (None for other metrics, and before it).
        self._common_length: Optional[int] = None
        # Held by the add that makes the core, and the thread that runs it.
        self._first_add: threading.Lock = threading.Lock()
        self._first_adder: Optional[int] = None

    # --- adding and removing ------------------------------------------------------------------

    def add(
        self,
        X: Any,
        ids: Any = None,
        *,
        upsert: bool = False,
        num_threads: Optional[int] = None,
        progress: bool = False,
    ) -> Ids:
        """Add one point or a batch of points.

        Parameters
        ----------
        X : array_like or str
            One point (a 1-D array, a sequence of numbers, one ``str``) or a batch (a 2-D
            array with one point per row, a sequence of sequences of numbers, a sequence of
            ``str``). See the class notes for which points an index takes.
        ids : int or array_like of int, optional
            The points' own ids, one per point in the order of `X`: ints in
            ``[0, 2**63 - 2]``, none twice. Default: ids after the largest id the index has
            ever held (0, 1, 2, ... in a new index).
        upsert : bool, default False
            Let `ids` name points the index holds: those points are replaced by the new ones
            (removed and added, all or nothing). Without it such an id raises KeyError.
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.
        progress : bool, default False
            Show a progress bar (tqdm when it is installed, else a line on stderr) of the
            points placed so far, updated from this thread while the index builds. The index
            is the same as without it.

        Returns
        -------
        numpy.ndarray of int64
            The ids of the new points, in the order of the input (one id for one point):
            `ids` when given, else consecutive ids.

        Raises
        ------
        ValueError
            When a point does not fit the index: a ``str`` for a vector metric, numbers for an
            index of ``str`` (or the other way round), a length other than the index's, rows of
            different lengths for a vector metric, a NaN coordinate, an infinite one for a
            native vector metric, content that is not numbers; or when the metric refuses a
            point (e.g. a zero vector under ``angular``); or when `ids` holds a negative id,
            one above ``2**63 - 2``, an id twice, or not one id per point.
        KeyError
            When an id of `ids` is the id of a point in the index (without `upsert`): the
            message names it, and nothing changes.
        TypeError
            When `X` is no point at all (None, a number), or an id is not an int.
        RuntimeError
            When called from inside this index's own metric during one of its calls.
        OverflowError
            When the new points would need generated ids past the largest int64.
        KeyboardInterrupt
            On Ctrl-C during the add, or while it waits for other threads' calls.

        Notes
        -----
        All or nothing: when the add fails (bad input, a clash of ids, the metric refusing a
        point or raising, Ctrl-C), the index answers exactly as before, the ids it hands out
        next included, and the exception is raised. Ids are never handed out twice: the
        generated ones follow the largest id ever added, even one removed since.
        """
        threads = self._threads(num_threads)
        batch = processed(read_points(X, keep_float32=self._dtype == np.float32), self._metric)
        given = None if ids is None else new_id_array(ids, batch.size)
        if batch.size == 0:
            if batch.width is not None and (self._core is not None or self._metric_kind is not None):
                self._check(batch, self._kind(batch), self._dimension(batch), "point")
            return np.zeros(0, dtype=np.int64)
        kind, dimension = self._kind(batch), self._dimension(batch)
        self._check(batch, kind, dimension, "point")
        if self._core is None:
            if self._first_adder == threading.get_ident():
                raise RuntimeError("the index cannot be used from inside its own distance function while it changes")
            # One first add at a time: it decides what the index holds. The others wait here,
            # then add to the core it made (or make one, if it failed).
            with self._first_add:
                if self._core is None:
                    return self._add_first(batch, given, kind, dimension, threads, progress)
            kind, dimension = self._kind(batch), self._dimension(batch)
            self._check(batch, kind, dimension, "point")
        core = self._core
        if given is None:
            _check_ids_left(core, batch.size)
        return self._add_whole(core, batch, given, upsert, threads, progress)

    def _add_first(
        self, batch: Batch, given: Optional[Ids], kind: str, dimension: int, threads: int, progress: bool
    ) -> Ids:
        """The add that makes the core. The core is published only once it holds the points:
        until then, other threads see an empty index, and a failed add leaves none."""
        core = self._new_core(kind, dimension, batch.text)
        self._first_adder = threading.get_ident()
        try:
            if given is None:
                _check_ids_left(core, batch.size)
            ids = self._add_whole(core, batch, given, False, threads, progress)
        finally:
            self._first_adder = None
        self._text = batch.text
        if self._native_name == "hamming":
            self._common_length = int(batch.offsets[1] - batch.offsets[0])
        self._core = core
        return ids

    def _add_whole(
        self, core: GnatIndex, batch: Batch, given: Optional[Ids], upsert: bool, threads: int, progress: bool
    ) -> Ids:
        offsets = self._core_offsets(core, batch)
        values = stored_values(batch.values, self._dtype, batch.point_of)
        if not progress:
            first = core.add(values, offsets, threads, None, given, upsert)
        else:
            # The core reports the points it has placed, from this thread, while it builds.
            with Progress(batch.size, "vireo.Index.add") as shown:
                first = core.add(values, offsets, threads, shown.advance_to, given, upsert)
                shown.advance_to(batch.size)
        if given is not None:
            return id_copy(given)
        return id_range(first, batch.size)

    def remove(self, ids: Any) -> int:
        """Remove points by id.

        Parameters
        ----------
        ids : int or array_like of int
            One id or a 1-D sequence of ids (an id listed twice is removed once).

        Returns
        -------
        int
            The number of points removed.

        Raises
        ------
        KeyError
            When an id is not in the index (never added, or removed already): then nothing
            is removed.
        TypeError
            When an id is not an int.
        ValueError
            When `ids` is not one id or a flat sequence of them.
        RuntimeError
            When called from inside this index's own metric during one of its calls.
        """
        wanted = id_array(ids)
        if self._core is None:
            if len(wanted):
                raise KeyError(int(wanted[0]))
            return 0
        return int(self._core.remove(wanted))

    # --- searching ----------------------------------------------------------------------------

    # With stats, one query's evaluations are an int and a batch's an array: the overloads
    # tell which from the type of Q, as for search_radius below.
    @overload
    def search(
        self, Q: Any, k: int = 1, *, num_threads: Optional[int] = None, stats: Literal[False] = False
    ) -> Tuple[Distances, Ids]: ...

    @overload
    def search(  # type: ignore[overload-overlap]  # a str is a sequence of str, yet one query
        self, Q: str, k: int = 1, *, num_threads: Optional[int] = None, stats: Literal[True]
    ) -> Tuple[Distances, Ids, int]: ...

    @overload
    def search(
        self,
        Q: Union[Sequence[str], Sequence[Sequence[float]], np.ndarray[Tuple[int, int], Any]],
        k: int = 1,
        *,
        num_threads: Optional[int] = None,
        stats: Literal[True],
    ) -> Tuple[Distances, Ids, Evaluations]: ...

    @overload
    def search(
        self,
        Q: Union[Sequence[float], np.ndarray[Tuple[int], Any]],
        k: int = 1,
        *,
        num_threads: Optional[int] = None,
        stats: Literal[True],
    ) -> Tuple[Distances, Ids, int]: ...

    @overload
    def search(
        self, Q: Any, k: int = 1, *, num_threads: Optional[int] = None, stats: Literal[True]
    ) -> Tuple[Distances, Ids, Any]: ...

    @overload
    def search(
        self, Q: Any, k: int = 1, *, num_threads: Optional[int] = None, stats: bool = False
    ) -> Tuple[Any, ...]: ...

    def search(
        self, Q: Any, k: int = 1, *, num_threads: Optional[int] = None, stats: bool = False
    ) -> Tuple[Any, ...]:
        """The k nearest points of each query.

        Parameters
        ----------
        Q : array_like or str
            One query point or a batch of them, as `add` takes points.
        k : int, default 1
            How many neighbors (0 <= k <= len(index)).
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.
        stats : bool, default False
            Also return how many distance evaluations each query made.

        Returns
        -------
        D : numpy.ndarray of float64
            The distances, ascending: shape (m, k) for a batch of m queries, (k,) for one.
        I : numpy.ndarray of int64
            The ids of the neighbors, in the same shape; points at equal distances come in the
            order of their ids.
        evaluations : numpy.ndarray of int64 or int
            With `stats`: each query's distance evaluations (the tree's pivots and leaf points
            it measured, or its share of a scan of every point), shape (m,) (an int for one
            query). Their sum is the number of times the metric was called (for a vectorized
            metric, the number of distances it was asked for).

        Raises
        ------
        ValueError
            When k is negative or larger than the number of points, or a query does not fit
            the index (see `add`).
        TypeError
            When k is not an int.
        KeyboardInterrupt
            On Ctrl-C during the search.

        Examples
        --------
        >>> import vireo
        >>> index = vireo.Index("manhattan")
        >>> index.add([[0, 0], [1, 1], [2, 2]])
        array([0, 1, 2])
        >>> index.search([1, 0], k=2)
        (array([1., 1.]), array([0, 1]))
        """
        k = non_negative_int(k, "k")
        threads = self._threads(num_threads)
        batch = self._queries(Q)
        if k > len(self):
            raise ValueError("k=%d is larger than the number of points in the index (%d)" % (k, len(self)))
        core = self._core
        evaluations = np.zeros(batch.size, dtype=np.int64)
        if core is None or batch.size == 0:
            distances = np.zeros((batch.size, k), dtype=np.float64)
            ids = np.zeros((batch.size, k), dtype=np.int64)
        elif stats:
            distances, ids, evaluations = core.search(
                batch.values, self._core_offsets(core, batch), k, threads, stats=True
            )
        else:
            distances, ids = core.search(batch.values, self._core_offsets(core, batch), k, threads)
        if batch.single:
            return (distances[0], ids[0], int(evaluations[0])) if stats else (distances[0], ids[0])
        return (distances, ids, evaluations) if stats else (distances, ids)

    # One query gets a pair of arrays, a batch a pair of lists: the overloads tell a type
    # checker which, from the type of Q. A str, a sequence of numbers or an array typed 1-D is
    # one query; a sequence of str or of sequences, or an array typed 2-D, a batch; for an
    # array of unknown shape (NumPy's NDArray) the answer is typed Any rather than a union
    # every caller would have to narrow.
    # With stats, a third item: one query's evaluations as an int, a batch's as an array.
    @overload
    def search_radius(  # type: ignore[overload-overlap]  # a str is a sequence of str, yet one query
        self,
        Q: str,
        r: float,
        *,
        sort: bool = True,
        num_threads: Optional[int] = None,
        stats: Literal[False] = False,
    ) -> Tuple[Distances, Ids]: ...

    @overload
    def search_radius(
        self,
        Q: Union[Sequence[str], Sequence[Sequence[float]], np.ndarray[Tuple[int, int], Any]],
        r: float,
        *,
        sort: bool = True,
        num_threads: Optional[int] = None,
        stats: Literal[False] = False,
    ) -> Tuple[List[Distances], List[Ids]]: ...

    @overload
    def search_radius(
        self,
        Q: Union[Sequence[float], np.ndarray[Tuple[int], Any]],
        r: float,
        *,
        sort: bool = True,
        num_threads: Optional[int] = None,
        stats: Literal[False] = False,
    ) -> Tuple[Distances, Ids]: ...

    @overload
    def search_radius(
        self, Q: Any, r: float, *, sort: bool = True, num_threads: Optional[int] = None, stats: Literal[False] = False
    ) -> Tuple[Any, Any]: ...

    @overload
    def search_radius(  # type: ignore[overload-overlap]  # a str is a sequence of str, yet one query
        self, Q: str, r: float, *, sort: bool = True, num_threads: Optional[int] = None, stats: Literal[True]
    ) -> Tuple[Distances, Ids, int]: ...

    @overload
    def search_radius(
        self,
        Q: Union[Sequence[str], Sequence[Sequence[float]], np.ndarray[Tuple[int, int], Any]],
        r: float,
        *,
        sort: bool = True,
        num_threads: Optional[int] = None,
        stats: Literal[True],
    ) -> Tuple[List[Distances], List[Ids], Evaluations]: ...

    @overload
    def search_radius(
        self,
        Q: Union[Sequence[float], np.ndarray[Tuple[int], Any]],
        r: float,
        *,
        sort: bool = True,
        num_threads: Optional[int] = None,
        stats: Literal[True],
    ) -> Tuple[Distances, Ids, int]: ...

    @overload
    def search_radius(
        self, Q: Any, r: float, *, sort: bool = True, num_threads: Optional[int] = None, stats: Literal[True]
    ) -> Tuple[Any, Any, Any]: ...

    @overload
    def search_radius(
        self, Q: Any, r: float, *, sort: bool = True, num_threads: Optional[int] = None, stats: bool = False
    ) -> Tuple[Any, ...]: ...

    def search_radius(
        self, Q: Any, r: float, *, sort: bool = True, num_threads: Optional[int] = None, stats: bool = False
    ) -> Tuple[Any, ...]:
        """Every point within distance r of each query.

        Parameters
        ----------
        Q : array_like or str
            One query point or a batch of them, as `add` takes points.
        r : float
            The radius (inclusive: a point at distance exactly r is in); not negative.
        sort : bool, default True
            Order each query's points by (distance, id); without it the order is unspecified
            (and the search a little cheaper).
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.
        stats : bool, default False
            Also return how many distance evaluations each query made.

        Returns
        -------
        D, I
            For one query, two arrays: the distances (float64) and the ids (int64) of the
            points within r. For a batch, two lists with such a pair of arrays per query.
        evaluations : numpy.ndarray of int64 or int
            With `stats`: each query's distance evaluations, shape (m,) (an int for one query),
            as `search` counts them.

        Raises
        ------
        ValueError
            When r is NaN or negative, or a query does not fit the index (see `add`).
        TypeError
            When r is not a real number.
        KeyboardInterrupt
            On Ctrl-C during the search.
        """
        if isinstance(r, (bool, np.bool_)) or not isinstance(r, numbers.Real):
            raise TypeError("r must be a real number, not %s" % type(r).__name__)
        radius = float(r)
        if math.isnan(radius) or radius < 0:
            raise ValueError("r must be a distance (>= 0), not %r" % radius)
        threads = self._threads(num_threads)
        batch = self._queries(Q)
        core = self._core
        evaluations = np.zeros(batch.size, dtype=np.int64)
        if core is None or batch.size == 0:
            lims = np.zeros(batch.size + 1, dtype=np.int64)
            distances, ids = np.zeros(0, dtype=np.float64), np.zeros(0, dtype=np.int64)
        elif stats:
            lims, distances, ids, evaluations = core.search_radius(
                batch.values, self._core_offsets(core, batch), radius, bool(sort), threads, stats=True
            )
        else:
            lims, distances, ids = core.search_radius(
                batch.values, self._core_offsets(core, batch), radius, bool(sort), threads
            )
        if batch.single:
            within = distances[lims[0] : lims[1]].copy(), ids[lims[0] : lims[1]].copy()
            return within + (int(evaluations[0]),) if stats else within
        bounds = lims[1:-1]
        answers = list(np.split(distances, bounds)), list(np.split(ids, bounds))
        return answers + (evaluations,) if stats else answers

    def nearest(self, q: Any) -> Tuple[float, int]:
        """The nearest point of one query.

        Parameters
        ----------
        q : array_like or str
            One point, as `add` takes it.

        Returns
        -------
        distance : float
            Its distance to the query.
        id : int
            Its id (the smallest among points at that distance).

        Raises
        ------
        ValueError
            When the index is empty, `q` is a batch rather than one point, or it does not fit
            the index (see `add`).
        """
        batch = self._queries(q)
        if not batch.single:
            raise ValueError("nearest takes one point, not a batch: use search for a batch")
        core = self._core
        if core is None or len(core) == 0:
            raise ValueError("the index is empty: there is no nearest point")
        distances, ids = core.search(batch.values, self._core_offsets(core, batch), 1, 1)
        return float(distances[0, 0]), int(ids[0, 0])

    # --- joins ---------------------------------------------------------------------------------

    def pairs_within(
        self, r: float, *, max_pairs: int = DEFAULT_MAX_PAIRS, num_threads: Optional[int] = None
    ) -> Tuple[Ids, Ids, Distances]:
        """Every pair of points within distance r of each other (a similarity self-join).

        Parameters
        ----------
        r : float
            The radius (inclusive: a pair at distance exactly r is in); not negative.
        max_pairs : int, default 100_000_000
            The most pairs to return: a join that finds more raises ValueError instead of
            filling memory.
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.

        Returns
        -------
        i, j : numpy.ndarray of int64
            The ids of each pair, ``i < j``; every pair once, sorted by (i, j).
        d : numpy.ndarray of float64
            Their distances.

        Raises
        ------
        ValueError
            When r is NaN or negative, or more than `max_pairs` pairs lie within r.
        TypeError
            When r is not a real number, or max_pairs not an int.
        KeyboardInterrupt
            On Ctrl-C during the join.

        Notes
        -----
        Both sides of the join are the index's tree: pairs of subtrees whose pivots, radii and
        ranges put every point of one beyond r of every point of the other are ruled out
        without measuring their points, and the pairs of leaves left are measured a block at a
        time. The answers are exactly those of measuring every pair; removed points never
        appear.

        Examples
        --------
        >>> import vireo
        >>> words = vireo.Index("levenshtein")
        >>> words.add(["color", "colour", "flavor", "flavour", "tree"])
        array([0, 1, 2, 3, 4])
        >>> i, j, d = words.pairs_within(1)
        >>> i, j, d
        (array([0, 2]), array([1, 3]), array([1., 1.]))
        """
        return _pairs_within(self, r, max_pairs, num_threads)

    def join(
        self, other: "Index", r: float, *, max_pairs: int = DEFAULT_MAX_PAIRS, num_threads: Optional[int] = None
    ) -> Tuple[Ids, Ids, Distances]:
        """Every pair of a point of this index and a point of `other` within distance r.

        Parameters
        ----------
        other : vireo.Index
            An index of the same metric (and the same kind of points).
        r : float
            The radius (inclusive); not negative.
        max_pairs : int, default 100_000_000
            The most pairs to return (ValueError past them).
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: this index's.

        Returns
        -------
        i : numpy.ndarray of int64
            Ids of this index.
        j : numpy.ndarray of int64
            Ids of `other`; the pairs sorted by (i, j).
        d : numpy.ndarray of float64
            Their distances, ``d(self[i], other[j])``.

        Raises
        ------
        ValueError
            When the two indexes do not share a metric or a kind of points, r is NaN or
            negative, or more than `max_pairs` pairs lie within r.
        TypeError
            When `other` is not a vireo.Index, or r not a real number.
        KeyboardInterrupt
            On Ctrl-C during the join.

        Notes
        -----
        A dual-tree traversal of both indexes' trees, as `pairs_within` runs over one. Joining
        an index with itself gives every ordered pair, each point with itself included.

        Examples
        --------
        >>> import vireo
        >>> names = vireo.Index("levenshtein")
        >>> names.add(["jonathan", "smith", "maria"])
        array([0, 1, 2])
        >>> typed = vireo.Index("levenshtein")
        >>> typed.add(["smyth", "jonathon", "mario", "lee"])
        array([0, 1, 2, 3])
        >>> names.join(typed, 1)
        (array([0, 1, 2]), array([1, 0, 2]), array([1., 1., 1.]))
        """
        return _join(self, other, r, max_pairs, num_threads)

    def iter_pairs_within(
        self, r: float, *, block_size: int = DEFAULT_BLOCK_SIZE, num_threads: Optional[int] = None
    ) -> Iterator[Tuple[Ids, Ids, Distances]]:
        """The pairs of `pairs_within`, streamed: blocks of ``(i, j, d)`` as the join finds
        them, for joins with more pairs than memory holds.

        Parameters
        ----------
        r : float
            The radius (inclusive); not negative.
        block_size : int, default 1_000_000
            The pairs per block (at least 1): every block holds exactly this many, the last
            one 1 to this many.
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.

        Returns
        -------
        iterator of (i, j, d)
            One tuple per block: ``i`` and ``j`` (numpy.ndarray of int64) the ids of each pair,
            ``i < j``, and ``d`` (numpy.ndarray of float64) their distances.

        Raises
        ------
        ValueError
            When r is NaN or negative, or block_size below 1 (at the call, before any block).
        TypeError
            When r is not a real number, or block_size not an int.
        RuntimeError
            At the next block, once the index has been changed (points added or removed)
            since the call: start a new join.
        KeyboardInterrupt
            On Ctrl-C while a block is found.

        Notes
        -----
        Each block is found on every thread at once; between blocks the join waits, holding
        only its pending pairs of subtrees and the few pairs found past the block, so memory
        is bounded by `block_size`, however many pairs lie within r (there is no `max_pairs`).
        The blocks together hold every pair of `pairs_within` exactly once, but not in its
        order: within and across blocks the pairs come in the order the traversal finds them,
        nearby points together, and with several threads that order varies from run to run.
        Sort a block (``np.lexsort((j, i))``) where the order matters. The index is not held
        between blocks: other threads may search it, and a change makes the next block raise
        (as a dict raises when it changes while iterated).

        Examples
        --------
        >>> import vireo
        >>> words = vireo.Index("levenshtein")
        >>> words.add(["color", "colour", "flavor", "flavour", "tree"])
        array([0, 1, 2, 3, 4])
        >>> [len(i) for i, j, d in words.iter_pairs_within(1, block_size=1)]
        [1, 1]
        >>> total = 0
        >>> for i, j, d in words.iter_pairs_within(1):
        ...     total += int((d <= 1).sum())  # each block handled, then dropped
        >>> total
        2
        """
        return _iter_pairs_within(self, r, block_size, num_threads)

    def iter_join(
        self,
        other: "Index",
        r: float,
        *,
        block_size: int = DEFAULT_BLOCK_SIZE,
        num_threads: Optional[int] = None,
    ) -> Iterator[Tuple[Ids, Ids, Distances]]:
        """The pairs of `join`, streamed: blocks of ``(i, j, d)`` as the join finds them.

        Parameters
        ----------
        other : vireo.Index
            An index of the same metric (and the same kind of points); it may be this index.
        r : float
            The radius (inclusive); not negative.
        block_size : int, default 1_000_000
            The pairs per block (at least 1), the last block 1 to this many.
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: this index's.

        Returns
        -------
        iterator of (i, j, d)
            One tuple per block: ``i`` (numpy.ndarray of int64) ids of this index, ``j`` ids of
            `other`, ``d`` (numpy.ndarray of float64) their distances, ``d(self[i], other[j])``.

        Raises
        ------
        ValueError
            As `join` raises (at the call), or for block_size below 1.
        TypeError
            As `join` raises.
        RuntimeError
            At the next block, once either index has been changed since the call.
        KeyboardInterrupt
            On Ctrl-C while a block is found.

        Notes
        -----
        As `iter_pairs_within`: memory bounded by `block_size`, every pair of `join` once, in
        the order the traversal finds them. An index joined with itself gives both orders of
        each pair together, and each point with itself in the last blocks.

        Examples
        --------
        >>> import numpy as np
        >>> import vireo
        >>> names = vireo.Index("levenshtein")
        >>> names.add(["jonathan", "smith", "maria"])
        array([0, 1, 2])
        >>> typed = vireo.Index("levenshtein")
        >>> typed.add(["smyth", "jonathon", "mario", "lee"])
        array([0, 1, 2, 3])
        >>> blocks = list(names.iter_join(typed, 1, block_size=2))
        >>> [len(i) for i, j, d in blocks]
        [2, 1]
        >>> i, j, d = (np.concatenate(parts) for parts in zip(*blocks))
        >>> order = np.lexsort((j, i))
        >>> i[order], j[order]
        (array([0, 1, 2]), array([1, 0, 2]))
        """
        return _iter_join(self, other, r, block_size, num_threads)

    def knn_graph(
        self,
        k: int,
        *,
        as_sparse: bool = False,
        mode: Literal["distance", "connectivity"] = "distance",
        num_threads: Optional[int] = None,
    ) -> Any:
        """Each point's k nearest other points: the exact k-nearest-neighbour graph.

        Parameters
        ----------
        k : int
            Neighbors per point, the point itself not counted (0 <= k < len(index)).
        as_sparse : bool, default False
            Return a ``scipy.sparse.csr_matrix`` of shape (n, n), as scikit-learn's
            ``kneighbors_graph`` does (needs SciPy), instead of two arrays.
        mode : {"distance", "connectivity"}, default "distance"
            With `as_sparse`: the matrix holds the distances, or ones.
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.

        Returns
        -------
        D, I : numpy.ndarray of float64 and of int64
            Shape (n, k): row q is the point of the q-th smallest id (``index.ids()[q]``),
            its neighbors' distances ascending and their ids, ties in id order.
        scipy.sparse.csr_matrix
            With `as_sparse`: rows and columns are the points in id order (position p is
            ``index.ids()[p]``), k entries per row.

        Raises
        ------
        ValueError
            When k is negative or not below the number of points, or `mode` is neither name.
        ImportError
            When `as_sparse` is asked without SciPy installed.
        KeyboardInterrupt
            On Ctrl-C.

        Notes
        -----
        The points are searched leaf by leaf in the tree's order: each leaf is first measured
        against itself, and each of its points then searches for its k + 1 nearest with those
        candidates in hand (so its search prunes from the root on, and never measures its own
        leaf again), the point itself dropped (where k + 1 other points tie with it at
        distance 0, the first k of them are the row). Over every core with a native metric.
        An index with a pivot table (a Python metric's, by default) searches from each point
        with the table's bounds instead.

        Examples
        --------
        >>> import vireo
        >>> index = vireo.Index("manhattan")
        >>> index.add([[0], [1], [3], [7]])
        array([0, 1, 2, 3])
        >>> D, I = index.knn_graph(1)
        >>> I.ravel(), D.ravel()
        (array([1, 0, 1, 2]), array([1., 1., 2., 4.]))
        """
        return _knn_graph(self, k, as_sparse, mode, num_threads)

    def search_index(
        self, other: "Index", k: int = 1, *, num_threads: Optional[int] = None
    ) -> Tuple[Distances, Ids, Ids]:
        """The k nearest points of this index for every point of `other`.

        Parameters
        ----------
        other : vireo.Index
            The queries: an index of the same metric (and the same kind of points). It may
            be this index itself (each point then finds itself first, unlike `knn_graph`).
        k : int, default 1
            How many neighbors (0 <= k <= len(index)).
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: this index's.

        Returns
        -------
        D : numpy.ndarray of float64
            Shape (len(other), k): the distances, ascending, as `search` gives for a batch.
        I : numpy.ndarray of int64
            The ids (of this index) of the neighbors, in the same shape; points at equal
            distances come in the order of their ids.
        query_ids : numpy.ndarray of int64
            Shape (len(other),): the id in `other` of each row's query, ascending (it equals
            ``other.ids()``).

        Raises
        ------
        ValueError
            When the two indexes do not share a metric or a kind of points, or k is negative
            or larger than the number of points.
        TypeError
            When `other` is not a vireo.Index, or k not an int.
        KeyboardInterrupt
            On Ctrl-C during the search.

        Notes
        -----
        The same answers as ``index.search([other[i] for i in other.ids()], k)``, without
        copying the points out: the other index's stored rows are searched where they are
        (a float32 index's rows widened to float64 as they are read), both indexes read
        together, so neither changes during the search.

        Examples
        --------
        >>> import vireo
        >>> index = vireo.Index("manhattan")
        >>> index.add([[0], [4], [10]])
        array([0, 1, 2])
        >>> queries = vireo.Index("manhattan")
        >>> queries.add([[3], [9]], ids=[7, 5])
        array([7, 5])
        >>> D, I, query_ids = index.search_index(queries, k=1)
        >>> query_ids, I.ravel(), D.ravel()
        (array([5, 7]), array([2, 1]), array([1., 1.]))
        """
        return _search_index(self, other, k, num_threads)

    # --- what the index holds -----------------------------------------------------------------

    def __len__(self) -> int:
        """The number of points in the index."""
        return 0 if self._core is None else len(self._core)

    def __contains__(self, id: object) -> bool:
        """Whether a point of an id equal to `id` is in the index.

        As for the keys of a dict, and for ``id in list(index)``: by value, so ``1``,
        ``1.0``, ``numpy.int32(1)`` and ``True`` all find the point of id 1, while ``1.5``,
        ``"1"``, None or anything else that is not a number equal to an id is simply not in
        the index (False, never an exception). `index[id]` and `remove` are stricter: they
        take ints only, so a float computed by mistake is refused rather than rounded.
        """
        number = id_of_value(id)
        return number is not None and self._core is not None and bool(self._core.contains(number))

    def __iter__(self) -> Iterator[int]:
        """The ids of the points in the index, ascending, as ints (like iterating a dict's keys).

        The ids are those of the moment of the call: an add or a remove meanwhile changes
        what ``in`` and ``[]`` answer, not what this iteration yields. ``list(index)`` equals
        ``index.ids().tolist()``, and ``index[id]`` takes every id it yields.
        """
        ids: List[int] = self.ids().tolist()
        return iter(ids)

    def __getitem__(self, id: int) -> Any:
        """The point of an id.

        Parameters
        ----------
        id : int
            The id that `add` returned for it.

        Returns
        -------
        numpy.ndarray of float64 or float32, or str
            A copy of the point as stored (changing it changes nothing in the index), of the
            index's `dtype`, or the str for an index of str points. Typed as ``Any``, since which of the two depends on the
            points added: annotate the variable (``point: NDArray[np.float64] = index[i]``,
            ``word: str = words[i]``) to have the type checked from there on.

        Raises
        ------
        KeyError
            When no point of the index has this id.
        TypeError
            When `id` is not an int.
        """
        number = as_id(id)
        if number is None:
            if isinstance(id, (bool, np.bool_)) or not isinstance(id, numbers.Integral):
                raise TypeError("ids are ints, not %s" % type(id).__name__)
            raise KeyError(id)
        if self._core is None:
            raise KeyError(number)
        point: NDArray[Any] = self._core.point(number)
        return text_of(point) if self._text else point

    def ids(self) -> Ids:
        """The ids of the points in the index.

        Returns
        -------
        numpy.ndarray of int64
            Ascending.
        """
        if self._core is None:
            return np.zeros(0, dtype=np.int64)
        ids: Ids = self._core.ids()
        return ids

    @property
    def metric(self) -> Metric:
        """The metric: the `vireo.metrics` object for a name, else the callable given."""
        return self._metric

    @property
    def vectorized(self) -> bool:
        """Whether the Python metric is called as ``f(q, X)`` on blocks of points."""
        return self._vectorized

    @property
    def pivots(self) -> Optional[int]:
        """The number of pivots of the pivot table (0: none), as given or by default; None
        while it depends on a first add (a Python metric's points)."""
        if self._core is not None:
            return int(self._core.pivots)
        return self._default_pivots(self._metric_kind)

    @property
    def build_evaluations(self) -> Dict[str, int]:
        """The distance evaluations building this index has made.

        Returns
        -------
        dict
            ``{"total": ..., "pivots": ...}``: every evaluation of the adds (placing the
            points in the tree, checking them, and the pivot table) and of the rebuilds that
            removals make, since the index was made, loaded, unpickled or copied; and of them
            the pivot table's (choosing the pivots and measuring each new point's distances to
            them: at most `pivots` per point added). Divide by ``len(index)`` for evaluations
            per point.
        """
        if self._core is None:
            return {"total": 0, "pivots": 0}
        total, table = self._core.build_evaluations
        return {"total": int(total), "pivots": int(table)}

    @property
    def dtype(self) -> np.dtype[Any]:
        """How the coordinates are stored: ``numpy.dtype('float64')`` or ``numpy.dtype('float32')``."""
        return self._dtype

    @property
    def mapped(self) -> bool:
        """Whether the index reads its points in place from a file mapped into memory
        (``load(..., mmap=True)``), until its first change copies them into memory."""
        return self._mapped and self._core is not None and bool(self._core.borrowed)

    @property
    def dimension(self) -> Optional[int]:
        """The number of coordinates of every point for fixed-length points, 0 for sequences,
        None while the first add has not decided it."""
        if self._core is not None:
            return int(self._core.dimension)
        return 0 if self._metric_kind == SEQUENCE else None

    def __repr__(self) -> str:
        degree, leaf_size = self._parameters_shown()
        return "<vireo.Index metric=%r points=%d degree=%s leaf_size=%s%s%s>" % (
            self._metric_label(),
            len(self),
            degree,
            leaf_size,
            " dtype=float32" if self._dtype == np.float32 else "",
            " mapped" if self.mapped else "",
        )

    # --- files and pickling -------------------------------------------------------------------

    def save(self, path: Path) -> None:
        """Write the index to a file, replacing it atomically.

        Parameters
        ----------
        path : str or os.PathLike
            The file. A new file in its folder is written (unnamed where the system has
            O_TMPFILE, so that a process killed meanwhile leaves nothing behind), flushed to
            disk and renamed over it, so the file holds either the old index or the new one,
            whatever happens. A symbolic link is followed: the file it points to is replaced
            and the link stays. The file keeps its permission bits.

        Returns
        -------
        None

        Raises
        ------
        OSError
            When the file cannot be written, naming `path` (then any old file is left as it
            was, and no temporary file remains).

        Notes
        -----
        The file holds the parameters, the points and the tree, and the metric's name for a
        native metric; a Python metric cannot be saved, so `load` needs it again. `to_bytes`
        gives the very bytes of the file.
        """
        write_index_file(path, *self._file_contents())

    def to_bytes(self) -> bytes:
        """The index as the bytes of the file `save` writes.

        Returns
        -------
        bytes
            Byte for byte the file `save` would write now: `from_bytes` reads them, and so
            does `load` once they are in a file.

        Raises
        ------
        MemoryError
            When the bytes do not fit in memory (the index is left as it was).

        Notes
        -----
        For sending an index elsewhere (a socket, an object store, a database) without a
        file. The bytes are made in memory: the index's points and tree once more, briefly.
        """
        return index_file_bytes(*self._file_contents())

    def _file_contents(self) -> Tuple[Dict[str, Any], Dict[str, NDArray[Any]]]:
        """The header and the arrays of the index's file."""
        kind, name = self._metric_identity()
        header: Dict[str, Any] = {
            "metric": {"type": kind, "name": name},
            "parameters": self._parameters(),
            "text": self._text,
            "kind": self._layout(),
            "dimension": self.dimension,
        }
        arrays: Dict[str, NDArray[Any]] = {}
        if self._core is not None:
            values: Dict[str, Any] = {}
            for key, value in self._core.state().items():
                if isinstance(value, np.ndarray):
                    arrays[key] = value
                else:
                    values[key] = value.item() if isinstance(value, np.generic) else value
            header["state"] = values
        else:
            header["state"] = None
        return header, arrays

    @classmethod
    def load(
        cls, path: Path, metric: Optional[Union[str, Metric]] = None, *, verify: bool = False, mmap: bool = False
    ) -> "Index":
        """Read an index that `save` wrote.

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        metric : str, vireo.metrics.Metric or callable, optional
            The metric. Not needed for a file of a metric of `vireo.metrics` (it is named in
            the file; given, it must be that one). Needed for a file of a Python metric (the
            same metric it was saved with), of a CompiledMetric (one of the same name) or of a
            RapidfuzzMetric (one of the same scorer, weights and processor).
        verify : bool, default False
            Also measure every stored bound again with the metric (each node's radii and
            ranges and each leaf's distances, against every point they stand for) and refuse
            a file whose bounds do not hold for its points, so that not even a crafted file
            can make a search wrong. It costs about degree x depth distances per point, on
            `num_threads` threads with a native metric (see Notes).
        mmap : bool, default False
            Map the file into memory read-only instead of reading it: the index reads its
            points and ids in place from the file's pages, which the system reads when a search
            first needs them and shares between every process that maps the file. The load
            reads only the header, the tree and the ids (so it takes milliseconds where a read
            takes the time of reading every byte), and an index larger than memory can be
            served. The index searches the tree's arrays in the file's pages too. Its first
            change makes the tree's nodes in memory (an `add` or a `remove`) and copies the
            points and ids (an `add`, or a removal that purges), and then the index no longer
            reads the file (see `mapped`).
            The file must stay as it is while it is mapped: `save` replaces a file by a new
            one, so saving over it is safe, but writing into it in place is not.

        Returns
        -------
        Index
            The index as it was saved: the same points, ids, tree and answers, and the same
            ids for further adds.

        Raises
        ------
        ValueError
            When the file is empty, not a regular file, not an index file, of a newer format,
            truncated or damaged (the message names the file and says which), or when
            `metric` is missing or not the file's.
        OSError
            When the file cannot be read.

        Notes
        -----
        A load trusts nothing in the file. Without `verify` it costs O(size of the file): it
        reads only a regular file (a device or a FIFO is refused at once), checks the sizes
        against the file before it allocates, the checksums, the header's every field, and the
        tree's structure: every array's length and dtype, every point and child in range and in
        the tree once, every bound one that distances give (never NaN nor negative), no points
        without a tree, a metric it knows. What it cannot see is a bound that is consistent but
        false (radii set to 0, a metric renamed to another vector metric, points moved): that
        is what `verify` measures. On 1 000 000 uniform points of 8 dimensions (euclidean,
        default parameters, a warm page cache, a shared machine) a load took 0.03 to 0.15 s,
        and 0.9 to 1.4 s with ``verify=True`` on one thread, 0.34 to 0.44 s on eight
        (`benchmarks/files.py`, `benchmarks/load_checks.py`); a mapped load about 0.02 s.
        With a Python metric, `verify` makes that many calls of it.

        A mapped load (``mmap=True``) checks the same but for the coordinates' checksums: their
        pages are not read at the load. Damaged coordinates cannot make a search unsafe (their
        lengths are checked), only wrong; ``verify=True`` computes their checksums too.

        Files of every format version load, mapped or not: 1 (vireo 0.1), 2, and 3 (`save`
        writes it for an index of sequences stored compact, version 2 for every other).
        """
        if not isinstance(verify, bool):
            raise TypeError("verify must be a bool, not %s" % type(verify).__name__)
        if not isinstance(mmap, bool):
            raise TypeError("mmap must be a bool, not %s" % type(mmap).__name__)
        header, arrays = read_index_file(path, mapped=mmap, check_all=verify or not mmap)
        index = cls._from_file_contents(header, arrays, repr(os.fspath(path)), metric, verify)
        index._mapped = mmap
        return index

    @classmethod
    def from_bytes(cls, data: Any, metric: Optional[Union[str, Metric]] = None, *, verify: bool = False) -> "Index":
        """Read an index from the bytes of its file (see `to_bytes`).

        Parameters
        ----------
        data : bytes-like
            The bytes: a ``bytes``, ``bytearray``, ``memoryview``, ``mmap.mmap``, NumPy array
            or any object with the buffer protocol. A contiguous read-only buffer (``bytes``,
            a read-only ``mmap``) is read in place, never copied: the index keeps it and reads
            its points from it until its first change. A writable buffer, or one of another
            layout (a strided view), is copied once, so that changing it later changes nothing.
        metric : str, vireo.metrics.Metric or callable, optional
            The metric, as for `load`.
        verify : bool, default False
            Measure every stored bound again, as for `load`.

        Returns
        -------
        Index
            The index the bytes hold. It shares memory with `data` only when `data` is
            read-only (see above).

        Raises
        ------
        ValueError
            When the bytes are empty, not an index file's, of a newer format, truncated or
            damaged (the message says which), or when `metric` is missing or not the index's.
        TypeError
            When `data` is no buffer (a ``str`` included), or `verify` is not a bool.

        Notes
        -----
        The same checks as `load` (the checksum, the header, the tree's structure, and with
        `verify` every bound), at the same cost.
        """
        if not isinstance(verify, bool):
            raise TypeError("verify must be a bool, not %s" % type(verify).__name__)
        label = "the index bytes"
        header, arrays = read_index_bytes(data, label)
        return cls._from_file_contents(header, arrays, label, metric, verify)

    @classmethod
    def _from_file_contents(
        cls,
        header: Dict[str, Any],
        arrays: Dict[str, NDArray[Any]],
        name: str,
        metric: Optional[Union[str, Metric]],
        verify: bool,
    ) -> "Index":
        """The index of a file's header and arrays; ValueError naming `name` when they do not
        make one."""
        saved_kind, saved_name, parameters, text, values = index_header(header, name)
        chosen = metric_for_file(name, saved_kind, saved_name, metric)
        state = None if values is None else dict(values, **arrays)
        try:
            index = cls._assemble(chosen, parameters, text, state, verify=verify)
        except (ValueError, TypeError, OverflowError) as error:
            raise ValueError("%s is damaged: %s" % (name, error)) from None
        if header.get("dimension") != index.dimension:
            raise ValueError("%s is damaged: its header gives points of dimension %r, its points have %r"
                             % (name, header.get("dimension"), index.dimension))
        return index

    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickles by the core's state; a native metric travels by name, a Python one by
        pickle (Raises pickle.PicklingError when it cannot, TypeError for a CompiledMetric)."""
        kind, name = self._metric_identity()
        if kind == "compiled":
            raise TypeError(
                "an index over the CompiledMetric %r cannot be pickled: the address of its C function "
                "means nothing in another process" % name
            )
        if kind == "native":
            metric: Any = name
        else:
            try:
                pickle.dumps(self._metric)
            except Exception as error:
                raise pickle.PicklingError(
                    "the metric of this index, %r, cannot be pickled (%s: %s): a Python metric travels by "
                    "pickle, so it must be a module-level function or a picklable object"
                    % (self._metric, type(error).__name__, error)
                ) from error
            metric = self._metric
        state = None if self._core is None else self._core.state()
        return (_restore_index, (kind, metric, self._parameters(), self._text, state))

    def __deepcopy__(self, memo: Dict[int, Any]) -> "Index":
        """A copy that shares nothing with this index but a native metric (which is immutable)."""
        kind, _ = self._metric_identity()
        metric = self._metric if kind != "python" else copy.deepcopy(self._metric, memo)
        state = None if self._core is None else self._core.state()
        return Index._assemble(metric, self._parameters(), self._text, state)

    def __copy__(self) -> "Index":
        """A copy of the index (its own points and tree) with the same metric object."""
        state = None if self._core is None else self._core.state()
        return Index._assemble(self._metric, self._parameters(), self._text, state)

    @classmethod
    def _assemble(
        cls,
        metric: Metric,
        parameters: Dict[str, Any],
        text: Optional[bool],
        state: Optional[Dict[str, Any]],
        verify: bool = False,
    ) -> "Index":
        """An index of these parameters over a core rebuilt from `state` (None: no points yet);
        with `verify`, every stored bound measured again first (see `load`)."""
        index = cls(metric, **parameters)
        if state is None:
            return index
        if not isinstance(text, bool):
            raise ValueError("whether the points are str is not recorded")
        # Before the core is made (and its bounds measured, with verify): points of the other
        # kind would only fail the measuring, with a message that does not say why.
        recorded = state.get("dimension")
        if isinstance(recorded, int) and index._metric_kind is not None:
            if (VECTOR if recorded > 0 else SEQUENCE) != index._metric_kind:
                raise ValueError("%s points under the metric %r" % (VECTOR if recorded > 0 else SEQUENCE, index._metric_label()))
        core = GnatIndex.from_state(index._metric, state, index._vectorized, verify, index._num_threads, bool(text))
        dimension = int(core.dimension)
        kind = VECTOR if dimension > 0 else SEQUENCE
        if index._metric_kind is not None and kind != index._metric_kind:
            raise ValueError("%s points under the metric %r" % (kind, index._metric_label()))
        if text and kind == VECTOR:
            raise ValueError("str points of a fixed length")
        if core.dtype != index._dtype.name:
            raise ValueError("points stored as %s in an index of dtype %s" % (core.dtype, index._dtype.name))
        index._core = core
        index._text = text
        if index._native_name == "hamming" and len(core):
            index._common_length = len(core.point(int(core.ids()[0])))
        return index

    # --- helpers ------------------------------------------------------------------------------

    def _new_core(self, kind: str, dimension: int, text: bool) -> GnatIndex:
        vector = kind == VECTOR
        degree, leaf_size = self._parameters_shown(kind)
        assert degree is not None and leaf_size is not None
        return GnatIndex(
            self._metric, dimension if vector else 0, degree, leaf_size, self._seed, self._rebalancing,
            self._vectorized, self._default_pivots(kind) or 0, self._dtype.name, text,
        )

    def _cheap_metric(self) -> bool:
        """Whether the metric is one of vireo.metrics' or rapidfuzz's, whose cost is known
        (small): the others get the defaults that need the fewest evaluations."""
        return self._native_name is not None or isinstance(self._metric, native_metrics.RapidfuzzMetric)

    def _default_pivots(self, kind: Optional[str]) -> Optional[int]:
        """The pivots asked for, or the default for points of `kind` (None: not known yet)."""
        if self._pivots is not None:
            return self._pivots
        if self._cheap_metric():
            return 0
        if kind is None:
            return None
        return VECTOR_PIVOTS if kind == VECTOR else SEQUENCE_PIVOTS

    def _kind(self, batch: Batch) -> str:
        """Whether this index holds fixed-length points or sequences; for an index whose first
        add is `batch`, what it will hold."""
        if self._core is not None:
            return VECTOR if self._core.dimension > 0 else SEQUENCE
        if self._metric_kind is not None:
            return self._metric_kind
        return SEQUENCE if batch.text or batch.width is None else VECTOR

    def _dimension(self, batch: Batch) -> int:
        """The length of the index's points (0 for sequences), as `_kind` decides it."""
        if self._core is not None:
            return int(self._core.dimension)
        if self._kind(batch) == SEQUENCE:
            return 0
        return batch.width if batch.width is not None else 0

    def _layout(self) -> Optional[str]:
        if self._core is not None:
            return VECTOR if self._core.dimension > 0 else SEQUENCE
        return self._metric_kind

    def _check(self, batch: Batch, kind: str, dimension: int, what: str) -> None:
        """Refuse a batch that does not fit the index, with ValueError."""
        if kind == VECTOR:
            if batch.text:
                raise ValueError(
                    "a str is not a point for the metric %r, which measures vectors of numbers" % self._metric_label()
                )
            if batch.width is None:
                lengths = np.diff(batch.offsets)
                other = int(np.flatnonzero(lengths != lengths[0])[0])
                raise ValueError(
                    "the %ss have different lengths (%s 0 has %d coordinates, %s %d has %d): the metric %r "
                    "takes points of one length"
                    % (what, what, lengths[0], what, other, lengths[other], self._metric_label())
                )
            if batch.width == 0:
                raise ValueError("a %s needs at least one coordinate under the metric %r" % (what, self._metric_label()))
            if dimension and batch.width != dimension:
                raise ValueError(
                    "%s has %d coordinates, but the points of this index have %d"
                    % ("the query" if batch.single and what == "query" else "a %s" % what, batch.width, dimension)
                )
        else:
            if what == "point" and self._dtype == np.float32:
                raise ValueError(_FLOAT32_SEQUENCES % self._metric_label())
            if self._text is not None and batch.size and batch.text != self._text:
                raise ValueError(
                    "this index holds %s, so a %s must be %s too"
                    % (("str points", what, "a str") if self._text else ("points of numbers", what, "numbers"))
                )
            if self._native_name == "hamming" and batch.size:
                self._check_common_length(batch, what)
        if batch.text:
            return
        not_a_number = np.isnan(batch.values)
        if not_a_number.any():
            raise ValueError(
                "%s %d has a NaN coordinate, which no metric can measure (NaN differs from itself)"
                % (what, batch.point_of(int(np.argmax(not_a_number))))
            )
        if self._native_name in VECTOR_METRICS:
            infinite = np.isinf(batch.values)
            if infinite.any():
                raise ValueError(
                    "%s %d has an infinite coordinate, which the metric %r cannot measure"
                    % (what, batch.point_of(int(np.argmax(infinite))), self._native_name)
                )

    def _check_common_length(self, batch: Batch, what: str) -> None:
        """hamming measures points of one length only: refuse others before they are stored
        (where they would make every later search fail)."""
        lengths = np.diff(batch.offsets)
        expected = self._common_length if self._common_length is not None else int(lengths[0])
        wrong = np.flatnonzero(lengths != expected)
        if len(wrong):
            raise ValueError(
                "%s %d has %d %s, but hamming compares points of one length (%d)"
                % (what, wrong[0], lengths[wrong[0]], "characters" if batch.text else "coordinates", expected)
            )

    def _queries(self, Q: Any) -> Batch:
        """Read and check queries. Before the first add only what the metric fixes is checked
        (an empty index answers any query with nothing)."""
        batch = processed(read_points(Q), self._metric)
        if batch.size or batch.width is not None:
            dimension = int(self._core.dimension) if self._core is not None else 0
            self._check(batch, self._kind(batch), dimension, "query")
        return batch

    @staticmethod
    def _core_offsets(core: GnatIndex, batch: Batch) -> Optional[NDArray[np.int64]]:
        return None if core.dimension > 0 else batch.offsets

    def _threads(self, num_threads: Optional[int]) -> int:
        return thread_count(num_threads, self._num_threads)

    def _parameters(self) -> Dict[str, Any]:
        """The constructor's keyword arguments, as given (None stays None). Pivots only when
        given and the dtype only when it is float32, so that the file of an index asked for
        neither is the very file of before tables and dtypes, which every earlier vireo reads."""
        parameters: Dict[str, Any] = {
            "degree": self._degree,
            "leaf_size": self._leaf_size,
            "seed": self._seed,
            "rebalancing": self._rebalancing,
            "num_threads": self._requested_threads,
            "vectorized": self._vectorized,
        }
        if self._pivots is not None:
            parameters["pivots"] = self._pivots
        if self._dtype != np.float64:
            parameters["dtype"] = self._dtype.name
        return parameters

    def _parameters_shown(self, kind: Optional[str] = None) -> Tuple[Optional[int], Optional[int]]:
        """The degree and leaf size in use, or those the index will use (for points of
        `kind`, when given; None while they depend on a first add)."""
        if self._core is not None:
            return int(self._core.degree), int(self._core.leaf_size)
        kind = kind if kind is not None else self._metric_kind
        if not self._cheap_metric():
            default_degree: Optional[int] = EXPENSIVE_DEGREE
            default_leaf: Optional[int] = EXPENSIVE_LEAF_SIZE
        else:
            default_degree = None if kind is None else (VECTOR_DEGREE if kind == VECTOR else SEQUENCE_DEGREE)
            default_leaf = None if kind is None else (VECTOR_LEAF_SIZE if kind == VECTOR else SEQUENCE_LEAF_SIZE)
        return (
            self._degree if self._degree is not None else default_degree,
            self._leaf_size if self._leaf_size is not None else default_leaf,
        )

    def _metric_label(self) -> str:
        if self._native_name is not None:
            return self._native_name
        if isinstance(self._metric, native_metrics.Metric):
            return str(self._metric.name)
        return str(getattr(self._metric, "__name__", type(self._metric).__name__))

    def _metric_identity(self) -> Tuple[str, str]:
        """("native", name) for a metric of vireo.metrics, ("compiled", name) for a
        CompiledMetric, ("rapidfuzz", name) for a RapidfuzzMetric, ("python", label) for a
        Python callable."""
        if self._native_name is not None:
            return "native", self._native_name
        if isinstance(self._metric, native_metrics.RapidfuzzMetric):
            return "rapidfuzz", str(self._metric.name)
        if isinstance(self._metric, native_metrics.Metric):
            return "compiled", str(self._metric.name)
        return "python", self._metric_label()


def _check_ids_left(core: GnatIndex, count: int) -> None:
    """Refuse an add that would need ids past the largest int64 (ids are never reused)."""
    first = int(core.next_id)
    # The id after the last one handed out is kept too, so it must be an int64 as well.
    room = _LARGEST_ID - first
    if count > room:
        raise OverflowError(
            "cannot add %d points: ids are int64 and never reused, and this index has handed out ids up to %d, "
            "which leaves room for %d more" % (count, first - 1, max(0, room))
        )


def _restore_index(
    kind: str, metric: Any, parameters: Dict[str, Any], text: Optional[bool], state: Optional[Dict[str, Any]]
) -> Index:
    """The inverse of `Index.__reduce__`."""
    resolved = getattr(native_metrics, metric) if kind == "native" else metric
    return Index._assemble(resolved, parameters, text, state)
