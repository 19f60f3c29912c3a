// A scan of the store under vireo.metrics.euclidean that measures only the points that could
// be answers: every point is screened first by its squared distance computed as
// |q|^2 + |x|^2 - 2 q.x (a blocked product of the queries with the store's rows, many
// times the speed of measuring each difference), and only the points the screen cannot rule
// out are measured by the metric itself. The answers are the metric's, to the last bit.

#include <algorithm>
#include <cmath>
#include <limits>

#include "index/matrix_screen.h"
#include "index/store_index.h"
#include "metrics/row_kernels.h"

namespace proxim {

namespace {

/// A squared length at most this large (2^1000) keeps every sum of the screen finite: |q|^2 +
/// |x|^2 and 2 q.x stay below 2^1002.
constexpr double kLargestScreened = 0x1p1000;
/// Rows screened at a time: a block of the store that stays in cache while every query of a
/// group is multiplied with it.
constexpr std::size_t kBlockBytes = 128 * 1024;
/// Points measured by the metric at a time.
constexpr std::size_t kMeasured = 16;

double squaredLength(const double* x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i] * x[i];
    return sum;
}

// Copies a group's queries side by side into the scratch, with their squared lengths. False
// for a query the screen cannot take (NaN, infinite or huge coordinates): the group then goes
// to the plain scan, which measures, and refuses, as the metric does.
bool prepareQueries(const double* const* queries, std::size_t count, std::size_t n, MatrixScanScratch& scratch) {
    scratch.queries.resize(count * n);
    scratch.queryLengths.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        std::copy(queries[j], queries[j] + n, scratch.queries.begin() + j * n);
        scratch.queryLengths[j] = squaredLength(queries[j], n);
        if (!(scratch.queryLengths[j] <= kLargestScreened)) return false;
    }
    return true;
}

// visit(j, slot, approximate, error) for every query j of the group and every row the tree
// holds whose lower bound, approximate - error, is at most limitOf(j) (which may fall as
// visits go): the screen's squared distance and the bound on its error (ScreenBound). The
// lower bounds of a block are computed first in a loop of their own, which the compiler
// vectorises; most rows end there.
template <typename Limit, typename Visit>
void screenRows(const double* values, std::size_t total, std::size_t n, const std::vector<double>& lengths,
                std::size_t count, const ScreenBound& bound, MatrixScanScratch& scratch, Limit limitOf, Visit visit) {
    const std::size_t blockRows = std::max<std::size_t>(16, kBlockBytes / (n * sizeof(double)));
    scratch.products.resize(count * blockRows);
    scratch.lowers.resize(blockRows);
    scratch.panel.resize(vireo::metrics::kInnerProductRows * n);
    const vireo::metrics::RowKernels& kernels = vireo::metrics::rowKernels();
    for (std::size_t begin = 0; begin < total; begin += blockRows) {
        const std::size_t rows = std::min(blockRows, total - begin);
        kernels.innerProducts(scratch.queries.data(), count, values + begin * n, rows, n, scratch.products.data(),
                              scratch.panel.data());
        const double* xs = lengths.data() + begin;
        double* lowers = scratch.lowers.data();
        for (std::size_t j = 0; j < count; ++j) {
            const double qc = scratch.queryLengths[j];
            const double* products = scratch.products.data() + j * rows;
            // A row the tree does not hold has an infinite length: its lower bound is NaN
            // (inf - inf), never at most a limit.
            for (std::size_t r = 0; r < rows; ++r)
                lowers[r] = ((qc + xs[r]) - 2 * products[r]) - bound.error(qc, xs[r]);
            for (std::size_t r = 0; r < rows; ++r) {
                if (!(lowers[r] <= limitOf(j))) continue;
                const double approximate = (qc + xs[r]) - 2 * products[r];
                visit(j, static_cast<std::uint32_t>(begin + r), approximate, bound.error(qc, xs[r]));
            }
        }
    }
}

}  // namespace

bool StoreIndex::screenedLengths(std::vector<double>& lengths, std::size_t workers) const {
    const std::size_t n = store_.dimension();
    const std::size_t total = store_.rows();
    lengths.assign(total, std::numeric_limits<double>::infinity());
    // The screen reads float64 rows in place; a float32 store takes the plain scan.
    if (n == 0 || store_.single()) return false;
    // Rows that left the tree keep an infinite length: the screen never offers them.
    const std::size_t parts = std::max<std::size_t>(1, std::min(total / 4096, 8 * workers));
    std::vector<char> fits(parts, 1);
    parallelFor(parts, workers, [&](std::size_t part, std::size_t) {
        for (std::size_t s = part * total / parts; s < (part + 1) * total / parts; ++s) {
            const Slot slot = static_cast<Slot>(s);
            if (policy_.marks.contains(slot) || policy_.gone.contains(slot)) continue;
            const double length = squaredLength(store_.row(slot), n);
            if (!(length <= kLargestScreened)) fits[part] = 0;
            lengths[s] = length;
        }
    });
    return std::all_of(fits.begin(), fits.end(), [](char f) { return f != 0; });
}

bool StoreIndex::matrixScanNearest(const double* const* queries, std::size_t count, std::size_t k,
                                   PointMetric& metric, const std::vector<double>& lengths,
                                   MatrixScanScratch& scratch, double* distances, Id* ids) const {
    const std::size_t n = store_.dimension();
    if (!prepareQueries(queries, count, n, scratch)) return false;
    const ScreenBound bound(n);
    scratch.screens.resize(count);
    for (std::size_t j = 0; j < count; ++j) scratch.screens[j].reset(k);
    screenRows(store_.values().data(), store_.rows(), n, lengths, count, bound, scratch,
               [&](std::size_t j) { return scratch.screens[j].limit(); },
               [&](std::size_t j, Slot slot, double approximate, double error) {
                   scratch.screens[j].offer(approximate - error, approximate + error, slot, bound);
               });
    // The candidates measured by the metric, into each query's queue as the plain scan does.
    Slot slots[kMeasured];
    const double* rows[kMeasured];
    std::size_t sizes[kMeasured];
    double measured[kMeasured];
    for (std::size_t j = 0; j < count; ++j) {
        const std::vector<std::pair<double, Slot>>& candidates = scratch.screens[j].candidates(bound);
        NeighborQueue<StorePolicy>& queue = scratch.queue;
        queue.clear();
        for (std::size_t c = 0; c < candidates.size();) {
            std::size_t chunk = 0;
            for (; c < candidates.size() && chunk < kMeasured; ++c, ++chunk) {
                slots[chunk] = candidates[c].second;
                rows[chunk] = store_.row(slots[chunk]);
                sizes[chunk] = n;
            }
            metric.distances(queries[j], n, rows, sizes, chunk, measured);
            for (std::size_t i = 0; i < chunk; ++i)
                queue.offer(k, measured[i], nullptr, policy_.tieKey(slots[i]), [](const Slot*) { return false; });
        }
        const std::size_t found = queue.size();
        for (std::size_t p = found; p-- > 0;) {
            distances[j * k + p] = queue.top().distance;
            ids[j * k + p] = static_cast<Id>(queue.top().tie);
            queue.pop();
        }
        for (std::size_t p = found; p < k; ++p) {
            distances[j * k + p] = std::numeric_limits<double>::infinity();
            ids[j * k + p] = -1;
        }
    }
    return true;
}

bool StoreIndex::matrixScanRadius(const double* const* queries, std::size_t count, double radius, PointMetric& metric,
                                  const std::vector<double>& lengths, MatrixScanScratch& scratch,
                                  std::vector<double>* distances, std::vector<Id>* ids) const {
    const std::size_t n = store_.dimension();
    if (!prepareQueries(queries, count, n, scratch)) return false;
    const ScreenBound bound(n);
    // A point within the radius has s <= (radius^2 + |t|) / (1 - gamma(n + 4)) (the bound
    // above, with m <= radius): below the widened square.
    const double limit = bound.widened(radius * radius);
    scratch.within.resize(count);
    for (std::size_t j = 0; j < count; ++j) scratch.within[j].clear();
    screenRows(store_.values().data(), store_.rows(), n, lengths, count, bound, scratch,
               [limit](std::size_t) { return limit; },
               [&](std::size_t j, Slot slot, double, double) {
                   scratch.within[j].push_back(slot);
               });
    Slot slots[kMeasured];
    const double* rows[kMeasured];
    std::size_t sizes[kMeasured];
    double measured[kMeasured];
    std::vector<std::pair<double, Id>>& found = scratch.found;
    for (std::size_t j = 0; j < count; ++j) {
        const std::vector<Slot>& candidates = scratch.within[j];
        found.clear();
        for (std::size_t c = 0; c < candidates.size();) {
            std::size_t chunk = 0;
            for (; c < candidates.size() && chunk < kMeasured; ++c, ++chunk) {
                slots[chunk] = candidates[c];
                rows[chunk] = store_.row(slots[chunk]);
                sizes[chunk] = n;
            }
            metric.distances(queries[j], n, rows, sizes, chunk, measured);
            for (std::size_t i = 0; i < chunk; ++i)
                if (radius >= measured[i]) found.emplace_back(measured[i], store_.id(slots[i]));
        }
        std::sort(found.begin(), found.end());
        for (const std::pair<double, Id>& point : found) {
            distances[j].push_back(point.first);
            ids[j].push_back(point.second);
        }
    }
    return true;
}

}  // namespace proxim
