// Construction, insertion and splitting of the GNAT tree.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "index/nearest_neighbors_gnat.h"

namespace proxim {

template <typename T>
NearestNeighborsGNAT<T>::Node::Node(std::uint32_t degree, const T& pivot)
    : degree_(degree),
      pivot_(pivot),
      minRadius_(std::numeric_limits<double>::infinity()),
      maxRadius_(-std::numeric_limits<double>::infinity()),
      minRange_(degree, std::numeric_limits<double>::infinity()),
      maxRange_(degree, -std::numeric_limits<double>::infinity()) {}

template <typename T>
void NearestNeighborsGNAT<T>::Node::widenRadii(double d) {
    if (std::isnan(d)) {
        minRadius_ = -std::numeric_limits<double>::infinity();
        maxRadius_ = std::numeric_limits<double>::infinity();
        return;
    }
    if (d < minRadius_) minRadius_ = d;
    if (d > maxRadius_) maxRadius_ = d;
}

template <typename T>
NearestNeighborsGNAT<T>::Node::~Node() {
    // Trees of points at distance 0 from each other are as deep as they are large: take the
    // subtree apart level by level instead of letting each child destroy its own children.
    try {
        std::vector<std::unique_ptr<Node>> pending = std::move(children_);
        while (!pending.empty()) {
            std::unique_ptr<Node> node = std::move(pending.back());
            pending.pop_back();
            for (std::unique_ptr<Node>& child : node->children_) pending.push_back(std::move(child));
            node->children_.clear();
        }
    } catch (...) {
        // Out of memory for the work list: whatever is left is destroyed the recursive way.
    }
}

template <typename T>
NearestNeighborsGNAT<T>::NearestNeighborsGNAT(std::uint32_t degree, std::uint32_t minDegree,
                                              std::uint32_t maxDegree, std::uint32_t maxNumPtsPerLeaf,
                                              std::uint32_t removedCacheSize, bool rebalancing)
    : nextDataIndex_(0),
      degree_(degree),
      minDegree_(std::min(degree, minDegree)),
      maxDegree_(std::max(maxDegree, degree)),
      maxNumPtsPerLeaf_(maxNumPtsPerLeaf),
      size_(0),
      rebuildSize_(rebalancing ? maxNumPtsPerLeaf * degree : kRebalancingOff),
      removedCacheSize_(removedCacheSize),
      offset_(0),
      distanceKind_(DistanceKind::Callback),
      busy_(false) {
    // A leaf of degree 0 could never be split: it would ask for no centers at all.
    if (degree == 0) throw std::invalid_argument("degree must be at least 1.");
    if (degree > kMaxDegree) throw std::invalid_argument("degree must be at most 1048576.");
    dropDistanceFunction();
}

template <typename T>
NearestNeighborsGNAT<T>::~NearestNeighborsGNAT() {}

template <typename T>
void NearestNeighborsGNAT<T>::setSeed(std::uint32_t seed) {
    ExclusiveCall call(busy_);
    pivotSelector_.setSeed(seed);
}

template <typename T>
void NearestNeighborsGNAT<T>::add(const T& data) {
    ExclusiveCall call(busy_);
    insert(data, false);
}

template <typename T>
void NearestNeighborsGNAT<T>::add(const std::vector<T>& data) {
    ExclusiveCall call(busy_);
    insertList(data);
}

template <typename T>
void NearestNeighborsGNAT<T>::requireIdentifiers(std::size_t count) const {
    // The largest identifier is never handed out, so that nextDataIndex_ cannot wrap to an
    // identifier already in use.
    if (count > static_cast<std::size_t>(kRebalancingOff - nextDataIndex_))
        throw std::overflow_error("This index has no point identifiers left to hand out.");
}

template <typename T>
void NearestNeighborsGNAT<T>::checkPoints(const T* first, const T* last, const T& reference) const {
    // A native distance may refuse a point (a wrong length, a zero vector). Measured once
    // before anything changes, such a point is refused at once; taken into a leaf unmeasured,
    // it would make every later search and removal that meets it fail.
    // (An empty handle is refused on its own, where it would be inserted.)
    if (distanceKind_ != DistanceKind::Native || !reference) return;
    for (const T* point = first; point != last; ++point)
        if (*point) this->distFun_(*point, reference);
}

template <typename T>
void NearestNeighborsGNAT<T>::insert(const T& data, bool checked) {
    if (!data) throw std::invalid_argument("Cannot add an empty point handle.");
    requireIdentifiers(1);
    if (!checked) checkPoints(&data, &data + 1, tree_ ? tree_->pivot_ : data);
    // Our own handle: a rebuild below may destroy the slot that `data` refers to.
    const T point = data;
    // A stored slot that is marked removed comes back as a new point: the rebuild drops the
    // old slot and its identifier first.
    if (tree_ && isRemoved(data)) rebuild();
    // Make the map entry now, so that handing out the identifier cannot fail later.
    const auto entry = dataIndex_.try_emplace(point, 0);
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
        if (entry.second) dataIndex_.erase(entry.first);
        throw;
    }
    entry.first->second = nextDataIndex_++;
}

template <typename T>
void NearestNeighborsGNAT<T>::takeBack(const T& point, Node* leaf, const Node* rootBefore) noexcept {
    --size_;
    if (tree_.get() == rootBefore) {
        // The split is staged, so its leaf is as it was: the point is still its last one.
        leaf->data_.pop_back();
        return;
    }
    // The failed rebuild left one root leaf holding every live point, this one included.
    Node& root = *tree_;
    if (root.pivot_ == point) {
        if (root.data_.empty()) {
            tree_.reset();
            return;
        }
        root.pivot_ = std::move(root.data_.front());
        root.data_.erase(root.data_.begin());
        return;
    }
    const auto slot = std::find(root.data_.begin(), root.data_.end(), point);
    if (slot != root.data_.end()) root.data_.erase(slot);
}

template <typename T>
void NearestNeighborsGNAT<T>::insertList(const std::vector<T>& data) {
    if (data.empty()) return;
    // Every point is checked before any is inserted, each against the pivot the root will
    // have (the first point of the list, when the index is empty).
    checkPoints(data.data(), data.data() + data.size(), tree_ ? tree_->pivot_ : data.front());
    if (tree_) {
        for (const T& element : data) insert(element, true);
        return;
    }
    for (const T& element : data)
        if (!element) throw std::invalid_argument("Cannot add an empty point handle.");
    requireIdentifiers(data.size());

    // Into an empty index the whole list is built at once, and a failure undoes all of it:
    // the tree, the map entries and the generator's advance.
    std::vector<PointId*> ids;
    std::vector<T> freshKeys;
    ids.reserve(data.size());
    const std::mt19937 generatorBefore = pivotSelector_.generator();
    try {
        for (const T& element : data) {
            const auto entry = dataIndex_.try_emplace(element, 0);
            if (entry.second) freshKeys.push_back(element);
            ids.push_back(&entry.first->second);
        }
        buildTree(data);
    } catch (...) {
        tree_.reset();
        size_ = 0;
        for (const T& key : freshKeys) dataIndex_.erase(key);
        pivotSelector_.setGenerator(generatorBefore);
        throw;
    }
    for (PointId* id : ids) *id = nextDataIndex_++;
}

template <typename T>
void NearestNeighborsGNAT<T>::descendAndStore(const T& point, Node*& leaf) {
    Node* node = tree_.get();
    while (!node->isLeaf()) {
        const std::size_t m = node->children_.size();
        std::vector<double>& d = descentDistances_;
        d.resize(m);
        std::size_t q = 0;
        for (std::size_t i = 0; i < m; ++i) {
            d[i] = this->distFun_(point, node->children_[i]->pivot_);
            if (d[i] < d[q]) q = i;
        }
        for (std::size_t i = 0; i < m; ++i) {
            node->children_[i]->minRange_.lowerTo(q, d[i]);
            node->children_[i]->maxRange_.raiseTo(q, d[i]);
        }
        Node& nearest = *node->children_[q];
        nearest.widenRadii(d[q]);
        node = &nearest;
    }

    appendToLeaf(*node, point);
    ++size_;
    leaf = node;
    if (!needsSplit(*node)) return;
    // A failed split or rebuild takes the point out again (see insert); the generator goes
    // back too, so that a failed addition leaves no trace in later pivot choices.
    const std::mt19937 generatorBefore = pivotSelector_.generator();
    try {
        if (!removed_.empty()) {
            // The rebuild reinserts every live point, this one included, and drops the removed.
            rebuild();
        } else if (size_ >= rebuildSize_) {
            const std::uint32_t threshold = rebuildSize_;
            rebuild();
            rebuildSize_ = 2 * threshold;
        } else {
            split(*node);
        }
    } catch (...) {
        pivotSelector_.setGenerator(generatorBefore);
        throw;
    }
}

template <typename T>
void NearestNeighborsGNAT<T>::appendToLeaf(Node& leaf, const T& point) {
    std::vector<T>& data = leaf.data_;
    if (data.size() < data.capacity() || removed_.empty()) {
        data.push_back(point);
        return;
    }
    std::vector<std::size_t> marked;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (removed_.count(&data[i]) != 0) marked.push_back(i);
    if (marked.empty()) {
        data.push_back(point);
        return;
    }
    // Growing moves the handles, so the marks of this leaf's removed slots must move with
    // them. The new storage and the new marks are made first; only then, with nothing left
    // that can fail, do the handles move and the old marks go.
    std::vector<T> grown;
    grown.reserve(2 * data.capacity());
    std::size_t added = 0;
    try {
        for (std::size_t i : marked) {
            removed_.insert(grown.data() + i);
            ++added;
        }
    } catch (...) {
        for (std::size_t j = 0; j < added; ++j) removed_.erase(grown.data() + marked[j]);
        throw;
    }
    for (std::size_t i : marked) removed_.erase(&data[i]);
    for (T& handle : data) grown.push_back(std::move(handle));
    grown.push_back(point);
    data.swap(grown);
}

template <typename T>
bool NearestNeighborsGNAT<T>::needsSplit(const Node& node) const {
    return node.data_.size() > maxNumPtsPerLeaf_ && node.data_.size() > node.degree_;
}

template <typename T>
void NearestNeighborsGNAT<T>::split(Node& node) {
    // The whole new subtree is built beside the leaf: its children, and below them the
    // children that need a split in turn, depth first. Only a complete subtree replaces the
    // leaf's points, so a failure anywhere leaves the leaf exactly as it was. Points at
    // distance 0 from each other peel off one level per point, so the walk keeps its own stack.
    struct Pending {
        std::vector<std::unique_ptr<Node>>* children;
        std::size_t nextChild;
    };
    std::vector<std::unique_ptr<Node>> staged;
    const std::uint32_t parts = makeChildren(node, staged);
    std::vector<Pending> stack{{&staged, 0}};
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.nextChild == top.children->size()) {
            stack.pop_back();
            continue;
        }
        Node& child = *(*top.children)[top.nextChild++];
        if (needsSplit(child)) {
            splitLeaf(child);  // a staged node: splitting it in place changes nothing yet
            stack.push_back({&child.children_, 0});
        }
    }
    commitSplit(node, staged, parts);
}

template <typename T>
void NearestNeighborsGNAT<T>::splitLeaf(Node& node) {
    std::vector<std::unique_ptr<Node>> children;
    const std::uint32_t parts = makeChildren(node, children);
    commitSplit(node, children, parts);
}

template <typename T>
void NearestNeighborsGNAT<T>::commitSplit(Node& node, std::vector<std::unique_ptr<Node>>& children,
                                          std::uint32_t parts) noexcept {
    node.children_ = std::move(children);
    node.degree_ = parts;
    std::vector<T>().swap(node.data_);
}

template <typename T>
std::uint32_t NearestNeighborsGNAT<T>::makeChildren(const Node& node, std::vector<std::unique_ptr<Node>>& children) {
    const std::size_t n = node.data_.size();
    const std::uint32_t k = node.degree_;
    DistanceTable table(n, k);
    std::vector<unsigned int> centers;
    pivotSelector_.selectCenters(node.data_, k, centers, table);
    const std::size_t m = centers.size();

    children.clear();
    children.reserve(m);
    for (unsigned int p : centers) children.push_back(std::make_unique<Node>(k, node.data_[p]));

    for (std::size_t j = 0; j < n; ++j) {
        // A center always goes to its own child; any other point to the nearest center,
        // ties to the lowest position. Under a metric the two rules agree.
        std::size_t q = m;
        for (std::size_t c = 0; c < m; ++c)
            if (centers[c] == j) q = c;
        const bool isPivot = q != m;
        if (!isPivot) {
            q = 0;
            for (std::size_t c = 1; c < m; ++c)
                if (table(j, c) < table(j, q)) q = c;
            Node& child = *children[q];
            child.data_.push_back(node.data_[j]);
            child.widenRadii(table(j, q));
        }
        for (std::size_t i = 0; i < m; ++i) {
            children[i]->minRange_.lowerTo(q, table(j, i));
            children[i]->maxRange_.raiseTo(q, table(j, i));
        }
    }

    const std::uint32_t parts = static_cast<std::uint32_t>(m);
    const std::uint32_t total = static_cast<std::uint32_t>(n);
    for (std::unique_ptr<Node>& child : children) {
        std::uint32_t degree = parts * static_cast<std::uint32_t>(child->data_.size()) / total;
        if (degree < minDegree_) degree = minDegree_;
        if (degree > maxDegree_) degree = maxDegree_;
        if (degree == 0) degree = 1;  // a minimum degree of 0 must not make an unsplittable leaf
        child->degree_ = degree;
        if (child->minRadius_ == std::numeric_limits<double>::infinity()) child->minRadius_ = child->maxRadius_ = 0;
    }
    return parts;
}

template class NearestNeighborsGNAT<PointHandle>::Node;
template NearestNeighborsGNAT<PointHandle>::NearestNeighborsGNAT(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                 std::uint32_t, std::uint32_t, bool);
template NearestNeighborsGNAT<PointHandle>::~NearestNeighborsGNAT();
template void NearestNeighborsGNAT<PointHandle>::setSeed(std::uint32_t);
template void NearestNeighborsGNAT<PointHandle>::add(const PointHandle&);
template void NearestNeighborsGNAT<PointHandle>::add(const std::vector<PointHandle>&);
template void NearestNeighborsGNAT<PointHandle>::requireIdentifiers(std::size_t) const;
template void NearestNeighborsGNAT<PointHandle>::insert(const PointHandle&, bool);
template void NearestNeighborsGNAT<PointHandle>::insertList(const std::vector<PointHandle>&);
template void NearestNeighborsGNAT<PointHandle>::checkPoints(const PointHandle*, const PointHandle*,
                                                             const PointHandle&) const;
template void NearestNeighborsGNAT<PointHandle>::descendAndStore(const PointHandle&, Node*&);
template void NearestNeighborsGNAT<PointHandle>::takeBack(const PointHandle&, Node*, const Node*) noexcept;
template void NearestNeighborsGNAT<PointHandle>::appendToLeaf(Node&, const PointHandle&);
template bool NearestNeighborsGNAT<PointHandle>::needsSplit(const Node&) const;
template void NearestNeighborsGNAT<PointHandle>::split(Node&);
template void NearestNeighborsGNAT<PointHandle>::splitLeaf(Node&);
template std::uint32_t NearestNeighborsGNAT<PointHandle>::makeChildren(const Node&,
                                                                       std::vector<std::unique_ptr<Node>>&);
template void NearestNeighborsGNAT<PointHandle>::commitSplit(Node&, std::vector<std::unique_ptr<Node>>&,
                                                             std::uint32_t) noexcept;

}  // namespace proxim
