"""Benchmark of dsetload.read_all_datasets against h5py reading the same data.

One HDF5 file holds a compressed-row float32 count matrix (data contiguous,
indices in uncompressed 4 MiB chunks, indptr contiguous), 10 variable-length
string columns of 1e6 strings each and 200 small float64 datasets.  Everything
is read warm from the page cache, at 1 thread and at all cores, into buffers
that were written before (touched pages) and into fresh np.empty arrays
(every page faults on first write; callers that read repeatedly should reuse
touched buffers).  The matrix is 2 GiB by default (--entries 268435456); the
4 GiB of the original plan (--entries 536870912) needs about 13 GiB of memory.

    PYTHONPATH=<stage> python bench/bench_dsetload.py [--entries N] [--strings 1000000] [--keep]
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ALL_CORES, Bench, best_time, fmt, load  # noqa: E402

try:
    import h5py
except ImportError:  # pragma: no cover
    sys.exit("bench_dsetload needs h5py")

parser = argparse.ArgumentParser()
parser.add_argument("--entries", type=int, default=2**28)
parser.add_argument("--strings", type=int, default=1_000_000)
parser.add_argument("--path", default=None)
parser.add_argument("--keep", action="store_true", help="keep the HDF5 file")
opts = parser.parse_args()

dl = load("dsetload")
U = lambda a: np.asarray(list(a), dtype=np.uint64)  # noqa: E731
rng = np.random.default_rng(0)
CHUNK = 2**20  # int32 entries per chunk (4 MiB)
# Whole chunks only: a stored chunk is always full size, so a partial last
# chunk would need a padded destination.
nnz, rows, ncols = max(CHUNK, opts.entries // CHUNK * CHUNK), 1_000_000, 10
path = opts.path or os.path.join(tempfile.gettempdir(), f"kelvo_bench_dsetload_{nnz}.h5")

if not os.path.exists(path):
    t0 = time.perf_counter()
    with h5py.File(path + ".tmp", "w") as f:
        g = f.create_group("X")
        step = 2**26
        d = g.create_dataset("data", (nnz,), np.float32)
        i = g.create_dataset("indices", (nnz,), np.int32, chunks=(CHUNK,))
        for s in range(0, nnz, step):
            e = min(nnz, s + step)
            d[s:e] = rng.random(e - s, dtype=np.float32)
            i[s:e] = rng.integers(0, 30_000, e - s, dtype=np.int32)
        g["indptr"] = np.linspace(0, nnz, rows + 1).astype(np.int64)
        alphabet = np.frombuffer(b"ACGT", np.uint8)
        for c in range(ncols):
            lengths = rng.integers(4, 24, opts.strings)
            raw = alphabet[rng.integers(0, 4, int(lengths.sum()))].tobytes()
            ends = np.cumsum(lengths)
            values = [raw[a:b] for a, b in zip(ends - lengths, ends)]
            f.create_dataset(f"obs/col{c}", data=values, dtype=h5py.string_dtype())
        for k in range(200):
            f[f"small/d{k}"] = rng.standard_normal(1000)
    os.replace(path + ".tmp", path)
    print(f"wrote {path} ({os.path.getsize(path) / 2**30:.2f} GiB) in {time.perf_counter() - t0:.1f} s")

f = h5py.File(path, "r")
fd = os.open(path, os.O_RDONLY)
data_ds, indices_ds, indptr_ds = f["X/data"], f["X/indices"], f["X/indptr"]
chunk_info = [indices_ds.id.get_chunk_info(k) for k in range(indices_ds.id.get_num_chunks())]
cols = [f[f"obs/col{c}"] for c in range(ncols)]
smalls = [f[f"small/d{k}"] for k in range(200)]

# Warm the page cache.
with open(path, "rb") as raw:
    while raw.read(2**26):
        pass

matrix_bytes = data_ds.nbytes + indices_ds.nbytes + indptr_ds.nbytes
strings = sum(c.shape[0] for c in cols)
data_out = np.ones(nnz, np.float32)
indices_out = np.ones(nnz, np.int32)
indptr_out = np.ones(rows + 1, np.int64)
small_out = [np.ones(1000) for _ in smalls]


def boundaries(n, T):
    return np.array([t * n // T for t in range(T + 1)], np.uint64)


def ours(T, fresh=False, with_strings=True, with_matrix=True):
    d, i, p = (np.empty_like(a) for a in (data_out, indices_out, indptr_out)) if fresh else \
        (data_out, indices_out, indptr_out)
    arrays = ([d, p] if with_matrix else []) + small_out
    offsets = ([data_ds.id.get_offset(), indptr_ds.id.get_offset()] if with_matrix else []) + \
        [s.id.get_offset() for s in smalls]
    chunks = chunk_info if with_matrix else []
    base = i.ctypes.data
    vlen = cols if with_strings else []
    return dl.read_all_datasets(
        fd, arrays, U(offsets), U(c.byte_offset for c in chunks), U(c.size for c in chunks),
        U(base + c.chunk_offset[0] * 4 for c in chunks), boundaries(len(chunks), T),
        U(c.id.get_offset() for c in vlen), U(c.shape[0] for c in vlen), 8, 8, T)


def h5py_matrix(fresh=False):
    if fresh:
        return data_ds[()], indices_ds[()], indptr_ds[()], [s[()] for s in smalls]
    data_ds.read_direct(data_out)
    indices_ds.read_direct(indices_out)
    indptr_ds.read_direct(indptr_out)
    for s, o in zip(smalls, small_out):
        s.read_direct(o)


def h5py_strings():
    return [c[()] for c in cols]


# Correctness first.
offsets, data = ours(ALL_CORES)
assert np.array_equal(data_out, data_ds[()]) and np.array_equal(indices_out, indices_ds[()])
assert np.array_equal(indptr_out, indptr_ds[()]) and all(np.array_equal(o, s[()]) for o, s in zip(small_out, smalls))
ref = cols[3][()]
assert all(bytes(data[3][offsets[3][k]:offsets[3][k + 1]]) == ref[k] for k in range(0, ref.size, 997))
del ref, offsets, data

# Memory bandwidth reference: a single-threaded copy of 1 GiB.
src = np.ones(2**28, np.float32)
dst = np.ones_like(src)
t_copy = best_time(lambda: np.copyto(dst, src))
copy_bw = 2 * src.nbytes / t_copy
del src, dst
print(f"reference: one-thread memory copy {copy_bw / 1e9:.1f} GB/s (read + write)")

THREADS = [("1 thread", 1), (f"{ALL_CORES} threads", ALL_CORES)]
b = Bench(f"read matrix ({matrix_bytes / 2**30:.2f} GiB, {len(chunk_info)} chunks) + 200 small datasets, "
          "touched buffers, vs h5py read_direct")
for label, T in THREADS:
    t_o, t_r, _ = b.compare(label, lambda: ours(T, with_strings=False), lambda: h5py_matrix(), repeat=3)
    print(f"   ours {matrix_bytes / t_o / 1e9:.1f} GB/s ({matrix_bytes / t_o / copy_bw:.0%} of the copy "
          f"bandwidth), h5py {matrix_bytes / t_r / 1e9:.1f} GB/s")

b = Bench("read matrix + 200 small datasets into fresh np.empty arrays vs h5py ds[()]")
for label, T in THREADS:
    t_o, t_r, _ = b.compare(label, lambda: ours(T, fresh=True, with_strings=False), lambda: h5py_matrix(True),
                            repeat=2)
    print(f"   ours {matrix_bytes / t_o / 1e9:.1f} GB/s, h5py {matrix_bytes / t_r / 1e9:.1f} GB/s")

b = Bench(f"decode {ncols} string columns x {opts.strings:.0e} strings vs h5py ds[()]")
for label, T in THREADS:
    t_o, t_r, _ = b.compare(label, lambda: ours(T, with_matrix=False), h5py_strings, repeat=3)
    print(f"   ours {strings / t_o / 1e6:.1f} M strings/s, h5py {strings / t_r / 1e6:.1f} M strings/s")

b = Bench("everything in one call vs h5py, touched buffers")
for label, T in THREADS:
    b.compare(label, lambda: ours(T), lambda: (h5py_matrix(), h5py_strings()), repeat=2)

f.close()
os.close(fd)
if not opts.keep and not opts.path:
    os.remove(path)
