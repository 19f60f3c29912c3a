#pragma once

#include <cstddef>

namespace vireo::metrics {

/// Kernels that measure one point against several rows at once, for the vector metrics the
/// index evaluates in blocks. Each row's sum runs over the coordinates in order, exactly as
/// the metric's own function takes them (several rows side by side in the lanes of a vector
/// register, never one row's sum split across lanes), and no product is fused with a sum
/// where the function rounds it: every number is bit for bit the function's.
///
/// One set per instruction-set level, each compiled in a translation unit of its own with
/// that level's flags; rowKernels() picks one the first time it is asked.
struct RowKernels {
    /// The level's name: "sse2", "avx2" or "avx512".
    const char* level;
    /// sums[j] = the sum over i < n of (a[i] - rows[j][i])^2, for j < count.
    void (*squaredDifferences)(const double* a, std::size_t n, const double* const* rows, std::size_t count,
                               double* sums);
    /// sums[j] = the sum over i < n of |a[i] - rows[j][i]|, for j < count.
    void (*absoluteDifferences)(const double* a, std::size_t n, const double* const* rows, std::size_t count,
                                double* sums);
    /// largest[j] = the largest |a[i] - rows[j][i]| over i < n (the last NaN difference where
    /// there is one, as the chebyshev function keeps it), for j < count.
    void (*largestDifferences)(const double* a, std::size_t n, const double* const* rows, std::size_t count,
                               double* largest);
    /// sums[j] = the sum over i < n of rows[j][i]^2, for j < count (the angular metric's
    /// squared lengths).
    void (*squaredLengths)(std::size_t n, const double* const* rows, std::size_t count, double* sums);
    /// With u = a[i] * lengthsOfRows[j] and v = rows[j][i] * lengthOfA: differences[j] = the sum
    /// over i < n of (u - v)^2 and sums[j] = that of (u + v)^2, for j < count (the angular
    /// metric's two sums, for points of plain lengths).
    void (*angularSums)(const double* a, std::size_t n, double lengthOfA, const double* const* rows,
                        const double* lengthsOfRows, std::size_t count, double* differences, double* sums);
    /// out[q * rowCount + r] = the inner product of queries[q] and rows[r] (row-major blocks of
    /// n coordinates), for q < queryCount and r < rowCount. Not the metrics' arithmetic: the
    /// sums go in any order, with fused multiply-adds where the level has them, within the
    /// usual bound (|error| <= gamma(n) * the sum of |products|) that a screen accounts for.
    /// `workspace`: kInnerProductRows * n doubles of the caller's.
    void (*innerProducts)(const double* queries, std::size_t queryCount, const double* rows, std::size_t rowCount,
                          std::size_t n, double* out, double* workspace);
    /// largest[j] = the largest |a[i] - rows[j][i]| over i < n, in float32, a NaN difference
    /// ignored (0 when every one is NaN), for j < count: a pivot table's lower bound on a
    /// row's distance to the query, before the rounding the caller allows for. (Taking the
    /// largest rounds nothing, so every level gives the same numbers.)
    void (*largestGaps)(const float* a, std::size_t n, const float* const* rows, std::size_t count, float* largest);
};

/// The rows innerProducts packs side by side, at most (its workspace holds that many rows).
constexpr std::size_t kInnerProductRows = 16;

/// Each level's kernels (defined in row_kernels_<level>.cpp).
extern const RowKernels kSse2Kernels;
extern const RowKernels kAvx2Kernels;
extern const RowKernels kAvx512Kernels;

/// The kernels in use: the highest level this processor supports, chosen once (by cpuid) on
/// the first call, or the level the environment variable VIREO_SIMD names ("sse2", "avx2",
/// "avx512"), lowered to the highest the processor supports. Throws std::invalid_argument
/// when VIREO_SIMD names no level.
const RowKernels& rowKernels();

/// The highest level this processor supports (a name as in RowKernels::level).
const char* supportedLevel();

}  // namespace vireo::metrics
