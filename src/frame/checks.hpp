// Validation of what callers pass: lengths, stored offsets and stored indices.
//
// No input may make a kernel read or write outside the arrays it was given.
// The checks here are meant to be folded into the loops that already read the
// values (a branch that valid data never takes); the throwing paths are out of
// line so the hot loops stay small.  Every failure is a std::invalid_argument
// (ValueError) whose text names the array, the position and the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "frame/kernel.hpp"

#define KF_LIKELY(x) __builtin_expect(!!(x), 1)
#define KF_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace kf {

// ---------------------------------------------------------------------------
// Messages (cold paths)

// "<what> holds <have> elements, fewer than the <need> <why>"
[[noreturn, gnu::cold, gnu::noinline]] void throw_short(const char* what, std::uint64_t have, std::uint64_t need,
                                                        const char* why);

// Names the first fault of the offsets indptr[pos], indptr[pos + 1]:
// a negative first offset, a decrease, or an offset past `entries` (the
// length of `entries_name`).
[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_indptr(const char* indptr_name, std::uint64_t pos,
                                                             std::int64_t begin, std::int64_t end,
                                                             std::uint64_t entries, const char* entries_name);

// "<array>[<pos>] = <value> is out of range for <target> (<bound> <items>)"
[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_index(const char* array, std::uint64_t pos, std::int64_t value,
                                                            std::uint64_t bound, const char* target,
                                                            const char* items);
// Same for unsigned 64-bit values that do not fit a signed one.
[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_index_u(const char* array, std::uint64_t pos,
                                                              std::uint64_t value, std::uint64_t bound,
                                                              const char* target, const char* items);

// "<a> and <b> share memory" (an output overlapping an input).
[[noreturn, gnu::cold, gnu::noinline]] void throw_overlap(const char* a, const char* b);

// ---------------------------------------------------------------------------
// Lengths

// Requires an array of at least `need` elements.
inline void require_len(const char* what, std::uint64_t have, std::uint64_t need, const char* why) {
    if (KF_UNLIKELY(have < need)) throw_short(what, have, need, why);
}

// ---------------------------------------------------------------------------
// Offsets

// Offsets are compared as unsigned 64-bit values: a negative offset becomes
// huge, so two unsigned comparisons catch a negative start, a decrease and a
// run past the entries, without any signed difference that could overflow.
template <class I>
inline std::uint64_t as_offset(I v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// The checked extent [indptr[pos], indptr[pos + 1]) of major item `pos`:
// both ends within [0, entries] and not decreasing.  `entries` is the number
// of stored entries the kernel may read (the shorter of data and indices).
template <class I>
inline Range checked_extent(const I* indptr, std::uint64_t pos, std::uint64_t entries,
                            const char* indptr_name = "indptr", const char* entries_name = "indices") {
    const std::uint64_t b = as_offset(indptr[pos]);
    const std::uint64_t e = as_offset(indptr[pos + 1]);
    if (KF_UNLIKELY(b > e || e > entries))
        throw_bad_indptr(indptr_name, pos, static_cast<std::int64_t>(indptr[pos]),
                         static_cast<std::int64_t>(indptr[pos + 1]), entries, entries_name);
    return {b, e};
}

// One pass over offsets [first, last] (inclusive): for kernels that take
// offsets from somewhere other than the loop that reads the entries, e.g. a
// row range handed out before the region starts.
template <class I>
inline void check_offsets(const I* indptr, std::uint64_t first, std::uint64_t last, std::uint64_t entries,
                          const char* indptr_name = "indptr", const char* entries_name = "indices") {
    for (std::uint64_t p = first; p < last; ++p) checked_extent(indptr, p, entries, indptr_name, entries_name);
    if (first == last) {
        const std::uint64_t b = as_offset(indptr[first]);
        if (KF_UNLIKELY(b > entries))
            throw_bad_indptr(indptr_name, first, static_cast<std::int64_t>(indptr[first]),
                             static_cast<std::int64_t>(indptr[first]), entries, entries_name);
    }
}

// ---------------------------------------------------------------------------
// Stored indices

// A stored index that selects what is read or written: must lie in
// [0, bound).  Returns it as an unsigned 64-bit number.
template <class I>
inline std::uint64_t checked_index(I value, std::uint64_t bound, const char* array, std::uint64_t pos,
                                   const char* target, const char* items) {
    const std::uint64_t u = static_cast<std::uint64_t>(value);
    if constexpr (std::is_signed_v<I>) {
        if (KF_UNLIKELY(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) >= bound))
            throw_bad_index(array, pos, static_cast<std::int64_t>(value), bound, target, items);
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
        if (KF_UNLIKELY(u >= bound)) throw_bad_index_u(array, pos, u, bound, target, items);
        return u;
    }
}

// Finds and reports the first out-of-range value in values[begin, end) after
// a blocked loop saw (through a running maximum of the unsigned values) that
// one exists.  Never returns.
template <class I>
[[noreturn, gnu::cold, gnu::noinline]] void report_bad_index(const I* values, std::uint64_t begin, std::uint64_t end,
                                                             std::uint64_t bound, const char* array,
                                                             const char* target, const char* items) {
    for (std::uint64_t p = begin; p < end; ++p) checked_index(values[p], bound, array, p, target, items);
    throw std::logic_error("index check found no fault to report");
}

// ---------------------------------------------------------------------------
// Shared memory

// True when the byte ranges [a, a + a_bytes) and [b, b + b_bytes) overlap.
inline bool ranges_overlap(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
    if (a_bytes == 0 || b_bytes == 0 || a == nullptr || b == nullptr) return false;
    const auto pa = reinterpret_cast<std::uintptr_t>(a);
    const auto pb = reinterpret_cast<std::uintptr_t>(b);
    return pa < pb + b_bytes && pb < pa + a_bytes;
}

// Refuses an output view that shares memory with an input view.
template <class A, int NA, class B, int NB>
inline void require_disjoint(const View<A, NA>& out, const char* out_name, const View<B, NB>& in,
                             const char* in_name) {
    if (ranges_overlap(out.ptr, out.size() * sizeof(A), in.ptr, in.size() * sizeof(B))) throw_overlap(out_name, in_name);
}

}  // namespace kf
