// Module varsel: the per-gene statistics from which variable genes are
// selected: mean, sample variance and stored-entry count over a selection of
// cells, and sums and sums of squares of counts clipped at a per-gene limit.
#include "frame/binding.hpp"

#include "corekit/capi.hpp"
#include "varsel/kernels.hpp"

namespace varsel {

// Every function has a value-type slot (data) and an index-type slot
// (indices, then indptr).
using MatrixSlots = kf::Slots<kf::ValueSet, kf::IndexSet>;

struct gene_mean_and_variance_csr {
    static constexpr const char* name = "gene_mean_and_variance_csr";
    static constexpr const char* params[] = {"data",      "indices",           "indptr", "cell_indices",
                                             "num_cells", "num_dataset_genes", "mean",   "var",
                                             "nonzero_count", "num_threads"};
    using slots = MatrixSlots;
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::In<std::int64_t>, kf::Val<std::uint64_t>,
                              kf::Val<std::uint32_t>, kf::Out<float>, kf::Out<float>, kf::Out<std::uint32_t>,
                              kf::Val<std::uint32_t>>;
    template <class V, class I>
    static void run(auto... args) {
        mean_var_csr<V, I>(args...);
    }
};

// cell_mask is only read but requested writable.
struct gene_mean_and_variance_csc {
    static constexpr const char* name = "gene_mean_and_variance_csc";
    static constexpr const char* params[] = {"data",      "indices",           "indptr", "cell_mask",
                                             "num_cells", "num_dataset_genes", "mean",   "var",
                                             "nonzero_count", "num_threads"};
    using slots = MatrixSlots;
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::Out<kf::Byte>, kf::Val<std::uint64_t>,
                              kf::Val<std::uint32_t>, kf::Out<float>, kf::Out<float>, kf::Out<std::uint32_t>,
                              kf::Val<std::uint32_t>>;
    template <class V, class I>
    static void run(auto... args) {
        mean_var_csc<V, I>(args...);
    }
};

struct clipped_sum_csr {
    static constexpr const char* name = "clipped_sum_csr";
    static constexpr const char* params[] = {"data",     "indices",          "indptr",
                                             "num_cells", "num_dataset_genes", "cell_indices",
                                             "clip_val", "batch_counts_sum", "squared_batch_counts_sum",
                                             "num_threads"};
    using slots = MatrixSlots;
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::Val<std::uint64_t>, kf::Val<std::uint32_t>,
                              kf::In<std::int64_t>, kf::In<float>, kf::Out<float>, kf::Out<float>,
                              kf::Val<std::uint32_t>>;
    template <class V, class I>
    static void run(auto... args) {
        clipped_csr<V, I>(args...);
    }
};

// cell_mask is only read but requested writable.
struct clipped_sum_csc {
    static constexpr const char* name = "clipped_sum_csc";
    static constexpr const char* params[] = {"data",     "indices",          "indptr",
                                             "cell_mask", "clip_val",        "batch_counts_sum",
                                             "squared_batch_counts_sum", "num_threads"};
    using slots = MatrixSlots;
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::Out<kf::Byte>, kf::In<float>, kf::Out<float>,
                              kf::Out<float>, kf::Val<std::uint32_t>>;
    template <class V, class I>
    static void run(auto... args) {
        clipped_csc<V, I>(args...);
    }
};

}  // namespace varsel

// Binds corekit's entry-balanced range entries, which the compressed-column
// regions and the compressed-row row region take their ranges from.
static int varsel_bind(PyObject*) {
    return varsel::thread_offsets.bind();
}

KF_MODULE(varsel, varsel_bind, nullptr, varsel::gene_mean_and_variance_csr, varsel::gene_mean_and_variance_csc,
          varsel::clipped_sum_csr, varsel::clipped_sum_csc)
