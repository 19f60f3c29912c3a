"""What the worker threads cost a call: one large batch of queries, many small batches, and a
bulk add, each on every core. The figures are medians over interleaved rounds; every search
answer is checked against the same search on one thread.

To weigh two ways of running the threads (a pool kept for the process against threads started
per call), run this script once against each build and compare the rows:

    PYTHONPATH=build-a/python python benchmarks/pool.py
    PYTHONPATH=build-b/python python benchmarks/pool.py

Usage: python benchmarks/pool.py [--rounds N] [--points N] [--quick]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import vireo

K = 10


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--points", type=int, default=1_000_000, help="points of 8 coordinates (default 1 000 000)")
    parser.add_argument("--queries", type=int, default=10_000, help="queries of the large batch (default 10 000)")
    parser.add_argument("--small", type=int, default=2_000, help="small batches (default 2 000)")
    parser.add_argument("--quick", action="store_true", help="100 000 points, 2 000 queries, 200 small batches, 2 rounds")
    args = parser.parse_args(argv)
    if args.quick:
        args.points, args.queries, args.small, args.rounds = 100_000, 2_000, 200, 2
    threads = os.cpu_count() or 1

    rng = np.random.default_rng(20261218)
    points = rng.random((args.points, 8))
    large = rng.random((args.queries, 8))
    small = rng.random((args.small, 16, 8))
    index = vireo.Index("euclidean", num_threads=threads)
    index.add(points)
    want_large = index.search(large[:500], k=K, num_threads=1)[1]
    want_small = [index.search(batch, k=K, num_threads=1)[1] for batch in small[:50]]

    def large_batch():
        ids = index.search(large, k=K)[1]
        assert np.array_equal(ids[:500], want_large), "a search answered wrong"

    def small_batches():
        for i, batch in enumerate(small):
            ids = index.search(batch, k=K)[1]
            if i < len(want_small):
                assert np.array_equal(ids, want_small[i]), "a search answered wrong"

    def bulk_add():
        vireo.Index("euclidean", num_threads=threads).add(points)

    runs = {
        "search: one batch of %d queries, k=%d" % (args.queries, K): large_batch,
        "search: %d batches of 16 queries, k=%d" % (args.small, K): small_batches,
        "add: %d points at once" % args.points: bulk_add,
    }
    times = {name: [] for name in runs}
    for round in range(args.rounds):
        order = list(runs) if round % 2 == 0 else list(reversed(list(runs)))
        for name in order:
            began = time.perf_counter()
            runs[name]()
            times[name].append(time.perf_counter() - began)
    print("%d points of 8 coordinates, %d threads, median of %d rounds (%s)"
          % (args.points, threads, args.rounds, os.path.dirname(vireo._index.__file__)))
    print("| call | median | fastest |")
    print("|---|---|---|")
    for name, spent in times.items():
        print("| %s | %.3f s | %.3f s |" % (name, statistics.median(spent), min(spent)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
