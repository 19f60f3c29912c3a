#include "index/point_store.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace proxim {

PointStore::Slot PointStore::find(Id id) const {
    const auto found =
        std::lower_bound(byId_.begin(), byId_.end(), id, [this](Slot slot, Id wanted) { return ids_[slot] < wanted; });
    if (found == byId_.end() || ids_[*found] != id) return kNoSlot;
    return *found;
}

void PointStore::append(const double* values, std::size_t valueCount, const std::int64_t* offsets,
                        std::size_t count, Id firstId) {
    // Room first: once every vector has its capacity, nothing below can fail.
    values_.reserve(values_.size() + valueCount);
    ids_.reserve(ids_.size() + count);
    byId_.reserve(byId_.size() + count);
    if (dimension_ == 0) offsets_.reserve(offsets_.size() + count);
    const std::uint64_t base = values_.size();
    values_.insert(values_.end(), values, values + valueCount);
    if (dimension_ == 0)
        for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(base + static_cast<std::uint64_t>(offsets[i]));
    for (std::size_t i = 0; i < count; ++i) {
        byId_.push_back(static_cast<Slot>(ids_.size()));
        ids_.push_back(firstId + static_cast<Id>(i));
    }
}

void PointStore::truncate(std::size_t rows) noexcept {
    if (rows >= ids_.size()) return;
    // The slots from `rows` on hold the largest identifiers: they end the identifier order.
    byId_.resize(byId_.size() - (ids_.size() - rows));
    ids_.resize(rows);
    if (dimension_ != 0) {
        values_.resize(rows * dimension_);
    } else {
        values_.resize(offsets_[rows]);
        offsets_.resize(rows + 1);
    }
}

std::vector<PointStore::Slot> PointStore::reorder(const std::vector<Slot>& order) {
    std::vector<Slot> moved(ids_.size(), kNoSlot);
    std::size_t keptValues = 0;
    for (Slot from : order) keptValues += rowSize(from);
    std::vector<double> values;
    std::vector<std::uint64_t> offsets;
    std::vector<Id> ids;
    std::vector<Slot> byId;
    values.reserve(keptValues);
    ids.reserve(order.size());
    byId.reserve(order.size());
    if (dimension_ == 0) {
        offsets.reserve(order.size() + 1);
        offsets.push_back(0);
    }
    for (Slot from : order) {
        moved[from] = static_cast<Slot>(ids.size());
        values.insert(values.end(), row(from), row(from) + rowSize(from));
        if (dimension_ == 0) offsets.push_back(values.size());
        ids.push_back(ids_[from]);
    }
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
    std::sort(byId.begin(), byId.end(), [&](Slot a, Slot b) { return ids[a] < ids[b]; });
    for (std::size_t i = 0; i < rows; ++i)
        if (ids[byId[i]] < 0 || (i > 0 && ids[byId[i]] == ids[byId[i - 1]]))
            throw std::invalid_argument("the identifiers are not distinct non-negative numbers");
    values_ = std::move(values);
    offsets_ = std::move(offsets);
    if (dimension_ == 0 && offsets_.empty()) offsets_.push_back(0);
    ids_ = std::move(ids);
    byId_ = std::move(byId);
}

}  // namespace proxim
