"""The compiled core of vireo.Index (private: use vireo.Index)."""

from typing import Any, Callable, Dict, Literal, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_Floats = npt.NDArray[np.float64]
# A float32 index takes and gives its coordinates as float32.
_Coordinates = Union[npt.NDArray[np.float64], npt.NDArray[np.float32]]
_Ints = npt.NDArray[np.int64]

class GnatIndex:
    """A GNAT tree over a contiguous point store; see vireo.Index for the behaviour."""

    def __init__(
        self,
        metric: Callable[..., Any],
        dimension: int,
        degree: int,
        leaf_size: int,
        seed: int,
        rebalancing: bool,
        vectorized: bool = ...,
        pivots: int = ...,
        dtype: str = ...,
    ) -> None: ...
    @property
    def dtype(self) -> str: ...
    @property
    def dimension(self) -> int: ...
    @property
    def degree(self) -> int: ...
    @property
    def leaf_size(self) -> int: ...
    @property
    def seed(self) -> int: ...
    @property
    def pivots(self) -> int: ...
    @property
    def build_evaluations(self) -> Tuple[int, int]: ...
    @property
    def rebalancing(self) -> bool: ...
    @property
    def native(self) -> bool: ...
    @property
    def vectorized(self) -> bool: ...
    @property
    def metric(self) -> Callable[..., Any]: ...
    @property
    def next_id(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def __len__(self) -> int: ...
    def add(
        self,
        values: _Coordinates,
        offsets: Optional[_Ints],
        num_threads: int,
        progress: Optional[Callable[[int], object]] = ...,
        ids: Optional[_Ints] = ...,
        replace: bool = ...,
    ) -> int: ...
    def remove(self, ids: _Ints) -> int: ...
    def contains(self, id: int) -> bool: ...
    def point(self, id: int) -> _Coordinates: ...
    def ids(self) -> _Ints: ...
    @overload
    def search(
        self, values: _Floats, offsets: Optional[_Ints], k: int, num_threads: int, stats: Literal[False] = ...
    ) -> Tuple[_Floats, _Ints]: ...
    @overload
    def search(
        self, values: _Floats, offsets: Optional[_Ints], k: int, num_threads: int, stats: Literal[True]
    ) -> Tuple[_Floats, _Ints, _Ints]: ...
    @overload
    def search_radius(
        self,
        values: _Floats,
        offsets: Optional[_Ints],
        radius: float,
        sort: bool,
        num_threads: int,
        stats: Literal[False] = ...,
    ) -> Tuple[_Ints, _Floats, _Ints]: ...
    @overload
    def search_radius(
        self, values: _Floats, offsets: Optional[_Ints], radius: float, sort: bool, num_threads: int, stats: Literal[True]
    ) -> Tuple[_Ints, _Floats, _Ints, _Ints]: ...
    def state(self) -> Dict[str, Any]: ...
    @staticmethod
    def from_state(
        metric: Callable[..., Any], state: Dict[str, Any], vectorized: bool = ..., verify: bool = ..., num_threads: int = ...
    ) -> "GnatIndex": ...
