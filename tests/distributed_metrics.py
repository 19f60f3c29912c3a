"""Metrics for test_distributed.py, in a module of their own: Dask workers import them by name,
so the tests folder has to be on the workers' path."""

import os
import threading
import time


def manhattan(a, b):
    return float(sum(abs(x - y) for x, y in zip(a, b)))


def manhattan_refusing_99(a, b):
    """The Manhattan distance, refusing every pair in which a point starts with 99."""
    if 99.0 in (a[0], b[0]):
        raise ValueError("a point starting with 99 is refused")
    return manhattan(a, b)


def manhattan_exiting_on_minus_one(a, b):
    """The Manhattan distance, except that a query whose first coordinate is -1 ends the
    process on the spot, on every worker it reaches: a task that keeps losing its workers."""
    if a[0] == -1.0:
        os._exit(17)
    return manhattan(a, b)


def manhattan_slow_on_77(a, b):
    """The Manhattan distance, 20 ms late for a query whose first coordinate is 77."""
    if a[0] == 77.0:
        time.sleep(0.02)
    return manhattan(a, b)


def manhattan_slow(a, b):
    """The Manhattan distance, a millisecond late: a search task that takes a while."""
    time.sleep(0.001)
    return manhattan(a, b)


# Set by a test to let manhattan_gated answer; until then it waits (30 s at most).
GATE = threading.Event()


def manhattan_gated(a, b):
    """The Manhattan distance, once GATE is set: tasks that are held running on purpose."""
    GATE.wait(30)
    return manhattan(a, b)


def levenshtein(a, b):
    """The edit distance of two sequences (of characters or numbers), in Python."""
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return float(previous[-1])


# Seen once by manhattan_gated_by_file in this process: later calls need not look again.
_FILE_GATE_OPEN = []


def manhattan_gated_by_file(a, b):
    """The Manhattan distance, once the file named by the environment variable
    VIREO_GATE_FILE exists (60 s at most): a gate that a test opens for worker processes on
    other hosts, which share its file system but not its memory."""
    if not _FILE_GATE_OPEN:
        path = os.environ.get("VIREO_GATE_FILE", "")
        deadline = time.monotonic() + 60
        while path and not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)
        _FILE_GATE_OPEN.append(True)
    return manhattan(a, b)
