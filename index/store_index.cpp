// The index over a point store: adding, removing, searching and laying the store out.

#include "index/store_index.h"

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>

#include "index/counted_build.h"
#include "index/gnat_tree_build.h"
#include "index/gnat_tree_rebuild.h"
#include "index/gnat_tree_search.h"
#include "index/parallel_for.h"

namespace proxim {

template class GnatTree<StorePolicy>;

namespace {

/// Removals are purged by a rebuild once they reach this many, or a quarter of the live
/// points if that is more: a rebuild costs as much as building the whole tree again.
constexpr std::uint32_t kRemovalsBeforePurge = 500;

/// Lends an operation's metrics to the policy for as long as the operation runs.
class BuildingMetrics {
public:
    BuildingMetrics(StorePolicy& policy, PointMetric& metric, const std::vector<PointMetric*>& helpers,
                    BuildProgress* progress = nullptr)
        : policy_(policy) {
        policy.metric = &metric;
        policy.helpers = &helpers;
        policy.progress = progress;
    }
    ~BuildingMetrics() {
        policy_.metric = nullptr;
        policy_.helpers = nullptr;
        policy_.progress = nullptr;
    }
    BuildingMetrics(const BuildingMetrics&) = delete;
    BuildingMetrics& operator=(const BuildingMetrics&) = delete;

private:
    StorePolicy& policy_;
};

std::uint32_t checkedDegree(std::uint32_t degree) {
    if (degree < 2) throw std::invalid_argument("degree must be at least 2");
    return degree;
}

}  // namespace

StoreIndex::StoreIndex(std::size_t dimension, std::uint32_t degree, std::uint32_t leafSize, std::uint32_t seed,
                       bool rebalancing, std::uint32_t pivots, bool single)
    : GnatTree<StorePolicy>(checkedDegree(degree), std::max<std::uint32_t>(2, degree / 2), degree + degree / 2,
                            leafSize, kRemovalsBeforePurge, rebalancing),
      store_(dimension, single),
      pivots_(pivots),
      seed_(seed) {
    if (leafSize == 0) throw std::invalid_argument("leaf_size must be at least 1");
    policy_.store = &store_;
    pivotSelector_.setSeed(seed);
}

template <typename Value>
StoreIndex::Id StoreIndex::add(const Value* values, std::size_t valueCount, const std::int64_t* offsets,
                               std::size_t count, const Id* ids, bool replace, PointMetric& givenMetric,
                               bool checkPoints, const std::vector<PointMetric*>& givenHelpers,
                               BuildProgress* progress) {
    if (count == 0) return nextId_;
    CountedBuild counted(givenMetric, givenHelpers, buildEvaluations_);
    PointMetric& metric = counted.metric();
    const std::vector<PointMetric*>& helpers = counted.helpers();
    const std::size_t firstSlot = store_.rows();
    if (count >= PointStore::kNoSlot - firstSlot) throw std::overflow_error("an index holds at most 4294967294 points");
    // The identifiers, all checked before anything changes.
    std::vector<Slot> replaced;
    Id largest = 0;
    const Id first = ids != nullptr ? ids[0] : nextId_;
    if (ids == nullptr) {
        if (nextId_ > kLargestId || static_cast<std::uint64_t>(kLargestId - nextId_) < count - 1)
            throw std::overflow_error("no identifiers are left for " + std::to_string(count) + " points");
        largest = nextId_ + static_cast<Id>(count - 1);
    } else {
        std::vector<Id> sorted(ids, ids + count);
        std::sort(sorted.begin(), sorted.end());
        if (sorted.front() < 0) throw std::invalid_argument("negative id " + std::to_string(sorted.front()));
        if (sorted.back() > kLargestId) throw std::invalid_argument("id " + std::to_string(sorted.back()) + " is too large");
        const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
        if (repeated != sorted.end()) throw std::invalid_argument("id " + std::to_string(*repeated) + " is given twice");
        largest = sorted.back();
        for (std::size_t i = 0; i < count; ++i) {
            const Slot slot = liveSlot(ids[i]);
            if (slot == PointStore::kNoSlot) continue;
            if (!replace) throw TakenId(ids[i]);
            replaced.push_back(slot);
        }
    }
    // A tree changes as linked nodes (a loaded one is made of them first).
    makeLinked(helpers.size() + 1);
    store_.append(values, valueCount, offsets, count, ids, nextId_);
    const BuildingMetrics building(policy_, metric, helpers, progress);
    try {
        policy_.marks.cover(store_.rows());
        policy_.gone.cover(store_.rows());
        // A point the metric refuses is refused here, before the tree holds it; a large batch
        // is checked on every thread of the build.
        if (checkPoints) {
            const std::size_t workers = policy_.buildWorkers();
            const std::size_t parts = workers > 1 && count >= PointStore::kParallelRows ? 4 * workers : 1;
            parallelFor(parts, workers, [&](std::size_t part, std::size_t worker) {
                PointMetric& measure = policy_.buildMetric(worker);
                for (std::size_t i = part * count / parts; i < (part + 1) * count / parts; ++i) {
                    const Slot slot = static_cast<Slot>(firstSlot + i);
                    policy_.distanceWith(measure, slot, slot);
                }
            });
        }
    } catch (...) {
        store_.truncate(firstSlot);
        throw;
    }
    // The new rows' pivot distances (and, while pivots are missing, new pivots among them)
    // before the tree holds the points. A table still choosing pivots changes more than its
    // new rows: it is restored whole after a failure, else cut back.
    std::unique_ptr<PivotTable> tableBefore;
    if (pivots_.chosen() < pivots_.wanted()) tableBefore = std::make_unique<PivotTable>(pivots_);
    const auto restoreTable = [&]() noexcept {
        if (tableBefore) {
            std::swap(pivots_, *tableBefore);
        } else {
            pivots_.truncate(firstSlot);
        }
    };
    const std::uint64_t beforeTable = counted.evaluations();
    try {
        pivots_.extend(store_, firstSlot, metric, [this](Slot slot) {
            return !policy_.marks.contains(slot) && !policy_.gone.contains(slot);
        });
    } catch (...) {
        tableEvaluations_ += counted.evaluations() - beforeTable;
        restoreTable();
        store_.truncate(firstSlot);
        throw;
    }
    tableEvaluations_ += counted.evaluations() - beforeTable;
    try {
        placeAll(firstSlot, count);
    } catch (...) {
        // Rows the failed addition kept (marked, or gone) keep their distances.
        if (store_.rows() == firstSlot) restoreTable();
        throw;
    }
    nextId_ = std::max(nextId_, largest + 1);
    bool rebuilt = firstSlot == 0;
    if (!replaced.empty()) {
        // The new points are in: the ones they replace leave as removed points (the marks
        // cover them, this cannot fail). A purge that fails (an interrupt) leaves the
        // replacement done, as a removal's does.
        for (Slot slot : replaced) policy_.marks.mark(slot);
        size_ -= static_cast<std::uint32_t>(replaced.size());
        if (policy_.marks.size() >= std::max<std::size_t>(removedCacheSize_, size_ / 4)) {
            rebuild();
            rebuilt = true;
        }
    }
    layOut(rebuilt);
    return first;
}

template StoreIndex::Id StoreIndex::add<double>(const double*, std::size_t, const std::int64_t*, std::size_t, const Id*,
                                                bool, PointMetric&, bool, const std::vector<PointMetric*>&,
                                                BuildProgress*);
template StoreIndex::Id StoreIndex::add<float>(const float*, std::size_t, const std::int64_t*, std::size_t, const Id*,
                                               bool, PointMetric&, bool, const std::vector<PointMetric*>&,
                                               BuildProgress*);

void StoreIndex::placeAll(std::size_t firstSlot, std::size_t count) {
    if (!tree_) {
        std::vector<Slot> slots(count);
        std::iota(slots.begin(), slots.end(), static_cast<Slot>(firstSlot));
        const std::mt19937 generatorBefore = pivotSelector_.generator();
        try {
            buildTree(slots);
        } catch (...) {
            tree_.reset();
            size_ = 0;
            pivotSelector_.setGenerator(generatorBefore);
            store_.truncate(firstSlot);
            throw;
        }
    } else {
        insertOneByOne(firstSlot, count);
    }
}

void StoreIndex::insertOneByOne(std::size_t firstSlot, std::size_t count) {
    // What each insertion changed, so that a failure can take the whole batch out again: the
    // leaf each point went into, and the splits it caused (with the points they replaced).
    // Widened ranges and radii stay widened: looser bounds prune less, and answer the same.
    struct Placed {
        Node* leaf;
        std::size_t splitsBefore;
    };
    std::vector<Placed> placed;
    placed.reserve(count);
    std::vector<SplitRecord> splits;
    const std::mt19937 generatorBefore = pivotSelector_.generator();
    const std::uint32_t sizeBefore = size_;
    const Node* const batchRoot = tree_.get();
    struct LogSplits {
        std::vector<SplitRecord>*& log;
        ~LogSplits() { log = nullptr; }
    } logging{splitLog_ = &splits};
    for (std::size_t i = 0; i < count; ++i) {
        const Slot slot = static_cast<Slot>(firstSlot + i);
        const Node* const rootBefore = tree_.get();
        Node* leaf = nullptr;
        const std::size_t splitsBefore = splits.size();
        try {
            descendAndStore(slot, leaf);
            placed.push_back({leaf, splitsBefore});
            policy_.countPlaced(1);
            policy_.pollProgress();
        } catch (...) {
            if (leaf != nullptr && placed.size() == i) takeBack(slot, leaf, rootBefore);
            if (tree_.get() == batchRoot) {
                // Latest first: each point is its leaf's last once the splits after it are undone.
                for (std::size_t j = placed.size(); j-- > 0;) {
                    for (; splits.size() > placed[j].splitsBefore; splits.pop_back()) {
                        SplitRecord& split = splits.back();
                        split.node->children_.clear();
                        split.node->degree_ = split.degree;
                        split.node->data_.swap(split.data);
                    }
                    placed[j].leaf->data_.pop_back();
                }
                size_ = sizeBefore;
                pivotSelector_.setGenerator(generatorBefore);
                store_.truncate(firstSlot);
                throw;
            }
            if (placed.empty()) {
                store_.truncate(firstSlot);
                throw;
            }
            // A rebuild (rebalancing) made a new tree on the way: the points of the batch
            // inserted so far leave as removed points (the marks cover them: this cannot fail),
            // the others never were in the tree; the rows stay until a rebuild purges them. Their
            // identifiers are free again: lookups pass over rows that left the index.
            const std::size_t inserted = placed.size();
            for (std::size_t j = 0; j < inserted; ++j) policy_.marks.mark(static_cast<Slot>(firstSlot + j));
            for (std::size_t j = inserted; j < count; ++j) policy_.gone.mark(static_cast<Slot>(firstSlot + j));
            size_ -= static_cast<std::uint32_t>(inserted);
            throw;
        }
    }
}

std::size_t StoreIndex::remove(const Id* ids, std::size_t count, PointMetric& givenMetric,
                               const std::vector<PointMetric*>& givenHelpers) {
    CountedBuild counted(givenMetric, givenHelpers, buildEvaluations_);
    PointMetric& metric = counted.metric();
    const std::vector<PointMetric*>& helpers = counted.helpers();
    std::vector<Slot> slots;
    slots.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Slot slot = liveSlot(ids[i]);
        if (slot == PointStore::kNoSlot) throw MissingId(ids[i]);
        slots.push_back(slot);
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    makeLinked(helpers.size() + 1);
    for (Slot slot : slots) policy_.marks.mark(slot);
    size_ -= static_cast<std::uint32_t>(slots.size());
    // The removal is done; a purge that fails (an interrupt) leaves it done, and its own
    // exception goes on to the caller.
    const BuildingMetrics building(policy_, metric, helpers);
    const bool purge = policy_.marks.size() >= std::max<std::size_t>(removedCacheSize_, size_ / 4);
    if (purge) rebuild();
    layOut(purge);
    return slots.size();
}

StoreIndex::Slot StoreIndex::liveSlot(Id id) const {
    return store_.find(id, [this](Slot slot) { return !policy_.marks.contains(slot) && !policy_.gone.contains(slot); });
}

bool StoreIndex::contains(Id id) const { return liveSlot(id) != PointStore::kNoSlot; }

void StoreIndex::point(Id id, std::vector<double>& out) const {
    const Slot slot = liveSlot(id);
    if (slot == PointStore::kNoSlot) throw MissingId(id);
    out.resize(store_.rowSize(slot));
    store_.copyRow(slot, out.data());
}

std::vector<StoreIndex::Id> StoreIndex::liveIds() const {
    std::vector<Id> ids;
    ids.reserve(size_);
    for (Slot slot : store_.slotsById())
        if (!policy_.marks.contains(slot) && !policy_.gone.contains(slot)) ids.push_back(store_.id(slot));
    return ids;
}

PivotFilter StoreIndex::filterFor(const double* query, std::size_t querySize, PointMetric& metric,
                                  Scratch& scratch) const {
    return PivotFilter(pivots_, policy_.marks, policy_.gone, query, querySize, metric, scratch.filterDistances,
                       scratch.filterRows, scratch.filterSizes, scratch.filterOrder, scratch.filterSingle,
                       scratch.filterBlock);
}

void StoreIndex::searchNearest(const double* query, std::size_t querySize, std::size_t k, PointMetric& metric,
                               Scratch& scratch, double* distances, Id* ids) const {
    std::size_t found = 0;
    if (k > 0 && hasTree()) {
        const StoreQuery at{query, querySize, PointStore::kNoSlot, &metric};
        withNodes([&](const auto& nodes) {
            if (pivots_.active())
                findNearestKIn(nodes, at, k, scratch, filterFor(query, querySize, metric, scratch));
            else
                findNearestKIn(nodes, at, k, scratch);
        });
        found = scratch.queue.size();
        for (std::size_t p = found; p-- > 0;) {
            distances[p] = scratch.queue.top().distance;
            ids[p] = store_.id(*scratch.queue.top().slot);
            scratch.queue.pop();
        }
    }
    // (Only a caller that asks for more than size() points meets these.)
    for (std::size_t p = found; p < k; ++p) {
        distances[p] = std::numeric_limits<double>::infinity();
        ids[p] = -1;
    }
}

void StoreIndex::scanNearest(const double* const* queries, const std::size_t* querySizes, std::size_t count,
                             std::size_t k, PointMetric& metric, std::vector<Scratch>& scratch, double* distances,
                             Id* ids, std::uint64_t* evaluations) const {
    scratch.resize(std::max(scratch.size(), count));
    for (std::size_t j = 0; j < count; ++j) scratch[j].queue.clear();
    // A block of this many rows stays in cache while every query of the batch measures it.
    constexpr std::size_t kBlockBytes = 64 * 1024;
    constexpr std::size_t kChunk = 16;
    Slot slots[kChunk];
    std::vector<const double*> rows;
    std::vector<std::size_t> sizes;
    std::vector<double> widened;
    double measured[kChunk];
    const std::size_t total = store_.rows();
    const std::size_t rowBytes = std::max<std::size_t>(1, store_.dimension()) * (store_.single() ? sizeof(float) : sizeof(double));
    const std::size_t blockRows = std::max<std::size_t>(kChunk, kBlockBytes / rowBytes);
    for (std::size_t begin = 0; begin < total && k > 0; begin += blockRows) {
        const std::size_t end = std::min(total, begin + blockRows);
        for (std::size_t j = 0; j < count; ++j) {
            NeighborQueue<StorePolicy>& queue = scratch[j].queue;
            for (std::size_t s = begin; s < end;) {
                std::size_t chunk = 0;
                for (; s < end && chunk < kChunk; ++s) {
                    const Slot slot = static_cast<Slot>(s);
                    if (policy_.marks.contains(slot) || policy_.gone.contains(slot)) continue;
                    slots[chunk] = slot;
                    ++chunk;
                }
                if (store_.compact() && metric.readsCompact()) {
                    store_.compactRows(chunk, [&](std::size_t i) { return slots[i]; }, metric.compactRows);
                    metric.distancesTo(queries[j], querySizes[j], metric.compactRows.data(), chunk, measured);
                } else {
                    store_.widenedRows(chunk, [&](std::size_t i) { return slots[i]; }, rows, sizes, widened);
                    metric.distances(queries[j], querySizes[j], rows.data(), sizes.data(), chunk, measured);
                }
                if (evaluations != nullptr) evaluations[j] += chunk;
                // The slot pointer is never read back (the identifier is the tie key, and the
                // query is no stored point).
                for (std::size_t i = 0; i < chunk; ++i)
                    queue.offer(k, measured[i], nullptr, policy_.tieKey(slots[i]), [](const Slot*) { return false; });
            }
        }
    }
    for (std::size_t j = 0; j < count; ++j) {
        NeighborQueue<StorePolicy>& queue = scratch[j].queue;
        const std::size_t found = queue.size();
        for (std::size_t p = found; p-- > 0;) {
            distances[j * k + p] = queue.top().distance;
            ids[j * k + p] = static_cast<Id>(queue.top().tie);
            queue.pop();
        }
        for (std::size_t p = found; p < k; ++p) {
            distances[j * k + p] = std::numeric_limits<double>::infinity();
            ids[j * k + p] = -1;
        }
    }
}

void StoreIndex::searchRadius(const double* query, std::size_t querySize, double radius, PointMetric& metric, Scratch& scratch, std::vector<double>& distances,
                              std::vector<Id>& ids) const {
    if (!hasTree()) return;
    const StoreQuery at{query, querySize, PointStore::kNoSlot, &metric};
    withNodes([&](const auto& nodes) {
        if (pivots_.active())
            findWithinRadiusIn(nodes, at, radius, scratch, filterFor(query, querySize, metric, scratch));
        else
            findWithinRadiusIn(nodes, at, radius, scratch);
    });
    // The queue gives the worst first: the results go in from the back.
    const std::size_t found = scratch.queue.size();
    const std::size_t start = distances.size();
    distances.resize(start + found);
    ids.resize(start + found);
    for (std::size_t p = found; p-- > 0;) {
        distances[start + p] = scratch.queue.top().distance;
        ids[start + p] = store_.id(*scratch.queue.top().slot);
        scratch.queue.pop();
    }
}

namespace {

template <typename Node, typename Visit>
void forEachNode(Node* root, Visit visit) {
    if (root == nullptr) return;
    std::vector<Node*> stack{root};
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        visit(*node);
        for (auto child = node->children_.rbegin(); child != node->children_.rend(); ++child)
            stack.push_back(child->get());
    }
}

}  // namespace

void StoreIndex::layOut(bool treeRebuilt) {
    if (!policy_.marks.empty()) return;
    const std::size_t changed = store_.rows() > laidOut_ ? store_.rows() - laidOut_ : laidOut_ - store_.rows();
    if (!treeRebuilt && changed <= laidOut_ && store_.rows() - size_ <= size_) return;
    try {
        // With no marks, the tree holds exactly the live points.
        // A node's children's pivots lie side by side (a search measures them together), then
        // its leaf points (measured together too).
        std::vector<Slot> order;
        order.reserve(size_);
        if (tree_) order.push_back(tree_->pivot_);
        forEachNode(tree_.get(), [&](Node& node) {
            for (const std::unique_ptr<Node>& child : node.children_) order.push_back(child->pivot_);
            order.insert(order.end(), node.data_.begin(), node.data_.end());
        });
        IdMarks marks;
        IdMarks gone;
        marks.cover(order.size());
        gone.cover(order.size());
        PivotTable::Staged table = pivots_.stage(order);
        const std::vector<Slot> moved = store_.reorder(order, policy_.metric != nullptr ? policy_.buildWorkers() : 1);
        // Nothing below can fail: the slots move with their rows.
        pivots_.commit(table, moved);
        forEachNode(tree_.get(), [&](Node& node) {
            node.pivot_ = moved[node.pivot_];
            for (Slot& slot : node.data_) slot = moved[slot];
        });
        std::swap(policy_.marks, marks);
        std::swap(policy_.gone, gone);
        laidOut_ = store_.rows();
    } catch (const std::bad_alloc&) {
        // The layout only makes searches faster; without the memory for it, the store stays.
        return;
    }
    // Laid out, the tree is searched as flat arrays in its order (fewer reads, and no memory
    // per node), until it changes again.
    if (!tree_) return;
    try {
        flat_ = flatFrom(tree_.get(), store_.rows());
        tree_.reset();
        return;
    } catch (const std::bad_alloc&) {
        // Searched as linked nodes, as before.
    }
    // A tree built anew holds its leaves at the capacity their growth doubled to: up to twice
    // their points. Later insertions grow a leaf again as they need.
    if (treeRebuilt) {
        try {
            forEachNode(tree_.get(), [](Node& node) { node.data_.shrink(); });
        } catch (const std::bad_alloc&) {
            // Only memory not given back.
        }
    }
}

std::size_t StoreIndex::bytes() const {
    std::size_t total = store_.bytes() + sizeof(*this) + (flat_ ? flat_->bytes() : 0);
    forEachNode(tree_.get(), [&](const Node& node) {
        total += sizeof(Node) + node.data_.capacity() * (sizeof(Slot) + sizeof(float)) +
                 node.children_.capacity() * sizeof(std::unique_ptr<Node>);
        if (node.minRange_.size() > 0 && node.minRange_[0] != std::numeric_limits<double>::infinity())
            total += 2 * node.minRange_.size() * sizeof(StorePolicy::Bound);
    });
    return total + store_.rows() / 4 + pivots_.bytes();
}

}  // namespace proxim
