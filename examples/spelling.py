"""Spelling suggestions: the nearest words by edit distance, with their distances.

    python examples/spelling.py [WORDLIST] [WORD ...]

WORDLIST is a file with one word per line, /usr/share/dict/words by default (Debian's
wamerican package installs it); a first argument that names a file, or holds a path
separator, is taken as the list. Every lower-case word of the list is indexed, as a str point
of a vireo.Index under the native "levenshtein" metric (pass --python to give the index a
pure-Python edit distance instead: the same answers, slower).
"""

import argparse
import os
import sys

import vireo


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
    """The index's metric and a name for it: the native metric's name, or the Python function."""
    if force_python:
        return python_levenshtein, "pure-Python levenshtein"
    return "levenshtein", "native levenshtein"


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

    index = vireo.Index(metric=metric)
    index.add(vocabulary)  # ids 0, 1, 2, ... in the order of the list
    print("indexed %d words from %s with the %s" % (len(index), wordlist, label))

    for word in queries or DEFAULT_WORDS:
        k = min(args.k, len(index))
        distances, ids = index.search(word, k)
        _, close = index.search_radius(word, 1)
        suggestions = ("%s (%g)" % (vocabulary[i], d) for d, i in zip(distances, ids))
        print("%-12s nearest: %s" % (word, ", ".join(suggestions)))
        print("%-12s one edit away: %s" % ("", ", ".join(vocabulary[i] for i in close) or "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
