// Which level's row kernels run: chosen once, by what the processor reports (cpuid), or by
// VIREO_SIMD for a test or a comparison.

#include "metrics/row_kernels.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vireo::metrics {

namespace {

// Levels in order; a processor that has one has those below it.
enum Level { kSse2 = 0, kAvx2 = 1, kAvx512 = 2 };

const RowKernels& kernelsOf(int level) {
#if defined(__x86_64__) || defined(__i386__)
    if (level == kAvx512) return kAvx512Kernels;
    if (level == kAvx2) return kAvx2Kernels;
#endif
    (void)level;
    return kSse2Kernels;
}

int highestSupported() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // The compiler's runtime also asks the operating system (xgetbv) whether it saves the
    // wider registers, so a level reported here is one that can run.
    if (__builtin_cpu_supports("avx512f")) return kAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
    return kSse2;
}

int chosenLevel() {
    const int supported = highestSupported();
    const char* asked = std::getenv("VIREO_SIMD");
    if (asked == nullptr || *asked == '\0') return supported;
    constexpr const char* kNames[] = {"sse2", "avx2", "avx512"};
    for (int level = kSse2; level <= kAvx512; ++level)
        if (std::strcmp(asked, kNames[level]) == 0) return level < supported ? level : supported;
    throw std::invalid_argument(std::string("VIREO_SIMD must be one of 'sse2', 'avx2', 'avx512', not '") + asked +
                                "'");
}

}  // namespace

const RowKernels& rowKernels() {
    // Initialised once, on the first call, by whichever thread makes it (the module's import).
    static const RowKernels& chosen = kernelsOf(chosenLevel());
    return chosen;
}

const char* supportedLevel() { return kernelsOf(highestSupported()).level; }

}  // namespace vireo::metrics
