// The arithmetic shared by every varsel kernel: how a stored value becomes an
// exact unsigned 64-bit integer, how one value is clipped and added, and how
// a gene's integer totals become its float32 statistics.
//
// Every float operation here is one IEEE operation rounded to its own format
// (the build forbids contraction into fused multiply-adds), and integer sums
// wrap modulo 2^64, so results never depend on how entries are split among
// threads or in which order they are added.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "frame/checks.hpp"

namespace varsel {

// ---------------------------------------------------------------------------
// Stored-value conversion

// int64 and uint64 values with the same bits convert alike, so their variants
// share one instantiation over uint64.  int32 stays signed (sign extension),
// uint32 unsigned (zero extension).
template <class V>
struct acc_elem {
    using type = V;
};
template <>
struct acc_elem<std::int64_t> {
    using type = std::uint64_t;
};
template <class V>
using acc_elem_t = typename acc_elem<V>::type;

constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

inline std::uint64_t to_accumulator_value(std::int32_t x) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
}
inline std::uint64_t to_accumulator_value(std::uint32_t x) { return x; }
inline std::uint64_t to_accumulator_value(std::uint64_t x) { return x; }

// Truncation toward zero to a signed 64-bit integer by the processor's own
// conversion: defined for every input, giving the pattern 2^63 for NaN and
// for values outside the signed range.
inline std::int64_t truncate_i64(float x) { return _mm_cvttss_si64(_mm_set_ss(x)); }
inline std::int64_t truncate_i64(double x) { return _mm_cvttsd_si64(_mm_set_sd(x)); }

// Values in [2^63, 2^64) are integers and convert exactly; values at or above
// 2^64, below -2^63, the infinities and NaN give 2^63.  Reached only when the
// plain truncation returned the pattern 2^63.
template <class F>
[[gnu::noinline]] std::uint64_t wide_float_value(F x) {
    if (x >= F(0x1p63)) {
        const F y = x - F(0x1p63);  // exact
        if (y >= F(0x1p63)) return kTwo63;
        return kTwo63 + static_cast<std::uint64_t>(truncate_i64(y));
    }
    return kTwo63;  // NaN, x < -2^63, and -2^63 itself (whose pattern this is)
}

template <class F>
[[gnu::always_inline]] inline std::uint64_t float_value(F x) {
    const std::int64_t t = truncate_i64(x);
    if (KF_LIKELY(t != INT64_MIN)) return static_cast<std::uint64_t>(t);
    return wide_float_value(x);
}
inline std::uint64_t to_accumulator_value(float x) { return float_value(x); }
inline std::uint64_t to_accumulator_value(double x) { return float_value(x); }

// ---------------------------------------------------------------------------
// Gene statistics

// Per-gene sum and sum of squares, side by side so one entry touches one place.
struct SumPair {
    std::uint64_t s, q;
};

// 1 / N and 1 / (N (N - 1)), each formed in double and rounded to float32;
// the product wraps modulo 2^64.
struct MeanVarFactors {
    std::uint64_t num_cells;
    float inv_num_cells;
    float inv_num_pairs_of_cells;
    explicit MeanVarFactors(std::uint64_t n)
        : num_cells(n),
          inv_num_cells(static_cast<float>(1.0 / static_cast<double>(n))),
          inv_num_pairs_of_cells(static_cast<float>(1.0 / static_cast<double>(n * (n - 1)))) {}

    float mean(std::uint64_t s) const { return static_cast<float>(s) * inv_num_cells; }
    float var(std::uint64_t s, std::uint64_t q) const {
        const double dq = static_cast<double>(q), dn = static_cast<double>(num_cells), ds = static_cast<double>(s);
        const double a = dq * dn;
        const double b = ds * ds;
        const double d = a - b;
        return static_cast<float>(d * static_cast<double>(inv_num_pairs_of_cells));
    }
};

// ---------------------------------------------------------------------------
// Clipping rule

// A value whose float32 image lies above the limit counts in n; any other
// value (also against a NaN limit) adds itself to s and its square to s2.
[[gnu::always_inline]] inline void clip_accumulate(std::uint64_t value, float c, std::uint64_t& n, SumPair& sums) {
    const float f = static_cast<float>(value);  // one rounding from 64 bits
    if (f > c) {
        n += 1;
    } else {
        sums.s += value;
        sums.q += value * value;
    }
}

struct ClippedOut {
    float sum, squared_sum;
};

// n entries counted as the limit itself plus the exact sums of the others:
// p = n c, sum = p + s, squared sum = (p c) + s2, each step rounded to float32.
inline ClippedOut clipped_outputs(std::uint64_t n, std::uint64_t s, std::uint64_t s2, float c) {
    const float a = static_cast<float>(n);
    const float p = a * c;
    const float pc = p * c;
    return {p + static_cast<float>(s), pc + static_cast<float>(s2)};
}

}  // namespace varsel
