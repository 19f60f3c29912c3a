// Compiles the GNAT algorithm for a second front door, points as ids into a row store, so
// that the algorithm stays free of what is particular to the index over point handles.
// Nothing links this: it only has to build.

#include <cstdint>

#include "index/gnat_tree_build.h"
#include "index/gnat_tree_rebuild.h"
#include "index/gnat_tree_search.h"
#include "index/row_store_policy.h"

namespace proxim {

template class GnatTree<RowStorePolicy>;

namespace {

/// The smallest front door over the row store: its search is const, and every search brings
/// its own scratch and rotation, so several threads may search one tree at once.
class RowStoreSearch : protected GnatTree<RowStorePolicy> {
public:
    using GnatTree<RowStorePolicy>::GnatTree;

    std::uint32_t nearest(const double* coordinates) const {
        if (!tree_) return RowQuery::kNoId;
        Scratch scratch;
        findNearestK(RowQuery{coordinates}, 1, scratch);
        return *scratch.queue.top().slot;
    }
};

}  // namespace

/// Referenced only to keep the class above compiled.
std::uint32_t rowStoreNearestForCheck(const double* coordinates) {
    const RowStoreSearch search(8, 4, 12, 50, 500, false);
    return search.nearest(coordinates);
}

}  // namespace proxim
