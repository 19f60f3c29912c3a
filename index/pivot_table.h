#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index/point_metric.h"
#include "index/point_store.h"
#include "metrics/row_kernels.h"
#include "index/search_filter.h"
#include "index/store_policy.h"

namespace proxim {

/// Every stored point's distances to a few pivots chosen from the points (a LAESA table),
/// by which a search rules points out before measuring them: for any pivot p,
/// |d(q, p) - d(x, p)| <= d(q, x).
///
/// The pivots keep copies of their coordinates, so that their distances stay valid when
/// the points they were leave the index; while one is still a live point of the index, its
/// slot is known and a search offers it as a candidate (it was measured anyway). Pivots are
/// chosen max-min (each the point farthest from those chosen before) from the points added
/// while fewer than `wanted` are chosen, so that an index given its points in one batch
/// measures p distances per point for its table, and no more.
///
/// Distances are held as float32, rounded to nearest: a bound read from the table is
/// widened by that rounding (kStoredError) before it rules anything out. A distance too
/// large for a float32, infinite or not a number is kept as NaN, which rules nothing out.
class PivotTable {
public:
    using Slot = PointStore::Slot;
    static constexpr Slot kNoSlot = PointStore::kNoSlot;
    /// The most pivots an index takes (a search measures them all, every time).
    static constexpr std::uint32_t kMaxPivots = 1024;
    /// The largest relative error of a stored distance: half an ulp of a float32, and some.
    static constexpr double kStoredError = 1.0 / (1u << 23);

    explicit PivotTable(std::uint32_t wanted = 0) : wanted_(wanted), offsets_{0} {
        if (wanted > kMaxPivots)
            throw std::invalid_argument("pivots must be at most " + std::to_string(kMaxPivots) + ", not " +
                                        std::to_string(wanted));
    }

    /// Whether searches use the table (some pivot is chosen).
    bool active() const { return !slots_.empty(); }
    std::uint32_t wanted() const { return wanted_; }
    std::size_t chosen() const { return slots_.size(); }
    std::size_t rows() const { return wanted_ == 0 ? 0 : table_.size() / wanted_; }

    const double* pivot(std::size_t i) const { return values_.data() + offsets_[i]; }
    std::size_t pivotSize(std::size_t i) const { return static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]); }
    /// The slot of pivot i while its point is in the store, else kNoSlot.
    const Slot& slot(std::size_t i) const { return slots_[i]; }
    /// 1 + the pivot whose point is in this slot, or 0.
    std::uint32_t pivotAt(Slot slot) const { return slot < pivotOf_.size() ? pivotOf_[slot] : 0; }
    /// The stored distances of slot s to the pivots, wanted() of them (NaN past chosen()).
    const float* row(Slot s) const { return table_.data() + std::size_t(s) * wanted_; }

    /// Fills the rows of the store's slots from `firstSlot` on, then, while fewer than
    /// wanted() pivots are chosen, chooses more among those slots (measuring every row's
    /// distance to each one). `counts(slot)` says which rows need their distances (the
    /// others keep NaN). On failure the table may be partly filled: the caller restores it.
    template <typename Counts>
    void extend(const PointStore& store, std::size_t firstSlot, PointMetric& metric, Counts counts) {
        if (wanted_ == 0) return;
        const std::size_t total = store.rows();
        table_.resize(total * wanted_, std::numeric_limits<float>::quiet_NaN());
        pivotOf_.resize(total, 0);
        std::vector<double> measured(slots_.size());
        std::vector<const double*> rows(slots_.size());
        std::vector<std::size_t> sizes(slots_.size());
        for (std::size_t p = 0; p < slots_.size(); ++p) {
            rows[p] = pivot(p);
            sizes[p] = pivotSize(p);
        }
        // Each new point's distance to the nearest pivot, for choosing the next one.
        std::vector<double> nearest(total - firstSlot, std::numeric_limits<double>::infinity());
        std::vector<double> widened;  // a float32 store's row, as float64
        for (std::size_t s = firstSlot; s < total; ++s) {
            const Slot slot = static_cast<Slot>(s);
            if (!counts(slot)) {
                nearest[s - firstSlot] = -1;
                continue;
            }
            // A widened row is a new point at the address of the last one.
            if (!store.inPlace()) metric.forgetPrepared();
            metric.distances(store.widened(slot, widened), store.rowSize(slot), rows.data(), sizes.data(), rows.size(),
                             measured.data());
            for (std::size_t p = 0; p < slots_.size(); ++p) {
                table_[s * wanted_ + p] = stored(measured[p]);
                nearest[s - firstSlot] = std::min(nearest[s - firstSlot], measured[p]);
            }
        }
        while (slots_.size() < wanted_) {
            std::size_t best = nearest.size();
            for (std::size_t i = 0; i < nearest.size(); ++i)
                if (nearest[i] > 0 && (best == nearest.size() || nearest[i] > nearest[best])) best = i;
            // Every new point is one already chosen (or at distance 0 from one): no more.
            if (best == nearest.size()) return;
            addPivot(store, static_cast<Slot>(firstSlot + best), metric, counts, firstSlot, nearest);
        }
    }

    /// Drops the rows from `rows` on (those of an addition that failed).
    void truncate(std::size_t rows) noexcept {
        if (wanted_ == 0) return;
        table_.resize(std::min(table_.size(), rows * wanted_));
        pivotOf_.resize(std::min(pivotOf_.size(), rows));
    }

    /// The table laid out as the store will be (new slot i holds old slot order[i]); made
    /// before the store moves, and taken by commit once it has.
    struct Staged {
        std::vector<float> table;
        std::vector<std::uint32_t> pivotOf;
    };
    Staged stage(const std::vector<Slot>& order) const {
        Staged staged;
        if (wanted_ == 0) return staged;
        staged.table.resize(order.size() * wanted_);
        staged.pivotOf.assign(order.size(), 0);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const float* from = row(order[i]);
            std::copy(from, from + wanted_, staged.table.begin() + static_cast<std::ptrdiff_t>(i * wanted_));
        }
        return staged;
    }
    /// `moved`: each old slot's new slot, or kNoSlot for a row the store dropped.
    void commit(Staged& staged, const std::vector<Slot>& moved) noexcept {
        if (wanted_ == 0) return;
        table_.swap(staged.table);
        pivotOf_.swap(staged.pivotOf);
        for (std::size_t p = 0; p < slots_.size(); ++p) {
            if (slots_[p] != kNoSlot) slots_[p] = slots_[p] < moved.size() ? moved[slots_[p]] : kNoSlot;
            if (slots_[p] != kNoSlot) pivotOf_[slots_[p]] = static_cast<std::uint32_t>(p + 1);
        }
    }

    std::size_t bytes() const {
        return table_.capacity() * sizeof(float) + pivotOf_.capacity() * sizeof(std::uint32_t) +
               values_.capacity() * sizeof(double) + offsets_.capacity() * sizeof(std::uint64_t) +
               slots_.capacity() * sizeof(Slot);
    }

    // Saving and loading.
    const std::vector<double>& values() const { return values_; }
    const std::vector<std::uint64_t>& offsets() const { return offsets_; }
    const std::vector<Slot>& slots() const { return slots_; }
    const std::vector<float>& table() const { return table_; }
    /// Replaces the contents; throws std::invalid_argument (naming what) when they do not
    /// fit together or with a store of `rows` rows of `dimension` (0: any length).
    void assign(std::vector<double> values, std::vector<std::uint64_t> offsets, std::vector<Slot> slots,
                std::vector<float> table, std::size_t rows, std::size_t dimension) {
        const auto refuse = [](const std::string& what) {
            throw std::invalid_argument("the index state is inconsistent: " + what);
        };
        if (slots.size() > wanted_) refuse("more pivots than the index takes");
        if (offsets.size() != slots.size() + 1 || offsets[0] != 0) refuse("pivot offsets of the wrong size");
        for (std::size_t p = 0; p < slots.size(); ++p) {
            if (offsets[p + 1] < offsets[p] || offsets[p + 1] > values.size()) refuse("pivot offsets out of order");
            if (dimension != 0 && offsets[p + 1] - offsets[p] != dimension) refuse("a pivot of the wrong length");
        }
        if (offsets.back() != values.size()) refuse("pivot values of the wrong size");
        for (double value : values)
            if (std::isnan(value)) refuse("a pivot coordinate that is not a number");
        if (table.size() != rows * std::size_t(wanted_)) refuse("a pivot table of the wrong size");
        for (std::size_t r = 0; r < (wanted_ == 0 ? 0 : table.size() / wanted_); ++r)
            for (std::size_t p = 0; p < wanted_; ++p) {
                const float value = table[r * wanted_ + p];
                // (A kept distance is finite: one too large for a float32 is kept as NaN.)
                if (value < 0 || std::isinf(value) || (p >= slots.size() && !std::isnan(value)))
                    refuse("a pivot distance out of range");
            }
        std::vector<std::uint32_t> pivotOf(wanted_ == 0 ? 0 : rows, 0);
        for (std::size_t p = 0; p < slots.size(); ++p) {
            if (slots[p] == kNoSlot) continue;
            if (slots[p] >= rows || pivotOf[slots[p]] != 0) refuse("a pivot slot out of range");
            pivotOf[slots[p]] = static_cast<std::uint32_t>(p + 1);
        }
        values_ = std::move(values);
        offsets_ = std::move(offsets);
        slots_ = std::move(slots);
        table_ = std::move(table);
        pivotOf_ = std::move(pivotOf);
    }

    static float stored(double d) {
        return d >= 0 && d <= std::numeric_limits<float>::max() ? static_cast<float>(d)
                                                                  : std::numeric_limits<float>::quiet_NaN();
    }

private:
    template <typename Counts>
    void addPivot(const PointStore& store, Slot chosen, PointMetric& metric, Counts counts, std::size_t firstSlot,
                  std::vector<double>& nearest) {
        const std::size_t p = slots_.size();
        std::vector<double> widened;
        const double* row = store.widened(chosen, widened);
        values_.insert(values_.end(), row, row + store.rowSize(chosen));
        offsets_.push_back(values_.size());
        slots_.push_back(chosen);
        pivotOf_[chosen] = static_cast<std::uint32_t>(p + 1);
        // The column of every row that counts, measured a block at a time.
        constexpr std::size_t kBlock = 1024;
        std::vector<const double*> rows;
        std::vector<std::size_t> sizes;
        std::vector<Slot> slots;
        std::vector<double> measured(kBlock);
        const std::size_t total = store.rows();
        for (std::size_t begin = 0; begin < total; begin += kBlock) {
            slots.clear();
            for (std::size_t s = begin; s < std::min(total, begin + kBlock); ++s) {
                const Slot slot = static_cast<Slot>(s);
                if (slot == chosen || !counts(slot)) continue;
                slots.push_back(slot);
            }
            store.widenedRows(slots.size(), [&](std::size_t i) { return slots[i]; }, rows, sizes, widened);
            metric.distances(pivot(p), pivotSize(p), rows.data(), sizes.data(), rows.size(), measured.data());
            for (std::size_t i = 0; i < slots.size(); ++i) {
                table_[std::size_t(slots[i]) * wanted_ + p] = stored(measured[i]);
                if (slots[i] >= firstSlot) {
                    double& near = nearest[slots[i] - firstSlot];
                    near = std::min(near, measured[i]);
                }
            }
        }
        table_[std::size_t(chosen) * wanted_ + p] = 0;
        nearest[chosen - firstSlot] = 0;
    }

    std::uint32_t wanted_;
    /// The pivots' coordinates, pivot p's at [offsets_[p], offsets_[p + 1]).
    std::vector<double> values_;
    std::vector<std::uint64_t> offsets_;
    std::vector<Slot> slots_;
    /// Row s: slot s's distances to pivots 0 .. wanted_ - 1.
    std::vector<float> table_;
    /// By slot: 1 + the pivot it is, or 0.
    std::vector<std::uint32_t> pivotOf_;
};

/// A search's use of the table: the query's distances to the pivots, measured once, and
/// from them, for any stored point, bounds on its distance to the query.
class PivotFilter {
public:
    using Slot = PivotTable::Slot;
    static constexpr bool kActive = true;

    /// Measures the query (query first) to every pivot, into `distances`.
    /// `marks` and `gone`: the slots that are no live point (never offered).
    /// `order` receives the order in which the pivots are tried (see lowerBound).
    PivotFilter(const PivotTable& table, const IdMarks& marks, const IdMarks& gone, const double* query,
                std::size_t size, PointMetric& metric, std::vector<double>& distances,
                std::vector<const double*>& rows, std::vector<std::size_t>& sizes, std::vector<std::uint32_t>& order,
                std::vector<float>& single, std::vector<const float*>& block)
        : table_(table),
          marks_(marks),
          gone_(gone),
          distances_(distances),
          order_(order),
          single_(single),
          block_(block),
          pivots_(table.chosen()),
          kernels_(vireo::metrics::rowKernels()) {
        rows.resize(pivots_);
        sizes.resize(pivots_);
        for (std::size_t p = 0; p < pivots_; ++p) {
            rows[p] = table.pivot(p);
            sizes[p] = table.pivotSize(p);
        }
        distances.resize(pivots_);
        metric.distances(query, size, rows.data(), sizes.data(), pivots_, distances.data());
        // The pivots nearest the query are tried first: |d(q, p) - d(x, p)| is then about
        // d(x, p), which rules out most points that are far from the query at the first pivot
        // or two. Any order gives the same bounds; this one stops soonest.
        order.resize(pivots_);
        for (std::size_t p = 0; p < pivots_; ++p) order[p] = static_cast<std::uint32_t>(p);
        const auto key = [&](std::uint32_t p) {
            return distances[p] == distances[p] ? distances[p] : std::numeric_limits<double>::infinity();
        };
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
        // The screen's copy: a distance beyond float32's range is left out (NaN), since its
        // rounding to +inf would make every gap to it infinite.
        single.resize(pivots_);
        largestQuery_ = 0;
        for (std::size_t p = 0; p < pivots_; ++p) {
            const double d = distances[p];
            const bool fits = d >= 0 && d <= std::numeric_limits<float>::max();
            single[p] = fits ? static_cast<float>(d) : std::numeric_limits<float>::quiet_NaN();
            if (fits) largestQuery_ = std::max(largestQuery_, d);
        }
        block.resize(kScreenBlock);
    }

    /// Offers the pivots that are live points of the index to the search's collector: they
    /// bound a k-nearest search from its start.
    template <typename Found>
    void seed(Found& found) const {
        for (std::size_t p = 0; p < pivots_; ++p) {
            const Slot& slot = table_.slot(p);
            if (slot != PivotTable::kNoSlot && !marks_.contains(slot) && !gone_.contains(slot))
                found.offerPivot(distances_[p], &slot);
        }
    }
    /// Its seeds are the table's pivots, never a node's leaf points as a whole.
    bool seededLeaf(const Slot& /*pivot*/) const {
        return false;
    }
    /// Whether the slot is a pivot, whose distance (into d) the search knows already.
    bool known(Slot slot, double& d) const {
        const std::uint32_t p = table_.pivotAt(slot);
        if (p == 0) return false;
        d = distances_[p - 1];
        return true;
    }
    /// Whether the slot's point lies beyond r of the query by some pivot's bound. A point at
    /// exactly r is never ruled out: the bound is first widened by the rounding of its parts.
    bool beyond(Slot slot, double r) const {
        const float* row = table_.row(slot);
        for (const std::uint32_t p : order_) {
            const double stored = row[p];
            const double gap = std::fabs(distances_[p] - stored) - slack(distances_[p], stored);
            if (gap > r) return true;
        }
        return false;
    }
    /// Whether the slot's point lies beyond `limit` by some pivot's bound (stopping at the
    /// first that says so); if not, its lower bound into `lower`.
    bool lowerBound(Slot slot, double limit, double& lower) const {
        const float* row = table_.row(slot);
        lower = 0;
        for (const std::uint32_t p : order_) {
            const double stored = row[p];
            const double gap = std::fabs(distances_[p] - stored) - slack(distances_[p], stored);
            if (gap > lower) {
                if (gap > limit) return true;
                lower = gap;
            }
        }
        return false;
    }
    /// The slots[0 .. count) that no pivot rules out beyond `limit`: keep(i, lower) for each,
    /// with a lower bound on its distance to the query. Every row is read whole, many at a
    /// time (the row kernels' largestGaps, in float32): cheaper per row than lowerBound, which
    /// stops at the first pivot that rules a slot out, and a bound a little looser than its.
    template <typename Keep>
    void screen(const Slot* slots, std::size_t count, double limit, Keep keep) const {
        float gaps[kScreenBlock];
        for (std::size_t begin = 0; begin < count; begin += kScreenBlock) {
            const std::size_t size = std::min(kScreenBlock, count - begin);
            for (std::size_t i = 0; i < size; ++i) block_[i] = table_.row(slots[begin + i]);
            kernels_.largestGaps(single_.data(), pivots_, block_.data(), size, gaps);
            for (std::size_t i = 0; i < size; ++i) {
                const double lower = screenedLower(gaps[i]);
                if (!(lower > limit)) keep(begin + i, lower);
            }
        }
    }
    /// Bounds [lower, upper] on the distance from the query to the slot's point.
    void bounds(Slot slot, double& lower, double& upper) const {
        const float* row = table_.row(slot);
        lower = 0;
        upper = std::numeric_limits<double>::infinity();
        for (std::size_t p = 0; p < pivots_; ++p) {
            const double stored = row[p];
            if (std::isnan(stored)) continue;
            const double s = slack(distances_[p], stored);
            lower = std::max(lower, std::fabs(distances_[p] - stored) - s);
            upper = std::min(upper, distances_[p] + stored + s);
        }
    }

private:
    static double slack(double query, double stored) {
        return PivotTable::kStoredError * stored + 4 * std::numeric_limits<double>::epsilon() * (query + stored);
    }
    /// A lower bound on the distance to the query of a row whose largest float32 gap is g.
    /// With a = the float32 of a query distance q (|a - q| <= u q + s, u = 2^-24, s the
    /// smallest float32), g = the float32 of |a - b| (|a - b| >= g (1 - u) - s), and b <= (q + g)
    /// (1 + u) + 2 s, the bound |q - b| - slack(q, b) that beyond() uses is at least
    /// g (1 - c) - c q - 4 s for any c >= u + (kStoredError + 4 eps)(1 + u) + u: 2^-21 would do,
    /// 2^-20 also covers the rounding of this sum. q is the largest query distance screened.
    double screenedLower(float gap) const {
        constexpr double c = 1.0 / (1u << 20);
        constexpr double s = std::numeric_limits<float>::denorm_min();
        return static_cast<double>(gap) * (1 - c) - c * largestQuery_ - 4 * s;
    }
    static constexpr std::size_t kScreenBlock = 256;

    const PivotTable& table_;
    const IdMarks& marks_;
    const IdMarks& gone_;
    const std::vector<double>& distances_;
    const std::vector<std::uint32_t>& order_;
    const std::vector<float>& single_;
    std::vector<const float*>& block_;
    std::size_t pivots_;
    const vireo::metrics::RowKernels& kernels_;
    /// The largest query distance that the screen reads.
    double largestQuery_ = 0;
};

}  // namespace proxim
