// Best-first k-nearest and radius searches over the GNAT tree.

#include <limits>

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

namespace {
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
}

template <typename T>
bool NearestNeighborsGNAT<T>::admitCandidate(NeighborQueue<T>& queue, std::size_t k, const T* slot,
                                             const T& query, double d) const {
    if (queue.size() < k) {
        queue.push(d, slot);
        return true;
    }
    // A stored object is always found by itself, even among other points at distance 0.
    if (queue.top().distance > d || (d < kEpsilon && slot->get() == query.get())) {
        queue.pop();
        queue.push(d, slot);
        return true;
    }
    return false;
}

template <typename T>
void NearestNeighborsGNAT<T>::beginChildVisit(std::size_t m) const {
    // Successive visits start measuring at successive children. The sum is taken in 64 bits:
    // wrapping at 2^32 would visit one child twice and skip another when m is no power of 2.
    const std::uint64_t start = offset_++;
    scratch_.pivotDist.assign(m, 0.0);
    scratch_.visitOrder.resize(m);
    for (std::size_t i = 0; i < m; ++i)
        scratch_.visitOrder[i] = static_cast<std::int64_t>((start + static_cast<std::uint64_t>(i)) % m);
}

template <typename T>
void NearestNeighborsGNAT<T>::pruneSiblings(const Node& child, std::size_t measured, double d, double r) const {
    // No point below sibling s can lie within r of the query when the query's distance to
    // this child's pivot falls outside that sibling's range widened by r.
    std::vector<std::int64_t>& visitOrder = scratch_.visitOrder;
    for (std::size_t j = 0; j < visitOrder.size(); ++j) {
        if (j == measured || visitOrder[j] < 0) continue;
        const std::size_t s = static_cast<std::size_t>(visitOrder[j]);
        if (d - r > child.maxRange_[s] || child.minRange_[s] > d + r) visitOrder[j] = -1;
    }
}

template <typename T>
void NearestNeighborsGNAT<T>::searchK(const Node& node, const T& query, std::size_t k,
                                      NeighborQueue<T>& queue, NodeFrontier<Node>& frontier,
                                      bool& pivotFlag) const {
    for (const T& slot : node.data_) {
        if (isRemoved(slot)) continue;
        if (admitCandidate(queue, k, &slot, query, this->distFun_(query, slot))) pivotFlag = false;
    }
    if (node.isLeaf()) return;

    const std::size_t m = node.children_.size();
    beginChildVisit(m);
    std::vector<double>& pivotDist = scratch_.pivotDist;
    std::vector<std::int64_t>& visitOrder = scratch_.visitOrder;

    for (std::size_t i = 0; i < m; ++i) {
        if (visitOrder[i] < 0) continue;
        const Node& child = *node.children_[visitOrder[i]];
        const double d = this->distFun_(query, child.pivot_);
        pivotDist[visitOrder[i]] = d;
        if (admitCandidate(queue, k, &child.pivot_, query, d)) pivotFlag = true;
        if (queue.size() == k) pruneSiblings(child, i, d, queue.top().distance);
    }

    const double r = queue.top().distance;
    for (std::size_t j = 0; j < m; ++j) {
        if (visitOrder[j] < 0) continue;
        const Node& child = *node.children_[visitOrder[j]];
        const double d = pivotDist[visitOrder[j]];
        if (queue.size() < k || (child.maxRadius_ >= d - r && d + r >= child.minRadius_)) frontier.push(&child, d);
    }
}

template <typename T>
bool NearestNeighborsGNAT<T>::findNearestK(const T& query, std::size_t k, NeighborQueue<T>& queue) const {
    const Node& root = *tree_;
    bool pivotFlag = admitCandidate(queue, k, &root.pivot_, query, this->distFun_(query, root.pivot_));
    NodeFrontier<Node>& frontier = scratch_.frontier;
    frontier.clear();
    searchK(root, query, k, queue, frontier, pivotFlag);
    while (!frontier.empty()) {
        const double r = queue.top().distance;
        const FrontierEntry<Node> entry = frontier.top();
        frontier.pop();
        const Node& node = *entry.node;
        const double d = entry.pivotDistance;
        if (queue.size() == k && (d > node.maxRadius_ + r || node.minRadius_ - r > d)) continue;
        searchK(node, query, k, queue, frontier, pivotFlag);
    }
    return pivotFlag;
}

template <typename T>
void NearestNeighborsGNAT<T>::copyOut(NeighborQueue<T>& queue, std::vector<T>& out) const {
    out.resize(queue.size());
    for (std::size_t p = out.size(); p-- > 0;) {
        out[p] = *queue.top().slot;
        queue.pop();
    }
}

template <typename T>
T NearestNeighborsGNAT<T>::nearest(const T& data) const {
    ExclusiveCall call(busy_);
    if (size_ == 0) return T();
    NeighborQueue<T>& queue = scratch_.queue;
    queue.clear();
    findNearestK(data, 1, queue);
    return queue.empty() ? T() : *queue.top().slot;
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestK(const T& data, std::size_t k, std::vector<T>& nbh) const {
    ExclusiveCall call(busy_);
    nbh.clear();
    if (k == 0 || size_ == 0) return;
    NeighborQueue<T>& queue = scratch_.queue;
    queue.clear();
    findNearestK(data, k, queue);
    copyOut(queue, nbh);
}

template <typename T>
void NearestNeighborsGNAT<T>::searchR(const Node& node, const T& query, double radius,
                                      NeighborQueue<T>& queue, NodeFrontier<Node>& frontier) const {
    for (const T& slot : node.data_) {
        if (isRemoved(slot)) continue;
        const double d = this->distFun_(query, slot);
        if (radius >= d) queue.push(d, &slot);
    }
    if (node.isLeaf()) return;

    const std::size_t m = node.children_.size();
    beginChildVisit(m);
    std::vector<double>& pivotDist = scratch_.pivotDist;
    std::vector<std::int64_t>& visitOrder = scratch_.visitOrder;

    for (std::size_t i = 0; i < m; ++i) {
        if (visitOrder[i] < 0) continue;
        const Node& child = *node.children_[visitOrder[i]];
        const double d = this->distFun_(query, child.pivot_);
        pivotDist[visitOrder[i]] = d;
        if (radius >= d) queue.push(d, &child.pivot_);
        pruneSiblings(child, i, d, radius);
    }

    for (std::size_t j = 0; j < m; ++j) {
        if (visitOrder[j] < 0) continue;
        const Node& child = *node.children_[visitOrder[j]];
        const double d = pivotDist[visitOrder[j]];
        if (child.maxRadius_ >= d - radius && radius + d >= child.minRadius_) frontier.push(&child, d);
    }
}

template <typename T>
void NearestNeighborsGNAT<T>::nearestR(const T& data, double radius, std::vector<T>& nbh) const {
    ExclusiveCall call(busy_);
    nbh.clear();
    if (size_ == 0) return;
    NeighborQueue<T>& queue = scratch_.queue;
    NodeFrontier<Node>& frontier = scratch_.frontier;
    queue.clear();
    frontier.clear();
    const Node& root = *tree_;
    const double d = this->distFun_(data, root.pivot_);
    if (radius >= d) queue.push(d, &root.pivot_);
    searchR(root, data, radius, queue, frontier);
    while (!frontier.empty()) {
        const FrontierEntry<Node> entry = frontier.top();
        frontier.pop();
        const Node& node = *entry.node;
        if (entry.pivotDistance > node.maxRadius_ + radius || node.minRadius_ - radius > entry.pivotDistance)
            continue;
        searchR(node, data, radius, queue, frontier);
    }
    copyOut(queue, nbh);
}

template bool NearestNeighborsGNAT<PointHandle>::admitCandidate(NeighborQueue<PointHandle>&, std::size_t,
                                                                const PointHandle*, const PointHandle&,
                                                                double) const;
template void NearestNeighborsGNAT<PointHandle>::beginChildVisit(std::size_t) const;
template void NearestNeighborsGNAT<PointHandle>::pruneSiblings(const Node&, std::size_t, double, double) const;
template void NearestNeighborsGNAT<PointHandle>::searchK(const Node&, const PointHandle&, std::size_t,
                                                         NeighborQueue<PointHandle>&, NodeFrontier<Node>&,
                                                         bool&) const;
template bool NearestNeighborsGNAT<PointHandle>::findNearestK(const PointHandle&, std::size_t,
                                                              NeighborQueue<PointHandle>&) const;
template void NearestNeighborsGNAT<PointHandle>::copyOut(NeighborQueue<PointHandle>&,
                                                         std::vector<PointHandle>&) const;
template PointHandle NearestNeighborsGNAT<PointHandle>::nearest(const PointHandle&) const;
template void NearestNeighborsGNAT<PointHandle>::nearestK(const PointHandle&, std::size_t,
                                                          std::vector<PointHandle>&) const;
template void NearestNeighborsGNAT<PointHandle>::searchR(const Node&, const PointHandle&, double,
                                                         NeighborQueue<PointHandle>&, NodeFrontier<Node>&) const;
template void NearestNeighborsGNAT<PointHandle>::nearestR(const PointHandle&, double,
                                                          std::vector<PointHandle>&) const;

}  // namespace proxim
