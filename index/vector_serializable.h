#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

/// A point: its coordinates in order, any number of them. Points are never compared or
/// hashed by value; a point's identity is the address of the object.
template <typename T>
class vectorSerializable : public std::vector<T> {
public:
    vectorSerializable() = default;
    explicit vectorSerializable(const std::vector<T>& values) : std::vector<T>(values) {}
    explicit vectorSerializable(std::vector<T>&& values) : std::vector<T>(std::move(values)) {}
};

/// Shared ownership of one point; hashing and equality go by the point's address.
using PointHandle = std::shared_ptr<vectorSerializable<double>>;

/// A distance between two points. The index always passes the point being placed or
/// searched first and the stored point second. Empty until installed.
using DistanceFunction = std::function<double(const PointHandle&, const PointHandle&)>;
