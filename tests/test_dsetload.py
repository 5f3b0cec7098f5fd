"""dsetload: parallel reading of HDF5 datasets and variable-length strings.

Files written by h5py (a real HDF5 library) are read with offsets taken from
h5py's low-level API and compared with h5py's own reading; small hand-made
byte files cover what h5py never writes (damaged heaps, odd field sizes).
Read failures are injected by a preloaded shim over pread in a subprocess.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import numpy as np
import pytest

import fuzzing
from conftest import load

THREADS = (1, 2, 3, 8, 64)  # 64: more shares than this machine has cores
EMPTY = np.zeros(0, np.uint64)


@pytest.fixture
def dl(level):
    return load(level, "dsetload")


def u64(values):
    return np.array(list(values), dtype=np.uint64)


def even_boundaries(num_chunks, T):
    return np.array([t * num_chunks // T for t in range(T + 1)], dtype=np.uint64)


def read(dl, fd, *, arrays=None, fixed_offsets=(), chunks=(), boundaries=None, vlen=(), length_size=8,
         offset_size=8, T=1):
    """read_all_datasets with friendlier arguments: chunks as (file offset,
    size, destination array), vlen as (file offset, number of strings)."""
    if boundaries is None:
        boundaries = even_boundaries(len(chunks), T)
    return dl.read_all_datasets(
        fd, arrays, u64(fixed_offsets), u64(c[0] for c in chunks), u64(c[1] for c in chunks),
        u64(c[2].ctypes.data for c in chunks), boundaries, u64(v[0] for v in vlen), u64(v[1] for v in vlen),
        length_size, offset_size, T)


def strings_of(offsets, data):
    assert offsets.dtype == np.int64 and data.dtype == np.uint8
    assert offsets[0] == 0 and np.all(np.diff(offsets) >= 0) and offsets[-1] <= data.size
    return [bytes(data[offsets[i]:offsets[i + 1]]) for i in range(offsets.size - 1)]


@pytest.fixture
def open_fd():
    fds = []

    def opener(path):
        fd = os.open(path, os.O_RDONLY)
        fds.append(fd)
        return fd

    yield opener
    for fd in fds:
        os.close(fd)


# ---------------------------------------------------------------------------
# Files written by h5py


def _text(rng, n, lo, hi):
    alphabet = list("abcdefghij XYZ0123456789") + ["é", "ß", "中", "🙂", "\u00a0"]
    return ["".join(rng.choice(alphabet, int(k))) for k in rng.integers(lo, hi, n)]


@pytest.fixture(scope="module")
def h5file(tmp_path_factory):
    """An HDF5 file with contiguous, chunked (plain and gzip) and
    variable-length string datasets, and what h5py reads from it."""
    h5py = pytest.importorskip("h5py")
    rng = np.random.default_rng(0)
    path = str(tmp_path_factory.mktemp("h5") / "data.h5")
    strings = {
        "mixed": ["", "a", "héllo wörld", "", "中文字符", "x" * 100, "🙂" * 7, "trailing space "] * 6,
        "s9999": _text(rng, 9999, 0, 12),
        "s10000": _text(rng, 10000, 0, 12),
        # Long strings fill many heap collections; one is larger than a
        # default collection on its own.
        "long": _text(rng, 300, 500, 3000) + ["L" * 200_000] + _text(rng, 20, 0, 5),
        "empty_strings": [""] * 40,
        # Large enough that every stage runs on a team of threads (with the
        # 4 MB "i64", several workers each take a block of parts).
        "big": _text(rng, 60_000, 0, 20),
        "big2": [f"{i}" * (i % 7) for i in range(70_000)],
        "big3": [f"x{i:x}" for i in range(50_000)],
    }
    with h5py.File(path, "w") as f:
        f["f32"] = rng.standard_normal((300, 7)).astype(np.float32)
        f["i64"] = rng.integers(-2**62, 2**62, 500_000)
        f["u8"] = np.array([7, 8, 9], np.uint8)  # fewer bytes than threads
        f.create_dataset("chunked", data=rng.integers(0, 1000, 5000).astype(np.int32), chunks=(700,))
        f.create_dataset("gzip", data=rng.standard_normal(4000), chunks=(512,), compression="gzip")
        for name, values in strings.items():
            f.create_dataset(name, data=values, dtype=h5py.string_dtype())
        f.create_dataset("none", shape=(0,), dtype=h5py.string_dtype())
        partial = f.create_dataset("partial", shape=(12,), dtype=h5py.string_dtype())
        partial[3:6] = ["three", "", "five"]
        partial[9] = "nine"
    info = {"path": path, "fixed": {}, "chunks": {}, "vlen": {}}
    with h5py.File(path, "r") as f:
        for name in ("f32", "i64", "u8"):
            info["fixed"][name] = (f[name].id.get_offset(), f[name][()])
        for name in ("chunked", "gzip"):
            dsid = f[name].id
            parts = []
            for i in range(dsid.get_num_chunks()):
                c = dsid.get_chunk_info(i)
                parts.append((c.byte_offset, c.size, dsid.read_direct_chunk(c.chunk_offset)[1]))
            info["chunks"][name] = parts
        for name in list(strings) + ["none", "partial"]:
            ds = f[name]
            offset = ds.id.get_offset() if ds.shape[0] else 0
            info["vlen"][name] = (offset, ds.shape[0], [bytes(v) for v in ds[()]])
    return info


@pytest.mark.parametrize("T", THREADS)
def test_reads_what_h5py_reads(dl, h5file, open_fd, T):
    fd = open_fd(h5file["path"])
    fixed = h5file["fixed"]
    arrays = [np.full_like(v, 0) for _, v in fixed.values()]
    chunk_list = [c for parts in h5file["chunks"].values() for c in parts]
    dests = [np.zeros(c[1], np.uint8) for c in chunk_list]
    names = list(h5file["vlen"])
    offsets, data = read(dl, fd, arrays=arrays, fixed_offsets=[o for o, _ in fixed.values()],
                         chunks=[(c[0], c[1], d) for c, d in zip(chunk_list, dests)],
                         vlen=[h5file["vlen"][n][:2] for n in names], T=T)
    for a, (_, want) in zip(arrays, fixed.values()):
        assert np.array_equal(a, want)
    for d, c in zip(dests, chunk_list):
        assert d.tobytes() == c[2]
    # The gzip chunks stay compressed; they inflate to h5py's values.
    gz = [d for d, c in zip(dests, chunk_list) if c in h5file["chunks"]["gzip"]]
    with_h5py = np.frombuffer(b"".join(zlib.decompress(d.tobytes()) for d in gz), np.float64)
    assert with_h5py.size >= 4000
    assert len(offsets) == len(data) == len(names)
    for name, o, d in zip(names, offsets, data):
        assert strings_of(o, d) == h5file["vlen"][name][2], name
        assert o.size == h5file["vlen"][name][1] + 1
    none = names.index("none")
    assert offsets[none].tolist() == [0] and data[none].size == 0
    # Every byte past the last string is zero.
    for o, d in zip(offsets, data):
        assert not d[o[-1]:].any()


def test_four_byte_offsets_and_lengths(dl, tmp_path, open_fd):
    # Heap headers are aligned to 8 bytes: with 4-byte lengths both the
    # collection header and the object header take 16 bytes, not 12.
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "small_fields.h5")
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(4, 4)
    values = ["abc", "", "dé", "x" * 1000] * 700
    fid = h5py.h5f.create(path.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    with h5py.File(fid) as f:
        f.create_dataset("s", data=values, dtype=h5py.string_dtype())
        partial = f.create_dataset("p", shape=(6,), dtype=h5py.string_dtype())
        partial[1:3] = ["one", "two"]
    with h5py.File(path, "r") as f:
        assert f.id.get_create_plist().get_sizes() == (4, 4)
        vlen = [(f[n].id.get_offset(), f[n].shape[0]) for n in "sp"]
        want = [[bytes(v) for v in f[n][()]] for n in "sp"]
    fd = open_fd(path)
    for T in (1, 4):
        offsets, data = read(dl, fd, vlen=vlen, length_size=4, offset_size=4, T=T)
        assert [strings_of(o, d) for o, d in zip(offsets, data)] == want


# ---------------------------------------------------------------------------
# Hand-made heap files


def gcol(objects, ls=8, free=False, claimed=None):
    """A global heap collection: objects are (index, data) or (index, data,
    declared size); `free` appends a free-space object (index 0)."""
    w = (8 + ls + 7) // 8 * 8
    size_field = lambda v: int(v).to_bytes(8, "little")[:ls]
    body = b""
    for obj in objects:
        index, data = obj[0], obj[1]
        declared = obj[2] if len(obj) > 2 else len(data)
        body += (struct.pack("<HH4x", index, 1) + size_field(declared)).ljust(w, b"\0")
        body += data.ljust((len(data) + 7) // 8 * 8, b"\0")
    if free:
        body += (struct.pack("<HH4x", 0, 0) + size_field(4096)).ljust(w, b"\0") + b"\xff" * 24
    size = w + len(body) if claimed is None else claimed
    return (b"GCOL\x01\0\0\0" + size_field(size)).ljust(w, b"\0") + body


class HeapFile:
    """Bytes laid out as: 64 bytes of 0xEE, collections (8-aligned), then the
    reference blocks of the datasets."""

    def __init__(self, ls=8, os_=8):
        self.ls, self.os = ls, os_
        self.raw = bytearray(b"\xee" * 64)
        self.datasets = []

    def collection(self, *args, **kwargs):
        address = len(self.raw)
        self.raw += gcol(*args, ls=self.ls, **kwargs)
        self.raw += b"\0" * (-len(self.raw) % 8)
        return address

    def dataset(self, refs):
        offset = len(self.raw)
        for address, index in refs:
            self.raw += struct.pack("<I", 5) + int(address).to_bytes(8, "little")[:self.os] + struct.pack("<I", index)
        self.datasets.append((offset, len(refs)))
        return len(self.datasets) - 1

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.raw)
        return str(path)


def read_heap(dl, hf, tmp_path, open_fd, T=1, datasets=None):
    fd = open_fd(hf.write(tmp_path / "heap.bin"))
    offsets, data = read(dl, fd, vlen=datasets or hf.datasets, length_size=hf.ls, offset_size=hf.os, T=T)
    return [strings_of(o, d) for o, d in zip(offsets, data)], offsets, data


@pytest.mark.parametrize("T", (1, 3))
def test_object_rules(dl, tmp_path, open_fd, T):
    hf = HeapFile()
    a = hf.collection([(1, b"abc\0"), (2, b"abc"), (3, b""), (4, b"\0"), (5, b"a\0\0"), (6, b"\0x"), (9, b"y" * 13)])
    b = hf.collection([(0, b"hidden!!"), (1, b"never seen")])          # free space comes first
    c = hf.collection([(1, b"ok"), (2, b"runs past", 1000), (3, b"after")])  # overrunning object
    d = hf.collection([(1, b"zz")], claimed=16)                        # smaller than two headers
    hf.dataset([(a, 1), (a, 2), (a, 3), (a, 4), (a, 5), (a, 6), (a, 9), (a, 7), (b, 1), (c, 1), (c, 2), (c, 3),
                (d, 1), (0, 1), (a, 65536 + 1), (a, 2**32 - 1)])
    got, _, _ = read_heap(dl, hf, tmp_path, open_fd, T)
    assert got == [[b"abc", b"abc", b"", b"", b"a\0", b"\0x", b"y" * 13, b"", b"", b"ok", b"", b"", b"", b"", b"",
                    b""]]


def test_length_size_zero_reads_no_collection(dl, tmp_path, open_fd):
    hf = HeapFile(ls=0)
    a = hf.collection([(1, b"abc")])
    hf.dataset([(a, 1), (a, 1)])
    hf.dataset([])
    got, offsets, data = read_heap(dl, hf, tmp_path, open_fd)
    assert got == [[b"", b""], []]
    assert [d.size for d in data] == [0, 0]
    assert [o.tolist() for o in offsets] == [[0, 0, 0], [0]]


@pytest.mark.parametrize("ls,os_", [(4, 4), (2, 2), (8, 1), (1, 8), (3, 5)])
def test_odd_field_sizes(dl, tmp_path, open_fd, ls, os_):
    hf = HeapFile(ls=ls, os_=os_)
    a = hf.collection([(1, b"first"), (2, b"second!!!"), (3, b"")])
    hf.dataset([(a, 2), (a, 1), (a, 3)])
    assert read_heap(dl, hf, tmp_path, open_fd)[0] == [[b"second!!!", b"first", b""]]


def test_object_missing_from_its_own_collection_reads_empty(dl, tmp_path, open_fd):
    # Object 3 exists in the first collection only; a string that names
    # object 3 of the second collection must not get the first one's bytes.
    hf = HeapFile()
    a = hf.collection([(3, b"stale"), (1, b"one")])
    b = hf.collection([(1, b"uno"), (2, b"dos")])
    hf.dataset([(a, 3), (b, 3), (b, 2), (a, 1), (b, 1)])
    hf.dataset([(b, 3)])
    for T in (1, 2):
        assert read_heap(dl, hf, tmp_path, open_fd, T)[0] == [[b"stale", b"", b"dos", b"one", b"uno"], [b""]]


def test_repeated_object_never_overruns_the_data(dl, tmp_path, open_fd):
    # Twenty strings name one 64-byte object of a 96-byte collection: the
    # strings that fit are whole, the rest are cut at the end of the data.
    hf = HeapFile()
    a = hf.collection([(1, bytes(range(65, 65 + 64)))])
    hf.dataset([(a, 1)] * 20)
    got, offsets, data = read_heap(dl, hf, tmp_path, open_fd, T=3)
    assert data[0].size == 96
    assert offsets[0][-1] == 96 and got[0][0] == bytes(range(65, 129))
    assert b"".join(got[0]) == (bytes(range(65, 129)) * 2)[:96]


def test_data_past_the_strings_is_zero(dl, tmp_path, open_fd):
    hf = HeapFile()
    a = hf.collection([(1, b"\xff" * 40), (2, b"\xff" * 8)])
    hf.dataset([(a, 2), (a, 2)])  # 16 bytes of a 96-byte collection
    hf.dataset([(a, 7)])
    got, offsets, data = read_heap(dl, hf, tmp_path, open_fd)
    assert got == [[b"\xff" * 8] * 2, [b""]]
    assert data[0].size == data[1].size == 96
    assert not data[0][16:].any() and not data[1].any()


def test_collections_shared_and_grouped(dl, tmp_path, open_fd):
    # Strings in any order over several collections; one collection named by
    # two datasets; many strings in one collection.
    hf = HeapFile()
    cols = [hf.collection([(i + 1, f"c{c}o{i}".encode()) for i in range(30)]) for c in range(4)]
    rng = np.random.default_rng(3)
    picks = [(int(c), int(i)) for c, i in zip(rng.integers(0, 4, 500), rng.integers(0, 30, 500))]
    hf.dataset([(cols[c], i + 1) for c, i in picks])
    hf.dataset([(cols[2], 5), (cols[2], 6)])
    for T in (1, 2, 5):
        got = read_heap(dl, hf, tmp_path, open_fd, T)[0]
        assert got[0] == [f"c{c}o{i}".encode() for c, i in picks]
        assert got[1] == [b"c2o4", b"c2o5"]


def test_collection_past_the_end_of_file(dl, tmp_path, open_fd):
    hf = HeapFile()
    a = hf.collection([(1, b"abc")], claimed=10**6)
    hf.dataset([(a, 1)])
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        read_heap(dl, hf, tmp_path, open_fd)
    hf = HeapFile()
    a = hf.collection([(1, b"abc")], claimed=2**64 - 8)
    hf.dataset([(a, 1)])
    with pytest.raises(EOFError):
        read_heap(dl, hf, tmp_path, open_fd)


def test_overlapping_collections_are_refused(dl, tmp_path, open_fd):
    # A reference into the middle of a collection finds a "collection" there
    # that overlaps the real one.
    hf = HeapFile()
    a = hf.collection([(1, b"x" * 8), (2, b"y" * 8)])
    fake = a + 16  # object 1's header: its size field reads as a collection size of 8
    hf.dataset([(a, 1), (fake, 1)])
    with pytest.raises(ValueError, match="overlaps the collection"):
        read_heap(dl, hf, tmp_path, open_fd)


# ---------------------------------------------------------------------------
# Fixed arrays and chunks


@pytest.fixture
def bytes_file(tmp_path):
    raw = np.random.default_rng(1).integers(0, 256, 100_000, dtype=np.uint8)
    path = tmp_path / "bytes.bin"
    raw.tofile(path)
    return str(path), raw


@pytest.mark.parametrize("T", THREADS)
def test_fixed_arrays_and_chunks(dl, bytes_file, open_fd, T):
    path, raw = bytes_file
    fd = open_fd(path)
    arrays = [np.zeros((50, 3), np.float64), np.zeros(3, np.uint8), np.zeros(0, np.int32), np.zeros(7, np.int16)]
    starts = [100, 99_997, 0, 5]
    sizes = [1000, 0, 17, 1, 4000, 0]
    dests = [np.full(max(s, 1), 0x5A, np.uint8) for s in sizes]
    chunk_starts = [0, 50, 99_983, 7, 60_000, 99_999]
    offsets, data = read(dl, fd, arrays=arrays, fixed_offsets=starts,
                         chunks=list(zip(chunk_starts, sizes, dests)), T=T)
    assert offsets == [] and data == []
    for a, s in zip(arrays, starts):
        assert a.tobytes() == raw[s:s + a.nbytes].tobytes()
    for d, s, n in zip(dests, chunk_starts, sizes):
        if n:
            assert d.tobytes() == raw[s:s + n].tobytes()
        else:
            assert np.all(d == 0x5A)  # a chunk of 0 bytes is not touched


def test_chunks_follow_the_thread_boundaries(dl, bytes_file, open_fd):
    # Only chunks between the first and the last boundary are read.
    path, raw = bytes_file
    fd = open_fd(path)
    dests = [np.zeros(10, np.uint8) for _ in range(6)]
    chunks = [(100 * i, 10, d) for i, d in enumerate(dests)]
    read(dl, fd, chunks=chunks, boundaries=u64([1, 1, 3, 4]), T=3)
    assert [bool(d.any()) for d in dests] == [False, True, True, True, False, False]
    assert dests[3].tobytes() == raw[300:310].tobytes()


@pytest.mark.parametrize("boundaries,read_by", [
    ([0, 1, 0], [0]),
    ([2, 3, 0, 1], [2, 0]),
    ([3, 1, 2, 0], [1]),
    ([2**64 - 1, 1000, 1, 1], []),
], ids=["reproducer", "gap", "middle", "far-empty"])
def test_decreasing_boundaries_give_empty_ranges(dl, bytes_file, open_fd, boundaries, read_by):
    """Thread t reads chunks [b[t], b[t + 1]): none when the boundaries do not
    increase, whatever their values; chunks no range names stay untouched."""
    path, raw = bytes_file
    fd = open_fd(path)
    dests = [np.zeros(10, np.uint8) for _ in range(3)]
    chunks = [(100 * i + 7, 10, d) for i, d in enumerate(dests)]
    T = len(boundaries) - 1
    assert read(dl, fd, chunks=chunks, boundaries=u64(boundaries), T=T) == ([], [])
    for i, d in enumerate(dests):
        assert d.tobytes() == (raw[100 * i + 7:100 * i + 17].tobytes() if i in read_by else bytes(10)), i


def test_nothing_to_read(dl, open_fd, bytes_file):
    fd = open_fd(bytes_file[0])
    for T in (1, 4):
        assert dl.read_all_datasets(fd, None, None, None, None, None, np.zeros(T + 1, np.uint64), None, None, 8, 8,
                                    T) == ([], [])
    assert dl.read_all_datasets(-1, [], EMPTY, EMPTY, EMPTY, EMPTY, u64([0, 0]), EMPTY, EMPTY, 8, 8, 1) == ([], [])


def test_fixed_array_sharing_memory_with_an_argument(dl, bytes_file, open_fd):
    # The file's bytes land in an array that is also the chunk destination
    # list; the chunks still go where the call said when it started.
    path, raw = bytes_file
    fd = open_fd(path)
    dest = np.zeros(16, np.uint8)
    for T in (1, 2):
        dest[:] = 0
        destinations = u64([dest.ctypes.data] * 4)
        sizes = u64([16, 0, 0, 0])
        dl.read_all_datasets(fd, [destinations, sizes], u64([0, 32]), u64([64] * 4), sizes, destinations,
                             even_boundaries(4, T), EMPTY, EMPTY, 8, 8, T)
        assert dest.tobytes() == raw[64:80].tobytes()


@pytest.mark.parametrize("T", (1, 3))
def test_read_past_end_of_file(dl, bytes_file, open_fd, T):
    path, raw = bytes_file
    fd = open_fd(path)
    eof = r"^pread\(\) reached unexpected EOF$"
    a = np.zeros(100, np.uint8)
    with pytest.raises(EOFError, match=eof):
        read(dl, fd, arrays=[a], fixed_offsets=[99_950], T=T)
    assert a[:50].tobytes() == raw[99_950:].tobytes()  # what could be read is in place
    with pytest.raises(EOFError, match=eof):
        read(dl, fd, arrays=[a], fixed_offsets=[2**63 + 5], T=T)
    with pytest.raises(EOFError, match=eof):
        read(dl, fd, chunks=[(99_990, 20, np.zeros(20, np.uint8))], T=T)
    with pytest.raises(EOFError, match=eof):
        read(dl, fd, vlen=[(99_000, 1000)], T=T)  # references past the end


def test_bad_descriptor(dl, bytes_file):
    fd = os.open(bytes_file[0], os.O_RDONLY)
    os.close(fd)
    message = "pread() failed: " + os.strerror(9)
    for kwargs in ({"arrays": [np.zeros(4)], "fixed_offsets": [0]}, {"vlen": [(0, 3)]},
                   {"chunks": [(0, 4, np.zeros(4, np.uint8))]}):
        with pytest.raises(OSError) as info:
            read(dl, fd, **kwargs)
        assert type(info.value) is OSError and info.value.args == (message,)


@pytest.mark.parametrize("source", ["/dev/zero", "/dev/urandom", "pipe"])
def test_strings_need_a_sized_file(dl, source):
    # Heap collection sizes come from the file's bytes; a descriptor with no
    # size would let them ask for arrays as large as the address space.
    if source == "pipe":
        fd, w = os.pipe()
        os.close(w)
    else:
        fd = os.open(source, os.O_RDONLY)
    try:
        with pytest.raises(ValueError, match=f"^variable-length string datasets are read only from a regular file "
                                             f"or a block device: descriptor {fd} has no size"):
            read(dl, fd, vlen=[(0, 3)])
        if source == "/dev/zero":  # fixed bytes need no size
            a = np.ones(1000, np.uint8)
            read(dl, fd, arrays=[a], fixed_offsets=[12345])
            assert not a.any()
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# Arguments


def valid_args(path_fd, **changes):
    args = dict(fd=path_fd, large_fixed_arrays=[np.zeros(8, np.uint8)], large_fixed_file_offsets=u64([0]),
                chunk_file_offsets=u64([0]), chunk_byte_sizes=u64([0]), chunk_destinations=u64([0]),
                chunk_thread_boundaries=u64([0, 1, 1]), vlen_file_offsets=EMPTY, vlen_num_strings=EMPTY,
                length_size=8, offset_size=8, num_threads=2)
    args.update(changes)
    return args


class ListSub(list):
    pass


ro = u64([0, 1, 1])
ro.flags.writeable = False
ARGUMENT_ERRORS = [
    ({"num_threads": 0, "chunk_thread_boundaries": u64([0])}, ValueError, "num_threads"),
    ({"offset_size": 0}, ValueError, "offset_size"),
    ({"offset_size": 9}, ValueError, "offset_size"),
    ({"length_size": 9}, ValueError, "length_size"),
    ({"length_size": -1}, OverflowError, "negative"),
    ({"large_fixed_arrays": None}, TypeError, "'NoneType' object is not subscriptable"),
    ({"large_fixed_arrays": (np.zeros(8, np.uint8),)}, TypeError,
     r"Argument 'large_fixed_arrays' has incorrect type \(expected list, got tuple\)"),
    ({"large_fixed_arrays": ListSub([np.zeros(8, np.uint8)])}, TypeError, "incorrect type"),
    ({"large_fixed_arrays": [[1, 2]]}, TypeError, "^Cannot convert list to numpy.ndarray$"),
    ({"large_fixed_arrays": [None]}, AttributeError, "nbytes"),
    ({"large_fixed_arrays": []}, IndexError, "large_fixed_arrays holds 0 arrays"),
    ({"large_fixed_arrays": [np.zeros(16, np.uint8)[::2]]}, ValueError, "not C-contiguous"),
    ({"large_fixed_arrays": [np.zeros(8, np.uint8)[:0:1]]}, None, None),
    ({"large_fixed_arrays": [np.array([None] * 8, object)]}, ValueError, "Python objects"),
    ({"chunk_thread_boundaries": u64([0, 1])}, ValueError, "chunk_thread_boundaries holds 2 elements"),
    ({"chunk_thread_boundaries": u64([1, 0, 1])}, None, None),
    ({"chunk_thread_boundaries": u64([0, 1, 2])}, ValueError, "runs past the 1 chunks"),
    ({"chunk_thread_boundaries": ro}, ValueError, "read-only"),
    ({"vlen_file_offsets": u64([0, 0]), "vlen_num_strings": u64([1])}, ValueError, "vlen_num_strings holds 1"),
    ({"vlen_file_offsets": u64([0]), "vlen_num_strings": u64([2**32])}, ValueError, "2\\^32"),
    ({"large_fixed_file_offsets": np.zeros(1, np.int64)}, ValueError, "dtype mismatch"),
]


@pytest.mark.parametrize("changes,exc,match", ARGUMENT_ERRORS)
def test_argument_errors(dl, bytes_file, open_fd, changes, exc, match):
    fd = open_fd(bytes_file[0])
    args = valid_args(fd, **changes)
    if exc is None:
        dl.read_all_datasets(**args)
        return
    targets = [a for a in (args["large_fixed_arrays"] or []) if isinstance(a, np.ndarray) and a.dtype != object]
    with pytest.raises(exc, match=match):
        dl.read_all_datasets(**args)
    for a in targets:  # refused before anything was read
        assert not a.any()


def test_read_only_fixed_array_is_refused_before_reading(dl, bytes_file, open_fd):
    fd = open_fd(bytes_file[0])
    first, frozen = np.zeros(8, np.uint8), np.zeros(8, np.uint8)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match=r"large_fixed_arrays\[1\] is read-only"):
        read(dl, fd, arrays=[first, frozen], fixed_offsets=[0, 0], T=2)
    assert not first.any()


def test_module_attributes(dl, level):
    import threading as threading_module
    assert dl.threading is threading_module
    assert dl.set_wakeup_fd is signal.set_wakeup_fd
    assert dl.socketpair is socket.socketpair
    assert not hasattr(dl, "os") and not hasattr(dl, "numpy") and not hasattr(dl, "np")
    assert dl.__test__ == {}
    f = dl.read_all_datasets
    assert not hasattr(f, "__signatures__")
    assert f.__qualname__ == "read_all_datasets" and f.__module__ == f"kelvo.{level}.dsetload"
    # Every parameter by keyword.
    assert f(**valid_args(-1, large_fixed_arrays=None, large_fixed_file_offsets=EMPTY)) == ([], [])
    with pytest.raises(TypeError):
        f(-1)


def test_import_does_not_need_corekit(level):
    code = f"import sys, kelvo.{level}.dsetload; print(any('corekit' in m for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_env(), check=True)
    assert out.stdout.strip() == "False"


# ---------------------------------------------------------------------------
# Wake-up descriptor and sockets


def test_wakeup_descriptor_only_on_the_main_thread(dl, bytes_file, open_fd, monkeypatch):
    fd = open_fd(bytes_file[0])
    calls, made = [], []

    def recording_set_wakeup_fd(value, *a, **k):
        calls.append(value)
        return signal.set_wakeup_fd(value, *a, **k)

    def recording_socketpair(*a, **k):
        pair = socket.socketpair(*a, **k)
        made.extend(pair)
        return pair

    monkeypatch.setattr(dl, "set_wakeup_fd", recording_set_wakeup_fd)
    monkeypatch.setattr(dl, "socketpair", recording_socketpair)
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    a = np.zeros(64, np.uint8)
    read(dl, fd, arrays=[a], fixed_offsets=[0], T=2)
    assert len(calls) == 2 and calls[1] == before  # installed, then restored
    assert all(s.fileno() == -1 for s in made) and len(made) == 2  # both ends closed
    with pytest.raises(EOFError):
        read(dl, fd, arrays=[a], fixed_offsets=[10**9], T=2)
    assert len(calls) == 4 and calls[3] == before
    assert all(s.fileno() == -1 for s in made) and len(made) == 4
    calls.clear()
    done = []
    th = threading.Thread(target=lambda: done.append(read(dl, fd, arrays=[a], fixed_offsets=[0], T=2)))
    th.start()
    th.join()
    assert done == [([], [])] and calls == []
    assert all(s.fileno() == -1 for s in made) and len(made) == 6
    assert signal.set_wakeup_fd(before) == before


# ---------------------------------------------------------------------------
# Injected read failures (a preloaded shim over pread, in a subprocess)

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* KELVO_PREAD_FD picks the descriptor; KELVO_PREAD_PLAN is a list of steps
   consumed one per request ("e<errno>", "z" for end of file, "s<n>" for a
   short read of at most n bytes, "p" to pass through, each optionally
   "*<count>"), restarted whenever the variable changes; then every request
   passes through, or reads at most KELVO_PREAD_REST bytes.  With
   KELVO_PREAD_LOG each request appends "<size> <offset>" to that file. */
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
static char plan[8192];
static const char* cursor;
static char step_kind;
static long step_arg, step_left;

static int next_step(void) {
    if (step_left > 0) { step_left--; return 1; }
    while (cursor && *cursor == ' ') cursor++;
    if (!cursor || !*cursor) return 0;
    step_kind = *cursor++;
    step_arg = strtol(cursor, (char**)&cursor, 10);
    step_left = 0;
    if (*cursor == '*') { cursor++; step_left = strtol(cursor, (char**)&cursor, 10) - 1; }
    return 1;
}

static ssize_t shim(int fd, void* buf, size_t n, off_t off) {
    static pread_fn real;
    if (!real) real = (pread_fn)dlsym(RTLD_NEXT, "pread");
    const char* target = getenv("KELVO_PREAD_FD");
    if (!target || fd != atoi(target)) return real(fd, buf, n, off);
    const char* log = getenv("KELVO_PREAD_LOG");
    if (log) { FILE* f = fopen(log, "a"); if (f) { fprintf(f, "%zu %lld\n", n, (long long)off); fclose(f); } }
    const char* p = getenv("KELVO_PREAD_PLAN");
    if (!p) p = "";
    if (strcmp(p, plan) != 0) { strncpy(plan, p, sizeof plan - 1); cursor = plan; step_left = 0; }
    if (next_step()) {
        if (step_kind == 'e') { errno = (int)step_arg; return -1; }
        if (step_kind == 'z') return 0;
        if (step_kind == 's') return real(fd, buf, n < (size_t)step_arg ? n : (size_t)step_arg, off);
        return real(fd, buf, n, off);
    }
    const char* rest = getenv("KELVO_PREAD_REST");
    if (rest && atol(rest) > 0 && n > (size_t)atol(rest)) n = (size_t)atol(rest);
    return real(fd, buf, n, off);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) { return shim(fd, buf, n, off); }
ssize_t pread64(int fd, void* buf, size_t n, off_t off) { return shim(fd, buf, n, off); }
"""

SCENARIOS = r"""
import json, os, signal, sys, time
import numpy as np
sys.path.insert(0, TESTS)
dl = __import__("kelvo." + LEVEL + ".dsetload", fromlist=["x"])
fd = os.open(PATH, os.O_RDONLY)
os.environ["KELVO_PREAD_FD"] = str(fd)
results = {}
serial = [0]

def run(name, plan, nbytes, offset=0, rest=0, T=1, log=False, strings=0):
    serial[0] += 1
    os.environ["KELVO_PREAD_PLAN"] = plan + " " * serial[0]  # a new plan restarts the shim
    os.environ["KELVO_PREAD_REST"] = str(rest)
    logfile = PATH + ".log"
    if log:
        open(logfile, "w").close()
        os.environ["KELVO_PREAD_LOG"] = logfile
    a = np.zeros(nbytes, np.uint8)
    start = time.perf_counter()
    try:
        if strings:  # the references of one string dataset, at offset
            dl.read_all_datasets(fd, None, None, None, None, None, np.zeros(T + 1, np.uint64),
                                 np.array([offset], np.uint64), np.array([strings], np.uint64), 8, 8, T)
        else:
            dl.read_all_datasets(fd, [a], np.array([offset], np.uint64), None, None, None,
                                 np.zeros(T + 1, np.uint64), None, None, 8, 8, T)
        outcome = "ok"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    elapsed = time.perf_counter() - start
    os.environ.pop("KELVO_PREAD_LOG", None)
    os.environ["KELVO_PREAD_PLAN"] = ""
    requests = [list(map(int, l.split())) for l in open(logfile)] if log else None
    raw = np.fromfile(PATH, np.uint8, count=nbytes, offset=offset)
    results[name] = dict(outcome=outcome, elapsed=elapsed, requests=requests,
                         filled=int(np.sum(a == raw[:a.size])) if raw.size == a.size else None)

PIECE = 1 << 25
run("one piece", "", PIECE, log=True)
run("two pieces", "", PIECE + 1, log=True)
run("one byte at a time", "", 40, offset=1000, rest=1, log=True)
run("eof first", "z", 100)
run("eof later", "s10 z", 100)
run("eintr", "e4*2000", 100, log=True)
run("eagain 50", "e11*50", 100)
run("eagain 51", "e11*25 s10 e11*26", 100)
run("eio 6", "e5*6", 100)
run("eio 7", "e5*7", 100)
run("ebadf", "e9", 100, log=True)
run("other", "e28", 100)
# A small array is one request at any thread count; a large one is cut into
# one slice per thread.
run("8 KiB, 8 threads", "", 8192, T=8, log=True)
run("32 MiB, 8 threads", "", 32 << 20, T=8, log=True)
# The references of a string dataset are one range, however many requests
# it takes: 70,000 references (1,120,000 bytes of zeros, so no heap
# collection is read) with reads capped at 1 MiB.
MIB = 1 << 20
run("refs eagain 25+25", f"e11*25 s{MIB} e11*25", 0, offset=4096, rest=MIB, strings=70_000)
run("refs eagain 30+30", f"e11*30 s{MIB} e11*30", 0, offset=4096, rest=MIB, strings=70_000)
run("refs eio 4+3", f"e5*4 s{MIB} e5*3", 0, offset=4096, rest=MIB, strings=70_000)

# Ctrl-C while a read backs off: KeyboardInterrupt, the descriptor restored.
import socket
a_, b_ = socket.socketpair()
a_.setblocking(False)
old = signal.set_wakeup_fd(a_.fileno())
import threading
# A background job of a shell without job control starts with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
run("sigint", "e11*20", 100)
results["sigint"]["restored"] = signal.set_wakeup_fd(old) == a_.fileno()
# A handler that does not raise still ends the call with KeyboardInterrupt.
seen = []
signal.signal(signal.SIGINT, lambda *x: seen.append(1))
threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
run("sigint handled", "e11*20", 100)
results["sigint handled"]["handler ran"] = bool(seen)
print(json.dumps(results))
"""


def _env():
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [here])
    return env


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = next((c for c in ("cc", "gcc", "clang") if _which(c)), None)
    if cc is None:
        pytest.skip("no C compiler for the pread shim")
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    lib = d / "libshim.so"
    built = subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(d / "shim.c"), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"the pread shim does not build: {built.stderr[:200]}")
    return str(lib)


def _which(name):
    return any(os.access(os.path.join(p, name), os.X_OK) for p in os.environ.get("PATH", "").split(os.pathsep))


def test_retries_and_failures(level, shim, tmp_path):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as f:
        f.write(np.random.default_rng(2).integers(0, 256, 4096, dtype=np.uint8).tobytes())
        f.truncate((1 << 25) + 4096)
    script = f"TESTS = {os.path.dirname(os.path.abspath(__file__))!r}\nLEVEL = {level!r}\nPATH = {str(path)!r}\n"
    env = _env()
    # After whatever is preloaded already (a sanitizer runtime must come first).
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), shim]))
    out = subprocess.run([sys.executable, "-c", script + SCENARIOS], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout.strip().splitlines()[-1])
    piece = 1 << 25
    assert r["one piece"]["outcome"] == "ok" and r["one piece"]["requests"] == [[piece, 0]]
    assert r["two pieces"]["outcome"] == "ok" and r["two pieces"]["requests"] == [[piece, 0], [1, piece]]
    one = r["one byte at a time"]
    assert one["outcome"] == "ok" and one["filled"] == 40
    assert one["requests"] == [[40 - k, 1000 + k] for k in range(40)]
    eof = "EOFError: pread() reached unexpected EOF"
    assert r["eof first"]["outcome"] == eof
    assert r["eof later"]["outcome"] == eof and r["eof later"]["filled"] >= 10
    assert r["eintr"]["outcome"] == "ok" and len(r["eintr"]["requests"]) == 2001
    assert r["eintr"]["elapsed"] < 1.0  # no sleeping
    assert r["eagain 50"]["outcome"] == "ok" and r["eagain 50"]["filled"] == 100
    assert r["eagain 50"]["elapsed"] >= 1.325
    assert r["eagain 51"]["outcome"] == "OSError: pread() failed: " + os.strerror(11)
    assert r["eio 6"]["outcome"] == "ok" and r["eio 6"]["elapsed"] >= 1.26
    assert r["eio 7"]["outcome"] == "OSError: pread() failed: " + os.strerror(5)
    assert r["ebadf"]["outcome"] == "OSError: pread() failed: " + os.strerror(9)
    assert len(r["ebadf"]["requests"]) == 1
    assert r["other"]["outcome"] == "OSError: pread() failed: " + os.strerror(28)
    assert r["8 KiB, 8 threads"]["requests"] == [[8192, 0]]
    slice_ = 4 << 20
    assert sorted(r["32 MiB, 8 threads"]["requests"]) == [[slice_, k * slice_] for k in range(8)]
    assert r["32 MiB, 8 threads"]["filled"] == 8 * slice_
    assert r["refs eagain 25+25"]["outcome"] == "ok"
    assert r["refs eagain 30+30"]["outcome"] == "OSError: pread() failed: " + os.strerror(11)
    assert r["refs eio 4+3"]["outcome"] == "OSError: pread() failed: " + os.strerror(5)
    assert r["sigint"]["outcome"] == "KeyboardInterrupt: " and r["sigint"]["restored"]
    assert r["sigint handled"]["outcome"] == "KeyboardInterrupt: " and r["sigint handled"]["handler ran"]


# ---------------------------------------------------------------------------
# Fuzzing

_FUZZ = {}


def _fuzz_file():
    """A hand-made file for the fuzz table: fixed bytes, two heap collections,
    the references of two string datasets, and chunk bytes at the very end
    (a chunk that is asked for more bytes reaches the end of the file before
    it can overrun its destination).  Chunk destinations lie between canary
    margins that test_fuzz checks."""
    if "fd" not in _FUZZ:
        import tempfile
        hf = HeapFile()
        a = hf.collection([(1, b"alpha"), (2, b""), (3, b"gamma\0")])
        b = hf.collection([(1, b"one"), (5, b"five" * 5)])
        hf.dataset([(a, 1), (b, 5), (a, 3), (b, 1), (a, 2)])
        hf.dataset([(b, 1), (0, 0)])
        hf.raw += bytes(range(256)) * 4
        fd, path = tempfile.mkstemp(suffix=".bin")
        os.write(fd, bytes(hf.raw))
        os.close(fd)
        _FUZZ["fd"] = os.open(path, os.O_RDONLY)
        os.unlink(path)
        _FUZZ["size"] = len(hf.raw)
        _FUZZ["vlen"] = hf.datasets
        _FUZZ["house"] = np.full(3 * 96 + 64, fuzzing.PATTERN, np.uint8)
    return _FUZZ


def fuzz_calls(mod):
    f = _fuzz_file()
    house = f["house"]
    dests = [house[32 + 96 * k:32 + 96 * (k + 1) - 32] for k in range(3)]
    end = f["size"]
    vlen = f["vlen"]

    def call(arrays, fixed_offsets, T, **chunks):
        # Chunk destinations are raw addresses that no function can check, so
        # the chunks here have no bytes and start at the end of the file: a
        # changed size then meets the end of the file before any byte moves.
        if not chunks:
            chunks = dict(chunk_file_offsets=u64([end] * 3), chunk_byte_sizes=u64([0] * 3),
                          chunk_destinations=u64(d.ctypes.data for d in dests),
                          chunk_thread_boundaries=even_boundaries(3, T))
        return fuzzing.Call(mod.read_all_datasets, dict(
            fd=f["fd"], large_fixed_arrays=arrays, large_fixed_file_offsets=u64(fixed_offsets), **chunks,
            vlen_file_offsets=u64(v[0] for v in vlen), vlen_num_strings=u64(v[1] for v in vlen),
            length_size=8, offset_size=8, num_threads=T), outputs=("large_fixed_arrays",))

    return [
        call([np.zeros(40, np.uint8), np.zeros((3, 2), np.float32)], [0, 100], 3),
        call([np.zeros(5, np.int64)], [8], 1),
        call(None, [], 2, chunk_file_offsets=EMPTY, chunk_byte_sizes=EMPTY, chunk_destinations=EMPTY,
             chunk_thread_boundaries=u64([0, 0, 0])),
    ]


def test_fuzz(level):
    mod = load(level, "dsetload")
    fuzzing.fuzz(fuzz_calls(mod), seed=15, count=2000)
    assert np.all(_fuzz_file()["house"] == fuzzing.PATTERN)  # no chunk byte moved


@pytest.fixture(scope="module")
def fuzz_h5(tmp_path_factory):
    """A small HDF5 file of string datasets, its bytes, the reference blocks
    and the heap collections they name."""
    h5py = pytest.importorskip("h5py")
    rng = np.random.default_rng(4)
    path = str(tmp_path_factory.mktemp("fuzz") / "strings.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("a", data=_text(rng, 60, 0, 30), dtype=h5py.string_dtype())
        f.create_dataset("b", data=_text(rng, 15, 0, 4000), dtype=h5py.string_dtype())
        partial = f.create_dataset("c", shape=(20,), dtype=h5py.string_dtype())
        partial[5:9] = ["p", "", "q" * 50, "r"]
        # Large enough for the stages to run on teams of threads.
        f.create_dataset("d", data=_text(rng, 20_000, 0, 10), dtype=h5py.string_dtype())
    with h5py.File(path, "r") as f:
        vlen = [(f[n].id.get_offset(), f[n].shape[0]) for n in "abcd"]
    raw = open(path, "rb").read()
    regions = [(o, n * 16) for o, n in vlen]
    addresses = set()
    for o, n in vlen:
        for k in range(n):
            addresses.add(int.from_bytes(raw[o + 16 * k + 4:o + 16 * k + 12], "little"))
    addresses.discard(0)
    for addr in sorted(addresses):
        size = int.from_bytes(raw[addr + 8:addr + 16], "little")
        regions.append((addr, size))
    return path, raw, vlen, regions


def test_fuzz_file_bytes(level, fuzz_h5, tmp_path):
    """Random damage to the heap collections and references of a real file,
    and to the offsets, counts and field sizes passed with them: every call
    returns well-formed arrays or raises an ordinary exception."""
    dl = load(level, "dsetload")
    path, raw, vlen, regions = fuzz_h5
    work = tmp_path / "work.h5"
    work.write_bytes(raw)
    fd = os.open(str(work), os.O_RDWR)
    rng = np.random.default_rng(15)
    extremes = [0, 1, 7, 8, 15, 16, 17, 2**16 - 1, 2**16, 2**31, 2**32 - 1, 2**32, 2**63, 2**64 - 1, len(raw),
                len(raw) - 8]
    outcomes = {}
    try:
        for case in range(2500):
            saved = []
            for _ in range(int(rng.integers(1, 4))):
                start, length = regions[int(rng.integers(0, len(regions)))]
                pos = start + int(rng.integers(0, max(1, min(length, len(raw) - start))))
                kind = int(rng.integers(0, 3))
                if kind == 0:
                    patch = rng.integers(0, 256, int(rng.integers(1, 9)), dtype=np.uint8).tobytes()
                else:  # an extreme 2-, 4- or 8-byte field value
                    width = (2, 4, 8)[int(rng.integers(0, 3))]
                    value = extremes[int(rng.integers(0, len(extremes)))] % (1 << (8 * width))
                    patch = value.to_bytes(width, "little")
                pos = max(0, min(pos, len(raw) - len(patch)))
                saved.append((pos, raw[pos:pos + len(patch)]))
                os.pwrite(fd, patch, pos)
            # One case in 25 adds the large dataset (teams of threads at work).
            used = vlen if case % 25 == 0 else vlen[:3]
            offsets = [o for o, _ in used]
            counts = [n for _, n in used]
            length_size, offset_size = 8, 8
            if rng.random() < 0.2:
                d = int(rng.integers(0, len(used)))
                if rng.random() < 0.5:
                    offsets[d] = int(max(0, offsets[d] + int(rng.integers(-40, 40))))
                else:
                    counts[d] = int(rng.choice([0, 1, counts[d] + 1, counts[d] * 2, 10_000, 2**20]))
            if rng.random() < 0.1:
                length_size = int(rng.integers(0, 9))
                offset_size = int(rng.integers(1, 9))
            T = int(rng.choice([1, 2, 3, 7]))
            try:
                out_offsets, out_data = read(dl, fd, vlen=list(zip(offsets, counts)), length_size=length_size,
                                             offset_size=offset_size, T=T)
                for o, d, n in zip(out_offsets, out_data, counts):
                    assert o.size == n + 1
                    strings_of(o, d)
                    assert not d[o[-1]:].any()
                result = "ok"
            except (EOFError, ValueError, MemoryError) as e:
                result = type(e).__name__
            outcomes[result] = outcomes.get(result, 0) + 1
            for pos, old in reversed(saved):
                os.pwrite(fd, old, pos)
    finally:
        os.close(fd)
    assert outcomes.get("ok", 0) > 500  # most damage still decodes


def test_fuzz_racing_writer(level):
    # Chunk destinations are raw addresses by design; every other array races.
    fuzzing.race(fuzz_calls(load(level, "dsetload")), seed=15, skip=("chunk_destinations",))
    assert np.all(_fuzz_file()["house"] == fuzzing.PATTERN)
