#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/vector_serializable.h"

namespace proxim {

/// Removal marks kept as the addresses of the marked slots. A leaf's slots move when its
/// storage grows, so appendToLeaf moves the marks with them.
template <typename Slot>
class AddressMarks {
public:
    bool contains(const Slot& slot) const { return !marked_.empty() && marked_.count(&slot) != 0; }
    void mark(const Slot& slot) { marked_.insert(&slot); }
    void unmark(const Slot& slot) { marked_.erase(&slot); }
    std::size_t size() const { return marked_.size(); }
    bool empty() const { return marked_.empty(); }
    void clear() noexcept { marked_.clear(); }
    void swap(AddressMarks& other) noexcept { marked_.swap(other.marked_); }

    template <typename Visit>
    void forEach(Visit visit) const {
        for (const Slot* slot : marked_) visit(*slot);
    }

    void appendToLeaf(std::vector<Slot>& data, const Slot& point) {
        if (data.size() < data.capacity() || marked_.empty()) {
            data.push_back(point);
            return;
        }
        std::vector<std::size_t> marked;
        for (std::size_t i = 0; i < data.size(); ++i)
            if (marked_.count(&data[i]) != 0) marked.push_back(i);
        if (marked.empty()) {
            data.push_back(point);
            return;
        }
        // Growing moves the slots, so the marks of this leaf's removed slots must move with
        // them. The new storage and the new marks are made first; only then, with nothing left
        // that can fail, do the slots move and the old marks go.
        std::vector<Slot> grown;
        grown.reserve(2 * data.capacity());
        std::size_t added = 0;
        try {
            for (std::size_t i : marked) {
                marked_.insert(grown.data() + i);
                ++added;
            }
        } catch (...) {
            for (std::size_t j = 0; j < added; ++j) marked_.erase(grown.data() + marked[j]);
            throw;
        }
        for (std::size_t i : marked) marked_.erase(&data[i]);
        for (Slot& slot : data) grown.push_back(std::move(slot));
        grown.push_back(point);
        data.swap(grown);
    }

private:
    std::unordered_set<const Slot*> marked_;
};

/// The policy of the index over shared point handles (NearestNeighborsGNAT): nodes hold the
/// handles themselves, a query is a handle too, the distance is an installed std::function,
/// a stored object is itself when it is the same object, ties go by slot address, and the
/// handles' identifiers live here so that a rebuild can forget the points it purges.
struct HandlePolicy {
    using Slot = PointHandle;
    using Query = PointHandle;
    using Leaf = std::vector<PointHandle>;
    using Bound = double;
    using PointId = std::uint32_t;

    double distance(const PointHandle& a, const PointHandle& b) const { return distanceFunction(a, b); }
    // One distance at a time, each where the algorithm needs it.
    std::size_t leafChunk(const PointHandle&) const { return 1; }
    bool measuresPivotsTogether(const PointHandle&) const { return false; }
    template <typename SlotAt>
    void measurePivots(const PointHandle&, std::size_t, SlotAt, double*) const {}
    template <typename Children>
    void measureChildren(const PointHandle& point, const Children& children, double* out) const {
        for (std::size_t i = 0; i < children.size(); ++i) out[i] = distanceFunction(point, children[i]->pivot_);
    }
    void measureColumn(const Leaf& data, unsigned int c, double* out) const {
        for (std::size_t j = 0; j < data.size(); ++j) out[j] = distanceFunction(data[j], data[c]);
    }
    void measureInLeaf(const PointHandle& query, const Leaf& leaf, const std::size_t* positions, std::size_t count,
                       double* out) const {
        for (std::size_t i = 0; i < count; ++i) out[i] = distanceFunction(query, leaf[positions[i]]);
    }
    static bool isSelf(const PointHandle& stored, const PointHandle& query) { return stored.get() == query.get(); }
    /// Ties go by the slot's address.
    std::uint64_t tieKey(const PointHandle& slot) const { return reinterpret_cast<std::uintptr_t>(&slot); }
    /// The first candidate found at a distance keeps its place against later ones.
    static constexpr bool kTiesInKeyOrder = false;
    /// A leaf's marks are slot addresses, which a split would move: a leaf that must split
    /// while points are marked rebuilds the whole tree instead.
    static constexpr bool kSplitRebuildsWhileMarked = true;
    static constexpr bool kLeafPivotDistances = false;
    /// The order of the distance calls is part of this front door's contract: one thread, one
    /// generator, and equal points split like any others.
    static constexpr bool kBuildsSubtreesApart = false;
    static constexpr bool kKeepsEqualPointsTogether = false;
    void storeInLeaf(Leaf& leaf, const PointHandle& point, double) { marks.appendToLeaf(leaf, point); }
    void placeInLeaf(Leaf& leaf, const PointHandle& point, double) const { leaf.push_back(point); }

    void forget(const std::vector<PointHandle>& purged) noexcept {
        for (const PointHandle& point : purged) ids.erase(point);
    }

    AddressMarks<PointHandle> marks;
    DistanceFunction distanceFunction;
    /// The identifier of every point the index holds, a pending removal included.
    std::unordered_map<PointHandle, PointId> ids;
};

}  // namespace proxim
