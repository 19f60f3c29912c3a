"""Placement: which workers a segment's tasks go to.

Each segment has a home worker (and with ``replicas=2`` a second one) chosen by rendezvous
(highest-random-weight) hashing: every worker gets a weight for the segment from a hash of
(worker address, segment name), and the segment's homes are the workers of the highest
weights. The rule needs nothing but the list of workers, so the client computes it anew for
each search and every client agrees on it; and when a worker joins or leaves, only the
segments whose top weights change move, about 1/n of them, the others keep their homes
(and the segments their homes have opened).

The homes are a preference, not a restriction: tasks are submitted with Dask's worker
restrictions and ``allow_other_workers=True``, so a task whose homes are gone (or busy for
long) still runs elsewhere, and the answer stays exact. A worker that leaves takes no
segment with it: the segment's replica serves it, or any worker reopens it from storage.
"""

from __future__ import annotations

import hashlib
from typing import Dict, List, Sequence

__all__ = ["homes", "placement"]


def _weight(worker: str, segment: str) -> int:
    # A stable hash (not Python's hash(), which is salted per process): every client and
    # every run must agree.
    digest = hashlib.blake2b(("%s\0%s" % (worker, segment)).encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big")


def homes(segment: str, workers: Sequence[str], replicas: int = 1) -> List[str]:
    """The `replicas` workers of the highest weights for `segment` (fewer when there are fewer
    workers), the home first; ties (equal 64-bit hashes) go by address."""
    ranked = sorted(workers, key=lambda worker: (-_weight(worker, segment), worker))
    return ranked[: max(int(replicas), 1)]


def placement(segments: Sequence[str], workers: Sequence[str], replicas: int = 1) -> Dict[str, List[str]]:
    """The homes of each segment, by name (empty lists when there are no workers)."""
    return {segment: homes(segment, workers, replicas) if workers else [] for segment in segments}
