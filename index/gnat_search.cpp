// The searches of the index over point handles: the tree's searches in the index's one
// scratch, with the index marked busy.

#include <vector>

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

PointHandle NearestNeighborsGNAT::nearest(const PointHandle& data) const {
    ExclusiveCall call(busy_);
    if (size_ == 0) return PointHandle();
    findNearestK(data, 1, scratch_);
    return scratch_.queue.empty() ? PointHandle() : *scratch_.queue.top().slot;
}

void NearestNeighborsGNAT::nearestK(const PointHandle& data, std::size_t k, std::vector<PointHandle>& nbh) const {
    ExclusiveCall call(busy_);
    nbh.clear();
    if (k == 0 || size_ == 0) return;
    findNearestK(data, k, scratch_);
    copyOut(scratch_.queue, nbh);
}

void NearestNeighborsGNAT::nearestR(const PointHandle& data, double radius, std::vector<PointHandle>& nbh) const {
    ExclusiveCall call(busy_);
    nbh.clear();
    if (size_ == 0) return;
    findWithinRadius(data, radius, scratch_);
    copyOut(scratch_.queue, nbh);
}

}  // namespace proxim
