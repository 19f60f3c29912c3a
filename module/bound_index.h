#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "index/nearest_neighbors_gnat.h"
#include "module/native_operations.h"

namespace vireo {

using Index = proxim::NearestNeighborsGNAT;

/// The index as Python holds it: the core index, plus the Python objects its distance
/// function borrows (the callable, and a native metric's marker), where the garbage collector
/// can see them. An object that owns an index and installs its own bound method as the
/// distance forms a cycle through this reference, which the collector can then break.
///
/// With a native distance, operations run without the interpreter lock (`run`). Every other
/// distance is a Python callable, called with the lock held.
class BoundIndex : public Index {
public:
    using Index::Index;

    /// Installs the callable as the distance function: natively when it carries the
    /// native-metric marker, as a Python call otherwise. Refusals of the marker or of a
    /// stored point leave the installed function as it was.
    void installDistance(const pybind11::function& callable);

    /// Runs work (a call of this index), without the interpreter lock when the installed
    /// distance is native. Call with the lock held.
    template <typename Work>
    void run(Work&& work) {
        if (!nativeDistance_) {
            work();
            return;
        }
        NativeOperations::runWithoutLock(work);
    }

    /// For the garbage collector: the Python objects this index holds, and dropping them.
    int visitReferences(visitproc visit, void* arg) const;
    void clearReferences() noexcept;

private:
    pybind11::object distanceOwner_;
    /// True only while the installed function is native; false is always safe (the lock is
    /// kept), so it turns false before a Python callable goes in and true after a native one.
    bool nativeDistance_ = false;
};


}  // namespace vireo
