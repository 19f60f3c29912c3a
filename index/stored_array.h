#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace proxim {

/// An array of the index's own, or one it reads in place from memory that somebody else keeps
/// (a file mapped into memory, the buffer a file was read into), copied into an array of its
/// own at its first change. A loaded index then costs no copy of its largest arrays, and the
/// processes that map one file share its pages.
///
/// Borrowed memory is kept alive by `keeper`, released once the array no longer reads it (a
/// change, an assignment, the end of the array). Reads never change which memory is read, so
/// they may overlap one another; a change must not overlap any other use.
template <typename Value>
class StoredArray {
public:
    using value_type = Value;

    StoredArray() = default;
    /// The array's own copy of `values`.
    StoredArray(std::vector<Value> values) : owned_(std::move(values)) {}  // NOLINT: a vector is one

    /// An array reading values[0 .. size) in place while `keeper` lives.
    static StoredArray borrowing(const Value* values, std::size_t size, std::shared_ptr<const void> keeper) {
        StoredArray array;
        array.borrowed_ = values;
        array.borrowedSize_ = size;
        array.keeper_ = std::move(keeper);
        return array;
    }

    bool borrowed() const { return keeper_ != nullptr; }
    const Value* data() const { return borrowed() ? borrowed_ : owned_.data(); }
    std::size_t size() const { return borrowed() ? borrowedSize_ : owned_.size(); }
    bool empty() const { return size() == 0; }
    const Value& operator[](std::size_t i) const { return data()[i]; }
    const Value& front() const { return data()[0]; }
    const Value& back() const { return data()[size() - 1]; }
    const Value* begin() const { return data(); }
    const Value* end() const { return data() + size(); }
    /// Memory of the index's own (none while borrowed).
    std::size_t capacity() const { return owned_.capacity(); }

    /// The array as a vector of its own, to change: borrowed values are copied first (on
    /// failure, the array is left as it was).
    std::vector<Value>& writable() {
        if (borrowed()) {
            std::vector<Value> copy(borrowed_, borrowed_ + borrowedSize_);
            owned_.swap(copy);
            release();
        }
        return owned_;
    }
    /// The values as a vector of their own (a copy).
    std::vector<Value> copied() const { return std::vector<Value>(begin(), end()); }

    void swap(StoredArray& other) noexcept {
        owned_.swap(other.owned_);
        std::swap(borrowed_, other.borrowed_);
        std::swap(borrowedSize_, other.borrowedSize_);
        keeper_.swap(other.keeper_);
    }

private:
    void release() noexcept {
        borrowed_ = nullptr;
        borrowedSize_ = 0;
        keeper_.reset();
    }

    std::vector<Value> owned_;
    const Value* borrowed_ = nullptr;
    std::size_t borrowedSize_ = 0;
    std::shared_ptr<const void> keeper_;
};

}  // namespace proxim
