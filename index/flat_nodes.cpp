// The checks that make a state's flat tree safe to search in place.

#include "index/flat_nodes.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "index/bound_vector.h"
#include "index/parallel_for.h"
#include "index/pivot_leaf.h"

namespace proxim {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

/// A bound a distance could be: never NaN, never negative (+inf and -inf are the bounds of a
/// node no distance has reached yet).
bool possibleBound(double value) { return value >= 0 || value == -std::numeric_limits<double>::infinity(); }

/// A range [lower, upper] that distances made: both possible bounds, the lower not above the
/// upper, unless no distance reached it (+inf, -inf), as the searches expect.
bool possibleRange(double lower, double upper) {
    if (!possibleBound(lower) || !possibleBound(upper)) return false;
    return lower <= upper ||
           (lower == std::numeric_limits<double>::infinity() && upper == -std::numeric_limits<double>::infinity());
}

}  // namespace

FlatNodes::FlatNodes(StoredArray<std::uint32_t> records, StoredArray<double> radii, StoredArray<float> ranges,
                     const std::vector<double>& wideRanges, StoredArray<std::uint32_t> leafSlots,
                     StoredArray<float> leafDistances, const std::vector<double>& wideLeafDistances,
                     std::size_t rows, std::uint32_t maxDegree)
    : records_(std::move(records)),
      radii_(std::move(radii)),
      ranges_(std::move(ranges)),
      leafSlots_(std::move(leafSlots)),
      leafDistances_(std::move(leafDistances)) {
    const std::size_t nodeCount = records_.size() / kFields;
    if (records_.size() % kFields != 0 || radii_.size() != 2 * nodeCount) refuse("node records of the wrong size");
    if (nodeCount > rows) refuse("more nodes than points");
    const std::size_t rangeCount = wideRanges.empty() ? ranges_.size() : wideRanges.size();
    const std::size_t distanceCount = wideLeafDistances.empty() ? leafDistances_.size() : wideLeafDistances.size();
    if (distanceCount != leafSlots_.size()) refuse("leaf distances of the wrong size");
    // The records' structure alone, in pre-order (a few numbers a node): where each node's
    // ranges and leaf points begin, and its children (each node is its parent's next child).
    std::vector<std::size_t> rangeStart(nodeCount);
    std::vector<std::size_t> leafStart(nodeCount);
    std::vector<std::uint32_t> childStart(nodeCount);
    std::vector<std::uint32_t> children;
    children.reserve(nodeCount);
    struct Awaiting {
        std::size_t parent;
        std::uint32_t remaining;
        std::size_t next;
    };
    std::vector<Awaiting> awaiting;
    std::size_t rangeAt = 0;
    std::size_t leafAt = 0;
    for (std::size_t n = 0; n < nodeCount; ++n) {
        const std::uint32_t* fields = records_.data() + n * kFields;
        const std::uint32_t degree = fields[kDegree];
        const std::uint32_t childCount = fields[kChildren];
        const std::uint32_t leafPoints = fields[kLeafPoints];
        const std::uint32_t rangeLength = fields[kRangeLength];
        if (degree == 0 || degree > maxDegree || rangeLength > maxDegree || childCount > maxDegree)
            refuse("a node's degree out of range");
        if (childCount != 0 && leafPoints != 0) refuse("an inner node with leaf points");
        if (rangeCount - rangeAt < 2 * std::size_t(rangeLength) || leafSlots_.size() - leafAt < leafPoints)
            refuse("the node records run past their arrays");
        rangeStart[n] = rangeAt;
        leafStart[n] = leafAt;
        rangeAt += 2 * std::size_t(rangeLength);
        leafAt += leafPoints;
        if (awaiting.empty()) {
            if (n != 0) refuse("more than one root");
        } else {
            Awaiting& parent = awaiting.back();
            // A search reads a child's bounds for every sibling.
            if (rangeLength < records_[parent.parent * kFields + kDegree])
                refuse("a node's ranges do not cover its siblings");
            children[parent.next++] = static_cast<std::uint32_t>(n);
            if (--parent.remaining == 0) awaiting.pop_back();
        }
        childStart[n] = static_cast<std::uint32_t>(children.size());
        if (childCount != 0) {
            // Room is made for the children a record claims only once the nodes after it can
            // back the claim: else a few bytes could allocate without bound.
            if (childCount > nodeCount - n - 1) refuse("a node has more children than nodes follow it");
            // A node with children records their number as its degree (see commitSplit).
            if (degree != childCount) refuse("a node's degree is not its number of children");
            awaiting.push_back({n, childCount, children.size()});
            children.resize(children.size() + childCount);
        }
    }
    if (!awaiting.empty()) refuse("the tree ends before its last node's children");
    if (rangeAt != rangeCount || leafAt != leafSlots_.size()) refuse("records left over");

    // Each node's record: the root first, then (node by node in pre-order) its children side by
    // side, as a search measures them.
    byPreOrder_.resize(nodeCount);
    std::vector<Ref> firstChild(nodeCount, 0);
    Ref next = nodeCount != 0 ? 1 : 0;
    for (std::size_t n = 0; n < nodeCount; ++n) {
        const std::uint32_t childCount = records_[n * kFields + kChildren];
        firstChild[n] = next;
        for (std::uint32_t c = 0; c < childCount; ++c) byPreOrder_[children[childStart[n] + c]] = next++;
    }
    nodes_.resize(nodeCount);
    for (std::size_t n = 0; n < nodeCount; ++n) {
        const std::uint32_t* fields = records_.data() + n * kFields;
        nodes_[byPreOrder_[n]] = Node{fields[kPivot],       fields[kDegree],      fields[kChildren],
                                      firstChild[n],        fields[kLeafPoints], fields[kRangeLength],
                                      leafStart[n],         rangeStart[n],       radii_[2 * n],
                                      radii_[2 * n + 1]};
    }

    // Bounds an older state wrote as float64, kept as the index keeps them: a range rounded
    // outward (a lower bound down, an upper one up), a leaf distance to the nearest float32.
    if (!wideRanges.empty()) {
        std::vector<float> narrow(wideRanges.size());
        for (std::size_t n = 0; n < nodeCount; ++n) {
            const std::size_t length = records_[n * kFields + kRangeLength];
            const double* wide = wideRanges.data() + rangeStart[n];
            float* kept = narrow.data() + rangeStart[n];
            for (std::size_t s = 0; s < length; ++s) {
                kept[s] = BasicBoundVector<float>::roundedDown(wide[s]);
                kept[length + s] = BasicBoundVector<float>::roundedUp(wide[length + s]);
            }
        }
        ranges_ = StoredArray<float>(std::move(narrow));
    }
    if (!wideLeafDistances.empty()) {
        std::vector<float> narrow(wideLeafDistances.size());
        std::transform(wideLeafDistances.begin(), wideLeafDistances.end(), narrow.begin(), PivotLeaf<Slot>::kept);
        leafDistances_ = StoredArray<float>(std::move(narrow));
    }
    rangesAt_ = ranges_.data();
    leafSlotsAt_ = leafSlots_.data();
    leafDistancesAt_ = leafDistances_.data();
}

std::size_t FlatNodes::claim(std::vector<std::atomic<std::uint8_t>>& seen, std::size_t workers) const {
    const std::size_t rows = seen.size();
    std::atomic<std::size_t> held{0};
    constexpr std::size_t kNodesPerRun = 512;
    const std::size_t runs = (nodes() + kNodesPerRun - 1) / kNodesPerRun;
    parallelFor(runs, std::max<std::size_t>(1, workers), [&](std::size_t run, std::size_t) {
        std::size_t claimed = 0;
        const auto hold = [&](Slot slot) {
            if (slot >= rows || seen[slot].exchange(1, std::memory_order_relaxed) != 0)
                refuse("a point out of range, or in the tree twice");
            ++claimed;
        };
        for (std::size_t n = run * kNodesPerRun; n < std::min(nodes(), (run + 1) * kNodesPerRun); ++n) {
            const Ref node = byPreOrder_[n];
            // The root's radii are never read (it is always visited); a negative or inverted
            // bound anywhere else would prune points it holds.
            if (n != 0 && !possibleRange(minRadius(node), maxRadius(node)))
                refuse("node " + std::to_string(n) + " has radii no distances give");
            const std::size_t length = rangeLength(node);
            const float* bounds = ranges(node);
            for (std::size_t s = 0; s < length; ++s)
                if (!possibleRange(bounds[s], bounds[length + s]))
                    refuse("node " + std::to_string(n) + " has a range no distances give");
            const float* distances = leafDistances(node);
            const std::size_t points = leafCount(node);
            for (std::size_t p = 0; p < points; ++p) {
                const double distance = distances[p];
                // NaN: not known (never used to skip the point).
                if (distance == distance && !(distance >= 0))
                    refuse("node " + std::to_string(n) + " has a leaf distance no distance gives");
            }
            hold(pivot(node));
            const Slot* slots = leafSlots(node);
            for (std::size_t p = 0; p < points; ++p) hold(slots[p]);
        }
        held.fetch_add(claimed, std::memory_order_relaxed);
    });
    return held.load();
}

std::size_t FlatNodes::bytes() const {
    return records_.capacity() * sizeof(std::uint32_t) + radii_.capacity() * sizeof(double) +
           ranges_.capacity() * sizeof(float) + leafSlots_.capacity() * sizeof(Slot) +
           leafDistances_.capacity() * sizeof(float) + nodes_.capacity() * sizeof(Node) +
           byPreOrder_.capacity() * sizeof(Ref);
}

}  // namespace proxim
