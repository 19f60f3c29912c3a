"""Sharding benchmark: build time and query throughput of vireo.distributed.ShardedIndex with 1, 2
and 4 shards on a local Dask cluster, against one NearestNeighborsGNAT in the calling process,
with a distance written in Python and with a native one. Prints a Markdown table.

Usage: python benchmarks/sharding.py [--quick] [--workers N] [--output FILE]

The points are uniform in [0, 1)^d (fixed seeds); every configuration indexes the same points
with the default index parameters and answers the same k-nearest queries (k = 10) one after
another, as a single caller would. The sharded answers are checked against the single index.
The cluster is a LocalCluster of worker processes with one thread each (two by default, one
per core of the machine this was written for); 4 shards on 2 workers put two on each.
Needs dask[distributed]. The vireo package is this source tree's; its extension modules are
the installed ones, or a build tree put first with PYTHONPATH (for example PYTHONPATH=build).
"""

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
K = 10
SHARDS = (1, 2, 4)
DATA_SEED, QUERY_SEED = 11, 12


def python_euclidean(a, b):
    """The Euclidean distance in plain Python: a metric whose every call costs microseconds."""
    return math.sqrt(sum((x - y) * (x - y) for x, y in zip(a, b)))


def import_vireo():
    """The vireo package of this source tree (its extension modules as `import` finds them);
    the workers get the same path."""
    sys.path.insert(0, ROOT)
    path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    os.environ["PYTHONPATH"] = os.pathsep.join([ROOT] + path)
    import vireo

    return vireo


def timed(function, *arguments):
    start = time.perf_counter()
    result = function(*arguments)
    return time.perf_counter() - start, result


def run_queries(index, queries):
    return [index.nearest_k(query, K)[0] for query in queries]


def round_trip(client, vireo):
    """Seconds of one call to a one-shard index that does no work: Dask's share of a query."""
    from vireo.distributed import ShardedIndex

    index = ShardedIndex(client, 1, vireo.metrics.euclidean)
    for _ in range(20):
        index.shard_sizes()
    seconds, _ = timed(lambda: [index.shard_sizes() for _ in range(200)])
    index.close()
    return seconds / 200


def measure(vireo, client, metric, points, queries, shards):
    """(build seconds, queries per second, answers) of one configuration; shards None: one
    index in this process."""
    if shards is None:
        index = vireo.NearestNeighborsGNAT()
        index.set_distance_function(metric)
    else:
        from vireo.distributed import ShardedIndex

        index = ShardedIndex(client, shards, metric)
    build, _ = timed(index.add_list, points)
    run_queries(index, queries[:5])  # connections and caches warmed up
    seconds, answers = timed(run_queries, index, queries)
    if shards is not None:
        index.close()
    return build, len(queries) / seconds, answers


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--output", help="also write the table to this file")
    options = parser.parse_args(argv)

    vireo = import_vireo()
    import dask
    from dask.distributed import Client, LocalCluster

    load_before = "%.2f %.2f %.2f" % os.getloadavg()
    scale = 10 if options.quick else 1
    # (metric name, metric, dimension, points, queries)
    workloads = [
        ("Python", python_euclidean, 8, 20000 // scale, 200 // scale),
        ("Python", python_euclidean, 8, 100000 // scale, 100 // scale),
        # Where the search has to look at most points and nearly all time is distance time.
        ("Python", python_euclidean, 32, 10000 // scale, 40 // scale),
        ("native", vireo.metrics.euclidean, 8, 200000 // scale, 2000 // scale),
    ]
    lines = [
        "# Sharding on one machine",
        "",
        "`python benchmarks/sharding.py%s`: %s, %d logical CPUs seen, Python %s, Dask %s; LocalCluster "
        "of %d worker processes with one thread each. Points uniform in [0, 1)^d, default index "
        "parameters, k-nearest queries with k = %d made one after another. Metrics: Python is a "
        "pure-Python Euclidean distance, native is vireo.metrics.euclidean. Speed-ups are against "
        "one index in the calling process."
        % (
            " --quick" if options.quick else "",
            platform.machine(),
            os.cpu_count(),
            platform.python_version(),
            dask.__version__,
            options.workers,
            K,
        ),
        "",
        "| metric | d | points | index | build (s) | build speed-up | queries/s | query speed-up |",
        "|---|---:|---:|---|---:|---:|---:|---:|",
    ]
    with LocalCluster(
        n_workers=options.workers, processes=True, threads_per_worker=1, dashboard_address=":0"
    ) as cluster, Client(cluster) as client:
        lines[3:3] = [
            "",
            "A call to one shard that does no work takes %.2f ms: Dask's share of every query." % (round_trip(client, vireo) * 1e3),
        ]
        for name, metric, dimension, n_points, n_queries in workloads:
            points = np.random.default_rng(DATA_SEED).random((n_points, dimension))
            queries = np.random.default_rng(QUERY_SEED).random((n_queries, dimension))
            single_build, single_rate, expected = measure(vireo, client, metric, points, queries, None)
            lines.append(
                "| %s | %d | %d | single index | %.2f | 1.00 | %.1f | 1.00 |"
                % (name, dimension, n_points, single_build, single_rate)
            )
            for shards in SHARDS:
                build, rate, answers = measure(vireo, client, metric, points, queries, shards)
                if answers != expected:
                    raise AssertionError("%d shards answered differently from the single index" % shards)
                lines.append(
                    "| %s | %d | %d | %d shard%s | %.2f | %.2f | %.1f | %.2f |"
                    % (
                        name,
                        dimension,
                        n_points,
                        shards,
                        "" if shards == 1 else "s",
                        build,
                        single_build / build,
                        rate,
                        rate / single_rate,
                    )
                )
                print(lines[-1], file=sys.stderr)
    lines += [
        "",
        "Load average of the machine (1, 5, 15 minutes) at the start: %s; at the end: %s. Other work on"
        " the machine changes these numbers." % (load_before, "%.2f %.2f %.2f" % os.getloadavg()),
    ]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if options.output:
        with open(options.output, "w", encoding="utf-8") as stream:
            stream.write(text)


if __name__ == "__main__":
    main()
