#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "index/point_metric.h"
#include "index/stored_array.h"

namespace proxim {

/// The values of a store of compact sequences: the array of its width (1, 2 or 4 bytes),
/// the other two empty. Width 0: no compact values.
struct CompactValues {
    unsigned width = 0;
    StoredArray<std::uint8_t> narrow;
    StoredArray<std::uint16_t> middle;
    StoredArray<std::uint32_t> wide;

    /// The values, as stored (null for width 0).
    const void* data() const {
        switch (width) {
            case 1: return narrow.data();
            case 2: return middle.data();
            case 4: return wide.data();
        }
        return nullptr;
    }
    std::size_t size() const { return narrow.size() + middle.size() + wide.size(); }
    std::size_t capacityBytes() const {
        return narrow.capacity() + middle.capacity() * sizeof(std::uint16_t) + wide.capacity() * sizeof(std::uint32_t);
    }
    bool borrowed() const { return narrow.borrowed() || middle.borrowed() || wide.borrowed(); }
    /// The values in arrays of their own (a copy).
    CompactValues copied() const {
        CompactValues copy;
        copy.width = width;
        copy.narrow = narrow.copied();
        copy.middle = middle.copied();
        copy.wide = wide.copied();
        return copy;
    }
    /// Calls visit(array) with the array of the width (not for width 0).
    template <typename Visit>
    decltype(auto) visit(Visit visit) const {
        if (width == 1) return visit(narrow);
        if (width == 2) return visit(middle);
        return visit(wide);
    }
};

/// The points of an index in one contiguous store, each under an identifier of its own.
/// Points of one fixed length (dimension > 0) are rows of a row-major block; points of any
/// length (dimension 0) are runs of one array of values, delimited by offsets. A point is
/// known inside the index by its slot, its position in the store. The slots follow the
/// tree's order (reorder), so that a leaf's points lie together; identifiers are found by a
/// list of the slots in identifier order (a binary search), which appending extends at its
/// end while the new identifiers are ascending and larger than every stored one, and merges
/// into otherwise. Identifiers come from the caller, so a row that left the index (removed,
/// not yet purged) may share its identifier with a live one: lookups say which rows count.
///
/// The coordinates are kept as float64, or as float32 (half the memory): a float32 store
/// rounds what it is given once, on the way in, and hands its rows out widened to float64
/// (exactly: every float32 is a float64), so a metric measures the stored values in float64.
///
/// A float64 store of points of any length (sequences: the code points of str, integers)
/// keeps them compact while every value it holds is a whole number from 0 to 2**32 - 1 (and
/// no -0.0): as unsigned integers of 1, 2 or 4 bytes, the narrowest width that holds them
/// all. An addition of larger values widens the store first, and one of other values (a
/// fraction, a negative number, NaN, 2**32 or more) makes it float64 for good. Every compact
/// value is exactly its float64, so the rows handed out widened are the very coordinates
/// added; a metric that readsCompact() reads them as stored (CompactRow).
///
/// A loaded store may read its coordinates and identifiers in place from the memory they were
/// loaded from (StoredArray): its first change copies them.
class PointStore {
public:
    using Slot = std::uint32_t;
    using Id = std::int64_t;
    static constexpr Slot kNoSlot = std::numeric_limits<Slot>::max();
    /// A layout of this many rows is worth sharing between threads.
    static constexpr std::size_t kParallelRows = 65536;

    /// `single`: coordinates kept as float32.
    explicit PointStore(std::size_t dimension, bool single = false)
        : dimension_(dimension), single_(single), offsets_(dimension == 0 ? 1 : 0, 0) {
        // Sequences start compact, one byte a value, until values need more.
        compact_.width = dimension == 0 && !single ? 1 : 0;
    }

    std::size_t dimension() const { return dimension_; }
    bool single() const { return single_; }
    std::size_t rows() const { return ids_.size(); }
    /// Bytes a value of a store of compact sequences (1, 2 or 4), or 0.
    unsigned width() const { return compact_.width; }
    bool compact() const { return compact_.width != 0; }
    /// Whether the rows are float64 coordinates in place (row()): neither float32 nor compact.
    bool inPlace() const { return !single_ && compact_.width == 0; }

    /// A compact store's row, as stored.
    CompactRow compactRow(Slot slot) const {
        return CompactRow{static_cast<const char*>(compact_.data()) + start(slot) * compact_.width, rowSize(slot),
                          compact_.width};
    }
    /// A float64 store's row, in place.
    const double* row(Slot slot) const { return values_.data() + start(slot); }
    /// A float32 store's row, in place.
    const float* singleRow(Slot slot) const { return singles_.data() + start(slot); }
    /// A row as float64: in place for a float64 store, else widened into `buffer` (which it
    /// then holds until the buffer's next use).
    const double* widened(Slot slot, std::vector<double>& buffer) const {
        if (inPlace()) return row(slot);
        buffer.resize(rowSize(slot));
        copyRow(slot, buffer.data());
        return buffer.data();
    }
    /// rows[i] and sizes[i] for the stored points slotAt(i), i < count, as float64: in place
    /// for a float64 store, else widened one after the other into `buffer`.
    template <class SlotAt>
    void widenedRows(std::size_t count, SlotAt slotAt, std::vector<const double*>& rows, std::vector<std::size_t>& sizes,
                     std::vector<double>& buffer) const {
        rows.resize(count);
        sizes.resize(count);
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            sizes[i] = rowSize(slotAt(i));
            total += sizes[i];
        }
        if (inPlace()) {
            for (std::size_t i = 0; i < count; ++i) rows[i] = row(slotAt(i));
            return;
        }
        buffer.resize(total);
        double* into = buffer.data();
        for (std::size_t i = 0; i < count; ++i) {
            copyRow(slotAt(i), into);
            rows[i] = into;
            into += sizes[i];
        }
    }
    /// compactRows[i] = compactRow(slotAt(i)) for i < count, in a compact store.
    template <class SlotAt>
    void compactRows(std::size_t count, SlotAt slotAt, std::vector<CompactRow>& rows) const {
        rows.resize(count);
        for (std::size_t i = 0; i < count; ++i) rows[i] = compactRow(slotAt(i));
    }
    /// Copies a row's coordinates to out[0 .. rowSize(slot)), as float64.
    void copyRow(Slot slot, double* out) const {
        if (compact())
            compactRow(slot).widen(out);
        else if (single_)
            std::copy(singleRow(slot), singleRow(slot) + rowSize(slot), out);
        else
            std::copy(row(slot), row(slot) + rowSize(slot), out);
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

    /// Appends `count` points with identifiers ids[0..count) (with no ids: firstId,
    /// firstId + 1, ... in order): `values` holds their
    /// coordinates in order, and `offsets` (count + 1 ascending entries from 0, for a store of
    /// dimension 0; null otherwise) where each begins. On failure nothing changes.
    /// Value is the store's own type, or double for a float32 store, whose copy then rounds
    /// each coordinate to the nearest float32 (std::invalid_argument for float into a float64
    /// store).
    template <typename Value>
    void append(const Value* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
                const Id* ids, Id firstId = 0);
    /// Drops the points from slot `rows` on (the ones a failed addition appended).
    void truncate(std::size_t rows) noexcept;
    /// Lays the store out anew: new slot i holds the point of old slot order[i]; the points of
    /// slots missing from `order` are dropped. Returns each old slot's new slot (kNoSlot for a
    /// dropped one). On failure nothing changes. Points of one length move in place (no
    /// second copy of the store); points of any length are copied, by up to `workers` threads.
    std::vector<Slot> reorder(const std::vector<Slot>& order, std::size_t workers = 1);
    /// The slots in identifier order.
    const StoredArray<Slot>& slotsById() const { return byId_; }

    /// Bytes held for the points.
    std::size_t bytes() const {
        return values_.capacity() * sizeof(double) + singles_.capacity() * sizeof(float) + compact_.capacityBytes() +
               offsets_.capacity() * sizeof(std::uint64_t) +
               ids_.capacity() * sizeof(Id) + byId_.capacity() * sizeof(Slot);
    }

    // For saving and loading the store whole.
    const StoredArray<double>& values() const { return values_; }
    const StoredArray<float>& singles() const { return singles_; }
    const CompactValues& compactValues() const { return compact_; }
    const std::vector<std::uint64_t>& offsets() const { return offsets_; }
    const StoredArray<Id>& ids() const { return ids_; }
    /// Whether the coordinates or identifiers are read in place from memory kept elsewhere.
    bool borrowed() const {
        return values_.borrowed() || singles_.borrowed() || compact_.borrowed() || ids_.borrowed();
    }
    /// Replaces the contents (ids: each slot's identifier, non-negative, in any order; the
    /// caller sees that no two rows that count share one). `byId`, when not empty, is the
    /// slots in identifier order as saved with them (checked, in O(rows)); else it is sorted
    /// anew. Returns whether a saved order showed every identifier distinct (false: not
    /// known). Checks on up to `workers` threads. Throws std::invalid_argument when they do not
    /// fit together.
    bool assign(StoredArray<double> values, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                StoredArray<Slot> byId = {}, std::size_t workers = 1);
    /// The same for a float32 store.
    bool assign(StoredArray<float> singles, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                StoredArray<Slot> byId = {}, std::size_t workers = 1);
    /// The same for a float64 store of sequences, from compact values (any values of the width).
    bool assign(CompactValues values, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                StoredArray<Slot> byId = {}, std::size_t workers = 1);

private:
    /// Where a row begins in the values.
    std::size_t start(Slot slot) const { return dimension_ != 0 ? std::size_t(slot) * dimension_ : offsets_[slot]; }
    /// Checks the offsets and ids against `valueCount` values and lists the slots by id (the
    /// saved list `byId`, checked, when it is not empty).
    StoredArray<Slot> checkedLayout(std::size_t valueCount, std::vector<std::uint64_t>& offsets,
                                    const StoredArray<Id>& ids, StoredArray<Slot> byId, bool& distinct,
                                    std::size_t workers) const;
    template <typename Value>
    StoredArray<Value>& valuesOf();
    /// append() into the values of type Stored.
    template <typename Stored, typename Value>
    void appendTo(const Value* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
                  const Id* ids, Id firstId);
    /// Makes the values those of `width` (1, 2 or 4; 0: float64), which holds every stored
    /// value: copied first, so that on failure nothing changes.
    void widenTo(unsigned width);
    template <typename Wider>
    void widenInto(StoredArray<Wider>& into);
    template <typename Value>
    bool assignValues(StoredArray<Value> values, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                      StoredArray<Slot> byId, std::size_t workers);
    /// Points of one length: the kept rows moved to their new slots where they are, cycle by
    /// cycle (`read`, `placed` and `held`, allocated by the caller, make this unable to fail).
    template <typename Value>
    void gatherInPlace(std::vector<Value>& values, std::vector<Id>& ids, const std::vector<Slot>& order, const std::vector<bool>& read,
                       std::vector<bool>& placed, std::vector<Value>& held) noexcept;
    /// Points of any length: the kept rows' coordinates in the new order (and their ids into
    /// `ids`, each old slot's new slot into `moved`), copied by up to `workers` threads.
    template <typename Value>
    std::vector<Value> reordered(const StoredArray<Value>& from, const std::vector<Slot>& order,
                                 const std::vector<std::uint64_t>& offsets, std::size_t keptValues,
                                 std::vector<Id>& ids, std::vector<Slot>& moved, std::size_t workers) const;

    std::size_t dimension_;
    bool single_;
    /// The coordinates of a float64 store (empty for a float32 one or a compact one), of a
    /// float32 store, and of a compact one.
    StoredArray<double> values_;
    StoredArray<float> singles_;
    CompactValues compact_;
    /// For dimension 0: rows() + 1 entries, the start of each point and the end of the last.
    std::vector<std::uint64_t> offsets_;
    /// The identifier of each slot.
    StoredArray<Id> ids_;
    /// Every slot, in identifier order.
    StoredArray<Slot> byId_;
};

}  // namespace proxim
