// The check that a tree's stored bounds hold for its points, measured again with the metric:
// what a load asks for when it trusts the file no more than its own measurements.
//
// A search prunes by the stored radii, ranges and leaf distances alone, so a bound that does
// not cover its points (a crafted or miscomputed file) silently loses answers. Every bound is
// measured the way the build measured it, d(point, pivot), and compared exactly: the build and
// the check call the same metric on the same stored coordinates.

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/parallel_for.h"
#include "index/store_index.h"

namespace proxim {

namespace {

/// The nodes in pre-order, each with the span of `slots` its subtree holds (its pivot first,
/// then its leaf points, then its children's subtrees): the points below a node are one
/// contiguous run, so no node's points are gathered more than once.
template <typename Node, typename Slot>
struct PreOrder {
    struct Entry {
        const Node* node;
        const Node* parent;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Entry> entries;
    std::vector<Slot> slots;

    explicit PreOrder(const Node* root) {
        struct Open {
            std::size_t entry;
            std::size_t childrenLeft;
        };
        std::vector<Open> open;
        std::vector<std::pair<const Node*, const Node*>> stack{{root, nullptr}};
        while (!stack.empty()) {
            const auto [node, parent] = stack.back();
            stack.pop_back();
            // Every subtree that ended before this node closes its span here.
            while (!open.empty() && open.back().childrenLeft == 0) {
                entries[open.back().entry].end = slots.size();
                open.pop_back();
            }
            if (!open.empty()) --open.back().childrenLeft;
            entries.push_back({node, parent, slots.size(), slots.size()});
            slots.push_back(node->pivot_);
            slots.insert(slots.end(), node->data_.begin(), node->data_.end());
            open.push_back({entries.size() - 1, node->children_.size()});
            for (auto child = node->children_.rbegin(); child != node->children_.rend(); ++child)
                stack.push_back({child->get(), node});
        }
        while (!open.empty()) {
            entries[open.back().entry].end = slots.size();
            open.pop_back();
        }
    }
};

[[noreturn]] void uncovered(std::size_t node, const std::string& what, double distance) {
    std::ostringstream message;
    message.precision(17);
    message << "the bounds of the tree do not hold for its points: node " << node << " (in pre-order) " << what
            << ", but a point lies at distance " << distance;
    throw std::invalid_argument(message.str());
}

}  // namespace

void StoreIndex::verifyBounds(PointMetric& metric, const std::vector<PointMetric*>& helpers) const {
    std::unique_ptr<Node> held;
    const Node* const root = linkedRoot(held);
    if (root == nullptr) return;
    const PreOrder<Node, Slot> order(root);
    std::vector<PointMetric*> workers{&metric};
    workers.insert(workers.end(), helpers.begin(), helpers.end());
    const auto distance = [&](PointMetric& measure, Slot point, Slot pivot) { return policy_.distanceWith(measure, point, pivot); };
    // Each node's children as entries: the first follows its parent's entry, each next one
    // the end of its elder sibling's subtree.
    std::vector<std::vector<std::size_t>> childEntries(order.entries.size());
    std::vector<std::size_t> parentEntry(order.entries.size(), 0);
    std::vector<std::size_t> childIndex(order.entries.size(), 0);
    for (std::size_t e = 0; e < order.entries.size(); ++e) {
        std::size_t at = e + 1;
        for (std::size_t c = 0; c < order.entries[e].node->children_.size(); ++c) {
            childEntries[e].push_back(at);
            parentEntry[at] = e;
            childIndex[at] = c;
            const std::size_t end = order.entries[at].end;
            while (at < order.entries.size() && order.entries[at].begin < end) ++at;
        }
    }

    // The costliest nodes first (the large subtrees of nodes with many children), so that no
    // worker is left with a large one at the end while the others wait.
    std::vector<std::size_t> byCost(order.entries.size());
    std::vector<std::size_t> cost(order.entries.size());
    for (std::size_t e = 0; e < order.entries.size(); ++e) {
        cost[e] = e == 0 ? order.entries[e].node->data_.size()
                         : (order.entries[e].end - order.entries[e].begin) * childEntries[parentEntry[e]].size();
        byCost[e] = e;
    }
    std::stable_sort(byCost.begin(), byCost.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });

    parallelFor(byCost.size(), workers.size(), [&](std::size_t item, std::size_t worker) {
        const std::size_t e = byCost[item];
        PointMetric& measure = *workers[worker];
        const auto& entry = order.entries[e];
        const Node& node = *entry.node;
        // A leaf's known distances are used to skip its points unmeasured.
        for (std::size_t p = 0; p < node.data_.size(); ++p) {
            const double stored = node.data_.pivotDistance(p);
            if (stored != stored) continue;  // NaN: not known, never used
            const double d = distance(measure, node.data_[p], node.pivot_);
            // The leaf keeps its distances rounded to float32 (PivotLeaf::kept).
            if (double(StorePolicy::Leaf::kept(d)) != stored) {
                std::ostringstream what;
                what.precision(17);
                what << "records the leaf distance " << stored;
                uncovered(e, what.str(), d);
            }
        }
        // The root's radii and ranges are never read: it has no siblings and is always visited.
        if (entry.parent == nullptr) return;
        // Each point below this node, against the pivot of every child of its parent: the
        // ranges those children keep for this node, and this node's own radii. One point is
        // read once for all the pivots, which stay in cache.
        const std::vector<std::size_t>& siblings = childEntries[parentEntry[e]];
        const std::size_t own = childIndex[e];
        // All the pivots in one call per point, as a build measures a point against the
        // pivots it passes (a metric's batch gives the same distances as its single calls).
        // (A float32 store's rows widened into buffers of this task's own.)
        std::vector<const double*> pivotRows;
        std::vector<std::size_t> pivotSizes;
        std::vector<double> pivotValues;
        std::vector<double> pointValues;
        std::vector<double> distances(siblings.size());
        store_.widenedRows(siblings.size(), [&](std::size_t sibling) { return order.entries[siblings[sibling]].node->pivot_; },
                           pivotRows, pivotSizes, pivotValues);
        for (std::size_t s = entry.begin; s < entry.end; ++s) {
            const Slot point = order.slots[s];
            measure.distances(queryRow(point, pointValues, measure), store_.rowSize(point), pivotRows.data(), pivotSizes.data(),
                              siblings.size(), distances.data());
            for (std::size_t sibling = 0; sibling < siblings.size(); ++sibling) {
                const Node& measured = *order.entries[siblings[sibling]].node;
                const double d = distances[sibling];
                const double lower = measured.minRange_[own];
                const double upper = measured.maxRange_[own];
                if (!(lower <= d && d <= upper)) {
                    std::ostringstream what;
                    what.precision(17);
                    what << "has the range [" << lower << ", " << upper << "] for its sibling " << own;
                    uncovered(siblings[sibling], what.str(), d);
                }
                if (sibling == own && s != entry.begin && !(node.minRadius_ <= d && d <= node.maxRadius_)) {
                    std::ostringstream what;
                    what.precision(17);
                    what << "has the radii [" << node.minRadius_ << ", " << node.maxRadius_ << "]";
                    uncovered(e, what.str(), d);
                }
            }
        }
    });
    verifyTable(*workers[0], order.slots);
}

void StoreIndex::verifyTable(PointMetric& metric, const std::vector<Slot>& slots) const {
    // Each stored distance to a pivot, within the float32 rounding the searches allow for.
    const std::size_t pivots = pivots_.chosen();
    if (pivots == 0) return;
    std::vector<const double*> rows(pivots);
    std::vector<std::size_t> sizes(pivots);
    for (std::size_t p = 0; p < pivots; ++p) {
        rows[p] = pivots_.pivot(p);
        sizes[p] = pivots_.pivotSize(p);
    }
    std::vector<double> distances(pivots);
    std::vector<double> widened;  // a float32 store's row, as float64
    for (const Slot slot : slots) {
        metric.distances(queryRow(slot, widened, metric), store_.rowSize(slot), rows.data(), sizes.data(), pivots,
                         distances.data());
        const float* row = pivots_.row(slot);
        for (std::size_t p = 0; p < pivots; ++p) {
            const double stored = row[p];
            if (stored != stored) continue;  // NaN: not known, never used
            if (!(std::fabs(stored - distances[p]) <= PivotTable::kStoredError * distances[p])) {
                std::ostringstream message;
                message.precision(17);
                message << "the pivot table does not hold for its points: it records " << stored
                        << " from the point of id " << store_.id(slot) << " to pivot " << p
                        << ", but that point lies at distance " << distances[p];
                throw std::invalid_argument(message.str());
            }
        }
    }
}

}  // namespace proxim
