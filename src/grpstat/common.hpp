// Pieces shared by grpstat's counts and sums: the stored entries a kernel may
// read, the checks of groups given as lists of cells, outputs kept apart from
// inputs, the choice of loop body for group -1, and the runtime's default team.
#pragma once

#include <omp.h>

#include <cstdint>
#include <type_traits>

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

// Checks, before anything is written, the groups listed as cells: every end
// of group_ends within the `listed` positions of group_indices (`items` names
// those positions in the message), every cell at the positions of a group a
// major item of indptr, and that item's offsets.  Group g takes positions
// [group_ends[g - 1], group_ends[g]) (from 0 for the first group), none when
// its end is not above its start.  visit(g, r) is called with the checked
// extent r of every listed cell of group g, in position order.
template <class I, class Visit>
void check_listed_groups(const std::uint32_t* group_indices, std::uint64_t listed, const std::uint32_t* group_ends,
                         std::uint64_t num_groups, const I* indptr, std::uint64_t num_cells, EntryBound entries,
                         const char* items, Visit&& visit) {
    std::uint64_t start = 0;
    for (std::uint64_t g = 0; g < num_groups; ++g) {
        const std::uint64_t end = kf::checked_end(group_ends[g], listed, "group_ends", g, "group_indices", items);
        for (std::uint64_t p = start; p < end; ++p) {
            const std::uint64_t cell =
                kf::checked_index(group_indices[p], num_cells, "group_indices", p, "indptr", "cells");
            visit(g, kf::checked_extent(indptr, cell, entries.count, "indptr", entries.name));
        }
        start = end;
    }
}

using kf::Named;
using kf::require_apart;

// Picks the loop body once per call: with the test for group -1, or without.
template <class Body>
void by_missing(bool has_missing, Body&& body) {
    if (has_missing) body(std::integral_constant<bool, true>{});
    else body(std::integral_constant<bool, false>{});
}

// The team that a region asked for `num_threads` 0 gets: the runtime's default.
inline unsigned default_team() {
    const int n = omp_get_max_threads();
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace grpstat
