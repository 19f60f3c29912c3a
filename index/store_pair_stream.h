#pragma once

// A join of store trees streamed in blocks: the pairs handed out as the traversal finds them,
// so that memory follows the block size rather than the number of pairs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/gnat_tree_join.h"
#include "index/store_index.h"

namespace proxim {

/// The pairs of StoreIndex::pairsWithin (within one index, the smaller identifier first), or
/// of joinWithin (a point of the first index, then one of the second; an index joined with
/// itself gives every ordered pair and then each point with itself), a block at a time.
///
/// Each block is found by every thread at once: the traversal runs until the threads have
/// found the pairs the block still needs, then each thread stops after the point it is
/// measuring (against a leaf, or a node's own points) and leaves what it had still to visit
/// in the traversal. Between blocks nothing runs, and the stream holds only those pending
/// pairs of nodes and the pairs found past the last block (per thread, at most one point's
/// answers in a leaf plus a stride of the count it keeps): so memory is bounded by the block
/// size, whatever the number of pairs. Within a block the pairs come in the order they were found, in no order by
/// identifier (from run to run, it varies with the threads).
///
/// The stream reads the indexes' trees between blocks: they must not change while it lasts
/// (the caller sees to that), nor end before it.
class StoreIndex::PairStream {
public:
    /// `within`: the pairs of pairsWithin over x (y must be x); else those of x joined with y.
    /// blockSize >= 1 (std::invalid_argument otherwise); `workers`: the threads of each block.
    PairStream(const StoreIndex& x, const StoreIndex& y, bool within, double radius, std::size_t blockSize,
               std::size_t workers);
    ~PairStream();
    PairStream(const PairStream&) = delete;
    PairStream& operator=(const PairStream&) = delete;

    /// The next block into `block`: blockSize pairs, fewer only for the last one, none once
    /// every pair has been handed out; found on metrics.size() threads (at most `workers`),
    /// metrics[w] serving worker w. Throws what a metric throws (an interrupt, say); after
    /// that the stream cannot go on, and a further call throws std::logic_error.
    void next(const std::vector<PointMetric*>& metrics, PairAnswers& block);
    /// Whether every pair has been handed out.
    bool finished() const;

private:
    class Sides;
    using Join = GnatJoin<StorePolicy>;

    /// Each live point of x with itself, after every other pair (x joined with itself), into
    /// carry_ until it holds a block.
    void addDiagonal(PointMetric& metric);
    void takeBlock(PairAnswers& block);

    const StoreIndex& x_;
    bool mirrored_;
    std::size_t blockSize_;
    /// The trees as linked nodes: a flat tree's copy, held while the stream lasts.
    std::unique_ptr<Node> heldX_;
    std::unique_ptr<Node> heldY_;
    const Node* rootX_;
    const Node* rootY_;
    Join join_;
    Join::Traversal traversal_;
    std::unique_ptr<Sides> sides_;
    /// Pairs found and not yet handed out.
    PairAnswers carry_;
    /// The live identifiers of x, once the traversal is done (mirrored_ only), and how many of
    /// them have been handed out with themselves.
    std::vector<Id> diagonal_;
    std::size_t diagonalAt_ = 0;
    bool diagonalListed_ = false;
    bool failed_ = false;
};

}  // namespace proxim
