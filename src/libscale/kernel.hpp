// Scaling factors of samples against a reference sample: the trimmed,
// precision-weighted mean of log ratios (M values) of the genes that survive
// a trim of both the log-ratio ranking and the mean-log-expression (A value)
// ranking, rescaled to geometric mean 1 and multiplied by the library sizes.
//
// One template over the element type E of the counts and L of the library
// sizes gives all 24 variants.  Every float32 and float64 step below is
// written out operation by operation: the build uses -ffp-contract=off and no
// fast-math, so each operation rounds into its own precision and the three
// instruction-set levels, the serial pass and the parallel pass all give the
// same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/argsort.hpp"
#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace libscale {

// ---------------------------------------------------------------------------
// Element types

// How one count of X enters the arithmetic.
template <class E>
struct Count {
    // A gene whose count or reference count is zero is skipped; for
    // floating-point counts NaN is skipped too (and both zeros).
    static bool skip(E v) noexcept {
        if constexpr (std::is_floating_point_v<E>) return !(v < E(0) || v > E(0));
        else return v == E(0);
    }
    // Value in float32 steps: conversion by value, rounded to nearest.
    static float f32(E v) noexcept { return static_cast<float>(v); }
    // Value in the variance: conversion by value to float64.
    static double f64(E v) noexcept { return static_cast<double>(v); }
};

// How one library size enters the arithmetic.
template <class L>
struct LibSize {
    // Library size as float32 (one rounding; 64-bit integers directly).
    static float f32(L v) noexcept { return static_cast<float>(v); }

    // 1 / size: float32 division for float32 sizes, otherwise a float64
    // division of the size converted to float64, rounded once.
    static float inverse(L v) noexcept {
        if constexpr (std::is_same_v<L, float>) return 1.0f / v;
        else return static_cast<float>(1.0 / static_cast<double>(v));
    }

    // ref / size with ref already in float32: float64 sizes divide the
    // widened ref in float64 and round once; the others divide in float32.
    static float relative(float ref, L v) noexcept {
        if constexpr (std::is_same_v<L, double>) return static_cast<float>(static_cast<double>(ref) / v);
        else return ref / static_cast<float>(v);
    }

    // factor * size: float64 product rounded once for float64 sizes,
    // otherwise a float32 product.
    static float times(float factor, L v) noexcept {
        if constexpr (std::is_same_v<L, double>) return static_cast<float>(static_cast<double>(factor) * v);
        else return static_cast<float>(v) * factor;
    }
};

// ---------------------------------------------------------------------------
// Trim windows and ranks

// Truncation toward zero to a signed 64-bit integer.  NaN and values outside
// the signed 64-bit range give the lowest signed 64-bit integer (written out:
// the plain C++ conversion of such values is undefined).
inline std::int64_t truncate_to_int64(float x) noexcept {
    constexpr float lo = -9223372036854775808.0f;  // -2^63, exact in float32
    constexpr float hi = 9223372036854775808.0f;   //  2^63
    if (!(x >= lo && x < hi)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Inclusive float32 bounds of a rank window.
struct Window {
    float lo, hi;
    bool holds(float rank) const noexcept { return (lo <= rank) & (rank <= hi); }
};

// Window of n ranks trimmed by `trim` at each end: lo_count = trunc(float32(n)
// * trim) as a signed 64-bit integer; the bounds are (lo_count + 1) and
// (n - lo_count), both taken modulo 2^32 as unsigned 32-bit numbers and
// converted to float32.
inline Window trim_window(std::uint32_t n, float trim) noexcept {
    const float product = static_cast<float>(n) * trim;
    const std::int64_t lo_count = truncate_to_int64(product);
    const auto low32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(lo_count));
    const std::uint32_t hi_count = n - low32;
    const std::uint32_t lo_bound = low32 + 1u;
    return {static_cast<float>(lo_bound), static_cast<float>(hi_count)};
}

// Rank of a run of equal keys over sorted positions [start, end): the mean
// of the 1-based positions, (start + end) * 0.5 + 0.5 in float64 with
// start + end an unsigned 32-bit sum, rounded once to float32.
inline float run_rank(std::uint32_t start, std::uint32_t end) noexcept {
    const std::uint32_t sum = start + end;
    return static_cast<float>(static_cast<double>(sum) * 0.5 + 0.5);
}

using Sorter = kf::RadixArgsort<float>;

// Average ranks of keys[0..n) into ranks[0..n) (n >= 1).  A run starts at
// the first unranked sorted position and takes in every following position
// whose key does not compare ordered-and-unequal with the run's first key
// (NaN compares equal to anything; -0.0 equals +0.0).  NaN keys sort after
// every number, so the codes of the sorted items decide the runs exactly.
inline void average_rank(const float* keys, float* ranks, std::uint32_t n, Sorter& sorter) {
    const auto* items = sorter.sort(keys, n);
    constexpr std::uint32_t nan_code = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t start = 0;
    while (start < n) {
        const std::uint32_t head = items[start].code;
        std::uint32_t end = start + 1;
        if (head == nan_code) {
            end = n;
        } else {
            while (end < n && (items[end].code == head || items[end].code == nan_code)) ++end;
        }
        const float rank = run_rank(start, end);
        for (std::uint32_t p = start; p < end; ++p) ranks[items[p].index] = rank;
        start = end;
    }
}

// Which keys have an average rank inside a window, found without sorting.
// Average ranks do not decrease as the key grows, so the keys inside form one
// range of key codes; its ends come from the keys at the window's bound
// positions (found by selection) and the exact runs of those keys (counted).
// The ranks are exact in float32 while n <= 2^22 (every rank is a multiple of
// 0.5 below 2^23), so the answer is the one the ranks give; larger rankings
// and rankings with NaN keys (whose runs follow other rules) are left to
// average_rank.
inline constexpr std::uint32_t max_selection_keys = std::uint32_t(1) << 22;

// Codes in the sort order of average_rank (-0.0 as +0.0, NaN last); false
// when a key is NaN.
inline bool key_codes(const float* keys, std::uint32_t* codes, std::uint32_t n) {
    constexpr std::uint32_t nan_code = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t any_nan = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t c = kf::sort_code<float>::of(keys[k]);
        codes[k] = c;
        any_nan |= static_cast<std::uint32_t>(c == nan_code);
    }
    return any_nan == 0;
}

// Keys inside the window: those whose code lies in [first, last].
struct CodeRange {
    std::int64_t first, last;
    bool holds(std::uint32_t code) const noexcept {
        return (first <= static_cast<std::int64_t>(code)) & (static_cast<std::int64_t>(code) <= last);
    }
};

// The key at sorted position p of the codes (and the run of equal keys
// around it), found by a histogram of the codes over 2048 bins of equal width
// between the least and the greatest code, then selection among the codes of
// p's bin alone: codes of lower bins are all below it, codes of higher bins
// all above.
struct Selected {
    std::uint32_t code;
    std::uint32_t below, upto;  // codes below it, codes not above it
};

class CodeSelector {
public:
    static constexpr unsigned bin_bits = 11;

    // Bins the n codes (n >= 1); scratch holds n codes of working space.
    CodeSelector(const std::uint32_t* codes, std::uint32_t* scratch, std::uint32_t n)
        : codes_(codes), scratch_(scratch), n_(n) {
        std::uint32_t lo = codes[0], hi = codes[0];
        for (std::uint32_t k = 1; k < n; ++k) {
            lo = std::min(lo, codes[k]);
            hi = std::max(hi, codes[k]);
        }
        least_ = lo;
        const unsigned width = 32u - static_cast<unsigned>(__builtin_clz((hi - lo) | 1u));
        shift_ = width > bin_bits ? width - bin_bits : 0;
        bins_ = ((hi - lo) >> shift_) + 1;
        std::fill(count_, count_ + bins_, 0u);
        for (std::uint32_t k = 0; k < n; ++k) ++count_[(codes[k] - least_) >> shift_];
    }

    Selected at(std::uint32_t p) const {
        std::uint32_t bin = 0, before = 0;
        while (before + count_[bin] <= p) before += count_[bin++];
        // the codes of that bin, in scratch
        std::uint32_t m = 0;
        for (std::uint32_t k = 0; k < n_; ++k)
            if (((codes_[k] - least_) >> shift_) == bin) scratch_[m++] = codes_[k];
        std::nth_element(scratch_, scratch_ + (p - before), scratch_ + m);
        const std::uint32_t code = scratch_[p - before];
        std::uint32_t below = before, upto = before;
        for (std::uint32_t j = 0; j < m; ++j) {
            below += static_cast<std::uint32_t>(scratch_[j] < code);
            upto += static_cast<std::uint32_t>(scratch_[j] <= code);
        }
        return {code, below, upto};
    }

private:
    const std::uint32_t* codes_;
    std::uint32_t* scratch_;
    std::uint32_t n_;
    std::uint32_t least_ = 0, bins_ = 0;
    unsigned shift_ = 0;
    std::uint32_t count_[1u << bin_bits];
};

// The code range of window W over the codes of n keys (1 <= n <= 2^22, no
// NaN).  scratch holds n codes of working space.
inline CodeRange window_codes(const std::uint32_t* codes, std::uint32_t* scratch, std::uint32_t n, Window W) {
    constexpr CodeRange none{1, 0};
    // Every average rank lies in [1, n]; W.lo and W.hi are whole numbers.
    if (W.lo > static_cast<float>(n) || W.hi < 1.0f || W.lo > W.hi) return none;
    const bool lower = W.lo > 1.0f, upper = W.hi < static_cast<float>(n);
    CodeRange r{0, std::numeric_limits<std::uint32_t>::max()};
    if (!lower && !upper) return r;
    const CodeSelector select(codes, scratch, n);
    // The key at position lo - 1 and its run [below, upto): a run before it
    // ends at or before position lo - 1, so its rank is below lo; a run after
    // it starts at lo or later, so its rank is above lo; only the key's own
    // run needs its rank.  Likewise at position hi - 1.
    if (lower) {
        const Selected s = select.at(static_cast<std::uint32_t>(W.lo) - 1);
        r.first = W.lo <= run_rank(s.below, s.upto) ? std::int64_t(s.code) : std::int64_t(s.code) + 1;
    }
    if (upper) {
        const Selected s = select.at(static_cast<std::uint32_t>(W.hi) - 1);
        r.last = run_rank(s.below, s.upto) <= W.hi ? std::int64_t(s.code) : std::int64_t(s.code) - 1;
    }
    return r;
}

// Window membership of each of keys[0..n) (n >= 1) as 0 or 1:
// W.holds(average rank of key k), by selection where it gives the same
// answer, by the full ranking otherwise.  Members::set stores it in
// inside[k]; Members::narrow ANDs it into what inside[k] holds (the
// membership of another window).
enum class Members { set, narrow };
template <Members M>
inline void window_members(const float* keys, std::uint32_t n, Window W, std::uint32_t* codes,
                           std::uint32_t* scratch, float* ranks, Sorter& sorter, std::uint8_t* inside) {
    auto put = [inside](std::uint32_t k, bool holds) {
        const auto h = static_cast<std::uint8_t>(holds);
        if constexpr (M == Members::set) inside[k] = h;
        else inside[k] &= h;
    };
    if (n <= max_selection_keys && key_codes(keys, codes, n)) {
        const CodeRange r = window_codes(codes, scratch, n, W);
        for (std::uint32_t k = 0; k < n; ++k) put(k, r.holds(codes[k]));
        return;
    }
    average_rank(keys, ranks, n, sorter);
    for (std::uint32_t k = 0; k < n; ++k) put(k, W.holds(ranks[k]));
}

// ---------------------------------------------------------------------------
// One sample

// Everything a sample's factor reads; prepared once per call.
template <class E, class L>
struct Problem {
    const E* X = nullptr;
    std::uint64_t row_stride = 0;  // elements per row of X
    std::uint32_t num_samples = 0;
    std::uint32_t num_genes = 0;
    std::uint32_t ref_sample = 0;
    const L* library_size = nullptr;
    const float* inverse_relative_library_size = nullptr;
    const float* log_normalized_X_ref = nullptr;
    float inverse_ref_library_size = 0.0f;
    float logratio_trim = 0.0f;
    float sum_trim = 0.0f;
    float A_cutoff = 0.0f;
};

// Working arrays of one thread, sized once to num_genes and reused for every
// sample it computes.
template <class E>
struct Workspace {
    std::vector<float> logR, absE, ranks;
    std::vector<E> counts, ref_counts;
    std::vector<std::uint32_t> survivors, codes, scratch;
    std::vector<std::uint8_t> in_windows;  // in both trim windows
    Sorter sorter;

    void size(std::uint32_t num_genes) {
        logR.resize(num_genes);
        absE.resize(num_genes);
        ranks.resize(num_genes);
        codes.resize(num_genes);
        scratch.resize(num_genes);
        in_windows.resize(num_genes);
        counts.resize(num_genes);
        ref_counts.resize(num_genes);
        survivors.resize(num_genes);
        sorter.reserve(num_genes);
    }
};

// Log ratio and mean log expression of one gene.
template <class E>
inline void gene_values(E count, E ref_count, float inverse_relative_library_size_i,
                        float inverse_library_size, float log_normalized_ref, float& logR_,
                        float& absE_) noexcept {
    if constexpr (std::is_same_v<E, double>) {
        // Only the sample's count passes through float32 in the quotient;
        // the rest runs in float64 and rounds once on store.
        const double numer = static_cast<double>(static_cast<float>(count));
        const double ratio = numer / ref_count;
        const double scaled = ratio * static_cast<double>(inverse_relative_library_size_i);
        logR_ = static_cast<float>(std::log2(scaled));
        const double normalized = static_cast<double>(inverse_library_size) * count;
        const double sum = std::log2(normalized) + static_cast<double>(log_normalized_ref);
        absE_ = static_cast<float>(sum * 0.5);
    } else {
        const float c = Count<E>::f32(count);
        const float rc = Count<E>::f32(ref_count);
        const float ratio = c / rc;
        const float scaled = ratio * inverse_relative_library_size_i;
        logR_ = log2f(scaled);
        const float normalized = c * inverse_library_size;
        const float log_normalized = log2f(normalized);
        const float sum = log_normalized + log_normalized_ref;
        absE_ = sum * 0.5f;
    }
}

// The unrescaled factor of sample i.
template <class E, class L>
float sample_factor(const Problem<E, L>& P, std::uint32_t i, Workspace<E>& w) {
    const float inverse_library_size = LibSize<L>::inverse(P.library_size[i]);
    const float inverse_relative_library_size_i = P.inverse_relative_library_size[i];
    const E* ref_row = P.X + static_cast<std::uint64_t>(P.ref_sample) * P.row_stride;
    const E* row = P.X + static_cast<std::uint64_t>(i) * P.row_stride;
    const float* log_normalized_X_ref = P.log_normalized_X_ref;
    float* logR = w.logR.data();
    float* absE = w.absE.data();
    E* counts = w.counts.data();
    E* ref_counts = w.ref_counts.data();
    const float A_cutoff = P.A_cutoff;

    std::uint32_t n = 0;
    bool large_enough_logR = false;
    for (std::uint32_t j = 0; j < P.num_genes; ++j) {
        const E ref_count = ref_row[j];
        if (Count<E>::skip(ref_count)) continue;
        const E count = row[j];
        if (Count<E>::skip(count)) continue;
        float logR_, absE_;
        gene_values<E>(count, ref_count, inverse_relative_library_size_i, inverse_library_size,
                       log_normalized_X_ref[j], logR_, absE_);
        if (absE_ > A_cutoff) {
            logR[n] = logR_;
            absE[n] = absE_;
            counts[n] = count;
            ref_counts[n] = ref_count;
            ++n;
            if (static_cast<double>(std::fabs(logR_)) >= 1e-6) large_enough_logR = true;
        }
    }
    if (!large_enough_logR) return 1.0f;

    const Window logR_window = trim_window(n, P.logratio_trim);
    const Window absE_window = trim_window(n, P.sum_trim);
    std::uint8_t* in_windows = w.in_windows.data();
    window_members<Members::set>(logR, n, logR_window, w.codes.data(), w.scratch.data(), w.ranks.data(), w.sorter,
                                 in_windows);
    window_members<Members::narrow>(absE, n, absE_window, w.codes.data(), w.scratch.data(), w.ranks.data(), w.sorter,
                                    in_windows);

    const float total_inverse_library_size = inverse_library_size + P.inverse_ref_library_size;
    const double total = static_cast<double>(total_inverse_library_size);
    // Survivors of both windows, in ascending k (collected without branches:
    // whether a gene survives is as good as random).
    std::uint32_t* survivors = w.survivors.data();
    std::uint32_t m = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        survivors[m] = k;
        m += in_windows[k];
    }
    float weighted_logR = 0.0f;
    float total_weight = 0.0f;
    for (std::uint32_t s = 0; s < m; ++s) {
        const std::uint32_t k = survivors[s];
        const double inverse_counts = 1.0 / Count<E>::f64(ref_counts[k]) + 1.0 / Count<E>::f64(counts[k]);
        const float variance = static_cast<float>(inverse_counts - total);
        const float term = logR[k] / variance;
        weighted_logR = weighted_logR + term;
        const float weight = 1.0f / variance;
        total_weight = total_weight + weight;
    }
    const float mean = weighted_logR / total_weight;
    float tmm_factor = powf(2.0f, mean);
    if (tmm_factor != tmm_factor) tmm_factor = 1.0f;
    return tmm_factor;
}

// ---------------------------------------------------------------------------
// The whole call

inline std::string format_message(const char* fmt, unsigned long long a, unsigned long long b) {
    char buf[200];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

template <class E, class L>
void calc_libscale(kf::View<const E, 2> X, float logratio_trim, float sum_trim, float A_cutoff,
                   std::uint32_t ref_sample, kf::View<float> libscale, kf::View<L> library_size,
                   std::uint32_t num_threads) {
    // Sizes: the low 32 bits of the extents.
    const auto num_samples = static_cast<std::uint32_t>(X.shape[0]);
    const auto num_genes = static_cast<std::uint32_t>(X.shape[1]);

    // Prepared reference values.  Zero samples or zero genes fail while the
    // work buffers are wrapped (samples first), before anything is read.
    std::vector<float> inverse_relative_library_size_buffer(num_samples);
    std::vector<float> log_normalized_X_ref_buffer(num_genes);
    kf::View<float> inverse_relative_library_size = kf::wrap_buffer(inverse_relative_library_size_buffer);
    kf::View<float> log_normalized_X_ref = kf::wrap_buffer(log_normalized_X_ref_buffer);

    // Bounds that every read and write below relies on.
    if (ref_sample >= num_samples)
        throw std::invalid_argument(format_message(
            "ref_sample (%llu) must be below the number of samples of X (%llu)", ref_sample, num_samples));
    if (libscale.len() < num_samples)
        throw std::invalid_argument(format_message(
            "libscale has length %llu, less than the number of samples of X (%llu)", libscale.len(), num_samples));
    if (library_size.len() < num_samples)
        throw std::invalid_argument(
            format_message("library_size has length %llu, less than the number of samples of X (%llu)",
                           library_size.len(), num_samples));

    // The factors are written while X and the library sizes are still read.
    kf::require_disjoint(libscale, "libscale", X, "X");
    kf::require_disjoint(libscale, "libscale", library_size, "library_size");

    const L* sizes = library_size.ptr;
    const L ref_size = sizes[ref_sample];
    const float ref_library_size = LibSize<L>::f32(ref_size);
    for (std::uint32_t i = 0; i < num_samples; ++i)
        inverse_relative_library_size[i] = LibSize<L>::relative(ref_library_size, sizes[i]);
    const float inverse_ref_library_size = LibSize<L>::inverse(ref_size);

    const std::uint64_t row_stride = static_cast<std::uint64_t>(X.shape[1]);
    const E* ref_row = X.ptr + static_cast<std::uint64_t>(ref_sample) * row_stride;
    for (std::uint32_t j = 0; j < num_genes; ++j) {
        if constexpr (std::is_same_v<E, double>) {
            const double product = static_cast<double>(inverse_ref_library_size) * ref_row[j];
            log_normalized_X_ref[j] = static_cast<float>(std::log2(product));
        } else {
            const float product = Count<E>::f32(ref_row[j]) * inverse_ref_library_size;
            log_normalized_X_ref[j] = log2f(product);
        }
    }

    Problem<E, L> P;
    P.X = X.ptr;
    P.row_stride = row_stride;
    P.num_samples = num_samples;
    P.num_genes = num_genes;
    P.ref_sample = ref_sample;
    P.library_size = sizes;
    P.inverse_relative_library_size = inverse_relative_library_size.ptr;
    P.log_normalized_X_ref = log_normalized_X_ref.ptr;
    P.inverse_ref_library_size = inverse_ref_library_size;
    P.logratio_trim = logratio_trim;
    P.sum_trim = sum_trim;
    P.A_cutoff = A_cutoff;

    float* out = libscale.ptr;
    // Threads as the work repays them: each block should hold at least
    // min_block_ns of estimated work (a sample that is ranked costs about
    // 10 to 15 ns per gene, one that is not a few), or starting a thread and
    // sizing its working arrays costs more than it saves.  The factors do not
    // depend on the blocks.
    constexpr double min_block_ns = 25'000.0;
    const double work = static_cast<double>(num_samples) * (10.0 * static_cast<double>(num_genes) + 100.0);
    std::uint32_t T = std::min(num_samples, num_threads);
    if (work < min_block_ns * T) T = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(work / min_block_ns));
    if (T <= 1) {
        // Serial pass on the calling thread, lock held.
        Workspace<E> w;
        w.size(num_genes);
        for (std::uint32_t i = 0; i < num_samples; ++i) out[i] = sample_factor(P, i, w);
    } else {
        // Parallel pass: proportional blocks of samples, one per logical
        // thread, bounds in 64-bit arithmetic.  Each OS thread of the team
        // sizes one workspace and reuses it for every block it runs.
        std::vector<Workspace<E>> workspaces(kf::team_size(T));
        std::vector<char> sized(workspaces.size(), 0);
        kf::parallel(T, [&](unsigned t, unsigned worker) {
            const kf::Range block = kf::block_range(num_samples, T, t);
            const auto end = t + 1 == T ? num_samples : static_cast<std::uint32_t>(block.end);
            Workspace<E>* w = &workspaces[worker];
            if (!sized[worker]) {
                w->size(num_genes);
                sized[worker] = 1;
            }
            for (auto i = static_cast<std::uint32_t>(block.begin); i < end; ++i) out[i] = sample_factor(P, i, *w);
        });
    }

    // Rescaling to geometric mean 1, then times the library sizes.
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < num_samples; ++i) sum = sum + logf(out[i]);
    const float minus_inverse = -1.0f / static_cast<float>(num_samples);
    const float scale = expf(minus_inverse * sum);
    for (std::uint32_t i = 0; i < num_samples; ++i) out[i] = scale * out[i];
    for (std::uint32_t i = 0; i < num_samples; ++i) out[i] = LibSize<L>::times(out[i], sizes[i]);
}

}  // namespace libscale
