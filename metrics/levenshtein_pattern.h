#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vireo::metrics {

/// One side of an edit distance, prepared for many distances to other sequences: for each
/// element value, the bit mask of the positions it holds, so that each element of the other
/// sequence costs one lookup and a few word operations (Hyyro's form of Myers' bit-parallel
/// algorithm). Gives exactly the distance vireo.metrics.levenshtein gives. For sequences of
/// 1 to 64 elements without NaN; values compare as doubles do (-0 equals 0).
class LevenshteinPattern {
public:
    static constexpr std::size_t kMaxLength = 64;

    /// Prepares for `pattern`; returns false (and prepares nothing) when it is empty, longer
    /// than kMaxLength or holds a NaN.
    bool prepare(const double* pattern, std::size_t length) {
        clear();
        if (length == 0 || length > kMaxLength) return false;
        for (std::size_t i = 0; i < length; ++i) {
            const double value = pattern[i];
            if (value != value) {
                clear();
                return false;
            }
            maskFor(value) |= std::uint64_t{1} << i;
        }
        length_ = length;
        return true;
    }

    /// The edit distance to `text`, or -1 when text holds a NaN.
    long long distance(const double* text, std::size_t n) const {
        const std::uint64_t last = std::uint64_t{1} << (length_ - 1);
        std::uint64_t positive = ~std::uint64_t{0};
        std::uint64_t negative = 0;
        long long score = static_cast<long long>(length_);
        for (std::size_t i = 0; i < n; ++i) {
            const double value = text[i];
            if (value != value) return -1;
            const std::uint64_t equal = lookup(value);
            const std::uint64_t vertical = equal | negative;
            const std::uint64_t horizontal = (((equal & positive) + positive) ^ positive) | equal;
            std::uint64_t horizontalPositive = negative | ~(horizontal | positive);
            std::uint64_t horizontalNegative = positive & horizontal;
            if (horizontalPositive & last)
                ++score;
            else if (horizontalNegative & last)
                --score;
            horizontalPositive = (horizontalPositive << 1) | 1;
            horizontalNegative <<= 1;
            positive = horizontalNegative | ~(vertical | horizontalPositive);
            negative = horizontalPositive & vertical;
        }
        return score;
    }

private:
    /// Small whole numbers (code points of Latin text) index a table; other values a list.
    static bool small(double value) { return value >= 0 && value < 256 && value == static_cast<int>(value); }

    std::uint64_t lookup(double value) const {
        if (small(value)) return table_[static_cast<int>(value)];
        for (const auto& entry : others_)
            if (entry.first == value) return entry.second;
        return 0;
    }

    std::uint64_t& maskFor(double value) {
        if (small(value)) {
            const int index = static_cast<int>(value);
            if (table_[index] == 0) used_.push_back(index);
            return table_[index];
        }
        for (auto& entry : others_)
            if (entry.first == value) return entry.second;
        others_.emplace_back(value, 0);
        return others_.back().second;
    }

    void clear() {
        for (int index : used_) table_[index] = 0;
        used_.clear();
        others_.clear();
        length_ = 0;
    }

    std::uint64_t table_[256] = {};
    std::vector<int> used_;
    std::vector<std::pair<double, std::uint64_t>> others_;
    std::size_t length_ = 0;
};

}  // namespace vireo::metrics
