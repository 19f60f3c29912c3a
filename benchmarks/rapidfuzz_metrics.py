"""rapidfuzz's edit distances in vireo.Index against rapidfuzz.process.cdist with the same
scorer: ~100 000 generated words, 500 misspelled queries, k = 1, 5 and r = 1, 2, on one
thread and on every core.

cdist measures every query against every word (for a radius with score_cutoff = r, which lets
rapidfuzz stop early); the k nearest are then picked from its matrix with argpartition, which
is counted in its time. The index is built once per scorer (its build time is shown apart).
Rounds alternate the order of the two; the figures are medians, and every answer of both is
checked against the distances of the full cdist matrix (ties in any order).

The vocabulary is generated (no word list needed): syllables drawn from a fixed seed, so that
words share prefixes and endings as a language's do.

Usage: python benchmarks/rapidfuzz_metrics.py [--quick] [--rounds N] [--words N] [--queries N]
"""

import argparse
import os
import random
import statistics
import sys
import time

import numpy as np
from rapidfuzz import process
from rapidfuzz.distance import DamerauLevenshtein, Indel, Levenshtein

import vireo
import workloads

SCORERS = [("Levenshtein", Levenshtein), ("Indel", Indel), ("DamerauLevenshtein", DamerauLevenshtein)]
KINDS = [("k=1", "knn", 1), ("k=5", "knn", 5), ("r=1", "radius", 1), ("r=2", "radius", 2)]
SYLLABLES = [c + v for c in "bcdfghjklmnprstvwz" for v in "aeiou"] + ["st", "er", "ing", "ed", "tion", "s", "y"]


def vocabulary(size):
    """size distinct words of 1 to 5 syllables, sorted, from a fixed seed."""
    rng = random.Random(workloads.DATA_SEED)
    chosen = set()
    while len(chosen) < size:
        chosen.add("".join(rng.choice(SYLLABLES) for _ in range(rng.choice([1, 2, 2, 3, 3, 3, 4, 4, 5]))))
    return sorted(chosen)


def vireo_answers(index, queries, kind, value, threads):
    if kind == "knn":
        return list(index.search(queries, value, num_threads=threads)[1])
    return index.search_radius(queries, value, num_threads=threads)[1]


def cdist_answers(scorer, words, queries, kind, value, workers):
    if kind == "knn":
        matrix = process.cdist(queries, words, scorer=scorer.distance, dtype=np.int32, workers=workers)
        nearest = np.argpartition(matrix, value - 1, axis=1)[:, :value]
        return list(nearest)
    matrix = process.cdist(queries, words, scorer=scorer.distance, dtype=np.int32, workers=workers,
                           score_cutoff=value)
    return [np.flatnonzero(row <= value) for row in matrix]


def wrong_answers(truth, kind, value, answers):
    wrong = 0
    for row, found in zip(truth, answers):
        found = np.asarray(found)
        if kind == "knn":
            wrong += len(set(found.tolist())) != value or sorted(row[found]) != sorted(np.partition(row, value - 1)[:value])
        else:
            wrong += sorted(found.tolist()) != np.flatnonzero(row <= value).tolist()
    return wrong


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10 000 words, 100 queries, 1 round")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--words", type=int, default=None)
    parser.add_argument("--queries", type=int, default=None)
    args = parser.parse_args(argv)
    size = args.words or (10_000 if args.quick else 100_000)
    query_count = args.queries or (100 if args.quick else 500)
    rounds = args.rounds or (1 if args.quick else 3)
    words = vocabulary(size)
    rng = random.Random(workloads.QUERY_SEED)
    queries = [workloads.misspell(rng.choice(words), rng) for _ in range(query_count)]
    cores = os.cpu_count() or 1
    print(f"{size:,} generated words, {query_count:,} queries (one random edit), {rounds} round(s), "
          f"{cores} CPUs, load average {os.getloadavg()[0]:.1f}; queries per second (median)")
    print(f"| scorer | query | threads | vireo.Index | cdist | vireo / cdist |")
    print(f"|---|---|---|---|---|---|")
    wrong = 0
    for name, scorer in SCORERS:
        truth = process.cdist(queries, words, scorer=scorer.distance, dtype=np.int32, workers=-1)
        begin = time.perf_counter()
        index = vireo.Index(scorer)
        index.add(words)
        built = time.perf_counter() - begin
        for label, kind, value in KINDS:
            for threads, workers in ((1, 1), (cores, -1)):
                times = {"vireo": [], "cdist": []}
                runs = [("vireo", lambda: vireo_answers(index, queries, kind, value, threads)),
                        ("cdist", lambda: cdist_answers(scorer, words, queries, kind, value, workers))]
                for round_number in range(rounds):
                    for who, run in runs if round_number % 2 == 0 else runs[::-1]:
                        begin = time.perf_counter()
                        answers = run()
                        times[who].append(time.perf_counter() - begin)
                        wrong += wrong_answers(truth, kind, value, answers)
                ours, theirs = (query_count / statistics.median(times[who]) for who in ("vireo", "cdist"))
                print(f"| {name} | {label} | {threads} | {ours:,.0f} | {theirs:,.0f} | {ours / theirs:.1f}x |",
                      flush=True)
        print(f"| {name} | build | {cores} | {built:.2f} s | – | – |", flush=True)
    print("every answer exact" if not wrong else f"{wrong} answers WRONG")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
