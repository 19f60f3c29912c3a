/*
 * Declares functions that register the bindings on the module passed in.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace vireo {

void registerVector(pybind11::module_& module);
void registerNearestNeighborsGNAT(pybind11::module_& module);

}  // namespace vireo
