"""Community detection of commdet against igraph's Leiden (modularity objective).

The graph (default 200k cells): the shared-neighbour graph of the pipeline,
nbrsearch_self on points drawn around 60 centres in 30 dimensions, then
nbrshare (k = 20, pairs sharing fewer than 6 neighbours pruned), which gives
about 5M stored entries; with --source planted, or when those modules are
missing, a planted-partition graph of similar density (--groups groups of
uneven size, each cell linked to about --degree others, 85 % inside its
group, symmetric, weights in (0, 1]).

Timed, alternating runs in one process:
  * commdet at 1 thread against igraph's community_leiden at the same
    resolution with its default 2 iterations (and, with --converged, run to
    convergence);
  * commdet_multiresolution over 8 resolutions at all cores against 8
    sequential igraph calls.
Modularity (resolution-scaled configuration model) is printed side by side.
commdet returns the refined partition of its last level with moves, which is
finer than a converged Leiden partition: its modularity is lower by design.

    PYTHONPATH=<stage> python bench/bench_commdet.py [--cells 200000] [--source planted]
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, Bench, fmt, load  # noqa: E402


def planted_graph(n, groups, degree, seed=0):
    rng = np.random.default_rng(seed)
    sizes = rng.lognormal(0.0, 0.7, groups)
    sizes = np.maximum(np.floor(sizes / sizes.sum() * n), 2).astype(np.int64)
    sizes[-1] += n - sizes.sum()
    starts = np.r_[0, np.cumsum(sizes)[:-1]]
    member = np.repeat(np.arange(groups), sizes)
    half = degree // 2
    rows = np.repeat(np.arange(n, dtype=np.int64), half)
    g = member[rows]
    inside = rng.random(len(rows)) < 0.85
    cols = np.where(inside, starts[g] + (rng.random(len(rows)) * sizes[g]).astype(np.int64),
                    rng.integers(0, n, len(rows)))
    w = (rng.random(len(rows)) * 0.95 + 0.05).astype(np.float32)
    m = sp.coo_matrix((w, (rows, cols)), shape=(n, n)).tocsr()
    m = m.maximum(m.T).tocsr()
    m.setdiag(0)
    m.eliminate_zeros()
    m.sort_indices()
    return m, member


def snn_graph(n, k, min_shared, dims=30, types=60):
    """The shared-neighbour graph as the pipeline makes it: nbrsearch_self on
    points drawn around `types` centres (bench_nbrsearch's generator), the
    table moved to cell order, then nbrshare.  Returns (graph, neighbours)."""
    import bench_nbrsearch as bs

    search, share = load("nbrsearch"), load("nbrshare")
    X, labels, centroids = bs.make_points(n, dims, types, max(16, int(np.sqrt(n) / 2)))
    ours = bs.Ours(search, X, labels, centroids, k, 256, 512)
    ours.run(3, ALL_CORES)
    nbr = np.ascontiguousarray(ours.rows_of(np.arange(n)), dtype=np.uint32)
    indptr = np.empty(n + 1, np.int64)
    indices, data = share.nbrshare(nbr, None, indptr, min_shared, None, ALL_CORES)
    m = sp.csr_matrix((data, indices.astype(np.int64), indptr), shape=(n, n))
    return m, nbr


def neighbor_table(m, k):
    """The k strongest neighbours of each cell (padding with the cell's first neighbour)."""
    n = m.shape[0]
    out = np.zeros((n, k), np.uint32)
    for i in range(n):
        s, e = m.indptr[i], m.indptr[i + 1]
        if e == s:
            out[i] = (i + 1) % n
            continue
        top = m.indices[s:e][np.argsort(-m.data[s:e], kind="stable")[:k]]
        out[i, :len(top)] = top
        out[i, len(top):] = top[0]
    return out


def modularity(m, labels, resolution):
    deg = np.asarray(m.sum(axis=1)).ravel().astype(np.float64)
    total = deg.sum()
    coo = m.tocoo()
    same = labels[coo.row] == labels[coo.col]
    inside = coo.data[same].astype(np.float64).sum()
    k = np.bincount(labels, weights=deg)
    return (inside - resolution * (k**2).sum() / total) / total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=200_000)
    ap.add_argument("--groups", type=int, default=60)
    ap.add_argument("--degree", type=int, default=26)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--converged", action="store_true")
    ap.add_argument("--source", choices=["snn", "planted"], default="snn")
    ap.add_argument("--k", type=int, default=20, help="neighbours per cell of the shared-neighbour graph")
    ap.add_argument("--min-shared", type=int, default=6, help="pruning of the shared-neighbour graph")
    args = ap.parse_args()
    cd = load("commdet")

    t0 = time.perf_counter()
    source = "planted-partition"
    m = None
    if args.source == "snn":
        try:
            m, nbr = snn_graph(args.cells, args.k, args.min_shared)
            source = f"shared-neighbour (nbrsearch k={args.k} + nbrshare min_shared={args.min_shared})"
        except ImportError as e:
            print(f"nbrsearch/nbrshare unavailable ({e}); using a planted-partition graph")
    if m is None:
        m, _ = planted_graph(args.cells, args.groups, args.degree)
        nbr = neighbor_table(m, 15)
    n = m.shape[0]
    data = np.ascontiguousarray(m.data, np.float32)
    indices = m.indices.astype(np.int32)
    indptr = m.indptr.astype(np.int32)
    print(f"{source} graph: {n} cells, {len(data) / 1e6:.2f}M stored entries, "
          f"built in {time.perf_counter() - t0:.1f} s")

    try:
        import igraph as ig
    except ImportError:
        ig = None
    graph = None
    if ig is not None:
        upper = sp.triu(m).tocoo()
        graph = ig.Graph(n=n, edges=np.column_stack([upper.row, upper.col]).tolist())
        graph.es["weight"] = upper.data.astype(np.float64).tolist()

    labels = np.zeros(n, np.uint32)
    result = {}

    def ours(resolution=1.0):
        result["ours"] = cd.commdet(data, indices, indptr, nbr, labels, resolution, 1, 0, False)

    def theirs(resolution=1.0, iterations=2):
        result["theirs"] = graph.community_leiden(objective_function="modularity", weights="weight",
                                                  resolution=resolution, n_iterations=iterations)

    b = Bench(f"commdet vs igraph community_leiden (modularity, resolution 1.0), {n} cells, "
              f"{len(data) / 1e6:.1f}M entries")
    if graph is not None:
        b.compare("1 thread, igraph 2 iterations", ours, theirs, repeat=args.repeat)
        q_ours = modularity(m, labels.astype(np.int64), 1.0)
        memb = np.asarray(result["theirs"].membership, np.int64)
        q_theirs = modularity(m, memb, 1.0)
        print(f"  modularity: commdet {q_ours:.4f} ({result['ours'][0]} clusters), "
              f"igraph {q_theirs:.4f} ({memb.max() + 1} clusters)")
        if args.converged:
            b.compare("1 thread, igraph to convergence", ours, lambda: theirs(iterations=-1), repeat=1)
            memb = np.asarray(result["theirs"].membership, np.int64)
            print(f"  modularity converged igraph {modularity(m, memb, 1.0):.4f} ({memb.max() + 1} clusters)")
    else:
        t = min(_timed(ours) for _ in range(args.repeat))
        print(f"1 thread: ours {fmt(t)} (igraph not installed)")

    resolutions = np.array([0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0], np.float32)
    fc = np.zeros((len(resolutions), n), np.uint32)
    nf = np.zeros(len(resolutions), np.uint32)

    def ours_multi(threads):
        cd.commdet_multiresolution(data, indices, indptr, nbr, fc, nf, resolutions, 1, 0, threads)

    def theirs_multi():
        result["multi"] = [theirs(float(r)) or result["theirs"] for r in resolutions]

    b = Bench(f"commdet_multiresolution vs 8 sequential igraph calls, {len(resolutions)} resolutions")
    if graph is not None:
        b.compare(f"{ALL_CORES} threads", lambda: ours_multi(ALL_CORES), theirs_multi, repeat=1)
        for j, r in enumerate(resolutions):
            memb = np.asarray(result["multi"][j].membership, np.int64)
            print(f"  resolution {r:g}: modularity commdet {modularity(m, fc[j].astype(np.int64), r):.4f} "
                  f"({nf[j]} clusters), igraph {modularity(m, memb, r):.4f} ({memb.max() + 1} clusters)")
    t1 = _timed(lambda: ours_multi(1))
    tn = _timed(lambda: ours_multi(ALL_CORES))
    print(f"commdet_multiresolution: 1 thread {fmt(t1)}, {ALL_CORES} threads {fmt(tn)}, "
          f"speed-up {t1 / tn:.2f}x")
    # Each run reads the graph about 6 times per level (degrees, sweep,
    # queue, refinement, aggregation): a rough bound for the traffic.
    bytes_read = (data.nbytes + indices.nbytes) * 6 * len(resolutions)
    print(f"  graph traffic at least {bytes_read / tn / 1e9:.1f} GB/s at {ALL_CORES} threads "
          f"(random access into per-node arrays dominates, not bandwidth)")


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
