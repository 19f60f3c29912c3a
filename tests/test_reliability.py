"""Reliability: concurrent and re-entrant calls, failing distance callables at every call,
random operation sequences against a model, leaks, and trees thousands of levels deep.

Most checks end the same way: the index is saved and `check_saved_index` recomputes every
distance bound of the tree, and the index's answers are compared with brute force.
"""

import collections
import math
import os
import random
import shutil
import sys
import tempfile
import threading
import time

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from _vireo import NearestNeighborsGNAT
from conftest import (
    Boom,
    CountingDistance,
    assert_same_neighbors,
    brute_force_k,
    brute_force_r,
    euclidean,
    manhattan,
    run_python,
)
from index_checker import check_saved_index, live_ids_from_file
from index_file import normal_form, parse_index_file

BUSY = "NearestNeighborsGNAT is busy"
NO_NEAREST = r"^No nearest neighbor found\.$"

# Small trees that split at every few points, so every operation meets nodes with children.
SMALL = dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=4, removed_cache_size=50)
QUERIES = [[0.0, 0.0], [31.5, -12.25], [-80.0, 77.0]]


def random_points(n, seed, dim=2):
    rng = random.Random(seed)
    return [tuple(rng.uniform(-100.0, 100.0) for _ in range(dim)) for _ in range(n)]


POINTS = random_points(120, seed=11)


def is_busy(error):
    return isinstance(error, RuntimeError) and str(error).startswith(BUSY)


def listed(index):
    return [tuple(a.tolist()) for a in index.list()]


def save_text(index, path):
    index.save(str(path))
    with open(str(path), newline="") as stream:
        return stream.read()


def without_offset(text):
    return "\n".join(line for line in text.split("\n") if not line.startswith("offset: "))


def live_points(summary):
    """{identifier: coordinates} of the live slots of a CheckedIndex."""
    return {i: summary.points[i] for i in summary.live_ids}


class Switch:
    """A distance callable whose behaviour can change without installing it again (installing a
    new function rebuilds a filled tree)."""

    def __init__(self, target):
        self.target = target

    def __call__(self, a, b):
        return self.target(a, b)


def assert_answers(index, live, metric=euclidean, queries=QUERIES, radius=60.0):
    """Every query of index agrees with brute force over live ({identifier: coordinates})."""
    ids = sorted(live)
    pts = [list(live[i]) for i in ids]
    assert index.size() == len(ids)
    assert sorted(listed(index)) == sorted(live[i] for i in ids)
    for q in queries:
        if not ids:
            with pytest.raises(RuntimeError, match=NO_NEAREST):
                index.nearest(q)
        else:
            got_id, got_array = index.nearest(q)
            assert tuple(got_array.tolist()) == live[got_id]
            assert metric(q, list(live[got_id])) == pytest.approx(brute_force_k(pts, q, 1, metric)[0][0])
        answers = [(index.nearest_k(q, k), brute_force_k(pts, q, k, metric)) for k in (1, 3, len(ids) + 1)]
        answers.append((index.nearest_r(q, radius), brute_force_r(pts, q, radius, metric)))
        for (got_ids, got_arrays), expected in answers:
            assert len(set(got_ids)) == len(got_ids), "identifiers repeat in one answer"
            assert [tuple(a.tolist()) for a in got_arrays] == [live[i] for i in got_ids]
            assert_same_neighbors(got_ids, got_arrays, [(d, ids[p]) for d, p in expected], pts, metric, q)


def check_file(index, path, metric=euclidean):
    index.save(str(path))
    summary = check_saved_index(str(path), metric)
    assert summary.params["size"] == index.size()
    return summary


# --------------------------------------------------------------------------------------------
# The checker itself refuses broken trees
# --------------------------------------------------------------------------------------------


def _damage(name, parsed):
    """Line edits that break one invariant of the saved tree in parsed (a parsed index file)."""
    lines = list(parsed.lines)
    inner = next(r for r in parsed.records if r.children)
    child = inner.children[0]
    leaves = [r for r in parsed.records if not r.children and r.data]

    def set_field(record, number, text):
        lines[record.line + number] = ": " + text

    if name == "range-too-tight":
        set_field(child, 5, "".join("0 " for _ in child.max_range))
    elif name == "radius-too-tight":
        set_field(child, 3, "1e+300")
    elif name == "degree":
        set_field(inner, 1, str(inner.degree + 1))
    elif name == "inner-node-with-data":
        set_field(inner, 7, "%d " % leaves[0].data[0])
    elif name == "point-in-two-slots":
        set_field(leaves[1], 7, "".join("%d " % i for i in leaves[1].data + [leaves[0].data[0]]))
    elif name == "unknown-identifier":
        set_field(leaves[0], 7, "".join("%d " % i for i in leaves[0].data + [999]))
    elif name == "short-ranges":
        set_field(child, 4, "0 ")
        set_field(child, 5, "1e+300 ")
    elif name == "size":
        lines[6] = "size: %d" % (parsed.params["size"] + 1)
    elif name == "removed-pivot":
        lines[parsed.removed_label + 1] = str(child.pivot)
    elif name == "repeated-identifier":
        lines[parsed.dataset_label + 3] = lines[parsed.dataset_label + 1]
    else:
        raise AssertionError(name)
    return "".join(line + "\n" for line in lines)


DAMAGES = [
    "range-too-tight",
    "radius-too-tight",
    "degree",
    "inner-node-with-data",
    "point-in-two-slots",
    "unknown-identifier",
    "short-ranges",
    "size",
    "removed-pivot",
    "repeated-identifier",
]


@pytest.mark.parametrize("damage", DAMAGES)
def test_the_checker_refuses_a_damaged_tree(damage, tmp_path):
    index = NearestNeighborsGNAT(**SMALL)
    index.set_distance_function(euclidean)
    handles = index.add_list([list(p) for p in POINTS[:30]])
    parsed = parse_index_file(save_text(index, tmp_path / "probe.txt"))
    leaf_ids = [i for r in parsed.records if not r.children for i in r.data]
    assert index.remove(handles[leaf_ids[0]])
    path = tmp_path / "good.txt"
    text = save_text(index, path)
    summary = check_saved_index(str(path), euclidean)
    assert summary.removed_ids == [leaf_ids[0]]
    assert summary.live_ids == live_ids_from_file(str(path)) == sorted(set(range(30)) - {leaf_ids[0]})
    assert summary.depth >= 3 and summary.nodes == len(parsed.records)

    bad = tmp_path / "bad.txt"
    bad.write_text(_damage(damage, parse_index_file(text)))
    with pytest.raises(AssertionError):
        check_saved_index(str(bad), euclidean)


# --------------------------------------------------------------------------------------------
# Many threads on one index
# --------------------------------------------------------------------------------------------


class SleepyEuclidean:
    """Euclidean distance that lets other threads run in the middle of every call."""

    def __call__(self, a, b):
        time.sleep(0)
        return euclidean(a, b)


class SharedModel:
    """What the successful calls of all threads left, under a lock."""

    def __init__(self, points, handles):
        self.lock = threading.Lock()
        self.live = set(points)
        self.handles = dict(zip(points, handles))  # live-able points whose handle names a stored object
        self.stale = []  # handles of points replaced by a load: they name no stored object any more
        self.ever = set(points)  # every point ever offered to add
        self.id_of = {}  # coordinates -> identifier, as queries reported it
        self.refused = collections.Counter()
        self.gave_up = collections.Counter()
        self.errors = []
        self.snapshots = []  # (path, live points) of every successful save

    def note_ids(self, ids, arrays):
        with self.lock:
            for i, a in zip(ids, arrays):
                known = self.id_of.setdefault(tuple(a.tolist()), i)
                assert known == i, "point %r reported as %d and as %d" % (tuple(a.tolist()), known, i)


def attempt(model, name, call, tries=2000):
    """Run call until it is not refused; returns (succeeded, result)."""
    for _ in range(tries):
        try:
            return True, call()
        except RuntimeError as error:
            if not is_busy(error):
                raise
            with model.lock:
                model.refused[name] += 1
            time.sleep(0)
    with model.lock:
        model.gave_up[name] += 1
    return False, None


def check_answer(model, q, arrays, ids, radius=None, k=None):
    got = [tuple(a.tolist()) for a in arrays]
    assert len(ids) == len(got) == len(set(ids)) == len(set(got))
    with model.lock:
        unknown = [p for p in got if p not in model.ever]
    assert not unknown, "answers name points never added: %r" % unknown
    dists = [euclidean(q, list(p)) for p in got]
    assert dists == sorted(dists)
    if radius is not None:
        assert all(d <= radius for d in dists)
    if k is not None:
        assert len(got) <= k
    model.note_ids(ids, arrays)


def hammer(index, model, rng, ops, tag, tmp_path):
    """One thread of the mixed phase: adds, removals, queries, listings and saves."""
    for step in range(ops):
        op = rng.choice(["add", "add", "add", "remove", "remove", "nearest_k", "nearest_r", "list", "save"])
        q = [rng.uniform(-100, 100), rng.uniform(-100, 100)]
        if op == "add":
            p = (rng.uniform(-100, 100), rng.uniform(-100, 100))
            with model.lock:
                model.ever.add(p)
            ok, handle = attempt(model, op, lambda: index.add(list(p)))
            if ok:
                with model.lock:
                    model.live.add(p)
                    model.handles[p] = handle
        elif op == "remove":
            with model.lock:
                stale = model.stale and rng.random() < 0.2
                if stale:
                    p, handle = None, rng.choice(model.stale)
                elif model.handles:
                    p = rng.choice(sorted(model.handles))
                    handle = model.handles[p]
                else:
                    continue
            ok, removed = attempt(model, op, lambda: index.remove(handle))
            if ok and removed:
                assert not stale, "a handle from before a load removed a point"
                with model.lock:
                    assert p in model.live, "point %r removed twice" % (p,)
                    model.live.discard(p)
                    del model.handles[p]
        elif op == "nearest_k":
            k = rng.randint(1, 6)
            ok, answer = attempt(model, op, lambda: index.nearest_k(q, k))
            if ok:
                check_answer(model, q, answer[1], answer[0], k=k)
        elif op == "nearest_r":
            r = rng.uniform(10, 60)
            ok, answer = attempt(model, op, lambda: index.nearest_r(q, r))
            if ok:
                check_answer(model, q, answer[1], answer[0], radius=r)
        elif op == "list":
            ok, arrays = attempt(model, op, index.list)
            if ok:
                got = [tuple(a.tolist()) for a in arrays]
                assert len(got) == len(set(got))
                with model.lock:
                    assert set(got) <= model.ever
        else:
            path = str(tmp_path / ("%s-%d.txt" % (tag, step)))
            ok, _ = attempt(model, op, lambda: index.save(path))
            if ok:
                summary = check_saved_index(path, euclidean)
                snapshot = {tuple(summary.points[i]) for i in summary.live_ids}
                assert len(snapshot) == len(summary.live_ids)
                with model.lock:
                    assert snapshot <= model.ever
                    model.snapshots.append((path, snapshot))


def fits(state, q, arrays, k=None, radius=None):
    """Whether an answer is the brute-force answer over state (a set of points)."""
    got = [tuple(a.tolist()) for a in arrays]
    if not set(got) <= state or len(set(got)) != len(got):
        return False
    pts = sorted(state)
    if k is not None:
        expected = [d for d, _ in brute_force_k(pts, q, k)]
    else:
        expected = [d for d, _ in brute_force_r(pts, q, radius)]
    return [euclidean(q, list(p)) for p in got] == pytest.approx(expected, abs=1e-9)


def reload(index, model, rng, ops, path, states, tag, tmp_path):
    """One thread of the loading phase: loads of one file, with queries, listings and saves in
    between. Every answer must belong to the state before the loads or to the loaded one."""
    loaded = False
    for step in range(ops):
        op = "load" if not loaded and step >= ops // 2 else rng.choice(["load", "nearest_k", "nearest_r", "list", "save"])
        q = [rng.uniform(-100, 100), rng.uniform(-100, 100)]
        if op == "load":
            ok, _ = attempt(model, op, lambda: index.load(path))
            loaded = loaded or ok
        elif op == "nearest_k":
            k = rng.randint(1, 6)
            ok, (ids, arrays) = attempt(model, op, lambda: index.nearest_k(q, k))
            if ok:
                assert any(fits(s, q, arrays, k=k) for s in states), "a k-nearest answer matches no state"
                model.note_ids(ids, arrays)
        elif op == "nearest_r":
            r = rng.uniform(10, 60)
            ok, (ids, arrays) = attempt(model, op, lambda: index.nearest_r(q, r))
            if ok:
                assert any(fits(s, q, arrays, radius=r) for s in states), "a radius answer matches no state"
                model.note_ids(ids, arrays)
        elif op == "list":
            ok, arrays = attempt(model, op, index.list)
            if ok:
                got = [tuple(a.tolist()) for a in arrays]
                assert len(got) == len(set(got)) and set(got) in states
        else:
            out = str(tmp_path / ("%s-%d.txt" % (tag, step)))
            ok, _ = attempt(model, op, lambda: index.save(out))
            if ok:
                summary = check_saved_index(out, euclidean)
                assert {tuple(summary.points[i]) for i in summary.live_ids} in states
    assert loaded, "this thread never managed to load"


def run_threads(count, target):
    errors = []

    def guarded(t):
        try:
            target(t)
        except BaseException as error:  # reported by the main thread
            errors.append((t, error))

    threads = [threading.Thread(target=guarded, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        assert not thread.is_alive(), "a thread hangs"
    if errors:
        t, error = errors[0]
        raise AssertionError("thread %d failed: %r" % (t, error)) from error


def test_threads_hammering_one_index_leave_exactly_what_their_successful_calls_did(tmp_path):
    threads, rounds = 4, 3
    index = NearestNeighborsGNAT(**dict(SMALL, removed_cache_size=6))
    index.set_distance_function(SleepyEuclidean())
    base = POINTS[:20]
    model = SharedModel(base, index.add_list([list(p) for p in base]))
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for round_number in range(rounds):
            run_threads(threads, lambda t: hammer(
                index, model, random.Random(1000 * round_number + t), 40, "r%d-t%d" % (round_number, t), tmp_path))
            assert model.snapshots, "no save succeeded"
            before = set(model.live)
            assert sorted(listed(index)) == sorted(before)
            assert index.size() == len(before)

            # every thread loads an older snapshot into the index, with queries meanwhile
            path, snapshot = model.snapshots[len(model.snapshots) // 2]
            run_threads(threads, lambda t: reload(
                index, model, random.Random(5000 + 1000 * round_number + t), 12, path,
                [before, snapshot], "r%d-load-t%d" % (round_number, t), tmp_path))
            model.live = set(snapshot)
            model.stale.extend(model.handles.values())
            model.handles = {}
            model.snapshots = []
            assert sorted(listed(index)) == sorted(model.live)
    finally:
        sys.setswitchinterval(old_interval)

    assert model.refused, "no call was ever refused: the threads never overlapped"
    assert not model.gave_up, "calls refused forever: %r" % dict(model.gave_up)
    assert sum(model.refused.values()) > 10
    summary = check_file(index, tmp_path / "final.txt")
    live = live_points(summary)
    assert sorted(live.values()) == sorted(model.live)
    for p, i in model.id_of.items():
        if p in model.live:
            assert live[i] == p, "the identifier of %r changed" % (p,)
    index.set_distance_function(euclidean)
    assert_answers(index, live)
    # the index takes new points with fresh identifiers afterwards
    index.add([0.5, 0.5])
    summary = check_file(index, tmp_path / "after.txt")
    new_id = next(i for i in summary.live_ids if summary.points[i] == (0.5, 0.5))
    assert new_id not in live


