"""How fast vireo.Index builds, on how many threads, in how much memory.

1. A bulk add of uniform 8-D points (1 000 000 by default) on 1, 2, 4, 8 and 15 threads, and
   SciPy's cKDTree over the same points, in interleaved rounds: the median time of each, its
   speedup over one thread, and the resident memory per point at the peak of the add and after
   it, over what the process held before it (measured once per thread count, each in a fresh
   process, the peak reset through /proc/self/clear_refs). Every build's tree is checked to be
   the one built on one thread, and a few answers against cKDTree's.
2. progress=True against progress=False: the same tree, and the cost of the display.
3. n equal points, n = 12 500 .. 200 000: the time of one add and of removing them all in
   batches, divided by n log2 n (flat when the time grows as n log n).

Usage: python benchmarks/build.py [--quick] [--rounds N] [--points N] [--out FILE]
"""

import argparse
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy.spatial import cKDTree

import vireo

THREADS = [1, 2, 4, 8, 15]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def same_state(index, other):
    mine, theirs = index._core.state(), other._core.state()
    for key in mine:
        left, right = mine[key], theirs[key]
        if isinstance(left, np.ndarray):
            if not np.array_equal(left, right, equal_nan=left.dtype.kind == "f"):
                return False
        elif left != right:
            return False
    return True


def uniform(n):
    return np.random.default_rng(7).random((n, 8))


def timed_build(points, threads, progress=False):
    """(seconds, the index)."""
    started = time.perf_counter()
    index = vireo.Index("euclidean", num_threads=threads)
    index.add(points, progress=progress)
    return time.perf_counter() - started, index


def memory_of_build(n, threads):
    """Peak and final resident bytes of one add, over those before it, in this process."""
    points = uniform(n)
    warm = vireo.Index("euclidean", num_threads=threads)
    warm.add(points[:1000])  # the extension and the worker threads' first arenas
    del warm
    before = resident_bytes()
    reset_peak()
    index = vireo.Index("euclidean", num_threads=threads)
    index.add(points)
    return peak_bytes() - before, resident_bytes() - before


def measured_memory(n, threads):
    """memory_of_build in a fresh process (a process that built before reuses its free memory)."""
    code = "import build; print(*build.memory_of_build(%d, %d))" % (n, threads)
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=here, capture_output=True, text=True, check=True
    )
    peak, final = result.stdout.split()
    return int(peak), int(final)


def scaling(points, rounds, threads_list, lines):
    times = {threads: [] for threads in threads_list}
    times["cKDTree"] = []
    reference = None
    check = points[:: max(1, len(points) // 200)][:200] + 1e-3
    tree = cKDTree(points)
    expected = tree.query(check, k=5)[0]
    del tree
    for round_ in range(rounds):
        # Interleaved, the order turned each round, so that a change in the machine's load
        # falls on every configuration alike.
        order = list(threads_list) + ["cKDTree"]
        if round_ % 2:
            order.reverse()
        for threads in order:
            if threads == "cKDTree":
                started = time.perf_counter()
                cKDTree(points)
                times["cKDTree"].append(time.perf_counter() - started)
                continue
            seconds, index = timed_build(points, threads)
            times[threads].append(seconds)
            if reference is None:
                reference = index
            elif not same_state(index, reference):
                raise SystemExit("the tree built on %d threads differs" % threads)
            distances = index.search(check, k=5)[0]
            if not np.allclose(distances, expected, rtol=1e-12, atol=0):
                raise SystemExit("wrong answers from the index built on %d threads" % threads)
            del index
    one = statistics.median(times[1]) if 1 in times else None
    lines.append("| build | median s | speedup vs 1 thread | peak RSS B/point | final RSS B/point | peak / final |")
    lines.append("|---|---|---|---|---|---|")
    for threads in threads_list:
        median = statistics.median(times[threads])
        peak, final = (value / len(points) for value in measured_memory(len(points), threads))
        speedup = "%.2fx" % (one / median) if one else "-"
        lines.append(
            "| vireo, %d thread%s | %.3f | %s | %.0f | %.0f | %.2f |"
            % (threads, "" if threads == 1 else "s", median, speedup, peak, final, peak / final)
        )
    ckd = statistics.median(times["cKDTree"])
    lines.append("| cKDTree | %.3f | %s | | | |" % (ckd, "%.2fx" % (one / ckd) if one else "-"))


def progress_cost(points, rounds, threads, lines):
    times = {False: [], True: []}
    reference = None
    for round_ in range(rounds):
        for progress in ([False, True] if round_ % 2 == 0 else [True, False]):
            seconds, index = timed_build(points, threads, progress)
            times[progress].append(seconds)
            if reference is None:
                reference = index
            elif not same_state(index, reference):
                raise SystemExit("progress=True built another tree")
    sys.stderr.write("\n")
    quiet, shown = statistics.median(times[False]), statistics.median(times[True])
    lines.append("")
    lines.append("| add on %d threads | median s |" % threads)
    lines.append("|---|---|")
    lines.append("| progress=False | %.3f |" % quiet)
    lines.append("| progress=True | %.3f (%+.1f %%, same tree) |" % (shown, 100 * (shown / quiet - 1)))


def equal_points(sizes, rounds, lines):
    lines.append("")
    lines.append("| n equal points | add s | add us / (n log2 n) | remove all s | remove us / (n log2 n) |")
    lines.append("|---|---|---|---|---|")
    for n in sizes:
        points = np.ones((n, 8))
        adds, removes = [], []
        for _ in range(rounds):
            started = time.perf_counter()
            index = vireo.Index("euclidean")
            index.add(points)
            adds.append(time.perf_counter() - started)
            started = time.perf_counter()
            for first in range(0, n, 1000):
                index.remove(np.arange(first, min(n, first + 1000)))
            removes.append(time.perf_counter() - started)
            assert len(index) == 0
        add, remove = statistics.median(adds), statistics.median(removes)
        scale = n * math.log2(n) / 1e6
        lines.append("| %d | %.3f | %.3f | %.3f | %.3f |" % (n, add, add / scale, remove, remove / scale))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100 000 points, 2 rounds (unless given)")
    parser.add_argument("--rounds", type=int, help="default 5 (--quick: 2)")
    parser.add_argument("--points", type=int, help="default 1 000 000 (--quick: 100 000)")
    parser.add_argument("--out", help="also write the tables to this file")
    arguments = parser.parse_args()
    if arguments.points is None:
        arguments.points = 100_000 if arguments.quick else 1_000_000
    if arguments.rounds is None:
        arguments.rounds = 2 if arguments.quick else 5
    points = uniform(arguments.points)
    threads_list = [t for t in THREADS if t <= (os.cpu_count() or 1)]
    load = os.getloadavg()
    lines = [
        "%d x 8 uniform points, %d rounds, %d cores, load average %.1f / %.1f / %.1f at the start"
        % (arguments.points, arguments.rounds, os.cpu_count() or 1, *load),
        "",
    ]
    scaling(points, arguments.rounds, threads_list, lines)
    progress_cost(points, arguments.rounds, threads_list[-1], lines)
    sizes = [12_500, 25_000, 50_000] if arguments.quick else [12_500, 25_000, 50_000, 100_000, 200_000]
    equal_points(sizes, max(1, arguments.rounds // 2), lines)
    lines.append("")
    lines.append("load average %.1f / %.1f / %.1f at the end" % os.getloadavg())
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if arguments.out:
        with open(arguments.out, "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
