#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "metrics/compact_metric.h"
#include "metrics/native_metric.h"
#include "metrics/rapidfuzz_abi.h"

namespace vireo::metrics {

/// A distance of rapidfuzz (Levenshtein.distance, Indel.distance, ...) with its keyword
/// arguments, as a native metric: its C function converts the two points' coordinates into
/// rapidfuzz strings and calls rapidfuzz's scorer, with no Python call and no interpreter
/// lock, from any number of threads at once.
///
/// Coordinates are compared as rapidfuzz compares characters: they must be whole numbers from
/// 0 to 2**64 - 1 (code points, token numbers); any other coordinate is refused. Each thread
/// keeps rapidfuzz's scorer prepared for the last first point it measured from (a search
/// measures from one query throughout, as rapidfuzz.process.cdist does), recognised by its
/// contents, so a search prepares its query once.
///
/// Which scorers are metrics is decided by the caller (vireo.metrics.rapidfuzz): this class
/// takes any scorer whose results are whole numbers.
class RapidfuzzScorer {
public:
    /// Needs the interpreter lock. `scorer` is the rapidfuzz function carrying the capsule;
    /// `keywords` a dict of its keyword arguments (e.g. weights). Throws std::invalid_argument
    /// for an object without a usable capsule, pybind11::error_already_set when rapidfuzz
    /// refuses the keywords.
    RapidfuzzScorer(const pybind11::object& scorer, const pybind11::dict& keywords, std::string name);
    ~RapidfuzzScorer();
    RapidfuzzScorer(const RapidfuzzScorer&) = delete;
    RapidfuzzScorer& operator=(const RapidfuzzScorer&) = delete;

    /// The structure an index calls (its context is this object).
    const vireo_metric_v1& metric() const { return metric_; }
    /// Its entry point for compact rows (handed to rapidfuzz as its strings of that width).
    const vireo_compact_metric& compact() const { return compact_; }

    /// What rapidfuzz says of the scorer under these keywords.
    const RF_ScorerFlags& flags() const { return flags_; }

private:
    static int distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize, void* context,
                        double* result, const char** error);
    static int compactDistance(const double* a, std::size_t aSize, const void* b, std::size_t bSize, unsigned width,
                               void* context, double* result, const char** error);
    /// The score from the first point `a` (prepared once per thread) to `second`.
    int scored(const double* a, std::size_t aSize, const RF_String& second, double* result,
               const char** error) const;

    pybind11::object scorer_;
    const RF_Scorer* functions_ = nullptr;
    RF_Kwargs keywords_{};
    bool keywordsMade_ = false;
    /// A structure of version 4: contexts released by context, failures reported in an RF_Error.
    bool version4_ = false;
    RF_ScorerFlags flags_{};
    std::string name_;
    /// Tells the threads' prepared scorers of two objects apart, even when one is made where
    /// the other was.
    std::uint64_t identity_;
    vireo_metric_v1 metric_;
    vireo_compact_metric compact_;
};

}  // namespace vireo::metrics
