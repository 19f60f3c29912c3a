#pragma once

#include <pybind11/pybind11.h>

namespace vireo {

/// A capsule named `name` holding `pointer`, which `owner` keeps valid: the capsule keeps the
/// owner alive for as long as it lives itself.
inline pybind11::object capsuleKeeping(void* pointer, const char* name, const pybind11::object& owner) {
    PyObject* capsule = PyCapsule_New(pointer, name, [](PyObject* dying) {
        Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetContext(dying)));
    });
    if (capsule == nullptr) throw pybind11::error_already_set();
    if (PyCapsule_SetContext(capsule, owner.ptr()) != 0) {
        Py_DECREF(capsule);
        throw pybind11::error_already_set();
    }
    Py_INCREF(owner.ptr());
    return pybind11::reinterpret_steal<pybind11::object>(capsule);
}

}  // namespace vireo
