#include "module/python_distance.h"

#include "module/python_reference.h"

#include <memory>
#include <stdexcept>

namespace py = pybind11;

#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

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
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, coordinate);
    }
    return list;
}

}  // namespace

DistanceFunction makePythonDistance(const py::function& callable) {
    return [function = shareReference(callable.ptr())](const PointHandle& a, const PointHandle& b) -> double {
        if (!a || !b) throw std::invalid_argument("The distance function was given an empty point.");
        InterpreterLock lock;
        PyObject* arguments[2] = {newCoordinateList(*a), nullptr};
        if (arguments[0] == nullptr) throw py::error_already_set();
        arguments[1] = newCoordinateList(*b);
        if (arguments[1] == nullptr) {
            Py_DECREF(arguments[0]);
            throw py::error_already_set();
        }
        PyObject* result = PyObject_Vectorcall(function.get(), arguments, 2, nullptr);
        Py_DECREF(arguments[0]);
        Py_DECREF(arguments[1]);
        if (result == nullptr) throw py::error_already_set();
        const auto owned = py::reinterpret_steal<py::object>(result);
        if (PyFloat_CheckExact(result)) return PyFloat_AS_DOUBLE(result);
        return py::cast<double>(owned);
    };
}

}  // namespace vireo
