"""Bring your own metric: the angle between vectors, and why it has to be a true metric.

The index prunes with the triangle inequality, so its answers are exact only when the
distance is a true metric: d(x, y) = 0 exactly for the same point (or its duplicates),
d(x, y) = d(y, x), and d(x, z) <= d(x, y) + d(y, z). The angle between two vectors
(arccos of their cosine similarity) is one. The popular cosine dissimilarity 1 - cos is not:
it breaks the triangle inequality, and an index that trusts it can silently skip a subtree
that holds the true nearest neighbour. This example measures both against brute force.

1 - cos also rounds: for a vector and itself it gives about -2e-16 rather than 0, and
vireo.Index refuses a negative distance, so the function below clamps it at 0. For search by
direction, use the built-in "angular" metric: the angle, computed in C++ without acos (so 0
exactly between a vector and itself), over every core.
"""

import math

import numpy as np

import vireo


def angular(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    norms = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return math.acos(max(-1.0, min(1.0, dot / norms)))


def cosine_dissimilarity(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    norms = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    # Clamped at 0: rounding makes it slightly negative for a vector and itself.
    return max(0.0, 1.0 - dot / norms)


def misses(metric, points, queries, k):
    """How many of the true k nearest (by brute force) the index fails to return."""
    # Small nodes and leaves: a deep tree, which prunes often, so a broken triangle
    # inequality has many chances to show.
    index = vireo.Index(metric, degree=4, leaf_size=8)
    index.add(points)
    _, found = index.search(queries, k=k)
    lost = 0
    for q, ids in zip(queries, found.tolist()):
        exact = sorted(range(len(points)), key=lambda i: metric(q, points[i]))[:k]
        kth = metric(q, points[exact[-1]])
        # Ties at the k-th distance may come out either way; count only clear misses.
        lost += sum(1 for i in exact if i not in ids and metric(q, points[i]) < kth)
    return lost


def main():
    rng = np.random.default_rng(5)
    points = rng.normal(size=(1500, 3))
    queries = rng.normal(size=(40, 3))
    k = 5
    print("true metric (angle):       %d of %d neighbours missed" % (misses(angular, points, queries, k), 40 * k))
    print("cosine dissimilarity 1-cos: %d of %d neighbours missed" % (
        misses(cosine_dissimilarity, points, queries, k), 40 * k))
    print("native vireo.metrics.angular: %d missed (evaluated in C++)" % misses(vireo.metrics.angular, points, queries, k))


if __name__ == "__main__":
    main()
