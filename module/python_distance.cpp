/*
 * Measures two points with a Python callable. Each point is copied into a fresh list of floats,
 * both lists go to the callable in one vectorcall, and its answer is turned into a double, so the
 * callable never holds the index's own memory.
 */
#include "module/python_distance.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "module/float_value.h"
#include "module/vectorcall.h"

namespace py = pybind11;

namespace vireo {

namespace {

/// A new reference to a list of the point's coordinates, or null with a Python error set.
PyObject* newCoordinateList(const vectorSerializable<double>& point) {
    const auto count = static_cast<Py_ssize_t>(point.size());
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* coordinate = PyFloat_FromDouble(point[static_cast<std::size_t>(i)]);
        if (coordinate == nullptr) {
            // PyList_New leaves the slots null, and freeing a partly filled list copes with that.
            Py_DECREF(list);
            return nullptr;
        }
        // This takes over the reference to the coordinate, so it is not dropped here.
        PyList_SET_ITEM(list, i, coordinate);
    }
    return list;
}

/// The value of a distance the callable returned: anything Python can turn into a float.
double resultValue(PyObject* result) {
    if (const std::optional<double> value = floatValue(result)) return *value;
    throw py::type_error(std::string("The distance function must return a number, not '") + Py_TYPE(result)->tp_name +
                         "'.");
}

}  // namespace

double PythonDistance::operator()(const PointHandle& a, const PointHandle& b) const {
    if (!a || !b) throw std::invalid_argument("The distance function was given an empty point.");
    // Declared first so that it is destroyed last: `owned` below drops its reference while the
    // lock is still held.
    std::optional<py::gil_scoped_acquire> lock;
    if (!PyGILState_Check()) lock.emplace();
    PyObject* arguments[2] = {newCoordinateList(*a), nullptr};
    if (arguments[0] == nullptr) throw py::error_already_set();
    arguments[1] = newCoordinateList(*b);
    if (arguments[1] == nullptr) {
        Py_DECREF(arguments[0]);
        throw py::error_already_set();
    }
    PyObject* result = PyObject_Vectorcall(callable, arguments, 2, nullptr);
    // The call only borrows its arguments, so both lists are released before the null check, on
    // success and failure alike.
    Py_DECREF(arguments[0]);
    Py_DECREF(arguments[1]);
    if (result == nullptr) throw py::error_already_set();
    // Owns the result, so that it is released even when resultValue throws.
    const auto owned = py::reinterpret_steal<py::object>(result);
    return resultValue(result);
}

}  // namespace vireo
