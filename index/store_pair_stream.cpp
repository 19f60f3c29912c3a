// A join of store trees streamed in blocks (store_pair_stream.h).

#include "index/store_pair_stream.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "index/store_join_sides.h"

namespace proxim {

namespace {

/// The most pairs a thread finds between looks at the shared count of its block.
constexpr std::size_t kLookStride = 1024;

void append(PairAnswers& to, const PairAnswers& from) {
    to.first.insert(to.first.end(), from.first.begin(), from.first.end());
    to.second.insert(to.second.end(), from.second.begin(), from.second.end());
    to.distances.insert(to.distances.end(), from.distances.begin(), from.distances.end());
}

void clear(PairAnswers& pairs) {
    pairs.first.clear();
    pairs.second.clear();
    pairs.distances.clear();
}

}  // namespace

/// What the streamed join keeps: each thread's pairs since the last block, and a count of
/// them that pauses the traversal once the block has what it needs.
class StoreIndex::PairStream::Sides : public StoreJoinSides {
public:
    Sides(const StoreIndex& x, const StoreIndex& y, bool self, bool mirrored, std::size_t workers)
        : StoreJoinSides(x.store_, x.policy_, y.store_, y.policy_), self_(self), mirrored_(mirrored),
          found_(workers), unlooked_(workers, 0) {}

    /// Before a traversal's run: pause it once about `wanted` pairs are found.
    void expect(std::size_t wanted, Join::Traversal& traversal, std::size_t workers) {
        wanted_ = wanted;
        counted_.store(0, std::memory_order_relaxed);
        traversal_ = &traversal;
        // A small block looks at every pair; a large one seldom, so that the count costs
        // nothing beside the measuring (and the block overshoots by a stride per thread).
        stride_ = std::max<std::size_t>(1, std::min(kLookStride, wanted / (2 * std::max<std::size_t>(1, workers))));
        std::fill(unlooked_.begin(), unlooked_.end(), 0);
    }

    void found(std::size_t worker, std::uint32_t x, std::uint32_t y, double d) {
        unlooked_[worker] += keep(found_[worker], x, y, d, self_, mirrored_);
        if (unlooked_[worker] >= stride_) {
            const std::size_t seen = unlooked_[worker];
            unlooked_[worker] = 0;
            if (counted_.fetch_add(seen, std::memory_order_relaxed) + seen >= wanted_) traversal_->pause();
        }
    }

    /// Every thread's pairs appended to `carry`, and forgotten here.
    void drainInto(PairAnswers& carry) {
        for (PairAnswers& part : found_) {
            append(carry, part);
            clear(part);
        }
    }

private:
    bool self_;
    bool mirrored_;
    std::vector<PairAnswers> found_;
    std::vector<std::size_t> unlooked_;
    std::atomic<std::size_t> counted_{0};
    std::size_t wanted_ = 0;
    std::size_t stride_ = 1;
    Join::Traversal* traversal_ = nullptr;
};

StoreIndex::PairStream::PairStream(const StoreIndex& x, const StoreIndex& y, bool within, double radius,
                                   std::size_t blockSize, std::size_t workers)
    : x_(x), mirrored_(!within && &x == &y), blockSize_(blockSize),
      rootX_(x.linkedRoot(heldX_)),
      rootY_(&y == &x ? rootX_ : y.linkedRoot(heldY_)),
      // An index joined with itself is its self-join with both orders of every pair.
      join_(rootX_, rootY_, radius) {
    if (within && &x != &y) throw std::invalid_argument("the pairs within one index need that index on both sides");
    if (blockSize == 0) throw std::invalid_argument("the block size must be at least 1");
    sides_ = std::make_unique<Sides>(x, y, &x == &y, mirrored_, std::max<std::size_t>(1, workers));
}

StoreIndex::PairStream::~PairStream() = default;

bool StoreIndex::PairStream::finished() const {
    return !failed_ && traversal_.done() && carry_.first.empty() && (!mirrored_ || (diagonalListed_ && diagonalAt_ == diagonal_.size()));
}

void StoreIndex::PairStream::next(const std::vector<PointMetric*>& metrics, PairAnswers& block) {
    if (failed_) throw std::logic_error("the join was cut short by a failure and cannot go on");
    clear(block);
    try {
        while (carry_.first.size() < blockSize_ && !traversal_.done()) {
            sides_->expect(blockSize_ - carry_.first.size(), traversal_, metrics.size());
            join_.resume(traversal_, *sides_, metrics);
            sides_->drainInto(carry_);
        }
        if (mirrored_ && traversal_.done()) addDiagonal(*metrics[0]);
    } catch (...) {
        failed_ = true;
        throw;
    }
    takeBlock(block);
}

void StoreIndex::PairStream::addDiagonal(PointMetric& metric) {
    if (!diagonalListed_) {
        diagonal_ = x_.liveIds();
        diagonalListed_ = true;
    }
    std::vector<double> row;
    for (; diagonalAt_ < diagonal_.size() && carry_.first.size() < blockSize_; ++diagonalAt_) {
        const Id id = diagonal_[diagonalAt_];
        x_.point(id, row);
        carry_.first.push_back(id);
        carry_.second.push_back(id);
        carry_.distances.push_back(metric.distance(row.data(), row.size(), row.data(), row.size()));
    }
}

void StoreIndex::PairStream::takeBlock(PairAnswers& block) {
    const std::size_t count = std::min(blockSize_, carry_.first.size());
    if (count == carry_.first.size()) {
        std::swap(block, carry_);
        return;
    }
    const auto take = [&](auto& from, auto& to) {
        to.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
        from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
    };
    take(carry_.first, block.first);
    take(carry_.second, block.second);
    take(carry_.distances, block.distances);
}

}  // namespace proxim
