"""Packaging: an sdist and a wheel built from the files of the git checkout carry the sources and
the stubs, and nothing of a developer's working files."""

import fnmatch
import importlib.util
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import ROOT

STUB = "stubs/_vireo-stubs/__init__.pyi"
SOURCE_DIRECTORIES = ("index/", "persistence/", "module/")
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
    """(files copied, sdist member names, wheel member names, wheel stub text).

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
    with tarfile.open(os.path.join(str(output), sdist)) as archive:
        prefix = sdist[: -len(".tar.gz")] + "/"
        sdist_names = {member.name[len(prefix) :] for member in archive.getmembers() if member.isfile()}
    with zipfile.ZipFile(os.path.join(str(output), wheel)) as archive:
        wheel_names = set(archive.namelist())
        stub_text = archive.read("_vireo-stubs/__init__.pyi") if "_vireo-stubs/__init__.pyi" in wheel_names else None
    return files, sdist_names, wheel_names, stub_text


@pytest.mark.slow
def test_sdist_carries_the_build_inputs(distributions):
    files, sdist_names, _, _ = distributions
    assert {"pyproject.toml", "CMakeLists.txt", "README.md", STUB} <= sdist_names
    for directory in SOURCE_DIRECTORIES:
        sources = {name for name in files if name.startswith(directory)}
        assert any(name.endswith(".cpp") for name in sources), directory
        assert sources <= sdist_names, sorted(sources - sdist_names)


@pytest.mark.slow
def test_sdist_leaves_out_working_files(distributions):
    _, sdist_names, _, _ = distributions
    unwanted = sorted(
        name
        for name in sdist_names
        if name.startswith(("build/", ".hypothesis/", ".pytest_cache/"))
        or "__pycache__/" in name
        or name.endswith(".pyc")
    )
    assert unwanted == []


@pytest.mark.slow
def test_wheel_holds_the_module_and_its_stubs(distributions):
    _, _, wheel_names, stub_text = distributions
    top_level = {name.split("/", 1)[0] for name in wheel_names}
    assert len([name for name in top_level if fnmatch.fnmatch(name, "_vireo.*so")]) == 1, sorted(top_level)
    assert {name for name in wheel_names if name.startswith("_vireo-stubs/")} == {"_vireo-stubs/__init__.pyi"}
    with open(os.path.join(ROOT, STUB), "rb") as stub:
        assert stub_text == stub.read()
    build_inputs = sorted(
        name for name in wheel_names if name.startswith(("stubs/", "tests/")) or name.endswith((".cpp", ".h"))
    )
    assert build_inputs == []
