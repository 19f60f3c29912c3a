"""Packaging: an sdist and a wheel built from the files of the git checkout carry the sources, the
licence and the stubs, and nothing of a developer's working files; the wheel installs exactly the
top-level names `_vireo`, `vireo` and `_vireo-stubs`; the installed extensions export nothing but
their init function, and the package reports the version it was built as."""

import fnmatch
import email.parser
import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tarfile
import types
import zipfile

import pytest

import _vireo
import vireo
import vireo._metrics
from conftest import ROOT

DISTRIBUTION = "vireo-search"
STUB = "stubs/_vireo-stubs/__init__.pyi"
SOURCE_DIRECTORIES = ("index/", "persistence/", "module/", "metrics/")
PACKAGE_SOURCE = "vireo/"
# What the wheel puts into the vireo package besides the compiled vireo._metrics.
PACKAGE_FILES = {
    "__init__.py", "metrics.py", "distributed.py", "index.py", "_index_arguments.py", "_index_file.py", "_index_metric.py",
    "_replacing_file.py", "_balance.py",
    "_index_points.py", "_progress.py", "_storage.py", "_manifest.py", "_segments.py", "_merge.py", "_tasks.py",
    "sklearn.py",
    "_lifecycle.py", "_point_sets.py", "_cells.py", "_routing.py", "_placement.py", "_storage_dtype.py", "_joins.py",
    "_mapped_arrays.py", "_distributed_joins.py",
    "_metrics.pyi", "_index.pyi", "py.typed",
}
# Left in a working tree by builds, test runs and interpreters; none of it belongs in an sdist.
WORKING_FILES = [
    "build/CMakeCache.txt",
    "build/_vireo.so",
    ".hypothesis/examples/entry",
    ".pytest_cache/v/cache/lastfailed",
    "tests/__pycache__/conftest.cpython.pyc",
    "module/__pycache__/stray.pyc",
]


def installed(name):
    # A directory named like the package (such as the build tree, build/) in the current directory
    # is found as a namespace package; that is not the package.
    module_spec = importlib.util.find_spec(name)
    return module_spec is not None and module_spec.origin not in (None, "namespace")


def tracked_files():
    """The files of the checkout that a commit would hold: tracked ones and new ones that git
    does not ignore (so that a build input not yet committed still counts)."""
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=ROOT, capture_output=True, text=True)
    if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(ROOT):
        pytest.skip("%s is not a git checkout" % ROOT)
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT,
        capture_output=True,
        check=True,
    ).stdout
    # Files deleted in the working tree but still in the index are listed too.
    names = {name for name in listed.decode().split("\0") if name}
    return sorted(name for name in names if os.path.isfile(os.path.join(ROOT, name)))


def copy_checkout(destination):
    files = tracked_files()
    for name in files:
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, name), target)
    for name in WORKING_FILES:
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w") as handle:
            handle.write("not part of the package\n")
    return files


@pytest.fixture(scope="module")
def distributions(tmp_path_factory):
    """The files copied, the sdist's and the wheel's member names, and the wheel's stub text and
    metadata.

    `python -m build` makes the sdist and then the wheel from that sdist, so the wheel also
    shows that the sdist builds. The build backend and pybind11 are used from this environment
    when they are installed (much faster), else from an isolated build environment.
    """
    if not installed("build"):
        pytest.skip("the build package is not installed (it comes with the test extra)")
    source = tmp_path_factory.mktemp("checkout")
    output = tmp_path_factory.mktemp("dist")
    files = copy_checkout(str(source))
    command = [sys.executable, "-m", "build", "--outdir", str(output)]
    if installed("scikit_build_core") and installed("pybind11"):
        command.append("--no-isolation")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count() or 2))
    result = subprocess.run(
        command + [str(source)], cwd=str(output), capture_output=True, text=True, env=env, timeout=600
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]

    [sdist] = [name for name in os.listdir(str(output)) if name.endswith(".tar.gz")]
    [wheel] = [name for name in os.listdir(str(output)) if name.endswith(".whl")]
    # CI installs this very wheel in a fresh environment afterwards, rather than building it again.
    keep = os.environ.get("VIREO_KEEP_DISTRIBUTIONS")
    if keep:
        os.makedirs(keep, exist_ok=True)
        for name in (sdist, wheel):
            shutil.copy(os.path.join(str(output), name), keep)
    with tarfile.open(os.path.join(str(output), sdist)) as archive:
        prefix = sdist[: -len(".tar.gz")] + "/"
        sdist_names = {member.name[len(prefix) :] for member in archive.getmembers() if member.isfile()}
    with zipfile.ZipFile(os.path.join(str(output), wheel)) as archive:
        wheel_names = set(archive.namelist())
        stub_text = archive.read("_vireo-stubs/__init__.pyi") if "_vireo-stubs/__init__.pyi" in wheel_names else None
        [metadata_name] = [name for name in wheel_names if name.endswith(".dist-info/METADATA")]
        metadata = email.parser.Parser().parsestr(archive.read(metadata_name).decode("utf-8"))
    return types.SimpleNamespace(
        files=files,
        sdist_name=sdist,
        sdist_names=sdist_names,
        wheel_name=wheel,
        wheel_names=wheel_names,
        stub_text=stub_text,
        metadata=metadata,
    )


@pytest.mark.slow
def test_sdist_carries_the_build_inputs(distributions):
    sdist_names = distributions.sdist_names
    assert {"pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", STUB} <= sdist_names
    for directory in SOURCE_DIRECTORIES:
        sources = {name for name in distributions.files if name.startswith(directory)}
        assert any(name.endswith(".cpp") for name in sources), directory
        assert sources <= sdist_names, sorted(sources - sdist_names)
    package = {name for name in distributions.files if name.startswith(PACKAGE_SOURCE)}
    assert {PACKAGE_SOURCE + name for name in PACKAGE_FILES} <= package <= sdist_names


@pytest.mark.slow
def test_sdist_leaves_out_working_files(distributions):
    unwanted = sorted(
        name
        for name in distributions.sdist_names
        if name.startswith(("build/", ".hypothesis/", ".pytest_cache/"))
        or "__pycache__/" in name
        or name.endswith(".pyc")
    )
    assert unwanted == []


@pytest.mark.slow
def test_distributions_carry_the_name_and_the_licence(distributions):
    assert distributions.sdist_name.startswith("vireo_search-")
    assert distributions.wheel_name.startswith("vireo_search-")
    metadata = distributions.metadata
    assert metadata["Name"] == DISTRIBUTION
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    licence = [name for name in distributions.wheel_names if name.endswith(".dist-info/licenses/LICENSE")]
    assert len(licence) == 1, sorted(distributions.wheel_names)
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as text:
        licence_text = text.read()
    assert licence_text.startswith("MIT License\n\nCopyright (c) 2026 The vireo developers\n")


@pytest.mark.slow
def test_wheel_installs_exactly_the_module_the_package_and_the_stubs(distributions):
    wheel_names = distributions.wheel_names
    top_level = {name.split("/", 1)[0] for name in wheel_names}
    dist_info = {name for name in top_level if name.endswith(".dist-info")}
    assert len(dist_info) == 1 and next(iter(dist_info)).startswith("vireo_search-"), sorted(top_level)
    extensions = [name for name in top_level if fnmatch.fnmatch(name, "_vireo.*so")]
    assert len(extensions) == 1, sorted(top_level)
    assert top_level == dist_info | {extensions[0], "vireo", "_vireo-stubs"}

    package = {name[len("vireo/") :] for name in wheel_names if name.startswith("vireo/")}
    compiled = [name for name in package if fnmatch.fnmatch(name, "_metrics.*so") or fnmatch.fnmatch(name, "_index.*so")]
    assert len(compiled) == 2, sorted(package)
    assert package == PACKAGE_FILES | set(compiled)


@pytest.mark.slow
def test_wheel_holds_the_module_and_its_stubs(distributions):
    wheel_names = distributions.wheel_names
    assert {name for name in wheel_names if name.startswith("_vireo-stubs/")} == {"_vireo-stubs/__init__.pyi"}
    with open(os.path.join(ROOT, STUB), "rb") as stub:
        assert distributions.stub_text == stub.read()
    build_inputs = sorted(
        name for name in wheel_names if name.startswith(("stubs/", "tests/")) or name.endswith((".cpp", ".h"))
    )
    assert build_inputs == []


# --- what is installed ----------------------------------------------------------------------


@pytest.mark.parametrize("module", [_vireo, vireo._metrics], ids=lambda module: module.__name__)
def test_an_extension_exports_only_its_init_function(module):
    """The index core and the standard-library code compiled into an extension stay private to
    it: no other library in the process can bind to them."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    result = subprocess.run([nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_" + module.__name__.rsplit(".", 1)[-1]]


def test_the_version_is_the_built_distributions():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as project:
        [declared] = re.findall(r'^version = "([^"]+)"$', project.read(), flags=re.MULTILINE)
    assert vireo.__version__ == vireo._metrics.__version__ == declared
    try:
        installed_version = importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("%s is not installed (development setup)" % DISTRIBUTION)
    assert vireo.__version__ == installed_version
