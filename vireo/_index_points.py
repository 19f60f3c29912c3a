"""Points as `vireo.Index` takes them from users, read into the layout of the compiled core.

The core takes a batch of points as one flat float64 array of coordinates, plus offsets when the
points are sequences of any length. Reading user input happens in two steps: `read_points` says
what the input is (one point or many, numbers or str, equal-length rows or not) without knowing
the index, and the index then checks the batch against what it holds. Everything here refuses bad
input with ValueError (TypeError for an object that is no point at all) before the index changes.
"""

from __future__ import annotations

import numbers
from typing import Any, List, NamedTuple, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

# Array kinds that are real numbers: bool, signed and unsigned integers, floating point.
_REAL_KINDS = "biuf"
_LAST_CODE_POINT = 0x10FFFF


class Batch(NamedTuple):
    """A batch of points in the layout of the core.

    values: every coordinate of every point, in order (1-D, C-contiguous float64; float32 when
        read with ``keep_float32`` from a float32 array, which then is not copied).
    given_offsets: n + 1 entries, point i being values[offsets[i]:offsets[i + 1]]; None for
        the rows of a 2-D array of a width above 0, whose offsets follow from the width (a
        million rows would need 8 MB for them at a build's peak).
    width: the common length of the points when they all have one (always for a 2-D array),
        else None. An empty batch from an empty list has no width.
    single: whether the input was one point rather than a batch.
    text: whether the points were str (their coordinates are code points).
    """

    # (Typed as what the core's searches take; float32 only for a float32 index's add.)
    values: NDArray[np.float64]
    given_offsets: Optional[NDArray[np.int64]]
    width: Optional[int]
    single: bool
    text: bool

    @property
    def offsets(self) -> NDArray[np.int64]:
        """n + 1 entries, point i being values[offsets[i]:offsets[i + 1]] (made anew on each
        call for rows of one width)."""
        if self.given_offsets is not None:
            return self.given_offsets
        assert self.width
        return np.arange(0, len(self.values) + 1, self.width, dtype=np.int64)

    @property
    def size(self) -> int:
        if self.given_offsets is None:
            assert self.width
            return len(self.values) // self.width
        return len(self.given_offsets) - 1

    def point_of(self, position: int) -> int:
        """The number of the point that holds coordinate `position` of `values`."""
        if self.given_offsets is None:
            assert self.width
            return position // self.width
        return int(np.searchsorted(self.given_offsets, position, side="right")) - 1

    def rows(self, start: int, stop: int) -> "Batch":
        """Points start .. stop - 1 as a batch of their own."""
        low, high = int(self.offsets[start]), int(self.offsets[stop])
        return Batch(self.values[low:high], self.offsets[start : stop + 1] - low, self.width, False, self.text)


def code_points(text: str) -> NDArray[np.float64]:
    """The code points of a str as float64 coordinates (lone surrogates included)."""
    encoded = text.encode("utf-32-le", "surrogatepass")
    return np.frombuffer(encoded, dtype="<u4").astype(np.float64)


def text_of(coordinates: NDArray[np.float64]) -> str:
    """The str whose code points are `coordinates` (the inverse of `code_points`).

    Raises ValueError for coordinates that are no code points, which only a file or a pickle
    made by other means than an index of str can hold.
    """
    if not np.all((coordinates >= 0) & (coordinates <= _LAST_CODE_POINT) & (coordinates == np.floor(coordinates))):
        raise ValueError("the point is not a str: its coordinates are not all code points")
    return coordinates.astype("<u4").tobytes().decode("utf-32-le", "surrogatepass")


def read_points(data: Any, keep_float32: bool = False) -> Batch:
    """Read one point or a batch of points.

    One point: a str, a 1-D array, or a list or tuple of numbers. A batch: a 2-D array (one
    point per row), a sequence of str, or a sequence of sequences of numbers. An empty sequence
    is an empty batch. With `keep_float32`, a float32 array keeps its dtype (for an index that
    stores float32, which then needs no float64 copy of it).
    """
    if isinstance(data, str):
        return _text_batch([data], single=True)
    if isinstance(data, np.ndarray):
        return _array_batch(data, keep_float32)
    if hasattr(data, "__array__"):
        # A table or a tensor of another library: iterating it might give its column names.
        return _array_batch(np.asarray(data))
    if isinstance(data, (numbers.Number, np.generic)) or data is None:
        raise TypeError("a point is a sequence of numbers or a str, not %s" % type(data).__name__)
    try:
        items = list(data)
    except TypeError:
        raise TypeError("points must be a str, an array or a sequence, not %s" % type(data).__name__) from None
    if not items:
        return Batch(np.zeros(0), np.zeros(1, dtype=np.int64), None, single=False, text=False)
    if all(isinstance(item, str) for item in items):
        return _text_batch(items, single=False)
    if any(isinstance(item, str) for item in items):
        raise ValueError("points mix str with other items: give str points or number sequences, not both")
    if all(_is_number(item) for item in items):
        return _single_point(np.asarray(items))
    if any(_is_number(item) for item in items):
        raise ValueError("points mix numbers with sequences: give one point (numbers) or a batch (sequences)")
    return _sequence_batch(items)


def _is_number(item: Any) -> bool:
    return isinstance(item, (numbers.Number, np.generic)) or (isinstance(item, np.ndarray) and item.ndim == 0)


def _check_real(array: NDArray[Any], what: str) -> None:
    if array.dtype.kind not in _REAL_KINDS:
        raise ValueError("%s must hold real numbers, not %s" % (what, _describe_dtype(array)))


def _describe_dtype(array: NDArray[Any]) -> str:
    if array.dtype.kind in "US":
        return "strings"
    if array.dtype.kind == "O":
        return "other objects"
    return "values of type %s" % array.dtype


def _values_dtype(array: NDArray[Any], keep_float32: bool) -> type:
    return np.float32 if keep_float32 and array.dtype == np.float32 else np.float64


def _single_point(array: NDArray[Any], keep_float32: bool = False) -> Batch:
    _check_real(array, "a point")
    values: NDArray[np.float64] = np.ascontiguousarray(array, dtype=_values_dtype(array, keep_float32)).reshape(-1)
    return Batch(values, np.array([0, len(values)], dtype=np.int64), len(values), single=True, text=False)


def _array_batch(array: NDArray[Any], keep_float32: bool = False) -> Batch:
    if array.dtype.kind in "UO":
        # An array of str, or of rows of different lengths: read it as the list it holds.
        return read_points(array.tolist()) if array.ndim >= 1 else read_points(array.item())
    if array.ndim == 1:
        return _single_point(array, keep_float32)
    if array.ndim != 2:
        raise ValueError(
            "points must be a 1-D array (one point) or a 2-D array (one point per row), not a %d-D array" % array.ndim
        )
    _check_real(array, "points")
    count, width = array.shape
    values: NDArray[np.float64] = np.ascontiguousarray(array, dtype=_values_dtype(array, keep_float32)).reshape(-1)
    offsets = None if width else np.zeros(count + 1, np.int64)
    return Batch(values, offsets, width, single=False, text=False)


def _text_batch(words: List[str], single: bool) -> Batch:
    values = code_points("".join(words))
    lengths = np.fromiter((len(word) for word in words), dtype=np.int64, count=len(words))
    offsets = np.zeros(len(words) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    width = int(lengths[0]) if len(words) and bool(np.all(lengths == lengths[0])) else None
    return Batch(values, offsets, width, single=single, text=True)


def _sequence_batch(rows: Sequence[Any]) -> Batch:
    try:
        block = np.asarray(rows)
    except ValueError:
        block = None  # rows of different lengths: read one by one below
    if block is not None and block.ndim == 2 and block.dtype.kind in _REAL_KINDS:
        return _array_batch(block)
    arrays = []
    for number, row in enumerate(rows):
        if isinstance(row, np.ndarray):
            array = row
        else:
            try:
                array = np.asarray(list(row))
            except TypeError:
                raise TypeError("point %d is not a sequence of numbers but %s" % (number, type(row).__name__)) from None
            except ValueError as error:
                raise ValueError("point %d is not a sequence of numbers: %s" % (number, error)) from None
        if array.ndim != 1 and not (array.ndim == 2 and array.shape[0] == 0):
            raise ValueError("point %d is not a flat sequence of numbers (it has %d dimensions)" % (number, array.ndim))
        if array.size:
            _check_real(array, "point %d" % number)
        arrays.append(array.reshape(-1))
    lengths = np.fromiter((len(array) for array in arrays), dtype=np.int64, count=len(arrays))
    offsets = np.zeros(len(arrays) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    values = np.concatenate([array.astype(np.float64, copy=False) for array in arrays]) if int(offsets[-1]) else np.zeros(0)
    width = int(lengths[0]) if bool(np.all(lengths == lengths[0])) else None
    return Batch(np.ascontiguousarray(values, dtype=np.float64), offsets, width, single=False, text=False)
