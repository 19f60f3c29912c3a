#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "index/bound_vector.h"

namespace proxim {

/// One node of a GNAT tree over slots of type Slot (what the front door stores for a point),
/// a leaf's further points kept in a Leaf and its range bounds as Bound (BasicBoundVector).
/// Every node holds one point (its pivot); a leaf also holds further points.
template <typename SlotType, typename Leaf = std::vector<SlotType>, typename Bound = double>
class GnatNode {
public:
    using Slot = SlotType;
    /// A leaf around pivot that asks for `degree` children when it splits.
    GnatNode(std::uint32_t degree, const Slot& pivot)
        : degree_(degree),
          pivot_(pivot),
          minRadius_(std::numeric_limits<double>::infinity()),
          maxRadius_(-std::numeric_limits<double>::infinity()),
          minRange_(degree, std::numeric_limits<double>::infinity()),
          maxRange_(degree, -std::numeric_limits<double>::infinity()) {}

    ~GnatNode() {
        // Trees of points at distance 0 from each other are as deep as they are large: take
        // the subtree apart level by level instead of letting each child destroy its own
        // children.
        try {
            std::vector<std::unique_ptr<GnatNode>> pending = std::move(children_);
            while (!pending.empty()) {
                std::unique_ptr<GnatNode> node = std::move(pending.back());
                pending.pop_back();
                for (std::unique_ptr<GnatNode>& child : node->children_) pending.push_back(std::move(child));
                node->children_.clear();
            }
        } catch (...) {
            // Out of memory for the work list: whatever is left is destroyed the recursive way.
        }
    }

    GnatNode(const GnatNode&) = delete;
    GnatNode& operator=(const GnatNode&) = delete;

    bool isLeaf() const { return children_.empty(); }

    /// Widens the radii to cover a point at distance d below this node. A distance that
    /// is not a number says nothing about where the point lies, so the radii then cover
    /// every distance: no search may prune the point away by them.
    void widenRadii(double d) {
        if (std::isnan(d)) {
            minRadius_ = -std::numeric_limits<double>::infinity();
            maxRadius_ = std::numeric_limits<double>::infinity();
            return;
        }
        if (d < minRadius_) minRadius_ = d;
        if (d > maxRadius_) maxRadius_ = d;
    }

    /// While a leaf: the children asked for at its split. After: the number of children.
    std::uint32_t degree_;
    Slot pivot_;
    /// Smallest and largest distance from pivot_ to any point below this node.
    double minRadius_;
    double maxRadius_;
    /// minRange_[s], maxRange_[s]: bounds on the distance from pivot_ to the points
    /// below sibling s (its pivot included).
    BasicBoundVector<Bound> minRange_;
    BasicBoundVector<Bound> maxRange_;
    /// A leaf's points besides its pivot, in arrival order. Removal marks may refer to these
    /// slots by address, so a leaf in the tree grows only through the marks' appendToLeaf.
    Leaf data_;
    std::vector<std::unique_ptr<GnatNode>> children_;
};

}  // namespace proxim
