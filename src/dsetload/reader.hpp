// read_all_datasets: the byte ranges of many HDF5 datasets read from one open
// descriptor by positioned reads on a team of threads, and the decoding of
// variable-length string datasets from the file's global heap collections.
//
// The caller has resolved all HDF5 metadata except the heap references of
// string datasets and the heap collections they point to.  Every byte taken
// from the file is treated as untrusted: sizes, addresses and object indices
// read from it are bounded by the file and by the buffers they index before
// anything is read or written through them.
#pragma once

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsetload/read_exact.hpp"
#include "frame/argsort.hpp"
#include "frame/checks.hpp"
#include "frame/pyref.hpp"
#include "frame/interrupts.hpp"
#include "frame/numpy.hpp"

namespace dsetload {

inline constexpr u64 kLargeDataset = 10000;  // string datasets split by strings from here on
inline constexpr u64 kLookupLimit = 65536;   // heap object indices are 16-bit on disk
inline constexpr u64 kRefPieceBytes = u64{1} << 20;
inline constexpr u64 kMaxStrings = u64{1} << 32;

// ---------------------------------------------------------------------------
// Little helpers

// Unsigned little-endian field of `size` (0..8) bytes.
inline u64 load_le(const unsigned char* p, unsigned size) noexcept {
    static_assert(std::endian::native == std::endian::little, "fields are read as little-endian");
    switch (size) {
        case 8: {
            u64 v;
            std::memcpy(&v, p, 8);
            return v;
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        default: {
            u64 v = 0;
            for (unsigned k = 0; k < size; ++k) v |= static_cast<u64>(p[k]) << (8 * k);
            return v;
        }
    }
}

inline u64 align8(u64 v) noexcept { return (v + 7) & ~u64{7}; }

using kf::Owned;
using kf::checked;

// Calls visit(d, begin, end, global_begin) for the items [begin, end) of a
// flattened numbering in which dataset d owns [first[d], first[d + 1]).
template <class Visit>
inline void walk_items(const std::vector<u64>& first, u64 begin, u64 end, Visit&& visit) {
    if (begin >= end) return;
    std::size_t d = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
    for (u64 g = begin; g < end;) {
        while (first[d + 1] <= g) ++d;
        const u64 stop = std::min(end, first[d + 1]);
        if (!visit(d, g - first[d], stop - first[d], g)) return;
        g = stop;
    }
}

// ---------------------------------------------------------------------------
// Per-dataset state of a variable-length string dataset

struct VlenDataset {
    u64 file_offset = 0;
    u64 n = 0;                           // strings
    std::unique_ptr<u64[]> addresses;            // collection address of each string
    std::unique_ptr<std::uint32_t[]> objects;    // heap object index of each string
    std::uint32_t max_object = 0;
    // Runs of consecutive strings that name one collection, and their order
    // by address (empty: already in order).  Files list the strings of one
    // collection together, so there are about as many runs as collections.
    std::vector<u64> run_address;
    std::vector<std::uint32_t> run_start, run_order;
    std::vector<u64> unique;               // distinct collection addresses, ascending
    std::vector<std::uint32_t> bounds;     // sorted run where each collection's runs begin, then the run count
    std::vector<u64> sizes;                // collection sizes (0: not read)
    u64 total = 0;                         // sum of sizes
    std::unique_ptr<u64[]> string_offsets;  // position of each string's bytes in its collection (length 0: unset)
    std::int64_t* out_offsets = nullptr;
    unsigned char* out_data = nullptr;

    std::uint32_t run_at(u64 k) const { return run_order.empty() ? static_cast<std::uint32_t>(k) : run_order[k]; }
    u64 run_end(std::uint32_t r) const { return r + 1 < run_start.size() ? run_start[r + 1] : n; }

    // Calls f(s) for every string s that names collection c, run by run;
    // stops early (and returns false) once f returns false.
    template <class F>
    bool for_each_string(u64 c, F&& f) const {
        for (u64 k = bounds[c]; k < bounds[c + 1]; ++k) {
            const std::uint32_t r = run_at(k);
            for (u64 s = run_start[r], e = run_end(r); s < e; ++s)
                if (!f(s)) return false;
        }
        return true;
    }
};

// One object-lookup row per worker: entry o describes heap object o of the
// collection whose stamp it carries.  Entries of other collections are
// stale and never used, so a string whose object is missing from its own
// collection reads as empty.
struct LookupEntry {
    u64 offset;
    u64 length;
    u64 stamp;
};

// ---------------------------------------------------------------------------
// Arguments after conversion

struct Args {
    int fd;
    PyObject* large_fixed_arrays;
    kf::View<u64> large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes, chunk_destinations,
        chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings;
    std::uint32_t length_size, offset_size, num_threads;
};

[[noreturn]] inline void raise_eof() { kf::raise(PyExc_EOFError, "pread() reached unexpected EOF"); }

// OSError "pread() failed: " + os.strerror(code), with that single argument.
[[noreturn]] inline void raise_errno(int code) {
    Owned os(checked(PyImport_ImportModule("os")));
    Owned text(checked(PyObject_CallMethod(os.get(), "strerror", "i", code)));
    Owned message(checked(PyUnicode_FromFormat("pread() failed: %S", text.get())));
    PyErr_SetObject(PyExc_OSError, message.get());
    throw kf::python_error{};
}

// Raises the outcome of a reading region (lock held): an interrupt first
// (the wake-up socket drained once more: the workers look at it at most once
// a millisecond), then an unexpected end of file or a failed read.
inline void raise_read_outcome(Shared& sh) {
    if (sh.wake.poll()) {
        // Let the interpreter run the SIGINT handler now, so that its
        // KeyboardInterrupt is the one raised rather than a second one later.
        kf::check_signals();
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw kf::python_error{};
    }
    const int code = sh.error.load(std::memory_order_acquire);
    if (code == -1) raise_eof();
    if (code != 0) raise_errno(code);
}

// Every region divides its work into T parts (T = num_threads) and runs
// them on as many workers as the work is worth, each worker taking a
// contiguous block of parts [t0, t1) and treating it as one share (the union
// of the parts' items); the fixed arrays are cut by blocks rather than by
// parts (see read_share).  The bytes read and the results are the same for
// every number of workers.  A worker is worth waking for about kWorkerWork
// bytes of copying (some 0.7 ms), a request (a system call, a parse)
// counting as kRequestWork bytes: a team of all cores given less waits
// longer for its last member (on a busy machine a scheduler time slice) than
// the work takes, and slices of a few KiB of one file page make the threads
// contend for that page.
inline constexpr u64 kWorkerWork = u64{4} << 20;
inline constexpr u64 kRequestWork = u64{4} << 10;
inline constexpr u64 kMinFixedSlice = u64{64} << 10;
inline constexpr u64 kStringWork = 16;  // per string of a pass that places or groups strings

// Items [floor(t0 n / T), floor(t1 n / T)): the parts t0 .. t1 - 1 of n items.
inline kf::Range parts_range(u64 n, unsigned T, unsigned t0, unsigned t1) {
    return {kf::block_range(n, T, t0).begin, kf::block_range(n, T, t1 - 1).end};
}

// Workers for `work` byte equivalents, at most T (and at least 1).
inline unsigned workers_for(u64 work, unsigned T) {
    const u64 w = work / kWorkerWork;
    return static_cast<unsigned>(std::clamp<u64>(w, 1, T));
}

// block(t0, t1, worker) for contiguous blocks of parts covering [0, T), one
// per worker; worker is the thread number (below kf::team_size(workers)).
// A block that takes (t0, t1, worker, b) also gets its number b < workers.
template <class F>
inline void run_blocks(unsigned T, unsigned workers, kf::RegionError& err, F&& block) {
    workers = std::clamp(workers, 1u, T);
    kf::run_shares(workers, err, [&](unsigned b, unsigned worker) {
        const kf::Range r = kf::block_range(T, workers, b);
        if (r.begin == r.end) return;
        const unsigned t0 = static_cast<unsigned>(r.begin), t1 = static_cast<unsigned>(r.end);
        if constexpr (std::is_invocable_v<F&, unsigned, unsigned, unsigned, unsigned>) block(t0, t1, worker, b);
        else block(t0, t1, worker);
    });
}

// Runs a region with the lock released; C++ failures of its shares are raised
// after it.
template <class F>
inline void run_plain_region(unsigned T, unsigned workers, F&& block) {
    kf::RegionError err;
    {
        kf::Unlocked nogil;
        run_blocks(T, workers, err, block);
    }
    err.raise_if_failed();
}

// A region that reads: its read outcome is raised after it.
template <class F>
inline void run_region(unsigned T, unsigned workers, Shared& sh, F&& block) {
    run_plain_region(T, workers, std::forward<F>(block));
    raise_read_outcome(sh);
}

// ---------------------------------------------------------------------------
// The call

class Reader {
  public:
    explicit Reader(const Args& a) : a_(a) {}

    PyObject* run() {
        check_arguments();
        const bool main_thread = kf::on_main_thread();
        take_fixed_arrays();
        take_plain_arguments();
        size_vlen();
        check_file();

        kf::WakeupSocket wake;
        wake.open(main_thread);
        PyObject* result = nullptr;
        try {
            Shared sh(a_.fd, wake);
            result = read_and_decode(sh);
        } catch (...) {
            kf::translate_current_exception();
        }
        // The equivalent of a finally clause: the previous wake-up descriptor
        // is restored and both sockets closed on every exit; a failure there
        // replaces the pending exception.
        if (result) {
            try {
                wake.close();
            } catch (...) {
                Py_DECREF(result);
                throw;
            }
            return result;
        }
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            wake.close();
        } catch (...) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            throw;
        }
        PyErr_Restore(type, value, tb);
        throw kf::python_error{};
    }

  private:
    // -- entry checks --------------------------------------------------------

    void check_arguments() {
        if (!kf::check_exact_type(a_.large_fixed_arrays, &PyList_Type, "large_fixed_arrays")) throw kf::python_error{};
        if (a_.num_threads == 0) throw std::invalid_argument("num_threads must be at least 1");
        if (a_.offset_size < 1 || a_.offset_size > 8)
            throw std::invalid_argument("offset_size is " + std::to_string(a_.offset_size) +
                                        "; HDF5 offsets take 1 to 8 bytes");
        if (a_.length_size > 8)
            throw std::invalid_argument("length_size is " + std::to_string(a_.length_size) +
                                        "; HDF5 lengths take at most 8 bytes");
        T_ = a_.num_threads;
        ref_size_ = a_.offset_size + 8u;
        header_size_ = static_cast<unsigned>(align8(8u + a_.length_size));
        kf::require_len("chunk_thread_boundaries", a_.chunk_thread_boundaries.len(), u64{T_} + 1,
                        "entries needed for num_threads + 1 thread boundaries");
        kf::require_len("vlen_num_strings", a_.vlen_num_strings.len(), a_.vlen_file_offsets.len(),
                        "entries of vlen_file_offsets");
        // Chunk boundaries, copied once: thread t reads the chunks
        // [boundaries[t], boundaries[t + 1]), none when the boundaries do not
        // increase.  Every range that names a chunk must lie within the three
        // chunk arrays; an empty range names none, whatever its values.
        const auto& given = a_.chunk_thread_boundaries;
        boundaries_.assign(given.begin(), given.begin() + T_ + 1);
        const u64 chunks = std::min({a_.chunk_file_offsets.len(), a_.chunk_byte_sizes.len(),
                                     a_.chunk_destinations.len()});
        chunk_first_ = chunk_last_ = 0;
        bool any = false;
        for (u64 t = 0; t < T_; ++t) {
            const u64 b = boundaries_[t], e = boundaries_[t + 1];
            if (b >= e) continue;
            if (KF_UNLIKELY(e > chunks))
                throw std::invalid_argument("chunk_thread_boundaries[" + std::to_string(t + 1) + "] = " +
                                            std::to_string(e) + " runs past the " + std::to_string(chunks) +
                                            " chunks of chunk_file_offsets, chunk_byte_sizes and "
                                            "chunk_destinations");
            chunk_first_ = any ? std::min(chunk_first_, b) : b;
            chunk_last_ = any ? std::max(chunk_last_, e) : e;
            any = true;
        }
    }

    void take_fixed_arrays() {
        const u64 n = a_.large_fixed_file_offsets.len();
        if (n == 0) return;
        if (a_.large_fixed_arrays == Py_None) kf::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        // Own the items: code run while they are examined cannot pull them away.
        fixed_items_.reset(checked(PyList_AsTuple(a_.large_fixed_arrays)));
        const u64 have = static_cast<u64>(PyTuple_GET_SIZE(fixed_items_.get()));
        if (have < n)
            throw std::out_of_range("large_fixed_arrays holds " + std::to_string(have) + " arrays, fewer than the " +
                                    std::to_string(n) + " entries of large_fixed_file_offsets");
        fixed_destinations_.resize(n);
        fixed_bytes_.resize(n);
        fixed_offsets_.assign(a_.large_fixed_file_offsets.begin(), a_.large_fixed_file_offsets.end());
        for (u64 i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(fixed_items_.get(), static_cast<Py_ssize_t>(i));
            if (item == Py_None) {
                PyObject* attr = PyObject_GetAttrString(item, "nbytes");  // AttributeError
                Py_XDECREF(attr);
                if (!attr) throw kf::python_error{};
            }
            if (!PyArray_Check(item)) {
                PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(item)->tp_name,
                             PyArray_Type.tp_name);
                throw kf::python_error{};
            }
            auto* arr = reinterpret_cast<PyArrayObject*>(item);
            const std::string who = "large_fixed_arrays[" + std::to_string(i) + "]";
            if (!PyArray_IS_C_CONTIGUOUS(arr)) throw std::invalid_argument(who + " is not C-contiguous");
            if (!PyArray_ISWRITEABLE(arr)) throw std::invalid_argument(who + " is read-only");
            PyArray_Descr* dt = PyArray_DESCR(arr);
            if (!PyDataType_ISLEGACY(dt) || PyDataType_REFCHK(dt))
                throw std::invalid_argument(who + " holds Python objects; file bytes can only fill plain data");
            fixed_destinations_[i] = static_cast<unsigned char*>(PyArray_DATA(arr));
            fixed_bytes_[i] = static_cast<u64>(PyArray_NBYTES(arr));
        }
    }

    // Copies of the integer arguments: the file bytes read into the fixed
    // arrays cannot change what the call reads or where it writes, even if a
    // fixed array shares memory with an argument.  The chunks copied are
    // those from the lowest to the highest that any thread reads.
    void take_plain_arguments() {
        const u64 c0 = chunk_first_, c1 = chunk_last_;
        chunk_offsets_.assign(a_.chunk_file_offsets.begin() + c0, a_.chunk_file_offsets.begin() + c1);
        chunk_sizes_.assign(a_.chunk_byte_sizes.begin() + c0, a_.chunk_byte_sizes.begin() + c1);
        chunk_destinations_.assign(a_.chunk_destinations.begin() + c0, a_.chunk_destinations.begin() + c1);
        chunk_base_ = c0;
    }

    void size_vlen() {
        const u64 D = a_.vlen_file_offsets.len();
        vlen_.resize(D);
        for (u64 d = 0; d < D; ++d) {
            VlenDataset& v = vlen_[d];
            v.file_offset = a_.vlen_file_offsets[d];
            v.n = a_.vlen_num_strings[d];
            if (v.n >= kMaxStrings)
                throw std::invalid_argument("vlen_num_strings[" + std::to_string(d) + "] = " + std::to_string(v.n) +
                                            " is beyond the 2^32 - 1 strings a dataset can hold here");
            if (v.n == 0) continue;
            (v.n >= kLargeDataset ? large_ : small_).push_back(static_cast<std::uint32_t>(d));
        }
    }

    // The file's size bounds every allocation that file bytes decide.  A
    // descriptor that cannot be examined fails as its first read would.
    void check_file() {
        struct stat st;
        if (::fstat(a_.fd, &st) != 0) {
            const int e = errno;
            if (anything_to_read()) raise_errno(e);
            return;
        }
        bool sized = false;
        if (S_ISREG(st.st_mode)) {
            file_limit_ = static_cast<u64>(st.st_size);
            sized = true;
        } else if (S_ISBLK(st.st_mode)) {
            // Asked of the device rather than by seeking to its end, which
            // would move the caller's file position.
            std::uint64_t bytes = 0;
            if (::ioctl(a_.fd, BLKGETSIZE64, &bytes) == 0) {
                file_limit_ = bytes;
                sized = true;
            }
        }
        // Without a size, the collection sizes read from the file would bound
        // nothing but the address space.
        if (!sized && (!small_.empty() || !large_.empty()))
            throw std::invalid_argument(
                "variable-length string datasets are read only from a regular file or a block device: descriptor " +
                std::to_string(a_.fd) + " has no size to bound the heap collections read from it");
        for (const VlenDataset& v : vlen_) {
            if (v.n == 0) continue;
            const u64 bytes = v.n * ref_size_;
            if (bytes > file_limit_ || v.file_offset > file_limit_ - bytes) raise_eof();
        }
        for (VlenDataset& v : vlen_) {
            if (v.n == 0) continue;
            v.addresses = std::make_unique_for_overwrite<u64[]>(v.n);
            v.objects = std::make_unique_for_overwrite<std::uint32_t[]>(v.n);
        }
    }

    bool anything_to_read() const {
        for (u64 b : fixed_bytes_)
            if (b) return true;
        for (u64 t = 0; t < T_; ++t)
            for (u64 c = boundaries_[t]; c < boundaries_[t + 1]; ++c)
                if (chunk_sizes_[c - chunk_base_]) return true;
        for (const VlenDataset& v : vlen_)
            if (v.n) return true;
        return false;
    }

    // -- reading -------------------------------------------------------------

    PyObject* read_and_decode(Shared& sh) {
        u64 largest = 0;
        for (const VlenDataset& v : vlen_) largest = std::max(largest, v.n);
        const u64 piece_refs = std::max<u64>(1, std::min(largest, kRefPieceBytes / ref_size_));
        // The read region's work: the bytes, and a request per fixed array,
        // per chunk and per string dataset (and per MiB of references).
        u64 bytes = 0, requests = fixed_bytes_.size() + large_.size() + small_.size();
        for (u64 b : fixed_bytes_) bytes = add_saturating(bytes, b);
        for (u64 c : chunk_sizes_) bytes = add_saturating(bytes, c);
        for (u64 c : chunk_sizes_) requests += c != 0;
        for (const VlenDataset& v : vlen_) {
            bytes = add_saturating(bytes, v.n * ref_size_);
            requests += v.n * ref_size_ / kRefPieceBytes;
        }
        const unsigned workers = workers_for(add_saturating(bytes, requests * kRequestWork), T_);
        // One buffer of references per worker that reads some.
        std::vector<std::unique_ptr<unsigned char[]>> scratch(kf::team_size(workers));
        if (largest) {
            for (auto& b : scratch) b = std::make_unique_for_overwrite<unsigned char[]>(piece_refs * ref_size_);
        }
        run_region(T_, workers, sh, [&](unsigned t0, unsigned t1, unsigned worker, unsigned b) {
            read_share(sh, t0, t1, b, workers, scratch[worker].get(), piece_refs);
        });
        scratch.clear();
        return decode_strings(sh);
    }

    // Parts [t0, t1) of the read region, block b of `blocks`.
    void read_share(Shared& sh, unsigned t0, unsigned t1, unsigned b, unsigned blocks, unsigned char* scratch,
                    u64 piece_refs) {
        // Fixed arrays: each is cut into one slice per block, or fewer, of at
        // least kMinFixedSlice bytes (smaller slices cost their requests and
        // make the threads contend for the file's pages); slice j of array i
        // is read by block (i + j) mod blocks, so that arrays too small to cut
        // are spread over the blocks.
        for (std::size_t i = 0; i < fixed_bytes_.size(); ++i) {
            const u64 n = fixed_bytes_[i];
            const u64 slices = std::clamp<u64>(n / kMinFixedSlice, 1, blocks);
            const u64 j = (b + blocks - i % blocks) % blocks;
            if (j >= slices) continue;
            const kf::Range r = kf::block_range(n, slices, j);
            if (r.begin == r.end) continue;
            read_exact(sh, add_saturating(fixed_offsets_[i], r.begin), fixed_destinations_[i] + r.begin,
                       r.end - r.begin);
            if (sh.stopped()) return;
        }
        // Chunks as the caller assigned them to the parts.
        for (unsigned t = t0; t < t1; ++t) {
            for (u64 c = boundaries_[t]; c < boundaries_[t + 1]; ++c) {
                const u64 k = c - chunk_base_;
                if (chunk_sizes_[k] == 0) continue;
                void* destination = reinterpret_cast<void*>(static_cast<std::uintptr_t>(chunk_destinations_[k]));
                read_exact(sh, chunk_offsets_[k], destination, chunk_sizes_[k]);
                if (sh.stopped()) return;
            }
        }
        // Large string datasets: a block of strings each.
        for (std::uint32_t d : large_) {
            const kf::Range r = parts_range(vlen_[d].n, T_, t0, t1);
            if (r.begin < r.end && !read_references(sh, vlen_[d], r.begin, r.end, scratch, piece_refs)) return;
        }
        // Small string datasets: whole datasets.
        const kf::Range r = parts_range(small_.size(), T_, t0, t1);
        for (u64 j = r.begin; j < r.end; ++j) {
            VlenDataset& v = vlen_[small_[j]];
            if (!read_references(sh, v, 0, v.n, scratch, piece_refs)) return;
        }
    }

    // Reads and decodes the references of strings [begin, end), a piece at a
    // time; false once the flags ask to stop (checked after every read).
    // The pieces are one byte range, with one retry budget.
    bool read_references(Shared& sh, VlenDataset& v, u64 begin, u64 end, unsigned char* scratch,
                         u64 piece_refs) {
        const unsigned osize = a_.offset_size;
        RetryBudget budget;
        for (u64 s = begin; s < end;) {
            const u64 m = std::min(end - s, piece_refs);
            read_exact(sh, add_saturating(v.file_offset, s * ref_size_), scratch, m * ref_size_, budget);
            if (sh.stopped()) return false;
            const unsigned char* q = scratch;
            for (u64 j = 0; j < m; ++j, q += ref_size_) {
                v.addresses[s + j] = load_le(q + 4, osize);
                v.objects[s + j] = static_cast<std::uint32_t>(load_le(q + 4 + osize, 4));
            }
            s += m;
        }
        return true;
    }

    // -- strings ---------------------------------------------------------------

    PyObject* decode_strings(Shared& sh) {
        const std::size_t D = vlen_.size();
        // Group each dataset's strings by collection (datasets in parallel).
        u64 all_strings = 0;
        for (const VlenDataset& v : vlen_) all_strings += v.n;
        // Block b takes the datasets b, b + W, ... of the W blocks: no more
        // workers than datasets, each string costing a few passes over its
        // entries.
        const unsigned per_dataset = static_cast<unsigned>(
            std::min<u64>(workers_for(all_strings * kStringWork, T_), std::max<std::size_t>(D, 1)));
        run_plain_region(T_, per_dataset, [&](unsigned, unsigned, unsigned, unsigned b) {
            for (std::size_t d = b; d < D; d += per_dataset) group(vlen_[d]);
        });
        std::uint32_t max_object = 0;
        // Collections are numbered across datasets: dataset d owns
        // [collection_first[d], collection_first[d + 1]).
        std::vector<u64> collection_first(D + 1, 0);
        for (std::size_t d = 0; d < D; ++d) {
            max_object = std::max(max_object, vlen_[d].max_object);
            collection_first[d + 1] = collection_first[d] + vlen_[d].unique.size();
        }
        const u64 collections = collection_first[D];

        // Collection sizes.
        run_region(T_, workers_for(collections * kRequestWork, T_), sh, [&](unsigned t0, unsigned t1, unsigned) {
            const kf::Range r = parts_range(collections, T_, t0, t1);
            walk_items(collection_first, r.begin, r.end, [&](std::size_t d, u64 c0, u64 c1, u64) {
                VlenDataset& v = vlen_[d];
                for (u64 c = c0; c < c1; ++c) {
                    v.sizes[c] = 0;
                    if (v.unique[c] == 0 || a_.length_size == 0) continue;
                    unsigned char field[8] = {};
                    read_exact(sh, add_saturating(v.unique[c], 8), field, a_.length_size);
                    if (sh.stopped()) return false;
                    v.sizes[c] = load_le(field, a_.length_size);
                }
                return true;
            });
        });

        // Collections lie inside the file and apart from each other, so a
        // dataset's data array (as long as its collections together) is
        // bounded by the file.
        for (std::size_t d = 0; d < D; ++d) place_collections(vlen_[d], d);

        // Result arrays.
        Owned output_offsets(checked(PyList_New(0)));
        Owned output_data(checked(PyList_New(0)));
        for (VlenDataset& v : vlen_) {
            npy_intp n1[1] = {static_cast<npy_intp>(v.n + 1)};
            Owned offsets(checked(PyArray_ZEROS(1, n1, NPY_INT64, 0)));
            npy_intp nb[1] = {static_cast<npy_intp>(v.total)};
            Owned data(checked(PyArray_EMPTY(1, nb, NPY_UINT8, 0)));
            if (PyList_Append(output_offsets.get(), offsets.get()) != 0 ||
                PyList_Append(output_data.get(), data.get()) != 0)
                throw kf::python_error{};
            v.out_offsets = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets.get())));
            v.out_data = static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.get())));
            if (v.n) v.string_offsets = std::make_unique_for_overwrite<u64[]>(v.n);
        }

        // Read, parse and place: each collection is read into its worker's
        // buffer, parsed, and its strings get their lengths and their
        // positions within the collection.
        u64 collection_bytes = 0;
        for (const VlenDataset& v : vlen_) collection_bytes += v.total;
        // Reading a collection and parsing it cost about twice its bytes.
        const u64 collection_work = add_saturating(2 * collection_bytes, collections * kRequestWork);
        const unsigned collection_workers = workers_for(collection_work, T_);

        // Object lookup rows, one per worker.
        const u64 stride = std::min<u64>(max_object, kLookupLimit - 1) + 1;
        std::vector<std::vector<LookupEntry>> lookup(kf::team_size(collection_workers));
        if (collections) {
            for (auto& row : lookup) row.assign(stride, LookupEntry{0, 0, 0});
        }
        std::vector<std::vector<unsigned char>> buffers(kf::team_size(T_));
        run_region(T_, collection_workers, sh, [&](unsigned t0, unsigned t1, unsigned worker) {
            LookupEntry* row = lookup[worker].data();
            std::vector<unsigned char>& buffer = buffers[worker];
            const kf::Range r = parts_range(collections, T_, t0, t1);
            walk_items(collection_first, r.begin, r.end, [&](std::size_t d, u64 c0, u64 c1, u64 g) {
                VlenDataset& v = vlen_[d];
                for (u64 c = c0; c < c1; ++c, ++g) {
                    const u64 size = v.sizes[c];
                    if (size == 0) continue;
                    if (buffer.size() < size) buffer.resize(size);
                    read_exact(sh, v.unique[c], buffer.data(), size);
                    if (sh.stopped()) return false;
                    parse_collection(v, c, buffer.data(), g + 1, row, stride);
                }
                return true;
            });
        });

        // Lengths to end offsets; a dataset's strings never run past its data
        // array (only a damaged file can ask for more).
        run_plain_region(T_, per_dataset, [&](unsigned, unsigned, unsigned, unsigned b) {
            for (std::size_t d = b; d < D; d += per_dataset) {
                VlenDataset& v = vlen_[d];
                std::int64_t* o = v.out_offsets;
                u64 end = 0;
                for (u64 s = 0; s < v.n; ++s) {
                    const u64 len = std::min(static_cast<u64>(o[s + 1]), v.total - end);
                    end += len;
                    o[s + 1] = static_cast<std::int64_t>(end);
                }
            }
        });

        // Copy the strings: each collection that holds a non-empty string is
        // read again (from the page cache, into the worker's warm buffer
        // rather than into fresh memory the size of all collections) and its
        // strings copied to their places; the bytes after the last string of
        // a dataset are zeroed.
        if (D) {
            const unsigned copy_workers = workers_for(add_saturating(collection_work, all_strings * kStringWork), T_);
            run_region(T_, copy_workers, sh, [&](unsigned t0, unsigned t1, unsigned worker) {
                std::vector<unsigned char>& buffer = buffers[worker];
                const kf::Range r = parts_range(collections, T_, t0, t1);
                walk_items(collection_first, r.begin, r.end, [&](std::size_t d, u64 c0, u64 c1, u64) {
                    VlenDataset& v = vlen_[d];
                    const std::int64_t* o = v.out_offsets;
                    for (u64 c = c0; c < c1; ++c) {
                        const u64 size = v.sizes[c];
                        if (size == 0 || !has_bytes(v, c)) continue;
                        if (buffer.size() < size) buffer.resize(size);
                        read_exact(sh, v.unique[c], buffer.data(), size);
                        if (sh.stopped()) return false;
                        v.for_each_string(c, [&](u64 s) {
                            const u64 len = static_cast<u64>(o[s + 1] - o[s]);
                            if (len) std::memcpy(v.out_data + o[s], buffer.data() + v.string_offsets[s], len);
                            return true;
                        });
                    }
                    return true;
                });
                const kf::Range z = parts_range(D, T_, t0, t1);
                for (u64 d = z.begin; d < z.end; ++d) {
                    VlenDataset& v = vlen_[d];
                    const u64 used = static_cast<u64>(v.out_offsets[v.n]);
                    if (used < v.total) std::memset(v.out_data + used, 0, v.total - used);
                }
            });
        }
        return checked(PyTuple_Pack(2, output_offsets.get(), output_data.get()));
    }

    // Groups a dataset's strings by collection: runs of one address, ordered
    // by address, then the distinct addresses (runs on a worker).
    void group(VlenDataset& v) {
        if (v.n == 0) return;
        const u64 n = v.n;
        const u64* addresses = v.addresses.get();
        std::uint32_t max_object = 0;
        for (u64 s = 0; s < n; ++s) max_object = std::max(max_object, v.objects[s]);
        v.max_object = max_object;
        v.run_address.push_back(addresses[0]);
        v.run_start.push_back(0);
        bool ordered = true;
        for (u64 s = 1; s < n; ++s) {
            const u64 a = addresses[s];
            if (a == v.run_address.back()) continue;
            ordered = ordered && a > v.run_address.back();
            v.run_address.push_back(a);
            v.run_start.push_back(static_cast<std::uint32_t>(s));
        }
        const std::uint32_t runs = static_cast<std::uint32_t>(v.run_address.size());
        if (!ordered) {
            v.run_order.resize(runs);
            kf::RadixArgsort<u64> sorter;
            sorter.argsort(v.run_address.data(), v.run_order.data(), runs);
        }
        u64 previous = v.run_address[v.run_at(0)];
        v.unique.push_back(previous);
        v.bounds.push_back(0);
        for (std::uint32_t k = 1; k < runs; ++k) {
            const u64 a = v.run_address[v.run_at(k)];
            if (a != previous) {
                v.unique.push_back(a);
                v.bounds.push_back(k);
                previous = a;
            }
        }
        v.bounds.push_back(runs);
        v.addresses.reset();
        v.run_address = std::vector<u64>();
        v.sizes.assign(v.unique.size(), 0);
    }

    void place_collections(VlenDataset& v, std::size_t d) {
        u64 total = 0;
        const std::size_t C = v.unique.size();
        for (std::size_t c = 0; c < C; ++c) {
            const u64 size = v.sizes[c], address = v.unique[c];
            if (size == 0) continue;
            if (size > file_limit_ || address > file_limit_ - size) raise_eof();
            if (c + 1 < C && size > v.unique[c + 1] - address)
                throw std::invalid_argument(
                    "variable-length string dataset " + std::to_string(d) + ": the global heap collection at file "
                    "offset " + std::to_string(address) + " claims " + std::to_string(size) +
                    " bytes and overlaps the collection at file offset " + std::to_string(v.unique[c + 1]));
            total += size;  // collections are disjoint parts of the file: no wrap-around
        }
        if (total > static_cast<u64>(PTRDIFF_MAX)) throw std::bad_alloc();
        v.total = total;
    }

    // True when a string of collection c of dataset v has bytes to copy.
    static bool has_bytes(const VlenDataset& v, u64 c) {
        const std::int64_t* o = v.out_offsets;
        return !v.for_each_string(c, [o](u64 s) { return o[s + 1] == o[s]; });
    }

    // Parses collection c of dataset v (its bytes in `buf`) into the worker's
    // lookup row, then gives the strings that name it their lengths and
    // positions in the collection.
    void parse_collection(VlenDataset& v, u64 c, const unsigned char* buf, u64 stamp, LookupEntry* row,
                          u64 stride) const {
        const u64 w = header_size_;
        const u64 end = v.sizes[c];
        if (end >= 2 * w) {
            u64 pos = w;
            for (;;) {
                // Here pos + w <= end.
                const u64 index = load_le(buf + pos, 2);
                const u64 size = load_le(buf + pos + 8, a_.length_size);
                if (index == 0) break;  // free space ends the objects
                const u64 room = end - pos - w;
                if (size > room) break;  // the object would run past the collection
                if (index < stride) {
                    const bool nul = size > 0 && buf[pos + w + size - 1] == 0;
                    row[index] = LookupEntry{pos + w, nul ? size - 1 : size, stamp};
                }
                const u64 padded = align8(size);
                if (padded > room || room - padded < w) break;
                pos += w + padded;
            }
        }
        v.for_each_string(c, [&](u64 s) {
            const std::uint32_t o = v.objects[s];
            u64 length = 0, offset = 0;
            if (o < stride && row[o].stamp == stamp) {
                length = row[o].length;
                offset = row[o].offset;
            }
            v.out_offsets[s + 1] = static_cast<std::int64_t>(length);
            v.string_offsets[s] = offset;
            return true;
        });
    }

    const Args& a_;
    unsigned T_ = 1;
    unsigned ref_size_ = 16;
    unsigned header_size_ = 16;
    u64 file_limit_ = ~u64{0};
    Owned fixed_items_;
    std::vector<unsigned char*> fixed_destinations_;
    std::vector<u64> fixed_bytes_, fixed_offsets_;
    std::vector<u64> boundaries_, chunk_offsets_, chunk_sizes_, chunk_destinations_;
    u64 chunk_first_ = 0, chunk_last_ = 0;  // the chunks some thread reads lie in [first, last)
    u64 chunk_base_ = 0;
    std::vector<VlenDataset> vlen_;
    std::vector<std::uint32_t> large_, small_;
};

inline PyObject* read_all_datasets(const Args& a) { return Reader(a).run(); }

}  // namespace dsetload
