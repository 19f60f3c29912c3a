#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/flat_nodes.h"
#include "index/gnat_tree.h"
#include "index/pivot_table.h"
#include "index/point_metric.h"
#include "index/point_store.h"
#include "index/query_batch.h"
#include "index/store_policy.h"

namespace proxim {

struct MatrixScanScratch;

/// Everything that makes a StoreIndex, as flat arrays: what saving and loading it, or
/// copying it to another process, takes. The tree is listed node by node in depth-first
/// pre-order, as FlatNodes keeps it: for each node, `nodes` holds kNodeFields numbers (see
/// below) and `radii` two (the node's smallest and largest distance to the points below it),
/// `ranges` the node's range bounds (its rangeLength lower bounds, then as many upper bounds),
/// `leafSlots` its leaf points and `leafDistances` their distances to its pivot. Loaded, the
/// arrays may be borrowed (StoredArray): the index then searches them in place.
struct StoreIndexState {
    enum NodeField {
        kPivot = FlatNodes::kPivot,
        kDegree = FlatNodes::kDegree,
        kChildren = FlatNodes::kChildren,
        kLeafPoints = FlatNodes::kLeafPoints,
        kRangeLength = FlatNodes::kRangeLength,
        kNodeFields = FlatNodes::kFields
    };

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

    /// The coordinates: `values` for a float64 store, `singles` for a float32 one (`single`),
    /// `compact` for a float64 store of compact sequences (a width of 0: none).
    /// Loaded, they may be borrowed (StoredArray): the index then reads them in place.
    bool single = false;
    StoredArray<double> values;
    StoredArray<float> singles;
    CompactValues compact;
    std::vector<std::uint64_t> offsets;
    StoredArray<std::int64_t> ids;
    /// The slots in identifier order (empty: sorted anew at a load, as for older states).
    StoredArray<std::uint32_t> byId;
    std::vector<std::uint32_t> marked;

    StoredArray<std::uint32_t> nodes;
    StoredArray<double> radii;
    /// As the index keeps them, float32 (each rounded outward).
    StoredArray<float> ranges;
    StoredArray<std::uint32_t> leafSlots;
    /// Each leaf point's distance to its leaf's pivot (NaN where unknown), as float32.
    StoredArray<float> leafDistances;
    /// The same bounds as older states give them, float64 (used where not empty).
    std::vector<double> wideRanges;
    std::vector<double> wideLeafDistances;

    /// The pivot table (pivot_table.h): how many pivots the index takes (0: none), the
    /// chosen pivots' coordinates (pivot p's at [pivotOffsets[p], pivotOffsets[p + 1])) and
    /// slots (kNoSlot for a pivot no longer in the store), and each row's distances to
    /// them, pivots of them per row (empty without pivots).
    std::uint32_t pivots = 0;
    std::vector<double> pivotValues;
    std::vector<std::uint64_t> pivotOffsets{0};
    std::vector<std::uint32_t> pivotSlots;
    std::vector<float> pivotTable;
};

/// The answers of a radius search for a batch of queries: query q's are at [limits[q],
/// limits[q + 1]) of distances and ids, sorted by (distance, identifier).
struct RadiusAnswers {
    std::vector<std::int64_t> limits;
    std::vector<double> distances;
    std::vector<std::int64_t> ids;
};

/// The pairs of a join, in no particular order: first[p] and second[p] are the identifiers
/// of pair p (for a self-join, first[p] < second[p]), distances[p] their distance.
struct PairAnswers {
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> second;
    std::vector<double> distances;
};

/// Thrown by a join that finds more pairs than it was allowed to keep.
class TooManyPairs : public std::length_error {
public:
    explicit TooManyPairs(std::uint64_t limit)
        : std::length_error("more than max_pairs=" + std::to_string(limit) +
                            " pairs lie within the radius: raise max_pairs or lower the radius") {}
};

/// Thrown for an identifier the index does not hold.
class MissingId : public std::out_of_range {
public:
    explicit MissingId(std::int64_t id) : std::out_of_range("no point has id " + std::to_string(id)), id_(id) {}
    std::int64_t id() const { return id_; }

private:
    std::int64_t id_;
};

/// Thrown for an identifier an addition gives that a live point of the index already has.
class TakenId : public std::invalid_argument {
public:
    explicit TakenId(std::int64_t id)
        : std::invalid_argument("id " + std::to_string(id) + " is already in the index"), id_(id) {}
    std::int64_t id() const { return id_; }

private:
    std::int64_t id_;
};

/// A GNAT tree over a contiguous point store (GnatTree with the StorePolicy): points under
/// 64-bit identifiers (the caller's, or handed out after the largest ever used), searches whose ties go by
/// identifier, removal by identifier, and a state that rebuilds the very same index.
///
/// The metric comes with each call, so that threads that search together each bring their
/// own evaluation; the const calls (searches, lookups, the state) may overlap, add and remove
/// need the index to themselves: the caller sees to that, with a ReadWriteGate beside it. A failing metric (or an interrupt thrown from it) leaves
/// the index answering as before: additions are all or nothing.
class StoreIndex : protected GnatTree<StorePolicy> {
public:
    using Id = PointStore::Id;
    using GnatTree<StorePolicy>::Scratch;
    using GnatTree<StorePolicy>::kMaxDegree;

    /// Points of `dimension` coordinates each (0: any number), and a table of every point's
    /// distances to `pivots` pivots (PivotTable) by which searches rule points out unmeasured.
    /// `single`: the coordinates are stored as float32 (PointStore).
    /// Throws std::invalid_argument for a degree below 2 or above kMaxDegree, a leaf size of
    /// 0, or more than PivotTable::kMaxPivots pivots.
    StoreIndex(std::size_t dimension, std::uint32_t degree, std::uint32_t leafSize, std::uint32_t seed,
               bool rebalancing, std::uint32_t pivots = 0, bool single = false);

    std::size_t dimension() const { return store_.dimension(); }
    /// Whether the points or ids are read in place from memory kept elsewhere (a loaded file).
    bool borrowed() const { return store_.borrowed(); }
    bool single() const { return store_.single(); }
    std::size_t size() const { return size_; }
    Id nextId() const { return nextId_; }
    std::uint32_t degree() const { return degree_; }
    std::uint32_t leafSize() const { return maxNumPtsPerLeaf_; }
    std::uint32_t seed() const { return seed_; }
    bool rebalancing() const { return rebuildSize_ != kRebalancingOff; }
    /// The pivots asked for, and those chosen so far (fewer while the index holds fewer
    /// distinct points).
    std::uint32_t pivots() const { return pivots_.wanted(); }
    std::size_t chosenPivots() const { return pivots_.chosen(); }
    /// Distance evaluations that building has made since the index was made (or loaded):
    /// adds (their pivot tables included) and the rebuilds of removals; and of them, the
    /// pivot table's (choosing pivots, and each new point's distances to them).
    std::uint64_t buildEvaluations() const { return buildEvaluations_; }
    std::uint64_t tableEvaluations() const { return tableEvaluations_; }

    /// The largest identifier a point can have (the one after it must be an Id too).
    static constexpr Id kLargestId = std::numeric_limits<Id>::max() - 1;

    /// Adds `count` points (laid out as PointStore::append takes them) and returns the first
    /// one's identifier. With `ids` null, the identifiers are nextId(), nextId() + 1, ...;
    /// else ids[0..count), each in [0, kLargestId] and different (std::invalid_argument
    /// otherwise), none a live point's (TakenId) unless `replace`, which removes the live
    /// points of those identifiers once the new ones are in. nextId() becomes one past the
    /// largest identifier ever added. With checkPoints, each point is first
    /// measured against itself, so that a point the metric refuses is refused before anything
    /// changes. All or nothing: after a failure the index answers exactly as before, nextId()
    /// included. `helpers`:
    /// the metric evaluations of further threads that may share the work of building (a
    /// large leaf's distances to a new center, and into an empty index whole subtrees), each
    /// thread its own; the tree does not depend on how many there are. `progress`, when given,
    /// counts the points placed so far and is polled from the calling thread.
    /// Value is the store's own type: double, or float for a float32 store.
    template <typename Value>
    Id add(const Value* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
           const Id* ids, bool replace, PointMetric& metric, bool checkPoints, const std::vector<PointMetric*>& helpers = {},
           BuildProgress* progress = nullptr);
    /// Removes the points of these identifiers (a repeated one once) and returns how many
    /// there were. Throws MissingId, removing nothing, for an identifier not in the index.
    std::size_t remove(const Id* ids, std::size_t count, PointMetric& metric,
                       const std::vector<PointMetric*>& helpers = {});

    bool contains(Id id) const;
    /// The coordinates of a point, as float64, into `out`; throws MissingId.
    void point(Id id, std::vector<double>& out) const;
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
    /// Each query's evaluations are added to evaluations[j] when given.
    void scanNearest(const double* const* queries, const std::size_t* querySizes, std::size_t count, std::size_t k,
                     PointMetric& metric, std::vector<Scratch>& scratch, double* distances, Id* ids,
                     std::uint64_t* evaluations = nullptr) const;
    /// Every point within radius, appended to distances and ids, sorted by (distance,
    /// identifier).
    void searchRadius(const double* query, std::size_t querySize, double radius, PointMetric& metric,
                      Scratch& scratch, std::vector<double>& distances, std::vector<Id>& ids) const;

    /// How many worker threads (and so metric evaluations) a batch of `queries` queries uses
    /// when `threads` are allowed: at least 1, at most one per query.
    static std::size_t batchWorkers(std::size_t queries, std::size_t threads);
    /// searchNearest for every query of the batch (answers at distances + q * k and
    /// ids + q * k), split over metrics.size() threads, metrics[w] and scratch of its own
    /// serving worker w (metrics must not be empty). With mayScan, the first queries probe
    /// the tree, and where it prunes too little the rest scan the store instead (the same
    /// answers, by other distance evaluations); without it, every query goes through the tree,
    /// in order on one thread when there is one metric. When `evaluations` is given, query
    /// q's distance evaluations go to evaluations[q]: those of its tree search (pivots and leaf
    /// points), or of its share of the scan plus those of its probe where that was given up.
    void searchBatch(const QueryBatch& queries, std::size_t k, const std::vector<PointMetric*>& metrics, bool mayScan,
                     double* distances, Id* ids, std::uint64_t* evaluations = nullptr) const;
    /// searchRadius for every query of the batch, split over metrics.size() threads as
    /// searchBatch is, each query's evaluations into evaluations[q] when given.
    RadiusAnswers searchRadiusBatch(const QueryBatch& queries, double radius, const std::vector<PointMetric*>& metrics,
                                    std::uint64_t* evaluations = nullptr) const;

    /// Every pair of live points within radius of each other, each once (the smaller
    /// identifier first), by a dual-tree traversal of the tree against itself on
    /// metrics.size() threads (metrics[w] serving worker w). Throws TooManyPairs, keeping
    /// nothing, past maxPairs pairs.
    PairAnswers pairsWithin(double radius, const std::vector<PointMetric*>& metrics, std::uint64_t maxPairs) const;
    /// Every pair of a live point of this index (first) and one of `other` (second) within
    /// radius, by a dual-tree traversal of both trees, measured with this index's metric.
    PairAnswers joinWithin(const StoreIndex& other, double radius, const std::vector<PointMetric*>& metrics,
                           std::uint64_t maxPairs) const;
    /// Each live point's k nearest other points, by (distance, identifier), the points in
    /// identifier order: row q (at distances + q * k, ids + q * k) for the q-th smallest live
    /// identifier. Each point's leaf is measured against itself first, and each point then
    /// searches for its k + 1 nearest with those candidates in hand (the point itself
    /// dropped). Needs k < size().
    void knnGraph(std::size_t k, const std::vector<PointMetric*>& metrics, double* distances, Id* ids) const;
    /// knnGraph as a plain k + 1 nearest search from every stored point (where a pivot table
    /// bounds the searches).
    void knnGraphByQueries(std::size_t k, const std::vector<PointMetric*>& metrics, double* distances,
                           Id* ids) const;
    /// The k nearest points of this index (k <= size()) for every live point of `other`, as
    /// searchNearest finds them from the other index's stored row, measured with this index's
    /// metric: row q (at distances + q * k, ids + q * k) for the q-th smallest live identifier
    /// of `other`, written to queryIds[q] (other.size() rows).
    void searchOther(const StoreIndex& other, std::size_t k, const std::vector<PointMetric*>& metrics,
                     double* distances, Id* ids, Id* queryIds) const;
    /// The pairs of pairsWithin or joinWithin handed out a block at a time as the traversal
    /// finds them, in memory bounded by the block size (store_pair_stream.h).
    class PairStream;

    /// Bytes held by the store and the tree.
    std::size_t bytes() const;

    StoreIndexState state() const;
    /// Throws std::invalid_argument naming the first inconsistency found: in O(size of the
    /// state), every array's length, every slot and child in range and in the tree once, every
    /// bound a distance could be (not NaN, not negative, the lower not above the upper). The
    /// index searches the state's tree arrays as they are (FlatNodes), checked on up to
    /// `workers` threads, until its first change.
    static std::unique_ptr<StoreIndex> fromState(StoreIndexState state, std::size_t workers = 1);
    /// Measures every stored bound again (each radius, range and known leaf distance against
    /// every point it stands for) and throws std::invalid_argument naming a bound that does
    /// not hold. Costs about degree x depth distances per point, shared by `helpers` (the
    /// evaluations of further threads, each its own).
    void verifyBounds(PointMetric& metric, const std::vector<PointMetric*>& helpers = {}) const;

private:
    /// Whether the index holds a tree, in either form.
    bool hasTree() const { return tree_ != nullptr || flat_ != nullptr; }
    /// visit(view) with the view of the tree's nodes in the form they are in (the tree must
    /// not be empty).
    template <typename Visit>
    decltype(auto) withNodes(Visit visit) const {
        if (flat_) return visit(*flat_);
        return visit(LinkedNodes<Node>(tree_.get()));
    }
    /// Makes linked nodes of a flat tree (the form in which a tree changes) on up to `workers`
    /// threads, before a change; on failure nothing has changed.
    void makeLinked(std::size_t workers);
    /// The tree as linked nodes, for what reads it node by node: the tree's own, or a copy of a
    /// flat tree made into `held` (null for an empty tree).
    const Node* linkedRoot(std::unique_ptr<Node>& held) const;
    /// Linked nodes holding the flat tree, built on up to `workers` threads.
    static std::unique_ptr<Node> linkedFrom(const FlatNodes& flat, std::size_t workers);
    /// The flat form of a tree of linked nodes (of a store of `rows` rows).
    static std::unique_ptr<FlatNodes> flatFrom(const Node* root, std::size_t rows);

    /// The pivot table's filter for a query (measuring the query's distances to the pivots).
    PivotFilter filterFor(const double* query, std::size_t querySize, PointMetric& metric, Scratch& scratch) const;
    /// verifyBounds' check of the pivot table: every stored distance of these slots.
    void verifyTable(PointMetric& metric, const std::vector<Slot>& slots) const;
    /// The squared length of every row the tree holds into lengths (infinity for the rows it
    /// does not hold), shared by `workers` threads. False when one is too large, or not
    /// finite, for the screen of matrixScanNearest, and for a float32 store (the screen reads
    /// float64 rows in place).
    bool screenedLengths(std::vector<double>& lengths, std::size_t workers) const;
    /// scanNearest's answers, to the last bit, for `count` queries of the store's dimension
    /// (count * dimension values at most) under a metric that is plainEuclidean(): the metric
    /// measures only the points that a screen by inner products cannot rule out (see
    /// store_index_matrix_scan.cpp for the bound). `lengths` from screenedLengths. False,
    /// with nothing written, when a query's coordinates are too large (or not finite) for the
    /// screen.
    bool matrixScanNearest(const double* const* queries, std::size_t count, std::size_t k, PointMetric& metric,
                           const std::vector<double>& lengths, MatrixScanScratch& scratch, double* distances,
                           Id* ids) const;

    /// searchRadius's answers for `count` queries under a plainEuclidean() metric, appended to
    /// distances[j] and ids[j], measuring only the points the screen of matrixScanNearest
    /// cannot place beyond the radius. False, with nothing written, as matrixScanNearest.
    bool matrixScanRadius(const double* const* queries, std::size_t count, double radius, PointMetric& metric,
                          const std::vector<double>& lengths, MatrixScanScratch& scratch,
                          std::vector<double>* distances, std::vector<Id>* ids) const;

    /// A stored row to measure from with `metric`: in place, or widened into `buffer` (for a
    /// float32 or compact store), which then holds another row at the same address than the
    /// last one: the metric is told to prepare it anew.
    const double* queryRow(Slot slot, std::vector<double>& buffer, PointMetric& metric) const {
        if (store_.inPlace()) return store_.row(slot);
        metric.forgetPrepared();
        return store_.widened(slot, buffer);
    }
    /// The slot of a live point's identifier, or kNoSlot.
    Slot liveSlot(Id id) const;
    /// Puts the rows from firstSlot on into the tree: a bulk build into an empty tree, else
    /// one by one. On failure the tree is as before (or rebuilt without them).
    void placeAll(std::size_t firstSlot, std::size_t count);
    void insertOneByOne(std::size_t firstSlot, std::size_t count);
    /// Lays the store out in the tree's order (the root's pivot; then, node by node in
    /// pre-order, its children's pivots and its leaf points), dropping the rows the tree no longer holds: after the tree was
    /// built anew, or once the rows appended or dropped since the last layout outnumber the
    /// rows laid out then. Not while points are marked.
    void layOut(bool treeRebuilt);

    PointStore store_;
    PivotTable pivots_;
    std::uint64_t buildEvaluations_ = 0;
    std::uint64_t tableEvaluations_ = 0;
    Id nextId_ = 0;
    std::uint32_t seed_;
    /// Rows of the store at its last layout.
    std::size_t laidOut_ = 0;
    /// The tree as loaded, searched in place (tree_ is then null), until the first change.
    std::unique_ptr<const FlatNodes> flat_;
};

}  // namespace proxim
