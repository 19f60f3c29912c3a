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
/// their distances to its pivot (float32, NaN where unknown). Where each node's children,
/// ranges and leaf points begin is found once, when the arrays are checked.
///
/// A search reads the tree through the view below (as LinkedNodes reads linked nodes): a node
/// is its number. Reads never change anything, so any number of searches may overlap.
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

    std::size_t nodes() const { return childStart_.size(); }
    Ref root() const { return 0; }
    const Slot& pivot(Ref node) const { return records_[std::size_t(node) * kFields + kPivot]; }
    std::uint32_t degree(Ref node) const { return records_[std::size_t(node) * kFields + kDegree]; }
    double minRadius(Ref node) const { return radii_[2 * std::size_t(node)]; }
    double maxRadius(Ref node) const { return radii_[2 * std::size_t(node) + 1]; }
    std::size_t childCount(Ref node) const { return records_[std::size_t(node) * kFields + kChildren]; }
    Ref child(Ref node, std::size_t c) const { return children_[childStart_[node] + c]; }
    std::size_t rangeLength(Ref node) const { return records_[std::size_t(node) * kFields + kRangeLength]; }
    double minRange(Ref node, std::size_t sibling) const { return ranges_[rangeStart_[node] + sibling]; }
    double maxRange(Ref node, std::size_t sibling) const {
        return ranges_[rangeStart_[node] + rangeLength(node) + sibling];
    }
    std::size_t leafCount(Ref node) const { return records_[std::size_t(node) * kFields + kLeafPoints]; }
    const Slot* leafSlots(Ref node) const { return leafSlots_.data() + leafStart_[node]; }
    const Slot& leafSlot(Ref node, std::size_t p) const { return leafSlots(node)[p]; }
    double leafDistance(Ref node, std::size_t p) const { return leafDistances_[leafStart_[node] + p]; }
    /// The lower bounds of a node's ranges, then its upper ones; its leaf points' distances.
    const float* ranges(Ref node) const { return ranges_.data() + rangeStart_[node]; }
    const float* leafDistances(Ref node) const { return leafDistances_.data() + leafStart_[node]; }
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
    StoredArray<std::uint32_t> records_;
    StoredArray<double> radii_;
    StoredArray<float> ranges_;
    StoredArray<std::uint32_t> leafSlots_;
    StoredArray<float> leafDistances_;
    /// Every inner node's children, node n's at children_[childStart_[n] ...] in their order.
    std::vector<Ref> children_;
    std::vector<std::uint32_t> childStart_;
    std::vector<std::size_t> rangeStart_;
    std::vector<std::size_t> leafStart_;
};

}  // namespace proxim
