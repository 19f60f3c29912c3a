#pragma once

#include <cstddef>
#include <cstdint>

namespace proxim {

/// Points as a batch call takes them: all coordinates in one array, and for points of any
/// length (dimension 0) the offsets where each begins (count + 1 of them, from 0 to the
/// number of values). Borrowed: the caller keeps the arrays alive.
struct QueryBatch {
    const double* values;
    std::size_t valueCount;
    const std::int64_t* offsets;
    std::size_t count;
    std::size_t dimension;

    /// The i-th point's coordinates, and their number in `size`.
    const double* point(std::size_t i, std::size_t& size) const {
        if (offsets == nullptr) {
            size = dimension;
            return values + i * dimension;
        }
        size = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        return values + offsets[i];
    }
};

}  // namespace proxim
