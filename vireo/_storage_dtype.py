"""How `vireo.Index` stores coordinates: float64, or float32 for half the memory.

A float32 index rounds each coordinate once, when it is added (to the nearest float32, as
NumPy's ``astype`` does), and the core then measures every distance in float64 from the stored
values: the answers are exact for the points as stored. A coordinate that is finite but beyond
float32's range would become infinite; it is refused instead, before anything changes.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

# How many coordinates of a batch for a float32 index are checked at once.
_CHECKED_AT_ONCE = 1 << 16
# What `dtype=` takes, by the name of the dtype it means.
_NAMES = ("float64", "float32")


def storage_dtype(dtype: Any) -> "np.dtype[Any]":
    """The dtype of an index's coordinates from what `dtype=` was given: numpy.float64 or
    numpy.float32, their dtypes, or their names. ValueError for anything else."""
    # np.dtype(...) would read far more (None as float64, "f4", "double", a str of any
    # spelling): only the two spellings users write are taken, so no typo passes as float64.
    if isinstance(dtype, str):
        if dtype in _NAMES:
            return np.dtype(dtype)
    elif dtype is np.float64 or dtype is np.float32:
        return np.dtype(dtype)
    elif isinstance(dtype, np.dtype) and dtype.name in _NAMES and dtype.isnative:
        return dtype
    raise ValueError("dtype must be numpy.float64 or numpy.float32 (or \"float64\", \"float32\"), not %r" % (dtype,))


def stored_values(values: NDArray[Any], dtype: "np.dtype[Any]", point_of: Callable[[int], int]) -> NDArray[Any]:
    """A batch's coordinates as the core takes them for an index of `dtype` (`point_of` names
    the point of a coordinate, for the message of one that does not fit float32).

    A float32 index takes float64 coordinates too, and rounds them as it copies them: a rounded
    copy of the whole batch here would cost 4 bytes a coordinate more at the build's peak. They
    are checked here, a block at a time, for coordinates that float32 cannot hold."""
    if values.dtype == dtype:
        return values
    if dtype != np.float32:
        return np.ascontiguousarray(values, dtype=dtype)
    for start in range(0, len(values), _CHECKED_AT_ONCE):
        block = values[start : start + _CHECKED_AT_ONCE]
        with np.errstate(over="ignore"):
            overflow = np.isinf(block.astype(np.float32))
        overflow &= np.isfinite(block)
        if overflow.any():
            at = start + int(np.argmax(overflow))
            raise ValueError(
                "point %d has the coordinate %r, beyond the range of float32 (about 3.4e38): use dtype=float64 for it"
                % (point_of(at), float(values[at]))
            )
    return values
