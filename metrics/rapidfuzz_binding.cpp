#include "metrics/rapidfuzz_binding.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metric_object.h"
#include "metrics/rapidfuzz_scorer.h"
#include "metrics/owner_capsule.h"

namespace py = pybind11;

namespace vireo::metrics {

namespace {

/// A rapidfuzz distance as a native metric, with the processor that vireo.Index applies to
/// every point before it is stored or searched for.
class RapidfuzzMetric : public Metric {
public:
    RapidfuzzMetric(std::unique_ptr<RapidfuzzScorer> scorer, py::object function, py::object processor,
                    py::object weights)
        : Metric(scorer->metric()), scorer_(std::move(scorer)), function_(std::move(function)),
          processor_(std::move(processor)), weights_(std::move(weights)) {}

    /// As rapidfuzz's own function computes it: the processor applied to both, then the
    /// distance between the two strs (or sequences of whole numbers).
    double call(py::object a, py::object b) const {
        if (!processor_.is_none()) {
            a = processor_(a);
            b = processor_(b);
        }
        return measure(charactersOf(a), charactersOf(b));
    }

    const RapidfuzzScorer& scorer() const { return *scorer_; }
    const py::object& function() const { return function_; }
    const py::object& processor() const { return processor_; }
    const py::object& weights() const { return weights_; }

private:
    std::vector<double> charactersOf(const py::handle& point) const {
        if (!PyUnicode_Check(point.ptr())) return coordinatesOf(point, name());
        const Py_ssize_t length = PyUnicode_GetLength(point.ptr());
        if (length < 0) throw py::error_already_set();
        std::vector<double> characters(static_cast<std::size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) characters[i] = static_cast<double>(PyUnicode_ReadChar(point.ptr(), i));
        return characters;
    }

    // Held by pointer, so that the structure the base points to never moves.
    std::unique_ptr<RapidfuzzScorer> scorer_;
    py::object function_;
    py::object processor_;
    py::object weights_;
};

/// The compact entry point of `self` (a RapidfuzzMetric), as a capsule that holds a
/// reference to `self` (whose scorer owns the structure), as the marker does.
py::object compactMarkerOf(const py::object& self) {
    const RapidfuzzMetric& metric = self.cast<const RapidfuzzMetric&>();
    return capsuleKeeping(const_cast<vireo_compact_metric*>(&metric.scorer().compact()), VIREO_COMPACT_METRIC_CAPSULE,
                          self);
}

/// The value of a score in the kind the flags give.
py::object scoreOf(std::uint32_t flags, double f64, std::int64_t i64, std::size_t sizet) {
    if (flags & RF_SCORER_FLAG_RESULT_SIZE_T) return py::int_(sizet);
    if (flags & RF_SCORER_FLAG_RESULT_I64) return py::int_(i64);
    return py::float_(f64);
}

}  // namespace

void bindRapidfuzzMetric(py::module_& module) {
    py::class_<RapidfuzzMetric, Metric>(module, "RapidfuzzMetric")
        .def("__call__", &RapidfuzzMetric::call, py::arg("a"), py::arg("b"))
        .def_property_readonly(VIREO_COMPACT_METRIC_ATTRIBUTE, &compactMarkerOf,
                               "How an index measures its compact rows with the scorer (internal to vireo).")
        .def_property_readonly("scorer", &RapidfuzzMetric::function)
        .def_property_readonly("processor", &RapidfuzzMetric::processor)
        .def_property_readonly("weights", &RapidfuzzMetric::weights)
        .def("__repr__",
             [](const RapidfuzzMetric& metric) {
                 return std::string("<vireo.metrics.RapidfuzzMetric '") + metric.name() + "'>";
             })
        .def("__reduce__",
             [](const RapidfuzzMetric& metric) {
                 // rapidfuzz's functions do not pickle: the scorer travels by where rapidfuzz exports it.
                 const py::module_ metrics = py::module_::import("vireo.metrics");
                 const py::object where = metrics.attr("_rapidfuzz_name")(metric.function());
                 return py::make_tuple(metrics.attr("_rapidfuzz_from_pickle"),
                                       py::make_tuple(where, metric.processor(), metric.weights()));
             });
    // The checks of its arguments are in vireo.metrics.rapidfuzz, its only caller; the flags
    // come back as (flags, optimal score, worst score) for it to judge.
    module.def(
        "_rapidfuzz_metric",
        [](py::object function, py::dict keywords, std::string name, py::object processor, py::object weights) {
            auto scorer = std::make_unique<RapidfuzzScorer>(function, keywords, std::move(name));
            const RF_ScorerFlags& flags = scorer->flags();
            py::tuple described = py::make_tuple(
                flags.flags, scoreOf(flags.flags, flags.optimal_score.f64, flags.optimal_score.i64, flags.optimal_score.sizet),
                scoreOf(flags.flags, flags.worst_score.f64, flags.worst_score.i64, flags.worst_score.sizet));
            auto metric = std::make_unique<RapidfuzzMetric>(std::move(scorer), std::move(function), std::move(processor),
                                                            std::move(weights));
            return py::make_tuple(py::cast(std::move(metric)), described);
        },
        py::arg("function"), py::arg("keywords"), py::arg("name"), py::arg("processor"), py::arg("weights"));
}

}  // namespace vireo::metrics
