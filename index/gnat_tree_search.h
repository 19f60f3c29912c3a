#pragma once

// Best-first k-nearest and radius searches over the GNAT tree. Included where a front door
// instantiates its tree.

#include <cmath>
#include <limits>

#include "index/gnat_tree.h"

namespace proxim {

template <typename Policy>
bool GnatTree<Policy>::admitCandidate(NeighborQueue<Policy>& queue, std::size_t k, const Slot* slot,
                                      const Query& query, double d) const {
    const std::uint64_t tie = policy_.tieKey(*slot);
    if (queue.size() < k) {
        queue.push(d, slot, tie);
        return true;
    }
    const Candidate<Policy>& worst = queue.top();
    // A stored object is always found by itself, even among other points at distance 0.
    bool better = worst.distance > d || (d < std::numeric_limits<double>::epsilon() && Policy::isSelf(*slot, query));
    // Where ties go by the slot order, a candidate at the worst one's distance that comes
    // first in that order takes its place (the worst stays if it is the query itself), so the
    // answer is the first k by (distance, slot) whatever the order of the visit.
    if (!better && Policy::kTiesInKeyOrder && worst.distance == d && tie < worst.tie)
        better = !(d < std::numeric_limits<double>::epsilon() && Policy::isSelf(*worst.slot, query));
    if (!better) return false;
    queue.pop();
    queue.push(d, slot, tie);
    return true;
}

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
        // lies beyond r by more than their rounding: a point at exactly r still comes in.
        const double stored = node.data_.pivotDistance(p);
        const double slack = 4 * std::numeric_limits<double>::epsilon() * (pivotDistance + stored);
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
void GnatTree<Policy>::searchK(const Node& node, double pivotDistance, const Query& query, std::size_t k,
                               Scratch& scratch, bool& pivotFlag) const {
    NeighborQueue<Policy>& queue = scratch.queue;
    for (std::size_t p = 0; p < node.data_.size();) {
        const bool full = queue.size() == k;
        const double r = full ? queue.top().distance : 0;
        const std::size_t count = measureLeafChunk(node, p, query, scratch, [&](std::size_t position) {
            return full && beyondLeafBound(node, position, pivotDistance, r);
        });
        for (std::size_t i = 0; i < count; ++i)
            if (admitCandidate(queue, k, &node.data_[scratch.leafPositions[i]], query, scratch.leafDistances[i]))
                pivotFlag = false;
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
        if (!isRemoved(child.pivot_) && admitCandidate(queue, k, &child.pivot_, query, d)) pivotFlag = true;
        if (queue.size() == k) pruneSiblings(child, i, d, queue.top().distance, scratch);
    }

    // (The queue can be empty only where removed pivots were met, and then prunes nothing.)
    const double r = queue.empty() ? std::numeric_limits<double>::infinity() : queue.top().distance;
    for (std::size_t j = 0; j < m; ++j) {
        if (visitOrder[j] < 0) continue;
        const Node& child = *node.children_[visitOrder[j]];
        const double d = pivotDist[visitOrder[j]];
        if (queue.size() < k || (child.maxRadius_ >= d - r && d + r >= child.minRadius_))
            scratch.frontier.push(&child, d);
    }
}

template <typename Policy>
bool GnatTree<Policy>::findNearestK(const Query& query, std::size_t k, Scratch& scratch) const {
    const Node& root = *tree_;
    NeighborQueue<Policy>& queue = scratch.queue;
    queue.clear();
    const double rootDistance = policy_.distance(query, root.pivot_);
    bool pivotFlag = !isRemoved(root.pivot_) && admitCandidate(queue, k, &root.pivot_, query, rootDistance);
    NodeFrontier<Node>& frontier = scratch.frontier;
    frontier.clear();
    searchK(root, rootDistance, query, k, scratch, pivotFlag);
    while (!frontier.empty()) {
        const double r = queue.empty() ? std::numeric_limits<double>::infinity() : queue.top().distance;
        const FrontierEntry<Node> entry = frontier.top();
        frontier.pop();
        const Node& node = *entry.node;
        const double d = entry.pivotDistance;
        if (queue.size() == k && (d > node.maxRadius_ + r || node.minRadius_ - r > d)) continue;
        searchK(node, d, query, k, scratch, pivotFlag);
    }
    return pivotFlag;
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
void GnatTree<Policy>::searchR(const Node& node, double pivotDistance, const Query& query, double radius,
                               Scratch& scratch) const {
    NeighborQueue<Policy>& queue = scratch.queue;
    for (std::size_t p = 0; p < node.data_.size();) {
        const std::size_t count = measureLeafChunk(node, p, query, scratch, [&](std::size_t position) {
            return beyondLeafBound(node, position, pivotDistance, radius);
        });
        for (std::size_t i = 0; i < count; ++i) {
            const Slot& slot = node.data_[scratch.leafPositions[i]];
            const double d = scratch.leafDistances[i];
            if (radius >= d) queue.push(d, &slot, policy_.tieKey(slot));
        }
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
        if (radius >= d && !isRemoved(child.pivot_)) queue.push(d, &child.pivot_, policy_.tieKey(child.pivot_));
        pruneSiblings(child, i, d, radius, scratch);
    }

    for (std::size_t j = 0; j < m; ++j) {
        if (visitOrder[j] < 0) continue;
        const Node& child = *node.children_[visitOrder[j]];
        const double d = pivotDist[visitOrder[j]];
        if (child.maxRadius_ >= d - radius && radius + d >= child.minRadius_) scratch.frontier.push(&child, d);
    }
}

template <typename Policy>
void GnatTree<Policy>::findWithinRadius(const Query& query, double radius, Scratch& scratch) const {
    NeighborQueue<Policy>& queue = scratch.queue;
    NodeFrontier<Node>& frontier = scratch.frontier;
    queue.clear();
    frontier.clear();
    const Node& root = *tree_;
    const double d = policy_.distance(query, root.pivot_);
    if (radius >= d && !isRemoved(root.pivot_)) queue.push(d, &root.pivot_, policy_.tieKey(root.pivot_));
    searchR(root, d, query, radius, scratch);
    while (!frontier.empty()) {
        const FrontierEntry<Node> entry = frontier.top();
        frontier.pop();
        const Node& node = *entry.node;
        if (entry.pivotDistance > node.maxRadius_ + radius || node.minRadius_ - radius > entry.pivotDistance)
            continue;
        searchR(node, entry.pivotDistance, query, radius, scratch);
    }
}

}  // namespace proxim
