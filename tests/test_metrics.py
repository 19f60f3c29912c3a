"""Native metrics: their values, their input checks, the marker protocol, and indexes that use them.

A native metric given to an index is evaluated in C++; the same metric wrapped in any other
callable goes through Python. Both must build the same trees and give the same answers.
"""

import ctypes
import decimal
import functools
import gc
import math
import pickle
import random
import re
import sys

import numpy as np
import pytest

import _vireo
import vireo
import vireo._metrics
from conftest import CountingDistance, assert_same_neighbors, brute_force_k, brute_force_r
from conftest import levenshtein as reference_levenshtein
from index_file import parse_index_file
from vireo import NearestNeighborsGNAT, metrics
from vireo.metrics import angular, chebyshev, euclidean, hamming, levenshtein, manhattan

INF = math.inf
NAN = math.nan
LENGTHS_DIFFER = "the two points must have the same number of coordinates"
ZERO_LENGTH = "the angle with a point of length zero is not defined"
IS_NAN = "a coordinate is NaN"
NOT_FINITE = "a coordinate is not a finite number"
LARGEST = sys.float_info.max

DEEP = dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4)
SHAPES = {
    "deep": DEEP,
    "deep-rebalancing": dict(DEEP, rebalancing=True),
    "deep-small-cache": dict(DEEP, removed_cache_size=5),
    "default": {},
}


# ---------------------------------------------------------------------------------------------
# Pure-Python references


# A distance between finite points beyond the largest double is reported as that double.


def reference_euclidean(a, b):
    return min(math.dist(a, b), LARGEST)


def reference_manhattan(a, b):
    return min(float(sum(abs(x - y) for x, y in zip(a, b))), LARGEST)


def reference_chebyshev(a, b):
    return min(float(max((abs(x - y) for x, y in zip(a, b)), default=0.0)), LARGEST)


def reference_angular(a, b):
    """The angle to within about an ulp at any scale: the unit vectors, their difference and
    their sum in 60-digit decimals (exact inputs, no overflow), then 2 atan2 in floats, which
    is well conditioned for every angle."""
    with decimal.localcontext() as context:
        context.prec = 60
        a = [decimal.Decimal(x) for x in a]
        b = [decimal.Decimal(y) for y in b]
        length_a = sum(x * x for x in a).sqrt()
        length_b = sum(y * y for y in b).sqrt()
        unit_a = [x / length_a for x in a]
        unit_b = [y / length_b for y in b]
        chord = sum((x - y) ** 2 for x, y in zip(unit_a, unit_b)).sqrt()
        opposite = sum((x + y) ** 2 for x, y in zip(unit_a, unit_b)).sqrt()
        # Below this the chord is the rounding of the 60-digit quotients, not an angle.
        if chord < decimal.Decimal("1e-50"):
            chord = 0
        return 2 * math.atan2(float(chord), float(opposite))


def reference_hamming(a, b):
    return float(sum(1 for x, y in zip(a, b) if x != y))


METRICS = {
    "euclidean": (euclidean, reference_euclidean),
    "manhattan": (manhattan, reference_manhattan),
    "chebyshev": (chebyshev, reference_chebyshev),
    "angular": (angular, reference_angular),
    "hamming": (hamming, reference_hamming),
    "levenshtein": (levenshtein, reference_levenshtein),
}
EQUAL_LENGTHS = [name for name in METRICS if name != "levenshtein"]


def same_value(got, expected, rel=1e-12):
    if math.isnan(expected):
        return math.isnan(got)
    return got == pytest.approx(expected, rel=rel, abs=1e-300)


def word_points(words):
    return [[float(ord(c)) for c in word] for word in words]


def code_points(word):
    return [ord(c) for c in word]


def make_words(seed=3, count=300, alphabet="abcd"):
    """Distinct words of 2 to 6 letters over a small alphabet, so that near words are common."""
    rng = random.Random(seed)
    words = []
    seen = set()
    while len(words) < count:
        word = "".join(rng.choice(alphabet) for _ in range(rng.randint(2, 6)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


def make_points(name, seed, n):
    """Distinct points suited to the metric, as lists of floats."""
    rng = np.random.RandomState(seed)
    if name == "levenshtein":
        return word_points(make_words(seed, n))
    if name == "hamming":
        rows, seen = [], set()
        while len(rows) < n:
            row = tuple(float(x) for x in rng.randint(0, 3, 6))
            if row not in seen:
                seen.add(row)
                rows.append(list(row))
        return rows
    return rng.normal(size=(n, 5)).tolist()


def make_queries(name, seed, count):
    if name == "levenshtein":
        rng = random.Random(seed + 1000)
        return word_points("".join(rng.choice("abcde") for _ in range(rng.randint(0, 7))) for _ in range(count))
    rng = np.random.RandomState(seed + 1000)
    if name == "hamming":
        return rng.randint(0, 3, (count, 6)).astype(float).tolist()
    return rng.normal(size=(count, 5)).tolist()


# ---------------------------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("name", list(METRICS))
def test_values_on_random_points_match_the_reference(name):
    metric, reference = METRICS[name]
    rng = random.Random(11)
    for _ in range(300):
        n = rng.randint(1, 9)
        m = n if name != "levenshtein" else rng.randint(0, 9)
        if name in ("hamming", "levenshtein"):
            a = [float(rng.randint(0, 3)) for _ in range(n)]
            b = [float(rng.randint(0, 3)) for _ in range(m)]
        else:
            a = [rng.gauss(0, 10) for _ in range(n)]
            b = [rng.gauss(0, 10) for _ in range(m)]
        got = metric(a, b)
        assert type(got) is float
        assert same_value(got, reference(a, b)), (a, b)
        assert same_value(metric(b, a), got), "not symmetric on %r, %r" % (a, b)


def test_levenshtein_on_long_random_sequences_matches_the_reference():
    rng = random.Random(5)
    for n, m in [(130, 140), (127, 128), (200, 3), (0, 300), (129, 129)]:
        a = [rng.randint(0, 2) for _ in range(n)]
        b = [rng.randint(0, 2) for _ in range(m)]
        assert levenshtein(a, b) == reference_levenshtein(a, b)
        assert levenshtein(b, a) == reference_levenshtein(a, b)


HAND_PICKED = [
    ("euclidean", [], [], 0.0),
    ("euclidean", [3, 4], [0, 0], 5.0),
    ("euclidean", [1.5, -2, 7], [1.5, -2, 7], 0.0),
    # Finite points farther apart than the largest double are that far apart.
    ("euclidean", [1.7e308], [-1.7e308], LARGEST),
    ("euclidean", [1e308, 1e308], [-1e307, 0], math.dist([1e308, 1e308], [-1e307, 0])),
    ("euclidean", [5e-324, 0], [0, 0], 5e-324),
    ("manhattan", [], [], 0.0),
    ("manhattan", [1, -2], [-1, 2], 6.0),
    ("manhattan", [1e308, 0], [-1e308, 0], LARGEST),
    ("manhattan", [1e308, 1e308], [0, 0], LARGEST),
    ("manhattan", [5e-324, -5e-324], [0, 0], 1e-323),
    ("chebyshev", [], [], 0.0),
    ("chebyshev", [1, -5, 2], [0, 0, 0], 5.0),
    ("chebyshev", [0, 1e308], [0, -1e308], LARGEST),
    ("chebyshev", [1e308, 1], [1e308, 0], 1.0),
    ("angular", [1, 0], [0, 1], math.pi / 2),
    ("angular", [1, 0], [-2, 0], math.pi),
    ("angular", [1, 0], [1, 1], math.pi / 4),
    ("angular", [3], [5], 0.0),
    ("angular", [-3], [5], math.pi),
    ("angular", [3, 4], [6, 8], 0.0),
    ("angular", [1e-320, 0], [0, 1e300], math.pi / 2),
    ("angular", [1.5 * 2.0**1023, -(2.0**1023)], [1.5 * 2.0**-1070, -(2.0**-1070)], 0.0),
    ("hamming", [], [], 0.0),
    ("hamming", [1, 2, 3], [1, 0, 3], 1.0),
    ("hamming", [0.5, 2], [0.5, 2.0000001], 1.0),
    ("hamming", [1, 2, 3], [3, 2, 1], 2.0),
    ("hamming", [INF, -INF], [INF, -INF], 0.0),
    ("hamming", [-0.0], [0.0], 0.0),
    ("hamming", [INF, 1], [-INF, 1], 1.0),
    ("levenshtein", code_points("kitten"), code_points("sitting"), 3.0),
    ("levenshtein", code_points("flaw"), code_points("lawn"), 2.0),
    ("levenshtein", code_points("intention"), code_points("execution"), 5.0),
    ("levenshtein", code_points("ab"), code_points("ba"), 2.0),
    ("levenshtein", code_points("same"), code_points("same"), 0.0),
    ("levenshtein", [], [], 0.0),
    ("levenshtein", [], code_points("abc"), 3.0),
    ("levenshtein", code_points("abc"), [], 3.0),
    ("levenshtein", code_points("ab"), code_points("abcd"), 2.0),
    ("levenshtein", code_points("café"), code_points("cafe"), 1.0),
    ("levenshtein", [1.0, 2.0], [1, 2.5], 1.0),
    ("levenshtein", [INF, -INF, 1], [-INF, 1], 1.0),
    ("levenshtein", list(range(200)), list(range(1, 201)), 2.0),
]


def short(point):
    return repr(point) if len(point) <= 10 else "<%d values>" % len(point)


@pytest.mark.parametrize(
    "name, a, b, expected", HAND_PICKED, ids=["%s(%s, %s)" % (n, short(a), short(b)) for n, a, b, _ in HAND_PICKED]
)
def test_hand_picked_values(name, a, b, expected):
    metric, reference = METRICS[name]
    assert same_value(metric(a, b), expected, rel=1e-15)
    assert same_value(reference(a, b), expected, rel=1e-15)


SCALES = [5e-324, 1e-310, 1e-300, 1e-200, 1e-160, 1e-150, 1e-100, 1.0, 1e100, 1e150, 1e160, 1e200, 1e300, 1e307]


def scaled_pairs(scale, seed, count=60):
    """Pairs of random points of 1 to 9 coordinates around `scale`: far apart, and close together."""
    rng = np.random.RandomState(seed)
    pairs = []
    for k in range(count):
        n = rng.randint(1, 10)
        a = rng.normal(size=n) * scale
        nearby = a * (1 + rng.normal(size=n) * 10.0 ** -rng.randint(1, 12))
        pairs.append((a.tolist(), (rng.normal(size=n) * scale if k % 2 else nearby).tolist()))
    return pairs


@pytest.mark.parametrize("scale", SCALES)
def test_euclidean_agrees_with_math_dist_at_every_scale(scale):
    """The plain sum of squares overflows above ~1e154 and underflows below ~1e-154."""
    for a, b in scaled_pairs(scale, 17):
        expected = math.dist(a, b)
        assert abs(euclidean(a, b) - expected) <= 4 * math.ulp(expected), (a, b)


def angular_cases(seed):
    """Pairs of directions, at random and within small angles of each other or of opposition."""
    rng = np.random.RandomState(seed)
    cases = []
    for k in range(90):
        n = rng.randint(1, 9)
        a = rng.normal(size=n)
        if k % 3 == 0:
            b = rng.normal(size=n)
        else:
            b = a * rng.uniform(0.1, 10) + rng.normal(size=n) * 10.0 ** -rng.randint(3, 13)
            b = b if k % 3 == 1 else -b
        cases.append((a, b))
    return cases


@pytest.mark.parametrize("scale_b", [1e-300, 1.0, 1e300])
@pytest.mark.parametrize("scale_a", [5e-320, 1e-150, 1.0, 1e160, 1e300])
def test_angular_matches_a_careful_reference_at_every_scale(scale_a, scale_b):
    """acos of the cosine is off by ~1e-8 near 0 and pi, gives NaN for large vectors and
    refuses small ones; the angle must be right to about an ulp of pi at any scale."""
    for a, b in angular_cases(23):
        a, b = (a * scale_a).tolist(), (b * scale_b).tolist()
        expected = reference_angular(a, b)
        got = angular(a, b)
        assert abs(got - expected) <= 4 * math.ulp(expected) + 1e-15, (a, b)


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("name", list(METRICS))
def test_every_point_is_at_distance_zero_from_itself_and_distances_are_symmetric(name, scale):
    metric, _ = METRICS[name]
    for a, b in scaled_pairs(scale, 29, count=100):
        if name == "angular" and not (any(a) and any(b)):
            continue  # coordinates that rounded to zero at the smallest scale
        if name in ("hamming", "levenshtein"):
            b = b[: len(b) // 2] + a[len(b) // 2 :] if len(b) == len(a) else b
        assert metric(a, list(a)) == 0.0, a
        assert metric(a, b) == metric(b, a), (a, b)


@pytest.mark.parametrize("exponent", [-1000, -500, -60, -1, 1, 60, 500, 1000])
def test_angular_is_zero_between_a_point_and_a_power_of_two_multiple(exponent):
    rng = np.random.RandomState(31)
    measured = 0
    for _ in range(100):
        # Coordinates within a factor 2^20 of each other, so that none is rounded by the scaling.
        a = (rng.uniform(1, 2, size=rng.randint(1, 9)) * 2.0 ** rng.randint(-20, 20, size=1)).tolist()
        a = [x if rng.randint(2) else -x for x in a]
        b = [math.ldexp(x, exponent) for x in a]
        if all(math.isfinite(y) and abs(y) >= sys.float_info.min for y in b):
            assert angular(a, b) == 0.0, (a, b)
            assert angular(b, a) == 0.0, (a, b)
            measured += 1
    assert measured > 50


class PointArray(np.ndarray):
    pass


POINT_FORMS = {
    "list of floats": lambda p: [float(x) for x in p],
    "list of ints": lambda p: [int(x) for x in p],
    "list of numpy scalars": lambda p: [np.float32(x) for x in p],
    "tuple": tuple,
    "float64 array": lambda p: np.array(p, dtype=np.float64),
    "float32 array": lambda p: np.array(p, dtype=np.float32),
    "int64 array": lambda p: np.array(p, dtype=np.int64),
    "int8 array": lambda p: np.array(p, dtype=np.int8),
    "uint16 array": lambda p: np.array(p, dtype=np.uint16),
    "strided view": lambda p: np.repeat(np.array(p, dtype=np.float64), 2)[::2],
    "reversed view": lambda p: np.array(p[::-1], dtype=np.float64)[::-1],
    "array subclass": lambda p: np.array(p, dtype=np.float64).view(PointArray),
}


@pytest.mark.parametrize("form", list(POINT_FORMS))
@pytest.mark.parametrize("name", list(METRICS))
def test_every_point_form_gives_the_value_of_lists_of_floats(name, form):
    metric, reference = METRICS[name]
    a, b = [1, 0, 3, 7, 2], [4, 0, 3, 1, 9]
    expected = metric([float(x) for x in a], [float(x) for x in b])
    assert same_value(expected, reference([float(x) for x in a], [float(x) for x in b]))
    convert = POINT_FORMS[form]
    assert metric(convert(a), convert(b)) == expected
    assert metric(convert(a), [float(x) for x in b]) == expected


def test_boolean_coordinates_count_as_zero_and_one():
    assert euclidean([True, False], [0, 0]) == 1.0
    assert hamming(np.array([True, False, True]), [1.0, 0.0, 0.0]) == 1.0


@pytest.mark.parametrize("name", [n for n in METRICS if n != "angular"])
@pytest.mark.parametrize("form", ["list", "tuple", "array"])
def test_empty_points_are_allowed(name, form):
    metric, _ = METRICS[name]
    empty = {"list": [], "tuple": (), "array": np.empty(0)}[form]
    assert metric(empty, empty) == 0.0


# ---------------------------------------------------------------------------------------------
# Bad input

NOT_A_POINT = {
    "2-D array": np.zeros((2, 2)),
    "0-D array": np.array(1.0),
    "string": "abc",
    "numeric string": "12",
    "None": None,
    "number": 5.0,
    "set": {1.0, 2.0},
    "string element": [1.0, "a"],
    "numeric string element": [1.0, "2"],
    "None element": [1.0, None],
    "nested list": [[1.0, 2.0]],
    "nested tuple": ((1.0,), (2.0,)),
    "object array": np.array([1.0, "a"], dtype=object),
}


@pytest.mark.parametrize("position", ["first", "second"])
@pytest.mark.parametrize("bad", list(NOT_A_POINT))
@pytest.mark.parametrize("name", list(METRICS))
def test_input_that_is_not_a_point_raises_value_error_naming_the_metric(name, bad, position):
    metric, _ = METRICS[name]
    good = [1.0, 2.0]
    args = (NOT_A_POINT[bad], good) if position == "first" else (good, NOT_A_POINT[bad])
    with pytest.raises(ValueError, match=r"^%s: \S" % name):
        metric(*args)


def test_words_must_be_given_as_code_points():
    with pytest.raises(ValueError, match=r"^levenshtein: "):
        levenshtein("kitten", "sitting")


@pytest.mark.parametrize(
    "a, b",
    [([1.0], [1.0, 2.0]), ([], [0.0]), ((1, 2, 3), np.zeros(2)), (np.zeros(4), np.zeros(5))],
)
@pytest.mark.parametrize("name", EQUAL_LENGTHS)
def test_points_of_different_lengths_are_refused(name, a, b):
    metric, _ = METRICS[name]
    for x, y in [(a, b), (b, a)]:
        with pytest.raises(ValueError, match=r"^%s: %s$" % (name, re.escape(LENGTHS_DIFFER))):
            metric(x, y)


def test_levenshtein_takes_any_lengths():
    assert levenshtein([1.0], [1.0, 2.0]) == 1.0


@pytest.mark.parametrize(
    "a, b",
    [([0.0, 0.0], [1.0, 1.0]), ([1.0, 1.0], [0.0, 0.0]), ([], []), (np.zeros(3), np.zeros(3)), ([-0.0], [2.0])],
)
def test_angular_refuses_a_point_of_length_zero(a, b):
    with pytest.raises(ValueError, match=r"^angular: %s$" % re.escape(ZERO_LENGTH)):
        angular(a, b)


UNMEASURABLE = {
    "NaN first": [NAN, 1.0, 2.0],
    "NaN last": [1.0, 2.0, NAN],
    "negative NaN": [1.0, -NAN, 2.0],
    "infinity": [INF, 1.0, 2.0],
    "minus infinity": [1.0, -INF, 2.0],
    "NaN and infinity": [INF, NAN, 2.0],
}
PARTNERS = {"ordinary": [1.0, 2.0, 3.0], "itself": None, "infinite": [1.0, INF, 3.0]}


@pytest.mark.parametrize("partner", list(PARTNERS))
@pytest.mark.parametrize("bad", list(UNMEASURABLE))
@pytest.mark.parametrize("name", list(METRICS))
def test_nan_is_refused_by_every_metric_and_infinity_by_the_vector_metrics(name, bad, partner):
    """A NaN pivot would hide ordinary points and inf - inf is not a number; hamming and
    levenshtein only compare for equality, under which infinities are ordinary values."""
    metric, reference = METRICS[name]
    a = UNMEASURABLE[bad]
    b = list(a) if PARTNERS[partner] is None else PARTNERS[partner]
    has_nan = any(math.isnan(x) for x in a + b)
    compares_only = name in ("hamming", "levenshtein")
    message = IS_NAN if has_nan else None if compares_only else NOT_FINITE
    for x, y in [(a, b), (b, a)]:
        if message is None:
            assert metric(x, y) == reference(x, y)
        else:
            with pytest.raises(ValueError, match=r"^%s: %s$" % (name, re.escape(message))):
                metric(x, y)


def test_metrics_take_exactly_two_points():
    with pytest.raises(TypeError):
        euclidean([1.0])
    with pytest.raises(TypeError):
        euclidean([1.0], [1.0], [1.0])
    assert euclidean(a=[0.0], b=[3.0]) == 3.0


def error_message(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value)


# (metric, dimension of the stored points, bad point): the bad point is refused against each of them.
BAD_IN_INDEX = [
    ("euclidean", 3, [1.0, 2.0]),
    ("manhattan", 3, [1.0]),
    ("chebyshev", 3, [1.0, 2.0, 3.0, 4.0]),
    ("hamming", 3, []),
    ("angular", 3, [0.0, 0.0, 0.0]),
    ("angular", 3, [1.0, 2.0]),
    ("euclidean", 3, [NAN, 0.5, 0.5]),
    ("manhattan", 3, [0.5, INF, 0.5]),
    ("chebyshev", 3, [0.5, 0.5, -INF]),
    ("angular", 3, [NAN, 1.0, 1.0]),
    ("angular", 3, [INF, 1.0, 1.0]),
    ("hamming", 3, [0.5, NAN, 0.5]),
    ("levenshtein", 3, [0.5, NAN]),
]


@pytest.mark.parametrize("path", ["native", "python"])
@pytest.mark.parametrize("operation", ["nearest", "nearest_k", "nearest_r", "add"])
@pytest.mark.parametrize("name, dim, bad", BAD_IN_INDEX)
def test_an_index_raises_the_message_of_a_direct_call(name, dim, bad, operation, path):
    metric, _ = METRICS[name]
    stored = (np.random.RandomState(2).random_sample((30, dim)) + 0.1).tolist()
    expected = error_message(lambda: metric(bad, stored[0]))
    assert expected.startswith(name + ": ")
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(metric if path == "native" else (lambda a, b: metric(a, b)))
    index.add_list(stored)
    call = {
        "nearest": lambda: index.nearest(bad),
        "nearest_k": lambda: index.nearest_k(bad, 3),
        "nearest_r": lambda: index.nearest_r(bad, 1.0),
        "add": lambda: index.add(bad),
    }[operation]
    assert error_message(call) == expected


@pytest.mark.parametrize("path", ["native", "python"])
def test_a_bad_point_in_a_split_raises_the_message_of_a_direct_call(path):
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(angular if path == "native" else (lambda a, b: angular(a, b)))
    index.add([1.0, 0.0])
    if path == "native":
        # a native metric measures every point against the root pivot before taking it
        expected = error_message(lambda: angular([0.0, 0.0], [1.0, 0.0]))
        assert error_message(lambda: index.add([0.0, 0.0])) == expected
        assert index.size() == 1
        return
    index.add([0.0, 0.0])
    index.add_list([[1.0, 1.0], [2.0, 1.0], [1.0, 3.0]])  # a root leaf of five measures nothing
    expected = error_message(lambda: angular([1.0, 1.0], [0.0, 0.0]))
    assert error_message(lambda: index.add([3.0, 1.0])) == expected  # the sixth splits it


# ---------------------------------------------------------------------------------------------
# Native and Python paths give identical indexes


def mask_child_tokens(text):
    """The saved file with the child tokens (memory addresses) of every node record blanked."""
    parsed = parse_index_file(text)
    lines = list(parsed.lines)
    for record in parsed.records:
        lines[record.line + 8] = ": " + "x " * len(record.child_tokens)
    return "".join(line + "\n" for line in lines), len(parsed.records)


def answer(result, query, metric, ties, complete):
    """A query answer in a form that two indexes with identical trees must share.

    Without ties: ids and coordinates in order. With ties, equal distances come out in the
    order of slot addresses, which differ between two indexes; then the answer is the list of
    distinct distances, each with its set of (id, coordinates), or only their count for the
    last distance of a k-nearest answer, where the cut among equal distances is free.
    """
    ids, arrays = result
    pairs = [(i, tuple(a.tolist())) for i, a in zip(ids, arrays)]
    if not ties:
        return pairs
    groups = {}
    for pair in pairs:
        groups.setdefault(metric(query, list(pair[1])), set()).add(pair)
    out = [(d, frozenset(groups[d])) for d in sorted(groups)]
    if out and not complete:
        out[-1] = (out[-1][0], len(out[-1][1]))
    return out


def run_operations(distance, metric, name, shape, tmp_path, label):
    """One fixed sequence of operations; returns everything observable about its course."""
    ties = name in ("hamming", "levenshtein")
    n = 240 if shape == "default" else 120
    points = make_points(name, 21, n)
    queries = make_queries(name, 21, 6) + points[::37]
    # Radii equal to distances that occur, so that the inclusive bound matters.
    occurring = sorted(metric(q, p) for q in queries[:2] for p in points)
    radii = [0.0, occurring[2], occurring[10], occurring[40]]

    def ask():
        log = []
        for q in queries:
            point_id, array = index.nearest(q)
            log.append(("nearest", metric(q, array.tolist()) if ties else (point_id, array.tolist())))
            for k in (1, 3, 8, n + 1):
                log.append(("k", k, answer(index.nearest_k(q, k), q, metric, ties, complete=False)))
            for r in radii:
                log.append(("r", r, answer(index.nearest_r(q, r), q, metric, ties, complete=True)))
        log.append(("size", index.size()))
        return log

    index = NearestNeighborsGNAT(**SHAPES[shape])
    index.set_seed(7)
    index.set_distance_function(distance)
    third = n // 3
    handles = [index.add(p) for p in points[:third]]
    if name == "levenshtein":
        handles += index.add_list(points[third : 2 * third])
    else:
        handles += index.add_list(np.array(points[third : 2 * third]))
    log = ask()
    # Removals that hit pivots rebuild the tree, as does a full removed-point cache.
    log.append(("remove", [index.remove(h) for h in handles[::3]]))
    log.append(("remove again", [index.remove(h) for h in handles[:9:3]]))
    log += ask()
    index.set_seed(12345)
    handles += index.add_list(points[2 * third :])
    log += ask()
    log.append(("remove", [index.remove(h) for h in handles[1::3]]))
    log += ask()
    log.append(("list", [a.tolist() for a in index.list()]))
    path = tmp_path / (label + ".gnat")
    index.save(str(path))
    masked, records = mask_child_tokens(path.read_text())
    return log, masked, records


def shapes(names):
    """Shape names as parameters; the default shape needs larger indexes and is marked slow."""
    return [pytest.param(n, marks=pytest.mark.slow) if n == "default" else n for n in names]


@pytest.mark.parametrize("shape", shapes(SHAPES))
@pytest.mark.parametrize("name", list(METRICS))
def test_native_and_python_paths_give_identical_indexes(name, shape, tmp_path):
    metric, _ = METRICS[name]
    native = run_operations(metric, metric, name, shape, tmp_path, "native")
    python = run_operations(lambda a, b: metric(a, b), metric, name, shape, tmp_path, "python")
    assert native[0] == python[0]
    assert native[1] == python[1]
    # The sequence is meant to exercise a tree of several levels and real removals.
    assert native[2] >= (20 if shape != "default" else 5)
    removals = [entry[1] for entry in native[0] if entry[0] == "remove"]
    assert all(all(r) for r in removals) and sum(map(len, removals)) > 40
    assert not any(any(entry[1]) for entry in native[0] if entry[0] == "remove again")
    if name == "levenshtein":
        words = make_points(name, 21, 60)
        assert {1.0, 2.0} <= {levenshtein(a, b) for a in words for b in words}


# ---------------------------------------------------------------------------------------------
# Agreement with brute force


def radii_for(name, ordered):
    """Radii for a query whose sorted distances to the stored points are `ordered`.

    Integer distances (hamming, levenshtein) are exact, so radii equal to occurring distances
    test that the bound is inclusive. Computed float distances can break the triangle
    inequality by an ulp, which lets the exact pruning drop a point lying on the bound itself,
    so float radii fall between occurring distances.
    """
    if name in ("hamming", "levenshtein"):
        return [0.0, ordered[0], ordered[5], ordered[20], ordered[20] - 0.5, ordered[-1]]
    return [0.0, ordered[-1] * 2] + [(ordered[i] + ordered[i + 1]) / 2 for i in (0, 5, 20, 60)]


@pytest.mark.parametrize("shape", shapes(["deep", "default"]))
@pytest.mark.parametrize("name", list(METRICS))
def test_searches_match_brute_force(name, shape):
    metric, _ = METRICS[name]
    n = 150 if shape == "deep" else 200
    points = make_points(name, 8, n)
    index = NearestNeighborsGNAT(**SHAPES[shape])
    index.set_distance_function(metric)
    index.add_list(points)
    queries = make_queries(name, 8, 8) + points[::41]
    for q in queries:
        point_id, array = index.nearest(q)
        best = brute_force_k(points, q, 1, metric)
        assert_same_neighbors([point_id], [array], best, points, metric, q)
        for k in (1, 2, 7, 25, n + 3):
            ids, arrays = index.nearest_k(q, k)
            assert_same_neighbors(ids, arrays, brute_force_k(points, q, k, metric), points, metric, q)
        for r in radii_for(name, sorted(metric(q, p) for p in points)):
            ids, arrays = index.nearest_r(q, r)
            assert_same_neighbors(ids, arrays, brute_force_r(points, q, r, metric), points, metric, q)


def extreme_points(kind, rng, n):
    """Points whose distances the plain formulas get wrong, and the size of those distances."""
    if kind == "angular, directions within 1e-9":
        # acos of the cosine rounds every one of these angles to a multiple of ~1e-8.
        return (np.array([1.0, 2.0, 3.0]) + rng.normal(size=(n, 3)) * 1e-9).tolist(), 1e-9
    scale = float(kind.split()[-1])
    return (rng.normal(size=(n, 4)) * scale).tolist(), scale


EXTREME = [
    ("euclidean", "euclidean at 1e-300"),
    ("euclidean", "euclidean at 1e-170"),
    ("euclidean", "euclidean at 1e170"),
    ("euclidean", "euclidean at 1e300"),
    ("angular", "angular at 1e-310"),
    ("angular", "angular at 1e300"),
    ("angular", "angular, directions within 1e-9"),
]


@pytest.mark.parametrize("name, kind", EXTREME)
def test_searches_at_extreme_scales_match_brute_force(name, kind):
    metric, _ = METRICS[name]
    rng = np.random.RandomState(37)
    points, size = extreme_points(kind, rng, 150)
    queries, _ = extreme_points(kind, rng, 8)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(metric)
    index.add_list(points)
    tol = 1e-9 * size
    for q in queries + points[::37]:
        ordered = sorted(metric(q, p) for p in points)
        assert ordered[0] < ordered[-1] and math.isfinite(ordered[-1])
        for k in (1, 5, 30):
            ids, arrays = index.nearest_k(q, k)
            assert_same_neighbors(ids, arrays, brute_force_k(points, q, k, metric), points, metric, q, tol=tol)
        for r in [(ordered[i] + ordered[i + 1]) / 2 for i in (0, 5, 40)]:
            ids, arrays = index.nearest_r(q, r)
            assert_same_neighbors(ids, arrays, brute_force_r(points, q, r, metric), points, metric, q, tol=tol)


# ---------------------------------------------------------------------------------------------
# The marker protocol


def search_workload(index, seed=4):
    """Points that split a deep tree several times, then queries; the same for every index."""
    rng = np.random.RandomState(seed)
    points = rng.normal(size=(60, 3)).tolist()
    for p in points[:20]:
        index.add(p)
    index.add_list(points[20:])
    for q in rng.normal(size=(5, 3)).tolist():
        index.nearest(q)
        index.nearest_k(q, 4)
        index.nearest_r(q, 0.8)
    return points


class CallingWrapper:
    def __init__(self, inner):
        self.inner = inner

    def __call__(self, a, b):
        return self.inner(a, b)

    def distance(self, a, b):
        return self.inner(a, b)


WRAPPERS = {
    "lambda": lambda inner: (lambda a, b: inner(a, b)),
    "partial": lambda inner: functools.partial(inner),
    "partial with bound argument": lambda inner: functools.partial(lambda f, a, b: f(a, b), inner),
    "callable object": CallingWrapper,
    "bound method": lambda inner: CallingWrapper(inner).distance,
}


@pytest.mark.parametrize("name", ["euclidean", "chebyshev"])
@pytest.mark.parametrize("wrapper", list(WRAPPERS))
def test_a_callable_wrapping_a_native_metric_is_called_from_python(wrapper, name):
    metric, _ = METRICS[name]
    calls = []

    def counted(a, b):
        calls.append((tuple(a), tuple(b)))
        return metric(a, b)

    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(WRAPPERS[wrapper](counted))
    search_workload(index)

    witness = CountingDistance(metric)
    reference = NearestNeighborsGNAT(**DEEP)
    reference.set_distance_function(witness)
    search_workload(reference)

    assert witness.count > 100
    assert calls == witness.calls


class Impostor:
    """Carries a marker; calling it from Python is an error the test would see."""

    def __init__(self, marker):
        self.__vireo_metric__ = marker
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        raise AssertionError("called from Python")


def impostor_function(marker):
    state = {"calls": 0}

    def distance(a, b):
        state["calls"] += 1
        raise AssertionError("called from Python")

    distance.__vireo_metric__ = marker
    return distance, lambda: state["calls"]


def class_attribute_carrier(marker):
    carrier_type = type("Carrier", (Impostor,), {"__vireo_metric__": marker})
    carrier = carrier_type.__new__(carrier_type)
    carrier.calls = 0
    return carrier, lambda: carrier.calls


def property_carrier(marker):
    carrier_type = type("Carrier", (Impostor,), {"__vireo_metric__": property(lambda self: marker)})
    carrier = carrier_type.__new__(carrier_type)
    carrier.calls = 0
    return carrier, lambda: carrier.calls


def instance_carrier(marker):
    carrier = Impostor(marker)
    return carrier, lambda: carrier.calls


CARRIERS = {
    "instance attribute": instance_carrier,
    "function attribute": impostor_function,
    "class attribute": class_attribute_carrier,
    "property": property_carrier,
}


@pytest.mark.parametrize("name", list(METRICS))
@pytest.mark.parametrize("carrier", list(CARRIERS))
def test_a_callable_carrying_the_marker_is_never_called_from_python(carrier, name):
    metric, _ = METRICS[name]
    distance, calls = CARRIERS[carrier](metric.__vireo_metric__)
    points = make_points(name, 30, 80)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(distance)
    for p in points[:10]:
        index.add(p)
    index.add_list(points[10:])
    for q in make_queries(name, 30, 4):
        ids, arrays = index.nearest_k(q, 5)
        assert_same_neighbors(ids, arrays, brute_force_k(points, q, 5, metric), points, metric, q)
    assert calls() == 0


def test_the_marker_of_a_native_metric_is_a_capsule():
    marker = euclidean.__vireo_metric__
    assert type(marker).__name__ == "PyCapsule"
    assert "vireo.metric.v1" in repr(marker)


# A third-party metric made with ctypes.

DISTANCE_FUNCTION = ctypes.CFUNCTYPE(
    ctypes.c_int,
    ctypes.POINTER(ctypes.c_double),
    ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_double),
    ctypes.c_size_t,
    ctypes.c_void_p,
    ctypes.POINTER(ctypes.c_double),
    ctypes.POINTER(ctypes.c_char_p),
)


METRIC_MAGIC = 0x4D524956  # the bytes "VIRM"


class MetricV1(ctypes.Structure):
    _fields_ = [
        ("magic", ctypes.c_uint),
        ("version", ctypes.c_uint),
        ("name", ctypes.c_char_p),
        ("distance", DISTANCE_FUNCTION),
        ("context", ctypes.c_void_p),
    ]


# A prototype of its own rather than ctypes.pythonapi.PyCapsule_New with changed argtypes,
# which would leak into anything else in the process that uses it.
capsule_new = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)(
    ("PyCapsule_New", ctypes.pythonapi)
)
CAPSULE_NAME = b"vireo.metric.v1"


class FirstCoordinate:
    """A native metric of its own: the absolute difference of the first coordinates.

    It refuses a point whose first coordinate is negative with `message`. Its Python
    `__call__` counts and answers something else, so results show which path was taken.
    """

    def __init__(self, name=b"first coordinate", message=b"a negative coordinate", version=1,
                 capsule_name=CAPSULE_NAME, with_function=True, magic=METRIC_MAGIC):
        self.calls = 0
        self.native_calls = 0
        self.contexts = set()
        self._name = name
        self._message = message
        self._capsule_name = capsule_name
        self._context = ctypes.c_int(42)
        self._function = DISTANCE_FUNCTION(self._distance) if with_function else DISTANCE_FUNCTION()
        self._metric = MetricV1(magic, version, name, self._function, ctypes.addressof(self._context))
        self.__vireo_metric__ = capsule_new(ctypes.addressof(self._metric), capsule_name, None)

    def _distance(self, a, a_size, b, b_size, context, result, error):
        self.native_calls += 1
        self.contexts.add(context)
        if a_size == 0 or b_size == 0 or a[0] < 0 or b[0] < 0:
            if self._message is not None:
                error[0] = self._message
            return 1
        result[0] = abs(a[0] - b[0])
        return 0

    def __call__(self, a, b):
        self.calls += 1
        return 0.0

    @property
    def context_address(self):
        return ctypes.addressof(self._context)


def first_coordinate(a, b):
    return abs(a[0] - b[0])


def line_points(seed, n):
    return (np.random.RandomState(seed).random_sample((n, 1)) * 100).tolist()


def test_a_ctypes_metric_is_evaluated_natively():
    metric = FirstCoordinate()
    points = line_points(1, 90)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(metric)
    index.add_list(points)
    for q in [[0.0], [50.0], [99.5], [33.3]]:
        ids, arrays = index.nearest_k(q, 6)
        assert_same_neighbors(ids, arrays, brute_force_k(points, q, 6, first_coordinate), points, first_coordinate, q)
        ids, arrays = index.nearest_r(q, 7.5)
        assert_same_neighbors(ids, arrays, brute_force_r(points, q, 7.5, first_coordinate), points, first_coordinate, q)
    assert metric.calls == 0
    assert metric.native_calls > 100
    assert metric.contexts == {metric.context_address}


def test_a_ctypes_metric_stays_alive_while_the_index_uses_it():
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(FirstCoordinate())
    gc.collect()
    points = line_points(2, 40)
    index.add_list(points)
    gc.collect()
    point_id, array = index.nearest([10.0])
    assert first_coordinate([10.0], array) == min(first_coordinate([10.0], p) for p in points)


@pytest.mark.parametrize(
    "name, message, expected",
    [
        (b"first coordinate", b"a negative coordinate", "first coordinate: a negative coordinate"),
        (b"first coordinate", None, "first coordinate: the distance failed"),
        (None, b"a negative coordinate", "native metric: a negative coordinate"),
    ],
)
def test_an_error_return_of_a_ctypes_metric_becomes_value_error(name, message, expected):
    metric = FirstCoordinate(name=name, message=message)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(metric)
    index.add_list(line_points(3, 30))
    with pytest.raises(ValueError) as caught:
        index.nearest_k([-1.0], 3)
    assert str(caught.value) == expected
    with pytest.raises(ValueError) as caught:
        index.add([])
    assert str(caught.value) == expected
    assert metric.calls == 0


class RaisingLookup:
    """An ordinary callable whose marker lookup fails with something else than AttributeError."""

    def __init__(self):
        self.calls = 0

    def __getattr__(self, attribute):
        raise RuntimeError("no attributes here: " + attribute)

    def __call__(self, a, b):
        self.calls += 1
        return first_coordinate(a, b)


class RaisingProperty(RaisingLookup):
    @property
    def __vireo_metric__(self):
        raise ValueError("broken marker")


class Counted(FirstCoordinate):
    """A FirstCoordinate whose Python `__call__` gives the right distance."""

    def __call__(self, a, b):
        self.calls += 1
        return first_coordinate(a, b)


def with_marker(marker):
    metric = Counted()
    metric.__vireo_metric__ = marker
    return metric


NOT_MARKERS = {
    "capsule of another protocol": lambda: Counted(capsule_name=b"numpy.something"),
    "capsule without a name": lambda: Counted(capsule_name=None),
    "the capsule name as a string": lambda: with_marker("vireo.metric.v1"),
    "None": lambda: with_marker(None),
    "an integer": lambda: with_marker(1),
    "the structure itself": lambda: with_marker(MetricV1(METRIC_MAGIC, 1, b"x", DISTANCE_FUNCTION(), None)),
    "__getattr__ that raises": RaisingLookup,
    "property that raises": RaisingProperty,
}

# Markers of this protocol that cannot be used: refused, so that a metric built for another
# version is never silently called from Python instead, and a capsule over some other
# structure is never called at all.
UNUSABLE_MARKERS = {
    "another version of the protocol": (
        lambda: Counted(capsule_name=b"vireo.metric.v2"),
        'The native metric marker is of an unsupported version ("vireo.metric.v2"; this vireo reads "vireo.metric.v1").',
    ),
    "no magic number": (
        lambda: Counted(magic=1),
        "The native metric marker does not point to a vireo_metric_v1 structure (wrong magic number).",
    ),
    "version 2": (
        lambda: Counted(version=2),
        "The native metric structure is of version 2; this vireo reads version 1.",
    ),
    "version 0": (
        lambda: Counted(version=0),
        "The native metric structure is of version 0; this vireo reads version 1.",
    ),
    "no distance function": (
        lambda: Counted(with_function=False),
        "The native metric structure has no distance function.",
    ),
}


@pytest.mark.parametrize("kind", list(UNUSABLE_MARKERS))
def test_an_unusable_marker_is_refused_and_the_installed_distance_stays(kind):
    make, message = UNUSABLE_MARKERS[kind]
    points = line_points(5, 50)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(first_coordinate)
    index.add_list(points)
    metric = make()
    with pytest.raises(ValueError) as caught:
        index.set_distance_function(metric)
    assert str(caught.value) == message
    assert metric.calls == 0 and metric.native_calls == 0
    ids, arrays = index.nearest_k([5.0], 4)
    assert_same_neighbors(ids, arrays, brute_force_k(points, [5.0], 4, first_coordinate), points, first_coordinate, [5.0])


class InterruptedLookup(RaisingLookup):
    def __getattr__(self, attribute):
        raise KeyboardInterrupt


def test_ctrl_c_while_the_marker_is_looked_up_is_not_taken_for_a_missing_marker():
    index = NearestNeighborsGNAT(**DEEP)
    with pytest.raises(KeyboardInterrupt):
        index.set_distance_function(InterruptedLookup())


@pytest.mark.parametrize("kind", list(NOT_MARKERS))
def test_an_attribute_that_is_not_a_marker_means_an_ordinary_callable(kind):
    metric = NOT_MARKERS[kind]()
    points = line_points(4, 50)
    index = NearestNeighborsGNAT(**DEEP)
    index.set_distance_function(metric)
    index.add_list(points)
    for q in [[5.0], [60.0]]:
        ids, arrays = index.nearest_k(q, 4)
        assert_same_neighbors(ids, arrays, brute_force_k(points, q, 4, first_coordinate), points, first_coordinate, q)
    assert metric.calls > 0
    if isinstance(metric, FirstCoordinate):
        assert metric.native_calls == 0


# ---------------------------------------------------------------------------------------------
# The package


def test_the_package_reexports_the_extension_classes():
    assert vireo.NearestNeighborsGNAT is _vireo.NearestNeighborsGNAT
    assert vireo.Vector is _vireo.Vector
    assert vireo.metrics is metrics


def test_the_metrics_module_exports_the_six_metrics():
    assert sorted(metrics.__all__) == sorted(
        ["Metric", *METRICS, "CompiledMetric", "from_address", "from_numba", "RapidfuzzMetric", "rapidfuzz"]
    )
    for name in METRICS:
        metric = getattr(metrics, name)
        assert metric is getattr(vireo._metrics, name)
        assert isinstance(metric, metrics.Metric)
        assert metric.name == name
        assert repr(metric) == "vireo.metrics." + name


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_metrics_pickle_by_name_as_the_same_object(protocol):
    """A metric reaches another process (a Dask worker) as the module-level object, whatever
    module the extension lives in."""
    for name in METRICS:
        metric = getattr(metrics, name)
        data = pickle.dumps(metric, protocol=protocol)
        assert b"vireo._metrics" in data
        assert pickle.loads(data) is metric
