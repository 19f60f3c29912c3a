#pragma once

#include <cstddef>
#include <cstdint>

#include "index/point_metric.h"

namespace proxim {

/// Another metric's evaluations, up to a budget: past it, the next evaluation throws Spent
/// (a search that would cost more than a scan is given up, to be scanned instead).
class BudgetedMetric : public PointMetric {
public:
    struct Spent {};

    BudgetedMetric(PointMetric& inner, std::uint64_t budget) : inner_(inner), budget_(budget) {}

    double distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) override {
        spend(1);
        return inner_.distance(a, aSize, b, bSize);
    }
    void distances(const double* a, std::size_t aSize, const double* const* rows, const std::size_t* sizes,
                   std::size_t count, double* out) override {
        spend(count);
        inner_.distances(a, aSize, rows, sizes, count, out);
    }
    std::size_t leafChunk() const override { return inner_.leafChunk(); }
    bool measuresTogether() const override { return inner_.measuresTogether(); }

private:
    void spend(std::size_t count) {
        evaluations += count;
        if (evaluations > budget_) throw Spent{};
    }

    PointMetric& inner_;
    std::uint64_t budget_;
};

}  // namespace proxim
