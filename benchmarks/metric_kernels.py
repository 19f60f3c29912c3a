"""Nanoseconds per call of the native metric functions themselves, without Python around them.

Compiles a small C++ driver against a metrics source file (by default this tree's
metrics/native_metrics.cpp) with the flags of a release build and runs it: each metric is called
through its function pointer, as the index calls it, on 8-D and 64-D normal vectors and on
8-letter words. The best of several interleaved rounds is reported.

    python benchmarks/metric_kernels.py                        # this tree
    git show HEAD~1:metrics/native_metrics.cpp > /tmp/old.cpp
    python benchmarks/metric_kernels.py --source /tmp/old.cpp  # an older version, same driver
    python benchmarks/metric_kernels.py --cpu 3                # pinned to one CPU: steadier

Needs a C++17 compiler (`c++`, or $CXX). Measures only; nothing here is asserted by a test.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DRIVER = r"""
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "metrics/native_metrics.h"

using namespace vireo::metrics;

namespace {

struct Workload {
    const char* name;
    std::size_t length;
    bool words;
};

// Pairs of points laid out one after the other, so that every call reads fresh memory of a
// realistic size but stays in cache.
std::vector<double> makePoints(const Workload& workload, std::size_t count, std::mt19937_64& random) {
    std::vector<double> points(count * workload.length);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> letter('a', 'z');
    for (double& x : points) x = workload.words ? letter(random) : normal(random);
    return points;
}

double nanosecondsPerCall(const vireo_metric_v1& metric, const std::vector<double>& points, std::size_t length,
                          std::size_t pairs, int repeats, double& sink) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t i = 0; i < pairs; ++i) {
            const double* a = points.data() + 2 * i * length;
            double result = 0;
            const char* error = nullptr;
            if (metric.distance(a, length, a + length, length, metric.context, &result, &error) != 0) {
                std::printf("%s refused a point: %s\n", metric.name, error);
                std::exit(1);
            }
            sink += result;
        }
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / (static_cast<double>(pairs) * repeats);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const Workload workloads[] = {{"8-D", 8, false}, {"64-D", 64, false}, {"8-letter words", 8, true}};
    const vireo_metric_v1* vectorMetrics[] = {&kEuclidean, &kManhattan, &kChebyshev, &kAngular, &kHamming};
    const vireo_metric_v1* wordMetrics[] = {&kHamming, &kLevenshtein};
    constexpr std::size_t kPairs = 512;
    std::mt19937_64 random(20240613);
    double sink = 0;
    for (const Workload& workload : workloads) {
        const std::vector<double> points = makePoints(workload, 2 * kPairs, random);
        std::vector<const vireo_metric_v1*> metrics;
        if (workload.words) metrics.assign(std::begin(wordMetrics), std::end(wordMetrics));
        else metrics.assign(std::begin(vectorMetrics), std::end(vectorMetrics));
        std::vector<double> best(metrics.size(), 1e300);
        const int repeats = workload.words ? 400 : static_cast<int>(40000 / workload.length);
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < metrics.size(); ++k) {
                const double ns = nanosecondsPerCall(*metrics[k], points, workload.length, kPairs, repeats, sink);
                if (ns < best[k]) best[k] = ns;
            }
        for (std::size_t k = 0; k < metrics.size(); ++k)
            std::printf("%-16s %-12s %8.2f ns\n", workload.name, metrics[k]->name, best[k]);
    }
    std::fprintf(stderr, "(checksum %g)\n", sink);
    return 0;
}
"""


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=os.path.join(ROOT, "metrics", "native_metrics.cpp"),
                        help="the metrics source file to measure")
    parser.add_argument("--rounds", type=int, default=7, help="interleaved rounds; the best is kept")
    parser.add_argument("--cpu", type=int, help="pin the driver to this CPU")
    args = parser.parse_args(argv)
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    with tempfile.TemporaryDirectory() as folder:
        driver = os.path.join(folder, "driver.cpp")
        program = os.path.join(folder, "metric_kernels")
        with open(driver, "w", encoding="utf-8") as out:
            out.write(DRIVER)
        # The flags of the release build (CMake's Release: -O3 -DNDEBUG).
        subprocess.run([compiler, "-std=c++17", "-O3", "-DNDEBUG", "-I", ROOT, driver,
                        os.path.abspath(args.source), "-o", program], check=True)
        print("source: %s" % args.source)
        sys.stdout.flush()
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})  # inherited by the driver
        subprocess.run([program, str(args.rounds)], check=True)


if __name__ == "__main__":
    main()
