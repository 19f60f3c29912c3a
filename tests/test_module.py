"""The _vireo module: its contents, method registration, argument matching and conversion, error
translation, lazy loading of NumPy and the interpreter version check at import."""

import ast
import decimal
import fractions
import math
import os
import pydoc
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _vireo
from _vireo import NearestNeighborsGNAT, Vector
from conftest import Boom, CountingDistance, euclidean, make_index, manhattan, random_points, run_python, stable_id

UINT32_MAX = 4294967295
BUILD_VERSION = "%d.%d" % sys.version_info[:2]

VECTOR_METHODS = ["__init__", "__repr__", "__getitem__", "__len__", "__iter__", "push_back", "clear"]
INDEX_METHODS = [
    "__init__",
    "set_distance_function",
    "set_seed",
    "add",
    "add_list",
    "remove",
    "clear",
    "size",
    "nearest",
    "nearest_k",
    "nearest_r",
    "save",
    "load",
    "list",
]
# Attributes that Python or pybind11 put into every class dictionary by themselves.
CLASS_HOUSEKEEPING = {"__module__", "__doc__", "_pybind11_conduit_v1_"}
MODULE_HOUSEKEEPING = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def module_dir():
    return os.path.dirname(os.path.abspath(_vireo.__file__))


def child_env(*front, **extra):
    """Environment for a child interpreter that imports the same _vireo as this one."""
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    paths = list(front) + [tests_dir, module_dir(), os.environ.get("PYTHONPATH", "")]
    env = {"PYTHONPATH": os.pathsep.join(p for p in paths if p)}
    env.update(extra)
    return env


THREE_POINTS = [[0.0], [1.0], [3.0]]  # one leaf: filling it measures nothing


def saved_text(index, path):
    """The file index saves at path, as text: what a refused call must leave as it was."""
    index.save(str(path))
    return path.read_text()


def read_parameters(index, path):
    index.save(str(path))
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[0] == "GNAT parameters:"
    return dict(line.split(": ") for line in lines[1:10])


# ---------------------------------------------------------------- module contents


def test_module_holds_exactly_the_two_classes():
    list(iter(Vector()))  # pybind11 makes its iterator class on the first iteration
    names = list(vars(_vireo))
    assert [n for n in names if not n.startswith("__")] == ["Vector", "NearestNeighborsGNAT"]
    assert set(n for n in names if n.startswith("__")) <= MODULE_HOUSEKEEPING
    assert _vireo.__doc__ is None
    assert _vireo.__name__ == "_vireo"


@pytest.mark.parametrize("cls", [Vector, NearestNeighborsGNAT], ids=lambda c: c.__name__)
def test_classes_have_no_docstring_and_no_registered_base(cls):
    assert cls.__module__ == "_vireo"
    assert cls.__doc__ is None
    assert len(cls.__mro__) == 3
    assert cls.__mro__[1].__name__ == "pybind11_object"
    assert cls.__mro__[2] is object


@pytest.mark.parametrize(
    "cls, methods", [(Vector, VECTOR_METHODS), (NearestNeighborsGNAT, INDEX_METHODS)], ids=["Vector", "NearestNeighborsGNAT"]
)
def test_methods_are_registered_in_order_and_nothing_else(cls, methods):
    names = list(vars(cls))
    assert [n for n in names if n in methods] == methods
    assert set(names) - set(methods) <= CLASS_HOUSEKEEPING
    assert "_pybind11_conduit_v1_" in names


def one_coordinate_vector():
    v = Vector()
    v.push_back(1.0)
    return v


# (make an object, one of its methods, what the object still answers afterwards)
OBJECTS = {
    "NearestNeighborsGNAT": (NearestNeighborsGNAT, "size", lambda index: index.size() == 0),
    "Vector": (one_coordinate_vector, "push_back", lambda v: list(v) == [1.0]),
}


@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_objects_take_no_dynamic_attributes_and_export_no_buffer(name):
    make, method, still_answers = OBJECTS[name]
    thing = make()
    with pytest.raises(AttributeError):
        thing.label = "x"
    with pytest.raises(AttributeError):
        setattr(thing, method, None)
    assert not hasattr(thing, "__dict__")
    with pytest.raises(TypeError):
        memoryview(thing)
    assert still_answers(thing)


# ---------------------------------------------------------------- docstrings and signatures

SIGNATURE = re.compile(r"^(?P<name>\w+)\((?P<params>.*)\) -> (?P<result>.+)$")
PARAMETER = re.compile(r"(?:^|, )(\w+): ")

# Kinds of parameter types, as pybind11 spells them (numbers are spelled differently by pybind11
# releases: "int" or "typing.SupportsInt | ...", "float" or "typing.SupportsFloat | ...").
KINDS = {
    "uint": re.compile(r"^(int|typing\.SupportsInt\b.*)$"),
    "double": re.compile(r"^(float|typing\.SupportsFloat\b.*)$"),
    "bool": re.compile(r"^bool$"),
    "str": re.compile(r"^str$"),
    "object": re.compile(r"^object$"),
    "Vector": re.compile(r"^_vireo\.Vector$"),
    "callable": re.compile(r"^(\w+\.)*Callable\b.*$"),
}

SIGNATURES = {
    (Vector, "__init__"): ([], "None"),
    (Vector, "__repr__"): ([], "str"),
    (Vector, "__getitem__"): ([("arg0", "uint")], "float"),
    (Vector, "__len__"): ([], "int"),
    (Vector, "__iter__"): ([], "Iterator[float]"),
    (Vector, "push_back"): ([("arg0", "double")], "None"),
    (Vector, "clear"): ([], "None"),
    (NearestNeighborsGNAT, "__init__"): (
        [
            ("degree", "uint"),
            ("min_degree", "uint"),
            ("max_degree", "uint"),
            ("max_num_pts_per_leaf", "uint"),
            ("removed_cache_size", "uint"),
            ("rebalancing", "bool"),
        ],
        "None",
    ),
    (NearestNeighborsGNAT, "set_distance_function"): ([("arg0", "callable")], "None"),
    (NearestNeighborsGNAT, "set_seed"): ([("arg0", "uint")], "None"),
    (NearestNeighborsGNAT, "add"): ([("data", "object")], "_vireo.Vector"),
    (NearestNeighborsGNAT, "add_list"): ([("data_list", "object")], "list[_vireo.Vector]"),
    (NearestNeighborsGNAT, "remove"): ([("point_ptr", "Vector")], "bool"),
    (NearestNeighborsGNAT, "clear"): ([], "None"),
    (NearestNeighborsGNAT, "size"): ([], "int"),
    (NearestNeighborsGNAT, "nearest"): ([("data", "object")], "tuple"),
    (NearestNeighborsGNAT, "nearest_k"): ([("data", "object"), ("k", "uint")], "tuple"),
    (NearestNeighborsGNAT, "nearest_r"): ([("data", "object"), ("radius", "double")], "tuple"),
    (NearestNeighborsGNAT, "save"): ([("filename", "str")], "None"),
    (NearestNeighborsGNAT, "load"): ([("filename", "str")], "None"),
    (NearestNeighborsGNAT, "list"): ([], "list"),
}


def parse_signature(cls, name):
    doc = getattr(cls, name).__doc__
    assert doc is not None
    line = doc.strip().split("\n")[0]
    match = SIGNATURE.match(line)
    assert match, line
    assert match.group("name") == name
    params = match.group("params")
    names = PARAMETER.findall(params)
    pieces = re.split(r"(?:^|, )(?=\w+: )", params)
    types = {}
    defaults = {}
    for piece in filter(None, pieces):
        pname, _, rest = piece.partition(": ")
        ptype, _, default = rest.partition(" = ")
        types[pname] = ptype
        if default:
            defaults[pname] = default
    return names, types, defaults, match.group("result")


@pytest.mark.parametrize("cls, name", list(SIGNATURES), ids=lambda x: getattr(x, "__name__", x))
def test_signature_names_types_and_result(cls, name):
    expected_params, expected_result = SIGNATURES[(cls, name)]
    names, types, defaults, result = parse_signature(cls, name)
    assert names == ["self"] + [p for p, _ in expected_params]
    assert types["self"] == "_vireo." + cls.__name__
    for pname, kind in expected_params:
        assert KINDS[kind].match(types[pname]), (pname, types[pname])
    if expected_result == "Iterator[float]":
        assert result.endswith("Iterator[float]")
    else:
        assert result == expected_result
    if (cls, name) != (NearestNeighborsGNAT, "__init__"):
        assert defaults == {}


def test_constructor_defaults_in_the_signature():
    _, _, defaults, _ = parse_signature(NearestNeighborsGNAT, "__init__")
    assert defaults == {
        "degree": "8",
        "min_degree": "4",
        "max_degree": "12",
        "max_num_pts_per_leaf": "50",
        "removed_cache_size": "500",
        "rebalancing": "False",
    }


@pytest.mark.parametrize(
    "cls, name",
    [(Vector, m) for m in VECTOR_METHODS] + [(NearestNeighborsGNAT, m) for m in INDEX_METHODS],
    ids=lambda x: getattr(x, "__name__", x),
)
def test_only_remove_has_a_docstring(cls, name):
    doc = getattr(cls, name).__doc__
    lines = doc.rstrip("\n").split("\n")
    assert lines[0].startswith(name + "(")
    if (cls, name) == (NearestNeighborsGNAT, "remove"):
        assert lines[1:] == ["", "Remove a point using its pointer/handle."]
    else:
        assert lines[1:] == []


def test_help_shows_the_docstring_of_remove():
    text = pydoc.render_doc(NearestNeighborsGNAT.remove, renderer=pydoc.plaintext)
    assert "Remove a point using its pointer/handle." in text
    assert "point_ptr" in text


# ---------------------------------------------------------------- argument matching


def test_unnamed_parameters_are_positional_only():
    index = NearestNeighborsGNAT()
    assert index.set_seed(3) is None
    for call in [
        lambda: index.set_seed(seed=3),
        lambda: index.set_seed(arg0=3),
        lambda: index.set_distance_function(f=euclidean),
        lambda: index.set_distance_function(arg0=euclidean),
    ]:
        with pytest.raises(TypeError):
            call()
    v = Vector()
    for call in [lambda: v.push_back(value=1.0), lambda: v.push_back(arg0=1.0), lambda: v.__getitem__(index=0)]:
        with pytest.raises(TypeError):
            call()
    assert len(v) == 0


def test_failed_keyword_call_installs_no_distance_function():
    index = NearestNeighborsGNAT()
    index.add_list([[0.0], [1.0]])
    with pytest.raises(TypeError):
        index.set_distance_function(f=euclidean)
    with pytest.raises(RuntimeError):
        index.nearest([0.5])
    assert index.set_distance_function(euclidean) is None
    assert index.nearest([0.9])[0] == 1


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"data": [0.0], "k": 2}),
        ((), {"k": 2, "data": [0.0]}),
        (([0.0],), {"k": 2}),
        (([0.0], 2), {}),
    ],
    ids=["keywords", "keywords-reversed", "mixed", "positional"],
)
def test_nearest_k_matches_keywords(args, kwargs):
    index = make_index(THREE_POINTS)[0]
    ids, arrays = index.nearest_k(*args, **kwargs)
    assert ids == [0, 1]
    assert [a.tolist() for a in arrays] == [[0.0], [1.0]]


def test_named_parameters_accept_keywords(tmp_path):
    index = NearestNeighborsGNAT()
    index.set_distance_function(euclidean)
    handle = index.add(data=[0.0])
    handles = index.add_list(data_list=[[1.0], [3.0]])
    assert len(handles) == 2
    assert index.size() == 3
    assert index.nearest(data=[2.9])[0] == 2
    assert index.nearest_r(data=[0.0], radius=1.5)[0] == [0, 1]
    assert index.nearest_r([0.0], radius=1.5)[0] == [0, 1]
    path = str(tmp_path / "index.txt")
    index.save(filename=path)
    assert index.remove(point_ptr=handle) is True
    assert index.size() == 2
    loaded = NearestNeighborsGNAT()
    loaded.load(filename=path)
    assert loaded.size() == 3


@pytest.mark.parametrize(
    "call",
    [
        lambda i, h: i.add(point=[1.0]),
        lambda i, h: i.add([1.0], [2.0]),
        lambda i, h: i.add(),
        lambda i, h: i.add([1.0], data=[2.0]),
        lambda i, h: i.add_list(data=[[1.0]]),
        lambda i, h: i.remove(handle=h),
        lambda i, h: i.remove(),
        lambda i, h: i.nearest_k([0.0]),
        lambda i, h: i.nearest_k(data=[0.0], n=2),
        lambda i, h: i.nearest_k([0.0], 2, 3),
        lambda i, h: i.nearest_r(data=[0.0], r=1.0),
        lambda i, h: i.nearest_r([0.0], 1.0, 2.0),
        lambda i, h: i.nearest(query=[0.0]),
        lambda i, h: i.size(1),
        lambda i, h: i.clear(True),
        lambda i, h: i.list(None),
        lambda i, h: i.save(path="x.txt"),
        lambda i, h: i.load(),
        lambda i, h: NearestNeighborsGNAT.size(Vector()),
        lambda i, h: NearestNeighborsGNAT.add(None, [1.0]),
        lambda i, h: Vector.push_back(i, 1.0),
    ],
    ids=[
        "add-unknown-keyword",
        "add-surplus",
        "add-missing",
        "add-twice",
        "add_list-unknown-keyword",
        "remove-unknown-keyword",
        "remove-missing",
        "nearest_k-missing-k",
        "nearest_k-unknown-keyword",
        "nearest_k-surplus",
        "nearest_r-unknown-keyword",
        "nearest_r-surplus",
        "nearest-unknown-keyword",
        "size-surplus",
        "clear-surplus",
        "list-surplus",
        "save-unknown-keyword",
        "load-missing",
        "wrong-self-vector",
        "wrong-self-none",
        "vector-method-on-index",
    ],
)
def test_mismatched_calls_raise_type_error_and_change_nothing(call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    counting = CountingDistance()
    index = make_index(THREE_POINTS, counting)[0]
    handle = index.add([5.0])
    counting.reset()
    with pytest.raises(TypeError):
        call(index, handle)
    assert counting.count == 0
    assert index.size() == 4
    assert sorted(a.tolist() for a in index.list()) == [[0.0], [1.0], [3.0], [5.0]]
    assert list(tmp_path.iterdir()) == []


def test_mismatch_message_names_the_method():
    index = NearestNeighborsGNAT()
    with pytest.raises(TypeError) as excinfo:
        index.set_seed(-1)
    assert "set_seed" in str(excinfo.value)


# ---------------------------------------------------------------- argument conversion


class AsIndex:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"AsIndex({self.value!r})"

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((6,), {"rebalancing": True}),
        ((), {"rebalancing": None}),
        ((), {"rebalancing": np.bool_(True)}),
        ((), {"rebalancing": np.bool_(False)}),
        ((), {"rebalancing": 1}),
        ((), {"rebalancing": 0.0}),
        ((8, 4, 12, 50, 500, False), {}),
        ((1 << 20,), {}),
        ((), {"min_degree": UINT32_MAX, "max_degree": UINT32_MAX, "removed_cache_size": UINT32_MAX}),
        ((), {"max_num_pts_per_leaf": UINT32_MAX, "rebalancing": True}),
        ((np.int64(6),), {"max_num_pts_per_leaf": np.uint32(10)}),
        ((AsIndex(5),), {}),
        ((1,), {}),
        ((), {"max_degree": 0, "max_num_pts_per_leaf": 0, "removed_cache_size": 0}),
    ],
    ids=[
        "defaults",
        "degree-by-position-rebalancing-by-keyword",
        "rebalancing-None",
        "rebalancing-numpy-true",
        "rebalancing-numpy-false",
        "rebalancing-int",
        "rebalancing-float",
        "all-positional",
        "degree-largest",
        "others-largest",
        "leaf-largest",
        "numpy-integers",
        "__index__",
        "degree-1",
        "zero-max-degree-leaf-and-cache",
    ],
)
def test_constructions_that_succeed(args, kwargs):
    index = NearestNeighborsGNAT(*args, **kwargs)
    assert type(index) is NearestNeighborsGNAT
    size = index.size()
    assert type(size) is int
    assert size == 0


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((-1,), {}),
        ((8.0,), {}),
        ((np.float64(8.0),), {}),
        (("8",), {}),
        ((None,), {}),
        ((UINT32_MAX + 1,), {}),
        ((), {"min_degree": -1}),
        ((), {"max_degree": 2**64}),
        ((), {"max_num_pts_per_leaf": 50.0}),
        ((), {"removed_cache_size": UINT32_MAX + 1}),
        ((), {"rebalancing": "yes"}),
        ((), {"rebalancing": ""}),
        ((), {"rebalancing": [True]}),
        ((8, 4, 12, 50, 500, False, 1), {}),
        ((6,), {"degree": 7}),
        ((), {"dgree": 6}),
    ],
    ids=[
        "negative",
        "float",
        "numpy-float",
        "str",
        "None",
        "above-32-bits",
        "min-degree-negative",
        "max-degree-above-64-bits",
        "leaf-float",
        "cache-above-32-bits",
        "rebalancing-str",
        "rebalancing-empty-str",
        "rebalancing-list",
        "seven-positional",
        "degree-twice",
        "unknown-keyword",
    ],
)
def test_constructions_that_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        NearestNeighborsGNAT(*args, **kwargs)


def test_degree_zero_is_refused():
    with pytest.raises(ValueError):
        NearestNeighborsGNAT(0)
    with pytest.raises(ValueError):
        NearestNeighborsGNAT(degree=0, min_degree=0)


@pytest.mark.parametrize("degree", [(1 << 20) + 1, UINT32_MAX])
def test_a_degree_whose_ranges_could_not_be_saved_is_refused(degree):
    # A root keeps a range per child it may get, and a saved file writes them all.
    with pytest.raises(ValueError, match="at most 1048576"):
        NearestNeighborsGNAT(degree)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ("8", "4", "12", "50", str(UINT32_MAX), "500")),
        ((6,), {"rebalancing": True}, ("6", "4", "12", "50", "300", "500")),
        ((), {"rebalancing": None}, ("8", "4", "12", "50", str(UINT32_MAX), "500")),
        ((), {"rebalancing": np.bool_(True)}, ("8", "4", "12", "50", "400", "500")),
        ((5, 3, 9, 20, 77, True), {}, ("5", "3", "9", "20", "100", "77")),
        (
            (),
            {
                "rebalancing": True,
                "removed_cache_size": 7,
                "max_num_pts_per_leaf": 11,
                "max_degree": 13,
                "min_degree": 2,
                "degree": 3,
            },
            ("3", "2", "13", "11", "33", "7"),
        ),
        ((2, 5, 1), {}, ("2", "2", "2", "50", str(UINT32_MAX), "500")),
        ((1 << 20,), {"max_num_pts_per_leaf": 4097, "rebalancing": True}, ("1048576", "4", "1048576", "4097", "1048576", "500")),
    ],
    ids=[
        "defaults",
        "degree-6-rebalancing",
        "rebalancing-None",
        "rebalancing-numpy",
        "all-positional",
        "all-keywords",
        "degree-bounds",
        "rebuild-size-wraps",
    ],
)
def test_constructor_passes_its_values_in_order(tmp_path, args, kwargs, expected):
    params = read_parameters(NearestNeighborsGNAT(*args, **kwargs), tmp_path / "index.txt")
    got = tuple(params[k] for k in ["degree", "minDegree", "maxDegree", "maxNumPtsPerLeaf", "rebuildSize", "removedCacheSize"])
    assert got == expected
    assert (params["size"], params["offset"], params["nextDataIndex"]) == ("0", "0", "0")


@pytest.mark.parametrize("seed", [0, 3, UINT32_MAX, np.uint32(7), AsIndex(9)], ids=stable_id)
def test_set_seed_accepts_unsigned_32_bit_values(seed):
    assert NearestNeighborsGNAT().set_seed(seed) is None


@pytest.mark.parametrize("seed", [-1, UINT32_MAX + 1, 3.0, "3", None], ids=stable_id)
def test_set_seed_refuses_other_values(seed):
    with pytest.raises(TypeError):
        NearestNeighborsGNAT().set_seed(seed)


@pytest.mark.parametrize("k", [-1, 2.5, 2.0, "2", None, 2**64], ids=stable_id)
@pytest.mark.parametrize("where", ["one-leaf", "split-tree"])
def test_k_converts_as_unsigned_integer(k, where):
    counting = CountingDistance()
    index = make_index(THREE_POINTS, counting)[0] if where == "one-leaf" else grid_index()[0]
    index.set_distance_function(counting)
    counting.reset()
    with pytest.raises(TypeError):
        index.nearest_k([0.0], k)
    assert counting.count == 0


@pytest.mark.parametrize("k", [2, np.int64(2), np.uint32(2), AsIndex(2)], ids=stable_id)
def test_k_accepts_integers(k):
    ids, arrays = make_index(THREE_POINTS)[0].nearest_k([0.0], k)
    assert ids == [0, 1]
    assert [a.tolist() for a in arrays] == [[0.0], [1.0]]


@pytest.mark.parametrize("radius", [1, 1.5, True, np.float32(1.5), np.int64(1), AsIndex(1)], ids=stable_id)
def test_radius_converts_as_double(radius):
    # an integer radius is inclusive like any other: the point at distance exactly 1 is in
    index = make_index(THREE_POINTS)[0]
    ids, _ = index.nearest_r([0.0], radius)
    assert ids == [0, 1]


@pytest.mark.parametrize("radius", ["1", None, [1.0]], ids=stable_id)
def test_radius_refuses_non_numbers(radius):
    counting = CountingDistance()
    index = make_index(THREE_POINTS, counting)[0]
    counting.reset()
    with pytest.raises(TypeError):
        index.nearest_r([0.0], radius)
    assert counting.count == 0


NAMES = {"ascii": "index.txt", "non-ascii": "índice-ü.gnat"}
NAME_FORMS = {"str": str, "bytes": os.fsencode, "bytearray": lambda name: bytearray(os.fsencode(name))}


@pytest.mark.parametrize("form", sorted(NAME_FORMS))
@pytest.mark.parametrize("name", sorted(NAMES))
def test_file_names_convert_from_str_and_bytes(tmp_path, monkeypatch, name, form):
    name = NAMES[name]
    if not name.isascii() and sys.getfilesystemencoding().lower() not in ("utf-8", "utf8"):
        pytest.skip("needs a UTF-8 file system encoding")
    monkeypatch.chdir(tmp_path)
    index = make_index(THREE_POINTS)[0]
    index.save(NAME_FORMS[form](name))
    assert os.listdir(b".") == [name.encode("utf-8")]
    index.save(str(tmp_path / "reference.txt"))
    assert (tmp_path / name).read_bytes() == (tmp_path / "reference.txt").read_bytes()
    for absolute in (False, True):
        written = str(tmp_path / name) if absolute else name
        fresh = NearestNeighborsGNAT()
        fresh.load(NAME_FORMS[form](written))
        assert fresh.size() == 3


def test_path_objects_are_not_file_names(tmp_path):
    index = make_index(THREE_POINTS)[0]
    with pytest.raises(TypeError):
        index.save(tmp_path / "index.txt")
    assert list(tmp_path.iterdir()) == []
    index.save(str(tmp_path / "index.txt"))
    with pytest.raises(TypeError):
        index.load(tmp_path / "index.txt")
    assert index.size() == 3


@pytest.mark.parametrize("function", [None, 3, "euclidean", [euclidean]], ids=stable_id)
def test_set_distance_function_refuses_non_callables_and_keeps_the_old_one(function):
    # a split tree of 60 points: a refused function must not rebuild it either
    counting = CountingDistance()
    points = random_points(60, seed=64, low=-100.0, high=100.0)
    index, _ = make_index(points, counting)
    before = stored(index)
    counting.reset()
    with pytest.raises(TypeError):
        index.set_distance_function(function)
    assert counting.count == 0
    assert stored(index) == before
    assert index.nearest(points[17])[0] == 17
    assert counting.count > 0, "the installed function stays in force"


def test_remove_takes_only_a_vector():
    counting = CountingDistance()
    index = make_index(THREE_POINTS, counting)[0]
    counting.reset()
    for wrong in [[0.0], np.array([0.0]), 0, "v"]:
        with pytest.raises(TypeError):
            index.remove(wrong)
    assert index.size() == 3
    assert counting.count == 0


# ---------------------------------------------------------------- point conversion

# What add, add_list and the three queries do with a point: every operation converts it the
# same way, so each case runs through all of them.


class ListSubclass(list):
    pass


class ArraySubclass(np.ndarray):
    pass


class Unconvertible:
    pass


POINT_OPERATIONS = ["add", "add_list", "nearest", "nearest_k", "nearest_r"]
QUERIES = {
    "nearest": lambda index, point: index.nearest(point),
    "nearest_k": lambda index, point: index.nearest_k(point, 3),
    "nearest_r": lambda index, point: index.nearest_r(point, math.inf),
}
GRID = [[float(x), float(y)] for x in range(5) for y in range(5)]
SPLITTING = dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4)

# (id, make the point, its coordinates as the index stores them)
ACCEPTED_POINTS = [
    ("float-list", lambda: [0.0, 1.0], (0.0, 1.0)),
    ("int-list", lambda: [0, 1], (0.0, 1.0)),
    ("float64-array", lambda: np.array([0.0, 1.0]), (0.0, 1.0)),
    ("int-array", lambda: np.array([1, 2, 3]), (1.0, 2.0, 3.0)),
    ("strided-view", lambda: np.arange(6.0)[::2], (0.0, 2.0, 4.0)),
    ("strided-view-of-pairs", lambda: np.array([0.0, 5.0, 1.0, 5.0])[::2], (0.0, 1.0)),
    ("reversed-view", lambda: np.arange(3.0)[::-1], (2.0, 1.0, 0.0)),
    ("column-view", lambda: np.arange(6.0).reshape(2, 3)[:, 1], (1.0, 4.0)),
    ("float32-array", lambda: np.array([0.5, 1.5], dtype=np.float32), (0.5, 1.5)),
    ("bool-array", lambda: np.array([True, False]), (1.0, 0.0)),
    ("array-subclass", lambda: np.arange(2.0).view(ArraySubclass), (0.0, 1.0)),
    ("empty-list", lambda: [], ()),
    ("empty-array", lambda: np.empty(0), ()),
    ("mixed-list", lambda: [1, 2.5, True], (1.0, 2.5, 1.0)),
    ("numpy-scalars", lambda: [np.float64(1.5), np.int32(2), np.float32(0.25)], (1.5, 2.0, 0.25)),
    ("float-convertible", lambda: [fractions.Fraction(1, 4), decimal.Decimal("0.5")], (0.25, 0.5)),
    ("index-convertible", lambda: [AsIndex(3)], (3.0,)),
    ("list-subclass", lambda: ListSubclass([1.0, 2.0]), (1.0, 2.0)),
    ("extreme-values", lambda: [1e308, -0.0, math.inf, 5e-324], (1e308, -0.0, math.inf, 5e-324)),
]


def stored(index):
    """The index's list() as tuples, in list() order."""
    return [tuple(a.tolist()) for a in index.list()]


def grid_index():
    """A split tree over GRID under manhattan, and its counting distance (reset)."""
    counting = CountingDistance(manhattan)
    index = NearestNeighborsGNAT(**SPLITTING)
    index.set_distance_function(counting)
    index.add_list(GRID)
    counting.reset()
    return index, counting


def answer(result, query):
    """A query's answer as its distances and, for a radius, its ids: what ties cannot reorder."""
    ids, arrays = result if isinstance(result[0], list) else ([result[0]], [result[1]])
    assert [a.tolist() for a in arrays] == [GRID[i] for i in ids]
    return sorted(manhattan(query, a) for a in arrays), sorted(ids) if len(ids) == len(GRID) else None


@pytest.mark.parametrize("operation", POINT_OPERATIONS)
@pytest.mark.parametrize("make, expected", [a[1:] for a in ACCEPTED_POINTS], ids=[a[0] for a in ACCEPTED_POINTS])
def test_accepted_points_convert_to_their_doubles(operation, make, expected):
    if operation in ("add", "add_list"):
        counting = CountingDistance()
        index = NearestNeighborsGNAT()
        index.set_distance_function(counting)
        if operation == "add":
            handle = index.add(make())
            assert isinstance(handle, Vector)
            assert tuple(handle) == expected
            index.add(make())
        else:
            handles = index.add_list([make()])
            assert isinstance(handles, list) and [tuple(h) for h in handles] == [expected]
            index.add_list([make()])
        assert stored(index) == [expected, expected]
        assert [a.shape for a in index.list()] == [(len(expected),)] * 2
        assert counting.count == 0
        return
    # A query: the callable sees the converted query first in every call, and the answer is
    # the one the same coordinates give as a list of floats.
    index, counting = grid_index()
    got = QUERIES[operation](index, make())
    assert counting.calls and {a for a, _ in counting.calls} == {expected}
    assert answer(got, expected) == answer(QUERIES[operation](index, list(expected)), expected)


def test_add_copies_its_input():
    index = NearestNeighborsGNAT()
    array = np.array([1.0, 2.0])
    values = [3.0, 4.0]
    index.add(array)
    index.add(values)
    array[0] = 99.0
    values[0] = 99.0
    rows = np.array([[5.0, 6.0]])
    index.add_list(rows)
    rows[0, 0] = 99.0
    assert stored(index) == [(1.0, 2.0), (3.0, 4.0), (5.0, 6.0)]


CAST_ERROR = "Unable to cast Python instance of type "
NOT_A_POINT = "Data point must be a 1D NumPy array or a list of floats."
NOT_1D = "Data point NumPy array must be 1D."
NOT_2D = "add_list expects a 2D NumPy array or a list of 1D arrays/lists."

# (id, make the point, the exception, its message: exact, or its start where it ends in a space)
REFUSED_POINTS = [
    ("tuple", lambda: (1.0, 2.0), ValueError, NOT_A_POINT),
    ("2d-array", lambda: np.zeros((1, 3)), ValueError, NOT_1D),
    ("0d-array", lambda: np.array(1.0), ValueError, NOT_1D),
    ("numpy-scalar", lambda: np.float64(1.0), ValueError, NOT_A_POINT),
    ("none", lambda: None, ValueError, NOT_A_POINT),
    ("float", lambda: 1.0, ValueError, NOT_A_POINT),
    ("string", lambda: "12", ValueError, NOT_A_POINT),
    ("vector", lambda: Vector(), ValueError, NOT_A_POINT),
    ("range", lambda: range(2), ValueError, NOT_A_POINT),
    ("nested-list", lambda: [[1.0, 2.0]], RuntimeError, CAST_ERROR),
    ("string-element", lambda: [1.0, "x"], RuntimeError, CAST_ERROR),
    ("none-element", lambda: [None], RuntimeError, CAST_ERROR),
    ("object-element", lambda: [Unconvertible()], RuntimeError, CAST_ERROR),
]

# What add_list refuses as a whole (the points of a list go through the table above).
REFUSED_LISTS = [
    ("no-columns", lambda: np.zeros((2, 0)), IndexError, "index 0 is out of bounds for axis 1 with size 0"),
    ("bad-coordinate-last", lambda: [[1.0], [2.0], ["x"]], RuntimeError, CAST_ERROR),
    ("1d-array", lambda: np.zeros(3), ValueError, NOT_2D),
    ("3d-array", lambda: np.zeros((2, 2, 2)), ValueError, NOT_2D),
    ("0d-array", lambda: np.array(1.0), ValueError, NOT_2D),
    ("tuple", lambda: (np.zeros(2),), ValueError, NOT_2D),
    ("none", lambda: None, ValueError, NOT_2D),
    ("number", lambda: 3.0, ValueError, NOT_2D),
]

# How each operation meets a refused point: add_list as the last of a list whose first is good.
REFUSING_CALLS = {
    "add": lambda index, bad: index.add(bad),
    "add_list": lambda index, bad: index.add_list([[1.0], bad]),
    "nearest": lambda index, bad: index.nearest(bad),
    "nearest_k": lambda index, bad: index.nearest_k(bad, 3),
    "nearest_k-zero": lambda index, bad: index.nearest_k(bad, 0),
    "nearest_r": lambda index, bad: index.nearest_r(bad, math.inf),
}


def prefilled(counting):
    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=3)
    index.set_distance_function(counting)
    index.add_list([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    counting.reset()
    return index


def assert_refused(call, kind, message):
    """call raises exactly kind with message, measures nothing and leaves the index as it was,
    on a filled index and on an empty one."""
    counting = CountingDistance()
    index = prefilled(counting)
    with pytest.raises(kind) as info:
        call(index)
    assert type(info.value) is kind
    if message.endswith(" "):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message
    assert index.size() == 3
    assert stored(index) == [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)]
    assert counting.count == 0
    index.add([5.0, 5.0])
    assert index.nearest([5.0, 5.0])[0] == 3, "the refused call used up an identifier"

    empty = NearestNeighborsGNAT()
    empty.set_distance_function(counting)
    counting.reset()
    with pytest.raises(kind):
        call(empty)
    assert empty.size() == 0 and empty.list() == []
    assert counting.count == 0


@pytest.mark.parametrize("operation", sorted(REFUSING_CALLS))
@pytest.mark.parametrize("make, kind, message", [r[1:] for r in REFUSED_POINTS], ids=[r[0] for r in REFUSED_POINTS])
def test_refused_points_raise_before_anything_is_measured_or_stored(operation, make, kind, message):
    assert_refused(lambda index: REFUSING_CALLS[operation](index, make()), kind, message)


@pytest.mark.parametrize("make, kind, message", [r[1:] for r in REFUSED_LISTS], ids=[r[0] for r in REFUSED_LISTS])
def test_add_list_converts_everything_before_inserting(make, kind, message):
    assert_refused(lambda index: index.add_list(make()), kind, message)


def test_cast_error_names_the_element_type():
    index = NearestNeighborsGNAT()
    with pytest.raises(RuntimeError) as info:
        index.add([1.0, "x"])
    assert "str" in str(info.value)
    with pytest.raises(RuntimeError) as info:
        index.add([[1.0]])
    assert "list" in str(info.value)


NUMPY_REFUSED = {
    "add": (np.array(["a", "b"]), lambda index, bad: index.add(bad)),
    "add_list": (np.array([["a"]]), lambda index, bad: index.add_list(bad)),
    "nearest": (np.array(["a", "b"]), lambda index, bad: index.nearest(bad)),
    "nearest_k": (np.array(["a", "b"]), lambda index, bad: index.nearest_k(bad, 3)),
    "nearest_r": (np.array(["a", "b"]), lambda index, bad: index.nearest_r(bad, 1.0)),
}


@pytest.mark.parametrize("operation", sorted(NUMPY_REFUSED))
def test_numpy_conversion_errors_pass_through(operation):
    bad, call = NUMPY_REFUSED[operation]
    with pytest.raises(ValueError) as expected:
        np.asarray(bad, dtype=np.float64)
    assert_refused(lambda index: call(index, bad), type(expected.value), str(expected.value))


ACCEPTED_LISTS = [
    ("2d-array", lambda: np.zeros((3, 2)), [(0.0, 0.0)] * 3),
    ("no-rows", lambda: np.zeros((0, 2)), []),
    ("empty-list", lambda: [], []),
    ("int-2d-array", lambda: np.arange(4).reshape(2, 2), [(0.0, 1.0), (2.0, 3.0)]),
    ("fortran-order", lambda: np.asfortranarray(np.arange(6.0).reshape(3, 2)), [(0.0, 1.0), (2.0, 3.0), (4.0, 5.0)]),
    ("transposed", lambda: np.arange(6.0).reshape(2, 3).T, [(0.0, 3.0), (1.0, 4.0), (2.0, 5.0)]),
    ("array-subclass", lambda: np.ones((1, 2)).view(ArraySubclass), [(1.0, 1.0)]),
    ("mixed-lengths", lambda: [[1.0], np.array([2.0, 3.0])], [(1.0,), (2.0, 3.0)]),
    ("empty-points", lambda: [[], np.empty(0)], [(), ()]),
    ("list-subclass", lambda: ListSubclass([ListSubclass([1, 2])]), [(1.0, 2.0)]),
]


@pytest.mark.parametrize("make, expected", [a[1:] for a in ACCEPTED_LISTS], ids=[a[0] for a in ACCEPTED_LISTS])
def test_add_list_converts_accepted_lists(make, expected):
    counting = CountingDistance()
    index = NearestNeighborsGNAT()
    index.set_distance_function(counting)
    handles = index.add_list(make())
    assert isinstance(handles, list)
    assert all(isinstance(h, Vector) for h in handles)
    assert [tuple(h) for h in handles] == expected
    assert index.size() == len(expected)
    assert stored(index) == expected
    # into a filled index the same input adds the same points again
    more = index.add_list(make())
    assert [tuple(h) for h in more] == expected
    assert index.size() == 2 * len(expected)
    assert counting.count == 0


# ---------------------------------------------------------------- error translation


def test_errors_from_native_code_become_python_exceptions(tmp_path):
    # the errors of refused points (ValueError, IndexError, RuntimeError) are in the point
    # conversion tables above
    index = NearestNeighborsGNAT()
    index.set_distance_function(euclidean)
    with pytest.raises(RuntimeError, match=r"^No nearest neighbor found\.$"):
        index.nearest([0.0])
    with pytest.raises(RuntimeError, match=r"^Could not open file for writing\.$"):
        index.save(str(tmp_path / "missing" / "index.txt"))
    with pytest.raises(RuntimeError, match=r"^Could not open file for reading\.$"):
        index.load(str(tmp_path / "missing.txt"))
    assert index.size() == 0


NO_DISTANCE = r"^No distance function is set: call set_distance_function first\.$"

# Operations that need a distance, on an index of five points in one leaf that holds no more
# (degree 2, so a sixth point splits it) and that has no distance function.
NEEDS_A_DISTANCE = {
    "nearest": lambda index, handles, saved: index.nearest([0.0]),
    "nearest_k": lambda index, handles, saved: index.nearest_k([0.0], 2),
    "nearest_r": lambda index, handles, saved: index.nearest_r([0.0], 1.0),
    "remove": lambda index, handles, saved: index.remove(handles[2]),
    "add-that-splits": lambda index, handles, saved: index.add([9.0]),
    "add_list-that-splits": lambda index, handles, saved: index.add_list([[7.0], [8.0]]),
    "load-with-a-removal": lambda index, handles, saved: index.load(saved),
}


@pytest.mark.parametrize("name", sorted(NEEDS_A_DISTANCE))
def test_missing_distance_function_says_what_to_do_and_changes_nothing(name, tmp_path):
    source = NearestNeighborsGNAT()
    source.set_distance_function(euclidean)
    source_handles = source.add_list([[float(i)] for i in range(3)])
    assert source.remove(source_handles[1])
    saved = str(tmp_path / "with-a-removal.txt")
    source.save(saved)

    index = NearestNeighborsGNAT(degree=2, max_num_pts_per_leaf=4)
    handles = index.add_list([[float(i)] for i in range(3)])
    handles += [index.add([3.0]), index.add([4.0])]  # a leaf that does not split needs no distance
    before = saved_text(index, tmp_path / "before.txt")
    with pytest.raises(RuntimeError, match=NO_DISTANCE):
        NEEDS_A_DISTANCE[name](index, handles, saved)
    assert saved_text(index, tmp_path / "after.txt") == before, "nothing is stored, no identifier used"
    # installing the distance afterwards rebuilds, and everything works
    index.set_distance_function(euclidean)
    assert index.add([9.0]) is not None
    assert index.nearest_k([8.6], 2)[0] == [5, 4]


def test_exception_of_the_distance_callable_arrives_unchanged():
    error = Boom("the metric gave up")

    def failing(a, b):
        raise error

    index = NearestNeighborsGNAT()
    index.add_list([[0.0], [1.0]])
    index.set_distance_function(failing)
    with pytest.raises(Boom) as excinfo:
        index.nearest([0.0])
    assert excinfo.value is error
    assert index.set_distance_function(lambda a, b: {}["missing"]) is None
    with pytest.raises(KeyError) as excinfo:
        index.nearest_k([0.0], 2)
    assert excinfo.value.args == ("missing",)
    assert index.size() == 2


# ---------------------------------------------------------------- native distances check every point

# (metric, length of the good points, a point that is bad beside them). Levenshtein takes any
# lengths: it refuses nothing, and the check must not either.
NATIVE_BAD_POINTS = [
    ("euclidean", 3, [1.0, 2.0]),
    ("manhattan", 3, [1.0, 2.0, 3.0, 4.0]),
    ("chebyshev", 3, [5.0]),
    ("hamming", 3, []),
    ("hamming", 3, [1.0, 0.0]),
    ("angular", 3, [0.0, 0.0, 0.0]),
    ("angular", 3, [1.0, 2.0]),
    ("levenshtein", 3, [4.0]),
]
STORED_BEFORE = {"empty": 0, "one-leaf": 3, "split-tree": 30}


def native_message(metric, a, b):
    """The ValueError message of metric(a, b), or None when it gives a distance."""
    try:
        metric(a, b)
    except ValueError as error:
        return str(error)
    return None


@pytest.mark.parametrize("how", ["add", "add_list"])
@pytest.mark.parametrize("state", sorted(STORED_BEFORE))
@pytest.mark.parametrize("name, dim, bad", NATIVE_BAD_POINTS)
def test_a_native_metric_refuses_a_bad_point_before_the_index_takes_it(name, dim, bad, state, how, tmp_path):
    import vireo.metrics

    metric = getattr(vireo.metrics, name)
    n = STORED_BEFORE[state]
    good = (np.random.RandomState(8).random_sample((n + 3, dim)) + 0.1).tolist()
    index = NearestNeighborsGNAT(degree=3, max_num_pts_per_leaf=4)
    index.set_distance_function(metric)
    if n:
        index.add_list(good[:n])
    before = saved_text(index, tmp_path / "before.txt")
    # Each point is measured against the root pivot: the first stored point, or the first of
    # the list, or the point itself when it is the first of all.
    if how == "add":
        expected = native_message(metric, bad, good[0] if n else bad)
        call = lambda: index.add(bad)
    else:
        expected = native_message(metric, bad, good[0])
        call = lambda: index.add_list([good[n], bad, good[n + 1]])
    if expected is None:
        call()
        assert index.size() == n + (1 if how == "add" else 3)
        return

    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == expected
    assert index.size() == n
    assert saved_text(index, tmp_path / "after.txt") == before
    # the index goes on as if the bad point had never come
    assert index.nearest(good[n + 2])[0] in range(n) if n else index.nearest_k(good[n + 2], 1) == ([], [])
    index.add(good[n])
    ids, _ = index.nearest_k(good[n], n + 1)
    assert ids[0] == n and sorted(ids) == list(range(n + 1))


@pytest.mark.parametrize("name, bad", [("hamming", [1.0, 2.0]), ("angular", [0.0, 0.0, 0.0])])
def test_installing_a_native_metric_refuses_an_index_holding_a_point_it_refuses(name, bad, tmp_path):
    import vireo.metrics

    metric = getattr(vireo.metrics, name)
    good = (np.random.RandomState(9).random_sample((4, 3)) + 0.1).tolist()
    wrapped = CountingDistance(metric=lambda a, b: metric(a, b))
    index = NearestNeighborsGNAT()
    index.set_distance_function(wrapped)  # called from Python: a single leaf measures nothing
    index.add_list(good[:2] + [bad] + good[2:])
    before = saved_text(index, tmp_path / "before.txt")
    with pytest.raises(ValueError) as caught:
        index.set_distance_function(metric)
    assert str(caught.value) == native_message(metric, bad, good[0])
    assert saved_text(index, tmp_path / "after.txt") == before
    calls = wrapped.count
    with pytest.raises(ValueError):
        index.nearest(good[0])  # the old function stays installed, and meets the bad point
    assert wrapped.count > calls and index.size() == 5


@pytest.mark.parametrize("name, bad", [("euclidean", [1.0, 2.0]), ("angular", [0.0, 0.0, 0.0])])
def test_loading_under_a_native_metric_refuses_a_file_holding_a_point_it_refuses(name, bad, tmp_path):
    import vireo.metrics

    metric = getattr(vireo.metrics, name)
    good = (np.random.RandomState(10).random_sample((6, 3)) + 0.1).tolist()
    writer = NearestNeighborsGNAT()
    writer.set_distance_function(lambda a, b: 0.0)  # a single leaf: nothing is measured
    writer.add_list(good[:3] + [bad] + good[3:])
    saved = str(tmp_path / "mixed.txt")
    writer.save(saved)

    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add_list(good[:2])
    before = saved_text(index, tmp_path / "before.txt")
    with pytest.raises(ValueError) as caught:
        index.load(saved)
    assert str(caught.value) == native_message(metric, bad, good[0])
    assert saved_text(index, tmp_path / "after.txt") == before


# ---------------------------------------------------------------- import without NumPy

HIDDEN_NUMPY = "numpy is hidden for this test"


@pytest.fixture
def hidden_numpy_dir(tmp_path):
    (tmp_path / "numpy.py").write_text("raise ImportError(%r)\n" % HIDDEN_NUMPY)
    return str(tmp_path)


@pytest.mark.parametrize(
    "first_call",
    ["index.add([1.0])", "index.add_list([[1.0]])", "index.nearest_k([1.0], 1)", "index.nearest([1.0])"],
)
@pytest.mark.parametrize("how", ["sys-modules", "failing-numpy-module"])
def test_import_succeeds_without_numpy_and_the_first_conversion_raises(first_call, how, hidden_numpy_dir):
    code = """
        import sys
        HIDE
        import _vireo
        assert "_vireo" in sys.modules
        v = _vireo.Vector()
        v.push_back(1.5)
        assert (repr(v), list(v), len(v), v[0]) == ("1.5 ", [1.5], 1, 1.5)
        index = _vireo.NearestNeighborsGNAT(6, rebalancing=True)
        index.set_seed(3)
        assert index.size() == 0
        try:
            FIRST_CALL
        except ImportError as e:
            print("ImportError:" + str(e))
        except BaseException as e:
            print("other:" + type(e).__name__ + ":" + str(e))
        else:
            print("no error")
        print(index.size())
        """
    hide = 'sys.modules["numpy"] = None' if how == "sys-modules" else "pass"
    code = code.replace("HIDE", hide).replace("FIRST_CALL", first_call)
    front = [hidden_numpy_dir] if how == "failing-numpy-module" else []
    result = run_python(code, timeout=120, env=child_env(*front))
    assert result.returncode == 0, result.stderr
    first, size = result.stdout.strip().split("\n")
    assert first.startswith("ImportError:")
    if how == "failing-numpy-module":
        assert HIDDEN_NUMPY in first
    assert size == "0"


def test_import_does_not_import_numpy():
    code = """
        import sys
        import _vireo
        print("numpy" in sys.modules)
        v = _vireo.Vector()
        v.push_back(2.0)
        list(v), repr(v), len(v), v[0]
        v.clear()
        index = _vireo.NearestNeighborsGNAT()
        index.set_seed(1)
        index.size()
        print("numpy" in sys.modules)
        """
    result = run_python(code, timeout=120, env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False"]


# ---------------------------------------------------------------- interpreter version check

VERSION_SHIM = r"""
#include <stdlib.h>

/* Stands in for the interpreter's version query so that the module sees another version. */
const char *Py_GetVersion(void) {
    const char *fake = getenv("VIREO_FAKE_PY_VERSION");
    return fake ? fake : "3.10.99 (fake build)";
}
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler to build the version shim")
    directory = tmp_path_factory.mktemp("version_shim")
    source = directory / "shim.c"
    source.write_text(VERSION_SHIM)
    library = directory / "libshim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True, capture_output=True)
    return str(library)


def run_with_version(shim, fake_version):
    code = """
        import sys
        print(repr(sys.version))
        try:
            import _vireo
        except ImportError as e:
            print(repr("ImportError:" + str(e)))
        else:
            print(repr("imported " + str(sorted(n for n in vars(_vireo) if not n.startswith("__")))))
        print("_vireo" in sys.modules)
        """
    preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), shim] if p)
    result = run_python(code, timeout=120, env=child_env(LD_PRELOAD=preload, VIREO_FAKE_PY_VERSION=fake_version))
    assert result.returncode == 0, result.stderr
    version, outcome, loaded = result.stdout.strip().split("\n")
    return ast.literal_eval(version), ast.literal_eval(outcome), loaded


def _other_minor(delta):
    major, minor = sys.version_info[:2]
    return "%d.%d" % (major, minor + delta)


@pytest.mark.parametrize(
    "fake_version",
    [
        _other_minor(-1) + ".99 (fake build)",
        _other_minor(+1) + ".0 (fake build)",
        BUILD_VERSION + "0.1 (fake build)",
        BUILD_VERSION + "5",
        "2.7.18",
    ],
    ids=["older-minor", "newer-minor", "minor-with-extra-digit", "trailing-digit", "python-2"],
)
def test_import_under_another_interpreter_version_fails(version_shim, fake_version):
    version, outcome, loaded = run_with_version(version_shim, fake_version)
    assert version == fake_version  # the shim is in effect
    assert outcome == (
        "ImportError:Python version mismatch: module was compiled for Python %s, "
        "but the interpreter version is incompatible: %s." % (BUILD_VERSION, fake_version)
    )
    assert loaded == "False"


@pytest.mark.parametrize(
    "fake_version",
    [BUILD_VERSION + ".99 (fake build)", BUILD_VERSION, BUILD_VERSION + "+ (fake)"],
    ids=["same-minor", "bare", "non-digit-after-minor"],
)
def test_import_under_the_same_minor_version_succeeds(version_shim, fake_version):
    version, outcome, loaded = run_with_version(version_shim, fake_version)
    assert version == fake_version
    assert outcome == "imported ['NearestNeighborsGNAT', 'Vector']"
    assert loaded == "True"
