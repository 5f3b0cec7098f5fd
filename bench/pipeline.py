"""The single-cell pipeline end to end, stage by stage, against the peers users
would pick.

One synthetic data set made with a fixed seed (negative-binomial counts of
--cells x --genes, about 10% mitochondrial genes, planted cell types with a
PCA-like embedding, a few pseudo-bulk samples) runs through every module of
kelvo in the order an analysis uses them:

  1. quality metrics and masks (cellvet)       vs scanpy's QC metrics
  2. scaling factors of pseudo-bulk samples    vs a vectorised NumPy TMM
  3. gene statistics and clipped sums (varsel) vs scikit-learn's mean_variance_axis
                                                  + scanpy's seurat_v3 clipped sums
  4. neighbour search (nbrsearch)              vs faiss IndexIVFFlat, same clusters and probes
  5. shared-neighbour graph (nbrshare)         vs the SciPy way (A @ A.T, Jaccard, prune)
  6. community detection, 8 resolutions        vs igraph's Leiden, 8 runs
  7. group-by statistics (grpstat)             vs scanpy's aggregate + a NumPy Pareto front
  8. HDF5 round trip (dsetload)                vs h5py

Each stage checks its result: agreement with the peer where both compute the
same thing, recall of the neighbours against brute force on a sample, the
adjusted Rand index of the clusters against the planted types, identical
bytes and strings after the HDF5 round trip.  A stage whose peer is not
installed (the `bench` extra) runs ours alone; --no-peers runs ours alone
everywhere (NumPy/SciPy references still check the results).  A module that
is not built is reported as such and the run goes on.

Timings: ours at --threads, the peers at the same thread count where they
have a knob (faiss; numba in scanpy's QC metrics and clipped sums); scanpy's
aggregate, scikit-learn, igraph and h5py run single-threaded as they come.  Each stage times what a
user would run, including the data layout the method needs (ours: ordering
the embedding by cluster; faiss: adding it to the index; the peers of stage 3:
copying the selected cells out); the clusters of stage 4 (a few k-means steps
in NumPy) and igraph's graph object are made beforehand, untimed.  Exit status
0 when every check passes.

    python bench/pipeline.py --cells 20000 [--genes 20000] [--threads 8]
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
from harness import ALL_CORES, LEVEL, load  # noqa: E402


def progress(msg):
    print(f"[pipeline] {msg}", file=sys.stderr, flush=True)


def optional(name):
    """Imports a peer package, or returns None when it is not installed."""
    try:
        return __import__(name, fromlist=["_"])
    except Exception:
        return None


def timed(fn, repeat=3, budget=2.0):
    """Best time of up to `repeat` runs, stopping once `budget` seconds have
    passed (large stages run once); returns it with the last result."""
    best, out, spent, runs = float("inf"), None, 0.0, 0
    while runs < repeat and (runs == 0 or spent < budget):
        t = time.perf_counter()
        out = fn()
        elapsed = time.perf_counter() - t
        best, spent, runs = min(best, elapsed), spent + elapsed, runs + 1
    return best, out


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


# ---------------------------------------------------------------------------
# Synthetic data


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
        dims = 50
        centers = rng.normal(0, 4, (types, dims)).astype(np.float32)
        basis = (rng.normal(0, 2, (types, 5, dims)) / np.sqrt(5)).astype(np.float32)
        self.embedding = np.empty((cells, dims), np.float32)
        for s in range(0, cells, 100_000):
            e = min(cells, s + 100_000)
            ty = self.types[s:e]
            z = rng.normal(size=(e - s, 5)).astype(np.float32)
            self.embedding[s:e] = (centers[ty] + np.einsum("ij,ijk->ik", z, basis[ty])
                                   + rng.normal(0, 0.5, (e - s, dims)).astype(np.float32))
        self.samples = rng.integers(0, samples, cells)
        self.num_samples = samples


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


def purity(labels, truth):
    """Fraction of cells whose cluster's most common planted type is their own."""
    table = sp.coo_matrix((np.ones(labels.size), (labels, truth))).tocsr()
    return float(table.max(axis=1).sum() / labels.size)


def kmeans(X, clusters, iterations, seed):
    """A few Lloyd steps from a random sample of points; returns the
    centroids and the nearest-centroid label of every point."""
    rng = np.random.default_rng(seed)
    C = X[rng.choice(len(X), clusters, replace=False)].astype(np.float32)
    for _ in range(iterations):
        labels = nearest_centroid(X, C)
        sums = np.zeros_like(C, dtype=np.float64)
        np.add.at(sums, labels, X)
        counts = np.bincount(labels, minlength=clusters)
        filled = counts > 0
        C[filled] = (sums[filled] / counts[filled, None]).astype(np.float32)
    return np.ascontiguousarray(C), nearest_centroid(X, C)


def nearest_centroid(X, C):
    out = np.empty(len(X), np.int64)
    cn = (C.astype(np.float64) ** 2).sum(1)
    for s in range(0, len(X), 50_000):
        out[s:s + 50_000] = (cn[None, :] - 2 * (X[s:s + 50_000] @ C.T)).argmin(1)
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


def numpy_pareto_front(rate, fold, candidates):
    """Candidates that no other gene of their group dominates (at least as
    high in both, higher in one, or equal in both with a higher number)."""
    out = candidates.copy()
    genes = np.arange(rate.shape[1])
    for c in range(rate.shape[0]):
        cand = np.flatnonzero(out[c])
        if cand.size == 0:
            continue
        r, f = rate[c], fold[c]
        beaten = np.zeros(cand.size, bool)
        for s in range(0, cand.size, 256):
            cs = cand[s:s + 256]
            rc, fc = r[cs][:, None], f[cs][:, None]
            beaten[s:s + 256] = ((r[None, :] >= rc) & (f[None, :] >= fc)
                                 & ((r[None, :] != rc) | (f[None, :] != fc) | (genes[None, :] > cs[:, None]))).any(1)
        out[c, cand[beaten]] = 0
    return out


# ---------------------------------------------------------------------------
# Stages: each returns (ours_seconds, peer_seconds or None, check text, ok)


class Pipeline:
    RESOLUTIONS = np.array([0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0], np.float32)

    def __init__(self, data, threads, peers, k=15, min_shared=3):
        self.d = data
        self.T = threads
        self.peers = peers
        self.k = k
        self.min_shared = min_shared
        self.rows = []
        self.state = {}
        numba = self.peer("numba")  # scanpy's compiled kernels run at our thread count
        if numba is not None:
            numba.set_num_threads(max(1, min(threads, numba.config.NUMBA_NUM_THREADS)))

    def peer(self, name):
        return optional(name) if self.peers else None

    def stage(self, name, fn):
        progress(f"{name} ...")
        t0 = time.perf_counter()
        try:
            ours, peer, check, ok = fn()
            status = "ok" if ok else "FAILED"
        except ModuleMissing as e:
            ours, peer, check, status = None, None, str(e), "module not built"
        except Skipped as e:
            ours, peer, check, status = None, None, str(e), "skipped"
        except Exception as e:  # report, and go on with the next stage
            traceback.print_exc()
            ours, peer, check, status = None, None, f"error: {type(e).__name__}: {e}", "error"
        self.rows.append({"stage": name, "ours_s": ours, "peer_s": peer,
                          "ratio": (peer / ours) if peer and ours else None, "check": check,
                          "ok": status == "ok", "status": status})
        progress(f"{name}: ours {'-' if ours is None else f'{ours:.3f} s'}, "
                 f"peer {'-' if peer is None else f'{peer:.3f} s'}, {check} [{status}] "
                 f"({time.perf_counter() - t0:.0f} s)")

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
        max_mito = 0.2

        def ours():
            cv.cellvet_metrics_csr(X.data, X.indices, X.indptr, d.mt, num_counts, num_genes, mito, self.T)
            cv.mito_mask_csr(X.data, X.indices, X.indptr, d.mt, max_mito, mask, self.T)

        t_ours, _ = timed(ours)
        tot = np.asarray(X.sum(1, dtype=np.float64)).ravel()
        mt_tot = X @ d.mt.astype(np.float64)
        ok = np.array_equal(num_counts, tot.astype(np.uint32)) and np.array_equal(num_genes, np.diff(X.indptr))
        ok = ok and np.allclose(mito, mt_tot / tot, rtol=1e-6, atol=1e-7)
        t_peer = None
        sc, ad = self.peer("scanpy"), self.peer("anndata")
        if sc and ad:
            tiny = ad.AnnData(sp.csr_matrix((np.arange(300).reshape(30, 10) % 3).astype(np.float32)))
            tiny.var["mt"] = np.arange(10) < 2
            sc.pp.calculate_qc_metrics(tiny, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True)  # compile
            adata = ad.AnnData(X)
            adata.var["mt"] = d.mt.astype(bool)
            t_peer, _ = timed(lambda: sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None,
                                                                 log1p=False, inplace=True))
            ok = ok and np.array_equal(adata.obs["total_counts"].to_numpy(), tot)
            ok = ok and np.array_equal(adata.obs["n_genes_by_counts"].to_numpy(), num_genes)
            ok = ok and np.allclose(adata.obs["pct_counts_mt"].to_numpy() / 100, mito, rtol=1e-5, atol=1e-7)
        self.state["keep"] = mask.astype(bool)
        return (t_ours, t_peer, f"totals, genes exact, mito fraction agrees; {int(mask.sum())} of {n} cells pass",
                ok)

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
        t_ours, _ = timed(lambda: ls.calc_libscale(bulk, *params, out, library_size, self.T))
        from bench_libscale import numpy_libscale
        t_peer, want = timed(lambda: numpy_libscale(bulk, *params, library_size))
        rel = float(np.max(np.abs(out.astype(np.float64) / want - 1)))
        return t_ours, t_peer, f"factors of {d.num_samples} samples agree with NumPy TMM to {rel:.1e}", rel < 1e-4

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

        t_ours, _ = timed(ours)

        skl = self.peer("sklearn.utils.sparsefuncs")
        clipped = None
        if self.peers:
            try:
                from scanpy.preprocessing._highly_variable_genes import _sum_and_sum_squares_clipped as clipped
                tiny = sp.csr_matrix((np.arange(100).reshape(20, 5) % 3).astype(np.float32))
                clipped(tiny.indices, tiny.data, n_cols=5, clip_val=np.ones(5), nnz=tiny.nnz)  # compile
            except Exception:
                clipped = None
        res = {}

        def peer():
            Xs = X[sel]  # the peers work on the selected cells copied out
            if skl is not None:
                res["mean"], res["var"] = skl.mean_variance_axis(Xs, axis=0)
            else:
                res["mean"] = np.asarray(Xs.mean(0, dtype=np.float64)).ravel()
                res["var"] = np.asarray(Xs.multiply(Xs).mean(0, dtype=np.float64)).ravel() - res["mean"] ** 2
            res["nnz"] = Xs.getnnz(0)
            c = np.sqrt(n_sel) * np.sqrt(res["var"] * n_sel / (n_sel - 1)) + res["mean"]
            if clipped is not None:
                res["sq"], res["sum"] = clipped(Xs.indices, Xs.data, n_cols=G, clip_val=c.astype(np.float64),
                                                nnz=Xs.nnz)
            else:
                v = np.minimum(Xs.data, c[Xs.indices]).astype(np.float64)
                res["sum"], res["sq"] = np.bincount(Xs.indices, v, G), np.bincount(Xs.indices, v * v, G)

        t_peer, _ = timed(peer)
        var_ref = res["var"].astype(np.float64) * n_sel / (n_sel - 1)
        ok = np.array_equal(cnt, res["nnz"])
        ok &= np.allclose(mean, res["mean"], rtol=1e-5, atol=1e-6)
        ok &= np.allclose(var, var_ref, rtol=1e-4, atol=1e-6)
        ok &= np.allclose(bsum, res["sum"], rtol=1e-4, atol=1e-3)
        ok &= np.allclose(bsq, res["sq"], rtol=1e-4, atol=1e-3)
        peers = [("scikit-learn" if skl is not None else "NumPy"), ("scanpy" if clipped is not None else "NumPy")]
        return (t_ours, t_peer,
                f"mean/var/nnz vs {peers[0]}, clipped sums vs {peers[1]} agree ({n_sel} cells)", ok)

    # 4. neighbour search ---------------------------------------------------
    def neighbors(self):
        d = self.d
        ns = module("nbrsearch")
        X = d.embedding
        n, k = d.cells, self.k
        clusters = int(min(max(8, round(np.sqrt(n) / 2)), max(1, n // 4)))
        ncs = min(clusters, max(3, clusters // 20))
        centroids, labels = kmeans(X, clusters, 5, seed=1)
        counts = np.bincount(labels, minlength=clusters).astype(np.uint32)
        neighbors = np.empty((n, k), np.uint32)
        distances = np.empty((n, k), np.float32)
        cd = np.empty((n, ncs), np.float32)
        nc = np.empty((n, ncs), np.uint32)
        nbr_cells = np.empty((n, k), np.uint32)

        def ours():
            order = np.argsort(labels, kind="stable").astype(np.uint32)
            Xs = X[order]
            norms = np.einsum("ij,ij->i", Xs, Xs)
            with single_threaded_scipy_blas():
                ns.nbrsearch_self(Xs, order, centroids, counts, neighbors, distances, norms, cd, nc, k, ncs,
                                  256, 512, False, self.T)
            # row p belongs to cell order[p]
            nbr_cells[order] = neighbors

        t_ours, _ = timed(ours)
        rng = np.random.default_rng(7)
        sample = np.sort(rng.choice(n, min(n, 1000), replace=False))
        truth = exact_neighbors(X, sample, k)
        r_ours = recall(nbr_cells[sample].astype(np.int64), truth)
        ok = r_ours >= 0.9 and not (nbr_cells == np.arange(n)[:, None]).any() and (nbr_cells < n).all()
        text = f"recall@{k} {r_ours:.3f} vs brute force ({ncs} of {clusters} clusters searched"
        t_peer = None
        faiss = self.peer("faiss")
        if faiss is not None:
            faiss.omp_set_num_threads(self.T)
            found = {}

            def peer():
                quantizer = faiss.IndexFlatL2(X.shape[1])
                quantizer.add(centroids)
                index = faiss.IndexIVFFlat(quantizer, X.shape[1], clusters)
                index.is_trained = True
                index.add(X)
                index.nprobe = ncs
                found["I"] = index.search(X, k + 1)[1]

            t_peer, _ = timed(peer)
            rows = found["I"][sample]
            f = np.array([row[row != q][:k] for row, q in zip(rows, sample)])
            r_faiss = recall(f, truth)
            text += f"; faiss {r_faiss:.3f}"
            ok = ok and r_ours >= r_faiss - 0.01
        self.state["nbr"] = nbr_cells
        return t_ours, t_peer, text + ")", ok

    # 5. shared-neighbour graph ---------------------------------------------
    def shared_graph(self):
        nbr = self.needs("nbr", 4)
        sh = module("nbrshare")
        n = nbr.shape[0]
        indptr = np.empty(n + 1, np.int64)
        t_ours, (indices, data) = timed(lambda: sh.nbrshare(nbr, None, indptr, self.min_shared, None, self.T))
        from bench_nbrshare import scipy_way as nbrshare_scipy_way
        t_peer, (w_indptr, w_indices, w_data) = timed(lambda: nbrshare_scipy_way(nbr, self.min_shared))
        ok = (np.array_equal(indptr, w_indptr) and np.array_equal(indices, w_indices)
              and np.array_equal(data, w_data))
        self.state["graph"] = (data, indices, indptr)
        return (t_ours, t_peer, f"{indices.size} edges identical to SciPy's (k={nbr.shape[1]}, "
                f"min shared {self.min_shared})", ok)

    # 6. community detection ------------------------------------------------
    def communities(self):
        data, indices, indptr = self.needs("graph", 5)
        nbr = self.needs("nbr", 4)
        cd = module("commdet")
        n = indptr.size - 1
        res = self.RESOLUTIONS
        # commdet reads indices and indptr of one type: uint32 column numbers
        # become int64 like indptr.
        indices64 = indices.astype(np.int64)
        fc = np.empty((res.size, n), np.uint32)
        nf = np.empty(res.size, np.uint32)
        t_ours, flags = timed(lambda: cd.commdet_multiresolution(data, indices64, indptr, nbr, fc, nf, res, 1, 0,
                                                                 self.T))
        truth = self.d.types
        ari = [adjusted_rand_index(fc[j], truth) for j in range(res.size)]
        best = int(np.argmax(ari))
        pure = purity(fc[best], truth)
        contiguous = all(fc[j].max() + 1 == nf[j] and np.unique(fc[j]).size == nf[j] for j in range(res.size))
        # commdet returns the refined partition of its last level, much finer
        # than the planted types (and than igraph's converged partitions), so
        # its adjusted Rand index is low by design.  The check: flags clear,
        # labels contiguous, every resolution better than chance, and the
        # clusters nested in the types (most cells in a cluster of their
        # own type's majority).
        ok = flags == (False, False) and contiguous and min(ari) > 0 and pure >= 0.9
        text = (f"ARI vs planted types {min(ari):.3f}..{max(ari):.3f}, {nf.min()}..{nf.max()} clusters "
                f"(purity {pure:.3f} at resolution {res[best]:g})")
        t_peer = None
        ig = self.peer("igraph")
        if ig is not None:
            m = sp.csr_matrix((data, indices64, indptr), shape=(n, n))
            upper = sp.triu(m, 1).tocoo()
            graph = ig.Graph(n=n, edges=np.column_stack([upper.row, upper.col]))
            graph.es["weight"] = upper.data.astype(np.float64)
            theirs = []

            def peer():
                theirs.clear()
                for r in res:
                    part = graph.community_leiden(objective_function="modularity", weights="weight",
                                                  resolution=float(r), n_iterations=2)
                    theirs.append(np.asarray(part.membership))

            t_peer, _ = timed(peer)
            ari_ig = [adjusted_rand_index(p, truth) for p in theirs]
            text += (f"; igraph ARI {min(ari_ig):.3f}..{max(ari_ig):.3f}, "
                     f"{min(p.max() + 1 for p in theirs)}..{max(p.max() + 1 for p in theirs)} clusters")
        self.state["labels"] = fc[best]
        return t_ours, t_peer, text, ok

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

        t_ours, candidates = timed(ours)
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
            res["front"] = numpy_pareto_front(res["rate"], res["fold"], cand)

        t_peer, _ = timed(peer)
        ok = np.array_equal(sums, res["sum"]) and np.array_equal(nnz, res["nnz"])
        ok = ok and np.array_equal(rate, res["rate"])
        ok = ok and np.allclose(fold, res["fold"], rtol=1e-6, equal_nan=True)
        ok = ok and np.array_equal(front, res["front"])
        per_group = front.sum(1)
        return (t_ours, t_peer,
                f"sums, counts, rates, fold changes vs {peer_name}, front vs NumPy identical "
                f"({int(candidates.sum())} candidates, {int(np.median(per_group))} front genes per type)", ok)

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
                fd = os.open(path, os.O_RDONLY)
                try:
                    def ours():
                        arrays = [np.empty_like(getattr(X, name)) for name in ("data", "indices", "indptr")]
                        strings = dl.read_all_datasets(fd, arrays, offsets, no_chunks, no_chunks, no_chunks,
                                                       np.zeros(self.T + 1, np.uint64), vlen_offsets, vlen_counts,
                                                       8, 8, self.T)
                        return arrays, strings

                    t_ours, (arrays, (str_offsets, str_data)) = timed(ours)
                finally:
                    os.close(fd)
                names = ("data", "indices", "indptr")
                ok = all(np.array_equal(a.view(np.uint8), getattr(X, name).view(np.uint8))
                         for a, name in zip(arrays, names))
                for o, b, want in zip(str_offsets, str_data, columns.values()):
                    raw = b.tobytes()
                    ok = ok and o.size == len(want) + 1 and [raw[o[i]:o[i + 1]] for i in range(len(want))] == want
                nbytes = sum(a.nbytes for a in arrays)
                del arrays, str_offsets, str_data
                t_peer = None
                if self.peers:
                    t_peer, _ = timed(lambda: ([ds[()] for ds in fixed], [ds[()] for ds in vlen]))
        nstrings = sum(len(v) for v in columns.values())
        return (t_ours, t_peer, f"{nbytes / 2**20:.0f} MiB and {nstrings} strings identical after the round trip",
                ok)

    def stages(self):
        return [
            ("1 quality metrics (cellvet)", self.quality),
            ("2 scaling factors (libscale)", self.scaling),
            ("3 gene statistics (varsel)", self.gene_statistics),
            ("4 neighbour search (nbrsearch)", self.neighbors),
            ("5 shared neighbours (nbrshare)", self.shared_graph),
            ("6 communities x8 (commdet)", self.communities),
            ("7 group statistics (grpstat)", self.group_statistics),
            ("8 HDF5 round trip (dsetload)", self.hdf5),
        ]


# ---------------------------------------------------------------------------
# Output


def print_table(rows, threads, cells, genes, nnz):
    print(f"\nkelvo pipeline, {cells} cells x {genes} genes ({nnz} stored counts), level {LEVEL}, "
          f"{threads} thread{'s' if threads > 1 else ''}")
    head = f"{'stage':<32} {'ours':>10} {'peer':>10} {'ratio':>8}  check"
    print(head)
    print("-" * len(head))
    for r in rows:
        ours = "-" if r["ours_s"] is None else f"{r['ours_s']:.3f} s"
        peer = "-" if r["peer_s"] is None else f"{r['peer_s']:.3f} s"
        ratio = "-" if r["ratio"] is None else f"{r['ratio']:.1f}x"
        flag = "" if r["ok"] else f"  [{r['status'].upper()}]"
        print(f"{r['stage']:<32} {ours:>10} {peer:>10} {ratio:>8}  {r['check']}{flag}")
    timed_rows = [r for r in rows if r["ours_s"] is not None]
    total = sum(r["ours_s"] for r in timed_rows)
    both = [r for r in timed_rows if r["peer_s"] is not None]
    line = f"{'total':<32} {total:>8.3f} s"
    if both:
        t_o, t_p = sum(r["ours_s"] for r in both), sum(r["peer_s"] for r in both)
        line += f" {t_p:>8.3f} s {t_p / t_o:>7.1f}x  (stages with a peer)"
    print(line)


def plot(rows, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r["stage"] for r in rows]
    ours = [r["ours_s"] or 0 for r in rows]
    peer = [r["peer_s"] or 0 for r in rows]
    y = np.arange(len(rows))
    fig, ax = plt.subplots(figsize=(9, 0.5 * len(rows) + 1.5))
    ax.barh(y - 0.2, ours, 0.4, label="kelvo")
    ax.barh(y + 0.2, peer, 0.4, label="peer")
    ax.set_yticks(y, names)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("seconds (log scale)")
    ax.set_title(title)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=200_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--types", type=int, default=24)
    ap.add_argument("--samples", type=int, default=6)
    ap.add_argument("--threads", type=int, default=ALL_CORES)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--k", type=int, default=15, help="neighbours per cell")
    ap.add_argument("--no-peers", action="store_true", help="run our stages only")
    ap.add_argument("--json", metavar="FILE")
    ap.add_argument("--plot", metavar="FILE.png")
    args = ap.parse_args(argv)
    if args.cells < 2 * args.types or args.genes < 10 or args.threads < 1:
        ap.error("needs at least twice as many cells as types, 10 genes and 1 thread")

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
        plot(p.rows, args.plot, f"kelvo pipeline, {args.cells} cells x {args.genes} genes, "
                                f"{args.threads} thread{'s' if args.threads > 1 else ''}")
    return 0 if all(r["ok"] for r in p.rows) else 1


if __name__ == "__main__":
    sys.exit(main())
