"""Large arrays that give their memory back to the system when they are dropped.

glibc serves an allocation from its heap once an earlier allocation of that size has been freed
(its threshold for mapping memory of its own grows to the largest block freed, up to 32 MiB),
and a freed block in the heap stays in the process's resident size until the heap reuses it.
A build frees many such blocks, so the ids that `add` returns for a million points would
otherwise leave 8 bytes a point resident after the caller drops them. Arrays made here are
backed by an anonymous mapping of their own, unmapped as soon as the last view of them goes.
"""

from __future__ import annotations

import mmap

import numpy as np
from numpy.typing import NDArray

# Below this size the allocator's own blocks are as good (a mapping costs a page at least).
_MAPPED_FROM_BYTES = 1 << 20


# The block a range is written in, so that no temporary as large as the array is made.
_BLOCK = 1 << 16


def _mapped(count: int) -> NDArray[np.int64]:
    return np.frombuffer(mmap.mmap(-1, count * 8), dtype=np.int64)


def id_range(first: int, count: int) -> NDArray[np.int64]:
    """``numpy.arange(first, first + count, dtype=numpy.int64)``, mapped when it is large."""
    if count * 8 < _MAPPED_FROM_BYTES:
        return np.arange(first, first + count, dtype=np.int64)
    ids = _mapped(count)
    for start in range(0, count, _BLOCK):
        stop = min(count, start + _BLOCK)
        ids[start:stop] = np.arange(first + start, first + stop, dtype=np.int64)
    return ids


def id_copy(ids: NDArray[np.int64]) -> NDArray[np.int64]:
    """A copy of a 1-D int64 array, mapped when it is large."""
    if ids.nbytes < _MAPPED_FROM_BYTES:
        return ids.copy()
    copied = _mapped(len(ids))
    copied[:] = ids
    return copied
