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
