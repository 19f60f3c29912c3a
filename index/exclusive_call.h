#pragma once

#include <atomic>
#include <stdexcept>

namespace proxim {

/// Marks an index busy for the length of one public call, and refuses a second call that
/// arrives meanwhile: from another thread while the distance function runs, or from inside
/// the distance function itself. Without it such a call would change the tree under the
/// running one. The running call is not disturbed.
class ExclusiveCall {
public:
    explicit ExclusiveCall(std::atomic<bool>& busy) : busy_(busy) {
        if (busy_.exchange(true, std::memory_order_acquire))
            throw std::runtime_error(
                "NearestNeighborsGNAT is busy: another call on this index is still running "
                "(from another thread, or from inside its own distance function).");
    }
    ~ExclusiveCall() { busy_.store(false, std::memory_order_release); }

    ExclusiveCall(const ExclusiveCall&) = delete;
    ExclusiveCall& operator=(const ExclusiveCall&) = delete;

private:
    std::atomic<bool>& busy_;
};

}  // namespace proxim
