// Module cellvet: per-cell quality metrics (total counts, detected genes,
// mitochondrial fraction), the mitochondrial-fraction mask and the MALAT1
// masks of sparse count matrices.
#include "frame/binding.hpp"

#include "cellvet/kernels.hpp"
#include "corekit/capi.hpp"

namespace cellvet {

// ---------------------------------------------------------------------------
// MALAT1 masks: one index-type slot over indices, indptr and MALAT1_index.

struct malat1_declaration {
    // Names pair by position with the five types in signature below: the fourth name, MALAT1_mask,
    // goes with Out<Byte>. Adding or moving a parameter means changing both lists and the argument
    // order of the malat1 kernel together.
    static constexpr const char* params[] = {"indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    template <class I>
    using signature = kf::Sig<kf::In<I>, kf::In<I>, kf::Val<I>, kf::Out<kf::Byte>, kf::Val<std::uint32_t>>;
};

// The three MALAT1 entries inherit the same parameters and differ only in the Search value passed
// to malat1 and in whether the flags reach the caller.
struct malat1_mask_csr : malat1_declaration {
    static constexpr const char* name = "malat1_mask_csr";
    template <class I>
    static void run(auto... args) {
        // malat1 takes a flags argument in every search mode; here it is a local that is dropped
        // on return, so the entry reports nothing about ordering.
        SortFlags unused;
        malat1<Search::lower_bound, I>(args..., unused);
    }
};

struct malat1_mask_csr_check : malat1_declaration {
    static constexpr const char* name = "malat1_mask_csr_check";
    template <class I>
    static PyObject* run(auto... args) {
        SortFlags flags;
        malat1<Search::check, I>(args..., flags);
        // The flags are read only after malat1 has returned. Any nonzero value counts as true:
        // canonical 0 with sorted 1 gives (False, True). PyTuple_Pack takes its own references to
        // the two singletons, so none are added here.
        PyObject* result = PyTuple_Pack(2, flags.canonical.load() != 0 ? Py_True : Py_False,
                                        flags.sorted.load() != 0 ? Py_True : Py_False);
        // A null tuple means Python has already set an exception, so the throw carries no message
        // of its own.
        if (result == nullptr) throw kf::python_error{};
        return result;
    }
};

struct malat1_mask_csr_scan : malat1_declaration {
    static constexpr const char* name = "malat1_mask_csr_scan";
    template <class I>
    static void run(auto... args) {
        SortFlags unused;
        malat1<Search::scan, I>(args..., unused);
    }
};

// ---------------------------------------------------------------------------
// Mitochondrial masks: value-type slot (data), then index-type slot.

struct mito_declaration {
    static constexpr const char* params[] = {"data",     "indices",           "indptr",   "mt_genes",
                                             "max_mito_fraction", "mito_mask", "num_threads"};
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;
    // Seven types for seven names. V covers data alone, while indices and indptr share I; mt_genes
    // is declared Out like mito_mask, not In.
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::Out<kf::Byte>, kf::Val<float>, kf::Out<kf::Byte>,
                              kf::Val<std::uint32_t>>;
};

struct mito_mask_csr : mito_declaration {
    static constexpr const char* name = "mito_mask_csr";
    template <class V, class I>
    static void run(auto... args) {
        mito_csr<V, I>(args...);
    }
};

struct mito_mask_csc : mito_declaration {
    static constexpr const char* name = "mito_mask_csc";
    template <class V, class I>
    static void run(auto... args) {
        mito_csc<V, I>(args...);
    }
};

// ---------------------------------------------------------------------------
// Per-cell metrics.

struct metrics_declaration {
    static constexpr const char* params[] = {"data",       "indices",            "indptr",        "mt_genes",
                                             "num_counts", "num_genes_per_cell", "mito_fraction", "num_threads"};
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;
    // num_counts and num_genes_per_cell have the same type, so swapping them here or in a kernel
    // would still compile and exchange the two results.
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::Out<kf::Byte>, kf::Out<std::uint32_t>,
                              kf::Out<std::uint32_t>, kf::Out<float>, kf::Val<std::uint32_t>>;
};

struct cellvet_metrics_csr : metrics_declaration {
    static constexpr const char* name = "cellvet_metrics_csr";
    template <class V, class I>
    static void run(auto... args) {
        metrics_csr<V, I>(args...);
    }
};

struct cellvet_metrics_csc : metrics_declaration {
    static constexpr const char* name = "cellvet_metrics_csc";
    template <class V, class I>
    static void run(auto... args) {
        metrics_csc<V, I>(args...);
    }
};

}  // namespace cellvet

// Binds corekit's entry-balanced range entries; every parallel region of the
// module takes its row or gene-column range from them.
static int cellvet_bind(PyObject*) {
    return cellvet::thread_offsets.bind();
}

// An entry struct has to be listed here to be part of the module; the *_declaration bases stay
// out, having neither name nor run.
KF_MODULE(cellvet, cellvet_bind, nullptr, cellvet::malat1_mask_csr, cellvet::malat1_mask_csr_check,
          cellvet::malat1_mask_csr_scan, cellvet::mito_mask_csr, cellvet::mito_mask_csc,
          cellvet::cellvet_metrics_csr, cellvet::cellvet_metrics_csc)
