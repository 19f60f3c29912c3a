"""Shared fixtures: metrics, a counting distance, a brute-force oracle and a subprocess runner."""

import math
import os
import random
import re
import subprocess
import sys
import textwrap
import threading

import pytest


def euclidean(a, b):
    return math.sqrt(sum((x - y) * (x - y) for x, y in zip(a, b)))


def manhattan(a, b):
    return float(sum(abs(x - y) for x, y in zip(a, b)))


def levenshtein(a, b):
    """Edit distance between two coordinate sequences (coordinates compared for equality)."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return float(previous[-1])


class Boom(Exception):
    """Raised by a CountingDistance on purpose."""


class CountingDistance:
    """A distance callable that records every call and can fail at a chosen call.

    `calls` holds (a, b) pairs as tuples, in call order; `fail_at` is the 1-based number of
    the call that raises `Boom` (None: never); `nan_at` the one that returns NaN instead of
    the distance.
    """

    def __init__(self, metric=euclidean, fail_at=None, record=True, nan_at=None):
        self.metric = metric
        self.fail_at = fail_at
        self.nan_at = nan_at
        self.record = record
        self.count = 0
        self.calls = []

    def __call__(self, a, b):
        self.count += 1
        if self.record:
            self.calls.append((tuple(a), tuple(b)))
        if self.fail_at is not None and self.count == self.fail_at:
            raise Boom("distance failed at call %d" % self.count)
        if self.nan_at is not None and self.count == self.nan_at:
            return math.nan
        return self.metric(a, b)

    def reset(self):
        self.count = 0
        self.calls = []


@pytest.fixture
def counting():
    return CountingDistance()


def brute_force_k(points, query, k, metric=euclidean):
    """The k nearest (distance, position) pairs, nearest first."""
    scored = sorted((metric(query, p), i) for i, p in enumerate(points))
    return scored[:k]


def brute_force_r(points, query, radius, metric=euclidean):
    """Every (distance, position) pair within radius (inclusive), nearest first."""
    return sorted((d, i) for i, p in enumerate(points) for d in [metric(query, p)] if radius >= d)


def assert_same_neighbors(got_ids, got_arrays, expected, points, metric, query, tol=1e-9):
    """Compare an index answer with a brute-force answer.

    Distances must agree one by one; ids must agree wherever the expected distance is unique
    among the candidates (ties may legitimately come out in either order).
    """
    assert len(got_ids) == len(got_arrays) == len(expected)
    got_d = [metric(query, list(a)) for a in got_arrays]
    exp_d = [d for d, _ in expected]
    assert got_d == pytest.approx(exp_d, abs=tol)
    all_d = sorted(metric(query, p) for p in points)
    for (d, i), gid in zip(expected, got_ids):
        if sum(1 for x in all_d if abs(x - d) <= tol) == 1:
            assert gid == i


def stable_id(value):
    """A test id for `value` that is the same in every process: its repr without the addresses
    of objects (so that parallel workers collect the same tests)."""
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(value))


def random_points(n, dim=2, seed=0, low=-10.0, high=10.0, as_tuples=False):
    """n points with coordinates uniform in [low, high), from a fixed seed, row after row;
    lists, or tuples with as_tuples."""
    rng = random.Random(seed)
    kind = tuple if as_tuples else list
    return [kind(rng.uniform(low, high) for _ in range(dim)) for _ in range(n)]


def make_index(points, distance=euclidean, one_by_one=False, **params):
    """An index of the given parameters over points and its handles: the points are added in
    one bulk call, or with one_by_one one add() after the other (the calls differ)."""
    from _vireo import NearestNeighborsGNAT

    index = NearestNeighborsGNAT(**params)
    index.set_distance_function(distance)
    if one_by_one:
        handles = [index.add(list(p)) for p in points]
    elif hasattr(points, "ndim"):  # a NumPy array goes in as it is
        handles = index.add_list(points)
    else:
        handles = index.add_list([list(p) for p in points]) if len(points) else []
    return index, handles


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, stack_kib=None, timeout=300, env=None, cwd=None):
    """Run code in a fresh interpreter (in the directory cwd, when given); returns the
    CompletedProcess.

    With stack_kib, the stack of the child is limited before the interpreter starts, so
    recursion proportional to the depth of a tree shows as a crash.
    """

    def limit_stack():
        import resource

        size = stack_kib * 1024
        resource.setrlimit(resource.RLIMIT_STACK, (size, size))

    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(
        p for p in [os.path.join(ROOT, "tests"), os.environ.get("PYTHONPATH", "")] if p
    )
    if env:
        child_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=limit_stack if stack_kib else None,
        env=child_env,
        cwd=cwd,
    )


@pytest.fixture
def run_subprocess():
    return run_python


def run_in_thread(work):
    """Starts work in a thread; returns the thread and a dict that gets 'error' or 'result'."""
    outcome = {}

    def body():
        try:
            outcome["result"] = work()
        except BaseException as error:  # noqa: B902 - the test looks at it
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    return thread, outcome


def assert_same_state(index, other):
    """Two vireo.Index objects hold the very same tree, store and generator state."""
    import numpy as np

    mine, theirs = index._core.state(), other._core.state()
    assert sorted(mine) == sorted(theirs)
    for key in mine:
        left, right = mine[key], theirs[key]
        if isinstance(left, np.ndarray):
            assert left.dtype == right.dtype and left.shape == right.shape, key
            assert np.array_equal(left, right, equal_nan=left.dtype.kind == "f"), key
        else:
            assert left == right, key
