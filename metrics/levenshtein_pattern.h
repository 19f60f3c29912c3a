#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vireo::metrics {

/// Hyyro's form of Myers' bit-parallel edit distance, over a first sequence of 1 to 64
/// elements: the edit table's column for the elements of the other sequence seen so far, as
/// two bit vectors and the score at the last row. advance() takes the mask of the first
/// sequence's positions equal to the next element.
class BitParallelEditColumn {
public:
    explicit BitParallelEditColumn(std::size_t length)
        : last_(std::uint64_t{1} << (length - 1)), score_(static_cast<long long>(length)) {}

    void advance(std::uint64_t equal) {
        const std::uint64_t vertical = equal | negative_;
        const std::uint64_t horizontal = (((equal & positive_) + positive_) ^ positive_) | equal;
        std::uint64_t horizontalPositive = negative_ | ~(horizontal | positive_);
        std::uint64_t horizontalNegative = positive_ & horizontal;
        // The two are disjoint (as the vertical vectors are): no branch to mispredict.
        score_ += static_cast<long long>((horizontalPositive & last_) != 0) -
                  static_cast<long long>((horizontalNegative & last_) != 0);
        horizontalPositive = (horizontalPositive << 1) | 1;
        horizontalNegative <<= 1;
        positive_ = horizontalNegative | ~(vertical | horizontalPositive);
        negative_ = horizontalPositive & vertical;
    }

    /// The edit distance between the first sequence and the elements seen.
    long long score() const { return score_; }

private:
    std::uint64_t last_;
    std::uint64_t positive_ = ~std::uint64_t{0};
    std::uint64_t negative_ = 0;
    long long score_;
};

/// One side of an edit distance, prepared for many distances to other sequences: for each
/// element value, the bit mask of the positions it holds, so that each element of the other
/// sequence costs one lookup and a few word operations (Hyyro's form of Myers' bit-parallel
/// algorithm). Gives exactly the distance vireo.metrics.levenshtein gives. For sequences of
/// 1 to 64 elements without NaN; values compare as doubles do (-0 equals 0).
class LevenshteinPattern {
public:
    static constexpr std::size_t kMaxLength = 64;

    /// Prepares for `pattern`; returns false (and prepares nothing) when it is empty, longer
    /// than kMaxLength or holds a NaN. Element: double, or the unsigned integers of a compact
    /// store (compared by value with the doubles of the other side).
    template <typename Element>
    bool prepare(const Element* pattern, std::size_t length) {
        clear();
        if (length == 0 || length > kMaxLength) return false;
        for (std::size_t i = 0; i < length; ++i) {
            const double value = static_cast<double>(pattern[i]);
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
        BitParallelEditColumn column(length_);
        for (std::size_t i = 0; i < n; ++i) {
            const double value = text[i];
            if (value != value) return -1;
            column.advance(lookup(value));
        }
        return column.score();
    }
    /// The same for the elements of a compact store (no NaN among them): one byte indexes the
    /// table as it is.
    long long distance(const std::uint8_t* text, std::size_t n) const {
        BitParallelEditColumn column(length_);
        for (std::size_t i = 0; i < n; ++i) column.advance(table_[text[i]]);
        return column.score();
    }
    template <typename Unsigned>
    long long distance(const Unsigned* text, std::size_t n) const {
        BitParallelEditColumn column(length_);
        for (std::size_t i = 0; i < n; ++i) {
            const Unsigned value = text[i];
            column.advance(value < 256 ? table_[value] : lookupOther(static_cast<double>(value)));
        }
        return column.score();
    }

private:
    /// Small whole numbers (code points of Latin text) index a table; other values a list.
    static bool small(double value) { return value >= 0 && value < 256 && value == static_cast<int>(value); }

    std::uint64_t lookup(double value) const {
        if (small(value)) return table_[static_cast<int>(value)];
        return lookupOther(value);
    }
    std::uint64_t lookupOther(double value) const {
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
