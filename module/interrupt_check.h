#pragma once

#include <chrono>
#include <cstdint>

namespace vireo {

/// Lets Ctrl-C (and any other pending signal) reach a long native operation that runs without
/// the interpreter lock. Python runs signal handlers only in the main thread, and only when
/// asked; so every so many distance evaluations, on the main thread and at most every few
/// milliseconds, the lock is taken briefly and the handlers run. When a handler raises (a
/// KeyboardInterrupt), that exception is thrown out of the distance evaluation, exactly as an
/// exception of a Python distance would be.
///
/// One object per copy of a distance function; the calls of one index never overlap, so it
/// needs no synchronisation.
class InterruptCheck {
public:
    InterruptCheck();

    /// Counts one evaluation, and now and then runs the signal handlers.
    void tick() {
        if (++evaluations_ < kEvaluationsPerLook) return;
        evaluations_ = 0;
        look();
    }

private:
    static constexpr std::uint32_t kEvaluationsPerLook = 1024;
    static constexpr std::chrono::milliseconds kInterval{20};

    void look();

    unsigned long mainThread_;
    std::uint32_t evaluations_ = 0;
    std::chrono::steady_clock::time_point lastLook_;
};

}  // namespace vireo
