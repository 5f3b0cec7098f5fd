"""varsel: per-gene mean, variance and stored-entry count, and clipped sums.

Every result is compared bit for bit with a reference model written here:
each stored value becomes an exact uint64 (integers by their two's-complement
bits, floats truncated toward zero in their own precision, NaN, infinities and
values outside [-2**63, 2**64) giving 2**63), sums wrap modulo 2**64, counts
modulo 2**32, and the float32 statistics are formed once per gene with each
IEEE operation rounded on its own.
"""
import importlib
import traceback

import numpy as np
import pytest

import fuzzing
from conftest import load
from references import INDEX_TYPES, TYPE_PAIRS, VALUE_TYPES, WORDS

PAIR_IDS = [f"{WORDS[v]}|{WORDS[i]}" for v, i in TYPE_PAIRS]
THREADS = [0, 1, 2, 3, 1000, 2**32 - 1]
FUNCTIONS = ("gene_mean_and_variance_csr", "gene_mean_and_variance_csc", "clipped_sum_csr", "clipped_sum_csc")
M64 = (1 << 64) - 1
TWO63 = 1 << 63


@pytest.fixture
def vs(level):
    return load(level, "varsel")


# ---------------------------------------------------------------------------
# Reference model


def acc_values(data):
    """Exact accumulator value of every stored value, as Python ints."""
    d = np.asarray(data)
    if d.dtype.kind in "iu":
        return [int(x) & M64 for x in d.astype(object)]
    t = d.dtype.type
    out = []
    for x in d:
        if x >= t(2.0**63):  # False for NaN
            y = t(x - t(2.0**63))
            out.append(TWO63 if y >= t(2.0**63) else TWO63 + int(np.trunc(y)))
        elif x >= t(-(2.0**63)):
            out.append(int(np.trunc(x)) & M64)
        else:
            out.append(TWO63)
    return out


def f32(v):
    """Nearest float32 of a non-negative Python int, ties to even, in one step."""
    v = int(v)
    bits = v.bit_length()
    if bits <= 24:
        return np.float32(v)
    shift = bits - 24
    q, r = divmod(v, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return np.float32(float(q) * 2.0**shift)


def factors(n):
    with np.errstate(divide="ignore"):
        inv_n = np.float32(np.float64(1.0) / np.float64(float(n)))
        inv_p = np.float32(np.float64(1.0) / np.float64(float((n * (n - 1)) & M64)))
    return inv_n, inv_p


def mean_var_of(S, Q, n):
    inv_n, inv_p = factors(n)
    with np.errstate(all="ignore"):
        mean = np.float32(f32(S) * inv_n)
        var = np.float32((float(Q) * float(n) - float(S) * float(S)) * float(inv_p))
    return mean, var


def clipped_of(n, s, s2, c):
    c = np.float32(c)
    with np.errstate(all="ignore"):
        p = np.float32(f32(n) * c)
        return np.float32(p + f32(s)), np.float32(np.float32(p * c) + f32(s2))


def visited(entries_of_gene_pairs):
    """Groups visited (gene, value) pairs by gene."""
    by_gene = {}
    for g, v in entries_of_gene_pairs:
        by_gene.setdefault(g, []).append(v)
    return by_gene


def ref_mean_var(pairs, G, n):
    by_gene = visited(pairs)
    mean = np.zeros(G, np.float32)
    var = np.zeros(G, np.float32)
    cnt = np.zeros(G, np.uint32)
    for g in range(G):
        vals = by_gene.get(g, [])
        S = sum(vals) & M64
        Q = sum(v * v for v in vals) & M64
        mean[g], var[g] = mean_var_of(S, Q, n)
        cnt[g] = len(vals) & 0xFFFFFFFF
    return mean, var, cnt


def ref_clipped(pairs, clip_val):
    by_gene = visited(pairs)
    G = len(clip_val)
    out_s = np.zeros(G, np.float32)
    out_q = np.zeros(G, np.float32)
    for g in range(G):
        c = np.float32(clip_val[g])
        n = s = s2 = 0
        for v in by_gene.get(g, []):
            if f32(v) > c:
                n += 1
            else:
                s += v
                s2 += v * v
        out_s[g], out_q[g] = clipped_of(n & M64, s & M64, s2 & M64, c)
    return out_s, out_q


def csr_pairs(data, indices, indptr, rows):
    """(gene, value) of every entry of the given rows, in visiting order."""
    vals = acc_values(data)
    out = []
    for r in rows:
        for j in range(int(indptr[r]), int(indptr[r + 1])):
            out.append((int(indices[j]) & 0xFFFFFFFF, vals[j]))
    return out


def csc_pairs(data, indices, indptr, mask, G):
    vals = acc_values(data)
    out = []
    for g in range(G):
        for j in range(int(indptr[g]), int(indptr[g + 1])):
            if mask is None or len(mask) == 0 or np.asarray(mask).view(np.uint8)[int(indices[j])]:
                out.append((g, vals[j]))
    return out


# ---------------------------------------------------------------------------
# Test matrices

SPECIALS = {
    np.int32: [-1, -2, -3, 2**31 - 1, -(2**31), 0, 65535, 65536],
    np.uint32: [2**32 - 1, 0, 2**31, 2**24 + 1, 65535, 65536],
    np.int64: [-1, 2**32, -(2**40) + 7, 2**63 - 1, -(2**63), 2**60 + 2**36 + 1],
    np.uint64: [2**64 - 1, 2**32, 2**63, 2**60 + 2**36 + 1],
    np.float32: [2.9, -0.5, -1.5, -1.0, 65535.9, 65536.0, np.nan, np.inf, -np.inf, 1e30, 0.0, -0.0, 2.0**63, -(2.0**63),
                 2.0**64, 1.8e19, 3e9],
    np.float64: [2.9, -0.5, -1.5, np.nan, np.inf, -np.inf, 1e300, 0.0, 2.0**63 - 1024, 2.0**63, -(2.0**63),
                 -(2.0**63) - 4096, 1.5e19, 2.0**64, 4294967296.7],
}


def random_csr(rng, n_rows, n_genes, vt, it, max_len=10, special_rate=0.1):
    lengths = rng.integers(0, max_len + 1, n_rows)
    lengths[rng.random(n_rows) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(it)
    nnz = int(indptr[-1])
    indices = rng.integers(0, n_genes, nnz).astype(it)
    if np.dtype(vt).kind == "f":
        data = (np.floor(rng.random(nnz) * 30) + rng.choice([0.0, 0.4, 0.9], nnz)).astype(vt)
    else:
        data = rng.integers(0, 30, nnz).astype(vt)
    data[rng.random(nnz) < 0.1] = 0  # explicit zeros
    pick = rng.random(nnz) < special_rate
    data[pick] = rng.choice(np.array(SPECIALS[vt], dtype=vt), int(pick.sum()))
    return data, indices, indptr


def to_csc(data, indices, indptr, n_genes):
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr.astype(np.int64)))
    order = np.argsort(indices, kind="stable")
    c_indptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=n_genes))]).astype(indptr.dtype)
    return data[order], rows[order].astype(indptr.dtype), c_indptr


def bits(a):
    return np.asarray(a).view(np.uint32)


def run_mv(fn, data, indices, indptr, sel, n, G, threads, out_len=None, fill=7):
    L = G if out_len is None else out_len
    mean = np.full(L, fill, np.float32)
    var = np.full(L, fill, np.float32)
    cnt = np.full(L, fill, np.uint32)
    assert fn(data, indices, indptr, sel, n, G, mean, var, cnt, threads) is None
    return mean, var, cnt


def run_clip_csr(vs, data, indices, indptr, n, G, sel, clip, threads, fill=7):
    s = np.full(G, fill, np.float32)
    q = np.full(G, fill, np.float32)
    assert vs.clipped_sum_csr(data, indices, indptr, n, G, sel, clip, s, q, threads) is None
    return s, q


def run_clip_csc(vs, data, indices, indptr, mask, clip, threads, fill=7):
    G = len(indptr) - 1
    s = np.full(G, fill, np.float32)
    q = np.full(G, fill, np.float32)
    assert vs.clipped_sum_csc(data, indices, indptr, mask, clip, s, q, threads) is None
    return s, q


def assert_same(got, want):
    for a, b in zip(got, want):
        np.testing.assert_array_equal(bits(a), bits(b))


# ---------------------------------------------------------------------------
# Module shape


def test_functions_and_variants(vs, level):
    assert importlib.import_module(f"kelvo.{level}.varsel") is vs
    keys = [f"{WORDS[v]}|{WORDS[i]}" for v, i in TYPE_PAIRS]
    for name in FUNCTIONS:
        fn = getattr(vs, name)
        assert list(fn.__signatures__) == keys
        for v, i in TYPE_PAIRS:
            q = f"{name}[const {WORDS[v]}[::1],const {WORDS[i]}[::1],const {WORDS[i]}[::1]]"
            assert fn[WORDS[v], WORDS[i]].__qualname__ == q
            assert fn[f"{WORDS[v]}|{WORDS[i]}"] is fn.__signatures__[f"{WORDS[v]}|{WORDS[i]}"]
    assert vs.gene_mean_and_variance_csr["float|long long"] is vs.gene_mean_and_variance_csr.__signatures__[
        "float|long long"]


# ---------------------------------------------------------------------------
# All variants and thread counts against the reference


@pytest.mark.parametrize("vt,it", TYPE_PAIRS, ids=PAIR_IDS)
def test_matches_reference(vs, vt, it):
    rng = np.random.default_rng(VALUE_TYPES.index(vt) * 2 + INDEX_TYPES.index(it))
    n_rows, G = 60, 17
    data, indices, indptr = random_csr(rng, n_rows, G, vt, it)
    c_data, c_indices, c_indptr = to_csc(data, indices, indptr, G)
    sel = rng.integers(0, n_rows, 25).astype(np.int64)
    sel[:3] = sel[3]  # a row listed several times
    mask = (rng.random(n_rows) < 0.5).astype(np.uint8) * rng.choice([1, 2, 255], n_rows).astype(np.uint8)
    clip = np.float32(rng.random(G) * 20)
    clip[0], clip[1], clip[2] = np.inf, np.nan, -1.0
    mask_rows = [r for r in range(n_rows) if mask[r]]

    all_pairs = csr_pairs(data, indices, indptr, range(n_rows))
    sel_pairs = csr_pairs(data, indices, indptr, sel)
    want_mv_all = ref_mean_var(all_pairs, G, n_rows)
    want_mv_sel = ref_mean_var(sel_pairs, G, len(sel))
    masked_pairs = csc_pairs(c_data, c_indices, c_indptr, mask, G)
    want_mv_mask = ref_mean_var(masked_pairs, G, len(mask_rows))
    assert sorted(masked_pairs) == sorted(csr_pairs(data, indices, indptr, mask_rows))
    want_clip_all = ref_clipped(all_pairs, clip)
    want_clip_sel = ref_clipped(sel_pairs, clip)
    want_clip_mask = ref_clipped(masked_pairs, clip)

    for threads in THREADS:
        for sel_arg in (None, np.array([], np.int64)):
            assert_same(run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, sel_arg, n_rows, G, threads),
                        want_mv_all)
            assert_same(run_clip_csr(vs, data, indices, indptr, n_rows, G, sel_arg, clip, threads), want_clip_all)
        assert_same(run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, sel, len(sel), G, threads),
                    want_mv_sel)
        assert_same(run_clip_csr(vs, data, indices, indptr, len(sel), G, sel, clip, threads), want_clip_sel)
        for mask_arg in (None, np.ones(n_rows, np.bool_)):
            assert_same(run_mv(vs.gene_mean_and_variance_csc, c_data, c_indices, c_indptr, mask_arg, n_rows, G,
                               threads), want_mv_all)
            assert_same(run_clip_csc(vs, c_data, c_indices, c_indptr, mask_arg, clip, threads), want_clip_all)
        assert_same(run_mv(vs.gene_mean_and_variance_csc, c_data, c_indices, c_indptr, mask, len(mask_rows), G,
                           threads), want_mv_mask)
        assert_same(run_clip_csc(vs, c_data, c_indices, c_indptr, mask.view(np.int8), clip, threads),
                    want_clip_mask)


def test_many_genes_and_skewed_rows(vs):
    """Larger matrix with long and empty rows: every thread count gives the
    same bits on both forms, and the two forms agree."""
    rng = np.random.default_rng(7)
    lengths = np.array([0, 0, 700, 1, 0, 3, 1200, 0, 2] * 40)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    G = 500
    nnz = int(indptr[-1])
    indices = rng.integers(0, G, nnz).astype(np.int64)
    data = rng.integers(0, 50, nnz).astype(np.float32)
    n_rows = len(lengths)
    c = to_csc(data, indices, indptr, G)
    clip = np.float32(rng.random(G) * 40)
    first = None
    for threads in (1, 2, 5, 8, 64):
        got = (run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, None, n_rows, G, threads)
               + run_clip_csr(vs, data, indices, indptr, n_rows, G, None, clip, threads))
        got_c = (run_mv(vs.gene_mean_and_variance_csc, c[0], c[1], c[2], None, n_rows, G, threads)
                 + run_clip_csc(vs, c[0], c[1], c[2], None, clip, threads))
        assert_same(got, got_c)
        if first is None:
            first = got
            # against float64 NumPy statistics over the stored entries
            S = np.bincount(indices, weights=data, minlength=G)
            Q = np.bincount(indices, weights=data.astype(np.float64) ** 2, minlength=G)
            np.testing.assert_allclose(got[0], S / n_rows, rtol=1e-6)
            np.testing.assert_allclose(got[1], (n_rows * Q - S * S) / (n_rows * (n_rows - 1)), rtol=1e-5)
            np.testing.assert_array_equal(got[2], np.bincount(indices, minlength=G))
            clipped = np.minimum(data, clip[indices]).astype(np.float64)
            np.testing.assert_allclose(got[3], np.bincount(indices, weights=clipped, minlength=G), rtol=1e-5)
            np.testing.assert_allclose(got[4], np.bincount(indices, weights=clipped ** 2, minlength=G), rtol=1e-5)
        assert_same(got, first)


@pytest.mark.parametrize("vt,it", [(np.float32, np.int32), (np.int64, np.int64)])
def test_work_split_over_many_threads(vs, vt, it):
    """Enough stored entries that every kernel spreads them over several
    threads (small inputs run on one): rows of skewed lengths, empty rows, a
    scattered selection listing rows twice, a cell mask, values past the
    small-count range.  Every thread count gives the bits of the integer
    model."""
    rng = np.random.default_rng(31)
    R, G = 3000, 40
    lengths = rng.integers(0, 800, R)
    lengths[rng.random(R) < 0.2] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(it)
    E = int(indptr[-1])
    assert E > 8 * (1 << 16)
    indices = rng.integers(0, G, E).astype(it)
    vals = rng.geometric(0.3, E)
    vals[rng.random(E) < 0.02] = 300_000
    data = vals.astype(vt)
    rows = np.repeat(np.arange(R), lengths)
    sel = rng.choice(R, 2000, replace=False).astype(np.int64)
    sel[:100] = sel[100:200]  # rows listed twice
    mask = (rng.random(R) < 0.4).astype(np.uint8)
    clip = np.float32(rng.random(G) * 30 + 0.5)
    c_data, c_indices, c_indptr = to_csc(data, indices, indptr, G)

    def model(weight, n):  # per-entry multiplicity, cells -> exact statistics and clipped sums
        w = weight.astype(np.float64)
        S = np.bincount(indices, w * vals, G).astype(np.uint64)
        Q = np.bincount(indices, w * vals.astype(np.float64) ** 2, G).astype(np.uint64)
        C = np.bincount(indices, w, G).astype(np.uint32)
        above = vals.astype(np.float32) > clip[indices]
        N = np.bincount(indices, w * above, G).astype(np.int64)
        Sk = np.bincount(indices, w * ~above * vals, G).astype(np.uint64)
        Qk = np.bincount(indices, w * ~above * vals.astype(np.float64) ** 2, G).astype(np.uint64)
        mv = [np.zeros(G, np.float32), np.zeros(G, np.float32), C]
        cl = [np.zeros(G, np.float32), np.zeros(G, np.float32)]
        for g in range(G):
            mv[0][g], mv[1][g] = mean_var_of(int(S[g]), int(Q[g]), n)
            cl[0][g], cl[1][g] = clipped_of(int(N[g]), int(Sk[g]), int(Qk[g]), clip[g])
        return mv, cl

    n_mask = int(mask.sum())
    mv_all, cl_all = model(np.ones(E), R)
    mv_sel, cl_sel = model(np.bincount(sel, minlength=R)[rows], len(sel))
    mv_mask, cl_mask = model(mask[rows], n_mask)
    for threads in (1, 2, 3, 8):
        assert_same(run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, None, R, G, threads), mv_all)
        assert_same(run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, sel, len(sel), G, threads), mv_sel)
        assert_same(run_clip_csr(vs, data, indices, indptr, R, G, None, clip, threads), cl_all)
        assert_same(run_clip_csr(vs, data, indices, indptr, len(sel), G, sel, clip, threads), cl_sel)
        assert_same(run_mv(vs.gene_mean_and_variance_csc, c_data, c_indices, c_indptr, None, R, G, threads), mv_all)
        assert_same(run_mv(vs.gene_mean_and_variance_csc, c_data, c_indices, c_indptr, mask, n_mask, G, threads),
                    mv_mask)
        assert_same(run_clip_csc(vs, c_data, c_indices, c_indptr, None, clip, threads), cl_all)
        assert_same(run_clip_csc(vs, c_data, c_indices, c_indptr, mask, clip, threads), cl_mask)


def test_long_runs_of_small_counts(vs):
    """More than 2**23 values near 2**16 in one worker's share, most of them
    in one gene: sums, squares and counts stay exact."""
    rng = np.random.default_rng(8)
    E = (1 << 23) + 200_000
    G = 3
    indices = rng.choice(np.array([0, 1, 2], np.int32), E, p=[0.9, 0.09, 0.01]).astype(np.int32)
    data = rng.integers(60000, 65536, E).astype(np.int32)
    data[::100_003] = 70000  # some blocks take the one-at-a-time route
    S = np.array([int(np.sum(data[indices == g], dtype=np.int64)) for g in range(G)], dtype=object)
    Q = [int(np.sum(data[indices == g].astype(np.int64) ** 2, dtype=np.uint64)) for g in range(G)]
    C = np.bincount(indices, minlength=G)
    indptr = np.array([0, E], np.int32)
    for threads in (1, 2):
        m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, None, E, G, threads)
        np.testing.assert_array_equal(c, C)
        for g in range(G):
            want = mean_var_of(int(S[g]) & M64, Q[g] & M64, E)
            assert bits(m[g]) == bits(want[0]) and bits(v[g]) == bits(want[1])
    m2, v2, c2 = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, np.array([0], np.int64), 1, G, 1)
    np.testing.assert_array_equal(c2, C)
    assert [bits(x) for x in m2] == [bits(f32(int(S[g]))) for g in range(G)]


# Gene limits on every edge of the integer threshold that small values are
# compared with (the smallest v whose float32 image lies above the limit).
EDGE_LIMITS = [-np.inf, -1.0, -0.0, 0.0, 0.5, 1.0, 2.99, 127.0, 254.0, 254.5, 255.0, 255.5, 256.0, np.inf, np.nan,
               3e38]


@pytest.mark.parametrize("vt", [np.float32, np.float64, np.int32, np.uint32])
def test_packed_words_cross_their_guards(vs, vt):
    """Long runs of small values in two genes carry every packed field past
    its guard many times (values 255: squares, values, tallies; values 1:
    counts), beside values at the edge of the packed route (255, 255.5, 256)
    in blocks that mix both routes, rows of every length (tails below 8) and
    clip limits on every edge of the small-value threshold: statistics and
    clipped sums stay exact at every thread count."""
    rng = np.random.default_rng(12)
    G = 2 + len(EDGE_LIMITS)
    E = 120_000
    genes = rng.choice(G, E, p=np.r_[0.3, 0.3, np.full(G - 2, 0.4 / (G - 2))]).astype(np.int32)
    vals = rng.integers(0, 257, E)
    vals[genes == 0] = np.where(rng.random(int(np.sum(genes == 0))) < 0.97, 255, 256)
    vals[genes == 1] = rng.random(int(np.sum(genes == 1))) < 0.9
    if np.dtype(vt).kind == "f":
        data = (vals + np.where(rng.random(E) < 0.3, 0.5, 0.0)).astype(vt)
    else:
        data = vals.astype(vt)
    lengths = rng.integers(0, 24, E // 6)
    lengths = lengths[np.cumsum(lengths) <= E]
    lengths[-1] += E - lengths.sum()
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    R = len(lengths)
    clip = np.array([1e9, 100.0] + EDGE_LIMITS, np.float32)

    S = np.bincount(genes, weights=vals, minlength=G).astype(np.int64)
    Q = np.bincount(genes, weights=vals.astype(np.float64) ** 2, minlength=G).astype(np.int64)
    C = np.bincount(genes, minlength=G)
    above = vals.astype(np.float32) > clip[genes]
    kept = ~above
    N = np.bincount(genes[above], minlength=G)
    Sk = np.bincount(genes[kept], weights=vals[kept], minlength=G).astype(np.int64)
    Qk = np.bincount(genes[kept], weights=vals[kept].astype(np.float64) ** 2, minlength=G).astype(np.int64)
    want_mv = [np.zeros(G, np.float32), np.zeros(G, np.float32), C.astype(np.uint32)]
    want_clip = [np.zeros(G, np.float32), np.zeros(G, np.float32)]
    for g in range(G):
        want_mv[0][g], want_mv[1][g] = mean_var_of(int(S[g]), int(Q[g]), R)
        want_clip[0][g], want_clip[1][g] = clipped_of(int(N[g]), int(Sk[g]), int(Qk[g]), clip[g])
    order = rng.permutation(R).astype(np.int64)
    for threads in (1, 3, 8):
        for sel in (None, order):
            assert_same(run_mv(vs.gene_mean_and_variance_csr, data, genes, indptr, sel, R, G, threads), want_mv)
            assert_same(run_clip_csr(vs, data, genes, indptr, R, G, sel, clip, threads), want_clip)


# ---------------------------------------------------------------------------
# Hand-checked cases


def one_gene(vs, values, vt, n, fn="mv", clip=np.float32(3e38), threads=1):
    """Statistics of the values as the entries of gene 0 in one row each,
    n the number of cells; both forms must agree."""
    k = len(values)
    data = np.array(values, dtype=vt)
    indptr = np.arange(k + 1, dtype=np.int32)
    zeros = np.zeros(k, np.int32)
    c_indptr = np.array([0, k], np.int32)
    c_indices = np.arange(k, dtype=np.int32)
    if fn == "mv":
        r = run_mv(vs.gene_mean_and_variance_csr, data, zeros, indptr, None, n, 1, threads)
        c = run_mv(vs.gene_mean_and_variance_csc, data, c_indices, c_indptr, None, n, 1, threads)
    else:
        clip = np.array([clip], np.float32)
        r = run_clip_csr(vs, data, zeros, indptr, k, 1, None, clip, threads)
        c = run_clip_csc(vs, data, c_indices, c_indptr, None, clip, threads)
    assert_same(r, c)
    return tuple(x[0] for x in r)


@pytest.mark.parametrize(
    "values,vt,S,Q",
    [
        ([2.9], np.float32, 2, 4),
        ([0.5, -0.5, -0.0], np.float64, 0, 0),
        ([-1.0], np.float32, M64, 1),
        ([-1.5], np.float64, M64, 1),
        ([np.nan], np.float32, TWO63, 0),
        ([np.inf], np.float64, TWO63, 0),
        ([-np.inf, 2.0**70], np.float32, 0, 0),  # 2**63 + 2**63 wraps to 0
        ([2.0**63 + 2.0**40], np.float64, TWO63 + 2**40, 0),
        ([-(2.0**63)], np.float64, TWO63, 0),
        ([-1], np.int32, M64, 1),
        ([-3], np.int32, M64 - 2, 9),
        ([4294967295], np.uint32, 4294967295, (4294967295**2) & M64),
        ([2**32], np.int64, 2**32, 0),
        ([2**64 - 2, 2**64 - 2], np.uint64, M64 - 3, 8),
    ],
)
def test_stored_value_conversion(vs, values, vt, S, Q):
    assert sum(acc_values(np.array(values, dtype=vt))) & M64 == S
    for n in (2, 5):
        got = one_gene(vs, values, vt, n)
        want = mean_var_of(S, Q, n)
        assert bits(got[0]) == bits(want[0]) and bits(got[1]) == bits(want[1])
        assert got[2] == len(values)


@pytest.mark.parametrize(
    "values,vt,n,mean,var",
    [
        ([], np.float32, 1, 0.0, np.nan),  # no entries, N = 1
        ([3.0], np.float32, 1, 3.0, np.nan),  # Q = S**2
        ([1, 2], np.int32, 1, 3.0, -np.inf),  # Q = 5 < S**2 = 9
        ([2, 2], np.int32, 1, 4.0, -np.inf),
        ([1, 1], np.uint32, 1, 2.0, -np.inf),
        ([5], np.float64, 0, np.inf, -np.inf),  # N = 0: both factors +inf
        ([], np.int64, 0, np.nan, np.nan),
        ([], np.int64, 2, 0.0, 0.0),
        ([0, 0, 3], np.int32, 3, 1.0, 3.0),  # explicit zeros count in nonzero_count
    ],
)
def test_worked_mean_and_variance(vs, values, vt, n, mean, var):
    m, v, c = one_gene(vs, values, vt, n)
    assert c == len(values)
    np.testing.assert_equal(m, np.float32(mean))
    np.testing.assert_equal(v, np.float32(var))


def test_variance_is_not_clamped(vs):
    # var = float32((Q N - S^2) * float32(1/(N (N-1)))) may fall below 0
    for vals in ([16777217, 16777217, 3], [2**26 + 1] * 3, [10**8 + 1, 10**8, 10**8 + 2]):
        n = len(vals)
        S, Q = sum(vals), sum(v * v for v in vals)
        want = mean_var_of(S, Q, n)
        m, v, c = one_gene(vs, vals, np.int64, n)
        assert bits(v) == bits(want[1])
    m, v, c = one_gene(vs, [7, 7, 7, 7, 7, 7, 7], np.float32, 7)
    assert v == 0.0
    # rounding leaves a negative variance, which is kept
    for vt in (np.int64, np.uint32, np.float64):
        m, v, c = one_gene(vs, [1616055179, 1616055181, 1616055180], vt, 3)
        assert v == np.float32(-682.6667) and v < 0


@pytest.mark.parametrize(
    "values,vt,clip,want_sum,want_sq",
    [
        ([5], np.int32, 5.0, 5.0, 25.0),  # equal to the limit: summed
        ([2**24 + 1], np.uint32, 2.0**24, 2.0**24, 2.0**48 + 2.0**25),  # summed: s2 = (2^24+1)^2
        ([2**60 + 2**36 + 1], np.uint64, 2.0**60, 2.0**60, 2.0**120),  # f32 value 2^60+2^37 > limit
        ([2.9, -0.5], np.float32, 2.0, 2.0, 4.0),
        ([-1.5], np.float64, 2.0, 2.0, 4.0),  # 2^64 - 1 -> f32 2^64 above the limit
        ([-1], np.int32, 2.0, 2.0, 4.0),
        ([np.nan], np.float32, 1e10, 1e10, np.float32(1e10) * np.float32(1e10)),  # 2^63 above 1e10
        ([np.nan], np.float32, 1e30, 2.0**63, 0.0),  # summed under a limit above 2^63
        ([np.inf], np.float64, 2.0**63, 2.0**63, 0.0),  # summed: 2^63, square wraps to 0
        ([2**32], np.int64, 2.0**32, 2.0**32, 0.0),
        ([1, 2, 3], np.int32, np.nan, np.nan, np.nan),
        ([1, 2, 3], np.int32, np.inf, np.nan, np.nan),
        ([1, 2, 3], np.int32, -np.inf, -np.inf, np.inf),
        ([0, 4], np.int32, -2.0, -4.0, 8.0),  # negative limit: even a zero counts
        ([], np.int32, -2.0, 0.0, 0.0),  # +0.0, not -0.0
        ([], np.int32, -np.inf, np.nan, np.nan),
        ([1, 1, 1, 1, 1], np.int32, 0.2, 1.0, np.float32(0.2)),
        ([5, 5, 5, 5, 5, 5, 5, 1], np.int32, 1.1, 8.700001, 9.47),
        ([1, 5, 2], np.int32, 4.0, 7.0, 21.0),
    ],
)
def test_worked_clipped_sums(vs, values, vt, clip, want_sum, want_sq):
    s, q = one_gene(vs, values, vt, None, fn="clip", clip=clip)
    for got, want in ((s, want_sum), (q, want_sq)):
        if np.isnan(want):
            assert np.isnan(got)
        else:
            assert bits(got) == bits(np.float32(want))


def test_masked_column_cases(vs):
    """Column 1, 5, 2 with limit 4; a zero mask byte for the cell of the 1."""
    data = np.array([1, 5, 2], np.int64)
    indices = np.array([0, 1, 2], np.int64)
    indptr = np.array([0, 3], np.int64)
    clip = np.array([4.0], np.float32)
    for mask, want in ((np.array([0, 1, 1], np.uint8), (6.0, 20.0)),
                       (np.array([True, True, True]), (7.0, 21.0)),
                       (np.array([0, 0, 0], np.int8), (0.0, 0.0)),
                       (np.array([255, 1, 1], np.uint8), (7.0, 21.0))):
        for threads in (1, 2):
            s, q = run_clip_csc(vs, data, indices, indptr, mask, clip, threads)
            assert (s[0], q[0]) == want
    # gene statistics with a mask of zeros: zero counts, zero sums
    m, v, c = run_mv(vs.gene_mean_and_variance_csc, data, indices, indptr, np.zeros(3, np.uint8), 3, 1, 1)
    assert (m[0], v[0], c[0]) == (0.0, 0.0, 0)


def test_low_32_bits_of_numbers(vs):
    # an int64 gene number 2**32 + 5 is gene 5; a selected row 2**32 + 1 is row 1
    data = np.array([3, 4, 6], np.int32)
    indices = np.array([2**32 + 5, 1, 5], np.int64)
    indptr = np.array([0, 1, 3], np.int64)
    sel = np.array([2**32 + 1, 0], np.int64)
    for threads in (1, 2):
        m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, sel, 2, 6, threads)
        np.testing.assert_array_equal(c, [0, 1, 0, 0, 0, 2])
        assert m[5] == np.float32(9) * np.float32(0.5)
        s, q = run_clip_csr(vs, data, indices, indptr, 2, 6, sel, np.full(6, 100, np.float32), threads)
        assert (s[5], q[5], s[1], q[1]) == (9.0, 45.0, 4.0, 16.0)
    # clipped compressed-column sums take cell numbers by their low 32 bits
    s, q = run_clip_csc(vs, data, np.array([2**32 + 1, 0, 1], np.int64), np.array([0, 3], np.int64),
                        np.array([0, 1], np.uint8), np.array([100], np.float32), 1)
    assert (s[0], q[0]) == (9.0, 45.0)
    # while the gene statistics take them at full width
    with pytest.raises(ValueError, match=r"indices\[0\] = 4294967297 is out of range for cell_mask \(2 cells\)"):
        run_mv(vs.gene_mean_and_variance_csc, data, np.array([2**32 + 1, 0, 1], np.int64),
               np.array([0, 3], np.int64), np.array([0, 1], np.uint8), 2, 1, 1)


def test_selection_repeats_and_equivalence(vs):
    rng = np.random.default_rng(3)
    data, indices, indptr = random_csr(rng, 30, 9, np.float32, np.int32, special_rate=0)
    every = np.arange(30, dtype=np.int64)
    for threads in (1, 4):
        # no selection equals a selection of every row once
        a = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, None, 30, 9, threads)
        b = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, every[::-1].copy(), 30, 9, threads)
        assert_same(a, b)
        clip = np.full(9, 10, np.float32)
        a = run_clip_csr(vs, data, indices, indptr, 30, 9, None, clip, threads)
        b = run_clip_csr(vs, data, indices, indptr, 30, 9, rng.permutation(every), clip, threads)
        assert_same(a, b)
        # a row listed twice counts twice
        twice = np.array([4, 4], np.int64)
        m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, twice, 2, 9, threads)
        once = np.bincount(indices[indptr[4]:indptr[5]], minlength=9)
        np.testing.assert_array_equal(c, 2 * once)


def test_csr_mean_variance_without_selection_ignores_indptr(vs):
    data = np.array([1, 2, 3, 4], np.int32)
    indices = np.array([0, 1, 0, 1], np.int32)
    for indptr in (None, np.array([0, 9, -3], np.int32)):
        for threads in (1, 3):
            m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, None, 4, 2, threads)
            np.testing.assert_array_equal(m, [1.0, 1.5])
            np.testing.assert_array_equal(c, [2, 2])


def test_clipped_csr_visits(vs):
    """Without a selection the single-thread path sums rows 0..num_cells-1 and
    the parallel path every row; with one, the parallel path visits the first
    num_cells positions and the single-thread path all of them."""
    data = np.array([1, 2, 4], np.int32)
    indices = np.zeros(3, np.int32)
    indptr = np.array([0, 1, 2, 3], np.int32)
    clip = np.array([100], np.float32)
    s, _ = run_clip_csr(vs, data, indices, indptr, 1, 1, None, clip, 8)  # T = 1
    assert s[0] == 1.0
    s, _ = run_clip_csr(vs, data, indices, indptr, 2, 1, None, clip, 8)  # T = 2: all rows
    assert s[0] == 7.0
    sel = np.array([0, 1, 2], np.int64)
    s, _ = run_clip_csr(vs, data, indices, indptr, 1, 1, sel, clip, 8)
    assert s[0] == 7.0
    s, _ = run_clip_csr(vs, data, indices, indptr, 2, 1, sel, clip, 8)
    assert s[0] == 3.0
    # rows without entries on the parallel path: outputs of zero totals under the gene's own limit
    s, q = run_clip_csr(vs, data[:0], indices[:0], np.array([0, 0, 0], np.int32), 2, 1, None,
                        np.array([np.nan], np.float32), 4)
    assert np.isnan(s[0]) and np.isnan(q[0])
    # num_cells = 0 without a selection: no row, outputs of zero totals
    s, q = run_clip_csr(vs, data, indices, None, 0, 1, None, np.array([-3.0], np.float32), 4)
    assert bits(s[0]) == bits(np.float32(0.0)) and bits(q[0]) == bits(np.float32(0.0))


@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("shift", [1, -1])
@pytest.mark.parametrize("which", ["batch_counts_sum", "squared_batch_counts_sum"])
def test_clipped_outputs_overlapping_limits(vs, form, threads, shift, which):
    """An output that shares memory with clip_val (shifted by one gene either
    way) gets the sums under the limits as they were on entry."""
    rng = np.random.default_rng(11)
    G, n = 40, 60
    data, indices, indptr = random_csr(rng, n, G, np.float32, np.int32, special_rate=0)
    clip = rng.choice(np.array([0.5, 3, 9, 20, 40], np.float32), G)
    if form == "csr":
        call = lambda c, s, q: vs.clipped_sum_csr(data, indices, indptr, n, G, None, c, s, q, threads)
    else:
        c_data, c_indices, c_indptr = to_csc(data, indices, indptr, G)
        call = lambda c, s, q: vs.clipped_sum_csc(c_data, c_indices, c_indptr, None, c, s, q, threads)
    want_s, want_q = np.zeros(G, np.float32), np.zeros(G, np.float32)
    call(clip.copy(), want_s, want_q)
    buf = np.zeros(G + 1, np.float32)
    lim, out = (buf[:G], buf[1:]) if shift == 1 else (buf[1:], buf[:G])
    lim[:] = clip
    other = np.zeros(G, np.float32)
    s, q = (out, other) if which == "batch_counts_sum" else (other, out)
    call(lim, s, q)
    assert_same((s, q), (want_s, want_q))


# ---------------------------------------------------------------------------
# Zero genes, nonzero_count tails, thread-count corners


def test_no_genes(vs):
    e32 = np.array([], np.int32)
    d = np.array([], np.float32)
    out = np.full(2, 7, np.float32)
    cnt = np.full(2, 7, np.uint32)
    sel = np.array([0, 0, 0], np.int64)
    indptr = np.array([0, 0], np.int32)
    for threads in (0, 1):
        with pytest.raises(ValueError, match="NULL pointer"):
            vs.gene_mean_and_variance_csr(d, e32, indptr, sel, 3, 0, out, out, cnt, threads)
        with pytest.raises(ValueError, match="NULL pointer"):
            vs.clipped_sum_csr(d, e32, indptr, 3, 0, sel, None, out, out, threads)
    for threads in (0, 1, 5):
        with pytest.raises(ValueError, match="NULL pointer"):
            vs.gene_mean_and_variance_csc(d, e32, np.array([0], np.int32), None, 3, 0, out, out, cnt, threads)
        with pytest.raises(ValueError, match="NULL pointer"):
            vs.clipped_sum_csc(d, e32, np.array([0], np.int32), None, None, out, out, threads)
    # the compressed-row parallel paths return without writing anything
    for threads in (2, 9):
        assert vs.gene_mean_and_variance_csr(d, e32, indptr, sel, 3, 0, out, out, cnt, threads) is None
        assert vs.clipped_sum_csr(d, e32, indptr, 3, 0, sel, None, out, out, threads) is None
        assert vs.clipped_sum_csr(d, e32, np.zeros(4, np.int32), 3, 0, None, None, out, out, threads) is None
    assert (out == 7).all() and (cnt == 7).all()


@pytest.mark.parametrize("fn", ["gene_mean_and_variance_csc", "clipped_sum_csc"])
@pytest.mark.parametrize("indptr", [None, np.array([], np.int64)], ids=["None", "empty"])
@pytest.mark.parametrize("threads", [0, 1, 4])
def test_csc_empty_indptr_refused(vs, fn, indptr, threads):
    e = np.array([], np.int64)
    d = np.array([], np.float64)
    out = np.full(2, 7, np.float32)
    if fn == "clipped_sum_csc":
        call = lambda: vs.clipped_sum_csc(d, e, indptr, None, out, out, out, threads)  # noqa: E731
    else:
        call = lambda: vs.gene_mean_and_variance_csc(d, e, indptr, None, 2, 1, out, out,  # noqa: E731
                                                     np.zeros(2, np.uint32), threads)
    with pytest.raises(ValueError, match="indptr is empty"):
        call()
    assert (out == 7).all()


def test_csc_mean_variance_visits_exactly_g_columns(vs):
    data = np.array([1, 2, 3, 4, 5], np.int32)
    indices = np.array([0, 1, 0, 1, 0], np.int32)
    # three columns in indptr, the last one with offsets that run wild
    indptr = np.array([0, 2, 4, 1, 999], np.int32)
    for threads in (1, 2, 8):
        m, v, c = run_mv(vs.gene_mean_and_variance_csc, data, indices, indptr, None, 2, 2, threads, out_len=4)
        np.testing.assert_array_equal(c, [2, 2, 7, 7])  # the tail is left alone
        np.testing.assert_array_equal(m[:2], [1.5, 3.5])
        np.testing.assert_array_equal(m[2:], [7, 7])
    with pytest.raises(ValueError, match="indptr holds 3 elements, fewer than the 4"):
        run_mv(vs.gene_mean_and_variance_csc, data, indices, indptr[:3], None, 2, 3, 2)


def test_nonzero_count_tail(vs):
    """The single-thread path zeroes nonzero_count past G, the parallel path
    leaves it; mean and var past G are never touched."""
    data = np.array([1, 2, 3], np.float32)
    indices = np.array([0, 1, 0], np.int64)
    indptr = np.array([0, 2, 3], np.int64)
    m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, None, 2, 2, 1, out_len=5)
    np.testing.assert_array_equal(c, [2, 1, 0, 0, 0])
    np.testing.assert_array_equal(m[2:], 7)
    m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, None, 2, 2, 3, out_len=5)
    np.testing.assert_array_equal(c, [2, 1, 7, 7, 7])
    np.testing.assert_array_equal(m[2:], 7)


def test_selection_with_zero_cells(vs):
    data = np.array([1, 2], np.int32)
    indices = np.array([0, 1], np.int32)
    indptr = np.array([0, 1, 2], np.int32)
    m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, np.array([0], np.int64), 0, 2, 8)
    assert np.isnan(m).all() and np.isnan(v).all() and (c == 0).all()


# ---------------------------------------------------------------------------
# Hostile input: out-of-range numbers, bad offsets, short arrays


def matrix(vt=np.float32, it=np.int32):
    data = np.array([1, 2, 3, 4, 5, 6], vt)
    indices = np.array([0, 2, 1, 2, 0, 1], it)
    indptr = np.array([0, 2, 4, 6], it)
    return data, indices, indptr


def all_calls(vs, data, indices, indptr, threads, G=3, sel=None, mask=None, clip=None, n=3, outs=None):
    """Calls of every function on one compressed matrix read both ways."""
    clip = np.full(G, 10, np.float32) if clip is None else clip
    o = outs if outs is not None else [np.full(G, 7, np.float32) for _ in range(4)] + [np.full(G, 7, np.uint32)]
    return [
        ("gene_mean_and_variance_csr",
         lambda: vs.gene_mean_and_variance_csr(data, indices, indptr, sel, n, G, o[0], o[1], o[4], threads)),
        ("clipped_sum_csr",
         lambda: vs.clipped_sum_csr(data, indices, indptr, n, G, sel, clip, o[2], o[3], threads)),
        ("gene_mean_and_variance_csc",
         lambda: vs.gene_mean_and_variance_csc(data, indices, indptr, mask, n, G, o[0], o[1], o[4], threads)),
        ("clipped_sum_csc", lambda: vs.clipped_sum_csc(data, indices, indptr, mask, clip, o[2], o[3], threads)),
    ], o


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("bad", [3, 7, -1, 2**31 - 1])
def test_gene_number_out_of_range(vs, threads, bad):
    data, indices, indptr = matrix()
    indices[3] = bad
    calls, outs = all_calls(vs, data, indices, indptr, threads)
    shown = bad & 0xFFFFFFFF
    for name, call in calls[:2]:
        with pytest.raises(ValueError, match=rf"indices\[3\] = {shown} is out of range for num_dataset_genes "
                                             rf"\(3 genes\)") as info:
            call()
        assert any(fr.name.endswith(f"varsel.{name}") for fr in traceback.extract_tb(info.value.__traceback__))
    # with a selection too, whatever row holds it
    sel = np.array([2, 1, 0], np.int64)
    calls, outs = all_calls(vs, data, indices, indptr, threads, sel=sel)
    for name, call in calls[:2]:
        with pytest.raises(ValueError, match="out of range for num_dataset_genes"):
            call()
    for o in outs:
        assert (o == 7).all()


def test_gene_check_in_long_rows(vs):
    """Rows long enough for the blocked loops: the first bad gene number of a
    block is named, and int64 gene numbers count by their low 32 bits."""
    rng = np.random.default_rng(4)
    G = 10
    for it in INDEX_TYPES:
        indices = rng.integers(0, G, 40).astype(it)
        if it == np.int64:
            indices += np.int64(2**32) * rng.integers(0, 3, 40)  # high bits do not matter
        data = rng.integers(0, 9, 40).astype(np.float32)
        indptr = np.array([0, 40], it)
        want = np.bincount(indices.astype(np.int64) & 0xFFFFFFFF, minlength=G)
        for threads in (1, 3):
            m, v, c = run_mv(vs.gene_mean_and_variance_csr, data, indices, indptr, np.array([0], np.int64), 1, G,
                             threads)
            np.testing.assert_array_equal(c, want)
        for pos in (0, 13, 31, 39):
            bad = indices.copy()
            bad[pos] = G + 5
            bad[pos + 1:] = -1
            for sel in (None, np.array([0], np.int64)):
                calls, outs = all_calls(vs, data, bad, indptr, 1, G=G, sel=sel, n=1)
                for name, call in calls[:2]:
                    with pytest.raises(ValueError, match=rf"indices\[{pos}\] = {G + 5} is out of range"):
                        call()
                for o in outs:
                    assert (o == 7).all()


def test_every_share_failing_raises_one_error(vs):
    """Each of many threads meets a bad gene number: one ValueError comes out,
    the outputs stay untouched, and the module keeps working."""
    rng = np.random.default_rng(1)
    data, indices, indptr = random_csr(rng, 4000, 50, np.float32, np.int64, special_rate=0)
    indices[::97] = 50
    sel = np.arange(4000, dtype=np.int64)
    for _ in range(5):
        for s in (None, sel):
            calls, outs = all_calls(vs, data, indices, indptr, 8, G=50, sel=s, n=4000)
            for name, call in calls[:2]:
                with pytest.raises(ValueError, match="out of range for num_dataset_genes"):
                    call()
            for o in outs:
                assert (o == 7).all()
    indices[::97] = 3
    calls, outs = all_calls(vs, data, indices, indptr, 8, G=50, n=4000)
    for name, call in calls[:2]:
        call()


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_cell_numbers_out_of_range(vs, threads):
    data, indices, indptr = matrix()
    for bad, shown in ((3, 3), (2**32 + 9, 9), (-1, 2**32 - 1)):
        sel = np.array([0, 1, bad], np.int64)
        calls, outs = all_calls(vs, data, indices, indptr, threads, sel=sel)
        for name, call in calls[:2]:
            with pytest.raises(ValueError, match=rf"cell_indices\[2\] = {shown} is out of range for the rows of "
                                                 r"indptr \(3 rows\)"):
                call()
        for o in outs:
            assert (o == 7).all()
    # compressed-column: a cell number past cell_mask
    mask = np.ones(2, np.uint8)
    calls, outs = all_calls(vs, data, indices, indptr, threads, mask=mask)
    for name, call in calls[2:]:
        with pytest.raises(ValueError, match=r"indices\[[13]\] = 2 is out of range for cell_mask \(2 cells\)"):
            call()
    for o in outs:
        assert (o == 7).all()


BAD_INDPTR = [
    (np.array([-1, 2, 4, 6]), r"indptr\[0\] = -1 is negative"),
    (np.array([0, 4, 2, 6]), r"indptr\[2\] = 2 is below indptr\[1\] = 4"),
    (np.array([0, 2, 4, 9]), r"indptr\[3\] = 9 runs past the 6 stored entries"),
    (np.array([0, 2, 2**31 - 1, 6]), r"indptr\[2\] = 2147483647 runs past"),
]


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("indptr,message", BAD_INDPTR)
def test_bad_offsets(vs, threads, indptr, message):
    data, indices, _ = matrix()
    sel = np.array([0, 1, 2], np.int64)
    for s in (sel, None):
        calls, outs = all_calls(vs, data, indices, indptr.astype(np.int32), threads, sel=s)
        for name, call in calls:
            if name == "gene_mean_and_variance_csr" and s is None:
                call()  # reads no offsets
                continue
            with pytest.raises(ValueError, match=message):
                call()
        for o in outs[2:4]:
            assert (o == 7).all()


@pytest.mark.parametrize("threads", [1, 2])
def test_short_arrays(vs, threads):
    data, indices, indptr = matrix()
    sel = np.array([0, 1, 2], np.int64)
    short_f = np.zeros(2, np.float32)
    # data shorter than the entries the offsets announce
    calls, outs = all_calls(vs, data[:5], indices, indptr, threads, sel=sel)
    for name, call in calls:
        with pytest.raises(ValueError, match="runs past the 5 stored entries of data"):
            call()
    calls, _ = all_calls(vs, data[:5], indices, indptr, threads)
    with pytest.raises(ValueError, match="data holds 5 elements, fewer than the 6 stored entries of indices"):
        calls[0][1]()
    # outputs and clip_val shorter than G
    for k in range(4):
        o = [np.zeros(3, np.float32) for _ in range(4)] + [np.zeros(3, np.uint32)]
        o[k] = short_f
        calls, _ = all_calls(vs, data, indices, indptr, threads, outs=o)
        for name, call in calls:
            uses = {0: ("gene_mean_and_variance_csr", "gene_mean_and_variance_csc"),
                    1: ("gene_mean_and_variance_csr", "gene_mean_and_variance_csc"),
                    2: ("clipped_sum_csr", "clipped_sum_csc"), 3: ("clipped_sum_csr", "clipped_sum_csc")}[k]
            if name in uses:
                with pytest.raises(ValueError, match="holds 2 elements, fewer than the 3"):
                    call()
    o = [np.zeros(3, np.float32) for _ in range(4)] + [np.zeros(2, np.uint32)]
    calls, _ = all_calls(vs, data, indices, indptr, threads, outs=o)
    for name, call in (calls[0], calls[2]):
        with pytest.raises(ValueError, match="nonzero_count holds 2 elements"):
            call()
    calls, _ = all_calls(vs, data, indices, indptr, threads, clip=short_f)
    for name, call in (calls[1], calls[3]):
        with pytest.raises(ValueError, match="clip_val holds 2 elements, fewer than the 3"):
            call()
    # a selection shorter than num_cells (parallel paths visit num_cells positions)
    if threads > 1:
        calls, _ = all_calls(vs, data, indices, indptr, threads, sel=sel[:2], n=3)
        for name, call in calls[:2]:
            with pytest.raises(ValueError, match="cell_indices holds 2 elements, fewer than the 3"):
                call()
    # num_cells rows past the offsets
    with pytest.raises(ValueError, match="indptr holds 4 elements, fewer than the 5"):
        vs.clipped_sum_csr(data, indices, indptr, 4, 3, None, np.ones(3, np.float32), np.zeros(3, np.float32),
                           np.zeros(3, np.float32), 1)


@pytest.mark.parametrize("num_cells,threads", [(4, 1), (4, 4), (2**32, 2**32 - 1), (2**64 - 1, 2)])
def test_clipped_csr_num_cells_past_the_rows(vs, num_cells, threads):
    """Without a selection num_cells counts rows of indptr: past them it is
    refused on every path before any share runs (the thread count is bounded
    by the rows read, not by num_cells)."""
    data, indices, indptr = matrix()
    s, q = np.full(3, 7, np.float32), np.full(3, 7, np.float32)
    need = min(num_cells + 1, 2**64 - 1)
    with pytest.raises(ValueError, match=f"^indptr holds 4 elements, fewer than the {need} offsets of the num_cells"):
        vs.clipped_sum_csr(data, indices, indptr, num_cells, 3, None, np.ones(3, np.float32), s, q, threads)
    assert (s == 7).all() and (q == 7).all()


# ---------------------------------------------------------------------------
# Argument binding


def test_argument_errors(vs):
    d = np.ones(2, np.float32)
    i32 = np.array([0, 1], np.int32)
    i64 = i32.astype(np.int64)
    f = np.zeros(2, np.float32)
    u = np.zeros(2, np.uint32)
    fn = vs.gene_mean_and_variance_csr
    with pytest.raises(TypeError, match="Expected at least 10 arguments, got 0"):
        fn()
    with pytest.raises(TypeError, match="Expected at least 10 arguments, got 1"):
        fn(d)
    with pytest.raises(TypeError, match="Expected at least 8 arguments, got 1"):
        vs.clipped_sum_csc(d)
    with pytest.raises(TypeError, match=r"gene_mean_and_variance_csr\(\) takes exactly 10 positional arguments "
                                        r"\(2 given\)"):
        fn(d, i32)
    with pytest.raises(TypeError, match=r"\(2 given\)"):
        vs.gene_mean_and_variance_csc(data=d, indices=i32, cell_mask=None, num_cells=2, num_dataset_genes=2,
                                      mean=f, var=f, nonzero_count=u, num_threads=1)
    for bad_d, bad_i in ((d.astype(np.float16), i32), (d, i32.astype(np.uint32)), ([1.0], i32),
                         (np.ones((1, 2), np.float32), i32)):
        with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
            fn(bad_d, bad_i, i32, None, 2, 2, f, f, u, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const int' but got 'long'"):
        fn(d, i32, i64, None, 2, 2, f, f, u, 1)
    with pytest.raises(ValueError, match="expected 'const long long' but got 'double'"):
        fn(d, i32, i32, np.zeros(1), 2, 2, f, f, u, 1)
    with pytest.raises(ValueError, match="expected 'float' but got 'double'"):
        fn(d, i32, i32, None, 2, 2, f.astype(np.float64), f, u, 1)
    with pytest.raises(ValueError, match="expected 'unsigned int' but got 'int'"):
        fn(d, i32, i32, None, 2, 2, f, f, u.astype(np.int32), 1)
    with pytest.raises(ValueError, match="expected 'char' but got 'int'"):
        vs.clipped_sum_csc(d, i32, i32, np.ones(2, np.int32), f, f, f, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned PY_LONG_LONG"):
        fn(d, i32, i32, None, -1, 2, f, f, u, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        fn(d, i32, i32, None, 2, 2, f, f, u, -1)
    with pytest.raises(OverflowError):
        fn(d, i32, i32, None, 2, 2**32, f, f, u, 1)
    with pytest.raises(TypeError, match="an integer is required"):
        fn(d, i32, i32, None, 2, 2, f, f, u, "4")
    # keywords, float and bool integers, read-only inputs
    ro = [a.copy() for a in (d, i32, np.array([0, 1, 2], np.int32))]
    for a in ro:
        a.flags.writeable = False
    assert fn(data=ro[0], indices=ro[1], indptr=ro[2], cell_indices=None, num_cells=2.9,
              num_dataset_genes=2, mean=f, var=f, nonzero_count=u, num_threads=True) is None
    np.testing.assert_array_equal(u, [1, 1])
    assert vs.gene_mean_and_variance_csr["double|int"] is not None
    with pytest.raises(ValueError, match=r"Buffer has wrong number of dimensions \(expected 1, got 2\)"):
        fn["double|int"](np.ones((1, 2)), i32, i32, None, 2, 2, f, f, u, 1)


@pytest.mark.parametrize("fn", ["gene_mean_and_variance_csc", "clipped_sum_csc"])
def test_cell_mask_is_requested_writable(vs, fn):
    data = np.ones(2, np.float32)
    indices = np.array([0, 1], np.int32)
    indptr = np.array([0, 1, 2], np.int32)
    f = np.zeros(2, np.float32)
    clip = np.ones(2, np.float32)
    for mask in (np.array([True, False]), np.array([1, 0], np.int8), np.array([3, 0], np.uint8)):
        for ro in (False, True):
            mask = mask.copy()
            mask.flags.writeable = not ro
            if fn == "clipped_sum_csc":
                call = lambda: vs.clipped_sum_csc(data, indices, indptr, mask, clip, f, f, 1)  # noqa: E731
            else:
                call = lambda: vs.gene_mean_and_variance_csc(data, indices, indptr, mask, 1, 2, f,  # noqa
                                                             np.zeros(2, np.float32), np.zeros(2, np.uint32), 1)
            if ro:
                with pytest.raises(ValueError, match="read-only"):
                    call()
            else:
                call()
                assert f[0] == 1.0 and f[1] == 0.0


# ---------------------------------------------------------------------------
# A racing writer, in a fresh interpreter (a fault there cannot end the run)

RACE_SCRIPT = """
import importlib, sys, threading, time
import numpy as np
level, name, seconds, itype = sys.argv[1], sys.argv[2], float(sys.argv[3]), np.dtype(sys.argv[4])
vs = importlib.import_module(f"kelvo.{level}.varsel")
rng = np.random.default_rng(0)
n, G, nnz = 20_000, 64, 4_000_000
indices = rng.integers(0, G, nnz).astype(itype)
data = rng.integers(1, 20, nnz).astype(np.float32)
indptr = np.linspace(0, nnz, n + 1).astype(itype)
a, b, c = np.zeros(G, np.float32), np.zeros(G, np.float32), np.zeros(G, np.uint32)
calls = {
    "clipped_sum_csr": lambda: vs.clipped_sum_csr(data, indices, indptr, n, G, None, np.full(G, 10, np.float32),
                                                  a, b, 4),
    "gene_mean_and_variance_csr": lambda: vs.gene_mean_and_variance_csr(data, indices, indptr, None, n, G, a, b,
                                                                        c, 4),
}
stop = []

def writer():  # one gene number in every block of 8 flips between valid and far out of range
    pos = np.arange(3, nnz, 8)
    while not stop:
        indices[pos] = 2**31 - 1
        indices[pos] = 1

t = threading.Thread(target=writer)
t.start()
end = time.time() + seconds
outcomes = set()
while time.time() < end:
    try:
        calls[name]()
        outcomes.add("ok")
    except ValueError:
        outcomes.add("ValueError")
stop.append(1)
t.join()
print(sorted(outcomes))
"""


@pytest.mark.parametrize("itype", ["int32", "int64"])
@pytest.mark.parametrize("name", ["clipped_sum_csr", "gene_mean_and_variance_csr"])
def test_gene_numbers_rewritten_during_the_call(level, name, itype):
    """Another thread rewrites gene numbers while the call runs without the
    interpreter lock: a number is used only as it was when checked, so the
    call returns or raises ValueError, never touches memory past its tables."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", RACE_SCRIPT, level, name, "1.5", itype], capture_output=True,
                          text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "ValueError" in proc.stdout  # the writer was seen


# ---------------------------------------------------------------------------
# Binding of corekit's entries, in a fresh interpreter

BIND_SCRIPT = """
import ctypes, importlib, sys, traceback
level, mode = sys.argv[1], sys.argv[2]
capi = importlib.import_module(f"kelvo.{level}.corekit").__capi__
get_name = ctypes.pythonapi.PyCapsule_GetName
get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

def attempt():
    try:
        m = importlib.import_module(f"kelvo.{level}.varsel")
    except Exception as exc:
        names = [fr.name for fr in traceback.extract_tb(exc.__traceback__)]
        print(type(exc).__name__, "|", exc, "|", f"init kelvo.{level}.varsel" in names)
    else:
        print("OK", m is importlib.import_module(f"kelvo.{level}.varsel"), sorted(
            n for n in dir(m) if not n.startswith("_")))

if mode == "missing":
    saved = capi.pop("get_thread_offset_int64")
    attempt()
    capi["get_thread_offset_int64"] = saved
else:
    saved = capi["get_thread_offset_int32"]
    name = get_name(saved)
    wrong = name.replace(b">  (", b"> (")  # kept alive: the capsule holds its address
    capi["get_thread_offset_int32"] = new(get_ptr(saved, name), wrong, None)
    attempt()
    capi["get_thread_offset_int32"] = saved
attempt()
"""

SIG = "std::pair<unsigned int,unsigned int>  (array_view, unsigned int const , unsigned int const )"


@pytest.mark.parametrize("mode", ["missing", "renamed"])
def test_binding_failures(level, mode):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", BIND_SCRIPT, level, mode], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    provider = f"kelvo.{level}.corekit"
    if mode == "missing":
        first = f"ImportError | {provider} does not export expected C function get_thread_offset_int64 | True"
    else:
        first = (f"TypeError | C function {provider}.get_thread_offset_int32 has wrong signature "
                 f"(expected {SIG}, got {SIG.replace('>  (', '> (')}) | True")
    assert proc.stdout.strip().splitlines() == [first, f"OK True {sorted(FUNCTIONS)}"]


# ---------------------------------------------------------------------------
# Fuzzing


def fuzz_calls(mod):
    rng = np.random.default_rng(5)
    calls = []
    for vt, it in ((np.float32, np.int32), (np.int64, np.int64), (np.uint32, np.int64), (np.float64, np.int32)):
        data, indices, indptr = random_csr(rng, 12, 6, vt, it, max_len=5, special_rate=0.2)
        c_data, c_indices, c_indptr = to_csc(data, indices, indptr, 6)
        sel = rng.integers(0, 12, 7).astype(np.int64)
        mask = (rng.random(12) < 0.6).astype(np.uint8)
        clip = np.float32(rng.random(6) * 20)

        def outs():
            return np.zeros(6, np.float32), np.zeros(6, np.float32), np.zeros(6, np.uint32)

        m, v, c = outs()
        calls.append(fuzzing.Call(mod.gene_mean_and_variance_csr, dict(
            data=data, indices=indices, indptr=indptr, cell_indices=sel, num_cells=7, num_dataset_genes=6,
            mean=m, var=v, nonzero_count=c, num_threads=3), outputs=("mean", "var", "nonzero_count")))
        m, v, c = outs()
        calls.append(fuzzing.Call(mod.gene_mean_and_variance_csr, dict(
            data=data, indices=indices, indptr=indptr, cell_indices=None, num_cells=12, num_dataset_genes=6,
            mean=m, var=v, nonzero_count=c, num_threads=2), outputs=("mean", "var", "nonzero_count")))
        m, v, c = outs()
        calls.append(fuzzing.Call(mod.gene_mean_and_variance_csc, dict(
            data=c_data, indices=c_indices, indptr=c_indptr, cell_mask=mask, num_cells=12, num_dataset_genes=6,
            mean=m, var=v, nonzero_count=c, num_threads=3), outputs=("mean", "var", "nonzero_count")))
        s, q, _ = outs()
        calls.append(fuzzing.Call(mod.clipped_sum_csr, dict(
            data=data, indices=indices, indptr=indptr, num_cells=7, num_dataset_genes=6, cell_indices=sel,
            clip_val=clip, batch_counts_sum=s, squared_batch_counts_sum=q, num_threads=4),
            outputs=("batch_counts_sum", "squared_batch_counts_sum")))
        s, q, _ = outs()
        calls.append(fuzzing.Call(mod.clipped_sum_csr, dict(
            data=data, indices=indices, indptr=indptr, num_cells=12, num_dataset_genes=6, cell_indices=None,
            clip_val=clip, batch_counts_sum=s, squared_batch_counts_sum=q, num_threads=1),
            outputs=("batch_counts_sum", "squared_batch_counts_sum")))
        s, q, _ = outs()
        calls.append(fuzzing.Call(mod.clipped_sum_csc, dict(
            data=c_data, indices=c_indices, indptr=c_indptr, cell_mask=mask, clip_val=clip,
            batch_counts_sum=s, squared_batch_counts_sum=q, num_threads=2),
            outputs=("batch_counts_sum", "squared_batch_counts_sum")))
    return calls


def test_fuzz(level):
    fuzzing.fuzz(fuzz_calls(load(level, "varsel")), seed=9, count=2000)


def test_fuzz_racing_writer(level):
    fuzzing.race(fuzz_calls(load(level, "varsel")), seed=9)
