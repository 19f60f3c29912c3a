"""Time per query of two builds of vireo side by side: this interpreter's and another's
(a virtual environment with another commit installed), on the vector workloads of
benchmarks/evaluations.py, with its defaults for a Python callable, vectorised and per pair.

    python scripts/compare_builds.py --against /path/to/other/venv/bin/python

Each round runs one child process per build, in alternating order; the table gives the
medians over the rounds. Every answer is checked against brute force; the evaluations column
gives both builds' medians where they differ. Run it from outside the checkout, so that
each interpreter imports its own installed vireo.
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"

WORKER = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import evaluations as ev
import vireo
size, query_count = int(sys.argv[2]), int(sys.argv[3])
out = {}
for name, metric, points, queries, given in ev.vector_workloads(size, query_count):
    matrix = ev.brute_force(metric, points, queries)
    radius = ev.radius_of(matrix, metric, given)
    for form in ("vectorised", "per pair"):
        if form == "vectorised":
            index = vireo.Index(ev.vectorized_euclidean, vectorized=True)
        else:
            index = vireo.Index(ev.pair_euclidean)
        index.add(points)
        for kind, value, shown in ev.queries_of(radius):
            started = time.perf_counter()
            if kind == "knn":
                D, I, E = index.search(queries, k=value, stats=True)
            else:
                D, I, E = index.search_radius(queries, value, stats=True)
            seconds = time.perf_counter() - started
            ev.check(name, matrix, kind, (D, I), value)
            out[" | ".join((name, form, shown))] = [1000 * seconds / len(queries), float(np.median(E))]
print(json.dumps(out))
"""


def run(python, size, query_count):
    # One BLAS thread: the workloads' matrix products would otherwise leave spinning threads
    # that take cores from the search.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([python, "-c", WORKER, str(BENCHMARKS), str(size), str(query_count)],
                          capture_output=True, text=True, env=env, cwd=os.path.expanduser("~"))
    if done.returncode != 0:
        raise SystemExit(f"{python} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", required=True, help="the other build's Python interpreter")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=100)
    arguments = parser.parse_args(argv)
    builds = {"other": arguments.against, "this": sys.executable}
    results = {build: [] for build in builds}
    for r in range(arguments.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(list(builds)))
        for build in order:
            results[build].append(run(builds[build], arguments.size, arguments.queries))
            print(f"round {r + 1}: {build} build done", file=sys.stderr, flush=True)
    print("| workload | callable | query | evaluations (other / this) | other ms per query | this ms per query | ratio |")
    print("|---|---|---|---:|---:|---:|---:|")
    for key in results["other"][0]:
        evaluations = [results[build][0][key][1] for build in builds]
        shown = f"{evaluations[1]:,.0f}" if evaluations[0] == evaluations[1] else "%s / %s" % tuple(
            f"{e:,.0f}" for e in evaluations)
        other, this = (float(np.median([round_[key][0] for round_ in results[build]])) for build in builds)
        print(f"| {key} | {shown} | {other:.2f} | {this:.2f} | {other / this:.1f}x |")


if __name__ == "__main__":
    main()
