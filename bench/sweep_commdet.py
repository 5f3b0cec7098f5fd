"""Shape sweep of commdet against igraph's Leiden (modularity objective,
n_iterations=2; one call per resolution), one axis at a time.

Graphs are planted partitions (bench_commdet's generator: groups of uneven
size, each cell linked to about `degree` others, 85 % inside its group,
symmetric, weights in (0, 1]).  The igraph Graph is built once per graph,
untimed, as a careful user would keep it.  Each case checks, against the
planted groups, that our adjusted Rand index is at most 0.25 below igraph's
and at least 0.5, and that our modularity (same resolution) reaches 0.85 of
igraph's; the multi-resolution rows must also be the same at every thread
count.  Labels themselves are not expected to equal igraph's.  The bounds
hold ours to the quality of its own scheme (one local-moving sweep per level,
refinement without randomness), which trails igraph's two full iterations on
some shapes: every case prints both figures, so a drift shows before a check
fails.

    PYTHONPATH=<stage> python bench/sweep_commdet.py
"""
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep import Sweep, finish, load  # noqa: E402
from bench_commdet import planted_graph  # noqa: E402
from pipeline import adjusted_rand_index, modularity  # noqa: E402

import igraph as ig  # noqa: E402

cd = load("commdet")
ARI_SLACK = 0.25
ARI_FLOOR = 0.5
MODULARITY_SHARE = 0.85


def strongest_neighbors(m, k):
    """The k heaviest entries of each row, heaviest first (rows with fewer
    repeat their first entry; a row without entries names the next cell)."""
    n = m.shape[0]
    rows = np.repeat(np.arange(n), np.diff(m.indptr))
    order = np.lexsort((-m.data, rows))
    pos = np.arange(order.size) - np.repeat(m.indptr[:-1], np.diff(m.indptr))
    keep = pos < k
    out = np.empty((n, k), np.uint32)
    out[:] = ((np.arange(n) + 1) % n)[:, None]
    out[rows[order][keep], pos[keep]] = m.indices[order][keep]
    counts = np.diff(m.indptr)[:, None]
    pad = (np.arange(k)[None, :] >= counts) & (counts > 0)
    return np.where(pad, out[:, :1], out)


class Case:
    """A planted graph in our layout and as an igraph Graph."""

    def __init__(self, cells, degree=20, groups=30, index=np.int32, k=15, seed=0):
        m, truth = planted_graph(cells, groups, degree, seed)
        self.m, self.truth, self.n = m, truth, cells
        self.data = np.ascontiguousarray(m.data, np.float32)
        self.indices = m.indices.astype(index)
        self.indptr = m.indptr.astype(index)
        self.nbr = strongest_neighbors(m, k)
        up = sp.triu(m, 1).tocoo()
        self.graph = ig.Graph(n=cells, edges=np.column_stack([up.row, up.col]))
        self.graph.es["weight"] = up.data.astype(np.float64)
        self.entries = len(self.data)

    def leiden(self, resolution):
        return np.asarray(self.graph.community_leiden(objective_function="modularity", weights="weight",
                                                      resolution=float(resolution), n_iterations=2).membership)

    def good(self, ours, theirs, resolution, say=True):
        q_ours = modularity(self.m, ours, resolution)
        q_theirs = modularity(self.m, theirs, resolution)
        a_ours = adjusted_rand_index(ours, self.truth)
        a_theirs = adjusted_rand_index(theirs, self.truth)
        ok = a_ours >= min(a_theirs - ARI_SLACK, ARI_FLOOR) and q_ours >= MODULARITY_SHARE * q_theirs
        if say or not ok:
            print(f"    resolution {resolution:g}: ARI ours {a_ours:.3f} igraph {a_theirs:.3f}, modularity ours "
                  f"{q_ours:.4f} igraph {q_theirs:.4f} ({q_ours / q_theirs:.3f}){'' if ok else ' FAILS'}")
        return ok


def single(s, label, c, resolution=1.0, mcs=1, repeat=None):
    out = np.zeros(c.n, np.uint32)

    def ours(T):  # one run on the calling thread; T does not apply
        cd.commdet(c.data, c.indices, c.indptr, c.nbr, out, resolution, mcs, 0, False)
        return out.copy()

    said = []

    def check(a, b):
        ok = c.good(a, b, resolution, say=not said)
        said.append(1)
        return ok

    s.case(f"{label} ({c.entries / 1e3:.0f}k entries)", ours=ours, plain=lambda: c.leiden(resolution),
           check=check, repeat=repeat)


def multi(s, label, c, resolutions, mcs=1, repeat=None):
    res = np.asarray(resolutions, np.float32)
    out = np.zeros((len(res), c.n), np.uint32)
    counts = np.zeros(len(res), np.uint32)
    first = []

    def ours(T):
        cd.commdet_multiresolution(c.data, c.indices, c.indptr, c.nbr, out, counts, res, mcs, 0, T)
        return out.copy()

    def plain():
        return [c.leiden(r) for r in res]

    def check(a, b):
        if first and not np.array_equal(a, first[0]):
            print("    rows differ between thread counts")
            return False
        first.append(a)
        # Quality of every row, printed for the first thread count only.
        return all([c.good(a[j], b[j], float(r), say=len(first) == 1 and j in (0, len(res) - 1))
                    for j, r in enumerate(res)])

    s.case(f"{label} ({c.entries / 1e3:.0f}k entries)", ours=ours, plain=plain, check=check, repeat=repeat)


def main():
    start = time.perf_counter()
    base = Case(10_000)
    s = Sweep("commdet", "igraph community_leiden (modularity, n_iterations=2)")
    for cells in (300, 2_000):
        single(s, f"cells={cells}", Case(cells, groups=8))
    single(s, "cells=1e4 degree 20, 30 groups", base, repeat=3)
    single(s, "cells=3e4", Case(30_000), repeat=2)
    for degree in (6, 60):
        single(s, f"cells=1e4 degree {degree}", Case(10_000, degree=degree), repeat=3)
    for groups in (3, 300):
        single(s, f"cells=1e4 groups {groups}", Case(10_000, groups=groups), repeat=3)
    single(s, "cells=1e4 int64 indices", Case(10_000, index=np.int64), repeat=3)
    for resolution in (0.1, 5.0):
        single(s, f"cells=1e4 resolution {resolution:g}", base, resolution=resolution, repeat=3)
    for mcs in (20, 100):
        single(s, f"cells=1e4 min_cluster_size {mcs}", base, mcs=mcs, repeat=3)
    s.done()

    s = Sweep("commdet_multiresolution", "one igraph community_leiden call per resolution")
    spread = [0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0]
    multi(s, "cells=300, 8 resolutions", Case(300, groups=8), spread)
    multi(s, "cells=2000, 8 resolutions", Case(2_000, groups=8), spread)
    for count in (1, 2, 8):
        multi(s, f"cells=1e4, {count} resolution{'s' if count > 1 else ''}", base, spread[:count], repeat=3)
    multi(s, "cells=1e4, 8 resolutions, min_cluster_size 20", base, spread, mcs=20, repeat=2)
    s.done()
    print(f"(sweep_commdet: {time.perf_counter() - start:.0f} s)")


main()
if __name__ == "__main__":
    finish()
