#include "index/point_store.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace proxim {

PointStore::Slot PointStore::find(Id id) const {
    const auto found = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (found == ids_.end() || *found != id) return kNoSlot;
    return static_cast<Slot>(found - ids_.begin());
}

void PointStore::append(const double* values, std::size_t valueCount, const std::int64_t* offsets,
                        std::size_t count, Id firstId) {
    // Room first: once every vector has its capacity, nothing below can fail.
    values_.reserve(values_.size() + valueCount);
    ids_.reserve(ids_.size() + count);
    if (dimension_ == 0) offsets_.reserve(offsets_.size() + count);
    const std::uint64_t base = values_.size();
    values_.insert(values_.end(), values, values + valueCount);
    if (dimension_ == 0)
        for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(base + static_cast<std::uint64_t>(offsets[i]));
    for (std::size_t i = 0; i < count; ++i) ids_.push_back(firstId + static_cast<Id>(i));
}

void PointStore::truncate(std::size_t rows) noexcept {
    if (rows >= ids_.size()) return;
    ids_.resize(rows);
    if (dimension_ != 0) {
        values_.resize(rows * dimension_);
    } else {
        values_.resize(offsets_[rows]);
        offsets_.resize(rows + 1);
    }
}

std::vector<PointStore::Slot> PointStore::compact(const std::vector<bool>& keep) {
    std::vector<Slot> moved(ids_.size(), kNoSlot);
    std::vector<double> values;
    std::vector<std::uint64_t> offsets;
    std::vector<Id> ids;
    std::size_t kept = 0;
    std::size_t keptValues = 0;
    for (std::size_t slot = 0; slot < ids_.size(); ++slot)
        if (keep[slot]) {
            ++kept;
            keptValues += rowSize(static_cast<Slot>(slot));
        }
    values.reserve(keptValues);
    ids.reserve(kept);
    if (dimension_ == 0) {
        offsets.reserve(kept + 1);
        offsets.push_back(0);
    }
    for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
        if (!keep[slot]) continue;
        const Slot from = static_cast<Slot>(slot);
        moved[slot] = static_cast<Slot>(ids.size());
        values.insert(values.end(), row(from), row(from) + rowSize(from));
        if (dimension_ == 0) offsets.push_back(values.size());
        ids.push_back(ids_[slot]);
    }
    values_.swap(values);
    offsets_.swap(offsets);
    ids_.swap(ids);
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
    for (std::size_t i = 0; i < rows; ++i)
        if (ids[i] < 0 || (i > 0 && ids[i] <= ids[i - 1]))
            throw std::invalid_argument("the identifiers are not ascending non-negative numbers");
    values_ = std::move(values);
    offsets_ = std::move(offsets);
    if (dimension_ == 0 && offsets_.empty()) offsets_.push_back(0);
    ids_ = std::move(ids);
}

}  // namespace proxim
