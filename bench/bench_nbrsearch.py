"""nbrsearch_self against faiss IndexIVFFlat and pynndescent, at equal recall.

Data: --points x --dims float32 points drawn around --types Gaussian cell types
(each spread along a 5-dimensional manifold plus isotropic noise), cut into
--clusters clusters by faiss k-means; the same centroids serve as faiss's
coarse quantizer.  Recall is measured on --sample sampled queries against an
exact search.  Ours searches the fewest clusters (num_clusters_searched) that
reach --target recall; faiss uses the same clusters and nprobe, which gives it
the same candidates.  pynndescent runs with its defaults.

All three run at 1 thread and at all cores, alternating in one process.  When a
1-thread run would take long (faiss), it is timed on --subset queries and
extrapolated, which the output says.

SciPy's BLAS must not start threads of its own inside the products that our
threads call: the script limits that library (only) to one thread through
threadpoolctl.  It also drops OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE from the
environment before NumPy loads, so that NumPy/SciPy's BLAS picks its kernels
for this CPU.

    PYTHONPATH=<stage> python bench/bench_nbrsearch.py [--points 1000000] [--k 15 30]
"""
import os

for _var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_var, None)

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, fmt, load  # noqa: E402

try:
    import faiss
except ImportError:
    faiss = None
try:
    import numba
    import pynndescent
except ImportError:
    pynndescent = None
try:
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None


def make_points(n, d, types, clusters, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 4, (types, d)).astype(np.float32)
    basis = (rng.normal(0, 2, (types, 5, d)) / np.sqrt(5)).astype(np.float32)
    t = rng.integers(0, types, n)
    X = np.empty((n, d), np.float32)
    for s in range(0, n, 100_000):
        e = min(n, s + 100_000)
        z = rng.normal(size=(e - s, 5)).astype(np.float32)
        X[s:e] = (centers[t[s:e]] + np.einsum("ij,ijk->ik", z, basis[t[s:e]])
                  + rng.normal(0, 0.5, (e - s, d)).astype(np.float32))
    if faiss is not None:
        km = faiss.Kmeans(d, clusters, niter=10, seed=1, max_points_per_centroid=200)
        km.train(X)
        centroids = km.centroids
        labels = km.index.search(X, 1)[1].ravel()
    else:  # a few Lloyd steps on a sample, then one assignment
        centroids = X[rng.choice(n, clusters, replace=False)].copy()
        for _ in range(5):
            labels = assign(X, centroids)
            centroids = np.stack([X[labels == c].mean(0) if (labels == c).any() else centroids[c]
                                  for c in range(clusters)]).astype(np.float32)
        labels = assign(X, centroids)
    return X, labels.astype(np.int64), np.ascontiguousarray(centroids, np.float32)


def assign(X, C):
    out = np.empty(len(X), np.int64)
    cn = (C * C).sum(1)
    for s in range(0, len(X), 50_000):
        out[s:s + 50_000] = (cn[None, :] - 2 * X[s:s + 50_000] @ C.T).argmin(1)
    return out


def exact_neighbors(X, queries, query_ids, k):
    """k nearest other points of each query (ids of X), by exact search."""
    if faiss is not None:
        index = faiss.IndexFlatL2(X.shape[1])
        index.add(X)
        _, I = index.search(queries, k + 1)
    else:
        xn = (X.astype(np.float64) ** 2).sum(1)
        I = np.empty((len(queries), k + 1), np.int64)
        for s in range(0, len(queries), 500):
            q = queries[s:s + 500].astype(np.float64)
            D = xn[None, :] - 2 * q @ X.T.astype(np.float64)
            I[s:s + 500] = np.argsort(D, axis=1)[:, :k + 1]
    return drop_self(I, query_ids, k)


def drop_self(I, query_ids, k):
    out = np.empty((len(I), k), np.int64)
    for r, (row, q) in enumerate(zip(I, query_ids)):
        row = row[row != q]
        out[r] = row[:k]
    return out


def recall(found, truth):
    hits = sum(len(np.intersect1d(a, b)) for a, b in zip(found, truth))
    return hits / truth.size


class Ours:
    def __init__(self, mod, X, labels, centroids, k, chunk_kmeans, chunk_search):
        C = len(centroids)
        self.mod = mod
        self.sorted_order = np.argsort(labels, kind="stable").astype(np.uint32)
        self.X = np.ascontiguousarray(X[self.sorted_order])
        self.counts = np.bincount(labels, minlength=C).astype(np.uint32)
        self.centroids = centroids
        self.norms = np.einsum("ij,ij->i", self.X, self.X).astype(np.float32)
        self.k = k
        self.chunks = (chunk_kmeans, chunk_search)
        n = len(X)
        self.neighbors = np.zeros((n, k), np.uint32)
        self.distances = np.zeros((n, k), np.float32)

    def run(self, ncs, threads):
        n = len(self.X)
        cd = np.empty((n, ncs), np.float32)
        nc = self.nearest_clusters = np.empty((n, ncs), np.uint32)
        limit = threadpool_limits({"libscipy_openblas": 1}) if threadpool_limits else None
        try:
            t = time.perf_counter()
            self.mod.nbrsearch_self(self.X, self.sorted_order, self.centroids, self.counts, self.neighbors,
                                    self.distances, self.norms, cd, nc, self.k, ncs, *self.chunks, False, threads)
            return time.perf_counter() - t
        finally:
            if limit is not None:
                limit.restore_original_limits()

    def work(self):
        """Bytes moved and flops of the search pass: each chunk reads the
        cells of every cluster its rows search once, and each (row, cluster)
        visit writes, multiplies into and scans a block row of the cluster's
        size; the nearest-centroid pass adds one product per chunk."""
        n, d = self.X.shape
        nc = self.nearest_clusters.astype(np.int64)
        sizes = self.counts.astype(np.int64)
        chunk = np.arange(n) // self.chunks[1]
        keys = np.unique(chunk[:, None] * len(sizes) + nc)
        cells_read = sizes[keys % len(sizes)].sum()
        visited = sizes[nc].sum()
        traffic = 4 * (cells_read * (d + 1) + 3 * visited + n * d)
        flops = 2 * d * (visited + n * len(sizes))
        return traffic, flops

    def rows_of(self, cells):
        """Neighbour rows of the given cell numbers (row p belongs to cell sorted_order[p])."""
        position = np.empty(len(self.X), np.int64)
        position[self.sorted_order] = np.arange(len(self.X))
        return self.neighbors[position[cells]].astype(np.int64)


def faiss_ivf(X, centroids, labels):
    d = X.shape[1]
    quantizer = faiss.IndexFlatL2(d)
    quantizer.add(centroids)
    index = faiss.IndexIVFFlat(quantizer, d, len(centroids))
    index.is_trained = True
    index.add(X)  # assigns each point to its nearest centroid, as the labels do
    return index


def time_faiss(index, X, k, nprobe, threads, subset, sample_ids):
    faiss.omp_set_num_threads(threads)
    index.nprobe = nprobe
    queries = X if subset >= len(X) else X[:subset]
    t = time.perf_counter()
    _, I = index.search(queries, k + 1)
    elapsed = time.perf_counter() - t
    scale = len(X) / len(queries)
    if subset >= len(X):
        found = drop_self(I[sample_ids], sample_ids, k)
    else:
        _, Is = index.search(X[sample_ids], k + 1)
        found = drop_self(Is, sample_ids, k)
    return elapsed * scale, scale > 1, found


def time_pynndescent(X, k, threads, sample_ids):
    numba.set_num_threads(threads)
    t = time.perf_counter()
    index = pynndescent.NNDescent(X, n_neighbors=k + 1, n_jobs=threads, random_state=None, low_memory=True)
    I, _ = index.neighbor_graph
    elapsed = time.perf_counter() - t
    return elapsed, drop_self(I[sample_ids], sample_ids, k)


def bandwidth():
    """Best of three copies of 512 MB (read + write), pages touched beforehand."""
    a = np.ones(1 << 27, np.float32)
    b = np.zeros_like(a)
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        np.copyto(b, a)
        best = min(best, time.perf_counter() - t)
    return 2 * a.nbytes / best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--dims", type=int, default=50)
    ap.add_argument("--types", type=int, default=100)
    ap.add_argument("--clusters", type=int, default=1000)
    ap.add_argument("--k", type=int, nargs="+", default=[15, 30])
    ap.add_argument("--sample", type=int, default=10_000)
    ap.add_argument("--target", type=float, default=0.95)
    ap.add_argument("--ncs", type=int, nargs="*", default=[],
                    help="clusters searched (default: the fewest that reach --target)")
    ap.add_argument("--chunk-kmeans", type=int, default=256)
    ap.add_argument("--chunk-search", type=int, default=512)
    ap.add_argument("--subset", type=int, default=50_000, help="queries timed for faiss at 1 thread")
    ap.add_argument("--peers", nargs="*", default=["faiss", "pynndescent"])
    args = ap.parse_args()
    mod = load("nbrsearch")

    t0 = time.perf_counter()
    X, labels, centroids = make_points(args.points, args.dims, args.types, args.clusters)
    n = len(X)
    counts = np.bincount(labels, minlength=args.clusters)
    rng = np.random.default_rng(7)
    sample = np.sort(rng.choice(n, min(args.sample, n), replace=False))
    kmax = max(args.k)
    truth_max = exact_neighbors(X, X[sample], sample, kmax)
    print(f"\n== nbrsearch_self, {n} x {args.dims} float32 points in {args.clusters} clusters "
          f"(sizes {counts.min()}..{counts.max()}), recall on {len(sample)} sampled queries "
          f"(set-up {time.perf_counter() - t0:.0f} s; {ALL_CORES} cores)", flush=True)
    bw = bandwidth()
    use_faiss = faiss is not None and "faiss" in args.peers
    ivf = faiss_ivf(X, centroids, labels) if use_faiss else None
    if pynndescent is not None and "pynndescent" in args.peers:
        time_pynndescent(X[:2000], 5, 1, np.arange(10))  # compile outside the timings

    for k in args.k:
        truth = truth_max[:, :k]
        ours = Ours(mod, X, labels, centroids, k, args.chunk_kmeans, args.chunk_search)
        searched = args.ncs
        if not searched:
            for ncs in range(1, args.clusters + 1):
                t = ours.run(ncs, ALL_CORES)
                r = recall(ours.rows_of(sample), truth)
                print(f"k={k}: {ncs} clusters searched: recall {r:.4f}, {fmt(t)} at {ALL_CORES} threads", flush=True)
                if r >= args.target:
                    break
            searched = [ncs]
        for threads in (1, ALL_CORES):
            label = f"k={k}, {threads} thread{'s' if threads > 1 else ''}:"
            for i, ncs in enumerate(searched):
                t_ours = ours.run(ncs, threads)
                r_ours = recall(ours.rows_of(sample), truth)
                line = f"{label} ours {fmt(t_ours)} ({ncs} clusters searched, recall {r_ours:.4f})"
                if use_faiss:
                    t_f, extrapolated, found = time_faiss(ivf, X, k, ncs, threads,
                                                          n if threads > 1 else args.subset, sample)
                    line += (f"; faiss IVFFlat nprobe {ncs} {fmt(t_f)}"
                             f"{' (from ' + str(args.subset) + ' queries)' if extrapolated else ''}"
                             f" (recall {recall(found, truth):.4f}), ratio {t_f / t_ours:.2f}x")
                if i == 0 and pynndescent is not None and "pynndescent" in args.peers:
                    t_p, found = time_pynndescent(X, k, threads, sample)
                    line += f"; pynndescent {fmt(t_p)} (recall {recall(found, truth):.4f})"
                if pynndescent is not None and "pynndescent" in args.peers:
                    line += f", pynndescent ratio {t_p / t_ours:.2f}x"
                print(line + f" [load average {os.getloadavg()[0]:.0f}]", flush=True)
                traffic, flops = ours.work()
                print(f"    ours: {traffic / t_ours / 1e9:.1f} GB/s moved ({traffic / t_ours / bw:.0%} of the "
                      f"{bw / 1e9:.1f} GB/s one-core copy bandwidth), {flops / t_ours / 1e9:.0f} GFLOP/s in the "
                      f"products", flush=True)


if __name__ == "__main__":
    main()
