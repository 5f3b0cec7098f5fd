"""cellvet: per-cell metrics, mitochondrial masks and MALAT1 masks.

Every result is checked against a NumPy reference written here: each stored
value adds a uint32 amount (integers by their low 32 bits, floats truncated
through int64 with NaN/inf/out-of-range adding 0), totals wrap modulo 2**32,
and the fraction is float32(mt_sum) / float32(row_sum).
"""
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import fuzzing
from references import INDEX_TYPES, TYPE_PAIRS, VALUE_TYPES, WORDS, addends, random_compressed

THREADS = [0, 1, 2, 3, 1000]
MANY = 2**32 - 1


@pytest.fixture
def cv(level):
    return importlib.import_module(f"kelvo.{level}.cellvet")


# ---------------------------------------------------------------------------
# Reference


def reference(indptr, indices, data, mt_genes, num_cells, by_rows):
    """(num_counts, num_genes_per_cell, mito_fraction) of the matrix, whose
    major axis is cells (by_rows) or genes (compressed-column form)."""
    indptr = np.asarray(indptr, dtype=np.int64)
    nnz = int(indptr[-1]) if len(indptr) else 0
    major = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    minor = np.asarray(indices[:nnz], dtype=np.int64)
    cells, genes = (major, minor) if by_rows else (minor, major)
    a = addends(data[:nnz])
    is_mt = np.asarray(mt_genes).view(np.uint8)[genes] != 0
    tot = np.zeros(num_cells, np.uint64)
    mt = np.zeros(num_cells, np.uint64)
    cnt = np.zeros(num_cells, np.uint64)
    np.add.at(tot, cells, a)
    np.add.at(mt, cells, np.where(is_mt, a, 0).astype(np.uint64))
    np.add.at(cnt, cells, 1)
    tot = (tot & 0xFFFFFFFF).astype(np.uint32)
    mt = (mt & 0xFFFFFFFF).astype(np.uint32)
    with np.errstate(divide="ignore", invalid="ignore"):
        frac = mt.astype(np.float32) / tot.astype(np.float32)
    return tot, (cnt & 0xFFFFFFFF).astype(np.uint32), frac, mt


def reference_mask(tot, mt, limit):
    with np.errstate(divide="ignore", invalid="ignore"):
        frac = mt.astype(np.float32) / tot.astype(np.float32)
    return ((tot != 0) & (frac <= np.float32(limit))).astype(np.uint8)


SPECIALS = {
    np.int32: [-1, -5, 5, 2**31 - 1, -(2**31), 0],
    np.uint32: [2**32 - 1, 1, 0, 2**31],
    np.int64: [2**32 + 3, 2**32, -1, -(2**40) + 7, 2**63 - 1, -(2**63)],
    np.uint64: [2**64 - 1, 2**32, 2**32 + 5, 2**63],
    np.float32: [2.9, -0.5, -1.5, -2.9, 3e9, np.nan, np.inf, -np.inf, 1e30, 0.0, -0.0, 0.999, 2.0**40,
                 2.0**62, 2.0**63, -(2.0**63), 5e9],
    np.float64: [2.9, -0.5, -1.5, 3e9, np.nan, np.inf, -np.inf, 1e300, 0.0, 2.0**63 - 1024, 2.0**63,
                 -(2.0**63), -(2.0**63) - 4096, 1.5e19, 4294967296.7],
}


def random_csr(rng, n_rows, n_cols, vt, it, max_len=12, special_rate=0.15):
    data, indices, indptr = random_compressed(rng, n_rows, n_cols, vt, it, SPECIALS[vt], max_len, special_rate)
    return indptr, indices, data


def to_csc(indptr, indices, data, n_cols):
    it = indptr.dtype
    n_rows = len(indptr) - 1
    rows = np.repeat(np.arange(n_rows), np.diff(indptr.astype(np.int64)))
    order = np.argsort(indices, kind="stable")
    c_indptr = np.zeros(n_cols + 1, np.int64)
    np.cumsum(np.bincount(indices, minlength=n_cols), out=c_indptr[1:])
    return c_indptr.astype(it), rows[order].astype(it), data[order]


def run_metrics(fn, indptr, indices, data, mt, num_cells, threads, fill=7):
    out_c = np.full(num_cells, fill, np.uint32)
    out_g = np.full(num_cells, fill, np.uint32)
    out_f = np.full(num_cells, fill, np.float32)
    assert fn(data, indices, indptr, mt, out_c, out_g, out_f, threads) is None
    return out_c, out_g, out_f


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


def check_metrics_and_mask(cv, by_rows, indptr, indices, data, mt, n_cells, threads, want):
    """Both metrics and the 0.3 mito mask of one layout against the reference."""
    tot, cnt, frac, mts = want
    metrics, mito_mask = ((cv.cellvet_metrics_csr, cv.mito_mask_csr) if by_rows
                          else (cv.cellvet_metrics_csc, cv.mito_mask_csc))
    got = run_metrics(metrics, indptr, indices, data, mt, n_cells, threads)
    np.testing.assert_array_equal(got[0], tot)
    np.testing.assert_array_equal(got[1], cnt)
    np.testing.assert_array_equal(bits(got[2]), bits(frac))
    mask = np.full(n_cells, 9, np.uint8)
    mito_mask(data, indices, indptr, mt, 0.3, mask, threads)
    np.testing.assert_array_equal(mask, reference_mask(tot, mts, 0.3))


# ---------------------------------------------------------------------------
# Module shape


def test_module_functions_and_variants(cv, level):
    assert importlib.import_module(f"kelvo.{level}.cellvet") is cv
    assert cv.__test__ == {}
    assert not any(getattr(cv, a) is np for a in dir(cv))
    keys2 = [f"{WORDS[v]}|{WORDS[i]}" for v, i in TYPE_PAIRS]
    for name in ("malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan"):
        fn = getattr(cv, name)
        assert fn.__name__ == name
        assert list(fn.__signatures__) == ["int", "long long"]
        for w in ("int", "long long"):
            assert fn[w].__qualname__ == f"{name}[const {w}[::1],const {w}[::1],{w}]"
    for name in ("mito_mask_csr", "mito_mask_csc", "cellvet_metrics_csr", "cellvet_metrics_csc"):
        fn = getattr(cv, name)
        assert list(fn.__signatures__) == keys2
        for v, i in TYPE_PAIRS:
            q = f"{name}[const {WORDS[v]}[::1],const {WORDS[i]}[::1],const {WORDS[i]}[::1]]"
            assert fn[WORDS[v], WORDS[i]].__qualname__ == q
            assert fn[f"{WORDS[v]}|{WORDS[i]}"] is fn.__signatures__[f"{WORDS[v]}|{WORDS[i]}"]
    assert cv.malat1_mask_csr["long long"].__qualname__ == (
        "malat1_mask_csr[const long long[::1],const long long[::1],long long]")


# ---------------------------------------------------------------------------
# Metrics and masks against the reference, every variant and thread count


@pytest.mark.parametrize("vt,it", TYPE_PAIRS, ids=[f"{WORDS[v]}|{WORDS[i]}" for v, i in TYPE_PAIRS])
def test_metrics_and_masks_match_reference(cv, vt, it):
    rng = np.random.default_rng(VALUE_TYPES.index(vt) * 2 + INDEX_TYPES.index(it))
    n_cells, n_genes = 97, 40
    indptr, indices, data = random_csr(rng, n_cells, n_genes, vt, it, max_len=30)
    c_indptr, c_indices, c_data = to_csc(indptr, indices, data, n_genes)
    mt = np.zeros(n_genes, np.uint8)
    mt[rng.choice(n_genes, 8, replace=False)] = rng.choice([1, 2, 255], 8)
    tot, cnt, frac, mts = reference(indptr, indices, data, mt, n_cells, by_rows=True)
    # the compressed-column reference sees the same cells
    tot2, cnt2, _, _ = reference(c_indptr, c_indices, c_data, mt, n_cells, by_rows=False)
    np.testing.assert_array_equal(tot, tot2)
    np.testing.assert_array_equal(cnt, cnt2)

    first = None
    for threads in THREADS + [MANY]:
        got_r = run_metrics(cv.cellvet_metrics_csr, indptr, indices, data, mt, n_cells, threads)
        got_c = run_metrics(cv.cellvet_metrics_csc, c_indptr, c_indices, c_data, mt, n_cells, threads)
        np.testing.assert_array_equal(got_r[0], tot)
        np.testing.assert_array_equal(got_r[1], cnt)
        np.testing.assert_array_equal(got_r[2], frac)
        for a, b in zip(got_r, got_c):  # bit-identical across the two forms
            np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))
        if first is None:
            first = got_r
        for a, b in zip(got_r, first):  # and across thread counts
            np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))

        if threads not in (0, 3, 1000):
            continue
        for limit in (0.0, 0.1, 0.5, 1.0, -0.0, -0.01, np.inf, -np.inf, np.nan):
            want = reference_mask(tot, mts, limit)
            m_r = np.full(n_cells, 9, np.uint8)
            m_c = np.full(n_cells, 9, np.uint8)
            assert cv.mito_mask_csr(data, indices, indptr, mt, limit, m_r, threads) is None
            assert cv.mito_mask_csc(c_data, c_indices, c_indptr, mt, limit, m_c, threads) is None
            np.testing.assert_array_equal(m_r, want)
            np.testing.assert_array_equal(m_c, want)


@pytest.mark.parametrize("share", [0.0, 0.055, 0.5, 1.0])
@pytest.mark.parametrize("it", INDEX_TYPES)
def test_flagged_share_in_long_rows(cv, share, it):
    """Rows of 16 to 100 entries, so that most entries go through the blocks
    of 16, with any share of flagged genes marked by any nonzero byte."""
    rng = np.random.default_rng([int(share * 1000), INDEX_TYPES.index(it)])
    n_cells, n_genes = 64, 700
    lengths = rng.integers(16, 101, n_cells)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(it)
    indices = rng.integers(0, n_genes, int(indptr[-1])).astype(it)
    data = rng.integers(0, 1000, len(indices)).astype(np.float32)
    mt = np.where(rng.random(n_genes) < share, rng.integers(1, 256, n_genes), 0).astype(np.uint8)
    tot, cnt, frac, mts = reference(indptr, indices, data, mt, n_cells, by_rows=True)
    for threads in (1, 3):
        check_metrics_and_mask(cv, True, indptr, indices, data, mt, n_cells, threads, (tot, cnt, frac, mts))


@pytest.mark.parametrize("share", [0.0, 0.055, 0.5, 1.0])
@pytest.mark.parametrize("it", INDEX_TYPES)
def test_flagged_share_in_long_columns(cv, share, it):
    """Gene columns of 0 to 60 entries, unsorted and with repeated cells, with
    addends large enough that totals wrap, and any share of flagged genes: a
    thread may see only flagged genes, only unflagged ones or both."""
    rng = np.random.default_rng([int(share * 1000), INDEX_TYPES.index(it), 7])
    n_cells, n_genes = 50, 300
    lengths = rng.integers(0, 61, n_genes)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(it)
    indices = rng.integers(0, n_cells, int(indptr[-1])).astype(it)
    data = rng.choice([1.0, 7.0, 3e9, 4e9], len(indices)).astype(np.float32)
    mt = np.where(rng.random(n_genes) < share, rng.integers(1, 256, n_genes), 0).astype(np.uint8)
    tot, cnt, frac, mts = reference(indptr, indices, data, mt, n_cells, by_rows=False)
    for threads in (1, 2, 3, 8, 1000):
        check_metrics_and_mask(cv, False, indptr, indices, data, mt, n_cells, threads, (tot, cnt, frac, mts))


@pytest.mark.parametrize("order", ["ascending", "any"])
@pytest.mark.parametrize("it", INDEX_TYPES)
def test_sparse_columns_over_many_cells(cv, it, order):
    """Fewer entries than cells, over enough cells that the threads split the
    cells rather than the gene columns: each thread keeps only its own cells'
    entries (found by halving when every column's cells ascend), including
    the last cells of a block and cells stored twice in a column; a bad cell
    number in the last column stops every thread with nothing written."""
    rng = np.random.default_rng([11, INDEX_TYPES.index(it)])
    n_cells, n_genes = 600_000, 400
    lengths = rng.integers(0, 1_200, n_genes)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(it)
    nnz = int(indptr[-1])
    indices = rng.integers(0, n_cells, nnz).astype(it)
    indices[:64] = indices[64:128] = np.arange(n_cells - 64, n_cells)  # block ends, twice in one column
    data = rng.choice([1.0, 2.9, 3e9, 4e9, -1.5, np.nan], nnz).astype(np.float32)
    if order == "ascending":
        by_column = np.lexsort((indices, np.repeat(np.arange(n_genes), lengths)))
        indices, data = indices[by_column], data[by_column]
    mt = np.where(rng.random(n_genes) < 0.1, rng.integers(1, 256, n_genes), 0).astype(np.uint8)
    mt[0] = 1
    tot, cnt, frac, mts = reference(indptr, indices, data, mt, n_cells, by_rows=False)
    for threads in (1, 2, 3, 8):
        check_metrics_and_mask(cv, False, indptr, indices, data, mt, n_cells, threads, (tot, cnt, frac, mts))
    indices[-2] = n_cells
    outs = np.full(n_cells, 7, np.uint32), np.full(n_cells, 7, np.uint32), np.full(n_cells, 7, np.float32)
    mask = np.full(n_cells, 9, np.uint8)
    for threads in (2, 5):
        with pytest.raises(ValueError, match=f"cell number {n_cells} in indices is out of range"):
            cv.cellvet_metrics_csc(data, indices, indptr, mt, *outs, threads)
        with pytest.raises(ValueError, match=f"cell number {n_cells} in indices is out of range"):
            cv.mito_mask_csc(data, indices, indptr, mt, 0.3, mask, threads)
    assert all((o == 7).all() for o in outs) and (mask == 9).all()


@pytest.mark.parametrize("it", INDEX_TYPES)
@pytest.mark.parametrize("bad", [3, -1, 2**31 - 1, -(2**31)])
def test_gene_number_out_of_range_at_each_block_lane(cv, it, bad):
    n_genes = 3
    for pos in range(32):
        indices = np.zeros(40, it)
        indices[pos] = bad
        indptr = np.array([0, 40], it)
        out = (np.zeros(1, np.uint32), np.zeros(1, np.uint32), np.zeros(1, np.float32))
        with pytest.raises(ValueError, match=rf"indices\[{pos}\] = {bad} is out of range for mt_genes"):
            cv.cellvet_metrics_csr(np.ones(40, np.float32), indices, indptr, np.ones(n_genes, np.uint8), *out, 1)


def test_unbalanced_rows_and_few_entries(cv):
    """Long and empty rows side by side, and fewer stored entries than threads."""
    rng = np.random.default_rng(5)
    lengths = np.array([0, 0, 500, 1, 0, 0, 3, 900, 0, 2] * 300)  # enough work for many shares
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    nnz = int(indptr[-1])
    n_genes = 300
    indices = rng.integers(0, n_genes, nnz).astype(np.int64)
    data = rng.integers(0, 5, nnz).astype(np.float32)
    mt = (rng.random(n_genes) < 0.05).astype(np.bool_)
    n_cells = len(lengths)
    tot, cnt, frac, mts = reference(indptr, indices, data, mt, n_cells, by_rows=True)
    c = to_csc(indptr, indices, data, n_genes)
    for threads in (2, 7, 64, 5000):
        got = run_metrics(cv.cellvet_metrics_csr, indptr, indices, data, mt, n_cells, threads)
        got_c = run_metrics(cv.cellvet_metrics_csc, c[0], c[1], c[2], mt, n_cells, threads)
        for a, b in zip((tot, cnt, frac), got):
            np.testing.assert_array_equal(a, b)
        for a, b in zip(got, got_c):
            np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))
    # three entries over many rows: q = 0, the last share holds every row
    indptr = np.array([0, 1, 1, 2, 2, 2, 3, 3], np.int32)
    indices = np.array([0, 1, 0], np.int32)
    data = np.array([4, 6, 8], np.uint32)
    mt = np.array([1, 0], np.uint8)
    for threads in (1, 4, 7, 100):
        c, g, f = run_metrics(cv.cellvet_metrics_csr, indptr, indices, data, mt, 7, threads)
        np.testing.assert_array_equal(c, [4, 0, 6, 0, 0, 8, 0])
        np.testing.assert_array_equal(g, [1, 0, 1, 0, 0, 1, 0])
        np.testing.assert_array_equal(f, np.array([1, np.nan, 0, np.nan, np.nan, 1, np.nan], np.float32))


# ---------------------------------------------------------------------------
# Hand-checked cases


def one_row(cv, values, mt_flags, vt, threads=1, it=np.int32):
    """Metrics of one cell whose entries lie in genes 0..k-1 (both forms)."""
    k = len(values)
    data = np.array(values, dtype=vt)
    mt = np.array(mt_flags, np.uint8)
    indptr = np.array([0, k], it)
    indices = np.arange(k, dtype=it)
    r = run_metrics(cv.cellvet_metrics_csr, indptr, indices, data, mt, 1, threads)
    c_indptr = np.arange(k + 1, dtype=it)
    c_indices = np.zeros(k, it)
    for t in (1, 2):
        c = run_metrics(cv.cellvet_metrics_csc, c_indptr, c_indices, data, mt, 1, t)
        for a, b in zip(r, c):
            assert a.view(np.uint32)[0] == b.view(np.uint32)[0]
    return int(r[0][0]), int(r[1][0]), float(r[2][0])


@pytest.mark.parametrize(
    "values,mt_flags,vt,total,fraction",
    [
        ([2.9, -0.5, -1.5, 3e9], [0, 0, 0, 0], np.float32, (2 + 0 + (2**32 - 1) + 3_000_000_000) % 2**32, 0.0),
        ([2.9, -2.9], [0, 0], np.float32, 0, np.nan),
        ([np.nan, np.inf, -np.inf, 5.0], [1, 1, 1, 0], np.float64, 5, 0.0),
        ([4294967295, 1], [1, 0], np.uint32, 0, np.inf),
        ([-1, 2], [1, 0], np.int32, 1, float(np.float32(2**32 - 1))),
        ([5, -5], [1, 0], np.int32, 0, np.inf),
        ([2**32 + 5, 2**32], [0, 0], np.int64, 5, 0.0),
        ([2**64 - 1], [0], np.uint64, 2**32 - 1, 0.0),
        ([1, 2**24], [2, 0], np.uint32, 2**24 + 1, 2.0**-24),
        ([0, 0, 0], [1, 0, 0], np.int32, 0, np.nan),
        ([7, 3], [255, 0], np.int64, 10, float(np.float32(7) / np.float32(10))),
    ],
)
def test_worked_metrics(cv, values, mt_flags, vt, total, fraction):
    tot, cnt, frac = one_row(cv, values, mt_flags, vt)
    assert tot == total
    assert cnt == len(values)
    if np.isnan(fraction):
        assert np.isnan(frac)
    else:
        assert frac == fraction


@pytest.mark.parametrize(
    "mt_sum,row_sum,limit,passes",
    [
        (7, 10, 0.7, 1),  # float32 7/10 equals float32 0.7
        (1, 4, 0.25, 1),
        (1, 4, 0.24, 0),
        (1, 3, 0.3333333333, 1),
        (0, 5, 0.0, 1),
        (0, 5, -0.0, 1),
        (0, 5, -1e-9, 0),
        (3, 5, np.inf, 1),
        (0, 5, -np.inf, 0),
        (0, 5, np.nan, 0),
        (5, 5, np.nan, 0),
        (0, 0, np.inf, 0),
    ],
)
def test_hand_checked_masks(cv, mt_sum, row_sum, limit, passes):
    """Two genes (0 mitochondrial); two cells: cell 0 carries the case, cell 1
    is empty; each entry split over both genes as mt_sum and row_sum - mt_sum."""
    indptr = np.array([0, 2, 2], np.int64)
    indices = np.array([0, 1], np.int64)
    data = np.array([mt_sum, row_sum - mt_sum], np.float64)
    mt = np.array([True, False])
    c_indptr = np.array([0, 1, 2], np.int64)
    c_indices = np.array([0, 0], np.int64)
    for threads in (1, 2, 8):
        m = np.full(2, 9, np.uint8)
        cv.mito_mask_csr(data, indices, indptr, mt, limit, m, threads)
        np.testing.assert_array_equal(m, [passes, 0])
        m = np.full(2, 9, np.uint8)
        cv.mito_mask_csc(data, c_indices, c_indptr, mt, limit, m, threads)
        np.testing.assert_array_equal(m, [passes, 0])


def test_wrapped_totals_in_masks(cv):
    # 4294967295 + 1 wraps to 0: dropped; 4294967295 (mt) + 2 gives total 1
    # and a fraction of about 4.3e9
    indptr = np.array([0, 2, 4], np.int32)
    indices = np.array([0, 1, 0, 1], np.int32)
    data = np.array([4294967295, 1, 4294967295, 2], np.uint32)
    mt = np.array([1, 0], np.int8)
    for threads in (1, 2):
        m = np.full(2, 9, np.uint8)
        cv.mito_mask_csr(data, indices, indptr, mt, 1e9, m, threads)
        np.testing.assert_array_equal(m, [0, 0])
        cv.mito_mask_csr(data, indices, indptr, mt, 5e9, m, threads)
        np.testing.assert_array_equal(m, [0, 1])
        # same bits through int32 data give the same masks
        cv.mito_mask_csr(data.view(np.int32), indices, indptr, mt, 5e9, m, threads)
        np.testing.assert_array_equal(m, [0, 1])


def test_mt_genes_dtypes_and_readonly(cv):
    indptr = np.array([0, 2], np.int32)
    indices = np.array([0, 1], np.int32)
    data = np.array([1, 3], np.int32)
    for mt in (np.array([True, False]), np.array([2, 0], np.int8), np.array([255, 0], np.uint8)):
        c, g, f = run_metrics(cv.cellvet_metrics_csr, indptr, indices, data, mt, 1, 1)
        assert f[0] == np.float32(0.25)
    ro = np.array([1, 0], np.uint8)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        run_metrics(cv.cellvet_metrics_csr, indptr, indices, data, ro, 1, 1)
    with pytest.raises(ValueError):
        cv.mito_mask_csc(data, indices, indptr, ro, 0.5, np.zeros(2, np.uint8), 1)
    # read-only inputs are fine
    for a in (indptr, indices, data):
        a.flags.writeable = False
    c, g, f = run_metrics(cv.cellvet_metrics_csr, indptr, indices, data, np.array([1, 0], np.uint8), 1, 2)
    assert c[0] == 4


# ---------------------------------------------------------------------------
# No rows, no genes, no cells, empty indptr


@pytest.mark.parametrize("indptr", [np.array([0], np.int32), np.array([], np.int32), None],
                         ids=["no-rows", "empty-indptr", "none-indptr"])
@pytest.mark.parametrize("threads", [0, 1, 2, 1000])
def test_csr_without_rows(cv, indptr, threads):
    e = np.array([], np.int32)
    out_u = np.full(3, 7, np.uint32)
    out_f = np.full(3, 7, np.float32)
    mask = np.full(3, 9, np.uint8)
    assert cv.cellvet_metrics_csr(e, e, indptr, e.view(np.uint8), out_u, out_u, out_f, threads) is None
    assert cv.mito_mask_csr(e, e, indptr, None, 0.5, mask, threads) is None
    assert cv.malat1_mask_csr(e, indptr, 3, mask, threads) is None
    assert cv.malat1_mask_csr_scan(e, indptr, 3, mask, threads) is None
    assert cv.malat1_mask_csr_check(e, indptr, 3, mask, threads) == (True, True)
    assert (out_u == 7).all() and (out_f == 7).all() and (mask == 9).all()
    # None everywhere works too
    assert cv.cellvet_metrics_csr(e, e, indptr, None, None, None, None, threads) is None


@pytest.mark.parametrize("indptr", [np.array([0], np.int64), np.array([], np.int64), None],
                         ids=["no-genes", "empty-indptr", "none-indptr"])
@pytest.mark.parametrize("threads", [0, 1, 2, 1000])
def test_csc_without_genes(cv, indptr, threads):
    e = np.array([], np.int64)
    d = np.array([], np.float32)
    c, g, f = run_metrics(cv.cellvet_metrics_csc, indptr, e, d, None, 4, threads)
    np.testing.assert_array_equal(c, 0)
    np.testing.assert_array_equal(g, 0)
    assert np.isnan(f).all()
    mask = np.full(4, 9, np.uint8)
    cv.mito_mask_csc(d, e, indptr, None, 0.5, mask, threads)
    np.testing.assert_array_equal(mask, 0)
    # and without cells: the serial path refuses the empty work buffer
    with pytest.raises(ValueError, match="NULL pointer"):
        cv.cellvet_metrics_csc(d, e, indptr, None, None, None, None, threads)
    with pytest.raises(ValueError, match="NULL pointer"):
        cv.mito_mask_csc(d, e, indptr, None, 0.5, None, threads)


def test_csc_without_cells(cv):
    indptr = np.zeros(4, np.int32)  # three empty genes
    e = np.array([], np.int32)
    d = np.array([], np.uint64)
    mt = np.zeros(3, np.uint8)
    for threads in (0, 1):
        with pytest.raises(ValueError, match="NULL pointer"):
            cv.cellvet_metrics_csc(d, e, indptr, mt, None, None, None, threads)
        with pytest.raises(ValueError, match="NULL pointer"):
            cv.mito_mask_csc(d, e, indptr, mt, 0.5, np.zeros(0, np.uint8), threads)
    for threads in (2, 3, 50):
        assert cv.cellvet_metrics_csc(d, e, indptr, mt, None, None, None, threads) is None
        assert cv.mito_mask_csc(d, e, indptr, mt, 0.5, np.zeros(0, np.uint8), threads) is None
    # one gene is serial whatever num_threads asks
    with pytest.raises(ValueError, match="NULL pointer"):
        cv.mito_mask_csc(d, e, np.zeros(2, np.int32), mt, 0.5, None, 8)


# ---------------------------------------------------------------------------
# Out-of-range cell numbers and too-short arrays


@pytest.mark.parametrize("form", ["csr", "csc"])
def test_bad_number_in_a_later_share(cv, form):
    """A matrix with work for several shares and one bad gene (cell) number
    in its last row (column): the region's error reaches the caller and no
    output is written by the column form."""
    rng = np.random.default_rng(8)
    n_major, n_minor, per = 400, 2000, 500
    indptr = np.arange(n_major + 1, dtype=np.int64) * per
    indices = rng.integers(0, n_minor, n_major * per).astype(np.int64)
    indices[-3] = n_minor + 1
    data = np.ones(len(indices), np.float32)
    n_genes, n_cells = (n_minor, n_major) if form == "csr" else (n_major, n_minor)
    mt = np.zeros(n_genes, np.uint8)
    outs = np.full(n_cells, 7, np.uint32), np.full(n_cells, 7, np.uint32), np.full(n_cells, 7, np.float32)
    fn = getattr(cv, f"cellvet_metrics_{form}")
    for threads in (2, 5):
        with pytest.raises(ValueError, match="out of range"):
            fn(data, indices, indptr, mt, *outs, threads)
    if form == "csc":
        assert all((o == 7).all() for o in outs)


@pytest.mark.parametrize("bad", [5, 6, -1, 2**40])
@pytest.mark.parametrize("threads", [1, 3])
def test_csc_cell_number_out_of_range(cv, bad, threads):
    it = np.int32 if -(2**31) <= bad < 2**31 else np.int64
    indptr = np.array([0, 2, 3, 5], it)
    indices = np.array([0, 4, 1, bad, 2], it)
    data = np.ones(5, np.float32)
    mt = np.array([1, 0, 0], np.uint8)
    mask = np.full(5, 9, np.uint8)
    with pytest.raises(ValueError, match="out of range for 5 cells"):
        cv.mito_mask_csc(data, indices, indptr, mt, 0.5, mask, threads)
    assert (mask == 9).all()
    out_c, out_g, out_f = np.full(5, 7, np.uint32), np.full(5, 7, np.uint32), np.full(5, 7, np.float32)
    with pytest.raises(ValueError, match="out of range for 5 cells"):
        cv.cellvet_metrics_csc(data, indices, indptr, mt, out_c, out_g, out_f, threads)
    assert (out_c == 7).all() and (out_g == 7).all() and (out_f == 7).all()
    # cells present only in the outputs: with cells in range it all works
    indices[3] = 3
    cv.mito_mask_csc(data, indices, indptr, mt, 0.5, mask, threads)
    np.testing.assert_array_equal(mask, [0, 1, 1, 1, 0])


def test_short_arrays_are_refused(cv):
    indptr = np.array([0, 1, 2, 3], np.int32)
    indices = np.array([0, 1, 0], np.int32)
    data = np.ones(3, np.int32)
    mt = np.array([1, 0], np.uint8)
    u3, u2, f3, f2 = (np.zeros(3, np.uint32), np.zeros(2, np.uint32), np.zeros(3, np.float32),
                      np.zeros(2, np.float32))
    for threads in (1, 2):
        for args in ((u2, u3, f3), (u3, u2, f3), (u3, u3, f2)):
            with pytest.raises(ValueError, match="fewer than the 3 rows"):
                cv.cellvet_metrics_csr(data, indices, indptr, mt, *args, threads)
        with pytest.raises(ValueError, match="mito_mask holds 2 elements"):
            cv.mito_mask_csr(data, indices, indptr, mt, 0.5, np.zeros(2, np.uint8), threads)
        for fn in (cv.malat1_mask_csr, cv.malat1_mask_csr_scan, cv.malat1_mask_csr_check):
            with pytest.raises(ValueError, match="MALAT1_mask holds 2 elements"):
                fn(indices, indptr, 0, np.zeros(2, np.uint8), threads)
        # compressed-column: outputs shorter than num_counts, mt_genes shorter than the genes
        with pytest.raises(ValueError, match="num_genes_per_cell holds 2"):
            cv.cellvet_metrics_csc(data, indices, indptr, np.ones(3, np.uint8), u3, u2, f3, threads)
        with pytest.raises(ValueError, match="mito_fraction holds 2"):
            cv.cellvet_metrics_csc(data, indices, indptr, np.ones(3, np.uint8), u3, u3, f2, threads)
        with pytest.raises(ValueError, match="mt_genes holds 2 elements, fewer than the 3 gene columns"):
            cv.cellvet_metrics_csc(data, indices, indptr, mt, u3, u3, f3, threads)
        with pytest.raises(ValueError, match="mt_genes holds 2 elements"):
            cv.mito_mask_csc(data, indices, indptr, mt, 0.5, np.zeros(3, np.uint8), threads)
    # longer outputs are fine and their tail is left alone
    out = np.full(5, 7, np.uint32)
    cv.cellvet_metrics_csr(data, indices, indptr, mt, out, np.zeros(5, np.uint32), np.zeros(5, np.float32), 2)
    np.testing.assert_array_equal(out, [1, 1, 1, 7, 7])


# ---------------------------------------------------------------------------
# MALAT1 masks


def malat1_reference(indptr, indices, target):
    lb, scan = [], []
    canonical = sorted_ = True
    for r in range(len(indptr) - 1):
        s, e = int(indptr[r]), int(indptr[r + 1])
        row = [int(x) for x in indices[s:e]]
        first, count = s, e - s
        while count > 0:  # lower-bound search as the function does it
            half = count // 2
            if int(indices[first + half]) < target:
                first += half + 1
                count -= half + 1
            else:
                count = half
        lb.append(int(first != e and int(indices[first]) == target))
        scan.append(int(target in row))
        for a, b in zip(row, row[1:]):
            canonical &= a < b
            sorted_ &= a <= b
    return np.array(lb, np.uint8), np.array(scan, np.uint8), (canonical, sorted_)


def run_malat1(cv, indices, indptr, target, threads):
    n = len(indptr) - 1
    out = []
    for fn in (cv.malat1_mask_csr, cv.malat1_mask_csr_scan, cv.malat1_mask_csr_check):
        m = np.full(n, 9, np.uint8)
        res = fn(indices, indptr, target, m, threads)
        out.append(m)
        if fn is cv.malat1_mask_csr_check:
            flags = res
        else:
            assert res is None
    return out[0], out[1], out[2], flags


@pytest.mark.parametrize(
    "rows,target,lb,scan,flags",
    [
        ([[2, 7, 9]], 7, [1], [1], (True, True)),
        ([[2, 7, 7, 9]], 7, [1], [1], (False, True)),
        ([[5, 3]], 3, [0], [1], (False, False)),
        ([[4, 4]], 4, [1], [1], (False, True)),
        ([[-1, 5]], 5, [1], [1], (True, True)),
        ([[], [7, 8], [1, 7]], 7, [0, 1, 1], [0, 1, 1], (True, True)),
        ([[1, 2, 3], [0, 5]], 3, [1, 0], [1, 0], (True, True)),  # row start below previous row end
        ([[1, 2], [3]], -2, [0, 0], [0, 0], (True, True)),
        ([[1, 2], [3]], 9, [0, 0], [0, 0], (True, True)),
    ],
)
@pytest.mark.parametrize("it", INDEX_TYPES)
def test_malat1_worked(cv, rows, target, lb, scan, flags, it):
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(it)
    indices = np.array([x for r in rows for x in r], it)
    for threads in (0, 1, 2, 7):
        m_lb, m_scan, m_check, got_flags = run_malat1(cv, indices, indptr, target, threads)
        np.testing.assert_array_equal(m_lb, lb)
        np.testing.assert_array_equal(m_scan, scan)
        np.testing.assert_array_equal(m_check, scan)
        assert got_flags == flags


@pytest.mark.parametrize("it", INDEX_TYPES)
def test_malat1_random(cv, it):
    rng = np.random.default_rng(11)
    n = 300
    lengths = rng.integers(0, 20, n)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(it)
    parts = [np.sort(rng.choice(40, k, replace=False)) for k in lengths]
    # the second half of the rows unsorted or with repeats here and there
    for r in range(n // 2, n, 9):
        if len(parts[r]) > 1:
            parts[r] = rng.permutation(parts[r])
    for r in range(n // 2 + 4, n, 13):
        if len(parts[r]) > 1:
            parts[r][1] = parts[r][0]
    indices = np.concatenate(parts).astype(it)
    for target in (0, 17, 39):
        lb, scan, flags = malat1_reference(indptr, indices, target)
        for threads in THREADS:
            got = run_malat1(cv, indices, indptr, target, threads)
            np.testing.assert_array_equal(got[0], lb)
            np.testing.assert_array_equal(got[1], scan)
            np.testing.assert_array_equal(got[2], scan)
            assert got[3] == flags
    # sorted first half only: flags stay true
    half = int(indptr[n // 2])
    _, _, _, flags = run_malat1(cv, indices[:half], indptr[: n // 2 + 1], 3, 4)
    assert flags == (True, True)


@pytest.mark.parametrize("fault, flags", [(None, (True, True)), ("first row swapped", (False, False)),
                                          ("middle repeat", (False, True)), ("last row swapped", (False, False))])
def test_malat1_check_flags_from_every_share(cv, fault, flags):
    """Enough rows for a team: one row out of order, wherever it lies, clears
    the flags whatever the thread count."""
    rng = np.random.default_rng(1)
    n, per = 100_000, 20
    rows = np.sort(rng.integers(0, 10**6, (n, per)), axis=1) + np.arange(per)  # strictly ascending
    if fault == "first row swapped":
        rows[0, [0, 1]] = rows[0, [1, 0]]
    elif fault == "middle repeat":
        rows[n // 2, 5] = rows[n // 2, 4]
    elif fault == "last row swapped":
        rows[-1, [3, 4]] = rows[-1, [4, 3]]
    indices = rows.ravel().astype(np.int32)
    indptr = np.arange(0, n * per + 1, per).astype(np.int32)
    for threads in (1, 3, 8):
        mask = np.empty(n, np.uint8)
        assert cv.malat1_mask_csr_check(indices, indptr, int(indices[7]), mask, threads) == flags


@pytest.mark.parametrize("lengths", [(0, 3), (30, 300)], ids=["short rows", "long rows"])
@pytest.mark.parametrize("it", INDEX_TYPES)
def test_malat1_short_and_long_rows(cv, lengths, it):
    """Rows of a few entries (mostly searched from the matches) and rows of
    many vector blocks, the gene at every position of a block and in the
    tail, some rows out of order."""
    rng = np.random.default_rng(5)
    n = 2000 if lengths[1] < 10 else 200
    lens = rng.integers(lengths[0], lengths[1] + 1, n)
    parts = [np.sort(rng.choice(400, k, replace=False)) for k in lens]
    for r in range(3, n, 7):
        parts[r] = rng.permutation(parts[r])
    indptr = np.concatenate([[0], np.cumsum(lens)]).astype(it)
    indices = np.concatenate(parts).astype(it)
    for target in (0, 150, 399, 1000):
        lb, scan, flags = malat1_reference(indptr, indices, target)
        assert 0 < scan.sum() < n or target == 1000
        for threads in (1, 3, 7):
            got = run_malat1(cv, indices, indptr, target, threads)
            np.testing.assert_array_equal(got[0], lb)
            np.testing.assert_array_equal(got[1], scan)
            np.testing.assert_array_equal(got[2], scan)
            assert got[3] == flags


# ---------------------------------------------------------------------------
# Argument errors (the frame's messages, as this module's functions meet them)


def test_argument_errors(cv):
    i32 = np.array([0, 1], np.int32)
    i64 = i32.astype(np.int64)
    d = np.ones(1, np.float32)
    mt = np.ones(2, np.uint8)
    u = np.zeros(1, np.uint32)
    f = np.zeros(1, np.float32)
    with pytest.raises(TypeError, match=r"cellvet_metrics_csr\(\) takes exactly 8 positional arguments \(7 given\)"):
        cv.cellvet_metrics_csr(d, i32, i32, mt, u, u, f)
    with pytest.raises(TypeError, match="Expected at least 7 arguments, got 0"):
        cv.mito_mask_csc()
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        cv.mito_mask_csr(d.astype(np.int16), i32, i32, mt, 0.5, mt, 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        cv.malat1_mask_csr(d, i32, 0, mt, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        cv.cellvet_metrics_csc(d, i32, i64, mt, u, u, f, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        cv.mito_mask_csr(d, i32, i32, mt, 0.5, mt, -1)
    with pytest.raises(OverflowError):
        cv.malat1_mask_csr(i32, i32, 2**31, mt, 1)
    mask = np.full(1, 9, np.uint8)
    cv.malat1_mask_csr(i64, i32.astype(np.int64), 2**31, mask, 1)  # fine in the 64-bit variant
    assert mask[0] == 0
    # keywords
    out = np.zeros(1, np.uint8)
    assert cv.mito_mask_csr(data=d, indices=np.array([0], np.int32), indptr=i32, mt_genes=mt,
                            max_mito_fraction=1.0, mito_mask=out, num_threads=1) is None
    assert out[0] == 1


def test_traceback_names_the_function(cv, level):
    import traceback

    try:
        cv.mito_mask_csc(np.ones(1, np.float32), np.array([3], np.int32), np.array([0, 1], np.int32),
                         np.ones(1, np.uint8), 0.5, np.zeros(2, np.uint8), 1)
    except ValueError as exc:
        names = [fr.name for fr in traceback.extract_tb(exc.__traceback__)]
        assert f"kelvo.{level}.cellvet.mito_mask_csc" in names
    else:
        pytest.fail("no error")


# ---------------------------------------------------------------------------
# Binding of corekit's entries, in a fresh interpreter


BIND_SCRIPT = textwrap.dedent(
    """
    import ctypes, importlib, sys, traceback
    level = sys.argv[1]
    corekit = importlib.import_module(f"kelvo.{level}.corekit")
    capi = corekit.__capi__
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype = ctypes.c_void_p
    get_ptr.argtypes = [ctypes.py_object, ctypes.c_char_p]
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

    def attempt():
        try:
            importlib.import_module(f"kelvo.{level}.cellvet")
        except Exception as exc:
            names = [fr.name for fr in traceback.extract_tb(exc.__traceback__)]
            print(type(exc).__name__, "|", exc, "|", f"init kelvo.{level}.cellvet" in names)
        else:
            print("OK")

    mode = sys.argv[2]
    if mode == "missing":
        saved = capi.pop("get_thread_offset_int64")
        attempt()
        capi["get_thread_offset_int64"] = saved
        attempt()
    elif mode == "renamed":
        saved = capi["get_thread_offset_int32"]
        name = get_name(saved)
        wrong = name.replace(b">  (", b"> (")
        capi["get_thread_offset_int32"] = new_capsule(get_ptr(saved, name), wrong, None)
        attempt()
        capi["get_thread_offset_int32"] = saved
        attempt()
    elif mode == "no-table":
        saved = corekit.__capi__
        del corekit.__capi__
        attempt()
        corekit.__capi__ = saved
        attempt()
    """
)

SIG = "std::pair<unsigned int,unsigned int>  (array_view, unsigned int const , unsigned int const )"


@pytest.mark.parametrize("mode", ["missing", "renamed", "no-table"])
def test_binding_failures(level, mode):
    if level != "x86_64_v2" and mode != "missing":
        pytest.skip("one level is enough for the other binding failures")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", BIND_SCRIPT, level, mode], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    provider = f"kelvo.{level}.corekit"
    if mode == "missing":
        want = f"ImportError | {provider} does not export expected C function get_thread_offset_int64 | True"
    elif mode == "renamed":
        wrong = SIG.replace(">  (", "> (")
        want = (f"TypeError | C function {provider}.get_thread_offset_int32 has wrong signature "
                f"(expected {SIG}, got {wrong}) | True")
    else:
        assert lines[0].startswith("AttributeError |") and "__capi__" in lines[0], lines
        assert lines[1:] == ["OK"]
        return
    assert lines == [want, "OK"]


# ---------------------------------------------------------------------------
# Malformed matrices: every stored offset and gene number is checked before it
# is used, and a violation is a ValueError naming the array and the position.

def _i32(*v):
    return np.array(v, np.int32)


BAD_ROW_MATRICES = [
    # (indices, indptr, mt_genes, message)
    (_i32(1000000), _i32(0, 1), np.zeros(2, np.uint8), r"indices\[0\] = 1000000 is out of range for mt_genes \(2 genes\)"),
    (_i32(0, 1, -1) , _i32(0, 3), np.zeros(2, np.uint8), r"indices\[2\] = -1 is out of range for mt_genes"),
    (np.r_[np.zeros(20, np.int32), 7].astype(np.int32), _i32(0, 21), np.zeros(2, np.uint8),
     r"indices\[20\] = 7 is out of range for mt_genes"),
    (np.r_[np.zeros(5, np.int32), 9, np.zeros(30, np.int32)].astype(np.int32), _i32(0, 36), np.zeros(3, np.uint8),
     r"indices\[5\] = 9 is out of range for mt_genes \(3 genes\)"),
    (_i32(*range(64)), _i32(0, 64, 2), np.ones(64, np.uint8), r"indptr\[2\] = 2 is below indptr\[1\] = 64"),
    (_i32(0, 1), _i32(-3, -1), np.ones(2, np.uint8), r"indptr\[0\] = -3 is negative"),
    (_i32(0, 1), _i32(0, 5, 0), np.ones(2, np.uint8), r"indptr\[1\] = 5 runs past the 2 stored entries"),
    (_i32(0, 1), _i32(0, 1, 3), np.ones(2, np.uint8), r"fewer than the 3 stored entries that indptr announces"),
]


@pytest.mark.parametrize("indices, indptr, mt, message", BAD_ROW_MATRICES)
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_malformed_rows_are_refused(cv, indices, indptr, mt, message, threads):
    n = max(len(indptr) - 1, 0)
    data = np.ones(len(indices), np.float32)
    out = (np.zeros(n, np.uint32), np.zeros(n, np.uint32), np.zeros(n, np.float32))
    with pytest.raises(ValueError, match=message):
        cv.cellvet_metrics_csr(data, indices, indptr, mt, *out, threads)
    with pytest.raises(ValueError, match=message):
        cv.mito_mask_csr(data, indices, indptr, mt, 0.5, np.zeros(n, np.uint8), threads)
    if "indptr" in message:  # the MALAT1 masks read no gene numbers
        for fn in (cv.malat1_mask_csr, cv.malat1_mask_csr_scan, cv.malat1_mask_csr_check):
            with pytest.raises(ValueError, match=message):
                fn(indices, indptr, 1, np.zeros(n, np.uint8), threads)


@pytest.mark.parametrize("indptr, message", [
    (_i32(0, 64, 2), r"fewer than the 2 stored entries that indptr announces"),
    (_i32(-3, -1), r"indptr\[0\] = -3 is negative"),
    (_i32(0, 5, 0), r"indptr\[1\] = 5 runs past the 0 stored entries"),
])
@pytest.mark.parametrize("threads", [1, 2])
def test_malformed_offsets_without_entries(cv, indptr, message, threads):
    # data and indices None: no offset but 0 is in range
    n = len(indptr) - 1
    for fn in (cv.malat1_mask_csr, cv.malat1_mask_csr_scan, cv.malat1_mask_csr_check):
        with pytest.raises(ValueError, match=message):
            fn(None, indptr, 0, np.zeros(n, np.uint8), threads)
    with pytest.raises(ValueError, match=message):
        cv.cellvet_metrics_csr(None, None, indptr, None, *(np.zeros(n, t) for t in (np.uint32, np.uint32, np.float32)),
                               threads)
    with pytest.raises(ValueError):
        cv.mito_mask_csr(None, None, indptr, None, 0.5, np.zeros(n, np.uint8), threads)
    with pytest.raises(ValueError):
        cv.mito_mask_csc(None, None, indptr, np.ones(n, np.uint8), 0.5, np.zeros(4, np.uint8), threads)


def test_malat1_offsets_that_overflow_a_difference(cv):
    indptr = np.array([2**63 - 1, -(2**63)], np.int64)
    for fn in (cv.malat1_mask_csr, cv.malat1_mask_csr_scan, cv.malat1_mask_csr_check):
        for threads in (1, 2):
            with pytest.raises(ValueError, match=r"indptr\[0\] = 9223372036854775807 runs past"):
                fn(np.zeros(4, np.int64), indptr, 0, np.zeros(1, np.uint8), threads)


@pytest.mark.parametrize("threads", [1, 3])
def test_csc_malformed_offsets(cv, threads):
    indices = np.zeros(4, np.int32)
    data = np.ones(4, np.float32)
    mt = np.zeros(3, np.uint8)
    for indptr, message in ((_i32(0, 3, 1, 4), r"indptr\[2\] = 1 is below indptr\[1\] = 3"),
                            (_i32(0, 9, 2, 4), r"indptr\[1\] = 9 runs past the 4 stored entries of indices")):
        out = np.full(5, 7, np.uint32)
        with pytest.raises(ValueError, match=message):
            cv.cellvet_metrics_csc(data, indices, indptr, mt, out, np.zeros(5, np.uint32), np.zeros(5, np.float32),
                                   threads)
        assert (out == 7).all()


def test_outputs_sharing_memory_with_inputs_are_refused(cv):
    indptr = _i32(0, 2, 4)
    buf = np.zeros(16, np.uint8)
    indices = buf[:16].view(np.int32)
    indices[:] = [0, 1, 0, 1]
    data = np.ones(4, np.float32)
    with pytest.raises(ValueError, match="mito_mask and indices share memory"):
        cv.mito_mask_csr(data, indices, indptr, np.zeros(2, np.uint8), 0.5, buf[4:6], 1)
    with pytest.raises(ValueError, match="MALAT1_mask and indices share memory"):
        cv.malat1_mask_csr(indices, indptr, 1, buf[:2], 1)
    with pytest.raises(ValueError, match="num_counts and data share memory"):
        cv.cellvet_metrics_csr(data, indices, indptr, np.zeros(2, np.uint8), data[2:].view(np.uint32),
                               np.zeros(2, np.uint32), np.zeros(2, np.float32), 1)


def test_misaligned_arrays_are_refused(cv):
    raw = np.zeros(4 * 4 + 1, np.uint8)
    indices = raw[1:].view(np.int32)
    with pytest.raises(ValueError, match="indices is not aligned to its 4-byte elements"):
        cv.malat1_mask_csr(indices, _i32(0, 4), 1, np.zeros(1, np.uint8), 1)


# ---------------------------------------------------------------------------
# Another thread rewriting an argument while a call runs (the calls release
# the interpreter lock): garbage or a ValueError, never a read outside the
# arrays.


@pytest.mark.parametrize("it", INDEX_TYPES)
@pytest.mark.parametrize("fn", ["cellvet_metrics_csr", "mito_mask_csr"])
def test_gene_numbers_rewritten_during_a_call(cv, fn, it):
    # Gene numbers of blocks of 16 were checked and then read again to look
    # up mt_genes: a number turned to -2^31 in between was looked up.
    rows, per_row, genes = 64, 160, 50
    indptr = (np.arange(rows + 1) * per_row).astype(it)
    indices = (np.arange(rows * per_row) % genes).astype(it)
    data = np.ones(rows * per_row, np.float32)
    mt = (np.arange(genes) % 3 == 0).astype(np.uint8)
    outs = {"cellvet_metrics_csr": lambda: (np.zeros(rows, np.uint32), np.zeros(rows, np.uint32),
                                            np.zeros(rows, np.float32)),
            "mito_mask_csr": lambda: (0.5, np.zeros(rows, np.uint8))}[fn]()
    positions = np.arange(5, rows * per_row, 331)
    values = [indices[positions].copy(), np.full(positions.size, -2 ** 31, it)]
    fuzzing.rewrite_during(lambda: getattr(cv, fn)(data, indices, indptr, mt, *outs, 4), indices, positions, values,
                           calls=400)


# ---------------------------------------------------------------------------
# Fuzz



def fuzz_calls(mod):
    r = np.random.default_rng(5)
    indptr = np.array([0, 3, 3, 7, 12], np.int32)
    indices = r.integers(0, 6, 12).astype(np.int32)
    data = r.integers(0, 9, 12).astype(np.float32)
    mt = np.array([1, 0, 0, 1, 0, 0], np.uint8)
    i64, d64 = indices.astype(np.int64), data.astype(np.uint64)
    p64 = indptr.astype(np.int64)
    # compressed-column: 6 genes over 5 cells
    cptr = np.array([0, 2, 2, 5, 8, 9, 12], np.int64)
    cidx = r.integers(0, 5, 12).astype(np.int64)
    u = lambda n: np.zeros(n, np.uint32)  # noqa: E731
    f = lambda n: np.zeros(n, np.float32)  # noqa: E731
    b = lambda n: np.zeros(n, np.uint8)  # noqa: E731
    C = fuzzing.Call
    return [
        C(mod.malat1_mask_csr, dict(indices=indices, indptr=indptr, MALAT1_index=3, MALAT1_mask=b(4), num_threads=2),
          outputs=("MALAT1_mask",)),
        C(mod.malat1_mask_csr_scan, dict(indices=i64, indptr=p64, MALAT1_index=3, MALAT1_mask=b(4), num_threads=2),
          outputs=("MALAT1_mask",)),
        C(mod.malat1_mask_csr_check, dict(indices=indices, indptr=indptr, MALAT1_index=1, MALAT1_mask=b(4),
                                          num_threads=1), outputs=("MALAT1_mask",)),
        C(mod.mito_mask_csr, dict(data=data, indices=indices, indptr=indptr, mt_genes=mt, max_mito_fraction=0.5,
                                  mito_mask=b(4), num_threads=2), outputs=("mito_mask",)),
        C(mod.mito_mask_csc, dict(data=d64, indices=cidx, indptr=cptr, mt_genes=mt, max_mito_fraction=0.5,
                                  mito_mask=b(5), num_threads=3), outputs=("mito_mask",)),
        C(mod.cellvet_metrics_csr, dict(data=d64, indices=i64, indptr=p64, mt_genes=mt, num_counts=u(4),
                                        num_genes_per_cell=u(4), mito_fraction=f(4), num_threads=3),
          outputs=("num_counts", "num_genes_per_cell", "mito_fraction")),
        C(mod.cellvet_metrics_csc, dict(data=data, indices=cidx.astype(np.int32), indptr=cptr.astype(np.int32),
                                        mt_genes=mt, num_counts=u(5), num_genes_per_cell=u(5), mito_fraction=f(5),
                                        num_threads=2), outputs=("num_counts", "num_genes_per_cell", "mito_fraction")),
    ]


def test_fuzz(level):
    fuzzing.fuzz(fuzz_calls(importlib.import_module(f"kelvo.{level}.cellvet")), seed=8, count=2000)


def test_fuzz_racing_writer(level):
    fuzzing.race(fuzz_calls(importlib.import_module(f"kelvo.{level}.cellvet")), seed=8)
