#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vireo {

/// Gives back to the system the memory a large operation freed. glibc keeps freed blocks in
/// its arenas (one per thread that built), where they still count in the process's resident
/// size: after a build of a million points, the build's scratch and the store's layout before
/// it were as large again as the index. Elsewhere the allocator decides alone.
inline void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace vireo
