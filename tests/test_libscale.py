"""Tests of libscale.calc_libscale against an independent step-by-step reference.

The reference below recomputes every factor with NumPy scalars in the
precision each step prescribes and calls the C library's log2f/log2/powf/
logf/expf through ctypes (the same functions the module calls), so results
are compared bit for bit.
"""
import ctypes
import ctypes.util
import importlib
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

# ---------------------------------------------------------------------------
# Reference

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("log2f", "logf", "expf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.log2.restype = ctypes.c_double
_libm.log2.argtypes = [ctypes.c_double]

F32 = np.float32
F64 = np.float64
X_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
L_TYPES = [np.int64, np.uint64, np.float32, np.float64]
WORD = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long",
        np.uint64: "unsigned long long", np.float32: "float", np.float64: "double"}
KEYS = [f"{WORD[x]}|{WORD[l]}" for x in X_TYPES for l in L_TYPES]


def log2f(x):
    return F32(_libm.log2f(float(x)))


def int_to_f32(v):
    """Python int -> nearest float32, ties to even, by integer arithmetic."""
    v = int(v)
    if v == 0:
        return F32(0.0)
    sign, a = (-1, -v) if v < 0 else (1, v)
    bits = a.bit_length()
    if bits <= 24:
        return F32(sign * a)
    shift = bits - 24
    q, r = divmod(a, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return F32(sign * float(q) * 2.0 ** shift)


def to_f32(v):
    if isinstance(v, (np.integer, int)):
        return int_to_f32(v)
    return F32(v)


def to_f64(v):
    if isinstance(v, (np.integer, int)):
        return F64(float(int(v)))  # Python rounds int -> float correctly
    return F64(v)


def is_zero(v):
    if isinstance(v, np.floating):
        return not (v < 0 or v > 0)
    return v == 0


def inverse(ls):
    if isinstance(ls, np.float32):
        return F32(1.0) / ls
    return F32(F64(1.0) / to_f64(ls))


def trim_window(n, trim):
    """Bounds (lo, hi) of the rank window: the trim count truncated to signed
    64 bits, NaN and out-of-range products giving -2**63."""
    product = F32(n) * F32(trim)
    if product >= -(2.0 ** 63) and product < 2.0 ** 63:
        lo = int(product)
    else:
        lo = -(2 ** 63)
    lo32 = lo % 2 ** 32
    return F32((lo32 + 1) % 2 ** 32), F32((n - lo32) % 2 ** 32)


def average_rank(keys):
    """Mean 1-based sorted position; a run takes in every key that does not
    compare ordered-and-unequal with its first key; NaN sorts last."""
    n = len(keys)
    order = np.argsort(keys, kind="stable")
    ranks = np.empty(n, F32)
    start = 0
    while start < n:
        v = keys[order[start]]
        end = start + 1
        while end < n and not (keys[order[end]] < v or keys[order[end]] > v):
            end += 1
        ranks[order[start:end]] = F32((start + end) * 0.5 + 0.5)
        start = end
    return ranks


def reference(X, logratio_trim, sum_trim, A_cutoff, ref_sample, library_size):
    """calc_libscale recomputed step by step; returns the float32 results."""
    with np.errstate(all="ignore"):
        return _reference(X, F32(logratio_trim), F32(sum_trim), F32(A_cutoff), ref_sample, library_size)


def _reference(X, lt, st, A, ref, ls):
    S, G = X.shape
    double_counts = X.dtype == np.float64
    double_sizes = ls.dtype == np.float64
    ref_size = to_f32(ls[ref])
    if double_sizes:
        inv_rel = [F32(F64(ref_size) / ls[i]) for i in range(S)]
    else:
        inv_rel = [ref_size / to_f32(ls[i]) for i in range(S)]
    inv_ref = inverse(ls[ref])
    if double_counts:
        lnr = [F32(_libm.log2(float(F64(inv_ref) * X[ref, j]))) for j in range(G)]
    else:
        lnr = [log2f(to_f32(X[ref, j]) * inv_ref) for j in range(G)]

    out = np.empty(S, F32)
    for i in range(S):
        inv_lib = inverse(ls[i])
        logR, absE, cnt, rcnt = [], [], [], []
        large = False
        for j in range(G):
            rc, c = X[ref, j], X[i, j]
            if is_zero(rc) or is_zero(c):
                continue
            if double_counts:
                lr = F32(_libm.log2(float(F64(F32(c)) / rc * F64(inv_rel[i]))))
                ae = F32((_libm.log2(float(F64(inv_lib) * c)) + float(lnr[j])) * 0.5)
            else:
                lr = log2f(to_f32(c) / to_f32(rc) * inv_rel[i])
                ae = (log2f(to_f32(c) * inv_lib) + lnr[j]) * F32(0.5)
            if ae > A:
                logR.append(lr)
                absE.append(ae)
                cnt.append(c)
                rcnt.append(rc)
                if abs(float(lr)) >= 1e-6:
                    large = True
        if not large:
            out[i] = 1.0
            continue
        n = len(logR)
        lo_l, hi_l = trim_window(n, lt)
        lo_s, hi_s = trim_window(n, st)
        r_l = average_rank(np.array(logR, F32))
        r_s = average_rank(np.array(absE, F32))
        total = float(inv_lib + inv_ref)
        num, tw = F32(0), F32(0)
        for k in range(n):
            if lo_l <= r_l[k] <= hi_l and lo_s <= r_s[k] <= hi_s:
                var = F32((1.0 / to_f64(rcnt[k]) + 1.0 / to_f64(cnt[k])) - total)
                num = num + logR[k] / var
                tw = tw + F32(1.0) / var
        f = F32(_libm.powf(2.0, float(num / tw)))
        out[i] = 1.0 if np.isnan(f) else f

    s = F32(0)
    for i in range(S):
        s = s + F32(_libm.logf(float(out[i])))
    scale = F32(_libm.expf(float((F32(-1.0) / F32(S)) * s)))
    for i in range(S):
        out[i] = scale * out[i]
    for i in range(S):
        out[i] = F32(F64(out[i]) * ls[i]) if double_sizes else to_f32(ls[i]) * out[i]
    return out


# ---------------------------------------------------------------------------
# Helpers

@pytest.fixture
def ls_mod(level):
    return importlib.import_module(f"kelvo.{level}.libscale")


@pytest.fixture(scope="module")
def base():
    return importlib.import_module("kelvo.x86_64_v2.libscale")


def bits(a):
    a = np.asarray(a, F32)
    return a.view(np.uint32)


def assert_bits_equal(got, want):
    got, want = np.asarray(got, F32), np.asarray(want, F32)
    assert got.shape == want.shape
    same = (bits(got) == bits(want)) | (np.isnan(got) & np.isnan(want))
    assert same.all(), f"differ at {np.flatnonzero(~same)[:10]}: {got[~same][:5]} vs {want[~same][:5]}"


def run(mod, X, lt, st, A, ref, ls, threads=1, extra=0, fill=-7.0):
    out = np.full(X.shape[0] + extra, fill, F32)
    mod.calc_libscale(X, lt, st, A, ref, out, ls, threads)
    return out


def make_counts(rng, dtype, S, G, zero_frac=0.2):
    """Counts with per-sample depth and per-gene composition changes, so that
    factors differ from 1 and log ratios have many ties and some zeros."""
    mean = rng.lognormal(2.0, 1.0, G)
    depth = rng.uniform(0.5, 2.0, S)
    shift = rng.lognormal(0.0, 0.3, (S, G))
    lam = depth[:, None] * mean[None, :] * shift
    counts = rng.poisson(lam).astype(np.float64)
    counts[rng.random((S, G)) < zero_frac] = 0
    if np.dtype(dtype).kind == "f":
        counts = counts + rng.random((S, G)).round(2) * (counts > 0)
    return counts.astype(dtype)


def make_sizes(rng, X, ltype):
    tot = X.astype(np.float64).sum(axis=1)
    tot = np.maximum(tot, 1.0) * rng.uniform(0.8, 1.25, len(tot))
    if np.dtype(ltype).kind == "f":
        return tot.astype(ltype)
    return np.round(tot).astype(ltype)


# ---------------------------------------------------------------------------
# Bit-exact agreement with the reference, every variant

_REF_CACHE = {}


def _case(xt, lt, G):
    key = (xt, lt, G)
    if key not in _REF_CACHE:
        rng = np.random.default_rng([X_TYPES.index(xt), L_TYPES.index(lt), G])
        S = 9
        X = make_counts(rng, xt, S, G)
        ls = make_sizes(rng, X, lt)
        args = (X, 0.3, 0.05, -1e10, 3, ls)
        _REF_CACHE[key] = (args, reference(*args))
    return _REF_CACHE[key]


@pytest.mark.parametrize("xt", X_TYPES, ids=lambda t: WORD[t])
@pytest.mark.parametrize("lt", L_TYPES, ids=lambda t: WORD[t])
@pytest.mark.parametrize("G", [40, 300])  # fewer and more kept genes than the small-sort cut-over
def test_every_variant_matches_reference(ls_mod, xt, lt, G):
    (X, a, b, c, ref, ls), want = _case(xt, lt, G)
    for threads in (1, 4):
        got = run(ls_mod, X, a, b, c, ref, ls, threads)
        assert_bits_equal(got, want)


@pytest.mark.parametrize("trims,A", [((0.0, 0.0), -1e10), ((0.1, 0.2), 2.0), ((0.45, 0.3), -3.0)])
def test_trims_and_cutoff_match_reference(ls_mod, trims, A):
    rng = np.random.default_rng(7)
    X = make_counts(rng, np.int32, 6, 200)
    ls = make_sizes(rng, X, np.float64)
    want = reference(X, trims[0], trims[1], A, 0, ls)
    assert_bits_equal(run(ls_mod, X, trims[0], trims[1], A, 0, ls, 3), want)


def test_large_integer_values_convert_by_value(ls_mod):
    # uint64 counts and sizes of 2**63 and more are positive; 2**24 + 1 rounds
    # to 2**24 in float32 steps but not in the variance.
    rng = np.random.default_rng(3)
    base_counts = make_counts(rng, np.uint64, 5, 60, zero_frac=0.1)
    for xt, big in ((np.uint64, 2**63 + 1), (np.int64, 2**24 + 1), (np.uint32, 2**32 - 1)):
        X = base_counts.astype(xt)
        X[:, ::7] = big
        X[2, ::5] = big - 1
        for lt, size in ((np.uint64, 2**63 + 1), (np.int64, 2**24 + 1), (np.float64, 2**24 + 1)):
            ls = np.full(5, size, lt)
            ls[1] = size // 3
            want = reference(X, 0.3, 0.05, -1e10, 0, ls)
            assert_bits_equal(run(ls_mod, X, 0.3, 0.05, -1e10, 0, ls, 2), want)


# ---------------------------------------------------------------------------
# Hand-checked cases

def test_worked_example(ls_mod):
    X = np.array([[8, 8, 8, 8], [16, 16, 16, 16]], np.int32)
    ls = np.array([32, 32], np.int64)
    got = run(ls_mod, X, 0.3, 0.05, -10, 0, ls)
    # Factors before rescaling are 1 and 2.
    s = F32(0) + F32(_libm.logf(1.0)) + F32(_libm.logf(2.0))
    scale = F32(_libm.expf(float((F32(-1) / F32(2)) * s)))
    want = np.array([F32(32) * (scale * F32(1)), F32(32) * (scale * F32(2))], F32)
    assert_bits_equal(got, want)
    assert_bits_equal(got, reference(X, 0.3, 0.05, -10, 0, ls))


@pytest.mark.parametrize("lt", L_TYPES, ids=lambda t: WORD[t])
def test_all_factors_one_gives_library_sizes(ls_mod, lt):
    # Copies of the reference row with the same library size, rows that share
    # no gene with the reference, and a single sample all get factor 1.
    X = np.array([[5, 0, 3, 9], [5, 0, 3, 9], [0, 7, 0, 0], [5, 0, 3, 9]], np.int64)
    ls = np.array([17, 17, 2**24 + 1, 17], lt)
    got = run(ls_mod, X, 0.3, 0.05, -1e10, 0, ls, 2)
    want = [F32(F64(F32(1)) * v) if lt == np.float64 else to_f32(v) * F32(1) for v in ls]
    assert_bits_equal(got, want)
    one = run(ls_mod, X[:1], 0.3, 0.05, -1e10, 0, ls[:1])
    assert_bits_equal(one, [to_f32(ls[0])])


def test_nan_cutoff_and_cutoff_equality_keep_nothing(ls_mod):
    X = np.array([[8, 8, 8, 8], [16, 16, 16, 16], [4, 4, 8, 8]], np.int32)
    ls = np.array([32, 32, 32], np.int64)
    assert_bits_equal(run(ls_mod, X, 0.3, 0.05, float("nan"), 0, ls), [32, 32, 32])
    # absE of sample 1 is -1.5 everywhere: equal to the cut-off keeps no gene.
    got = run(ls_mod, X[:2], 0.3, 0.05, -1.5, 0, ls[:2])
    assert_bits_equal(got, [32, 32])
    assert not np.array_equal(run(ls_mod, X[:2], 0.3, 0.05, -1.5000001, 0, ls[:2]), [32, 32])


def test_tiny_log_ratio_threshold(ls_mod):
    # float64 counts tune a log ratio to the float32 nearest 1e-6 (just below
    # the double constant: factor 1) and to the next float32 up (ranked).
    below = F32(1e-6)
    above = np.nextafter(below, F32(1))
    assert float(below) < 1e-6 < float(above)
    for lr, is_one in ((below, True), (above, False)):
        ref_count = 2.0 ** (-float(lr))
        assert F32(_libm.log2(1.0 / ref_count)) == lr
        X = np.array([[ref_count, 0.0], [1.0, 3.0]], np.float64)
        ls = np.array([1.0, 1.0])
        got = run(ls_mod, X, 0.0, 0.0, -1e30, 0, ls)
        assert_bits_equal(got, reference(X, 0.0, 0.0, -1e30, 0, ls))
        assert (got[0] == got[1]) == is_one


def _ten_gene_case():
    # Sample 1 against reference 0: ten kept genes with distinct log ratios.
    ref = np.full(10, 64, np.int32)
    sample = np.array([8, 16, 24, 32, 40, 48, 56, 72, 88, 104], np.int32)
    return np.stack([ref, sample]), np.array([640, 640], np.int64)


def assert_survivors(mod, X, ls, trim, survivors):
    """The factor with `trim` equals the untrimmed factor of the survivors
    alone (the other genes zeroed): the window kept exactly those genes."""
    got = run(mod, X, trim, 0.0, -1e10, 0, ls)
    assert_bits_equal(got, reference(X, trim, 0.0, -1e10, 0, ls))
    if survivors:
        keep = np.zeros_like(X)
        keep[:, survivors] = X[:, survivors]
        assert_bits_equal(got, run(mod, keep, 0.0, 0.0, -1e10, 0, ls))
    else:  # empty window: 0/0, factor 1
        assert_bits_equal(got, ls.astype(F32))


@pytest.mark.parametrize("trim, survivors", [
    (0.3, [3, 4, 5, 6]),          # loL 3, hiL 7: ranks 4..7
    (0.0, list(range(10))),
    (0.5, []),                    # bounds 6 and 5
    (1.0, []),
    (0.05, list(range(10))),      # 0.5 truncates to 0
    (-0.1, list(range(10))),      # loL -1: bounds 0 and 11
    (-1.0, []),                   # loL -10: lower bound (2**32 - 9) as float32
])
def test_trim_windows(ls_mod, trim, survivors):
    X, ls = _ten_gene_case()
    assert_survivors(ls_mod, X, ls, trim, survivors)


@pytest.mark.parametrize("trim", [float("nan"), 1e30, float("inf"), float("-inf"), -1e30])
def test_trim_truncates_to_signed_64_bit(ls_mod, trim):
    # A NaN trim or one whose product leaves the signed 64-bit range becomes
    # -2**63: bounds 1 and n, nothing trimmed, the result of trim 0.
    X, ls = _ten_gene_case()
    untrimmed = run(ls_mod, X, 0.0, 0.0, -1e10, 0, ls)
    assert_bits_equal(run(ls_mod, X, trim, 0.0, -1e10, 0, ls), untrimmed)
    assert_bits_equal(run(ls_mod, X, 0.0, trim, -1e10, 0, ls), untrimmed)
    assert_bits_equal(untrimmed, reference(X, trim, 0.0, -1e10, 0, ls))
    assert not np.array_equal(untrimmed, run(ls_mod, X, 0.3, 0.0, -1e10, 0, ls))


@pytest.mark.parametrize("sample, ranks, survivors", [
    # equal log ratios at sorted positions 3 and 4 share rank 3.5: trimmed
    ([8, 16, 32, 32, 40, 48, 56, 72, 88, 104], [1, 2, 3.5, 3.5, 5, 6, 7, 8, 9, 10], [4, 5, 6]),
    # at positions 4 and 5 they share 4.5: both survive
    ([8, 16, 24, 40, 40, 48, 56, 72, 88, 104], [1, 2, 3, 4.5, 4.5, 6, 7, 8, 9, 10], [3, 4, 5, 6]),
])
def test_ties_at_window_bound(ls_mod, sample, ranks, survivors):
    X = np.stack([np.full(10, 64, np.int32), np.array(sample, np.int32)])
    ls = np.array([640, 640], np.int64)
    logR = np.array([log2f(F32(c) / F32(64)) for c in sample], F32)
    assert average_rank(logR).tolist() == ranks
    assert_survivors(ls_mod, X, ls, 0.3, survivors)
    assert average_rank(np.array([3.0, 1.0, 3.0, 2.0], F32)).tolist() == [3.5, 1.0, 3.5, 2.0]
    assert average_rank(np.array([np.nan, -0.0, 0.0, 1.0, np.nan], F32)).tolist() == [4.0, 1.5, 1.5, 4.0, 4.0]


def test_float_counts_skip_zero_and_nan(ls_mod):
    for xt in (np.float32, np.float64):
        X = np.array([[4, 4, 0.0, 4, np.nan, 4, 4],
                      [8, -0.0, 5, 8, 3, np.nan, 2],
                      [1, 0, 3, 4, 5, 0, 7]], xt)
        ls = np.array([10, 20, 30], np.float32)
        got = run(ls_mod, X, 0.0, 0.0, -1e10, 0, ls)
        assert_bits_equal(got, reference(X, 0.0, 0.0, -1e10, 0, ls))
        # Columns 1, 2, 4 and 5 never take part: dropping them changes nothing.
        keep = [0, 3, 6]
        assert_bits_equal(run(ls_mod, np.ascontiguousarray(X[:, keep]), 0.0, 0.0, -1e10, 0, ls), got)


def test_float64_counts_round_only_the_numerator(ls_mod):
    # count = ref_count = 0.1: log ratio 2.1e-08 in float64 counts (no rank
    # needed), exactly 0 in float32 counts; both give factor 1.
    for xt in (np.float32, np.float64):
        X = np.array([[0.1, 0.2], [0.1, 0.2]], xt)
        ls = np.array([1.0, 1.0])
        assert_bits_equal(run(ls_mod, X, 0.3, 0.05, -1e30, 0, ls), [1.0, 1.0])


def test_degenerate_library_sizes_flow_through(ls_mod):
    X = make_counts(np.random.default_rng(5), np.int32, 4, 30, zero_frac=0.0)
    for ls in (np.array([100, 0, 50, 80], np.int64), np.array([0.0, 10.0, 5.0, -3.0])):
        got = run(ls_mod, X, 0.3, 0.05, -1e10, 0, ls)
        assert_bits_equal(got, reference(X, 0.3, 0.05, -1e10, 0, ls))


def test_nan_log_ratios_rank_last(ls_mod):
    # inf counts in the sample and the reference give NaN log ratios with an
    # infinite mean expression, so NaN keys are ranked; they sort after every
    # number and join the last run.  Many of them, to stress the sort.
    rng = np.random.default_rng(11)
    for G in (40, 2000):
        X = make_counts(rng, np.float32, 5, G, zero_frac=0.05)
        X[:, rng.random(G) < 0.3] = np.inf
        X[3, rng.random(G) < 0.2] = -np.inf
        ls = make_sizes(rng, np.nan_to_num(X, posinf=1, neginf=1), np.float32)
        for trims in ((0.3, 0.05), (0.0, 0.0)):
            want = reference(X, *trims, -1e10, 0, ls)
            for threads in (1, 3):
                assert_bits_equal(run(ls_mod, X, *trims, -1e10, 0, ls, threads), want)


@pytest.mark.parametrize("G", [60, 1500])
def test_trim_windows_on_tied_and_infinite_keys(ls_mod, G):
    # Few distinct counts give long runs of tied log ratios and mean
    # expressions, which the window bounds cut through at many trims; huge
    # and tiny float counts add infinite log ratios at both ends; one sample
    # with a NaN library size has only NaN log ratios.
    rng = np.random.default_rng(G)
    S = 7
    X = rng.integers(1, 4, (S, G)).astype(np.float32)
    X[:, rng.random(G) < 0.1] = 0
    X[1, rng.random(G) < 0.05] = 3e38
    X[0, rng.random(G) < 0.05] = 1e-38
    X[2, rng.random(G) < 0.05] = 1e-45
    with np.errstate(over="ignore"):
        ls = X.astype(np.float64).sum(axis=1).astype(np.float32)  # sample 1's is infinite
    ls[5] = np.nan
    ls[6] = ls[0]  # sample 6 ties every key of the reference's scale
    for lt, st in [(0.0, 0.0), (0.01, 0.3), (0.1, 0.1), (0.25, 0.45), (0.3, 0.05), (1 / 3, 0.2), (0.5, 0.5),
                   (0.6, 0.0)]:
        want = reference(X, lt, st, -1e10, 0, ls)
        for threads in (1, 3):
            assert_bits_equal(run(ls_mod, X, lt, st, -1e10, 0, ls, threads), want)


# ---------------------------------------------------------------------------
# Threads and levels

@pytest.mark.parametrize("xt,lt", [(np.int32, np.int64), (np.uint64, np.float32), (np.float64, np.float64),
                                   (np.float32, np.uint64)])
def test_thread_counts_and_levels_bit_identical(ls_mod, base, xt, lt):
    rng = np.random.default_rng(21)
    X = make_counts(rng, xt, 23, 2000)  # work enough for several blocks
    ls = make_sizes(rng, X, lt)
    want = run(base, X, 0.3, 0.05, -1e10, 5, ls, 1)
    for threads in (0, 1, 2, 3, 7, 8, 23, 100, 2**32 - 1):
        assert_bits_equal(run(ls_mod, X, 0.3, 0.05, -1e10, 5, ls, threads), want)


def test_block_bounds_past_65536_samples(ls_mod):
    # More than 65536 samples and as many threads asked for (the call runs
    # as many blocks as the work repays): every sample is computed exactly
    # once.
    S = 70001
    X = np.empty((S, 2), np.int32)
    X[:, 0] = 1 + np.arange(S) % 5
    X[:, 1] = 3
    ls = np.full(S, 10, np.int64)
    serial = run(ls_mod, X, 0.0, 0.0, -1e10, 0, ls, 1, fill=np.nan)
    assert not np.isnan(serial).any()
    assert_bits_equal(run(ls_mod, X, 0.0, 0.0, -1e10, 0, ls, S, fill=np.nan), serial)
    assert_bits_equal(run(ls_mod, X, 0.0, 0.0, -1e10, 0, ls, S - 3, fill=np.nan), serial)


def test_output_beyond_samples_untouched(ls_mod):
    X, ls = _ten_gene_case()
    got = run(ls_mod, X, 0.3, 0.05, -1e10, 0, ls, 2, extra=3, fill=-7.0)
    assert got[2:].tolist() == [-7.0] * 3


# ---------------------------------------------------------------------------
# Variants, arguments and errors

def test_signatures_and_variant_names(ls_mod):
    f = ls_mod.calc_libscale
    assert list(f.__signatures__) == KEYS
    assert f.__qualname__ == "calc_libscale" and f.__name__ == "calc_libscale"
    v = f["float|double"]
    assert v is f["float", "double"] is f.__signatures__["float|double"]
    assert v.__qualname__ == "calc_libscale[const float[:, ::1],double[::1]]"
    assert f["int|long long"].__qualname__ == "calc_libscale[const int[:, ::1],long long[::1]]"
    assert f["unsigned long long|float"].__qualname__ == \
        "calc_libscale[const unsigned long long[:, ::1],float[::1]]"
    with pytest.raises(TypeError, match="Function is not fused"):
        v["float"]
    with pytest.raises(KeyError):
        f["int|int"]
    assert ls_mod.__test__ == {}


def test_keywords_and_variant_call(ls_mod):
    X, ls = _ten_gene_case()
    want = run(ls_mod, X, 0.3, 0.05, -1e10, 0, ls)
    out = np.zeros(2, F32)
    ls_mod.calc_libscale(num_threads=2, library_size=ls, libscale=out, ref_sample=0, A_cutoff=-1e10,
                         sum_trim=0.05, logratio_trim=0.3, X=X)
    assert_bits_equal(out, want)
    out[:] = 0
    assert ls_mod.calc_libscale["int|long long"](X, 0.3, 0.05, -1e10, 0, out, ls, 1) is None
    assert_bits_equal(out, want)
    # float64 counts with an int32 X handed to the variant directly.
    with pytest.raises(ValueError, match=r"Buffer dtype mismatch, expected 'const unsigned long long' but got 'int'"):
        ls_mod.calc_libscale["unsigned long long|float"](X, 0.3, 0.05, -1e10, 0, out,
                                                         ls.astype(F32), 1)
    # Read-only X is accepted; ref_sample 0.9 truncates to 0.
    Xr = X.copy()
    Xr.flags.writeable = False
    ls_mod.calc_libscale(Xr, 0.3, 0.05, -1e10, 0.9, out, ls, 1)
    assert_bits_equal(out, want)
    # A_cutoff beyond float32 becomes an infinity: no gene is kept.
    ls_mod.calc_libscale(X, 0.3, 0.05, 1e39, 0, out, ls, 1)
    assert_bits_equal(out, [640, 640])


def _args(**kw):
    X = np.array([[1, 2], [3, 4]], np.int32)
    a = dict(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0,
             libscale=np.zeros(2, F32), library_size=np.array([3, 7], np.int64), num_threads=1)
    a.update(kw)
    return a


@pytest.mark.parametrize("kw, exc, text", [
    (dict(X=np.zeros((2, 2), np.int16)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=np.zeros((2, 2), np.uint8)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=np.zeros((2, 2), bool)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=np.zeros(4, np.int32)), TypeError, "Function call with ambiguous argument types"),
    (dict(library_size=np.zeros(2, np.int32)), TypeError, "Function call with ambiguous argument types"),
    (dict(library_size=np.zeros((2, 1), np.int64)), TypeError, "Function call with ambiguous argument types"),
    (dict(libscale=np.zeros(2, np.float64)), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (dict(ref_sample=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_threads=2**32), OverflowError, ""),
    (dict(ref_sample=2**32), OverflowError, ""),
    (dict(ref_sample="0"), TypeError, "an integer is required"),
    (dict(logratio_trim="x"), TypeError, ""),
    (dict(X=np.zeros((4, 4), np.int32)[:, ::2]), ValueError, ""),
    (dict(X=np.zeros((4, 4), np.int32).T[:, :3]), ValueError, ""),
])
def test_argument_errors(ls_mod, kw, exc, text):
    a = _args(**kw)
    before = a["libscale"].copy()
    with pytest.raises(exc) as info:
        ls_mod.calc_libscale(**a)
    if text:
        assert str(info.value) == text
    assert np.array_equal(a["libscale"], before)


def test_argument_count_errors(ls_mod):
    a = list(_args().values())
    with pytest.raises(TypeError) as info:
        ls_mod.calc_libscale(*a[:6])
    assert str(info.value) == "Expected at least 8 arguments, got 6"
    with pytest.raises(TypeError) as info:
        ls_mod.calc_libscale(*a[:7])
    assert str(info.value) == "calc_libscale() takes exactly 8 positional arguments (7 given)"
    with pytest.raises(TypeError) as info:
        ls_mod.calc_libscale(*a, 1)
    assert str(info.value) == "calc_libscale() takes exactly 8 positional arguments (9 given)"
    kw = _args()
    del kw["num_threads"]
    with pytest.raises(TypeError) as info:
        ls_mod.calc_libscale(**kw)
    assert str(info.value) == "calc_libscale() takes exactly 8 positional arguments (7 given)"
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        ls_mod.calc_libscale(**_args(), bogus=1)


def test_readonly_outputs_refused(ls_mod):
    for name in ("libscale", "library_size"):
        a = _args()
        a[name] = a[name].copy()
        a[name].flags.writeable = False
        with pytest.raises(ValueError, match="read-only"):
            ls_mod.calc_libscale(**a)


@pytest.mark.parametrize("X", [None, np.zeros((0, 3), np.int32), np.zeros((3, 0), np.float64),
                               np.zeros((0, 0), np.int32)])
def test_empty_matrix_raises_before_writing(ls_mod, X):
    a = _args(X=X, ref_sample=9, libscale=np.full(3, 5, F32), library_size=None)
    with pytest.raises(ValueError, match="NULL pointer"):
        ls_mod.calc_libscale(**a)
    assert a["libscale"].tolist() == [5, 5, 5]


@pytest.mark.parametrize("kw, text", [
    (dict(ref_sample=2), "ref_sample (2) must be below the number of samples of X (2)"),
    (dict(ref_sample=2**32 - 1), "ref_sample (4294967295) must be below the number of samples of X (2)"),
    (dict(libscale=np.zeros(1, F32)), "libscale has length 1, less than the number of samples of X (2)"),
    (dict(libscale=None), "libscale has length 0, less than the number of samples of X (2)"),
    (dict(library_size=np.ones(1, np.float64)), "library_size has length 1, less than the number of samples of X (2)"),
    (dict(library_size=None), "library_size has length 0, less than the number of samples of X (2)"),
])
def test_out_of_range_arguments_refused(ls_mod, kw, text):
    for threads in (1, 2):
        a = _args(num_threads=threads, **kw)
        before = None if a["libscale"] is None else a["libscale"].copy()
        with pytest.raises(ValueError) as info:
            ls_mod.calc_libscale(**a)
        assert str(info.value) == text
        if before is not None:
            assert np.array_equal(a["libscale"], before)


def test_traceback_names_function(ls_mod, level):
    with pytest.raises(ValueError) as info:
        ls_mod.calc_libscale(**_args(ref_sample=5))
    names, tb = [], info.value.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert f"kelvo.{level}.libscale.calc_libscale" in names


# ---------------------------------------------------------------------------
# The shared index sort (C++ only): compiled into a small driver when a
# compiler is present.

_ARGSORT_DRIVER = r"""
#include "frame/argsort.hpp"
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>
template <class K>
static bool check(const std::vector<K>& keys, const std::vector<std::uint32_t>& idx, std::uint32_t n) {
    std::vector<char> seen(n, 0);
    for (std::uint32_t p = 0; p < n; ++p) {
        if (idx[p] >= n || seen[idx[p]]) return false;
        seen[idx[p]] = 1;
    }
    for (std::uint32_t p = 1; p < n; ++p)
        if (kf::key_less(keys[idx[p]], keys[idx[p - 1]])) return false;
    if constexpr (std::is_floating_point_v<K>) {  // NaN after every number
        bool nan = false;
        for (std::uint32_t p = 0; p < n; ++p) {
            if (std::isnan(keys[idx[p]])) nan = true;
            else if (nan) return false;
        }
    }
    return idx.size() == n + 3 && idx[n] == 77u && idx[n + 2] == 77u;
}
int main() {
    std::mt19937_64 rng(5);
    int bad = 0;
    for (std::uint32_t n : {0u, 1u, 2u, 17u, 63u, 64u, 1000u, 20000u}) {
        std::vector<float> f(n);
        std::vector<double> d(n);
        std::vector<std::uint64_t> u(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            auto r = rng();
            f[i] = (r % 5 == 0) ? NAN : (r % 7 == 0) ? -0.0f : float(int(r % 101) - 50) / 4.0f;
            if (r % 11 == 0) f[i] = -NAN;
            if (r % 13 == 0) f[i] = (r & 1) ? INFINITY : -INFINITY;
            d[i] = f[i];
            u[i] = (r % 3 == 0) ? ~0ull - (r % 4) : r % 1000;
        }
        std::vector<std::uint32_t> idx(n + 3, 77u);
        kf::argsort(f.data(), idx.data(), n); bad += !check(f, idx, n);
        kf::argsort(d.data(), idx.data(), n); bad += !check(d, idx, n);
        kf::argsort(u.data(), idx.data(), n); bad += !check(u, idx, n);
        kf::RadixArgsort<float> rf; kf::RadixArgsort<double> rd; kf::RadixArgsort<std::uint64_t> ru;
        rf.argsort(f.data(), idx.data(), n); bad += !check(f, idx, n);
        rd.argsort(d.data(), idx.data(), n); bad += !check(d, idx, n);
        ru.argsort(u.data(), idx.data(), n); bad += !check(u, idx, n);
    }
    std::printf("%d\n", bad);
    return bad != 0;
}
"""


def test_argsort_contract(tmp_path):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    src_dir = Path(__file__).resolve().parent.parent / "src"
    driver = tmp_path / "argsort_driver.cpp"
    driver.write_text(_ARGSORT_DRIVER)
    exe = tmp_path / "argsort_driver"
    subprocess.run([cxx, "-std=c++20", "-O1", "-D_GLIBCXX_DEBUG", "-I", str(src_dir), str(driver), "-o", str(exe)],
                   check=True, capture_output=True)
    res = subprocess.run([str(exe)], capture_output=True, text=True)
    assert res.returncode == 0 and res.stdout.strip() == "0", res.stdout + res.stderr


# ---------------------------------------------------------------------------
# Memory shared with the output, misaligned arrays, fuzz

import fuzzing  # noqa: E402


def test_libscale_sharing_memory_is_refused(level):
    ls = importlib.import_module(f"kelvo.{level}.libscale")
    X = np.arange(1, 13, dtype=np.float32).reshape(3, 4)
    buf = np.zeros(8, np.float32)
    buf[:3] = [10, 20, 30]
    with pytest.raises(ValueError, match="libscale and library_size share memory"):
        ls.calc_libscale(X, 0.3, 0.05, -1e10, 0, buf[1:4], buf[:3], 1)
    with pytest.raises(ValueError, match="libscale and X share memory"):
        ls.calc_libscale(X, 0.3, 0.05, -1e10, 0, X.reshape(-1)[:3], np.ones(3, np.float32), 1)
    raw = np.zeros(3 * 8 + 1, np.uint8)
    with pytest.raises(ValueError, match="library_size is not aligned to its 8-byte elements"):
        ls.calc_libscale(X, 0.3, 0.05, -1e10, 0, np.zeros(3, np.float32), raw[1:].view(np.float64), 1)


def fuzz_calls(mod):
    r = np.random.default_rng(11)
    X = r.integers(0, 40, (4, 30)).astype(np.float32)
    Xi = r.integers(0, 40, (3, 20)).astype(np.int64)
    return [
        fuzzing.Call(mod.calc_libscale, dict(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0,
                                             libscale=np.zeros(4, np.float32), library_size=X.sum(1).astype(np.float64),
                                             num_threads=2), outputs=("libscale",)),
        fuzzing.Call(mod.calc_libscale, dict(X=Xi, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=2,
                                             libscale=np.zeros(3, np.float32), library_size=Xi.sum(1),
                                             num_threads=1), outputs=("libscale",)),
    ]


def test_fuzz(level):
    fuzzing.fuzz(fuzz_calls(importlib.import_module(f"kelvo.{level}.libscale")), seed=5, count=2000)


def test_fuzz_racing_writer(level):
    fuzzing.race(fuzz_calls(importlib.import_module(f"kelvo.{level}.libscale")), seed=5)
