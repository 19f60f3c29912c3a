#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace proxim {

/// A stored point of a store of compact sequences (point_store.h): `size` unsigned integers
/// of `width` bytes each (1, 2 or 4) at `data`, the same numbers as its float64 coordinates.
struct CompactRow {
    const void* data;
    std::size_t size;
    unsigned width;

    /// The elements as float64, into out[0 .. size).
    void widen(double* out) const {
        switch (width) {
            case 1: std::copy_n(static_cast<const std::uint8_t*>(data), size, out); break;
            case 2: std::copy_n(static_cast<const std::uint16_t*>(data), size, out); break;
            default: std::copy_n(static_cast<const std::uint32_t*>(data), size, out); break;
        }
    }
    /// The elements as float64, in `buffer` (which it then holds until the buffer's next use).
    const double* widened(std::vector<double>& buffer) const {
        buffer.resize(size);
        widen(buffer.data());
        return buffer.data();
    }
};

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

    /// Whether the metric measures the rows of a store of compact sequences as they are stored
    /// (distanceTo, distanceBetween, distancesTo); any other metric is handed them widened to float64.
    virtual bool readsCompact() const { return false; }
    /// distance() from float64 coordinates to a compact row, and between two compact rows: the
    /// same numbers as distance() of the rows widened, and counted alike.
    virtual double distanceTo(const double* a, std::size_t aSize, const CompactRow& b) {
        return distance(a, aSize, b.widened(widenedOther), b.size);
    }
    virtual double distanceBetween(const CompactRow& a, const CompactRow& b) {
        return distance(a.widened(widenedPoint), a.size, b.widened(widenedOther), b.size);
    }
    /// out[i] = distanceTo(a, rows[i]) for i < count, in order.
    virtual void distancesTo(const double* a, std::size_t aSize, const CompactRow* rows, std::size_t count,
                             double* out) {
        for (std::size_t i = 0; i < count; ++i) out[i] = distanceTo(a, aSize, rows[i]);
    }
    /// The point measured from, last handed over at this address, may since have been
    /// overwritten there (a buffer reused for the next stored point that searches): a metric
    /// that prepares its first point once, known by its address, prepares it anew.
    virtual void forgetPrepared() {}

    /// The rows being handed to distances(), kept here to be reused.
    std::vector<const double*> rows;
    std::vector<std::size_t> sizes;
    std::vector<CompactRow> compactRows;
    /// Where the rows of a float32 store are widened to float64 before they are measured: the
    /// rows handed to distances(), the point measured from, and the other point of a pair.
    std::vector<double> widenedRows;
    std::vector<double> widenedPoint;
    std::vector<double> widenedOther;
};

}  // namespace proxim
