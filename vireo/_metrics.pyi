"""Type information for vireo._metrics, the extension behind vireo.metrics."""

from typing import Any, NoReturn, Optional, Sequence, Union

from numpy.typing import NDArray

# One point as a metric takes it: a list or a tuple of numbers, or a one-dimensional NumPy
# array of any dtype that casts to float64.
_Point = Union[Sequence[float], NDArray[Any]]

__version__: str
"""The version of the package, as built."""

class Metric:
    """A native metric: an ordinary distance callable that an index evaluates in C++.

    Instances are the module-level objects below; they cannot be made from Python. Each one
    pickles by name, so that it arrives in another process as the same object.
    """

    def __call__(self, a: _Point, b: _Point) -> float:
        """The distance between two points.

        Parameters
        ----------
        a, b : list, tuple or 1-D numpy.ndarray of float
            The two points. Every metric but ``levenshtein`` needs equal lengths.

        Returns
        -------
        float
            The distance, computed by the same C++ function that an index runs.

        Raises
        ------
        ValueError
            When a point is not a list, tuple or 1-D array of numbers, or the lengths differ
            where the metric needs equal lengths (or, for ``angular``, a point is zero).
        """
    @property
    def name(self) -> str:
        """The metric's name, which is also its attribute name in ``vireo.metrics``."""
    @property
    def __vireo_metric__(self) -> Any:
        """The marker by which an index recognises the metric: a ``PyCapsule`` named
        ``"vireo.metric.v1"``."""
    def __reduce__(self) -> str:
        """The metric's name: pickle stores a reference to the module-level object."""

class CompiledMetric(Metric):
    """A native metric over a C function known by its address (``vireo.metrics.from_address``,
    ``vireo.metrics.from_numba``). An index calls the function directly; calling the metric
    from Python calls the same function. It cannot be pickled."""

    @property
    def address(self) -> int:
        """The address of the C function."""
    @property
    def context(self) -> Optional[int]:
        """The context pointer passed to the function as its fifth argument, or None for a
        function of four arguments."""
    @property
    def keepalive(self) -> Any:
        """The object that owns the function's code, held for as long as the metric lives."""
    def __reduce__(self) -> NoReturn:
        """Raises TypeError: an address means nothing in another process."""

def _compiled_metric(address: int, name: str, context: Optional[int], keepalive: Any) -> CompiledMetric:
    """The metric behind ``vireo.metrics.from_address``, which checks the arguments."""

euclidean: Metric
"""The square root of the sum of squared differences (equal lengths)."""
manhattan: Metric
"""The sum of absolute differences (equal lengths)."""
chebyshev: Metric
"""The largest absolute difference (equal lengths)."""
angular: Metric
"""The angle between two non-zero vectors in radians, the arccos of their cosine similarity
(equal lengths)."""
hamming: Metric
"""The number of positions whose coordinates differ (equal lengths)."""
levenshtein: Metric
"""The edit distance between two sequences of any lengths, coordinates compared for
equality."""
