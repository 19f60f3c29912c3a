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

template <typename Value>
std::vector<double> boundsOf(const BasicBoundVector<Value>& bounds) {
    std::vector<double> values(bounds.size());
    for (std::size_t s = 0; s < bounds.size(); ++s) values[s] = bounds[s];
    return values;
}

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
    if (tree_) {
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
    if (tree_)
        state.pivotTable = pivots_.table();
    else
        std::fill(state.pivotSlots.begin(), state.pivotSlots.end(), PointStore::kNoSlot);
    policy_.marks.forEach([&](Slot slot) { state.marked.push_back(slot); });
    // Rows the tree no longer holds go too; the copy finds them outside its tree again.
    if (tree_) {
        std::vector<const Node*> stack{tree_.get()};
        while (!stack.empty()) {
            const Node& node = *stack.back();
            stack.pop_back();
            const std::uint32_t fields[StoreIndexState::kNodeFields] = {
                node.pivot_, node.degree_, static_cast<std::uint32_t>(node.children_.size()),
                static_cast<std::uint32_t>(node.data_.size()), static_cast<std::uint32_t>(node.minRange_.size())};
            state.nodes.insert(state.nodes.end(), fields, fields + StoreIndexState::kNodeFields);
            state.radii.push_back(node.minRadius_);
            state.radii.push_back(node.maxRadius_);
            const std::vector<double> lower = boundsOf(node.minRange_);
            const std::vector<double> upper = boundsOf(node.maxRange_);
            state.ranges.insert(state.ranges.end(), lower.begin(), lower.end());
            state.ranges.insert(state.ranges.end(), upper.begin(), upper.end());
            state.leafSlots.insert(state.leafSlots.end(), node.data_.begin(), node.data_.end());
            state.leafDistances.insert(state.leafDistances.end(), node.data_.pivotDistances().begin(),
                                       node.data_.pivotDistances().end());
            for (auto child = node.children_.rbegin(); child != node.children_.rend(); ++child)
                stack.push_back(child->get());
        }
    }
    return state;
}

std::unique_ptr<StoreIndex> StoreIndex::fromState(const StoreIndexState& state, std::size_t workers) {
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
            distinctIds = index->store_.assign(state.singles, state.offsets, state.ids, state.byId, workers);
        } else if (state.compact.width != 0) {
            if (!state.values.empty() || !state.singles.empty()) refuse("float coordinates for a compact store");
            distinctIds = index->store_.assign(state.compact, state.offsets, state.ids, state.byId, workers);
        } else {
            if (!state.singles.empty()) refuse("float32 coordinates for a float64 store");
            distinctIds = index->store_.assign(state.values, state.offsets, state.ids, state.byId, workers);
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

    // The tree, node by node in pre-order: each node is attached to the parent awaiting it.
    const std::size_t nodeCount = state.nodes.size() / StoreIndexState::kNodeFields;
    if (state.nodes.size() % StoreIndexState::kNodeFields != 0 || state.radii.size() != 2 * nodeCount)
        refuse("node records of the wrong size");
    if (nodeCount > rows) refuse("more nodes than points");
    if (state.leafDistances.size() != state.leafSlots.size()) refuse("leaf distances of the wrong size");
    // First the records' structure alone, in pre-order (cheap: a few numbers a node): where
    // each node's ranges and leaf points begin, and its parent, which awaits it.
    std::vector<std::size_t> rangeStart(nodeCount);
    std::vector<std::size_t> leafStart(nodeCount);
    std::vector<std::size_t> parentOf(nodeCount, 0);
    struct Awaiting {
        std::size_t parent;
        std::uint32_t remaining;
    };
    std::vector<Awaiting> awaiting;
    std::size_t rangeAt = 0;
    std::size_t leafAt = 0;
    for (std::size_t n = 0; n < nodeCount; ++n) {
        const std::uint32_t* fields = &state.nodes[n * StoreIndexState::kNodeFields];
        const std::uint32_t degree = fields[StoreIndexState::kDegree];
        const std::uint32_t children = fields[StoreIndexState::kChildren];
        const std::uint32_t leafPoints = fields[StoreIndexState::kLeafPoints];
        const std::uint32_t rangeLength = fields[StoreIndexState::kRangeLength];
        if (degree == 0 || degree > kMaxDegree || rangeLength > kMaxDegree || children > kMaxDegree)
            refuse("a node's degree out of range");
        if (children != 0 && leafPoints != 0) refuse("an inner node with leaf points");
        if (state.ranges.size() - rangeAt < 2 * std::size_t(rangeLength) || state.leafSlots.size() - leafAt < leafPoints)
            refuse("the node records run past their arrays");
        rangeStart[n] = rangeAt;
        leafStart[n] = leafAt;
        rangeAt += 2 * std::size_t(rangeLength);
        leafAt += leafPoints;
        if (awaiting.empty()) {
            if (n != 0) refuse("more than one root");
        } else {
            const std::size_t parent = awaiting.back().parent;
            // A search reads a child's bounds for every sibling.
            if (rangeLength < state.nodes[parent * StoreIndexState::kNodeFields + StoreIndexState::kDegree])
                refuse("a node's ranges do not cover its siblings");
            parentOf[n] = parent;
            if (--awaiting.back().remaining == 0) awaiting.pop_back();
        }
        if (children != 0) {
            // Room is reserved for the children a record claims only once the nodes after it
            // can back the claim: else a few bytes could allocate without bound.
            if (children > nodeCount - n - 1) refuse("a node has more children than nodes follow it");
            // A node with children records their number as its degree (see commitSplit).
            if (degree != children) refuse("a node's degree is not its number of children");
            awaiting.push_back({n, children});
        }
    }
    if (!awaiting.empty()) refuse("the tree ends before its last node's children");
    if (rangeAt != state.ranges.size() || leafAt != state.leafSlots.size()) refuse("records left over");

    // Then the nodes themselves, a run of them on each thread: their bounds checked, their
    // points claimed (each slot once, in the whole tree), their arrays built.
    std::vector<std::atomic<std::uint8_t>> seen(rows);
    std::atomic<std::size_t> held{0};
    std::vector<std::unique_ptr<Node>> nodes(nodeCount);
    constexpr std::size_t kNodesPerRun = 512;
    const std::size_t runs = (nodeCount + kNodesPerRun - 1) / kNodesPerRun;
    parallelFor(runs, std::max<std::size_t>(1, workers), [&](std::size_t run, std::size_t) {
        std::size_t claimed = 0;
        const auto hold = [&](std::uint32_t slot) {
            if (slot >= rows || seen[slot].exchange(1, std::memory_order_relaxed) != 0)
                refuse("a point out of range, or in the tree twice");
            ++claimed;
        };
        for (std::size_t n = run * kNodesPerRun; n < std::min(nodeCount, (run + 1) * kNodesPerRun); ++n) {
            const std::uint32_t* fields = &state.nodes[n * StoreIndexState::kNodeFields];
            const std::uint32_t leafPoints = fields[StoreIndexState::kLeafPoints];
            const std::uint32_t rangeLength = fields[StoreIndexState::kRangeLength];
            const double* ranges = state.ranges.data() + rangeStart[n];
            // The root's radii are never read (it is always visited); a negative or inverted
            // bound anywhere else would prune points it holds.
            if (n != 0 && !possibleRange(state.radii[2 * n], state.radii[2 * n + 1]))
                refuse("node " + std::to_string(n) + " has radii no distances give");
            for (std::size_t r = 0; r < rangeLength; ++r)
                if (!possibleRange(ranges[r], ranges[rangeLength + r]))
                    refuse("node " + std::to_string(n) + " has a range no distances give");
            const double* leafDistances = state.leafDistances.data() + leafStart[n];
            for (std::uint32_t p = 0; p < leafPoints; ++p) {
                const double distance = leafDistances[p];
                // NaN: not known (never used to skip the point).
                if (distance == distance && !(distance >= 0))
                    refuse("node " + std::to_string(n) + " has a leaf distance no distance gives");
            }
            hold(fields[StoreIndexState::kPivot]);
            auto node = std::make_unique<Node>(fields[StoreIndexState::kDegree], fields[StoreIndexState::kPivot]);
            node->minRadius_ = state.radii[2 * n];
            node->maxRadius_ = state.radii[2 * n + 1];
            node->minRange_.assign(ranges, ranges + rangeLength);
            node->maxRange_.assign(ranges + rangeLength, ranges + 2 * std::size_t(rangeLength));
            const std::uint32_t* leafSlots = state.leafSlots.data() + leafStart[n];
            for (std::uint32_t p = 0; p < leafPoints; ++p) hold(leafSlots[p]);
            node->data_.assign(leafSlots, leafDistances, leafPoints);
            node->children_.reserve(fields[StoreIndexState::kChildren]);
            nodes[n] = std::move(node);
        }
        held.fetch_add(claimed, std::memory_order_relaxed);
    });
    // Each node to its parent, in pre-order: a parent's children in their order.
    std::vector<Node*> placed(nodeCount);
    for (std::size_t n = 0; n < nodeCount; ++n) placed[n] = nodes[n].get();
    for (std::size_t n = 1; n < nodeCount; ++n) placed[parentOf[n]]->children_.push_back(std::move(nodes[n]));
    if (nodeCount != 0) index->tree_ = std::move(nodes[0]);
    const auto wasSeen = [&](Slot slot) { return seen[slot].load(std::memory_order_relaxed) != 0; };
    bool marksInTree = true;
    index->policy_.marks.forEach([&](Slot slot) { marksInTree = marksInTree && wasSeen(slot); });
    if (!marksInTree) refuse("a removal mark on a point outside the tree");
    if (held.load() - state.marked.size() > std::numeric_limits<std::uint32_t>::max()) refuse("too many points");
    index->size_ = static_cast<std::uint32_t>(held.load() - state.marked.size());
    for (std::size_t slot = 0; slot < rows; ++slot)
        if (!wasSeen(static_cast<Slot>(slot))) index->policy_.gone.mark(static_cast<Slot>(slot));
    if (nodeCount == 0 && !state.marked.empty()) refuse("removal marks without a tree");
    // Rows that left the index may share an identifier with a live point, two live points
    // never; and identifiers are handed out after every live one.
    const auto live = [&](Slot slot) { return wasSeen(slot) && !index->policy_.marks.contains(slot); };
    const std::vector<Slot>& byId = index->store_.slotsById();
    // Distinct identifiers, all below the next one: nothing to look for, row by row.
    const bool idsSound = distinctIds && (byId.empty() || state.ids[byId.back()] < state.nextId);
    Slot lastLive = PointStore::kNoSlot;
    for (std::size_t i = 0; !idsSound && i < byId.size(); ++i) {
        const Slot slot = byId[i];
        if (!live(slot)) continue;
        if (lastLive != PointStore::kNoSlot && state.ids[lastLive] == state.ids[slot]) refuse("two points share an id");
        if (state.ids[slot] >= state.nextId) refuse("the next id is already taken");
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

}  // namespace proxim
