"""The summary table and the plot of a run, and the README's benchmark tables made from the
summary: one run, one labelling, one number style."""

import datetime
import os
import platform
import statistics
import subprocess
from importlib.metadata import PackageNotFoundError, version

MODES = ("one per call", "batch, 1 thread", "batch, all threads")
VERSIONED = ("numpy", "scipy", "scikit-learn", "faiss-cpu", "rapidfuzz", "pybktree")
README_START = "<!-- benchmark tables: python benchmarks/run.py --readme -->"
README_END = "<!-- end of benchmark tables -->"


def machine():
    with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
        cpu = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), "?")
    versions = {}
    for name in VERSIONED:
        try:
            versions[name] = version(name)
        except PackageNotFoundError:
            pass
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    revision = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "versions": versions,
        "revision": revision.stdout.strip() or None,
        "date": datetime.date.today().isoformat(),
        "load_average_before": os.getloadavg(),
    }


def number(value):
    """Three significant digits, thousands separated: 0.0412, 4.12, 41.2, 412, 4,120."""
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def _cell(row, key):
    entry = row["phases"].get(key) if row else None
    if entry is None:
        return "–"
    text = number(statistics.median(entry["s_per_query"]) * 1e6)
    return text + (f" ({entry['wrong']} wrong)" if entry["wrong"] else "")


def _query_table(workloads):
    names = list(dict.fromkeys(row["name"] for workload in workloads for row in workload["peers"]))
    lines = ["| workload | query | call | " + " | ".join(names) + " |", "|---|---|---|" + "---:|" * len(names)]
    for workload in workloads:
        rows = {row["name"]: row for row in workload["peers"]}
        labels = list(dict.fromkeys(key.split("|")[1] for row in rows.values() for key in row["phases"]))
        for label in labels:
            for mode in MODES:
                cells = [_cell(rows.get(name), f"{mode}|{label}") for name in names]
                if any(cell != "–" for cell in cells):
                    first = (workload["workload"]["name"], label) if mode == MODES[0] else ("", "")
                    lines.append(f"| {first[0]} | {first[1]} | {mode} | " + " | ".join(cells) + " |")
    return lines


def _build_table(workloads):
    lines = ["| workload | peer | build ms | bytes per point | distance calls per point of the build | per query |"]
    lines.append("|---|---|---:|---:|---:|---|")
    for workload in workloads:
        for row in workload["peers"]:
            counted, size = row["counted"], row["bytes_per_point"]
            calls = "; ".join(f"{label}: {number(value)}" for label, value in counted["calls_per_query"].items()) if counted else "–"
            lines.append(
                f"| {workload['workload']['name']} | {row['name']} | {number(statistics.median(row['build_s']) * 1e3)} "
                f"| {'–' if size is None else number(max(size, 0.0))} "
                f"| {number(counted['build_calls_per_point']) if counted else '–'} | {calls} |"
            )
    return lines


def summary(results):
    machine_ = results["machine"]
    versions = ", ".join(f"{name} {value}" for name, value in machine_["versions"].items())
    load = " / ".join(f"{value:.1f}" for value in (machine_["load_average_before"][0], machine_["load_average_after"][0]))
    wrong = sum(entry["wrong"] for w in results["workloads"] for row in w["peers"] for entry in row["phases"].values())
    wrong += sum((row["counted"] or {}).get("wrong", 0) for w in results["workloads"] for row in w["peers"])
    checked = sum(entry["checked"] for w in results["workloads"] for row in w["peers"] for entry in row["phases"].values())
    checked += sum((row["counted"] or {}).get("checked", 0) for w in results["workloads"] for row in w["peers"])
    vectors = [w for w in results["workloads"] if not w["workload"]["words"]]
    words = [w for w in results["workloads"] if w["workload"]["words"]]
    workloads_line = "; ".join(f"{w['workload']['name']} ({w['workload']['shape']}, {w['workload']['queries']} queries)" for w in results["workloads"])
    lines = [
        "# vireo and the exact searches a user would pick instead",
        "",
        f"`{results['command']}` on {machine_['cpu']} ({machine_['cores']} threads; load average {load} at the start / end), "
        f"{machine_['date']}: Python {machine_['python']}, {versions}, vireo at {machine_['revision']}. "
        f"Workloads: {workloads_line}.",
        "",
        f"**Microseconds per query**, median of {results['rounds']} interleaved rounds. `one per call`: a Python loop "
        "of single queries on one thread; `batch`: every query in one call, on one thread or on every thread (only "
        "where the peer has such a call: `_vireo` has none). "
        + ("Every answer was exact" if not wrong else f"{wrong} answers were wrong (marked)")
        + f" ({checked:,} answers checked against brute force; faiss within float32 rounding).",
        "",
    ]
    if vectors:
        lines += ["Vectors, Euclidean distance:", ""] + _query_table(vectors) + [""]
    if words:
        lines += ["Words, edit distance (queries: one-edit misspellings):", ""] + _query_table(words) + [""]
    lines += [
        "**Builds**: median time (`vireo.Index` adds the whole batch on every thread, the others build on one); "
        "bytes per point that the index adds to its inputs (heap in use after the build "
        "minus before, in a child process); for the indexes that call a distance function, the calls counted in a "
        "separate pass (build, and per query over the first queries one per call).",
        "",
    ] + _build_table(results["workloads"])
    return "\n".join(lines) + "\n"


def rewrite_readme(readme, summary_path):
    """Replace the README's text between its two benchmark markers with the summary (its title
    dropped)."""
    with open(summary_path, encoding="utf-8") as handle:
        body = handle.read().split("\n", 2)[2].strip()
    with open(readme, encoding="utf-8") as handle:
        text = handle.read()
    if README_START not in text or README_END not in text:
        raise SystemExit(f"{readme}: the markers {README_START} and {README_END} are missing")
    before, rest = text.split(README_START, 1)
    after = rest.split(README_END, 1)[1]
    with open(readme, "w", encoding="utf-8") as handle:
        handle.write(f"{before}{README_START}\n{body}\n{README_END}{after}")
    print(f"rewrote the benchmark tables of {readme} from {summary_path}")
    return 0


def plot(results, path):
    """One panel per workload and query kind: µs per query of every peer, a bar per call mode."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    panels = [
        (workload, label)
        for workload in results["workloads"]
        for label in dict.fromkeys(key.split("|")[1] for row in workload["peers"] for key in row["phases"])
    ]
    columns = 2
    figure, axes = plt.subplots((len(panels) + 1) // columns, columns, figsize=(12, 2.6 * ((len(panels) + 1) // columns)))
    for axis, (workload, label) in zip(axes.flat, panels):
        shown_rows = [row for row in workload["peers"] if any(key.endswith(f"|{label}") for key in row["phases"])]
        names = [row["name"] for row in shown_rows]
        for offset, mode in enumerate(MODES):
            values = [row["phases"].get(f"{mode}|{label}") for row in shown_rows]
            shown = [(i + (offset - 1) * 0.2, statistics.median(v["s_per_query"]) * 1e6) for i, v in enumerate(values) if v]
            axis.plot([x for _, x in shown], [y for y, _ in shown], "os^"[offset], linestyle="none", label=mode)
        axis.set_xscale("log")
        axis.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda value, _: number(value)))
        axis.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        axis.set_yticks(range(len(names)), names, fontsize=8)
        axis.margins(x=0.08, y=0.12)
        axis.invert_yaxis()
        axis.set_title(f"{workload['workload']['name']}: {label}", fontsize=9)
        axis.grid(True, axis="x", which="both", alpha=0.3)
    for axis in list(axes.flat)[len(panels) :]:
        axis.axis("off")
    axes.flat[0].legend(fontsize=7)
    figure.supxlabel("µs per query (log scale; median of the rounds)")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
