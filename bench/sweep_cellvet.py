"""Shape sweep of cellvet: every public function, one axis at a time, against
the plain SciPy/NumPy way (see sweep.py).

Base matrix: 10,000 cells x 20,000 genes, about 1,000 stored genes per cell
(1e7 entries, lengths spread around the mean), sorted strictly increasing
gene numbers within each row (cell numbers within each column in the
compressed-column form, as SciPy's conversion leaves them), float32 counts
1..15, int32 indices, 13 mitochondrial genes.  The axes: cells, genes,
density, value type, index type, share of mitochondrial genes, empty rows
(cells without entries), and for the MALAT1 masks the gene searched for
(present in most rows, rare, absent, first or last in its rows) and the
order of the rows.

The plain ways are what a careful SciPy user writes on the matrix object
they already hold: totals X.sum(1), detected genes np.diff(indptr) (rows) or
np.bincount(indices) (columns), mitochondrial totals X @ mt (the flags as a
vector of the data's type), their float32 quotient; for the MALAT1 masks the
rows of the stored positions np.flatnonzero(indices == g), found with
np.searchsorted over indptr, and for the order check np.diff(indices) with
the row boundaries masked out.

    PYTHONPATH=<stage> python bench/sweep_cellvet.py
"""
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep import Sweep, finish, load  # noqa: E402

cv = load("cellvet")
F32 = np.float32

CELLS, GENES, PER_CELL, MITO = 10_000, 20_000, 1_000, 13


def make_rows(cells, genes, per_cell, seed=0, empty_share=0.0):
    """Compressed rows with strictly increasing gene numbers: gaps drawn
    (about geometrically) per row, entries beyond the last gene dropped.  Row lengths
    spread around per_cell; a share of the rows holds nothing."""
    rng = np.random.default_rng(seed)
    lengths = np.maximum(0, np.rint(rng.normal(per_cell, per_cell / 4, cells))).astype(np.int64)
    if empty_share:
        lengths[rng.random(cells) < empty_share] = 0
    total = int(lengths.sum())
    row = np.repeat(np.arange(cells), lengths)
    mean_gap = max(1.0, genes / per_cell) if per_cell else 1.0
    gaps = 1 + (rng.standard_exponential(total, dtype=np.float32) * (mean_gap - 1.0)).astype(np.int64)
    pos = np.cumsum(gaps)
    starts = np.zeros(cells + 1, np.int64)
    np.cumsum(lengths, out=starts[1:])
    before = np.repeat(np.concatenate(([0], pos))[starts[:-1]], lengths)
    gene = pos - before - 1
    keep = gene < genes
    row, gene = row[keep], gene[keep]
    indptr = np.zeros(cells + 1, np.int64)
    np.cumsum(np.bincount(row, minlength=cells), out=indptr[1:])
    data = rng.integers(1, 16, len(gene)).astype(F32)
    return data, gene.astype(np.int32), indptr.astype(np.int32)


class Matrix:
    """One count matrix in both forms, with the SciPy objects a user holds."""

    def __init__(self, cells=CELLS, genes=GENES, per_cell=PER_CELL, empty_share=0.0, seed=0, forms=None):
        self.cells, self.genes = cells, genes
        if forms is not None:
            self.forms = forms
            return
        data, indices, indptr = make_rows(cells, genes, per_cell, seed, empty_share)
        csr = sp.csr_matrix((data, indices, indptr), shape=(cells, genes), copy=False)
        self.forms = {"csr": csr, "csc": csr.tocsc()}

    def like(self, vt=None, it=None):
        """The same matrix with other value or index types (the arrays not
        converted are shared)."""
        forms = {}
        for form, X in self.forms.items():
            Y = type(X)(X.shape, dtype=X.dtype)
            # SciPy keeps what is assigned here, so both ways read the same arrays.
            Y.data = X.data if vt is None else X.data.astype(vt)
            Y.indices = X.indices if it is None else X.indices.astype(it)
            Y.indptr = X.indptr if it is None else X.indptr.astype(it)
            forms[form] = Y
        return Matrix(self.cells, self.genes, forms=forms)


def mt_flags(genes, count, seed=1):
    mt = np.zeros(genes, np.uint8)
    mt[np.random.default_rng(seed).permutation(genes)[:count]] = 1
    return mt


def equal_nan(a, b):
    return all(np.array_equal(np.asarray(x), np.asarray(y), equal_nan=np.asarray(x).dtype.kind == "f")
               for x, y in zip(a, b))


# ---------------------------------------------------------------------------
# Per-cell metrics and mitochondrial masks


def plain_totals(X, mt_vec):
    tot = np.asarray(X.sum(axis=1)).ravel().astype(np.uint32)
    mts = (X @ mt_vec).astype(np.uint32)
    return tot, mts


def plain_metrics(X, form, mt_vec):
    tot, mts = plain_totals(X, mt_vec)
    nnz = np.diff(X.indptr) if form == "csr" else np.bincount(X.indices, minlength=X.shape[0])
    with np.errstate(divide="ignore", invalid="ignore"):
        frac = mts.astype(F32) / tot.astype(F32)
    return tot, nnz.astype(np.uint32), frac


def plain_mask(X, mt_vec, limit):
    tot, mts = plain_totals(X, mt_vec)
    with np.errstate(divide="ignore", invalid="ignore"):
        return ((tot != 0) & (mts.astype(F32) / tot.astype(F32) <= F32(limit))).view(np.uint8)


def repeat_for(M):
    """Fewer rounds for the largest matrices (a sweep stays within its time)."""
    return 3 if M.forms["csr"].nnz > 2e7 else None


def metrics_case(s, label, M, form, mito=MITO):
    X = M.forms[form]
    mt = mt_flags(M.genes, mito)
    mt_vec = mt.astype(X.dtype)
    n = M.cells
    outs = (np.empty(n, np.uint32), np.empty(n, np.uint32), np.empty(n, F32))
    fn = getattr(cv, f"cellvet_metrics_{form}")

    def ours(T):
        fn(X.data, X.indices, X.indptr, mt, *outs, T)
        return outs

    s.case(label, ours=ours, plain=lambda: plain_metrics(X, form, mt_vec), check=equal_nan, repeat=repeat_for(M))


def mask_case(s, label, M, form, mito=MITO, limit=0.2):
    X = M.forms[form]
    mt = mt_flags(M.genes, mito)
    mt_vec = mt.astype(X.dtype)
    out = np.empty(M.cells, np.uint8)
    fn = getattr(cv, f"mito_mask_{form}")

    def ours(T):
        fn(X.data, X.indices, X.indptr, mt, limit, out, T)
        return out

    s.case(label, ours=ours, plain=lambda: plain_mask(X, mt_vec, limit), repeat=repeat_for(M))


def per_cell_sweeps(matrices):
    base, more = matrices["base"], matrices
    for kind, form in (("metrics", "csr"), ("metrics", "csc"), ("mask", "csr"), ("mask", "csc")):
        if kind == "metrics":
            s = Sweep(f"cellvet_metrics_{form}", "X.sum(1), " + ("np.diff(indptr)" if form == "csr" else
                                                             "np.bincount(indices)") + ", X @ mt")
            case = metrics_case
        else:
            s = Sweep(f"mito_mask_{form}", "X.sum(1), X @ mt, quotient <= limit")
            case = mask_case
        # the masks share their kernels with the metrics: not every size again
        sizes = (("cells=300", more["c300"]), ("base 1e4 x 2e4, 1e3/cell", base), ("cells=3e4", more["c30k"]))
        for label, M in (sizes if kind == "metrics" else sizes[1:2]) + (("genes=2e3, 100/cell", more["g2k"]),
                         ("density 0.2% (40/cell)", more["sparse"]), ("density 20% (4e3/cell)", more["dense"]),
                         ("90% of 1e5 cells empty", more["empty"]), ("1e6 cells, 0.6 entries/cell", more["tall"])):
            case(s, label, M, form)
        if kind == "metrics":
            for vt in (np.int64, np.float64):
                case(s, f"data {np.dtype(vt).name}", more[np.dtype(vt).name], form)
            case(s, "indices int64", more["i64"], form)
        for mito in (0, GENES):
            case(s, f"mito genes {mito}", base, form, mito=mito)
        s.done()


# ---------------------------------------------------------------------------
# MALAT1 masks


def plain_malat1(indices, indptr, target):
    mask = np.zeros(len(indptr) - 1, np.uint8)
    hits = np.flatnonzero(indices == target)
    mask[np.searchsorted(indptr, hits, side="right") - 1] = 1
    return mask


def plain_order(indices, indptr):
    """(canonical, sorted): adjacent pairs within rows strictly increasing,
    non-decreasing."""
    d = np.diff(indices)
    inner = np.ones(len(d), bool)
    cut = indptr[1:-1]
    inner[cut[(cut > 0) & (cut < len(indices))] - 1] = False
    return (not np.any((d <= 0) & inner), not np.any((d < 0) & inner))


def malat1_sweeps(matrices):
    base = matrices["base"]
    X = base.forms["csr"]
    nnz_gene = np.bincount(X.indices, minlength=base.genes)
    common = int(np.argmax(nnz_gene))  # stored in most rows, like MALAT1
    rare = int(np.argmin(np.where(nnz_gene > 0, nnz_gene, nnz_gene.max() + 1)))
    absent = base.genes + 5
    # the same rows, each reversed: every row out of order
    rev = X.indices.copy()
    for r0, r1 in zip(X.indptr[:-1], X.indptr[1:]):
        rev[r0:r1] = rev[r0:r1][::-1]
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        fn = getattr(cv, name)
        check_flags = name.endswith("check")
        s = Sweep(name, "rows of np.flatnonzero(indices == g)" + (", np.diff(indices) in rows" if check_flags else ""))

        def case(label, M, target, indices=None):
            Xr = M.forms["csr"]
            ind = Xr.indices if indices is None else indices
            ptr = Xr.indptr
            out = np.empty(M.cells, np.uint8)
            target = np.asarray(target, ind.dtype)[()]

            def ours(T):
                r = fn(ind, ptr, target, out, T)
                return (out, *r) if check_flags else out

            def plain():
                m = plain_malat1(ind, ptr, target)
                return (m, *plain_order(ind, ptr)) if check_flags else m

            s.case(label, ours=ours, plain=plain, repeat=repeat_for(M))

        case(f"base, common gene ({nnz_gene[common]} rows)", base, common)
        case(f"base, rare gene ({nnz_gene[rare]} rows)", base, rare)
        case("base, absent gene", base, absent)
        if name == "malat1_mask_csr_scan":  # where the scan stops
            case("base, first gene", base, int(np.argmax(nnz_gene[:50])))
            case("base, last gene", base, base.genes - 1 - int(np.argmax(nnz_gene[::-1][:50])))
        if name != "malat1_mask_csr":  # the search is only exact on sorted rows
            case("rows reversed, common gene", base, common, rev)
        shapes = (("cells=300", "c300"), ("cells=3e4", "c30k"), ("density 0.2%", "sparse"),
                  ("density 20%", "dense"), ("90% of 1e5 cells empty", "empty"),
                  ("1e6 cells, 0.6 entries/cell", "tall"), ("indices int64", "i64"))
        if name != "malat1_mask_csr_scan":  # the scan, which reads the most, takes every shape
            shapes = [sh for sh in shapes if sh[1] not in ("c300", "dense")]
        for label, key in shapes:
            M = matrices[key]
            g = int(np.argmax(np.bincount(M.forms["csr"].indices, minlength=M.genes)))
            case(f"{label}, common gene", M, g)
        s.done()


def main():
    m = {"base": Matrix()}
    m["c300"] = Matrix(cells=300)
    m["c30k"] = Matrix(cells=30_000)
    m["g2k"] = Matrix(genes=2_000, per_cell=100)
    m["sparse"] = Matrix(per_cell=40)
    m["dense"] = Matrix(per_cell=4_000)
    m["empty"] = Matrix(cells=100_000, per_cell=1_000, empty_share=0.9)
    m["tall"] = Matrix(cells=1_000_000, per_cell=1)
    for vt in (np.int64, np.float64):
        m[np.dtype(vt).name] = m["base"].like(vt=vt)
    m["i64"] = m["base"].like(it=np.int64)
    per_cell_sweeps(m)
    malat1_sweeps(m)


if __name__ in ("__main__", "sweep_all"):
    main()
if __name__ == "__main__":
    finish()
