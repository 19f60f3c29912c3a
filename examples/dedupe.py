"""Fuzzy de-duplication: every pair of words within one edit of each other, and the groups
of near-duplicates those pairs connect (scipy's connected_components)."""

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components

import vireo


def generated_words(count, seed=3):
    """Pronounceable pseudo-words, with a share of them misspelt once (a letter changed,
    dropped or doubled), as a list of names typed by hand would have."""
    rng = np.random.default_rng(seed)
    consonants, vowels = list("bcdfghklmnprstvz"), list("aeiou")
    words = []
    for _ in range(count):
        syllables = rng.integers(3, 5)
        words.append("".join(rng.choice(consonants) + rng.choice(vowels) for _ in range(syllables)))
    for _ in range(count // 5):
        word = list(words[rng.integers(len(words))])
        at = rng.integers(len(word))
        edit = rng.integers(3)
        if edit == 0:
            word[at] = rng.choice(vowels if word[at] in vowels else consonants)
        elif edit == 1:
            del word[at]
        else:
            word.insert(at, word[at])
        words.append("".join(word))
    return words


def main():
    words = generated_words(10_000)
    index = vireo.Index("levenshtein")
    index.add(words)

    i, j, d = index.pairs_within(1)
    print("%d words, %d pairs within one edit" % (len(words), len(i)))
    for a, b in list(zip(i, j))[:3]:
        print("  %r ~ %r" % (words[a], words[b]))

    # The pairs as the edges of a graph: its connected components are the groups of spellings
    # that lead from one to another by single edits.
    graph = csr_matrix((np.ones(len(i)), (i, j)), shape=(len(words), len(words)))
    count, labels = connected_components(graph, directed=False)
    sizes = np.bincount(labels)
    print("%d groups; %d of them with more than one spelling, the largest of %d" % (
        count, int((sizes > 1).sum()), int(sizes.max())))
    largest = np.flatnonzero(labels == np.argmax(sizes))
    print("  largest group:", sorted({words[w] for w in largest})[:8])


if __name__ == "__main__":
    main()
