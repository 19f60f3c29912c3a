#pragma once

#include <chrono>

#include <pybind11/pybind11.h>

#include "index/build_progress.h"

namespace vireo {

/// Shows an addition's progress by calling a Python callable with the number of points placed
/// so far, from the thread that called the addition, at most once per signal-handler interval
/// (InterruptCheck::kHandlerInterval) and only when the number moved. The callable's exception
/// (a KeyboardInterrupt raised while it runs, too) fails the addition.
class ProgressReport : public proxim::BuildProgress {
public:
    /// Needs the interpreter lock; `callback` must outlive the report.
    explicit ProgressReport(const pybind11::object& callback);

    void poll() override;

private:
    using Clock = std::chrono::steady_clock;

    void show(std::uint64_t placed);

    const pybind11::object& callback_;
    Clock::time_point last_;
    std::uint64_t shown_ = 0;
};

}  // namespace vireo
