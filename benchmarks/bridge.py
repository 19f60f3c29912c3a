"""Nanoseconds per distance call: the _vireo bridge against a minimal C-API floor.

The floor is a tiny C extension (floor/floor.c), compiled here with the system C compiler into
benchmarks/build/. It calls a Python callable with two new lists of d floats, as cheaply as
the C API allows. _vireo's cost per call is isolated inside real queries:

* slope: an index whose root leaf holds L points (root pivot plus L - 1 leaf points, leaf
  capacity L, so it never splits). nearest_k(q, 1) makes exactly L distance calls and returns
  one point; the same query on a one-point index makes 1 call and returns one point. The
  difference of the two query times divided by L - 1 is the cost of one distance call inside a
  search (bridge plus the admission test), with the fixed per-query cost removed.
* pair: a two-point index, nearest_k(q, 2) makes exactly 2 calls; minus the same query on an
  empty index (0 calls), halved. This also contains the conversion of two result arrays.

The call counts are checked with a counting callable before anything is timed; the timed runs
use the plain callable. Every figure is the minimum over several interleaved repetitions.

Usage: python benchmarks/bridge.py [--quick]
"""

import argparse
import importlib.util
import math
import os
import shlex
import subprocess
import sys
import sysconfig
import time

import numpy as np

import _vireo
from counting import CountingDistance

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR_SOURCE = os.path.join(HERE, "floor", "floor.c")
FLOOR_MODULE = "_bridge_floor"
DIMENSIONS = (2, 8, 64)


# The two callables of the comparison: the cheapest possible one, and a real metric.
CALLABLES = {
    "lambda a, b: 0.0": lambda a, b: 0.0,
    "math.dist": math.dist,
}


def build_floor(build_dir=None):
    """Compile floor/floor.c (when its build is missing or older) and import it."""
    build_dir = build_dir or os.path.join(HERE, "build")
    os.makedirs(build_dir, exist_ok=True)
    target = os.path.join(build_dir, FLOOR_MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(FLOOR_SOURCE):
        compiler = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
        include_dirs = {sysconfig.get_paths()["include"], sysconfig.get_paths()["platinclude"]}
        command = compiler + ["-O3", "-fPIC", "-shared", "-Wall", "-Wextra"]
        command += ["-I" + path for path in sorted(include_dirs)]
        command += [FLOOR_SOURCE, "-o", target]
        subprocess.run(command, check=True)
    module_spec = importlib.util.spec_from_file_location(FLOOR_MODULE, target)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def _single_leaf_index(distance, points):
    """An index whose root is a leaf holding every point: no split, one call per point."""
    index = _vireo.NearestNeighborsGNAT(degree=8, max_num_pts_per_leaf=max(len(points), 1))
    index.set_distance_function(distance)
    if len(points):
        index.add_list(points)
    return index


def _check_call_counts(distance, leaf_points, query):
    counter = CountingDistance(distance)
    expected = [
        (_single_leaf_index(counter, leaf_points), 1, len(leaf_points)),
        (_single_leaf_index(counter, leaf_points[:1]), 1, 1),
        (_single_leaf_index(counter, leaf_points[:2]), 2, 2),
        (_single_leaf_index(counter, leaf_points[:0]), 2, 0),
    ]
    for index, k, calls in expected:
        counter.calls = 0
        index.nearest_k(query, k)
        if counter.calls != calls:
            raise RuntimeError(f"expected {calls} distance calls, counted {counter.calls}")


def _time_queries(index, query, k, repetitions):
    nearest_k = index.nearest_k
    start = time.perf_counter_ns()
    for _ in range(repetitions):
        nearest_k(query, k)
    return (time.perf_counter_ns() - start) / repetitions


def _time_floor(floor, distance, a, b, count):
    start = time.perf_counter_ns()
    floor.call_distance(distance, a, b, count)
    return (time.perf_counter_ns() - start) / count


def measure(floor, dimension, distance, quick=False, seed=1):
    """One row of the comparison: floor and _vireo ns per call for one callable and d."""
    rng = np.random.default_rng(seed)
    leaf_size = 250 if quick else 1000
    target_calls = 30_000 if quick else 200_000
    if dimension >= 64:
        target_calls //= 4
    rounds = 3 if quick else 9
    leaf_queries = max(1, target_calls // leaf_size)
    small_queries = 2_000 if quick else 10_000

    leaf_points = rng.random((leaf_size, dimension))
    query = rng.random(dimension)
    a, b = rng.random(dimension), rng.random(dimension)
    _check_call_counts(distance, leaf_points, query)

    leaf = _single_leaf_index(distance, leaf_points)
    one = _single_leaf_index(distance, leaf_points[:1])
    pair = _single_leaf_index(distance, leaf_points[:2])
    empty = _single_leaf_index(distance, leaf_points[:0])

    samples = {name: [] for name in ("floor", "leaf", "one", "pair", "empty")}
    for _ in range(rounds):  # interleaved, so that slow drifts of the machine hit all alike
        samples["floor"].append(_time_floor(floor, distance, a, b, target_calls))
        samples["leaf"].append(_time_queries(leaf, query, 1, leaf_queries))
        samples["one"].append(_time_queries(one, query, 1, small_queries))
        samples["pair"].append(_time_queries(pair, query, 2, small_queries))
        samples["empty"].append(_time_queries(empty, query, 2, small_queries))
    best = {name: min(values) for name, values in samples.items()}
    # The ratio within each round, whose median is less sensitive to drifts between rounds.
    round_ratios = sorted(
        (leaf_time - one_time) / (leaf_size - 1) / floor_time
        for leaf_time, one_time, floor_time in zip(samples["leaf"], samples["one"], samples["floor"])
    )

    slope = (best["leaf"] - best["one"]) / (leaf_size - 1)
    pair_per_call = (best["pair"] - best["empty"]) / 2
    return {
        "dimension": dimension,
        "floor_ns": best["floor"],
        "vireo_ns": slope,
        "ratio": slope / best["floor"],
        "median_round_ratio": round_ratios[len(round_ratios) // 2],
        "vireo_pair_ns": pair_per_call,
        "pair_ratio": pair_per_call / best["floor"],
        "query_overhead_ns": best["one"] - slope,
        "empty_query_ns": best["empty"],
        "leaf_size": leaf_size,
        "calls_per_round": {"floor": target_calls, "slope": leaf_queries * leaf_size},
        "rounds": rounds,
    }


def measure_counter_overhead(floor, quick=False):
    """What the counting wrapper adds to one call (d = 8, math.dist), in ns."""
    a, b = np.linspace(0, 1, 8), np.linspace(1, 2, 8)
    count = 30_000 if quick else 200_000
    plain = counted = math.inf
    for _ in range(3 if quick else 7):
        plain = min(plain, _time_floor(floor, math.dist, a, b, count))
        counted = min(counted, _time_floor(floor, CountingDistance(math.dist), a, b, count))
    return {"plain_ns": plain, "counted_ns": counted, "overhead_ns": counted - plain}


def run(quick=False):
    """Every row of the comparison, as a dictionary ready for JSON."""
    floor = build_floor()
    rows = []
    for dimension in DIMENSIONS:
        for name, distance in CALLABLES.items():
            row = measure(floor, dimension, distance, quick=quick)
            row["callable"] = name
            rows.append(row)
    return {
        "rows": rows,
        "counter": measure_counter_overhead(floor, quick=quick),
        "target_ratio": 1.15,
        "method": (
            "vireo_ns = (t(nearest_k(q, 1) on a single-leaf index of L points) - "
            "t(nearest_k(q, 1) on a one-point index)) / (L - 1); floor_ns = the C loop of "
            "floor/floor.c; minimum over interleaved rounds; plain (non-counting) callables, "
            "call counts checked beforehand with a counter"
        ),
    }


def markdown(result):
    lines = [
        "| d | callable | floor ns/call | _vireo ns/call | ratio | median ratio of rounds "
        "| _vireo pair ns/call | pair ratio | fixed ns/query |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in result["rows"]:
        lines.append(
            f"| {row['dimension']} | `{row['callable']}` | {row['floor_ns']:.0f} | {row['vireo_ns']:.0f} "
            f"| {row['ratio']:.3f} | {row['median_round_ratio']:.3f} | {row['vireo_pair_ns']:.0f} | {row['pair_ratio']:.3f} "
            f"| {row['query_overhead_ns']:.0f} |"
        )
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls and rounds")
    args = parser.parse_args(argv)
    result = run(quick=args.quick)
    print(markdown(result))
    counter = result["counter"]
    print(f"\ncounting wrapper: +{counter['overhead_ns']:.0f} ns per call (d = 8, math.dist)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
