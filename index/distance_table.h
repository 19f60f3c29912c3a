#pragma once

#include <cstddef>
#include <vector>

namespace proxim {

/// Distances from every point of a splitting leaf (rows) to every chosen center (columns),
/// stored column by column: pivot selection fills a column per pass, the split reads rows.
class DistanceTable {
public:
    DistanceTable(std::size_t rows, std::size_t columns) : rows_(rows), values_(rows * columns) {}

    double& operator()(std::size_t row, std::size_t column) { return values_[column * rows_ + row]; }
    double operator()(std::size_t row, std::size_t column) const { return values_[column * rows_ + row]; }

private:
    std::size_t rows_;
    std::vector<double> values_;
};

}  // namespace proxim
