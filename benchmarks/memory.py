"""Bytes per point of every peer's index on one workload, printed as JSON: {peer: bytes}.

run.py starts it in a child process with PYTHONMALLOC=malloc, so that Python's objects come
from malloc like C++'s and NumPy's, and one count sees them all: glibc's bytes in use
(mallinfo2: every arena and every mmap'd block) after the build minus before, with the
index's inputs already made. A peer that keeps a reference to the caller's array rather than
a copy shows only its own structures.

Usage: PYTHONMALLOC=malloc python benchmarks/memory.py WORKLOAD_NAME [--quick] [--large] [--words FILE]

With --rss it measures the whole process instead, as an operating system sees it: for each
case (vireo.Index float64 and float32, cKDTree, faiss IndexFlatL2, hnswlib) a fresh child
process makes the points, resets its peak (/proc/self/clear_refs), builds, and reads VmRSS
and VmHWM from /proc/self/status: bytes per point after the build, and at the build's peak,
both beyond the process before the build (the points already made). Beside them the time of
a batch of k=10 searches (median of interleaved rounds, each case's child timing its own)
and each case's answers checked against the exact ones (the recall of hnswlib and of faiss,
which measures in float32, shown instead).
Prints a Markdown table, and writes it to --out when given.

Usage: python benchmarks/memory.py --rss [--n 1000000] [--dim 8] [--queries 1000] [--out FILE]
"""

import argparse
import ctypes
import gc
import json
import sys

import peers
import workloads


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


def heap_in_use():
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = _Mallinfo2
    gc.collect()
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else argv
    if "--rss" in arguments or "--rss-case" in arguments:
        import memory_rss

        return memory_rss.main(arguments)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workload")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--words", default=workloads.DEFAULT_WORDS)
    args = parser.parse_args(argv)
    workload = next(made for made in workloads.make(args.quick, args.large, args.words) if made.name == args.workload)
    sizes = {}
    for peer in peers.peers_for(workload):
        warm_up = type(peer)(workload.words)  # imports and first-use caches, outside the count
        warm_up.build(warm_up.prepare(workload.points[:100]), warm_up.distance)
        del warm_up
        points = peer.prepare(workload.points)
        before = heap_in_use()
        peer.build(points, peer.distance)
        sizes[peer.name] = (heap_in_use() - before) / workload.size
        del peer, points
    json.dump(sizes, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
