"""The Vector class: text form, reading by position, length, iteration, appending and clearing."""

import ast
import math
import os
import random
import textwrap
from fractions import Fraction

import numpy as np
import pytest

import _vireo
from _vireo import NearestNeighborsGNAT, Vector
from conftest import run_python, stable_id

INF = float("inf")
NAN = float("nan")


def make_vector(values):
    v = Vector()
    for x in values:
        v.push_back(x)
    return v


class AsFloat:
    """An object that only knows how to become a float."""

    def __float__(self):
        return 1.25


class AsIndex:
    """An object that only knows how to become an integer."""

    def __init__(self, value=7):
        self.value = value

    def __index__(self):
        return self.value


def module_env():
    """Environment for a child interpreter that must import the same _vireo as this one."""
    module_dir = os.path.dirname(os.path.abspath(_vireo.__file__))
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    paths = [tests_dir, module_dir, os.environ.get("PYTHONPATH", "")]
    return {"PYTHONPATH": os.pathsep.join(p for p in paths if p)}


def run_vector_script(body):
    """Run body in a fresh interpreter (Vector imported) and return the literal it prints last."""
    code = "from _vireo import Vector, NearestNeighborsGNAT\n" + textwrap.dedent(body)
    result = run_python(code, timeout=120, env=module_env())
    assert result.returncode == 0, "child failed (%d):\n%s" % (result.returncode, result.stderr)
    return ast.literal_eval(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- construction


def test_new_vector_is_empty():
    v = Vector()
    assert len(v) == 0
    assert repr(v) == ""
    assert str(v) == ""
    assert list(v) == []
    with pytest.raises(IndexError):
        v[0]


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), (([1.0, 2.0],), {}), ((None,), {}), ((), {"size": 3}), ((Vector(),), {})],
    ids=["int", "list", "None", "keyword", "vector"],
)
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Vector(*args, **kwargs)


# ---------------------------------------------------------------- __repr__


@pytest.mark.parametrize(
    "values, text",
    [
        ([1.0, 2.5], "1 2.5 "),
        ([0.1], "0.1 "),
        ([1e-07], "1e-07 "),
        ([1.23456789], "1.23457 "),
        ([1e6], "1e+06 "),
        ([-0.0], "-0 "),
        ([0.0], "0 "),
        ([INF], "inf "),
        ([-INF], "-inf "),
        ([NAN], "nan "),
        ([], ""),
        ([123456.0], "123456 "),
        ([999999.4], "999999 "),
        ([999999.5], "1e+06 "),
        ([0.0001], "0.0001 "),
        ([0.00001234], "1.234e-05 "),
        ([100.0], "100 "),
        ([-2.5, 0.5], "-2.5 0.5 "),
        ([1.0 / 3.0], "0.333333 "),
        ([123456789.0], "1.23457e+08 "),
        ([1e100], "1e+100 "),
        ([2.5e-300], "2.5e-300 "),
        ([5e-324], "4.94066e-324 "),
        ([1.7976931348623157e308], "1.79769e+308 "),
        ([3, True], "3 1 "),
    ],
)
def test_repr_table(values, text):
    v = make_vector(values)
    assert repr(v) == text
    assert str(v) == text


def test_repr_matches_general_notation_with_six_digits():
    rng = random.Random(20240611)
    values = []
    for _ in range(400):
        values.append(rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-12, 12))
        values.append(float(rng.randint(-10**7, 10**7)))
    v = make_vector(values)
    assert repr(v) == "".join("%g " % x for x in values)


def test_print_shows_the_repr_text(capsys):
    print(make_vector([1.0, 2.5]))
    assert capsys.readouterr().out == "1 2.5 \n"


# ---------------------------------------------------------------- __getitem__


VALUES = [1.5, -2.0, 1e-300]


@pytest.mark.parametrize(
    "index, expected",
    [
        (0, 1.5),
        (1, -2.0),
        (2, 1e-300),
        (np.int64(0), 1.5),
        (np.int32(1), -2.0),
        (np.uint8(2), 1e-300),
        (np.uint64(1), -2.0),
        (np.intp(2), 1e-300),
        (AsIndex(1), -2.0),
    ],
    ids=["0", "1", "last", "int64", "int32", "uint8", "uint64", "intp", "__index__"],
)
def test_getitem_reads_the_coordinate(index, expected):
    v = make_vector(VALUES)
    got = v[index]
    assert type(got) is float
    assert got == expected


@pytest.mark.parametrize(
    "values, index",
    [
        (VALUES, 3),
        (VALUES, 4),
        (VALUES, 1000),
        (VALUES, 2**64 - 1),
        (VALUES, np.int64(3)),
        ([], 0),
    ],
    ids=["length", "length+1", "far", "largest size_t", "numpy", "empty"],
)
def test_getitem_past_the_end_raises_index_error_with_empty_message(values, index):
    v = make_vector(values)
    with pytest.raises(IndexError) as excinfo:
        v[index]
    assert str(excinfo.value) == ""
    assert list(v) == values


@pytest.mark.parametrize(
    "index",
    [-1, -3, -(2**70), 1.0, 0.0, np.float64(0.0), slice(0, 2), slice(None), "0", None, 2**64, np.int64(-1), (0,), [0]],
    ids=lambda x: repr(x),
)
def test_getitem_refuses_indices_that_are_not_unsigned_integers(index):
    v = make_vector(VALUES)
    with pytest.raises(TypeError):
        v[index]
    assert list(v) == VALUES


def test_getitem_refuses_a_slice_written_as_syntax():
    v = make_vector(VALUES)
    with pytest.raises(TypeError):
        v[0:2]
    with pytest.raises(TypeError):
        v[::-1]


# ---------------------------------------------------------------- __len__


@pytest.mark.parametrize("n", [0, 1, 2, 7, 1000])
def test_len_counts_coordinates(n):
    values = [float(i) * 0.5 for i in range(n)]
    v = make_vector(values)
    assert len(v) == n
    assert [v[i] for i in range(len(v))] == values
    assert list(reversed(v)) == values[::-1]


def test_len_follows_push_back_and_clear():
    v = Vector()
    lengths = []
    for step in ["push", "push", "clear", "push", "clear", "clear", "push", "push", "push"]:
        if step == "push":
            v.push_back(1.0)
        else:
            v.clear()
        lengths.append(len(v))
    assert lengths == [1, 2, 0, 1, 0, 0, 1, 2, 3]


# ---------------------------------------------------------------- __iter__


@pytest.mark.parametrize("values", [[], [4.0], [1.0, 2.5], [NAN, INF, -0.0], [float(i) for i in range(300)]])
def test_iteration_yields_every_coordinate_as_float_in_order(values):
    v = make_vector(values)
    got = list(v)
    assert all(type(x) is float for x in got)
    assert [repr(x) for x in got] == [repr(x) for x in values]
    assert [repr(x) for x in v] == [repr(x) for x in got]  # a second pass yields the same again
    assert len(list(iter(v))) == len(values)


def test_iterator_protocol_and_exhaustion():
    v = make_vector([1.0, 2.0])
    it = iter(v)
    assert iter(it) is it
    assert type(it).__name__ == "iterator"
    assert next(it) == 1.0
    assert next(it) == 2.0
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert list(v) == [1.0, 2.0]


def test_empty_vector_iterator_stops_at_once_and_stays_stopped():
    it = iter(Vector())
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_iterators_are_independent():
    v = make_vector([1.0, 2.0, 3.0])
    first, second = iter(v), iter(v)
    assert first is not second
    assert next(first) == 1.0
    assert next(first) == 2.0
    assert next(second) == 1.0
    assert list(first) == [3.0]
    assert list(second) == [2.0, 3.0]


@pytest.mark.parametrize(
    "body, expected",
    [
        pytest.param(
            """
            import gc
            v = Vector()
            for x in (1.5, 2.5, 3.5):
                v.push_back(x)
            it = iter(v)
            del v
            gc.collect()
            junk = []
            for i in range(2000):
                w = Vector()
                for j in range(3):
                    w.push_back(-1.0)
                junk.append(w)
            print(list(it) + [next(it, "stop")])
            """,
            [1.5, 2.5, 3.5, "stop"],
            id="del-before-first-next",
        ),
        pytest.param(
            """
            import gc
            v = Vector()
            for x in range(5):
                v.push_back(float(x))
            it = iter(v)
            out = [next(it)]
            del v
            gc.collect()
            junk = [Vector() for _ in range(2000)]
            for w in junk:
                w.push_back(-7.0)
            print(out + list(it))
            """,
            [0.0, 1.0, 2.0, 3.0, 4.0],
            id="del-mid-iteration",
        ),
        pytest.param(
            """
            import gc
            index = NearestNeighborsGNAT()
            handle = index.add([1.0, 2.0])
            it = iter(handle)
            del handle
            del index
            gc.collect()
            junk = []
            for i in range(2000):
                w = Vector()
                w.push_back(-3.0)
                w.push_back(-4.0)
                junk.append(w)
            print(list(it))
            """,
            [1.0, 2.0],
            id="point-of-a-destroyed-index",
        ),
    ],
)
def test_iterator_keeps_its_vector_alive(body, expected):
    assert run_vector_script(body) == expected


# Iterating a Vector that is changed meanwhile: the iterator reads by position and checks the
# current length at every step; once it has stopped it stays stopped.
@pytest.mark.parametrize(
    "body, expected",
    [
        pytest.param(
            """
            v = Vector()
            for x in (1.0, 2.0, 3.0):
                v.push_back(x)
            it = iter(v)
            out = [next(it)]
            v.clear()
            out.append(next(it, "stop"))
            v.push_back(9.0)
            out.append(next(it, "stop"))
            print(out)
            """,
            [1.0, "stop", "stop"],
            id="clear-stops",
        ),
        pytest.param(
            """
            v = Vector()
            for x in (1.0, 2.0, 3.0):
                v.push_back(x)
            it = iter(v)
            out = [next(it)]
            v.clear()
            v.push_back(7.0)
            v.push_back(8.0)
            out.append(next(it, "stop"))
            out.append(next(it, "stop"))
            print(out)
            """,
            [1.0, 8.0, "stop"],
            id="clear-and-refill-reads-by-position",
        ),
        pytest.param(
            """
            v = Vector()
            v.push_back(1.0)
            v.push_back(2.0)
            it = iter(v)
            out = [next(it), next(it)]
            v.push_back(3.0)
            out.append(next(it, "stop"))
            out.append(next(it, "stop"))
            print(out)
            """,
            [1.0, 2.0, 3.0, "stop"],
            id="push-back-is-yielded",
        ),
        pytest.param(
            """
            v = Vector()
            it = iter(v)
            v.push_back(5.0)
            print([next(it, "stop"), next(it, "stop")])
            """,
            [5.0, "stop"],
            id="push-back-before-first-next",
        ),
        pytest.param(
            """
            v = Vector()
            v.push_back(1.0)
            it = iter(v)
            out = [next(it), next(it, "stop")]
            v.push_back(2.0)
            out.append(next(it, "stop"))
            v.push_back(3.0)
            out.append(next(it, "stop"))
            print(out)
            """,
            [1.0, "stop", "stop", "stop"],
            id="exhausted-stays-exhausted",
        ),
        pytest.param(
            """
            it = iter(Vector())
            out = [next(it, "stop")]
            print(out)
            """,
            ["stop"],
            id="empty",
        ),
        pytest.param(
            """
            v = Vector()
            for x in (1.0, 2.0, 3.0, 4.0):
                v.push_back(x)
            out = []
            for x in v:
                out.append(x)
                if x == 2.0:
                    v.clear()
                    for y in (10.0, 20.0, 30.0):
                        v.push_back(y)
            print(out)
            """,
            [1.0, 2.0, 30.0],
            id="for-loop-replaces-contents",
        ),
        pytest.param(
            """
            v = Vector()
            for x in (1.0, 2.0, 3.0):
                v.push_back(x)
            out = []
            for x in v:
                out.append(x)
                v.clear()
            print(out + [len(v)])
            """,
            [1.0, 0],
            id="for-loop-clears",
        ),
        pytest.param(
            """
            v = Vector()
            v.push_back(0.0)
            out = []
            for x in v:
                out.append(x)
                if len(v) < 3000:
                    v.push_back(x + 1.0)
            print((out == [float(i) for i in range(3000)], len(out), len(v)))
            """,
            (True, 3000, 3000),
            id="for-loop-appends-through-many-reallocations",
        ),
        pytest.param(
            """
            v = Vector()
            v.push_back(1.0)
            it = iter(v)
            out = [next(it)]
            for i in range(5000):
                v.push_back(float(i))
            out.append(next(it))
            v.clear()
            out.append(next(it, "stop"))
            print(out)
            """,
            [1.0, 0.0, "stop"],
            id="growth-between-steps-then-clear",
        ),
    ],
)
def test_iteration_while_the_vector_changes(body, expected):
    assert run_vector_script(body) == expected


# ---------------------------------------------------------------- push_back


@pytest.mark.parametrize(
    "value, expected",
    [
        (2.5, 2.5),
        (0.1, 0.1),
        (5e-324, 5e-324),
        (1.7976931348623157e308, 1.7976931348623157e308),
        (-0.0, -0.0),
        (INF, INF),
        (-INF, -INF),
        (3, 3.0),
        (-7, -7.0),
        (2**60, float(2**60)),
        (True, 1.0),
        (False, 0.0),
        (AsFloat(), 1.25),
        (AsIndex(7), 7.0),
        (Fraction(1, 4), 0.25),
        (np.float64(0.1), 0.1),
        (np.float32(0.5), 0.5),
        (np.int64(-4), -4.0),
        (np.uint8(200), 200.0),
    ],
    ids=lambda x: type(x).__name__ + ":" + stable_id(x),
)
def test_push_back_converts_to_double(value, expected):
    v = make_vector([9.0])
    assert v.push_back(value) is None
    assert len(v) == 2
    got = v[1]
    assert type(got) is float
    assert got == expected
    assert math.copysign(1.0, got) == math.copysign(1.0, expected)
    assert v[0] == 9.0


def test_push_back_nan():
    v = Vector()
    v.push_back(NAN)
    assert math.isnan(v[0])
    assert repr(v) == "nan "


@pytest.mark.parametrize(
    "value",
    ["1.0", "", b"1", [1.0], [], (1.0,), None, object(), {}, Vector()],
    ids=lambda x: type(x).__name__ + ":" + stable_id(x),
)
def test_push_back_refuses_values_without_float_conversion(value):
    v = make_vector([1.0, 2.0])
    with pytest.raises(TypeError):
        v.push_back(value)
    assert list(v) == [1.0, 2.0]
    assert repr(v) == "1 2 "


@pytest.mark.parametrize("args", [(), (1.0, 2.0)], ids=["none", "two"])
def test_push_back_takes_exactly_one_value(args):
    v = Vector()
    with pytest.raises(TypeError):
        v.push_back(*args)
    assert len(v) == 0


# ---------------------------------------------------------------- clear


def test_clear_empties_and_the_vector_stays_usable():
    v = make_vector([1.0, 2.0, 3.0])
    assert v.clear() is None
    assert len(v) == 0
    assert repr(v) == ""
    assert list(v) == []
    with pytest.raises(IndexError):
        v[0]
    v.push_back(4.0)
    assert list(v) == [4.0]
    assert v[0] == 4.0
    assert repr(v) == "4 "


def test_clear_on_an_empty_vector_and_repeated_cycles():
    v = Vector()
    v.clear()
    v.clear()
    assert len(v) == 0
    for cycle in range(5):
        for i in range(cycle + 1):
            v.push_back(float(cycle * 10 + i))
        assert list(v) == [float(cycle * 10 + i) for i in range(cycle + 1)]
        v.clear()
        assert len(v) == 0


# ---------------------------------------------------------------- shared points


def test_vector_returned_by_add_is_the_stored_point():
    index = NearestNeighborsGNAT()
    handle = index.add([1.0, 2.0])
    assert type(handle) is Vector
    assert repr(handle) == "1 2 "
    handle.push_back(3.0)
    stored = index.list()
    assert len(stored) == 1
    assert stored[0].tolist() == [1.0, 2.0, 3.0]
    handle.clear()
    assert index.list()[0].shape == (0,)
    assert index.size() == 1
    handle.push_back(5.0)
    del index
    assert list(handle) == [5.0], "a handle keeps its point alive after the index is gone"


def test_vectors_returned_by_add_list_share_their_points():
    index = NearestNeighborsGNAT()
    handles = index.add_list([[1.0], [2.0, 3.0]])
    assert [list(h) for h in handles] == [[1.0], [2.0, 3.0]]
    handles[1].push_back(4.0)
    assert sorted(a.tolist() for a in index.list()) == [[1.0], [2.0, 3.0, 4.0]]
    handles[0].clear()
    assert [a.tolist() for a in index.list()] == [[], [2.0, 3.0, 4.0]]
