#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "index/distance_table.h"

namespace proxim {

/// Chooses the pivots of a splitting leaf: a random first center, then repeatedly the point
/// farthest from every center chosen so far. Owns the only random generator of the index.
class GreedyKCenters {
public:
    /// Restarts the generator exactly as std::mt19937::seed does.
    void setSeed(std::uint32_t seed) { rng_.seed(seed); }

    const std::mt19937& generator() const { return rng_; }
    /// One 64-bit draw: the key a bulk build derives every node's first center from.
    std::uint64_t drawKey() {
        const std::uint64_t high = rng_();
        return (high << 32) | rng_();
    }
    void setGenerator(const std::mt19937& generator) { rng_ = generator; }

    /// Fills centers with m positions into data (1 <= m <= k) and columns 0 .. m-1 of dists
    /// with dists(j, c) = distance(data[j], data[centers[c]]), which measureColumn(data, c, out)
    /// measures into out[j] for every j, in order. Needs data.size() >= 1, k >= 1 and dists of
    /// data.size() rows and k columns. Exceptions of the distance function leave centers and
    /// dists partly filled.
    template <typename Points, typename MeasureColumn>
    void selectCenters(const Points& data, unsigned int k, std::vector<unsigned int>& centers, DistanceTable& dists,
                       const MeasureColumn& measureColumn) {
        const std::size_t n = data.size();
        std::vector<double> minDist(n, std::numeric_limits<double>::infinity());
        std::vector<double> column(n);
        centers.clear();
        centers.reserve(k);
        centers.push_back(drawPosition(static_cast<std::uint32_t>(n)));

        for (unsigned int i = 1; i < k; ++i) {
            const unsigned int c = centers[i - 1];
            std::size_t farthest = 0;
            double maxDist = -std::numeric_limits<double>::infinity();
            measureColumn(data, c, column.data());
            for (std::size_t j = 0; j < n; ++j) {
                const double d = column[j];
                dists(j, i - 1) = d;
                if (d < minDist[j]) minDist[j] = d;
                if (minDist[j] > maxDist) {
                    farthest = j;
                    maxDist = minDist[j];
                }
            }
            // Every point lies within machine epsilon of a center. A farthest point that is
            // already a center can only come from distances that are not numbers (a center's
            // own distance never lowered its minimum); choosing it again would give one point
            // two children, so stop there as well.
            if (maxDist < std::numeric_limits<double>::epsilon() || isCenter(centers, farthest)) break;
            centers.push_back(static_cast<unsigned int>(farthest));
        }

        const std::size_t last = centers.size() - 1;
        const unsigned int c = centers[last];
        measureColumn(data, c, column.data());
        for (std::size_t j = 0; j < n; ++j) dists(j, last) = column[j];
    }

    /// A split's centers for a policy that builds subtrees apart: as selectCenters, but from
    /// the first center `first` (drawn by the caller from the node's place in the tree, not
    /// from this generator), keeping for each point its nearest center so far and the distance
    /// to it instead of every distance: nearest[j] is the lowest c of the smallest
    /// distance(data[j], data[centers[c]]), the rule a split applies to a full table. When
    /// `table` is not null its columns 0 .. m-1 are filled too. Every column is measured once,
    /// by measure.forColumnParts(data, c, parts, visit(part, from, to, distances)), which
    /// measures data[from .. to) for each of `parts` consecutive parts, possibly at once:
    /// the farthest point is found per part and the parts' answers combined in order, so the
    /// centers do not depend on how the column was shared out.
    template <typename Points, typename Measure>
    static void selectAround(std::uint32_t first, const Points& data, unsigned int k, std::vector<unsigned int>& centers,
                             DistanceTable* table, std::vector<double>& nearestDistance,
                             std::vector<unsigned int>& nearest, const Measure& measure) {
        CentersAround search(first, data.size(), k, measure.parts(data.size()), table);
        do {
            measure.forColumnParts(data, search.center(), search.parts(),
                                   [&](std::size_t part, std::size_t from, std::size_t to, const double* column) {
                                       search.visit(part, from, to, column);
                                   });
        } while (search.next());
        search.take(centers, nearestDistance, nearest);
    }

    /// selectAround's search one column at a time, so that the columns of several searches
    /// can be measured in one loop: visit(part, from, to, column) for every part of the
    /// column of center() (in any order, from any threads, each part by one), then next(),
    /// which chooses the next center and returns false once the centers are complete. Part p
    /// holds rows p * n / parts to (p + 1) * n / parts.
    class CentersAround {
    public:
        CentersAround(std::uint32_t first, std::size_t n, unsigned int k, std::size_t parts, DistanceTable* table)
            : n_(n),
              k_(k),
              table_(table),
              nearestDistance_(n, std::numeric_limits<double>::infinity()),
              nearest_(n, 0),
              farthestOfPart_(parts) {
            centers_.reserve(k);
            centers_.push_back(first);
        }
        std::size_t parts() const { return farthestOfPart_.size(); }
        std::size_t from(std::size_t part) const { return part * n_ / parts(); }
        std::size_t to(std::size_t part) const { return (part + 1) * n_ / parts(); }
        unsigned int center() const { return centers_.back(); }

        void visit(std::size_t part, std::size_t from, std::size_t to, const double* column) {
            const unsigned int i = static_cast<unsigned int>(centers_.size() - 1);
            std::size_t farthest = from;
            double maxDist = -std::numeric_limits<double>::infinity();
            for (std::size_t j = from; j < to; ++j) {
                const double d = column[j - from];
                if (table_ != nullptr) (*table_)(j, i) = d;
                if (d < nearestDistance_[j]) {
                    nearestDistance_[j] = d;
                    nearest_[j] = i;
                }
                if (nearestDistance_[j] > maxDist) {
                    farthest = j;
                    maxDist = nearestDistance_[j];
                }
            }
            farthestOfPart_[part] = {maxDist, farthest};
        }

        bool next() {
            // The first point of the largest distance, as one pass in order would find it.
            std::size_t farthest = 0;
            double maxDist = -std::numeric_limits<double>::infinity();
            for (const std::pair<double, std::size_t>& candidate : farthestOfPart_)
                if (candidate.first > maxDist) {
                    maxDist = candidate.first;
                    farthest = candidate.second;
                }
            if (centers_.size() == k_ || maxDist < std::numeric_limits<double>::epsilon() ||
                isCenter(centers_, farthest))
                return false;
            centers_.push_back(static_cast<unsigned int>(farthest));
            return true;
        }

        /// The centers chosen, and each point's nearest center and distance to it.
        void take(std::vector<unsigned int>& centers, std::vector<double>& nearestDistance,
                  std::vector<unsigned int>& nearest) {
            centers.swap(centers_);
            nearestDistance.swap(nearestDistance_);
            nearest.swap(nearest_);
        }

    private:
        std::size_t n_;
        unsigned int k_;
        DistanceTable* table_;
        std::vector<unsigned int> centers_;
        std::vector<double> nearestDistance_;
        std::vector<unsigned int> nearest_;
        std::vector<std::pair<double, std::size_t>> farthestOfPart_;
    };

    /// A uniform enough position in 0 .. n-1 from a 64-bit key (a node's place in the tree).
    static std::uint32_t positionOfKey(std::uint64_t key, std::uint32_t n) {
        return static_cast<std::uint32_t>(((key >> 32) * n) >> 32);
    }

    /// The first center of a split: a uniform position in 0 .. n-1 from the generator.
    std::uint32_t drawFirst(std::uint32_t n) { return drawPosition(n); }

private:
    static bool isCenter(const std::vector<unsigned int>& centers, std::size_t position) {
        for (unsigned int c : centers)
            if (c == position) return true;
        return false;
    }

    /// A uniform position in 0 .. n-1 by multiply-and-shift with rejection on 32-bit outputs,
    /// written out so that a seed gives the same pivots with every standard library.
    std::uint32_t drawPosition(std::uint32_t n) {
        std::uint64_t product = static_cast<std::uint64_t>(rng_()) * n;
        std::uint32_t low = static_cast<std::uint32_t>(product);
        if (low < n) {
            const std::uint32_t threshold = static_cast<std::uint32_t>(0u - n) % n;
            while (low < threshold) {
                product = static_cast<std::uint64_t>(rng_()) * n;
                low = static_cast<std::uint32_t>(product);
            }
        }
        return static_cast<std::uint32_t>(product >> 32);
    }

    std::mt19937 rng_;
};

}  // namespace proxim
