#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/build_progress.h"
#include "index/parallel_for.h"
#include "index/pivot_leaf.h"
#include "index/point_metric.h"
#include "index/point_store.h"

namespace proxim {

/// Removal marks kept as one bit per slot. Marks never move with the slots, so a leaf may
/// split while points are marked.
class IdMarks {
public:
    bool contains(std::uint32_t slot) const { return slot < bits_.size() && bits_[slot]; }
    /// Makes room for the slots below `slots`, so that marking them cannot fail.
    void cover(std::size_t slots) {
        if (slots > bits_.size()) bits_.resize(slots, false);
    }
    void mark(std::uint32_t slot) {
        cover(std::size_t(slot) + 1);
        if (!bits_[slot]) ++count_;
        bits_[slot] = true;
    }
    void unmark(std::uint32_t slot) {
        if (!contains(slot)) return;
        bits_[slot] = false;
        --count_;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() noexcept {
        bits_.assign(bits_.size(), false);
        count_ = 0;
    }

    template <typename Visit>
    void forEach(Visit visit) const {
        for (std::size_t slot = 0; slot < bits_.size(); ++slot)
            if (bits_[slot]) visit(static_cast<std::uint32_t>(slot));
    }


private:
    std::vector<bool> bits_;
    std::size_t count_ = 0;
};

/// A search's query: its coordinates, the stored slot it is (kNoSlot for a point from
/// outside), and the metric evaluation it measures with (its thread's own).
struct StoreQuery {
    const double* coordinates;
    std::size_t size;
    std::uint32_t slot;
    PointMetric* metric;
};

/// The policy of a tree over slots of a PointStore: nodes hold 32-bit slots, the distance
/// reads the store, ties go by identifier, and removal marks are a bit per slot. A removed point may stay a pivot: it still routes searches, and is purged
/// by the next rebuild. Nothing here is written by a search, so searches that bring their
/// own scratch and metric may run at once.
struct StorePolicy {
    using Slot = std::uint32_t;
    using Query = StoreQuery;
    using Leaf = PivotLeaf<std::uint32_t>;
    /// Range bounds as float32, rounded outward: half the memory of a node's bounds.
    using Bound = float;

    static constexpr bool kTiesInKeyOrder = true;
    static constexpr bool kSplitRebuildsWhileMarked = false;
    static constexpr bool kLeafPivotDistances = true;
    /// A bulk build splits independent subtrees on several threads, each node's first center
    /// drawn from its place in the tree; the tree is the same on any number of threads.
    static constexpr bool kBuildsSubtreesApart = true;
    /// Points that all lie within machine epsilon of one center stay together in one leaf,
    /// however many they are, instead of peeling off one level per point.
    static constexpr bool kKeepsEqualPointsTogether = true;
    void storeInLeaf(Leaf& leaf, Slot point, double pivotDistance) { leaf.pushWithDistance(point, pivotDistance); }
    void placeInLeaf(Leaf& leaf, Slot point, double pivotDistance) const { leaf.pushWithDistance(point, pivotDistance); }

    /// A compact store's rows go as stored to a metric that reads them so (readsCompact),
    /// widened to float64 to any other.
    double distance(const StoreQuery& query, Slot stored) const {
        if (store->compact() && query.metric->readsCompact())
            return query.metric->distanceTo(query.coordinates, query.size, store->compactRow(stored));
        return query.metric->distance(query.coordinates, query.size, store->widened(stored, query.metric->widenedOther),
                                      store->rowSize(stored));
    }
    /// Between stored points, for building: with the metric of the operation under way.
    double distance(Slot placed, Slot stored) const { return distanceWith(*metric, placed, stored); }
    double distanceWith(PointMetric& measure, Slot placed, Slot stored) const {
        if (store->compact() && measure.readsCompact())
            return measure.distanceBetween(store->compactRow(placed), store->compactRow(stored));
        return measure.distance(store->widened(placed, measure.widenedPoint), store->rowSize(placed),
                                store->widened(stored, measure.widenedOther), store->rowSize(stored));
    }
    /// As many of a leaf's points at a time as the query's metric measures together.
    std::size_t leafChunk(const StoreQuery& query) const { return query.metric->leafChunk(); }
    /// (`leaf`: a Leaf, or the slots of a leaf in one run.)
    template <typename Slots>
    void measureInLeaf(const StoreQuery& query, const Slots& leaf, const std::size_t* positions, std::size_t count,
                       double* out) const {
        measureBlock(*query.metric, query.coordinates, query.size, count,
                     [&](std::size_t i) { return leaf[positions[i]]; }, out);
    }
    /// The points of slots[0 .. count), from any leaves.
    void measureSlots(const StoreQuery& query, const Slot* const* slots, std::size_t count, double* out) const {
        measureBlock(*query.metric, query.coordinates, query.size, count, [&](std::size_t i) { return *slots[i]; },
                     out);
    }
    bool measuresPivotsTogether(const StoreQuery& query) const { return query.metric->measuresTogether(); }
    template <typename SlotAt>
    void measurePivots(const StoreQuery& query, std::size_t count, SlotAt slotAt, double* out) const {
        measureBlock(*query.metric, query.coordinates, query.size, count, slotAt, out);
    }
    /// Building: a point's distances to a node's children's pivots, in child order.
    template <typename Children>
    void measureChildren(Slot point, const Children& children, double* out) const {
        if (!metric->measuresTogether()) {
            for (std::size_t i = 0; i < children.size(); ++i) out[i] = distance(point, children[i]->pivot_);
            return;
        }
        if (!store->inPlace()) metric->forgetPrepared();
        measureBlock(*metric, store->widened(point, metric->widenedPoint), store->rowSize(point), children.size(),
                     [&](std::size_t i) { return children[i]->pivot_; }, out);
    }
    /// Building: every point of a splitting leaf's distance to its point c, in order (a large
    /// leaf's shared out between the helpers' threads: the same distances, sooner).
    void measureColumn(const Leaf& data, unsigned int c, double* out) const {
        const std::size_t n = data.size();
        const std::size_t workers = buildWorkers();
        if (workers == 1 || n < kParallelColumn) {
            measureColumnPart(*metric, data, c, 0, n, out);
            return;
        }
        const std::size_t parts = 4 * workers;
        parallelFor(parts, workers, [&](std::size_t part, std::size_t worker) {
            const std::size_t from = part * n / parts;
            measureColumnPart(buildMetric(worker), data, c, from, (part + 1) * n / parts, out + from);
        });
    }
    /// Building on one thread: the distances of data[from .. to) to data[c] into out[0 ..
    /// to - from), with that thread's metric. Every way of measuring a column gives the very
    /// same numbers, so a tree does not depend on how its columns were shared out.
    void measureColumnPart(PointMetric& measure, const Leaf& data, unsigned int c, std::size_t from, std::size_t to,
                           double* out) const {
        const Slot center = data[c];
        if (!measure.measuresTogether()) {
            for (std::size_t j = from; j < to; ++j) out[j - from] = distanceWith(measure, data[j], center);
            return;
        }
        // The rows handed over at once take a pointer and a length each (and, for a float32
        // store, their widened coordinates): a long column goes in blocks of about
        // kWidenedValues values, so that those buffers stay small on every thread (the root's
        // column would need 16 bytes a point). Only a metric that takes any number of rows in
        // one call (a vectorised callable, whose calls are what it costs) gets a float64 store's
        // column whole. The distances are the same either way.
        const bool whole = store->inPlace() && measure.leafChunk() == static_cast<std::size_t>(-1);
        const std::size_t block =
            whole ? to - from : std::max<std::size_t>(4, kWidenedValues / std::max<std::size_t>(1, store->dimension()));
        if (!store->inPlace()) measure.forgetPrepared();
        for (std::size_t at = from; at < to; at += block) {
            const std::size_t end = std::min(to, at + block);
            measureBlock(measure, store->widened(center, measure.widenedPoint), store->rowSize(center), end - at,
                         [&](std::size_t i) { return data[at + i]; }, out + (at - from));
        }
    }
    /// The threads a build may use (the operation's own and its helpers'), and each one's metric.
    std::size_t buildWorkers() const { return helpers != nullptr ? helpers->size() + 1 : 1; }
    PointMetric& buildMetric(std::size_t worker) const { return worker == 0 ? *metric : *(*helpers)[worker - 1]; }
    void countPlaced(std::uint64_t points) const {
        if (progress != nullptr) progress->countPlaced(points);
    }
    /// From the calling thread only.
    void pollProgress() const {
        if (progress != nullptr) progress->poll();
    }
    static bool isSelf(Slot stored, const StoreQuery& query) { return stored == query.slot; }
    /// Ties go by identifier.
    std::uint64_t tieKey(Slot slot) const { return static_cast<std::uint64_t>(store->id(slot)); }
    /// The store keeps a purged point's row until the index compacts it; the row is gone
    /// from then on. (`gone` covers every row, so marking cannot fail.)
    void forget(const std::vector<Slot>& purged) noexcept {
        for (Slot slot : purged) gone.mark(slot);
    }

    /// out[i] = the distance from the point `a` to the stored point slotAt(i), for i < count,
    /// in one call of the metric (its rows buffers hold the stored points' rows, widened to
    /// float64 in its own buffer for a float32 or compact store; `a` is never in that buffer;
    /// the compact rows as stored to a metric that reads them so).
    template <typename SlotAt>
    void measureBlock(PointMetric& measure, const double* a, std::size_t aSize, std::size_t count, SlotAt slotAt,
                      double* out) const {
        if (store->compact() && measure.readsCompact()) {
            store->compactRows(count, slotAt, measure.compactRows);
            measure.distancesTo(a, aSize, measure.compactRows.data(), count, out);
            return;
        }
        store->widenedRows(count, slotAt, measure.rows, measure.sizes, measure.widenedRows);
        measure.distances(a, aSize, measure.rows.data(), measure.sizes.data(), count, out);
    }

    IdMarks marks;
    /// Rows of the store that the tree no longer holds: purged points, and the points of an
    /// addition that failed.
    IdMarks gone;
    const PointStore* store = nullptr;
    /// The metric that building operations measure with, and those of further threads that
    /// may help; set by each of them.
    PointMetric* metric = nullptr;
    const std::vector<PointMetric*>* helpers = nullptr;
    /// Where a bulk addition counts the points it has placed (null: nobody asked).
    BuildProgress* progress = nullptr;
    /// A column of distances this long is worth sharing between threads.
    static constexpr std::size_t kParallelColumn = 8192;
    /// About how many coordinates a float32 store widens at once for one measurement.
    static constexpr std::size_t kWidenedValues = 65536;
};

}  // namespace proxim
