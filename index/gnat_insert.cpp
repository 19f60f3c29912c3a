// Construction of the index over point handles, and adding points to it.

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

NearestNeighborsGNAT::NearestNeighborsGNAT(std::uint32_t degree, std::uint32_t minDegree, std::uint32_t maxDegree,
                                           std::uint32_t maxNumPtsPerLeaf, std::uint32_t removedCacheSize,
                                           bool rebalancing)
    : GnatTree<HandlePolicy>(degree, minDegree, maxDegree, maxNumPtsPerLeaf, removedCacheSize, rebalancing),
      nextDataIndex_(0),
      distanceKind_(DistanceKind::Callback),
      busy_(false) {
    dropDistanceFunction();
}

NearestNeighborsGNAT::~NearestNeighborsGNAT() {}

void NearestNeighborsGNAT::setSeed(std::uint32_t seed) {
    ExclusiveCall call(busy_);
    pivotSelector_.setSeed(seed);
}

void NearestNeighborsGNAT::add(const PointHandle& data) {
    ExclusiveCall call(busy_);
    insert(data, false);
}

void NearestNeighborsGNAT::add(const std::vector<PointHandle>& data) {
    ExclusiveCall call(busy_);
    insertList(data);
}

void NearestNeighborsGNAT::requireIdentifiers(std::size_t count) const {
    // The largest identifier is never handed out, so that nextDataIndex_ cannot wrap to an
    // identifier already in use.
    if (count > static_cast<std::size_t>(kRebalancingOff - nextDataIndex_))
        throw std::overflow_error("This index has no point identifiers left to hand out.");
}

void NearestNeighborsGNAT::checkPoints(const PointHandle* first, const PointHandle* last,
                                       const PointHandle& reference) const {
    // A native distance may refuse a point (a wrong length, a zero vector). Measured once
    // before anything changes, such a point is refused at once; taken into a leaf unmeasured,
    // it would make every later search and removal that meets it fail.
    // (An empty handle is refused on its own, where it would be inserted.)
    if (distanceKind_ != DistanceKind::Native || !reference) return;
    for (const PointHandle* point = first; point != last; ++point)
        if (*point) policy_.distance(*point, reference);
}

void NearestNeighborsGNAT::insert(const PointHandle& data, bool checked) {
    if (!data) throw std::invalid_argument("Cannot add an empty point handle.");
    requireIdentifiers(1);
    if (!checked) checkPoints(&data, &data + 1, tree_ ? tree_->pivot_ : data);
    // Our own handle: a rebuild below may destroy the slot that `data` refers to.
    const PointHandle point = data;
    // A stored slot that is marked removed comes back as a new point: the rebuild drops the
    // old slot and its identifier first.
    if (tree_ && isRemoved(data)) rebuild();
    // Make the map entry now, so that handing out the identifier cannot fail later.
    const auto entry = policy_.ids.try_emplace(point, 0);
    const Node* const rootBefore = tree_.get();
    Node* leaf = nullptr;
    try {
        if (tree_) {
            descendAndStore(point, leaf);
        } else {
            tree_ = std::make_unique<Node>(degree_, point);
            size_ = 1;
        }
    } catch (...) {
        // All or nothing: a point whose split or rebuild failed is taken out again, and it
        // leaves no identifier and no map entry behind.
        if (leaf != nullptr) takeBack(point, leaf, rootBefore);
        if (entry.second) policy_.ids.erase(entry.first);
        throw;
    }
    entry.first->second = nextDataIndex_++;
}

void NearestNeighborsGNAT::insertList(const std::vector<PointHandle>& data) {
    if (data.empty()) return;
    // Every point is checked before any is inserted, each against the pivot the root will
    // have (the first point of the list, when the index is empty).
    checkPoints(data.data(), data.data() + data.size(), tree_ ? tree_->pivot_ : data.front());
    if (tree_) {
        for (const PointHandle& element : data) insert(element, true);
        return;
    }
    for (const PointHandle& element : data)
        if (!element) throw std::invalid_argument("Cannot add an empty point handle.");
    requireIdentifiers(data.size());

    // Into an empty index the whole list is built at once, and a failure undoes all of it:
    // the tree, the map entries and the generator's advance.
    std::vector<PointId*> ids;
    std::vector<PointHandle> freshKeys;
    ids.reserve(data.size());
    const std::mt19937 generatorBefore = pivotSelector_.generator();
    try {
        for (const PointHandle& element : data) {
            const auto entry = policy_.ids.try_emplace(element, 0);
            if (entry.second) freshKeys.push_back(element);
            ids.push_back(&entry.first->second);
        }
        buildTree(data);
    } catch (...) {
        tree_.reset();
        size_ = 0;
        for (const PointHandle& key : freshKeys) policy_.ids.erase(key);
        pivotSelector_.setGenerator(generatorBefore);
        throw;
    }
    for (PointId* id : ids) *id = nextDataIndex_++;
}

}  // namespace proxim
