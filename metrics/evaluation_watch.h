#pragma once

#include <cstddef>

namespace vireo::metrics {

/// What a long evaluation of a built-in sequence metric (levenshtein, hamming) asks, now and
/// then, whether it should stop: an index hands one to the metric as its context, so that
/// Ctrl-C reaches an edit table of 200 000 x 200 000 cells in milliseconds rather than when
/// the table is done. Called without a watch (a null context, as from Python), the metrics
/// run to the end.
struct EvaluationWatch {
    /// True when the evaluation should stop now: the metric then fails with kStopped, and
    /// whoever handed the watch raises what stopped it.
    bool (*stopRequested)(EvaluationWatch* self);
};

/// How many cell updates (or compared positions) pass between two questions: a few
/// milliseconds of work, so that asking costs nothing next to it.
constexpr std::size_t kStepsBetweenQuestions = std::size_t{1} << 22;

constexpr const char* kStopped = "the evaluation was stopped";

}  // namespace vireo::metrics
