"""Shape sweep of grpstat: every public function, one axis at a time, against
the plain SciPy/NumPy way (see sweep.py).

Base shape: 50,000 cells x 2,000 genes, 10% of entries stored (random gene
numbers, values 1..8 as float32, int32 indices), 200 groups of random labels.
Axes: group count (2 .. 50,000), group sizes (skewed), cells, genes, density,
half the cells empty, value and index types, and for the gene-subset
functions the size of the subset.  The plain way is the one-hot product
G @ X (G: groups x cells, SciPy, with .toarray() for the dense table ours
writes; the compressed-column form as (X.T @ G.T).T so that SciPy needs no
conversion), over the structure of X (ones, built once outside the timing)
for the counts and over X[:, genes] for a gene subset.  The rates are NumPy
expressions in float32, the Pareto front a vectorised NumPy test.

    PYTHONPATH=<stage> python bench/sweep_grpstat.py
"""
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_grpstat_sums import numpy_pareto_front  # noqa: E402
from sweep import Sweep, finish, load  # noqa: E402

gs = load("grpstat")
rng = np.random.default_rng(11)
BASE = dict(cells=50_000, genes=2_000, density=0.10, groups=200, vt=np.float32, it=np.int32, empty=0.0,
            skew=False)
_cache = {}


def matrix(cells, genes, density, vt, it, empty):
    key = (cells, genes, density, np.dtype(vt).str, np.dtype(it).str, empty)
    if key not in _cache:
        r = np.random.default_rng(hash(key) % 2**32)
        lens = r.poisson(density * genes, cells)
        lens[r.random(cells) < empty] = 0
        indptr = np.zeros(cells + 1, np.int64)
        np.cumsum(lens, out=indptr[1:])
        indices = r.integers(0, genes, int(indptr[-1])).astype(it)
        data = r.integers(1, 9, int(indptr[-1])).astype(vt)
        X = sp.csr_matrix((data, indices, indptr.astype(it)), shape=(cells, genes))
        X.has_sorted_indices = False
        C = X.tocsc()
        C.indices, C.indptr = C.indices.astype(it), C.indptr.astype(it)
        S = sp.csr_matrix((np.ones(len(data), np.float32), indices, indptr.astype(it)), shape=(cells, genes))
        SC = S.tocsc()
        _cache.clear()
        _cache[key] = (X, C, S, SC)
    return _cache[key]


def groups_of(cells, groups, skew):
    if skew:
        sizes = rng.lognormal(0, 2, groups)
        labels = rng.choice(groups, cells, p=sizes / sizes.sum())
    else:
        labels = rng.integers(0, groups, cells)
    labels[: min(groups, cells)] = np.arange(min(groups, cells))
    G = sp.csr_matrix((np.ones(cells, np.float32), (labels, np.arange(cells))), shape=(groups, cells))
    return dict(labels=labels, G=G, GT=G.T.tocsr(), group_map=labels.astype(np.int32),
                group_indices=np.argsort(labels, kind="stable").astype(np.uint32),
                group_ends=np.cumsum(np.bincount(labels, minlength=groups)).astype(np.uint32))


def setting(**change):
    s = dict(BASE, **change)
    X, C, S, SC = matrix(s["cells"], s["genes"], s["density"], s["vt"], s["it"], s["empty"])
    return s, X, C, S, SC, groups_of(s["cells"], s["groups"], s["skew"])


def label_of(change):
    if not change:
        return "base (50k x 2k, 10%, 200 groups)"
    parts = []
    for k, v in change.items():
        parts.append(f"{k}={np.dtype(v).name if k in ('vt', 'it') else v}")
    return " ".join(parts)


def csr_product(G, M):
    return (G @ M).toarray()


def csc_product(GT, M):
    return (M.T @ GT).T.toarray()  # M.T: genes x cells in compressed-row form, no conversion


AXES = [{}, dict(groups=2), dict(groups=20), dict(groups=2000), dict(groups=20_000), dict(groups=50_000),
        dict(skew=True), dict(cells=5_000), dict(genes=200), dict(genes=20_000, density=0.01), dict(density=0.01),
        dict(empty=0.5), dict(vt=np.int64), dict(it=np.int64)]
u32 = np.uint32


def filled(shape, dtype):
    """An output filled with 7s, which no call leaves standing by chance."""
    return np.full(shape, 7, dtype)


def equal_then_refill(ours, want):
    """Exact equality; then ours' outputs are filled with 7s again, so that
    the next thread count's check sees only what its own call wrote."""
    outs = ours if isinstance(ours, tuple) else (ours,)
    wants = want if isinstance(want, tuple) else (want,)
    ok = len(outs) == len(wants) and all(np.array_equal(o, w) for o, w in zip(outs, wants))
    for o in outs:
        o.fill(7)
    return ok


def sums():
    for form in ("csr", "csc"):
        s = Sweep(f"groupby_sum_{form}", "(G @ X).toarray()" if form == "csr" else "(X.T @ G.T).T.toarray()")
        for change in AXES:
            _, X, C, _, _, g = setting(**change)
            out = filled((len(g["group_ends"]), X.shape[1]), u32)
            if form == "csr":
                ours = lambda T: (gs.groupby_sum_csr(X.data, X.indices, X.indptr, g["group_indices"],  # noqa: E731
                                                     g["group_ends"], out, T), out)[1]
                plain = lambda: csr_product(g["G"], X).astype(u32)  # noqa: E731
            else:
                ours = lambda T: (gs.groupby_sum_csc(C.data, C.indices, C.indptr, g["group_map"], False, out,  # noqa: E731
                                                     T), out)[1]
                plain = lambda: csc_product(g["GT"], C).astype(u32)  # noqa: E731
            s.case(label_of(change), ours, plain, check=equal_then_refill, repeat=2)
        s.done()


def counts():
    for form in ("csr", "csc"):
        s = Sweep(f"groupby_getnnz_{form}", "(G @ ones(X)).toarray()")
        for change in AXES:
            _, X, C, S, SC, g = setting(**change)
            out = filled((len(g["group_ends"]), X.shape[1]), u32)
            if form == "csr":
                ours = lambda T: (gs.groupby_getnnz_csr(X.indices, X.indptr, g["group_indices"], g["group_ends"],  # noqa: E731
                                                        out, T), out)[1]
                plain = lambda: csr_product(g["G"], S).astype(u32)  # noqa: E731
            else:
                ours = lambda T: (gs.groupby_getnnz_csc(C.indices, C.indptr, g["group_map"], False, out, T), out)[1]  # noqa: E731
                plain = lambda: csc_product(g["GT"], SC).astype(u32)  # noqa: E731
            s.case(label_of(change), ours, plain, check=equal_then_refill, repeat=2)
        s.done()


def subsets():
    cases = [(dict(), 200), (dict(), 20), (dict(), 2000), (dict(groups=2), 200), (dict(groups=20_000), 200),
             (dict(density=0.01), 200)]
    for form in ("csr", "csc"):
        for totals in (False, True):
            name = f"groupby_getnnz{'_and_total' if totals else ''}_{form}_for_gene_subset"
            s = Sweep(name, "(G @ ones(X)[:, genes]).toarray()" + (" and (G @ X[:, genes])" if totals else ""))
            for change, n_genes in cases:
                st, X, C, S, SC, g = setting(**change)
                genes = np.sort(rng.choice(st["genes"], n_genes, replace=False))
                ng = len(g["group_ends"])
                nnz = filled((ng, n_genes), u32)
                total = filled((ng, n_genes), np.float64)
                if form == "csr":
                    gene_map = np.full(st["genes"], -1, np.int32)
                    gene_map[genes] = np.arange(n_genes)
                    if totals:
                        ours = lambda T: (gs.groupby_getnnz_and_total_csr_for_gene_subset(  # noqa: E731
                            X.data, X.indices, X.indptr, g["group_indices"], g["group_ends"], gene_map, nnz, total,
                            T), (nnz, total))[1]
                        plain = lambda: (csr_product(g["G"], S[:, genes]).astype(u32),  # noqa: E731
                                         csr_product(g["G"], X[:, genes]).astype(np.float64))
                    else:
                        ours = lambda T: (gs.groupby_getnnz_csr_for_gene_subset(  # noqa: E731
                            X.indices, X.indptr, g["group_indices"], g["group_ends"], gene_map, nnz, T), nnz)[1]
                        plain = lambda: csr_product(g["G"], S[:, genes]).astype(u32)  # noqa: E731
                else:
                    gene_list = genes.astype(np.uint32)
                    if totals:
                        ours = lambda T: (gs.groupby_getnnz_and_total_csc_for_gene_subset(  # noqa: E731
                            C.data, C.indices, C.indptr, g["group_map"], gene_list, False, nnz, total, T),
                            (nnz, total))[1]
                        plain = lambda: (csc_product(g["GT"], SC[:, genes]).astype(u32),  # noqa: E731
                                         csc_product(g["GT"], C[:, genes]).astype(np.float64))
                    else:
                        ours = lambda T: (gs.groupby_getnnz_csc_for_gene_subset(  # noqa: E731
                            C.indices, C.indptr, g["group_map"], gene_list, False, nnz, T), nnz)[1]
                        plain = lambda: csc_product(g["GT"], SC[:, genes]).astype(u32)  # noqa: E731
                s.case(f"{label_of(change)} genes={n_genes}", ours, plain, check=equal_then_refill, repeat=2)
            s.done()


def statistics(groups, genes):
    r = np.random.default_rng(groups * 7 + genes)
    cells = r.integers(1, 500, groups).astype(u32)
    count = np.minimum(r.integers(0, 500, (groups, genes)), cells[:, None]).astype(u32)
    total = (count.sum(0, dtype=np.uint64) + r.integers(0, 50, genes)).astype(u32)
    return count, total, cells, np.uint32(cells.sum() + 1000)


def rates():
    shapes = [(200, 2_000), (20, 2_000), (2_000, 2_000), (200, 20_000), (2, 20_000), (20_000, 200)]
    f32 = np.float32
    for name in ("get_detection_rate", "get_detection_rate_and_fold_change",
                 "get_detection_rate_and_fold_change_and_pareto_candidates"):
        s = Sweep(name, "NumPy float32 expressions")
        for groups, genes in shapes:
            count, total, cells, total_cells = statistics(groups, genes)
            rate, fold = filled((groups, genes), f32), filled((groups, genes), f32)
            flag = filled((groups, genes), np.uint8)

            def plain():
                r = count.astype(f32) / cells.astype(f32)[:, None]
                if name == "get_detection_rate":
                    return r
                bg_cells = (total_cells - cells).astype(f32)[:, None]
                fo = (bg_cells * r) / (total[None, :] - count).astype(f32)
                if name == "get_detection_rate_and_fold_change":
                    return r, fo
                return r, fo, ((r >= f32(0.1)) & (fo >= f32(2.0))).astype(np.uint8)

            def ours(T):
                if name == "get_detection_rate":
                    gs.get_detection_rate(count, total, cells, total_cells, rate, T)
                    return rate
                if name == "get_detection_rate_and_fold_change":
                    gs.get_detection_rate_and_fold_change(count, total, cells, total_cells, rate, fold, T)
                    return rate, fold
                gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, total_cells, 0.1,
                                                                            2.0, rate, fold, flag, T)
                return rate, fold, flag

            with np.errstate(all="ignore"):
                s.case(f"{groups} groups x {genes} genes", ours, plain, check=equal_then_refill, repeat=3)
        s.done()


def front():
    s = Sweep("pareto_front", "vectorised NumPy dominance test")
    for groups, genes, min_rate in [(20, 2_000, 0.1), (200, 2_000, 0.6), (2_000, 200, 0.3)]:
        count, total, cells, total_cells = statistics(groups, genes)
        rate, fold = np.empty((groups, genes), np.float32), np.empty((groups, genes), np.float32)
        cand = np.empty((groups, genes), np.uint8)
        with np.errstate(all="ignore"):
            gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, total_cells, min_rate,
                                                                        1.0, rate, fold, cand, 1)
        flags = np.empty_like(cand)

        def plain():
            return numpy_pareto_front(cand, rate, fold)

        def ours(T):
            np.copyto(flags, cand)
            gs.pareto_front(rate, fold, flags, T)
            return flags

        s.case(f"{groups} groups x {genes} genes, {int(cand.sum(1).mean())} candidates", ours, plain, repeat=3)
    s.done()


# `python bench/sweep_grpstat.py sums counts` runs only those sections.
chosen = sys.argv[1:] if __name__ == "__main__" else []
for section in (sums, counts, subsets, rates, front):
    if not chosen or section.__name__ in chosen:
        section()

if __name__ == "__main__":
    finish()
