#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "metrics/native_metric.h"

namespace vireo {

/// What a front door makes of a native metric's result beyond a failure: _vireo takes it as
/// the metric returned it (its tree widens a bound that a NaN would set, and an infinity is
/// a distance like any other); vireo.Index refuses a NaN or negative result and counts +inf
/// as the largest double (so that its bounds never compute inf - inf).
enum class NativeResults { kAsReturned, kChecked };

/// One evaluation of a native metric's C function: the one place where both front doors call
/// it. A failure the function reports raises std::invalid_argument "<name>: <message>"; a
/// function that reports success without storing a result gives NaN.
inline double evaluateNative(vireo_metric_function function, void* context, const std::string& name,
                             const double* a, std::size_t aSize, const double* b, std::size_t bSize,
                             NativeResults results) {
    double result = std::numeric_limits<double>::quiet_NaN();
    const char* error = nullptr;
    if (function(a, aSize, b, bSize, context, &result, &error) != 0)
        throw std::invalid_argument(name + ": " + (error != nullptr ? error : "the distance failed"));
    if (results == NativeResults::kAsReturned) return result;
    if (!(result >= 0)) throw std::invalid_argument(name + ": the distance is " + (std::isnan(result) ? "NaN" : "negative"));
    return std::isinf(result) ? std::numeric_limits<double>::max() : result;
}

}  // namespace vireo
