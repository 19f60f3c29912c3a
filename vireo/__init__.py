"""vireo: exact nearest-neighbor search under any metric.

`Index` is the package's own index: batches of points and queries as NumPy arrays, answers as
arrays of distances and int64 ids (ties broken by id), removal by id, pickling and a binary
file; with a native metric its batch work runs in C++ over every core.

`NearestNeighborsGNAT` and `Vector` are the classes of the extension module `_vireo`,
re-exported unchanged (their signatures, with a description of each method, are in the type
stubs that ship with the package). `vireo.metrics` holds native metrics: ordinary Python
callables that an index recognises and evaluates in C++, without a Python call per distance.
`vireo.distributed` (it needs Dask and fsspec) keeps an index as immutable segments in any fsspec
location (a folder, S3, ...), searched exactly by Dask tasks.

Attributes
----------
__version__ : str
    The version of the installed package, set by the build from its metadata.
"""

# A checkout's vireo/ holds the Python files but no compiled extension. Run from a checkout
# (python -m pytest puts it first on the path), the package takes its compiled parts from the
# installed or built copy further down the path.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from _vireo import NearestNeighborsGNAT, Vector  # noqa: E402

from . import metrics
from ._metrics import __version__
from .index import Index

__all__ = ["Index", "NearestNeighborsGNAT", "Vector", "metrics", "__version__"]
