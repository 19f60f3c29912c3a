#pragma once

#include <cstddef>
#include <limits>

namespace proxim {

/// What a tree search may be told besides the tree: for any stored slot, whether its distance
/// to the query is known already (`known`), whether it lies beyond a radius (`beyond`), and
/// bounds on it (`lowerBound`, `bounds`, and `screen` for many slots at once), each without
/// measuring it; which candidates to start with (`seed`); and whether a node's own leaf points
/// were all among them (`seededLeaf`, told the node's pivot slot, whose address names the node
/// in either form of a tree: the search then skips them, its pivot still measured as the
/// search reaches it). kActive says whether the search asks about single slots at all.
/// PivotFilter (pivot_table.h) is one;
/// NoFilter, the search of the tree alone.
struct NoFilter {
    static constexpr bool kActive = false;
    template <typename Found>
    void seed(Found&) const {}
    template <typename Slot>
    bool known(const Slot&, double&) const {
        return false;
    }
    template <typename Slot>
    bool beyond(const Slot&, double) const {
        return false;
    }
    template <typename Slot>
    bool lowerBound(const Slot&, double, double& lower) const {
        lower = 0;
        return false;
    }
    template <typename Slot, typename Keep>
    void screen(const Slot*, std::size_t count, double, Keep keep) const {
        for (std::size_t i = 0; i < count; ++i) keep(i, 0.0);
    }
    template <typename Slot>
    void bounds(const Slot&, double& lower, double& upper) const {
        lower = 0;
        upper = std::numeric_limits<double>::infinity();
    }
    template <typename Slot>
    bool seededLeaf(const Slot& /*pivot*/) const {
        return false;
    }
};

}  // namespace proxim
