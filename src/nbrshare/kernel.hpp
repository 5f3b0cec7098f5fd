// The shared-neighbour graph: from a k-nearest-neighbour table, the weighted
// cell graph whose edges join cells whose neighbour sets (each holding the
// cell itself) share at least `min_shared_neighbors` elements, weighted by the
// Jaccard index of the two sets.
//
// For every cell i the shared elements with every other cell c are counted
// through the reverse neighbour lists R(c) (the rows that list c): the
// candidate multiset of i is R(i), then for each neighbour m of i, m itself
// and R(m) without i.  The number of times c occurs in it is the number of
// elements the two extended sets share.  A worker counts into a zeroed
// per-cell table and remembers which cells it touched, so the table is reset
// in time proportional to the candidates, not to the cells.
//
// Pass 1 counts the kept candidates of every row into `indptr`; after the
// prefix sum the output arrays are created at their exact size and pass 2
// recounts every row and writes its kept candidates in ascending order with
// their weights.  Rows are independent, so the result does not depend on the
// number of threads or on which thread takes which row.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "corekit/capi.hpp"
#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace nbrshare {

// Bound at import with the rest of the module's corekit entries (unused by
// the graph itself).
inline corekit::capi::ThreadOffsets thread_offsets;

// ---------------------------------------------------------------------------
// Messages

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_neighbor_out_of_range(const std::string& key_repr,
                                                                               std::uint64_t num_cells) {
    throw std::invalid_argument(
        "some nearest-neighbor indices in obsm[" + key_repr + "] are >= the total number of cells, " +
        kf::grouped(num_cells) +
        ". This may happen if you subset this DororuZuvi dataset between neighbors() and shared_neighbors(); "
        "if so, make sure to run neighbors() after, not before, subsetting.");
}

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_changed(const char* what) {
    throw std::runtime_error(std::string(what) + " changed while the shared-neighbour graph was being built");
}

// ---------------------------------------------------------------------------
// Work tables

// The cells are renumbered internally so that cells that share neighbours
// get nearby numbers: breadth-first along the neighbour links, from the
// lowest unvisited cell on.  The counts, reverse lists and rows that one cell
// touches then lie close together in memory and stay in cache for the next
// cells, which are visited in the new order.  Rows are counted independently,
// so the result does not depend on the numbering.
struct Tables {
    std::uint64_t num_cells = 0;
    std::uint64_t k = 0;
    std::vector<std::uint32_t> old_of;           // new number -> cell
    std::vector<std::uint32_t> new_of;           // cell -> new number
    std::vector<std::uint32_t> neighbors;        // rows in new numbers, num_cells * k
    std::vector<std::uint64_t> reverse_indptr;   // num_cells + 1
    std::vector<std::uint32_t> reverse_indices;  // num_cells * k
};

// Reverse lists of a table whose entries are all below num_cells: the rows
// that list cell c are reverse_indices[reverse_indptr[c] .. reverse_indptr[c + 1]),
// ascending.
inline void build_reverse(const std::uint32_t* table, std::uint64_t num_cells, std::uint64_t k,
                          std::vector<std::uint64_t>& reverse_indptr, std::vector<std::uint32_t>& reverse_indices) {
    const std::uint64_t entries = num_cells * k;
    reverse_indptr.assign(num_cells + 1, 0);
    for (std::uint64_t p = 0; p < entries; ++p) ++reverse_indptr[table[p]];
    std::uint64_t sum = 0;
    for (std::uint64_t c = 0; c < num_cells; ++c) {
        const std::uint64_t n = reverse_indptr[c];
        reverse_indptr[c] = sum;
        sum += n;
    }
    reverse_indptr[num_cells] = sum;
    reverse_indices.resize(entries);
    for (std::uint64_t i = 0; i < num_cells; ++i) {
        const std::uint32_t* row = table + i * k;
        for (std::uint64_t col = 0; col < k; ++col)
            reverse_indices[reverse_indptr[row[col]]++] = static_cast<std::uint32_t>(i);
    }
    for (std::uint64_t b = num_cells; b >= 1; --b) reverse_indptr[b] = reverse_indptr[b - 1];
    reverse_indptr[0] = 0;
}

// Fills `t` from the caller's table, whose entries are all below num_cells.
inline void renumber(const std::uint32_t* neighbors, std::uint64_t num_cells, std::uint64_t k, Tables& t) {
    t.num_cells = num_cells;
    t.k = k;
    t.old_of.assign(num_cells, 0);
    t.new_of.assign(num_cells, ~std::uint32_t{0});
    std::uint64_t tail = 0;
    auto visit = [&](std::uint32_t c) {
        if (KF_UNLIKELY(c >= num_cells)) throw_changed("neighbors");
        if (t.new_of[c] == ~std::uint32_t{0}) {
            t.new_of[c] = static_cast<std::uint32_t>(tail);
            t.old_of[tail++] = c;
        }
    };
    for (std::uint64_t start = 0; start < num_cells; ++start) {
        std::uint64_t head = tail;
        visit(static_cast<std::uint32_t>(start));
        while (head < tail) {
            const std::uint32_t* row = neighbors + static_cast<std::uint64_t>(t.old_of[head++]) * k;
            for (std::uint64_t col = 0; col < k; ++col) visit(row[col]);
        }
    }
    t.neighbors.resize(num_cells * k);
    for (std::uint64_t i = 0; i < num_cells; ++i) {
        const std::uint32_t* row = neighbors + static_cast<std::uint64_t>(t.old_of[i]) * k;
        std::uint32_t* out = t.neighbors.data() + i * k;
        for (std::uint64_t col = 0; col < k; ++col) {
            const std::uint32_t c = row[col];
            if (KF_UNLIKELY(c >= num_cells)) throw_changed("neighbors");
            out[col] = t.new_of[c];
        }
    }
    build_reverse(t.neighbors.data(), num_cells, k, t.reverse_indptr, t.reverse_indices);
}

// ---------------------------------------------------------------------------
// The two passes

struct Graph {
    const Tables* t;
    const std::int64_t* map;  // num_cells entries, or null
    std::uint64_t num_rows;   // len(indptr) - 1: rows of the output
    std::int64_t* indptr;
    std::uint32_t min_shared;  // at least 1
    std::uint32_t twice_num_neighbors_plus_one;
};

// Per-worker scratch: a count per cell (all zero between cells) and the list
// of cells whose count is not zero.  Counts are 16-bit where no count can
// exceed that (a count is at most k^2 + 2k, below 2^16 for k <= 255), which
// halves the table that the counting walks through; else 32-bit, which holds
// every count for k <= kMaxNeighbors.
//
// Pass 2 also keeps, for the kept candidates of a row, their shared counts
// (`shared`, beside their cell numbers in `touched`, allocated by pass 2's
// first block) and, for long rows, the sort keys (`keys`, grown as needed).
template <class C>
struct Scratch {
    std::vector<C> count;
    std::vector<std::uint32_t> touched;
    std::vector<std::uint32_t> shared;
    std::vector<std::uint64_t> keys;
    bool ready() const { return !count.empty(); }
    void allocate(std::uint64_t num_cells) {
        count.assign(num_cells, 0);
        // The branch-free appends write one past the last cell.
        touched.resize(num_cells + 1);
    }
    void allocate_shared() {
        if (shared.size() < touched.size()) shared.resize(touched.size());
    }
};

// Largest k whose counts (at most k^2 + 2k = (k + 1)^2 - 1) fit 32 bits.
inline constexpr std::uint64_t kMaxNeighbors = 65535;

// Output row of the cell with new number i.
inline std::uint64_t output_row(const Graph& g, std::uint64_t i) {
    const std::uint64_t cell = g.t->old_of[i];
    if (!g.map) return cell;
    const std::uint64_t row = static_cast<std::uint64_t>(g.map[cell]);
    if (KF_UNLIKELY(row >= g.num_rows)) throw_changed("cellveted_to_full_map");
    return row;
}

// Counts the candidates of cell i (new numbers throughout): every row that
// lists i, then for each neighbour m of i, m itself and every row that lists
// m other than i.  Returns the number of distinct candidates, which stand in
// s.touched[0 .. n).
template <class C>
inline std::uint64_t count_candidates(const Tables& t, std::uint64_t i, Scratch<C>& s) {
    C* const count = s.count.data();
    std::uint32_t* const touched = s.touched.data();
    const std::uint64_t* const rptr = t.reverse_indptr.data();
    const std::uint32_t* const ridx = t.reverse_indices.data();
    std::uint64_t n = 0;
    // Branch-free: about half of the bumps meet a new cell, unpredictably.
    auto bump = [&](std::uint32_t c) {
        touched[n] = c;
        n += count[c]++ == 0;
    };
    const std::uint32_t self = static_cast<std::uint32_t>(i);
    for (std::uint64_t p = rptr[i], e = rptr[i + 1]; p < e; ++p) bump(ridx[p]);
    // Every list R(m) holds i itself (i lists m): rather than test each
    // element, i's count is bumped along with the others and the surplus
    // taken back at the end.  A count that ends at 0 is never kept.
    C surplus = 0;
    const std::uint32_t* row = t.neighbors.data() + i * t.k;
    for (std::uint64_t col = 0; col < t.k; ++col) {
        const std::uint32_t m = row[col];
        bump(m);
        for (std::uint64_t p = rptr[m], e = rptr[m + 1]; p < e; ++p) {
            const std::uint32_t o = ridx[p];
            surplus += o == self;
            bump(o);
        }
    }
    count[self] -= surplus;
    return n;
}

// `min_shared` is at least 1 (a threshold of 0 keeps the same candidates).
inline bool kept(const Graph& g, std::uint32_t num_shared) { return num_shared >= g.min_shared; }

inline float weight(const Graph& g, std::uint32_t num_shared) {
    const std::uint32_t rest = g.twice_num_neighbors_plus_one - num_shared;  // unsigned, wraps
    return static_cast<float>(num_shared) / static_cast<float>(rest);
}

// Pass 1 for new numbers [begin, end): the number of edges of each row.
template <class C>
inline void count_rows(const Graph& g, std::uint64_t begin, std::uint64_t end, Scratch<C>& s) {
    C* const count = s.count.data();
    const std::uint32_t* const touched = s.touched.data();
    for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint64_t row = output_row(g, i);
        const std::uint64_t n = count_candidates(*g.t, i, s);
        std::uint64_t edges = 0;
        for (std::uint64_t q = 0; q < n; ++q) {
            const std::uint32_t c = touched[q];
            edges += kept(g, count[c]);
            count[c] = 0;
        }
        g.indptr[row + 1] = static_cast<std::int64_t>(edges);
    }
}

// Rows of at most this many edges are ordered by rank: each column's place is
// the number of columns below it (all columns of a row are distinct), a
// branch-free count that vectorises; longer rows are sorted.
inline constexpr std::uint64_t kRankOrderMax = 96;

// Pass 2 for new numbers [begin, end): columns and weights of each row, at
// the offsets pass 1 and the prefix sum left in indptr, in ascending order of
// the caller's cell numbers.
template <class C>
inline void fill_rows(const Graph& g, std::uint64_t begin, std::uint64_t end, std::uint64_t nnz,
                      std::uint32_t* indices, float* data, Scratch<C>& s) {
    C* const count = s.count.data();
    std::uint32_t* const touched = s.touched.data();
    const std::uint32_t* const old_of = g.t->old_of.data();
    s.allocate_shared();
    std::uint32_t* const shared = s.shared.data();
    for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint64_t row = output_row(g, i);
        const std::uint64_t n = count_candidates(*g.t, i, s);
        // Kept candidates, as the caller's cell numbers with their counts,
        // to the front of touched and shared (branch-free).
        std::uint64_t edges = 0;
        for (std::uint64_t q = 0; q < n; ++q) {
            const std::uint32_t c = touched[q];
            const std::uint32_t num_shared = count[c];
            count[c] = 0;
            touched[edges] = old_of[c];
            shared[edges] = num_shared;
            edges += kept(g, num_shared);
        }
        const std::uint64_t first = static_cast<std::uint64_t>(g.indptr[row]);
        const std::uint64_t last = static_cast<std::uint64_t>(g.indptr[row + 1]);
        if (KF_UNLIKELY(first > last || last > nnz || last - first != edges)) throw_changed("indptr");
        std::uint32_t* const out_indices = indices + first;
        float* const out_data = data + first;
        auto column = [&](std::uint32_t cell) { return g.map ? static_cast<std::uint32_t>(g.map[cell]) : cell; };
        if (edges <= kRankOrderMax) {
            const std::uint32_t row_edges = static_cast<std::uint32_t>(edges);
            for (std::uint32_t q = 0; q < row_edges; ++q) {
                const std::uint32_t cell = touched[q];
                std::uint32_t rank = 0;
                for (std::uint32_t r = 0; r < row_edges; ++r) rank += touched[r] < cell;
                out_indices[rank] = column(cell);
                out_data[rank] = weight(g, shared[q]);
            }
        } else {
            if (s.keys.size() < edges) s.keys.resize(edges);
            std::uint64_t* const keys = s.keys.data();
            for (std::uint64_t q = 0; q < edges; ++q) keys[q] = (std::uint64_t{touched[q]} << 32) | shared[q];
            std::sort(keys, keys + edges);
            for (std::uint64_t q = 0; q < edges; ++q) {
                out_indices[q] = column(static_cast<std::uint32_t>(keys[q] >> 32));
                out_data[q] = weight(g, static_cast<std::uint32_t>(keys[q]));
            }
        }
    }
}

// Candidates the two passes enumerate, with a fixed cost per cell: cell i
// meets |R(i)| + k + the sum of |R(m)| over its neighbours m, so all cells
// together meet 2 n k + the sum over cells c of |R(c)|^2.
inline std::uint64_t candidate_work(const Tables& t) {
    constexpr std::uint64_t kPerCell = 20;
    std::uint64_t work = t.num_cells * (2 * t.k + kPerCell);
    for (std::uint64_t c = 0; c < t.num_cells; ++c) {
        const std::uint64_t r = t.reverse_indptr[c + 1] - t.reverse_indptr[c];
        work += r * r;
    }
    return work;
}

// Threads worth starting for that work: each must get at least kWorkPerThread
// candidates (a few hundred microseconds), or starting it and sizing its
// per-cell scratch costs more than it saves.
inline constexpr std::uint64_t kWorkPerThread = 50000;
inline std::uint64_t workers_for(std::uint64_t work) { return std::max<std::uint64_t>(1, work / kWorkPerThread); }

// Runs a pass over all cells: on the calling thread (lock held) when T <= 1,
// else on a team of up to T threads, the lock released; workers take blocks
// of new numbers in turn, each with its own scratch, so one share per worker
// covers every cell however many threads were asked for.
template <class C, class Pass>
void run_pass(const Graph& g, unsigned T, std::vector<Scratch<C>>& scratch, Pass&& pass) {
    const std::uint64_t n = g.t->num_cells;
    if (T <= 1) {
        Scratch<C>& s = scratch[0];
        if (!s.ready()) s.allocate(n);
        pass(0, n, s);
        return;
    }
    // Blocks of cells small enough that every worker takes several.
    const std::uint64_t block = std::clamp<std::uint64_t>(n / (4 * std::uint64_t{T}), 16, 256);
    std::atomic<std::uint64_t> next{0};
    kf::parallel(kf::team_size(T), [&](unsigned, unsigned worker) {
        Scratch<C>& s = scratch[worker];
        if (!s.ready()) s.allocate(n);
        for (;;) {
            const std::uint64_t b = next.fetch_add(block, std::memory_order_relaxed);
            if (b >= n) break;
            pass(b, std::min(n, b + block), s);
        }
    });
}

}  // namespace nbrshare
