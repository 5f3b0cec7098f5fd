// Module libscale: per-sample scaling factors of a dense samples-by-genes
// count matrix against a reference sample (calc_libscale).
#include "frame/binding.hpp"

#include "libscale/kernel.hpp"

namespace libscale {

// Element types of library_size, in variant order.
using LibrarySizeSet = kf::Types<std::int64_t, std::uint64_t, float, double>;

struct calc_libscale_fn {
    static constexpr const char* name = "calc_libscale";
    static constexpr const char* params[] = {"X",          "logratio_trim", "sum_trim",     "A_cutoff",
                                             "ref_sample", "libscale",      "library_size", "num_threads"};
    using slots = kf::Slots<kf::ValueSet, LibrarySizeSet>;
    // library_size is only read but requested writable.
    template <class E, class L>
    using signature = kf::Sig<kf::In<E, 2>, kf::Val<float>, kf::Val<float>, kf::Val<float>, kf::Val<std::uint32_t>,
                              kf::Out<float>, kf::Out<L>, kf::Val<std::uint32_t>>;

    template <class E, class L>
    static void run(kf::View<const E, 2> X, float logratio_trim, float sum_trim, float A_cutoff,
                    std::uint32_t ref_sample, kf::View<float> libscale, kf::View<L> library_size,
                    std::uint32_t num_threads) {
        calc_libscale<E, L>(X, logratio_trim, sum_trim, A_cutoff, ref_sample, libscale, library_size, num_threads);
    }
};

}  // namespace libscale

KF_MODULE(libscale, nullptr, nullptr, libscale::calc_libscale_fn)
