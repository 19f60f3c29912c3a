"""Compiled metrics: a C function known by its address (vireo.metrics.from_address, with ctypes
here) or compiled by numba (vireo.metrics.from_numba) becomes a native metric.

The index must answer exactly under it without a Python call, refuse what the function cannot
measure, and keep the function's code alive for as long as it may call it.
"""

import ctypes
import math
import pickle
import sys

import numpy as np
import pytest

from conftest import assert_same_neighbors, brute_force_k, brute_force_r, random_points, run_python
from vireo import NearestNeighborsGNAT, metrics

DEEP = dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4)
LARGEST = sys.float_info.max
BEYOND_POINTERS = 2 ** (8 * ctypes.sizeof(ctypes.c_void_p))

POINTER = ctypes.POINTER(ctypes.c_double)
PLAIN = ctypes.CFUNCTYPE(ctypes.c_double, POINTER, ctypes.c_size_t, POINTER, ctypes.c_size_t)
WITH_CONTEXT = ctypes.CFUNCTYPE(ctypes.c_double, POINTER, ctypes.c_size_t, POINTER, ctypes.c_size_t, ctypes.c_void_p)


def address_of(function_pointer):
    return ctypes.cast(function_pointer, ctypes.c_void_p).value


def manhattan(a, b):
    return float(sum(abs(x - y) for x, y in zip(a, b)))


WEIGHTS = [1.0, 4.0, 0.25]


def weighted_euclidean(a, b):
    return math.sqrt(sum(w * (x - y) ** 2 for w, x, y in zip(WEIGHTS, a, b)))


def chebyshev(a, b):
    return float(max(abs(x - y) for x, y in zip(a, b)))


class CtypesManhattan:
    """A ctypes function pointer over a Python function that counts its native calls."""

    def __init__(self):
        self.native_calls = 0
        self.function = PLAIN(self._distance)
        self.metric = metrics.from_address(address_of(self.function), "ctypes manhattan", keepalive=self.function)

    def _distance(self, a, a_size, b, b_size):
        self.native_calls += 1
        return manhattan(a[:a_size], b[:b_size])


class CtypesWeighted:
    """A function of five arguments whose context points to its weights."""

    def __init__(self):
        self.native_calls = 0
        self.weights = (ctypes.c_double * len(WEIGHTS))(*WEIGHTS)
        self.function = WITH_CONTEXT(self._distance)
        self.metric = metrics.from_address(
            address_of(self.function), "weighted", context=ctypes.addressof(self.weights),
            keepalive=(self.function, self.weights),
        )

    def _distance(self, a, a_size, b, b_size, context):
        self.native_calls += 1
        weights = ctypes.cast(context, POINTER)
        return math.sqrt(sum(weights[i] * (a[i] - b[i]) ** 2 for i in range(a_size)))


def numba_euclidean(a, b):
    return np.sqrt(np.sum((a - b) ** 2))


def numba_metric(kind):
    numba = pytest.importorskip("numba")
    if kind == "function":
        return metrics.from_numba(numba_euclidean), lambda a, b: math.dist(a, b)
    # An njit dispatcher is taken as it is.
    return metrics.from_numba(numba.njit(lambda a, b: np.max(np.abs(a - b))), name="njit chebyshev"), chebyshev


class Carrier:
    """Carries a metric's marker; a Python call would be counted."""

    def __init__(self, metric):
        self.__vireo_metric__ = metric.__vireo_metric__
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        raise AssertionError("called from Python")


def make_metric(kind):
    """(metric, Python reference, a function giving the native calls so far or None)."""
    if kind == "ctypes":
        made = CtypesManhattan()
        return made.metric, manhattan, lambda: made.native_calls
    if kind == "ctypes with context":
        made = CtypesWeighted()
        return made.metric, weighted_euclidean, lambda: made.native_calls
    metric, reference = numba_metric(kind.split()[1])
    return metric, reference, None


KINDS = ["ctypes", "ctypes with context", "numba function", "numba njit"]


@pytest.mark.parametrize("kind", KINDS)
def test_an_index_answers_exactly_without_a_python_call(kind):
    metric, reference, native_calls = make_metric(kind)
    points = random_points(120, dim=3, seed=11)
    queries = random_points(6, dim=3, seed=12)
    carrier = Carrier(metric)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(carrier)
    for p in points[:20]:
        index.add(p)
    index.add_list(points[20:])
    for q in queries:
        ids, arrays = index.nearest_k(q, 7)
        assert_same_neighbors(ids, arrays, brute_force_k(points, q, 7, reference), points, reference, q)
        ids, arrays = index.nearest_r(q, 6.0)
        assert_same_neighbors(ids, arrays, brute_force_r(points, q, 6.0, reference), points, reference, q)
        point_id, array = index.nearest(q)
        assert reference(q, list(array)) == pytest.approx(brute_force_k(points, q, 1, reference)[0][0], abs=1e-12)
    assert carrier.calls == 0
    if native_calls is not None:
        assert native_calls() > 200
    # Called from Python, the metric runs the same function.
    for q in queries:
        assert metric(q, points[0]) == pytest.approx(reference(q, points[0]), rel=1e-15)
    assert metric(np.array(queries[0]), tuple(points[1])) == metric(queries[0], points[1])


def test_a_compiled_metric_is_a_metric_that_shows_what_it_wraps():
    made = CtypesWeighted()
    metric = made.metric
    assert isinstance(metric, metrics.CompiledMetric) and isinstance(metric, metrics.Metric)
    assert metric.name == "weighted"
    assert metric.address == address_of(made.function)
    assert metric.context == ctypes.addressof(made.weights)
    assert metric.keepalive == (made.function, made.weights)
    assert repr(metric) == "<vireo.metrics.CompiledMetric 'weighted' at %s>" % hex(metric.address)
    assert CtypesManhattan().metric.context is None


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(address=0), "address must be a non-zero address, not 0"),
        (dict(address=-8), "address must be a non-zero address, not -8"),
        (dict(address=BEYOND_POINTERS), "address must be a non-zero address, not %d" % BEYOND_POINTERS),
        (dict(address=1.0), "address must be an int, not float"),
        (dict(address="0x1000"), "address must be an int, not str"),
        (dict(address=None), "address must be an int, not NoneType"),
        (dict(address=True), "address must be an int, not bool"),
        (dict(address=ctypes.c_void_p(4096)), "address must be an int, not c_void_p"),
        (dict(context=-1), "context must be an address, not -1"),
        (dict(context=2.0), "context must be an int, not float"),
    ],
)
def test_an_address_that_cannot_be_one_is_refused(arguments, message):
    arguments = dict(dict(address=4096, name="m"), **arguments)
    with pytest.raises(ValueError) as caught:
        metrics.from_address(**arguments)
    assert str(caught.value) == message


def test_a_numpy_integer_is_an_address_and_the_name_must_be_a_str():
    function = PLAIN(lambda a, a_size, b, b_size: 1.0)
    assert metrics.from_address(np.uint64(address_of(function)), "m", keepalive=function)([0.0], [1.0]) == 1.0
    with pytest.raises(TypeError, match="^name must be a str, not bytes$"):
        metrics.from_address(address_of(function), b"m", keepalive=function)


class Returning:
    """A metric whose function returns `value` whenever a coordinate of a point is negative,
    and the manhattan distance otherwise."""

    def __init__(self, value):
        self.value = value
        self.function = PLAIN(self._distance)
        self.metric = metrics.from_address(address_of(self.function), "returning", keepalive=self.function)

    def _distance(self, a, a_size, b, b_size):
        if any(a[i] < 0 for i in range(a_size)) or any(b[i] < 0 for i in range(b_size)):
            return self.value
        return manhattan(a[:a_size], b[:b_size])


@pytest.mark.parametrize(
    "value, message",
    [(math.nan, "returning: the distance is NaN"), (-1.0, "returning: the distance is negative"),
     (-math.inf, "returning: the distance is negative")],
)
def test_a_nan_or_negative_distance_is_refused_from_python_and_inside_an_index(value, message):
    metric = Returning(value).metric
    with pytest.raises(ValueError) as caught:
        metric([-1.0], [2.0])
    assert str(caught.value) == message
    points = [[float(i), float(i % 7)] for i in range(40)]
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(metric)
    index.add_list(points)
    for operation in [lambda: index.add([-1.0, 0.0]), lambda: index.add_list([[1.0, 1.0], [0.0, -3.0]]),
                      lambda: index.nearest([-5.0, 0.0]), lambda: index.nearest_k([0.0, -5.0], 3)]:
        with pytest.raises(ValueError) as caught:
            operation()
        assert str(caught.value) == message
    # Nothing was stored, and the index still answers.
    assert index.size() == 40
    assert index.nearest([3.2, 3.0])[0] == 3


def test_an_infinite_distance_is_the_largest_double():
    metric = Returning(math.inf).metric
    assert metric([-1.0], [2.0]) == LARGEST
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(metric)
    index.add_list([[float(i)] for i in range(30)] + [[-1.0]])
    # The point at "infinity" is found, last; a finite radius leaves it out.
    ids, _ = index.nearest_k([5.5], 31)
    assert len(ids) == 31 and ids[-1] == 30 and sorted(ids[:2]) == [5, 6]
    ids, _ = index.nearest_r([5.5], 1e300)
    assert sorted(ids) == list(range(30))


def test_an_exception_in_a_numba_function_is_a_refused_nan():
    pytest.importorskip("numba")

    def strict(a, b):
        if a.shape[0] != b.shape[0]:
            raise ValueError("lengths differ")
        return np.sqrt(np.sum((a - b) ** 2))

    metric = metrics.from_numba(strict)
    assert metric([0.0, 3.0], [4.0, 0.0]) == 5.0
    with pytest.raises(ValueError, match="^strict: the distance is NaN$"):
        metric([0.0, 3.0], [4.0])
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add_list([[0.0, 0.0], [1.0, 1.0]])
    with pytest.raises(ValueError, match="^strict: the distance is NaN$"):
        index.add([1.0])
    assert index.size() == 2


@pytest.mark.parametrize("kind", ["ctypes", "numba function"])
@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_a_compiled_metric_cannot_be_pickled(kind, protocol):
    metric, _, _ = make_metric(kind)
    with pytest.raises(TypeError) as caught:
        pickle.dumps(metric, protocol=protocol)
    assert str(caught.value) == (
        "the compiled metric '%s' cannot be pickled: it is the address of a function in this process" % metric.name
    )


def test_from_numba_without_numba_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "numba", None)  # import numba now raises ImportError
    with pytest.raises(ImportError) as caught:
        metrics.from_numba(numba_euclidean)
    assert str(caught.value) == (
        'vireo.metrics.from_numba needs numba: pip install numba (from a checkout of vireo: pip install ".[numba]")'
    )


def attribute_of_an_array(a, b):
    return a.upper()


def three_arguments(a, b, c):
    return 0.0


def an_array(a, b):
    return a - b


def a_word(a, b):
    return "far"


@pytest.mark.parametrize(
    "function, reason",
    [
        (attribute_of_an_array, "Unknown attribute 'upper' of type array(float64, 1d, C)"),
        (three_arguments, "missing a required argument: 'c'"),
        (an_array, "No conversion from array(float64, 1d, C) to float64"),
        (a_word, "to float64"),
    ],
    ids=["attribute", "arguments", "returns an array", "returns a str"],
)
@pytest.mark.parametrize("given", ["function", "njit dispatcher"])
def test_a_function_numba_cannot_compile_is_refused_in_one_line_with_numbas_error_as_its_cause(function, reason, given):
    numba = pytest.importorskip("numba")
    with pytest.raises(TypeError) as caught:
        metrics.from_numba(function if given == "function" else numba.njit(function))
    message = str(caught.value)
    assert message.startswith(
        "vireo.metrics.from_numba cannot compile '%s': numba must compile it in nopython mode as f(a, b) -> float "
        "over two 1-D float64 arrays, and says: " % function.__name__
    )
    assert reason in message and "\n" not in message and len(message) < 400
    assert isinstance(caught.value.__cause__, numba.core.errors.TypingError)


KEEPALIVE = """
import ctypes, gc
import numpy as np
from vireo import NearestNeighborsGNAT, metrics
from conftest import brute_force_k, random_points

def manhattan(a, b):
    return float(sum(abs(x - y) for x, y in zip(a, b)))

def made_by_ctypes():
    function = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t,
                                ctypes.POINTER(ctypes.c_double), ctypes.c_size_t)(
        lambda a, n, b, m: manhattan(a[:n], b[:m]))
    return metrics.from_address(ctypes.cast(function, ctypes.c_void_p).value, "l1", keepalive=function)

def made_by_numba():
    def l1(a, b):
        return np.sum(np.abs(a - b))
    return metrics.from_numba(l1)

class Carrier:
    def __init__(self, marker):
        self.__vireo_metric__ = marker
    def __call__(self, a, b):
        raise AssertionError("called from Python")

def make_index(points):
    index = NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4)
    # Only the marker reaches the index: it must keep the metric, and the metric its code, alive.
    index.set_distance_function(Carrier(MAKE().__vireo_metric__))
    index.add_list(points[:50])
    return index

points = random_points(100, dim=3, seed=5)
index = make_index(points)
for _ in range(3):
    gc.collect()
# Allocations that would reuse the memory of anything freed too early.
garbage = [bytearray(4096) for _ in range(2000)]
index.add_list(points[50:])
for q in random_points(5, dim=3, seed=6):
    ids, arrays = index.nearest_k(q, 4)
    assert [manhattan(q, list(a)) for a in arrays] == [d for d, _ in brute_force_k(points, q, 4, manhattan)]
print("ok")
"""


@pytest.mark.parametrize("make", ["made_by_ctypes", "made_by_numba"])
def test_the_code_stays_alive_after_everything_that_made_it_is_gone(make):
    if make == "made_by_numba":
        pytest.importorskip("numba")
    result = run_python(KEEPALIVE.replace("MAKE", make), timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "ok\n"
