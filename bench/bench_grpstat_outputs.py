"""What grpstat's group-by functions cost in memory and time on either side of
the size up to which a call keeps a copy of its outputs (to put them back
when it fails).

    PYTHONPATH=<stage> python bench/bench_grpstat_outputs.py hwm [function ...]
    PYTHONPATH=<stage> python bench/bench_grpstat_outputs.py speed [small|large ...]

hwm: one valid call per function in a fresh process, 4,000 groups x 20,000
genes (uint32 tables of 305 MiB, float64 totals of 610 MiB), 40,000 cells
with 2% of entries stored; prints how much the call grows the process's peak
resident memory (VmHWM) beyond the inputs and outputs it was given.

speed: every group-by function at 1 thread and at all cores on 50,000 cells x
2,000 genes, 10% stored (float32 values, int32 indices), with 50 groups
(small outputs: 0.4 MiB of counts) and 4,000 groups (large: 31 MiB of counts,
62 MiB of totals); best of --repeat runs, results checked against the
one-hot product.
"""
import os
import re
import subprocess
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, best_time, fmt, load  # noqa: E402

FUNCTIONS = [
    "groupby_sum_csc", "groupby_sum_csr",
    "groupby_getnnz_csc", "groupby_getnnz_csc_for_gene_subset", "groupby_getnnz_and_total_csc_for_gene_subset",
    "groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset", "groupby_getnnz_and_total_csr_for_gene_subset",
]


def matrix(rng, cells, genes, density):
    X = sp.random(cells, genes, density=density, format="csr", dtype=np.float32, random_state=rng,
                  data_rvs=lambda n: rng.integers(1, 9, n).astype(np.float32))
    X.indices = X.indices.astype(np.int32)
    X.indptr = X.indptr.astype(np.int32)
    return X


def inputs(rng, cells, genes, density, groups):
    X = matrix(rng, cells, genes, density)
    C = X.tocsc()
    labels = rng.integers(0, groups, cells)
    labels[:groups] = np.arange(groups)
    return dict(
        X=X, C=C, labels=labels,
        group_map=labels.astype(np.int32),
        group_indices=np.argsort(labels, kind="stable").astype(np.uint32),
        group_ends=np.cumsum(np.bincount(labels, minlength=groups)).astype(np.uint32),
        gene_list=np.arange(genes, dtype=np.uint32),
        gene_map=np.arange(genes, dtype=np.int32),
    )


def caller(gs, name, a, groups, genes):
    """(call(T), outputs) for one function over every gene."""
    X, C = a["X"], a["C"]
    u = np.zeros((groups, genes), np.uint32)
    outs = [u]
    if name == "groupby_sum_csc":
        f = lambda T: gs.groupby_sum_csc(C.data, C.indices, C.indptr, a["group_map"], False, u, T)  # noqa: E731
    elif name == "groupby_sum_csr":
        f = lambda T: gs.groupby_sum_csr(X.data, X.indices, X.indptr, a["group_indices"], a["group_ends"], u, T)  # noqa: E731
    elif name == "groupby_getnnz_csc":
        f = lambda T: gs.groupby_getnnz_csc(C.indices, C.indptr, a["group_map"], False, u, T)  # noqa: E731
    elif name == "groupby_getnnz_csc_for_gene_subset":
        f = lambda T: gs.groupby_getnnz_csc_for_gene_subset(C.indices, C.indptr, a["group_map"], a["gene_list"],  # noqa: E731
                                                            False, u, T)
    elif name == "groupby_getnnz_csr":
        f = lambda T: gs.groupby_getnnz_csr(X.indices, X.indptr, a["group_indices"], a["group_ends"], u, T)  # noqa: E731
    elif name == "groupby_getnnz_csr_for_gene_subset":
        f = lambda T: gs.groupby_getnnz_csr_for_gene_subset(X.indices, X.indptr, a["group_indices"],  # noqa: E731
                                                            a["group_ends"], a["gene_map"], u, T)
    else:
        t = np.zeros((groups, genes))
        outs.append(t)
        if name == "groupby_getnnz_and_total_csc_for_gene_subset":
            f = lambda T: gs.groupby_getnnz_and_total_csc_for_gene_subset(  # noqa: E731
                C.data, C.indices, C.indptr, a["group_map"], a["gene_list"], False, u, t, T)
        else:
            f = lambda T: gs.groupby_getnnz_and_total_csr_for_gene_subset(  # noqa: E731
                X.data, X.indices, X.indptr, a["group_indices"], a["group_ends"], a["gene_map"], u, t, T)
    return f, outs


def hwm_kib():
    return int(re.search(r"VmHWM:\s+(\d+) kB", open("/proc/self/status").read()).group(1))


def hwm_child(name):
    gs = load("grpstat")
    groups, genes = 4000, 20000
    a = inputs(np.random.default_rng(1), 40_000, genes, 0.02, groups)
    f, outs = caller(gs, name, a, groups, genes)
    for o in outs:
        o.fill(7)  # every page of the outputs resident before the call
    before = hwm_kib()
    f(ALL_CORES)
    grown = (hwm_kib() - before) / 1024
    out_mib = sum(o.nbytes for o in outs) / 2**20
    print(f"{name:<46} outputs {out_mib:6.0f} MiB  peak memory grew by {grown:6.1f} MiB")


def speed(sizes, repeat):
    gs = load("grpstat")
    rng = np.random.default_rng(3)
    genes = 2000
    base = inputs(rng, 50_000, genes, 0.10, 50)
    for size in sizes:
        groups = 50 if size == "small" else 4000
        labels = rng.integers(0, groups, 50_000)
        labels[:groups] = np.arange(groups)
        a = dict(base, labels=labels, group_map=labels.astype(np.int32),
                 group_indices=np.argsort(labels, kind="stable").astype(np.uint32),
                 group_ends=np.cumsum(np.bincount(labels, minlength=groups)).astype(np.uint32))
        onehot = sp.csr_matrix((np.ones(50_000, np.float32), (labels, np.arange(50_000))), shape=(groups, 50_000))
        want_sum = (onehot @ a["X"]).toarray()
        want_nnz = (onehot @ (a["X"] != 0).astype(np.float32)).toarray()
        print(f"\n{size}: {groups} groups x {genes} genes, {a['X'].nnz:.3g} entries "
              f"(counts {groups * genes * 4 / 2**20:.1f} MiB)")
        print(f"{'function':<46} {'1 thread':>10} {f'{ALL_CORES} threads':>10}")
        for name in FUNCTIONS:
            f, outs = caller(gs, name, a, groups, genes)
            line = f"{name:<46}"
            for T in (1, ALL_CORES):
                f(T)
                want = want_sum if "sum" in name else want_nnz
                assert np.array_equal(outs[0], want.astype(np.uint32)), (name, T)
                if len(outs) > 1:
                    assert np.allclose(outs[1], want_sum), (name, T)
                line += f" {fmt(best_time(lambda: f(T), repeat=repeat)):>10}"
            print(line, flush=True)


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "speed"
    rest = sys.argv[2:]
    if what == "hwm-child":
        hwm_child(rest[0])
    elif what == "hwm":
        for name in rest or FUNCTIONS:
            subprocess.run([sys.executable, __file__, "hwm-child", name], check=True)
    else:
        speed(rest or ["small", "large"], repeat=int(os.environ.get("REPEAT", "5")))


if __name__ == "__main__":
    main()
