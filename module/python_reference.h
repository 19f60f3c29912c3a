#pragma once

#include <memory>

#include <Python.h>

namespace vireo {

/// The interpreter lock for one scope; a no-op count on a thread that holds it already.
class InterpreterLock {
public:
    InterpreterLock() : state_(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state_); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE state_;
};

/// Shares one new reference to a Python object. The reference is dropped under the
/// interpreter lock, so the last copy may go on any thread.
inline std::shared_ptr<PyObject> shareReference(PyObject* object) {
    Py_INCREF(object);
    return std::shared_ptr<PyObject>(object, [](PyObject* owned) {
        InterpreterLock lock;
        Py_DECREF(owned);
    });
}

}  // namespace vireo
