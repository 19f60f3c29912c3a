#include "metrics/compiled_metric.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vireo::metrics {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

// The rare results, out of line so that an ordinary distance costs one comparison.
[[gnu::noinline]] int unusualDistance(double distance, double* result, const char** error) {
    if (std::isnan(distance)) return *error = "the distance is NaN", 1;
    if (distance < 0) return *error = "the distance is negative", 1;
    *result = kLargest;  // +infinity
    return 0;
}

int checkedDistance(double distance, double* result, const char** error) {
    if (!(distance >= 0 && distance <= kLargest)) return unusualDistance(distance, result, error);
    *result = distance;
    return 0;
}

}  // namespace

CompiledMetric::CompiledMetric(std::uintptr_t address, std::string name, std::optional<std::uintptr_t> context)
    : address_(address), context_(context), name_(std::move(name)) {
    if (address == 0) throw std::invalid_argument("the address of the distance function is 0");
    // Function pointers and integers convert through reinterpret_cast on every platform that
    // can hand out a function's address as an integer (POSIX requires it for dlsym).
    if (context) {
        target_.withContext = reinterpret_cast<WithContext>(address);
        target_.context = reinterpret_cast<void*>(*context);
    } else {
        target_.plain = reinterpret_cast<Plain>(address);
    }
    metric_.magic = VIREO_METRIC_MAGIC;
    metric_.version = 1;
    metric_.name = name_.c_str();
    metric_.distance = context ? &CompiledMetric::callWithContext : &CompiledMetric::callPlain;
    metric_.context = &target_;
}

int CompiledMetric::callPlain(const double* a, std::size_t a_size, const double* b, std::size_t b_size, void* target,
                              double* result, const char** error) {
    return checkedDistance(static_cast<const Target*>(target)->plain(a, a_size, b, b_size), result, error);
}

int CompiledMetric::callWithContext(const double* a, std::size_t a_size, const double* b, std::size_t b_size,
                                    void* target, double* result, const char** error) {
    const auto* call = static_cast<const Target*>(target);
    return checkedDistance(call->withContext(a, a_size, b, b_size, call->context), result, error);
}

}  // namespace vireo::metrics
