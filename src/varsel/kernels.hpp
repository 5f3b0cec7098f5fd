// Kernels of varsel: per-gene mean, variance and stored-entry count, and
// per-gene clipped sums, over compressed-row and compressed-column count
// matrices.  module.cpp declares the Python-facing functions.
//
// Every offset, gene number and cell number is checked where the loop reads
// it (a branch that valid data never takes), so no input reads or writes
// outside the arrays given; errors are ValueErrors naming the array, the
// position and the bound.  Outputs are written only after every entry has
// been accumulated, so a failed call leaves them as they were.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "corekit/addends.hpp"
#include "corekit/capi.hpp"
#include "frame/checks.hpp"
#include "frame/kernel.hpp"
#include "varsel/arith.hpp"

namespace varsel {

using kf::byte_t;

// ---------------------------------------------------------------------------
// Bound corekit entries (set once at import, before any function exists).

inline corekit::capi::ThreadOffsets thread_offsets;

// Entry-balanced range of share t among T over the first `len` - 1 major
// items of `indptr`, clamped to them.
template <class I>
inline kf::Range thread_range(const I* indptr, std::uint64_t len, unsigned t, unsigned T) {
    kf::View<const I> v;
    v.ptr = indptr;
    v.shape[0] = static_cast<std::int64_t>(len);
    const corekit::capi::uint_pair p = thread_offsets.range(v, t, T);
    const std::uint64_t n = len - 1;
    const std::uint64_t e = std::min<std::uint64_t>(p.second, n);
    return {std::min<std::uint64_t>(p.first, e), e};
}

// Work of T shares cut into up to 16 parts per share, handed out one at a
// time to the workers that run the shares: part(c, w) runs once for every
// part c < K, w being the worker.  The sums are integers, so which worker
// adds which part does not change any result, while a worker held up (a busy
// machine, long rows) simply takes fewer parts.  A part that throws ends its
// worker's run with the error recorded in `err`; the others go on.
inline std::uint64_t part_count(unsigned T, std::uint64_t items) {
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>({std::uint64_t{T} * 16, items, UINT32_MAX}));
}
template <class F>
void run_parts(unsigned T, std::uint64_t K, kf::RegionError& err, F&& part) {
    std::atomic<std::uint64_t> next{0};
    kf::run_shares(T, err, [&](unsigned, unsigned w) {
        for (std::uint64_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < K;) part(c, w);
    });
}

// Threads worth starting for a pass over about `entries` stored entries in
// which every thread also fills and afterwards sums per-thread accumulators
// of `buffer_genes` genes: each thread gets at least kMinEntriesPerThread
// entries (a team costs tens of microseconds to start and to join, more on a
// busy machine), and at least kEntriesPerBufferGene entries for every gene of
// its buffers (zeroing a thread's buffers and adding them up afterwards costs
// about as much per gene as a few entries do).  All sums are exact integers,
// so the thread count never changes a result, only the time.
constexpr std::uint64_t kMinEntriesPerThread = std::uint64_t{1} << 16;
constexpr std::uint64_t kEntriesPerBufferGene = 8;
inline unsigned useful_threads(std::uint64_t requested, std::uint64_t entries, std::uint64_t buffer_genes = 0) {
    const std::uint64_t per = std::max(kMinEntriesPerThread, kEntriesPerBufferGene * buffer_genes);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(std::min(requested, entries / per), 1, UINT32_MAX));
}

// Stored entries in `listed` rows of a matrix of `rows` rows holding `entries`
// entries, at its mean row length (an estimate for the thread count only).
inline std::uint64_t entries_of_rows(std::uint64_t entries, std::uint64_t rows, std::uint64_t listed) {
    if (rows == 0) return 0;
    const double e = static_cast<double>(entries) / static_cast<double>(rows) * static_cast<double>(listed);
    return e < 0x1p63 ? static_cast<std::uint64_t>(e) : std::uint64_t{1} << 63;
}

// ---------------------------------------------------------------------------
// Argument checks

// Major items of a compressed matrix: len(indptr) - 1, which must fit the
// 32-bit numbers that rows, genes and work partitions use.
inline std::uint64_t major_items(std::size_t indptr_len) {
    if (indptr_len == 0) return 0;
    const std::uint64_t n = indptr_len - 1;
    if (KF_UNLIKELY(n > UINT32_MAX))
        throw std::invalid_argument("indptr holds " + std::to_string(indptr_len) +
                                    " offsets; at most 2**32 rows or columns are supported");
    return n;
}

[[noreturn]] inline void empty_indptr() {
    throw std::invalid_argument("indptr is empty: a compressed matrix needs at least one offset");
}

using kf::Entries;
using kf::readable_entries;

// ---------------------------------------------------------------------------
// Accumulators of the compressed-row kernels (one set per worker)

// Small values (integers below 2^8 after conversion, the usual counts) are
// added to one packed 64-bit word per gene, 8 bytes a gene, so the table of a
// worker stays in its core's cache: the squares in the low field, the values
// in the next and a tally above them (the entry count of the mean/variance
// sums, the entries above the limit of the clipped sums).  Each field keeps
// its top bit as a guard: a word whose guard is set after an addition is
// folded into the gene's exact sums by the end of its block of 8 entries.
// Before a block each field is below its guard, and 8 additions (v^2 < 2^16,
// v < 2^8, tally + 1) cannot carry past its top, so the fields never spill
// into each other.  Other values go to the exact sums directly.  All of this
// is integer arithmetic, so the totals are exactly those of entry-by-entry
// addition modulo 2^64 (2^32 for the counts).
constexpr std::uint64_t kSmall = 256;  // values below this take the packed word

template <int ValueShift, int TallyShift, int TallyBits>
struct PackedLayout {
    static constexpr int kValueShift = ValueShift, kTallyShift = TallyShift;
    static constexpr std::uint64_t kSquareMask = (std::uint64_t{1} << ValueShift) - 1;
    static constexpr std::uint64_t kValueMask = (std::uint64_t{1} << (TallyShift - ValueShift)) - 1;
    static constexpr std::uint64_t kTallyMask = (std::uint64_t{1} << TallyBits) - 1;
    static constexpr std::uint64_t kTallyOne = std::uint64_t{1} << TallyShift;
    static constexpr std::uint64_t kGuards = (std::uint64_t{1} << (ValueShift - 1)) |
                                             (std::uint64_t{1} << (TallyShift - 1)) |
                                             (std::uint64_t{1} << (TallyShift + TallyBits - 1));
    static_assert(ValueShift >= 21 && TallyShift - ValueShift >= 13 && TallyBits >= 5 && TallyShift + TallyBits <= 64);
    static std::uint64_t squares(std::uint64_t w) { return w & kSquareMask; }
    static std::uint64_t values(std::uint64_t w) { return (w >> ValueShift) & kValueMask; }
    static std::uint64_t tally(std::uint64_t w) { return (w >> TallyShift) & kTallyMask; }
    // v^2 + v * 2^ValueShift + extra for v < kSmall.
    [[gnu::always_inline]] static std::uint64_t word(std::uint64_t v, std::uint64_t extra) {
        return (v * v | v << ValueShift) + extra;
    }
    // word(t[k], extra) for the 8 values at t (each below kSmall).
    [[gnu::always_inline]] static void words8(const std::int32_t* t, std::uint64_t extra, std::uint64_t* out) {
#if defined(__AVX2__)
        const __m256i e = _mm256_set1_epi64x(static_cast<long long>(extra));
        for (int k = 0; k < 8; k += 4) {
            const __m256i v = _mm256_cvtepu32_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(t + k)));
            const __m256i w = _mm256_or_si256(_mm256_mul_epu32(v, v), _mm256_slli_epi64(v, ValueShift));
            _mm256_store_si256(reinterpret_cast<__m256i*>(out + k), _mm256_add_epi64(w, e));
        }
#else
        const __m128i e = _mm_set1_epi64x(static_cast<long long>(extra));
        for (int k = 0; k < 8; k += 2) {
            const __m128i v = _mm_cvtepu32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + k)));
            const __m128i w = _mm_or_si128(_mm_mul_epu32(v, v), _mm_slli_epi64(v, ValueShift));
            _mm_store_si128(reinterpret_cast<__m128i*>(out + k), _mm_add_epi64(w, e));
        }
#endif
    }
};

// Folds the words of genes[0..8) whose guard is set (after a block of 8
// packed additions) into the exact sums of the accumulator set.
template <class Acc, class I>
[[gnu::noinline]] void fold_guarded8(Acc& acc, const I* genes) {
    for (int k = 0; k < 8; ++k) {
        const std::uint32_t g = static_cast<std::uint32_t>(genes[k]);
        if (acc.hot[g] & Acc::P::kGuards) acc.fold(g);
    }
}

// Per-gene sum, sum of squares (both modulo 2^64) and entry count (modulo
// 2^32).  Packed words: squares in bits 0-31, values in 32-51, count in 52-63.
struct alignas(64) MeanVarAcc {  // workers' sets sit side by side: one cache line each at least
    using P = PackedLayout<32, 52, 12>;
    std::vector<std::uint64_t> hot;  // packed words
    std::vector<SumPair> sums;
    std::vector<std::uint32_t> counts;

    void size(std::uint64_t G) {
        hot.assign(G, 0u);
        sums.assign(G, SumPair{0, 0});
        counts.assign(G, 0u);
    }
    bool sized(std::uint64_t G) const { return hot.size() == G && sums.size() == G && counts.size() == G; }

    [[gnu::always_inline]] void add(std::uint64_t v, std::uint64_t g) {
        if (v < kSmall) {
            std::uint64_t& w = hot[g];
            w += P::word(v, P::kTallyOne);
            if (KF_UNLIKELY(w & P::kGuards)) fold(g);
        } else {
            sums[g].s += v;
            sums[g].q += v * v;
            counts[g] += 1;
        }
    }
    template <class I>
    [[gnu::always_inline]] void add_small8(const std::int32_t* t, const I* genes) {
        alignas(32) std::uint64_t d[8];
        P::words8(t, P::kTallyOne, d);
        std::uint64_t* h = hot.data();
        std::uint64_t seen = 0;
        for (int k = 0; k < 8; ++k) {
            std::uint64_t& w = h[static_cast<std::uint32_t>(genes[k])];
            const std::uint64_t x = w + d[k];
            w = x;
            seen |= x;
        }
        if (KF_UNLIKELY(seen & P::kGuards)) fold_guarded8(*this, genes);
    }
    void fold(std::uint64_t g) {
        const std::uint64_t w = hot[g];
        sums[g].s += P::values(w);
        sums[g].q += P::squares(w);
        counts[g] += static_cast<std::uint32_t>(P::tally(w));
        hot[g] = 0;
    }
    // Totals of gene g, the packed part included.
    std::uint64_t sum(std::uint64_t g) const { return sums[g].s + P::values(hot[g]); }
    std::uint64_t sum_of_squares(std::uint64_t g) const { return sums[g].q + P::squares(hot[g]); }
    std::uint32_t count(std::uint64_t g) const { return counts[g] + static_cast<std::uint32_t>(P::tally(hot[g])); }
};

// Per-gene clipped sums: entries above the gene's limit count in n, the
// others add to the sums.  Packed words: squares in bits 0-26, values in
// 27-42, entries above the limit in 43-54, and in 55-63 the gene's threshold
// for small values, which the additions never reach: the smallest v >= 0
// whose float32 image lies above the limit, 256 when no v < 256 does (also
// for a NaN limit).  An entry thus reads one word for both its comparison
// and its addition.  The limits are the call's one copy of clip_val, shared
// by every worker.
struct ClipExact {
    SumPair sums;
    std::uint64_t n;
};

inline std::uint64_t small_threshold(float c) {
    if (c != c) return kSmall;  // NaN: no value lies above
    if (c < 0.0f) return 0;     // every value (0 > c too)
    if (c >= static_cast<float>(kSmall - 1)) return kSmall;
    return static_cast<std::uint64_t>(static_cast<std::int32_t>(c)) + 1;  // c in [0, 255): floor(c) + 1
}

struct alignas(64) ClipAcc {
    using P = PackedLayout<27, 43, 12>;
    static constexpr int kThresholdShift = 55;
    static constexpr std::uint64_t kThresholdMask = ~std::uint64_t{0} << kThresholdShift;
    static_assert(P::kTallyShift + 12 <= kThresholdShift && (kSmall >> (64 - kThresholdShift)) == 0);
    std::vector<std::uint64_t> hot;  // packed words
    std::vector<ClipExact> exact;
    const float* limits = nullptr;  // G limits

    void size(const float* shared_limits, std::uint64_t G) {
        hot.resize(G);
        exact.assign(G, ClipExact{SumPair{0, 0}, 0});
        limits = shared_limits;
        for (std::uint64_t g = 0; g < G; ++g) hot[g] = small_threshold(limits[g]) << kThresholdShift;
    }
    bool sized(std::uint64_t G) const { return hot.size() == G; }

    [[gnu::always_inline]] void add(std::uint64_t v, std::uint64_t g) {
        if (v < kSmall) {
            std::uint64_t& w = hot[g];
            w += v >= (w >> kThresholdShift) ? P::kTallyOne : P::word(v, 0);
            if (KF_UNLIKELY(w & P::kGuards)) fold(g);
        } else {
            ClipExact& x = exact[g];
            clip_accumulate(v, limits[g], x.n, x.sums);
        }
    }
    template <class I>
    [[gnu::always_inline]] void add_small8(const std::int32_t* t, const I* genes) {
        alignas(32) std::uint64_t d[8];
        P::words8(t, 0, d);
        std::uint64_t* h = hot.data();
        std::uint64_t seen = 0;
        for (int k = 0; k < 8; ++k) {
            std::uint64_t& w = h[static_cast<std::uint32_t>(genes[k])];
            const std::uint64_t old = w;
            const std::uint64_t add = static_cast<std::uint64_t>(static_cast<std::uint32_t>(t[k])) >= (old >> kThresholdShift)
                                    ? P::kTallyOne
                                    : d[k];
            const std::uint64_t x = old + add;
            w = x;
            seen |= x;
        }
        if (KF_UNLIKELY(seen & P::kGuards)) fold_guarded8(*this, genes);
    }
    void fold(std::uint64_t g) {
        const std::uint64_t w = hot[g];
        exact[g].sums.s += P::values(w);
        exact[g].sums.q += P::squares(w);
        exact[g].n += P::tally(w);
        hot[g] = w & kThresholdMask;
    }
    std::uint64_t n(std::uint64_t g) const { return exact[g].n + P::tally(hot[g]); }
    std::uint64_t s(std::uint64_t g) const { return exact[g].sums.s + P::values(hot[g]); }
    std::uint64_t s2(std::uint64_t g) const { return exact[g].sums.q + P::squares(hot[g]); }
};

// ---------------------------------------------------------------------------
// Compressed-row visits

// Blocks of 8 stored entries: the gene numbers (low 32 bits of each element)
// are checked together through their maximum, and blocks whose values are
// all integers in [0, 2^8) after conversion take the accumulators' packed
// route; both are plain integer steps, so every level gives the same bits as
// the one-at-a-time rule.
constexpr std::uint64_t kBlock = 8;

inline __m128i load_low4(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load_low4(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load_low4(const std::int64_t* p) { return corekit::low_halves(p); }

// The 8 gene numbers of a private copy `p` of a block of indices (low 32
// bits of each element), stored to `genes`; true when all are at most `last`
// (= G - 1).  The block then indexes with `genes`, which holds what was
// checked.
template <class I>
inline bool load_genes8(const I* p, __m128i last, std::uint32_t* genes) {
    const __m128i a = load_low4(p), b = load_low4(p + 4);
    _mm_store_si128(reinterpret_cast<__m128i*>(genes), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(genes + 4), b);
    const __m128i m = _mm_max_epu32(_mm_max_epu32(a, b), last);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(m, last)) == 0xFFFF;
}

// The accumulator values of 8 stored values, when every one is an integer in
// [0, 2^8) after conversion (floating values in [0, 2^8) truncated); false
// sends the block to the one-at-a-time rule.
template <class A>
inline bool values8_small(const A*, std::int32_t*) {
    return false;  // 64-bit integers
}
template <class U>
inline bool values8_small_u32(const U* p, std::int32_t* t) {
    const __m128i a = load_low4(p), b = load_low4(p + 4);
    const __m128i limit = _mm_set1_epi32(0xFF);
    const __m128i m = _mm_max_epu32(_mm_max_epu32(a, b), limit);  // unsigned: negatives are large
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(m, limit)) != 0xFFFF) return false;
    _mm_store_si128(reinterpret_cast<__m128i*>(t), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(t + 4), b);
    return true;
}
inline bool values8_small(const std::int32_t* p, std::int32_t* t) { return values8_small_u32(p, t); }
inline bool values8_small(const std::uint32_t* p, std::int32_t* t) { return values8_small_u32(p, t); }
inline bool values8_small(const float* p, std::int32_t* t) {
    const __m128 zero = _mm_setzero_ps(), limit = _mm_set1_ps(0x1p8f);
    const __m128 x0 = _mm_loadu_ps(p), x1 = _mm_loadu_ps(p + 4);
    const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(x0, zero), _mm_cmplt_ps(x0, limit)),
                                 _mm_and_ps(_mm_cmpge_ps(x1, zero), _mm_cmplt_ps(x1, limit)));  // false for NaN
    if (_mm_movemask_ps(ok) != 0xF) return false;
    _mm_store_si128(reinterpret_cast<__m128i*>(t), _mm_cvttps_epi32(x0));
    _mm_store_si128(reinterpret_cast<__m128i*>(t + 4), _mm_cvttps_epi32(x1));
    return true;
}
inline bool values8_small(const double* p, std::int32_t* t) {
    const __m128d zero = _mm_setzero_pd(), limit = _mm_set1_pd(0x1p8);
    __m128d x[4];
    __m128d ok = _mm_castsi128_pd(_mm_set1_epi32(-1));
    for (int k = 0; k < 4; ++k) {
        x[k] = _mm_loadu_pd(p + 2 * k);
        ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(x[k], zero), _mm_cmplt_pd(x[k], limit)));
    }
    if (_mm_movemask_pd(ok) != 0x3) return false;
    _mm_store_si128(reinterpret_cast<__m128i*>(t), _mm_unpacklo_epi64(_mm_cvttpd_epi32(x[0]), _mm_cvttpd_epi32(x[1])));
    _mm_store_si128(reinterpret_cast<__m128i*>(t + 4),
                    _mm_unpacklo_epi64(_mm_cvttpd_epi32(x[2]), _mm_cvttpd_epi32(x[3])));
    return true;
}

// Stored entries [b, e) of a compressed-row matrix, each gene number checked
// against G before anything is added for it.
template <class A, class I, class Acc>
inline void add_entries(const A* data, const I* indices, std::uint64_t b, std::uint64_t e, std::uint32_t G,
                        Acc& acc) {
    std::uint64_t j = b;
    if (G != 0 && e > b) {
        const __m128i last = _mm_set1_epi32(static_cast<int>(G - 1));
        for (; e - j >= kBlock; j += kBlock) {
            // Checked, used and reported from one copy: another thread may
            // rewrite indices meanwhile.
            alignas(16) I block[kBlock];
            kf::copy_block(block, indices + j);
            alignas(16) std::uint32_t genes[kBlock];
            if (KF_UNLIKELY(!load_genes8(block, last, genes)))
                kf::report_bad_index(genes, 0, kBlock, G, "indices", "num_dataset_genes", "genes", j);
            alignas(16) std::int32_t t[kBlock];
            if (values8_small(data + j, t)) {
                acc.add_small8(t, genes);
            } else {
                for (std::uint64_t k = 0; k < kBlock; ++k) acc.add(to_accumulator_value(data[j + k]), genes[k]);
            }
        }
    }
    for (; j < e; ++j) {
        const std::uint64_t g =
            kf::checked_index(static_cast<std::uint32_t>(indices[j]), G, "indices", j, "num_dataset_genes", "genes");
        acc.add(to_accumulator_value(data[j]), g);
    }
}

struct RowMatrix {
    std::uint64_t rows;  // len(indptr) - 1
    Entries entries;
};

template <class A, class I, class Acc>
inline void add_row(const A* data, const I* indices, const I* indptr, const RowMatrix& m, std::uint64_t row,
                    std::uint32_t G, Acc& acc) {
    const kf::Range r = kf::checked_extent(indptr, row, m.entries.count, "indptr", m.entries.name);
    add_entries(data, indices, r.begin, r.end, G, acc);
}

// Selected rows are scattered through the matrix, so the processor's own
// prefetch starts anew at each; the first lines of a row a few positions
// ahead are requested early.  Only a cell number and offset that pass the
// checks are used (the row itself is checked again when its turn comes).
constexpr std::uint64_t kAheadRows = 2;
constexpr std::uint64_t kAheadBytes = 512;
template <class A, class I>
[[gnu::always_inline]] inline void prefetch_row(const A* data, const I* indices, const I* indptr, const RowMatrix& m,
                                                std::int64_t listed) {
    const std::uint64_t cell = static_cast<std::uint32_t>(listed);
    if (cell >= m.rows) return;
    const std::uint64_t b = kf::as_offset(indptr[cell]);
    if (b >= m.entries.count) return;
    for (std::uint64_t k = 0; k < kAheadBytes; k += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(data + b) + k, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(indices + b) + k, _MM_HINT_T0);
    }
}

// The rows listed at positions [p0, p1) of cell_indices (low 32 bits of each).
template <class A, class I, class Acc>
inline void add_cells(const A* data, const I* indices, const I* indptr, const RowMatrix& m,
                      const std::int64_t* cell_indices, std::uint64_t p0, std::uint64_t p1, std::uint32_t G,
                      Acc& acc) {
    for (std::uint64_t p = p0; p < p1; ++p) {
        const std::uint64_t cell = kf::checked_index(static_cast<std::uint32_t>(cell_indices[p]), m.rows,
                                                     "cell_indices", p, "the rows of indptr", "rows");
        if (p + kAheadRows < p1) prefetch_row(data, indices, indptr, m, cell_indices[p + kAheadRows]);
        add_row(data, indices, indptr, m, cell, G, acc);
    }
}

// Sums the accumulator sets of the workers that took a part (integer sums, so
// the grouping of parts into workers does not matter) for genes [g0, g1).
template <class Finish>
inline void reduce_mean_var(const std::vector<const MeanVarAcc*>& ran, std::uint64_t g0, std::uint64_t g1,
                            Finish&& finish) {
    for (std::uint64_t g = g0; g < g1; ++g) {
        std::uint64_t s = 0, q = 0;
        std::uint32_t c = 0;
        for (const MeanVarAcc* w : ran) {
            s += w->sum(g);
            q += w->sum_of_squares(g);
            c += w->count(g);
        }
        finish(g, s, q, c);
    }
}

// ---------------------------------------------------------------------------
// gene_mean_and_variance_csr

template <class V, class I>
void mean_var_csr(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                  kf::View<const std::int64_t> cell_indices, std::uint64_t num_cells, std::uint32_t G,
                  kf::View<float> mean, kf::View<float> var, kf::View<std::uint32_t> nonzero_count,
                  std::uint32_t num_threads) {
    using A = acc_elem_t<V>;
    const A* d = reinterpret_cast<const A*>(data.ptr);
    kf::require_len("mean", mean.len(), G, "genes of num_dataset_genes");
    kf::require_len("var", var.len(), G, "genes of num_dataset_genes");
    kf::require_len("nonzero_count", nonzero_count.len(), G, "genes of num_dataset_genes");
    const MeanVarFactors f(num_cells);
    const bool selected = cell_indices.len() != 0;
    const RowMatrix m{major_items(indptr.len()), readable_entries(data.len(), indices.len())};
    std::uint64_t M;  // work items: selected cells, or stored entries
    if (selected) {
        kf::require_len("cell_indices", cell_indices.len(), num_cells, "positions that num_cells selects");
        M = num_cells;
    } else {
        kf::require_len("data", data.len(), indices.len(), "stored entries of indices");
        M = indices.len();
    }
    auto visit = [&](MeanVarAcc& acc, std::uint64_t i0, std::uint64_t i1) {
        if (selected) add_cells(d, indices.ptr, indptr.ptr, m, cell_indices.ptr, i0, i1, G, acc);
        else add_entries(d, indices.ptr, i0, i1, G, acc);
    };
    auto finish = [&](std::uint64_t g, std::uint64_t s, std::uint64_t q, std::uint32_t c) {
        mean[g] = f.mean(s);
        var[g] = f.var(s, q);
        nonzero_count[g] = c;
    };

    const std::uint64_t T = std::min<std::uint64_t>(num_threads, M);
    if (T > 1 && G == 0) return;  // nothing to write; no entry may be visited
    // Stored entries the pass reads: every entry, or the selected rows' share
    // of them at the matrix's mean row length.
    const std::uint64_t entries = selected ? entries_of_rows(m.entries.count, m.rows, M) : M;
    const unsigned shares = T <= 1 ? 1 : useful_threads(T, entries, G);
    if (shares == 1) {  // one set of accumulators, on the calling thread
        MeanVarAcc acc;
        acc.size(G);
        auto pass = [&] {
            visit(acc, 0, M);
            for (std::uint64_t g = 0; g < G; ++g) finish(g, acc.sum(g), acc.sum_of_squares(g), acc.count(g));
        };
        if (T <= 1) {
            kf::wrap_buffer(acc.sums);  // no genes: no storage to work in
            pass();
            std::fill(nonzero_count.begin() + G, nonzero_count.end(), 0u);
        } else {
            kf::Unlocked nogil;
            pass();
        }
        return;
    }

    std::vector<MeanVarAcc> workers(kf::team_size(shares));
    kf::RegionError err;
    {
        kf::Unlocked nogil;
        const std::uint64_t K = part_count(shares, M);
        run_parts(shares, K, err, [&](std::uint64_t c, unsigned w) {
            if (!workers[w].sized(G)) workers[w].size(G);
            const kf::Range r = kf::chunk_range(M, K, c);
            visit(workers[w], r.begin, r.end);
        });
        if (!err.failed()) {
            kf::RegionError none;  // the reduction cannot fail
            const unsigned genes_shares = std::min<unsigned>(shares, G);  // shares past the genes hold nothing
            std::vector<const MeanVarAcc*> ran;  // the workers that took a part
            for (const auto& w : workers)
                if (w.sized(G)) ran.push_back(&w);
            kf::run_shares(genes_shares, none, [&](unsigned t) {
                const kf::Range r = kf::static_range(G, genes_shares, t);
                reduce_mean_var(ran, r.begin, r.end, finish);
            });
        }
    }
    err.raise_if_failed();
}

// ---------------------------------------------------------------------------
// Compressed-column visits

// One column's entries [b, e): unmasked, every entry counts; masked, only
// entries whose cell has a non-zero mask byte.  `Cell` turns an `indices`
// element into the cell number that is checked and looked up.  add(v, keep)
// takes keep = all ones for an entry that counts and 0 for one that does not,
// so that a mask selecting cells at random costs no mispredicted branches.
template <class A, class I, class Cell, class Add>
inline void column_entries(const A* data, const I* indices, const byte_t* cell_mask, std::uint64_t mask_len,
                           std::uint64_t b, std::uint64_t e, Cell cell_of, Add&& add) {
    if (mask_len == 0) {
        for (std::uint64_t j = b; j < e; ++j) add(to_accumulator_value(data[j]), ~std::uint64_t{0});
        return;
    }
    for (std::uint64_t j = b; j < e; ++j) {
        const std::uint64_t cell = kf::checked_index(cell_of(indices[j]), mask_len, "indices", j, "cell_mask", "cells");
        add(to_accumulator_value(data[j]), std::uint64_t{0} - static_cast<std::uint64_t>(cell_mask[cell] != 0));
    }
}

// Runs columns(g0, g1) over the G columns: on the calling thread for T <= 1,
// else, with the interpreter lock released, on the threads worth starting for
// the matrix's stored entries, which take entry-balanced parts of the first
// G + 1 offsets.  Each column is computed from its own entries alone and
// stored once, so the results do not depend on the parts.
template <class I, class Columns>
inline void over_columns(const I* indptr, std::uint64_t G, std::uint64_t entries, std::uint32_t num_threads,
                         Columns&& columns) {
    const std::uint64_t T = std::min<std::uint64_t>(num_threads, G);
    if (T <= 1) {
        columns(0, G);
        return;
    }
    const unsigned shares = useful_threads(T, entries);
    const std::uint64_t K = part_count(shares, G);
    kf::RegionError err;
    {
        kf::Unlocked nogil;
        run_parts(shares, K, err, [&](std::uint64_t c, unsigned) {
            const kf::Range r = thread_range(indptr, G + 1, static_cast<unsigned>(c), static_cast<unsigned>(K));
            columns(r.begin, r.end);
        });
    }
    err.raise_if_failed();
}

// ---------------------------------------------------------------------------
// gene_mean_and_variance_csc

template <class V, class I>
void mean_var_csc(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                  kf::View<byte_t> cell_mask, std::uint64_t num_cells, std::uint32_t G, kf::View<float> mean,
                  kf::View<float> var, kf::View<std::uint32_t> nonzero_count, std::uint32_t num_threads) {
    using A = acc_elem_t<V>;
    const A* d = reinterpret_cast<const A*>(data.ptr);
    if (indptr.len() == 0) empty_indptr();
    kf::require_len("indptr", indptr.len(), std::uint64_t{G} + 1, "offsets of num_dataset_genes columns");
    kf::require_len("mean", mean.len(), G, "genes of num_dataset_genes");
    kf::require_len("var", var.len(), G, "genes of num_dataset_genes");
    kf::require_len("nonzero_count", nonzero_count.len(), G, "genes of num_dataset_genes");
    const std::uint64_t mask_len = cell_mask.len();
    const Entries entries = mask_len ? readable_entries(data.len(), indices.len()) : Entries{data.len(), "data"};

    std::vector<SumPair> sums(G, SumPair{0, 0});
    kf::wrap_buffer(sums);  // no genes: no storage to work in
    std::vector<std::uint32_t> counts(G, 0u);
    const MeanVarFactors f(num_cells);

    over_columns(indptr.ptr, G, entries.count, num_threads, [&](std::uint64_t g0, std::uint64_t g1) {
        for (std::uint64_t g = g0; g < g1; ++g) {
            const kf::Range r = kf::checked_extent(indptr.ptr, g, entries.count, "indptr", entries.name);
            std::uint64_t s = 0, q = 0, c = 0;
            column_entries(d, indices.ptr, cell_mask.ptr, mask_len, r.begin, r.end,
                           [](I x) { return x; },  // full width, int32 sign-extended
                           [&](std::uint64_t v, std::uint64_t keep) {
                               s += v & keep;
                               q += (v * v) & keep;
                               c += keep & 1;
                           });
            sums[g] = SumPair{s, q};
            counts[g] = static_cast<std::uint32_t>(c);
        }
    });
    for (std::uint64_t g = 0; g < G; ++g) {
        mean[g] = f.mean(sums[g].s);
        var[g] = f.var(sums[g].s, sums[g].q);
        nonzero_count[g] = counts[g];
    }
}

// ---------------------------------------------------------------------------
// clipped_sum_csr

template <class V, class I>
void clipped_csr(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr, std::uint64_t num_cells,
                 std::uint32_t G, kf::View<const std::int64_t> cell_indices, kf::View<const float> clip_val,
                 kf::View<float> batch_counts_sum, kf::View<float> squared_batch_counts_sum,
                 std::uint32_t num_threads) {
    using A = acc_elem_t<V>;
    const A* d = reinterpret_cast<const A*>(data.ptr);
    kf::require_len("clip_val", clip_val.len(), G, "genes of num_dataset_genes");
    kf::require_len("batch_counts_sum", batch_counts_sum.len(), G, "genes of num_dataset_genes");
    kf::require_len("squared_batch_counts_sum", squared_batch_counts_sum.len(), G, "genes of num_dataset_genes");
    const bool selected = cell_indices.len() != 0;
    const RowMatrix m{major_items(indptr.len()), readable_entries(data.len(), indices.len())};
    // The limits, copied before any output is written: outputs that overlap
    // clip_val then change no limit still to be read, and race with no thread.
    const std::vector<float> limits(clip_val.ptr, clip_val.ptr + G);
    auto finish = [&](std::uint64_t g, std::uint64_t n, std::uint64_t s, std::uint64_t s2) {
        const ClippedOut o = clipped_outputs(n, s, s2, limits[g]);
        batch_counts_sum[g] = o.sum;
        squared_batch_counts_sum[g] = o.squared_sum;
    };

    // Without a selection num_cells counts rows of the matrix, on every path
    // (the single-thread path sums rows 0 .. num_cells - 1, the parallel one
    // every row), and the thread count is bounded by the rows read.
    if (!selected && KF_UNLIKELY(num_cells > m.rows))
        kf::throw_short("indptr", indptr.len(), num_cells == UINT64_MAX ? num_cells : num_cells + 1,
                        "offsets of the num_cells rows");
    const std::uint64_t T = std::min<std::uint64_t>(num_threads, num_cells);
    if (T > 1) {
        if (G == 0) return;  // nothing to write; no entry may be visited
        if (selected)
            kf::require_len("cell_indices", cell_indices.len(), num_cells, "positions that num_cells selects");
    }
    const std::uint64_t entries = selected ? entries_of_rows(m.entries.count, m.rows, num_cells) : m.entries.count;
    const unsigned shares = T <= 1 ? 1 : useful_threads(T, entries, G);
    if (shares == 1) {  // one set of accumulators, on the calling thread
        ClipAcc acc;
        acc.size(limits.data(), G);
        // The rows each path visits: the single-thread path every listed
        // position, or rows 0 .. num_cells - 1; the parallel one positions
        // 0 .. num_cells - 1, or every row.
        const std::uint64_t positions = T <= 1 ? cell_indices.len() : num_cells;
        const std::uint64_t rows = T <= 1 ? num_cells : m.rows;
        auto pass = [&] {
            if (selected) {
                add_cells(d, indices.ptr, indptr.ptr, m, cell_indices.ptr, 0, positions, G, acc);
            } else {
                for (std::uint64_t row = 0; row < rows; ++row) add_row(d, indices.ptr, indptr.ptr, m, row, G, acc);
            }
            for (std::uint64_t g = 0; g < G; ++g) finish(g, acc.n(g), acc.s(g), acc.s2(g));
        };
        if (T <= 1) {
            kf::wrap_buffer(acc.hot);  // no genes: no storage to work in
            pass();
        } else {
            kf::Unlocked nogil;
            pass();
        }
        return;
    }
    std::vector<ClipAcc> workers(kf::team_size(shares));
    kf::RegionError err;
    {
        kf::Unlocked nogil;
        const std::uint64_t K = part_count(shares, selected ? num_cells : m.rows);
        run_parts(shares, K, err, [&](std::uint64_t c, unsigned w) {
            ClipAcc& acc = workers[w];
            if (!acc.sized(G)) acc.size(limits.data(), G);
            if (selected) {
                const kf::Range r = kf::chunk_range(num_cells, K, c);
                add_cells(d, indices.ptr, indptr.ptr, m, cell_indices.ptr, r.begin, r.end, G, acc);
            } else {
                const kf::Range r =
                    thread_range(indptr.ptr, indptr.len(), static_cast<unsigned>(c), static_cast<unsigned>(K));
                for (std::uint64_t row = r.begin; row < r.end; ++row)
                    add_row(d, indices.ptr, indptr.ptr, m, row, G, acc);
            }
        });
        if (!err.failed()) {
            kf::RegionError none;  // the reduction cannot fail
            const unsigned genes_shares = std::min<unsigned>(shares, G);  // shares past the genes hold nothing
            std::vector<const ClipAcc*> ran;  // the workers that took a part
            for (const auto& w : workers)
                if (w.sized(G)) ran.push_back(&w);
            kf::run_shares(genes_shares, none, [&](unsigned t) {
                const kf::Range r = kf::static_range(G, genes_shares, t);
                for (std::uint64_t g = r.begin; g < r.end; ++g) {
                    std::uint64_t n = 0, s = 0, s2 = 0;
                    for (const ClipAcc* w : ran) {
                        n += w->n(g);
                        s += w->s(g);
                        s2 += w->s2(g);
                    }
                    finish(g, n, s, s2);
                }
            });
        }
    }
    err.raise_if_failed();
}

// ---------------------------------------------------------------------------
// clipped_sum_csc

template <class V, class I>
void clipped_csc(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                 kf::View<byte_t> cell_mask, kf::View<const float> clip_val, kf::View<float> batch_counts_sum,
                 kf::View<float> squared_batch_counts_sum, std::uint32_t num_threads) {
    using A = acc_elem_t<V>;
    const A* d = reinterpret_cast<const A*>(data.ptr);
    if (indptr.len() == 0) empty_indptr();
    const std::uint64_t G = major_items(indptr.len());
    kf::require_len("clip_val", clip_val.len(), G, "gene columns of indptr");
    kf::require_len("batch_counts_sum", batch_counts_sum.len(), G, "gene columns of indptr");
    kf::require_len("squared_batch_counts_sum", squared_batch_counts_sum.len(), G, "gene columns of indptr");
    const std::uint64_t mask_len = cell_mask.len();
    const Entries entries = mask_len ? readable_entries(data.len(), indices.len()) : Entries{data.len(), "data"};

    // Each column's outputs, computed with its limit while no output has
    // been written yet (outputs may overlap clip_val), stored once at the end.
    std::vector<ClippedOut> outs(G, ClippedOut{0.0f, 0.0f});
    kf::wrap_buffer(outs);  // no genes: no storage to work in

    over_columns(indptr.ptr, G, entries.count, num_threads, [&](std::uint64_t g0, std::uint64_t g1) {
        for (std::uint64_t g = g0; g < g1; ++g) {
            const kf::Range r = kf::checked_extent(indptr.ptr, g, entries.count, "indptr", entries.name);
            const float c = clip_val[g];
            std::uint64_t n = 0;
            SumPair column{0, 0};
            column_entries(d, indices.ptr, cell_mask.ptr, mask_len, r.begin, r.end,
                           [](I x) { return static_cast<std::uint32_t>(x); },  // low 32 bits
                           [&](std::uint64_t v, std::uint64_t keep) {
                               // clip_accumulate for a counted entry, nothing otherwise
                               const std::uint64_t above =
                                   std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<float>(v) > c);
                               n += keep & above & 1;
                               const std::uint64_t summed = keep & ~above;
                               column.s += v & summed;
                               column.q += (v * v) & summed;
                           });
            outs[g] = clipped_outputs(n, column.s, column.q, c);
        }
    });
    for (std::uint64_t g = 0; g < G; ++g) {
        batch_counts_sum[g] = outs[g].sum;
        squared_batch_counts_sum[g] = outs[g].squared_sum;
    }
}

}  // namespace varsel
