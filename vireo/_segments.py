"""Segments: the immutable pieces of a distributed index, and the tasks that run on them.

A segment is two files in the index's folder: a saved `vireo.Index` over a slice of the
points (``segments/<name>.vireo``) and the int64 global ids of its points in the order of
their local ids (``segments/<name>.ids.npy``). The points of a segment are stored in
ascending order of global id, so the index's own tie order (by local id) is the order of
global ids: a segment's k nearest by (distance, local id) are its k nearest by (distance,
global id), which is what makes the merge of segments exact at the k-th place too.

Every function here is a task: it may run on any worker, any number of times, and gives the
same answer each time, because everything it reads is immutable and checked against the
checksums the manifest records. A worker keeps the segments it opened in a `SegmentCache`,
keyed by the files' URL and checksums, so that a segment is read once per worker, not once
per query block.
"""

from __future__ import annotations

import contextlib
import io
import threading
import time
from collections import OrderedDict
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._storage import Location, sha256_of
from .index import Index

__all__ = ["SegmentCache", "OpenedSegment", "cached_segments", "Visit", "build_segment", "search_segment", "radius_segment", "merge_segments"]

# How many bytes of segment files a worker keeps opened (about what they take in memory);
# the least recently used segment goes first, the one just opened always stays.
CACHED_BYTES = 2**30
# Tasks use one thread each: the parallelism is in the number of tasks.
TASK_THREADS = 1
# The quantiles of the distances from a segment's pivot to its points that its entry records.
QUANTILES = [0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0]

Entry = Dict[str, Any]
# What a cache holds: an OpenedSegment on the workers (anything, for the cache itself).
Opened = Any
Ids = NDArray[np.int64]
Distances = NDArray[np.float64]


class SegmentCache:
    """Opened segments by (index URL, index checksum, ids checksum), within a budget of bytes,
    least recently used out first. Thread-safe: a worker runs several tasks at once."""

    def __init__(self, capacity_bytes: int = CACHED_BYTES) -> None:
        self._capacity = capacity_bytes
        self._opened: "OrderedDict[Tuple[str, str, str], Tuple[Opened, int]]" = OrderedDict()
        self._held = 0
        self._lock = threading.Lock()

    def __reduce__(self) -> Tuple[Any, Tuple[int]]:
        # A cache sent to another process (a lazy search graph of an index without a client,
        # computed on a cluster) arrives empty: opened segments and a lock do not travel.
        return SegmentCache, (self._capacity,)

    def get(self, key: Tuple[str, str, str], opener: Callable[[], Tuple[Opened, int]]) -> Opened:
        """The segment of `key`, opened by `opener` (which returns it and its size) when it is
        not held."""
        with self._lock:
            if key in self._opened:
                self._opened.move_to_end(key)
                return self._opened[key][0]
        # Opened outside the lock: reading a segment may take long, and two threads opening
        # the same one at once only cost a second read.
        opened, size = opener()
        with self._lock:
            if key not in self._opened:
                self._opened[key] = (opened, size)
                self._held += size
            self._opened.move_to_end(key)
            while self._held > self._capacity and len(self._opened) > 1:
                _, (_, dropped) = self._opened.popitem(last=False)
                self._held -= dropped
        return opened

    def held(self) -> Dict[str, int]:
        """The bytes of each segment held, by the URL of its index file."""
        with self._lock:
            return {key[0]: size for key, (_, size) in self._opened.items()}


def _worker_cache() -> SegmentCache:
    """The cache of the Dask worker this task runs on (kept on the worker object, which lives
    as long as the worker process)."""
    import distributed

    worker = distributed.get_worker()
    cache = getattr(worker, "_vireo_segment_cache", None)
    if cache is None:
        cache = SegmentCache()
        setattr(worker, "_vireo_segment_cache", cache)
    return cache


def _checked(location: Location, name: str, expected: str, size: Optional[int]) -> bytes:
    content = location.read(name, size)
    if sha256_of(content) != expected:
        raise ValueError(
            "the segment file %s is damaged: its checksum is not the one the manifest records"
            % location.url_of(name)
        )
    return content


class OpenedSegment:
    """A segment a worker opened: its index, the global ids of its slots (ascending), and the
    removed points marked in the index, so that a search hands its tombstones to the tree as
    marks over its slots instead of asking for k + removed neighbors.

    Versions of the index only ever add tombstones to a segment's files, so the marks of the
    newest version a worker saw serve it; the tasks of one set of tombstones share the index
    (any number at once), and a task of a set that holds more waits for them to finish,
    marks its extra points and goes on. A reader of an older version (fewer tombstones than
    are marked) gets a copy of its own, opened again."""

    def __init__(self, index: Index, ids: Ids, reopen: Callable[[], Index]) -> None:
        self.index = index
        self.ids = ids
        self._reopen = reopen
        self._removed: Ids = np.zeros(0, dtype=np.int64)
        self._searching = 0
        self._changed = threading.Condition()

    @property
    def removed(self) -> Ids:
        """The global ids marked removed in `index`, ascending."""
        return self._removed

    def _slots(self, removed: Ids) -> NDArray[np.int64]:
        """The local ids of the global ids `removed` that this segment holds."""
        slots = np.minimum(np.searchsorted(self.ids, removed), max(len(self.ids) - 1, 0))
        return slots[self.ids[slots] == removed] if len(self.ids) else np.zeros(0, dtype=np.int64)

    @contextlib.contextmanager
    def searchable(self, removed: Any) -> Iterator[Index]:
        """The segment's index with exactly the points of `removed` (global ids) removed, for
        the time of the block."""
        wanted = np.unique(np.asarray(removed, dtype=np.int64))
        with self._changed:
            while True:
                if np.array_equal(self._removed, wanted):
                    self._searching += 1
                    shared = True
                    break
                if len(np.setdiff1d(self._removed, wanted, assume_unique=True)):
                    shared = False  # an older version: fewer tombstones than are marked
                    break
                if self._searching:
                    self._changed.wait()
                    continue
                self.index.remove(self._slots(np.setdiff1d(wanted, self._removed, assume_unique=True)))
                self._removed = wanted
        if not shared:
            own = self._reopen()
            own.remove(self._slots(wanted))
            yield own
            return
        try:
            yield self.index
        finally:
            with self._changed:
                self._searching -= 1
                self._changed.notify_all()


def open_segment(location: Location, entry: Entry, metric: Any, cache: Optional[SegmentCache]) -> OpenedSegment:
    """The opened segment of `entry`, from `cache` (None: the Dask worker's)."""
    key = (location.url_of(entry["index"]), entry["index_sha256"], entry["ids_sha256"])

    def reopen() -> Index:
        return Index.from_bytes(_checked(location, entry["index"], entry["index_sha256"], entry.get("index_bytes")), metric=metric)

    def opener() -> Tuple[OpenedSegment, int]:
        index_bytes = _checked(location, entry["index"], entry["index_sha256"], entry.get("index_bytes"))
        ids_bytes = _checked(location, entry["ids"], entry["ids_sha256"], _ids_bound(entry))
        index = Index.from_bytes(index_bytes, metric=metric)
        ids = _ids_from_bytes(ids_bytes, location.url_of(entry["ids"]))
        if ids.dtype != np.int64 or ids.ndim != 1 or len(ids) != len(index) or len(ids) != entry["count"]:
            raise ValueError(
                "the segment %s is damaged: its ids do not match its index" % location.url_of(entry["index"])
            )
        return OpenedSegment(index, ids, reopen), len(index_bytes) + len(ids_bytes)

    opened: OpenedSegment = (cache if cache is not None else _worker_cache()).get(key, opener)
    return opened


def cached_segments(dask_worker: Any = None) -> Dict[str, int]:
    """The segments a Dask worker holds opened, and the bytes of each.

    ``client.run(vireo.distributed.cached_segments)`` shows them for every worker of a
    cluster: with placement (see `DistributedIndex.placement`) each holds about its share.

    Parameters
    ----------
    dask_worker : distributed.Worker, optional
        The worker (``client.run`` passes it); default: the worker of the task it runs in.

    Returns
    -------
    dict of str to int
        The bytes of each opened segment's files, by the URL of its index file.

    Raises
    ------
    ValueError
        When called outside a worker and not given one.
    """
    if dask_worker is None:
        return _worker_cache().held()
    cache = getattr(dask_worker, "_vireo_segment_cache", None)
    return {} if cache is None else cache.held()


def read_segment_ids(location: Location, entry: Entry) -> Ids:
    """The global ids of a segment, from its checked ids file."""
    return _ids_from_bytes(_checked(location, entry["ids"], entry["ids_sha256"], _ids_bound(entry)), location.url_of(entry["ids"]))


def _ids_bound(entry: Entry) -> int:
    """The size of a segment's ids file: recorded, or at most its int64 ids and the header
    of a .npy file (for a segment written before sizes were recorded)."""
    recorded = entry.get("ids_bytes")
    return int(recorded) if isinstance(recorded, int) else 8 * int(entry["count"]) + 4096


# np.load reads a .npy header with ast.literal_eval, and CPython 3.11 keeps the depth of an
# AST construction in state its threads share: two threads parsing at once may fail with
# "SystemError: AST constructor recursion depth mismatch". A worker opening segments on
# several threads (a join opens many at once) reads their headers one at a time.
_HEADER_LOCK = threading.Lock()


def _ids_from_bytes(content: bytes, shown: str) -> Ids:
    try:
        with _HEADER_LOCK:
            ids: Ids = np.load(io.BytesIO(content), allow_pickle=False)
    except ValueError:
        raise ValueError("the segment file %s is damaged: it holds no ids" % shown) from None
    return ids


class PastDeadline(TimeoutError):
    """A task that writes files was still running when its caller gave up on it."""


def _check_deadline(deadline: Optional[float], name: str) -> None:
    if deadline is not None and time.time() >= deadline:
        raise PastDeadline("the task of segment %s is past its deadline: it writes nothing" % name)


def write_segment_files(location: Location, entry: Entry, files: List[Tuple[str, bytes]], deadline: Optional[float]) -> None:
    """Write the files of a new segment, unless its caller gave up on it (`deadline`, seconds
    since the epoch, passed). The caller removes the files of a task it gave up on once the
    deadline has passed; a write that ends after that is removed here, so that no segment file
    appears after the caller's clean-up (as long as the clocks of client and worker agree)."""
    _check_deadline(deadline, entry["name"])
    try:
        for name, content in files:
            location.write(name, content)
        _check_deadline(deadline, entry["name"])
    except BaseException:
        location.remove([name for name, _ in files])
        raise


def build_segment(
    location: Location,
    name: str,
    points: Any,
    ids: Optional[Ids],
    first_id: int,
    metric: Any,
    parameters: Dict[str, Any],
    deadline: Optional[float] = None,
    centre: Any = None,
    partition: Optional[str] = None,
) -> Optional[Entry]:
    """Build a segment over `points` with global ids `ids` (None: first_id, first_id + 1, ...),
    write its files (unless `deadline` passed) and return its manifest entry (None for no
    points). `centre`: the centre of the cell the points are of, the segment's pivot (None:
    a point of the segment); `partition`: the name of the partition the cell is of."""
    _check_deadline(deadline, name)
    if hasattr(points, "compute"):  # a block of a dask array, outside a Dask cluster
        points = points.compute(scheduler="sync")
    if not isinstance(points, list):  # a list holds str or sequences of any length
        points = np.asarray(points, dtype=np.float64)
    if ids is None:
        ids = np.arange(first_id, first_id + len(points), dtype=np.int64)
    ids = np.asarray(ids, dtype=np.int64)
    if len(ids) != len(points):
        raise ValueError("a block of %d points came with %d ids" % (len(points), len(ids)))
    if len(points) == 0:
        return None
    order = np.argsort(ids, kind="stable")
    points = [points[int(i)] for i in order] if isinstance(points, list) else points[order]
    ids = ids[order]
    index = Index(
        metric,
        degree=parameters.get("degree"),
        leaf_size=parameters.get("leaf_size"),
        seed=parameters.get("seed", 5489),
        num_threads=TASK_THREADS,
    )
    index.add(points)
    if centre is None:
        pivot, from_pivot = _pivot_and_distances(index, points)
    else:
        pivot = np.asarray(centre, dtype=np.float64) if not isinstance(centre, str) else centre
        from_pivot = _distances_from(index, pivot)
    ids_stream = io.BytesIO()
    np.save(ids_stream, ids, allow_pickle=False)
    index_bytes, ids_bytes = index.to_bytes(), ids_stream.getvalue()
    entry: Entry = {
        "name": name,
        "index": "segments/%s.vireo" % name,
        "index_sha256": sha256_of(index_bytes),
        "ids": "segments/%s.ids.npy" % name,
        "ids_sha256": sha256_of(ids_bytes),
        # The sizes let a reader fetch a file by one request (see Location.read).
        "index_bytes": len(index_bytes),
        "ids_bytes": len(ids_bytes),
        "count": int(len(ids)),
        "min_id": int(ids[0]),
        "max_id": int(ids[-1]),
        "removed": [],
        "pivot": pivot if isinstance(pivot, str) else np.asarray(pivot).tolist(),
        "radius": float(from_pivot[-1]),
        "inner_radius": float(from_pivot[0]),
        "distance_quantiles": [float(q) for q in np.quantile(from_pivot, QUANTILES)],
        "cell": centre is not None,
        "partition": partition if centre is not None else None,
    }
    write_segment_files(location, entry, [(entry["index"], index_bytes), (entry["ids"], ids_bytes)], deadline)
    return entry


def _distances_from(index: Index, pivot: Any) -> Distances:
    """The distances from `pivot` to every point of the segment, ascending."""
    distances, _ = index.search(pivot, k=len(index), num_threads=TASK_THREADS)
    return distances


def _pivot_and_distances(index: Index, points: Any) -> Tuple[Any, Distances]:
    """A point of the segment near its middle (its first point, for str and sequences, which
    have no mean) and the distances from it to every point, ascending: every point of the
    segment lies within the last of them of the pivot."""
    if isinstance(points, list):
        return points[0], _distances_from(index, points[0])
    try:
        _, central = index.search(points.mean(axis=0), k=1, num_threads=TASK_THREADS)
        pivot = points[int(central[0])]
    except ValueError:  # the mean is no point for this metric (a zero vector under angular)
        pivot = points[0]
    return pivot, _distances_from(index, pivot)


def _as_queries(queries: Any) -> Any:
    """A block of queries as the segment's index takes it: a list (of str or sequences) as it
    is, anything else as a contiguous float64 array."""
    return queries if isinstance(queries, list) else np.ascontiguousarray(queries, dtype=np.float64)


def search_segment(
    location: Location, entry: Entry, metric: Any, queries: NDArray[np.float64], k: int, cache: Optional[SegmentCache]
) -> Tuple[Distances, Ids]:
    """The k nearest live points of the segment for each query: (m, min(k, live)) distances
    and global ids, ordered by (distance, global id). The removed points are marked in the
    segment's tree (see OpenedSegment), which never returns them."""
    segment = open_segment(location, entry, metric, cache)
    queries = _as_queries(queries)
    wanted = min(k, len(segment.ids) - len(entry["removed"]))
    if wanted <= 0:
        return np.zeros((len(queries), 0)), np.zeros((len(queries), 0), dtype=np.int64)
    with segment.searchable(entry["removed"]) as index:
        distances, local = index.search(queries, wanted, num_threads=TASK_THREADS)
    return distances, segment.ids[local]


def radius_segment(
    location: Location,
    entry: Entry,
    metric: Any,
    queries: NDArray[np.float64],
    radius: float,
    cache: Optional[SegmentCache],
) -> List[Tuple[Distances, Ids]]:
    """For each query, the live points of the segment within `radius`: distances and global
    ids, ordered by (distance, global id)."""
    segment = open_segment(location, entry, metric, cache)
    queries = _as_queries(queries)
    with segment.searchable(entry["removed"]) as index:
        distances, local = index.search_radius(queries, radius, num_threads=TASK_THREADS)
    return [(query_distances, segment.ids[query_local]) for query_distances, query_local in zip(distances, local)]


class Visit:
    """What a search task needs of its segment besides its queries, in one object: Dask looks
    for futures through every list, tuple and dict of a task's arguments, and an entry is many
    of them (its pivot, quantiles and tombstones), which made submitting a task cost more
    than running it; this object it passes as it is."""

    __slots__ = ("task", "location", "entry", "metric", "argument", "cache")

    def __init__(
        self, task: Callable[..., Any], location: Location, entry: Entry, metric: Any, argument: Any, cache: Optional["SegmentCache"]
    ) -> None:
        self.task = task
        self.location = location
        self.entry = entry
        self.metric = metric
        self.argument = argument
        self.cache = cache

    def __getstate__(self) -> Tuple[Any, ...]:
        return (self.task, self.location, self.entry, self.metric, self.argument, self.cache)

    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        self.task, self.location, self.entry, self.metric, self.argument, self.cache = state


def merge_segments(
    location: Location,
    entries: List[Entry],
    name: str,
    metric: Any,
    parameters: Dict[str, Any],
    cache: Optional[SegmentCache],
    deadline: Optional[float] = None,
) -> Optional[Entry]:
    """One new segment over the live points of `entries` (None when none is left), written
    unless `deadline` passed."""
    point_parts, id_parts = [], []
    for entry in entries:
        segment = open_segment(location, entry, metric, cache)
        live = np.flatnonzero(~np.isin(segment.ids, np.asarray(entry["removed"], dtype=np.int64)))
        if len(live):
            with segment.searchable(entry["removed"]) as index:
                point_parts.append([index[int(local)] for local in live])
            id_parts.append(segment.ids[live])
    if not point_parts:
        return None
    rows = [row for part in point_parts for row in part]
    # One cell rewritten stays that cell: its points are some of those its bounds held for.
    kept_cell = len(entries) == 1 and entries[0].get("cell")
    centre = entries[0]["pivot"] if kept_cell else None
    partition = entries[0].get("partition") if kept_cell else None
    # Vectors go back as one 2-D array; str and sequences of any length stay a list.
    fixed = not isinstance(rows[0], str) and parameters.get("points", "vectors") == "vectors"
    points = np.stack([np.asarray(row) for row in rows]) if fixed else rows
    return build_segment(location, name, points, np.concatenate(id_parts), 0, metric, parameters, deadline, centre, partition)
