"""Tests of nbrsearch: k nearest neighbours searched in the clusters nearest to
each query, within one cluster-ordered set (nbrsearch_self) and from query
points into it (nbrsearch_cross).

Two kinds of reference:
- small-integer points and centroids, for which every float32 distance the
  search forms (and every BLAS product behind it) is exact: the results are
  compared bit for bit with an int64 brute force over the clusters each row
  searched;
- Gaussian clusters, compared with a float64 brute force over all points
  (recall).
"""
import re
import traceback

import numpy as np
import pytest

import fuzzing
from conftest import load

F32_MAX = np.float32(np.finfo(np.float32).max)
SENTINEL = np.uint32(0xFFFFFFF0)
NULL_BUFFER = "Cannot create an array from a NULL pointer"


@pytest.fixture(autouse=True, scope="module")
def single_threaded_blas():
    """The searches call the BLAS from every thread of their own team; a BLAS
    that starts threads of its own inside each product only oversubscribes
    the machine."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        yield
        return
    with threadpool_limits(1, user_api="blas"):
        yield


@pytest.fixture
def ns(level):
    return load(level, "nbrsearch")


# ---------------------------------------------------------------------------
# Data


class Points:
    """Cluster-ordered points with everything a search needs."""

    def __init__(self, X, counts, centroids, sorted_order=None):
        self.X = np.ascontiguousarray(X, dtype=np.float32)
        self.counts = np.asarray(counts, dtype=np.uint32)
        self.centroids = np.ascontiguousarray(centroids, dtype=np.float32)
        n = len(self.X)
        self.sorted_order = (np.arange(n, dtype=np.uint32) if sorted_order is None
                             else np.asarray(sorted_order, dtype=np.uint32))
        X64 = self.X.astype(np.float64)
        self.norms = (X64 * X64).sum(1).astype(np.float32)
        self.offsets = np.concatenate([[0], np.cumsum(self.counts, dtype=np.int64)])
        self.position_of = np.empty(n, np.int64)
        self.position_of[self.sorted_order] = np.arange(n)

    @property
    def n(self):
        return len(self.X)

    @property
    def num_clusters(self):
        return len(self.counts)


def integer_points(rng, counts, d=6, spread=2, sep=5):
    """Small integers: norms and dot products stay far below 2^24."""
    counts = np.asarray(counts)
    centers = rng.integers(-sep, sep + 1, (len(counts), d))
    labels = np.repeat(np.arange(len(counts)), counts)
    X = centers[labels] + rng.integers(-spread, spread + 1, (len(labels), d))
    return Points(X, counts, centers, rng.permutation(len(labels)))


def gaussian_points(rng, n=3000, d=12, types=6, clusters=24):
    """Overlapping Gaussian groups cut into clusters by a few k-means steps,
    so that a point's neighbours often lie in neighbouring clusters."""
    centers = rng.normal(0, 3, (types, d))
    P = centers[rng.integers(0, types, n)] + rng.normal(0, 1.5, (n, d))
    C = P[rng.choice(n, clusters, replace=False)]
    for _ in range(5):
        lab = ((P[:, None, :] - C[None]) ** 2).sum(2).argmin(1)
        C = np.stack([P[lab == c].mean(0) if (lab == c).any() else C[c] for c in range(clusters)])
    order = np.argsort(lab, kind="stable")
    counts = np.bincount(lab, minlength=clusters)
    return Points(P[order], counts, C, rng.permutation(n))


# ---------------------------------------------------------------------------
# Calls


def outputs(rows, k, ncs, extra=0):
    return dict(neighbors=np.full((rows, k + extra), SENTINEL, np.uint32),
                distances=np.full((rows, k + extra), -7.0, np.float32),
                centroid_distances=np.full((rows, ncs + extra), -7.0, np.float32),
                nearest_clusters=np.full((rows, ncs + extra), SENTINEL, np.uint32))


def run_self(ns, P, k, ncs, cks=64, css=64, is_mac=False, threads=1, out=None):
    out = outputs(P.n, k, ncs) if out is None else out
    ns.nbrsearch_self(P.X, P.sorted_order, P.centroids, P.counts, out["neighbors"], out["distances"], P.norms,
                      out["centroid_distances"], out["nearest_clusters"], k, ncs, cks, css, is_mac, threads)
    return out


def run_cross(ns, Y, P, k, ncs, cks=64, css=64, is_mac=False, threads=1, out=None):
    Y = np.ascontiguousarray(Y, dtype=np.float32)
    out = outputs(len(Y), k, ncs) if out is None else out
    out.setdefault("query_norms", np.full(len(Y), -7.0, np.float32))
    ns.nbrsearch_cross(Y, P.X, P.centroids, P.counts, P.norms, out["neighbors"], out["distances"],
                       out["centroid_distances"], out["nearest_clusters"], out["query_norms"], k, ncs, cks, css,
                       is_mac, threads)
    return out


# ---------------------------------------------------------------------------
# Exact references (integer data)


def check_nearest_clusters(queries, P, out, ncs):
    """Each row holds the partial distances |c|^2 - 2 q.c of its ncs nearest
    centroids, ascending, each next to its centroid's number."""
    Q = queries.astype(np.int64)
    C = P.centroids.astype(np.int64)
    partial = (C * C).sum(1)[None, :] - 2 * Q @ C.T
    filled = min(ncs, P.num_clusters)
    want = np.sort(partial, axis=1)[:, :filled]
    cd, nc = out["centroid_distances"][:, :ncs], out["nearest_clusters"][:, :ncs]
    np.testing.assert_array_equal(cd[:, :filled], want.astype(np.float32))
    got = np.take_along_axis(partial, nc[:, :filled].astype(np.int64), axis=1)
    np.testing.assert_array_equal(got, want)
    assert all(len(set(r)) == filled for r in nc[:, :filled].tolist())
    assert np.all(cd[:, filled:] == F32_MAX)
    assert np.all(nc[:, filled:] == SENTINEL)


def check_neighbors(queries, P, out, k, self_search):
    """Each row holds the k smallest exact distances to the points of the
    clusters its nearest_clusters row names (less its own position in a
    search within one set), ascending, each id at its distance; unfilled
    slots keep the caller's id at the largest float32."""
    Q = queries.astype(np.int64)
    X = P.X.astype(np.int64)
    ncs_filled = min(out["nearest_clusters"].shape[1], P.num_clusters)
    for r in range(len(Q)):
        clusters = out["nearest_clusters"][r, :ncs_filled]
        cand = np.concatenate([np.arange(P.offsets[c], P.offsets[c + 1]) for c in clusters])
        if self_search:
            cand = cand[cand != r]
        dist = ((X[cand] - Q[r]) ** 2).sum(1)
        want = np.sort(dist)[:k].astype(np.float32)
        filled = len(want)
        row_d, row_n = out["distances"][r, :k], out["neighbors"][r, :k]
        np.testing.assert_array_equal(row_d[:filled], want, err_msg=f"row {r}")
        assert np.all(row_d[filled:] == F32_MAX) and np.all(row_n[filled:] == SENTINEL)
        ids = row_n[:filled].astype(np.int64)
        assert len(set(ids.tolist())) == filled
        pos = P.position_of[ids] if self_search else ids
        if self_search:
            assert r not in pos.tolist()
        np.testing.assert_array_equal(((X[pos] - Q[r]) ** 2).sum(1).astype(np.float32), row_d[:filled])


# ---------------------------------------------------------------------------
# Results


@pytest.mark.parametrize("counts,k,ncs", [
    ([40, 25, 60, 31, 44], 7, 2),
    ([40, 25, 60, 31, 44], 7, 5),      # every cluster searched
    ([12, 0, 30, 0, 25, 0], 5, 6),     # empty clusters are searched and skipped
    ([3, 2], 6, 1),                    # fewer candidates than neighbours
    ([50, 1, 70], 1, 3),
], ids=["partial", "all", "empty-clusters", "few-candidates", "k1"])
@pytest.mark.parametrize("threads,is_mac", [(1, False), (3, False), (2, True)], ids=["serial", "parallel", "mac"])
def test_exact_on_integer_points(ns, counts, k, ncs, threads, is_mac):
    rng = np.random.default_rng(sum(counts) + k)
    P = integer_points(rng, counts)
    out = run_self(ns, P, k, ncs, cks=16, css=16, threads=threads, is_mac=is_mac)
    check_nearest_clusters(P.X, P, out, ncs)
    check_neighbors(P.X, P, out, k, self_search=True)

    Y = rng.integers(-7, 8, (37, P.X.shape[1]))
    out = run_cross(ns, Y, P, k, ncs, cks=8, css=8, threads=threads, is_mac=is_mac)
    check_nearest_clusters(Y, P, out, ncs)
    check_neighbors(Y, P, out, k, self_search=False)
    np.testing.assert_array_equal(out["query_norms"], (Y * Y).sum(1).astype(np.float32))


def test_recall_against_float64_brute_force(ns):
    rng = np.random.default_rng(11)
    P = gaussian_points(rng)
    k = 10
    X64 = P.X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    D = sq[:, None] - 2 * X64 @ X64.T + sq[None, :]
    np.fill_diagonal(D, np.inf)
    kth = np.sort(D, axis=1)[:, k - 1]
    recalls = []
    for ncs in (1, 2, 3, 5, 8, P.num_clusters):
        out = run_self(ns, P, k, ncs, cks=100, css=50, threads=4)
        nb, ds = out["neighbors"], out["distances"]
        assert np.all(np.diff(ds, axis=1) >= 0), "rows must be ascending"
        pos = P.position_of[nb.astype(np.int64)]
        assert not np.any(pos == np.arange(P.n)[:, None]), "a point listed itself"
        true = np.take_along_axis(D, pos, axis=1)
        np.testing.assert_allclose(ds, true, rtol=1e-4, atol=1e-3)
        recalls.append(np.mean(true <= kth[:, None] * (1 + 1e-5) + 1e-5))
    assert recalls[-1] == 1.0
    assert all(a <= b for a, b in zip(recalls, recalls[1:])), recalls
    assert recalls[0] < 0.95  # the data make the restriction matter


def test_cross_recall_and_query_norms(ns):
    rng = np.random.default_rng(12)
    P = gaussian_points(rng, n=2000)
    Y = (P.X[rng.choice(P.n, 300)] + rng.normal(0, 0.3, (300, P.X.shape[1]))).astype(np.float32)
    k = 8
    out = run_cross(ns, Y, P, k, P.num_clusters, cks=32, css=40, threads=3)
    want_norms = Y[:, 0] * Y[:, 0]
    for d in range(1, Y.shape[1]):
        want_norms = want_norms + Y[:, d] * Y[:, d]  # float32, in index order
    np.testing.assert_array_equal(out["query_norms"], want_norms)
    D = ((Y.astype(np.float64)[:, None, :] - P.X.astype(np.float64)[None]) ** 2).sum(2)
    kth = np.sort(D, axis=1)[:, k - 1]
    true = np.take_along_axis(D, out["neighbors"].astype(np.int64), axis=1)
    assert np.all(true <= kth[:, None] * (1 + 1e-5) + 1e-5)


def test_same_output_for_any_thread_count(ns):
    rng = np.random.default_rng(13)
    P = gaussian_points(rng, n=5000, clusters=60)  # enough work for several threads in both passes
    Y = rng.normal(0, 3, (700, P.X.shape[1]))
    base = run_self(ns, P, 9, 3, cks=40, css=30)
    base_y = run_cross(ns, Y, P, 9, 3, cks=40, css=30)
    for threads, is_mac in [(0, False), (2, False), (3, False), (8, False), (1000, False), (2**32 - 1, False),
                            (0, True), (1, True), (5, True)]:
        out = run_self(ns, P, 9, 3, cks=40, css=30, threads=threads, is_mac=is_mac)
        out_y = run_cross(ns, Y, P, 9, 3, cks=40, css=30, threads=threads, is_mac=is_mac)
        for name in base:
            np.testing.assert_array_equal(out[name], base[name], err_msg=f"{name}, {threads} threads")
            np.testing.assert_array_equal(out_y[name], base_y[name], err_msg=f"{name}, {threads} threads")


@pytest.mark.parametrize("cks,css", [(1, 1), (7, 5), (1000, 3), (262144, 64), (300000, 17), (2**32 - 1, 2**32 - 1)],
                         ids=["1-1", "7-5", "1000-3", "tile-of-one", "beyond-tile", "huge"])
def test_same_output_for_any_chunk_size(ns, cks, css):
    """Exact arithmetic on integer points: chunking changes the shapes of the
    products but no result, down to the order of equal distances."""
    rng = np.random.default_rng(14)
    P = integer_points(rng, [30, 0, 45, 27, 60, 38, 5], d=5)
    base = run_self(ns, P, 6, 3, cks=64, css=64)
    for threads in (1, 3):
        out = run_self(ns, P, 6, 3, cks=cks, css=css, threads=threads)
        for name in base:
            np.testing.assert_array_equal(out[name], base[name], err_msg=name)


def _sift_down(ids, keys, m, x_id, x_key):
    """The max-heap sift of the shared heap entries: equal keys go right and
    never stop the walk."""
    p, c = 1, 2
    while c <= m:
        if c < m and not keys[c - 1] > keys[c]:
            c += 1
        if x_key > keys[c - 1]:
            break
        keys[p - 1], ids[p - 1] = keys[c - 1], ids[c - 1]
        p, c = c, 2 * c
    keys[p - 1], ids[p - 1] = x_key, x_id


def heap_search(queries, P, nearest, k, self_search):
    """Row by row, the candidates of the searched clusters offered to a
    max-heap in ascending cluster number and position (an equal key does
    not enter), then the heap sort: the tables the search must write,
    unfilled slots holding SENTINEL."""
    Q = queries.astype(np.int64)
    X = P.X.astype(np.int64)
    neighbors = np.full((len(Q), k), SENTINEL, np.uint32)
    distances = np.empty((len(Q), k), np.float32)
    for r in range(len(Q)):
        ids = neighbors[r].tolist()
        keys = [float(F32_MAX)] * k
        for c in sorted(set(nearest[r].tolist())):
            cand = np.arange(P.offsets[c], P.offsets[c + 1])
            dist = ((X[cand] - Q[r]) ** 2).sum(1).tolist()
            for p, d in zip(cand.tolist(), dist):
                if (self_search and p == r) or d >= keys[0]:
                    continue
                _sift_down(ids, keys, k, int(P.sorted_order[p]) if self_search else p, d)
        for m in range(k, 0, -1):
            root = ids[0], keys[0]
            _sift_down(ids, keys, m, ids[m - 1], keys[m - 1])
            ids[m - 1], keys[m - 1] = root
        neighbors[r], distances[r] = ids, keys
    return neighbors, distances


@pytest.mark.parametrize("k", [1, 6, 40, 80])
@pytest.mark.parametrize("spread,sep", [(2, 4), (300, 1000)], ids=["many-ties", "few-ties"])
def test_heap_order_of_every_row(ns, k, spread, sep):
    """Integer points make every distance exact: each row must hold what the
    heap procedure leaves, down to the order of equal distances and the ids
    kept at a tie for the last place, on rows with many candidates and rows
    with fewer than k, whatever the chunking and thread count."""
    rng = np.random.default_rng(k + spread)
    P = integer_points(rng, [70, 9, 120, 0, 55, 3, 90], d=3, spread=spread, sep=sep)
    Y = rng.integers(-sep - spread, sep + spread + 1, (60, 3))
    for css, threads in [(2, 1), (64, 3)]:
        out = run_self(ns, P, k, 2, css=css, threads=threads)
        want = heap_search(P.X, P, out["nearest_clusters"], k, self_search=True)
        np.testing.assert_array_equal(out["neighbors"], want[0])
        np.testing.assert_array_equal(out["distances"], want[1])
        out = run_cross(ns, Y, P, k, 2, css=css, threads=threads)
        want = heap_search(Y, P, out["nearest_clusters"], k, self_search=False)
        np.testing.assert_array_equal(out["neighbors"], want[0])
        np.testing.assert_array_equal(out["distances"], want[1])


def test_equal_distances_keep_the_candidate_met_first(ns):
    """k = 1 and two candidates at distance 1 from the query at 0: the one of
    the lower cluster number stays, whichever side it lies on; within one
    cluster the lower position stays."""
    for values, counts, want in [([-1, 0, 1], [1, 2], 0), ([1, 0, -1], [1, 2], 0),
                                 ([0, -1, 1], [3], 1), ([0, 1, -1], [3], 1)]:
        P = Points(np.array(values, np.float32)[:, None], counts,
                   np.array([[v] for v in range(len(counts))], np.float32), [2, 0, 1])
        query = int(np.argmax(np.array(values) == 0))
        out = run_self(ns, P, 1, len(counts))
        assert out["distances"][query, 0] == 1.0
        assert out["neighbors"][query, 0] == P.sorted_order[want]
    for values, counts in [([-1, 1], [1, 1]), ([1, -1], [1, 1]), ([-1, 1], [2]), ([1, -1], [2])]:
        P = Points(np.array(values, np.float32)[:, None], counts, np.zeros((len(counts), 1)))
        out = run_cross(ns, np.zeros((1, 1)), P, 1, len(counts))
        assert out["neighbors"][0, 0] == 0 and out["distances"][0, 0] == 1.0


def test_coinciding_points(ns):
    """Another cell at the same coordinates is listed at distance 0; in a
    cross search a query equal to a reference row finds that row."""
    X = np.array([[1, 2], [1, 2], [5, 5], [9, 9]], np.float32)
    P = Points(X, [2, 2], [[1, 2], [7, 7]], [2, 3, 0, 1])
    out = run_self(ns, P, 1, 1)
    assert out["neighbors"][:2, 0].tolist() == [3, 2] and out["distances"][:2, 0].tolist() == [0, 0]
    out = run_cross(ns, X[2:3], P, 1, 2)
    assert out["neighbors"][0, 0] == 2 and out["distances"][0, 0] == 0


def test_only_the_first_columns_are_written(ns):
    rng = np.random.default_rng(15)
    P = integer_points(rng, [20, 30, 25])
    out = run_self(ns, P, 4, 2, out=outputs(P.n, 4, 2, extra=3))
    assert np.all(out["neighbors"][:, 4:] == SENTINEL) and np.all(out["distances"][:, 4:] == -7)
    assert np.all(out["nearest_clusters"][:, 2:] == SENTINEL) and np.all(out["centroid_distances"][:, 2:] == -7)
    narrow = run_self(ns, P, 4, 2)
    np.testing.assert_array_equal(out["distances"][:, :4], narrow["distances"])
    np.testing.assert_array_equal(out["neighbors"][:, :4], narrow["neighbors"])


# ---------------------------------------------------------------------------
# Mended faults


def test_more_clusters_searched_than_exist(ns):
    """Slots the nearest-centroid pass cannot fill keep the largest float32
    and the caller's cluster numbers, and the search skips them."""
    rng = np.random.default_rng(16)
    P = integer_points(rng, [15, 22, 18])
    for threads in (1, 3):
        out = run_self(ns, P, 5, 6, threads=threads)
        assert np.all(out["centroid_distances"][:, 3:] == F32_MAX)
        assert np.all(out["nearest_clusters"][:, 3:] == SENTINEL)
        full = run_self(ns, P, 5, 3, threads=threads)
        np.testing.assert_array_equal(out["neighbors"], full["neighbors"])
        np.testing.assert_array_equal(out["distances"], full["distances"])


def _nearest_over_neighbors(P, out, Y):
    """nearest_clusters laid over neighbors from the second row on: the ids
    written for row q would be read back as the clusters of row q + 1."""
    buf = np.full((P.n + 1, 2), SENTINEL, np.uint32)
    out["neighbors"], out["nearest_clusters"] = buf[1:], buf[:-1]


def _norms_over_distances(P, out, Y):
    P.norms = out["distances"].reshape(-1)[: P.n]


def _query_norms_over_distances(P, out, Y):
    out["query_norms"] = out["distances"].reshape(-1)[: len(Y)]


def _centroid_distances_over_queries(P, out, Y):
    out["centroid_distances"] = Y.reshape(-1)[: Y.shape[0] * 2].reshape(-1, 2)


@pytest.mark.parametrize("cross,alias,names", [
    (False, _nearest_over_neighbors, "neighbors and nearest_clusters"),
    (True, _nearest_over_neighbors, "neighbors and nearest_clusters"),
    (False, _norms_over_distances, "distances and cell_norms"),
    (True, _query_norms_over_distances, "distances and query_norms"),
    (True, _centroid_distances_over_queries, "centroid_distances and Y"),
])
def test_outputs_sharing_memory_are_refused(ns, cross, alias, names):
    """Every output apart from every other and from every input, before
    anything is written: a search whose nearest_clusters overlay neighbors
    would read back its own ids as cluster numbers, a row possibly naming one
    cluster twice."""
    rng = np.random.default_rng(17)
    P = integer_points(rng, [16, 16, 16, 16])
    Y = np.ascontiguousarray(P.X[::-1] + 1, dtype=np.float32)
    out = outputs(P.n, 2, 2)
    out["query_norms"] = np.full(P.n, -7.0, np.float32)
    alias(P, out, Y)
    before = {name: a.copy() for name, a in out.items()}
    for threads in (1, 2):
        with pytest.raises(ValueError, match=f"^{names} share memory"):
            if cross:
                run_cross(ns, Y, P, 2, 2, cks=8, css=8, threads=threads, out=out)
            else:
                run_self(ns, P, 2, 2, cks=8, css=8, threads=threads, out=out)
        for name, a in out.items():
            np.testing.assert_array_equal(a, before[name])


def test_cluster_named_twice_between_the_passes_raises(ns):
    """A signal handler that runs at the check between the two passes makes
    every nearest_clusters row name cluster 0 twice: a group larger than the
    rows of a chunk is refused rather than overrunning the chunk's scratch."""
    import signal
    rng = np.random.default_rng(23)
    n, clusters = 20000, 1000
    X = rng.normal(size=(n, 16)).astype(np.float32)
    P = Points(X, np.full(clusters, n // clusters), rng.normal(size=(clusters, 16)))
    out = outputs(n, 2, 2)

    def handler(*_):
        out["nearest_clusters"][:] = 0

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(5):  # the alarm may ring before the call starts
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            try:
                run_self(ns, P, 2, 2, cks=16, css=64, out=out)
            except ValueError as e:
                assert re.fullmatch(r"nearest_clusters row \d+ names cluster 0 more than once", str(e))
                break
        else:
            pytest.fail("the alarm never rang inside the nearest-centroid pass")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_no_rows(ns):
    rng = np.random.default_rng(18)
    P = integer_points(rng, [4, 5])
    none = Points(np.zeros((0, 6)), [0, 0], P.centroids)
    # Serial: every cluster is empty, so there is no distance block.
    with pytest.raises(ValueError, match=NULL_BUFFER):
        run_self(ns, none, 3, 1)
    # Forced parallel path: nothing to do, whatever the thread count.
    for threads in (0, 4):
        assert run_self(ns, none, 3, 1, is_mac=True, threads=threads)["neighbors"].shape == (0, 3)
        out = run_cross(ns, np.zeros((0, 6)), P, 3, 1, is_mac=True, threads=threads)
        assert out["query_norms"].shape == (0,)
    out = run_cross(ns, np.zeros((0, 6)), P, 3, 1)
    assert out["neighbors"].shape == (0, 3)


def test_every_cluster_empty_on_each_path(ns):
    """A cross search into empty clusters: the serial path has no distance
    block (ValueError); the parallel path finds no candidate."""
    P = Points(np.zeros((0, 2)), [0, 0], [[0, 0], [1, 1]])
    Y = np.ones((5, 2))
    with pytest.raises(ValueError, match=NULL_BUFFER):
        run_cross(ns, Y, P, 2, 2)
    out = run_cross(ns, Y, P, 2, 2, cks=1, threads=2)
    assert np.all(out["distances"] == F32_MAX) and np.all(out["neighbors"] == SENTINEL)


def test_no_clusters(ns):
    rng = np.random.default_rng(19)
    P = integer_points(rng, [6])
    P.centroids = np.zeros((0, 6), np.float32)
    P.counts = np.zeros(0, np.uint32)
    for threads in (1, 3):
        out = outputs(P.n, 2, 1)
        with pytest.raises(ValueError, match=NULL_BUFFER):
            run_self(ns, P, 2, 1, threads=threads, out=out)
        assert np.all(out["neighbors"] == SENTINEL) and np.all(out["distances"] == -7)


def test_block_past_32_bits_is_refused(ns):
    """chunk_size_search x the largest cluster is formed in 64 bits: 65536 x
    65537 would wrap to 65536 distances in 32 bits."""
    n = 65537
    P = Points(np.arange(n, dtype=np.float32)[:, None], [n], [[0.0]])
    out = outputs(n, 1, 1)
    with pytest.raises(ValueError, match="2\\^32"):
        run_self(ns, P, 1, 1, cks=65536, css=65536, out=out)
    assert np.all(out["distances"] == -7) and np.all(out["centroid_distances"] == -7)


SELF_SHORT = [
    ("sorted_order", lambda a: a[:-1], "sorted_order holds"),
    ("cell_norms", lambda a: a[:-1], "cell_norms holds"),
    ("num_cells_per_cluster", lambda a: a[:-1], "num_cells_per_cluster holds"),
    ("neighbors", lambda a: a[:-1], "neighbors holds"),
    ("distances", lambda a: a[:, :-1], "distances has 3 columns"),
    ("centroid_distances", lambda a: a[:-1], "centroid_distances holds"),
    ("nearest_clusters", lambda a: a[:, :-1], "nearest_clusters has 1 columns"),
]


@pytest.mark.parametrize("name,cut,message", SELF_SHORT, ids=[s[0] for s in SELF_SHORT])
def test_short_arrays_raise_before_writing(ns, name, cut, message):
    rng = np.random.default_rng(20)
    P = integer_points(rng, [10, 12, 9])
    out = outputs(P.n, 4, 2)
    args = dict(X=P.X, sorted_order=P.sorted_order, centroids=P.centroids, num_cells_per_cluster=P.counts,
                **out, cell_norms=P.norms)
    args[name] = np.ascontiguousarray(cut(args[name]))
    with pytest.raises(ValueError, match=message):
        ns.nbrsearch_self(args["X"], args["sorted_order"], args["centroids"], args["num_cells_per_cluster"],
                          args["neighbors"], args["distances"], args["cell_norms"], args["centroid_distances"],
                          args["nearest_clusters"], 4, 2, 8, 8, False, 2)
    for key, value in out.items():
        if key != name:
            assert np.all(value == (SENTINEL if value.dtype == np.uint32 else -7)), key


@pytest.mark.parametrize("change,message", [
    (lambda P: P.counts.__setitem__(0, P.counts[0] + 1), "num_cells_per_cluster adds up to 32 cells"),
    (lambda P: setattr(P, "centroids", np.zeros((3, 5), np.float32)), "centroids has 5 columns, X has 6"),
], ids=["counts", "centroid-width"])
def test_inconsistent_inputs_raise_before_writing(ns, change, message):
    rng = np.random.default_rng(21)
    P = integer_points(rng, [10, 12, 9])
    change(P)
    out = outputs(P.n, 4, 2)
    with pytest.raises(ValueError, match=message):
        run_self(ns, P, 4, 2, out=out)
    assert np.all(out["distances"] == -7) and np.all(out["centroid_distances"] == -7)


@pytest.mark.parametrize("ids", [[10, 11, 11], [0xFFFFFFFF, 3, 3]])
@pytest.mark.parametrize("threads,is_mac", [(1, False), (3, False), (1, True)])
def test_sorted_order_ids_are_written_as_given(ns, ids, threads, is_mac):
    """sorted_order only supplies the ids written to neighbors: ids at or past
    len(X) and repeated ids (a search over a subset of the cells, numbered
    globally) are written as they are."""
    P = Points([[0], [1], [3]], [3], [[1]])
    P.sorted_order = np.array(ids, np.uint32)
    out = run_self(ns, P, 1, 1, cks=1, css=1, is_mac=is_mac, threads=threads)
    np.testing.assert_array_equal(out["neighbors"][:, 0], [ids[1], ids[0], ids[1]])
    np.testing.assert_array_equal(out["distances"][:, 0], [1, 1, 4])


@pytest.mark.parametrize("field,value,message", [
    ("k", 0, "num_neighbors must lie in"), ("ncs", 0, "num_clusters_searched must lie in"),
    ("cks", 0, "chunk_size_kmeans must be at least 1"), ("css", 0, "chunk_size_search must be at least 1"),
])
def test_zero_scalars_raise(ns, field, value, message):
    rng = np.random.default_rng(22)
    P = integer_points(rng, [5, 6])
    kw = dict(k=2, ncs=1, cks=4, css=4)
    kw[field] = value
    out = outputs(P.n, 2, 1)
    with pytest.raises(ValueError, match=message):
        run_self(ns, P, kw["k"], kw["ncs"], kw["cks"], kw["css"], out=out)


def test_cross_shape_checks(ns):
    rng = np.random.default_rng(23)
    P = integer_points(rng, [5, 6])
    with pytest.raises(ValueError, match="Y has 5 columns, X has 6"):
        run_cross(ns, np.zeros((3, 5)), P, 2, 1)
    out = outputs(3, 2, 1)
    out["query_norms"] = np.zeros(2, np.float32)
    with pytest.raises(ValueError, match="query_norms holds 2 elements"):
        run_cross(ns, np.zeros((3, 6)), P, 2, 1, out=out)
    P.norms = P.norms[:-1].copy()
    with pytest.raises(ValueError, match="cell_norms holds 10 elements, fewer than the 11"):
        run_cross(ns, np.zeros((3, 6)), P, 2, 1)


# ---------------------------------------------------------------------------
# Binding


def test_binding_texts(ns, level):
    rng = np.random.default_rng(24)
    P = integer_points(rng, [5, 6])
    with pytest.raises(TypeError, match=r"^nbrsearch_self\(\) takes exactly 15 positional arguments \(14 given\)$"):
        ns.nbrsearch_self(*([None] * 14))
    with pytest.raises(TypeError, match=r"^nbrsearch_cross\(\) takes exactly 16 positional arguments \(1 given\)$"):
        ns.nbrsearch_cross(None)
    out = outputs(P.n, 2, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        ns.nbrsearch_self(P.X.astype(np.float64), P.sorted_order, P.centroids, P.counts, out["neighbors"],
                          out["distances"], P.norms, out["centroid_distances"], out["nearest_clusters"], 2, 1, 4, 4,
                          False, 1)
    for name, call in [("nbrsearch_self", lambda: run_self(ns, P, 0, 1)),
                       ("nbrsearch_cross", lambda: run_cross(ns, P.X, P, 0, 1))]:
        with pytest.raises(ValueError, match="num_neighbors") as exc:
            call()
        names = [f.name for f in traceback.extract_tb(exc.value.__traceback__)]
        assert f"kelvo.{level}.nbrsearch.{name}" in names, names


# ---------------------------------------------------------------------------
# Fuzzing


def fuzz_calls(mod):
    rng = np.random.default_rng(25)
    P = integer_points(rng, [6, 0, 7, 5], d=3)
    Y = rng.integers(-6, 7, (9, 3)).astype(np.float32)
    n = P.n
    calls = []
    for is_mac, threads in ((False, 1), (True, 3)):
        calls.append(fuzzing.Call(mod.nbrsearch_self, dict(
            X=P.X, sorted_order=P.sorted_order, centroids=P.centroids, num_cells_per_cluster=P.counts,
            neighbors=np.zeros((n, 3), np.uint32), distances=np.zeros((n, 3), np.float32), cell_norms=P.norms,
            centroid_distances=np.zeros((n, 2), np.float32), nearest_clusters=np.zeros((n, 2), np.uint32),
            num_neighbors=3, num_clusters_searched=2, chunk_size_kmeans=4, chunk_size_search=5, is_mac=is_mac,
            num_threads=threads), outputs=("neighbors", "distances", "centroid_distances", "nearest_clusters")))
        calls.append(fuzzing.Call(mod.nbrsearch_cross, dict(
            Y=Y, X=P.X, centroids=P.centroids, num_cells_per_cluster=P.counts, cell_norms=P.norms,
            neighbors=np.zeros((9, 3), np.uint32), distances=np.zeros((9, 3), np.float32),
            centroid_distances=np.zeros((9, 2), np.float32), nearest_clusters=np.zeros((9, 2), np.uint32),
            query_norms=np.zeros(9, np.float32), num_neighbors=3, num_clusters_searched=2, chunk_size_kmeans=4,
            chunk_size_search=5, is_mac=is_mac, num_threads=threads),
            outputs=("neighbors", "distances", "centroid_distances", "nearest_clusters", "query_norms")))
    # Rows of many neighbours, whose candidates are buffered before they are kept.
    Q = integer_points(rng, [200, 190, 210], d=3)  # enough work for more than one thread
    m, k = Q.n, 40
    calls.append(fuzzing.Call(mod.nbrsearch_self, dict(
        X=Q.X, sorted_order=Q.sorted_order, centroids=Q.centroids, num_cells_per_cluster=Q.counts,
        neighbors=np.zeros((m, k), np.uint32), distances=np.zeros((m, k), np.float32), cell_norms=Q.norms,
        centroid_distances=np.zeros((m, 2), np.float32), nearest_clusters=np.zeros((m, 2), np.uint32),
        num_neighbors=k, num_clusters_searched=2, chunk_size_kmeans=16, chunk_size_search=24, is_mac=False,
        num_threads=3), outputs=("neighbors", "distances", "centroid_distances", "nearest_clusters")))
    return calls


def test_fuzz(level):
    fuzzing.fuzz(fuzz_calls(load(level, "nbrsearch")), seed=1006, count=2000)


def test_fuzz_racing_writer(level):
    fuzzing.race(fuzz_calls(load(level, "nbrsearch")), seed=1006)
