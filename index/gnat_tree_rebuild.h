#pragma once

// Listing, clearing and rebuilding the GNAT tree, and lazy removal: a removed point is
// marked and purged by a later rebuild. Included where a front door instantiates its tree.

#include <unordered_set>
#include <utility>

#include "index/gnat_tree.h"

namespace proxim {

template <typename Policy>
void GnatTree<Policy>::collectLive(std::vector<Slot>& out) const {
    out.clear();
    out.reserve(size_);
    if (!tree_) return;
    // Depth-first pre-order: a node's pivot, its own points, then its children's subtrees.
    std::vector<const Node*> stack{tree_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        if (!isRemoved(node->pivot_)) out.push_back(node->pivot_);
        for (const Slot& slot : node->data_)
            if (!isRemoved(slot)) out.push_back(slot);
        for (auto child = node->children_.rbegin(); child != node->children_.rend(); ++child)
            stack.push_back(child->get());
    }
}

template <typename Policy>
void GnatTree<Policy>::clearTree() {
    tree_.reset();
    size_ = 0;
    policy_.marks.clear();
    if (rebuildSize_ != kRebalancingOff) rebuildSize_ = maxNumPtsPerLeaf_ * degree_;
}

template <typename Policy>
void GnatTree<Policy>::rebuild() {
    std::vector<Slot> live;
    collectLive(live);
    // The removed points this rebuild purges, for the policy to forget. A slot whose object
    // also fills a live slot (one object added twice) is not purged.
    std::vector<Slot> purged;
    if (!policy_.marks.empty()) {
        const std::unordered_set<Slot> liveObjects(live.begin(), live.end());
        purged.reserve(policy_.marks.size());
        policy_.marks.forEach([&](const Slot& slot) {
            if (liveObjects.count(slot) == 0) purged.push_back(slot);
        });
    }
    // The new root is complete before the old tree goes, so that running out of memory here
    // loses nothing. From then on a failing split leaves every live point in the new tree.
    std::unique_ptr<Node> root = live.empty() ? nullptr : makeRoot(live);
    clearTree();
    policy_.forget(purged);
    if (!root) return;
    tree_ = std::move(root);
    size_ = static_cast<std::uint32_t>(live.size());
    if (needsSplit(*tree_)) buildApart(*tree_);
}

template <typename Policy>
bool GnatTree<Policy>::removeFound(const Query& query, Scratch& scratch) {
    const bool pivotFlag = findNearestK(query, 1, scratch);
    const Slot* slot = scratch.queue.top().slot;
    if (!Policy::isSelf(*slot, query)) return false;

    policy_.marks.mark(*slot);
    --size_;
    if (pivotFlag || policy_.marks.size() >= removedCacheSize_) {
        try {
            rebuild();
        } catch (...) {
            // Searches never look up pivots among the removed slots, so a pivot mark must not
            // outlive a rebuild that failed before the old tree was taken down. (Once it is
            // down the marks are empty, and the slot is gone with it.)
            if (pivotFlag && !policy_.marks.empty() && policy_.marks.contains(*slot)) {
                policy_.marks.unmark(*slot);
                ++size_;
            }
            throw;
        }
    }
    return true;
}

}  // namespace proxim
