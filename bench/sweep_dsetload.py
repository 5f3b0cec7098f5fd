"""Shape sweep of dsetload.read_all_datasets against h5py reading the same
datasets, one axis at a time.

One HDF5 file (written once into the temporary directory, then read whole,
untimed, so that every case reads from the page cache) holds contiguous
datasets from 1 KiB to 256 MiB, groups of 1 to 1,000 small datasets, chunked
datasets with chunks of 16 KiB to 4 MiB, and variable-length string datasets
from 100 to 10^6 strings (one dataset, or 100 of 1,000 strings).  The plain
way is what a careful h5py user runs: `read_direct` into arrays allocated
once, and `ds[()]` for strings.  Ours reads into its own arrays allocated once
(touched pages), at 1 thread and at all cores, with the chunks split evenly
over the threads.  Each case checks the bytes (fixed and chunked data) or
every string's bytes against h5py's.

    PYTHONPATH=<stage> python bench/sweep_dsetload.py [--keep]
"""
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep import Sweep, finish, load  # noqa: E402

import h5py  # noqa: E402

dl = load("dsetload")
U = lambda a: np.asarray(list(a), dtype=np.uint64)  # noqa: E731
EMPTY = np.zeros(0, np.uint64)

FIXED = [("1 KiB", 256), ("64 KiB", 2**14), ("4 MiB", 2**20), ("64 MiB", 2**24), ("256 MiB", 2**26)]
GROUPS = [1, 10, 100, 1000]          # small datasets of 1,000 float64 each
CHUNKED = 2**24                      # int32 elements (64 MiB) per chunked dataset
CHUNKS = [2**12, 2**16, 2**20]       # elements per chunk: 16 KiB, 256 KiB, 4 MiB
STRINGS = [100, 10_000, 1_000_000]
MANY_STRING_SETS = 100               # datasets of 1,000 strings
VERSION = 1


def write(path):
    rng = np.random.default_rng(0)
    alphabet = np.frombuffer(b"ACGTN-acgt", np.uint8)

    def texts(n):
        lengths = rng.integers(0, 40, n)
        raw = alphabet[rng.integers(0, alphabet.size, int(lengths.sum()))].tobytes()
        ends = np.cumsum(lengths)
        return [raw[a:b] for a, b in zip(ends - lengths, ends)]

    with h5py.File(path + ".tmp", "w") as f:
        for name, n in FIXED:
            f[f"fixed/{name}"] = rng.random(n, dtype=np.float32)
        for g in GROUPS:
            for k in range(g):
                f[f"group{g}/d{k}"] = rng.standard_normal(1000)
        for c in CHUNKS:
            d = f.create_dataset(f"chunked/{c}", (CHUNKED,), np.int32, chunks=(c,))
            d[:] = rng.integers(-2**31, 2**31 - 1, CHUNKED, dtype=np.int32)
        for n in STRINGS:
            f.create_dataset(f"strings/{n}", data=texts(n), dtype=h5py.string_dtype())
        for k in range(MANY_STRING_SETS):
            f.create_dataset(f"string_sets/s{k}", data=texts(1000), dtype=h5py.string_dtype())
        f.attrs["version"] = VERSION
    os.replace(path + ".tmp", path)


def boundaries(n, T):
    return np.array([t * n // T for t in range(T + 1)], np.uint64)


def caller(fd, arrays=(), chunks=(), base=0, itemsize=4, strings=()):
    """ours(T): one call with every argument but the chunk split built
    beforehand, as a caller that knows its file's layout passes them."""
    fixed_offsets = U(a.id.get_offset() for a in arrays.datasets) if arrays else EMPTY
    arrays = list(arrays)
    chunk_offsets, chunk_sizes = U(c.byte_offset for c in chunks), U(c.size for c in chunks)
    destinations = U(base + c.chunk_offset[0] * itemsize for c in chunks)
    vlen_offsets, vlen_counts = U(s.id.get_offset() for s in strings), U(s.shape[0] for s in strings)
    split = {}

    def ours(T):
        if T not in split:
            split[T] = boundaries(len(chunks), T)
        return dl.read_all_datasets(fd, arrays, fixed_offsets, chunk_offsets, chunk_sizes, destinations, split[T],
                                    vlen_offsets, vlen_counts, 8, 8, T)

    return ours


class Fixed(list):
    """Output arrays of a list of contiguous datasets, allocated once."""

    def __init__(self, datasets):
        super().__init__(np.ones(d.shape, d.dtype) for d in datasets)
        self.datasets = datasets


def same_strings(ours, theirs):
    """ours: ([offsets], [data]) of one call; theirs: the h5py object arrays."""
    offsets, data = ours
    if len(offsets) != len(theirs):
        return False
    for o, d, t in zip(offsets, data, theirs):
        lengths = np.fromiter((len(x) for x in t), np.int64, len(t))
        if not np.array_equal(np.diff(o), lengths) or o[0] != 0:
            return False
        if bytes(d[:o[-1]]) != b"".join(t):
            return False
    return True


def main(keep):
    start = time.perf_counter()
    path = os.path.join(tempfile.gettempdir(), f"kelvo_sweep_dsetload_v{VERSION}.h5")
    if not os.path.exists(path):
        write(path)
    with open(path, "rb") as raw:  # the page cache holds the file from here on
        while raw.read(2**26):
            pass
    f = h5py.File(path, "r")
    fd = os.open(path, os.O_RDONLY)
    try:
        sweep(f, fd)
    finally:
        f.close()
        os.close(fd)
        if not keep:
            os.remove(path)
    print(f"(sweep_dsetload: {time.perf_counter() - start:.0f} s)")


def sweep(f, fd):
    s = Sweep("read_all_datasets", "h5py read_direct (strings: ds[()])")
    for name, _ in FIXED:
        ds = f[f"fixed/{name}"]
        out = Fixed([ds])
        theirs = np.ones_like(out[0])
        run = caller(fd, out)
        s.case(f"contiguous: one dataset of {name}", ours=lambda T, run=run, out=out: (run(T), out[0])[1],
               plain=lambda ds=ds, theirs=theirs: (ds.read_direct(theirs), theirs)[1],
               repeat=3 if ds.nbytes >= 2**26 else None)
    for g in GROUPS:
        dss = [f[f"group{g}/d{k}"] for k in range(g)]
        out = Fixed(dss)
        theirs = [np.ones_like(a) for a in out]

        def plain(dss=dss, theirs=theirs):
            for d, t in zip(dss, theirs):
                d.read_direct(t)
            return theirs

        run = caller(fd, out)
        s.case(f"contiguous: {g} dataset{'s' if g > 1 else ''} of 8 KiB", ours=lambda T, run=run, out=out: (run(T), out)[1], plain=plain,
               check=lambda a, b: len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b)))
    for c in CHUNKS:
        ds = f[f"chunked/{c}"]
        info = [ds.id.get_chunk_info(k) for k in range(ds.id.get_num_chunks())]
        out = np.ones(ds.shape, ds.dtype)
        theirs = np.ones_like(out)
        run = caller(fd, chunks=info, base=out.ctypes.data)
        s.case(f"chunked: 64 MiB in chunks of {c * 4 // 1024} KiB", ours=lambda T, run=run, out=out: (run(T), out)[1],
            plain=lambda ds=ds, theirs=theirs: (ds.read_direct(theirs), theirs)[1], repeat=3)
    for n in STRINGS:
        ds = f[f"strings/{n}"]
        s.case(f"strings: one dataset of {n:,} strings", ours=caller(fd, strings=[ds]),
               plain=lambda ds=ds: [ds[()]], check=same_strings, repeat=3 if n >= 10**6 else None)
    sets = [f[f"string_sets/s{k}"] for k in range(MANY_STRING_SETS)]
    s.case(f"strings: {MANY_STRING_SETS} datasets of 1,000 strings", ours=caller(fd, strings=sets),
           plain=lambda: [d[()] for d in sets], check=same_strings)
    s.done()


main("--keep" in sys.argv)
if __name__ == "__main__":
    finish()
