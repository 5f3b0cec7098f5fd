// Pieces shared by grpstat's counts and sums: the stored entries a kernel may
// read, the checks of groups given as lists of cells and of stored numbers,
// outputs kept apart from inputs and put back when a call fails, the choice
// of loop body for group -1, and the runtime's default team.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/checks.hpp"
#include "frame/kernel.hpp"

namespace grpstat {

// Number of major items of a compressed matrix: len(indptr) - 1, none when
// indptr is empty.
inline std::uint64_t major_count(std::uint64_t indptr_len) { return indptr_len == 0 ? 0 : indptr_len - 1; }

// Stored entries a kernel may read: the shorter of indices and, where values
// are read, data; `name` is the array that sets the bound.
struct EntryBound {
    std::uint64_t count;
    const char* name;
};
inline EntryBound entry_bound(std::uint64_t indices_len, const std::uint64_t* data_len) {
    if (data_len != nullptr && *data_len < indices_len) return {*data_len, "data"};
    return {indices_len, "indices"};
}

using kf::Named;
using kf::require_apart;

// ---------------------------------------------------------------------------
// Stored numbers checked before anything is written
//
// A kernel meets each stored number as it reads it and refuses a bad one
// there (another thread may rewrite an argument while the call runs), but by
// then part of the output may be written.  A failing call must leave its
// outputs as they were, so before the first write a call either saves the
// bytes it may write (SavedOutputs, put back on any error), which it does only
// while they are small (kSaveLimit bytes in all), or else tests every stored
// number it will read (a second pass over the stored entries, which reads
// them but writes nothing).  So a call never holds more than kSaveLimit bytes
// of copies, however large its outputs.  The test runs on the team that will
// run the kernel; only a failed test walks the numbers again, in the kernel's
// order, to name the first fault.  A writer racing the call after the test
// may still make the kernel refuse a number midway, with part of the outputs
// written: garbage, but never a read or write outside the arrays.

// Outputs up to this many bytes are copied before a call writes them; larger
// ones are tested first.  Below it the copy costs less than the test pass of
// a matrix with a few stored entries per output element.
inline constexpr std::uint64_t kSaveLimit = std::uint64_t(16) << 20;

// Whether copying `bytes` of outputs costs less than testing the
// `test_bytes` of stored numbers the call will read, on a team of `team`
// threads.  The copy runs on the calling thread alone, into memory that the
// allocator may map afresh (a page fault per 4 KiB, and an unmapping that
// interrupts every CPU the process's threads ran on), while the test splits
// over the team: a team of more than one tests once the outputs, times its
// threads, exceed the stored numbers (one thread keeps the copy, as
// measured).
inline bool copy_is_cheaper(std::uint64_t bytes, std::uint64_t test_bytes, unsigned team) {
    if (bytes > kSaveLimit) return false;
    if (team <= 1) return true;
    return bytes <= test_bytes / team;
}

// Copies of the output bytes a call may write.
class SavedOutputs {
  public:
    struct Span {
        void* ptr;
        std::uint64_t bytes;
    };
    // Saves every span; false (nothing saved) when the copy costs more than
    // testing the `test_bytes` of stored numbers on `team` threads
    // (copy_is_cheaper) or cannot be allocated.
    bool save(std::initializer_list<Span> spans, std::uint64_t test_bytes, unsigned team) noexcept {
        std::uint64_t bytes = 0;
        for (const Span& s : spans)
            if (s.ptr != nullptr) bytes += s.bytes;
        if (!copy_is_cheaper(bytes, test_bytes, team)) return false;
        for (const Span& s : spans) {
            if (s.ptr == nullptr || s.bytes == 0) continue;
            std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[s.bytes]);
            if (!copy) {
                saved_.clear();
                return false;
            }
            std::memcpy(copy.get(), s.ptr, s.bytes);
            saved_.push_back({s, std::move(copy)});
        }
        return true;
    }
    // Runs body(); if it throws, puts every saved span back and rethrows.
    template <class Body>
    void restore_on_error(Body&& body) {
        try {
            body();
        } catch (...) {
            for (const auto& [s, copy] : saved_) std::memcpy(s.ptr, copy.get(), s.bytes);
            throw;
        }
    }

  private:
    std::vector<std::pair<Span, std::unique_ptr<unsigned char[]>>> saved_;
};

// True when every index in p[b, e) lies in [0, bound).  A negative index is
// huge as an unsigned number of its own width, and an index that is not
// negative lies below 2^(w-1): one unsigned maximum, against the bound capped
// there, covers both ends, and the compiler vectorises it at every level.
template <class I>
inline bool indices_below(const I* p, std::uint64_t b, std::uint64_t e, std::uint64_t bound) {
    using U = std::make_unsigned_t<I>;
    if (e <= b) return true;
    const U cap = static_cast<U>(std::min<std::uint64_t>(bound, std::uint64_t(std::numeric_limits<I>::max()) + 1));
    U hi = 0;
    for (std::uint64_t k = b; k < e; ++k) hi = std::max(hi, static_cast<U>(p[k]));
    return hi < cap;
}

// What the stored entries read through `indices` must hold: every index below
// `bound` and, with a `map`, the map element it selects a row or column below
// `limit`, or -1 where -1 is allowed (an entry that counts nowhere).  The
// names are those of the kernel's own messages.
template <class I>
struct EntryRule {
    std::uint64_t bound;
    const char* target;  // "indices[k] = v is out of range for <target> (<bound> <items>)"
    const char* items;
    const std::int32_t* map = nullptr;
    std::uint64_t limit = 0;
    bool allow_missing = false;
    const char* map_name = nullptr;  // "<map_name>[v] = m is out of range for <map_target> (<limit> <map_items>)"
    const char* map_target = nullptr;
    const char* map_items = nullptr;
    bool map_clean = true;  // every element of the map passes: the bound alone decides

    bool mapped_ok(std::int32_t m) const { return kf::as_offset(m) < limit || (allow_missing && m == -1); }

    // Scans the map once: when all of its elements pass, only the bound on
    // the indices needs testing.
    void scan_map() {
        if (map == nullptr) return;
        bool good = true;
        for (std::uint64_t v = 0; v < bound; ++v) good &= mapped_ok(map[v]);
        map_clean = good;
    }

    // True when every entry of [b, e) passes (tests only, never throws).
    bool ok(const I* indices, std::uint64_t b, std::uint64_t e) const {
        if (map == nullptr || map_clean) return indices_below(indices, b, e, bound);
        bool good = true;
        for (std::uint64_t k = b; k < e; ++k) {
            const std::uint64_t v = kf::as_offset(indices[k]);
            if (v >= bound) return false;
            good &= mapped_ok(map[v]);
        }
        return good;
    }

    // Throws for the first entry of [b, e) that fails.
    void report(const I* indices, std::uint64_t b, std::uint64_t e) const {
        for (std::uint64_t k = b; k < e; ++k) {
            const std::uint64_t v = kf::checked_index(indices[k], bound, "indices", k, target, items);
            if (map != nullptr && !mapped_ok(map[v]))
                kf::checked_index(map[v], limit, map_name, v, map_target, map_items);
        }
    }
};

// Runs test(t) -> bool for the shares t < S (on the calling thread for S <= 1,
// else on a team with the interpreter lock released) and returns whether all
// passed.
template <class Test>
bool all_shares_pass(unsigned S, Test&& test) {
    if (S <= 1) return test(0u);
    std::vector<unsigned char> passed(S, 0);
    kf::parallel(S, [&](unsigned t) { passed[t] = test(t) ? 1 : 0; });
    return std::all_of(passed.begin(), passed.end(), [](unsigned char x) { return x != 0; });
}

// Checks, before anything is written, the stored entries of every output
// column by `rule`.  Output column c reads the entries of gene gene_of(c)
// (a major item of indptr whose offsets were checked; a gene past num_genes
// is left to the kernel).  Share t of S tests the columns part(t), the split
// the kernel will use; S <= 1 tests all columns on the calling thread.  On a
// failure, walks the columns again in order and throws for the first fault.
template <class I, class GeneOf, class Part>
void check_column_entries(std::uint64_t num_columns, GeneOf&& gene_of, std::uint64_t num_genes, const I* indptr,
                          EntryBound entries, const I* indices, const EntryRule<I>& rule, unsigned S, Part&& part) {
    auto columns_pass = [&](kf::Range cols) {
        bool pass = true;
        for (std::uint64_t c = cols.begin; c < cols.end && pass; ++c) {
            const std::uint64_t gene = gene_of(c);
            if (gene >= num_genes) return false;
            const std::uint64_t b = kf::as_offset(indptr[gene]), e = kf::as_offset(indptr[gene + 1]);
            if (b > e || e > entries.count) return false;
            pass = rule.ok(indices, b, e);
        }
        return pass;
    };
    const bool good = S <= 1 ? columns_pass(kf::Range{0, num_columns})
                             : all_shares_pass(S, [&](unsigned t) { return columns_pass(part(t)); });
    if (good) return;
    for (std::uint64_t c = 0; c < num_columns; ++c) {
        const std::uint64_t gene = gene_of(c);
        if (gene >= num_genes) continue;
        const kf::Range r = kf::checked_extent(indptr, gene, entries.count, "indptr", entries.name);
        rule.report(indices, r.begin, r.end);
    }
}

// check_column_entries for output columns that are the genes [0, num_genes)
// themselves, whose offsets were checked in order: together they store the
// entries [indptr[0], indptr[num_genes]), which are tested as one stream in
// even blocks on S shares when the bound alone decides (no map, or a map
// that passes whole).  Otherwise, and on a failure, column by column.
template <class I, class Part>
void check_gene_entries(std::uint64_t num_genes, const I* indptr, EntryBound entries, const I* indices,
                        const EntryRule<I>& rule, unsigned S, Part&& part) {
    const std::uint64_t b = kf::as_offset(indptr[0]), e = kf::as_offset(indptr[num_genes]);
    if ((rule.map == nullptr || rule.map_clean) && b <= e && e <= entries.count) {
        const std::uint64_t n = e - b;
        const unsigned s =
            static_cast<unsigned>(std::min<std::uint64_t>(std::max(S, 1u), std::max<std::uint64_t>(n >> 16, 1)));
        if (all_shares_pass(s, [&](unsigned t) {
                const kf::Range r = kf::block_range(n, s, t);
                return indices_below(indices, b + r.begin, b + r.end, rule.bound);
            }))
            return;
    }
    check_column_entries(
        num_genes, [](std::uint64_t c) { return c; }, num_genes, indptr, entries, indices, rule, S, part);
}

// Groups listed as cells, with their position ranges read once: group g takes
// the positions [start[g], start[g] + (first[g + 1] - first[g])) of
// group_indices, and first[] numbers all listed positions in group order.
// Kernels take the ranges from here, never from group_ends again.
struct Listing {
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> start;
    kf::Range positions(std::uint64_t g) const { return {start[g], start[g] + (first[g + 1] - first[g])}; }
    std::uint64_t total() const { return first.back(); }
};

// Reads and checks every end of group_ends within the `listed` positions of
// group_indices (`items` names those positions in the message).  Group g
// starts where group g - 1 ends (at 0 for the first group) and has no cells
// when its end is not above its start.
inline Listing list_groups(const std::uint32_t* group_ends, std::uint64_t num_groups, std::uint64_t listed,
                           const char* items) {
    Listing l;
    l.first.assign(num_groups + 1, 0);
    l.start.assign(num_groups, 0);
    std::uint64_t start = 0;
    for (std::uint64_t g = 0; g < num_groups; ++g) {
        const std::uint64_t end = kf::checked_end(group_ends[g], listed, "group_ends", g, "group_indices", items);
        l.start[g] = start;
        l.first[g + 1] = l.first[g] + (end > start ? end - start : 0);
        start = end;
    }
    return l;
}

// Checks, before anything is written, every listed cell (a major item of
// indptr), its offsets and, with a `rule`, its stored entries, on S shares of
// the listed positions.  On a failure, walks them again in group and position
// order and throws for the first fault.  visit(g, r), when given, is called
// (from the shares, concurrently) with the extent r of every listed cell of
// group g.  Returns the stored entries of the listed cells, counted with
// repeats (each share counts its own, so the shares share no counter).
template <class I, class Visit>
std::uint64_t check_listed_cells(const Listing& listing, const std::uint32_t* group_indices, const I* indptr,
                                 std::uint64_t num_cells, EntryBound entries, const I* indices,
                                 const EntryRule<I>* rule, unsigned S, Visit&& visit) {
    const std::uint64_t P = listing.total();
    const std::uint64_t G = listing.start.size();
    S = static_cast<unsigned>(std::min<std::uint64_t>(std::max(S, 1u), std::max<std::uint64_t>(P, 1)));
    std::vector<std::uint64_t> found(S, 0);
    const bool good = all_shares_pass(S, [&](unsigned t) {
        const kf::Range r = kf::block_range(P, S, t);
        if (r.begin >= r.end) return true;
        std::uint64_t g = static_cast<std::uint64_t>(
            std::upper_bound(listing.first.begin(), listing.first.end(), r.begin) - listing.first.begin() - 1);
        bool pass = true;
        std::uint64_t stored = 0;
        for (std::uint64_t x = r.begin; x < r.end && pass; ++x) {
            while (g + 1 < G && x >= listing.first[g + 1]) ++g;
            const std::uint64_t cell = group_indices[listing.start[g] + (x - listing.first[g])];
            if (cell >= num_cells) return false;
            const std::uint64_t b = kf::as_offset(indptr[cell]), e = kf::as_offset(indptr[cell + 1]);
            if (b > e || e > entries.count) return false;
            stored += e - b;
            visit(g, kf::Range{b, e});
            if (rule != nullptr) pass = rule->ok(indices, b, e);
        }
        found[t] = stored;
        return pass;
    });
    std::uint64_t listed = 0;
    for (const std::uint64_t n : found) listed += n;
    if (good) return listed;
    for (std::uint64_t g = 0; g < G; ++g) {
        const kf::Range pos = listing.positions(g);
        for (std::uint64_t p = pos.begin; p < pos.end; ++p) {
            const std::uint64_t cell =
                kf::checked_index(group_indices[p], num_cells, "group_indices", p, "indptr", "cells");
            const kf::Range r = kf::checked_extent(indptr, cell, entries.count, "indptr", entries.name);
            if (rule != nullptr) rule->report(indices, r.begin, r.end);
        }
    }
    // Nothing found the second time: another thread changed an argument
    // meanwhile.  The kernel checks every number again as it reads it.
    return listed;
}

// Checks, before anything is written, the stored entries of every listed
// cell by `rule`, after check_listed_cells has checked the cells and their
// offsets.  When the listed cells hold at least a quarter of the stored
// entries (`listed` of them, counted with repeats), one stream over every
// stored entry [0, entries.count), a superset that reads much faster than the
// cells one by one, is tried first; only when it meets a fault are the listed
// cells walked, which names the first fault, or passes when the fault lies in
// a cell that no group lists.
template <class I>
void check_listed_entries(const Listing& listing, const std::uint32_t* group_indices, const I* indptr,
                          std::uint64_t num_cells, EntryBound entries, const I* indices, EntryRule<I>& rule,
                          std::uint64_t listed, unsigned S) {
    rule.scan_map();
    const std::uint64_t n = entries.count;
    if (listed >= n / 4) {
        const unsigned s =
            static_cast<unsigned>(std::min<std::uint64_t>(std::max(S, 1u), std::max<std::uint64_t>(n >> 16, 1)));
        if (all_shares_pass(s, [&](unsigned t) {
                const kf::Range r = kf::block_range(n, s, t);
                return rule.ok(indices, r.begin, r.end);
            }))
            return;
    }
    check_listed_cells(listing, group_indices, indptr, num_cells, entries, indices, &rule, S,
                       [](std::uint64_t, kf::Range) {});
}

// Picks the loop body once per call: with the test for group -1, or without.
template <class Body>
void by_missing(bool has_missing, Body&& body) {
    if (has_missing) body(std::integral_constant<bool, true>{});
    else body(std::integral_constant<bool, false>{});
}

// Threads worth starting for `work` units (stored entries or output
// elements, each a few nanoseconds): at least kGrain units per thread, and
// one (no team at all) below that.  Where the split cannot change a result,
// a kernel runs on no more threads than this.
inline constexpr std::uint64_t kGrain = std::uint64_t(1) << 17;
inline std::uint32_t worth(std::uint32_t T, std::uint64_t work) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(T, std::max<std::uint64_t>(1, work / kGrain)));
}

// Runs share(t, worker) for the shares t < S on at most W threads (W >= 1),
// each worker taking the shares worker, worker + W, ... in order.
template <class F>
void run_shares_on(unsigned S, unsigned W, kf::RegionError& err, F&& share) {
    W = std::max(1u, std::min(W, S));
    kf::run_shares(W, err, [&](unsigned w, unsigned worker) {
        for (unsigned t = w; t < S; t += W) share(t, worker);
    });
}

// The team that a region asked for `num_threads` 0 gets: the runtime's default.
inline unsigned default_team() {
    const int n = omp_get_max_threads();
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace grpstat
