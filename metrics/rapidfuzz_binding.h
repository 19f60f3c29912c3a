#pragma once

#include <pybind11/pybind11.h>

namespace vireo::metrics {

/// Adds vireo._metrics.RapidfuzzMetric (a Metric over a rapidfuzz scorer) and its factory
/// _rapidfuzz_metric to the module; vireo.metrics.rapidfuzz decides which scorers it takes.
void bindRapidfuzzMetric(pybind11::module_& module);

}  // namespace vireo::metrics
