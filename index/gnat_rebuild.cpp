// Listing, clearing and rebuilding the GNAT tree, and installing a distance function.

#include <unordered_set>
#include <utility>

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

template <typename T>
void NearestNeighborsGNAT<T>::list(std::vector<T>& data) const {
    ExclusiveCall call(busy_);
    collectLive(data);
}

template <typename T>
void NearestNeighborsGNAT<T>::collectLive(std::vector<T>& out) const {
    out.clear();
    out.reserve(size_);
    if (!tree_) return;
    // Depth-first pre-order: a node's pivot, its own points, then its children's subtrees.
    std::vector<const Node*> stack{tree_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        if (!isRemoved(node->pivot_)) out.push_back(node->pivot_);
        for (const T& slot : node->data_)
            if (!isRemoved(slot)) out.push_back(slot);
        for (auto child = node->children_.rbegin(); child != node->children_.rend(); ++child)
            stack.push_back(child->get());
    }
}

template <typename T>
typename NearestNeighborsGNAT<T>::PointId NearestNeighborsGNAT<T>::pointId(const T& point) const {
    ExclusiveCall call(busy_);
    return dataIndex_.at(point);
}

template <typename T>
void NearestNeighborsGNAT<T>::pointIds(const std::vector<T>& points, std::vector<PointId>& ids) const {
    ExclusiveCall call(busy_);
    ids.clear();
    ids.reserve(points.size());
    for (const T& point : points) ids.push_back(dataIndex_.at(point));
}

template <typename T>
void NearestNeighborsGNAT<T>::clear() {
    ExclusiveCall call(busy_);
    clearTree();
    // The points go with their identifiers; nextDataIndex_ stays, so none is handed out again.
    dataIndex_.clear();
}

template <typename T>
void NearestNeighborsGNAT<T>::clearTree() {
    tree_.reset();
    size_ = 0;
    removed_.clear();
    if (rebuildSize_ != kRebalancingOff) rebuildSize_ = maxNumPtsPerLeaf_ * degree_;
}

template <typename T>
std::unique_ptr<typename NearestNeighborsGNAT<T>::Node> NearestNeighborsGNAT<T>::makeRoot(
    const std::vector<T>& points) const {
    auto root = std::make_unique<Node>(degree_, points.front());
    root->data_.insert(root->data_.end(), points.begin() + 1, points.end());
    return root;
}

template <typename T>
void NearestNeighborsGNAT<T>::buildTree(const std::vector<T>& points) {
    tree_ = makeRoot(points);
    size_ += static_cast<std::uint32_t>(points.size());
    // A bulk build never rebuilds: neither pending removals nor the threshold are consulted.
    if (needsSplit(*tree_)) split(*tree_);
}

template <typename T>
void NearestNeighborsGNAT<T>::rebuild() {
    std::vector<T> live;
    collectLive(live);
    // The removed points this rebuild purges, to be forgotten with their identifiers. A
    // handle that also fills a live slot (one object added twice) keeps its entry.
    std::vector<T> purged;
    if (!removed_.empty()) {
        std::unordered_set<const typename T::element_type*> liveObjects;
        for (const T& point : live) liveObjects.insert(point.get());
        purged.reserve(removed_.size());
        for (const T* slot : removed_)
            if (liveObjects.count(slot->get()) == 0) purged.push_back(*slot);
    }
    // The new root is complete before the old tree goes, so that running out of memory here
    // loses nothing. From then on a failing split leaves every live point in the new tree.
    std::unique_ptr<Node> root = live.empty() ? nullptr : makeRoot(live);
    clearTree();
    for (const T& point : purged) dataIndex_.erase(point);
    if (!root) return;
    tree_ = std::move(root);
    size_ = static_cast<std::uint32_t>(live.size());
    if (needsSplit(*tree_)) split(*tree_);
}

template <typename T>
void NearestNeighborsGNAT<T>::setDistanceFunction(const DistanceFunction& distFun) {
    setDistanceFunction(distFun, DistanceKind::Callback);
}

template <typename T>
void NearestNeighborsGNAT<T>::setDistanceFunction(const DistanceFunction& distFun, DistanceKind kind,
                                                  bool* installed) {
    if (installed != nullptr) *installed = false;
    ExclusiveCall call(busy_);
    if (!distFun) {
        dropDistanceFunction();
        return;
    }
    if (kind == DistanceKind::Native && tree_) {
        // A stored point the new distance refuses would make every later search fail: refuse
        // the distance instead, before anything changes.
        std::vector<T> live;
        collectLive(live);
        for (const T& point : live) distFun(point, tree_->pivot_);
    }
    this->distFun_ = distFun;
    pivotSelector_.setDistanceFunction(distFun);
    distanceKind_ = kind;
    if (installed != nullptr) *installed = true;
    if (tree_) rebuild();
}

template <typename T>
void NearestNeighborsGNAT<T>::dropDistanceFunction() noexcept {
    // A std::function made from a function pointer is built without allocating: nothing here
    // can fail.
    this->distFun_ = DistanceFunction(&missingDistance);
    pivotSelector_.setDistanceFunction(DistanceFunction(&missingDistance));
    distanceKind_ = DistanceKind::Callback;
}

template void NearestNeighborsGNAT<PointHandle>::list(std::vector<PointHandle>&) const;
template void NearestNeighborsGNAT<PointHandle>::collectLive(std::vector<PointHandle>&) const;
template NearestNeighborsGNAT<PointHandle>::PointId NearestNeighborsGNAT<PointHandle>::pointId(
    const PointHandle&) const;
template void NearestNeighborsGNAT<PointHandle>::pointIds(const std::vector<PointHandle>&,
                                                          std::vector<PointId>&) const;
template void NearestNeighborsGNAT<PointHandle>::clear();
template void NearestNeighborsGNAT<PointHandle>::clearTree();
template std::unique_ptr<NearestNeighborsGNAT<PointHandle>::Node> NearestNeighborsGNAT<PointHandle>::makeRoot(
    const std::vector<PointHandle>&) const;
template void NearestNeighborsGNAT<PointHandle>::buildTree(const std::vector<PointHandle>&);
template void NearestNeighborsGNAT<PointHandle>::rebuild();
template void NearestNeighborsGNAT<PointHandle>::setDistanceFunction(const DistanceFunction&);
template void NearestNeighborsGNAT<PointHandle>::setDistanceFunction(const DistanceFunction&, DistanceKind, bool*);
template void NearestNeighborsGNAT<PointHandle>::dropDistanceFunction() noexcept;

}  // namespace proxim
