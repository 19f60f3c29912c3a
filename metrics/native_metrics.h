#pragma once

#include "metrics/native_metric.h"

namespace vireo::metrics {

/// The metrics this package provides, each the one function that both the index and the
/// Python callable run.
extern const vireo_metric_v1 kEuclidean;
extern const vireo_metric_v1 kManhattan;
extern const vireo_metric_v1 kChebyshev;
extern const vireo_metric_v1 kAngular;
extern const vireo_metric_v1 kHamming;
extern const vireo_metric_v1 kLevenshtein;

}  // namespace vireo::metrics
