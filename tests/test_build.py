"""The bulk build of vireo.Index: the same tree on any number of threads, equal points that cost
what distinct points cost, and an add that Ctrl-C can stop at any moment without a trace."""

import time

import numpy as np
import pytest

import vireo
from conftest import assert_same_state, levenshtein, run_python
from test_index import distance_matrix, grid, words

SEED = 20261218


def uniform(n, dimension, seed):
    return np.random.default_rng(seed).random((n, dimension))


# Large enough that the top split shares its columns and measures its ranges again in blocks,
# and that the subtrees below it outnumber the threads.
@pytest.mark.parametrize(
    "metric, points, parameters",
    [
        ("euclidean", uniform(30_000, 4, SEED), {}),
        ("euclidean", grid(30_000, 3, SEED), {}),  # duplicates and ties everywhere
        ("manhattan", uniform(12_000, 6, SEED), {"degree": 5, "leaf_size": 3}),  # narrow: deep subtrees
        ("levenshtein", words(12_000, SEED, alphabet="abcdef", longest=8), {}),  # points of any length
    ],
)
def test_the_tree_does_not_depend_on_the_thread_count(metric, points, parameters):
    built = []
    for threads in [1, 3, 16]:
        index = vireo.Index(metric, num_threads=threads, **parameters)
        index.add(points)
        built.append(index)
    assert_same_state(built[0], built[1])
    assert_same_state(built[0], built[2])
    # A rebuild (the purge after many removals) follows the same rule.
    for index in built:
        index.remove(np.arange(0, len(points), 3))
    assert_same_state(built[0], built[2])


def seconds(work):
    """The best of three runs of work() (each given a fresh index), in seconds."""
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - started)
    return best


N_EQUAL = 40_000


def add_whole(points):
    vireo.Index("euclidean", num_threads=2).add(points)


def add_in_batches(points):
    index = vireo.Index("euclidean", num_threads=2)
    for start in range(0, len(points), 2000):
        index.add(points[start : start + 2000])


def remove_in_batches(points):
    index = vireo.Index("euclidean", num_threads=2)
    index.add(points)
    for start in range(0, len(points), 2000):
        index.remove(np.arange(start, min(start + 2000, len(points))))


@pytest.mark.slow
@pytest.mark.parametrize("operation", [add_whole, add_in_batches, remove_in_batches])
@pytest.mark.parametrize("values", [1, 2, 10])
def test_equal_points_cost_what_distinct_points_cost(operation, values):
    rng = np.random.default_rng(SEED)
    equal = rng.random((values, 8))[rng.integers(0, values, size=N_EQUAL)]
    distinct = rng.random((N_EQUAL, 8))
    ratio = seconds(lambda: operation(equal)) / seconds(lambda: operation(distinct))
    # Splitting equal points one level per point took hundreds of times as long.
    assert ratio < 10, ratio


@pytest.mark.parametrize("metric", ["euclidean", "levenshtein"])
def test_a_leaf_of_equal_points_answers_exactly(metric):
    if metric == "euclidean":
        points = np.vstack([np.zeros((5000, 3)), grid(300, 3, SEED)])
        queries = np.vstack([np.zeros((1, 3)), grid(5, 3, SEED + 1) + 0.5])
    else:
        points = ["abc"] * 5000 + words(300, SEED)
        queries = ["abc", "ab", "", "cab"]
    index = vireo.Index(metric, num_threads=4)
    index.add(points)
    more = points[:2000]
    index.add(more)  # into the existing leaf of equal points, one by one
    everything = np.vstack([points, more]) if metric == "euclidean" else points + more
    index.remove(np.arange(1000, 2500))
    kept = np.setdiff1d(np.arange(len(everything)), np.arange(1000, 2500))
    if metric == "euclidean":
        truth = distance_matrix(metric, queries, everything[kept])
    else:
        truth = distance_matrix(levenshtein, queries, [everything[i] for i in kept])
    distances, ids = index.search(queries, k=10)
    for row, query in enumerate(queries):
        order = np.lexsort((kept, truth[row]))[:10]
        np.testing.assert_array_equal(distances[row], truth[row][order])
        np.testing.assert_array_equal(ids[row], kept[order])  # ties go by id


INTERRUPTED_AT_RANDOM = """
import os, random, signal, sys, threading, time
import numpy as np
import vireo
progress, filled = {progress!r}, {filled!r}
points = np.random.default_rng(3).random((300_000 if not filled else 150_000, 8))
base = np.random.default_rng(4).random((20_000 if filled else 0, 8))
probe = points[:4] + 0.01
rng = random.Random({seed})

def fresh():
    index = vireo.Index("euclidean", num_threads=2)
    if filled:
        index.add(base)  # the add below then goes in point by point
    return index

index = fresh()
started = time.monotonic()
index.add(points)
took = time.monotonic() - started
interrupted = 0
for attempt in range(8):
    index = fresh()
    before = (len(index), index.ids().tolist(), index.search(probe, k=3) if filled else None)
    timer = threading.Timer(rng.uniform(0.0, 1.2 * took), os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        index.add(points, progress=progress)
        timer.join()
        time.sleep(0.05)  # a late signal lands here
    except KeyboardInterrupt:
        pass
    timer.join()
    if len(index) == len(points) + len(base):
        continue  # the add was through (the signal came after the core was done)
    interrupted += 1
    assert (len(index), index.ids().tolist()) == before[:2], "an interrupted add left points"
    if filled:
        distances, ids = index.search(probe, k=3)
        assert np.array_equal(distances, before[2][0]) and np.array_equal(ids, before[2][1])
    # The ids handed out next are the ones that would have been.
    first = index.add(points[:1])[0]
    assert first == len(base), first
    assert index.search(points[:1], k=1)[1].tolist() == [[first]]
print("interrupted", interrupted)
"""


@pytest.mark.slow
@pytest.mark.parametrize("filled", [False, True])
@pytest.mark.parametrize("progress", [False, True])
def test_ctrl_c_at_a_random_moment_of_an_add_leaves_no_trace(progress, filled):
    code = INTERRUPTED_AT_RANDOM.format(progress=progress, filled=filled, seed=SEED)
    result = run_python(code, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "interrupted" in result.stdout, result.stdout + result.stderr
    assert int(result.stdout.split("interrupted ")[1]) >= 1, result.stdout
