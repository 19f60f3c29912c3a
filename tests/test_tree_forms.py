"""An index's tree is kept as linked nodes while it changes, and as flat arrays once laid out
(after a build) or loaded (read in place from the file): both forms answer alike and call the
distance alike, call for call, and a flat tree turns into linked nodes at its first change.

The two forms of one tree: an index grown by a small second add keeps linked nodes (a store is
laid out again only once it has grown by half), and the same index loaded is flat."""

import numpy as np
import pytest

import vireo
from conftest import CountingDistance

SEED = 29


def grid(n, dim=3, high=6, seed=SEED):
    # Integer coordinates: many ties and duplicate points.
    return np.random.default_rng(seed).integers(0, high, (n, dim)).astype(float)


def answers_and_calls(index, counting, ask):
    counting.reset()
    answer = ask(index)
    return answer, list(counting.calls)


def assert_same(left, right):
    if isinstance(left, tuple):
        assert len(left) == len(right)
        for a, b in zip(left, right):
            assert_same(a, b)
    elif isinstance(left, list):
        assert len(left) == len(right)
        for a, b in zip(left, right):
            assert_same(a, b)
    else:
        np.testing.assert_array_equal(left, right)


QUERIES = grid(12, seed=SEED + 1) + 0.25
ASKS = {
    "k nearest": lambda index: index.search(QUERIES, 7, num_threads=1),
    "radius": lambda index: index.search_radius(QUERIES, 1.5, num_threads=1),
    "one query": lambda index: index.search(QUERIES[3], 4),
}


@pytest.fixture(params=[None, 4], ids=["no pivots", "pivot table"])
def linked_and_flat(request, tmp_path):
    counting = CountingDistance()
    points = grid(260)
    linked = vireo.Index(counting, degree=4, leaf_size=5, pivots=request.param)
    linked.add(points[:200])
    linked.add(points[200:])
    linked.remove([3, 77, 250])  # removal marks, which both forms skip
    path = tmp_path / "forms.vireo"
    linked.save(path)
    return counting, linked, vireo.Index.load(path, counting), path


@pytest.mark.parametrize("ask", list(ASKS), ids=list(ASKS))
def test_both_forms_answer_alike_call_for_call(linked_and_flat, ask):
    counting, linked, flat, _ = linked_and_flat
    expected, calls = answers_and_calls(linked, counting, ASKS[ask])
    got, got_calls = answers_and_calls(flat, counting, ASKS[ask])
    assert_same(got, expected)
    assert got_calls == calls


def test_a_flat_tree_changes_as_linked_nodes_and_reads_node_by_node(linked_and_flat):
    counting, linked, flat, path = linked_and_flat
    mapped = vireo.Index.load(path, counting, mmap=True)
    # What reads the tree node by node reads a flat one as well.
    for index in (flat, mapped):
        assert_same(index.knn_graph(3), linked.knn_graph(3))
        assert_same(index.pairs_within(1.0), linked.pairs_within(1.0))
        assert_same(index.join(linked, 1.0), linked.join(linked, 1.0))
    vireo.Index.load(path, counting, verify=True)
    # The first change of each: the same tree after it, searched alike.
    more = grid(20, seed=SEED + 2) + 0.5
    for index in (linked, flat, mapped):
        index.add(more)
        index.remove([5, 200])
    expected, calls = answers_and_calls(linked, counting, ASKS["k nearest"])
    for index in (flat, mapped):
        got, got_calls = answers_and_calls(index, counting, ASKS["k nearest"])
        assert_same(got, expected)
        assert got_calls == calls
    assert not mapped.mapped
