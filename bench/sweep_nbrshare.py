"""Shape sweep of nbrshare, one axis at a time, against the SciPy way.

The SciPy way: the neighbour incidence matrix A (row i holds cell i itself
and its k neighbours), S = A @ A.T, the diagonal and the pairs below
`min_shared_neighbors` dropped, the weights s / (2(k + 1) - s) in float32.
With a cell selection the table is numbered by selected cell and the graph
by all cells: the rows and columns of S are moved through the map (an
increasing map, as `np.flatnonzero(mask)` gives, keeps the columns sorted).

Tables are exact k-nearest-neighbour tables (cKDTree, the cell itself
dropped) of points drawn from a mixture of Gaussian clusters in 3-D, in
random cell order.  Base shape: 50,000 cells, k = 15, min shared 3, no map;
each axis moves alone: cells, k (1 .. 100), min shared (0 .. k + 1) and the
selection (a block of cells, or every other cell).  Each case checks that
`indptr`, `indices` and `data` equal the SciPy way's exactly.

    PYTHONPATH=<stage> python bench/sweep_nbrshare.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_nbrshare import knn_table, scipy_way  # noqa: E402
from sweep import Sweep, finish, load  # noqa: E402

ns = load("nbrshare")


def ours(nb, cell_map, num_rows, min_shared, T):
    indptr = np.empty(num_rows + 1, np.int64)
    indices, data = ns.nbrshare(nb, cell_map, indptr, min_shared, "neighbors", T)
    return indptr, indices, data


def case(sweep, label, nb, cell_map=None, num_rows=None, min_shared=3, repeat=None):
    num_rows = len(nb) if num_rows is None else num_rows
    sweep.case(label, ours=lambda T: ours(nb, cell_map, num_rows, min_shared, T),
               plain=lambda: scipy_way(nb, min_shared, cell_map, num_rows), repeat=repeat)


s = Sweep("nbrshare", "SciPy A @ A.T, pruned and weighted")
base = knn_table(50_000, 15)
for n in (100, 1_000, 10_000):
    case(s, f"cells={n:,}", knn_table(n, 15))
case(s, "base: 50,000 cells, k=15, min shared 3", base)
case(s, "cells=100,000", knn_table(100_000, 15), repeat=2)
for k in (1, 5, 30):
    case(s, f"k={k}", knn_table(50_000, k), repeat=2 if k > 15 else None)
case(s, "k=100, 10,000 cells", knn_table(10_000, 100), repeat=2)
for m in (0, 1, 8, 16):
    case(s, f"min shared={m}", base, min_shared=m, repeat=3)
n = len(base)
block = np.arange(n // 4, n // 4 + n // 2, dtype=np.int64)
case(s, "map: a block of 25,000 of 50,000 cells", knn_table(len(block), 15, seed=1), block, n)
scattered = np.arange(0, n, 2, dtype=np.int64)
case(s, "map: every other cell of 50,000", knn_table(len(scattered), 15, seed=1), scattered, n)
s.done()

if __name__ == "__main__":
    finish()
