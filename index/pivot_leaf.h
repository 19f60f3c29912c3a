#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace proxim {

/// A leaf's points besides its pivot, each with its distance to that pivot where it is known
/// (NaN where not: the points of a root that never split, which have no pivot distance of
/// their own). A search may skip a point by the triangle inequality before reading its
/// coordinates: |d(q, pivot) - d(p, pivot)| <= d(q, p).
///
/// The distances are kept as float32 (rounded to nearest: 4 bytes a point instead of 8); a
/// search that prunes by one allows for that rounding (kRounding). A distance beyond float32's
/// range is kept as +inf, which prunes nothing (its slack is infinite too).
///
/// Read like a std::vector of slots; a point added without its distance gets NaN.
template <typename Slot>
class PivotLeaf {
public:
    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    std::size_t capacity() const { return slots_.capacity(); }
    const Slot& operator[](std::size_t i) const { return slots_[i]; }
    Slot& operator[](std::size_t i) { return slots_[i]; }
    const Slot* begin() const { return slots_.data(); }
    const Slot* end() const { return slots_.data() + slots_.size(); }
    Slot* begin() { return slots_.data(); }
    Slot* end() { return slots_.data() + slots_.size(); }
    const Slot& front() const { return slots_.front(); }

    /// How far a kept distance may lie from the distance it stands for, relative to it: float32
    /// rounds to nearest, within half a unit in the last place, 2^-24 (twice that, for margin),
    /// plus the smallest float32 for a distance that became subnormal.
    static constexpr double kRounding = 1.0 / (1 << 23);
    static constexpr double kSmallest = std::numeric_limits<float>::denorm_min();

    double pivotDistance(std::size_t i) const { return pivotDistances_[i]; }
    const std::vector<float>& pivotDistances() const { return pivotDistances_; }
    /// A distance as a leaf keeps it.
    static float kept(double distance) {
        // (NaN, unknown, stays NaN.)
        return distance > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                            : static_cast<float>(distance);
    }

    void push_back(const Slot& slot) { pushWithDistance(slot, std::numeric_limits<double>::quiet_NaN()); }
    void pushWithDistance(const Slot& slot, double pivotDistance) {
        // Both have room before either grows, so that a failure leaves them of one length;
        // room doubles, as a vector's own growth does.
        if (slots_.size() == slots_.capacity() || pivotDistances_.size() == pivotDistances_.capacity()) {
            const std::size_t room = std::max<std::size_t>(4, 2 * slots_.size());
            slots_.reserve(room);
            pivotDistances_.reserve(room);
        }
        slots_.push_back(slot);
        pivotDistances_.push_back(kept(pivotDistance));
    }
    void reserve(std::size_t room) {
        slots_.reserve(room);
        pivotDistances_.reserve(room);
    }
    void pop_back() {
        slots_.pop_back();
        pivotDistances_.pop_back();
    }
    void erase(const Slot* position) {
        const std::size_t i = static_cast<std::size_t>(position - slots_.data());
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
        pivotDistances_.erase(pivotDistances_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    template <typename Iterator>
    void insert(const Slot* /*end*/, Iterator first, Iterator last) {
        const std::size_t count = static_cast<std::size_t>(last - first);
        slots_.reserve(slots_.size() + count);
        pivotDistances_.reserve(slots_.size() + count);
        slots_.insert(slots_.end(), first, last);
        pivotDistances_.resize(slots_.size(), std::numeric_limits<float>::quiet_NaN());
    }
    /// Replaces the contents (a loaded index): the `count` slots and their pivot distances.
    void assign(const Slot* slots, const double* pivotDistances, std::size_t count) {
        std::vector<Slot> copied(slots, slots + count);
        std::vector<float> distances(count);
        std::transform(pivotDistances, pivotDistances + count, distances.begin(), kept);
        slots_ = std::move(copied);
        pivotDistances_ = std::move(distances);
    }
    /// Gives back the room beyond the points (a built leaf keeps what it holds, not what its
    /// growth doubled to). Either may stay as it was, when memory is short: the two need not
    /// have one capacity.
    void shrink() {
        slots_.shrink_to_fit();
        pivotDistances_.shrink_to_fit();
    }
    void swap(PivotLeaf& other) noexcept {
        slots_.swap(other.slots_);
        pivotDistances_.swap(other.pivotDistances_);
    }

private:
    std::vector<Slot> slots_;
    std::vector<float> pivotDistances_;
};

}  // namespace proxim
