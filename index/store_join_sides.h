#pragma once

// How a join of two store trees measures its points (GnatJoin's `Sides`, without what it keeps
// of the answers): shared by the join that gathers every pair and the one streamed in blocks.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "index/point_metric.h"
#include "index/point_store.h"
#include "index/store_index.h"
#include "index/store_policy.h"

namespace proxim {

/// The points of each side read from its own store, removed points left out.
class StoreJoinSides {
public:
    StoreJoinSides(const PointStore& xStore, const StorePolicy& xPolicy, const PointStore& yStore,
                   const StorePolicy& yPolicy)
        : xStore_(xStore), xPolicy_(xPolicy), yStore_(yStore), yPolicy_(yPolicy) {}

    double distance(PointMetric& metric, std::uint32_t x, std::uint32_t y) const {
        if (xStore_.compact() && yStore_.compact() && metric.readsCompact())
            return metric.distanceBetween(xStore_.compactRow(x), yStore_.compactRow(y));
        // (A float32 or compact store's rows are widened into the metric's own buffers: one
        // metric per thread; the point measured from then is new at the same address.)
        if (!xStore_.inPlace()) metric.forgetPrepared();
        return metric.distance(xStore_.widened(x, metric.widenedPoint), xStore_.rowSize(x),
                               yStore_.widened(y, metric.widenedOther), yStore_.rowSize(y));
    }
    void measure(PointMetric& metric, std::uint32_t x, const std::uint32_t* ys, std::size_t count,
                 double* out) const {
        // The other side's policy reads its own store; x is measured first throughout, as a
        // query is (a metric may prepare it once, but not from a row widened into its buffer).
        if (!xStore_.inPlace()) metric.forgetPrepared();
        yPolicy_.measureBlock(metric, xStore_.widened(x, metric.widenedPoint), xStore_.rowSize(x), count,
                              [&](std::size_t i) { return ys[i]; }, out);
    }
    bool liveX(std::uint32_t slot) const { return !xPolicy_.marks.contains(slot); }
    bool liveY(std::uint32_t slot) const { return !yPolicy_.marks.contains(slot); }

protected:
    /// The pair of slots x (of the first side) and y as identifiers, into `into`, the smaller
    /// one first when `ordered` (a self-join); the second then written both ways too when
    /// `mirrored` and the two differ. Returns how many pairs it added.
    std::size_t keep(PairAnswers& into, std::uint32_t x, std::uint32_t y, double d, bool ordered,
                     bool mirrored = false) const {
        std::int64_t i = xStore_.id(x);
        std::int64_t j = yStore_.id(y);
        if (ordered && j < i) std::swap(i, j);
        into.first.push_back(i);
        into.second.push_back(j);
        into.distances.push_back(d);
        if (!mirrored || i == j) return 1;
        into.first.push_back(j);
        into.second.push_back(i);
        into.distances.push_back(d);
        return 2;
    }

    const PointStore& xStore_;
    const StorePolicy& xPolicy_;
    const PointStore& yStore_;
    const StorePolicy& yPolicy_;
};

}  // namespace proxim
