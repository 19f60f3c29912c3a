// The index over a point store as flat arrays, and back: the whole of it, so that a copy
// answers, and goes on adding, exactly as the original.

#include <algorithm>
#include <atomic>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "index/parallel_for.h"
#include "index/store_index.h"

namespace proxim {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("the index state is inconsistent: " + what); }

}  // namespace

StoreIndexState StoreIndex::state() const {
    StoreIndexState state;
    state.dimension = store_.dimension();
    state.degree = degree_;
    state.minDegree = minDegree_;
    state.maxDegree = maxDegree_;
    state.leafSize = maxNumPtsPerLeaf_;
    state.removedCacheSize = removedCacheSize_;
    state.rebuildSize = rebuildSize_;
    state.seed = seed_;
    state.rebalancing = rebalancing();
    state.nextId = nextId_;
    state.single = store_.single();
    std::ostringstream generator;
    generator << pivotSelector_.generator();
    state.generator = generator.str();
    // Without a tree no row is reachable, so none is written: a state with rows and no tree
    // is then always damage, which a load refuses instead of showing an empty index.
    if (hasTree()) {
        if (store_.single())
            state.singles = store_.singles().copied();
        else if (store_.compact())
            state.compact = store_.compactValues().copied();
        else
            state.values = store_.values().copied();
        if (store_.dimension() == 0) state.offsets = store_.offsets();
        state.ids = store_.ids().copied();
        state.byId = store_.slotsById();
    } else if (store_.dimension() == 0) {
        state.offsets = {0};
    }
    state.pivots = pivots_.wanted();
    state.pivotValues = pivots_.values();
    state.pivotOffsets = pivots_.offsets();
    state.pivotSlots = pivots_.slots();
    // (Without a tree there are no rows, and no pivot is one of them.)
    if (hasTree())
        state.pivotTable = pivots_.table();
    else
        std::fill(state.pivotSlots.begin(), state.pivotSlots.end(), PointStore::kNoSlot);
    policy_.marks.forEach([&](Slot slot) { state.marked.push_back(slot); });
    // Rows the tree no longer holds go too; the copy finds them outside its tree again.
    if (hasTree()) {
        std::unique_ptr<FlatNodes> listed;
        const FlatNodes& flat = flat_ ? *flat_ : *(listed = flatFrom(tree_.get(), store_.rows()));
        state.nodes = flat.records();
        state.radii = flat.radii();
        state.ranges = flat.ranges();
        state.leafSlots = flat.leafSlots();
        state.leafDistances = flat.leafDistances();
    }
    return state;
}

std::unique_ptr<StoreIndex> StoreIndex::fromState(StoreIndexState state, std::size_t workers) {
    if (state.degree < 2 || state.degree > kMaxDegree) refuse("degree out of range");
    if (state.leafSize == 0) refuse("leaf size 0");
    if (state.dimension >= (std::uint64_t(1) << 40)) refuse("dimension out of range");
    if (state.pivots > PivotTable::kMaxPivots) refuse("more pivots than an index takes");
    auto index = std::make_unique<StoreIndex>(static_cast<std::size_t>(state.dimension), state.degree,
                                              state.leafSize, state.seed, state.rebalancing, state.pivots,
                                              state.single);
    index->minDegree_ = std::min(state.minDegree, state.degree);
    index->maxDegree_ = std::max(state.maxDegree, state.degree);
    if (index->minDegree_ == 0) refuse("minimum degree 0");
    index->removedCacheSize_ = state.removedCacheSize;
    index->rebuildSize_ = state.rebalancing ? state.rebuildSize : kRebalancingOff;
    std::istringstream generatorText(state.generator);
    std::mt19937 generator;
    generatorText >> generator;
    if (generatorText.fail()) refuse("the pivot generator's state does not read");
    index->pivotSelector_.setGenerator(generator);

    bool distinctIds = false;
    try {
        if (state.single) {
            if (!state.values.empty()) refuse("float64 coordinates for a float32 store");
            distinctIds = index->store_.assign(std::move(state.singles), std::move(state.offsets), std::move(state.ids),
                                               std::move(state.byId), workers);
        } else if (state.compact.width != 0) {
            if (!state.values.empty() || !state.singles.empty()) refuse("float coordinates for a compact store");
            distinctIds = index->store_.assign(std::move(state.compact), std::move(state.offsets), std::move(state.ids),
                                               std::move(state.byId), workers);
        } else {
            if (!state.singles.empty()) refuse("float32 coordinates for a float64 store");
            distinctIds = index->store_.assign(std::move(state.values), std::move(state.offsets), std::move(state.ids),
                                               std::move(state.byId), workers);
        }
    } catch (const std::invalid_argument& error) {
        refuse(error.what());
    }
    const std::size_t rows = index->store_.rows();
    if (state.nextId < 0 || state.nextId > kLargestId + 1) refuse("the next id out of range");
    index->nextId_ = state.nextId;
    index->policy_.marks.cover(rows);
    index->policy_.gone.cover(rows);
    for (std::size_t i = 0; i < state.marked.size(); ++i) {
        if (state.marked[i] >= rows || (i > 0 && state.marked[i] <= state.marked[i - 1]))
            refuse("removal marks out of order or range");
        index->policy_.marks.mark(state.marked[i]);
    }

    // The tree as the state lists it, searched in place: its structure checked, then its
    // bounds and points on the threads (each slot held once, in the whole tree).
    std::vector<std::atomic<std::uint8_t>> seen(rows);
    std::size_t held = 0;
    try {
        auto flat = std::make_unique<FlatNodes>(std::move(state.nodes), std::move(state.radii), std::move(state.ranges),
                                                state.wideRanges, std::move(state.leafSlots),
                                                std::move(state.leafDistances), state.wideLeafDistances, rows, kMaxDegree);
        held = flat->claim(seen, workers);
        if (flat->nodes() != 0) index->flat_ = std::move(flat);
    } catch (const std::invalid_argument& error) {
        refuse(error.what());
    }
    const std::size_t nodeCount = index->flat_ ? index->flat_->nodes() : 0;
    const auto wasSeen = [&](Slot slot) { return seen[slot].load(std::memory_order_relaxed) != 0; };
    bool marksInTree = true;
    index->policy_.marks.forEach([&](Slot slot) { marksInTree = marksInTree && wasSeen(slot); });
    if (!marksInTree) refuse("a removal mark on a point outside the tree");
    if (held - state.marked.size() > std::numeric_limits<std::uint32_t>::max()) refuse("too many points");
    index->size_ = static_cast<std::uint32_t>(held - state.marked.size());
    // (A tree that holds every row leaves none gone.)
    for (std::size_t slot = 0; held != rows && slot < rows; ++slot)
        if (!wasSeen(static_cast<Slot>(slot))) index->policy_.gone.mark(static_cast<Slot>(slot));
    if (nodeCount == 0 && !state.marked.empty()) refuse("removal marks without a tree");
    // Rows that left the index may share an identifier with a live point, two live points
    // never; and identifiers are handed out after every live one.
    const auto live = [&](Slot slot) { return wasSeen(slot) && !index->policy_.marks.contains(slot); };
    const StoredArray<Slot>& byId = index->store_.slotsById();
    const StoredArray<Id>& ids = index->store_.ids();
    // Distinct identifiers, all below the next one: nothing to look for, row by row.
    const bool idsSound = distinctIds && (byId.empty() || ids[byId.back()] < state.nextId);
    Slot lastLive = PointStore::kNoSlot;
    for (std::size_t i = 0; !idsSound && i < byId.size(); ++i) {
        const Slot slot = byId[i];
        if (!live(slot)) continue;
        if (lastLive != PointStore::kNoSlot && ids[lastLive] == ids[slot]) refuse("two points share an id");
        if (ids[slot] >= state.nextId) refuse("the next id is already taken");
        lastLive = slot;
    }
    // The rows a tree no longer holds may stay, but only beside a tree: points and no tree
    // would load as an empty index, losing every point.
    if (nodeCount == 0 && rows != 0) refuse("points but no tree");
    // The pivot table (PivotTable::assign refuses what does not fit); without a tree no pivot
    // may claim a row.
    index->pivots_.assign(state.pivotValues, state.pivotOffsets, state.pivotSlots, state.pivotTable, rows,
                          static_cast<std::size_t>(state.dimension));
    index->laidOut_ = rows;
    return index;
}

std::unique_ptr<FlatNodes> StoreIndex::flatFrom(const Node* root, std::size_t rows) {
    // Sized first: grown by doubling, the arrays would hold up to twice their bounds, for good.
    std::size_t nodeCount = 0, rangeCount = 0, leafCount = 0;
    std::vector<const Node*> stack{root};
    while (!stack.empty()) {
        const Node& node = *stack.back();
        stack.pop_back();
        ++nodeCount;
        rangeCount += node.minRange_.size() + node.maxRange_.size();
        leafCount += node.data_.size();
        for (const std::unique_ptr<Node>& child : node.children_) stack.push_back(child.get());
    }
    std::vector<std::uint32_t> nodes;
    std::vector<double> radii;
    std::vector<float> ranges;
    std::vector<std::uint32_t> leafSlots;
    std::vector<float> leafDistances;
    nodes.reserve(nodeCount * FlatNodes::kFields);
    radii.reserve(2 * nodeCount);
    ranges.reserve(rangeCount);
    leafSlots.reserve(leafCount);
    leafDistances.reserve(leafCount);
    stack.push_back(root);
    while (!stack.empty()) {
        const Node& node = *stack.back();
        stack.pop_back();
        const std::uint32_t fields[FlatNodes::kFields] = {
            node.pivot_, node.degree_, static_cast<std::uint32_t>(node.children_.size()),
            static_cast<std::uint32_t>(node.data_.size()), static_cast<std::uint32_t>(node.minRange_.size())};
        nodes.insert(nodes.end(), fields, fields + FlatNodes::kFields);
        radii.push_back(node.minRadius_);
        radii.push_back(node.maxRadius_);
        // Each bound is a float32 widened: narrowed again, exactly.
        for (std::size_t s = 0; s < node.minRange_.size(); ++s) ranges.push_back(static_cast<float>(node.minRange_[s]));
        for (std::size_t s = 0; s < node.maxRange_.size(); ++s) ranges.push_back(static_cast<float>(node.maxRange_[s]));
        leafSlots.insert(leafSlots.end(), node.data_.begin(), node.data_.end());
        leafDistances.insert(leafDistances.end(), node.data_.pivotDistances().begin(), node.data_.pivotDistances().end());
        for (auto child = node.children_.rbegin(); child != node.children_.rend(); ++child) stack.push_back(child->get());
    }
    return std::make_unique<FlatNodes>(std::move(nodes), std::move(radii), std::move(ranges), std::vector<double>(),
                                       std::move(leafSlots), std::move(leafDistances), std::vector<double>(), rows,
                                       kMaxDegree);
}

std::unique_ptr<StoreIndex::Node> StoreIndex::linkedFrom(const FlatNodes& flat, std::size_t workers) {
    const std::size_t nodeCount = flat.nodes();
    if (nodeCount == 0) return nullptr;
    // The nodes on the threads, a run of them each; then each child to its parent, in order.
    std::vector<std::unique_ptr<Node>> nodes(nodeCount);
    constexpr std::size_t kNodesPerRun = 512;
    const std::size_t runs = (nodeCount + kNodesPerRun - 1) / kNodesPerRun;
    parallelFor(runs, std::max<std::size_t>(1, workers), [&](std::size_t run, std::size_t) {
        std::vector<double> bounds;
        std::vector<double> distances;
        for (std::size_t n = run * kNodesPerRun; n < std::min(nodeCount, (run + 1) * kNodesPerRun); ++n) {
            const FlatNodes::Ref ref = static_cast<FlatNodes::Ref>(n);
            auto node = std::make_unique<Node>(flat.degree(ref), flat.pivot(ref));
            node->minRadius_ = flat.minRadius(ref);
            node->maxRadius_ = flat.maxRadius(ref);
            const std::size_t length = flat.rangeLength(ref);
            bounds.assign(flat.ranges(ref), flat.ranges(ref) + 2 * length);
            node->minRange_.assign(bounds.data(), bounds.data() + length);
            node->maxRange_.assign(bounds.data() + length, bounds.data() + 2 * length);
            const std::size_t points = flat.leafCount(ref);
            distances.assign(flat.leafDistances(ref), flat.leafDistances(ref) + points);
            node->data_.assign(flat.leafSlots(ref), distances.data(), points);
            node->children_.reserve(flat.childCount(ref));
            nodes[n] = std::move(node);
        }
    });
    std::vector<Node*> placed(nodeCount);
    for (std::size_t n = 0; n < nodeCount; ++n) placed[n] = nodes[n].get();
    for (std::size_t n = 0; n < nodeCount; ++n) {
        const FlatNodes::Ref ref = static_cast<FlatNodes::Ref>(n);
        for (std::size_t c = 0; c < flat.childCount(ref); ++c)
            placed[n]->children_.push_back(std::move(nodes[flat.child(ref, c)]));
    }
    return std::move(nodes[0]);
}

void StoreIndex::makeLinked(std::size_t workers) {
    if (!flat_) return;
    tree_ = linkedFrom(*flat_, workers);
    flat_.reset();
}

const StoreIndex::Node* StoreIndex::linkedRoot(std::unique_ptr<Node>& held) const {
    if (!flat_) return tree_.get();
    held = linkedFrom(*flat_, 1);
    return held.get();
}

}  // namespace proxim
