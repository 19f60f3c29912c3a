// Distance functions over coordinate arrays, evaluated by the index without a Python call.

#include "metrics/native_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace vireo::metrics {

namespace {

constexpr const char* kLengthsDiffer = "the two points must have the same number of coordinates";

int euclidean(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
              const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    *result = std::sqrt(sum);
    return 0;
}

int manhattan(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
              const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::fabs(a[i] - b[i]);
    *result = sum;
    return 0;
}

int chebyshev(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
              const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        // A NaN coordinate makes the distance NaN rather than disappear in the maximum.
        if (d > largest || std::isnan(d)) largest = d;
    }
    *result = largest;
    return 0;
}

int angular(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
            const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        normA += a[i] * a[i];
        normB += b[i] * b[i];
    }
    if (normA == 0 || normB == 0) return *error = "the angle with a point of length zero is not defined", 1;
    const double cosine = dot / (std::sqrt(normA) * std::sqrt(normB));
    *result = std::acos(std::clamp(cosine, -1.0, 1.0));
    return 0;
}

int hamming(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
            const char** error) {
    if (n != m) return *error = kLengthsDiffer, 1;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < n; ++i) differing += a[i] != b[i];
    *result = static_cast<double>(differing);
    return 0;
}

// Edit distance with the shorter sequence (at most 64 elements) as a bit vector: one
// column of the edit table per element of the longer one, in a few word operations
// (Hyyro's form of Myers' bit-parallel algorithm).
std::size_t bitParallelLevenshtein(const double* a, std::size_t n, const double* b, std::size_t m) {
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    std::uint64_t positive = ~std::uint64_t{0};
    std::uint64_t negative = 0;
    std::size_t score = m;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t equal = 0;
        for (std::size_t j = 0; j < m; ++j) equal |= static_cast<std::uint64_t>(a[i] == b[j]) << j;
        const std::uint64_t vertical = equal | negative;
        const std::uint64_t horizontal = (((equal & positive) + positive) ^ positive) | equal;
        std::uint64_t horizontalPositive = negative | ~(horizontal | positive);
        std::uint64_t horizontalNegative = positive & horizontal;
        if (horizontalPositive & last) ++score;
        else if (horizontalNegative & last) --score;
        horizontalPositive = (horizontalPositive << 1) | 1;
        horizontalNegative <<= 1;
        positive = horizontalNegative | ~(vertical | horizontalPositive);
        negative = horizontalPositive & vertical;
    }
    return score;
}

int levenshtein(const double* a, std::size_t n, const double* b, std::size_t m, void*, double* result,
                const char** error) try {
    if (n < m) {
        std::swap(a, b);
        std::swap(n, m);
    }
    if (m == 0) {
        *result = static_cast<double>(n);
        return 0;
    }
    if (m <= 64) {
        *result = static_cast<double>(bitParallelLevenshtein(a, n, b, m));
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
    for (std::size_t i = 1; i <= n; ++i) {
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
