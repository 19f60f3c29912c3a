#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "index/point_metric.h"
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

private:
    vireo_metric_function function_;
    void* context_;
    const std::string& name_;
    InterruptCheck interrupts_;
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
