#include "index/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include <pthread.h>
#include <unistd.h>

namespace proxim {

namespace {

/// Where this process's pool is found. Neither it nor the pool is ever deleted: a thread of a call that
/// outlives the interpreter (a daemon thread's) may still post to it while the process ends,
/// and a forked child cannot safely destroy what its parent's threads held.
struct PoolHome {
    std::mutex starting;
    std::atomic<WorkerPool*> pool{nullptr};

    PoolHome() {
        // A fork while the pool is being started would copy a held lock into the child; the
        // handlers hold it across the fork instead, and give the child no pool.
        pthread_atfork([] { home().starting.lock(); }, [] { home().starting.unlock(); },
                       [] {
                           home().pool.store(nullptr, std::memory_order_relaxed);
                           home().starting.unlock();
                       });
    }

    static PoolHome& home() {
        static PoolHome* const one = new PoolHome;
        return *one;
    }
};

/// Stops the threads at exit, before the runtime tears down what they might touch.
struct StopAtExit {
    ~StopAtExit() {
        if (WorkerPool* started = PoolHome::home().pool.load(std::memory_order_acquire)) started->shutdown();
    }
} stopAtExit;

/// How long the exit waits for busy threads to finish their items.
constexpr std::chrono::seconds kStopWait{2};

std::size_t poolThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 0;
}

}  // namespace

WorkerPool& WorkerPool::instance() {
    PoolHome& home = PoolHome::home();
    if (WorkerPool* started = home.pool.load(std::memory_order_acquire)) return *started;
    const std::lock_guard<std::mutex> guard(home.starting);
    if (WorkerPool* started = home.pool.load(std::memory_order_acquire)) return *started;
    WorkerPool* made = new WorkerPool(poolThreads());
    home.pool.store(made, std::memory_order_release);
    return *made;
}

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the posters do the rest
        }
    }
}

void WorkerPool::post(PoolJob& job, std::size_t helpers) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        helpers = std::min(helpers, threads_.size());
        for (std::size_t worker = 1; worker <= helpers; ++worker) tickets_.push_back(Ticket{&job, worker});
    }
    if (helpers == 1)
        posted_.notify_one();
    else if (helpers > 1)
        posted_.notify_all();
}

void WorkerPool::withdraw(PoolJob& job) noexcept {
    std::unique_lock<std::mutex> guard(lock_);
    tickets_.erase(std::remove_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.job == &job; }),
                   tickets_.end());
    job.idle_.wait(guard, [&] { return job.helping_ == 0; });
}

void WorkerPool::serve() {
    // Counted in and out however serve() is left: a thread can be ended inside an item
    // (pthread_exit unwinds it, when its metric asks for an interpreter that is gone).
    struct Serving {
        WorkerPool& pool;
        explicit Serving(WorkerPool& owner) : pool(owner) {
            const std::lock_guard<std::mutex> guard(pool.lock_);
            ++pool.serving_;
        }
        ~Serving() {
            const std::lock_guard<std::mutex> guard(pool.lock_);
            --pool.serving_;
            pool.stopped_.notify_all();
        }
    } serving(*this);
    struct Helping {
        WorkerPool& pool;
        PoolJob& job;
        ~Helping() {
            const std::lock_guard<std::mutex> guard(pool.lock_);
            // Told with the lock held: the poster, woken, destroys the job only once it has it.
            if (--job.helping_ == 0) job.idle_.notify_all();
        }
    };
    for (;;) {
        std::unique_lock<std::mutex> guard(lock_);
        posted_.wait(guard, [&] { return stopping_ || !tickets_.empty(); });
        if (stopping_) return;
        const Ticket ticket = tickets_.front();
        tickets_.pop_front();
        ++ticket.job->helping_;
        guard.unlock();
        const Helping helping{*this, *ticket.job};
        ticket.job->help(ticket.worker);
    }
}

void WorkerPool::shutdown() noexcept {
    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_) return;
    stopping_ = true;
    posted_.notify_all();
    // An idle thread stops at once, a busy one after its item. A thread whose item never ends
    // (a call abandoned at exit whose metric waits for the interpreter, which is gone) must
    // not keep the process from ending: past kStopWait the threads are left to the exit.
    const bool stopped = stopped_.wait_for(guard, kStopWait, [&] { return serving_ == 0; });
    guard.unlock();
    for (std::thread& thread : threads_) {
        if (!thread.joinable()) continue;
        if (stopped)
            thread.join();
        else
            thread.detach();
    }
}

}  // namespace proxim
