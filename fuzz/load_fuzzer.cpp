// Feeds arbitrary bytes to the index loader, then uses whatever it loaded: whatever a file
// says, loading must either fail cleanly or leave an index that answers every operation.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/nearest_neighbors_gnat.h"

namespace {

double euclidean(const PointHandle& a, const PointHandle& b) {
    double sum = 0;
    const std::size_t n = std::min(a->size(), b->size());
    for (std::size_t i = 0; i < n; ++i) sum += ((*a)[i] - (*b)[i]) * ((*a)[i] - (*b)[i]);
    return std::sqrt(sum);
}

PointHandle point(std::initializer_list<double> coordinates) {
    return std::make_shared<vectorSerializable<double>>(std::vector<double>(coordinates));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    proxim::NearestNeighborsGNAT index(3, 2, 5, 4, 3, true);
    index.setDistanceFunction(euclidean);
    for (double x : {0.0, 1.0, 2.0}) index.add(point({x, x}));

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        index.loadFrom(in);
    } catch (const std::exception&) {
        // A refused file must leave the index as it was.
        if (index.size() != 3) __builtin_trap();
    }

    std::vector<PointHandle> points;
    index.list(points);
    if (points.size() != index.size()) __builtin_trap();
    try {
        const PointHandle query = point({0.5, 0.5});
        index.nearest(query);
        index.nearestK(query, 3, points);
        index.nearestR(query, 1.5, points);
        index.add(point({0.25, 0.75}));
        index.add(std::vector<PointHandle>{point({3, 3}), point({4, 4}), point({5, 5}), point({6, 6})});
        index.list(points);
        if (!points.empty()) index.remove(points.front());
        std::ostringstream out;
        index.saveTo(out);
    } catch (const std::out_of_range&) {
        // An identifier lookup may miss.
    } catch (const std::overflow_error&) {
        // A file may have handed out every identifier already.
    }
    return 0;
}
