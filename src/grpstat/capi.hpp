// corekit entries bound by grpstat at import, shared by all of grpstat's
// kernels: the entry-balanced split of a compressed matrix's major axis.
#pragma once

#include <cstdint>
#include <type_traits>

#include "corekit/capi.hpp"
#include "frame/kernel.hpp"

namespace grpstat {

// Bound corekit entries (set once at import, before any function exists).
inline corekit::capi::ThreadOffsets thread_offsets;

// Entry-balanced range of share t among T over the major axis of `indptr`.
template <class I>
inline corekit::capi::uint_pair thread_range(const kf::View<const I>& indptr, unsigned t, unsigned T) {
    return thread_offsets.range(indptr, t, T);
}

}  // namespace grpstat
