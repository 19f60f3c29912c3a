"""Native metrics: distance functions that an index evaluates without calling Python.

Each metric is an ordinary callable, ``metric(a, b) -> float``, taking two lists, tuples or
1-D NumPy arrays of numbers, so it works wherever a Python distance function does. Given to
``NearestNeighborsGNAT.set_distance_function``, it is recognised by the marker it carries and
run in C++ on the stored coordinates directly; the index then gives exactly the results it
gives with the same metric called from Python, only faster.

- ``euclidean``: the square root of the sum of squared differences, as accurate as
  ``math.dist`` at every scale (a sum of squares that overflows or underflows is redone with
  the differences scaled).
- ``manhattan``: the sum of absolute differences.
- ``chebyshev``: the largest absolute difference.
- ``angular``: the angle between two vectors in radians, ``2 atan2(|u - v|, |u + v|)`` on
  their unit vectors u and v (a true metric on directions, unlike the cosine dissimilarity
  1 - cos). It is accurate near 0 and pi and for vectors of any length, and 0 exactly between
  a vector and itself (and between x and c * x wherever scaling by c is exact, e.g. a power
  of two).
- ``hamming``: the number of positions whose coordinates differ.
- ``levenshtein``: the edit distance between two sequences of any lengths, coordinates
  compared for equality (words as lists of code points: ``[ord(c) for c in word]``).

Every metric but ``levenshtein`` needs points of equal length, and ``angular`` refuses a
point whose coordinates are all zero (small non-zero vectors are fine).

Points a metric cannot measure are refused: a NaN coordinate by every metric ("a coordinate
is NaN": NaN differs from itself, so d(x, x) would not be 0 and a NaN point in an index would
hide others), an infinite one by the vector metrics ``euclidean``, ``manhattan``,
``chebyshev`` and ``angular`` ("a coordinate is not a finite number": inf - inf is not a
number). ``hamming`` and ``levenshtein`` only compare coordinates, and accept infinities.

Finite points can still be farther apart than the largest double (e.g. ``manhattan([1e308],
[-1e308])``). Such a distance is reported as the largest double, ``sys.float_info.max``,
rather than as infinity: the distance capped at a constant is still a metric, so the index
stays exact under it, whereas an infinite distance would turn its bounds into inf - inf.

Refused input raises ``ValueError`` "<metric>: <message>", from Python and from inside an
index alike.

The marker protocol, for metrics of your own: a callable carries an attribute
``__vireo_metric__`` holding a ``PyCapsule`` named ``"vireo.metric.v1"`` that points to a
``vireo_metric_v1`` structure (C header ``metrics/native_metric.h``): a version (1), a name,
a C function ``int distance(const double* a, size_t a_size, const double* b, size_t b_size,
void* context, double* result, const char** error)`` and its context pointer.

Metrics of your own without writing a C extension: ``from_numba(f)`` compiles a Python
function of two 1-D float64 arrays with numba (the ``numba`` extra), and ``from_address(address,
name)`` wraps any C function ``double f(const double* a, size_t a_size, const double* b, size_t
b_size)`` known by its address (a ctypes function pointer, a symbol of a shared library). Both
give a ``CompiledMetric``: a ``Metric`` that an index evaluates natively like the built-in ones,
and that runs the same function when called from Python.
"""

import ctypes
import importlib
import math
import operator
from typing import Any, Callable, Optional

from ._metrics import CompiledMetric, Metric, _compiled_metric, angular, chebyshev, euclidean, hamming, levenshtein, manhattan

__all__ = [
    "CompiledMetric",
    "Metric",
    "angular",
    "chebyshev",
    "euclidean",
    "from_address",
    "from_numba",
    "hamming",
    "levenshtein",
    "manhattan",
]

# An address is an unsigned integer of the width of a pointer.
_ADDRESS_LIMIT = 2 ** (8 * ctypes.sizeof(ctypes.c_void_p))

NUMBA_MISSING = 'vireo.metrics.from_numba needs numba: pip install "vireo-search[numba]"'


def _as_address(value: Any, what: str, zero_allowed: bool) -> int:
    """`value` as an address (an int that fits in a pointer), or ValueError."""
    # bool is an int, but True is no address; operator.index takes int and NumPy integers.
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise ValueError("%s must be an int, not %s" % (what, type(value).__name__))
    address = operator.index(value)
    if address < 0 or address >= _ADDRESS_LIMIT or (address == 0 and not zero_allowed):
        raise ValueError("%s must be %s address, not %d" % (what, "an" if zero_allowed else "a non-zero", address))
    return address


def from_address(address: int, name: str, *, context: Optional[int] = None, keepalive: Any = None) -> CompiledMetric:
    """A native metric over the C function at `address`.

    Parameters
    ----------
    address : int
        The address of ``double f(const double* a, size_t a_size, const double* b, size_t
        b_size)`` (with `context`: ``double f(a, a_size, b, b_size, void* context)``), e.g.
        ``ctypes.cast(function_pointer, ctypes.c_void_p).value``. Nothing can check it: the
        wrong address crashes the process.
    name : str
        The metric's name, which starts its error messages ("<name>: the distance is NaN").
    context : int, optional
        A pointer passed to the function as its fifth argument (0 passes a null pointer).
        Without it, the function takes four arguments.
    keepalive : object, optional
        Whatever owns the code (and the context): the metric holds a reference to it, so the
        address stays valid for as long as the metric lives. Pass the ctypes function pointer,
        the numba cfunc or the loaded library.

    Returns
    -------
    CompiledMetric
        A ``Metric``: an index given it calls the function directly, without a Python call
        and without the interpreter lock; calling it from Python calls the same function.

    Raises
    ------
    ValueError
        When `address` is not an int, is 0 or negative, or does not fit in a pointer (the
        same for `context`, where 0 is allowed).
    TypeError
        When `name` is not a str.

    Notes
    -----
    The function is called without the interpreter lock, possibly from several threads at
    once: it must be thread-safe and must not call into Python (a ctypes callback of a Python
    function is the exception: it takes the lock itself, and costs what a Python metric costs).
    A NaN or negative result is refused with ``ValueError`` ("<name>: the distance is NaN",
    "<name>: the distance is negative"), from Python and from inside an index alike; +infinity
    is reported as ``sys.float_info.max``, as the built-in metrics do. The metric cannot be
    pickled (``TypeError``): an address means nothing in another process.
    """
    address = _as_address(address, "address", zero_allowed=False)
    if context is not None:
        context = _as_address(context, "context", zero_allowed=True)
    if not isinstance(name, str):
        raise TypeError("name must be a str, not %s" % type(name).__name__)
    return _compiled_metric(address, name, context, keepalive)


def from_numba(py_function: Callable[[Any, Any], float], name: Optional[str] = None) -> CompiledMetric:
    """A native metric compiled by numba from a Python function of two 1-D float64 arrays.

    Parameters
    ----------
    py_function : callable
        ``f(a, b) -> float`` over two one-dimensional float64 NumPy arrays, in the subset of
        Python that numba compiles in nopython mode (or a function already made with
        ``numba.njit``). Arithmetic follows NumPy's rules (division by zero gives inf or NaN
        rather than raising). An exception raised by the function cannot leave compiled code:
        it becomes a NaN distance, which the metric refuses (``ValueError`` "<name>: the
        distance is NaN"), so return NaN or raise for points the function cannot measure.
    name : str, optional
        The metric's name; by default the function's ``__name__``.

    Returns
    -------
    CompiledMetric
        See `from_address`: the compiled function (a ``numba.cfunc`` of the signature
        ``float64(CPointer(float64), intp, CPointer(float64), intp)``) is its `keepalive`.

    Raises
    ------
    ImportError
        When numba is not installed (``pip install "vireo-search[numba]"``).
    numba.core.errors.TypingError
        When numba cannot compile the function for two float64 arrays.
    """
    try:
        numba: Any = importlib.import_module("numba")
    except ImportError as error:
        raise ImportError(NUMBA_MISSING) from error
    types = numba.types
    signature = types.float64(types.CPointer(types.float64), types.intp, types.CPointer(types.float64), types.intp)
    if isinstance(py_function, numba.core.dispatcher.Dispatcher):
        kernel = py_function
    else:
        kernel = numba.njit(error_model="numpy")(py_function)
    carray = numba.carray

    # An exception cannot leave compiled code through a C function: numba would print it and
    # return 0, a wrong distance the index would trust. NaN is refused instead.
    def distance(a: Any, a_size: int, b: Any, b_size: int) -> float:
        try:
            return kernel(carray(a, (a_size,)), carray(b, (b_size,)))  # type: ignore[no-any-return]
        except Exception:
            return math.nan

    compiled = numba.cfunc(signature, error_model="numpy")(distance)
    if name is None:
        name = getattr(py_function, "__name__", "numba metric")
    return from_address(compiled.address, name, keepalive=compiled)
