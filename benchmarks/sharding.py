"""Segments benchmark: build time and batch-query throughput of vireo.distributed on local Dask
clusters of 1, 2 and 4 worker processes, against one vireo.Index in the calling process (all
cores, and one thread) and against the same tasks in threads without a cluster
(client=None). Prints a Markdown table.

Usage: python benchmarks/sharding.py [--quick] [--workers 1,2,4] [--kill] [--output FILE]

The points are uniform in [0, 1)^d from a fixed seed, made block by block on the workers by
a dask array (they never pass through the client; the in-process index gets the same points
computed here); the metric is vireo.metrics.euclidean; the queries are 10 000 (2 000 in 64-D)
from the same distribution, k = 10, answered in one batch call. Every answer is checked
against the in-process index (distances and ids, ties by id). Each cluster runs a warm-up
batch first, so that its workers have read their segments, and then the timed batch. With
--kill, a run on the largest cluster also kills a worker process in the middle of a batch and
reports the time of that batch (and that its answer is still exact).

The segments live in a temporary folder of this machine; each worker has one thread, and a
task searches with one thread, so a cluster of w workers uses w cores. The vireo package is
this source tree's; its extension modules are the installed ones.
"""

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import platform  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
K = 10
DATA_SEED, QUERY_SEED = 11, 12


def import_vireo():
    """The vireo package of this source tree; the workers get the same path."""
    sys.path.insert(0, ROOT)
    path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    os.environ["PYTHONPATH"] = os.pathsep.join([ROOT] + path)
    import vireo
    import vireo.distributed

    return vireo


def timed(function, *arguments, **keywords):
    start = time.perf_counter()
    result = function(*arguments, **keywords)
    return time.perf_counter() - start, result


def check(answer, expected, what):
    if not (np.array_equal(answer[0], expected[0]) and np.array_equal(answer[1], expected[1])):
        raise AssertionError("%s answered differently from the in-process index" % what)


def killed_batch(client, index, queries, expected):
    """Seconds of a batch during which one worker process is killed (checked exact)."""
    pids = client.run(os.getpid)
    answer = {}

    def search():
        answer["result"] = index.search(queries, K, timeout=600)

    start = time.perf_counter()
    searching = threading.Thread(target=search)
    searching.start()
    while True:
        busy = [address for address, keys in client.processing().items() if keys]
        if busy:
            break
        time.sleep(0.005)
    time.sleep(0.05)
    os.kill(pids[busy[0]], signal.SIGKILL)
    searching.join()
    seconds = time.perf_counter() - start
    check(answer["result"], expected, "a batch with a killed worker")
    return seconds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    parser.add_argument("--workers", default="1,2,4", help="worker counts of the local clusters")
    parser.add_argument("--kill", action="store_true", help="also a batch with a worker killed")
    parser.add_argument("--output", help="also write the table to this file")
    options = parser.parse_args(argv)
    worker_counts = [int(count) for count in options.workers.split(",")]

    vireo = import_vireo()
    import dask
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    load_before = "%.2f %.2f %.2f" % os.getloadavg()
    scale = 20 if options.quick else 1
    # (dimension, points, segment size, queries)
    workloads = [(8, 400_000 // scale, 50_000 // scale, 10_000 // scale), (64, 100_000 // scale, 12_500 // scale, 2_000 // scale)]
    lines = [
        "# vireo.distributed on one machine",
        "",
        "`python benchmarks/sharding.py%s%s`: %s, %d logical CPUs seen, Python %s, Dask %s. Points uniform in "
        "[0, 1)^d, vireo.metrics.euclidean, default index parameters, one batch of queries with k = %d. "
        "Clusters are LocalClusters of worker processes with one thread each; segments in a local folder. "
        "Speed-ups are against one vireo.Index in this process using every core."
        % (
            " --quick" if options.quick else "",
            " --kill" if options.kill else "",
            platform.machine(),
            os.cpu_count(),
            platform.python_version(),
            dask.__version__,
            K,
        ),
        "",
        "| d | points | queries | segments | index | build (s) | queries/s | query speed-up |",
        "|---:|---:|---:|---:|---|---:|---:|---:|",
    ]

    def row(dimension, n_points, n_queries, segments, name, build, rate, reference):
        lines.append(
            "| %d | %d | %d | %s | %s | %.2f | %.0f | %.2f |"
            % (dimension, n_points, n_queries, segments, name, build, rate, rate / reference)
        )
        print(lines[-1], file=sys.stderr)

    kills = []
    for dimension, n_points, segment_size, n_queries in workloads:
        chunks = (segment_size, dimension)
        points = da.random.RandomState(DATA_SEED).random_sample((n_points, dimension), chunks=chunks)
        local_points = points.compute()
        queries = np.random.default_rng(QUERY_SEED).random((n_queries, dimension))
        segments = n_points // segment_size

        single = vireo.Index("euclidean")
        single_build, _ = timed(single.add, local_points)
        seconds, expected = timed(single.search, queries, K)
        reference = n_queries / seconds
        row(dimension, n_points, n_queries, 1, "vireo.Index, all cores", single_build, reference, reference)
        one_thread = vireo.Index("euclidean", num_threads=1)
        one_build, _ = timed(one_thread.add, local_points)
        seconds, answer = timed(one_thread.search, queries, K)
        check(answer, expected, "the one-thread index")
        row(dimension, n_points, n_queries, 1, "vireo.Index, 1 thread", one_build, n_queries / seconds, reference)

        with tempfile.TemporaryDirectory() as folder:
            build_seconds, index = timed(
                vireo.distributed.build, None, points, os.path.join(folder, "threads"), "euclidean", segment_size=segment_size
            )
            index.search(queries[:100], K)
            seconds, answer = timed(index.search, queries, K)
            check(answer, expected, "client=None")
            row(dimension, n_points, n_queries, segments, "client=None (threads)", build_seconds, n_queries / seconds, reference)
            index.close()
            for workers in worker_counts:
                with LocalCluster(
                    n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0"
                ) as cluster, Client(cluster) as client:
                    path = os.path.join(folder, "cluster-%d" % workers)
                    build_seconds, index = timed(
                        vireo.distributed.build, client, points, path, "euclidean", segment_size=segment_size
                    )
                    index.search(queries, K)  # every worker reads the segments it is given
                    seconds, answer = timed(index.search, queries, K)
                    check(answer, expected, "%d workers" % workers)
                    row(
                        dimension, n_points, n_queries, segments, "%d worker%s" % (workers, "" if workers == 1 else "s"),
                        build_seconds, n_queries / seconds, reference,
                    )
                    if options.kill and workers == max(worker_counts) and workers > 1:
                        kills.append((dimension, workers, seconds, killed_batch(client, index, queries, expected)))
    lines.append("")
    for dimension, workers, seconds, killed in kills:
        lines.append(
            "%d-D, %d workers: a batch in which one worker process is killed (SIGKILL) took %.2f s against %.2f s, "
            "with the exact answer (Dask reran the lost tasks on the other workers)." % (dimension, workers, killed, seconds)
        )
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
