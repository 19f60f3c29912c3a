#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace proxim {

/// Removal marks kept as one bit per point id. Slots never need to move their marks.
class IdMarks {
public:
    bool contains(std::uint32_t id) const { return id < bits_.size() && bits_[id]; }
    void mark(std::uint32_t id) {
        if (id >= bits_.size()) bits_.resize(std::size_t(id) + 1, false);
        if (!bits_[id]) ++count_;
        bits_[id] = true;
    }
    void unmark(std::uint32_t id) {
        if (!contains(id)) return;
        bits_[id] = false;
        --count_;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() noexcept {
        for (std::size_t id = 0; id < bits_.size(); ++id) bits_[id] = false;
        count_ = 0;
    }

    template <typename Visit>
    void forEach(Visit visit) const {
        for (std::uint32_t id = 0; id < bits_.size(); ++id)
            if (bits_[id]) visit(id);
    }

    void appendToLeaf(std::vector<std::uint32_t>& leaf, std::uint32_t id) { leaf.push_back(id); }

private:
    std::vector<bool> bits_;
    std::size_t count_ = 0;
};

/// Points of one fixed length in one row-major block, point id = row.
struct RowStore {
    const double* values = nullptr;
    std::size_t dimension = 0;
    /// A pure function of two rows' coordinates, safe to call from several threads at once.
    double (*metric)(const double* a, const double* b, std::size_t dimension) = nullptr;

    const double* row(std::uint32_t id) const { return values + std::size_t(id) * dimension; }
};

/// A query of the row store: coordinates, and the id of the stored point they are (kNoId for
/// a query from outside the store).
struct RowQuery {
    static constexpr std::uint32_t kNoId = std::numeric_limits<std::uint32_t>::max();
    const double* coordinates;
    std::uint32_t id = kNoId;
};

/// The policy of a tree over ids into a row store: nodes hold 32-bit ids, the distance reads
/// the rows, ties go by id and removal marks are a bit per id. Nothing here is written by a
/// search, so searches that bring their own scratch may run at once.
struct RowStorePolicy {
    using Slot = std::uint32_t;
    using Query = RowQuery;
    /// (A leaf that keeps its rows' coordinates together would be its own Leaf type.)
    using Leaf = std::vector<std::uint32_t>;

    double distance(const RowQuery& query, std::uint32_t stored) const {
        return store->metric(query.coordinates, store->row(stored), store->dimension);
    }
    double distance(std::uint32_t placed, std::uint32_t stored) const {
        return store->metric(store->row(placed), store->row(stored), store->dimension);
    }
    double distanceInLeaf(const RowQuery& query, const Leaf& leaf, std::size_t position) const {
        return distance(query, leaf[position]);
    }
    static bool isSelf(std::uint32_t stored, const RowQuery& query) { return stored == query.id; }
    static bool slotBefore(const std::uint32_t* a, const std::uint32_t* b) { return *a < *b; }
    /// The store keeps its rows; a purged id is only never searched again.
    void forget(const std::vector<std::uint32_t>&) noexcept {}

    IdMarks marks;
    const RowStore* store = nullptr;
};

}  // namespace proxim
