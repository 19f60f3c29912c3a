#pragma once

// Construction, insertion and splitting of the GNAT tree. Included where a front door
// instantiates its tree.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "index/distance_table.h"
#include "index/gnat_tree.h"

namespace proxim {

template <typename Policy>
GnatTree<Policy>::GnatTree(std::uint32_t degree, std::uint32_t minDegree, std::uint32_t maxDegree,
                           std::uint32_t maxNumPtsPerLeaf, std::uint32_t removedCacheSize, bool rebalancing,
                           Policy policy)
    : policy_(std::move(policy)),
      degree_(degree),
      minDegree_(std::min(degree, minDegree)),
      maxDegree_(std::max(maxDegree, degree)),
      maxNumPtsPerLeaf_(maxNumPtsPerLeaf),
      size_(0),
      rebuildSize_(rebalancing ? maxNumPtsPerLeaf * degree : kRebalancingOff),
      removedCacheSize_(removedCacheSize) {
    // A leaf of degree 0 could never be split: it would ask for no centers at all.
    if (degree == 0) throw std::invalid_argument("degree must be at least 1.");
    if (degree > kMaxDegree) throw std::invalid_argument("degree must be at most 1048576.");
}

template <typename Policy>
void GnatTree<Policy>::takeBack(const Slot& point, Node* leaf, const Node* rootBefore) noexcept {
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

template <typename Policy>
void GnatTree<Policy>::descendAndStore(const Slot& point, Node*& leaf) {
    Node* node = tree_.get();
    // The distance to the pivot of the leaf the point goes into (unknown at a root leaf).
    double pivotDistance = std::numeric_limits<double>::quiet_NaN();
    while (!node->isLeaf()) {
        const std::size_t m = node->children_.size();
        std::vector<double>& d = descentDistances_;
        d.resize(m);
        policy_.measureChildren(point, node->children_, d.data());
        std::size_t q = 0;
        for (std::size_t i = 1; i < m; ++i)
            if (d[i] < d[q]) q = i;
        for (std::size_t i = 0; i < m; ++i) {
            node->children_[i]->minRange_.lowerTo(q, d[i]);
            node->children_[i]->maxRange_.raiseTo(q, d[i]);
        }
        Node& nearest = *node->children_[q];
        nearest.widenRadii(d[q]);
        pivotDistance = d[q];
        node = &nearest;
    }

    policy_.storeInLeaf(node->data_, point, pivotDistance);
    ++size_;
    leaf = node;
    if (!growthNeedsSplit(*node)) return;
    // A failed split or rebuild takes the point out again (see takeBack); the generator goes
    // back too, so that a failed addition leaves no trace in later pivot choices.
    const std::mt19937 generatorBefore = pivotSelector_.generator();
    try {
        if (Policy::kSplitRebuildsWhileMarked && !policy_.marks.empty()) {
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

template <typename Policy>
bool GnatTree<Policy>::needsSplit(const Node& node) const {
    return node.data_.size() > maxNumPtsPerLeaf_ && node.data_.size() > node.degree_;
}

template <typename Policy>
bool GnatTree<Policy>::growthNeedsSplit(const Node& node) const {
    if (!needsSplit(node)) return false;
    if (!Policy::kKeepsEqualPointsTogether) return true;
    const std::size_t size = node.data_.size();
    const std::size_t limit = std::max<std::size_t>(maxNumPtsPerLeaf_, node.degree_);
    // Only a leaf kept whole for its equal points is ever past limit + 1.
    return size == limit + 1 || (size & (size - 1)) == 0;
}

template <typename Policy>
void GnatTree<Policy>::split(Node& node) {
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
    if (parts == 0) return;  // equal points: the leaf stays as it is
    std::vector<Pending> stack{{&staged, 0}};
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.nextChild == top.children->size()) {
            stack.pop_back();
            continue;
        }
        Node& child = *(*top.children)[top.nextChild++];
        // A staged node: splitting it in place changes nothing yet.
        if (needsSplit(child) && splitLeaf(child)) stack.push_back({&child.children_, 0});
    }
    if (splitLog_ != nullptr) {
        splitLog_->push_back({&node, node.degree_, Leaf()});  // may throw: nothing has changed yet
        splitLog_->back().data.swap(node.data_);
    }
    commitSplit(node, staged, parts);
}

template <typename Policy>
bool GnatTree<Policy>::splitLeaf(Node& node) {
    std::vector<std::unique_ptr<Node>> children;
    const std::uint32_t parts = makeChildren(node, children);
    if (parts == 0) return false;
    commitSplit(node, children, parts);
    return true;
}

template <typename Policy>
void GnatTree<Policy>::commitSplit(Node& node, std::vector<std::unique_ptr<Node>>& children,
                                   std::uint32_t parts) noexcept {
    node.children_ = std::move(children);
    node.degree_ = parts;
    Leaf().swap(node.data_);
}

template <typename Policy>
std::uint32_t GnatTree<Policy>::makeChildren(const Node& node, std::vector<std::unique_ptr<Node>>& children) {
    if constexpr (Policy::kBuildsSubtreesApart) {
        // The same split as below (the same draw, distances and rule), without a table where
        // the leaf is large.
        const std::uint32_t first = pivotSelector_.drawFirst(static_cast<std::uint32_t>(node.data_.size()));
        return partition(node, first, children, MeasureShared{policy_});
    }
    const std::size_t n = node.data_.size();
    const std::uint32_t k = node.degree_;
    DistanceTable table(n, k);
    std::vector<unsigned int> centers;
    pivotSelector_.selectCenters(node.data_, k, centers, table, [this](const Leaf& data, unsigned int c, double* out) {
        policy_.measureColumn(data, c, out);
    });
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
            policy_.placeInLeaf(child.data_, node.data_[j], table(j, q));
            child.widenRadii(table(j, q));
        }
        for (std::size_t i = 0; i < m; ++i) {
            children[i]->minRange_.lowerTo(q, table(j, i));
            children[i]->maxRange_.raiseTo(q, table(j, i));
        }
    }

    return assignDegrees(children, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n));
}

template <typename Policy>
std::uint32_t GnatTree<Policy>::assignDegrees(std::vector<std::unique_ptr<Node>>& children, std::uint32_t parts,
                                              std::uint32_t total) const {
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

template <typename Policy>
std::unique_ptr<typename GnatTree<Policy>::Node> GnatTree<Policy>::makeRoot(const std::vector<Slot>& points) const {
    auto root = std::make_unique<Node>(degree_, points.front());
    root->data_.insert(root->data_.end(), points.begin() + 1, points.end());
    return root;
}

template <typename Policy>
void GnatTree<Policy>::buildTree(const std::vector<Slot>& points) {
    tree_ = makeRoot(points);
    size_ += static_cast<std::uint32_t>(points.size());
    // A bulk build never rebuilds: neither pending removals nor the threshold are consulted.
    if (needsSplit(*tree_)) buildApart(*tree_);
}

}  // namespace proxim

#include "index/gnat_tree_build_apart.h"
