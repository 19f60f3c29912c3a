"""_vireo side by side with other exact nearest-neighbor searches: same data, same Python
distance, same queries, one run.

For every workload:

1. sweep: counted runs of _vireo over a small grid of degree and leaf capacity; the
   configuration with the fewest distance calls per query becomes the "best of sweep" row;
   native sweep: timed runs of _vireo with the native metric (vireo.metrics) over a grid of
   its own; the configuration with the least query time becomes the "native (best of sweep)"
   row (a native call costs some 50 times less than a Python one, so the search's own work
   weighs more, and the fewest calls need not be the fastest). Where that configuration is
   neither _vireo row's, a row "_vireo (native best's parameters)" runs it with the Python
   callable, the same index as the native best;
2. counted pass, one implementation after the other: the index is built and queried with the
   distance wrapped in the counting wrapper (counting.py): build calls, calls per query, and
   the answers, which are checked against the exact reference (workloads.py). For a native
   row the wrapper goes around the native metric itself, which is then called from Python:
   the same function on the same coordinates, so the same distances, the same tree and the
   same search as inside the index. The native index (no wrapper) is then built and queried
   too; its answers must be exact and, query by query, those of the counted index (up to the
   choice among equally distant points). Before the native rows run, the native metric is
   checked against the workload's distance on a sample of pairs (check_native_metric);
3. timed pass: every index is built again from the same inputs with the plain callable (each
   build timed once), then the query phases are timed in interleaved rounds, each round
   running every implementation once; the fastest round counts. The work is that of the
   counted pass: the peers are deterministic, and _vireo differs only in its rotation counter
   (it has advanced differently when a phase starts), which moves its calls per query by
   well under 0.1 %;
4. memory: a fresh child process builds each index again (memory.py). The children import
   copies of the _vireo and _vireo_metrics binaries and of the vireo package made at the start
   of the run (module_snapshot), so a rebuild during the run cannot reach them.

Slow implementations do not run every query: each query phase of the counted pass stops when
its time budget is spent, and the timed rounds then run the same prefix of the query list
(further rounds only while the budget lasts). The _vireo rows always run every query. Ratios
to _vireo compare the same prefix.

Usage: python benchmarks/peers.py [--quick] [--words FILE] [--out FILE] (run.py runs it with
the bridge and writes the report)
"""

import argparse
import contextlib
import gc
import json
import math
import os
import pickle
import random
import shutil
import subprocess
import sys
import tempfile
import time

import _vireo
import _vireo_metrics
import implementations  # puts the vireo package of this source tree on the path
import vireo
import workloads
from counting import CountingDistance

HERE = os.path.dirname(os.path.abspath(__file__))


class Settings:
    def __init__(self, quick=False, words_path=workloads.DEFAULT_WORDS, memory="all"):
        self.quick = quick
        self.words_path = words_path
        self.memory = memory  # "all", "vireo" (the default _vireo row only) or "none"
        self.phase_budget = 0.15 if quick else 3.0  # seconds per query phase and pass
        self.repetitions = 1 if quick else 5  # interleaved timed rounds; the fastest counts
        self.warm_up_queries = 3  # untimed queries before an implementation's first timed round
        # A leaf splits only when it holds more points than its capacity and than its degree,
        # so with a large degree small capacities coincide: the grid stops at 10.
        self.sweep_degrees = (8, 16) if quick else (8, 16, 32, 64)
        self.sweep_leaf_capacities = (10, 50)
        self.sweep_queries = 10 if quick else 50
        # The native sweep is timed, not counted: a native query costs microseconds, so the
        # grid is wider and every configuration is timed in interleaved rounds.
        self.native_sweep_degrees = (8, 16, 32, 64)
        self.native_sweep_leaf_capacities = (4, 10, 50, 100)
        self.native_sweep_rounds = 1 if quick else 3
        # The Python callable with the native best's parameters (the speed-up of the native best
        # over the same index): the full run only.
        self.native_best_with_python = not quick


# --- running queries ----------------------------------------------------------------------


def _chunks(implementation, query_count):
    step = 10 if implementation.batch else 1
    for start in range(0, query_count, step):
        yield list(range(start, min(start + step, query_count)))


def _ask(implementation, index, workload, kind, parameter, query_ids):
    if kind == "knn":
        return implementation.knn(index, workload, query_ids, parameter)
    return implementation.radius(index, workload, query_ids, parameter)


def counted_queries(implementation, index, counter, workload, kind, parameter, budget, limit=None):
    """Run queries in order until all are done or the budget is spent: (calls per chunk,
    sizes of the chunks, answers)."""
    query_count = len(workload.queries_lists) if limit is None else limit
    calls, sizes, answers = [], [], []
    start = time.perf_counter()
    for query_ids in _chunks(implementation, query_count):
        counter.calls = 0
        answers.extend(_ask(implementation, index, workload, kind, parameter, query_ids))
        calls.append(counter.calls)
        sizes.append(len(query_ids))
        if time.perf_counter() - start >= budget:
            break
    return calls, sizes, answers


def timed_queries(implementation, index, workload, kind, parameter, query_count):
    """ns per chunk of one pass over the first query_count queries."""
    gc.collect()
    times = []
    for query_ids in _chunks(implementation, query_count):
        begin = time.perf_counter_ns()
        _ask(implementation, index, workload, kind, parameter, query_ids)
        times.append(time.perf_counter_ns() - begin)
    return times


# --- checking answers ---------------------------------------------------------------------


def check_answers(workload, kind, parameter, label, answers):
    """Compare with the exact reference. k-nearest: the sorted distances of the answer must
    equal the k smallest distances (ties make several id sets right). Radius: the same ids."""
    reference = workload.reference()
    wrong = []
    for query_id, ids in enumerate(answers):
        ids = [int(i) for i in ids]
        query = workload.queries_lists[query_id]
        if kind == "knn":
            expected = reference["knn"][query_id][:parameter]
            got = sorted(workload.distance(query, workload.points_lists[i]) for i in ids)
            right = got == expected and len(set(ids)) == len(ids)
        else:
            right = len(set(ids)) == len(ids) and set(ids) == reference["radius"][label][query_id]
        if not right:
            wrong.append(query_id)
    result = {"exact": not wrong, "checked": len(answers), "wrong": len(wrong)}
    if wrong:
        result["first_wrong_query"] = wrong[0]
    return result


# --- one implementation on one workload -----------------------------------------------------


def module_snapshot(directory):
    """Copies of what this process imported, for the child processes: the _vireo and
    _vireo_metrics binaries and the vireo package. A rebuild of the modules (or an edit of the
    package) during a long run must not reach them. Returns the children's environment, with
    the copies first on PYTHONPATH."""
    for module in (_vireo, _vireo_metrics):
        shutil.copy2(module.__file__, os.path.join(directory, os.path.basename(module.__file__)))
    package = os.path.dirname(os.path.abspath(vireo.__file__))
    shutil.copytree(package, os.path.join(directory, "vireo"), ignore=shutil.ignore_patterns("__pycache__"))
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [directory, environment.get("PYTHONPATH")]))
    return environment


def _memory_in_child(implementation, workload_file, environment):
    command = [
        sys.executable,
        os.path.join(HERE, "memory.py"),
        workload_file,
        implementation.name,
        json.dumps(implementation.params),
    ]
    try:
        finished = subprocess.run(command, capture_output=True, text=True, timeout=900, check=True, env=environment)
        return json.loads(finished.stdout)
    except (subprocess.SubprocessError, ValueError) as error:
        return {"error": str(error)}


def counted_pass(implementation, workload, settings):
    """Build with the counting wrapper, run every query phase within its budget, check the
    answers. Returns the implementation's result row (times are added by timed_pass).

    A native row's wrapper goes around the native metric, called from Python: the same
    distances as inside the index, so the same tree and search. The native index itself is
    then built and asked the same queries in the same order (so its rotation counter moves
    alike); its answers are the ones checked, and they must be the counted index's, up to ties
    (_check_native_index)."""
    implementation.load()
    inputs = implementation.prepare(workload)
    counter = CountingDistance(implementation.adapt(workload, workload.distance))
    row = implementation.describe()
    row["queries"] = {}
    index = implementation.build(inputs, counter)
    row["build_calls"] = counter.calls
    counted_answers = {}
    for label, kind, parameter in workload.query_kinds():
        if kind == "knn" and not implementation.knn_supported:
            continue
        # The _vireo rows are the reference of every ratio: they always run every query.
        budget = math.inf if isinstance(implementation, implementations.Vireo) else settings.phase_budget
        calls, sizes, answers = counted_queries(implementation, index, counter, workload, kind, parameter, budget)
        counted_answers[label] = answers
        row["queries"][label] = {
            "kind": kind,
            "parameter": parameter,
            "query_count": sum(sizes),
            "chunk_sizes": sizes,
            "chunk_calls": calls,
            "calls_per_query": sum(calls) / sum(sizes),
            "agreement": check_answers(workload, kind, parameter, label, answers),
        }
    del index
    gc.collect()
    if implementation.native:
        _check_native_index(implementation, inputs, workload, row, counted_answers)
    return row


def _check_native_index(implementation, inputs, workload, row, counted_answers):
    """Build the native index (no wrapper: every distance in C++), ask it every query of the
    counted pass in the same order, check its answers and compare them with the counted
    index's. They must hold the same points, except that equally distant points may come in
    another order and, at the k-th place, be another of the equally distant points: the
    search breaks ties by the points' memory addresses, so two indexes built alike, even with
    the same callable, do so too (with the same calls). Those answers are counted apart."""
    metric = implementation.adapt(workload, workload.distance)
    index = implementation.build(inputs, metric)
    for label, kind, parameter in workload.query_kinds():
        entry = row["queries"].get(label)
        if entry is None:
            continue
        answers = _ask(implementation, index, workload, kind, parameter, list(range(entry["query_count"])))
        entry["agreement"] = check_answers(workload, kind, parameter, label, answers)
        differing = ties = 0
        for query_id, (ours, counted) in enumerate(zip(answers, counted_answers[label])):
            ours, counted = list(map(int, ours)), list(map(int, counted))
            if ours == counted:
                continue
            if kind == "knn":
                query = workload.queries_lists[query_id]
                same = sorted(metric(query, workload.points_lists[i]) for i in ours) == sorted(
                    metric(query, workload.points_lists[i]) for i in counted
                )
            else:
                same = sorted(ours) == sorted(counted)
            differing += not same
            ties += same
        entry["same_answers_as_counted"] = not differing
        entry["ties_differ_from_counted"] = ties
        if differing:
            entry["differing_from_counted"] = differing
    del index
    gc.collect()


def check_native_metric(workload, points_per_query=100, seed=workloads.DATA_SEED):
    """The native metric against the workload's own distance on a sample: every query with
    points_per_query random points and with every point of its radius answers (the near
    pairs, which decide the answers). Words: rapidfuzz's Levenshtein on the strings (the
    pure-Python one without rapidfuzz) against the native one on the lists of code points,
    which must be equal. Vectors: math.dist against the native euclidean, which may differ by
    rounding: at most 4 units in the last place. Raises AssertionError otherwise."""
    metric = implementations.VireoNative.metric_for(workload)
    rng = random.Random(seed)
    reference = workload.reference()
    text = lambda codes: "".join(map(chr, map(int, codes)))  # noqa: E731
    pairs = identical = 0
    worst_ulps = 0.0
    for query_id, query in enumerate(workload.queries_lists):
        near = set().union(*(sets[query_id] for sets in reference["radius"].values()))
        chosen = sorted(near) + rng.sample(range(workload.size), min(points_per_query, workload.size))
        for point_id in chosen:
            point = workload.points_lists[point_id]
            native = metric(query, point)
            if workload.kind == "words":
                expected = workload.distance(text(query), text(point))
                assert native == expected, (
                    f"{workload.name}: native {metric.name} {native} != {workload.distance_name} {expected} "
                    f"for {text(query)!r} and {text(point)!r}"
                )
            else:
                expected = workload.distance(query, point)
                ulps = abs(native - expected) / math.ulp(max(abs(expected), 1e-300))
                assert ulps <= 4, (
                    f"{workload.name}: native {metric.name} {native!r} != {workload.distance_name} {expected!r} "
                    f"(query {query_id}, point {point_id})"
                )
                worst_ulps = max(worst_ulps, ulps)
            pairs += 1
            identical += native == expected
    return {
        "metric": f"vireo.metrics.{metric.name}",
        "against": workload.distance_name + (" on the strings" if workload.kind == "words" else ""),
        "pairs": pairs,
        "identical": identical,
        "worst_ulps": worst_ulps,
    }


def timed_pass(implementations_, rows, workload, settings, probes=()):
    """Build every index again with the plain callable (each build timed), then time the query
    phases in interleaved rounds: every round runs each implementation once, so that a change
    in the machine's speed during the run hits all of them alike. The fastest round counts;
    an implementation whose rounds have used up the budget sits out the later rounds."""
    indexes = []
    for implementation, row in zip(implementations_, rows):
        inputs = implementation.prepare(workload)
        plain = implementation.adapt(workload, workload.distance)
        gc.collect()
        begin = time.perf_counter_ns()
        indexes.append(implementation.build(inputs, plain))
        row["build_ns"] = time.perf_counter_ns() - begin
    for label, kind, parameter in workload.query_kinds():
        spent = [0.0] * len(rows)
        for round_number in range(settings.repetitions):
            for probe in probes:
                probe.measure()
            for position, (implementation, row, index) in enumerate(zip(implementations_, rows, indexes)):
                entry = row["queries"].get(label)
                if entry is None or (round_number > 0 and spent[position] >= settings.phase_budget):
                    continue
                if round_number == 0:
                    warm_up = list(range(min(settings.warm_up_queries, entry["query_count"])))
                    _ask(implementation, index, workload, kind, parameter, warm_up)
                times = timed_queries(implementation, index, workload, kind, parameter, entry["query_count"])
                spent[position] += sum(times) / 1e9
                if "chunk_ns" not in entry or sum(times) < sum(entry["chunk_ns"]):
                    entry["chunk_ns"] = times
                entry["timed_rounds"] = round_number + 1
        for row in rows:
            entry = row["queries"].get(label)
            if entry is not None:
                entry["ns_per_query"] = sum(entry["chunk_ns"]) / entry["query_count"]
                calls = entry["calls_per_query"]
                entry["ns_per_call"] = entry["ns_per_query"] / calls if calls else None
    del indexes
    gc.collect()


class BridgeProbe:
    """_vireo's cost per distance call on this workload's own points, queries and callable:
    queries on an index whose root leaf holds L points (exactly L calls each) minus the same
    queries on a one-point index (1 call), per call, as in bridge.py. It runs once in every
    timed round, so that it sees the machine as the timed queries do. With a native metric
    (distance), the leaf queries are repeated (leaf_repetitions), being some 50 times faster."""

    def __init__(self, workload, leaf_size=1000, query_count=5, distance=None, leaf_repetitions=1):
        self.leaf_size = min(leaf_size, workload.size)
        self.leaf_repetitions = leaf_repetitions
        distance = workload.distance if distance is None else distance
        points = workload.points_array if workload.kind == "vector" else workload.points_lists
        self.queries = (list(workload.queries_array) if workload.kind == "vector" else workload.queries_lists)[:query_count]
        self.leaf = self._single_leaf(points[: self.leaf_size], distance)
        self.one = self._single_leaf(points[:1], distance)
        self.best = None

    @staticmethod
    def _single_leaf(points, distance):
        index = _vireo.NearestNeighborsGNAT(degree=8, max_num_pts_per_leaf=len(points))
        index.set_distance_function(distance)
        index.add_list(points)
        return index

    def _time(self, index, repetitions=1):
        begin = time.perf_counter_ns()
        for _ in range(repetitions):
            for query in self.queries:
                index.nearest_k(query, 1)
        return (time.perf_counter_ns() - begin) / (repetitions * len(self.queries))

    def measure(self):
        per_call = (self._time(self.leaf, self.leaf_repetitions) - self._time(self.one, 20)) / (self.leaf_size - 1)
        self.best = per_call if self.best is None else min(self.best, per_call)
        return per_call


NATIVE_BEST_WITH_PYTHON = "_vireo (native best's parameters)"


def wants_memory(implementation, settings):
    if implementation.name == NATIVE_BEST_WITH_PYTHON:
        return False  # the tree of the native best row, which is measured
    if settings.memory == "all":
        return True
    return settings.memory == "vireo" and implementation.name == "_vireo (default)"


def _summary_line(workload, result):
    parts = [f"  {workload.name:15} {result['name']:26} build {result['build_ns'] / 1e9:7.3f} s {result['build_calls']:>9} calls"]
    for label, entry in result["queries"].items():
        mark = "" if entry["agreement"]["exact"] else " WRONG"
        parts.append(f"{label} {entry['ns_per_query'] / 1e3:9.1f} us {entry['calls_per_query']:9.1f} calls{mark}")
    return " | ".join(parts)


# --- the parameter sweep --------------------------------------------------------------------


def sweep(workload, settings, log=print):
    """Counted runs of _vireo over a small grid of degree and leaf capacity on the first
    queries; the best is the one with the fewest distance calls per query, summed over the
    workload's query kinds (calls are deterministic and are what a query's time is made of)."""
    configurations = []
    for degree in settings.sweep_degrees:
        for leaf_capacity in settings.sweep_leaf_capacities:
            implementation = implementations.Vireo("_vireo (sweep)", implementations.Vireo.params_for(degree, leaf_capacity))
            inputs = implementation.prepare(workload)
            counter = CountingDistance(workload.distance)
            index = implementation.build(inputs, counter)
            entry = {"degree": degree, "leaf_capacity": leaf_capacity, "params": implementation.params}
            entry["build_calls"] = counter.calls
            entry["calls_per_query"] = {}
            limit = min(settings.sweep_queries, len(workload.queries_lists))
            for label, kind, parameter in workload.query_kinds():
                calls, sizes, _ = counted_queries(implementation, index, counter, workload, kind, parameter, float("inf"), limit)
                entry["calls_per_query"][label] = sum(calls) / sum(sizes)
            entry["score"] = sum(entry["calls_per_query"].values())
            configurations.append(entry)
            del index
    best = min(configurations, key=lambda entry: entry["score"])
    log(f"  {workload.name:15} sweep: best degree {best['degree']}, leaf capacity {best['leaf_capacity']}")
    return {"configurations": configurations, "best": best, "queries": settings.sweep_queries}


def native_sweep(workload, settings, log=print):
    """Timed runs of _vireo with the native metric over a grid of degree and leaf capacity
    on the first queries; the best is the one with the least query time, summed over the
    workload's query kinds (the fastest of interleaved rounds, each round running every
    configuration once). Calls are not counted here: counting needs the metric called from
    Python, and it is the time that decides."""
    limit = min(settings.sweep_queries, len(workload.queries_lists))
    configurations, indexes = [], []
    for degree in settings.native_sweep_degrees:
        for leaf_capacity in settings.native_sweep_leaf_capacities:
            params = implementations.Vireo.params_for(degree, leaf_capacity)
            implementation = implementations.VireoNative("_vireo native (sweep)", params)
            inputs = implementation.prepare(workload)
            metric = implementation.adapt(workload, workload.distance)
            begin = time.perf_counter_ns()
            index = implementation.build(inputs, metric)
            build_ns = time.perf_counter_ns() - begin
            entry = {"degree": degree, "leaf_capacity": leaf_capacity, "params": params, "build_ns": build_ns}
            entry["ns_per_query"] = {}
            configurations.append(entry)
            indexes.append((implementation, index))
    for round_number in range(settings.native_sweep_rounds):
        gc.collect()  # once a round: a collection of the workload's lists takes longer than a native query phase
        for entry, (implementation, index) in zip(configurations, indexes):
            for label, kind, parameter in workload.query_kinds():
                if round_number == 0:
                    warm_up = list(range(min(settings.warm_up_queries, limit)))
                    _ask(implementation, index, workload, kind, parameter, warm_up)
                begin = time.perf_counter_ns()
                for query_id in range(limit):
                    _ask(implementation, index, workload, kind, parameter, [query_id])
                ns_per_query = (time.perf_counter_ns() - begin) / limit
                entry["ns_per_query"][label] = min(ns_per_query, entry["ns_per_query"].get(label, math.inf))
    del indexes
    gc.collect()
    for entry in configurations:
        entry["score"] = sum(entry["ns_per_query"].values())
    best = min(configurations, key=lambda entry: entry["score"])
    log(f"  {workload.name:15} native sweep: best degree {best['degree']}, leaf capacity {best['leaf_capacity']}")
    return {
        "configurations": configurations,
        "best": best,
        "queries": limit,
        "rounds": settings.native_sweep_rounds,
    }


# --- everything -------------------------------------------------------------------------------


def make_workloads(settings):
    made = [workloads.digits(settings.quick)]
    made += [workloads.uniform(size, settings.quick) for size in workloads.uniform_sizes(settings.quick)]
    if os.path.exists(settings.words_path):
        made.append(workloads.words(settings.words_path, settings.quick))
    return made


def speed_probe():
    """ns per call of a plain Python loop of math.dist over lists of 8 floats: a yardstick of
    the machine's speed at the moment (shared machines drift)."""
    point, other = [0.5] * 8, [0.25] * 8
    best = float("inf")
    for _ in range(5):
        begin = time.perf_counter_ns()
        for _ in range(20_000):
            math.dist(point, other)
        best = min(best, (time.perf_counter_ns() - begin) / 20_000)
    return best


def _choose(workload, swept, native_swept, settings):
    """The implementations of one workload, in the order of its rows: the _vireo rows with the
    Python callable (default, best of sweep, and, in the full run, the native best's
    parameters when they are neither), the native rows, then every peer that supports the
    workload."""
    python_default = implementations.Vireo()
    python_best = implementations.Vireo("_vireo (best of sweep)", swept["best"]["params"])
    chosen = [python_default, python_best]
    native_params = native_swept["best"]["params"]
    if settings.native_best_with_python and native_params not in (python_default.params, python_best.params):
        chosen.append(implementations.Vireo(NATIVE_BEST_WITH_PYTHON, native_params))
    chosen += [
        implementations.VireoNative(),
        implementations.VireoNative("_vireo native (best of sweep)", native_params),
    ]
    return chosen + [implementation for implementation in implementations.peers() if implementation.supports(workload)]


def run_workload(workload, settings, environment, log=print):
    stages = {}
    clock = time.perf_counter()

    def stage(name):
        nonlocal clock
        now = time.perf_counter()
        stages[name] = now - clock
        clock = now

    workload.reference()
    # The workload's points, queries and reference answers live as long as the workload: a
    # collection need not walk them (it would take some 50 ms, and the driver collects before
    # every timed phase).
    gc.collect()
    gc.freeze()
    described = workload.describe()
    log(f"{workload.name}: {described['points']} points, {described['queries']} queries, {workload.distance_name}")
    probe_before = speed_probe()
    stage("reference")
    swept = sweep(workload, settings, log)
    stage("sweep")
    native_metric = check_native_metric(workload)
    native_swept = native_sweep(workload, settings, log)
    stage("native sweep")
    chosen = _choose(workload, swept, native_swept, settings)
    rows = [counted_pass(implementation, workload, settings) for implementation in chosen]
    stage("counted")
    probe = BridgeProbe(workload)
    native_probe = BridgeProbe(workload, distance=implementations.VireoNative.metric_for(workload), leaf_repetitions=20)
    timed_pass(chosen, rows, workload, settings, (probe, native_probe))
    stage("timed")
    with tempfile.TemporaryDirectory() as directory:
        workload_file = os.path.join(directory, "workload.pickle")
        with open(workload_file, "wb") as handle:
            pickle.dump(workload, handle)
        for implementation, row in zip(chosen, rows):
            wanted = wants_memory(implementation, settings)
            row["memory"] = _memory_in_child(implementation, workload_file, environment) if wanted else None
            log(_summary_line(workload, row))
    stage("memory")
    gc.unfreeze()
    return {
        "workload": described,
        "sweep": swept,
        "native_sweep": native_swept,
        "native_metric_check": native_metric,
        "rows": rows,
        "speed_probe_ns": {"before": probe_before, "after": speed_probe()},
        "bridge_probe": {"ns_per_call": probe.best, "leaf_size": probe.leaf_size, "queries": len(probe.queries)},
        "native_probe": {
            "ns_per_call": native_probe.best,
            "leaf_size": native_probe.leaf_size,
            "queries": len(native_probe.queries),
            "metric": f"vireo.metrics.{implementations.VireoNative.metric_for(workload).name}",
        },
        "seconds": sum(stages.values()),
        "stage_seconds": stages,
    }


def run(quick=False, words_path=workloads.DEFAULT_WORDS, memory=None, log=print, environment=None):
    """Every workload. environment: the child processes' environment from module_snapshot,
    made by the caller at the start of its run; without it a snapshot is made here."""
    with contextlib.ExitStack() as stack:
        if environment is None:
            environment = module_snapshot(stack.enter_context(tempfile.TemporaryDirectory()))
        return _run(Settings(quick, words_path, memory or ("vireo" if quick else "all")), environment, log)


def _run(settings, environment, log):
    words_found = os.path.exists(settings.words_path)
    results = {
        "settings": {
            "quick": settings.quick,
            "phase_budget_s": settings.phase_budget,
            "timed_repetitions": settings.repetitions,
            "memory": settings.memory,
            "words": settings.words_path if words_found else None,
            "timing": "plain callable (no counter); calls counted in a separate, identical counted pass",
            "native_sweep_rounds": settings.native_sweep_rounds,
        },
        "workloads": [],
    }
    if not words_found:
        log(f"words: {settings.words_path} not found, the words workload is skipped")
    for workload in make_workloads(settings):
        results["workloads"].append(run_workload(workload, settings, environment, log))
    return results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--words", default=workloads.DEFAULT_WORDS)
    parser.add_argument("--out", default=None, help="write the results as JSON to this file")
    args = parser.parse_args(argv)
    results = run(args.quick, args.words)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
