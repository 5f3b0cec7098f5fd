"""grpstat: group-by counts of stored entries and float64 totals.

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

import numpy as np
import pytest

import fuzzing
from conftest import load

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
WORDS = {
    np.int32: "int",
    np.uint32: "unsigned int",
    np.int64: "long long",
    np.uint64: "unsigned long long",
    np.float32: "float",
    np.float64: "double",
}
TYPE_PAIRS = [(v, i) for v in VALUE_TYPES for i in INDEX_TYPES]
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
        total = np.full((num_groups + 1, ncols), -3.5)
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


def test_outputs_sharing_memory_with_inputs_are_refused(gs):
    buf = np.zeros(16, np.int32)
    indices = buf[:5]
    indices[:] = CSR["indices"]
    nnz = buf[4:10].view(np.uint32).reshape(2, 3)
    with pytest.raises(ValueError, match="^nnz and indices share memory"):
        gs.groupby_getnnz_csr(indices, np.array(CSR["indptr"], np.int32), np.array(CSR["group_indices"], np.uint32),
                              np.array(CSR["group_ends"], np.uint32), nnz, 1)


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
    fuzzing.fuzz(fuzz_calls(load(level, "grpstat")), seed=1313, count=2000)
