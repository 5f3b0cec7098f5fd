"""Benchmark of libscale.calc_libscale against a vectorised NumPy version.

500 samples x 30,000 genes, int32 and float64 counts, at 1 thread and at all
cores.  The NumPy version does the same computation (log ratios and mean log
expressions against the reference sample, cut-off, average ranks of both,
trim windows, precision-weighted mean, rescaling) with whole-matrix array
operations; its factors are checked against ours before timing.  Beside each
ratio: the rate at which ours reads X, as a fraction of the streaming read
bandwidth (the ranking of the kept genes, not the read, bounds this kernel).

    PYTHONPATH=<stage> python bench/bench_libscale.py [--samples 500] [--genes 30000]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_cellvet import read_bandwidth  # noqa: E402
from harness import ALL_CORES, Bench, load  # noqa: E402


def numpy_libscale(X, logratio_trim, sum_trim, A_cutoff, ref_sample, library_size):
    """calc_libscale with NumPy array operations, in float32 except for the
    steps that the computation carries out in float64."""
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
            Xc = X
            ref = X[ref_sample]
            lnr = np.log2(np.float64(inv_ref) * ref).astype(f32)
            num32 = X.astype(f32).astype(np.float64)
            logR = np.log2(num32 / ref * inv_rel[:, None].astype(np.float64)).astype(f32)
            absE = ((np.log2(inv_lib[:, None].astype(np.float64) * X) + lnr) * 0.5).astype(f32)
        else:
            Xc = X.astype(f32)
            ref = Xc[ref_sample]
            lnr = np.log2(ref * inv_ref)
            logR = np.log2(Xc / ref * inv_rel[:, None])
            absE = (np.log2(Xc * inv_lib[:, None]) + lnr) * f32(0.5)
        nonzero = (X != 0) & ~np.isnan(Xc) if double_counts or X.dtype.kind == "f" else (X != 0)
        valid = nonzero & nonzero[ref_sample] & (absE > f32(A_cutoff))
        large = (np.abs(np.where(valid, logR, 0)).astype(np.float64) >= 1e-6).any(axis=1)
        n = valid.sum(axis=1)

        rank_l = _average_ranks(np.where(valid, logR, np.nan))
        rank_s = _average_ranks(np.where(valid, absE, np.nan))
        lo_l, hi_l = _window(n, logratio_trim)
        lo_s, hi_s = _window(n, sum_trim)
        keep = (valid & (rank_l >= lo_l[:, None]) & (rank_l <= hi_l[:, None])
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


def _window(n, trim):
    product = n.astype(np.float32) * np.float32(trim)
    lo = np.trunc(product).astype(np.int64)
    return (lo + 1).astype(np.float32), (n - lo).astype(np.float32)


def _average_ranks(K):
    """Average 1-based ranks per row; NaN entries (genes not kept) sort last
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


def make_data(dtype, S, G, seed=0):
    rng = np.random.default_rng(seed)
    mean = rng.lognormal(1.5, 1.5, G)
    depth = rng.uniform(0.5, 2.0, S)
    lam = (depth[:, None] * mean[None, :]) * rng.lognormal(0.0, 0.25, (S, G))
    X = rng.poisson(lam)
    if np.dtype(dtype).kind == "f":
        X = X + rng.random((S, G)) * (X > 0)
    X = X.astype(dtype)
    library_size = X.sum(axis=1, dtype=np.float64).round().astype(np.int64)
    return np.ascontiguousarray(X), library_size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=500)
    ap.add_argument("--genes", type=int, default=30000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    mod = load("libscale")
    bandwidth = read_bandwidth()
    params = (0.3, 0.05, -1e10, 0)
    for dtype in (np.int32, np.float64):
        name = np.dtype(dtype).name
        X, library_size = make_data(dtype, args.samples, args.genes)
        out = np.empty(args.samples, np.float32)
        mod.calc_libscale(X, *params, out, library_size, ALL_CORES)
        want = numpy_libscale(X, *params, library_size)
        rel = np.max(np.abs(out.astype(np.float64) / want - 1))
        assert rel < 1e-4, f"NumPy version disagrees: max relative difference {rel}"
        b = Bench(f"calc_libscale vs vectorised NumPy, {args.samples} samples x {args.genes} genes, "
                  f"{name} counts, int64 library sizes")
        for threads, bw in ((1, bandwidth[0]), (ALL_CORES, bandwidth[1])):
            t, _, _ = b.compare(f"{threads} thread{'s' if threads > 1 else ''}",
                                lambda: mod.calc_libscale(X, *params, out, library_size, threads),
                                lambda: numpy_libscale(X, *params, library_size), repeat=args.repeat)
            print(f"   X read at {X.nbytes / t / 1e9:.1f} GB/s, {X.nbytes / t / bw:.0%} of the read bandwidth")


if __name__ == "__main__":
    main()
