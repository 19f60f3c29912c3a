#include "metrics/rapidfuzz_scorer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace vireo::metrics {

namespace {

/// A member that rapidfuzz's header declares with one type in versions 2 and 3 and another in
/// version 4, as the type of version 4. The cast goes through void (*)(), the type that any
/// function pointer may be cast to and back, so that the compiler knows it is meant.
template <typename Version4, typename Declared>
Version4 asVersion4(Declared function) {
    return reinterpret_cast<Version4>(reinterpret_cast<void (*)()>(function));
}

constexpr const char* kNotWhole =
    "a coordinate is not a whole number from 0 to 2**64 - 1, which rapidfuzz compares as a character";
constexpr const char* kScorerFailed = "rapidfuzz's scorer failed";

/// A point's coordinates as the characters of a rapidfuzz string, in the narrowest kind that
/// holds them (rapidfuzz compares characters of any two kinds by value).
class Characters {
public:
    /// False (the string unset) when a coordinate is not a whole number in [0, 2**64).
    bool convert(const double* values, std::size_t size, RF_String& string) {
        double largest = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const double value = values[i];
            // NaN fails the first comparison; 2**64 is the first double past the range.
            if (!(value >= 0) || value >= 0x1p64 || value != std::floor(value)) return false;
            largest = std::max(largest, value);
        }
        string.dtor = nullptr;
        string.context = nullptr;
        string.length = static_cast<int64_t>(size);
        if (largest < 0x1p8) {
            string.kind = RF_UINT8;
            string.data = fill(narrow_, values, size);
        } else if (largest < 0x1p16) {
            string.kind = RF_UINT16;
            string.data = fill(middle_, values, size);
        } else if (largest < 0x1p32) {
            string.kind = RF_UINT32;
            string.data = fill(wide_, values, size);
        } else {
            string.kind = RF_UINT64;
            string.data = fill(widest_, values, size);
        }
        return true;
    }

private:
    template <typename Unit>
    static void* fill(std::vector<Unit>& units, const double* values, std::size_t size) {
        units.resize(std::max<std::size_t>(size, 1));
        for (std::size_t i = 0; i < size; ++i) units[i] = static_cast<Unit>(values[i]);
        return units.data();
    }

    std::vector<std::uint8_t> narrow_;
    std::vector<std::uint16_t> middle_;
    std::vector<std::uint32_t> wide_;
    std::vector<std::uint64_t> widest_;
};

/// rapidfuzz's scorer prepared for one first point, on one thread.
struct PreparedScorer {
    std::uint64_t owner = 0;
    std::vector<double> point;
    Characters characters;
    RF_ScorerFunc function{};
    bool live = false;
    /// Whether the scorer's structure is of version 4 (its first member releases a context).
    bool releasesContext = false;

    void release() noexcept {
        if (live && function.dtor != nullptr) {
            if (releasesContext)
                asVersion4<RF_ReleaseContext>(function.dtor)(function.context);
            else
                function.dtor(&function);
        }
        live = false;
        owner = 0;
    }
    ~PreparedScorer() { release(); }
};

// Per-thread scratch: the C function of a native metric has no other place for state of the
// thread that calls it, and an index calls it from its worker threads.
thread_local PreparedScorer preparedScorer;
thread_local Characters otherCharacters;

std::atomic<std::uint64_t> nextIdentity{1};

/// rapidfuzz reports a failure with a Python exception set (it takes the interpreter lock to
/// set it); the index reports its own message instead, so the exception is dropped.
int failed(const char** error) {
    const PyGILState_STATE state = PyGILState_Ensure();
    PyErr_Clear();
    PyGILState_Release(state);
    *error = kScorerFailed;
    return 1;
}

/// A scorer of version 4 reports a failure in an RF_Error instead; the index reports its own
/// message, so the error is only released.
int failed(RF_Error& failure, const char** error) {
    if (failure.release_context != nullptr) failure.release_context(failure.context);
    *error = kScorerFailed;
    return 1;
}

}  // namespace

RapidfuzzScorer::RapidfuzzScorer(const py::object& scorer, const py::dict& keywords, std::string name)
    : scorer_(scorer), name_(std::move(name)), identity_(nextIdentity.fetch_add(1)),
      metric_{VIREO_METRIC_MAGIC, 1, name_.c_str(), &RapidfuzzScorer::distance, this},
      compact_{&metric_, &RapidfuzzScorer::compactDistance} {
    if (!py::hasattr(scorer, "_RF_Scorer"))
        throw std::invalid_argument("the object carries no rapidfuzz scorer (no _RF_Scorer capsule)");
    const py::object capsule = scorer.attr("_RF_Scorer");
    if (!PyCapsule_CheckExact(capsule.ptr())) throw std::invalid_argument("_RF_Scorer is not a capsule");
    functions_ = static_cast<const RF_Scorer*>(PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr())));
    if (functions_ == nullptr) throw py::error_already_set();
    if (functions_->version < 2 || functions_->version > 4)
        throw std::invalid_argument("rapidfuzz's scorer structure is of version " + std::to_string(functions_->version) +
                                    "; vireo reads versions 2 to 4");
    version4_ = functions_->version == 4;
    if (functions_->scorer_func_init == nullptr ||
        (!version4_ && (functions_->kwargs_init == nullptr || functions_->get_scorer_flags == nullptr)))
        throw std::invalid_argument("rapidfuzz's scorer structure lacks a function");
    if (functions_->kwargs_init != nullptr) {
        if (!functions_->kwargs_init(&keywords_, keywords.ptr())) throw py::error_already_set();
        keywordsMade_ = true;
    } else if (!keywords.empty()) {
        throw std::invalid_argument("the scorer takes no keywords");
    }
    if (functions_->get_scorer_flags != nullptr) {
        if (!functions_->get_scorer_flags(&keywords_, &flags_)) throw py::error_already_set();
    } else {
        flags_ = reinterpret_cast<const RF_ScorerV4*>(functions_)->scorer_flags;
    }
}

RapidfuzzScorer::~RapidfuzzScorer() {
    if (!keywordsMade_ || keywords_.dtor == nullptr) return;
    if (version4_)
        asVersion4<RF_ReleaseContext>(keywords_.dtor)(keywords_.context);
    else
        keywords_.dtor(&keywords_);
}

int RapidfuzzScorer::distance(const double* a, std::size_t aSize, const double* b, std::size_t bSize, void* context,
                              double* result, const char** error) try {
    RF_String second;
    if (!otherCharacters.convert(b, bSize, second)) return *error = kNotWhole, 1;
    return static_cast<const RapidfuzzScorer*>(context)->scored(a, aSize, second, result, error);
} catch (const std::bad_alloc&) {
    return *error = "out of memory", 1;
}

int RapidfuzzScorer::compactDistance(const double* a, std::size_t aSize, const void* b, std::size_t bSize,
                                     unsigned width, void* context, double* result, const char** error) try {
    // The stored characters as they are: whole numbers of the width, as rapidfuzz takes them.
    static const std::uint32_t kNothing = 0;
    RF_String second;
    second.dtor = nullptr;
    second.context = nullptr;
    second.kind = width == 1 ? RF_UINT8 : width == 2 ? RF_UINT16 : RF_UINT32;
    second.data = const_cast<void*>(bSize != 0 ? b : &kNothing);
    second.length = static_cast<int64_t>(bSize);
    return static_cast<const RapidfuzzScorer*>(context)->scored(a, aSize, second, result, error);
} catch (const std::bad_alloc&) {
    return *error = "out of memory", 1;
}

int RapidfuzzScorer::scored(const double* a, std::size_t aSize, const RF_String& given, double* result,
                            const char** error) const {
    const RapidfuzzScorer& self = *this;
    RF_String second = given;
    PreparedScorer& prepared = preparedScorer;
    const bool same = prepared.live && prepared.owner == self.identity_ && prepared.point.size() == aSize &&
                      std::equal(a, a + aSize, prepared.point.begin());
    if (!same) {
        prepared.release();
        RF_String first;
        if (!prepared.characters.convert(a, aSize, first)) return *error = kNotWhole, 1;
        prepared.point.assign(a, a + aSize);
        prepared.function = RF_ScorerFunc{};
        if (self.version4_) {
            RF_Error failure{};
            const auto prepare = asVersion4<RF_ScorerFuncInitV4>(self.functions_->scorer_func_init);
            if (!prepare(&prepared.function, &self.keywords_, 1, &first, &failure)) return failed(failure, error);
        } else if (!self.functions_->scorer_func_init(&prepared.function, &self.keywords_, 1, &first)) {
            return failed(error);
        }
        prepared.releasesContext = self.version4_;
        prepared.live = true;
        prepared.owner = self.identity_;
    }
    const std::uint32_t flags = self.flags_.flags;
    if (flags & RF_SCORER_FLAG_RESULT_SIZE_T) {
        std::size_t score = 0;
        constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
        if (self.version4_) {
            RF_Error failure{};
            const auto call = asVersion4<RF_ScorerCallSizeTV4>(prepared.function.call.sizet);
            if (!call(&prepared.function, &second, 1, kNone, kNone, &score, &failure)) return failed(failure, error);
        } else if (!prepared.function.call.sizet(&prepared.function, &second, 1, kNone, kNone, &score)) {
            return failed(error);
        }
        *result = static_cast<double>(score);
    } else if (flags & RF_SCORER_FLAG_RESULT_I64) {
        std::int64_t score = 0;
        constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
        if (self.version4_) {
            RF_Error failure{};
            const auto call = asVersion4<RF_ScorerCallI64V4>(prepared.function.call.i64);
            if (!call(&prepared.function, &second, 1, kNone, kNone, &score, &failure)) return failed(failure, error);
        } else if (!prepared.function.call.i64(&prepared.function, &second, 1, kNone, kNone, &score)) {
            return failed(error);
        }
        *result = static_cast<double>(score);
    } else {
        // A score of floating point is a normalized one, which vireo.metrics.rapidfuzz refuses.
        return *error = "the scorer's results are not whole numbers", 1;
    }
    return 0;
}

}  // namespace vireo::metrics
