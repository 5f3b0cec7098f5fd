// Kernel-side half of the binding frame: typed views, the C-level array view,
// work partitions, the interpreter-lock helpers and parallel regions with
// first-error hand-over.  Kernels include this header only; the Python-facing
// half (argument parsing, variants, module set-up) lives in binding.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kf {

// ---------------------------------------------------------------------------
// Element types

// One-byte flag element of byte masks (bool, int8 and uint8 arrays all fit).
using byte_t = std::uint8_t;
struct Byte {};  // marker used in parameter declarations for byte masks

// Integer sums wrap: they are formed on the unsigned type of the same width,
// which also lets signed and unsigned variants share one instantiation.
// Floating types map to themselves.
template <class T>
struct raw {
    using type = T;
};
template <>
struct raw<std::int32_t> {
    using type = std::uint32_t;
};
template <>
struct raw<std::int64_t> {
    using type = std::uint64_t;
};
template <class T>
using raw_t = typename raw<T>::type;

// ---------------------------------------------------------------------------
// Views

// By-value view of a typed C-contiguous array as the C-level table entries
// take it.  Entries read only `data` and `shape[0]` (or the element count).
struct array_view {
    PyObject* owner;
    char* data;
    std::int64_t shape[8];
    std::int64_t strides[8];
    std::int64_t suboffsets[8];
};

// Typed view handed to kernels.  The frame keeps the underlying buffer alive
// for the whole call; a view never outlives the call.
template <class T, int N = 1>
struct View {
    static_assert(N == 1 || N == 2, "views are 1-D or 2-D");
    T* ptr = nullptr;
    std::int64_t shape[N] = {};

    std::size_t size() const {
        if constexpr (N == 1) return static_cast<std::size_t>(shape[0]);
        else return static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1]);
    }
    std::size_t len() const { return static_cast<std::size_t>(shape[0]); }
    std::size_t rows() const { return static_cast<std::size_t>(shape[0]); }
    std::size_t cols() const {
        static_assert(N == 2);
        return static_cast<std::size_t>(shape[1]);
    }
    bool empty() const { return size() == 0; }
    T* data() const { return ptr; }
    T* begin() const { return ptr; }
    T* end() const { return ptr + size(); }
    T& operator[](std::size_t i) const { return ptr[i]; }
    T& operator()(std::size_t r, std::size_t c) const {
        static_assert(N == 2);
        return ptr[r * static_cast<std::size_t>(shape[1]) + c];
    }
    T* row(std::size_t r) const {
        static_assert(N == 2);
        return ptr + r * static_cast<std::size_t>(shape[1]);
    }

    array_view cview() const {
        array_view v{};
        v.owner = nullptr;
        v.data = reinterpret_cast<char*>(const_cast<std::remove_const_t<T>*>(ptr));
        for (int d = 0; d < 8; ++d) v.suboffsets[d] = -1;
        for (int d = 0; d < N; ++d) v.shape[d] = shape[d];
        if constexpr (N == 1) {
            v.strides[0] = sizeof(T);
        } else {
            v.strides[1] = sizeof(T);
            v.strides[0] = shape[1] * static_cast<std::int64_t>(sizeof(T));
        }
        return v;
    }
};

// View of a 1-D array_view as a typed span (table entries).
template <class T>
inline View<T> from_cview(const array_view& v) {
    View<T> out;
    out.ptr = reinterpret_cast<T*>(v.data);
    out.shape[0] = v.data ? v.shape[0] : 0;
    return out;
}

// Wrap a kernel-owned work buffer as a view.  A zero-length buffer has no
// storage, and wrapping it is an error by contract.
template <class T>
inline View<T> wrap_buffer(std::vector<T>& buffer) {
    if (buffer.empty()) throw std::invalid_argument("Cannot create an array from a NULL pointer");
    View<T> v;
    v.ptr = buffer.data();
    v.shape[0] = static_cast<std::int64_t>(buffer.size());
    return v;
}

// ---------------------------------------------------------------------------
// Errors

// Thrown by kernel code when a Python exception is already pending on the
// current thread (it must hold the interpreter lock when it throws this).
// Worker threads of a region throw C++ exceptions instead (see below).
struct python_error {};

// A C++ exception that becomes a given Python exception type, for the cases
// the standard exceptions do not cover (standard ones translate as:
// bad_alloc -> MemoryError, invalid_argument/domain_error -> ValueError,
// out_of_range -> IndexError, overflow_error -> OverflowError,
// range_error/underflow_error -> ArithmeticError, bad_cast -> TypeError,
// ios failure -> OSError, other std::exception -> RuntimeError).
struct py_exception : std::exception {
    PyObject* type;  // a borrowed exception type, e.g. PyExc_TypeError
    std::string message;
    py_exception(PyObject* t, std::string m) : type(t), message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// Turns the exception being handled into a pending Python exception, unless
// one is already pending.  Call inside a catch block with the lock held.
void translate_current_exception() noexcept;

// Raise helpers (these set a Python error and throw python_error).
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// ---------------------------------------------------------------------------
// Interpreter lock

// True when the calling thread holds the interpreter lock.  Sound with
// sub-interpreters too, unlike PyGILState_Check.
bool holds_gil() noexcept;

// Releases the lock for the scope (the caller must hold it).
class Unlocked {
  public:
    Unlocked() noexcept : saved_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(saved_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

  private:
    PyThreadState* saved_;
};

// Releases the lock for the scope only if the calling thread holds it.
class UnlockedIfHeld {
  public:
    UnlockedIfHeld() noexcept : saved_(holds_gil() ? PyEval_SaveThread() : nullptr) {}
    ~UnlockedIfHeld() {
        if (saved_) PyEval_RestoreThread(saved_);
    }
    UnlockedIfHeld(const UnlockedIfHeld&) = delete;
    UnlockedIfHeld& operator=(const UnlockedIfHeld&) = delete;

  private:
    PyThreadState* saved_;
};

// Takes the lock for the scope from any thread (attaching it if needed).
class Locked {
  public:
    Locked() noexcept : state_(PyGILState_Ensure()) {}
    ~Locked() { PyGILState_Release(state_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    PyGILState_STATE state_;
};

// ---------------------------------------------------------------------------
// Work partitions

struct Range {
    std::uint64_t begin, end;
};

// Equal chunks: chunk = ceil(n / T), part t = [t*chunk, min(n, (t+1)*chunk)).
inline Range chunk_range(std::uint64_t n, std::uint64_t T, std::uint64_t t) {
    std::uint64_t chunk = (n + T - 1) / T;
    std::uint64_t b = std::min(n, t * chunk);
    std::uint64_t e = std::min(n, (t + 1) * chunk);
    return {b, e};
}

// Proportional blocks: [floor(t*n/T), floor((t+1)*n/T)), 128-bit safe.
inline Range block_range(std::uint64_t n, std::uint64_t T, std::uint64_t t) {
    auto at = [&](std::uint64_t k) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(k) * n) / T);
    };
    return {at(t), at(t + 1)};
}

// Static schedule as the parallel runtime hands it out: the first n % T
// threads take one item more.
inline Range static_range(std::uint64_t n, std::uint64_t T, std::uint64_t t) {
    std::uint64_t q = n / T, r = n % T;
    std::uint64_t b = t * q + std::min(t, r);
    return {b, b + q + (t < r ? 1 : 0)};
}

// ---------------------------------------------------------------------------
// Parallel regions

// Largest team actually requested from the runtime.  Shares beyond it are
// taken over by the granted threads, so results never depend on it.
unsigned team_limit() noexcept;

// Error record of one parallel region: the first error wins.
class RegionError {
  public:
    RegionError() = default;
    RegionError(const RegionError&) = delete;
    RegionError& operator=(const RegionError&) = delete;
    ~RegionError();

    bool failed() const noexcept { return status_.load(std::memory_order_acquire) != 0; }

    // Records the exception being handled (call inside a catch block, on a
    // worker that does not hold the lock).
    void record_current() noexcept;

    // Same as record_current for a Python error already pending on a worker
    // that holds the lock.
    void record_pending_locked() noexcept;

    // With the lock held: makes the recorded exception pending and throws
    // python_error; does nothing when no error was recorded.
    void raise_if_failed();

  private:
    std::atomic<int> status_{0};
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Number of threads a region over T shares asks the runtime for.
inline unsigned team_size(unsigned T) noexcept { return std::min(T, team_limit()); }

// One share of a region, type-erased: share(context, t, worker).
using ShareFn = void (*)(void* context, unsigned t, unsigned worker);

// The region itself, compiled once per level (frame.cpp): runs
// share(context, t, worker) for every t in [0, T) as run_shares below.
void run_shares_erased(unsigned T, RegionError& err, ShareFn share, void* context) noexcept;

// Runs share(t) once for every t in [0, T) on a team of at most team_size(T)
// threads; the granted threads take the shares round-robin.  `share` takes
// (t) or (t, worker), worker being the thread number (< team_size(T)), for
// kernels that keep one scratch buffer per thread rather than per share.
// A share that throws is abandoned and its error recorded in `err`; the other
// shares run to their end.  Does not touch the interpreter lock.
// The share is compiled here once, as a plain function the region calls per
// share; the region and its serial fallback are not instantiated per kernel.
template <class F>
void run_shares(unsigned T, RegionError& err, F&& share) {
    using G = std::remove_reference_t<F>;
    ShareFn one = [](void* context, unsigned t, unsigned worker) {
        G& f = *static_cast<G*>(context);
        if constexpr (std::is_invocable_v<G&, unsigned, unsigned>) f(t, worker);
        else f(t);
    };
    run_shares_erased(T, err, one, const_cast<void*>(static_cast<const void*>(std::addressof(share))));
}

// The usual form for Python-callable kernels: the caller holds the lock; it
// is released around the region and the first recorded error is raised
// after it (as python_error with the exception pending).
template <class F>
void parallel(unsigned T, F&& share) {
    RegionError err;
    {
        Unlocked nogil;
        run_shares(T, err, share);
    }
    err.raise_if_failed();
}

// Statically scheduled loop over items [0, n) split over T logical threads:
// body(i, t) for each item.  A logical thread that throws skips its remaining
// items; the others finish theirs.  Caller holds the lock (released here).
template <class F>
void parallel_for(unsigned T, std::uint64_t n, F&& body) {
    parallel(T, [&](unsigned t) {
        Range r = static_range(n, T, t);
        for (std::uint64_t i = r.begin; i < r.end; ++i) body(i, t);
    });
}

// Signal check with the lock held, outside any region: runs the interpreter's
// signal handlers and throws python_error when one raised (KeyboardInterrupt
// on Ctrl-C).
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw python_error{};
}

// Signal check from inside a region: on the thread that started the region
// when it is the interpreter's main thread, takes the lock and runs the
// interpreter's signal handlers.  Throws python_error (with the exception
// pending on this thread) when a handler raised, e.g. KeyboardInterrupt.
// Elsewhere it does nothing.
void check_signals_in_region();

}  // namespace kf
