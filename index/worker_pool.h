#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace proxim {

/// A piece of parallel work that pool threads may join: help(worker) takes part in it as the
/// helper numbered `worker` until nothing is left to take. A job keeps its own failures for
/// the thread that posted it; help() throws only to let a thread that is being ended unwind.
class PoolJob {
public:
    virtual void help(std::size_t worker) = 0;

protected:
    ~PoolJob() = default;

private:
    friend class WorkerPool;
    /// Pool threads inside help() now. Guarded by the pool's lock.
    std::size_t helping_ = 0;
    /// Told when helping_ drops to 0; waited on with the pool's lock.
    std::condition_variable idle_;
};

/// The worker threads of this process, started on first use (as many as the cores, less the
/// calling thread, which always works too) and kept until the process ends, so that a call
/// pays for a wake-up instead of for starting and joining threads.
///
/// A job is offered to the pool as tickets, one per helper wanted; a free pool thread takes
/// the next ticket and helps. The thread that posted the job works on it itself, then
/// withdraws the tickets no thread has taken and waits only for the helpers already inside.
/// So no job waits on work that only a busy thread could do: a job posted from inside
/// another job's item (a nested loop) is done by its poster alone when the pool is busy.
///
/// A child process made by fork has none of its parent's threads: the pool it finds is
/// abandoned (its memory kept, as its locks may have been held by threads that are gone) and
/// a new one starts on the child's first use. At exit the threads are stopped and joined once
/// they finish the item they are on (a call still running then, a daemon thread's, goes on
/// alone on its own thread); threads still busy after two seconds are left to the exit.
class WorkerPool {
public:
    /// This process's pool, started now if it is not yet.
    static WorkerPool& instance();

    /// How many threads the pool has (the cores less one; 0 on one core).
    std::size_t threads() const { return threads_.size(); }
    /// Offers the job to `helpers` pool threads, numbered 1 to helpers. A pool that is
    /// stopping takes no tickets.
    void post(PoolJob& job, std::size_t helpers);
    /// Takes back the job's tickets no thread has taken, and returns once no pool thread is
    /// inside the job any more. After it, the job may be destroyed.
    void withdraw(PoolJob& job) noexcept;

    /// Stops the threads and joins them (see above). Jobs still posted are left to their
    /// posters.
    void shutdown() noexcept;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

private:
    struct Ticket {
        PoolJob* job;
        std::size_t worker;
    };

    explicit WorkerPool(std::size_t threads);
    ~WorkerPool() = default;
    void serve();

    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<Ticket> tickets_;
    bool stopping_ = false;
    /// Threads inside serve(), and the signal that one has left it.
    std::size_t serving_ = 0;
    std::condition_variable stopped_;
    std::vector<std::thread> threads_;
};

}  // namespace proxim
