/*
 * Wraps a metric so that a caller can cap how many distances it asks for. Every measuring call is
 * charged through spend() before it is forwarded, so an evaluation past the budget is never made;
 * the remaining calls go straight to the wrapped metric.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/point_metric.h"

namespace proxim {

/// Another metric's evaluations, up to a budget: past it, the next evaluation throws Spent
/// (a search that would cost more than a scan is given up, to be scanned instead).
class BudgetedMetric : public PointMetric {
public:
    // Not derived from std::exception, so a handler for that type does not catch it.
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
    bool readsCompact() const override { return inner_.readsCompact(); }
    double distanceTo(const double* a, std::size_t aSize, const CompactRow& b) override {
        spend(1);
        return inner_.distanceTo(a, aSize, b);
    }
    double distanceBetween(const CompactRow& a, const CompactRow& b) override {
        spend(1);
        return inner_.distanceBetween(a, b);
    }
    void distancesTo(const double* a, std::size_t aSize, const CompactRow* rows, std::size_t count,
                     double* out) override {
        spend(count);
        inner_.distancesTo(a, aSize, rows, count, out);
    }
    void forgetPrepared() override { inner_.forgetPrepared(); }

private:
    // Adds before testing, so a refused batch stays counted. With a budget of 100 and 90 spent, a
    // batch of 10 passes, while one of 20 throws at 110 with none of it measured.
    void spend(std::size_t count) {
        evaluations += count;
        if (evaluations > budget_) throw Spent{};
    }

    // Held by reference, so the wrapped metric must outlive this object.
    PointMetric& inner_;
    std::uint64_t budget_;
};

}  // namespace proxim
