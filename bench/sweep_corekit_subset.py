"""Shape sweep of corekit's parallel_subset_1d and parallel_subset_2d.

One axis at a time against the plain NumPy way a careful user writes to get
the same array, np.take(x, idx) (np.take(X, idx, axis=0) for rows), which
allocates its result; ours pays the same: np.empty and the call.  Axes:
the number of indices (10^3 to 4 x 10^7), the index type, the element type,
sorted, random and block (one contiguous range) selections and the fraction
of the input selected; for rows also the row width (4 bytes to 16 KiB) and
the number of rows.  Into outputs already written, bench/bench_subset_rows.py
compares the row copy with np.take(..., out=, mode="clip") width by width.
"""
import numpy as np

from sweep import Sweep, finish, load

ck = load("corekit")
rng = np.random.default_rng(0)
INDEX_TYPES = [np.int32, np.uint32, np.int64, np.uint64]


def selection(kind, n, size):
    if kind == "random":
        return rng.integers(0, size, n)
    if kind == "sorted":
        return np.sort(rng.integers(0, size, n))
    start = int(rng.integers(0, size - n + 1))
    return np.arange(start, start + n)


# ---------------------------------------------------------------------------
# parallel_subset_1d

X32 = rng.integers(0, 2 ** 32, 50_000_000, dtype=np.uint32)
X64 = X32[:25_000_000].astype(np.uint64) << np.uint64(20)


def case_1d(s, label, x, idx):
    def ours(T):
        o = np.empty(idx.size, x.dtype)
        ck.parallel_subset_1d(x, idx, o, T)
        return o
    s.case(label, ours=ours, plain=lambda: np.take(x, idx), repeat=3 if idx.size >= 10 ** 7 else None)


s = Sweep("parallel_subset_1d", "np.take(x, idx)")
# Lengths: sorted and random int64 indices into 5e7 uint32.
for n in (10 ** 3, 10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7, 4 * 10 ** 7):
    for kind in ("sorted", "random") if n <= 10 ** 7 else ("sorted",):
        case_1d(s, f"n={n:.0e} {kind} int64, uint32 of 5e7", X32, selection(kind, n, X32.size).astype(np.int64))
# Index types and element types, 10^7 sorted and random indices.
for vname, x in (("uint32", X32[:25_000_000]), ("uint64", X64)):
    for idt in INDEX_TYPES:
        for kind in ("sorted", "random"):
            case_1d(s, f"n=1e7 {kind} {np.dtype(idt).name}, {vname} of 2.5e7", x,
                    selection(kind, 10 ** 7, x.size).astype(idt))
# Layout and fraction selected of 10^7 uint32.
x = X32[:10 ** 7]
for frac in (0.01, 0.1, 0.5, 0.9):
    n = int(frac * x.size)
    for kind in ("sorted", "block"):
        case_1d(s, f"{frac:.0%} of 1e7 {kind} int64", x, selection(kind, n, x.size).astype(np.int64))
s.done()
del X64

# ---------------------------------------------------------------------------
# parallel_subset_2d

POOL = rng.integers(0, 256, 64 << 20, dtype=np.uint8)


def matrix(rows, width_bytes, dtype):
    cols = width_bytes // np.dtype(dtype).itemsize
    return POOL[: rows * width_bytes].view(dtype).reshape(rows, cols)


def case_2d(s, label, X, idx):
    def ours(T):
        o = np.empty((idx.size, X.shape[1]), X.dtype)
        ck.parallel_subset_2d(X, idx, o, T)
        return o
    s.case(label, ours=ours, plain=lambda: np.take(X, idx, axis=0))


s = Sweep("parallel_subset_2d", "np.take(X, idx, axis=0)")
# Rows selected: half the rows of a uint32 matrix of 128-byte rows.
for n in (10 ** 3, 10 ** 4, 10 ** 5, 2 * 10 ** 5):
    X = matrix(2 * n, 128, np.uint32)
    case_2d(s, f"rows={n:.0e} random, 128 B uint32", X, selection("random", n, X.shape[0]).astype(np.int64))
# Row widths, 32 MiB of random rows of a 64 MiB matrix.
for w in (4, 12, 64, 68, 200, 260, 400, 1000, 4000, 16384):
    X = matrix((64 << 20) // w, w, np.uint32)
    n = X.shape[0] // 2
    case_2d(s, f"width {w} B random, {n} rows", X, selection("random", n, X.shape[0]).astype(np.int64))
# Index types, element types and layouts at 800-byte rows (16 MiB out).
for dt in (np.uint32, np.uint64):
    X = matrix((32 << 20) // 800, 800, dt)
    n = X.shape[0] // 2
    for idt in INDEX_TYPES:
        case_2d(s, f"800 B {np.dtype(dt).name}, random {np.dtype(idt).name}", X,
                selection("random", n, X.shape[0]).astype(idt))
    for kind in ("sorted", "block"):
        case_2d(s, f"800 B {np.dtype(dt).name}, {kind} int64", X, selection(kind, n, X.shape[0]).astype(np.int64))
# Fraction of the rows selected (sorted), 400-byte rows.
X = matrix((64 << 20) // 400, 400, np.uint32)
for frac in (0.01, 0.1, 0.9):
    n = int(frac * X.shape[0])
    case_2d(s, f"{frac:.0%} of {X.shape[0]} rows sorted, 400 B", X,
            selection("sorted", n, X.shape[0]).astype(np.int64))
s.done()

if __name__ == "__main__":
    finish()
