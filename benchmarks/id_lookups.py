"""What lookups by id cost: `index[id]`, `id in index` and `remove`, under ids handed out in
order and under ids of the caller's own (scattered over the int64 range).

    python benchmarks/id_lookups.py [--points N] [--dimension D] [--lookups L] [--rounds R]

Builds an index of N uniform points (euclidean, default parameters) per kind of ids, then
times L lookups of random live ids with `index[id]` and with `id in index`, and the removal
of L ids in batches of 100 (on a copy each round), R rounds each; prints the median time per
call in microseconds as a Markdown table. Ids of one's own are taken when `add` accepts
`ids=` (an older vireo gets the generated ones only).
"""

import argparse
import copy
import os
import statistics
import sys
import time

import numpy as np

if os.environ.get("VIREO_BENCH_INSTALLED") != "1":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import vireo  # noqa: E402


def per_call(call, count):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) / count * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--dimension", type=int, default=8)
    parser.add_argument("--lookups", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    rng = np.random.default_rng(7)
    points = rng.random((options.points, options.dimension))
    kinds = {"generated": None}
    kinds["own"] = rng.choice(2**62, size=options.points, replace=False).astype(np.int64)
    print("| ids | `index[id]` µs | `id in index` µs | `remove` µs per id |")
    print("|---|---|---|---|")
    for kind, given in kinds.items():
        index = vireo.Index("euclidean")
        try:
            ids = index.add(points, ids=given) if given is not None else index.add(points)
        except TypeError:
            print("| %s | (not supported) | | |" % kind)
            continue
        wanted = [int(i) for i in rng.choice(ids, size=options.lookups, replace=False)]
        get, contains, remove = [], [], []
        for _ in range(options.rounds):
            get.append(per_call(lambda: [index[i] for i in wanted], len(wanted)))
            contains.append(per_call(lambda: [i in index for i in wanted], len(wanted)))
            other = copy.deepcopy(index)
            batches = [wanted[j : j + 100] for j in range(0, len(wanted), 100)]
            remove.append(per_call(lambda: [other.remove(batch) for batch in batches], len(wanted)))
        print(
            "| %s | %.2f | %.2f | %.2f |"
            % (kind, statistics.median(get), statistics.median(contains), statistics.median(remove))
        )


if __name__ == "__main__":
    main()
