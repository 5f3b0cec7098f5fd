// corekit's table of C-level functions: entry names, signature texts and
// prototypes.  Modules that bind entries include this header and list the
// entries they need in their bind step (kf::import_c_functions).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "frame/binding.hpp"
#include "frame/kernel.hpp"

namespace corekit::capi {

// Signature texts, compared byte for byte by binders (blanks included).
inline constexpr const char sig_norm[] = "float (array_view)";
inline constexpr const char sig_rng_float[] = "float (unsigned PY_LONG_LONG *)";
inline constexpr const char sig_thread_offset[] =
    "std::pair<unsigned int,unsigned int>  (array_view, unsigned int const , unsigned int const )";
inline constexpr const char sig_srand[] = "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )";
inline constexpr const char sig_rand[] = "unsigned int (unsigned PY_LONG_LONG *)";
inline constexpr const char sig_randint[] = "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)";
inline constexpr const char sig_bin_count_nogil[] = "void (array_view, array_view, unsigned int)";
inline constexpr const char sig_thread_offsets[] = "void (array_view, unsigned int *, unsigned int const )";
inline constexpr const char sig_sgemm[] =
    "void (char const , char const , int const , int const , int const , float const , float const *, "
    "int const , float const *, int const , float const , float *, int const )";
inline constexpr const char sig_sgemv[] =
    "void (char const , int const , int const , float const , float const *, int const , float const *, "
    "int const , float const , float *, int const )";
inline constexpr const char sig_partial_distances[] =
    "void (float const *, float const *, float const *, float *, unsigned int const , unsigned int const , "
    "unsigned int const , unsigned int const )";
inline constexpr const char sig_heap[] = "void (unsigned int *, float *, unsigned int const )";
inline constexpr const char sig_heap_replace_top[] =
    "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )";

// Prototypes of the entries.
using uint_pair = std::pair<unsigned int, unsigned int>;
using norm_fn = float (*)(kf::array_view);
using rng_float_fn = float (*)(unsigned long long*);
using thread_offset_fn = uint_pair (*)(kf::array_view, unsigned int const, unsigned int const);
using srand_fn = unsigned long long (*)(unsigned long long const);
using rand_fn = unsigned int (*)(unsigned long long*);
using randint_fn = unsigned int (*)(unsigned int const, unsigned long long*);
using bin_count_nogil_fn = void (*)(kf::array_view, kf::array_view, unsigned int);
using thread_offsets_fn = void (*)(kf::array_view, unsigned int*, unsigned int const);
using sgemm_fn = void (*)(char const, char const, int const, int const, int const, float const, float const*,
                          int const, float const*, int const, float const, float*, int const);
using sgemv_fn = void (*)(char const, int const, int const, float const, float const*, int const, float const*,
                          int const, float const, float*, int const);
using partial_distances_fn = void (*)(float const*, float const*, float const*, float*, unsigned int const,
                                      unsigned int const, unsigned int const, unsigned int const);
using heap_fn = void (*)(unsigned int*, float*, unsigned int const);
using heap_replace_top_fn = void (*)(unsigned int*, float*, unsigned int const, float const, unsigned int const);

// The entry-balanced range entries, one per offset width, as a binding module
// holds them: bind() is (part of) the module's bind step, run at import before
// any function object exists; range() gives share t of T over the major items
// of a compressed matrix's `indptr`.
struct ThreadOffsets {
    thread_offset_fn int32 = nullptr;
    thread_offset_fn int64 = nullptr;

    int bind() {
        return kf::import_corekit_functions({
            {"get_thread_offset_int32", sig_thread_offset, reinterpret_cast<void**>(&int32)},
            {"get_thread_offset_int64", sig_thread_offset, reinterpret_cast<void**>(&int64)},
        });
    }
    template <class I>
    uint_pair range(const kf::View<const I>& indptr, unsigned t, unsigned T) const {
        if constexpr (std::is_same_v<I, std::int32_t>) return int32(indptr.cview(), t, T);
        else return int64(indptr.cview(), t, T);
    }
};

}  // namespace corekit::capi
