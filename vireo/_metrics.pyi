"""Type information for vireo._metrics, the extension behind vireo.metrics."""

from typing import Any, Callable, Dict, NoReturn, Optional, Sequence, Tuple, Union

from numpy.typing import NDArray

# One point as a metric takes it: a list or a tuple of numbers, or a one-dimensional NumPy
# array of any dtype that casts to float64.
_Point = Union[Sequence[float], NDArray[Any]]

__version__: str
"""The version of the package, as built."""

class Metric:
    """A native metric: an ordinary distance callable that an index evaluates in C++.

    Instances are the module-level objects of ``vireo.metrics`` (``euclidean``, ``manhattan``,
    ``chebyshev``, ``angular``, ``hamming``, ``levenshtein``) and the ``CompiledMetric`` objects
    that ``from_address`` and ``from_numba`` make; they cannot be made from Python. An index
    recognises one by its ``__vireo_metric__`` marker and calls its C++ function on the stored
    coordinates, without a Python call per distance and without the interpreter lock. Each
    built-in metric pickles by name, so that it arrives in another process as the same object.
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
            When a point is not a list, tuple or 1-D array of numbers, the lengths differ where
            the metric needs equal lengths, a coordinate is NaN (or infinite, for a vector
            metric) or, for ``angular``, a point is zero.
        """
    @property
    def name(self) -> str:
        """The metric's name (for a built-in metric, also its attribute name in vireo.metrics)."""
    @property
    def __vireo_metric__(self) -> Any:
        """The marker by which an index recognises the metric: a ``PyCapsule`` named
        ``"vireo.metric.v1"``."""
    def __reduce__(self) -> str:
        """The metric's name: pickle stores a reference to the module-level object."""

class CompiledMetric(Metric):
    """A native metric over a C function known by its address.

    Made by ``vireo.metrics.from_address`` and ``vireo.metrics.from_numba``. An index calls the
    function directly, like a built-in metric; calling the metric from Python calls the same
    function. The metric holds ``keepalive`` so that the function's code stays valid for as long
    as the metric lives. It cannot be pickled: an address means nothing in another process.
    """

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

class RapidfuzzMetric(Metric):
    """A rapidfuzz edit distance evaluated through rapidfuzz's C scorer API
    (``vireo.metrics.rapidfuzz``). It pickles by where rapidfuzz exports its scorer."""

    def __call__(self, a: Union[str, _Point], b: Union[str, _Point]) -> float:  # type: ignore[override]
        """The distance between two points, as rapidfuzz's own function gives it.

        Parameters
        ----------
        a, b : str, or list, tuple or 1-D numpy.ndarray of whole numbers
            The two points; the processor, if any, is applied to both first.

        Returns
        -------
        float
            The distance, computed through rapidfuzz's C scorer API as an index computes it.

        Raises
        ------
        ValueError
            When a point holds a number that is not a whole number from 0 to 2**64 - 1.
        """
    @property
    def scorer(self) -> Any:
        """rapidfuzz's scorer function, e.g. ``rapidfuzz.distance.Levenshtein.distance``."""
    @property
    def processor(self) -> Optional[Callable[[str], str]]:
        """The processor applied to every point, or None."""
    @property
    def weights(self) -> Optional[Tuple[int, int, int]]:
        """The (insertion, deletion, substitution) costs of a weighted Levenshtein, or None."""
    def __reduce__(self) -> Tuple[Any, ...]:  # type: ignore[override]
        """Rebuilt by ``vireo.metrics.rapidfuzz`` from where rapidfuzz exports the scorer."""

def _rapidfuzz_metric(
    function: Any, keywords: Dict[str, Any], name: str, processor: Any, weights: Any
) -> Tuple[RapidfuzzMetric, Tuple[int, Union[int, float], Union[int, float]]]:
    """The metric behind ``vireo.metrics.rapidfuzz``, with the scorer's flags and its optimal
    and worst scores, which that function judges."""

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
