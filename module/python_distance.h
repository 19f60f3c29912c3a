#pragma once

#include <pybind11/pybind11.h>

#include "index/vector_serializable.h"

namespace vireo {

/// A distance function that calls a Python callable with two new lists of floats, the
/// index's first argument first. A Python exception raised by the callable passes through
/// unchanged; a result without a float value raises pybind11's cast error. Safe to call and
/// to destroy on any thread: it takes the interpreter lock itself.
DistanceFunction makePythonDistance(const pybind11::function& callable);

}  // namespace vireo
