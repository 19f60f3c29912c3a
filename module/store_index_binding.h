#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "index/query_batch.h"
#include "index/read_write_gate.h"
#include "index/store_index.h"
#include "module/point_metrics.h"

namespace vireo {

/// vireo._index.GnatIndex: the StoreIndex with its metric, as Python holds it.
///
/// What this holds is the conversion of NumPy arrays, the metric evaluations for the core
/// (one per worker thread), the interpreter lock and the translation of errors; the core
/// plans and runs the batches (StoreIndex::searchBatch). With a native metric every operation
/// runs without the interpreter lock, and a batch is split over worker threads; with a Python
/// metric everything runs in the calling thread, with the lock.
///
/// Any mix of Python threads may use one index: every call that reads it (a search, a
/// lookup, its length, its state) shares it with the other readers, and a change (add,
/// remove) waits for them and then has it alone (proxim::ReadWriteGate, entered through
/// IndexAccess: waiting without the interpreter lock, and open to Ctrl-C). The immutable
/// parameters (dimension, degree, leaf size, seed) are read without it.
class StoreIndexBinding {
public:
    /// `vectorized`: a Python metric is called as metric(q, X) (VectorizedPythonMetric);
    /// `pivots`: the pivots of the index's pivot table (0: none); `dtype`: "float64", or
    /// "float32" to store the coordinates as float32 (ValueError for any other); `text`: the
    /// points are str, which a Python metric is handed as str.
    StoreIndexBinding(const pybind11::object& metric, std::size_t dimension, std::uint32_t degree,
                      std::uint32_t leafSize, std::uint32_t seed, bool rebalancing, bool vectorized,
                      std::uint32_t pivots = 0, const std::string& dtype = "float64", bool text = false);
    StoreIndexBinding(const pybind11::object& metric, std::unique_ptr<proxim::StoreIndex> index, bool vectorized,
                      bool text = false);

    /// The index, for what never changes once it is made (its parameters); everything else
    /// is read through the gate.
    const proxim::StoreIndex& index() const { return *index_; }
    const pybind11::object& metric() const { return metric_; }
    bool native() const { return native_.has_value(); }
    bool vectorized() const { return vectorized_; }

    /// "float64" or "float32": how the coordinates are stored.
    std::string dtype() const { return index_->single() ? "float32" : "float64"; }
    /// Whether the index reads its points in place from the memory it was loaded from.
    bool borrowed() const;

    /// `values`: a C-contiguous array of the store's dtype (float32 values for a float32 store,
    /// rounded by the caller, who can say which coordinate does not fit).
    /// `progress`: None, or a callable given the number of points placed so far, now and then.
    /// `ids`: None (ids handed out in order), or an int64 array of one id per point;
    /// `replace`: whether those ids may be live ones, whose points the new ones replace.
    std::int64_t add(const pybind11::object& values, const pybind11::object& offsets, std::size_t threads,
                     const pybind11::object& progress, const pybind11::object& ids, bool replace);
    std::size_t remove(const pybind11::object& ids);
    bool contains(std::int64_t id) const;
    std::size_t size() const;
    std::int64_t nextId() const;
    std::size_t bytes() const;
    /// (all, of which the pivot table's): StoreIndex::buildEvaluations, tableEvaluations.
    std::pair<std::uint64_t, std::uint64_t> buildEvaluations() const;
    pybind11::object point(std::int64_t id) const;
    pybind11::array ids() const;
    /// With `stats`, the answer has a third array: each query's distance evaluations.
    pybind11::tuple search(const pybind11::object& values, const pybind11::object& offsets, std::size_t k,
                           std::size_t threads, bool stats);
    /// With `stats`, the answer has a fourth array: each query's distance evaluations.
    pybind11::tuple searchRadius(const pybind11::object& values, const pybind11::object& offsets, double radius,
                                 bool sort, std::size_t threads, bool stats);
    /// (i, j, d): every pair of live points within radius, i < j, sorted by (i, j); refused
    /// with ValueError past maxPairs pairs.
    pybind11::tuple pairsWithin(double radius, std::size_t threads, std::uint64_t maxPairs);
    /// (i, j, d): every live point i of this index and j of `other` within radius, sorted by
    /// (i, j), measured with this index's metric (the caller sees that both share it).
    pybind11::tuple join(StoreIndexBinding& other, double radius, std::size_t threads, std::uint64_t maxPairs);
    /// (D, I) of shape (n, k): each live point's k nearest other points, rows in id order.
    pybind11::tuple knnGraph(std::size_t k, std::size_t threads);
    /// (D, I, query_ids): the k nearest live points of this index for every live point of
    /// `other`, rows in the other index's id order (query_ids), measured with this index's
    /// metric (the caller sees that both share it).
    pybind11::tuple searchIndex(StoreIndexBinding& other, std::size_t k, std::size_t threads);
    pybind11::dict state() const;
    /// With `verify`, every stored bound is measured again on `threads` threads (with a native
    /// metric) and a bound that does not hold is refused with ValueError.
    static std::unique_ptr<StoreIndexBinding> fromState(const pybind11::object& metric, const pybind11::dict& state,
                                                        bool vectorized, bool verify = false, std::size_t threads = 1,
                                                        bool text = false);

    int visitReferences(visitproc visit, void* arg) const;
    /// How many changes (adds and removes, even failed ones) the index has had: a stream of
    /// its pairs (PairStreamBinding) goes on only while this stays as it began. Read through
    /// the gate.
    std::uint64_t changes() const { return changes_; }
    void clearReferences() noexcept;

private:
    /// A stream of pairs reads the index through its gate, with its metric evaluations.
    friend class PairStreamBinding;

    struct Native {
        vireo_metric_function function;
        void* context;
        std::string name;
        pybind11::object marker;
        /// Which of the package's own metrics it is, if one with a kernel of its own here:
        /// "levenshtein" (distances from one query prepared once), "euclidean" (four at once),
        /// "hamming" (stopped by Ctrl-C within a long evaluation, as levenshtein is).
        std::string kernel;
        /// The metric's entry point for compact rows, when it has one (metrics/compact_metric.h;
        /// its structure lives as long as the metric object).
        vireo_compact_metric_function compact = nullptr;
    };
    void bindMetric(const pybind11::object& metric);
    proxim::QueryBatch batchOf(const pybind11::object& values, const pybind11::object& offsets,
                       std::vector<pybind11::object>& keep) const;
    /// The shape of a batch of `valueCount` values (its values left null).
    proxim::QueryBatch batchOfSize(std::size_t valueCount, const pybind11::object& offsets,
                                   std::vector<pybind11::object>& keep) const;
    /// One metric evaluation per worker.
    std::vector<std::unique_ptr<proxim::PointMetric>> metrics(std::size_t workers) const;
    template <typename Work>
    void run(Work&& work);

    std::unique_ptr<proxim::StoreIndex> index_;
    pybind11::object metric_;
    std::optional<Native> native_;
    bool vectorized_ = false;
    bool text_ = false;
    /// Who may be inside index_ now; taken by every call that reads or changes it.
    mutable proxim::ReadWriteGate gate_;
    /// changes(): counted inside the gate, by every call that has the index to itself.
    std::uint64_t changes_ = 0;
};

/// A join's pairs as the arrays (i, j, d) that Python gets.
pybind11::tuple pairArrays(const proxim::PairAnswers& pairs);

}  // namespace vireo
