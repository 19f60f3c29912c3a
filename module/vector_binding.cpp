// Vector: the Python face of one point, shared with the index that stores it.

#include <cstddef>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "index/vector_serializable.h"
#include "module/bindings.h"
#include "module/native_operations.h"

namespace py = pybind11;

namespace vireo {

namespace {

using Point = vectorSerializable<double>;

/// Where an iteration over a point's coordinates stands. It reads by position and checks
/// the current length at every step, so a point that grows or is cleared while it is
/// iterated is never read outside its storage. Once it has reached the end it stays there.
class CoordinateCursor {
public:
    explicit CoordinateCursor(const Point& point) : point_(&point) {}

    double operator*() const { return (*point_)[position_]; }
    CoordinateCursor& operator++() {
        ++position_;
        return *this;
    }

    bool atEnd() const {
        if (position_ >= point_->size()) exhausted_ = true;
        return exhausted_;
    }

private:
    const Point* point_;
    std::size_t position_ = 0;
    mutable bool exhausted_ = false;
};

struct CoordinateEnd {};

bool operator==(const CoordinateCursor& cursor, CoordinateEnd) { return cursor.atEnd(); }

std::string coordinatesText(const Point& point) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    for (double coordinate : point) text << coordinate << ' ';
    return text.str();
}

/// A native index operation reads stored points without the interpreter lock; a stored point
/// must not move or shrink under it. The Python object and this call hold one reference each:
/// any further one is an index's.
void refuseChangeWhileRead(const PointHandle& point) {
    if (point.use_count() > 2 && NativeOperations::anyRunning())
        throw std::runtime_error(
            "Cannot change a point that an index stores while a native index operation is running; "
            "change it once the operation has finished.");
}

}  // namespace

void registerVector(py::module_& module) {
    py::class_<Point, PointHandle>(module, "Vector")
        .def(py::init<>())
        .def("__repr__", &coordinatesText)
        .def("__getitem__",
             [](const Point& point, std::size_t index) {
                 if (index >= point.size()) throw py::index_error();
                 return point[index];
             })
        .def("__len__", [](const Point& point) { return point.size(); })
        .def(
            "__iter__",
            [](const Point& point) {
                return py::make_iterator<py::return_value_policy::copy>(CoordinateCursor(point), CoordinateEnd{});
            },
            py::keep_alive<0, 1>())
        .def("push_back",
             [](const PointHandle& point, double value) {
                 refuseChangeWhileRead(point);
                 point->push_back(value);
             })
        .def("clear", [](const PointHandle& point) {
            refuseChangeWhileRead(point);
            point->clear();
        });
}

}  // namespace vireo
