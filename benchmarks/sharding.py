"""Segments benchmark: build time and batch-query throughput of vireo.distributed on local Dask
clusters of 1, 2 and 4 worker processes, against one vireo.Index in the calling process (all
cores, and one thread) and against the same tasks in threads without a cluster
(client=None). Prints a Markdown table.

Usage: python benchmarks/sharding.py [--quick] [--workers 1,2,4] [--kill] [--routing | --storage | --deletes | --pairs] [--output FILE]

With --routing it measures routed search instead: 8-D uniform points and a 4-D manifold in
64-D (uniform in [0, 1)^4 through a fixed random linear map), each built twice on the
same cluster, as slices of the rows (a dask array's blocks: every query visits every
segment, as before cells) and as metric cells (the points from the client), and reports
the segments each query visited (mean and largest, from stats=True), the throughput against
the in-process index and against one worker, and the megabytes of segments each worker holds
opened after the searches (against the index's files); every answer is checked. With
--deletes it measures search on 4 workers after removing 0.1, 1 and 5 % of 200 000 8-D
points, against the same index compacted. With --storage it measures the
folder of an index after cycles of remove, add and compact, before and after a vacuum,
against a fresh build of as many points. With --pairs it measures `DistributedIndex.pairs_within(r)`
over cells (r: the median distance to the 20th nearest other point, about 10 pairs per point)
against `vireo.Index.pairs_within(r)` of the same points in this process (all cores, and one
thread), in interleaved rounds (medians of 3), the clusters of every worker count up at once;
it reports the pairs of segments measured of all of them, and every answer is checked equal
to the in-process one (ids and distances).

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


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(folder) for name in names)


def storage(options, vireo):
    """Bytes of an index folder after cycles of remove, add and compact, before and after a
    vacuum, against a fresh build of the same live points (lines of Markdown)."""
    n_points, cycles, changed = (20_000, 10, 500) if options.quick else (100_000, 50, 5_000)
    rng = np.random.default_rng(DATA_SEED)
    points = rng.random((n_points, 8))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "cycled")
        index = vireo.distributed.build(None, points, path, "euclidean", segment_size=n_points // 10)
        for _ in range(cycles):
            gone = rng.choice(index.ids(), size=changed, replace=False)
            index.remove(gone)
            index.add(rng.random((changed, 8)))
            index.compact()
        before = folder_bytes(path)
        index.vacuum(older_than=0)
        after = folder_bytes(path)
        live = index.ids()
        fresh_path = os.path.join(folder, "fresh")
        D, I = index.search(points[:100], K)
        index.close()
        reopened = vireo.distributed.DistributedIndex.open(None, path)
        check(reopened.search(points[:100], K), (D, I), "the vacuumed index")
        reopened.close()
        fresh = vireo.distributed.build(None, rng.random((len(live), 8)), fresh_path, "euclidean", segment_size=n_points // 10)
        fresh.close()
        fresh_bytes = folder_bytes(fresh_path)
    return [
        "%d cycles of removing, adding (%d points) and compacting %d 8-D points: %.1f MB before vacuum, %.1f MB "
        "after `vacuum(older_than=0)`, a fresh build of as many points %.1f MB (%.2fx)."
        % (cycles, changed, n_points, before / 1e6, after / 1e6, fresh_bytes / 1e6, after / fresh_bytes)
    ]


def opened_per_worker(client, path, vireo):
    """Megabytes of segments each worker holds opened (mean, largest) and of the index's
    files, or "-" for a vireo that does not report them."""
    try:
        from vireo.distributed import cached_segments
    except ImportError:
        return "-"
    mine = os.path.join(path, "")
    held = [sum(size for url, size in sizes.items() if url.startswith(mine)) / 1e6 for sizes in client.run(cached_segments).values()]
    return "%.1f, %.1f; %.1f" % (np.mean(held), max(held), folder_bytes(path) / 1e6)


def deletes(options, vireo):
    """Search after removing 0.1, 1 and 5 % of the points against the same index compacted,
    on a cluster of 4 workers (lines of Markdown)."""
    from dask.distributed import Client, LocalCluster

    n_points, segment_size, n_queries = (20_000, 2_000, 500) if options.quick else (200_000, 20_000, 5_000)
    points = np.random.default_rng(DATA_SEED).random((n_points, 8))
    queries = np.random.default_rng(QUERY_SEED).random((n_queries, 8))
    order = np.random.default_rng(DATA_SEED + 2).permutation(n_points)
    lines = [
        "| removed | queries/s with tombstones | queries/s compacted | tombstones vs compacted |",
        "|---:|---:|---:|---:|",
    ]
    with tempfile.TemporaryDirectory() as folder, LocalCluster(
        n_workers=4, processes=True, threads_per_worker=1, dashboard_address=":0"
    ) as cluster, Client(cluster) as client:
        for fraction in (0.001, 0.01, 0.05):
            path = os.path.join(folder, "removed-%g" % fraction)
            index = vireo.distributed.build(client, points, path, "euclidean", segment_size=segment_size)
            gone = order[: int(fraction * n_points)]
            index.remove(gone)
            single = vireo.Index("euclidean")
            single.add(points)
            single.remove(gone)
            expected = single.search(queries, K)
            index.search(queries, K)  # the workers open their segments and mark the tombstones
            seconds, answer = timed(index.search, queries, K)
            check(answer, expected, "%g %% removed" % (100 * fraction))
            index.compact()
            index.search(queries, K)
            compacted, answer = timed(index.search, queries, K)
            check(answer, expected, "compacted")
            lines.append(
                "| %g %% | %.0f | %.0f | %.2f |" % (100 * fraction, n_queries / seconds, n_queries / compacted, compacted / seconds)
            )
            print(lines[-1], file=sys.stderr)
    return lines


def manifold(rng, n, latent=4, dimension=64):
    """n points uniform in [0, 1)^latent, mapped into dimension coordinates by a fixed map."""
    mapping = np.random.default_rng(DATA_SEED + 1).normal(size=(latent, dimension))
    return rng.random((n, latent)) @ mapping


def routing(options, vireo, worker_counts):
    """The routing table (see the module's text) as lines of Markdown."""
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    scale = 20 if options.quick else 1
    workloads = [
        ("8-D uniform", lambda rng, n: rng.random((n, 8)), 400_000 // scale, 20_000 // scale, 10_000 // scale),
        ("4-D manifold in 64-D", manifold, 200_000 // scale, 10_000 // scale, 5_000 // scale),
    ]
    lines = [
        "| data | points | segments | layout | workers | visited / query (mean, max) | queries/s | vs in-process "
        "| vs 1 worker | opened per worker, MB (mean, max; index MB) |",
        "|---|---:|---:|---|---:|---|---:|---:|---:|---|",
    ]
    one_worker = {}
    for name, make, n_points, segment_size, n_queries in workloads:
        segment_size = options.segment_size or segment_size
        points = make(np.random.default_rng(DATA_SEED), n_points)
        queries = make(np.random.default_rng(QUERY_SEED), n_queries)
        single = vireo.Index("euclidean")
        single.add(points)
        seconds, expected = timed(single.search, queries, K)
        reference = n_queries / seconds
        lines.append("| %s | %d | 1 | vireo.Index, all cores | - | - | %.0f | 1.00 |" % (name, n_points, reference))
        print(lines[-1], file=sys.stderr)
        with tempfile.TemporaryDirectory() as folder:
            for workers in worker_counts:
                with LocalCluster(
                    n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0"
                ) as cluster, Client(cluster) as client:
                    for layout in ("slices", "cells"):
                        path = os.path.join(folder, "%s-%d" % (layout, workers))
                        given = da.from_array(points, chunks=(segment_size, points.shape[1])) if layout == "slices" else points
                        index = vireo.distributed.build(client, given, path, "euclidean", segment_size=segment_size)
                        index.search(queries, K)  # every worker reads the segments it is given
                        seconds, (D, I, visited) = timed(index.search, queries, K, stats=True)
                        check((D, I), expected, "%s on %d workers" % (layout, workers))
                        rate = n_queries / seconds
                        one_worker.setdefault((name, layout), rate)
                        lines.append(
                            "| %s | %d | %d | %s | %d | %.2f, %d | %.0f | %.2f | %.2f | %s |"
                            % (
                                name, n_points, len(index.segments), layout, workers, visited.mean(), visited.max(), rate,
                                rate / reference, rate / one_worker[(name, layout)], opened_per_worker(client, path, vireo),
                            )
                        )
                        print(lines[-1], file=sys.stderr)
    return lines


def pairs(options, vireo, worker_counts):
    """The --pairs table (see the module's text) as lines of Markdown."""
    import contextlib
    import statistics

    from dask.distributed import Client, LocalCluster

    scale = 20 if options.quick else 1
    workloads = [
        ("8-D uniform", lambda rng, n: rng.random((n, 8)), 100_000 // scale, 10_000 // scale),
        ("4-D manifold in 64-D", manifold, 100_000 // scale, 2_500 // scale),
    ]
    lines = [
        "| data | points | r | pairs | segments | contender | segment pairs measured (of all) | seconds (median of 3) | vs in-process, all cores |",
        "|---|---:|---:|---:|---:|---|---|---:|---:|",
    ]
    with contextlib.ExitStack() as stack, tempfile.TemporaryDirectory() as folder:
        clients = {}
        for workers in worker_counts:
            cluster = stack.enter_context(LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0"))
            clients[workers] = stack.enter_context(Client(cluster))
        for name, make, n_points, segment_size in workloads:
            points = make(np.random.default_rng(DATA_SEED), n_points)
            single = vireo.Index("euclidean")
            single.add(points)
            one_thread = vireo.Index("euclidean", num_threads=1)
            one_thread.add(points)
            nearest, _ = single.search(points[:: max(1, n_points // 2000)], k=21)
            r = float(np.median(nearest[:, 20]))
            contenders = {"vireo.Index, all cores": lambda: single.pairs_within(r), "vireo.Index, 1 thread": lambda: one_thread.pairs_within(r)}
            measured = {}
            for workers, client in clients.items():
                index = vireo.distributed.build(client, points, os.path.join(folder, "%s-%d" % (name[:3], workers)), "euclidean", segment_size=segment_size)
                measured["%d worker%s" % (workers, "" if workers == 1 else "s")] = index.pairs_within(r, stats=True)[3]  # warm-up: segments opened
                contenders["%d worker%s" % (workers, "" if workers == 1 else "s")] = lambda index=index: index.pairs_within(r)
            times = {contender: [] for contender in contenders}
            expected = None
            for _ in range(3):
                for contender, run in contenders.items():
                    seconds, answer = timed(run)
                    times[contender].append(seconds)
                    if expected is None:
                        expected = answer
                    elif not all(np.array_equal(a, b) for a, b in zip(answer, expected)):
                        raise AssertionError("%s: %s answered differently from the in-process index" % (name, contender))
            reference = statistics.median(times["vireo.Index, all cores"])
            for contender in contenders:
                stats = measured.get(contender)
                median = statistics.median(times[contender])
                lines.append(
                    "| %s | %d | %.4g | %d | %s | %s | %s | %.3f | %.2f |"
                    % (
                        name, n_points, r, len(expected[0]), len(index.segments) if stats else 1, contender,
                        "%d (of %d)" % stats if stats else "-", median, reference / median,
                    )
                )
                print(lines[-1], file=sys.stderr)
    return lines


def write_report(lines, load_before, output):
    """Prints the report's lines, with the load average before and after, and writes them to
    `output` when given."""
    lines = lines + ["", "Load average at the start: %s; at the end: %.2f %.2f %.2f." % ((load_before,) + os.getloadavg())]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if output:
        with open(output, "w", encoding="utf-8") as stream:
            stream.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check that it runs")
    parser.add_argument("--workers", default="1,2,4", help="worker counts of the local clusters")
    parser.add_argument("--kill", action="store_true", help="also a batch with a worker killed")
    parser.add_argument("--routing", action="store_true", help="measure routed search over cells against slices")
    parser.add_argument("--segment-size", type=int, help="with --routing: the segment size of both data sets")
    parser.add_argument("--storage", action="store_true", help="measure the folder after change cycles and vacuum")
    parser.add_argument("--deletes", action="store_true", help="measure search with removed points against compacted")
    parser.add_argument("--pairs", action="store_true", help="measure pairs_within over cells against the in-process join")
    parser.add_argument("--output", help="also write the table to this file")
    options = parser.parse_args(argv)
    worker_counts = [int(count) for count in options.workers.split(",")]

    vireo = import_vireo()
    if options.storage:
        sys.stdout.write("\n".join(storage(options, vireo)) + "\n")
        return
    if options.deletes:
        sys.stdout.write("\n".join(deletes(options, vireo)) + "\n")
        return
    if options.pairs:
        load_before = "%.2f %.2f %.2f" % os.getloadavg()
        lines = [
            "# pairs_within over segments",
            "",
            "`python benchmarks/sharding.py --pairs%s --workers %s`: LocalClusters of worker processes with one thread "
            "each, all up at once; vireo.metrics.euclidean; segments as cells; every answer equal to the in-process "
            "index's (ids and distances)." % (" --quick" if options.quick else "", options.workers),
            "",
        ] + pairs(options, vireo, worker_counts)
        write_report(lines, load_before, options.output)
        return
    if options.routing:
        load_before = "%.2f %.2f %.2f" % os.getloadavg()
        lines = ["# Routed search over metric cells", ""] + routing(options, vireo, worker_counts)
        write_report(lines, load_before, options.output)
        return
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
