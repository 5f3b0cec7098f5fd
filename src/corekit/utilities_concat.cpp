// Index-pointer and dense concatenation: new arrays made from lists of NumPy
// arrays, copied serially or by 64-byte chunks on a team of threads.
#include <atomic>

#include "corekit/utilities.hpp"
#include "corekit/utilities_numpy.hpp"
#include "frame/interrupts.hpp"
#include "frame/pyref.hpp"

namespace corekit {

namespace {

using kf::Owned;
using kf::checked;

// Shares of a chunked copy: the team never exceeds the chunks or the
// threads the runtime can run, and each thread gets at least kCopyGrain
// bytes (a team start and its slowest member's wake-up cost more than a
// smaller copy); the copied bytes do not depend on it.
constexpr std::uint64_t kCopyGrain = std::uint64_t{4} << 20;

inline unsigned chunk_shares(std::uint32_t num_threads, std::uint64_t total_chunks) {
    const std::uint64_t by_bytes = std::max<std::uint64_t>(1, total_chunks * 64 / kCopyGrain);
    std::uint64_t T = std::min<std::uint64_t>({num_threads, total_chunks, by_bytes});
    return static_cast<unsigned>(std::min<std::uint64_t>(T, kf::team_limit()));
}

// First array whose chunks reach past `chunk` (arrays without chunks are
// passed over).
inline std::size_t array_of_chunk(const std::vector<std::uint64_t>& chunk_offset,
                                  const std::vector<std::uint64_t>& chunk_count, std::uint64_t chunk) {
    std::size_t lo = 0, hi = chunk_offset.size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (chunk_offset[mid] + chunk_count[mid] > chunk) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Walks the chunks [begin, end) of a block array by array: part(j, c0, c1)
// gets the chunks [c0, c1) of the block that belong to array j, in order; a
// part that returns false ends the walk.
template <class Part>
inline void for_each_array_part(const std::vector<std::uint64_t>& chunk_offset,
                                const std::vector<std::uint64_t>& chunk_count, std::uint64_t begin, std::uint64_t end,
                                Part&& part) {
    std::size_t j = array_of_chunk(chunk_offset, chunk_count, begin);
    for (std::uint64_t current = begin; current < end; ++j) {
        const std::uint64_t stop = current + std::min(end - current, chunk_count[j] - (current - chunk_offset[j]));
        if (!part(j, current, stop)) return;
        current = stop;
    }
}

// ---------------------------------------------------------------------------
// Index pointers

template <class E>
PyObject* concatenate_indptrs(PyObject* list, std::uint32_t num_threads) {
    using U = std::make_unsigned_t<E>;
    // Running total of last entries: wide enough that the sum of two
    // in-range values never overflows.
    using Wide = std::conditional_t<sizeof(E) == 4, std::int64_t, __int128>;
    constexpr std::uint64_t chunk_size = 64 / sizeof(E);

    if (list == Py_None) kf::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    arrays::ListSnapshot items(list);
    const std::size_t n = items.size();
    // num_threads 0 serves as 1.
    const bool serial = num_threads <= 1;

    std::vector<const E*> array_pointers(n);
    std::vector<std::uint64_t> element_count(n), nnz_offset(n);
    kf::wrap_buffer(element_count);  // an empty list has no table

    std::uint64_t total_elements = 0;
    Wide total_nnz = 0;
    for (std::size_t j = 0; j < n; ++j) {
        PyArrayObject* a = arrays::as_ndarray(items[j]);
        arrays::check_vector(a, 'i', sizeof(E), "arrays[" + std::to_string(j) + "]");
        const std::uint64_t len = arrays::length(a);
        if (len == 0)
            throw std::out_of_range("index " + std::to_string(static_cast<U>(len - 1)) +
                                    " is out of bounds for axis 0 with size 0");
        const E* base = static_cast<const E*>(PyArray_DATA(a));
        const std::uint64_t num_elements = len - 1;
        array_pointers[j] = base + 1;
        element_count[j] = num_elements;
        nnz_offset[j] = static_cast<std::uint64_t>(total_nnz);
        total_elements += num_elements;
        total_nnz += static_cast<Wide>(base[num_elements]);
        if (total_nnz < 0) {
            throw std::overflow_error(sizeof(E) == 4 ? "can't convert negative value to unsigned int"
                                                     : "can't convert negative value to unsigned PY_LONG_LONG");
        }
        if constexpr (sizeof(E) == 4) {
            if (total_nnz > 0x7FFFFFFF)
                throw std::overflow_error("the index pointers add up to " + std::to_string(total_nnz) +
                                          " stored entries, more than int32 offsets can hold");
        } else {
            if (total_nnz > static_cast<Wide>(~std::uint64_t{0})) throw std::overflow_error("int too big to convert");
        }
    }

    npy_intp dims[1] = {static_cast<npy_intp>(total_elements + 1)};
    Owned output(checked(PyArray_SimpleNew(1, dims, sizeof(E) == 4 ? NPY_INT32 : NPY_INT64)));
    U* out = static_cast<U*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(output.get())));
    out[0] = 0;

    // Rows [e0, e1) of array j to their place in the output.
    auto copy_rows = [&](std::size_t j, std::uint64_t e0, std::uint64_t e1, std::uint64_t first_row) {
        const U* src = reinterpret_cast<const U*>(array_pointers[j]);
        U* dst = out + 1 + first_row;
        if (j == 0) {
            std::memcpy(dst + e0, src + e0, (e1 - e0) * sizeof(U));
        } else {
            const U shift = static_cast<U>(nnz_offset[j]);
            for (std::uint64_t k = e0; k < e1; ++k) dst[k] = src[k] + shift;
        }
    };

    // Copies too small for two threads run on the calling thread, without
    // the table of chunks that a team splits.
    std::uint64_t total_chunks = 0;
    if (!serial)
        for (std::size_t j = 0; j < n; ++j) total_chunks += (element_count[j] + chunk_size - 1) / chunk_size;
    const unsigned T = serial ? 1u : chunk_shares(num_threads, total_chunks);
    if (T <= 1) {
        std::uint64_t row = 0;
        for (std::size_t j = 0; j < n; ++j) {
            copy_rows(j, 0, element_count[j], row);
            row += element_count[j];
        }
        return output.release();
    }
    std::vector<std::uint64_t> chunk_count(n), element_offset(n), chunk_offset(n);
    for (std::size_t j = 0, elements = 0, chunks = 0; j < n; ++j) {
        chunk_count[j] = (element_count[j] + chunk_size - 1) / chunk_size;
        element_offset[j] = elements;
        chunk_offset[j] = chunks;
        elements += element_count[j];
        chunks += chunk_count[j];
    }

    {
        kf::parallel(T, [&](unsigned t) {
            kf::Range blk = kf::block_range(total_chunks, T, t);
            for_each_array_part(chunk_offset, chunk_count, blk.begin, blk.end,
                                [&](std::size_t j, std::uint64_t c0, std::uint64_t c1) {
                                    std::uint64_t e0 = (c0 - chunk_offset[j]) * chunk_size;
                                    std::uint64_t e1 = std::min(element_count[j], (c1 - chunk_offset[j]) * chunk_size);
                                    copy_rows(j, e0, e1, element_offset[j]);
                                    return true;
                                });
        });
    }
    return output.release();
}

// ---------------------------------------------------------------------------
// Dense arrays

constexpr std::uint64_t kChunk = 64;
constexpr std::uint64_t kPiece = std::uint64_t{1} << 25;      // serial piece: 32 MiB
constexpr std::uint64_t kCheckChunks = std::uint64_t{1} << 19;  // chunks between interrupt checks (32 MiB)

// Copies in calls of at most 256 KiB: memcpy switches to streaming stores
// for long copies, which are slower into freshly faulted pages (the kernel
// has just zeroed them through the cache) than plain stores.
inline void copy_in_steps(char* dst, const char* src, std::uint64_t bytes) {
    constexpr std::uint64_t kStep = std::uint64_t{1} << 18;
    for (std::uint64_t done = 0; done < bytes; done += kStep)
        std::memcpy(dst + done, src + done, std::min(kStep, bytes - done));
}

// Only plain element types can be copied as bytes: no Python objects or
// other references that a byte copy would duplicate without owning.
inline bool plain_dtype(PyArray_Descr* d) { return PyDataType_ISLEGACY(d) && !PyDataType_REFCHK(d); }

}  // namespace

PyObject* concatenate_indptrs_impl_int32(PyObject* arrays, std::uint32_t num_threads) {
    return concatenate_indptrs<std::int32_t>(arrays, num_threads);
}

PyObject* concatenate_indptrs_impl_int64(PyObject* arrays, std::uint32_t num_threads) {
    return concatenate_indptrs<std::int64_t>(arrays, num_threads);
}

PyObject* concatenate_dense_impl(PyObject* list, std::uint32_t num_threads) {
    if (list == Py_None) kf::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    arrays::ListSnapshot items(list);
    const std::size_t n = items.size();
    if (n == 0) {
        std::vector<std::uint64_t> none;
        kf::wrap_buffer(none);  // an empty list has no first array and no table
    }

    std::uint32_t itemsize = 0;
    {
        Owned attr(checked(PyObject_GetAttrString(items[0], "itemsize")));
        if (!kf::convert_u32(attr.get(), &itemsize)) throw kf::python_error{};
    }
    const bool main_thread = kf::on_main_thread();
    const bool serial = num_threads <= 1;  // num_threads 0 serves as 1

    // Scan: every element must be an array ...
    std::vector<PyArrayObject*> arr(n);
    for (std::size_t j = 0; j < n; ++j) arr[j] = arrays::as_ndarray(items[j]);

    // ... of the layout and element type that the output takes from the
    // last one, since the copy moves raw bytes.
    PyArrayObject* last = arr[n - 1];
    const int ndim = PyArray_NDIM(last);
    PyArray_Descr* dtype = PyArray_DESCR(last);
    if (ndim != 1 && ndim != 2) arrays::fail("arrays[" + std::to_string(n - 1) + "] must be 1-D or 2-D");
    if (!plain_dtype(dtype)) arrays::fail("cannot copy arrays of dtype " + arrays::dtype_name(dtype) + " as bytes");
    const npy_intp cols = ndim == 2 ? PyArray_DIM(last, 1) : 0;
    if (static_cast<npy_intp>(itemsize) != PyArray_ITEMSIZE(last))
        arrays::fail("arrays[0].itemsize is " + std::to_string(itemsize) + " but the arrays hold elements of " +
                     std::to_string(PyArray_ITEMSIZE(last)) + " bytes");
    for (std::size_t j = 0; j < n; ++j) {
        PyArrayObject* a = arr[j];
        const std::string who = "arrays[" + std::to_string(j) + "]";
        if (PyArray_NDIM(a) != ndim)
            arrays::fail(who + " is " + std::to_string(PyArray_NDIM(a)) + "-D but the last array is " +
                         std::to_string(ndim) + "-D");
        if (ndim == 2 && PyArray_DIM(a, 1) != cols)
            arrays::fail(who + " has " + std::to_string(PyArray_DIM(a, 1)) + " columns but the last array has " +
                         std::to_string(cols));
        if (!PyArray_EquivTypes(PyArray_DESCR(a), dtype))
            arrays::fail(who + " holds " + arrays::dtype_name(PyArray_DESCR(a)) + " but the last array holds " +
                         arrays::dtype_name(dtype));
        if (!PyArray_IS_C_CONTIGUOUS(a)) arrays::fail(who + " is not C-contiguous");
    }

    std::vector<const char*> array_pointers(n);
    std::vector<std::uint64_t> byte_count(n);
    std::vector<std::uint64_t> byte_offset, chunk_count, chunk_offset;
    if (!serial) {
        byte_offset.resize(n);
        chunk_count.resize(n);
        chunk_offset.resize(n);
    }
    std::uint64_t total_rows = 0, total_bytes = 0, total_chunks = 0;
    for (std::size_t j = 0; j < n; ++j) {
        PyArrayObject* a = arr[j];
        array_pointers[j] = static_cast<const char*>(PyArray_DATA(a));
        const std::uint64_t bytes = static_cast<std::uint64_t>(PyArray_SIZE(a)) * itemsize;
        byte_count[j] = bytes;
        total_rows += static_cast<std::uint64_t>(PyArray_DIM(a, 0));
        if (!serial) {
            const std::uint64_t chunks = (bytes + kChunk - 1) / kChunk;
            chunk_count[j] = chunks;
            byte_offset[j] = total_bytes;
            chunk_offset[j] = total_chunks;
            total_chunks += chunks;
        }
        total_bytes += bytes;
    }

    // output = np.empty(total_rows or (total_rows, cols), dtype=last.dtype)
    Owned output;
    {
        Owned np(kf::module_global("np"));
        Owned empty(checked(PyObject_GetAttrString(np.get(), "empty")));
        Owned shape(checked(ndim == 1 ? Py_BuildValue("(K)", static_cast<unsigned long long>(total_rows))
                                      : Py_BuildValue("((Kn))", static_cast<unsigned long long>(total_rows), cols)));
        Owned dt(checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(last), "dtype")));
        Owned kwargs(checked(PyDict_New()));
        if (PyDict_SetItemString(kwargs.get(), "dtype", dt.get()) < 0) throw kf::python_error{};
        output.reset(checked(PyObject_Call(empty.get(), shape.get(), kwargs.get())));
    }
    PyArrayObject* out = arrays::as_ndarray(output.get());
    // np.empty is looked up at call time and may have been replaced: write
    // only into an array that can hold the bytes.
    if (!PyArray_IS_C_CONTIGUOUS(out) || !PyArray_ISWRITEABLE(out) ||
        static_cast<std::uint64_t>(PyArray_NBYTES(out)) < total_bytes || !plain_dtype(PyArray_DESCR(out)))
        arrays::fail("np.empty returned an array that cannot hold the concatenation");
    char* const output_pointer = static_cast<char*>(PyArray_DATA(out));

    // A copy too small for two threads is made serially, in pieces with a
    // signal check after each.
    const unsigned T = serial ? 1u : chunk_shares(num_threads, total_chunks);
    if (T <= 1) {
        std::uint64_t offset = 0;
        for (std::size_t j = 0; j < n; ++j) {
            for (std::uint64_t copied = 0; copied < byte_count[j];) {
                const std::uint64_t piece = std::min(byte_count[j] - copied, kPiece);
                copy_in_steps(output_pointer + offset + copied, array_pointers[j] + copied, piece);
                kf::check_signals();
                copied += piece;
            }
            offset += byte_count[j];
        }
        return output.release();
    }

    kf::WakeupSocket wake;
    wake.open(main_thread);
    std::atomic<bool> stopped{false};
    if (T > 0) {
        kf::parallel(T, [&](unsigned t) {
            kf::Range blk = kf::block_range(total_chunks, T, t);
            for_each_array_part(chunk_offset, chunk_count, blk.begin, blk.end,
                                [&](std::size_t j, std::uint64_t current, std::uint64_t end) {
                // Copy this array's part in pieces that end at the multiples
                // of 2^19 chunks, where the interrupt flag is looked at.
                for (std::uint64_t c = current; c < end;) {
                    const std::uint64_t mark = (c / kCheckChunks + 1) * kCheckChunks;
                    const std::uint64_t stop = std::min(end, mark);
                    const std::uint64_t b0 = (c - chunk_offset[j]) * kChunk;
                    const std::uint64_t b1 = std::min(byte_count[j], (stop - chunk_offset[j]) * kChunk);
                    std::memcpy(output_pointer + byte_offset[j] + b0, array_pointers[j] + b0, b1 - b0);
                    if (stop == mark && wake.poll(SIGINT)) {
                        stopped.store(true, std::memory_order_relaxed);
                        return false;
                    }
                    c = stop;
                }
                return true;
            });
        });
    }
    wake.close();
    if (stopped.load(std::memory_order_relaxed)) Py_RETURN_NONE;  // the partial output is dropped
    return output.release();
}

}  // namespace corekit
