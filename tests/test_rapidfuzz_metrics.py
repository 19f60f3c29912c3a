"""rapidfuzz's edit distances as native metrics: the answers of rapidfuzz's own functions
(checked against rapidfuzz.process.cdist over words with many ties), the processor applied
once per point, and every scorer that is no metric refused with the reason."""

import copy
import pickle
import random
import threading

import numpy as np
import pytest

import vireo

rapidfuzz = pytest.importorskip("rapidfuzz")
from rapidfuzz import fuzz, process, utils  # noqa: E402
from rapidfuzz.distance import (  # noqa: E402
    OSA,
    DamerauLevenshtein,
    Hamming,
    Indel,
    Jaro,
    JaroWinkler,
    LCSseq,
    Levenshtein,
)


def words(count, seed):
    """Short words over a small alphabet (upper and lower case, a space, a letter beyond
    the Basic Multilingual Plane), so that many distances tie and duplicates occur."""
    rng = random.Random(seed)
    return ["".join(rng.choice("abAB \U0001F600") for _ in range(rng.randint(0, 7))) for _ in range(count)]


SCORERS = [
    pytest.param(Levenshtein, None, id="Levenshtein"),
    pytest.param(Levenshtein, (1, 1, 2), id="Levenshtein-1-1-2"),
    pytest.param(Levenshtein, (3, 3, 1), id="Levenshtein-3-3-1"),
    pytest.param(Indel, None, id="Indel"),
    pytest.param(Hamming, None, id="Hamming"),
    pytest.param(DamerauLevenshtein, None, id="DamerauLevenshtein"),
]


@pytest.mark.parametrize("processor", [None, utils.default_process], ids=["raw", "default_process"])
@pytest.mark.parametrize("module, weights", SCORERS)
def test_answers_are_rapidfuzz_distances(module, weights, processor):
    points, queries = words(400, seed=1), words(30, seed=2) + ["", "aB"]
    metric = vireo.metrics.rapidfuzz(module, processor=processor, weights=weights)
    index = vireo.Index(metric, leaf_size=4, degree=4)
    index.add(points)
    keywords = {} if weights is None else {"weights": weights}
    expected = process.cdist(queries, points, scorer=module.distance, processor=processor, scorer_kwargs=keywords,
                             dtype=np.int64)
    for threads in (1, 4):
        distances, ids = index.search(queries, 5, num_threads=threads)
        radius_distances, radius_ids = index.search_radius(queries, 2, num_threads=threads)
        for row, query in enumerate(queries):
            truth = expected[row]
            assert list(distances[row]) == sorted(truth)[:5], query
            # Each id is at the distance given; ties may come out in any order.
            assert list(truth[ids[row]]) == list(distances[row]), query
            assert sorted(radius_ids[row]) == list(np.flatnonzero(truth <= 2)), query
            assert list(truth[radius_ids[row]]) == list(radius_distances[row]), query


@pytest.mark.parametrize("module, weights", SCORERS)
def test_called_from_python_it_is_rapidfuzz_function(module, weights):
    metric = vireo.metrics.rapidfuzz(module, processor=utils.default_process, weights=weights)
    keywords = {} if weights is None else {"weights": weights}
    pairs = [("Kitten!", "sitting"), ("", "abc"), ("\U0001F600b", "b\U0001F600"), ("ab", "ab")]
    for a, b in pairs:
        assert metric(a, b) == module.distance(a, b, processor=utils.default_process, **keywords)
    # Sequences of whole numbers are characters too.
    plain = vireo.metrics.rapidfuzz(module, weights=weights)
    assert plain([1, 2, 3], [1, 3]) == module.distance([1, 2, 3], [1, 3], **keywords)


def test_the_scorer_or_its_module_is_a_metric_of_an_index():
    for given in (Levenshtein, Levenshtein.distance):
        index = vireo.Index(given)
        index.add(["spelling", "spilling", "speaking"])
        assert index.nearest("speling") == (1.0, 0)
        assert isinstance(index.metric, vireo.metrics.RapidfuzzMetric)


class CountingProcessor:
    def __init__(self):
        self.calls = 0

    def __call__(self, word):
        self.calls += 1
        return utils.default_process(word)


def test_the_processor_runs_once_per_point_and_the_index_keeps_its_result():
    processor = CountingProcessor()
    index = vireo.Index(vireo.metrics.rapidfuzz(Levenshtein, processor=processor))
    index.add(["Hello, World!", "HELP", "shell"] + words(200, seed=3))
    assert processor.calls == 203
    assert index[0] == "hello  world" and index[1] == "help"
    index.search(["hello", "WORLD"], 3)
    index.nearest("Shell!")
    # One call per query point, none per distance: the distances run natively.
    assert processor.calls == 206
    assert index.nearest("Shell!") == (0.0, 2)


def test_copies_pickles_and_files_keep_the_metric(tmp_path):
    metric = vireo.metrics.rapidfuzz(Levenshtein, processor=utils.default_process, weights=(1, 1, 2))
    index = vireo.Index(metric)
    index.add(words(100, seed=4))
    queries = words(10, seed=5)
    expected = index.search(queries, 3)
    path = tmp_path / "words.vireo"
    index.save(path)
    loaded = vireo.Index.load(path, metric=metric)
    for other in (pickle.loads(pickle.dumps(index)), copy.deepcopy(index), loaded):
        assert other.metric.name == metric.name
        got = other.search(queries, 3)
        assert (got[0] == expected[0]).all() and (got[1] == expected[1]).all()
    with pytest.raises(ValueError, match="saved with the rapidfuzz metric .*pass it again"):
        vireo.Index.load(path)
    with pytest.raises(ValueError, match="was saved with the metric"):
        vireo.Index.load(path, metric=vireo.metrics.rapidfuzz(Levenshtein))


@pytest.mark.parametrize(
    "scorer, weights, reason",
    [
        (Levenshtein.similarity, None, "is a similarity .*use rapidfuzz.distance.Levenshtein.distance"),
        (LCSseq.similarity, None, "is a similarity"),
        (Levenshtein.normalized_distance, None, "normalized scores .*use rapidfuzz.distance.Levenshtein.distance"),
        (Indel.normalized_similarity, None, "normalized scores"),
        (fuzz.ratio, None, "normalized scores"),
        (JaroWinkler, None, "normalized scores"),
        (Jaro.distance, None, "normalized scores"),
        (OSA, None, "does not satisfy the triangle inequality"),
        (LCSseq, None, "does not satisfy the triangle inequality"),
        (Levenshtein, (1, 2, 1), "not symmetric .*equal insertion and deletion costs"),
    ],
)
def test_scorers_that_are_no_metrics_are_refused_with_the_reason(scorer, weights, reason):
    with pytest.raises(ValueError, match=reason):
        vireo.metrics.rapidfuzz(scorer, weights=weights)
    if weights is None:
        with pytest.raises(ValueError, match=reason):
            vireo.Index(scorer)


@pytest.mark.parametrize(
    "scorer, keywords, error, message",
    [
        (len, {}, TypeError, "not a rapidfuzz scorer"),
        (Indel, {"weights": (1, 1, 1)}, TypeError, "weights are for rapidfuzz.distance.Levenshtein.distance"),
        (Levenshtein, {"processor": "lower"}, TypeError, "processor must be callable"),
        (Levenshtein, {"weights": "abc"}, TypeError, "weights must be three ints"),
        (Levenshtein, {"weights": (1, 1)}, ValueError, "weights must be three ints >= 0"),
        (Levenshtein, {"weights": (1, 1, -1)}, ValueError, "weights must be three ints >= 0"),
    ],
)
def test_bad_arguments(scorer, keywords, error, message):
    with pytest.raises(error, match=message):
        vireo.metrics.rapidfuzz(scorer, **keywords)


def test_points_must_be_characters_and_a_refused_add_changes_nothing():
    index = vireo.Index(Levenshtein)
    index.add([[1, 2, 3], [2, 3]])
    assert index.nearest([1, 3]) == (1.0, 0)
    with pytest.raises(ValueError, match="not a whole number"):
        index.add([[1, 2], [0.5, 2]])
    assert len(index) == 2
    processing = vireo.Index(vireo.metrics.rapidfuzz(Levenshtein, processor=utils.default_process))
    with pytest.raises(ValueError, match="processes str points"):
        processing.add([[1, 2]])
    assert len(processing) == 0


def test_a_search_lets_go_of_the_interpreter_lock():
    rng = random.Random(6)
    points = ["".join(rng.choice("ab") for _ in range(300)) for _ in range(2_000)]
    # One leaf holds every point: each query measures all of them, natively.
    index = vireo.Index(Levenshtein, leaf_size=2_001)
    index.add(points)
    searching = threading.Thread(target=index.search, args=(points[:40], 3), kwargs={"num_threads": 1})
    turns = 0
    searching.start()
    while searching.is_alive():
        turns += 1
    searching.join()
    # Held throughout, the lock would leave this thread a turn per switch interval at best.
    assert turns > 10_000
