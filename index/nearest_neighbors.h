#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "index/vector_serializable.h"

namespace proxim {

/// The interface of a nearest-neighbor index over elements of type T.
template <typename T>
class NearestNeighbors {
public:
    using DistanceFunction = std::function<double(const T&, const T&)>;

    virtual ~NearestNeighbors() = default;

    /// Installs the distance used by every later insertion and search.
    virtual void setDistanceFunction(const DistanceFunction& distFun) = 0;

    /// Whether nearestK and nearestR deliver their results nearest first.
    virtual bool resultsAreSorted() const = 0;

    /// Removes every point.
    virtual void clear() = 0;

    /// Adds one point.
    virtual void add(const T& data) = 0;

    /// Adds many points, first to last.
    virtual void add(const std::vector<T>& data) {
        for (const T& element : data) add(element);
    }

    /// Removes the stored point that is the very object `data` refers to; false if none is.
    virtual bool remove(const T& data) = 0;

    /// The nearest stored point, or an empty element when the index holds none.
    virtual T nearest(const T& data) const = 0;

    /// Replaces nbh by the k nearest stored points.
    virtual void nearestK(const T& data, std::size_t k, std::vector<T>& nbh) const = 0;

    /// Replaces nbh by every stored point within radius of data.
    virtual void nearestR(const T& data, double radius, std::vector<T>& nbh) const = 0;

    /// The number of live points.
    virtual std::size_t size() const = 0;

    /// Replaces data by every live point.
    virtual void list(std::vector<T>& data) const = 0;
};

}  // namespace proxim
