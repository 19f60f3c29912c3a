#pragma once

#include <cstddef>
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

    void lowerTo(std::size_t slot, double d) {
        if (d < (*this)[slot]) materialise()[slot] = d;
    }

    void raiseTo(std::size_t slot, double d) {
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
