#pragma once

#include <optional>

#include <pybind11/pybind11.h>

namespace vireo {

/// The value of a Python object as a double, as Python's float() gives it: nothing for an
/// object with no float conversion at all (no __float__, no __index__); a conversion that
/// raises (a __float__ that fails, a KeyboardInterrupt there) throws that very exception.
inline std::optional<double> floatValue(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (!PyFloat_Check(object) && (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)))
        return std::nullopt;
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
    return value;
}

}  // namespace vireo
