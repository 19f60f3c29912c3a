"""Derived figures, the Markdown table and the plot of a benchmark run's results."""

MIB = 1024 * 1024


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


def add_ratios(workload):
    """Every row's time and calls as a multiple of _vireo (default)'s on the same queries."""
    rows = workload["rows"]
    reference = rows[0]
    for row in rows:
        ratios = {
            "build_time": row["build_ns"] / reference["build_ns"] if reference["build_ns"] else None,
            "build_calls": row["build_calls"] / reference["build_calls"] if reference["build_calls"] else None,
        }
        for label, entry in row["queries"].items():
            ratios[label] = _same_queries_ratio(entry, reference["queries"][label])
        row["ratio_to_vireo"] = ratios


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
        probe = workload.get("bridge_probe", {}).get("ns_per_call")
        bridge_row = None
        if described["kind"] == "vector" and described["distance"] == "math.dist":
            bridge_row = _bridge_row(results["bridge"], described["dimension"], "math.dist")
        per_row = {}
        for row in workload["rows"]:
            if not row["name"].startswith("_vireo"):
                continue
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


def not_fastest(results):
    """Every workload and query kind where an exact peer beats both _vireo rows, with the
    reason split into calls and cost per call, relative to _vireo (default) and to the faster
    _vireo row. Builds are compared among the implementations that build an index (brute
    force builds nothing)."""
    findings = []
    for workload in results["peers"]["workloads"]:
        rows = workload["rows"]
        ours = [row for row in rows if row["name"].startswith("_vireo")]
        for label in list(rows[0]["queries"]) + ["build"]:
            if label == "build":
                candidates = [(row["build_ns"], row) for row in rows if row["build_calls"]]
            else:
                candidates = [
                    (row["queries"][label]["ns_per_query"], row)
                    for row in rows
                    if label in row["queries"] and row["queries"][label]["agreement"]["exact"]
                ]
            if not candidates:
                continue
            _, fastest = min(candidates, key=lambda pair: pair[0])
            if fastest["name"].startswith("_vireo"):
                continue
            finding = {"workload": workload["workload"]["name"], "query": label, "fastest": fastest["name"]}
            if label == "build":
                finding["versus_default"] = {
                    "time": fastest["ratio_to_vireo"]["build_time"],
                    "calls": fastest["ratio_to_vireo"]["build_calls"],
                }
                findings.append(finding)
                continue
            ours_fastest = min(ours, key=lambda row: row["queries"][label]["ns_per_query"])
            finding["faster_vireo_row"] = ours_fastest["name"]
            for key, base in (("versus_default", ours[0]), ("versus_faster_vireo", ours_fastest)):
                ratio = _same_queries_ratio(fastest["queries"][label], base["queries"][label])
                ratio["cost_per_call"] = ratio["time"] / ratio["calls"] if ratio["time"] and ratio["calls"] else None
                finding[key] = ratio
            findings.append(finding)
    return findings


def derive(results):
    for workload in results["peers"]["workloads"]:
        add_ratios(workload)
    return {
        "bookkeeping": bookkeeping(results),
        "memory_per_point": memory_per_point(results),
        "not_fastest": not_fastest(results),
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


def _agreement(row):
    wrong = [
        f"{label}: {entry['agreement']['wrong']}/{entry['agreement']['checked']} wrong"
        for label, entry in row["queries"].items()
        if not entry["agreement"]["exact"]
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
    ]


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
        "round, fastest round. Bridge table: the figure above for math.dist at the same dimension "
        "(measured at the start of the run).",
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
    if not derived["not_fastest"]:
        return lines + ["Nowhere: a _vireo row is the fastest exact option in every row.", ""]
    lines += [
        "The fastest exact implementation where it is not a _vireo row, as multiples of _vireo "
        "(default) and of the faster _vireo row on the same queries: time = calls × cost per call "
        "(cost per call: time over calls, so it holds the callable, the conversion of its arguments "
        "and the library's own work).",
        "",
        "| workload | query | fastest | vs default: time | calls | cost per call "
        "| faster _vireo row | vs it: time | calls | cost per call |",
        "|---|---|---|---:|---:|---:|---|---:|---:|---:|",
    ]
    for finding in derived["not_fastest"]:
        default = finding["versus_default"]
        line = (
            f"| {finding['workload']} | {finding['query']} | {finding['fastest']} | {_ratio(default['time'])} "
            f"| {_ratio(default['calls'])} | {_ratio(default.get('cost_per_call'))} |"
        )
        other = finding.get("versus_faster_vireo")
        if other is None:
            line += " – | | | |"
        else:
            line += (
                f" {finding['faster_vireo_row']} | {_ratio(other['time'])} | {_ratio(other['calls'])} "
                f"| {_ratio(other['cost_per_call'])} |"
            )
        lines.append(line)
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
        "the same N queries. ns/call: query time over calls, averaged over the query kinds.",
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
    lines += ["", "### Memory of the build", ""]
    lines += [
        "| implementation | heap growth MiB | RSS growth MiB | traced peak MiB | traced retained MiB |",
        "|---|---:|---:|---:|---:|",
    ]
    for row in rows:
        memory = row.get("memory")
        if not memory:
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
    lines += ["", "Adapters: " + "; ".join(f"{row['name']}: {row['adapter']}" for row in rows), ""]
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
            if row["name"] not in names:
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
    figure.suptitle(f"vireo and peers, Python distance callable ({results['machine']['cpu']})")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True
