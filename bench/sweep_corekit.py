"""Shape sweep of corekit's array utilities (parallel subsetting aside, which
has its own sweep): one axis at a time against the plain NumPy/SciPy way.

Ours is timed as a caller pays for it: outputs that the caller must allocate
(counts, masks, the stacked arrays) are allocated inside the timed call with
np.empty, as the plain way allocates its result.  See sweep.py for the
columns and the worst-case lines.
"""
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from sweep import Sweep, finish, load  # noqa: E402

ck = load("corekit")
rng = np.random.default_rng(0)

INT_TYPES = [np.int32, np.uint32, np.int64, np.uint64]


def close(a, b):
    return bool(np.allclose(np.asarray(a, np.float64), np.asarray(b, np.float64), rtol=1e-5, atol=1e-6))


# ---------------------------------------------------------------------------
# bin_count against np.bincount (uint64 values are cast to int64 first:
# np.bincount refuses them).

def bincount_plain(arr, nb):
    a = arr.astype(np.int64) if arr.dtype == np.uint64 else arr
    return lambda: np.bincount(a, minlength=nb)


def bin_count_case(s, label, arr, nb):
    def ours(T):
        counts = np.empty(nb, np.uint32)
        ck.bin_count(arr, counts, T)
        return counts
    s.case(label, ours=ours, plain=bincount_plain(arr, nb))


s = Sweep("bin_count", "np.bincount(arr, minlength=num_bins)")
for n in [10, 10**3, 10**5, 10**6, 10**7]:
    bin_count_case(s, f"values={n:.0e} bins=1e3 int64", rng.integers(0, 1000, n, dtype=np.int64), 1000)
for nb in [10, 10**4, 10**5, 10**6, 10**7]:
    bin_count_case(s, f"values=1e6 bins={nb:.0e} int64", rng.integers(0, nb, 10**6, dtype=np.int64), nb)
bin_count_case(s, "values=1e7 bins=1e7 int64", rng.integers(0, 10**7, 10**7, dtype=np.int64), 10**7)
bin_count_case(s, "values=10 bins=1e6 int64", rng.integers(0, 10**6, 10, dtype=np.int64), 10**6)
bin_count_case(s, "values=1e4 bins=1e6 int64", rng.integers(0, 10**6, 10**4, dtype=np.int64), 10**6)
for dt in INT_TYPES:
    bin_count_case(s, f"values=1e6 bins=1e3 {np.dtype(dt).name}", rng.integers(0, 1000, 10**6).astype(dt), 1000)
bin_count_case(s, "values=1e6 bins=1e3 sorted int64", np.sort(rng.integers(0, 1000, 10**6, dtype=np.int64)), 1000)
bin_count_case(s, "values=1e6 one bin int64", np.zeros(10**6, np.int64), 1000)
s.done()


# ---------------------------------------------------------------------------
# weighted_bin_count against np.bincount(weights=), which sums in float64:
# small integer weights keep both exact; float sums are compared closely.

def weighted_case(s, label, arr, w, nb):
    def ours(T):
        counts = np.empty(nb, w.dtype)
        ck.weighted_bin_count(arr, w, counts, T)
        return counts
    a = arr.astype(np.int64) if arr.dtype == np.uint64 else arr
    s.case(label, ours=ours, plain=lambda: np.bincount(a, weights=w, minlength=nb),
           check=close if w.dtype.kind == "f" else None)


s = Sweep("weighted_bin_count", "np.bincount(arr, weights, minlength=num_bins)")
for n in [10, 10**3, 10**5, 10**6, 10**7]:
    weighted_case(s, f"values={n:.0e} bins=1e3 int64|float64", rng.integers(0, 1000, n, dtype=np.int64),
                  rng.random(n), 1000)
for nb in [10, 10**4, 10**5, 10**6, 10**7]:
    weighted_case(s, f"values=1e6 bins={nb:.0e} int64|float64", rng.integers(0, nb, 10**6, dtype=np.int64),
                  rng.random(10**6), nb)
weighted_case(s, "values=1e7 bins=1e7 int64|float64", rng.integers(0, 10**7, 10**7, dtype=np.int64),
              rng.random(10**7), 10**7)
weighted_case(s, "values=10 bins=1e6 int64|float64", rng.integers(0, 10**6, 10, dtype=np.int64), rng.random(10), 10**6)
for wt in [np.int32, np.uint32, np.int64, np.float32, np.float64]:
    weighted_case(s, f"values=1e6 bins=1e3 int32|{np.dtype(wt).name}", rng.integers(0, 1000, 10**6, dtype=np.int32),
                  rng.integers(0, 100, 10**6).astype(wt), 1000)
weighted_case(s, "values=1e6 bins=1e5 uint64|float32", rng.integers(0, 10**5, 10**6).astype(np.uint64),
              rng.random(10**6, dtype=np.float32), 10**5)
s.done()


# ---------------------------------------------------------------------------
# Compressed-row matrices for the per-row functions: row lengths vary
# (gamma-distributed), a tenth of the rows empty.

def make_indptr(rows, mean, idt):
    lengths = rng.gamma(2.0, mean / 2.0, rows).astype(np.int64)
    lengths[rng.random(rows) < 0.1] = 0
    return np.concatenate([[0], np.cumsum(lengths)]).astype(idt)


# Per-row counts, plain and thresholded: the same rows, the same sweep.
ROW_COUNTS = (
    ("getnnz_csr", "np.diff(indptr)", np.uint32, lambda ip, out, T: ck.getnnz_csr(ip, out, T),
     lambda ip: np.diff(ip)),
    ("getnnz_at_least_threshold_csr", "np.diff(indptr) >= threshold", np.bool_,
     lambda ip, out, T: ck.getnnz_at_least_threshold_csr(ip, 15, out, T), lambda ip: np.diff(ip) >= 15),
)
for name, plain_text, out_type, call, plain_way in ROW_COUNTS:
    s = Sweep(name, plain_text)
    for rows in [10**3, 10**4, 10**5, 10**6, 10**7]:
        for idt in [np.int32, np.int64]:
            if rows < 10**5 and idt == np.int64:
                continue
            ip = make_indptr(rows, 20, idt)

            def ours(T, ip=ip, rows=rows, call=call, out_type=out_type):
                out = np.empty(rows, out_type)
                call(ip, out, T)
                return out
            s.case(f"rows={rows:.0e} {np.dtype(idt).name}", ours=ours,
                   plain=lambda ip=ip, plain_way=plain_way: plain_way(ip))
    s.done()


def count_case(s, label, rows, mean, vdt, idt, threshold=100):
    ip = make_indptr(rows, mean, idt)
    nnz = int(ip[-1])
    data = rng.integers(1, 10, nnz).astype(vdt)
    X = sp.csr_matrix((data, np.zeros(nnz, idt), ip), shape=(rows, 1))

    def ours(T):
        out = np.empty(rows, np.bool_)
        ck.get_count_at_least_threshold_csr(data, ip, threshold, out, T)
        return out
    s.case(label, ours=ours, plain=lambda: np.asarray(X.sum(axis=1)).ravel() >= threshold)


s = Sweep("get_count_at_least_threshold_csr", "X.sum(axis=1) >= threshold")
for rows in [10**3, 10**4, 10**5, 10**6]:
    count_case(s, f"rows={rows:.0e} 20/row uint32|int32", rows, 20, np.uint32, np.int32)
for mean in [1, 5, 100, 1000]:
    count_case(s, f"rows={2 * 10**6 // mean:.0e} {mean}/row uint32|int32", 2 * 10**6 // mean, mean, np.uint32,
               np.int32, threshold=5 * mean)
for vdt in [np.int32, np.int64, np.uint64, np.float32, np.float64]:
    count_case(s, f"rows=1e5 20/row {np.dtype(vdt).name}|int64", 10**5, 20, vdt, np.int64)
s.done()


s = Sweep("greater_than_or_equal", "nnz >= threshold")
for n in [10**3, 10**5, 10**6, 10**7]:
    for dt in INT_TYPES:
        if n != 10**6 and dt != np.int64:
            continue
        nnz = rng.integers(0, 100, n).astype(dt)

        def ours(T, nnz=nnz, dt=dt):
            out = np.empty(len(nnz), np.bool_)
            ck.greater_than_or_equal(nnz, dt(50), out, T)
            return out
        s.case(f"n={n:.0e} {np.dtype(dt).name}", ours=ours, plain=lambda nnz=nnz, dt=dt: nnz >= dt(50))
s.done()


# ---------------------------------------------------------------------------
# has_all_zero_columns: the answer is True when a column holds only zeros.

def zero_columns_case(s, label, X):
    s.case(label, ours=lambda T: ck.has_all_zero_columns(X), plain=lambda: not (X != 0).any(0).all())


def late_columns(rows, cols, dt):
    """Half the columns zero until the last row: every row must be read."""
    X = np.zeros((rows, cols), dt)
    X[:, ::2] = 1
    X[-1, 1::2] = 2
    return X


s = Sweep("has_all_zero_columns", "not (X != 0).any(0).all()", threaded=False)
for rows, cols in [(20_000, 1_000), (200_000, 100), (2_000, 10_000), (2_000_000, 10), (100, 200_000), (1, 1_000_000)]:
    zero_columns_case(s, f"{rows}x{cols} float32 late", late_columns(rows, cols, np.float32))
for dt in [np.int32, np.uint32, np.int64, np.uint64, np.float64]:
    zero_columns_case(s, f"20000x500 {np.dtype(dt).name} late", late_columns(20_000, 500, dt))
X = rng.random((20_000, 1_000), dtype=np.float32) + 1
zero_columns_case(s, "20000x1000 float32 no zero in row 0", X)
X = X.copy()
X[:, 500] = 0
zero_columns_case(s, "20000x1000 float32 zero column 500", X)
X = late_columns(20_000, 1_000, np.float32)
X[-1, 1] = 0
zero_columns_case(s, "20000x1000 float32 zero column 1", X)
X = (rng.random((20_000, 1_000)) < 0.01).astype(np.float32)
X[0] = 0
zero_columns_case(s, "20000x1000 float32 1% dense", X)
del X
s.done()


# ---------------------------------------------------------------------------
# csr_hstack against scipy.sparse.hstack(format="csr"), outputs allocated
# by the caller inside the timing.

class Mat:
    def __init__(self, data, indices, indptr):
        self.data, self.indices, self.indptr = data, indices, indptr


def hstack_case(s, label, rows, widths, mean, idt, vdt):
    mats, scipy_mats = [], []
    for w in widths:
        ip = make_indptr(rows, mean, idt)
        nnz = int(ip[-1])
        ind = rng.integers(0, w, nnz).astype(idt)
        dat = rng.integers(1, 100, nnz).astype(vdt)
        mats.append(Mat(dat, ind, ip))
        scipy_mats.append(sp.csr_matrix((dat, ind, ip), shape=(rows, w)))
    offsets = np.concatenate([[0], np.cumsum(widths)[:-1]]).astype(idt)
    total = sum(int(m.indptr[-1]) for m in mats)

    def ours(T):
        data, indices, indptr = np.empty(total, vdt), np.empty(total, idt), np.empty(rows + 1, idt)
        ck.csr_hstack(mats, offsets, data, indices, indptr, rows, T)
        return indptr, indices, data

    def plain():
        X = sp.hstack(scipy_mats, format="csr")
        return X.indptr, X.indices, X.data
    s.case(label, ours=ours, plain=plain)


s = Sweep("csr_hstack", "scipy.sparse.hstack(mats, format='csr')")
for rows in [10**3, 10**4, 10**5, 10**6]:
    hstack_case(s, f"rows={rows:.0e} 2 mats 20/row int32|uint32", rows, [20_000, 30_000], 20, np.int32, np.uint32)
for k in [10, 100]:
    hstack_case(s, f"rows=1e5 {k} mats 20/row int32|uint32", 10**5, [1000] * k, 20 / k * 2, np.int32, np.uint32)
for mean in [1, 200]:
    hstack_case(s, f"rows={2 * 10**6 // mean:.0e} 2 mats {mean}/row int32|uint32", 2 * 10**6 // mean,
                [20_000, 30_000], mean, np.int32, np.uint32)
hstack_case(s, "rows=1e5 2 mats 20/row int64|uint64", 10**5, [20_000, 30_000], 20, np.int64, np.uint64)
s.done()


# ---------------------------------------------------------------------------
# concatenate_indptrs against the NumPy way: each array's offsets shifted by
# the entries of the arrays before it.

def indptrs_plain(ptrs):
    dt = ptrs[0].dtype
    shifts = np.concatenate([[0], np.cumsum([p[-1] for p in ptrs[:-1]])]).astype(dt)
    return np.concatenate([np.zeros(1, dt)] + [p[1:] + o for p, o in zip(ptrs, shifts)])


s = Sweep("concatenate_indptrs", "np.concatenate of shifted indptr[1:]")
for k, rows in [(2, 10**3), (2, 10**5), (2, 10**6), (10, 10**6), (100, 10**4), (1000, 10**3), (10_000, 10)]:
    for bits in [32, 64]:
        if bits == 64 and rows * k != 2 * 10**6:
            continue
        idt = np.int32 if bits == 32 else np.int64
        ptrs = [make_indptr(rows, 5, idt) for _ in range(k)]
        fn = ck.concatenate_indptrs_int32 if bits == 32 else ck.concatenate_indptrs_int64
        s.case(f"{k} arrays x {rows:.0e} rows int{bits}", ours=lambda T, fn=fn, ptrs=ptrs: fn(ptrs, T),
               plain=lambda ptrs=ptrs: indptrs_plain(ptrs))
s.done()


s = Sweep("concatenate_dense", "np.concatenate(arrays)")
for k, shape, dt in [(2, (1000,), np.float32), (2, (10**6,), np.float32), (2, (10**7,), np.float32),
                     (10, (10**6,), np.float64), (1000, (1000,), np.int32), (2, (10_000, 2_000), np.float32),
                     (4, (5_000, 2_000), np.uint8), (100, (1_000, 100), np.float64)]:
    arrays = [rng.random(shape).astype(dt) for _ in range(k)]
    s.case(f"{k} x {shape} {np.dtype(dt).name}", ours=lambda T, a=arrays: ck.concatenate_dense(a, T),
           plain=lambda a=arrays: np.concatenate(a))
    del arrays
s.done()

if __name__ == "__main__":
    finish()
