"""A first tour of vireo's GNAT index: build it over NumPy data, then query it."""

import math

import numpy as np

import _vireo


def euclidean(a, b):
    return math.dist(a, b)


def main():
    rng = np.random.default_rng(7)
    # Two thousand points around a few cluster centres in 4-D.
    centres = rng.uniform(-10, 10, size=(8, 4))
    points = centres[rng.integers(0, len(centres), size=2000)] + rng.normal(0, 1.0, size=(2000, 4))

    index = _vireo.NearestNeighborsGNAT(degree=8, max_num_pts_per_leaf=50)
    index.set_distance_function(euclidean)
    handles = index.add_list(points)
    print("indexed", index.size(), "points")

    query = centres[0] + 0.1
    point_id, coordinates = index.nearest(query)
    print("nearest to", np.round(query, 2), "is point", point_id, "at", np.round(coordinates, 2))

    ids, arrays = index.nearest_k(query, 5)
    print("five nearest:", ids)
    print("  distances:", [round(euclidean(query, a), 3) for a in arrays])

    ids, arrays = index.nearest_r(query, 0.8)
    print(len(ids), "points within 0.8")

    index.remove(handles[ids[0]])
    print("after removing point", ids[0], "the nearest is", index.nearest(query)[0])

    # A Vector is the handle of a point; it prints its coordinates.
    v = _vireo.Vector()
    v.push_back(1)
    v.push_back(2.5)
    print("a Vector:", repr(v))


if __name__ == "__main__":
    main()
