#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "metrics/native_metric.h"

namespace vireo::metrics {

/// A distance function compiled elsewhere (numba's cfunc, a ctypes function pointer, a shared
/// library of the user's), known only by its address, made into a native metric.
///
/// The user's function is `double f(const double* a, size_t a_size, const double* b, size_t
/// b_size)`, or with a context `double f(a, a_size, b, b_size, void* context)`. The marker's
/// function is a trampoline that calls it and checks what it returns: NaN is refused ("the
/// distance is NaN": a NaN distance would make the index's answers meaningless without any
/// error), a negative distance is refused ("the distance is negative": no metric has one), and
/// +infinity is reported as the largest double, as the built-in metrics do (a capped metric is
/// still a metric; infinity would turn the index's bounds into inf - inf).
///
/// Nothing here can check the address: it must be the address of a function of that
/// signature, valid for as long as this object lives (whoever makes it keeps the owner of the
/// code alive), thread-safe, and must not call into Python without taking the interpreter
/// lock itself (the index calls it without the lock, possibly from several threads at once).
///
/// Not copyable or movable: the structure points to the members beside it.
class CompiledMetric {
public:
    using Plain = double (*)(const double*, std::size_t, const double*, std::size_t);
    using WithContext = double (*)(const double*, std::size_t, const double*, std::size_t, void*);

    /// Wraps the function at `address` (not 0); with a `context`, the function takes it as its
    /// fifth argument (0 is passed as a null pointer).
    CompiledMetric(std::uintptr_t address, std::string name, std::optional<std::uintptr_t> context);
    CompiledMetric(const CompiledMetric&) = delete;
    CompiledMetric& operator=(const CompiledMetric&) = delete;

    /// The native metric, valid for as long as this object lives.
    const vireo_metric_v1& metric() const { return metric_; }

    /// The address of the user's function and, if it takes one, its context.
    std::uintptr_t address() const { return address_; }
    std::optional<std::uintptr_t> context() const { return context_; }

private:
    /// What the trampoline reads through the structure's context pointer.
    struct Target {
        Plain plain = nullptr;
        WithContext withContext = nullptr;
        void* context = nullptr;
    };

    std::uintptr_t address_;
    std::optional<std::uintptr_t> context_;
    std::string name_;
    Target target_;
    vireo_metric_v1 metric_{};

    static int callPlain(const double* a, std::size_t a_size, const double* b, std::size_t b_size, void* target,
                         double* result, const char** error);
    static int callWithContext(const double* a, std::size_t a_size, const double* b, std::size_t b_size,
                               void* target, double* result, const char** error);
};

}  // namespace vireo::metrics
