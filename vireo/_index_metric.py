"""The metric of a `vireo.Index`: what a user may pass, how an index names it for pickles and
files, and what it is handed when the points are str."""

from __future__ import annotations

from typing import Any, Callable, List, Optional

import numpy as np
from numpy.typing import NDArray

from . import metrics as native_metrics
from ._index_points import text_of

Metric = Callable[[Any, Any], float]

# The metrics of vireo.metrics by the points they take: fixed-length vectors, or sequences of
# any length (hamming needs equal lengths between the two points it compares, and the index
# checks that its points share one length).
VECTOR_METRICS = ("euclidean", "manhattan", "chebyshev", "angular")
SEQUENCE_METRICS = ("hamming", "levenshtein")


class TextArguments:
    """A Python metric of an index of str: the core hands it code points, it hands on str."""

    def __init__(self, metric: Metric) -> None:
        self._metric = metric

    def __call__(self, a: NDArray[np.float64], b: NDArray[np.float64]) -> float:
        return self._metric(text_of(a), text_of(b))


class VectorizedTextArguments:
    """A vectorised Python metric of an index of str: the core hands it a point's code points
    and a list of other points' code points, it hands on a str and a list of str."""

    def __init__(self, metric: Metric) -> None:
        self._metric = metric

    def __call__(self, q: NDArray[np.float64], points: List[NDArray[np.float64]]) -> Any:
        return self._metric(text_of(q), [text_of(p) for p in points])


def resolve_metric(metric: Any) -> Metric:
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
    if saved_kind in ("compiled", "python"):
        # A file holds the name of such a metric, not the metric itself.
        if metric is None:
            raise ValueError(
                "%s was saved with the %s metric %r, which a file cannot hold: pass it again, as metric="
                % (name, "compiled" if saved_kind == "compiled" else "Python", saved_name)
            )
        given = resolve_metric(metric)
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
