"""Similarity joins benchmark: vireo's dual-tree pairs_within and knn_graph against the peers.

Usage: python benchmarks/joins.py [--quick] [--words N] [--cdist-words N] [--vectors N]
                                  [--sklearn-vectors N] [--sections words,vectors] [--rounds R]
                                  [--output FILE]

Words: N pseudo-words (a dictionary file where /usr/share/dict has one, else generated:
2 to 4 syllables of a consonant and a vowel, a fifth of them misspelt once), all pairs within
1 and 2 edits: `Index.pairs_within(r)` against vireo's own query per point (one batch
`search_radius` of every word) and against rapidfuzz `process.cdist(..., scorer=
Levenshtein.distance, score_cutoff=r, workers=-1)`. cdist fills an n x n matrix, so it runs
on the first --cdist-words words only (one byte per cell) and its time is extrapolated to N
by (N / n)^2; vireo is timed on that subset too, for a side-by-side figure.

Vectors: N points uniform in [0, 1)^8, and N points of a 4-D manifold in 64-D (uniform in
[0, 1)^4 through a fixed random linear map): `knn_graph(10)` against SciPy's cKDTree
`query(k=11, workers=-1)` (self dropped), vireo's own `search(X, 11)` of every point (self
dropped), and scikit-learn's `kneighbors_graph(n_jobs=-1)` (on the first --sklearn-vectors
points, beside knn_graph on those), and `pairs_within(r)` (r the median distance to the 20th neighbour, about 10 pairs per
point) against cKDTree `query_pairs(r)`, and beside it the same join streamed
(`iter_pairs_within(r, block_size=1_000_000)`, its blocks' ids gathered for the check).

Every answer is checked: pairs against the peer's (the same set; a pair may differ only
within 1e-9 of r, where the peer's rounding decides), graphs by their distances (to 1e-9)
and their ids where no tie makes them ambiguous. The rounds are interleaved (each round runs
every contender once), and the table gives medians. Builds are not timed.
"""

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import vireo  # noqa: E402

# The blocks of the streamed join: a tenth of the pairs or so at 10^6 points.
STREAM_BLOCK = 1_000_000

DICTIONARIES = ["/usr/share/dict/words", "/usr/share/dict/american-english", "/usr/share/dict/british-english"]


def pseudo_words(count, seed=5):
    rng = np.random.default_rng(seed)
    consonants, vowels = list("bcdfghklmnprstvz"), list("aeiou")
    base = count - count // 5
    lengths = rng.integers(2, 5, size=base)
    words = ["".join(rng.choice(consonants) + rng.choice(vowels) for _ in range(n)) for n in lengths]
    for _ in range(count - base):
        word = list(words[rng.integers(base)])
        at = rng.integers(len(word))
        word[at] = rng.choice(consonants + vowels)
        words.append("".join(word))
    return words


def word_list(count):
    for path in DICTIONARIES:
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="ignore") as file:
                words = sorted({line.strip() for line in file if line.strip()})
            if len(words) >= count:
                return words[:count], "the first %d words of %s" % (count, path)
    return pseudo_words(count), "%d generated pseudo-words (no dictionary on the machine)" % count


def rounds_of(contenders, rounds):
    """Median seconds of each contender, interleaved; the last answer of each."""
    times = {name: [] for name in contenders}
    answers = {}
    for _ in range(rounds):
        for name, run in contenders.items():
            start = time.perf_counter()
            answers[name] = run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}, answers


def pair_keys(i, j):
    """Each pair as one int64 (i * 2**31 + j): tens of millions of pairs compared in arrays, not
    in sets of tuples (which would take gigabytes)."""
    return np.asarray(i, dtype=np.int64) * (1 << 31) + np.asarray(j, dtype=np.int64)


def check_pairs(got, expected, distances_of, r, what):
    """The same pairs, up to pairs within 1e-9 of r (where rounding decides)."""
    differing = np.setxor1d(pair_keys(*got), pair_keys(*expected))
    for key in differing.tolist():
        a, b = divmod(key, 1 << 31)
        if abs(distances_of(a, b) - r) > 1e-9:
            raise AssertionError("%s: pair (%d, %d) differs from the peer's" % (what, a, b))


def words_section(args, rows):
    from rapidfuzz import process
    from rapidfuzz.distance import Levenshtein

    words, source = word_list(args.words)
    index = vireo.Index("levenshtein")
    index.add(words)
    subset = words[: args.cdist_words]
    small = vireo.Index("levenshtein")
    small.add(subset)
    notes = ["words: %s" % source]
    for r in (1, 2):
        def per_point(r=r):
            lims_d, lims_i = index.search_radius(words, r, sort=False)
            i = np.repeat(np.arange(len(words)), [len(x) for x in lims_i])
            j = np.concatenate(lims_i)
            keep = i < j
            return i[keep], j[keep]

        def cdist(r=r):
            matrix = process.cdist(subset, subset, scorer=Levenshtein.distance, score_cutoff=r, workers=-1,
                                   dtype=np.uint8)
            i, j = np.nonzero(np.triu(matrix <= r, 1))
            return i, j

        times, answers = rounds_of(
            {
                "pairs_within": lambda r=r: index.pairs_within(r)[:2],
                "query per point": per_point,
                "pairs_within (subset)": lambda r=r: small.pairs_within(r)[:2],
                "cdist (subset)": cdist,
            },
            args.rounds,
        )
        distance = lambda a, b: Levenshtein.distance(words[a], words[b])  # noqa: E731
        check_pairs(answers["query per point"], answers["pairs_within"], distance, r, "query per point")
        check_pairs(answers["cdist (subset)"], answers["pairs_within (subset)"], distance, r, "cdist")
        factor = (len(words) / len(subset)) ** 2
        cdist_full = times["cdist (subset)"] * factor
        pairs = len(answers["pairs_within"][0])
        rows.append(("words, %d edit%s" % (r, "s" * (r > 1)), len(words), "pairs_within(%d)" % r, pairs,
                     times["pairs_within"], None))
        rows.append(("", "", "vireo search_radius per point", "", times["query per point"],
                     times["query per point"] / times["pairs_within"]))
        rows.append(("", "", "rapidfuzz cdist (%d words: %.2f s, x%.0f extrapolated)"
                     % (len(subset), times["cdist (subset)"], factor), "", cdist_full,
                     cdist_full / times["pairs_within"]))
        rows.append(("", "", "(pairs_within on the %d words)" % len(subset), len(answers["pairs_within (subset)"][0]),
                     times["pairs_within (subset)"], times["cdist (subset)"] / times["pairs_within (subset)"]))
    return notes


def vector_data(kind, n):
    rng = np.random.default_rng(21)
    if kind == "uniform 8-D":
        return rng.random((n, 8))
    mapping = np.random.default_rng(22).normal(size=(4, 64))
    return rng.random((n, 4)) @ mapping


def vectors_section(args, rows):
    from scipy.spatial import cKDTree
    from sklearn.neighbors import kneighbors_graph

    for kind in ("uniform 8-D", "4-D manifold in 64-D"):
        X = vector_data(kind, args.vectors)
        index = vireo.Index("euclidean")
        index.add(X)
        tree = cKDTree(X)
        sample, _ = tree.query(X[:: max(1, len(X) // 2000)], k=21)
        r = float(np.median(sample[:, 20]))

        def kd_graph():
            D, I = tree.query(X, k=11, workers=-1)
            return D[:, 1:], I[:, 1:]

        def per_point():
            # The plain plan: a search of k + 1 from every point, the point itself dropped.
            D, I = index.search(X, 11)
            keep = np.argsort(I == np.arange(len(X))[:, None], axis=1, kind="stable")[:, :10]
            return np.take_along_axis(D, keep, 1), np.take_along_axis(I, keep, 1)

        # scikit-learn's graph takes minutes past 10^5 points in 64-D: it runs on the first
        # --sklearn-vectors points, beside knn_graph on those same points.
        subset = X[: args.sklearn_vectors]
        small = vireo.Index("euclidean")
        small.add(subset)

        def sk_graph():
            graph = kneighbors_graph(subset, 10, mode="distance", n_jobs=-1)
            return graph.data.reshape(len(subset), 10), graph.indices.reshape(len(subset), 10)

        times, answers = rounds_of(
            {"knn_graph": lambda: index.knn_graph(10), "query per point": per_point, "cKDTree": kd_graph,
             "knn_graph (subset)": lambda: small.knn_graph(10), "sklearn": sk_graph},
            args.rounds,
        )
        for peer, mine in (("query per point", "knn_graph"), ("cKDTree", "knn_graph"),
                           ("sklearn", "knn_graph (subset)")):
            D, I = answers[mine]
            PD, PI = answers[peer]
            order = np.argsort(PD, axis=1, kind="stable")
            PD, PI = np.take_along_axis(PD, order, 1), np.take_along_axis(PI, order, 1)
            if not np.allclose(D, PD, rtol=1e-9, atol=1e-12):
                raise AssertionError("%s: the knn graph distances differ from %s's" % (kind, peer))
            unique = np.ones_like(D, dtype=bool)
            unique[:, 1:] &= np.diff(D, axis=1) > 1e-9
            unique[:, :-1] &= np.diff(D, axis=1) > 1e-9
            if not np.array_equal(I[unique], PI[unique]):
                raise AssertionError("%s: the knn graph ids differ from %s's" % (kind, peer))
        rows.append(("%s, knn_graph(10)" % kind, len(X), "knn_graph(10)", "", times["knn_graph"], None))
        rows.append(("", "", "cKDTree query(k=11, workers=-1)", "", times["cKDTree"],
                     times["cKDTree"] / times["knn_graph"]))
        rows.append(("", "", "vireo search(k=11) per point", "", times["query per point"],
                     times["query per point"] / times["knn_graph"]))
        if len(subset) == len(X):
            rows.append(("", "", "sklearn kneighbors_graph(n_jobs=-1)", "", times["sklearn"],
                         times["sklearn"] / times["knn_graph"]))
        else:
            rows.append(("", "", "sklearn kneighbors_graph(n_jobs=-1) (%d points: knn_graph %.2f s on them)"
                         % (len(subset), times["knn_graph (subset)"]), "", times["sklearn"],
                         times["sklearn"] / times["knn_graph (subset)"]))

        def streamed():
            # Blocks as a consumer of a join too large for memory takes them; only their ids
            # are kept here, for the check.
            firsts, seconds = [], []
            for i, j, _ in index.iter_pairs_within(r, block_size=STREAM_BLOCK):
                firsts.append(i)
                seconds.append(j)
            return np.concatenate(firsts), np.concatenate(seconds)

        times, answers = rounds_of(
            {"pairs_within": lambda: index.pairs_within(r)[:2],
             "iter_pairs_within": streamed,
             "cKDTree": lambda: tuple(tree.query_pairs(r, output_type="ndarray").T)},
            args.rounds,
        )
        distance = lambda a, b: float(np.linalg.norm(X[a] - X[b]))  # noqa: E731
        check_pairs(answers["cKDTree"], answers["pairs_within"], distance, r, kind)
        if not np.array_equal(np.sort(pair_keys(*answers["iter_pairs_within"])), pair_keys(*answers["pairs_within"])):
            raise AssertionError("%s: the streamed pairs differ from pairs_within's" % kind)
        pairs = len(answers["pairs_within"][0])
        rows.append(("%s, pairs_within(%.3g)" % (kind, r), len(X), "pairs_within", pairs, times["pairs_within"], None))
        rows.append(("", "", "iter_pairs_within(block_size=%s), streamed" % "{:,}".format(STREAM_BLOCK), "",
                     times["iter_pairs_within"], times["iter_pairs_within"] / times["pairs_within"]))
        rows.append(("", "", "cKDTree query_pairs", "", times["cKDTree"], times["cKDTree"] / times["pairs_within"]))


def table(rows, notes, args):
    lines = [
        "| workload | n | contender | pairs | median s | vireo faster by |",
        "|---|---:|---|---:|---:|---:|",
    ]
    for workload, n, contender, pairs, seconds, ratio in rows:
        lines.append("| %s | %s | %s | %s | %.2f | %s |" % (
            workload, "{:,}".format(n) if n != "" else "", contender,
            "{:,}".format(pairs) if pairs != "" else "", seconds, "%.2fx" % ratio if ratio is not None else ""))
    header = [
        "Joins (`python benchmarks/joins.py%s`): %d interleaved rounds, medians; %s cores (%s), "
        "load average %.1f at the end; every answer checked against the peer's." % (
            " --quick" if args.quick else "", args.rounds, os.cpu_count(), platform.machine(), os.getloadavg()[0]),
        "",
    ] + ["- %s" % note for note in notes] + [""]
    return "\n".join(header + lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one round, output to results/quick/")
    parser.add_argument("--words", type=int, default=100_000)
    parser.add_argument("--cdist-words", type=int, default=20_000)
    parser.add_argument("--vectors", type=int, default=100_000)
    parser.add_argument("--sklearn-vectors", type=int, default=100_000,
                        help="the points scikit-learn's graph runs on (the first of them)")
    parser.add_argument("--sections", default="words,vectors", help="which of words,vectors to run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--output", default=None)
    args = parser.parse_args()
    if args.quick:
        args.words, args.cdist_words, args.vectors, args.sklearn_vectors, args.rounds = 3000, 1000, 3000, 3000, 1
    output = args.output or os.path.join(ROOT, "benchmarks", "results", "quick" if args.quick else "", "joins.md")
    rows = []
    sections = args.sections.split(",")
    notes = words_section(args, rows) if "words" in sections else []
    if "vectors" in sections:
        notes.append("vectors: %d points each" % args.vectors)
        vectors_section(args, rows)
    text = table(rows, notes, args)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w", encoding="utf-8") as file:
        file.write(text)
    print(text)


if __name__ == "__main__":
    main()
