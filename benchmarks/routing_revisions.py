"""Routed search of two revisions of vireo side by side: the throughput of
vireo.distributed search on LocalClusters of 1 and 8 workers, for the package of an earlier
git revision and for this source tree, in interleaved rounds (each round runs the two in
turn, the first of them alternating), medians of every timed search; every answer checked
against one in-process vireo.Index. Prints a Markdown table.

Usage: python benchmarks/routing_revisions.py [--before REV|none] [--data 8-D|manifold] [--points N]
       [--queries M] [--segment-size S] [--workers 1,8] [--replicas 1] [--same-cores] [--rounds 2] [--quick]

The data are those of `sharding.py --routing` (8-D uniform, or a 4-D manifold in 64-D). One
index is built with this tree's code (cells) and opened by both revisions; each measurement is
a process of its own (a cluster, a warm-up search, three timed ones), so the two never share a
cluster. The earlier revision's Python files come from `git archive`; both use the installed
extension modules (an editable install's import hook is set aside for the earlier one, in its
process and its workers', by a sitecustomize of the temporary folder).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
K = 10
DATA_SEED, QUERY_SEED = 11, 12

# Run in a process of its own: open the index, a warm-up search, three timed ones.
MEASURE = r"""
import json, os, sys, time
import numpy as np
import vireo, vireo.distributed
from dask.distributed import Client, LocalCluster

def main():
    path, workers, folder, replicas, threads = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    queries, expected = np.load(folder + "/queries.npy"), np.load(folder + "/expected.npz")
    with LocalCluster(n_workers=workers, processes=True, threads_per_worker=threads, dashboard_address=":0") as cluster, Client(cluster) as client:
        index = vireo.distributed.DistributedIndex.open(client, path, replicas=replicas)
        index.search(queries, %(k)d)
        seconds = []
        for _ in range(3):
            start = time.perf_counter()
            D, I, visited = index.search(queries, %(k)d, stats=True)
            seconds.append(time.perf_counter() - start)
            if not (np.array_equal(D, expected["D"]) and np.array_equal(I, expected["I"])):
                raise AssertionError("an answer differs from the in-process index")
    print(json.dumps({"package": vireo.__file__, "seconds": seconds, "visited": float(visited.mean())}))

if __name__ == "__main__":
    main()
""" % {"k": K}

# Set aside an editable install's import hook, so that PYTHONPATH decides which vireo loads.
SITECUSTOMIZE = """import sys
sys.meta_path[:] = [finder for finder in sys.meta_path if "ScikitBuild" not in type(finder).__name__]
"""


def earlier_package(revision, folder):
    """A folder holding the vireo package of `revision` with the installed extension modules."""
    import vireo

    tree = os.path.join(folder, "before")
    os.makedirs(tree)
    archive = subprocess.run(["git", "-C", ROOT, "archive", revision, "vireo"], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    installed = [os.path.dirname(module.__file__) for module in (vireo._index, vireo._metrics)]
    for directory in set(installed):
        for name in os.listdir(directory):
            if name.endswith((".so", ".pyd")):
                os.symlink(os.path.join(directory, name), os.path.join(tree, "vireo", name))
    hook = os.path.join(folder, "site")
    os.makedirs(hook)
    with open(os.path.join(hook, "sitecustomize.py"), "w", encoding="utf-8") as stream:
        stream.write(SITECUSTOMIZE)
    return hook + os.pathsep + tree


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", default="main", help="the earlier git revision (none: this tree alone)")
    parser.add_argument("--data", choices=["8-D", "manifold"], default="8-D")
    parser.add_argument("--points", type=int)
    parser.add_argument("--queries", type=int)
    parser.add_argument("--segment-size", type=int)
    parser.add_argument("--workers", default="1,8")
    parser.add_argument("--replicas", type=int, default=1, help="the index's replicas on the clusters (see DistributedIndex.open)")
    parser.add_argument("--same-cores", action="store_true", help="threads per worker so that every cluster has as many as the largest has workers")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    options = parser.parse_args(argv)
    sys.path.insert(0, ROOT)
    sys.path.insert(0, os.path.join(ROOT, "benchmarks"))
    import vireo
    import vireo.distributed
    from sharding import manifold

    scale = 20 if options.quick else 1
    make, points_default, size_default, queries_default = {
        "8-D": (lambda rng, n: rng.random((n, 8)), 400_000, 20_000, 10_000),
        "manifold": (manifold, 200_000, 10_000, 5_000),
    }[options.data]
    n_points, n_queries = options.points or points_default // scale, options.queries or queries_default // scale
    segment_size = options.segment_size or size_default // scale
    workers = [int(count) for count in options.workers.split(",")]
    points, queries = make(np.random.default_rng(DATA_SEED), n_points), make(np.random.default_rng(QUERY_SEED), n_queries)
    single = vireo.Index("euclidean")
    single.add(points)
    start = time.perf_counter()
    D, I = single.search(queries, K)
    in_process = n_queries / (time.perf_counter() - start)
    seconds = {}
    with tempfile.TemporaryDirectory() as folder:
        np.save(os.path.join(folder, "queries.npy"), queries)
        np.savez(os.path.join(folder, "expected.npz"), D=D, I=I)
        path = os.path.join(folder, "index")
        vireo.distributed.build(None, points, path, "euclidean", segment_size=segment_size).close()
        paths = {} if options.before == "none" else {options.before: earlier_package(options.before, folder)}
        paths["this tree"] = ROOT
        script = os.path.join(folder, "measure.py")
        with open(script, "w", encoding="utf-8") as stream:
            stream.write(MEASURE)
        for turn in range(options.rounds):
            for count in workers:
                for name in list(paths)[:: 1 if turn % 2 == 0 else -1]:
                    environment = dict(os.environ, PYTHONPATH=paths[name], OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
                    run = subprocess.run([sys.executable, script, path, str(count), folder, str(options.replicas), str(max(workers) // count if options.same_cores else 1)], env=environment, capture_output=True, text=True, cwd=folder)
                    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
                    if run.returncode or not lines:
                        raise SystemExit("%s on %d workers failed:\n%s" % (name, count, run.stderr[-3000:]))
                    result = json.loads(lines[0])
                    expected_root = paths[name].split(os.pathsep)[-1]
                    if not result["package"].startswith(os.path.join(expected_root, "")):
                        raise SystemExit("%s ran the vireo of %s" % (name, result["package"]))
                    seconds.setdefault((name, count), []).extend(result["seconds"])
                    print("%s, %d workers: %s s, %.2f segments visited per query; load %.1f"
                          % (name, count, " ".join("%.2f" % s for s in result["seconds"]), result["visited"], os.getloadavg()[0]), file=sys.stderr)
    lines = [
        "%s, %d points in segments of %d, %d queries, k = %d, replicas = %d; medians of %d searches each; one vireo.Index"
        " in this process on every core: %.0f q/s:" % (options.data, n_points, segment_size, n_queries, K, options.replicas, 3 * options.rounds, in_process),
        "",
        "| revision | " + " | ".join("%d worker%s%s, q/s" % (count, "" if count == 1 else "s", " of %d threads" % (max(workers) // count) if options.same_cores and max(workers) // count > 1 else "") for count in workers) + " | %d vs %d workers |" % (workers[-1], workers[0]),
        "|---|" + "---:|" * (len(workers) + 1),
    ]
    for name in paths:
        rates = [n_queries / np.median(seconds[(name, count)]) for count in workers]
        lines.append("| %s | %s | %.2fx |" % (name, " | ".join("%.0f" % rate for rate in rates), rates[-1] / rates[0]))
    lines.append("")
    lines.append("Load average at the end: %.2f %.2f %.2f." % os.getloadavg())
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
