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
from bench_libscale import numpy_libscale  # noqa: E402
from sweep import Sweep, finish, load  # noqa: E402

ls = load("libscale")
F32 = np.float32
PARAMS = dict(logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0)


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

        s.case(label, ours=ours, plain=lambda: numpy_libscale(X, p["logratio_trim"], p["sum_trim"], p["A_cutoff"],
                                                                  p["ref_sample"], library_size), check=close, repeat=repeat)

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
