"""What grpstat's group-by functions cost in memory and time on either side of
the size up to which a call may keep a copy of its outputs (to put them back
when it fails; a team keeps one only while copying costs less than testing
the stored numbers first).

    PYTHONPATH=<stage> python bench/bench_grpstat_outputs.py hwm [function ...]
    PYTHONPATH=<stage> python bench/bench_grpstat_outputs.py speed [small|large ...]
    KELVO_BENCH_BASE=<other stage> PYTHONPATH=<stage> python bench/bench_grpstat_outputs.py speed ...

hwm: one valid call per function in a fresh process, 4,000 groups x 20,000
genes (uint32 tables of 305 MiB, float64 totals of 610 MiB), 40,000 cells
with 2% of entries stored; prints how much the call grows the process's peak
resident memory (VmHWM) beyond the inputs and outputs it was given.

speed: every group-by function at 1 thread and at all cores on 50,000 cells x
2,000 genes, 10% stored (float32 values, int32 indices), with 50 groups
(small outputs: 0.4 MiB of counts) and 4,000 groups (large: 31 MiB of counts,
62 MiB of totals); best of REPEAT (default 5) runs, results checked against the
one-hot product.  With KELVO_BENCH_BASE naming another staging tree (an
older build, say), its grpstat is loaded next to this one and every case
times both alternately in this process: best of REPEAT rounds (more for
short cases, about 0.3 s of each side), old and new in turn, with the change
of new against old.
"""
import glob
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, LEVEL, best_time, fmt, load  # noqa: E402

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


def caller(gs, name, a, groups, genes, outs=None):
    """(call(T), outputs) for one function over every gene; `outs`, when
    given, are the outputs of another caller of the same function, which
    this one then writes too."""
    X, C = a["X"], a["C"]
    u = np.zeros((groups, genes), np.uint32) if outs is None else outs[0]
    outs = [u] if outs is None else outs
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
        if len(outs) < 2:
            outs.append(np.zeros((groups, genes)))
        t = outs[1]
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


def load_base(stage):
    """grpstat of another staging tree, under a name of its own (it binds the
    corekit of this one)."""
    path = glob.glob(os.path.join(stage, "kelvo", LEVEL, "grpstat*.so"))[0]
    name = f"kelvo_base.{LEVEL}.grpstat"
    spec = importlib.util.spec_from_file_location(name, path, loader=importlib.machinery.ExtensionFileLoader(name, path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def speed(sizes, repeat):
    gs = load("grpstat")
    base_stage = os.environ.get("KELVO_BENCH_BASE")
    old = load_base(base_stage) if base_stage else None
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
        if old is None:
            print(f"{'function':<46} {'1 thread':>10} {f'{ALL_CORES} threads':>10}")
        else:
            print(f"{'function':<46} {'threads':>7} {'old':>10} {'new':>10} {'change':>8}")
        for name in FUNCTIONS:
            f, outs = caller(gs, name, a, groups, genes)
            # Both builds write the same outputs: where an output happens to
            # lie (and how its pages are backed) moves a kernel that scatters
            # over a large table by up to a quarter.
            g, old_outs = caller(old, name, a, groups, genes, outs) if old is not None else (None, None)
            line = f"{name:<46}"
            for T in (1, ALL_CORES):
                want = want_sum if "sum" in name else want_nnz
                for call, o in ((f, outs), (g, old_outs)) if g is not None else ((f, outs),):
                    for x in o:  # every output, so that each call's own are checked
                        x.fill(7)
                    call(T)
                    assert np.array_equal(o[0], want.astype(np.uint32)), (name, T)
                    if len(o) > 1:
                        assert np.allclose(o[1], want_sum), (name, T)
                if g is None:
                    line += f" {fmt(best_time(lambda: f(T), repeat=repeat)):>10}"
                    continue
                # Short cases take more rounds (about 0.3 s of each side),
                # the order alternating from round to round.
                fn = {"old": g, "new": f}
                best = {k: best_time(lambda: fn[k](T), repeat=1, warm=False) for k in fn}
                for i in range(max(repeat, int(0.3 / max(*best.values(), 1e-4)))):
                    for k in ("new", "old") if i % 2 else ("old", "new"):
                        best[k] = min(best[k], best_time(lambda: fn[k](T), repeat=1, warm=False))
                t_old, t_new = best["old"], best["new"]
                print(f"{name:<46} {T:>7} {fmt(t_old):>10} {fmt(t_new):>10} {(t_new / t_old - 1) * 100:>+7.1f}%",
                      flush=True)
            if g is None:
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
