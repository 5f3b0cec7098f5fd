"""Shape sweep of libscale.calc_libscale, one axis at a time, against a
vectorised NumPy implementation of the same trimmed-mean factor (see
sweep.py).

Base: 100 samples x 10,000 genes of Poisson counts (gene means spread over
three orders of magnitude, sample depths over a factor 4), int32 counts,
int64 library sizes (the row sums), reference sample 0, logratio_trim 0.3,
sum_trim 0.05, A_cutoff -1e10.  The axes: samples, genes, count type,
library-size type, zero counts (most genes skipped), the A cut-off (few genes
kept), no trim, and samples that equal the reference (no ranking at all).

The NumPy way computes the log ratios and mean log expressions of all samples
at once, ranks them with argsort along each row (average ranks of ties, genes
not kept sorted last), applies the trim windows and the precision weights as
whole-matrix operations and rescales; its factors are checked against ours
within a relative tolerance (the two use different log2 implementations, so
a gene at a window's edge may fall on either side).

    PYTHONPATH=<stage> python bench/sweep_libscale.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep import Sweep, finish, load  # noqa: E402

ls = load("libscale")
F32 = np.float32
PARAMS = dict(logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0)


def numpy_libscale(X, library_size, logratio_trim, sum_trim, A_cutoff, ref_sample):
    """The factors of every sample, in float32 except for the steps that run
    in float64 (float64 counts, the variance, float64 library sizes)."""
    f32 = np.float32
    double_counts = X.dtype == np.float64
    with np.errstate(all="ignore"):
        ls64 = library_size.astype(np.float64)
        ref_size = f32(library_size[ref_sample])
        if library_size.dtype == np.float64:
            inv_rel = (np.float64(ref_size) / ls64).astype(f32)
            inv_lib = (1.0 / ls64).astype(f32)
        elif library_size.dtype == np.float32:
            inv_rel = ref_size / library_size
            inv_lib = f32(1) / library_size
        else:
            inv_rel = ref_size / library_size.astype(f32)
            inv_lib = (1.0 / ls64).astype(f32)
        inv_ref = inv_lib[ref_sample]
        if double_counts:
            ref = X[ref_sample]
            lnr = np.log2(np.float64(inv_ref) * ref).astype(f32)
            logR = np.log2(X.astype(f32).astype(np.float64) / ref * inv_rel[:, None].astype(np.float64)).astype(f32)
            absE = ((np.log2(inv_lib[:, None].astype(np.float64) * X) + lnr) * 0.5).astype(f32)
            nonzero = (X != 0) & ~np.isnan(X)
        else:
            Xc = X.astype(f32)
            ref = Xc[ref_sample]
            lnr = np.log2(ref * inv_ref)
            logR = np.log2(Xc / ref * inv_rel[:, None])
            absE = (np.log2(Xc * inv_lib[:, None]) + lnr) * f32(0.5)
            nonzero = (X != 0) & ~np.isnan(Xc) if X.dtype.kind == "f" else (X != 0)
        kept = nonzero & nonzero[ref_sample] & (absE > f32(A_cutoff))
        large = (np.abs(np.where(kept, logR, 0)).astype(np.float64) >= 1e-6).any(axis=1)
        n = kept.sum(axis=1)

        rank_l = average_ranks(np.where(kept, logR, np.nan))
        rank_s = average_ranks(np.where(kept, absE, np.nan))
        lo_l, hi_l = window(n, logratio_trim)
        lo_s, hi_s = window(n, sum_trim)
        keep = (kept & (rank_l >= lo_l[:, None]) & (rank_l <= hi_l[:, None])
                & (rank_s >= lo_s[:, None]) & (rank_s <= hi_s[:, None]))

        total = (inv_lib + inv_ref).astype(np.float64)
        X64 = X.astype(np.float64)
        variance = ((1.0 / X64[ref_sample] + 1.0 / X64) - total[:, None]).astype(f32)
        num = np.where(keep, logR / variance, f32(0)).sum(axis=1, dtype=f32)
        den = np.where(keep, f32(1) / variance, f32(0)).sum(axis=1, dtype=f32)
        factor = np.power(f32(2), num / den)
        factor[~large | np.isnan(factor)] = 1

        scale = np.exp(f32(-1) / f32(len(factor)) * np.log(factor).sum(dtype=f32))
        factor = scale * factor
        if library_size.dtype == np.float64:
            return (factor.astype(np.float64) * library_size).astype(f32)
        return library_size.astype(f32) * factor


def window(n, trim):
    lo = np.trunc(n.astype(np.float32) * np.float32(trim)).astype(np.int64)
    return (lo + 1).astype(np.float32), (n - lo).astype(np.float32)


def average_ranks(K):
    """Average 1-based ranks along each row; NaN (genes not kept) sort last
    and never tie with a kept gene."""
    S, G = K.shape
    order = np.argsort(K, axis=1)
    Ks = np.take_along_axis(K, order, axis=1)
    pos = np.arange(G)
    new = np.ones((S, G), bool)
    new[:, 1:] = Ks[:, 1:] != Ks[:, :-1]
    start = np.maximum.accumulate(np.where(new, pos, 0), axis=1)
    last = np.ones((S, G), bool)
    last[:, :-1] = new[:, 1:]
    end = np.minimum.accumulate(np.where(last, pos + 1, G)[:, ::-1], axis=1)[:, ::-1]
    sorted_ranks = ((start + end) * 0.5 + 0.5).astype(np.float32)
    ranks = np.empty_like(sorted_ranks)
    np.put_along_axis(ranks, order, sorted_ranks, axis=1)
    return ranks


def make_counts(S, G, dtype=np.int32, ls_dtype=np.int64, zero_share=0.0, seed=0):
    rng = np.random.default_rng(seed)
    mean = rng.lognormal(1.5, 1.5, G)
    depth = rng.uniform(0.5, 2.0, S)
    X = rng.poisson(depth[:, None] * mean[None, :] * rng.lognormal(0.0, 0.25, (S, G)))
    if zero_share:
        X[rng.random((S, G)) < zero_share] = 0
    if np.dtype(dtype).kind == "f":
        X = X + rng.random((S, G)) * (X > 0)
    X = np.ascontiguousarray(X.astype(dtype))
    library_size = X.sum(axis=1, dtype=np.float64)
    library_size = (library_size if np.dtype(ls_dtype).kind == "f" else library_size.round()).astype(ls_dtype)
    return X, library_size


def close(ours, want, rtol=1e-4):
    return bool(np.allclose(ours, want, rtol=rtol, atol=0, equal_nan=True))


def main():
    s = Sweep("calc_libscale", "vectorised NumPy (argsort ranks)")

    def case(label, X, library_size, repeat=None, **kw):
        p = {**PARAMS, **kw}
        out = np.empty(X.shape[0], F32)

        def ours(T):
            ls.calc_libscale(X, p["logratio_trim"], p["sum_trim"], p["A_cutoff"], p["ref_sample"], out,
                             library_size, T)
            return out

        s.case(label, ours=ours, plain=lambda: numpy_libscale(X, library_size, **p), check=close, repeat=repeat)

    base = make_counts(100, 10_000)
    for S in (2, 10):
        case(f"samples={S}", *make_counts(S, 10_000))
    case("base 100 x 1e4 int32", *base)
    case("samples=400", *make_counts(400, 10_000), repeat=3)
    for G in (200, 2_000):
        case(f"genes={G}", *make_counts(100, G))
    case("genes=4e4", *make_counts(100, 40_000), repeat=3)
    for dt in (np.uint32, np.int64, np.uint64, np.float32, np.float64):
        case(f"X {np.dtype(dt).name}", *make_counts(100, 10_000, dtype=dt))
    for lt in (np.uint64, np.float32, np.float64):
        case(f"library_size {np.dtype(lt).name}", *make_counts(100, 10_000, ls_dtype=lt))
    case("90% zero counts", *make_counts(100, 10_000, zero_share=0.9))
    case("A_cutoff keeps ~10% of genes", *base, A_cutoff=-12.0)
    case("no trim", *base, logratio_trim=0.0, sum_trim=0.0)
    X, library_size = base
    same = np.ascontiguousarray(np.broadcast_to(X[0], X.shape))
    case("every sample equals the reference", same, np.full(len(X), library_size[0]))
    s.done()


if __name__ in ("__main__", "sweep_all"):
    main()
if __name__ == "__main__":
    finish()
