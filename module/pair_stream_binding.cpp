/*
 * Hands out a join's pairs block by block from one stream kept between calls. The constructor
 * checks its arguments, then, inside both gates, records each index's change count and builds the
 * metrics and the stream. next() enters the gates again, compares the counts, fills one block, and
 * makes the arrays after leaving the gates.
 */
#include "module/pair_stream_binding.h"

#include <stdexcept>
#include <string>

#include "module/index_access.h"
#include "module/native_operations.h"

namespace py = pybind11;

namespace vireo {

PairStreamBinding::PairStreamBinding(const py::object& x, const py::object& y, bool within, double radius,
                                     std::size_t blockSize, std::size_t threads)
    : keepX_(x), keepY_(y), x_(x.cast<StoreIndexBinding&>()), y_(y.cast<StoreIndexBinding&>()) {
    // Negated so that NaN, which fails the comparison, is refused too.
    if (!(radius >= 0)) throw py::value_error("the radius must be a number of at least 0");
    if (blockSize == 0) throw py::value_error("block_size must be at least 1");
    if (x_.index().dimension() != y_.index().dimension())
        throw py::value_error("the two indexes hold points of different lengths (" +
                              std::to_string(x_.index().dimension()) + " and " +
                              std::to_string(y_.index().dimension()) + " coordinates)");
    const ReadBoth access(x_.gate_, y_.gate_);
    // Read under the same access that builds the stream, so the counts match the trees it walks.
    xChanges_ = x_.changes_;
    yChanges_ = y_.changes_;
    const std::size_t points = std::max(x_.index_->size(), y_.index_->size());
    // As the one-call join: threads only for a native metric (measured with x's).
    metrics_ = x_.metrics(x_.native() ? proxim::StoreIndex::batchWorkers(points, threads) : 1);
    for (const auto& metric : metrics_) pointers_.push_back(metric.get());
    stream_ = std::make_unique<proxim::StoreIndex::PairStream>(*x_.index_, *y_.index_, within, radius, blockSize,
                                                               metrics_.size());
}

template <typename Work>
void PairStreamBinding::run(Work&& work) {
    // A Python metric needs the interpreter lock, so only native work drops it.
    if (x_.native())
        NativeOperations::runWithoutLock(work);
    else
        work();
}

py::object PairStreamBinding::next() {
    // Tries rather than waits: a waiter would hold the interpreter lock that the running thread
    // must retake to finish.
    const std::unique_lock<std::mutex> mine(running_, std::try_to_lock);
    if (!mine.owns_lock()) throw py::value_error("this stream of pairs is already running in another thread");
    if (stream_->finished()) return py::none();
    proxim::PairAnswers block;
    {
        const ReadBoth access(x_.gate_, y_.gate_);
        if (x_.changes_ != xChanges_ || y_.changes_ != yChanges_)
            throw std::runtime_error("the index changed while its pairs were streamed: start the join again");
        run([&] { stream_->next(pointers_, block); });
    }
    // finished() may be false before a call that finds no more pairs, so an empty block also ends
    // the stream.
    if (block.first.empty()) return py::none();
    return pairArrays(block);
}

}  // namespace vireo
