"""Every search library measured, behind the same few calls (ann-benchmarks' BaseANN), so that
the runner treats them all alike and a new one is a small class.

A peer is built once per workload from the workload's points (an (n, d) float64 array, or a list
of str for words) and answers with point ids: query(q, k) and query_radius(q, r) one query per
call; query_batch(queries, k, threads) and query_radius_batch(queries, r, threads) a whole batch
in one call, where the library has such a call (`batch`), over `threads` threads where it takes a
thread count (`threaded`; ALL_THREADS is every core). A peer whose index calls a distance function
(`distance`) builds with the one it is given, so that the runner can count its calls.
"""

import importlib.util
import os

import numpy as np

ALL_THREADS = -1


class Peer:
    name = ""
    modules = ()  # what must be importable for the peer to run
    words = False  # it serves the words workload (strings, edit distance), not the vectors
    knn = True  # it answers query(q, k)
    radius = False  # it answers query_radius(q, r)
    batch = False  # it has a call for a whole batch of queries
    threaded = False  # its batch call takes a number of threads
    rtol = 0.0  # distances this close (relative) count as ties: a float32 peer's rounding
    distance = None  # the distance function its index calls, if it takes one

    def __init__(self, words):
        self.words = words

    def prepare(self, points):
        """The points in the form build() takes (not timed: the caller would hold them so)."""
        return points

    def build(self, points, distance):
        raise NotImplementedError

    def query(self, q, k):
        raise NotImplementedError

    def query_radius(self, q, r):
        raise NotImplementedError

    def query_batch(self, queries, k, threads):
        raise NotImplementedError

    def query_radius_batch(self, queries, r, threads):
        raise NotImplementedError


class VireoIndex(Peer):
    """vireo.Index with its default parameters for the kind of metric and the native "euclidean"
    or "levenshtein" (words as str points): a batch in one call, on one thread or on every core;
    one query per call is a search of one point on one thread."""

    name = "vireo.Index"
    radius = batch = threaded = True

    def __init__(self, words):
        import vireo.metrics

        self.words = words
        self.distance = vireo.metrics.levenshtein if words else vireo.metrics.euclidean

    def build(self, points, distance):
        import vireo

        if self.words and not hasattr(distance, "__vireo_metric__"):
            # The counting wrapper: a Python metric of an index of str is handed str, and the
            # native levenshtein it counts takes code points.
            distance = _on_code_points(distance)
        self.index = vireo.Index(metric=distance)
        self.index.add(points)  # a batch: on every core with a native metric

    def query(self, q, k):
        return self.index.search(q, k, num_threads=1)[1]

    def query_radius(self, q, r):
        return self.index.search_radius(q, r, num_threads=1)[1]

    def query_batch(self, queries, k, threads):
        return self.index.search(queries, k, num_threads=threads)[1]  # ALL_THREADS (-1): every core

    def query_radius_batch(self, queries, r, threads):
        return self.index.search_radius(queries, r, num_threads=threads)[1]


def _on_code_points(distance):
    def measured(a, b):
        return distance([ord(character) for character in a], [ord(character) for character in b])

    return measured


class Vireo(Peer):
    """_vireo.NearestNeighborsGNAT, default parameters, with vireo.metrics' native euclidean or
    levenshtein (words as lists of code points): one query per call, one thread."""

    name = "_vireo"
    radius = True

    def __init__(self, words):
        import vireo.metrics

        self.words = words
        self.distance = vireo.metrics.levenshtein if words else vireo.metrics.euclidean

    def _point(self, item):
        return [float(ord(character)) for character in item] if self.words else item

    def prepare(self, points):
        return [self._point(word) for word in points] if self.words else points

    def build(self, points, distance):
        import _vireo

        self.index = _vireo.NearestNeighborsGNAT()
        self.index.set_distance_function(distance)
        self.index.add_list(points)  # the returned Vector handles are dropped at once

    def query(self, q, k):
        return self.index.nearest_k(self._point(q), k)[0]

    def query_radius(self, q, r):
        return self.index.nearest_r(self._point(q), r)[0]


class CKDTree(Peer):
    name = "scipy cKDTree"
    modules = ("scipy",)
    batch = threaded = True

    def build(self, points, distance):
        from scipy.spatial import cKDTree

        self.tree = cKDTree(points)

    def query(self, q, k):
        return np.atleast_1d(self.tree.query(q, k)[1])

    def query_batch(self, queries, k, threads):
        return self.tree.query(queries, k, workers=threads)[1].reshape(len(queries), k)


class SklearnKDTree(Peer):
    """scikit-learn's tree with its own (compiled) Euclidean metric; no threads."""

    name = "sklearn KDTree"
    modules = ("sklearn",)
    batch = True
    tree_class = "KDTree"

    def build(self, points, distance):
        import sklearn.neighbors

        self.tree = getattr(sklearn.neighbors, self.tree_class)(points)

    def query(self, q, k):
        return self.tree.query(q[None], k, return_distance=False)[0]

    def query_batch(self, queries, k, threads):
        return self.tree.query(queries, k, return_distance=False)


class SklearnBallTree(SklearnKDTree):
    name = "sklearn BallTree"
    tree_class = "BallTree"


class FaissFlat(Peer):
    """faiss's exhaustive search: float32 arithmetic, and from 20 queries on the |x|^2 + |y|^2 -
    2xy form through BLAS, so its distances carry float32 rounding (rtol)."""

    name = "faiss IndexFlatL2"
    modules = ("faiss",)
    batch = threaded = True
    rtol = 1e-4

    def prepare(self, points):
        return np.ascontiguousarray(points, dtype=np.float32)

    def build(self, points, distance):
        import faiss

        self.faiss = faiss
        self.index = faiss.IndexFlatL2(points.shape[1])
        self.index.add(points)

    def query(self, q, k):
        return self.index.search(np.asarray(q[None], dtype=np.float32), k)[1][0]

    def query_batch(self, queries, k, threads):
        self.faiss.omp_set_num_threads(os.cpu_count() if threads == ALL_THREADS else threads)
        return self.index.search(np.asarray(queries, dtype=np.float32), k)[1]


class RapidfuzzScan(Peer):
    """No index: rapidfuzz's edit distance to every word, process.extract for one query and
    process.cdist (with workers) for a batch."""

    name = "rapidfuzz"
    modules = ("rapidfuzz",)
    radius = batch = threaded = True

    def build(self, points, distance):
        from rapidfuzz import process
        from rapidfuzz.distance import Levenshtein

        self.process, self.scorer, self.choices = process, Levenshtein.distance, points

    def query(self, q, k):
        return [i for _, _, i in self.process.extract(q, self.choices, scorer=self.scorer, limit=k)]

    def query_radius(self, q, r):
        found = self.process.extract(q, self.choices, scorer=self.scorer, score_cutoff=r, limit=None)
        return [i for _, _, i in found]

    def _matrix(self, queries, threads, cutoff=None):
        return self.process.cdist(
            queries, self.choices, scorer=self.scorer, score_cutoff=cutoff, dtype=np.int32, workers=threads
        )

    def query_batch(self, queries, k, threads):
        return np.argpartition(self._matrix(queries, threads), k - 1, axis=1)[:, :k]

    def query_radius_batch(self, queries, r, threads):
        return [np.flatnonzero(row <= r) for row in self._matrix(queries, threads, r)]


class BKTree(Peer):
    """pybktree.BKTree over the words, with rapidfuzz's edit distance called from Python; it
    answers radius queries only."""

    name = "pybktree"
    modules = ("pybktree", "rapidfuzz")
    knn = False
    radius = True

    def __init__(self, words):
        from rapidfuzz.distance import Levenshtein

        self.words = words
        self.distance = Levenshtein.distance

    def build(self, points, distance):
        import pybktree

        self.tree = pybktree.BKTree(distance, points)
        self.ids = {word: i for i, word in enumerate(points)}

    def query_radius(self, q, r):
        return [self.ids[word] for _, word in self.tree.find(q, r)]


VECTOR_PEERS = (VireoIndex, Vireo, CKDTree, SklearnKDTree, SklearnBallTree, FaissFlat)
WORD_PEERS = (VireoIndex, Vireo, RapidfuzzScan, BKTree)


def missing(peer_class):
    """The modules of a peer that cannot be imported here."""
    return [name for name in peer_class.modules if importlib.util.find_spec(name) is None]


def peers_for(workload):
    """The peers that serve a workload and can run here."""
    return [cls(workload.words) for cls in (WORD_PEERS if workload.words else VECTOR_PEERS) if not missing(cls)]
