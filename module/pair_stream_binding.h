#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>

#include "index/store_pair_stream.h"
#include "module/store_index_binding.h"

namespace vireo {

/// vireo._index.PairStream: a join of one index with itself (the pairs of pairs_within) or
/// with another (those of join), handed out a block at a time (proxim::StoreIndex::PairStream).
///
/// It keeps the indexes alive, and the metric evaluations of its threads for its whole life.
/// Between blocks it holds no access to them: each block enters both gates (as one join
/// does), and is refused with RuntimeError once either index has changed since the stream
/// began (as a dict refuses to go on iterating once it has changed), for the stream walks
/// their trees as they were.
class PairStreamBinding {
public:
    /// `within`: the pairs within `x` (y is x); else x joined with y. Reads both indexes'
    /// sizes through their gates, for the number of threads.
    PairStreamBinding(const pybind11::object& x, const pybind11::object& y, bool within, double radius,
                      std::size_t blockSize, std::size_t threads);

    /// The next block as (i, j, d) arrays of 1 to blockSize pairs, or None once every pair
    /// has been handed out. ValueError while another thread is inside the same stream.
    pybind11::object next();

private:
    template <typename Work>
    void run(Work&& work);

    pybind11::object keepX_;
    pybind11::object keepY_;
    StoreIndexBinding& x_;
    StoreIndexBinding& y_;
    std::uint64_t xChanges_ = 0;
    std::uint64_t yChanges_ = 0;
    std::vector<std::unique_ptr<proxim::PointMetric>> metrics_;
    std::vector<proxim::PointMetric*> pointers_;
    std::unique_ptr<proxim::StoreIndex::PairStream> stream_;
    /// Held by the thread inside next().
    std::mutex running_;
};

}  // namespace vireo
