"""Writes the starting corpus of the loader fuzz target: real saved indexes, including deep trees,
pending removals and values that need every digit."""

import math
import os
import random
import sys

import _vireo


def euclidean(a, b):
    return math.sqrt(sum((x - y) * (x - y) for x, y in zip(a, b)))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(11)

    def saved(name, index):
        index.save(os.path.join(folder, name))

    empty = _vireo.NearestNeighborsGNAT()
    saved("empty.txt", empty)

    leaf = _vireo.NearestNeighborsGNAT(4, 2, 6, 10, 50, False)
    leaf.set_distance_function(euclidean)
    for p in ([0, 0], [1, 0], [0, 2.5]):
        leaf.add(p)
    saved("leaf.txt", leaf)

    deep = _vireo.NearestNeighborsGNAT(3, 2, 5, 4, 100, True)
    deep.set_distance_function(euclidean)
    handles = deep.add_list([[rng.uniform(-5, 5), rng.uniform(-5, 5)] for _ in range(60)])
    saved("deep.txt", deep)
    for h in handles[10:16]:
        deep.remove(h)
    saved("deep_removed.txt", deep)

    equal = _vireo.NearestNeighborsGNAT(2, 1, 3, 2, 100, False)
    equal.set_distance_function(euclidean)
    equal.add_list([[1.0, 1.0]] * 25)
    saved("equal_points.txt", equal)

    odd = _vireo.NearestNeighborsGNAT(3, 2, 5, 2, 5, False)
    odd.set_distance_function(lambda a, b: euclidean(a, b) if len(a) == len(b) else 1.0)
    odd.add_list([[0.1234567, 1e-310], [], [math.inf, -0.0], [1e300, -1e-300], [5e-324]])
    saved("odd_values.txt", odd)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
