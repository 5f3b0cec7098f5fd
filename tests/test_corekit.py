"""corekit: initialisation, the binding frame, the C-level function table and bin_count."""
import ctypes
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import SUPPORTED


@pytest.fixture
def ck(level):
    return importlib.import_module(f"kelvo.{level}.corekit")


def run_python(code):
    """Runs code in a fresh interpreter; returns (returncode, stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


# ---------------------------------------------------------------------------
# Initialisation

def test_module_attributes_and_repeated_import(ck, level):
    public = ["bin_count"]
    for name in public:
        f = getattr(ck, name)
        assert f.__name__ == name and f.__qualname__ == name
        assert f.__module__ == f"kelvo.{level}.corekit"
        assert f.__doc__ is None
        assert f.__globals__ is ck.__dict__
    assert ck.np is np
    import signal
    import socket
    import threading
    assert ck.threading is threading
    assert ck.set_wakeup_fd is signal.set_wakeup_fd
    assert ck.socketpair is socket.socketpair
    assert ck.__test__ == {}
    # A second import after dropping the module from sys.modules gives the same objects.
    name = f"kelvo.{level}.corekit"
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is ck and again.bin_count is ck.bin_count


def test_exec_on_another_module_object_is_refused(ck):
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(ck)
    import types
    other = types.ModuleType("other")
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(other, definition)
    assert str(info.value) == "Module 'corekit' has already been imported. Re-initialisation is not supported."
    assert ck.bin_count  # untouched


@pytest.mark.parametrize("lvl", SUPPORTED)
def test_failed_import_is_retried_afresh(lvl):
    rc, out, err = run_python(f"""
        import sys, traceback
        sys.modules['socket'] = None          # makes 'from socket import socketpair' fail
        try:
            import kelvo.{lvl}.corekit
        except ImportError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print('failed', 'init kelvo.{lvl}.corekit' in names)
        del sys.modules['socket']
        import kelvo.{lvl}.corekit as ck
        print('ok', len(ck.__capi__), callable(ck.bin_count))
    """)
    assert rc == 0, err
    assert out.split() == ["failed", "True", "ok", "23", "True"]


@pytest.mark.parametrize("lvl", SUPPORTED)
def test_second_interpreter_is_refused(lvl):
    rc, out, err = run_python(f"""
        import _xxsubinterpreters as interpreters
        import kelvo.{lvl}.corekit
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import kelvo.{lvl}.corekit")
        except Exception as e:
            print(e)
    """)
    assert rc == 0, err
    assert "ImportError" in out
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in out


# ---------------------------------------------------------------------------
# Function table

SIG_THREAD_OFFSET = "std::pair<unsigned int,unsigned int>  (array_view, unsigned int const , unsigned int const )"
SIG_BIN_COUNT = "void (array_view, array_view, unsigned int)"
SIG_HEAP = "void (unsigned int *, float *, unsigned int const )"
SIG_REPLACE = "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )"
TABLE = [
    ("norm", "float (array_view)"),
    ("random_normal", "float (unsigned PY_LONG_LONG *)"),
    ("random_uniform", "float (unsigned PY_LONG_LONG *)"),
    ("get_thread_offset_int32", SIG_THREAD_OFFSET),
    ("get_thread_offset_int64", SIG_THREAD_OFFSET),
    ("srand", "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )"),
    ("rand", "unsigned int (unsigned PY_LONG_LONG *)"),
    ("randint", "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)"),
    ("bin_count_nogil_int32", SIG_BIN_COUNT),
    ("bin_count_nogil_uint32", SIG_BIN_COUNT),
    ("bin_count_nogil_int64", SIG_BIN_COUNT),
    ("bin_count_nogil_uint64", SIG_BIN_COUNT),
    ("get_thread_offsets_int32", "void (array_view, unsigned int *, unsigned int const )"),
    ("get_thread_offsets_int64", "void (array_view, unsigned int *, unsigned int const )"),
    ("sgemm", "void (char const , char const , int const , int const , int const , float const , float const *, "
              "int const , float const *, int const , float const , float *, int const )"),
    ("sgemv", "void (char const , int const , int const , float const , float const *, int const , float const *, "
              "int const , float const , float *, int const )"),
    ("partial_distances", "void (float const *, float const *, float const *, float *, unsigned int const , "
                          "unsigned int const , unsigned int const , unsigned int const )"),
    ("max_heap_pop", SIG_HEAP),
    ("max_heap_sort", SIG_HEAP),
    ("min_heap_pop", SIG_HEAP),
    ("min_heap_sort", SIG_HEAP),
    ("max_heap_replace_top", SIG_REPLACE),
    ("min_heap_replace_top", SIG_REPLACE),
]

_api = ctypes.pythonapi
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    return _api.PyCapsule_GetName(capsule).decode()


def entry(ck, name, restype, *argtypes, gil=False):
    capsule = ck.__capi__[name]
    address = _api.PyCapsule_GetPointer(capsule, capsule_name(capsule).encode())
    factory = ctypes.PYFUNCTYPE if gil else ctypes.CFUNCTYPE
    return factory(restype, *argtypes)(address)


def test_table_names_order_and_signature_texts(ck):
    assert [(k, capsule_name(v)) for k, v in ck.__capi__.items()] == TABLE
    addr = lambda n: _api.PyCapsule_GetPointer(ck.__capi__[n], capsule_name(ck.__capi__[n]).encode())
    assert addr("bin_count_nogil_int64") == addr("bin_count_nogil_uint64")


def test_scipy_blas_capsule_names_have_the_expected_form():
    from scipy.linalg import cython_blas
    s = "__pyx_t_5scipy_6linalg_11cython_blas_s *"
    assert capsule_name(cython_blas.__pyx_capi__["sgemm"]) == (
        f"void (char *, char *, int *, int *, int *, {s}, {s}, int *, {s}, int *, {s}, {s}, int *)")
    assert capsule_name(cython_blas.__pyx_capi__["sgemv"]) == (
        f"void (char *, int *, int *, {s}, {s}, int *, {s}, int *, {s}, {s}, int *)")


@pytest.mark.parametrize("lvl", SUPPORTED)
@pytest.mark.parametrize("case", ["missing", "wrong"])
def test_blas_binding_failures(lvl, case):
    rc, out, err = run_python(f"""
        import ctypes, sys
        from scipy.linalg import cython_blas
        table = cython_blas.__pyx_capi__
        if "{case}" == "missing":
            del table["sgemv"]
        else:
            new = ctypes.pythonapi.PyCapsule_New
            new.restype = ctypes.py_object
            new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            table["sgemm"] = new(1, b"void (char *)", None)
        try:
            import kelvo.{lvl}.corekit
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        print("recorded:", "kelvo.{lvl}.corekit" in sys.modules)
    """)
    assert rc == 0, err
    s = "__pyx_t_5scipy_6linalg_11cython_blas_s *"
    if case == "missing":
        expected = "ImportError: scipy.linalg.cython_blas does not export expected C function sgemv"
    else:
        expected = ("TypeError: C function scipy.linalg.cython_blas.sgemm has wrong signature (expected "
                    f"void (char *, char *, int *, int *, int *, {s}, {s}, int *, {s}, int *, {s}, {s}, int *)"
                    ", got void (char *))")
    assert out.splitlines() == [expected, "recorded: False"]


# --- entries called through ctypes

class ArrayView(ctypes.Structure):
    _fields_ = [("owner", ctypes.c_void_p), ("data", ctypes.c_void_p), ("shape", ctypes.c_int64 * 8),
                ("strides", ctypes.c_int64 * 8), ("suboffsets", ctypes.c_int64 * 8)]


def view_of(a):
    v = ArrayView()
    v.data = a.ctypes.data if a.size else None
    v.shape[0] = a.shape[0]
    v.strides[0] = a.itemsize
    for d in range(8):
        v.suboffsets[d] = -1
    return v


class UIntPair(ctypes.Structure):
    _fields_ = [("first", ctypes.c_uint), ("second", ctypes.c_uint)]


U64P = ctypes.POINTER(ctypes.c_uint64)


def test_pcg32_entries(ck):
    srand = entry(ck, "srand", ctypes.c_uint64, ctypes.c_uint64)
    rand = entry(ck, "rand", ctypes.c_uint32, U64P)
    randint = entry(ck, "randint", ctypes.c_uint32, ctypes.c_uint32, U64P)
    uniform = entry(ck, "random_uniform", ctypes.c_float, U64P)
    normal = entry(ck, "random_normal", ctypes.c_float, U64P)
    assert srand(0) == 1876011003808476466
    assert srand(1) == (6364136223846793005 + 1876011003808476466) % 2**64

    state = ctypes.c_uint64(srand(42))
    assert [randint(10, ctypes.byref(state)) for _ in range(8)] == [7, 4, 4, 2, 9, 4, 7, 8]

    # Inside-out Fisher-Yates shuffle of five nodes.
    state = ctypes.c_uint64(srand(42))
    order = [0] * 5
    for i in range(5):
        j = randint(i + 1, ctypes.byref(state))
        order[i] = order[j]
        order[j] = i
    assert order == [1, 3, 0, 2, 4]

    # randint(0) and randint(1) return 0 after exactly one step.
    for upper in (0, 1):
        state = ctypes.c_uint64(srand(7))
        expected = ctypes.c_uint64(state.value)
        rand(ctypes.byref(expected))
        assert randint(upper, ctypes.byref(state)) == 0 and state.value == expected.value

    # rand against an independent PCG32 in Python.
    def pcg32(s):
        old = s
        s = (old * 6364136223846793005 + 1442695040888963407) % 2**64
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        r = old >> 59
        return s, ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    state = ctypes.c_uint64(srand(123))
    s = state.value
    for _ in range(100):
        s, x = pcg32(s)
        assert rand(ctypes.byref(state)) == x
    assert state.value == s

    # random_uniform: draw * 2^-32 in float32; the top draws give exactly 1.0.
    state = ctypes.c_uint64(srand(5))
    s = state.value
    for _ in range(50):
        s, x = pcg32(s)
        assert uniform(ctypes.byref(state)) == np.float32(x) * np.float32(2.0**-32)
    assert np.float32(0xFFFFFFFF) * np.float32(2.0**-32) == 1.0
    assert np.float32(2**32 - 129) * np.float32(2.0**-32) == np.nextafter(np.float32(1), np.float32(0))

    # random_normal: Box-Muller, cosine branch, float32 steps.
    state = ctypes.c_uint64(srand(9))
    s = state.value
    for _ in range(50):
        while True:
            s, x1 = pcg32(s)
            u1 = np.float32(x1) * np.float32(2.0**-32)
            if u1 != 0:
                break
        s, x2 = pcg32(s)
        u2 = np.float32(x2) * np.float32(2.0**-32)
        theta = np.float32(np.float64(u2) * 6.283185307179586)
        expected = np.sqrt(np.float32(-2) * np.log(u1)) * np.cos(theta)
        got = normal(ctypes.byref(state))
        assert abs(got - expected) <= 2e-6 * max(1.0, abs(expected))
    assert state.value == s


HEAP_ARGS = (ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_float))
FMAX = float(np.finfo(np.float32).max)


def heap_call(ck, name, payloads, keys, *extra):
    idx = np.array(payloads, dtype=np.uint32)
    key = np.array(keys, dtype=np.float32)
    if name.endswith("replace_top"):
        f = entry(ck, name, None, *HEAP_ARGS, ctypes.c_uint, ctypes.c_float, ctypes.c_uint)
    else:
        f = entry(ck, name, None, *HEAP_ARGS, ctypes.c_uint)
    f(idx.ctypes.data_as(HEAP_ARGS[0]), key.ctypes.data_as(HEAP_ARGS[1]), *extra)
    return idx.tolist(), key.tolist()


A, B, C, D = 10, 11, 12, 13


@pytest.mark.parametrize("name, payloads, keys, extra, want_payloads, want_keys", [
    ("max_heap_sort", [A, B, C], [5, 2, 2], (3,), [B, C, A], [2, 2, 5]),
    ("min_heap_sort", [A, B, C], [1, 2, 2], (3,), [B, C, A], [2, 2, 1]),
    ("min_heap_sort", [A, B, C], [1, 3, 2], (3,), [B, C, A], [3, 2, 1]),
    ("max_heap_replace_top", [A, B, C, D], [FMAX] * 4, (7, 1.0, 4), [C, B, 7, D], [FMAX, FMAX, 1.0, FMAX]),
    ("max_heap_pop", [A, B, C], [9, 7, 8], (3,), [C, B, C], [8, 7, 8]),
    ("max_heap_pop", [A], [3], (1,), [A], [3]),
    ("max_heap_sort", [A], [3], (1,), [A], [3]),
    ("max_heap_sort", [A, B], [3, 1], (0,), [A, B], [3, 1]),
    ("min_heap_sort", [A, B], [3, 1], (0,), [A, B], [3, 1]),
    ("max_heap_replace_top", [A], [3], (5, 1.5, 1), [5], [1.5]),
])
def test_heap_entries(ck, name, payloads, keys, extra, want_payloads, want_keys):
    assert heap_call(ck, name, payloads, keys, *extra) == (want_payloads, want_keys)


def test_heap_nan_keys(ck):
    idx, key = heap_call(ck, "max_heap_replace_top", [A, B, C], [5, 4, 3], 9, float("nan"), 3)
    assert key[0] == 4 and np.isnan(key[1]) and key[2] == 3
    idx, key = heap_call(ck, "min_heap_replace_top", [A, B, C], [1, 2, 3], 9, float("nan"), 3)
    assert np.isnan(key[0]) and key[1:] == [2, 3] and idx[0] == 9


def test_heap_nearest_neighbour_use(ck):
    idx = np.zeros(4, np.uint32)
    key = np.full(4, FMAX, np.float32)
    replace = entry(ck, "max_heap_replace_top", None, *HEAP_ARGS, ctypes.c_uint, ctypes.c_float, ctypes.c_uint)
    sort = entry(ck, "max_heap_sort", None, *HEAP_ARGS, ctypes.c_uint)
    for candidate, k in enumerate([3.0, 1.0, 2.0, 5.0, 0.5, 4.0]):
        if k < key[0]:
            replace(idx.ctypes.data_as(HEAP_ARGS[0]), key.ctypes.data_as(HEAP_ARGS[1]), candidate, k, 4)
    assert key.tolist() == [3.0, 2.0, 0.5, 1.0] and idx.tolist() == [0, 2, 4, 1]
    sort(idx.ctypes.data_as(HEAP_ARGS[0]), key.ctypes.data_as(HEAP_ARGS[1]), 4)
    assert key.tolist() == [0.5, 1.0, 2.0, 3.0] and idx.tolist() == [4, 1, 2, 0]
    # Random heaps sort like a stable argsort would for distinct keys.
    rng = np.random.default_rng(1)
    for size in (1, 2, 7, 64):
        idx = np.zeros(size, np.uint32)
        key = np.full(size, FMAX, np.float32)
        cand = rng.random(200).astype(np.float32)
        for c, k in enumerate(cand):
            if k < key[0]:
                replace(idx.ctypes.data_as(HEAP_ARGS[0]), key.ctypes.data_as(HEAP_ARGS[1]), c, float(k), size)
        sort(idx.ctypes.data_as(HEAP_ARGS[0]), key.ctypes.data_as(HEAP_ARGS[1]), size)
        best = np.argsort(cand, kind="stable")[:size]
        assert idx.tolist() == best.tolist()
        assert np.array_equal(key, cand[best])


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("indptr, T, ranges", [
    ([0, 3, 3, 6, 10], 2, [(0, 3), (3, 4)]),
    ([0, 5, 5, 5, 10], 2, [(0, 1), (1, 4)]),
    ([0, 1, 1, 2], 4, [(0, 0), (0, 0), (0, 0), (0, 3)]),
    ([0, 0, 0], 3, [(0, 0), (0, 0), (0, 2)]),
    ([0], 3, [(0, 0), (0, 0), (0, 0)]),
    ([0, 2, 4], 1, [(0, 2)]),
    ([0, 3, 3, 6, 10], 0, [(0, 4)]),   # no threads: the whole range
])
def test_get_thread_offset(ck, dtype, indptr, T, ranges):
    bits = 32 if dtype == np.int32 else 64
    f = entry(ck, f"get_thread_offset_int{bits}", UIntPair, ArrayView, ctypes.c_uint, ctypes.c_uint)
    a = np.array(indptr, dtype=dtype)
    got = [f(view_of(a), t, T) for t in range(max(T, 1))]
    assert [(p.first, p.second) for p in got] == ranges


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_get_thread_offsets_and_random_partitions(ck, dtype):
    bits = 32 if dtype == np.int32 else 64
    one = entry(ck, f"get_thread_offset_int{bits}", UIntPair, ArrayView, ctypes.c_uint, ctypes.c_uint)
    many = entry(ck, f"get_thread_offsets_int{bits}", None, ArrayView, ctypes.POINTER(ctypes.c_uint), ctypes.c_uint)
    a = np.array([0, 3, 3, 6, 10], dtype=dtype)
    for T, want in [(3, [0, 1, 3, 4]), (1, [0, 4]), (0, [4])]:
        out = np.full(T + 1, 99, np.uint32)
        many(view_of(a), out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint)), T)
        assert out.tolist() == want
    # Reference: boundary t = min(n, first p with indptr[p] >= t * (total // T)).
    rng = np.random.default_rng(3)
    empty = ArrayView()
    assert (one(empty, 0, 2).first, one(empty, 0, 2).second) == (0, 0)
    for _ in range(30):
        rows = int(rng.integers(0, 40))
        indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 5, rows))]).astype(dtype)
        T = int(rng.integers(1, 9))
        n, q = rows, int(indptr[-1]) // T
        bounds = [0] + [min(n, int(np.searchsorted(indptr, t * q, side="left"))) for t in range(1, T)] + [n]
        got = [one(view_of(indptr), t, T) for t in range(T)]
        assert [(p.first, p.second) for p in got] == list(zip(bounds[:-1], bounds[1:]))
        out = np.zeros(T + 1, np.uint32)
        many(view_of(indptr), out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint)), T)
        assert out.tolist() == bounds


FP = ctypes.POINTER(ctypes.c_float)


def test_norm_partial_distances_and_blas(ck):
    norm = entry(ck, "norm", ctypes.c_float, ArrayView)
    assert norm(ArrayView()) == 0.0
    assert norm(view_of(np.array([3, 4], np.float32))) == 5.0
    assert norm(view_of(np.ones(20, np.float32))) == np.sqrt(np.float32(20))

    pd = entry(ck, "partial_distances", None, FP, FP, FP, FP, *[ctypes.c_uint] * 4)
    p = lambda a: a.ctypes.data_as(FP)
    x = np.array([1, 0], np.float32)
    y = np.array([1, 0, 0, 2], np.float32)
    yn = np.array([1, 4], np.float32)
    out = np.full(3, 7, np.float32)
    pd(p(x), p(y), p(yn), p(out), 1, 2, 3, 2)
    assert out.tolist() == [-1, 4, 7]          # the third element of the row is untouched
    out = np.full(2, 7, np.float32)
    pd(p(x), p(y), p(yn), p(out), 0, 2, 2, 2)
    assert out.tolist() == [7, 7]

    rng = np.random.default_rng(2)
    X = rng.random((13, 5), dtype=np.float32)
    Y = rng.random((9, 5), dtype=np.float32)
    norms = (Y * Y).sum(1).astype(np.float32)
    out = np.zeros((13, 11), np.float32)
    pd(p(X), p(Y), p(norms), p(out), 13, 9, 11, 5)
    want = norms[None, :] - 2 * X.astype(np.float64) @ Y.T.astype(np.float64)
    np.testing.assert_allclose(out[:, :9], want, rtol=1e-5, atol=1e-5)
    assert np.all(out[:, 9:] == 0)

    sgemm = entry(ck, "sgemm", None, ctypes.c_char, ctypes.c_char, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                  ctypes.c_float, FP, ctypes.c_int, FP, ctypes.c_int, ctypes.c_float, FP, ctypes.c_int)
    a = np.array([1, 2], np.float32)
    b = np.array([3], np.float32)
    c = np.zeros(2, np.float32)
    sgemm(b"N", b"N", 2, 1, 1, 1.0, p(a), 2, p(b), 1, 0.0, p(c), 2)
    assert c.tolist() == [3, 6]
    sgemv = entry(ck, "sgemv", None, ctypes.c_char, ctypes.c_int, ctypes.c_int, ctypes.c_float, FP, ctypes.c_int,
                  FP, ctypes.c_int, ctypes.c_float, FP, ctypes.c_int)
    A_ = np.array([[1, 2], [3, 4]], np.float32)   # column-major [[1, 3], [2, 4]]
    v = np.array([1, 1], np.float32)
    yv = np.zeros(2, np.float32)
    sgemv(b"N", 2, 2, 1.0, p(A_), 2, p(v), 1, 0.0, p(yv), 1)
    assert yv.tolist() == [4, 6]


# ---------------------------------------------------------------------------
# bin_count

INT_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
THREADS = [0, 1, 2, 3, 8, 1000]


@pytest.mark.parametrize("dtype", INT_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_bin_count_matches_numpy(ck, dtype, num_threads):
    rng = np.random.default_rng(int(np.dtype(dtype).num) * 10 + num_threads)
    for n, bins in [(0, 4), (1, 3), (5, 6), (997, 50), (20000, 300)]:
        arr = rng.integers(0, max(bins - 2, 1), size=n).astype(dtype)
        counts = np.full(bins, 12345, dtype=np.uint32)   # fully overwritten, extra bins end as 0
        assert ck.bin_count(arr, counts, num_threads) is None
        assert np.array_equal(counts, np.bincount(arr.astype(np.int64), minlength=bins))


def test_bin_count_edge_cases(ck):
    counts = np.full(3, 9, np.uint32)
    ck.bin_count(None, counts, 4)                       # None is an empty array
    assert counts.tolist() == [0, 0, 0]
    ck.bin_count(np.array([2], np.int64), counts, 2**32 - 1)   # huge thread count
    assert counts.tolist() == [0, 0, 1]
    ro = np.array([0, 1, 1], np.int32)
    ro.setflags(write=False)
    ck.bin_count(ro, counts, 2)                         # read-only input is fine
    assert counts.tolist() == [1, 2, 0]
    big = np.array([2**32 - 1], np.uint32)
    with pytest.raises(ValueError):
        ck.bin_count(big, counts, 1)


@pytest.mark.parametrize("dtype", INT_TYPES)
@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("bad", [-1, 5, 2**31 - 1])
def test_bin_count_rejects_values_outside_counts(ck, dtype, num_threads, bad):
    if bad < 0 and np.dtype(dtype).kind == "u":
        bad = np.iinfo(dtype).max
    arr = np.zeros(100, dtype=dtype)
    arr[57] = bad
    counts = np.zeros(5, np.uint32)
    with pytest.raises(ValueError, match="outside the 5 bins of counts"):
        ck.bin_count(arr, counts, num_threads)


# Large inputs are counted on several threads: a private buffer per thread
# for few bins, a block of the bins per thread (each reading every element)
# for many.  Every element is still checked.
@pytest.mark.parametrize("dtype", [np.int32, np.uint64])
@pytest.mark.parametrize("n, bins", [(1_000_000, 1000), (300_000, 2_000_000), (20, 1_000_000)])
def test_bin_count_large_inputs(ck, dtype, n, bins):
    rng = np.random.default_rng(n)
    arr = rng.integers(0, bins, n).astype(dtype)
    counts = np.full(bins, 7, np.uint32)
    for T in (2, 8):
        ck.bin_count(arr, counts, T)
        assert np.array_equal(counts, np.bincount(arr.astype(np.int64), minlength=bins))
    arr[n - 3] = bins
    with pytest.raises(ValueError, match=f"arr holds the value {bins}, outside the {bins} bins of counts"):
        ck.bin_count(arr, counts, 8)


# ---------------------------------------------------------------------------
# The binding frame, exercised through bin_count

def _raises(fn, exc, text):
    with pytest.raises(exc) as info:
        fn()
    assert str(info.value) == text
    return info


I32 = np.array([0, 1], np.int32)
U32 = np.zeros(3, np.uint32)


@pytest.mark.parametrize("call, exc, text", [
    (lambda f: f(I32, U32), TypeError, "bin_count() takes exactly 3 positional arguments (2 given)"),
    (lambda f: f(I32, U32, 1, 2), TypeError, "bin_count() takes exactly 3 positional arguments (4 given)"),
    (lambda f: f(I32, U32, 1, num_threads=1), TypeError,
     "bin_count() got multiple values for keyword argument 'num_threads'"),
    (lambda f: f(I32, U32, 1, 2, num_threads=1), TypeError,
     "bin_count() takes exactly 3 positional arguments (4 given)"),
    (lambda f: f(I32, U32, counts=U32), TypeError, "bin_count() got multiple values for keyword argument 'counts'"),
    (lambda f: f(I32, U32, bins=3), TypeError, "bin_count() got an unexpected keyword argument 'bins'"),
    (lambda f: f(I32, num_threads=1), TypeError, "bin_count() takes exactly 3 positional arguments (1 given)"),
    (lambda f: f(counts=U32, num_threads=1), TypeError, "Expected at least 3 arguments, got 0"),
    (lambda f: f(), TypeError, "Expected at least 3 arguments, got 0"),
    (lambda f: f(np.zeros(2), U32, 1), TypeError, "No matching signature found"),
    (lambda f: f(np.zeros((2, 2), np.int32), U32, 1), TypeError, "No matching signature found"),
    (lambda f: f("abc", U32, 1), TypeError, "No matching signature found"),
    (lambda f: f(I32, U32.astype(np.int32), 1), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (lambda f: f(I32, np.zeros(3, np.float64), 1), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'double'"),
    (lambda f: f(I32, np.zeros(3, np.int64), 1), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'long'"),
    (lambda f: f(I32, np.zeros((3, 1), np.uint32), 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda f: f(I32, np.zeros(3, np.dtype(">u4")), 1), ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    (lambda f: f(I32, U32, -1), OverflowError, "can't convert negative value to unsigned int"),
    (lambda f: f(I32, U32, "2"), TypeError, "an integer is required"),
    (lambda f: f(I32, U32, None), TypeError, "an integer is required"),
])
def test_frame_messages(ck, call, exc, text):
    _raises(lambda: call(ck.bin_count), exc, text)


def test_frame_keyword_and_buffer_rules(ck):
    f = ck.bin_count
    counts = np.zeros(3, np.uint32)
    f(arr=np.array([1], np.int64), counts=counts, num_threads=1)       # all by keyword
    assert counts.tolist() == [0, 1, 0]
    f(np.array([2], np.int32), num_threads=1.9, counts=counts)         # float truncates
    assert counts.tolist() == [0, 0, 1]
    with pytest.raises(OverflowError):
        f(I32, counts, 2**32)
    ro = np.zeros(3, np.uint32)
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):                  # NumPy's own refusal
        f(I32, ro, 1)
    with pytest.raises(ValueError, match="contiguous"):
        f(I32, np.zeros(6, np.uint32)[::2], 1)
    assert f(memoryview(np.array([0, 2], np.int64)), counts, 1) is None    # plain buffers are typed too
    assert counts.tolist() == [1, 0, 1]
    f(np.array([0, 1], np.uint64), counts, np.int64(2))               # __int__ of NumPy scalars

    class Weird:
        def __int__(self):
            return "x"
    _raises(lambda: f(I32, counts, Weird()), TypeError, "__int__ returned non-int (type str)")


def test_variant_indexing_and_signatures(ck):
    f = ck.bin_count
    keys = ["int", "unsigned int", "long long", "unsigned long long"]
    assert list(f.__signatures__) == keys
    for key in keys:
        v = f[key]
        assert v is f.__signatures__[key]
        assert v.__module__ == f.__module__ and v.__name__ == "bin_count"
        assert v.__qualname__ == f"bin_count[const {key}[::1]]"
        _raises(lambda: v["int"], TypeError, "Function is not fused")
        assert not hasattr(v, "__signatures__")
    assert f[("long long",)] is f["long long"]
    with pytest.raises(KeyError):
        f["float"]
    counts = np.zeros(2, np.uint32)
    f["unsigned int"](np.array([1, 1], np.uint32), counts, 1)
    assert counts.tolist() == [0, 2]
    _raises(lambda: f["int"](np.array([1], np.int64), counts, 1), ValueError,
            "Buffer dtype mismatch, expected 'const int' but got 'long'")
    assert f.__code__.co_varnames == ("arr", "counts", "num_threads")
    assert f.__code__.co_argcount == 3


def test_traceback_entries_carry_the_full_name(ck, level):
    import traceback
    full = f"kelvo.{level}.corekit.bin_count"
    for call in (lambda: ck.bin_count(I32, U32, -1),                 # conversion error in a variant
                 lambda: ck.bin_count(np.array([9], np.int32), U32, 2),   # kernel error
                 lambda: ck.bin_count["int"](I32, U32)):             # parsing error, variant called directly
        with pytest.raises(Exception) as info:
            call()
        names = [fr.name for fr in traceback.extract_tb(info.value.__traceback__)]
        assert names[-1] == full
    with pytest.raises(TypeError) as info:
        ck.bin_count(np.zeros(2), U32, 1)
    names = [fr.name for fr in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1].startswith(f"kelvo.{level}.corekit.") and full not in names


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_regions_on_crowded_cpus(level):
    # A team whose threads share CPUs finishes each region with the right
    # result, and every thread keeps the affinity mask it had.
    code = f"""
        import importlib, os
        import numpy as np
        ck = importlib.import_module("kelvo.{level}.corekit")
        rng = np.random.default_rng(3)
        x = rng.integers(0, 2 ** 32, 10 ** 6, dtype=np.uint32)
        idx = rng.integers(0, x.size, 2 * 10 ** 6)
        out = np.zeros(idx.size, np.uint32)
        ck.parallel_subset_1d(x, idx, out, 8)       # the runtime's threads exist from here on
        assert np.array_equal(out, x[idx])
        two = set(sorted(os.sched_getaffinity(0))[:2])
        tasks = [int(t) for t in os.listdir("/proc/self/task")]
        for _ in range(10):
            # All on one CPU, then free to use a second one: the threads that
            # find their CPU taken may move to the other.
            for mask in ({{min(two)}}, two):
                for t in tasks:
                    os.sched_setaffinity(t, mask)
                out[:] = 0
                ck.parallel_subset_1d(x, idx, out, 8)
                assert np.array_equal(out, x[idx])
                assert all(os.sched_getaffinity(t) == mask for t in tasks)
        print("done")
    """
    code_, out, err = run_python(code)
    assert code_ == 0 and out.strip() == "done", err


# ---------------------------------------------------------------------------
# bin_count_nogil

@pytest.mark.parametrize("name, dtype", [("int32", np.int32), ("uint32", np.uint32), ("int64", np.int64),
                                         ("uint64", np.uint64)])
@pytest.mark.parametrize("gil", [True, False])
def test_bin_count_nogil(ck, name, dtype, gil):
    f = entry(ck, f"bin_count_nogil_{name}", None, ArrayView, ArrayView, ctypes.c_uint, gil=gil)
    rng = np.random.default_rng(4)
    arr = rng.integers(0, 40, 5000).astype(dtype)
    for T in (0, 1, 3, 64):
        counts = np.full(45, 7, np.uint32)
        f(view_of(arr), view_of(counts), T)
        assert np.array_equal(counts, np.bincount(arr.astype(np.int64), minlength=45))


def _bin_past_counts():
    return np.array([0, 1, 99, 2], np.int32), np.zeros(3, np.uint32)


def _counts_inside_arr():
    buf = np.array([0, 1, 1, 2, 0, 1], np.int32)
    return buf, buf[2:5].view(np.uint32)


@pytest.mark.parametrize("case, message", [(_bin_past_counts, "outside the 3 bins of counts"),
                                           (_counts_inside_arr, "counts and arr share memory")])
@pytest.mark.parametrize("gil", [True, False])
@pytest.mark.parametrize("T", [1, 4])
def test_bin_count_nogil_reports_errors_as_unraisable(ck, level, gil, T, capsys, case, message):
    f = entry(ck, "bin_count_nogil_int32", None, ArrayView, ArrayView, ctypes.c_uint, gil=gil)
    arr, counts = case()
    before = arr.copy()
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, u.object))
    try:
        f(view_of(arr), view_of(counts), T)
    finally:
        sys.unraisablehook = old
    assert seen == [(ValueError, f"kelvo.{level}.corekit.bin_count_nogil")]
    assert message in capsys.readouterr().err
    assert np.array_equal(arr, before)


def test_levels_give_identical_results():
    rng = np.random.default_rng(5)
    arr = rng.integers(0, 100, 10000).astype(np.int64)
    results = []
    for lvl in SUPPORTED:
        m = importlib.import_module(f"kelvo.{lvl}.corekit")
        counts = np.zeros(100, np.uint32)
        m.bin_count(arr, counts, 3)
        results.append(counts)
    assert all(np.array_equal(results[0], r) for r in results)
