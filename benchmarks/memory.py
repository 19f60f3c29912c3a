"""Memory of one index build, measured in a fresh child process.

A fresh interpreter keeps earlier builds' freed memory out of the figures. The child makes the
workload and the implementation's inputs first (so the NumPy input array and the lists are in
the baseline), then builds the index twice:

1. untraced: growth of the resident set size (/proc/self/statm) and of the C heap in use
   (glibc mallinfo2: every malloc'd byte, C++ allocations of _vireo included, which tracemalloc
   cannot see);
2. under tracemalloc: the peak and the retained size of the Python-side allocations.

Usage (the driver runs it): python benchmarks/memory.py WORKLOAD_PICKLE IMPLEMENTATION PARAMS_JSON
"""

import argparse
import ctypes
import gc
import json
import os
import pickle
import sys
import tracemalloc


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


def _mallinfo2():
    try:
        libc = ctypes.CDLL(None)
        function = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    function.restype = _Mallinfo2
    return function


_MALLINFO2 = _mallinfo2()


def resident_bytes():
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def heap_bytes():
    """Bytes in use in the C heap (small blocks plus mmapped ones), or None off glibc."""
    if _MALLINFO2 is None:
        return None
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd


def measure_build(implementation, workload):
    implementation.load()
    inputs = implementation.prepare(workload)
    distance = implementation.adapt(workload, workload.distance)
    gc.collect()
    rss_before, heap_before = resident_bytes(), heap_bytes()
    index = implementation.build(inputs, distance)
    gc.collect()
    rss_after, heap_after = resident_bytes(), heap_bytes()
    del index
    gc.collect()
    tracemalloc.start()
    index = implementation.build(inputs, distance)
    traced_retained, traced_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del index
    return {
        "rss_growth": rss_after - rss_before,
        "heap_growth": None if heap_before is None else heap_after - heap_before,
        "traced_peak": traced_peak,
        "traced_retained": traced_retained,
        "points": workload.size,
    }


def implementation_by_name(name, params):
    import implementations

    if name.startswith("_vireo native"):
        return implementations.VireoNative(name, params)
    if name.startswith("_vireo"):
        return implementations.Vireo(name, params)
    for implementation in implementations.peers():
        if implementation.name == name:
            return implementation
    raise ValueError(f"unknown implementation {name!r}")


def main(argv=None):
    parser = argparse.ArgumentParser(description="memory of one build (run by the benchmark driver)")
    parser.add_argument("workload", help="a pickled workload (written by the driver)")
    parser.add_argument("implementation")
    parser.add_argument("params", help="JSON parameters of a _vireo row, or null")
    args = parser.parse_args(argv)
    with open(args.workload, "rb") as handle:
        workload = pickle.load(handle)
    implementation = implementation_by_name(args.implementation, json.loads(args.params))
    json.dump(measure_build(implementation, workload), sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
