// vireo._metrics (vireo.metrics): the native metrics as ordinary Python callables. Calling one from Python
// runs the same C++ function that an index runs natively. Besides the built-in metrics, a function
// compiled elsewhere (numba, ctypes, a shared library) becomes one by its address (CompiledMetric).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "metrics/compiled_metric.h"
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
    explicit Metric(const vireo_metric_v1& metric) : metric_(&metric) {}

    double operator()(const py::handle& a, const py::handle& b) const {
        const std::vector<double> x = coordinatesOf(a, metric_->name);
        const std::vector<double> y = coordinatesOf(b, metric_->name);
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

/// The marker of `self` (a Metric): a capsule over its structure that holds a reference to
/// `self`, so that the structure lives at least as long as the capsule, wherever the capsule
/// goes (the built-in structures are static; a CompiledMetric's is not).
py::object markerOf(const py::object& self) {
    const Metric& metric = self.cast<const Metric&>();
    PyObject* capsule = PyCapsule_New(const_cast<vireo_metric_v1*>(&metric.metric()), VIREO_METRIC_CAPSULE,
                                      [](PyObject* dying) {
                                          Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetContext(dying)));
                                      });
    if (capsule == nullptr) throw py::error_already_set();
    if (PyCapsule_SetContext(capsule, self.ptr()) != 0) {
        Py_DECREF(capsule);
        throw py::error_already_set();
    }
    Py_INCREF(self.ptr());
    return py::reinterpret_steal<py::object>(capsule);
}

/// A native metric over a function compiled elsewhere, with whatever owns its code.
class CompiledMetricBinding : public Metric {
public:
    CompiledMetricBinding(std::unique_ptr<vireo::metrics::CompiledMetric> compiled, py::object keepalive)
        : Metric(compiled->metric()), compiled_(std::move(compiled)), keepalive_(std::move(keepalive)) {}

    std::uintptr_t address() const { return compiled_->address(); }
    std::optional<std::uintptr_t> context() const { return compiled_->context(); }
    const py::object& keepalive() const { return keepalive_; }

private:
    // Held by pointer, so that the structure the base points to never moves.
    std::unique_ptr<vireo::metrics::CompiledMetric> compiled_;
    py::object keepalive_;
};

std::string hexadecimal(std::uintptr_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

}  // namespace

PYBIND11_MODULE(_metrics, module) {
    // The version of the package, from the build (pyproject.toml); vireo re-exports it.
    module.attr("__version__") = VIREO_VERSION;
    py::class_<Metric>(module, "Metric")
        .def("__call__", &Metric::operator(), py::arg("a"), py::arg("b"))
        .def_property_readonly(VIREO_METRIC_ATTRIBUTE, &markerOf)
        .def_property_readonly("name", &Metric::name)
        .def("__repr__", [](const Metric& metric) { return std::string("vireo.metrics.") + metric.name(); })
        // Pickled by name, so that a metric reaches other processes (e.g. Dask workers) as
        // the same module-level object.
        .def("__reduce__", [](const Metric& metric) { return std::string(metric.name()); });

    py::class_<CompiledMetricBinding, Metric>(module, "CompiledMetric")
        .def_property_readonly("address", &CompiledMetricBinding::address)
        .def_property_readonly("context", &CompiledMetricBinding::context)
        .def_property_readonly("keepalive", &CompiledMetricBinding::keepalive)
        .def("__repr__",
             [](const CompiledMetricBinding& metric) {
                 return std::string("<vireo.metrics.CompiledMetric '") + metric.name() + "' at " +
                        hexadecimal(metric.address()) + ">";
             })
        // An address means nothing in another process: refused rather than sent by name, which
        // would find another metric or none there.
        .def("__reduce__", [](const CompiledMetricBinding& metric) -> py::object {
            throw py::type_error(std::string("the compiled metric '") + metric.name() +
                                 "' cannot be pickled: it is the address of a function in this process");
        });
    // The checks of its arguments are in vireo.metrics.from_address, its only caller.
    module.def(
        "_compiled_metric",
        [](std::uintptr_t address, std::string name, std::optional<std::uintptr_t> context, py::object keepalive) {
            auto compiled = std::make_unique<vireo::metrics::CompiledMetric>(address, std::move(name), context);
            return std::make_unique<CompiledMetricBinding>(std::move(compiled), std::move(keepalive));
        },
        py::arg("address"), py::arg("name"), py::arg("context"), py::arg("keepalive"));

    module.attr("euclidean") = Metric(vireo::metrics::kEuclidean);
    module.attr("manhattan") = Metric(vireo::metrics::kManhattan);
    module.attr("chebyshev") = Metric(vireo::metrics::kChebyshev);
    module.attr("angular") = Metric(vireo::metrics::kAngular);
    module.attr("hamming") = Metric(vireo::metrics::kHamming);
    module.attr("levenshtein") = Metric(vireo::metrics::kLevenshtein);
}
