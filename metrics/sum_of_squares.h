#pragma once

#include <limits>

namespace vireo::metrics {

/// Whether a plain sum of squared differences gives the euclidean distance as accurately as
/// the metric promises: a sum at least this large lost nothing that matters to underflow
/// (each square that underflowed is off by at most half the smallest subnormal, 2^-1075,
/// which is below 2^-105 of the sum for any point of fewer than 2^50 coordinates), and a sum
/// beyond the largest double overflowed. Outside it the metric measures again, rescaled.
/// Every kernel of vireo.metrics.euclidean decides by this, so that all give the same numbers.
inline bool accurateSumOfSquares(double sum) {
    constexpr double kSmallestAccurate = std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();
    return sum >= kSmallestAccurate && sum <= std::numeric_limits<double>::max();
}

/// Whether vireo.metrics.angular takes a point's length as the root of its plain sum of
/// squares: in this range the root's products with coordinates of the other point, and the
/// squares of their differences, can neither overflow nor lose digits to underflow. Other
/// points are scaled first. Every kernel of the metric decides by this.
inline bool plainSquaredLength(double sum) { return sum >= 0x1p-300 && sum <= 0x1p300; }

}  // namespace vireo::metrics
