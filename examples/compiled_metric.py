"""A metric of your own at native speed: wind observations on a torus, compiled with numba.

Each observation is (wind direction in degrees, hour of the day). Both wrap around: 359 degrees
is 2 degrees from 1 degree, and 23:30 is an hour from 00:30. No library ships this distance,
so it is written in Python, below, and compiled by `vireo.metrics.from_numba` into a native
metric: the index then calls the compiled function directly, with no Python call per distance.
Without numba (`pip install numba`; from a checkout, `pip install ".[numba]"`), or with --python, the same function is
given to the index as a plain Python callable, and the answers are the same.

    python examples/compiled_metric.py [--python]
"""

import math
import sys

import numpy as np

import vireo

# The period of each coordinate: degrees, hours.
PERIODS = (360.0, 24.0)


def wrapped(a, b):
    """The distance on the torus: each coordinate's difference the short way round, as a
    fraction of its period, combined as a Euclidean distance (a true metric)."""
    total = 0.0
    for i in range(len(a)):
        d = abs(a[i] - b[i]) % PERIODS[i]
        d = min(d, PERIODS[i] - d) / PERIODS[i]
        total += d * d
    return math.sqrt(total)


def choose_metric(python_only):
    """The compiled metric, or the Python function, with a line that says which."""
    if not python_only:
        try:
            return vireo.metrics.from_numba(wrapped), "compiled by numba"
        except ImportError:
            print("note: numba is not installed (pip install numba); using the Python function")
    return wrapped, "plain Python callable"


def main(arguments):
    metric, kind = choose_metric("--python" in arguments)
    print("metric:", kind)
    rng = np.random.default_rng(7)
    observations = np.column_stack([rng.uniform(0, 360, 5000), rng.uniform(0, 24, 5000)])
    index = vireo.Index(metric, degree=8, leaf_size=16)
    index.add(observations)
    print("indexed %d observations (wind direction, hour of the day)" % len(index))

    query = np.array([359.0, 23.5])
    distances, ids = index.search(query, k=5)  # nearest first
    print("nearest to %.1f deg at %.2f h:" % tuple(query))
    for distance, point_id in zip(distances, ids):
        neighbour = index[point_id]
        print("  %5.1f deg at %5.2f h  (distance %.4f)" % (neighbour[0], neighbour[1], distance))
    exact = sorted(range(len(observations)), key=lambda i: wrapped(query, observations[i]))[:5]
    print("same as brute force:", sorted(ids.tolist()) == sorted(exact))


if __name__ == "__main__":
    main(sys.argv[1:])
