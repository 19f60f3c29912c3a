"""vireo: exact nearest-neighbor search under any metric.

`NearestNeighborsGNAT` and `Vector` are the classes of the extension module `_vireo`,
re-exported unchanged. `vireo.metrics` holds native metrics: ordinary Python callables that
an index recognises and evaluates in C++, without a Python call per distance.
"""

from _vireo import NearestNeighborsGNAT, Vector

from . import metrics

__all__ = ["NearestNeighborsGNAT", "Vector", "metrics"]
