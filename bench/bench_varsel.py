"""Gene statistics of varsel against the peers users run today.

One random compressed-row float32/int32 count matrix of --cells x --genes with
--entries stored entries (default 500k x 25k with 2e8 entries, 1.6 GB; scaled
down from 5e8 to stay within about 6 GB with the peers' copies), and a
selection of half the cells.  Timed, alternating in one process:

- gene_mean_and_variance_csr (selection by cell_indices, no copy) against
  scanpy's compiled mean/variance kernel and sklearn's mean_variance_axis,
  both on the selected rows already copied out (their kernels alone);
- clipped_sum_csr against scanpy's clipped-sum step (seurat_v3 flavour) and a
  NumPy baseline (np.minimum + np.bincount), on the same selected rows;
- the cost of the scattered selection itself: our pass over the selected
  rows against our pass over every row and the time to stream the whole
  matrix at the measured read bandwidth;
- the same comparisons on half of the cells stored together (the rows of one
  batch in a concatenated data set), the peers on that half copied out;
- the compressed-column forms over the transposed matrix with a cell mask,
  against the NumPy baseline.

Ours runs at 1 thread and at all cores; scanpy's mean/variance kernel is run
with numba at the same thread count.  The checks on every offset, gene number
and cell number (frame/checks.hpp, folded into the loops) are part of every
timing.  Their cost, measured against a build with the checks taken out: the
gene-number check of the compressed-row kernels (2e8 entries x 25k genes, 50%
selection, 1 thread pinned, best of 5, three alternating runs) 1-3% for
gene_mean_and_variance_csr and clipped_sum_csr, about the run-to-run spread;
earlier, on 4e7 entries: gene_mean_and_variance_csr 7% over all entries,
gene_mean_and_variance_csc with a cell mask 5%, clipped_sum_csc with a cell
mask 10%.

When the machine is shared, wall-clock times at one thread swing widely; the
one-thread comparisons are therefore also given in CPU time of the process
(time.process_time), which counts only the time the work was running.

    PYTHONPATH=<stage> python bench/bench_varsel.py [--entries 2e8] [--repeat 3]
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_cellvet import read_bandwidth  # noqa: E402
from harness import ALL_CORES, Bench, best_time, fmt, load  # noqa: E402


def cpu_time(fn, repeat):
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        fn()
        best = min(best, time.process_time() - start)
    return best


def cpu_compare(label, ours, reference, repeat):
    t_ours, t_ref = cpu_time(ours, repeat), cpu_time(reference, repeat)
    print(f"{label} (CPU time): ours {fmt(t_ours)}, reference {fmt(t_ref)}, ratio {t_ref / t_ours:.2f}x", flush=True)

try:
    import numba
    from scanpy.preprocessing._highly_variable_genes import _sum_and_sum_squares_clipped
    from scanpy.preprocessing._utils import _get_mean_var
except Exception:  # scanpy is an optional peer
    numba = None
try:
    from sklearn.utils.sparsefuncs import mean_variance_axis
except Exception:  # scikit-learn is an optional peer
    mean_variance_axis = None

# Streaming bandwidth of this machine's memory, measured once by a large copy.
def stream_bandwidth():
    a = np.ones(1 << 27, np.float32)  # 512 MiB
    b = np.empty_like(a)
    t = best_time(lambda: np.copyto(b, a), repeat=3)
    return 2 * a.nbytes / t


def random_csr(rng, n_cells, n_genes, entries, chunk=1 << 24):
    w = rng.lognormal(0.0, 0.5, n_cells)
    lengths = np.floor(w / w.sum() * entries).astype(np.int64)
    lengths[: entries - int(lengths.sum())] += 1
    indptr = np.zeros(n_cells + 1, np.int32 if entries < 2**31 else np.int64)
    np.cumsum(lengths, out=indptr[1:])
    indices = np.empty(entries, indptr.dtype)
    data = np.empty(entries, np.float32)
    # gene popularity skewed as in real data
    p = rng.lognormal(0.0, 1.5, n_genes)
    cdf = np.cumsum(p / p.sum())
    for s in range(0, entries, chunk):
        e = min(entries, s + chunk)
        indices[s:e] = np.minimum(np.searchsorted(cdf, rng.random(e - s)), n_genes - 1)
        data[s:e] = rng.geometric(0.4, e - s).astype(np.float32)
    return data, indices, indptr


def selection_costs(vs, X, data, indices, indptr, sel, clip, repeat):
    """Where the time of a scattered selection goes, and the same work on a
    selection whose rows are stored together (one batch of a concatenated
    data set).  A selection of half the rows at random leaves gaps of about
    one row between the rows read; the processor's prefetchers run on through
    them, so the pass moves nearly the whole matrix from memory.  Printed: our
    time for the selection, for every row, and the time to stream the whole
    matrix at the measured read bandwidth (its floor)."""
    n_cells, G = X.shape
    read_bw = read_bandwidth()
    whole = data.nbytes + indices.nbytes + indptr.nbytes
    mean = np.empty(G, np.float32)
    var = np.empty(G, np.float32)
    cnt = np.empty(G, np.uint32)
    n_sel = len(sel)
    sel_entries = int(np.sum(indptr[sel + 1] - indptr[sel]))
    b = Bench("the cost of a scattered selection: gene_mean_and_variance_csr")
    for threads, bw in ((1, read_bw[0]), (ALL_CORES, read_bw[1])):
        t_sel = best_time(lambda: vs.gene_mean_and_variance_csr(data, indices, indptr, sel, n_sel, G, mean, var, cnt,
                                                                threads), repeat=repeat)
        t_all = best_time(lambda: vs.gene_mean_and_variance_csr(data, indices, indptr, None, n_cells, G, mean, var,
                                                                cnt, threads), repeat=repeat)
        print(f"{threads} thread(s): 50% random selection ({sel_entries:.3g} entries) {fmt(t_sel)}, every row "
              f"({len(indices):.3g} entries) {fmt(t_all)}: the selection costs {t_sel / t_all:.0%} of the whole "
              f"pass; streaming the whole matrix ({whole / 1e9:.2f} GB) at {bw / 1e9:.1f} GB/s takes "
              f"{fmt(whole / bw)}", flush=True)

    block = np.arange(n_cells // 2, dtype=np.int64)  # the first half: rows stored together
    Xb = X[: n_cells // 2]
    n_b = len(block)
    clip64 = clip.astype(np.float64)
    bsum = np.empty(G, np.float32)
    bsq = np.empty(G, np.float32)
    b = Bench(f"half of the cells stored together ({Xb.nnz:.3g} entries), peers on that half")
    for threads in (1, ALL_CORES):
        if numba is not None:
            numba.set_num_threads(threads)
            b.compare(f"gene_mean_and_variance_csr {threads} thread(s) vs scanpy _get_mean_var",
                      lambda: vs.gene_mean_and_variance_csr(data, indices, indptr, block, n_b, G, mean, var, cnt,
                                                            threads),
                      lambda: _get_mean_var(Xb, axis=0), repeat=repeat)
        if mean_variance_axis is not None and threads == 1:
            b.compare("gene_mean_and_variance_csr 1 thread vs sklearn mean_variance_axis",
                      lambda: vs.gene_mean_and_variance_csr(data, indices, indptr, block, n_b, G, mean, var, cnt, 1),
                      lambda: mean_variance_axis(Xb, axis=0), repeat=repeat)
        if numba is not None:
            b.compare(f"clipped_sum_csr {threads} thread(s) vs scanpy _sum_and_sum_squares_clipped",
                      lambda: vs.clipped_sum_csr(data, indices, indptr, n_b, G, block, clip, bsum, bsq, threads),
                      lambda: _sum_and_sum_squares_clipped(Xb.indices, Xb.data, n_cols=G, clip_val=clip64,
                                                           nnz=Xb.nnz), repeat=repeat)
    del Xb


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=500_000)
    ap.add_argument("--genes", type=int, default=25_000)
    ap.add_argument("--entries", type=float, default=2e8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-csc", action="store_true")
    args, _ = ap.parse_known_args()

    vs = load("varsel")
    n_cells, G, entries = args.cells, args.genes, int(args.entries)
    rng = np.random.default_rng(0)
    t0 = time.perf_counter()
    data, indices, indptr = random_csr(rng, n_cells, G, entries)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, G), copy=False)
    sel = np.sort(rng.choice(n_cells, n_cells // 2, replace=False)).astype(np.int64)
    t_sub = time.perf_counter()
    Xs = X[sel]
    t_sub = time.perf_counter() - t_sub
    n_sel = len(sel)
    sel_entries = Xs.nnz
    bw = stream_bandwidth()
    print(f"matrix {n_cells} x {G}, {entries:.3g} float32 entries, {sel_entries:.3g} in the 50% selection; "
          f"built in {time.perf_counter() - t0:.0f} s; copying the selection out (peers only) took {fmt(t_sub)}; "
          f"one-thread copy bandwidth {bw / 1e9:.1f} GB/s")

    def bandwidth_note(label, seconds, nbytes):
        print(f"  {label}: {nbytes / seconds / 1e9:.1f} GB/s read, "
              f"{nbytes / seconds / bw:.0%} of the one-thread copy bandwidth")

    sel_bytes = sel_entries * 8 + n_sel * 16  # data + indices, offsets and cell numbers
    mean = np.empty(G, np.float32)
    var = np.empty(G, np.float32)
    cnt = np.empty(G, np.uint32)

    def ours_mv(threads):
        vs.gene_mean_and_variance_csr(data, indices, indptr, sel, n_sel, G, mean, var, cnt, threads)

    # ---- mean and variance
    b = Bench(f"gene_mean_and_variance_csr, 50% selection ({sel_entries:.3g} entries)")
    results = {}
    for threads in (1, ALL_CORES):
        if numba is not None:
            numba.set_num_threads(threads)
            r = b.compare(f"{threads} thread(s) vs scanpy _get_mean_var", lambda: ours_mv(threads),
                          lambda: _get_mean_var(Xs, axis=0), repeat=args.repeat)
            results[("scanpy", threads)] = r
            if threads == 1:
                cpu_compare("1 thread vs scanpy _get_mean_var", lambda: ours_mv(1), lambda: _get_mean_var(Xs, axis=0),
                            args.repeat)
        if mean_variance_axis is not None and threads == 1:
            r = b.compare(f"{threads} thread(s) vs sklearn mean_variance_axis (1 thread)", lambda: ours_mv(threads),
                          lambda: mean_variance_axis(Xs, axis=0), repeat=args.repeat)
            results[("sklearn", threads)] = r
            cpu_compare("1 thread vs sklearn mean_variance_axis", lambda: ours_mv(1),
                        lambda: mean_variance_axis(Xs, axis=0), args.repeat)
        t = best_time(lambda: ours_mv(threads), repeat=args.repeat)
        bandwidth_note(f"ours at {threads} thread(s) {fmt(t)}", t, sel_bytes)
    ours_mv(ALL_CORES)
    m_ref = np.asarray(Xs.sum(0, dtype=np.float64)).ravel() / n_sel
    assert np.allclose(mean, m_ref, rtol=1e-5), "means differ"
    assert np.array_equal(cnt, Xs.getnnz(0)), "counts differ"

    # ---- clipped sums
    clip = np.float32(np.sqrt(n_sel) * np.sqrt(np.maximum(var, 0)) + mean)
    clip64 = clip.astype(np.float64)
    bsum = np.empty(G, np.float32)
    bsq = np.empty(G, np.float32)

    def ours_clip(threads):
        vs.clipped_sum_csr(data, indices, indptr, n_sel, G, sel, clip, bsum, bsq, threads)

    def numpy_clip():
        c = np.minimum(Xs.data, clip[Xs.indices]).astype(np.float64)
        return np.bincount(Xs.indices, c, G), np.bincount(Xs.indices, c * c, G)

    b = Bench(f"clipped_sum_csr, 50% selection ({sel_entries:.3g} entries)")
    def scanpy_clip():
        return _sum_and_sum_squares_clipped(Xs.indices, Xs.data, n_cols=G, clip_val=clip64, nnz=Xs.nnz)

    for threads in (1, ALL_CORES):
        if numba is not None:
            b.compare(f"{threads} thread(s) vs scanpy _sum_and_sum_squares_clipped", lambda: ours_clip(threads),
                      scanpy_clip, repeat=args.repeat)
            if threads == 1:
                cpu_compare("1 thread vs scanpy _sum_and_sum_squares_clipped", lambda: ours_clip(1), scanpy_clip,
                            args.repeat)
        b.compare(f"{threads} thread(s) vs NumPy minimum + bincount", lambda: ours_clip(threads), numpy_clip,
                  repeat=args.repeat)
        t = best_time(lambda: ours_clip(threads), repeat=args.repeat)
        bandwidth_note(f"ours at {threads} thread(s) {fmt(t)}", t, sel_bytes)
    ours_clip(ALL_CORES)
    s_ref, _ = numpy_clip()
    assert np.allclose(bsum, s_ref, rtol=1e-5), "clipped sums differ"

    del Xs
    selection_costs(vs, X, data, indices, indptr, sel, clip, args.repeat)

    if args.skip_csc:
        return
    # ---- compressed-column forms over the same matrix, with a cell mask
    Xc = X.tocsc()
    del X
    mask = np.zeros(n_cells, np.uint8)
    mask[sel] = 1
    b = Bench("compressed-column forms, 50% cell mask")

    def numpy_csc():
        keep = mask[Xc.indices].astype(bool)
        genes = np.repeat(np.arange(G, dtype=np.int32), np.diff(Xc.indptr))[keep]
        d = Xc.data[keep].astype(np.float64)
        return np.bincount(genes, d, G), np.bincount(genes, d * d, G)

    for threads in (1, ALL_CORES):
        b.compare(f"gene_mean_and_variance_csc {threads} thread(s) vs NumPy mask + bincount",
                  lambda: vs.gene_mean_and_variance_csc(Xc.data, Xc.indices, Xc.indptr, mask, n_sel, G, mean, var,
                                                        cnt, threads), numpy_csc, repeat=args.repeat)
        b.compare(f"clipped_sum_csc {threads} thread(s) vs NumPy mask + bincount",
                  lambda: vs.clipped_sum_csc(Xc.data, Xc.indices, Xc.indptr, mask, clip, bsum, bsq, threads),
                  numpy_csc, repeat=args.repeat)
    s_ref, _ = numpy_csc()
    assert np.allclose(mean, s_ref / n_sel, rtol=1e-5), "compressed-column means differ"


if __name__ == "__main__":
    main()
