#include "module/interrupt_check.h"

#include <Python.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vireo {

namespace {

/// The identifier (as PyThread_get_thread_ident gives it) of the thread that runs signal
/// handlers. Needs the interpreter lock.
unsigned long mainThreadIdent() {
    return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

}  // namespace

InterruptCheck::InterruptCheck() : mainThread_(mainThreadIdent()), lastLook_(std::chrono::steady_clock::now()) {}

void InterruptCheck::look() {
    // Only the main thread runs signal handlers; elsewhere there is nothing to look for.
    if (PyThread_get_thread_ident() != mainThread_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook_ < kInterval) return;
    lastLook_ = now;
    if (PyGILState_Check()) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return;
    }
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace vireo
