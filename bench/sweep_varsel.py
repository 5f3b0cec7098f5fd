"""Shape sweep of varsel: each public function against the plain SciPy/NumPy
way, one axis at a time (see sweep.py).

The matrices are random cells x genes count matrices (values 1, 2, ... drawn
geometrically, stored as whole numbers in every value type); the base shape
is 6,000 cells x 8,000 genes at 5% density (2.4e6 stored entries) with half of
the cells selected at random (sorted).  Each function sweeps cells, genes,
density, value and index types, the selection (none, a few cells, a block,
scattered sorted or in random order, every cell listed), empty rows and
values past the small-count range.

The plain ways are what a careful user writes: the selected rows copied out
with X[sel] (the compressed-column forms keep the matrix and weight the sums
by the mask), sums and sums of squares by SciPy's axis sums in float64,
stored-entry counts by np.bincount or a cumulative sum, and the clipped sums
by np.minimum of the stored values with each gene's limit.

Checks: every result of ours is compared bit for bit with the integer model
(exact per-gene sums of the whole-number values, then the float32 formulas
of the mean, variance and clipped sums, each IEEE operation rounded on its
own); the plain way's float64 results must agree with ours within 1e-5
relative (the variance within 1e-5 of the mean square, which its
cancellation leaves).

    PYTHONPATH=<stage> python bench/sweep_varsel.py
"""
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep import Sweep, finish, load  # noqa: E402

vs = load("varsel")
F64 = np.float64

# ---------------------------------------------------------------------------
# Matrices


_cache = {}


def matrix(cells, genes, density, empty_rows=0.0, big=False, seed=0):
    """float32 whole-number counts in compressed-row form (int32 indices)."""
    key = (cells, genes, density, empty_rows, big, seed)
    if key in _cache:
        return _cache[key]
    rng = np.random.default_rng(seed)
    nnz_row = rng.binomial(genes, density, cells)
    if empty_rows:
        nnz_row[rng.random(cells) < empty_rows] = 0
    rows = np.repeat(np.arange(cells, dtype=np.int64), nnz_row)
    # distinct genes per row, ascending: draws with repeats, sorted, repeats dropped
    at = np.unique(rows * genes + rng.integers(0, genes, len(rows)))
    indices = (at % genes).astype(np.int32)
    indptr = np.zeros(cells + 1, np.int64)
    np.cumsum(np.bincount(at // genes, minlength=cells), out=indptr[1:])
    nnz = len(at)
    if big:
        data = np.floor(rng.lognormal(4.0, 1.5, nnz)).astype(np.float32) + 1  # 15% past 255
        data = np.minimum(data, 2**16)
    else:
        data = rng.geometric(0.4, nnz).astype(np.float32)
    X = sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(cells, genes))
    _cache[key] = X
    return X


def csc_of(X):
    key = ("csc", id(X))
    if key not in _cache:
        _cache[key] = X.tocsc()
    return _cache[key]


def typed(X, vt=np.float32, it=np.int32):
    return X.data.astype(vt, copy=False), X.indices.astype(it, copy=False), X.indptr.astype(it, copy=False)


def selection(cells, kind, rng_seed=1):
    """cell_indices of a selection kind; None = every cell."""
    rng = np.random.default_rng(rng_seed)
    if kind == "all":
        return None
    if kind == "listed":
        return np.arange(cells, dtype=np.int64)
    if kind.startswith("block"):
        frac = float(kind[5:] or 0.5)
        n = max(1, int(cells * frac))
        s = (cells - n) // 2
        return np.arange(s, s + n, dtype=np.int64)
    frac = float(kind.split()[0])
    n = max(1, int(cells * frac))
    sel = rng.choice(cells, n, replace=False).astype(np.int64)
    if "random" not in kind:
        sel.sort()
    return sel


def mask_of(cells, sel):
    if sel is None:
        return None
    m = np.zeros(cells, np.uint8)
    m[sel] = 1
    return m


# ---------------------------------------------------------------------------
# The integer model: exact per-gene sums of the selected stored entries


def exact_sums(X, sel):
    """Per-gene S, Q (float64, exact: the sweep's sums stay below 2**53) and
    counts of the selected rows of X (rows repeated as listed)."""
    Xs = X if sel is None else X[sel]
    G = X.shape[1]
    d = Xs.data.astype(F64)
    assert float(np.sum(d * d)) < 2.0**53
    return (np.bincount(Xs.indices, d, G), np.bincount(Xs.indices, d * d, G),
            np.bincount(Xs.indices, minlength=G).astype(np.uint32))


def model_mean_var(S, Q, C, n):
    inv_n = np.float32(1.0 / F64(n))
    inv_p = np.float32(1.0 / F64(n * (n - 1)))
    mean = S.astype(np.float32) * inv_n
    var = ((Q * F64(n) - S * S) * F64(inv_p)).astype(np.float32)
    return mean, var, C


def model_clipped(X, sel, clip):
    Xs = X if sel is None else X[sel]
    G = X.shape[1]
    d = Xs.data.astype(F64)
    c = clip[Xs.indices]
    above = Xs.data.astype(np.float32) > c
    n = np.bincount(Xs.indices[above], minlength=G)
    s = np.bincount(Xs.indices[~above], d[~above], G)
    s2 = np.bincount(Xs.indices[~above], d[~above] ** 2, G)
    assert float(s2.sum()) < 2.0**53
    p = n.astype(np.float32) * clip
    return p + s.astype(np.float32), p * clip + s2.astype(np.float32)


def same_bits(a, b):
    return all(np.array_equal(np.asarray(x).view(np.uint32), np.asarray(y).view(np.uint32)) for x, y in zip(a, b))


def check_mean_var(want):
    def check(ours, plain):
        m, v, c = ours
        pm, pv, pc = plain
        scale = np.maximum(np.abs(pv), np.abs(pm) ** 2 + np.abs(pv))
        return (same_bits(ours, want) and np.array_equal(c, pc)
                and np.allclose(m, pm, rtol=1e-5, atol=0)
                and bool(np.all(np.abs(v - pv) <= 1e-5 * scale)))
    return check


def check_clipped(want):
    def check(ours, plain):
        return (same_bits(ours, want) and np.allclose(ours[0], plain[0], rtol=1e-5, atol=0)
                and np.allclose(ours[1], plain[1], rtol=1e-5, atol=0))
    return check


def clip_limits(X, sel, seed=2):
    """A limit per gene near where variable-gene selection puts it (mean +
    sqrt(n) sd, here drawn small enough that a good share of entries is
    clipped), not a whole number."""
    rng = np.random.default_rng(seed)
    return (rng.random(X.shape[1]) * 6 + 1.5).astype(np.float32)


# ---------------------------------------------------------------------------
# Plain ways


def as_f64(X, data=None):
    """X with its stored values in float64 (SciPy's axis sums add in the
    matrix's own type), sharing the index arrays."""
    d = X.data.astype(F64) if data is None else data
    return type(X)((d, X.indices, X.indptr), shape=X.shape)


def plain_mean_var_csr(X, sel, n):
    Xs = as_f64(X if sel is None else X[sel])
    s = np.asarray(Xs.sum(0)).ravel()
    q = np.asarray(Xs.power(2).sum(0)).ravel()
    c = np.bincount(Xs.indices, minlength=X.shape[1])
    mean = s / n
    return mean, (q - s * mean) / (n - 1), c


def entry_counts(Xc, mask):
    """Stored entries per column of a compressed-column matrix over the cells
    of a mask: a cumulative sum over the entries, read at the offsets."""
    if mask is None:
        return np.diff(Xc.indptr)
    run = np.zeros(Xc.nnz + 1, np.int64)
    np.cumsum(mask[Xc.indices], out=run[1:])
    return np.diff(run[Xc.indptr])


def plain_mean_var_csc(Xc, mask, n):
    Xd = as_f64(Xc)
    if mask is None:
        s = np.asarray(Xd.sum(0)).ravel()
        q = np.asarray(Xd.power(2).sum(0)).ravel()
    else:
        w = mask.astype(F64)
        s = Xd.T @ w
        q = Xd.power(2).T @ w
    mean = s / n
    return mean, (q - s * mean) / (n - 1), entry_counts(Xc, mask)


def plain_clipped_csr(X, sel, clip):
    Xs = X if sel is None else X[sel]
    C = as_f64(Xs, np.minimum(Xs.data, clip[Xs.indices], dtype=F64))
    return np.asarray(C.sum(0)).ravel(), np.asarray(C.power(2).sum(0)).ravel()


def plain_clipped_csc(Xc, mask, clip):
    limits = np.repeat(clip, np.diff(Xc.indptr))
    C = as_f64(Xc, np.minimum(Xc.data, limits, dtype=F64))
    if mask is None:
        return np.asarray(C.sum(0)).ravel(), np.asarray(C.power(2).sum(0)).ravel()
    w = mask.astype(F64)
    return C.T @ w, C.power(2).T @ w


# ---------------------------------------------------------------------------
# Cases: (label, matrix arguments, selection, value type, index type)

BASE = dict(cells=6_000, genes=8_000, density=0.05)
REPEAT = int(os.environ.get("KELVO_SWEEP_REPEAT", "3"))  # best of 3 alternating rounds by default


def variants():
    """One axis at a time away from the base shape."""
    out = []

    def add(label, sel="0.5", vt=np.float32, it=np.int32, **shape):
        out.append((label, {**BASE, **shape}, sel, vt, it))

    add("base 6k x 8k 5%, 50% scattered")
    add("cells=100", cells=100)
    add("cells=50k, 1%", cells=50_000, density=0.01)
    add("genes=200, 50%", genes=200, density=0.5)
    add("genes=30k, 1.3%", genes=30_000, density=0.013)
    add("200 cells x 30k genes", cells=200, genes=30_000)
    add("20 cells x 30k genes, all", cells=20, genes=30_000, sel="all")
    for density in (0.005, 0.2):
        add(f"density={density}", density=density)
    # uint64 values take the int64 code
    for vt in (np.int32, np.uint32, np.int64, np.float64):
        add(f"values {np.dtype(vt).name}", vt=vt)
    add("indices int64", it=np.int64)
    add("values past 255 (15%)", big=True)
    add("half the rows empty", empty_rows=0.5)
    for sel, name in (("all", "none (every cell)"), ("listed", "every cell listed"), ("0.01", "1% scattered"),
                      ("0.5 random", "50% scattered, random order"), ("block", "50% block")):
        add(f"selection: {name}", sel=sel)
    return out


def cases(form):
    """The variants as a function of `form` ("csr" or "csc") takes them:
    (label, X, sel, n, Y, (data, indices, indptr)), with X the compressed-row
    matrix, sel its selection, n the selected cells and Y the matrix in
    `form`, whose typed arrays follow.  The compressed-column forms select by
    a mask, which has no order or repeats: those variants are left out."""
    for label, shape, kind, vt, it in variants():
        if form == "csc" and kind in ("listed", "0.5 random"):
            continue
        X = matrix(**shape)
        sel = selection(X.shape[0], kind)
        n = X.shape[0] if sel is None else len(sel)
        Y = X if form == "csr" else csc_of(X)
        yield (label if form == "csr" else label.replace("selection", "mask")), X, sel, n, Y, typed(Y, vt, it)


def run_csr_mean_var():
    s = Sweep("gene_mean_and_variance_csr", "X[sel].sum(0), .power(2).sum(0), bincount(indices)")
    for label, X, sel, n, _, (data, indices, indptr) in cases("csr"):
        G = X.shape[1]
        want = model_mean_var(*exact_sums(X, sel), n)
        mean, var, cnt = (np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32))

        def ours(T, data=data, indices=indices, indptr=indptr, sel=sel, n=n, G=G, out=(mean, var, cnt)):
            vs.gene_mean_and_variance_csr(data, indices, indptr, sel, n, G, *out, T)
            return out

        s.case(label, ours=ours, plain=lambda X=X, sel=sel, n=n: plain_mean_var_csr(X, sel, n),
               check=check_mean_var(want), repeat=REPEAT)
    s.done()


def run_csc_mean_var():
    s = Sweep("gene_mean_and_variance_csc", "X.T @ mask (or X.sum(0)), .power(2), cumsum(mask[indices])")
    for label, X, sel, n, Xc, (data, indices, indptr) in cases("csc"):
        G = X.shape[1]
        mask = mask_of(X.shape[0], sel)
        want = model_mean_var(*exact_sums(X, sel), n)
        mean, var, cnt = (np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32))

        def ours(T, data=data, indices=indices, indptr=indptr, mask=mask, n=n, G=G, out=(mean, var, cnt)):
            vs.gene_mean_and_variance_csc(data, indices, indptr, mask, n, G, *out, T)
            return out

        s.case(label, ours=ours, plain=lambda Xc=Xc, mask=mask, n=n: plain_mean_var_csc(Xc, mask, n),
               check=check_mean_var(want), repeat=REPEAT)
    s.done()


def run_csr_clipped():
    s = Sweep("clipped_sum_csr", "np.minimum(X[sel].data, clip[indices]), .sum(0), .power(2).sum(0)")
    for label, X, sel, n, _, (data, indices, indptr) in cases("csr"):
        G = X.shape[1]
        clip = clip_limits(X, sel)
        want = model_clipped(X, sel, clip)
        out = (np.empty(G, np.float32), np.empty(G, np.float32))

        def ours(T, data=data, indices=indices, indptr=indptr, sel=sel, n=n, G=G, clip=clip, out=out):
            vs.clipped_sum_csr(data, indices, indptr, n, G, sel, clip, *out, T)
            return out

        s.case(label, ours=ours, plain=lambda X=X, sel=sel, clip=clip: plain_clipped_csr(X, sel, clip),
               check=check_clipped(want), repeat=REPEAT)
    s.done()


def run_csc_clipped():
    s = Sweep("clipped_sum_csc", "np.minimum(X.data, limits), X.T @ mask (or X.sum(0))")
    for label, X, sel, _, Xc, (data, indices, indptr) in cases("csc"):
        G = X.shape[1]
        mask = mask_of(X.shape[0], sel)
        clip = clip_limits(X, sel)
        want = model_clipped(X, sel, clip)
        out = (np.empty(G, np.float32), np.empty(G, np.float32))

        def ours(T, data=data, indices=indices, indptr=indptr, mask=mask, clip=clip, out=out):
            vs.clipped_sum_csc(data, indices, indptr, mask, clip, *out, T)
            return out

        s.case(label, ours=ours, plain=lambda Xc=Xc, mask=mask, clip=clip: plain_clipped_csc(Xc, mask, clip),
               check=check_clipped(want), repeat=REPEAT)
    s.done()


def main():
    start = time.perf_counter()
    only = os.environ.get("KELVO_SWEEP_ONLY", "")
    for name, fn in (("gene_mean_and_variance_csr", run_csr_mean_var), ("gene_mean_and_variance_csc", run_csc_mean_var),
                     ("clipped_sum_csr", run_csr_clipped), ("clipped_sum_csc", run_csc_clipped)):
        if not only or only in name:
            fn()
    print(f"(varsel sweep: {time.perf_counter() - start:.0f} s)", flush=True)


main()
if __name__ == "__main__":
    finish()
