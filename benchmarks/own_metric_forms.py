"""The three metrics of own_metrics.py, each written three ways, and their data.

Every metric exists as a plain callable f(a, b), a vectorised one f(q, X) and a kernel for
vireo.metrics.from_numba. The three compute the same floating-point operations in the same
order, so their distances agree to the last bit and answers can be compared exactly:
  - weighted Euclidean: the weighted squares are summed left to right in all three (the
    vectorised form with np.cumsum, which accumulates in order; np.sum would not);
  - Jaccard: integer counts, then one division;
  - token Levenshtein: every cost is a multiple of 1/64, so every sum is exact in any order.
The plain and vectorised callables count their calls (and the points they measure) in a
Counter, inside the callable itself: the count costs one attribute update per call.
"""

import math

import numpy as np

DIMENSION = 16
# Fixed weights 1/16, 2/16, ..., 1: the later coordinates count more.
WEIGHTS = np.arange(1, DIMENSION + 1, dtype=np.float64) / DIMENSION
WEIGHT_LIST = WEIGHTS.tolist()

VOCABULARY = 64  # tokens of the Levenshtein sequences
PAD = VOCABULARY  # the vectorised Levenshtein pads short sequences with this token


def substitution_costs(seed=7):
    """A symmetric table of substitution costs in [0.5, 1], multiples of 1/64, 0 on the diagonal.
    Costs of at least 0.5 and at most 1 (an insertion or a deletion costs 1) keep the edit
    distance a metric: c(a, c) <= 1 <= c(a, b) + c(b, c), and c(a, b) <= 2 = insert + delete.
    The extra row and column of PAD are never read for a real position."""
    rng = np.random.default_rng(seed)
    upper = rng.integers(32, 65, size=(VOCABULARY + 1, VOCABULARY + 1)) / 64.0
    table = np.triu(upper, 1)
    table = table + table.T
    return table


COSTS = substitution_costs()
COST_LISTS = COSTS.tolist()


class Counter:
    """Python calls and the distances they computed."""

    def __init__(self):
        self.calls = 0
        self.distances = 0


# --- weighted Euclidean over 16-D vectors --------------------------------------------------------


def plain_weighted(counter):
    def weighted_euclidean(a, b):
        counter.calls += 1
        counter.distances += 1
        total = 0.0
        for w, x, y in zip(WEIGHT_LIST, a.tolist(), b.tolist()):
            d = x - y
            total += w * (d * d)
        return math.sqrt(total)

    return weighted_euclidean


def vectorized_weighted(counter):
    def weighted_euclidean(q, X):
        counter.calls += 1
        counter.distances += len(X)
        d = X - q
        return np.sqrt(np.cumsum(WEIGHTS * (d * d), axis=1)[:, -1])

    return weighted_euclidean


def numba_weighted(a, b):
    total = 0.0
    for j in range(a.size):
        d = a[j] - b[j]
        total += WEIGHTS[j] * (d * d)
    return np.sqrt(total)


def numba_euclidean(a, b):
    """The plain Euclidean distance, to set beside vireo.metrics.euclidean."""
    total = 0.0
    for j in range(a.size):
        d = a[j] - b[j]
        total += d * d
    return np.sqrt(total)


def weighted_points(count, seed):
    """16-D Gaussian points whose spread shrinks coordinate by coordinate (standard deviation
    0.7**j): most of the variance in a few directions, as in real feature vectors."""
    rng = np.random.default_rng(seed)
    return rng.normal(size=(count, DIMENSION)) * 0.7 ** np.arange(DIMENSION)


# --- Jaccard over sets of token ids ----------------------------------------------------------------


def plain_jaccard(counter):
    def jaccard(a, b):
        counter.calls += 1
        counter.distances += 1
        common = len(set(a.tolist()).intersection(b.tolist()))
        return 1.0 - common / (len(a) + len(b) - common)

    return jaccard


def vectorized_jaccard(counter):
    def jaccard(q, X):
        counter.calls += 1
        counter.distances += len(X)
        lengths = np.fromiter(map(len, X), dtype=np.int64, count=len(X))
        tokens = np.concatenate(X)
        at = np.minimum(np.searchsorted(q, tokens), len(q) - 1)  # q is sorted
        starts = np.cumsum(lengths) - lengths
        common = np.add.reduceat((q[at] == tokens).astype(np.int64), starts)
        return 1.0 - common / (len(q) + lengths - common)

    return jaccard


def numba_jaccard(a, b):
    i = j = common = 0
    while i < a.size and j < b.size:
        if a[i] == b[j]:
            common += 1
            i += 1
            j += 1
        elif a[i] < b[j]:
            i += 1
        else:
            j += 1
    return 1.0 - common / (a.size + b.size - common)


def token_sets(count, seed, topics=500, topic_size=15, vocabulary=5000):
    """Sorted arrays of distinct token ids: the `topic_size` tokens of one of `topics` topics
    (the same for points and queries), each kept with probability 0.8, plus 0 to 4 tokens of
    the whole vocabulary; near sets share a topic, sets of different topics are far apart."""
    topic_tokens = np.random.default_rng(100).integers(0, vocabulary, size=(topics, topic_size))
    rng = np.random.default_rng(seed)
    sets = []
    for _ in range(count):
        kept = topic_tokens[rng.integers(topics)][rng.random(topic_size) < 0.8]
        extra = rng.integers(0, vocabulary, size=int(rng.integers(0, 5)))
        sets.append(np.unique(np.concatenate([kept, extra, rng.integers(0, vocabulary, size=1)])).astype(np.float64))
    return sets


# --- Levenshtein over tokens with substitution costs ---------------------------------------------


def plain_levenshtein(counter):
    def token_levenshtein(a, b):
        counter.calls += 1
        counter.distances += 1
        s, t = [int(x) for x in a.tolist()], [int(y) for y in b.tolist()]
        previous = [float(j) for j in range(len(t) + 1)]
        for i, x in enumerate(s, 1):
            costs = COST_LISTS[x]
            current = [float(i)]
            for j, y in enumerate(t, 1):
                current.append(min(previous[j] + 1.0, current[j - 1] + 1.0, previous[j - 1] + costs[y]))
            previous = current
        return previous[-1]

    return token_levenshtein


def vectorized_levenshtein(counter):
    """One row of the edit table for all points of the block at once. Within a row, the
    insertions (cell j from cell j - 1, +1 each) are a running minimum: cell j is the least
    over j' <= j of (cell j' before insertions) + (j - j'), which np.minimum.accumulate gives."""

    def token_levenshtein(q, X):
        counter.calls += 1
        counter.distances += len(X)
        lengths = np.fromiter(map(len, X), dtype=np.int64, count=len(X))
        width = int(lengths.max())
        padded = np.full((len(X), width), PAD, dtype=np.int64)
        padded[np.arange(width) < lengths[:, None]] = np.concatenate(X).astype(np.int64)
        columns = np.arange(width + 1, dtype=np.float64)
        previous = np.broadcast_to(columns, (len(X), width + 1))
        for i, token in enumerate(q.astype(np.int64), 1):
            current = np.empty((len(X), width + 1))
            current[:, 0] = i
            np.minimum(previous[:, 1:] + 1.0, previous[:, :-1] + COSTS[token][padded], out=current[:, 1:])
            previous = np.minimum.accumulate(current - columns, axis=1) + columns
        return previous[np.arange(len(X)), lengths]

    return token_levenshtein


def numba_levenshtein(a, b):
    previous = np.empty(b.size + 1)
    current = np.empty(b.size + 1)
    for j in range(b.size + 1):
        previous[j] = j
    for i in range(1, a.size + 1):
        costs = COSTS[int(a[i - 1])]
        current[0] = i
        for j in range(1, b.size + 1):
            current[j] = min(previous[j] + 1.0, current[j - 1] + 1.0, previous[j - 1] + costs[int(b[j - 1])])
        previous, current = current, previous
    return previous[b.size]


def token_sequences(count, seed, templates=500):
    """Arrays of token ids: one of `templates` templates of 4 to 12 tokens (the same for points
    and queries) with 0 to 3 random edits (a substitution, an insertion or a deletion)."""
    template_rng = np.random.default_rng(200)
    shapes = [template_rng.integers(0, VOCABULARY, size=int(template_rng.integers(4, 13))).tolist() for _ in range(templates)]
    rng = np.random.default_rng(seed)
    sequences = []
    for _ in range(count):
        sequence = list(shapes[rng.integers(templates)])
        for _ in range(int(rng.integers(0, 4))):
            at = int(rng.integers(len(sequence)))
            edit = rng.integers(3)
            if edit == 0:
                sequence[at] = int(rng.integers(VOCABULARY))
            elif edit == 1:
                sequence.insert(at, int(rng.integers(VOCABULARY)))
            elif len(sequence) > 1:
                del sequence[at]
        sequences.append(np.array(sequence, dtype=np.float64))
    return sequences


class OwnMetric:
    """One metric in its three forms, with its points and queries."""

    def __init__(self, name, plain, vectorized, kernel, make_points, fixed_length):
        self.name = name
        self.plain = plain  # Counter -> f(a, b)
        self.vectorized = vectorized  # Counter -> f(q, X)
        self.kernel = kernel  # for vireo.metrics.from_numba
        self.make_points = make_points  # (count, seed) -> points
        self.fixed_length = fixed_length  # BallTree takes only fixed-length vectors


METRICS = [
    OwnMetric("weighted Euclidean 16-D", plain_weighted, vectorized_weighted, numba_weighted, weighted_points, True),
    OwnMetric("Jaccard of token sets", plain_jaccard, vectorized_jaccard, numba_jaccard, token_sets, False),
    OwnMetric("token Levenshtein", plain_levenshtein, vectorized_levenshtein, numba_levenshtein, token_sequences, False),
]
