// Listing and clearing the index over point handles, its identifiers, and installing a
// distance function.

#include <vector>

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

void NearestNeighborsGNAT::list(std::vector<PointHandle>& data) const {
    ExclusiveCall call(busy_);
    collectLive(data);
}

NearestNeighborsGNAT::PointId NearestNeighborsGNAT::pointId(const PointHandle& point) const {
    ExclusiveCall call(busy_);
    return policy_.ids.at(point);
}

void NearestNeighborsGNAT::pointIds(const std::vector<PointHandle>& points, std::vector<PointId>& ids) const {
    ExclusiveCall call(busy_);
    ids.clear();
    ids.reserve(points.size());
    for (const PointHandle& point : points) ids.push_back(policy_.ids.at(point));
}

void NearestNeighborsGNAT::clear() {
    ExclusiveCall call(busy_);
    clearTree();
    // The points go with their identifiers; nextDataIndex_ stays, so none is handed out again.
    policy_.ids.clear();
}

void NearestNeighborsGNAT::setDistanceFunction(const DistanceFunction& distFun) {
    setDistanceFunction(distFun, DistanceKind::Callback);
}

void NearestNeighborsGNAT::setDistanceFunction(const DistanceFunction& distFun, DistanceKind kind,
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
        std::vector<PointHandle> live;
        collectLive(live);
        for (const PointHandle& point : live) distFun(point, tree_->pivot_);
    }
    policy_.distanceFunction = distFun;
    distanceKind_ = kind;
    if (installed != nullptr) *installed = true;
    if (tree_) rebuild();
}

void NearestNeighborsGNAT::dropDistanceFunction() noexcept {
    // A std::function made from a function pointer is built without allocating: nothing here
    // can fail.
    policy_.distanceFunction = DistanceFunction(&missingDistance);
    distanceKind_ = DistanceKind::Callback;
}

}  // namespace proxim
