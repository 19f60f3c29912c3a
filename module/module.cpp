// The extension module _vireo: the point class Vector and the index NearestNeighborsGNAT.

#include <pybind11/pybind11.h>

#include "module/bindings.h"

PYBIND11_MODULE(_vireo, module) {
    vireo::registerVector(module);
    vireo::registerNearestNeighborsGNAT(module);
}
