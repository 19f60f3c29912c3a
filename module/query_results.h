#pragma once

#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/bound_index.h"

namespace vireo {

/// A new float64 array of shape (n,) holding a copy of the point's coordinates.
pybind11::array_t<double> pointToArray(const PointHandle& point);

/// (id, array) of the single nearest point; std::runtime_error when there is none.
pybind11::tuple nearestToPython(Index::PointId id, const PointHandle& point);

/// (ids, arrays) for a query result, nearest first.
pybind11::tuple neighborsToPython(const std::vector<Index::PointId>& ids, const std::vector<PointHandle>& points);

/// A list of arrays, one per point.
pybind11::list pointsToPython(const std::vector<PointHandle>& points);

}  // namespace vireo
