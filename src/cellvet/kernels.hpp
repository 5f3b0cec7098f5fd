// Per-cell quality metrics and masks of compressed-row and compressed-column
// count matrices: the arithmetic shared by all of cellvet's kernels, and the
// kernels themselves.  module.cpp declares the Python-facing functions.
#pragma once

#include <atomic>
#include <cmath>
#include <immintrin.h>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "corekit/addends.hpp"
#include "corekit/capi.hpp"
#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace cellvet {

using kf::byte_t;

// ---------------------------------------------------------------------------
// Bound corekit entries (set once at import, before any function exists).

inline corekit::capi::ThreadOffsets thread_offsets;

// Entry-balanced range of share t among T over the major axis of `indptr`.
template <class I>
inline corekit::capi::uint_pair thread_range(const kf::View<const I>& indptr, unsigned t, unsigned T) {
    return thread_offsets.range(indptr, t, T);
}

// ---------------------------------------------------------------------------
// Arithmetic

// How stored values enter the uint32 totals (shared with grpstat's sums).
using kf::raw_t;
using corekit::addend;
using corekit::addends8;
using corekit::addends8_scalar;
using corekit::raw_ptr;
using corekit::widen;

// Mitochondrial fraction: both totals rounded to float32, one float32 division.
inline float mito_fraction_of(std::uint32_t mt_sum, std::uint32_t row_sum) {
    return static_cast<float>(mt_sum) / static_cast<float>(row_sum);
}

// Mask rule: a cell passes when its total is not zero and its fraction does
// not exceed the limit; a NaN limit therefore passes no cell.
inline byte_t passes(std::uint32_t row_sum, std::uint32_t mt_sum, float max_mito_fraction) {
    return (row_sum != 0 && mito_fraction_of(mt_sum, row_sum) <= max_mito_fraction) ? 1 : 0;
}

// Number of major items (rows or gene columns): len(indptr) - 1 in unsigned
// 32-bit arithmetic; an empty indptr means no items at all.
inline std::uint32_t major_count32(std::size_t indptr_len) {
    return indptr_len == 0 ? 0u : static_cast<std::uint32_t>(indptr_len - 1);
}
inline std::uint64_t major_count64(std::size_t indptr_len) {
    return indptr_len == 0 ? 0u : static_cast<std::uint64_t>(indptr_len - 1);
}

// ---------------------------------------------------------------------------
// Team size by the work

// Each share of a region should hold at least this much work (in estimated
// nanoseconds at one thread), or starting and joining its thread costs more
// than it saves; results never depend on the number of shares.
inline constexpr double min_share_ns = 25'000.0;

// Shares worth running for `work_ns` of work, at most T (T >= 1).
inline std::uint32_t shares_for(std::uint32_t T, double work_ns) {
    const double worth = work_ns / min_share_ns;
    return worth >= T ? T : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(worth));
}

// Stored entries that indptr announces (0 when it announces none or
// nonsense): an estimate of the work only, never used to address anything.
template <class I>
inline double announced_entries(const kf::View<const I>& indptr, std::uint64_t readable) {
    if (indptr.len() == 0) return 0.0;
    const std::int64_t last = static_cast<std::int64_t>(indptr[indptr.len() - 1]);
    return last <= 0 ? 0.0 : static_cast<double>(std::min<std::uint64_t>(static_cast<std::uint64_t>(last), readable));
}

// Estimated work of the compressed-row totals at one thread.
template <class I>
inline double row_totals_ns(const kf::View<const I>& indptr, std::uint64_t readable, std::uint64_t rows) {
    return 0.6 * announced_entries(indptr, readable) + 3.0 * static_cast<double>(rows);
}

// Shares of the compressed-column totals by gene columns: enough work per
// share, and no more shares than the entries repay.  Each share's
// accumulators cover every cell, and zeroing them and adding them up is
// memory traffic that grows with the shares while the entries per share
// shrink: measured, a share pays for itself from about one entry per cell
// on (fewer, and two or four shares ran slower than one).
template <class I>
inline std::uint32_t column_shares(std::uint32_t T, const kf::View<const I>& indptr, std::uint64_t readable,
                                   std::uint64_t num_cells) {
    const double entries = announced_entries(indptr, readable), cells = static_cast<double>(num_cells);
    const std::uint32_t by_work = shares_for(T, entries + 2.0 * cells);
    const double repaid = cells > 0 ? entries / cells : static_cast<double>(T);
    return repaid >= by_work ? by_work : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(repaid));
}

// Fewer entries than cells, and accumulators over all cells well beyond a
// core's cache: the shares split the cells instead of the gene columns (see
// column_totals_by_cells), as many as the work repays.  0 when the columns
// are split.
template <class I>
inline std::uint32_t cell_block_shares(std::uint32_t T, const kf::View<const I>& indptr, std::uint64_t readable,
                                       std::uint64_t num_cells, std::size_t acc_bytes) {
    const double entries = announced_entries(indptr, readable), cells = static_cast<double>(num_cells);
    if (entries >= cells || cells * static_cast<double>(acc_bytes) < 2.0 * (1 << 20)) return 0;
    return shares_for(T, 5.0 * entries + 3.0 * cells);
}

// ---------------------------------------------------------------------------
// Argument checks (O(1) per call, before anything is written)

using kf::require_len;

// The stored entries every offset must stay within: the shorter of data and
// indices, with the name of that array for messages.
using kf::Entries;
using kf::readable_entries;

// The stored entries that indptr announces must exist: indices (and data,
// where read) hold at least indptr[last] elements, and a per-gene mask read by
// gene number cannot be empty while there are entries.
template <class I>
inline void require_entries(const kf::View<const I>& indptr, std::size_t data_len, std::size_t indices_len,
                            bool reads_data, const kf::View<byte_t>* mt_genes = nullptr) {
    if (indptr.len() == 0) return;
    const std::int64_t total = static_cast<std::int64_t>(indptr[indptr.len() - 1]);
    if (total <= 0) return;
    const auto need = static_cast<std::uint64_t>(total);
    if (reads_data) require_len("data", data_len, need, "stored entries that indptr announces");
    require_len("indices", indices_len, need, "stored entries that indptr announces");
    if (mt_genes && mt_genes->len() == 0)
        throw std::invalid_argument("mt_genes is empty while the matrix has stored entries");
}

// An output written while the inputs are still read must not share memory
// with any of them.
template <class O, class I>
inline void require_apart(const kf::View<O>& out, const char* out_name, const kf::View<const I>& indices,
                          const kf::View<const I>& indptr) {
    kf::require_disjoint(out, out_name, indices, "indices");
    kf::require_disjoint(out, out_name, indptr, "indptr");
}
template <class O, class V, class I>
inline void require_apart(const kf::View<O>& out, const char* out_name, const kf::View<const V>& data,
                          const kf::View<const I>& indices, const kf::View<const I>& indptr,
                          const kf::View<byte_t>& mt_genes) {
    kf::require_disjoint(out, out_name, data, "data");
    require_apart(out, out_name, indices, indptr);
    kf::require_disjoint(out, out_name, mt_genes, "mt_genes");
}

[[noreturn]] inline void bad_cell_number(std::uint64_t cell, std::uint64_t num_cells) {
    throw std::invalid_argument("cell number " + std::to_string(static_cast<std::int64_t>(cell)) +
                                " in indices is out of range for " + std::to_string(num_cells) + " cells");
}

// A cell number read from indices, checked against num_cells before any
// accumulator is written through it.
template <class I>
[[gnu::always_inline]] inline std::uint64_t checked_cell(I stored, std::uint64_t num_cells) {
    const std::uint64_t cell = widen(stored);
    if (cell >= num_cells) [[unlikely]]
        bad_cell_number(cell, num_cells);
    return cell;
}

// ---------------------------------------------------------------------------
// Row steps (compressed-row form)

inline std::uint32_t lane_sum(__m128i a) {
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(a));
}

// The bytes of mt_genes at the gene numbers p[0..8), packed into one word
// (gene p[j] in byte j).  The loads stay scalar: mt_genes sits in L1 and
// serves them faster than a vector gather.  32-bit gene numbers are read in
// pairs.
inline std::uint64_t pack_flags8(const std::int32_t* p, const byte_t* mt_genes) {
    std::uint64_t b = 0;
    for (int j = 0; j < 4; ++j) {
        std::uint64_t pair;
        std::memcpy(&pair, p + 2 * j, 8);
        std::uint64_t t0 = mt_genes[static_cast<std::uint32_t>(pair)];
        std::uint64_t t1 = mt_genes[pair >> 32];
        asm("" : "+r"(t0), "+r"(t1));  // keeps the compiler from assembling the word through memory
        b |= (t0 | (t1 << 8)) << (16 * j);
    }
    return b;
}
template <class I>
inline std::uint64_t pack_flags8(const I* p, const byte_t* mt_genes) {
    std::uint64_t b = 0;
    for (int j = 0; j < 8; ++j) {
        std::uint64_t t = mt_genes[widen(p[j])];
        asm("" : "+r"(t));  // keeps the compiler from assembling the word through memory
        b |= t << (8 * j);
    }
    return b;
}

#ifdef __AVX2__
// Addends of 8 consecutive values as one vector of 8 uint32 lanes.
inline __m256i addends8v(const std::uint32_t* v) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
}
inline __m256i addends8v(const float* v) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 x = _mm256_loadu_ps(v);
    const __m256 wide = _mm256_cmp_ps(_mm256_and_ps(x, abs_mask), _mm256_set1_ps(0x1p31f), _CMP_NLT_UQ);
    if (_mm256_movemask_ps(wide) != 0) [[unlikely]] {
        __m128i a0, a1;
        addends8_scalar(v, a0, a1);
        return _mm256_set_m128i(a1, a0);
    }
    return _mm256_cvttps_epi32(x);
}
template <class R>
inline __m256i addends8v(const R* v) {
    __m128i a0, a1;
    addends8(v, a0, a1);
    return _mm256_set_m128i(a1, a0);
}

inline std::uint32_t lane_sum(__m256i a) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}
#endif

// Lane masks of the genes that are NOT flagged among 16 consecutive gene
// numbers: checked against the gene count first (false, and nothing looked
// up, when one is out of range), then the bytes of mt_genes at them compared
// with zero and sign-extended to 32-bit lanes.
template <class I>
struct UnflaggedLanes16 {
    kf::BlockBound<I> genes;
    explicit UnflaggedLanes16(std::uint64_t num_genes) : genes(num_genes) {}

    static __m128i zero_bytes(std::uint64_t lo, std::uint64_t hi) {
        return _mm_cmpeq_epi8(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)),
                              _mm_setzero_si128());
    }
#ifdef __AVX2__
    bool get(const I* p, const byte_t* mt_genes, __m256i& m0, __m256i& m1) const {
        if (KF_UNLIKELY(!genes.template in_range<16>(p))) return false;
        const __m128i z = zero_bytes(pack_flags8(p, mt_genes), pack_flags8(p + 8, mt_genes));
        m0 = _mm256_cvtepi8_epi32(z);
        m1 = _mm256_cvtepi8_epi32(_mm_srli_si128(z, 8));
        return true;
    }
#else
    bool get(const I* p, const byte_t* mt_genes, __m128i* m) const {
        if (KF_UNLIKELY(!genes.template in_range<16>(p))) return false;
        const __m128i z = zero_bytes(pack_flags8(p, mt_genes), pack_flags8(p + 8, mt_genes));
        m[0] = _mm_cvtepi8_epi32(z);
        m[1] = _mm_cvtepi8_epi32(_mm_srli_si128(z, 4));
        m[2] = _mm_cvtepi8_epi32(_mm_srli_si128(z, 8));
        m[3] = _mm_cvtepi8_epi32(_mm_srli_si128(z, 12));
        return true;
    }
#endif
};

// A private copy of 16 gene numbers, which is what gets checked, looked up
// and reported: another thread may rewrite indices meanwhile.
template <class I>
struct Genes16 {
    I v[16];
    explicit Genes16(const I* p) { kf::copy_block(v, p); }
};

// Totals of one row.  Sums wrap modulo 2^32, so adding lanes in blocks gives
// the same totals as adding entry after entry.  Blocks of 16 entries add the
// flagged genes' values without branches, so that any share of flagged
// entries costs the same: the gene numbers, checked against the gene count,
// select lane masks from mt_genes that clear the unflagged lanes of the
// block's addends.  The last entries of a row (fewer than 16) go one by one.
template <class R, class I>
inline void row_totals(const R* data, const I* indices, const byte_t* mt_genes,
                       std::uint64_t num_genes, std::uint64_t begin, std::uint64_t end, std::uint32_t& row_sum,
                       std::uint32_t& mt_sum) {
    std::uint32_t s = 0, m = 0;
    std::uint64_t k = begin;
    if (end - begin >= 16) {
        const UnflaggedLanes16<I> genes(num_genes);
#ifdef __AVX2__
        __m256i sums = _mm256_setzero_si256(), mts = _mm256_setzero_si256();
        for (; end - k >= 16; k += 16) {
            // a little ahead on both streams (a prefetch never faults)
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(data + k) + 1024));
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(indices + k) + 1024));
            // The gene numbers are checked and looked up from one copy.
            const Genes16<I> g(indices + k);
            __m256i m0, m1;
            if (KF_UNLIKELY(!genes.get(g.v, mt_genes, m0, m1)))
                kf::report_bad_index(g.v, 0, 16, num_genes, "indices", "mt_genes", "genes", k);
            const __m256i a0 = addends8v(data + k), a1 = addends8v(data + k + 8);
            sums = _mm256_add_epi32(sums, _mm256_add_epi32(a0, a1));
            mts = _mm256_add_epi32(mts, _mm256_add_epi32(_mm256_andnot_si256(m0, a0), _mm256_andnot_si256(m1, a1)));
        }
        s = lane_sum(sums);
        m = lane_sum(mts);
#else
        __m128i sums = _mm_setzero_si128(), mts = _mm_setzero_si128();
        for (; end - k >= 16; k += 16) {
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(data + k) + 1024));
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(indices + k) + 1024));
            const Genes16<I> g(indices + k);
            __m128i mk[4];
            if (KF_UNLIKELY(!genes.get(g.v, mt_genes, mk)))
                kf::report_bad_index(g.v, 0, 16, num_genes, "indices", "mt_genes", "genes", k);
            __m128i a0, a1, a2, a3;
            addends8(data + k, a0, a1);
            addends8(data + k + 8, a2, a3);
            sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3)));
            mts = _mm_add_epi32(mts,
                                _mm_add_epi32(_mm_add_epi32(_mm_andnot_si128(mk[0], a0), _mm_andnot_si128(mk[1], a1)),
                                              _mm_add_epi32(_mm_andnot_si128(mk[2], a2), _mm_andnot_si128(mk[3], a3))));
        }
        s = lane_sum(sums);
        m = lane_sum(mts);
#endif
    }
    for (; k < end; ++k) {
        std::uint32_t c = addend(data[k]);
        s += c;
        const std::uint64_t g = kf::checked_index(indices[k], num_genes, "indices", k, "mt_genes", "genes");
        m += c & (0u - static_cast<std::uint32_t>(mt_genes[g] != 0));
    }
    row_sum = s;
    mt_sum = m;
}

struct MetricsOut {
    std::uint32_t* num_counts;
    std::uint32_t* num_genes_per_cell;
    float* mito_fraction;
};

// The matrix of a compressed-row kernel: its arrays, the stored entries the
// offsets may address and the genes of mt_genes.
template <class R, class I>
struct RowMatrix {
    const R* data;
    const I* indices;
    const I* indptr;
    Entries entries;
    const byte_t* mt_genes;
    std::uint64_t num_genes;

    kf::Range extent(std::uint64_t r) const {
        return kf::checked_extent(indptr, r, entries.count, "indptr", entries.name);
    }
};

template <class R, class I>
inline void metrics_rows(const RowMatrix<R, I>& X, const MetricsOut& out, std::uint64_t r0, std::uint64_t r1) {
    for (std::uint64_t r = r0; r < r1; ++r) {
        const kf::Range x = X.extent(r);
        std::uint32_t s, m;
        row_totals(X.data, X.indices, X.mt_genes, X.num_genes, x.begin, x.end, s, m);
        out.num_counts[r] = s;
        out.num_genes_per_cell[r] = static_cast<std::uint32_t>(x.end - x.begin);
        out.mito_fraction[r] = mito_fraction_of(m, s);
    }
}

template <class R, class I>
inline void mito_rows(const RowMatrix<R, I>& X, float max_mito_fraction, byte_t* mito_mask, std::uint64_t r0,
                      std::uint64_t r1) {
    for (std::uint64_t r = r0; r < r1; ++r) {
        const kf::Range x = X.extent(r);
        std::uint32_t s, m;
        row_totals(X.data, X.indices, X.mt_genes, X.num_genes, x.begin, x.end, s, m);
        mito_mask[r] = passes(s, m, max_mito_fraction);
    }
}

// ---------------------------------------------------------------------------
// Column accumulation (compressed-column form)

// Per-cell accumulator: the total alone (masks) or the total together with
// the entry count (metrics), side by side so that an entry touches one place.
struct SumCount {
    std::uint32_t sum, count;
};
inline void add_to(std::uint32_t& a, std::uint32_t c) { a += c; }
inline void add_to(SumCount& a, std::uint32_t c) {
    a.sum += c;
    a.count += 1;
}
inline std::uint32_t sum_of(std::uint32_t a) { return a; }
inline std::uint32_t sum_of(const SumCount& a) { return a.sum; }
inline std::uint32_t count_of(std::uint32_t) { return 0; }
inline std::uint32_t count_of(const SumCount& a) { return a.count; }

// One worker's per-cell accumulators: entries of unflagged genes go to
// `plain`, entries of flagged genes to `flagged` (allocated on the first
// flagged gene), so that every entry updates exactly one slot.  The cell's
// total is plain + flagged and its mitochondrial total is flagged; the sums
// wrap, so the split does not change a bit of them.
template <class Acc>
struct CellAccumulators {
    std::vector<Acc> plain, flagged;
};

// add(i, addend) for the 8 addends of entries [j, j + 8) (two vectors of 4),
// and add8 adds them into the accumulators of their cells.
// The addends come out of the vectors lane by lane: going through a stack
// array instead makes every store into the totals a possible change of that
// array, and the adds wait on reloads of it.
template <class Add>
[[gnu::always_inline]] inline void each_addend8(__m128i a0, __m128i a1, Add&& add) {
    add(0, static_cast<std::uint32_t>(_mm_cvtsi128_si32(a0)));
    add(1, static_cast<std::uint32_t>(_mm_extract_epi32(a0, 1)));
    add(2, static_cast<std::uint32_t>(_mm_extract_epi32(a0, 2)));
    add(3, static_cast<std::uint32_t>(_mm_extract_epi32(a0, 3)));
    add(4, static_cast<std::uint32_t>(_mm_cvtsi128_si32(a1)));
    add(5, static_cast<std::uint32_t>(_mm_extract_epi32(a1, 1)));
    add(6, static_cast<std::uint32_t>(_mm_extract_epi32(a1, 2)));
    add(7, static_cast<std::uint32_t>(_mm_extract_epi32(a1, 3)));
}
template <class I>
inline void add8(std::uint32_t* totals, const I* indices, std::uint64_t j, __m128i a0, __m128i a1,
                 std::uint64_t num_cells) {
    each_addend8(a0, a1, [&](int i, std::uint32_t c) { totals[checked_cell(indices[j + i], num_cells)] += c; });
}
// Total and count of a cell move as one 8-byte pair: one load, one lane-wise
// add of (addend, 1) and one store per entry.
template <class I>
inline void add8(SumCount* totals, const I* indices, std::uint64_t j, __m128i a0, __m128i a1,
                 std::uint64_t num_cells) {
    static_assert(sizeof(SumCount) == 8 && offsetof(SumCount, count) == 4);
    const __m128i ones = _mm_set1_epi32(1);
    const __m128i pairs[4] = {_mm_unpacklo_epi32(a0, ones), _mm_unpackhi_epi32(a0, ones),
                              _mm_unpacklo_epi32(a1, ones), _mm_unpackhi_epi32(a1, ones)};
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t cell = checked_cell(indices[j + i], num_cells);
        const __m128i p = (i & 1) ? _mm_unpackhi_epi64(pairs[i / 2], pairs[i / 2]) : pairs[i / 2];
        __m128i* slot = reinterpret_cast<__m128i*>(totals + cell);
        _mm_storel_epi64(slot, _mm_add_epi32(_mm_loadl_epi64(slot), p));
    }
}

// Adds the genes [g0, g1) into the worker's per-cell accumulators.
// Every cell number is checked against num_cells before it is written through.
template <class Acc, class R, class I>
inline void accumulate_columns(const R* data, const I* indices, const I* indptr, Entries entries,
                               const byte_t* mt_genes, std::uint64_t g0, std::uint64_t g1, std::uint64_t num_cells,
                               CellAccumulators<Acc>& acc) {
    for (std::uint64_t g = g0; g < g1; ++g) {
        const auto [b, e] = kf::checked_extent(indptr, g, entries.count, "indptr", entries.name);
        if (e == b) continue;
        // Read once: the choice of accumulators and their sizing must agree.
        const bool flagged = mt_genes[g] != 0;
        if (flagged && acc.flagged.size() != num_cells) acc.flagged.assign(num_cells, Acc{});
        Acc* const totals = flagged ? acc.flagged.data() : acc.plain.data();
        auto add = [&](std::uint64_t j, std::uint32_t c) {
            add_to(totals[checked_cell(indices[j], num_cells)], c);
        };
        std::uint64_t j = b;
        for (; e - j >= 8; j += 8) {
            // a little ahead on both streams (a prefetch never faults)
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(data + j) + 1024));
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(indices + j) + 1024));
            __m128i a0, a1;
            addends8(data + j, a0, a1);
            add8(totals, indices, j, a0, a1, num_cells);
        }
        for (; j < e; ++j) add(j, addend(data[j]));
    }
}

// Adds the genes [0, num_genes) into `acc`, sized to num_cells, and finishes
// every cell in order.
template <class Acc, class R, class I, class Finish>
void column_totals_one(const R* data, const I* indices, const I* indptr, Entries entries, const byte_t* mt_genes,
                       std::uint32_t num_genes, std::uint64_t num_cells, CellAccumulators<Acc>& acc,
                       Finish& finish) {
    accumulate_columns(data, indices, indptr, entries, mt_genes, 0, num_genes, num_cells, acc);
    const bool any_flagged = acc.flagged.size() == num_cells;
    for (std::uint64_t c = 0; c < num_cells; ++c) {
        const Acc p = acc.plain[c], f = any_flagged ? acc.flagged[c] : Acc{};
        finish(c, sum_of(p) + sum_of(f), sum_of(f), count_of(p) + count_of(f));
    }
}

// First position of [b, e) whose cell number is not below `cell`, in a
// column whose cell numbers ascend (positions stay within [b, e) whatever
// the numbers are).
template <class I>
inline std::uint64_t first_cell_at_least(const I* indices, std::uint64_t b, std::uint64_t e, std::uint64_t cell) {
    std::uint64_t count = e - b;
    while (count > 0) {
        const std::uint64_t half = count / 2;
        if (widen(indices[b + half]) < cell) {
            b += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return b;
}

// Sparse matrices with many cells: share t of T owns the cells of its
// static block and adds only the entries of its own cells into accumulators
// of its block, then finishes its cells.  No share keeps accumulators over
// all cells and no second pass adds them up.  A first region checks every
// offset and cell number (a bad one stops the call before any cell is
// finished) and whether every column lists its cells in ascending order; if
// so, a share finds its cells in each column by halving, else it reads every
// column whole, entries of other cells going to spare slots without a
// branch.  Cell numbers are checked again where they are used, and an entry
// outside the block only ever reaches a spare slot, so a racing writer can
// change sums but not where they are written.
template <class Acc, class R, class I, class Finish>
void column_totals_by_cells(const R* data, const I* indices, const kf::View<const I>& indptr_view,
                            Entries entries, const byte_t* mt_genes, std::uint32_t num_genes,
                            std::uint64_t num_cells, std::uint32_t T, Finish& finish) {
    const I* const indptr = indptr_view.ptr;
    constexpr std::uint64_t spare = 8;  // one per lane of a block of 8: no chain of adds through one slot
    // The shares' accumulators in one allocation of the calling thread (its
    // blocks of memory are kept for the next call, where the threads' own
    // would go back to the system and be faulted in anew), each share's
    // block followed by its spare slots; each share zeroes its own.
    // Accumulators of flagged genes only when mt_genes flags any gene.
    const std::uint64_t slots = num_cells + spare * T;
    const std::unique_ptr<Acc[]> plain(new Acc[slots]);
    const std::unique_ptr<Acc[]> flagged(std::any_of(mt_genes, mt_genes + num_genes, [](byte_t b) { return b != 0; })
                                             ? new Acc[slots]
                                             : nullptr);
    std::vector<std::uint8_t> unsorted(T, 0);
    kf::RegionError err;
    {
        kf::Unlocked nogil;
        kf::run_shares(T, err, [&](unsigned t) {
            auto range = thread_range(indptr_view, t, T);
            kf::require_ordered_range(range.first, range.second, indptr, num_genes, entries.count, "indptr",
                                      entries.name);
            std::uint8_t down = 0;
            for (std::uint64_t g = range.first; g < range.second; ++g) {
                const auto [b, e] = kf::checked_extent(indptr, g, entries.count, "indptr", entries.name);
                std::uint64_t prev = 0;
                for (std::uint64_t j = b; j < e; ++j) {
                    const std::uint64_t cell = checked_cell(indices[j], num_cells);
                    down |= cell < prev;
                    prev = cell;
                }
            }
            unsorted[t] = down;
        });
        const bool sorted = std::find(unsorted.begin(), unsorted.end(), 1) == unsorted.end();
        if (!err.failed()) kf::run_shares(T, err, [&](unsigned t) {
            const kf::Range block = kf::static_range(num_cells, T, t);
            const std::uint64_t c0 = block.begin, len = block.end - block.begin;
            Acc* const own = plain.get() + c0 + spare * t;
            Acc* const own_flagged = flagged ? flagged.get() + c0 + spare * t : nullptr;
            std::fill(own, own + len + spare, Acc{});
            if (own_flagged) std::fill(own_flagged, own_flagged + len + spare, Acc{});
            for (std::uint64_t g = 0; g < num_genes; ++g) {
                auto [b, e] = kf::checked_extent(indptr, g, entries.count, "indptr", entries.name);
                if (sorted) {
                    b = first_cell_at_least(indices, b, e, c0);
                    e = first_cell_at_least(indices, b, e, block.end);
                }
                if (e == b) continue;
                // A flag set after the accumulators were chosen adds to the plain ones.
                Acc* const totals = (mt_genes[g] != 0 && own_flagged) ? own_flagged : own;
                auto add = [&](std::uint64_t j, std::uint32_t c) {
                    const std::uint64_t k = checked_cell(indices[j], num_cells) - c0;
                    add_to(totals[k < len ? k : len + (j & (spare - 1))], c);
                };
                std::uint64_t j = b;
                for (; e - j >= 8; j += 8) {
                    __m128i a0, a1;
                    addends8(data + j, a0, a1);
                    each_addend8(a0, a1, [&](int i, std::uint32_t c) { add(j + i, c); });
                }
                for (; j < e; ++j) add(j, addend(data[j]));
            }
            for (std::uint64_t i = 0; i < len; ++i) {
                const Acc p = own[i], f = own_flagged ? own_flagged[i] : Acc{};
                finish(c0 + i, sum_of(p) + sum_of(f), sum_of(f), count_of(p) + count_of(f));
            }
        });
    }
    err.raise_if_failed();
}

// Per-cell totals of a compressed-column matrix, handed cell by cell to
// finish(cell, row_sum, mt_sum, count) once every column has been added.
// T <= 1: on the calling thread (zero cells raise the error for an empty work
// buffer).  Otherwise the shares the work repays: none but the calling
// thread's for little work or few entries per cell (the path stays the
// parallel one: zero cells raise nothing); blocks of cells for very sparse
// matrices with many cells; otherwise share t of T adds its entry-balanced
// gene range into the accumulators of the thread that runs it, sized inside
// the region, and a second region sums the threads' accumulators per cell.
// The lock stays released across both regions, and an error in the first one
// skips the second, so nothing is finished.  The totals are unsigned
// integers that wrap, so no split changes a bit of them.
template <class Acc, class R, class I, class Finish>
void column_totals(const R* data, const kf::View<const I>& indices, const kf::View<const I>& indptr,
                   Entries entries, const byte_t* mt_genes, std::uint32_t num_genes, std::uint64_t num_cells,
                   std::uint32_t num_threads, Finish&& finish) {
    const std::uint32_t Tmax = std::min(num_threads, num_genes);
    if (Tmax <= 1) {
        CellAccumulators<Acc> acc;
        acc.plain.assign(num_cells, Acc{});
        kf::wrap_buffer(acc.plain);  // refuses the empty work buffer of zero cells
        column_totals_one(data, indices.ptr, indptr.ptr, entries, mt_genes, num_genes, num_cells, acc, finish);
        return;
    }
    if (const std::uint32_t B = cell_block_shares(Tmax, indptr, entries.count, num_cells, sizeof(Acc)); B > 1) {
        column_totals_by_cells<Acc>(data, indices.ptr, indptr, entries, mt_genes, num_genes, num_cells, B, finish);
        return;
    }
    const std::uint32_t T = column_shares(Tmax, indptr, entries.count, num_cells);
    if (T <= 1) {
        kf::Unlocked nogil;
        CellAccumulators<Acc> acc;
        acc.plain.assign(num_cells, Acc{});
        column_totals_one(data, indices.ptr, indptr.ptr, entries, mt_genes, num_genes, num_cells, acc, finish);
        return;
    }

    // Each thread of the team adds the shares it runs into accumulators of
    // its own, which bounds the memory by the team.
    const unsigned W = kf::team_size(T);
    std::vector<CellAccumulators<Acc>> thread_acc(W);
    kf::RegionError err;
    {
        kf::Unlocked nogil;
        kf::run_shares(T, err, [&](unsigned t, unsigned w) {
            if (thread_acc[w].plain.size() != num_cells) thread_acc[w].plain.assign(num_cells, Acc{});
            auto range = thread_range(indptr, t, T);
            kf::require_ordered_range(range.first, range.second, indptr.ptr, num_genes, entries.count, "indptr",
                                      entries.name);
            accumulate_columns(data, indices.ptr, indptr.ptr, entries, mt_genes, range.first, range.second, num_cells,
                               thread_acc[w]);
        });
        if (!err.failed() && num_cells != 0) {
            // The buffers that were filled, gathered once.
            std::vector<const Acc*> plain, flagged;
            for (const auto& a : thread_acc) {
                if (a.plain.size() == num_cells) plain.push_back(a.plain.data());
                if (a.flagged.size() == num_cells) flagged.push_back(a.flagged.data());
            }
            kf::RegionError reduce_err;  // the reduction cannot fail
            kf::run_shares(T, reduce_err, [&](unsigned t) {
                constexpr std::uint64_t block = 512;
                std::uint32_t s[block], m[block], n[block];
                kf::Range r = kf::static_range(num_cells, T, t);
                for (std::uint64_t b = r.begin; b < r.end; b += block) {
                    const std::uint64_t len = std::min(block, r.end - b);
                    for (std::uint64_t i = 0; i < len; ++i) s[i] = m[i] = n[i] = 0;
                    for (const Acc* p : plain) {
                        const Acc* tot = p + b;
                        for (std::uint64_t i = 0; i < len; ++i) {
                            s[i] += sum_of(tot[i]);
                            n[i] += count_of(tot[i]);
                        }
                    }
                    for (const Acc* f : flagged) {
                        const Acc* tot = f + b;
                        for (std::uint64_t i = 0; i < len; ++i) {
                            m[i] += sum_of(tot[i]);
                            n[i] += count_of(tot[i]);
                        }
                    }
                    for (std::uint64_t i = 0; i < len; ++i) finish(b + i, s[i] + m[i], m[i], n[i]);
                }
            });
        }
    }
    err.raise_if_failed();
}

// ---------------------------------------------------------------------------
// cellvet_metrics_csr

template <class V, class I>
void metrics_csr(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                 kf::View<byte_t> mt_genes, kf::View<std::uint32_t> num_counts,
                 kf::View<std::uint32_t> num_genes_per_cell, kf::View<float> mito_fraction, std::uint32_t num_threads) {
    const std::uint32_t n = major_count32(indptr.len());
    require_len("num_counts", num_counts.len(), n, "rows of the matrix");
    require_len("num_genes_per_cell", num_genes_per_cell.len(), n, "rows of the matrix");
    require_len("mito_fraction", mito_fraction.len(), n, "rows of the matrix");
    require_entries(indptr, data.len(), indices.len(), true, &mt_genes);
    // Rows are written while later rows are still read.
    require_apart(num_counts, "num_counts", data, indices, indptr, mt_genes);
    require_apart(num_genes_per_cell, "num_genes_per_cell", data, indices, indptr, mt_genes);
    require_apart(mito_fraction, "mito_fraction", data, indices, indptr, mt_genes);
    const MetricsOut out{num_counts.ptr, num_genes_per_cell.ptr, mito_fraction.ptr};
    const RowMatrix<raw_t<V>, I> X{raw_ptr(data), indices.ptr, indptr.ptr,
                                   readable_entries(data.len(), indices.len()), mt_genes.ptr, mt_genes.len()};
    const std::uint32_t T = shares_for(std::min(num_threads, n), row_totals_ns(indptr, X.entries.count, n));
    if (T <= 1) {
        metrics_rows(X, out, 0, n);
        return;
    }
    kf::parallel(T, [&](unsigned t) {
        auto range = thread_range(indptr, t, T);
        kf::require_ordered_range(range.first, range.second, indptr.ptr, n, X.entries.count, "indptr",
                                  X.entries.name);
        metrics_rows(X, out, range.first, range.second);
    });
}

// ---------------------------------------------------------------------------
// cellvet_metrics_csc

template <class V, class I>
void metrics_csc(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                 kf::View<byte_t> mt_genes, kf::View<std::uint32_t> num_counts,
                 kf::View<std::uint32_t> num_genes_per_cell, kf::View<float> mito_fraction, std::uint32_t num_threads) {
    const std::uint32_t num_genes = major_count32(indptr.len());
    const std::uint64_t num_cells = num_counts.len();
    require_len("mt_genes", mt_genes.len(), num_genes, "gene columns of the matrix");
    require_len("num_genes_per_cell", num_genes_per_cell.len(), num_cells, "cells of num_counts");
    require_len("mito_fraction", mito_fraction.len(), num_cells, "cells of num_counts");
    require_entries(indptr, data.len(), indices.len(), true);
    column_totals<SumCount>(raw_ptr(data), indices, indptr, readable_entries(data.len(), indices.len()),
                            mt_genes.ptr, num_genes, num_cells, num_threads,
                            [&](std::uint64_t c, std::uint32_t row_sum, std::uint32_t mt_sum, std::uint32_t count) {
                                num_counts[c] = row_sum;
                                num_genes_per_cell[c] = count;
                                mito_fraction[c] = mito_fraction_of(mt_sum, row_sum);
                            });
}

// ---------------------------------------------------------------------------
// mito_mask_csr

template <class V, class I>
void mito_csr(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr, kf::View<byte_t> mt_genes,
              float max_mito_fraction, kf::View<byte_t> mito_mask, std::uint32_t num_threads) {
    const std::uint32_t n = major_count32(indptr.len());
    require_len("mito_mask", mito_mask.len(), n, "rows of the matrix");
    require_entries(indptr, data.len(), indices.len(), true, &mt_genes);
    require_apart(mito_mask, "mito_mask", data, indices, indptr, mt_genes);
    const RowMatrix<raw_t<V>, I> X{raw_ptr(data), indices.ptr, indptr.ptr,
                                   readable_entries(data.len(), indices.len()), mt_genes.ptr, mt_genes.len()};
    const std::uint32_t T = shares_for(std::min(num_threads, n), row_totals_ns(indptr, X.entries.count, n));
    if (T <= 1) {
        mito_rows(X, max_mito_fraction, mito_mask.ptr, 0, n);
        return;
    }
    kf::parallel(T, [&](unsigned t) {
        auto range = thread_range(indptr, t, T);
        kf::require_ordered_range(range.first, range.second, indptr.ptr, n, X.entries.count, "indptr",
                                  X.entries.name);
        mito_rows(X, max_mito_fraction, mito_mask.ptr, range.first, range.second);
    });
}

// ---------------------------------------------------------------------------
// mito_mask_csc

template <class V, class I>
void mito_csc(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr, kf::View<byte_t> mt_genes,
              float max_mito_fraction, kf::View<byte_t> mito_mask, std::uint32_t num_threads) {
    const std::uint32_t num_genes = major_count32(indptr.len());
    const std::uint64_t num_cells = mito_mask.len();
    require_len("mt_genes", mt_genes.len(), num_genes, "gene columns of the matrix");
    require_entries(indptr, data.len(), indices.len(), true);
    column_totals<std::uint32_t>(raw_ptr(data), indices, indptr, readable_entries(data.len(), indices.len()),
                                 mt_genes.ptr, num_genes, num_cells, num_threads,
                                 [&](std::uint64_t c, std::uint32_t row_sum, std::uint32_t mt_sum, std::uint32_t) {
                                     mito_mask[c] = passes(row_sum, mt_sum, max_mito_fraction);
                                 });
}

// ---------------------------------------------------------------------------
// MALAT1 masks (compressed-row form; `indices` and `indptr` only)

enum class Search { lower_bound, scan, check };

struct SortFlags {
    std::atomic<int> canonical{1};
    std::atomic<int> sorted{1};
};

// Whether any of the 128 bytes at p holds target (32 int32 or 16 int64
// numbers), by vector compares.
template <class I>
inline bool block_holds(const I* p, I target) {
#ifdef __AVX2__
    const __m256i t = sizeof(I) == 4 ? _mm256_set1_epi32(static_cast<int>(target))
                                     : _mm256_set1_epi64x(static_cast<long long>(target));
    auto eq = [&](int j) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p) + j);
        return sizeof(I) == 4 ? _mm256_cmpeq_epi32(v, t) : _mm256_cmpeq_epi64(v, t);
    };
    const __m256i m = _mm256_or_si256(_mm256_or_si256(eq(0), eq(1)), _mm256_or_si256(eq(2), eq(3)));
    return !_mm256_testz_si256(m, m);
#else
    const __m128i t = sizeof(I) == 4 ? _mm_set1_epi32(static_cast<int>(target))
                                     : _mm_set1_epi64x(static_cast<long long>(target));
    __m128i m = _mm_setzero_si128();
    for (int j = 0; j < 8; ++j) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + j);
        m = _mm_or_si128(m, sizeof(I) == 4 ? _mm_cmpeq_epi32(v, t) : _mm_cmpeq_epi64(v, t));
    }
    return !_mm_testz_si128(m, m);
#endif
}

// Position of the first of indices[k, end) equal to target, or end: 128-byte
// blocks by vector compares, then the block that holds a match (and the last
// few numbers) one by one.
template <class I>
inline std::uint64_t first_match(const I* indices, std::uint64_t k, std::uint64_t end, I target) {
    constexpr std::uint64_t block = 128 / sizeof(I);
    for (; end - k >= block; k += block)
        if (block_holds(indices + k, target)) break;
    for (; k < end; ++k)
        if (indices[k] == target) return k;
    return end;
}

// Lower bound of target among indices[b, e), probed by halving: whether the
// position it ends on holds target.
template <class I>
inline byte_t lower_bound_holds(const I* indices, std::uint64_t b, std::uint64_t e, I target) {
    std::uint64_t first = b, count = e - b;
    while (count > 0) {
        const std::uint64_t half = count / 2;
        if (indices[first + half] < target) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return (first != e && indices[first] == target) ? 1 : 0;
}

template <Search S, class I>
inline void malat1_rows(const I* indices, std::uint64_t num_entries, const I* indptr, I target, byte_t* mask,
                        std::uint64_t r0, std::uint64_t r1, SortFlags& flags) {
    // The order flags of the rows, cleared in the shared flags once per
    // range: a clear per row made the threads take turns at one line.
    [[maybe_unused]] bool canonical = true, sorted = true;
    for (std::uint64_t r = r0; r < r1; ++r) {
        const auto [b, e] = kf::checked_extent(indptr, r, num_entries, "indptr", "indices");
        if constexpr (S == Search::lower_bound) {
            mask[r] = lower_bound_holds(indices, b, e, target);
        } else if constexpr (S == Search::scan) {
            mask[r] = first_match(indices, b, e, target) != e ? 1 : 0;
        } else {
            byte_t found = 0;
            if (b < e) {
                // Flags as wide as the numbers and no early exit: the
                // compiler vectorises the pairs.
                using U = std::make_unsigned_t<I>;
                U misordered = 0, descending = 0, hit = indices[b] == target;
                for (std::uint64_t col = b + 1; col < e; ++col) {
                    const I prev = indices[col - 1], cur = indices[col];
                    misordered |= static_cast<U>(!(prev < cur));
                    descending |= static_cast<U>(prev > cur);
                    hit |= static_cast<U>(cur == target);
                }
                canonical &= !misordered;
                sorted &= !descending;
                found = static_cast<byte_t>(hit);
            }
            mask[r] = found;
        }
    }
    if constexpr (S == Search::check) {
        if (!canonical) flags.canonical.fetch_and(0, std::memory_order_relaxed);
        if (!sorted) flags.sorted.fetch_and(0, std::memory_order_relaxed);
    }
}

// Rows that hold few entries on average cost more per row than per entry, so
// the search and the scan take them from the other side: every byte is
// cleared, the entries of rows [r0, r1) are scanned for target as one run,
// and only a row that holds a match is looked at (by its lower bound for the
// search, which only finds what the row holds).  Short rows have their
// offsets checked in one pass first; a fault is left to the row loop, which reports it.  Each
// offset read again afterwards is clamped to the run, and the run always
// moves forward, so a racing writer cannot lead outside the arrays.
inline constexpr std::uint64_t short_row_entries = 8;

template <Search S, class I>
inline bool malat1_short_rows(const I* indices, std::uint64_t num_entries, const I* indptr, I target,
                              byte_t* mask, std::uint64_t r0, std::uint64_t r1) {
    static_assert(S != Search::check);
    if (r1 <= r0) return false;
    // The cheap test of the two ends first: long rows never pay the pass
    // over their offsets.
    const std::uint64_t start = std::min(kf::as_offset(indptr[r0]), num_entries);
    const std::uint64_t stop = std::min(kf::as_offset(indptr[r1]), num_entries);
    if (stop < start || stop - start >= short_row_entries * (r1 - r0)) return false;
    if (!kf::offsets_in_order(indptr, r0, r1, num_entries)) return false;
    std::memset(mask + r0, 0, r1 - r0);
    std::uint64_t pos = start, row = r0;
    auto offset = [&](std::uint64_t r) { return std::min(kf::as_offset(indptr[r]), stop); };
    while (row < r1) {
        const std::uint64_t hit = first_match(indices, pos, stop, target);
        if (hit >= stop) break;
        // the last row from `row` on that starts at or before the hit: by
        // doubling steps, then halving
        std::uint64_t lo = row, step = 1;
        while (lo + step < r1 && offset(lo + step) <= hit) {
            lo += step;
            step *= 2;
        }
        std::uint64_t hi = std::min(lo + step, r1);  // first row known to start after the hit (or r1)
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (offset(mid) <= hit) lo = mid;
            else hi = mid;
        }
        if constexpr (S == Search::scan) {
            mask[lo] = 1;
        } else {
            const auto [b, e] = kf::checked_extent(indptr, lo, num_entries, "indptr", "indices");
            mask[lo] = lower_bound_holds(indices, b, e, target);
        }
        pos = std::max(hit + 1, offset(lo + 1));
        row = lo + 1;
    }
    return true;
}

template <Search S, class I>
inline void malat1_range(const I* indices, std::uint64_t num_entries, const I* indptr, I target, byte_t* mask,
                         std::uint64_t r0, std::uint64_t r1, SortFlags& flags) {
    if constexpr (S != Search::check) {
        if (malat1_short_rows<S>(indices, num_entries, indptr, target, mask, r0, r1)) return;
    }
    malat1_rows<S>(indices, num_entries, indptr, target, mask, r0, r1, flags);
}

template <Search S, class I>
void malat1(kf::View<const I> indices, kf::View<const I> indptr, I MALAT1_index, kf::View<byte_t> MALAT1_mask,
            std::uint32_t num_threads, SortFlags& flags) {
    const std::uint64_t n = major_count64(indptr.len());
    require_len("MALAT1_mask", MALAT1_mask.len(), n, "rows of the matrix");
    require_entries(indptr, 0, indices.len(), false);
    require_apart(MALAT1_mask, "MALAT1_mask", indices, indptr);
    const std::uint64_t entries = indices.len();
    // The search probes about log2 of a row's entries; the scans read them.
    const double work = S == Search::lower_bound ? 30.0 * static_cast<double>(n)
                                                 : 0.2 * announced_entries(indptr, entries) + 3.0 * static_cast<double>(n);
    const std::uint64_t T = shares_for(static_cast<std::uint32_t>(std::min<std::uint64_t>(num_threads, n)), work);
    if (T <= 1) {
        malat1_range<S>(indices.ptr, entries, indptr.ptr, MALAT1_index, MALAT1_mask.ptr, 0, n, flags);
        return;
    }
    const unsigned team = static_cast<unsigned>(T);
    kf::parallel(team, [&](unsigned t) {
        auto range = thread_range(indptr, t, team);
        kf::require_ordered_range(range.first, range.second, indptr.ptr, n, entries, "indptr", "indices");
        malat1_range<S>(indices.ptr, entries, indptr.ptr, MALAT1_index, MALAT1_mask.ptr, range.first, range.second,
                        flags);
    });
}

}  // namespace cellvet
