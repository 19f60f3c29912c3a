#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "index/worker_pool.h"

namespace proxim {

namespace detail {

/// One parallelFor as a job of the pool: the items handed out one at a time, in order, and
/// the first failure.
template <typename Work>
class ParallelLoop final : public PoolJob {
public:
    ParallelLoop(std::size_t count, Work& work) : count_(count), work_(work) {}

    void help(std::size_t worker) override {
        try {
            while (!stop_.load(std::memory_order_relaxed)) {
                const std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
                if (item >= count_) return;
                work_(item, worker);
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (pthread_exit: a metric that takes the interpreter
            // lock once the interpreter is gone). Such an unwinding must go on.
            stop_.store(true, std::memory_order_relaxed);
            throw;
#endif
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock_);
            if (!failure_) failure_ = std::current_exception();
            stop_.store(true, std::memory_order_relaxed);
        }
    }
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    const std::size_t count_;
    Work& work_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex failureLock_;
    std::exception_ptr failure_;
};

}  // namespace detail

/// Runs work(item, worker) for every item in [0, count) on up to `workers` threads: the
/// calling thread, worker 0, and up to workers - 1 threads of the process's WorkerPool
/// (numbered 1 on; never more than the pool has), each worker number on one thread at a time.
/// Items are handed out one at a time, in order. The first exception thrown by any worker
/// stops the handing out; the workers finish the item they are on, and the exception is
/// rethrown in the calling thread once no other thread is inside the loop.
///
/// May be called from inside an item of another parallelFor: the calling thread takes items
/// itself and waits only for pool threads already at work on its loop, so a busy pool makes
/// a nested loop slower, never stuck.
template <typename Work>
void parallelFor(std::size_t count, std::size_t workers, Work&& work) {
    if (workers > count) workers = count;
    if (workers <= 1) {
        for (std::size_t item = 0; item < count; ++item) work(item, std::size_t(0));
        return;
    }
    detail::ParallelLoop<Work> loop(count, work);
    WorkerPool& pool = WorkerPool::instance();
    pool.post(loop, workers - 1);
    try {
        loop.help(0);
    } catch (...) {
        // Only a thread being ended gets here (help keeps every failure): the pool's threads
        // must be out of the loop before it goes.
        pool.withdraw(loop);
        throw;
    }
    pool.withdraw(loop);
    loop.rethrow();
}

}  // namespace proxim
