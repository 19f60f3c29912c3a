"""Exact nearest-neighbor search over immutable segments in object storage, with Dask tasks.

An index is a folder in any fsspec location (a local path, ``file://``, ``memory://``,
``s3://``, ...) that holds immutable **segments** (each a saved `vireo.Index` over a slice of
the points, with the int64 global ids of its points) and a versioned JSON **manifest** (the
metric, the index parameters, the segments with their checksums, and the ids removed since)::

    from dask.distributed import Client
    import vireo.distributed

    client = Client("tcp://scheduler:8786")
    index = vireo.distributed.build(client, points, "s3://bucket/points", "euclidean")
    D, I = index.search(queries, k=10)            # the same answer as one vireo.Index
    index = vireo.distributed.DistributedIndex.open(client, "s3://bucket/points")

Points held on the client (a NumPy array, a list) are partitioned into metric cells, one
or more segments each (see vireo._cells); each segment records a pivot and radii that bound
the distance from any query to its points in any metric. Each segment has a home worker
(see vireo._placement), and a search is one task per home worker (per thread) for all the
segments placed there (each worker caches what it opened, by file and checksum, so it holds
about its share of the index). The queries' bounds to every segment are measured once (on
the client for a metric of `vireo.metrics`, in tasks for one in Python); each worker is sent
only the queries that need its segments, with their bounds to them, and searches them in
order of bound, in at most two rounds (see vireo._routing); the client merges their answers
by (distance, global id). Workers hold nothing that cannot
be recomputed: a segment's tasks prefer its homes but may run anywhere, Dask can rerun any
task on any worker when one is lost, and the answer stays exact. Removed ids are marked in
each opened segment's tree (see vireo._segments.OpenedSegment), so no search asks a segment
for more than k. (A dask array of queries is
answered lazily by every segment, merged in a tree of tasks.) Without a client (``client=None``) the same tasks run in a thread pool of the
calling process, over a folder of this machine or any other location. (``memory://`` is
memory of one process: for client=None and clusters of in-process workers only.)

Changes (`add`, `remove`, `compact`) write new segments and then commit the next version of
the manifest with an exclusive create: of two writers that start from one version, exactly
one commits, and the other raises `CommitConflict`, removes the segment files it wrote and
changes nothing. Readers always read one complete version: the newest when they open, and
that one until they `refresh`. Each reader pins the version it reads (a small file under
``pins/``, renewed as it reads, released by `close`), and `vacuum` deletes only the files of
versions that are neither among the newest kept, nor pinned, nor recently superseded, and
orphans (of killed writers, lost commits, timed-out changes) older than its `older_than`.
A manifest that names a segment file anywhere but in the index's ``segments/`` folder is
refused before any file is read.

Identifiers. `build` gives the points of each block of `points` the ids that block's offset
in `points` gives (0, 1, 2, ... across the blocks), so a rerun of a task, or of the whole
build, gives the same ids; or it takes `ids`, int64 ids of the user's, unique. `add` goes on
from the largest id so far (again fixed by the manifest, so deterministic), or takes ids: an
id the index holds already is refused (`upsert=True` replaces its point), so a retried batch
never adds a point twice.

The metric travels to the workers by name for the metrics of `vireo.metrics` and by
cloudpickle for a Python callable (lambdas and closures by value, module-level functions by
reference: their module must be importable on the workers). A metric that cannot be sent (a
CompiledMetric, whose C function address means nothing elsewhere, or an object cloudpickle
cannot serialise) is refused with TypeError before anything is written. The manifest records
the metric's name; a Python metric has to be passed again to `open`.

Points are vectors of float64 of one length (a 2-D NumPy or dask array, queries one vector
or a 2-D array of them), or, as `vireo.Index` takes them, str or sequences of numbers of any
length (for levenshtein, hamming or a metric of one's own) in a list on the client (queries
one str or sequence, or a list of them).

This module needs Dask and fsspec: ``pip install "dask[distributed]" fsspec`` (add ``s3fs`` for
S3); from a checkout of vireo, ``pip install ".[dask]"`` (``".[s3]"`` adds s3fs).
"""

from __future__ import annotations

import math
import numbers
import os
import threading
import time
import uuid
from typing import TYPE_CHECKING, Any, Dict, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
from numpy.typing import NDArray

try:
    import cloudpickle  # type: ignore[import-untyped]  # it ships no type information
    import fsspec  # type: ignore[import-untyped]  # noqa: F401  # it ships no type information
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        'vireo.distributed needs Dask and fsspec: pip install "dask[distributed]" fsspec'
        ' (from a checkout of vireo: pip install ".[dask]")'
    ) from error

from . import metrics as native_metrics
from ._lifecycle import Pin, vacuum
from ._manifest import FORMAT, FORMAT_VERSION, Manifest, read_manifest, segment_files, write_manifest
from ._cells import partition
from ._distributed_joins import DEFAULT_MAX_PAIRS, SegmentPairStats, pairs_within as _pairs_within
from ._balance import owners
from ._routing import Router, bounds_task, first_round, first_visited, merge_rows_within, merged_by_row, nearest_chosen, nearest_first, within_route
from ._merge import merge_nearest, merge_within
from ._point_sets import SEQUENCES, TEXT, VECTORS, kind_of, read_items, read_queries
from ._placement import placement
from ._segments import build_segment, cached_segments, merge_segments, radius_segment, read_segment_ids, search_segment, Visit
from ._storage import Location
from ._tasks import DaskTasks, DelayedTasks, Tasks, tasks_for, tree
from ._index_arguments import id_array, non_negative_int
from ._index_metric import label_of, metric_for_file, native_name, resolve_metric
from .index import DEFAULT_SEED, Index

if TYPE_CHECKING:  # only for the types of search: dask is imported where it is used
    import dask.array

__all__ = ["DistributedIndex", "CommitConflict", "SegmentPairStats", "build", "cached_segments"]

# Points per segment unless the caller says otherwise: big enough that a task's search costs
# more than Dask's round trip (a few ms), small enough that a worker holds many.
DEFAULT_SEGMENT_SIZE = 100_000
# The fraction of a segment's points removed from which it is due for compaction (see
# `DistributedIndex.compaction_due`): its tree marks them, so searches stay exact and ask for
# no more than k, but they still hold memory and some of every search's work.
COMPACT_FRACTION = 0.1
# The most queries of one search task: a worker's task takes the batch in one block (Dask's
# cost of a task, a few ms, and the bounds to every segment's pivot, paid once per block),
# cut only when the queries are so many that one task would hold up the others.
SEGMENT_QUERY_BLOCK = 16_384
# Queries per task of the bounds of a Python metric.
QUERY_BLOCK = 1024

Ids = NDArray[np.int64]
Distances = NDArray[np.float64]
Path = Union[str, "os.PathLike[str]"]


class CommitConflict(RuntimeError):
    """Another writer committed a version of the manifest first; this change was not made."""


def build(
    client: Any,
    points: Any,
    path: Path,
    metric: Any = "euclidean",
    *,
    ids: Any = None,
    segment_size: int = DEFAULT_SEGMENT_SIZE,
    cells: bool = True,
    degree: Optional[int] = None,
    leaf_size: Optional[int] = None,
    seed: int = DEFAULT_SEED,
    replicas: int = 1,
    storage_options: Optional[Dict[str, Any]] = None,
    timeout: Optional[float] = None,
) -> "DistributedIndex":
    """Build a distributed index over `points` at `path`, the segments built on the workers.

    Parameters
    ----------
    client : dask.distributed.Client or None
        The cluster; None runs the tasks in a thread pool of this process.
    points : numpy.ndarray, dask.array.Array, dask.bag.Bag, dask.dataframe.DataFrame or list
        The points, one per row (2-D, float64, at least one coordinate), or a list of str or
        of sequences of numbers of any length (the index then holds str or sequences, and
        takes queries of that kind; see `DistributedIndex.points`). A dask array's row
        blocks become segments (a block longer than `segment_size` is split); its blocks are
        computed on the workers and never pass through the client. A bag of points (each a
        sequence of coordinates), a dask Series of such sequences or a dataframe (each row a
        point, its columns the coordinates) is a dask array of its partitions, their lengths
        computed first on the workers (so its partitions are computed twice). (A Series of
        sequences has to keep its object dtype: dask's ``dataframe.convert-string`` setting
        turns such items into strings.)
    path : str or os.PathLike
        The folder: a local path or an fsspec URL. It must not hold an index yet.
    metric : str or callable, default "euclidean"
        The distance, as `vireo.Index` takes it.
    ids : array_like of int, optional
        One int64 id per point, unique and >= 0. Default: the row numbers 0 .. n - 1.
    segment_size : int, default 100 000
        The most points of one segment.
    cells : bool, default True
        Partition points held on the client (a NumPy array or a list) into metric cells, so
        that a search skips the segments that cannot hold an answer (`build` and every `add`;
        see `DistributedIndex.search`); False: segments are slices of the rows, in order. A
        dask collection is always built in slices of its blocks (its points stay on the
        workers).
    degree, leaf_size, seed
        The parameters of each segment's `vireo.Index`.
    replicas : int, default 1
        How many workers each segment's search tasks prefer (see `DistributedIndex.placement`):
        1, its home; 2, a second worker too, which holds it opened as well and serves it when
        the home is lost or busy. Recorded in the manifest (`open` can change it).
    storage_options : dict, optional
        fsspec's options for the location (credentials, ``client_kwargs`` with an
        ``endpoint_url`` ...), used on the client and on every worker.
    timeout : float, optional
        Seconds to wait for the build tasks.

    Returns
    -------
    DistributedIndex
        The new index, at manifest version 1.

    Raises
    ------
    FileExistsError
        When `path` holds an index already.
    TypeError
        When the metric cannot be sent to the workers, or an argument is of the wrong type.
    ValueError
        When the points are not a 2-D array of numbers, or `ids` are not one unique int64 id
        per point.
    TimeoutError
        When the tasks do not finish within `timeout` (nothing is committed then).
    """
    size = _positive(segment_size, "segment_size")
    copies = _positive(replicas, "replicas")
    location = Location(_url(path), storage_options)
    resolved = resolve_metric(metric)
    tasks = tasks_for(client)
    points = _as_points(points, tasks, timeout)
    shipped = _shippable(resolved, tasks)
    if not isinstance(cells, (bool, np.bool_)):
        raise TypeError("cells must be a bool, not %s" % type(cells).__name__)
    parameters = {
        "degree": degree,
        "leaf_size": leaf_size,
        "seed": seed,
        "segment_size": size,
        "cells": bool(cells),
        "replicas": copies,
    }
    probe = Index(resolved, degree=degree, leaf_size=leaf_size, seed=seed)  # refuses bad parameters here, not on a worker
    kind, dimension, points = _read_points(points)
    if kind != VECTORS:
        probe.add(points[:2])  # a kind of point the metric does not take is refused here too
    count = len(points)
    given = None if ids is None else _unique_ids(ids, count)
    if _newest_or_none(location) is not None:
        raise FileExistsError("%r holds a vireo.distributed index already" % location.url)
    manifest: Manifest = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "version": 0,
        "metric": dict(zip(("type", "name"), _metric_identity(resolved))),
        "parameters": parameters,
        "dimension": dimension,
        "points": kind,
        "next_id": 0,
        "segments": [],
    }
    index = DistributedIndex(client, tasks, location, manifest, shipped)
    entries = index._write_segments(points, given, 0, timeout)
    next_id = count if given is None else (int(given.max()) + 1 if count else 0)
    index._commit(dict(manifest, version=1, segments=entries, next_id=next_id), segment_files({"segments": entries}))
    return index


class DistributedIndex:
    """An exact nearest-neighbor index over segments in storage, searched by Dask tasks.

    Made by `build` or `DistributedIndex.open`, not by its constructor.

    Parameters
    ----------
    client : dask.distributed.Client or None
        The cluster (None: a thread pool of this process).
    tasks : object
        Where the tasks run (made from `client`).
    location : Location
        The folder.
    manifest : dict
        The manifest version this object reads.
    metric : str or callable
        The metric as the tasks receive it.

    Raises
    ------
    Nothing of its own: `build` and `open` check what they pass.
    """

    def __init__(self, client: Any, tasks: Tasks, location: Location, manifest: Manifest, metric: Any) -> None:
        self._client = client
        self._routers: Dict[Any, Router] = {}
        self._router_lock = threading.Lock()
        self._tasks = tasks
        self._location = location
        self._manifest = manifest
        self._metric = metric
        self._replicas = int(manifest.get("parameters", {}).get("replicas", 1))
        # The ids of segments, by the checksum of their ids file: what add and remove look up.
        self._segment_ids: Dict[str, Ids] = {}
        # The router of the version read (its pivots in an index), made by the first search.
        # The version this reader reads, pinned in storage so that vacuum keeps its files.
        self._pin = Pin(location)
        if manifest["version"]:
            self._pin.pin(int(manifest["version"]))
        # Released by close(), not when the object is collected: a call to storage from the
        # garbage collector could come at any time, in any thread, after storage is gone. A
        # pin that is never released expires.

    # --- opening ---------------------------------------------------------------------------

    @classmethod
    def open(
        cls,
        client: Any,
        path: Path,
        metric: Any = None,
        *,
        replicas: Optional[int] = None,
        storage_options: Optional[Dict[str, Any]] = None,
    ) -> "DistributedIndex":
        """Open the newest version of the index at `path`.

        Parameters
        ----------
        client : dask.distributed.Client or None
            The cluster (None: a thread pool of this process).
        path : str or os.PathLike
            The folder: a local path or an fsspec URL.
        metric : str or callable, optional
            Not needed for a metric of `vireo.metrics` (the manifest names it; given, it must
            be that one); needed for a Python metric: the one the index was built with.
        replicas : int, optional
            How many workers each segment's tasks prefer, for this reader (default: what
            `build` recorded; see `placement`).
        storage_options : dict, optional
            fsspec's options for the location.

        Returns
        -------
        DistributedIndex
            The index as its newest manifest version describes it.

        Raises
        ------
        FileNotFoundError
            When there is no index at `path`.
        ValueError
            When the manifest is damaged, foreign or of a newer format, or `metric` is missing
            or not the index's.
        TypeError
            When the metric cannot be sent to the workers.
        """
        copies = None if replicas is None else _positive(replicas, "replicas")
        location = Location(_url(path), storage_options)
        manifest = read_manifest(location)
        saved = manifest["metric"]
        chosen = metric_for_file(repr(location.url), saved["type"], saved["name"], metric)
        tasks = tasks_for(client)
        index = cls(client, tasks, location, manifest, _shippable(chosen, tasks))
        if copies is not None:
            index._replicas = copies
        return index

    def refresh(self) -> int:
        """Read the newest version of the manifest.

        Returns
        -------
        int
            The version now read.

        Raises
        ------
        ValueError
            When the newest manifest is damaged.
        """
        self._manifest = read_manifest(self._location)
        if self._pin.version != self.version:
            self._pin.pin(self.version)
        return self.version

    def close(self) -> None:
        """Release this reader's pin on its version and stop the thread pool of an index
        without a client (a Dask client stays the caller's).

        Returns
        -------
        None
        """
        self._pin.release()
        self._tasks.close()

    def __enter__(self) -> "DistributedIndex":
        return self

    def __exit__(self, *exception: Any) -> None:
        self.close()

    # --- what it holds ---------------------------------------------------------------------

    def __len__(self) -> int:
        """The number of live points of this manifest version."""
        return sum(entry["count"] - len(entry["removed"]) for entry in self._manifest["segments"])

    @property
    def version(self) -> int:
        """The manifest version this object reads."""
        return int(self._manifest["version"])

    @property
    def dimension(self) -> Optional[int]:
        """The number of coordinates of every point (None for str points and sequences of any
        length)."""
        dimension = self._manifest["dimension"]
        return None if dimension is None else int(dimension)

    @property
    def points(self) -> str:
        """The kind of points the index holds: "vectors" (rows of `dimension` numbers), "text"
        (str) or "sequences" (of numbers, of any length)."""
        return kind_of(self._manifest)

    @property
    def segments(self) -> List[Dict[str, Any]]:
        """The segments of this version: name, files, checksums, count, id range, removed ids,
        pivot, covering and inner radius, quantiles of the distances from the pivot, whether
        it is a cell and of which partition (copies: changing them changes nothing)."""
        return [dict(entry, removed=list(entry["removed"])) for entry in self._manifest["segments"]]

    @property
    def replicas(self) -> int:
        """How many workers each segment's search tasks prefer (see `placement`)."""
        return self._replicas

    def placement(self, workers: Optional[Sequence[str]] = None) -> Dict[str, List[str]]:
        """The workers each segment's search tasks go to, by segment name: its home first,
        then (with `replicas` = 2) its second worker.

        Chosen by rendezvous hashing of (worker address, segment name), with loads bounded
        at 1.25 times a worker's share of the points: deterministic, the same on every
        client, and when a worker joins or leaves only about 1/n of the segments (and a few
        more that a changed bound moves) change homes. Tasks are sent there with Dask's worker restrictions and
        ``allow_other_workers=True``: a worker that is gone or busy does not hold up the
        answer, and each worker keeps opened (in memory) about its share of the segments.

        Parameters
        ----------
        workers : sequence of str, optional
            Worker addresses (default: the cluster's now; none without a client).

        Returns
        -------
        dict of str to list of str
            The addresses of each segment's workers (empty lists without workers).

        Raises
        ------
        OSError
            When the scheduler cannot be reached for its list of workers.
        """
        addresses = self._tasks.workers() if workers is None else [str(worker) for worker in workers]
        return _placement_of(self._manifest["segments"], addresses, self._replicas)

    def ids(self) -> Ids:
        """The ids of the live points.

        Returns
        -------
        numpy.ndarray of int64
            Ascending.

        Raises
        ------
        ValueError
            When a segment file is damaged.
        """
        parts = [live for _, live in self._live_ids()]
        return np.sort(np.concatenate(parts)) if parts else np.zeros(0, dtype=np.int64)

    def __repr__(self) -> str:
        return "<vireo.distributed.DistributedIndex %r version=%d points=%d segments=%d>" % (
            self._location.url,
            self.version,
            len(self),
            len(self._manifest["segments"]),
        )

    # --- searching -------------------------------------------------------------------------

    @overload
    def search(
        self, Q: "dask.array.Array", k: int = 1, *, timeout: Optional[float] = None, stats: Literal[False] = False
    ) -> Tuple["dask.array.Array", "dask.array.Array"]: ...

    @overload
    def search(
        self, Q: Any, k: int = 1, *, timeout: Optional[float] = None, stats: Literal[False] = False
    ) -> Tuple[Distances, Ids]: ...

    @overload
    def search(self, Q: Any, k: int = 1, *, timeout: Optional[float] = None, stats: Literal[True]) -> Tuple[Any, Any, Any]: ...

    def search(self, Q: Any, k: int = 1, *, timeout: Optional[float] = None, stats: bool = False) -> Tuple[Any, ...]:
        """The k nearest points of each query, exactly.

        The queries are routed: each query visits its segments in order of a lower bound on
        the distance to their points (from the segment's pivot and radii, which hold in any
        metric), first until it has k candidates, then every segment whose bound does not
        exceed its k-th distance so far; the others cannot hold an answer and are skipped.
        (A dask array of queries visits every segment.)

        Parameters
        ----------
        Q : array_like or dask.array.Array
            One query (1-D) or a batch (2-D, one query per row). For a dask array the answer
            is lazy: dask arrays with Q's row blocks, each block's answer a graph of tasks
            (one per segment, merged in a tree) that runs when it is computed (with the
            default Dask client, or Dask's threads without one).
        k : int, default 1
            How many neighbors (0 <= k <= len(index)).
        timeout : float, optional
            Seconds to wait for the answer (not for a dask `Q`, whose answer is computed
            later: give the timeout to that computation).
        stats : bool, default False
            Also return how many segments each query visited (not for a dask `Q`).

        Returns
        -------
        D : numpy.ndarray or dask.array.Array of float64
            The distances, ascending: shape (m, k) for m queries, (k,) for one.
        I : numpy.ndarray or dask.array.Array of int64
            The global ids, in the same shape; equal distances in the order of their ids.
        visited : numpy.ndarray of int64 or int
            With `stats`: the number of segments each query visited, shape (m,) (an int for
            one query).

        Raises
        ------
        ValueError
            When k is out of range or a query does not fit the index.
        TimeoutError
            When the answer is not there within `timeout`.
        RuntimeError
            When the tasks of a segment keep failing (the message names the segment and its
            file).
        """
        k = non_negative_int(k, "k")
        self._pin.renew_if_due()
        lazy = _is_dask(Q)
        queries, single = (self._dask_queries(Q), False) if lazy else self._queries(Q)
        if k > len(self):
            raise ValueError("k=%d is larger than the number of points in the index (%d)" % (k, len(self)))
        live = [entry for entry in self._manifest["segments"] if entry["count"] > len(entry["removed"])]
        if lazy:
            if stats:
                raise ValueError("stats=True is not available for a dask array of queries, which visit every segment")
            return self._lazy_search(queries, k, live)
        visited = np.zeros(len(queries), dtype=np.int64)
        if k == 0 or not len(queries) or not live:
            distances, ids = np.zeros((len(queries), k)), np.zeros((len(queries), k), dtype=np.int64)
        else:
            distances, ids, visited = self._routed_nearest(queries, k, live, timeout)
        if single:
            return (distances[0], ids[0], int(visited[0])) if stats else (distances[0], ids[0])
        return (distances, ids, visited) if stats else (distances, ids)

    def _routed_nearest(
        self, queries: Any, k: int, live: List[Dict[str, Any]], timeout: Optional[float]
    ) -> Tuple[Distances, Ids, NDArray[np.int64]]:
        """The k nearest of each query over the segments its bounds do not rule out, in at
        most two rounds (see vireo._routing), each round's visits divided evenly among the
        tasks that may take them (see vireo._balance); and how many segments each query
        visited."""
        deadline = _deadline(timeout)
        bounds = self._bounds(queries, live, timeout, deadline)
        first = first_round(bounds, [entry["count"] - len(entry["removed"]) for entry in live], k)
        visits = self._visits(live, search_segment)
        units, candidates, costs = self._units(live)
        owner = owners(first, candidates, costs, len(units))
        # Past its first segments, a task goes on only into segments no other task may visit.
        alone = np.array([choices[0] if len(choices) == 1 else -1 for choices in candidates], dtype=np.int64)
        calls: List[Tuple[Any, ...]] = []
        sent: List[Tuple[Ids, NDArray[np.int64], Distances]] = []
        for unit, (homes, columns) in enumerate(units):
            mine = owner[:, columns] == unit
            rows = np.flatnonzero(mine.any(axis=1))  # the queries of its first round
            if len(rows):
                own = np.ix_(rows, columns)
                allowed = mine[rows] | (~first[own] & (alone[columns] == unit)[np.newaxis, :])
                own_bounds = np.where(allowed, bounds[own], np.inf)
                sent.append((rows, columns, own_bounds))
                calls.append((homes, columns, nearest_first, _rows(queries, rows), (own_bounds, mine[rows], k)))
        visited = np.zeros(bounds.shape, dtype=bool)
        parts = []
        for (rows, columns, own_bounds), answer in zip(sent, self._run(calls, visits, live, timeout, deadline)):
            parts.append((rows[answer[0]], answer[1], answer[2]))
            visited[np.ix_(rows, columns)] |= first_visited(own_bounds, answer[3])
        _, distances, ids = merged_by_row(parts, k)  # every query has k after the first round
        # The second round: every segment not visited yet that the k-th distance so far reaches.
        second = (bounds <= distances[:, -1:]) & ~visited
        owner = owners(second, candidates, costs, len(units))
        calls, rows_sent = [], []
        for unit, (homes, columns) in enumerate(units):
            mine = owner[:, columns] == unit
            rows = np.flatnonzero(mine.any(axis=1))
            if len(rows):
                rows_sent.append(rows)
                calls.append((homes, columns, nearest_chosen, _rows(queries, rows), (mine[rows], k)))
        if calls:
            parts = [(rows[answer[0]], answer[1], answer[2]) for rows, answer in zip(rows_sent, self._run(calls, visits, live, timeout, deadline))]
            touched = np.unique(np.concatenate([part[0] for part in parts]))
            _, distances[touched], ids[touched] = merged_by_row([(touched, distances[touched], ids[touched])] + parts, k)
        return distances, ids, (visited | second).sum(axis=1).astype(np.int64)

    def _router(self, live: List[Dict[str, Any]]) -> Router:
        """The router of this version's live segments (kept while the version is read)."""
        key = (self.version, tuple(entry["name"] for entry in live))
        with self._router_lock:
            router = self._routers.get(key)
            if router is None:
                router = Router(live, self._metric, self.points == VECTORS)
                self._routers = {key: router}
        return router

    def _bounds(self, queries: Any, live: List[Dict[str, Any]], timeout: Optional[float], deadline: Optional[float]) -> Any:
        """Lower bounds from each query to each live segment (see vireo._cells): computed on
        the client for a metric of vireo.metrics, in tasks on the workers for one in Python
        (whose code belongs where the segments are searched); zeros for a single segment,
        which is visited anyway."""
        if len(live) == 1:
            return np.zeros((len(queries), 1))
        if not self._tasks.ships or isinstance(self._metric, str):  # a metric of vireo.metrics travels by name
            return self._router(live).bounds(queries)
        starts = range(0, len(queries), QUERY_BLOCK)
        futures = [
            self._tasks.submit(
                bounds_task, live, self._metric, self.points == VECTORS, _rows(queries, np.arange(start, min(start + QUERY_BLOCK, len(queries))))
            )
            for start in starts
        ]
        left = None if deadline is None else max(deadline - time.time(), 0.0)
        try:
            blocks = self._tasks.results(futures, left)
        except TimeoutError:
            raise TimeoutError("the tasks did not finish within %s s" % timeout) from None
        except (ValueError, TypeError, KeyError):
            raise
        except Exception as error:
            raise RuntimeError(
                "the bounds of the queries to the segments could not be computed: %s: %s" % (type(error).__name__, error)
            ) from error
        return np.concatenate(blocks)


    def _visits(self, live: List[Dict[str, Any]], task: Any) -> List[Visit]:
        """What `task` (search_segment or radius_segment) needs of each live segment."""
        return [Visit(task, self._location, entry, self._metric, None, self._tasks.cache) for entry in live]

    def _units(self, live: List[Dict[str, Any]]) -> Tuple[List[Tuple[List[str], NDArray[np.int64]]], List[List[int]], List[int]]:
        """The tasks a round may send, the tasks that may visit each live segment, and the cost
        of a visit of each (its live points; see vireo._balance). On a cluster, a task per
        thread of each worker, holding the segments placed on it (see `placement`): a
        segment with replicas, or on a worker of several threads, may be visited by any of
        their tasks, which share its queries. Without one, a task per segment.
        Each task: (the worker it is sent to, the columns of the live segments it holds)."""
        costs = [max(int(entry["count"]) - len(entry["removed"]), 1) for entry in live]
        cores = self._tasks.cores()
        if not cores:
            return [([], np.array([column], dtype=np.int64)) for column in range(len(live))], [[column] for column in range(len(live))], costs
        homes = _placement_of(self._manifest["segments"], sorted(cores), self._replicas)
        held: Dict[str, List[int]] = {}
        for column, entry in enumerate(live):
            for worker in homes[entry["name"]]:
                held.setdefault(worker, []).append(column)
        units: List[Tuple[List[str], NDArray[np.int64]]] = []
        of_worker: Dict[str, List[int]] = {}
        for worker in sorted(held):
            # A worker runs as many tasks at once as it has threads.
            for _ in range(max(1, cores.get(worker, 1))):
                of_worker.setdefault(worker, []).append(len(units))
                units.append(([worker], np.asarray(held[worker], dtype=np.int64)))
        candidates = [[unit for worker in homes[entry["name"]] for unit in of_worker[worker]] for entry in live]
        return units, candidates, costs

    def _run(
        self, calls: List[Tuple[Any, ...]], visits: List[Visit], live: List[Dict[str, Any]], timeout: Optional[float], deadline: Optional[float]
    ) -> List[Any]:
        """The answers of tasks, each sent to its homes: per task (the homes, its columns of
        the live segments, the function, its queries, its arguments after the queries and its
        segments' visits), its queries cut in blocks of at most SEGMENT_QUERY_BLOCK (their
        answers joined again: rows, distances, ids and per-row counts)."""
        futures, leaves, blocks = [], [], []
        for homes, columns, function, block, arguments in calls:
            own = [visits[column] for column in columns]
            starts = range(0, len(block), SEGMENT_QUERY_BLOCK)
            blocks.append(len(starts))
            for start in starts:
                cut = slice(start, start + SEGMENT_QUERY_BLOCK)
                part = [argument[cut] if isinstance(argument, np.ndarray) else argument for argument in arguments]
                futures.append(self._tasks.submit_to(homes, function, block[cut], own, *part))
                leaves.append((futures[-1], [live[column] for column in columns]))
        left = None if deadline is None else max(deadline - time.time(), 0.0)
        try:
            answers = self._results(futures, leaves, left)
        except TimeoutError:
            raise TimeoutError("the tasks did not finish within %s s" % timeout) from None
        joined, position = [], 0
        for count in blocks:
            pieces = answers[position : position + count]
            position += count
            joined.append(pieces[0] if count == 1 else _joined(pieces))
        return joined

    # One query gets a pair of arrays, a batch a pair of lists, as for vireo.Index: the
    # overloads say which from the type of Q (Any for an array of unknown shape).
    @overload
    def search_radius(
        self,
        Q: Union[Sequence[Sequence[float]], np.ndarray[Tuple[int, int], Any]],
        r: float,
        *,
        timeout: Optional[float] = None,
        stats: Literal[False] = False,
    ) -> Tuple[List[Distances], List[Ids]]: ...

    @overload
    def search_radius(
        self,
        Q: Union[Sequence[float], np.ndarray[Tuple[int], Any]],
        r: float,
        *,
        timeout: Optional[float] = None,
        stats: Literal[False] = False,
    ) -> Tuple[Distances, Ids]: ...

    @overload
    def search_radius(
        self, Q: Any, r: float, *, timeout: Optional[float] = None, stats: Literal[False] = False
    ) -> Tuple[Any, Any]: ...

    @overload
    def search_radius(self, Q: Any, r: float, *, timeout: Optional[float] = None, stats: Literal[True]) -> Tuple[Any, Any, Any]: ...

    def search_radius(self, Q: Any, r: float, *, timeout: Optional[float] = None, stats: bool = False) -> Tuple[Any, ...]:
        """Every point within distance r of each query, exactly: each query visits only the
        segments whose lower bound (see `search`) does not exceed r.

        Parameters
        ----------
        Q : array_like or dask.array.Array
            One query (1-D) or a batch (2-D), as `search` takes them.
        r : float
            The radius (inclusive), not negative.
        timeout : float, optional
            Seconds to wait for the answer.
        stats : bool, default False
            Also return how many segments each query visited.

        Returns
        -------
        D, I
            For one query, two arrays: the distances and the global ids of the points within
            r, ordered by (distance, id). For a batch, two lists with such a pair per query,
            for a dask `Q` too (its answer has no fixed shape to make a dask array of; on a
            cluster its blocks are computed on the workers).
        visited : numpy.ndarray of int64 or int
            With `stats`: the number of segments each query visited, shape (m,) (an int for
            one query).

        Raises
        ------
        ValueError
            When r is NaN or negative, or a query does not fit the index.
        TypeError
            When r is not a real number.
        TimeoutError
            When the answer is not there within `timeout`.
        RuntimeError
            When the tasks of a segment keep failing.
        """
        if isinstance(r, (bool, np.bool_)) or not isinstance(r, numbers.Real):
            raise TypeError("r must be a real number, not %s" % type(r).__name__)
        radius = float(r)
        if math.isnan(radius) or radius < 0:
            raise ValueError("r must be a distance (>= 0), not %r" % radius)
        queries, single = self._queries(Q)
        self._pin.renew_if_due()
        live = [entry for entry in self._manifest["segments"] if entry["count"] > len(entry["removed"])]
        empty = (np.zeros(0), np.zeros(0, dtype=np.int64))
        visited = np.zeros(len(queries), dtype=np.int64)
        if not len(queries) or not live:
            answers: List[Tuple[Distances, Ids]] = [empty for _ in range(len(queries))]
        else:
            deadline = _deadline(timeout)
            chosen = self._bounds(queries, live, timeout, deadline) <= radius
            units, candidates, costs = self._units(live)
            owner = owners(chosen, candidates, costs, len(units))
            calls: List[Tuple[Any, ...]] = []
            sent: List[Ids] = []
            for unit, (homes, columns) in enumerate(units):
                mine = owner[:, columns] == unit
                rows = np.flatnonzero(mine.any(axis=1))
                if len(rows):
                    sent.append(rows)
                    calls.append((homes, columns, within_route, _rows(queries, rows), (mine[rows], radius)))
            found = self._run(calls, self._visits(live, radius_segment), live, timeout, deadline)
            answers = merge_rows_within([(rows[part[0]], part[1]) for rows, parts in zip(sent, found) for part in parts], len(queries))
            visited = chosen.sum(axis=1).astype(np.int64)
        if single:
            return (answers[0][0], answers[0][1], int(visited[0])) if stats else answers[0]
        D, I = [answer[0] for answer in answers], [answer[1] for answer in answers]
        return (D, I, visited) if stats else (D, I)

    @overload
    def pairs_within(
        self, r: float, *, max_pairs: int = DEFAULT_MAX_PAIRS, timeout: Optional[float] = None, stats: Literal[False] = False
    ) -> Tuple[Ids, Ids, Distances]: ...

    @overload
    def pairs_within(
        self, r: float, *, max_pairs: int = DEFAULT_MAX_PAIRS, timeout: Optional[float] = None, stats: Literal[True]
    ) -> Tuple[Ids, Ids, Distances, SegmentPairStats]: ...

    def pairs_within(
        self, r: float, *, max_pairs: int = DEFAULT_MAX_PAIRS, timeout: Optional[float] = None, stats: bool = False
    ) -> Tuple[Any, ...]:
        """Every pair of live points within distance r of each other, as `vireo.Index.pairs_within`
        gives them, computed by tasks over pairs of segments.

        Each segment is joined with itself, and with every other segment whose cell may hold
        a point within r of one of its own: pairs of segments whose pivots and radii (and, for
        two cells of one partition, their centres) put all their points more than r apart are
        never measured (see vireo._distributed_joins). Each pair of segments is measured by a
        dual-tree join on a home worker of one of the two (see `placement`).

        Parameters
        ----------
        r : float
            The radius (inclusive: a pair at distance exactly r is in); not negative.
        max_pairs : int, default 100_000_000
            The most pairs to return: a join that finds more raises ValueError instead of
            filling memory (each task stops past it too).
        timeout : float, optional
            Seconds to wait for the answer.
        stats : bool, default False
            Also return how many pairs of segments were measured, of all of them.

        Returns
        -------
        i, j : numpy.ndarray of int64
            The global ids of each pair, ``i < j``; every pair once, sorted by (i, j).
        d : numpy.ndarray of float64
            Their distances.
        stats : SegmentPairStats
            With `stats`: ``measured``, the pairs of segments joined (a segment with itself
            counted when it holds two live points), and ``total``, the pairs of live segments,
            each with itself included.

        Raises
        ------
        ValueError
            When r is NaN or negative, or more than `max_pairs` pairs lie within r.
        TypeError
            When r is not a real number, max_pairs not an int or stats not a bool.
        TimeoutError
            When the answer is not there within `timeout`.
        RuntimeError
            When the tasks of a segment keep failing (the message names the segments).
        """
        return _pairs_within(self, r, max_pairs, timeout, stats)

    def _lazy_search(self, queries: Any, k: int, live: List[Dict[str, Any]]) -> Tuple[Any, Any]:
        """`search` of a dask array of queries as dask arrays with its row blocks (but those of
        no rows, which dask.array.concatenate drops): per block a delayed task per live
        segment, merged in a tree, as the NumPy path runs them."""
        import dask.array

        rows = queries.rechunk({1: -1})
        lengths = [int(length) for length in rows.chunks[0]]
        if k == 0 or not live or not sum(lengths):
            chunks = (tuple(length for length in lengths if length) or (0,), (k,))
            return dask.array.zeros((sum(lengths), k), chunks=chunks), dask.array.zeros(
                (sum(lengths), k), dtype=np.int64, chunks=chunks
            )
        delayed = DelayedTasks()
        distances, ids = [], []
        for block, length in zip(rows.to_delayed()[:, 0], lengths):
            checked = delayed.submit(_checked_queries, block)
            leaves = [
                delayed.submit(search_segment, self._location, entry, self._metric, checked, k, self._tasks.cache)
                for entry in live
            ]
            root = tree(delayed, merge_nearest, (k,), leaves)
            distances.append(dask.array.from_delayed(root[0], shape=(length, k), dtype=np.float64))  # type: ignore[no-untyped-call]  # dask.array ships no types for it
            ids.append(dask.array.from_delayed(root[1], shape=(length, k), dtype=np.int64))  # type: ignore[no-untyped-call]  # dask.array ships no types for it
        return dask.array.concatenate(distances), dask.array.concatenate(ids)  # type: ignore[no-untyped-call]  # dask.array ships no types for it

    # --- changing --------------------------------------------------------------------------

    def add(
        self, points: Any, ids: Any = None, *, upsert: bool = False, timeout: Optional[float] = None
    ) -> Ids:
        """Add points as new segments and commit the next manifest version.

        Parameters
        ----------
        points : numpy.ndarray, dask.array.Array, dask.bag.Bag or dask.dataframe.DataFrame
            The points, one per row, of the index's dimension (as `build` takes them).
        ids : array_like of int, optional
            One unique int64 id per point. Default: the ids after the largest so far.
        upsert : bool, default False
            Replace the points of ids the index holds already, instead of refusing them.
        timeout : float, optional
            Seconds to wait for the build tasks.

        Returns
        -------
        numpy.ndarray of int64
            The ids of the new points, in the order of the rows.

        Raises
        ------
        KeyError
            When an id is in the index already and `upsert` is False (nothing is added).
        ValueError
            When the points do not fit the index, or `ids` are not unique.
        CommitConflict
            When another writer committed first: nothing was added (`refresh` and retry).
        TimeoutError
            When the tasks do not finish within `timeout` (nothing is added).
        """
        points = _as_points(points, self._tasks, timeout)
        points = self._fitting_points(points)
        count = len(points)
        given = None if ids is None else _unique_ids(ids, count)
        segments = [dict(entry, removed=list(entry["removed"])) for entry in self._manifest["segments"]]
        if given is not None:
            held = self._held(given)
            if held and not upsert:
                raise KeyError(
                    "ids in the index already: %s (upsert=True replaces their points)"
                    % ", ".join(str(i) for i in sorted(held)[:10])
                )
            for entry, live in zip(segments, self._live_ids(given)):
                replaced = live[1]
                entry["removed"] = sorted(set(entry["removed"]) | set(int(i) for i in replaced))
        first = int(self._manifest["next_id"])
        if count == 0:
            return np.zeros(0, dtype=np.int64)
        entries = self._write_segments(points, given, first, timeout)
        added = np.arange(first, first + count, dtype=np.int64) if given is None else given
        next_id = max(first, int(added.max()) + 1)
        self._commit(
            dict(self._manifest, version=self.version + 1, segments=segments + entries, next_id=next_id),
            segment_files({"segments": entries}),
        )
        return added

    def remove(self, ids: Any, *, compact: bool = False, timeout: Optional[float] = None) -> int:
        """Remove points by id: their ids become tombstones of the next manifest version.

        A search hands each segment's tombstones to its tree, which marks them (once per
        worker and version) and never returns them: no search asks a segment for more than
        k neighbors. The marked points still take space and some of each search's work
        until `compact` rewrites their segments; `compaction_due` names the segments past
        COMPACT_FRACTION of removed points.

        Parameters
        ----------
        ids : int or array_like of int
            One id or a 1-D sequence of ids (an id listed twice is removed once).
        compact : bool, default False
            Then run `compact` (a further version) when a segment is due after this removal.
        timeout : float, optional
            Seconds to wait for the tasks of that compaction.

        Returns
        -------
        int
            The number of points removed.

        Raises
        ------
        KeyError
            When an id is not in the index (never added, or removed already): nothing is
            removed then.
        TypeError
            When an id is not an int.
        CommitConflict
            When another writer committed first: nothing was removed.
        TimeoutError
            When the compaction's tasks do not finish within `timeout` (the removal is
            committed; the compaction is not).
        """
        if not isinstance(compact, (bool, np.bool_)):
            raise TypeError("compact must be a bool, not %s" % type(compact).__name__)
        wanted = np.unique(id_array(ids))
        if not len(wanted):
            return 0
        segments = [dict(entry, removed=list(entry["removed"])) for entry in self._manifest["segments"]]
        found = np.zeros(0, dtype=np.int64)
        for entry, (_, hit) in zip(segments, self._live_ids(wanted)):
            if len(hit):
                entry["removed"] = sorted(set(entry["removed"]) | set(int(i) for i in hit))
                found = np.concatenate([found, hit])
        missing = np.setdiff1d(wanted, found)
        if len(missing):
            raise KeyError(int(missing[0]))
        self._commit(dict(self._manifest, version=self.version + 1, segments=segments), [])
        if compact and self.compaction_due:
            self.compact(timeout=timeout)
        return int(len(wanted))

    @property
    def compaction_due(self) -> List[str]:
        """The names of the segments whose removed points are at least COMPACT_FRACTION of
        their points: `compact` (or ``remove(..., compact=True)``) rewrites them without."""
        return [
            entry["name"]
            for entry in self._manifest["segments"]
            if entry["count"] and len(entry["removed"]) >= COMPACT_FRACTION * entry["count"]
        ]

    def compact(self, *, timeout: Optional[float] = None) -> int:
        """Merge small segments and drop removed points, in new segments.

        A segment is rewritten when it holds removed points or fewer than half of
        `segment_size` points; those are merged, in manifest order, into segments of at most
        `segment_size` live points. A cell (see `build`) is rewritten alone, as the same cell,
        when it holds removed points. Nothing is committed when there is nothing to do.

        Parameters
        ----------
        timeout : float, optional
            Seconds to wait for the tasks.

        Returns
        -------
        int
            The number of segments rewritten (0: nothing to do, no new version).

        Raises
        ------
        CommitConflict
            When another writer committed first: nothing changed.
        TimeoutError
            When the tasks do not finish within `timeout` (nothing changed).
        """
        size = int(self._manifest["parameters"]["segment_size"])
        segments = self._manifest["segments"]
        # A cell is rewritten alone, and only for its removed points (a small cell is a cell:
        # merged with others it would bound nothing).
        chosen = [entry for entry in segments if entry["removed"] or (not entry.get("cell") and entry["count"] < size // 2)]
        if not chosen or (len(chosen) == 1 and not chosen[0]["removed"]):
            return 0
        groups: List[List[Dict[str, Any]]] = [[entry] for entry in chosen if entry.get("cell")]
        groups.append([])
        filled = 0
        for entry in [entry for entry in chosen if not entry.get("cell")]:
            live = entry["count"] - len(entry["removed"])
            if groups[-1] and filled + live > size:
                groups.append([])
                filled = 0
            groups[-1].append(entry)
            filled += live
        groups = [group for group in groups if group]
        names = [uuid.uuid4().hex for _ in groups]
        deadline = _deadline(timeout)
        futures = [
            self._tasks.submit(
                merge_segments,
                self._location,
                group,
                name,
                self._metric,
                dict(self._manifest["parameters"], points=self.points),
                self._tasks.cache,
                deadline,
            )
            for group, name in zip(groups, names)
        ]
        written = [name for name in names for name in ("segments/%s.vireo" % name, "segments/%s.ids.npy" % name)]
        try:
            entries = [entry for entry in self._tasks.results(futures, timeout) if entry is not None]
        except BaseException:
            self._location.remove(written)
            raise
        kept = [entry for entry in segments if not any(entry is other for other in chosen)]
        self._commit(dict(self._manifest, version=self.version + 1, segments=kept + entries), written)
        return len(chosen)

    def vacuum(self, *, retain_versions: int = 1, older_than: float = 3600.0) -> Dict[str, int]:
        """Delete the files that no retained version of the index needs.

        Kept are: the newest `retain_versions` versions, this object's version, every version
        a live reader has pinned (each `DistributedIndex` pins the version it reads until it
        moves on or closes; a pin not renewed for an hour is a dead reader's), and every
        version superseded less than `older_than` seconds ago. Deleted are: the manifests of
        the other versions, then every segment file that no kept version references and that
        is older than `older_than` seconds (files of writers killed mid-change, of changes
        that lost a commit or timed out, of dropped versions), stale pins and temporary files
        left behind. A younger unreferenced file may belong to a writer that has not
        committed yet, so it stays: `older_than` must be longer than any change takes.

        Parameters
        ----------
        retain_versions : int, default 1
            How many of the newest versions to keep (at least 1).
        older_than : float, default 3600
            Seconds: nothing changed more recently than this is deleted.

        Returns
        -------
        dict of str to int
            How many manifests (``"versions"``), segment and temporary files (``"files"``)
            and stale pins (``"pins"``) were deleted.

        Raises
        ------
        ValueError
            When `retain_versions` < 1 or `older_than` is negative or NaN, or a retained
            manifest is damaged (nothing is deleted then).
        TypeError
            When an argument is of the wrong type.
        """
        retained = _positive(retain_versions, "retain_versions")
        if isinstance(older_than, (bool, np.bool_)) or not isinstance(older_than, numbers.Real):
            raise TypeError("older_than must be a number of seconds, not %s" % type(older_than).__name__)
        age = float(older_than)
        if math.isnan(age) or age < 0:
            raise ValueError("older_than must be a number of seconds >= 0, not %r" % age)
        return vacuum(self._location, self._manifest, retained, age)

    # --- helpers ---------------------------------------------------------------------------

    def _fitting_points(self, points: Any) -> Any:
        """Points to add, checked against the kind of points the index holds: a 2-D array or
        dask array of vectors of its dimension, or a list of str or sequences."""
        kind, width, points = _read_points(points)
        held = self.points
        if held == SEQUENCES and kind == VECTORS and not _is_dask(points):
            return [np.asarray(row, dtype=np.float64) for row in points]
        if kind != held:
            raise ValueError("these points are %s, but the points of this index are %s" % (_KIND_SHOWN[kind], _KIND_SHOWN[held]))
        if kind == VECTORS and width != self.dimension:
            raise ValueError("a point has %s coordinates, but the points of this index have %s" % (width, self.dimension))
        return points

    def _queries(self, Q: Any) -> Tuple[Any, bool]:
        """Q checked: a 2-D array of queries (a dask array stays one, for the workers to
        compute, when there is a cluster), or a list of str or sequences for an index of
        those, and whether it was one query."""
        if self.points != VECTORS:
            if _is_dask(Q):
                raise TypeError("queries of an index of %s are a str or a list, not a dask array" % _KIND_SHOWN[self.points])
            return read_queries(Q, self.points)
        if _is_dask(Q):
            Q = self._dask_queries(Q)
            if self._tasks.ships:
                return Q, False
            Q = Q.compute()
        try:
            queries = np.asarray(Q, dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError("queries must be vectors of numbers") from None
        single = queries.ndim == 1
        if single:
            queries = queries[np.newaxis, :]
        if queries.ndim != 2:
            raise ValueError("queries must be one vector or a 2-D array of them, not a %d-D array" % queries.ndim)
        if queries.shape[1] != self.dimension:
            raise ValueError(
                "%s has %d coordinates, but the points of this index have %s"
                % ("the query" if single else "a query", queries.shape[1], self.dimension)
            )
        if np.isnan(queries).any():
            raise ValueError("a query has a NaN coordinate, which no metric can measure")
        return np.ascontiguousarray(queries), single

    def _dask_queries(self, Q: Any) -> Any:
        """A dask array of queries checked for its shape and known block lengths, as float64
        (its NaNs are found where its blocks are computed)."""
        if self.points != VECTORS:
            raise TypeError("queries of an index of %s are a str or a list, not a dask array" % _KIND_SHOWN[self.points])
        if Q.ndim != 2 or Q.shape[1] != self.dimension:
            raise ValueError(
                "queries must be a 2-D array of points of %s coordinates, not of shape %s" % (self.dimension, Q.shape)
            )
        if any(math.isnan(c) for c in Q.chunks[0]):
            raise ValueError("the dask array's blocks are of unknown length: call compute_chunk_sizes() first")
        return Q.astype(np.float64)

    def _results(self, roots: List[Any], leaves: List[Tuple[Any, List[Dict[str, Any]]]], timeout: Optional[float]) -> List[Any]:
        """The results of `roots`; a failure is reported by the segments whose task failed."""
        try:
            return self._tasks.results(roots, timeout)
        except TimeoutError:
            raise
        except Exception as error:
            for future, entries in leaves:
                failure = self._tasks.error_of(future)
                if failure is not None and not isinstance(failure, (ValueError, TypeError, KeyError)):
                    named = ", ".join("%s (%s)" % (entry["name"], self._location.url_of(entry["index"])) for entry in entries)
                    raise RuntimeError(
                        "segment%s %s could not be searched: %s: %s"
                        % ("" if len(entries) == 1 else "s", named, type(failure).__name__, failure)
                    ) from failure
            raise error

    def _write_segments(self, points: Any, ids: Optional[Ids], first_id: int, timeout: Optional[float]) -> List[Dict[str, Any]]:
        """Build the segments of `points` on the workers; their manifest entries, in order. On
        a failure the files written are removed."""
        parameters = self._manifest["parameters"]
        size = int(parameters["segment_size"])
        deadline = _deadline(timeout)
        if _is_dask(points):  # its row blocks, computed on the workers, in slices
            blocks = _blocks(points, size)
            if self._tasks.ships:
                data = self._client.compute([points[start:stop] for start, stop in blocks])
            else:
                data = [points[start:stop] for start, stop in blocks]
            pieces = [
                (block, None if ids is None else ids[start:stop], first_id + start, None)
                for block, (start, stop) in zip(data, blocks)
            ]
        else:  # points on the client: cells of the index's metric, or slices
            if parameters.get("cells", False):
                # A task like the others: a metric in Python runs on the workers, and the
                # timeout holds for it too.
                seed = int(parameters.get("seed", DEFAULT_SEED))
                cells = self._tasks.results([self._tasks.submit(partition, points, size, self._metric, seed)], timeout)[0]
            else:
                cells = [(np.arange(start, stop), None) for start, stop in _blocks(points, size)]
            pieces = [
                (_rows(points, rows), (rows + first_id) if ids is None else ids[rows], 0, centre)
                for rows, centre in cells
            ]
        partition_name = uuid.uuid4().hex
        names = [uuid.uuid4().hex for _ in pieces]
        futures = [
            self._tasks.submit(
                build_segment,
                self._location,
                name,
                block,
                block_ids,
                block_first,
                self._metric,
                parameters,
                deadline,
                centre,
                partition_name,
            )
            for name, (block, block_ids, block_first, centre) in zip(names, pieces)
        ]
        try:
            try:
                entries = self._tasks.results(futures, None if deadline is None else max(deadline - time.time(), 0.0))
            except TimeoutError:
                raise TimeoutError("the tasks did not finish within %s s" % timeout) from None
        except BaseException:
            self._location.remove(["segments/%s%s" % (name, suffix) for name in names for suffix in (".vireo", ".ids.npy")])
            raise
        return [entry for entry in entries if entry is not None]

    def _commit(self, manifest: Manifest, written: List[str]) -> None:
        """Write `manifest` as the next version, or remove `written` and raise CommitConflict."""
        try:
            committed = write_manifest(self._location, manifest)
        except BaseException:
            self._location.remove(written)
            raise
        if not committed:
            self._location.remove(written)
            raise CommitConflict(
                "%r was changed by another writer: version %d exists already, so this change was not made "
                "(refresh() and try again)" % (self._location.url, manifest["version"])
            )
        self._manifest = manifest
        self._pin.pin(self.version)

    def _live_ids(self, among: Optional[Ids] = None) -> List[Tuple[Dict[str, Any], Ids]]:
        """Each segment with the ids of its live points (with `among`, only those among it:
        a segment whose id range, recorded in the manifest, holds none of them is not read).
        The ids files are read on the client, once each (they are immutable: kept by
        checksum)."""
        answer = []
        wanted = None if among is None else np.unique(among)
        for entry in self._manifest["segments"]:
            if wanted is not None:
                low, high = np.searchsorted(wanted, [entry["min_id"], entry["max_id"]], side="left")
                if low == high and (high == len(wanted) or wanted[high] != entry["max_id"]):
                    answer.append((entry, np.zeros(0, dtype=np.int64)))
                    continue
            ids = self._segment_ids.get(entry["ids_sha256"])
            if ids is None:
                ids = read_segment_ids(self._location, entry)
                self._segment_ids[entry["ids_sha256"]] = ids
            live = np.setdiff1d(ids, np.asarray(entry["removed"], dtype=np.int64))
            answer.append((entry, live if wanted is None else np.intersect1d(live, wanted)))
        return answer

    def _held(self, ids: Ids) -> List[int]:
        held: List[int] = []
        for _, live in self._live_ids(ids):
            held += [int(i) for i in live]
        return held


def _placement_of(segments: List[Dict[str, Any]], workers: List[str], replicas: int) -> Dict[str, List[str]]:
    """The homes of every segment of a version, loads counted in points (all of its segments,
    live or not, so that a search places each segment where any other search does)."""
    return placement([entry["name"] for entry in segments], workers, replicas, [entry["count"] for entry in segments])


def _rows(points: Any, rows: NDArray[np.int64]) -> Any:
    """The points at positions `rows`: an array of them, or a list for a list."""
    return [points[int(i)] for i in rows] if isinstance(points, list) else points[rows]


def _joined(pieces: List[Any]) -> Any:
    """The answers of the blocks of SEGMENT_QUERY_BLOCK queries of one task as one: a radius
    search's list of (rows, answers), or a tuple of (rows, distances, ids, per-row arrays...),
    the rows of each block counted from its first query."""
    offsets = [SEGMENT_QUERY_BLOCK * number for number in range(len(pieces))]
    if isinstance(pieces[0], list):
        return [(rows + offset, answers) for piece, offset in zip(pieces, offsets) for rows, answers in piece]
    rows = np.concatenate([piece[0] + offset for piece, offset in zip(pieces, offsets)])
    return (rows, np.vstack([piece[1] for piece in pieces]), np.vstack([piece[2] for piece in pieces])) + tuple(
        np.concatenate([piece[field] for piece in pieces]) for field in range(3, len(pieces[0]))
    )


def _deadline(timeout: Optional[float]) -> Optional[float]:
    """The time (seconds since the epoch) after which the tasks of a change given `timeout`
    seconds write nothing: the caller removes their files when it gives up, at that time or
    later."""
    return None if timeout is None else time.time() + float(timeout)


def _checked_queries(block: Any) -> NDArray[np.float64]:
    """A computed block of a dask array of queries, refused when it holds a NaN."""
    queries = np.ascontiguousarray(block, dtype=np.float64)
    if np.isnan(queries).any():
        raise ValueError("a query has a NaN coordinate, which no metric can measure")
    return queries


def _as_points(points: Any, tasks: Tasks, timeout: Optional[float]) -> Any:
    """A dask bag, Series or dataframe of points as a dask array of its partitions with their
    lengths known (computed where the tasks run: the points stay on the workers); anything
    else as it is."""
    if type(points).__name__ == "Series" and hasattr(points, "to_bag"):  # a Series of sequences
        points = points.to_bag()
    if type(points).__name__ == "DataFrame" and hasattr(points, "to_dask_array"):
        dtypes = list(points.dtypes)
        refused = [dtype for dtype in dtypes if getattr(dtype, "kind", "O") not in "biuf"]
        if refused:
            raise ValueError("points must be numbers, not %s" % refused[0])
        from dask.delayed import delayed

        lengths = _computed(tasks, [delayed(len, pure=True)(part) for part in points.to_delayed()], timeout)
        return points.to_dask_array(lengths=[int(length) for length in lengths])
    if type(points).__name__ != "Bag" or not hasattr(points, "to_delayed"):
        return points
    import dask.array
    from dask.delayed import delayed

    blocks = [delayed(_partition_points, pure=True)(part) for part in points.to_delayed()]
    shapes = _computed(tasks, [delayed(np.shape, pure=True)(block) for block in blocks], timeout)
    held = [(block, shape) for block, shape in zip(blocks, shapes) if shape[0]]
    widths = sorted(set(int(shape[1]) for _, shape in held))
    if not held:
        raise ValueError("the bag holds no points (and so no length of a point)")
    if len(widths) > 1:
        raise ValueError("the points are not all of one length: some have %d coordinates, some %d" % tuple(widths[:2]))
    return dask.array.concatenate(  # type: ignore[no-untyped-call]  # dask.array ships no types for it
        [
            dask.array.from_delayed(block, shape=shape, dtype=np.float64)  # type: ignore[no-untyped-call]
            for block, shape in held
        ]
    )


def _partition_points(items: Any) -> NDArray[np.float64]:
    """A partition of a bag of points as a 2-D array (0 x 0 for an empty partition)."""
    items = list(items)
    if not items:
        return np.zeros((0, 0))
    try:
        block = np.asarray(items, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("the points of a bag must be sequences of numbers, all of one length") from None
    if block.ndim != 2:
        raise ValueError("each point of a bag must be a sequence of coordinates, not %s" % type(items[0]).__name__)
    return block


def _computed(tasks: Tasks, values: List[Any], timeout: Optional[float]) -> List[Any]:
    """Dask collections computed on the cluster of `tasks`, or in Dask's threads without one."""
    if isinstance(tasks, DaskTasks):
        return tasks.results(tasks.client.compute(values), timeout)
    from dask.base import compute

    return list(compute(*values, scheduler="threads"))  # type: ignore[no-untyped-call]  # dask ships no types for it


def _newest_or_none(location: Location) -> Optional[Manifest]:
    try:
        return read_manifest(location)
    except FileNotFoundError:
        return None


def _url(path: Path) -> str:
    if isinstance(path, str):
        return path
    try:
        return os.fspath(path)
    except TypeError:
        raise TypeError("path must be a str or os.PathLike, not %s" % type(path).__name__) from None


def _metric_identity(metric: Any) -> Tuple[str, str]:
    name = native_name(metric)
    if name is not None:
        return "native", name
    if isinstance(metric, native_metrics.RapidfuzzMetric):
        return "rapidfuzz", str(metric.name)
    if isinstance(metric, native_metrics.CompiledMetric):
        return "compiled", str(metric.name)
    return "python", label_of(metric)


def _shippable(metric: Any, tasks: Tasks) -> Any:
    """The metric as the tasks take it: a name for a metric of vireo.metrics (found by name on
    every worker), else the callable; TypeError when it cannot reach the workers."""
    name = native_name(metric)
    if name is not None:
        return name
    if not tasks.ships:
        return metric
    if isinstance(metric, native_metrics.CompiledMetric):
        raise TypeError(
            "the CompiledMetric %r cannot be sent to Dask workers: the address of its C function means "
            "nothing in another process (use it with client=None)" % metric.name
        )
    try:
        cloudpickle.loads(cloudpickle.dumps(metric))
    except Exception as error:
        raise TypeError(
            "the metric %r cannot be sent to the Dask workers (%s: %s): it travels by cloudpickle"
            % (metric, type(error).__name__, error)
        ) from error
    return metric


def _is_dask(points: Any) -> bool:
    return hasattr(points, "dask") and hasattr(points, "chunks")


_KIND_SHOWN = {VECTORS: "vectors of numbers", TEXT: "str", SEQUENCES: "sequences of numbers of any length"}


def _read_points(points: Any) -> Tuple[str, Optional[int], Any]:
    """The kind, dimension (None unless vectors) and the points of a batch: a NumPy or dask
    array of numbers is vectors (a 2-D array: checked), anything else a sequence of str or
    of sequences of numbers (a list)."""
    if _is_dask(points) or (isinstance(points, np.ndarray) and points.dtype.kind in "biuf"):
        return VECTORS, _points_width(points), points
    kind, items = read_items(points)
    return kind, None, items


def _points_width(points: Any) -> int:
    if not _is_dask(points):
        if not isinstance(points, np.ndarray):
            raise TypeError("points must be a NumPy or dask array, not %s" % type(points).__name__)
        if points.dtype.kind not in "biuf":
            raise ValueError("points must be numbers, not %s" % points.dtype)
        if len(points) and np.isnan(points).any():
            raise ValueError("a point has a NaN coordinate, which no metric can measure")
    if points.ndim != 2:
        raise ValueError("points must be a 2-D array, one point per row, not a %d-D array" % points.ndim)
    if points.shape[1] == 0:
        raise ValueError("a point needs at least one coordinate")
    if _is_dask(points) and any(math.isnan(c) for c in points.chunks[0]):
        raise ValueError("the dask array's blocks are of unknown length: call compute_chunk_sizes() first")
    return int(points.shape[1])


def _blocks(points: Any, size: int) -> List[Tuple[int, int]]:
    """(start, stop) of each segment's rows: a dask array's row blocks, each split into
    pieces of at most `size` rows; a NumPy array in pieces of `size` rows."""
    lengths: Sequence[int] = points.chunks[0] if _is_dask(points) else [len(points)]
    bounds = []
    start = 0
    for length in lengths:
        for offset in range(0, int(length), size):
            bounds.append((start + offset, start + min(offset + size, int(length))))
        start += int(length)
    return bounds


def _unique_ids(ids: Any, count: int) -> Ids:
    """User ids: one per point, int64 >= 0, unique (else ValueError or TypeError)."""
    try:
        array = id_array(ids)
    except KeyError as error:
        raise ValueError("ids are int64 ids >= 0, not %s" % error.args[0]) from None
    if len(array) != count:
        raise ValueError("%d ids were given for %d points" % (len(array), count))
    distinct, occurrences = np.unique(array, return_counts=True)
    if (occurrences > 1).any():
        raise ValueError("the ids are not unique: %d occurs more than once" % int(distinct[occurrences > 1][0]))
    return array


def _positive(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if int(value) < 1:
        raise ValueError("%s must be >= 1, not %d" % (name, value))
    return int(value)
