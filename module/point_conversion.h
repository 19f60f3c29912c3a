#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "index/vector_serializable.h"

namespace vireo {

/// A fresh point from a 1-D NumPy array or a list of numbers. Throws std::invalid_argument
/// for anything else, and pybind11's cast error for a list element that is not a number.
PointHandle toPointHandle(const pybind11::object& data);

/// Fresh points from a 2-D NumPy array (one per row) or a list of 1-D arrays and lists.
/// The whole input is converted before the caller inserts anything.
std::vector<PointHandle> toPointHandles(const pybind11::object& data);

}  // namespace vireo
