"""The plain arguments of `vireo.Index`'s methods: counts, thread numbers and ids, checked
with TypeError for the wrong type and ValueError (KeyError for an id) for the wrong value."""

from __future__ import annotations

import math
import numbers
import operator
import os
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

_INT64_MAX = 2**63 - 1

# The widest node the tree takes (its pivots' distance tables grow with the square of it).
MAX_DEGREE = 2**20
# Leaf sizes are held as unsigned 32-bit numbers.
MAX_LEAF_SIZE = 2**32 - 1
# A search measures every pivot of the table, every time.
MAX_PIVOTS = 1024
# Each thread of a call gets its own metric evaluation and scratch, allocated up front: far
# more than any machine's cores would only exhaust memory.
MAX_THREADS = 4096


def all_cores() -> int:
    """The number of cores of the machine (1 where the system does not say)."""
    return os.cpu_count() or 1


def thread_count(value: Optional[int], default: int) -> int:
    """`value` as a number of threads: None gives `default`, -1 every core."""
    if value is None:
        return default
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError("num_threads must be an int, not %s" % type(value).__name__)
    count = int(value)
    if count == -1:
        return all_cores()
    if count < 1:
        raise ValueError("num_threads must be >= 1, or -1 for every core, not %d" % count)
    if count > MAX_THREADS:
        raise ValueError("num_threads must be <= %d, or -1 for every core, not %d" % (MAX_THREADS, count))
    return count


def non_negative_int(value: Any, name: str) -> int:
    """A non-negative int argument, or TypeError / ValueError."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    count = int(value)
    if count < 0:
        raise ValueError("%s must be >= 0, not %d" % (name, count))
    return count


def optional_count(value: Optional[int], name: str, smallest: int, largest: int) -> Optional[int]:
    """None, or an int argument from `smallest` to `largest`."""
    if value is None:
        return None
    number = non_negative_int(value, name)
    if number < smallest:
        raise ValueError("%s must be >= %d, not %d" % (name, smallest, number))
    if number > largest:
        raise ValueError("%s must be <= %d, not %d" % (name, largest, number))
    return number


def as_id(value: object) -> Optional[int]:
    """`value` as an id that may be in an index (an int in the range of int64), else None."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        return None
    number = operator.index(value)
    return number if 0 <= number <= _INT64_MAX else None


def id_of_value(value: object) -> Optional[int]:
    """The id equal in value to `value` (as a dict key 1 is found by 1.0 or True), or None
    when no id can equal it: a number with a fraction, outside int64, not finite, complex
    with an imaginary part, or anything that is not a number."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, numbers.Integral):
        number = operator.index(value)
    elif isinstance(value, numbers.Complex):
        real: Any = value if isinstance(value, numbers.Real) else (value.real if value.imag == 0 else None)
        try:
            if real is None or not math.isfinite(real):
                return None
            number = int(real)  # towards zero
            if number != real:
                return None
        except (ArithmeticError, TypeError, ValueError):  # a Decimal signalling NaN, say
            return None
    elif isinstance(value, numbers.Number):  # a Decimal, which is no numbers.Complex
        try:
            number = int(value)  # type: ignore[call-overload]
        except (ArithmeticError, TypeError, ValueError):
            return None
        if number != value:
            return None
    else:
        return None
    return number if 0 <= number <= _INT64_MAX else None


def id_array(ids: Any) -> NDArray[np.int64]:
    """One id or a flat sequence of ids as an int64 array; an id outside int64 -> KeyError."""
    if isinstance(ids, (bool, np.bool_)):
        raise TypeError("ids are ints, not bool")
    if isinstance(ids, numbers.Integral):
        number = operator.index(ids)
        if not 0 <= number <= _INT64_MAX:
            raise KeyError(number)
        return np.array([number], dtype=np.int64)
    if isinstance(ids, (str, bytes)) or ids is None:
        raise TypeError("ids must be an int or a sequence of ints, not %s" % type(ids).__name__)
    try:
        array = np.asarray(ids)
    except (TypeError, ValueError, OverflowError):
        array = np.asarray(list(ids), dtype=object)
    if array.ndim != 1:
        raise ValueError("ids must be one id or a 1-D sequence of ids, not a %d-D array" % array.ndim)
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    if array.dtype.kind == "O":
        numbers_given = []
        for item in array:
            if isinstance(item, (bool, np.bool_)) or not isinstance(item, numbers.Integral):
                raise TypeError("ids are ints, not %s" % type(item).__name__)
            number = operator.index(item)
            if not 0 <= number <= _INT64_MAX:
                raise KeyError(number)
            numbers_given.append(number)
        return np.array(numbers_given, dtype=np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError("ids are ints, not %s" % array.dtype)
    if array.dtype.kind == "u" and array.max() > _INT64_MAX:
        raise KeyError(int(array[array > _INT64_MAX][0]))
    if array.dtype.kind == "i" and array.min() < 0:
        raise KeyError(int(array[array < 0][0]))
    return array.astype(np.int64)


def new_id_array(ids: Any, count: int) -> NDArray[np.int64]:
    """The ids an add gives its `count` points: one id per point, each in [0, 2**63 - 2] (the
    id after the largest must be an int64 too), no id twice; ValueError otherwise."""
    if isinstance(ids, (list, tuple)) and any(isinstance(item, (bool, np.bool_)) for item in ids):
        raise TypeError("ids are ints, not bool")
    try:
        array = id_array(ids)
    except KeyError as error:
        raise ValueError(_id_out_of_range(error.args[0])) from None
    if len(array) != count:
        raise ValueError("%d ids given for %d points" % (len(array), count))
    if count and int(array.max()) > _INT64_MAX - 1:
        raise ValueError(_id_out_of_range(int(array.max())))
    ordered = np.sort(array)
    repeated = ordered[1:][ordered[1:] == ordered[:-1]]
    if len(repeated):
        raise ValueError("id %d is given more than once" % int(repeated[0]))
    return array


def _id_out_of_range(number: int) -> str:
    if number < 0:
        return "id %d is negative: ids are in [0, 2**63 - 2]" % number
    return "id %d is too large: ids are in [0, 2**63 - 2]" % number
