#include "module/native_distance.h"

#include <stdexcept>
#include <string>

#include "metrics/native_metric.h"
#include "module/python_reference.h"

namespace py = pybind11;

namespace vireo {

std::optional<DistanceFunction> makeNativeDistance(const py::function& callable) {
    // Only the callable's own attribute counts. A lookup that fails in any way (including a
    // __getattr__ of the user's that raises) means an ordinary callable.
    PyObject* marker = PyObject_GetAttrString(callable.ptr(), VIREO_METRIC_ATTRIBUTE);
    if (marker == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const auto ownedMarker = py::reinterpret_steal<py::object>(marker);
    if (!PyCapsule_IsValid(marker, VIREO_METRIC_CAPSULE)) return std::nullopt;
    const auto* metric = static_cast<const vireo_metric_v1*>(PyCapsule_GetPointer(marker, VIREO_METRIC_CAPSULE));
    if (metric == nullptr || metric->version != 1 || metric->distance == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string name = metric->name != nullptr ? metric->name : "native metric";
    return DistanceFunction([owner = shareReference(callable.ptr()), capsule = shareReference(marker),
                             function = metric->distance, context = metric->context,
                             name](const PointHandle& a, const PointHandle& b) -> double {
        if (!a || !b) throw std::invalid_argument("The distance function was given an empty point.");
        double result = 0;
        const char* error = nullptr;
        if (function(a->data(), a->size(), b->data(), b->size(), context, &result, &error) != 0)
            throw std::invalid_argument(name + ": " + (error != nullptr ? error : "the distance failed"));
        return result;
    });
}

}  // namespace vireo
