"""Placement: which workers a segment's tasks go to.

Each segment has a home worker (and with ``replicas=2`` a second one) chosen by rendezvous
(highest-random-weight) hashing: every worker gets a weight for the segment from a hash of
(worker address, segment name), and the segment's homes are the workers of the highest
weights. The rule needs nothing but the list of workers, so the client computes it anew for
each search and every client agrees on it; and when a worker joins or leaves, only the
segments whose top weights change move, about 1/n of them, the others keep their homes
(and the segments their homes have opened).

Loads are bounded (consistent hashing with bounded loads): taking the segments largest
first (then by name), each goes to the workers of its highest weights that hold less than LOAD_BOUND times
their share of the points so far, so no worker holds much more than its share (a few
segments per worker would otherwise leave one with twice the mean, and every search waiting
for it). A worker that joins or leaves still moves few segments: those whose top workers
change, and the few that a changed bound pushes to their next worker.

The homes are a preference, not a restriction: tasks are submitted with Dask's worker
restrictions and ``allow_other_workers=True``, so a task whose homes are gone (or busy for
long) still runs elsewhere, and the answer stays exact. A worker that leaves takes no
segment with it: the segment's replica serves it, or any worker reopens it from storage.
"""

from __future__ import annotations

import hashlib
from typing import Dict, List, Optional, Sequence

__all__ = ["homes", "placement"]

# The most points a worker is given, as a multiple of its share (total x replicas / workers).
LOAD_BOUND = 1.25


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


def placement(
    segments: Sequence[str], workers: Sequence[str], replicas: int = 1, sizes: Optional[Sequence[int]] = None
) -> Dict[str, List[str]]:
    """The homes of each segment, by name (empty lists when there are no workers): its
    `replicas` workers of the highest weights among those under the bound of load, counted
    in `sizes` (points per segment; default 1 each)."""
    if not workers:
        return {segment: [] for segment in segments}
    copies = min(max(int(replicas), 1), len(workers))
    weights = dict(zip(segments, [1] * len(segments) if sizes is None else [max(int(size), 1) for size in sizes]))
    bound = max(LOAD_BOUND * sum(weights.values()) * copies / len(workers), max(weights.values(), default=1))
    load = dict.fromkeys(workers, 0)
    placed: Dict[str, List[str]] = {}
    # The largest first (then by name): the small ones fill the gaps the large ones leave.
    for segment in sorted(weights, key=lambda name: (-weights[name], name)):
        ranked = homes(segment, workers, len(workers))
        chosen = [worker for worker in ranked if load[worker] + weights[segment] <= bound][:copies]
        # None under the bound: the least loaded (the higher weight first among equals).
        others = sorted((worker for worker in ranked if worker not in chosen), key=lambda worker: load[worker])
        chosen += others[: copies - len(chosen)]
        for worker in chosen:
            load[worker] += weights[segment]
        placed[segment] = chosen
    return {segment: placed[segment] for segment in segments}
