// The body of one level's RowKernels, included once by each row_kernels_<level>.cpp, which
// defines before it:
//   VIREO_WIDTH         doubles in one of the level's vector registers (the kernels measure
//                       twice as many rows side by side, each row's sum in a lane of its own)
//   VIREO_MULTIPLY_ADD(x, y, acc)   acc + x * y on vectors of VIREO_WIDTH, fused where the
//                       level has fused instructions (used by innerProducts only)
//
// Everything here has internal linkage and uses no inline function of any library: a
// function the linker could merge with another translation unit's copy would carry this
// level's instructions into code that runs on any processor.
// The unit is compiled with -ffp-contract=off, so that a * b + c in the metrics' sums is
// rounded twice, as in the metrics' own functions.

#include <cstddef>

#include "metrics/row_kernels.h"

namespace {

typedef double Register __attribute__((vector_size(VIREO_WIDTH * sizeof(double))));
typedef long long RegisterBits __attribute__((vector_size(VIREO_WIDTH * sizeof(double))));
// For loads from addresses aligned to a double only.
typedef double UnalignedRegister __attribute__((vector_size(VIREO_WIDTH * sizeof(double)), aligned(sizeof(double))));

constexpr int kWidth = VIREO_WIDTH;
// Two registers of rows side by side: two sums in flight hide the latency of an addition.
constexpr int kLanes = 2 * VIREO_WIDTH;

// (value - 0 rather than 0 + value, which would turn -0 into +0.)
inline Register broadcast(double value) {
    const Register zero = {};
    return value - zero;
}

// The i-th coordinate of each of the rows rows[0 .. kWidth).
inline Register column(const double* const* rows, std::size_t i) {
    Register lanes;
    for (int r = 0; r < kWidth; ++r) lanes[r] = rows[r][i];
    return lanes;
}

// (A cast between vector types of one size keeps the bits.)
inline Register absolute(Register value) { return (Register)((RegisterBits)value & 0x7fffffffffffffffLL); }

// group(rows, low, high) measures the rows rows[0 .. kLanes) side by side, the first kWidth
// into `low` and the others into `high`; the rows are handed to it in such groups, the last
// one filled up with copies of its last row (whose lanes are dropped).
template <typename Group>
void inGroups(const double* const* rows, std::size_t count, double* out, Group group) {
    Register low, high;
    std::size_t j = 0;
    for (; j + kLanes <= count; j += kLanes) {
        group(rows + j, low, high);
        for (int r = 0; r < kWidth; ++r) out[j + r] = low[r];
        for (int r = 0; r < kWidth; ++r) out[j + kWidth + r] = high[r];
    }
    if (j == count) return;
    const double* padded[kLanes];
    for (std::size_t r = 0; r < std::size_t(kLanes); ++r) padded[r] = rows[j + r < count ? j + r : count - 1];
    group(padded, low, high);
    for (std::size_t r = 0; j + r < count; ++r) out[j + r] = r < std::size_t(kWidth) ? low[r] : high[r - kWidth];
}

void squaredDifferences(const double* a, std::size_t n, const double* const* rows, std::size_t count,
                        double* sums) {
    inGroups(rows, count, sums, [a, n](const double* const* group, Register& low, Register& high) {
        Register s0 = {}, s1 = {};
        for (std::size_t i = 0; i < n; ++i) {
            const Register ai = broadcast(a[i]);
            const Register d0 = ai - column(group, i);
            const Register d1 = ai - column(group + kWidth, i);
            s0 += d0 * d0;
            s1 += d1 * d1;
        }
        low = s0;
        high = s1;
    });
}

void absoluteDifferences(const double* a, std::size_t n, const double* const* rows, std::size_t count,
                         double* sums) {
    inGroups(rows, count, sums, [a, n](const double* const* group, Register& low, Register& high) {
        Register s0 = {}, s1 = {};
        for (std::size_t i = 0; i < n; ++i) {
            const Register ai = broadcast(a[i]);
            s0 += absolute(ai - column(group, i));
            s1 += absolute(ai - column(group + kWidth, i));
        }
        low = s0;
        high = s1;
    });
}

void largestDifferences(const double* a, std::size_t n, const double* const* rows, std::size_t count,
                        double* largest) {
    inGroups(rows, count, largest, [a, n](const double* const* group, Register& low, Register& high) {
        Register m0 = {}, m1 = {};
        for (std::size_t i = 0; i < n; ++i) {
            const Register ai = broadcast(a[i]);
            const Register d0 = absolute(ai - column(group, i));
            const Register d1 = absolute(ai - column(group + kWidth, i));
            // As the function: a difference replaces the largest when it is larger or NaN.
            m0 = (d0 > m0) | (d0 != d0) ? d0 : m0;
            m1 = (d1 > m1) | (d1 != d1) ? d1 : m1;
        }
        low = m0;
        high = m1;
    });
}

void squaredLengths(std::size_t n, const double* const* rows, std::size_t count, double* sums) {
    inGroups(rows, count, sums, [n](const double* const* group, Register& low, Register& high) {
        Register s0 = {}, s1 = {};
        for (std::size_t i = 0; i < n; ++i) {
            const Register b0 = column(group, i);
            const Register b1 = column(group + kWidth, i);
            s0 += b0 * b0;
            s1 += b1 * b1;
        }
        low = s0;
        high = s1;
    });
}

// The rows' lengths travel with their rows: inGroups hands a group its rows only, so the
// lengths are found by each row's position in `rows`.
void angularSums(const double* a, std::size_t n, double lengthOfA, const double* const* rows,
                 const double* lengthsOfRows, std::size_t count, double* differences, double* sums) {
    const Register lengthA = broadcast(lengthOfA);
    Register lengths[2];
    const auto group = [&](const double* const* members, Register& low, Register& high, Register& lowSum,
                           Register& highSum) {
        Register d0 = {}, d1 = {}, s0 = {}, s1 = {};
        for (std::size_t i = 0; i < n; ++i) {
            const Register ai = broadcast(a[i]);
            const Register u0 = ai * lengths[0], v0 = column(members, i) * lengthA;
            const Register u1 = ai * lengths[1], v1 = column(members + kWidth, i) * lengthA;
            d0 += (u0 - v0) * (u0 - v0);
            d1 += (u1 - v1) * (u1 - v1);
            s0 += (u0 + v0) * (u0 + v0);
            s1 += (u1 + v1) * (u1 + v1);
        }
        low = d0;
        high = d1;
        lowSum = s0;
        highSum = s1;
    };
    Register low, high, lowSum, highSum;
    for (std::size_t j = 0; j < count; j += kLanes) {
        const double* members[kLanes];
        for (int r = 0; r < kLanes; ++r) {
            // The last group filled up with copies of its last row (whose lanes are dropped).
            const std::size_t at = j + r < count ? j + r : count - 1;
            members[r] = rows[at];
            lengths[r / kWidth][r % kWidth] = lengthsOfRows[at];
        }
        group(members, low, high, lowSum, highSum);
        for (std::size_t r = 0; r < std::size_t(kLanes) && j + r < count; ++r) {
            differences[j + r] = r < std::size_t(kWidth) ? low[r] : high[r - kWidth];
            sums[j + r] = r < std::size_t(kWidth) ? lowSum[r] : highSum[r - kWidth];
        }
    }
}

// Floats in one register of the level, for largestGaps.
typedef float Floats __attribute__((vector_size(VIREO_WIDTH * sizeof(double))));
typedef int FloatBits __attribute__((vector_size(VIREO_WIDTH * sizeof(double))));
typedef float UnalignedFloats __attribute__((vector_size(VIREO_WIDTH * sizeof(double)), aligned(sizeof(float))));
constexpr int kFloats = 2 * VIREO_WIDTH;

void largestGaps(const float* a, std::size_t n, const float* const* rows, std::size_t count, float* largest) {
    // One row at a time, its coordinates side by side (a row is contiguous; rows are not).
    // A NaN difference compares false, so it never replaces the largest.
    for (std::size_t j = 0; j < count; ++j) {
        const float* row = rows[j];
        Floats m = {};
        std::size_t i = 0;
        for (; i + kFloats <= n; i += kFloats) {
            const Floats d = (Floats)((FloatBits)(*reinterpret_cast<const UnalignedFloats*>(a + i) -
                                                  *reinterpret_cast<const UnalignedFloats*>(row + i)) &
                                      0x7fffffff);
            m = d > m ? d : m;
        }
        float best = 0;
        for (int lane = 0; lane < kFloats; ++lane) best = m[lane] > best ? m[lane] : best;
        for (; i < n; ++i) {
            const float d = a[i] - row[i];
            const float gap = d < 0 ? -d : d;
            best = gap > best ? gap : best;
        }
        largest[j] = best;
    }
}

inline Register load(const double* at) { return *reinterpret_cast<const UnalignedRegister*>(at); }

// The rows rows[0 .. count) (count <= kPanel) interleaved, coordinate by coordinate, into
// panel[i * kPanel + r], the missing rows' lanes zero.
constexpr std::size_t kPanel = 2 * kWidth;

void pack(const double* rows, std::size_t count, std::size_t n, double* panel) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < kPanel; ++r) panel[i * kPanel + r] = r < count ? rows[r * n + i] : 0.0;
}

inline void storePart(Register value, double* out, std::size_t count) {
    for (std::size_t w = 0; w < count && w < std::size_t(kWidth); ++w) out[w] = value[w];
}

// The products of `Queries` queries with one panel: per coordinate, two registers of the
// panel's rows and each query's coordinate broadcast, 2 * Queries multiply-adds, no sum
// across lanes. out[t * stride + r] for the panel's first `count` rows.
template <std::size_t Queries>
inline void panelProducts(const double* query, std::size_t n, const double* panel, std::size_t count,
                          double* out, std::size_t stride) {
    Register low[Queries], high[Queries];
    for (std::size_t t = 0; t < Queries; ++t) low[t] = high[t] = Register{};
    for (std::size_t i = 0; i < n; ++i) {
        const Register y0 = load(panel + i * kPanel), y1 = load(panel + i * kPanel + kWidth);
        for (std::size_t t = 0; t < Queries; ++t) {
            const Register v = broadcast(query[t * n + i]);
            low[t] = VIREO_MULTIPLY_ADD(v, y0, low[t]);
            high[t] = VIREO_MULTIPLY_ADD(v, y1, high[t]);
        }
    }
    for (std::size_t t = 0; t < Queries; ++t) {
        if (count >= kPanel) {
            *reinterpret_cast<UnalignedRegister*>(out + t * stride) = low[t];
            *reinterpret_cast<UnalignedRegister*>(out + t * stride + kWidth) = high[t];
        } else {
            storePart(low[t], out + t * stride, count);
            if (count > std::size_t(kWidth)) storePart(high[t], out + t * stride + kWidth, count - kWidth);
        }
    }
}

// Panels of 2 * kWidth rows, packed once and multiplied with six queries at a time: twelve
// accumulators, two registers of the panel and a broadcast fit the sixteen vector registers
// that every level has.
void innerProducts(const double* queries, std::size_t queryCount, const double* rows, std::size_t rowCount,
                   std::size_t n, double* out, double* workspace) {
    constexpr std::size_t kQueries = 6;
    for (std::size_t r = 0; r < rowCount; r += kPanel) {
        const std::size_t count = rowCount - r < kPanel ? rowCount - r : kPanel;
        pack(rows + r * n, count, n, workspace);
        std::size_t q = 0;
        for (; q + kQueries <= queryCount; q += kQueries)
            panelProducts<kQueries>(queries + q * n, n, workspace, count, out + q * rowCount + r, rowCount);
        for (; q < queryCount; ++q) panelProducts<1>(queries + q * n, n, workspace, count, out + q * rowCount + r, rowCount);
    }
}

}  // namespace
