#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "index/gnat_node.h"
#include "index/greedy_k_centers.h"
#include "index/linked_nodes.h"
#include "index/search_filter.h"
#include "index/search_queues.h"

namespace proxim {

/// The GNAT algorithm, once for every front door: pivot selection, insertion, splitting,
/// rebuilding, the k-nearest and radius searches and removal. For each sibling, a node
/// records the smallest and largest distance from its pivot to the points below that
/// sibling, and the searches use those ranges and the triangle inequality to skip whole
/// subtrees. Every distance is taken with the point being placed or searched first; the
/// number and order of those calls are fixed by the algorithm alone.
///
/// What differs between front doors is the Policy, which must supply:
///   Slot    what a node stores for a point: copyable (copies must not throw), compared with
///           == and hashed with std::hash as the stored object's identity.
///   Query   what a search measures from.
///   Leaf    what holds a leaf's points besides its pivot: std::vector<Slot>, or a type with
///           the same push_back, pop_back, front, erase, insert at the end, begin/end,
///           operator[] (a reference to a slot, valid until the leaf changes), size,
///           capacity, empty and swap. It may keep the leaf's coordinates together.
///   double distance(const Query&, const Slot&) const
///   double distance(const Slot&, const Slot&) const
///   void measureInLeaf(const Query&, const Leaf& leaf, const std::size_t* positions,
///                      std::size_t count, double* out) const
///           the front door's distance (one function when Query is Slot); the last measures
///           the query to leaf[positions[i]] for i < count (at most leafChunk(query)), in
///           order, into out[i]. Their exceptions pass through every operation, which then
///           undoes what it began. The searches call them from const members: a front door
///           whose searches overlap needs a distance that several threads may call at once.
///   std::size_t leafChunk(const Query&) const
///           how many of a leaf's points a search measures together;
///   bool measuresPivotsTogether(const Query&) const, measurePivots(query, count, slotAt, out)
///           whether a search measures several of a node's children's pivots in one go, and
///           that measurement: the pivots slotAt(i) for i < count, into out[i];
///   void measureChildren(const Slot& point, children, double* out) const
///           an insertion's distances from the point to each child's pivot, in child order;
///   void measureColumn(const Leaf& data, unsigned c, double* out) const
///           a split's distances from each data[j] to data[c], in order.
///   static bool isSelf(const Slot& stored, const Query& query)
///           whether the query is that stored object itself: a stored object is always
///           found by itself, even among other points at distance 0.
///   std::uint64_t tieKey(const Slot& slot) const
///           distinct keys for the slots of one tree, ordering candidates at equal distances.
///   static constexpr bool kTiesInKeyOrder
///           whether a k-nearest search returns the first k by (distance, tieKey) (true), or
///           keeps, among candidates at one distance, those it met first (false). When true,
///           every pruning test also allows for the rounding of the distances it combines, so
///           that a point at exactly the k-th distance or the radius is never ruled out by a
///           bound an ulp too high (false: the tests compare the rounded values as they are).
///   static constexpr bool kSplitRebuildsWhileMarked
///           whether a leaf that must split while any point is marked removed rebuilds the
///           whole tree instead (marks that cannot follow a split), or splits as usual.
///   Bound   how a node keeps its range bounds: double, or float (rounded outward);
///   static constexpr bool kLeafPivotDistances
///           whether the Leaf keeps each point's distance to its pivot (pivotDistance(i), NaN
///           where unknown), by which searches skip points without measuring them.
///   void storeInLeaf(Leaf&, const Slot& point, double pivotDistance)
///           the only way a leaf in the tree grows (marks that hold slot addresses must follow
///           the slots when the leaf's storage moves: AddressMarks::appendToLeaf);
///   void placeInLeaf(Leaf&, const Slot& point, double pivotDistance)
///           adds to a leaf being built;
///   Marks marks
///           the removal marks, with contains(slot), mark(slot), unmark(slot), size(),
///           empty(), clear() noexcept and forEach(visit(const Slot&)), each taking a slot of
///           the tree by reference. Marking may throw; nothing else.
///   void forget(const std::vector<Slot>& purged) noexcept
///           told, by a rebuild, the removed points it dropped for good.
///   static constexpr bool kKeepsEqualPointsTogether
///           whether a split that finds every point within machine epsilon of one center
///           leaves the leaf whole (true: a leaf may then hold more than its size, and tries
///           again each time it doubles), or splits it into one child anyway (false).
///   static constexpr bool kBuildsSubtreesApart
///           whether a bulk build and a rebuild split independent subtrees on several
///           threads, each node's first center drawn from its place in the tree (true), or
///           build depth first on one thread with the generator (false). When true the policy
///           also supplies buildWorkers(), buildMetric(worker) (that thread's own metric),
///           measureColumnPart(metric, data, c, from, to, out) (measureColumn for
///           data[from .. to), into out[0 .. to - from), the very same numbers),
///           countPlaced(points) and pollProgress() (the latter called from the calling
///           thread only), and a static kParallelColumn (a column worth sharing).
/// Searches take their buffers and their child rotation from a Scratch the caller owns;
/// nothing else in a search writes to the tree or to the policy.
template <typename Policy>
class GnatJoin;

template <typename Policy>
class GnatTree {
    /// The dual-tree join (gnat_tree_join.h) reads the nodes and visits children as the
    /// searches do.
    friend class GnatJoin<Policy>;

public:
    using Slot = typename Policy::Slot;
    using Query = typename Policy::Query;
    using Leaf = typename Policy::Leaf;
    using Node = GnatNode<Slot, Leaf, typename Policy::Bound>;
    using Scratch = SearchScratch<Policy, Node>;

    /// The threshold value that means rebalancing is off.
    static constexpr std::uint32_t kRebalancingOff = std::numeric_limits<std::uint32_t>::max();

    /// The largest degree an index accepts. A root keeps one range per child it may get, and
    /// a saved index writes them all: beyond this a few bytes of parameters would stand for
    /// gigabytes. (A split of that degree would cost over 10^12 distance calls anyway.)
    static constexpr std::uint32_t kMaxDegree = 1u << 20;

    /// Throws std::invalid_argument for a degree of 0 or above kMaxDegree.
    GnatTree(std::uint32_t degree, std::uint32_t minDegree, std::uint32_t maxDegree, std::uint32_t maxNumPtsPerLeaf,
             std::uint32_t removedCacheSize, bool rebalancing, Policy policy = Policy());

    // Searches of a non-empty tree. Results are left in scratch.queue, the worst on top.
    // A filter (search_filter.h) may rule slots out, or know their distances, before the
    // search measures them; it never changes the answer.
    /// Returns whether the nearest candidate found is a pivot.
    template <typename Filter = NoFilter>
    bool findNearestK(const Query& query, std::size_t k, Scratch& scratch, const Filter& filter = Filter()) const {
        return findNearestKIn(LinkedNodes<Node>(tree_.get()), query, k, scratch, filter);
    }
    template <typename Filter = NoFilter>
    void findWithinRadius(const Query& query, double radius, Scratch& scratch, const Filter& filter = Filter()) const {
        findWithinRadiusIn(LinkedNodes<Node>(tree_.get()), query, radius, scratch, filter);
    }
    /// The same searches of the tree as `view` reads it (LinkedNodes of this tree's nodes, or
    /// the same tree as FlatNodes): the same answers and distance evaluations, in one order.
    template <typename View, typename Filter = NoFilter>
    bool findNearestKIn(const View& view, const Query& query, std::size_t k, Scratch& scratch,
                        const Filter& filter = Filter()) const;
    template <typename View, typename Filter = NoFilter>
    void findWithinRadiusIn(const View& view, const Query& query, double radius, Scratch& scratch,
                            const Filter& filter = Filter()) const;
    /// Empties queue into out, nearest first.
    static void copyOut(NeighborQueue<Policy>& queue, std::vector<Slot>& out);

    /// Marks the live slot that is the query itself as removed (false when the search for it
    /// finds another point), rebuilding when it was a pivot or the marks are full.
    bool removeFound(const Query& query, Scratch& scratch);

    // Building. `leaf` receives the leaf the point went into, for takeBack.
    void descendAndStore(const Slot& point, Node*& leaf);
    /// Takes the point just stored out again after its split or rebuild failed.
    void takeBack(const Slot& point, Node* leaf, const Node* rootBefore) noexcept;
    /// A root leaf holding points (the first as its pivot).
    std::unique_ptr<Node> makeRoot(const std::vector<Slot>& points) const;
    void buildTree(const std::vector<Slot>& points);
    /// Rebuilds the tree from its live points, dropping the removed ones.
    void rebuild();
    /// Every live point, in depth-first pre-order.
    void collectLive(std::vector<Slot>& out) const;
    void clearTree();

protected:
    /// What a search collects (gnat_tree_search.h): the k nearest, or every point within a
    /// radius. Both tell the visit how far out a point may still count (bounded(), bound()).
    class NearestFound;
    class WithinFound;
    // The search's steps read the nodes through a view (LinkedNodes, FlatNodes), a node being
    // its View::Ref.
    /// The best-first visit of the tree for either collector.
    template <typename View, typename Found, typename Filter>
    void searchBestFirst(const View& view, const Query& query, Found& found, Scratch& scratch,
                         const Filter& filter) const;
    /// One node's visit: its own points, its children's pivots, and the children worth a visit
    /// onto the frontier. The node's own points are searched knowing the query's distance to
    /// the node's pivot.
    template <typename View, typename Found, typename Filter>
    void visitNode(const View& view, typename View::Ref node, double pivotDistance, const Query& query, Found& found,
                   Scratch& scratch, const Filter& filter) const;
    /// A node's own points with a filter: those it does not rule out join the search's
    /// candidates (measured by measureCandidates, in the order of their lower bounds).
    template <typename View, typename Found, typename Filter>
    void visitLeafByBound(const View& view, typename View::Ref node, double pivotDistance, Found& found,
                          Scratch& scratch, const Filter& filter) const;
    /// Measures the next chunk of the candidates of smallest lower bound that the bound does
    /// not rule out (all of them are dropped once the smallest is ruled out).
    template <typename Found>
    void measureCandidates(const Query& query, Found& found, Scratch& scratch) const;
    /// Whether the filter's bounds on the distance to a child's pivot rule out the child's
    /// pivot and every point below it at once, unmeasured.
    template <typename View, typename Filter>
    static bool filteredOut(const View& view, typename View::Ref child, const Filter& filter, double r);
    /// Measures the node's next chunk of leaf points from p on (advancing p), leaving their
    /// positions and distances in the scratch; returns how many.
    template <typename View, typename Skip>
    std::size_t measureLeafChunk(const View& view, typename View::Ref node, std::size_t& p, const Query& query,
                                 Scratch& scratch, Skip skip) const;
    /// Whether a leaf's point p lies beyond r of the query by its distance to the pivot alone.
    template <typename View>
    static bool beyondLeafBound(const View& view, typename View::Ref node, std::size_t p, double pivotDistance,
                                double r);
    static void beginChildVisit(std::size_t childCount, Scratch& scratch);
    /// Begins a search's visit of a node's children: their order, and their pivots' distances
    /// where the policy measures them together (returned: whether it does).
    template <typename View, typename Found, typename Filter>
    bool beginChildren(const View& view, typename View::Ref node, const Query& query, Scratch& scratch,
                       const Found& found, const Filter& filter) const;
    /// The distance to the pivot of the i-th child in visit order, measured now or before.
    template <typename View>
    double measureChildPivot(const View& view, typename View::Ref node, std::size_t i, bool together,
                             const Query& query, Scratch& scratch) const;
    template <typename View>
    static void pruneSiblings(const View& view, typename View::Ref child, std::size_t measured, double d, double r,
                              Scratch& scratch);
    /// How far a triangle-inequality bound combining the distances a and b may lie beyond the
    /// true distance through rounding, when compared with the rounded distance r.
    static double roundingSlack(double a, double b, double r);
    /// Whether no point below the node can lie within r of a query d from its pivot.
    template <typename View>
    static bool beyondRadii(const View& view, typename View::Ref node, double d, double r);
    /// Whether a point below the node may lie within r of a query d from its pivot.
    template <typename View>
    static bool withinRadii(const View& view, typename View::Ref node, double d, double r);
    bool isRemoved(const Slot& slot) const { return policy_.marks.contains(slot); }

    /// Whether a leaf holds more points than it may (the rule of a build).
    bool needsSplit(const Node& node) const;
    /// Whether a leaf that has just grown by one point should split now. A leaf kept past its
    /// size for holding equal points tries again each time its size doubles, so that growing
    /// it by n points costs O(n) measurements in all.
    bool growthNeedsSplit(const Node& node) const;
    void split(Node& node);
    /// The children of a leaf's split, and their number; 0 (no children) when the policy
    /// keeps equal points together and every point lies at distance 0 from one center.
    std::uint32_t makeChildren(const Node& leaf, std::vector<std::unique_ptr<Node>>& children);
    /// Gives each new child the degree of its share of the points; returns `parts`.
    std::uint32_t assignDegrees(std::vector<std::unique_ptr<Node>>& children, std::uint32_t parts,
                                std::uint32_t total) const;
    /// Returns whether the leaf split (see makeChildren).
    bool splitLeaf(Node& node);
    /// Builds the tree below a root leaf that holds every point (a bulk build, a rebuild).
    void buildApart(Node& root);

    // Building subtrees apart (Policy::kBuildsSubtreesApart: gnat_tree_build_apart.h).
    template <typename Metric>
    struct MeasureAlone;
    struct MeasureShared;
    /// The children's ranges of a large split, measured later (see partition).
    struct LateRanges;
    /// makeChildren from the first center `first`, measuring with `measure`. When `late` is
    /// not null and the split is too large for a table, the children's ranges are not
    /// measured here: `late` is filled with what measuring them takes, for the caller to
    /// do beside other work (node's points must stay as they are until then).
    template <typename Measure>
    std::uint32_t partition(const Node& node, std::uint32_t first, std::vector<std::unique_ptr<Node>>& children,
                            const Measure& measure, LateRanges* late = nullptr);
    /// partition's children from its centers, each point's nearest center and its distance
    /// to it, and (when the split is small enough for one) the table of every distance.
    template <typename Measure>
    std::uint32_t placeAround(const Node& node, const std::vector<unsigned int>& centers,
                              const std::vector<double>& nearestDistance, std::vector<unsigned int>& nearest,
                              const DistanceTable* table, std::vector<std::unique_ptr<Node>>& children,
                              const Measure& measure, LateRanges* late);
    /// Splits the staged node `top` and below it whatever needs a split, depth first, on the
    /// thread `worker` of the build; stops early once `failed` is set.
    void buildSubtree(Node& top, std::uint64_t key, std::size_t worker, const std::atomic<bool>& failed);
    /// A staged node whose subtree is still to build, the key of its place in the tree, and
    /// whether it is to be kept whole up here (its points are all equal).
    struct SubtreeTask {
        Node* node;
        std::uint64_t key;
        bool whole;
    };
    /// Splits the tasks at positions `round` (staged nodes that need a split) at once, their
    /// columns shared between the build's threads, leaving each split's ranges to measure in
    /// lateRanges; replaces each split task by its children's.
    void splitRound(std::vector<SubtreeTask>& tasks, const std::vector<std::size_t>& round,
                    const MeasureShared& shared, std::vector<std::unique_ptr<LateRanges>>& lateRanges);
    static void commitSplit(Node& node, std::vector<std::unique_ptr<Node>>& children, std::uint32_t parts) noexcept;

    /// A split made while an addition keeps a log (splitLog_), with what it replaced: undone
    /// by putting the leaf's points and degree back and dropping the children.
    struct SplitRecord {
        Node* node;
        std::uint32_t degree;
        Leaf data;
    };
    /// Where split() records what it replaces (null: nowhere).
    std::vector<SplitRecord>* splitLog_ = nullptr;

    Policy policy_;
    std::unique_ptr<Node> tree_;
    std::uint32_t degree_;
    std::uint32_t minDegree_;
    std::uint32_t maxDegree_;
    std::uint32_t maxNumPtsPerLeaf_;
    std::uint32_t size_;
    std::uint32_t rebuildSize_;
    std::uint32_t removedCacheSize_;
    GreedyKCenters pivotSelector_;
    /// Distances of the current descent, one per child, reused between insertions.
    std::vector<double> descentDistances_;
};

}  // namespace proxim
