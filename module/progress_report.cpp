#include "module/progress_report.h"

#include <Python.h>

#include "module/interrupt_check.h"

namespace py = pybind11;

namespace vireo {

ProgressReport::ProgressReport(const py::object& callback) : callback_(callback), last_(Clock::now()) {}

void ProgressReport::poll() {
    const Clock::time_point now = Clock::now();
    if (now - last_ < InterruptCheck::kHandlerInterval) return;
    last_ = now;
    const std::uint64_t count = placed();
    if (count == shown_) return;
    shown_ = count;
    show(count);
}

void ProgressReport::show(std::uint64_t count) {
    // A Python metric holds the lock throughout; a native one runs without it.
    if (PyGILState_Check()) {
        callback_(count);
        return;
    }
    py::gil_scoped_acquire lock;
    callback_(count);
}

}  // namespace vireo
