// The SSE2 row kernels: the baseline of every x86-64 processor (and, built elsewhere, plain
// code for whatever the compiler targets by default).
#define VIREO_WIDTH 2
#define VIREO_MULTIPLY_ADD(x, y, acc) ((acc) + (x) * (y))
#include "metrics/row_kernels_body.h"

namespace vireo::metrics {
const RowKernels kSse2Kernels{"sse2", &squaredDifferences, &absoluteDifferences, &largestDifferences, &squaredLengths,
                                 &angularSums, &innerProducts, &largestGaps};
}
