"""Metrics for test_distributed.py, in a module of their own: Dask workers import them by name,
so the tests folder has to be on the workers' path."""

import os


def manhattan(a, b):
    return float(sum(abs(x - y) for x, y in zip(a, b)))


def manhattan_or_exit(a, b):
    """The Manhattan distance, except that a first point whose first coordinate is minus the id
    of this process ends the process on the spot, as a crash of its worker would."""
    if a and a[0] == -os.getpid():
        os._exit(17)
    return manhattan(a, b)


def manhattan_refusing_99(a, b):
    """The Manhattan distance, refusing every pair in which a point starts with 99."""
    if 99.0 in (a[0], b[0]):
        raise ValueError("a point starting with 99 is refused")
    return manhattan(a, b)
