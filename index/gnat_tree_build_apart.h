#pragma once

// The bulk build of a policy that builds subtrees apart (Policy::kBuildsSubtreesApart): the
// top of the tree is split on the calling thread with each column shared out between the
// threads, and below it every subtree is a task of its own, built on one thread with that
// thread's metric. Each node's first center comes from a key derived from its place in the
// tree (the key of its parent and its position among its siblings), never from the order in
// which threads run, so the same points and seed give the same tree on any number of threads.
// Included by gnat_tree_build.h.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/distance_table.h"
#include "index/gnat_tree.h"
#include "index/greedy_k_centers.h"
#include "index/parallel_for.h"

namespace proxim {

namespace build_apart {

/// A split keeps the table of every point's distance to every center only up to this many
/// entries (1 MiB); a larger leaf measures its points' distances to the centers again, a block
/// at a time, to the very same numbers. The table of a leaf of a million points would
/// otherwise hold more than the index does.
constexpr std::size_t kTableEntries = std::size_t(1) << 17;
/// Rows measured again at a time, by one thread.
constexpr std::size_t kBlockRows = 2048;
/// Enough subtrees per thread that the larger ones, started first, leave no thread idle long.
constexpr std::size_t kTasksPerWorker = 2;

/// splitmix64's finaliser: a well-spread key from any 64-bit value.
inline std::uint64_t mixKey(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

/// The key of a node's i-th child.
inline std::uint64_t childKey(std::uint64_t parentKey, std::size_t i) {
    return mixKey(parentKey ^ mixKey(static_cast<std::uint64_t>(i) + 1));
}

/// Smallest and largest distance from each center to the points nearest each center: the
/// ranges a split gives its children, gathered over a block of points.
struct RangeBlock {
    explicit RangeBlock(std::size_t parts)
        : parts_(parts),
          low(parts * parts, std::numeric_limits<double>::infinity()),
          high(parts * parts, -std::numeric_limits<double>::infinity()) {}
    /// Point at distance d from center i, nearest to center q.
    void widen(std::size_t i, std::size_t q, double d) {
        double& lowest = low[i * parts_ + q];
        double& highest = high[i * parts_ + q];
        // NaN gives up both bounds, as a node's own ranges do.
        if (std::isnan(d)) {
            lowest = -std::numeric_limits<double>::infinity();
            highest = std::numeric_limits<double>::infinity();
            return;
        }
        if (d < lowest) lowest = d;
        if (d > highest) highest = d;
    }
    std::size_t parts_;
    std::vector<double> low;
    std::vector<double> high;
};

}  // namespace build_apart

/// Measuring on one thread with one metric (a subtree's task, or an insertion's split).
template <typename Policy>
template <typename Metric>
struct GnatTree<Policy>::MeasureAlone {
    const Policy& policy;
    Metric& metric;
    std::size_t parts(std::size_t) const { return 1; }
    template <typename Visit>
    void forColumnParts(const Leaf& data, unsigned int c, std::size_t, Visit&& visit) const {
        std::vector<double> column(data.size());
        policy.measureColumnPart(metric, data, c, 0, data.size(), column.data());
        visit(0, 0, data.size(), column.data());
    }
    template <typename Work>
    void forBlocks(std::size_t count, Work&& work) const {
        for (std::size_t block = 0; block < count; ++block) work(block, metric);
    }
};

/// Measuring with every thread of the build (the top of the tree, split on the calling
/// thread): a long column in parts, each part measured and scanned by one thread.
template <typename Policy>
struct GnatTree<Policy>::MeasureShared {
    const Policy& policy;
    std::size_t parts(std::size_t n) const {
        if constexpr (Policy::kBuildsSubtreesApart) {
            const std::size_t workers = policy.buildWorkers();
            return workers == 1 || n < Policy::kParallelColumn ? 1 : 4 * workers;
        }
        return 1;
    }
    template <typename Visit>
    void forColumnParts(const Leaf& data, unsigned int c, std::size_t parts, Visit&& visit) const {
        const std::size_t n = data.size();
        parallelFor(parts, policy.buildWorkers(), [&](std::size_t part, std::size_t worker) {
            const std::size_t from = part * n / parts;
            const std::size_t to = (part + 1) * n / parts;
            std::vector<double> column(to - from);
            policy.measureColumnPart(policy.buildMetric(worker), data, c, from, to, column.data());
            visit(part, from, to, column.data());
        });
        policy.pollProgress();
    }
    template <typename Work>
    void forBlocks(std::size_t count, Work&& work) const {
        parallelFor(count, policy.buildWorkers(),
                    [&](std::size_t block, std::size_t worker) { work(block, policy.buildMetric(worker)); });
        policy.pollProgress();
    }
};

/// What measuring a large split's ranges takes: the points of the split node (kept here once
/// the node gives them up), its centers, each point's nearest center, and one RangeBlock per
/// block of rows. Blocks may be measured in any order, on any threads, each by one; merge()
/// then combines them in block order.
template <typename Policy>
struct GnatTree<Policy>::LateRanges {
    /// The node's points, from now on read here (the node may be committed meanwhile).
    void keep(Leaf& points) {
        kept.swap(points);
        data = &kept;
    }
    template <typename Metric>
    void measureBlock(const Policy& policy, std::size_t block, Metric& metric) {
        const std::size_t from = block * build_apart::kBlockRows;
        const std::size_t to = std::min(data->size(), from + build_apart::kBlockRows);
        std::vector<double> column(to - from);
        build_apart::RangeBlock& range = blocks[block];
        for (std::size_t i = 0; i < centers.size(); ++i) {
            policy.measureColumnPart(metric, *data, centers[i], from, to, column.data());
            for (std::size_t j = from; j < to; ++j) range.widen(i, nearest[j], column[j - from]);
        }
    }
    void merge() const {
        const std::size_t m = centers.size();
        for (const build_apart::RangeBlock& range : blocks)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t q = 0; q < m; ++q) {
                    if (range.low[i * m + q] != std::numeric_limits<double>::infinity())
                        children[i]->minRange_.lowerTo(q, range.low[i * m + q]);
                    if (range.high[i * m + q] != -std::numeric_limits<double>::infinity())
                        children[i]->maxRange_.raiseTo(q, range.high[i * m + q]);
                }
    }

    Leaf kept;
    const Leaf* data = nullptr;
    std::vector<unsigned int> centers;
    std::vector<unsigned int> nearest;
    std::vector<Node*> children;
    std::vector<build_apart::RangeBlock> blocks;
};

template <typename Policy>
template <typename Measure>
std::uint32_t GnatTree<Policy>::partition(const Node& node, std::uint32_t first,
                                          std::vector<std::unique_ptr<Node>>& children, const Measure& measure,
                                          LateRanges* late) {
    const Leaf& data = node.data_;
    const std::size_t n = data.size();
    const std::uint32_t k = node.degree_;
    const bool tabled = n * k <= build_apart::kTableEntries;
    DistanceTable table(tabled ? n : 0, k);
    std::vector<unsigned int> centers;
    std::vector<double> nearestDistance;
    std::vector<unsigned int> nearest;
    GreedyKCenters::selectAround(first, data, k, centers, tabled ? &table : nullptr, nearestDistance, nearest, measure);
    return placeAround(node, centers, nearestDistance, nearest, tabled ? &table : nullptr, children, measure, late);
}

template <typename Policy>
template <typename Measure>
std::uint32_t GnatTree<Policy>::placeAround(const Node& node, const std::vector<unsigned int>& centers,
                                            const std::vector<double>& nearestDistance,
                                            std::vector<unsigned int>& nearest, const DistanceTable* table,
                                            std::vector<std::unique_ptr<Node>>& children, const Measure& measure,
                                            LateRanges* late) {
    const Leaf& data = node.data_;
    const std::size_t n = data.size();
    const std::uint32_t k = node.degree_;
    const std::size_t m = centers.size();
    // Every point within machine epsilon of the one center: splitting would peel off one
    // point per level. The leaf keeps them all.
    if (m == 1) return 0;

    // A center always goes to its own child; any other point to its nearest center, ties to
    // the lowest position (nearest[] keeps that rule).
    std::vector<bool> isCenter(n, false);
    for (std::size_t c = 0; c < m; ++c) {
        nearest[centers[c]] = static_cast<unsigned int>(c);
        isCenter[centers[c]] = true;
    }
    std::vector<std::size_t> members(m, 0);
    for (std::size_t j = 0; j < n; ++j)
        if (!isCenter[j]) ++members[nearest[j]];
    children.clear();
    children.reserve(m);
    for (std::size_t c = 0; c < m; ++c) {
        children.push_back(std::make_unique<Node>(k, data[centers[c]]));
        children.back()->data_.reserve(members[c]);
    }
    for (std::size_t j = 0; j < n; ++j) {
        if (isCenter[j]) continue;
        Node& child = *children[nearest[j]];
        policy_.placeInLeaf(child.data_, data[j], nearestDistance[j]);
        child.widenRadii(nearestDistance[j]);
    }

    if (table != nullptr) {
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < m; ++i) {
                children[i]->minRange_.lowerTo(nearest[j], (*table)(j, i));
                children[i]->maxRange_.raiseTo(nearest[j], (*table)(j, i));
            }
        return assignDegrees(children, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n));
    }
    // The ranges from the same distances measured again, a block of points at a time: here,
    // or by the caller beside the subtrees (none of which reads its own ranges).
    LateRanges own;
    LateRanges& ranges = late != nullptr ? *late : own;
    ranges.data = &data;
    ranges.centers = centers;
    ranges.nearest = std::move(nearest);
    ranges.children.clear();
    for (const std::unique_ptr<Node>& child : children) ranges.children.push_back(child.get());
    ranges.blocks.assign((n + build_apart::kBlockRows - 1) / build_apart::kBlockRows, build_apart::RangeBlock(m));
    if (late == nullptr) {
        measure.forBlocks(own.blocks.size(),
                          [&](std::size_t block, auto& metric) { own.measureBlock(policy_, block, metric); });
        own.merge();
    }
    return assignDegrees(children, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n));
}

template <typename Policy>
void GnatTree<Policy>::buildSubtree(Node& top, std::uint64_t key, std::size_t worker, const std::atomic<bool>& failed) {
    if constexpr (Policy::kBuildsSubtreesApart) {
        auto& metric = policy_.buildMetric(worker);
        const MeasureAlone<std::remove_reference_t<decltype(metric)>> measure{policy_, metric};
        struct Pending {
            Node* node;
            std::uint64_t key;
        };
        // The walk keeps its own stack: a tree of near-equal points may still be deep.
        std::vector<Pending> stack{{&top, key}};
        while (!stack.empty() && !failed.load(std::memory_order_relaxed)) {
            const Pending pending = stack.back();
            stack.pop_back();
            Node& node = *pending.node;
            std::vector<std::unique_ptr<Node>> children;
            const std::uint32_t size = static_cast<std::uint32_t>(node.data_.size());
            const std::uint32_t parts =
                needsSplit(node) ? partition(node, GreedyKCenters::positionOfKey(pending.key, size), children, measure)
                                 : 0;
            // Worker 0 is the calling thread, the one that may show progress.
            if (worker == 0) policy_.pollProgress();
            if (parts == 0) {
                policy_.countPlaced(1 + node.data_.size());
                continue;
            }
            policy_.countPlaced(1);
            // A staged node: splitting it in place changes nothing the tree holds yet.
            commitSplit(node, children, parts);
            for (std::size_t i = node.children_.size(); i-- > 0;)
                stack.push_back({node.children_[i].get(), build_apart::childKey(pending.key, i)});
        }
    }
}

template <typename Policy>
void GnatTree<Policy>::splitRound(std::vector<SubtreeTask>& tasks, const std::vector<std::size_t>& round,
                                  const MeasureShared& shared, std::vector<std::unique_ptr<LateRanges>>& lateRanges) {
    if constexpr (Policy::kBuildsSubtreesApart) {
        struct RoundSplit {
            RoundSplit(const Node& node, std::uint32_t first, std::size_t parts)
                : node(node),
                  tabled(node.data_.size() * node.degree_ <= build_apart::kTableEntries),
                  table(tabled ? node.data_.size() : 0, node.degree_),
                  search(first, node.data_.size(), node.degree_, parts, tabled ? &table : nullptr) {}
            const Node& node;
            bool tabled;
            DistanceTable table;
            GreedyKCenters::CentersAround search;
            std::vector<std::unique_ptr<Node>> children;
            std::uint32_t parts = 0;
        };
        std::vector<std::unique_ptr<RoundSplit>> splits;
        for (std::size_t t : round) {
            const Node& node = *tasks[t].node;
            const std::uint32_t n = static_cast<std::uint32_t>(node.data_.size());
            splits.push_back(
                std::make_unique<RoundSplit>(node, GreedyKCenters::positionOfKey(tasks[t].key, n), shared.parts(n)));
            lateRanges.push_back(std::make_unique<LateRanges>());
        }
        // One center of every split still choosing at a time: its column's parts, all in one loop.
        std::vector<RoundSplit*> choosing;
        for (const std::unique_ptr<RoundSplit>& split : splits) choosing.push_back(split.get());
        while (!choosing.empty()) {
            std::vector<std::pair<RoundSplit*, std::size_t>> parts;
            for (RoundSplit* split : choosing)
                for (std::size_t part = 0; part < split->search.parts(); ++part) parts.push_back({split, part});
            parallelFor(parts.size(), policy_.buildWorkers(), [&](std::size_t item, std::size_t worker) {
                GreedyKCenters::CentersAround& search = parts[item].first->search;
                const std::size_t part = parts[item].second;
                const std::size_t from = search.from(part);
                const std::size_t to = search.to(part);
                std::vector<double> column(to - from);
                policy_.measureColumnPart(policy_.buildMetric(worker), parts[item].first->node.data_, search.center(),
                                          from, to, column.data());
                search.visit(part, from, to, column.data());
            });
            policy_.pollProgress();
            std::vector<RoundSplit*> still;
            for (RoundSplit* split : choosing)
                if (split->search.next()) still.push_back(split);
            choosing.swap(still);
        }
        // The children of each, side by side (none measures: their ranges come later).
        const std::size_t lateBefore = lateRanges.size() - splits.size();
        parallelFor(splits.size(), policy_.buildWorkers(), [&](std::size_t s, std::size_t) {
            RoundSplit& split = *splits[s];
            std::vector<unsigned int> centers;
            std::vector<double> nearestDistance;
            std::vector<unsigned int> nearest;
            split.search.take(centers, nearestDistance, nearest);
            split.parts = placeAround(split.node, centers, nearestDistance, nearest,
                                      split.tabled ? &split.table : nullptr, split.children, shared,
                                      lateRanges[lateBefore + s].get());
        });
        // Nothing below can fail but for memory.
        std::vector<bool> replaced(tasks.size(), false);
        std::vector<SubtreeTask> added;
        for (std::size_t s = 0; s < splits.size(); ++s) {
            SubtreeTask& task = tasks[round[s]];
            RoundSplit& split = *splits[s];
            if (split.parts == 0) {
                task.whole = true;  // equal points: its task keeps it whole
                continue;
            }
            policy_.countPlaced(1);
            LateRanges& late = *lateRanges[lateBefore + s];
            if (!late.blocks.empty()) late.keep(task.node->data_);
            commitSplit(*task.node, split.children, split.parts);
            replaced[round[s]] = true;
            for (std::size_t i = 0; i < task.node->children_.size(); ++i)
                added.push_back({task.node->children_[i].get(), build_apart::childKey(task.key, i), false});
        }
        std::vector<SubtreeTask> kept;
        for (std::size_t t = 0; t < tasks.size(); ++t)
            if (!replaced[t]) kept.push_back(tasks[t]);
        kept.insert(kept.end(), added.begin(), added.end());
        tasks.swap(kept);
    }
}

template <typename Policy>
void GnatTree<Policy>::buildApart(Node& root) {
    if constexpr (Policy::kBuildsSubtreesApart) {
        using build_apart::childKey;
        const std::uint64_t rootKey = build_apart::mixKey(pivotSelector_.drawKey());
        const MeasureShared shared{policy_};
        // The root's children are staged: a failure anywhere leaves the root leaf as it was.
        // The ranges of the splits up here are measured with the subtrees, in the same loop:
        // one column after another, a split's every column waits for the slowest thread.
        std::vector<std::unique_ptr<LateRanges>> lateRanges;
        lateRanges.push_back(std::make_unique<LateRanges>());
        std::vector<std::unique_ptr<Node>> staged;
        const std::uint32_t rootParts =
            partition(root, GreedyKCenters::positionOfKey(rootKey, static_cast<std::uint32_t>(root.data_.size())),
                      staged, shared, lateRanges.back().get());
        if (rootParts == 0) {
            policy_.countPlaced(1 + root.data_.size());
            return;
        }
        policy_.countPlaced(1);
        std::vector<SubtreeTask> tasks;
        for (std::size_t i = 0; i < staged.size(); ++i) tasks.push_back({staged[i].get(), childKey(rootKey, i), false});
        // Too few subtrees to keep every thread busy, or some so large that the others would
        // wait for them: split those further up here, in rounds, the columns of every split
        // of a round measured in one loop. Which node goes first changes nothing in the tree.
        const std::size_t workers = policy_.buildWorkers();
        const std::size_t shares = build_apart::kTasksPerWorker * workers;
        const std::size_t fairShare = root.data_.size() / shares;
        while (workers > 1) {
            std::vector<std::size_t> round;
            for (std::size_t t = 0; t < tasks.size(); ++t)
                if (!tasks[t].whole && tasks[t].node->data_.size() > fairShare && needsSplit(*tasks[t].node))
                    round.push_back(t);
            if (round.empty() && tasks.size() < shares) {
                std::size_t largest = tasks.size();
                for (std::size_t t = 0; t < tasks.size(); ++t)
                    if (!tasks[t].whole && (largest == tasks.size() ||
                                            tasks[t].node->data_.size() > tasks[largest].node->data_.size()))
                        largest = t;
                if (largest != tasks.size() && needsSplit(*tasks[largest].node)) round.push_back(largest);
            }
            if (round.empty()) break;
            splitRound(tasks, round, shared, lateRanges);
        }
        // The largest subtrees first, so that the last to finish are small ones.
        std::stable_sort(tasks.begin(), tasks.end(), [](const SubtreeTask& a, const SubtreeTask& b) {
            return a.node->data_.size() > b.node->data_.size();
        });
        // Then the blocks of the ranges left to measure, small and even, to fill the gaps.
        struct LateBlock {
            LateRanges* ranges;
            std::size_t block;
        };
        std::vector<LateBlock> lateBlocks;
        for (const std::unique_ptr<LateRanges>& late : lateRanges)
            for (std::size_t block = 0; block < late->blocks.size(); ++block) lateBlocks.push_back({late.get(), block});
        std::atomic<bool> failed{false};
        parallelFor(tasks.size() + lateBlocks.size(), workers, [&](std::size_t item, std::size_t worker) {
            if (failed.load(std::memory_order_relaxed)) return;
            try {
                if (item < tasks.size()) {
                    buildSubtree(*tasks[item].node, tasks[item].key, worker, failed);
                } else {
                    const LateBlock& late = lateBlocks[item - tasks.size()];
                    late.ranges->measureBlock(policy_, late.block, policy_.buildMetric(worker));
                    if (worker == 0) policy_.pollProgress();
                }
            } catch (...) {
                // The other tasks stop at their next node: their work is thrown away anyway.
                failed.store(true, std::memory_order_relaxed);
                throw;
            }
        });
        // In the order of the splits, each in block order: the ranges one pass would give.
        for (const std::unique_ptr<LateRanges>& late : lateRanges) late->merge();
        commitSplit(root, staged, rootParts);
    } else {
        split(root);
    }
}

}  // namespace proxim
