// vireo._metrics (vireo.metrics): the native metrics as ordinary Python callables. Calling one from Python
// runs the same C++ function that an index runs natively.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "metrics/native_metrics.h"

namespace py = pybind11;

namespace {

/// Coordinates of a list, a tuple or a 1-D array (anything else NumPy turns into a 1-D
/// float64 array), as doubles.
std::vector<double> coordinatesOf(const py::handle& point, const char* metric) {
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
    explicit Metric(const vireo_metric_v1& metric) : metric_(metric) {}

    double operator()(const py::handle& a, const py::handle& b) const {
        const std::vector<double> x = coordinatesOf(a, metric_.name);
        const std::vector<double> y = coordinatesOf(b, metric_.name);
        double result = 0;
        const char* error = nullptr;
        if (metric_.distance(x.data(), x.size(), y.data(), y.size(), metric_.context, &result, &error) != 0)
            throw std::invalid_argument(std::string(metric_.name) + ": " +
                                        (error != nullptr ? error : "the distance failed"));
        return result;
    }

    py::capsule marker() const {
        return py::capsule(static_cast<const void*>(&metric_), VIREO_METRIC_CAPSULE);
    }

    const char* name() const { return metric_.name; }

private:
    const vireo_metric_v1& metric_;
};

}  // namespace

PYBIND11_MODULE(_metrics, module) {
    // The version of the package, from the build (pyproject.toml); vireo re-exports it.
    module.attr("__version__") = VIREO_VERSION;
    py::class_<Metric>(module, "Metric")
        .def("__call__", &Metric::operator(), py::arg("a"), py::arg("b"))
        .def_property_readonly(VIREO_METRIC_ATTRIBUTE, &Metric::marker)
        .def_property_readonly("name", &Metric::name)
        .def("__repr__", [](const Metric& metric) { return std::string("vireo.metrics.") + metric.name(); })
        // Pickled by name, so that a metric reaches other processes (e.g. Dask workers) as
        // the same module-level object.
        .def("__reduce__", [](const Metric& metric) { return std::string(metric.name()); });

    module.attr("euclidean") = Metric(vireo::metrics::kEuclidean);
    module.attr("manhattan") = Metric(vireo::metrics::kManhattan);
    module.attr("chebyshev") = Metric(vireo::metrics::kChebyshev);
    module.attr("angular") = Metric(vireo::metrics::kAngular);
    module.attr("hamming") = Metric(vireo::metrics::kHamming);
    module.attr("levenshtein") = Metric(vireo::metrics::kLevenshtein);
}
