"""One vireo.Index used from several threads at once: searching threads beside one thread that
adds and removes. How many searches and how many changes each side gets through, and how long
the longest wait was; every search answer is checked against brute force, and any exception
fails the run.

The index holds uniform 8-D base points that stay, and the changing thread adds a batch of
far-away points and removes it again, over and over: no answer over the base points may ever
include one of them, so every answer has one right value, known in advance.

Usage: python benchmarks/concurrency.py [--seconds S] [--searchers N] [--points N]
                                        [--queries N] [--batch N] [--quick]
"""

import argparse
import sys
import threading
import time

import numpy as np

import vireo

K = 10


def expected_answers(points, queries):
    """The k nearest base points of each query, by (distance, id), as the index orders them."""
    ids = np.empty((len(queries), K), dtype=np.int64)
    for row, query in enumerate(queries):
        distances = np.sqrt(((points - query) ** 2).sum(axis=1))
        ids[row] = np.lexsort((np.arange(len(points)), distances))[:K]
    return ids


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="how long the threads run (default 20)")
    parser.add_argument("--searchers", type=int, default=4, help="searching threads (default 4)")
    parser.add_argument("--points", type=int, default=100_000, help="base points (default 100 000)")
    parser.add_argument("--queries", type=int, default=100, help="queries per search call (default 100)")
    parser.add_argument("--batch", type=int, default=1_000, help="points per add (default 1 000)")
    parser.add_argument("--quick", action="store_true", help="2 s, 20 000 points")
    args = parser.parse_args(argv)
    if args.quick:
        args.seconds, args.points = 2.0, 20_000

    rng = np.random.default_rng(20261218)
    points = rng.random((args.points, 8))
    far = rng.random((args.batch, 8)) + 100.0
    query_sets = [rng.random((args.queries, 8)) for _ in range(8)]
    answers = [expected_answers(points, queries) for queries in query_sets]
    index = vireo.Index("euclidean")
    index.add(points)

    stop = threading.Event()
    failures = []
    searches = [0] * args.searchers
    longest_search = [0.0] * args.searchers
    changes = [0]
    longest_change = [0.0]

    def search(worker):
        try:
            turn = worker
            while not stop.is_set():
                which = turn % len(query_sets)
                began = time.perf_counter()
                _, ids = index.search(query_sets[which], k=K, num_threads=1)
                longest_search[worker] = max(longest_search[worker], time.perf_counter() - began)
                if not np.array_equal(ids, answers[which]):
                    raise AssertionError("a search answered wrong")
                searches[worker] += 1
                turn += 1
        except BaseException as error:  # noqa: B902 - reported below
            failures.append(error)
            stop.set()

    def change():
        try:
            while not stop.is_set():
                began = time.perf_counter()
                ids = index.add(far, num_threads=1)
                index.remove(ids)
                longest_change[0] = max(longest_change[0], time.perf_counter() - began)
                changes[0] += 1
        except BaseException as error:  # noqa: B902 - reported below
            failures.append(error)
            stop.set()

    threads = [threading.Thread(target=search, args=(w,)) for w in range(args.searchers)]
    threads.append(threading.Thread(target=change))
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    time.sleep(args.seconds)
    stop.set()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    if failures:
        print("FAILED: %r" % failures[0], file=sys.stderr)
        return 1
    if len(index) != args.points:
        print("FAILED: the index holds %d points, not %d" % (len(index), args.points), file=sys.stderr)
        return 1

    total = sum(searches)
    print("%d searching threads and 1 changing thread for %.1f s, %d base points of 8 coordinates"
          % (args.searchers, elapsed, args.points))
    print("| thread | calls | per second | longest call |")
    print("|---|---|---|---|")
    for worker, count in enumerate(searches):
        print("| search %d (%d queries, k=%d) | %d | %.1f | %.3f s |"
              % (worker, args.queries, K, count, count / elapsed, longest_search[worker]))
    print("| add %d + remove them | %d | %.1f | %.3f s |"
          % (args.batch, changes[0], changes[0] / elapsed, longest_change[0]))
    print("all %d searches answered exactly; %d queries per second; no exception"
          % (total, total * args.queries / elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
