// vireo._index: the compiled core of vireo.Index. Private: vireo.Index converts and checks
// what users give it, and documents the behaviour.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/garbage_collection.h"
#include "metrics/row_kernels.h"
#include "module/pair_stream_binding.h"
#include "module/store_index_binding.h"

namespace py = pybind11;


// Builds the Python module: it settles the row kernels, installs the translation of the core's
// exceptions, then registers the pair stream and the index class. Calls on an index go to
// StoreIndexBinding, which handles the interpreter lock and the gate itself, so the bindings here
// add no call guards. The parameters fixed at construction are read straight from index(), while
// size, next id and bytes go through binding methods that pass the gate. An index comes from the
// constructor or from from_state, and streams come from an existing index.
PYBIND11_MODULE(_index, m) {
    using vireo::StoreIndexBinding;
    m.doc() = "The compiled core of vireo.Index (private: use vireo.Index).";
    // The row kernels are chosen here, at import, so that a VIREO_SIMD naming no level fails
    // the import (ValueError) rather than a search later.
    vireo::metrics::rowKernels();
    // Reports the kernels in use, which VIREO_SIMD can influence, so the answer may differ from
    // what _simd_supported gives for the same machine.
    m.def("_simd_level", []() { return std::string(vireo::metrics::rowKernels().level); },
          "The instruction-set level of the row kernels in use: 'sse2', 'avx2' or 'avx512'.");
    m.def("_simd_supported", []() { return std::string(vireo::metrics::supportedLevel()); },
          "The highest instruction-set level this processor supports.");

    // An exception that matches no clause leaves the rethrow and goes on to the next translator,
    // so pybind11's own mapping still covers the rest. The null check is needed because rethrowing
    // an empty exception_ptr is undefined. The registration holds for the whole process, not just
    // for this module.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const proxim::MissingId& missing) {
            // The id is passed as an int, not as text: a missing id 7 raises KeyError(7), and the
            // caller can read the number from args[0].
            PyErr_SetObject(PyExc_KeyError, py::int_(missing.id()).ptr());
        } catch (const proxim::TakenId& taken) {
            // Also a KeyError, but its argument is the message string, which tells it apart from
            // the int of a missing id.
            PyErr_SetString(PyExc_KeyError, taken.what());
        } catch (const proxim::TooManyPairs& many) {
            // With max_pairs=10, an eleventh pair makes pairs_within raise ValueError instead of
            // returning a shortened answer.
            PyErr_SetString(PyExc_ValueError, many.what());
        }
    });

    // No constructor is registered, so Python code gets a stream only from stream_pairs or
    // stream_join, whose unique_ptr hands ownership to the Python object.
    py::class_<vireo::PairStreamBinding>(m, "PairStream")
        .def("next_block", &vireo::PairStreamBinding::next);

    // The index holds a Python metric, and a metric that refers back to its index forms a cycle
    // that reference counting alone can't free. The setup hook therefore has to run while the type
    // is being created.
    py::class_<StoreIndexBinding>(m, "GnatIndex", py::custom_type_setup(&vireo::enableGarbageCollection<StoreIndexBinding>))
        .def(py::init<const py::object&, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t, bool, bool,
                      std::uint32_t, const std::string&, bool>(),
             py::arg("metric"), py::arg("dimension"), py::arg("degree"), py::arg("leaf_size"), py::arg("seed"),
             py::arg("rebalancing"), py::arg("vectorized") = false, py::arg("pivots") = 0,
             py::arg("dtype") = "float64", py::arg("text") = false)
        .def_property_readonly("dtype", &StoreIndexBinding::dtype)
        .def_property_readonly("borrowed", &StoreIndexBinding::borrowed)
        .def_property_readonly("dimension", [](const StoreIndexBinding& self) { return self.index().dimension(); })
        .def_property_readonly("degree", [](const StoreIndexBinding& self) { return self.index().degree(); })
        .def_property_readonly("leaf_size", [](const StoreIndexBinding& self) { return self.index().leafSize(); })
        .def_property_readonly("seed", [](const StoreIndexBinding& self) { return self.index().seed(); })
        .def_property_readonly("pivots", [](const StoreIndexBinding& self) { return self.index().pivots(); })
        .def_property_readonly("build_evaluations", &StoreIndexBinding::buildEvaluations)
        .def_property_readonly("rebalancing", [](const StoreIndexBinding& self) { return self.index().rebalancing(); })
        .def_property_readonly("native", &StoreIndexBinding::native)
        .def_property_readonly("vectorized", &StoreIndexBinding::vectorized)
        .def_property_readonly("metric", &StoreIndexBinding::metric)
        .def_property_readonly("next_id", &StoreIndexBinding::nextId)
        .def_property_readonly("nbytes", &StoreIndexBinding::bytes)
        .def("__len__", &StoreIndexBinding::size)
        .def("add", &StoreIndexBinding::add, py::arg("values"), py::arg("offsets"), py::arg("num_threads"),
             py::arg("progress") = py::none(), py::arg("ids") = py::none(), py::arg("replace") = false)
        .def("remove", &StoreIndexBinding::remove, py::arg("ids"))
        .def("contains", &StoreIndexBinding::contains, py::arg("id"))
        .def("point", &StoreIndexBinding::point, py::arg("id"))
        .def("ids", &StoreIndexBinding::ids)
        .def("search", &StoreIndexBinding::search, py::arg("values"), py::arg("offsets"), py::arg("k"),
             py::arg("num_threads"), py::arg("stats") = false)
        .def("search_radius", &StoreIndexBinding::searchRadius, py::arg("values"), py::arg("offsets"),
             py::arg("radius"), py::arg("sort"), py::arg("num_threads"), py::arg("stats") = false)
        .def("pairs_within", &StoreIndexBinding::pairsWithin, py::arg("radius"), py::arg("num_threads"),
             py::arg("max_pairs"))
        .def("join", &StoreIndexBinding::join, py::arg("other"), py::arg("radius"), py::arg("num_threads"),
             py::arg("max_pairs"))
        .def(
            "stream_pairs",
            [](const py::object& self, double radius, std::size_t threads, std::size_t blockSize) {
                // The index is passed as a Python object, once for each side, and true marks the
                // pairs as lying within one index. The block size goes before the thread count
                // here, the reverse of the lambda's parameters; both are size_t, so the compiler
                // would not notice a swap.
                return std::make_unique<vireo::PairStreamBinding>(self, self, true, radius, blockSize, threads);
            },
            py::arg("radius"), py::arg("num_threads"), py::arg("block_size"))
        .def(
            "stream_join",
            [](const py::object& self, const py::object& other, double radius, std::size_t threads,
               std::size_t blockSize) {
                // (other must be a GnatIndex: the cast refuses anything else.)
                other.cast<StoreIndexBinding&>();
                // Reached only once the cast has succeeded, so a wrong type fails before any
                // stream exists. False keeps the two sides distinct, even if the caller passes the
                // same index twice.
                return std::make_unique<vireo::PairStreamBinding>(self, other, false, radius, blockSize, threads);
            },
            py::arg("other"), py::arg("radius"), py::arg("num_threads"), py::arg("block_size"))
        .def("knn_graph", &StoreIndexBinding::knnGraph, py::arg("k"), py::arg("num_threads"))
        .def("search_index", &StoreIndexBinding::searchIndex, py::arg("other"), py::arg("k"), py::arg("num_threads"))
        .def("state", &StoreIndexBinding::state)
        .def_static("from_state", &StoreIndexBinding::fromState, py::arg("metric"), py::arg("state"),
                    py::arg("vectorized") = false, py::arg("verify") = false, py::arg("num_threads") = 1,
                    py::arg("text") = false);
}
