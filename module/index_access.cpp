#include "module/index_access.h"

#include <chrono>
#include <exception>

#include <Python.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vireo {

namespace {

/// How long a wait goes without looking for signals: Ctrl-C is heard within about this.
constexpr std::chrono::milliseconds kWaitSlice{50};

}  // namespace

IndexAccess::IndexAccess(proxim::ReadWriteGate& gate, proxim::ReadWriteGate::Mode mode) : claim_(gate, mode) {
    if (claim_.tryEnter()) return;
    for (;;) {
        // The lock is taken back in plain code, not in a destructor (see NativeOperations).
        PyThreadState* thread = PyEval_SaveThread();
        bool entered = false;
        std::exception_ptr failure;
        try {
            entered = claim_.enterWithin(kWaitSlice);
        } catch (...) {
            failure = std::current_exception();
        }
        PyEval_RestoreThread(thread);
        if (failure) std::rethrow_exception(failure);
        if (entered) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace vireo
