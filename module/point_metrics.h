#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "index/point_metric.h"
#include "metrics/compact_metric.h"
#include "metrics/evaluation_watch.h"
#include "metrics/levenshtein_pattern.h"
#include "metrics/native_metric.h"
#include "metrics/row_kernels.h"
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

/// A built-in sequence metric (vireo.metrics.levenshtein, hamming) handed a watch as its
/// context, so that Ctrl-C stops one long evaluation (an edit table of two long words) within
/// milliseconds: the metric asks the watch every few million steps, and the watch runs the
/// signal handlers as InterruptCheck does. Only the package's own metrics read the context so.
class WatchedPointMetric : public NativePointMetric {
public:
    WatchedPointMetric(vireo_metric_function function, void*, const std::string& name)
        : NativePointMetric(function, &watch_, name) {}

private:
    struct Watch : metrics::EvaluationWatch {
        explicit Watch(InterruptCheck& check) : EvaluationWatch{&askCheck}, check(check) {}
        static bool askCheck(metrics::EvaluationWatch* self) { return static_cast<Watch*>(self)->check.stopRequested(); }
        InterruptCheck& check;
    };
    Watch watch_{interrupts_};
};

/// vireo.metrics.levenshtein with its first point prepared once for every distance from it
/// (a search measures from one query throughout): the same distances, in a lookup per
/// element of the other point instead of a comparison with each element of the first.
/// A compact store's rows are read as stored: a byte indexes the prepared table directly.
class LevenshteinPointMetric : public WatchedPointMetric {
public:
    using WatchedPointMetric::WatchedPointMetric;

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override;
    bool readsCompact() const override { return true; }
    double distanceTo(const double* a, std::size_t aSize, const proxim::CompactRow& b) override;
    double distanceBetween(const proxim::CompactRow& a, const proxim::CompactRow& b) override;
    void distancesTo(const double* a, std::size_t aSize, const proxim::CompactRow* rows, std::size_t count,
                     double* out) override;
    void forgetPrepared() override { prepared_ = nullptr; }

private:
    /// Prepares the pattern for the first point `a` unless it was the last one prepared (by
    /// address, size and width: 8 for float64 coordinates); whether the pattern serves.
    template <typename Element>
    bool preparedFor(const Element* a, std::size_t aSize, unsigned width);
    /// The distance from the prepared pattern to a compact row.
    double patternDistance(const proxim::CompactRow& b);

    metrics::LevenshteinPattern pattern_;
    const void* prepared_ = nullptr;
    std::size_t preparedSize_ = 0;
    unsigned preparedWidth_ = 0;
    bool usable_ = false;
};

/// vireo.metrics.hamming reading a compact store's rows as stored. Rows of two widths, of
/// different lengths, or long enough for the watch to be asked go to the function.
class HammingPointMetric : public WatchedPointMetric {
public:
    using WatchedPointMetric::WatchedPointMetric;

    bool readsCompact() const override { return true; }
    double distanceTo(const double* a, std::size_t aSize, const proxim::CompactRow& b) override;
    double distanceBetween(const proxim::CompactRow& a, const proxim::CompactRow& b) override;
};

/// A native metric with an entry point for compact rows (metrics/compact_metric.h: rapidfuzz's
/// scorers), which it hands a compact store's rows as they are stored; the first point of two
/// stored ones is widened to float64.
class CompactNativePointMetric : public NativePointMetric {
public:
    CompactNativePointMetric(vireo_metric_function function, void* context, const std::string& name,
                             vireo_compact_metric_function compact)
        : NativePointMetric(function, context, name), compact_(compact) {}

    bool readsCompact() const override { return true; }
    double distanceTo(const double* a, std::size_t aSize, const proxim::CompactRow& b) override;
    double distanceBetween(const proxim::CompactRow& a, const proxim::CompactRow& b) override {
        return distanceTo(a.widened(widenedPoint), a.size, b);
    }

private:
    vireo_compact_metric_function compact_;
};

/// A vector metric of vireo.metrics (euclidean, manhattan, chebyshev, angular) measuring a block of
/// points with the row kernels of the processor's level (metrics/row_kernels.h): several
/// sums side by side, each in the order the metric's own function takes, so each distance is
/// the very number that function gives. A sum the function would look at closer (not finite,
/// or for euclidean too small to trust) goes to the function itself, which also refuses
/// what it refuses.
class RowKernelPointMetric : public NativePointMetric {
public:
    enum class Kind { kEuclidean, kManhattan, kChebyshev, kAngular };

    RowKernelPointMetric(Kind kind, vireo_metric_function function, void* context, const std::string& name)
        : NativePointMetric(function, context, name), kind_(kind), kernels_(metrics::rowKernels()) {}

    void distances(const double* a, std::size_t aSize, const double* const* rows, const std::size_t* sizes,
                   std::size_t count, double* out) override;
    /// A leaf's points in blocks of eight: the lanes of the AVX2 kernels (larger blocks would
    /// measure points that the bound of the block before would have pruned).
    std::size_t leafChunk() const override { return 8; }
    bool measuresTogether() const override { return true; }
    bool plainEuclidean() const override { return kind_ == Kind::kEuclidean; }

private:
    /// distances() for angular: the rows' lengths first, then the two sums of each row whose
    /// length (and the query's) is plain; the others go to the function.
    void angularDistances(const double* a, std::size_t n, const double* const* rows, const std::size_t* sizes,
                          std::size_t count, double* out);

    Kind kind_;
    const metrics::RowKernels& kernels_;
    /// angularDistances' rows' lengths and first sums, kept to be reused.
    std::vector<double> lengths_;
    std::vector<double> differences_;
};

/// Points as a Python metric is handed them: read-only float64 arrays of their coordinates
/// (copies: a view of the index's store would outlive the store's memory if the callable kept
/// it), or the str of their code points. Remembers the last first point it made, so that a
/// metric that measures many points from one point makes that one once (compared by value,
/// not address).
class PythonPoints {
public:
    /// `text`: the points are str, handed over as str.
    explicit PythonPoints(bool text) : text_(text) {}

    /// The object of the point values[0 .. size): the one made last by `first` when the
    /// values are the same, else a new one. Needs the interpreter lock.
    const pybind11::object& first(const double* values, std::size_t size);
    /// A new object of the point (ValueError for a str point whose values are no code points).
    pybind11::object made(const double* values, std::size_t size) const;
    bool text() const { return text_; }

private:
    bool text_;
    std::vector<double> values_;
    pybind11::object object_;
};

/// A Python callable as the metric, called as metric(a, b) with two new read-only 1-D float64
/// arrays; needs the interpreter lock. Its exceptions pass through; a result that is no number
/// raises TypeError, a NaN or negative one ValueError.
class PythonPointMetric : public proxim::PointMetric {
public:
    /// `text`: the points are str, handed to the callable as str (their code points).
    PythonPointMetric(PyObject* callable, bool text) : callable_(callable), points_(text) {}

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override;

private:
    PyObject* callable_;
    /// The first point's Python object is kept while the next calls measure from the same
    /// point (a search's query, a split's center): made once, not once per call.
    PythonPoints points_;
};

/// A vectorised Python callable as the metric: metric(q, X) with q one point (a read-only
/// 1-D float64 array) and X the points to measure it against (a read-only 2-D float64 array
/// for points of one length, a list of read-only 1-D arrays otherwise), returning one
/// distance per point of X. The index then measures a leaf's points, and a node's pivots, in
/// one call each. Needs the interpreter lock. The arrays are copies: a view of the index's
/// store would outlive the store's memory if the callable kept it.
class VectorizedPythonMetric : public proxim::PointMetric {
public:
    VectorizedPythonMetric(PyObject* callable, std::size_t dimension, bool text)
        : callable_(callable), dimension_(dimension), points_(text) {}

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override;
    void distances(const double* a, std::size_t aSize, const double* const* rows, const std::size_t* sizes,
                   std::size_t count, double* out) override;
    std::size_t leafChunk() const override { return static_cast<std::size_t>(-1); }
    bool measuresTogether() const override { return true; }

private:
    PyObject* callable_;
    std::size_t dimension_;
    PythonPoints points_;
};

}  // namespace vireo
