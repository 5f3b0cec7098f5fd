// Python-facing declarations of grpstat's group sums and marker statistics:
// groupby_sum_csr, groupby_sum_csc, the three detection-rate functions and
// pareto_front.  module.cpp lists them in KF_MODULE.
#pragma once

#include "frame/binding.hpp"
#include "grpstat/sums.hpp"

namespace grpstat {

// ---------------------------------------------------------------------------
// Group sums: value-type slot (data), then index-type slot (indices, indptr).

struct groupby_sum_csr {
    static constexpr const char* name = "groupby_sum_csr";
    // Entries pair by position with the signature below and with the arguments of run, seven in
    // each here. A new parameter must therefore go at the same place in all three, and in the
    // kernel's own parameter list. As static constexpr members these arrays are implicitly inline,
    // so the header can be included in several translation units.
    static constexpr const char* params[] = {"data",       "indices", "indptr",     "group_indices",
                                             "group_ends", "result",  "num_threads"};
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::In<std::uint32_t>, kf::In<std::uint32_t>,
                              kf::Out<std::uint32_t, 2>, kf::Val<std::uint32_t>>;
    // The auto pack adds deduced template parameters after V and I, so a caller names just those
    // two explicitly and the argument types follow from the call. Arguments are taken by value.
    template <class V, class I>
    static void run(auto... args) {
        sum_kernels::groupby_sum_csr<V, I>(args...);
    }
};

// Differs from the CSR variant in how groups arrive: one signed std::int32_t group_map and a
// has_missing flag replace the unsigned group_indices and group_ends pair. The two are therefore
// not interchangeable at the call site, although both take seven arguments.
struct groupby_sum_csc {
    static constexpr const char* name = "groupby_sum_csc";
    static constexpr const char* params[] = {"data",        "indices", "indptr",     "group_map",
                                             "has_missing", "result",  "num_threads"};
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::In<I>, kf::In<std::int32_t>, kf::Val<bool>,
                              kf::Out<std::uint32_t, 2>, kf::Val<std::uint32_t>>;
    template <class V, class I>
    static void run(auto... args) {
        sum_kernels::groupby_sum_csc<V, I>(args...);
    }
};

// ---------------------------------------------------------------------------
// Detection rates, fold changes and Pareto candidates: plain functions.

struct get_detection_rate {
    static constexpr const char* name = "get_detection_rate";
    static constexpr const char* params[] = {"detection_count",  "total_detection_count", "num_cells_per_cell_type",
                                             "total_num_cells",  "detection_rate",        "num_threads"};
    using slots = kf::Slots<>;
    // With no slots there is no type to choose. The defaulted parameter still makes signature and
    // run templates, as in the group sums, but nothing in them depends on it.
    template <class = void>
    using signature = kf::Sig<kf::In<std::uint32_t, 2>, kf::In<std::uint32_t>, kf::In<std::uint32_t>,
                              kf::Val<std::uint32_t>, kf::Out<float, 2>, kf::Val<std::uint32_t>>;
    template <class = void>
    static void run(kf::View<const std::uint32_t, 2> detection_count,
                    kf::View<const std::uint32_t> total_detection_count,
                    kf::View<const std::uint32_t> num_cells_per_cell_type, std::uint32_t total_num_cells,
                    kf::View<float, 2> detection_rate, std::uint32_t num_threads) {
        // The braces fill the kernel's argument struct by position, so the order of its nine
        // values matters. Rate mode has no thresholds or further outputs to pass: 0.0f fills the
        // fifth and sixth places, and empty views fill the eighth and ninth, where the candidates
        // variant passes fold_change and is_pareto.
        sum_kernels::detection_statistics<sum_kernels::Stats::rate>(
            {detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, 0.0f, 0.0f,
             detection_rate, {}, {}},
            num_threads);
    }
};

// Same inputs as get_detection_rate plus a second float output, placed directly after
// detection_rate. Both outputs have the same type, so swapping them would compile and silently
// exchange the results.
struct get_detection_rate_and_fold_change {
    static constexpr const char* name = "get_detection_rate_and_fold_change";
    static constexpr const char* params[] = {"detection_count", "total_detection_count", "num_cells_per_cell_type",
                                             "total_num_cells", "detection_rate",        "fold_change",
                                             "num_threads"};
    using slots = kf::Slots<>;
    template <class = void>
    using signature = kf::Sig<kf::In<std::uint32_t, 2>, kf::In<std::uint32_t>, kf::In<std::uint32_t>,
                              kf::Val<std::uint32_t>, kf::Out<float, 2>, kf::Out<float, 2>, kf::Val<std::uint32_t>>;
    template <class = void>
    static void run(kf::View<const std::uint32_t, 2> detection_count,
                    kf::View<const std::uint32_t> total_detection_count,
                    kf::View<const std::uint32_t> num_cells_per_cell_type, std::uint32_t total_num_cells,
                    kf::View<float, 2> detection_rate, kf::View<float, 2> fold_change, std::uint32_t num_threads) {
        // The Stats template argument selects the mode at compile time. Here the eighth place
        // holds a real view, while the thresholds remain 0.0f and the last view is empty.
        sum_kernels::detection_statistics<sum_kernels::Stats::fold_change>(
            {detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, 0.0f, 0.0f,
             detection_rate, fold_change, {}},
            num_threads);
    }
};

// The fullest of the three detection functions: it alone takes the two thresholds from the caller
// and supplies all three output views.
struct get_detection_rate_and_fold_change_and_pareto_candidates {
    static constexpr const char* name = "get_detection_rate_and_fold_change_and_pareto_candidates";
    static constexpr const char* params[] = {"detection_count",
                                             "total_detection_count",
                                             "num_cells_per_cell_type",
                                             "total_num_cells",
                                             "min_detection_rate",
                                             "min_fold_change",
                                             "detection_rate",
                                             "fold_change",
                                             "is_pareto",
                                             "num_threads"};
    using slots = kf::Slots<>;
    // The two adjacent float values are min_detection_rate, then min_fold_change; the types cannot
    // reveal a swap. kf::Byte is the signature's tag for the mask, which run receives as a view of
    // kf::byte_t.
    template <class = void>
    using signature = kf::Sig<kf::In<std::uint32_t, 2>, kf::In<std::uint32_t>, kf::In<std::uint32_t>,
                              kf::Val<std::uint32_t>, kf::Val<float>, kf::Val<float>, kf::Out<float, 2>,
                              kf::Out<float, 2>, kf::Out<kf::Byte, 2>, kf::Val<std::uint32_t>>;
    template <class = void>
    static void run(kf::View<const std::uint32_t, 2> detection_count,
                    kf::View<const std::uint32_t> total_detection_count,
                    kf::View<const std::uint32_t> num_cells_per_cell_type, std::uint32_t total_num_cells,
                    float min_detection_rate, float min_fold_change, kf::View<float, 2> detection_rate,
                    kf::View<float, 2> fold_change, kf::View<kf::byte_t, 2> is_pareto, std::uint32_t num_threads) {
        // The thresholds sit before the output views in the argument struct, and num_threads stays
        // outside the braces as a separate argument.
        sum_kernels::detection_statistics<sum_kernels::Stats::candidates>(
            {detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, min_detection_rate,
             min_fold_change, detection_rate, fold_change, is_pareto},
            num_threads);
    }
};

// ---------------------------------------------------------------------------
// Pareto front: plain function; the two statistics are requested writable
// although they are only read.

struct pareto_front {
    static constexpr const char* name = "pareto_front";
    static constexpr const char* params[] = {"detection_rate", "fold_change", "is_pareto", "num_threads"};
    using slots = kf::Slots<>;
    // Out gives run mutable float views, where In would give views of const elements as for
    // detection_count above.
    template <class = void>
    using signature = kf::Sig<kf::Out<float, 2>, kf::Out<float, 2>, kf::Out<kf::Byte, 2>, kf::Val<std::uint32_t>>;
    template <class = void>
    static void run(kf::View<float, 2> detection_rate, kf::View<float, 2> fold_change,
                    kf::View<kf::byte_t, 2> is_pareto, std::uint32_t num_threads) {
        // Works on statistics that already exist, with no counts or thresholds, and calls its own
        // kernel instead of detection_statistics. The qualifier is needed here too, since the bare
        // name would mean this struct.
        sum_kernels::pareto_front(detection_rate, fold_change, is_pareto, num_threads);
    }
};

}  // namespace grpstat
