"""commdet: community detection on the cell graph, one resolution or many.

The labels are checked against `Model`, a small pure-Python version of the
algorithm written from its description (PCG32 draws, local moving with its
queue, deterministic refinement, aggregation, small-cluster relabelling), on
small graphs whose weights are exactly representable.  Gains are formed with
one rounding per fused multiply-add, as the module does; the model rounds the
exact rational result.
"""
import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import fuzzing
from conftest import load

MASK64 = (1 << 64) - 1
MULT = 6364136223846793005
INC = 1442695040888963407
MANY = 2**32 - 1
# Bounds that make every run end (queue evaluations per level, levels in a row
# that keep every node apart)
QUEUE_BUDGET_PER_NODE = 1024
QUEUE_BUDGET_FLOOR = 65536
STALLED_LEVELS = 64


@pytest.fixture
def cd(level):
    return load(level, "commdet")


# ---------------------------------------------------------------------------
# Model


def srand(seed):
    return (seed * MULT + 1876011003808476466) & MASK64


class Pcg:
    def __init__(self, seed):
        self.state = srand(seed)

    def rand(self):
        old = self.state
        self.state = (old * MULT + INC) & MASK64
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        r = old >> 59
        return ((x >> r) | (x << ((-r) & 31))) & 0xFFFFFFFF

    def randint(self, upper):
        m = self.rand() * upper
        if (m & 0xFFFFFFFF) < upper:
            t = (2**32 - upper) % upper
            while (m & 0xFFFFFFFF) < t:
                m = self.rand() * upper
        return m >> 32


def fma(a, b, c):
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def grouped(n):
    return f"{n:,}"


class Model:
    """One run on a graph given as Python lists (weights as floats)."""

    def __init__(self, data, indices, indptr, neighbors, resolution, min_cluster_size, seed, verbose=False):
        self.data = [float(x) for x in np.asarray(data, np.float32)]
        self.indices = [int(x) for x in indices]
        self.indptr = [int(x) for x in indptr]
        self.neighbors = np.asarray(neighbors)
        self.res = f32(float(resolution))
        self.mcs = min_cluster_size
        self.rng = Pcg(seed)
        self.lines = [] if verbose else None
        self.capped = 0

    def say(self, line):
        if self.lines is not None:
            self.lines.append(line)

    def run(self):
        n = len(self.indptr) - 1
        self.n = n
        wdeg = []
        total = 0.0
        for i in range(n):
            s = 0.0
            for e in range(self.indptr[i], self.indptr[i + 1]):
                s += self.data[e]
            wdeg.append(s)
            total += s
        self.wdeg = wdeg
        self.comm = list(range(n))
        self.cw = list(wdeg)
        self.acc = [0.0] * n
        self.sr = self.res / total if total != 0 else (math.inf if self.res > 0 else math.nan)
        graph = (self.data, self.indices, self.indptr)
        labels = None
        it = 0
        nodes = n
        stalled = 0
        while True:
            self.say(f"Commdet iteration {grouped(it)}, move phase: {grouped(nodes)} nodes")
            if nodes == 0 or not self.local_moving(graph, nodes):
                break
            self.say(f"Commdet iteration {grouped(it)}, refinement")
            refined, r = self.refine(graph, nodes)
            self.say(f"Commdet iteration {grouped(it)}, aggregation")
            labels = list(refined) if labels is None else [refined[l] for l in labels]
            graph = self.aggregate(graph, nodes, refined, r)
            stalled = stalled + 1 if r == nodes else 0
            nodes = r
            it += 1
            if stalled == STALLED_LEVELS:
                break
        if it == 0:
            text = "every cell ended up in a cluster by itself"
            if self.res > 1.0:
                text += "; consider decreasing resolution"
            raise ValueError(text)
        # the communities of the final level, numbered by first cell
        number = {}
        labels = [number.setdefault(self.comm[l], len(number)) for l in labels]
        return self.relabel(labels, len(number))

    def local_moving(self, graph, nodes):
        data, indices, indptr = graph
        order = [0] * nodes
        for i in range(nodes):
            j = self.rng.randint(i + 1)
            order[i] = order[j]
            order[j] = i
        queue = []
        waiting = set()
        any_moved = False
        for v in order:
            if self.move(graph, v, queue, waiting):
                any_moved = True
        if not any_moved:
            return False
        head = 0
        budget = QUEUE_BUDGET_PER_NODE * nodes + QUEUE_BUDGET_FLOOR
        while head < len(queue):
            if budget == 0:
                self.capped += 1
                break
            budget -= 1
            v = queue[head]
            head += 1
            waiting.discard(v)
            self.move(graph, v, queue, waiting)
        return True

    def move(self, graph, v, queue, waiting):
        data, indices, indptr = graph
        comm, acc, cw = self.comm, self.acc, self.cw
        wd = self.wdeg[v]
        c = comm[v]
        cwc = cw[c]
        b, e = indptr[v], indptr[v + 1]
        for j in range(b, e):
            if indices[j] != v:  # the node's own entry moves with it
                acc[comm[indices[j]]] += data[j]
        own = acc[c]
        acc[c] = 0.0
        srwd = self.sr * wd
        base = fma(srwd, wd - cwc, own)
        if b >= e:
            return False
        best, new = base, c
        for j in range(b, e):
            o = comm[indices[j]]
            w = acc[o]
            if w > 0.0:
                acc[o] = 0.0
                d = fma(-srwd, cw[o], w)
                if d > best:
                    best, new = d, o
        if not best > base:
            return False
        comm[v] = new
        cw[new] += wd
        cw[c] -= wd
        for j in range(b, e):
            u = indices[j]
            if comm[u] != new and u not in waiting:
                waiting.add(u)
                queue.append(u)
        return True

    def refine(self, graph, nodes):
        data, indices, indptr = graph
        comm, acc = self.comm, self.acc
        refined = list(range(nodes))
        rcw = list(self.wdeg[:nodes])
        joined = set()
        roots = []
        for v in range(nodes):
            if v in joined:
                roots.append(v)
                continue
            wd = self.wdeg[v]
            unref = comm[v]
            b, e = indptr[v], indptr[v + 1]
            for j in range(b, e):
                if indices[j] != v:
                    acc[refined[indices[j]]] += data[j]
            own = acc[v]
            acc[v] = 0.0
            srwd = self.sr * wd
            base = fma(srwd, wd - rcw[v], own)
            moved = False
            if b < e:
                best, target = base, v
                for j in range(b, e):
                    u = indices[j]
                    t = refined[u]
                    w = acc[t]
                    if w > 0.0:
                        acc[t] = 0.0
                        if comm[u] == unref:
                            d = fma(-srwd, rcw[t], w)
                            if d > best:
                                best, target = d, t
                if best > base:
                    refined[v] = target
                    rcw[target] += wd
                    joined.add(target)
                    moved = True
            if not moved:
                roots.append(v)
        number = {root: k for k, root in enumerate(roots)}
        refined = [number[x] for x in refined]
        for k, root in enumerate(roots):
            comm[k] = comm[root]
            self.wdeg[k] = rcw[root]
        return refined, len(roots)

    def aggregate(self, graph, nodes, refined, r):
        data, indices, indptr = graph
        members = [[] for _ in range(r)]
        for i in range(nodes):
            members[refined[i]].append(i)
        nd, ni, np_ = [], [], [0]
        for c in range(r):
            acc = {}
            for m in members[c]:
                for j in range(indptr[m], indptr[m + 1]):
                    u = indices[j]
                    t = refined[u]
                    w = data[j]
                    acc[t] = acc.get(t, 0.0) + (w + w if u == m else w)
            if c in acc:
                acc[c] = 0.5 * acc[c]
            for t, w in acc.items():  # dicts keep the order of first touch
                nd.append(f32(w))
                ni.append(t)
            np_.append(len(nd))
        return nd, ni, np_

    def relabel(self, labels, r):
        mcs = self.mcs
        if mcs == 1:
            return labels, r, False, False
        sizes = [0] * r
        for l in labels:
            sizes[l] += 1
        to_new, kept_sizes = {}, []
        for i in range(r):
            if sizes[i] >= mcs:
                to_new[i] = len(kept_sizes)
                kept_sizes.append(sizes[i])
        kept = len(kept_sizes)
        if kept == r:
            return labels, r, False, False
        nbr = self.neighbors
        k = nbr.shape[1]
        for c in range(self.n):
            l = labels[c]
            if sizes[l] >= mcs:
                labels[c] = to_new[l]
                continue
            for j in range(k):
                x = int(nbr[c, j])
                if x >= self.n:
                    return labels, kept, True, False
                if x == c:
                    return labels, kept, False, True
                if x < c:
                    if kept_sizes[labels[x]] >= mcs:
                        labels[c] = labels[x]
                        break
                elif sizes[labels[x]] >= mcs:
                    labels[c] = to_new[labels[x]]
                    break
            else:
                text = (f"cell {c} and all of its {k:,} nearest neighbors are in clusters smaller than "
                        f"min_cluster_size ({mcs:,}), so it cannot be assigned a cluster label; consider "
                        f"decreasing min_cluster_size")
                if self.res > 1.0:
                    text += " and/or resolution"
                raise ValueError(text)
        return labels, kept, False, False


def model(g, resolution, min_cluster_size=1, seed=0, verbose=False):
    m = Model(g.data, g.indices, g.indptr, g.neighbors, resolution, min_cluster_size, seed, verbose)
    labels, count, too_large, self_neighbors = m.run()
    return (np.array(labels, np.uint32), count, too_large, self_neighbors), m.lines


# ---------------------------------------------------------------------------
# Graphs


class Graph:
    def __init__(self, matrix, neighbors):
        m = sp.csr_matrix(matrix)
        self.data = np.ascontiguousarray(m.data, np.float32)
        self.indices = m.indices.astype(np.int64)
        self.indptr = m.indptr.astype(np.int64)
        self.neighbors = np.ascontiguousarray(neighbors, np.uint32)
        self.n = m.shape[0]

    def typed(self, it):
        return self.data.copy(), self.indices.astype(it), self.indptr.astype(it)


def knn_table(m, k):
    """Rows of the strongest neighbours of each cell (ties by cell number)."""
    m = sp.csr_matrix(m)
    n = m.shape[0]
    out = np.zeros((n, k), np.uint32)
    for i in range(n):
        cols = m.indices[m.indptr[i]:m.indptr[i + 1]]
        w = m.data[m.indptr[i]:m.indptr[i + 1]]
        order = np.lexsort((cols, -w))[:k]
        row = list(cols[order]) + [(i + 1 + j) % n for j in range(k)]
        out[i] = row[:k]
    return out


def planted(n, groups, p_in, p_out, seed, dyadic=True, k=6):
    """Symmetric planted-partition graph without self edges; dyadic weights
    (multiples of 1/8) are exactly representable in every sum the model forms."""
    rng = np.random.default_rng(seed)
    member = rng.integers(0, groups, n)
    iu = np.triu_indices(n, 1)
    same = member[iu[0]] == member[iu[1]]
    keep = rng.random(len(same)) < np.where(same, p_in, p_out)
    rows, cols = iu[0][keep], iu[1][keep]
    if dyadic:
        w = rng.integers(1, 9, len(rows)) / 8.0
    else:
        w = rng.random(len(rows)) * 0.9 + 0.1
    m = sp.coo_matrix((np.r_[w, w], (np.r_[rows, cols], np.r_[cols, rows])), shape=(n, n)).tocsr()
    m.sort_indices()
    return Graph(m, knn_table(m, k)), member


def run(cd, g, it, resolution, min_cluster_size=1, seed=0, verbose=False, fill=0xDEAD):
    data, indices, indptr = g.typed(it)
    out = np.full(g.n + 3, fill, np.uint32)
    res = cd.commdet(data, indices, indptr, g.neighbors, out, resolution, min_cluster_size, seed, verbose)
    assert (out[g.n:] == fill).all()
    return out[:g.n], res


SMALL = [planted(60, 4, 0.3, 0.03, s) for s in range(3)] + [planted(90, 6, 0.25, 0.02, 7, k=3)]


# ---------------------------------------------------------------------------
# Random numbers: the model's draws are the generator's


def test_model_generator_matches_the_published_sequence():
    r = Pcg(42)
    assert [r.randint(10) for _ in range(8)] == [7, 4, 4, 2, 9, 4, 7, 8]
    r = Pcg(42)
    order = [0] * 5
    for i in range(5):
        j = r.randint(i + 1)
        order[i] = order[j]
        order[j] = i
    assert order == [1, 3, 0, 2, 4]
    assert srand(0) == 1876011003808476466


# ---------------------------------------------------------------------------
# Exact labels against the model


@pytest.mark.parametrize("it", [np.int32, np.int64])
@pytest.mark.parametrize("gi", range(len(SMALL)))
@pytest.mark.parametrize("resolution,seed", [(1.0, 0), (0.5, 3), (2.0, 11), (0.0, 5), (0.1, 2**64 - 1)])
def test_labels_match_model(cd, it, gi, resolution, seed):
    g = SMALL[gi][0]
    for mcs in (1, 4):
        try:
            (labels, count, tl, sn), _ = model(g, resolution, mcs, seed)
        except ValueError as e:
            with pytest.raises(ValueError) as got:
                run(cd, g, it, resolution, mcs, seed)
            assert str(got.value) == str(e)
            continue
        out, res = run(cd, g, it, resolution, mcs, seed)
        assert res == (count, tl, sn)
        np.testing.assert_array_equal(out, labels)


def test_weights_not_dyadic_match_model(cd):
    g, _ = planted(70, 5, 0.3, 0.04, 21, dyadic=False)
    for seed in (1, 2):
        (labels, count, _, _), _ = model(g, 1.0, 1, seed)
        out, res = run(cd, g, np.int32, 1.0, 1, seed)
        assert res == (count, False, False)
        np.testing.assert_array_equal(out, labels)


def test_cell_graph_with_self_entries_matches_model(cd):
    # a cell's own entry counts in its degree but on neither side of a move,
    # at level 0 as at the aggregated levels
    g, _ = planted(80, 4, 0.25, 0.03, 5)
    m = sp.csr_matrix((g.data, g.indices, g.indptr), shape=(g.n, g.n)) + sp.diags(np.full(g.n, 0.5, np.float32))
    g = Graph(m.tocsr(), g.neighbors)
    for seed in (0, 1, 2):
        (labels, count, _, _), _ = model(g, 1.0, 1, seed)
        out, res = run(cd, g, np.int64, 1.0, 1, seed)
        assert res == (count, False, False)
        np.testing.assert_array_equal(out, labels)


def test_same_seed_same_labels_other_seed_other_order(cd):
    g, _ = planted(300, 6, 0.1, 0.01, 4)
    a, ra = run(cd, g, np.int32, 1.0, 1, 9)
    b, rb = run(cd, g, np.int64, 1.0, 1, 9)
    np.testing.assert_array_equal(a, b)
    assert ra == rb


# ---------------------------------------------------------------------------
# Properties of the partition


def test_clusters_connected_and_labels_contiguous(cd):
    for gi, (g, _) in enumerate(SMALL + [planted(400, 8, 0.08, 0.01, 5)]):
        m = sp.csr_matrix((g.data, g.indices, g.indptr), shape=(g.n, g.n))
        for resolution in (0.5, 1.0, 3.0):
            try:
                out, (count, tl, sn) = run(cd, g, np.int64, resolution, 1, gi)
            except ValueError:
                continue
            assert not tl and not sn
            assert sorted(set(out.tolist())) == list(range(count))
            for c in range(count):
                members = np.flatnonzero(out == c)
                sub = m[members][:, members]
                assert connected_components(sub, directed=False)[0] == 1, (gi, resolution, c)


def test_min_cluster_size_keeps_large_clusters_contiguous(cd):
    g, _ = planted(200, 5, 0.15, 0.01, 8, k=8)
    out1, (r, _, _) = run(cd, g, np.int32, 1.0, 1, 1)
    sizes = np.bincount(out1)
    mcs = int(np.sort(sizes)[len(sizes) // 2])
    out, (count, tl, sn) = run(cd, g, np.int32, 1.0, mcs, 1)
    if not (tl or sn):
        assert count == int((sizes >= mcs).sum())
        assert set(out.tolist()) == set(range(count))
        # kept clusters keep their members and their relative order
        kept = np.flatnonzero(sizes >= mcs)
        for new, old in enumerate(kept):
            assert (out[out1 == old] == new).all()


def modularity(m, labels, resolution):
    """Resolution-scaled configuration-model modularity (self weights counted as in the degrees)."""
    m = sp.csr_matrix(m)
    deg = np.asarray(m.sum(axis=1)).ravel().astype(np.float64)
    total = deg.sum()
    coo = m.tocoo()
    same = labels[coo.row] == labels[coo.col]
    inside = coo.data[same].astype(np.float64).sum()
    k = np.bincount(labels, weights=deg)
    return (inside - resolution * (k**2).sum() / total) / total


# Share of a converged Leiden run's modularity that the labels must reach.
# Pilot on these graphs (seeds 0-2): 0.974-0.990 of igraph's (10 clusters
# each, 0.62-0.63 against 0.63-0.64).
MODULARITY_SHARE = 0.95


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_modularity_against_igraph_leiden(cd, seed):
    ig = pytest.importorskip("igraph")
    g, _ = planted(1500, 10, 0.05, 0.002, seed, dyadic=False)
    m = sp.csr_matrix((g.data, g.indices, g.indptr), shape=(g.n, g.n))
    resolution = 1.0
    out, (count, _, _) = run(cd, g, np.int32, resolution, 1, seed)
    ours = modularity(m, out.astype(np.int64), resolution)
    coo = sp.triu(m).tocoo()
    graph = ig.Graph(n=g.n, edges=list(zip(coo.row.tolist(), coo.col.tolist())))
    graph.es["weight"] = coo.data.astype(np.float64).tolist()
    part = graph.community_leiden(objective_function="modularity", weights="weight",
                                  resolution=resolution, n_iterations=-1)
    theirs = modularity(m, np.asarray(part.membership, np.int64), resolution)
    print(f"modularity: commdet {ours:.4f} ({count} clusters), igraph Leiden {theirs:.4f} "
          f"({len(part)} clusters), share {ours / theirs:.3f}")
    assert ours >= MODULARITY_SHARE * theirs


def numbered_by_first_cell(labels):
    _, first, inverse = np.unique(labels, return_index=True, return_inverse=True)
    return np.argsort(np.argsort(first))[inverse].astype(np.uint32)


def two_split_cliques(h=4, between_halves=0.5, bridge=0.125):
    """Two cliques of 2h cells joined by one bridge; within each clique the
    two halves are linked by weaker edges, so that level 0 forms the halves
    as communities and level 1 must merge the aggregated halves."""
    n = 4 * h
    half = np.arange(n) // h
    m = np.where(half[:, None] == half[None, :], 1.0, 0.0)
    m[(half[:, None] // 2 == half[None, :] // 2) & (half[:, None] != half[None, :])] = between_halves
    np.fill_diagonal(m, 0.0)
    m[2 * h - 1, 2 * h] = m[2 * h, 2 * h - 1] = bridge
    return Graph(sp.csr_matrix(m.astype(np.float32)), np.zeros((n, 2), np.uint32)), half // 2


@pytest.mark.parametrize("seed", range(4))
def test_aggregated_nodes_move_and_labels_are_the_final_communities(cd, seed, capsys):
    g, clique = two_split_cliques()
    out, res = run(cd, g, np.int32, 1.0, 1, seed, verbose=True)
    printed = capsys.readouterr().out.splitlines()
    (expect, count, _, _), lines = model(g, 1.0, 1, seed, verbose=True)
    np.testing.assert_array_equal(out, expect)
    assert printed == lines and res == (count, False, False)
    assert "Commdet iteration 1, refinement" in printed  # level 1 moved nodes
    np.testing.assert_array_equal(out, clique.astype(np.uint32))


@pytest.mark.parametrize("seed", range(4))
def test_planted_blocks_are_recovered(cd, seed):
    g, member = planted(300, 6, 0.3, 0.01, seed, dyadic=False)
    out, res = run(cd, g, np.int64, 1.0, 1, seed)
    assert res == (6, False, False)
    np.testing.assert_array_equal(out, numbered_by_first_cell(member))
    if seed == 0:
        (expect, _, _, _), _ = model(g, 1.0, 1, seed)
        np.testing.assert_array_equal(out, expect)


# ---------------------------------------------------------------------------
# Progress lines, texts and flags


def test_progress_lines(cd, capsys):
    g, _ = planted(1000, 5, 0.03, 0.002, 3)
    out, res = run(cd, g, np.int32, 1.0, 1, 6, verbose=True)
    printed = capsys.readouterr().out.splitlines()
    _, lines = model(g, 1.0, 1, 6, verbose=True)
    assert printed == lines
    assert printed[0] == "Commdet iteration 0, move phase: 1,000 nodes"
    assert printed[1:3] == ["Commdet iteration 0, refinement", "Commdet iteration 0, aggregation"]
    assert printed[-1].endswith(" nodes") and printed[-1].startswith(f"Commdet iteration {(len(printed) - 1) // 3}")
    run(cd, g, np.int32, 1.0, 1, 6, verbose=False)
    assert capsys.readouterr().out == ""


class _Stdout:
    """sys.stdout whose every write may change the caller's arrays."""

    def __init__(self, change=None):
        self.text, self.change = [], change

    def write(self, s):
        self.text.append(s)
        if self.change is not None:
            self.change()

    def flush(self):
        pass


@pytest.mark.parametrize("it", [np.int32, np.int64])
@pytest.mark.parametrize("target", ["indices", "indptr", "final_communities"])
def test_arrays_changed_by_progress_lines(cd, monkeypatch, it, target):
    """Progress lines run Python code mid-call, after the graph was checked:
    the run reads only its own copy of the graph and forms the labels in its
    own array, so whatever that code writes changes nothing."""
    g, _ = planted(1000, 5, 0.03, 0.002, 3)

    def call(change):
        data, indices, indptr = g.typed(it)
        out = np.full(g.n, 0xDEAD, np.uint32)
        arrays = dict(indices=indices, indptr=indptr[1:], final_communities=out)
        stdout = _Stdout((lambda: arrays[target].fill(2**31 - 1)) if change else None)
        monkeypatch.setattr(sys, "stdout", stdout)
        try:
            res = cd.commdet(data, indices, indptr, g.neighbors, out, 1.0, 3, 6, True)
        finally:
            monkeypatch.undo()
        return out, res, stdout.text

    out, res, text = call(False)
    changed_out, changed_res, changed_text = call(True)
    np.testing.assert_array_equal(changed_out, out)
    assert changed_res == res and changed_text == text and len(text) > 6


def empty_graph(n):
    return Graph(sp.csr_matrix((n, n), dtype=np.float32), np.zeros((n, 2), np.uint32))


@pytest.mark.parametrize("resolution,suffix", [(1.0, ""), (2.0, "; consider decreasing resolution"),
                                               (float("nan"), "")])
def test_no_move_at_level_zero(cd, resolution, suffix):
    g = empty_graph(5)
    out = np.full(5, 9, np.uint32)
    data, indices, indptr = g.typed(np.int32)
    with pytest.raises(ValueError) as e:
        cd.commdet(data, indices, indptr, g.neighbors, out, resolution, 1, 0, False)
    assert str(e.value) == "every cell ended up in a cluster by itself" + suffix
    assert (out == 9).all()
    # a resolution so large that no node gains by moving
    g2 = SMALL[0][0]
    with pytest.raises(ValueError, match="^every cell ended up in a cluster by itself; consider"):
        run(cd, g2, np.int32, 1e9)


def test_graph_without_cells(cd):
    out = np.full(2, 4, np.uint32)
    with pytest.raises(ValueError, match="NULL pointer"):
        cd.commdet(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32),
                   np.zeros((0, 3), np.uint32), out, 1.0, 1, 0, False)
    assert (out == 4).all()


def test_uint32_indices_match_no_variant(cd):
    g = SMALL[0][0]
    with pytest.raises(TypeError, match="No matching signature found"):
        cd.commdet(g.data, g.indices.astype(np.uint32), g.indptr.astype(np.uint32), g.neighbors,
                   np.zeros(g.n, np.uint32), 1.0, 1, 0, False)


def two_cliques_and_a_pair():
    """Two 6-cliques (cells 0-5, 6-11) and a pair (12, 13) hanging off cell 0."""
    n = 14
    m = np.zeros((n, n), np.float32)
    for block in (range(0, 6), range(6, 12)):
        for i in block:
            for j in block:
                if i != j:
                    m[i, j] = 1.0
    m[12, 13] = m[13, 12] = 1.0
    m[12, 0] = m[0, 12] = 0.125
    m[5, 6] = m[6, 5] = 0.125
    return sp.csr_matrix(m)


def test_small_cluster_relabelling_and_flags(cd):
    m = two_cliques_and_a_pair()
    nbr = np.tile(np.arange(14, dtype=np.uint32), (14, 1))[:, :4]
    for i in range(14):
        nbr[i] = [(i + 1) % 14, (i + 2) % 14, (i + 3) % 14, 0]
    nbr[12] = [13, 0, 1, 2]
    nbr[13] = [12, 6, 1, 2]
    g = Graph(m, nbr)
    out1, (r, _, _) = run(cd, g, np.int32, 1.0, 1, 0)
    pair = out1[12]
    assert out1[13] == pair and (np.bincount(out1) >= 2).all()
    (expect, count, tl, sn), _ = model(g, 1.0, 3, 0)
    out, res = run(cd, g, np.int32, 1.0, 3, 0)
    assert res == (count, False, False) and count == r - 1
    np.testing.assert_array_equal(out, expect)
    assert out[12] == out[0]  # through the earlier cell 0
    # cell 13 lists cell 12 of its own small cluster first: 12 is earlier and
    # already carries a kept label, which 13 takes (not that of cell 6)
    assert out[13] == out[12] != out[6]
    # a neighbour number past the cells, then the cell itself
    for bad, flags in ((14, (True, False)), (12, (False, True))):
        g.neighbors = nbr.copy()
        g.neighbors[12] = [bad, 0, 1, 2]
        (expect, count, tl, sn), _ = model(g, 1.0, 3, 0)
        out, res = run(cd, g, np.int32, 1.0, 3, 0)
        assert res == (count,) + flags and (tl, sn) == flags
        np.testing.assert_array_equal(out, expect)
        # labels before cell 12 are new, from 12 on old
        np.testing.assert_array_equal(out[12:], out1[12:])
    # an invalid entry in the row of a kept cluster's cell is never read
    g.neighbors = nbr.copy()
    g.neighbors[3] = [MANY, 3, MANY, MANY]
    out, res = run(cd, g, np.int32, 1.0, 3, 0)
    assert res == (r - 1, False, False)


@pytest.mark.parametrize("resolution,suffix", [(1.0, ""), (1.5, " and/or resolution")])
def test_small_cluster_error_text(cd, resolution, suffix):
    g, _ = planted(60, 3, 0.3, 0.02, 1, k=15)
    g.neighbors = np.tile(np.arange(1, 16, dtype=np.uint32), (g.n, 1))
    with pytest.raises(ValueError) as e:
        run(cd, g, np.int32, resolution, 1000, 0)
    assert str(e.value) == ("cell 0 and all of its 15 nearest neighbors are in clusters smaller than "
                            "min_cluster_size (1,000), so it cannot be assigned a cluster label; consider "
                            "decreasing min_cluster_size" + suffix)


def test_min_cluster_size_zero_and_one_leave_labels(cd):
    g = SMALL[1][0]
    a, ra = run(cd, g, np.int32, 1.0, 1, 2)
    b, rb = run(cd, g, np.int32, 1.0, 0, 2)
    np.testing.assert_array_equal(a, b)
    assert ra == rb


# ---------------------------------------------------------------------------
# Faults mended: markers instead of float comparisons, validation first


def test_explicit_zero_weights_are_marked_not_compared(cd):
    # duplicate entries with weight 0 stored before the real ones: comparing the
    # accumulated weight with 0.0 would list one target twice and overrun the
    # aggregated graph (capacity min(entries, r * r)).
    rows = [0, 0, 1, 1, 2, 2, 3, 3, 1, 2]
    cols = [1, 1, 0, 0, 3, 3, 2, 2, 2, 1]
    vals = [0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0]
    indptr = np.array([0, 2, 5, 8, 10], np.int32)
    order = np.lexsort((np.arange(len(rows)), rows))
    data = np.array(vals, np.float32)[order]
    indices = np.array(cols, np.int32)[order]
    g = Graph(sp.csr_matrix((4, 4), dtype=np.float32), np.zeros((4, 2), np.uint32))
    g.data, g.indices, g.indptr = data, indices.astype(np.int64), indptr.astype(np.int64)
    for seed in range(6):
        (expect, count, _, _), _ = model(g, 0.5, 1, seed)
        out, res = run(cd, g, np.int32, 0.5, 1, seed)
        np.testing.assert_array_equal(out, expect)
        assert res[0] == count


def test_joined_node_stays_a_root_whatever_the_weights(cd):
    # Cell 0 (degree 1) joins cell 1 (degree 2^66 + 1, which rounds to 2^66):
    # the refined weight of cell 1 does not change in float64, yet cell 1 is
    # no longer alone and must not move on to cell 2.
    big = 2.0**66
    m = sp.csr_matrix(np.array([[0, 1, 0], [1, 0, big], [0, big, 0]], np.float32))
    g = Graph(m, np.array([[1, 2], [2, 0], [1, 0]], np.uint32))
    for seed in range(8):
        (expect, count, _, _), _ = model(g, 0.5, 1, seed)
        out, (c, _, _) = run(cd, g, np.int64, 0.5, 1, seed)
        np.testing.assert_array_equal(out, expect)
        assert c == count and set(out.tolist()) == set(range(count))


def rounding_cycle_graph(seed=23):
    """Positive weights spanning 1e-44 .. 1e38 (not symmetric): rounding in
    the community weights makes a group of nodes move back and forth between
    two communities without end."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(8, 24))
    m = sp.random(n, n, density=0.4, random_state=seed, format="csr", dtype=np.float32)
    m = (m + m.T).tocsr()
    m.setdiag(0)
    m.eliminate_zeros()
    m.sort_indices()
    m.data = (10.0 ** rng.uniform(-44, 38, len(m.data))).astype(np.float32)
    return Graph(m, np.zeros((n, 1), np.uint32))


def test_rounding_cycles_end(cd):
    g = rounding_cycle_graph()
    m = Model(g.data, g.indices, g.indptr, g.neighbors, 1.0, 1, 0)
    labels, count, _, _ = m.run()
    assert m.capped >= 1  # the queue budget ended a cycle
    out, res = run(cd, g, np.int32, 1.0, 1, 0)
    assert res == (count, False, False)
    np.testing.assert_array_equal(out, labels)
    fc = np.zeros((2, g.n), np.uint32)
    d, i, p = g.typed(np.int64)
    cd.commdet_multiresolution(d, i, p, g.neighbors, fc, np.zeros(2, np.uint32), np.ones(2, np.float32), 1, 0, 2)
    np.testing.assert_array_equal(fc[1], labels)


def bad_graph_cases(n=6):
    m = sp.random(n, n, density=0.5, random_state=1, format="csr", dtype=np.float32)
    m = (m + m.T).tocsr()
    m.setdiag(0)
    m.eliminate_zeros()
    data, indices, indptr = m.data.astype(np.float32), m.indices.astype(np.int32), m.indptr.astype(np.int32)
    cases = []
    bad = indices.copy(); bad[2] = n
    cases.append(("index past the cells", data, bad, indptr, r"indices\[2\] = 6 is out of range"))
    bad = indices.copy(); bad[1] = -1
    cases.append(("negative index", data, bad, indptr, r"indices\[1\] = -1 is out of range"))
    bad = indptr.copy(); bad[-1] = len(data) + 1
    cases.append(("indptr past data", data, indices, bad, r"indptr\[6\] = .* runs past"))
    bad = indptr.copy(); bad[0] = -2
    cases.append(("negative start", data, indices, bad, r"indptr\[0\] = -2 is negative"))
    bad = indptr.copy(); bad[3] = bad[4] + 1
    cases.append(("decreasing", data, indices, bad, r"offsets must not decrease"))
    cases.append(("indptr empty", data, indices, np.zeros(0, np.int32), r"indptr holds 0 elements"))
    for w in (-1.0, np.nan, np.inf):
        bad = data.copy(); bad[3] = w
        cases.append((f"weight {w}", bad, indices, indptr, r"data\[3\] = .* is not an edge weight"))
    return n, cases


def test_invalid_graph_refused_before_anything_is_written(cd):
    n, cases = bad_graph_cases()
    nbr = np.zeros((n, 2), np.uint32)
    for label, data, indices, indptr, pattern in cases:
        out = np.full(n, 77, np.uint32)
        with pytest.raises(ValueError, match=pattern):
            cd.commdet(data, indices, indptr, nbr, out, 1.0, 2, 0, False)
        assert (out == 77).all(), label
        fc = np.full((2, n), 77, np.uint32)
        nf = np.full(2, 77, np.uint32)
        with pytest.raises(ValueError, match=pattern):
            cd.commdet_multiresolution(data, indices, indptr, nbr, fc, nf, np.ones(2, np.float32), 2, 0, 2)
        assert (fc == 77).all() and (nf == 77).all(), label


def test_short_outputs_and_neighbor_table_refused(cd):
    g = SMALL[0][0]
    d, i, p = g.typed(np.int32)
    with pytest.raises(ValueError, match="final_communities holds 59 elements"):
        cd.commdet(d, i, p, g.neighbors, np.zeros(g.n - 1, np.uint32), 1.0, 1, 0, False)
    with pytest.raises(ValueError, match="neighbors holds 10 elements"):
        cd.commdet(d, i, p, g.neighbors[:10], np.zeros(g.n, np.uint32), 1.0, 2, 0, False)
    # the table is never read with min_cluster_size 1: None passes
    expect, _ = run(cd, g, np.int32, 1.0, 1, 0)
    out = np.zeros(g.n, np.uint32)
    cd.commdet(d, i, p, None, out, 1.0, 1, 0, False)
    np.testing.assert_array_equal(out, expect)
    fc = np.zeros((1, g.n), np.uint32)
    cd.commdet_multiresolution(d, i, p, None, fc, np.zeros(1, np.uint32), np.ones(1, np.float32), 1, 0, 1)
    np.testing.assert_array_equal(fc[0], expect)
    res = np.ones(3, np.float32)
    with pytest.raises(ValueError, match="final_communities holds 2 elements"):
        cd.commdet_multiresolution(d, i, p, g.neighbors, np.zeros((2, g.n), np.uint32), np.zeros(3, np.uint32),
                                   res, 1, 0, 2)
    with pytest.raises(ValueError, match="final_communities holds 59 elements"):
        cd.commdet_multiresolution(d, i, p, g.neighbors, np.zeros((3, g.n - 1), np.uint32),
                                   np.zeros(3, np.uint32), res, 1, 0, 2)
    with pytest.raises(ValueError, match="num_final_communities holds 2 elements"):
        cd.commdet_multiresolution(d, i, p, g.neighbors, np.zeros((3, g.n), np.uint32), np.zeros(2, np.uint32),
                                   res, 1, 0, 2)
    with pytest.raises(ValueError, match="share memory"):
        cd.commdet(d, i, p, g.neighbors, i.view(np.uint32), 1.0, 1, 0, False)


def two_pairs():
    """Cells 0-1 and 2-3, two pairs without an edge between them."""
    m = sp.csr_matrix(np.array([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], np.float32))
    return Graph(m, np.zeros((4, 1), np.uint32))


@pytest.mark.parametrize("it", [np.int32, np.int64])
def test_neighbors_none_read_only_when_a_cluster_is_small(cd, it):
    """A table given as None is only noticed when a small cluster needs a row."""
    g = two_pairs()
    d, i, p = g.typed(it)
    out = np.zeros(4, np.uint32)
    assert cd.commdet(d, i, p, None, out, 1.0, 2, 0, False) == (2, False, False)
    np.testing.assert_array_equal(out, [0, 0, 1, 1])
    fc = np.zeros((2, 4), np.uint32)
    nf = np.zeros(2, np.uint32)
    res = np.array([1.0, 0.5], np.float32)
    assert cd.commdet_multiresolution(d, i, p, None, fc, nf, res, 2, 0, 2) == (False, False)
    np.testing.assert_array_equal(fc, [[0, 0, 1, 1]] * 2)
    np.testing.assert_array_equal(nf, [2, 2])
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        cd.commdet(d, i, p, None, out, 1.0, 3, 0, False)
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        cd.commdet_multiresolution(d, i, p, None, fc, nf, res, 3, 0, 2)


def test_read_only_inputs(cd):
    g = SMALL[0][0]
    d, i, p = g.typed(np.int32)
    d.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        cd.commdet(d, i, p, g.neighbors, np.zeros(g.n, np.uint32), 1.0, 1, 0, False)
    d = d.copy()
    nbr = g.neighbors.copy()
    nbr.flags.writeable = False
    res = np.array([1.0], np.float32)
    res.flags.writeable = False
    fc = np.zeros((1, g.n), np.uint32)
    cd.commdet_multiresolution(d, i, p, nbr, fc, np.zeros(1, np.uint32), res, 3, 0, 1)


# ---------------------------------------------------------------------------
# Multi-resolution run


RESOLUTIONS = np.array([0.25, 1.0, 0.5, 2.0, 1.0, 0.75, 1.5], np.float32)


@pytest.mark.parametrize("it", [np.int32, np.int64])
def test_multiresolution_rows_equal_single_runs(cd, it):
    # Enough entries that the resolutions are spread over a team of threads
    # (small graphs run them all on one).
    g, _ = planted(1500, 8, 0.12, 0.005, 12, k=8)
    d, i, p = g.typed(it)
    single = []
    for r in RESOLUTIONS:
        out, res = run(cd, g, it, float(r), 3, 17)
        single.append((out, res))
    for threads in (0, 1, 2, 3, 1000, MANY):
        fc = np.full((len(RESOLUTIONS) + 1, g.n + 2), 5, np.uint32)
        nf = np.full(len(RESOLUTIONS) + 1, 5, np.uint32)
        flags = cd.commdet_multiresolution(d, i, p, g.neighbors, fc, nf, RESOLUTIONS, 3, 17, threads)
        assert flags == (False, False)
        for row, (out, res) in enumerate(single):
            np.testing.assert_array_equal(fc[row, :g.n], out)
            assert nf[row] == res[0]
        assert (fc[-1] == 5).all() and (fc[:, g.n:] == 5).all() and nf[-1] == 5
    np.testing.assert_array_equal(fc[1], fc[4])  # equal resolutions, equal rows


def test_multiresolution_flags_are_combined(cd):
    m = two_cliques_and_a_pair()
    nbr = np.array([[(i + 1) % 14, (i + 2) % 14, (i + 3) % 14, 0] for i in range(14)], np.uint32)
    nbr[12] = [12, 0, 1, 2]
    nbr[13] = [14, 6, 1, 2]
    g = Graph(m, nbr)
    d, i, p = g.typed(np.int64)
    res = np.array([1.0, 1.0], np.float32)
    fc = np.zeros((2, 14), np.uint32)
    nf = np.zeros(2, np.uint32)
    assert cd.commdet_multiresolution(d, i, p, g.neighbors, fc, nf, res, 3, 0, 2) == (False, True)
    out, r = run(cd, g, np.int64, 1.0, 3, 0)
    assert r[2] and nf[0] == r[0] == nf[1]
    np.testing.assert_array_equal(fc[0], out)
    g.neighbors[12] = [14, 0, 1, 2]
    assert cd.commdet_multiresolution(d, i, p, g.neighbors, fc, nf, res, 3, 0, 2) == (True, False)


def test_multiresolution_empty_and_errors(cd):
    g = SMALL[0][0]
    d, i, p = g.typed(np.int32)
    fc = np.full((2, g.n), 3, np.uint32)
    nf = np.full(2, 3, np.uint32)
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    assert cd.commdet_multiresolution(d, i, p, g.neighbors, fc, nf, np.zeros(0, np.float32), 1, 0, 4) == (False,
                                                                                                          False)
    assert (fc == 3).all() and (nf == 3).all()
    assert signal.set_wakeup_fd(before) == before
    with pytest.raises(ValueError) as e:
        cd.commdet_multiresolution(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32),
                                   np.zeros((0, 0), np.uint32), np.zeros((1, 0), np.uint32), nf,
                                   np.array([0.5], np.float32), 1, 0, 1)
    assert str(e.value) == "every cell ended up in a cluster by itself (resolution = 0.5)"
    assert (nf == 3).all()
    assert signal.set_wakeup_fd(before) == before
    e2 = empty_graph(4)
    d2, i2, p2 = e2.typed(np.int64)
    for r, text in ((2.0, "; consider decreasing resolution (resolution = 2.0)"),
                    (0.1, " (resolution = 0.10000000149011612)")):
        with pytest.raises(ValueError) as e:
            cd.commdet_multiresolution(d2, i2, p2, e2.neighbors, np.zeros((1, 4), np.uint32), nf,
                                       np.array([r], np.float32), 1, 0, 1)
        assert str(e.value) == "every cell ended up in a cluster by itself" + text
        names = []
        tb = e.value.__traceback__
        while tb:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert any(n.endswith("commdet_nogil") for n in names), names
    # small-cluster error of one run
    g3, _ = planted(60, 3, 0.3, 0.02, 1, k=15)
    g3.neighbors = np.tile(np.arange(1, 16, dtype=np.uint32), (g3.n, 1))
    d3, i3, p3 = g3.typed(np.int32)
    with pytest.raises(ValueError, match=r"and/or resolution \(resolution = 1.5\)$"):
        cd.commdet_multiresolution(d3, i3, p3, g3.neighbors, np.zeros((1, 60), np.uint32), nf,
                                   np.array([1.5], np.float32), 1000, 0, 1)


def test_multiresolution_off_the_main_thread(cd, monkeypatch):
    g = SMALL[0][0]
    d, i, p = g.typed(np.int32)
    calls = []
    real = signal.set_wakeup_fd
    monkeypatch.setattr(cd, "set_wakeup_fd", lambda *a: calls.append(a) or real(*a))
    result = {}

    def work():
        fc = np.zeros((2, g.n), np.uint32)
        nf = np.zeros(2, np.uint32)
        result["flags"] = cd.commdet_multiresolution(d, i, p, g.neighbors, fc, nf,
                                                     np.array([1.0, 0.5], np.float32), 1, 0, 2)
        result["fc"] = fc

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert calls == [] and result["flags"] == (False, False)
    out, _ = run(cd, g, np.int32, 1.0, 1, 0)
    np.testing.assert_array_equal(result["fc"][0], out)
    fc = np.zeros((1, g.n), np.uint32)
    cd.commdet_multiresolution(d, i, p, g.neighbors, fc, np.zeros(1, np.uint32), np.ones(1, np.float32), 1, 0, 1)
    assert len(calls) == 2  # installed and restored on the main thread


def test_wakeup_descriptor_restored_when_setup_fails_late(cd, monkeypatch):
    # set_wakeup_fd installs the write end but hands back something that is
    # no descriptor: the call fails, and the write end, which it closes, must
    # not stay installed.
    g = SMALL[0][0]
    d, i, p = g.typed(np.int32)
    before = signal.set_wakeup_fd(-1)
    installed = []

    def installs_then_returns_junk(fd, **kw):
        previous = signal.set_wakeup_fd(fd)
        if not installed:
            installed.append(fd)
            return "not a descriptor"
        return previous

    monkeypatch.setattr(cd, "set_wakeup_fd", installs_then_returns_junk)
    try:
        with pytest.raises(TypeError):
            cd.commdet_multiresolution(d, i, p, g.neighbors, np.zeros((1, g.n), np.uint32),
                                       np.zeros(1, np.uint32), np.ones(1, np.float32), 1, 0, 1)
        current = signal.set_wakeup_fd(-1)
        assert installed and current != installed[0]
    finally:
        signal.set_wakeup_fd(before)


# ---------------------------------------------------------------------------
# Ctrl-C


CTRL_C = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np, scipy.sparse as sp
    from kelvo.{level} import commdet as cd
    rng = np.random.default_rng(0)
    n, deg = 200_000, 24
    rows = np.repeat(np.arange(n), deg // 2)
    group = rows // 200
    cols = np.where(rng.random(len(rows)) < 0.8, group * 200 + rng.integers(0, 200, len(rows)),
                    rng.integers(0, n, len(rows)))
    m = sp.coo_matrix((rng.random(len(rows)).astype(np.float32) + 0.1, (rows, cols)), shape=(n, n)).tocsr()
    m = (m + m.T).tocsr(); m.setdiag(0); m.eliminate_zeros()
    d, i, p = m.data.astype(np.float32), m.indices.astype(np.int32), m.indptr.astype(np.int32)
    nbr = np.zeros((n, 1), np.uint32)
    res = np.linspace(0.5, 2.0, 64).astype(np.float32)
    fc = np.zeros((len(res), n), np.uint32); nf = np.zeros(len(res), np.uint32)
    a, b = __import__("socket").socketpair()
    a.setblocking(False)
    signal.set_wakeup_fd(a.fileno())
    # A shell without job control starts background jobs with SIGINT
    # ignored, and Python then installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.perf_counter()
    try:
        {call}
        print("finished", time.perf_counter() - start)
    except KeyboardInterrupt as e:
        print("interrupted", round(time.perf_counter() - start, 2))
    print("fd", signal.set_wakeup_fd(-1) == a.fileno())
    time.sleep(0.2)
    print("after")
""")


@pytest.mark.parametrize("call", [
    "cd.commdet_multiresolution(d, i, p, nbr, fc, nf, res, 1, 0, 2)",
    "[cd.commdet(d, i, p, nbr, fc[0], 0.05, 1, s, False) for s in range(10_000)]",
])
def test_ctrl_c_stops_the_run(level, call):
    if level not in __import__("conftest").SUPPORTED:
        pytest.skip("level not supported")
    script = CTRL_C.format(level=level, call=call)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert lines[0].startswith("interrupted"), proc.stdout
    assert float(lines[0].split()[1]) < 10.0
    assert lines[1] == "fd True" and lines[2] == "after", proc.stdout


# ---------------------------------------------------------------------------
# Module shape


def test_module_attributes(cd, level):
    assert set(cd.commdet.__signatures__) == {"int", "long long"}
    assert set(cd.commdet_multiresolution.__signatures__) == {"int", "long long"}
    assert cd.__test__ == {}
    assert cd.threading is threading and cd.set_wakeup_fd is signal.set_wakeup_fd
    with pytest.raises(TypeError, match="Expected at least 9 arguments, got 1"):
        cd.commdet(np.zeros(1, np.float32))
    with pytest.raises(TypeError, match="Expected at least 10 arguments, got 1"):
        cd.commdet_multiresolution(np.zeros(1, np.float32))


def test_print_is_captured_at_import(cd, monkeypatch, capsys):
    import builtins

    seen = []
    monkeypatch.setattr(builtins, "print", lambda *a: seen.append(a))
    run(cd, SMALL[0][0], np.int32, 1.0, 1, 0, verbose=True)
    assert seen == [] and capsys.readouterr().out.startswith("Commdet iteration 0, move phase: 60 nodes")


# ---------------------------------------------------------------------------
# Fuzzing


def fuzz_calls(mod):
    g, _ = planted(40, 3, 0.3, 0.05, 2, k=4)
    calls = []
    for it in (np.int32, np.int64):
        d, i, p = g.typed(it)
        calls.append(fuzzing.Call(mod.commdet, dict(
            data=d, indices=i, indptr=p, neighbors=g.neighbors, final_communities=np.zeros(g.n, np.uint32),
            resolution=1.0, min_cluster_size=3, seed=7, verbose=False), outputs=("final_communities",)))
        calls.append(fuzzing.Call(mod.commdet_multiresolution, dict(
            data=d, indices=i, indptr=p, neighbors=g.neighbors,
            final_communities=np.zeros((3, g.n), np.uint32), num_final_communities=np.zeros(3, np.uint32),
            resolutions=np.array([0.5, 1.0, 2.0], np.float32), min_cluster_size=3, seed=7, num_threads=2),
            outputs=("final_communities", "num_final_communities")))
    return calls


def test_fuzz(level):
    fuzzing.fuzz(fuzz_calls(load(level, "commdet")), seed=12, count=2000)


def test_fuzz_racing_writer(level):
    fuzzing.race(fuzz_calls(load(level, "commdet")), seed=12)
