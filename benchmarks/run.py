"""vireo against the exact searches a user would pick instead, on the same data and queries.

Usage: python benchmarks/run.py [--quick] [--large] [--words FILE] [--rounds N] [--out DIR]
       python benchmarks/run.py --readme    (the README's tables again from results/summary.md)

For every workload and peer (peers.py): a counted pass, untimed, where the index calls a distance
function: build and the first queries with that function in the counting wrapper, for the calls
per build and per query. Then interleaved timed rounds: each round builds every peer, then runs
every query phase (a query kind, one query per call or as one batch, on one thread or on every
core) for every peer in turn, in an order that rotates from round to round; the report gives the
medians. Every answer of every pass is checked against the brute-force reference (workloads.py).
Last, a child process per workload builds every peer again to measure its heap (memory.py).

The full run writes results.json (raw, not kept in git), summary.md and plot.png to
benchmarks/results; --quick (small workloads, two rounds, under a minute) writes to
benchmarks/results/quick, so that it never overwrites the kept results.
"""

import argparse
import contextlib
import gc
import json
import os
import shlex
import subprocess
import sys
import time

from threadpoolctl import threadpool_limits

import peers
import report
import workloads
from counting import CountingDistance

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = ("one per call", "batch, 1 thread", "batch, all threads")


def phases(peer, workload):
    """(mode, label, kind, value) of every query phase a peer can run on a workload."""
    for label, kind, value in workload.kinds:
        if peer.knn if kind == "knn" else peer.radius:
            yield from ((mode, label, kind, value) for mode in MODES[: 1 + peer.batch + peer.threaded])


def one_thread_unless(mode):
    """Every thread pool that a library may use (OpenMP, BLAS) limited to one thread, except for
    the all-threads batch. Entered outside the clock: it takes a millisecond or so."""
    return contextlib.nullcontext() if mode == MODES[2] else threadpool_limits(1)


def ask(peer, mode, kind, value, queries):
    """The answers (ids per query) of one query phase."""
    if mode == MODES[0]:
        call = peer.query if kind == "knn" else peer.query_radius
        return [call(q, value) for q in queries]
    call = peer.query_batch if kind == "knn" else peer.query_radius_batch
    return call(queries, value, peers.ALL_THREADS if mode == MODES[2] else 1)


def counted_pass(peer, workload, query_count):
    """Build with the peer's distance in the counting wrapper, then run the first query_count
    queries of every kind one per call: calls per point of the build and per query (the wrapper
    adds a Python call to every distance, far too slow to time with)."""
    counter = CountingDistance(peer.distance)
    peer.build(peer.prepare(workload.points), counter)
    result = {"build_calls_per_point": counter.calls / workload.size, "calls_per_query": {}, "wrong": 0, "checked": 0}
    queries = workload.queries[:query_count]
    for _, label, kind, value in (phase for phase in phases(peer, workload) if phase[0] == MODES[0]):
        counter.calls = 0
        answers = ask(peer, MODES[0], kind, value, queries)
        result["calls_per_query"][label] = counter.calls / len(queries)
        result["wrong"] += workload.wrong_answers(kind, value, answers, peer.rtol)
        result["checked"] += len(queries)
    return result


def timed_rounds(chosen, workload, rounds, log):
    """Seconds of every build and per query of every phase, one entry per round, and the number
    of wrong answers of every phase over all rounds. An untimed warm-up round (the first three
    queries) comes first: imports and first-use work."""
    prepared = [peer.prepare(workload.points) for peer in chosen]
    rows = [{"build_s": [], "phases": {}} for _ in chosen]
    supported = [set(phases(peer, workload)) for peer in chosen]
    all_phases = sorted(set().union(*supported), key=lambda phase: (MODES.index(phase[0]), phase[1]))
    for round_number in range(-1, rounds):
        queries = workload.queries[:3] if round_number < 0 else workload.queries
        turn = [(chosen[i], prepared[i], rows[i], supported[i]) for i in _rotated(len(chosen), round_number)]
        for peer, points, row, _ in turn:
            gc.collect()
            begin = time.perf_counter()
            peer.build(points, peer.distance)
            if round_number >= 0:
                row["build_s"].append(time.perf_counter() - begin)
        for phase in all_phases:
            mode, label, kind, value = phase
            for peer, _, row, own in turn:
                if phase not in own:
                    continue
                gc.collect()
                with one_thread_unless(mode):
                    begin = time.perf_counter()
                    answers = ask(peer, mode, kind, value, queries)
                    seconds = (time.perf_counter() - begin) / len(queries)
                entry = row["phases"].setdefault(f"{mode}|{label}", {"s_per_query": [], "wrong": 0, "checked": 0})
                if round_number >= 0:
                    entry["s_per_query"].append(seconds)
                entry["wrong"] += workload.wrong_answers(kind, value, answers, peer.rtol)
                entry["checked"] += len(queries)
        if round_number >= 0:
            log(f"  round {round_number + 1}/{rounds} done")
    return rows


def _rotated(count, shift):
    return [(i + shift) % count for i in range(count)]


def memory_in_child(workload_name, args):
    """Bytes per point of every peer's index, from a child process whose Python objects are
    malloc'd too (PYTHONMALLOC=malloc), so that one heap count sees C++, NumPy and Python alike."""
    command = [sys.executable, os.path.join(HERE, "memory.py"), workload_name, "--words", args.words]
    command += ["--quick"] * args.quick + ["--large"] * args.large
    environment = dict(os.environ, PYTHONMALLOC="malloc")
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=True, env=environment, timeout=1800)
        return json.loads(done.stdout)
    except (subprocess.SubprocessError, ValueError) as error:
        print(f"  memory: {error}", file=sys.stderr)
        return {}


def run(args, log):
    counted_queries = 10 if args.quick else 50
    results = {"command": _command_line(), "machine": report.machine(), "rounds": args.rounds, "workloads": []}
    for peer_class in set(peers.VECTOR_PEERS + peers.WORD_PEERS):
        if peers.missing(peer_class):
            log(f"{peer_class.name}: {', '.join(peers.missing(peer_class))} not installed, its rows are skipped")
    for workload in workloads.make(args.quick, args.large, args.words):
        started = time.perf_counter()
        log(f"{workload.name}: {len(workload.queries)} queries, {', '.join(label for label, _, _ in workload.kinds)}")
        chosen = peers.peers_for(workload)
        counted = {peer.name: counted_pass(peer, workload, counted_queries) for peer in chosen if peer.distance}
        rows = timed_rounds(chosen, workload, args.rounds, log)
        memory = memory_in_child(workload.name, args)
        for peer, row in zip(chosen, rows):
            row.update(name=peer.name, counted=counted.get(peer.name), bytes_per_point=memory.get(peer.name))
        results["workloads"].append({"workload": workload.describe(), "peers": rows})
        log(f"  {time.perf_counter() - started:.0f} s")
        del workload, chosen
    results["machine"]["load_average_after"] = os.getloadavg()
    return results


def _command_line():
    return shlex.join(["python", os.path.relpath(os.path.abspath(sys.argv[0]))] + sys.argv[1:])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small workloads, two rounds; writes to results/quick")
    parser.add_argument("--large", action="store_true", help="add uniform 8-D points with n = 1 000 000")
    parser.add_argument("--words", default=workloads.DEFAULT_WORDS, help="word list, one word a line")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 5; quick: 2)")
    parser.add_argument("--out", default=None, help="directory for the results")
    parser.add_argument("--readme", action="store_true", help="measure nothing: rewrite the README's tables")
    args = parser.parse_args(argv)
    results_dir = os.path.join(HERE, "results")
    if args.readme:
        readme = os.path.join(os.path.dirname(HERE), "README.md")
        return report.rewrite_readme(readme, os.path.join(args.out or results_dir, "summary.md"))
    args.rounds = args.rounds or (2 if args.quick else 5)
    out = args.out or (os.path.join(results_dir, "quick") if args.quick else results_dir)
    results = run(args, lambda line: print(line, flush=True))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w", encoding="utf-8") as handle:
        json.dump(results, handle, indent=1)
    with open(os.path.join(out, "summary.md"), "w", encoding="utf-8") as handle:
        handle.write(report.summary(results))
    report.plot(results, os.path.join(out, "plot.png"))
    print(f"wrote results.json, summary.md and plot.png to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
