#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "index/point_metric.h"
#include "metrics/levenshtein_pattern.h"
#include "metrics/native_metric.h"
#include "module/interrupt_check.h"

namespace vireo {

/// A native metric's C function over two points' coordinates: no Python call, safe without
/// the interpreter lock. A refusal raises std::invalid_argument "<name>: <message>"; on the
/// main thread it now and then lets pending signals run (InterruptCheck), so that Ctrl-C
/// reaches a long operation. One object per thread.
class NativePointMetric : public proxim::PointMetric {
public:
    /// Needs the interpreter lock (to learn which thread is the main one).
    NativePointMetric(vireo_metric_function function, void* context, const std::string& name)
        : function_(function), context_(context), name_(name) {}

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override;

protected:
    vireo_metric_function function_;
    void* context_;
    const std::string& name_;
    InterruptCheck interrupts_;
};

/// vireo.metrics.levenshtein with its first point prepared once for every distance from it
/// (a search measures from one query throughout): the same distances, in a lookup per
/// element of the other point instead of a comparison with each element of the first.
class LevenshteinPointMetric : public NativePointMetric {
public:
    using NativePointMetric::NativePointMetric;

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override;

private:
    metrics::LevenshteinPattern pattern_;
    const double* prepared_ = nullptr;
    std::size_t preparedSize_ = 0;
    bool usable_ = false;
};

/// A Python callable as the metric, called as metric(a, b) with two new read-only 1-D float64
/// arrays; needs the interpreter lock. Its exceptions pass through; a result that is no number
/// raises TypeError, a NaN or negative one ValueError.
class PythonPointMetric : public proxim::PointMetric {
public:
    explicit PythonPointMetric(PyObject* callable) : callable_(callable) {}

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override;

private:
    PyObject* callable_;
};

}  // namespace vireo
