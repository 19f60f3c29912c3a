#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/gnat_tree.h"
#include "index/point_metric.h"
#include "index/point_store.h"
#include "index/store_policy.h"

namespace proxim {

/// Everything that makes a StoreIndex, as flat arrays: what saving and loading it, or
/// copying it to another process, takes. The tree is listed node by node in depth-first
/// pre-order; for each node, `nodes` holds kNodeFields numbers (see below) and `radii` two
/// (the node's smallest and largest distance to the points below it), `ranges` the node's
/// range bounds (its rangeLength lower bounds, then as many upper bounds), `leafSlots` its
/// leaf points and `leafDistances` their distances to its pivot.
struct StoreIndexState {
    enum NodeField { kPivot, kDegree, kChildren, kLeafPoints, kRangeLength, kNodeFields };

    std::uint64_t dimension = 0;
    std::uint32_t degree = 0;
    std::uint32_t minDegree = 0;
    std::uint32_t maxDegree = 0;
    std::uint32_t leafSize = 0;
    std::uint32_t removedCacheSize = 0;
    std::uint32_t rebuildSize = 0;
    std::uint32_t seed = 0;
    bool rebalancing = false;
    std::int64_t nextId = 0;
    /// The pivot generator's state, as std::mt19937 writes it.
    std::string generator;

    std::vector<double> values;
    std::vector<std::uint64_t> offsets;
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> marked;

    std::vector<std::uint32_t> nodes;
    std::vector<double> radii;
    std::vector<double> ranges;
    std::vector<std::uint32_t> leafSlots;
    /// Each leaf point's distance to its leaf's pivot (NaN where unknown).
    std::vector<double> leafDistances;
};

/// Thrown for an identifier the index does not hold.
class MissingId : public std::out_of_range {
public:
    explicit MissingId(std::int64_t id) : std::out_of_range("no point has id " + std::to_string(id)), id_(id) {}
    std::int64_t id() const { return id_; }

private:
    std::int64_t id_;
};

/// A GNAT tree over a contiguous point store (GnatTree with the StorePolicy): points under
/// 64-bit identifiers handed out in order and never reused, searches whose ties go by
/// identifier, removal by identifier, and a state that rebuilds the very same index.
///
/// The metric comes with each call, so that threads that search together each bring their
/// own evaluation; searches are const and may overlap, every other call needs the index to
/// itself (the caller sees to that). A failing metric (or an interrupt thrown from it) leaves
/// the index answering as before: additions are all or nothing.
class StoreIndex : protected GnatTree<StorePolicy> {
public:
    using Id = PointStore::Id;
    using GnatTree<StorePolicy>::Scratch;
    using GnatTree<StorePolicy>::kMaxDegree;

    /// Points of `dimension` coordinates each (0: any number). Throws std::invalid_argument
    /// for a degree below 2 or above kMaxDegree, or a leaf size of 0.
    StoreIndex(std::size_t dimension, std::uint32_t degree, std::uint32_t leafSize, std::uint32_t seed,
               bool rebalancing);

    std::size_t dimension() const { return store_.dimension(); }
    std::size_t size() const { return size_; }
    Id nextId() const { return nextId_; }
    std::uint32_t degree() const { return degree_; }
    std::uint32_t leafSize() const { return maxNumPtsPerLeaf_; }
    std::uint32_t seed() const { return seed_; }
    bool rebalancing() const { return rebuildSize_ != kRebalancingOff; }

    /// Adds `count` points (laid out as PointStore::append takes them) and returns the first
    /// one's identifier; the others follow in order. With checkPoints, each point is first
    /// measured against itself, so that a point the metric refuses is refused before anything
    /// changes. All or nothing: after a failure the index answers exactly as before (the
    /// identifiers of a batch that failed once inserted are not handed out again). `helpers`:
    /// the metric evaluations of further threads that may share the work of building (a
    /// large leaf's distances to a new center), each thread its own.
    Id add(const double* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
           PointMetric& metric, bool checkPoints, const std::vector<PointMetric*>& helpers = {});
    /// Removes the points of these identifiers (a repeated one once) and returns how many
    /// there were. Throws MissingId, removing nothing, for an identifier not in the index.
    std::size_t remove(const Id* ids, std::size_t count, PointMetric& metric,
                       const std::vector<PointMetric*>& helpers = {});

    bool contains(Id id) const;
    /// The coordinates of a point; throws MissingId.
    const double* point(Id id, std::size_t& size) const;
    /// Every live identifier, ascending.
    std::vector<Id> liveIds() const;

    /// The k nearest points, nearest first by (distance, identifier), into distances[0..k)
    /// and ids[0..k). Needs k <= size().
    void searchNearest(const double* query, std::size_t querySize, std::size_t k, PointMetric& metric,
                       Scratch& scratch, double* distances, Id* ids) const;
    /// The same answers as searchNearest for `count` queries (queries[j] of querySizes[j]
    /// coordinates, answers at distances + j * k and ids + j * k), by measuring every live
    /// point: faster where the tree would prune almost nothing. The store is read in order,
    /// a block at a time for all the queries, so that it comes from memory once per batch.
    void scanNearest(const double* const* queries, const std::size_t* querySizes, std::size_t count, std::size_t k,
                     PointMetric& metric, std::vector<Scratch>& scratch, double* distances, Id* ids) const;
    /// Every point within radius, appended to distances and ids, sorted by (distance,
    /// identifier).
    void searchRadius(const double* query, std::size_t querySize, double radius, PointMetric& metric,
                      Scratch& scratch, std::vector<double>& distances, std::vector<Id>& ids) const;

    /// Bytes held by the store and the tree.
    std::size_t bytes() const;

    StoreIndexState state() const;
    /// Throws std::invalid_argument naming the first inconsistency found.
    static std::unique_ptr<StoreIndex> fromState(const StoreIndexState& state);

private:
    /// The slot of a live point's identifier, or kNoSlot.
    Slot liveSlot(Id id) const;
    void insertOneByOne(std::size_t firstSlot, std::size_t count);
    /// Lays the store out in the tree's order (a node's pivot, then its leaf points, then its
    /// children's subtrees), dropping the rows the tree no longer holds: after the tree was
    /// built anew, or once the rows appended or dropped since the last layout outnumber the
    /// rows laid out then. Not while points are marked.
    void layOut(bool treeRebuilt);

    PointStore store_;
    Id nextId_ = 0;
    std::uint32_t seed_;
    /// Rows of the store at its last layout.
    std::size_t laidOut_ = 0;
};

}  // namespace proxim
