"""The kernels against the peers a user would pick, side by side in one run: Gaussian 64-D
(the tree prunes nothing, so the batch takes the matrix scan) against faiss IndexFlatL2, with
the memory-bandwidth floor (streaming the points once) and the arithmetic floor (the float64
product of the queries with the points, by NumPy's BLAS) measured in the same run; uniform
8-D (the tree with the row kernels) against SciPy's cKDTree. All cores and one thread;
interleaved rounds, medians; every answer checked (see check_*). Writes
benchmarks/results/kernels.md.

    python benchmarks/kernels.py            # the sizes of the table (a few minutes)
    python benchmarks/kernels.py --quick    # small sizes, seconds: results/quick/kernels.md (--out FILE)
"""

import argparse
import os
import statistics
import time

import numpy as np

import vireo
from vireo import _index

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


def check_against_brute_force(points, queries, distances, ids, sample=50):
    """A sample of queries measured against every point in float64 (NumPy): the distances
    agree to rounding and no point is nearer than the k-th answer."""
    rng = np.random.default_rng(0)
    for q in rng.choice(len(queries), size=min(sample, len(queries)), replace=False):
        exact = np.sqrt(((points - queries[q]) ** 2).sum(axis=1))
        np.testing.assert_allclose(distances[q], np.sort(exact)[: distances.shape[1]], rtol=1e-12, atol=0)
        np.testing.assert_allclose(exact[ids[q]], distances[q], rtol=1e-12, atol=0)


def medians(rounds, runs):
    """runs: name -> callable; each round runs every one once, in turn."""
    times = {name: [] for name in runs}
    answers = {}
    for _ in range(rounds):
        for name, run in runs.items():
            elapsed, answers[name] = timed(run)
            times[name].append(elapsed)
    return {name: statistics.median(values) for name, values in times.items()}, answers


def gaussian(n, queries, k, rounds, rows):
    from threadpoolctl import threadpool_info

    try:
        import faiss
    except ImportError:  # the bench extra installs it; without it vireo's side still runs
        faiss = None

    rng = np.random.default_rng(1)
    points = rng.standard_normal((n, 64))
    query = rng.standard_normal((queries, 64))
    index = vireo.Index(vireo.metrics.euclidean)
    index.add(points)
    if faiss is not None:
        flat = faiss.IndexFlatL2(64)
        flat.add(points.astype(np.float32))
    query32 = query.astype(np.float32)
    cores = os.cpu_count()
    for threads, label in ((cores, "all cores"), (1, "one thread")):

        def run_faiss():
            faiss.omp_set_num_threads(threads)
            return flat.search(query32, k)

        runs = {
            "vireo": lambda: index.search(query, k=k, num_threads=threads),
            # One pass over the points: what any exact method must read at least once.
            "stream": lambda: points.sum(),
        }
        if faiss is not None:
            runs["faiss"] = run_faiss
        if threads == cores:
            # In blocks of queries, each block's products dropped: the whole matrix would not
            # fit in memory.
            runs["product"] = lambda: [query[b:b + 256] @ points.T for b in range(0, len(query), 256)][-1]
        found, answers = medians(rounds, runs)
        distances, ids = answers["vireo"]
        check_against_brute_force(points, query, distances, ids)
        # faiss computes in float32: its neighbours agree but for near ties.
        pairs = n * queries
        faiss_time = found.get("faiss", float("nan"))
        agree = ("faiss ids agree %.4f" % float(np.mean(answers["faiss"][1] == ids))) if faiss is not None else (
            "faiss is not installed (pip install faiss-cpu)")
        rows.append(("Gaussian 64-D, %s" % label, found["vireo"], faiss_time, found["vireo"] / faiss_time,
                     1e9 * found["vireo"] / pairs,
                     "stream %.3f s (x%.1f); float64 product %s; %s" % (
                         found["stream"], found["vireo"] / found["stream"],
                         "%.3f s" % found["product"] if "product" in found else "-", agree)))
    blas = [(info.get("internal_api"), info.get("architecture")) for info in threadpool_info() if info.get("user_api") == "blas"]
    return blas


def uniform(n, queries, rounds, rows):
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(2)
    points = rng.random((n, 8))
    query = rng.random((queries, 8))
    index = vireo.Index(vireo.metrics.euclidean)
    index.add(points)
    tree = cKDTree(points)
    for k in (1, 10):
        for workers, label in ((-1, "all cores"), (1, "one thread")):
            threads = os.cpu_count() if workers == -1 else 1
            found, answers = medians(rounds, {
                "vireo": lambda: index.search(query, k=k, num_threads=threads),
                "cKDTree": lambda: tree.query(query, k=k, workers=workers),
            })
            distances, ids = answers["vireo"]
            peer_distances = np.asarray(answers["cKDTree"][0]).reshape(queries, k)
            np.testing.assert_allclose(distances, peer_distances, rtol=1e-12, atol=0)
            rows.append(("uniform 8-D, k=%d, %s" % (k, label), found["vireo"], found["cKDTree"],
                         found["vireo"] / found["cKDTree"], float("nan"), "distances agree with cKDTree"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--out", default=None, help="where the table goes (default: results/kernels.md)")
    args = parser.parse_args()
    quick = args.quick
    rounds = args.rounds or (2 if quick else 5)
    rows = []
    blas = gaussian(20_000 if quick else 200_000, 1_000 if quick else 10_000, 10, rounds, rows)
    uniform(100_000 if quick else 1_000_000, 1_000 if quick else 10_000, rounds, rows)
    lines = [
        "# Kernels: vireo against faiss and cKDTree",
        "",
        "`python benchmarks/kernels.py%s`: %d interleaved rounds, medians; row kernels at level `%s`; "
        "%d cores; NumPy's BLAS: %s." % (" --quick" if quick else "", rounds, _index._simd_level(), os.cpu_count(), blas),
        "",
        "| workload | vireo (s) | peer (s) | vireo / peer | ns per query-point pair (wall) | notes |",
        "|---|---|---|---|---|---|",
    ]
    def number(value, digits):
        return "-" if value != value else "%.*f" % (digits, value)  # NaN: not measured

    for name, ours, theirs, ratio, ns, note in rows:
        lines.append("| %s | %.3f | %s | %s | %s | %s |" % (name, ours, number(theirs, 3), number(ratio, 2),
                                                           number(ns, 2), note))
    text = "\n".join(lines) + "\n"
    out = args.out or os.path.join(HERE, "results", "quick" if quick else "", "kernels.md")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as handle:
        handle.write(text)
    print(text)


if __name__ == "__main__":
    main()
