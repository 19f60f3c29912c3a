#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace proxim {

/// A result candidate: a stored slot, its distance from the query, and its tie key (the
/// policy's tieKey of the slot). Candidates order by distance, then by tie key, so that equal
/// distances come out in a fixed order.
template <typename Policy>
struct Candidate {
    using Slot = typename Policy::Slot;
    double distance;
    const Slot* slot;
    std::uint64_t tie;

    friend bool operator<(const Candidate& a, const Candidate& b) {
        if (a.distance < b.distance) return true;
        if (b.distance < a.distance) return false;
        return a.tie < b.tie;
    }
};

/// The best candidates found so far, the worst of them on top.
template <typename Policy>
class NeighborQueue {
public:
    using Slot = typename Policy::Slot;

    std::size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }
    const Candidate<Policy>& top() const { return heap_.front(); }

    void push(double distance, const Slot* slot, std::uint64_t tie) {
        heap_.push_back(Candidate<Policy>{distance, slot, tie});
        std::push_heap(heap_.begin(), heap_.end());
    }

    void pop() {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.pop_back();
    }

    void clear() { heap_.clear(); }

    /// Offers a candidate for the k best (k >= 1), and says whether it was taken: while fewer
    /// than k are held, or in place of the worst held when it is nearer. isSelf(slot) says
    /// whether a stored slot is the query itself (a scan, whose query is no stored point,
    /// says never); the slot pointers of a queue whose isSelf never reads them may be null.
    /// The one admission rule of every search and scan.
    template <typename IsSelf>
    bool offer(std::size_t k, double d, const Slot* slot, std::uint64_t tie, IsSelf isSelf) {
        if (size() < k) {
            push(d, slot, tie);
            return true;
        }
        const Candidate<Policy>& worst = top();
        // A stored object is always found by itself, even among other points at distance 0.
        bool better = worst.distance > d || (d < std::numeric_limits<double>::epsilon() && isSelf(slot));
        // Where ties go by the slot order, a candidate at the worst one's distance that comes
        // first in that order takes its place (the worst stays if it is the query itself), so
        // the answer is the first k by (distance, slot) whatever the order of the visit.
        if (!better && Policy::kTiesInKeyOrder && worst.distance == d && tie < worst.tie)
            better = !(d < std::numeric_limits<double>::epsilon() && isSelf(worst.slot));
        if (!better) return false;
        pop();
        push(d, slot, tie);
        return true;
    }

private:
    std::vector<Candidate<Policy>> heap_;
};

/// A node waiting to be visited (Ref: how the tree's view names a node), with the distance
/// from the query to its pivot, and the frontier's order: that distance less the node's largest
/// radius.
template <typename Ref>
struct FrontierEntry {
    Ref node;
    double pivotDistance;
    double nearest;
};

/// Nodes still to visit, the one whose ball may come closest to the query on top
/// (smallest pivot distance minus the node's largest radius).
template <typename Ref>
class NodeFrontier {
public:
    bool empty() const { return heap_.empty(); }
    const FrontierEntry<Ref>& top() const { return heap_.front(); }

    void push(Ref node, double pivotDistance, double maxRadius) {
        heap_.push_back(FrontierEntry<Ref>{node, pivotDistance, pivotDistance - maxRadius});
        std::push_heap(heap_.begin(), heap_.end(), farther);
    }

    void pop() {
        std::pop_heap(heap_.begin(), heap_.end(), farther);
        heap_.pop_back();
    }

    void clear() { heap_.clear(); }

private:
    static bool farther(const FrontierEntry<Ref>& a, const FrontierEntry<Ref>& b) { return a.nearest > b.nearest; }

    std::vector<FrontierEntry<Ref>> heap_;
};

/// A point a filtered search may still measure: a lower bound on its distance to the query,
/// and its slot in its leaf.
template <typename Slot>
struct BoundCandidate {
    double lower;
    const Slot* slot;
    /// The heap's order: the smallest bound on top, ties by slot (not by address, so that a
    /// copy of an index measures in the same order).
    static bool after(const BoundCandidate& a, const BoundCandidate& b) {
        return a.lower > b.lower || (a.lower == b.lower && *a.slot > *b.slot);
    }
};

/// What one search works in: its buffers, and the counter that rotates the child it measures
/// first. A front door whose searches may overlap gives each search (or thread) its own; one
/// that keeps a single instance keeps its rotation going from search to search.
template <typename Policy, typename Node>
struct SearchScratch {
    NeighborQueue<Policy> queue;
    /// The frontier of a search of linked nodes, and of nodes known by their number (FlatNodes).
    NodeFrontier<const Node*> frontier;
    NodeFrontier<std::uint32_t> numberedFrontier;
    std::vector<double> pivotDist;
    std::vector<std::int64_t> visitOrder;
    /// A leaf chunk's positions and distances.
    std::vector<std::size_t> leafPositions;
    std::vector<double> leafDistances;
    /// A filter's buffers: the query's distances to its pivots, and their coordinates.
    std::vector<double> filterDistances;
    std::vector<const double*> filterRows;
    std::vector<std::size_t> filterSizes;
    std::vector<std::uint32_t> filterOrder;
    /// The query's distances to the pivots as float32 (for the screen), and a block of rows.
    std::vector<float> filterSingle;
    std::vector<const float*> filterBlock;
    /// A filtered search's candidates: the points of every leaf visited so far that the filter
    /// did not rule out, a heap by their lower bounds (smallest on top), and a chunk of them.
    std::vector<BoundCandidate<typename Policy::Slot>> candidates;
    std::vector<const typename Policy::Slot*> candidateChunk;
    /// Advanced once per node whose children a search measures.
    std::uint32_t rotation = 0;
};

}  // namespace proxim
