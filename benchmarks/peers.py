"""_vireo side by side with other exact nearest-neighbor searches: same data, same Python
distance, same queries, one run.

For every workload:

1. sweep: counted runs of _vireo over a small grid of degree and leaf capacity; the
   configuration with the fewest distance calls per query becomes the "best of sweep" row;
2. counted pass, one implementation after the other: the index is built and queried with the
   distance wrapped in the counting wrapper (counting.py): build calls, calls per query, and
   the answers, which are checked against the exact reference (workloads.py);
3. timed pass: every index is built again from the same inputs with the plain callable (each
   build timed once), then the query phases are timed in interleaved rounds, each round
   running every implementation once; the fastest round counts. The work is that of the
   counted pass: the peers are deterministic, and _vireo differs only in its rotation counter
   (it has advanced differently when a phase starts), which moves its calls per query by
   well under 0.1 %;
4. memory: a fresh child process builds each index again (memory.py).

Slow implementations do not run every query: each query phase of the counted pass stops when
its time budget is spent, and the timed rounds then run the same prefix of the query list
(further rounds only while the budget lasts). The _vireo rows always run every query. Ratios
to _vireo compare the same prefix.

Usage: python benchmarks/peers.py [--quick] [--words FILE] [--out FILE] (run.py runs it with
the bridge and writes the report)
"""

import argparse
import gc
import json
import math
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

import _vireo
import implementations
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


def _module_snapshot(directory):
    """A copy of the _vireo binary this process loaded, for the child processes: a rebuild of
    the module during a long run must not reach them."""
    shutil.copy2(_vireo.__file__, os.path.join(directory, os.path.basename(_vireo.__file__)))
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
    answers. Returns the implementation's result row (times are added by timed_pass)."""
    implementation.load()
    inputs = implementation.prepare(workload)
    counter = CountingDistance(implementation.adapt(workload, workload.distance))
    row = implementation.describe()
    row["queries"] = {}
    index = implementation.build(inputs, counter)
    row["build_calls"] = counter.calls
    for label, kind, parameter in workload.query_kinds():
        if kind == "knn" and not implementation.knn_supported:
            continue
        # The _vireo rows are the reference of every ratio: they always run every query.
        budget = math.inf if isinstance(implementation, implementations.Vireo) else settings.phase_budget
        calls, sizes, answers = counted_queries(implementation, index, counter, workload, kind, parameter, budget)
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
    return row


def timed_pass(implementations_, rows, workload, settings, probe=None):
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
            if probe is not None:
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
    timed round, so that it sees the machine as the timed queries do."""

    def __init__(self, workload, leaf_size=1000, query_count=5):
        self.leaf_size = min(leaf_size, workload.size)
        points = workload.points_array if workload.kind == "vector" else workload.points_lists
        self.queries = (list(workload.queries_array) if workload.kind == "vector" else workload.queries_lists)[:query_count]
        self.leaf = self._single_leaf(points[: self.leaf_size], workload.distance)
        self.one = self._single_leaf(points[:1], workload.distance)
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
        per_call = (self._time(self.leaf) - self._time(self.one, 20)) / (self.leaf_size - 1)
        self.best = per_call if self.best is None else min(self.best, per_call)
        return per_call


def wants_memory(implementation, settings):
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


def run_workload(workload, settings, log=print):
    stages = {}
    clock = time.perf_counter()

    def stage(name):
        nonlocal clock
        now = time.perf_counter()
        stages[name] = now - clock
        clock = now

    workload.reference()
    described = workload.describe()
    log(f"{workload.name}: {described['points']} points, {described['queries']} queries, {workload.distance_name}")
    probe_before = speed_probe()
    stage("reference")
    swept = sweep(workload, settings, log)
    stage("sweep")
    chosen = [
        implementations.Vireo(),
        implementations.Vireo("_vireo (best of sweep)", swept["best"]["params"]),
    ] + [implementation for implementation in implementations.peers() if implementation.supports(workload)]
    rows = [counted_pass(implementation, workload, settings) for implementation in chosen]
    stage("counted")
    probe = BridgeProbe(workload)
    timed_pass(chosen, rows, workload, settings, probe)
    stage("timed")
    with tempfile.TemporaryDirectory() as directory:
        environment = _module_snapshot(directory)
        workload_file = os.path.join(directory, "workload.pickle")
        with open(workload_file, "wb") as handle:
            pickle.dump(workload, handle)
        for implementation, row in zip(chosen, rows):
            wanted = wants_memory(implementation, settings)
            row["memory"] = _memory_in_child(implementation, workload_file, environment) if wanted else None
            log(_summary_line(workload, row))
    stage("memory")
    return {
        "workload": described,
        "sweep": swept,
        "rows": rows,
        "speed_probe_ns": {"before": probe_before, "after": speed_probe()},
        "bridge_probe": {"ns_per_call": probe.best, "leaf_size": probe.leaf_size, "queries": len(probe.queries)},
        "seconds": sum(stages.values()),
        "stage_seconds": stages,
    }


def run(quick=False, words_path=workloads.DEFAULT_WORDS, memory=None, log=print):
    settings = Settings(quick, words_path, memory or ("vireo" if quick else "all"))
    results = {
        "settings": {
            "quick": quick,
            "phase_budget_s": settings.phase_budget,
            "timed_repetitions": settings.repetitions,
            "memory": settings.memory,
            "words": words_path if os.path.exists(words_path) else None,
            "timing": "plain callable (no counter); calls counted in a separate, identical counted pass",
        },
        "workloads": [],
    }
    if not os.path.exists(words_path):
        log(f"words: {words_path} not found, the words workload is skipped")
    for workload in make_workloads(settings):
        results["workloads"].append(run_workload(workload, settings, log))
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
