#pragma once

#include <cstddef>
#include <cstdint>

#include "index/point_metric.h"

namespace proxim {

/// Another metric, counting the evaluations asked of it (in `evaluations`): one per distance,
/// `count` per call of distances(), whatever the other metric does to measure them. A search
/// that reports its own cost reads the count before and after each query.
class CountingMetric : public PointMetric {
public:
    explicit CountingMetric(PointMetric& inner) : inner_(inner) {}

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override {
        const double result = inner_.distance(a, aSize, b, bSize);
        ++evaluations;
        return result;
    }
    void distances(const double* a, std::size_t aSize, const double* const* rows, const std::size_t* sizes,
                   std::size_t count, double* out) override {
        inner_.distances(a, aSize, rows, sizes, count, out);
        evaluations += count;
    }
    std::size_t leafChunk() const override { return inner_.leafChunk(); }
    bool measuresTogether() const override { return inner_.measuresTogether(); }
    bool readsCompact() const override { return inner_.readsCompact(); }
    double distanceTo(const double* a, std::size_t aSize, const CompactRow& b) override {
        const double result = inner_.distanceTo(a, aSize, b);
        ++evaluations;
        return result;
    }
    double distanceBetween(const CompactRow& a, const CompactRow& b) override {
        const double result = inner_.distanceBetween(a, b);
        ++evaluations;
        return result;
    }
    void distancesTo(const double* a, std::size_t aSize, const CompactRow* rows, std::size_t count,
                     double* out) override {
        inner_.distancesTo(a, aSize, rows, count, out);
        evaluations += count;
    }
    void forgetPrepared() override { inner_.forgetPrepared(); }

private:
    PointMetric& inner_;
};

}  // namespace proxim
