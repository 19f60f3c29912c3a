"""The metric of a `vireo.Index`: what a user may pass, how an index names it for pickles and
files, and what it is handed when the points are str."""

from __future__ import annotations

import numbers
import types
from typing import Any, Callable, Optional

import numpy as np
from numpy.typing import NDArray

from . import metrics as native_metrics
from ._index_points import Batch, read_points, text_of

Metric = Callable[[Any, Any], float]

# The metrics of vireo.metrics by the points they take: fixed-length vectors, or sequences of
# any length (hamming needs equal lengths between the two points it compares, and the index
# checks that its points share one length).
VECTOR_METRICS = ("euclidean", "manhattan", "chebyshev", "angular")
SEQUENCE_METRICS = ("hamming", "levenshtein")


def distances_of(result: Any, count: int) -> NDArray[Any]:
    """The answer of a vectorised metric for `count` points as an array of real numbers, or
    TypeError (not numbers, complex numbers) or ValueError (another shape) saying what it was.

    The core calls it for every answer but an array of real numbers (which it reads as it is,
    since this runs once per block and a Python call would cost a tenth of a cheap one)."""
    expected = "%d distances, one per point, as a 1-D array of real numbers" % count
    if result is None:
        raise TypeError("the vectorized metric must return %s; it returned None" % expected)
    described = "an array" if isinstance(result, np.ndarray) else "a %s" % type(result).__name__
    try:
        array = np.asarray(result)
    except (TypeError, ValueError) as error:
        raise TypeError(
            "the vectorized metric must return %s; it returned %s that NumPy cannot read as an array (%s)"
            % (expected, described, error)
        ) from None
    if array.dtype.kind == "c":
        raise TypeError(
            "the vectorized metric returned complex numbers (%s of %s): distances are real numbers, so return "
            "them as such (the modulus, or the real part, if that is the distance)" % (described, array.dtype)
        )
    if array.dtype.kind == "O":
        # NumPy would turn None into NaN and cut complex numbers to their real part.
        if any(isinstance(item, numbers.Complex) and not isinstance(item, numbers.Real) for item in array.flat):
            raise TypeError(
                "the vectorized metric returned complex numbers (%s holding complex): distances are real "
                "numbers, so return them as such (the modulus, or the real part, if that is the distance)" % described
            )
        others = sorted({type(item).__name__ for item in array.flat if not isinstance(item, numbers.Real)})
        if others:
            raise TypeError(
                "the vectorized metric must return an array of numbers, not %s holding %s"
                % (type(result).__name__, ", ".join(others))
            )
        array = array.astype(np.float64)
    elif array.dtype.kind not in "biuf":
        raise TypeError("the vectorized metric must return an array of numbers, not %s" % type(result).__name__)
    if array.shape != (count,):
        raise ValueError(
            "the vectorized metric must return one distance per point: it returned %s of shape %s for %d points "
            "(expected shape (%d,))" % (described, array.shape, count, count)
        )
    return array


def is_rapidfuzz_scorer(metric: Any) -> bool:
    """Whether `metric` is one of rapidfuzz's scorers, or one of its modules of scorers."""
    if isinstance(metric, types.ModuleType):
        return metric.__name__.startswith("rapidfuzz.")
    return hasattr(metric, "_RF_Scorer")


def resolve_metric(metric: Any) -> Metric:
    if is_rapidfuzz_scorer(metric):
        # Evaluated natively through rapidfuzz's C API (or refused there, when no metric).
        made: Metric = native_metrics.rapidfuzz(metric)
        return made
    if isinstance(metric, str):
        if metric not in VECTOR_METRICS + SEQUENCE_METRICS:
            raise ValueError(
                "unknown metric %r: name one of %s, or pass a callable"
                % (metric, ", ".join(repr(name) for name in VECTOR_METRICS + SEQUENCE_METRICS))
            )
        named: Metric = getattr(native_metrics, metric)
        return named
    if not callable(metric):
        raise TypeError("metric must be a name, a vireo.metrics metric or a callable, not %s" % type(metric).__name__)
    resolved: Metric = metric
    return resolved


def native_name(metric: Metric) -> Optional[str]:
    """The name of a metric of vireo.metrics (which another process finds by that name)."""
    if isinstance(metric, native_metrics.Metric) and not isinstance(metric, native_metrics.CompiledMetric):
        name = str(metric.name)
        if getattr(native_metrics, name, None) is metric:
            return name
    return None


def is_native(metric: Metric) -> bool:
    return hasattr(metric, "__vireo_metric__")


def processed(batch: Batch, metric: Metric) -> Batch:
    """The batch with the processor of a rapidfuzz metric applied to every str point (the
    batch itself for other metrics, or without a processor)."""
    if not isinstance(metric, native_metrics.RapidfuzzMetric):
        return batch
    processor = metric.processor
    if processor is None or batch.size == 0:
        return batch
    if not batch.text:
        raise ValueError("the metric %s processes str points, not numbers" % metric.name)
    words = []
    for number in range(batch.size):
        word = processor(text_of(batch.values[batch.offsets[number] : batch.offsets[number + 1]]))
        if not isinstance(word, str):
            raise TypeError("the processor of %s must return a str, not %s" % (metric.name, type(word).__name__))
        words.append(word)
    return read_points(words[0] if batch.single else words)


def metric_for_file(name: str, saved_kind: str, saved_name: str, metric: Any) -> Metric:
    """The metric to load a file with: the file's own for a native one, else `metric`."""
    if saved_kind == "native":
        if saved_name not in VECTOR_METRICS + SEQUENCE_METRICS:
            raise ValueError("%s is damaged: it names the unknown metric %r" % (name, saved_name))
        if metric is None:
            named: Metric = getattr(native_metrics, saved_name)
            return named
        given = resolve_metric(metric)
        if native_name(given) != saved_name:
            raise ValueError(
                "%s was saved with the metric %r, not %r" % (name, saved_name, label_of(given))
            )
        return given
    if saved_kind in ("compiled", "python", "rapidfuzz"):
        # A file holds the name of such a metric, not the metric itself.
        if metric is None:
            raise ValueError(
                "%s was saved with the %s metric %r, which a file cannot hold: pass it again, as metric="
                % (name, {"compiled": "compiled", "python": "Python", "rapidfuzz": "rapidfuzz"}[saved_kind], saved_name)
            )
        given = resolve_metric(metric)
    if saved_kind == "rapidfuzz":
        if not isinstance(given, native_metrics.RapidfuzzMetric) or given.name != saved_name:
            raise ValueError("%s was saved with the metric %r, not %r" % (name, saved_name, label_of(given)))
        chosen: Metric = given
        return chosen
    if saved_kind == "compiled":
        if not isinstance(given, native_metrics.CompiledMetric) or given.name != saved_name:
            raise ValueError(
                "%s was saved with the compiled metric %r, not %r" % (name, saved_name, label_of(given))
            )
        return given
    if saved_kind == "python":
        if isinstance(given, native_metrics.Metric):
            raise ValueError(
                "%s was saved with the Python metric %r, not the native metric %r" % (name, saved_name, given.name)
            )
        return given
    raise ValueError("%s is damaged: unknown kind of metric %r" % (name, saved_kind))


def label_of(metric: Metric) -> str:
    if isinstance(metric, native_metrics.Metric):
        return str(metric.name)
    return str(getattr(metric, "__name__", type(metric).__name__))
