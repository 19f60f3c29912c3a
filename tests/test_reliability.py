"""Reliability: concurrent and re-entrant calls, failing distance callables at every call,
random operation sequences against a model, leaks, and trees thousands of levels deep.

Most checks end the same way: the index is saved and `check_saved_index` recomputes every
distance bound of the tree, and the index's answers are compared with brute force.
"""

import collections
import functools
import gc
import math
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import weakref

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from _vireo import NearestNeighborsGNAT
from vireo import metrics
from conftest import (
    Boom,
    CountingDistance,
    assert_same_neighbors,
    brute_force_k,
    brute_force_r,
    euclidean,
    make_index,
    manhattan,
    random_points,
    run_python,
)
from index_checker import check_saved_index, live_ids_from_file
from index_file import normal_form, parse_index_file

BUSY = "NearestNeighborsGNAT is busy"
NO_NEAREST = r"^No nearest neighbor found\.$"

# Small trees that split at every few points, so every operation meets nodes with children.
SMALL = dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=4, removed_cache_size=50)
QUERIES = [[0.0, 0.0], [31.5, -12.25], [-80.0, 77.0]]


# The points of these tests: tuples in [-100, 100).
points = functools.partial(random_points, low=-100.0, high=100.0, as_tuples=True)
POINTS = points(120, seed=11)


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
        owner = next(c for r in parsed.records for c in r.children if c.data or c.children)
        set_field(owner, 2, "1e+300")
    elif name == "degree":
        set_field(inner, 1, str(inner.degree + 1))
    elif name == "inner-node-with-data":
        moved = leaves[-1].data[-1]
        set_field(leaves[-1], 7, "".join("%d " % i for i in leaves[-1].data[:-1]))
        set_field(inner, 7, "%d " % moved)
    elif name == "point-in-two-slots":
        set_field(leaves[1], 7, "".join("%d " % i for i in leaves[1].data + [leaves[0].data[0]]))
    elif name == "unknown-identifier":
        set_field(leaves[0], 7, "".join("%d " % i for i in leaves[0].data + [999]))
    elif name == "short-ranges":
        set_field(child, 4, "0 ")
        set_field(child, 5, "1e+300 ")
    elif name == "size":
        lines[5] = "size: %d" % (parsed.params["size"] + 1)
    elif name == "removed-pivot":
        lines[parsed.removed_label + 1] = str(child.pivot)
    elif name == "repeated-identifier":
        lines[parsed.dataset_label + 3] = lines[parsed.dataset_label + 1]
    else:
        raise AssertionError(name)
    return "".join(line + "\n" for line in lines)


DAMAGES = {
    "range-too-tight": "outside its range",
    "radius-too-tight": "outside its radii",
    "degree": "degree [0-9]+ with [0-9]+ children",
    "inner-node-with-data": "holds leaf points",
    "point-in-two-slots": "more than one slot",
    "unknown-identifier": "not in the dataset",
    "short-ranges": "range entries for",
    "size": "but size is",
    "removed-pivot": "is a pivot",
    "repeated-identifier": "listed twice",
}


@pytest.mark.parametrize("damage", sorted(DAMAGES))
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
    with pytest.raises(AssertionError, match=DAMAGES[damage]):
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
        self.snapshots = []  # (pending removals, path, live points) of every successful save

    def note_ids(self, ids, arrays):
        with self.lock:
            for i, a in zip(ids, arrays):
                known = self.id_of.setdefault(tuple(a.tolist()), i)
                assert known == i, "point %r reported as %d and as %d" % (tuple(a.tolist()), known, i)


def attempt(model, name, call, patience=60.0):
    """Run call until it is not refused; returns (succeeded, result). A refusal only lasts as
    long as another call runs, so patience is a guard against a hang, not a timing test."""
    give_up = time.monotonic() + patience
    while time.monotonic() < give_up:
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
                    model.snapshots.append((len(summary.removed_ids), path, snapshot))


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
        op = rng.choice(["load", "nearest_k", "nearest_r", "list", "save"])
        if not loaded and step >= ops // 2:
            op = "load"  # every thread loads at least once
        q = [rng.uniform(-100, 100), rng.uniform(-100, 100)]
        if op == "load":
            ok, _ = attempt(model, op, lambda: index.load(path))
            loaded = loaded or ok
        elif op == "nearest_k":
            k = rng.randint(1, 6)
            ok, answer = attempt(model, op, lambda: index.nearest_k(q, k))
            if ok:
                ids, arrays = answer
                assert any(fits(s, q, arrays, k=k) for s in states), "a k-nearest answer matches no state"
                model.note_ids(ids, arrays)
        elif op == "nearest_r":
            r = rng.uniform(10, 60)
            ok, answer = attempt(model, op, lambda: index.nearest_r(q, r))
            if ok:
                ids, arrays = answer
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
            # (the one with the most pending removals, so the loads replay some)
            _, path, snapshot = max(model.snapshots, key=lambda s: (s[0], -len(s[2])))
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

    assert sum(model.refused.values()) > 10, "calls were hardly ever refused: the threads did not overlap"
    assert not model.gave_up, "calls refused for a minute: %r" % dict(model.gave_up)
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


# --------------------------------------------------------------------------------------------
# Calls into an index while its distance callable runs
# --------------------------------------------------------------------------------------------


class Context:
    """What the inner calls need: the handles of the index they target, a file to load, a
    path to save to, and the identifiers of a leaf point and of a pivot to remove."""


def reentry_context(tmp_path):
    ctx = Context()
    ctx.points = [list(p) for p in POINTS[:30]]
    probe = NearestNeighborsGNAT(**SMALL)
    probe.set_distance_function(euclidean)
    handles = probe.add_list(ctx.points)
    parsed = parse_index_file(save_text(probe, tmp_path / "probe.txt"))
    leaves = [i for r in parsed.records if not r.children for i in r.data]
    ctx.leaf = leaves[0]
    ctx.pivot = parsed.records[1].pivot
    for i in leaves[1:4]:
        assert probe.remove(handles[i])
    ctx.load_path = str(tmp_path / "with-removals.txt")
    assert len(parse_index_file(save_text(probe, ctx.load_path)).removed) == 3
    ctx.inner_save = str(tmp_path / "inner-save.txt")
    ctx.handles = None
    return ctx


def filled(dist, ctx):
    index = NearestNeighborsGNAT(**SMALL)
    index.set_distance_function(dist)
    return index, index.add_list(ctx.points)


def emptied(dist, ctx):
    index = NearestNeighborsGNAT(**SMALL)
    index.set_distance_function(dist)
    handles = index.add_list(ctx.points[:6])
    index.clear()
    return index, handles


INNER = {
    "add": lambda index, ctx: index.add([1.0, 2.0]),
    "add_list": lambda index, ctx: index.add_list([[1.0, 2.0], [3.0, 4.0]]),
    "nearest": lambda index, ctx: index.nearest([0.0, 0.0]),
    "nearest_k": lambda index, ctx: index.nearest_k([0.0, 0.0], 3),
    "nearest_r": lambda index, ctx: index.nearest_r([0.0, 0.0], 50.0),
    "remove": lambda index, ctx: index.remove(ctx.handles[ctx.leaf % len(ctx.handles)]),
    "clear": lambda index, ctx: index.clear(),
    "save": lambda index, ctx: index.save(ctx.inner_save),
    "load": lambda index, ctx: index.load(ctx.load_path),
    "set_distance_function": lambda index, ctx: index.set_distance_function(manhattan),
    "set_seed": lambda index, ctx: index.set_seed(12345),
    "list": lambda index, ctx: index.list(),
}


def _answer(result):
    ids, arrays = result
    return ids, [a.tolist() for a in arrays]


_NEW = [list(p) for p in POINTS[40:60]]

# name -> (setup(dist, ctx) -> (index, handles), run(index, handles, dist, ctx) -> comparable result);
# dist is the function the operation installs, for set_distance_function
OUTER = {
    "add": (filled, lambda index, handles, dist, ctx: list(index.add(list(POINTS[31])))),
    "add_list-into-filled": (filled, lambda index, handles, dist, ctx: [list(h) for h in index.add_list(_NEW)]),
    "add_list-into-empty": (emptied, lambda index, handles, dist, ctx: [list(h) for h in index.add_list(_NEW)]),
    "nearest": (filled, lambda index, handles, dist, ctx: (lambda r: (r[0], r[1].tolist()))(index.nearest(QUERIES[1]))),
    "nearest_k": (filled, lambda index, handles, dist, ctx: _answer(index.nearest_k(QUERIES[1], 5))),
    "nearest_r": (filled, lambda index, handles, dist, ctx: _answer(index.nearest_r(QUERIES[1], 70.0))),
    "remove-leaf": (filled, lambda index, handles, dist, ctx: index.remove(handles[ctx.leaf])),
    "remove-pivot": (filled, lambda index, handles, dist, ctx: index.remove(handles[ctx.pivot])),
    "set_distance_function": (filled, lambda index, handles, dist, ctx: index.set_distance_function(dist)),
    "load": (emptied, lambda index, handles, dist, ctx: index.load(ctx.load_path)),
}


class Reentrant:
    """Euclidean distance that, while armed, calls inner(index, ctx) at every call and records
    how it ended. With propagate, the busy error is not caught."""

    def __init__(self, inner, ctx, propagate=False):
        self.inner, self.ctx, self.propagate = inner, ctx, propagate
        self.index = None
        self.armed = False
        self.total = 0  # every call
        self.count = 0  # calls while armed
        self.refused = 0
        self.outcomes = []  # anything but a refusal

    def __call__(self, a, b):
        self.total += 1
        if self.armed:
            self.count += 1
            try:
                value = self.inner(self.index, self.ctx)
            except Exception as error:
                if not is_busy(error):
                    self.outcomes.append(repr(error))
                elif self.propagate:
                    raise
                else:
                    self.refused += 1
            else:
                self.outcomes.append(("completed", value))
        return euclidean(a, b)


def run_twins(outer, dist, ctx):
    """Set up the index of outer with dist installed, and a twin with a plain counting one."""
    setup, run = OUTER[outer]
    index, handles = setup(dist, ctx)
    plain = CountingDistance(record=False)
    twin, twin_handles = setup(plain, ctx)
    fresh = CountingDistance(record=False)
    plain.reset()
    expected = run(twin, twin_handles, fresh, ctx)
    return index, handles, twin, expected, plain.count + fresh.count


@pytest.mark.parametrize("inner", sorted(INNER))
@pytest.mark.parametrize("outer", sorted(OUTER))
def test_calls_from_inside_the_callable_are_refused_and_the_outer_call_completes(outer, inner, tmp_path):
    ctx = reentry_context(tmp_path)
    reentrant = Reentrant(INNER[inner], ctx)
    index, handles, twin, expected, twin_calls = run_twins(outer, reentrant, ctx)
    reentrant.index, ctx.handles = index, handles

    reentrant.armed = True
    got = OUTER[outer][1](index, handles, reentrant, ctx)
    reentrant.armed = False

    assert got == expected
    assert reentrant.outcomes == [], "an inner call was not refused: %r" % reentrant.outcomes[:3]
    assert reentrant.refused == reentrant.count == twin_calls > 0
    assert not os.path.exists(ctx.inner_save), "a refused save wrote its file"
    assert normal_form(save_text(index, tmp_path / "a.txt")) == normal_form(save_text(twin, tmp_path / "b.txt"))
    assert_answers(index, live_points(check_file(index, tmp_path / "c.txt")))


def test_size_answers_from_inside_the_callable(tmp_path):
    ctx = reentry_context(tmp_path)
    seen = []
    reentrant = Reentrant(lambda index, ctx: seen.append(index.size()), ctx)
    index, handles = filled(reentrant, ctx)
    reentrant.index = index
    reentrant.armed = True
    index.nearest_k(QUERIES[0], 4)
    assert index.remove(handles[ctx.leaf])
    reentrant.armed = False
    assert reentrant.refused == 0 and reentrant.count > 0
    assert [o for o in reentrant.outcomes if o != ("completed", None)] == []
    assert set(seen) == {30}, "size() during a search or a removal's search"


@pytest.mark.parametrize("outer", ["nearest_k", "remove-leaf", "add", "set_distance_function"])
def test_a_busy_error_let_out_of_the_callable_fails_the_outer_call(outer, tmp_path):
    ctx = reentry_context(tmp_path)
    reentrant = Reentrant(INNER["nearest"], ctx, propagate=True)
    index, handles = OUTER[outer][0](reentrant, ctx)
    reentrant.index, ctx.handles = index, handles
    before = save_text(index, tmp_path / "before.txt")
    before_points = sorted(listed(index))

    reentrant.armed = True
    with pytest.raises(RuntimeError) as info:
        OUTER[outer][1](index, handles, reentrant, ctx)
    reentrant.armed = False
    assert str(info.value).startswith(BUSY)
    assert reentrant.count == 1, "the outer call went on after its distance failed"
    assert reentrant.outcomes == []

    assert sorted(listed(index)) == before_points
    if outer in ("nearest_k", "remove-leaf"):
        assert without_offset(save_text(index, tmp_path / "after.txt")) == without_offset(before)
    if outer == "set_distance_function":
        total = reentrant.total
        index.nearest(QUERIES[0])
        assert reentrant.total > total, "the new function is not installed"
    summary = check_file(index, tmp_path / "check.txt")
    assert_answers(index, live_points(summary))


class Blocking:
    """Euclidean distance that waits at one chosen call until released, with the interpreter
    lock let go, so another thread can call into the index meanwhile."""

    def __init__(self):
        self.count = 0
        self.block_at = None
        self.inside, self.go = threading.Event(), threading.Event()

    def __call__(self, a, b):
        self.count += 1
        if self.count == self.block_at:
            self.inside.set()
            assert self.go.wait(30)
        return euclidean(a, b)


@pytest.mark.parametrize("inner", sorted(INNER))
@pytest.mark.parametrize("outer", ["nearest_k", "set_distance_function", "add_list-into-filled", "load"])
def test_a_call_from_another_thread_is_refused_while_the_callable_runs(outer, inner, tmp_path):
    ctx = reentry_context(tmp_path)
    blocking = Blocking()
    index, handles, twin, expected, _ = run_twins(outer, blocking, ctx)
    ctx.handles = handles
    size = index.size()
    result = {}

    def call():
        result["got"] = OUTER[outer][1](index, handles, blocking, ctx)

    blocking.block_at = blocking.count + 3
    worker = threading.Thread(target=call)
    worker.start()
    try:
        assert blocking.inside.wait(30), "the operation never reached its third distance call"
        with pytest.raises(RuntimeError) as info:
            INNER[inner](index, ctx)
        assert str(info.value).startswith(BUSY)
        if outer == "nearest_k":
            assert index.size() == size
        else:
            assert isinstance(index.size(), int)
    finally:
        blocking.go.set()
        worker.join(30)
    assert not worker.is_alive()
    assert result["got"] == expected
    assert not os.path.exists(ctx.inner_save), "a refused save wrote its file"
    assert normal_form(save_text(index, tmp_path / "a.txt")) == normal_form(save_text(twin, tmp_path / "b.txt"))


# --------------------------------------------------------------------------------------------
# A callable that fails at each of the calls of an operation
# --------------------------------------------------------------------------------------------

REBALANCING = dict(SMALL, rebalancing=True)  # first threshold 4 * 3 = 12


def leading_calls(calls, point):
    """How many calls at the start of calls measure point (the point placed or searched)."""
    count = 0
    for a, _ in calls:
        if a != tuple(point):
            break
        count += 1
    return count


def spread(total, budget=25, edges=()):
    """About budget call numbers from 1 to total, evenly spaced, both ends included, and the
    calls on both sides of every edge (the last call of a phase of the operation)."""
    if total <= budget:
        return list(range(1, total + 1))
    picked = {1 + round(k * (total - 1) / (budget - 1)) for k in range(budget)}
    picked |= {c for e in edges for c in (e, e + 1) if 1 <= c <= total}
    return sorted(picked)


def phase_edges(case, dry, argument, handles):
    if case.kind in ("insert", "rebalance"):
        return [leading_calls(dry.calls, argument)]
    if case.kind == "remove":
        return [leading_calls(dry.calls, tuple(handles[argument]))]
    if case.kind == "bulk-filled":
        edges, done = [], 0
        for k, calls in enumerate(dry.per_element):
            edges += [done + leading_calls(calls, argument[k]), done + len(calls)]
            done += len(calls)
        return edges[:8]
    return []


class FailureCase:
    """setup(switch) -> (index, handles, argument) builds the index with the switch installed;
    run(index, handles, argument, dist) is the operation; dist is the function it installs, for
    set_distance_function. kind says what must survive a failure."""

    def __init__(self, kind, setup, run):
        self.kind, self.setup, self.run = kind, setup, run


def _tree_ids(index, tmp_path):
    parsed = parse_index_file(save_text(index, tmp_path / "probe.txt"))
    leaves = [i for r in parsed.records if not r.children for i in r.data]
    return leaves, [r.pivot for r in parsed.records[1:]]


def _nodes(index, tmp_path):
    return len(parse_index_file(save_text(index, tmp_path / "probe.txt")).records)


def _pick_insertion(tmp_path, want):
    """A point whose addition to the 30-point tree descends only (want "descent") or descends
    and then splits a leaf below the root (want "split")."""
    for p in POINTS[60:]:
        counting = CountingDistance()
        index, _ = make_index(POINTS[:30], Switch(counting), **SMALL)
        nodes = _nodes(index, tmp_path)
        counting.reset()
        index.add(list(p))
        descent = leading_calls(counting.calls, p)
        grew = _nodes(index, tmp_path) > nodes
        if want == "descent" and not grew and descent == counting.count > 0:
            return p
        if want == "split" and grew and 0 < descent < counting.count:
            return p
    raise AssertionError("no point does a %s" % want)


def _second_rebalancing(tmp_path):
    """How many single additions come before the one that makes the second rebalancing rebuild."""
    index = NearestNeighborsGNAT(**REBALANCING)
    index.set_distance_function(euclidean)
    for n, p in enumerate(POINTS):
        index.add(list(p))
        if parse_index_file(save_text(index, tmp_path / "probe.txt")).params["rebuildSize"] == 48:
            return n
    raise AssertionError("no second rebuild")


def failure_cases(tmp_path):
    base = POINTS[:30]

    def filled30(switch):
        index, handles = make_index(base, switch, **SMALL)
        return index, handles, None

    def with_removals(switch):
        index, handles = make_index(base, switch, **SMALL)
        leaves, _ = _tree_ids(index, tmp_path)
        for i in leaves[:2]:
            assert index.remove(handles[i])
        return index, handles, None

    def single(p, count=30, params=SMALL, one_by_one=False):
        def setup(switch):
            if one_by_one:
                index = NearestNeighborsGNAT(**params)
                index.set_distance_function(switch)
                handles = [index.add(list(q)) for q in POINTS[:count]]
            else:
                index, handles = make_index(POINTS[:count], switch, **params)
            return index, handles, p
        return setup

    def handle_of(which):
        def setup(switch):
            index, handles = make_index(base, switch, **SMALL)
            leaves, pivots = _tree_ids(index, tmp_path)
            if which == "leaf":
                assert index.remove(handles[leaves[0]])  # one removal already pending
                return index, handles, leaves[1]
            return index, handles, pivots[0]
        return setup

    def cleared(switch):
        index, handles = make_index(POINTS[:6], switch, **SMALL)
        index.clear()
        return index, handles, POINTS[40:65]

    def small_filled(switch):
        index, handles = make_index(POINTS[:12], switch, **SMALL)
        return index, handles, POINTS[40:65]

    source, source_handles = make_index(base, euclidean, **SMALL)
    leaves, _ = _tree_ids(source, tmp_path)
    for i in leaves[:3]:
        assert source.remove(source_handles[i])
    saved = str(tmp_path / "with-removals.txt")
    assert len(parse_index_file(save_text(source, saved)).removed) == 3

    def other_points(switch):
        index, handles = make_index(POINTS[100:112], switch, **SMALL)
        return index, handles, saved

    def add(index, handles, p, dist):
        return index.add(list(p))

    def add_list(index, handles, pts, dist):
        return index.add_list([list(p) for p in pts])

    def remove(index, handles, i, dist):
        return index.remove(handles[i])

    second = _second_rebalancing(tmp_path)
    return {
        "add-descent": FailureCase("insert", single(_pick_insertion(tmp_path, "descent")), add),
        "add-split": FailureCase("insert", single(_pick_insertion(tmp_path, "split")), add),
        "add-rebalancing-rebuild": FailureCase(
            "rebalance", single(POINTS[second], second, REBALANCING, one_by_one=True), add),
        "set_distance_function": FailureCase(
            "new-function", filled30, lambda index, handles, _, dist: index.set_distance_function(dist)),
        "nearest": FailureCase("search", with_removals, lambda index, h, _, d: index.nearest(QUERIES[1])),
        "nearest_k": FailureCase("search", with_removals, lambda index, h, _, d: index.nearest_k(QUERIES[1], 6)),
        "nearest_r": FailureCase("search", with_removals, lambda index, h, _, d: index.nearest_r(QUERIES[1], 70.0)),
        "remove-leaf": FailureCase("remove", handle_of("leaf"), remove),
        "remove-pivot": FailureCase("remove", handle_of("pivot"), remove),
        "add_list-into-empty": FailureCase("bulk-empty", cleared, add_list),
        "add_list-into-filled": FailureCase("bulk-filled", small_filled, add_list),
        "load-replay": FailureCase("load", other_points, lambda index, handles, path, dist: index.load(path)),
    }


def tree_shape(text):
    """Every node record of a saved file without its bounds: degree, pivot, points, children."""
    return [(r.degree, r.pivot, r.data, len(r.child_tokens)) for r in parse_index_file(text).records]


def state_of(index, tmp_path, name):
    """(file text, CheckedIndex, {point: identifier} of the live points) of index."""
    path = tmp_path / name
    text = save_text(index, path)
    summary = check_saved_index(str(path), euclidean)
    ids = {summary.points[i]: i for i in summary.live_ids}
    assert len(ids) == len(summary.live_ids)
    return text, summary, ids


def expected_after_failure(case, fail_at, argument, handles, dry, before_ids, next_id):
    """{point: identifier} of the live points after the operation fails at call fail_at."""
    expected = dict(before_ids)
    kind = case.kind
    # a failing addition is undone completely, even when its point was stored before its split
    # or rebuild failed
    if kind == "remove":
        point = tuple(handles[argument])
        if fail_at > leading_calls(dry.calls, point):
            del expected[point]  # marked before the rebuild failed
    if kind == "bulk-filled":
        done = 0
        for k, p in enumerate(argument):
            calls = dry.per_element[k]
            if fail_at > done + len(calls):
                expected[tuple(p)] = next_id + k  # the points before the failing one stay
            else:
                break
            done += len(calls)
    return expected


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    return failure_cases(tmp_path_factory.mktemp("cases"))


FAILURE_NAMES = [
    "add-descent", "add-split", "add-rebalancing-rebuild", "set_distance_function", "nearest", "nearest_k",
    "nearest_r", "remove-leaf", "remove-pivot", "add_list-into-empty", "add_list-into-filled", "load-replay",
]


@pytest.mark.parametrize("name", FAILURE_NAMES)
def test_a_callable_failing_at_any_call_loses_no_point_and_repeats_no_identifier(name, cases, tmp_path):
    case = cases[name]

    # a dry run on an identical index counts the calls of the operation
    switch = Switch(euclidean)
    index, handles, argument = case.setup(switch)
    dry = CountingDistance()
    switch.target = dry
    if case.kind == "bulk-filled":  # element by element, as the list is added
        dry.per_element = []
        for p in argument:
            start = len(dry.calls)
            index.add(list(p))
            dry.per_element.append(dry.calls[start:])
    else:
        case.run(index, handles, argument, dry)
    total = dry.count
    assert total > 0

    for fail_at in spread(total, edges=phase_edges(case, dry, argument, handles)):
        where = "%s failing at call %d of %d" % (name, fail_at, total)
        switch = Switch(euclidean)
        index, handles, argument = case.setup(switch)
        before_text, before, before_ids = state_of(index, tmp_path, "before.txt")
        next_id = before.params["nextDataIndex"]
        failing = CountingDistance(fail_at=fail_at, record=False)
        if case.kind != "new-function":
            switch.target = failing
        with pytest.raises(Boom):
            case.run(index, handles, argument, failing)
        assert failing.count == fail_at, where + ": the operation went on after its distance failed"

        after_text, after, after_ids = state_of(index, tmp_path, "after.txt")
        expected = expected_after_failure(case, fail_at, argument, handles, dry, before_ids, next_id)
        assert after_ids == expected, where
        if case.kind in ("search", "remove") and expected == before_ids:
            assert without_offset(after_text) == without_offset(before_text), where + ": the tree changed"
        if case.kind == "load":
            assert after_text == before_text, where + ": a failed load changed the index"
        if case.kind == "bulk-empty":
            assert after.params["nextDataIndex"] == next_id, where + ": a rolled-back build used identifiers"
        if case.kind in ("insert", "rebalance", "bulk-filled"):
            added = len(expected) - len(before_ids)
            assert after.params["nextDataIndex"] == next_id + added, where + ": a failed addition used an identifier"
            assert set(after.points) == set(before.points) | set(range(next_id, next_id + added)), (
                where + ": the saved dataset still lists the point of the failed addition")
        rebuilt = fail_at > leading_calls(dry.calls, argument) if case.kind == "rebalance" else False
        if case.kind == "insert" or (case.kind == "rebalance" and not rebuilt):
            # a failed descent or split leaves every node as it was (bounds aside)
            assert tree_shape(after_text) == tree_shape(before_text), where + ": the tree changed"
        if case.kind == "rebalance":
            # a failed rebuild leaves the threshold its clear set, 12, and one root leaf of every
            # live point; a failed descent leaves 24
            threshold = 12 if rebuilt else before.params["rebuildSize"]
            assert after.params["rebuildSize"] == threshold, where + ": the rebalancing threshold"
            if rebuilt:
                assert after.nodes == 1, where + ": a failed rebuild leaves more than one root leaf"
        if case.kind == "new-function":
            calls = failing.count
            index.nearest(QUERIES[0])
            assert failing.count > calls, where + ": the new function is not installed"
        else:
            switch.target = euclidean

        # identifiers keep counting from where they were; nothing is handed out twice
        fresh = points(3, seed=1000 + fail_at)
        for p in fresh:
            index.add(list(p))
        _, final, final_ids = state_of(index, tmp_path, "final.txt")
        first = after.params["nextDataIndex"]
        assert [final_ids[p] for p in fresh] == [first, first + 1, first + 2], where
        assert not {first, first + 1, first + 2} & set(after.points), where + ": an identifier repeats"
        assert {p: final_ids[p] for p in expected} == expected, where
        ids, arrays = index.nearest_k(QUERIES[0], index.size() + 1)
        assert len(ids) == len(set(ids)) == index.size() == len(expected) + 3, where
        assert_answers(index, live_points(final), queries=QUERIES[:2])


# --------------------------------------------------------------------------------------------
# Random operation sequences against a model
# --------------------------------------------------------------------------------------------

COORDINATE = st.integers(-12, 12).map(lambda v: v / 4.0)  # exact in binary: Manhattan sums are exact
POINT = st.tuples(COORDINATE, COORDINATE)
MACHINE_PARAMS = [
    dict(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=4, removed_cache_size=4),
    dict(degree=2, min_degree=2, max_degree=3, max_num_pts_per_leaf=2, removed_cache_size=2, rebalancing=True),
    dict(degree=4, min_degree=1, max_degree=6, max_num_pts_per_leaf=3, removed_cache_size=50, rebalancing=True),
]


def manhattan_again(a, b):
    """The Manhattan distance as a second callable object, to install in turn with the first."""
    return manhattan(a, b)


class IndexMachine(RuleBasedStateMachine):
    """Any sequence of operations leaves the index answering like a brute-force model."""

    def __init__(self):
        super().__init__()
        self.directory = tempfile.mkdtemp(prefix="vireo-machine-")
        self.saves = 0

    def teardown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    @initialize(params=st.sampled_from(MACHINE_PARAMS))
    def make(self, params):
        self.params = params
        self.metric = manhattan
        self.index = NearestNeighborsGNAT(**params)
        self.index.set_distance_function(self.metric)
        self.live = {}  # identifier -> point
        self.handles = {}  # identifier -> (handle, whether it names the stored object)
        self.next_id = 0

    def _stored(self, handles, pts):
        for h, p in zip(handles, pts):
            assert list(h) == list(p)
            self.live[self.next_id] = tuple(p)
            self.handles[self.next_id] = (h, True)
            self.next_id += 1

    @rule(p=POINT)
    def add(self, p):
        self._stored([self.index.add(list(p))], [p])

    @rule(pts=st.lists(POINT, max_size=9))
    def add_list(self, pts):
        self._stored(self.index.add_list([list(p) for p in pts]), pts)

    @rule(data=st.data())
    def remove(self, data):
        if not self.handles:
            return
        i = data.draw(st.sampled_from(sorted(self.handles)))
        handle, current = self.handles[i]
        expected = current and i in self.live
        assert self.index.remove(handle) is expected
        if expected:
            del self.live[i]

    @rule(q=POINT, k=st.integers(0, 12))
    def nearest_k(self, q, k):
        ids = sorted(self.live)
        pts = [list(self.live[i]) for i in ids]
        got_ids, got_arrays = self.index.nearest_k(list(q), k)
        assert [tuple(a.tolist()) for a in got_arrays] == [self.live[i] for i in got_ids]
        expected = [(d, ids[p]) for d, p in brute_force_k(pts, list(q), k, manhattan)]
        assert_same_neighbors(got_ids, got_arrays, expected, pts, manhattan, list(q))
        if ids:
            got_id, got_array = self.index.nearest(list(q))
            assert tuple(got_array.tolist()) == self.live[got_id]
            assert manhattan(list(q), list(self.live[got_id])) == min(manhattan(list(q), p) for p in pts)
        else:
            with pytest.raises(RuntimeError, match=NO_NEAREST):
                self.index.nearest(list(q))

    @rule(q=POINT, radius=st.sampled_from([0.0, 0.5, 1.75, 3.0, 8.0, math.inf]))
    def nearest_r(self, q, radius):
        ids = sorted(self.live)
        pts = [list(self.live[i]) for i in ids]
        got_ids, got_arrays = self.index.nearest_r(list(q), radius)
        assert [tuple(a.tolist()) for a in got_arrays] == [self.live[i] for i in got_ids]
        expected = [(d, ids[p]) for d, p in brute_force_r(pts, list(q), radius, manhattan)]
        assert_same_neighbors(got_ids, got_arrays, expected, pts, manhattan, list(q))

    @rule()
    def clear(self):
        self.index.clear()
        self.live = {}

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    def set_seed(self, seed):
        self.index.set_seed(seed)

    @rule()
    def set_distance_function(self):
        self.metric = manhattan_again if self.metric is manhattan else manhattan
        self.index.set_distance_function(self.metric)

    @rule(into_new=st.booleans())
    def save_and_load(self, into_new):
        path = self._save()
        summary = check_saved_index(path, manhattan)
        if into_new:
            self.index = NearestNeighborsGNAT(**self.params)
            self.index.set_distance_function(self.metric)
        self.index.load(path)
        # the loaded tree holds new point objects: no earlier handle names a stored point
        self.handles = {i: (h, False) for i, (h, _) in self.handles.items()}
        if not summary.removed_ids:
            with open(path) as stream:
                saved = stream.read()
            with open(self._save()) as stream:
                again = normal_form(stream.read(), tree_points_only=True)
                assert again == normal_form(saved, tree_points_only=True), "a load without removals changed the tree"

    def _save(self):
        self.saves += 1
        path = os.path.join(self.directory, "index-%d.txt" % self.saves)
        self.index.save(path)
        return path

    @invariant()
    def agrees_with_the_model(self):
        if not hasattr(self, "index"):
            return
        assert self.index.size() == len(self.live)
        assert sorted(listed(self.index)) == sorted(self.live.values())
        summary = check_saved_index(self._save(), manhattan)
        assert summary.live_ids == sorted(self.live)
        assert {i: summary.points[i] for i in summary.live_ids} == self.live
        assert summary.params["nextDataIndex"] == self.next_id


IndexMachine.TestCase.settings = settings(
    max_examples=40,
    stateful_step_count=35,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
test_random_operation_sequences_agree_with_a_model = IndexMachine.TestCase


# --------------------------------------------------------------------------------------------
# Leaks
# --------------------------------------------------------------------------------------------

LEAK_CHECK = r"""
import ctypes, gc, math, os, random, sys, tempfile, tracemalloc
from _vireo import NearestNeighborsGNAT
from conftest import Boom, CountingDistance, euclidean

DIM = 16  # points large enough that a leaked point per operation shows in the native heap
calls = 0


def metric(a, b):
    global calls
    calls += 1
    return euclidean(a, b)


def FailAt(at):
    # a distance that raises Boom at its call number at
    return CountingDistance(metric, fail_at=at, record=False)


def point(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


def failing(call):
    try:
        call()
    except Boom:
        return
    raise AssertionError("the operation did not fail")


def one_round(rng, directory):
    current = [metric]

    def dist(a, b):
        return current[0](a, b)

    index = NearestNeighborsGNAT(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=6,
                                 removed_cache_size=8, rebalancing=True)
    index.set_distance_function(dist)
    handles = index.add_list([point(rng) for _ in range(100)])
    handles += [index.add(point(rng)) for _ in range(40)]
    for step in range(40):
        q = point(rng)
        index.nearest(q)
        index.nearest_k(q, 6)
        index.nearest_r(q, 1.9)
        if step % 3 == 0:
            index.remove(handles[rng.randrange(len(handles))])  # some pivots: rebuilds
        if step % 20 == 0:
            # failing callables in a search, an insertion, a removal and a rebuild
            for op in (lambda: index.nearest_k(q, 4), lambda: index.add(point(rng)),
                       lambda: index.remove(handles[rng.randrange(len(handles))])):
                current[0] = FailAt(rng.randint(1, 4))
                try:
                    op()
                except Boom:
                    pass
                current[0] = metric
            failing(lambda: index.set_distance_function(FailAt(rng.randint(1, 100))))
            index.set_distance_function(dist)

            def reentering(a, b):
                try:
                    index.nearest(a)
                except RuntimeError:
                    pass
                return metric(a, b)

            current[0] = reentering
            index.nearest_k(q, 3)
            current[0] = metric
    assert len(index.list()) == index.size()
    path = os.path.join(directory, "index.txt")
    index.save(path)
    other = NearestNeighborsGNAT()
    other.set_distance_function(metric)
    other.load(path)
    other.nearest_k(point(rng), 5)
    empty = NearestNeighborsGNAT(degree=4, max_num_pts_per_leaf=6)
    empty.set_distance_function(FailAt(rng.randint(1, 300)))
    failing(lambda: empty.add_list([point(rng) for _ in range(60)]))
    index.clear()
    index.add_list([point(rng) for _ in range(30)])


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
if mallinfo2 is not None:
    mallinfo2.restype = MallInfo2


def measure():
    gc.collect()
    with open("/proc/self/statm") as statm:
        rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return dict(
        objects=len(gc.get_objects()),
        traced=tracemalloc.get_traced_memory()[0],
        rss=rss,
        heap=mallinfo2().uordblks if mallinfo2 is not None else 0,  # bytes the native heap hands out
        metric_refs=sys.getrefcount(metric),
        fail_refs=sys.getrefcount(CountingDistance),  # every live FailAt holds its class
    )


def growth_over(rounds, rng, directory):
    before = measure()
    for _ in range(rounds):
        one_round(rng, directory)
    after = measure()
    return {key: after[key] - before[key] for key in before}


rng = random.Random(99)
with tempfile.TemporaryDirectory() as directory:
    for _ in range(WARM):
        one_round(rng, directory)
    start_calls = calls
    growth = growth_over(ROUNDS, rng, directory)
    print("calls", calls - start_calls)
    print("growth", growth)
    # tracemalloc keeps tables of its own on the native heap, so Python memory is traced apart
    tracemalloc.start()
    one_round(rng, directory)
    traced = growth_over(2, rng, directory)["traced"]
    print("traced", traced)
assert calls - start_calls >= 100000, calls - start_calls
assert growth["metric_refs"] == 0 and growth["fail_refs"] == 0, "callables are kept alive"
assert abs(growth["objects"]) <= 50, "Python objects accumulate"
# AddressSanitizer keeps freed memory in quarantine and has its own allocator: the
# heap and resident-size bounds only mean something without it.
if not os.environ.get("VIREO_SANITIZED"):
    assert growth["heap"] <= ROUNDS * 8192, "the native heap grows"
    assert growth["rss"] <= 4 * 1024 * 1024, "the resident size grows"
assert traced <= 32 * 1024, "Python memory grows"
print("ok")
"""


@pytest.mark.slow
def test_no_memory_or_reference_grows_over_many_operations():
    result = run_python(LEAK_CHECK.replace("WARM", "3").replace("ROUNDS", "4"), timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ok" in result.stdout


class OwnsItsIndex:
    """The usual pattern: an object that owns an index and installs its own method."""

    def __init__(self, points):
        self.calls = 0
        self.index = NearestNeighborsGNAT(degree=3, max_num_pts_per_leaf=4)
        self.index.set_distance_function(self.distance)
        self.index.add_list(points)

    def distance(self, a, b):
        self.calls += 1
        gc.collect()  # a collection while the index is in use must not take its callable
        return euclidean(a, b)


class NativeOwner:
    """A native metric of its own that owns the index it serves."""

    __vireo_metric__ = property(lambda self: metrics.euclidean.__vireo_metric__)

    def __init__(self, points):
        self.index = NearestNeighborsGNAT(degree=3, max_num_pts_per_leaf=4)
        self.index.set_distance_function(self)
        self.index.add_list(points)

    def __call__(self, a, b):
        return metrics.euclidean(a, b)


@pytest.mark.parametrize("owner_type", [OwnsItsIndex, NativeOwner])
def test_an_object_that_owns_its_index_and_its_distance_is_collected(owner_type):
    points = [list(p) for p in POINTS[:12]]
    owner = owner_type(points)
    point_id, found = owner.index.nearest([0.0, 0.0])
    assert euclidean([0.0, 0.0], found) == min(euclidean([0.0, 0.0], p) for p in points)
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


# --------------------------------------------------------------------------------------------
# Trees thousands of levels deep, under a small stack
# --------------------------------------------------------------------------------------------

DEEP_CHECK = r"""
import operator, os, tempfile, time

from _vireo import NearestNeighborsGNAT
from index_file import parse_index_file

n = N
started = time.perf_counter()


def lap(what):
    print("%-28s %7.2f s" % (what, time.perf_counter() - started), flush=True)


def records(path):
    # (pivot, data identifiers, number of children) per node record, and the parameters; the
    # reader of saved files walks the tree without recursion
    with open(path) as stream:
        parsed = parse_index_file(stream.read())
    return [(r.pivot, r.data, len(r.child_tokens)) for r in parsed.records], parsed.params


# every point has no coordinates and [] != [] is False: all points lie at distance 0, and
# each split peels off one point per level
index = NearestNeighborsGNAT()
index.set_distance_function(operator.ne)
for _ in range(n):
    index.add([])  # each descends the whole chain built so far
lap("one by one")
assert index.size() == n
assert len(index.list()) == n
index.clear()  # destroys the deep tree
assert index.size() == 0 and index.list() == []
index.add([])
del index

index = NearestNeighborsGNAT()
index.set_distance_function(operator.ne)
handles = index.add_list([[] for _ in range(n)])  # splits recursively, level after level
lap("bulk build")
assert index.size() == n and len(index.list()) == n
directory = tempfile.mkdtemp()
first = os.path.join(directory, "deep.txt")
index.save(first)
nodes, params = records(first)
assert params["size"] == n
assert len(nodes) >= n - 100, "only %d levels" % len(nodes)
assert all(children <= 1 for _, _, children in nodes), "the tree is not a chain"
lap("save and read back")

extra = [index.add([]) for _ in range(3)]  # each descends the whole chain, then splits its leaf
assert index.size() == n + 3
lap("insertions at the bottom")

got_id, _ = index.nearest([])
assert 0 <= got_id < n + 3
ids, arrays = index.nearest_k([], 5)
assert len(ids) == len(set(ids)) == 5
ids, arrays = index.nearest_r([], 0.0)
assert len(ids) == len(set(ids)) == n + 3, len(ids)
lap("queries")

nodes, params = records(first)
bottom = nodes[-1][1]  # the points of the deepest leaf (in the file saved before the insertions)
leaf_id = bottom[0]
assert index.remove(handles[leaf_id])
assert index.size() == n + 2
pending = os.path.join(directory, "pending.txt")
index.save(pending)
loaded = NearestNeighborsGNAT()
loaded.set_distance_function(operator.ne)
loaded.load(pending)  # reads the chain, then replays the removal through the chain
assert loaded.size() == n + 2 and len(loaded.list()) == n + 2
lap("remove, save, load")
loaded.clear()
assert loaded.size() == 0 and loaded.list() == []
loaded.load(pending)
del loaded  # destroys a loaded chain
lap("clear and destroy loaded")

index.set_distance_function(operator.ne)  # rebuilds the whole chain
assert index.size() == n + 2 and len(index.list()) == n + 2
lap("rebuild")
index.save(first)
nodes, params = records(first)
assert len(nodes) >= n - 100 and params["size"] == n + 2
del index  # destroys the rebuilt chain
del handles, extra
lap("destroy")
print("ok")
"""

# A chain of n levels costs about n * n distance calls per build, and the check builds three
# times (once a point at a time): 20 000 levels would take minutes, so it uses 11 000, under a
# stack cut in the same proportion as 20 000 levels in 1 MiB, so recursion per level still shows.
DEEP_LEVELS = 11000
DEEP_STACK_KIB = 576


@pytest.mark.slow
def test_every_operation_works_on_a_very_deep_tree_under_a_small_stack():
    code = DEEP_CHECK.replace("n = N", "n = %d" % DEEP_LEVELS)
    result = run_python(code, stack_kib=DEEP_STACK_KIB, timeout=900)
    assert result.returncode == 0, "exit %d\n%s%s" % (result.returncode, result.stdout, result.stderr)
    assert "ok" in result.stdout
