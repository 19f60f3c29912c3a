"""Type information for the _vireo extension module."""

from typing import Any, Callable, Iterator, List, Optional, Sequence, SupportsIndex, Tuple, Union

import numpy as np
from numpy.typing import NDArray

# One point: a one-dimensional NumPy array of any dtype that casts to float64, or a list of
# numbers. Tuples, Vector objects and scalars are refused at run time.
_Point = Union[NDArray[Any], List[float], List[int]]
# Many points: a two-dimensional NumPy array (one point per row) or a list of points. The outer
# container is a Sequence so that lists of lists, lists of arrays and list literals all match;
# at run time it must be a list.
_Points = Union[NDArray[Any], Sequence[_Point]]
# The distance receives the two points as lists of floats, the point being placed or searched
# first, and returns their distance.
_Distance = Callable[[List[float], List[float]], float]
_Coordinates = NDArray[np.float64]

class Vector:
    """One point: a sequence of coordinates, shared with the index that stores it.

    `NearestNeighborsGNAT.add` and `add_list` return one per point: the handle that
    `NearestNeighborsGNAT.remove` takes.
    """

    def __init__(self) -> None:
        """A new point without coordinates."""
    def __repr__(self) -> str:
        """The coordinates, each followed by a space, in six significant digits (``"1 2.5 "``)."""
    def __getitem__(self, index: SupportsIndex, /) -> float:
        """Coordinate `index`.

        Parameters
        ----------
        index : int
            From 0 to ``len(self) - 1``.

        Returns
        -------
        float
            The coordinate.

        Raises
        ------
        IndexError
            Past the last coordinate.
        TypeError
            For a negative or non-integer index.
        """
    def __len__(self) -> int:
        """The number of coordinates."""
    def __iter__(self) -> Iterator[float]:
        """The coordinates in order."""
    def push_back(self, value: float, /) -> None:
        """Append a coordinate (to the stored point too, when an index holds this one).

        Parameters
        ----------
        value : float
            The coordinate.

        Returns
        -------
        None

        Raises
        ------
        TypeError
            When `value` is not a number.
        RuntimeError
            When an index stores this point and a native index operation (one whose distance is
            a native metric, run without the interpreter lock) is running in any thread.
        """
    def clear(self) -> None:
        """Remove every coordinate (of the stored point too).

        Returns
        -------
        None

        Raises
        ------
        RuntimeError
            When an index stores this point and a native index operation is running in any
            thread (see `push_back`).
        """

class NearestNeighborsGNAT:
    """An exact nearest-neighbor index (GNAT tree) under a user-supplied metric.

    Parameters
    ----------
    degree : int, default 8
        The number of children a node asks for when it splits.
    min_degree, max_degree : int, default 4 and 12
        The range of degrees a node may have.
    max_num_pts_per_leaf : int, default 50
        The leaf capacity.
    removed_cache_size : int, default 500
        How many removed points are kept marked before the tree is rebuilt without them.
    rebalancing : bool, default False
        Rebuild the tree as it doubles in size.

    Raises
    ------
    ValueError
        For a degree below 1 or above 1048576.
    TypeError
        For a parameter that is not a non-negative integer.
    """

    def __init__(
        self,
        degree: SupportsIndex = 8,
        min_degree: SupportsIndex = 4,
        max_degree: SupportsIndex = 12,
        max_num_pts_per_leaf: SupportsIndex = 50,
        removed_cache_size: SupportsIndex = 500,
        rebalancing: bool = False,
    ) -> None: ...
    def set_distance_function(self, distance: _Distance, /) -> None:
        """Install the distance function; a non-empty tree is rebuilt under it.

        Parameters
        ----------
        distance : callable
            ``distance(a, b) -> float`` with a and b lists of floats, the point being placed or
            searched first; or a native metric of ``vireo.metrics``, evaluated in C++.

        Returns
        -------
        None

        Raises
        ------
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        ValueError
            For a native-metric marker that cannot be used (another version of the protocol, no
            magic number), or a stored point the native metric refuses; the installed distance
            then stays.
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def set_seed(self, seed: SupportsIndex, /) -> None:
        """Reseed pivot selection (the default seed is 5489).

        Parameters
        ----------
        seed : int
            A non-negative integer.

        Returns
        -------
        None

        Raises
        ------
        TypeError
            For a negative or non-integer seed.
        """
    def add(self, data: _Point) -> Vector:
        """Add one point; its identifier is the next one (0, 1, 2, ... in insertion order).

        All or nothing: when it raises, nothing is stored and no identifier is used. Under a
        native metric the point is measured once before the index takes it.

        Parameters
        ----------
        data : numpy.ndarray or list of float
            A 1-D NumPy array or a list of numbers.

        Returns
        -------
        Vector
            The point's handle, for `remove`.

        Raises
        ------
        ValueError
            When the point is not a 1-D NumPy array or a list.
        RuntimeError
            When an element of a list is not a number.
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def add_list(self, data_list: _Points) -> List[Vector]:
        """Add many points, identifiers in order; into an empty index, all or none.

        Parameters
        ----------
        data_list : numpy.ndarray or list
            A 2-D NumPy array (a point per row) or a list of points.

        Returns
        -------
        list of Vector
            One handle per point, in order.

        Raises
        ------
        ValueError
            For input that is not a 2-D array or a list of points (refused before anything
            changes).
        RuntimeError
            When an element of a list is not a number.
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def remove(self, point_ptr: Optional[Vector]) -> bool:
        """Remove the point a handle stands for (by identity: the Vector that `add` or
        `add_list` returned).

        Parameters
        ----------
        point_ptr : Vector or None
            The handle.

        Returns
        -------
        bool
            True when the point was removed; False for None, a handle of no live point of
            this index, or one removed already.

        Raises
        ------
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def clear(self) -> None:
        """Remove every point; identifiers keep counting.

        Returns
        -------
        None

        Raises
        ------
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        """
    def size(self) -> int:
        """The number of live points (safe at any time, even during another call).

        Returns
        -------
        int
            The number of live points.
        """
    def nearest(self, data: _Point) -> Tuple[int, _Coordinates]:
        """The nearest point.

        Parameters
        ----------
        data : numpy.ndarray or list of float
            The query point.

        Returns
        -------
        tuple of (int, numpy.ndarray)
            Its identifier and a copy of its coordinates.

        Raises
        ------
        RuntimeError
            ``"No nearest neighbor found."`` when the index is empty; also when an element of a
            list is not a number, or the index is busy (see `add`).
        ValueError
            When the point is not a 1-D NumPy array or a list.
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def nearest_k(self, data: _Point, k: SupportsIndex) -> Tuple[List[int], List[_Coordinates]]:
        """The k nearest points, nearest first (equal distances by memory address: see docs/guarantees.md).

        Parameters
        ----------
        data : numpy.ndarray or list of float
            The query point.
        k : int
            How many points, at most.

        Returns
        -------
        tuple of (list of int, list of numpy.ndarray)
            Identifiers and copies of the coordinates.

        Raises
        ------
        TypeError
            For a negative or non-integer k.
        ValueError
            When the point is not a 1-D NumPy array or a list.
        RuntimeError
            When an element of a list is not a number.
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def nearest_r(self, data: _Point, radius: float) -> Tuple[List[int], List[_Coordinates]]:
        """Every point within a distance (inclusive), nearest first.

        Parameters
        ----------
        data : numpy.ndarray or list of float
            The query point.
        radius : float
            The largest distance included.

        Returns
        -------
        tuple of (list of int, list of numpy.ndarray)
            Identifiers and copies of the coordinates.

        Raises
        ------
        TypeError
            When `radius` is not a number.
        ValueError
            When the point is not a 1-D NumPy array or a list.
        RuntimeError
            When an element of a list is not a number.
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def save(self, filename: Union[str, bytes, bytearray]) -> None:
        """Write the whole index to a text file (the distance function is not saved).

        The file is written beside the target, flushed to the disk and renamed over it, so an
        existing file is replaced whole or not at all. A device or FIFO is written in place.

        Parameters
        ----------
        filename : str or bytes
            The file's name.

        Returns
        -------
        None

        Raises
        ------
        RuntimeError
            When the file cannot be opened or written, or the index is busy (see `add`).
        ValueError
            ``"embedded null byte"`` for a name with a NUL character.
        """
    def load(self, filename: Union[str, bytes, bytearray]) -> None:
        """Replace the whole index by a saved one, all or nothing.

        Parameters
        ----------
        filename : str or bytes
            The file's name.

        Returns
        -------
        None

        Raises
        ------
        RuntimeError
            When the file cannot be opened (a missing file, a directory, anything that is not a
            regular file) or read, or the index is busy (see `add`).
        ValueError
            ``"Invalid index file: ..."`` for a damaged, empty or truncated file;
            ``"embedded null byte"`` for a name with a NUL character; a native metric's error
            for a stored point it cannot measure.
        IndexError
            For identifiers the file never defined.
        TypeError
            When the distance function returns something that is not a number.
        Exception
            The distance function's own exception, unchanged (a native metric raises
            ValueError for points it cannot compare; Ctrl-C raises KeyboardInterrupt).
        """
    def list(self) -> List[_Coordinates]:
        """Every live point, in the depth-first order of the tree.

        Returns
        -------
        list of numpy.ndarray
            Copies of the coordinates.

        Raises
        ------
        RuntimeError
            ``"NearestNeighborsGNAT is busy: ..."`` when another call on this index is running
            (from another thread, or from inside the distance function).
        """
