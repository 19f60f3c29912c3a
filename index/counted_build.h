#pragma once

#include <cstdint>
#include <vector>

#include "index/counting_metric.h"
#include "index/point_metric.h"

namespace proxim {

/// A building operation's metrics (its own and its helpers') behind CountingMetrics, whose
/// evaluations are added to `total` when the operation ends, however it ends: they were made.
class CountedBuild {
public:
    CountedBuild(PointMetric& metric, const std::vector<PointMetric*>& helpers, std::uint64_t& total)
        : total_(total), own_(metric) {
        counters_.reserve(helpers.size());
        for (PointMetric* helper : helpers) counters_.emplace_back(*helper);
        for (CountingMetric& counter : counters_) helpers_.push_back(&counter);
    }
    ~CountedBuild() { total_ += evaluations(); }
    CountedBuild(const CountedBuild&) = delete;
    CountedBuild& operator=(const CountedBuild&) = delete;

    PointMetric& metric() { return own_; }
    const std::vector<PointMetric*>& helpers() const { return helpers_; }
    std::uint64_t evaluations() const {
        std::uint64_t sum = own_.evaluations;
        for (const CountingMetric& counter : counters_) sum += counter.evaluations;
        return sum;
    }

private:
    std::uint64_t& total_;
    CountingMetric own_;
    // Reserved up front: helpers_ points into it.
    std::vector<CountingMetric> counters_;
    std::vector<PointMetric*> helpers_;
};

}  // namespace proxim
