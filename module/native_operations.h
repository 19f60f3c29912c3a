#pragma once

#include <pybind11/pybind11.h>

namespace vireo {

/// Native index work runs without the interpreter lock, and meanwhile it reads the stored
/// points' coordinates. A Vector shares its point with the index that stores it, so changing
/// a stored point from another thread then (push_back can move the coordinates) would pull
/// the memory from under the running operation; Vector refuses such a change while any native
/// operation runs. A Vector does not know which index stores its point, so the count is kept
/// for the whole process. It is read and changed only with the interpreter lock held.
class NativeOperations {
public:
    /// Whether any index operation is now running without the interpreter lock.
    static bool anyRunning();

    /// Counts an operation as running and lets go of the interpreter lock for its scope.
    /// Construct with the lock held.
    class Scope {
    public:
        Scope() = default;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        /// Members are made in order and destroyed in reverse: the count goes up while the
        /// lock is still held and down only once it is held again.
        struct Counted {
            Counted() { ++running(); }
            ~Counted() { --running(); }
        };
        Counted counted_;
        pybind11::gil_scoped_release release_;
    };

private:
    static long& running();
};

}  // namespace vireo
