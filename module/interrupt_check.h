#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

namespace vireo {

/// Lets Ctrl-C (and any other pending signal) reach a long native operation that runs without
/// the interpreter lock. Python runs signal handlers only in the main thread, and only when
/// asked; so on the main thread, about every 20 ms of distance evaluations, the lock is taken
/// briefly and the handlers run. When a handler raises (a KeyboardInterrupt), that exception
/// is thrown out of the distance evaluation, exactly as an exception of a Python distance
/// would be.
///
/// Reading the clock at every evaluation would cost as much as a short distance itself, so
/// the clock is read every `stride_` evaluations, a stride that follows the cost of the
/// evaluations to span about a millisecond.
///
/// One object per copy of a distance function; the calls of one index never overlap, so it
/// needs no synchronisation.
class InterruptCheck {
public:
    /// How often, at most, the signal handlers run (a progress display follows the same pace).
    static constexpr std::chrono::milliseconds kHandlerInterval{20};

    InterruptCheck();

    /// Counts one evaluation, and now and then runs the signal handlers.
    void tick() {
        if (++evaluations_ < stride_) return;
        evaluations_ = 0;
        look();
    }

    /// For one long evaluation, asked every few million steps: whether a signal handler raised
    /// (on the main thread, at most every 20 ms). The exception is kept for rethrowPending().
    bool stopRequested();

    /// Throws the exception that stopRequested() kept, if any (and forgets it).
    void rethrowPending();

private:
    using Clock = std::chrono::steady_clock;

    void look();
    /// Runs the signal handlers when it is time (and this is the main thread); throws what
    /// they raise.
    void runHandlers(Clock::time_point now);

    unsigned long mainThread_;
    std::uint32_t evaluations_ = 0;
    std::uint32_t stride_ = 1;
    Clock::time_point lastClock_;
    Clock::time_point lastHandlers_;
    std::exception_ptr pending_;
};

}  // namespace vireo
