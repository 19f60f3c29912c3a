#include "module/bound_index.h"

#include <optional>
#include <utility>

#include "module/native_distance.h"
#include "module/python_distance.h"

namespace py = pybind11;

namespace vireo {

PyObject* BoundIndex::installedCallable() const {
    if (const auto* native = distanceFunction().target<NativeDistance>()) return native->callable;
    if (const auto* python = distanceFunction().target<PythonDistance>()) return python->callable;
    return nullptr;
}

void BoundIndex::installDistance(const py::function& callable) {
    std::optional<FoundMetric> native = findNativeMetric(callable);
    const py::object incomingOwner =
        native ? py::object(py::make_tuple(callable, native->marker)) : py::object(callable);
    // Both owners stay alive until the end of this call, whichever function the index keeps.
    const py::object previousOwner = distanceOwner_;
    const auto settle = [&] {
        const bool installed = installedCallable() == callable.ptr() && callable.ptr() != nullptr;
        if (installed) distanceOwner_ = incomingOwner;
        nativeDistance_ = distanceFunction().target<NativeDistance>() != nullptr;
    };
    nativeDistance_ = false;
    try {
        if (native) {
            const DistanceFunction distance(std::move(native->distance));
            NativeOperations::runWithoutLock([&] { setDistanceFunction(distance, proxim::DistanceKind::Native); });
        } else {
            setDistanceFunction(DistanceFunction(PythonDistance{callable.ptr()}), proxim::DistanceKind::Callback);
        }
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

int BoundIndex::visitReferences(visitproc visit, void* arg) const {
    Py_VISIT(distanceOwner_.ptr());
    return 0;
}

void BoundIndex::clearReferences() noexcept {
    // The function borrows from the owner: it goes first.
    dropDistanceFunction();
    nativeDistance_ = false;
    distanceOwner_ = py::object();
}

void enableGarbageCollection(PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
#if PY_VERSION_HEX >= 0x03090000
        Py_VISIT(Py_TYPE(self));
#endif
        if (!py::detail::is_holder_constructed(self)) return 0;
        return py::cast<const BoundIndex&>(py::handle(self)).visitReferences(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (py::detail::is_holder_constructed(self)) py::cast<BoundIndex&>(py::handle(self)).clearReferences();
        return 0;
    };
}

}  // namespace vireo
