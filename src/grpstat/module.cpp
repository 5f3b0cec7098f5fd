// Module grpstat: per-group counts of stored entries and float64 totals of a
// cells-by-genes count matrix, in compressed-column and compressed-row form,
// for all genes or a gene subset; per-group sums, detection rates, fold
// changes and the Pareto front of genes.
#include "frame/binding.hpp"

#include "corekit/capi.hpp"
#include "grpstat/capi.hpp"
#include "grpstat/counts.hpp"
#include "grpstat/sums_decl.hpp"

namespace grpstat {

using kf::In;
using kf::Out;
using kf::Val;
using std::int32_t;

// ---------------------------------------------------------------------------
// Compressed-column form: groups per cell (group_map, -1 = no group when
// has_missing), one index-type slot or a value-type slot then an index-type slot.

struct groupby_getnnz_csc {
    static constexpr const char* name = "groupby_getnnz_csc";
    // These names pair by position with the entries of signature and the parameters of run, so all
    // three must change together: the fifth name, nnz, belongs to Out<uint32_t, 2>.
    static constexpr const char* params[] = {"indices", "indptr", "group_map", "has_missing", "nnz", "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    template <class I>
    using signature = kf::Sig<In<I>, In<I>, In<int32_t>, Val<bool>, Out<uint32_t, 2>, Val<uint32_t>>;

    // Returns nothing: the counts reach the caller only through nnz.
    template <class I>
    static void run(kf::View<const I> indices, kf::View<const I> indptr, kf::View<const int32_t> group_map,
                    bool has_missing, kf::View<uint32_t, 2> nnz, uint32_t num_threads) {
        // The leading false turns totals off, which is why data and total are both null. With no
        // value array to read, float only fills the value-type parameter. The null between
        // group_map and has_missing is the gene map, and passing none selects all genes.
        groupby_csc<false, float, I>(nullptr, indices, indptr, group_map, nullptr, has_missing, nnz, nullptr,
                                     num_threads);
    }
};

// Differs from groupby_getnnz_csc only by the gene map. The stored values are still not an input,
// so one index-type slot is enough.
struct groupby_getnnz_csc_for_gene_subset {
    static constexpr const char* name = "groupby_getnnz_csc_for_gene_subset";
    static constexpr const char* params[] = {"indices",     "indptr", "group_map",  "gene_map",
                                             "has_missing", "nnz",    "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    // gene_map is uint32_t here but int32_t in the compressed-row functions, so the map arrays of
    // the two forms have different element types.
    template <class I>
    using signature =
        kf::Sig<In<I>, In<I>, In<int32_t>, In<uint32_t>, Val<bool>, Out<uint32_t, 2>, Val<uint32_t>>;

    template <class I>
    static void run(kf::View<const I> indices, kf::View<const I> indptr, kf::View<const int32_t> group_map,
                    kf::View<const uint32_t> gene_map, bool has_missing, kf::View<uint32_t, 2> nnz,
                    uint32_t num_threads) {
        // gene_map is passed by address because the kernel takes null to mean no subset. The
        // address is that of run's own parameter, which lives until this call returns.
        groupby_csc<false, float, I>(nullptr, indices, indptr, group_map, &gene_map, has_missing, nnz, nullptr,
                                     num_threads);
    }
};

struct groupby_getnnz_and_total_csc_for_gene_subset {
    static constexpr const char* name = "groupby_getnnz_and_total_csc_for_gene_subset";
    static constexpr const char* params[] = {"data",        "indices", "indptr", "group_map",  "gene_map",
                                             "has_missing", "nnz",     "total",  "num_threads"};
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;
    template <class V, class I>
    using signature = kf::Sig<In<V>, In<I>, In<I>, In<int32_t>, In<uint32_t>, Val<bool>, Out<uint32_t, 2>,
                              Out<double, 2>, Val<uint32_t>>;

    template <class V, class I>
    static void run(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                    kf::View<const int32_t> group_map, kf::View<const uint32_t> gene_map, bool has_missing,
                    kf::View<uint32_t, 2> nnz, kf::View<double, 2> total, uint32_t num_threads) {
        // The flag, &data and &total go together: with true, V must be the real element type of
        // data, not the float filler of the count-only calls.
        groupby_csc<true, V, I>(&data, indices, indptr, group_map, &gene_map, has_missing, nnz, &total,
                                num_threads);
    }
};

// ---------------------------------------------------------------------------
// Compressed-row form: groups as lists of cells (group_indices, group_ends).

struct groupby_getnnz_csr {
    static constexpr const char* name = "groupby_getnnz_csr";
    static constexpr const char* params[] = {"indices", "indptr", "group_indices", "group_ends", "nnz", "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    // No has_missing here, unlike the compressed-column form: groups are lists of cells, so a cell
    // without a group needs no -1 marker, and both group arrays can be unsigned.
    template <class I>
    using signature = kf::Sig<In<I>, In<I>, In<uint32_t>, In<uint32_t>, Out<uint32_t, 2>, Val<uint32_t>>;

    template <class I>
    static void run(kf::View<const I> indices, kf::View<const I> indptr, kf::View<const uint32_t> group_indices,
                    kf::View<const uint32_t> group_ends, kf::View<uint32_t, 2> nnz, uint32_t num_threads) {
        // Two flags lead here, against one in groupby_csc: the first says whether a gene map is
        // given, the second whether totals are wanted. Both are false, matching the null gene map
        // and the null data and total.
        groupby_csr<false, false, float, I>(nullptr, indices, indptr, group_indices, group_ends, nullptr, nnz,
                                            nullptr, num_threads);
    }
};

// Takes the same cell lists as groupby_getnnz_csr; the added gene map is a signed int32_t array.
struct groupby_getnnz_csr_for_gene_subset {
    static constexpr const char* name = "groupby_getnnz_csr_for_gene_subset";
    static constexpr const char* params[] = {"indices",  "indptr", "group_indices", "group_ends",
                                             "gene_map", "nnz",    "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    template <class I>
    using signature =
        kf::Sig<In<I>, In<I>, In<uint32_t>, In<uint32_t>, In<int32_t>, Out<uint32_t, 2>, Val<uint32_t>>;

    template <class I>
    static void run(kf::View<const I> indices, kf::View<const I> indptr, kf::View<const uint32_t> group_indices,
                    kf::View<const uint32_t> group_ends, kf::View<const int32_t> gene_map, kf::View<uint32_t, 2> nnz,
                    uint32_t num_threads) {
        // The first flag and &gene_map must agree: true goes with a map, false with null. The
        // second flag stays false, so data and total are null and float is again a filler.
        groupby_csr<true, false, float, I>(nullptr, indices, indptr, group_indices, group_ends, &gene_map, nnz,
                                           nullptr, num_threads);
    }
};

struct groupby_getnnz_and_total_csr_for_gene_subset {
    static constexpr const char* name = "groupby_getnnz_and_total_csr_for_gene_subset";
    static constexpr const char* params[] = {"data",     "indices", "indptr", "group_indices", "group_ends",
                                             "gene_map", "nnz",     "total",  "num_threads"};
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;
    // Nine entries for nine names in params: the two outputs sit next to each other, nnz before
    // total, and swapping them in one list only would mismatch uint32_t with double.
    template <class V, class I>
    using signature = kf::Sig<In<V>, In<I>, In<I>, In<uint32_t>, In<uint32_t>, In<int32_t>, Out<uint32_t, 2>,
                              Out<double, 2>, Val<uint32_t>>;

    template <class V, class I>
    static void run(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                    kf::View<const uint32_t> group_indices, kf::View<const uint32_t> group_ends,
                    kf::View<const int32_t> gene_map, kf::View<uint32_t, 2> nnz, kf::View<double, 2> total,
                    uint32_t num_threads) {
        // Both flags are true, so every pointer argument is set. This is the only compressed-row
        // count call in which V describes an array that is passed.
        groupby_csr<true, true, V, I>(&data, indices, indptr, group_indices, group_ends, &gene_map, nnz, &total,
                                      num_threads);
    }
};

}  // namespace grpstat

// Binds corekit's entry-balanced range entries (int32 first, then int64),
// before any function object exists.
static int grpstat_bind(PyObject*) {
    // The result of bind() is handed back unchanged, so its status becomes the status of this
    // hook.
    return grpstat::thread_offsets.bind();
}

// Function objects are created in this order: the detection-rate functions,
// the six count functions, then the group sums and pareto_front.
KF_MODULE(grpstat, grpstat_bind, nullptr, grpstat::get_detection_rate, grpstat::get_detection_rate_and_fold_change,
          grpstat::get_detection_rate_and_fold_change_and_pareto_candidates, grpstat::groupby_getnnz_csc,
          grpstat::groupby_getnnz_csc_for_gene_subset, grpstat::groupby_getnnz_and_total_csc_for_gene_subset,
          grpstat::groupby_getnnz_csr, grpstat::groupby_getnnz_csr_for_gene_subset,
          grpstat::groupby_getnnz_and_total_csr_for_gene_subset, grpstat::groupby_sum_csr, grpstat::groupby_sum_csc,
          grpstat::pareto_front)
