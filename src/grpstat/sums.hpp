// Group sums of count matrices and the marker statistics built on per-group
// detection counts: detection rates, fold changes against all other cells,
// Pareto candidates and the Pareto front of genes.  sums_decl.hpp declares
// the Python-facing functions.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corekit/addends.hpp"
#include "frame/checks.hpp"
#include "frame/kernel.hpp"
#include "grpstat/capi.hpp"
#include "grpstat/common.hpp"

namespace grpstat::sum_kernels {

using kf::byte_t;
using kf::raw_t;

// ---------------------------------------------------------------------------
// Addends of uint32 sums (the rule of cellvet's totals)

using corekit::addend;
using corekit::addends8;
using corekit::raw_ptr;
using corekit::widen;

// ---------------------------------------------------------------------------
// Shape checks of 2-D tables

// A table written (or read) over the block rows x cols must have at least
// that many rows and columns; an empty block asks nothing.
template <class T>
inline void require_block(const char* what, const kf::View<T, 2>& table, std::uint64_t rows, std::uint64_t cols,
                          const char* row_items, const char* col_items) {
    if (rows == 0 || cols == 0) return;
    if (KF_UNLIKELY(table.rows() < rows || table.cols() < cols))
        throw std::invalid_argument(std::string(what) + " has shape (" + std::to_string(table.rows()) + ", " +
                                    std::to_string(table.cols()) + "), smaller than the " + std::to_string(rows) +
                                    " " + row_items + " x " + std::to_string(cols) + " " + col_items);
}

// ---------------------------------------------------------------------------
// groupby_sum_csr

// First group of share t among T when the groups are split into contiguous
// blocks of about equal cost.
inline std::uint64_t first_group_of_share(const std::vector<std::uint64_t>& cost, std::uint64_t t, std::uint64_t T) {
    const std::uint64_t num_groups = cost.size() - 1;
    if (t == 0) return 0;
    if (t >= T) return num_groups;
    const auto target =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(cost.back()) * t / T);
    // The group boundary nearest the target (the first one at or past it
    // would hand two equal groups both to the first share).
    std::uint64_t g =
        static_cast<std::uint64_t>(std::lower_bound(cost.begin(), cost.end() - 1, target) - cost.begin());
    if (g > 0 && target - cost[g - 1] < cost[g] - target) --g;
    return g;
}

// One group: clears its row, then adds every entry of every listed cell.
// Cell numbers, offsets and gene numbers were checked before anything was
// written; they are checked again here, where they are read.
template <class R, class I>
inline void sum_group(const R* data, const I* indices, const I* indptr, std::uint64_t num_cells, EntryBound entries,
                      const std::uint32_t* cells, kf::Range positions, std::uint32_t* row, std::uint64_t num_genes) {
    std::fill(row, row + num_genes, 0u);
    for (std::uint64_t p = positions.begin; p < positions.end; ++p) {
        const std::uint64_t cell = kf::checked_index(cells[p], num_cells, "group_indices", p, "indptr", "cells");
        const kf::Range r = kf::checked_extent(indptr, cell, entries.count, "indptr", entries.name);
        std::uint64_t k = r.begin;
        // Blocks of 8: one bound test for the block, then the additions.  The
        // gene numbers are tested and used from one copy, which also names a
        // bad one (another thread may rewrite indices meanwhile).
        for (; r.end - k >= 8; k += 8) {
            I v[8];
            std::uint64_t g[8];
            std::uint32_t a[8];
            std::uint64_t worst = 0;
            kf::copy_block(v, indices + k);
            for (int j = 0; j < 8; ++j) {
                g[j] = widen(v[j]);
                worst = std::max(worst, g[j]);
            }
            if (KF_UNLIKELY(worst >= num_genes))
                kf::report_bad_index(v, 0, 8, num_genes, "indices", "the columns of result", "genes", k);
            addends8(data + k, a);
            for (int j = 0; j < 8; ++j) row[g[j]] += a[j];
        }
        for (; k < r.end; ++k) {
            const std::uint64_t g =
                kf::checked_index(indices[k], num_genes, "indices", k, "the columns of result", "genes");
            row[g] += addend(data[k]);
        }
    }
}

template <class V, class I>
void groupby_sum_csr(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                     kf::View<const std::uint32_t> group_indices, kf::View<const std::uint32_t> group_ends,
                     kf::View<std::uint32_t, 2> result, std::uint32_t num_threads) {
    const std::uint32_t num_groups = static_cast<std::uint32_t>(group_ends.len());
    if (num_groups == 0) return;
    const std::uint64_t num_genes = result.cols();
    const std::uint64_t num_cells = major_count(indptr.len());
    kf::require_axis("result", "rows", result.rows(), num_groups, "groups of group_ends");
    require_apart(result, "result", Named{data, "data"}, Named{indices, "indices"}, Named{indptr, "indptr"},
                  Named{group_indices, "group_indices"}, Named{group_ends, "group_ends"});
    const std::uint64_t data_len = data.len();
    const EntryBound entries = entry_bound(indices.len(), &data_len);
    std::uint32_t n = std::min(num_threads, num_groups);

    // Every group end, cell and offset that the groups will read, before
    // anything is written, on the calling thread.  A failing call leaves the
    // rows of the groups as they were: saved while that costs less, or else
    // every gene number is checked here too, on the team that will sum them.
    // The running cost of the groups comes with it (cost[g] = work of the
    // groups before g: stored entries and listed cells, plus a share for
    // clearing the row); cost[g + 1] first holds the work of group g alone.
    const Listing listing = list_groups(group_ends.ptr, num_groups, group_indices.len(), "elements");
    std::vector<std::uint64_t> cost(std::uint64_t(num_groups) + 1, 1 + num_genes / 16);
    cost[0] = 0;
    const std::uint64_t listed =
        check_listed_cells(listing, group_indices.ptr, indptr.ptr, num_cells, entries, indices.ptr,
                           static_cast<const EntryRule<I>*>(nullptr), 1u,
                           [&](std::uint64_t g, kf::Range r) { cost[g + 1] += 1 + (r.end - r.begin); });
    for (std::uint64_t g = 0; g < num_groups; ++g) cost[g + 1] += cost[g];
    // Every row has one writer, so the split never changes a sum: no more
    // threads than the work is worth.
    n = worth(n, listed + std::uint64_t(num_groups) * num_genes / 8);
    const unsigned team = n <= 1 ? 1u : kf::team_size(n);
    SavedOutputs saved;
    const bool kept = saved.save({{result.ptr, std::uint64_t(num_groups) * num_genes * sizeof(std::uint32_t)}},
                                 listed * sizeof(I), team);
    if (!kept) {
        EntryRule<I> rule{num_genes, "the columns of result", "genes"};
        check_listed_entries(listing, group_indices.ptr, indptr.ptr, num_cells, entries, indices.ptr, rule, listed,
                             team);
    }

    const auto* d = raw_ptr(data);
    auto step = [&](std::uint64_t g) {
        sum_group(d, indices.ptr, indptr.ptr, num_cells, entries, group_indices.ptr, listing.positions(g),
                  result.row(g), num_genes);
    };
    saved.restore_on_error([&] {
        if (n <= 1) {
            for (std::uint64_t g = 0; g < num_groups; ++g) step(g);
            return;
        }
        // Each share takes a contiguous block of groups; the blocks are
        // balanced by stored entries (every row has a single writer whatever
        // the split, so the split never changes the sums).
        kf::parallel(n, [&](unsigned t) {
            const std::uint64_t g1 = first_group_of_share(cost, t + 1, n);
            for (std::uint64_t g = first_group_of_share(cost, t, n); g < g1; ++g) step(g);
        });
    });
}

// ---------------------------------------------------------------------------
// groupby_sum_csc

// Adds the stored entries of one gene to `acc`, one slot per group spaced
// `stride` apart.  The offsets were checked before; cell numbers and groups
// are checked as they are read.
template <bool Missing, class R, class I>
inline void add_column(const R* data, const I* indices, std::uint64_t b, std::uint64_t e,
                       const std::int32_t* group_map, std::uint64_t num_cells, std::uint64_t num_rows,
                       std::uint32_t* acc, std::uint64_t stride) {
    auto add = [&](std::uint64_t k, std::uint32_t amount) {
        const std::uint64_t cell = kf::checked_index(indices[k], num_cells, "indices", k, "group_map", "cells");
        const std::int32_t group = group_map[cell];
        if constexpr (Missing) {
            if (group == -1) return;
        }
        const std::uint64_t row = kf::checked_index(group, num_rows, "group_map", cell, "the rows of result", "groups");
        acc[row * stride] += amount;
    };
    std::uint64_t k = b;
    if (e > b) {
        for (; e - k >= 8; k += 8) {
            std::uint32_t a[8];
            addends8(data + k, a);
            for (int j = 0; j < 8; ++j) add(k + j, a[j]);
        }
    }
    for (; k < e; ++k) add(k, addend(data[k]));
}

// Gene columns are summed `kBlock` at a time into a compact table of groups
// by kBlock columns, which stays in the first-level cache whatever the row
// length of `result` (a power-of-two row length would otherwise map a
// column's elements onto a few cache sets), and then copied out row by row.
inline constexpr std::uint64_t kBlock = 16;
// Above this many groups the table would outgrow the caches; such calls add
// straight into the zeroed result.
inline constexpr std::uint64_t kMaxBlockedRows = 1u << 15;

struct ColumnSums {
    const std::int32_t* group_map;
    std::uint64_t num_cells, num_rows, num_genes;
    std::uint32_t* result;
    EntryBound entries;

    // The stored entries of gene g: checked before anything was written, and
    // again here, where they bound the column's loop.
    template <class I>
    kf::Range extent(const I* indptr, std::uint64_t g) const {
        return kf::checked_extent(indptr, g, entries.count, "indptr", entries.name);
    }

    // The columns [g0, g1).  `table` holds num_rows x kBlock zeros on entry
    // and on return (blocked form only).
    template <bool Missing, class R, class I>
    void blocked(const R* data, const I* indices, const I* indptr, std::uint64_t g0, std::uint64_t g1,
                 std::uint32_t* table) const {
        for (std::uint64_t g = g0; g < g1; g += kBlock) {
            const std::uint64_t width = std::min(kBlock, g1 - g);
            for (std::uint64_t j = 0; j < width; ++j) {
                const kf::Range r = extent(indptr, g + j);
                add_column<Missing>(data, indices, r.begin, r.end, group_map, num_cells, num_rows, table + j, kBlock);
            }
            for (std::uint64_t r = 0; r < num_rows; ++r) {
                std::uint32_t* slot = table + r * kBlock;
                std::memcpy(result + r * num_genes + g, slot, width * sizeof(std::uint32_t));
                std::memset(slot, 0, width * sizeof(std::uint32_t));
            }
        }
    }

    template <bool Missing, class R, class I>
    void direct(const R* data, const I* indices, const I* indptr, std::uint64_t g0, std::uint64_t g1) const {
        for (std::uint64_t g = g0; g < g1; ++g) {
            const kf::Range r = extent(indptr, g);
            add_column<Missing>(data, indices, r.begin, r.end, group_map, num_cells, num_rows, result + g, num_genes);
        }
    }
};

template <class V, class I>
void groupby_sum_csc(kf::View<const V> data, kf::View<const I> indices, kf::View<const I> indptr,
                     kf::View<const std::int32_t> group_map, bool has_missing, kf::View<std::uint32_t, 2> result,
                     std::uint32_t num_threads) {
    const std::uint64_t num_genes = result.cols();
    const std::uint64_t num_rows = result.rows();
    if (num_genes == 0) return;  // no column: nothing is read or written
    kf::require_len("indptr", indptr.len(), num_genes + 1, "offsets for the gene columns of result (plus one)");
    require_apart(result, "result", Named{data, "data"}, Named{indices, "indices"}, Named{indptr, "indptr"},
                  Named{group_map, "group_map"});
    const std::uint64_t data_len = data.len();
    const EntryBound entries = entry_bound(indices.len(), &data_len);
    kf::check_offsets(indptr.ptr, 0, num_genes, entries.count, "indptr", entries.name);

    // Every column has one writer, so the split never changes a sum: no more
    // threads than the stored entries are worth.
    const std::uint64_t stored = kf::as_offset(indptr[num_genes]) - kf::as_offset(indptr[0]);
    const std::uint32_t T =
        worth(static_cast<std::uint32_t>(std::min<std::uint64_t>(num_threads, num_genes)), stored);
    // Share t's columns: entry-balanced ranges covering exactly the columns
    // of result, even when indptr is longer than they need.
    kf::View<const I> offsets = indptr;
    offsets.shape[0] = static_cast<std::int64_t>(num_genes + 1);
    auto part = [&](unsigned t) {
        const auto r = thread_range(offsets, t, T);
        return kf::Range{r.first, std::max(r.first, r.second)};
    };

    // Sums every column into result.  The blocked form copies out every row
    // of every column, which overwrites all of result; the direct form adds
    // into result, zeroed first.
    auto sum_columns = [&] {
        const bool blocked = num_rows <= kMaxBlockedRows;
        if (!blocked) std::memset(result.ptr, 0, result.size() * sizeof(std::uint32_t));
        const ColumnSums sums{group_map.ptr, group_map.len(), num_rows, num_genes, result.ptr, entries};
        const auto* d = raw_ptr(data);
        auto columns = [&](std::uint64_t g0, std::uint64_t g1, std::vector<std::uint32_t>& table) {
            if (g0 >= g1) return;
            if (blocked) {
                if (table.size() != num_rows * kBlock) table.assign(num_rows * kBlock, 0u);
                by_missing(has_missing, [&](auto missing) {
                    sums.blocked<decltype(missing)::value>(d, indices.ptr, indptr.ptr, g0, g1, table.data());
                });
            } else {
                by_missing(has_missing, [&](auto missing) {
                    sums.direct<decltype(missing)::value>(d, indices.ptr, indptr.ptr, g0, g1);
                });
            }
        };
        if (T <= 1) {
            std::vector<std::uint32_t> table;
            columns(0, num_genes, table);
            return;
        }
        std::vector<std::vector<std::uint32_t>> tables(kf::team_size(T));
        kf::parallel(T, [&](unsigned t, unsigned worker) {
            const kf::Range range = part(t);
            columns(range.begin, range.end, tables[worker]);
        });
    };

    // A failing call leaves result as it was: saved, or else every cell and
    // group the columns will read is checked first.
    SavedOutputs saved;
    if (!saved.save({{result.ptr, result.size() * sizeof(std::uint32_t)}}, stored * sizeof(I),
                    T <= 1 ? 1u : kf::team_size(T))) {
        EntryRule<I> rule{group_map.len(), "group_map", "cells", group_map.ptr, num_rows, has_missing,
                          "group_map", "the rows of result", "groups"};
        rule.scan_map();
        check_gene_entries(num_genes, indptr.ptr, entries, indices.ptr, rule, T, part);
    }
    saved.restore_on_error([&] { sum_columns(); });
}

// ---------------------------------------------------------------------------
// Detection rates, fold changes and Pareto candidates

enum class Stats { rate, fold_change, candidates };

struct RateArgs {
    kf::View<const std::uint32_t, 2> detection_count;
    kf::View<const std::uint32_t> total_detection_count;
    kf::View<const std::uint32_t> num_cells_per_cell_type;
    std::uint32_t total_num_cells;
    float min_detection_rate;
    float min_fold_change;
    kf::View<float, 2> detection_rate;
    kf::View<float, 2> fold_change;
    kf::View<byte_t, 2> is_pareto;
};

// One cell type's row of every output.  All arithmetic is float32, each
// operation rounded; unsigned counts are converted from their unsigned value.
template <Stats S>
inline void rate_row(const RateArgs& a, std::uint64_t cell_type, std::uint64_t num_genes) {
    const std::uint32_t num_cells = a.num_cells_per_cell_type[cell_type];
    const float cells = static_cast<float>(num_cells);
    const std::uint32_t* count = a.detection_count.row(cell_type);
    float* rate = a.detection_rate.row(cell_type);
    if constexpr (S == Stats::rate) {
        for (std::uint64_t g = 0; g < num_genes; ++g) rate[g] = static_cast<float>(count[g]) / cells;
    } else {
        const float background_cells = static_cast<float>(a.total_num_cells - num_cells);
        const std::uint32_t* total = a.total_detection_count.ptr;
        float* fold = a.fold_change.row(cell_type);
        if constexpr (S == Stats::fold_change) {
            for (std::uint64_t g = 0; g < num_genes; ++g) {
                const float r = static_cast<float>(count[g]) / cells;
                const std::uint32_t background_count = total[g] - count[g];
                rate[g] = r;
                fold[g] = (background_cells * r) / static_cast<float>(background_count);
            }
        } else {
            // The flags are bytes, which may alias anything: the statistics
            // are kept in registers rather than read back.
            byte_t* flag = a.is_pareto.row(cell_type);
            const float min_rate = a.min_detection_rate, min_fold = a.min_fold_change;
            for (std::uint64_t g = 0; g < num_genes; ++g) {
                const std::uint32_t c = count[g];
                const float r = static_cast<float>(c) / cells;
                const float f = (background_cells * r) / static_cast<float>(total[g] - c);
                rate[g] = r;
                fold[g] = f;
                flag[g] = static_cast<byte_t>((r >= min_rate) & (f >= min_fold));
            }
        }
    }
}

// Threads a region asks for: num_threads, 0 meaning the runtime's default,
// never more shares than cell types (a share without a cell type has nothing
// to do, so no result depends on it).
inline std::uint32_t region_shares(std::uint32_t num_threads, std::uint64_t items) {
    const std::uint64_t T = num_threads == 0 ? default_team() : num_threads;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(T, items));
}

template <Stats S>
void detection_statistics(RateArgs a, std::uint32_t num_threads) {
    const std::uint64_t num_cell_types = static_cast<std::uint32_t>(a.detection_count.rows());
    const std::uint64_t num_genes = static_cast<std::uint32_t>(a.detection_count.cols());
    const bool any = num_cell_types != 0 && num_genes != 0;
    kf::require_len("num_cells_per_cell_type", a.num_cells_per_cell_type.len(), any ? num_cell_types : 0,
                    "cell types (rows) of detection_count");
    if constexpr (S != Stats::rate)
        kf::require_len("total_detection_count", a.total_detection_count.len(), any ? num_genes : 0,
                        "genes (columns) of detection_count");
    if (any) {
        require_block("detection_rate", a.detection_rate, num_cell_types, num_genes, "cell types", "genes");
        const Named count{a.detection_count, "detection_count"};
        const Named total{a.total_detection_count, "total_detection_count"};
        const Named cells{a.num_cells_per_cell_type, "num_cells_per_cell_type"};
        require_apart(a.detection_rate, "detection_rate", count, cells);
        if constexpr (S != Stats::rate) {
            require_block("fold_change", a.fold_change, num_cell_types, num_genes, "cell types", "genes");
            require_apart(a.detection_rate, "detection_rate", total);
            require_apart(a.fold_change, "fold_change", count, total, cells,
                          Named{a.detection_rate, "detection_rate"});
        }
        if constexpr (S == Stats::candidates) {
            require_block("is_pareto", a.is_pareto, num_cell_types, num_genes, "cell types", "genes");
            require_apart(a.is_pareto, "is_pareto", count, total, cells, Named{a.detection_rate, "detection_rate"},
                          Named{a.fold_change, "fold_change"});
        }
    }
    const std::uint64_t rows = any ? num_cell_types : 0;

    if constexpr (S == Stats::rate) {
        // Each element depends on its own inputs alone: no more threads than
        // the elements are worth.
        const std::uint32_t T =
            worth(static_cast<std::uint32_t>(std::min<std::uint64_t>(num_threads, rows)), rows * num_genes);
        if (T <= 1) {
            for (std::uint64_t c = 0; c < rows; ++c) rate_row<S>(a, c, num_genes);
            return;
        }
        kf::parallel_for(T, rows, [&](std::uint64_t c, unsigned) { rate_row<S>(a, c, num_genes); });
    } else {
        // The fold-change kernels always run their region with the lock
        // released, also for a single thread or no cell types.
        const std::uint32_t T = std::min(region_shares(num_threads, rows), worth(0xFFFFFFFFu, rows * num_genes));
        kf::parallel_for(T, rows, [&](std::uint64_t c, unsigned) { rate_row<S>(a, c, num_genes); });
    }
}

// ---------------------------------------------------------------------------
// pareto_front

// A gene of the parallel path: its two statistics packed into one key that
// orders as (rate, fold change), both descending when sorted descending.
struct Point {
    std::uint64_t key;
    std::uint32_t gene;
    std::uint32_t flagged;
};

// Order-preserving unsigned image of a float that is not NaN (-0 maps as 0).
inline std::uint32_t ordered_bits(float x) {
    x += 0.0f;  // -0 becomes +0
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Parallel path, one row: a flagged gene loses its flag when another gene of
// the row is at least as high in both statistics and higher in one, or equal
// in both with a higher gene number; flags of the other genes do not matter
// and NaN never compares.  Equivalently, with the genes ordered by rate, then
// fold change, then gene number, all descending, a flagged gene is cleared
// exactly when a gene before it in that order has a fold change at least its
// own.  Only genes reaching the smallest rate and fold change of the flagged
// genes can clear one, so only those are sorted.
inline void front_row_any(const float* rate, const float* fold, byte_t* flag, std::uint64_t num_genes,
                          std::vector<Point>& points) {
    float min_rate = INFINITY, min_fold = INFINITY;
    bool any = false;
    for (std::uint64_t g = 0; g < num_genes; ++g) {
        if (flag[g] == 0 || std::isnan(rate[g]) || std::isnan(fold[g])) continue;  // NaN: never cleared
        any = true;
        min_rate = std::min(min_rate, rate[g]);
        min_fold = std::min(min_fold, fold[g]);
    }
    if (!any) return;
    points.clear();
    for (std::uint64_t g = 0; g < num_genes; ++g) {
        // false for NaN
        if (rate[g] >= min_rate && fold[g] >= min_fold)
            points.push_back({(std::uint64_t{ordered_bits(rate[g])} << 32) | ordered_bits(fold[g]),
                              static_cast<std::uint32_t>(g), flag[g] != 0 ? 1u : 0u});
    }
    std::sort(points.begin(), points.end(), [](const Point& x, const Point& y) {
        return x.key != y.key ? x.key > y.key : x.gene > y.gene;
    });
    // best_fold: the highest fold change among the genes before, as ordered
    // bits (0 lies below the image of every float)
    std::uint64_t best_fold = 0;
    for (const Point& p : points) {
        const std::uint64_t fold_bits = p.key & 0xffffffffu;
        if (p.flagged && best_fold >= fold_bits) flag[p.gene] = 0;
        best_fold = std::max(best_fold, fold_bits);
    }
}

// Single-thread path, one row: genes are examined in ascending order, and a
// flagged gene loses its flag when some other gene still flagged at that
// moment is not exceeded by it in rate nor in fold change.
//
// "x does not exceed y" (!(x > y)) is an order test on extended keys: y's
// side maps NaN above +inf, x's side maps NaN below -inf, and -0 equals 0.
// A gene is then cleared exactly when a still-flagged other gene has both
// keys at least its own.  The flagged genes are sorted by rate key, so the
// genes whose rate key reaches a threshold form a prefix, and a tree of
// maximum fold keys over that order (a cleared gene holding the minimum)
// answers each test in logarithmic time.
inline std::int64_t order_key(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return (b & 0x80000000u) ? -static_cast<std::int64_t>(b & 0x7fffffffu) : static_cast<std::int64_t>(b);
}
// kKeyBottom marks a cleared gene (or an empty range) and lies below every
// key a test asks for.
inline constexpr std::int64_t kKeyTop = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kKeyBottom = std::numeric_limits<std::int64_t>::min();
inline std::int64_t other_key(float x) { return std::isnan(x) ? kKeyTop : order_key(x); }
inline std::int64_t own_key(float x) { return std::isnan(x) ? kKeyBottom + 1 : order_key(x); }

struct FrontScratch {
    std::vector<std::uint32_t> genes;                          // flagged genes, ascending
    std::vector<std::pair<std::int64_t, std::uint32_t>> order;  // (rate key, position in genes), descending
    std::vector<std::uint32_t> rank;                           // position in order of each flagged gene
    std::vector<std::int64_t> rate_keys;                       // rate keys, in order
    std::vector<std::int64_t> tree;                            // maximum fold key over alive genes
};

inline void front_row_flagged(const float* rate, const float* fold, byte_t* flag, std::uint64_t num_genes,
                              FrontScratch& s) {
    auto& genes = s.genes;
    genes.clear();
    for (std::uint64_t g = 0; g < num_genes; ++g)
        if (flag[g] != 0) genes.push_back(static_cast<std::uint32_t>(g));
    const std::size_t n = genes.size();
    if (n < 2) return;
    s.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.order[i] = {other_key(rate[genes[i]]), static_cast<std::uint32_t>(i)};
    std::sort(s.order.begin(), s.order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    s.rank.resize(n);
    s.rate_keys.resize(n);
    std::size_t leaves = 1;
    while (leaves < n) leaves *= 2;
    s.tree.assign(2 * leaves, kKeyBottom);
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint32_t i = s.order[p].second;
        s.rank[i] = static_cast<std::uint32_t>(p);
        s.rate_keys[p] = s.order[p].first;
        s.tree[leaves + p] = other_key(fold[genes[i]]);
    }
    for (std::size_t v = leaves - 1; v >= 1; --v) s.tree[v] = std::max(s.tree[2 * v], s.tree[2 * v + 1]);
    auto set_leaf = [&](std::size_t p, std::int64_t value) {
        std::size_t v = leaves + p;
        s.tree[v] = value;
        for (v /= 2; v >= 1; v /= 2) s.tree[v] = std::max(s.tree[2 * v], s.tree[2 * v + 1]);
    };
    auto prefix_max = [&](std::size_t m) {  // maximum over positions [0, m)
        std::int64_t best = kKeyBottom;
        for (std::size_t lo = leaves, hi = leaves + m; lo < hi; lo /= 2, hi /= 2) {
            if (lo & 1) best = std::max(best, s.tree[lo++]);
            if (hi & 1) best = std::max(best, s.tree[--hi]);
        }
        return best;
    };
    for (std::size_t i = 0; i < n; ++i) {  // ascending gene order
        const std::uint32_t gene = genes[i];
        const std::size_t p = s.rank[i];
        const std::int64_t fold_key = s.tree[leaves + p];
        const std::int64_t need_rate = own_key(rate[gene]), need_fold = own_key(fold[gene]);
        // genes whose rate key reaches need_rate: a prefix of the descending order
        const std::size_t m = static_cast<std::size_t>(
            std::partition_point(s.rate_keys.begin(), s.rate_keys.end(),
                                 [&](std::int64_t k) { return k >= need_rate; }) -
            s.rate_keys.begin());
        set_leaf(p, kKeyBottom);  // the gene itself takes no part
        if (prefix_max(m) >= need_fold) {
            flag[gene] = 0;  // stays out of the tree
        } else {
            set_leaf(p, fold_key);
        }
    }
}

inline void pareto_front(kf::View<float, 2> detection_rate, kf::View<float, 2> fold_change,
                         kf::View<byte_t, 2> is_pareto, std::uint32_t num_threads) {
    const std::uint64_t num_cell_types = static_cast<std::uint32_t>(detection_rate.rows());
    const std::uint64_t num_genes = static_cast<std::uint32_t>(detection_rate.cols());
    const bool any = num_cell_types != 0 && num_genes != 0;
    if (any) {
        require_block("fold_change", fold_change, num_cell_types, num_genes, "cell types", "genes");
        require_block("is_pareto", is_pareto, num_cell_types, num_genes, "cell types", "genes");
        require_apart(is_pareto, "is_pareto", Named{detection_rate, "detection_rate"}, Named{fold_change, "fold_change"});
    }
    const std::uint64_t rows = any ? num_cell_types : 0;
    if (num_threads == 1) {
        FrontScratch scratch;
        for (std::uint64_t c = 0; c < rows; ++c)
            front_row_flagged(detection_rate.row(c), fold_change.row(c), is_pareto.row(c), num_genes, scratch);
        return;
    }
    // A row's flags depend on that row alone: no more threads than the rows'
    // genes are worth (a row costs about its genes times their logarithm).
    const std::uint32_t T = std::min(region_shares(num_threads, rows), worth(0xFFFFFFFFu, rows * num_genes * 8));
    std::vector<std::vector<Point>> scratch(kf::team_size(std::max<std::uint32_t>(T, 1)));
    kf::parallel(T, [&](unsigned t, unsigned worker) {
        const kf::Range r = kf::static_range(rows, T, t);
        for (std::uint64_t c = r.begin; c < r.end; ++c)
            front_row_any(detection_rate.row(c), fold_change.row(c), is_pareto.row(c), num_genes, scratch[worker]);
    });
}

}  // namespace grpstat::sum_kernels
