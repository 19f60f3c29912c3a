#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/stored_array.h"

namespace proxim {

/// A GNAT tree over a PointStore's slots as flat arrays in depth-first pre-order, the form in
/// which a state lists it (StoreIndexState): a loaded index searches them in place, as they came
/// from the file or from a mapping of it, so that nothing is built per node and the processes
/// that map one file share them. The arrays never change: an index about to change its tree
/// first makes linked nodes of them (StoreIndex::makeLinked).
///
/// For node n, `records` holds kFields numbers (its pivot's slot, its degree, its number of
/// children, of leaf points and of range bounds), `radii` two (its smallest and largest
/// distance to the points below it), `ranges` its range bounds (rangeLength lower ones, then as
/// many upper ones: float32, rounded outward), `leafSlots` its leaf points and `leafDistances`
/// their distances to its pivot (float32, NaN where unknown).
///
/// A search reads the tree through the view below (as LinkedNodes reads linked nodes). What it
/// reads of each node (its pivot, radii, children and where its ranges and leaf points begin) is
/// gathered once, when the arrays are checked, into one record a node, and a node's children's
/// records lie side by side: a node is known by the place of its record. Reads never change
/// anything, so any number of searches may overlap.
class FlatNodes {
public:
    using Slot = std::uint32_t;
    using Ref = std::uint32_t;
    enum Field { kPivot, kDegree, kChildren, kLeafPoints, kRangeLength, kFields };

    /// Takes the arrays and checks their structure: their lengths, and that the records make
    /// one tree of at most `rows` nodes in pre-order, each node's ranges covering its
    /// siblings, no degree above maxDegree. Older states give their bounds as float64
    /// (wideRanges, wideLeafDistances, used where not empty): they are rounded as the index
    /// keeps them. Throws std::invalid_argument saying what does not fit.
    FlatNodes(StoredArray<std::uint32_t> records, StoredArray<double> radii, StoredArray<float> ranges,
              const std::vector<double>& wideRanges, StoredArray<std::uint32_t> leafSlots,
              StoredArray<float> leafDistances, const std::vector<double>& wideLeafDistances, std::size_t rows,
              std::uint32_t maxDegree);

    /// Checks every node's bounds (each one a distance could be) and claims its points: sets
    /// seen[slot] for each slot the tree holds, throwing std::invalid_argument for one out of
    /// range or held twice. Shared by up to `workers` threads; returns how many slots it holds.
    std::size_t claim(std::vector<std::atomic<std::uint8_t>>& seen, std::size_t workers) const;

    std::size_t nodes() const { return nodes_.size(); }
    Ref root() const { return 0; }
    const Slot& pivot(Ref node) const { return nodes_[node].pivot; }
    std::uint32_t degree(Ref node) const { return nodes_[node].degree; }
    double minRadius(Ref node) const { return nodes_[node].minRadius; }
    double maxRadius(Ref node) const { return nodes_[node].maxRadius; }
    std::size_t childCount(Ref node) const { return nodes_[node].childCount; }
    Ref child(Ref node, std::size_t c) const { return nodes_[node].firstChild + static_cast<Ref>(c); }
    std::size_t rangeLength(Ref node) const { return nodes_[node].rangeLength; }
    double minRange(Ref node, std::size_t sibling) const { return rangesAt_[nodes_[node].rangeStart + sibling]; }
    double maxRange(Ref node, std::size_t sibling) const {
        const Node& at = nodes_[node];
        return rangesAt_[at.rangeStart + at.rangeLength + sibling];
    }
    std::size_t leafCount(Ref node) const { return nodes_[node].leafCount; }
    const Slot* leafSlots(Ref node) const { return leafSlotsAt_ + nodes_[node].leafStart; }
    const Slot& leafSlot(Ref node, std::size_t p) const { return leafSlots(node)[p]; }
    double leafDistance(Ref node, std::size_t p) const { return leafDistancesAt_[nodes_[node].leafStart + p]; }
    /// The lower bounds of a node's ranges, then its upper ones; its leaf points' distances.
    const float* ranges(Ref node) const { return rangesAt_ + nodes_[node].rangeStart; }
    const float* leafDistances(Ref node) const { return leafDistancesAt_ + nodes_[node].leafStart; }
    template <typename Policy, typename Query>
    void measureLeaf(const Policy& policy, const Query& query, Ref node, const std::size_t* positions,
                     std::size_t count, double* out) const {
        policy.measureInLeaf(query, leafSlots(node), positions, count, out);
    }
    template <typename Scratch>
    static auto& frontier(Scratch& scratch) {
        return scratch.numberedFrontier;
    }

    // The arrays whole, for a state.
    const StoredArray<std::uint32_t>& records() const { return records_; }
    const StoredArray<double>& radii() const { return radii_; }
    const StoredArray<float>& ranges() const { return ranges_; }
    const StoredArray<std::uint32_t>& leafSlots() const { return leafSlots_; }
    const StoredArray<float>& leafDistances() const { return leafDistances_; }

    /// Bytes held of the index's own (borrowed arrays are somebody else's).
    std::size_t bytes() const;

private:
    /// What a search reads of a node, in one place.
    struct Node {
        Slot pivot;
        std::uint32_t degree;
        std::uint32_t childCount;
        /// The node's children are nodes_[firstChild ...], in their order.
        Ref firstChild;
        std::uint32_t leafCount;
        std::uint32_t rangeLength;
        std::size_t leafStart;
        std::size_t rangeStart;
        double minRadius;
        double maxRadius;
    };

    StoredArray<std::uint32_t> records_;
    StoredArray<double> radii_;
    StoredArray<float> ranges_;
    StoredArray<std::uint32_t> leafSlots_;
    StoredArray<float> leafDistances_;
    /// Where the bounds and leaf arrays are read (they never change).
    const float* rangesAt_ = nullptr;
    const Slot* leafSlotsAt_ = nullptr;
    const float* leafDistancesAt_ = nullptr;
    /// The nodes in the order a search meets them: the root, then for each node in pre-order
    /// its children side by side (the store's own order). A node's Ref is its place here.
    std::vector<Node> nodes_;
    /// Each node's Ref, by its number in pre-order.
    std::vector<Ref> byPreOrder_;
};

}  // namespace proxim
