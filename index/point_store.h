#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace proxim {

/// The points of an index in one contiguous store, each under an identifier of its own.
/// Points of one fixed length (dimension > 0) are rows of a row-major block; points of any
/// length (dimension 0) are runs of one array of values, delimited by offsets. A point is
/// known inside the index by its slot, its position in the store. The slots follow the
/// tree's order (reorder), so that a leaf's points lie together; identifiers are found by a
/// list of the slots in identifier order (a binary search), which appending extends at its
/// end while the new identifiers are ascending and larger than every stored one, and merges
/// into otherwise. Identifiers come from the caller, so a row that left the index (removed,
/// not yet purged) may share its identifier with a live one: lookups say which rows count.
class PointStore {
public:
    using Slot = std::uint32_t;
    using Id = std::int64_t;
    static constexpr Slot kNoSlot = std::numeric_limits<Slot>::max();
    /// A layout of this many rows is worth sharing between threads.
    static constexpr std::size_t kParallelRows = 65536;

    explicit PointStore(std::size_t dimension) : dimension_(dimension), offsets_(dimension == 0 ? 1 : 0, 0) {}

    std::size_t dimension() const { return dimension_; }
    std::size_t rows() const { return ids_.size(); }

    const double* row(Slot slot) const {
        return values_.data() + (dimension_ != 0 ? std::size_t(slot) * dimension_ : offsets_[slot]);
    }
    std::size_t rowSize(Slot slot) const {
        return dimension_ != 0 ? dimension_ : std::size_t(offsets_[slot + 1] - offsets_[slot]);
    }
    Id id(Slot slot) const { return ids_[slot]; }
    /// The first slot of an identifier for which counts(slot) holds, or kNoSlot.
    template <class Counts>
    Slot find(Id id, Counts counts) const {
        auto at = std::lower_bound(byId_.begin(), byId_.end(), id,
                                   [this](Slot slot, Id wanted) { return ids_[slot] < wanted; });
        for (; at != byId_.end() && ids_[*at] == id; ++at)
            if (counts(*at)) return *at;
        return kNoSlot;
    }

    /// Appends `count` points with identifiers ids[0..count): `values` holds their
    /// coordinates in order, and `offsets` (count + 1 ascending entries from 0, for a store of
    /// dimension 0; null otherwise) where each begins. On failure nothing changes.
    void append(const double* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
                const Id* ids);
    /// Drops the points from slot `rows` on (the ones a failed addition appended).
    void truncate(std::size_t rows) noexcept;
    /// Lays the store out anew: new slot i holds the point of old slot order[i]; the points of
    /// slots missing from `order` are dropped. Returns each old slot's new slot (kNoSlot for a
    /// dropped one). On failure nothing changes. Up to `workers` threads share the copying.
    std::vector<Slot> reorder(const std::vector<Slot>& order, std::size_t workers = 1);
    /// The slots in identifier order.
    const std::vector<Slot>& slotsById() const { return byId_; }

    /// Bytes held for the points.
    std::size_t bytes() const {
        return values_.capacity() * sizeof(double) + offsets_.capacity() * sizeof(std::uint64_t) +
               ids_.capacity() * sizeof(Id) + byId_.capacity() * sizeof(Slot);
    }

    // For saving and loading the store whole.
    const std::vector<double>& values() const { return values_; }
    const std::vector<std::uint64_t>& offsets() const { return offsets_; }
    const std::vector<Id>& ids() const { return ids_; }
    /// Replaces the contents (ids: each slot's identifier, non-negative, in any order; the
    /// caller sees that no two rows that count share one);
    /// throws std::invalid_argument when they do not fit together.
    void assign(std::vector<double> values, std::vector<std::uint64_t> offsets, std::vector<Id> ids);

private:
    std::size_t dimension_;
    std::vector<double> values_;
    /// For dimension 0: rows() + 1 entries, the start of each point and the end of the last.
    std::vector<std::uint64_t> offsets_;
    /// The identifier of each slot.
    std::vector<Id> ids_;
    /// Every slot, in identifier order.
    std::vector<Slot> byId_;
};

}  // namespace proxim
