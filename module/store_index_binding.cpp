#include "module/store_index_binding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "index/parallel_for.h"
#include "module/native_distance.h"
#include "module/native_operations.h"

namespace py = pybind11;

namespace vireo {

/// One operation's claim on the index: a search shares it with other searches, a change has
/// it alone. Taken and given back with the interpreter lock held.
class StoreIndexBinding::Use {
public:
    Use(StoreIndexBinding& owner, bool change) : owner_(owner), change_(change) {
        if (owner.changing_)
            throw std::runtime_error("The index is in use by another thread: it is being changed.");
        if (change && owner.searches_ > 0)
            throw std::runtime_error("The index is in use by another thread: it cannot change while it is searched.");
        if (change)
            owner.changing_ = true;
        else
            ++owner.searches_;
    }
    ~Use() {
        if (change_)
            owner_.changing_ = false;
        else
            --owner_.searches_;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    StoreIndexBinding& owner_;
    bool change_;
};

StoreIndexBinding::StoreIndexBinding(const py::object& metric, std::size_t dimension, std::uint32_t degree,
                                     std::uint32_t leafSize, std::uint32_t seed, bool rebalancing, bool vectorized)
    : index_(std::make_unique<proxim::StoreIndex>(dimension, degree, leafSize, seed, rebalancing)) {
    bindMetric(metric);
    vectorized_ = vectorized && !native_;
}

StoreIndexBinding::StoreIndexBinding(const py::object& metric, std::unique_ptr<proxim::StoreIndex> index,
                                     bool vectorized)
    : index_(std::move(index)) {
    bindMetric(metric);
    vectorized_ = vectorized && !native_;
}

void StoreIndexBinding::bindMetric(const py::object& metric) {
    if (!PyCallable_Check(metric.ptr())) throw py::type_error("the metric must be callable");
    std::optional<FoundMetric> found = findNativeMetric(py::reinterpret_borrow<py::function>(metric));
    metric_ = metric;
    if (!found) return;
    // Only the package's own metric object (not a compiled metric of the same name) is known
    // to compute exactly what the prepared kernel computes.
    const py::object metricType = py::module_::import("vireo._metrics").attr("Metric");
    const bool own = Py_TYPE(metric.ptr()) == reinterpret_cast<PyTypeObject*>(metricType.ptr());
    const std::string& name = found->distance.name;
    native_ = Native{found->distance.function, found->distance.context, name, std::move(found->marker),
                     own && (name == "levenshtein" || name == "euclidean") ? name : std::string()};
}

std::vector<std::unique_ptr<proxim::PointMetric>> StoreIndexBinding::metrics(std::size_t workers) const {
    std::vector<std::unique_ptr<proxim::PointMetric>> made;
    made.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        if (native_ && native_->kernel == "levenshtein")
            made.push_back(std::make_unique<LevenshteinPointMetric>(native_->function, native_->context, native_->name));
        else if (native_ && native_->kernel == "euclidean")
            made.push_back(std::make_unique<EuclideanPointMetric>(native_->function, native_->context, native_->name));
        else if (native_)
            made.push_back(std::make_unique<NativePointMetric>(native_->function, native_->context, native_->name));
        else if (vectorized_)
            made.push_back(std::make_unique<VectorizedPythonMetric>(metric_.ptr(), index_->dimension()));
        else
            made.push_back(std::make_unique<PythonPointMetric>(metric_.ptr()));
    }
    return made;
}

template <typename Work>
void StoreIndexBinding::run(Work&& work) {
    if (native_)
        NativeOperations::runWithoutLock(work);
    else
        work();
}

namespace {

/// A batch's first queries go through the tree, to learn whether it prunes enough: a scan
/// measures every point once and no pivot, the tree's search a share of the points and the
/// pivots on the way. Past kScanShare of the points per query, the scan wins.
constexpr std::size_t kProbeQueries = 4;
constexpr double kScanShare = 0.6;
/// How many queries a scan serves with one read of the store.
constexpr std::size_t kScanGroup = 16;

/// The array itself when it is a C-contiguous array of `Type` of one dimension.
template <typename Type>
py::array_t<Type> exactArray(const py::object& object, const char* what) {
    if (!py::isinstance<py::array_t<Type, py::array::c_style>>(object))
        throw py::value_error(std::string(what) + " must be a C-contiguous " +
                              (std::is_same<Type, double>::value ? "float64" : "int64") + " array");
    py::array_t<Type> array = py::reinterpret_borrow<py::array_t<Type>>(object);
    if (array.ndim() != 1) throw py::value_error(std::string(what) + " must have one dimension");
    // An array can sit at any byte (one unpickled from a buffer, a view at an odd offset); the
    // index reads whole numbers, so such an array is copied to memory aligned for them.
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(Type) != 0) {
        py::array_t<Type> aligned(array.size());
        std::memcpy(aligned.mutable_data(), array.data(), static_cast<std::size_t>(array.size()) * sizeof(Type));
        return aligned;
    }
    return array;
}

}  // namespace

PointBatch StoreIndexBinding::batchOf(const py::object& values, const py::object& offsets,
                                      std::vector<py::object>& keep) const {
    const py::array_t<double> valueArray = exactArray<double>(values, "values");
    keep.push_back(valueArray);
    PointBatch batch{valueArray.data(), static_cast<std::size_t>(valueArray.size()), nullptr, 0};
    const std::size_t dimension = index_->dimension();
    if (dimension != 0) {
        if (!offsets.is_none()) throw py::value_error("offsets are only for points of any length");
        if (batch.valueCount % dimension != 0)
            throw py::value_error("the values do not make points of " + std::to_string(dimension) + " coordinates");
        batch.count = batch.valueCount / dimension;
        return batch;
    }
    if (offsets.is_none()) throw py::value_error("points of any length need their offsets");
    const py::array_t<std::int64_t> offsetArray = exactArray<std::int64_t>(offsets, "offsets");
    keep.push_back(offsetArray);
    const std::int64_t* begins = offsetArray.data();
    const std::size_t entries = static_cast<std::size_t>(offsetArray.size());
    if (entries == 0 || begins[0] != 0 || static_cast<std::size_t>(begins[entries - 1]) != batch.valueCount)
        throw py::value_error("the offsets must run from 0 to the number of values");
    for (std::size_t i = 1; i < entries; ++i)
        if (begins[i] < begins[i - 1]) throw py::value_error("the offsets must not descend");
    batch.offsets = begins;
    batch.count = entries - 1;
    return batch;
}

std::int64_t StoreIndexBinding::add(const py::object& values, const py::object& offsets, std::size_t threads) {
    std::vector<py::object> keep;
    const PointBatch batch = batchOf(values, offsets, keep);
    const Use use(*this, true);
    // Further threads help build only where the metric runs without the interpreter lock.
    auto metric = metrics(native() ? std::max<std::size_t>(1, threads) : 1);
    std::vector<proxim::PointMetric*> helpers;
    for (std::size_t w = 1; w < metric.size(); ++w) helpers.push_back(metric[w].get());
    std::int64_t first = 0;
    run([&] {
        first = index_->add(batch.values, batch.valueCount, batch.offsets, batch.count, *metric[0], native(), helpers);
    });
    return first;
}

std::size_t StoreIndexBinding::remove(const py::object& ids) {
    const py::array_t<std::int64_t> idArray = exactArray<std::int64_t>(ids, "ids");
    const Use use(*this, true);
    auto metric = metrics(1);
    std::size_t removed = 0;
    run([&] { removed = index_->remove(idArray.data(), static_cast<std::size_t>(idArray.size()), *metric[0]); });
    return removed;
}

py::object StoreIndexBinding::point(std::int64_t id) const {
    std::size_t size = 0;
    const double* values = index_->point(id, size);
    py::array_t<double> copy(static_cast<py::ssize_t>(size));
    std::copy(values, values + size, copy.mutable_data());
    return std::move(copy);
}

py::array StoreIndexBinding::ids() const {
    const std::vector<std::int64_t> live = index_->liveIds();
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(live.size()));
    std::copy(live.begin(), live.end(), array.mutable_data());
    return std::move(array);
}

py::tuple StoreIndexBinding::search(const py::object& values, const py::object& offsets, std::size_t k,
                                    std::size_t threads) {
    std::vector<py::object> keep;
    const PointBatch batch = batchOf(values, offsets, keep);
    if (k > index_->size())
        throw py::value_error("k=" + std::to_string(k) + " is larger than the number of points in the index (" +
                              std::to_string(index_->size()) + ")");
    const Use use(*this, false);
    py::array_t<double> distances({static_cast<py::ssize_t>(batch.count), static_cast<py::ssize_t>(k)});
    py::array_t<std::int64_t> ids({static_cast<py::ssize_t>(batch.count), static_cast<py::ssize_t>(k)});
    double* distanceOut = distances.mutable_data();
    std::int64_t* idOut = ids.mutable_data();
    const std::size_t workers = native() ? std::max<std::size_t>(1, std::min(threads, batch.count)) : 1;
    auto metric = metrics(workers);
    std::vector<proxim::StoreIndex::Scratch> scratch(workers);
    const std::size_t dimension = index_->dimension();
    run([&] {
        // Where the tree prunes almost nothing, a scan of the store gives the same answers
        // faster. The first few queries, searched in the tree, tell which case this is.
        // A probe stops as soon as the tree has measured more than a scan would cost.
        const std::size_t wanted = native() ? std::min<std::size_t>(batch.count, kProbeQueries) : batch.count;
        BudgetedMetric probe(*metric[0], static_cast<std::uint64_t>(kScanShare * wanted * index_->size()));
        std::size_t probes = 0;
        bool scan = false;
        try {
            for (; probes < wanted; ++probes) {
                std::size_t size = 0;
                const double* query = batch.point(probes, dimension, size);
                index_->searchNearest(query, size, k, native() ? static_cast<proxim::PointMetric&>(probe) : *metric[0],
                                      scratch[0], distanceOut + probes * k, idOut + probes * k);
            }
        } catch (const BudgetedMetric::Spent&) {
            scan = true;
        }
        if (!scan) {
            proxim::parallelFor(batch.count - probes, workers, [&](std::size_t item, std::size_t worker) {
                const std::size_t q = probes + item;
                std::size_t size = 0;
                const double* query = batch.point(q, dimension, size);
                index_->searchNearest(query, size, k, *metric[worker], scratch[worker], distanceOut + q * k,
                                      idOut + q * k);
            });
            return;
        }
        // Scanned in groups of queries, each group reading the store once.
        // (Groups small enough that every worker gets one.)
        const std::size_t remaining = batch.count - probes;
        const std::size_t group = std::max<std::size_t>(1, std::min(kScanGroup, remaining / workers));
        const std::size_t groups = (remaining + group - 1) / group;
        std::vector<std::vector<proxim::StoreIndex::Scratch>> groupScratch(workers);
        proxim::parallelFor(groups, workers, [&](std::size_t g, std::size_t worker) {
            const std::size_t first = probes + g * group;
            const std::size_t count = std::min(group, batch.count - first);
            const double* queries[kScanGroup];
            std::size_t sizes[kScanGroup];
            for (std::size_t j = 0; j < count; ++j) queries[j] = batch.point(first + j, dimension, sizes[j]);
            index_->scanNearest(queries, sizes, count, k, *metric[worker], groupScratch[worker],
                                distanceOut + first * k, idOut + first * k);
        });
    });
    return py::make_tuple(distances, ids);
}

py::tuple StoreIndexBinding::searchRadius(const py::object& values, const py::object& offsets, double radius,
                                          bool /*sort*/, std::size_t threads) {
    // Unsorted answers may come in any order, so the sorted ones serve both.
    std::vector<py::object> keep;
    const PointBatch batch = batchOf(values, offsets, keep);
    if (!(radius >= 0)) throw py::value_error("the radius must be a number of at least 0");
    const Use use(*this, false);
    const std::size_t workers = native() ? std::max<std::size_t>(1, std::min(threads, batch.count)) : 1;
    auto metric = metrics(workers);
    std::vector<proxim::StoreIndex::Scratch> scratch(workers);
    std::vector<std::vector<double>> distances(batch.count);
    std::vector<std::vector<std::int64_t>> ids(batch.count);
    const std::size_t dimension = index_->dimension();
    run([&] {
        proxim::parallelFor(batch.count, workers, [&](std::size_t q, std::size_t worker) {
            std::size_t size = 0;
            const double* query = batch.point(q, dimension, size);
            index_->searchRadius(query, size, radius, *metric[worker], scratch[worker], distances[q], ids[q]);
        });
    });
    py::array_t<std::int64_t> lims(static_cast<py::ssize_t>(batch.count + 1));
    std::int64_t* limits = lims.mutable_data();
    limits[0] = 0;
    for (std::size_t q = 0; q < batch.count; ++q) limits[q + 1] = limits[q] + static_cast<std::int64_t>(ids[q].size());
    const py::ssize_t total = static_cast<py::ssize_t>(limits[batch.count]);
    py::array_t<double> allDistances(total);
    py::array_t<std::int64_t> allIds(total);
    double* distanceOut = allDistances.mutable_data();
    std::int64_t* idOut = allIds.mutable_data();
    for (std::size_t q = 0; q < batch.count; ++q) {
        std::copy(distances[q].begin(), distances[q].end(), distanceOut + limits[q]);
        std::copy(ids[q].begin(), ids[q].end(), idOut + limits[q]);
    }
    return py::make_tuple(lims, allDistances, allIds);
}

int StoreIndexBinding::visitReferences(visitproc visit, void* arg) const {
    Py_VISIT(metric_.ptr());
    if (native_) Py_VISIT(native_->marker.ptr());
    return 0;
}

void StoreIndexBinding::clearReferences() noexcept {
    // Nothing runs on this index while the collector clears it (that would hold a reference).
    native_.reset();
    metric_ = py::none();
}

}  // namespace vireo
