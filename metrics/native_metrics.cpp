// Distance functions over coordinate arrays, evaluated by the index without a Python call.
//
// Each vector metric has a fast path for ordinary coordinates and looks closer only when its
// plain result cannot be trusted (not finite, or so small that squares underflowed): for
// euclidean, manhattan and chebyshev, refusing NaN and infinite coordinates and keeping
// accuracy at extreme scales costs ordinary data a comparison or two.

#include "metrics/native_metrics.h"
#include "metrics/evaluation_watch.h"
#include "metrics/levenshtein_pattern.h"
#include "metrics/sum_of_squares.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace vireo::metrics {

namespace {

constexpr const char* kLengthsDiffer = "the two points must have the same number of coordinates";
constexpr const char* kNaN = "a coordinate is NaN";
constexpr const char* kNotFinite = "a coordinate is not a finite number";
constexpr const char* kZeroLength = "the angle with a point of length zero is not defined";

constexpr double kLargest = std::numeric_limits<double>::max();

// Scans without an early exit, and with a double for the flag: this is the form the compiler
// turns into vector instructions (an integer flag keeps the loop scalar).
bool anyNaN(const double* a, std::size_t n) {
    double found = 0;
    for (std::size_t i = 0; i < n; ++i) found = a[i] != a[i] ? 1.0 : found;
    return found != 0;
}

bool anyInfinite(const double* a, std::size_t n) {
    double found = 0;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) found = std::fabs(a[i]) == kInfinity ? 1.0 : found;
    return found != 0;
}

// Why two points of a vector metric cannot be measured, or nullptr if they can. NaN is
// named first whichever point holds it, so that d(a, b) and d(b, a) fail alike.
[[gnu::noinline]] const char* unmeasurable(const double* a, const double* b, std::size_t n) {
    if (anyNaN(a, n) || anyNaN(b, n)) return kNaN;
    if (anyInfinite(a, n) || anyInfinite(b, n)) return kNotFinite;
    return nullptr;
}

// A distance between finite points that exceeds the largest double is reported as that
// double: min(d, c) is still a metric, while infinity would turn the index's bounds into
// inf - inf.
double saturated(double distance) { return std::min(distance, kLargest); }

// The euclidean distance of finite points whose plain sum of squares overflowed or
// underflowed: the differences are divided by the largest of them first. Where a
// difference itself overflows, the halves of the coordinates are subtracted instead.
[[gnu::noinline]] double scaledEuclidean(const double* a, const double* b, std::size_t n) {
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
    if (largest == 0) return 0;
    const double half = largest > kLargest ? 0.5 : 1.0;
    if (half != 1.0) {
        largest = 0;
        for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(a[i] * half - b[i] * half));
    }
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = (a[i] * half - b[i] * half) / largest;
        sum += d * d;
    }
    return saturated(largest * std::sqrt(sum) / half);
}

// The euclidean distance of points whose plain sum of squares is `sum`, not accurate. Out of
// line, so that the fast path saves no registers for it.
[[gnu::noinline]] int remeasuredEuclidean(const double* a, const double* b, std::size_t n, double sum,
                                          double* result, const char** error) {
    // A NaN or infinite coordinate always makes the sum NaN or infinite.
    if (!std::isfinite(sum))
        if (const char* why = unmeasurable(a, b, n)) return *error = why, 1;
    *result = scaledEuclidean(a, b, n);
    return 0;
}

int euclidean(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
              const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    if (!accurateSumOfSquares(sum)) return remeasuredEuclidean(a, b, n, sum, result, error);
    *result = std::sqrt(sum);
    return 0;
}

// For a manhattan or chebyshev distance that is not finite: refused for NaN or infinite
// coordinates, else finite points farther apart than the largest double (see saturated()).
[[gnu::noinline]] int refusedOrFarthest(const double* a, const double* b, std::size_t n, double* result,
                                        const char** error) {
    if (const char* why = unmeasurable(a, b, n)) return *error = why, 1;
    *result = kLargest;
    return 0;
}

int manhattan(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
              const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::fabs(a[i] - b[i]);
    if (!(sum <= kLargest)) return refusedOrFarthest(a, b, n, result, error);
    *result = sum;
    return 0;
}

int chebyshev(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
              const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        // A NaN difference is kept rather than lost in the maximum, so that it shows below.
        if (d > largest || std::isnan(d)) largest = d;
    }
    if (!(largest <= kLargest)) return refusedOrFarthest(a, b, n, result, error);
    *result = largest;
    return 0;
}


// The length of a point whose coordinates are multiplied by 2^exponent (exactly).
struct ScaledLength {
    int exponent = 0;
    double length = 0;
};

// The length of a finite point whose plain sum of squares lies outside the range above,
// scaled by a power of two that brings its largest coordinate into [1, 2). False for a point
// whose coordinates are all zero.
[[gnu::noinline]] bool scaledLength(const double* a, std::size_t n, ScaledLength& scaled) {
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(a[i]));
    if (largest == 0) return false;
    // ldexp rather than a factor: 2^1074 for a subnormal point is not a double.
    scaled.exponent = -std::ilogb(largest);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = std::ldexp(a[i], scaled.exponent);
        sum += x * x;
    }
    scaled.length = std::sqrt(sum);
    return true;
}

bool lengthOf(const double* a, std::size_t n, double sumOfSquares, ScaledLength& scaled) {
    if (plainSquaredLength(sumOfSquares)) {
        scaled.length = std::sqrt(sumOfSquares);
        return true;
    }
    return scaledLength(a, n, scaled);
}

int angular(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
            const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double sumA = 0, sumB = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sumA += a[i] * a[i];
        sumB += b[i] * b[i];
    }
    if (!std::isfinite(sumA) || !std::isfinite(sumB))
        if (const char* why = unmeasurable(a, b, n)) return *error = why, 1;
    ScaledLength lengthA, lengthB;
    if (!lengthOf(a, n, sumA, lengthA) || !lengthOf(b, n, sumB, lengthB)) return *error = kZeroLength, 1;
    // u = a |b| and v = b |a| have the same length, and the angle between them is
    // 2 atan2(|u - v|, |u + v|): accurate for every angle, where acos of the cosine loses half
    // the digits near 0 and pi (Kahan's formula; no division). Identical points give
    // identical u and v, so d(x, x) is 0 exactly, and so is d(x, c * x) wherever c scales the
    // coordinates and the length exactly.
    double difference = 0, sum = 0;
    if (lengthA.exponent == 0 && lengthB.exponent == 0) {
        for (std::size_t i = 0; i < n; ++i) {
            const double u = a[i] * lengthB.length, v = b[i] * lengthA.length;
            difference += (u - v) * (u - v);
            sum += (u + v) * (u + v);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double u = std::ldexp(a[i], lengthA.exponent) * lengthB.length;
            const double v = std::ldexp(b[i], lengthB.exponent) * lengthA.length;
            difference += (u - v) * (u - v);
            sum += (u + v) * (u + v);
        }
    }
    *result = 2 * std::atan2(std::sqrt(difference), std::sqrt(sum));
    return 0;
}

// Whether the watch a long evaluation was handed (none: a null context) asks it to stop.
// Counts `steps` more steps, and asks once kStepsBetweenQuestions have passed.
bool stopRequested(void* context, std::size_t steps, std::size_t& counted) {
    if (context == nullptr) return false;
    counted += steps;
    if (counted < kStepsBetweenQuestions) return false;
    counted = 0;
    auto* watch = static_cast<EvaluationWatch*>(context);
    return watch->stopRequested(watch);
}

int hamming(const double* a, std::size_t n, const double* b, std::size_t m, void* context, double* result,
            const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    std::size_t differing = 0;
    std::size_t counted = 0;
    // Only a position that differs can hold a NaN (NaN differs from everything, itself too,
    // which would make d(x, x) nonzero), so agreeing positions cost no check. Infinities
    // equal themselves and are accepted. Blocks of positions, so that a watch is asked
    // between blocks and the inner loop stays plain.
    for (std::size_t start = 0; start < n; start += kStepsBetweenQuestions) {
        const std::size_t end = std::min(n, start + kStepsBetweenQuestions);
        for (std::size_t i = start; i < end; ++i) {
            if (a[i] != b[i]) {
                ++differing;
                if (a[i] != a[i] || b[i] != b[i]) return *error = kNaN, 1;
            }
        }
        if (end < n && stopRequested(context, end - start, counted)) return *error = kStopped, 1;
    }
    *result = static_cast<double>(differing);
    return 0;
}

// Edit distance with the shorter sequence (at most 64 elements) as a bit vector: one
// column of the edit table per element of the longer one, in a few word operations
// (Hyyro's form of Myers' bit-parallel algorithm).
// False when the watch asked it to stop.
bool bitParallelLevenshtein(const double* a, std::size_t n, const double* b, std::size_t m, void* context,
                            std::size_t& distance) {
    BitParallelEditColumn column(m);
    std::size_t counted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t equal = 0;
        for (std::size_t j = 0; j < m; ++j) equal |= static_cast<std::uint64_t>(a[i] == b[j]) << j;
        column.advance(equal);
        if (stopRequested(context, m, counted)) return false;
    }
    distance = static_cast<std::size_t>(column.score());
    return true;
}

int levenshtein(const double* a, std::size_t n, const double* b, std::size_t m, void* context, double* result,
                const char** error) try {
    // Elements are compared for equality, so a NaN would differ from itself; infinities are
    // accepted. One scan, cheap next to the edit table.
    if (anyNaN(a, n) || anyNaN(b, m)) return *error = kNaN, 1;
    // Equal sequences (the point measured against itself, when it is added) are at 0: a
    // comparison, where the table would cost n * n cells.
    if (n == m && std::equal(a, a + n, b)) {
        *result = 0;
        return 0;
    }
    if (n < m) {
        std::swap(a, b);
        std::swap(n, m);
    }
    if (m == 0) {
        *result = static_cast<double>(n);
        return 0;
    }
    if (m <= 64) {
        std::size_t distance = 0;
        if (!bitParallelLevenshtein(a, n, b, m, context, distance)) return *error = kStopped, 1;
        *result = static_cast<double>(distance);
        return 0;
    }
    // One row of the edit table, over the shorter sequence; words fit in the stack buffer.
    constexpr std::size_t kStackRow = 128;
    std::size_t stackRow[kStackRow];
    std::vector<std::size_t> heapRow;
    std::size_t* row = stackRow;
    if (m + 1 > kStackRow) {
        heapRow.resize(m + 1);
        row = heapRow.data();
    }
    for (std::size_t j = 0; j <= m; ++j) row[j] = j;
    std::size_t counted = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        if (stopRequested(context, m, counted)) return *error = kStopped, 1;
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t above = row[j];
            const std::size_t substitution = diagonal + (a[i - 1] != b[j - 1]);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    *result = static_cast<double>(row[m]);
    return 0;
} catch (const std::bad_alloc&) {
    return *error = "out of memory", 1;
}

}  // namespace

const vireo_metric_v1 kEuclidean{VIREO_METRIC_MAGIC, 1, "euclidean", &euclidean, nullptr};
const vireo_metric_v1 kManhattan{VIREO_METRIC_MAGIC, 1, "manhattan", &manhattan, nullptr};
const vireo_metric_v1 kChebyshev{VIREO_METRIC_MAGIC, 1, "chebyshev", &chebyshev, nullptr};
const vireo_metric_v1 kAngular{VIREO_METRIC_MAGIC, 1, "angular", &angular, nullptr};
const vireo_metric_v1 kHamming{VIREO_METRIC_MAGIC, 1, "hamming", &hamming, nullptr};
const vireo_metric_v1 kLevenshtein{VIREO_METRIC_MAGIC, 1, "levenshtein", &levenshtein, nullptr};

}  // namespace vireo::metrics
