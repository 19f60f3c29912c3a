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
import time
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from . import metrics as native_metrics
from ._index import GnatIndex
from ._index_arguments import all_cores, as_id, id_array, non_negative_int, optional_count, thread_count
from ._index_file import Path, read_index_file, write_index_file
from ._index_metric import (
    SEQUENCE_METRICS,
    VECTOR_METRICS,
    Metric,
    TextArguments,
    VectorizedTextArguments,
    is_native,
    metric_for_file,
    native_name,
    resolve_metric,
)
from ._index_points import Batch, read_points, text_of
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

DEFAULT_SEED = 5489

VECTOR = "vector"
SEQUENCE = "sequence"

_SEED_LIMIT = 2**32
# A batch added with progress=True goes in chunks of 1% of it, but no smaller than this.
_SMALLEST_CHUNK = 4096

Ids = NDArray[np.int64]
Distances = NDArray[np.float64]


class Index:
    """An exact nearest-neighbor index over points under any metric.

    Parameters
    ----------
    metric : str, vireo.metrics.Metric or callable, default "euclidean"
        The distance. The name of a metric of `vireo.metrics` ("euclidean", "manhattan",
        "chebyshev", "angular", "hamming", "levenshtein"), one of those objects or a
        `vireo.metrics.CompiledMetric`, all evaluated in C++ without the interpreter lock and
        over several threads; or any Python callable ``f(a, b) -> float``, called in the
        calling thread with two 1-D float64 arrays (two ``str`` when the index holds ``str``
        points). It must be a true metric (zero only between equal points, symmetric, the
        triangle inequality) for the answers to be exact.
    degree : int, optional
        How many children a node of the tree gets when it splits (at least 2). Default:
        `VECTOR_DEGREE` (32) for fixed-length points, `SEQUENCE_DEGREE` (64) for sequences.
    leaf_size : int, optional
        How many points a leaf holds before it splits (at least 1). Default:
        `VECTOR_LEAF_SIZE` (100) for fixed-length points, `SEQUENCE_LEAF_SIZE` (4) for
        sequences.
    seed : int, default 5489
        The seed of the pivot draws (0 <= seed < 2**32): the same seed and the same adds give
        the same tree.
    rebalancing : bool, default False
        Rebuild the tree as it doubles in size, which pays when points arrive one by one in a
        skewed order.
    num_threads : int, optional
        The default number of worker threads of `add`, `search` and `search_radius` with a
        native metric: -1 or None for every core (``os.cpu_count()``).
    vectorized : bool, default False
        For a Python callable metric: call it as ``f(q, X)``, one point ``q`` against a block
        of points ``X``, returning their distances to ``q`` as a 1-D array of ``len(X)``
        numbers. ``X`` is a 2-D float64 array for fixed-length points, a list of 1-D arrays
        for sequences (for ``str`` points: ``q`` a str and ``X`` a list of str); both are
        read-only copies. The index then calls it once per leaf it scans and once per node
        whose pivots it measures, instead of once per pair: far fewer Python calls, for a few
        more distances. The answers are those of the plain callable.

    Raises
    ------
    ValueError
        When `metric` is a str that names no metric of `vireo.metrics`, a parameter is out of
        its range, or `vectorized` is asked of a native metric.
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

    Identifiers are int64, handed out 0, 1, 2, ... in the order of the adds and never reused,
    not even those of a batch whose add failed. Answers are exact and ordered by (distance,
    id): the same in every process, on every machine and with any number of threads.

    Threads. With a native metric, `add`, `search` and `search_radius` release the
    interpreter lock and split a batch over worker threads; Ctrl-C interrupts them within
    about 100 ms (an add then changes nothing). Searches from several Python threads may run
    at the same time; a change (`add`, `remove`) while another thread searches or changes the
    same index raises RuntimeError and changes nothing. With a Python callable everything runs
    in the calling thread.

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
    ) -> None:
        self._metric: Metric = resolve_metric(metric)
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
        elif self._native_name in SEQUENCE_METRICS:
            self._metric_kind = SEQUENCE
        else:
            self._metric_kind = None  # decided by the first add
        self._degree: Optional[int] = optional_count(degree, "degree", 2)
        self._leaf_size: Optional[int] = optional_count(leaf_size, "leaf_size", 1)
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
        # Whether the points are str; None until the first add.
        self._text: Optional[bool] = None
        # hamming compares points of one length: the length of the points of a hamming index,
        # set by its first add (None for other metrics, and before it).
        self._common_length: Optional[int] = None

    # --- adding and removing ------------------------------------------------------------------

    def add(self, X: Any, *, num_threads: Optional[int] = None, progress: bool = False) -> Ids:
        """Add one point or a batch of points.

        Parameters
        ----------
        X : array_like or str
            One point (a 1-D array, a sequence of numbers, one ``str``) or a batch (a 2-D
            array with one point per row, a sequence of sequences of numbers, a sequence of
            ``str``). See the class notes for which points an index takes.
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.
        progress : bool, default False
            Show a progress bar (tqdm when it is installed, else a line on stderr). The batch
            then goes in in chunks; the tree may differ from one added at once, the answers
            never do.

        Returns
        -------
        numpy.ndarray of int64
            The ids of the new points, consecutive, in the order of the input (one id for one
            point).

        Raises
        ------
        ValueError
            When a point does not fit the index: a ``str`` for a vector metric, numbers for an
            index of ``str`` (or the other way round), a length other than the index's, rows of
            different lengths for a vector metric, a NaN coordinate, an infinite one for a
            native vector metric, content that is not numbers; or when the metric refuses a
            point (e.g. a zero vector under ``angular``).
        TypeError
            When `X` is no point at all (None, a number).
        RuntimeError
            When another thread is using the index.
        KeyboardInterrupt
            On Ctrl-C during the add.

        Notes
        -----
        All or nothing: when the add fails (bad input, the metric refusing a point or raising,
        Ctrl-C), the index answers exactly as before and the exception is raised.
        """
        threads = self._threads(num_threads)
        batch = read_points(X)
        if batch.size == 0:
            if batch.width is not None and (self._core is not None or self._metric_kind is not None):
                self._check(batch, self._kind(batch), self._dimension(batch), "point")
            return np.zeros(0, dtype=np.int64)
        kind, dimension = self._kind(batch), self._dimension(batch)
        self._check(batch, kind, dimension, "point")
        created = self._core is None
        if self._core is None:
            core = self._new_core(kind, dimension, batch.text)
            # Assigned before the add, so that another thread's change meanwhile is refused by
            # the core rather than made in a second core.
            self._core, self._text = core, batch.text
            if self._native_name == "hamming":
                self._common_length = int(batch.offsets[1] - batch.offsets[0])
        core = self._core
        try:
            ids = self._add_in_chunks(core, batch, threads, progress)
        except BaseException:
            if created and self._core is core:
                self._core = None
                self._text = None
                self._common_length = None
            raise
        return ids

    def _add_in_chunks(self, core: GnatIndex, batch: Batch, threads: int, progress: bool) -> Ids:
        if not progress:
            first = core.add(batch.values, self._core_offsets(core, batch), threads)
            return np.arange(first, first + batch.size, dtype=np.int64)
        chunk = max(_SMALLEST_CHUNK, -(-batch.size // 100))
        added: List[Ids] = []
        with Progress(batch.size, "vireo.Index.add") as shown:
            try:
                for start in range(0, batch.size, chunk):
                    part = batch.rows(start, min(start + chunk, batch.size))
                    first = core.add(part.values, self._core_offsets(core, part), threads)
                    added.append(np.arange(first, first + part.size, dtype=np.int64))
                    shown.advance(part.size)
            except BaseException:
                # All or nothing across chunks too: take the chunks already in out again.
                if added:
                    _remove_when_free(core, np.concatenate(added))
                raise
        return np.concatenate(added)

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
            When another thread is using the index.
        """
        wanted = id_array(ids)
        if self._core is None:
            if len(wanted):
                raise KeyError(int(wanted[0]))
            return 0
        return int(self._core.remove(wanted))

    # --- searching ----------------------------------------------------------------------------

    def search(self, Q: Any, k: int = 1, *, num_threads: Optional[int] = None) -> Tuple[Distances, Ids]:
        """The k nearest points of each query.

        Parameters
        ----------
        Q : array_like or str
            One query point or a batch of them, as `add` takes points.
        k : int, default 1
            How many neighbors (0 <= k <= len(index)).
        num_threads : int, optional
            Worker threads for a native metric (-1: every core). Default: the index's.

        Returns
        -------
        D : numpy.ndarray of float64
            The distances, ascending: shape (m, k) for a batch of m queries, (k,) for one.
        I : numpy.ndarray of int64
            The ids of the neighbors, in the same shape; points at equal distances come in the
            order of their ids.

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
        if core is None or batch.size == 0:
            distances = np.zeros((batch.size, k), dtype=np.float64)
            ids = np.zeros((batch.size, k), dtype=np.int64)
        else:
            distances, ids = core.search(batch.values, self._core_offsets(core, batch), k, threads)
        if batch.single:
            return distances[0], ids[0]
        return distances, ids

    def search_radius(
        self, Q: Any, r: float, *, sort: bool = True, num_threads: Optional[int] = None
    ) -> Union[Tuple[Distances, Ids], Tuple[List[Distances], List[Ids]]]:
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

        Returns
        -------
        D, I
            For one query, two arrays: the distances (float64) and the ids (int64) of the
            points within r. For a batch, two lists with such a pair of arrays per query.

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
        if core is None or batch.size == 0:
            lims = np.zeros(batch.size + 1, dtype=np.int64)
            distances, ids = np.zeros(0, dtype=np.float64), np.zeros(0, dtype=np.int64)
        else:
            lims, distances, ids = core.search_radius(
                batch.values, self._core_offsets(core, batch), radius, bool(sort), threads
            )
        if batch.single:
            return distances[lims[0] : lims[1]].copy(), ids[lims[0] : lims[1]].copy()
        bounds = lims[1:-1]
        return list(np.split(distances, bounds)), list(np.split(ids, bounds))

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

    # --- what the index holds -----------------------------------------------------------------

    def __len__(self) -> int:
        """The number of points in the index."""
        return 0 if self._core is None else len(self._core)

    def __contains__(self, id: object) -> bool:
        """Whether a point of this id is in the index (False for anything but an int)."""
        number = as_id(id)
        return number is not None and self._core is not None and bool(self._core.contains(number))

    def __getitem__(self, id: int) -> Union[NDArray[np.float64], str]:
        """The point of an id.

        Parameters
        ----------
        id : int
            The id that `add` returned for it.

        Returns
        -------
        numpy.ndarray of float64 or str
            A copy of the point (changing it changes nothing in the index), or the str for an
            index of str points.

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
        point: NDArray[np.float64] = self._core.point(number)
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
    def dimension(self) -> Optional[int]:
        """The number of coordinates of every point for fixed-length points, 0 for sequences,
        None while the first add has not decided it."""
        if self._core is not None:
            return int(self._core.dimension)
        return 0 if self._metric_kind == SEQUENCE else None

    def __repr__(self) -> str:
        degree, leaf_size = self._parameters_shown()
        return "<vireo.Index metric=%r points=%d degree=%s leaf_size=%s>" % (
            self._metric_label(),
            len(self),
            degree,
            leaf_size,
        )

    # --- files and pickling -------------------------------------------------------------------

    def save(self, path: Path) -> None:
        """Write the index to a file, replacing it atomically.

        Parameters
        ----------
        path : str or os.PathLike
            The file. A temporary file beside it is written, flushed to disk and renamed over
            it, so the file holds either the old index or the new one, whatever happens.

        Returns
        -------
        None

        Raises
        ------
        OSError
            When the file cannot be written (then any old file is left as it was).

        Notes
        -----
        The file holds the parameters, the points and the tree, and the metric's name for a
        native metric; a Python metric cannot be saved, so `load` needs it again.
        """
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
        write_index_file(path, header, arrays)

    @classmethod
    def load(cls, path: Path, metric: Optional[Union[str, Metric]] = None) -> "Index":
        """Read an index that `save` wrote.

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        metric : str, vireo.metrics.Metric or callable, optional
            The metric. Not needed for a file of a metric of `vireo.metrics` (it is named in
            the file; given, it must be that one). Needed for a file of a Python metric (the
            same metric it was saved with) or of a CompiledMetric (one of the same name).

        Returns
        -------
        Index
            The index as it was saved: the same points, ids, tree and answers, and the same
            ids for further adds.

        Raises
        ------
        ValueError
            When the file is empty, not an index file, of a newer format, truncated or damaged
            (the message says which), or when `metric` is missing or not the file's.
        OSError
            When the file cannot be read.
        """
        header, arrays = read_index_file(path)
        name = repr(os.fspath(path))
        try:
            saved_kind, saved_name = header["metric"]["type"], header["metric"]["name"]
            parameters = dict(header["parameters"])
            text = header["text"]
            values = header["state"]
        except (KeyError, TypeError) as error:
            raise ValueError("%s is damaged: its header lacks %s" % (name, error)) from None
        chosen = metric_for_file(name, saved_kind, saved_name, metric)
        if values is None:
            state = None
        elif isinstance(values, dict):
            state = dict(values, **arrays)
        else:
            raise ValueError("%s is damaged: its state is not a JSON object" % name)
        try:
            return cls._assemble(chosen, parameters, text, state)
        except (ValueError, TypeError) as error:
            raise ValueError("%s is damaged: %s" % (name, error)) from None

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
        cls, metric: Metric, parameters: Dict[str, Any], text: Optional[bool], state: Optional[Dict[str, Any]]
    ) -> "Index":
        """An index of these parameters over a core rebuilt from `state` (None: no points yet)."""
        index = cls(metric, **parameters)
        if state is None:
            return index
        if not isinstance(text, bool):
            raise ValueError("whether the points are str is not recorded")
        core = GnatIndex.from_state(index._core_metric(bool(text)), state, index._vectorized)
        dimension = int(core.dimension)
        kind = VECTOR if dimension > 0 else SEQUENCE
        if index._metric_kind is not None and kind != index._metric_kind:
            raise ValueError("%s points under the metric %r" % (kind, index._metric_label()))
        if text and kind == VECTOR:
            raise ValueError("str points of a fixed length")
        index._core = core
        index._text = text
        if index._native_name == "hamming" and len(core):
            index._common_length = len(core.point(int(core.ids()[0])))
        return index

    # --- helpers ------------------------------------------------------------------------------

    def _new_core(self, kind: str, dimension: int, text: bool) -> GnatIndex:
        vector = kind == VECTOR
        degree = self._degree if self._degree is not None else (VECTOR_DEGREE if vector else SEQUENCE_DEGREE)
        leaf_size = self._leaf_size if self._leaf_size is not None else (VECTOR_LEAF_SIZE if vector else SEQUENCE_LEAF_SIZE)
        return GnatIndex(
            self._core_metric(text), dimension if vector else 0, degree, leaf_size, self._seed, self._rebalancing,
            self._vectorized,
        )

    def _core_metric(self, text: bool) -> Metric:
        """The metric as the core calls it: a Python metric of str points is handed str."""
        if not text or is_native(self._metric):
            return self._metric
        return VectorizedTextArguments(self._metric) if self._vectorized else TextArguments(self._metric)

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
        batch = read_points(Q)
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
        """The constructor's keyword arguments, as given (None stays None)."""
        return {
            "degree": self._degree,
            "leaf_size": self._leaf_size,
            "seed": self._seed,
            "rebalancing": self._rebalancing,
            "num_threads": self._requested_threads,
            "vectorized": self._vectorized,
        }

    def _parameters_shown(self) -> Tuple[Optional[int], Optional[int]]:
        """The degree and leaf size in use, or those the index will use (None while they
        depend on a first add)."""
        if self._core is not None:
            return int(self._core.degree), int(self._core.leaf_size)
        kind = self._metric_kind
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
        CompiledMetric, ("python", label) for a Python callable."""
        if self._native_name is not None:
            return "native", self._native_name
        if isinstance(self._metric, native_metrics.Metric):
            return "compiled", str(self._metric.name)
        return "python", self._metric_label()


def _remove_when_free(core: GnatIndex, ids: Ids) -> None:
    """Remove ids, waiting for searches of other threads that started between two chunks of
    an add to end (the core refuses a change while they run)."""
    while True:
        try:
            core.remove(ids)
            return
        except RuntimeError as error:
            if "in use by another thread" not in str(error):
                raise
            time.sleep(0.005)


def _restore_index(
    kind: str, metric: Any, parameters: Dict[str, Any], text: Optional[bool], state: Optional[Dict[str, Any]]
) -> Index:
    """The inverse of `Index.__reduce__`."""
    resolved = getattr(native_metrics, metric) if kind == "native" else metric
    return Index._assemble(resolved, parameters, text, state)
