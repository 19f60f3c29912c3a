#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace proxim {

/// A distance between two points given by their coordinates. One object serves one thread:
/// an evaluation may keep state of its own (e.g. to look for interrupts now and then), so
/// threads that search together each bring their own. A failed evaluation throws; a
/// successful one returns a number that is neither NaN nor negative.
class PointMetric {
public:
    virtual ~PointMetric() = default;
    /// Distances measured so far (kept by the metrics that count them, for the caller's
    /// choice between searching the tree and scanning the store).
    std::uint64_t evaluations = 0;
    virtual double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) = 0;
    /// out[i] = distance(a, rows[i]) for i < count, in order; a metric may measure them
    /// together, to the same results.
    virtual void distances(const double* a, std::size_t aSize, const double* const* rows, const std::size_t* sizes,
                           std::size_t count, double* out) {
        for (std::size_t i = 0; i < count; ++i) out[i] = distance(a, aSize, rows[i], sizes[i]);
    }
    /// How many of a leaf's points a search hands to distances() at once.
    virtual std::size_t leafChunk() const { return 4; }
    /// Whether the index should measure a node's pivots (and, building, a point's distances to
    /// the pivots it passes, and a splitting leaf's distances to a new center) in one call,
    /// at the cost of measuring pivots that pruning would have spared.
    virtual bool measuresTogether() const { return false; }
    /// Whether distance(a, b) is vireo.metrics.euclidean's for points of equal length: a scan
    /// of the store may then screen the points by inner products first and measure only the
    /// ones that could be among the answers (store_index_matrix_scan.cpp).
    virtual bool plainEuclidean() const { return false; }

    /// The rows being handed to distances(), kept here to be reused.
    std::vector<const double*> rows;
    std::vector<std::size_t> sizes;
    /// Where the rows of a float32 store are widened to float64 before they are measured: the
    /// rows handed to distances(), the point measured from, and the other point of a pair.
    std::vector<double> widenedRows;
    std::vector<double> widenedPoint;
    std::vector<double> widenedOther;
};

}  // namespace proxim
