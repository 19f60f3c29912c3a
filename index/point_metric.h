#pragma once

#include <cstddef>

namespace proxim {

/// A distance between two points given by their coordinates. One object serves one thread:
/// an evaluation may keep state of its own (e.g. to look for interrupts now and then), so
/// threads that search together each bring their own. A failed evaluation throws; a
/// successful one returns a number that is neither NaN nor negative.
class PointMetric {
public:
    virtual ~PointMetric() = default;
    virtual double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) = 0;
};

}  // namespace proxim
