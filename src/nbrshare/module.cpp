// Module nbrshare: the shared-neighbour (Jaccard) cell graph of a
// k-nearest-neighbour table, returned as new `indices` (uint32) and `data`
// (float32) arrays beside the caller's int64 `indptr`.
#include "frame/binding.hpp"
#include "frame/checks.hpp"
#include "frame/numpy.hpp"
#include "frame/pyref.hpp"

#include "corekit/capi.hpp"
#include "nbrshare/kernel.hpp"

namespace nbrshare {

using kf::Owned;

namespace {

std::string repr_of(PyObject* o) {
    Owned r(PyObject_Repr(o));
    if (!r.get()) throw kf::python_error{};
    const char* s = PyUnicode_AsUTF8(r.get());
    if (!s) throw kf::python_error{};
    return s;
}

// A new uninitialised 1-D array of `n` elements of NumPy type `type_num`.
PyObject* new_vector(std::uint64_t n, int type_num) {
    if (n > static_cast<std::uint64_t>(NPY_MAX_INTP)) throw std::overflow_error("the graph has too many edges");
    PyArray_Descr* descr = PyArray_DescrFromType(type_num);
    if (!descr) throw kf::python_error{};
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyObject* a = PyArray_Empty(1, dims, descr, 0);  // steals descr
    if (!a) throw kf::python_error{};
    return a;
}

// Map entries: each a row of the output (below len(indptr) - 1) and no two
// alike.
void check_map(const kf::View<const std::int64_t>& map, std::uint64_t num_rows) {
    std::vector<std::uint8_t> seen(num_rows, 0);
    for (std::uint64_t i = 0; i < map.len(); ++i) {
        const std::uint64_t row = kf::checked_index(map[i], num_rows, "cellveted_to_full_map", i, "indptr", "cells");
        if (KF_UNLIKELY(seen[row]))
            throw std::invalid_argument("cellveted_to_full_map[" + std::to_string(i) + "] = " + std::to_string(row) +
                                        " repeats an earlier entry; the selected cells must be distinct");
        seen[row] = 1;
    }
}

}  // namespace

// Cell numbers are 32-bit, and the number 2^32 - 1 is kept free.
constexpr std::uint64_t kMaxCells = 0xFFFFFFFFu;

struct nbrshare_fn {
    static constexpr const char* name = "nbrshare";
    static constexpr const char* params[] = {"neighbors",            "cellveted_to_full_map", "indptr",
                                             "min_shared_neighbors", "neighbors_key",         "num_threads"};
    using slots = kf::Slots<>;
    // neighbors_key is taken as any object and checked after the other
    // arguments are converted.
    template <class = void>
    using signature = kf::Sig<kf::In<std::uint32_t, 2>, kf::In<std::int64_t>, kf::Out<std::int64_t>,
                              kf::Val<std::uint32_t>, kf::Obj, kf::Val<std::uint32_t>>;

    template <class = void>
    static PyObject* run(kf::View<const std::uint32_t, 2> neighbors, kf::View<const std::int64_t> map,
                         kf::View<std::int64_t> indptr, std::uint32_t min_shared_neighbors, PyObject* neighbors_key,
                         std::uint32_t num_threads) {
        if (!kf::check_exact_type(neighbors_key, &PyUnicode_Type, "neighbors_key")) throw kf::python_error{};

        // Sizes and the checks that come before anything is written.
        const bool has_map = map.len() > 0;
        const std::uint64_t rows = neighbors.rows();
        const std::uint64_t k = neighbors.cols();
        const std::uint64_t num_cells = has_map ? map.len() : rows;
        const std::uint64_t num_rows = indptr.len() == 0 ? 0 : indptr.len() - 1;
        if (has_map) {
            if (rows < num_cells) {
                if (neighbors.ptr == nullptr) kf::raise(PyExc_TypeError, "'NoneType' is not iterable");
                throw std::invalid_argument("neighbors has " + std::to_string(rows) + " rows, fewer than the " +
                                            std::to_string(num_cells) + " cells of cellveted_to_full_map");
            }
            if (num_rows > kMaxCells)
                throw std::invalid_argument("indptr holds more rows than 32-bit cell numbers can name");
            check_map(map, num_rows);
        } else {
            if (indptr.len() != rows + 1)
                throw std::invalid_argument("indptr holds " + std::to_string(indptr.len()) +
                                            " elements; the graph of the " + std::to_string(rows) +
                                            " rows of neighbors needs " + std::to_string(rows + 1));
            if (rows > kMaxCells)
                throw std::invalid_argument("neighbors holds more rows than 32-bit cell numbers can name");
        }
        kf::require_disjoint(indptr, "indptr", neighbors, "neighbors");
        kf::require_disjoint(indptr, "indptr", map, "cellveted_to_full_map");
        const std::uint64_t entries = num_cells * k;
        kf::require_work_buffer(entries);
        // Shared counts are 32-bit at most; a count can reach (k + 1)^2 - 1.
        if (KF_UNLIKELY(k > kMaxNeighbors))
            throw std::invalid_argument("neighbors has " + std::to_string(k) + " columns, more than the " +
                                        std::to_string(kMaxNeighbors) +
                                        " neighbours per cell whose shared counts fit 32 bits");

        // Every neighbour number names one of the cells; it decides which
        // reverse list it joins.
        const std::uint32_t* const nb = neighbors.ptr;
        for (std::uint64_t p = 0; p < entries; ++p)
            if (KF_UNLIKELY(nb[p] >= num_cells)) throw_neighbor_out_of_range(repr_of(neighbors_key), num_cells);
        Tables t;
        renumber(nb, num_cells, k, t);
        kf::check_signals();

        // The candidate count (a pass over the cells) matters only when
        // more than one thread may run.
        const std::uint64_t asked = std::min<std::uint64_t>(num_threads, num_cells);
        const unsigned T = static_cast<unsigned>(asked <= 1 ? asked : std::min(asked, workers_for(candidate_work(t))));
        const Graph g{&t,
                      has_map ? map.ptr : nullptr,
                      num_rows,
                      indptr.ptr,
                      std::max<std::uint32_t>(min_shared_neighbors, 1),
                      static_cast<std::uint32_t>(2 * static_cast<std::uint32_t>(k) + 2)};
        if (has_map) std::fill(indptr.begin(), indptr.end(), 0);
        // A count is at most k^2 + 2k = (k + 1)^2 - 1, below 2^16 for k <= 255.
        return k <= 255 ? build<std::uint16_t>(g, T, indptr) : build<std::uint32_t>(g, T, indptr);
    }

    // Both passes, the offsets and the new arrays, with counts of type C.
    template <class C>
    static PyObject* build(const Graph& g, unsigned T, kf::View<std::int64_t> indptr) {
        std::vector<Scratch<C>> scratch(T <= 1 ? 1 : kf::team_size(T));
        run_pass(g, T, scratch, [&](std::uint64_t b, std::uint64_t e, Scratch<C>& s) { count_rows(g, b, e, s); });
        kf::check_signals();

        indptr[0] = 0;
        for (std::uint64_t p = 2; p < indptr.len(); ++p)
            indptr[p] = static_cast<std::int64_t>(static_cast<std::uint64_t>(indptr[p]) +
                                                  static_cast<std::uint64_t>(indptr[p - 1]));
        const std::uint64_t nnz = static_cast<std::uint64_t>(indptr[indptr.len() - 1]);

        Owned indices(new_vector(nnz, NPY_UINT));
        Owned data(new_vector(nnz, NPY_FLOAT32));
        auto* out_indices = static_cast<std::uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices.get())));
        auto* out_data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.get())));
        run_pass(g, T, scratch, [&](std::uint64_t b, std::uint64_t e, Scratch<C>& s) {
            fill_rows(g, b, e, nnz, out_indices, out_data, s);
        });

        PyObject* result = PyTuple_Pack(2, indices.get(), data.get());
        if (!result) throw kf::python_error{};
        return result;
    }
};

}  // namespace nbrshare

// Numpy's type objects are checked and corekit's entries bound first; the
// array interface is bound among the module-level statements.
static int nbrshare_bind(PyObject*) {
    if (kf::check_numpy_types() != 0) return -1;
    return nbrshare::thread_offsets.bind();
}

static int nbrshare_statements(PyObject*) { return kf::import_numpy_array_api(); }

KF_MODULE(nbrshare, nbrshare_bind, nbrshare_statements, nbrshare::nbrshare_fn)
