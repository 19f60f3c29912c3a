#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace proxim {

/// Runs work(item, worker) for every item in [0, count) on up to `workers` threads, the
/// calling thread being worker 0. Items are handed out one at a time, in order. The first
/// exception thrown by any worker stops the handing out; the workers finish the item they
/// are on, and the exception is rethrown in the calling thread once every thread is joined.
/// Threads that cannot be started leave their share to the others.
template <typename Work>
void parallelFor(std::size_t count, std::size_t workers, Work&& work) {
    if (workers > count) workers = count;
    if (workers <= 1) {
        for (std::size_t item = 0; item < count; ++item) work(item, std::size_t(0));
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto run = [&](std::size_t worker) {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
                if (item >= count) return;
                work(item, worker);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) failure = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t worker = 1; worker < workers; ++worker) {
        try {
            threads.emplace_back(run, worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    run(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace proxim
