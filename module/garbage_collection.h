#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace vireo {

/// Makes a bound type take part in garbage collection (py::custom_type_setup): Bound, the C++
/// class behind it, lists the Python objects it holds in visitReferences and drops them in
/// clearReferences, so that the collector can see and break cycles through them.
template <typename Bound>
void enableGarbageCollection(PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
#if PY_VERSION_HEX >= 0x03090000
        Py_VISIT(Py_TYPE(self));
#endif
        if (!pybind11::detail::is_holder_constructed(self)) return 0;
        return pybind11::cast<const Bound&>(pybind11::handle(self)).visitReferences(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (pybind11::detail::is_holder_constructed(self))
            pybind11::cast<Bound&>(pybind11::handle(self)).clearReferences();
        return 0;
    };
}

}  // namespace vireo
