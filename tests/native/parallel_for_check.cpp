// Checks parallelFor over the worker pool, without Python: every item once, worker numbers in
// range and never on two threads at once, loops nested inside items (with the pool busy) that
// finish, the first exception passed to the caller, and loops from several threads at once.
// Prints "ok" and exits 0, or names the failure and exits 1.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/parallel_for.h"

namespace {

bool failed = false;

void check(bool condition, const char* what) {
    if (!condition) {
        std::printf("failed: %s\n", what);
        failed = true;
    }
}

/// Runs `count` items on `workers` and checks that each ran once, each worker number on one
/// thread at a time; the items themselves may run a nested loop.
template <typename Inner>
void loop(std::size_t count, std::size_t workers, Inner inner) {
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::atomic<int>> inside(workers);
    std::atomic<bool> overlap{false};
    std::atomic<bool> outOfRange{false};
    proxim::parallelFor(count, workers, [&](std::size_t item, std::size_t worker) {
        if (worker >= workers) {
            outOfRange = true;
            return;
        }
        if (inside[worker].fetch_add(1) != 0) overlap = true;
        runs[item].fetch_add(1);
        inner(item);
        inside[worker].fetch_sub(1);
    });
    bool once = true;
    for (auto& r : runs) once = once && r.load() == 1;
    check(once, "every item runs exactly once");
    check(!overlap, "a worker number is on one thread at a time");
    check(!outOfRange, "worker numbers stay below the workers asked for");
}

}  // namespace

int main() {
    const std::size_t cores = proxim::WorkerPool::instance().threads() + 1;
    loop(10000, cores, [](std::size_t) {});
    loop(3, 64, [](std::size_t) {});  // more workers than items, and than the pool has

    // Nested loops, three deep, each on every core: the pool is busy with the outer items.
    std::atomic<long> leaves{0};
    loop(2 * cores, cores, [&](std::size_t) {
        loop(8, cores, [&](std::size_t) {
            loop(16, cores, [&](std::size_t) { leaves.fetch_add(1); });
        });
    });
    check(leaves.load() == static_cast<long>(2 * cores * 8 * 16), "every nested item runs");

    // The first exception reaches the caller; the loop stops handing out items. The later
    // items wait (2 s at most) until the failure is under way: else, on a loaded machine, the
    // other threads could run through every item before the failing one is scheduled again.
    std::atomic<long> ran{0};
    std::atomic<bool> failing{false};
    bool thrown = false;
    try {
        proxim::parallelFor(100000, cores, [&](std::size_t item, std::size_t) {
            ran.fetch_add(1);
            if (item == 10) {
                failing = true;
                throw std::runtime_error("item 10");
            }
            for (int wait = 0; item > 10 && !failing.load() && wait < 2000; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    } catch (const std::runtime_error& error) {
        thrown = std::string(error.what()) == "item 10";
    }
    check(thrown, "the item's exception reaches the caller");
    check(ran.load() < 100000, "a failure stops the handing out");

    // Loops from several threads at once share the pool.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) loop(200, cores, [](std::size_t) {});
        });
    for (std::thread& caller : callers) caller.join();

    if (failed) return 1;
    std::printf("ok\n");
    return 0;
}
