"""Metrics of one's own: a plain Python callable, a vectorised callable and a numba-compiled
function in vireo.Index, against scikit-learn's BallTree with the same callable and a
brute-force NumPy scan, for three metrics no peer ships natively (own_metric_forms.py); and a
Euclidean distance compiled by numba beside vireo.metrics.euclidean.

    python benchmarks/own_metrics.py            # the full run, results/own_metrics.{json,md}
    python benchmarks/own_metrics.py --quick    # seconds: results/quick/

Two sizes. The large one (n = 100 000) runs the vectorised and numba forms and the brute force;
the plain callable and BallTree-with-a-callable would take hours there, so they run at the
small one (n = 10 000), where the vectorised and numba forms and the brute force run too: every
ratio in the summary is of two forms on the same points and the same queries. The Python forms
(plain, vectorised, brute force) answer the first --python-queries queries of a size; the
compiled forms answer all of them. k = 10. Every round builds every index (timed: vireo.Index
plus its add, with all threads for a compiled metric) and runs every query phase, in an order
rotated from round to round; the figures are medians over the rounds. One query per call
everywhere, and for the compiled forms also the whole batch in one call on every core.

Every answer is checked against the brute force, which runs the vectorised function over all
points and orders by (distance, id): vireo.Index orders ties by id too, and the forms compute
the same operations in the same order, so the (distance, id) lists must be equal exactly.
BallTree's answers are checked by their distances. The compiled Euclidean and
vireo.metrics.euclidean round differently (the built-in one scales against overflow): their
distances are checked against NumPy's to 1e-12 (relative), not their ids.

Needs numba and scikit-learn. Measures only; nothing here is asserted by a test.
"""

import argparse
import concurrent.futures
import json
import os
import platform
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import own_metric_forms as forms  # noqa: E402

K = 10
# A vectorised callable pays per call, not per distance: bigger leaves and fewer children per
# node mean fewer, larger blocks (measured at n = 5 000 and 30 000: 2.5 to 4 times faster
# than the default tree). The other forms use the defaults, which suit a per-pair cost.
VECTORIZED_TREE = {"degree": 16, "leaf_size": 300}
DATA_SEED, QUERY_SEED = 31, 32


class Job:
    """One index (or scan) over one size of one metric's data: how to build it and how to query it."""

    def __init__(self, metric, size, form, build, query, batch=None, calls=None, check="exact"):
        self.metric, self.size, self.form = metric, size, form
        self.build = build  # () -> state
        self.query = query  # (state, q) -> (distances, ids)
        self.batch = batch  # (state, Q) -> list of (distances, ids), or None
        self.calls = calls  # the Counter of its Python callable, or None
        self.check = check  # "exact", "distances" or "close"
        self.builds, self.per_query, self.per_batch_query = [], [], []
        self.calls_per_query, self.distances_per_query = None, None
        self.wrong = 0

    @property
    def key(self):
        return "%s | %s | %s" % (self.metric, self.size, self.form)


def brute_force(vectorized, points):
    def query(_, q):
        distances = vectorized(q, points)
        kth = np.partition(distances, K - 1)[K - 1]
        near = np.flatnonzero(distances <= kth)
        order = np.lexsort((near, distances[near]))[:K]
        return distances[near[order]], near[order]

    return query


def vireo_search(index, q):
    return index.search(q, k=K, num_threads=1)  # one query: 1-D arrays


def vireo_batch(index, queries):
    distances, ids = index.search(queries, k=K, num_threads=-1)
    return list(zip(distances, ids))


def balltree_search(tree, q):
    distances, ids = tree.query(q[None], k=K)
    return distances[0], ids[0]


def jobs_for(metric, size, points, vireo, BallTree, python_forms):
    """The jobs of one metric at one size: the Python forms when `python_forms` names them."""
    held = points if metric.fixed_length else list(points)
    batch_of = np.asarray if metric.fixed_length else list
    jobs = []
    compiled = vireo.metrics.from_numba(metric.kernel, name=metric.name)  # compiled outside the clock

    def index_of(distance, **options):
        def build():
            index = vireo.Index(distance, **options)
            index.add(held)
            return index

        return build

    if "plain" in python_forms:
        counter = forms.Counter()
        jobs.append(Job(metric.name, size, "plain callable", index_of(metric.plain(counter)), vireo_search, calls=counter))
        if metric.fixed_length:
            counter = forms.Counter()
            plain = metric.plain(counter)
            jobs.append(Job(metric.name, size, "BallTree, plain callable", lambda: BallTree(points, metric=plain),
                            balltree_search, calls=counter, check="distances"))
    if "plain" in python_forms:
        counter = forms.Counter()
        jobs.append(Job(metric.name, size, "vectorized callable, default tree",
                        index_of(metric.vectorized(counter), vectorized=True), vireo_search, calls=counter))
    counter = forms.Counter()
    jobs.append(Job(metric.name, size, "vectorized callable", index_of(metric.vectorized(counter), vectorized=True, **VECTORIZED_TREE),
                    vireo_search, calls=counter))
    jobs.append(Job(metric.name, size, "from_numba", index_of(compiled), vireo_search, batch=lambda s, Q: vireo_batch(s, batch_of(Q))))
    counter = forms.Counter()
    jobs.append(Job(metric.name, size, "brute force (vectorized)", lambda: None, brute_force(metric.vectorized(counter), held),
                    calls=counter))
    return jobs


def euclidean_jobs(size, points, vireo):
    compiled = vireo.metrics.from_numba(forms.numba_euclidean, name="numba euclidean")
    jobs = []
    for form, metric in (("from_numba euclidean", compiled), ("vireo.metrics.euclidean", vireo.metrics.euclidean)):
        def build(metric=metric):
            index = vireo.Index(metric)
            index.add(points)
            return index

        jobs.append(Job("Euclidean 16-D", size, form, build, vireo_search, batch=vireo_batch, check="close"))
    jobs.append(Job("Euclidean 16-D", size, "brute force (NumPy)", lambda: None, numpy_euclidean(points)))
    return jobs


def numpy_euclidean(points):
    def query(_, q):
        distances = np.sqrt(((points - q) ** 2).sum(axis=1))
        near = np.lexsort((np.arange(len(points)), distances))[:K]
        return distances[near], near

    return query


def references_of(query, queries):
    """The brute-force answers of `queries`, on every core (NumPy lets go of the lock on large
    arrays); not timed."""
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        return list(pool.map(lambda q: query(None, q), queries))


def same(job, got, want):
    (got_d, got_i), (want_d, want_i) = got, want
    got_d, want_d = np.asarray(got_d, dtype=np.float64), np.asarray(want_d, dtype=np.float64)
    if job.check == "exact":
        return np.array_equal(got_d, want_d) and np.array_equal(np.asarray(got_i), np.asarray(want_i))
    if job.check == "distances":
        return np.array_equal(got_d, want_d)
    return got_d.shape == want_d.shape and np.allclose(got_d, want_d, rtol=1e-12, atol=0)


def run_round(jobs, queries_of, reference_of, rotation):
    order = jobs[rotation % len(jobs):] + jobs[: rotation % len(jobs)]
    for job in order:
        start = time.perf_counter()
        state = job.build()
        job.builds.append(time.perf_counter() - start)
        queries = queries_of(job)
        reference = reference_of(job)
        if job.calls is not None:
            job.calls.calls = job.calls.distances = 0
        answers = []
        start = time.perf_counter()
        for q in queries:
            answers.append(job.query(state, q))
        job.per_query.append((time.perf_counter() - start) / len(queries))
        if job.calls is not None:
            job.calls_per_query = job.calls.calls / len(queries)
            job.distances_per_query = job.calls.distances / len(queries)
        if job.batch is not None:
            start = time.perf_counter()
            batch = job.batch(state, queries)
            job.per_batch_query.append((time.perf_counter() - start) / len(queries))
            answers += batch
            reference = reference + reference
        if reference is not None:
            job.wrong = max(job.wrong, sum(not same(job, got, want) for got, want in zip(answers, reference)))
        del state


def median_ms(values):
    return statistics.median(values) * 1e3 if values else None


def rows_of(jobs):
    rows = []
    for job in jobs:
        rows.append({
            "metric": job.metric, "n": job.size, "form": job.form,
            "build_s": statistics.median(job.builds),
            "ms_per_query": median_ms(job.per_query),
            "ms_per_query_batch_all_threads": median_ms(job.per_batch_query),
            "python_calls_per_query": job.calls_per_query,
            "distances_per_query_python": job.distances_per_query,
            "wrong_answers": job.wrong,
            "builds_s": job.builds, "per_query_s": job.per_query, "per_batch_query_s": job.per_batch_query,
        })
    return rows


def cell(value, digits=3):
    if value is None:
        return "–"
    return "%.*g" % (digits, value) if value < 1000 else "{:,.0f}".format(value)


def summary(rows, settings):
    lines = [
        "# Metrics of one's own: plain, vectorised and compiled",
        "",
        "`%s` on %s, %d cores, Python %s; %d rounds (medians), k = %d. Python forms answer %d "
        "queries per size, compiled forms %d (large) or %d (small)."
        % (settings["command"], platform.machine(), os.cpu_count(), platform.python_version(), settings["rounds"], K,
           settings["python_queries"], settings["queries"], settings["small_queries"]),
        "",
        "| metric | n | form | build (s) | ms / query | ms / query, batch on every core | Python calls / query | distances / query (Python forms) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        batch = row["ms_per_query_batch_all_threads"]
        calls = row["python_calls_per_query"]
        if calls is None:
            calls = 0 if "numba" in row["form"] or "vireo.metrics" in row["form"] else 1
        build = "–" if row["form"].startswith("brute") else cell(row["build_s"])
        lines.append("| %s | {:,} | %s | %s | %s | %s | %s | %s |".format(row["n"]) % (
            row["metric"], row["form"], build, cell(row["ms_per_query"]), cell(batch) if batch else "–",
            cell(calls), cell(row["distances_per_query_python"])))
    for metric in sorted({row["metric"] for row in rows if row["metric"] != "Euclidean 16-D"}):
        if not any(row["metric"] == metric and row["form"] == "BallTree, plain callable" for row in rows):
            lines.append("| %s | | BallTree, plain callable | n/a: BallTree takes vectors of one length | | | | |" % metric)
    lines += ["", "Ratios of the time per query (same points, same queries, one query per call; above 1: the second is faster):", ""]
    lines += ratios(rows)
    wrong = sum(row["wrong_answers"] for row in rows)
    lines += ["", "Every answer was exact." if wrong == 0 else "WRONG ANSWERS: %d (see own_metrics.json)." % wrong, ""]
    return "\n".join(lines)


def ratios(rows):
    def time_of(metric, n, form, key="ms_per_query"):
        for row in rows:
            if (row["metric"], row["n"], row["form"]) == (metric, n, form):
                return row[key]
        return None

    lines = []
    for metric in [m.name for m in forms.METRICS]:
        for n in sorted({row["n"] for row in rows if row["metric"] == metric}):
            plain = time_of(metric, n, "plain callable")
            vectorized = time_of(metric, n, "vectorized callable")
            compiled = time_of(metric, n, "from_numba")
            brute = time_of(metric, n, "brute force (vectorized)")
            balltree = time_of(metric, n, "BallTree, plain callable")
            parts = []
            for slow, fast, slow_name, fast_name in (
                (plain, vectorized, "plain", "vectorized"), (plain, compiled, "plain", "from_numba"),
                (vectorized, compiled, "vectorized", "from_numba"), (brute, vectorized, "brute force", "vectorized"),
                (balltree, plain, "BallTree", "plain"),
            ):
                if slow and fast:
                    parts.append("%s / %s = %.3g" % (slow_name, fast_name, slow / fast))
            if parts:
                lines.append("- %s, n = {:,}: %s.".format(n) % (metric, "; ".join(parts)))
    for n in sorted({row["n"] for row in rows if row["metric"] == "Euclidean 16-D"}):
        compiled = time_of("Euclidean 16-D", n, "from_numba euclidean")
        builtin = time_of("Euclidean 16-D", n, "vireo.metrics.euclidean")
        compiled_batch = time_of("Euclidean 16-D", n, "from_numba euclidean", "ms_per_query_batch_all_threads")
        builtin_batch = time_of("Euclidean 16-D", n, "vireo.metrics.euclidean", "ms_per_query_batch_all_threads")
        if compiled and builtin:
            lines.append("- Euclidean 16-D, n = {:,}: from_numba takes %.2fx the time of vireo.metrics.euclidean "
                         "(one query per call), %.2fx (batch on every core).".format(n)
                         % (compiled / builtin, compiled_batch / builtin_batch))
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one round: seconds")
    parser.add_argument("--n", type=int, default=100_000, help="the large size")
    parser.add_argument("--small", type=int, default=5_000, help="the size the plain callable and BallTree run at")
    parser.add_argument("--queries", type=int, default=1_000, help="queries of the compiled forms at the large size")
    parser.add_argument("--small-queries", type=int, default=1_000, help="queries of the compiled forms at the small size")
    parser.add_argument("--python-queries", type=int, default=100, help="queries of the Python forms (each size)")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 3; quick: 1)")
    parser.add_argument("--out", help="the folder of the results (default results/, quick: results/quick/)")
    args = parser.parse_args(argv)
    if args.quick:
        args.n, args.small, args.queries, args.small_queries, args.python_queries = 3_000, 1_000, 50, 50, 10
    if args.rounds is None:
        args.rounds = 1 if args.quick else 3
    out = args.out or os.path.join(HERE, "results", "quick" if args.quick else "")
    os.makedirs(out, exist_ok=True)

    import vireo
    from sklearn.neighbors import BallTree

    jobs, queries, references = [], {}, {}
    for metric in forms.METRICS:
        points = metric.make_points(args.n, DATA_SEED)
        query_points = metric.make_points(max(args.queries, args.small_queries), QUERY_SEED)
        for size, count, python_forms in ((args.small, args.small_queries, ("plain",)), (args.n, args.queries, ())):
            part = points[:size]
            made = jobs_for(metric, size, part, vireo, BallTree, python_forms)
            for job in made:
                queries[job.key] = query_points[: args.python_queries] if job.calls is not None else query_points[:count]
            brute = made[-1]
            every = references_of(brute.query, query_points[:count])
            for job in made:
                references[job.key] = every[: len(queries[job.key])]
            jobs += made
    points = forms.weighted_points(args.n, DATA_SEED)
    query_points = forms.weighted_points(args.queries, QUERY_SEED)
    for job in euclidean_jobs(args.n, points, vireo):
        queries[job.key] = query_points
        references[job.key] = references_of(numpy_euclidean(points), query_points)
        jobs.append(job)

    for rotation in range(args.rounds):
        run_round(jobs, lambda job: queries[job.key], lambda job: references[job.key], rotation)
        print("round %d of %d done" % (rotation + 1, args.rounds), file=sys.stderr)

    rows = rows_of(jobs)
    command = "python benchmarks/own_metrics.py" + ("" if argv is None and len(sys.argv) == 1 else " " + " ".join(argv if argv is not None else sys.argv[1:]))
    settings = {"command": command, "rounds": args.rounds, "python_queries": args.python_queries,
                "queries": args.queries, "small_queries": args.small_queries, "n": args.n, "small": args.small}
    with open(os.path.join(out, "own_metrics.json"), "w", encoding="utf-8") as handle:
        json.dump({"settings": settings, "machine": platform.platform(), "cores": os.cpu_count(), "rows": rows}, handle, indent=1)
    text = summary(rows, settings)
    with open(os.path.join(out, "own_metrics.md"), "w", encoding="utf-8") as handle:
        handle.write(text)
    print(text)
    return 0 if all(row["wrong_answers"] == 0 for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
