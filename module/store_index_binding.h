#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "index/store_index.h"
#include "module/point_metrics.h"

namespace vireo {

/// Points as the index takes them from Python: all coordinates in one array, and for points
/// of any length the offsets where each begins.
struct PointBatch {
    const double* values;
    std::size_t valueCount;
    const std::int64_t* offsets;
    std::size_t count;
    /// The point's coordinates.
    const double* point(std::size_t i, std::size_t dimension, std::size_t& size) const {
        if (offsets == nullptr) {
            size = dimension;
            return values + i * dimension;
        }
        size = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        return values + offsets[i];
    }
};

/// vireo._index.GnatIndex: the StoreIndex with its metric, as Python holds it.
///
/// With a native metric every operation runs without the interpreter lock, and a batch of
/// queries is split over worker threads, each with its own metric evaluation and scratch.
/// With a Python metric everything runs in the calling thread, with the lock.
///
/// Several Python threads may search one index at once; a change (add, remove) while a
/// search or another change runs is refused with RuntimeError, as is a search during a
/// change. (Only the lock-free native work, or a Python metric's own code, lets another
/// thread in.)
class StoreIndexBinding {
public:
    /// `vectorized`: a Python metric is called as metric(q, X) (VectorizedPythonMetric).
    StoreIndexBinding(const pybind11::object& metric, std::size_t dimension, std::uint32_t degree,
                      std::uint32_t leafSize, std::uint32_t seed, bool rebalancing, bool vectorized);
    StoreIndexBinding(const pybind11::object& metric, std::unique_ptr<proxim::StoreIndex> index, bool vectorized);

    const proxim::StoreIndex& index() const { return *index_; }
    const pybind11::object& metric() const { return metric_; }
    bool native() const { return native_.has_value(); }
    bool vectorized() const { return vectorized_; }

    std::int64_t add(const pybind11::object& values, const pybind11::object& offsets, std::size_t threads);
    std::size_t remove(const pybind11::object& ids);
    pybind11::object point(std::int64_t id) const;
    pybind11::array ids() const;
    pybind11::tuple search(const pybind11::object& values, const pybind11::object& offsets, std::size_t k,
                           std::size_t threads);
    pybind11::tuple searchRadius(const pybind11::object& values, const pybind11::object& offsets, double radius,
                                 bool sort, std::size_t threads);
    pybind11::dict state() const;
    static std::unique_ptr<StoreIndexBinding> fromState(const pybind11::object& metric, const pybind11::dict& state,
                                                        bool vectorized);

    int visitReferences(visitproc visit, void* arg) const;
    void clearReferences() noexcept;

private:
    struct Native {
        vireo_metric_function function;
        void* context;
        std::string name;
        pybind11::object marker;
        /// Which of the package's own metrics it is, if one with a kernel of its own here:
        /// "levenshtein" (distances from one query prepared once), "euclidean" (four at once).
        std::string kernel;
    };
    class Use;

    void bindMetric(const pybind11::object& metric);
    PointBatch batchOf(const pybind11::object& values, const pybind11::object& offsets,
                       std::vector<pybind11::object>& keep) const;
    /// One metric evaluation per worker.
    std::vector<std::unique_ptr<proxim::PointMetric>> metrics(std::size_t workers) const;
    template <typename Work>
    void run(Work&& work);

    std::unique_ptr<proxim::StoreIndex> index_;
    pybind11::object metric_;
    std::optional<Native> native_;
    bool vectorized_ = false;
    int searches_ = 0;
    bool changing_ = false;
};

}  // namespace vireo
