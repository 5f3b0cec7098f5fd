"""Shape sweep of nbrsearch_self and nbrsearch_cross, one axis at a time,
against the plain NumPy way restricted to the same clusters.

Points come from a Gaussian mixture (uneven component weights), the
centroids from one Lloyd step from the mixture's centres; X is ordered by
cluster as the functions expect.  Base shape: 10,000 points, 50 dimensions,
50 clusters, k = 15, 5 clusters searched, chunk sizes 256 / 512; each axis
moves alone: points, dimensions (2 .. 100), k (1 .. 100), clusters, clusters
searched, points that stand several times (ties at distance 0, at k = 15 and
k = 50), and for the cross search the number of query rows.

The plain way is what a careful NumPy user writes for the same result: the
nearest centroids by one blocked matrix product and `argpartition`; then per
cluster, the queries that search it against its cells by one matrix product,
the k best of each (query, cluster) by `argpartition`, and the k best of
each query over its searched clusters by a final `argpartition` and sort.
For low dimensions a second table times `scipy.spatial.cKDTree` (build and
query, one worker), which a careful user picks there for exact neighbours;
its check is recall (ours is restricted to the searched clusters).

Checks: the clusters searched per row are the plain way's (as sets, a swap
allowed only between centroids at the same distance within the tolerance);
ours' distances are ascending and equal the float64 distances of the ids
ours lists (tolerance relative to the largest squared norm, 1e-5); the id
sets equal the plain way's in at least 99.9 % of the rows, every other row
holding the same sorted distances within the tolerance (ties at the k-th).

Our call runs SciPy's single-precision BLAS on its own threads, so SciPy's
(and NumPy's) BLAS are limited to one thread for the whole script, as the
README tells callers: the plain way also runs on one thread.

    PYTHONPATH=<stage> python bench/sweep_nbrsearch.py
"""
import os

for _var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_var, None)

import sys  # noqa: E402

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep import Sweep, finish, load  # noqa: E402

nbrsearch = load("nbrsearch")
CHUNK_KMEANS, CHUNK_SEARCH = 256, 512
TOL = 1e-5
BLOCK = 4096  # query rows per product of the plain way's centroid step


class Data:
    """Clustered points in our layout: X ordered by cluster, its cell
    numbers, the centroids, the cluster sizes and the squared norms."""

    def __init__(self, n, d, clusters, seed=0, copies=1):
        rng = np.random.default_rng(seed)
        centres = rng.normal(0, 3, (clusters, d)).astype(np.float32)
        weights = rng.dirichlet(np.full(clusters, 2.0))
        comp = rng.choice(clusters, n, p=weights)
        X = centres[comp] + rng.normal(0, 1, (n, d)).astype(np.float32)
        if copies > 1:
            # Every point stands `copies` times (cells with equal profiles).
            X = X[rng.permutation(n) // copies]
        labels = nearest_rows(X, centres, 1)[:, 0]
        sizes = np.bincount(labels, minlength=clusters)
        sums = np.zeros((clusters, d), np.float64)
        np.add.at(sums, labels, X)
        centroids = np.where(sizes[:, None] > 0, sums / np.maximum(sizes, 1)[:, None], centres)
        self.centroids = np.ascontiguousarray(centroids, np.float32)
        labels = nearest_rows(X, self.centroids, 1)[:, 0]
        self.order = np.argsort(labels, kind="stable").astype(np.uint32)
        self.X = np.ascontiguousarray(X[self.order])
        self.counts = np.bincount(labels, minlength=clusters).astype(np.uint32)
        self.offsets = np.concatenate([[0], np.cumsum(self.counts, dtype=np.int64)])
        self.norms = np.einsum("ij,ij->i", self.X, self.X).astype(np.float32)
        self.tol = TOL * float(self.norms.max())


def nearest_rows(Q, C, m):
    """The m nearest rows of C for each row of Q (unordered), blocked."""
    cn = np.einsum("ij,ij->i", C, C)
    out = np.empty((len(Q), m), np.int64)
    for s in range(0, len(Q), BLOCK):
        D = cn[None, :] - 2 * (Q[s:s + BLOCK] @ C.T)
        out[s:s + BLOCK] = np.argpartition(D, m - 1, axis=1)[:, :m] if m < len(C) else np.arange(len(C))
    return out


def plain_search(data, Q, qnorms, k, ncs, self_search):
    """The plain NumPy way: (nearest clusters, neighbour positions, distances)."""
    n = len(Q)
    near = nearest_rows(Q, data.centroids, ncs)
    best_d = np.full((n * ncs, k), np.inf, np.float32)
    best_i = np.zeros((n * ncs, k), np.int64)
    visits = np.argsort(near.ravel(), kind="stable")
    bounds = np.searchsorted(near.ravel()[visits], np.arange(len(data.counts) + 1))
    for c in range(len(data.counts)):
        lo, hi = data.offsets[c], data.offsets[c + 1]
        sel = visits[bounds[c]:bounds[c + 1]]
        if hi == lo or len(sel) == 0:
            continue
        q = sel // ncs
        D = data.norms[None, lo:hi] - 2 * (Q[q] @ data.X[lo:hi].T)
        D += qnorms[q][:, None]
        if self_search:
            own = (q >= lo) & (q < hi)
            D[np.flatnonzero(own), q[own] - lo] = np.inf
        if hi - lo > k:
            idx = np.argpartition(D, k - 1, axis=1)[:, :k]
            best_d[sel] = np.take_along_axis(D, idx, 1)
            best_i[sel] = idx + lo
        else:
            best_d[sel, :hi - lo] = D
            best_i[sel, :hi - lo] = np.arange(lo, hi)
    best_d = best_d.reshape(n, ncs * k)
    best_i = best_i.reshape(n, ncs * k)
    idx = np.argpartition(best_d, k - 1, axis=1)[:, :k] if ncs * k > k else np.arange(k)[None, :].repeat(n, 0)
    dist = np.take_along_axis(best_d, idx, 1)
    order = np.argsort(dist, axis=1, kind="stable")
    return near, np.take_along_axis(np.take_along_axis(best_i, idx, 1), order, 1), np.take_along_axis(dist, order, 1)


def ours_self(data, k, ncs, T):
    n = len(data.X)
    nb = np.empty((n, k), np.uint32)
    dist = np.empty((n, k), np.float32)
    cd = np.empty((n, ncs), np.float32)
    nc = np.empty((n, ncs), np.uint32)
    nbrsearch.nbrsearch_self(data.X, data.order, data.centroids, data.counts, nb, dist, data.norms, cd, nc, k, ncs,
                             CHUNK_KMEANS, CHUNK_SEARCH, False, T)
    return nc, nb, dist


def ours_cross(data, Y, k, ncs, T):
    n = len(Y)
    nb = np.empty((n, k), np.uint32)
    dist = np.empty((n, k), np.float32)
    cd = np.empty((n, ncs), np.float32)
    nc = np.empty((n, ncs), np.uint32)
    qn = np.empty(n, np.float32)
    nbrsearch.nbrsearch_cross(Y, data.X, data.centroids, data.counts, data.norms, nb, dist, cd, nc, qn, k, ncs,
                              CHUNK_KMEANS, CHUNK_SEARCH, False, T)
    return nc, nb, dist


def centroid_sets_agree(data, Q, got, want):
    """Same clusters per row, up to swaps between centroids at equal distance."""
    got = np.sort(got.astype(np.int64), 1)
    want = np.sort(want, 1)
    bad = np.flatnonzero((got != want).any(1))
    if len(bad) == 0:
        return True
    cn = np.einsum("ij,ij->i", data.centroids, data.centroids).astype(np.float64)
    q = Q[bad].astype(np.float64)
    C = data.centroids.astype(np.float64)
    dg = np.sort(cn[got[bad]] - 2 * np.einsum("rd,rjd->rj", q, C[got[bad]]), 1)
    dw = np.sort(cn[want[bad]] - 2 * np.einsum("rd,rjd->rj", q, C[want[bad]]), 1)
    return bool(np.allclose(dg, dw, rtol=0, atol=data.tol))


def knn_agree(data, Q, got, want, position_of, ties=False):
    """ours (nearest clusters, ids, distances) against the plain way's; with
    `ties` (duplicate points) the ids may differ in any row, as long as the
    distances are those of the listed ids and equal the plain way's."""
    nc, nb, dist = got
    near, pos, wdist = want
    if not centroid_sets_agree(data, Q, nc, near):
        print("    nearest clusters differ")
        return False
    if not (np.diff(dist, axis=1) >= 0).all():
        print("    distances not ascending")
        return False
    # Slots without a candidate (the searched clusters hold fewer than k
    # other cells) keep the largest finite float32 at the end of the row.
    unfilled = dist == np.finfo(np.float32).max
    if not np.array_equal(unfilled, np.isinf(wdist)):
        print("    other slots left unfilled")
        return False
    p = np.where(unfilled, -1, position_of(np.where(unfilled, 0, nb)))
    same = (np.sort(p, 1) == np.sort(np.where(unfilled, -1, pos), 1)).all(1)
    if not ties and same.mean() < 0.999:
        print(f"    {np.count_nonzero(~same)} rows hold other neighbours")
        return False
    dist = np.where(unfilled, 0, dist)
    wdist = np.where(unfilled, 0, wdist)
    # Every row whose ids differ, and a sample of the others: the listed
    # distances are those of the listed ids, and equal the plain way's.
    rows = np.union1d(np.flatnonzero(~same), np.arange(0, len(Q), max(1, len(Q) // 2000)))
    true = ((data.X[p[rows]].astype(np.float64) - Q[rows, None, :].astype(np.float64)) ** 2).sum(-1)
    true[unfilled[rows]] = 0
    if not np.allclose(dist[rows], true, rtol=0, atol=data.tol):
        print(f"    distances differ from the listed ids' by up to {np.abs(dist[rows] - true).max():.3g}")
        return False
    if not np.allclose(dist, wdist, rtol=0, atol=data.tol):
        print(f"    distances differ from the plain way's by up to {np.abs(dist - wdist).max():.3g}")
        return False
    return True


def self_case(sweep, label, data, k=15, ncs=5, repeat=None, ties=False):
    position = np.empty(len(data.X), np.int64)
    position[data.order] = np.arange(len(data.X))
    sweep.case(label, ours=lambda T: ours_self(data, k, ncs, T),
               plain=lambda: plain_search(data, data.X, data.norms, k, ncs, True),
               check=lambda g, w: knn_agree(data, data.X, g, w, lambda nb: position[nb], ties), repeat=repeat)


def cross_case(sweep, label, data, Y, k=15, ncs=5):
    qn = np.einsum("ij,ij->i", Y, Y).astype(np.float32)
    sweep.case(label, ours=lambda T: ours_cross(data, Y, k, ncs, T),
               plain=lambda: plain_search(data, Y, qn, k, ncs, False),
               check=lambda g, w: knn_agree(data, Y, g, w, lambda nb: nb.astype(np.int64)))


def kdtree_case(sweep, label, data, k=15, ncs=5):
    position = np.empty(len(data.X), np.int64)
    position[data.order] = np.arange(len(data.X))

    def plain():
        return cKDTree(data.X).query(data.X, k + 1, workers=1)[1][:, 1:]

    def check(got, want):
        nc, nb, dist = got
        p = position[nb]
        true = ((data.X[p].astype(np.float64) - data.X[:, None, :].astype(np.float64)) ** 2).sum(-1)
        if not np.allclose(dist, true, rtol=0, atol=data.tol):
            return False
        hits = sum(len(np.intersect1d(a, b)) for a, b in zip(p[::50], want[::50]))
        return hits / want[::50].size >= 0.99

    sweep.case(label, ours=lambda T: ours_self(data, k, ncs, T), plain=plain, check=check)


limits = threadpool_limits(1, user_api="blas")
try:
    base = Data(10_000, 50, 50)

    s = Sweep("nbrsearch_self", "per-cluster NumPy products + argpartition")
    for n, clusters in ((300, 10), (2_000, 10), (50_000, 250)):
        self_case(s, f"points={n:,}, {clusters} clusters", Data(n, 50, clusters), repeat=2 if n > 10_000 else None)
    self_case(s, "base: 10,000 x 50, 50 clusters, k=15, 5 searched", base)
    for d in (2, 10, 100):
        self_case(s, f"dims={d}", Data(10_000, d, 50))
    for k in (1, 5, 50, 100):
        self_case(s, f"k={k}", base, k=k, repeat=3 if k > 15 else None)
    for clusters in (10, 250):
        self_case(s, f"clusters={clusters}", Data(10_000, 50, clusters), repeat=2 if clusters < 50 else None)
    for ncs in (1, 25):
        self_case(s, f"searched={ncs}", base, ncs=ncs, repeat=2 if ncs > 5 else None)
    for copies in (2, 16):
        copied = Data(10_000, 50, 50, copies=copies)
        self_case(s, f"every point {copies} times", copied, ties=True)
        self_case(s, f"every point {copies} times, k=50", copied, k=50, ties=True, repeat=3)
    s.done()

    s = Sweep("nbrsearch_self (low dims)", "cKDTree(X).query(X, k + 1), 1 worker")
    for d in (2, 3, 5):
        kdtree_case(s, f"dims={d}, 10,000 points, 5 searched", Data(10_000, d, 50), ncs=5)
    s.done()

    s = Sweep("nbrsearch_cross", "per-cluster NumPy products + argpartition")
    rng = np.random.default_rng(5)
    Y = base.X[rng.permutation(len(base.X))] + rng.normal(0, 0.1, base.X.shape).astype(np.float32)
    for m in (10, 100, 1_000, 10_000):
        cross_case(s, f"queries={m:,}", base, np.ascontiguousarray(Y[:m]))
    for k in (1, 100):
        cross_case(s, f"k={k}, 5,000 queries", base, np.ascontiguousarray(Y[:5_000]), k=k)
    for ncs in (1, 25):
        cross_case(s, f"searched={ncs}, 5,000 queries", base, np.ascontiguousarray(Y[:5_000]), ncs=ncs)
    s.done()
finally:
    limits.restore_original_limits()

if __name__ == "__main__":
    finish()
