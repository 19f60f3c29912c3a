"""The interpreter lock: native work lets go of it, answers Ctrl-C, and stays safe against
other threads; Python distances are called with the lock the caller holds.

A native operation that runs long enough to watch is built from a native metric that is
slow per call: `levenshtein` over long sequences (no bit-parallel shortcut beyond 64
elements). An index whose only leaf holds every point computes no distance while it is
filled, and measures every point in a query.
"""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from _vireo import NearestNeighborsGNAT, Vector
from conftest import ROOT, brute_force_k, euclidean, make_index, run_in_thread, run_python
from vireo import metrics

# Long sequences make each native distance cost about a millisecond.
LONG = 900


def long_sequences(n, seed, length=LONG):
    rng = np.random.RandomState(seed)
    return rng.randint(0, 4, size=(n, length)).astype(float)


# The indexes below hold every point in their root leaf (a leaf one larger than the points):
# filling them needs no distance.


def test_other_threads_run_while_a_native_query_runs():
    index, _ = make_index(long_sequences(300, seed=1), metrics.levenshtein, max_num_pts_per_leaf=301)
    query = long_sequences(1, seed=2)[0]
    stamps = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        started = time.monotonic()
        index.nearest_k(query, 3)
        finished = time.monotonic()
    finally:
        done.set()
        ticker.join()
    during = [t for t in stamps if started < t < finished]
    # Holding the lock, the query would leave the ticker no turn at all until it returned.
    assert len(during) >= 5, (len(during), finished - started)


def test_two_indexes_queried_from_two_threads_answer_as_one_after_the_other():
    rng = np.random.RandomState(3)
    data = [rng.uniform(-1, 1, size=(3000, 6)) for _ in range(2)]
    queries = rng.uniform(-1, 1, size=(200, 6))
    indexes = []
    for points in data:
        index = NearestNeighborsGNAT(degree=8, max_num_pts_per_leaf=20)
        index.set_distance_function(metrics.euclidean)
        index.add_list(points)
        indexes.append(index)

    def answers(index):
        return [index.nearest_k(q, 5)[0] for q in queries]

    alone = [answers(index) for index in indexes]
    threads = [run_in_thread(lambda index=index: answers(index)) for index in indexes]
    for thread, _ in threads:
        thread.join()
    assert [outcome["result"] for _, outcome in threads] == alone
    for points, ids in zip(data, alone):
        for q, got in zip(queries[:20], ids):
            expected = brute_force_k(points.tolist(), list(q), 5, euclidean)
            assert [i for _, i in expected] == got


def test_a_stored_point_cannot_change_while_a_native_operation_reads_it():
    index, handles = make_index(long_sequences(200, seed=4), metrics.levenshtein, max_num_pts_per_leaf=201)
    stored = handles[17]
    before = list(stored)
    loose = Vector()
    thread, outcome = run_in_thread(lambda: index.nearest_k(long_sequences(1, seed=5)[0], 2))
    refusals = 0
    while thread.is_alive():
        try:
            stored.push_back(1.0)
        except RuntimeError as error:
            assert "while a native index operation is running" in str(error)
            refusals += 1
        else:
            stored.clear()  # it was not running yet, or already over: put the point back
            for value in before:
                stored.push_back(value)
        loose.push_back(2.0)  # a point no index stores can always change
        time.sleep(0.002)
    thread.join()
    assert "error" not in outcome, outcome
    assert refusals > 0
    assert list(stored) == before
    stored.push_back(3.0)  # once the operation is over, the point may change again
    assert len(stored) == len(before) + 1
    assert len(loose) > 0


def test_threads_that_drop_and_change_things_during_native_work_break_nothing():
    """Under the sanitizers this is the test that would show freed memory being read."""
    points = long_sequences(120, seed=6, length=300)
    index, handles = make_index(points, metrics.levenshtein, max_num_pts_per_leaf=len(points) + 1)
    queries = long_sequences(6, seed=7, length=300)

    def query():
        for q in queries:
            ids, arrays = index.nearest_k(q, 3)
            assert len(ids) == 3

    def meddle():
        for i, handle in enumerate(handles):
            try:
                handle.push_back(0.0) if i % 2 else handle.clear()
            except RuntimeError:
                pass
        handles.clear()  # the last Python references to the stored points go

    workers = [run_in_thread(query), run_in_thread(meddle)]
    for thread, outcome in workers:
        thread.join()
        assert "error" not in outcome, outcome
    # Whatever was refused, the index still holds every point and answers.
    assert index.size() == len(points)
    assert len(index.nearest_k(queries[0], 3)[0]) == 3


INTERRUPTED = r"""
import signal, sys, time
import numpy as np
from _vireo import NearestNeighborsGNAT
from vireo import metrics

rng = np.random.RandomState(8)
OPERATION = "{operation}"
index = NearestNeighborsGNAT(degree=4, max_num_pts_per_leaf=8)
index.set_distance_function(metrics.levenshtein)
first = rng.randint(0, 4, size=(30, 40)).astype(float)
if OPERATION != "add_list into an empty index":
    index.add_list(first)
before = index.size()
more = rng.randint(0, 4, size=(2500, 900)).astype(float)
if OPERATION == "query":
    leaf = NearestNeighborsGNAT(max_num_pts_per_leaf=5000)
    leaf.set_distance_function(metrics.levenshtein)
    leaf.add_list(more)
print("go", flush=True)
started = time.monotonic()
try:
    if OPERATION == "query":
        leaf.nearest_k(more[0], 2)
    else:
        index.add_list(more)
except KeyboardInterrupt:
    print("interrupted after %.3f s" % (time.monotonic() - started), flush=True)
else:
    print("not interrupted")
    sys.exit(1)
size = index.size()
if OPERATION == "add_list into an empty index":
    assert size == 0, size
else:
    assert before <= size < before + len(more), size
# every stored point is found by itself, with its own identifier
for point in index.list():
    point_id, found = index.nearest(point)
    assert list(found) == list(point)
index.add(first[0])
print("sound", size)
"""


@pytest.mark.parametrize("operation", ["add_list into an empty index", "add_list into a filled index", "query"])
def test_ctrl_c_interrupts_a_long_native_operation_and_leaves_the_index_sound(operation, tmp_path):
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED.format(operation=operation))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(ROOT, "tests"), env.get("PYTHONPATH", "")] if p)
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        for line in child.stdout:
            if line.startswith("go"):
                break
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    print(out)
    assert child.returncode == 0, out + err
    assert "interrupted after" in out and "sound" in out, out + err
    # The operation would run for many seconds; the interrupt cut it short.
    waited = float(out.split("interrupted after ")[1].split()[0])
    assert waited < 10, out


DAEMON_AT_EXIT = r"""
import threading, time
import numpy as np
from _vireo import NearestNeighborsGNAT
from vireo import metrics

def slow(a, b):
    time.sleep(0.0005)  # lets go of the interpreter lock inside the distance
    return abs(a[0] - b[0])

if "{distance}" == "python":
    index = NearestNeighborsGNAT(degree=3, max_num_pts_per_leaf=4)
    index.set_distance_function(slow)
    index.add_list([[float(i)] for i in range(40)])
    query = [3.5]
else:  # a native query that runs for a while without the lock
    points = np.random.RandomState(1).randint(0, 4, size=(300, 600)).astype(float)
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=1000)
    index.set_distance_function(metrics.levenshtein)
    index.add_list(points)
    query = points[0]

def forever():
    while True:
        index.nearest_k(query, 3)

threading.Thread(target=forever, daemon=True).start()
time.sleep(0.2)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("distance", ["python", "native"])
def test_a_program_may_end_while_a_daemon_thread_is_inside_a_query(distance):
    for _ in range(4):
        result = run_python(DAEMON_AT_EXIT.replace("{distance}", distance), timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Fatal Python error" not in result.stderr
        assert "exiting" in result.stdout


@pytest.mark.parametrize("first_call", ["main thread", "worker thread"])
def test_ctrl_c_reaches_a_native_operation_after_the_index_worked_on_another_thread(first_call):
    code = """
        import os, signal, threading, time
        import numpy as np, vireo
        words = np.random.default_rng(0).integers(0, 4, size=(250, 1000)).astype(float)
        index = vireo.NearestNeighborsGNAT(max_num_pts_per_leaf=8)
        index.set_distance_function(vireo.metrics.levenshtein)
        first = lambda: index.add_list(words[:50])
        if %r == "worker thread":
            worker = threading.Thread(target=first)
            worker.start()
            worker.join()
        else:
            first()
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            index.add_list(words[50:])
            print("finished")
        except KeyboardInterrupt:
            print("interrupted %%.2f" %% (time.monotonic() - start - 0.3))
    """ % first_call
    result = run_python(code, timeout=300)
    assert result.stdout.startswith("interrupted"), result.stdout + result.stderr
    # The pace of the checks follows the distance on every thread, so the signal is seen
    # after about 20 ms of evaluations; seconds would mean the checks fell behind.
    assert float(result.stdout.split()[1]) < 2.0, result.stdout


# Words so long that one edit distance between two of them takes a minute: only a check
# inside the evaluation lets Ctrl-C through in time. Four of them under degree 2 and leaf
# size 1 make an add that measures them against each other.
LONG_WORDS = """
import os, random, signal, threading, time
import vireo
rng = random.Random(5)
words = ["".join(rng.choice("ab") for _ in range(200_000)) for _ in range(6)]
index = vireo.Index("levenshtein", leaf_size=1, degree=2)
# Three points need no distance but each one's against itself, which is 0 for equal
# sequences without the edit table (else this alone would take minutes).
index.add(words[:3])
before = index.search("ab", 3)
ids = list(index.ids())
operation = {operation!r}
work = {{
    "add into an empty index": lambda: vireo.Index("levenshtein", leaf_size=1, degree=2).add(words[:4]),
    "add into a filled index": lambda: index.add(words[3:]),
    "search": lambda: index.search(words[5], 1),
}}[operation]
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    work()
    print("finished")
except KeyboardInterrupt:
    print("interrupted %.2f" % (time.monotonic() - start - 0.5))
# Nothing changed: the same points and ids, the same answers.
assert len(index) == 3 and list(index.ids()) == ids, (len(index), index.ids())
after = index.search("ab", 3)
assert (after[0] == before[0]).all() and (after[1] == before[1]).all(), (before, after)
"""


@pytest.mark.parametrize("operation", ["add into an empty index", "add into a filled index", "search"])
def test_ctrl_c_stops_one_long_edit_distance_and_changes_nothing(operation):
    result = run_python(LONG_WORDS.format(operation=operation), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("interrupted"), result.stdout + result.stderr
    # Without the check the signal waits for the edit table, about a minute.
    assert float(result.stdout.split()[1]) < 1.0, result.stdout
