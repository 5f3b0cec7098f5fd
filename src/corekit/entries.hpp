// corekit's C-level functions: thread work ranges, heaps, random numbers,
// distances and BLAS forwarding.  They keep no state, allocate nothing, need
// no interpreter lock and never fail.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "corekit/capi.hpp"
#include "frame/kernel.hpp"

namespace corekit {

// ---------------------------------------------------------------------------
// Entry-balanced thread ranges

// Smallest position p of indptr[0..L) whose element, widened with its sign
// and read as unsigned 64-bit, is at least x; L when none is.
template <class I>
inline std::uint64_t lower_bound_offset(const I* indptr, std::uint64_t L, std::uint64_t x) {
    // The part still searched is [first, first + count). In ordered offsets all before it is below
    // x and all after it is at least x. For {0, 3, 3, 7} and x = 3 the steps look at positions 2,
    // 1 and 0 and return 1, the first of the two equal offsets.
    std::uint64_t first = 0, count = L;
    while (count > 0) {
        std::uint64_t half = count / 2;
        std::uint64_t mid = first + half;
        // The sign-extending cast makes an int32 offset of -1 compare as 2^64 - 1, so it lands on
        // the "at least x" side.
        if (static_cast<std::uint64_t>(static_cast<std::int64_t>(indptr[mid])) < x) {
            first = mid + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

// Entries per part: int32 offsets divide as unsigned 32-bit values, int64
// offsets as signed 64-bit ones.
template <class I>
inline std::uint64_t entries_per_part(I total, unsigned T) {
    // T must not be 0; both callers rule that out first. The quotient rounds down, and the
    // remainder falls to the last part: 10 entries over 4 threads give 2 each, and targets 2, 4
    // and 6 leave the last thread 4.
    if constexpr (sizeof(I) == 4) {
        return static_cast<std::uint32_t>(total) / T;
    } else {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(total) / static_cast<std::int64_t>(T));
    }
}

// Turns an entry target into a row number. The search covers all n + 1 offsets and returns L when
// none reaches the target, so the result is capped at n, the number of rows.
template <class I>
inline unsigned boundary(const I* p, std::uint64_t L, std::uint32_t n, std::uint64_t target) {
    std::uint64_t lb = lower_bound_offset(p, L, target);
    std::uint32_t pos = static_cast<std::uint32_t>(lb);
    return pos < n ? pos : n;
}

// Each thread works out its own range alone. The end of one thread uses the same formula as the
// start of the next, so ranges over ordered offsets meet without gaps. For {0, 4, 5, 9, 12} and 3
// threads the share is 4 entries, the targets are 4 and 8, and the rows split into [0, 1), [1, 3)
// and [3, 4).
template <class I>
capi::uint_pair get_thread_offset(kf::array_view indptr, unsigned int const thread_index,
                                  unsigned int const num_threads) {
    const I* p = reinterpret_cast<const I*>(indptr.data);
    std::int64_t L = p ? indptr.shape[0] : 0;
    if (L <= 0) return {0u, 0u};  // no offsets: nothing to split
    std::uint32_t n = static_cast<std::uint32_t>(L) - 1u;
    // Zero threads is answered with all rows, which also keeps the division below from seeing a
    // zero divisor.
    if (num_threads == 0) return {0u, n};
    std::uint64_t q = entries_per_part<I>(p[n], num_threads);
    std::uint64_t UL = static_cast<std::uint64_t>(L);
    // The index is widened first, so the product with q is formed in 64 bits.
    unsigned start = thread_index == 0 ? 0u : boundary(p, UL, n, static_cast<std::uint64_t>(thread_index) * q);
    // The last thread ends at n without a search. With offsets {0, 5, 5} a search for 5 would stop
    // at row 1 and drop the empty last row.
    unsigned end = thread_index == num_threads - 1u
                       ? n
                       : boundary(p, UL, n, static_cast<std::uint64_t>(static_cast<std::uint32_t>(thread_index + 1u)) * q);
    return {start, end};
}

// Writes num_threads + 1 boundaries, so the caller must provide that much room; thread i owns rows
// [thread_offsets[i], thread_offsets[i + 1]). With num_threads 0 the final store lands on element
// 0 and replaces the 0 written there.
template <class I>
void get_thread_offsets(kf::array_view indptr, unsigned int* thread_offsets, unsigned int const num_threads) {
    const I* p = reinterpret_cast<const I*>(indptr.data);
    std::int64_t L = p ? indptr.shape[0] : 0;
    std::uint32_t n = L > 0 ? static_cast<std::uint32_t>(L) - 1u : 0u;
    thread_offsets[0] = 0;
    if (num_threads >= 2 && L > 0) {
        std::uint64_t q = entries_per_part<I>(p[n], num_threads);
        for (unsigned i = 1; i < num_threads; ++i)
            thread_offsets[i] = boundary(p, static_cast<std::uint64_t>(L), n, static_cast<std::uint64_t>(i) * q);
    }
    thread_offsets[num_threads] = n;
}

// ---------------------------------------------------------------------------
// Heaps: parallel arrays of payloads and keys, positions counted from 1.

template <bool Max>
inline void sift_down(unsigned int* idx, float* key, unsigned int m, unsigned int x_index, float x_key) {
    // Moves a hole down from the root and stores x once at the end, instead of swapping at each
    // level. The children of position p are 2p and 2p + 1, hence the - 1 on each array access.
    // With Max, keys {9, 7, 8, 3} and x_key 5, the 8 moves up, the hole stops at position 3 and
    // the result is {8, 7, 5, 3}.
    unsigned int p = 1, c = 2;
    while (c <= m) {
        if (c < m) {
            // Equal keys send the sift to the right child.
            if constexpr (Max) {
                // The negated comparison is also true when either key is NaN, so that case goes
                // right as well.
                if (!(key[c - 1] > key[c])) ++c;
            } else {
                if (!(key[c] > key[c - 1])) ++c;
            }
        }
        if constexpr (Max) {
            // The comparison is strict, so an equal key moves up past x; a NaN x_key never
            // satisfies it and sinks to a leaf.
            if (x_key > key[c - 1]) break;
        } else {
            // Here NaN on either side ends the sift, unlike in the Max branch.
            if (x_key < key[c - 1] || std::isnan(x_key) || std::isnan(key[c - 1])) break;
        }
        key[p - 1] = key[c - 1];
        idx[p - 1] = idx[c - 1];
        p = c;
        c = 2 * p;
    }
    // Reached with p still 1 when m is 0 or 1, so element 0 is written whatever m is.
    key[p - 1] = x_key;
    idx[p - 1] = x_index;
}

// Overwrites the old top without returning it. heap_size must be at least 1, because the sift
// writes the root in any case.
template <bool Max>
void heap_replace_top(unsigned int* heap_indices, float* heap_keys, unsigned int const new_index, float const new_key,
                      unsigned int const heap_size) {
    sift_down<Max>(heap_indices, heap_keys, heap_size, new_index, new_key);
}

// Reseats the last entry from the root. The top is not handed back, so the caller reads it first
// and afterwards counts one entry fewer; the slot at heap_size - 1 holds a leftover. Max keys {9,
// 7, 8} become {8, 7, 8}, of which the first two are the heap.
template <bool Max>
void heap_pop(unsigned int* heap_indices, float* heap_keys, unsigned int const heap_size) {
    if (heap_size == 0) return;
    sift_down<Max>(heap_indices, heap_keys, heap_size, heap_indices[heap_size - 1], heap_keys[heap_size - 1]);
}

// Needs a valid heap on entry. Each round puts the root behind the shrinking heap, so a max heap
// ends ascending and a min heap descending: {9, 7, 8} turns into {8, 7, 9}, then {7, 8, 9}.
template <bool Max>
void heap_sort(unsigned int* heap_indices, float* heap_keys, unsigned int const heap_size) {
    for (unsigned int m = heap_size; m >= 1; --m) {
        // The root is saved first because the sift overwrites it.
        unsigned int root_index = heap_indices[0];
        float root_key = heap_keys[0];
        sift_down<Max>(heap_indices, heap_keys, m, heap_indices[m - 1], heap_keys[m - 1]);
        heap_indices[m - 1] = root_index;
        heap_keys[m - 1] = root_key;
    }
}

// ---------------------------------------------------------------------------
// PCG32 (XSH-RR output)

inline constexpr std::uint64_t kMultiplier = 6364136223846793005ull;
// Must stay odd: together with the multiplier this gives the state its full period of 2^64.
inline constexpr std::uint64_t kIncrement = 1442695040888963407ull;
inline constexpr std::uint64_t kSeedAddend = 1876011003808476466ull;

// Gives the same state as starting from seed + kIncrement and advancing one step, folded into a
// single multiply and add.
inline unsigned long long srand(unsigned long long const seed) { return seed * kMultiplier + kSeedAddend; }

// The output comes from the state before the step. The update is a plain read and write, so
// threads need a state each.
inline unsigned int rand(unsigned long long* state) {
    std::uint64_t old = *state;
    *state = old * kMultiplier + kIncrement;
    std::uint32_t x = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
    std::uint32_t r = static_cast<std::uint32_t>(old >> 59u);
    // The mask turns a shift by 32, undefined for r = 0, into a shift by 0, which yields x itself.
    return (x >> r) | (x << ((32u - r) & 31u));
}

// Scales a 32-bit draw to [0, upper) by taking the high half of a 64-bit product. Low halves under
// 2^32 mod upper are redrawn to keep the results equally likely; for upper = 6 that bound is 4. An
// upper of 0 returns 0 and never reaches the modulo.
inline unsigned int randint(unsigned int const upper, unsigned long long* state) {
    std::uint64_t m = static_cast<std::uint64_t>(rand(state)) * upper;
    std::uint32_t l = static_cast<std::uint32_t>(m);
    if (l < upper) {
        // The bound is below upper, so the costly modulo is needed only once l is below upper too.
        std::uint32_t t = (0u - upper) % upper;
        while (l < t) {
            m = static_cast<std::uint64_t>(rand(state)) * upper;
            l = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<unsigned int>(m >> 32);
}

// The result can be exactly 1: draws near 2^32 round up to 2^32 when converted to float.
inline float random_uniform(unsigned long long* state) {
    return static_cast<float>(rand(state)) * 2.3283064365386963e-10f;  // 2^-32
}

// Box-Muller transform, using only the cosine half. Zero is redrawn because its logarithm is
// infinite, so a call advances the state at least twice.
inline float random_normal(unsigned long long* state) {
    float u1;
    do {
        u1 = random_uniform(state);
    } while (u1 == 0.0f);
    float u2 = random_uniform(state);
    float radius = std::sqrt(-2.0f * std::log(u1));
    float theta = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return radius * std::cos(theta);
}

// ---------------------------------------------------------------------------
// Distances and BLAS

using scipy_sgemm_fn = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*,
                                int*);
using scipy_sgemv_fn = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);

// Bound from SciPy at import; set once by the module's initialisation.
inline scipy_sgemm_fn blas_sgemm = nullptr;
// The wrappers below call through these pointers without a null test, so the import must have
// succeeded first.
inline scipy_sgemv_fn blas_sgemv = nullptr;

inline void sgemm(char const transa, char const transb, int const m, int const n, int const k, float const alpha,
                  float const* a, int const lda, float const* b, int const ldb, float const beta, float* c,
                  int const ldc) {
    // The Fortran interface takes every argument by address, hence the local copies; the matrices
    // it only reads lose their const for the same signature.
    char ta = transa, tb = transb;
    int mm = m, nn = n, kk = k, la = lda, lb = ldb, lc = ldc;
    float al = alpha, be = beta;
    blas_sgemm(&ta, &tb, &mm, &nn, &kk, &al, const_cast<float*>(a), &la, const_cast<float*>(b), &lb, &be, c, &lc);
}

inline void sgemv(char const trans, int const m, int const n, float const alpha, float const* a, int const lda,
                  float const* x, int const incx, float const beta, float* y, int const incy) {
    char t = trans;
    int mm = m, nn = n, la = lda, ix = incx, iy = incy;
    float al = alpha, be = beta;
    blas_sgemv(&t, &mm, &nn, &al, const_cast<float*>(a), &la, const_cast<float*>(x), &ix, &be, y, &iy);
}

// With squared norms in y_norms, row i receives |y|^2 - 2xy, the squared distance less |x|^2. That
// term is constant along a row, so the order within it is unaffected. For x = 3 and y = 5 the
// result is 25 - 30 = -5, and adding 9 gives the distance 4.
inline void partial_distances(float const* x_rows, float const* y_rows, float const* y_norms, float* distance_rows,
                              unsigned int const num_x, unsigned int const num_y, unsigned int const distance_stride,
                              unsigned int const num_dims) {
    for (unsigned int i = 0; i < num_x; ++i) {
        float* row = distance_rows + static_cast<std::uint32_t>(i * distance_stride);
        for (unsigned int j = 0; j < num_y; ++j) row[j] = y_norms[j];
    }
    // BLAS is column-major, so each row here is a column to it, and distance_stride serves as the
    // leading dimension. Beta 1 adds to the norms just stored, so the fill has to come first.
    sgemm('T', 'N', static_cast<int>(num_y), static_cast<int>(num_x), static_cast<int>(num_dims), -2.0f, y_rows,
          static_cast<int>(num_dims), x_rows, static_cast<int>(num_dims), 1.0f, distance_rows,
          static_cast<int>(distance_stride));
}

// A null or empty view gives 0; its shape is not read when data is null.
inline float norm(kf::array_view v) {
    std::int64_t n = v.data ? v.shape[0] : 0;
    if (n <= 0) return 0.0f;
    const float* x = reinterpret_cast<const float*>(v.data);
    float sum = 0.0f;
    std::uint32_t count = static_cast<std::uint32_t>(n);
    for (std::uint32_t i = 0; i < count; ++i) sum += x[i] * x[i];
    return std::sqrt(sum);
}

}  // namespace corekit
