#pragma once

#include <Python.h>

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
    static bool anyRunning() { return running() != 0; }

    /// Runs work without the interpreter lock, counted as running; call with the lock held.
    ///
    /// The lock is taken back in ordinary code, not in a destructor: a thread that takes the
    /// lock while the interpreter shuts down is ended by Python on the spot, by an unwinding
    /// that must not pass through a destructor (which would terminate the process).
    template <typename Work>
    static void runWithoutLock(Work&& work) {
        ++running();
        PyThreadState* thread = PyEval_SaveThread();
        try {
            work();
        } catch (...) {
            PyEval_RestoreThread(thread);
            --running();
            throw;
        }
        PyEval_RestoreThread(thread);
        --running();
    }

private:
    static long& running();
};

}  // namespace vireo
