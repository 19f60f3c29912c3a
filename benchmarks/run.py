"""Run vireo's whole benchmark: the distance bridge against its C-API floor, then _vireo (with
the Python callable and with a native metric) against its peers on every workload; write
results.json, table.md, summary.md and plot.png.

Usage: python benchmarks/run.py [--quick] [--words FILE] [--out benchmarks/results] [--cpu N]
       python benchmarks/run.py --render benchmarks/results/results.json [--out DIR]

--quick runs smaller workloads with shorter budgets (under a minute); the full run takes about
a quarter of an hour. The _vireo and _vireo_metrics modules are the ones `import` finds: the
installed package, or a build tree put first with PYTHONPATH (for example PYTHONPATH=build);
the vireo package is this source tree's. Child processes get copies of all three, made at the
start.
"""

import os

# No peer uses BLAS here (every distance is a Python callable); idle BLAS worker threads only
# add noise on a shared machine. Set before NumPy is imported.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import datetime  # noqa: E402
import json  # noqa: E402
import shlex  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def _command_line():
    words = ["python", os.path.relpath(os.path.abspath(sys.argv[0]))] + sys.argv[1:]
    prefix = f"PYTHONPATH={os.environ['PYTHONPATH']} " if os.environ.get("PYTHONPATH") else ""
    return prefix + shlex.join(words)


def main(argv=None):
    import workloads

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small workloads and short budgets (under a minute)")
    parser.add_argument("--words", default=workloads.DEFAULT_WORDS, help="word list, one word a line")
    parser.add_argument("--out", default=os.path.join(HERE, "results"), help="directory for the results")
    parser.add_argument("--cpu", type=int, default=None, help="pin the process to this CPU")
    parser.add_argument(
        "--render",
        metavar="RESULTS_JSON",
        help="measure nothing: derive the figures again and rewrite table.md, summary.md and plot.png from a results.json",
    )
    args = parser.parse_args(argv)
    if args.render:
        return render(args.render, args.out)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    import bridge
    import machine
    import peers

    started = time.time()
    with tempfile.TemporaryDirectory() as snapshot:
        # Copies of the modules measured, for the child processes, before anything else.
        environment = peers.module_snapshot(snapshot)
        results = {
            "command": _command_line(),
            "started": datetime.datetime.now().isoformat(timespec="seconds"),
            "machine": machine.describe(),
        }
        print("bridge: ns per distance call against the C-API floor", flush=True)
        results["bridge"] = bridge.run(quick=args.quick)
        print(bridge.markdown(results["bridge"]), flush=True)
        log = lambda line: print(line, flush=True)  # noqa: E731
        results["peers"] = peers.run(quick=args.quick, words_path=args.words, log=log, environment=environment)
    results["finished"] = datetime.datetime.now().isoformat(timespec="seconds")
    results["seconds"] = time.time() - started
    write(results, args.out)
    print(f"measured in {results['seconds']:.0f} s")
    return 0


def write(results, directory):
    """Derive the figures, then write results.json, table.md, summary.md and plot.png into
    directory."""
    import report

    results["derived"] = report.derive(results)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "results.json"), "w", encoding="utf-8") as handle:
        json.dump(results, handle, indent=1)
        handle.write("\n")
    plotted = report.plot(results, os.path.join(directory, "plot.png"))
    with open(os.path.join(directory, "table.md"), "w", encoding="utf-8") as handle:
        handle.write(report.markdown(results))
    with open(os.path.join(directory, "summary.md"), "w", encoding="utf-8") as handle:
        handle.write(report.summary_markdown(results))
    written = ["results.json", "table.md", "summary.md"] + (["plot.png"] if plotted else [])
    print(f"wrote {', '.join(written)} to {directory}")


def render(results_file, directory):
    with open(results_file, encoding="utf-8") as handle:
        results = json.load(handle)
    write(results, directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
