// corekit's array utilities other than bin_count: weighted bin counts, per-row
// counts and thresholds of compressed-row matrices, an element threshold, the
// zero-column test, horizontal stacking, index-pointer and dense
// concatenation, and parallel subsetting.
//
// Every function checks the shapes of what it is given before it reads or
// writes through them (the messages name the argument at fault); everything
// else (argument parsing, variants, conversions, tracebacks) is the frame's.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <sys/mman.h>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corekit/bin_count.hpp"
#include "corekit/entries.hpp"
#include "frame/binding.hpp"
#include "frame/checks.hpp"

namespace corekit {

using kf::byte_t;
using kf::View;

namespace util {

using kf::raw_t;

[[noreturn]] inline void fail(const std::string& message) { throw std::invalid_argument(message); }

inline std::string str(std::uint64_t v) { return std::to_string(v); }

// Shares of a region whose result does not depend on their number, when each
// share costs more than its items (a search for its range): no more than the
// threads the runtime can run, and at least 2 so that the caller's choice of
// the parallel path stands.
inline unsigned capped_shares(std::uint64_t T) {
    return static_cast<unsigned>(std::min<std::uint64_t>(T, std::max(2u, kf::team_limit())));
}

// Threads worth starting for `work` items when each thread should get at
// least `grain` of them: starting a team and waiting for its slowest member
// costs more than a small share saves.  At most num_threads and the threads
// the runtime can run; 1 means the calling thread alone.
inline unsigned threads_for(std::uint64_t work, std::uint32_t num_threads, std::uint64_t grain) {
    const std::uint64_t by_work = std::max<std::uint64_t>(1, work / std::max<std::uint64_t>(1, grain));
    return static_cast<unsigned>(std::min<std::uint64_t>({by_work, num_threads == 0 ? 1 : num_threads,
                                                          std::max(1u, kf::team_limit())}));
}

// Items [0, n) as block(begin, end): on the calling thread when the items
// are too few for more than one thread of at least `grain` items, otherwise
// in statically scheduled blocks over that many threads.  The items are
// independent, so the split never changes a result.
template <class Block>
inline void static_blocks(std::uint64_t n, std::uint32_t num_threads, std::uint64_t grain, Block&& block) {
    const unsigned T = threads_for(n, num_threads, grain);
    if (T <= 1) {
        block(std::uint64_t{0}, n);
        return;
    }
    kf::parallel(T, [&](unsigned t) {
        kf::Range r = kf::static_range(n, T, t);
        block(r.begin, r.end);
    });
}

}  // namespace util

// ===========================================================================
// weighted_bin_count

namespace detail {

template <class A, class R>
void weighted_bin_count(const A* arr, std::uint64_t n, const R* w, std::uint64_t w_len, R* counts,
                        std::uint64_t num_bins, std::uint32_t num_threads) {
    kf::require_len("weights", w_len, n, "elements of arr");
    const bins::Summer<A, R, bins::Weights<R>> summer{arr, n, {w}, counts, num_bins,
                                                      static_cast<unsigned>(std::min<std::uint64_t>(num_threads, n))};
    if (summer.T <= 1) {
        summer.serial();
        return;
    }
    const bins::Plan plan = bins::plan(n, sizeof(A), num_bins, sizeof(R), summer.T, summer.exact, false);
    summer.run(plan, [](unsigned P, auto&& share) {
        kf::parallel(P, share);
        return true;
    });
}

}  // namespace detail

struct weighted_bin_count {
    static constexpr const char* name = "weighted_bin_count";
    static constexpr const char* params[] = {"arr", "weights", "counts", "num_threads"};
    using slots = kf::Slots<kf::IntSet, kf::ValueSet>;
    template <class A, class W>
    using signature = kf::Sig<kf::In<A>, kf::In<W>, kf::Out<W>, kf::Val<std::uint32_t>>;

    template <class A, class W>
    static void run(View<const A> arr, View<const W> weights, View<W> counts, std::uint32_t num_threads) {
        // Same-width weight types add alike.
        using R = util::raw_t<W>;
        // counts is zeroed while arr and weights are still read.
        kf::require_disjoint(counts, "counts", arr, "arr");
        kf::require_disjoint(counts, "counts", weights, "weights");
        detail::weighted_bin_count(arr.ptr, arr.len(),
                                   reinterpret_cast<const R*>(weights.ptr), weights.len(),
                                   reinterpret_cast<R*>(counts.ptr), counts.len(), num_threads);
    }
};

// ===========================================================================
// Row counts and row thresholds

namespace detail {

// Rows whose offsets are checked at a time (a vectorised test of the block
// before it is used); the functions that read only indptr take eight such
// blocks at once.
inline constexpr std::uint64_t kOffsetBlock = 1024;

// Rows (or elements) per thread below which the per-row functions that read
// only indptr (and the element threshold) use fewer threads, and entries
// (and row pieces) per thread below which csr_hstack copies on one thread:
// about 0.1 ms of work, which a team start and its slowest thread's wake-up
// would eat.
inline constexpr std::uint64_t kRowGrain = std::uint64_t{1} << 18;

// out[i] = f(indptr[i], indptr[i + 1]) for rows [r0, r1), in blocks whose
// offsets are checked as they are read (the first one not negative, none
// decreasing; a fault is reported once its block is done): one pass that
// vectorises, the check folded into it.
template <class I, class O, class F>
inline void offset_blocks(const I* indptr, std::uint64_t r0, std::uint64_t r1, F f, O* out) {
    constexpr std::uint64_t kBlock = 8 * kOffsetBlock;
    for (std::uint64_t b = r0; b < r1; b += kBlock) {
        const std::uint64_t e = std::min(r1, b + kBlock);
        // An integer flag of the offsets' width: a bool one keeps the loop
        // from vectorising.
        using R = util::raw_t<I>;
        R bad = indptr[b] < 0;
        for (std::uint64_t i = b; i < e; ++i) {
            const I lo = indptr[i], hi = indptr[i + 1];
            bad |= static_cast<R>(lo > hi);
            out[i] = f(lo, hi);
        }
        if (KF_UNLIKELY(bad)) kf::check_offsets(indptr, b, e, kf::kNoEntryBound, "indptr", "offsets");
    }
}

template <class I>
inline void check_indptr_length(const View<const I>& indptr, std::size_t num_major) {
    if (indptr.len() < num_major + 1)
        util::fail("indptr holds " + util::str(indptr.len()) + " offsets; the " + util::str(num_major) +
                   " rows of output need " + util::str(num_major + 1));
}

// Row sum in position order from zero (integers: any order, they wrap).
template <class V>
inline V row_sum_serial(const V* x, std::int64_t s, std::int64_t e) {
    if constexpr (std::is_floating_point_v<V>) {
        V sum = V(0);
        for (std::int64_t p = s; p < e; ++p) sum = sum + x[p];
        return sum;
    } else {
        using R = util::raw_t<V>;
        const R* y = reinterpret_cast<const R*>(x);
        R sum = 0;
        for (std::int64_t p = s; p < e; ++p) sum += y[p];
        return static_cast<V>(sum);
    }
}

// Row sum of the parallel path.  Float rows of at least W entries are summed
// in W interleaved partial sums (lane l takes offsets l, l+W, ...), folded as
// C_l = P_l + P_{l+W/2} and then pairwise, before the remaining entries are
// added in position order.  W = 16 for float, 8 for double.
template <class V>
inline V row_sum_parallel(const V* x, std::int64_t s, std::int64_t e) {
    if constexpr (std::is_floating_point_v<V>) {
        constexpr int W = sizeof(V) == 4 ? 16 : 8;
        std::int64_t m = e - s;
        if (m < W) return row_sum_serial(x, s, e);
        const V* p = x + s;
        V P[W];
        for (int l = 0; l < W; ++l) P[l] = V(0);
        std::int64_t full = m / W * W;
        for (std::int64_t k = 0; k < full; k += W)
            for (int l = 0; l < W; ++l) P[l] = P[l] + p[k + l];
        V C[W / 2];
        for (int l = 0; l < W / 2; ++l) C[l] = P[l] + P[l + W / 2];
        V sum;
        if constexpr (W == 16) sum = ((C[0] + C[1]) + (C[2] + C[3])) + ((C[4] + C[5]) + (C[6] + C[7]));
        else sum = (C[0] + C[1]) + (C[2] + C[3]);
        for (std::int64_t k = full; k < m; ++k) sum = sum + p[k];
        return sum;
    } else {
        return row_sum_serial(x, s, e);
    }
}

// threshold as compared in the value type: int32 takes the 32 bits as signed,
// float rounds to nearest, the others are exact.
template <class V>
inline V threshold_as(std::uint32_t threshold) {
    return static_cast<V>(threshold);
}

template <class V, class I, bool Parallel>
inline void count_rows(const V* data, std::uint64_t data_len, const I* indptr, std::uint64_t r0, std::uint64_t r1,
                       V thr, byte_t* out) {
    for (std::uint64_t i = r0; i < r1; ++i) {
        const kf::Range x = kf::checked_extent(indptr, i, data_len, "indptr", "data");
        const auto s = static_cast<std::int64_t>(x.begin), e = static_cast<std::int64_t>(x.end);
        const V sum = Parallel ? row_sum_parallel(data, s, e) : row_sum_serial(data, s, e);
        out[i] = sum >= thr ? 1 : 0;
    }
}

}  // namespace detail

struct get_count_at_least_threshold_csr {
    static constexpr const char* name = "get_count_at_least_threshold_csr";
    static constexpr const char* params[] = {"data", "indptr", "threshold", "output", "num_threads"};
    using slots = kf::Slots<kf::ValueSet, kf::IndexSet>;
    template <class V, class I>
    using signature = kf::Sig<kf::In<V>, kf::In<I>, kf::Val<std::uint32_t>, kf::Out<kf::Byte>, kf::Val<std::uint32_t>>;

    template <class V, class I>
    static void run(View<const V> data, View<const I> indptr, std::uint32_t threshold, View<byte_t> output,
                    std::uint32_t num_threads) {
        const std::uint64_t num_major = output.len();
        if (num_major == 0) return;
        detail::check_indptr_length(indptr, num_major);
        // Rows are marked while later rows are still read.
        kf::require_disjoint(output, "output", data, "data");
        kf::require_disjoint(output, "output", indptr, "indptr");
        const V thr = detail::threshold_as<V>(threshold);
        const std::uint64_t T = std::min<std::uint64_t>(num_major, num_threads);
        if (T <= 1) {
            detail::count_rows<V, I, false>(data.ptr, data.len(), indptr.ptr, 0, num_major, thr, output.ptr);
            return;
        }
        // Row sums do not depend on how the rows are split, only on the
        // path, so the entry-balanced ranges are taken over the team, and
        // over the calling thread alone when the entries and rows are too
        // few to share (the sums still follow the parallel path's order).
        const std::uint64_t entries = std::min<std::uint64_t>(kf::as_offset(indptr.ptr[num_major]), data.len());
        if (util::threads_for(entries + num_major, num_threads, detail::kRowGrain) <= 1) {
            detail::count_rows<V, I, true>(data.ptr, data.len(), indptr.ptr, 0, num_major, thr, output.ptr);
            return;
        }
        const unsigned Tn = util::capped_shares(T);
        // Ranges over the rows of output only: over offsets in order they
        // tile [0, num_major]; one that runs backwards proves a fault among
        // the offsets the rows read.
        const kf::View<const I> rows_indptr{indptr.ptr, {static_cast<std::int64_t>(num_major + 1)}};
        kf::parallel(Tn, [&](unsigned t) {
            const auto range = get_thread_offset<I>(rows_indptr.cview(), t, Tn);
            kf::require_ordered_range(range.first, range.second, indptr.ptr, num_major, data.len(), "indptr", "data");
            detail::count_rows<V, I, true>(data.ptr, data.len(), indptr.ptr, range.first, range.second, thr,
                                           output.ptr);
        });
    }
};

struct getnnz_csr {
    static constexpr const char* name = "getnnz_csr";
    static constexpr const char* params[] = {"indptr", "output", "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    template <class I>
    using signature = kf::Sig<kf::In<I>, kf::Out<std::uint32_t>, kf::Val<std::uint32_t>>;

    template <class I>
    static void rows(const I* indptr, std::uint32_t* out, std::uint64_t r0, std::uint64_t r1) {
        detail::offset_blocks(indptr, r0, r1, [&](I a, I b) {
            using R = util::raw_t<I>;
            return static_cast<std::uint32_t>(static_cast<R>(b) - static_cast<R>(a));
        }, out);
    }

    template <class I>
    static void run(View<const I> indptr, View<std::uint32_t> output, std::uint32_t num_threads) {
        const std::uint64_t num_major = output.len();
        if (num_major == 0) return;
        detail::check_indptr_length(indptr, num_major);
        kf::require_disjoint(output, "output", indptr, "indptr");
        util::static_blocks(num_major, num_threads, detail::kRowGrain,
                            [&](std::uint64_t r0, std::uint64_t r1) { rows(indptr.ptr, output.ptr, r0, r1); });
    }
};

struct getnnz_at_least_threshold_csr {
    static constexpr const char* name = "getnnz_at_least_threshold_csr";
    static constexpr const char* params[] = {"indptr", "threshold", "output", "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    template <class I>
    using signature = kf::Sig<kf::In<I>, kf::Val<I>, kf::Out<kf::Byte>, kf::Val<std::uint32_t>>;

    template <class I>
    static void rows(const I* indptr, I threshold, byte_t* out, std::uint64_t r0, std::uint64_t r1) {
        detail::offset_blocks(indptr, r0, r1, [threshold](I a, I b) {
            using R = util::raw_t<I>;
            const I count = static_cast<I>(static_cast<R>(b) - static_cast<R>(a));
            return static_cast<byte_t>(count >= threshold ? 1 : 0);
        }, out);
    }

    template <class I>
    static void run(View<const I> indptr, I threshold, View<byte_t> output, std::uint32_t num_threads) {
        const std::uint64_t num_major = output.len();
        if (num_major == 0) return;
        detail::check_indptr_length(indptr, num_major);
        kf::require_disjoint(output, "output", indptr, "indptr");
        util::static_blocks(num_major, num_threads, detail::kRowGrain, [&](std::uint64_t r0, std::uint64_t r1) {
            rows(indptr.ptr, threshold, output.ptr, r0, r1);
        });
    }
};

// ===========================================================================
// Element threshold and zero-column test

struct greater_than_or_equal {
    static constexpr const char* name = "greater_than_or_equal";
    static constexpr const char* params[] = {"nnz", "threshold", "output", "num_threads"};
    using slots = kf::Slots<kf::IntSet>;
    template <class E>
    using signature = kf::Sig<kf::In<E>, kf::Val<E>, kf::Out<kf::Byte>, kf::Val<std::uint32_t>>;

    // Bytes 0/1 of the 8 bits of an index: bit k gives byte k.
    static const std::uint64_t* byte_table() {
        static const auto table = [] {
            std::array<std::uint64_t, 256> t{};
            for (unsigned m = 0; m < 256; ++m)
                for (unsigned k = 0; k < 8; ++k) t[m] |= std::uint64_t((m >> k) & 1) << (8 * k);
            return t;
        }();
        return table.data();
    }

    // Bit k set when x[k] < threshold, for 8 elements; the comparison is
    // signed or unsigned as E is (unsigned ones compare with the sign bit
    // flipped on both sides).
    template <class E>
    static unsigned below8(const E* x, __m128i thr) {
#ifdef __AVX2__
        const __m256i t = _mm256_broadcastsi128_si256(thr);
        if constexpr (sizeof(E) == 8) {
            __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
            __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 4));
            if constexpr (std::is_unsigned_v<E>) {
                v0 = _mm256_xor_si256(v0, _mm256_set1_epi64x(INT64_MIN));
                v1 = _mm256_xor_si256(v1, _mm256_set1_epi64x(INT64_MIN));
            }
            return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(t, v0)))) |
                   static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(t, v1)))) << 4;
        } else {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
            if constexpr (std::is_unsigned_v<E>) v = _mm256_xor_si256(v, _mm256_set1_epi32(INT32_MIN));
            return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(t, v))));
        }
#else
        if constexpr (sizeof(E) == 8) {
            unsigned m = 0;
            for (int j = 0; j < 4; ++j) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * j));
                if constexpr (std::is_unsigned_v<E>) v = _mm_xor_si128(v, _mm_set1_epi64x(INT64_MIN));
                m |= static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(_mm_cmpgt_epi64(thr, v)))) << (2 * j);
            }
            return m;
        } else {
            unsigned m = 0;
            for (int j = 0; j < 2; ++j) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 4 * j));
                if constexpr (std::is_unsigned_v<E>) v = _mm_xor_si128(v, _mm_set1_epi32(INT32_MIN));
                m |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(thr, v)))) << (4 * j);
            }
            return m;
        }
#endif
    }

    // 8 elements at a time: a vector compare, its sign bits, and 8 bytes
    // from a table (the compiler's own byte packing of wide compares is
    // slower than the memory it reads).
    template <class E>
    static void block(const E* nnz, E threshold, byte_t* out, std::uint64_t b, std::uint64_t e) {
        const std::uint64_t* table = byte_table();
        __m128i thr;
        if constexpr (sizeof(E) == 8) {
            thr = _mm_set1_epi64x(static_cast<long long>(threshold));
            if constexpr (std::is_unsigned_v<E>) thr = _mm_xor_si128(thr, _mm_set1_epi64x(INT64_MIN));
        } else {
            thr = _mm_set1_epi32(static_cast<int>(threshold));
            if constexpr (std::is_unsigned_v<E>) thr = _mm_xor_si128(thr, _mm_set1_epi32(INT32_MIN));
        }
        std::uint64_t i = b;
        for (; i + 8 <= e; i += 8) {
            const std::uint64_t bytes = table[~below8(nnz + i, thr) & 0xFFu];
            std::memcpy(out + i, &bytes, 8);
        }
        for (; i < e; ++i) out[i] = nnz[i] >= threshold ? 1 : 0;
    }

    template <class E>
    static void run(View<const E> nnz, E threshold, View<byte_t> output, std::uint32_t num_threads) {
        const std::uint64_t L = output.len();
        // One mark per element of nnz: an output of another length would
        // either drop elements or read past nnz.
        kf::require_len("output", L, nnz.len(), "elements of nnz");
        if (L > nnz.len())
            util::fail("output holds " + util::str(L) + " elements, more than the " + util::str(nnz.len()) +
                       " elements of nnz");
        kf::require_disjoint(output, "output", nnz, "nnz");
        util::static_blocks(L, num_threads, detail::kRowGrain,
                            [&](std::uint64_t b, std::uint64_t e) { block(nnz.ptr, threshold, output.ptr, b, e); });
    }
};

struct has_all_zero_columns {
    static constexpr const char* name = "has_all_zero_columns";
    static constexpr const char* params[] = {"X"};
    using slots = kf::Slots<kf::ValueSet>;
    template <class V>
    using signature = kf::Sig<kf::In<V, 2>>;

    template <class V>
    static bool nonzero(V x) {
        // Ordered compare: 0.0, -0.0 and NaN all count as zero.
        if constexpr (std::is_floating_point_v<V>) return x < V(0) || x > V(0);
        else return x != V(0);
    }

    // The matrix is row-major, so it is read row by row: a column-by-column
    // scan would stride through memory a row apart.  Columns are taken in
    // panels of up to kPanel, each with a flag per column that stays set
    // while the column has held only zeros.  A panel is done as soon as every
    // flag is clear (so a first row without zeros is decided after that
    // row), and an all-zero column is found once its flag survives the last
    // row.  Wide panels keep the reads long and contiguous; the flags are the
    // call's only scratch, one byte per column of a panel.
    static constexpr std::size_t kPanel = std::size_t{1} << 16;

    // flags[j] = (column j is zero in the `Rows` rows from x, a row of C
    // apart), or flags[j] &= that once `First` is false; returns the number
    // of set flags.  Several rows per pass read and write the flags once for
    // all of them: row by row, the flags' traffic held one thread below the
    // speed of its reads.
    static constexpr std::size_t kRowBlock = 8;
    template <bool First, std::size_t Rows, class V>
    static std::size_t update(std::uint8_t* flags, const V* x, std::size_t C, std::size_t w) {
        std::size_t total = 0;
        std::size_t j = 0;
        while (j < w) {
            // Counts in 32 bits per stretch, so that the loop vectorises.
            const std::size_t end = std::min(w, j + (std::size_t{1} << 20));
            std::uint32_t alive = 0;
            for (; j < end; ++j) {
                bool nz = false;
                for (std::size_t r = 0; r < Rows; ++r) nz |= nonzero(x[r * C + j]);
                const std::uint8_t f = (First ? std::uint8_t{1} : flags[j]) & static_cast<std::uint8_t>(!nz);
                flags[j] = f;
                alive += f;
            }
            total += alive;
        }
        return total;
    }

    // Columns [c0, c0 + w) of the R x C matrix at X (R >= 1): true when one
    // of them holds only zeros.
    template <class V>
    static bool panel_has_zero_column(const V* X, std::size_t R, std::size_t C, std::size_t c0, std::size_t w,
                                      std::uint8_t* flags) {
        std::size_t alive = update<true, 1>(flags, X + c0, C, w);
        if (alive == 0) return false;
        // Whole rows while many columns are left, kRowBlock at a time (a
        // panel decided inside a block is known at its end: at most
        // kRowBlock - 1 rows more are read; one row at a time before the
        // first block measured up to 28% slower on narrow rows).  Once the
        // columns left fall below the cache lines a panel row spans, only
        // those columns are read (from a list of them).
        const std::size_t few = std::max<std::size_t>(1, w * sizeof(V) / 128);
        std::size_t i = 1;
        while (i < R && alive > few) {
            if (R - i >= kRowBlock) {
                alive = update<false, kRowBlock>(flags, X + i * C + c0, C, w);
                i += kRowBlock;
            } else {
                alive = update<false, 1>(flags, X + i * C + c0, C, w);
                ++i;
            }
            if (alive == 0) return false;
        }
        if (i == R) return true;
        std::uint32_t list[kPanel * 8 / 128];
        std::size_t k = 0;
        for (std::size_t j = 0; j < w; ++j)
            if (flags[j]) list[k++] = static_cast<std::uint32_t>(j);
        for (; i < R; ++i) {
            const V* row = X + i * C + c0;
            for (std::size_t q = 0; q < k;) {
                if (nonzero(row[list[q]])) list[q] = list[--k];
                else ++q;
            }
            if (k == 0) return false;
        }
        return true;
    }

    template <class V>
    static PyObject* run(View<const V, 2> X) {
        const std::size_t R = X.rows(), C = X.cols();
        if (C == 0) Py_RETURN_FALSE;
        if (R == 0) Py_RETURN_TRUE;
        std::vector<std::uint8_t> flags(std::min(C, kPanel));
        for (std::size_t c0 = 0; c0 < C; c0 += kPanel)
            if (panel_has_zero_column(X.ptr, R, C, c0, std::min(kPanel, C - c0), flags.data())) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
    }
};

// ===========================================================================
// Parallel subsetting

namespace detail {

[[noreturn]] inline void bad_subset_index(std::uint64_t pos, std::uint32_t row, std::uint64_t len, const char* what) {
    throw std::out_of_range("indices[" + util::str(pos) + "] selects " + what + " " + util::str(row) +
                            " of input_arr, which has " + util::str(len));
}

// Source position of an entry: its low 32 bits, read as unsigned.
template <class I>
inline std::uint32_t source_of(I v) {
    return static_cast<std::uint32_t>(v);
}

// Lowest position of [b, e) whose entry selects nothing of the `len` items:
// e when every entry is in range.
template <class I>
std::uint64_t first_bad_index(const I* idx, std::uint64_t len, std::uint64_t b, std::uint64_t e) {
    constexpr std::uint64_t kBlock = 2048;
    for (std::uint64_t s = b; s < e; s += kBlock) {
        const std::uint64_t f = std::min(e, s + kBlock);
        std::uint32_t hi = 0;
        for (std::uint64_t i = s; i < f; ++i) hi = std::max(hi, source_of(idx[i]));
        if (KF_UNLIKELY(hi >= len)) {
            for (std::uint64_t i = s; i < f; ++i)
                if (source_of(idx[i]) >= len) return i;
        }
    }
    return e;
}

// Elements [b, e) of the output: each entry is read once, checked (a branch
// that entries checked before the copy never take) and used.  One thread
// copies at the speed of NumPy's own take loop, bound by memory: streaming
// stores into written outputs, one check per line of output and software
// prefetch of entries and sources all measured no faster for sorted, block
// or random entries.  What a single thread pays beyond NumPy is the check
// pass, one more read of indices.
template <class V, class I>
void subset_1d_block(const V* in, std::uint64_t in_len, const I* idx, V* out, std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t i = b; i < e; ++i) {
        const std::uint32_t src = source_of(idx[i]);
        if (KF_UNLIKELY(src >= in_len)) bad_subset_index(i, src, in_len, "element");
        out[i] = in[src];
    }
}

// Row copies of a width chosen once per call: a constant number of bytes for
// narrow rows (the compiler emits a few vector moves); for wider ones up to
// 2 KB, with 64-byte vectors, pieces of one line; else the C library's copy
// (it aligns its stores to the destination and takes the string-move
// instruction for long rows, as NumPy's take does per row).
inline constexpr std::uintptr_t kLine = 64;

template <std::size_t B>
struct FixedRow {
    static void copy(char* dst, const char* src, std::size_t) { std::memcpy(dst, src, B); }
};

// 32-byte rows as two 16-byte halves, both loaded before either is stored.
// NumPy's arrays start 16 bytes into a line, so one 32-byte access splits a
// line for every other row; the halves never do (a whole 32-byte vector
// measured 5-20% slower for inputs beyond the cache).
template <>
struct FixedRow<32> {
    static void copy(char* dst, const char* src, std::size_t) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    }
};

struct AnyRow {
    static void copy(char* dst, const char* src, std::size_t bytes) { std::memcpy(dst, src, bytes); }
};

#if defined(__AVX512F__)
// Rows of more than 96 bytes, with 64-byte vectors: 64-byte pieces, each
// loaded and then stored, in order.  The first and the last piece start
// where the row does and end where it does; the ones between are aligned to
// the output's lines, so no store but those two splits a line (pieces that
// overlap write the same bytes twice).  The C library's copy, which NumPy's
// take calls per row, measured 1-14% slower from 100 bytes to 2 KB, in the
// cache and beyond it; from 4 KB on its string-move instruction measured up
// to 7% faster, so rows wider than kLineRowMaxBytes keep it.  With 32-byte
// vectors the same pieces measured up to 18% slower than the library's copy
// at every width, which those builds keep.
inline constexpr std::size_t kLineRowMaxBytes = 2048;
// Except rows of kLibraryRowMinBytes to 255 bytes out of inputs of
// kLibraryRowInputBytes and more: there the library's copy, which loads all
// of such a row before it stores any, measured 0.94-1.02x NumPy's take (the
// same copy), the pieces 0.84-0.93x (rows of 220-252 bytes out of inputs of
// 256 MiB; at 68 MiB now alike, now as low); at 216 and 256 bytes, and in
// the cache, the pieces measured alike or 3-11% ahead.
inline constexpr std::size_t kLibraryRowMinBytes = 217;
inline constexpr std::uint64_t kLibraryRowInputBytes = std::uint64_t{64} << 20;
struct LineRow {
    static void copy(char* dst, const char* src, std::size_t bytes) {
        _mm512_storeu_si512(dst, _mm512_loadu_si512(src));
        std::size_t k = kLine - (reinterpret_cast<std::uintptr_t>(dst) & (kLine - 1));
        for (; k + kLine < bytes; k += kLine) _mm512_storeu_si512(dst + k, _mm512_loadu_si512(src + k));
        _mm512_storeu_si512(dst + bytes - kLine, _mm512_loadu_si512(src + bytes - kLine));
    }
};
#endif

// Narrow rows of more than 64 bytes: two 64-byte pieces that overlap in the
// middle, both loaded before either is stored (inline; the library's call
// measured slower for these narrow rows).
struct TwoLineRow {
    static void copy(char* dst, const char* src, std::size_t bytes) {
        const char* tail = src + bytes - 64;
        char* to = dst + bytes - 64;
#if defined(__AVX2__)
        const __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        const __m256i h1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
        const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail));
        const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), h0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), h1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), t0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), t1);
#else
        __m128i h[4], t[4];
        for (int k = 0; k < 4; ++k) h[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
        for (int k = 0; k < 4; ++k) t[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + 16 * k));
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), h[k]);
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k), t[k]);
#endif
    }
};

// Narrow rows: a random row costs a memory latency for a few bytes, so the
// first and last line of the row this many rows ahead are fetched into the
// second-level cache, beyond what the processor's own reordering covers.
// Wider rows, and inputs small enough to stay in the cache, gain nothing
// from it (measured), and are copied without.  Up to 96 bytes a row spans
// two lines at least half the time, which the two fetches cover; rows of
// 100 to 128 bytes span three lines more often, whose middle line they miss:
// fetched and copied as two lines they measured 5-10% slower than copied as
// line pieces without fetches, which builds with 64-byte vectors do.
inline constexpr std::uint64_t kPrefetchRows = 64;
#if defined(__AVX512F__)
inline constexpr std::size_t kPrefetchRowBytes = 96;
#else
inline constexpr std::size_t kPrefetchRowBytes = 128;
#endif
// Rows of up to 16 bytes pay off from inputs of this size; wider rows of
// one line only from inputs twice as large (from 34 to 60 MiB, fetched rows
// of 32 and 64 bytes, which NumPy copies inline, measured 5-20% slower;
// rows of 20-48 bytes gained up to 20% when the memory was slow, but stay
// 1.5x ahead of NumPy's copy without), rows of two lines from inputs four
// times as large.
inline constexpr std::uint64_t kPrefetchInputBytes = std::uint64_t{32} << 20;

// Fetches both ends of row `src` (only an address is formed: a prefetch
// never faults), into the second-level cache or, with Hint T0, the first.
template <int Hint = _MM_HINT_T1>
inline void prefetch_row(const char* in, std::size_t row_bytes, std::uint32_t src) {
    const char* p = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(in) + std::uint64_t(src) * row_bytes);
    _mm_prefetch(p, static_cast<_mm_hint>(Hint));
    _mm_prefetch(p + row_bytes - 1, static_cast<_mm_hint>(Hint));
}

// The streaming copy fetches the ends of the row this many rows ahead into
// the first-level cache (measured faster than none, for rows of a few
// hundred bytes).
inline constexpr std::uint64_t kStreamPrefetchRows = 12;


// Rows [b, e) of the output from the rows of input that indices select.
template <class Copy, bool Prefetch, class I>
void gather_rows(const char* in, std::size_t row_bytes, std::uint64_t in_rows, const I* idx, char* out,
                 std::size_t out_row_bytes, std::uint64_t b, std::uint64_t e) {
    std::uint64_t i = b;
    if constexpr (Prefetch) {
        for (; i + kPrefetchRows < e; ++i) {
            const std::uint32_t src = source_of(idx[i]);
            if (KF_UNLIKELY(src >= in_rows)) bad_subset_index(i, src, in_rows, "row");
            prefetch_row(in, row_bytes, source_of(idx[i + kPrefetchRows]));
            Copy::copy(out + i * out_row_bytes, in + std::size_t(src) * row_bytes, row_bytes);
        }
    }
    for (; i < e; ++i) {
        const std::uint32_t src = source_of(idx[i]);
        if (KF_UNLIKELY(src >= in_rows)) bad_subset_index(i, src, in_rows, "row");
        Copy::copy(out + i * out_row_bytes, in + std::size_t(src) * row_bytes, row_bytes);
    }
}

template <class I>
using GatherFn = void (*)(const char*, std::size_t, std::uint64_t, const I*, char*, std::size_t, std::uint64_t,
                          std::uint64_t);

template <class I, bool Prefetch, std::size_t... K>
GatherFn<I> fixed_gather(std::size_t row_bytes, std::index_sequence<K...>) {
    GatherFn<I> fn = nullptr;
    ((row_bytes == 4 * (K + 1) ? (fn = &gather_rows<FixedRow<4 * (K + 1)>, Prefetch, I>, 0) : 0), ...);
    return fn;
}

template <class I, bool Prefetch>
GatherFn<I> choose_narrow_gather(std::size_t row_bytes) {
    // Every multiple of 4 up to 64 bytes, then 128, then two overlapping lines.
    if (GatherFn<I> fn = fixed_gather<I, Prefetch>(row_bytes, std::make_index_sequence<16>{})) return fn;
    if (row_bytes == 128) return &gather_rows<FixedRow<128>, Prefetch, I>;
    return &gather_rows<TwoLineRow, Prefetch, I>;
}

// The row copy for rows of `row_bytes` (a multiple of 4) out of an input of
// `input_bytes`, chosen once.
template <class I>
GatherFn<I> choose_gather(std::size_t row_bytes, std::uint64_t input_bytes) {
    if (row_bytes <= kPrefetchRowBytes)
        return input_bytes >= (row_bytes <= 16 ? 1 : row_bytes <= kLine ? 2 : 4) * kPrefetchInputBytes
                   ? choose_narrow_gather<I, true>(row_bytes)
                   : choose_narrow_gather<I, false>(row_bytes);
#if defined(__AVX512F__)
    if (row_bytes >= kLibraryRowMinBytes && row_bytes < 4 * kLine && input_bytes >= kLibraryRowInputBytes)
        return &gather_rows<AnyRow, false, I>;
    if (row_bytes <= kLineRowMaxBytes) return &gather_rows<LineRow, false, I>;
#endif
    return &gather_rows<AnyRow, false, I>;
}

// Outputs of at least this many bytes, with rows of at least kStreamRowBytes,
// do not stay in the cache: their whole 64-byte lines are written with
// streaming stores, which skip reading each line before it is overwritten.
// Below either bound ordinary stores measure faster (a line written in part by
// a streaming store costs far more than an ordinary one, so no line is ever
// streamed in part; outputs of 17 and 20 MiB streamed lost up to 22%, from 24
// MiB they measured alike or ahead, at 28 MiB 1.02-1.38x NumPy's take against
// 0.86-1.13x not streamed).  The same bounds hold for one thread and for a
// team.  Where the line two rows share is joined in registers (see
// RegisterJoin), rows of 192 to 252 bytes measured 1.07-1.40x NumPy's take
// streamed against 0.98-1.19x not, narrower rows no better streamed (136
// bytes: 1.03-1.09x against 1.20-1.41x; outputs of 34 to 128 MiB, one thread;
// at eight threads streamed alike or ahead).  With the line assembled in a
// buffer, and for output rows wider than the input's (a part line at each end
// of each row, written with ordinary stores), the bound stays at 256 bytes:
// there rows of 264 to 316 bytes into outputs of 34 to 68 MiB measured 14-40%
// faster streamed, and narrower rows lost up to 18% at 128 MiB.
inline constexpr std::uint64_t kStreamOutputBytes = std::uint64_t{24} << 20;
inline constexpr std::size_t kStreamJoinedRowBytes = 192;
inline constexpr std::size_t kStreamRowBytes = 256;


// Whether the pages under [p, p + bytes) have been written before (a sample
// of them).  The system zeroes a new page at its first store, which leaves
// the page's lines in the cache: ordinary stores then cost no extra read,
// and streaming ones would push the zeroed lines out first (measured slower
// than ordinary stores into new outputs, faster into written ones).
inline bool pages_present(const char* p, std::size_t bytes) {
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kSamples = 16;
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p) & ~(kPage - 1);
    const std::uintptr_t pages = (reinterpret_cast<std::uintptr_t>(p) + bytes - a + kPage - 1) / kPage;
    for (std::size_t k = 0; k < kSamples; ++k) {
        unsigned char present = 0;
        void* at = reinterpret_cast<void*>(a + pages * k / kSamples * kPage);
        if (::mincore(at, kPage, &present) != 0 || !(present & 1)) return false;
    }
    return true;
}

// One 64-byte line to an aligned destination, bypassing the cache.
inline void stream_line(char* dst, const char* src) {
#if defined(__AVX512F__)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), _mm512_loadu_si512(src));
#elif defined(__AVX2__)
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 32), b);
#else
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
#endif
}

inline std::uintptr_t line_offset(const char* p) { return reinterpret_cast<std::uintptr_t>(p) & (kLine - 1); }

// Streaming stores are weakly ordered: a share fences them before it ends,
// also when it ends with an error.
struct StreamFence {
    StreamFence() = default;
    StreamFence(const StreamFence&) = delete;
    StreamFence& operator=(const StreamFence&) = delete;
    ~StreamFence() { _mm_sfence(); }
};

// Joins the line that two neighbouring rows share: the bytes of the row
// before come first, from a copy of that row's end, and the row after
// completes the line.  Held in registers where byte masks exist, so the line
// is streamed without a store to a buffer and a load back from it (that load
// spans several stores and waits for them all: rows of 256 bytes into 128 MiB
// measured 0.91x NumPy's take with the buffer, 1.26x without).
#if defined(__AVX512BW__)
struct RegisterJoin {
    __m512i tail = _mm512_setzero_si512();
    static __mmask64 low(std::size_t n) { return n >= kLine ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }
    static bool usable(const char*) { return true; }
    // Keeps the `n` bytes at `s` (n < kLine) to open the next line with.
    void open(const char* s, std::size_t n) { tail = _mm512_maskz_loadu_epi8(low(n), s); }
    // Streams the line at `line` (aligned): its first `off` bytes are the
    // kept ones, the rest the first bytes at `s`.  Masked-off bytes are
    // never read.
    void close(char* line, const char* s, std::size_t off) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(line), _mm512_mask_loadu_epi8(tail, ~low(off), s - off));
    }
    // Writes the kept bytes to an unfinished line that the share ends in.
    void finish(char* line, std::size_t off) { _mm512_mask_storeu_epi8(line, low(off), tail); }
};
#elif defined(__AVX2__)
// With 32-byte vectors masks select 4-byte lanes: for outputs whose rows
// start at multiples of 4 bytes.
struct RegisterJoin {
    __m256i tail0 = _mm256_setzero_si256(), tail1 = _mm256_setzero_si256();
    static __m256i lanes_below(std::size_t n, int first) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n / 4)),
                                  _mm256_setr_epi32(first, first + 1, first + 2, first + 3, first + 4, first + 5,
                                                    first + 6, first + 7));
    }
    static bool usable(const char* out) { return (reinterpret_cast<std::uintptr_t>(out) & 3) == 0; }
    void open(const char* s, std::size_t n) {
        tail0 = _mm256_maskload_epi32(reinterpret_cast<const int*>(s), lanes_below(n, 0));
        tail1 = _mm256_maskload_epi32(reinterpret_cast<const int*>(s + 32), lanes_below(n, 8));
    }
    void close(char* line, const char* s, std::size_t off) {
        const __m256i all = _mm256_set1_epi32(-1);
        const char* from = s - off;
        const __m256i h0 = _mm256_maskload_epi32(reinterpret_cast<const int*>(from),
                                                 _mm256_xor_si256(lanes_below(off, 0), all));
        const __m256i h1 = _mm256_maskload_epi32(reinterpret_cast<const int*>(from + 32),
                                                 _mm256_xor_si256(lanes_below(off, 8), all));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(line), _mm256_or_si256(tail0, h0));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(line + 32), _mm256_or_si256(tail1, h1));
    }
    void finish(char* line, std::size_t off) {
        _mm256_maskstore_epi32(reinterpret_cast<int*>(line), lanes_below(off, 0), tail0);
        _mm256_maskstore_epi32(reinterpret_cast<int*>(line + 32), lanes_below(off, 8), tail1);
    }
};
#endif

// Without byte masks: the shared line is assembled in a line-sized buffer.
struct BufferJoin {
    alignas(64) char buf[kLine];
    void open(const char* s, std::size_t n) { std::memcpy(buf, s, n); }
    void close(char* line, const char* s, std::size_t off) {
        std::memcpy(buf + off, s, kLine - off);
        stream_line(line, buf);
    }
    void finish(char* line, std::size_t off) { std::memcpy(line, buf, off); }
};

// Rows [b, e) of an output as wide as the input, rows of at least a line:
// the share's output is the one byte range [out + b * row_bytes,
// out + e * row_bytes), written as a stream of whole aligned lines.  A line
// that two rows share is joined (above) and streamed once complete; only the
// share's first and last lines, which it may share with its neighbours'
// ranges, take ordinary stores, for its own bytes only.
template <class Join, class I>
void stream_rows_joined(const char* in, std::size_t row_bytes, std::uint64_t in_rows, const I* idx, char* out,
                        std::uint64_t b, std::uint64_t e) {
    StreamFence fence;
    Join join;
    char* d = out + b * row_bytes;
    for (std::uint64_t i = b; i < e; ++i) {
        const std::uint32_t src = source_of(idx[i]);
        if (KF_UNLIKELY(src >= in_rows)) bad_subset_index(i, src, in_rows, "row");
        if (i + kStreamPrefetchRows < e) prefetch_row<_MM_HINT_T0>(in, row_bytes, source_of(idx[i + kStreamPrefetchRows]));
        const char* s = in + std::size_t(src) * row_bytes;
        std::size_t left = row_bytes;
        if (const std::uintptr_t off = line_offset(d)) {
            // The row starts inside a line: complete it (a row of a line or
            // more always can).
            const std::size_t take = kLine - off;
            if (i == b)
                std::memcpy(d, s, take);  // the share's first line
            else
                join.close(d - off, s, off);
            d += take;
            s += take;
            left -= take;
        }
        for (; left >= kLine; left -= kLine, d += kLine, s += kLine) stream_line(d, s);
        if (left) {
            // d is at a line start here: the row's end opens a line.
            join.open(s, left);
            d += left;
        }
    }
    // The share's last line, when it ends inside one (opened by its last
    // row, after the share's first byte): its bytes wait in the join.
    if (const std::uintptr_t off = line_offset(d)) join.finish(d - off, off);
}

// The narrowest rows streamed into `out` (rows of `out_row_bytes`, of
// which the copy writes `row_bytes`).
inline std::size_t stream_row_bound(const char* out, std::size_t out_row_bytes, std::size_t row_bytes) {
#if defined(__AVX2__)
    if (out_row_bytes == row_bytes && RegisterJoin::usable(out)) return kStreamJoinedRowBytes;
#endif
    (void)out, (void)out_row_bytes, (void)row_bytes;
    return kStreamRowBytes;
}

template <class I>
void stream_rows(const char* in, std::size_t row_bytes, std::uint64_t in_rows, const I* idx, char* out,
                 std::uint64_t b, std::uint64_t e) {
    static_assert(kStreamJoinedRowBytes >= kLine, "a streamed row completes the line it starts in");
    if (b == e) return;
#if defined(__AVX2__)
    if (RegisterJoin::usable(out)) return stream_rows_joined<RegisterJoin>(in, row_bytes, in_rows, idx, out, b, e);
#endif
    stream_rows_joined<BufferJoin>(in, row_bytes, in_rows, idx, out, b, e);
}

// Rows [b, e) of an output wider than the input: the surplus columns between
// the rows stay untouched, so a row's whole lines are streamed and the parts
// of lines at its two ends take ordinary stores.
template <class I>
void stream_rows_strided(const char* in, std::size_t row_bytes, std::uint64_t in_rows, const I* idx, char* out,
                         std::size_t out_row_bytes, std::uint64_t b, std::uint64_t e) {
    if (b == e) return;
    StreamFence fence;
    for (std::uint64_t i = b; i < e; ++i) {
        const std::uint32_t src = source_of(idx[i]);
        if (KF_UNLIKELY(src >= in_rows)) bad_subset_index(i, src, in_rows, "row");
        if (i + kStreamPrefetchRows < e) prefetch_row<_MM_HINT_T0>(in, row_bytes, source_of(idx[i + kStreamPrefetchRows]));
        char* d = out + i * out_row_bytes;
        const char* s = in + std::size_t(src) * row_bytes;
        const std::size_t head = std::min<std::size_t>((kLine - line_offset(d)) & (kLine - 1), row_bytes);
        std::memcpy(d, s, head);
        std::size_t k = head;
        for (; k + kLine <= row_bytes; k += kLine) stream_line(d + k, s + k);
        std::memcpy(d + k, s + k, row_bytes - k);
    }
}

// Threads for a copy of n items of `item_bytes` each: a share of less work
// than about kMinShareBytes (a random item costs at least a line) costs more
// to hand out than it saves, so small copies take fewer threads (at least
// one share, so the copy still runs as a region without the lock).
inline constexpr std::uint64_t kMinShareBytes = std::uint64_t{1} << 20;

inline unsigned subset_team(std::uint32_t num_threads, std::uint64_t n, std::size_t item_bytes) {
    const std::uint64_t work = n * (std::max<std::uint64_t>(item_bytes, kLine) + item_bytes);
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(num_threads, work / kMinShareBytes)));
}

}  // namespace detail

template <int N>
struct ParallelSubset {
    template <class V, class I>
    using signature = kf::Sig<kf::In<V, N>, kf::In<I>, kf::Out<V, N>, kf::Val<std::uint32_t>>;

    template <class V, class I>
    static void run(View<const V, N> input, View<const I> indices, View<V, N> output, std::uint32_t num_threads) {
        const std::uint64_t n = indices.len();
        if (output.len() < n)
            util::fail("output_arr holds " + util::str(output.len()) + (N == 1 ? " elements" : " rows") +
                       ", fewer than the " + util::str(n) + " entries of indices");
        std::size_t cols = 0;
        if constexpr (N == 2) {
            cols = input.cols();
            if (n > 0) kf::require_axis("output_arr", "columns", output.cols(), cols, "columns of input_arr");
        }
        // Indices are read while the output is written: it must not share
        // memory with either input.
        kf::require_disjoint(output, "output_arr", input, "input_arr");
        kf::require_disjoint(output, "output_arr", indices, "indices");
        // Every entry of indices is checked before anything is copied, so
        // that a bad one leaves the output as it was; the copy checks each
        // entry again where it uses it, since another thread may rewrite
        // indices meanwhile.  No serial path: both passes run as regions (of
        // at least one share), with the lock released.
        const unsigned T = detail::subset_team(num_threads, n, N == 1 ? sizeof(V) : cols * sizeof(V));
        const std::uint64_t items = N == 1 ? input.len() : input.rows();
        std::atomic<std::uint64_t> first_bad{n};
        kf::parallel(n == 0 ? 0u : T, [&](unsigned t) {
            kf::Range r = kf::static_range(n, T, t);
            const std::uint64_t bad = detail::first_bad_index(indices.ptr, items, r.begin, r.end);
            if (bad == r.end) return;
            std::uint64_t seen = first_bad.load(std::memory_order_relaxed);
            while (bad < seen && !first_bad.compare_exchange_weak(seen, bad, std::memory_order_relaxed)) {
            }
        });
        if (const std::uint64_t bad = first_bad.load(); bad < n)
            detail::bad_subset_index(bad, detail::source_of(indices.ptr[bad]), items, N == 1 ? "element" : "row");

        if constexpr (N == 1) {
            kf::parallel(n == 0 ? 0u : T, [&](unsigned t) {
                kf::Range r = kf::static_range(n, T, t);
                detail::subset_1d_block(input.ptr, input.len(), indices.ptr, output.ptr, r.begin, r.end);
            });
        } else {
            const std::size_t in_rows = input.rows(), out_cols = output.cols();
            const std::size_t row_bytes = cols * sizeof(V);
            if (row_bytes == 0) return;
            const char* in = reinterpret_cast<const char*>(input.ptr);
            char* out = reinterpret_cast<char*>(output.ptr);
            const std::size_t out_row_bytes = out_cols * sizeof(V);
            if (row_bytes >= detail::stream_row_bound(out, out_row_bytes, row_bytes) &&
                n * row_bytes >= detail::kStreamOutputBytes) {
                // Wide rows into an output beyond the cache.
                const detail::GatherFn<I> gather = detail::choose_gather<I>(row_bytes, std::uint64_t(in_rows) * row_bytes);
                kf::parallel(T, [&](unsigned t) {
                    kf::Range r = kf::static_range(n, T, t);
                    if (r.begin == r.end) return;
                    char* const first = out + r.begin * out_row_bytes;
                    if (!detail::pages_present(first, (r.end - r.begin - 1) * out_row_bytes + row_bytes))
                        gather(in, row_bytes, in_rows, indices.ptr, out, out_row_bytes, r.begin, r.end);
                    else if (out_row_bytes == row_bytes)
                        detail::stream_rows(in, row_bytes, in_rows, indices.ptr, out, r.begin, r.end);
                    else
                        detail::stream_rows_strided(in, row_bytes, in_rows, indices.ptr, out, out_row_bytes, r.begin,
                                                    r.end);
                });
                return;
            }
            const detail::GatherFn<I> gather = detail::choose_gather<I>(row_bytes, std::uint64_t(in_rows) * row_bytes);
            kf::parallel(T, [&](unsigned t) {
                kf::Range r = kf::static_range(n, T, t);
                gather(in, row_bytes, in_rows, indices.ptr, out, out_row_bytes, r.begin, r.end);
            });
        }
    }
};

struct parallel_subset_1d : ParallelSubset<1> {
    static constexpr const char* name = "parallel_subset_1d";
    static constexpr const char* params[] = {"input_arr", "indices", "output_arr", "num_threads"};
    using slots = kf::Slots<kf::Types<std::uint32_t, std::uint64_t>, kf::IntSet>;

    template <class V, class I>
    static void run(View<const V> input, View<const I> indices, View<V> output, std::uint32_t num_threads) {
        // Same-width index types select alike.
        using I2 = std::make_unsigned_t<I>;
        View<const I2> idx{reinterpret_cast<const I2*>(indices.ptr), {indices.shape[0]}};
        ParallelSubset<1>::run<V, I2>(input, idx, output, num_threads);
    }
};

struct parallel_subset_2d : ParallelSubset<2> {
    static constexpr const char* name = "parallel_subset_2d";
    static constexpr const char* params[] = {"input_arr", "indices", "output_arr", "num_threads"};
    using slots = kf::Slots<kf::Types<std::uint32_t, std::uint64_t>, kf::IntSet>;

    template <class V, class I>
    static void run(View<const V, 2> input, View<const I> indices, View<V, 2> output, std::uint32_t num_threads) {
        using I2 = std::make_unsigned_t<I>;
        View<const I2> idx{reinterpret_cast<const I2*>(indices.ptr), {indices.shape[0]}};
        ParallelSubset<2>::run<V, I2>(input, idx, output, num_threads);
    }
};

// ===========================================================================
// Horizontal stacking

// The matrices of a csr_hstack call, taken from the attributes of the list
// elements: checked arrays of the expected element types (kept referenced
// for the call).
struct StackInputs {
    std::vector<PyObject*> refs;
    std::vector<const void*> data, indices, indptr;
    std::vector<std::uint64_t> data_len, indices_len, indptr_len;
    StackInputs() = default;
    StackInputs(const StackInputs&) = delete;
    StackInputs& operator=(const StackInputs&) = delete;
    ~StackInputs() {
        for (PyObject* o : refs) Py_DECREF(o);
    }
};

// Collects and checks the inputs (implemented in utilities_stack.cpp).
// index_size: 4 or 8 (int32 / int64); value_size: 4 or 8 (uint32 / uint64).
void collect_stack_inputs(PyObject* arrays, int index_size, int value_size, StackInputs& in);

namespace detail {

// The copy runs with the interpreter lock released, so another thread may
// rewrite an input's offsets meanwhile: every offset is checked where it is
// used, against bounds that were read once (each matrix's first and last
// offset, the row ends of the output), never against a second reading.
template <class I, class V>
struct Stacker {
    using U = std::make_unsigned_t<I>;
    const StackInputs& in;
    const I* offsets;
    V* data;
    I* indices;
    I* indptr;
    std::uint64_t num_major;
    std::size_t num_arrays;
    const std::uint64_t* first;  // per matrix: indptr[0], read once
    const std::uint64_t* last;   // per matrix: indptr[num_major], read once
    std::uint64_t total;         // sum of last - first: the entries the outputs receive
    const std::uint64_t* readable;  // per matrix: the elements of both data and indices

    static constexpr std::uint64_t kShortRow = 8;

    const I* ip(std::size_t j) const { return static_cast<const I*>(in.indptr[j]); }
    const I* ix(std::size_t j) const { return static_cast<const I*>(in.indices[j]); }
    const V* dv(std::size_t j) const { return static_cast<const V*>(in.data[j]); }
    U shift(std::size_t j) const { return static_cast<U>(static_cast<std::uint32_t>(offsets[j])); }

    [[noreturn]] static void not_sorted(std::size_t j, std::uint64_t r) {
        util::fail("arrays[" + util::str(j) + "].indptr decreases at row " + util::str(r));
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void changed(std::size_t j, std::uint64_t r) {
        util::fail("arrays[" + util::str(j) + "].indptr changed at row " + util::str(r) +
                   " while the matrices were stacked");
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void changed() {
        util::fail("an input indptr changed while the matrices were stacked");
    }

    // Every row range of every matrix runs forwards.  Read-only, so that a
    // fault is reported before any output element is written; the first
    // fault in row order (then list order) is the one named.
    void require_rows_in_order(std::uint64_t r0, std::uint64_t r1) const {
        bool bad = false;
        for (std::size_t j = 0; j < num_arrays; ++j) {
            const I* p = ip(j);
            for (std::uint64_t r = r0; r < r1; ++r) bad |= p[r + 1] < p[r];
        }
        if (KF_LIKELY(!bad)) return;
        for (std::uint64_t r = r0; r < r1; ++r)
            for (std::size_t j = 0; j < num_arrays; ++j)
                if (ip(j)[r + 1] < ip(j)[r]) not_sorted(j, r);
        changed();  // in order now: it was rewritten meanwhile
    }

    // Copies row r of matrix j, the entries [s, e) read from its indptr now,
    // to output position o, when they lie inside the matrix's entries and
    // inside the output segment that ends at `o_end`.  Returns the new o.
    // A short row stores kShortRow entries from o when they end at or before
    // `store_end`: the ones past the row are overwritten by the caller's
    // later rows (nothing at or past store_end is written).
    template <bool kSkipEmpty>
    [[gnu::always_inline]] std::uint64_t copy_row(std::size_t j, std::uint64_t r, std::uint64_t o, std::uint64_t o_end,
                                                  std::uint64_t store_end) const {
        const I* p = ip(j);
        const std::uint64_t s = kf::as_offset(p[r]), e = kf::as_offset(p[r + 1]);
        if (KF_UNLIKELY(s < first[j] || e < s || e > last[j] || e - s > o_end - o)) changed(j, r);
        const std::uint64_t n = e - s;
        if constexpr (kSkipEmpty) {
            if (n == 0) return o;
        }
        const U off = j == 0 ? U(0) : shift(j);
        if (n <= kShortRow && o + kShortRow <= store_end && s + kShortRow <= readable[j]) {
            // Short rows (a few entries per cell and matrix) are common, and
            // their lengths vary from row to row: a copy of a fixed
            // kShortRow entries, of which the first n count, takes no branch
            // on n (a loop over n mispredicted about once a row, and measured
            // twice as slow on rows of 0 to 4 entries).
            std::memcpy(data + o, dv(j) + s, kShortRow * sizeof(V));
            U moved[kShortRow];
            std::memcpy(moved, ix(j) + s, sizeof moved);
            for (std::size_t k = 0; k < kShortRow; ++k) moved[k] += off;
            std::memcpy(indices + o, moved, sizeof moved);
            return o + n;
        }
        if (n == 0) return o;
        if (n <= kShortRow) {
            // Near the end of the output or of an input: entry by entry.
            const V* sv = dv(j) + s;
            const I* si = ix(j) + s;
            for (std::uint64_t k = 0; k < n; ++k) {
                data[o + k] = sv[k];
                indices[o + k] = static_cast<I>(static_cast<U>(si[k]) + off);
            }
            return o + n;
        }
        std::memcpy(data + o, dv(j) + s, n * sizeof(V));
        if (j == 0) {
            std::memcpy(indices + o, ix(0) + s, n * sizeof(I));
        } else {
            const U* src = reinterpret_cast<const U*>(ix(j)) + s;
            U* dst = reinterpret_cast<U*>(indices) + o;
            for (std::uint64_t k = 0; k < n; ++k) dst[k] = src[k] + off;
        }
        return o + n;
    }

    // Runs copy(std::true_type) when the matrices hold fewer entries than a
    // quarter of their rows, so that most rows are empty: the copies then
    // skip an empty row outright (a branch that rarely fails there); else
    // copy(std::false_type), whose short-row copies take no branch on the
    // row's length (with the test for an empty row, rows of a few entries
    // measured 30% slower).
    template <class Copy>
    void by_empty_rows(Copy&& copy) const {
        if (total < num_major * num_arrays / 4) copy(std::true_type{});
        else copy(std::false_type{});
    }

    // Serial path: rows in order, matrices in list order, after every row
    // range has been checked.
    void serial() const {
        require_rows_in_order(0, num_major);
        indptr[0] = 0;
        by_empty_rows([&](auto skip) {
            std::uint64_t o = 0;
            for (std::uint64_t r = 0; r < num_major; ++r) {
                for (std::size_t j = 0; j < num_arrays; ++j)
                    o = copy_row<decltype(skip)::value>(j, r, o, total, total);
                indptr[r + 1] = static_cast<I>(o);
            }
        });
    }

    // Parallel path: count the entries of every output row into a buffer of
    // the call's own (checking that no input row range runs backwards, which
    // with the checked first and last offsets keeps every range inside its
    // matrix), sum the counts into row ends, then write indptr and copy rows
    // independently.  Nothing is written before the counts are complete and
    // checked.  The copy splits the rows by output entries, so that every
    // thread moves about the same number of bytes however the entries are
    // spread over the rows.
    void parallel(unsigned T) const {
        if (num_major == 0) {
            indptr[0] = 0;
            return;
        }
        std::vector<std::uint64_t> ends(num_major + 1);
        kf::RegionError err;
        bool mismatch = false;
        {
            kf::Unlocked nogil;
            kf::run_shares(T, err, [&](unsigned t) {
                kf::Range rr = kf::static_range(num_major, T, t);
                for (std::uint64_t b = rr.begin; b < rr.end; b += kOffsetBlock) {
                    const std::uint64_t e = std::min(rr.end, b + kOffsetBlock);
                    require_rows_in_order(b, e);
                    for (std::uint64_t r = b; r < e; ++r) {
                        std::uint64_t count = 0;
                        for (std::size_t j = 0; j < num_arrays; ++j)
                            count += static_cast<U>(static_cast<U>(ip(j)[r + 1]) - static_cast<U>(ip(j)[r]));
                        ends[r + 1] = count;
                    }
                }
            });
            if (!err.failed()) {
                ends[0] = 0;
                for (std::uint64_t r = 1; r <= num_major; ++r) ends[r] += ends[r - 1];
                // Counts read while the offsets were rewritten need not add
                // up; the copy below keeps each row inside its own segment.
                mismatch = ends[num_major] != total;
            }
            if (!err.failed() && !mismatch) {
                kf::run_shares(T, err, [&](unsigned t) {
                    auto row_at = [&](unsigned k) -> std::uint64_t {
                        if (k == 0) return 0;
                        if (k == T) return num_major;
                        const std::uint64_t target = kf::block_range(total, T, k).begin;
                        // First row whose start reaches the target.
                        return static_cast<std::uint64_t>(
                            std::lower_bound(ends.begin(), ends.begin() + num_major, target) - ends.begin());
                    };
                    const std::uint64_t r0 = row_at(t), r1 = row_at(t + 1);
                    // This share's output entries end here: its short-row
                    // copies store nothing past it.
                    const std::uint64_t share_end = std::min(ends[r1], total);
                    if (t == 0) indptr[0] = 0;
                    by_empty_rows([&](auto skip) {
                        for (std::uint64_t r = r0; r < r1; ++r) {
                            std::uint64_t o = ends[r];
                            const std::uint64_t o_end = ends[r + 1];
                            if (KF_UNLIKELY(o > o_end || o_end > total)) changed();
                            for (std::size_t j = 0; j < num_arrays; ++j)
                                o = copy_row<decltype(skip)::value>(j, r, o, o_end, share_end);
                            indptr[r + 1] = static_cast<I>(o_end);
                        }
                    });
                });
            }
        }
        err.raise_if_failed();
        if (mismatch) changed();
    }
};

}  // namespace detail

struct csr_hstack {
    static constexpr const char* name = "csr_hstack";
    static constexpr const char* params[] = {"arrays", "offsets", "data", "indices", "indptr", "num_major",
                                             "num_threads"};
    using slots = kf::Slots<kf::IndexSet, kf::Types<std::uint32_t, std::uint64_t>>;
    template <class I, class V>
    using signature = kf::Sig<kf::ListArg, kf::In<I>, kf::Out<V>, kf::Out<I>, kf::Out<I>, kf::Val<std::uint32_t>,
                              kf::Val<std::uint32_t>>;

    template <class I, class V>
    static void run(PyObject* arrays, View<const I> offsets, View<V> data, View<I> indices, View<I> indptr,
                    std::uint32_t num_major, std::uint32_t num_threads) {
        // The frame has checked that arrays is a list or None.
        if (arrays == Py_None) kf::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
        StackInputs in;
        collect_stack_inputs(arrays, sizeof(I), sizeof(V), in);
        const std::size_t num_arrays = in.data.size();
        const std::uint64_t nm = num_major;

        // Shapes, before anything is written.  Each matrix's first and last
        // offset is read once here; everything after checks against these.
        if (num_arrays >= 2) kf::require_len("offsets", offsets.len(), num_arrays, "matrices");
        std::vector<std::uint64_t> first(num_arrays), last(num_arrays);
        std::uint64_t total = 0;
        for (std::size_t j = 0; j < num_arrays; ++j) {
            const std::string who = "arrays[" + util::str(j) + "]";
            if (in.indptr_len[j] < nm + 1)
                util::fail(who + ".indptr holds " + util::str(in.indptr_len[j]) + " offsets; " + util::str(nm) +
                           " rows need " + util::str(nm + 1));
            const I* p = static_cast<const I*>(in.indptr[j]);
            const I f = p[0], l = p[nm];
            if (f < 0 || l < f)
                util::fail(who + ".indptr runs from " + std::to_string(f) + " to " + std::to_string(l));
            first[j] = static_cast<std::uint64_t>(f);
            last[j] = static_cast<std::uint64_t>(l);
            total += last[j] - first[j];
        }
        if (sizeof(I) == 4 && total > 0x7FFFFFFFull)
            throw std::overflow_error("the stacked matrix holds " + util::str(total) +
                                      " entries, more than int32 offsets can address");
        for (std::size_t j = 0; j < num_arrays; ++j) {
            if (last[j] > in.data_len[j] || last[j] > in.indices_len[j])
                util::fail("arrays[" + util::str(j) + "]: indptr ends at " + util::str(last[j]) + " but data holds " +
                           util::str(in.data_len[j]) + " and indices " + util::str(in.indices_len[j]) +
                           " elements");
        }
        if (indptr.len() < nm + 1)
            util::fail("indptr holds " + util::str(indptr.len()) + " elements; " + util::str(nm) + " rows need " +
                       util::str(nm + 1));
        if (data.len() < total || indices.len() < total)
            util::fail("the stacked matrix holds " + util::str(total) + " entries but data holds " +
                       util::str(data.len()) + " and indices " + util::str(indices.len()) + " elements");

        // The copy reads the inputs' offsets while it writes the outputs, and
        // its write positions come from offsets: memory shared between an
        // output and any other array could steer writes outside the outputs.
        const void* const out[] = {data.ptr, indices.ptr, indptr.ptr};
        const std::size_t out_bytes[] = {data.size() * sizeof(V), indices.size() * sizeof(I),
                                         indptr.size() * sizeof(I)};
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = a + 1; b < 3; ++b)
                if (kf::ranges_overlap(out[a], out_bytes[a], out[b], out_bytes[b]))
                    util::fail("data, indices and indptr share memory");
            for (std::size_t j = 0; j < num_arrays; ++j) {
                if (kf::ranges_overlap(out[a], out_bytes[a], in.data[j], in.data_len[j] * sizeof(V)) ||
                    kf::ranges_overlap(out[a], out_bytes[a], in.indices[j], in.indices_len[j] * sizeof(I)) ||
                    kf::ranges_overlap(out[a], out_bytes[a], in.indptr[j], in.indptr_len[j] * sizeof(I)))
                    util::fail("the outputs share memory with arrays[" + util::str(j) + "]");
            }
        }
        // offsets gives every matrix's shift of its minor numbers, read while
        // the outputs are written.
        kf::require_disjoint(data, "data", offsets, "offsets");
        kf::require_disjoint(indices, "indices", offsets, "offsets");
        kf::require_disjoint(indptr, "indptr", offsets, "offsets");

        std::vector<std::uint64_t> readable(num_arrays);
        for (std::size_t j = 0; j < num_arrays; ++j) readable[j] = std::min(in.data_len[j], in.indices_len[j]);
        detail::Stacker<I, V> st{in,         offsets.ptr,  data.ptr,    indices.ptr, indptr.ptr, nm,
                                 num_arrays, first.data(), last.data(), total,       readable.data()};
        // Both paths write the same arrays: a stack too small for two
        // threads (by entries and rows moved) is copied serially.
        const unsigned T = num_threads == 1 ? 1u : util::threads_for(total + nm * num_arrays, num_threads,
                                                                      detail::kRowGrain);
        if (T <= 1) st.serial();
        else st.parallel(util::capped_shares(std::min<std::uint64_t>(T, nm)));
    }
};

// ===========================================================================
// Index-pointer and dense concatenation (utilities_concat.cpp)

PyObject* concatenate_indptrs_impl_int32(PyObject* arrays, std::uint32_t num_threads);
PyObject* concatenate_indptrs_impl_int64(PyObject* arrays, std::uint32_t num_threads);
PyObject* concatenate_dense_impl(PyObject* arrays, std::uint32_t num_threads);

// The three concatenations take (arrays, num_threads) and have no variants.
template <const char* Name, PyObject* (*Impl)(PyObject*, std::uint32_t)>
struct list_concatenation {
    static constexpr const char* name = Name;
    static constexpr const char* params[] = {"arrays", "num_threads"};
    using slots = kf::Slots<>;
    template <class = void>
    using signature = kf::Sig<kf::ListArg, kf::Val<std::uint32_t>>;
    template <class = void>
    static PyObject* run(PyObject* arrays, std::uint32_t num_threads) {
        return Impl(arrays, num_threads);
    }
};

inline constexpr char kConcatenateIndptrsInt32[] = "concatenate_indptrs_int32";
inline constexpr char kConcatenateIndptrsInt64[] = "concatenate_indptrs_int64";
inline constexpr char kConcatenateDense[] = "concatenate_dense";

struct concatenate_indptrs_int32 : list_concatenation<kConcatenateIndptrsInt32, concatenate_indptrs_impl_int32> {};
struct concatenate_indptrs_int64 : list_concatenation<kConcatenateIndptrsInt64, concatenate_indptrs_impl_int64> {};
struct concatenate_dense : list_concatenation<kConcatenateDense, concatenate_dense_impl> {};

}  // namespace corekit
