#include "module/native_distance.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "module/native_evaluation.h"

namespace py = pybind11;

namespace vireo {

double NativeDistance::operator()(const PointHandle& a, const PointHandle& b) {
    if (!a || !b) throw std::invalid_argument("The distance function was given an empty point.");
    interrupts.tick();
    // A NaN is passed on: the tree treats it as unknown (it widens bounds), rather than as 0.
    return evaluateNative(function, context, name, a->data(), a->size(), b->data(), b->size(),
                          NativeResults::kAsReturned);
}

std::optional<FoundMetric> findNativeMetric(const py::function& callable) {
    // Only the callable's own attribute counts. A lookup that fails with an Exception (including
    // a __getattr__ of the user's that raises) means an ordinary callable.
    PyObject* attribute = PyObject_GetAttrString(callable.ptr(), VIREO_METRIC_ATTRIBUTE);
    if (attribute == nullptr) {
        // A KeyboardInterrupt (any exception that is not an Exception) is not a failed lookup.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    py::object marker = py::reinterpret_steal<py::object>(attribute);
    if (!PyCapsule_CheckExact(attribute)) return std::nullopt;
    const char* capsuleName = PyCapsule_GetName(attribute);
    if (capsuleName == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::size_t prefix = std::strlen(VIREO_METRIC_CAPSULE_PREFIX);
    if (std::strncmp(capsuleName, VIREO_METRIC_CAPSULE_PREFIX, prefix) != 0) return std::nullopt;
    if (std::strcmp(capsuleName, VIREO_METRIC_CAPSULE) != 0)
        throw std::invalid_argument(std::string("The native metric marker is of an unsupported version (\"") +
                                    capsuleName + "\"; this vireo reads \"" VIREO_METRIC_CAPSULE "\").");
    const auto* metric = static_cast<const vireo_metric_v1*>(PyCapsule_GetPointer(attribute, VIREO_METRIC_CAPSULE));
    if (metric == nullptr) {
        PyErr_Clear();
        throw std::invalid_argument("The native metric marker holds no pointer.");
    }
    if (metric->magic != VIREO_METRIC_MAGIC)
        throw std::invalid_argument(
            "The native metric marker does not point to a vireo_metric_v1 structure (wrong magic number).");
    if (metric->version != 1)
        throw std::invalid_argument("The native metric structure is of version " + std::to_string(metric->version) +
                                    "; this vireo reads version 1.");
    if (metric->distance == nullptr) throw std::invalid_argument("The native metric structure has no distance function.");
    std::string name = metric->name != nullptr ? metric->name : "native metric";
    return FoundMetric{NativeDistance{callable.ptr(), metric->distance, metric->context, std::move(name), InterruptCheck()},
                       std::move(marker)};
}

}  // namespace vireo
