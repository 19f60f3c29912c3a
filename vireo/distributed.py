"""Exact nearest-neighbor search over shards on a Dask cluster.

`ShardedIndex` splits its points into shards. Each shard is a `NearestNeighborsGNAT` that lives
on a Dask worker as an actor; the object on the client hands out the global identifiers, routes
additions and removals to the shard that owns a point, and fans every query out to all shards in
parallel, merging their answers exactly::

    from dask.distributed import Client, LocalCluster
    import vireo
    from vireo.distributed import ShardedIndex

    client = Client(LocalCluster(n_workers=2, threads_per_worker=1))
    index = ShardedIndex(client, 2, vireo.metrics.euclidean)
    ids = index.add_list(points)                 # global ids 0, 1, 2, ... in list order
    ids, arrays = index.nearest_k(query, 5)      # the same answer as one index over all points
    index.save("/shared/points")                 # one file per shard and a manifest
    index = ShardedIndex.load(client, "/shared/points", vireo.metrics.euclidean)

Partitioning. A point goes to the shard its caller names (the `shard` argument of `add` and
`add_list`) or, by default, round-robin by global id: the point with global id g goes to shard
g % n_shards, so shards stay balanced whatever order the points come in. Shards are placed on
the workers round-robin too (shard i on the i-th worker, workers sorted by address).

Identifiers. Global ids are handed out 0, 1, 2, ... in add order by the client-side object,
are unique across shards and are never reused, not even by a failed addition or after a
removal. Each shard maps its own local ids (the ids of its index) to global ids.

Exact merging. Each shard returns its candidates with their distances, computed with the
same metric on the same coordinates as inside the index. The client sorts them by
(distance, global id): `nearest_k` returns the k smallest, `nearest_r` all of them. Ties are
therefore broken by global id, also at the k-th place: a shard whose k-th and (k+1)-th
candidates are equally far asks its index for every point within that distance, so that no
tied point with a smaller global id is left out.

The metric. It must reach the workers. A native metric (`vireo.metrics.*`) is sent by name and
looked up in `vireo.metrics` on the worker, where it runs in C++ as usual. Any other callable
is sent the way Dask sends functions, with cloudpickle: module-level functions by reference
(their module must be importable on the workers), lambdas and closures by value. The
constructor checks this before it makes any shard: a metric that cloudpickle cannot serialise
(one holding a lock or an open file, for example), or that a worker cannot load (its module is
missing there), raises `TypeError`.

Saving. `save(folder)` writes each shard's index file into the folder (every shard on its own
worker, in parallel), then a JSON manifest, `manifest.json`: format version, number of shards,
index parameters and seed, each shard's file with its local-to-global id map, and the next
global id. The metric is not saved: `ShardedIndex.load(client, folder, metric)` takes it again.
Shard files get fresh names at every save and the manifest is replaced atomically (temporary
file, then `os.replace`) only after every shard file is complete; files of the previous save are
deleted afterwards. A crash in the middle of a save therefore leaves the previous save intact.
The client writes the manifest and the workers write and read the shard files, so the folder
must be on storage that the client and every worker can reach under the same path: any local
folder for a `LocalCluster`, a shared file system for a cluster of several machines.

Failures. An error raised in a shard (the metric's own exception, a refused point) reaches the
caller unchanged. A shard whose worker dies, or that Dask can no longer reach, is lost: the call
raises `RuntimeError("shard i is lost: ...")` with Dask's error as its cause, the object lets
the cluster release all its shards (no answer would be exact without the lost one), and every
later call raises the same error. What was saved is not affected: load it again once the
cluster has replaced the worker. (A worker that hangs without dying is not detected.)

Removal after loading. An index file does not give back the `Vector` handles that removal
needs, so the first removal of a loaded point rebuilds that shard's index from its live points
(one build of that shard); later removals are ordinary.

Threads. One call at a time per `ShardedIndex`; the shards' indexes are only touched through
their actors, which a worker runs one call at a time (shards on the same worker take turns, so
more shards than workers adds no parallelism).

Cost. Every call pays a Dask round trip to each shard it involves, a few milliseconds on a
local cluster, on top of the search, and each shard computes the distance of each point it
returns once more. Building gets faster with shards (they build in parallel, and smaller trees
cost less per point), and so do queries whose search takes much longer than the round trip on
a shard, such as expensive metrics over data where most points have to be measured. A single
caller's quick queries (a native metric, or a few hundred Python distances) are slower than on
one `NearestNeighborsGNAT` in the caller's process; `benchmarks/sharding.py` measures both.

This module needs Dask: ``pip install "vireo-search[dask]"`` (``dask[distributed]``).
"""

from __future__ import annotations

import array
import functools
import json
import operator
import os
import re
import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

try:
    import cloudpickle  # type: ignore[import-untyped]  # it ships no type information
    import distributed
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        'vireo.distributed needs Dask: pip install "vireo-search[dask]" (or "dask[distributed]")'
    ) from error

from _vireo import NearestNeighborsGNAT

from . import metrics as native_metrics

__all__ = ["ShardedIndex", "ShardActor"]

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = "vireo.ShardedIndex"
MANIFEST_VERSION = 1
# Shard files are named shard-<shard number>-<token of the save>.gnat; a manifest is written
# as manifest.json.tmp-<token> first.
SHARD_FILE = re.compile(r"^shard-\d+-[0-9a-f]{32}\.gnat$")
TEMPORARY_MANIFEST = re.compile(r"^manifest\.json\.tmp-[0-9a-f]{32}$")
DEFAULT_SEED = 5489

Coordinates = np.ndarray
Neighbors = Tuple[List[int], List[Coordinates]]
# Distances, global ids and coordinates of the points a shard found, in its own order.
Candidates = Tuple[List[float], List[int], List[Coordinates]]
# The same as it travels to the client: float64 and int64 arrays and, when the points have
# equal lengths, one 2-D array of coordinates. Arrays travel as single buffers, where Dask
# would serialise a list element by element.
PackedCandidates = Tuple[np.ndarray, np.ndarray, Any]


# --- the metric on its way to the workers ---------------------------------------------------------


def _metric_payload(metric: Callable[[Any, Any], float]) -> Tuple[str, Any]:
    """What is sent to the workers for a metric: ("native", name) or ("pickled", bytes).

    Raises TypeError when the metric is not callable or cannot be serialised.
    """
    if not callable(metric):
        raise TypeError("metric must be callable, not %s" % type(metric).__name__)
    if isinstance(metric, native_metrics.Metric):
        name = metric.name
        if getattr(native_metrics, name, None) is metric:
            return ("native", name)
    try:
        return ("pickled", cloudpickle.dumps(metric))
    except Exception as error:
        raise TypeError(
            "metric %r cannot be sent to the Dask workers: %s: %s" % (metric, type(error).__name__, error)
        ) from error


def _load_metric(payload: Tuple[str, Any]) -> Callable[[Any, Any], float]:
    """The metric that `_metric_payload` describes, in this process."""
    kind, value = payload
    metric: Callable[[Any, Any], float] = getattr(native_metrics, value) if kind == "native" else cloudpickle.loads(value)
    return metric


def _check_metric_payload(payload: Tuple[str, Any]) -> Optional[str]:
    """Run on each worker before any shard is made: None, or why the metric cannot be loaded."""
    try:
        metric = _load_metric(payload)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)
    if not callable(metric):
        return "it loads as a %s, which is not callable" % type(metric).__name__
    return None


# --- conversion of points on the client -------------------------------------------------------


def _as_point(data: Any) -> Coordinates:
    """One point as a 1-D float64 array, refused with the same errors as the index refuses it.

    NumPy arrays are converted by NumPy; lists go through a throwaway index, so that exactly
    the values the index accepts are accepted.
    """
    if isinstance(data, np.ndarray):
        point = np.ascontiguousarray(data, dtype=np.float64)
        if point.ndim != 1:
            raise ValueError("Data point NumPy array must be 1D.")
        return point
    if isinstance(data, list):
        # An empty index stores its first point without computing any distance.
        handle = NearestNeighborsGNAT().add(data)
        return np.fromiter(handle, dtype=np.float64, count=len(handle))
    raise ValueError("Data point must be a 1D NumPy array or a list of floats.")


def _as_points(data_list: Any) -> Union[Coordinates, List[Coordinates]]:
    """Many points, as `add_list` takes them: a 2-D float64 array (a point per row, kept as one
    array so that it travels as one buffer) or a list of 1-D arrays."""
    if isinstance(data_list, np.ndarray):
        rows = np.ascontiguousarray(data_list, dtype=np.float64)
        if rows.ndim != 2:
            raise ValueError("add_list expects a 2D NumPy array or a list of 1D arrays/lists.")
        if rows.shape[0] > 0 and rows.shape[1] == 0:
            raise IndexError("index 0 is out of bounds for axis 1 with size 0")
        return rows
    if isinstance(data_list, list):
        return [_as_point(element) for element in data_list]
    raise ValueError("add_list expects a 2D NumPy array or a list of 1D arrays/lists.")


# --- the shard, on its worker -----------------------------------------------------------------


def _portable_error(error: BaseException) -> BaseException:
    """The error itself when it can travel back to the client, else a RuntimeError naming it."""
    try:
        cloudpickle.loads(cloudpickle.dumps(error))
        return error
    except Exception:
        return RuntimeError("%s: %s" % (type(error).__name__, error))


def _reported(method: Callable[..., Any]) -> Callable[..., Tuple[Any, Optional[BaseException]]]:
    """Make an actor method answer (value, None) or (None, error) instead of raising.

    The client can then tell an error of the shard's own work, which it raises unchanged, from
    an exception of the Dask call itself, which means the shard is lost.
    """

    @functools.wraps(method)
    def wrapper(self: "ShardActor", *args: Any) -> Tuple[Any, Optional[BaseException]]:
        try:
            return method(self, *args), None
        except Exception as error:
            return None, _portable_error(error)

    return wrapper


class ShardActor:
    """One shard: a `NearestNeighborsGNAT` with the global id of each of its points.

    Made by `ShardedIndex` as a Dask actor (``client.submit(ShardActor, ..., actor=True)``);
    every method answers (value, error), see `_reported`.

    Parameters
    ----------
    payload : tuple
        The metric as `_metric_payload` describes it: ``("native", name)`` or
        ``("pickled", bytes)``.
    parameters : dict
        The keyword arguments of `NearestNeighborsGNAT` for the shard's index.
    seed : int
        The pivot-selection seed of the shard's index.

    Raises
    ------
    Exception
        Whatever loading the metric raises (the constructor of `ShardedIndex` checks that it
        loads on every worker before it makes any shard).

    - `_global_ids[i]` is the global id of the point with local id i (the index's id), for every
      point the index ever received, removed ones included: that is the map a save writes.
    - `_handles` holds the `Vector` of every live point added through this shard, by global id.
      A loaded index has none for its points (`_complete` is then False) until the first removal
      of one of them rebuilds the index from its live points.
    """

    def __init__(self, payload: Tuple[str, Any], parameters: Dict[str, Any], seed: int) -> None:
        self._metric = _load_metric(payload)
        self._parameters = dict(parameters)
        self._seed = seed
        self._index = self._new_index()
        self._global_ids: List[int] = []
        self._handles: Dict[int, Any] = {}
        self._complete = True

    def _new_index(self) -> NearestNeighborsGNAT:
        index = NearestNeighborsGNAT(**self._parameters)
        index.set_seed(self._seed)
        index.set_distance_function(self._metric)
        return index

    @_reported
    def add_list(self, global_id_array: np.ndarray, points: Any) -> Tuple[int, Optional[BaseException]]:
        """Add points with their global ids.

        A failed insertion (the metric raising) may still have stored the points before the one
        that failed: the index hands out its ids in order, so those are the first ones, as many
        as its size grew. They are kept (without handles) and reported.

        Parameters
        ----------
        global_id_array : numpy.ndarray of int64
            The global id of each point, in order.
        points : numpy.ndarray or list of numpy.ndarray
            A 2-D array (a point per row) or a list of 1-D arrays.

        Returns
        -------
        tuple
            ``((number added, insertion error or None), None)``; the insertion error is the
            metric's exception, answered with the number of points stored before it.
        """
        global_ids = global_id_array.tolist()
        size_before = self._index.size()
        try:
            handles = self._index.add_list(points)
        except Exception as error:
            added = self._index.size() - size_before
            self._global_ids.extend(global_ids[:added])
            if added:
                self._complete = False
            return added, _portable_error(error)
        self._global_ids.extend(global_ids)
        self._handles.update(zip(global_ids, handles))
        return len(global_ids), None

    @_reported
    def remove(self, global_id: int) -> bool:
        """Remove the point with this global id (a loaded index is rebuilt first, once).

        Parameters
        ----------
        global_id : int
            The point's global id.

        Returns
        -------
        tuple
            ``(removed: bool, None)``,
            or ``(None, error)`` when the work raised (see `_reported`).
        """
        if global_id not in self._handles and not self._complete:
            self._recover_handles()
        handle = self._handles.pop(global_id, None)
        if handle is None:
            return False
        if self._index.remove(handle):
            return True
        self._handles[global_id] = handle
        return False

    def _recover_handles(self) -> None:
        """Rebuild the index from its live points, so that each has a handle again."""
        live = self._index.size()
        local_ids: List[int] = []
        points: List[Coordinates] = []
        if live:
            # The k-nearest query with k = size lists every live point with its local id.
            local_ids, points = self._index.nearest_k(self._index.list()[0], live)
            order = sorted(range(len(local_ids)), key=local_ids.__getitem__)
            local_ids = [local_ids[i] for i in order]
            points = [points[i] for i in order]
        index = self._new_index()
        handles = index.add_list(points)
        global_ids = [self._global_ids[i] for i in local_ids]
        self._index = index
        self._global_ids = global_ids
        self._handles = dict(zip(global_ids, handles))
        self._complete = True

    def _candidates(self, query: Coordinates, neighbors: Neighbors) -> Candidates:
        local_ids, points = neighbors
        query_list = query.tolist()
        # The query first, as the index itself calls the metric during a search.
        distances = [float(self._metric(query_list, point.tolist())) for point in points]
        return distances, [self._global_ids[i] for i in local_ids], points

    @staticmethod
    def _packed(candidates: Candidates) -> PackedCandidates:
        distances, global_ids, points = candidates
        packed_points: Any = points
        if points and all(len(point) == len(points[0]) for point in points):
            packed_points = np.stack(points)
        return np.array(distances, dtype=np.float64), np.array(global_ids, dtype=np.int64), packed_points

    @_reported
    def nearest_k(self, query: Coordinates, k: int) -> PackedCandidates:
        """The k nearest points of this shard by (distance, global id), ties at the k-th place
        resolved by global id.

        Parameters
        ----------
        query : numpy.ndarray of float64
            The query point.
        k : int
            How many points, at most.

        Returns
        -------
        tuple
            ``((distances, global ids, coordinates), None)``,
            or ``(None, error)`` when the work raised (see `_reported`).
        """
        if k == 0:
            return self._packed(([], [], []))
        size = self._index.size()
        if k >= size:
            return self._packed(self._candidates(query, self._index.nearest_k(query, size)))
        distances, global_ids, points = self._candidates(query, self._index.nearest_k(query, k + 1))
        if distances[k] == distances[k - 1]:
            # A tie at the k-th place: every tied point is a candidate, whatever its slot.
            distances, global_ids, points = self._candidates(query, self._index.nearest_r(query, distances[k - 1]))
        order = sorted(range(len(distances)), key=lambda i: (distances[i], global_ids[i]))[:k]
        return self._packed(([distances[i] for i in order], [global_ids[i] for i in order], [points[i] for i in order]))

    @_reported
    def nearest_r(self, query: Coordinates, radius: float) -> PackedCandidates:
        """Every point of this shard within radius (inclusive).

        Parameters
        ----------
        query : numpy.ndarray of float64
            The query point.
        radius : float
            The largest distance included.

        Returns
        -------
        tuple
            ``((distances, global ids, coordinates), None)``,
            or ``(None, error)`` when the work raised (see `_reported`).
        """
        return self._packed(self._candidates(query, self._index.nearest_r(query, radius)))

    @_reported
    def size(self) -> int:
        """The number of live points of this shard.

        Returns
        -------
        tuple
            ``(size: int, None)``,
            or ``(None, error)`` when the work raised (see `_reported`).
        """
        return self._index.size()

    @_reported
    def list(self) -> List[Coordinates]:
        """Every live point of this shard, in its tree order.

        Returns
        -------
        tuple
            ``(list of numpy.ndarray, None)``,
            or ``(None, error)`` when the work raised (see `_reported`).
        """
        return self._index.list()

    @_reported
    def save(self, path: str) -> np.ndarray:
        """Write the index file, flushed to disk.

        Parameters
        ----------
        path : str
            The file to write (absolute, on storage the client can reach too).

        Returns
        -------
        tuple
            ``(local-to-global id map: numpy.ndarray of int64, None)``,
            or ``(None, error)`` when the work raised (see `_reported`).
        """
        self._index.save(path)
        descriptor = os.open(path, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        return np.array(self._global_ids, dtype=np.int64)

    @_reported
    def load(self, path: str, global_id_array: np.ndarray) -> int:
        """Replace the index by the saved one at path.

        Parameters
        ----------
        path : str
            The shard's index file.
        global_id_array : numpy.ndarray of int64
            The global id of each local id of the file, from the manifest.

        Returns
        -------
        tuple
            ``(size: int, None)``, or ``(None, error)`` when the work raised (see
            `_reported`): FileNotFoundError for a missing file, ValueError for a file whose
            identifiers do not match the map, or the loader's own error.
        """
        if not os.path.isfile(path):
            raise FileNotFoundError(
                "shard file %s is missing (the folder must be on storage that every worker can read)" % path
            )
        global_ids = global_id_array.tolist()
        identifiers = _saved_identifier_count(path)
        if identifiers != len(global_ids):
            raise ValueError(
                "shard file %s holds %s identifiers, its manifest entry %d" % (path, identifiers, len(global_ids))
            )
        index = self._new_index()
        index.load(path)
        self._index = index
        self._global_ids = global_ids
        self._handles = {}
        self._complete = index.size() == 0
        return index.size()


def _saved_identifier_count(path: str) -> Optional[int]:
    """The nextDataIndex value of a saved index file (the number of ids it handed out)."""
    with open(path, "r", encoding="ascii", errors="replace") as stream:
        for _, line in zip(range(12), stream):
            if line.startswith("nextDataIndex:"):
                try:
                    return int(line.split(":", 1)[1])
                except ValueError:
                    return None
    return None


# --- the client-side object -------------------------------------------------------------------


class ShardedIndex:
    """An exact nearest-neighbor index whose points are split into shards on Dask workers.

    Parameters
    ----------
    client : distributed.Client
        The Dask client whose workers hold the shards (shard i on the i-th worker, workers
        sorted by address).
    n_shards : int
        The number of shards, at least 1.
    metric : callable
        ``metric(a, b) -> float``: a native metric (``vireo.metrics.*``, sent by name) or any
        callable that cloudpickle can send and every worker can load (see the module
        documentation).
    degree, min_degree, max_degree, max_num_pts_per_leaf, removed_cache_size, rebalancing
        The parameters of `NearestNeighborsGNAT`, with its defaults; each shard's index is
        made with them.
    seed : int, default 5489
        Every shard's pivot-selection seed.

    Raises
    ------
    ValueError
        For fewer than one shard, or index parameters the index refuses with ValueError.
    TypeError
        For a non-integer number of shards, index parameters of the wrong type (or negative),
        a seed the index refuses, and a metric that is not callable, that cannot be
        serialised or that a worker cannot load.
    RuntimeError
        When the cluster has no worker.

    No shard is made when the constructor raises.
    """

    def __init__(
        self,
        client: distributed.Client,
        n_shards: int,
        metric: Callable[[Any, Any], float],
        degree: int = 8,
        min_degree: int = 4,
        max_degree: int = 12,
        max_num_pts_per_leaf: int = 50,
        removed_cache_size: int = 500,
        rebalancing: bool = False,
        seed: int = DEFAULT_SEED,
    ) -> None:
        n_shards = operator.index(n_shards)
        if n_shards < 1:
            raise ValueError("n_shards must be at least 1, not %d" % n_shards)
        parameters: Dict[str, Any] = {
            "degree": degree,
            "min_degree": min_degree,
            "max_degree": max_degree,
            "max_num_pts_per_leaf": max_num_pts_per_leaf,
            "removed_cache_size": removed_cache_size,
            "rebalancing": rebalancing,
        }
        # The index checks its parameters and seed; a bad one fails here, not on a worker.
        NearestNeighborsGNAT(**parameters).set_seed(seed)
        payload = _metric_payload(metric)
        workers = sorted(client.nthreads())  # type: ignore[no-untyped-call]
        if not workers:
            raise RuntimeError("the Dask cluster has no worker to hold the shards")
        for address, problem in sorted(client.run(_check_metric_payload, payload).items()):
            if problem is not None:
                raise TypeError("metric %r cannot be loaded on worker %s: %s" % (metric, address, problem))

        self._client = client
        self._parameters = parameters
        self._seed = int(seed)
        self._next_global_id = 0
        self._size = 0
        # _owners[g]: the shard that global id g was sent to.
        self._owners = array.array("i")
        self._lost: Optional[str] = None
        token = uuid.uuid4().hex
        self._futures = [
            client.submit(
                ShardActor,
                payload,
                parameters,
                self._seed,
                actor=True,
                workers=[workers[shard % len(workers)]],
                allow_other_workers=True,
                key="vireo-shard-%d-%s" % (shard, token),
            )
            for shard in range(n_shards)
        ]
        self._actors = [future.result() for future in self._futures]

    # --- calls to the shards ---

    @property
    def n_shards(self) -> int:
        """The number of shards (an int), fixed at construction."""
        return len(self._futures)

    def _check_usable(self) -> None:
        if self._lost is not None:
            raise RuntimeError(self._lost)

    def _call(self, shard_calls: Iterable[Tuple[int, str, Tuple[Any, ...]]]) -> List[Tuple[int, Any, Optional[BaseException]]]:
        """Start every (shard, method, arguments) call, then wait for all of them.

        Answers (shard, value, error) per call, in the order given. A call that fails in Dask
        itself marks the object as lost and raises RuntimeError once all calls have ended.
        """
        self._check_usable()
        started = [(shard, getattr(self._actors[shard], method)(*arguments)) for shard, method, arguments in shard_calls]
        answers = []
        lost = None
        for shard, future in started:
            try:
                value, error = future.result()
            except Exception as failure:
                if lost is None:
                    lost = (shard, failure)
                continue
            answers.append((shard, value, error))
        if lost is not None:
            lost_shard, lost_failure = lost
            address = getattr(self._actors[lost_shard], "_address", "?")
            self._lost = "shard %d is lost: its worker %s did not answer (%s: %s); load the index again from its last save" % (
                lost_shard,
                address,
                type(lost_failure).__name__,
                lost_failure,
            )
            # Without that shard no answer is exact any more: let the cluster drop all of them.
            self._release()
            raise RuntimeError(self._lost) from lost_failure
        return answers

    def _call_all(self, method: str, *arguments: Any) -> List[Any]:
        """Call a method on every shard in parallel; raises the first shard error, unchanged."""
        answers = self._call((shard, method, arguments) for shard in range(self.n_shards))
        for _, _, error in answers:
            if error is not None:
                raise error
        return [value for _, value, _ in answers]

    # --- adding and removing ---

    def _shard_number(self, shard: Any) -> int:
        number = operator.index(shard)
        if not 0 <= number < self.n_shards:
            raise ValueError("shard must be in 0 .. %d, not %d" % (self.n_shards - 1, number))
        return number

    def add(self, data: Any, shard: Optional[int] = None) -> int:
        """Add one point.

        Parameters
        ----------
        data : numpy.ndarray or list of float
            The point: a 1-D NumPy array or a list of numbers.
        shard : int, optional
            The shard that stores it; by default shard ``global id % n_shards``.

        Returns
        -------
        int
            Its global id.

        Raises
        ------
        ValueError
            When the point is not a 1-D NumPy array or a list (the index's own message).
            Also when `shard` is out of range.
        TypeError
            When `shard` is not an integer.
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed; also, as the index raises it, for a list element that is
            not a number.
        Exception
            The metric's own exception, raised in a shard, unchanged.
        """
        return self.add_list([_as_point(data)], shard)[0]

    def add_list(self, data_list: Any, shard: Union[int, Sequence[int], None] = None) -> List[int]:
        """Add many points.

        The input is converted and checked before any shard is called. If a shard's metric
        raises, that error is raised once every shard has finished: the other shards keep their
        points, the failing one those it stored before the failure, and the global ids of the
        call are used up either way.

        Parameters
        ----------
        data_list : numpy.ndarray or list
            A 2-D array (a point per row) or a list of points (1-D arrays or lists of numbers).
        shard : int or sequence of int, optional
            None (round-robin by global id), one shard for all points, or one shard per point.

        Returns
        -------
        list of int
            The points' global ids, in order.

        Raises
        ------
        ValueError
            For input `add_list` of `NearestNeighborsGNAT` refuses (with its message), a shard
            out of range, or a number of shards that differs from the number of points.
        IndexError
            For a 2-D array with rows but no columns (as the index refuses it).
        TypeError
            When a shard is not an integer.
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed; also, as the index raises it, for a list element that is
            not a number.
        Exception
            The metric's own exception, raised in a shard, unchanged.
        """
        self._check_usable()
        points = _as_points(data_list)
        count = len(points)
        global_ids = np.arange(self._next_global_id, self._next_global_id + count, dtype=np.int64)
        if shard is None:
            owners = global_ids % self.n_shards
        elif hasattr(shard, "__index__") and not isinstance(shard, np.ndarray):
            owners = np.full(count, self._shard_number(shard), dtype=np.int64)
        else:
            owners = np.array([self._shard_number(s) for s in shard], dtype=np.int64)
            if len(owners) != count:
                raise ValueError("%d shards given for %d points" % (len(owners), count))
        if not count:
            return []
        calls = []
        for owner in np.unique(owners).tolist():
            chosen = np.flatnonzero(owners == owner)
            if isinstance(points, np.ndarray):
                block: Any = points if len(chosen) == count else points[chosen]
            else:
                block = [points[i] for i in chosen]
            calls.append((owner, "add_list", (global_ids[chosen], block)))
        self._next_global_id += count
        self._owners.frombytes(owners.astype(np.intc).tobytes())
        answers = self._call(calls)
        failure = None
        for _, value, error in answers:
            if error is not None:
                failure = failure or error
                continue
            added, insertion_error = value
            self._size += added
            failure = failure or insertion_error
        if failure is not None:
            raise failure
        return global_ids.tolist()

    def remove(self, global_id: int) -> bool:
        """Remove a point.

        Parameters
        ----------
        global_id : int
            The point's global id.

        Returns
        -------
        bool
            True when it was removed; False when there is no live point with this global id.

        Raises
        ------
        TypeError
            When `global_id` is not an integer.
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed.
        Exception
            The metric's own exception, raised in a shard, unchanged.
        """
        global_id = operator.index(global_id)
        if not 0 <= global_id < len(self._owners) or self._owners[global_id] < 0:
            return False
        (answer,) = self._call([(self._owners[global_id], "remove", (global_id,))])
        _, removed, error = answer
        if error is not None:
            raise error
        if removed:
            self._size -= 1
        return bool(removed)

    # --- queries ---

    def nearest(self, data: Any) -> Tuple[int, Coordinates]:
        """The nearest point.

        Parameters
        ----------
        data : numpy.ndarray or list of float
            The query point.

        Returns
        -------
        tuple of (int, numpy.ndarray)
            Its global id and coordinates (float64); ties broken by global id.

        Raises
        ------
        RuntimeError
            ``"No nearest neighbor found."`` when the index is empty; also when a shard is lost
            or the index was closed, and, as the index raises it, for a list element that is
            not a number.
        ValueError
            When the point is not a 1-D NumPy array or a list (the index's own message).
        Exception
            The metric's own exception, raised in a shard, unchanged.
        """
        ids, points = self.nearest_k(data, 1)
        if not ids:
            raise RuntimeError("No nearest neighbor found.")
        return ids[0], points[0]

    def nearest_k(self, data: Any, k: int) -> Neighbors:
        """The k nearest points, exactly as one index over all points would find them.

        Parameters
        ----------
        data : numpy.ndarray or list of float
            The query point.
        k : int
            How many points, at most.

        Returns
        -------
        tuple of (list of int, list of numpy.ndarray)
            Global ids and coordinates, nearest first, equal distances by global id.

        Raises
        ------
        TypeError
            When `k` is not an integer or is negative.
        ValueError
            When the point is not a 1-D NumPy array or a list (the index's own message).
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed; also, as the index raises it, for a list element that is
            not a number.
        Exception
            The metric's own exception, raised in a shard, unchanged.
        """
        query = _as_point(data)
        k = operator.index(k)
        if k < 0:
            raise TypeError("k must be a non-negative integer, not %d" % k)
        return _merge(self._call_all("nearest_k", query, k), k)

    def nearest_r(self, data: Any, radius: float) -> Neighbors:
        """Every point within a distance.

        Parameters
        ----------
        data : numpy.ndarray or list of float
            The query point.
        radius : float
            The largest distance included.

        Returns
        -------
        tuple of (list of int, list of numpy.ndarray)
            Global ids and coordinates, nearest first, equal distances by global id.

        Raises
        ------
        TypeError
            When `radius` is not a number (a string included).
        ValueError
            When the point is not a 1-D NumPy array or a list (the index's own message).
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed; also, as the index raises it, for a list element that is
            not a number.
        Exception
            The metric's own exception, raised in a shard, unchanged.
        """
        query = _as_point(data)
        if isinstance(radius, (str, bytes, bytearray)):
            raise TypeError("radius must be a number, not %s" % type(radius).__name__)
        return _merge(self._call_all("nearest_r", query, float(radius)), None)

    def size(self) -> int:
        """The number of live points over all shards, kept on the client (no shard is asked).

        Returns
        -------
        int
            The number of live points.
        """
        return self._size

    def shard_sizes(self) -> List[int]:
        """The number of live points of each shard, asked of the shards.

        Returns
        -------
        list of int
            One size per shard, in shard order.

        Raises
        ------
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed.
        """
        return self._call_all("size")

    def list(self) -> List[Coordinates]:
        """Every live point.

        Returns
        -------
        list of numpy.ndarray
            Shard 0's points in its tree order, then shard 1's, and so on.

        Raises
        ------
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed.
        """
        return [point for points in self._call_all("list") for point in points]

    # --- saving and loading ---

    def save(self, folder: Union[str, "os.PathLike[str]"]) -> None:
        """Save every shard into a folder, then the manifest that names their files.

        One save into a folder at a time: a save removes the shard files that its manifest does
        not name. A save that fails leaves the previous one intact.

        Parameters
        ----------
        folder : str or os.PathLike
            The folder, created if missing, on storage that the client and every worker reach
            under the same path.

        Returns
        -------
        None

        Raises
        ------
        OSError
            When the folder or a file cannot be made or written.
        RuntimeError
            When a shard is lost (``"shard i is lost: ..."``, with Dask's error as its cause)
            or the index was closed.
        """
        self._check_usable()
        folder = os.fspath(folder)
        os.makedirs(folder, exist_ok=True)
        token = uuid.uuid4().hex
        names = ["shard-%d-%s.gnat" % (shard, token) for shard in range(self.n_shards)]
        paths = [os.path.abspath(os.path.join(folder, name)) for name in names]
        try:
            maps = self._call_all_with("save", [(path,) for path in paths])
        except BaseException:
            _remove_files(paths)
            raise
        manifest = {
            "format": MANIFEST_FORMAT,
            "version": MANIFEST_VERSION,
            "shards": self.n_shards,
            "parameters": self._parameters,
            "seed": self._seed,
            "next_global_id": self._next_global_id,
            "files": names,
            "global_ids": [ids.tolist() for ids in maps],
        }
        _write_atomically(os.path.join(folder, MANIFEST_NAME), json.dumps(manifest, separators=(",", ":")))
        # Left by this save's predecessors, or by saves that did not finish.
        stale = [
            name
            for name in os.listdir(folder)
            if SHARD_FILE.match(name) and name not in names or TEMPORARY_MANIFEST.match(name)
        ]
        _remove_files(os.path.join(folder, name) for name in stale)

    def _call_all_with(self, method: str, arguments: Sequence[Tuple[Any, ...]]) -> List[Any]:
        answers = self._call((shard, method, arguments[shard]) for shard in range(self.n_shards))
        for _, _, error in answers:
            if error is not None:
                raise error
        return [value for _, value, _ in answers]

    @classmethod
    def load(
        cls, client: distributed.Client, folder: Union[str, "os.PathLike[str]"], metric: Callable[[Any, Any], float]
    ) -> "ShardedIndex":
        """The index saved in a folder, with its shards on the workers of a client.

        Parameters
        ----------
        client : distributed.Client
            The Dask client whose workers receive the shards.
        folder : str or os.PathLike
            The folder a `save` wrote.
        metric : callable
            The metric, as for the constructor (it is not saved).

        Returns
        -------
        ShardedIndex
            The index, with the saved global ids; its next global id follows the saved ones.

        Raises
        ------
        FileNotFoundError
            When there is no manifest or a shard file is missing.
        ValueError
            For a manifest this version cannot read or that does not match its files, and the
            errors of the index loader for a damaged shard file.
        TypeError
            For a metric that cannot reach the workers (as the constructor).
        RuntimeError
            When the cluster has no worker or a shard is lost while loading.
        """
        folder = os.fspath(folder)
        manifest = _read_manifest(os.path.join(folder, MANIFEST_NAME))
        index = cls(client, manifest["shards"], metric, seed=manifest["seed"], **manifest["parameters"])
        try:
            paths = [os.path.abspath(os.path.join(folder, name)) for name in manifest["files"]]
            global_ids = manifest["global_ids"]
            arrays = [np.array(ids, dtype=np.int64) for ids in global_ids]
            sizes = index._call_all_with("load", [(paths[s], arrays[s]) for s in range(index.n_shards)])
            owner_array = np.full(manifest["next_global_id"], -1, dtype=np.intc)
            for shard, ids in enumerate(arrays):
                owner_array[ids] = shard
            owners = array.array("i")
            owners.frombytes(owner_array.tobytes())
        except BaseException:
            index.close()
            raise
        index._owners = owners
        index._next_global_id = manifest["next_global_id"]
        index._size = sum(sizes)
        return index

    def close(self) -> None:
        """Release the shards; every later call but `size` raises RuntimeError.

        Returns
        -------
        None
        """
        if self._lost is None:
            self._lost = "this ShardedIndex is closed"
        self._release()

    def _release(self) -> None:
        for future in self._futures:
            future.release()  # type: ignore[no-untyped-call]
        self._actors = []

    def __repr__(self) -> str:
        return "<ShardedIndex: %d shards, %d points>" % (self.n_shards, self._size)


def _merge(answers: List[PackedCandidates], k: Optional[int]) -> Neighbors:
    """The shards' candidates by (distance, global id), the first k of them (all for None)."""
    distances = np.concatenate([answer[0] for answer in answers])
    global_ids = np.concatenate([answer[1] for answer in answers])
    points = [point for answer in answers for point in answer[2]]
    order = np.lexsort((global_ids, distances))
    if k is not None:
        order = order[:k]
    # Each array its own copy, as the index returns them (a row of a packed answer is a view).
    return global_ids[order].tolist(), [np.array(points[i]) for i in order.tolist()]


def _write_atomically(path: str, text: str) -> None:
    """Write text to path through a temporary file in the same folder and os.replace."""
    temporary = "%s.tmp-%s" % (path, uuid.uuid4().hex)
    try:
        with open(temporary, "w", encoding="utf-8") as stream:
            stream.write(text)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        _remove_files([temporary])
        raise
    if hasattr(os, "O_DIRECTORY"):
        descriptor = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def _remove_files(paths: Iterable[str]) -> None:
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def _read_manifest(path: str) -> Dict[str, Any]:
    if not os.path.isfile(path):
        raise FileNotFoundError("no sharded index here: %s is missing" % path)
    with open(path, "r", encoding="utf-8") as stream:
        try:
            manifest = json.load(stream)
        except ValueError as error:
            raise ValueError("%s is not a sharded index manifest: %s" % (path, error)) from error
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise ValueError("%s is not a sharded index manifest" % path)
    if manifest.get("version") != MANIFEST_VERSION:
        raise ValueError("%s has manifest version %r; this vireo reads version %d" % (path, manifest.get("version"), MANIFEST_VERSION))
    shards = manifest.get("shards")
    if not isinstance(shards, int) or shards < 1:
        raise ValueError("%s names no shards" % path)
    for field in ("files", "global_ids"):
        if not isinstance(manifest.get(field), list) or len(manifest[field]) != shards:
            raise ValueError("%s: %s does not list %d shards" % (path, field, shards))
    next_global_id = manifest.get("next_global_id")
    if not isinstance(next_global_id, int) or any(
        not isinstance(g, int) or not 0 <= g < next_global_id for ids in manifest["global_ids"] for g in ids
    ):
        raise ValueError("%s: global ids out of range" % path)
    for name in manifest["files"]:
        if not isinstance(name, str) or os.path.basename(name) != name:
            raise ValueError("%s: bad shard file name %r" % (path, name))
    if not isinstance(manifest.get("parameters"), dict):
        raise ValueError("%s: no index parameters" % path)
    return manifest
