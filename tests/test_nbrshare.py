"""nbrshare: the shared-neighbour (Jaccard) cell graph of a k-NN table.

Two references written here:
- `jaccard_reference`: for tables where no row lists its own cell or a cell
  twice, the extended set of cell i is {i} | N(i); a dense membership matrix
  gives every pair's shared count s and the Jaccard weight s / (2(k+1) - s);
  pairs with s >= max(min_shared, 1) off the diagonal are edges.
- `count_reference`: for any table, with a[x, y] = how often row x lists y,
  the shared count of i and c != i is a[c, i] + a[i, c] + sum_m a[i, m] a[c, m],
  and 2 a[i, i] for c = i; weight float32(s) / float32(uint32(2k + 2 - s)).
Both give rows with ascending columns; results are compared bit for bit.
"""
import importlib
import os
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import fuzzing
from conftest import load

THREADS = [0, 1, 2, 3, 8, 1000, 2**32 - 1]
MESSAGE_TAIL = (". This may happen if you subset this DororuZuvi dataset between neighbors() and "
                "shared_neighbors(); if so, make sure to run neighbors() after, not before, subsetting.")


@pytest.fixture
def ns(level):
    return load(level, "nbrshare")


def run(ns, neighbors, min_shared=1, num_threads=1, cell_map=None, indptr=None, key=None):
    """(indptr, indices, data) of one call."""
    neighbors = np.ascontiguousarray(neighbors, dtype=np.uint32)
    if indptr is None:
        n_all = neighbors.shape[0] if cell_map is None or len(cell_map) == 0 else int(np.max(cell_map)) + 1
        indptr = np.full(n_all + 1, -7, np.int64)
    indices, data = ns.nbrshare(neighbors, cell_map, indptr, min_shared, key, num_threads)
    return indptr, indices, data


# ---------------------------------------------------------------------------
# References


def to_csr(keep, weights):
    rows, cols = np.nonzero(keep)  # row-major: columns ascending within a row
    indptr = np.zeros(keep.shape[0] + 1, np.int64)
    np.add.at(indptr, rows + 1, 1)
    return np.cumsum(indptr), cols.astype(np.uint32), weights[rows, cols].astype(np.float32)


def jaccard_reference(neighbors, min_shared):
    n, k = neighbors.shape
    member = np.zeros((n, n), np.int64)
    member[np.arange(n), np.arange(n)] = 1
    member[np.repeat(np.arange(n), k), neighbors.ravel()] = 1
    assert (member.sum(axis=1) == k + 1).all(), "table lists a cell twice or itself"
    shared = np.rint(member.astype(np.float64) @ member.T.astype(np.float64)).astype(np.int64)  # exact
    union = 2 * (k + 1) - shared
    keep = (shared >= max(min_shared, 1)) & ~np.eye(n, dtype=bool)
    return to_csr(keep, shared.astype(np.float32) / union.astype(np.float32))


def count_reference(neighbors, min_shared, num_cells=None):
    n = neighbors.shape[0] if num_cells is None else num_cells
    neighbors = neighbors[:n]
    k = neighbors.shape[1]
    a = np.zeros((n, n), np.int64)
    np.add.at(a, (np.repeat(np.arange(n), k), neighbors.ravel().astype(np.int64)), 1)
    af = a.astype(np.float64)
    shared = a.T + a + np.rint(af @ af.T).astype(np.int64)  # exact below 2**53
    shared[np.arange(n), np.arange(n)] = 2 * np.diag(a)
    keep = (shared > 0) & (shared >= min_shared)
    rest = (np.uint32((2 * k + 2) & 0xFFFFFFFF) - shared.astype(np.uint32)).astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        weights = shared.astype(np.float32) / rest
    return to_csr(keep, weights)


def mapped_reference(neighbors, cell_map, num_all, min_shared):
    """The graph over selected cells, rows and columns moved to all cells;
    columns of a row stay in selected-cell order."""
    sel_indptr, sel_indices, sel_data = count_reference(neighbors, min_shared, num_cells=len(cell_map))
    counts = np.zeros(num_all, np.int64)
    counts[cell_map] = np.diff(sel_indptr)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = np.empty(sel_indices.size, np.uint32)
    data = np.empty(sel_data.size, np.float32)
    for i, row in enumerate(cell_map):
        a, b = sel_indptr[i], sel_indptr[i + 1]
        indices[indptr[row]:indptr[row] + b - a] = np.asarray(cell_map)[sel_indices[a:b]]
        data[indptr[row]:indptr[row] + b - a] = sel_data[a:b]
    return indptr, indices, data


def clean_table(rng, n, k):
    """k distinct neighbours per row, never the row's own cell."""
    keys = rng.random((n, n))
    keys[np.arange(n), np.arange(n)] = 2.0
    return np.argsort(keys, axis=1)[:, :k].astype(np.uint32)


def knn_table(rng, n, k, clusters=4):
    """A real k-NN table of clustered points (many shared neighbours)."""
    centers = rng.normal(scale=6.0, size=(clusters, 2))
    points = centers[rng.integers(0, clusters, n)] + rng.normal(size=(n, 2))
    d = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    d[np.arange(n), np.arange(n)] = np.inf
    return np.argsort(d, axis=1, kind="stable")[:, :k].astype(np.uint32)


def assert_same(got, want):
    for g, w, name in zip(got, want, ("indptr", "indices", "data")):
        assert g.dtype == w.dtype, name
        np.testing.assert_array_equal(g, w, err_msg=name)
        if name == "data":
            assert g.view(np.uint32).tolist() == w.view(np.uint32).tolist(), "weights differ in their bits"


# ---------------------------------------------------------------------------
# Results against the references


@pytest.mark.parametrize("n,k,min_shared,table", [
    (2, 1, 1, "clean"),
    (30, 5, 1, "clean"),
    (60, 8, 3, "knn"),
    (300, 15, 1, "knn"),
    (300, 15, 6, "knn"),
    (700, 10, 4, "knn"),
    (400, 30, 2, "knn"),  # rows of 60 to 109 edges: both ways of ordering a row
    (400, 300, 150, "clean"),  # counts above 16 bits could not occur, but k > 255 counts in 32 bits
])
def test_jaccard_of_extended_sets(ns, n, k, min_shared, table):
    rng = np.random.default_rng(n * 1000 + k)
    nb = clean_table(rng, n, k) if table == "clean" else knn_table(rng, n, k)
    want = jaccard_reference(nb, min_shared)
    assert_same(want, count_reference(nb, min_shared))
    for threads in (1, 4):
        indptr, indices, data = run(ns, nb, min_shared, threads)
        assert_same((indptr, indices, data), want)
    # Symmetric, ascending columns, no self edges, weights in (0, 1].
    rows = np.repeat(np.arange(n), np.diff(indptr))
    dense = np.zeros((n, n), np.float32)
    dense[rows, indices] = data
    np.testing.assert_array_equal(dense, dense.T)
    assert not np.any(rows == indices)
    assert all(np.all(np.diff(indices[indptr[r]:indptr[r + 1]].astype(np.int64)) > 0) for r in range(n))
    assert np.all((data > 0) & (data <= 1))


def test_identical_for_every_thread_count(ns):
    rng = np.random.default_rng(7)
    nb = knn_table(rng, 1500, 12, clusters=6)
    first = run(ns, nb, 3, 0)
    for threads in THREADS[1:]:
        assert_same(run(ns, nb, 3, threads), first)
    assert_same(first, count_reference(nb, 3))


@pytest.mark.parametrize("k", [255, 256])
def test_large_counts_keep_their_width(ns, k):
    # Rows 0 and 1 both list cell 2 k times: they share k*k elements, past 16
    # bits once k > 255, and the weight's unsigned difference wraps.
    nb = np.zeros((3, k), np.uint32)
    nb[0] = 2
    nb[1] = 2
    want = count_reference(nb, 1)
    for threads in (1, 3):
        assert_same(run(ns, nb, 1, threads), want)
    indptr, indices, data = want
    row0 = dict(zip(indices[:indptr[1]].tolist(), data[:indptr[1]].tolist()))
    assert row0[1] == np.float32(k * k) / np.float32((2 * k + 2 - k * k) % 2**32)


@pytest.mark.parametrize("seed,n", [(0, 40), (1, 40), (2, 1600)])  # the last one large enough for threads
def test_rows_that_list_themselves_or_a_cell_twice(ns, seed, n):
    rng = np.random.default_rng(seed)
    k = 6
    nb = rng.integers(0, n, size=(n, k)).astype(np.uint32)
    nb[:5, 0] = np.arange(5)  # some rows list their own cell
    nb[5:10, 1] = nb[5:10, 2]  # some list a cell twice
    want = count_reference(nb, 2)
    for threads in (1, 5):
        got = run(ns, nb, 2, threads)
        assert_same(got, want)
    indptr, indices, data = got
    rows = np.repeat(np.arange(n), np.diff(indptr))
    dense = np.zeros((n, n), np.float32)
    dense[rows, indices] = data
    np.testing.assert_array_equal(dense, dense.T)


@pytest.mark.parametrize("table,min_shared,indptr,indices,data", [
    ([[1, 2], [0, 2], [0, 1], [0, 1]], 1, [0, 3, 6, 9, 12], [1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2],
     [1, 1, 0.5, 1, 1, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5]),
    ([[1, 2], [0, 2], [0, 1], [0, 1]], 3, [0, 2, 4, 6, 6], [1, 2, 0, 2, 0, 1], [1] * 6),
    ([[1], [0], [3], [2]], 1, [0, 1, 2, 3, 4], [1, 0, 3, 2], [1] * 4),
    ([[0, 1], [0, 2], [0, 1]], 1, [0, 3, 5, 7], [0, 1, 2, 0, 2, 0, 1], [0.5, 1, 1, 1, 1, 1, 1]),
    ([[1, 2], [0, 2], [0, 1], [0, 1]], 9, [0, 0, 0, 0, 0], [], []),
    ([[0]], 1, [0, 1], [0], [1]),  # a lone cell listing itself: 2 shared, weight 2 / (4 - 2)
    ([[0]], 3, [0, 0], [], []),
])
def test_worked_cases(ns, table, min_shared, indptr, indices, data):
    for threads in (1, 2):
        got = run(ns, np.array(table, np.uint32), min_shared, threads)
        assert_same(got, (np.array(indptr, np.int64), np.array(indices, np.uint32), np.array(data, np.float32)))


def test_min_shared_zero_is_one(ns):
    nb = knn_table(np.random.default_rng(3), 200, 7)
    assert_same(run(ns, nb, 0, 2), run(ns, nb, 1, 2))


def test_outputs_are_new_uint32_and_float32_arrays(ns):
    nb = knn_table(np.random.default_rng(4), 50, 5)
    saved = nb.copy()
    p1, i1, d1 = run(ns, nb, 2, 3)
    p2, i2, d2 = run(ns, nb, 2, 3)
    assert i1.dtype == np.dtype(np.uint32) and i1.dtype.itemsize == 4 and i1.dtype.byteorder in "=|"
    assert d1.dtype == np.dtype(np.float32)
    for a in (i1, d1):
        assert a.ndim == 1 and a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert a.size == p1[-1]
    assert i1 is not i2 and not np.shares_memory(i1, i2) and not np.shares_memory(d1, d2)
    assert_same((p1, i1, d1), (p2, i2, d2))
    np.testing.assert_array_equal(nb, saved)


# ---------------------------------------------------------------------------
# The map to all cells


def test_map_worked_case(ns):
    nb = np.array([[1, 2], [0, 2], [0, 1]], np.uint32)
    for threads in (1, 2):
        indptr = np.full(6, 99, np.int64)
        indices, data = ns.nbrshare(nb, np.array([4, 0, 2]), indptr, 1, None, threads)
        assert indptr.tolist() == [0, 2, 2, 4, 4, 6]
        assert indices.tolist() == [4, 2, 4, 0, 0, 2]
        assert data.tolist() == [1.0] * 6


@pytest.mark.parametrize("threads", [1, 4])
def test_map_random(ns, threads):
    rng = np.random.default_rng(11)
    n_sel, n_all, k = 1200, 2000, 9  # enough candidates to start threads
    nb = knn_table(rng, n_sel, k)
    extra = rng.integers(0, 2**32, size=(25, k)).astype(np.uint32)  # rows past the map are never read
    table = np.concatenate([nb, extra])
    cell_map = rng.permutation(n_all)[:n_sel].astype(np.int64)
    indptr = np.full(n_all + 1, -3, np.int64)
    indices, data = ns.nbrshare(table, cell_map, indptr, 3, "neighbors", threads)
    assert_same((indptr, indices, data), mapped_reference(nb, cell_map, n_all, 3))


def test_map_only_reads_its_rows(ns):
    # Map of 3 entries, table of 5 rows: rows 3 and 4 are never read, and the
    # numbers in rows 0..2 must be below 3.
    table = np.array([[1, 2], [0, 2], [0, 1], [7, 9], [4, 4]], np.uint32)
    cell_map = np.array([1, 0, 2], np.int64)
    indptr, indices, data = run(ns, table, 1, 2, cell_map=cell_map, indptr=np.zeros(4, np.int64))
    assert_same((indptr, indices, data), mapped_reference(table[:3], cell_map, 3, 1))
    table[2, 1] = 3
    with pytest.raises(ValueError) as info:
        run(ns, table, 1, 2, cell_map=cell_map, indptr=np.zeros(4, np.int64))
    assert str(info.value) == "some nearest-neighbor indices in obsm[None] are >= the total number of cells, 3" + MESSAGE_TAIL


@pytest.mark.parametrize("cell_map,fragment", [
    ([0, 5, 1], "cellveted_to_full_map[1] = 5 is out of range"),
    ([0, -1, 1], "cellveted_to_full_map[1] = -1 is out of range"),
    ([2, 0, 2], "cellveted_to_full_map[2] = 2 repeats"),
    ([2**40, 0, 1], "is out of range"),
])
def test_bad_map_entries_are_refused(ns, cell_map, fragment):
    table = np.array([[1, 2], [0, 2], [0, 1]], np.uint32)
    indptr = np.full(6, 42, np.int64)  # five cells in all
    with pytest.raises(ValueError, match=fragment.replace("[", r"\[").replace("]", r"\]")):
        ns.nbrshare(table, np.array(cell_map, np.int64), indptr, 1, None, 2)
    assert indptr.tolist() == [42] * 6


def test_map_needs_a_row_per_selected_cell(ns):
    indptr = np.full(6, 42, np.int64)
    with pytest.raises(ValueError, match="neighbors has 2 rows, fewer than the 3 cells"):
        ns.nbrshare(np.array([[1], [0]], np.uint32), np.array([0, 1, 2], np.int64), indptr, 1, None, 1)
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        ns.nbrshare(None, np.array([0, 1, 2], np.int64), indptr, 1, None, 1)
    assert indptr.tolist() == [42] * 6


@pytest.mark.parametrize("length", [0, 3, 5])
def test_indptr_must_have_one_more_element_than_cells(ns, length):
    indptr = np.full(length, 42, np.int64)
    with pytest.raises(ValueError, match="indptr holds"):
        ns.nbrshare(np.array([[1], [0], [1]], np.uint32), None, indptr, 1, None, 1)
    assert indptr.tolist() == [42] * length


# ---------------------------------------------------------------------------
# Errors and their texts


@pytest.mark.parametrize("key,shown", [(None, "None"), ("neighbors", "'neighbors'"), ("knn's", '"knn\'s"')])
def test_neighbor_out_of_range_message(ns, key, shown):
    indptr = np.full(4, 42, np.int64)
    with pytest.raises(ValueError) as info:
        ns.nbrshare(np.array([[1], [3], [0]], np.uint32), None, indptr, 1, key, 2)
    assert str(info.value) == f"some nearest-neighbor indices in obsm[{shown}] are >= the total number of cells, 3" + MESSAGE_TAIL
    assert indptr.tolist() == [42] * 4


def test_cell_count_is_grouped_by_thousands(ns):
    n = 1234567
    nb = np.zeros((n, 1), np.uint32)
    nb[-1, 0] = n
    with pytest.raises(ValueError, match=r"the total number of cells, 1,234,567\. This may"):
        ns.nbrshare(nb, None, np.zeros(n + 1, np.int64), 1, "neighbors", 1)


@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
def test_empty_table_has_no_reverse_lists(ns, shape):
    indptr = np.full(shape[0] + 1, 42, np.int64)
    with pytest.raises(ValueError, match="NULL pointer"):
        ns.nbrshare(np.zeros(shape, np.uint32), None, indptr, 1, None, 4)
    assert indptr.tolist() == [42] * (shape[0] + 1)


@pytest.mark.parametrize("cell_map", [None, np.array([0], np.int64)])
def test_more_neighbours_than_32_bit_counts_hold_is_refused(ns, cell_map):
    """A shared count reaches (k + 1)^2 - 1, past 2^32 - 1 for k > 65535: a
    wrapped count would count one candidate twice and overrun the list of
    candidates.  Refused before anything is written."""
    nb = np.zeros((1, 70000), np.uint32)
    indptr = np.full(2, 42, np.int64)
    with pytest.raises(ValueError, match=r"^neighbors has 70000 columns, more than the 65535 neighbours per cell"):
        ns.nbrshare(nb, cell_map, indptr, 1, "neighbors", 2)
    assert indptr.tolist() == [42] * 2


def test_argument_errors(ns):
    nb = np.array([[1], [0]], np.uint32)
    ip = np.zeros(3, np.int64)
    with pytest.raises(TypeError, match=r"^Argument 'neighbors_key' has incorrect type \(expected str, got int\)$"):
        ns.nbrshare(nb, None, ip, 1, 5, 1)

    class Key(str):
        pass

    with pytest.raises(TypeError, match="Argument 'neighbors_key' has incorrect type"):
        ns.nbrshare(nb, None, ip, 1, Key("n"), 1)
    # neighbors_key is tested after num_threads is converted.
    with pytest.raises(OverflowError):
        ns.nbrshare(nb, None, ip, 1, 5, -1)
    with pytest.raises(TypeError, match=r"nbrshare\(\) takes exactly 6 positional arguments \(5 given\)"):
        ns.nbrshare(nb, None, ip, 1, None)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        ns.nbrshare(nb.astype(np.int32), None, ip, 1, None, 1)
    with pytest.raises(ValueError, match="Buffer has wrong number of dimensions"):
        ns.nbrshare(nb.ravel(), None, ip, 1, None, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        ns.nbrshare(nb, None, ip.astype(np.int32), 1, None, 1)
    with pytest.raises(ValueError, match="contiguous"):
        ns.nbrshare(nb, None, np.zeros(6, np.int64)[::2], 1, None, 1)
    ro = ip.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        ns.nbrshare(nb, None, ro, 1, None, 1)
    # Read-only inputs are accepted; keywords work.
    nb_ro = nb.copy()
    nb_ro.flags.writeable = False
    indices, data = ns.nbrshare(neighbors=nb_ro, cellveted_to_full_map=np.zeros(0, np.int64), indptr=ip,
                                min_shared_neighbors=1, neighbors_key="k", num_threads=1)
    assert ip.tolist() == [0, 1, 2] and indices.tolist() == [1, 0]


def test_indptr_sharing_memory_with_an_input_is_refused(ns):
    buf = np.zeros(8, np.int64)
    nb = buf[:2].view(np.uint32).reshape(2, 2)
    nb[:] = [[1, 1], [0, 0]]
    with pytest.raises(ValueError, match="share memory"):
        ns.nbrshare(nb, None, buf[1:4], 1, None, 1)
    cell_map = buf[4:6]
    cell_map[:] = [0, 1]
    with pytest.raises(ValueError, match="share memory"):
        ns.nbrshare(np.array([[1], [0]], np.uint32), cell_map, buf[3:6], 1, None, 1)


def test_traceback_names_the_function(ns, level):
    try:
        ns.nbrshare(np.array([[5]], np.uint32), None, np.zeros(2, np.int64), 1, None, 1)
    except ValueError as exc:
        names = [fr.name for fr in traceback.extract_tb(exc.__traceback__)]
        assert f"kelvo.{level}.nbrshare.nbrshare" in names
    else:
        pytest.fail("no error")


# ---------------------------------------------------------------------------
# Module initialisation, in a fresh interpreter


INIT_SCRIPT = textwrap.dedent(
    """
    import importlib, sys, traceback
    level = sys.argv[1]
    corekit = importlib.import_module(f"kelvo.{level}.corekit")

    def attempt():
        try:
            mod = importlib.import_module(f"kelvo.{level}.nbrshare")
        except Exception as exc:
            names = [fr.name for fr in traceback.extract_tb(exc.__traceback__)]
            print(type(exc).__name__, "|", exc, "|", f"init kelvo.{level}.nbrshare" in names)
        else:
            print("OK", sorted(n for n in vars(mod) if not n.startswith("_")))

    saved = corekit.__capi__.pop("get_thread_offset_int32")
    attempt()
    corekit.__capi__["get_thread_offset_int32"] = saved
    attempt()
    """
)


def test_import_binds_corekit_entries(level):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", INIT_SCRIPT, level], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    provider = f"kelvo.{level}.corekit"
    assert proc.stdout.strip().splitlines() == [
        f"ImportError | {provider} does not export expected C function get_thread_offset_int32 | True",
        "OK ['nbrshare']",
    ]


# ---------------------------------------------------------------------------
# Fuzzing


def fuzz_calls(mod):
    rng = np.random.default_rng(5)
    nb = knn_table(rng, 12, 3)
    # Enough candidates that the call runs on more than one thread.
    big = knn_table(rng, 600, 12)
    return [
        fuzzing.Call(mod.nbrshare, {"neighbors": nb, "cellveted_to_full_map": None,
                                    "indptr": np.zeros(13, np.int64), "min_shared_neighbors": 2,
                                    "neighbors_key": "neighbors", "num_threads": 1}, outputs=("indptr",)),
        fuzzing.Call(mod.nbrshare, {"neighbors": big, "cellveted_to_full_map": rng.permutation(650)[:600].astype(np.int64),
                                    "indptr": np.zeros(651, np.int64), "min_shared_neighbors": 1,
                                    "neighbors_key": None, "num_threads": 3}, outputs=("indptr",)),
    ]


def test_fuzz(level):
    fuzzing.fuzz(fuzz_calls(load(level, "nbrshare")), seed=11, count=2000)


def test_fuzz_racing_writer(level):
    fuzzing.race(fuzz_calls(load(level, "nbrshare")), seed=11)
