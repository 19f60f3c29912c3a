#include "index/point_store.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "index/parallel_for.h"

namespace proxim {

void PointStore::append(const double* values, std::size_t valueCount, const std::int64_t* offsets,
                        std::size_t count, const Id* ids) {
    // The new rows in identifier order, and whether they simply follow the stored ones (ids
    // handed out in order): then the list grows at its end, else it is merged.
    const Slot firstSlot = static_cast<Slot>(ids_.size());
    bool follows = byId_.empty() || count == 0 || ids[0] > ids_[byId_.back()];
    for (std::size_t i = 1; follows && i < count; ++i) follows = ids[i - 1] < ids[i];
    std::vector<Slot> newById;
    if (!follows) {
        newById.resize(count);
        std::iota(newById.begin(), newById.end(), firstSlot);
        std::stable_sort(newById.begin(), newById.end(),
                         [&](Slot a, Slot b) { return ids[a - firstSlot] < ids[b - firstSlot]; });
    }
    // Room first: once every vector has its capacity, nothing below can fail.
    values_.reserve(values_.size() + valueCount);
    ids_.reserve(ids_.size() + count);
    byId_.reserve(byId_.size() + count);
    if (dimension_ == 0) offsets_.reserve(offsets_.size() + count);
    const std::uint64_t base = values_.size();
    values_.insert(values_.end(), values, values + valueCount);
    if (dimension_ == 0)
        for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(base + static_cast<std::uint64_t>(offsets[i]));
    ids_.insert(ids_.end(), ids, ids + count);
    if (follows) {
        for (std::size_t i = 0; i < count; ++i) byId_.push_back(static_cast<Slot>(firstSlot + i));
    } else {
        const std::size_t before = byId_.size();
        byId_.insert(byId_.end(), newById.begin(), newById.end());
        // Falls back to a merge without a buffer when none can be had: it does not throw.
        std::inplace_merge(byId_.begin(), byId_.begin() + static_cast<std::ptrdiff_t>(before), byId_.end(),
                           [this](Slot a, Slot b) { return ids_[a] < ids_[b]; });
    }
}

void PointStore::truncate(std::size_t rows) noexcept {
    if (rows >= ids_.size()) return;
    // The slots from `rows` on may hold any identifiers: they leave the identifier order
    // wherever they are in it.
    byId_.erase(std::remove_if(byId_.begin(), byId_.end(), [rows](Slot slot) { return slot >= rows; }),
                byId_.end());
    ids_.resize(rows);
    if (dimension_ != 0) {
        values_.resize(rows * dimension_);
    } else {
        values_.resize(offsets_[rows]);
        offsets_.resize(rows + 1);
    }
}

std::vector<PointStore::Slot> PointStore::reorder(const std::vector<Slot>& order, std::size_t workers) {
    std::vector<Slot> moved(ids_.size(), kNoSlot);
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
    std::vector<double> values(keptValues);
    std::vector<Id> ids(order.size());
    std::vector<Slot> byId;
    byId.reserve(order.size());
    // The rows are read in the tree's order, all over the old store: the copying is bound by
    // memory latency, so it is shared out between the threads, each a range of new slots.
    const std::size_t parts = workers > 1 && order.size() >= kParallelRows ? 4 * workers : 1;
    parallelFor(parts, workers, [&](std::size_t part, std::size_t) {
        const std::size_t first = part * order.size() / parts;
        const std::size_t last = (part + 1) * order.size() / parts;
        for (std::size_t to = first; to < last; ++to) {
            const Slot from = order[to];
            moved[from] = static_cast<Slot>(to);
            const double* source = row(from);
            std::copy(source, source + rowSize(from), values.data() + (dimension_ != 0 ? to * dimension_ : offsets[to]));
            ids[to] = ids_[from];
        }
    });
    for (Slot slot : byId_)
        if (moved[slot] != kNoSlot) byId.push_back(moved[slot]);
    values_.swap(values);
    offsets_.swap(offsets);
    ids_.swap(ids);
    byId_.swap(byId);
    return moved;
}

void PointStore::assign(std::vector<double> values, std::vector<std::uint64_t> offsets, std::vector<Id> ids) {
    const std::size_t rows = ids.size();
    if (rows >= kNoSlot) throw std::invalid_argument("too many points");
    if (dimension_ != 0) {
        if (!offsets.empty()) throw std::invalid_argument("offsets given for points of a fixed length");
        if (values.size() / dimension_ != rows || values.size() % dimension_ != 0)
            throw std::invalid_argument("the coordinates do not make " + std::to_string(rows) + " points");
    } else {
        if (offsets.size() != rows + 1 || offsets.front() != 0 || offsets.back() != values.size())
            throw std::invalid_argument("the offsets do not delimit the coordinates");
        for (std::size_t i = 0; i < rows; ++i)
            if (offsets[i] > offsets[i + 1]) throw std::invalid_argument("the offsets descend");
    }
    std::vector<Slot> byId(rows);
    std::iota(byId.begin(), byId.end(), Slot(0));
    std::stable_sort(byId.begin(), byId.end(), [&](Slot a, Slot b) { return ids[a] < ids[b]; });
    if (rows != 0 && ids[byId.front()] < 0) throw std::invalid_argument("a negative identifier");
    values_ = std::move(values);
    offsets_ = std::move(offsets);
    if (dimension_ == 0 && offsets_.empty()) offsets_.push_back(0);
    ids_ = std::move(ids);
    byId_ = std::move(byId);
}

}  // namespace proxim
