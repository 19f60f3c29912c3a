// Joins over the store's tree: every pair within a radius (of one index, or between two), and
// the k nearest points of every point of another index. (The k-nearest-neighbour graph of the
// stored points: store_index_knn_graph.cpp.)

#include <algorithm>
#include <atomic>
#include <numeric>

#include "index/gnat_tree_join.h"
#include "index/gnat_tree_search.h"
#include "index/parallel_for.h"
#include "index/store_index.h"
#include "index/store_join_sides.h"

namespace proxim {

namespace {

/// How many pairs a thread finds between looks at the shared count (for max_pairs).
constexpr std::size_t kCountStride = 4096;

/// What the join of two store trees keeps: the answers per thread, as identifiers.
class StoreSides : public StoreJoinSides {
public:
    StoreSides(const PointStore& xStore, const StorePolicy& xPolicy, const PointStore& yStore,
               const StorePolicy& yPolicy, bool self, std::size_t workers, std::uint64_t maxPairs)
        : StoreJoinSides(xStore, xPolicy, yStore, yPolicy), self_(self), found_(workers), maxPairs_(maxPairs) {}

    void found(std::size_t worker, std::uint32_t x, std::uint32_t y, double d) {
        PairAnswers& mine = found_[worker];
        keep(mine, x, y, d, self_);
        if (mine.first.size() % kCountStride == 0) {
            // Past the limit, the join stops instead of filling memory.
            if (counted_.fetch_add(kCountStride, std::memory_order_relaxed) + kCountStride > maxPairs_)
                throw TooManyPairs(maxPairs_);
        }
    }

    /// Every thread's answers in one, refused past the limit.
    PairAnswers collect() {
        std::size_t total = 0;
        for (const PairAnswers& part : found_) total += part.first.size();
        if (total > maxPairs_) throw TooManyPairs(maxPairs_);
        PairAnswers all;
        all.first.reserve(total);
        all.second.reserve(total);
        all.distances.reserve(total);
        for (PairAnswers& part : found_) {
            all.first.insert(all.first.end(), part.first.begin(), part.first.end());
            all.second.insert(all.second.end(), part.second.begin(), part.second.end());
            all.distances.insert(all.distances.end(), part.distances.begin(), part.distances.end());
            part = PairAnswers();
        }
        return all;
    }

private:
    bool self_;
    std::vector<PairAnswers> found_;
    std::atomic<std::uint64_t> counted_{0};
    std::uint64_t maxPairs_;
};

/// Orders the pairs by (first, second).
void sortPairs(PairAnswers& pairs) {
    const std::size_t count = pairs.first.size();
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pairs.first[a] != pairs.first[b] ? pairs.first[a] < pairs.first[b] : pairs.second[a] < pairs.second[b];
    });
    PairAnswers sorted;
    sorted.first.resize(count);
    sorted.second.resize(count);
    sorted.distances.resize(count);
    for (std::size_t p = 0; p < count; ++p) {
        sorted.first[p] = pairs.first[order[p]];
        sorted.second[p] = pairs.second[order[p]];
        sorted.distances[p] = pairs.distances[order[p]];
    }
    pairs = std::move(sorted);
}

}  // namespace

PairAnswers StoreIndex::pairsWithin(double radius, const std::vector<PointMetric*>& metrics,
                                    std::uint64_t maxPairs) const {
    StoreSides sides(store_, policy_, store_, policy_, true, metrics.size(), maxPairs);
    // Read node by node: a flat tree as a linked copy.
    std::unique_ptr<Node> held;
    const Node* const root = linkedRoot(held);
    GnatJoin<StorePolicy>(root, root, radius).run(sides, metrics);
    PairAnswers pairs = sides.collect();
    sortPairs(pairs);
    return pairs;
}

PairAnswers StoreIndex::joinWithin(const StoreIndex& other, double radius, const std::vector<PointMetric*>& metrics,
                                   std::uint64_t maxPairs) const {
    if (&other == this) {
        // Both orders of every pair, and each point with itself.
        PairAnswers pairs = pairsWithin(radius, metrics, maxPairs);
        const std::size_t count = pairs.first.size();
        const std::vector<Id> live = liveIds();
        if (2 * count + live.size() > maxPairs) throw TooManyPairs(maxPairs);
        pairs.first.reserve(2 * count + live.size());
        pairs.second.reserve(2 * count + live.size());
        pairs.distances.reserve(2 * count + live.size());
        for (std::size_t p = 0; p < count; ++p) {
            pairs.first.push_back(pairs.second[p]);
            pairs.second.push_back(pairs.first[p]);
            pairs.distances.push_back(pairs.distances[p]);
        }
        for (const Id id : live) {
            std::vector<double> row;
            point(id, row);
            pairs.first.push_back(id);
            pairs.second.push_back(id);
            pairs.distances.push_back(metrics[0]->distance(row.data(), row.size(), row.data(), row.size()));
        }
        sortPairs(pairs);
        return pairs;
    }
    StoreSides sides(store_, policy_, other.store_, other.policy_, false, metrics.size(), maxPairs);
    std::unique_ptr<Node> held;
    std::unique_ptr<Node> otherHeld;
    GnatJoin<StorePolicy>(linkedRoot(held), other.linkedRoot(otherHeld), radius).run(sides, metrics);
    PairAnswers pairs = sides.collect();
    sortPairs(pairs);
    return pairs;
}

void StoreIndex::searchOther(const StoreIndex& other, std::size_t k, const std::vector<PointMetric*>& metrics,
                             double* distances, Id* ids, Id* queryIds) const {
    std::vector<Slot> rows;
    rows.reserve(other.size_);
    for (Slot slot : other.store_.slotsById())
        if (!other.policy_.marks.contains(slot) && !other.policy_.gone.contains(slot)) rows.push_back(slot);
    for (std::size_t q = 0; q < rows.size(); ++q) queryIds[q] = other.store_.id(rows[q]);
    // As for knnGraph: searched in the other tree's slot order (nearby queries one after
    // another), each answer written to its row in the other index's id order.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    const std::size_t workers = metrics.size();
    std::vector<Scratch> scratch(workers);
    std::vector<std::vector<double>> widened(workers);  // a float32 store's query row, as float64
    parallelFor(rows.size(), workers, [&](std::size_t item, std::size_t worker) {
        const std::size_t q = order[item];
        const Slot slot = rows[q];
        searchNearest(other.queryRow(slot, widened[worker], *metrics[worker]), other.store_.rowSize(slot), k, *metrics[worker],
                      scratch[worker], distances + q * k, ids + q * k);
    });
}

}  // namespace proxim
