"""Bring your own metric: the angle between vectors, and why it has to be a true metric.

The index prunes with the triangle inequality, so its answers are exact only when the
distance is a true metric: d(x, y) = 0 exactly for the same point (or its duplicates),
d(x, y) = d(y, x), and d(x, z) <= d(x, y) + d(y, z). The angle between two vectors
(arccos of their cosine similarity) is one. The popular cosine dissimilarity 1 - cos is not:
it breaks the triangle inequality, and an index that trusts it can silently skip a subtree
that holds the true nearest neighbour. This example measures both against brute force.
"""

import math

import numpy as np

import _vireo


def angular(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    norms = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return math.acos(max(-1.0, min(1.0, dot / norms)))


def cosine_dissimilarity(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    norms = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return 1.0 - dot / norms


def misses(metric, points, queries, k):
    """How many of the true k nearest (by brute force) the index fails to return."""
    index = _vireo.NearestNeighborsGNAT(degree=4, max_num_pts_per_leaf=8)
    index.set_distance_function(metric)
    index.add_list(points)
    lost = 0
    for q in queries:
        ids, _ = index.nearest_k(q, k)
        exact = sorted(range(len(points)), key=lambda i: metric(list(q), list(points[i])))[:k]
        kth = metric(list(q), list(points[exact[-1]]))
        # Ties at the k-th distance may come out either way; count only clear misses.
        lost += sum(1 for i in exact if i not in ids and metric(list(q), list(points[i])) < kth)
    return lost


def main():
    rng = np.random.default_rng(5)
    points = rng.normal(size=(1500, 3))
    queries = rng.normal(size=(40, 3))
    k = 5
    print("true metric (angle):       %d of %d neighbours missed" % (misses(angular, points, queries, k), 40 * k))
    print("cosine dissimilarity 1-cos: %d of %d neighbours missed" % (
        misses(cosine_dissimilarity, points, queries, k), 40 * k))
    try:
        from vireo.metrics import angular as native_angular

        print("native vireo.metrics.angular: %d missed (evaluated in C++)" % misses(native_angular, points, queries, k))
    except ImportError:
        pass


if __name__ == "__main__":
    main()
