// Validation of what callers pass: lengths, stored offsets and stored indices.
//
// No input may make a kernel read or write outside the arrays it was given.
// The checks here are meant to be folded into the loops that already read the
// values (a branch that valid data never takes); the throwing paths are out of
// line so the hot loops stay small.  Every failure is a std::invalid_argument
// (ValueError) whose text names the array, the position and the bound.
#pragma once

#include <nmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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

// Branch-free test of offsets [first, last] (inclusive) for blocked loops:
// true when none is negative, none decreases and none exceeds `entries`.
// Report a false result with check_offsets over the same offsets.
// Written in the offsets' own width (an offset is in [0, entries] exactly
// when it is, as an unsigned number of that width, at most entries capped at
// the type's largest value), so that the compiler vectorises the loop.
template <class I>
inline bool offsets_in_order(const I* indptr, std::uint64_t first, std::uint64_t last, std::uint64_t entries) {
    using U = std::make_unsigned_t<I>;
    const U bound = static_cast<U>(std::min<std::uint64_t>(entries, static_cast<U>(std::numeric_limits<I>::max())));
    U bad = static_cast<U>(indptr[first]) > bound;
    for (std::uint64_t p = first; p < last; ++p) {
        const I a = indptr[p], b = indptr[p + 1];
        bad |= static_cast<U>(a > b) | static_cast<U>(static_cast<U>(b) > bound);
    }
    return bad == 0;
}

// The stored entries a kernel may read through the offsets: the shorter of
// data and indices, with the name of that array for messages.
struct Entries {
    std::uint64_t count;
    const char* name;
};
inline Entries readable_entries(std::uint64_t data_len, std::uint64_t indices_len) {
    return data_len < indices_len ? Entries{data_len, "data"} : Entries{indices_len, "indices"};
}

// The largest offset of a compressed matrix whose entries are not read:
// offsets need only be in order and non-negative.
inline constexpr std::uint64_t kNoEntryBound = static_cast<std::uint64_t>(INT64_MAX);

// Entry-balanced ranges (corekit's get_thread_offset) split the items by a
// binary search over the offsets; over offsets in order they tile [0, n]
// exactly.  A share whose range runs backwards therefore proves the offsets
// out of order somewhere (possibly in an item no share reads), and reports the
// first fault among offsets [0, n].
template <class I>
[[noreturn, gnu::cold, gnu::noinline]] void report_misordered_offsets(const I* indptr, std::uint64_t n,
                                                                      std::uint64_t entries,
                                                                      const char* indptr_name = "indptr",
                                                                      const char* entries_name = "indices") {
    check_offsets(indptr, 0, n, entries, indptr_name, entries_name);
    throw std::invalid_argument(std::string(indptr_name) + " is not in order");
}

// Requires a share's range [begin, end) to run forwards (see above).
template <class I>
inline void require_ordered_range(std::uint64_t begin, std::uint64_t end, const I* indptr, std::uint64_t n,
                                  std::uint64_t entries, const char* indptr_name = "indptr",
                                  const char* entries_name = "indices") {
    if (KF_UNLIKELY(end < begin)) report_misordered_offsets(indptr, n, entries, indptr_name, entries_name);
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
// one exists.  `first_position` is the position in `array` of values[0]: 0
// for the array itself, the block's start for a checked private copy of a
// block.  Never returns.
template <class I>
[[noreturn, gnu::cold, gnu::noinline]] void report_bad_index(const I* values, std::uint64_t begin, std::uint64_t end,
                                                             std::uint64_t bound, const char* array,
                                                             const char* target, const char* items,
                                                             std::uint64_t first_position = 0) {
    for (std::uint64_t p = begin; p < end; ++p)
        checked_index(values[p], bound, array, first_position + p, target, items);
    throw std::logic_error("index check found no fault to report");
}

// Private copy of a block of stored indices that is checked and then used.
// Calls release the interpreter lock, so another thread may rewrite the
// caller's array meanwhile; the check, the use and the report of a bad value
// must all read one copy.  A plain copy is not enough: the compiler may drop
// it and read the caller's array again in its place (at the check, the use
// or the report), so a value could pass the check and then index with
// another.  Here every 16 bytes are loaded once and pass through an empty
// asm that, as far as the compiler knows, may change them: the copy holds
// what that asm gave, which the compiler cannot get by reading `src` again.
// The bytes stay in registers where the compiler likes (no trip through
// memory is forced).
template <class T, std::size_t N>
[[gnu::always_inline]] inline void copy_block(T (&copy)[N], const T* src) {
    static_assert(sizeof copy % 16 == 0, "blocks of whole 16-byte pieces");
    using piece = long long __attribute__((vector_size(16)));
    for (std::size_t b = 0; b < sizeof copy; b += 16) {
        piece v;
        std::memcpy(&v, reinterpret_cast<const char*>(src) + b, 16);
        asm volatile("" : "+x"(v));
        std::memcpy(reinterpret_cast<char*>(copy) + b, &v, 16);
    }
}

// Bound test of a block of N consecutive stored indices (N a multiple of 8),
// for SIMD kernels that look up what the indices select right after loading
// them: in_range<N>(p) is true when all of p[0..N) lie in [0, bound).  Signed
// 32- and 64-bit indices take a few vector instructions per 8 (SSE4.2, part of
// every level); report a false result with report_bad_index over the same
// positions.
template <class I>
struct BlockBound {
    std::uint64_t bound;
    explicit BlockBound(std::uint64_t b) : bound(b) {}
    template <int N = 8>
    bool in_range(const I* p) const {
        bool bad = false;
        for (int j = 0; j < N; ++j) bad |= static_cast<std::uint64_t>(p[j]) >= bound;
        return !bad;
    }
};

template <>
struct BlockBound<std::int32_t> {
    __m128i last;  // bound - 1 as unsigned 32-bit lanes (bound capped at 2^31)
    bool empty;
    explicit BlockBound(std::uint64_t b)
        : last(_mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(std::min<std::uint64_t>(b, 1ull << 31) - 1)))),
          empty(b == 0) {}
    template <int N = 8>
    bool in_range(const std::int32_t* p) const {
        // Negative indices are huge as unsigned numbers: one unsigned maximum
        // covers both ends.
        static_assert(N % 8 == 0);
        __m128i hi = last;
        for (int j = 0; j < N; j += 4)
            hi = _mm_max_epu32(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)));
        return (_mm_movemask_epi8(_mm_cmpeq_epi32(hi, last)) == 0xFFFF) & !empty;
    }
};

template <>
struct BlockBound<std::int64_t> {
    __m128i last;  // bound - 1 (bound capped at 2^63)
    bool empty;
    explicit BlockBound(std::uint64_t b)
        : last(_mm_set1_epi64x(static_cast<long long>(std::min<std::uint64_t>(b, 1ull << 63) - 1))), empty(b == 0) {}
    template <int N = 8>
    bool in_range(const std::int64_t* p) const {
        static_assert(N % 8 == 0);
        const __m128i zero = _mm_setzero_si128();
        __m128i bad = zero;
        for (int j = 0; j < N; j += 2) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
            bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi64(v, last), _mm_cmpgt_epi64(zero, v)));
        }
        return (_mm_movemask_epi8(bad) == 0) & !empty;
    }
};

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

namespace kf {

// ---------------------------------------------------------------------------
// Extents of 2-D outputs and end positions

// "<what> has <have> <axis>, fewer than the <need> <why>"
[[noreturn, gnu::cold, gnu::noinline]] void throw_short_axis(const char* what, const char* axis, std::uint64_t have,
                                                             std::uint64_t need, const char* why);

// Requires an output axis (e.g. "rows" or "columns") of at least `need` items.
inline void require_axis(const char* what, const char* axis, std::uint64_t have, std::uint64_t need, const char* why) {
    if (KF_UNLIKELY(have < need)) throw_short_axis(what, axis, have, need, why);
}

// "<array>[<pos>] = <value> runs past the <limit> <items> of <target>"
[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_end(const char* array, std::uint64_t pos, std::uint64_t value,
                                                          std::uint64_t limit, const char* target, const char* items);

// An exclusive end position (e.g. a group end) that may equal but not pass
// `limit`, the length of the array it ends in.  Returns it unsigned.
template <class I>
inline std::uint64_t checked_end(I value, std::uint64_t limit, const char* array, std::uint64_t pos,
                                 const char* target, const char* items) {
    static_assert(std::is_unsigned_v<I>, "end positions are unsigned");
    const std::uint64_t u = static_cast<std::uint64_t>(value);
    if (KF_UNLIKELY(u > limit)) throw_bad_end(array, pos, u, limit, target, items);
    return u;
}

// ---------------------------------------------------------------------------
// Outputs apart from inputs

// An argument with the name its messages use.
template <class V>
struct Named {
    const V& view;
    const char* name;
};
template <class V>
Named(const V&, const char*) -> Named<V>;

// Refuses `out` if it shares memory with any of `others` (a write could
// otherwise change an offset or index after it was checked).
template <class O, class... V>
inline void require_apart(const Named<O>& out, const Named<V>&... others) {
    (require_disjoint(out.view, out.name, others.view, others.name), ...);
}
template <class O, class... V>
inline void require_apart(const O& out, const char* out_name, const Named<V>&... others) {
    require_apart(Named<O>{out, out_name}, others...);
}

// ---------------------------------------------------------------------------
// Message numbers and empty work buffers

// 1234567 -> "1,234,567"
inline std::string grouped(std::uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t p = 0; p < n; ++p) {
        if (p > 0 && (n - p) % 3 == 0) out += ',';
        out += digits[p];
    }
    return out;
}

// A kernel-owned work buffer of `n` elements: none exists when n is 0, which
// is refused as wrap_buffer refuses an empty buffer.
inline void require_work_buffer(std::uint64_t n) {
    if (KF_UNLIKELY(n == 0)) {
        std::vector<byte_t> none;
        wrap_buffer(none);
    }
}

}  // namespace kf
