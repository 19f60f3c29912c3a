// The AVX-512 row kernels (AVX-512F: eight doubles a register, fused multiply-adds), built
// with -mavx512f.
#include <immintrin.h>
#define VIREO_WIDTH 8
#define VIREO_MULTIPLY_ADD(x, y, acc) _mm512_fmadd_pd((x), (y), (acc))
#include "metrics/row_kernels_body.h"

namespace vireo::metrics {
const RowKernels kAvx512Kernels{"avx512", &squaredDifferences, &absoluteDifferences, &largestDifferences,
                                &squaredLengths, &angularSums, &innerProducts, &largestGaps};
}
