#!/usr/bin/env bash
# Builds the loader fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time.
#
#   scripts/fuzz.sh [seconds]      default 60
#
# The corpus starts from the saved indexes in fuzz/corpus (written by fuzz/make_corpus.py).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CXX="${CXX:-$(command -v clang++ || command -v clang++-14 || true)}"
if [ -z "$CXX" ]; then
    echo "run_fuzzer.sh: clang++ is needed (apt-get install clang-14 libclang-rt-14-dev)" >&2
    exit 2
fi
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX" \
    -DVIREO_BUILD_MODULE=OFF -DVIREO_BUILD_FUZZERS=ON > "$build.log" 2>&1 || { cat "$build.log"; exit 1; }
cmake --build "$build" --target load_fuzzer >> "$build.log" 2>&1 || { cat "$build.log"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/* "$work"/ 2>/dev/null || true
"$build/load_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/" "$work"
