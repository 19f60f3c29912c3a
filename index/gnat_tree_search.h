#pragma once

// Best-first k-nearest and radius searches over the GNAT tree. Included where a front door
// instantiates its tree.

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
bool GnatTree<Policy>::beginChildren(const Node& node, const Query& query, Scratch& scratch) const {
    beginChildVisit(node.children_.size(), scratch);
    // A policy may measure every child's pivot in one go (more distances, fewer calls).
    const bool together = policy_.measuresPivotsTogether(query);
    if (together) policy_.measurePivots(query, node.children_, scratch.pivotDist.data());
    return together;
}

template <typename Policy>
double GnatTree<Policy>::measureChildPivot(const Node& node, std::size_t i, bool together, const Query& query,
                                           Scratch& scratch) const {
    const std::size_t c = static_cast<std::size_t>(scratch.visitOrder[i]);
    const double d = together ? scratch.pivotDist[c] : policy_.distance(query, node.children_[c]->pivot_);
    scratch.pivotDist[c] = d;
    return d;
}

template <typename Policy>
void GnatTree<Policy>::pruneSiblings(const Node& child, std::size_t measured, double d, double r,
                                     Scratch& scratch) {
    // No point below sibling s can lie within r of the query when the query's distance to
    // this child's pivot falls outside that sibling's range widened by r.
    std::vector<std::int64_t>& visitOrder = scratch.visitOrder;
    for (std::size_t j = 0; j < visitOrder.size(); ++j) {
        if (j == measured || visitOrder[j] < 0) continue;
        const std::size_t s = static_cast<std::size_t>(visitOrder[j]);
        if (d - r > child.maxRange_[s] || child.minRange_[s] > d + r) visitOrder[j] = -1;
    }
}

template <typename Policy>
bool GnatTree<Policy>::beyondLeafBound(const Node& node, std::size_t p, double pivotDistance, double r) {
    if constexpr (Policy::kLeafPivotDistances) {
        // The triangle inequality bounds d(q, p) from below by |d(q, pivot) - d(p, pivot)|.
        // The bound is computed from rounded distances, so a point is skipped only when it
        // lies beyond r by more than their rounding: a point at exactly r still comes in. The
        // stored distance is also rounded to the leaf's own precision (Leaf::kRounding).
        const double stored = node.data_.pivotDistance(p);
        const double slack = 4 * std::numeric_limits<double>::epsilon() * (pivotDistance + stored) +
                             Policy::Leaf::kRounding * stored + Policy::Leaf::kSmallest;
        return std::fabs(pivotDistance - stored) - slack > r;
    } else {
        return false;
    }
}

template <typename Policy>
template <typename Skip>
std::size_t GnatTree<Policy>::measureLeafChunk(const Node& node, std::size_t& p, const Query& query, Scratch& scratch,
                                               Skip skip) const {
    // As many points as the policy measures together for this query, in order, from p on:
    // the live ones that skip() does not rule out.
    const std::size_t points = node.data_.size();
    const std::size_t chunk = std::min(points - p, policy_.leafChunk(query));
    scratch.leafPositions.resize(chunk);
    scratch.leafDistances.resize(chunk);
    std::size_t count = 0;
    for (; p < points && count < chunk; ++p)
        if (!isRemoved(node.data_[p]) && !skip(p)) scratch.leafPositions[count++] = p;
    policy_.measureInLeaf(query, node.data_, scratch.leafPositions.data(), count, scratch.leafDistances.data());
    return count;
}

template <typename Policy>
template <typename Found>
void GnatTree<Policy>::visitNode(const Node& node, double pivotDistance, const Query& query, Found& found,
                                 Scratch& scratch) const {
    for (std::size_t p = 0; p < node.data_.size();) {
        const bool bounded = found.bounded();
        const double r = bounded ? found.bound() : 0;
        const std::size_t count = measureLeafChunk(node, p, query, scratch, [&](std::size_t position) {
            return bounded && beyondLeafBound(node, position, pivotDistance, r);
        });
        for (std::size_t i = 0; i < count; ++i)
            found.offerLeafPoint(scratch.leafDistances[i], &node.data_[scratch.leafPositions[i]]);
    }
    if (node.isLeaf()) return;

    const std::size_t m = node.children_.size();
    const bool together = beginChildren(node, query, scratch);
    std::vector<double>& pivotDist = scratch.pivotDist;
    std::vector<std::int64_t>& visitOrder = scratch.visitOrder;

    for (std::size_t i = 0; i < m; ++i) {
        if (visitOrder[i] < 0) continue;
        const Node& child = *node.children_[visitOrder[i]];
        const double d = measureChildPivot(node, i, together, query, scratch);
        // A removed pivot still routes the search, but is no answer.
        if (!isRemoved(child.pivot_)) found.offerPivot(d, &child.pivot_);
        if (found.bounded()) pruneSiblings(child, i, d, found.bound(), scratch);
    }

    // (An unbounded search visits every child left; a k-nearest one is unbounded only where
    // removed pivots were met, and prunes nothing then.)
    const bool bounded = found.bounded();
    const double r = bounded ? found.bound() : 0;
    for (std::size_t j = 0; j < m; ++j) {
        if (visitOrder[j] < 0) continue;
        const Node& child = *node.children_[visitOrder[j]];
        const double d = pivotDist[visitOrder[j]];
        if (!bounded || (child.maxRadius_ >= d - r && d + r >= child.minRadius_)) scratch.frontier.push(&child, d);
    }
}

template <typename Policy>
template <typename Found>
void GnatTree<Policy>::searchBestFirst(const Query& query, Found& found, Scratch& scratch) const {
    const Node& root = *tree_;
    NodeFrontier<Node>& frontier = scratch.frontier;
    frontier.clear();
    const double rootDistance = policy_.distance(query, root.pivot_);
    if (!isRemoved(root.pivot_)) found.offerPivot(rootDistance, &root.pivot_);
    visitNode(root, rootDistance, query, found, scratch);
    while (!frontier.empty()) {
        const FrontierEntry<Node> entry = frontier.top();
        frontier.pop();
        const Node& node = *entry.node;
        const double d = entry.pivotDistance;
        if (found.bounded() && (d > node.maxRadius_ + found.bound() || node.minRadius_ - found.bound() > d)) continue;
        visitNode(node, d, query, found, scratch);
    }
}

template <typename Policy>
bool GnatTree<Policy>::findNearestK(const Query& query, std::size_t k, Scratch& scratch) const {
    scratch.queue.clear();
    NearestFound found(*this, query, k, scratch.queue);
    searchBestFirst(query, found, scratch);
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
void GnatTree<Policy>::findWithinRadius(const Query& query, double radius, Scratch& scratch) const {
    scratch.queue.clear();
    WithinFound found(*this, radius, scratch.queue);
    searchBestFirst(query, found, scratch);
}

}  // namespace proxim
