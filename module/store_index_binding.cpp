/*
 * Runs a StoreIndex's operations for Python callers. NumPy arrays are checked and turned into a
 * QueryBatch of raw pointers, which stays valid only while the `keep` vector holds the arrays.
 * Each operation then takes access to gate_ (add and remove for writing, queries for reading),
 * makes one metric object per worker with metrics(), and hands the work to run(), which lets a
 * native metric go without the interpreter lock. Python objects are therefore made before or after
 * run(), not inside it. Which metric class serves is settled by bindMetric when the binding is
 * constructed.
 */
#include "module/store_index_binding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/freed_memory.h"
#include "module/index_access.h"
#include "module/native_distance.h"
#include "module/native_operations.h"
#include "module/progress_report.h"

namespace py = pybind11;

namespace vireo {

namespace {

/// The metric's entry point for compact rows: its "__vireo_compact_metric__" capsule, when it
/// has one that goes with its marker's function and context (else null: widened rows).
vireo_compact_metric_function compactEntryOf(const py::object& metric, vireo_metric_function function,
                                             void* context) {
    // Returns a new reference, or null with a Python error set; a metric without the attribute is
    // an ordinary case and ends in the null return below.
    PyObject* attribute = PyObject_GetAttrString(metric.ptr(), VIREO_COMPACT_METRIC_ATTRIBUTE);
    if (attribute == nullptr) {
        // An AttributeError and other ordinary exceptions mean that there is no entry point. A
        // KeyboardInterrupt or SystemExit does not derive from Exception, so it is passed on
        // instead of being swallowed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    // Drops the attribute's reference on every way out of the function.
    const py::object held = py::reinterpret_steal<py::object>(attribute);
    if (!PyCapsule_IsValid(attribute, VIREO_COMPACT_METRIC_CAPSULE)) return nullptr;
    const auto* entry =
        static_cast<const vireo_compact_metric*>(PyCapsule_GetPointer(attribute, VIREO_COMPACT_METRIC_CAPSULE));
    // The entry must name the very function and context that the marker gave. Otherwise stored
    // rows would be measured by one metric and widened rows by another, and the distances within
    // one index would disagree.
    if (entry == nullptr || entry->metric == nullptr || entry->metric->distance != function ||
        entry->metric->context != context) {
        // PyCapsule_GetPointer sets an error when it returns null; left set, it would surface at
        // some later, unrelated Python call. Clearing does nothing when no error is set.
        PyErr_Clear();
        return nullptr;
    }
    return entry->distance;
}

// Whether the store keeps float32 coordinates. It is called while the constructor's arguments for
// StoreIndex are evaluated, so an unknown dtype raises ValueError before an index exists.
bool singleOf(const std::string& dtype) {
    if (dtype == "float32") return true;
    if (dtype == "float64") return false;
    throw py::value_error("dtype must be \"float32\" or \"float64\", not \"" + dtype + "\"");
}

}  // namespace

StoreIndexBinding::StoreIndexBinding(const py::object& metric, std::size_t dimension, std::uint32_t degree,
                                     std::uint32_t leafSize, std::uint32_t seed, bool rebalancing, bool vectorized,
                                     std::uint32_t pivots, const std::string& dtype, bool text)
    : index_(std::make_unique<proxim::StoreIndex>(dimension, degree, leafSize, seed, rebalancing, pivots,
                                                  singleOf(dtype))) {
    // Has to run before the two flags are set, since they depend on native_. A native metric is
    // called through its C function, so it turns both off: vectorized=True with a native metric
    // leaves vectorized_ false.
    bindMetric(metric);
    vectorized_ = vectorized && !native_;
    text_ = text && !native_;
}

// Takes ownership of an index that exists already, so dimension, dtype and the tree's settings
// come from it; only the metric and the way to call it are bound here.
StoreIndexBinding::StoreIndexBinding(const py::object& metric, std::unique_ptr<proxim::StoreIndex> index,
                                     bool vectorized, bool text)
    : index_(std::move(index)) {
    bindMetric(metric);
    vectorized_ = vectorized && !native_;
    text_ = text && !native_;
}

// Stores the callable and, when it carries a native marker, the C function behind it. The check
// for a callable comes first, so that a wrong argument raises TypeError with metric_ still unset.
void StoreIndexBinding::bindMetric(const py::object& metric) {
    if (!PyCallable_Check(metric.ptr())) throw py::type_error("the metric must be callable");
    std::optional<FoundMetric> found = findNativeMetric(py::reinterpret_borrow<py::function>(metric));
    metric_ = metric;
    // With native_ left empty, metrics() makes one of the two classes that call the Python object.
    if (!found) return;
    // Only the package's own metric object (not a compiled metric of the same name) is known
    // to compute exactly what the prepared kernel computes.
    const py::object metricType = py::module_::import("vireo._metrics").attr("Metric");
    // Compares the exact type, so an instance of a subclass, which could behave differently, does
    // not get a prepared kernel.
    const bool own = Py_TYPE(metric.ptr()) == reinterpret_cast<PyTypeObject*>(metricType.ptr());
    // Refers into found->distance, which stays intact when the marker is moved out of `found`
    // below.
    const std::string& name = found->distance.name;
    native_ = Native{found->distance.function, found->distance.context, name, std::move(found->marker),
                     own && (name == "levenshtein" || name == "euclidean" || name == "manhattan" || name == "chebyshev" ||
                            name == "angular" || name == "hamming")
                         ? name
                         : std::string()};
    // Looked up for every native metric, but metrics() uses it only when no kernel of the
    // package's own was chosen.
    native_->compact = compactEntryOf(metric, found->distance.function, found->distance.context);
}

// Makes one metric object per worker, because the objects keep state between calls (a prepared
// pattern, reused buffers, the last Python point) and must not be shared by threads. The order of
// the tests is the order of preference: a named kernel, then compact rows, then the plain C
// function, then a vectorised callable, then one call per pair. The native objects keep a
// reference to native_->name and the Python ones a bare pointer to the callable, so none may
// outlive this binding's native_ and metric_.
std::vector<std::unique_ptr<proxim::PointMetric>> StoreIndexBinding::metrics(std::size_t workers) const {
    std::vector<std::unique_ptr<proxim::PointMetric>> made;
    made.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        if (native_ && native_->kernel == "levenshtein")
            made.push_back(std::make_unique<LevenshteinPointMetric>(native_->function, native_->context, native_->name));
        else if (native_ && native_->kernel == "hamming")
            made.push_back(std::make_unique<HammingPointMetric>(native_->function, native_->context, native_->name));
        else if (native_ && native_->kernel == "euclidean")
            made.push_back(std::make_unique<RowKernelPointMetric>(RowKernelPointMetric::Kind::kEuclidean,
                                                                  native_->function, native_->context, native_->name));
        else if (native_ && native_->kernel == "manhattan")
            made.push_back(std::make_unique<RowKernelPointMetric>(RowKernelPointMetric::Kind::kManhattan,
                                                                  native_->function, native_->context, native_->name));
        else if (native_ && native_->kernel == "chebyshev")
            made.push_back(std::make_unique<RowKernelPointMetric>(RowKernelPointMetric::Kind::kChebyshev,
                                                                  native_->function, native_->context, native_->name));
        else if (native_ && native_->kernel == "angular")
            made.push_back(std::make_unique<RowKernelPointMetric>(RowKernelPointMetric::Kind::kAngular,
                                                                  native_->function, native_->context, native_->name));
        else if (native_ && native_->compact != nullptr)
            made.push_back(std::make_unique<CompactNativePointMetric>(native_->function, native_->context, native_->name,
                                                                      native_->compact));
        else if (native_)
            made.push_back(std::make_unique<NativePointMetric>(native_->function, native_->context, native_->name));
        else if (vectorized_)
            made.push_back(std::make_unique<VectorizedPythonMetric>(metric_.ptr(), index_->dimension(), text_));
        else
            made.push_back(std::make_unique<PythonPointMetric>(metric_.ptr(), text_));
    }
    return made;
}

// Runs `work` on the index. With a native metric the interpreter lock is released, so `work` may
// only use raw pointers and C++ objects; a Python metric needs the lock for its calls, so it is
// kept. Code inside `work` that does need Python, such as ProgressReport, takes the lock itself.
template <typename Work>
void StoreIndexBinding::run(Work&& work) {
    if (native_)
        NativeOperations::runWithoutLock(work);
    else
        work();
}

namespace {

/// The array itself when it is a C-contiguous array of `Type` of one dimension.
template <typename Type>
py::array_t<Type> exactArray(const py::object& object, const char* what) {
    // Checks without converting: a list, a strided view or an array of another dtype raises
    // ValueError rather than being copied silently.
    if (!py::isinstance<py::array_t<Type, py::array::c_style>>(object))
        throw py::value_error(std::string(what) + " must be a C-contiguous " +
                              py::str(py::dtype::of<Type>()).cast<std::string>() + " array");
    py::array_t<Type> array = py::reinterpret_borrow<py::array_t<Type>>(object);
    if (array.ndim() != 1) throw py::value_error(std::string(what) + " must have one dimension");
    // An array can sit at any byte (one unpickled from a buffer, a view at an odd offset); the
    // index reads whole numbers, so such an array is copied to memory aligned for them.
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(Type) != 0) {
        // With an alignment of 8, a double at address 1004 leaves 1004 % 8 = 4 and is copied,
        // while a float there, with an alignment of 4, leaves 0 and is read in place. The copy
        // goes by bytes, so its source may lie anywhere.
        py::array_t<Type> aligned(array.size());
        std::memcpy(aligned.mutable_data(), array.data(), static_cast<std::size_t>(array.size()) * sizeof(Type));
        return aligned;
    }
    // Shares the caller's memory; the reference returned here keeps that memory alive.
    return array;
}

}  // namespace

// Makes a batch of float64 points that points into the array's memory. `keep` receives the array
// really used, which may be an aligned copy that nothing else refers to, so it must live as long
// as the batch.
proxim::QueryBatch StoreIndexBinding::batchOf(const py::object& values, const py::object& offsets,
                                              std::vector<py::object>& keep) const {
    const py::array_t<double> valueArray = exactArray<double>(values, "values");
    keep.push_back(valueArray);
    // The shape is checked first and leaves the values pointer null; it is filled in on the next
    // line.
    proxim::QueryBatch batch = batchOfSize(static_cast<std::size_t>(valueArray.size()), offsets, keep);
    batch.values = valueArray.data();
    return batch;
}

// Checks the shape of a batch from the number of values alone, which lets add use it for float32
// values too. A dimension of 0 means points of any length, which need offsets; otherwise offsets
// are refused.
proxim::QueryBatch StoreIndexBinding::batchOfSize(std::size_t valueCount, const py::object& offsets,
                                                  std::vector<py::object>& keep) const {
    const std::size_t dimension = index_->dimension();
    proxim::QueryBatch batch{nullptr, valueCount, nullptr, 0, dimension};
    if (dimension != 0) {
        if (!offsets.is_none()) throw py::value_error("offsets are only for points of any length");
        if (batch.valueCount % dimension != 0)
            throw py::value_error("the values do not make points of " + std::to_string(dimension) + " coordinates");
        // With a dimension of 3, 12 values make 4 points, while 13 were refused above because 13 %
        // 3 = 1.
        batch.count = batch.valueCount / dimension;
        return batch;
    }
    if (offsets.is_none()) throw py::value_error("points of any length need their offsets");
    const py::array_t<std::int64_t> offsetArray = exactArray<std::int64_t>(offsets, "offsets");
    keep.push_back(offsetArray);
    const std::int64_t* begins = offsetArray.data();
    const std::size_t entries = static_cast<std::size_t>(offsetArray.size());
    // There is one entry more than there are points, so an empty array is refused and [0] stands
    // for no points. With 7 values, [0, 3, 3, 7] describes three points of 3, 0 and 4 coordinates.
    if (entries == 0 || begins[0] != 0 || static_cast<std::size_t>(begins[entries - 1]) != batch.valueCount)
        throw py::value_error("the offsets must run from 0 to the number of values");
    // Equal neighbours are allowed and mean an empty point. Together with the fixed first and last
    // entries, this keeps each point's range inside the values.
    for (std::size_t i = 1; i < entries; ++i)
        if (begins[i] < begins[i - 1]) throw py::value_error("the offsets must not descend");
    batch.offsets = begins;
    batch.count = entries - 1;
    return batch;
}

// Adds a batch of points and returns the id that the index's add gives back. The arrays, the
// callback and the number of ids are checked before the gate is taken, so input refused there
// leaves the index and changes_ as they were.
std::int64_t StoreIndexBinding::add(const py::object& values, const py::object& offsets, std::size_t threads,
                                   const py::object& progress, const py::object& ids, bool replace) {
    std::vector<py::object> keep;
    // A float32 store takes float32 coordinates as they are, and rounds float64 ones as it
    // copies them: the batch is then read for its shape alone and points at the float32 ones.
    std::optional<py::array_t<float>> singles;
    // A float32 array given to a float64 store is not taken here; it goes on to batchOf, which
    // refuses it for its dtype.
    if (index_->single() && py::isinstance<py::array_t<float>>(values)) singles.emplace(exactArray<float>(values, "values"));
    proxim::QueryBatch batch =
        singles ? batchOfSize(static_cast<std::size_t>(singles->size()), offsets, keep) : batchOf(values, offsets, keep);
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) throw py::type_error("progress must be callable");
    std::optional<py::array_t<std::int64_t>> idArray;
    if (!ids.is_none()) {
        idArray.emplace(exactArray<std::int64_t>(ids, "ids"));
        if (static_cast<std::size_t>(idArray->size()) != batch.count)
            throw py::value_error("ids holds " + std::to_string(idArray->size()) + " ids for " +
                                  std::to_string(batch.count) + " points");
    }
    // Null tells the index that the caller chose no ids.
    const std::int64_t* given = idArray ? idArray->data() : nullptr;
    std::int64_t first = 0;
    {
        // This scope ends before the freed memory is dealt with. The metrics and the report are
        // declared after the access, so they are destroyed while it is still held.
        const WriteAccess access(gate_);
        // Counted before the work starts, so an addition that fails part of the way counts as a
        // change too.
        ++changes_;
        // Further threads help build only where the metric runs without the interpreter lock.
        auto metric = metrics(native() ? std::max<std::size_t>(1, threads) : 1);
        // The first metric serves the calling thread and the others the helpers: 4 threads give
        // three helpers, while 0 or 1 give none.
        std::vector<proxim::PointMetric*> helpers;
        for (std::size_t w = 1; w < metric.size(); ++w) helpers.push_back(metric[w].get());
        // Built only when a callback was given, since a null report stands for none. It keeps a
        // reference to `progress`, which outlives it as an argument of this call.
        std::optional<ProgressReport> report;
        if (!progress.is_none()) report.emplace(progress);
        run([&] {
            if (singles)
                first = index_->add(singles->data(), batch.valueCount, batch.offsets, batch.count, given, replace,
                                    *metric[0], native(), helpers, report ? &*report : nullptr);
            else
                first = index_->add(batch.values, batch.valueCount, batch.offsets, batch.count, given, replace,
                                    *metric[0], native(), helpers, report ? &*report : nullptr);
        });
    }
    // Once the operation's metrics and scratch are gone too.
    if (batch.count >= proxim::PointStore::kParallelRows) {
        // Only for batches of at least kParallelRows points; other Python threads can run in the
        // meantime.
        const py::gil_scoped_release unlocked;
        releaseFreedMemory();
    }
    return first;
}

// Removes the points with these ids on the calling thread, with a single metric, and returns the
// count the index reports. A refused array raises before the gate is taken.
std::size_t StoreIndexBinding::remove(const py::object& ids) {
    const py::array_t<std::int64_t> idArray = exactArray<std::int64_t>(ids, "ids");
    const WriteAccess access(gate_);
    ++changes_;
    auto metric = metrics(1);
    std::size_t removed = 0;
    run([&] { removed = index_->remove(idArray.data(), static_cast<std::size_t>(idArray.size()), *metric[0]); });
    return removed;
}

// Both counters are read under one access, so they belong to the same state of the index.
std::pair<std::uint64_t, std::uint64_t> StoreIndexBinding::buildEvaluations() const {
    const ReadAccess access(gate_);
    return {index_->buildEvaluations(), index_->tableEvaluations()};
}

// Like the other short queries below, it takes read access to the gate that add and remove take
// for writing.
bool StoreIndexBinding::contains(std::int64_t id) const {
    const ReadAccess access(gate_);
    return index_->contains(id);
}

bool StoreIndexBinding::borrowed() const {
    const ReadAccess access(gate_);
    return index_->borrowed();
}

std::size_t StoreIndexBinding::size() const {
    const ReadAccess access(gate_);
    return index_->size();
}

std::int64_t StoreIndexBinding::nextId() const {
    const ReadAccess access(gate_);
    return index_->nextId();
}

std::size_t StoreIndexBinding::bytes() const {
    const ReadAccess access(gate_);
    return index_->bytes();
}

py::object StoreIndexBinding::point(std::int64_t id) const {
    const ReadAccess access(gate_);
    std::vector<double> values;
    // The index hands the coordinates over as doubles whatever its dtype. Each float32 value has
    // an exact double, so narrowing it again below gives the stored number.
    index_->point(id, values);
    // In the store's own dtype: a float32 point comes back as it is stored.
    if (index_->single()) {
        py::array_t<float> copy(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), copy.mutable_data());
        return std::move(copy);
    }
    py::array_t<double> copy(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), copy.mutable_data());
    return std::move(copy);
}

// The ids are copied into a new array, so it does not change with later additions or removals.
py::array StoreIndexBinding::ids() const {
    const ReadAccess access(gate_);
    const std::vector<std::int64_t> live = index_->liveIds();
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(live.size()));
    std::copy(live.begin(), live.end(), array.mutable_data());
    return std::move(array);
}

namespace {

// Borrowed pointers in worker order; the vector of owners must stay alive until the work is done.
std::vector<proxim::PointMetric*> pointersTo(const std::vector<std::unique_ptr<proxim::PointMetric>>& metrics) {
    std::vector<proxim::PointMetric*> pointers;
    pointers.reserve(metrics.size());
    for (const auto& metric : metrics) pointers.push_back(metric.get());
    return pointers;
}

// Gives the unsigned evaluation counts to Python as int64, the dtype of the ids.
py::array_t<std::int64_t> int64Array(const std::vector<std::uint64_t>& values) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace

// Finds the k nearest points of each query. The two result arrays have a row per query and a
// column per neighbour: 3 queries with k=5 give 3 by 5. With `stats`, a third array holds the
// evaluations of each query.
py::tuple StoreIndexBinding::search(const py::object& values, const py::object& offsets, std::size_t k,
                                    std::size_t threads, bool stats) {
    std::vector<py::object> keep;
    const proxim::QueryBatch batch = batchOf(values, offsets, keep);
    // Taken before k is compared with the size, so that the size checked is the size searched.
    const ReadAccess access(gate_);
    if (k > index_->size())
        throw py::value_error("k=" + std::to_string(k) + " is larger than the number of points in the index (" +
                              std::to_string(index_->size()) + ")");
    py::array_t<double> distances({static_cast<py::ssize_t>(batch.count), static_cast<py::ssize_t>(k)});
    py::array_t<std::int64_t> ids({static_cast<py::ssize_t>(batch.count), static_cast<py::ssize_t>(k)});
    // The raw pointers are fetched while the interpreter lock is held, so the work can write its
    // answers without touching a Python object.
    double* distanceOut = distances.mutable_data();
    std::int64_t* idOut = ids.mutable_data();
    // Only a native metric runs on several threads, and only it may scan: a Python metric's
    // calls are those of the tree's searches, one query after the other.
    const auto metric = metrics(native() ? proxim::StoreIndex::batchWorkers(batch.count, threads) : 1);
    // Without `stats` the vector stays empty and the index gets a null pointer in its place.
    std::vector<std::uint64_t> evaluations(stats ? batch.count : 0);
    std::uint64_t* evaluationOut = stats ? evaluations.data() : nullptr;
    run([&] { index_->searchBatch(batch, k, pointersTo(metric), native(), distanceOut, idOut, evaluationOut); });
    if (stats) return py::make_tuple(distances, ids, int64Array(evaluations));
    return py::make_tuple(distances, ids);
}

py::tuple StoreIndexBinding::searchRadius(const py::object& values, const py::object& offsets, double radius,
                                          bool /*sort*/, std::size_t threads, bool stats) {
    // Unsorted answers may come in any order, so the sorted ones serve both.
    std::vector<py::object> keep;
    const proxim::QueryBatch batch = batchOf(values, offsets, keep);
    // Written as a negated comparison so that NaN is refused as well: it compares false with
    // everything, and `radius < 0` would let it through. Infinity is accepted.
    if (!(radius >= 0)) throw py::value_error("the radius must be a number of at least 0");
    const ReadAccess access(gate_);
    const auto metric = metrics(native() ? proxim::StoreIndex::batchWorkers(batch.count, threads) : 1);
    // The number of answers is known only after the search, so they are gathered in C++ vectors
    // and copied into arrays once run() has returned with the interpreter lock held.
    proxim::RadiusAnswers answers;
    std::vector<std::uint64_t> evaluations(stats ? batch.count : 0);
    std::uint64_t* evaluationOut = stats ? evaluations.data() : nullptr;
    run([&] { answers = index_->searchRadiusBatch(batch, radius, pointersTo(metric), evaluationOut); });
    py::array_t<std::int64_t> limits(static_cast<py::ssize_t>(answers.limits.size()));
    std::copy(answers.limits.begin(), answers.limits.end(), limits.mutable_data());
    py::array_t<double> distances(static_cast<py::ssize_t>(answers.distances.size()));
    std::copy(answers.distances.begin(), answers.distances.end(), distances.mutable_data());
    py::array_t<std::int64_t> ids(static_cast<py::ssize_t>(answers.ids.size()));
    std::copy(answers.ids.begin(), answers.ids.end(), ids.mutable_data());
    if (stats) return py::make_tuple(limits, distances, ids, int64Array(evaluations));
    return py::make_tuple(limits, distances, ids);
}

namespace {

template <typename Type>
py::array_t<Type> arrayOf(const std::vector<Type>& values) {
    py::array_t<Type> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace

// Copies the pairs into three new arrays; it needs the interpreter lock, so it is called after
// run().
py::tuple pairArrays(const proxim::PairAnswers& pairs) {
    return py::make_tuple(arrayOf(pairs.first), arrayOf(pairs.second), arrayOf(pairs.distances));
}

namespace {

void checkRadius(double radius) {
    if (!(radius >= 0)) throw py::value_error("the radius must be a number of at least 0");
}

// Two indexes of points of any length both have dimension 0 and pass; one of those against an
// index of 3 coordinates is refused.
void checkSameLength(const proxim::StoreIndex& ours, const proxim::StoreIndex& theirs) {
    if (theirs.dimension() != ours.dimension())
        throw py::value_error("the two indexes hold points of different lengths (" + std::to_string(ours.dimension()) +
                              " and " + std::to_string(theirs.dimension()) + " coordinates)");
}

}  // namespace

// Finds the pairs of points within the radius of each other. The number of workers follows the
// size of the index, as there is no separate batch of queries; maxPairs is handed on to the index.
py::tuple StoreIndexBinding::pairsWithin(double radius, std::size_t threads, std::uint64_t maxPairs) {
    checkRadius(radius);
    const ReadAccess access(gate_);
    const auto metric = metrics(native() ? proxim::StoreIndex::batchWorkers(index_->size(), threads) : 1);
    proxim::PairAnswers pairs;
    run([&] { pairs = index_->pairsWithin(radius, pointersTo(metric), maxPairs); });
    return pairArrays(pairs);
}

// Finds pairs between this index and another one. Only this binding's metric is used; the other's
// is not consulted.
py::tuple StoreIndexBinding::join(StoreIndexBinding& other, double radius, std::size_t threads,
                                  std::uint64_t maxPairs) {
    checkRadius(radius);
    checkSameLength(*index_, *other.index_);
    // Both indexes are read during the whole join, so both gates are held from before the sizes
    // are taken.
    const ReadBoth access(gate_, other.gate_);
    // The larger index decides the number of workers, so the choice does not depend on which index
    // is called on which.
    const std::size_t points = std::max(index_->size(), other.index_->size());
    const auto metric = metrics(native() ? proxim::StoreIndex::batchWorkers(points, threads) : 1);
    proxim::PairAnswers pairs;
    run([&] { pairs = index_->joinWithin(*other.index_, radius, pointersTo(metric), maxPairs); });
    return pairArrays(pairs);
}

py::tuple StoreIndexBinding::knnGraph(std::size_t k, std::size_t threads) {
    const ReadAccess access(gate_);
    const std::size_t n = index_->size();
    // Stricter than search, which accepts k equal to the size: with 5 points k=4 passes and k=5 is
    // refused. An empty index refuses every k, 0 included.
    if (k >= n)
        throw py::value_error("k=" + std::to_string(k) + " needs more than k points, and the index holds " +
                              std::to_string(n));
    py::array_t<double> distances({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    py::array_t<std::int64_t> ids({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    double* distanceOut = distances.mutable_data();
    std::int64_t* idOut = ids.mutable_data();
    const auto metric = metrics(native() ? proxim::StoreIndex::batchWorkers(n, threads) : 1);
    run([&] { index_->knnGraph(k, pointersTo(metric), distanceOut, idOut); });
    return py::make_tuple(distances, ids);
}

// Uses the points of `other` as queries against this index. k is bounded by this index's size,
// while the rows follow the other's: 7 points there and k=3 give 7 by 3 arrays, whatever the size
// here.
py::tuple StoreIndexBinding::searchIndex(StoreIndexBinding& other, std::size_t k, std::size_t threads) {
    checkSameLength(*index_, *other.index_);
    const ReadBoth access(gate_, other.gate_);
    const std::size_t n = index_->size();
    if (k > n)
        throw py::value_error("k=" + std::to_string(k) + " is larger than the number of points in the index (" +
                              std::to_string(n) + ")");
    const std::size_t m = other.index_->size();
    py::array_t<double> distances({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    py::array_t<std::int64_t> ids({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    // One entry per row, for the id of the point of `other` that the row answers.
    py::array_t<std::int64_t> queryIds(static_cast<py::ssize_t>(m));
    double* distanceOut = distances.mutable_data();
    std::int64_t* idOut = ids.mutable_data();
    std::int64_t* queryIdOut = queryIds.mutable_data();
    const auto metric = metrics(native() ? proxim::StoreIndex::batchWorkers(m, threads) : 1);
    run([&] { index_->searchOther(*other.index_, k, pointersTo(metric), distanceOut, idOut, queryIdOut); });
    return py::make_tuple(distances, ids, queryIds);
}

// Reports to the garbage collector the references held here, so that it can find a cycle such as a
// metric whose closure holds the index. Py_VISIT skips null and returns from this function at once
// when the visitor gives a nonzero result. A new member that owns a Python object has to be added
// here and in clearReferences.
int StoreIndexBinding::visitReferences(visitproc visit, void* arg) const {
    Py_VISIT(metric_.ptr());
    if (native_) Py_VISIT(native_->marker.ptr());
    return 0;
}

void StoreIndexBinding::clearReferences() noexcept {
    // Nothing runs on this index while the collector clears it (that would hold a reference).
    native_.reset();
    // None rather than an empty handle, so metric_ still holds a real Python object; dropping the
    // callable is what breaks the cycle.
    metric_ = py::none();
}

}  // namespace vireo
