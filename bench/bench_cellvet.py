"""Per-cell metrics of cellvet against the SciPy way of computing them.

The SciPy way: totals X.sum(1), detected genes X.getnnz(1), mitochondrial
totals X[:, mt].sum(1) and their quotient.  Both are timed on one random
float32/int32 count matrix of --cells x --genes with --entries stored entries
(default 500k x 20k with 5e8 entries, about 4 GB per form), first in
compressed-row form, then, after that is freed, in compressed-column form
(whose gene columns are strongly skewed in length; their cell numbers are
sorted within each column, as SciPy's conversions leave them, unless
--csc-indices random).  Ours runs at 1 thread and
at all cores; SciPy runs single-threaded.  Each form is timed for every share
of flagged (mitochondrial) genes in --mito-shares (percent of the genes, and so
of the stored entries, as gene numbers are drawn uniformly), with the fraction
of the streaming read bandwidth that ours reaches (measured once at start).

    PYTHONPATH=<stage> python bench/bench_cellvet.py [--entries 2e8] [--forms csr] [--mito-shares 0,5.5]
"""
import argparse
import gc
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, Bench, load  # noqa: E402


def read_bandwidth(nbytes=1 << 30, repeat=5):
    """Streaming read bandwidth in bytes per second at 1 thread and at all
    cores: NumPy sums of an int64 array of nbytes (NumPy releases the GIL
    in the sum, so threads read their parts at once)."""
    a = np.ones(nbytes // 8, np.int64)
    parts = np.array_split(a, ALL_CORES)
    with ThreadPoolExecutor(ALL_CORES) as pool:
        def one():
            a.sum()

        def many():
            list(pool.map(np.sum, parts))

        one(), many()
        result = []
        for fn in (one, many):
            best = float("inf")
            for _ in range(repeat):
                t0 = time.perf_counter()
                fn()
                best = min(best, time.perf_counter() - t0)
            result.append(a.nbytes / best)
    print(f"streaming read bandwidth: {result[0] / 1e9:.1f} GB/s at 1 thread, "
          f"{result[1] / 1e9:.1f} GB/s at {ALL_CORES} threads (NumPy int64 sum of {nbytes / 2**30:.0f} GiB)")
    return result


def major_lengths(rng, n_major, entries, spread):
    """Stored entries per major item, summing to `entries`: around the mean
    for rows (spread 0.5), strongly skewed for gene columns (spread 2)."""
    w = rng.lognormal(0.0, spread, n_major)
    lengths = np.floor(w / w.sum() * entries).astype(np.int64)
    lengths[: entries - int(lengths.sum())] += 1
    return lengths


def random_matrix(rng, n_major, n_minor, entries, spread, chunk=1 << 25, sort=False):
    lengths = major_lengths(rng, n_major, entries, spread)
    indptr = np.zeros(n_major + 1, np.int32 if entries < 2**31 else np.int64)
    np.cumsum(lengths, out=indptr[1:])
    indices = np.empty(entries, indptr.dtype)
    data = np.empty(entries, np.float32)
    for s in range(0, entries, chunk):
        e = min(entries, s + chunk)
        indices[s:e] = rng.integers(0, n_minor, e - s, dtype=indices.dtype)
        data[s:e] = rng.integers(1, 16, e - s, dtype=np.int32)
    if sort:
        for m in range(n_major):
            indices[indptr[m]:indptr[m + 1]].sort()
    return data, indices, indptr


def bench_form(cv, form, n_cells, n_genes, entries, shares, repeat, bandwidth, sort_columns=True):
    rng = np.random.default_rng(1 if form == "csr" else 2)
    t0 = time.perf_counter()
    if form == "csr":
        data, indices, indptr = random_matrix(rng, n_cells, n_genes, entries, 0.5)
        X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes), copy=False)
    else:
        data, indices, indptr = random_matrix(rng, n_genes, n_cells, entries, 2.0, sort=sort_columns)
        X = sp.csc_matrix((data, indices, indptr), shape=(n_cells, n_genes), copy=False)
    name = f"cellvet_metrics_{form}"
    nbytes = data.nbytes + indices.nbytes + indptr.nbytes
    b = Bench(f"{name} vs SciPy sum/getnnz/column subset, {n_cells} cells x {n_genes} genes, "
              f"{entries:.3g} float32 entries ({nbytes / 2**30:.1f} GiB, "
              + ("" if form == "csr" else f"cell numbers {'sorted' if sort_columns else 'random'} in columns, ") +
              f"built in {time.perf_counter() - t0:.0f} s)")

    fn = getattr(cv, name)
    num_counts = np.empty(n_cells, np.uint32)
    num_genes = np.empty(n_cells, np.uint32)
    mito = np.empty(n_cells, np.float32)
    for share in shares:
        mt = np.zeros(n_genes, np.uint8)
        mt[np.random.default_rng(0).permutation(n_genes)[: int(round(share / 100 * n_genes))]] = 1
        mt_mask = mt.astype(bool)
        result = {}

        def ours(threads):
            fn(data, indices, indptr, mt, num_counts, num_genes, mito, threads)

        def scipy_way():
            tot = np.asarray(X.sum(1)).ravel()
            ng = X.getnnz(1)
            mts = np.asarray(X[:, mt_mask].sum(1)).ravel()
            with np.errstate(divide="ignore", invalid="ignore"):
                result["ref"] = (tot, ng, mts / tot)

        print(f"-- flagged genes: {share}% ({int(mt.sum())} of {n_genes})")
        for label, threads, bw in (("1 thread", 1, bandwidth[0]), (f"{ALL_CORES} threads", ALL_CORES, bandwidth[1])):
            t, _, _ = b.compare(label, lambda: ours(threads), scipy_way, repeat=repeat)
            print(f"   {nbytes / t / 1e9:.1f} GB/s, {nbytes / t / bw:.0%} of the read bandwidth at {label}")

        tot, ng, frac = result["ref"]
        assert np.array_equal(num_counts, tot.astype(np.uint32)), "totals differ"
        assert np.array_equal(num_genes, ng), "detected genes differ"
        assert np.allclose(mito, frac, rtol=1e-6, equal_nan=True), "fractions differ"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=500_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--entries", type=float, default=5e8)
    ap.add_argument("--mito-shares", default="0,0.6,5.5,100",
                    help="percent of the genes flagged as mitochondrial, comma-separated")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--forms", default="csr,csc")
    ap.add_argument("--csc-indices", choices=("sorted", "random"), default="sorted",
                    help="order of the cell numbers within each gene column")
    args, _ = ap.parse_known_args()

    cv = load("cellvet")
    shares = [float(v) for v in args.mito_shares.split(",")]
    bandwidth = read_bandwidth()
    for form in args.forms.split(","):
        bench_form(cv, form, args.cells, args.genes, int(args.entries), shares, args.repeat, bandwidth,
                   args.csc_indices == "sorted")
        gc.collect()


if __name__ == "__main__":
    main()
