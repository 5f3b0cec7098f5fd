"""Community detection of commdet against igraph's Leiden (modularity objective,
n_iterations=2), on graphs with planted types.

Graphs (--source):
  * planted (default, 200k cells): a planted-partition graph, --groups groups
    of uneven size, each cell linked to about --degree others, 85 % inside its
    group, symmetric, weights in (0, 1];
  * pipeline: the data of bench/pipeline.py (its generator, --types planted
    types, PCA-like embedding) through the pipeline's neighbour search and
    shared-neighbour graph (k = --k, pairs sharing fewer than 3 neighbours
    pruned), as its stage 6 sees them;
  * snn: nbrsearch_self on points drawn around 60 centres in 30 dimensions,
    then nbrshare (k = 20, min shared 6).

For every resolution of the sweep the table gives, ours and igraph side by
side: modularity (igraph's Graph.modularity with the weights and the same
resolution), the number of clusters and the adjusted Rand index against the
planted types.  Then the 8 resolutions are timed, alternating in one process:
commdet_multiresolution at 1 thread and at all cores of the affinity mask
against igraph's 8 sequential calls.

Checks (exit status 1 when one fails): modularity at least 0.98 x igraph's at
every resolution; 8 resolutions at least 3x faster than igraph at 1 thread and
6x at all cores; the same labels at 1 thread, all cores and on the other
level; with --source pipeline also an adjusted Rand index of at least 0.95 at
resolution 1.0, and min_cluster_size 50 running without error at every
resolution with the planted types kept (ARI >= 0.95 at resolution 1.0).

    PYTHONPATH=<stage> python bench/bench_commdet.py [--source planted|pipeline|snn] [--cells 200000]
"""
import argparse
import importlib
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES as CORES, LEVEL, fmt, load  # noqa: E402
from pipeline import adjusted_rand_index  # noqa: E402

RESOLUTIONS = np.array([0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0], np.float32)
MODULARITY_SHARE = 0.98
SPEED_1, SPEED_ALL = 3.0, 6.0
ARI_AT_1 = 0.95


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
    """nbrsearch_self on points drawn around `types` centres (bench_nbrsearch's
    generator), the table moved to cell order, then nbrshare."""
    import bench_nbrsearch as bs

    search, share = load("nbrsearch"), load("nbrshare")
    X, labels, centroids = bs.make_points(n, dims, types, max(16, int(np.sqrt(n) / 2)))
    ours = bs.Ours(search, X, labels, centroids, k, 256, 512)
    ours.run(3, CORES)
    nbr = np.ascontiguousarray(ours.rows_of(np.arange(n)), dtype=np.uint32)
    indptr = np.empty(n + 1, np.int64)
    indices, data = share.nbrshare(nbr, None, indptr, min_shared, None, CORES)
    m = sp.csr_matrix((data, indices.astype(np.int64), indptr), shape=(n, n))
    # the planted type of each point, drawn as make_points draws it
    rng = np.random.default_rng(0)
    rng.normal(0, 4, (types, dims))
    rng.normal(0, 2, (types, 5, dims))
    truth = rng.integers(0, types, n)
    return m, nbr, truth


def pipeline_graph(cells, genes, types, k, seed):
    """The pipeline's data and its stages 4 and 5 (neighbours, shared graph)."""
    import pipeline as pl

    data = pl.Data(cells, genes, types, 6, seed)
    data.X = None  # only the embedding and the types are needed from here on
    p = pl.Pipeline(data, CORES, False, k=k)
    for stage in (p.neighbors, p.shared_graph):
        _, _, text, ok = stage()
        if not ok:
            raise RuntimeError(f"pipeline stage failed: {text}")
    w, idx, indptr = p.state["graph"]
    m = sp.csr_matrix((w, idx.astype(np.int64), indptr), shape=(cells, cells))
    return m, p.state["nbr"], data.types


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


class Checks:
    def __init__(self):
        self.failed = []

    def __call__(self, ok, text):
        print(f"  [{'ok' if ok else 'FAILED'}] {text}")
        if not ok:
            self.failed.append(text)


def quality_table(graph, truth, rows, counts, theirs, resolutions, title):
    """Prints modularity, cluster count and ARI of ours and igraph per resolution;
    returns the per-resolution (share of igraph's modularity, our ARI)."""
    print(f"\n{title}")
    print(f"  {'resolution':>10}  {'modularity ours':>15} {'igraph':>8} {'ratio':>6}  "
          f"{'clusters ours':>13} {'igraph':>7}  {'ARI ours':>8} {'igraph':>7}")
    out = []
    for j, r in enumerate(resolutions):
        q_ours = graph.modularity(rows[j].tolist(), weights="weight", resolution=float(r))
        q_theirs = graph.modularity(theirs[j], weights="weight", resolution=float(r))
        a_ours = adjusted_rand_index(rows[j], truth) if truth is not None else float("nan")
        a_theirs = adjusted_rand_index(np.asarray(theirs[j]), truth) if truth is not None else float("nan")
        share = q_ours / q_theirs if q_theirs > 0 else float("nan")
        print(f"  {r:>10g}  {q_ours:>15.4f} {q_theirs:>8.4f} {share:>6.3f}  {int(counts[j]):>13} "
              f"{max(theirs[j]) + 1:>7}  {a_ours:>8.3f} {a_theirs:>7.3f}")
        out.append((share, a_ours))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", choices=["planted", "pipeline", "snn"], default="planted")
    ap.add_argument("--cells", type=int, default=200_000)
    ap.add_argument("--groups", type=int, default=60, help="planted: groups")
    ap.add_argument("--degree", type=int, default=26, help="planted: edges per cell")
    ap.add_argument("--genes", type=int, default=20_000, help="pipeline: genes of the count matrix")
    ap.add_argument("--types", type=int, default=24, help="pipeline: planted cell types")
    ap.add_argument("--k", type=int, default=None, help="neighbours per cell (pipeline 15, snn 20)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=2, help="alternating timing rounds")
    args = ap.parse_args()
    cd = load("commdet")
    import igraph as ig

    t0 = time.perf_counter()
    if args.source == "pipeline":
        k = args.k or 15
        m, nbr, truth = pipeline_graph(args.cells, args.genes, args.types, k, args.seed)
        source = f"pipeline data ({args.types} types, {args.genes} genes, shared-neighbour graph k={k})"
    elif args.source == "snn":
        k = args.k or 20
        m, nbr, truth = snn_graph(args.cells, k, 6)
        source = f"shared-neighbour graph (nbrsearch k={k} + nbrshare min_shared=6)"
    else:
        m, truth = planted_graph(args.cells, args.groups, args.degree, args.seed)
        nbr = neighbor_table(m, 15)
        source = f"planted-partition graph ({args.groups} groups, degree {args.degree})"
    n = m.shape[0]
    data = np.ascontiguousarray(m.data, np.float32)
    indices = m.indices.astype(np.int64)
    indptr = m.indptr.astype(np.int64)
    print(f"{source}: {n} cells, {len(data) / 1e6:.2f}M stored entries, built in {time.perf_counter() - t0:.1f} s "
          f"(level {LEVEL}, {CORES} cores)")

    upper = sp.triu(m, 1).tocoo()
    graph = ig.Graph(n=n, edges=np.column_stack([upper.row, upper.col]))
    graph.es["weight"] = upper.data.astype(np.float64)
    check = Checks()

    res = RESOLUTIONS
    fc = {t: np.zeros((len(res), n), np.uint32) for t in (1, CORES)}
    nf = {t: np.zeros(len(res), np.uint32) for t in (1, CORES)}
    theirs = []

    def ours(threads):
        return cd.commdet_multiresolution(data, indices, indptr, nbr, fc[threads], nf[threads], res, 1, 0, threads)

    def peer():
        theirs.clear()
        for r in res:
            part = graph.community_leiden(objective_function="modularity", weights="weight", resolution=float(r),
                                          n_iterations=2)
            theirs.append(part.membership)

    # Timing: alternating rounds, best of each.
    best = {"ours 1": np.inf, f"ours {CORES}": np.inf, "igraph": np.inf}
    for _ in range(max(1, args.repeat)):
        for key, fn in (("ours 1", lambda: ours(1)), (f"ours {CORES}", lambda: ours(CORES)), ("igraph", peer)):
            start = time.perf_counter()
            flags = fn()
            best[key] = min(best[key], time.perf_counter() - start)
            if key != "igraph":
                check(flags == (False, False), f"{key} thread(s): flags {flags}")
    t1, tn, tp = best["ours 1"], best[f"ours {CORES}"], best["igraph"]
    print("\n== 8 resolutions: commdet_multiresolution vs 8 sequential igraph community_leiden calls")
    print(f"  ours 1 thread {fmt(t1)}, ours {CORES} threads {fmt(tn)}, igraph {fmt(tp)}")
    print(f"  ratio 1 thread {tp / t1:.2f}x, {CORES} threads {tp / tn:.2f}x (own speed-up {t1 / tn:.2f}x)")
    check(tp / t1 >= SPEED_1, f"1 thread {tp / t1:.2f}x igraph (target >= {SPEED_1:g}x)")
    check(tp / tn >= SPEED_ALL, f"{CORES} threads {tp / tn:.2f}x igraph (target >= {SPEED_ALL:g}x)")

    check(np.array_equal(fc[1], fc[CORES]) and np.array_equal(nf[1], nf[CORES]),
          f"same labels at 1 and {CORES} threads")
    other = "x86_64_v2" if LEVEL != "x86_64_v2" else "x86_64_v3"
    try:
        cd2 = importlib.import_module(f"kelvo.{other}.commdet")
        fc2, nf2 = np.zeros_like(fc[1]), np.zeros_like(nf[1])
        cd2.commdet_multiresolution(data, indices, indptr, nbr, fc2, nf2, res, 1, 0, CORES)
        check(np.array_equal(fc2, fc[1]) and np.array_equal(nf2, nf[1]), f"same labels on {LEVEL} and {other}")
    except ImportError as e:
        print(f"  ({other} not importable: {e})")

    table = quality_table(graph, truth, fc[1], nf[1], theirs, res,
                          "== Quality per resolution, min_cluster_size 1 (igraph n_iterations=2)")
    for r, (share, _) in zip(res, table):
        check(share >= MODULARITY_SHARE, f"resolution {r:g}: modularity {share:.3f} x igraph's "
                                         f"(target >= {MODULARITY_SHARE})")
    at1 = int(np.flatnonzero(res == 1.0)[0])
    if args.source == "pipeline":
        check(table[at1][1] >= ARI_AT_1, f"resolution 1: ARI {table[at1][1]:.3f} against the planted types "
                                         f"(target >= {ARI_AT_1})")
        mcs = 50
        fc50, nf50 = np.zeros_like(fc[1]), np.zeros_like(nf[1])
        try:
            flags = cd.commdet_multiresolution(data, indices, indptr, nbr, fc50, nf50, res, mcs, 0, CORES)
            error = None
        except ValueError as e:
            flags, error = None, e
        check(error is None and flags == (False, False),
              f"min_cluster_size {mcs}: runs at every resolution ({error or f'flags {flags}'})")
        if error is None:
            sizes = [int(np.bincount(fc50[j]).min()) for j in range(len(res))]
            table50 = quality_table(graph, truth, fc50, nf50, theirs, res,
                                    f"== Quality per resolution, min_cluster_size {mcs} (igraph as above)")
            print(f"  smallest cluster per resolution: {sizes}")
            check(table50[at1][1] >= ARI_AT_1, f"min_cluster_size {mcs}, resolution 1: ARI "
                                               f"{table50[at1][1]:.3f} (target >= {ARI_AT_1})")
    if check.failed:
        print(f"\n{len(check.failed)} check(s) failed")
        return 1
    print("\nall checks passed")
    return 0


if __name__ == "__main__":
    status = main()
    # Exit status only when run as a script of its own, not inside run_all.
    if status and os.path.basename(sys.argv[0]) == os.path.basename(__file__):
        sys.exit(status)
