#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "index/vector_serializable.h"

namespace vireo {

/// When the callable carries the native-metric marker (see metrics/native_metric.h), a
/// distance function that runs the marked C function on the points' coordinates directly;
/// nothing for any other callable. A failing metric raises std::invalid_argument with its
/// message. The callable and its marker are kept alive as long as the distance function.
std::optional<DistanceFunction> makeNativeDistance(const pybind11::function& callable);

}  // namespace vireo
