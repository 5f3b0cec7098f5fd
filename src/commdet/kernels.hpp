// Community detection on a weighted cell graph: local moving in random order,
// deterministic refinement and aggregation, level by level, then the
// relabelling of clusters below a minimum size through the neighbour table.
//
// One run is single-threaded.  `commdet` drives it on the calling thread with
// the interpreter lock held; the multi-resolution run drives one run per
// resolution on the threads of a parallel region.  The two differ only in the
// Policy type: how a check point looks for interrupts, whether progress lines
// are printed, and the text added to the run's error messages.
//
// Gains are formed in float64 with one fused multiply-add each (std::fma,
// correctly rounded on every instruction set), so the labels are the same on
// every level of the package.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "corekit/capi.hpp"
#include "frame/checks.hpp"

namespace commdet {

// Bound corekit entries (set once at import, before any function exists).
inline corekit::capi::srand_fn rng_seed = nullptr;
inline corekit::capi::randint_fn rng_randint = nullptr;

// Steps between two interrupt check points (a power of two).
inline constexpr std::uint64_t kCheckMask = 0x1FFFF;

// Bounds on the work of a run whatever the weights (see Run::local_moving
// and Run::levels).
inline constexpr std::uint64_t kQueueBudgetPerNode = 1024;
inline constexpr std::uint64_t kQueueBudgetFloor = 65536;
inline constexpr std::uint32_t kStalledLevels = 64;

// An error of the run itself (ValueError); the multi-resolution worker adds
// the resolution to its text.
struct run_error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A check point saw an interrupt (multi-resolution worker only).
struct interrupted_error {};

struct RunResult {
    std::uint32_t num_final_communities;
    bool too_large;
    bool self_neighbors;
};

template <class T>
inline std::unique_ptr<T[]> uninitialised(std::uint64_t n) {
    return std::unique_ptr<T[]>(new T[n > 0 ? n : 1]);
}
template <class T>
inline std::unique_ptr<T[]> zeroed(std::uint64_t n) {
    return std::unique_ptr<T[]>(new T[n > 0 ? n : 1]());
}

// Names the first weight in data[begin, end) that is negative, infinite or NaN.
[[noreturn, gnu::cold, gnu::noinline]] inline void report_bad_weight(const float* data, std::uint64_t begin,
                                                                     std::uint64_t end) {
    for (std::uint64_t e = begin; e < end; ++e) {
        const float w = data[e];
        if (!(w >= 0.0f && w <= std::numeric_limits<float>::max())) {
            char value[64];
            std::snprintf(value, sizeof value, "%.9g", static_cast<double>(w));
            throw std::invalid_argument("data[" + std::to_string(e) + "] = " + value +
                                        " is not an edge weight (weights must be finite and not negative)");
        }
    }
    throw std::logic_error("weight check found no fault to report");
}

// ---------------------------------------------------------------------------
// Validation of the caller's graph: one pass over the offsets and the column
// numbers before anything is written, which copies both into arrays the call
// owns.  Runs read the copies only: Python code that runs during a call (a
// progress line, a signal handler) or another thread while the lock is
// released may change the caller's arrays, but never what was checked.

template <class I>
struct CheckedGraph {
    std::uint64_t num_cells = 0;
    std::unique_ptr<I[]> indptr;   // num_cells + 1 offsets
    std::unique_ptr<I[]> indices;  // entries [indptr[0], indptr[num_cells]) are set
};

template <class I>
CheckedGraph<I> validate_graph(const kf::View<float>& data, const kf::View<I>& indices, const kf::View<I>& indptr) {
    kf::require_len("indptr", indptr.len(), 1, "offsets of a graph with no cells");
    const std::uint64_t num_cells = indptr.len() - 1;
    if (KF_UNLIKELY(num_cells > 0xFFFFFFFFull))
        throw std::invalid_argument("indptr describes " + std::to_string(num_cells) +
                                    " cells, more than the 4294967295 a graph can hold");
    const bool data_shorter = data.len() < indices.len();
    const std::uint64_t entries = data_shorter ? data.len() : indices.len();
    const char* entries_name = data_shorter ? "data" : "indices";
    CheckedGraph<I> g;
    g.num_cells = num_cells;
    g.indptr = uninitialised<I>(num_cells + 1);
    I* const ptr = g.indptr.get();
    std::memcpy(ptr, indptr.ptr, (num_cells + 1) * sizeof(I));
    if (num_cells == 0) {
        kf::check_offsets(ptr, 0, 0, entries, "indptr", entries_name);
        return g;
    }
    // Left uninitialised: only the entries the offsets reach are written
    // (and ever read).
    g.indices = uninitialised<I>(entries);
    I* const idx = g.indices.get();
    for (std::uint64_t i = 0; i < num_cells; ++i) {
        const kf::Range ext = kf::checked_extent(ptr, i, entries, "indptr", entries_name);
        std::uint64_t top = 0;
        bool weights_ok = true;
        for (std::uint64_t e = ext.begin; e < ext.end; ++e) {
            const I v = indices.ptr[e];
            idx[e] = v;
            const std::uint64_t u = kf::as_offset(v);
            top = u > top ? u : top;
            const float w = data.ptr[e];
            weights_ok &= (w >= 0.0f) & (w <= std::numeric_limits<float>::max());
        }
        if (KF_UNLIKELY(top >= num_cells))
            kf::report_bad_index(idx, ext.begin, ext.end, num_cells, "indices", "the graph", "cells");
        if (KF_UNLIKELY(!weights_ok)) report_bad_weight(data.ptr, ext.begin, ext.end);
    }
    return g;
}

// ---------------------------------------------------------------------------
// One run.

template <class I, class Policy>
class Run {
  public:
    Run(const float* data, const I* indices, const I* indptr, std::uint64_t num_cells, const std::uint32_t* neighbors,
        std::uint64_t num_neighbors, std::uint32_t* final_communities, float resolution,
        std::uint32_t min_cluster_size, std::uint64_t seed, Policy& policy)
        : policy_(policy),
          num_cells_(num_cells),
          neighbors_(neighbors),
          k_(num_neighbors),
          out_(final_communities),
          resolution_(resolution),
          min_cluster_size_(min_cluster_size) {
        graph_ = {data, indices, indptr};
        const std::uint32_t m = static_cast<std::uint32_t>(num_cells);
        std::uint32_t x = m | m >> 1;
        x |= x >> 2;
        x |= x >> 4;
        x |= x >> 8;
        x |= x >> 16;
        queue_mask_ = x;
        const std::uint64_t queue_size = static_cast<std::uint64_t>(x) + 1;
        state_ = rng_seed(seed);
        communities_ = uninitialised<std::uint32_t>(num_cells);
        node_order_ = uninitialised<std::uint32_t>(num_cells);
        queue_ = uninitialised<std::uint32_t>(queue_size);
        weighted_degrees_ = uninitialised<double>(num_cells);
        community_weights_ = uninitialised<double>(num_cells);
        refined_weights_ = uninitialised<double>(num_cells);
        acc_ = zeroed<double>(num_cells);
        bitset_ = zeroed<std::uint64_t>((num_cells + 63) / 64);
        labels_ = uninitialised<std::uint32_t>(num_cells);
        final_ = labels_.get();
        refined_ = final_;
        double total = 0.0;
        for (std::uint64_t i = 0; i < num_cells; ++i) {
            const std::uint64_t b = kf::as_offset(indptr[i]), e = kf::as_offset(indptr[i + 1]);
            double sum = 0.0;
            for (std::uint64_t j = b; j < e; ++j) sum += static_cast<double>(data[j]);
            weighted_degrees_[i] = sum;
            communities_[i] = static_cast<std::uint32_t>(i);
            community_weights_[i] = sum;
            total += sum;
        }
        scaled_resolution_ = static_cast<double>(resolution) / total;
    }

    // The labels are formed in the run's own array (Python code that runs
    // during the run, or another thread, may write to the caller's) and
    // handed to final_communities on every way out once the first level's
    // refinement has begun to write them.
    RunResult run() {
        try {
            const RunResult r = levels();
            hand_out();
            return r;
        } catch (...) {
            hand_out();
            throw;
        }
    }

  private:
    void hand_out() noexcept {
        if (labels_started_) std::memcpy(out_, final_, num_cells_ * sizeof(std::uint32_t));
    }

    RunResult levels() {
        std::uint32_t iteration = 0;
        std::uint64_t num_nodes = num_cells_;
        std::uint32_t stalled = 0;
        for (;;) {
            policy_.move_line(iteration, num_nodes);
            if (num_nodes == 0) break;
            if (!local_moving(static_cast<std::uint32_t>(num_nodes))) break;
            policy_.phase_line(iteration, ", refinement");
            const std::uint32_t r = refine(static_cast<std::uint32_t>(num_nodes));
            policy_.phase_line(iteration, ", aggregation");
            if (iteration > 0)
                for (std::uint64_t c = 0; c < num_cells_; ++c) final_[c] = refined_[final_[c]];
            aggregate(static_cast<std::uint32_t>(num_nodes), r, iteration);
            if (iteration == 0) {
                refined_buffer_ = uninitialised<std::uint32_t>(num_cells_);
                refined_ = refined_buffer_.get();
            }
            // A level that refines every node into a community of its own
            // hands the same graph to the next level, with the communities
            // its moves reached.  Legitimate graphs repeat such levels, each
            // with strictly improving moves (a dozen in a row happen on small
            // graphs), but so do rounding cycles (see local_moving), without
            // end.  The bound guarantees only that a run ends (with the queue
            // budget, which ends every phase): after 64 such levels in a row
            // it stops and returns the communities reached so far, a valid
            // partition that further levels might still have improved.
            stalled = r == num_nodes ? stalled + 1 : 0;
            num_nodes = r;
            ++iteration;
            if (KF_UNLIKELY(stalled == kStalledLevels)) break;
        }
        if (iteration == 0) {
            std::string text = "every cell ended up in a cluster by itself";
            if (resolution_ > 1.0f) text += "; consider decreasing resolution";
            throw run_error(text);
        }
        return relabel(final_labels());
    }

    // The labels are the communities of the final level: each cell's node of
    // that level is replaced by the node's community, and the communities
    // are numbered 0 .. n - 1 in the order of their first cell.  Community
    // numbers are node numbers of some level, below num_cells.  Returns n.
    std::uint32_t final_labels() {
        std::uint32_t* const labels = final_;
        const std::uint32_t* const comm = communities_.get();
        std::uint32_t* const number = queue_.get();  // idle after the last level
        constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
        std::memset(number, 0xFF, num_cells_ * sizeof(std::uint32_t));
        std::uint32_t n = 0;
        for (std::uint64_t c = 0; c < num_cells_; ++c) {
            const std::uint32_t community = comm[labels[c]];
            if (number[community] == kUnset) number[community] = n++;
            labels[c] = number[community];
        }
        return n;
    }

    struct Graph {
        const float* data;
        const I* indices;
        const I* indptr;
    };

    static std::uint32_t node(I v) { return static_cast<std::uint32_t>(v); }

    bool test_bit(std::uint32_t u) const { return (bitset_[u >> 6] >> (u & 63)) & 1u; }
    void set_bit(std::uint32_t u) { bitset_[u >> 6] |= std::uint64_t{1} << (u & 63); }
    void clear_bit(std::uint32_t u) { bitset_[u >> 6] &= ~(std::uint64_t{1} << (u & 63)); }

    // -----------------------------------------------------------------------
    // Local moving: a random sweep, then the nodes whose neighbourhood
    // changed, first in first out.  Returns whether the sweep moved a node.

    bool local_moving(std::uint32_t num_nodes) {
        std::uint32_t* order = node_order_.get();
        for (std::uint32_t i = 0; i < num_nodes; ++i) {
            const std::uint32_t j = rng_randint(i + 1, &state_);
            order[i] = order[j];
            order[j] = i;
        }
        std::uint32_t head = 0, tail = 0;
        bool any_moved = false;
        for (std::uint64_t k = 0; k < num_nodes; ++k) {
            if (move_node(order[k], tail)) any_moved = true;
            if ((k & kCheckMask) == kCheckMask) policy_.check();
        }
        if (!any_moved) return false;
        // With weights spanning most of the float range, rounding can make a
        // group of nodes move back and forth between two communities for
        // ever.  Ordinary graphs take a few evaluations per node here, so a
        // budget of 1024 per node ends only such cycles.
        std::uint64_t budget = kQueueBudgetPerNode * num_nodes + kQueueBudgetFloor;
        while (head != tail) {
            if (KF_UNLIKELY(budget-- == 0)) {
                while (head != tail) clear_bit(queue_[head++ & queue_mask_]);
                break;
            }
            const std::uint32_t v = queue_[head & queue_mask_];
            clear_bit(v);
            ++head;
            move_node(v, tail);
            if ((head & kCheckMask) == kCheckMask) policy_.check();
        }
        return true;
    }

    bool move_node(std::uint32_t v, std::uint32_t& tail) {
        const Graph g = graph_;
        std::uint32_t* const comm = communities_.get();
        double* const acc = acc_.get();
        double* const cw = community_weights_.get();
        const double weighted_degree = weighted_degrees_[v];
        const std::uint32_t community = comm[v];
        const double community_weight = cw[community];
        const std::uint64_t b = kf::as_offset(g.indptr[v]), e = kf::as_offset(g.indptr[v + 1]);
        // v's own entry (the weight inside an aggregated node) moves with v:
        // it is weight to neither side of a move and stays out of the sums.
        for (std::uint64_t j = b; j < e; ++j) {
            const std::uint32_t u = node(g.indices[j]);
            if (u != v) acc[comm[u]] += static_cast<double>(g.data[j]);
        }
        const double own = acc[community];
        acc[community] = 0.0;
        const double srwd = scaled_resolution_ * weighted_degree;
        const double base_delta = std::fma(srwd, weighted_degree - community_weight, own);
        if (b >= e) return false;
        double best = base_delta;
        std::uint32_t new_community = community;
        for (std::uint64_t j = b; j < e; ++j) {
            const std::uint32_t other = comm[node(g.indices[j])];
            const double w = acc[other];
            if (w > 0.0) {
                acc[other] = 0.0;
                const double delta = std::fma(-srwd, cw[other], w);
                if (delta > best) {
                    best = delta;
                    new_community = other;
                }
            }
        }
        if (!(best > base_delta)) return false;
        comm[v] = new_community;
        cw[new_community] += weighted_degree;
        cw[community] -= weighted_degree;
        for (std::uint64_t j = b; j < e; ++j) {
            const std::uint32_t u = node(g.indices[j]);
            if (comm[u] != new_community && !test_bit(u)) {
                set_bit(u);
                queue_[tail & queue_mask_] = u;
                ++tail;
            }
        }
        return true;
    }

    // -----------------------------------------------------------------------
    // Refinement: within each community, nodes visited in ascending order
    // join the best refined community of a neighbour in the same community
    // while they are still alone.  A node that someone joined is marked in
    // the bit set (idle between the local moving phases) and stays a root.
    // Returns the number of refined communities, numbered 0 .. r - 1 in the
    // order of their roots; prepares the next level's node attributes.

    std::uint32_t refine(std::uint32_t num_nodes) {
        const Graph g = graph_;
        std::uint32_t* const refined = refined_;
        std::uint32_t* const comm = communities_.get();
        double* const acc = acc_.get();
        double* const rcw = refined_weights_.get();
        const double* const wdeg = weighted_degrees_.get();
        std::uint32_t* const to_contiguous = queue_.get();
        std::uint32_t* const to_original = node_order_.get();
        labels_started_ = true;
        for (std::uint32_t i = 0; i < num_nodes; ++i) {
            refined[i] = i;
            rcw[i] = wdeg[i];
        }
        std::uint32_t r = 0;
        for (std::uint32_t v = 0; v < num_nodes; ++v) {
            if (test_bit(v)) {  // joined by an earlier node: a root that cannot move
                to_contiguous[v] = r;
                to_original[r] = v;
                ++r;
                continue;
            }
            const double weighted_degree = wdeg[v];
            const std::uint32_t unrefined = comm[v];
            const std::uint64_t b = kf::as_offset(g.indptr[v]), e = kf::as_offset(g.indptr[v + 1]);
            // As in local_moving, v's own entry is left out: staying alone is
            // worth 0.0.
            for (std::uint64_t j = b; j < e; ++j) {
                const std::uint32_t u = node(g.indices[j]);
                if (u != v) acc[refined[u]] += static_cast<double>(g.data[j]);
            }
            const double own = acc[v];
            acc[v] = 0.0;
            const double srwd = scaled_resolution_ * weighted_degree;
            const double base_delta = std::fma(srwd, weighted_degree - rcw[v], own);
            bool moved = false;
            if (b < e) {
                double best = base_delta;
                std::uint32_t target = v;
                for (std::uint64_t j = b; j < e; ++j) {
                    const std::uint32_t u = node(g.indices[j]);
                    const std::uint32_t t = refined[u];
                    const double w = acc[t];
                    if (w > 0.0) {
                        acc[t] = 0.0;
                        if (comm[u] == unrefined) {
                            const double delta = std::fma(-srwd, rcw[t], w);
                            if (delta > best) {
                                best = delta;
                                target = t;
                            }
                        }
                    }
                }
                if (best > base_delta) {
                    refined[v] = target;
                    rcw[target] += weighted_degree;
                    set_bit(target);
                    moved = true;
                }
            }
            if (!moved) {
                to_contiguous[v] = r;
                to_original[r] = v;
                ++r;
            }
            if ((v & kCheckMask) == kCheckMask) policy_.check();
        }
        std::memset(bitset_.get(), 0, ((static_cast<std::uint64_t>(num_nodes) + 63) / 64) * sizeof(std::uint64_t));
        for (std::uint32_t i = 0; i < num_nodes; ++i) refined[i] = to_contiguous[refined[i]];
        double* const wd_next = weighted_degrees_.get();
        for (std::uint32_t c = 0; c < r; ++c) {
            const std::uint32_t root = to_original[c];
            comm[c] = comm[root];
            wd_next[c] = rcw[root];
        }
        return r;
    }

    // -----------------------------------------------------------------------
    // Aggregation: one node per refined community; entries between two
    // refined communities summed into one, entries inside one into its self
    // entry.  Whether a target was touched is kept in the bit set.

    void aggregate(std::uint32_t num_nodes, std::uint32_t r, std::uint32_t iteration) {
        const Graph g = graph_;
        const std::uint32_t* const refined = refined_;
        double* const acc = acc_.get();
        if (iteration == 0) member_indptr_ = uninitialised<std::uint32_t>(static_cast<std::uint64_t>(r) + 1);
        std::uint32_t* const cni = member_indptr_.get();
        std::uint32_t* const members = node_order_.get();
        std::uint32_t* const touched = queue_.get();
        std::memset(cni, 0, (static_cast<std::uint64_t>(r) + 1) * sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < num_nodes; ++i) ++cni[refined[i]];
        std::uint32_t sum = 0;
        for (std::uint32_t c = 0; c < r; ++c) {
            const std::uint32_t count = cni[c];
            cni[c] = sum;
            sum += count;
        }
        cni[r] = sum;
        for (std::uint32_t i = 0; i < num_nodes; ++i) members[cni[refined[i]]++] = i;
        for (std::uint32_t c = r; c > 0; --c) cni[c] = cni[c - 1];
        cni[0] = 0;

        Buffers& out = (iteration & 1) ? odd_ : even_;
        const std::uint64_t entries = kf::as_offset(g.indptr[num_nodes]);
        const std::uint64_t square = static_cast<std::uint64_t>(r) * r;
        out.reserve(entries < square ? entries : square, static_cast<std::uint64_t>(r) + 1);
        float* const nd = out.data.get();
        I* const ni = out.indices.get();
        I* const np = out.indptr.get();
        np[0] = 0;
        std::uint64_t written = 0;
        for (std::uint32_t c = 0; c < r; ++c) {
            std::uint32_t num_touched = 0;
            for (std::uint32_t p = cni[c]; p < cni[c + 1]; ++p) {
                const std::uint32_t m = members[p];
                const std::uint64_t b = kf::as_offset(g.indptr[m]), e = kf::as_offset(g.indptr[m + 1]);
                for (std::uint64_t j = b; j < e; ++j) {
                    const std::uint32_t u = node(g.indices[j]);
                    const std::uint32_t t = refined[u];
                    const double w = static_cast<double>(g.data[j]);
                    if (!test_bit(t)) {
                        set_bit(t);
                        touched[num_touched++] = t;
                    }
                    acc[t] += u == m ? w + w : w;
                }
            }
            acc[c] = 0.5 * acc[c];
            for (std::uint32_t q = 0; q < num_touched; ++q) {
                const std::uint32_t t = touched[q];
                nd[written] = static_cast<float>(acc[t]);
                ni[written] = static_cast<I>(t);
                acc[t] = 0.0;
                clear_bit(t);
                ++written;
            }
            np[c + 1] = static_cast<I>(written);
        }
        graph_ = {nd, ni, np};
    }

    // -----------------------------------------------------------------------
    // Small clusters: keep clusters of at least min_cluster_size cells,
    // numbered in their order; every other cell takes the label of the first
    // qualifying cell of its row of the neighbour table.

    RunResult relabel(std::uint32_t r) {
        std::uint32_t* const labels = final_;
        const std::uint32_t mcs = min_cluster_size_;
        if (mcs == 1) return {r, false, false};
        std::uint32_t* const sizes = node_order_.get();
        std::uint32_t* const to_contiguous = queue_.get();
        std::uint32_t* const kept_sizes = refined_buffer_.get();
        std::memset(sizes, 0, static_cast<std::uint64_t>(r) * sizeof(std::uint32_t));
        for (std::uint64_t c = 0; c < num_cells_; ++c) ++sizes[labels[c]];
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < r; ++i) {
            if (sizes[i] >= mcs) {
                to_contiguous[i] = kept;
                kept_sizes[kept] = sizes[i];
                ++kept;
            }
        }
        if (kept == r) return {r, false, false};
        for (std::uint64_t c = 0; c < num_cells_; ++c) {
            const std::uint32_t l = labels[c];
            if (sizes[l] >= mcs) {
                labels[c] = to_contiguous[l];
                continue;
            }
            // A table given as None is noticed only here, before any row is
            // read (a table that was given has a row for every cell).
            if (KF_UNLIKELY(neighbors_ == nullptr)) throw kf::py_exception(PyExc_TypeError, "'NoneType' is not iterable");
            const std::uint32_t* const row = neighbors_ + c * k_;
            bool placed = false;
            for (std::uint64_t j = 0; j < k_ && !placed; ++j) {
                const std::uint32_t neighbor = row[j];
                if (neighbor >= num_cells_) return {kept, true, false};
                if (neighbor == c) return {kept, false, true};
                if (neighbor < c) {
                    const std::uint32_t nl = labels[neighbor];
                    if (kept_sizes[nl] >= mcs) {
                        labels[c] = nl;
                        placed = true;
                    }
                } else {
                    const std::uint32_t nl = labels[neighbor];
                    if (sizes[nl] >= mcs) {
                        labels[c] = to_contiguous[nl];
                        placed = true;
                    }
                }
            }
            if (!placed) {
                std::string text = "cell " + std::to_string(c) + " and all of its " + kf::grouped(k_) +
                                   " nearest neighbors are in clusters smaller than min_cluster_size (" +
                                   kf::grouped(mcs) +
                                   "), so it cannot be assigned a cluster label; consider decreasing "
                                   "min_cluster_size";
                if (resolution_ > 1.0f) text += " and/or resolution";
                throw run_error(text);
            }
        }
        return {kept, false, false};
    }

    // One set of aggregated-graph buffers, sized by its first level; a later
    // level never needs more, but a larger request is honoured all the same.
    struct Buffers {
        std::unique_ptr<float[]> data;
        std::unique_ptr<I[]> indices;
        std::unique_ptr<I[]> indptr;
        std::uint64_t entries = 0, offsets = 0;
        void reserve(std::uint64_t need_entries, std::uint64_t need_offsets) {
            if (!data || need_entries > entries) {
                data = uninitialised<float>(need_entries);
                indices = uninitialised<I>(need_entries);
                entries = need_entries;
            }
            if (!indptr || need_offsets > offsets) {
                indptr = uninitialised<I>(need_offsets);
                offsets = need_offsets;
            }
        }
    };

    Policy& policy_;
    std::uint64_t num_cells_;
    const std::uint32_t* neighbors_;
    std::uint64_t k_;
    std::uint32_t* out_;              // the caller's final_communities
    std::uint32_t* final_ = nullptr;  // labels_.get()
    bool labels_started_ = false;
    float resolution_;
    std::uint32_t min_cluster_size_;
    unsigned long long state_ = 0;  // the rng_state of the run
    std::uint32_t queue_mask_ = 0;
    double scaled_resolution_ = 0.0;
    Graph graph_{};
    std::uint32_t* refined_ = nullptr;
    std::unique_ptr<std::uint32_t[]> labels_, communities_, node_order_, queue_, refined_buffer_, member_indptr_;
    std::unique_ptr<double[]> weighted_degrees_, community_weights_, refined_weights_, acc_;
    std::unique_ptr<std::uint64_t[]> bitset_;
    Buffers even_, odd_;
};

}  // namespace commdet
