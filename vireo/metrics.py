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
function of two 1-D float64 arrays with numba (``pip install numba``), and ``from_address(address,
name)`` wraps any C function ``double f(const double* a, size_t a_size, const double* b, size_t
b_size)`` known by its address (a ctypes function pointer, a symbol of a shared library). Both
give a ``CompiledMetric``: a ``Metric`` that an index evaluates natively like the built-in ones,
and that runs the same function when called from Python.

rapidfuzz's edit distances: ``rapidfuzz(scorer, processor=..., weights=...)`` (or the scorer, or
its module, given to ``vireo.Index`` as the metric) gives a ``RapidfuzzMetric`` that an index
evaluates through rapidfuzz's C scorer API, natively and on every core. Only the scorers that
are metrics are taken: ``Levenshtein`` (with equal insertion and deletion costs), ``Indel``,
``Hamming`` and ``DamerauLevenshtein``, by their ``distance``.
"""

import ctypes
import importlib
import math
import operator
import types
from typing import Any, Callable, Dict, Optional

from ._metrics import (
    CompiledMetric,
    Metric,
    RapidfuzzMetric,
    _compiled_metric,
    _rapidfuzz_metric,
    angular,
    chebyshev,
    euclidean,
    hamming,
    levenshtein,
    manhattan,
)

__all__ = [
    "CompiledMetric",
    "Metric",
    "RapidfuzzMetric",
    "angular",
    "chebyshev",
    "euclidean",
    "from_address",
    "from_numba",
    "hamming",
    "levenshtein",
    "manhattan",
    "rapidfuzz",
]

# An address is an unsigned integer of the width of a pointer.
_ADDRESS_LIMIT = 2 ** (8 * ctypes.sizeof(ctypes.c_void_p))

# Both ways work: numba from the package index, or the numba extra of a checkout of vireo.
NUMBA_MISSING = 'vireo.metrics.from_numba needs numba: pip install numba (from a checkout of vireo: pip install ".[numba]")'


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


def _numba_reason(error: BaseException) -> str:
    """The line of a numba error that says what failed, without the compiler passes around it."""
    for line in str(error).splitlines():
        line = line.strip()
        if line and not line.startswith(("Failed in ", "During: ", "File ", "<source", "^")):
            return line if len(line) <= 300 else line[:297] + "..."
    return "see the error this one is raised from"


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
        When numba is not installed (``pip install numba``; from a checkout of vireo,
        ``pip install ".[numba]"``).
    TypeError
        When numba cannot compile the function as ``f(a, b) -> float`` over two 1-D float64
        arrays: the message names the signature and numba's reason in a line, and numba's
        own error (``numba.core.errors.TypingError`` or another ``NumbaError``), with its
        whole trace of compiler passes, is its ``__cause__``.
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

    if name is None:
        name = getattr(py_function, "__name__", "numba metric")
    try:
        compiled = numba.cfunc(signature, error_model="numpy")(distance)
    except numba.core.errors.NumbaError as error:
        raise TypeError(
            "vireo.metrics.from_numba cannot compile %r: numba must compile it in nopython mode as f(a, b) -> float "
            "over two 1-D float64 arrays, and says: %s" % (name, _numba_reason(error))
        ) from error
    return from_address(compiled.address, name, keepalive=compiled)


# rapidfuzz's distances that are metrics (the triangle inequality holds): each is the cost of
# a cheapest sequence of edits whose costs are the same both ways (insertion and deletion
# cost the same), which makes it a shortest path in a graph of strings. rapidfuzz's flags
# could promise it too, for scorers of later versions (RF_SCORER_FLAG_TRIANGLE_INEQUALITY).
_RAPIDFUZZ_METRICS = ("Levenshtein", "Indel", "Hamming", "DamerauLevenshtein")
_TRIANGLE_INEQUALITY = (1 << 12) | (1 << 11)
_SYMMETRIC = 1 << 11
_RESULT_F64 = 1 << 5
RAPIDFUZZ_MISSING = "rapidfuzz metrics need rapidfuzz: pip install rapidfuzz"


def _rapidfuzz_name(scorer: Any) -> str:
    """Where rapidfuzz exports the scorer, e.g. "rapidfuzz.distance.Levenshtein.distance"."""
    import rapidfuzz.distance
    import rapidfuzz.fuzz

    for module_name in dir(rapidfuzz.distance):
        module = getattr(rapidfuzz.distance, module_name)
        if isinstance(module, types.ModuleType):
            for attribute in ("distance", "similarity", "normalized_distance", "normalized_similarity"):
                if getattr(module, attribute, None) is scorer:
                    return "rapidfuzz.distance.%s.%s" % (module_name, attribute)
    for attribute in dir(rapidfuzz.fuzz):
        if getattr(rapidfuzz.fuzz, attribute) is scorer:
            return "rapidfuzz.fuzz.%s" % attribute
    return str(getattr(scorer, "__qualname__", type(scorer).__name__))


def _known_metric(label: str) -> bool:
    return any(label == "rapidfuzz.distance.%s.distance" % name for name in _RAPIDFUZZ_METRICS)


def _what_to_use(label: str) -> str:
    parts = label.split(".")
    if len(parts) == 4 and parts[1] == "distance" and parts[2] in _RAPIDFUZZ_METRICS:
        return "use rapidfuzz.distance.%s.distance" % parts[2]
    return "use the distance of %s" % ", ".join("rapidfuzz.distance.%s" % name for name in _RAPIDFUZZ_METRICS)


def rapidfuzz(scorer: Any, *, processor: Optional[Callable[[str], str]] = None, weights: Any = None) -> RapidfuzzMetric:
    """A rapidfuzz edit distance as a native metric.

    Parameters
    ----------
    scorer : rapidfuzz scorer or module
        ``rapidfuzz.distance.Levenshtein.distance`` (or the module
        ``rapidfuzz.distance.Levenshtein``, which stands for its ``distance``), and likewise
        ``Indel``, ``Hamming`` and ``DamerauLevenshtein``.
    processor : callable, optional
        Applied by `vireo.Index` to every str point once, when it is added and when it is
        searched for (e.g. ``rapidfuzz.utils.default_process``); the index stores the
        processed str, and ``index[id]`` returns it. Called from Python, the metric applies it
        to both arguments, as rapidfuzz does.
    weights : tuple of three ints, optional
        ``(insertion, deletion, substitution)`` costs, for ``Levenshtein`` only. Insertion and
        deletion must cost the same (else d(a, b) != d(b, a)).

    Returns
    -------
    RapidfuzzMetric
        A `Metric` that an index evaluates through rapidfuzz's C scorer API, without the
        interpreter lock and on every core; called from Python, it gives what ``scorer(a, b,
        processor=processor, weights=weights)`` gives.

    Raises
    ------
    ImportError
        When rapidfuzz is not installed.
    TypeError
        When `scorer` is not a rapidfuzz scorer, `processor` is not callable, or `weights` are
        given to a scorer other than ``Levenshtein``.
    ValueError
        When the scorer is not a metric: a similarity, a normalized score, a scorer that is
        not symmetric (``Levenshtein`` with insertion and deletion costs that differ) or that
        does not satisfy the triangle inequality (``OSA``, ``LCSseq``, ``Jaro``, ``fuzz``...);
        the message says why, and what to use instead.
    """
    try:
        import rapidfuzz as _rapidfuzz  # noqa: F401
    except ImportError:
        raise ImportError(RAPIDFUZZ_MISSING) from None
    if isinstance(scorer, types.ModuleType):
        if not hasattr(scorer, "distance"):
            raise TypeError("the module %s has no distance function to use as a metric" % scorer.__name__)
        scorer = scorer.distance
    if not hasattr(scorer, "_RF_Scorer"):
        raise TypeError("%r is not a rapidfuzz scorer (it carries no _RF_Scorer)" % (scorer,))
    if processor is not None and not callable(processor):
        raise TypeError("processor must be callable or None, not %s" % type(processor).__name__)
    label = _rapidfuzz_name(scorer)
    keywords: Dict[str, Any] = {}
    if weights is not None:
        if label != "rapidfuzz.distance.Levenshtein.distance":
            raise TypeError("weights are for rapidfuzz.distance.Levenshtein.distance, not %s" % label)
        try:
            costs = tuple(operator.index(cost) for cost in weights)
        except TypeError:
            raise TypeError("weights must be three ints (insertion, deletion, substitution), not %r" % (weights,)) from None
        if len(costs) != 3 or any(cost < 0 for cost in costs):
            raise ValueError("weights must be three ints >= 0 (insertion, deletion, substitution), not %r" % (weights,))
        weights = costs
        keywords["weights"] = costs
    name = label
    options = []
    if weights is not None:
        options.append("weights=%r" % (weights,))
    if processor is not None:
        options.append("processor=%s" % getattr(processor, "__name__", type(processor).__name__))
    if options:
        name += "(%s)" % ", ".join(options)
    metric, (flags, optimal, worst) = _rapidfuzz_metric(scorer, keywords, name, processor, weights)
    if flags & _RESULT_F64:
        raise ValueError(
            "%s gives normalized scores (floating point between 0 and 1 or 100), which do not satisfy the "
            "triangle inequality that an exact index relies on: %s" % (label, _what_to_use(label))
        )
    if optimal > worst:
        raise ValueError(
            "%s is a similarity (higher means closer), not a distance: %s" % (label, _what_to_use(label))
        )
    if not flags & _SYMMETRIC:
        raise ValueError(
            "%s with weights %r is not symmetric (insertion and deletion cost differently, so d(a, b) != "
            "d(b, a)), which a metric must be: give equal insertion and deletion costs" % (label, weights)
        )
    if (flags & _TRIANGLE_INEQUALITY) != _TRIANGLE_INEQUALITY and not _known_metric(label):
        raise ValueError(
            "%s does not satisfy the triangle inequality (its flags do not promise it, and it is not one of the "
            "edit distances that are metrics), so an exact index cannot use it: %s" % (label, _what_to_use(label))
        )
    made: RapidfuzzMetric = metric
    return made


def _rapidfuzz_from_pickle(where: str, processor: Any, weights: Any) -> RapidfuzzMetric:
    """The inverse of RapidfuzzMetric.__reduce__: the scorer by where rapidfuzz exports it."""
    module_name, _, attribute = where.rpartition(".")
    if not module_name.startswith("rapidfuzz."):
        raise ValueError("%r is not a scorer of rapidfuzz" % where)
    scorer = getattr(importlib.import_module(module_name), attribute)
    return rapidfuzz(scorer, processor=processor, weights=weights)
