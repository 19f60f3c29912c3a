// Lazy removal: points are marked in the removed-point cache and purged by a later rebuild.

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

template <typename T>
bool NearestNeighborsGNAT<T>::remove(const T& data) {
    ExclusiveCall call(busy_);
    return removePoint(data);
}

template <typename T>
bool NearestNeighborsGNAT<T>::removePoint(const T& query) {
    // An empty handle names no stored point; it must not reach the distance function.
    if (size_ == 0 || !query) return false;
    NeighborQueue<T>& queue = scratch_.queue;
    queue.clear();
    const bool pivotFlag = findNearestK(query, 1, queue);
    const T* slot = queue.top().slot;
    if (slot->get() != query.get()) return false;

    removed_.insert(slot);
    --size_;
    if (pivotFlag || removed_.size() >= removedCacheSize_) {
        try {
            rebuild();
        } catch (...) {
            // Searches never look up pivots among the removed slots, so a pivot mark must not
            // outlive a rebuild that failed before the old tree was taken down.
            if (pivotFlag && removed_.count(slot) != 0) {
                removed_.erase(slot);
                ++size_;
            }
            throw;
        }
    }
    return true;
}

template bool NearestNeighborsGNAT<PointHandle>::remove(const PointHandle&);
template bool NearestNeighborsGNAT<PointHandle>::removePoint(const PointHandle&);

}  // namespace proxim
