#include "index/point_store.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "index/parallel_for.h"

namespace proxim {

template <>
StoredArray<double>& PointStore::valuesOf<double>() {
    return values_;
}

template <>
StoredArray<float>& PointStore::valuesOf<float>() {
    return singles_;
}

template <>
StoredArray<std::uint8_t>& PointStore::valuesOf<std::uint8_t>() {
    return compact_.narrow;
}

template <>
StoredArray<std::uint16_t>& PointStore::valuesOf<std::uint16_t>() {
    return compact_.middle;
}

template <>
StoredArray<std::uint32_t>& PointStore::valuesOf<std::uint32_t>() {
    return compact_.wide;
}

namespace {

/// The narrowest width (1, 2 or 4 bytes) of unsigned integers that holds values[0 .. count)
/// exactly, or 0 when some value is no whole number from 0 to 2**32 - 1 (or is -0.0, whose
/// sign an integer would lose).
unsigned compactWidth(const double* values, std::size_t count) {
    // One pass without an early exit (the form that vectorises): the largest value, and
    // whether any fails. NaN fails the first comparison.
    double largest = 0;
    bool fits = true;
    for (std::size_t i = 0; i < count; ++i) {
        const double value = values[i];
        fits &= value >= 0 && value < 0x1p32 && value == std::floor(value) &&
                !(value == 0 && std::signbit(value));
        largest = std::max(largest, value);
    }
    if (!fits) return 0;
    return largest < 0x1p8 ? 1 : largest < 0x1p16 ? 2 : 4;
}

/// The float nearest to v, ties to even, as the processor rounds; a finite v beyond float's
/// range, which a plain conversion leaves undefined, rounds as a wider exponent would (to the
/// largest float, or to infinity from half an ulp above it).
float roundedToFloat(double v) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (!(std::fabs(v) > kLargest)) return static_cast<float>(v);
    const double halfUlp = std::ldexp(1.0, std::numeric_limits<float>::max_exponent - std::numeric_limits<float>::digits - 1);
    const float far = std::fabs(v) < kLargest + halfUlp ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return std::signbit(v) ? -far : far;
}

}  // namespace

template <typename Value>
void PointStore::append(const Value* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
                        const Id* ids, Id firstId) {
    // A float32 store rounds float64 coordinates as it copies them (to the nearest float32,
    // as NumPy's astype does), so that the caller needs no rounded copy of a whole batch.
    if (single_) return appendTo<float>(values, valueCount, offsets, count, ids, firstId);
    if constexpr (std::is_same<Value, double>::value) {
        if (compact()) {
            // An empty store takes the width of its first values; else it only widens.
            const unsigned needed = compactWidth(values, valueCount);
            if (ids_.empty()) {
                values_ = StoredArray<double>();
                compact_ = CompactValues{};
                compact_.width = needed;
            } else if (needed == 0 || needed > compact_.width) {
                widenTo(needed);
            }
        }
        switch (compact_.width) {
            case 1: return appendTo<std::uint8_t>(values, valueCount, offsets, count, ids, firstId);
            case 2: return appendTo<std::uint16_t>(values, valueCount, offsets, count, ids, firstId);
            case 4: return appendTo<std::uint32_t>(values, valueCount, offsets, count, ids, firstId);
        }
        appendTo<double>(values, valueCount, offsets, count, ids, firstId);
    } else {
        throw std::invalid_argument("a float64 store takes float64 coordinates");
    }
}

template <typename Stored, typename Value>
void PointStore::appendTo(const Value* values, std::size_t valueCount, const std::int64_t* offsets, std::size_t count,
                          const Id* ids, Id firstId) {
    // Borrowed arrays become the store's own first (a copy that, failing, changes nothing).
    std::vector<Stored>& stored = valuesOf<Stored>().writable();
    std::vector<Id>& storedIds = ids_.writable();
    std::vector<Slot>& byId = byId_.writable();
    // The new rows in identifier order, and whether they simply follow the stored ones (ids
    // handed out in order): then the list grows at its end, else it is merged.
    const Slot firstSlot = static_cast<Slot>(storedIds.size());
    // Identifiers handed out in order need no list of their own (it would be 8 bytes a point
    // more at the peak of a large build).
    const auto idAt = [ids, firstId](std::size_t i) { return ids != nullptr ? ids[i] : firstId + static_cast<Id>(i); };
    bool follows = byId.empty() || count == 0 || idAt(0) > storedIds[byId.back()];
    for (std::size_t i = 1; follows && ids != nullptr && i < count; ++i) follows = ids[i - 1] < ids[i];
    std::vector<Slot> newById;
    if (!follows) {
        newById.resize(count);
        std::iota(newById.begin(), newById.end(), firstSlot);
        std::stable_sort(newById.begin(), newById.end(),
                         [&](Slot a, Slot b) { return idAt(a - firstSlot) < idAt(b - firstSlot); });
    }
    // Room first: once every vector has its capacity, nothing below can fail. The first
    // addition reserves exactly what it needs; later ones grow by half at least, so that adding
    // point by point stays linear without a doubling's slack.
    const auto room = [](std::size_t held, std::size_t capacity, std::size_t added) {
        const std::size_t needed = held + added;
        return needed <= capacity ? capacity : std::max(needed, held + held / 2);
    };
    stored.reserve(room(stored.size(), stored.capacity(), valueCount));
    storedIds.reserve(room(storedIds.size(), storedIds.capacity(), count));
    byId.reserve(room(byId.size(), byId.capacity(), count));
    if (dimension_ == 0) offsets_.reserve(room(offsets_.size(), offsets_.capacity(), count));
    const std::uint64_t base = stored.size();
    if constexpr (std::is_same<Stored, Value>::value) {
        stored.insert(stored.end(), values, values + valueCount);
    } else if constexpr (std::is_same<Stored, float>::value) {
        for (std::size_t i = 0; i < valueCount; ++i) stored.push_back(roundedToFloat(values[i]));
    } else {
        // Whole numbers that the width holds (compactWidth): exact.
        for (std::size_t i = 0; i < valueCount; ++i) stored.push_back(static_cast<Stored>(values[i]));
    }
    if (dimension_ == 0)
        for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(base + static_cast<std::uint64_t>(offsets[i]));
    if (ids != nullptr) {
        storedIds.insert(storedIds.end(), ids, ids + count);
    } else {
        for (std::size_t i = 0; i < count; ++i) storedIds.push_back(firstId + static_cast<Id>(i));
    }
    if (follows) {
        for (std::size_t i = 0; i < count; ++i) byId.push_back(static_cast<Slot>(firstSlot + i));
    } else {
        const std::size_t before = byId.size();
        byId.insert(byId.end(), newById.begin(), newById.end());
        // Falls back to a merge without a buffer when none can be had: it does not throw.
        std::inplace_merge(byId.begin(), byId.begin() + static_cast<std::ptrdiff_t>(before), byId.end(),
                           [&storedIds](Slot a, Slot b) { return storedIds[a] < storedIds[b]; });
    }
}

template <typename Wider>
void PointStore::widenInto(StoredArray<Wider>& into) {
    std::vector<Wider> wider;
    compact_.visit([&](const auto& from) { wider.assign(from.begin(), from.end()); });
    into = StoredArray<Wider>(std::move(wider));
}

void PointStore::widenTo(unsigned width) {
    // The copy at the new width is made before anything changes; the rest cannot fail.
    CompactValues widened;
    widened.width = width;
    StoredArray<double> values;
    switch (width) {
        case 2: widenInto(widened.middle); break;
        case 4: widenInto(widened.wide); break;
        default: widenInto(values); break;
    }
    values_.swap(values);
    std::swap(compact_, widened);
}

template void PointStore::append<double>(const double*, std::size_t, const std::int64_t*, std::size_t, const Id*, Id);
template void PointStore::append<float>(const float*, std::size_t, const std::int64_t*, std::size_t, const Id*, Id);

void PointStore::truncate(std::size_t rows) noexcept {
    if (rows >= ids_.size()) return;
    // Only rows that an addition appended are dropped: the arrays are the store's own.
    // The slots from `rows` on may hold any identifiers: they leave the identifier order
    // wherever they are in it.
    std::vector<Slot>& byId = byId_.writable();
    byId.erase(std::remove_if(byId.begin(), byId.end(), [rows](Slot slot) { return slot >= rows; }), byId.end());
    ids_.writable().resize(rows);
    const std::size_t kept = dimension_ != 0 ? rows * dimension_ : offsets_[rows];
    // A store that an addition widened stays at its new width: the rows kept hold the same
    // values, and may take that addition's values again.
    if (single_)
        singles_.writable().resize(kept);
    else if (compact_.width == 1)
        compact_.narrow.writable().resize(kept);
    else if (compact_.width == 2)
        compact_.middle.writable().resize(kept);
    else if (compact_.width == 4)
        compact_.wide.writable().resize(kept);
    else
        values_.writable().resize(kept);
    if (dimension_ == 0) offsets_.resize(rows + 1);
}

template <typename Value>
std::vector<Value> PointStore::reordered(const StoredArray<Value>& from, const std::vector<Slot>& order,
                                         const std::vector<std::uint64_t>& offsets, std::size_t keptValues,
                                         std::vector<Id>& ids, std::vector<Slot>& moved, std::size_t workers) const {
    std::vector<Value> values(keptValues);
    // The rows are read in the tree's order, all over the old store: the copying is bound by
    // memory latency, so it is shared out between the threads, each a range of new slots.
    const std::size_t parts = workers > 1 && order.size() >= kParallelRows ? 4 * workers : 1;
    parallelFor(parts, workers, [&](std::size_t part, std::size_t) {
        const std::size_t first = part * order.size() / parts;
        const std::size_t last = (part + 1) * order.size() / parts;
        for (std::size_t to = first; to < last; ++to) {
            const Slot slot = order[to];
            moved[slot] = static_cast<Slot>(to);
            const Value* source = from.data() + start(slot);
            std::copy(source, source + rowSize(slot), values.data() + (dimension_ != 0 ? to * dimension_ : offsets[to]));
            ids[to] = ids_[slot];
        }
    });
    return values;
}

template <typename Value>
void PointStore::gatherInPlace(std::vector<Value>& values, std::vector<Id>& ids, const std::vector<Slot>& order,
                               const std::vector<bool>& read, std::vector<bool>& placed,
                               std::vector<Value>& held) noexcept {
    // New slot `to` takes old row order[to]: each old row is read once, by one new slot, so
    // the moves form paths and cycles. A path begins at a slot whose old row is dropped (it
    // may be overwritten at once) and ends at a row beyond the kept ones; a cycle needs one
    // row held aside. Paths first, then the cycles left.
    const std::size_t kept = order.size();
    const std::size_t d = dimension_;
    Value* data = values.data();
    const auto walk = [&](std::size_t start, bool cycle) {
        Id heldId = 0;
        if (cycle) {
            std::copy(data + start * d, data + (start + 1) * d, held.data());
            heldId = ids[start];
        }
        for (std::size_t to = start;;) {
            const std::size_t from = order[to];
            placed[to] = true;
            if (cycle && from == start) {
                std::copy(held.begin(), held.end(), data + to * d);
                ids[to] = heldId;
                return;
            }
            std::copy(data + from * d, data + (from + 1) * d, data + to * d);
            ids[to] = ids[from];
            if (from >= kept) return;
            to = from;
        }
    };
    // A slot below `kept` heads a path when no new slot reads its old row (`read`: the rows
    // some new slot reads). A walk from a head never meets another head.
    for (std::size_t slot = 0; slot < kept; ++slot)
        if (!read[slot]) walk(slot, false);
    for (std::size_t slot = 0; slot < kept; ++slot)
        if (!placed[slot]) walk(slot, true);
}

std::vector<PointStore::Slot> PointStore::reorder(const std::vector<Slot>& order, std::size_t workers) {
    std::vector<Slot> moved(ids_.size(), kNoSlot);
    if (dimension_ != 0) {
        // The rows move in place, in arrays of the store's own (a borrowed one is copied now,
        // before anything changes).
        std::vector<double>& values = values_.writable();
        std::vector<float>& singles = singles_.writable();
        std::vector<Id>& ids = ids_.writable();
        std::vector<Slot>& byId = byId_.writable();
        // In place: a copy of the store would double the memory at the end of every build.
        std::vector<bool> placed(order.size(), false);
        std::vector<bool> read(order.size(), false);
        std::vector<double> heldValues(single_ ? 0 : dimension_);
        std::vector<float> heldSingles(single_ ? dimension_ : 0);
        for (std::size_t to = 0; to < order.size(); ++to) {
            moved[order[to]] = static_cast<Slot>(to);
            if (order[to] < order.size()) read[order[to]] = true;
        }
        std::size_t keptById = 0;
        for (Slot slot : byId)
            if (moved[slot] != kNoSlot) byId[keptById++] = moved[slot];
        if (single_)
            gatherInPlace(singles, ids, order, read, placed, heldSingles);
        else
            gatherInPlace(values, ids, order, read, placed, heldValues);
        byId.resize(keptById);
        ids.resize(order.size());
        if (single_)
            singles.resize(order.size() * dimension_);
        else
            values.resize(order.size() * dimension_);
        // Rows dropped (a purge): their room goes back, where it is worth a copy.
        const auto fit = [](auto& vector) {
            if (vector.capacity() > vector.size() + vector.size() / 4) vector.shrink_to_fit();
        };
        fit(values);
        fit(singles);
        fit(ids);
        fit(byId);
        return moved;
    }
    // Where each kept row begins in the new values: rows of one length need no table.
    std::vector<std::uint64_t> offsets;
    std::size_t keptValues = 0;
    if (dimension_ == 0) {
        offsets.reserve(order.size() + 1);
        offsets.push_back(0);
        for (Slot from : order) offsets.push_back(offsets.back() + rowSize(from));
        keptValues = offsets.back();
    } else {
        keptValues = order.size() * dimension_;
    }
    std::vector<Id> ids(order.size());
    StoredArray<double> values;
    StoredArray<float> singles;
    CompactValues compact;
    compact.width = compact_.width;
    if (single_)
        singles = reordered(singles_, order, offsets, keptValues, ids, moved, workers);
    else if (compact_.width == 1)
        compact.narrow = reordered(compact_.narrow, order, offsets, keptValues, ids, moved, workers);
    else if (compact_.width == 2)
        compact.middle = reordered(compact_.middle, order, offsets, keptValues, ids, moved, workers);
    else if (compact_.width == 4)
        compact.wide = reordered(compact_.wide, order, offsets, keptValues, ids, moved, workers);
    else
        values = reordered(values_, order, offsets, keptValues, ids, moved, workers);
    std::vector<Slot> kept;
    kept.reserve(order.size());
    for (Slot slot : byId_)
        if (moved[slot] != kNoSlot) kept.push_back(moved[slot]);
    StoredArray<Slot> byId(std::move(kept));
    StoredArray<Id> newIds(std::move(ids));
    values_.swap(values);
    singles_.swap(singles);
    std::swap(compact_, compact);
    offsets_.swap(offsets);
    ids_.swap(newIds);
    byId_.swap(byId);
    return moved;
}

StoredArray<PointStore::Slot> PointStore::checkedLayout(std::size_t valueCount, std::vector<std::uint64_t>& offsets,
                                                        const StoredArray<Id>& ids, StoredArray<Slot> byId,
                                                        bool& distinct, std::size_t workers) const {
    distinct = false;
    const std::size_t rows = ids.size();
    if (rows >= kNoSlot) throw std::invalid_argument("too many points");
    if (dimension_ != 0) {
        if (!offsets.empty()) throw std::invalid_argument("offsets given for points of a fixed length");
        if (valueCount / dimension_ != rows || valueCount % dimension_ != 0)
            throw std::invalid_argument("the coordinates do not make " + std::to_string(rows) + " points");
    } else {
        if (offsets.size() != rows + 1 || offsets.front() != 0 || offsets.back() != valueCount)
            throw std::invalid_argument("the offsets do not delimit the coordinates");
        for (std::size_t i = 0; i < rows; ++i)
            if (offsets[i] > offsets[i + 1]) throw std::invalid_argument("the offsets descend");
    }
    if (!byId.empty()) {
        // A saved order: every slot once, in ascending identifiers (ties in either order).
        if (byId.size() != rows) throw std::invalid_argument("the identifier order does not list every point");
        // The identifiers are read all over the store, in the order of the list: bound by
        // memory latency, so shared out between threads in runs, each read well ahead of its
        // use to keep many under way at once. Each slot is claimed once on the way.
        constexpr std::size_t kAhead = 16;
        constexpr std::size_t kRun = 1 << 16;
        std::vector<std::atomic<std::uint8_t>> listed(rows);
        std::atomic<bool> twice{false};
        std::atomic<bool> sorted{true};
        std::atomic<bool> allDistinct{true};
        parallelFor((rows + kRun - 1) / kRun, workers, [&](std::size_t run, std::size_t) {
            const std::size_t first = run * kRun;
            const std::size_t last = std::min(rows, first + kRun);
            for (std::size_t i = first; i < last; ++i) {
                const Slot slot = byId[i];
                if (slot >= rows || listed[slot].exchange(1, std::memory_order_relaxed) != 0) {
                    twice.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            // Each run from the last entry of the one before it.
            Id previous = ids[byId[first == 0 ? 0 : first - 1]];
            bool distinctHere = true;
            for (std::size_t i = first == 0 ? 1 : first; i < last; ++i) {
#if defined(__GNUC__)
                if (i + kAhead < last) __builtin_prefetch(ids.data() + byId[i + kAhead]);
#endif
                const Id id = ids[byId[i]];
                if (id < previous) {
                    sorted.store(false, std::memory_order_relaxed);
                    return;
                }
                distinctHere = distinctHere && id != previous;
                previous = id;
            }
            if (!distinctHere) allDistinct.store(false, std::memory_order_relaxed);
        });
        if (twice.load()) throw std::invalid_argument("the identifier order lists a point twice");
        if (!sorted.load()) throw std::invalid_argument("the identifier order is not sorted");
        distinct = allDistinct.load();
    } else {
        std::vector<Slot> sortedById(rows);
        std::iota(sortedById.begin(), sortedById.end(), Slot(0));
        std::stable_sort(sortedById.begin(), sortedById.end(), [&](Slot a, Slot b) { return ids[a] < ids[b]; });
        byId = StoredArray<Slot>(std::move(sortedById));
    }
    if (rows != 0 && ids[byId.front()] < 0) throw std::invalid_argument("a negative identifier");
    return byId;
}

template <typename Value>
bool PointStore::assignValues(StoredArray<Value> values, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                              StoredArray<Slot> byId, std::size_t workers) {
    if (single_ != std::is_same<Value, float>::value)
        throw std::invalid_argument(single_ ? "float64 coordinates for a float32 store"
                                            : "float32 coordinates for a float64 store");
    bool distinct = false;
    byId = checkedLayout(values.size(), offsets, ids, std::move(byId), distinct, workers);
    // Loaded float64 values stay float64 (a compact copy would lose reading them in place).
    if (std::is_same<Value, double>::value) compact_ = CompactValues{};
    valuesOf<Value>().swap(values);
    offsets_ = std::move(offsets);
    if (dimension_ == 0 && offsets_.empty()) offsets_.push_back(0);
    ids_.swap(ids);
    byId_ = std::move(byId);
    return distinct;
}

bool PointStore::assign(StoredArray<double> values, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                        StoredArray<Slot> byId, std::size_t workers) {
    return assignValues(std::move(values), std::move(offsets), std::move(ids), std::move(byId), workers);
}

bool PointStore::assign(CompactValues values, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                        StoredArray<Slot> byId, std::size_t workers) {
    if (dimension_ != 0 || single_) throw std::invalid_argument("compact values are for float64 points of any length");
    if (values.width != 1 && values.width != 2 && values.width != 4)
        throw std::invalid_argument("compact values of " + std::to_string(values.width) + " bytes");
    bool distinct = false;
    byId = checkedLayout(values.size(), offsets, ids, std::move(byId), distinct, workers);
    values_ = StoredArray<double>();
    std::swap(compact_, values);
    offsets_ = std::move(offsets);
    if (offsets_.empty()) offsets_.push_back(0);
    ids_.swap(ids);
    byId_ = std::move(byId);
    return distinct;
}

bool PointStore::assign(StoredArray<float> singles, std::vector<std::uint64_t> offsets, StoredArray<Id> ids,
                        StoredArray<Slot> byId, std::size_t workers) {
    return assignValues(std::move(singles), std::move(offsets), std::move(ids), std::move(byId), workers);
}

}  // namespace proxim
