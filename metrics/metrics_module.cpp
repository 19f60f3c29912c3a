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
#include "metrics/metric_object.h"
#include "metrics/native_metrics.h"
#include "metrics/rapidfuzz_binding.h"
#include "metrics/owner_capsule.h"

namespace py = pybind11;

using vireo::metrics::Metric;

namespace {

/// The marker of `self` (a Metric): a capsule over its structure that holds a reference to
/// `self`, so that the structure lives at least as long as the capsule, wherever the capsule
/// goes (the built-in structures are static; a CompiledMetric's is not).
py::object markerOf(const py::object& self) {
    const Metric& metric = self.cast<const Metric&>();
    return vireo::capsuleKeeping(const_cast<vireo_metric_v1*>(&metric.metric()), VIREO_METRIC_CAPSULE, self);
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

// The docstrings (numpydoc) that help() and the documentation show; vireo/_metrics.pyi holds the
// same text for type checkers and editors.
constexpr const char* kModuleDoc =
    "The native metrics behind vireo.metrics: ordinary callables that an index evaluates in C++.";

constexpr const char* kMetricDoc = R"doc(A native metric: an ordinary distance callable that an index evaluates in C++.

Instances are the module-level objects of ``vireo.metrics`` (``euclidean``, ``manhattan``,
``chebyshev``, ``angular``, ``hamming``, ``levenshtein``) and the ``CompiledMetric`` objects
that ``from_address`` and ``from_numba`` make; they cannot be made from Python. An index
recognises one by its ``__vireo_metric__`` marker and calls its C++ function on the stored
coordinates, without a Python call per distance and without the interpreter lock. Each
built-in metric pickles by name, so that it arrives in another process as the same object.)doc";

constexpr const char* kCallDoc = R"doc(The distance between two points.

Parameters
----------
a, b : list, tuple or 1-D numpy.ndarray of float
    The two points. Every metric but ``levenshtein`` needs equal lengths.

Returns
-------
float
    The distance, computed by the same C++ function that an index runs.

Raises
------
ValueError
    When a point is not a list, tuple or 1-D array of numbers, the lengths differ where the
    metric needs equal lengths, a coordinate is NaN (or infinite, for a vector metric) or,
    for ``angular``, a point is zero.)doc";

constexpr const char* kNameDoc = "The metric's name (for a built-in metric, also its attribute name in vireo.metrics).";

constexpr const char* kMarkerDoc =
    "The marker by which an index recognises the metric: a PyCapsule named \"vireo.metric.v1\".";

constexpr const char* kCompiledMetricDoc = R"doc(A native metric over a C function known by its address.

Made by ``vireo.metrics.from_address`` and ``vireo.metrics.from_numba``. An index calls the
function directly, like a built-in metric; calling the metric from Python calls the same
function. The metric holds ``keepalive`` so that the function's code stays valid for as long
as the metric lives. It cannot be pickled: an address means nothing in another process.)doc";

constexpr const char* kAddressDoc = "The address of the C function.";

constexpr const char* kContextDoc =
    "The context pointer passed to the function as its fifth argument, or None for a function of four arguments.";

constexpr const char* kKeepaliveDoc = "The object that owns the function's code, held for as long as the metric lives.";

}  // namespace

PYBIND11_MODULE(_metrics, module) {
    module.doc() = kModuleDoc;
    // The version of the package, from the build (pyproject.toml); vireo re-exports it.
    module.attr("__version__") = VIREO_VERSION;
    py::class_<Metric>(module, "Metric", kMetricDoc)
        .def("__call__", &Metric::operator(), py::arg("a"), py::arg("b"), kCallDoc)
        .def_property_readonly(VIREO_METRIC_ATTRIBUTE, &markerOf, kMarkerDoc)
        .def_property_readonly("name", &Metric::name, kNameDoc)
        .def("__repr__", [](const Metric& metric) { return std::string("vireo.metrics.") + metric.name(); })
        // Pickled by name, so that a metric reaches other processes (e.g. Dask workers) as
        // the same module-level object.
        .def("__reduce__", [](const Metric& metric) { return std::string(metric.name()); });

    py::class_<CompiledMetricBinding, Metric>(module, "CompiledMetric", kCompiledMetricDoc)
        .def_property_readonly("address", &CompiledMetricBinding::address, kAddressDoc)
        .def_property_readonly("context", &CompiledMetricBinding::context, kContextDoc)
        .def_property_readonly("keepalive", &CompiledMetricBinding::keepalive, kKeepaliveDoc)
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
    vireo::metrics::bindRapidfuzzMetric(module);
}
