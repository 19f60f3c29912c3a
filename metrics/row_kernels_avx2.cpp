// The AVX2 row kernels (with FMA for the inner products), built with -mavx2 -mfma.
#include <immintrin.h>
#define VIREO_WIDTH 4
#define VIREO_MULTIPLY_ADD(x, y, acc) _mm256_fmadd_pd((x), (y), (acc))
#include "metrics/row_kernels_body.h"

namespace vireo::metrics {
const RowKernels kAvx2Kernels{"avx2", &squaredDifferences, &absoluteDifferences, &largestDifferences, &squaredLengths,
                                 &angularSums, &innerProducts, &largestGaps};
}
