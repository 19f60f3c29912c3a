"""Type information: the stubs of _vireo and the typed vireo package (its annotations and the stub
of vireo._metrics) type-check a typed use of the whole API under mypy --strict, the package's own
code passes mypy --strict, the _vireo stubs declare the same methods, parameter names,
parameter kinds and defaults as the module, and the public API is documented (numpydoc) in the
package's code and, for the extensions, in their stubs."""

import ast
import importlib.util
import inspect
import os
import re
import shutil
import site
import subprocess
import sys
import sysconfig

import pytest

import _vireo
from conftest import ROOT, run_python

STUB_SOURCE = os.path.join(ROOT, "stubs", "_vireo-stubs", "__init__.pyi")
PACKAGE_SOURCE = os.path.join(ROOT, "vireo")
METRICS_STUB = os.path.join(PACKAGE_SOURCE, "_metrics.pyi")
TYPED_USAGE = os.path.join(ROOT, "tests", "typed_usage.py")
RUNTIME_CLASSES = [_vireo.Vector, _vireo.NearestNeighborsGNAT]
# pybind11 names a parameter declared without a name arg0, arg1, ... in the signature line.
UNNAMED_PARAMETER = re.compile(r"arg\d+")


def installed_stub():
    """The stub package that mypy finds next to the installed module, or None.

    mypy looks for PEP 561 `-stubs` packages in the interpreter's site-packages directories and
    in the PYTHONPATH entries.
    """
    directories = [sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]]
    directories += site.getsitepackages() + [site.getusersitepackages()]
    directories += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    for directory in directories:
        candidate = os.path.join(directory, "_vireo-stubs", "__init__.pyi")
        if os.path.isfile(candidate):
            return candidate
    return None


def installed_package_is_typed():
    """Whether mypy finds the vireo package, with its py.typed marker, in site-packages."""
    directories = [sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]] + site.getsitepackages()
    return any(os.path.isfile(os.path.join(directory, "vireo", "py.typed")) for directory in directories)


def run_mypy(files, cwd, mypy_path=None, options=()):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (it comes with the test extra)")
    env = dict(os.environ)
    if mypy_path is not None:
        env["MYPYPATH"] = mypy_path
    command = [sys.executable, "-m", "mypy", "--strict", *options, "--no-incremental", "--cache-dir", os.devnull]
    # Run outside the repository so that no configuration file of the project changes the check.
    return subprocess.run(command + files, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def stub_as_module(directory):
    """Copy the stub source to directory/_vireo.pyi and return directory.

    mypy reads `-stubs` packages only from site-packages, so a stub on MYPYPATH must carry the
    module's own name.
    """
    shutil.copyfile(STUB_SOURCE, os.path.join(str(directory), "_vireo.pyi"))
    return str(directory)


# --- mypy ---------------------------------------------------------------------------------------


@pytest.mark.slow
def test_typed_usage_passes_mypy_strict(tmp_path):
    """Checked against the installed stubs and package; in a development setup without them
    (the modules taken from PYTHONPATH), against the stub source and the package source."""
    mypy_path = [] if installed_stub() else [stub_as_module(tmp_path)]
    if not installed_package_is_typed():
        mypy_path.append(os.path.dirname(PACKAGE_SOURCE))
    result = run_mypy([TYPED_USAGE], cwd=str(tmp_path), mypy_path=os.pathsep.join(mypy_path) or None)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 source file" in result.stdout


@pytest.mark.slow
def test_package_itself_passes_mypy_strict(tmp_path):
    """Errors inside an installed package are silenced, so check its source. Ignores that a
    newer Dask (typed where it is not today) would make unused are allowed."""
    mypy_path = None if installed_stub() else stub_as_module(tmp_path)
    result = run_mypy(
        [PACKAGE_SOURCE], cwd=str(tmp_path), mypy_path=mypy_path, options=["--no-warn-unused-ignores"]
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"Success: no issues found in \d+ source files", result.stdout), result.stdout


@pytest.mark.slow
def test_stub_itself_passes_mypy_strict(tmp_path):
    # Errors inside an installed stub package are silenced, so check the stub as a source file.
    result = run_mypy([os.path.join(stub_as_module(tmp_path), "_vireo.pyi")], cwd=str(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_runs():
    """What the stubs accept in the typed example also works at run time."""
    result = run_python(
        "import runpy; runpy.run_path(%r, run_name='__main__'); print('done')" % TYPED_USAGE
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


def test_installed_stub_is_the_stub_source():
    installed = installed_stub()
    if installed is None:
        pytest.skip("the stubs are not installed (development setup)")
    with open(installed, "rb") as shipped, open(STUB_SOURCE, "rb") as source:
        assert shipped.read() == source.read(), "%s is stale: reinstall the package" % installed


# --- stubs against the runtime signatures -------------------------------------------------------


def parameters(arguments, unnamed_is_positional_only):
    """(kind, name, default) for each parameter after self; positional-only ones carry no name,
    and a missing default is the string "<none>"."""
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    described = []
    for index, (parameter, default) in enumerate(zip(positional, defaults)):
        positional_only = index < len(arguments.posonlyargs) or (
            unnamed_is_positional_only and UNNAMED_PARAMETER.fullmatch(parameter.arg) is not None
        )
        if positional_only:
            described.append(("positional-only", None, literal(default)))
        else:
            described.append(("named", parameter.arg, literal(default)))
    if arguments.vararg is not None:
        described.append(("*args", arguments.vararg.arg, "<none>"))
    for parameter, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        described.append(("keyword-only", parameter.arg, literal(default)))
    if arguments.kwarg is not None:
        described.append(("**kwargs", arguments.kwarg.arg, "<none>"))
    assert positional and positional[0].arg == "self", "a method without self"
    return described[1:]


def literal(node):
    if node is None:
        return "<none>"
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ast.unparse(node) if hasattr(ast, "unparse") else ast.dump(node)


def runtime_signatures(cls):
    """Method name -> parameters, from the signature line that pybind11 puts first in __doc__."""
    signatures = {}
    for name, member in vars(cls).items():
        if not callable(member) or name.startswith("_pybind11_"):
            continue  # __module__, __doc__ and pybind11's own conduit method
        line = (member.__doc__ or "").split("\n", 1)[0]
        assert line.startswith(name + "("), "%s.%s has no signature line: %r" % (cls.__name__, name, line)
        try:
            definition = ast.parse("def %s: ..." % line).body[0]
        except SyntaxError:
            pytest.fail("cannot read the signature of %s.%s: %r" % (cls.__name__, name, line))
        signatures[name] = parameters(definition.args, unnamed_is_positional_only=True)
    return signatures


def stub_tree():
    with open(STUB_SOURCE, encoding="utf-8") as stub:
        return ast.parse(stub.read(), STUB_SOURCE)


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def stub_signatures(class_node):
    methods = [node for node in class_node.body if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]
    names = [method.name for method in methods]
    assert len(names) == len(set(names)), "overloads or duplicates in the stub of %s" % class_node.name
    return {method.name: parameters(method.args, unnamed_is_positional_only=False) for method in methods}


def test_stub_declares_what_the_module_exports():
    public = {name for name in dir(_vireo) if not name.startswith("_")}
    declared = set()
    for node in stub_tree().body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.Assign):
            declared.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
    assert {name for name in declared if not name.startswith("_")} == public == {"Vector", "NearestNeighborsGNAT"}


@pytest.mark.parametrize("cls", RUNTIME_CLASSES, ids=lambda cls: cls.__name__)
def test_stub_methods_match_the_runtime_signatures(cls):
    assert stub_signatures(stub_classes()[cls.__name__]) == runtime_signatures(cls)


def test_signature_reading_sees_kinds_and_defaults():
    """The comparison above rests on this reading of pybind11's signature lines."""
    index = runtime_signatures(_vireo.NearestNeighborsGNAT)
    assert index["__init__"] == [
        ("named", "degree", 8),
        ("named", "min_degree", 4),
        ("named", "max_degree", 12),
        ("named", "max_num_pts_per_leaf", 50),
        ("named", "removed_cache_size", 500),
        ("named", "rebalancing", False),
    ]
    assert index["set_seed"] == [("positional-only", None, "<none>")]
    assert index["nearest_k"] == [("named", "data", "<none>"), ("named", "k", "<none>")]
    assert runtime_signatures(_vireo.Vector)["__getitem__"] == [("positional-only", None, "<none>")]


def test_every_stub_parameter_and_result_is_annotated():
    missing = []
    for class_node in stub_classes().values():
        for method in class_node.body:
            if not isinstance(method, ast.FunctionDef):
                continue
            arguments = method.args
            for parameter in (arguments.posonlyargs + arguments.args)[1:] + arguments.kwonlyargs:
                if parameter.annotation is None:
                    missing.append("%s.%s(%s)" % (class_node.name, method.name, parameter.arg))
            if method.returns is None:
                missing.append("%s.%s -> ?" % (class_node.name, method.name))
    assert missing == []


def test_stub_is_python_3_8_syntax():
    """Editors and type checkers of Python 3.8 users read the stub too: 3.8 grammar, and generics
    and unions from typing rather than list[...] or X | Y."""
    with open(STUB_SOURCE, encoding="utf-8") as stub:
        tree = ast.parse(stub.read(), STUB_SOURCE, feature_version=(3, 8))
    newer = []
    for node in ast.walk(tree):
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            newer.append("X | Y on line %d" % node.lineno)
        elif isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name):
            if node.value.id in {"list", "dict", "set", "frozenset", "tuple", "type"}:
                newer.append("%s[...] on line %d" % (node.value.id, node.lineno))
    assert newer == []


# --- documentation ------------------------------------------------------------------------------

# Methods that raise nothing of their own: they need no Raises section. ShardActor's methods answer
# their errors instead of raising them.
NEVER_RAISE = {"Vector.clear", "NearestNeighborsGNAT.size", "DistributedIndex.close", "Index.ids"}
# Dunder methods whose behaviour is Python's protocol: a one-line docstring says enough.
DOCUMENTED_DUNDERS = {"__call__", "__getitem__"}
NUMPYDOC_SECTION = re.compile(r"^ *(\w[\w ]*)\n *(-+)$", re.MULTILINE)


def numpydoc_sections(doc):
    return {title for title, rule in NUMPYDOC_SECTION.findall(doc or "") if len(rule) == len(title)}


def missing_sections(qualified, doc, takes_parameters, is_property=False):
    """What the docstring of a public callable lacks: Parameters when it takes any, Returns,
    and Raises unless it raises nothing of its own."""
    if not doc:
        return ["%s: no docstring" % qualified]
    owner, name = qualified.rsplit(".", 1)
    if is_property or (name.startswith("__") and name not in DOCUMENTED_DUNDERS):
        return []
    expected = {"Returns"}
    if takes_parameters:
        expected.add("Parameters")
    if qualified not in NEVER_RAISE and owner != "ShardActor":
        expected.add("Raises")
    return ["%s: no %s section" % (qualified, section) for section in sorted(expected - numpydoc_sections(doc))]


def class_missing_sections(name, doc, takes_parameters):
    """A class documents its constructor: Parameters, and Raises when the constructor can raise."""
    if not doc:
        return ["%s: no docstring" % name]
    expected = {"Parameters", "Raises"} if takes_parameters else set()
    return ["%s: no %s section" % (name, section) for section in sorted(expected - numpydoc_sections(doc))]


def stub_documentation(path):
    with open(path, encoding="utf-8") as stub:
        tree = ast.parse(stub.read(), path)
    missing = []
    for class_node in (node for node in tree.body if isinstance(node, ast.ClassDef)):
        methods = [node for node in class_node.body if isinstance(node, ast.FunctionDef)]
        constructor = [method for method in methods if method.name == "__init__"]
        takes_parameters = bool(constructor) and len(constructor[0].args.args) > 1
        missing += class_missing_sections(class_node.name, ast.get_docstring(class_node), takes_parameters)
        for method in methods:
            if method.name == "__init__" and takes_parameters:
                continue  # documented by the class
            arguments = method.args
            missing += missing_sections(
                "%s.%s" % (class_node.name, method.name),
                ast.get_docstring(method),
                len(arguments.posonlyargs + arguments.args) > 1 or bool(arguments.kwonlyargs),
                is_property=any(getattr(d, "id", None) == "property" for d in method.decorator_list),
            )
    return missing


def runtime_documentation(module):
    missing = [] if module.__doc__ else ["%s: no docstring" % module.__name__]
    for class_name in module.__all__:
        cls = getattr(module, class_name)
        if inspect.isfunction(cls):
            missing += missing_sections(
                "%s.%s" % (module.__name__, class_name), inspect.getdoc(cls), bool(inspect.signature(cls).parameters)
            )
            continue
        # An exception class takes the message its raiser gives: its docstring says when.
        init_parameters = [] if issubclass(cls, BaseException) else list(inspect.signature(cls.__init__).parameters)[1:]
        missing += class_missing_sections(class_name, inspect.getdoc(cls), bool(init_parameters))
        for name, member in vars(cls).items():
            if name.startswith("_") and name not in DOCUMENTED_DUNDERS:
                continue
            qualified = "%s.%s" % (class_name, name)
            if isinstance(member, property):
                missing += missing_sections(qualified, member.__doc__, False, is_property=True)
                continue
            function = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
            if not callable(function):  # a NamedTuple's field: its class's Parameters say what it holds
                continue
            parameters = [p for p in inspect.signature(function).parameters if p not in ("self", "cls")]
            missing += missing_sections(qualified, inspect.getdoc(function), bool(parameters))
    return missing


def test_public_api_has_numpydoc_docstrings():
    """vireo re-exports the classes of _vireo (documented in their stub, since the module stays
    as registered), vireo.metrics those of vireo._metrics (documented in its stub), and
    vireo.Index and vireo.distributed are documented in their code."""
    import vireo.index

    distributed = pytest.importorskip("vireo.distributed", reason="vireo.distributed needs Dask")
    missing = stub_documentation(STUB_SOURCE) + stub_documentation(METRICS_STUB)
    missing += runtime_documentation(vireo.index) + runtime_documentation(distributed)
    assert missing == []


def test_documentation_check_sees_a_missing_section():
    """The check above rests on this reading of numpydoc sections."""
    doc = "Do it.\n\nParameters\n----------\nx : int\n    A number.\n\nReturns\n-------\nint\n"
    assert numpydoc_sections(doc) == {"Parameters", "Returns"}
    assert missing_sections("Thing.do", doc, True) == ["Thing.do: no Raises section"]
    assert missing_sections("Thing.size", doc.replace("Parameters", "Parameter"), True) == [
        "Thing.size: no Parameters section",
        "Thing.size: no Raises section",
    ]
    assert missing_sections("Thing.do", None, False) == ["Thing.do: no docstring"]
