"""The _vireo module: its contents, method registration, argument matching and conversion, error
translation, lazy loading of NumPy and the interpreter version check at import."""

import ast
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
from conftest import Boom, CountingDistance, euclidean, run_python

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


def small_index(metric=euclidean, points=([0.0], [1.0], [3.0])):
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add_list([list(p) for p in points])
    return index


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


def test_index_objects_take_no_dynamic_attributes():
    index = NearestNeighborsGNAT()
    with pytest.raises(AttributeError):
        index.label = "x"
    with pytest.raises(AttributeError):
        index.size = None
    assert not hasattr(index, "__dict__")
    with pytest.raises(TypeError):
        memoryview(index)
    assert index.size() == 0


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
    index = small_index()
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
    index = small_index(counting)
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


@pytest.mark.parametrize("seed", [0, 3, UINT32_MAX, np.uint32(7), AsIndex(9)], ids=repr)
def test_set_seed_accepts_unsigned_32_bit_values(seed):
    assert NearestNeighborsGNAT().set_seed(seed) is None


@pytest.mark.parametrize("seed", [-1, UINT32_MAX + 1, 3.0, "3", None], ids=repr)
def test_set_seed_refuses_other_values(seed):
    with pytest.raises(TypeError):
        NearestNeighborsGNAT().set_seed(seed)


@pytest.mark.parametrize("k", [-1, 2.5, 2.0, "2", None, 2**64], ids=repr)
def test_k_converts_as_unsigned_integer(k):
    counting = CountingDistance()
    index = small_index(counting)
    counting.reset()
    with pytest.raises(TypeError):
        index.nearest_k([0.0], k)
    assert counting.count == 0


@pytest.mark.parametrize("radius", [1, 1.5, True, np.float32(1.5), np.int64(1), AsIndex(1)], ids=repr)
def test_radius_converts_as_double(radius):
    index = small_index()
    ids, _ = index.nearest_r([0.0], radius)
    assert ids == [0, 1]


@pytest.mark.parametrize("radius", ["1", None, [1.0]], ids=repr)
def test_radius_refuses_non_numbers(radius):
    with pytest.raises(TypeError):
        small_index().nearest_r([0.0], radius)


@pytest.mark.parametrize("name", ["index.txt", b"index.txt", bytearray(b"index.txt")], ids=repr)
def test_file_names_convert_from_str_and_bytes(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    index = small_index()
    index.save(name)
    assert os.listdir(tmp_path) == ["index.txt"]
    fresh = NearestNeighborsGNAT()
    fresh.load(name)
    assert fresh.size() == 3


def test_path_objects_are_not_file_names(tmp_path):
    index = small_index()
    with pytest.raises(TypeError):
        index.save(tmp_path / "index.txt")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("function", [None, 3, "euclidean", [euclidean]], ids=repr)
def test_set_distance_function_refuses_non_callables_and_keeps_the_old_one(function):
    index = small_index()
    with pytest.raises(TypeError):
        index.set_distance_function(function)
    assert index.nearest([2.9])[0] == 2


def test_remove_takes_only_a_vector():
    index = small_index()
    for wrong in [[0.0], np.array([0.0]), 0, "v"]:
        with pytest.raises(TypeError):
            index.remove(wrong)
    assert index.size() == 3


# ---------------------------------------------------------------- error translation


class Unconvertible:
    pass


def test_errors_from_native_code_become_python_exceptions(tmp_path):
    index = NearestNeighborsGNAT()
    index.set_distance_function(euclidean)
    with pytest.raises(RuntimeError, match=r"^No nearest neighbor found\.$"):
        index.nearest([0.0])
    with pytest.raises(ValueError, match=r"^Data point must be a 1D NumPy array or a list of floats\.$"):
        index.add((1.0,))
    with pytest.raises(ValueError, match=r"^Data point NumPy array must be 1D\.$"):
        index.add(np.zeros((1, 2)))
    with pytest.raises(IndexError, match=r"^index 0 is out of bounds for axis 1 with size 0$"):
        index.add_list(np.zeros((2, 0)))
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type "):
        index.add([Unconvertible()])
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
    before = str(tmp_path / "before.txt")
    index.save(before)
    with pytest.raises(RuntimeError, match=NO_DISTANCE):
        NEEDS_A_DISTANCE[name](index, handles, saved)
    after = str(tmp_path / "after.txt")
    index.save(after)
    with open(before) as b, open(after) as a:
        assert a.read() == b.read(), "nothing is stored, no identifier used"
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
    before = str(tmp_path / "before.txt")
    index.save(before)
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
    after = str(tmp_path / "after.txt")
    index.save(after)
    with open(before) as b, open(after) as a:
        assert a.read() == b.read()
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
    before = str(tmp_path / "before.txt")
    index.save(before)
    with pytest.raises(ValueError) as caught:
        index.set_distance_function(metric)
    assert str(caught.value) == native_message(metric, bad, good[0])
    after = str(tmp_path / "after.txt")
    index.save(after)
    with open(before) as b, open(after) as a:
        assert a.read() == b.read()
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
    before = str(tmp_path / "before.txt")
    index.save(before)
    with pytest.raises(ValueError) as caught:
        index.load(saved)
    assert str(caught.value) == native_message(metric, bad, good[0])
    after = str(tmp_path / "after.txt")
    index.save(after)
    with open(before) as b, open(after) as a:
        assert a.read() == b.read()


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
