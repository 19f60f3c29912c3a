/* A second entry point of a native metric, internal to vireo (no part of the public protocol
 * of native_metric.h): the distance from a point of float64 coordinates to a stored point of
 * a store of compact sequences, `b_size` unsigned integers of `width` bytes (1, 2 or 4) at `b`,
 * read as they are stored. It gives exactly what the metric's `distance` gives for the second
 * point widened to float64, and fails where that fails, with the same message.
 *
 * A metric carries it as the attribute "__vireo_compact_metric__": a PyCapsule named
 * "vireo.compact_metric" holding a pointer to a vireo_compact_metric whose `metric` is the
 * structure its "__vireo_metric__" marker points to. An index takes the two together only when
 * they agree.
 */
#ifndef VIREO_COMPACT_METRIC_H
#define VIREO_COMPACT_METRIC_H

#include <stddef.h>

#include "metrics/native_metric.h"

#define VIREO_COMPACT_METRIC_ATTRIBUTE "__vireo_compact_metric__"
#define VIREO_COMPACT_METRIC_CAPSULE "vireo.compact_metric"

typedef int (*vireo_compact_metric_function)(const double* a, size_t a_size, const void* b, size_t b_size,
                                             unsigned width, void* context, double* result, const char** error);

typedef struct vireo_compact_metric {
    const vireo_metric_v1* metric; /* the metric whose second entry point this is */
    vireo_compact_metric_function distance; /* called with metric->context */
} vireo_compact_metric;

#endif
