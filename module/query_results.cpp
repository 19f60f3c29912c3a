/*
 * Copies query results out of the index into new Python objects: float64 arrays for the points,
 * integers for the ids, paired in tuples.
 */
#include "module/query_results.h"

#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace vireo {

py::array_t<double> pointToArray(const PointHandle& point) {
    py::array_t<double> array(static_cast<py::ssize_t>(point->size()));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!point->empty()) std::memcpy(array.mutable_data(), point->data(), point->size() * sizeof(double));
    return array;
}

py::tuple nearestToPython(Index::PointId id, const PointHandle& point) {
    // Has to come before pointToArray, which dereferences the handle.
    if (!point) throw std::runtime_error("No nearest neighbor found.");
    return py::make_tuple(id, pointToArray(point));
}

py::tuple neighborsToPython(const std::vector<Index::PointId>& ids, const std::vector<PointHandle>& points) {
    py::list arrays = pointsToPython(points);
    py::list idList;
    for (Index::PointId id : ids) idList.append(py::int_(id));
    return py::make_tuple(std::move(idList), std::move(arrays));
}

py::list pointsToPython(const std::vector<PointHandle>& points) {
    py::list arrays;
    for (const PointHandle& point : points) arrays.append(pointToArray(point));
    return arrays;
}

}  // namespace vireo
