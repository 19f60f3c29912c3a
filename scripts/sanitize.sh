#!/usr/bin/env bash
# Builds _vireo, vireo._metrics and vireo._index with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) and runs the test
# suite against that build. Any sanitizer report fails the run.
#
#   scripts/sanitize.sh [pytest arguments]      e.g. scripts/sanitize.sh -m "not slow"
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREO_SANITIZE=ON \
    -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
    -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$PWD/$build/python" > "$build.log" 2>&1 || { cat "$build.log"; exit 1; }
# The build lays out $build/python as an importable tree: _vireo, and the vireo package (its
# Python files copied beside vireo._metrics and vireo._index).
cmake --build "$build" --target _vireo _metrics _index -j "$(nproc)" >> "$build.log" 2>&1 || { cat "$build.log"; exit 1; }

# The interpreter is not instrumented, so the sanitizer runtime has to be loaded first.
# CPython keeps memory alive until exit on purpose: leak reports would be noise.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$PWD/$build/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$build/ubsan"
export PYTHONPATH="$PWD/$build/python${PYTHONPATH:+:$PYTHONPATH}"
export VIREO_SANITIZED=1
rm -f "$build"/asan.* "$build"/ubsan.*
# Every compiled module the tests import must come from the sanitized tree, not from an
# installed copy. (The package's Python files may come from the checkout itself, which the
# tests' working directory puts first: they are the same files.)
python - "$build/python" vireo <<'CHECK'
import filecmp, os, sys
import _vireo, vireo, vireo._index, vireo._metrics, vireo.metrics
tree, package = (os.path.realpath(path) for path in sys.argv[1:])
for module in (_vireo, vireo._metrics, vireo._index):
    assert os.path.realpath(module.__file__).startswith(tree + os.sep), (module.__name__, module.__file__)
copied = os.path.join(tree, "vireo")
for name in os.listdir(package):
    if os.path.isfile(os.path.join(package, name)):
        assert filecmp.cmp(os.path.join(package, name), os.path.join(copied, name), shallow=False), name
CHECK
status=0
python -m pytest -p no:cacheprovider "$@" || status=$?
# Reports go to files, so that a child process or a captured stream cannot hide them.
if ls "$build"/asan.* "$build"/ubsan.* > /dev/null 2>&1; then
    cat "$build"/asan.* "$build"/ubsan.* 2> /dev/null
    echo "sanitize.sh: sanitizer reports above" >&2
    exit 1
fi
exit "$status"
