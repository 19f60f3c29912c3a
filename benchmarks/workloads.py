"""The benchmark's data sets, their queries, their distance, and the exact reference answers.

Every workload is deterministic (fixed seeds), so a child process can rebuild the same one.

* digits: scikit-learn's bundled handwritten digits (1 797 x 64), Euclidean (math.dist);
  200 held-out rows are the queries, the other 1 597 are indexed.
* uniform-N: N uniform random points in [0, 1)^8, Euclidean (math.dist), 200 queries from the
  same distribution.
* words: 20 000 words of a word list as lists of code points, Levenshtein distance; the
  queries are words of the list with one random edit (insert, delete or substitute a letter).

The canonical form of a point is a list of floats: exactly what _vireo hands to its distance
callable. Each workload's `distance` takes two such lists.
"""

import math
import random

import numpy as np

try:
    from rapidfuzz.distance import Levenshtein as _RapidfuzzLevenshtein
    from rapidfuzz.process import cdist as _rapidfuzz_cdist
except ImportError:  # the pure-Python distance below is used instead
    _RapidfuzzLevenshtein = None
    _rapidfuzz_cdist = None

DEFAULT_WORDS = "/usr/share/dict/words"
UNIFORM_DIMENSION = 8
QUERY_SEED = 20240601
DATA_SEED = 7
QUERIES, QUICK_QUERIES = 200, 30


def python_levenshtein(a, b):
    """Edit distance of two sequences (unit costs), two-row dynamic programming."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, item_a in enumerate(a, 1):
        current = [i]
        for j, item_b in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (item_a != item_b)))
        previous = current
    return previous[-1]


if _RapidfuzzLevenshtein is not None:
    levenshtein = _RapidfuzzLevenshtein.distance
    LEVENSHTEIN_NAME = "rapidfuzz.distance.Levenshtein.distance"
else:
    levenshtein = python_levenshtein
    LEVENSHTEIN_NAME = "pure-Python Levenshtein (rapidfuzz not installed)"

DISTANCES = {"math.dist": math.dist, LEVENSHTEIN_NAME: levenshtein}


class Workload:
    """Points, queries, distance and query settings of one benchmark workload.

    points_lists / queries_lists: the canonical points (lists of floats).
    points_array / queries_array: float64 arrays; for vectors the points themselves, for
    words one row per word: [length, code points..., zero padding] (for peers that need a
    fixed-width array).
    """

    def __init__(self, name, kind, distance, distance_name, points_lists, queries_lists, ks, radii, group=None):
        self.name = name
        self.kind = kind  # "vector" or "words"
        self.distance = distance
        self.distance_name = distance_name
        self.points_lists = points_lists
        self.queries_lists = queries_lists
        self.ks = tuple(ks)
        self.radii = dict(radii)  # label -> radius; None means "choose from the reference answers"
        self.group = group
        if kind == "vector":
            self.points_array = np.asarray(points_lists, dtype=np.float64)
            self.queries_array = np.asarray(queries_lists, dtype=np.float64)
            self.dimension = self.points_array.shape[1]
        else:
            width = 1 + max(len(item) for item in points_lists + queries_lists)
            self.points_array = _padded_rows(points_lists, width)
            self.queries_array = _padded_rows(queries_lists, width)
            self.dimension = None
        self._reference = None

    def __getstate__(self):
        """Pickled without the distance (found again by its name) and the reference answers."""
        state = dict(self.__dict__)
        state["distance"] = None
        state["_reference"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.distance = DISTANCES[self.distance_name]

    @property
    def size(self):
        return len(self.points_lists)

    def query_kinds(self):
        """(label, "knn" or "radius", parameter) for every query of this workload."""
        kinds = [(f"k={k}", "knn", k) for k in self.ks]
        for label, radius in self.radius_values().items():
            kinds.append((label, "radius", radius))
        return kinds

    def radius_values(self):
        values = {}
        for label, radius in self.radii.items():
            if radius is None:
                radius = self.reference()["median_kth"]
            values[label] = radius
        return values

    def reference(self):
        """Exact answers for every query: the sorted k smallest distances (k up to the largest
        k of the workload) and the ids within every radius. Computed once."""
        if self._reference is None:
            self._reference = _exact_reference(self)
        return self._reference

    def describe(self):
        return {
            "name": self.name,
            "kind": self.kind,
            "points": self.size,
            "queries": len(self.queries_lists),
            "dimension": self.dimension,
            "distance": self.distance_name,
            "ks": list(self.ks),
            "radii": self.radius_values(),
        }


def _padded_rows(lists, width):
    rows = np.zeros((len(lists), width), dtype=np.float64)
    for row, item in zip(rows, lists):
        row[0] = len(item)
        row[1 : 1 + len(item)] = item
    return rows


def _exact_reference(workload):
    """Preselect candidates with a fast vectorised distance, then decide with the workload's
    own callable, so that the answers are exact for that callable (bit for bit)."""
    k_max = min(max(workload.ks), workload.size)
    queries = workload.queries_lists
    if workload.kind == "vector":
        points = workload.points_array

        def approximate_rows():
            for query in workload.queries_array:
                yield np.sqrt(((points - query) ** 2).sum(axis=1))

        def near(approximate, bound):  # a margin far above the rounding differences
            return np.flatnonzero(approximate <= bound * (1 + 1e-9) + 1e-12)

    else:
        matrix = _words_distance_matrix(workload)  # exact already: integer distances

        def approximate_rows():
            return iter(matrix)

        def near(approximate, bound):
            return np.flatnonzero(approximate <= bound)

    knn = []
    for query, approximate in zip(queries, approximate_rows()):
        kth = np.partition(approximate, k_max - 1)[k_max - 1]
        candidates = near(approximate, kth)
        knn.append(sorted(workload.distance(query, workload.points_lists[i]) for i in candidates)[:k_max])
    median_kth = float(np.median([distances[-1] for distances in knn]))
    reference = {"knn": knn, "median_kth": median_kth, "radius": {}}
    for label, radius in workload.radii.items():
        radius = median_kth if radius is None else radius
        sets = []
        for query, approximate in zip(queries, approximate_rows()):
            sets.append(
                frozenset(
                    int(i)
                    for i in near(approximate, radius)
                    if workload.distance(query, workload.points_lists[i]) <= radius
                )
            )
        reference["radius"][label] = sets
    return reference


def _words_distance_matrix(workload):
    if _rapidfuzz_cdist is not None:
        as_text = ["".join(map(chr, map(int, item))) for item in workload.points_lists]
        queries_text = ["".join(map(chr, map(int, item))) for item in workload.queries_lists]
        return _rapidfuzz_cdist(queries_text, as_text, scorer=_RapidfuzzLevenshtein.distance, dtype=np.int32)
    return np.array(
        [[python_levenshtein(query, point) for point in workload.points_lists] for query in workload.queries_lists]
    )


# --- the workloads -------------------------------------------------------------------------


def digits(quick=False):
    from sklearn.datasets import load_digits

    data = load_digits().data.astype(np.float64)
    order = np.random.default_rng(DATA_SEED).permutation(len(data))
    held_out, indexed = order[:QUERIES], np.sort(order[QUERIES:])
    if quick:
        held_out = held_out[:QUICK_QUERIES]
    return Workload(
        "digits",
        "vector",
        math.dist,
        "math.dist",
        data[indexed].tolist(),
        data[held_out].tolist(),
        ks=(1, 10),
        radii={"r=median 10-NN": None},
    )


def uniform(size, quick=False):
    points = np.random.default_rng(DATA_SEED + size).random((size, UNIFORM_DIMENSION))
    queries = np.random.default_rng(QUERY_SEED).random((QUICK_QUERIES if quick else QUERIES, UNIFORM_DIMENSION))
    return Workload(
        f"uniform-{size}",
        "vector",
        math.dist,
        "math.dist",
        points.tolist(),
        queries.tolist(),
        ks=(1, 10),
        radii={"r=median 10-NN": None},
        group="uniform",
    )


def read_words(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        return sorted({line.strip() for line in handle if line.strip()})


def misspell(word, rng, alphabet="abcdefghijklmnopqrstuvwxyz"):
    """One random edit of a word: insert, delete (words longer than one letter) or substitute."""
    operations = ["insert", "substitute"] + (["delete"] if len(word) > 1 else [])
    operation = rng.choice(operations)
    position = rng.randrange(len(word) + (operation == "insert"))
    if operation == "insert":
        return word[:position] + rng.choice(alphabet) + word[position:]
    if operation == "delete":
        return word[:position] + word[position + 1 :]
    replacement = rng.choice([letter for letter in alphabet if letter != word[position]])
    return word[:position] + replacement + word[position + 1 :]


def words(path=DEFAULT_WORDS, quick=False):
    count = 3_000 if quick else 20_000
    vocabulary = read_words(path)
    rng = random.Random(DATA_SEED)
    chosen = sorted(rng.sample(vocabulary, min(count, len(vocabulary))))
    query_rng = random.Random(QUERY_SEED)
    queries = [misspell(query_rng.choice(chosen), query_rng) for _ in range(QUICK_QUERIES if quick else QUERIES)]
    to_codes = lambda text: [float(ord(character)) for character in text]  # noqa: E731
    return Workload(
        "words",
        "words",
        levenshtein,
        LEVENSHTEIN_NAME,
        [to_codes(word) for word in chosen],
        [to_codes(word) for word in queries],
        ks=(1, 5),
        radii={"r=1": 1.0, "r=2": 2.0},
    )


def uniform_sizes(quick=False):
    return (1_000, 10_000) if quick else (1_000, 10_000, 100_000)


def make(name, quick=False, words_path=DEFAULT_WORDS):
    """Make one workload by its name."""
    if name == "digits":
        return digits(quick)
    if name == "words":
        return words(words_path, quick)
    if name.startswith("uniform-"):
        return uniform(int(name.split("-", 1)[1]), quick)
    raise ValueError(f"unknown workload {name!r}")
