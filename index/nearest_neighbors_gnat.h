#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/exclusive_call.h"
#include "index/gnat_tree.h"
#include "index/handle_policy.h"
#include "index/nearest_neighbors.h"

namespace proxim {

/// How the index may use its distance function.
enum class DistanceKind {
    Callback,  ///< calls are observable (e.g. a Python callable): their number and order are fixed
    Native,    ///< a pure function of the coordinates: the index may make extra calls, e.g. to check points
};

/// A Geometric Near-neighbor Access Tree over shared point handles (GnatTree with the
/// HandlePolicy): every node holds one point (its pivot); a leaf also holds further points
/// and splits when it holds too many. Each point the index holds has an identifier, and the
/// whole index can be saved as text and loaded back.
///
/// Every distance comes from the installed distance function, called with the point being
/// placed or searched first. The number and order of those calls are part of the contract.
///
/// Threads: the index has no lock. A call that arrives while another call on the same index
/// is running (from another thread while the distance function runs, or from inside the
/// distance function) is refused with std::runtime_error; size() is always safe. Searches
/// share one scratch, whose child rotation goes on from search to search and is saved.
///
/// Until a distance function is installed, every operation that needs a distance raises
/// std::runtime_error (kNoDistanceFunction) and changes nothing; adding points that need no
/// distance (into an empty index, or a leaf that does not split) works without one.
class NearestNeighborsGNAT : public NearestNeighbors<PointHandle>, protected GnatTree<HandlePolicy> {
public:
    using DistanceFunction = NearestNeighbors<PointHandle>::DistanceFunction;
    using PointId = HandlePolicy::PointId;
    using GnatTree<HandlePolicy>::kRebalancingOff;
    using GnatTree<HandlePolicy>::kMaxDegree;

    /// The message of an operation that needs a distance before one was installed.
    static constexpr const char* kNoDistanceFunction =
        "No distance function is set: call set_distance_function first.";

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

    /// The installed distance function (one that raises kNoDistanceFunction when none is).
    const DistanceFunction& distanceFunction() const { return policy_.distanceFunction; }

    /// The kind of the installed distance function (Callback when none is installed).
    DistanceKind distanceKind() const { return distanceKind_; }

    /// Forgets the distance function everywhere (its owner is going away); later operations
    /// that need a distance raise as on a new index. Must not run while another call on this
    /// index is running.
    void dropDistanceFunction() noexcept;

    bool resultsAreSorted() const override { return true; }
    void clear() override;
    void add(const PointHandle& data) override;
    void add(const std::vector<PointHandle>& data) override;
    bool remove(const PointHandle& data) override;
    PointHandle nearest(const PointHandle& data) const override;
    void nearestK(const PointHandle& data, std::size_t k, std::vector<PointHandle>& nbh) const override;
    void nearestR(const PointHandle& data, double radius, std::vector<PointHandle>& nbh) const override;
    std::size_t size() const override { return size_; }
    void list(std::vector<PointHandle>& data) const override;

    /// Restarts the pivot selector's generator; pivots chosen later depend on it.
    void setSeed(std::uint32_t seed);

    /// The identifier of a point that this index holds (a pending removal included);
    /// std::out_of_range otherwise.
    PointId pointId(const PointHandle& point) const;

    /// Replaces ids by the identifiers of points, in order; std::out_of_range when one of them
    /// is not held by this index.
    void pointIds(const std::vector<PointHandle>& points, std::vector<PointId>& ids) const;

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
    struct LoadedFile;

    // Bodies of the public operations, run with the index marked busy.
    /// `checked`: a native distance has measured the point already (see checkPoints).
    void insert(const PointHandle& data, bool checked);
    void insertList(const std::vector<PointHandle>& data);
    bool removePoint(const PointHandle& query);
    void requireIdentifiers(std::size_t count) const;
    void checkPoints(const PointHandle* first, const PointHandle* last, const PointHandle& reference) const;

    /// The distance in force while none is installed: whatever needs it raises the error
    /// that says what to do, and all the operations already undo a failing distance.
    [[noreturn]] static double missingDistance(const PointHandle&, const PointHandle&) {
        throw std::runtime_error(kNoDistanceFunction);
    }

    // Saving and loading.
    void writeIndex(std::ostream& out) const;
    void readIndex(std::istream& in, std::size_t maxLineLength);
    void readFile(std::istream& in, LoadedFile& file);
    std::size_t readTree(std::istream& in, LoadedFile& file);
    void removeByIdentity(const PointHandle& point);
    void dropPointsOutsideTree();
    void swapContent(NearestNeighborsGNAT& other) noexcept;

    PointId nextDataIndex_;
    DistanceKind distanceKind_;
    /// Buffers of the searches, kept between calls so that a search allocates nothing once
    /// they have grown (calls on one index never overlap: see ExclusiveCall). Its rotation
    /// is the offset the saved file holds.
    mutable Scratch scratch_;
    mutable std::atomic<bool> busy_;
};

}  // namespace proxim
