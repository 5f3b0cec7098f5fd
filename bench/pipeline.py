"""The single-cell pipeline end to end, stage by stage, against the peers users
would pick.

One synthetic data set made with a fixed seed (negative-binomial counts of
--cells x --genes, about 10% mitochondrial genes, planted cell types with a
PCA-like embedding, a few pseudo-bulk samples) runs through every module of
kelvo in the order an analysis uses them (peer, then second peer):

  1  quality metrics and masks (cellvet)      vs scanpy's calculate_qc_metrics,
                                                 the plain SciPy way (row sums, X @ mito genes)
  2  scaling factors of pseudo-bulk samples   vs a vectorised NumPy TMM
  3  gene statistics and clipped sums (varsel) vs scikit-learn's mean_variance_axis
                                                 + scanpy's seurat_v3 clipped sums
  4a neighbour search (nbrsearch)             vs pynndescent as scanpy's neighbors calls it,
                                                 faiss IndexIVFFlat (same clusters and probes)
  4b the same on a harder embedding (overlapping types, a noisier manifold);
     ours and faiss search the fewest clusters that reach pynndescent's
     recall on the sampled cells (found beforehand, untimed)
  5  shared-neighbour graph (nbrshare)        vs the SciPy way (A @ A.T, Jaccard, prune)
  6  community detection, 8 resolutions       vs igraph's Leiden, 8 runs
  7  group-by statistics (grpstat)            vs scanpy's aggregate + a NumPy Pareto front
  8  HDF5 round trip (dsetload)               vs h5py

Each stage checks its result, and each check fails on a wrong result: exact
NumPy/SciPy references (float64 sums over the stored values where ours
rounds), agreement with the peers, neighbour recall against brute force on a
sample (ours at least pynndescent's - 0.005), the adjusted Rand index of the
clusters against the planted types (at least 0.9 at resolution 1), identical
bytes and strings after the HDF5 round trip.  A stage whose peer is not
installed (the `bench` extra) runs ours alone; --no-peers runs ours alone
everywhere (the NumPy/SciPy references still check the results, and stand as
the peer where the stage has no other).  A module that is not built is
reported as such and the run goes on.

Timings: ours at --threads, the peers at the same thread count where they
have a knob (faiss, pynndescent, the BLAS, numba in scanpy's QC metrics and
clipped sums); scanpy's aggregate, scikit-learn, SciPy, igraph and h5py run
single-threaded as they come.  Ours and the peers run alternately, best of up
to 3 rounds (a callable past 2 s runs once, the others go on alternating; the
HDF5 stage reads the file once untimed, then best of 3).  Each stage times the whole path a user
pays, including the data layout the method needs: stage 4 ours = centroids by
a few Lloyd steps on a sample (NumPy's BLAS), every cell's nearest centroid,
ordering the embedding by cluster and the search; pynndescent = building its
index and graph; faiss = training (its own k-means), adding and searching;
the peers of stage 3 copy the selected cells out.  igraph's graph object is
made beforehand, untimed.  Exit status 0 when every check passes.

    python bench/pipeline.py [--cells 200000] [--genes 20000] [--threads N]
        [--no-peers] [--json FILE] [--plot FILE.png]
"""
import os

# NumPy/SciPy's BLAS picks its kernels for this CPU (nbrsearch calls SciPy's
# single-precision products from its own threads).
for _var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_var, None)

import argparse  # noqa: E402
import contextlib  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_grpstat_sums import numpy_pareto_front  # noqa: E402
from harness import ALL_CORES, LEVEL, load  # noqa: E402


def progress(msg):
    print(f"[pipeline] {msg}", file=sys.stderr, flush=True)


def optional(name):
    """Imports a peer package, or returns None when it is not installed."""
    try:
        return __import__(name, fromlist=["_"])
    except Exception:
        return None


def race(fns, repeat=3, budget=2.0, min_rounds=1, warm=False):
    """Times the callables alternately, ours first, in rounds: best time of
    each over up to `repeat` rounds.  After `min_rounds`, a callable whose
    best time is over `budget` seconds is not run again (a slow peer runs
    once), while the others go on alternating, so a fast callable is never
    judged by one cold run.  `warm` runs each once untimed first.  Returns
    the best times and the last result of each."""
    if warm:
        for fn in fns:
            fn()
    best, outs = [float("inf")] * len(fns), [None] * len(fns)
    for rounds in range(1, repeat + 1):
        for i, fn in enumerate(fns):
            if rounds > min_rounds and best[i] > budget:
                continue
            outs[i] = None  # the previous result is freed untimed
            t = time.perf_counter()
            out = fn()
            elapsed = time.perf_counter() - t
            outs[i] = out
            best[i] = min(best[i], elapsed)
    return best, outs


class Checks:
    """Named result checks of one stage; `said` is "agree", or "disagree"
    with the names of the failed checks."""

    def __init__(self):
        self.failed = []

    def __call__(self, name, ok):
        ok = bool(ok)
        if not ok:
            self.failed.append(name)
        return ok

    @property
    def ok(self):
        return not self.failed

    def said(self):
        return "agree" if self.ok else f"disagree ({', '.join(self.failed)})"


class Outcome:
    """What a stage reports: our time, the peers' (name, seconds or None)
    in column order, the check text and verdict, and lines printed under
    the table."""

    def __init__(self, ours, check, ok, peers=(), details=()):
        self.ours, self.check = ours, check
        # a Checks object brings the names of the failed checks
        self.failed = list(ok.failed) if isinstance(ok, Checks) else ([] if ok else ["check"])
        self.ok = not self.failed
        self.peers, self.details = list(peers), list(details)


class ModuleMissing(Exception):
    pass


class Skipped(Exception):
    pass


def module(name):
    try:
        return load(name)
    except ImportError as e:
        raise ModuleMissing(f"module not built ({name}: {e})") from None


@contextlib.contextmanager
def single_threaded_scipy_blas():
    """nbrsearch calls SciPy's BLAS from each thread of its own team; the BLAS
    must not start threads of its own inside those products."""
    tpc = optional("threadpoolctl")
    if tpc is None:
        yield
        return
    with tpc.threadpool_limits({"libscipy_openblas": 1}):
        yield


@contextlib.contextmanager
def blas_threads(n):
    """NumPy's and SciPy's BLAS (and faiss') at the pipeline's thread count."""
    tpc = optional("threadpoolctl")
    if tpc is None:
        yield
        return
    with tpc.threadpool_limits(n, user_api="blas"):
        yield


# ---------------------------------------------------------------------------
# Synthetic data


# The harder embedding of stage 4b (see Data), and the recall its search
# must reach without peers.
HARD_CENTER_SD, HARD_SPREAD_DIMS, HARD_SPREAD_SD, HARD_NOISE_SD = 1.0, 15, 2.0, 1.0
HARD_MIN_RECALL = 0.9


class Data:
    """Counts of planted cell types with their embedding and samples."""

    def __init__(self, cells, genes, types, samples, seed=0):
        rng = np.random.default_rng(seed)
        self.cells, self.genes = cells, genes
        self.types = rng.integers(0, types, cells).astype(np.int64)
        self.num_types = types
        self.mt = np.zeros(genes, np.uint8)
        self.mt[rng.choice(genes, max(1, genes // 10), replace=False)] = 1
        # Gene expression profile per type: a shared log-normal baseline with
        # a few hundred marker genes raised per type.
        base = rng.lognormal(0.0, 1.2, genes)
        profiles = np.repeat(base[None, :], types, axis=0)
        for t in range(types):
            markers = rng.choice(genes, min(genes, 200), replace=False)
            profiles[t, markers] *= rng.uniform(4, 20, markers.size)
        profiles /= profiles.sum(axis=1, keepdims=True)
        cdf = np.cumsum(profiles, axis=1)
        cdf /= cdf[:, -1:]
        mt_genes = np.flatnonzero(self.mt)
        # About 5% damaged cells draw half of their counts from mitochondrial
        # genes: the quality mask removes them.
        damaged = rng.random(cells) < 0.05
        # Draws per cell (duplicates merged into one stored count), a
        # negative-binomial value per stored entry; built chunk by chunk of
        # cells into arrays sized for every draw, so that memory stays near
        # the size of the matrix itself.  Per type, sorted uniforms are mapped
        # through the type's distribution (a fast ordered search) and dealt
        # to the type's cells in random order.
        depth = np.clip(rng.lognormal(np.log(min(genes / 10, 1500)), 0.35, cells), 10, genes / 2).astype(np.int64)
        total = int(depth.sum())
        idx_t = np.int32 if total < 2**31 else np.int64
        data = np.empty(total, np.float32)
        indices = np.empty(total, idx_t)
        indptr = np.zeros(cells + 1, np.int64)
        filled = 0
        step = max(1, 2**25 // int(depth.mean()))
        for s in range(0, cells, step):
            e = min(cells, s + step)
            keys = []
            for t in range(types):
                local = np.flatnonzero(self.types[s:e] == t)
                if local.size == 0:
                    continue
                owner = np.repeat(local, depth[s + local])
                owner = owner[rng.permutation(owner.size)]
                draws = np.searchsorted(cdf[t], np.sort(rng.random(owner.size)))
                np.minimum(draws, genes - 1, out=draws)
                bad = damaged[s + owner] & (rng.random(owner.size) < 0.5)
                draws[bad] = mt_genes[rng.integers(0, mt_genes.size, int(bad.sum()))]
                keys.append(owner * genes + draws)
                del owner, draws, bad
            key = np.concatenate(keys)
            del keys
            key.sort()
            key = key[np.r_[True, key[1:] != key[:-1]]]
            m = key.size
            indices[filled:filled + m] = key % genes
            data[filled:filled + m] = rng.negative_binomial(2, 0.4, m) + 1
            indptr[s + 1:e + 1] = filled + np.cumsum(np.bincount(key // genes, minlength=e - s))
            filled += m
            del key
        self.X = sp.csr_matrix((data[:filled], indices[:filled], indptr.astype(idx_t)), shape=(cells, genes))
        # PCA-like embedding: per type a centre and a 5-dimensional spread
        # in 50 dimensions, plus isotropic noise.
        self.embedding = self.embed(rng, 50, 4.0, 5, 2.0, 0.5)
        self.samples = rng.integers(0, samples, cells)
        self.num_samples = samples
        # A harder embedding for the neighbour search alone: centres closer
        # than the spread of the types (which overlap), spread over more
        # dimensions and stronger noise, so that the nearest neighbours are
        # harder to find and approximate methods lose recall.
        self.hard_embedding = self.embed(rng, 50, HARD_CENTER_SD, HARD_SPREAD_DIMS, HARD_SPREAD_SD, HARD_NOISE_SD)

    def embed(self, rng, dims, center_sd, spread_dims, spread_sd, noise_sd):
        """Per type a centre and a spread over a few directions, plus
        isotropic noise, float32."""
        types = self.num_types
        centers = rng.normal(0, center_sd, (types, dims)).astype(np.float32)
        basis = (rng.normal(0, spread_sd, (types, spread_dims, dims)) / np.sqrt(spread_dims)).astype(np.float32)
        out = np.empty((self.cells, dims), np.float32)
        for s in range(0, self.cells, 100_000):
            e = min(self.cells, s + 100_000)
            ty = self.types[s:e]
            z = rng.normal(size=(e - s, spread_dims)).astype(np.float32)
            noise = rng.normal(0, noise_sd, (e - s, dims)).astype(np.float32)
            for t in range(types):
                rows = np.flatnonzero(ty == t)
                out[s + rows] = centers[t] + z[rows] @ basis[t] + noise[rows]
        return out


# ---------------------------------------------------------------------------
# Result checks and NumPy references


def adjusted_rand_index(a, b):
    """Adjusted Rand index of two labelings (NumPy only)."""
    a = np.unique(a, return_inverse=True)[1]
    b = np.unique(b, return_inverse=True)[1]
    table = sp.coo_matrix((np.ones(a.size), (a, b))).tocsr()
    comb = lambda x: x * (x - 1) / 2.0  # noqa: E731
    sum_ij = comb(table.data).sum()
    sum_a = comb(np.asarray(table.sum(1)).ravel()).sum()
    sum_b = comb(np.asarray(table.sum(0)).ravel()).sum()
    expected = sum_a * sum_b / comb(a.size)
    maximum = (sum_a + sum_b) / 2
    return (sum_ij - expected) / (maximum - expected) if maximum != expected else 1.0


def modularity(m, labels, resolution):
    """Modularity of a partition of the symmetric weighted graph m, as
    igraph's Graph.modularity computes it for an undirected graph."""
    labels = np.unique(labels, return_inverse=True)[1]
    coo = m.tocoo()
    two_m = float(coo.data.sum(dtype=np.float64))
    inside = coo.data[labels[coo.row] == labels[coo.col]].sum(dtype=np.float64)
    strength = np.asarray(m.sum(axis=1, dtype=np.float64)).ravel()
    per_community = np.bincount(labels, strength)
    return inside / two_m - resolution * float((per_community ** 2).sum()) / two_m ** 2


def lloyd_centroids(X, clusters, iterations, sample_size, seed):
    """Centroids by a few Lloyd steps on a random sample of the points
    (products by NumPy's BLAS), and the nearest centroid of every point."""
    rng = np.random.default_rng(seed)
    S = X[rng.choice(len(X), min(len(X), sample_size), replace=False)]
    C = S[rng.choice(len(S), clusters, replace=False)].copy()
    for _ in range(iterations):
        labels = nearest_centroid(S, C)
        onehot = sp.csr_matrix((np.ones(len(S), np.float32), (labels, np.arange(len(S)))), shape=(clusters, len(S)))
        sums = onehot @ S
        counts = np.bincount(labels, minlength=clusters)
        filled = counts > 0
        C[filled] = sums[filled] / counts[filled, None].astype(np.float32)
    return np.ascontiguousarray(C), nearest_centroid(X, C)


def nearest_centroid(X, C):
    out = np.empty(len(X), np.int64)
    cn = np.einsum("ij,ij->i", C, C)
    for s in range(0, len(X), 65536):
        out[s:s + 65536] = (cn[None, :] - 2 * (X[s:s + 65536] @ C.T)).argmin(1)
    return out


def exact_neighbors(X, sample, k):
    """The k nearest other cells of each sampled cell, by float64 brute force."""
    X64 = X.astype(np.float64)
    norms = (X64 * X64).sum(1)
    out = np.empty((len(sample), k), np.int64)
    for s in range(0, len(sample), 256):
        q = sample[s:s + 256]
        D = norms[None, :] - 2 * X64[q] @ X64.T
        D[np.arange(len(q)), q] = np.inf
        part = np.argpartition(D, k, axis=1)[:, :k]
        out[s:s + 256] = part
    return out


def without_self(rows, sample, k):
    """Rows of k + 1 neighbours found with the cell itself: the first k others."""
    return np.array([row[row != q][:k] for row, q in zip(rows, sample)])


def recall(found, truth):
    hits = sum(len(np.intersect1d(a, b)) for a, b in zip(found, truth))
    return hits / truth.size


def numpy_rates(count, total, cells, total_cells):
    """Detection rates and fold changes against all other cells, float32."""
    with np.errstate(divide="ignore", invalid="ignore"):
        rate = count.astype(np.float32) / cells.astype(np.float32)[:, None]
        bg_cells = (np.uint32(total_cells) - cells).astype(np.float32)
        bg_count = (total[None, :] - count).astype(np.float32)
        fold = (bg_cells[:, None] * rate) / bg_count
    return rate, fold


# ---------------------------------------------------------------------------
# Stages: each returns an Outcome


class Pipeline:
    RESOLUTIONS = np.array([0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0], np.float32)
    CHECKED_RESOLUTION = 1.0
    MIN_ARI = 0.9

    def __init__(self, data, threads, peers, k=15, min_shared=3):
        self.d = data
        self.T = threads
        self.peers = peers
        self.k = k
        self.min_shared = min_shared
        self.rows = []
        self.state = {}
        numba = self.peer("numba")  # scanpy's and pynndescent's compiled kernels run at our thread count
        if numba is not None:
            numba.set_num_threads(max(1, min(threads, numba.config.NUMBA_NUM_THREADS)))

    def peer(self, name):
        return optional(name) if self.peers else None

    def stage(self, name, fn):
        progress(f"{name} ...")
        t0 = time.perf_counter()
        out = None
        try:
            with blas_threads(self.T):
                out = fn()
            status = "ok" if out.ok else "FAILED"
        except ModuleMissing as e:
            check, status = str(e), "module not built"
        except Skipped as e:
            check, status = str(e), "skipped"
        except Exception as e:  # report, and go on with the next stage
            traceback.print_exc()
            check, status = f"error: {type(e).__name__}: {e}", "error"
        peers = out.peers if out is not None else []
        ours = out.ours if out is not None else None
        if out is not None:
            check = out.check
        row = {"stage": name, "ours_s": ours, "check": check, "ok": status == "ok", "status": status,
               "failed": out.failed if out is not None else [],
               "details": out.details if out is not None else [],
               "peers": [{"name": p, "s": s, "ratio": (s / ours) if s and ours else None} for p, s in peers]}
        # the first peer with a time is the headline column
        head = next((p for p in row["peers"] if p["s"] is not None), None)
        row["peer_s"] = head["s"] if head else None
        row["ratio"] = head["ratio"] if head else None
        self.rows.append(row)
        times = ", ".join(f"{p['name']} {p['s']:.3f} s" for p in row["peers"] if p["s"] is not None)
        progress(f"{name}: ours {'-' if ours is None else f'{ours:.3f} s'}"
                 f"{', ' + times if times else ''}; {check} [{status}] ({time.perf_counter() - t0:.0f} s)")

    def needs(self, key, stage):
        if key not in self.state:
            raise Skipped(f"skipped: needs the result of stage {stage}")
        return self.state[key]

    # 1. quality metrics ----------------------------------------------------
    def quality(self):
        d, X = self.d, self.d.X
        cv = module("cellvet")
        n = d.cells
        num_counts = np.empty(n, np.uint32)
        num_genes = np.empty(n, np.uint32)
        mito = np.empty(n, np.float32)
        mask = np.empty(n, np.uint8)
        max_mito = np.float32(0.2)
        mt32 = d.mt.astype(np.float32)

        def ours():
            cv.cellvet_metrics_csr(X.data, X.indices, X.indptr, d.mt, num_counts, num_genes, mito, self.T)
            cv.mito_mask_csr(X.data, X.indices, X.indptr, d.mt, max_mito, mask, self.T)

        def scipy_way():
            # what a careful user writes: row sums, stored entries per row,
            # the mitochondrial sums as one product, their ratio and the mask
            tot = np.asarray(X.sum(axis=1)).ravel()
            genes = X.getnnz(axis=1)
            with np.errstate(divide="ignore", invalid="ignore"):
                frac = (X @ mt32) / tot
            return tot, genes, frac, (tot > 0) & (frac <= max_mito)

        fns, names = [ours, scipy_way], ["SciPy"]
        sc, ad = self.peer("scanpy"), self.peer("anndata")
        if sc and ad:
            tiny = ad.AnnData(sp.csr_matrix((np.arange(300).reshape(30, 10) % 3).astype(np.float32)))
            tiny.var["mt"] = np.arange(10) < 2
            sc.pp.calculate_qc_metrics(tiny, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True)  # compile
            adata = ad.AnnData(X)
            adata.var["mt"] = d.mt.astype(bool)
            fns.insert(1, lambda: sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False,
                                                             inplace=True))
            names.insert(0, "scanpy")
        times, outs = race(fns)
        # Exact reference: float64 sums of the stored values; the fraction
        # is one float32 division of the two totals, the mask compares it
        # with the float32 limit.
        tot = np.asarray(X.sum(axis=1, dtype=np.float64)).ravel()
        mt_tot = X @ d.mt.astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            frac = mt_tot.astype(np.float32) / tot.astype(np.float32)
        c = Checks()
        c("totals", np.array_equal(num_counts, tot.astype(np.uint32)))
        c("genes", np.array_equal(num_genes, np.diff(X.indptr)))
        c("mito fraction", np.array_equal(mito, frac, equal_nan=True))
        c("mask", np.array_equal(mask, (tot > 0) & (frac <= max_mito)))
        s_tot, s_genes, s_frac, s_mask = outs[-1]
        c("SciPy totals", np.array_equal(num_counts, s_tot))
        c("SciPy genes", np.array_equal(num_genes, s_genes))
        c("SciPy mito fraction", np.allclose(mito, s_frac, rtol=1e-6, atol=1e-7, equal_nan=True))
        c("SciPy mask", np.array_equal(mask.astype(bool), s_mask))
        if len(fns) == 3:
            c("scanpy totals", np.array_equal(adata.obs["total_counts"].to_numpy(), tot))
            c("scanpy genes", np.array_equal(adata.obs["n_genes_by_counts"].to_numpy(), num_genes))
            c("scanpy mito fraction", np.allclose(adata.obs["pct_counts_mt"].to_numpy() / 100, mito, rtol=1e-5,
                                                  atol=1e-7))
        self.state["keep"] = mask.astype(bool)
        refs = "float64 sums, SciPy" + (", scanpy" if len(fns) == 3 else "")
        return Outcome(times[0], f"totals, genes, mito fraction, mask vs {refs}: {c.said()}; "
                       f"{int(mask.sum())} of {n} cells pass", c, peers=zip(names, times[1:]))

    # 2. scaling factors ----------------------------------------------------
    def scaling(self):
        d = self.d
        ls = module("libscale")
        onehot = sp.csr_matrix((np.ones(d.cells, np.float32), (d.samples, np.arange(d.cells))),
                               shape=(d.num_samples, d.cells))
        bulk = np.ascontiguousarray((onehot @ d.X).toarray().round().astype(np.int32))
        library_size = bulk.sum(axis=1, dtype=np.int64)
        out = np.empty(d.num_samples, np.float32)
        params = (0.3, 0.05, -1e10, 0)
        from bench_libscale import numpy_libscale
        (t_ours, t_peer), (_, want) = race([lambda: ls.calc_libscale(bulk, *params, out, library_size, self.T),
                                           lambda: numpy_libscale(bulk, *params, library_size)])
        rel = float(np.max(np.abs(out.astype(np.float64) / want - 1)))
        c = Checks()
        c("factors", rel < 1e-4)  # also False on NaN
        return Outcome(t_ours, f"factors of {d.num_samples} samples vs NumPy TMM: {c.said()} "
                       f"(largest difference {rel:.1e}, limit 1e-4)", c, peers=[("NumPy TMM", t_peer)])

    # 3. gene statistics ----------------------------------------------------
    def gene_statistics(self):
        d, X = self.d, self.d.X
        vs = module("varsel")
        keep = self.needs("keep", 1)
        sel = np.flatnonzero(keep).astype(np.int64)
        n_sel, G = sel.size, d.genes
        if n_sel < 2:
            raise Skipped("skipped: fewer than 2 cells pass the quality mask")
        mean = np.empty(G, np.float32)
        var = np.empty(G, np.float32)
        cnt = np.empty(G, np.uint32)
        bsum = np.empty(G, np.float32)
        bsq = np.empty(G, np.float32)
        clip = np.empty(G, np.float32)

        def ours():
            vs.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, sel, n_sel, G, mean, var, cnt, self.T)
            # seurat_v3's ceiling: mean + sqrt(cells) * standard deviation
            np.copyto(clip, np.sqrt(np.float32(n_sel)) * np.sqrt(np.maximum(var, 0)) + mean)
            vs.clipped_sum_csr(X.data, X.indices, X.indptr, n_sel, G, sel, clip, bsum, bsq, self.T)

        def exact(clip_val):
            """float64 sums over the stored values of the selected cells:
            mean, sample variance (two passes), stored entries, and the
            clipped sums at the given ceilings."""
            Xs = X[sel]
            v = Xs.data.astype(np.float64)
            nnz = np.bincount(Xs.indices, minlength=G)
            m = np.bincount(Xs.indices, v, G) / n_sel
            dev = np.bincount(Xs.indices, (v - m[Xs.indices]) ** 2, G) + (n_sel - nnz) * m ** 2
            clipped = np.minimum(v, np.asarray(clip_val, np.float64)[Xs.indices])
            return {"mean": m, "var": dev / (n_sel - 1), "nnz": nnz,
                    "sum": np.bincount(Xs.indices, clipped, G), "sq": np.bincount(Xs.indices, clipped ** 2, G)}

        skl = self.peer("sklearn.utils.sparsefuncs")
        clipped = None
        if self.peers:
            try:
                from scanpy.preprocessing._highly_variable_genes import _sum_and_sum_squares_clipped as clipped
                tiny = sp.csr_matrix((np.arange(100).reshape(20, 5) % 3).astype(np.float32))
                clipped(tiny.indices, tiny.data, n_cols=5, clip_val=np.ones(5), nnz=tiny.nnz)  # compile
            except Exception:
                clipped = None

        def peer():
            Xs = X[sel]  # the peers work on the selected cells copied out
            res = {}
            res["mean"], res["var"] = skl.mean_variance_axis(Xs, axis=0)
            res["var"] = res["var"].astype(np.float64) * n_sel / (n_sel - 1)
            res["nnz"] = Xs.getnnz(0)
            c = np.sqrt(n_sel) * np.sqrt(res["var"]) + res["mean"]
            res["sq"], res["sum"] = clipped(Xs.indices, Xs.data, n_cols=G, clip_val=c.astype(np.float64),
                                            nnz=Xs.nnz)
            return res

        if skl is not None and clipped is not None:
            fns, names = [ours, peer], ["scikit-learn + scanpy"]
        else:
            fns, names = [ours, lambda: exact(clip)], ["NumPy float64"]
        times, outs = race(fns)
        c = Checks()
        refs = [("", exact(clip))] + ([("peer ", outs[1])] if fns[1] is peer else [])
        for who, ref in refs:
            c(f"{who}nnz", np.array_equal(cnt, ref["nnz"]))
            # ours rounds float64 sums once to float32; the peer computes in
            # its own way and clips at its own float64 ceilings
            tol = dict(rtol=1e-6, atol=1e-7) if not who else dict(rtol=1e-4, atol=1e-6)
            c(f"{who}mean", np.allclose(mean, ref["mean"], **tol))
            c(f"{who}var", np.allclose(var, ref["var"], **tol))
            tol = dict(rtol=1e-6, atol=1e-6) if not who else dict(rtol=1e-4, atol=1e-3)
            c(f"{who}clipped sums", np.allclose(bsum, ref["sum"], **tol))
            c(f"{who}clipped squares", np.allclose(bsq, ref["sq"], **tol))
        peer_text = ", scikit-learn and scanpy" if fns[1] is peer else ""
        return Outcome(times[0], f"mean, var, nnz, clipped sums vs float64 sums{peer_text}: {c.said()} "
                       f"({n_sel} cells)", c, peers=zip(names, times[1:]))

    # 4. neighbour search ---------------------------------------------------
    LLOYD_STEPS = 10
    SAMPLE_PER_CLUSTER = 64

    def fewest_clusters(self, ns, X, clusters, sample_size, sample, truth, target):
        """The fewest clusters to search, from a ladder of shares, for which
        our recall on the sampled cells reaches `target` (queries of the
        sample into the whole embedding, with the centroids ours makes)."""
        centroids, labels = lloyd_centroids(X, clusters, self.LLOYD_STEPS, sample_size, seed=1)
        counts = np.bincount(labels, minlength=clusters).astype(np.uint32)
        order = np.argsort(labels, kind="stable").astype(np.uint32)
        Xs = X[order]
        norms = np.einsum("ij,ij->i", Xs, Xs)
        Y, m, k1 = X[sample], len(sample), self.k + 1
        nb, dist, qn = np.empty((m, k1), np.uint32), np.empty((m, k1), np.float32), np.empty(m, np.float32)
        ladder = sorted({min(clusters, max(3, round(clusters * s)))
                         for s in (0.02, 0.05, 0.075, 0.1, 0.125, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6,
                                   0.7, 0.85, 1.0)})
        for ncs in ladder:
            cd, nc = np.empty((m, ncs), np.float32), np.empty((m, ncs), np.uint32)
            with single_threaded_scipy_blas():
                ns.nbrsearch_cross(Y, Xs, centroids, counts, norms, nb, dist, cd, nc, qn, k1, ncs, 256, 512, False,
                                   self.T)
            if recall(without_self(order[nb].astype(np.int64), sample, self.k), truth) >= target:
                break
        return ncs

    def search(self, X, searched_share, min_recall, keep=False, calibrate=False):
        """Stage 4 on one embedding: ours (centroids, nearest centroids,
        order, search), pynndescent and faiss IVFFlat, each its whole path.
        Ours and faiss search `searched_share` of the clusters, or with
        `calibrate` the fewest that reach pynndescent's recall (without it,
        `min_recall`) on the sampled cells, found beforehand, untimed."""
        ns = module("nbrsearch")
        n, k = X.shape[0], self.k
        clusters = int(min(max(8, round(np.sqrt(n) / 2)), max(1, n // 4)))
        ncs = min(clusters, max(3, round(clusters * searched_share))) if not calibrate else None
        sample_size = min(n, clusters * self.SAMPLE_PER_CLUSTER)
        rng = np.random.default_rng(7)
        sample = np.sort(rng.choice(n, min(n, 1000), replace=False))
        truth = exact_neighbors(X, sample, k)
        pynn = self.peer("pynndescent")
        if pynn is not None:
            # scanpy's neighbors with n_neighbors = k + 1 (self included),
            # through pynndescent's transformer defaults and scanpy's tree
            # and iteration counts; the graph is read as scanpy reads it
            params = dict(metric="euclidean", metric_kwds={}, n_neighbors=k + 1, random_state=0, n_jobs=self.T,
                          n_trees=min(64, 5 + round(n ** 0.5 / 20.0)), n_iters=max(5, round(np.log2(n))),
                          low_memory=True, compressed=False, verbose=False)
            tiny = np.random.default_rng(0).normal(size=(300, X.shape[1])).astype(np.float32)
            pynn.NNDescent(tiny, **{**params, "n_trees": 2, "n_iters": 2}).neighbor_graph  # compile
        if calibrate:
            target, against = min_recall, f"recall {min_recall}"
            if pynn is not None:
                graph = pynn.NNDescent(X, **params).neighbor_graph[0]
                target = recall(without_self(graph[sample], sample, k), truth)
                against = f"pynndescent's recall {target:.3f}"
            ncs = self.fewest_clusters(ns, X, clusters, sample_size, sample, truth, target)
        neighbors = np.empty((n, k), np.uint32)
        distances = np.empty((n, k), np.float32)
        cd = np.empty((n, ncs), np.float32)
        nc = np.empty((n, ncs), np.uint32)
        nbr_cells = np.empty((n, k), np.uint32)

        centroid_times = []

        def ours():
            t = time.perf_counter()
            centroids, labels = lloyd_centroids(X, clusters, self.LLOYD_STEPS, sample_size, seed=1)
            centroid_times.append(time.perf_counter() - t)
            counts = np.bincount(labels, minlength=clusters).astype(np.uint32)
            order = np.argsort(labels, kind="stable").astype(np.uint32)
            Xs = X[order]
            norms = np.einsum("ij,ij->i", Xs, Xs)
            with single_threaded_scipy_blas():
                ns.nbrsearch_self(Xs, order, centroids, counts, neighbors, distances, norms, cd, nc, k, ncs,
                                  256, 512, False, self.T)
            # row p belongs to cell order[p]
            nbr_cells[order] = neighbors

        fns, names = [ours], []
        if pynn is not None:
            fns.append(lambda: pynn.NNDescent(X, **params).neighbor_graph[0])
            names.append("pynndescent")
        faiss = self.peer("faiss")
        if faiss is not None:
            faiss.omp_set_num_threads(self.T)

            def ivfflat():
                quantizer = faiss.IndexFlatL2(X.shape[1])
                index = faiss.IndexIVFFlat(quantizer, X.shape[1], clusters)
                index.train(X)  # faiss' own k-means on a sample
                index.add(X)
                index.nprobe = ncs
                return index.search(X, k + 1)[1]

            fns.append(ivfflat)
            names.append("faiss IVFFlat")
        times, outs = race(fns)
        r_ours = recall(nbr_cells[sample].astype(np.int64), truth)
        c = Checks()
        c("self or out of range", not (nbr_cells == np.arange(n)[:, None]).any() and (nbr_cells < n).all())
        c(f"recall below {min_recall}", r_ours >= min_recall)
        found = {name: recall(without_self(out[sample], sample, k), truth) for name, out in zip(names, outs[1:])}
        if "pynndescent" in found:
            c("recall below pynndescent's - 0.005", r_ours >= found["pynndescent"] - 0.005)
        if "faiss IVFFlat" in found:
            c("recall below faiss' - 0.01", r_ours >= found["faiss IVFFlat"] - 0.01)
        peers = ", ".join(f"{name} {r:.3f}" for name, r in found.items())
        text = (f"recall@{k} {r_ours:.3f}{f' ({peers})' if peers else ''} vs brute force: {c.said()}; "
                f"{ncs} of {clusters} clusters searched")
        details = [f"  ours: centroids by {self.LLOYD_STEPS} Lloyd steps on {sample_size} sampled cells (NumPy's BLAS, "
                   f"{min(centroid_times):.3f} s), every cell's nearest centroid, the embedding ordered by cluster, "
                   f"the search of the {ncs} nearest clusters"
                   + (f" (the fewest of a ladder reaching {against} on the sample, found beforehand)"
                      if calibrate else "")]
        if pynn is not None:
            details.append(f"  pynndescent: NNDescent with k + 1 = {k + 1} neighbours, n_trees {params['n_trees']}, "
                           f"n_iters {params['n_iters']}, random_state 0, as scanpy's neighbors calls it")
        if faiss is not None:
            details.append(f"  faiss: IndexIVFFlat of {clusters} lists, trained by its own k-means, nprobe {ncs}")
        if keep:
            self.state["nbr"] = nbr_cells
        return Outcome(times[0], text, c, peers=zip(names, times[1:]), details=details)

    def neighbors(self):
        return self.search(self.d.embedding, 1 / 20, 0.9, keep=True)

    def neighbors_hard(self):
        return self.search(self.d.hard_embedding, None, HARD_MIN_RECALL, calibrate=True)

    # 5. shared-neighbour graph ---------------------------------------------
    def shared_graph(self):
        nbr = self.needs("nbr", "4a")
        sh = module("nbrshare")
        n = nbr.shape[0]
        indptr = np.empty(n + 1, np.int64)
        from bench_nbrshare import scipy_way as nbrshare_scipy_way
        (t_ours, t_peer), ((indices, data), (w_indptr, w_indices, w_data)) = race(
            [lambda: sh.nbrshare(nbr, None, indptr, self.min_shared, None, self.T),
             lambda: nbrshare_scipy_way(nbr, self.min_shared)])
        c = Checks()
        c("offsets", np.array_equal(indptr, w_indptr))
        c("neighbours", np.array_equal(indices, w_indices))
        c("weights", np.array_equal(data, w_data))
        self.state["graph"] = (data, indices, indptr)
        return Outcome(t_ours, f"{indices.size} edges vs SciPy's: {c.said()} (identical wanted; k={nbr.shape[1]}, "
                       f"min shared {self.min_shared})", c, peers=[("SciPy", t_peer)])

    # 6. community detection ------------------------------------------------
    def communities(self):
        data, indices, indptr = self.needs("graph", 5)
        nbr = self.needs("nbr", "4a")
        cd = module("commdet")
        n = indptr.size - 1
        res = self.RESOLUTIONS
        # commdet reads indices and indptr of one type: uint32 column numbers
        # become int64 like indptr.
        indices64 = indices.astype(np.int64)
        fc = np.empty((res.size, n), np.uint32)
        nf = np.empty(res.size, np.uint32)

        def ours():
            return cd.commdet_multiresolution(data, indices64, indptr, nbr, fc, nf, res, 1, 0, self.T)

        fns, names = [ours], []
        m = sp.csr_matrix((data.astype(np.float64), indices64, indptr), shape=(n, n))
        ig = self.peer("igraph")
        if ig is not None:
            upper = sp.triu(m, 1).tocoo()
            graph = ig.Graph(n=n, edges=np.column_stack([upper.row, upper.col]))
            graph.es["weight"] = upper.data

            def peer():
                return [np.asarray(graph.community_leiden(objective_function="modularity", weights="weight",
                                                          resolution=float(r), n_iterations=2).membership)
                        for r in res]

            fns.append(peer)
            names.append("igraph")

            def quality(labels, r):
                return graph.modularity(labels.tolist(), weights="weight", resolution=float(r))
        else:
            def quality(labels, r):
                return modularity(m, labels, float(r))

        times, outs = race(fns)
        flags = outs[0]
        truth = self.d.types
        rows = []
        for j, r in enumerate(res):
            row = [r, int(nf[j]), adjusted_rand_index(fc[j], truth), quality(fc[j], r)]
            if ig is not None:
                p = outs[1][j]
                row += [int(p.max()) + 1, adjusted_rand_index(p, truth), quality(p, r)]
            rows.append(row)
        c = Checks()
        c("flags set", tuple(flags) == (False, False))
        c("labels not 0 .. count - 1", all(fc[j].max() + 1 == nf[j] and np.unique(fc[j]).size == nf[j]
                                           for j in range(res.size)))
        at = int(np.flatnonzero(res == self.CHECKED_RESOLUTION)[0])
        ari = rows[at][2]
        c(f"ARI below {self.MIN_ARI}", ari >= self.MIN_ARI)
        text = (f"clusters vs planted types at resolution {self.CHECKED_RESOLUTION:g}: {c.said()}; ARI {ari:.3f}, "
                f"{rows[at][1]} clusters, modularity {rows[at][3]:.3f}")
        if ig is not None:
            text += f" (igraph ARI {rows[at][5]:.3f}, {rows[at][4]} clusters, modularity {rows[at][6]:.3f})"
        head = "  resolution  clusters ours" + ("  igraph" if ig else "") + "   ARI ours" + \
            ("  igraph" if ig else "") + "   modularity ours" + ("  igraph" if ig else "")
        details = [head]
        for row in rows:
            line = f"  {row[0]:>10g}  {row[1]:>13}" + (f"  {row[4]:>6}" if ig else "") + f"  {row[2]:>9.3f}" + \
                (f"  {row[5]:>6.3f}" if ig else "") + f"  {row[3]:>16.4f}" + (f"  {row[6]:>6.4f}" if ig else "")
            details.append(line)
        self.state["labels"] = fc[at]
        return Outcome(times[0], text, c, peers=zip(names, times[1:]), details=details)

    # 7. group-by statistics ------------------------------------------------
    def group_statistics(self):
        d, X = self.d, self.d.X
        gs = module("grpstat")
        groups = d.types
        G, ngroups = d.genes, d.num_types
        order = np.argsort(groups, kind="stable").astype(np.uint32)
        cells = np.bincount(groups, minlength=ngroups).astype(np.uint32)
        ends = np.cumsum(cells).astype(np.uint32)
        sums = np.empty((ngroups, G), np.uint32)
        nnz = np.empty((ngroups, G), np.uint32)
        rate = np.empty((ngroups, G), np.float32)
        fold = np.empty((ngroups, G), np.float32)
        front = np.empty((ngroups, G), np.uint8)
        min_rate, min_fold = 0.1, 2.0

        def ours():
            gs.groupby_sum_csr(X.data, X.indices, X.indptr, order, ends, sums, self.T)
            gs.groupby_getnnz_csr(X.indices, X.indptr, order, ends, nnz, self.T)
            total = nnz.sum(axis=0, dtype=np.uint32)
            gs.get_detection_rate_and_fold_change_and_pareto_candidates(nnz, total, cells, d.cells, min_rate,
                                                                        min_fold, rate, fold, front, self.T)
            candidates = front.copy()
            gs.pareto_front(rate, fold, front, self.T)
            return candidates

        res = {}
        sc, ad, pd = self.peer("scanpy"), self.peer("anndata"), self.peer("pandas")
        if sc and ad and pd:
            adata = ad.AnnData(X)
            adata.obs["group"] = pd.Categorical(groups)
            rows = np.asarray(adata.obs["group"].cat.categories, np.int64)

            def sums_and_counts():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    agg = sc.get.aggregate(adata, by="group", func=["sum", "count_nonzero"])
                out_s = np.zeros((ngroups, G)), np.zeros((ngroups, G), np.int64)
                out_s[0][rows] = np.asarray(agg.layers["sum"])
                out_s[1][rows] = np.asarray(agg.layers["count_nonzero"])
                return out_s
            peer_name = "scanpy aggregate"
        else:
            onehot = sp.csr_matrix((np.ones(d.cells, np.float32), (groups, np.arange(d.cells))),
                                   shape=(ngroups, d.cells))

            def sums_and_counts():
                return ((onehot @ X).toarray().astype(np.float64),
                        (onehot @ (X != 0).astype(np.float32)).toarray().astype(np.int64))
            peer_name = "one-hot SciPy product"

        def peer():
            res["sum"], res["nnz"] = sums_and_counts()
            c = res["nnz"].astype(np.uint32)
            res["rate"], res["fold"] = numpy_rates(c, c.sum(0, dtype=np.uint32), cells, d.cells)
            with np.errstate(invalid="ignore"):
                cand = ((res["rate"] >= min_rate) & (res["fold"] >= min_fold)).astype(np.uint8)
            res["candidates"] = cand
            res["front"] = numpy_pareto_front(cand, res["rate"], res["fold"])

        (t_ours, t_peer), (candidates, _) = race([ours, peer])
        c = Checks()
        c("sums", np.array_equal(sums, res["sum"]))
        c("counts", np.array_equal(nnz, res["nnz"]))
        c("rates", np.array_equal(rate, res["rate"]))
        c("fold changes", np.allclose(fold, res["fold"], rtol=1e-6, equal_nan=True))
        c("candidates", np.array_equal(candidates, res["candidates"]))
        c("front", np.array_equal(front, res["front"]))
        per_group = front.sum(1)
        return Outcome(t_ours, f"sums, counts, rates, fold changes vs {peer_name}, candidates and front vs NumPy: "
                       f"{c.said()} ({int(candidates.sum())} candidates, {int(np.median(per_group))} front genes "
                       f"per type)", c, peers=[(peer_name, t_peer)])

    # 8. HDF5 round trip ----------------------------------------------------
    def hdf5(self):
        d, X = self.d, self.d.X
        dl = module("dsetload")
        h5py = optional("h5py")
        if h5py is None:
            raise Skipped("skipped: h5py is not installed")
        rng = np.random.default_rng(3)
        alphabet = np.frombuffer(b"ACGT", np.uint8)
        barcodes = alphabet[rng.integers(0, 4, (d.cells, 16))].view("S16").ravel()
        columns = {
            "obs/barcode": [b + b"-1" for b in barcodes.tolist()],
            "obs/cell_type": [f"type {t:02d}".encode() for t in d.types.tolist()],
            "var/gene_name": [(f"MT-GENE{g}" if d.mt[g] else f"GENE{g}").encode() for g in range(d.genes)],
        }
        with tempfile.TemporaryDirectory(prefix="kelvo_pipeline_") as tmp:
            path = os.path.join(tmp, "counts.h5")
            with h5py.File(path, "w") as f:
                for name in ("data", "indices", "indptr"):
                    f[f"X/{name}"] = getattr(X, name)
                for name, values in columns.items():
                    f.create_dataset(name, data=values, dtype=h5py.string_dtype())
            with h5py.File(path, "r") as f:
                fixed = [f[f"X/{name}"] for name in ("data", "indices", "indptr")]
                offsets = np.array([ds.id.get_offset() for ds in fixed], np.uint64)
                vlen = [f[name] for name in columns]
                vlen_offsets = np.array([ds.id.get_offset() for ds in vlen], np.uint64)
                vlen_counts = np.array([ds.shape[0] for ds in vlen], np.uint64)
                no_chunks = np.zeros(0, np.uint64)
                # The first reader after the write would pay for bringing the
                # file into the page cache: read it through once, untimed.
                with open(path, "rb") as raw:
                    while raw.read(1 << 24):
                        pass
                names = ("data", "indices", "indptr")
                fd = os.open(path, os.O_RDONLY)
                try:
                    def ours():
                        arrays = [np.empty_like(getattr(X, name)) for name in names]
                        strings = dl.read_all_datasets(fd, arrays, offsets, no_chunks, no_chunks, no_chunks,
                                                       np.zeros(self.T + 1, np.uint64), vlen_offsets, vlen_counts,
                                                       8, 8, self.T)
                        return arrays, strings

                    fns = [ours]
                    if self.peers:
                        fns.append(lambda: ([ds[()] for ds in fixed], [ds[()] for ds in vlen]))
                    # alternately, best of 3 whatever the time
                    times, outs = race(fns, repeat=3, min_rounds=3)
                finally:
                    os.close(fd)
                arrays, (str_offsets, str_data) = outs[0]
                del outs
                c = Checks()
                c("dataset count", len(arrays) == len(names) and len(str_offsets) == len(str_data) == len(columns))
                for a, name in zip(arrays, names):
                    c(name, np.array_equal(a.view(np.uint8), getattr(X, name).view(np.uint8)))
                for o, b, (name, want) in zip(str_offsets, str_data, columns.items()):
                    raw = b.tobytes()
                    c(name, o.size == len(want) + 1 and [raw[o[i]:o[i + 1]] for i in range(len(want))] == want)
                nbytes = sum(a.nbytes for a in arrays)
                del arrays, str_offsets, str_data
        nstrings = sum(len(v) for v in columns.values())
        return Outcome(times[0], f"{nbytes / 2**20:.1f} MiB and {nstrings} strings after the round trip: {c.said()} "
                       f"(identical wanted)", c, peers=zip(["h5py"], times[1:]))

    def stages(self):
        return [
            ("1 quality metrics (cellvet)", self.quality),
            ("2 scaling factors (libscale)", self.scaling),
            ("3 gene statistics (varsel)", self.gene_statistics),
            ("4a neighbour search (nbrsearch)", self.neighbors),
            ("4b neighbours, harder embedding", self.neighbors_hard),
            ("5 shared neighbours (nbrshare)", self.shared_graph),
            ("6 communities x8 (commdet)", self.communities),
            ("7 group statistics (grpstat)", self.group_statistics),
            ("8 HDF5 round trip (dsetload)", self.hdf5),
        ]


# ---------------------------------------------------------------------------
# Output


def title(threads, cells, genes, nnz=None):
    stored = f" ({nnz} stored counts)" if nnz is not None else ""
    return (f"kelvo pipeline, {cells} cells x {genes} genes{stored}, level {LEVEL}, "
            f"{threads} thread{'s' if threads > 1 else ''}")


def print_table(rows, threads, cells, genes, nnz):
    print("\n" + title(threads, cells, genes, nnz))
    head = f"{'stage':<32} {'ours':>9} {'peer':>9} {'ratio':>7} {'2nd peer':>9} {'ratio':>7}  check"
    print(head)
    print("-" * len(head))
    fmt_s = lambda s: "-" if s is None else f"{s:.3f} s"  # noqa: E731
    fmt_r = lambda r: "-" if r is None else f"{r:.1f}x"  # noqa: E731
    for r in rows:
        p = r["peers"] + [{"s": None, "ratio": None}] * (2 - len(r["peers"]))
        flag = "" if r["ok"] else f"  [{r['status'].upper()}]"
        print(f"{r['stage']:<32} {fmt_s(r['ours_s']):>9} {fmt_s(p[0]['s']):>9} {fmt_r(p[0]['ratio']):>7} "
              f"{fmt_s(p[1]['s']):>9} {fmt_r(p[1]['ratio']):>7}  {r['check']}{flag}")
    timed_rows = [r for r in rows if r["ours_s"] is not None]
    total = sum(r["ours_s"] for r in timed_rows)
    both = [r for r in timed_rows if r["peer_s"] is not None]
    line = f"{'total':<32} {fmt_s(total):>9}"
    if both:
        t_o, t_p = sum(r["ours_s"] for r in both), sum(r["peer_s"] for r in both)
        line += f" {fmt_s(t_p):>9} {fmt_r(t_p / t_o):>7}  (stages with a peer, first peer)"
    print(line)
    names = [f"{r['stage'].split()[0]} " + " / ".join(p["name"] for p in r["peers"]) for r in rows if r["peers"]]
    if names:
        print("peers (ratio = peer time / ours): " + "; ".join(names))
    for r in rows:
        if r["details"]:
            print(f"{r['stage']}:")
            for line in r["details"]:
                print(line)


def plot(rows, path, heading):
    """Bars of our time and the peers' per stage (log scale), with the
    ratios written beside them and failed stages marked."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    y = np.arange(len(rows))
    fig, ax = plt.subplots(figsize=(11, 0.7 * len(rows) + 2))
    bars = [("kelvo", [r["ours_s"] for r in rows])]
    for j in range(max((len(r["peers"]) for r in rows), default=0)):
        bars.append((["peer", "2nd peer"][min(j, 1)],
                     [r["peers"][j]["s"] if j < len(r["peers"]) else None for r in rows]))
    height = 0.8 / len(bars)
    for j, (label, values) in enumerate(bars):
        ax.barh(y - 0.4 + (j + 0.5) * height, [v or 0 for v in values], height, label=label)
    for i, r in enumerate(rows):
        ratios = [f"{p['name']} {p['ratio']:.1f}x" for p in r["peers"] if p["ratio"] is not None]
        text = ", ".join(ratios) if ratios else ""
        if not r["ok"]:
            why = f" ({', '.join(r['failed'])})" if r["failed"] else ""
            text = f"{r['status'].upper()}{why}" + (f"; {text}" if text else "")
        longest = max([r["ours_s"] or 0] + [p["s"] or 0 for p in r["peers"]])
        ax.text(longest * 1.15 if longest > 0 else 1e-3, i, text, va="center", fontsize=8,
                color="black" if r["ok"] else "red", fontweight="normal" if r["ok"] else "bold")
    labels = [r["stage"] for r in rows]
    ax.set_yticks(y, labels)
    for tick, r in zip(ax.get_yticklabels(), rows):
        if not r["ok"]:
            tick.set_color("red")
    ax.invert_yaxis()
    ax.set_xscale("log")
    lo, hi = ax.get_xlim()
    ax.set_xlim(lo, hi * 30)  # room for the ratios
    ax.set_xlabel("seconds (log scale); ratio = peer time / ours")
    failed = [r["stage"].split()[0] for r in rows if not r["ok"]]
    ax.set_title(heading + ("\nfailed checks: stage " + ", ".join(failed) if failed else "\nevery check passes"),
                 color="red" if failed else "black")
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=200_000, metavar="N",
                    help="number of cells of the synthetic data set (default: 200,000)")
    ap.add_argument("--genes", type=int, default=20_000, metavar="N", help="number of genes (default: 20,000)")
    ap.add_argument("--types", type=int, default=24, metavar="N",
                    help="planted cell types (default: 24)")
    ap.add_argument("--samples", type=int, default=6, metavar="N",
                    help="pseudo-bulk samples of stage 2 (default: 6)")
    ap.add_argument("--threads", type=int, default=ALL_CORES, metavar="N",
                    help="threads of ours and of the peers that have a thread knob (default: the CPUs this "
                         f"process may run on, here {ALL_CORES})")
    ap.add_argument("--seed", type=int, default=0, help="seed of the synthetic data (default: 0)")
    ap.add_argument("--k", type=int, default=15, metavar="K",
                    help="neighbours per cell, the cell itself not counted (default: 15)")
    ap.add_argument("--no-peers", action="store_true",
                    help="run ours alone; NumPy/SciPy references still check every result (default: off)")
    ap.add_argument("--json", metavar="FILE", help="also write the table as JSON to FILE (default: none)")
    ap.add_argument("--plot", metavar="FILE.png",
                    help="also draw the table to FILE.png: times per stage, ratios, failed checks and the level "
                         "(needs matplotlib; default: none)")
    args = ap.parse_args(argv)
    if args.cells < 2 * args.types or args.genes < 10 or args.threads < 1 or args.types < 1 or args.samples < 1:
        ap.error("needs at least 1 type and sample, twice as many cells as types, 10 genes and 1 thread")

    progress(f"making {args.cells} cells x {args.genes} genes, {args.types} types (seed {args.seed})")
    t0 = time.perf_counter()
    data = Data(args.cells, args.genes, args.types, args.samples, args.seed)
    progress(f"data ready: {data.X.nnz} stored entries in {time.perf_counter() - t0:.0f} s")
    p = Pipeline(data, args.threads, not args.no_peers, k=args.k)
    for name, fn in p.stages():
        p.stage(name, fn)
    print_table(p.rows, args.threads, args.cells, args.genes, data.X.nnz)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"level": LEVEL, "threads": args.threads, "cells": args.cells, "genes": args.genes,
                       "stored": int(data.X.nnz), "stages": p.rows}, f, indent=1)
    if args.plot:
        plot(p.rows, args.plot, title(args.threads, args.cells, args.genes, data.X.nnz))
    return 0 if all(r["ok"] for r in p.rows) else 1


if __name__ == "__main__":
    sys.exit(main())
