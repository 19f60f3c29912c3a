"""Derived figures, the Markdown table, the summary and the plot of a benchmark run's results."""

MIB = 1024 * 1024
SPEED_UP_TARGET = 10.0  # native over the same index with the Python callable, digits and words
SPEED_UP_WORKLOADS = ("digits", "words")
PYTHON_DEFAULT = "_vireo (default)"
PYTHON_BEST = "_vireo (best of sweep)"
NATIVE_DEFAULT = "_vireo native (default)"
NATIVE_BEST = "_vireo native (best of sweep)"
NATIVE_BEST_WITH_PYTHON = "_vireo (native best's parameters)"


def _ours(row):
    return row["name"].startswith("_vireo")


def _native(row):
    return bool(row.get("native"))


def _row(workload, name):
    return next((row for row in workload["rows"] if row["name"] == name), None)


def _python_twin(workload, native_row):
    """The _vireo row with the Python callable and the native row's parameters: the same index."""
    for row in workload["rows"]:
        if _ours(row) and not _native(row) and row["params"] == native_row["params"]:
            return row
    return None


def _exact(row, label):
    return label in row["queries"] and row["queries"][label]["agreement"]["exact"]


# --- derived figures --------------------------------------------------------------------------


def _prefix_mean(values, sizes, query_count):
    """(mean per query, queries used) over the whole chunks within the first query_count
    queries of per-chunk values."""
    total = done = 0
    for value, size in zip(values, sizes):
        if done + size > query_count:
            break
        total, done = total + value, done + size
    return (total / done if done else None), done


def _same_queries_ratio(entry, base):
    """(time ratio, calls ratio, queries) of one query phase over another, on the first
    queries that both ran."""
    limit = min(entry["query_count"], base["query_count"])
    own_time, used = _prefix_mean(entry["chunk_ns"], entry["chunk_sizes"], limit)
    own_calls, _ = _prefix_mean(entry["chunk_calls"], entry["chunk_sizes"], limit)
    base_time, _ = _prefix_mean(base["chunk_ns"], base["chunk_sizes"], used)
    base_calls, _ = _prefix_mean(base["chunk_calls"], base["chunk_sizes"], used)
    return {
        "time": own_time / base_time if own_time is not None and base_time else None,
        "calls": own_calls / base_calls if own_calls is not None and base_calls else None,
        "queries": used,
    }


def _ratios_to(row, reference):
    ratios = {
        "build_time": row["build_ns"] / reference["build_ns"] if reference["build_ns"] else None,
        "build_calls": row["build_calls"] / reference["build_calls"] if reference["build_calls"] else None,
    }
    for label, entry in row["queries"].items():
        ratios[label] = _same_queries_ratio(entry, reference["queries"][label])
    return ratios


def add_ratios(workload):
    """Every row's time and calls as a multiple of _vireo (default)'s on the same queries, and
    as multiples of each native row's (ratio_to_native, by the native row's name)."""
    rows = workload["rows"]
    natives = [row for row in rows if _native(row)]
    for row in rows:
        row["ratio_to_vireo"] = _ratios_to(row, rows[0])
        row["ratio_to_native"] = {native["name"]: _ratios_to(row, native) for native in natives}


def _bridge_row(bridge, dimension, callable_name):
    for row in bridge["rows"]:
        if row["dimension"] == dimension and row["callable"] == callable_name:
            return row
    return None


def bookkeeping(results):
    """Share of _vireo's query time not spent in distance calls, per workload:
    (query time - calls x bridge cost) / query time. The bridge cost is the workload's own
    probe (its points, queries and callable, measured in every timed round); for math.dist the
    share with bridge.py's figure for the same dimension is given too."""
    shares = {}
    for workload in results["peers"]["workloads"]:
        described = workload["workload"]
        python_probe = workload.get("bridge_probe", {}).get("ns_per_call")
        native_probe = workload.get("native_probe", {}).get("ns_per_call")
        python_bridge_row = None
        if described["kind"] == "vector" and described["distance"] == "math.dist":
            python_bridge_row = _bridge_row(results["bridge"], described["dimension"], "math.dist")
        per_row = {}
        for row in workload["rows"]:
            if not _ours(row):
                continue
            # A native row's calls cost what the native probe measures; the bridge table is
            # about Python callables.
            probe = native_probe if _native(row) else python_probe
            bridge_row = None if _native(row) else python_bridge_row
            per_kind = {}
            for label, entry in row["queries"].items():
                time_ns, calls = entry["ns_per_query"], entry["calls_per_query"]
                per_kind[label] = {
                    "ns_per_query": time_ns,
                    "calls_per_query": calls,
                    "probe_ns_per_call": probe,
                    "share": None if probe is None else (time_ns - calls * probe) / time_ns,
                    "bridge_table_ns_per_call": None if bridge_row is None else bridge_row["vireo_ns"],
                    "share_with_bridge_table": None
                    if bridge_row is None
                    else (time_ns - calls * bridge_row["vireo_ns"]) / time_ns,
                }
            per_row[row["name"]] = per_kind
        shares[described["name"]] = per_row
    return shares


def memory_per_point(results):
    """Bytes per stored point beyond 8 bytes per coordinate, for every row of the largest
    uniform workload that has memory figures."""
    largest = None
    for workload in results["peers"]["workloads"]:
        if workload["workload"]["name"].startswith("uniform-"):
            if largest is None or workload["workload"]["points"] > largest["workload"]["points"]:
                largest = workload
    if largest is None:
        return None
    points, dimension = largest["workload"]["points"], largest["workload"]["dimension"]
    rows = {}
    for row in largest["rows"]:
        memory = row.get("memory")
        if not memory or "error" in memory:
            continue
        rows[row["name"]] = {
            "rss_growth_bytes_per_point": memory["rss_growth"] / points,
            "heap_growth_bytes_per_point": None if memory["heap_growth"] is None else memory["heap_growth"] / points,
            "rss_beyond_coordinates": memory["rss_growth"] / points - 8 * dimension,
            "heap_beyond_coordinates": None
            if memory["heap_growth"] is None
            else memory["heap_growth"] / points - 8 * dimension,
            "traced_retained_bytes_per_point": memory["traced_retained"] / points,
        }
    return {"workload": largest["workload"]["name"], "points": points, "dimension": dimension, "rows": rows}


def _split(entry, base):
    """Time ratio of one query phase over another on the same queries, with its calls ratio
    and cost-per-call ratio (time = calls x cost per call)."""
    ratio = _same_queries_ratio(entry, base)
    ratio["cost_per_call"] = ratio["time"] / ratio["calls"] if ratio["time"] and ratio["calls"] else None
    return ratio


def not_fastest(results):
    """Every workload and query kind where the fastest exact option is not a native row (on a
    run without native rows: not a _vireo row), as multiples of _vireo (default) and of the
    faster native row, split into calls and cost per call; and every build where a peer builds
    faster than every _vireo row (among the implementations that build an index: brute force
    builds nothing)."""
    findings = []
    for workload in results["peers"]["workloads"]:
        rows = workload["rows"]
        ours = [row for row in rows if _native(row)] or [row for row in rows if _ours(row)]
        for label in list(rows[0]["queries"]) + ["build"]:
            if label == "build":
                candidates = [(row["build_ns"], row) for row in rows if row["build_calls"]]
            else:
                candidates = [(row["queries"][label]["ns_per_query"], row) for row in rows if _exact(row, label)]
            if not candidates:
                continue
            _, fastest = min(candidates, key=lambda pair: pair[0])
            if any(fastest is row for row in ours) or (label == "build" and _ours(fastest)):
                continue
            finding = {"workload": workload["workload"]["name"], "query": label, "fastest": fastest["name"]}
            if label == "build":
                ours_fastest = min(ours, key=lambda row: row["build_ns"])
                finding["faster_vireo_row"] = ours_fastest["name"]
                finding["versus_default"] = {
                    "time": fastest["ratio_to_vireo"]["build_time"],
                    "calls": fastest["ratio_to_vireo"]["build_calls"],
                }
                finding["versus_faster_vireo"] = {
                    "time": fastest["build_ns"] / ours_fastest["build_ns"],
                    "calls": fastest["build_calls"] / ours_fastest["build_calls"] if ours_fastest["build_calls"] else None,
                }
                findings.append(finding)
                continue
            ours_fastest = min(ours, key=lambda row: row["queries"][label]["ns_per_query"])
            finding["faster_vireo_row"] = ours_fastest["name"]
            finding["versus_default"] = _split(fastest["queries"][label], rows[0]["queries"][label])
            finding["versus_faster_vireo"] = _split(fastest["queries"][label], ours_fastest["queries"][label])
            findings.append(finding)
    return findings


def native_figures(results):
    """Per workload and query kind: the times of the _vireo rows, the speed-up of each native
    row over the same index with the Python callable (time ratio; the calls ratio beside it,
    1 when the trees are the same), the best native row against the best Python-callable row,
    and the fastest exact peer with its time as a multiple of each native row's."""
    figures = []
    for workload in results["peers"]["workloads"]:
        rows = workload["rows"]
        natives = [row for row in rows if _native(row)]
        if not natives:
            continue
        peers = [row for row in rows if not _ours(row)]
        python_best, native_best = _row(workload, PYTHON_BEST), _row(workload, NATIVE_BEST)
        for label in rows[0]["queries"]:
            item = {
                "workload": workload["workload"]["name"],
                "query": label,
                "ns_per_query": {row["name"]: row["queries"][label]["ns_per_query"] for row in rows if _ours(row)},
                "speed_ups": {},
            }
            for native in natives:
                twin = _python_twin(workload, native)
                if twin is None:
                    continue
                ratio = _same_queries_ratio(twin["queries"][label], native["queries"][label])
                item["speed_ups"][native["name"]] = {
                    "python_row": twin["name"],
                    "time": ratio["time"],
                    "calls": ratio["calls"],
                }
            if python_best and native_best:
                ratio = _same_queries_ratio(python_best["queries"][label], native_best["queries"][label])
                item["best_versus_best"] = ratio["time"]
            exact_peers = [row for row in peers if _exact(row, label)]
            if exact_peers:
                peer = min(exact_peers, key=lambda row: row["queries"][label]["ns_per_query"])
                item["fastest_peer"] = {
                    "name": peer["name"],
                    "ns_per_query": peer["queries"][label]["ns_per_query"],
                    "query_count": peer["queries"][label]["query_count"],
                    "versus_native": {
                        native["name"]: _split(peer["queries"][label], native["queries"][label]) for native in natives
                    },
                }
            exact_rows = [row for row in rows if _exact(row, label)]
            if exact_rows:
                item["fastest"] = min(exact_rows, key=lambda row: row["queries"][label]["ns_per_query"])["name"]
            figures.append(item)
    return figures


def _per_call(entry):
    return entry["ns_per_query"] / entry["calls_per_query"] if entry["calls_per_query"] else None


def native_targets(results, figures):
    """The targets of the native rows, each met or missed, and why a miss is one: a native row
    at least 10 times faster than the same index with the Python callable on digits and words,
    in every query kind; a native row the fastest exact option in every query row."""
    workloads = {workload["workload"]["name"]: workload for workload in results["peers"]["workloads"]}
    checks = []
    for item in figures:
        workload = workloads[item["workload"]]
        label = item["query"]
        if item["workload"] in SPEED_UP_WORKLOADS:
            for native_name, speed_up in item["speed_ups"].items():
                check = {
                    "target": f"≥ {SPEED_UP_TARGET:.0f}× faster than the same index with the Python callable",
                    "workload": item["workload"],
                    "query": label,
                    "row": native_name,
                    "value": speed_up["time"],
                    "met": speed_up["time"] is not None and speed_up["time"] >= SPEED_UP_TARGET,
                }
                if not check["met"]:
                    native = _row(workload, native_name)["queries"][label]
                    python = _row(workload, speed_up["python_row"])["queries"][label]
                    native_call, python_call = _per_call(native), _per_call(python)
                    probe = workload.get("native_probe", {}).get("ns_per_call")
                    bound = python_call / probe if probe and python_call else None
                    check.update(
                        calls_ratio=speed_up["calls"],
                        python_ns_per_call=python_call,
                        native_ns_per_call=native_call,
                        native_probe_ns_per_call=probe,
                        bound=bound,
                    )
                    check["why"] = (
                        f"with {_ratio(speed_up['calls'])} the calls of the Python-callable index, the speed-up is the "
                        f"ratio of the cost per call: {_number(python_call, 0)} ns with the Python callable, "
                        f"{_number(native_call, 0)} ns native, of which the native metric itself (with its leaf "
                        f"test) takes {_number(probe, 0)} ns (single-leaf probe); at that cost of the metric the "
                        f"speed-up could not pass {_times(bound)} even if the search's own work were free"
                    )
                checks.append(check)
        fastest = item.get("fastest")
        check = {
            "target": "a native row is the fastest exact option",
            "workload": item["workload"],
            "query": label,
            "row": fastest,
            "met": fastest in (NATIVE_DEFAULT, NATIVE_BEST),
        }
        if not check["met"] and fastest is not None:
            faster_native = min(
                (row for row in workload["rows"] if _native(row)), key=lambda row: row["queries"][label]["ns_per_query"]
            )
            ratio = _split(_row(workload, fastest)["queries"][label], faster_native["queries"][label])
            check["why"] = (
                f"{fastest} takes {_ratio(ratio['time'])} the time of {faster_native['name']}: "
                f"{_ratio(ratio['calls'])} its calls at {_ratio(ratio['cost_per_call'])} its cost per call"
            )
        checks.append(check)
    return checks


def derive(results):
    for workload in results["peers"]["workloads"]:
        add_ratios(workload)
    figures = native_figures(results)
    return {
        "bookkeeping": bookkeeping(results),
        "memory_per_point": memory_per_point(results),
        "not_fastest": not_fastest(results),
        "native": figures,
        "native_targets": native_targets(results, figures),
    }


# --- Markdown -----------------------------------------------------------------------------------


def _number(value, digits=1):
    if value is None:
        return "–"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def _ratio(value):
    return "–" if value is None else f"{value:.2f}×"


def _times(value):
    """A speed-up: two significant digits are all that a timing on a shared machine carries."""
    if value is None:
        return "–"
    return f"{value:.0f}×" if value >= 10 else f"{value:.1f}×"


def _agreement(row):
    wrong = [
        f"{label}: {entry['agreement']['wrong']}/{entry['agreement']['checked']} wrong"
        for label, entry in row["queries"].items()
        if not entry["agreement"]["exact"]
    ]
    wrong += [
        f"{label}: {entry['differing_from_counted']} answers differ from the counted index's"
        for label, entry in row["queries"].items()
        if entry.get("same_answers_as_counted") is False
    ]
    return "yes" if not wrong else "**NO** (" + "; ".join(wrong) + ")"


def _machine_lines(results):
    machine = results["machine"]
    versions = ", ".join(
        f"{name} {machine[name]}"
        for name in ("scikit-learn", "vptree", "pybktree", "rapidfuzz", "matplotlib")
        if machine.get(name)
    )
    return [
        f"- Command: `{results['command']}`",
        f"- Run: {results['started']} to {results['finished']} ({results['seconds']:.0f} s)",
        f"- Machine: {machine['cpu']}, {machine['cores']} cores, {machine['memory_gib']} GiB, {machine['os']}",
        f"- Python {machine['python']} ({machine['python_implementation']}), NumPy {machine['numpy']}; {versions}",
        f"- _vireo: `{machine['vireo_module']}` (sha256 {machine.get('vireo_sha256')}…, source revision {machine.get('vireo_revision') or 'unknown'})",
    ] + (
        [
            f"- _vireo_metrics: `{machine['vireo_metrics_module']}` (sha256 {machine.get('vireo_metrics_sha256')}…); "
            f"vireo package: `{machine.get('vireo_package')}`"
        ]
        if machine.get("vireo_metrics_module")
        else []
    )


def _bridge_section(results):
    import bridge

    counter = results["bridge"]["counter"]
    return [
        "## Distance bridge: ns per call against the C-API floor",
        "",
        "_vireo ns/call: the slope of query time over a single-leaf index (exactly L calls per "
        "query) minus a one-point index (1 call), per call. Pair: a 2-point index and "
        "`nearest_k(q, 2)` (2 calls) minus an empty index (0 calls), halved; it also contains "
        "the conversion of two result arrays. Fixed ns/query: what a one-point query costs "
        "beyond its one call (query conversion, search set-up, result conversion). Ratio: "
        "_vireo / floor, from the fastest of the interleaved rounds; the median of the "
        "per-round ratios is beside it. Target: within "
        f"{results['bridge']['target_ratio']:.2f}×.",
        "",
        bridge.markdown(results["bridge"]),
        "",
        f"The counting wrapper adds {counter['overhead_ns']:.0f} ns to a call (floor loop, d = 8, "
        f"math.dist: {counter['plain_ns']:.0f} ns plain, {counter['counted_ns']:.0f} ns counted), so "
        "all times below are taken with the plain callable and the calls are counted in a separate, "
        "identical pass.",
        "",
    ]


def _percent(value):
    return "–" if value is None else f"{value * 100:.1f} %"


def _bookkeeping_section(derived):
    lines = [
        "## Search bookkeeping",
        "",
        "Share of _vireo's query time outside the distance calls: (query time − calls × bridge "
        "ns/call) / query time. Probe: the bridge cost per call measured on the workload's own "
        "points, queries and callable (single-leaf slope, as in the bridge table) in every timed "
        "round, fastest round; for the native rows the same slope with the native metric (the "
        "metric in C++ and the leaf's admission test, no Python call). Bridge table: the figure "
        "above for math.dist at the same dimension (measured at the start of the run; Python "
        "callables only).",
        "",
        "| workload | row | query | µs/query | calls/query | probe ns/call | share | bridge-table ns/call "
        "| share (bridge table) |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for workload, rows in derived["bookkeeping"].items():
        for name, kinds in rows.items():
            for label, entry in kinds.items():
                lines.append(
                    f"| {workload} | {name} | {label} | {_number(entry['ns_per_query'] / 1e3)} "
                    f"| {_number(entry['calls_per_query'])} | {_number(entry['probe_ns_per_call'], 0)} "
                    f"| {_percent(entry['share'])} | {_number(entry['bridge_table_ns_per_call'], 0)} "
                    f"| {_percent(entry['share_with_bridge_table'])} |"
                )
    lines.append("")
    return lines


def _memory_section(derived):
    memory = derived["memory_per_point"]
    if not memory or not memory["rows"]:
        return []
    lines = [
        f"## Memory per stored point ({memory['workload']}, {memory['dimension']}-D)",
        "",
        "Growth during the build, in a fresh process, divided by the number of points; the NumPy "
        f"input is in the baseline. Beyond coordinates: minus 8 bytes × {memory['dimension']} "
        "coordinates. Heap: glibc's bytes in use (mallinfo2), which sees _vireo's C++ allocations; "
        "RSS: resident set size (/proc/self/statm); traced: Python allocations kept at the end "
        "(tracemalloc). Only _vireo copies the coordinates (into C++ vectors); the peers keep the "
        "caller's NumPy array or lists, so no 'beyond coordinates' figure is given for them.",
        "",
        "| implementation | heap B/point | heap beyond coordinates | RSS B/point | RSS beyond coordinates "
        "| traced B/point |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for name, row in memory["rows"].items():
        if not name.startswith("_vireo"):  # the peers keep the caller's array or lists: no copy
            row = dict(row, rss_beyond_coordinates=None, heap_beyond_coordinates=None)
        lines.append(
            f"| {name} | {_number(row['heap_growth_bytes_per_point'])} | {_number(row['heap_beyond_coordinates'])} "
            f"| {_number(row['rss_growth_bytes_per_point'])} | {_number(row['rss_beyond_coordinates'])} "
            f"| {_number(row['traced_retained_bytes_per_point'])} |"
        )
    lines.append("")
    return lines


def _not_fastest_section(derived):
    lines = ["## Where _vireo is not the fastest exact option", ""]
    findings = derived["not_fastest"]
    queries = [finding for finding in findings if finding["query"] != "build"]
    builds = [finding for finding in findings if finding["query"] == "build"]
    if not queries:
        lines += ["Queries: nowhere. A native row is the fastest exact option in every query row.", ""]
    else:
        lines += [
            "Every query row whose fastest exact option is not a native row, as multiples of _vireo "
            "(default) and of the faster native row on the same queries: time = calls × cost per call "
            "(cost per call: time over calls, so it holds the callable, the conversion of its arguments "
            "and the library's own work).",
            "",
            "| workload | query | fastest | vs _vireo (default): time | calls | cost per call "
            "| faster native row | vs it: time | calls | cost per call |",
            "|---|---|---|---:|---:|---:|---|---:|---:|---:|",
        ]
        for finding in queries:
            default, other = finding["versus_default"], finding["versus_faster_vireo"]
            lines.append(
                f"| {finding['workload']} | {finding['query']} | {finding['fastest']} | {_ratio(default['time'])} "
                f"| {_ratio(default['calls'])} | {_ratio(default.get('cost_per_call'))} | {finding['faster_vireo_row']} "
                f"| {_ratio(other['time'])} | {_ratio(other['calls'])} | {_ratio(other.get('cost_per_call'))} |"
            )
        lines.append("")
    if not builds:
        lines += ["Builds: a _vireo row builds fastest wherever an index is built.", ""]
    else:
        lines += [
            "Builds where a peer builds faster than every _vireo row (among the implementations that build "
            "an index), as multiples of _vireo (default) and of the fastest-building _vireo row:",
            "",
            "| workload | fastest build | vs _vireo (default): time | calls | fastest _vireo build | vs it: time | calls |",
            "|---|---|---:|---:|---|---:|---:|",
        ]
        for finding in builds:
            default, other = finding["versus_default"], finding["versus_faster_vireo"]
            lines.append(
                f"| {finding['workload']} | {finding['fastest']} | {_ratio(default['time'])} | {_ratio(default['calls'])} "
                f"| {finding['faster_vireo_row']} | {_ratio(other['time'])} | {_ratio(other['calls'])} |"
            )
        lines.append("")
    targets = derived.get("native_targets") or []
    if targets:
        lines += _targets_lines(targets)
    return lines


def _targets_lines(targets):
    speed = [check for check in targets if "Python callable" in check["target"]]
    fastest = [check for check in targets if check not in speed]
    met = sum(check["met"] for check in targets)
    lines = [
        "### Targets of the native rows",
        "",
        f"{met} of {len(targets)} checks are met. Speed-up: each native row at least {SPEED_UP_TARGET:.0f}× faster "
        f"than the same index with the Python callable on {' and '.join(SPEED_UP_WORKLOADS)}, in every query kind: "
        f"met in {sum(check['met'] for check in speed)} of {len(speed)}. Fastest: a native row the fastest exact "
        f"option in every query row: met in {sum(check['met'] for check in fastest)} of {len(fastest)}.",
        "",
    ]
    missed_speed = [check for check in speed if not check["met"]]
    if missed_speed:
        lines += [
            "Speed-ups missed. The two rows make the same calls (calls ratio), so the speed-up is the ratio of "
            "the cost per call (query time over calls). The native metric's own cost per call, with its leaf "
            "test (single-leaf probe), bounds the speed-up even if the search's own work were free: the last "
            "column, Python-callable ns/call over it.",
            "",
            "| workload | query | native row | speed-up | calls ratio | Python-callable ns/call | native ns/call "
            "| native metric ns/call (probe) | bound |",
            "|---|---|---|---:|---:|---:|---:|---:|---:|",
        ]
        for check in missed_speed:
            lines.append(
                f"| {check['workload']} | {check['query']} | {check['row']} | {_times(check['value'])} "
                f"| {_ratio(check.get('calls_ratio'))} | {_number(check.get('python_ns_per_call'), 0)} "
                f"| {_number(check.get('native_ns_per_call'), 0)} | {_number(check.get('native_probe_ns_per_call'), 0)} "
                f"| {_times(check.get('bound'))} |"
            )
        lines.append("")
    missed_fastest = [check for check in fastest if not check["met"]]
    if missed_fastest:
        lines += ["Fastest missed:", ""]
        lines += [f"- {check['workload']}, {check['query']}: {check.get('why', check['row'])}." for check in missed_fastest]
        lines.append("")
    return lines


def _tie_count(results):
    return sum(
        entry.get("ties_differ_from_counted", 0)
        for workload in results["peers"]["workloads"]
        for row in workload["rows"]
        for entry in row["queries"].values()
    )


def _native_section(results):
    derived = results["derived"]
    figures = derived.get("native") or []
    if not figures:
        return []
    workloads = {workload["workload"]["name"]: workload for workload in results["peers"]["workloads"]}
    lines = [
        "## Native metrics",
        "",
        "The native rows install `vireo.metrics.euclidean` (vectors) or `vireo.metrics.levenshtein` "
        "(words) instead of the workload's Python callable; the index then computes every distance in "
        "C++. Speed-up: the time of the same index (same parameters) with the Python callable over the "
        "native row's, on the same queries; best vs best: _vireo (best of sweep) over _vireo native "
        "(best of sweep), each with its own sweep's parameters. Fastest peer: the fastest exact "
        "implementation other than _vireo; its time over each native row's (above 1: the native row is "
        "faster).",
        "",
        "| workload | query | _vireo (default) µs | _vireo (best of sweep) µs | native (default) µs "
        "| native (best of sweep) µs | speed-up default | speed-up best | best vs best | fastest peer "
        "| peer µs | peer / native default | peer / native best |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|",
    ]
    natives = (NATIVE_DEFAULT, NATIVE_BEST)
    for item in figures:
        times = item["ns_per_query"]
        speed_ups = item["speed_ups"]
        peer = item.get("fastest_peer")
        cells = [
            item["workload"],
            item["query"],
            *(_number(times[name] / 1e3) if name in times else "–" for name in (PYTHON_DEFAULT, PYTHON_BEST) + natives),
            *(_ratio(speed_ups[name]["time"]) if name in speed_ups else "–" for name in natives),
            _ratio(item.get("best_versus_best")),
        ]
        if peer:
            all_queries = peer["query_count"] == workloads[item["workload"]]["workload"]["queries"]
            versus = peer["versus_native"]
            cells += [
                peer["name"],
                _number(peer["ns_per_query"] / 1e3) + ("" if all_queries else f" ({peer['query_count']} q)"),
                *(_ratio(versus[name]["time"]) if name in versus else "–" for name in natives),
            ]
        else:
            cells += ["–", "–", "–", "–"]
        lines.append("| " + " | ".join(cells) + " |")
    lines += [
        "",
        "Calls of the native rows are counted too, exactly: in the counted pass the counting wrapper goes "
        "around the native metric itself, which the index then calls from Python (the same function on the "
        "same coordinates, so the same distances, the same tree and the same search), and the native "
        "index's answers are checked to be the same points as the counted index's, query by query, up to "
        "ties: equally distant points came in another order, or another of them was the k-th, in "
        f"{_tie_count(results)} answers (the search breaks ties by memory address, so two indexes built "
        "alike with the same callable differ so too, with the same calls). A native row's "
        "calls equal those of the same index with the Python callable wherever the two distances agree "
        "bit for bit (digits, words); on the uniform workloads math.dist and the native euclidean differ "
        "in the last bit for some pairs, so the calls may differ slightly.",
        "",
        "Native metric against the workload's distance (a sample: every query with 100 random points and "
        "with every point of its radius answers):",
        "",
    ]
    for workload in results["peers"]["workloads"]:
        check = workload.get("native_metric_check")
        if not check:
            continue
        differing = check["pairs"] - check["identical"]
        detail = (
            "equal on every pair"
            if not differing
            else f"equal on {check['identical']:,} pairs, at most {check['worst_ulps']:.0f} units in the last place "
            f"apart on {differing:,}"
        )
        lines.append(
            f"- {workload['workload']['name']}: `{check['metric']}` against `{check['against']}` "
            f"on {check['pairs']:,} pairs: {detail}."
        )
    lines.append("")
    return lines


def _workload_section(workload):
    described = workload["workload"]
    rows = workload["rows"]
    labels = list(rows[0]["queries"])
    radii = ", ".join(f"{label}: r = {value:.6g}" for label, value in described["radii"].items())
    lines = [
        f"## {described['name']}",
        "",
        f"{described['points']:,} points, {described['queries']} queries, distance `{described['distance']}`; {radii}. "
        f"Workload time {workload['seconds']:.0f} s; machine speed probe {workload['speed_probe_ns']['before']:.0f} / "
        f"{workload['speed_probe_ns']['after']:.0f} ns per Python math.dist call (before / after).",
        "",
    ]
    header = "| implementation | build s | build calls |"
    rule = "|---|---:|---:|"
    for label in labels:
        header += f" {label} µs/query | {label} calls/query |"
        rule += "---:|---:|"
    header += " ns/call | exact |"
    rule += "---:|---|"
    lines += ["### Time and distance calls", "", header, rule]
    for row in rows:
        line = f"| {row['name']} | {row['build_ns'] / 1e9:.3f} | {row['build_calls']:,} |"
        per_call = []
        for label in labels:
            entry = row["queries"].get(label)
            if entry is None:
                line += " n/a | n/a |"
                continue
            partial = "" if entry["query_count"] == described["queries"] else f" ({entry['query_count']} q)"
            line += f" {_number(entry['ns_per_query'] / 1e3)}{partial} | {_number(entry['calls_per_query'])} |"
            if entry["ns_per_call"]:
                per_call.append(entry["ns_per_call"])
        line += f" {_number(sum(per_call) / len(per_call), 0) if per_call else '–'} | {_agreement(row)} |"
        lines.append(line)
    lines += [
        "",
        "(N q): the implementation ran only the first N queries (its time budget); its ratios compare "
        "the same N queries. ns/call: query time over calls, averaged over the query kinds. Native rows: "
        "the calls are counted around the same native metric called from Python (the same tree and "
        "search, see Native metrics); the timed native index makes them in C++.",
        "",
        "### Ratios to _vireo (default): time (calls)",
        "",
    ]
    header = "| implementation | build |" + "".join(f" {label} |" for label in labels)
    lines += [header, "|---|---:|" + "---:|" * len(labels)]
    for row in rows:
        ratios = row["ratio_to_vireo"]
        line = f"| {row['name']} | {_ratio(ratios['build_time'])} ({_ratio(ratios['build_calls'])}) |"
        for label in labels:
            entry = ratios.get(label)
            line += " n/a |" if entry is None else f" {_ratio(entry['time'])} ({_ratio(entry['calls'])}) |"
        lines.append(line)
    natives = [row for row in rows if _native(row)]
    if natives:
        names = " / ".join(native["name"] for native in natives)
        lines += [
            "",
            f"### Ratios to the native rows: time over {names}",
            "",
            "| implementation | build |" + "".join(f" {label} |" for label in labels),
            "|---|---:|" + "---:|" * len(labels),
        ]
        for row in rows:
            ratios = row.get("ratio_to_native", {})
            per_native = [ratios.get(native["name"], {}) for native in natives]
            line = f"| {row['name']} | " + " / ".join(_ratio(ratio.get("build_time")) for ratio in per_native) + " |"
            for label in labels:
                if label not in row["queries"]:
                    line += " n/a |"
                    continue
                line += " " + " / ".join(_ratio(ratio[label]["time"]) for ratio in per_native) + " |"
            lines.append(line)
    lines += ["", "### Memory of the build", ""]
    lines += [
        "| implementation | heap growth MiB | RSS growth MiB | traced peak MiB | traced retained MiB |",
        "|---|---:|---:|---:|---:|",
    ]
    for row in rows:
        memory = row.get("memory")
        native_best = _row(workload, NATIVE_BEST)
        if not memory and row["name"] == NATIVE_BEST_WITH_PYTHON and native_best and native_best.get("memory"):
            lines.append(f"| {row['name']} | as {NATIVE_BEST} (the same tree; not measured again) | | | |")
        elif not memory:
            lines.append(f"| {row['name']} | – | – | – | – |")
        elif "error" in memory:
            lines.append(f"| {row['name']} | error | | | |")
        else:
            heap = "–" if memory["heap_growth"] is None else f"{memory['heap_growth'] / MIB:.2f}"
            lines.append(
                f"| {row['name']} | {heap} | {memory['rss_growth'] / MIB:.2f} | {memory['traced_peak'] / MIB:.2f} "
                f"| {memory['traced_retained'] / MIB:.2f} |"
            )
    best = workload["sweep"]["best"]
    lines += [
        "",
        f"### Parameter sweep (distance calls per query on the first {workload['sweep']['queries']} queries)",
        "",
        f"Best: degree {best['degree']}, leaf capacity {best['leaf_capacity']} "
        f"(min degree {best['params']['min_degree']}, max degree {best['params']['max_degree']}).",
        "",
        "| degree | leaf capacity | build calls |" + "".join(f" {label} |" for label in labels),
        "|---:|---:|---:|" + "---:|" * len(labels),
    ]
    for entry in workload["sweep"]["configurations"]:
        lines.append(
            f"| {entry['degree']} | {entry['leaf_capacity']} | {entry['build_calls']:,} |"
            + "".join(f" {_number(entry['calls_per_query'][label])} |" for label in labels)
        )
    lines += _native_sweep_lines(workload, labels)
    lines += ["", "Adapters: " + "; ".join(f"{row['name']}: {row['adapter']}" for row in rows), ""]
    return lines


def _native_sweep_lines(workload, labels):
    swept = workload.get("native_sweep")
    if not swept:
        return []
    best = swept["best"]
    lines = [
        "",
        f"### Native parameter sweep (µs per query on the first {swept['queries']} queries, fastest of "
        f"{swept['rounds']} interleaved rounds)",
        "",
        f"Best: degree {best['degree']}, leaf capacity {best['leaf_capacity']} "
        f"(min degree {best['params']['min_degree']}, max degree {best['params']['max_degree']}): the least "
        "query time summed over the query kinds.",
        "",
        "| degree | leaf capacity | build s |" + "".join(f" {label} |" for label in labels) + " sum |",
        "|---:|---:|---:|" + "---:|" * len(labels) + "---:|",
    ]
    for entry in swept["configurations"]:
        mark = "**" if entry is best or entry == best else ""
        lines.append(
            f"| {mark}{entry['degree']}{mark} | {mark}{entry['leaf_capacity']}{mark} | {entry['build_ns'] / 1e9:.3f} |"
            + "".join(f" {_number(entry['ns_per_query'][label] / 1e3)} |" for label in labels)
            + f" {_number(entry['score'] / 1e3)} |"
        )
    return lines


def markdown(results):
    derived = results["derived"]
    lines = ["# vireo benchmark results", ""] + _machine_lines(results) + [""]
    lines += [
        "Times: the plain distance callable; calls: the counting wrapper, in a separate pass of the "
        "same work. Query times are means per query of the fastest of "
        f"{results['peers']['settings']['timed_repetitions']} interleaved rounds (batch APIs get "
        "the queries in chunks of 10). Columns are explained in benchmarks/README.md.",
        "",
    ]
    lines += _bridge_section(results)
    lines += _native_section(results)
    lines += _bookkeeping_section(derived)
    lines += _memory_section(derived)
    lines += _not_fastest_section(derived)
    for workload in results["peers"]["workloads"]:
        lines += _workload_section(workload)
    return "\n".join(lines) + "\n"


# --- the plot -------------------------------------------------------------------------------------


def plot(results, path):
    """Query time and distance calls per query against n (uniform 8-D), one line per
    implementation and one row of panels per query kind."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    uniform = [w for w in results["peers"]["workloads"] if w["workload"]["name"].startswith("uniform-")]
    if not uniform:
        return False
    uniform.sort(key=lambda w: w["workload"]["points"])
    labels = list(uniform[0]["rows"][0]["queries"])
    names = []
    for workload in uniform:
        for row in workload["rows"]:
            # The Python callable with the native best's parameters exists only where those are
            # neither _vireo row's: a line with gaps.
            if row["name"] not in names and row["name"] != NATIVE_BEST_WITH_PYTHON:
                names.append(row["name"])
    figure, axes = plt.subplots(len(labels), 2, figsize=(11, 3.6 * len(labels)), squeeze=False)
    for line, label in enumerate(labels):
        for column, (key, unit) in enumerate((("ns_per_query", "µs per query"), ("calls_per_query", "distance calls per query"))):
            axis = axes[line][column]
            for name in names:
                xs, ys = [], []
                for workload in uniform:
                    for row in workload["rows"]:
                        entry = row["queries"].get(label)
                        if row["name"] == name and entry is not None:
                            xs.append(workload["workload"]["points"])
                            ys.append(entry[key] / 1e3 if key == "ns_per_query" else entry[key])
                if xs:
                    ours = name.startswith("_vireo")
                    # matplotlib hides legend labels that begin with "_"
                    legend = name[1:] if ours else name
                    axis.plot(xs, ys, "-" if ours else "--", marker="o", linewidth=2.2 if ours else 1.4, label=legend)
            axis.set_xscale("log")
            axis.set_yscale("log")
            axis.set_xlabel("points n (uniform, 8-D, math.dist)")
            axis.set_ylabel(unit)
            axis.set_title(f"{label}: {unit}")
            axis.grid(True, which="both", alpha=0.3)
    axes[0][0].legend(fontsize=8)
    figure.suptitle(f"vireo (Python callable, and native metric) and peers (Python callable) ({results['machine']['cpu']})")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


# --- the summary ------------------------------------------------------------------------------


def summary_markdown(results):
    """One table, one row per workload and query kind, to paste into the project's README."""
    figures = results["derived"].get("native") or []
    machine = results["machine"]
    workloads = {workload["workload"]["name"]: workload for workload in results["peers"]["workloads"]}
    lines = [
        "| workload | query | Python callable, default µs | native, default µs | native, best of sweep µs "
        "| fastest peer µs | native speed-up over the Python callable (default / best) | native best / fastest peer |",
        "|---|---|---:|---:|---:|---|---:|---:|",
    ]
    for item in figures:
        times, speed_ups, peer = item["ns_per_query"], item["speed_ups"], item.get("fastest_peer")
        described = workloads[item["workload"]]["workload"]
        name = item["workload"]
        if described["kind"] == "vector":
            name += f" ({described['points']:,} × {described['dimension']})"
        else:
            name += f" ({described['points']:,})"
        peer_cell = ratio_cell = "–"
        if peer:
            partial = "" if peer["query_count"] == described["queries"] else f", {peer['query_count']} q"
            peer_cell = f"{peer['name']}: {_number(peer['ns_per_query'] / 1e3)}{partial}"
            versus = peer["versus_native"].get(NATIVE_BEST, {}).get("time")
            ratio_cell = _ratio(1 / versus if versus else None)
        speed_up = " / ".join(
            _times(speed_ups[row]["time"]) if row in speed_ups else "–" for row in (NATIVE_DEFAULT, NATIVE_BEST)
        )
        lines.append(
            f"| {name} | {item['query']} | {_number(times.get(PYTHON_DEFAULT, 0) / 1e3)} "
            f"| {_number(times.get(NATIVE_DEFAULT, 0) / 1e3)} | {_number(times.get(NATIVE_BEST, 0) / 1e3)} "
            f"| {peer_cell} | {speed_up} | {ratio_cell} |"
        )
    parameters = "; ".join(
        f"{name}: degree {workload['native_sweep']['best']['degree']}, "
        f"leaf capacity {workload['native_sweep']['best']['leaf_capacity']}"
        for name, workload in workloads.items()
        if workload.get("native_sweep")
    )
    return (
        "\n".join(
            [
                "# vireo: Python distance callable against native metric",
                "",
                f"`{results['command']}` on {machine['cpu']}, {machine['cores']} cores, {machine['memory_gib']} GiB, "
                f"Python {machine['python']}, NumPy {machine['numpy']} ({results['started']}, {results['seconds']:.0f} s).",
                "",
            ]
            + lines
            + [
                "",
                "Mean time per query, exact answers throughout (checked against a brute-force reference). Python "
                "callable: `math.dist` (vectors) or rapidfuzz's Levenshtein (words) called by _vireo for every distance; "
                "native: `vireo.metrics.euclidean` or `vireo.metrics.levenshtein`, computed inside the index. Default: "
                "degree 8, leaf capacity 50; best of sweep: the fastest native configuration of a small grid "
                f"({parameters}). Speed-up: the same index with the Python callable over the native one (default: "
                "both default parameters; best: the Python callable with the native best's parameters). Fastest peer: "
                "the fastest exact option among scikit-learn's BallTree and brute force, vptree, pybktree and a Python "
                "loop, all with the Python callable (`N q`: it ran only the first N queries, and the ratio compares "
                "those); its column gives the native best's time as a multiple of the peer's, below 1 when the native "
                "index is faster. Full tables: `benchmarks/results/table.md`.",
            ]
        )
        + "\n"
    )
