"""corekit's array utilities against the NumPy/SciPy way of doing the same job.

csr_hstack vs scipy.sparse.hstack(format="csr"), concatenate_dense vs
np.concatenate, parallel_subset_2d vs fancy indexing, getnnz_csr vs np.diff,
at 1 thread and at all cores.  KELVO_BENCH_NNZ sets the entries per stacked
matrix (default 1e8: two such matrices, their stack and SciPy's stack take
about 6 GiB; 2.5e8 needs about 15 GiB).
"""
import os

import numpy as np
import scipy.sparse as sp

from harness import ALL_CORES, Bench, load

ck = load("corekit")
rng = np.random.default_rng(0)
THREADS = [("1 thread", 1), (f"{ALL_CORES} threads", ALL_CORES)]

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
out_data = np.empty(2 * nnz, np.uint32)
out_indices = np.empty(2 * nnz, np.int32)
out_indptr = np.empty(rows + 1, np.int32)
b = Bench(f"csr_hstack vs scipy.sparse.hstack(format='csr'), 2 x {nnz:.2g} entries, {rows} rows")
for label, T in THREADS:
    b.compare(label, lambda: ck.csr_hstack(mats, offsets, out_data, out_indices, out_indptr, rows, T),
              lambda: sp.hstack(mats, format="csr"), repeat=2)
ref = sp.hstack(mats, format="csr")
assert np.array_equal(out_indptr, ref.indptr) and np.array_equal(out_indices, ref.indices)
del ref, mats, out_data, out_indices, out_indptr

# ---------------------------------------------------------------------------
# concatenate_dense: four float32 matrices of 256 MiB each.
parts = [rng.standard_normal((2 ** 20, 64), dtype=np.float32) for _ in range(4)]
b = Bench("concatenate_dense vs np.concatenate, 4 x (2^20, 64) float32 (1 GiB)")
for label, T in THREADS:
    b.compare(label, lambda: ck.concatenate_dense(parts, T), lambda: np.concatenate(parts), repeat=3)
del parts

# ---------------------------------------------------------------------------
# parallel_subset_2d: gather rows of a (2e6, 32) uint32 matrix.
X = rng.integers(0, 2 ** 32, (2_000_000, 32), dtype=np.uint32)
idx = rng.integers(0, X.shape[0], 1_500_000).astype(np.int64)
out = np.empty((idx.size, X.shape[1]), np.uint32)
b = Bench("parallel_subset_2d vs X[idx], 1.5e6 random rows of a (2e6, 32) uint32 matrix")
for label, T in THREADS:
    b.compare(label, lambda: ck.parallel_subset_2d(X, idx, out, T), lambda: X[idx], repeat=5)
assert np.array_equal(out, X[idx])
X1 = X.ravel()[: 50_000_000].copy()
idx1 = rng.integers(0, X1.size, 20_000_000).astype(np.int64)
out1 = np.empty(idx1.size, np.uint32)
b = Bench("parallel_subset_1d vs x[idx], 2e7 random elements of 5e7 uint32")
for label, T in THREADS:
    b.compare(label, lambda: ck.parallel_subset_1d(X1, idx1, out1, T), lambda: X1[idx1], repeat=5)
del X, out, X1, out1

# ---------------------------------------------------------------------------
# getnnz_csr: row lengths of a 1e8-row int64 indptr.
indptr = np.cumsum(rng.integers(0, 50, 100_000_001)).astype(np.int64)
counts = np.empty(indptr.size - 1, np.uint32)
b = Bench("getnnz_csr vs np.diff(indptr), 1e8 rows, int64 indptr")
for label, T in THREADS:
    b.compare(label, lambda: ck.getnnz_csr(indptr, counts, T), lambda: np.diff(indptr), repeat=5)
