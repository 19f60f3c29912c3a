"""Distance evaluations per query of vireo.Index, counted by the index itself (stats=True).

With a metric of one's own the evaluations are the whole cost of a search, so this is the
number to lower and to compare layouts by. Four workloads of n points (default 20 000) and
200 queries, each with k = 1, k = 10 and a radius, under the defaults and a few (degree,
leaf_size, pivots) settings and a plain LAESA (a pivot table alone, in NumPy) as the
reference; then vireo's defaults, scikit-learn's BallTree, vptree and pybktree (words, radius)
over one per-pair Python callable that counts its calls (a tree whose module is missing gets
a row saying so), with the time per query and the build's evaluations per point. Every answer
is checked against brute force.

    python benchmarks/evaluations.py                 # n = 20 000, a few minutes
    python benchmarks/evaluations.py --quick         # n = 2 000, seconds
    python benchmarks/evaluations.py --out FILE.md   # the table also written to FILE.md
    python benchmarks/evaluations.py --path native   # the native metrics themselves

By default the metric is a vectorised Python callable over the native formula (one call per
group of points), so that every query goes through the tree as it would with a metric of
one's own. With --path native the native metrics run, on every core, and a batch may scan the
store where the tree prunes too little (every point once per query, plus the probe in the tree
that found that out). The "queries measuring >= n" column says how many queries of a row
measured every point or more: scanned ones, or tree searches that pruned nothing.
"""

import argparse
import random
import sys
import time

import numpy as np

import vireo

DATA_SEED, QUERY_SEED = 25, 2025
# (degree / leaf_size, pivots). "no pivots" is the native metrics' default layout without a
# pivot table (a Python metric's defaults before pivot tables); "defaults" is a Python
# metric's now (a table over large leaves), the native metrics' with --path native.
SETTINGS = [("no pivots", dict(pivots=0)), ("defaults", {}), ("8 / 8", dict(degree=8, leaf_size=8, pivots=0)),
            ("64 / 4", dict(degree=64, leaf_size=4, pivots=0)),
            ("32 pivots, 2 / 5000", dict(degree=2, leaf_size=5000, pivots=32)),
            ("64 pivots, 2 / 5000", dict(degree=2, leaf_size=5000, pivots=64))]
# The plain LAESA reference: its pivots, per workload.
LAESA_PIVOTS = {"words, Levenshtein": 64, "uniform 8-D": 32, "4-D manifold in 64-D": 8, "Gaussian 16-D": 64}
SYLLABLES = [c + v for c in "bcdfghjklmnprstvwz" for v in "aeiou"] + ["str", "th", "ch", "sh", "ng", "er", "an"]


def dictionary_words(count, rng):
    """Distinct pronounceable words of 1 to 5 syllables, with a word list's spread of lengths."""
    chosen = set()
    while len(chosen) < count:
        syllables = rng.choices(range(1, 6), weights=[1, 4, 5, 3, 1])[0]
        chosen.add("".join(rng.choice(SYLLABLES) for _ in range(syllables)))
    return sorted(chosen)


def edited(word, edits, rng, alphabet="abcdefghijklmnopqrstuvwxyz"):
    """The word after `edits` random insertions, deletions or substitutions."""
    for _ in range(edits):
        operation = rng.choice(["insert", "substitute"] + (["delete"] if len(word) > 1 else []))
        position = rng.randrange(len(word) + (operation == "insert"))
        if operation == "insert":
            word = word[:position] + rng.choice(alphabet) + word[position:]
        elif operation == "delete":
            word = word[:position] + word[position + 1 :]
        else:
            word = word[:position] + rng.choice(alphabet.replace(word[position], "")) + word[position + 1 :]
    return word


def words_workload(n, query_count):
    rng = random.Random(DATA_SEED)
    points = dictionary_words(n, rng)
    queries = [edited(rng.choice(points), rng.choice([1, 2]), rng) for _ in range(query_count)]
    return "words, Levenshtein", "levenshtein", points, queries, 2.0


def vector_workloads(n, query_count):
    rng = np.random.default_rng(DATA_SEED)
    uniform = rng.random((n + query_count, 8))
    # A 4-D manifold: smooth, non-linear images of 4 coordinates in 64 dimensions.
    latent = rng.random((n + query_count, 4))
    frequencies, phases = rng.normal(0, 2, size=(4, 64)), rng.uniform(0, 2 * np.pi, 64)
    manifold = np.sin(latent @ frequencies + phases)
    gaussian = rng.standard_normal((n + query_count, 16))
    for name, data in [("uniform 8-D", uniform), ("4-D manifold in 64-D", manifold), ("Gaussian 16-D", gaussian)]:
        yield name, "euclidean", data[:n], data[n:], None


def vectorized_euclidean(q, X):
    return np.sqrt(((X - q) ** 2).sum(axis=1))


def vectorized_levenshtein(q, words):
    from rapidfuzz.distance import Levenshtein

    distance = Levenshtein.distance
    return np.fromiter((distance(q, word) for word in words), dtype=np.float64, count=len(words))


def index_of(metric, path, parameters):
    """An empty index of the metric, native or as a vectorised callable."""
    if path == "native":
        return vireo.Index(metric, **parameters)
    callable_metric = vectorized_levenshtein if metric == "levenshtein" else vectorized_euclidean
    return vireo.Index(callable_metric, vectorized=True, **parameters)


def brute_force(metric, points, queries):
    """Every query's distance to every point."""
    if metric == "levenshtein":
        from rapidfuzz.distance import Levenshtein
        from rapidfuzz.process import cdist

        return cdist(queries, points, scorer=Levenshtein.distance, dtype=np.int32, workers=-1).astype(np.float64)
    # A few queries at a time: the differences of all of them at once would not fit in memory.
    return np.vstack([np.sqrt(((queries[first : first + 8, None, :] - points[None, :, :]) ** 2).sum(axis=2))
                      for first in range(0, len(queries), 8)])


class Laesa:
    """A plain LAESA in NumPy, the reference: p pivots chosen max-min, every point's distances
    to them; a query measures the pivots, then the points in the order of their lower bound
    max_i |d(q, p_i) - d(x, p_i)|, until that bound passes the k-th distance (or the radius).
    Returns the answers and the evaluations, pivots included."""

    def __init__(self, distance, points, pivots):
        self.distance, self.points = distance, points
        chosen, nearest = [0], None
        columns = []
        while True:
            column = np.asarray(self.distance(points[chosen[-1]], points), dtype=np.float64)
            columns.append(column)
            nearest = column if nearest is None else np.minimum(nearest, column)
            if len(chosen) == pivots:
                break
            chosen.append(int(np.argmax(nearest)))
        self.pivots, self.table = chosen, np.stack(columns, axis=1)

    def _bounds(self, query):
        to_pivots = np.asarray(self.distance(query, [self.points[p] for p in self.pivots]) if isinstance(
            self.points, list) else self.distance(query, self.points[self.pivots]), dtype=np.float64)
        return to_pivots, np.abs(self.table - to_pivots).max(axis=1)

    def knn(self, query, k):
        to_pivots, lower = self._bounds(query)
        order = np.argsort(lower, kind="stable")
        best = sorted(zip(to_pivots.tolist(), self.pivots))[:k]
        known = dict((p, d) for d, p in zip(to_pivots.tolist(), self.pivots))
        evaluations = len(self.pivots)
        for start in range(0, len(order), 16):
            block = [int(i) for i in order[start:start + 16] if int(i) not in known]
            if len(best) == k and lower[order[start]] > best[-1][0]:
                break
            block = [i for i in block if len(best) < k or lower[i] <= best[-1][0]]
            if not block:
                continue
            measured = self.distance(query, [self.points[i] for i in block] if isinstance(self.points, list)
                                     else self.points[block])
            evaluations += len(block)
            best = sorted(best + list(zip(np.asarray(measured).tolist(), block)))[:k]
        return [i for _, i in best], evaluations

    def radius(self, query, r):
        to_pivots, lower = self._bounds(query)
        candidates = [int(i) for i in np.flatnonzero(lower <= r) if int(i) not in self.pivots]
        found = [p for d, p in zip(to_pivots.tolist(), self.pivots) if d <= r]
        if candidates:
            measured = np.asarray(self.distance(query, [self.points[i] for i in candidates]
                                                if isinstance(self.points, list) else self.points[candidates]))
            found += [i for i, d in zip(candidates, measured.tolist()) if d <= r]
        return found, len(self.pivots) + len(candidates)


# The other trees a user would compare with, each over the same counting per-pair callable.
def pair_euclidean(a, b):
    return float(np.sqrt(((a - b) ** 2).sum()))


def pair_levenshtein(a, b):
    from rapidfuzz.distance import Levenshtein

    return Levenshtein.distance(a, b)


class Counting:
    """A per-pair distance that counts its calls: the peers' evaluations are its count."""

    def __init__(self, distance):
        self.distance, self.count = distance, 0

    def __call__(self, a, b):
        self.count += 1
        return self.distance(a, b)


def _by_id(points, distance):
    """The distance over ids (a tree's items) and queries (given as points), so that a tree
    returning items gives ids, and holds nothing it would copy or compare."""

    def resolve(item):
        return points[item] if isinstance(item, (int, np.integer)) else item

    return lambda a, b: distance(resolve(a), resolve(b))


def _ball_tree(points, words, counting):
    if words:
        return None
    from sklearn.neighbors import BallTree

    tree = BallTree(points, metric=counting)

    def knn(query, k):
        return tree.query(query[None, :], k=k, return_distance=False)[0].tolist()

    def radius(query, r):
        return tree.query_radius(query[None, :], r=r)[0].tolist()

    return knn, radius


def _vp_tree(points, words, counting):
    import vptree

    tree = vptree.VPTree(np.arange(len(points)), _by_id(points, counting))

    def knn(query, k):
        return [int(i) for _, i in tree.get_n_nearest_neighbors(query, k)]

    def radius(query, r):
        # Its range leaves out the points at exactly r: asked for the next float above r.
        return [int(i) for _, i in tree.get_all_in_range(query, float(np.nextafter(r, np.inf)))]

    return knn, radius


def _bk_tree(points, words, counting):
    if not words:
        return None
    import pybktree

    tree = pybktree.BKTree(_by_id(points, counting), list(range(len(points))))
    return None, lambda query, r: [i for _, i in tree.find(query, int(r))]


# (label, module, builder): a builder gives (knn, radius) searches, None for either it lacks,
# or None when the tree does not take the workload's points.
PEERS = [("BallTree (scikit-learn)", "sklearn", _ball_tree), ("vptree", "vptree", _vp_tree),
         ("BK-tree (pybktree)", "pybktree", _bk_tree)]


def exact(matrix_row, kind, ids, value):
    """Whether one query's ids are an exact answer (k nearest: the k smallest distances;
    radius: every id within it)."""
    if kind == "knn":
        return len(ids) == value and np.allclose(np.sort(matrix_row[ids]), np.sort(matrix_row)[:value],
                                                 rtol=1e-9, atol=0)
    return sorted(ids) == np.flatnonzero(matrix_row <= value).tolist()


def measure_pair_callable(name, metric, points, queries, matrix, radius):
    """vireo's defaults and the other trees, all over the same per-pair Python callable; the
    peers' evaluations are counted by the callable, their builds apart."""
    words = metric == "levenshtein"
    queries = list(queries)
    rows = []
    # vireo's own defaults, and its layout without a table (a Python metric's defaults before
    # pivot tables): the time per query that a table saves with a plain Python function.
    without = dict(pivots=0, degree=vireo.index.SEQUENCE_DEGREE if words else vireo.index.VECTOR_DEGREE,
                   leaf_size=vireo.index.SEQUENCE_LEAF_SIZE if words else vireo.index.VECTOR_LEAF_SIZE)
    for label, parameters in [("no pivots, per-pair callable", without), ("defaults, per-pair callable", {})]:
        index = vireo.Index(pair_levenshtein if words else pair_euclidean, **parameters)
        index.add(points)
        build = index.build_evaluations["total"] / len(points)
        for kind, value, shown in queries_of(radius):
            started = time.perf_counter()
            if kind == "knn":
                D, I, evaluations = index.search(queries if words else np.asarray(queries), k=value, stats=True)
            else:
                D, I, evaluations = index.search_radius(queries if words else np.asarray(queries), value, stats=True)
            seconds = time.perf_counter() - started
            check(name, matrix, kind, (D, I), value)
            rows.append((name, label, shown, int(np.median(evaluations)), int(np.percentile(evaluations, 90)),
                         int((evaluations >= len(points)).sum()), seconds, build))
        print(f"{name}: {label} done", file=sys.stderr)
    for label, module, builder in PEERS:
        counting = Counting(pair_levenshtein if words else pair_euclidean)
        try:
            searches = builder(points, words, counting)
        except ImportError:
            rows.append((name, label, "all", None, f"not measured: {module} is not installed"))
            continue
        if searches is None:
            continue
        build = counting.count / len(points)
        for (kind, value, shown), search in zip(queries_of(radius), [searches[0], searches[0], searches[1]]):
            if search is None:
                continue
            counts = []
            started = time.perf_counter()
            for q, query in enumerate(queries):
                before = counting.count
                ids = search(query, value)
                counts.append(counting.count - before)
                assert exact(matrix[q], kind, ids, value), (name, label, shown, q)
            seconds = time.perf_counter() - started
            counts = np.asarray(counts)
            rows.append((name, label, shown, int(np.median(counts)), int(np.percentile(counts, 90)),
                         int((counts >= len(points)).sum()), seconds, build))
        print(f"{name}: {label} done", file=sys.stderr)
    return rows


def queries_of(radius):
    return [("knn", 1, "k=1"), ("knn", 10, "k=10"), ("radius", radius, "r=%.3g" % radius)]


def measure_laesa(name, metric, points, queries, matrix, radius):
    """The LAESA reference's rows, every answer checked."""
    distance = vectorized_levenshtein if metric == "levenshtein" else vectorized_euclidean
    started = time.perf_counter()
    laesa = Laesa(distance, points, LAESA_PIVOTS.get(name, 32))
    print(f"{name}: LAESA built in {time.perf_counter() - started:.1f} s", file=sys.stderr)
    rows = []
    label = "plain LAESA, %d pivots" % len(laesa.pivots)
    for kind, value, shown in [("knn", 1, "k=1"), ("knn", 10, "k=10"), ("radius", radius, "r=%.3g" % radius)]:
        started = time.perf_counter()
        counts, answers = [], []
        for q, query in enumerate(queries):
            answer, evaluations = laesa.knn(query, value) if kind == "knn" else laesa.radius(query, value)
            counts.append(evaluations)
            answers.append(answer)
            expected = np.sort(matrix[q])[:value] if kind == "knn" else np.flatnonzero(matrix[q] <= value)
            if kind == "knn":
                assert np.allclose(np.sort(matrix[q][answer]), expected), (name, label)
            else:
                assert sorted(answer) == expected.tolist(), (name, label)
        seconds = time.perf_counter() - started
        counts = np.asarray(counts)
        rows.append((name, label, shown, int(np.median(counts)), int(np.percentile(counts, 90)),
                     int((counts >= len(points)).sum()), seconds, float(len(laesa.pivots))))
    return rows


def check(name, matrix, kind, answer, value):
    """Raises AssertionError where an answer is not exact (k nearest: the k smallest distances;
    radius: every id within it)."""
    if kind == "knn":
        expected = np.sort(matrix, axis=1)[:, :value]
        got = np.take_along_axis(matrix, answer[1], axis=1)
        assert np.allclose(np.sort(got, axis=1), expected, rtol=1e-9, atol=0), (name, kind)
        assert np.allclose(answer[0], expected, rtol=1e-9, atol=1e-12), (name, kind)
    else:
        for row, ids in zip(matrix, answer[1]):
            assert sorted(ids.tolist()) == np.flatnonzero(row <= value).tolist(), (name, kind)


def radius_of(matrix, metric, given):
    """The given radius, or the median over the queries of the 10th nearest distance."""
    return given if given is not None else float(np.median(np.sort(matrix, axis=1)[:, 9]))


def measure(path, name, metric, points, queries, given_radius):
    matrix = brute_force(metric, points, queries)
    radius = radius_of(matrix, metric, given_radius)
    rows = []
    for label, parameters in SETTINGS:
        if label == "no pivots":
            # The layout a Python metric had by default before pivot tables: the native one.
            words = metric == "levenshtein"
            parameters = dict(pivots=0, degree=vireo.index.SEQUENCE_DEGREE if words else vireo.index.VECTOR_DEGREE,
                              leaf_size=vireo.index.SEQUENCE_LEAF_SIZE if words else vireo.index.VECTOR_LEAF_SIZE)
        index = index_of(metric, path, parameters)
        index.add(points)
        build = index.build_evaluations["total"] / len(points)
        for kind, value, shown in [("knn", 1, "k=1"), ("knn", 10, "k=10"), ("radius", radius, "r=%.3g" % radius)]:
            started = time.perf_counter()
            if kind == "knn":
                D, I, evaluations = index.search(queries, k=value, stats=True)
            else:
                D, I, evaluations = index.search_radius(queries, value, stats=True)
            seconds = time.perf_counter() - started
            check(name, matrix, kind, (D, I), value)
            rows.append((name, label, shown, int(np.median(evaluations)), int(np.percentile(evaluations, 90)),
                         int((evaluations >= len(points)).sum()), seconds, build))
        print(f"{name}: {label} done", file=sys.stderr)
    if path != "native":
        rows += measure_laesa(name, metric, points, queries, matrix, radius)
        rows += measure_pair_callable(name, metric, points, queries, matrix, radius)
    return rows


def table(rows, path, n, query_count):
    metric = "native metrics" if path == "native" else "a vectorised Python callable"
    lines = [f"Distance evaluations per query, n = {n:,}, {query_count} queries ({metric}, stats=True;"
             " setting: degree / leaf_size, pivots; the rows after the LAESA's use a per-pair Python"
             " callable, counted by the callable for the other trees):", "",
             "| workload | setting | query | median | 90th pct | queries measuring >= n | ms per query"
             " | build evaluations per point |",
             "|---|---|---|---:|---:|---:|---:|---:|"]
    for row in rows:
        if row[3] is None:
            lines.append(f"| {row[0]} | {row[1]} | {row[2]} | {row[4]} | | | | |")
            continue
        name, label, shown, median, p90, scanned, seconds, build = row
        lines.append(f"| {name} | {label} | {shown} | {median:,} | {p90:,} | {scanned} | "
                     f"{1000 * seconds / query_count:.2f} | {build:.1f} |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="n = 2 000 and 40 queries")
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--path", choices=["callable", "native"], default="callable")
    parser.add_argument("--workloads", choices=["all", "words", "vectors"], default="all")
    parser.add_argument("--out", help="also write the table to this file")
    arguments = parser.parse_args(argv)
    n, query_count = (2_000, 40) if arguments.quick else (arguments.size, arguments.queries)
    rows = []
    chosen = [] if arguments.workloads == "vectors" else [words_workload(n, query_count)]
    if arguments.workloads != "words":
        chosen += list(vector_workloads(n, query_count))
    for workload in chosen:
        rows += measure(arguments.path, *workload)
    text = table(rows, arguments.path, n, query_count)
    print(text)
    if arguments.out:
        with open(arguments.out, "w", encoding="utf-8") as handle:
            handle.write(text + "\n")


if __name__ == "__main__":
    main()
