#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "index/vector_serializable.h"
#include "metrics/native_metric.h"
#include "module/interrupt_check.h"

namespace vireo {

/// The distance function over a native metric (see metrics/native_metric.h): runs its C
/// function on the points' coordinates, with no Python call. A failing metric raises
/// std::invalid_argument "<name>: <message>". Safe without the interpreter lock; now and then
/// it lets pending signals run (InterruptCheck).
///
/// The callable that carries the marker, and the marker, are borrowed: whoever installs this
/// function keeps them alive for as long as the index may call it (BoundIndex does).
struct NativeDistance {
    PyObject* callable;
    vireo_metric_function function;
    void* context;
    std::string name;
    InterruptCheck interrupts;

    double operator()(const PointHandle& a, const PointHandle& b);
};

/// A native metric found on a callable, with the marker that must stay alive beside it.
struct FoundMetric {
    NativeDistance distance;
    pybind11::object marker;
};

/// The native metric that the callable's own "__vireo_metric__" attribute marks; nothing for
/// a callable without the attribute, or whose attribute is not a capsule of this protocol
/// (it is then called from Python as usual). Throws std::invalid_argument for a marker of
/// this protocol that cannot be used: another version, or a structure without the magic
/// number, of another version or without a function.
std::optional<FoundMetric> findNativeMetric(const pybind11::function& callable);

}  // namespace vireo
