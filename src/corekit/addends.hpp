// The uint32 totals of count matrices (per-cell totals, per-group sums): how
// one stored value enters such a total, eight at a time where the values
// allow, and the widening of stored offsets and minor numbers.  Header-only;
// the modules that keep such totals include it.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace corekit {

// A view's elements as the unsigned type of their width: signed and unsigned
// integers of one width contribute alike and share one instantiation.
template <class V>
inline const kf::raw_t<V>* raw_ptr(const kf::View<const V>& v) {
    return reinterpret_cast<const kf::raw_t<V>*>(v.ptr);
}

// Offsets and minor numbers: sign-extended to 64 bits, then used unsigned, so
// a negative value compares above every bound.
template <class I>
inline std::uint64_t widen(I v) {
    return kf::as_offset(v);
}

// The low 32 bits of the 4 64-bit elements at p, as 4 uint32 lanes.
template <class W>
inline __m128i low_halves(const W* p) {
    static_assert(sizeof(W) == 8);
    const __m128 x = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128 y = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
    return _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)));
}

// The amount by which one stored value enters a uint32 total.  Integers count
// by their low 32 bits; floating values are truncated toward zero to a signed
// 64-bit integer whose low 32 bits count, and NaN, the infinities and values
// whose truncation does not fit 64 bits add nothing.
inline std::uint32_t addend(std::uint32_t v) { return v; }
inline std::uint32_t addend(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
template <class F>
inline std::uint32_t addend_float(F v) {
    F a = std::fabs(v);
    if (a < F(0x1p31)) return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    if (a < F(0x1p63)) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    return 0;  // NaN, infinities, out of range; -2^63 itself would add 0 too
}
inline std::uint32_t addend(float v) { return addend_float(v); }
inline std::uint32_t addend(double v) { return addend_float(v); }

// Addends of 8 consecutive values as two vectors of 4 uint32 lanes.  SSE2 is
// part of every x86-64 level and the arithmetic is integer, so all levels
// give the same bits.  Floating values outside (-2^31, 2^31), NaN and the
// infinities take the scalar rule.
inline void addends8(const std::uint32_t* v, __m128i& a0, __m128i& a1) {
    a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4));
}
inline void addends8(const std::uint64_t* v, __m128i& a0, __m128i& a1) {
    a0 = low_halves(v);
    a1 = low_halves(v + 4);
}
template <class F>
inline void addends8_scalar(const F* v, __m128i& a0, __m128i& a1) {
    alignas(16) std::uint32_t t[8];
    for (int j = 0; j < 8; ++j) t[j] = addend(v[j]);
    a0 = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
    a1 = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 4));
}
inline void addends8(const float* v, __m128i& a0, __m128i& a1) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 limit = _mm_set1_ps(0x1p31f);
    __m128 x0 = _mm_loadu_ps(v), x1 = _mm_loadu_ps(v + 4);
    __m128 wide = _mm_or_ps(_mm_cmpnlt_ps(_mm_and_ps(x0, abs_mask), limit),
                            _mm_cmpnlt_ps(_mm_and_ps(x1, abs_mask), limit));
    if (_mm_movemask_ps(wide) != 0) [[unlikely]] {
        addends8_scalar(v, a0, a1);
        return;
    }
    a0 = _mm_cvttps_epi32(x0);
    a1 = _mm_cvttps_epi32(x1);
}
inline void addends8(const double* v, __m128i& a0, __m128i& a1) {
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d limit = _mm_set1_pd(0x1p31);
    __m128d x[4];
    __m128d wide = _mm_setzero_pd();
    for (int j = 0; j < 4; ++j) {
        x[j] = _mm_loadu_pd(v + 2 * j);
        wide = _mm_or_pd(wide, _mm_cmpnlt_pd(_mm_and_pd(x[j], abs_mask), limit));
    }
    if (_mm_movemask_pd(wide) != 0) [[unlikely]] {
        addends8_scalar(v, a0, a1);
        return;
    }
    a0 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(x[0]), _mm_cvttpd_epi32(x[1]));
    a1 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(x[2]), _mm_cvttpd_epi32(x[3]));
}
// The same 8 addends stored to out[0..8).
template <class R>
inline void addends8(const R* v, std::uint32_t* out) {
    __m128i a0, a1;
    addends8(v, a0, a1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), a1);
}

}  // namespace corekit
