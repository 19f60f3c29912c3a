#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace proxim {

/// The points of an index in one contiguous store, each under an identifier of its own.
/// Points of one fixed length (dimension > 0) are rows of a row-major block; points of any
/// length (dimension 0) are runs of one array of values, delimited by offsets. A point is
/// known inside the index by its slot, its position in the store. The slots follow the
/// tree's order (reorder), so that a leaf's points lie together; identifiers are found by a
/// list of the slots in identifier order, which appending keeps in order since a new
/// identifier is always the largest.
class PointStore {
public:
    using Slot = std::uint32_t;
    using Id = std::int64_t;
    static constexpr Slot kNoSlot = std::numeric_limits<Slot>::max();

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
    /// The slot of an identifier, or kNoSlot.
    Slot find(Id id) const;

    /// Appends `count` points with identifiers firstId, firstId + 1, ...: `values` holds their
    /// coordinates in order, and `offsets` (count + 1 ascending entries from 0, for a store of
    /// dimension 0; null otherwise) where each begins. On failure nothing changes.
    void append(const double* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
                Id firstId);
    /// Drops the points from slot `rows` on (the ones a failed addition appended).
    void truncate(std::size_t rows) noexcept;
    /// Lays the store out anew: new slot i holds the point of old slot order[i]; the points of
    /// slots missing from `order` are dropped. Returns each old slot's new slot (kNoSlot for a
    /// dropped one). On failure nothing changes.
    std::vector<Slot> reorder(const std::vector<Slot>& order);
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
    /// Replaces the contents (ids: each slot's identifier, all different, in any order);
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
