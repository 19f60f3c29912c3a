// Batches of queries: which of the tree and the scan answers them, and how they are split over
// the worker threads.

#include <algorithm>

#include "index/budgeted_metric.h"
#include "index/counting_metric.h"
#include "index/matrix_screen.h"
#include "index/parallel_for.h"
#include "index/store_index.h"

namespace proxim {

namespace {

/// A batch's first queries go through the tree, to learn whether it prunes enough: a scan
/// measures every point once and no pivot, the tree's search a share of the points and the
/// pivots on the way. Past kScanShare of the points per query, the scan wins.
constexpr std::size_t kProbeQueries = 4;
constexpr double kScanShare = 0.6;
/// Under euclidean, where the scan screens every point by inner products (a few operations
/// a coordinate, no difference measured) and measures only the few it cannot rule out, it
/// wins from this share on.
constexpr double kMatrixScanShare = 0.2;
/// How many queries a scan serves with one read of the store.
constexpr std::size_t kScanGroup = 16;
/// How many a matrix scan serves with one read: its screen costs a few operations per
/// coordinate, so that more queries share the memory traffic.
constexpr std::size_t kMatrixScanGroup = 64;

/// The metrics a batch runs on: the caller's, or, where it asked for the evaluations of each
/// query, each of them behind a CountingMetric of its own.
class BatchMetrics {
public:
    BatchMetrics(const std::vector<PointMetric*>& metrics, bool counted) : used_(metrics) {
        if (!counted) return;
        counters_.reserve(metrics.size());
        for (std::size_t w = 0; w < metrics.size(); ++w) {
            counters_.emplace_back(*metrics[w]);
            used_[w] = &counters_[w];
        }
    }
    BatchMetrics(const BatchMetrics&) = delete;
    BatchMetrics& operator=(const BatchMetrics&) = delete;

    PointMetric& operator[](std::size_t worker) const { return *used_[worker]; }
    /// Worker w's evaluations so far (0 when not counted).
    std::uint64_t evaluations(std::size_t worker) const {
        return counters_.empty() ? 0 : counters_[worker].evaluations;
    }

private:
    // Reserved up front: used_ points into it.
    std::vector<CountingMetric> counters_;
    std::vector<PointMetric*> used_;
};

}  // namespace

std::size_t StoreIndex::batchWorkers(std::size_t queries, std::size_t threads) {
    return std::max<std::size_t>(1, std::min(threads, queries));
}

void StoreIndex::searchBatch(const QueryBatch& queries, std::size_t k, const std::vector<PointMetric*>& metrics,
                             bool mayScan, double* distances, Id* ids, std::uint64_t* evaluations) const {
    const std::size_t workers = metrics.size();
    const BatchMetrics used(metrics, evaluations != nullptr);
    std::vector<Scratch> scratch(workers);
    // Where the tree prunes almost nothing, a scan of the store gives the same answers
    // faster. The first few queries, searched in the tree, tell which case this is.
    // A probe stops as soon as the tree has measured more than a scan would cost.
    // (With a pivot table the tree measures fewer points than a scan would, always.)
    mayScan = mayScan && !pivots_.active();
    const std::size_t wanted = mayScan ? std::min<std::size_t>(queries.count, kProbeQueries) : queries.count;
    // A probe given up still made its evaluations: they count for its query, with the scan's.
    const bool screened = used[0].plainEuclidean() && queries.dimension != 0;
    const double share = screened ? kMatrixScanShare : kScanShare;
    BudgetedMetric probe(used[0], static_cast<std::uint64_t>(share * wanted * size()));
    std::size_t probes = 0;
    bool scan = false;
    try {
        for (; probes < wanted; ++probes) {
            std::size_t size = 0;
            const double* query = queries.point(probes, size);
            const std::uint64_t before = used.evaluations(0);
            try {
                searchNearest(query, size, k, mayScan ? static_cast<PointMetric&>(probe) : used[0], scratch[0],
                              distances + probes * k, ids + probes * k);
            } catch (const BudgetedMetric::Spent&) {
                if (evaluations != nullptr) evaluations[probes] = used.evaluations(0) - before;
                throw;
            }
            if (evaluations != nullptr) evaluations[probes] = used.evaluations(0) - before;
        }
    } catch (const BudgetedMetric::Spent&) {
        scan = true;
    }
    if (!scan) {
        parallelFor(queries.count - probes, workers, [&](std::size_t item, std::size_t worker) {
            const std::size_t q = probes + item;
            std::size_t size = 0;
            const double* query = queries.point(q, size);
            const std::uint64_t before = used.evaluations(worker);
            searchNearest(query, size, k, used[worker], scratch[worker], distances + q * k, ids + q * k);
            if (evaluations != nullptr) evaluations[q] = used.evaluations(worker) - before;
        });
        return;
    }
    // The query whose probe was given up is scanned with the rest.
    if (evaluations != nullptr)
        for (std::size_t q = probes + 1; q < queries.count; ++q) evaluations[q] = 0;
    const std::size_t remaining = queries.count - probes;
    // Under euclidean, screened by inner products and only the points that could be answers
    // measured; where the coordinates are too large for the screen, scanned plainly.
    std::vector<double> lengths;
    if (screened && k > 0 && remaining > 0 && screenedLengths(lengths, workers)) {
        const std::size_t group = std::max<std::size_t>(1, std::min(kMatrixScanGroup, remaining / workers));
        const std::size_t groups = (remaining + group - 1) / group;
        std::vector<MatrixScanScratch> matrixScratch(workers);
        std::vector<std::vector<Scratch>> groupScratch(workers);
        parallelFor(groups, workers, [&](std::size_t g, std::size_t worker) {
            const std::size_t first = probes + g * group;
            const std::size_t count = std::min(group, queries.count - first);
            const double* points[kMatrixScanGroup];
            std::size_t sizes[kMatrixScanGroup];
            for (std::size_t j = 0; j < count; ++j) points[j] = queries.point(first + j, sizes[j]);
            if (matrixScanNearest(points, count, k, used[worker], lengths, matrixScratch[worker], distances + first * k,
                                  ids + first * k))
                return;
            for (std::size_t from = 0; from < count; from += kScanGroup)
                scanNearest(points + from, sizes + from, std::min(kScanGroup, count - from), k, used[worker],
                            groupScratch[worker], distances + (first + from) * k, ids + (first + from) * k);
        });
        return;
    }
    // Scanned in groups of queries, each group reading the store once.
    // (Groups small enough that every worker gets one.)
    const std::size_t group = std::max<std::size_t>(1, std::min(kScanGroup, remaining / workers));
    const std::size_t groups = (remaining + group - 1) / group;
    std::vector<std::vector<Scratch>> groupScratch(workers);
    parallelFor(groups, workers, [&](std::size_t g, std::size_t worker) {
        const std::size_t first = probes + g * group;
        const std::size_t count = std::min(group, queries.count - first);
        const double* points[kScanGroup];
        std::size_t sizes[kScanGroup];
        for (std::size_t j = 0; j < count; ++j) points[j] = queries.point(first + j, sizes[j]);
        scanNearest(points, sizes, count, k, used[worker], groupScratch[worker], distances + first * k,
                    ids + first * k, evaluations != nullptr ? evaluations + first : nullptr);
    });
}

RadiusAnswers StoreIndex::searchRadiusBatch(const QueryBatch& queries, double radius,
                                            const std::vector<PointMetric*>& metrics,
                                            std::uint64_t* evaluations) const {
    const std::size_t workers = metrics.size();
    const BatchMetrics used(metrics, evaluations != nullptr);
    std::vector<Scratch> scratch(workers);
    std::vector<std::vector<double>> distances(queries.count);
    std::vector<std::vector<Id>> ids(queries.count);
    // Under euclidean, the first queries probe the tree as searchBatch's do, and where it
    // prunes too little the rest are screened by inner products instead (the same answers).
    std::size_t probes = 0;
    bool scan = false;
    if (used[0].plainEuclidean() && queries.dimension != 0) {
        const std::size_t wanted = std::min<std::size_t>(queries.count, kProbeQueries);
        BudgetedMetric probe(used[0], static_cast<std::uint64_t>(kMatrixScanShare * wanted * size()));
        try {
            for (; probes < wanted; ++probes) {
                std::size_t size = 0;
                const double* query = queries.point(probes, size);
                searchRadius(query, size, radius, probe, scratch[0], distances[probes], ids[probes]);
            }
        } catch (const BudgetedMetric::Spent&) {
            scan = true;
        }
    }
    std::vector<double> lengths;
    if (scan && screenedLengths(lengths, workers)) {
        const std::size_t remaining = queries.count - probes;
        const std::size_t group = std::max<std::size_t>(1, std::min(kMatrixScanGroup, remaining / workers));
        const std::size_t groups = (remaining + group - 1) / group;
        std::vector<MatrixScanScratch> matrixScratch(workers);
        parallelFor(groups, workers, [&](std::size_t g, std::size_t worker) {
            const std::size_t first = probes + g * group;
            const std::size_t count = std::min(group, queries.count - first);
            const double* points[kMatrixScanGroup];
            std::size_t sizes[kMatrixScanGroup];
            for (std::size_t j = 0; j < count; ++j) points[j] = queries.point(first + j, sizes[j]);
            if (matrixScanRadius(points, count, radius, used[worker], lengths, matrixScratch[worker],
                                 distances.data() + first, ids.data() + first))
                return;
            for (std::size_t j = 0; j < count; ++j)
                searchRadius(points[j], sizes[j], radius, used[worker], scratch[worker], distances[first + j],
                             ids[first + j]);
        });
    } else {
        parallelFor(queries.count - probes, workers, [&](std::size_t item, std::size_t worker) {
            const std::size_t q = probes + item;
            std::size_t size = 0;
            const double* query = queries.point(q, size);
            const std::uint64_t before = used.evaluations(worker);
            searchRadius(query, size, radius, used[worker], scratch[worker], distances[q], ids[q]);
            if (evaluations != nullptr) evaluations[q] = used.evaluations(worker) - before;
        });
    }
    RadiusAnswers answers;
    answers.limits.resize(queries.count + 1);
    answers.limits[0] = 0;
    for (std::size_t q = 0; q < queries.count; ++q)
        answers.limits[q + 1] = answers.limits[q] + static_cast<std::int64_t>(ids[q].size());
    const std::size_t total = static_cast<std::size_t>(answers.limits[queries.count]);
    answers.distances.reserve(total);
    answers.ids.reserve(total);
    for (std::size_t q = 0; q < queries.count; ++q) {
        answers.distances.insert(answers.distances.end(), distances[q].begin(), distances[q].end());
        answers.ids.insert(answers.ids.end(), ids[q].begin(), ids[q].end());
    }
    return answers;
}

}  // namespace proxim
