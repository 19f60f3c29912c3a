// The GNAT algorithm for the index over point handles, instantiated once.

#include "index/gnat_tree_build.h"
#include "index/gnat_tree_rebuild.h"
#include "index/gnat_tree_search.h"
#include "index/handle_policy.h"

namespace proxim {

template class GnatTree<HandlePolicy>;
// The searches are member templates (over a filter): the plain ones, for the other files.
template bool GnatTree<HandlePolicy>::findNearestK<NoFilter>(const Query&, std::size_t, Scratch&,
                                                             const NoFilter&) const;
template void GnatTree<HandlePolicy>::findWithinRadius<NoFilter>(const Query&, double, Scratch&,
                                                                 const NoFilter&) const;

}  // namespace proxim
