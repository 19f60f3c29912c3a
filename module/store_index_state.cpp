// The state of a StoreIndex as a dict of Python numbers, strings and NumPy arrays, and back.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/index_access.h"
#include "module/native_operations.h"
#include "module/store_index_binding.h"

namespace py = pybind11;

namespace vireo {

namespace {

/// The vector as a NumPy array that owns it: no copy (a saved index's arrays are large).
template <typename Type>
py::array_t<Type> arrayOf(std::vector<Type>&& values) {
    auto held = std::make_unique<std::vector<Type>>(std::move(values));
    if (held->empty()) return py::array_t<Type>(0);
    const auto size = static_cast<py::ssize_t>(held->size());
    Type* data = held->data();
    py::capsule owner(held.get(), [](void* vector) { delete static_cast<std::vector<Type>*>(vector); });
    held.release();
    return py::array_t<Type>(size, data, owner);
}

template <typename Type>
py::array_t<Type> arrayOf(proxim::StoredArray<Type>&& values) {
    return arrayOf(std::move(values.writable()));
}

py::object entry(const py::dict& state, const char* key) {
    if (!state.contains(key)) throw py::value_error(std::string("the index state has no '") + key + "'");
    return state[key];
}

template <typename Type>
std::vector<Type> vectorOf(const py::dict& state, const char* key) {
    const py::object value = entry(state, key);
    if (!py::isinstance<py::array_t<Type, py::array::c_style>>(value) || py::array(value).ndim() != 1)
        throw py::value_error(std::string("the index state's '") + key + "' is not a one-dimensional array of " +
                              py::str(py::dtype::of<Type>()).cast<std::string>());
    const py::array_t<Type> array = py::reinterpret_borrow<py::array_t<Type>>(value);
    // Copied byte for byte: the array may sit at an address not aligned for Type.
    std::vector<Type> values(static_cast<std::size_t>(array.size()));
    if (!values.empty()) std::memcpy(values.data(), array.data(), values.size() * sizeof(Type));
    return values;
}

/// Keeps a Python object alive for the core, which may let go of it on any thread: the
/// interpreter lock is taken for that (a thread inside an index's gate always gets it).
std::shared_ptr<const void> keeperOf(py::object owner) {
    return std::shared_ptr<const void>(new py::object(std::move(owner)), [](const void* held) {
        // After the interpreter's end nothing may be released: the object is left as it is.
        if (!Py_IsInitialized()) return;
        py::gil_scoped_acquire lock;
        delete static_cast<const py::object*>(held);
    });
}

/// The array under `key`, read in place when it is a read-only one-dimensional array of Type
/// in this machine's byte order at an address aligned for Type (what a loaded file gives):
/// nobody can change such memory through it. Any other array is copied.
template <typename Type>
proxim::StoredArray<Type> storedOf(const py::dict& state, const char* key) {
    const py::object value = entry(state, key);
    if (py::isinstance<py::array_t<Type, py::array::c_style>>(value)) {
        const py::array array = py::reinterpret_borrow<py::array>(value);
        const auto address = reinterpret_cast<std::uintptr_t>(array.data());
        if (array.ndim() == 1 && !array.writeable() && address % alignof(Type) == 0 && array.size() > 0)
            return proxim::StoredArray<Type>::borrowing(static_cast<const Type*>(array.data()),
                                                        static_cast<std::size_t>(array.size()), keeperOf(array));
    }
    return proxim::StoredArray<Type>(vectorOf<Type>(state, key));
}

/// Bounds written as float32 (in place where they allow it), or by older versions as float64
/// (into `wide`, for the index to round as it keeps them).
void readBounds(const py::dict& state, const char* key, proxim::StoredArray<float>& singles, std::vector<double>& wide) {
    if (py::isinstance<py::array_t<float, py::array::c_style>>(entry(state, key)))
        singles = storedOf<float>(state, key);
    else
        wide = vectorOf<double>(state, key);
}

template <typename Type>
Type numberOf(const py::dict& state, const char* key) {
    const py::object value = entry(state, key);
    // bool is an int, but no count.
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::value_error(std::string("the index state's '") + key + "' is not an int");
    try {
        return value.cast<Type>();
    } catch (const py::cast_error&) {
        throw py::value_error(std::string("the index state's '") + key + "' is out of range");
    }
}

}  // namespace

py::dict StoreIndexBinding::state() const {
    proxim::StoreIndexState state;
    {
        const ReadAccess access(gate_);
        state = index_->state();
    }
    py::dict out;
    out["dimension"] = state.dimension;
    out["degree"] = state.degree;
    out["min_degree"] = state.minDegree;
    out["max_degree"] = state.maxDegree;
    out["leaf_size"] = state.leafSize;
    out["removed_cache_size"] = state.removedCacheSize;
    out["rebuild_size"] = state.rebuildSize;
    out["seed"] = state.seed;
    out["rebalancing"] = state.rebalancing;
    out["next_id"] = state.nextId;
    out["generator"] = state.generator;
    // The coordinates in the store's dtype: a float32 array says the store is float32, an
    // array of unsigned integers that it holds compact sequences of that width.
    if (state.single)
        out["values"] = arrayOf(std::move(state.singles));
    else if (state.compact.width == 1)
        out["values"] = arrayOf(std::move(state.compact.narrow));
    else if (state.compact.width == 2)
        out["values"] = arrayOf(std::move(state.compact.middle));
    else if (state.compact.width == 4)
        out["values"] = arrayOf(std::move(state.compact.wide));
    else
        out["values"] = arrayOf(std::move(state.values));
    out["offsets"] = arrayOf(std::move(state.offsets));
    out["ids"] = arrayOf(std::move(state.ids));
    out["by_id"] = arrayOf(std::move(state.byId));
    out["marked"] = arrayOf(std::move(state.marked));
    out["nodes"] = arrayOf(std::move(state.nodes));
    out["radii"] = arrayOf(std::move(state.radii));
    out["ranges"] = arrayOf(std::move(state.ranges));
    out["leaf_slots"] = arrayOf(std::move(state.leafSlots));
    out["leaf_distances"] = arrayOf(std::move(state.leafDistances));
    // Only an index with a pivot table writes one: the state (and the file) of an index
    // without is what it was before tables existed, and older versions read it.
    if (state.pivots > 0) {
        out["pivots"] = state.pivots;
        out["pivot_values"] = arrayOf(std::move(state.pivotValues));
        out["pivot_offsets"] = arrayOf(std::move(state.pivotOffsets));
        out["pivot_slots"] = arrayOf(std::move(state.pivotSlots));
        out["pivot_table"] = arrayOf(std::move(state.pivotTable));
    }
    return out;
}

std::unique_ptr<StoreIndexBinding> StoreIndexBinding::fromState(const py::object& metric, const py::dict& state,
                                                                bool vectorized, bool verify, std::size_t threads,
                                                                bool text) {
    proxim::StoreIndexState read;
    read.dimension = numberOf<std::uint64_t>(state, "dimension");
    read.degree = numberOf<std::uint32_t>(state, "degree");
    read.minDegree = numberOf<std::uint32_t>(state, "min_degree");
    read.maxDegree = numberOf<std::uint32_t>(state, "max_degree");
    read.leafSize = numberOf<std::uint32_t>(state, "leaf_size");
    read.removedCacheSize = numberOf<std::uint32_t>(state, "removed_cache_size");
    read.rebuildSize = numberOf<std::uint32_t>(state, "rebuild_size");
    read.seed = numberOf<std::uint32_t>(state, "seed");
    const py::object rebalancing = entry(state, "rebalancing");
    if (!py::isinstance<py::bool_>(rebalancing)) throw py::value_error("the index state's 'rebalancing' is not a bool");
    read.rebalancing = rebalancing.cast<bool>();
    read.nextId = numberOf<std::int64_t>(state, "next_id");
    const py::object generator = entry(state, "generator");
    if (!py::isinstance<py::str>(generator)) throw py::value_error("the index state's 'generator' is not a str");
    read.generator = generator.cast<std::string>();
    const py::object values = entry(state, "values");
    read.single = py::isinstance<py::array_t<float, py::array::c_style>>(values);
    if (read.single) {
        read.singles = storedOf<float>(state, "values");
    } else if (py::isinstance<py::array_t<std::uint8_t, py::array::c_style>>(values)) {
        read.compact.width = 1;
        read.compact.narrow = storedOf<std::uint8_t>(state, "values");
    } else if (py::isinstance<py::array_t<std::uint16_t, py::array::c_style>>(values)) {
        read.compact.width = 2;
        read.compact.middle = storedOf<std::uint16_t>(state, "values");
    } else if (py::isinstance<py::array_t<std::uint32_t, py::array::c_style>>(values)) {
        read.compact.width = 4;
        read.compact.wide = storedOf<std::uint32_t>(state, "values");
    } else {
        // Float64 values, as every file before compact sequences holds.
        read.values = storedOf<double>(state, "values");
    }
    read.offsets = vectorOf<std::uint64_t>(state, "offsets");
    read.ids = storedOf<std::int64_t>(state, "ids");
    // Saved since the identifier order was kept in files: without it, it is sorted anew.
    if (state.contains("by_id")) read.byId = storedOf<std::uint32_t>(state, "by_id");
    read.marked = vectorOf<std::uint32_t>(state, "marked");
    // The tree's arrays are searched in place where they allow it (a loaded file's).
    read.nodes = storedOf<std::uint32_t>(state, "nodes");
    read.radii = storedOf<double>(state, "radii");
    readBounds(state, "ranges", read.ranges, read.wideRanges);
    read.leafSlots = storedOf<std::uint32_t>(state, "leaf_slots");
    readBounds(state, "leaf_distances", read.leafDistances, read.wideLeafDistances);
    // The pivot table came later: a state without it is an index without pivots.
    if (state.contains("pivots")) {
        read.pivots = numberOf<std::uint32_t>(state, "pivots");
        read.pivotValues = vectorOf<double>(state, "pivot_values");
        read.pivotOffsets = vectorOf<std::uint64_t>(state, "pivot_offsets");
        read.pivotSlots = vectorOf<std::uint32_t>(state, "pivot_slots");
        read.pivotTable = vectorOf<float>(state, "pivot_table");
    }
    // Checked on up to `threads` threads (none of them calls into Python).
    std::unique_ptr<proxim::StoreIndex> index =
        proxim::StoreIndex::fromState(std::move(read), std::max<std::size_t>(1, threads));
    auto binding = std::make_unique<StoreIndexBinding>(metric, std::move(index), vectorized, text);
    if (verify) {
        // Checked before anyone else holds the index: no other operation can run meanwhile.
        auto metric = binding->metrics(binding->native() ? std::max<std::size_t>(1, threads) : 1);
        std::vector<proxim::PointMetric*> helpers;
        for (std::size_t w = 1; w < metric.size(); ++w) helpers.push_back(metric[w].get());
        const auto check = [&] { binding->index_->verifyBounds(*metric[0], helpers); };
        if (binding->native())
            NativeOperations::runWithoutLock(check);
        else
            check();
    }
    return binding;
}

}  // namespace vireo
