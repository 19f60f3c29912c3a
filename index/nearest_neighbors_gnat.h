#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/bound_vector.h"
#include "index/exclusive_call.h"
#include "index/greedy_k_centers.h"
#include "index/nearest_neighbors.h"
#include "index/search_queues.h"

namespace proxim {

/// How the index may use its distance function.
enum class DistanceKind {
    Callback,  ///< calls are observable (e.g. a Python callable): their number and order are fixed
    Native,    ///< a pure function of the coordinates: the index may make extra calls, e.g. to check points
};

/// A Geometric Near-neighbor Access Tree: every node holds one point (its pivot); a leaf also
/// holds further points and splits when it holds too many. For each sibling, a node records
/// the smallest and largest distance from its pivot to the points below that sibling, and the
/// searches use those ranges and the triangle inequality to skip whole subtrees.
///
/// Every distance comes from the installed distance function, called with the point being
/// placed or searched first. The number and order of those calls are part of the contract.
///
/// Threads: the index has no lock. A call that arrives while another call on the same index
/// is running (from another thread while the distance function runs, or from inside the
/// distance function) is refused with std::runtime_error; size() is always safe.
///
/// Until a distance function is installed, every operation that needs a distance raises
/// std::runtime_error (kNoDistanceFunction) and changes nothing; adding points that need no
/// distance (into an empty index, or a leaf that does not split) works without one.
template <typename T>
class NearestNeighborsGNAT : public NearestNeighbors<T> {
public:
    using typename NearestNeighbors<T>::DistanceFunction;
    using PointId = std::uint32_t;

    /// The threshold value that means rebalancing is off.
    static constexpr std::uint32_t kRebalancingOff = std::numeric_limits<std::uint32_t>::max();

    /// The largest degree an index accepts. A root keeps one range per child it may get, and
    /// a saved index writes them all: beyond this a few bytes of parameters would stand for
    /// gigabytes. (A split of that degree would cost over 10^12 distance calls anyway.)
    static constexpr std::uint32_t kMaxDegree = 1u << 20;

    /// The message of an operation that needs a distance before one was installed.
    static constexpr const char* kNoDistanceFunction =
        "No distance function is set: call set_distance_function first.";

    class Node {
    public:
        /// A leaf around pivot that asks for `degree` children when it splits.
        Node(std::uint32_t degree, const T& pivot);
        ~Node();
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        bool isLeaf() const { return children_.empty(); }

        /// Widens the radii to cover a point at distance d below this node. A distance that
        /// is not a number says nothing about where the point lies, so the radii then cover
        /// every distance: no search may prune the point away by them.
        void widenRadii(double d);

        /// While a leaf: the children asked for at its split. After: the number of children.
        std::uint32_t degree_;
        T pivot_;
        /// Smallest and largest distance from pivot_ to any point below this node.
        double minRadius_;
        double maxRadius_;
        /// minRange_[s], maxRange_[s]: bounds on the distance from pivot_ to the points
        /// below sibling s (its pivot included).
        BoundVector minRange_;
        BoundVector maxRange_;
        /// A leaf's points besides its pivot, in arrival order. Removal marks refer to these
        /// slots by address, so a leaf in the tree grows only through appendToLeaf.
        std::vector<T> data_;
        std::vector<std::unique_ptr<Node>> children_;
    };

    NearestNeighborsGNAT(std::uint32_t degree = 8, std::uint32_t minDegree = 4, std::uint32_t maxDegree = 12,
                         std::uint32_t maxNumPtsPerLeaf = 50, std::uint32_t removedCacheSize = 500,
                         bool rebalancing = false);
    ~NearestNeighborsGNAT() override;
    NearestNeighborsGNAT(const NearestNeighborsGNAT&) = delete;
    NearestNeighborsGNAT& operator=(const NearestNeighborsGNAT&) = delete;

    /// Installs a distance of kind Callback (see the two-argument overload).
    void setDistanceFunction(const DistanceFunction& distFun) override;

    /// Installs distFun and rebuilds a non-empty tree under it. With DistanceKind::Native,
    /// every stored point is first measured against the root pivot, and the first exception
    /// (a point the distance refuses) leaves the old function and tree in force; from then on
    /// every added point is measured once before the index takes it. An empty distFun is the
    /// same as dropDistanceFunction().
    /// `installed`, when given, is set to whether distFun was installed, which a caller needs
    /// after an exception (a refusal before, or a failed rebuild after the installation).
    void setDistanceFunction(const DistanceFunction& distFun, DistanceKind kind, bool* installed = nullptr);

    /// The kind of the installed distance function (Callback when none is installed).
    DistanceKind distanceKind() const { return distanceKind_; }

    /// Forgets the distance function everywhere (its owner is going away); later operations
    /// that need a distance raise as on a new index. Must not run while another call on this
    /// index is running.
    void dropDistanceFunction() noexcept;

    bool resultsAreSorted() const override { return true; }
    void clear() override;
    void add(const T& data) override;
    void add(const std::vector<T>& data) override;
    bool remove(const T& data) override;
    T nearest(const T& data) const override;
    void nearestK(const T& data, std::size_t k, std::vector<T>& nbh) const override;
    void nearestR(const T& data, double radius, std::vector<T>& nbh) const override;
    std::size_t size() const override { return size_; }
    void list(std::vector<T>& data) const override;

    /// Restarts the pivot selector's generator; pivots chosen later depend on it.
    void setSeed(std::uint32_t seed);

    /// The identifier of a point that this index holds (a pending removal included);
    /// std::out_of_range otherwise.
    PointId pointId(const T& point) const;

    /// Replaces ids by the identifiers of points, in order; std::out_of_range when one of them
    /// is not held by this index.
    void pointIds(const std::vector<T>& points, std::vector<PointId>& ids) const;

    /// Writes the whole index as text. The file is replaced only by a complete new one, so a
    /// failed or killed save leaves the old file. Throws std::runtime_error when the file
    /// cannot be opened or written, std::invalid_argument for a name with a NUL.
    void save(const std::string& filename) const;
    void saveTo(std::ostream& out) const;

    /// Replaces the content of this index by a saved one. All or nothing: when it throws,
    /// the index is exactly as it was. Throws std::runtime_error for anything but a regular
    /// file and for a failing read, std::invalid_argument ("Invalid index file: ...") for an
    /// incomplete or inconsistent file.
    void load(const std::string& filename);
    void loadFrom(std::istream& in);

private:
    /// Buffers of the searches, kept between calls so that a search allocates nothing once
    /// they have grown. Calls on one index never overlap (see ExclusiveCall).
    struct SearchScratch {
        NeighborQueue<T> queue;
        NodeFrontier<Node> frontier;
        std::vector<double> pivotDist;
        std::vector<std::int64_t> visitOrder;
    };
    struct LoadedFile;

    // Bodies of the public operations, run with the index marked busy.
    /// `checked`: a native distance has measured the point already (see checkPoints).
    void insert(const T& data, bool checked);
    void insertList(const std::vector<T>& data);
    void collectLive(std::vector<T>& out) const;
    void clearTree();
    bool removePoint(const T& query);
    bool findNearestK(const T& query, std::size_t k, NeighborQueue<T>& queue) const;
    void searchK(const Node& node, const T& query, std::size_t k, NeighborQueue<T>& queue,
                 NodeFrontier<Node>& frontier, bool& pivotFlag) const;
    void searchR(const Node& node, const T& query, double radius, NeighborQueue<T>& queue,
                 NodeFrontier<Node>& frontier) const;
    void beginChildVisit(std::size_t childCount) const;
    void pruneSiblings(const Node& child, std::size_t measured, double d, double r) const;
    bool admitCandidate(NeighborQueue<T>& queue, std::size_t k, const T* slot, const T& query,
                        double d) const;
    void copyOut(NeighborQueue<T>& queue, std::vector<T>& out) const;

    /// The distance in force while none is installed: whatever needs it raises the error
    /// that says what to do, and all the operations already undo a failing distance.
    [[noreturn]] static double missingDistance(const T&, const T&) {
        throw std::runtime_error(kNoDistanceFunction);
    }

    // Tree building.
    void checkPoints(const T* first, const T* last, const T& reference) const;
    void descendAndStore(const T& point, Node*& leaf);
    void takeBack(const T& point, Node* leaf, const Node* rootBefore) noexcept;
    void appendToLeaf(Node& leaf, const T& point);
    bool needsSplit(const Node& node) const;
    void split(Node& node);
    std::uint32_t makeChildren(const Node& leaf, std::vector<std::unique_ptr<Node>>& children);
    void splitLeaf(Node& node);
    static void commitSplit(Node& node, std::vector<std::unique_ptr<Node>>& children,
                            std::uint32_t parts) noexcept;
    std::unique_ptr<Node> makeRoot(const std::vector<T>& points) const;
    void buildTree(const std::vector<T>& points);
    void rebuild();
    void requireIdentifiers(std::size_t count) const;
    bool isRemoved(const T& slot) const { return !removed_.empty() && removed_.count(&slot) != 0; }

    // Saving and loading.
    void writeIndex(std::ostream& out) const;
    void readIndex(std::istream& in, std::size_t maxLineLength);
    void readFile(std::istream& in, LoadedFile& file);
    std::size_t readTree(std::istream& in, LoadedFile& file);
    void removeByIdentity(const T& point);
    void dropPointsOutsideTree();
    void swapContent(NearestNeighborsGNAT& other) noexcept;

    PointId nextDataIndex_;
    std::unordered_map<T, PointId> dataIndex_;
    std::unique_ptr<Node> tree_;
    std::uint32_t degree_;
    std::uint32_t minDegree_;
    std::uint32_t maxDegree_;
    std::uint32_t maxNumPtsPerLeaf_;
    std::uint32_t size_;
    std::uint32_t rebuildSize_;
    std::uint32_t removedCacheSize_;
    GreedyKCenters<T> pivotSelector_;
    std::unordered_set<const T*> removed_;
    mutable std::uint32_t offset_;
    DistanceKind distanceKind_;

    /// Distances of the current descent, one per child, reused between insertions.
    std::vector<double> descentDistances_;
    mutable SearchScratch scratch_;
    mutable std::atomic<bool> busy_;
};

}  // namespace proxim
