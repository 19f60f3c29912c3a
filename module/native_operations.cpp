/*
 * Holds the single process-wide count behind runWithoutLock() and anyRunning().
 */
#include "module/native_operations.h"

namespace vireo {

long& NativeOperations::running() {
    static long count = 0;
    return count;
}

}  // namespace vireo
