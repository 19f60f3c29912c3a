"""The data sets, their queries and the exact answers every peer's answers are checked against.

Every workload is deterministic (fixed seeds). Vectors are float64 arrays compared by Euclidean
distance; words are strings compared by edit distance (Levenshtein, unit costs).
"""

import os
import random
import sys

import numpy as np

DEFAULT_WORDS = "/usr/share/dict/words"
DATA_SEED, QUERY_SEED = 7, 20240601


class Workload:
    """points and queries (an (n, d) float64 array, or a list of str), the query kinds asked
    ((label, "knn" or "radius", k or r)), and the exact reference answers."""

    def __init__(self, name, points, queries, kinds):
        self.name, self.points, self.queries, self.kinds = name, points, queries, kinds
        self.words = isinstance(points, list)
        self._matrix = None  # words: every query's distance to every word
        self._nearest = self._within = None  # made on first use: a child process that only builds needs none

    def distances(self, query_id, ids):
        """The reference distances from one query to some points, by one formula for every peer."""
        ids = np.asarray(ids, dtype=np.int64)
        if self.words:
            return self._matrix[query_id, ids].astype(np.float64)
        return np.sqrt(((self.points[ids] - self.queries[query_id]) ** 2).sum(axis=-1))

    def wrong_answers(self, kind, value, answers, rtol):
        """How many answers are not exact. k nearest: the k distances of the answer, sorted, are
        the k smallest (so any choice among equally distant points is right); radius: the ids are
        those within r. Distances within rtol (relative) of each other are ties, for a peer that
        computes in lower precision; points within rtol of r may be in or out."""
        if self._nearest is None:
            k_max = max(value for _, kind, value in self.kinds if kind == "knn")
            self._nearest, self._within = _reference(self, k_max, [r for _, kind, r in self.kinds if kind == "radius"])
        wrong = 0
        for query_id, ids in enumerate(answers):
            ids = np.asarray(ids, dtype=np.int64).ravel()
            if len(set(ids.tolist())) != len(ids) or (len(ids) and (ids.min() < 0 or ids.max() >= self.size)):
                wrong += 1
                continue
            got = np.sort(self.distances(query_id, ids))
            if kind == "knn":
                expected = self._nearest[query_id][:value]
                wrong += len(got) != len(expected) or not np.allclose(got, expected, rtol=rtol, atol=0)
            else:
                expected = self._within[value][query_id]
                missing = expected - set(ids.tolist())
                border = np.abs(self.distances(query_id, sorted(missing)) - value) < rtol * value
                wrong += not (border.all() and (got <= value * (1 + rtol)).all())
        return wrong

    @property
    def size(self):
        return len(self.points)

    def describe(self):
        shape = f"{self.size:,} words" if self.words else f"{self.size:,} x {self.points.shape[1]}"
        return {"name": self.name, "shape": shape, "queries": len(self.queries), "words": self.words}


def _reference(workload, k_max, radii):
    """Brute force: the k_max smallest distances of every query, sorted, and the ids within
    every radius. Vectors: the exact difference form in float64 (never |x|^2 + |y|^2 - 2xy,
    which cancels); words: rapidfuzz's edit distance of every pair."""
    nearest, within = [], {r: [] for r in radii}
    if workload.words:
        from rapidfuzz.distance import Levenshtein
        from rapidfuzz.process import cdist

        workload._matrix = cdist(workload.queries, workload.points, scorer=Levenshtein.distance, dtype=np.int32, workers=-1)
        rows = iter(workload._matrix.astype(np.float64))
    else:
        rows = (np.sqrt(((workload.points - query) ** 2).sum(axis=1)) for query in workload.queries)
    for row in rows:
        nearest.append(np.sort(np.partition(row, k_max - 1)[:k_max]))
        for r in radii:
            within[r].append(set(np.flatnonzero(row <= r).tolist()))
    return nearest, within


def uniform(size, query_count):
    points = np.random.default_rng(DATA_SEED + size).random((size, 8))
    queries = np.random.default_rng(QUERY_SEED).random((query_count, 8))
    return Workload(f"uniform 8-D, {size:,}", points, queries, K_KINDS)


def gaussian(size, query_count, dimension=64):
    points = np.random.default_rng(DATA_SEED + size).standard_normal((size, dimension))
    queries = np.random.default_rng(QUERY_SEED).standard_normal((query_count, dimension))
    return Workload(f"Gaussian {dimension}-D, {size:,}", points, queries, K_KINDS)


def digits(query_count):
    """scikit-learn's handwritten digits (1 797 x 64): query_count held-out rows are the queries."""
    from sklearn.datasets import load_digits

    data = load_digits().data.astype(np.float64)
    order = np.random.default_rng(DATA_SEED).permutation(len(data))
    return Workload("digits 64-D", data[np.sort(order[200:])], data[order[:query_count]], K_KINDS)


def misspell(word, rng, alphabet="abcdefghijklmnopqrstuvwxyz"):
    """One random edit of a word: insert, delete (words longer than one letter) or substitute."""
    operation = rng.choice(["insert", "substitute"] + (["delete"] if len(word) > 1 else []))
    position = rng.randrange(len(word) + (operation == "insert"))
    if operation == "insert":
        return word[:position] + rng.choice(alphabet) + word[position:]
    if operation == "delete":
        return word[:position] + word[position + 1 :]
    return word[:position] + rng.choice(alphabet.replace(word[position], "")) + word[position + 1 :]


def words(path, size, query_count):
    """size words of a word list (all when size is None; no possessives), queried by one-edit
    misspellings."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        vocabulary = sorted({line.strip() for line in handle if line.strip() and "'" not in line})
    chosen = vocabulary if size is None else sorted(random.Random(DATA_SEED).sample(vocabulary, size))
    rng = random.Random(QUERY_SEED)
    queries = [misspell(rng.choice(chosen), rng) for _ in range(query_count)]
    kinds = [("k=1", "knn", 1), ("k=5", "knn", 5), ("r=1", "radius", 1), ("r=2", "radius", 2)]
    return Workload(f"words, {len(chosen):,}", chosen, queries, kinds)


K_KINDS = [("k=1", "knn", 1), ("k=10", "knn", 10)]


def make(quick=False, large=False, words_path=DEFAULT_WORDS):
    """The workloads of a run, made one at a time (the large ones hold hundreds of MB)."""
    yield uniform(10_000, 100) if quick else uniform(100_000, 1_000)
    if large and not quick:
        yield uniform(1_000_000, 1_000)
    yield gaussian(5_000, 30) if quick else gaussian(100_000, 100)
    yield digits(30 if quick else 200)
    if os.path.exists(words_path):
        yield words(words_path, 3_000 if quick else None, 30 if quick else 200)
    else:
        print(f"words: {words_path} not found (Debian: apt-get install wamerican), skipped", file=sys.stderr)
