"""NumPy reference pieces shared by several modules' tests."""
import numpy as np

# Element types of stored values and of indices/indptr, in variant order, and
# their type words as variant keys spell them.
VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
WORDS = {
    np.int32: "int",
    np.uint32: "unsigned int",
    np.int64: "long long",
    np.uint64: "unsigned long long",
    np.float32: "float",
    np.float64: "double",
}
TYPE_PAIRS = [(v, i) for v in VALUE_TYPES for i in INDEX_TYPES]


def addends(data):
    """uint64 array of the amount by which each stored value enters a wrapping
    uint32 sum: integers by their low 32 bits; floats truncated toward zero to
    int64 and taken by their low 32 bits, NaN, the infinities and values
    outside the int64 range adding 0."""
    d = np.asarray(data)
    if d.dtype.kind in "iu":
        return d.view(np.uint32 if d.itemsize == 4 else np.uint64).astype(np.uint64) & 0xFFFFFFFF
    d = d.astype(np.float64)
    ok = np.abs(d) < 2.0**63  # False for NaN and the infinities
    t = np.trunc(np.where(ok, d, 0.0)).astype(np.int64)
    return t.view(np.uint64) & 0xFFFFFFFF


def random_compressed(rng, n_major, n_minor, vt, it, specials, max_len, special_rate):
    """A random compressed matrix (data, indices, indptr): up to `max_len`
    entries per major item (about 10% of them empty), values mostly small
    counts (floats with fractions 0, .3 and .9), and a share `special_rate`
    of the values drawn from `specials` (wrap-around, NaN, infinities, ...)."""
    lengths = rng.integers(0, max_len + 1, n_major)
    lengths[rng.random(n_major) < 0.1] = 0
    indptr = np.zeros(n_major + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, n_minor, nnz)
    if np.dtype(vt).kind == "f":
        data = np.floor(rng.random(nnz) * 40) + rng.choice([0.0, 0.3, 0.9], nnz)
    else:
        data = rng.integers(0, 60, nnz)
    data = data.astype(vt)
    pick = rng.random(nnz) < special_rate
    data[pick] = rng.choice(np.array(specials, dtype=vt), int(pick.sum()))
    return data, indices.astype(it), indptr.astype(it)
