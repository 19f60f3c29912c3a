"""Native metrics: distance functions that an index evaluates without calling Python.

Each metric is an ordinary callable, ``metric(a, b) -> float``, taking two lists, tuples or
1-D NumPy arrays of numbers, so it works wherever a Python distance function does. Given to
``NearestNeighborsGNAT.set_distance_function``, it is recognised by the marker it carries and
run in C++ on the stored coordinates directly; the index then gives exactly the results it
gives with the same metric called from Python, only faster.

- ``euclidean``: the square root of the sum of squared differences, as accurate as
  ``math.dist`` at every scale (a sum of squares that overflows or underflows is redone with
  the differences scaled).
- ``manhattan``: the sum of absolute differences.
- ``chebyshev``: the largest absolute difference.
- ``angular``: the angle between two vectors in radians, ``2 atan2(|u - v|, |u + v|)`` on
  their unit vectors u and v (a true metric on directions, unlike the cosine dissimilarity
  1 - cos). It is accurate near 0 and pi and for vectors of any length, and 0 exactly between
  a vector and itself (and between x and c * x wherever scaling by c is exact, e.g. a power
  of two).
- ``hamming``: the number of positions whose coordinates differ.
- ``levenshtein``: the edit distance between two sequences of any lengths, coordinates
  compared for equality (words as lists of code points: ``[ord(c) for c in word]``).

Every metric but ``levenshtein`` needs points of equal length, and ``angular`` refuses a
point whose coordinates are all zero (small non-zero vectors are fine).

Points a metric cannot measure are refused: a NaN coordinate by every metric ("a coordinate
is NaN": NaN differs from itself, so d(x, x) would not be 0 and a NaN point in an index would
hide others), an infinite one by the vector metrics ``euclidean``, ``manhattan``,
``chebyshev`` and ``angular`` ("a coordinate is not a finite number": inf - inf is not a
number). ``hamming`` and ``levenshtein`` only compare coordinates, and accept infinities.

Finite points can still be farther apart than the largest double (e.g. ``manhattan([1e308],
[-1e308])``). Such a distance is reported as the largest double, ``sys.float_info.max``,
rather than as infinity: the distance capped at a constant is still a metric, so the index
stays exact under it, whereas an infinite distance would turn its bounds into inf - inf.

Refused input raises ``ValueError`` "<metric>: <message>", from Python and from inside an
index alike.

The marker protocol, for metrics of your own: a callable carries an attribute
``__vireo_metric__`` holding a ``PyCapsule`` named ``"vireo.metric.v1"`` that points to a
``vireo_metric_v1`` structure (C header ``metrics/native_metric.h``): a version (1), a name,
a C function ``int distance(const double* a, size_t a_size, const double* b, size_t b_size,
void* context, double* result, const char** error)`` and its context pointer.
"""

from ._metrics import Metric, angular, chebyshev, euclidean, hamming, levenshtein, manhattan

__all__ = ["Metric", "angular", "chebyshev", "euclidean", "hamming", "levenshtein", "manhattan"]
