// Module cellvet: per-cell quality metrics (total counts, detected genes,
// mitochondrial fraction), the mitochondrial-fraction mask and the MALAT1
// masks of sparse count matrices.
#include "frame/binding.hpp"

#include "cellvet/kernels.hpp"
#include "corekit/capi.hpp"

namespace cellvet {

// ---------------------------------------------------------------------------
// MALAT1 masks: one index-type slot over indices, indptr and MALAT1_index.

#define CELLVET_MALAT1_DECL(NAME)                                                                               \
    static constexpr const char* name = NAME;                                                                   \
    static constexpr const char* params[] = {"indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"}; \
    using slots = kf::Slots<kf::IndexSet>;                                                                      \
    template <class I>                                                                                          \
    using signature = kf::Sig<kf::In<I>, kf::In<I>, kf::Val<I>, kf::Out<kf::Byte>, kf::Val<std::uint32_t>>;

struct malat1_mask_csr {
    CELLVET_MALAT1_DECL("malat1_mask_csr")
    template <class I>
    static void run(kf::View<const I> indices, kf::View<const I> indptr, I MALAT1_index,
                    kf::View<kf::byte_t> MALAT1_mask, std::uint32_t num_threads) {
        SortFlags unused;
        malat1<Search::lower_bound>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads, unused);
    }
};

struct malat1_mask_csr_check {
    CELLVET_MALAT1_DECL("malat1_mask_csr_check")
    template <class I>
    static PyObject* run(kf::View<const I> indices, kf::View<const I> indptr, I MALAT1_index,
                         kf::View<kf::byte_t> MALAT1_mask, std::uint32_t num_threads) {
        SortFlags flags;
        malat1<Search::check>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads, flags);
        PyObject* result = PyTuple_Pack(2, flags.canonical.load() != 0 ? Py_True : Py_False,
                                        flags.sorted.load() != 0 ? Py_True : Py_False);
        if (result == nullptr) throw kf::python_error{};
        return result;
    }
};

struct malat1_mask_csr_scan {
    CELLVET_MALAT1_DECL("malat1_mask_csr_scan")
    template <class I>
    static void run(kf::View<const I> indices, kf::View<const I> indptr, I MALAT1_index,
                    kf::View<kf::byte_t> MALAT1_mask, std::uint32_t num_threads) {
        SortFlags unused;
        malat1<Search::scan>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads, unused);
    }
};

#undef CELLVET_MALAT1_DECL

// ---------------------------------------------------------------------------
// Mitochondrial masks: value-type slot (data), then index-type slot.

#define CELLVET_MITO_DECL(NAME)                                                                                 \
    static constexpr const char* name = NAME;                                                                   \
    static constexpr const char* params[] = {"data", "indices", "indptr",                                       \
                                             "mt_genes", "max_mito_fraction", "mito_mask", "num_threads"};      \
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;                                                        \
    template <class V, class I>                                                                                 \
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::Out<kf::Byte>, kf::Val<float>,               \
                              kf::Out<kf::Byte>, kf::Val<std::uint32_t>>;

struct mito_mask_csr {
    CELLVET_MITO_DECL("mito_mask_csr")
    template <class V, class I>
    static void run(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                    kf::View<kf::byte_t> mt_genes, float max_mito_fraction, kf::View<kf::byte_t> mito_mask,
                    std::uint32_t num_threads) {
        mito_csr(data, indices, indptr, mt_genes, max_mito_fraction, mito_mask, num_threads);
    }
};

struct mito_mask_csc {
    CELLVET_MITO_DECL("mito_mask_csc")
    template <class V, class I>
    static void run(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                    kf::View<kf::byte_t> mt_genes, float max_mito_fraction, kf::View<kf::byte_t> mito_mask,
                    std::uint32_t num_threads) {
        mito_csc(data, indices, indptr, mt_genes, max_mito_fraction, mito_mask, num_threads);
    }
};

#undef CELLVET_MITO_DECL

// ---------------------------------------------------------------------------
// Per-cell metrics.

#define CELLVET_METRICS_DECL(NAME)                                                                              \
    static constexpr const char* name = NAME;                                                                   \
    static constexpr const char* params[] = {"data", "indices", "indptr", "mt_genes",                           \
                                             "num_counts", "num_genes_per_cell", "mito_fraction", "num_threads"}; \
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;                                                        \
    template <class V, class I>                                                                                 \
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::Out<kf::Byte>, kf::Out<std::uint32_t>,       \
                              kf::Out<std::uint32_t>, kf::Out<float>, kf::Val<std::uint32_t>>;

struct cellvet_metrics_csr {
    CELLVET_METRICS_DECL("cellvet_metrics_csr")
    template <class V, class I>
    static void run(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                    kf::View<kf::byte_t> mt_genes, kf::View<std::uint32_t> num_counts,
                    kf::View<std::uint32_t> num_genes_per_cell, kf::View<float> mito_fraction,
                    std::uint32_t num_threads) {
        metrics_csr(data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction, num_threads);
    }
};

struct cellvet_metrics_csc {
    CELLVET_METRICS_DECL("cellvet_metrics_csc")
    template <class V, class I>
    static void run(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                    kf::View<kf::byte_t> mt_genes, kf::View<std::uint32_t> num_counts,
                    kf::View<std::uint32_t> num_genes_per_cell, kf::View<float> mito_fraction,
                    std::uint32_t num_threads) {
        metrics_csc(data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction, num_threads);
    }
};

#undef CELLVET_METRICS_DECL

}  // namespace cellvet

// Binds corekit's entry-balanced range entries; every parallel region of the
// module takes its row or gene-column range from them.
static int cellvet_bind(PyObject*) {
    return kf::import_corekit_functions({
        {"get_thread_offset_int32", corekit::capi::sig_thread_offset,
         reinterpret_cast<void**>(&cellvet::get_thread_offset_int32)},
        {"get_thread_offset_int64", corekit::capi::sig_thread_offset,
         reinterpret_cast<void**>(&cellvet::get_thread_offset_int64)},
    });
}

KF_MODULE(cellvet, cellvet_bind, nullptr, cellvet::malat1_mask_csr, cellvet::malat1_mask_csr_check,
          cellvet::malat1_mask_csr_scan, cellvet::mito_mask_csr, cellvet::mito_mask_csc,
          cellvet::cellvet_metrics_csr, cellvet::cellvet_metrics_csc)
