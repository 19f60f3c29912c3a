// The k-nearest-neighbour graph of the stored points: each point's k nearest other points.
//
// The points are searched leaf by leaf, in the tree's order. The points of one leaf share most
// of their neighbours, so each point first measures its own leaf (one block of distances), and
// then searches the tree with those candidates already in hand: its bound is tight from the
// first node on, so the search prunes from the root down instead of after its first leaves,
// and it never measures its own leaf again.

#include <algorithm>
#include <atomic>
#include <numeric>

#include "index/gnat_tree_search.h"
#include "index/parallel_for.h"
#include "index/store_index.h"

namespace proxim {

namespace {

using Tree = GnatTree<StorePolicy>;
using Node = Tree::Node;

/// A search filter that knows one node's leaf points: it offers them, measured already, before
/// the search begins, and has the search skip them when it reaches the node.
class LeafSeed {
public:
    static constexpr bool kActive = false;

    /// distances[j]: the query's distance to node.data_[positions[j]] (every live leaf point).
    LeafSeed(const Node& node, const std::vector<std::size_t>& positions, const std::vector<double>& distances)
        : node_(node), positions_(positions), distances_(distances) {}

    template <typename Found>
    void seed(Found& found) const {
        for (std::size_t j = 0; j < positions_.size(); ++j)
            found.offerLeafPoint(distances_[j], &node_.data_[positions_[j]]);
    }
    bool seededLeaf(const StorePolicy::Slot& pivot) const { return &pivot == &node_.pivot_; }
    bool known(StorePolicy::Slot, double&) const { return false; }
    bool beyond(StorePolicy::Slot, double) const { return false; }
    bool lowerBound(StorePolicy::Slot, double, double& lower) const {
        lower = 0;
        return false;
    }
    void bounds(StorePolicy::Slot, double& lower, double& upper) const {
        lower = 0;
        upper = std::numeric_limits<double>::infinity();
    }

private:
    const Node& node_;
    const std::vector<std::size_t>& positions_;
    const std::vector<double>& distances_;
};

/// A point to search for, and the node it belongs to (its pivot or one of its leaf points).
struct Member {
    const Node* node;
    StorePolicy::Slot slot;
};

/// Every live point with its node, node by node in depth-first pre-order (the pivot first,
/// removed points left out): successive points lie near each other, so successive searches
/// walk nearby paths.
template <typename Live>
void membersInOrder(const Node* root, Live live, std::vector<Member>& out) {
    std::vector<const Node*> pending{root};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (live(node->pivot_)) out.push_back(Member{node, node->pivot_});
        for (std::size_t p = 0; p < node->data_.size(); ++p)
            if (live(node->data_[p])) out.push_back(Member{node, node->data_[p]});
        for (std::size_t c = node->children_.size(); c-- > 0;) pending.push_back(node->children_[c].get());
    }
}

/// The points one work item searches for.
constexpr std::size_t kPointsPerItem = 16;

/// One worker's buffers.
struct GraphScratch {
    Tree::Scratch search;
    const Node* node = nullptr;             // whose live leaf points `positions` holds
    std::vector<std::size_t> positions;
    std::vector<double> seeds;              // one member's distances to them
    std::vector<double> widened;            // a float32 store's row, as float64
    std::vector<double> nearDistances;      // a member's k + 1 nearest, nearest first
    std::vector<StorePolicy::Slot> nearSlots;
};

}  // namespace

void StoreIndex::knnGraph(std::size_t k, const std::vector<PointMetric*>& metrics, double* distances,
                          Id* ids) const {
    if (pivots_.active()) {
        // A pivot table seeds and bounds each search itself (one search per point).
        knnGraphByQueries(k, metrics, distances, ids);
        return;
    }
    // Read node by node: a flat tree as a linked copy.
    std::unique_ptr<Node> held;
    const Node* const root = linkedRoot(held);
    if (root == nullptr) return;
    // Each live point's row: its rank in identifier order.
    std::vector<std::size_t> rowOf(store_.rows(), 0);
    {
        std::size_t row = 0;
        for (Slot slot : store_.slotsById())
            if (!policy_.marks.contains(slot) && !policy_.gone.contains(slot)) rowOf[slot] = row++;
    }
    std::vector<Member> members;
    members.reserve(size_);
    membersInOrder(root, [&](Slot slot) { return !policy_.marks.contains(slot); }, members);
    const auto searchFrom = [&](const Member& member, PointMetric& metric, GraphScratch& mine) {
        const Node& node = *member.node;
        const Slot slot = member.slot;
        if (mine.node != &node) {
            // (The points of a leaf come one after another.)
            mine.node = &node;
            mine.positions.clear();
            for (std::size_t p = 0; p < node.data_.size(); ++p)
                if (!policy_.marks.contains(node.data_[p])) mine.positions.push_back(p);
        }
        const std::size_t count = mine.positions.size();
        mine.seeds.resize(count);
        mine.nearDistances.resize(k + 1);
        mine.nearSlots.resize(k + 1);
        const LeafSeed seed(node, mine.positions, mine.seeds);
        const double* row = queryRow(slot, mine.widened, metric);
        const std::size_t size = store_.rowSize(slot);
        // Its own leaf's points first, measured from the point as its search measures (a
        // metric may prepare the query once).
        policy_.measureBlock(metric, row, size, count, [&](std::size_t j) { return node.data_[mine.positions[j]]; },
                             mine.seeds.data());
        const StoreQuery query{row, size, PointStore::kNoSlot, &metric};
        findNearestKIn(LinkedNodes<Node>(root), query, k + 1, mine.search, seed);
        NeighborQueue<StorePolicy>& queue = mine.search.queue;
        const std::size_t found = queue.size();
        for (std::size_t p = found; p-- > 0;) {
            mine.nearDistances[p] = queue.top().distance;
            mine.nearSlots[p] = *queue.top().slot;
            queue.pop();
        }
        // (Searched as a point from outside, so that ties go by identifier alone.) The point
        // itself is among its k + 1 nearest unless k + 1 others tie with it before it by
        // identifier: then the first k are the answer as they are.
        const std::size_t q = rowOf[slot];
        std::size_t out = 0;
        for (std::size_t p = 0; p < found && out < k; ++p) {
            if (mine.nearSlots[p] == slot) continue;
            distances[q * k + out] = mine.nearDistances[p];
            ids[q * k + out] = store_.id(mine.nearSlots[p]);
            ++out;
        }
    };
    const std::size_t workers = metrics.size();
    std::vector<GraphScratch> scratch(workers);
    // A few points an item (not a whole leaf, which may hold any number of equal points): a
    // search may measure most of the store, and the calling thread hears Ctrl-C between items.
    const std::size_t items = (members.size() + kPointsPerItem - 1) / kPointsPerItem;
    // Once a thread fails (Ctrl-C, heard on the calling thread), the others stop at their next
    // point rather than after their item: in many dimensions a point's search measures most of
    // the store.
    std::atomic<bool> stopped{false};
    parallelFor(items, workers, [&](std::size_t item, std::size_t worker) {
        const std::size_t end = std::min(members.size(), (item + 1) * kPointsPerItem);
        try {
            for (std::size_t m = item * kPointsPerItem; m < end && !stopped.load(std::memory_order_relaxed); ++m)
                searchFrom(members[m], *metrics[worker], scratch[worker]);
        } catch (...) {
            stopped.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

void StoreIndex::knnGraphByQueries(std::size_t k, const std::vector<PointMetric*>& metrics, double* distances,
                                   Id* ids) const {
    std::vector<Slot> rows;
    rows.reserve(size_);
    for (Slot slot : store_.slotsById())
        if (!policy_.marks.contains(slot) && !policy_.gone.contains(slot)) rows.push_back(slot);
    // Searched in slot order (the tree's order: successive searches walk nearby paths, their
    // nodes still in cache), each answer written to its row in id order.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    const std::size_t workers = metrics.size();
    std::vector<Scratch> scratch(workers);
    std::vector<std::vector<double>> nearDistances(workers, std::vector<double>(k + 1));
    std::vector<std::vector<Id>> nearIds(workers, std::vector<Id>(k + 1));
    std::vector<std::vector<double>> widened(workers);  // a float32 store's query row, as float64
    parallelFor(rows.size(), workers, [&](std::size_t item, std::size_t worker) {
        const std::size_t q = order[item];
        const Slot slot = rows[q];
        const Id self = store_.id(slot);
        double* found = nearDistances[worker].data();
        Id* foundIds = nearIds[worker].data();
        searchNearest(queryRow(slot, widened[worker], *metrics[worker]), store_.rowSize(slot), k + 1, *metrics[worker],
                      scratch[worker], found, foundIds);
        // The point itself is among the k + 1 unless k + 1 others tie with it at distance 0
        // before it by id: then the first k are the answer as they are.
        std::size_t out = 0;
        for (std::size_t p = 0; p <= k && out < k; ++p) {
            if (foundIds[p] == self) continue;
            distances[q * k + out] = found[p];
            ids[q * k + out] = foundIds[p];
            ++out;
        }
    });
}

}  // namespace proxim
