#pragma once

// The screen of a matrix scan (store_index_matrix_scan.cpp): bounds on the error of a squared
// distance computed from inner products, and each query's points not yet ruled out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "index/search_queues.h"
#include "index/store_policy.h"

namespace proxim {

constexpr double kUnit = 0x1p-53;      // the unit roundoff u of a double
constexpr double kTiniest = 0x1p-1074;  // the smallest subnormal

// THE BOUND. Write s for the exact squared distance |q - x|^2 of a query q and a row x of n
// coordinates, Q = |q|^2, X = |x|^2, P = q.x, and Qc, Xc, Pc for the computed ones (each sum
// in any order, fused or not); u = 2^-53 and gamma(m) = m u / (1 - m u). The standard bound on
// a computed sum of products gives |Qc - Q| <= gamma(n) Q, |Xc - X| <= gamma(n) X and
// |Pc - P| <= gamma(n) sum |q_i x_i| <= gamma(n) (Q + X) / 2, plus, where products underflow,
// at most 2^-1075 per product (a subnormal sum is exact). The screen's value is
// A = fl(fl(Qc + Xc) - 2 Pc), two more roundings of at most u times |Qc + Xc| and |A|, both
// below 2 (Qc + Xc) (1 + gamma(n)). So
//     |A - s| <= (2 gamma(n) + 3u)(1 + gamma(n)) (Q + X) + 3n 2^-1075
//             <= E = 3 (n + 4) u (Qc + Xc) + 8 n 2^-1074       (for (n + 4) u < 1/100),
// where the factor 3 against the 2 needed also covers the roundings in computing E, A - E
// and A + E themselves. Every point thus has  A - E <= s <= A + E.
// The metric's value m (a rounded sum of rounded squares of rounded differences, its root
// rounded; or the same of scaled differences) has m^2 = s (1 + r) + t with |r| <= gamma(n + 4)
// and |t| <= 2n 2^-1074. Let T be the k-th smallest upper bound A + E: k points have s <= T,
// so the k-th smallest m has m^2 <= T (1 + gamma(n + 4)) + t, and every point with m up to
// that one's (ties included: they go by identifier) has
//     s <= (T (1 + gamma(n + 4)) + 2 |t|) / (1 - gamma(n + 4)) <= T' = T (1 + 4 (n + 4) u) + 4n 2^-1074.
// Measuring every point with A - E <= T' therefore measures every answer, and the answers
// are the k first of those by (m, identifier): the metric's own.
struct ScreenBound {
    double relative;       // 3 (n + 4) u
    double absolute;       // 8n 2^-1074
    double slack;          // 4 (n + 4) u
    double absoluteSlack;  // 4n 2^-1074

    explicit ScreenBound(std::size_t n)
        : relative(3.0 * (n + 4) * kUnit),
          absolute(8.0 * n * kTiniest),
          slack(4.0 * (n + 4) * kUnit),
          absoluteSlack(4.0 * n * kTiniest) {}
    double error(double qc, double xc) const { return relative * (qc + xc) + absolute; }
    double widened(double threshold) const { return threshold + threshold * slack + absoluteSlack; }
};

/// One query's screen: the k smallest upper bounds so far, and the points not yet ruled out
/// (their lower bounds), weeded as the threshold falls.
class QueryScreen {
public:
    void reset(std::size_t k) {
        k_ = k;
        uppers_ = {};
        candidates_.clear();
        limit_ = std::numeric_limits<double>::infinity();
    }
    /// The widened threshold: a point whose lower bound is past it changes nothing.
    double limit() const { return limit_; }
    double threshold() const { return uppers_.size() < k_ ? std::numeric_limits<double>::infinity() : uppers_.top(); }
    void offer(double lower, double upper, std::uint32_t slot, const ScreenBound& bound) {
        // Most points: a lower bound past the widened threshold (so an upper one past the
        // threshold too) changes nothing.
        if (lower > limit_) return;
        if (uppers_.size() < k_) {
            uppers_.push(upper);
        } else if (upper < uppers_.top()) {
            uppers_.pop();
            uppers_.push(upper);
        }
        limit_ = bound.widened(threshold());
        if (lower <= limit_) candidates_.push_back({lower, slot});
        if (candidates_.size() >= 2 * weedAt_) weed(bound);
    }
    /// The points to measure, once every row was offered.
    const std::vector<std::pair<double, std::uint32_t>>& candidates(const ScreenBound& bound) {
        weed(bound);
        return candidates_;
    }

private:
    void weed(const ScreenBound& bound) {
        const double limit = bound.widened(threshold());
        candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                         [limit](const std::pair<double, std::uint32_t>& c) { return !(c.first <= limit); }),
                          candidates_.end());
        weedAt_ = std::max<std::size_t>(weedAt_, candidates_.size());
    }

    std::size_t k_ = 0;
    std::priority_queue<double> uppers_;
    std::vector<std::pair<double, std::uint32_t>> candidates_;
    std::size_t weedAt_ = 64;
    double limit_ = std::numeric_limits<double>::infinity();
};

/// What a worker's matrix scans reuse from one group of queries to the next.
struct MatrixScanScratch {
    std::vector<double> queries;
    std::vector<double> queryLengths;
    std::vector<double> products;
    std::vector<double> panel;  // the inner-product kernel's workspace
    std::vector<double> lowers;  // a block's lower bounds for one query
    std::vector<QueryScreen> screens;
    /// A radius search's points not ruled out, for each query, and one query's answers.
    std::vector<std::vector<std::uint32_t>> within;
    std::vector<std::pair<double, std::int64_t>> found;
    NeighborQueue<StorePolicy> queue;
};

}  // namespace proxim
