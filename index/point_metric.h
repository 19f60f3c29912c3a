#pragma once

#include <cstddef>
#include <cstdint>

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
};

}  // namespace proxim
