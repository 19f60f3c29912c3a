"""What a load's checks cost: `vireo.Index.load` with and without `verify=True`, beside `save`.

    python benchmarks/load_checks.py [--points N] [--dimension D] [--rounds R] [--threads T ...]

Builds one index of N uniform points (euclidean, default parameters) and saves it once per
thread count T (the file records the index's num_threads, which `load(verify=True)` measures
on). Times each call R times, interleaved, from a warm page cache: `save`, `load` (the checks
that cost O(size of the file)) and `load(verify=True)` (every bound measured again), and prints
the median and the range in seconds as a Markdown table.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import vireo  # noqa: E402


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--dimension", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    arguments = parser.parse_args()

    points = np.random.default_rng(0).uniform(size=(arguments.points, arguments.dimension))
    folder = tempfile.mkdtemp()
    paths = {}
    indexes = {}
    for threads in arguments.threads:
        indexes[threads] = vireo.Index("euclidean", num_threads=threads)
        indexes[threads].add(points)
        paths[threads] = os.path.join(folder, "index-%d.vireo" % threads)
        indexes[threads].save(paths[threads])
    # Saved by the index of the file's own thread count: the file records it, and a verified
    # load measures on that many threads.
    first_threads = arguments.threads[0]
    first = paths[first_threads]
    calls = {
        "save": lambda: indexes[first_threads].save(first),
        "load, %d thread%s" % (first_threads, "s" if first_threads > 1 else ""): lambda: vireo.Index.load(first),
    }
    for threads, path in paths.items():
        name = "load(verify=True), %d thread%s" % (threads, "s" if threads > 1 else "")
        calls[name] = lambda path=path: vireo.Index.load(path, verify=True)
    for path in paths.values():
        with open(path, "rb") as stream:
            stream.read()  # a warm page cache for every round
    times = {name: [] for name in calls}
    for _ in range(arguments.rounds):
        for name, call in calls.items():
            times[name].append(timed(call))
    print(
        "%d x %d uniform points, euclidean, default parameters; a file of %.0f MB; %d rounds, warm page cache"
        % (arguments.points, arguments.dimension, os.path.getsize(first) / 1e6, arguments.rounds)
    )
    print()
    print("| call | median s | range s |")
    print("|---|---|---|")
    for name, values in times.items():
        print("| %s | %.2f | %.2f to %.2f |" % (name, statistics.median(values), min(values), max(values)))
    for path in paths.values():
        os.unlink(path)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
