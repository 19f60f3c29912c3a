"""Bytes per point as the operating system sees them (memory.py --rss): every case in a fresh
child process, its resident set after the build and at the build's peak.

Each child makes the same points (seeded), builds a small index of the same kind first (its
imports, worker threads and caches are the process's, not the points'), writes 5 to
/proc/self/clear_refs so that VmHWM
starts again from the current resident set, reads VmRSS, builds, and reads VmRSS and VmHWM
again. The bytes per point are those differences over n: everything the build keeps (the
stored coordinates included, since every peer copies them) and everything it held at once.
Then it times a batch of k=10 searches for --rounds rounds and returns the median and the ids
found, which the parent checks against cKDTree's exact answers.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = ["vireo float64", "vireo float64, one thread", "vireo float32", "cKDTree", "faiss IndexFlatL2", "hnswlib"]
# Bytes per coordinate each case stores.
# (cKDTree keeps a reference to a float64 array it is given, rather than a copy: its
# coordinates are the caller's, outside the count.)
STORED = {"vireo float64": 8, "vireo float64, one thread": 8, "vireo float32": 4, "cKDTree": 0, "faiss IndexFlatL2": 4, "hnswlib": 4}


def status(field):
    with open("/proc/self/status") as stream:
        for line in stream:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s in /proc/self/status" % field)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as stream:
        stream.write("5")


def points(n, dim, queries):
    rng = np.random.default_rng(12345)
    return rng.random((n, dim)), rng.random((queries, dim))


def build(case, X):
    """The index of `case` over X (float64), and its k-nearest search of a batch."""
    if case.startswith("vireo"):
        import vireo

        # (On one thread a build splits one leaf at a time: its peak is the least it can be.)
        index = vireo.Index("euclidean", dtype=case.split()[1].rstrip(","))
        index.add(X, num_threads=1 if case.endswith("one thread") else None)
        return index, lambda Q, k: index.search(Q, k=k)[1]
    if case == "cKDTree":
        from scipy.spatial import cKDTree

        tree = cKDTree(X)
        return tree, lambda Q, k: tree.query(Q, k=k, workers=-1)[1]
    if case == "faiss IndexFlatL2":
        import faiss

        flat = faiss.IndexFlatL2(X.shape[1])
        flat.add(np.ascontiguousarray(X, dtype=np.float32))
        return flat, lambda Q, k: flat.search(np.ascontiguousarray(Q, dtype=np.float32), k)[1]
    if case == "hnswlib":
        import hnswlib

        graph = hnswlib.Index(space="l2", dim=X.shape[1])
        graph.init_index(max_elements=len(X), ef_construction=200, M=16)
        graph.add_items(np.ascontiguousarray(X, dtype=np.float32))
        graph.set_ef(100)
        return graph, lambda Q, k: graph.knn_query(np.ascontiguousarray(Q, dtype=np.float32), k=k)[0].astype(np.int64)
    raise ValueError(case)


def run_case(case, n, dim, queries, rounds):
    X, Q = points(n, dim, queries)
    # The cases that store float32 are handed float32 points, as their users would hold them.
    if STORED[case] == 4:
        X = X.astype(np.float32)
    # Imports, worker threads and first-use caches belong to the process, not to the points:
    # a small build first, outside the count.
    warm_up, _ = build(case, X[:20000])
    del warm_up
    gc.collect()
    reset_peak()
    before = status("VmRSS")
    started = time.perf_counter()
    index, search = build(case, X)
    build_seconds = time.perf_counter() - started
    after, peak = status("VmRSS"), status("VmHWM")
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        found = search(Q, 10)
        times.append(time.perf_counter() - started)
    return {
        "case": case,
        "after": (after - before) / n,
        "peak": (peak - before) / n,
        "build": build_seconds,
        "search": statistics.median(times),
        "ids": np.asarray(found).tolist(),
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rss", action="store_true")
    parser.add_argument("--rss-case")
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=2, help="children per case, run interleaved")
    parser.add_argument("--out")
    args = parser.parse_args(argv)
    if args.rss_case:
        json.dump(run_case(args.rss_case, args.n, args.dim, args.queries, args.rounds), sys.stdout)
        return 0
    results = {case: [] for case in CASES}
    for _ in range(args.repeats):
        for case in CASES:
            command = [sys.executable, os.path.join(HERE, "memory.py"), "--rss-case", case, "--n", str(args.n),
                       "--dim", str(args.dim), "--queries", str(args.queries), "--rounds", str(args.rounds)]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                print("%s failed:\n%s" % (case, done.stderr), file=sys.stderr)
                continue
            results[case].append(json.loads(done.stdout))
    # The exact answers: over the points as given, and over the points rounded to float32 (what
    # a float32 index holds, and is exact for).
    from scipy.spatial import cKDTree

    X, Q = points(args.n, args.dim, args.queries)
    exact = cKDTree(X).query(Q, k=10, workers=-1)[1]
    exact_single = cKDTree(X.astype(np.float32).astype(np.float64)).query(Q, k=10, workers=-1)[1]
    del X
    lines = [
        "1 000 000 x 8 uniform float64 points (n=%d, dim=%d), %d queries at k=10; RSS of a fresh process per case, "
        "median of %d children per case (interleaved), search time the median of %d rounds on every core."
        % (args.n, args.dim, args.queries, args.repeats, args.rounds),
        "",
        "| index | B/pt after build | beyond its coordinates | B/pt at the build's peak | build (s) | search k=10 (ms) | answers |",
        "|---|---:|---:|---:|---:|---:|---|",
    ]
    for case in CASES:
        runs = results[case]
        if not runs:
            continue
        after = statistics.median(run["after"] for run in runs)
        peak = statistics.median(run["peak"] for run in runs)
        found = np.array(runs[0]["ids"])
        if case in ("hnswlib", "faiss IndexFlatL2"):
            # Neither is exact: hnswlib is approximate, and faiss measures in float32
            # (|x|^2 + |q|^2 - 2 x.q), which swaps neighbours at nearly equal distances.
            recall = np.mean([len(set(a) & set(b)) / len(a) for a, b in zip(found, exact)])
            check = "recall %.4f" % recall
        else:
            wanted = exact_single if case == "vireo float32" else exact
            check = "exact" if np.array_equal(found, wanted) else "DIFFERS from the exact answers"
        lines.append(
            "| %s | %.1f | %.1f | %.1f | %.2f | %.1f | %s |"
            % (case, after, after - STORED[case] * args.dim, peak, statistics.median(run["build"] for run in runs),
               1000 * statistics.median(run["search"] for run in runs), check)
        )
    table = "\n".join(lines) + "\n"
    print(table)
    if args.out:
        with open(args.out, "w") as stream:
            stream.write(table)
    return 0
