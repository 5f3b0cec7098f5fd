"""corekit's array utilities (all but bin_count) against NumPy/SciPy references."""
import importlib
import os
import signal
import socket
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp


@pytest.fixture
def ck(level):
    return importlib.import_module(f"kelvo.{level}.corekit")


THREADS = (0, 1, 2, 3, 64)  # 64: more shares than this machine has cores
INT_TYPES = (np.int32, np.uint32, np.int64, np.uint64)
VALUE_TYPES = INT_TYPES + (np.float32, np.float64)
INDEX_TYPES = (np.int32, np.int64)
WORD = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
        np.float32: "float", np.float64: "double"}


def rng(seed=0):
    return np.random.default_rng(seed)


def random_values(r, dtype, n, lo=0, hi=100):
    if np.issubdtype(dtype, np.floating):
        return r.uniform(-50, 100, n).astype(dtype)
    return r.integers(lo, hi, n).astype(dtype)


def random_csr(r, rows, cols, density, vdtype, idtype):
    m = sp.random(rows, cols, density=density, format="csr", random_state=r,
                  data_rvs=lambda k: r.integers(1, 1000, k))
    m.data = m.data.astype(vdtype)
    m.indices = m.indices.astype(idtype)
    m.indptr = m.indptr.astype(idtype)
    return m


def test_variant_keys(ck):
    pairs = lambda a, b: [f"{x}|{y}" for x in a for y in b]
    ints = [WORD[t] for t in INT_TYPES]
    values = [WORD[t] for t in VALUE_TYPES]
    index = ["int", "long long"]
    assert list(ck.weighted_bin_count.__signatures__) == pairs(ints, values)
    assert list(ck.get_count_at_least_threshold_csr.__signatures__) == pairs(values, index)
    assert list(ck.getnnz_csr.__signatures__) == index
    assert list(ck.getnnz_at_least_threshold_csr.__signatures__) == index
    assert list(ck.greater_than_or_equal.__signatures__) == ints
    assert list(ck.has_all_zero_columns.__signatures__) == values
    assert list(ck.csr_hstack.__signatures__) == pairs(index, ["unsigned int", "unsigned long long"])
    for f in (ck.parallel_subset_1d, ck.parallel_subset_2d):
        assert list(f.__signatures__) == pairs(["unsigned int", "unsigned long long"], ints)
    for f in (ck.concatenate_dense, ck.concatenate_indptrs_int32, ck.concatenate_indptrs_int64):
        assert not hasattr(f, "__signatures__")


# ---------------------------------------------------------------------------
# weighted_bin_count


def weighted_reference(arr, weights, num_bins, num_threads):
    """Sums in the order the function fixes: serial in element order; with T
    shares, ((S_last + S_0) + S_1) + ... per bin."""
    dtype = weights.dtype
    n = len(arr)
    T = min(num_threads, n)
    idx = arr.astype(np.int64)

    def share_sum(lo, hi):
        s = np.zeros(num_bins, dtype)
        np.add.at(s, idx[lo:hi], weights[lo:hi])  # element order, in dtype
        return s

    if T <= 1:
        return share_sum(0, n)
    chunk = -(-n // T)
    out = share_sum(min(n, (T - 1) * chunk), n)
    for t in range(T - 1):
        out = out + share_sum(min(n, t * chunk), min(n, (t + 1) * chunk))
    return out


@pytest.mark.parametrize("adt", INT_TYPES)
@pytest.mark.parametrize("wdt", VALUE_TYPES)
def test_weighted_bin_count_matches_reference(ck, adt, wdt):
    r = rng(1)
    n, bins = 1000, 37
    arr = r.integers(0, bins, n).astype(adt)
    if np.dtype(wdt).kind == "i":
        weights = r.integers(np.iinfo(wdt).min // 2, np.iinfo(wdt).max // 2, n + 5, dtype=wdt)  # sums wrap
    elif np.dtype(wdt).kind == "u":
        weights = r.integers(0, np.iinfo(wdt).max, n + 5, dtype=wdt)
    else:
        weights = random_values(r, wdt, n + 5)
    ones = np.ones(n, wdt)
    for T in THREADS:
        counts = np.full(bins + 3, 77, wdt)  # prefilled: every bin is overwritten
        ck.weighted_bin_count(arr, weights, counts, T)  # the surplus of weights is ignored
        np.testing.assert_array_equal(counts, weighted_reference(arr, weights[:n], bins + 3, T))  # bit for bit
        ck.weighted_bin_count(arr, ones, counts, T)
        assert np.array_equal(counts, np.bincount(arr.astype(np.int64), minlength=bins + 3).astype(wdt))


@pytest.mark.parametrize("T", [4, 64, 200])
def test_weighted_bin_count_float_order_many_shares(ck, T):
    # More shares than threads: the order of additions still follows the shares.
    r = rng(2)
    n, bins = 5000, 11
    arr = r.integers(0, bins, n).astype(np.int64)
    weights = (r.standard_normal(n) * 10.0 ** r.integers(-6, 7, n)).astype(np.float32)
    counts = np.empty(bins, np.float32)
    ck.weighted_bin_count(arr, weights, counts, T)
    np.testing.assert_array_equal(counts, weighted_reference(arr, weights, bins, T))


@pytest.mark.parametrize("wdt", [np.float32, np.float64])
@pytest.mark.parametrize("n, bins, used", [(40, 100_000, 30), (3000, 100_000, 2000), (200_000, 50_000, 50_000),
                                           (1_000_000, 1_000_000, 1_000_000), (1_000_000, 500, 500)])
def test_weighted_bin_count_float_order_any_shape(ck, wdt, n, bins, used):
    # Bins few or many against the elements (the work is then split by
    # elements or by bins), values landing in several shares' bins, signed
    # zeros, NaN and infinities: the sums keep the order of the shares bit
    # for bit (NaN as NaN: which NaN an addition returns is the hardware's).
    r = rng(n + bins)
    arr = r.choice(r.integers(0, bins, used), n).astype(np.int64)
    weights = (r.standard_normal(n) * 10.0 ** r.integers(-6, 7, n)).astype(wdt)
    special = r.integers(0, n, 4 + n // 1000)
    weights[special] = r.choice(np.array([-0.0, 0.0, np.nan, np.inf, -np.inf], wdt), len(special))
    counts = np.empty(bins, wdt)
    for T in (2, 3, 8, 64):
        ck.weighted_bin_count(arr, weights, counts, T)
        with np.errstate(invalid="ignore", over="ignore"):  # inf - inf, as intended
            want = weighted_reference(arr, weights, bins, T)
        nan = np.isnan(want)
        assert np.array_equal(np.isnan(counts), nan), T
        assert counts[~nan].tobytes() == want[~nan].tobytes(), T


@pytest.mark.parametrize("wdt", [np.float32, np.float64])
def test_weighted_bin_count_float_order_bins_met_unevenly(ck, wdt):
    # Bins many against the elements, half of the elements crowded into the
    # first 1% of them: a share's sums over a block of bins are kept for the
    # bins it meets, far more in the first block than an even spread gives.
    r = rng(7)
    n, bins = 200_000, 4_000_000
    crowded = r.random(n) < 0.5
    arr = np.where(crowded, r.integers(0, bins // 100, n), r.integers(0, bins, n)).astype(np.int64)
    weights = (r.standard_normal(n) * 10.0 ** r.integers(-6, 7, n)).astype(wdt)
    special = r.integers(0, n, 200)
    weights[special] = r.choice(np.array([-0.0, 0.0, np.nan, np.inf, -np.inf], wdt), len(special))
    counts = np.empty(bins, wdt)
    for T in (2, 8, 24):
        ck.weighted_bin_count(arr, weights, counts, T)
        with np.errstate(invalid="ignore", over="ignore"):
            want = weighted_reference(arr, weights, bins, T)
        nan = np.isnan(want)
        assert np.array_equal(np.isnan(counts), nan), T
        assert counts[~nan].tobytes() == want[~nan].tobytes(), T


def test_weighted_bin_count_worked_cases(ck):
    # float32 in single precision: 2^24 then four 1s stay 2^24 serially.
    arr = np.zeros(5, np.int32)
    w = np.array([2.0 ** 24, 1, 1, 1, 1], np.float32)
    c = np.empty(1, np.float32)
    ck.weighted_bin_count(arr, w, c, 1)
    assert c[0] == 2.0 ** 24
    ck.weighted_bin_count(arr, w, c, 5)  # one element per share: (1 + 2^24) + 1 + 1 + 1
    assert c[0] == np.float32(np.float32(np.float32(np.float32(1) + np.float32(2 ** 24)) + 1) + 1) + 1
    # Wrapping integer sums.
    c32 = np.empty(1, np.int32)
    ck.weighted_bin_count(np.zeros(2, np.int32), np.array([2 ** 31 - 1, 2], np.int32), c32, 2)
    assert c32[0] == -(2 ** 31) + 1
    cu = np.empty(1, np.uint64)
    ck.weighted_bin_count(np.zeros(2, np.uint64), np.array([2 ** 64 - 1, 5], np.uint64), cu, 1)
    assert cu[0] == 4
    # NaN and infinities.
    cf = np.empty(3)
    ck.weighted_bin_count(np.array([0, 1, 1, 2], np.uint32), np.array([np.nan, np.inf, -np.inf, np.inf]), cf, 2)
    assert np.isnan(cf[0]) and np.isnan(cf[1]) and cf[2] == np.inf
    # Empty arr zeroes counts whatever num_threads is; bins nobody names are +0.0.
    for T in THREADS:
        cz = np.full(4, -1.0)
        ck.weighted_bin_count(None, np.zeros(0), cz, T)
        assert np.array_equal(cz, np.zeros(4)) and not np.signbit(cz).any()
    # 5 elements on 4 threads: the last share is empty and still zeroes counts.
    c5 = np.full(3, 9, np.int64)
    ck.weighted_bin_count(np.array([0, 1, 2, 1, 0], np.int32), np.arange(1, 6, dtype=np.int64), c5, 4)
    assert c5.tolist() == [6, 6, 3]


@pytest.mark.parametrize("T", [1, 3])
def test_weighted_bin_count_errors(ck, T):
    w = np.ones(4)
    c = np.zeros(3)
    for bad in (np.array([0, 1, 3, 0], np.int32), np.array([0, -1, 1, 1], np.int64),
                np.array([0, 2 ** 32 - 1, 1, 1], np.uint32)):
        with pytest.raises(ValueError, match="outside the 3 bins of counts"):
            ck.weighted_bin_count(bad, w, c, T)
    with pytest.raises(ValueError, match="weights holds 3 elements, fewer than the 4"):
        ck.weighted_bin_count(np.zeros(4, np.int32), np.ones(3), c, T)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        ck.weighted_bin_count(np.zeros(4, np.int32), np.ones(4, np.float32), np.zeros(3), T)
    ro = np.zeros(3)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        ck.weighted_bin_count(np.zeros(4, np.int32), w, ro, T)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        ck.weighted_bin_count(np.zeros(4, np.float64), w, c, T)


# ---------------------------------------------------------------------------
# get_count_at_least_threshold_csr, getnnz_csr, getnnz_at_least_threshold_csr


def row_sum_serial(x):
    return np.cumsum(x, dtype=x.dtype)[-1] if len(x) else x.dtype.type(0)


def row_sum_parallel(x):
    """W interleaved lanes, folded C_l = P_l + P_(l+W/2), then pairwise, then
    the tail in order."""
    if x.dtype.kind != "f":
        return row_sum_serial(x)
    W = 16 if x.dtype == np.float32 else 8
    m = len(x)
    if m < W:
        return row_sum_serial(x)
    full = m // W * W
    P = np.cumsum(x[:full].reshape(-1, W), axis=0, dtype=x.dtype)[-1]
    C = P[: W // 2] + P[W // 2:]
    if W == 16:
        s = ((C[0] + C[1]) + (C[2] + C[3])) + ((C[4] + C[5]) + (C[6] + C[7]))
    else:
        s = (C[0] + C[1]) + (C[2] + C[3])
    for v in x[full:]:
        s = x.dtype.type(s + v)
    return s


def row_sums(data, indptr, parallel):
    f = row_sum_parallel if parallel else row_sum_serial
    return [f(data[indptr[i]:indptr[i + 1]]) for i in range(len(indptr) - 1)]


def count_reference(sums, dtype, threshold):
    dt = np.dtype(dtype)
    if dt.kind == "f":
        thr = dt.type(threshold)
    else:
        thr = np.array(threshold, np.uint64).astype(dt)  # the low bits, as the value type reads them
    return np.array([1 if s >= thr else 0 for s in sums], np.uint8)


@pytest.mark.parametrize("vdt", VALUE_TYPES)
@pytest.mark.parametrize("idt", INDEX_TYPES)
def test_get_count_at_least_threshold_matches_reference(ck, vdt, idt):
    r = rng(3)
    lengths = r.integers(0, 60, 80)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(idt)
    if np.dtype(vdt).kind == "f":
        # Integer-valued floats large enough to round: the two orders differ.
        data = r.integers(0, 2 ** 22, indptr[-1]).astype(vdt)
    else:
        data = random_values(r, vdt, indptr[-1], 0, 2 ** 20)
    thresholds = [0, 1] + sorted({int(v) for v in row_sums(data, indptr, False)})[::7]
    sums = {p: row_sums(data, indptr, p) for p in (False, True)}
    for T in THREADS:
        for thr in thresholds:
            out = np.full(80, 7, np.uint8)
            ck.get_count_at_least_threshold_csr(data, indptr, thr, out, T)
            expected = count_reference(sums[min(T, 80) >= 2], vdt, thr)
            assert np.array_equal(out, expected), (T, thr)


def test_get_count_summation_order(ck):
    # One float32 row of 2^24 and 31 ones: in order the ones are lost; the
    # 16 interleaved lanes keep them (2^24 + 30).
    data = np.array([2.0 ** 24] + [1.0] * 31, np.float32)
    indptr = np.array([0, 32, 32], np.int32)
    out = np.zeros(2, np.uint8)
    ck.get_count_at_least_threshold_csr(data, indptr, 2 ** 24 + 30, out, 1)
    assert out.tolist() == [0, 0]
    ck.get_count_at_least_threshold_csr(data, indptr, 2 ** 24 + 30, out, 2)
    assert out.tolist() == [1, 0]
    # float64 uses 8 lanes: 2^53 and 15 ones give 2^53 + 14 in parallel.
    d64 = np.array([2.0 ** 53] + [1.0] * 15)
    assert row_sum_parallel(d64) == 2.0 ** 53 + 14
    ck.get_count_at_least_threshold_csr(d64, np.array([0, 16, 16], np.int64), 0, out, 2)
    assert out.tolist() == [1, 1]


def test_get_count_worked_cases(ck):
    out = np.zeros(2, np.uint8)
    # int32 data: 2^31 + 5 is compared as -(2^31 - 5); empty rows then pass.
    ck.get_count_at_least_threshold_csr(np.array([-5], np.int32), np.array([0, 1, 1], np.int32), 2 ** 31 + 5, out, 1)
    assert out.tolist() == [1, 1]
    # uint32 sums wrap: 2^31 + 2^31 = 0 < 1.
    ck.get_count_at_least_threshold_csr(np.array([2 ** 31, 2 ** 31, 1], np.uint32), np.array([0, 2, 3], np.int64),
                                        1, out, 2)
    assert out.tolist() == [0, 1]
    # A NaN row gets 0; float32 threshold 2^24 + 1 compares as 2^24.
    ck.get_count_at_least_threshold_csr(np.array([np.nan, 2 ** 24], np.float32), np.array([0, 1, 2], np.int32),
                                        2 ** 24 + 1, out, 2)
    assert out.tolist() == [0, 1]
    # Empty rows: marked only for threshold 0.
    for T in THREADS:
        ck.get_count_at_least_threshold_csr(np.zeros(0), np.zeros(3, np.int32), 0, out, T)
        assert out.tolist() == [1, 1]
        ck.get_count_at_least_threshold_csr(None, np.zeros(3, np.int32), 1, out, T)
        assert out.tolist() == [0, 0]
    # An empty output reads nothing.
    assert ck.get_count_at_least_threshold_csr(None, None, 3, None, 4) is None
    # Fewer stored entries than threads: the result equals the serial one.
    indptr = np.array([0, 0, 1, 1, 1, 2], np.int64)
    o1, o2 = np.zeros(5, np.uint8), np.zeros(5, np.uint8)
    ck.get_count_at_least_threshold_csr(np.array([3.0, 4.0]), indptr, 3, o1, 1)
    ck.get_count_at_least_threshold_csr(np.array([3.0, 4.0]), indptr, 3, o2, 4)
    assert o1.tolist() == o2.tolist() == [0, 1, 0, 0, 1]


@pytest.mark.parametrize("T", THREADS)
def test_row_functions_stay_inside_output(ck, T):
    # indptr longer than len(output) + 1: rows past the output are not written.
    indptr = np.arange(0, 41, dtype=np.int32)
    data = np.ones(40, np.int64)
    buf = np.full(30, 9, np.uint8)
    ck.get_count_at_least_threshold_csr(data, indptr, 1, buf[:10], T)
    assert buf[:10].tolist() == [1] * 10 and buf[10:].tolist() == [9] * 20
    ck.getnnz_at_least_threshold_csr(indptr, 1, buf[:5], T)
    assert buf[10:].tolist() == [9] * 20
    nnz = np.full(30, 9, np.uint32)
    ck.getnnz_csr(indptr, nnz[:10], T)
    assert nnz[:10].tolist() == [1] * 10 and nnz[10:].tolist() == [9] * 20


@pytest.mark.parametrize("T", [1, 4])
def test_row_functions_shape_errors(ck, T):
    out = np.zeros(4, np.uint8)
    with pytest.raises(ValueError, match="indptr holds 4 offsets; the 4 rows of output need 5"):
        ck.get_count_at_least_threshold_csr(np.ones(10), np.arange(4, dtype=np.int32), 1, out, T)
    with pytest.raises(ValueError, match="indptr holds 4 offsets"):
        ck.getnnz_csr(np.arange(4, dtype=np.int64), np.zeros(4, np.uint32), T)
    with pytest.raises(ValueError, match="indptr holds 4 offsets"):
        ck.getnnz_at_least_threshold_csr(np.arange(4, dtype=np.int32), 1, out, T)
    # Offsets outside data are refused before they are read.
    with pytest.raises(ValueError, match=r"indptr\[4\] = 9 runs past the 3 stored entries of data"):
        ck.get_count_at_least_threshold_csr(np.ones(3), np.array([0, 1, 2, 3, 9], np.int64), 1, out, T)
    with pytest.raises(ValueError, match="runs past the 0 stored entries of data"):
        ck.get_count_at_least_threshold_csr(None, np.array([0, 0, 0, 0, 2], np.int32), 1, out, T)
    with pytest.raises(ValueError, match=r"indptr\[0\] = -2 is negative"):
        ck.get_count_at_least_threshold_csr(np.ones(3), np.array([-2, 1, 2, 3, 3], np.int64), 1, out, T)


@pytest.mark.parametrize("idt", INDEX_TYPES)
def test_getnnz_matches_diff(ck, idt):
    r = rng(4)
    indptr = np.concatenate([[0], np.cumsum(r.integers(0, 50, 1000))]).astype(idt)
    for T in THREADS:
        out = np.full(1000, 5, np.uint32)
        ck.getnnz_csr(indptr, out, T)
        assert np.array_equal(out, np.diff(indptr))
        for thr in (-3, 0, 10, 25, 60):
            mask = np.full(1000, 5, np.uint8)
            ck.getnnz_at_least_threshold_csr(indptr, thr, mask, T)
            assert np.array_equal(mask, (np.diff(indptr) >= thr).astype(np.uint8))


def test_getnnz_worked_cases(ck):
    out = np.zeros(1, np.uint32)
    ck.getnnz_csr(np.array([0, 2 ** 32 + 3], np.int64), out, 1)  # low 32 bits
    assert out[0] == 3
    mask = np.zeros(2, np.bool_)  # any one-byte array
    ck.getnnz_at_least_threshold_csr(np.array([0, 0, 5], np.int32), -1, mask, 2)
    assert mask.tolist() == [True, True]
    with pytest.raises(OverflowError):
        ck.getnnz_at_least_threshold_csr(np.array([0, 0, 5], np.int32), 2 ** 31, mask, 1)
    ck.getnnz_at_least_threshold_csr(np.array([0, 0, 5], np.int64), 2 ** 40, mask, 1)
    assert mask.tolist() == [False, False]
    with pytest.raises(TypeError, match="No matching signature found"):
        ck.getnnz_csr(np.zeros(3, np.uint32), out, 1)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        ck.get_count_at_least_threshold_csr(np.zeros(3, np.float16), np.zeros(3, np.int32), 1, mask, 1)


# ---------------------------------------------------------------------------
# greater_than_or_equal, has_all_zero_columns


@pytest.mark.parametrize("dt", INT_TYPES)
def test_greater_than_or_equal(ck, dt):
    r = rng(5)
    nnz = r.integers(0, 100, 1001).astype(dt)
    for T in THREADS:
        for thr in (0, 50, 99, 100):
            out = np.full(1001, 3, np.int8)
            ck.greater_than_or_equal(nnz, thr, out, T)
            assert np.array_equal(out, (nnz >= thr).astype(np.int8))
        out4 = np.zeros(4, np.uint8)
        ck.greater_than_or_equal(np.array([0, 5, 3, 7], dt), 4, out4, T)
        assert out4.tolist() == [0, 1, 0, 1]
        assert ck.greater_than_or_equal(None, 4, None, T) is None


@pytest.mark.parametrize("dt", INT_TYPES)
def test_greater_than_or_equal_at_the_ends_of_the_type(ck, dt):
    # Signed and unsigned comparisons at the extremes, in blocks of eight
    # and the elements after the last block.
    info = np.iinfo(dt)
    edges = np.array([info.min, info.min + 1, -1 if info.min < 0 else 1, 0, 1, info.max // 2,
                      info.max // 2 + 1, info.max - 1, info.max], dtype=dt)
    nnz = np.tile(edges, 5)[:43]
    for thr in edges:
        out = np.full(43, 3, np.uint8)
        ck.greater_than_or_equal(nnz, thr, out, 1)
        assert np.array_equal(out, (nnz >= thr).astype(np.uint8)), thr


def test_greater_than_or_equal_worked_cases(ck):
    out = np.zeros(2, np.uint8)
    ck.greater_than_or_equal(np.array([-1, 0], np.int64), -1, out, 2)
    assert out.tolist() == [1, 1]
    ck.greater_than_or_equal(np.array([0xFFFFFFFF, 1], np.uint32), 2 ** 32 - 1, out, 1)
    assert out.tolist() == [1, 0]
    with pytest.raises(OverflowError):
        ck.greater_than_or_equal(np.array([1, 2], np.int32), 2 ** 31, out, 1)


@pytest.mark.parametrize("T", [1, 3])
def test_greater_than_or_equal_length_mismatch(ck, T):
    # One mark per element: a shorter output would drop elements, a longer
    # one would read past nnz.
    with pytest.raises(ValueError, match="output holds 3 elements, fewer than the 5 elements of nnz"):
        ck.greater_than_or_equal(np.arange(5, dtype=np.int32), 2, np.zeros(3, np.uint8), T)
    with pytest.raises(ValueError, match="output holds 6 elements, more than the 5 elements of nnz"):
        ck.greater_than_or_equal(np.arange(5, dtype=np.int32), 2, np.zeros(6, np.uint8), T)
    with pytest.raises(ValueError, match="fewer than the 5"):
        ck.greater_than_or_equal(np.arange(5, dtype=np.int32), 2, None, T)


@pytest.mark.parametrize("dt", VALUE_TYPES)
@pytest.mark.parametrize("X, expected", [
    ([[1, 0], [2, 0]], True),
    ([[1, 0], [0, 3]], False),
    (np.zeros((0, 3)), True),
    (np.zeros((3, 0)), False),
    (None, False),
    ([[1, 2, 3]], False),
    ([[0, 1], [0, 1], [1, 1]], False),
    ([[1, 1], [1, 1], [1, 0]], False),
    ([[1, 1, 0], [1, 1, 0], [1, 1, 0]], True),
])
def test_has_all_zero_columns(ck, dt, X, expected):
    arr = None if X is None else np.ascontiguousarray(np.array(X).astype(dt))
    assert ck.has_all_zero_columns(arr) is expected


def test_has_all_zero_columns_floats(ck):
    assert ck.has_all_zero_columns(np.array([[np.nan], [0.0]], np.float32)) is True
    assert ck.has_all_zero_columns(np.array([[-0.0, 1.0]], np.float32)) is True
    assert ck.has_all_zero_columns(np.array([[np.inf, 1.0]])) is False
    big = np.ones((300, 200))
    big[:, 150] = 0
    assert ck.has_all_zero_columns(big) is True
    with pytest.raises(ValueError, match="Buffer has wrong number of dimensions"):
        ck.has_all_zero_columns["double"](np.zeros(3))


@pytest.fixture
def first_row_then_guard_page():
    """A 3 x C float32 matrix whose first row ends a readable page and whose
    other rows lie in a page that cannot be read: a read past the first row
    ends the process."""
    import ctypes
    import mmap

    page = mmap.PAGESIZE
    buf = mmap.mmap(-1, 3 * page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    cols = 100
    X = np.ndarray((3, cols), np.float32, buffer=buf, offset=page - 4 * cols)
    X[0] = np.arange(1, cols + 1)
    assert libc.mprotect(base + page, page, 0) == 0  # no access
    yield X
    libc.mprotect(base + page, page, mmap.PROT_READ | mmap.PROT_WRITE)


def test_has_all_zero_columns_decides_on_the_first_row(ck, first_row_then_guard_page):
    # A first row without zeros decides the matrix; the rows below are never
    # read.
    assert ck.has_all_zero_columns(first_row_then_guard_page) is False


@pytest.mark.parametrize("shape", [(5, 70_000), (200, 3), (2, 1)])
def test_has_all_zero_columns_wide_and_narrow(ck, shape):
    # Columns in several panels, few columns left after the first rows, and
    # the last column the only all-zero one.
    r = rng(7)
    X = (r.random(shape) < 0.3).astype(np.float64)
    X[:, -1] = 0
    X[-1, :-1] = 1
    assert ck.has_all_zero_columns(X) is True
    X[-1, -1] = -2.0
    assert ck.has_all_zero_columns(X) is False
    X[:, shape[1] // 2] = np.nan  # NaN counts as zero
    assert ck.has_all_zero_columns(X) is True


@pytest.mark.parametrize("dt", [np.float32, np.float64, np.int32, np.uint64])
@pytest.mark.parametrize("rows", [9, 16, 23, 200])
def test_has_all_zero_columns_many_columns_left(ck, dt, rows):
    # Half of 600 columns stay zero past the first row, each until its own
    # row (in the blocks of rows read together, in the rows after the last
    # block, or in the last row): every column then holds a nonzero, and one
    # column emptied (or, for floats, made NaN) holds only zeros.
    r = rng(rows)
    cols = 600
    X = np.zeros((rows, cols), dt)
    X[:, ::2] = 1
    late = r.integers(1, rows, cols // 2)
    late[:3] = (1, rows - 1, rows // 2)
    X[late, np.arange(1, cols, 2)] = 3
    assert ck.has_all_zero_columns(X) is False
    for c in (1, 3, 5, 301):
        Y = X.copy()
        Y[:, c] = np.nan if np.dtype(dt).kind == "f" and c == 301 else 0
        assert ck.has_all_zero_columns(Y) is True, c


# ---------------------------------------------------------------------------
# csr_hstack


class Mat:
    def __init__(self, data, indices, indptr):
        self.data, self.indices, self.indptr = data, indices, indptr


def hstack_expected(mats, idt, vdt):
    ref = sp.hstack(mats, format="csr")
    return ref.data.astype(vdt), ref.indices.astype(idt), ref.indptr.astype(idt)


def run_hstack(ck, mats, idt, vdt, T, slack=0):
    total = sum(m.nnz for m in mats)
    rows = mats[0].shape[0]
    offsets = np.concatenate([[0], np.cumsum([m.shape[1] for m in mats])[:-1]]).astype(idt)
    data = np.full(total + slack, 99, vdt)
    indices = np.full(total + slack, -1, idt)
    indptr = np.full(rows + 1, -1, idt)
    ck.csr_hstack(list(mats), offsets, data, indices, indptr, rows, T)
    return data, indices, indptr


@pytest.mark.parametrize("idt", INDEX_TYPES)
@pytest.mark.parametrize("vdt", [np.uint32, np.uint64])
def test_csr_hstack_matches_scipy(ck, idt, vdt):
    r = rng(6)
    mats = [random_csr(r, 300, c, d, vdt, idt) for c, d in ((40, 0.1), (7, 0.5), (1, 0.0), (90, 0.05))]
    mats[1].data[:3] = np.iinfo(vdt).max  # copied bit for bit
    exp = hstack_expected(mats, idt, vdt)
    for T in THREADS:
        data, indices, indptr = run_hstack(ck, mats, idt, vdt, T, slack=4)
        assert np.array_equal(indptr, exp[2])
        assert np.array_equal(data[:len(exp[0])], exp[0]) and np.all(data[len(exp[0]):] == 99)
        assert np.array_equal(indices[:len(exp[1])], exp[1]) and np.all(indices[len(exp[1]):] == -1)


@pytest.mark.parametrize("T", THREADS)
def test_csr_hstack_worked_cases(ck, T):
    a = Mat(np.array([1, 2], np.uint32), np.array([0, 3], np.int32), np.array([0, 2], np.int32))
    b = Mat(np.array([5], np.uint32), np.array([1], np.int32), np.array([0, 1], np.int32))
    data, indices, indptr = np.zeros(3, np.uint32), np.zeros(3, np.int32), np.zeros(2, np.int32)
    ck.csr_hstack([a, b], np.array([0, 4], np.int32), data, indices, indptr, 1, T)
    assert data.tolist() == [1, 2, 5] and indices.tolist() == [0, 3, 5] and indptr.tolist() == [0, 3]
    # Inputs whose indptr starts elsewhere (views into larger arrays); a
    # single matrix is rebased and offsets[0] plays no part.
    big = np.array([9, 9, 1, 2, 3], np.uint64)
    v = Mat(big, np.array([7, 7, 0, 1, 0], np.int64), np.array([2, 4, 4, 5], np.int64))
    data, indices, indptr = np.zeros(3, np.uint64), np.zeros(3, np.int64), np.zeros(4, np.int64)
    ck.csr_hstack([v], np.array([1000], np.int64), data, indices, indptr, 3, T)
    assert data.tolist() == [1, 2, 3] and indices.tolist() == [0, 1, 0] and indptr.tolist() == [0, 2, 2, 3]
    # int64: an offset of 2^32 + 7 shifts by 7.
    ck.csr_hstack([v, v], np.array([0, 2 ** 32 + 7], np.int64), np.zeros(6, np.uint64), out := np.zeros(6, np.int64),
                  np.zeros(4, np.int64), 3, T)
    assert out.tolist() == [0, 1, 7, 8, 0, 7]
    # num_major 0: only indptr[0]; an empty list: every row empty.
    indptr = np.full(3, 5, np.int32)
    data = np.full(2, 4, np.uint32)
    ck.csr_hstack([a], np.zeros(1, np.int32), data, np.zeros(2, np.int32), indptr, 0, T)
    assert indptr.tolist() == [0, 5, 5]
    ck.csr_hstack([], None, data, None, indptr, 2, T)
    assert indptr.tolist() == [0, 0, 0] and data.tolist() == [4, 4]


def test_csr_hstack_argument_errors(ck):
    a = Mat(np.array([1, 2], np.uint32), np.array([0, 3], np.int32), np.array([0, 2], np.int32))
    out = lambda: (np.zeros(4, np.uint32), np.zeros(4, np.int32), np.zeros(2, np.int32))
    offs = np.array([0, 4], np.int32)
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        ck.csr_hstack(None, offs, *out(), 1, 1)
    with pytest.raises(TypeError, match=r"Argument 'arrays' has incorrect type \(expected list, got tuple\)$"):
        ck.csr_hstack((a,), offs, *out(), 1, 1)
    with pytest.raises(AttributeError):
        ck.csr_hstack([a, object()], offs, *out(), 1, 1)
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$"):
        ck.csr_hstack([Mat([1], a.indices, a.indptr)], offs, *out(), 1, 1)
    with pytest.raises(TypeError, match="^Cannot convert NoneType to numpy.ndarray$"):
        ck.csr_hstack([Mat(a.data, a.indices, None)], offs, *out(), 1, 1)


@pytest.mark.parametrize("T", [1, 2, 0])
def test_csr_hstack_checks_inputs(ck, T):
    good = lambda: Mat(np.array([1, 2], np.uint32), np.array([0, 3], np.int32), np.array([0, 2], np.int32))
    offs = np.array([0, 4], np.int32)

    def call(mats, data=4, indices=4, indptr=2, rows=1):
        return ck.csr_hstack(mats, offs, np.zeros(data, np.uint32), np.zeros(indices, np.int32),
                             np.zeros(indptr, np.int32), rows, T)

    bad = [
        (Mat(np.array([1, 2], np.int64), good().indices, good().indptr), "arrays\\[1\\].data must hold uint32"),
        (Mat(good().data, np.array([0, 3], np.int64), good().indptr), "arrays\\[1\\].indices must hold int32"),
        (Mat(good().data, good().indices, np.array([[0, 2]], np.int32)), "arrays\\[1\\].indptr must be 1-D"),
        (Mat(np.array([1, 0, 2, 0], np.uint32)[::2], good().indices, good().indptr), "is not C-contiguous"),
        (Mat(good().data, good().indices, np.array([0], np.int32)), "indptr holds 1 offsets; 1 rows need 2"),
        (Mat(good().data[:1], good().indices, good().indptr), "indptr ends at 2 but data holds 1"),
        (Mat(good().data, good().indices[:1], good().indptr), "indices 1 elements"),
        (Mat(good().data, good().indices, np.array([-1, 1], np.int32)), "indptr runs from -1 to 1"),
        (Mat(good().data, good().indices, np.array([2, 1], np.int32)), "indptr runs from 2 to 1"),
    ]
    for m, msg in bad:
        with pytest.raises(ValueError, match=msg):
            call([good(), m])
    with pytest.raises(ValueError, match="fewer than the 3 matrices"):
        call([good(), good(), good()], data=6, indices=6)
    with pytest.raises(ValueError, match="holds 4 entries but data holds 3"):
        call([good(), good()], data=3)
    with pytest.raises(ValueError, match="and indices 3 elements"):
        call([good(), good()], indices=3)
    with pytest.raises(ValueError, match="indptr holds 1 elements; 1 rows need 2"):
        call([good(), good()], indptr=1)
    # Row ranges that run backwards inside an otherwise valid indptr.
    back = Mat(np.arange(4, dtype=np.uint32), np.zeros(4, np.int32), np.array([0, 3, 1, 4], np.int32))
    three_rows = Mat(np.zeros(3, np.uint32), np.zeros(3, np.int32), np.array([0, 1, 2, 3], np.int32))
    with pytest.raises(ValueError, match="arrays\\[1\\].indptr decreases at row 1"):
        ck.csr_hstack([three_rows, back], offs, np.zeros(7, np.uint32), np.zeros(7, np.int32), np.zeros(4, np.int32),
                      3, T)


def test_csr_hstack_int32_overflow(ck):
    # Two matrices claiming 2^30 + 1 entries each: int32 offsets would wrap.
    m = Mat(np.zeros(4, np.uint32), np.zeros(4, np.int32), np.array([0, 2 ** 30 + 1], np.int32))
    for T in (1, 2):
        with pytest.raises(OverflowError, match="more than int32 offsets can address"):
            ck.csr_hstack([m, m], np.zeros(2, np.int32), np.zeros(4, np.uint32), np.zeros(4, np.int32),
                          np.zeros(2, np.int32), 1, T)


@pytest.mark.parametrize("T", [1, 3])
def test_csr_hstack_refuses_outputs_that_share_memory(ck, T):
    # Outputs written while the inputs' offsets are read: shared memory could
    # steer the writes, so it is refused before anything is written.
    a = Mat(np.array([1, 2], np.uint32), np.array([0, 3], np.int32), np.array([0, 2], np.int32))
    data, indices, indptr = np.zeros(4, np.uint32), np.zeros(4, np.int32), np.zeros(2, np.int32)
    with pytest.raises(ValueError, match=r"the outputs share memory with arrays\[0\]"):
        ck.csr_hstack([a, a], np.array([0, 4], np.int32), data, indices, a.indptr, 1, T)
    shared = np.zeros(8, np.int32)
    with pytest.raises(ValueError, match="data, indices and indptr share memory"):
        ck.csr_hstack([a, a], np.array([0, 4], np.int32), shared.view(np.uint32)[:4], shared[2:6], indptr, 1, T)
    assert not data.any() and not indices.any() and not indptr.any()


@pytest.mark.parametrize("T", [1, 3])
@pytest.mark.parametrize("output", ["data", "indices", "indptr"])
def test_csr_hstack_refuses_offsets_sharing_an_output(ck, T, output):
    # offsets shifts the second matrix's minor numbers while the outputs are
    # written: an output over the same memory would change the shift midway.
    a = Mat(np.array([1, 2], np.uint32), np.array([0, 3], np.int32), np.array([0, 2], np.int32))
    buf = np.zeros(4, np.int32)
    offs = buf[:2]
    offs[:] = [0, 4]
    outs = {"data": np.zeros(4, np.uint32), "indices": np.zeros(4, np.int32), "indptr": np.zeros(2, np.int32)}
    outs[output] = buf.view(np.uint32) if output == "data" else buf[:len(outs[output])]
    with pytest.raises(ValueError, match=f"{output} and offsets share memory"):
        ck.csr_hstack([a, a], offs, outs["data"], outs["indices"], outs["indptr"], 1, T)
    assert buf.tolist() == [0, 4, 0, 0]


# ---------------------------------------------------------------------------
# concatenate_indptrs_int32 / _int64


def indptrs_reference(arrays, dtype):
    out, shift = [np.zeros(1, dtype)], 0
    for a in arrays:
        out.append((a[1:].astype(np.int64) + shift).astype(dtype))
        shift += int(a[-1])
    return np.concatenate(out)


@pytest.mark.parametrize("bits", [32, 64])
def test_concatenate_indptrs_matches_reference(ck, bits):
    dt = np.int32 if bits == 32 else np.int64
    f = getattr(ck, f"concatenate_indptrs_int{bits}")
    r = rng(7)
    arrays = []
    for rows in (0, 5, 16, 17, 1000, 1, 0, 333, 8, 9):
        arrays.append(np.concatenate([[0], np.cumsum(r.integers(0, 9, rows))]).astype(dt))
    expected = indptrs_reference(arrays, dt)
    for T in THREADS:
        out = f(arrays, T)
        assert out.dtype == dt and out.flags.c_contiguous
        assert np.array_equal(out, expected), T
        assert np.array_equal(f(arrays[3:4], T), arrays[3])  # 17 rows: two chunks on the int32 path


@pytest.mark.parametrize("bits", [32, 64])
def test_concatenate_indptrs_large_enough_for_a_team(ck, bits):
    """Some 3e6 rows over arrays of odd lengths: a team splits them by chunks
    that cross the arrays' ends."""
    dt = np.int32 if bits == 32 else np.int64
    f = getattr(ck, f"concatenate_indptrs_int{bits}")
    r = rng(9)
    arrays = [np.concatenate([[0], np.cumsum(r.integers(0, 3, rows))]).astype(dt)
              for rows in (1_000_003, 17, 0, 999_999, 5, 1_200_001)]
    expected = indptrs_reference(arrays, dt)
    for T in (1, 2, 8):
        assert np.array_equal(f(arrays, T), expected), T


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("T", THREADS)
def test_concatenate_indptrs_worked_cases(ck, bits, T):
    dt = np.int32 if bits == 32 else np.int64
    f = getattr(ck, f"concatenate_indptrs_int{bits}")
    assert f([np.array([0, 2, 5], dt), np.array([0, 1, 1, 4], dt)], T).tolist() == [0, 2, 5, 6, 6, 9]
    assert f([np.array([7, 2, 5], dt)], T).tolist() == [0, 2, 5]  # the first entry becomes 0
    assert f([np.array([3], dt), np.array([0, 1], dt)], T).tolist() == [0, 4]  # one entry: no row, shifts
    assert f([np.array([3], dt), np.array([2], dt)], T).tolist() == [0]


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("T", [1, 2])
def test_concatenate_indptrs_errors(ck, bits, T):
    dt = np.int32 if bits == 32 else np.int64
    f = getattr(ck, f"concatenate_indptrs_int{bits}")
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        f(None, T)
    with pytest.raises(TypeError, match="Argument 'arrays' has incorrect type"):
        f((np.zeros(1, dt),), T)
    with pytest.raises(ValueError, match="NULL pointer"):
        f([], T)
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$"):
        f([np.zeros(2, dt), [0, 1]], T)
    with pytest.raises(IndexError, match="out of bounds for axis 0 with size 0"):
        f([np.zeros(2, dt), np.zeros(0, dt)], T)
    unsigned = "unsigned int" if bits == 32 else "unsigned PY_LONG_LONG"
    with pytest.raises(OverflowError, match=f"^can't convert negative value to {unsigned}$"):
        f([np.array([0, 3], dt), np.array([0, -5], dt)], T)
    other = np.int64 if bits == 32 else np.int32
    with pytest.raises(ValueError, match=f"arrays\\[1\\] must hold int{bits} elements, not {np.dtype(other)}"):
        f([np.zeros(2, dt), np.zeros(2, other)], T)
    with pytest.raises(ValueError, match="arrays\\[0\\] is not C-contiguous"):
        f([np.zeros(6, dt)[::2]], T)
    with pytest.raises(ValueError, match="must be 1-D"):
        f([np.zeros((2, 2), dt)], T)
    if bits == 32:
        # Totals past 2^31 - 1 cannot be int32 offsets.
        with pytest.raises(OverflowError, match="more than int32 offsets can hold"):
            f([np.array([0, 2 ** 31 - 1], dt), np.array([0, 1], dt)], T)
    else:
        with pytest.raises(OverflowError):
            f([np.array([0, 2 ** 63 - 1], dt)] * 3, T)


# ---------------------------------------------------------------------------
# concatenate_dense


DENSE_CASES = [
    ([np.array([1, 2], np.int64), np.array([3], np.int64)], None),
    ([np.arange(6, dtype=np.float32).reshape(2, 3), np.arange(3, dtype=np.float32).reshape(1, 3)], None),
    ([np.arange(100, dtype=np.uint8)], None),  # 100 bytes: two chunks
    ([np.zeros(0, np.int16), np.zeros(0, np.int16)], (0,)),
    ([np.zeros((4, 0)), np.zeros((3, 0))], (7, 0)),
    ([np.array([True, False]), np.zeros(0, bool), np.array([True])], None),
    ([np.arange(1000, dtype=np.complex128), np.arange(37, dtype=np.complex128)], None),
    ([np.array([(1, 2.0)], dtype="i4,f8"), np.array([(3, 4.0)], dtype="i4,f8")], None),
    ([np.arange(70000, dtype=np.uint16).reshape(-1, 7)] * 3 + [np.zeros((0, 7), np.uint16)], None),
]


@pytest.mark.parametrize("arrays, shape", DENSE_CASES)
@pytest.mark.parametrize("T", THREADS)
def test_concatenate_dense_matches_numpy(ck, arrays, shape, T):
    out = ck.concatenate_dense(list(arrays), T)
    expected = np.concatenate(arrays)
    assert out.dtype == expected.dtype and out.shape == expected.shape
    assert out.tobytes() == expected.tobytes()
    if shape is not None:
        assert out.shape == shape


@pytest.mark.parametrize("T", [1, 4])
def test_concatenate_dense_errors(ck, T):
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        ck.concatenate_dense(None, T)
    with pytest.raises(TypeError, match=r"incorrect type \(expected list, got tuple\)"):
        ck.concatenate_dense((a,), T)
    with pytest.raises(ValueError, match="NULL pointer"):
        ck.concatenate_dense([], T)
    with pytest.raises(AttributeError):
        ck.concatenate_dense([[1, 2]], T)
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$"):
        ck.concatenate_dense([a, [1, 2]], T)
    with pytest.raises(TypeError, match="^Cannot convert NoneType to numpy.ndarray$"):
        ck.concatenate_dense([a, None], T)
    # The copy moves raw bytes: everything must match what the output takes
    # from the last array.
    cases = [
        ([a, np.zeros((1, 4))], "arrays\\[0\\] has 3 columns but the last array has 4"),
        ([a, np.zeros(3)], "arrays\\[0\\] is 2-D but the last array is 1-D"),
        ([np.zeros(3, np.float32), np.zeros(3, np.int32)], "arrays\\[0\\] holds float32 but the last array holds int32"),
        ([np.zeros(3, np.int64), np.zeros(3)], "itemsize|holds int64"),
        ([np.zeros(3, np.int32), np.zeros(3)], "arrays\\[0\\].itemsize is 4"),
        ([np.zeros(6)[::2], np.zeros(3)], "arrays\\[0\\] is not C-contiguous"),
        ([a.T.copy().T, a], "is not C-contiguous"),
        ([np.zeros((1, 1, 1))], "must be 1-D or 2-D"),
        ([np.zeros(()), np.zeros(())], "must be 1-D or 2-D"),
        ([np.array([object()]), np.array([None])], "cannot copy arrays of dtype object"),
    ]
    for arrays, msg in cases:
        with pytest.raises(ValueError, match=msg):
            ck.concatenate_dense(arrays, T)


@pytest.mark.parametrize("T", [1, 4])
def test_concatenate_dense_checks_replaced_empty(ck, T, monkeypatch):
    # np is looked up at call time; an np.empty that returns too small an
    # array is refused instead of being written past.
    class FakeNp:
        @staticmethod
        def empty(shape, dtype):
            return np.zeros(1, dtype)

    monkeypatch.setattr(ck, "np", FakeNp)
    with pytest.raises(ValueError, match="cannot hold the concatenation"):
        ck.concatenate_dense([np.arange(10), np.arange(5)], T)


def test_concatenate_dense_wakeup_descriptor(ck):
    # Installed only around the parallel copy on the main thread, and the
    # previous descriptor is put back; other threads leave it alone.
    a, b = socket.socketpair()
    a.setblocking(False)
    arrays = [np.arange(100000), np.arange(7)]
    old = signal.set_wakeup_fd(a.fileno())
    try:
        out = ck.concatenate_dense(arrays, 4)
        assert np.array_equal(out, np.concatenate(arrays))
        assert signal.set_wakeup_fd(a.fileno()) == a.fileno()
        result = {}
        th = threading.Thread(target=lambda: result.setdefault("out", ck.concatenate_dense(arrays, 3)))
        th.start()
        th.join()
        assert np.array_equal(result["out"], np.concatenate(arrays))
        assert signal.set_wakeup_fd(a.fileno()) == a.fileno()
    finally:
        signal.set_wakeup_fd(old)
        a.close()
        b.close()


def _signal_during(signum, fn, period=0.002):
    """Runs fn() on this (main) thread while another thread sends signum to
    the process every `period` seconds."""
    done = threading.Event()

    def sender():
        while not done.is_set():
            os.kill(os.getpid(), signum)
            time.sleep(period)

    th = threading.Thread(target=sender)
    th.start()
    try:
        return fn()
    finally:
        done.set()
        th.join()


BIG = 512 * 2 ** 20  # bytes per large concatenation


@pytest.fixture(scope="module")
def big_arrays():
    parts = [np.full(BIG // 8 // 4, k, np.int64) for k in range(4)]
    return parts


def test_concatenate_dense_sigint_stops_parallel_copy(ck, big_arrays):
    # A Ctrl-C (SIGINT) while the parallel copy runs stops it: None comes
    # back, and the wake-up descriptor that was installed before is restored.
    seen = []
    old_handler = signal.signal(signal.SIGINT, lambda s, f: seen.append(s))
    a, b = socket.socketpair()
    a.setblocking(False)
    old_fd = signal.set_wakeup_fd(a.fileno())
    try:
        out = _signal_during(signal.SIGINT, lambda: ck.concatenate_dense(big_arrays, 2))
        assert out is None
        assert seen  # the handler still runs
        assert signal.set_wakeup_fd(a.fileno()) == a.fileno()
    finally:
        signal.set_wakeup_fd(old_fd)
        signal.signal(signal.SIGINT, old_handler)
        a.close()
        b.close()


def test_concatenate_dense_other_signals_do_not_stop(ck, big_arrays):
    seen = []
    old_handler = signal.signal(signal.SIGUSR1, lambda s, f: seen.append(s))
    try:
        out = _signal_during(signal.SIGUSR1, lambda: ck.concatenate_dense(big_arrays, 2))
        assert out is not None and out.shape == (BIG // 8,)
        assert out[0] == 0 and out[-1] == 3 and np.array_equal(out[:: BIG // 128], np.repeat(np.arange(4), 4))
        assert seen
    finally:
        signal.signal(signal.SIGUSR1, old_handler)


def test_concatenate_dense_serial_checks_signals(ck, big_arrays):
    # The serial copy runs the signal handlers after every 32 MiB piece; a
    # handler's exception ends the call.
    class Stop(Exception):
        pass

    fired = []

    def handler(s, f):
        if not fired:
            fired.append(s)
            raise Stop

    old_handler = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(Stop) as info:
            signal.setitimer(signal.ITIMER_REAL, 0.005, 0.002)
            ck.concatenate_dense(big_arrays, 1)
        assert any("concatenate_dense" in str(entry.name) for entry in info.traceback)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_handler)


# ---------------------------------------------------------------------------
# parallel_subset_1d / _2d


@pytest.mark.parametrize("vdt", [np.uint32, np.uint64])
@pytest.mark.parametrize("idt", INT_TYPES)
def test_parallel_subset_matches_fancy_indexing(ck, vdt, idt):
    r = rng(8)
    x1 = r.integers(0, np.iinfo(vdt).max, 5000, dtype=vdt)
    i1 = r.integers(0, 5000, 7001).astype(idt)
    i2 = r.integers(0, 500, 901).astype(idt)
    for T in THREADS:
        o1 = np.full(7003, 5, vdt)
        ck.parallel_subset_1d(x1, i1, o1, T)
        assert np.array_equal(o1[:7001], x1[i1]) and np.all(o1[7001:] == 5)
    # Row widths of each copy: fixed narrow ones (4 to 64 bytes, 32 in
    # halves), two overlapping lines (68 to 96 bytes, or to 124), 64-byte
    # pieces whose middle ones are aligned to the output's lines (no middle
    # piece at 100 to 128 bytes; output rows two elements wider start at
    # every alignment), or the library's copy.
    for cols in (1, 2, 3, 4, 8, 13, 17, 24, 25, 31, 32, 70, 1030):
        x2 = r.integers(0, np.iinfo(vdt).max, (500, cols), dtype=vdt)
        for T in THREADS:
            o2 = np.full((905, cols + 2), 5, vdt)
            ck.parallel_subset_2d(x2, i2, o2, T)
            assert np.array_equal(o2[:901, :cols], x2[i2]) and np.all(o2[901:] == 5) and np.all(o2[:, cols:] == 5)


@pytest.mark.parametrize("vdt, cols, extra", [(np.uint32, 65, 0), (np.uint32, 1001, 3), (np.uint32, 64, 0),
                                              (np.uint32, 48, 0), (np.uint32, 51, 0), (np.uint64, 31, 0),
                                              (np.uint64, 33, 0), (np.uint64, 520, 1), (np.uint64, 100, 20)])
def test_parallel_subset_wide_rows_into_large_outputs(ck, vdt, cols, extra):
    """Outputs of 24 MiB and more already written take streaming stores over
    whole lines (rows from 192 bytes where the lines two rows share are joined
    in registers), new ones ordinary stores: rows at every alignment (widths
    that are no multiple of a line, an output that starts one element into
    its buffer, shares that begin and end inside a line, wider output rows),
    untouched columns and neighbours kept, and a bad row number found in
    that path too."""
    r = rng(11)
    x = r.integers(0, np.iinfo(vdt).max, (600, cols), dtype=vdt)
    n = (33 << 20) // (cols * x.itemsize) + 7
    idx = r.integers(0, 600, n).astype(np.int64)
    want = x[idx]
    buf = np.full(n * (cols + extra) + 2, 5, vdt)
    out = buf[1:-1].reshape(n, cols + extra)
    for T in (1, 3, 8):
        out[...] = 5
        ck.parallel_subset_2d(x, idx, out, T)
        assert np.array_equal(out[:, :cols], want) and np.all(out[:, cols:] == 5)
        assert buf[0] == 5 and buf[-1] == 5
    if extra == 0:
        fresh = np.empty((n, cols), vdt)
        ck.parallel_subset_2d(x, idx, fresh, 8)
        assert np.array_equal(fresh, want)
    bad = idx.copy()
    bad[n - 2] = 600
    out[...] = 5
    with pytest.raises(IndexError, match=rf"indices\[{n - 2}\] selects row 600 of input_arr, which has 600"):
        ck.parallel_subset_2d(x, bad, out, 3)
    assert np.all(out == 5)


@pytest.fixture(scope="module")
def big_rows_source():
    """68 MiB of distinct 4-byte values: inputs large enough that narrow rows
    are fetched ahead and rows of 217-255 bytes take the library's copy."""
    return np.arange(17 << 20, dtype=np.uint32)


@pytest.mark.parametrize("row_bytes", [8, 16, 32, 64, 96, 240, 252, 256])
def test_parallel_subset_rows_out_of_large_inputs(ck, big_rows_source, row_bytes):
    cols = row_bytes // 4
    x = big_rows_source[: big_rows_source.size // cols * cols].reshape(-1, cols)
    idx = rng(12).integers(0, x.shape[0], 20001)
    idx[:3] = [0, x.shape[0] - 1, x.shape[0] - 2]
    for T in (1, 3):
        out = np.zeros((idx.size, cols), np.uint32)
        ck.parallel_subset_2d(x, idx, out, T)
        assert np.array_equal(out, x[idx])


@pytest.mark.parametrize("T", THREADS)
def test_parallel_subset_worked_cases(ck, T):
    out = np.zeros(3, np.uint32)
    ck.parallel_subset_1d(np.array([7, 8, 9], np.uint32), np.array([2, 2, 0], np.int32), out, T)
    assert out.tolist() == [9, 9, 7]
    out64 = np.zeros(1, np.uint64)
    ck.parallel_subset_1d(np.arange(10, dtype=np.uint64) + 2 ** 63, np.array([2 ** 32 + 5], np.int64), out64, T)
    assert out64[0] == 2 ** 63 + 5
    assert ck.parallel_subset_1d(np.arange(3, dtype=np.uint32), None, None, T) is None
    o2 = np.full((2, 0), 1, np.uint64)
    assert ck.parallel_subset_2d(np.zeros((4, 0), np.uint64), np.array([3, 1], np.uint64), o2, T) is None
    o2 = np.zeros((2, 2), np.uint32)
    ck.parallel_subset_2d(np.arange(6, dtype=np.uint32).reshape(3, 2), np.array([2 ** 32 + 2, 0], np.uint64), o2, T)
    assert o2.tolist() == [[4, 5], [0, 1]]


@pytest.mark.parametrize("T", [1, 2, 64])
def test_parallel_subset_errors(ck, T):
    x = np.arange(10, dtype=np.uint32)
    with pytest.raises(IndexError, match=r"indices\[2\] selects element 10 of input_arr, which has 10"):
        ck.parallel_subset_1d(x, np.array([0, 1, 10], np.int64), np.zeros(3, np.uint32), T)
    with pytest.raises(IndexError, match="selects element 4294967295"):
        ck.parallel_subset_1d(x, np.array([0, -1], np.int32), np.zeros(2, np.uint32), T)
    with pytest.raises(ValueError, match="output_arr holds 2 elements, fewer than the 3 entries of indices"):
        ck.parallel_subset_1d(x, np.array([0, 1, 2], np.int32), np.zeros(2, np.uint32), T)
    x2 = np.zeros((4, 3), np.uint64)
    with pytest.raises(IndexError, match=r"indices\[0\] selects row 4 of input_arr, which has 4"):
        ck.parallel_subset_2d(x2, np.array([4], np.uint32), np.zeros((1, 3), np.uint64), T)
    with pytest.raises(ValueError, match="output_arr holds 1 rows, fewer than the 2 entries"):
        ck.parallel_subset_2d(x2, np.array([0, 1], np.uint32), np.zeros((1, 3), np.uint64), T)
    with pytest.raises(ValueError, match="output_arr has 2 columns, fewer than the 3 columns"):
        ck.parallel_subset_2d(x2, np.array([0, 1], np.uint32), np.zeros((2, 2), np.uint64), T)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        ck.parallel_subset_1d(x.astype(np.int32), np.array([0], np.int32), np.zeros(1, np.uint32), T)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        ck.parallel_subset_1d(x, np.array([0], np.int32), np.zeros(1, np.uint64), T)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        ck.parallel_subset_1d(x, np.array([0], np.int32), np.zeros(1, np.uint32), -1)


def test_tracebacks_name_the_function(ck, level):
    with pytest.raises(IndexError) as info:
        ck.parallel_subset_1d(np.arange(3, dtype=np.uint32), np.array([5], np.int32), np.zeros(1, np.uint32), 2)
    assert any(str(e.name) == f"kelvo.{level}.corekit.parallel_subset_1d" for e in info.traceback)


# ---------------------------------------------------------------------------
# Memory shared between an output and an input, offsets out of order,
# misaligned arrays, conversion order of the list functions

@pytest.mark.parametrize("T", [1, 4])
def test_subset_output_overlapping_input_is_refused(ck, T):
    inp = np.arange(10, dtype=np.uint64)
    buf = np.zeros(101, np.uint64)
    with pytest.raises(ValueError, match="output_arr and indices share memory"):
        ck.parallel_subset_1d(inp, buf[:100], buf[1:], T)
    with pytest.raises(ValueError, match="output_arr and input_arr share memory"):
        ck.parallel_subset_1d(buf[:10], np.zeros(5, np.int64), buf[5:10], T)
    m = np.zeros((6, 3), np.uint32)
    with pytest.raises(ValueError, match="output_arr and input_arr share memory"):
        ck.parallel_subset_2d(m[:3], np.zeros(2, np.int32), m[2:4], T)
    assert (buf == 0).all() and (m == 0).all()


@pytest.mark.parametrize("call", [
    lambda ck, b: ck.bin_count(b[:8].view(np.int64), b[4:12].view(np.uint32), 1),
    lambda ck, b: ck.weighted_bin_count(np.zeros(2, np.int32), b[:16].view(np.float64), b[8:24].view(np.float64), 1),
    lambda ck, b: ck.getnnz_csr(b[:16].view(np.int64), b[8:12].view(np.uint32), 1),
    lambda ck, b: ck.getnnz_at_least_threshold_csr(b[:12].view(np.int32), 0, b[4:6], 1),
    lambda ck, b: ck.get_count_at_least_threshold_csr(b[:16].view(np.float32), np.zeros(3, np.int32), 0, b[4:6], 1),
    lambda ck, b: ck.greater_than_or_equal(b[:16].view(np.uint32), 0, b[12:16], 1),
], ids=["bin_count", "weighted_bin_count", "getnnz", "getnnz_threshold", "count_threshold", "gte"])
def test_outputs_sharing_memory_are_refused(ck, call):
    b = np.zeros(64, np.uint8)
    with pytest.raises(ValueError, match="share memory"):
        call(ck, b)
    assert (b == 0).all()


@pytest.mark.parametrize("indptr, message", [
    ([0, 2, 1, 3], r"indptr\[2\] = 1 is below indptr\[1\] = 2"),
    ([-3, -1, 0, 0], r"indptr\[[01]\] = -[31] is negative"),
    ([0, 5, 0, 0], r"indptr\[2\] = 0 is below indptr\[1\] = 5"),
])
@pytest.mark.parametrize("idt", INDEX_TYPES)
@pytest.mark.parametrize("T", [1, 3])
def test_offsets_out_of_order_are_refused(ck, indptr, message, idt, T):
    p = np.array(indptr, idt)
    with pytest.raises(ValueError, match=message):
        ck.getnnz_csr(p, np.zeros(3, np.uint32), T)
    with pytest.raises(ValueError, match=message):
        ck.getnnz_at_least_threshold_csr(p, 1, np.zeros(3, np.uint8), T)
    with pytest.raises(ValueError, match=message):
        ck.get_count_at_least_threshold_csr(np.ones(8, np.float32), p, 1, np.zeros(3, np.uint8), T)


def test_count_threshold_offsets_out_of_order_past_the_rows(ck):
    # The offsets read by no row of output are out of order: the rows are
    # still all counted, on every path.
    p = np.array([0, 2, 4, 100, 5, 1], np.int32)
    data = np.ones(8, np.float32)
    for T in (1, 2, 3, 8):
        out = np.zeros(2, np.uint8)
        ck.get_count_at_least_threshold_csr(data, p, 2, out, T)
        np.testing.assert_array_equal(out, [1, 1])


@pytest.mark.parametrize("dtype", [np.uint32, np.int64, np.float64])
def test_misaligned_arrays_are_refused(ck, dtype):
    size = np.dtype(dtype).itemsize
    raw = np.zeros(8 * size + 1, np.uint8)
    arr = raw[1:].view(dtype)
    with pytest.raises(ValueError, match=f"input_arr is not aligned to its {size}-byte elements"
                       if dtype == np.uint32 else "is not aligned"):
        if dtype == np.uint32:
            ck.parallel_subset_1d(arr, np.zeros(2, np.int32), np.zeros(2, np.uint32), 1)
        elif dtype == np.int64:
            ck.concatenate_indptrs_int64([np.zeros(2, np.int64), arr], 1)
        else:
            ck.has_all_zero_columns(arr.reshape(2, 4))


@pytest.mark.parametrize("call, error", [
    (lambda ck: ck.concatenate_indptrs_int32((), -1), OverflowError),
    (lambda ck: ck.concatenate_indptrs_int64((), -1), OverflowError),
    (lambda ck: ck.concatenate_dense((), -1), OverflowError),
    (lambda ck: ck.csr_hstack["int|unsigned int"]((), np.zeros(1, np.int32), np.zeros(1, np.float32), None, None,
                                                  0, 1), ValueError),
    (lambda ck: ck.csr_hstack((), np.zeros(1, np.int32), None, None, None, -1, 1), OverflowError),
    (lambda ck: ck.csr_hstack((), np.zeros(1, np.int32), None, None, None, 0, 1), TypeError),
])
def test_list_argument_is_checked_after_the_others(ck, call, error):
    with pytest.raises(error):
        call(ck)


# ---------------------------------------------------------------------------
# Outputs left as they were after a refused input


def _hstack_with_a_row_running_backwards(ck, T):
    # Row 2 of the second matrix runs backwards: rows 0 and 1 come first.
    good = Mat(np.arange(1, 9, dtype=np.uint32), np.arange(8, dtype=np.int32) % 4, np.array([0, 2, 4, 6, 8], np.int32))
    bad = Mat(np.arange(1, 9, dtype=np.uint32), np.zeros(8, np.int32), np.array([0, 2, 4, 3, 8], np.int32))
    outs = (np.full(16, 7, np.uint32), np.full(16, 7, np.int32), np.full(5, 7, np.int32))
    return (lambda: ck.csr_hstack([good, bad], np.array([0, 4], np.int32), *outs, 4, T)), outs, \
        (ValueError, r"arrays\[1\].indptr decreases at row 2")


def _subset_1d_with_a_late_bad_index(ck, T):
    # The bad entry lies past the first block of 2,048 and past the first
    # thread's share.
    idx = np.arange(5000, dtype=np.int64) % 10
    idx[4500] = 10
    out = np.full(5000, 7, np.uint32)
    return (lambda: ck.parallel_subset_1d(np.arange(10, dtype=np.uint32), idx, out, T)), (out,), \
        (IndexError, r"indices\[4500\] selects element 10 of input_arr, which has 10")


def _subset_2d_with_a_late_bad_index(ck, T):
    idx = np.arange(300, dtype=np.uint32) % 4
    idx[299] = 2 ** 32 - 1
    out = np.full((300, 5), 7, np.uint64)
    return (lambda: ck.parallel_subset_2d(np.ones((4, 5), np.uint64), idx, out, T)), (out,), \
        (IndexError, r"indices\[299\] selects row 4294967295 of input_arr, which has 4")


@pytest.mark.parametrize("case", [_hstack_with_a_row_running_backwards, _subset_1d_with_a_late_bad_index,
                                  _subset_2d_with_a_late_bad_index], ids=["csr_hstack", "subset_1d", "subset_2d"])
@pytest.mark.parametrize("T", [1, 3])
def test_refused_inputs_leave_outputs_untouched(ck, case, T):
    # Every input is checked before the first output element is written.
    call, outs, (error, message) = case(ck, T)
    before = [o.tobytes() for o in outs]
    with pytest.raises(error, match=message):
        call()
    assert [o.tobytes() for o in outs] == before


# ---------------------------------------------------------------------------
# Inputs large enough to be shared between threads (smaller ones run on the
# calling thread whatever num_threads is): every thread count gives the
# reference result.

def _large_row_functions(ck, r):
    lengths = r.integers(0, 4, 700_000)
    lengths[r.random(700_000) < 0.2] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    data = r.integers(0, 5, int(indptr[-1])).astype(np.uint32)
    diff = np.diff(indptr)

    def count(T):
        out = np.empty(len(diff), np.uint8)
        ck.get_count_at_least_threshold_csr(data, indptr, 4, out, T)
        return out

    def nnz(T):
        out = np.empty(len(diff), np.uint32)
        ck.getnnz_csr(indptr, out, T)
        return out

    def nnz_at_least(T):
        out = np.empty(len(diff), np.uint8)
        ck.getnnz_at_least_threshold_csr(indptr, 2, out, T)
        return out

    def ge(T):
        out = np.empty(len(diff), np.uint8)
        ck.greater_than_or_equal(diff.astype(np.int64), 2, out, T)
        return out

    sums = np.add.reduceat(np.append(data, 0).astype(np.int64), indptr[:-1])
    sums[diff == 0] = 0
    return [(count, sums >= 4), (nnz, diff), (nnz_at_least, diff >= 2), (ge, diff >= 2)]


def _large_concatenations(ck, r):
    ptrs = [np.concatenate([[0], np.cumsum(r.integers(0, 5, k))]).astype(np.int32) for k in (1_500_000, 700_000, 3)]
    shifts = np.cumsum([0] + [p[-1] for p in ptrs[:-1]])
    want = np.concatenate([[0]] + [p[1:] + s for p, s in zip(ptrs, shifts)]).astype(np.int32)
    dense = [r.random((3000, 300)), r.random((1, 300)), r.random((2000, 300))]
    return [(lambda T: ck.concatenate_indptrs_int32(ptrs, T), want),
            (lambda T: ck.concatenate_indptrs_int64([p.astype(np.int64) for p in ptrs], T), want),
            (lambda T: ck.concatenate_dense(dense, T), np.concatenate(dense))]


def _large_hstack(ck, r):
    # Rows of 10 to 14 entries; rows of 0 to 3 entries per matrix (each
    # share's short rows end where the next share's begin); rows mostly empty.
    cases = []
    for rows, shape, idt in ((30_000, ((500, 0.02), (700, 0.02)), np.int64),
                             (400_000, ((100, 0.01), (7, 0.1), (300, 0.002)), np.int32),
                             (400_000, ((1000, 0.0001), (50, 0.001)), np.int64)):
        mats = [random_csr(r, rows, c, d, np.uint32, idt) for c, d in shape]
        exp = hstack_expected(mats, idt, np.uint32)
        cases.append((lambda T, mats=mats, idt=idt: run_hstack(ck, mats, idt, np.uint32, T, slack=3),
                      (np.concatenate([exp[0], np.full(3, 99, np.uint32)]),
                       np.concatenate([exp[1], np.full(3, -1, idt)]), exp[2])))
    return cases


@pytest.mark.parametrize("make", [_large_row_functions, _large_concatenations, _large_hstack],
                         ids=["rows", "concatenations", "hstack"])
def test_large_inputs_on_every_thread_count(ck, make):
    for call, want in make(ck, rng(31)):
        for T in (1, 2, 8, 64):
            got = call(T)
            if isinstance(want, tuple):
                assert all(np.array_equal(g, w) for g, w in zip(got, want)), T
            else:
                assert np.array_equal(got, want), T


# ---------------------------------------------------------------------------
# Another thread rewriting an argument while a call runs (the calls release
# the interpreter lock): garbage or an error, never an access outside the
# arrays.  Outputs sit between guard bands that must stay as they were.

GUARD = 64


def guarded(n, fill, dtype):
    """An array of n elements between two guard bands of `fill`, and the whole buffer."""
    buf = np.full(n + 2 * GUARD, fill, dtype)
    return buf[GUARD:GUARD + n], buf


def assert_guards(*buffers):
    for buf in buffers:
        assert (buf[:GUARD] == buf[0]).all() and (buf[-GUARD:] == buf[0]).all()


@pytest.mark.parametrize("idt", INDEX_TYPES)
def test_csr_hstack_racing_writer(ck, idt):
    # Offsets rewritten between the count and the copy: a row end raised to
    # 2^30 once copied that many entries past both inputs and outputs.
    # Large enough that the copy is shared between threads.
    r = rng(21)
    rows = 24000
    mats = [random_csr(r, rows, c, 0.05, np.uint32, idt) for c in (200, 300)]
    total = sum(m.nnz for m in mats)
    data, data_buf = guarded(total, 7, np.uint32)
    indices, indices_buf = guarded(total, 7, idt)
    indptr, indptr_buf = guarded(rows + 1, 7, idt)
    offsets = np.array([0, 200], idt)
    p = mats[0].indptr
    positions = np.array([rows // 3, rows // 2, 2 * rows // 3])
    orig = p[positions].copy()
    values = [orig, np.full(3, 2 ** 30, idt), orig, orig - 3, np.zeros(3, idt)]
    fuzzing.rewrite_during(lambda: ck.csr_hstack(mats, offsets, data, indices, indptr, rows, 4), p, positions, values,
                           calls=300)
    assert_guards(data_buf, indices_buf, indptr_buf)
    ck.csr_hstack(mats, offsets, data, indices, indptr, rows, 4)
    exp = hstack_expected(mats, idt, np.uint32)
    assert np.array_equal(data, exp[0]) and np.array_equal(indices, exp[1]) and np.array_equal(indptr, exp[2])


def test_parallel_subset_1d_racing_writer(ck):
    # Entries rewritten between their check and the gather.
    r = rng(22)
    x = np.arange(1000, dtype=np.uint32)
    idx = r.integers(0, 1000, 200_000).astype(np.int64)
    out, out_buf = guarded(idx.size, 7, np.uint32)
    positions = np.arange(1000, idx.size, 20_011)
    orig = idx[positions].copy()
    values = [orig, np.full(positions.size, 2 ** 31 + 12345, np.int64)]
    fuzzing.rewrite_during(lambda: ck.parallel_subset_1d(x, idx, out, 4), idx, positions, values, calls=300,
                           errors=(IndexError,))
    assert_guards(out_buf)
    ck.parallel_subset_1d(x, idx, out, 4)
    assert np.array_equal(out, x[idx])


# ---------------------------------------------------------------------------
# Fuzz

import types  # noqa: E402

import fuzzing  # noqa: E402


def fuzz_calls(mod):
    r = np.random.default_rng(3)
    C = fuzzing.Call
    indptr = np.array([0, 2, 2, 5, 9], np.int32)
    m1 = sp.random(4, 5, density=0.5, format="csr", random_state=1, dtype=np.float64)
    m2 = sp.random(4, 3, density=0.5, format="csr", random_state=2, dtype=np.float64)
    mats = [types.SimpleNamespace(data=m.data.astype(np.uint32), indices=m.indices.astype(np.int32),
                                  indptr=m.indptr.astype(np.int32)) for m in (m1, m2)]
    nnz = m1.nnz + m2.nnz
    return [
        C(mod.bin_count, dict(arr=r.integers(0, 6, 40).astype(np.int64), counts=np.zeros(6, np.uint32),
                              num_threads=2), outputs=("counts",)),
        C(mod.weighted_bin_count, dict(arr=r.integers(0, 5, 30).astype(np.int32), weights=r.random(30),
                                       counts=np.zeros(5), num_threads=3), outputs=("counts",)),
        C(mod.get_count_at_least_threshold_csr, dict(data=r.random(9).astype(np.float32), indptr=indptr,
                                                     threshold=1, output=np.zeros(4, np.uint8), num_threads=2),
          outputs=("output",)),
        C(mod.getnnz_csr, dict(indptr=indptr.astype(np.int64), output=np.zeros(4, np.uint32), num_threads=2),
          outputs=("output",)),
        C(mod.getnnz_at_least_threshold_csr, dict(indptr=indptr, threshold=2, output=np.zeros(4, np.uint8),
                                                  num_threads=1), outputs=("output",)),
        C(mod.greater_than_or_equal, dict(nnz=r.integers(0, 9, 10).astype(np.uint32), threshold=4,
                                          output=np.zeros(10, np.uint8), num_threads=2), outputs=("output",)),
        C(mod.has_all_zero_columns, dict(X=np.array([[0, 1.0], [0, 2.0]]))),
        C(mod.parallel_subset_1d, dict(input_arr=np.arange(10, dtype=np.uint32), indices=r.integers(0, 10, 7),
                                       output_arr=np.zeros(7, np.uint32), num_threads=2), outputs=("output_arr",)),
        C(mod.parallel_subset_2d, dict(input_arr=np.arange(15, dtype=np.uint64).reshape(5, 3),
                                       indices=r.integers(0, 5, 4).astype(np.int32),
                                       output_arr=np.zeros((4, 3), np.uint64), num_threads=3),
          outputs=("output_arr",)),
        C(mod.csr_hstack, dict(arrays=mats, offsets=np.array([0, 5], np.int32), data=np.zeros(nnz, np.uint32),
                               indices=np.zeros(nnz, np.int32), indptr=np.zeros(5, np.int32), num_major=4,
                               num_threads=2), outputs=("data", "indices", "indptr")),
        C(mod.concatenate_indptrs_int32, dict(arrays=[np.array([0, 2, 5], np.int32), np.array([0, 1, 1, 4], np.int32)],
                                              num_threads=2)),
        C(mod.concatenate_indptrs_int64, dict(arrays=[np.array([0, 3], np.int64), np.array([0, 1, 4], np.int64)],
                                              num_threads=1)),
        C(mod.concatenate_dense, dict(arrays=[np.ones((2, 3)), np.zeros((1, 3))], num_threads=2)),
    ]


def test_fuzz(level):
    fuzzing.fuzz(fuzz_calls(importlib.import_module(f"kelvo.{level}.corekit")), seed=3, count=2000)


def test_fuzz_racing_writer(level):
    fuzzing.race(fuzz_calls(importlib.import_module(f"kelvo.{level}.corekit")), seed=3)
