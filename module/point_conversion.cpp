#include "module/point_conversion.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>

#include "module/float_value.h"

namespace py = pybind11;

namespace vireo {

namespace {

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

PointHandle fromCoordinates(const double* first, std::size_t count) {
    std::vector<double> coordinates(first, first + count);
    return std::make_shared<vectorSerializable<double>>(std::move(coordinates));
}

// Loads NumPy's C API on first use (it raises the interpreter's ImportError without NumPy)
// and tells whether data is an array or an instance of a subclass.
bool isArray(const py::object& data) { return py::isinstance<py::array>(data); }

// A list element as a coordinate; an element with no float conversion gives the binding
// library's cast error, which names its type.
double coordinateValue(const py::object& element) {
    if (const std::optional<double> value = floatValue(element.ptr())) return *value;
    return py::cast<double>(element);
}

PointHandle fromList(const py::handle& list) {
    std::vector<double> coordinates;
    coordinates.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())));
    // An element's __float__ may change the list, so the length is read at every step and
    // each element is held while it converts.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        const auto element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
        coordinates.push_back(coordinateValue(element));
    }
    return std::make_shared<vectorSerializable<double>>(std::move(coordinates));
}

}  // namespace

PointHandle toPointHandle(const py::object& data) {
    if (isArray(data)) {
        const FloatArray array(data);
        if (array.ndim() != 1) throw std::invalid_argument("Data point NumPy array must be 1D.");
        return fromCoordinates(array.data(), static_cast<std::size_t>(array.shape(0)));
    }
    if (PyList_Check(data.ptr())) return fromList(data);
    throw std::invalid_argument("Data point must be a 1D NumPy array or a list of floats.");
}

std::vector<PointHandle> toPointHandles(const py::object& data) {
    std::vector<PointHandle> points;
    if (isArray(data)) {
        const FloatArray array(data);
        if (array.ndim() != 2)
            throw std::invalid_argument("add_list expects a 2D NumPy array or a list of 1D arrays/lists.");
        const py::ssize_t rows = array.shape(0);
        const auto columns = static_cast<std::size_t>(array.shape(1));
        points.reserve(static_cast<std::size_t>(rows));
        // data(i, 0) checks its bounds: an array of rows without columns fails on row 0.
        for (py::ssize_t i = 0; i < rows; ++i) points.push_back(fromCoordinates(array.data(i, 0), columns));
        return points;
    }
    if (PyList_Check(data.ptr())) {
        points.reserve(static_cast<std::size_t>(PyList_GET_SIZE(data.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
            const auto element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), i));
            points.push_back(toPointHandle(element));
        }
        return points;
    }
    throw std::invalid_argument("add_list expects a 2D NumPy array or a list of 1D arrays/lists.");
}

}  // namespace vireo
