#pragma once

// The Python object of a native metric (vireo.metrics.Metric) and how it reads a point given
// from Python; shared by the metric kinds of vireo._metrics.

#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "metrics/native_metric.h"

namespace vireo::metrics {

namespace py = pybind11;

/// Coordinates of a list, a tuple or a 1-D array (anything else NumPy turns into a 1-D
/// float64 array), as doubles.
inline std::vector<double> coordinatesOf(const py::handle& point, const char* metric) {
    if (PyList_Check(point.ptr()) || PyTuple_Check(point.ptr())) {
        const py::sequence items = py::reinterpret_borrow<py::sequence>(point);
        std::vector<double> coordinates;
        coordinates.reserve(items.size());
        for (py::size_t i = 0; i < items.size(); ++i) {
            const double value = PyFloat_AsDouble(items[i].ptr());
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw std::invalid_argument(std::string(metric) + ": every coordinate must be a number");
            }
            coordinates.push_back(value);
        }
        return coordinates;
    }
    const auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(point);
    if (!array) {
        PyErr_Clear();
        throw std::invalid_argument(std::string(metric) + ": a point must be a list, a tuple or a 1-D array of numbers");
    }
    if (array.ndim() != 1) throw std::invalid_argument(std::string(metric) + ": a point must be one-dimensional");
    return std::vector<double>(array.data(), array.data() + array.shape(0));
}

/// A metric as a Python callable carrying the native-metric marker.
class Metric {
public:
    explicit Metric(const vireo_metric_v1& metric) : metric_(&metric) {}

    double operator()(const py::handle& a, const py::handle& b) const {
        return measure(coordinatesOf(a, metric_->name), coordinatesOf(b, metric_->name));
    }

    /// The distance between two points read already.
    double measure(const std::vector<double>& x, const std::vector<double>& y) const {
        double result = 0;
        const char* error = nullptr;
        if (metric_->distance(x.data(), x.size(), y.data(), y.size(), metric_->context, &result, &error) != 0)
            throw std::invalid_argument(std::string(metric_->name) + ": " +
                                        (error != nullptr ? error : "the distance failed"));
        return result;
    }

    const vireo_metric_v1& metric() const { return *metric_; }

    const char* name() const { return metric_->name; }

private:
    const vireo_metric_v1* metric_;
};

}  // namespace vireo::metrics
