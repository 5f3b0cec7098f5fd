// Group-by counts of stored entries and float64 totals of stored values, per
// group of cells and per output column, for compressed-column matrices
// (groups given per cell as group_map) and compressed-row matrices (groups
// given as lists of cells, group_indices/group_ends).  module.cpp declares the
// Python-facing functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "corekit/addends.hpp"
#include "frame/checks.hpp"
#include "frame/kernel.hpp"
#include "grpstat/capi.hpp"
#include "grpstat/common.hpp"

namespace grpstat {

using std::uint32_t;
using std::uint64_t;

// ---------------------------------------------------------------------------
// Shared pieces

// A stored value as it enters a float64 total: int32, uint32 and float32
// exactly, int64 and uint64 (over its whole unsigned range) rounded to the
// nearest float64, ties to even, float64 as it is.
template <class V>
inline double as_f64(V v) {
    return static_cast<double>(v);
}

// Sign-extended offset or index as an unsigned 64-bit number (a negative
// value becomes huge and fails every bound).
using corekit::widen;

// A 2-D output seen as rows of `stride` elements.
template <class T>
struct Table {
    T* ptr = nullptr;
    uint64_t rows = 0;
    uint64_t stride = 0;
    T* row(uint64_t r) const { return ptr + r * stride; }
};
template <class T>
inline Table<T> table_of(const kf::View<T, 2>& v) {
    return {v.ptr, static_cast<uint64_t>(v.shape[0]), static_cast<uint64_t>(v.shape[1])};
}

// ---------------------------------------------------------------------------
// Compressed-column form: one output column at a time.  A column belongs to
// one thread, so counts and sums need no buffer or reduction, and every total
// adds its values in stored order for any thread count.

template <bool kSkipMissing, bool kTotals, class V, class I>
struct CscColumns {
    const V* data;  // read only with kTotals
    const I* indices;
    const I* indptr;
    const std::int32_t* group_map;
    uint64_t num_cells;        // len(group_map)
    const uint32_t* gene_map;  // nullptr: output column c is gene c
    uint64_t num_genes;        // len(indptr) - 1
    EntryBound entries;
    Table<uint32_t> nnz;
    Table<double> total;

    void column(uint64_t c) const {
        // Checked once before anything was written; checked again here, where
        // they are read, at the cost of two tests per column.
        const uint64_t gene =
            gene_map ? kf::checked_index(gene_map[c], num_genes, "gene_map", c, "indptr", "genes") : c;
        const kf::Range r = kf::checked_extent(indptr, gene, entries.count, "indptr", entries.name);
        const uint64_t b = r.begin, e = r.end;
        uint32_t* n = nnz.ptr + c;
        [[maybe_unused]] double* s = total.ptr + c;
        const uint64_t ns = nnz.stride;
        [[maybe_unused]] const uint64_t ts = total.stride;
        // One entry, every number tested (the slow way, and the tail).
        auto one = [&](uint64_t j) {
            const uint64_t cell = kf::checked_index(indices[j], num_cells, "indices", j, "group_map", "cells");
            const std::int32_t group = group_map[cell];
            if constexpr (kSkipMissing) {
                if (group == -1) return;
            }
            const uint64_t g = kf::checked_index(group, nnz.rows, "group_map", cell, "nnz", "rows");
            n[g * ns] += 1;
            if constexpr (kTotals) s[g * ts] += as_f64(data[j]);
        };
        // Blocks of four entries whose cells and groups are all in range (and,
        // with kSkipMissing, none of them -1) take one test.
        uint64_t j = b;
        if (e > b) {
            for (; e - j >= 4; j += 4) {
                uint64_t g[4];
                for (int i = 0; i < 4; ++i) {
                    const uint64_t cell = widen(indices[j + i]);
                    g[i] = cell < num_cells ? widen(group_map[cell]) : ~uint64_t(0);  // -1 fails too
                }
                const uint64_t top = std::max(std::max(g[0], g[1]), std::max(g[2], g[3]));
                if (top < nnz.rows) [[likely]] {
                    for (int i = 0; i < 4; ++i) {
                        n[g[i] * ns] += 1;
                        if constexpr (kTotals) s[g[i] * ts] += as_f64(data[j + i]);
                    }
                } else {
                    for (int i = 0; i < 4; ++i) one(j + i);
                }
            }
        }
        for (; j < e; ++j) one(j);
    }
};

// Runs `columns` (a CscColumns) over output columns [0, num_columns): on the
// calling thread for T <= 1, else on T shares, each share's columns given by
// part(t) as a kf::Range.
template <class Columns, class Part>
void run_csc(const Columns& columns, uint32_t num_columns, uint32_t T, Part&& part) {
    if (T <= 1) {
        for (uint64_t c = 0; c < num_columns; ++c) columns.column(c);
        return;
    }
    kf::parallel(T, [&](unsigned t) {
        const kf::Range r = part(t);
        for (uint64_t c = r.begin; c < r.end; ++c) columns.column(c);
    });
}

// Common checks of the compressed-column functions, before anything is
// written: indptr covers the visited genes with sound offsets, gene_map names
// genes of the matrix, total is at least as large as nnz, outputs stand apart
// from the inputs.
// Returns the number of stored entries the columns will visit.
template <class I>
uint64_t check_csc_offsets(const kf::View<const I>& indptr, const kf::View<const uint32_t>* gene_map,
                           uint32_t num_columns, EntryBound entries) {
    if (num_columns == 0) return 0;
    if (gene_map == nullptr) {
        kf::require_len("indptr", indptr.len(), uint64_t(num_columns) + 1, "offsets of the gene columns of nnz");
        kf::check_offsets(indptr.ptr, 0, num_columns, entries.count, "indptr", entries.name);
        return kf::as_offset(indptr[num_columns]) - kf::as_offset(indptr[0]);
    }
    kf::require_len("gene_map", gene_map->len(), num_columns, "output columns of nnz");
    const uint64_t num_genes = major_count(indptr.len());
    uint64_t visited = 0;
    for (uint64_t c = 0; c < num_columns; ++c) {
        const uint64_t gene = kf::checked_index((*gene_map)[c], num_genes, "gene_map", c, "indptr", "genes");
        const kf::Range r = kf::checked_extent(indptr.ptr, gene, entries.count, "indptr", entries.name);
        visited += r.end - r.begin;
    }
    return visited;
}

inline void zero(Table<uint32_t> t) { std::fill_n(t.ptr, t.rows * t.stride, 0u); }
inline void zero(Table<double> t) { std::fill_n(t.ptr, t.rows * t.stride, 0.0); }

// groupby_getnnz_csc, groupby_getnnz_csc_for_gene_subset and
// groupby_getnnz_and_total_csc_for_gene_subset in one body.
template <bool kTotals, class V, class I>
void groupby_csc(const kf::View<const V>* data, kf::View<const I> indices, kf::View<const I> indptr,
                 kf::View<const std::int32_t> group_map, const kf::View<const uint32_t>* gene_map, bool has_missing,
                 kf::View<uint32_t, 2> nnz, kf::View<double, 2>* total, uint32_t num_threads) {
    const uint32_t num_columns = static_cast<uint32_t>(nnz.shape[1]);
    uint64_t data_len = data ? data->len() : 0;
    const EntryBound entries = entry_bound(indices.len(), data ? &data_len : nullptr);

    require_apart(nnz, "nnz", Named{indices, "indices"}, Named{indptr, "indptr"}, Named{group_map, "group_map"});
    if (gene_map) require_apart(nnz, "nnz", Named{*gene_map, "gene_map"});
    Table<double> tot{};
    if constexpr (kTotals) {
        require_apart(nnz, "nnz", Named{*data, "data"});
        kf::require_axis("total", "rows", total->rows(), nnz.rows(), "rows of nnz");
        kf::require_axis("total", "columns", total->cols(), num_columns, "columns of nnz");
        require_apart(*total, "total", Named{*data, "data"}, Named{indices, "indices"}, Named{indptr, "indptr"},
                      Named{group_map, "group_map"}, Named{*gene_map, "gene_map"}, Named{nnz, "nnz"});
        tot = table_of(*total);
    }
    const uint64_t visited = check_csc_offsets(indptr, gene_map, num_columns, entries);

    // Every column belongs to one thread, so the split never changes a
    // result: no more threads than the visited entries are worth.
    const uint32_t T = worth(std::min(num_threads, num_columns), visited);
    const V* values = data ? data->ptr : nullptr;
    const uint32_t* genes = gene_map ? gene_map->ptr : nullptr;
    const uint64_t num_genes = major_count(indptr.len());
    // Columns of every visited gene lie within indptr, checked above.
    kf::View<const I> offsets = indptr;
    if (num_columns > 0 && gene_map == nullptr) offsets.shape[0] = std::int64_t(num_columns) + 1;
    // Share t's columns: entry-balanced ranges over all genes, equal chunks of
    // output columns over a gene list.
    auto part = [&](unsigned t) {
        if (gene_map != nullptr) return kf::chunk_range(num_columns, T, t);
        const auto r = thread_range(offsets, t, T);
        return kf::Range{r.first, std::max(r.first, r.second)};
    };

    // A failing call leaves nnz and total as they were: saved, or else every
    // cell and group the columns will read is checked first.
    SavedOutputs saved;
    const uint64_t total_bytes = kTotals ? total->size() * sizeof(double) : 0;
    if (!saved.save({{nnz.ptr, nnz.size() * sizeof(uint32_t)}, {tot.ptr, total_bytes}}, visited * sizeof(I),
                    T <= 1 ? 1u : kf::team_size(T))) {
        EntryRule<I> rule{group_map.len(), "group_map", "cells", group_map.ptr, nnz.rows(), has_missing,
                          "group_map", "nnz", "rows"};
        rule.scan_map();
        if (genes == nullptr) check_gene_entries(num_columns, indptr.ptr, entries, indices.ptr, rule, T, part);
        else
            check_column_entries(
                num_columns, [&](uint64_t c) { return uint64_t(genes[c]); }, num_genes, indptr.ptr, entries,
                indices.ptr, rule, T, part);
    }

    saved.restore_on_error([&] {
        // Zero both outputs whole, each by its own extents.
        const Table<uint32_t> counts = table_of(nnz);
        if (nnz.shape[0] > 0 && nnz.shape[1] > 0) zero(counts);
        if constexpr (kTotals) {
            if (total->shape[0] > 0 && total->shape[1] > 0) zero(tot);
        }
        by_missing(has_missing, [&](auto skip) {
            const CscColumns<decltype(skip)::value, kTotals, V, I> columns{
                values, indices.ptr, indptr.ptr, group_map.ptr, group_map.len(), genes, num_genes, entries, counts,
                tot};
            run_csc(columns, num_columns, T, part);
        });
    });
}

// ---------------------------------------------------------------------------
// Compressed-row form: groups of cells given as lists.  A group's counts and
// sums are formed in the order of its positions in group_indices and, within
// a cell, of its stored entries.

template <bool kMap, bool kTotals, class V, class I>
struct CsrGroups {
    const V* data;  // read only with kTotals
    const I* indices;
    const I* indptr;
    uint64_t num_cells;  // len(indptr) - 1
    EntryBound entries;
    const uint32_t* group_indices;
    const Listing* listing;        // position ranges of the groups, read once
    const std::int32_t* gene_map;  // kMap only
    uint64_t gene_map_len;
    uint32_t num_genes;  // output columns
    bool few_selected = false;  // kMap: at most one gene in 32 has a column
    bool all_selected = false;  // kMap: every gene has a column

    // Positions [start, end) of group g, as checked before anything was
    // written (group_ends is not read again).
    kf::Range positions(uint64_t g) const { return listing->positions(g); }

    // Output column of stored entry k, or -1 (as uint64) for an unselected
    // gene; throws for a column past nnz.
    uint64_t column_of(uint64_t k) const {
        if constexpr (kMap) {
            const uint64_t gene = kf::checked_index(indices[k], gene_map_len, "indices", k, "gene_map", "genes");
            // One load of the map element: it is tested, reported and used
            // (another thread may rewrite gene_map meanwhile).
            const std::int32_t m = gene_map[gene];
            const uint32_t mapped = static_cast<uint32_t>(m);
            if (mapped >= num_genes) [[unlikely]] {
                if (m == -1) return ~uint64_t(0);  // gene not selected
                return kf::checked_index(m, uint64_t(num_genes), "gene_map", gene, "nnz", "columns");
            }
            return mapped;
        } else {
            return kf::checked_index(indices[k], uint64_t(num_genes), "indices", k, "nnz", "columns");
        }
    }

    void add_entry(uint64_t k, uint64_t column, uint32_t* N, [[maybe_unused]] double* S) const {
        N[column] += 1;
        if constexpr (kTotals) S[column] += as_f64(data[k]);
    }

    // Discard slots before a row (kMap): N[-kPad] .. N[-1] must be writable.
    static constexpr std::int64_t kPad = kMap ? 4 : 0;

    // Adds the stored entries [b, e) of one cell.  Blocks of four entries
    // whose genes all have a map element (kMap) and whose columns are all in
    // range, or unselected (-1, added into a discard slot before the row, one
    // per lane, so that the block needs no branch per entry), take one test;
    // any other block goes entry by entry, every number tested.
    // kFew: at most one gene in 32 has a column, so most blocks hold none and
    // skipping them costs a branch that rarely fails.
    // kAll: every gene has a column, so no entry needs a discard slot.
    template <bool kFew = false, bool kAll = false>
    void add_cell(uint64_t b, uint64_t e, uint32_t* N, double* S) const {
        uint64_t k = b;
        if (e > b) {
            for (; e - k >= 4; k += 4) {
                // column + 1 with a map (0 for an unselected gene), the column
                // itself without one or with kAll; a gene out of range makes
                // the block take the slow way
                uint64_t c[4];
                for (int i = 0; i < 4; ++i) {
                    const uint64_t gene = widen(indices[k + i]);
                    if constexpr (kMap && kAll) {
                        // no gene is unselected: the column itself
                        c[i] = gene < gene_map_len ? uint64_t(static_cast<uint32_t>(gene_map[gene])) : ~uint64_t(0);
                    } else if constexpr (kMap) {
                        c[i] = gene < gene_map_len ? uint64_t(static_cast<uint32_t>(gene_map[gene]) + 1u)
                                                   : ~uint64_t(0);
                    } else {
                        c[i] = gene;  // the column itself (a negative gene is huge)
                    }
                }
                if constexpr (kFew) {
                    if ((c[0] | c[1] | c[2] | c[3]) == 0) continue;
                }
                const uint64_t top = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
                if constexpr (!kMap || kAll) {
                    // the columns themselves
                    if (top < num_genes) [[likely]] {
                        for (int i = 0; i < 4; ++i) add_entry(k + i, c[i], N, S);
                        continue;
                    }
                } else {
                    if (top <= num_genes) [[likely]] {
                        for (int i = 0; i < 4; ++i) {
                            const std::int64_t col = std::int64_t(c[i]) - 1;
                            // -1 goes to discard slot i - kPad
                            const std::int64_t at = col + ((col >> 63) & (std::int64_t(i) - kPad + 1));
                            N[at] += 1;
                            if constexpr (kTotals) S[at] += as_f64(data[k + i]);
                        }
                        continue;
                    }
                }
                for (int i = 0; i < 4; ++i) {
                    const uint64_t col = column_of(k + i);
                    if (col != ~uint64_t(0)) add_entry(k + i, col, N, S);
                }
            }
        }
        for (; k < e; ++k) {
            const uint64_t col = column_of(k);
            if (col != ~uint64_t(0)) add_entry(k, col, N, S);
        }
    }

    // Adds the cells at positions [p0, p1) into the count row N (and sum row S).
    void add(uint64_t p0, uint64_t p1, uint32_t* N, [[maybe_unused]] double* S) const {
        auto cells = [&](auto few, auto all) {
            for (uint64_t p = p0; p < p1; ++p) {
                const uint64_t cell =
                    kf::checked_index(group_indices[p], num_cells, "group_indices", p, "indptr", "cells");
                const kf::Range r = kf::checked_extent(indptr, cell, entries.count, "indptr", entries.name);
                add_cell<decltype(few)::value, decltype(all)::value>(r.begin, r.end, N, S);
            }
        };
        if (kMap && few_selected) cells(std::true_type{}, std::false_type{});
        else if (kMap && all_selected) cells(std::false_type{}, std::true_type{});
        else cells(std::false_type{}, std::false_type{});
    }
};

// How many genes of a gene map have a column.
inline uint64_t selected_genes(const kf::View<const std::int32_t>* gene_map) {
    if (gene_map == nullptr) return 0;
    uint64_t selected = 0;
    for (uint64_t g = 0; g < gene_map->len(); ++g) selected += (*gene_map)[g] != -1;
    return selected;
}

// Scratch rows, allocated once per call and not cleared; `pad` elements
// before each row take the entries of unselected genes.
template <class T>
struct Scratch {
    std::unique_ptr<T[]> rows;
    uint64_t width = 0;
    uint64_t pad = 0;
    void size(uint64_t n_rows, uint64_t n_cols, uint64_t n_pad = 0) {
        width = n_cols + n_pad;
        pad = n_pad;
        rows.reset(new T[n_rows * width]);  // whoever fills a row clears it first
    }
    T* row(uint64_t r) const { return rows.get() + r * width + pad; }
};

// groupby_getnnz_csr, groupby_getnnz_csr_for_gene_subset and
// groupby_getnnz_and_total_csr_for_gene_subset in one body.
//
// Paths: one thread -> the calling thread, group after group.  At most as
// many threads as groups (0 included: the runtime's default team) -> whole
// groups per thread, written straight into their rows; counts without totals
// take this path too whenever the team asked for T threads has no more
// threads than there are groups.  Otherwise, more threads than groups -> each
// group's positions are split into T equal chunks ("shares")
// counted into scratch rows, which are then added up per column.  A total is
// ((0.0 + s_0) + s_1) + ... over the shares' partial sums s_t, in share order,
// whatever number of threads runs them.  Shares past the last non-empty chunk
// hold nothing (their sums would be +0.0, which leaves a sum started from
// +0.0 unchanged) and are skipped, so a huge T costs nothing extra.
template <bool kMap, bool kTotals, class V, class I>
void groupby_csr(const kf::View<const V>* data, kf::View<const I> indices, kf::View<const I> indptr,
                 kf::View<const uint32_t> group_indices, kf::View<const uint32_t> group_ends,
                 const kf::View<const std::int32_t>* gene_map, kf::View<uint32_t, 2> nnz,
                 kf::View<double, 2>* total, uint32_t num_threads) {
    const uint32_t num_groups = static_cast<uint32_t>(group_ends.len());
    const uint32_t num_genes = static_cast<uint32_t>(nnz.shape[1]);
    uint64_t data_len = data ? data->len() : 0;

    kf::require_axis("nnz", "rows", nnz.rows(), num_groups, "groups of group_ends");
    require_apart(nnz, "nnz", Named{indices, "indices"}, Named{indptr, "indptr"},
                  Named{group_indices, "group_indices"}, Named{group_ends, "group_ends"});
    if (gene_map) require_apart(nnz, "nnz", Named{*gene_map, "gene_map"});
    Table<double> tot{};
    if constexpr (kTotals) {
        require_apart(nnz, "nnz", Named{*data, "data"});
        kf::require_axis("total", "rows", total->rows(), num_groups, "groups of group_ends");
        kf::require_axis("total", "columns", total->cols(), num_genes, "columns of nnz");
        require_apart(*total, "total", Named{*data, "data"}, Named{indices, "indices"}, Named{indptr, "indptr"},
                      Named{group_indices, "group_indices"}, Named{group_ends, "group_ends"},
                      Named{*gene_map, "gene_map"}, Named{nnz, "nnz"});
        tot = table_of(*total);
    }
    const Listing listing = list_groups(group_ends.ptr, num_groups, group_indices.len(), "positions");
    const uint64_t gene_map_len = gene_map ? gene_map->len() : 0;
    const uint64_t selected = selected_genes(gene_map);
    // Every gene has a column: no entry needs a discard slot.
    const bool all_selected = selected == gene_map_len;
    const CsrGroups<kMap, kTotals, V, I> groups{data ? data->ptr : nullptr,
                                                indices.ptr,
                                                indptr.ptr,
                                                major_count(indptr.len()),
                                                entry_bound(indices.len(), data ? &data_len : nullptr),
                                                group_indices.ptr,
                                                &listing,
                                                gene_map ? gene_map->ptr : nullptr,
                                                gene_map ? gene_map->len() : 0,
                                                num_genes,
                                                selected * 32 <= gene_map_len,
                                                all_selected};
    const Table<uint32_t> counts = table_of(nnz);

    // Whole group g on one thread: clear its rows (each by its own width),
    // count.  With a gene map the counts and sums are formed in the worker's
    // own row, whose discard slots take the unselected genes, and then
    // copied out (a bounded buffer: one row per worker).
    constexpr uint64_t kPad = CsrGroups<kMap, kTotals, V, I>::kPad;
    Scratch<uint32_t> own_n;
    Scratch<double> own_s;
    auto own_rows = [&](unsigned workers) {
        if (kMap && !all_selected) {
            own_n.size(workers, num_genes, kPad);
            if constexpr (kTotals) own_s.size(workers, num_genes, kPad);
        }
    };
    auto whole_group = [&](uint64_t g, unsigned worker) {
        const kf::Range r = groups.positions(g);
        if (kMap && !all_selected) {
            uint32_t* N = own_n.row(worker);
            [[maybe_unused]] double* S = kTotals ? own_s.row(worker) : nullptr;
            std::fill_n(N - kPad, kPad + num_genes, 0u);
            if constexpr (kTotals) std::fill_n(S - kPad, kPad + num_genes, 0.0);
            groups.add(r.begin, r.end, N, S);
            std::copy_n(N, num_genes, counts.row(g));
            if constexpr (kTotals) {
                std::copy_n(S, num_genes, tot.row(g));
                std::fill(tot.row(g) + num_genes, tot.row(g) + tot.stride, 0.0);
            }
        } else {
            std::fill_n(counts.row(g), counts.stride, 0u);
            if constexpr (kTotals) std::fill_n(tot.row(g), tot.stride, 0.0);
            groups.add(r.begin, r.end, counts.row(g), kTotals ? tot.row(g) : nullptr);
        }
    };

    // More threads than groups ask for the scratch rows of the chunk path,
    // which an nnz without columns cannot have.
    if (num_threads != 1 && num_threads > num_groups && num_genes == 0)
        throw std::invalid_argument("Cannot create an array from a NULL pointer");

    // Work of the call: the listed cells' stored entries (counted by the
    // checks below, before write_groups runs) and the rows it clears.
    uint64_t listed = 0;
    uint64_t work = 0;
    uint32_t work_threads = 1;

    // Writes rows 0 .. num_groups - 1 of nnz (and total).
    auto write_groups = [&] {
        if (num_threads == 1) {
            own_rows(1);
            for (uint64_t g = 0; g < num_groups; ++g) whole_group(g, 0);
            return;
        }
        // Counts alone do not depend on the split: whole groups whenever the team
        // that would run the chunks has no more threads than there are groups,
        // or the work is worth no more threads than that.
        if (num_threads <= num_groups ||
            (!kTotals && std::min(kf::team_size(num_threads), work_threads) <= num_groups)) {
            if (num_groups == 0) return;
            const unsigned T =
                worth(num_threads == 0 ? default_team() : std::min(num_threads, num_groups), work);
            own_rows(kf::team_size(T));
            kf::parallel(T, [&](unsigned t, unsigned worker) {
                const kf::Range r = kf::static_range(num_groups, T, t);
                for (uint64_t g = r.begin; g < r.end; ++g) whole_group(g, worker);
            });
            return;
        }

        // Chunk path: T > num_groups, T >= 2.
        const uint64_t T = num_threads;
        const unsigned W = kf::team_size(num_threads);
        // Threads the work is worth (the shares, and so every sum, stay those of T).
        const unsigned team = std::max(1u, std::min(W, work_threads));

        // Chunks of group g: T equal parts of its n positions; only the first
        // `shares` of them are non-empty.
        struct Split {
            kf::Range pos;
            uint64_t n, shares;
        };
        auto split = [&](uint64_t g) {
            const kf::Range pos = groups.positions(g);
            const uint64_t n = pos.end - pos.begin;
            const uint64_t chunk = (n + T - 1) / T;
            return Split{pos, n, chunk == 0 ? 0 : (n + chunk - 1) / chunk};
        };
        uint64_t most_shares = 0;
        for (uint64_t g = 0; g < num_groups; ++g) most_shares = std::max(most_shares, split(g).shares);

        // Scratch rows.  Counts wrap modulo 2^32, so they do not depend on how
        // chunks are grouped: one row per worker, each adding every chunk it runs.
        // Totals are added up in share order: one row per share, in rounds of at
        // most `R` shares when the shares' rows would not fit the budget.
        constexpr uint64_t budget_bytes = uint64_t(64) << 20;
        const uint64_t budget_rows = std::max<uint64_t>(1, budget_bytes / (uint64_t(num_genes) * 12));
        const uint64_t R = kTotals ? std::max<uint64_t>(W, std::min(most_shares, budget_rows)) : W;
        Scratch<uint32_t> thread_nnz;
        Scratch<double> thread_total;
        thread_nnz.size(R, num_genes, kPad);
        if constexpr (kTotals) thread_total.size(R, num_genes, kPad);
        std::unique_ptr<uint64_t[]> stamp(new uint64_t[W]());  // group + 1 whose counts a worker row holds

        kf::RegionError err;
        {
            kf::Unlocked nogil;
            for (uint64_t g = 0; g < num_groups && !err.failed(); ++g) {
                const Split s = split(g);
                uint32_t* out_n = counts.row(g);
                [[maybe_unused]] double* out_s = kTotals ? tot.row(g) : nullptr;
                if (s.shares == 0) {
                    std::fill_n(out_n, num_genes, 0u);
                    if constexpr (kTotals) std::fill_n(out_s, num_genes, 0.0);
                    continue;
                }
                // Fold team: columns in static blocks, a block of at least 2048 columns each.
                const unsigned F = kf::team_size(
                    static_cast<unsigned>(std::min<uint64_t>(team, (num_genes + 2047) / 2048)));
                if constexpr (!kTotals) {
                    run_shares_on(static_cast<unsigned>(s.shares), team, err, [&](unsigned t, unsigned w) {
                        uint32_t* N = thread_nnz.row(w);
                        if (stamp[w] != g + 1) {
                            std::fill_n(N - kPad, kPad + num_genes, 0u);
                            stamp[w] = g + 1;
                        }
                        const kf::Range c = kf::chunk_range(s.n, T, t);
                        groups.add(s.pos.begin + c.begin, s.pos.begin + c.end, N, nullptr);
                    });
                    if (err.failed()) break;
                    kf::run_shares(F, err, [&](unsigned f) {
                        const kf::Range cols = kf::static_range(num_genes, F, f);
                        for (uint64_t c = cols.begin; c < cols.end; ++c) {
                            uint32_t cn = 0;
                            for (unsigned w = 0; w < W; ++w)
                                if (stamp[w] == g + 1) cn += thread_nnz.row(w)[c];
                            out_n[c] = cn;
                        }
                    });
                } else {
                    for (uint64_t first = 0; first < s.shares && !err.failed(); first += R) {
                        const unsigned m = static_cast<unsigned>(std::min<uint64_t>(R, s.shares - first));
                        run_shares_on(m, team, err, [&](unsigned i, unsigned) {
                            uint32_t* N = thread_nnz.row(i);
                            double* S = thread_total.row(i);
                            std::fill_n(N - kPad, kPad + num_genes, 0u);
                            std::fill_n(S - kPad, kPad + num_genes, 0.0);
                            const kf::Range c = kf::chunk_range(s.n, T, first + i);
                            groups.add(s.pos.begin + c.begin, s.pos.begin + c.end, N, S);
                        });
                        if (err.failed()) break;
                        // Fold this round's rows into the group's rows, column by
                        // column in share order; the first round starts from 0 and +0.0.
                        const bool fresh = first == 0;
                        kf::run_shares(F, err, [&](unsigned f) {
                            const kf::Range cols = kf::static_range(num_genes, F, f);
                            for (uint64_t c = cols.begin; c < cols.end; ++c) {
                                uint32_t cn = fresh ? 0u : out_n[c];
                                double cs = fresh ? 0.0 : out_s[c];
                                for (unsigned i = 0; i < m; ++i) {
                                    cn += thread_nnz.row(i)[c];
                                    cs = cs + thread_total.row(i)[c];
                                }
                                out_n[c] = cn;
                                out_s[c] = cs;
                            }
                        });
                    }
                }
            }
        }
        err.raise_if_failed();
    };

    // Every cell and offset the groups will read, before anything is
    // written.  A failing call leaves the rows of the groups as they were:
    // saved while that costs less, or else every gene number is checked here
    // too, on as many threads as the kernel will run.
    const unsigned check_team = num_threads == 1 ? 1u : kf::team_size(num_threads == 0 ? default_team() : num_threads);
    SavedOutputs saved;
    const bool kept = saved.save({{counts.ptr, uint64_t(num_groups) * counts.stride * sizeof(uint32_t)},
                                  {tot.ptr, uint64_t(num_groups) * tot.stride * sizeof(double)}},
                                 groups.entries.count * sizeof(I), check_team);
    EntryRule<I> rule{num_genes, "nnz", "columns"};
    if constexpr (kMap)
        rule = EntryRule<I>{gene_map->len(), "gene_map", "genes", gene_map->ptr, num_genes, true,
                            "gene_map", "nnz", "columns"};
    const unsigned S = kept ? 1u : check_team;
    listed = check_listed_cells(listing, group_indices.ptr, indptr.ptr, groups.num_cells, groups.entries,
                                indices.ptr, static_cast<const EntryRule<I>*>(nullptr), S,
                                [](uint64_t, kf::Range) {});
    if (!kept)
        check_listed_entries(listing, group_indices.ptr, indptr.ptr, groups.num_cells, groups.entries, indices.ptr,
                             rule, listed, S);
    work = listed + uint64_t(num_groups) * num_genes / 8;
    work_threads = worth(0xFFFFFFFFu, work);
    saved.restore_on_error([&] { write_groups(); });
}

}  // namespace grpstat
