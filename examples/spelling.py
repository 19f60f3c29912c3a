"""Spelling suggestions: the nearest words by edit distance, with their distances.

    python examples/spelling.py [WORDLIST] [WORD ...]

WORDLIST is a file with one word per line, /usr/share/dict/words by default (Debian's
wamerican package installs it); a first argument that names a file, or holds a path
separator, is taken as the list. Every lower-case word of the list is indexed. Words are
stored as sequences of code points, so any edit distance over sequences works: the native
`vireo.metrics.levenshtein` when the vireo package is importable, a pure-Python one otherwise
(pass --python to force it).
"""

import argparse
import os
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


DEFAULT_WORDLIST = "/usr/share/dict/words"
DEFAULT_WORDS = ["speling", "neighbour", "exmaple"]


def split_arguments(arguments):
    """(word list path, words to look up): the first argument is the list when it names a file
    or a path (a word holds no path separator), else the default list is used."""
    if arguments and (os.path.isfile(arguments[0]) or os.sep in arguments[0] or "/" in arguments[0]):
        return arguments[0], arguments[1:]
    return DEFAULT_WORDLIST, arguments


def read_words(path):
    """The sorted distinct lower-case alphabetic words of the file, or None when it cannot be
    read or holds none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return sorted({w for w in (line.strip() for line in f) if w.isalpha() and w.islower()}) or None
    except OSError:
        return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("arguments", nargs="*", metavar="[WORDLIST] WORD", help="a word list, then words to look up")
    parser.add_argument("-k", type=int, default=5, help="suggestions per word")
    parser.add_argument("--limit", type=int, default=None, help="index an even sample of at most this many words")
    parser.add_argument("--python", action="store_true", help="use the pure-Python edit distance")
    args = parser.parse_intermixed_args(argv)
    wordlist, queries = split_arguments(args.arguments)

    words = read_words(wordlist)
    if words is None:
        print(
            "spelling.py: no words in %s: install a word list (apt-get install wamerican) or pass one: "
            "python examples/spelling.py WORDLIST [WORD ...]" % wordlist,
            file=sys.stderr,
        )
        return 2
    vocabulary = words
    if args.limit is not None and len(words) > args.limit:
        # An even sample across the alphabet.
        vocabulary = words[:: -(-len(words) // max(1, args.limit))]
    metric, label = choose_metric(args.python)

    # Small leaves suit edit distances: many words share a distance, so pruning needs pivots.
    index = _vireo.NearestNeighborsGNAT(degree=8, max_num_pts_per_leaf=8)
    index.set_distance_function(metric)
    index.add_list([code_points(w) for w in vocabulary])
    print("indexed %d words from %s with the %s" % (index.size(), wordlist, label))

    for word in queries or DEFAULT_WORDS:
        query = code_points(word)
        ids, points = index.nearest_k(query, args.k)
        close, _ = index.nearest_r(query, 1)
        suggestions = ("%s (%g)" % (vocabulary[i], metric(query, point.tolist())) for i, point in zip(ids, points))
        print("%-12s nearest: %s" % (word, ", ".join(suggestions)))
        print("%-12s one edit away: %s" % ("", ", ".join(vocabulary[i] for i in close) or "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
