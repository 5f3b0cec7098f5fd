"""The shared-neighbour graph of nbrshare against the SciPy way.

The SciPy way: the boolean k-NN membership matrix A (each row holding the
cell itself and its k neighbours, as counts), S = A @ A.T, the Jaccard weight
s / (2(k+1) - s) of every stored pair, the diagonal dropped and pairs below
--min-shared pruned.  The input is the exact k-NN table (cKDTree, self
excluded) of --cells points drawn from a mixture of Gaussian clusters in 3-D,
in random order (default 1e6 cells, k = 20).  Ours runs at 1 thread and at
all cores; SciPy runs single-threaded.

Timing alternates both ways in this process.  Peak memory is measured apart,
in a fresh interpreter per method that loads the table and reports how far
the resident high-water mark (VmHWM) rose above its resident size before the
call; that includes C allocations, which tracemalloc would miss.

    PYTHONPATH=<stage> python bench/bench_nbrshare.py [--cells 1e6] [--k 20] [--min-shared 3]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, LEVEL, Bench, best_time, fmt, load  # noqa: E402


def knn_table(n, k, seed=0):
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=4.0, size=(30, 3))
    points = (centers[rng.integers(0, len(centers), n)] + rng.normal(size=(n, 3))).astype(np.float32)
    _, idx = cKDTree(points).query(points, k=k + 1, workers=-1)
    # The nearest point found is the cell itself (points are distinct).
    return np.ascontiguousarray(idx[:, 1:], dtype=np.uint32)


def ours(ns, nb, min_shared, threads):
    indptr = np.empty(nb.shape[0] + 1, np.int64)
    indices, data = ns.nbrshare(nb, None, indptr, min_shared, None, threads)
    return indptr, indices, data


def scipy_way(nb, min_shared, cell_map=None, num_rows=None):
    """The graph by SciPy: the product of the incidence matrix of the
    neighbour sets (each holding the cell itself) with its transpose, the
    diagonal and counts below min_shared dropped, Jaccard weights; with a
    cell_map, rows and numbers moved to all num_rows cells."""
    n = len(cell_map) if cell_map is not None else len(nb)
    k = nb.shape[1]
    cols = np.concatenate([np.arange(n, dtype=np.uint32)[:, None], nb[:n]], axis=1).ravel()
    A = sp.csr_matrix((np.ones(cols.size, np.int32), cols, np.arange(0, cols.size + 1, k + 1)), shape=(n, n))
    S = (A @ A.T).tocsr()
    S.setdiag(0)
    S.data[S.data < max(min_shared, 1)] = 0
    S.eliminate_zeros()
    S.sort_indices()
    weights = S.data.astype(np.float32) / (2 * (k + 1) - S.data).astype(np.float32)
    if cell_map is None:
        return S.indptr.astype(np.int64), S.indices.astype(np.uint32), weights
    counts = np.zeros(num_rows, np.int64)
    counts[cell_map] = np.diff(S.indptr)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    return indptr, cell_map[S.indices].astype(np.uint32), weights


PEAK_SCRIPT = """
import sys, numpy as np
sys.path.insert(0, sys.argv[1])
import bench_nbrshare as b
from harness import load

def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

nb = np.load(sys.argv[2])
method, min_shared = sys.argv[3], int(sys.argv[4])
ns = load("nbrshare")
before = rss("VmRSS:")
if method == "scipy":
    result = b.scipy_way(nb, min_shared)
else:
    result = b.ours(ns, nb, min_shared, int(method))
out_bytes = sum(a.nbytes for a in result)
print(rss("VmHWM:") - before, out_bytes)
"""


def peak_memory(path, method, min_shared):
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, here, path, str(method), str(min_shared)],
                          capture_output=True, text=True, check=True)
    rise, out_bytes = map(int, proc.stdout.split())
    return rise, out_bytes


def stream_bandwidth():
    """Bytes per second of a large copy (read + write) on all cores' memory."""
    a = np.ones(1 << 27, np.float32)
    b = np.empty_like(a)
    t = best_time(lambda: np.copyto(b, a), repeat=3)
    return 2 * a.nbytes / t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=float, default=1e6)
    ap.add_argument("--k", type=int, default=20)
    ap.add_argument("--min-shared", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--no-memory", action="store_true")
    args, _ = ap.parse_known_args()
    n = int(args.cells)

    t0 = time.perf_counter()
    nb = knn_table(n, args.k)
    ns = load("nbrshare")
    b = Bench(f"nbrshare vs SciPy A @ A.T + Jaccard + prune, {n} cells, k = {args.k}, "
              f"min_shared_neighbors = {args.min_shared} (table built in {time.perf_counter() - t0:.0f} s)")

    got = ours(ns, nb, args.min_shared, ALL_CORES)
    want = scipy_way(nb, args.min_shared)
    for g, w, name in zip(got, want, ("indptr", "indices", "data")):
        assert np.array_equal(g, w), f"{name} differs from the SciPy way"
    out_bytes = sum(a.nbytes for a in got)
    print(f"result: {got[1].size} edges, {out_bytes / 2**30:.2f} GiB with indptr (identical to the SciPy way)")
    del got, want

    one = b.compare("1 thread", lambda: ours(ns, nb, args.min_shared, 1), lambda: scipy_way(nb, args.min_shared),
                    repeat=args.repeat)
    many = b.compare(f"{ALL_CORES} threads", lambda: ours(ns, nb, args.min_shared, ALL_CORES),
                     lambda: scipy_way(nb, args.min_shared), repeat=args.repeat)
    # The machine may be shared: the process's CPU time per call at all cores
    # shows how many cores the call actually had.
    usage0 = resource.getrusage(resource.RUSAGE_SELF)
    wall0 = time.perf_counter()
    ours(ns, nb, args.min_shared, ALL_CORES)
    wall = time.perf_counter() - wall0
    usage1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    print(f"ours at {ALL_CORES} threads: {fmt(wall)} wall, {fmt(cpu)} CPU ({cpu / wall:.1f} cores busy on average)")
    # Bytes that must move at least once: the table read, the result written.
    moved = nb.nbytes + out_bytes
    bw = stream_bandwidth()
    print(f"memory bandwidth of a large copy: {bw / 1e9:.1f} GB/s; least bytes moved {moved / 1e9:.2f} GB: "
          f"{moved / one[0] / bw:.1%} of it at 1 thread, {moved / many[0] / bw:.1%} at {ALL_CORES} threads")

    if not args.no_memory:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "neighbors.npy")
            np.save(path, nb)
            for label, method in (("ours, 1 thread", 1), (f"ours, {ALL_CORES} threads", ALL_CORES),
                                  ("SciPy way", "scipy")):
                rise, result_bytes = peak_memory(path, method, args.min_shared)
                print(f"peak memory {label}: {rise / 2**30:.2f} GiB above the loaded table "
                      f"(result {result_bytes / 2**30:.2f} GiB, working memory {(rise - result_bytes) / 2**20:.0f} MiB)",
                      flush=True)


if __name__ == "__main__":
    main()
