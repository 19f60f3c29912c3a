#include "module/bound_index.h"

#include <optional>
#include <utility>

#include "module/native_distance.h"
#include "module/python_distance.h"

namespace py = pybind11;

namespace vireo {

void BoundIndex::installDistance(const py::function& callable) {
    std::optional<FoundMetric> native = findNativeMetric(callable);
    const py::object owner = native ? py::object(py::make_tuple(callable, native->marker)) : py::object(callable);
    // The installed function borrows from its owner. Until the index has taken the new one,
    // the old owner stays: a refused call (busy, or a point the metric refuses) keeps the old
    // function, which another thread may be running right now without the lock.
    const bool wasNative = nativeDistance_;
    bool installed = false;
    const auto settle = [&] {
        if (installed) {
            distanceOwner_ = owner;
            nativeDistance_ = native.has_value();
        } else {
            nativeDistance_ = wasNative;
        }
    };
    // From here until the index has the new function, other threads keep the lock.
    nativeDistance_ = false;
    try {
        if (native) {
            const DistanceFunction distance(std::move(native->distance));
            NativeOperations::runWithoutLock(
                [&] { setDistanceFunction(distance, proxim::DistanceKind::Native, &installed); });
        } else {
            setDistanceFunction(DistanceFunction(PythonDistance{callable.ptr()}), proxim::DistanceKind::Callback,
                                &installed);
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

}  // namespace vireo
