"""Group-by counts and totals of grpstat against the one-hot sparse product
and scanpy's aggregate.

One random float32/int32 count matrix of --cells x --genes with --entries
stored entries (default 100k x 20k with 2e8 entries, 1.6 GiB per form; the
5e8 entries of the target workload do not fit beside the copies that the
baselines make, so the default is scaled down), cells in --groups groups of
random labels.  Gene numbers ascend within a cell, and gene frequencies are
skewed.

Timed, at 1 thread and at all cores for ours (the baselines run as they run):
  compressed-row: groupby_getnnz_csr against G.T @ (X != 0), and
    groupby_getnnz_and_total_csr_for_gene_subset (every gene selected)
    against G.T @ (X != 0) together with G.T @ X (G: the cells-by-groups
    one-hot matrix), and against scanpy.get.aggregate(sum, count_nonzero);
  compressed-column: groupby_getnnz_csc and
    groupby_getnnz_and_total_csc_for_gene_subset (every gene listed) against
    the same products and scanpy on the compressed-column X.
Results are checked against the products.  The line "of bandwidth" relates
the bytes that ours must read (indices, plus data for totals) per second to
--bandwidth GB/s (default 20, this machine's rough single-socket figure).

    PYTHONPATH=<stage> python bench/bench_grpstat.py [--entries 2e8] [--forms csr,csc] [--no-scanpy]
"""
import argparse
import gc
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, Bench, fmt, load  # noqa: E402

try:
    import anndata
    import pandas as pd
    import scanpy as sc
except Exception:  # scanpy is optional
    sc = None


def random_csr(rng, n_cells, n_genes, entries, chunk=1 << 24):
    """Cells of about equal length; ascending gene numbers drawn with a skew
    toward low-numbered genes."""
    lengths = np.full(n_cells, entries // n_cells, np.int64)
    lengths[: entries - int(lengths.sum())] += 1
    indptr = np.zeros(n_cells + 1, np.int32 if entries < 2**31 else np.int64)
    np.cumsum(lengths, out=indptr[1:])
    indices = np.empty(entries, indptr.dtype)
    data = np.empty(entries, np.float32)
    per = int(lengths.max())
    if per > n_genes:
        raise SystemExit("more entries per cell than genes")
    # Distinct ascending genes: sorted skewed draws from [0, n_genes - per],
    # plus each entry's position in its cell.
    span = n_genes - per + 1
    weights = 1.0 / np.arange(1, span + 1) ** 0.5
    cdf = np.cumsum(weights / weights.sum())
    cdf[-1] = 1.0
    rows = max(1, chunk // per)
    for r0 in range(0, n_cells, rows):
        r1 = min(n_cells, r0 + rows)
        s, t = int(indptr[r0]), int(indptr[r1])
        draws = np.searchsorted(cdf, rng.random((r1 - r0, per)), side="right")
        draws.sort(axis=1)
        draws += np.arange(per)
        keep = np.arange(per) < lengths[r0:r1, None]  # cells one entry short drop their last
        indices[s:t] = draws[keep]
        data[s:t] = rng.integers(1, 16, t - s, dtype=np.int32)
    return data, indices, indptr


def groups_of(rng, n_cells, n_groups):
    labels = rng.integers(0, n_groups, n_cells)
    group_indices = np.argsort(labels, kind="stable").astype(np.uint32)
    group_ends = np.cumsum(np.bincount(labels, minlength=n_groups)).astype(np.uint32)
    onehot = sp.csr_matrix((np.ones(n_cells, np.float32), labels, np.arange(n_cells + 1)), shape=(n_cells, n_groups))
    return labels, group_indices, group_ends, onehot


def bandwidth_line(label, nbytes, seconds, bandwidth):
    rate = nbytes / seconds / 1e9
    print(f"  {label}: {fmt(seconds)}, {rate:.1f} GB/s read, {100 * rate / bandwidth:.0f}% of bandwidth")


def scanpy_aggregate(X, labels):
    adata = anndata.AnnData(X=X, obs=pd.DataFrame({"group": pd.Categorical(labels.astype(str))},
                                                  index=np.arange(X.shape[0]).astype(str)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sc.get.aggregate(adata, by="group", func=["sum", "count_nonzero"])


def bench(gs, form, X, labels, group_indices, group_ends, onehot, args):
    n_cells, n_genes = X.shape
    n_groups = len(group_ends)
    data, indices, indptr = X.data, X.indices, X.indptr
    entries = len(data)
    b = Bench(f"grpstat {form}: {n_cells} cells x {n_genes} genes, {entries:.3g} float32 entries, {n_groups} groups")
    nnz = np.empty((n_groups, n_genes), np.uint32)
    total = np.empty((n_groups, n_genes), np.float64)
    GT = onehot.T.tocsr()
    ref = {}

    if form == "csr":
        def product(M):
            return (GT @ M).toarray()
    else:
        # X.T is the genes-by-cells compressed-row matrix without a copy
        def product(M):
            return (M.T @ onehot).toarray().T

    def product_nnz():
        ref["nnz"] = product(X != 0)

    def product_both():
        ref["nnz"] = product(X != 0)
        ref["total"] = product(X)

    if form == "csr":
        gene_map = np.arange(n_genes, dtype=np.int32)

        def count(T):
            gs.groupby_getnnz_csr(indices, indptr, group_indices, group_ends, nnz, T)

        def both(T):
            gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, group_indices, group_ends,
                                                            gene_map, nnz, total, T)
    else:
        group_map = labels.astype(np.int32)
        genes = np.arange(n_genes, dtype=np.uint32)

        def count(T):
            gs.groupby_getnnz_csc(indices, indptr, group_map, False, nnz, T)

        def both(T):
            gs.groupby_getnnz_and_total_csc_for_gene_subset(data, indices, indptr, group_map, genes, False, nnz,
                                                            total, T)

    r = args.repeat
    times = {}
    for T in (1, ALL_CORES):
        t_ours, _, _ = b.compare(f"nnz, {T} thread(s) vs G.T @ (X != 0)", lambda: count(T), product_nnz, repeat=r)
        assert np.array_equal(nnz, ref["nnz"]), "counts differ"
        times[("nnz", T)] = t_ours
    for T in (1, ALL_CORES):
        t_ours, _, _ = b.compare(f"nnz+total, {T} thread(s) vs G.T @ (X != 0), G.T @ X", lambda: both(T),
                                 product_both, repeat=r)
        assert np.array_equal(nnz, ref["nnz"]), "counts differ"
        assert np.allclose(total, ref["total"], rtol=1e-5), "totals differ"
        times[("both", T)] = t_ours
    if sc is not None and not args.no_scanpy:
        for T in (1, ALL_CORES):
            b.compare(f"nnz+total, {T} thread(s) vs scanpy aggregate(sum, count_nonzero)", lambda: both(T),
                      lambda: scanpy_aggregate(X, labels), repeat=r)
    del ref
    idx_bytes = indices.nbytes
    print("memory traffic of ours (indices, plus data for totals):")
    for T in (1, ALL_CORES):
        bandwidth_line(f"nnz, {T} thread(s)", idx_bytes, times[("nnz", T)], args.bandwidth)
        bandwidth_line(f"nnz+total, {T} thread(s)", idx_bytes + data.nbytes, times[("both", T)], args.bandwidth)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--entries", type=float, default=2e8)
    ap.add_argument("--groups", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--bandwidth", type=float, default=20.0)
    ap.add_argument("--forms", default="csr,csc")
    ap.add_argument("--no-scanpy", action="store_true")
    args, _ = ap.parse_known_args()

    gs = load("grpstat")
    rng = np.random.default_rng(5)
    t0 = time.perf_counter()
    data, indices, indptr = random_csr(rng, args.cells, args.genes, int(args.entries))
    X = sp.csr_matrix((data, indices, indptr), shape=(args.cells, args.genes), copy=False)
    labels, group_indices, group_ends, onehot = groups_of(rng, args.cells, args.groups)
    print(f"matrix built in {time.perf_counter() - t0:.0f} s ({(data.nbytes + indices.nbytes) / 2**30:.1f} GiB)")
    forms = args.forms.split(",")
    if "csr" in forms:
        bench(gs, "csr", X, labels, group_indices, group_ends, onehot, args)
        gc.collect()
    if "csc" in forms:
        X = X.tocsc()
        del data, indices, indptr
        gc.collect()
        bench(gs, "csc", X, labels, group_indices, group_ends, onehot, args)


if __name__ == "__main__":
    main()
