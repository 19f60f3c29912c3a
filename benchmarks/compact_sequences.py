"""Words searched on one thread by two builds of vireo side by side, with rapidfuzz beside them:
how much a store of compact sequences (1, 2 or 4 bytes a code point, read as stored by the
bit-parallel levenshtein) gains over one of float64 code points.

Each build runs in a child process of its own (the two cannot share one), as does rapidfuzz's
scan (`process.cdist`, workers=1). Every child builds once, on every core (not timed), and then
answers "round" requests: a batch of every query kind (k = 1, 5; r = 1, 2) with num_threads=1,
each timed. The rounds are interleaved (the children take turns, in an order that alternates
from round to round), and each time is the median over the rounds. Every answer of every round
is checked against the brute-force reference (workloads.py), and the two builds' answers must be
the same ids in the same order. Bytes per point: glibc's bytes in use after the build minus
before (PYTHONMALLOC=malloc, as memory.py measures), over the number of words.

The words are the word list's (ASCII: 1 byte a code point) and the same words with "e" made
U+0117 (2 bytes) or U+1D452 (4 bytes), a bijection on characters that keeps every distance.

Usage: python benchmarks/compact_sequences.py --against FOLDER [--words FILE] [--rounds 5]
       [--size N] [--queries 200] [--widths 1,2,4] [--metric levenshtein|rapidfuzz] [--quick]
       [--out FILE]

--metric rapidfuzz: the index measures with rapidfuzz's Levenshtein (vireo.metrics.rapidfuzz),
which reads the compact characters as rapidfuzz strings of their width.

FOLDER holds the other build, as `pip install --target FOLDER .` of it leaves it; "same" runs
this build on both sides (a check of the harness). --quick: 3 000 words, 30 queries, 1 round.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPLACEMENTS = {1: None, 2: "\u0117", 4: "\U0001d452"}
KINDS = [("k=1", "knn", 1), ("k=5", "knn", 5), ("r=1", "radius", 1), ("r=2", "radius", 2)]


def _workload(path, size, queries, width):
    sys.path.insert(0, HERE)
    import workloads

    workload = workloads.words(path, size, queries)
    replacement = REPLACEMENTS[width]
    if replacement is not None:
        workload.points = [word.replace("e", replacement) for word in workload.points]
        workload.queries = [word.replace("e", replacement) for word in workload.queries]
    return workload


def _child(args):
    """Builds, then answers one round per line read: {kind: [seconds, answers]}."""
    if args.build:
        # The other build first, and not the editable install's redirection to this tree.
        sys.meta_path[:] = [finder for finder in sys.meta_path if not type(finder).__module__.startswith("_editable")]
        sys.path.insert(0, args.build)
    workload = _workload(args.words, args.size, args.queries, args.width)
    sys.path.insert(0, HERE)
    from memory import heap_in_use

    if args.peer == "rapidfuzz":
        import numpy as np
        from rapidfuzz import process
        from rapidfuzz.distance import Levenshtein

        def knn(k):
            matrix = process.cdist(workload.queries, workload.points, scorer=Levenshtein.distance, dtype=np.int32, workers=1)
            return np.argpartition(matrix, k - 1, axis=1)[:, :k]

        def radius(r):
            matrix = process.cdist(
                workload.queries, workload.points, scorer=Levenshtein.distance, score_cutoff=r, dtype=np.int32, workers=1
            )
            return [np.flatnonzero(row <= r) for row in matrix]

        where, per_point = "rapidfuzz", None
    else:
        import vireo

        metric = "levenshtein"
        if args.metric == "rapidfuzz":
            import rapidfuzz.distance
            import vireo.metrics

            metric = vireo.metrics.rapidfuzz(rapidfuzz.distance.Levenshtein)
        before = heap_in_use()
        index = vireo.Index(metric)
        index.add(workload.points)
        per_point = (heap_in_use() - before) / len(workload.points)
        where = os.path.dirname(vireo.__file__)

        def knn(k):
            return index.search(workload.queries, k, num_threads=1)[1]

        def radius(r):
            return index.search_radius(workload.queries, r, num_threads=1)[1]

    print(json.dumps({"where": where, "bytes_per_point": per_point, "size": len(workload.points)}), flush=True)
    for _ in sys.stdin:
        timed = {}
        for label, kind, value in KINDS:
            started = time.perf_counter()
            answers = knn(value) if kind == "knn" else radius(value)
            timed[label] = [time.perf_counter() - started, [[int(i) for i in row] for row in answers]]
        print(json.dumps(timed), flush=True)


def _start(args, peer, build):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--peer", peer, "--words", args.words]
    command += ["--queries", str(args.queries), "--width", str(args.width)]
    command += ["--size", str(args.size)] if args.size else []
    command += ["--build", build] if build else []
    command += ["--metric", args.metric]
    environment = dict(os.environ, PYTHONMALLOC="malloc")
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)
    return child, json.loads(child.stdout.readline())


def _compare(args):
    workload = _workload(args.words, args.size, args.queries, args.width)
    children = {
        "other build": _start(args, "vireo", None if args.against == "same" else args.against),
        "this build": _start(args, "vireo", None),
        "rapidfuzz": _start(args, "rapidfuzz", None),
    }
    names = list(children)
    times = {name: {label: [] for label, _, _ in KINDS} for name in names}
    for round_number in range(args.rounds):
        answers = {}
        for name in names if round_number % 2 == 0 else names[::-1]:
            child = children[name][0]
            child.stdin.write("round\n")
            child.stdin.flush()
            for label, (seconds, found) in json.loads(child.stdout.readline()).items():
                times[name][label].append(seconds)
                answers[name, label] = found
        for label, kind, value in KINDS:
            for name in names:
                wrong = workload.wrong_answers(kind, value, answers[name, label], rtol=0)
                if wrong:
                    raise SystemExit(f"{name}, {label}: {wrong} wrong answers")
            if answers["other build", label] != answers["this build", label]:
                raise SystemExit(f"{label}: the two builds' answers differ")
    for child, _ in children.values():
        child.stdin.close()
        child.wait()
    medians = {name: {label: statistics.median(values) for label, values in times[name].items()} for name in names}
    width = args.width
    lines = [
        f"words: {children['this build'][1]['size']:,} words, {args.queries} queries one edit away, "
        f"{width} byte{'s' if width > 1 else ''} a code point in this build; metric {args.metric}; one thread; "
        f"median of {args.rounds} "
        "interleaved rounds; every answer checked exact, the two builds' answers equal",
        "",
        "| query | other build (s) | this build (s) | other / this | rapidfuzz cdist (s) | this / rapidfuzz |",
        "|---|---|---|---|---|---|",
    ]
    for label, _, _ in KINDS:
        other, this, peer = (medians[name][label] for name in names)
        lines.append(f"| {label} | {other:.3f} | {this:.3f} | {other / this:.2f} | {peer:.3f} | {this / peer:.2f} |")
    other_bytes, this_bytes = (children[name][1]["bytes_per_point"] for name in names[:2])
    lines += ["", f"bytes per word: other build {other_bytes:.0f}, this build {this_bytes:.0f}", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="the folder of the other build")
    parser.add_argument("--words", default=None)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=None, help="words drawn from the list (default: all)")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--widths", default="1,2,4")
    parser.add_argument("--metric", choices=["levenshtein", "rapidfuzz"], default="levenshtein",
                        help="vireo.metrics.levenshtein, or rapidfuzz's Levenshtein as vireo.metrics.rapidfuzz makes it")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--peer", default="vireo", help=argparse.SUPPRESS)
    parser.add_argument("--build", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--width", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.words is None:
        sys.path.insert(0, HERE)
        import workloads

        args.words = workloads.DEFAULT_WORDS
    if args.child:
        return _child(args)
    if not args.against:
        parser.error("--against FOLDER is needed")
    if args.quick:
        args.size, args.queries, args.rounds = 3_000, 30, 1
    reports = []
    for width in (int(text) for text in args.widths.split(",")):
        args.width = width
        reports.append(_compare(args))
        print(reports[-1], flush=True)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as handle:
            handle.write("\n".join(reports))


if __name__ == "__main__":
    main()
