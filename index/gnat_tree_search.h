#pragma once

// Best-first k-nearest and radius searches over the GNAT tree. Included where a front door
// instantiates its tree.

#include <algorithm>
#include <cmath>
#include <limits>

#include "index/gnat_tree.h"

namespace proxim {

/// The k nearest: the queue of the best k so far, bounded once it holds k. Remembers whether
/// the last candidate it took was a pivot (a removal looks for its point among the pivots
/// first).
template <typename Policy>
class GnatTree<Policy>::NearestFound {
public:
    NearestFound(const GnatTree& tree, const Query& query, std::size_t k, NeighborQueue<Policy>& queue)
        : tree_(tree), query_(query), k_(k), queue_(queue) {}

    bool bounded() const { return queue_.size() == k_; }
    /// How far out a point may still count; only when bounded().
    double bound() const { return queue_.top().distance; }
    void offerPivot(double d, const Slot* slot) {
        if (offer(d, slot)) lastWasPivot_ = true;
    }
    void offerLeafPoint(double d, const Slot* slot) {
        if (offer(d, slot)) lastWasPivot_ = false;
    }
    bool lastWasPivot() const { return lastWasPivot_; }

private:
    bool offer(double d, const Slot* slot) {
        return queue_.offer(k_, d, slot, tree_.policy_.tieKey(*slot),
                            [&](const Slot* stored) { return Policy::isSelf(*stored, query_); });
    }

    const GnatTree& tree_;
    const Query& query_;
    std::size_t k_;
    NeighborQueue<Policy>& queue_;
    bool lastWasPivot_ = false;
};

/// Every point within the radius, into the queue; always bounded by the radius.
template <typename Policy>
class GnatTree<Policy>::WithinFound {
public:
    WithinFound(const GnatTree& tree, double radius, NeighborQueue<Policy>& queue)
        : tree_(tree), radius_(radius), queue_(queue) {}

    bool bounded() const { return true; }
    double bound() const { return radius_; }
    void offerPivot(double d, const Slot* slot) { offerLeafPoint(d, slot); }
    void offerLeafPoint(double d, const Slot* slot) {
        if (radius_ >= d) queue_.push(d, slot, tree_.policy_.tieKey(*slot));
    }

private:
    const GnatTree& tree_;
    double radius_;
    NeighborQueue<Policy>& queue_;
};

template <typename Policy>
void GnatTree<Policy>::beginChildVisit(std::size_t m, Scratch& scratch) {
    // Successive visits start measuring at successive children. The sum is taken in 64 bits:
    // wrapping at 2^32 would visit one child twice and skip another when m is no power of 2.
    const std::uint64_t start = scratch.rotation++;
    scratch.pivotDist.assign(m, 0.0);
    scratch.visitOrder.resize(m);
    for (std::size_t i = 0; i < m; ++i)
        scratch.visitOrder[i] = static_cast<std::int64_t>((start + static_cast<std::uint64_t>(i)) % m);
}

template <typename Policy>
template <typename View, typename Filter>
bool GnatTree<Policy>::filteredOut(const View& view, typename View::Ref child, const Filter& filter, double r) {
    if constexpr (Filter::kActive) {
        // d(q, x) >= d(q, pivot) - d(pivot, x) >= lower - maxRadius, and
        // d(q, x) >= d(pivot, x) - d(q, pivot) >= minRadius - upper, for x below the child.
        double lower = 0, upper = 0;
        filter.bounds(view.pivot(child), lower, upper);
        const double maxRadius = view.maxRadius(child), minRadius = view.minRadius(child);
        return lower > r && (lower - r - maxRadius > roundingSlack(lower, maxRadius, r) ||
                             minRadius - upper - r > roundingSlack(upper, minRadius, r));
    } else {
        return false;
    }
}

template <typename Policy>
template <typename View, typename Found, typename Filter>
bool GnatTree<Policy>::beginChildren(const View& view, typename View::Ref node, const Query& query, Scratch& scratch,
                                     const Found& found, const Filter& filter) const {
    const std::size_t m = view.childCount(node);
    beginChildVisit(m, scratch);
    // A policy may measure every child's pivot in one go (more distances, fewer calls).
    const bool together = policy_.measuresPivotsTogether(query);
    if (!together) return false;
    if constexpr (!Filter::kActive) {
        policy_.measurePivots(query, m, [&](std::size_t c) { return view.pivot(view.child(node, c)); },
                              scratch.pivotDist.data());
    } else {
        // In one go, but only the pivots the filter neither knows nor rules out (with the
        // children they stand for) by the bound as it is now.
        std::vector<std::size_t>& positions = scratch.leafPositions;
        positions.clear();
        const bool bounded = found.bounded();
        const double r = bounded ? found.bound() : 0;
        for (std::size_t i = 0; i < scratch.visitOrder.size(); ++i) {
            const std::size_t c = static_cast<std::size_t>(scratch.visitOrder[i]);
            const typename View::Ref child = view.child(node, c);
            double d = 0;
            if (filter.known(view.pivot(child), d)) {
                scratch.pivotDist[c] = d;
            } else if (bounded && filteredOut(view, child, filter, r)) {
                scratch.visitOrder[i] = -1;
            } else {
                positions.push_back(c);
            }
        }
        scratch.leafDistances.resize(positions.size());
        policy_.measurePivots(query, positions.size(),
                              [&](std::size_t j) { return view.pivot(view.child(node, positions[j])); },
                              scratch.leafDistances.data());
        for (std::size_t j = 0; j < positions.size(); ++j) scratch.pivotDist[positions[j]] = scratch.leafDistances[j];
    }
    return true;
}

template <typename Policy>
template <typename View>
double GnatTree<Policy>::measureChildPivot(const View& view, typename View::Ref node, std::size_t i, bool together,
                                           const Query& query, Scratch& scratch) const {
    const std::size_t c = static_cast<std::size_t>(scratch.visitOrder[i]);
    const double d = together ? scratch.pivotDist[c] : policy_.distance(query, view.pivot(view.child(node, c)));
    scratch.pivotDist[c] = d;
    return d;
}

template <typename Policy>
double GnatTree<Policy>::roundingSlack(double a, double b, double r) {
    if constexpr (Policy::kTiesInKeyOrder) {
        // Each distance is rounded (a metric computed to within a few ulps: the native ones
        // are), and so is the difference that bounds: a bound that equals r in exact arithmetic
        // may come out above it by a few ulps of the largest of the three.
        return 8 * std::numeric_limits<double>::epsilon() * (std::fabs(a) + std::fabs(b) + std::fabs(r));
    } else {
        return 0;
    }
}

template <typename Policy>
template <typename View>
bool GnatTree<Policy>::beyondRadii(const View& view, typename View::Ref node, double d, double r) {
    // Every point below the node lies between minRadius and maxRadius of its pivot, which is d
    // from the query. (Without slack, the comparisons are exactly those of the rounded values:
    // adding 0 changes no double. A NaN compares false: the node is not ruled out.)
    const double maxRadius = view.maxRadius(node), minRadius = view.minRadius(node);
    return d > maxRadius + r + roundingSlack(d, maxRadius, r) || minRadius - r > d + roundingSlack(d, minRadius, r);
}

template <typename Policy>
template <typename View>
bool GnatTree<Policy>::withinRadii(const View& view, typename View::Ref node, double d, double r) {
    // beyondRadii's test the other way round, so that a NaN compares false here too: a node
    // is entered only when it may hold a point within r.
    const double maxRadius = view.maxRadius(node), minRadius = view.minRadius(node);
    return maxRadius + roundingSlack(d, maxRadius, r) >= d - r && d + r + roundingSlack(d, minRadius, r) >= minRadius;
}

template <typename Policy>
template <typename View>
void GnatTree<Policy>::pruneSiblings(const View& view, typename View::Ref child, std::size_t measured, double d,
                                     double r, Scratch& scratch) {
    // No point below sibling s can lie within r of the query when the query's distance to
    // this child's pivot falls outside that sibling's range widened by r.
    std::vector<std::int64_t>& visitOrder = scratch.visitOrder;
    for (std::size_t j = 0; j < visitOrder.size(); ++j) {
        if (j == measured || visitOrder[j] < 0) continue;
        const std::size_t s = static_cast<std::size_t>(visitOrder[j]);
        const double maxRange = view.maxRange(child, s), minRange = view.minRange(child, s);
        if (d - r > maxRange + roundingSlack(d, maxRange, r) || minRange > d + r + roundingSlack(d, minRange, r))
            visitOrder[j] = -1;
    }
}

template <typename Policy>
template <typename View>
bool GnatTree<Policy>::beyondLeafBound(const View& view, typename View::Ref node, std::size_t p, double pivotDistance,
                                       double r) {
    if constexpr (Policy::kLeafPivotDistances) {
        // The triangle inequality bounds d(q, p) from below by |d(q, pivot) - d(p, pivot)|.
        // The bound is computed from rounded distances, so a point is skipped only when it
        // lies beyond r by more than their rounding: a point at exactly r still comes in. The
        // stored distance is also rounded to the leaf's own precision (Leaf::kRounding).
        const double stored = view.leafDistance(node, p);
        const double slack = roundingSlack(pivotDistance, stored, r) + Policy::Leaf::kRounding * stored +
                             Policy::Leaf::kSmallest;
        return std::fabs(pivotDistance - stored) - r > slack;
    } else {
        return false;
    }
}

template <typename Policy>
template <typename View, typename Skip>
std::size_t GnatTree<Policy>::measureLeafChunk(const View& view, typename View::Ref node, std::size_t& p,
                                               const Query& query, Scratch& scratch, Skip skip) const {
    // As many points as the policy measures together for this query, in order, from p on:
    // the live ones that skip() does not rule out.
    const std::size_t points = view.leafCount(node);
    const std::size_t chunk = std::min(points - p, policy_.leafChunk(query));
    scratch.leafPositions.resize(chunk);
    scratch.leafDistances.resize(chunk);
    std::size_t count = 0;
    for (; p < points && count < chunk; ++p)
        if (!isRemoved(view.leafSlot(node, p)) && !skip(p)) scratch.leafPositions[count++] = p;
    view.measureLeaf(policy_, query, node, scratch.leafPositions.data(), count, scratch.leafDistances.data());
    return count;
}

template <typename Policy>
template <typename View, typename Found, typename Filter>
void GnatTree<Policy>::visitLeafByBound(const View& view, typename View::Ref node, double pivotDistance, Found& found,
                                        Scratch& scratch, const Filter& filter) const {
    // The leaf's live points that the filter neither knows nor rules out join the candidates
    // of every leaf visited so far, by their lower bounds: the search measures the candidates
    // of smallest bound first, across leaves, so that a leaf visited early does not have its
    // points measured down to a bound that a later leaf's points would have shrunk. (A point
    // the filter knows it offered already.)
    const double infinity = std::numeric_limits<double>::infinity();
    const double limit = found.bounded() ? found.bound() : infinity;
    std::vector<BoundCandidate<Slot>>& candidates = scratch.candidates;
    const std::size_t before = candidates.size();
    filter.screen(view.leafSlots(node), view.leafCount(node), limit, [&](std::size_t p, double lower) {
        const Slot& slot = view.leafSlot(node, p);
        double known = 0;
        if (isRemoved(slot) || filter.known(slot, known)) return;
        if constexpr (Policy::kLeafPivotDistances) {
            // The leaf's own pivot bounds the point too (beyondLeafBound's test, as a bound:
            // its rounding allowance taken off, and a little more for the slack that test
            // gives in proportion to the radius).
            const double stored = view.leafDistance(node, p);
            const double byPivot = (std::fabs(pivotDistance - stored) - roundingSlack(pivotDistance, stored, 0) -
                                    Policy::Leaf::kRounding * stored - Policy::Leaf::kSmallest) *
                                   (1 - 32 * std::numeric_limits<double>::epsilon());
            if (byPivot > lower) lower = byPivot;  // (NaN: no pivot distance, no bound)
            if (lower > limit) return;
        }
        candidates.push_back(BoundCandidate<Slot>{lower, &slot});
    });
    // Into the heap: a few at a time, or all again at once where the leaf added many (a heap
    // is made in linear time; each push costs the logarithm of its size).
    const std::size_t added = candidates.size() - before;
    if (added * 8 > candidates.size()) {
        std::make_heap(candidates.begin(), candidates.end(), BoundCandidate<Slot>::after);
    } else {
        for (std::size_t i = before; i < candidates.size(); ++i)
            std::push_heap(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           BoundCandidate<Slot>::after);
    }
}

template <typename Policy>
template <typename Found>
void GnatTree<Policy>::measureCandidates(const Query& query, Found& found, Scratch& scratch) const {
    // Small chunks even for a metric that would take many points at once: each one may shrink
    // the bound that rules out the rest.
    constexpr std::size_t kBoundedChunk = 16;
    const std::size_t chunk = std::max<std::size_t>(1, std::min(policy_.leafChunk(query), kBoundedChunk));
    std::vector<BoundCandidate<Slot>>& candidates = scratch.candidates;
    std::vector<const Slot*>& measured = scratch.candidateChunk;
    measured.clear();
    const bool bounded = found.bounded();
    const double r = bounded ? found.bound() : 0;
    while (!candidates.empty() && measured.size() < chunk) {
        if (bounded && candidates.front().lower > r) {
            // Every candidate left lies beyond the bound, which only shrinks.
            candidates.clear();
            break;
        }
        measured.push_back(candidates.front().slot);
        std::pop_heap(candidates.begin(), candidates.end(), BoundCandidate<Slot>::after);
        candidates.pop_back();
    }
    scratch.leafDistances.resize(measured.size());
    policy_.measureSlots(query, measured.data(), measured.size(), scratch.leafDistances.data());
    for (std::size_t i = 0; i < measured.size(); ++i) found.offerLeafPoint(scratch.leafDistances[i], measured[i]);
}

template <typename Policy>
template <typename View, typename Found, typename Filter>
void GnatTree<Policy>::visitNode(const View& view, typename View::Ref node, double pivotDistance, const Query& query,
                                 Found& found, Scratch& scratch, const Filter& filter) const {
    using Ref = typename View::Ref;
    if (filter.seededLeaf(view.pivot(node))) {
        // Every live leaf point of this node was offered by the filter before the search began.
    } else if constexpr (Filter::kActive) {
        visitLeafByBound(view, node, pivotDistance, found, scratch, filter);
    } else {
        for (std::size_t p = 0; p < view.leafCount(node);) {
            const bool bounded = found.bounded();
            const double r = bounded ? found.bound() : 0;
            const std::size_t count = measureLeafChunk(view, node, p, query, scratch, [&](std::size_t position) {
                return bounded && beyondLeafBound(view, node, position, pivotDistance, r);
            });
            for (std::size_t i = 0; i < count; ++i)
                found.offerLeafPoint(scratch.leafDistances[i], &view.leafSlot(node, scratch.leafPositions[i]));
        }
    }
    const std::size_t m = view.childCount(node);
    if (m == 0) return;

    const bool together = beginChildren(view, node, query, scratch, found, filter);
    std::vector<double>& pivotDist = scratch.pivotDist;
    std::vector<std::int64_t>& visitOrder = scratch.visitOrder;

    for (std::size_t i = 0; i < m; ++i) {
        if (visitOrder[i] < 0) continue;
        const Ref child = view.child(node, static_cast<std::size_t>(visitOrder[i]));
        const Slot& pivot = view.pivot(child);
        double d = 0;
        if (filter.known(pivot, d)) {
            // Measured, and offered, before the descent began.
            pivotDist[visitOrder[i]] = d;
        } else {
            if (!together && found.bounded() && filteredOut(view, child, filter, found.bound())) {
                visitOrder[i] = -1;
                continue;
            }
            d = measureChildPivot(view, node, i, together, query, scratch);
            // A removed pivot still routes the search, but is no answer.
            if (!isRemoved(pivot)) found.offerPivot(d, &pivot);
        }
        if (found.bounded()) pruneSiblings(view, child, i, d, found.bound(), scratch);
    }

    // (An unbounded search visits every child left; a k-nearest one is unbounded only where
    // removed pivots were met, and prunes nothing then.)
    const bool bounded = found.bounded();
    const double r = bounded ? found.bound() : 0;
    for (std::size_t j = 0; j < m; ++j) {
        if (visitOrder[j] < 0) continue;
        const Ref child = view.child(node, static_cast<std::size_t>(visitOrder[j]));
        const double d = pivotDist[visitOrder[j]];
        if (!bounded || withinRadii(view, child, d, r)) view.frontier(scratch).push(child, d, view.maxRadius(child));
    }
}

template <typename Policy>
template <typename View, typename Found, typename Filter>
void GnatTree<Policy>::searchBestFirst(const View& view, const Query& query, Found& found, Scratch& scratch,
                                       const Filter& filter) const {
    const typename View::Ref root = view.root();
    auto& frontier = view.frontier(scratch);
    frontier.clear();
    // The filter's own candidates first: they may bound the search before the tree is read.
    filter.seed(found);
    const Slot& rootPivot = view.pivot(root);
    double rootDistance = 0;
    if (!filter.known(rootPivot, rootDistance)) {
        rootDistance = policy_.distance(query, rootPivot);
        if (!isRemoved(rootPivot)) found.offerPivot(rootDistance, &rootPivot);
    }
    if constexpr (Filter::kActive) scratch.candidates.clear();
    visitNode(view, root, rootDistance, query, found, scratch, filter);
    bool measuredSinceVisit = false;
    while (!frontier.empty() || (Filter::kActive && !scratch.candidates.empty())) {
        if constexpr (Filter::kActive) {
            // The candidates and the nodes in one order, by their lower bounds: a node's is
            // its pivot's distance less its largest radius, as the frontier orders them. But
            // a node's bound is weak (its radius is large), so where many candidates wait, a
            // chunk of the best of them goes first anyway: the bound it leaves rules out more
            // of the next leaf's points before they are screened and queued.
            constexpr std::size_t kMany = 4096;
            if (!scratch.candidates.empty() &&
                (frontier.empty() || (!measuredSinceVisit && scratch.candidates.size() > kMany) ||
                 !(scratch.candidates.front().lower > frontier.top().nearest))) {
                measureCandidates(query, found, scratch);
                measuredSinceVisit = true;
                continue;
            }
            measuredSinceVisit = false;
        }
        const auto entry = frontier.top();
        frontier.pop();
        const double d = entry.pivotDistance;
        if (found.bounded() && beyondRadii(view, entry.node, d, found.bound())) continue;
        visitNode(view, entry.node, d, query, found, scratch, filter);
    }
}

template <typename Policy>
template <typename View, typename Filter>
bool GnatTree<Policy>::findNearestKIn(const View& view, const Query& query, std::size_t k, Scratch& scratch,
                                      const Filter& filter) const {
    scratch.queue.clear();
    NearestFound found(*this, query, k, scratch.queue);
    searchBestFirst(view, query, found, scratch, filter);
    return found.lastWasPivot();
}

template <typename Policy>
void GnatTree<Policy>::copyOut(NeighborQueue<Policy>& queue, std::vector<Slot>& out) {
    out.resize(queue.size());
    for (std::size_t p = out.size(); p-- > 0;) {
        out[p] = *queue.top().slot;
        queue.pop();
    }
}

template <typename Policy>
template <typename View, typename Filter>
void GnatTree<Policy>::findWithinRadiusIn(const View& view, const Query& query, double radius, Scratch& scratch,
                                          const Filter& filter) const {
    scratch.queue.clear();
    WithinFound found(*this, radius, scratch.queue);
    searchBestFirst(view, query, found, scratch, filter);
}

}  // namespace proxim
