#include "module/point_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "metrics/sum_of_squares.h"
#include "module/float_value.h"
#include "module/native_evaluation.h"
#include "module/vectorcall.h"

namespace py = pybind11;

namespace vireo {

double NativePointMetric::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) {
    ++evaluations;
    interrupts_.tick();
    try {
        return evaluateNative(function_, context_, name_, a, aSize, b, bSize, NativeResults::kChecked);
    } catch (const std::invalid_argument&) {
        // A watched evaluation that stopped for a signal raises what the handler raised.
        interrupts_.rethrowPending();
        throw;
    }
}

double CompactNativePointMetric::distanceTo(const double* a, std::size_t aSize, const proxim::CompactRow& b) {
    // As NativePointMetric::distance and evaluateNative check a result.
    ++evaluations;
    interrupts_.tick();
    double result = std::numeric_limits<double>::quiet_NaN();
    const char* error = nullptr;
    if (compact_(a, aSize, b.data, b.size, b.width, context_, &result, &error) != 0)
        throw std::invalid_argument(name_ + ": " + (error != nullptr ? error : "the distance failed"));
    if (!(result >= 0))
        throw std::invalid_argument(name_ + ": the distance is " + (std::isnan(result) ? "NaN" : "negative"));
    return std::isinf(result) ? std::numeric_limits<double>::max() : result;
}

template <typename Element>
bool LevenshteinPointMetric::preparedFor(const Element* a, std::size_t aSize, unsigned width) {
    if (a != prepared_ || aSize != preparedSize_ || width != preparedWidth_) {
        prepared_ = a;
        preparedSize_ = aSize;
        preparedWidth_ = width;
        usable_ = pattern_.prepare(a, aSize);
    }
    return usable_;
}

double LevenshteinPointMetric::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) {
    if (preparedFor(a, aSize, sizeof(double))) {
        const long long result = pattern_.distance(b, bSize);
        if (result >= 0) {
            ++evaluations;
            interrupts_.tick();
            return static_cast<double>(result);
        }
    }
    // An empty or long first point, or a NaN (which the metric refuses with its message).
    return NativePointMetric::distance(a, aSize, b, bSize);
}

double LevenshteinPointMetric::patternDistance(const proxim::CompactRow& b) {
    long long result = 0;
    switch (b.width) {
        case 1: result = pattern_.distance(static_cast<const std::uint8_t*>(b.data), b.size); break;
        case 2: result = pattern_.distance(static_cast<const std::uint16_t*>(b.data), b.size); break;
        default: result = pattern_.distance(static_cast<const std::uint32_t*>(b.data), b.size); break;
    }
    ++evaluations;
    interrupts_.tick();
    return static_cast<double>(result);
}

double LevenshteinPointMetric::distanceTo(const double* a, std::size_t aSize, const proxim::CompactRow& b) {
    // A compact row holds no NaN: the pattern's distance is the answer whenever it serves.
    if (preparedFor(a, aSize, sizeof(double))) return patternDistance(b);
    return NativePointMetric::distance(a, aSize, b.widened(widenedOther), b.size);
}

namespace {

/// out[i] = the pattern's distance to rows[i] (all of one width, of elements Element).
template <typename Element>
void patternDistances(const metrics::LevenshteinPattern& pattern, const proxim::CompactRow* rows, std::size_t count,
                      double* out) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<double>(pattern.distance(static_cast<const Element*>(rows[i].data), rows[i].size));
}

}  // namespace

void LevenshteinPointMetric::distancesTo(const double* a, std::size_t aSize, const proxim::CompactRow* rows,
                                         std::size_t count, double* out) {
    if (count == 0) return;
    if (!preparedFor(a, aSize, sizeof(double))) return PointMetric::distancesTo(a, aSize, rows, count, out);
    // The rows of one store share its width.
    switch (rows[0].width) {
        case 1: patternDistances<std::uint8_t>(pattern_, rows, count, out); break;
        case 2: patternDistances<std::uint16_t>(pattern_, rows, count, out); break;
        default: patternDistances<std::uint32_t>(pattern_, rows, count, out); break;
    }
    for (std::size_t i = 0; i < count; ++i) {
        ++evaluations;
        interrupts_.tick();
    }
}

double LevenshteinPointMetric::distanceBetween(const proxim::CompactRow& a, const proxim::CompactRow& b) {
    bool usable = false;
    switch (a.width) {
        case 1: usable = preparedFor(static_cast<const std::uint8_t*>(a.data), a.size, 1); break;
        case 2: usable = preparedFor(static_cast<const std::uint16_t*>(a.data), a.size, 2); break;
        default: usable = preparedFor(static_cast<const std::uint32_t*>(a.data), a.size, 4); break;
    }
    if (usable) return patternDistance(b);
    return NativePointMetric::distance(a.widened(widenedPoint), a.size, b.widened(widenedOther), b.size);
}

namespace {

/// How many positions of a[0 .. n) and b[0 .. n) differ, and whether a differing element
/// of `a` is NaN (compact elements never are).
template <typename First, typename Second>
std::size_t differing(const First* a, const Second* b, std::size_t n, bool& nan) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(a[i]);
        if (x != static_cast<double>(b[i])) {
            ++count;
            nan = nan || x != x;
        }
    }
    return count;
}

/// differing() for a first point of any element type and a compact row.
template <typename First>
std::size_t differingFrom(const First* a, const proxim::CompactRow& b, bool& nan) {
    switch (b.width) {
        case 1: return differing(a, static_cast<const std::uint8_t*>(b.data), b.size, nan);
        case 2: return differing(a, static_cast<const std::uint16_t*>(b.data), b.size, nan);
        default: return differing(a, static_cast<const std::uint32_t*>(b.data), b.size, nan);
    }
}

}  // namespace

double HammingPointMetric::distanceTo(const double* a, std::size_t aSize, const proxim::CompactRow& b) {
    // The function's own answer (and refusal) where it would ask the watch or refuse.
    bool nan = false;
    if (aSize == b.size && aSize <= metrics::kStepsBetweenQuestions) {
        const std::size_t count = differingFrom(a, b, nan);
        if (!nan) {
            ++evaluations;
            interrupts_.tick();
            return static_cast<double>(count);
        }
    }
    return NativePointMetric::distance(a, aSize, b.widened(widenedOther), b.size);
}

double HammingPointMetric::distanceBetween(const proxim::CompactRow& a, const proxim::CompactRow& b) {
    if (a.size == b.size && a.size <= metrics::kStepsBetweenQuestions) {
        bool nan = false;
        std::size_t count = 0;
        switch (a.width) {
            case 1: count = differingFrom(static_cast<const std::uint8_t*>(a.data), b, nan); break;
            case 2: count = differingFrom(static_cast<const std::uint16_t*>(a.data), b, nan); break;
            default: count = differingFrom(static_cast<const std::uint32_t*>(a.data), b, nan); break;
        }
        ++evaluations;
        interrupts_.tick();
        return static_cast<double>(count);
    }
    return NativePointMetric::distance(a.widened(widenedPoint), a.size, b.widened(widenedOther), b.size);
}

void RowKernelPointMetric::distances(const double* a, std::size_t aSize, const double* const* rows,
                                     const std::size_t* sizes, std::size_t count, double* out) {
    for (std::size_t j = 0; j < count; ++j)
        if (sizes[j] != aSize) return PointMetric::distances(a, aSize, rows, sizes, count, out);
    switch (kind_) {
        case Kind::kEuclidean: kernels_.squaredDifferences(a, aSize, rows, count, out); break;
        case Kind::kManhattan: kernels_.absoluteDifferences(a, aSize, rows, count, out); break;
        case Kind::kChebyshev: kernels_.largestDifferences(a, aSize, rows, count, out); break;
        case Kind::kAngular: return angularDistances(a, aSize, rows, sizes, count, out);
    }
    constexpr double kLargest = std::numeric_limits<double>::max();
    for (std::size_t j = 0; j < count; ++j) {
        const bool plain = kind_ == Kind::kEuclidean ? metrics::accurateSumOfSquares(out[j]) : out[j] <= kLargest;
        if (plain) {
            ++evaluations;
            interrupts_.tick();
            if (kind_ == Kind::kEuclidean) out[j] = std::sqrt(out[j]);
        } else {
            out[j] = NativePointMetric::distance(a, aSize, rows[j], sizes[j]);
        }
    }
}

void RowKernelPointMetric::angularDistances(const double* a, std::size_t n, const double* const* rows,
                                            const std::size_t* sizes, std::size_t count, double* out) {
    // The query's squared length as the function sums it. Not plain (zero, tiny, huge, not
    // finite): every row goes to the function, which scales or refuses.
    double squaredLength = 0;
    for (std::size_t i = 0; i < n; ++i) squaredLength += a[i] * a[i];
    if (!metrics::plainSquaredLength(squaredLength)) return PointMetric::distances(a, n, rows, sizes, count, out);
    lengths_.resize(count);
    differences_.resize(count);
    kernels_.squaredLengths(n, rows, count, out);
    // NaN marks a row the function measures (its lanes' sums are dropped).
    for (std::size_t j = 0; j < count; ++j)
        lengths_[j] = metrics::plainSquaredLength(out[j]) ? std::sqrt(out[j]) : std::numeric_limits<double>::quiet_NaN();
    kernels_.angularSums(a, n, std::sqrt(squaredLength), rows, lengths_.data(), count, differences_.data(), out);
    for (std::size_t j = 0; j < count; ++j) {
        if (std::isnan(lengths_[j])) {
            out[j] = NativePointMetric::distance(a, n, rows[j], sizes[j]);
            continue;
        }
        ++evaluations;
        interrupts_.tick();
        out[j] = 2 * std::atan2(std::sqrt(differences_[j]), std::sqrt(out[j]));
    }
}

namespace {

/// Whether a metric's result is a complex number: NumPy's complex scalars convert to float
/// with a mere warning, dropping the imaginary part, so they are refused before that. Only
/// results that are neither float nor int pay for the look-ups.
bool isComplexNumber(PyObject* result) {
    if (PyFloat_Check(result) || PyLong_Check(result)) return false;
    if (PyComplex_Check(result)) return true;  // complex, numpy.complex128
    // numpy.complex64 and clongdouble are no Python complex; like Fraction and Decimal they
    // have __complex__, and unlike those they are a numbers.Complex that is no numbers.Real.
    if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(result)), "__complex__")) return false;
    const py::module_ numbers = py::module_::import("numbers");
    return py::isinstance(result, numbers.attr("Complex")) && !py::isinstance(result, numbers.attr("Real"));
}

/// Whether a vectorised metric's answer is an array of real numbers: the usual answer, read
/// as it is. Any other is read, or refused saying what it was, by vireo's own check.
bool isRealArray(const py::handle& result) {
    if (!py::isinstance<py::array>(result)) return false;
    const char kind = py::reinterpret_borrow<py::array>(result).dtype().kind();
    return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
}

/// The message of a negative distance: its value, and what to do when rounding made it.
std::string negativeDistance(const char* metric, double value) {
    const std::string shown = py::repr(py::float_(value)).cast<std::string>();
    return std::string("the ") + metric + " returned a negative distance (" + shown +
           "): distances are never negative; where rounding makes one slightly so (1 - cos, say), return "
           "max(0.0, d), or use a metric of vireo.metrics (\"angular\" for the angle between vectors)";
}

/// The object as a C-contiguous float64 array (a new reference), or null with an error set.
PyObject* asFloat64Array(PyObject* object) {
    try {
        py::array_t<double, py::array::c_style | py::array::forcecast> array =
            py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(object);
        if (!array) return nullptr;
        return array.release().ptr();
    } catch (const py::error_already_set& error) {
        // A KeyboardInterrupt is no failed conversion.
        if (!error.matches(PyExc_Exception)) throw;
        return nullptr;
    }
}

py::array readOnlyCopy(const double* values, std::size_t size) {
    py::array_t<double> array(static_cast<py::ssize_t>(size));
    std::copy(values, values + size, array.mutable_data());
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return std::move(array);
}

/// The str of the code points values[0 .. size).
py::object textOf(const double* values, std::size_t size) {
    std::vector<Py_UCS4> codePoints(size);
    for (std::size_t i = 0; i < size; ++i) {
        const double value = values[i];
        // Only a file or a pickle made by other means than an index of str holds others.
        if (!(value >= 0 && value <= 0x10FFFF && value == std::floor(value)))
            throw py::value_error("the point is not a str: its coordinates are not all code points");
        codePoints[i] = static_cast<Py_UCS4>(value);
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, codePoints.data(), static_cast<Py_ssize_t>(size));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace

py::object PythonPoints::made(const double* values, std::size_t size) const {
    if (text_) return textOf(values, size);
    return readOnlyCopy(values, size);
}

const py::object& PythonPoints::first(const double* values, std::size_t size) {
    const bool same = object_ && size == values_.size() &&
                      std::equal(values, values + size, values_.begin(), [](double x, double y) {
                          // By bits: NaN is the same NaN, and -0.0 is not 0.0.
                          return std::memcmp(&x, &y, sizeof x) == 0;
                      });
    if (same) return object_;
    py::object point = made(values, size);
    values_.assign(values, values + size);
    object_ = std::move(point);
    return object_;
}

double PythonPointMetric::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) {
    const py::object first = points_.first(a, aSize);
    const py::object second = points_.made(b, bSize);
    PyObject* arguments[2] = {first.ptr(), second.ptr()};
    PyObject* result = PyObject_Vectorcall(callable_, arguments, 2, nullptr);
    if (result == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(result);
    if (isComplexNumber(result))
        throw py::type_error(std::string("the metric must return a real number, not ") + Py_TYPE(result)->tp_name +
                             ": a distance has no imaginary part");
    const std::optional<double> value = floatValue(result);
    if (!value)
        throw py::type_error(std::string("the metric must return a number, not ") + Py_TYPE(result)->tp_name);
    if (std::isnan(*value)) throw py::value_error("the metric returned NaN");
    if (*value < 0) throw py::value_error(negativeDistance("metric", *value));
    // As the native metrics do: an infinite distance would make the tree's bounds inf - inf.
    return std::isinf(*value) ? std::numeric_limits<double>::max() : *value;
}

double VectorizedPythonMetric::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize) {
    double result = 0;
    distances(a, aSize, &b, &bSize, 1, &result);
    return result;
}

void VectorizedPythonMetric::distances(const double* a, std::size_t aSize, const double* const* rows,
                                       const std::size_t* sizes, std::size_t count, double* out) {
    if (count == 0) return;
    const py::object query = points_.first(a, aSize);
    py::object block;
    if (points_.text()) {
        py::list points(count);
        for (std::size_t i = 0; i < count; ++i) points[i] = points_.made(rows[i], sizes[i]);
        block = std::move(points);
    } else if (dimension_ != 0) {
        py::array_t<double> points({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(dimension_)});
        double* into = points.mutable_data();
        for (std::size_t i = 0; i < count; ++i) std::copy(rows[i], rows[i] + dimension_, into + i * dimension_);
        py::detail::array_proxy(points.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        block = std::move(points);
    } else {
        py::list points(count);
        for (std::size_t i = 0; i < count; ++i) points[i] = readOnlyCopy(rows[i], sizes[i]);
        block = std::move(points);
    }
    PyObject* result = PyObject_CallFunctionObjArgs(callable_, query.ptr(), block.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(result);
    const py::object answer =
        isRealArray(owned) ? owned : py::module_::import("vireo._index_metric").attr("distances_of")(owned, count);
    PyObject* converted = asFloat64Array(answer.ptr());
    if (converted == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string("the vectorized metric must return an array of numbers, not ") +
                             Py_TYPE(result)->tp_name);
    }
    const py::array_t<double> distances = py::reinterpret_steal<py::array_t<double>>(converted);
    if (distances.ndim() != 1 || static_cast<std::size_t>(distances.size()) != count)
        throw py::value_error("the vectorized metric must return one distance per point: it returned an array of shape " +
                              py::str(py::object(distances.attr("shape"))).cast<std::string>() + " for " +
                              std::to_string(count) + " points");
    const double* values = distances.data();
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(values[i])) throw py::value_error("the vectorized metric returned NaN");
        if (values[i] < 0) throw py::value_error(negativeDistance("vectorized metric", values[i]));
        out[i] = std::isinf(values[i]) ? std::numeric_limits<double>::max() : values[i];
    }
}

}  // namespace vireo
