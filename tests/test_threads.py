"""vireo.Index under threads: every call that reads an index runs beside changes made from
other threads, every answer exact; a change waits for the reads under way (never refused),
and is not kept out by a stream of them; Ctrl-C reaches a waiting change; calls from inside
the index's own metric."""

import copy
import pickle
import threading
import time

import numpy as np
import pytest

import vireo
from conftest import run_in_thread, run_python

SEED = 20261218
BASE = 400  # points 0 .. BASE - 1, never removed
DIMENSION = 3
K = 5
RADIUS = 1.0


def grid(n, seed, low=0, high=5):
    """Integer points: duplicates and many equal distances (ties broken by id)."""
    return np.random.default_rng(seed).integers(low, high, size=(n, DIMENSION)).astype(np.float64)


# The points another thread adds and removes again and again: so far from the base points and
# the queries that no answer over the base points may ever include one.
CHURN = grid(40, SEED + 1) + 1000.0
CHURN_ROWS = {tuple(row) for row in CHURN}


def python_manhattan(a, b):
    return float(np.abs(np.asarray(a) - np.asarray(b)).sum())


METRICS = {"native": "manhattan", "python": python_manhattan}


def manhattan_to(points, query):
    return np.abs(points - query).sum(axis=1)


def expected_nearest(points, query, k):
    """The k nearest positions of points by (distance, position), with their distances."""
    distances = manhattan_to(points, query)
    order = np.lexsort((np.arange(len(points)), distances))[:k]
    return distances[order], order


def expected_within(points, query, radius):
    distances = manhattan_to(points, query)
    inside = np.flatnonzero(distances <= radius)
    order = inside[np.lexsort((inside, distances[inside]))]
    return distances[order], order


class Scene:
    """An index over the base points, the queries and checks of any answer over it."""

    def __init__(self, metric):
        self.points = grid(BASE, SEED)
        self.queries = grid(6, SEED + 2) + 0.5
        self.index = vireo.Index(METRICS[metric], num_threads=2)
        self.index.add(self.points)

    def check_search(self, index):
        D, I = index.search(self.queries, k=K)
        for query, distances, ids in zip(self.queries, D, I):
            want_d, want_i = expected_nearest(self.points, query, K)
            np.testing.assert_array_equal(distances, want_d)
            np.testing.assert_array_equal(ids, want_i)

    def check_radius(self, index):
        D, I = index.search_radius(self.queries, RADIUS)
        for query, distances, ids in zip(self.queries, D, I):
            want_d, want_i = expected_within(self.points, query, RADIUS)
            np.testing.assert_array_equal(distances, want_d)
            np.testing.assert_array_equal(ids, want_i)

    def check_snapshot(self, index):
        """A saved, pickled or copied index holds the base points and some churn points, and
        answers exactly."""
        ids = index.ids()
        assert np.all(np.diff(ids) > 0)
        np.testing.assert_array_equal(ids[:BASE], np.arange(BASE))
        assert all(tuple(index[int(i)]) in CHURN_ROWS for i in ids[BASE:])
        self.check_search(index)


def read_search(scene, _):
    scene.check_search(scene.index)


def read_search_radius(scene, _):
    scene.check_radius(scene.index)


def read_nearest(scene, _):
    for query in scene.queries:
        distances, ids = expected_nearest(scene.points, query, 1)
        assert scene.index.nearest(query) == (distances[0], ids[0])


def read_item(scene, churn_ids):
    for i in range(0, BASE, 37):
        np.testing.assert_array_equal(scene.index[i], scene.points[i])
    for i in churn_ids:
        try:
            assert tuple(scene.index[i]) in CHURN_ROWS
        except KeyError:
            pass  # removed meanwhile


def read_contains(scene, churn_ids):
    assert all(i in scene.index for i in range(0, BASE, 13))
    assert 10**12 not in scene.index
    for i in churn_ids:
        assert (i in scene.index) in (True, False)


def read_ids(scene, _):
    ids = scene.index.ids()
    assert np.all(np.diff(ids) > 0)
    np.testing.assert_array_equal(ids[:BASE], np.arange(BASE))
    assert len(ids) <= BASE + len(CHURN)


def read_len(scene, _):
    assert BASE <= len(scene.index) <= BASE + len(CHURN)


def read_save(scene, _, folder):
    path = folder / ("index-%d.vireo" % threading.get_ident())
    scene.index.save(path)
    scene.check_snapshot(vireo.Index.load(path, metric=scene.index.metric))


def read_pickle(scene, _):
    scene.check_snapshot(pickle.loads(pickle.dumps(scene.index)))


def read_copy(scene, _):
    scene.check_snapshot(copy.copy(scene.index))


def read_deepcopy(scene, _):
    scene.check_snapshot(copy.deepcopy(scene.index))


READERS = {
    "search": read_search,
    "search_radius": read_search_radius,
    "nearest": read_nearest,
    "index[id]": read_item,
    "id in index": read_contains,
    "ids": read_ids,
    "len": read_len,
    "save": read_save,
    "pickle": read_pickle,
    "copy": read_copy,
    "deepcopy": read_deepcopy,
}


@pytest.mark.parametrize("metric", list(METRICS))
@pytest.mark.parametrize("reader", list(READERS))
def test_every_read_runs_beside_adds_and_removes_and_answers_exactly(reader, metric, tmp_path):
    scene = Scene(metric)
    read = READERS[reader]
    if reader == "save":
        read = lambda scene, churn, read=read: read(scene, churn, tmp_path)  # noqa: E731
    reads_per_thread = 12 if metric == "native" else 4
    done = threading.Event()
    changes = []
    # Ids the churn has used: a reader asks for them while they come and go.
    churn_ids = list(range(BASE, BASE + 3 * len(CHURN)))

    def change():
        while not done.is_set():
            ids = scene.index.add(CHURN)
            scene.index.remove(ids[: len(ids) // 2])
            scene.index.remove(ids[len(ids) // 2 :])
            changes.append(len(ids))

    def reads():
        for _ in range(reads_per_thread):
            read(scene, churn_ids)

    writer, written = run_in_thread(change)
    readers = [run_in_thread(reads) for _ in range(3)]
    for thread, outcome in readers:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a reader never finished"
        assert "error" not in outcome, outcome
    done.set()
    writer.join(timeout=120)
    assert not writer.is_alive(), "the writer never finished"
    assert "error" not in written, written
    assert changes, "no change went through while the readers ran"
    assert len(scene.index) == BASE
    scene.check_search(scene.index)


@pytest.mark.parametrize("change", ["add", "remove"])
def test_a_change_waits_for_a_search_under_way_then_goes_through(change):
    rng = np.random.default_rng(SEED)
    points = rng.normal(size=(20_000, 64))
    # Every query is point 0 or point 1 itself, and the change adds another copy of each or
    # removes them: a change that went in while the search ran would alter the answer of every
    # query answered after it (a second point at distance 0, or none), whatever the threads'
    # timing. (Whether the search's thread has returned when the change returns is a race for
    # the interpreter lock, not a sign of anything.)
    queries = points[np.tile([0, 1], 200)]
    index = vireo.Index("euclidean", num_threads=2)
    index.add(points)
    expected_d, expected_i = index.search(points[:2], k=3)
    for attempt in range(5):  # a batch four times larger until the search outlasts the wait
        thread, outcome = run_in_thread(lambda: index.search(queries, k=3))
        time.sleep(0.1)  # the search thread is inside the core by then
        searching = thread.is_alive()
        if change == "add":
            index.add(points[:2])
        else:
            index.remove([0, 1])
        thread.join()
        assert "error" not in outcome, outcome
        got_d, got_i = outcome["result"]
        np.testing.assert_array_equal(got_d, expected_d[np.arange(len(queries)) % 2])
        np.testing.assert_array_equal(got_i, expected_i[np.arange(len(queries)) % 2])
        if searching:
            break
        index = vireo.Index("euclidean", num_threads=2)
        index.add(points)
        queries = np.vstack([queries] * 4)
    assert searching, "the search never outlasted the start of the change"
    assert len(index) == (20_002 if change == "add" else 19_998)


def test_a_stream_of_searches_does_not_keep_changes_out():
    scene = Scene("native")
    stop = threading.Event()
    searches = []

    def search():
        while not stop.is_set():
            scene.check_search(scene.index)
            searches.append(1)

    readers = [run_in_thread(search) for _ in range(4)]
    try:
        while len(searches) < 20:  # the readers are under way
            time.sleep(0.01)
        before = len(searches)
        for _ in range(20):
            ids = scene.index.add(CHURN)
            scene.index.remove(ids)
        assert len(searches) > before  # the searches went on between the changes
    finally:
        stop.set()
        for thread, outcome in readers:
            thread.join()
            assert "error" not in outcome, outcome
    assert len(scene.index) == BASE


WAITING_CHANGE = """
import os, signal, threading, time
import numpy as np, vireo
rng = np.random.default_rng(0)
points = rng.normal(size=(20_000, 32))
index = vireo.Index("euclidean", num_threads=1)
index.add(points)
queries = rng.normal(size=(6_000, 32))
searching = threading.Thread(target=lambda: index.search(queries, k=3, num_threads=1))
searching.start()
time.sleep(0.3)
fired = []
def interrupt():
    fired.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.3, interrupt).start()
try:
    CHANGE
except KeyboardInterrupt:
    print("interrupted %.3f after the signal, search running: %s" % (time.monotonic() - fired[0], searching.is_alive()))
else:
    print("not interrupted")
    raise SystemExit(1)
searching.join()
assert len(index) == 20_000 and 0 in index and 1 in index
assert index.add(points[:1])[0] == 20_000
print("unchanged")
"""


@pytest.mark.parametrize("change", ["index.add(points[:5])", "index.remove([0, 1])"])
def test_ctrl_c_reaches_a_change_waiting_for_a_search_and_changes_nothing(change):
    result = run_python(WAITING_CHANGE.replace("CHANGE", change), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "search running: True" in result.stdout, result.stdout  # it was waiting
    assert "unchanged" in result.stdout, result.stdout + result.stderr
    waited = float(result.stdout.split("interrupted ")[1].split()[0])
    assert waited < 1.0, result.stdout  # slices of about 50 ms


class Reentering:
    """python_manhattan that, at its first call after `arm`, makes a call on the index and
    keeps what came of it."""

    def __init__(self):
        self.call = None
        self.outcome = None

    def arm(self, call):
        self.call, self.outcome = call, None

    def __call__(self, a, b):
        call, self.call = self.call, None
        if call is not None:
            try:
                self.outcome = ("answered", call())
            except RuntimeError as error:
                self.outcome = ("refused", str(error))
        return python_manhattan(a, b)


def outer_call(index, name, points):
    if name == "add":
        index.add(points + 0.25)
    elif name == "search":
        index.search(points[:2], k=3)
    else:
        index.search_radius(points[:2], 1.0)


# (outer call, inner call, what comes of the inner call)
REENTRANT = [
    ("search", "search", "answered"),
    ("search", "len", "answered"),
    ("search_radius", "id in index", "answered"),
    ("search", "add", "refused: the index cannot change from inside its own distance function while it is read"),
    ("search_radius", "remove", "refused: the index cannot change from inside its own distance function while it is read"),
    ("add", "search", "refused: the index cannot be used from inside its own distance function while it changes"),
    ("add", "add", "refused: the index cannot be used from inside its own distance function while it changes"),
    ("add", "ids", "refused: the index cannot be used from inside its own distance function while it changes"),
    ("first add", "add", "refused: the index cannot be used from inside its own distance function while it changes"),
]


@pytest.mark.parametrize("outer, inner, outcome", REENTRANT)
def test_a_call_from_inside_the_metric_is_answered_or_refused_never_stuck(outer, inner, outcome):
    metric = Reentering()
    index = vireo.Index(metric, leaf_size=8)  # small leaves: every add measures
    points = grid(60, SEED)
    if outer != "first add":
        index.add(points)
    inner_calls = {
        "search": lambda: index.search(points[5], k=4),
        "len": lambda: len(index),
        "id in index": lambda: 7 in index,
        "ids": lambda: index.ids(),
        "add": lambda: index.add(points[:1]),
        "remove": lambda: index.remove([4]),
    }
    metric.arm(inner_calls[inner])
    before = len(index)
    if outer == "first add":
        index.add(points)
    else:
        outer_call(index, outer, points)
    kind = metric.outcome[0]
    assert (kind if kind == "answered" else "%s: %s" % metric.outcome) == outcome
    if kind == "refused":
        pass
    elif inner == "search":
        want_d, want_i = expected_nearest(points, points[5], 4)
        np.testing.assert_array_equal(metric.outcome[1][0], want_d)
        np.testing.assert_array_equal(metric.outcome[1][1], want_i)
    elif inner == "len":
        assert metric.outcome[1] == before
    elif inner == "id in index":
        assert metric.outcome[1] is True
    # The refused call changed nothing; the outer one went through.
    assert len(index) == (120 if outer == "add" else 60)


FORKED = """
import os
import numpy as np, vireo
rng = np.random.default_rng(1)
points, queries = rng.random((20_000, 8)), rng.random((2_000, 8))
index = vireo.Index("euclidean", num_threads=4)
index.add(points)
before = index.search(queries, k=3)  # the parent's pool is running
for round in range(2):  # a child's own pool, and a grandchild's
    pid = os.fork()
    if pid != 0:
        break
    index.add(points[:100] + 0.5)
    after = index.search(queries, k=3)
    before = index.search(queries, k=3, num_threads=1)
    if not all(np.array_equal(a, b) for a, b in zip(before, after)):
        os._exit(3)
else:
    os._exit(0)
_, status = os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(status)
os._exit(code)
"""


def test_a_forked_child_searches_and_adds_on_threads_of_its_own():
    result = run_python(FORKED, timeout=120)  # a child waiting on its parent's threads would hang
    assert result.returncode == 0, result.stdout + result.stderr
