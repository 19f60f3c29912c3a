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

inline Register load(const double* at) { return *reinterpret_cast<const UnalignedRegister*>(at); }

inline double total(Register value) {
    double sum = 0;
    for (int w = 0; w < kWidth; ++w) sum += value[w];
    return sum;
}

// The inner product of two points of n coordinates, for the edges of the blocks below.
double innerProduct(const double* q, const double* x, std::size_t n) {
    Register acc = {};
    std::size_t i = 0;
    for (; i + kWidth <= n; i += kWidth) acc = VIREO_MULTIPLY_ADD(load(q + i), load(x + i), acc);
    double sum = total(acc);
    for (; i < n; ++i) sum += q[i] * x[i];
    return sum;
}

// Tiles of four queries by two rows: eight accumulators, and the six registers they are
// fed from, fit the sixteen vector registers that every level has.
void innerProducts(const double* queries, std::size_t queryCount, const double* rows, std::size_t rowCount,
                   std::size_t n, double* out) {
    constexpr std::size_t kQueries = 4, kRows = 2;
    const std::size_t whole = n - n % kWidth;
    std::size_t q = 0;
    for (; q + kQueries <= queryCount; q += kQueries) {
        const double* q0 = queries + q * n;
        const double* q1 = q0 + n;
        const double* q2 = q1 + n;
        const double* q3 = q2 + n;
        std::size_t r = 0;
        for (; r + kRows <= rowCount; r += kRows) {
            const double* x0 = rows + r * n;
            const double* x1 = x0 + n;
            Register a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};
            for (std::size_t i = 0; i < whole; i += kWidth) {
                const Register y0 = load(x0 + i), y1 = load(x1 + i);
                Register v = load(q0 + i);
                a00 = VIREO_MULTIPLY_ADD(v, y0, a00);
                a01 = VIREO_MULTIPLY_ADD(v, y1, a01);
                v = load(q1 + i);
                a10 = VIREO_MULTIPLY_ADD(v, y0, a10);
                a11 = VIREO_MULTIPLY_ADD(v, y1, a11);
                v = load(q2 + i);
                a20 = VIREO_MULTIPLY_ADD(v, y0, a20);
                a21 = VIREO_MULTIPLY_ADD(v, y1, a21);
                v = load(q3 + i);
                a30 = VIREO_MULTIPLY_ADD(v, y0, a30);
                a31 = VIREO_MULTIPLY_ADD(v, y1, a31);
            }
            double s[8] = {total(a00), total(a01), total(a10), total(a11),
                           total(a20), total(a21), total(a30), total(a31)};
            for (std::size_t i = whole; i < n; ++i) {
                s[0] += q0[i] * x0[i];
                s[1] += q0[i] * x1[i];
                s[2] += q1[i] * x0[i];
                s[3] += q1[i] * x1[i];
                s[4] += q2[i] * x0[i];
                s[5] += q2[i] * x1[i];
                s[6] += q3[i] * x0[i];
                s[7] += q3[i] * x1[i];
            }
            for (std::size_t t = 0; t < kQueries; ++t) {
                out[(q + t) * rowCount + r] = s[2 * t];
                out[(q + t) * rowCount + r + 1] = s[2 * t + 1];
            }
        }
        for (; r < rowCount; ++r)
            for (std::size_t t = 0; t < kQueries; ++t)
                out[(q + t) * rowCount + r] = innerProduct(queries + (q + t) * n, rows + r * n, n);
    }
    for (; q < queryCount; ++q)
        for (std::size_t r = 0; r < rowCount; ++r) out[q * rowCount + r] = innerProduct(queries + q * n, rows + r * n, n);
}

}  // namespace
