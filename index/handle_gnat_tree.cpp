// The GNAT algorithm for the index over point handles, instantiated once.

#include "index/gnat_tree_build.h"
#include "index/gnat_tree_rebuild.h"
#include "index/gnat_tree_search.h"
#include "index/handle_policy.h"

namespace proxim {

template class GnatTree<HandlePolicy>;
// The searches are member templates (over a view of the nodes and a filter): the plain ones,
// for the other files.
template bool GnatTree<HandlePolicy>::findNearestKIn<LinkedNodes<GnatTree<HandlePolicy>::Node>, NoFilter>(
    const LinkedNodes<Node>&, const Query&, std::size_t, Scratch&, const NoFilter&) const;
template void GnatTree<HandlePolicy>::findWithinRadiusIn<LinkedNodes<GnatTree<HandlePolicy>::Node>, NoFilter>(
    const LinkedNodes<Node>&, const Query&, double, Scratch&, const NoFilter&) const;

}  // namespace proxim
