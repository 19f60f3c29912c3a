// The GNAT algorithm for the index over point handles, instantiated once.

#include "index/gnat_tree_build.h"
#include "index/gnat_tree_rebuild.h"
#include "index/gnat_tree_search.h"
#include "index/handle_policy.h"

namespace proxim {

template class GnatTree<HandlePolicy>;

}  // namespace proxim
