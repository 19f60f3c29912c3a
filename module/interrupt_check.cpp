#include "module/interrupt_check.h"

#include <algorithm>

#include <Python.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vireo {

namespace {

constexpr std::chrono::microseconds kStrideTime{1000};
constexpr std::uint32_t kMaxStride = 1u << 16;

/// The identifier (as PyThread_get_thread_ident gives it) of the thread that runs signal
/// handlers. Needs the interpreter lock.
unsigned long mainThreadIdent() {
    return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

}  // namespace

InterruptCheck::InterruptCheck()
    : mainThread_(mainThreadIdent()), lastClock_(Clock::now()), lastHandlers_(lastClock_) {}

void InterruptCheck::look() {
    const Clock::time_point now = Clock::now();
    const auto spent = now - lastClock_;
    lastClock_ = now;
    // The next stride spans about kStrideTime at the pace of the last one.
    const double scale = std::chrono::duration<double>(kStrideTime) / std::chrono::duration<double>(spent);
    const double next = stride_ * std::min(scale, 4.0);
    stride_ = next < 1 ? 1 : next > kMaxStride ? kMaxStride : static_cast<std::uint32_t>(next);
    // The stride keeps following the pace off the main thread too, so that the same distance,
    // used next on the main thread, looks in time.
    runHandlers(now);
}

bool InterruptCheck::stopRequested() {
    try {
        runHandlers(Clock::now());
        return false;
    } catch (...) {
        pending_ = std::current_exception();
        return true;
    }
}

void InterruptCheck::rethrowPending() {
    if (!pending_) return;
    std::exception_ptr pending = pending_;
    pending_ = nullptr;
    std::rethrow_exception(pending);
}

void InterruptCheck::runHandlers(Clock::time_point now) {
    // Only the main thread runs signal handlers; elsewhere there is nothing to look for.
    if (now - lastHandlers_ < kHandlerInterval || PyThread_get_thread_ident() != mainThread_) return;
    lastHandlers_ = now;
    if (PyGILState_Check()) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return;
    }
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace vireo
