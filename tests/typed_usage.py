"""A typed walk through the whole _vireo API.

Type-checked with `mypy --strict` and also run as a script by tests/test_stubs.py: every call
here must be accepted by the type information of _vireo and must work at run time. The lines
under `if TYPE_CHECKING:` are never run; each one is a misuse that the type information must
refuse with the error code named in its ignore comment (--strict reports unused ignores, so a
misuse that type-checks fails the check).
"""

import math
import os
import tempfile
from typing import TYPE_CHECKING, Iterator, List, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from _vireo import NearestNeighborsGNAT, Vector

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


def main() -> None:
    use_vector()
    with tempfile.TemporaryDirectory() as directory:
        use_index(directory)


if __name__ == "__main__":
    main()
