"""A first tour of vireo.Index: build it over NumPy data, then query it, one point or a batch."""

import numpy as np

import vireo


def main():
    rng = np.random.default_rng(7)
    # Two thousand points around a few cluster centres in 4-D.
    centres = rng.uniform(-10, 10, size=(8, 4))
    points = centres[rng.integers(0, len(centres), size=2000)] + rng.normal(0, 1.0, size=(2000, 4))

    index = vireo.Index(metric="euclidean")
    ids = index.add(points)
    print("indexed", len(index), "points, ids", ids[0], "to", ids[-1])
    print(index)

    query = centres[0] + 0.1
    distance, point_id = index.nearest(query)
    print("nearest to", np.round(query, 2), "is point", point_id, "at", np.round(index[point_id], 2),
          "distance %.3f" % distance)

    d, i = index.search(query, k=5)
    print("five nearest:", i.tolist())
    print("  distances:", np.round(d, 3).tolist())

    # A batch: one row of distances and one of ids per query, on every core.
    D, I = index.search(centres, k=3)
    print("three nearest to each of the %d centres:" % len(centres), I.shape, "ids,", D.shape, "distances")

    d, i = index.search_radius(query, 0.8)
    print(len(i), "points within 0.8")

    removed = index.remove([point_id])
    print("after removing point", point_id, "(%d removed) the nearest is" % removed, index.nearest(query)[1])
    print("point %d in the index: %s; %d points left" % (point_id, point_id in index, len(index)))


if __name__ == "__main__":
    main()
