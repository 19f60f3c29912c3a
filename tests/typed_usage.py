"""A typed walk through the whole _vireo API and the public API of the vireo package (vireo,
vireo.Index, vireo.metrics, vireo.distributed).

Type-checked with `mypy --strict` and also run as a script by tests/test_stubs.py: every call
here must be accepted by the type information of _vireo and vireo and must work at run time. The lines
under `if TYPE_CHECKING:` are never run; each one is a misuse that the type information must
refuse with the error code named in its ignore comment (--strict reports unused ignores, so a
misuse that type-checks fails the check).
"""

import copy
import math
import os
import pathlib
import pickle
import tempfile
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

import vireo
import vireo.metrics
from _vireo import NearestNeighborsGNAT, Vector
from dask.distributed import Client, LocalCluster
import vireo.distributed
from vireo.distributed import DistributedIndex

if TYPE_CHECKING:
    from typing_extensions import assert_type
else:

    def assert_type(value, _expected):
        return value


def euclidean(a: List[float], b: List[float]) -> float:
    return math.sqrt(sum((x - y) * (x - y) for x, y in zip(a, b)))


def manhattan(a: Sequence[float], b: Sequence[float]) -> float:
    return float(sum(abs(x - y) for x, y in zip(a, b)))


def use_vector() -> None:
    v = Vector()
    v.push_back(1.0)
    v.push_back(2)
    v.push_back(np.float64(2.5))
    assert_type(len(v), int)
    assert_type(repr(v), str)
    assert_type(v[0], float)
    assert_type(v[np.int64(1)], float)
    it = iter(v)
    assert_type(it, Iterator[float])
    coordinates: List[float] = [x for x in v]
    assert coordinates == [1.0, 2.0, 2.5]
    v.clear()
    assert len(v) == 0


def use_index(directory: str) -> None:
    index = NearestNeighborsGNAT()
    tuned = NearestNeighborsGNAT(6, 3, 9, max_num_pts_per_leaf=20, removed_cache_size=10, rebalancing=True)
    tuned.set_distance_function(manhattan)
    index.set_distance_function(euclidean)
    index.set_distance_function(lambda a, b: abs(a[0] - b[0]))
    index.set_distance_function(euclidean)
    index.set_seed(7)

    handle = index.add([0.0, 0.0])
    assert_type(handle, Vector)
    index.add([1, 2])
    index.add(np.array([3.0, 4.0]))
    grid: NDArray[np.float64] = np.arange(10.0).reshape(5, 2)
    handles = index.add_list(grid)
    assert_type(handles, List[Vector])
    index.add_list([[5.0, 5.0], [6, 6]])
    index.add_list([np.zeros(2), [7.0, 7.0]])
    assert_type(index.size(), int)

    found = index.nearest([0.1, 0.1])
    assert_type(found, Tuple[int, NDArray[np.float64]])
    point_id, coordinates = found
    assert point_id == 0 and coordinates.tolist() == [0.0, 0.0]

    ids, arrays = index.nearest_k(np.array([0.0, 0.0]), 3)
    assert_type(ids, List[int])
    assert_type(arrays, List[NDArray[np.float64]])
    assert len(ids) == len(arrays) == 3
    within = index.nearest_r([0.0, 0.0], 1.5)
    assert_type(within, Tuple[List[int], List[NDArray[np.float64]]])
    index.nearest_r([0.0, 0.0], 2)
    index.add_list(arrays)

    listed = index.list()
    assert_type(listed, List[NDArray[np.float64]])

    assert_type(index.remove(handle), bool)
    assert not index.remove(handle)
    assert not index.remove(None)

    path = os.path.join(directory, "index.txt")
    index.save(path)
    index.save(path.encode())
    restored = NearestNeighborsGNAT()
    restored.set_distance_function(euclidean)
    restored.load(path)
    restored.load(bytearray(path.encode()))
    assert restored.size() == index.size()
    restored.clear()
    assert restored.size() == 0

    if TYPE_CHECKING:
        index.set_seed(seed=3)  # type: ignore[call-arg]
        index.set_seed(1.5)  # type: ignore[arg-type]
        index.add((1.0, 2.0))  # type: ignore[arg-type]
        index.add(handle)  # type: ignore[arg-type]
        index.add_list(((1.0,), (2.0,)))  # type: ignore[arg-type]
        index.add_list([1.0, 2.0])  # type: ignore[list-item]
        index.nearest_k([0.0], 2.5)  # type: ignore[arg-type]
        index.nearest_r([0.0], "1")  # type: ignore[arg-type]
        index.remove([0.0])  # type: ignore[arg-type]
        index.set_distance_function(lambda a: 0.0)  # type: ignore[arg-type, misc]
        index.set_distance_function(lambda a, b: "far")  # type: ignore[arg-type, return-value]
        index.save(3)  # type: ignore[arg-type]
        NearestNeighborsGNAT(8.0)  # type: ignore[arg-type]
        NearestNeighborsGNAT(rebalancing="yes")  # type: ignore[arg-type]
        Vector([1.0])  # type: ignore[call-arg]
        Vector().push_back("1")  # type: ignore[arg-type]
        Vector()[-1:]  # type: ignore[index]
        label: str = index.nearest([0.0])[1]  # type: ignore[assignment]


def use_package() -> None:
    assert_type(vireo.__version__, str)
    assert vireo.NearestNeighborsGNAT is NearestNeighborsGNAT and vireo.Vector is Vector
    metric = vireo.metrics.euclidean
    assert_type(metric, vireo.metrics.Metric)
    assert_type(metric.name, str)
    assert_type(metric([0.0, 0.0], (3, 4)), float)
    assert metric(np.zeros(2), np.array([3.0, 4.0])) == 5.0
    words = [[float(ord(c)) for c in word] for word in ("speling", "spelling", "spilling")]
    assert vireo.metrics.levenshtein(words[0], words[1]) == 1.0
    for native in (vireo.metrics.manhattan, vireo.metrics.chebyshev, vireo.metrics.angular, vireo.metrics.hamming):
        assert native([1.0, 0.0], [1.0, 0.0]) == 0.0

    index = vireo.NearestNeighborsGNAT(max_num_pts_per_leaf=4)
    index.set_distance_function(vireo.metrics.levenshtein)
    index.add_list(words)
    assert index.nearest(words[0])[0] == 0

    if TYPE_CHECKING:
        vireo.metrics.euclidean("ab", [1.0])  # type: ignore[arg-type]
        vireo.metrics.euclidean([1.0])  # type: ignore[call-arg]
        vireo.metrics.euclidean.name = "mine"  # type: ignore[misc]
        version: int = vireo.__version__  # type: ignore[assignment]


def word_evaluations() -> int:
    """A str is one query, whose evaluations are an int."""
    words = vireo.Index("levenshtein")
    words.add(["speling", "spelling"])
    return words.search("spelling", k=1, stats=True)[2] + words.search_radius("speling", 1.0, stats=True)[2]


def use_vireo_index(directory: str) -> None:
    index = vireo.Index("euclidean", leaf_size=8, num_threads=2)
    ids = index.add(np.arange(20.0).reshape(10, 2))
    assert_type(ids, NDArray[np.int64])
    index.add([1.0, 1.5], num_threads=-1, progress=False)
    D, I = index.search(np.zeros((3, 2)), k=2)
    assert_type(D, NDArray[np.float64])
    assert_type(I, NDArray[np.int64])
    assert D.shape == (3, 2) and I[0].tolist() == [0, 10]
    within = index.search_radius([0.0, 0.0], 3.0, sort=False, num_threads=1)
    assert_type(within, Tuple[NDArray[np.float64], NDArray[np.int64]])
    # One query gets two arrays, a batch two lists of arrays: each used as what it is.
    near_distances, near_ids = index.search_radius([0.0, 0.0], 3.0)
    assert near_ids.tolist() == [0, 10] and float(near_distances.max()) <= 3.0
    batch_distances, batch_ids = index.search_radius([[0.0, 0.0], [18.0, 19.0]], 1.0)
    assert [len(found) for found in batch_ids] == [1, 1] and batch_distances[1][0] == 0.0
    rows = np.zeros((2, 2))
    assert_type(index.search_radius(rows, 1.0), Tuple[List[NDArray[np.float64]], List[NDArray[np.int64]]])
    assert_type(index.search_radius(np.zeros(2), 1.0), Tuple[NDArray[np.float64], NDArray[np.int64]])
    # An array of unknown shape: the answer is Any, so either use type-checks.
    unknown: NDArray[np.float64] = rows
    for found in index.search_radius(unknown, 1.0)[1]:
        assert found.tolist() == [0]
    # With stats, each query's distance evaluations: an int for one query, an array for a batch.
    counted_D, counted_I, evaluations = index.search(rows, k=2, stats=True)
    assert_type(evaluations, NDArray[np.int64])
    assert evaluations.shape == (2,) and counted_I.shape == (2, 2)
    assert_type(index.search([0.0, 0.0], k=1, stats=True)[2], int)
    assert_type(index.search(rows, k=1, stats=False), Tuple[NDArray[np.float64], NDArray[np.int64]])
    _, radius_ids, radius_evaluations = index.search_radius(rows, 1.0, stats=True)
    assert_type(radius_ids, List[NDArray[np.int64]])
    assert_type(radius_evaluations, NDArray[np.int64])
    assert_type(index.search_radius([0.0, 0.0], 1.0, stats=True), Tuple[NDArray[np.float64], NDArray[np.int64], int])
    assert word_evaluations() > 0
    distance, point_id = index.nearest([0.0, 0.0])
    assert_type(distance, float)
    assert_type(point_id, int)
    assert_type(index.remove([3, 4]), int)
    assert_type(len(index), int)
    assert 7 in index and 3 not in index and 7.0 in index and np.int32(7) in index and 7.5 not in index
    assert_type(index[7], Any)
    point: NDArray[np.float64] = index[7]
    assert point.tolist() == [14.0, 15.0]
    assert_type(list(index), List[int])
    assert [point_id for point_id in index][:3] == [0, 1, 2]
    assert_type(index.ids(), NDArray[np.int64])
    near_distances, near_ids, query_ids = index.search_index(index, 2)
    assert_type(near_distances, NDArray[np.float64])
    assert_type(near_ids, NDArray[np.int64])
    assert_type(query_ids, NDArray[np.int64])
    assert query_ids.tolist() == index.ids().tolist() and near_ids[:, 0].tolist() == query_ids.tolist()
    blocks = index.iter_pairs_within(3.0, block_size=2)
    assert_type(blocks, Iterator[Tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64]]])
    assert [len(block_i) for block_i, _, _ in blocks] == [2, 2, 2, 2]
    assert sum(len(block_d) for _, _, block_d in index.iter_join(index, 0.0, num_threads=1)) == 9
    assert_type(index.dimension, Optional[int])
    assert index.metric is vireo.metrics.euclidean
    assert repr(index) == "<vireo.Index metric='euclidean' points=9 degree=32 leaf_size=8>"
    index.save(os.path.join(directory, "points.vireo"))
    restored = vireo.Index.load(pathlib.Path(directory) / "points.vireo")
    assert_type(restored, vireo.Index)
    assert len(pickle.loads(pickle.dumps(restored))) == len(copy.deepcopy(index)) == 9
    assert len(vireo.Index.load(os.path.join(directory, "points.vireo"), verify=True)) == 9

    words = vireo.Index(vireo.metrics.levenshtein, degree=16, leaf_size=2, seed=1, rebalancing=True)
    words.add(["speling", "spelling", "spilling"])
    assert words.nearest("spelling") == (0.0, 1) and words[2] == "spilling"
    word: str = words[2]
    assert word.upper() == "SPILLING"
    word_distances, word_ids = words.search_radius("speling", 1.0)
    assert word_ids.tolist() == [0, 1] and word_distances.tolist() == [0.0, 1.0]
    assert_type(words.search_radius(["speling", "spilling"], 1.0)[1], List[NDArray[np.int64]])
    mine = vireo.Index(manhattan)
    mine.add([[0.0, 1.0], [2.0, 3.0]])
    assert mine.search([0.0, 0.0], k=1)[1].tolist() == [0]

    if TYPE_CHECKING:
        vireo.Index(3)  # type: ignore[arg-type]
        vireo.Index("euclidean", 32)  # type: ignore[call-arg]
        vireo.Index(degree="32")  # type: ignore[arg-type]
        index.search([0.0, 0.0], k=1.5)  # type: ignore[call-overload]
        index.search_radius([0.0, 0.0], "1")  # type: ignore[call-overload]
        index.search_radius([0.0, 0.0], 1.0)[1].append(3)  # type: ignore[attr-defined]
        index.search_radius([[0.0, 0.0]], 1.0)[1].tolist()  # type: ignore[attr-defined]
        index.add([0.0, 0.0], progress="yes")  # type: ignore[arg-type]
        index.save(3)  # type: ignore[arg-type]
        label: str = index.nearest([0.0, 0.0])[1]  # type: ignore[assignment]


def use_distributed_index(directory: str) -> None:
    points = np.arange(20.0).reshape(10, 2)
    index = vireo.distributed.build(None, points, directory, "euclidean", segment_size=4, seed=3)
    assert_type(index, DistributedIndex)
    assert_type(len(index), int)
    assert_type(index.version, int)
    D, I = index.search(np.array([[0.0, 0.0]]), 3, timeout=10.0)
    assert_type(D, NDArray[np.float64])
    assert_type(I, NDArray[np.int64])
    assert I.tolist() == [[0, 1, 2]]
    assert_type(index.add(np.array([[0.5, 0.5]]), ids=[100]), NDArray[np.int64])
    assert_type(index.remove([1, 2]), int)
    assert_type(index.compact(), int)
    within = index.search_radius(np.array([0.0, 0.0]), 1.0)
    assert within[1].tolist() == [100, 0]
    assert_type(index.search_radius([0.0, 0.0], 1.0), Tuple[NDArray[np.float64], NDArray[np.int64]])
    batch_within = index.search_radius([[0.0, 0.0], [19.0, 19.0]], 1.0)
    assert_type(batch_within, Tuple[List[NDArray[np.float64]], List[NDArray[np.int64]]])
    assert [found.tolist() for found in batch_within[1]] == [[100, 0], [9]]
    assert_type(index.ids(), NDArray[np.int64])
    pair_i, pair_j, pair_d = index.pairs_within(1.5, max_pairs=100)
    assert_type(pair_i, NDArray[np.int64])
    assert_type(pair_d, NDArray[np.float64])
    assert (pair_i < pair_j).all()
    counted = index.pairs_within(0.0, stats=True)[3]
    assert_type(counted, vireo.distributed.SegmentPairStats)
    assert counted.measured <= counted.total
    with DistributedIndex.open(None, directory) as reopened:
        assert_type(reopened.refresh(), int)
        assert len(reopened) == len(index) == 9
    index.close()
    # One in-process worker: quick to start, and the metric is sent by name all the same.
    with LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=1, processes=False, threads_per_worker=1, dashboard_address=":0"
    ) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        on_cluster = DistributedIndex.open(client, directory)
        assert on_cluster.search(np.array([[0.0, 0.0]]), 2)[1].tolist() == [[100, 0]]
        try:
            on_cluster.add(np.array([[1.0, 1.0]]), ids=[0])
        except KeyError:
            pass

    if TYPE_CHECKING:
        vireo.distributed.build(None, points, directory, segment_size="4")  # type: ignore[arg-type]
        index.search(points, k=1.5)  # type: ignore[call-overload]
        index.search_radius([0.0, 0.0], 1.0)[1].append(3)  # type: ignore[attr-defined]
        index.add(points, upsert="yes")  # type: ignore[arg-type]
        DistributedIndex.open(None, directory, storage_options=3)  # type: ignore[arg-type]


def main() -> None:
    use_vector()
    use_package()
    with tempfile.TemporaryDirectory() as directory:
        use_index(directory)
    with tempfile.TemporaryDirectory() as directory:
        use_vireo_index(directory)
    with tempfile.TemporaryDirectory() as directory:
        use_distributed_index(os.path.join(directory, "index"))


if __name__ == "__main__":
    main()
