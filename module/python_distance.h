#pragma once

#include <Python.h>

#include "index/vector_serializable.h"

namespace vireo {

/// The distance function over a Python callable: calls it with two new lists of floats, the
/// index's first argument first. A Python exception raised by the callable, or by the
/// conversion of its result to a float, passes through unchanged; a result that is not a
/// number at all raises TypeError naming its type.
///
/// The callable is borrowed: whoever installs this function keeps the callable alive for as
/// long as the index may call it (BoundIndex does). The index calls a Python callable only
/// with the interpreter lock held, so a call takes no lock of its own; should it ever run on
/// a thread without the lock, it takes the lock for that call.
struct PythonDistance {
    PyObject* callable;

    double operator()(const PointHandle& a, const PointHandle& b) const;
};

}  // namespace vireo
