"""grpstat: group-by counts of stored entries and float64 totals, group sums,
detection rates, fold changes and the Pareto front.

Every result is checked against a NumPy reference written here.  Counts are
uint32 and wrap; a total adds the values of its entries one float64 addition
at a time (np.add.at applies them in order), starting from +0.0: in stored
order per output column in the compressed-column form; in the compressed-row
form in the order of the group's positions and, within a cell, of its stored
entries.  When threads outnumber groups, a compressed-row group's positions are
split into T equal chunks whose partial sums are added up in chunk order, which
the reference reproduces bit for bit.
"""
import os
import subprocess
import sys
import traceback

import numpy as np
import pytest

import fuzzing
from conftest import load
from references import INDEX_TYPES, TYPE_PAIRS, WORDS, addends, random_compressed

MANY = 2**32 - 1
THREADS = [0, 1, 2, 3, 5, 1000, MANY]

COUNT_FUNCTIONS = [
    "groupby_getnnz_csc",
    "groupby_getnnz_csc_for_gene_subset",
    "groupby_getnnz_and_total_csc_for_gene_subset",
    "groupby_getnnz_csr",
    "groupby_getnnz_csr_for_gene_subset",
    "groupby_getnnz_and_total_csr_for_gene_subset",
]
ALL_FUNCTIONS = [
    "get_detection_rate",
    "get_detection_rate_and_fold_change",
    "get_detection_rate_and_fold_change_and_pareto_candidates",
    *COUNT_FUNCTIONS,
    "groupby_sum_csr",
    "groupby_sum_csc",
    "pareto_front",
]


@pytest.fixture
def gs(level):
    return load(level, "grpstat")


def bits(a):
    """Exact bit patterns of a float64 array (NaN-safe equality)."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


# ---------------------------------------------------------------------------
# References


def csc_reference(data, indices, indptr, group_map, has_missing, genes, rows):
    """(nnz, total) of the compressed-column matrix for output columns `genes`."""
    ncols = len(genes)
    nnz = np.zeros((rows, ncols), np.uint64)
    total = np.zeros((rows, ncols), np.float64)
    for c, gene in enumerate(genes):
        js = np.arange(int(indptr[gene]), int(indptr[gene + 1]))
        g = np.asarray(group_map)[np.asarray(indices)[js]].astype(np.int64)
        keep = g != -1 if has_missing else np.ones(len(g), bool)
        np.add.at(nnz, (g[keep], c), 1)
        if data is not None:
            np.add.at(total, (g[keep], c), np.asarray(data)[js][keep].astype(np.float64))
    return nnz.astype(np.uint32), total


def csr_reference(data, indices, indptr, group_indices, group_ends, gene_map, ncols, T, nnz, total=None):
    """Fills rows 0 .. len(group_ends) - 1 of nnz (and total) as the compressed-row
    functions do on the path that `T` selects; other rows are left alone."""
    indices = np.asarray(indices, np.int64)
    num_groups = len(group_ends)

    def accumulate(p0, p1):
        n = np.zeros(ncols, np.uint64)
        s = np.zeros(ncols, np.float64)
        ks = [np.arange(int(indptr[c]), int(indptr[c + 1])) for c in group_indices[p0:p1]]
        ks = np.concatenate(ks) if ks else np.zeros(0, np.int64)
        cols = indices[ks] if gene_map is None else np.asarray(gene_map, np.int64)[indices[ks]]
        keep = cols != -1
        np.add.at(n, cols[keep], 1)
        if data is not None:
            np.add.at(s, cols[keep], np.asarray(data)[ks][keep].astype(np.float64))
        return n, s

    for g in range(num_groups):
        start = int(group_ends[g - 1]) if g else 0
        n = max(int(group_ends[g]) - start, 0)
        if T == 1 or T <= num_groups:
            cn, cs = accumulate(start, start + n)
        else:
            chunk = -(-n // T)
            cn = np.zeros(ncols, np.uint64)
            cs = np.zeros(ncols, np.float64)
            # Every share in order while that is cheap; for huge T only the
            # non-empty ones (a share without positions adds +0.0 everywhere).
            shares = range(T) if T <= 4096 else range(min(T, n))
            empty = np.zeros(ncols, np.float64)
            for t in shares:
                b, e = min(t * chunk, n), min((t + 1) * chunk, n)
                if b < e:
                    pn, ps = accumulate(start + b, start + e)
                    cn += pn
                else:
                    ps = empty
                cs = cs + ps
        nnz[g, :ncols] = cn.astype(np.uint32)
        if total is not None:
            if T == 1 or T <= num_groups:
                total[g, ncols:] = 0.0  # a whole group clears its row of total over total's own width
            total[g, :ncols] = cs


# ---------------------------------------------------------------------------
# Random inputs


def values(rng, vtype, n):
    """Values of every magnitude, explicit zeros included; float sums round."""
    if vtype in (np.float32, np.float64):
        v = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 8, n)
    elif vtype in (np.int64, np.uint64):
        v = rng.integers(0, 2**62, n)
        if vtype == np.int64:
            v = v * rng.choice([-1, 1], n)
    else:
        v = rng.integers(0, 2**31, n)
        if vtype == np.int32:
            v = v * rng.choice([-1, 1], n)
    v = np.asarray(v).astype(vtype)
    v[rng.random(n) < 0.1] = 0
    return v


def random_matrix(rng, major, minor, vtype, itype, per=(0, 12)):
    """(data, indices, indptr): unsorted minor numbers, repeats allowed."""
    lens = rng.integers(per[0], per[1], major)
    indptr = np.concatenate([[0], np.cumsum(lens)]).astype(itype)
    indices = rng.integers(0, minor, int(indptr[-1])).astype(itype)
    return values(rng, vtype, len(indices)), indices, indptr


def random_groups(rng, num_cells, num_groups):
    """group_lists with repeated cells, an empty group and, when there are
    three groups or more, a group whose end lies below its start."""
    sizes = rng.integers(0, 9, num_groups)
    if num_groups:
        sizes[rng.integers(0, num_groups)] = 0
    ends = np.cumsum(sizes).astype(np.int64)
    group_indices = rng.integers(0, num_cells, int(ends[-1]) if num_groups else 0).astype(np.uint32)
    if num_groups >= 3:
        g = int(rng.integers(1, num_groups - 1))
        ends[g] = ends[g - 1] // 2  # below its start; the next group starts here
    return group_indices, ends.astype(np.uint32)


# ---------------------------------------------------------------------------
# Module


def test_function_objects(gs):
    names = [n for n in vars(gs) if n in ALL_FUNCTIONS]
    assert names == [n for n in ALL_FUNCTIONS if hasattr(gs, n)]
    assert set(COUNT_FUNCTIONS) <= set(names)
    assert gs.__test__ == {}
    twelve = [f"{WORDS[v]}|{WORDS[i]}" for v, i in TYPE_PAIRS]
    for name in COUNT_FUNCTIONS:
        f = getattr(gs, name)
        keys = list(f.__signatures__)
        assert keys == (twelve if "total" in name else ["int", "long long"])
        assert f.__qualname__ == name
        assert f.__module__ == gs.__name__
    v = gs.groupby_getnnz_and_total_csc_for_gene_subset["double|int"]
    assert v.__qualname__ == ("groupby_getnnz_and_total_csc_for_gene_subset"
                              "[const double[::1],const int[::1],const int[::1]]")
    assert gs.groupby_getnnz_csc["long long"].__qualname__ == (
        "groupby_getnnz_csc[const long long[::1],const long long[::1]]")


@pytest.mark.parametrize(
    "name, n",
    [("groupby_getnnz_csc", 6), ("groupby_getnnz_csr_for_gene_subset", 7),
     ("groupby_getnnz_and_total_csr_for_gene_subset", 9)],
)
def test_argument_count_texts(gs, name, n):
    f = getattr(gs, name)
    with pytest.raises(TypeError, match=rf"^Expected at least {n} arguments, got 0$"):
        f()
    slots = 2 if "total" in name else 1  # the first parameter of every type slot given
    with pytest.raises(TypeError, match=rf"^Expected at least {n} arguments, got {slots - 1}$"):
        f(*[np.zeros(1, np.int32)] * (slots - 1))
    with pytest.raises(TypeError, match=rf"takes exactly {n} positional arguments \({slots} given\)"):
        f(*[np.zeros(1, np.int32)] * slots)


# ---------------------------------------------------------------------------
# Worked examples

CSC = dict(indptr=[0, 2, 2, 5], indices=[0, 1, 3, 2, 0], group_map=[0, 1, -1, 0])
CSR = dict(indptr=[0, 2, 3, 5], indices=[0, 2, 1, 0, 2], group_indices=[2, 0, 1, 2], group_ends=[2, 4])


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("T", [0, 1, 2, 3, 64])
def test_worked_examples_csc(gs, itype, T):
    ind, ptr = np.array(CSC["indices"], itype), np.array(CSC["indptr"], itype)
    gm = np.array(CSC["group_map"], np.int32)
    nnz = np.full((2, 3), 7, np.uint32)
    assert gs.groupby_getnnz_csc(ind, ptr, gm, True, nnz, T) is None
    assert nnz.tolist() == [[1, 0, 2], [1, 0, 0]]
    genes = np.array([2, 0, 2], np.uint32)
    nnz[:] = 7
    gs.groupby_getnnz_csc_for_gene_subset(ind, ptr, gm, genes, True, nnz, T)
    assert nnz.tolist() == [[2, 1, 2], [0, 1, 0]]
    nnz[:] = 7
    total = np.full((2, 3), 7.0)
    gs.groupby_getnnz_and_total_csc_for_gene_subset(np.arange(1, 6, dtype=np.int32), ind, ptr, gm, genes, True,
                                                    nnz, total, T)
    assert nnz.tolist() == [[2, 1, 2], [0, 1, 0]]
    assert total.tolist() == [[8.0, 1.0, 8.0], [0.0, 2.0, 0.0]]


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("T", [0, 1, 2, 4, 1000, MANY])
def test_worked_examples_csr(gs, itype, T):
    ind, ptr = np.array(CSR["indices"], itype), np.array(CSR["indptr"], itype)
    gi, ge = np.array(CSR["group_indices"], np.uint32), np.array(CSR["group_ends"], np.uint32)
    nnz = np.full((2, 3), 7, np.uint32)
    assert gs.groupby_getnnz_csr(ind, ptr, gi, ge, nnz, T) is None
    assert nnz.tolist() == [[2, 0, 2], [1, 1, 1]]
    gene_map = np.array([1, -1, 0], np.int32)
    nnz = np.full((2, 2), 7, np.uint32)
    gs.groupby_getnnz_csr_for_gene_subset(ind, ptr, gi, ge, gene_map, nnz, T)
    assert nnz.tolist() == [[2, 2], [1, 1]]
    nnz[:] = 7
    total = np.full((2, 2), 7.0)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(np.arange(1, 6, dtype=np.uint64), ind, ptr, gi, ge, gene_map,
                                                    nnz, total, T)
    assert nnz.tolist() == [[2, 2], [1, 1]]
    assert total.tolist() == [[7.0, 5.0], [5.0, 4.0]]


# ---------------------------------------------------------------------------
# Against the reference: every variant, thread counts and missing groups


@pytest.mark.parametrize("vtype, itype", TYPE_PAIRS)
@pytest.mark.parametrize("has_missing", [False, True])
def test_csc_matches_reference(gs, vtype, itype, has_missing):
    rng = np.random.default_rng(7)
    num_cells, num_genes, rows = 60, 40, 5
    data, indices, indptr = random_matrix(rng, num_genes, num_cells, vtype, itype, per=(0, 30))
    group_map = rng.integers(0, rows, num_cells).astype(np.int32)
    if has_missing:
        group_map[rng.random(num_cells) < 0.3] = -1
    genes = rng.integers(0, num_genes, 25).astype(np.uint32)  # repeats, any order
    want_all, _ = csc_reference(None, indices, indptr, group_map, has_missing, range(num_genes), rows)
    want_n, want_t = csc_reference(data, indices, indptr, group_map, has_missing, genes, rows)
    gene_map = np.concatenate([genes, [10**6, 10**6]]).astype(np.uint32)  # entries past the columns are ignored
    for T in THREADS:
        if vtype == np.int32:  # the count-only functions have no value slot
            nnz = np.full((rows, num_genes), 9, np.uint32)
            gs.groupby_getnnz_csc(indices, indptr, group_map, has_missing, nnz, T)
            np.testing.assert_array_equal(nnz, want_all)
            nnz = np.full((rows, len(genes)), 9, np.uint32)
            gs.groupby_getnnz_csc_for_gene_subset(indices, indptr, group_map, gene_map, has_missing, nnz, T)
            np.testing.assert_array_equal(nnz, want_n)
        nnz = np.full((rows, len(genes)), 9, np.uint32)
        total = np.full((rows, len(genes)), np.nan)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(data, indices, indptr, group_map, gene_map, has_missing, nnz,
                                                        total, T)
        np.testing.assert_array_equal(nnz, want_n)
        np.testing.assert_array_equal(bits(total), bits(want_t))


@pytest.mark.parametrize("vtype, itype", TYPE_PAIRS)
def test_csr_matches_reference(gs, vtype, itype):
    rng = np.random.default_rng(11)
    num_cells, num_genes, num_groups = 50, 30, 4
    data, indices, indptr = random_matrix(rng, num_cells, num_genes, vtype, itype, per=(0, 20))
    group_indices, group_ends = random_groups(rng, num_cells, num_groups)
    ncols = 12
    gene_map = rng.integers(0, ncols, num_genes).astype(np.int32)  # several genes per column
    gene_map[rng.random(num_genes) < 0.3] = -1
    for T in THREADS:
        if vtype == np.int32:
            nnz = np.full((num_groups + 2, num_genes), 9, np.uint32)
            want = nnz.copy()
            csr_reference(None, indices, indptr, group_indices, group_ends, None, num_genes, T, want)
            gs.groupby_getnnz_csr(indices, indptr, group_indices, group_ends, nnz, T)
            np.testing.assert_array_equal(nnz, want)  # rows past the groups keep their contents
            nnz = np.full((num_groups + 1, ncols), 9, np.uint32)
            want = nnz.copy()
            csr_reference(None, indices, indptr, group_indices, group_ends, gene_map, ncols, T, want)
            gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, group_indices, group_ends, gene_map, nnz, T)
            np.testing.assert_array_equal(nnz, want)
        nnz = np.full((num_groups + 1, ncols), 9, np.uint32)
        total = np.full((num_groups + 1, ncols + 3), -3.5)  # wider than nnz
        want_n, want_t = nnz.copy(), total.copy()
        csr_reference(data, indices, indptr, group_indices, group_ends, gene_map, ncols, T, want_n, want_t)
        gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, group_indices, group_ends, gene_map,
                                                        nnz, total, T)
        np.testing.assert_array_equal(nnz, want_n)
        np.testing.assert_array_equal(bits(total), bits(want_t))


def test_chunk_totals_follow_chunk_order(gs):
    """More threads than groups: totals are added up per chunk, in chunk order,
    whatever the team; many chunks and wide rows exercise the scratch rounds."""
    rng = np.random.default_rng(3)
    num_cells, num_genes = 300, 1 << 20
    lens = rng.integers(0, 40, num_cells)
    indptr = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)
    indices = rng.integers(0, 64, int(indptr[-1])).astype(np.int64)  # a few hot genes
    data = rng.standard_normal(len(indices)) * 10.0 ** rng.integers(-8, 9, len(indices))
    gene_map = np.arange(num_genes, dtype=np.int32)
    group_indices = rng.integers(0, num_cells, 250).astype(np.uint32)
    group_ends = np.array([250], np.uint32)
    totals = {}
    for T in (1, 3, 1000):
        nnz = np.zeros((1, num_genes), np.uint32)
        total = np.zeros((1, num_genes))
        gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, group_indices, group_ends, gene_map,
                                                        nnz, total, T)
        want_n, want_t = np.zeros_like(nnz), np.zeros_like(total)
        csr_reference(data, indices, indptr, group_indices, group_ends, None, 64, T, want_n, want_t)
        np.testing.assert_array_equal(nnz, want_n)
        np.testing.assert_array_equal(bits(total), bits(want_t))
        totals[T] = total[0, :64].copy()
    # The chunk sums do differ in their last bits from the one-thread sums here,
    # so the comparison above tells the orders apart.
    assert not np.array_equal(bits(totals[1]), bits(totals[1000]))


# ---------------------------------------------------------------------------
# Values and order of additions


@pytest.mark.parametrize("T", [1, 2, 5])
def test_value_conversions_and_order(gs, T):
    """uint64 2^64 - 1 adds 2^64, int64 2^53 + 1 adds 2^53, float32 0.1 widens
    exactly, NaN and opposite infinities give NaN, 1e16 + 1 + 1 stays 1e16."""
    cases = [
        (np.uint64, [2**64 - 1], 2.0**64),
        (np.uint64, [2**63], 2.0**63),
        (np.int64, [2**53 + 1], 2.0**53),
        (np.int64, [-1], -1.0),
        (np.float32, [0.1], 0.100000001490116119384765625),
        (np.float32, [np.inf, -np.inf], np.nan),
        (np.float64, [1.0, np.nan], np.nan),
        (np.float64, [1e16, 1.0, 1.0], 1e16),
        (np.float64, [1.0, 1.0, 1e16], 1e16 + 2),
        (np.uint32, [2**32 - 1, 0], 2.0**32 - 1),
    ]
    for vtype, vals, want in cases:
        k = len(vals)
        data = np.array(vals, vtype)
        # compressed-column: one gene, every entry in its own cell of group 0
        nnz, total = np.zeros((1, 1), np.uint32), np.zeros((1, 1))
        gs.groupby_getnnz_and_total_csc_for_gene_subset(data, np.arange(k, dtype=np.int32),
                                                        np.array([0, k], np.int32), np.zeros(k, np.int32),
                                                        np.zeros(1, np.uint32), False, nnz, total, T)
        assert nnz[0, 0] == k
        np.testing.assert_array_equal(total, [[want]])
        # compressed-row: one cell holding every entry (a single chunk)
        nnz, total = np.zeros((1, 1), np.uint32), np.zeros((1, 1))
        gs.groupby_getnnz_and_total_csr_for_gene_subset(data, np.zeros(k, np.int64), np.array([0, k], np.int64),
                                                        np.zeros(1, np.uint32), np.array([1], np.uint32),
                                                        np.zeros(1, np.int32), nnz, total, T)
        assert nnz[0, 0] == k
        np.testing.assert_array_equal(total, [[want]])


def test_cells_listed_twice_and_genes_sharing_a_column(gs):
    ind, ptr = np.array(CSR["indices"], np.int32), np.array(CSR["indptr"], np.int32)
    gi = np.array([0, 0, 2, 0], np.uint32)  # cell 0 twice in group 0, once in group 1
    ge = np.array([2, 4], np.uint32)
    gene_map = np.array([0, -1, 0], np.int32)  # genes 0 and 2 into column 0
    for T in (1, 2, 3):
        nnz = np.zeros((2, 1), np.uint32)
        gs.groupby_getnnz_csr_for_gene_subset(ind, ptr, gi, ge, gene_map, nnz, T)
        assert nnz.tolist() == [[4], [4]]


# ---------------------------------------------------------------------------
# Paths, empty outputs and buffers


@pytest.mark.parametrize("T", [0, 1, 2, 5])
def test_no_groups_leaves_outputs(gs, T):
    ind, ptr = np.array(CSR["indices"], np.int32), np.array(CSR["indptr"], np.int32)
    none = np.zeros(0, np.uint32)
    nnz = np.full((2, 3), 7, np.uint32)
    total = np.full((2, 3), 7.0)
    gs.groupby_getnnz_csr(ind, ptr, none, none, nnz, T)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(np.ones(5), ind, ptr, none, none, np.zeros(3, np.int32), nnz,
                                                    total, T)
    assert (nnz == 7).all() and (total == 7.0).all()


def test_chunk_path_without_columns(gs):
    """More threads than groups and an nnz without columns: the scratch rows
    cannot exist (ValueError, nothing written), even without groups; one
    thread, or no more threads than groups, needs none."""
    ind, ptr = np.zeros(0, np.int32), np.array([0, 0, 0], np.int32)
    gi, ge = np.array([0, 1], np.uint32), np.array([1, 2], np.uint32)
    gene_map = np.zeros(0, np.int32)
    for num_groups, T in [(2, 3), (0, 2), (2, MANY)]:
        nnz = np.zeros((2, 0), np.uint32)
        with pytest.raises(ValueError, match="^Cannot create an array from a NULL pointer$"):
            gs.groupby_getnnz_csr(ind, ptr, gi, ge[:num_groups], nnz, T)
        with pytest.raises(ValueError, match="NULL pointer"):
            gs.groupby_getnnz_csr_for_gene_subset(ind, ptr, gi, ge[:num_groups], gene_map, nnz, T)
        with pytest.raises(ValueError, match="NULL pointer"):
            gs.groupby_getnnz_and_total_csr_for_gene_subset(np.zeros(0), ind, ptr, gi, ge[:num_groups], gene_map, nnz,
                                                            np.zeros((2, 0)), T)
    for T in (0, 1, 2):
        assert gs.groupby_getnnz_csr(ind, ptr, gi, ge, np.zeros((2, 0), np.uint32), T) is None


def test_csc_empty_outputs(gs):
    ind, ptr = np.array(CSC["indices"], np.int32), np.array(CSC["indptr"], np.int32)
    gm = np.array(CSC["group_map"], np.int32)
    # nnz None: no column; total is still zeroed by its own extents.
    total = np.full((2, 4), 5.0)
    gs.groupby_getnnz_and_total_csc_for_gene_subset(np.ones(5), ind, ptr, gm, None, True, None, total, 4)
    assert (total == 0.0).all()
    assert gs.groupby_getnnz_csc(ind, ptr, gm, True, None, 4) is None
    # no rows: valid while every counted entry belongs to no group
    gs.groupby_getnnz_csc(ind, ptr, np.full(4, -1, np.int32), True, np.zeros((0, 3), np.uint32), 2)
    # fewer stored entries than threads: the last share holds every column
    nnz = np.full((2, 10), 7, np.uint32)
    gs.groupby_getnnz_csc(np.array([0, 1], np.int64), np.array([0] * 9 + [1, 2], np.int64),
                          np.array([1, 0], np.int32), False, nnz, 8)
    assert nnz.tolist() == [[0] * 9 + [1], [0] * 8 + [1, 0]]


@pytest.mark.parametrize("T", [1, 2, 3])
def test_csc_counts_only_the_columns_of_nnz(gs, T):
    """An indptr with more genes than nnz has columns: the genes past them are
    not counted on any path (entry-balanced ranges included)."""
    indptr = np.array([0, 1, 2, 3, 40, 80], np.int32)  # most entries in genes 3 and 4
    indices = np.zeros(80, np.int32)
    nnz = np.full((1, 3), 7, np.uint32)
    gs.groupby_getnnz_csc(indices, indptr, np.zeros(1, np.int32), False, nnz, T)
    assert nnz.tolist() == [[1, 1, 1]]


def test_scratch_size_formed_in_64_bits(gs):
    """T x num_genes past 2^32 neither wraps to a short buffer nor fails."""
    ind, ptr = np.array(CSR["indices"], np.int32), np.array(CSR["indptr"], np.int32)
    gi, ge = np.array(CSR["group_indices"], np.uint32), np.array(CSR["group_ends"], np.uint32)
    gene_map = np.array([1, -1, 0], np.int32)
    for T in (2**31, 2**31 + 1, MANY):  # x 2 columns: 2^32, 2^32 + 2, 2^33 - 2
        nnz = np.zeros((2, 2), np.uint32)
        total = np.zeros((2, 2))
        gs.groupby_getnnz_and_total_csr_for_gene_subset(np.arange(1, 6, dtype=np.float64), ind, ptr, gi, ge,
                                                        gene_map, nnz, total, T)
        assert nnz.tolist() == [[2, 2], [1, 1]]
        assert total.tolist() == [[7.0, 5.0], [5.0, 4.0]]
        gs.groupby_getnnz_csr_for_gene_subset(ind, ptr, gi, ge, gene_map, nnz, T)
        assert nnz.tolist() == [[2, 2], [1, 1]]


def test_scratch_that_cannot_be_allocated(gs):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer ends the process when operator new fails")
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            if f.read().strip() == "1":
                pytest.skip("every allocation succeeds under this overcommit policy")
    except OSError:
        pass
    nnz = np.empty((0, 2**32 - 1), np.uint32)  # no elements, 2^32 - 1 columns
    none = np.zeros(0, np.uint32)
    with pytest.raises(MemoryError):
        gs.groupby_getnnz_and_total_csr_for_gene_subset(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32),
                                                        none, none, np.zeros(0, np.int32), nnz,
                                                        np.empty((0, 2**32 - 1)), 2)


@pytest.mark.parametrize("T", [1, 2, 3, 8, 1000])
def test_group_end_below_start_has_no_cells(gs, T):
    """group_ends [3, 1, 4]: group 1 ends below its start and holds no cells;
    group 2 holds positions 1 to 3 (its start is group 1's end)."""
    ind, ptr = np.array(CSR["indices"], np.int32), np.array(CSR["indptr"], np.int32)
    gi = np.array([2, 0, 1, 2], np.uint32)
    ge = np.array([3, 1, 4], np.uint32)
    nnz = np.full((3, 3), 7, np.uint32)
    total = np.full((3, 3), 7.0)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(np.arange(1, 6, dtype=np.int64), ind, ptr, gi, ge,
                                                    np.arange(3, dtype=np.int32), nnz, total, T)
    assert nnz.tolist() == [[2, 1, 2], [0, 0, 0], [2, 1, 2]]
    assert total.tolist() == [[5.0, 3.0, 7.0], [0.0, 0.0, 0.0], [5.0, 3.0, 7.0]]
    gs.groupby_getnnz_csr(ind, ptr, gi, ge, nnz, T)
    assert nnz.tolist() == [[2, 1, 2], [0, 0, 0], [2, 1, 2]]


# ---------------------------------------------------------------------------
# Numbers that decide where a count goes, and what the outputs must hold

CSC_BAD = [
    # (group_map, has_missing, message)
    ([0, 1, -1, 2], True, r"^group_map\[3\] = 2 is out of range for nnz \(2 rows\)$"),
    ([0, 1, -1, 0], False, r"^group_map\[2\] = -1 is out of range for nnz \(2 rows\)$"),
    ([0, 1, -2, 0], True, r"^group_map\[2\] = -2 is out of range for nnz \(2 rows\)$"),
    ([0, 1, -1], True, r"^indices\[2\] = 3 is out of range for group_map \(3 cells\)$"),
]


@pytest.mark.parametrize("group_map, has_missing, message", CSC_BAD)
@pytest.mark.parametrize("T", [1, 3])
def test_csc_group_numbers_are_checked(gs, group_map, has_missing, message, T):
    ind, ptr = np.array(CSC["indices"], np.int32), np.array(CSC["indptr"], np.int32)
    gm = np.array(group_map, np.int32)
    genes = np.array([2, 0, 2], np.uint32)
    with pytest.raises(ValueError, match=message):
        gs.groupby_getnnz_csc(ind, ptr, gm, has_missing, np.zeros((2, 3), np.uint32), T)
    with pytest.raises(ValueError, match=message):
        gs.groupby_getnnz_csc_for_gene_subset(ind, ptr, gm, genes, has_missing, np.zeros((2, 3), np.uint32), T)
    with pytest.raises(ValueError, match=message):
        gs.groupby_getnnz_and_total_csc_for_gene_subset(np.ones(5), ind, ptr, gm, genes, has_missing,
                                                        np.zeros((2, 3), np.uint32), np.zeros((2, 3)), T)


@pytest.mark.parametrize("T", [1, 3])
def test_csc_inputs_checked_before_writing(gs, T):
    ind, ptr = np.array(CSC["indices"], np.int32), np.array(CSC["indptr"], np.int32)
    gm = np.array(CSC["group_map"], np.int32)
    cases = [
        (dict(gene_map=[2, 3, 0]), r"^gene_map\[1\] = 3 is out of range for indptr \(3 genes\)$"),
        (dict(gene_map=[2, 0]), r"^gene_map holds 2 elements, fewer than the 3 output columns of nnz$"),
        (dict(indptr=[0, 2, 1, 5], gene_map=[1, 0, 2]), r"^indptr\[2\] = 1 is below indptr\[1\] = 2"),
        (dict(indptr=[0, 2, 2, 6]), r"^indptr\[3\] = 6 runs past the 5 stored entries of indices$"),
        (dict(total=np.full((2, 2), 7.0)), r"^total has 2 columns, fewer than the 3 columns of nnz$"),
        (dict(total=np.full((1, 3), 7.0)), r"^total has 1 rows, fewer than the 2 rows of nnz$"),
    ]
    for change, message in cases:
        a = dict(data=np.ones(5), indices=ind, indptr=ptr, group_map=gm, gene_map=[2, 0, 2], has_missing=True,
                 nnz=np.full((2, 3), 7, np.uint32), total=np.full((2, 3), 7.0), num_threads=T)
        a.update(change)
        a["gene_map"] = np.array(a["gene_map"], np.uint32)
        a["indptr"] = np.array(a["indptr"], np.int32)
        with pytest.raises(ValueError, match=message):
            gs.groupby_getnnz_and_total_csc_for_gene_subset(**a)
        assert (a["nnz"] == 7).all() and (a["total"] == 7.0).all()
    with pytest.raises(ValueError, match=r"^indptr holds 3 elements, fewer than the 4 offsets"):
        gs.groupby_getnnz_csc(ind, ptr[:3], gm, True, np.zeros((2, 3), np.uint32), T)


CSR_BAD = [
    # (change, message, written first): checks that come before any write leave nnz as it was
    (dict(group_indices=[2, 0, 3, 2]), r"^group_indices\[2\] = 3 is out of range for indptr \(3 cells\)$", False),
    (dict(group_ends=[2, 5]), r"^group_ends\[1\] = 5 runs past the 4 positions of group_indices$", False),
    (dict(indptr=[0, 2, 1, 5]), r"^indptr\[2\] = 1 is below indptr\[1\] = 2", False),
    (dict(indptr=[-1, 2, 3, 5]), r"^indptr\[0\] = -1 is negative$", False),
    (dict(nnz=np.full((1, 2), 7, np.uint32)), r"^nnz has 1 rows, fewer than the 2 groups of group_ends$", False),
    (dict(total=np.full((2, 1), 7.0)), r"^total has 1 columns, fewer than the 2 columns of nnz$", False),
    (dict(total=np.full((1, 2), 7.0)), r"^total has 1 rows, fewer than the 2 groups of group_ends$", False),
    (dict(gene_map=[1, -1, 2]), r"^gene_map\[2\] = 2 is out of range for nnz \(2 columns\)$", True),
    (dict(gene_map=[1, -1, -2]), r"^gene_map\[2\] = -2 is out of range for nnz \(2 columns\)$", True),
    (dict(gene_map=[1, -1]), r"^indices\[[14]\] = 2 is out of range for gene_map \(2 genes\)$", True),
]


@pytest.mark.parametrize("change, message, written", CSR_BAD)
@pytest.mark.parametrize("T", [1, 2, 3])
def test_csr_numbers_are_checked(gs, change, message, written, T):
    a = dict(data=np.ones(5), indices=CSR["indices"], indptr=CSR["indptr"], group_indices=CSR["group_indices"],
             group_ends=CSR["group_ends"], gene_map=[1, -1, 0], nnz=np.full((2, 2), 7, np.uint32),
             total=np.full((2, 2), 7.0), num_threads=T)
    a.update(change)
    for k, t in [("indices", np.int64), ("indptr", np.int64), ("group_indices", np.uint32),
                 ("group_ends", np.uint32), ("gene_map", np.int32)]:
        a[k] = np.array(a[k], t)
    with pytest.raises(ValueError, match=message):
        gs.groupby_getnnz_and_total_csr_for_gene_subset(**a)
    if not written:
        assert (a["nnz"] == 7).all() and (a["total"] == 7.0).all()
    if "total" not in change:
        b = {k: a[k] for k in ("indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz", "num_threads")}
        with pytest.raises(ValueError, match=message):
            gs.groupby_getnnz_csr_for_gene_subset(**b)


@pytest.mark.parametrize("T", [1, 2, 3])
def test_csr_gene_numbers_are_checked(gs, T):
    ind = np.array([0, 2, 1, 0, 3], np.int32)  # gene 3 of cell 2 has no column in a 3-column nnz
    ptr, gi, ge = np.array(CSR["indptr"], np.int32), np.array(CSR["group_indices"], np.uint32), np.array(
        CSR["group_ends"], np.uint32)
    with pytest.raises(ValueError, match=r"^indices\[4\] = 3 is out of range for nnz \(3 columns\)$"):
        gs.groupby_getnnz_csr(ind, ptr, gi, ge, np.zeros((2, 3), np.uint32), T)
    # more rows than groups are allowed and left alone
    nnz = np.full((4, 4), 7, np.uint32)
    gs.groupby_getnnz_csr(ind, ptr, gi, ge, nnz, T)
    assert nnz.tolist() == [[2, 0, 1, 1], [1, 1, 0, 1], [7] * 4, [7] * 4]


@pytest.mark.parametrize("T", [1, 4])
@pytest.mark.parametrize("at", [0, 13, 38])
def test_bad_numbers_inside_long_runs(gs, T, at):
    """A bad number anywhere in a long column or cell is found: a cell past
    group_map, a group past nnz, a -1 group without has_missing, an unknown
    gene, a gene mapped past nnz."""
    k = 40
    rng = np.random.default_rng(at)
    # compressed-column: one gene column with k entries
    indices = rng.integers(0, 10, k).astype(np.int32)
    indptr = np.array([0, k], np.int32)
    group_map = np.zeros(10, np.int32)
    for bad, has_missing, message in [
        ("cell", True, rf"^indices\[{at}\] = 10 is out of range for group_map \(10 cells\)$"),
        ("group", True, r"^group_map\[\d\] = 2 is out of range for nnz \(2 rows\)$"),
        ("missing", False, r"^group_map\[\d\] = -1 is out of range for nnz \(2 rows\)$"),
    ]:
        ind, gm = indices.copy(), group_map.copy()
        if bad == "cell":
            ind[at] = 10
        else:
            gm[ind[at]] = 2 if bad == "group" else -1
        with pytest.raises(ValueError, match=message):
            gs.groupby_getnnz_csc(ind, indptr, gm, has_missing, np.zeros((2, 1), np.uint32), T)
        with pytest.raises(ValueError, match=message):
            gs.groupby_getnnz_and_total_csc_for_gene_subset(np.ones(k), ind, indptr, gm, np.zeros(1, np.uint32),
                                                            has_missing, np.zeros((2, 1), np.uint32),
                                                            np.zeros((2, 1)), T)
    # compressed-row: one cell with k entries, in one group
    genes = rng.permutation(64)[:k].astype(np.int64)
    gi, ge = np.zeros(1, np.uint32), np.array([1], np.uint32)
    indptr = np.array([0, k], np.int64)
    bad_gene = genes.copy()
    bad_gene[at] = 64
    with pytest.raises(ValueError, match=rf"^indices\[{at}\] = 64 is out of range for nnz \(64 columns\)$"):
        gs.groupby_getnnz_csr(bad_gene, indptr, gi, ge, np.zeros((1, 64), np.uint32), T)
    gene_map = np.where(np.arange(64) % 3 == 0, -1, np.arange(64) % 5).astype(np.int32)
    with pytest.raises(ValueError, match=rf"^indices\[{at}\] = 64 is out of range for gene_map \(64 genes\)$"):
        gs.groupby_getnnz_csr_for_gene_subset(bad_gene, indptr, gi, ge, gene_map, np.zeros((1, 5), np.uint32), T)
    gene_map[genes[at]] = 5
    with pytest.raises(ValueError, match=rf"^gene_map\[{genes[at]}\] = 5 is out of range for nnz \(5 columns\)$"):
        gs.groupby_getnnz_and_total_csr_for_gene_subset(np.ones(k), genes, indptr, gi, ge, gene_map,
                                                        np.zeros((1, 5), np.uint32), np.zeros((1, 5)), T)


# ---------------------------------------------------------------------------
# A ValueError leaves every output as it was, byte for byte, also when the bad
# number sits where the kernel would only meet it after writing other rows or
# columns (a later column, or a cell of the second group).

PARAMS = {
    "groupby_getnnz_csc": ("indices", "indptr", "group_map", "has_missing", "nnz"),
    "groupby_getnnz_csc_for_gene_subset": ("indices", "indptr", "group_map", "gene_map", "has_missing", "nnz"),
    "groupby_getnnz_and_total_csc_for_gene_subset": ("data", "indices", "indptr", "group_map", "gene_map",
                                                     "has_missing", "nnz", "total"),
    "groupby_sum_csc": ("data", "indices", "indptr", "group_map", "has_missing", "result"),
    "groupby_getnnz_csr": ("indices", "indptr", "group_indices", "group_ends", "nnz"),
    "groupby_getnnz_csr_for_gene_subset": ("indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz"),
    "groupby_getnnz_and_total_csr_for_gene_subset": ("data", "indices", "indptr", "group_indices", "group_ends",
                                                     "gene_map", "nnz", "total"),
    "groupby_sum_csr": ("data", "indices", "indptr", "group_indices", "group_ends", "result"),
}
OUTPUTS = ("nnz", "total", "result")
CSC_FUNCTIONS = [f for f in PARAMS if "_csc" in f]
CSR_FUNCTIONS = [f for f in PARAMS if "_csr" in f]
ROWS_OF = {f: r"the rows of result \(2 groups\)" if "sum" in f else r"nnz \(2 rows\)" for f in CSC_FUNCTIONS}


def csc_with(bad):
    """The worked compressed-column example, its gene list [0, 2] (output
    column 1 is gene 2), with one bad number in gene 2's entries."""
    a = dict(data=np.arange(1, 6, dtype=np.float32), indices=np.array(CSC["indices"], np.int32),
             indptr=np.array(CSC["indptr"], np.int32), group_map=np.array(CSC["group_map"], np.int32),
             gene_map=np.array([0, 2], np.uint32), has_missing=True)
    if bad == "cell":
        a["indices"][4] = 9
    elif bad == "group":
        a["group_map"][3] = 2
    else:  # "missing": cell 2 has group -1
        a["has_missing"] = False
    return a


def csr_with(bad):
    """The worked compressed-row example (group 1 lists cells 1 and 2), with one
    bad number in cell 1's entry: a gene past its bound, or mapped past nnz."""
    a = dict(data=np.arange(1, 6, dtype=np.float64), indices=np.array(CSR["indices"], np.int64),
             indptr=np.array(CSR["indptr"], np.int64), group_indices=np.array(CSR["group_indices"], np.uint32),
             group_ends=np.array(CSR["group_ends"], np.uint32), gene_map=np.array([0, 1, 1], np.int32))
    if bad == "gene":
        a["indices"][2] = 7
    else:  # "mapped": gene 1 to column 5
        a["gene_map"][1] = 5
    return a


UNTOUCHED = [
    *[(f, "cell", r"^indices\[4\] = 9 is out of range for group_map \(4 cells\)$") for f in CSC_FUNCTIONS],
    *[(f, "group", rf"^group_map\[3\] = 2 is out of range for {ROWS_OF[f]}$") for f in CSC_FUNCTIONS],
    *[(f, "missing", rf"^group_map\[2\] = -1 is out of range for {ROWS_OF[f]}$") for f in CSC_FUNCTIONS],
    ("groupby_getnnz_csr", "gene", r"^indices\[2\] = 7 is out of range for nnz \(3 columns\)$"),
    ("groupby_sum_csr", "gene", r"^indices\[2\] = 7 is out of range for the columns of result \(3 genes\)$"),
    *[(f, "gene", r"^indices\[2\] = 7 is out of range for gene_map \(3 genes\)$")
      for f in CSR_FUNCTIONS if "subset" in f],
    *[(f, "mapped", r"^gene_map\[1\] = 5 is out of range for nnz \(2 columns\)$") for f in CSR_FUNCTIONS
      if "subset" in f],
]


@pytest.mark.parametrize("name, bad, message", UNTOUCHED)
@pytest.mark.parametrize("T", [1, 2, 3])
def test_errors_leave_outputs_untouched(gs, name, bad, message, T):
    a = csc_with(bad) if "_csc" in name else csr_with(bad)
    cols = 2 if "subset" in name else 3
    rng = np.random.default_rng(7)
    a["nnz"] = rng.integers(0, 2**32, (2, cols), dtype=np.uint32)
    a["total"] = rng.integers(0, 2**64, (2, cols), dtype=np.uint64).view(np.float64)  # any bits, NaNs included
    a["result"] = rng.integers(0, 2**32, (2, 3), dtype=np.uint32)
    args = {k: a[k] for k in PARAMS[name]}
    before = {k: args[k].tobytes() for k in OUTPUTS if k in args}
    with pytest.raises(ValueError, match=message):
        getattr(gs, name)(**args, num_threads=T)
    for k, b in before.items():
        assert args[k].tobytes() == b, k


@pytest.mark.parametrize("name", ["groupby_sum_csr", "groupby_getnnz_csr", "groupby_sum_csc", "groupby_getnnz_csc"])
@pytest.mark.parametrize("T", [1, 2, 8])
def test_mid_size_outputs_untouched_by_errors(gs, name, T):
    """Outputs of a few MiB over a million stored entries: one thread copies
    them before writing, a team tests the stored numbers first; either way a
    bad number in the last entry leaves the output as it was."""
    rng = np.random.default_rng(5)
    cells, genes, groups, per = 25_000, 2_000, 400, 40
    if "_csr" in name:
        indices = rng.integers(0, genes, cells * per).astype(np.int32)
        indices[-1] = genes
        a = dict(indptr=np.arange(0, (cells + 1) * per, per).astype(np.int32),
                 group_indices=rng.permutation(cells).astype(np.uint32),
                 group_ends=np.linspace(0, cells, groups + 1)[1:].astype(np.uint32))
    else:  # gene columns of equal length
        indices = rng.integers(0, cells, cells * per).astype(np.int32)
        indices[-1] = cells
        a = dict(indptr=np.linspace(0, cells * per, genes + 1).astype(np.int32),
                 group_map=rng.integers(0, groups, cells).astype(np.int32), has_missing=False)
    a.update(indices=indices, data=np.ones(cells * per, np.float32))
    out = rng.integers(0, 2**32, (groups, genes), dtype=np.uint32)
    a["result" if "sum" in name else "nnz"] = out
    before = out.copy()
    bad = genes if "_csr" in name else cells
    with pytest.raises(ValueError, match=rf"^indices\[{cells * per - 1}\] = {bad} is out of range for "):
        getattr(gs, name)(**{k: a[k] for k in PARAMS[name]}, num_threads=T)
    np.testing.assert_array_equal(out, before)


LARGE = r"""
import importlib, re, sys
import numpy as np
level, Ts = sys.argv[1], [int(t) for t in sys.argv[2:]]
gs = importlib.import_module(f"kelvo.{level}.grpstat")
big = 1 << 22  # outputs of 16 MiB and more: above what a call may copy


def status(key):
    return int(re.search(key + r":\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024


def call(name, bad, T):
    # A call whose outputs hold 2^22 rows (compressed-column) or columns
    # (compressed-row), filled with 7; `bad` puts one bad number where the
    # kernel meets it only after writing other rows or columns.
    if "_csc" in name:
        # "group": group -1 of cell 2 without has_missing; "cell", "negative":
        # a cell number of gene 2 past group_map, or below 0
        a = dict(data=np.arange(1, 6, dtype=np.float32), indices=np.array([0, 1, 3, 2, 0], np.int32),
                 indptr=np.array([0, 2, 2, 5], np.int32), group_map=np.array([0, 1, -1, 0], np.int32),
                 gene_map=np.array([0, 1, 2], np.uint32), has_missing=bad != "group")
        shape = (big, 3)
        message = r"^group_map\[2\] = -1 is out of range for (nnz|the rows of result) \(4194304 (rows|groups)\)$"
        if bad in ("cell", "negative"):
            a["indices"][3] = 9 if bad == "cell" else -1
            message = r"^indices\[3\] = (9|-1) is out of range for group_map \(4 cells\)$"
    else:  # gene number past the columns (or past gene_map), or below 0, in cell 1, the second group's
        a = dict(data=np.arange(1, 6, dtype=np.float64), indices=np.array([0, 2, 1, 0, 2], np.int64),
                 indptr=np.array([0, 2, 3, 5], np.int64), group_indices=np.array([2, 0, 1, 2], np.uint32),
                 group_ends=np.array([2, 4], np.uint32), gene_map=np.array([0, 1, big - 1], np.int32))
        shape = (2, big)
        if bad:
            a["indices"][2] = -1 if bad == "negative" else 7 if "subset" in name else big
        message = r"^indices\[2\] = (7|4194304|-1) is out of range for (nnz|gene_map|the columns of result)"
    outs = ["result"] if "sum" in name else ["nnz", "total"] if "total" in name else ["nnz"]
    for o in outs:
        a[o] = np.full(shape, 7, np.uint32 if o != "total" else np.float64)
    return a, outs, message


PARAMS = PARAMS_PLACEHOLDER
for name, names in PARAMS.items():
    for T in Ts:
        for bad in ("group", "cell", "negative") if "_csc" in name else ("gene", "negative"):
            a, outs, message = call(name, bad, T)
            try:
                getattr(gs, name)(*[a[k] for k in names], T)
            except ValueError as e:
                assert re.search(message, str(e)), (name, T, bad, str(e))
            else:
                raise AssertionError(f"{name}: no ValueError")
            for o in outs:
                flat = a[o].reshape(-1)
                assert all((flat[i:i + (1 << 20)] == 7).all() for i in range(0, flat.size, 1 << 20)), (name, T, o)
        # a valid call copies nothing of its outputs
        a, outs, _ = call(name, None, T)
        open("/proc/self/clear_refs", "w").write("5")  # peak memory from here
        rss = status("VmRSS")
        getattr(gs, name)(*[a[k] for k in names], T)
        grown = status("VmHWM") - rss
        # more threads than groups: the per-thread rows of the compressed-row counts
        rows = T * big * 12 if ("getnnz_csr" in name or "total_csr" in name) and T > 2 else 0
        assert grown < (24 << 20) + rows, (name, T, grown >> 20, "MiB")
print("untouched")
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="peak memory differs under the sanitizer")
def test_large_outputs_untouched_by_errors_and_never_copied(level):
    """Outputs too large to copy: the stored numbers are checked before the
    first write, so a failing call leaves them as they were, and a valid call
    grows the peak memory by far less than the outputs (48 to 144 MiB)."""
    script = LARGE.replace("PARAMS_PLACEHOLDER", repr(PARAMS))
    run = subprocess.run([sys.executable, "-c", script, level, "1", "3"], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0 and run.stdout.strip() == "untouched", run.stderr[-2000:]


# ---------------------------------------------------------------------------
# Racing writer: while a call runs with the lock released, another Python
# thread rewrites a few elements of one argument, back and forth between their
# own values and bad ones.  The call may return garbage or raise ValueError;
# it must never read or write outside an array (the sanitizer build turns any
# such access into a report that ends the run).


def race_inputs(itype):
    rng = np.random.default_rng(99)
    cells, genes, per, groups = 40000, 3000, 40, 48
    ptr = np.arange(0, (cells + 1) * per, per).astype(itype)
    csr_ind = rng.integers(0, genes, cells * per).astype(itype)
    order = rng.permutation(cells).astype(np.uint32)
    ends = np.linspace(0, cells, groups + 1)[1:].astype(np.uint32)
    gene_map = np.where(np.arange(genes) % 7 == 0, -1, np.arange(genes) % 60).astype(np.int32)
    csc_ptr = np.linspace(0, cells * per, genes + 1).astype(itype)
    csc_ind = rng.integers(0, cells, cells * per).astype(itype)
    group_map = rng.integers(-1, groups, cells).astype(np.int32)
    gene_list = rng.integers(0, genes, 200).astype(np.uint32)
    data = rng.integers(0, 5, cells * per).astype(np.float32)
    return dict(
        csr=dict(data=data, indices=csr_ind, indptr=ptr, group_indices=order, group_ends=ends, gene_map=gene_map,
                 nnz=np.zeros((groups, 60), np.uint32), total=np.zeros((groups, 60)),
                 result=np.zeros((groups, genes), np.uint32)),
        csc=dict(data=data, indices=csc_ind, indptr=csc_ptr, group_map=group_map, gene_map=gene_list,
                 has_missing=True, nnz=np.zeros((groups, 200), np.uint32), total=np.zeros((groups, 200)),
                 result=np.zeros((groups, genes), np.uint32)),
    )


RACES = [
    # (function, racing argument): group ends and listed cells of the
    # compressed-row form, offsets and gene lists of the compressed-column one
    *[(f, "group_ends") for f in CSR_FUNCTIONS],
    ("groupby_sum_csr", "group_indices"),
    ("groupby_getnnz_csr_for_gene_subset", "group_indices"),
    ("groupby_getnnz_and_total_csr_for_gene_subset", "indices"),
    ("groupby_sum_csr", "indices"),
    *[(f, "indptr") for f in CSC_FUNCTIONS + CSR_FUNCTIONS],
    ("groupby_getnnz_and_total_csc_for_gene_subset", "gene_map"),
    ("groupby_sum_csc", "indices"),
]


@pytest.mark.parametrize("name, target", RACES)
def test_racing_writer_stays_inside_the_arrays(gs, name, target):
    form = "csc" if "_csc" in name else "csr"
    a = race_inputs(np.int32)[form]
    arr = a[target]
    positions = np.linspace(1, len(arr) - 2, 5).astype(np.int64)
    info = np.iinfo(arr.dtype)
    bad = np.array([info.max, info.min, info.max // 2, info.max, info.min], arr.dtype)
    args = {k: a[k] for k in PARAMS[name]}
    threads = iter([4, 3, 500] * 100000)  # group path, parallel columns, chunk path
    outcomes = fuzzing.rewrite_during(lambda: getattr(gs, name)(**args, num_threads=next(threads)), arr, positions,
                                      [bad, arr[positions].copy()], seconds=0.6)
    assert outcomes  # at least one call ran


def test_outputs_sharing_memory_with_inputs_are_refused(gs):
    buf = np.zeros(16, np.int32)
    indices = buf[:5]
    indices[:] = CSR["indices"]
    nnz = buf[4:10].view(np.uint32).reshape(2, 3)
    with pytest.raises(ValueError, match="^nnz and indices share memory"):
        gs.groupby_getnnz_csr(indices, np.array(CSR["indptr"], np.int32), np.array(CSR["group_indices"], np.uint32),
                              np.array(CSR["group_ends"], np.uint32), nnz, 1)


@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("T", [1, 3])
def test_nnz_sharing_data_is_refused_when_totals_are_kept(gs, form, T):
    """The totals read data while nnz is written: an nnz over data would
    change values before they are added."""
    buf = np.full(8, 5, np.uint32)
    data, nnz = buf[:6], buf[:6].reshape(2, 3)
    total = np.zeros((2, 3))
    with pytest.raises(ValueError, match="^nnz and data share memory"):
        if form == "csr":
            gs.groupby_getnnz_and_total_csr_for_gene_subset(
                data, np.array([0, 1, 2, 0, 1, 2], np.int32), np.array([0, 3, 6], np.int32),
                np.array([0, 1], np.uint32), np.array([1, 2], np.uint32), np.arange(3, dtype=np.int32), nnz, total, T)
        else:
            gs.groupby_getnnz_and_total_csc_for_gene_subset(
                data, np.array([0, 1, 2, 0, 1, 2], np.int32), np.array([0, 2, 4, 6], np.int32),
                np.array([0, 1, 1], np.int32), np.arange(3, dtype=np.uint32), False, nnz, total, T)
    assert (buf == 5).all() and (total == 0).all()


def test_keywords(gs):
    a = dict(indices=np.array(CSR["indices"], np.int32), indptr=np.array(CSR["indptr"], np.int32),
             group_indices=np.array(CSR["group_indices"], np.uint32),
             group_ends=np.array(CSR["group_ends"], np.uint32), gene_map=np.array([1, -1, 0], np.int32),
             nnz=np.zeros((2, 2), np.uint32), num_threads=2)
    gs.groupby_getnnz_csr_for_gene_subset(**a)
    assert a["nnz"].tolist() == [[2, 2], [1, 1]]
    a["nnz"][:] = 0
    gs.groupby_getnnz_csr_for_gene_subset(a["indices"], a["indptr"], a["group_indices"], a["group_ends"],
                                          gene_map=a["gene_map"], nnz=a["nnz"], num_threads=1)
    assert a["nnz"].tolist() == [[2, 2], [1, 1]]


# ---------------------------------------------------------------------------
# Fuzzing


def fuzz_calls(mod):
    c = {k: np.array(v, np.int32) for k, v in CSC.items()}
    r_ind, r_ptr = np.array(CSR["indices"], np.int32), np.array(CSR["indptr"], np.int32)
    gi, ge = np.array(CSR["group_indices"], np.uint32), np.array(CSR["group_ends"], np.uint32)
    genes = np.array([2, 0, 2], np.uint32)
    gene_map = np.array([1, -1, 0], np.int32)
    return [
        fuzzing.Call(mod.groupby_getnnz_csc,
                     dict(indices=c["indices"], indptr=c["indptr"], group_map=c["group_map"], has_missing=True,
                          nnz=np.zeros((2, 3), np.uint32), num_threads=2), outputs=("nnz",)),
        fuzzing.Call(mod.groupby_getnnz_csc_for_gene_subset,
                     dict(indices=c["indices"].astype(np.int64), indptr=c["indptr"].astype(np.int64),
                          group_map=c["group_map"], gene_map=genes, has_missing=True,
                          nnz=np.zeros((2, 3), np.uint32), num_threads=2), outputs=("nnz",)),
        fuzzing.Call(mod.groupby_getnnz_and_total_csc_for_gene_subset,
                     dict(data=np.arange(1, 6, dtype=np.float32), indices=c["indices"], indptr=c["indptr"],
                          group_map=c["group_map"], gene_map=genes, has_missing=True,
                          nnz=np.zeros((2, 3), np.uint32), total=np.zeros((2, 3)), num_threads=3),
                     outputs=("nnz", "total")),
        fuzzing.Call(mod.groupby_getnnz_csr,
                     dict(indices=r_ind, indptr=r_ptr, group_indices=gi, group_ends=ge,
                          nnz=np.zeros((2, 3), np.uint32), num_threads=3), outputs=("nnz",)),
        fuzzing.Call(mod.groupby_getnnz_csr_for_gene_subset,
                     dict(indices=r_ind.astype(np.int64), indptr=r_ptr.astype(np.int64), group_indices=gi,
                          group_ends=ge, gene_map=gene_map, nnz=np.zeros((2, 2), np.uint32), num_threads=2),
                     outputs=("nnz",)),
        fuzzing.Call(mod.groupby_getnnz_and_total_csr_for_gene_subset,
                     dict(data=np.arange(1, 6, dtype=np.int64), indices=r_ind, indptr=r_ptr, group_indices=gi,
                          group_ends=ge, gene_map=gene_map, nnz=np.zeros((2, 2), np.uint32),
                          total=np.zeros((2, 2)), num_threads=4), outputs=("nnz", "total")),
    ]


def test_fuzz(level):
    mod = load(level, "grpstat")
    fuzzing.fuzz(fuzz_calls(mod) + sum_fuzz_calls(mod), seed=1313, count=3000)


# ===========================================================================
# Group sums, detection rates, fold changes, Pareto candidates and the Pareto
# front.  Every stored value adds a uint32 amount on its own (integers by
# their low 32 bits, floats truncated through int64 with NaN/inf/|v| >= 2**63
# adding 0) and sums wrap modulo 2**32; rates and fold changes are float32
# operations on float32-converted unsigned counts; the two Pareto paths are
# spelled out gene by gene.

SUM_THREADS = [0, 1, 2, 3, 7, 1000, 2**32 - 1]
KEYS = [f"{WORDS[v]}|{WORDS[i]}" for v, i in TYPE_PAIRS]
FILL = 0xDEADBEEF



# ---------------------------------------------------------------------------
# References


def ref_sum_csr(data, indices, indptr, group_indices, group_ends, num_genes):
    indptr = np.asarray(indptr, np.int64)
    a = addends(data)
    out = np.zeros((len(group_ends), num_genes), np.uint64)
    start = 0
    for g, end in enumerate(group_ends):
        for p in range(start, int(end)):
            c = int(group_indices[p])
            b, e = indptr[c], indptr[c + 1]
            np.add.at(out[g], np.asarray(indices[b:e], np.int64), a[b:e])
        start = int(end)
    return (out & 0xFFFFFFFF).astype(np.uint32)


def ref_sum_csc(data, indices, indptr, group_map, has_missing, num_groups):
    indptr = np.asarray(indptr, np.int64)
    genes = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    nnz = int(indptr[-1])
    groups = np.asarray(group_map)[np.asarray(indices[:nnz], np.int64)].astype(np.int64)
    a = addends(data[:nnz])
    keep = groups != -1 if has_missing else np.ones(nnz, bool)
    out = np.zeros((num_groups, len(indptr) - 1), np.uint64)
    np.add.at(out, (groups[keep], genes[keep]), a[keep])
    return (out & 0xFFFFFFFF).astype(np.uint32)


def ref_rates(count, total, cells, total_cells):
    count = np.asarray(count, np.uint32)
    cells = np.asarray(cells, np.uint32)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        rate = count.astype(np.float32) / cells.astype(np.float32)[:, None]
        bg_cells = (np.uint32(total_cells) - cells).astype(np.float32)  # wraps
        bg_count = (np.asarray(total, np.uint32)[None, :] - count).astype(np.float32)  # wraps
        fold = (bg_cells[:, None] * rate) / bg_count
    return rate, fold


def ref_candidates(rate, fold, min_rate, min_fold):
    with np.errstate(invalid="ignore"):
        return ((rate >= np.float32(min_rate)) & (fold >= np.float32(min_fold))).astype(np.uint8)


def ref_front_serial(rate, fold, flags):
    """Single-thread path: other genes count only while flagged."""
    flags = flags.copy()
    for c in range(rate.shape[0]):
        for g in range(rate.shape[1]):
            if not flags[c, g]:
                continue
            r, f = rate[c, g], fold[c, g]
            for o in range(rate.shape[1]):
                if o != g and flags[c, o] and not (r > rate[c, o]) and not (f > fold[c, o]):
                    flags[c, g] = 0
                    break
    return flags


def ref_front_parallel(rate, fold, flags):
    """Parallel path: every other gene counts, dominating or equal with a higher index."""
    flags = flags.copy()
    for c in range(rate.shape[0]):
        for g in range(rate.shape[1]):
            if not flags[c, g]:
                continue
            r, f = rate[c, g], fold[c, g]
            for o in range(rate.shape[1]):
                ro, fo = rate[c, o], fold[c, o]
                if o != g and ro >= r and fo >= f and (ro != r or fo != f or o > g):
                    flags[c, g] = 0
                    break
    return flags


# ---------------------------------------------------------------------------
# Inputs

SPECIALS = {
    np.int32: [-1, -5, 5, 2**31 - 1, -(2**31), 0],
    np.uint32: [2**32 - 1, 1, 0, 2**31],
    np.int64: [2**32 + 7, 2**32, -1, -(2**40) + 7, 2**63 - 1, -(2**63)],
    np.uint64: [2**64 - 1, 2**32, 2**32 + 5, 2**63],
    np.float32: [2.9, -0.7, -2.5, 0.5, 3e9, np.nan, np.inf, -np.inf, 1e30, 0.0, -0.0, 2.0**40, 2.0**63,
                 -(2.0**63), 5e9],
    np.float64: [2.9, -0.7, -2.5, 0.5, 3e9, np.nan, np.inf, -np.inf, 1e300, 2.0**63 - 1024, 2.0**63,
                 -(2.0**63), 1.5e19, 4294967296.7, 5e9],
}


def random_sum_matrix(rng, n_major, n_minor, vt, it, max_len=14, special_rate=0.15):
    return random_compressed(rng, n_major, n_minor, vt, it, SPECIALS[vt], max_len, special_rate)


def random_group_lists(rng, n_cells, n_groups):
    """Group lists with overlaps, repeats, cells in no group, empty groups and
    an end below its predecessor."""
    members, ends = [], []
    for g in range(n_groups):
        size = int(rng.integers(0, 12))
        if g % 5 == 3:
            size = 0
        members.extend(rng.integers(0, n_cells, size).tolist())
        ends.append(len(members))
    if n_groups >= 3:
        ends[1] = max(0, ends[0] - 1)  # below the previous end: empty
    return np.array(members, np.uint32), np.array(ends, np.uint32)


# ---------------------------------------------------------------------------
# Module attributes


def test_functions_variants_and_names(gs, level):
    names = [n for n in vars(gs) if not n.startswith("__")]
    ours = ["get_detection_rate", "get_detection_rate_and_fold_change",
            "get_detection_rate_and_fold_change_and_pareto_candidates", "groupby_sum_csr", "groupby_sum_csc",
            "pareto_front"]
    assert [n for n in names if n in ours] == ours
    for name in ("groupby_sum_csr", "groupby_sum_csc"):
        f = getattr(gs, name)
        assert list(f.__signatures__) == KEYS
        assert f.__qualname__ == name
        assert f.__module__ == f"kelvo.{level}.grpstat"
    assert (gs.groupby_sum_csr["unsigned long long|long long"].__qualname__
            == "groupby_sum_csr[const unsigned long long[::1],const long long[::1],const long long[::1]]")
    assert (gs.groupby_sum_csc["float", "int"].__qualname__
            == "groupby_sum_csc[const float[::1],const int[::1],const int[::1]]")
    with pytest.raises(TypeError, match="Function is not fused"):
        gs.groupby_sum_csc["float|int"]["x"]
    for name in ours[:3] + ["pareto_front"]:
        f = getattr(gs, name)
        assert not hasattr(f, "__signatures__")
        assert f.__module__ == f"kelvo.{level}.grpstat"
    assert gs.__test__ == {}


# ---------------------------------------------------------------------------
# groupby_sum_csr


@pytest.mark.parametrize("vt,it", TYPE_PAIRS)
def test_sum_csr_matches_reference(gs, vt, it):
    rng = np.random.default_rng(hash((WORDS[vt], WORDS[it])) % 2**32)
    n_cells, n_genes, n_groups = 60, 23, 17
    data, indices, indptr = random_sum_matrix(rng, n_cells, n_genes, vt, it)
    gi, ge = random_group_lists(rng, n_cells, n_groups)
    expected = ref_sum_csr(data, indices, indptr, gi, ge, n_genes)
    for threads in SUM_THREADS:
        result = np.full((n_groups + 2, n_genes), FILL, np.uint32)  # two rows past the groups
        assert gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, threads) is None
        np.testing.assert_array_equal(result[:n_groups], expected, err_msg=f"threads={threads}")
        assert (result[n_groups:] == FILL).all()
    variant = gs.groupby_sum_csr[f"{WORDS[vt]}|{WORDS[it]}"]
    result = np.zeros((n_groups, n_genes), np.uint32)
    variant(data=data, indices=indices, indptr=indptr, group_indices=gi, group_ends=ge, result=result,
            num_threads=2)
    np.testing.assert_array_equal(result, expected)


def test_sum_csr_group_structure(gs):
    # cells: 0 -> genes {0: 1, 2: 10}, 1 -> {1: 100, 1: 1000}, 2 -> {} ; 3 -> {2: 5}
    data = np.array([1, 10, 100, 1000, 5], np.int32)
    indices = np.array([0, 2, 1, 1, 2], np.int32)
    indptr = np.array([0, 2, 4, 4, 5], np.int32)
    gi = np.array([0, 1, 0, 0, 3, 1], np.uint32)
    ge = np.array([2, 2, 1, 4, 6], np.uint32)  # [0,1] | empty | end below start | [0, 3] | [3?]
    # groups: 0 -> cells 0,1 ; 1 -> empty ; 2 -> empty (1 < 2) ; 3 -> cells at positions 1..3: 1, 0, 0 ;
    # 4 -> positions 4, 5: cells 3, 1
    expected = np.array([[1, 1100, 10], [0, 0, 0], [0, 0, 0], [2, 1100, 20], [0, 1100, 5]], np.uint32)
    for threads in (1, 2, 5, 64):
        result = np.full((6, 3), FILL, np.uint32)
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, threads)
        np.testing.assert_array_equal(result[:5], expected)
        assert (result[5] == FILL).all()


def test_sum_csr_skewed_groups(gs):
    # one group holds most cells, and the last groups are empty: every group
    # is summed exactly once however the groups are shared out
    rng = np.random.default_rng(8)
    data, indices, indptr = random_sum_matrix(rng, 400, 50, np.float32, np.int64, max_len=30)
    sizes = [5, 350, 0, 1, 40, 2] + [0] * 6
    gi = rng.integers(0, 400, sum(sizes)).astype(np.uint32)
    ge = np.cumsum(sizes).astype(np.uint32)
    expected = ref_sum_csr(data, indices, indptr, gi, ge, 50)
    for threads in (2, 3, 5, 11, 12, 13, 2**32 - 1):
        result = np.full((len(sizes), 50), FILL, np.uint32)
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, threads)
        np.testing.assert_array_equal(result, expected, err_msg=f"threads={threads}")


@pytest.mark.parametrize("group_ends", [None, np.zeros(0, np.uint32)])
@pytest.mark.parametrize("threads", [0, 1, 8])
def test_sum_csr_without_groups_leaves_result(gs, group_ends, threads):
    result = np.full((2, 3), FILL, np.uint32)
    gs.groupby_sum_csr(np.ones(1, np.float32), np.array([7], np.int32), np.array([0, 1], np.int32),
                       np.array([0], np.uint32), group_ends, result, threads)
    assert (result == FILL).all()


# ---------------------------------------------------------------------------
# groupby_sum_csc


@pytest.mark.parametrize("vt,it", TYPE_PAIRS)
@pytest.mark.parametrize("has_missing", [False, True])
def test_sum_csc_matches_reference(gs, vt, it, has_missing):
    rng = np.random.default_rng(hash((WORDS[vt], WORDS[it], has_missing)) % 2**32)
    n_cells, n_genes, n_groups = 50, 31, 6
    data, indices, indptr = random_sum_matrix(rng, n_genes, n_cells, vt, it)
    group_map = rng.integers(0, n_groups, n_cells).astype(np.int32)
    if has_missing:
        group_map[rng.random(n_cells) < 0.3] = -1
    expected = ref_sum_csc(data, indices, indptr, group_map, has_missing, n_groups)
    for threads in SUM_THREADS:
        result = np.full((n_groups, n_genes), FILL, np.uint32)
        assert gs.groupby_sum_csc(data, indices, indptr, group_map, has_missing, result, threads) is None
        np.testing.assert_array_equal(result, expected, err_msg=f"threads={threads}")


@pytest.mark.parametrize("n_groups,n_genes", [(40000, 5), (3, 64), (5, 17)])
def test_sum_csc_table_shapes(gs, n_groups, n_genes):
    # many groups (summed straight into result), and gene counts around the
    # width in which columns are summed together
    rng = np.random.default_rng(n_groups)
    data, indices, indptr = random_sum_matrix(rng, n_genes, 300, np.int64, np.int32, max_len=60)
    group_map = rng.integers(-1, n_groups, 300).astype(np.int32)
    expected = ref_sum_csc(data, indices, indptr, group_map, True, n_groups)
    for threads in (1, 3, 8):
        result = np.full((n_groups, n_genes), FILL, np.uint32)
        gs.groupby_sum_csc(data, indices, indptr, group_map, True, result, threads)
        np.testing.assert_array_equal(result, expected)


def test_csc_columns_split_over_threads(gs):
    # enough stored entries (about 2^19) that the columns are split among
    # threads; empty columns and cells outside the groups fall on the splits,
    # and every element of the outputs is written whatever they held
    rng = np.random.default_rng(19)
    n_cells, n_genes, n_groups = 3000, 700, 9
    lens = rng.integers(0, 1500, n_genes)
    lens[rng.random(n_genes) < 0.2] = 0
    indptr = np.concatenate([[0], np.cumsum(lens)]).astype(np.int32)
    indices = rng.integers(0, n_cells, int(indptr[-1])).astype(np.int32)
    data = rng.integers(1, 9, len(indices)).astype(np.float32)
    group_map = rng.integers(-1, n_groups, n_cells).astype(np.int32)
    want_sum = ref_sum_csc(data, indices, indptr, group_map, True, n_groups)
    want_nnz, _ = csc_reference(None, indices, indptr, group_map, True, range(n_genes), n_groups)
    for threads in (1, 3, 8):
        result = np.full((n_groups, n_genes), FILL, np.uint32)
        gs.groupby_sum_csc(data, indices, indptr, group_map, True, result, threads)
        np.testing.assert_array_equal(result, want_sum, err_msg=f"threads={threads}")
        nnz = np.full((n_groups, n_genes), FILL, np.uint32)
        gs.groupby_getnnz_csc(indices, indptr, group_map, True, nnz, threads)
        np.testing.assert_array_equal(nnz, want_nnz, err_msg=f"threads={threads}")


def test_sum_csc_edges(gs):
    # no columns: nothing read, not even indptr
    empty = np.zeros((3, 0), np.uint32)
    gs.groupby_sum_csc(None, None, None, None, False, empty, 4)
    # a column of genes whose cells all lie outside the groups keeps 0; groups without cells stay 0
    data = np.array([5, 6, 7, 8], np.uint64)
    indices = np.array([0, 1, 2, 1], np.int64)
    indptr = np.array([0, 2, 3, 4], np.int64)
    gm = np.array([-1, -1, 0], np.int32)
    for threads in (0, 1, 2, 3, 100):
        result = np.full((3, 3), FILL, np.uint32)
        gs.groupby_sum_csc(data, indices, indptr, gm, True, result, threads)
        np.testing.assert_array_equal(result, [[0, 7, 0], [0, 0, 0], [0, 0, 0]])
    # fewer entries than threads, a single column, no entries at all
    for ip, expected in [([0, 0, 0, 1], [[0, 0, 5]]), ([0, 1], [[5]]), ([0, 0, 0], [[0, 0]])]:
        ip = np.array(ip, np.int32)
        result = np.full((1, len(ip) - 1), FILL, np.uint32)
        gs.groupby_sum_csc(np.array([5], np.int32), np.array([0], np.int32), ip, np.zeros(1, np.int32), False,
                           result, 8)
        np.testing.assert_array_equal(result, expected)
    # an indptr longer than the columns of result: only the columns of result are summed
    result = np.full((1, 1), FILL, np.uint32)
    gs.groupby_sum_csc(np.array([5, 6], np.int32), np.array([0, 0], np.int32), np.array([0, 1, 2], np.int32),
                       np.zeros(1, np.int32), False, result, 4)
    assert result[0, 0] == 5


# ---------------------------------------------------------------------------
# Value conversion, both forms


CONVERSIONS = [
    (np.int32, [5, -1], 4),
    (np.int32, [-3], 2**32 - 3),
    (np.uint32, [2**32 - 1, 1], 0),
    (np.int64, [2**32 + 7], 7),
    (np.int64, [-1], 2**32 - 1),
    (np.uint64, [2**32 + 5], 5),
    (np.float32, [2.9], 2),
    (np.float32, [-0.7], 0),
    (np.float32, [-2.5], 2**32 - 2),
    (np.float32, [-2.9], 2**32 - 2),
    (np.float32, [0.5, 0.5], 0),
    (np.float32, [np.nan, np.inf, -np.inf, 2.0**63, 3.0], 3),
    (np.float64, [5e9], int(5e9) - 2**32),
    (np.float64, [np.nan, np.inf, -np.inf, 1.5e19, 0.0], 0),
    (np.float64, [2.0**63 - 1024], (2**63 - 1024) % 2**32),
    (np.float64, [-(2.0**62)], (-(2**62)) % 2**32),
]


@pytest.mark.parametrize("vt,values,expected", CONVERSIONS)
@pytest.mark.parametrize("it", INDEX_TYPES)
def test_worked_conversions(gs, vt, values, expected, it):
    data = np.array(values, vt)
    n = len(values)
    same_gene = np.zeros(n, it)
    result = np.full((1, 1), FILL, np.uint32)
    gs.groupby_sum_csr(data, same_gene, np.array([0, n], it), np.array([0], np.uint32),
                       np.array([1], np.uint32), result, 1)
    assert result[0, 0] == expected
    result[:] = FILL
    gs.groupby_sum_csc(data, same_gene, np.array([0, n], it), np.zeros(1, np.int32), False, result, 1)
    assert result[0, 0] == expected


# ---------------------------------------------------------------------------
# Bad inputs are refused with a clear ValueError (and no crash)


def csr_args(**changes):
    args = dict(
        data=np.array([1, 2, 3], np.int32),
        indices=np.array([0, 1, 2], np.int32),
        indptr=np.array([0, 2, 3], np.int32),
        group_indices=np.array([0, 1], np.uint32),
        group_ends=np.array([1, 2], np.uint32),
        result=np.full((2, 3), FILL, np.uint32),
        num_threads=1,
    )
    args.update(changes)
    return args


CSR_FAULTS = [
    (dict(result=np.zeros((1, 3), np.uint32)), "result has 1 rows, fewer than the 2 groups", True),
    (dict(result=None), "result has 0 rows", True),
    (dict(group_ends=np.array([1, 3], np.uint32)), r"group_ends\[1\] = 3 runs past the 2 elements of group_indices",
     True),
    (dict(group_indices=None), r"group_ends\[0\] = 1 runs past the 0 elements", True),
    (dict(group_indices=np.array([0, 2], np.uint32)), r"group_indices\[1\] = 2 is out of range for indptr \(2 cells\)",
     True),
    (dict(indptr=None), r"group_indices\[0\] = 0 is out of range for indptr \(0 cells\)", True),
    (dict(indptr=np.array([0, 2, 4], np.int32)), r"indptr\[2\] = 4 runs past the 3 stored entries", True),
    (dict(data=np.array([1, 2], np.int32)), r"indptr\[2\] = 3 runs past the 2 stored entries", True),
    (dict(data=None), r"indptr\[1\] = 2 runs past the 0 stored entries", True),
    (dict(indptr=np.array([0, 3, 2], np.int32)), r"indptr\[2\] = 2 is below indptr\[1\] = 3", True),
    (dict(indptr=np.array([-1, 2, 3], np.int32)), r"indptr\[0\] = -1 is negative", True),
    (dict(indices=np.array([0, 1, 3], np.int32)), r"indices\[2\] = 3 is out of range for the columns of result",
     False),
    (dict(indices=np.array([0, -1, 2], np.int32)), r"indices\[1\] = -1 is out of range", False),
    (dict(result=np.zeros((2, 2), np.uint32)), r"indices\[2\] = 2 is out of range for the columns of result "
                                               r"\(2 genes\)", False),
]


@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("threads", [1, 2])
def test_sums_name_data_when_it_holds_fewer_entries(gs, form, threads):
    data, indptr = np.array([1, 2], np.int32), np.array([0, 2, 3], np.int32)
    with pytest.raises(ValueError, match=r"^indptr\[2\] = 3 runs past the 2 stored entries of data$"):
        if form == "csr":
            gs.groupby_sum_csr(**csr_args(data=data, indptr=indptr, num_threads=threads))
        else:
            gs.groupby_sum_csc(**csc_args(data=data, indptr=indptr.astype(np.int64), num_threads=threads))
    with pytest.raises(ValueError, match=r"^indptr\[2\] = 3 runs past the 2 stored entries of indices$"):
        gs.groupby_sum_csr(**csr_args(indices=np.array([0, 1], np.int32), num_threads=threads))


@pytest.mark.parametrize("changes,message,untouched", CSR_FAULTS)
@pytest.mark.parametrize("threads", [1, 2])
def test_sum_csr_refuses_bad_inputs(gs, changes, message, untouched, threads):
    args = csr_args(num_threads=threads, **changes)
    before = None if args["result"] is None else args["result"].copy()
    with pytest.raises(ValueError, match=message):
        gs.groupby_sum_csr(**args)
    if untouched and before is not None:  # checks that can come first do
        np.testing.assert_array_equal(args["result"], before)


def csc_args(**changes):
    args = dict(
        data=np.array([1, 2, 3], np.float32),
        indices=np.array([0, 1, 2], np.int64),
        indptr=np.array([0, 2, 3], np.int64),
        group_map=np.array([0, 1, 1], np.int32),
        has_missing=False,
        result=np.full((2, 2), FILL, np.uint32),
        num_threads=1,
    )
    args.update(changes)
    return args


CSC_FAULTS = [
    (dict(indptr=np.array([0, 2], np.int64)), "indptr holds 2 elements, fewer than the 3", True),
    (dict(indptr=None), "indptr holds 0 elements, fewer than the 3", True),
    (dict(indptr=np.array([0, 2, 4], np.int64)), r"indptr\[2\] = 4 runs past the 3 stored entries", True),
    (dict(data=None), r"indptr\[1\] = 2 runs past the 0 stored entries", True),
    (dict(indptr=np.array([0, 3, 2], np.int64)), r"indptr\[2\] = 2 is below indptr\[1\] = 3", True),
    (dict(indptr=np.array([1, 2, 3], np.int64)), None, False),  # a first offset above 0 is only a shifted start
    (dict(indices=np.array([0, 1, 3], np.int64)), r"indices\[2\] = 3 is out of range for group_map \(3 cells\)",
     False),
    (dict(indices=np.array([0, -2, 1], np.int64)), r"indices\[1\] = -2 is out of range", False),
    (dict(group_map=None), r"indices\[\d\] = \d is out of range for group_map \(0 cells\)", False),
    (dict(group_map=np.array([0, 2, 1], np.int32)), r"group_map\[1\] = 2 is out of range for the rows of result "
                                                     r"\(2 groups\)", False),
    (dict(group_map=np.array([0, -1, 1], np.int32)), r"group_map\[1\] = -1 is out of range", False),
    (dict(group_map=np.array([0, -2, 1], np.int32), has_missing=True), r"group_map\[1\] = -2 is out of range", False),
    (dict(result=np.zeros((0, 2), np.uint32)), r"group_map\[\d\] = \d is out of range for the rows of result "
                                                r"\(0 groups\)", False),
]


@pytest.mark.parametrize("changes,message,untouched", CSC_FAULTS)
@pytest.mark.parametrize("threads", [1, 2])
def test_sum_csc_refuses_bad_inputs(gs, changes, message, untouched, threads):
    args = csc_args(num_threads=threads, **changes)
    before = args["result"].copy()
    if message is None:
        gs.groupby_sum_csc(**args)
        return
    with pytest.raises(ValueError, match=message):
        gs.groupby_sum_csc(**args)
    if untouched:
        np.testing.assert_array_equal(args["result"], before)


def test_sums_refuse_result_sharing_memory(gs):
    buf = np.zeros(16, np.uint32)
    indptr = buf[:3].view(np.int32)
    indptr[:] = [0, 1, 2]
    result = buf[:6].reshape(2, 3)
    with pytest.raises(ValueError, match="result and indptr share memory"):
        gs.groupby_sum_csr(np.ones(2, np.int32), np.zeros(2, np.int32), indptr, np.array([0, 1], np.uint32),
                           np.array([1, 2], np.uint32), result, 1)
    gm = buf[8:10].view(np.int32)
    with pytest.raises(ValueError, match="result and group_map share memory"):
        gs.groupby_sum_csc(np.ones(2, np.int32), np.zeros(2, np.int32), np.array([0, 1, 2, 2], np.int32), gm, False,
                           buf[6:12].reshape(2, 3), 1)


# ---------------------------------------------------------------------------
# Detection rates, fold changes and candidates


def random_counts(rng, n_types, n_genes):
    cells = rng.integers(0, 40, n_types).astype(np.uint32)
    cells[0] = 0  # a cell type without cells
    count = (rng.random((n_types, n_genes)) * (cells[:, None] + 1)).astype(np.uint32)
    count[0, : n_genes // 2] = 0
    count[0, n_genes // 2:] = rng.integers(1, 3, n_genes - n_genes // 2)  # detected without cells: inf
    total = count.sum(0).astype(np.uint32) + rng.integers(0, 5, n_genes).astype(np.uint32)
    total[:3] = count[:, :3].sum(0)  # background count 0 for every type
    total[3] = 0  # total below count: wraps
    total_cells = np.uint32(cells.sum() + 7)
    return count, total, cells, int(total_cells)


def rate_outputs(n_types, n_genes, extra_cols=0):
    shape = (n_types + 1, n_genes + extra_cols)
    return (np.full(shape, -7.0, np.float32), np.full(shape, -7.0, np.float32), np.full(shape, 9, np.uint8))


def same_floats(a, b):
    """Bit-identical, except that any NaN matches any NaN."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
    keep = ~np.isnan(a)
    np.testing.assert_array_equal(a[keep].view(np.uint32), b[keep].view(np.uint32))


@pytest.mark.parametrize("threads", SUM_THREADS)
def test_rates_and_fold_changes_match_reference(gs, threads):
    rng = np.random.default_rng(5)
    n_types, n_genes = 9, 37
    count, total, cells, total_cells = random_counts(rng, n_types, n_genes)
    rate, fold = ref_rates(count, total, cells, total_cells)
    min_rate, min_fold = 0.1, 1.5
    cand = ref_candidates(rate, fold, min_rate, min_fold)
    assert np.isnan(rate).any() and np.isinf(rate).any() and np.isinf(fold).any() and np.isnan(fold).any()

    dr, fc, ip = rate_outputs(n_types, n_genes, extra_cols=2)
    gs.get_detection_rate(count, total, cells, total_cells, dr, threads)
    same_floats(dr[:n_types, :n_genes], rate)
    assert (dr[n_types:] == -7).all() and (dr[:, n_genes:] == -7).all()

    dr, fc, ip = rate_outputs(n_types, n_genes, extra_cols=2)
    gs.get_detection_rate_and_fold_change(count, total, cells, total_cells, dr, fc, threads)
    same_floats(dr[:n_types, :n_genes], rate)
    same_floats(fc[:n_types, :n_genes], fold)
    assert (fc[n_types:] == -7).all() and (fc[:, n_genes:] == -7).all()

    dr, fc, ip = rate_outputs(n_types, n_genes, extra_cols=2)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, total_cells, min_rate,
                                                                min_fold, dr, fc, ip, threads)
    same_floats(dr[:n_types, :n_genes], rate)
    same_floats(fc[:n_types, :n_genes], fold)
    np.testing.assert_array_equal(ip[:n_types, :n_genes], cand)
    assert (ip[n_types:] == 9).all() and (ip[:, n_genes:] == 9).all()


@pytest.mark.parametrize("threads", [1, 4])
def test_rates_with_counts_beyond_float_precision(gs, threads):
    # counts above 2**24 round to float32 (ties to even) from their unsigned
    # value, in the vector loops as well as in the remainders
    rng = np.random.default_rng(9)
    n_types, n_genes = 5, 45
    count = rng.integers(0, 2**32, (n_types, n_genes), dtype=np.uint64).astype(np.uint32)
    count[:, :6] = [2**24 + 1, 2**24 + 3, 2**32 - 1, 2**31 + 2**7, 2**31 + 3 * 2**7, 2**25 + 2]
    total = rng.integers(0, 2**32, n_genes, dtype=np.uint64).astype(np.uint32)
    cells = rng.integers(2**24, 2**32, n_types, dtype=np.uint64).astype(np.uint32)
    total_cells = 2**32 - 5
    rate, fold = ref_rates(count, total, cells, total_cells)
    dr, fc = np.empty((n_types, n_genes), np.float32), np.empty((n_types, n_genes), np.float32)
    gs.get_detection_rate_and_fold_change(count, total, cells, total_cells, dr, fc, threads)
    same_floats(dr, rate)
    same_floats(fc, fold)


def one_pair(gs, count, total, cells, total_cells, min_rate=0.0, min_fold=0.0):
    dr, fc, ip = (np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32), np.zeros((1, 1), np.uint8))
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(
        np.array([[count]], np.uint32), np.array([total], np.uint32), np.array([cells], np.uint32), total_cells,
        min_rate, min_fold, dr, fc, ip, 1)
    return dr[0, 0], fc[0, 0], ip[0, 0]


INF, NAN = np.inf, np.nan


@pytest.mark.parametrize("count,total,cells,total_cells,rate,fold", [
    (3, 5, 10, 30, np.float32(0.3), 3.0),  # worked example: 20 * 0.300000012 rounds to 6.0
    (3, 3, 0, 30, INF, INF),  # no cells in the type, detected
    (0, 3, 0, 30, NAN, NAN),  # no cells in the type, not detected
    (3, 3, 0, 0, INF, NAN),  # ... and no background cells
    (2, 2, 10, 30, 0.2, INF),  # background count 0, positive product
    (0, 0, 10, 30, 0.0, NAN),  # detected nowhere
    (2, 2, 10, 10, 0.2, NAN),  # no cells outside the type
    (2, 5, 10, 10, 0.2, 0.0),  # background cells 0, background count 3
    (3, 2, 10, 30, 0.3, np.float32(20 * np.float32(0.3)) / np.float32(4294967295)),  # 2 - 3 wraps
    (1, 2, 10, 5, 0.1, np.float32(np.float32(4294967291) * np.float32(0.1))),  # 5 - 10 wraps
    (2**24 + 1, 2**24 + 1, 2**24 + 1, 2**25, 1.0, INF),  # 2**24 + 1 rounds to 2**24 on both sides
])
def test_worked_rates(gs, count, total, cells, total_cells, rate, fold):
    r, f, _ = one_pair(gs, count, total, cells, total_cells)
    same_floats(np.float32(r), np.float32(rate))
    same_floats(np.float32(f), np.float32(fold))


@pytest.mark.parametrize("min_rate,min_fold,expected", [
    (0.3, 3.0, 1),  # equal to both minima (rate float32(0.3))
    (np.float32(0.3) + 1e-8, 3.0, 1),  # narrowed to float32, still equal
    (0.30000003, 3.0, 0),
    (0.3, 3.0000005, 0),
    (NAN, 0.0, 0),
    (0.0, NAN, 0),
    (-INF, -INF, 1),
])
def test_candidate_minima(gs, min_rate, min_fold, expected):
    assert one_pair(gs, 3, 5, 10, 30, min_rate, min_fold)[2] == expected


def test_candidate_specials(gs):
    assert one_pair(gs, 2, 2, 10, 30, 0.2, INF)[2] == 1  # +inf fold passes up to +inf
    assert one_pair(gs, 0, 3, 0, 30, -INF, -INF)[2] == 0  # NaN rate never passes
    assert one_pair(gs, 1, 10, 10, 30, 0.1, 0.0)[2] == 1  # rate float32(0.1) passes the minimum 0.1


def test_detection_rate_ignores_background(gs):
    count = np.array([[1, 2]], np.uint32)
    dr = np.zeros((1, 2), np.float32)
    for total, total_cells in [(None, 0), (np.zeros(0, np.uint32), 2**32 - 1)]:
        gs.get_detection_rate(count, total, np.array([4], np.uint32), total_cells, dr, 0)
        np.testing.assert_array_equal(dr, [[0.25, 0.5]])
    with pytest.raises(OverflowError):
        gs.get_detection_rate(count, None, np.array([4], np.uint32), -1, dr, 1)


@pytest.mark.parametrize("shape", [(0, 5), (3, 0), (0, 0)])
@pytest.mark.parametrize("threads", [0, 1, 4])
def test_rates_without_cell_types_or_genes(gs, shape, threads):
    count = np.zeros(shape, np.uint32)
    dr, fc, ip = rate_outputs(*shape)
    # nothing is read nor written, so even absent inputs and outputs pass
    gs.get_detection_rate(count, None, None, 0, None, threads)
    gs.get_detection_rate_and_fold_change(count, None, None, 0, dr, None, threads)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, None, None, 0, 0.0, 0.0, dr, fc, ip, threads)
    assert (dr == -7).all() and (fc == -7).all() and (ip == 9).all()


def rate_args(**changes):
    args = dict(
        detection_count=np.array([[1, 2, 3], [4, 5, 6]], np.uint32),
        total_detection_count=np.array([9, 9, 9], np.uint32),
        num_cells_per_cell_type=np.array([10, 10], np.uint32),
        total_num_cells=30,
        min_detection_rate=0.1,
        min_fold_change=1.0,
        detection_rate=np.full((2, 3), -7, np.float32),
        fold_change=np.full((2, 3), -7, np.float32),
        is_pareto=np.full((2, 3), 9, np.uint8),
        num_threads=2,
    )
    args.update(changes)
    return args


RATE_FUNCS = {
    "get_detection_rate": ("detection_count", "total_detection_count", "num_cells_per_cell_type",
                           "total_num_cells", "detection_rate", "num_threads"),
    "get_detection_rate_and_fold_change": ("detection_count", "total_detection_count", "num_cells_per_cell_type",
                                           "total_num_cells", "detection_rate", "fold_change", "num_threads"),
    "get_detection_rate_and_fold_change_and_pareto_candidates": tuple(rate_args()),
}

RATE_FAULTS = [
    (dict(num_cells_per_cell_type=np.array([10], np.uint32)), "num_cells_per_cell_type holds 1 elements, fewer "
                                                                "than the 2 cell types", RATE_FUNCS),
    (dict(num_cells_per_cell_type=None), "num_cells_per_cell_type holds 0 elements", RATE_FUNCS),
    (dict(total_detection_count=np.array([9, 9], np.uint32)), "total_detection_count holds 2 elements, fewer than "
                                                                "the 3 genes", list(RATE_FUNCS)[1:]),
    (dict(total_detection_count=None), "total_detection_count holds 0 elements", list(RATE_FUNCS)[1:]),
    (dict(detection_rate=np.zeros((1, 3), np.float32)), r"detection_rate has shape \(1, 3\), smaller than the 2 "
                                                          r"cell types x 3 genes", RATE_FUNCS),
    (dict(detection_rate=None), r"detection_rate has shape \(0, 0\)", RATE_FUNCS),
    (dict(fold_change=np.zeros((2, 2), np.float32)), r"fold_change has shape \(2, 2\)", list(RATE_FUNCS)[1:]),
    (dict(fold_change=None), r"fold_change has shape \(0, 0\)", list(RATE_FUNCS)[1:]),
    (dict(is_pareto=np.zeros((2, 2), np.uint8)), r"is_pareto has shape \(2, 2\)", list(RATE_FUNCS)[2:]),
]


@pytest.mark.parametrize("changes,message,funcs", RATE_FAULTS)
def test_rates_refuse_short_arrays(gs, changes, message, funcs):
    for name in funcs:
        args = rate_args(**changes)
        args = {k: args[k] for k in RATE_FUNCS[name]}
        outs = {k: v.copy() for k, v in args.items() if k in ("detection_rate", "fold_change", "is_pareto")
                and v is not None}
        with pytest.raises(ValueError, match=message):
            getattr(gs, name)(**args)
        for k, v in outs.items():
            np.testing.assert_array_equal(args[k], v)


def test_rates_refuse_outputs_sharing_memory(gs):
    args = rate_args()
    args["fold_change"] = args["detection_rate"]
    with pytest.raises(ValueError, match="fold_change and detection_rate share memory"):
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(**args)
    args = rate_args()
    buf = np.zeros(6, np.uint32)
    buf[:] = 10
    args["detection_rate"] = buf.view(np.float32).reshape(2, 3)
    args["num_cells_per_cell_type"] = buf[:2]
    with pytest.raises(ValueError, match="detection_rate and num_cells_per_cell_type share memory"):
        gs.get_detection_rate(**{k: args[k] for k in RATE_FUNCS["get_detection_rate"]})


# ---------------------------------------------------------------------------
# Pareto front


def random_front_inputs(rng, n_types, n_genes, specials):
    levels = np.array([0.0, 0.1, 0.25, 0.5, 1.0], np.float32)
    rate = rng.choice(levels, (n_types, n_genes)).astype(np.float32)
    fold = rng.choice(np.array([0.5, 1.0, 2.0, 4.0], np.float32), (n_types, n_genes)).astype(np.float32)
    if specials:
        spots = rng.random((n_types, n_genes))
        rate[spots < 0.05] = np.nan
        fold[(spots > 0.05) & (spots < 0.1)] = np.nan
        fold[(spots > 0.1) & (spots < 0.15)] = np.inf
        rate[(spots > 0.15) & (spots < 0.18)] = -0.0
    flags = (rng.random((n_types, n_genes)) < 0.6).astype(np.uint8) * rng.choice([1, 2, 255], (n_types, n_genes))
    return rate, fold, flags.astype(np.uint8)


@pytest.mark.parametrize("specials", [False, True])
def test_pareto_front_matches_both_paths(gs, specials):
    rng = np.random.default_rng(11 + specials)
    rate, fold, flags = random_front_inputs(rng, 7, 40, specials)
    serial, parallel = ref_front_serial(rate, fold, flags), ref_front_parallel(rate, fold, flags)
    if specials:
        assert (serial != parallel).any()  # the two paths differ on such inputs
    out = flags.copy()
    gs.pareto_front(rate, fold, out, 1)
    np.testing.assert_array_equal(out, serial)
    for threads in (0, 2, 3, 7, 100, 2**32 - 1):
        out = flags.copy()
        gs.pareto_front(rate, fold, out, threads)
        np.testing.assert_array_equal(out, parallel, err_msg=f"threads={threads}")


@pytest.mark.parametrize("seed", range(4))
def test_pareto_front_many_flagged_genes(gs, seed):
    # long rows, mostly flagged, few distinct values: ties, NaN and
    # infinities everywhere
    rng = np.random.default_rng(100 + seed)
    rate, fold, flags = random_front_inputs(rng, 3, 150, specials=seed % 2 == 1)
    flags[:, rng.random(150) < 0.3] = 1
    out = flags.copy()
    gs.pareto_front(rate, fold, out, 1)
    np.testing.assert_array_equal(out, ref_front_serial(rate, fold, flags))
    out = flags.copy()
    gs.pareto_front(rate, fold, out, 3)
    np.testing.assert_array_equal(out, ref_front_parallel(rate, fold, flags))


def test_candidates_then_front_agree_on_both_paths(gs):
    rng = np.random.default_rng(3)
    count, total, cells, total_cells = random_counts(rng, 8, 300)
    cells[0] = 5
    shape = count.shape
    dr, fc, ip = np.empty(shape, np.float32), np.empty(shape, np.float32), np.empty(shape, np.uint8)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, total_cells, 0.05, 1.0, dr, fc,
                                                                ip, 4)
    expected = ref_front_parallel(dr, fc, ip)
    assert expected.sum() >= 8
    for threads in (1, 0, 4):
        out = ip.copy()
        gs.pareto_front(dr, fc, out, threads)
        np.testing.assert_array_equal(out, expected)


def front(gs, rate, fold, flags, threads):
    out = np.array([flags], np.uint8)
    gs.pareto_front(np.array([rate], np.float32), np.array([fold], np.float32), out, threads)
    return out[0].tolist()


@pytest.mark.parametrize("rate,fold,flags,serial,parallel", [
    ([0.3], [NAN], [2], [2], [2]),  # one gene: unchanged
    ([0.5, 0.5, 0.5], [2, 2, 2], [1, 1, 1], [0, 0, 1], [0, 0, 1]),  # identical: highest index stays
    ([0.5, 0.5], [2, 2], [1, 1], [0, 1], [0, 1]),
    ([0.5, 0.6], [2, 3], [1, 0], [1, 0], [0, 0]),  # dominated only by an unflagged gene
    ([0.5, 0.5], [2, 2], [1, 0], [1, 0], [0, 0]),  # equal to an unflagged gene of higher index
    ([0.5, 0.5], [2, 2], [0, 1], [0, 1], [0, 1]),  # ... of lower index: kept in both
    ([NAN, 0.5], [1, 1], [1, 1], [0, 1], [1, 1]),  # NaN rate: cleared by a fold change it does not exceed
    ([NAN, 0.5], [3, 1], [1, 1], [1, 0], [1, 1]),
    ([0.5, NAN, 0.4], [1, NAN, 2], [1, 1, 1], [0, 0, 1], [1, 1, 1]),  # NaN in both: clears those before it
    ([0.5, NAN], [1, NAN], [1, 1], [0, 1], [1, 1]),  # ... and survives when none follows
    ([0.4, 0.5], [INF, INF], [1, 1], [0, 1], [0, 1]),  # infinities are ordinary values
    ([0.5, 0.4], [INF, INF], [1, 1], [1, 0], [1, 0]),
    ([0.5, 0.5], [INF, INF], [7, 3], [0, 3], [0, 3]),
    ([0.9, 0.1, 0.5], [1, 9, 5], [1, 2, 255], [1, 2, 255], [1, 2, 255]),  # a front: bytes kept as they are
    ([-0.0, 0.0], [1, 1], [1, 1], [0, 1], [0, 1]),  # -0 equals 0
])
def test_worked_fronts(gs, rate, fold, flags, serial, parallel):
    assert front(gs, rate, fold, flags, 1) == serial
    for threads in (0, 2, 8):
        assert front(gs, rate, fold, flags, threads) == parallel


@pytest.mark.parametrize("shape", [(0, 4), (3, 0)])
@pytest.mark.parametrize("threads", [0, 1, 4])
def test_front_without_cell_types_or_genes(gs, shape, threads):
    gs.pareto_front(np.zeros(shape, np.float32), None, None, threads)


def test_front_refuses_bad_shapes_and_read_only(gs):
    rate = np.zeros((2, 3), np.float32)
    flags = np.ones((2, 3), np.uint8)
    with pytest.raises(ValueError, match=r"fold_change has shape \(2, 2\), smaller than the 2 cell types x 3 genes"):
        gs.pareto_front(rate, np.zeros((2, 2), np.float32), flags, 1)
    with pytest.raises(ValueError, match=r"is_pareto has shape \(1, 3\)"):
        gs.pareto_front(rate, rate.copy(), flags[:1], 2)
    with pytest.raises(ValueError, match=r"is_pareto has shape \(0, 0\)"):
        gs.pareto_front(rate, rate.copy(), None, 2)
    with pytest.raises(ValueError, match="is_pareto and detection_rate share memory"):
        gs.pareto_front(rate, rate.copy(), rate.reshape(-1).view(np.uint8)[:6].reshape(2, 3), 2)
    assert (flags == 1).all()
    ro = rate.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        gs.pareto_front(ro, rate, flags, 1)
    # wider tables are read and written over the block of detection_rate only
    wide_flags = np.ones((3, 5), np.uint8)
    gs.pareto_front(rate, np.zeros((3, 5), np.float32), wide_flags, 2)
    assert wide_flags[:2, :3].tolist() == [[0, 0, 1], [0, 0, 1]] and (wide_flags[2] == 1).all()
    assert (wide_flags[:, 3:] == 1).all()


# ---------------------------------------------------------------------------
# Argument binding


def test_argument_errors(gs, level):
    i32 = np.array([0, 1], np.int32)
    u32 = np.zeros(1, np.uint32)
    res = np.zeros((1, 1), np.uint32)
    with pytest.raises(TypeError, match="Expected at least 7 arguments, got 1"):
        gs.groupby_sum_csc(np.ones(1, np.float32))
    with pytest.raises(TypeError, match=r"groupby_sum_csr\(\) takes exactly 7 positional arguments \(6 given\)"):
        gs.groupby_sum_csr(np.ones(1, np.float32), i32, i32, u32, u32, res)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        gs.groupby_sum_csr(np.ones(1, np.float16), i32, i32, u32, u32, res, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const int' but got 'long'"):
        gs.groupby_sum_csc(np.ones(1, np.float32), i32, i32.astype(np.int64), i32, False, res, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'unsigned int' but got 'int'"):
        gs.groupby_sum_csr(np.ones(1, np.float32), i32, i32, u32, u32, res.view(np.int32), 1)
    with pytest.raises(ValueError, match="Buffer has wrong number of dimensions"):
        gs.get_detection_rate(u32, u32, u32, 1, np.zeros(1, np.float32), 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        gs.pareto_front(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32), np.zeros((1, 1), np.uint8), -1)
    with pytest.raises(TypeError, match=r"get_detection_rate\(\) got an unexpected keyword argument 'x'"):
        gs.get_detection_rate(x=1)
    # the flag masks take any one-byte type
    dr, fc = np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32)
    for dt in (np.bool_, np.int8, np.uint8):
        ip = np.zeros((1, 1), dt)
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            detection_count=np.array([[1]], np.uint32), total_detection_count=np.array([1], np.uint32),
            num_cells_per_cell_type=np.array([1], np.uint32), total_num_cells=2, min_detection_rate=0,
            min_fold_change=np.float64(-np.inf), detection_rate=dr, fold_change=fc, is_pareto=ip, num_threads=1)
        assert ip[0, 0] == 1
    try:
        gs.groupby_sum_csr(np.ones(1, np.float32), i32, i32, u32, np.array([2], np.uint32), res, 1)
    except ValueError as exc:
        names = [fr.name for fr in traceback.extract_tb(exc.__traceback__)]
        assert f"kelvo.{level}.grpstat.groupby_sum_csr" in names
    else:
        pytest.fail("no error")


def test_same_results_on_every_level():
    from conftest import SUPPORTED

    rng = np.random.default_rng(2)
    data, indices, indptr = random_sum_matrix(rng, 40, 20, np.float64, np.int32)
    gi, ge = random_group_lists(rng, 40, 6)
    count, total, cells, total_cells = random_counts(rng, 5, 50)
    results = []
    for level in SUPPORTED:
        gs = load(level, "grpstat")
        res = np.zeros((6, 20), np.uint32)
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, res, 3)
        dr, fc, ip = (np.zeros((5, 50), np.float32), np.zeros((5, 50), np.float32), np.zeros((5, 50), np.uint8))
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, total_cells, 0.1, 1.0, dr,
                                                                    fc, ip, 3)
        gs.pareto_front(dr, fc, ip, 3)
        results.append((res.tobytes(), dr.tobytes(), fc.tobytes(), ip.tobytes()))
    assert all(r == results[0] for r in results)


# ---------------------------------------------------------------------------
# Fuzzing


def sum_fuzz_calls(mod):
    rng = np.random.default_rng(0)
    calls = []
    for vt, it in [(np.float32, np.int32), (np.int64, np.int64), (np.uint32, np.int64), (np.float64, np.int32)]:
        data, indices, indptr = random_sum_matrix(rng, 12, 9, vt, it, special_rate=0.0)
        gi, ge = random_group_lists(rng, 12, 4)
        calls.append(fuzzing.Call(mod.groupby_sum_csr, dict(
            data=data, indices=indices, indptr=indptr, group_indices=gi, group_ends=ge,
            result=np.zeros((4, 9), np.uint32), num_threads=2), outputs=("result",)))
        data, indices, indptr = random_sum_matrix(rng, 9, 12, vt, it, special_rate=0.0)
        gm = rng.integers(-1, 4, 12).astype(np.int32)
        calls.append(fuzzing.Call(mod.groupby_sum_csc, dict(
            data=data, indices=indices, indptr=indptr, group_map=gm, has_missing=True,
            result=np.zeros((4, 9), np.uint32), num_threads=2), outputs=("result",)))
    count, total, cells, total_cells = random_counts(rng, 4, 10)
    shape = count.shape
    calls.append(fuzzing.Call(mod.get_detection_rate, dict(
        detection_count=count, total_detection_count=total, num_cells_per_cell_type=cells,
        total_num_cells=total_cells, detection_rate=np.zeros(shape, np.float32), num_threads=2),
        outputs=("detection_rate",)))
    calls.append(fuzzing.Call(mod.get_detection_rate_and_fold_change, dict(
        detection_count=count, total_detection_count=total, num_cells_per_cell_type=cells,
        total_num_cells=total_cells, detection_rate=np.zeros(shape, np.float32),
        fold_change=np.zeros(shape, np.float32), num_threads=2), outputs=("detection_rate", "fold_change")))
    calls.append(fuzzing.Call(mod.get_detection_rate_and_fold_change_and_pareto_candidates, dict(
        detection_count=count, total_detection_count=total, num_cells_per_cell_type=cells,
        total_num_cells=total_cells, min_detection_rate=0.1, min_fold_change=1.0,
        detection_rate=np.zeros(shape, np.float32), fold_change=np.zeros(shape, np.float32),
        is_pareto=np.zeros(shape, np.uint8), num_threads=2), outputs=("detection_rate", "fold_change", "is_pareto")))
    rate, fold, flags = random_front_inputs(rng, 4, 10, True)
    calls.append(fuzzing.Call(mod.pareto_front, dict(
        detection_rate=rate, fold_change=fold, is_pareto=flags, num_threads=2),
        outputs=("detection_rate", "fold_change", "is_pareto")))
    return calls



def test_fuzz_racing_writer(level):
    mod = load(level, "grpstat")
    fuzzing.race(fuzz_calls(mod) + sum_fuzz_calls(mod), seed=1313)
