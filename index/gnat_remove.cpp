// Removal from the index over point handles: by identity, through the tree's lazy removal.

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

bool NearestNeighborsGNAT::remove(const PointHandle& data) {
    ExclusiveCall call(busy_);
    return removePoint(data);
}

bool NearestNeighborsGNAT::removePoint(const PointHandle& query) {
    // An empty handle names no stored point; it must not reach the distance function.
    if (size_ == 0 || !query) return false;
    return removeFound(query, scratch_);
}

}  // namespace proxim
