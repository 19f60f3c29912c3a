// NearestNeighborsGNAT: the index, with Python points, a Python distance and NumPy results.

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.h"
#include "module/native_distance.h"
#include "module/point_conversion.h"
#include "module/python_distance.h"
#include "module/query_results.h"

namespace py = pybind11;

namespace vireo {

void registerNearestNeighborsGNAT(py::module_& module) {
    py::class_<Index>(module, "NearestNeighborsGNAT")
        .def(py::init<unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, bool>(),
             py::arg("degree") = 8, py::arg("min_degree") = 4, py::arg("max_degree") = 12,
             py::arg("max_num_pts_per_leaf") = 50, py::arg("removed_cache_size") = 500,
             py::arg("rebalancing") = false)
        .def("set_distance_function",
             [](Index& self, const py::function& distance) {
                 std::optional<DistanceFunction> native = makeNativeDistance(distance);
                 if (native)
                     self.setDistanceFunction(*native, proxim::DistanceKind::Native);
                 else
                     self.setDistanceFunction(makePythonDistance(distance), proxim::DistanceKind::Callback);
             })
        .def("set_seed", [](Index& self, unsigned int seed) { self.setSeed(seed); })
        .def(
            "add",
            [](Index& self, const py::object& data) {
                PointHandle point = toPointHandle(data);
                self.add(point);
                return point;
            },
            py::arg("data"))
        .def(
            "add_list",
            [](Index& self, const py::object& data_list) {
                std::vector<PointHandle> points = toPointHandles(data_list);
                self.add(points);
                return points;
            },
            py::arg("data_list"))
        .def(
            "remove", [](Index& self, const PointHandle& point_ptr) { return self.remove(point_ptr); },
            py::arg("point_ptr"), "Remove a point using its pointer/handle.")
        .def("clear", [](Index& self) { self.clear(); })
        .def("size", [](const Index& self) { return self.size(); })
        .def(
            "nearest",
            [](const Index& self, const py::object& data) {
                const PointHandle query = toPointHandle(data);
                return nearestToPython(self, self.nearest(query));
            },
            py::arg("data"))
        .def(
            "nearest_k",
            [](const Index& self, const py::object& data, std::size_t k) {
                const PointHandle query = toPointHandle(data);
                std::vector<PointHandle> result;
                self.nearestK(query, k, result);
                return neighborsToPython(self, result);
            },
            py::arg("data"), py::arg("k"))
        .def(
            "nearest_r",
            [](const Index& self, const py::object& data, double radius) {
                const PointHandle query = toPointHandle(data);
                std::vector<PointHandle> result;
                self.nearestR(query, radius, result);
                return neighborsToPython(self, result);
            },
            py::arg("data"), py::arg("radius"))
        .def(
            "save", [](const Index& self, const std::string& filename) { self.save(filename); },
            py::arg("filename"))
        .def(
            "load", [](Index& self, const std::string& filename) { self.load(filename); }, py::arg("filename"))
        .def("list", [](const Index& self) {
            std::vector<PointHandle> points;
            self.list(points);
            return pointsToPython(points);
        });
}

}  // namespace vireo
