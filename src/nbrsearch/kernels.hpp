// k-nearest-neighbour search by squared Euclidean distance, restricted for
// every query to the cells of the clusters whose centroids lie nearest to it.
//
// Two passes over the query rows, each in chunks of rows:
//   1. nearest centroids: per chunk and tile of centroids one matrix product
//      of partial distances (|c|^2 - 2 q.c), kept per row in a bounded
//      max-heap (centroid_distances / nearest_clusters), sorted at the end;
//   2. search: the chunk's (query, cluster) visits are regrouped by cluster,
//      so that all queries of the chunk that search one cluster meet its
//      cells in one matrix product; the nearest candidates are kept per row
//      in a bounded max-heap (distances / neighbors), sorted at the end.
// The same driver serves the search within one set (queries are the rows of
// the cluster-ordered X, ids are cell numbers through sorted_order, a query
// never lists its own position) and the search from the rows of a second
// matrix Y (ids are positions in X).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corekit/capi.hpp"
#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace nbrsearch {

// ---------------------------------------------------------------------------
// Bound corekit entries (set once at import, before any function exists).

inline corekit::capi::partial_distances_fn partial_distances = nullptr;
inline corekit::capi::heap_fn max_heap_sort = nullptr;
inline corekit::capi::heap_replace_top_fn max_heap_replace_top = nullptr;

// Distance of an empty heap slot.
inline constexpr float kUnfilled = FLT_MAX;

// A chunk's tile of partial distances to centroids stays within this many bytes.
inline constexpr std::uint64_t kTileBytes = 0x100000;

// Signal-check cadence (in chunks) of the two passes inside a region.
inline constexpr std::uint64_t kCentroidCheckEvery = 8;
inline constexpr std::uint64_t kSearchCheckEvery = 128;

inline constexpr std::uint64_t kBlasMax = 0x7fffffffu;  // BLAS sizes are signed 32-bit

// ---------------------------------------------------------------------------
// Scratch that is never read before it is written: allocated without
// initialisation, so that untouched pages cost nothing.

template <class T>
class Scratch {
  public:
    void reserve(std::uint64_t n) {
        if (n <= size_) return;
        data_.reset();
        size_ = 0;
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        data_.reset(new T[n]);
        size_ = n;
    }
    T* data() const { return data_.get(); }

  private:
    std::unique_ptr<T[]> data_;
    std::uint64_t size_ = 0;
};

// State of one row of the buffered search (see search_chunk_buffered).
struct RowBuffer {
    float threshold;      // candidates at or above it are not collected
    float least_dropped;  // smallest key of a candidate dropped or refused at the threshold
    std::uint32_t count;  // entries in the buffer
    std::uint8_t cut;     // the buffer has been cut back to k entries at least once
    std::uint8_t unsure;  // a NaN was met, or the row is searched again with the heap
};

struct ThreadScratch {
    Scratch<float> tile;            // nearest-centroid pass: chunk rows x tile width
    Scratch<std::uint64_t> pairs;   // search: (cluster << 32 | chunk row) per visit
    Scratch<float> queries;         // search: query rows of one cluster's group
    Scratch<float> block;           // search: their partial distances to the cluster
    Scratch<RowBuffer> rows;        // buffered search: one state per chunk row
    Scratch<std::uint64_t> entries;  // buffered search: (key bits << 32 | id) per collected candidate
    bool heaps_only = false;         // most rows of a buffered chunk of this thread needed the heap
};

// ---------------------------------------------------------------------------
// The lanes of a row of candidate distances that may pass a bound.
//
// For j = 0 .. len-1 in order, d = values[j] + add (values[j] without Add):
// blocks of lanes are first tested against bound() as it stands at the
// block's start, all at once; a block where no d is below it (nor, with
// Equal, equal to it) or NaN is skipped, and from its first lane that is,
// the rest of the block goes to one(j), which tests each lane exactly
// against the bound as it then stands (one may move the bound).  The lanes
// past the last whole block all go to one(j).

template <bool Add, bool Equal, class Bound, class One>
inline void scan_row(const float* values, std::uint32_t len, float add, Bound&& bound, One&& one) {
    std::uint32_t j = 0;
#if defined(__AVX__)
    const __m256 addv = _mm256_set1_ps(add);
    for (; len - j >= 8; j += 8) {
        __m256 v = _mm256_loadu_ps(values + j);
        if constexpr (Add) v = _mm256_add_ps(v, addv);
        const __m256 t = _mm256_set1_ps(bound());
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(v, t, Equal ? _CMP_NGT_UQ : _CMP_NGE_UQ));
        if (KF_UNLIKELY(mask != 0)) {
            for (std::uint32_t b = static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(mask))); b < 8; ++b)
                one(j + b);
        }
    }
#else
    const __m128 addv = _mm_set1_ps(add);
    for (; len - j >= 4; j += 4) {
        __m128 v = _mm_loadu_ps(values + j);
        if constexpr (Add) v = _mm_add_ps(v, addv);
        const __m128 t = _mm_set1_ps(bound());
        const int mask = _mm_movemask_ps(Equal ? _mm_cmpngt_ps(v, t) : _mm_cmpnge_ps(v, t));
        if (KF_UNLIKELY(mask != 0)) {
            for (std::uint32_t b = static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(mask))); b < 4; ++b)
                one(j + b);
        }
    }
#endif
    for (; j < len; ++j) one(j);
}

// Bounded max-heap admission over a row of candidate distances: for
// j = 0 .. len-1 in order, d = values[j] + add; unless d >= the current root
// key (keys[0]), offer(j, d) is called; when it returns true an entry was
// replaced and the root is read again.  The outcome is exactly that of the
// plain loop.

template <bool Add, class Offer>
inline void admit_row(const float* values, std::uint32_t len, float add, const float* keys, Offer&& offer) {
    float worst = keys[0];
    scan_row<Add, false>(values, len, add, [&] { return worst; }, [&](std::uint32_t j) {
        float d;
        if constexpr (Add) d = values[j] + add;
        else d = values[j];
        if (!(d >= worst)) {
            if (offer(j, d)) worst = keys[0];
        }
    });
}

// ---------------------------------------------------------------------------
// One call's problem, with every extent checked (see the drivers below).

struct Problem {
    const float* queries = nullptr;  // num_queries x dims
    std::uint64_t num_queries = 0;
    const float* points = nullptr;  // cluster-ordered reference rows, dims each
    std::uint32_t dims = 0;
    const float* centroids = nullptr;  // num_clusters x dims
    std::uint32_t num_clusters = 0;
    const float* cell_norms = nullptr;    // squared norms of the reference rows
    const float* query_norms = nullptr;   // squared norms of the query rows
    float* query_norms_out = nullptr;     // cross: where those norms are written first
    const std::uint32_t* sorted_order = nullptr;  // self: cell number per position; cross: null

    std::uint32_t* neighbors = nullptr;
    std::uint64_t neighbors_stride = 0;
    float* distances = nullptr;
    std::uint64_t distances_stride = 0;
    float* centroid_distances = nullptr;
    std::uint64_t centroid_distances_stride = 0;
    std::uint32_t* nearest_clusters = nullptr;
    std::uint64_t nearest_clusters_stride = 0;

    std::uint32_t num_neighbors = 0;
    std::uint32_t num_clusters_searched = 0;
    std::uint32_t chunk_size_kmeans = 0;
    std::uint32_t chunk_size_search = 0;

    // Derived once per call.
    std::vector<float> centroid_norms;
    std::vector<std::uint64_t> cluster_offsets;  // num_clusters + 1
    std::uint64_t max_cluster_size = 0;
    std::uint32_t cluster_tile_size = 0;
    std::uint64_t num_chunks_kmeans = 0;
    std::uint64_t num_chunks_search = 0;
    // Rows a chunk can actually hold (a chunk never exceeds the query rows),
    // which bounds every scratch buffer by the data rather than by the
    // requested chunk size.
    std::uint64_t chunk_rows_kmeans = 0;
    std::uint64_t chunk_rows_search = 0;
    // Filled slots a nearest_clusters row can hold: one per centroid at most.
    std::uint64_t filled_slots_max = 0;
};

// Squared norm of one row: squares rounded to float32, added in index order.
inline float squared_norm(const float* row, std::uint32_t dims) {
    float s = row[0] * row[0];
    for (std::uint32_t d = 1; d < dims; ++d) {
        const float sq = row[d] * row[d];
        s = s + sq;
    }
    return s;
}

inline void centroid_norm_range(Problem& P, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t c = begin; c < end; ++c) P.centroid_norms[c] = squared_norm(P.centroids + c * P.dims, P.dims);
}

// Cross search only: the squared norms of query rows [begin, end).
inline void query_norm_range(const Problem& P, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t q = begin; q < end; ++q) P.query_norms_out[q] = squared_norm(P.queries + q * P.dims, P.dims);
}

// ---------------------------------------------------------------------------
// Nearest-centroid pass, one chunk.

inline void nearest_centroids_chunk(const Problem& P, std::uint64_t chunk, float* tile) {
    const std::uint64_t start = chunk * P.chunk_size_kmeans;
    const std::uint64_t rows = std::min<std::uint64_t>(P.chunk_size_kmeans, P.num_queries - start);
    const std::uint32_t ncs = P.num_clusters_searched;
    for (std::uint64_t i = 0; i < rows; ++i) {
        float* keys = P.centroid_distances + (start + i) * P.centroid_distances_stride;
        std::fill(keys, keys + ncs, kUnfilled);
    }
    const std::uint32_t width = P.cluster_tile_size;
    for (std::uint32_t tile_start = 0; tile_start < P.num_clusters;) {
        const std::uint32_t current = std::min(width, P.num_clusters - tile_start);
        partial_distances(P.queries + start * P.dims, P.centroids + static_cast<std::uint64_t>(tile_start) * P.dims,
                          P.centroid_norms.data() + tile_start, tile, static_cast<std::uint32_t>(rows), current, width,
                          P.dims);
        for (std::uint64_t i = 0; i < rows; ++i) {
            const std::uint64_t q = start + i;
            float* keys = P.centroid_distances + q * P.centroid_distances_stride;
            std::uint32_t* ids = P.nearest_clusters + q * P.nearest_clusters_stride;
            admit_row<false>(tile + i * width, current, 0.0f, keys, [&](std::uint32_t j, float d) {
                max_heap_replace_top(ids, keys, tile_start + j, d, ncs);
                return true;
            });
        }
        tile_start += current;
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint64_t q = start + i;
        max_heap_sort(P.nearest_clusters + q * P.nearest_clusters_stride,
                      P.centroid_distances + q * P.centroid_distances_stride, ncs);
    }
}

// ---------------------------------------------------------------------------
// Cluster-grouped search, one chunk.

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_too_many_slots(std::uint64_t row, std::uint64_t filled_max) {
    throw std::invalid_argument("centroid_distances row " + std::to_string(row) + " has more filled slots than the " +
                                std::to_string(filled_max) + " clusters");
}

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_repeated_cluster(std::uint64_t row, std::uint64_t cluster) {
    throw std::invalid_argument("nearest_clusters row " + std::to_string(row) + " names cluster " +
                                std::to_string(cluster) + " more than once");
}

// The chunk's (query, cluster) visits, sorted: cluster number high, chunk
// row low.  Returns their number.
inline std::uint64_t chunk_visits(const Problem& P, std::uint64_t start, std::uint64_t rows, std::uint64_t* pairs) {
    const std::uint32_t ncs = P.num_clusters_searched;
    // Visits: one per filled slot of each row's nearest_clusters; a slot the
    // nearest-centroid pass left unfilled still holds the unfilled distance
    // and names no cluster.
    std::uint64_t num_pairs = 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint64_t q = start + i;
        const float* cd = P.centroid_distances + q * P.centroid_distances_stride;
        const std::uint32_t* nc = P.nearest_clusters + q * P.nearest_clusters_stride;
        std::uint64_t filled = 0;
        for (std::uint32_t j = 0; j < ncs; ++j) {
            if (cd[j] == kUnfilled) continue;
            const std::uint64_t cluster = kf::checked_index(nc[j], P.num_clusters, "nearest_clusters",
                                                            q * P.nearest_clusters_stride + j, "centroids", "clusters");
            if (KF_UNLIKELY(++filled > P.filled_slots_max)) throw_too_many_slots(q, P.filled_slots_max);
            pairs[num_pairs++] = (cluster << 32) | i;
        }
    }
    std::sort(pairs, pairs + num_pairs);
    return num_pairs;
}

// Walks the sorted visits group by group (one group per searched cluster):
// copies the group's query rows, forms their partial distances to the
// cluster's cells in one product, and calls
// visit(chunk row, block row of cluster_size partial distances, cluster_start, cluster_size)
// for each query of the group in ascending chunk row for which wanted(chunk
// row) holds.  A group with no wanted row is skipped; the others are
// formed whole, so that every product, and every distance, is the same
// whichever rows are wanted.
template <class Wanted, class Visit>
inline void for_each_group(const Problem& P, std::uint64_t start, const std::uint64_t* pairs, std::uint64_t num_pairs,
                           ThreadScratch& s, Wanted&& wanted, Visit&& visit) {
    float* queries = s.queries.data();
    float* block = s.block.data();
    const std::uint64_t dims = P.dims;
    for (std::uint64_t pair_index = 0; pair_index < num_pairs;) {
        const std::uint64_t cluster = pairs[pair_index] >> 32;
        std::uint64_t next = pair_index + 1;
        // A group holds distinct rows of the chunk, and so fits the scratch
        // sized for a chunk's rows: a row that names a cluster twice (the
        // table changed since the nearest-centroid pass) is refused.
        bool repeated = false;
        for (; next < num_pairs && (pairs[next] >> 32) == cluster; ++next) repeated |= pairs[next] == pairs[next - 1];
        if (KF_UNLIKELY(repeated)) {
            for (std::uint64_t p = pair_index + 1; p < next; ++p)
                if (pairs[p] == pairs[p - 1]) throw_repeated_cluster(start + (pairs[p] & 0xffffffffu), cluster);
        }
        const std::uint64_t cluster_start = P.cluster_offsets[cluster];
        const std::uint64_t cluster_size = P.cluster_offsets[cluster + 1] - cluster_start;
        const std::uint64_t group = next - pair_index;
        bool any = false;
        for (std::uint64_t g = 0; g < group && !any; ++g) any = wanted(pairs[pair_index + g] & 0xffffffffu);
        if (any && cluster_size != 0) {  // an empty cluster has no candidates (and no matrix to multiply)
            for (std::uint64_t g = 0; g < group; ++g) {
                const std::uint64_t row = start + (pairs[pair_index + g] & 0xffffffffu);
                std::copy(P.queries + row * dims, P.queries + (row + 1) * dims, queries + g * dims);
            }
            partial_distances(queries, P.points + cluster_start * dims, P.cell_norms + cluster_start, block,
                              static_cast<std::uint32_t>(group), static_cast<std::uint32_t>(cluster_size),
                              static_cast<std::uint32_t>(cluster_size), P.dims);
            for (std::uint64_t g = 0; g < group; ++g) {
                const std::uint64_t i = pairs[pair_index + g] & 0xffffffffu;
                if (wanted(i)) visit(i, block + g * cluster_size, cluster_start, cluster_size);
            }
        }
        pair_index = next;
    }
}

// Id written for the candidate at position p.
template <bool Self>
inline std::uint32_t candidate_id(const Problem& P, std::uint64_t p) {
    if constexpr (Self) return P.sorted_order[p];
    else return static_cast<std::uint32_t>(p);
}

// The search of one chunk, each row's nearest candidates kept in a bounded
// max-heap in the output rows themselves, sorted at the end; only the chunk
// rows i for which wanted(i) holds.
template <bool Self, class Wanted>
inline void search_chunk_heaps(const Problem& P, std::uint64_t start, std::uint64_t rows, std::uint64_t num_pairs,
                               ThreadScratch& s, Wanted&& wanted) {
    const std::uint32_t k = P.num_neighbors;
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (!wanted(i)) continue;
        float* keys = P.distances + (start + i) * P.distances_stride;
        std::fill(keys, keys + k, kUnfilled);
    }
    for_each_group(P, start, s.pairs.data(), num_pairs, s, wanted,
                   [&](std::uint64_t i, const float* values, std::uint64_t cluster_start, std::uint64_t cluster_size) {
                       const std::uint64_t row = start + i;
                       float* keys = P.distances + row * P.distances_stride;
                       std::uint32_t* ids = P.neighbors + row * P.neighbors_stride;
                       admit_row<true>(values, static_cast<std::uint32_t>(cluster_size), P.query_norms[row], keys,
                                       [&](std::uint32_t l, float d) {
                                           const std::uint64_t p = cluster_start + l;
                                           if constexpr (Self) {
                                               if (p == row) return false;  // a query is not its own neighbour
                                           }
                                           max_heap_replace_top(ids, keys, candidate_id<Self>(P, p), d, k);
                                           return true;
                                       });
                   });
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (!wanted(i)) continue;
        const std::uint64_t row = start + i;
        max_heap_sort(P.neighbors + row * P.neighbors_stride, P.distances + row * P.distances_stride, k);
    }
}

// ---------------------------------------------------------------------------
// The same search with the candidates of each row collected in a buffer,
// for rows of many neighbours, where the heap's sifts dominate.
//
// A row's heap ends holding its k smallest candidates, nearest first; only
// where keys are equal (or NaN) does the result depend on the order in
// which the heap met them.  So each row collects, in the order the heap
// would meet them, the candidates below a threshold: the k-th smallest key
// of the buffer when it last filled up, at which point the buffer is cut
// back to its k smallest.  A row whose buffer never filled up holds every
// candidate the heap would be offered, and is fed to the heap; a row whose
// k smallest keys are distinct, with no other candidate at the k-th, takes
// that sorted set, which is the heap's result.  The few other rows are
// searched again with the heap, from the same products.

// Float32 bits in an order that sorts as the values do (NaN aside).
inline std::uint32_t order_bits(float f) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline float from_order_bits(std::uint32_t o) {
    return std::bit_cast<float>((o & 0x80000000u) ? (o & 0x7fffffffu) : ~o);
}

inline float entry_key(std::uint64_t e) { return from_order_bits(static_cast<std::uint32_t>(e >> 32)); }

// Buffer entries per row: room for k and as many again.
inline std::uint64_t buffer_capacity(std::uint32_t k) { return 2 * std::uint64_t{k}; }

// Rows of fewer neighbours than kBufferedMinK keep the heaps (their sifts are
// short); so do chunks whose buffers would exceed kBufferBytes per thread.
inline constexpr std::uint32_t kBufferedMinK = 40;
inline constexpr std::uint64_t kBufferBytes = std::uint64_t{8} << 20;

inline bool buffered_search(const Problem& P) {
    const std::uint32_t k = P.num_neighbors;
    if (k < kBufferedMinK || k > (kBufferBytes >> 4)) return false;
    return P.chunk_rows_search * buffer_capacity(k) * sizeof(std::uint64_t) <= kBufferBytes;
}

// Cuts a full buffer back to its k smallest entries.
inline void cut_buffer(RowBuffer& b, std::uint64_t* e, std::uint32_t k) {
    std::nth_element(e, e + (k - 1), e + b.count);
    std::uint64_t least = ~std::uint64_t{0};
    for (std::uint32_t j = k; j < b.count; ++j) least = std::min(least, e[j]);
    b.least_dropped = std::min(b.least_dropped, entry_key(least));
    b.threshold = entry_key(e[k - 1]);
    b.count = k;
    b.cut = 1;
}

template <bool Self>
inline void collect_row(const Problem& P, std::uint64_t row, const float* values, std::uint64_t cluster_start,
                        std::uint32_t len, RowBuffer& b, std::uint64_t* e) {
    const float add = P.query_norms[row];
    const std::uint32_t k = P.num_neighbors;
    const std::uint64_t cap = buffer_capacity(k);
    scan_row<true, true>(values, len, add, [&] { return b.threshold; }, [&](std::uint32_t l) {
        const float d = values[l] + add;
        const std::uint64_t p = cluster_start + l;
        if constexpr (Self) {
            if (p == row) return;  // a query is not its own neighbour
        }
        if (!(d >= b.threshold)) {
            if (KF_UNLIKELY(d != d)) b.unsure = 1;
            e[b.count++] = (std::uint64_t{order_bits(d)} << 32) | candidate_id<Self>(P, p);
            if (b.count == cap) cut_buffer(b, e, k);
        } else if (d == b.threshold) {
            b.least_dropped = std::min(b.least_dropped, d);
        }
    });
}

// Whether a buffered row decides its result alone (a cut buffer is sorted
// here): no NaN met, and either never cut, or k distinct smallest keys with
// no other candidate at the k-th.
inline bool row_settled(RowBuffer& b, std::uint64_t* e, std::uint32_t k) {
    if (b.unsure) return false;
    if (!b.cut) return true;
    std::sort(e, e + b.count);
    const float kth = entry_key(e[k - 1]);
    for (std::uint32_t j = 1; j < k; ++j)
        if (!(entry_key(e[j - 1]) < entry_key(e[j]))) return false;
    if (b.count > k && !(entry_key(e[k]) > kth)) return false;
    return b.least_dropped > kth;
}

// Returns the number of rows searched again with the heap.
template <bool Self>
inline std::uint64_t search_chunk_buffered(const Problem& P, std::uint64_t start, std::uint64_t rows,
                                           std::uint64_t num_pairs, ThreadScratch& s) {
    const std::uint32_t k = P.num_neighbors;
    const std::uint64_t cap = buffer_capacity(k);
    RowBuffer* buffers = s.rows.data();
    std::uint64_t* entries = s.entries.data();
    for (std::uint64_t i = 0; i < rows; ++i) buffers[i] = RowBuffer{kUnfilled, kUnfilled, 0, 0, 0};
    for_each_group(P, start, s.pairs.data(), num_pairs, s, [](std::uint64_t) { return true; },
                   [&](std::uint64_t i, const float* values, std::uint64_t cluster_start, std::uint64_t cluster_size) {
                       collect_row<Self>(P, start + i, values, cluster_start, static_cast<std::uint32_t>(cluster_size),
                                         buffers[i], entries + i * cap);
                   });
    std::uint64_t unsettled = 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
        RowBuffer& b = buffers[i];
        if (!row_settled(b, entries + i * cap, k)) {
            b.unsure = 1;
            ++unsettled;
            continue;
        }
        const std::uint64_t row = start + i;
        float* keys = P.distances + row * P.distances_stride;
        std::uint32_t* ids = P.neighbors + row * P.neighbors_stride;
        const std::uint64_t* e = entries + i * cap;
        if (b.cut) {
            for (std::uint32_t j = 0; j < k; ++j) {
                keys[j] = entry_key(e[j]);
                ids[j] = static_cast<std::uint32_t>(e[j]);
            }
        } else {  // every candidate below the unfilled distance, in order: the heap's own input
            std::fill(keys, keys + k, kUnfilled);
            for (std::uint32_t j = 0; j < b.count; ++j) {
                const float d = entry_key(e[j]);
                if (!(d >= keys[0])) max_heap_replace_top(ids, keys, static_cast<std::uint32_t>(e[j]), d, k);
            }
            max_heap_sort(ids, keys, k);
        }
    }
    if (unsettled != 0)
        search_chunk_heaps<Self>(P, start, rows, num_pairs, s, [&](std::uint64_t i) { return buffers[i].unsure != 0; });
    return unsettled;
}

template <bool Self>
inline void search_chunk(const Problem& P, std::uint64_t chunk, ThreadScratch& s) {
    const std::uint64_t start = chunk * P.chunk_size_search;
    const std::uint64_t rows = std::min<std::uint64_t>(P.chunk_size_search, P.num_queries - start);
    const std::uint64_t num_pairs = chunk_visits(P, start, rows, s.pairs.data());
    if (buffered_search(P) && !s.heaps_only) {
        // A row searched again pays for both searches.  Where most rows of a
        // chunk are (points that stand several times tie inside every row),
        // this thread keeps the heaps for the rest of the call; both ways
        // give the same rows.
        if (2 * search_chunk_buffered<Self>(P, start, rows, num_pairs, s) > rows) s.heaps_only = true;
    } else {
        search_chunk_heaps<Self>(P, start, rows, num_pairs, s, [](std::uint64_t) { return true; });
    }
}

// ---------------------------------------------------------------------------
// Driver

using kf::check_signals;

// Values derived once per call (after the arguments are checked).
inline void derive(Problem& P, const std::uint32_t* num_cells_per_cluster, std::uint64_t num_points) {
    P.num_chunks_kmeans = (P.num_queries + P.chunk_size_kmeans - 1) / P.chunk_size_kmeans;
    P.num_chunks_search = (P.num_queries + P.chunk_size_search - 1) / P.chunk_size_search;
    P.chunk_rows_kmeans = std::min<std::uint64_t>(P.chunk_size_kmeans, P.num_queries);
    P.chunk_rows_search = std::min<std::uint64_t>(P.chunk_size_search, P.num_queries);
    P.filled_slots_max = std::min<std::uint64_t>(P.num_clusters_searched, P.num_clusters);

    // With no centroid there is no work buffer for their norms.
    kf::require_work_buffer(P.num_clusters);
    P.centroid_norms.resize(P.num_clusters);
    P.cluster_offsets.resize(static_cast<std::size_t>(P.num_clusters) + 1);
    P.cluster_offsets[0] = 0;
    std::uint64_t total = 0, largest = 0;
    for (std::uint32_t c = 0; c < P.num_clusters; ++c) {
        const std::uint64_t n = num_cells_per_cluster[c];
        total += n;
        largest = std::max(largest, n);
        P.cluster_offsets[c + 1] = total;
    }
    if (total > num_points)
        throw std::invalid_argument("num_cells_per_cluster adds up to " + std::to_string(total) +
                                    " cells, more than the " + std::to_string(num_points) + " rows of X");
    if (total > 0xffffffffull)  // positions are written as uint32 ids
        throw std::invalid_argument("num_cells_per_cluster adds up to " + std::to_string(total) +
                                    " cells, more than 2^32 - 1");
    P.max_cluster_size = largest;

    std::uint64_t tile = kTileBytes / (static_cast<std::uint64_t>(P.chunk_size_kmeans) * 4);
    if (tile == 0) tile = 1;
    if (tile > P.num_clusters) tile = P.num_clusters;
    P.cluster_tile_size = static_cast<std::uint32_t>(tile);

    // What the distance products can address: sizes and leading dimensions
    // are signed 32-bit, and a tile's element offsets are unsigned 32-bit.
    if (largest > kBlasMax)
        throw std::invalid_argument("a cluster of " + std::to_string(largest) + " cells is too large to search (at most " +
                                    std::to_string(kBlasMax) + ")");
    if (P.chunk_rows_kmeans > kBlasMax || P.chunk_rows_search > kBlasMax)
        throw std::invalid_argument("a chunk of more than " + std::to_string(kBlasMax) + " query rows is too large");
    if (P.chunk_rows_search * largest > 0xffffffffull)
        throw std::invalid_argument("chunk_size_search x the largest cluster (" + std::to_string(P.chunk_rows_search) +
                                    " x " + std::to_string(largest) + ") exceeds 2^32 distances per block");
}

inline void size_centroid_scratch(const Problem& P, ThreadScratch& s) {
    s.tile.reserve(P.chunk_rows_kmeans * P.cluster_tile_size);
}

inline void size_search_scratch(const Problem& P, ThreadScratch& s) {
    s.pairs.reserve(P.chunk_rows_search * P.filled_slots_max);
    s.queries.reserve(P.chunk_rows_search * P.dims);
    s.block.reserve(P.chunk_rows_search * P.max_cluster_size);
    if (buffered_search(P)) {
        s.rows.reserve(P.chunk_rows_search);
        s.entries.reserve(P.chunk_rows_search * buffer_capacity(P.num_neighbors));
    }
}

// Threads worth starting for a region: each must get at least
// kWorkPerThread multiply-adds (some hundred microseconds), and a chunk at
// least; below that, starting a thread costs more than it saves.
inline constexpr double kWorkPerThread = double{1 << 20};

inline unsigned region_team(unsigned T, std::uint64_t chunks, double work) {
    const double useful = std::max(1.0, std::floor(work / kWorkPerThread));
    const std::uint64_t team = std::min<std::uint64_t>(std::max<std::uint64_t>(chunks, 1), T);
    return static_cast<unsigned>(useful < static_cast<double>(team) ? static_cast<std::uint64_t>(useful) : team);
}

// Runs both passes.  `is_mac` forces the parallel path; T = min(chunks of the
// nearest-centroid pass, num_threads) bounds every region of the call, each
// of which starts only the threads its work keeps busy.
template <bool Self>
void run_search(Problem& P, bool is_mac, std::uint32_t num_threads) {
    std::uint64_t T64 = std::min<std::uint64_t>(P.num_chunks_kmeans, num_threads);
    if (!(T64 <= 1 && !is_mac)) {
        // Forced parallel path: no rows means nothing to do; no thread count
        // means one thread.
        if (P.num_queries == 0) return;
        if (T64 == 0) T64 = 1;
    }
    const unsigned T = static_cast<unsigned>(T64);

    if (T64 <= 1 && !is_mac) {
        // Serial path, on the calling thread with the interpreter lock held.
        check_signals();
        centroid_norm_range(P, 0, P.num_clusters);
        if (!Self) query_norm_range(P, 0, P.num_queries);
        ThreadScratch s;
        size_centroid_scratch(P, s);
        for (std::uint64_t c = 0; c < P.num_chunks_kmeans; ++c) nearest_centroids_chunk(P, c, s.tile.data());
        check_signals();
        kf::require_work_buffer(P.max_cluster_size);  // every cluster empty: no distance block
        size_search_scratch(P, s);
        for (std::uint64_t c = 0; c < P.num_chunks_search; ++c) {
            search_chunk<Self>(P, c, s);
            if (c % kSearchCheckEvery == kSearchCheckEvery - 1) check_signals();
        }
        return;
    }

    // Parallel path: the lock is released once for all regions.  Scratch is
    // kept per worker of the team (the result does not depend on which
    // worker runs a chunk) and sized by the worker itself.
    const double dims = P.dims;
    const double searched = std::min(P.num_clusters_searched, P.num_clusters);
    const double cluster_mean = static_cast<double>(P.cluster_offsets[P.num_clusters]) / P.num_clusters;
    const unsigned T_centroid_norms = region_team(T, P.num_clusters, P.num_clusters * dims);
    const unsigned T_query_norms = region_team(T, P.num_queries, static_cast<double>(P.num_queries) * dims);
    const unsigned T_centroids =
        region_team(T, P.num_chunks_kmeans, static_cast<double>(P.num_queries) * P.num_clusters * dims);
    const unsigned T_search = region_team(T, P.num_chunks_search,
                                          static_cast<double>(P.num_queries) * searched * cluster_mean * (dims + 8));
    kf::RegionError norms_error, centroid_error, search_error;
    {
        kf::Unlocked nogil;
        kf::run_shares(T_centroid_norms, norms_error, [&](unsigned t) {
            const kf::Range r = kf::static_range(P.num_clusters, T_centroid_norms, t);
            centroid_norm_range(P, r.begin, r.end);
        });
        if (!Self) {
            kf::run_shares(T_query_norms, norms_error, [&](unsigned t) {
                const kf::Range r = kf::static_range(P.num_queries, T_query_norms, t);
                query_norm_range(P, r.begin, r.end);
            });
        }
        // Chunks are handed out one at a time from a shared counter: a row's
        // result depends only on its chunk, never on the thread that runs
        // it, and chunks differ widely in cost (cluster sizes), so the
        // threads that finish early take over the rest.  A thread that
        // fails takes no further chunk; the others finish theirs.
        std::vector<ThreadScratch> scratch(kf::team_size(T));
        std::atomic<std::uint64_t> next_chunk{0};
        if (!norms_error.failed()) {
            kf::run_shares(T_centroids, centroid_error, [&](unsigned, unsigned w) {
                ThreadScratch& s = scratch[w];
                size_centroid_scratch(P, s);
                for (std::uint64_t c; (c = next_chunk.fetch_add(1, std::memory_order_relaxed)) < P.num_chunks_kmeans;) {
                    nearest_centroids_chunk(P, c, s.tile.data());
                    if (c % kCentroidCheckEvery == kCentroidCheckEvery - 1) kf::check_signals_in_region();
                }
            });
        }
        if (!norms_error.failed() && !centroid_error.failed()) {
            next_chunk.store(0);
            kf::run_shares(T_search, search_error, [&](unsigned, unsigned w) {
                ThreadScratch& s = scratch[w];
                size_search_scratch(P, s);
                for (std::uint64_t c; (c = next_chunk.fetch_add(1, std::memory_order_relaxed)) < P.num_chunks_search;) {
                    search_chunk<Self>(P, c, s);
                    if (c % kSearchCheckEvery == kSearchCheckEvery - 1) kf::check_signals_in_region();
                }
            });
        }
    }
    norms_error.raise_if_failed();
    centroid_error.raise_if_failed();
    search_error.raise_if_failed();
}

// ---------------------------------------------------------------------------
// Argument checks shared by both functions (all before anything is written).

template <class A>
inline void require_rows_cols(const char* name, const A& view, std::uint64_t rows, std::uint64_t cols,
                              const char* rows_why, const char* cols_why) {
    kf::require_len(name, view.rows(), rows, rows_why);
    if (rows > 0) kf::require_axis(name, "columns", view.cols(), cols, cols_why);
}

inline void check_scalars(std::uint32_t num_neighbors, std::uint32_t num_clusters_searched,
                          std::uint32_t chunk_size_kmeans, std::uint32_t chunk_size_search) {
    if (num_neighbors == 0 || num_neighbors > kBlasMax)
        throw std::invalid_argument("num_neighbors must lie in [1, 2^31), got " + std::to_string(num_neighbors));
    if (num_clusters_searched == 0 || num_clusters_searched > kBlasMax)
        throw std::invalid_argument("num_clusters_searched must lie in [1, 2^31), got " +
                                    std::to_string(num_clusters_searched));
    if (chunk_size_kmeans == 0) throw std::invalid_argument("chunk_size_kmeans must be at least 1");
    if (chunk_size_search == 0) throw std::invalid_argument("chunk_size_search must be at least 1");
}

inline std::uint32_t checked_dims(std::uint64_t cols) {
    if (cols == 0) throw std::invalid_argument("X must have at least one column");
    if (cols > kBlasMax) throw std::invalid_argument("X has too many columns (" + std::to_string(cols) + ")");
    return static_cast<std::uint32_t>(cols);
}

using Points = kf::View<const float, 2>;
using Ids = kf::View<const std::uint32_t>;
using Norms = kf::View<const float>;
using IdTable = kf::View<std::uint32_t, 2>;
using DistanceTable = kf::View<float, 2>;

using kf::Named;
using kf::require_apart;

// The outputs (query_norms is empty for the search within one set), each
// apart from every other and from every input: the search reads back what
// the nearest-centroid pass wrote, and the query rows, norms and ids it reads
// must not change under its writes.
template <class... In>
inline void set_outputs(Problem& P, const IdTable& neighbors, const DistanceTable& distances,
                        const DistanceTable& centroid_distances, const IdTable& nearest_clusters,
                        const kf::View<float>& query_norms, const Named<In>&... inputs) {
    const std::uint64_t n = P.num_queries;
    const char* rows_why = "query rows";
    require_rows_cols("neighbors", neighbors, n, P.num_neighbors, rows_why, "neighbours per row (num_neighbors)");
    require_rows_cols("distances", distances, n, P.num_neighbors, rows_why, "neighbours per row (num_neighbors)");
    require_rows_cols("centroid_distances", centroid_distances, n, P.num_clusters_searched, rows_why,
                      "clusters searched per row (num_clusters_searched)");
    require_rows_cols("nearest_clusters", nearest_clusters, n, P.num_clusters_searched, rows_why,
                      "clusters searched per row (num_clusters_searched)");
    const Named nb{neighbors, "neighbors"};
    const Named ds{distances, "distances"};
    const Named cd{centroid_distances, "centroid_distances"};
    const Named nc{nearest_clusters, "nearest_clusters"};
    const Named qn{query_norms, "query_norms"};
    require_apart(nb, ds, cd, nc, qn, inputs...);
    require_apart(ds, cd, nc, qn, inputs...);
    require_apart(cd, nc, qn, inputs...);
    require_apart(nc, qn, inputs...);
    require_apart(qn, inputs...);
    P.neighbors = neighbors.ptr;
    P.neighbors_stride = n ? neighbors.cols() : 0;
    P.distances = distances.ptr;
    P.distances_stride = n ? distances.cols() : 0;
    P.centroid_distances = centroid_distances.ptr;
    P.centroid_distances_stride = n ? centroid_distances.cols() : 0;
    P.nearest_clusters = nearest_clusters.ptr;
    P.nearest_clusters_stride = n ? nearest_clusters.cols() : 0;
}

inline void set_centroids(Problem& P, const Points& centroids, const Ids& num_cells_per_cluster) {
    if (centroids.rows() > 0xffffffffull)
        throw std::invalid_argument("centroids has too many rows (" + std::to_string(centroids.rows()) + ")");
    P.num_clusters = static_cast<std::uint32_t>(centroids.rows());
    if (P.num_clusters > 0 && centroids.cols() != P.dims)
        throw std::invalid_argument("centroids has " + std::to_string(centroids.cols()) + " columns, X has " +
                                    std::to_string(P.dims));
    P.centroids = centroids.ptr;
    kf::require_len("num_cells_per_cluster", num_cells_per_cluster.len(), P.num_clusters, "rows of centroids");
}

// nbrsearch_self: queries are the rows of the cluster-ordered X.
inline void search_self(Points X, Ids sorted_order, Points centroids, Ids num_cells_per_cluster, IdTable neighbors,
                        DistanceTable distances, Norms cell_norms, DistanceTable centroid_distances,
                        IdTable nearest_clusters, std::uint32_t num_neighbors, std::uint32_t num_clusters_searched,
                        std::uint32_t chunk_size_kmeans, std::uint32_t chunk_size_search, bool is_mac,
                        std::uint32_t num_threads) {
    check_scalars(num_neighbors, num_clusters_searched, chunk_size_kmeans, chunk_size_search);
    Problem P;
    P.num_neighbors = num_neighbors;
    P.num_clusters_searched = num_clusters_searched;
    P.chunk_size_kmeans = chunk_size_kmeans;
    P.chunk_size_search = chunk_size_search;
    const std::uint64_t num_X = X.rows();
    P.dims = checked_dims(X.shape[1]);
    P.queries = P.points = X.ptr;
    P.num_queries = num_X;
    set_centroids(P, centroids, num_cells_per_cluster);
    kf::require_len("sorted_order", sorted_order.len(), num_X, "rows of X");
    kf::require_len("cell_norms", cell_norms.len(), num_X, "rows of X");
    set_outputs(P, neighbors, distances, centroid_distances, nearest_clusters, kf::View<float>{}, Named{X, "X"},
                Named{sorted_order, "sorted_order"}, Named{centroids, "centroids"},
                Named{num_cells_per_cluster, "num_cells_per_cluster"}, Named{cell_norms, "cell_norms"});
    // Cell numbers are only written out as neighbour ids, never used to
    // index anything: a search over a subset of cells may pass global ids.
    P.sorted_order = sorted_order.ptr;
    P.cell_norms = P.query_norms = cell_norms.ptr;
    derive(P, num_cells_per_cluster.ptr, num_X);
    run_search<true>(P, is_mac, num_threads);
}

// nbrsearch_cross: queries are the rows of Y, candidates the rows of X.
inline void search_cross(Points Y, Points X, Points centroids, Ids num_cells_per_cluster, Norms cell_norms,
                         IdTable neighbors, DistanceTable distances, DistanceTable centroid_distances,
                         IdTable nearest_clusters, kf::View<float> query_norms, std::uint32_t num_neighbors,
                         std::uint32_t num_clusters_searched, std::uint32_t chunk_size_kmeans,
                         std::uint32_t chunk_size_search, bool is_mac, std::uint32_t num_threads) {
    check_scalars(num_neighbors, num_clusters_searched, chunk_size_kmeans, chunk_size_search);
    Problem P;
    P.num_neighbors = num_neighbors;
    P.num_clusters_searched = num_clusters_searched;
    P.chunk_size_kmeans = chunk_size_kmeans;
    P.chunk_size_search = chunk_size_search;
    P.dims = checked_dims(X.shape[1]);
    P.points = X.ptr;
    P.queries = Y.ptr;
    P.num_queries = Y.rows();
    if (P.num_queries > 0 && Y.cols() != P.dims)
        throw std::invalid_argument("Y has " + std::to_string(Y.cols()) + " columns, X has " + std::to_string(P.dims));
    set_centroids(P, centroids, num_cells_per_cluster);
    kf::require_len("query_norms", query_norms.len(), P.num_queries, "rows of Y");
    set_outputs(P, neighbors, distances, centroid_distances, nearest_clusters, query_norms, Named{Y, "Y"},
                Named{X, "X"}, Named{centroids, "centroids"}, Named{num_cells_per_cluster, "num_cells_per_cluster"},
                Named{cell_norms, "cell_norms"});
    P.query_norms = P.query_norms_out = query_norms.ptr;
    derive(P, num_cells_per_cluster.ptr, X.rows());
    kf::require_len("cell_norms", cell_norms.len(), P.cluster_offsets[P.num_clusters],
                    "cells that num_cells_per_cluster counts");
    P.cell_norms = cell_norms.ptr;
    run_search<false>(P, is_mac, num_threads);
}

}  // namespace nbrsearch
