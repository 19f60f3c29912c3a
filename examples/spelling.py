"""Spelling suggestions: the nearest words by edit distance.

    python examples/spelling.py WORDLIST [WORD ...]

WORDLIST is a file with one word per line (Debian's wamerican package installs
/usr/share/dict/words). Words are stored as sequences of code points, so any edit distance
over sequences works: the native `vireo.metrics.levenshtein` when the vireo package is
importable, a pure-Python one otherwise (pass --python to force it).
"""

import argparse
import sys

import _vireo


def python_levenshtein(a, b):
    """Edit distance between two sequences, one row of the table at a time."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return float(previous[-1])


def choose_metric(force_python):
    if not force_python:
        try:
            from vireo.metrics import levenshtein

            return levenshtein, "native levenshtein"
        except ImportError:
            pass
    return python_levenshtein, "pure-Python levenshtein"


def code_points(word):
    return [float(ord(c)) for c in word]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("wordlist")
    parser.add_argument("words", nargs="*", default=["speling", "neighbour", "exmaple"])
    parser.add_argument("-k", type=int, default=5, help="suggestions per word")
    parser.add_argument("--limit", type=int, default=20000, help="index at most this many words")
    parser.add_argument("--python", action="store_true", help="use the pure-Python edit distance")
    args = parser.parse_intermixed_args(argv)

    with open(args.wordlist, encoding="utf-8", errors="replace") as f:
        words = sorted({w for w in (line.strip() for line in f) if w.isalpha() and w.islower()})
    # An even sample across the alphabet when the list is longer than the limit.
    step = max(1, -(-len(words) // args.limit))
    vocabulary = words[::step]
    metric, label = choose_metric(args.python)

    # Small leaves suit edit distances: many words share a distance, so pruning needs pivots.
    index = _vireo.NearestNeighborsGNAT(degree=8, max_num_pts_per_leaf=8)
    index.set_distance_function(metric)
    index.add_list([code_points(w) for w in vocabulary])
    print("indexed %d words with the %s" % (index.size(), label))

    for word in args.words:
        ids, _ = index.nearest_k(code_points(word), args.k)
        close, _ = index.nearest_r(code_points(word), 1)
        print("%-12s nearest: %s" % (word, ", ".join(vocabulary[i] for i in ids)))
        print("%-12s one edit away: %s" % ("", ", ".join(vocabulary[i] for i in close) or "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
