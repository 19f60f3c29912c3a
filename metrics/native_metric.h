/* The native-metric marker: how a Python callable tells vireo that it is a distance the
 * index may evaluate in C++, without a Python call.
 *
 * A callable carries the marker as an attribute named "__vireo_metric__" whose value is a
 * PyCapsule named "vireo.metric.v1" holding a pointer to a vireo_metric_v1 that stays valid
 * for as long as the callable lives. When `NearestNeighborsGNAT.set_distance_function(f)`
 * finds the marker on f itself, it calls `distance` directly on the coordinates of the two
 * points; any other callable is called from Python as usual. For the results to be the same
 * either way, calling f from Python must compute the very same function.
 *
 * The pointer must be valid: vireo reads the structure it points to. The structure starts
 * with VIREO_METRIC_MAGIC, so that a capsule of the right name over some other structure is
 * refused (ValueError) rather than called; a capsule named for another version of this
 * protocol ("vireo.metric.v2", ...) or a structure whose version is not 1 is refused as well.
 *
 * The function is called without the interpreter lock, possibly from several threads at once
 * (each with its own points), and must not call into Python. It returns 0 after storing the
 * distance in *result, or nonzero after storing in *error a message that stays valid (a
 * string literal): the index then raises ValueError with that message.
 *
 * This header is plain C so that third parties can provide metrics of their own. A plain
 * function `double f(const double* a, size_t a_size, const double* b, size_t b_size)` needs
 * none of it: vireo.metrics.from_address (and from_numba) builds the structure around it, with
 * a function of its own that calls f and refuses a NaN or negative result.
 */
#ifndef VIREO_NATIVE_METRIC_H
#define VIREO_NATIVE_METRIC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VIREO_METRIC_ATTRIBUTE "__vireo_metric__"
#define VIREO_METRIC_CAPSULE "vireo.metric.v1"
/* The capsule names of every version of the protocol start with this. */
#define VIREO_METRIC_CAPSULE_PREFIX "vireo.metric."
/* The first member of every vireo_metric_v1: the bytes "VIRM" read as a little-endian word. */
#define VIREO_METRIC_MAGIC 0x4d524956u

typedef int (*vireo_metric_function)(const double* a, size_t a_size, const double* b, size_t b_size,
                                     void* context, double* result, const char** error);

typedef struct vireo_metric_v1 {
    unsigned int magic;   /* VIREO_METRIC_MAGIC */
    unsigned int version; /* 1 */
    const char* name;
    vireo_metric_function distance;
    void* context;
} vireo_metric_v1;

#ifdef __cplusplus
}
#endif

#endif
