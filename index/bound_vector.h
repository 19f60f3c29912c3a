#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace proxim {

/// One distance bound per sibling slot of a node, all starting at the same value.
///
/// Storage is allocated only when a bound is first moved, so a node that asks for many slots
/// and never uses them (the root, whose bounds are never updated) costs nothing per slot.
class BoundVector {
public:
    BoundVector(std::size_t length, double initial) : length_(length), initial_(initial) {}

    std::size_t size() const { return length_; }

    double operator[](std::size_t slot) const { return values_.empty() ? initial_ : values_[slot]; }

    // A distance that is not a number fails every comparison, so it would leave the bound
    // where it was and the point outside it. It says nothing about where the point lies: the
    // bound then gives up (to -inf or +inf), so no search can prune the point away by it.

    void lowerTo(std::size_t slot, double d) {
        if (std::isnan(d)) d = -std::numeric_limits<double>::infinity();
        if (d < (*this)[slot]) materialise()[slot] = d;
    }

    void raiseTo(std::size_t slot, double d) {
        if (std::isnan(d)) d = std::numeric_limits<double>::infinity();
        if (d > (*this)[slot]) materialise()[slot] = d;
    }

    /// Replaces every bound (the loader sets them from a file).
    void assign(std::vector<double> values) {
        values_ = std::move(values);
        length_ = values_.size();
    }

private:
    std::vector<double>& materialise() {
        if (values_.empty()) values_.assign(length_, initial_);
        return values_;
    }

    std::size_t length_;
    double initial_;
    std::vector<double> values_;
};

}  // namespace proxim
