#include "module/point_metrics.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "module/float_value.h"

namespace py = pybind11;

namespace vireo {

double NativePointMetric::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) {
    interrupts_.tick();
    // A metric that reports success without storing a result gives NaN, refused below.
    double result = std::numeric_limits<double>::quiet_NaN();
    const char* error = nullptr;
    if (function_(a, aSize, b, bSize, context_, &result, &error) != 0)
        throw std::invalid_argument(name_ + ": " + (error != nullptr ? error : "the distance failed"));
    if (!(result >= 0)) throw std::invalid_argument(name_ + ": the distance is " + (std::isnan(result) ? "NaN" : "negative"));
    return std::isinf(result) ? std::numeric_limits<double>::max() : result;
}

double LevenshteinPointMetric::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) {
    if (a != prepared_ || aSize != preparedSize_) {
        prepared_ = a;
        preparedSize_ = aSize;
        usable_ = pattern_.prepare(a, aSize);
    }
    if (usable_) {
        const long long result = pattern_.distance(b, bSize);
        if (result >= 0) {
            interrupts_.tick();
            return static_cast<double>(result);
        }
    }
    // An empty or long first point, or a NaN (which the metric refuses with its message).
    return NativePointMetric::distance(a, aSize, b, bSize);
}

namespace {

py::array readOnlyCopy(const double* values, std::size_t size) {
    py::array_t<double> array(static_cast<py::ssize_t>(size));
    std::copy(values, values + size, array.mutable_data());
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return std::move(array);
}

}  // namespace

double PythonPointMetric::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) {
    const py::array first = readOnlyCopy(a, aSize);
    const py::array second = readOnlyCopy(b, bSize);
    PyObject* result = PyObject_CallFunctionObjArgs(callable_, first.ptr(), second.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(result);
    const std::optional<double> value = floatValue(result);
    if (!value)
        throw py::type_error(std::string("the metric must return a number, not ") + Py_TYPE(result)->tp_name);
    if (std::isnan(*value)) throw py::value_error("the metric returned NaN");
    if (*value < 0) throw py::value_error("the metric returned a negative distance");
    // As the native metrics do: an infinite distance would make the tree's bounds inf - inf.
    return std::isinf(*value) ? std::numeric_limits<double>::max() : *value;
}

}  // namespace vireo
