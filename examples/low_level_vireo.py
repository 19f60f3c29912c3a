"""The low-level module `_vireo`, for code written against its interface.

`_vireo` is the extension beneath `vireo.Index`: one query per call, answers as identifiers
and coordinates (no distances), a point added and removed through the `Vector` handle that
`add` returned, the whole tree saved as a text file, and a distance function that is handed
two lists. New code is simpler and faster with `vireo.Index` (see quickstart.py); this tour
shows every call of `_vireo` once, on points of a grid whose nearest neighbours are known.

    python examples/low_level_vireo.py
"""

import math
import os
import tempfile

import _vireo


def main():
    index = _vireo.NearestNeighborsGNAT(degree=4, max_num_pts_per_leaf=8)
    index.set_distance_function(math.dist)  # any callable (list, list) -> float
    index.set_seed(7)  # pivots are drawn at random from this seed, so reruns build one tree

    # A 10 x 10 grid of points one apart: ids 0 to 99, row by row.
    handles = index.add_list([[float(x), float(y)] for y in range(10) for x in range(10)])
    extra = index.add([4.5, 4.5])  # one more point, id 100; `extra` is its Vector handle
    print("indexed", index.size(), "points; the last one is", list(extra))

    point_id, coordinates = index.nearest([4.4, 4.6])
    print("nearest to (4.4, 4.6): id", point_id, "at", coordinates.tolist())

    ids, arrays = index.nearest_k([0.2, 0.1], 3)  # nearest first
    print("three nearest to (0.2, 0.1):", ids, [a.tolist() for a in arrays])

    ids, _ = index.nearest_r([9.0, 9.0], 1.0)  # every point within 1.0, the radius included
    print("within 1.0 of (9, 9):", sorted(ids))

    # Removal is by handle, the very Vector that add returned.
    print("removed the extra point: %s, and again: %s" % (index.remove(extra), index.remove(extra)))
    print("nearest to (4.4, 4.6) now: id", index.nearest([4.4, 4.6])[0])
    index.remove(handles[0])

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "grid.gnat")
        index.save(path)  # the whole tree, as text; the distance function is not saved
        restored = _vireo.NearestNeighborsGNAT()
        restored.set_distance_function(math.dist)
        restored.load(path)
    print("restored", restored.size(), "points; nearest to (0.1, 0.3):", restored.nearest([0.1, 0.3])[0])
    print("the same answers:", restored.nearest_k([3.3, 6.6], 4)[0] == index.nearest_k([3.3, 6.6], 4)[0])


if __name__ == "__main__":
    main()
