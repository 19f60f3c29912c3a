#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace proxim {

/// One distance bound per sibling slot of a node, all starting at the same value: +inf for
/// lower bounds (no distance below it yet), -inf for upper bounds.
///
/// Storage is allocated only when a bound is first moved, so a node that asks for many slots
/// and never uses them (the root, whose bounds are never updated) costs nothing per slot.
///
/// Kept as Value: double, or float for half the memory, each bound then rounded outward (a
/// lower bound down, an upper one up), so that it still holds for every distance it covers
/// and a search prunes nothing it must not.
///
/// A tree holds two per node: 16 bytes each besides the bounds themselves.
template <typename Value>
class BasicBoundVector {
public:
    /// initial: +inf (lower bounds) or -inf (upper bounds).
    BasicBoundVector(std::size_t length, double initial)
        : length_(static_cast<std::uint32_t>(length)), lower_(initial > 0) {}

    std::size_t size() const { return length_; }

    double operator[](std::size_t slot) const { return values_ ? double(values_[slot]) : initial(); }

    // A distance that is not a number fails every comparison, so it would leave the bound
    // where it was and the point outside it. It says nothing about where the point lies: the
    // bound then gives up (to -inf or +inf), so no search can prune the point away by it.

    void lowerTo(std::size_t slot, double d) {
        if (std::isnan(d)) d = -std::numeric_limits<double>::infinity();
        if (d < (*this)[slot]) materialise()[slot] = roundedDown(d);
    }

    void raiseTo(std::size_t slot, double d) {
        if (std::isnan(d)) d = std::numeric_limits<double>::infinity();
        if (d > (*this)[slot]) materialise()[slot] = roundedUp(d);
    }

    /// Replaces every bound (the loaders set them from a file), rounded outward.
    void assign(const std::vector<double>& values) { assign(values.data(), values.data() + values.size()); }
    void assign(const double* first, const double* last) {
        const std::size_t count = static_cast<std::size_t>(last - first);
        std::unique_ptr<Value[]> kept(new Value[count]);
        for (std::size_t i = 0; i < count; ++i) kept[i] = lower_ ? roundedDown(first[i]) : roundedUp(first[i]);
        values_ = std::move(kept);
        length_ = static_cast<std::uint32_t>(count);
    }

    /// The largest Value not above d, and the smallest not below it.
    static Value roundedDown(double d) {
        Value v = static_cast<Value>(d);
        if (double(v) > d) v = std::nextafter(v, -std::numeric_limits<Value>::infinity());
        return v;
    }
    static Value roundedUp(double d) {
        Value v = static_cast<Value>(d);
        if (double(v) < d) v = std::nextafter(v, std::numeric_limits<Value>::infinity());
        return v;
    }

private:
    double initial() const {
        return lower_ ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    Value* materialise() {
        if (!values_) {
            std::unique_ptr<Value[]> values(new Value[length_]);
            std::fill(values.get(), values.get() + length_, static_cast<Value>(initial()));
            values_ = std::move(values);
        }
        return values_.get();
    }

    std::unique_ptr<Value[]> values_;
    std::uint32_t length_;
    bool lower_;
};

using BoundVector = BasicBoundVector<double>;

}  // namespace proxim
