"""Do native queries run in parallel? Two _vireo indexes (native euclidean, uniform 8-D points),
queried from two Python threads at once, one index each, against the same queries from one
thread, one index after the other. The ratio of the two throughputs is about 1.0 while a query
holds the interpreter lock, and nears the number of threads (here 2) once it releases it.

Rounds alternate the order of the two runs; the figures are medians over the rounds, and every
answer is checked against brute force.

Usage: python benchmarks/threads.py [--quick] [--rounds N] [--points N] [--queries N]
"""

import argparse
import os
import statistics
import sys
import threading
import time

import numpy as np

import _vireo
import vireo.metrics
import workloads

K = 10


def make_index(points):
    index = _vireo.NearestNeighborsGNAT()
    index.set_distance_function(vireo.metrics.euclidean)
    index.add_list(points)
    return index


def query_all(index, queries, answers):
    answers[:] = [index.nearest_k(query, K)[0] for query in queries]


def one_thread(indexes, queries):
    answers = [[], []]
    begin = time.perf_counter()
    for index, found in zip(indexes, answers):
        query_all(index, queries, found)
    return time.perf_counter() - begin, answers


def two_threads(indexes, queries):
    answers = [[], []]
    threads = [threading.Thread(target=query_all, args=(index, queries, found)) for index, found in zip(indexes, answers)]
    begin = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - begin, answers


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20 000 points, 200 queries, 3 rounds")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--points", type=int, default=None)
    parser.add_argument("--queries", type=int, default=None)
    args = parser.parse_args(argv)
    points = args.points or (20_000 if args.quick else 200_000)
    query_count = args.queries or (200 if args.quick else 1_000)
    rounds = args.rounds or (3 if args.quick else 7)
    queries = np.random.default_rng(workloads.QUERY_SEED).random((query_count, 8))
    data = [np.random.default_rng(workloads.DATA_SEED + shard).random((points, 8)) for shard in range(2)]
    references = [workloads.Workload(f"shard {shard}", data[shard], queries, [("k=10", "knn", K)]) for shard in range(2)]
    indexes = [make_index(shard) for shard in data]
    times = {"one thread": [], "two threads": []}
    wrong = 0
    for round_number in range(rounds):
        runs = [("one thread", one_thread), ("two threads", two_threads)]
        for name, run in runs if round_number % 2 == 0 else runs[::-1]:
            seconds, answers = run(indexes, queries)
            times[name].append(seconds)
            wrong += sum(reference.wrong_answers("knn", K, found, 0.0) for reference, found in zip(references, answers))
    ratios = [one / two for one, two in zip(times["one thread"], times["two threads"])]
    total = 2 * query_count
    print(
        f"two _vireo indexes of {points:,} uniform 8-D points (native euclidean), {query_count:,} queries each, "
        f"k = {K}, {rounds} rounds, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}"
    )
    for name, seconds in times.items():
        print(f"{name:12}: {total / statistics.median(seconds):9,.0f} queries/s (median)")
    print(f"throughput ratio, two threads over one: {statistics.median(ratios):.2f}x (median of the rounds' ratios)")
    print("every answer exact" if not wrong else f"{wrong} answers WRONG")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
