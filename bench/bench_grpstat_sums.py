"""Group sums, detection rates and the Pareto front of grpstat against the
NumPy/SciPy way and scanpy.

One random count matrix of --cells x --genes (default 30k x 20k, about 8% of
entries stored, float32 counts with int32 indices) with --groups groups of
lognormal sizes (default 184), in compressed-row and compressed-column form.

- group sums: groupby_sum_csr / groupby_sum_csc against the one-hot sparse
  product (groups x cells indicator matrix @ X, SciPy, single-threaded) and
  scanpy's `sc.get.aggregate(func="sum")`;
- detection rates: groupby_getnnz_csr + get_detection_rate_and_fold_change
  against scanpy's `aggregate(func="count_nonzero")` divided by the group
  sizes (the fractions that `rank_genes_groups(pts=True)` reports), and the
  NumPy way (one-hot product of X != 0);
- Pareto front: get_detection_rate_and_fold_change_and_pareto_candidates +
  pareto_front against a vectorised NumPy implementation.

Ours runs at 1 thread and at all cores; the references run as they come.
The fraction of memory bandwidth is the bytes of data, indices and indptr
read once over the time, against the read bandwidth measured here with
NumPy (one thread, and one thread per core).

    PYTHONPATH=<stage> python bench/bench_grpstat_sums.py [--cells 30000] [--density 0.08]
"""
import argparse
import concurrent.futures
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, Bench, best_time, fmt, load  # noqa: E402



def read_bandwidth(threads, nbytes=1 << 30):
    """Bytes per second that `threads` threads reach summing a large array."""
    a = np.ones(nbytes // 8, np.float64)
    parts = np.array_split(a, threads)
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        def run():
            list(pool.map(np.sum, parts))
        t = best_time(run, repeat=5)
    return a.nbytes / t


def random_counts(rng, n_cells, n_genes, density):
    """Compressed-row float32 counts; gene popularity skewed as in real data."""
    per_cell = rng.poisson(density * n_genes, n_cells).clip(1, n_genes)
    weights = rng.lognormal(0, 1.2, n_genes)
    weights /= weights.sum()
    indptr = np.zeros(n_cells + 1, np.int64)
    np.cumsum(per_cell, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = np.empty(nnz, np.int32)
    for c in range(0, n_cells, 2000):
        e = min(n_cells, c + 2000)
        cols = rng.choice(n_genes, int(indptr[e] - indptr[c]), p=weights).astype(np.int32)
        indices[indptr[c]:indptr[e]] = cols
    data = (rng.geometric(0.4, nnz)).astype(np.float32)
    X = sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(n_cells, n_genes))
    X.sum_duplicates()
    X.sort_indices()
    return X


def numpy_pareto_front(candidates, rate, fold):
    """The candidates (uint8 groups x genes) that no gene of their group
    beats: at least as high in both rate and fold, higher in one or, on a
    tie in both, later; a vectorised dominance test per group, 256
    candidates at a time (a bounded table of candidates x genes)."""
    out = candidates.copy()
    genes = np.arange(out.shape[1])
    for c in range(out.shape[0]):
        cand = np.flatnonzero(out[c])
        if cand.size == 0:
            continue
        r, f = rate[c], fold[c]
        beaten = np.zeros(cand.size, bool)
        for s in range(0, cand.size, 256):
            cs = cand[s:s + 256]
            rc, fc = r[cs][:, None], f[cs][:, None]
            beaten[s:s + 256] = ((r[None, :] >= rc) & (f[None, :] >= fc)
                                 & ((r[None, :] != rc) | (f[None, :] != fc) | (genes[None, :] > cs[:, None]))).any(1)
        out[c, cand[beaten]] = 0
    return out


def main():
    try:
        import anndata
        import pandas as pd
        import scanpy as sc
    except ImportError:  # optional
        sc = None
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=30_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--groups", type=int, default=184)
    ap.add_argument("--density", type=float, default=0.08)
    ap.add_argument("--repeat", type=int, default=3)
    args, _ = ap.parse_known_args()

    gs = load("grpstat")
    rng = np.random.default_rng(0)
    t0 = time.perf_counter()
    X = random_counts(rng, args.cells, args.genes, args.density)
    C = X.tocsc()
    sizes = rng.lognormal(0, 1, args.groups)
    labels = rng.choice(args.groups, args.cells, p=sizes / sizes.sum())
    labels[: args.groups] = np.arange(args.groups)  # every group has cells
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    counts = np.bincount(labels, minlength=args.groups)
    group_ends = np.cumsum(counts).astype(np.uint32)
    group_map = labels.astype(np.int32)
    onehot = sp.csr_matrix((np.ones(args.cells, np.float32), (labels, np.arange(args.cells))),
                           shape=(args.groups, args.cells))
    nnz = X.nnz
    matrix_bytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    print(f"{args.cells} cells x {args.genes} genes, {nnz:.3g} stored entries ({matrix_bytes / 2**20:.0f} MiB per "
          f"form), {args.groups} groups of {counts.min()}..{counts.max()} cells; built in "
          f"{time.perf_counter() - t0:.1f} s")
    bw1 = read_bandwidth(1)
    bwn = read_bandwidth(ALL_CORES)
    print(f"measured read bandwidth: {bw1 / 1e9:.1f} GB/s at 1 thread, {bwn / 1e9:.1f} GB/s at {ALL_CORES} threads")

    def bandwidth_note(label, t, threads):
        bw = bw1 if threads == 1 else bwn
        print(f"  {label}: {matrix_bytes / t / 1e9:.2f} GB/s, {matrix_bytes / t / bw:.0%} of the read bandwidth")

    adata = None
    if sc is not None:
        adata = anndata.AnnData(X=X)
        adata.obs["group"] = pd.Categorical(labels.astype(str))
        # scanpy orders the groups by category; map its rows to ours
        scanpy_rows = np.array([int(c) for c in adata.obs["group"].cat.categories])

    # --- group sums --------------------------------------------------------
    result = np.empty((args.groups, args.genes), np.uint32)
    result_csc = np.empty_like(result)
    expected = np.asarray((onehot @ X).toarray()).astype(np.uint32)
    for threads in (1, ALL_CORES):
        gs.groupby_sum_csr(X.data, X.indices, X.indptr, order, group_ends, result, threads)
        gs.groupby_sum_csc(C.data, C.indices, C.indptr, group_map, False, result_csc, threads)
        assert np.array_equal(result, expected) and np.array_equal(result_csc, expected), "sums differ"

    b = Bench("group sums (uint32) vs one-hot sparse product (SciPy)")
    for form, fn in (("csr", lambda t: gs.groupby_sum_csr(X.data, X.indices, X.indptr, order, group_ends, result, t)),
                     ("csc", lambda t: gs.groupby_sum_csc(C.data, C.indices, C.indptr, group_map, False, result_csc,
                                                          t))):
        for threads in (1, ALL_CORES):
            t_ours, _, _ = b.compare(f"{form}, {threads} thread(s)", lambda: fn(threads), lambda: onehot @ X,
                                     repeat=args.repeat)
            bandwidth_note(f"{form} at {threads}", t_ours, threads)
    if adata is not None:
        b = Bench("group sums vs scanpy sc.get.aggregate(func='sum')")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            agg = sc.get.aggregate(adata, by="group", func="sum")
        got = np.asarray(agg.layers["sum"])
        assert np.array_equal(got, expected[scanpy_rows]), "scanpy sums differ"
        for threads in (1, ALL_CORES):
            b.compare(f"csr, {threads} thread(s)",
                      lambda: gs.groupby_sum_csr(X.data, X.indices, X.indptr, order, group_ends, result, threads),
                      lambda: sc.get.aggregate(adata, by="group", func="sum"), repeat=args.repeat)

    # --- detection rates ---------------------------------------------------
    nnz_table = np.empty((args.groups, args.genes), np.uint32)
    total = np.asarray(X.getnnz(0), np.uint32)
    cells = counts.astype(np.uint32)
    rate = np.empty((args.groups, args.genes), np.float32)
    fold = np.empty_like(rate)

    def ours_rates(threads):
        gs.groupby_getnnz_csr(X.indices, X.indptr, order, group_ends, nnz_table, threads)
        gs.get_detection_rate_and_fold_change(nnz_table, total, cells, args.cells, rate, fold, threads)

    def numpy_rates():
        n = (onehot @ (X != 0).astype(np.float32)).toarray()
        return (n / counts[:, None]).astype(np.float32)

    ours_rates(ALL_CORES)
    assert np.allclose(rate, numpy_rates(), rtol=1e-6), "rates differ"
    b = Bench("detection rates and fold changes (groupby_getnnz_csr + get_detection_rate_and_fold_change)")
    for threads in (1, ALL_CORES):
        t_ours, _, _ = b.compare(f"vs one-hot product of X != 0, {threads} thread(s)", lambda: ours_rates(threads),
                                 numpy_rates, repeat=args.repeat)
        bandwidth_note(f"indices read at {threads}", t_ours * matrix_bytes / (X.indices.nbytes + X.indptr.nbytes),
                       threads)
    if adata is not None:
        def scanpy_rates():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                agg = sc.get.aggregate(adata, by="group", func="count_nonzero")
            return np.asarray(agg.layers["count_nonzero"]) / counts[scanpy_rows][:, None]

        assert np.allclose(scanpy_rates(), rate[scanpy_rows], rtol=1e-6), "scanpy fractions differ"
        b = Bench("detection rates vs scanpy aggregate(func='count_nonzero') / group sizes")
        for threads in (1, ALL_CORES):
            b.compare(f"{threads} thread(s)", lambda: ours_rates(threads), scanpy_rates, repeat=args.repeat)

    # --- Pareto front ------------------------------------------------------
    is_pareto = np.empty((args.groups, args.genes), np.uint8)
    min_rate, min_fold = 0.1, 2.0
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(nnz_table, total, cells, args.cells, min_rate,
                                                                min_fold, rate, fold, is_pareto, ALL_CORES)
    candidates = is_pareto.copy()
    print(f"\nPareto candidates per group: median {int(np.median(candidates.sum(1)))}, "
          f"max {int(candidates.sum(1).max())}")

    def numpy_front():
        return numpy_pareto_front(candidates, rate, fold)

    expected_front = numpy_front()
    b = Bench("Pareto front vs vectorised NumPy")
    for threads in (1, ALL_CORES):
        def ours_front():
            np.copyto(is_pareto, candidates)
            gs.pareto_front(rate, fold, is_pareto, threads)

        ours_front()
        assert np.array_equal(is_pareto, expected_front), "fronts differ"
        b.compare(f"{threads} thread(s)", ours_front, numpy_front, repeat=args.repeat)
    print(f"front genes per group: median {int(np.median(expected_front.sum(1)))}")
    print(f"(timings include resetting the flags: {fmt(best_time(lambda: np.copyto(is_pareto, candidates)))})")


if __name__ == "__main__":
    main()
