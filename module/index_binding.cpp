// NearestNeighborsGNAT: the index, with Python points, a Python distance and NumPy results.
//
// Each method converts its arguments with the interpreter lock held, runs the index (without
// the lock when the distance is native: BoundIndex::run), and builds its result with the lock
// held again. The identifiers of a result are looked up inside the same run, while nothing
// else can change the index.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.h"
#include "module/bound_index.h"
#include "module/garbage_collection.h"
#include "module/point_conversion.h"
#include "module/query_results.h"

namespace py = pybind11;

namespace vireo {

// The lambdas passed to run capture locals by reference, which works because run finishes the work
// before it returns. Results leave the same way, through those locals, since run itself returns
// nothing. An exception from the work skips the conversion after it and reaches Python through
// pybind11.
void registerNearestNeighborsGNAT(py::module_& module) {
    // The setup callback has to change the heap type before Python readies it, so it is given
    // here, as the class is created, and not added afterwards.
    py::class_<BoundIndex>(module, "NearestNeighborsGNAT", py::custom_type_setup(&enableGarbageCollection<BoundIndex>))
        .def(py::init<unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, bool>(),
             py::arg("degree") = 8, py::arg("min_degree") = 4, py::arg("max_degree") = 12,
             py::arg("max_num_pts_per_leaf") = 50, py::arg("removed_cache_size") = 500,
             py::arg("rebalancing") = false)
        .def("set_distance_function",
             [](BoundIndex& self, const py::function& distance) { self.installDistance(distance); })
        .def("set_seed", [](BoundIndex& self, unsigned int seed) { self.setSeed(seed); })
        .def(
            "add",
            [](BoundIndex& self, const py::object& data) {
                // Conversion handles Python objects and so needs the interpreter lock. It must
                // stay outside run, which gives the lock up when the distance is native.
                PointHandle point = toPointHandle(data);
                self.run([&] { self.add(point); });
                // The caller gets the very handle that was added, in the form that remove takes as
                // its argument.
                return point;
            },
            py::arg("data"))
        .def(
            "add_list",
            [](BoundIndex& self, const py::object& data_list) {
                // The whole list is converted before the index is touched, so an element that
                // fails to convert leaves the index as it was.
                std::vector<PointHandle> points = toPointHandles(data_list);
                self.run([&] { self.add(points); });
                return points;
            },
            py::arg("data_list"))
        .def(
            "remove",
            [](BoundIndex& self, const PointHandle& point_ptr) {
                bool removed = false;
                self.run([&] { removed = self.remove(point_ptr); });
                return removed;
            },
            py::arg("point_ptr"), "Remove a point using its pointer/handle.")
        .def("clear", [](BoundIndex& self) { self.run([&] { self.clear(); }); })
        .def("size", [](const BoundIndex& self) { return self.size(); })
        .def(
            "nearest",
            [](BoundIndex& self, const py::object& data) {
                const PointHandle query = toPointHandle(data);
                PointHandle found;
                // When nothing is found, the id stays 0 and the handle empty; the lookup below is
                // made only for a point that was found.
                Index::PointId id = 0;
                self.run([&] {
                    found = self.nearest(query);
                    if (found) id = self.pointId(found);
                });
                return nearestToPython(id, found);
            },
            py::arg("data"))
        .def(
            "nearest_k",
            [](BoundIndex& self, const py::object& data, std::size_t k) {
                const PointHandle query = toPointHandle(data);
                std::vector<PointHandle> result;
                std::vector<Index::PointId> ids;
                // One run covers both calls, and their order matters: pointIds reads the result
                // that nearestK has just filled. A negative k never gets here, because pybind11
                // refuses it for an unsigned parameter.
                self.run([&] {
                    self.nearestK(query, k, result);
                    self.pointIds(result, ids);
                });
                return neighborsToPython(ids, result);
            },
            py::arg("data"), py::arg("k"))
        .def(
            "nearest_r",
            [](BoundIndex& self, const py::object& data, double radius) {
                const PointHandle query = toPointHandle(data);
                std::vector<PointHandle> result;
                std::vector<Index::PointId> ids;
                // As in nearest_k, the search fills result before pointIds reads it, within one
                // run.
                self.run([&] {
                    self.nearestR(query, radius, result);
                    self.pointIds(result, ids);
                });
                return neighborsToPython(ids, result);
            },
            py::arg("data"), py::arg("radius"))
        .def(
            "save",
            [](BoundIndex& self, const std::string& filename) { self.run([&] { self.save(filename); }); },
            py::arg("filename"))
        .def(
            "load", [](BoundIndex& self, const std::string& filename) { self.run([&] { self.load(filename); }); },
            py::arg("filename"))
        .def("list", [](BoundIndex& self) {
            // The run only fills this C++ vector; the Python objects are made from it afterwards,
            // once the lock is held again.
            std::vector<PointHandle> points;
            self.run([&] { self.list(points); });
            return pointsToPython(points);
        });
}

}  // namespace vireo
