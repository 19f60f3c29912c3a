#pragma once

#include <cstddef>

namespace proxim {

/// How a search reads a tree of GnatNode objects, each holding its children: a node is known
/// by its address. The searches read a tree only through a view like this one (FlatNodes is the
/// other), so that one algorithm serves both forms of a tree.
template <typename Node>
class LinkedNodes {
public:
    using Ref = const Node*;
    using Slot = typename Node::Slot;

    explicit LinkedNodes(const Node* root) : root_(root) {}

    Ref root() const { return root_; }
    static const Slot& pivot(Ref node) { return node->pivot_; }
    static double minRadius(Ref node) { return node->minRadius_; }
    static double maxRadius(Ref node) { return node->maxRadius_; }
    static std::size_t childCount(Ref node) { return node->children_.size(); }
    static Ref child(Ref node, std::size_t c) { return node->children_[c].get(); }
    static double minRange(Ref node, std::size_t sibling) { return node->minRange_[sibling]; }
    static double maxRange(Ref node, std::size_t sibling) { return node->maxRange_[sibling]; }
    static std::size_t leafCount(Ref node) { return node->data_.size(); }
    static const Slot& leafSlot(Ref node, std::size_t p) { return node->data_[p]; }
    /// The leaf's slots in one run (a leaf that keeps them so: PivotLeaf).
    static const Slot* leafSlots(Ref node) { return node->data_.begin(); }
    /// A leaf point's kept distance to the pivot (a leaf that keeps them: PivotLeaf).
    static double leafDistance(Ref node, std::size_t p) { return node->data_.pivotDistance(p); }
    /// The query's distances to the leaf points at positions[0 .. count), into out.
    template <typename Policy, typename Query>
    static void measureLeaf(const Policy& policy, const Query& query, Ref node, const std::size_t* positions,
                            std::size_t count, double* out) {
        policy.measureInLeaf(query, node->data_, positions, count, out);
    }
    /// The scratch's frontier of nodes of this kind.
    template <typename Scratch>
    static auto& frontier(Scratch& scratch) {
        return scratch.frontier;
    }

private:
    const Node* root_;
};

}  // namespace proxim
