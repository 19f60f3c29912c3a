#pragma once

#include <atomic>
#include <cstdint>

namespace proxim {

/// How far a bulk addition has come, for a caller that shows it. The build counts a point as
/// placed once its place in the tree is final (a pivot, or a point of a leaf that splits no
/// more); any thread may count. Only the thread that called the addition polls, now and then,
/// so a display may be updated there; an exception from poll() fails the addition, which then
/// leaves the index as it was.
class BuildProgress {
public:
    virtual ~BuildProgress() = default;

    void countPlaced(std::uint64_t points) { placed_.fetch_add(points, std::memory_order_relaxed); }
    std::uint64_t placed() const { return placed_.load(std::memory_order_relaxed); }
    void restart() { placed_.store(0, std::memory_order_relaxed); }

    /// Called from the calling thread between steps of the build; cheap unless it reports.
    virtual void poll() {}

private:
    std::atomic<std::uint64_t> placed_{0};
};

}  // namespace proxim
