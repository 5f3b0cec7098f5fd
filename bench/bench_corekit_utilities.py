"""corekit's array utilities against the NumPy/SciPy way of doing the same job.

csr_hstack vs scipy.sparse.hstack(format="csr"), concatenate_dense vs
np.concatenate, parallel_subset_1d/_2d vs NumPy's gathers, getnnz_csr vs
np.diff, at 1 thread and at all cores of the affinity mask, each with the bytes
moved (read + written) per second and their fraction of the streaming read
bandwidth (measured at start).  Fresh outputs cost page faults on both sides
(the kernel zeroes each new page before it is written), so the subsets are
compared like with like: into a fresh output (np.empty + call) against fancy
indexing, which allocates, and into an output already touched against
np.take(out=, mode="clip"), which writes there without a temporary; the fault
cost alone is printed (np.empty and one write per 4 KiB).  Every result is
checked against the peer's; a disagreement ends the script with status 1.  KELVO_BENCH_NNZ sets the entries per stacked
matrix (default 1e8: two such matrices, their stack and SciPy's stack take
about 6 GiB; 2.5e8 needs about 15 GiB).
"""
import os

import numpy as np
import scipy.sparse as sp

from bench_cellvet import read_bandwidth
from harness import ALL_CORES, Bench, best_time, fmt, load

ck = load("corekit")
BANDWIDTH = read_bandwidth()
rng = np.random.default_rng(0)
THREADS = [("1 thread", 1), (f"{ALL_CORES} threads", ALL_CORES)]


def moved(t, nbytes, T):
    bw = BANDWIDTH[0] if T == 1 else BANDWIDTH[1]
    print(f"   {nbytes / t / 1e9:.1f} GB/s moved, {nbytes / t / bw:.0%} of the read bandwidth")


def fault_floor(shape, dtype):
    """Time to get a fresh output of this shape: np.empty and one write per page."""
    def touch():
        o = np.empty(shape, dtype)
        o.reshape(-1)[:: 4096 // o.itemsize] = 0
    t = best_time(touch, repeat=5)
    print(f"   page faults alone (np.empty + one write per 4 KiB): {fmt(t)}")


FAILED = []


def check(name, got, want):
    """Compares our result (an array or a tuple of arrays) with the peer's."""
    pairs = zip(got, want) if isinstance(got, tuple) else [(got, want)]
    ok = all(np.array_equal(g, w) for g, w in pairs)
    print(f"   {name}: results {'agree' if ok else 'DISAGREE'}")
    if not ok:
        FAILED.append(name)


# ---------------------------------------------------------------------------
# csr_hstack: two count matrices with the same cells, side by side.
nnz = int(float(os.environ.get("KELVO_BENCH_NNZ", "1e8")))
rows = 1_000_000
cols = (20_000, 30_000)
mats = []
for k, c in enumerate(cols):
    # Uneven rows (cells of very different depth), sorted column numbers.
    lengths = rng.gamma(2.0, nnz / rows / 2.0, rows)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indptr = (indptr * (nnz / indptr[-1])).astype(np.int32)
    data = (np.arange(nnz, dtype=np.uint32) % 97 + 1).astype(np.uint32)
    indices = (np.arange(nnz, dtype=np.int64) * 7919 % c).astype(np.int32)
    mats.append(sp.csr_matrix((data, indices, indptr), shape=(rows, c)))
offsets = np.array([0, cols[0]], np.int32)


def hstack_ours(T):
    """Into fresh outputs, as scipy.sparse.hstack makes its result; returns
    (indptr, indices, data)."""
    data, indices, indptr = np.empty(2 * nnz, np.uint32), np.empty(2 * nnz, np.int32), np.empty(rows + 1, np.int32)
    ck.csr_hstack(mats, offsets, data, indices, indptr, rows, T)
    return indptr, indices, data


b = Bench(f"csr_hstack vs scipy.sparse.hstack(format='csr'), 2 x {nnz:.2g} entries, {rows} rows, fresh outputs")
ref = sp.hstack(mats, format="csr")
for label, T in THREADS:
    b.compare(label, lambda: hstack_ours(T), lambda: sp.hstack(mats, format="csr"), repeat=2)
    check(f"csr_hstack ({label})", hstack_ours(T), (ref.indptr, ref.indices, ref.data))
del ref, mats

# ---------------------------------------------------------------------------
# concatenate_dense: four float32 matrices of 256 MiB each.
parts = [rng.standard_normal((2 ** 20, 64), dtype=np.float32) for _ in range(4)]
b = Bench("concatenate_dense vs np.concatenate, 4 x (2^20, 64) float32 (1 GiB)")
for label, T in THREADS:
    t, _, _ = b.compare(label, lambda: ck.concatenate_dense(parts, T), lambda: np.concatenate(parts), repeat=5)
    moved(t, 2 * sum(p.nbytes for p in parts), T)
    check("concatenate_dense", ck.concatenate_dense(parts, T), np.concatenate(parts))
fault_floor((4 * 2 ** 20, 64), np.float32)
del parts

# ---------------------------------------------------------------------------
# parallel_subset_1d / _2d: each compared like with like.  Into a fresh
# output (np.empty + call) against fancy indexing, which allocates its result;
# into an output already touched against np.take(..., out=, mode="clip"),
# which writes there directly (the default mode buffers through a temporary).


def subset_2d(X, idx, title):
    n, cols = idx.size, X.shape[1]
    b = Bench(title)
    for label, T in THREADS:
        def fresh():
            o = np.empty((n, cols), X.dtype)
            ck.parallel_subset_2d(X, idx, o, T)
            return o
        t, _, _ = b.compare(label + ", fresh output (np.empty + call vs X[idx])", fresh, lambda: X[idx], repeat=5)
        moved(t, 2 * n * cols * X.itemsize, T)
        check("fresh", fresh(), X[idx])
    ours, theirs = np.ones((n, cols), X.dtype), np.ones((n, cols), X.dtype)
    for label, T in THREADS:
        t, _, _ = b.compare(label + ", touched output (call vs np.take(out=, mode='clip'))",
                            lambda: ck.parallel_subset_2d(X, idx, ours, T),
                            lambda: np.take(X, idx, axis=0, out=theirs, mode="clip"), repeat=5)
        moved(t, 2 * ours.nbytes, T)
        ours[...] = 1
        ck.parallel_subset_2d(X, idx, ours, T)
        check("touched", ours, X[idx])
    fault_floor((n, cols), X.dtype)


# Narrow rows: 1.5e6 random rows of a (2e6, 32) uint32 matrix (128-byte rows).
X = rng.integers(0, 2 ** 32, (2_000_000, 32), dtype=np.uint32)
idx = rng.integers(0, X.shape[0], 1_500_000).astype(np.int64)
subset_2d(X, idx, "parallel_subset_2d, 1.5e6 random rows of a (2e6, 32) uint32 matrix")
# Wide rows: 1e5 of 2e5 rows x 2,000 columns (8,000-byte rows, 800 MB out).
X = rng.integers(0, 2 ** 32, (200_000, 2000), dtype=np.uint32)
idx = rng.integers(0, X.shape[0], 100_000).astype(np.int64)
subset_2d(X, idx, "parallel_subset_2d, 1e5 random rows of a (2e5, 2000) uint32 matrix (800 MB out)")
del X

X1 = rng.integers(0, 2 ** 32, 50_000_000, dtype=np.uint32)
idx1 = rng.integers(0, X1.size, 20_000_000).astype(np.int64)
b = Bench("parallel_subset_1d, 2e7 random elements of 5e7 uint32")
for label, T in THREADS:
    def fresh1():
        o = np.empty(idx1.size, np.uint32)
        ck.parallel_subset_1d(X1, idx1, o, T)
        return o
    t, _, _ = b.compare(label + ", fresh output (np.empty + call vs x[idx])", fresh1, lambda: X1[idx1], repeat=5)
    check("fresh", fresh1(), X1[idx1])
ours1, theirs1 = np.ones(idx1.size, np.uint32), np.ones(idx1.size, np.uint32)
for label, T in THREADS:
    t, _, _ = b.compare(label + ", touched output (call vs np.take(out=, mode='clip'))",
                        lambda: ck.parallel_subset_1d(X1, idx1, ours1, T),
                        lambda: np.take(X1, idx1, out=theirs1, mode="clip"), repeat=5)
    moved(t, ours1.nbytes + idx1.nbytes + 64 * idx1.size, T)  # a line read per random element
    ours1[...] = 1
    ck.parallel_subset_1d(X1, idx1, ours1, T)
    check("touched", ours1, X1[idx1])
del X1, ours1, theirs1

# ---------------------------------------------------------------------------
# getnnz_csr: row lengths of a 1e8-row int64 indptr.
indptr = np.cumsum(rng.integers(0, 50, 100_000_001)).astype(np.int64)

def getnnz_ours(T):
    """Into a fresh output, as np.diff makes its result."""
    counts = np.empty(indptr.size - 1, np.uint32)
    ck.getnnz_csr(indptr, counts, T)
    return counts


b = Bench("getnnz_csr vs np.diff(indptr), 1e8 rows, int64 indptr, fresh outputs")
for label, T in THREADS:
    b.compare(label, lambda: getnnz_ours(T), lambda: np.diff(indptr), repeat=5)
    check(f"getnnz_csr ({label})", getnnz_ours(T), np.diff(indptr))

if FAILED:
    raise SystemExit(f"results disagree: {', '.join(FAILED)}")
