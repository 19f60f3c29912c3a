"""Native metrics: distance functions that an index evaluates without calling Python.

Each metric is an ordinary callable, ``metric(a, b) -> float``, taking two lists, tuples or
1-D NumPy arrays of numbers, so it works wherever a Python distance function does. Given to
``NearestNeighborsGNAT.set_distance_function``, it is recognised by the marker it carries and
run in C++ on the stored coordinates directly; the index then gives exactly the results it
gives with the same metric called from Python, only faster.

- ``euclidean``: the square root of the sum of squared differences.
- ``manhattan``: the sum of absolute differences.
- ``chebyshev``: the largest absolute difference.
- ``angular``: the angle between two vectors, arccos of their cosine similarity, in radians
  (a true metric on directions, unlike the cosine dissimilarity 1 - cos).
- ``hamming``: the number of positions whose coordinates differ.
- ``levenshtein``: the edit distance between two sequences of any lengths, coordinates
  compared for equality (words as lists of code points: ``[ord(c) for c in word]``).

Every metric but ``levenshtein`` needs points of equal length; other input raises
``ValueError``, from Python and from inside an index alike.

The marker protocol, for metrics of your own: a callable carries an attribute
``__vireo_metric__`` holding a ``PyCapsule`` named ``"vireo.metric.v1"`` that points to a
``vireo_metric_v1`` structure (C header ``metrics/native_metric.h``): a version (1), a name,
a C function ``int distance(const double* a, size_t a_size, const double* b, size_t b_size,
void* context, double* result, const char** error)`` and its context pointer.
"""

from ._metrics import Metric, angular, chebyshev, euclidean, hamming, levenshtein, manhattan

__all__ = ["Metric", "angular", "chebyshev", "euclidean", "hamming", "levenshtein", "manhattan"]
